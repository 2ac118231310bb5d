// tests/base/fake_locale_backend.h
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/locale_backend.h"

namespace orvid::test {

// A fixed set of locales standing in for the system's, so that tests never
// depend on the machine. Enumeration order is the order of `rows`. The user's
// display language is German: the "user" names are German.
class TFakeLocaleBackend : public orvid::base::ILocaleBackend {
public:
    // One locale as the backend reports it. The table fills rows by position, so the order of
    // these members matters. Members after iso3166 have defaults, which lets a row stop there; a
    // row that is not installed must spell out the three code pages first.
    struct Row {
        std::string name;
        int32_t lcid;
        std::string lang_eng, country_eng, lang_nat, country_nat, lang_usr, country_usr;
        std::string iso1, iso2, iso3166;
        std::string oem = "850", ansi = "1252", mac = "10000";
        bool installed = true;
    };

    // The two default LCIDs are kept as given and not checked against the rows. The table is
    // copied into the public rows member, so a test can change it after construction.
    TFakeLocaleBackend(int32_t user_lcid, int32_t system_lcid) : user_(user_lcid), system_(system_lcid) {
        rows = default_rows();
    }

    // Covers the shapes callers must handle: neutral locales with an empty country (en, fr, de),
    // regions written as digits (029, 001, 419), a language code of three letters without a
    // shorter one (dsb, haw), and two rows that are known but not installed. en-001 carries LCID
    // 0x1000, the value that name_to_lcid also returns for an unknown name.
    static std::vector<Row> default_rows() {
        return {
            {"en", 0x0009, "English", "", "English", "", "Englisch", "", "en", "eng", ""},
            {"en-US", 0x0409, "English", "United States", "English", "United States", "Englisch", "Vereinigte Staaten", "en", "eng", "US", "437"},
            {"en-GB", 0x0809, "English", "United Kingdom", "English", "United Kingdom", "Englisch", "Vereinigtes Königreich", "en", "eng", "GB"},
            {"en-029", 0x2409, "English", "Caribbean", "English", "Caribbean", "Englisch", "Karibik", "en", "eng", "029"},
            {"en-001", 0x1000, "English", "World", "English", "World", "Englisch", "Welt", "en", "eng", "001"},
            {"fr", 0x000C, "French", "", "français", "", "Französisch", "", "fr", "fra", ""},
            {"fr-FR", 0x040C, "French", "France", "français", "France", "Französisch", "Frankreich", "fr", "fra", "FR"},
            {"fr-CA", 0x0C0C, "French", "Canada", "français", "Canada", "Französisch", "Kanada", "fr", "fra", "CA"},
            {"fr-CH", 0x100C, "French", "Switzerland", "français", "Suisse", "Französisch", "Schweiz", "fr", "fra", "CH"},
            {"fr-029", 0x1C0C, "French", "Caribbean", "français", "Caraïbes", "Französisch", "Karibik", "fr", "fra", "029"},
            {"de", 0x0007, "German", "", "Deutsch", "", "Deutsch", "", "de", "deu", ""},
            {"de-DE", 0x0407, "German", "Germany", "Deutsch", "Deutschland", "Deutsch", "Deutschland", "de", "deu", "DE"},
            {"de-CH", 0x0807, "German", "Switzerland", "Deutsch", "Schweiz", "Deutsch", "Schweiz", "de", "deu", "CH"},
            {"it-CH", 0x0810, "Italian", "Switzerland", "italiano", "Svizzera", "Italienisch", "Schweiz", "it", "ita", "CH"},
            {"es-419", 0x580A, "Spanish", "Latin America", "español", "Latinoamérica", "Spanisch", "Lateinamerika", "es", "spa", "419"},
            {"zh-TW", 0x0404, "Chinese", "Taiwan", "中文", "台灣", "Chinesisch", "Taiwan", "zh", "zho", "TW", "950", "950", "10002"},
            {"zh-CN", 0x0804, "Chinese", "China", "中文", "中国", "Chinesisch", "China", "zh", "zho", "CN", "936", "936", "10008"},
            {"zh-HK", 0x0C04, "Chinese", "Hong Kong SAR", "中文", "香港", "Chinesisch", "Hongkong", "zh", "zho", "HK", "950", "950", "10002"},
            {"pt-BR", 0x0416, "Portuguese", "Brazil", "português", "Brasil", "Portugiesisch", "Brasilien", "pt", "por", "BR"},
            {"pt-PT", 0x0816, "Portuguese", "Portugal", "português", "Portugal", "Portugiesisch", "Portugal", "pt", "por", "PT"},
            {"ko-KR", 0x0412, "Korean", "Korea", "한국어", "대한민국", "Koreanisch", "Korea", "ko", "kor", "KR", "949", "949", "10003"},
            {"eu-ES", 0x042D, "Basque", "Spain", "euskara", "Espainia", "Baskisch", "Spanien", "eu", "eus", "ES"},
            {"dsb-DE", 0x082E, "Lower Sorbian", "Germany", "dolnoserbšćina", "Nimska", "Niedersorbisch", "Deutschland", "dsb", "dsb", "DE"},
            {"bn-IN", 0x0445, "Bangla", "India", "বাংলা", "ভারত", "Bengalisch", "Indien", "bn", "ben", "IN", "1", "0", "2", false},
            {"haw-US", 0x0475, "Hawaiian", "United States", "ʻŌlelo Hawaiʻi", "ʻAmelika Hui Pū ʻIa", "Hawaiisch", "Vereinigte Staaten", "haw", "haw", "US", "1", "0", "2", false},
        };
    }

    // Lookups and enumeration read this vector directly, so a change takes effect at the next
    // call.
    std::vector<Row> rows;
    // Set to false, it makes enum_locales fail before its first callback while enum_lcids keeps
    // working, so a test can exercise a caller's other route.
    bool enum_names_works = true;

    // Exact, case-sensitive match; the first row wins if a name occurs twice. The pointer goes
    // into rows and is invalid once the vector reallocates.
    const Row* by_name(const std::string& name) const {
        for (const auto& r : rows)
            if (r.name == name) return &r;
        return nullptr;
    }
    // Finds 0x1000 too, through the en-001 row. Callers that must refuse that value test for it
    // themselves.
    const Row* by_lcid(int32_t lcid) const {
        for (const auto& r : rows)
            if (r.lcid == lcid) return &r;
        return nullptr;
    }

    // An unknown name gives an empty string, the same answer as a known locale whose field is
    // empty, such as the country of "en".
    std::string locale_info(const std::string& name, orvid::base::ELocaleInfo info) override {
        using I = orvid::base::ELocaleInfo;
        const Row* r = by_name(name);
        if (!r) return {};
        // Builds "English (United States)" for en-US but plain "English" for en, whose country is
        // empty.
        auto disp = [](const std::string& l, const std::string& c) { return c.empty() ? l : l + " (" + c + ")"; };
        switch (info) {
            case I::oem_codepage: return r->oem;
            case I::ansi_codepage: return r->ansi;
            case I::mac_codepage: return r->mac;
            case I::eng_language: return r->lang_eng;
            case I::eng_country: return r->country_eng;
            case I::eng_display: return disp(r->lang_eng, r->country_eng);
            case I::native_language: return r->lang_nat;
            case I::native_country: return r->country_nat;
            case I::native_display: return disp(r->lang_nat, r->country_nat);
            case I::user_language: return r->lang_usr;
            case I::user_country: return r->country_usr;
            case I::user_display: return disp(r->lang_usr, r->country_usr);
            case I::iso639_1: return r->iso1;
            case I::iso639_2: return r->iso2;
            case I::iso3166: return r->iso3166;
        }
        return {};
    }
    // Has no special case for 0x1000: with the default rows it gives "en-001", although
    // is_supported refuses that LCID.
    std::string lcid_to_name(int32_t lcid) override {
        const Row* r = by_lcid(lcid);
        return r ? r->name : std::string();
    }
    // 0x1000 is ambiguous here: it is the answer for en-001 and for a name that is not in the
    // table. Only a lookup by name tells them apart.
    int32_t name_to_lcid(const std::string& name) override {
        const Row* r = by_name(name);
        return r ? r->lcid : 0x1000;
    }
    // 0x1000 is refused although a row has it, because several locales can share that value and it
    // identifies none of them.
    bool is_supported(int32_t lcid) override { return lcid != 0x1000 && by_lcid(lcid) != nullptr; }
    // Stricter than is_supported: bn-IN (0x0445) is supported, yet not installed.
    bool is_installed(int32_t lcid) override {
        const Row* r = by_lcid(lcid);
        return lcid != 0x1000 && r && r->installed;
    }
    int32_t user_default_lcid() override { return user_; }
    int32_t system_default_lcid() override { return system_; }
    // Passes on rows with LCID 0x1000 as well, so en-001 can be reached by name. The callback must
    // not add or remove rows while the loop walks them.
    bool enum_locales(const std::function<void(const std::string&, int32_t)>& cb) override {
        if (!enum_names_works) return false;
        for (const auto& r : rows) cb(r.name, r.lcid);
        return true;
    }
    // Leaves out 0x1000, so en-001 appears in the name enumeration only. It succeeds whatever
    // enum_names_works says.
    bool enum_lcids(const std::function<void(int32_t)>& cb) override {
        for (const auto& r : rows)
            if (r.lcid != 0x1000) cb(r.lcid);
        return true;
    }
    // Day 0 is Monday and 6 is Sunday. Names starting with "fr" get French days, the other known
    // locales English ones. The short form is the first three bytes, "lun" for "lundi"; the names
    // are plain ASCII, so the cut splits no character.
    std::string day_name(const std::string& name, int day, bool abbreviated) override {
        static const char* const en[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
        static const char* const fr[] = {"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
        if (day < 0 || day > 6 || !by_name(name)) return {};
        std::string s = name.rfind("fr", 0) == 0 ? fr[day] : en[day];
        return abbreviated ? s.substr(0, 3) : s;
    }
    // Month 0 is January. Names are English for every known locale, French included, so a French
    // locale mixes French days with English months.
    std::string month_name(const std::string& name, int month, bool abbreviated) override {
        static const char* const en[] = {"January", "February", "March", "April", "May", "June", "July",
                                         "August", "September", "October", "November", "December"};
        if (month < 0 || month > 12 || !by_name(name)) return {};
        // Index 12 passes the range check above but lies one past the twelve names, so it has to
        // leave before the array is read.
        if (month == 12) return {};  // no thirteenth month in these calendars
        std::string s = en[month];
        return abbreviated ? s.substr(0, 3) : s;
    }

private:
    int32_t user_, system_;
};

}  // namespace orvid::test
