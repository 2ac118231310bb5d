// src/base/international.cpp
#include "base/international.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/core_interfaces.h"
#include "base/iso639.h"
#include "base/utf16.h"
#include "base/locale_item.h"

namespace orvid::base {

namespace {

using C = EIntlSearchCriteria;

// Keeps a catalogue of locales read from a back end and finds them by LCID, locale name, ISO code,
// or language and country name. load_dynamic enumerates the back end into add_locale, which lists
// new locales in Flocales, indexes them in Flocales_dict and picks up the user and system
// defaults. Searches take the first match in the order of adding, with a few ranked exceptions,
// and sorting works on copies. get_international fills one shared catalogue on first use, while
// g_filling serves calls that come back during the filling. Diagnostic lines are queued during a
// filling and sent when it ends.
std::mutex g_sink_guard;
TInternationalLogSink g_sink;

// The sink is copied under g_sink_guard and called after the guard is released, so a sink may
// itself call set_international_log_sink; the mutex is not recursive and would deadlock otherwise.
// The line goes to debug_trace as an argument, so a percent sign in it is not read as a format.
void emit_log(const std::string& line) {
    debug_trace("%s", {line});
    TInternationalLogSink sink;
    {
        std::lock_guard lock(g_sink_guard);
        sink = g_sink;
    }
    if (sink) sink(line);
}

// Orders by sort id, then by LCID. Both pointers are dereferenced without a test, so the lists to
// be sorted must hold no empty entries.
bool locale_less(const ILocalePtr& a, const ILocalePtr& b) {
    int32_t sa = a->Getsort_id(), sb = b->Getsort_id();
    if (sa != sb) return sa < sb;
    return a->Getwindows_lcid() < b->Getwindows_lcid();
}

// Two names may be listed with the same LCID; the stable sort leaves such ties in catalogue order,
// so the result does not change from call to call.
void sort_locales(std::vector<ILocalePtr>& v) { std::stable_sort(v.begin(), v.end(), locale_less); }

// A whole decimal number, or hexadecimal after "$".
bool parse_lcid(const std::string& t, int32_t& out) {
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = b + t.size();
    int base = 10;
    // "$409" and "1033" both give 1033. The text after "$" must not be empty.
    if (*b == '$') {
        ++b;
        base = 16;
    }
    if (b == e) return false;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v, base);
    // The whole text must be consumed, so "1033x" fails. A value such as 4294967296 fits the
    // 64-bit v and is turned down here instead of being cut to 32 bits; out is untouched on
    // failure.
    if (ec != std::errc() || p != e || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Flocales holds the locales in the order they were added, and Flocales_dict maps their names to
// the same objects. Fundefined is kept outside both and stands in where a caller must get an
// object.
class TInternational final : public IInternational {
public:
    explicit TInternational(ILocaleBackendPtr backend) : backend_(std::move(backend)) {
        // The item with no name and LCID 0 becomes Fundefined. It is built from backend_, because
        // the parameter has already been moved from.
        auto undefined = std::make_shared<TLocaleItem>(backend_, "", 0);
        undefined->load(false);
        Fundefined = undefined;
    }

    ILocalePtr Getuser_default() override {
        std::lock_guard lock(Fsync);
        return Fuser_default;
    }
    ILocalePtr Getsystem_default() override {
        std::lock_guard lock(Fsync);
        return Fsystem_default;
    }
    // Falls back to Fundefined, so the result is never null. Unlike find_lcid, it gives LCID 0 no
    // special meaning and hands it to lcid_match like any other value.
    ILocalePtr Getlocales(int32_t lcid) override {
        std::lock_guard lock(Fsync);
        for (const auto& l : Flocales)
            if (l->lcid_match(lcid, true)) return l;
        return Fundefined;
    }
    int Getcount() override {
        std::lock_guard lock(Fsync);
        return static_cast<int>(Flocales.size());
    }
    std::vector<ILocalePtr> GetAsArray() override { return Flocales; }
    ILocalePtr Getsoftware_locale() override {
        ILocalePtr l;
        software_is_localised(l);
        return l;
    }

    std::string BuildPhpTable() override {
        std::string text = "$intl_table = array(\n";
        // The limit 2047 keeps LCIDs up to 0x07FF; sorted_array also lets 0x0804 and 0x0816
        // through, although both lie above it.
        for (const auto& l : sorted_array(2047, false)) {
            for (const auto& line : l->BuildPhpTableItem(4)) text += "    " + line + "\n";
            text += "\n";
        }
        text += ");";
        return text;
    }

    // Lets a caller hold the catalogue over several calls. The mutex is recursive, so methods that
    // lock it still work on that thread; unlock must follow on the same thread, once for each
    // lock.
    void lock() override { Fsync.lock(); }
    void unlock() override { Fsync.unlock(); }
    void load_static() override {}

    // Fills the catalogue and makes sure that both defaults exist. The result tells whether one of
    // the two enumerations succeeded; missing defaults raise an exception instead.
    bool load_dynamic() override {
        bool ok;
        {
            std::lock_guard lock(Fsync);
            // While this is above zero, the flush_log at the end of add_locale leaves its lines
            // queued, so no sink is called in the middle of the enumeration.
            ++filling_;
            try {
                ok = backend_->enum_locales([this](const std::string& name, int32_t lcid) {
                    if (!name.empty()) add_locale(name, lcid);
                });
                // LCIDs are enumerated only when the enumeration by name reports failure.
                if (!ok) ok = backend_->enum_lcids([this](int32_t lcid) { add_winlcid(lcid); });
                // A missing user default is taken from the system default; when both are missing,
                // LCID 1033 serves as both. The reverse is not covered: a user default without a
                // system default ends in the exception below.
                if (!Fuser_default) {
                    if (Fsystem_default) {
                        Fuser_default = Fsystem_default;
                    } else {
                        ILocalePtr english;
                        // With exact false, a language-only locale that lcid_match accepts loosely
                        // will also do when 1033 itself is not listed.
                        if (find_lcid(1033, english, false)) {
                            Fuser_default = english;
                            Fsystem_default = english;
                        } else {
                            throw EInternationalError(
                                "There is no user/system default locale, and English locale is not available");
                        }
                    }
                }
                if (!Fuser_default) throw EInternationalError("User default is not assigned");
                if (!Fsystem_default) throw EInternationalError("System default is not assigned");
            } catch (...) {
                // The counter must drop before flush_log, which would otherwise return at once and
                // leave the lines that explain the failure in the queue.
                --filling_;
                flush_log();
                throw;
            }
            --filling_;
        }
        // Runs after the block has released Fsync, so on this path load_dynamic does not hold the
        // catalogue lock while the sink works.
        flush_log();
        return ok;
    }

    bool load(bool forced) override {
        std::lock_guard lock(Fsync);
        bool ok = true;
        // load stands to the left of &&, so the remaining locales are still loaded after one has
        // failed.
        for (const auto& l : Flocales) ok = l->load(forced) && ok;
        return ok;
    }

    // Returns true only when a new locale was listed. A name that is already known keeps its first
    // object, and its default flags are looked at again.
    bool add_locale(const std::string& lang_code, int32_t LCID) override {
        std::string code = locale_trim(lang_code);
        size_t len = utf16_length(code);
        // A name of more than three characters gets a full LCID: "de-DE" with 7 becomes 0x0407.
        // This has to come before the comparison with the listed LCID below.
        if (len > 3 && LCID < 0x400) LCID += 0x400;
        // A short name keeps just the low ten bits: "de" with 0x0407 becomes 7. 0x1000 is exempt
        // because the mask would turn it into 0.
        if (len <= 3 && LCID != 0x1000) LCID &= 0x3FF;
        bool added = false;
        {
            std::lock_guard lock(Fsync);
            ILocalePtr meant;
            if (!code.empty()) {
                auto it = Flocales_dict.find(code);
                if (it != Flocales_dict.end()) {
                    meant = it->second;
                    // The first LCID of a name wins. meant is cleared so that the rejected
                    // duplicate cannot change the defaults further down.
                    if (meant->Getwindows_lcid() != LCID) {
                        char lcids[64];
                        std::snprintf(lcids, sizeof lcids, "$%.4X, not $%.4X",
                                      static_cast<unsigned>(meant->Getwindows_lcid()), static_cast<unsigned>(LCID));
                        pending_log_.push_back("Locale " + code + " is already listed with LCID " + lcids +
                                               "; the second one is skipped");
                        meant.reset();
                    }
                } else {
                    meant = make_loaded(code, LCID);
                    added = true;
                }
            } else if (!find_lcid(LCID, meant, true)) {
                // The item is created without a name and asked for its language code once loaded;
                // that code then serves as the dictionary key.
                meant = make_loaded("", LCID);
                code = meant->Getlanguage_code();
                if (code.empty()) {
                    pending_log_.push_back("LCID " + std::to_string(LCID) + " has no locale name; skipped");
                    meant.reset();
                } else if (auto it = Flocales_dict.find(code); it != Flocales_dict.end()) {
                    // The name is already listed under another LCID: the existing object is used
                    // and the new item is dropped.
                    meant = it->second;
                } else {
                    added = true;
                }
            }
            if (added) {
                Flocales.push_back(meant);
                Flocales_dict[code] = meant;
                // Only the last dash is replaced, so "zh-Hans-CN" is also found as "zh-Hans_CN".
                // Both keys lead to the same object.
                auto dash = code.rfind('-');
                if (dash != std::string::npos && dash > 0) {
                    std::string alt = code;
                    alt[dash] = '_';
                    Flocales_dict[alt] = meant;
                }
            }
            if (meant) {
                // A later locale that reports itself as the default replaces an earlier one. The
                // keys "user" and "system" let find_lang resolve these words as if they were
                // names.
                if (meant->Getuser_default()) {
                    Fuser_default = meant;
                    Flocales_dict["user"] = meant;
                }
                if (meant->Getsystem_default()) {
                    Flocales_dict["system"] = meant;
                    Fsystem_default = meant;
                }
            }
        }
        flush_log();
        return added;
    }

    bool add_winlcid(int32_t LCID) override { return add_locale("", LCID); }

    // LCID 0 means the user default. The exact pass covers the whole list before the loose one
    // starts, so a language-only locale listed early cannot hide an exact match further on. rec is
    // empty whenever the result is false.
    bool find_lcid(int32_t win_lcid, ILocalePtr& rec, bool exact) override {
        rec.reset();
        if (win_lcid == 0) {
            rec = Fuser_default;
            return rec != nullptr;
        }
        for (const auto& l : Flocales) {
            if (l->lcid_match(win_lcid, true)) {
                rec = l;
                return true;
            }
        }
        if (!exact) {
            for (const auto& l : Flocales) {
                if (l->Getlang_only() && l->lcid_match(win_lcid, false)) {
                    rec = l;
                    return true;
                }
            }
        }
        return false;
    }

    // The key must match in case. Names with an underscore before the last part, "user" and
    // "system" are found because add_locale stores them as keys.
    bool find_lang(const std::string& lang_code, ILocalePtr& rec) override {
        rec.reset();
        auto it = Flocales_dict.find(lang_code);
        if (it == Flocales_dict.end()) return false;
        rec = it->second;
        return true;
    }

    // Splits the text into words and tries the criteria on one word after another, in the order
    // coded here, so an earlier word outranks a later one. "German (Germany)" is searched as
    // "German" and then "Germany".
    bool find(const std::string& something, ILocalePtr& rec, EIntlSearchCriterias criteria) override {
        rec.reset();
        EIntlSearchCriterias without_strict = criteria;
        without_strict.exclude(C::sc_strict);
        // No criteria, or sc_strict alone, means all of them; sc_strict stays as the caller set
        // it.
        if (without_strict.empty()) {
            for (auto c : {C::sc_lcid, C::sc_lang_code, C::sc_iso639_1, C::sc_iso639_2, C::sc_iso3166,
                           C::sc_lang_eng, C::sc_lang_usr, C::sc_lang_loc, C::sc_country_eng, C::sc_country_usr,
                           C::sc_country_loc})
                criteria.include(c);
        }
        const bool strict = criteria.has(C::sc_strict);

        std::vector<std::string> words;
        std::string cur;
        for (char ch : something) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '(' || ch == ')') {
                if (!cur.empty()) words.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        if (!cur.empty()) words.push_back(cur);

        auto first = [&](auto pred) -> ILocalePtr {
            for (const auto& l : Flocales)
                if (pred(l)) return l;
            return nullptr;
        };

        for (const auto& w : words) {
            std::string t = locale_lower(locale_trim(w));
            if (t.empty()) continue;
            const size_t n = utf16_length(t);
            // "system" and "user" are answered before the criteria are looked at, and they end the
            // search even when that default is missing.
            if (t == "system") {
                rec = Getsystem_default();
                return rec != nullptr;
            }
            if (t == "user") {
                rec = Getuser_default();
                return rec != nullptr;
            }
            int32_t number;
            if (criteria.has(C::sc_lcid) && parse_lcid(t, number)) {
                rec.reset();
                // Without sc_strict a language-only locale may answer for an LCID that is not
                // listed. The word "0" gives the user default.
                if (find_lcid(number, rec, strict)) return true;
            }
            if (criteria.has(C::sc_iso639_1) && n == 2) {
                if (auto l = first([&](const ILocalePtr& x) { return x->Getiso639_1_lang_code() == t; })) {
                    rec = l;
                    return true;
                }
            }
            if (criteria.has(C::sc_iso639_2) && n == 3) {
                // Alternative codes are turned into the ones compared below, so "ger" is searched
                // as "deu". No replacement is itself a key of the list, so one pass is enough. t
                // stays changed for the later criteria of this word.
                static const std::pair<const char*, const char*> biblio[] = {
                    {"fre", "fra"}, {"ger", "deu"}, {"chi", "zho"}, {"may", "msa"}, {"dut", "nld"}, {"nor", "nob"}};
                for (const auto& [from, to] : biblio)
                    if (t == from) t = to;
                rec.reset();
                ILocalePtr best;
                for (const auto& l : Flocales) {
                    if (l->Getiso639_2_lang_code() != t) continue;
                    // 0x0804 wins at once; otherwise the lowest LCID does. With 0x0404 and 0x0804
                    // both listed under "zho", the lowest-LCID rule alone would pick 0x0404.
                    if (l->Getwindows_lcid() == 0x0804) {
                        best = l;
                        break;
                    }
                    if (!best || l->Getwindows_lcid() < best->Getwindows_lcid()) best = l;
                }
                if (best) {
                    rec = best;
                    return true;
                }
            }
            if (criteria.has(C::sc_iso3166) && n == 2) {
                // Country codes are compared in upper case, while t is in lower case. The language
                // test came first, so "be" means the language when both criteria are set and a
                // locale has that language code.
                std::string upper = t;
                for (char& c : upper)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (auto l = first([&](const ILocalePtr& x) { return x->Getiso3166_country_code() == upper; })) {
                    rec = l;
                    return true;
                }
            }
            if (criteria.has(C::sc_lang_code)) {
                // Takes w, not t, because the dictionary distinguishes case. Only without
                // sc_strict is case ignored, and after that a language-only locale whose platform
                // id begins the word is accepted, such as "de" for "de-xy".
                if (find_lang(w, rec)) return true;
                if (!strict) {
                    auto l = first([&](const ILocalePtr& x) { return locale_lower(x->Getlanguage_code()) == t; });
                    if (!l) {
                        l = first([&](const ILocalePtr& x) {
                            return x->Getlang_only() && t.compare(0, x->Getplatform_langid().size(),
                                                                  x->Getplatform_langid()) == 0;
                        });
                    }
                    if (l) {
                        rec = l;
                        return true;
                    }
                }
            }
            using Getter = std::string (ILocale::*)() const;
            // Pointers to the getters let one loop test the three kinds of language name, in the
            // order English, user, local.
            const std::pair<C, Getter> names[] = {{C::sc_lang_eng, &ILocale::Getlang_eng},
                                                  {C::sc_lang_usr, &ILocale::Getlang_usr},
                                                  {C::sc_lang_loc, &ILocale::Getlang_loc}};
            for (const auto& entry : names) {
                const Getter get = entry.second;
                if (!criteria.has(entry.first)) continue;
                if (auto l = first([&](const ILocalePtr& x) { return locale_lower(((*x).*get)()) == t; })) {
                    rec = l;
                    return true;
                }
            }
            if (criteria.has(C::sc_country_eng)) {
                // Every match replaces the previous one: the last one stays.
                for (const auto& l : Flocales)
                    if (locale_lower(l->Getcountry_eng()) == t) rec = l;
            }
            const std::pair<C, Getter> countries[] = {{C::sc_country_usr, &ILocale::Getcountry_usr},
                                                      {C::sc_country_loc, &ILocale::Getcountry_loc}};
            for (const auto& entry : countries) {
                const Getter get = entry.second;
                if (!criteria.has(entry.first)) continue;
                if (auto l = first([&](const ILocalePtr& x) { return locale_lower(((*x).*get)()) == t; })) {
                    rec = l;
                    return true;
                }
            }
        }
        // rec can be set here only by the English country name, as the other matches return at
        // once.
        return rec != nullptr;
    }

    std::vector<ILocalePtr> sorted_array(int32_t lcid_max, bool include_undefined) override {
        std::vector<ILocalePtr> out;
        for (const auto& l : Flocales) {
            int32_t lcid = l->Getwindows_lcid();
            // A limit of zero or less keeps every locale. 0x0804 and 0x0816 pass any limit from
            // 0x0404 up.
            bool keep = lcid_max <= 0 || lcid <= lcid_max ||
                        (lcid_max >= 0x0404 && (lcid == 0x0804 || lcid == 0x0816));
            if (keep) out.push_back(l);
        }
        // Fundefined is sorted with the rest; being put in front decides its place only among
        // equals.
        if (include_undefined) out.insert(out.begin(), Fundefined);
        sort_locales(out);
        return out;
    }

    std::vector<ILocalePtr> select_locales(EIntlSelectCriteria criteria, bool /*include_default*/) override {
        std::vector<ILocalePtr> out;
        if (criteria == EIntlSelectCriteria::select_all) {
            out = Flocales;
        } else {
            for (const auto& l : Flocales)
                if (l->Getlang_only() && l->Gethave_lcid()) out.push_back(l);
        }
        sort_locales(out);
        return out;
    }

    bool software_is_localised(ILocalePtr& aLocale) override;

private:
    // The item is loaded before it is listed, since add_locale reads its language code and default
    // flags straight afterwards.
    ILocalePtr make_loaded(const std::string& code, int32_t lcid) {
        auto l = std::make_shared<TLocaleItem>(backend_, code, lcid);
        l->load(false);
        return l;
    }

    // Swapping the queue out under the lock means that a line is sent once, even with several
    // threads flushing, and lines queued meanwhile wait for the next flush.
    void flush_log() {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(Fsync);
            if (filling_ != 0) return;
            lines.swap(pending_log_);
        }
        for (const auto& line : lines) emit_log(line);
    }

    ILocaleBackendPtr backend_;
    std::vector<ILocalePtr> Flocales;
    std::unordered_map<std::string, ILocalePtr> Flocales_dict;
    // Recursive because load_dynamic holds it while the enumeration calls add_locale, which locks
    // it again on the same thread.
    std::recursive_mutex Fsync;
    ILocalePtr Fundefined;
    ILocalePtr Fuser_default;
    ILocalePtr Fsystem_default;
    int filling_ = 0;
    std::vector<std::string> pending_log_;
};

// Held during the whole filling, so other threads wait here. It is recursive so that the filling
// thread can come back into get_international and receive g_filling.
std::recursive_mutex g_intl_guard;
IInternationalPtr g_intl;
IInternationalPtr g_filling;  // the catalogue being filled, seen by re-entrant calls
std::mutex g_backend_guard;
ILocaleBackendPtr g_backend;

}  // namespace

bool TInternational::software_is_localised(ILocalePtr& aLocale) {
    aLocale.reset();
    return get_software_locale(aLocale);
}

// The pass-through translator asks the catalogue for its software locale.
const bool g_provider_registered = (register_software_locale_provider(&bypass_software_locale), true);

IInternationalPtr new_international(ILocaleBackendPtr backend) {
    auto intl = std::make_shared<TInternational>(std::move(backend));
    intl->load_dynamic();
    return intl;
}

// An empty backend is allowed: the next get_locale_backend then creates the ICU one. A catalogue
// that already exists keeps the back end it was built with.
void set_locale_backend(ILocaleBackendPtr backend) {
    std::lock_guard lock(g_backend_guard);
    g_backend = std::move(backend);
}

ILocaleBackendPtr get_locale_backend() {
    std::lock_guard lock(g_backend_guard);
    if (!g_backend) g_backend = new_icu_locale_backend();
    return g_backend;
}

IInternationalPtr get_international() {
    std::lock_guard lock(g_intl_guard);
    if (g_intl) return g_intl;
    if (g_filling) return g_filling;
    auto intl = std::make_shared<TInternational>(get_locale_backend());
    // Published before load_dynamic, otherwise a nested call would start a second filling. g_intl
    // is set only after success, and g_filling is cleared on both paths.
    g_filling = intl;
    try {
        intl->load_dynamic();
    } catch (...) {
        g_filling.reset();
        throw;
    }
    g_filling.reset();
    g_intl = intl;
    return g_intl;
}

bool find_locale_by_lcid(int32_t lcid, ILocalePtr& locale) {
    return get_international()->find_lcid(lcid, locale, false);
}

void release_international() {
    {
        std::lock_guard lock(g_intl_guard);
        // Callers that still hold the catalogue keep it alive; the next get_international builds a
        // new one.
        g_intl.reset();
    }
    release_iso639_dictionary();
}

void set_international_log_sink(TInternationalLogSink sink) {
    std::lock_guard lock(g_sink_guard);
    g_sink = std::move(sink);
}

ILocalePtr bypass_software_locale() {
    auto intl = get_international();
    ILocalePtr l;
    if (intl->find("en-US", l,
                   {C::sc_iso639_1, C::sc_iso639_2, C::sc_lang_eng, C::sc_lang_usr, C::sc_lang_loc}))
        return l;
    return intl->Getuser_default();
}

}  // namespace orvid::base
