// src/base/locale_unit_words.cpp
#include "base/locale_unit_words.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvid::base {

namespace {

using Six = std::array<std::string, 6>;

// Holds the built-in unit words of each supported language and finds the set for an LCID. The rows
// are built once, on the first call to table(), and are then only read. Most go through entry,
// which derives the per-second codes by adding "/s" to the size codes; English, French and Russian
// need adjustments of their own. A lookup tries the exact LCID, then a reduced one, and finally
// falls back to the invariant English set, so the caller gets usable words in every case.
Six per_second(const Six& codes, const std::string& suffix) {
    Six out;
    for (size_t i = 0; i < 6; ++i) out[i] = codes[i] + suffix;
    return out;
}

// chars: the six unit letters, second to year.
TLocaleDataStrings entry(int32_t lcid, std::u16string_view chars, Six one, Six many, Six bits, Six bytes) {
    TLocaleDataStrings d;
    d.lcid = lcid;
    for (size_t i = 0; i < 6; ++i) d.durations_chars[i] = chars.at(i);
    d.durations_one = std::move(one);
    d.durations_many = std::move(many);
    // The per-second codes must be derived before bits and bytes are moved from below; afterwards
    // those arrays may hold empty strings.
    d.bits_per_sec = per_second(bits, "/s");
    d.bytes_per_sec = per_second(bytes, "/s");
    d.size_bits = std::move(bits);
    d.size_bytes = std::move(bytes);
    return d;
}

// Shared code sets for rows that differ only in their words. They are passed to entry by value, so
// each row has its own copy and moving from it leaves these constants intact.
const Six kBitsA = {"bit", "kbit", "Mbit", "Gbit", "Tbit", "Pbit"};
const Six kBitsB = {"b", "kb", "Mb", "Gb", "Tb", "Pb"};
const Six kBytesAB = {"B", "kB", "MB", "GB", "TB", "PB"};

// Each LCID may appear once, since the lookup stops at the first match. A new row also needs its
// six words in the order second to year, because they are reached by index alone.
std::vector<TLocaleDataStrings> build_table() {
    std::vector<TLocaleDataStrings> t;
    t.push_back(entry(0x0401, u"ثدسيشع",
                      {"ثانية", "دقيقة", "ساعة", "يوم", "شهر", "عام"},
                      {"ثوان", "دقائق", "ساعات", "ايام", "شهور", "سنوات"}, kBitsA, kBytesAB));
    t.push_back(entry(0x0404, u"秒分小天個年",
                      {"秒", "分鐘", "小時", "天", "個月", "年"},
                      {"秒", "分鐘", "小時", "天", "個月", "年"}, kBitsA, kBytesAB));
    t.push_back(entry(0x0405, u"smhdMr",
                      {"sekunda", "minuta", "hodina", "den", "měsíc", "rok"},
                      {"sekund", "minut", "hodin", "dní", "měsíců", "let"},
                      {"bit", "kb", "Mb", "Gb", "Tb", "Pb"}, kBytesAB));
    t.push_back(entry(0x0407, u"zmstMj",
                      {"sekunde", "minute", "stunde", "tag", "monat", "jahr"},
                      {"sekunden", "minuten", "stunden", "tage", "monate", "jahre"}, kBitsA, kBytesAB));
    t.push_back(entry(0x0408, u"δλώμμχ",
                      {"δευτερόλεπτο", "λεπτό", "ώρα", "μέρα", "μήνα", "χρόνος"},
                      {"δευτερόλεπτα", "λεπτά", "ώρες", "μέρες", "μήνες", "χρόνια"}, kBitsA, kBytesAB));
    {
        TLocaleDataStrings en;
        en.init_invariant();
        // Restates the value init_invariant has just set (1033 is 0x0409), so the row's key can be
        // seen here beside the others.
        en.lcid = 0x0409;
        t.push_back(en);
    }
    t.push_back(entry(0x040A, u"smhdMa",
                      {"segundo", "minuto", "hora", "día", "mes", "año"},
                      {"segundos", "minutos", "horas", "dias", "meses", "años"}, kBitsA, kBytesAB));
    // The k of the French kilobit codes and of "кo/s" is the Cyrillic U+043A,
    // as the table has always had it; the byte code "ko" has a Latin k.
    {
        TLocaleDataStrings fr = entry(0x040C, u"smhjMa",
                                      {"seconde", "minute", "heure", "jour", "mois", "an"},
                                      {"secondes", "minutes", "heures", "jours", "mois", "années"},
                                      {"bit", "\u043Abit", "Mbit", "Gbit", "Tbit", "Pbit"},
                                      {"o", "ko", "Mo", "Go", "To", "Po"});
        fr.bits_per_sec = {"bit/s", "\u043Abit/s", "Mbit/s", "Gbit/s", "Tbit/s", "Pbit/s"};
        // Needed because entry has built this set from the byte codes, which would give "ko/s"
        // with the Latin k.
        fr.bytes_per_sec = {"o/s", "\u043Ao/s", "Mo/s", "Go/s", "To/s", "Po/s"};
        t.push_back(fr);
    }
    t.push_back(entry(0x040D, u"הדשיחש",
                      {"השני", "דקה", "שעה", "יום", "חודש", "שנה"},
                      {"שניות", "דקות", "שעות", "ימים", "חודשים", "שנים"}, kBitsA,
                      {"B", "KB", "MB", "GB", "TB", "PB"}));
    t.push_back(entry(0x0410, u"smogMa",
                      {"secondo", "minuto", "ora", "giorno", "mese", "anno"},
                      {"secondi", "minuti", "ore", "giorni", "mesi", "anni"}, kBitsA, kBytesAB));
    t.push_back(entry(0x0411, u"秒分時日ヶ年",
                      {"秒", "分", "時間", "日", "ヶ月", "年"},
                      {"秒", "分", "時間", "日間", "ヶ月", "年"}, kBitsA, kBytesAB));
    t.push_back(entry(0x0412, u"초분시일개년",
                      {"초", "분", "시간", "일", "개월", "년"},
                      {"초", "분", "시간", "일", "개월", "년"}, kBitsA,
                      {"B", "kB", "mB", "gB", "tB", "pB"}));
    t.push_back(entry(0x0413, u"smudMj",
                      {"seconde", "minuut", "uur", "dag", "maand", "jaar"},
                      {"seconden", "minuten", "uren", "dagen", "maanden", "jaar"}, kBitsB, kBytesAB));
    t.push_back(entry(0x0415, u"smgdMr",
                      {"sekunda", "minuta", "godzina", "dzień", "miesiąc", "rok"},
                      {"sekund", "minut", "godzin", "dni", "miesięcy", "lat"}, kBitsB, kBytesAB));
    t.push_back(entry(0x0416, u"smhdMa",
                      {"segundo", "minuto", "hora", "dia", "mês", "ano"},
                      {"segundos", "minutos", "horas", "dias", "meses", "anos"}, kBitsB, kBytesAB));
    {
        TLocaleDataStrings ru = entry(0x0419, u"смчдмг",
                                      {"секунда", "минута", "час", "день", "месяц", "год"},
                                      {"секунд", "минут", "часов", "дней", "месяцев", "лет"},
                                      {"бит", "кбит", "Мбит", "Гбит", "Тбит", "Пбит"},
                                      {"Б", "кб", "Мб", "Гб", "Тб", "Пб"});
        // Replaces the "/s" codes made by entry with the Russian suffix. It works from the
        // finished size codes, so "кбит" becomes "кбит/с".
        ru.bits_per_sec = per_second(ru.size_bits, "/с");
        ru.bytes_per_sec = per_second(ru.size_bytes, "/с");
        t.push_back(ru);
    }
    // Simplified Chinese has a row of its own beside 0x0404, and only the exact pass can find it,
    // since the reduced form of an LCID has no 0x800 bit.
    t.push_back(entry(0x0804, u"秒分小天个年",
                      {"秒", "分钟", "小时", "天", "个月", "年"},
                      {"秒", "分钟", "个小时", "天", "个月", "年"}, kBitsA, kBytesAB));
    return t;
}

// A function-local static is initialised once even when several threads arrive together. It lasts
// until the program ends, so references and spans to the rows remain valid after the call.
const std::vector<TLocaleDataStrings>& table() {
    static const std::vector<TLocaleDataStrings> t = build_table();
    return t;
}

}  // namespace

std::span<const TLocaleDataStrings> locale_data_strings_table() { return table(); }

// The result says whether a row was found, but datas is overwritten in either case. With a row the
// whole record is copied, lcid included, so datas.lcid can differ from the LCID asked for.
bool find_locale_data_strings(int32_t lcid, TLocaleDataStrings& datas) {
    for (const auto& e : table()) {
        if (e.lcid == lcid) {
            datas = e;
            return true;
        }
    }
    // A second pass, so that an exact row wins wherever it stands in the table. The mask keeps the
    // low byte and bit 0x400: 0x0C07 becomes 0x0407 and takes the German row, 0x0C04 becomes
    // 0x0404 and takes the Traditional Chinese one.
    for (const auto& e : table()) {
        if (e.lcid == (lcid & 0x4FF)) {
            datas = e;
            return true;
        }
    }
    // Also clears whatever the caller's record held before, so words from an earlier lookup do not
    // remain.
    datas.init_invariant();
    return false;
}

}  // namespace orvid::base
