// src/l10n/translation_sources.cpp
#include "l10n/translation_sources.h"

#include <clocale>
#include <cmath>
#include <ctime>
#include <locale.h>
#include <mutex>

#include "base/core_interfaces.h"
#include "base/international.h"

namespace orvid::l10n {

namespace {

// Holds the process's one translation parser in a mutex-guarded slot and derives the key, weight,
// completion and display text of an available translation from its fields. The slot hands out
// shared pointers, so a caller keeps its parser alive even after another one is stored. The entry
// methods take no lock; is_public decides for weight and display text alike whether an online
// entry belongs to a private channel.
std::mutex g_parser_mutex;
ITranslationParserPtr g_parser;

// A date-time (days since 1899-12-30) in the user's short date form, with
// the short time when asked.
std::string short_date_text(double dt, bool with_time) {
    // Day 25569 is 1970-01-01 in this count, so 25569.5 gives 43200 seconds. Adding 0.5 before the
    // floor rounds to the nearest second, also for dates before 1970.
    double secs = std::floor((dt - 25569.0) * 86400.0 + 0.5);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // uselocale switches the calling thread alone, where setlocale would change the whole process.
    // When newlocale fails, the text is made in the thread's present locale.
    locale_t loc = newlocale(LC_TIME_MASK, "", nullptr);
    locale_t old = loc ? uselocale(loc) : nullptr;
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, with_time ? "%x %H:%M" : "%x", &tm);
    if (loc) {
        uselocale(old);
        freelocale(loc);
    }
    return std::string(buf, n);
}

}  // namespace

ILocalePtr software_language() { return base::bypass_software_locale(); }

bool is_software_language(const TTranslationAvailable& e) {
    return e.source == txsrc_resource && e.path.empty() && e.lang && e.lang == software_language();
}

void set_translation_parser(ITranslationParserPtr parser) {
    ITranslationParserPtr old;  // released outside the lock
    std::lock_guard l(g_parser_mutex);
    // old is declared before the guard and so destroyed after it; a parser whose destructor came
    // back to this slot would otherwise wait on a mutex its own thread holds.
    old = std::move(g_parser);
    g_parser = std::move(parser);
}

bool get_translation_parser(ITranslationParserPtr& parser) {
    std::lock_guard l(g_parser_mutex);
    parser = g_parser;
    return parser != nullptr;
}

std::string translation_source_name(ETranslationSource source) {
    switch (source) {
        case txsrc_resource:
            return "resource";
        case txsrc_local_file:
            return "local file";
        case txsrc_online:
            return "online";
    }
    return {};
}

std::string TTranslationAvailable::key() const {
    if (!lang) return {};
    std::string k = lang->Getlanguage_code();
    switch (source) {
        case txsrc_resource:
            return k + "|resource";
        case txsrc_local_file:
            return k + "|local";
        case txsrc_online:
            return k + "|" + (channel.empty() ? std::string("public") : channel);
    }
    return k;
}

bool TTranslationAvailable::is_public() const {
    return !(source == txsrc_online && !channel.empty() && channel != "public");
}

uint32_t TTranslationAvailable::sort_weight() const {
    uint32_t w;
    switch (source) {
        case txsrc_resource:
            w = 0x30000;
            break;
        case txsrc_local_file:
            w = 0x20000;
            break;
        case txsrc_online:
            w = is_public() ? 0x10000 : 0;
            break;
        default:
            w = 0x40000;
            break;
    }
    // The source part steps by 0x10000 and so outweighs a sort id below that: a local entry with
    // sort id 5 weighs 0x20005, more than an online one.
    return w + (lang ? uint32_t(lang->Getsort_id()) : 0xF000u);
}

float TTranslationAvailable::completion() const {
    if (or_count == 0) return 0;
    float c = float(tx_count) / float(or_count);
    return c < 0 ? 0 : c > 1 ? 1 : c;
}

std::string TTranslationAvailable::description() const {
    if (!lang) return {};
    double pct = or_count == 0 ? 0.0 : double(completion()) * 100.0;
    std::string language = lang->Getlang_usr(), country = lang->Getcountry_usr();
    const char* fmt = nullptr;
    switch (source) {
        case txsrc_resource:
            fmt = "%s,%s (internal) - %s - %.1f%%";
            break;
        case txsrc_local_file:
            fmt = "%s,%s (local) - %s - %.1f%%";
            break;
        case txsrc_online:
            // A private entry shows its channel in place of the country, and the time in place of
            // the percentage.
            if (!is_public())
                return base::translate_fmt("%s (%s) - %s", {language, channel, short_date_text(timestamp, true)});
            fmt = "%s,%s (public) - %s - %.1f%%";
            break;
        default:
            return {};
    }
    return base::translate_fmt(fmt, {language, country, short_date_text(timestamp, false), pct});
}

ETranslationComparisonResult TTranslationAvailable::compare(const TTranslationAvailable& aSrc,
                                                            bool include_source) const {
    if (aSrc.lang != lang) return txc_different;
    if (include_source && aSrc.source != source) return txc_different;
    constexpr double kMillisecond = 1.0 / 86400000.0;
    double d = aSrc.timestamp - timestamp;
    // A positive d means aSrc is the later one. Differences up to a millisecond count as equal, so
    // rounding in the fractional days does not make an entry look newer.
    if (std::fabs(d) <= kMillisecond) return txc_same;
    return d < 0 ? txc_older : txc_newer;
}

}  // namespace orvid::l10n
