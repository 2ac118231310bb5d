// src/base/iso639.cpp
#include "base/iso639.h"

#include <unicode/unistr.h>

#include "base/utf16.h"
#include <unicode/locid.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace orvid::base {

namespace {

// Finds language records by ISO 639 code or English name, and lets a program add or replace them
// at run time. Two hash indexes, FIsos for codes and FLang for lower-case names, point either into
// the constant table or into Fextra_codes, the list of added records. Queries trim and lower-case
// their input, choose the index by its length and copy the answer out under a shared lock, while
// changes take the lock exclusively. One shared dictionary is created on first use and lives until
// it is released. The text helpers at the end serve the locale catalogue as well.
const tiso639_codes kTable[] = {
    {"afr", "af", "Afrikaans", 0x0436, 850, 1252, 10000, true, 7200, 10300},
    {"amh", "am", "Amharic", 0x045E, 1, 0, 2, true, 32400, 25100},
    {"ara", "ar", "Arabic", 0x0401, 720, 1256, 10004, true, 71010, 274200},
    {"asm", "as", "Assamese", 0x044D, 1, 0, 2, true, 0, 0},
    {"aze", "az", "Azerbaijani (Cyrillic)", 0x042C, 866, 1251, 10007, true, 0, 0},
    {"bak", "ba", "Bashkir", 0x046D, 866, 1251, 10007, true, 0, 0},
    {"bel", "be", "Belarusian", 0x0423, 866, 1251, 10007, true, 0, 0},
    {"bul", "bg", "Bulgarian", 0x0402, 866, 1251, 10007, true, 0, 0},
    {"ben", "bn", "Bangla", 0x0445, 1, 0, 2, true, 233700, 39000},
    {"bod", "bo", "Tibetan", 0x0451, 1, 0, 2, true, 0, 0},
    {"bre", "br", "Breton", 0x047E, 850, 1252, 10000, true, 0, 0},
    {"bos", "bs", "Bosnian (Cyrillic)", 0x141A, 855, 1251, 10082, true, 0, 0},
    {"cat", "ca", "Catalan", 0x0403, 850, 1252, 10000, true, 0, 0},
    {"cos", "co", "Corsican", 0x0483, 850, 1252, 10000, true, 0, 0},
    {"ces", "cs", "Czech", 0x0405, 852, 1250, 10029, true, 0, 0},
    {"cym", "cy", "Welsh", 0x0452, 850, 1252, 10000, true, 0, 0},
    {"dan", "da", "Danish", 0x0406, 850, 1252, 10000, true, 0, 0},
    {"deu", "de", "German", 0x0407, 850, 1252, 10000, true, 75600, 59100},
    {"div", "dv", "Divehi", 0x0465, 1, 0, 2, true, 0, 0},
    {"dzo", "dz", "Dzongkha", 0x0C51, 1, 0, 2, true, 0, 0},
    {"ell", "el", "Greek", 0x0408, 737, 1253, 10006, true, 0, 0},
    {"eng", "en", "English", 0x0409, 850, 1252, 10000, true, 372900, 1080000},
    {"spa", "es", "Spanish", 0x040A, 850, 1252, 10000, true, 474700, 73600},
    {"est", "et", "Estonian", 0x0425, 775, 1257, 10029, true, 0, 0},
    {"eus", "eu", "Basque", 0x042D, 850, 1252, 2, true, 0, 0},
    {"fas", "fa", "Persian", 0x0429, 720, 1256, 10004, true, 56400, 21000},
    {"ful", "ff", "Fulah (Latin)", 0x0467, 850, 1252, 10000, true, 0, 0},
    {"fin", "fi", "Finnish", 0x040B, 850, 1252, 10000, true, 0, 0},
    {"fao", "fo", "Faroese", 0x0438, 850, 1252, 10079, true, 0, 0},
    {"fra", "fr", "French", 0x040C, 850, 1252, 10000, true, 79900, 194200},
    {"fry", "fy", "Western Frisian", 0x0462, 850, 1252, 10000, true, 0, 0},
    {"gle", "ga", "Irish", 0x083C, 850, 1252, 10000, true, 0, 0},
    {"gla", "gd", "Scottish Gaelic", 0x0491, 850, 1252, 10000, true, 0, 0},
    {"glg", "gl", "Galician", 0x0456, 850, 1252, 10000, true, 0, 0},
    {"grn", "gn", "Guarani", 0x0474, 850, 1252, 10000, true, 0, 0},
    {"guj", "gu", "Gujarati", 0x0447, 1, 0, 2, true, 57000, 5000},
    {"hau", "ha", "Hausa (Latin)", 0x0468, 437, 1252, 10000, true, 50800, 26300},
    {"heb", "he", "Hebrew", 0x040D, 862, 1255, 10005, true, 0, 0},
    {"hin", "hi", "Hindi", 0x0439, 1, 0, 2, true, 343300, 258300},
    {"hrv", "hr", "Croatian", 0x041A, 852, 1250, 10082, true, 0, 0},
    {"hun", "hu", "Hungarian", 0x040E, 852, 1250, 10029, true, 0, 0},
    {"hye", "hy", "Armenian", 0x042B, 1, 0, 2, true, 0, 0},
    {"ind", "id", "Indonesian", 0x0421, 850, 1252, 10000, true, 43600, 155400},
    {"ibo", "ig", "Igbo", 0x0470, 437, 1252, 10000, true, 0, 0},
    {"iii", "ii", "Yi", 0x0478, 1, 0, 2, true, 0, 0},
    {"isl", "is", "Icelandic", 0x040F, 850, 1252, 10079, true, 0, 0},
    {"ita", "it", "Italian", 0x0410, 850, 1252, 10000, true, 64800, 3100},
    {"iku", "iu", "Inuktitut (Syllabics)", 0x045D, 1, 0, 2, true, 0, 0},
    {"jpn", "ja", "Japanese", 0x0411, 932, 932, 10001, true, 125300, 100},
    {"kat", "ka", "Georgian", 0x0437, 1, 0, 2, true, 0, 0},
    {"kaz", "kk", "Kazakh", 0x043F, 1, 0, 2, true, 0, 0},
    {"kal", "kl", "Kalaallisut", 0x046F, 850, 1252, 10000, true, 0, 0},
    {"khm", "km", "Khmer", 0x0453, 1, 0, 2, true, 0, 0},
    {"kan", "kn", "Kannada", 0x044B, 1, 0, 2, true, 48600, 15400},
    {"kor", "ko", "Korean", 0x0412, 949, 949, 10003, true, 81700, 100},
    {"kau", "kr", "Kanuri", 0x0471, 850, 1252, 10000, true, 0, 0},
    {"kas", "ks", "Kashmiri (Devanagari)", 0x0860, 1, 0, 2, true, 0, 0},
    {"kur", "ku", "Central Kurdish", 0x0492, 720, 1256, 10004, true, 0, 0},
    {"kir", "ky", "Kyrgyz", 0x0440, 866, 1251, 10007, true, 0, 0},
    {"lat", "la", "Latin", 0x0476, 437, 1252, 10000, true, 0, 0},
    {"ltz", "lb", "Luxembourgish", 0x046E, 850, 1252, 10000, true, 0, 0},
    {"lao", "lo", "Lao", 0x0454, 1, 0, 2, true, 0, 0},
    {"lit", "lt", "Lithuanian", 0x0427, 775, 1257, 10029, true, 0, 0},
    {"lav", "lv", "Latvian", 0x0426, 775, 1257, 10029, true, 0, 0},
    {"mri", "mi", "Maori", 0x0481, 1, 0, 2, true, 0, 0},
    {"mkd", "mk", "Macedonian", 0x042F, 866, 1251, 10007, true, 0, 0},
    {"mal", "ml", "Malayalam", 0x044C, 1, 0, 2, true, 0, 0},
    {"mon", "mn", "Mongolian", 0x0450, 866, 1251, 10007, true, 0, 0},
    {"mar", "mr", "Marathi", 0x044E, 1, 0, 2, true, 83100, 16000},
    {"msa", "ms", "Malay", 0x043E, 850, 1252, 10000, true, 0, 0},
    {"mlt", "mt", "Maltese", 0x043A, 1, 0, 2, true, 0, 0},
    {"mya", "my", "Burmese", 0x0455, 1, 0, 2, true, 0, 0},
    {"nob", "nb", "Norwegian Bokmål", 0x0414, 850, 1252, 10000, true, 0, 0},
    {"nep", "ne", "Nepali", 0x0461, 1, 0, 2, true, 0, 0},
    {"nld", "nl", "Dutch", 0x0413, 850, 1252, 10000, true, 0, 0},
    {"nno", "nn", "Norwegian Nynorsk", 0x0814, 850, 1252, 10000, true, 0, 0},
    {"oci", "oc", "Occitan", 0x0482, 850, 1252, 10000, true, 0, 0},
    {"orm", "om", "Oromo", 0x0472, 1, 0, 2, true, 0, 0},
    {"ori", "or", "Odia", 0x0448, 1, 0, 2, true, 0, 0},
    {"pan", "pa", "Punjabi", 0x0446, 720, 1256, 10004, true, 114500, 3600},
    {"pol", "pl", "Polish", 0x0415, 852, 1250, 10029, true, 40000, 700},
    {"pus", "ps", "Pashto", 0x0463, 1, 0, 2, true, 0, 0},
    {"bra", "pt", "Portuguese (Brasil)", 0x0416, 850, 1252, 10000, true, 232400, 25400},
    {"por", "pt", "Portuguese (Portugal)", 0x0816, 850, 1252, 10000, true, 232400, 25400},
    {"roh", "rm", "Romansh", 0x0417, 850, 1252, 10000, true, 0, 0},
    {"ron", "ro", "Romanian", 0x0418, 852, 1250, 2, true, 0, 0},
    {"rus", "ru", "Russian", 0x0419, 866, 1251, 2, true, 154000, 104100},
    {"kin", "rw", "Kinyarwanda", 0x0487, 437, 1252, 10000, true, 0, 0},
    {"san", "sa", "Sanskrit", 0x044F, 1, 0, 2, true, 0, 0},
    {"snd", "sd", "Sindhi", 0x0459, 720, 1256, 10004, true, 0, 0},
    {"sme", "se", "Sami (Northern)", 0x043B, 850, 1252, 10000, true, 0, 0},
    {"sin", "si", "Sinhala", 0x045B, 1, 0, 2, true, 0, 0},
    {"slk", "sk", "Slovak", 0x041B, 852, 1250, 10029, true, 0, 0},
    {"slv", "sl", "Slovenian", 0x0424, 852, 1250, 10029, true, 0, 0},
    {"som", "so", "Somali", 0x0477, 1, 0, 2, true, 0, 0},
    {"sqi", "sq", "Albanian", 0x041C, 852, 1250, 10029, true, 0, 0},
    {"srp", "sr", "Serbian (Cyrillic)", 0x181A, 855, 1251, 10007, true, 0, 0},
    {"sot", "st", "Sesotho", 0x0430, 1, 0, 2, true, 0, 0},
    {"swe", "sv", "Swedish", 0x041D, 850, 1252, 10000, true, 0, 0},
    {"swa", "sw", "Kiswahili", 0x0441, 437, 1252, 10000, true, 16100, 55400},
    {"tam", "ta", "Tamil", 0x0449, 1, 0, 2, true, 78400, 8000},
    {"tel", "te", "Telugu", 0x044A, 1, 0, 2, true, 82700, 13000},
    {"tgk", "tg", "Tajik (Cyrillic)", 0x0428, 866, 1251, 10007, true, 0, 0},
    {"tha", "th", "Thai", 0x041E, 874, 874, 10021, true, 20700, 40000},
    {"tir", "ti", "Tigrinya", 0x0473, 1, 0, 2, true, 0, 0},
    {"tuk", "tk", "Turkmen", 0x0442, 852, 1250, 10029, true, 0, 0},
    {"tsn", "tn", "Setswana", 0x0432, 850, 1252, 10000, true, 0, 0},
    {"tur", "tr", "Turkish", 0x041F, 857, 1254, 10081, true, 82200, 5900},
    {"tso", "ts", "Xitsonga", 0x0431, 1, 0, 2, true, 0, 0},
    {"tat", "tt", "Tatar", 0x0444, 866, 1251, 10007, true, 0, 0},
    {"uig", "ug", "Uyghur", 0x0480, 720, 1256, 10004, true, 0, 0},
    {"ukr", "uk", "Ukrainian", 0x0422, 866, 1251, 10017, true, 0, 0},
    {"urd", "ur", "Urdu", 0x0420, 720, 1256, 2, true, 70200, 161000},
    {"uzb", "uz", "Uzbek (Cyrillic)", 0x0443, 866, 1251, 10007, true, 0, 0},
    {"ven", "ve", "Venda", 0x0433, 1, 0, 2, true, 0, 0},
    {"vie", "vi", "Vietnamese", 0x042A, 1258, 1258, 10000, true, 84600, 700},
    {"wol", "wo", "Wolof", 0x0488, 850, 1252, 10000, true, 0, 0},
    {"xho", "xh", "isiXhosa", 0x0434, 850, 1252, 10000, true, 0, 0},
    {"yid", "yi", "Yiddish", 0x043D, 1, 0, 2, true, 0, 0},
    {"yor", "yo", "Yoruba", 0x046A, 437, 1252, 10000, true, 0, 0},
    {"zho", "zh", "Chinese (Traditional)", 0x0404, 936, 936, 10008, true, 929000, 198700},
    {"zho", "zh", "Chinese (Simplified)", 0x0804, 936, 936, 10008, true, 929000, 198700},
    {"zul", "zu", "isiZulu", 0x0435, 850, 1252, 10000, true, 0, 0},
};
// Ties the number of rows to the sizes reserved in load_static: 123 names, and two codes per row
// make 246. A row added to the table should change all three numbers.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 123);

// Single quotes doubled, the whole between single quotes.
std::string pascal_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

// Counts UTF-16 units instead of bytes so that columns line up for names outside ASCII. "Norwegian
// Bokmål" in quotes has 18 units but 19 bytes; padded to 24 it gets six spaces, where a byte count
// would give five. Text that is already wide enough is returned uncut.
std::string pad_right(std::string s, size_t width) {
    size_t n = utf16_length(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

class TIso639Dictionary final : public IIso639Dictionary {
public:
    // Calling a virtual method from the constructor is fine here: the class is final, so this very
    // load_static runs.
    TIso639Dictionary() { load_static(); }

    // Rebuilds both indexes from kTable alone. The indexes store addresses of the table rows,
    // which is possible because the table lives as long as the program.
    void load_static() override {
        std::unique_lock lock(sync_);
        FIsos.clear();
        FLang.clear();
        FIsos.reserve(246);
        FLang.reserve(123);
        for (const auto& row : kTable) {
            // try_emplace keeps the first row for a repeated key, so the order of the table
            // decides. "pt" leads to the Brazilian row, which stands before the Portuguese one,
            // while "bra" and "por" still reach their own rows. "zh" and "zho" lead to the row
            // with 0x0404.
            FIsos.try_emplace(row.iso639_1, &row);
            FIsos.try_emplace(row.iso639_2, &row);
            // The key is lower-cased because lookup lower-cases what it searches for; "German" is
            // found under "german".
            FLang.try_emplace(locale_lower(row.eng_name), &row);
        }
    }

    bool lang_code(const std::string& iso, tiso639_codes& res) override {
        std::shared_lock lock(sync_);
        // res is cleared first, so after a false result it holds an empty record and nothing left
        // over from the caller.
        res = tiso639_codes{};
        const tiso639_codes* p = lookup(iso);
        if (!p) return false;
        res = *p;
        return true;
    }

    // v2 selects the iso639_2 code, otherwise the iso639_1 code is returned: "German" gives "deu"
    // or "de". An unknown value gives an empty string.
    std::string lang_iso(const std::string& value, bool v2) override {
        std::shared_lock lock(sync_);
        const tiso639_codes* p = lookup(value);
        if (!p) return {};
        return v2 ? p->iso639_2 : p->iso639_1;
    }

    bool add_code(const tiso639_codes& code) override {
        std::unique_lock lock(sync_);
        return add_code_locked(code);
    }

    // Looks for the record to replace by iso639_1, then iso639_2, then name, and the first hit
    // decides. False means that none of the three is known; nothing is added in that case.
    bool update_code(const tiso639_codes& code) override {
        std::unique_lock lock(sync_);
        const tiso639_codes* found = nullptr;
        if (auto it = FIsos.find(code.iso639_1); it != FIsos.end()) {
            found = it->second;
        } else if (auto it2 = FIsos.find(code.iso639_2); it2 != FIsos.end()) {
            found = it2->second;
        } else if (auto it3 = FLang.find(code.eng_name); it3 != FLang.end()) {
            found = it3->second;
        }
        if (!found) return false;
        // A code that agrees in both ISO codes, name, win_id and code pages counts as updated, and
        // the dictionary stays as it was.
        if (found->iso639_2 == code.iso639_2 && found->iso639_1 == code.iso639_1 &&
            found->eng_name == code.eng_name && found->win_id == code.win_id &&
            found->oem_cp == code.oem_cp && found->win_cp == code.win_cp && found->mac_cp == code.mac_cp) {
            return true;
        }
        // Table rows are constant and cannot be overwritten. The keys of the new code are unlinked
        // and a copy in Fextra_codes takes them over, while the row itself stays in kTable.
        if (found->from_const) {
            FIsos.erase(code.iso639_1);
            FIsos.erase(code.iso639_2);
            FLang.erase(code.eng_name);
            add_code_locked(code);
            return true;
        }
        // found is a pointer to const, so the list is walked to reach the same node in writable
        // form. Assigning into the node keeps its address, and the index entries that point to it
        // show the new values at once.
        for (auto& e : Fextra_codes) {
            if (&e == found) {
                e = code;
                break;
            }
        }
        return true;
    }

    // Accepts a code or a name, like the other two code page queries. Unknown languages give -1,
    // which differs from the 0 and 1 that some table rows hold.
    int32_t oem_codepage(const std::string& value) override {
        std::shared_lock lock(sync_);
        const tiso639_codes* p = lookup(value);
        return p ? p->oem_cp : -1;
    }
    int32_t mac_codepage(const std::string& value) override {
        std::shared_lock lock(sync_);
        const tiso639_codes* p = lookup(value);
        return p ? p->mac_cp : -1;
    }
    int32_t win_codepage(const std::string& value) override {
        std::shared_lock lock(sync_);
        const tiso639_codes* p = lookup(value);
        return p ? p->win_cp : -1;
    }

    // Writes the added codes, not the built-in table, as the source text of a Pascal constant.
    // With strict_iso, records whose iso639_1 is not exactly two bytes long are left out and not
    // counted.
    std::string gen_static_table(bool strict_iso) override {
        std::shared_lock lock(sync_);
        std::string text;
        int lines = 0;
        for (const auto& e : Fextra_codes) {  // newest first
            if (strict_iso && e.iso639_1.size() != 2) continue;
            char numbers[128];
            std::snprintf(numbers, sizeof numbers, "win_id: $%.4X; oem_cp: %5d; win_cp: %5d; mac_cp: %5d;)",
                          static_cast<unsigned>(e.win_id), e.oem_cp, e.win_cp, e.mac_cp);
            std::string line = "    (iso639_2: " + pascal_quote(e.iso639_2) +
                               "; iso639_1: " + pad_right(pascal_quote(e.iso639_1), 5) +
                               "; eng_name: " + pad_right(pascal_quote(e.eng_name), 24) + "; " + numbers;
            // The list runs from newest to oldest and each line is put in front of the text so
            // far. The first line handled therefore ends up last and gets the closing bracket, and
            // the later ones get a comma. With A added before B, B is written first, then A goes
            // above it, so the output shows A and then B.
            line += lines == 0 ? ");" : ",";
            text = line + "\r\n" + text;
            ++lines;
        }
        char header[96];
        // The upper bound is known only after the loop, because strict_iso may skip records: three
        // lines give [0..2]. With no lines the header reads [0..-1].
        std::snprintf(header, sizeof header, "  iso639_conversion_table: array[0..%d] of tiso639_codes = (",
                      lines - 1);
        return "const\r\n" + std::string(header) + "\r\n" + text;
    }

private:
    // The caller must hold sync_, both for the search and for as long as it reads through the
    // returned pointer. Fewer than two characters find nothing, two or three search the codes, and
    // longer text searches the names: " DE " becomes "de" and goes to FIsos, "German" becomes
    // "german" and goes to FLang.
    const tiso639_codes* lookup(const std::string& value) const {
        std::string key = locale_lower(locale_trim(value));
        size_t n = utf16_length(key);
        if (n < 2) return nullptr;
        const auto& dict = n <= 3 ? FIsos : FLang;
        auto it = dict.find(key);
        return it == dict.end() ? nullptr : it->second;
    }

    // The caller must hold sync_ exclusively. Assigning through the indexes replaces existing
    // entries, so an added code takes precedence over a table row with the same key, the reverse
    // of load_static. ISO codes are stored as given, and since lookup lower-cases its input they
    // have to come in lower case to be found. The result is false only when the record offered no
    // key at all.
    bool add_code_locked(const tiso639_codes& code) {
        Fextra_codes.push_front(code);
        // The address is taken from the copy in the list and not from the parameter, which may be
        // gone after the call.
        const tiso639_codes* e = &Fextra_codes.front();
        bool keyed = false;
        if (!code.iso639_1.empty()) {
            FIsos[code.iso639_1] = e;
            keyed = true;
        }
        // Equal codes need one entry only, so the second assignment is left out.
        if (!code.iso639_2.empty() && code.iso639_2 != code.iso639_1) {
            FIsos[code.iso639_2] = e;
            keyed = true;
        }
        if (code.win_id != 0) {
            FIsos[std::to_string(code.win_id)] = e;
            keyed = true;
        }
        if (!code.eng_name.empty()) {
            FLang[locale_lower(code.eng_name)] = e;
            keyed = true;
        }
        return keyed;
    }

    // Not recursive: a method that holds it must not call another public method that locks. That
    // is why update_code goes through add_code_locked and not through add_code.
    mutable std::shared_mutex sync_;
    // The pointers do not own anything. They lead into kTable or into nodes of Fextra_codes, so a
    // node must not be removed while an index still refers to it.
    std::unordered_map<std::string, const tiso639_codes*> FIsos;
    std::unordered_map<std::string, const tiso639_codes*> FLang;
    std::list<tiso639_codes> Fextra_codes;  // newest first; nodes never move
};

// Guards only the pointer below; the dictionary protects its contents with its own lock.
std::mutex g_dictionary_guard;
IIso639DictionaryPtr g_dictionary;

}  // namespace

// The view is valid for the whole run of the program and shows the built-in rows only, without
// codes added to a dictionary.
std::span<const tiso639_codes> iso639_conversion_table() { return kTable; }

// Starts from the built-in table and shares no added codes with the process-wide dictionary, so
// changes to one do not show in the other.
IIso639DictionaryPtr new_iso639_dictionary() { return std::make_shared<TIso639Dictionary>(); }

IIso639DictionaryPtr get_iso639_dictionary() {
    std::lock_guard lock(g_dictionary_guard);
    // Created under the guard, so threads that arrive together get the same dictionary.
    if (!g_dictionary) g_dictionary = new_iso639_dictionary();
    return g_dictionary;
}

// Callers that still hold the dictionary can go on using it. The next get_iso639_dictionary builds
// a fresh one from the table, without the codes added to the old one.
void release_iso639_dictionary() {
    std::lock_guard lock(g_dictionary_guard);
    g_dictionary.reset();
}

// Strips control characters as well as spaces, that is, bytes up to 32. The casts to unsigned char
// matter: where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would be
// cut off too. Text made of blanks alone gives an empty string.
std::string locale_trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

std::string locale_lower(const std::string& s) {
    // Plain ASCII, the usual case for codes, is handled without the conversion to UTF-16 and back
    // that ICU needs.
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the user's language. Under Turkish rules "I"
    // would become a dotless i, and keys stored on one machine would not match on another.
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}


}  // namespace orvid::base
