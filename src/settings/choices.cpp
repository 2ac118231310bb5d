// src/settings/choices.cpp
// Choices, choice lists and presets.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "base/international.h"
#include "base/number_text.h"
#include "base/rtti.h"
#include "base/text.h"
#include "settings/app_settings.h"
#include "settings/settings_util.h"

namespace orvid::settings {

using base::TTypeKind;
using K = TTypeKind;

namespace {

// Being noreturn lets the value getters below end a switch branch with this call and need no
// return after it.
[[noreturn]] void incompatible() { throw EAppSettingsException("Value incompatible with the requested output type"); }

// Covers whole strings only. The single-character kinds tkChar and tkWChar are not included, so
// callers that accept them test for them separately.
bool is_string_kind(K k) {
    return k == K::tkString || k == K::tkLString || k == K::tkWString || k == K::tkUString;
}

// Returns whether the text could be read; the boolean itself goes to out, which stays untouched on
// failure. Case and surrounding blanks don't matter, and other integers count as true when
// non-zero, so " TRUE " and "7" give true, while "yes" is not readable.
bool parse_bool_text(const std::string& s, bool& out) {
    std::string t = lower_ascii(trim_text(s));
    if (t == "true" || t == "-1" || t == "1") { out = true; return true; }
    if (t == "false" || t == "0") { out = false; return true; }
    int64_t n = 0;
    if (parse_int64_text(t, n)) { out = n != 0; return true; }
    return false;
}

// The whole trimmed text has to be a number: "1.5" passes, "1.5x" and blank text do not. For
// "1.5x" out already holds 1.5 when false is returned, so use out only after a true result.
bool parse_double_text(const std::string& s, double& out) {
    std::string t = trim_text(s);
    if (t.empty()) return false;
    char* end = nullptr;
    // strtod takes its decimal separator from the current C locale.
    out = std::strtod(t.c_str(), &end);
    return end && *end == 0;
}

// "MM/dd/yyyy" with an optional " HH:nn:ss".
bool parse_invariant_datetime(const std::string& s, double& out) {
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, se = 0;
    std::string t = trim_text(s);
    int n = std::sscanf(t.c_str(), "%d/%d/%d %d:%d:%d", &mo, &d, &y, &h, &mi, &se);
    // Three fields mean a bare date and six a full date and time. Counts in between are refused,
    // so "01/02/2024 10:30", which yields five, fails instead of being read with zero seconds.
    if (n != 3 && n != 6) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    // Days from 1899-12-30 by the civil-from-days inverse.
    auto days_from_civil = [](int64_t yy, unsigned m, unsigned dd) {
        // Years are counted from March, so January and February belong to the previous year and a
        // leap day falls at the very end of a year.
        yy -= m <= 2;
        // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down
        // for negative years, which keeps yoe within 0 to 399.
        const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        // Day of the March-based year: March 1 gives 0, and January 1 gives (153 * 10 + 2) / 5 + 1
        // - 1 = 306.
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // Subtracting 719468 makes 1970-01-01 day 0. For that date the era is 4, yoe 369 and doe
        // 135080, and 4 * 146097 + 135080 is exactly 719468.
        return era * 146097 + static_cast<int64_t>(doe) - 719468;
    };
    // 25569 is the number of days from 1899-12-30 to 1970-01-01. "01/02/1970 06:00:00" therefore
    // becomes 1 + 25569 days plus 21600 / 86400, which is 25570.25.
    int64_t days = days_from_civil(y, mo, d) + 25569;
    out = static_cast<double>(days) + (h * 3600 + mi * 60 + se) / 86400.0;
    return true;
}

// Turns Unix seconds into a day count from 1899-12-30 in the machine's local time. With an offset
// of two hours, 79200 seconds become (79200 + 7200) / 86400 + 25569 = 25570.0.
double unix_to_local_datetime(int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm lt{};
    // Called for tm_gmtoff, the UTC offset in force at that very moment, so daylight saving
    // follows the converted date and not today's.
    localtime_r(&t, &lt);
    return (static_cast<double>(secs) + static_cast<double>(lt.tm_gmtoff)) / 86400.0 + 25569.0;
}

// One selectable value with its name, caption, help and locale. The value is a single TValue whose
// kind is decided by whichever setter ran last; the typed getters convert from that kind on each
// read and throw EAppSettingsException when no conversion fits. Reading never changes the stored
// value or its kind.
class TOptionChoice final : public IOptionChoiceInit {
public:
    std::string choice_name() override { return Fchoice_name; }
    void Setchoice_name(const std::string& v) override { Fchoice_name = v; }
    // Falls back to the name, so a caller can't tell an unset caption from one that equals the
    // name.
    std::string choice_caption() override { return Fchoice_caption.empty() ? Fchoice_name : Fchoice_caption; }
    void Setchoice_caption(const std::string& v) override { Fchoice_caption = v; }
    std::string choice_help() override { return Fchoice_help; }
    void Setchoice_help(const std::string& v) override { Fchoice_help = v; }
    int32_t choice_order() override { return Fchoice_order; }
    void Setchoice_order(int32_t v) override { Fchoice_order = v; }

    std::string value_string() override { return base::tvalue_to_text(Fchoice_value, false); }
    void Setvalue_string(const std::string& v) override { Fchoice_value = TValue::from(v); }

    // An empty value gives no bytes, and text gives its characters without a terminator. Array
    // elements are joined back to back with no lengths or separators, so element boundaries can't
    // be recovered from the result alone.
    std::vector<uint8_t> value_binary() override {
        const K k = Fchoice_value.kind();
        switch (k) {
            case K::tkUnknown: return {};
            case K::tkInteger: case K::tkInt64: case K::tkChar: case K::tkEnumeration: case K::tkFloat:
            case K::tkSet:
                return base::tvalue_to_bytes(Fchoice_value);
            case K::tkArray: case K::tkDynArray: {
                std::vector<uint8_t> out;
                for (size_t i = 0; i < Fchoice_value.array_length(); ++i) {
                    auto b = base::tvalue_to_bytes(Fchoice_value.element(i));
                    out.insert(out.end(), b.begin(), b.end());
                }
                return out;
            }
            default:
                if (is_string_kind(k) || k == K::tkWChar) {
                    std::string s = Fchoice_value.as_text();
                    return {s.begin(), s.end()};
                }
                incompatible();
        }
    }
    void Setvalue_binary(const std::vector<uint8_t>& v) override { Fchoice_value = TValue::from(v); }

    // An empty value reads as false here, whereas the integer, floating-point and date getters
    // throw for it. Text goes through parse_bool_text, and text it can't read throws instead of
    // counting as false.
    bool value_boolean() override {
        const K k = Fchoice_value.kind();
        bool b = false;
        uint64_t bits = 0;
        switch (k) {
            case K::tkUnknown: return false;
            case K::tkInteger: case K::tkInt64: return Fchoice_value.ordinal() != 0;
            // An ordinal that can't be obtained counts as false and does not throw.
            case K::tkEnumeration: return Fchoice_value.try_as_ordinal(bits) && bits != 0;
            case K::tkFloat: return Fchoice_value.as_float() != 0;
            case K::tkSet: return Fchoice_value.try_as_ordinal(bits) && bits != 0;
            case K::tkVariant:
            case K::tkChar: case K::tkWChar:
            default:
                if (is_string_kind(k) || k == K::tkChar || k == K::tkWChar || k == K::tkVariant) {
                    if (parse_bool_text(Fchoice_value.as_text(), b)) return b;
                }
                incompatible();
        }
    }
    void Setvalue_boolean(bool v) override { Fchoice_value = TValue::from(v); }

    int64_t value_int64() override {
        const K k = Fchoice_value.kind();
        int64_t n = 0;
        switch (k) {
            case K::tkInteger: case K::tkInt64: case K::tkEnumeration: return Fchoice_value.ordinal();
            // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
            case K::tkFloat: return static_cast<int64_t>(std::trunc(Fchoice_value.as_float()));
            default:
                if ((is_string_kind(k) || k == K::tkVariant) && parse_int64_text(trim_text(Fchoice_value.as_text()), n))
                    return n;
                incompatible();
        }
    }
    void Setvalue_int64(int64_t v) override { Fchoice_value = TValue::from(v); }

    uint64_t value_uint64() override {
        const K k = Fchoice_value.kind();
        switch (k) {
            // Keeps the 64-bit pattern instead of checking the sign, so a stored -1 reads as
            // 18446744073709551615.
            case K::tkInteger: case K::tkInt64: return static_cast<uint64_t>(Fchoice_value.ordinal());
            case K::tkFloat: return static_cast<uint64_t>(std::trunc(Fchoice_value.as_float()));
            default:
                if (is_string_kind(k) || k == K::tkVariant) {
                    std::string t = trim_text(Fchoice_value.as_text());
                    char* end = nullptr;
                    // strtoull accepts a minus sign and wraps the result, so "-1" would come back
                    // as the largest uint64. Testing the first character after trimming turns such
                    // text into an exception.
                    if (!t.empty() && t[0] != '-') {
                        uint64_t v = std::strtoull(t.c_str(), &end, 10);
                        if (end && *end == 0) return v;
                    }
                }
                incompatible();
        }
    }
    void Setvalue_uint64(uint64_t v) override { Fchoice_value = TValue::from(v); }

    double value_double() override {
        const K k = Fchoice_value.kind();
        double d = 0;
        switch (k) {
            case K::tkInteger: case K::tkInt64: case K::tkFloat: return Fchoice_value.as_float();
            default:
                if ((is_string_kind(k) || k == K::tkVariant) && parse_double_text(Fchoice_value.as_text(), d)) return d;
                incompatible();
        }
    }
    void Setvalue_double(double v) override { Fchoice_value = TValue::from(v); }

    // The stored kind decides the meaning of the number. Integers are Unix seconds and are shifted
    // to local time; floats are taken as finished day counts. An integer 0 thus lands around
    // 25569, a float 0.0 stays 0.0. Text must be month first and gets no time zone shift.
    double value_datetime() override {
        const K k = Fchoice_value.kind();
        double d = 0;
        switch (k) {
            case K::tkInteger: case K::tkInt64: return unix_to_local_datetime(Fchoice_value.ordinal());
            case K::tkFloat: return Fchoice_value.as_float();
            default:
                if ((is_string_kind(k) || k == K::tkVariant) && parse_invariant_datetime(Fchoice_value.as_text(), d))
                    return d;
                incompatible();
        }
    }
    // Passes the date-time type explicitly, because TValue::from would see nothing but a plain
    // double.
    void Setvalue_datetime(double v) override { Fchoice_value = TValue::make(base::datetime_type(), &v); }

    std::string choice_locale() override { return Fchoice_locale; }
    void Setchoice_locale(const std::string& v) override { Fchoice_locale = v; }
    // The key used for lookups by id, in lower case. Name "Theme" with locale "de-DE" gives
    // "theme@de-de". When the locale equals the name, as build_localelist arranges, the suffix is
    // dropped and the id is just the code.
    std::string choice_id() override {
        std::string id = lower_text(Fchoice_name);
        if (!Fchoice_locale.empty() && Fchoice_locale != Fchoice_name) id += "@" + lower_text(Fchoice_locale);
        return id;
    }
    TValue value() override { return Fchoice_value; }
    void Setvalue(const TValue& v) override { Fchoice_value = v; }
    bool choice_inuse() override { return Fchoice_inuse; }
    void Setchoice_inuse(bool v) override { Fchoice_inuse = v; }
    bool available() override { return Favailable; }
    void Setavailable(bool v) override { Favailable = v; }
    std::shared_ptr<void> tag_interface() override { return Ftag_interface; }
    void Settag_interface(std::shared_ptr<void> v) override { Ftag_interface = std::move(v); }

    // The "value" object is mandatory and its absence throws. Caption, availability, in-use flag,
    // tag and GUI adapter are not part of the stored form and keep what they had.
    void LoadFromJson(const json& src) override {
        Fchoice_name = json_string(src, "choice_name");
        Fchoice_help = json_string(src, "choice_help");
        Fchoice_order = static_cast<int32_t>(json_int(src, "choice_order"));
        Fchoice_locale = json_string(src, "choice_locale");
        auto it = src.find("value");
        if (it == src.end() || !it->is_object()) throw EAppSettingsException("Invalid TValue storage");
        // The stored value carries its own type: find it by kind or name.
        TValue v;
        // Decoded into a local first, so a failed decode throws with Fchoice_value unchanged.
        if (!value_from_typed_json(*it, v)) throw EAppSettingsException("Invalid TValue storage");
        Fchoice_value = std::move(v);
    }
    void SaveToJson(json& dst) override {
        dst["choice_name"] = Fchoice_name;
        dst["choice_help"] = Fchoice_help;
        dst["choice_order"] = Fchoice_order;
        dst["choice_locale"] = Fchoice_locale;
        dst["value"] = base::tvalue_to_json(Fchoice_value, true);
    }
    void set_gui_adapter(const IAppSettingGuiAdapterPtr& aAdapter) override { Fgui_adapter = aAdapter; }
    bool have_gui_adapter(IAppSettingGuiAdapterPtr& aAdapter) override {
        aAdapter = Fgui_adapter;
        return aAdapter != nullptr;
    }
    // Copies the value out into the argument; the choice itself is not modified.
    void tvalue_set(TValue& aValue) override { aValue = Fchoice_value; }
    // loc is reset first, so a caller never keeps a stale locale after a false result. True means
    // the lookup succeeded and loc is not null.
    bool have_locale(base::ILocalePtr& loc) override {
        loc.reset();
        if (Fchoice_locale.empty()) return false;
        return base::get_international()->find_lang(Fchoice_locale, loc) && loc;
    }
    // Leaves caption and locale alone; callers that need them set them afterwards. The presets
    // pass -1 as index for choices made outside a list.
    void init_value(const std::string& name, const TValue& value, const std::string& help, int32_t index) override {
        Fchoice_name = name;
        Fchoice_help = help;
        Fchoice_order = index;
        Fchoice_value = value;
    }

private:
    // Sort key for TDefaultChoiceComparer. It is independent of the position in a list, and
    // sorting does not renumber it.
    int32_t Fchoice_order = 0;
    std::string Fchoice_name, Fchoice_caption, Fchoice_help, Fchoice_locale;
    TValue Fchoice_value;
    IAppSettingGuiAdapterPtr Fgui_adapter;
    bool Favailable = true;
    bool Fchoice_inuse = false;
    std::shared_ptr<void> Ftag_interface;
};

// An ordered list of shared choices under a unit name. Duplicates are not prevented, and the two
// lookup families treat them differently: the find_choice_by_ methods scan from the front and
// return the first match, the _index methods scan from the back and return the last. Instances
// have to be held by a shared_ptr, because the notifications pass shared_from_this().
class ToptionChoices final : public IOptionChoices, public std::enable_shared_from_this<ToptionChoices> {
public:
    explicit ToptionChoices(std::string name) : Funit_name(std::move(name)) {}

    std::string unit_name() override { return Funit_name; }
    void Setunit_name(const std::string& v) override { Funit_name = v; }
    // The vector is a copy but the choices in it are shared: adding or removing entries does not
    // affect this list, while editing a choice does.
    std::vector<IOptionChoicePtr> list() override { return FList; }
    TChoiceComparer comparer() override { return Fcomparer; }
    void Setcomparer(TChoiceComparer v) override { Fcomparer = std::move(v); }
    bool sorted() override { return Fsorted; }
    void Setsorted(bool v) override { Fsorted = v; }
    IOptionChoicePtr choice(int32_t index) override {
        if (index < 0 || static_cast<size_t>(index) >= FList.size())
            throw EAppSettingsException("List index out of bounds");
        return FList[static_cast<size_t>(index)];
    }
    TOnChoiceNotifyEvent on_choices_update() override { return Fon_choices_update; }
    void Seton_choices_update(TOnChoiceNotifyEvent v) override { Fon_choices_update = std::move(v); }
    TOnChoiceNotifyEvent on_choices_request_refresh() override { return Fon_choices_request_refresh; }
    void Seton_choices_request_refresh(TOnChoiceNotifyEvent v) override { Fon_choices_request_refresh = std::move(v); }
    // The unit name goes too, so code that refills the list has to set the name after this call,
    // as LoadFromJson and init_enum do. Comparer and handlers stay, and choices held elsewhere
    // live on.
    void clear() override {
        FList.clear();
        Funit_name.clear();
    }
    void sort(TChoiceComparer aComparer) override {
        // An empty comparer means ordering by choice_order.
        TChoiceComparer c = aComparer ? aComparer : TChoiceComparer(&TDefaultChoiceComparer);
        // The comparer is three-way and only a negative result places a before b. std::sort is not
        // stable, so choices that compare equal may end up in any relative order.
        std::sort(FList.begin(), FList.end(), [&](const IOptionChoicePtr& a, const IOptionChoicePtr& b) {
            return c(a, b) < 0;
        });
    }
    // Old contents are dropped before reading. A missing or non-array "list" gives an empty but
    // named list, and an entry that can't be loaded throws with the earlier entries already in
    // place.
    void LoadFromJson(const json& src) override {
        clear();
        Funit_name = json_string(src, "unit_name");
        auto it = src.find("list");
        if (it == src.end() || !it->is_array()) return;
        for (const auto& e : *it) {
            auto c = new_option_choice();
            c->LoadFromJson(e);
            FList.push_back(c);
        }
    }
    void SaveToJson(json& dst) override {
        json arr = json::array();
        for (auto& c : FList) {
            json o = json::object();
            c->SaveToJson(o);
            arr.push_back(std::move(o));
        }
        dst["list"] = std::move(arr);
        dst["unit_name"] = Funit_name;
    }
    // The result tells whether a handler was assigned, not whether it changed anything. The
    // handler receives this same list and can refill it in place.
    bool update_choices() override {
        if (!Fon_choices_update) return false;
        Fon_choices_update(shared_from_this());
        return true;
    }
    bool request_refresh() override {
        if (!Fon_choices_request_refresh) return false;
        Fon_choices_request_refresh(shared_from_this());
        return true;
    }
    // Makes one choice per enumeration member and returns their number. The list is cleared before
    // the kind is checked, so -1 for another type also leaves it empty and unnamed.
    int32_t init_enum(const TypeInfo& type_info, const std::vector<std::string>& value_help) override {
        clear();
        if (type_info.kind != K::tkEnumeration) return -1;
        Funit_name = type_info.name;
        auto values = base::enum_values(type_info);
        for (size_t p = 0; p < values.size(); ++p) {
            auto c = new_option_choice();
            TValue v = TValue::make(type_info);
            // Uses the member's own ordinal rather than its position p, so enumerations with gaps
            // keep their real values.
            v.try_set_ordinal(static_cast<uint64_t>(values[p].ord_value));
            // Help is matched by position; members beyond the end of value_help get an empty
            // string.
            c->init_value(values[p].name, v, p < value_help.size() ? value_help[p] : std::string(),
                          static_cast<int32_t>(p));
            FList.push_back(c);
        }
        return static_cast<int32_t>(values.size());
    }
    // Applies help by position up to the shorter of the two lists. A null pointer ends the input
    // early: {"a", nullptr, "c"} sets one help text and returns 1.
    int32_t init_help(const std::vector<const char*>& help_strings) override {
        int32_t applied = 0;
        for (size_t i = 0; i < help_strings.size() && i < FList.size(); ++i) {
            if (!help_strings[i]) break;
            FList[i]->Setchoice_help(help_strings[i]);
            ++applied;
        }
        return applied;
    }
    // Replaces the choices but keeps the unit name. Each choice's value is its own name as a
    // string. Help entries come either as plain text for the current position or as "name=help",
    // which moves the position to that name; an unknown name throws.
    int32_t init_namevalue(const std::vector<std::string>& aValues,
                           const std::vector<std::string>& help_strings) override {
        // The null placeholders have to be filled before choice_name_index runs below, since it
        // dereferences the entries.
        FList.assign(aValues.size(), nullptr);
        for (size_t i = 0; i < aValues.size(); ++i) {
            std::string name, caption;
            if (!split_name_value_text(aValues[i], name, caption)) {
                // Text that doesn't split serves as both name and caption.
                name = unquote_text(trim_text(aValues[i]));
                caption = name;
            }
            auto c = new_option_choice();
            c->init_value(name, TValue::from(name), "", static_cast<int32_t>(i));
            c->Setchoice_caption(caption);
            FList[i] = c;
        }
        // Position of the next plain help text. With values a, b, c and help {"b=Second",
        // "Third"}, the first entry sets k to 1 and the increment makes it 2, so "Third" goes to
        // c. Input left once k passes the last choice is ignored.
        size_t k = 0;
        for (const auto& h : help_strings) {
            if (k >= FList.size()) break;
            std::string name, help;
            auto eq = h.find('=');
            // Only the first '=' separates, so "a=x=y" gives a the help "x=y". Text starting with
            // '=' is plain help. Other plain help must not contain '=', or its front part is
            // looked up as a name.
            if (eq != std::string::npos && eq > 0) {
                name = trim_text(h.substr(0, eq));
                help = h.substr(eq + 1);
                int32_t idx = choice_name_index(name);
                if (idx < 0) throw EAppSettingsException("unable to map \"" + h + "\" to existing value name");
                FList[static_cast<size_t>(idx)]->Setchoice_help(help);
                k = static_cast<size_t>(idx);
            } else {
                FList[k]->Setchoice_help(h);
            }
            ++k;
        }
        return static_cast<int32_t>(FList.size());
    }
    // Returns the new number of choices, not the index of the added one. The choice must not be
    // null, because lookups and sorting dereference the entries; its choice_order is left as it
    // is.
    int32_t add_choice(const IOptionChoicePtr& aChoice) override {
        FList.push_back(aChoice);
        return static_cast<int32_t>(FList.size());
    }
    IOptionChoicePtr new_choice(const std::string& name, const std::string& help) override {
        return new_choice_with_value(name, TValue::from(name), help);
    }
    IOptionChoicePtr new_choice_with_value(const std::string& name, const TValue& value,
                                           const std::string& help) override {
        auto c = new_option_choice();
        // The size is read before the push, so the order equals the new choice's index: 0 for the
        // first.
        c->init_value(name, value, help, static_cast<int32_t>(FList.size()));
        FList.push_back(c);
        return c;
    }
    // Marks everything unavailable so that a caller can then switch on just the valid choices; new
    // choices start out available.
    void reset_available() override {
        for (auto& c : FList) c->Setavailable(false);
    }
    // On a miss aOpt is set to null, so an earlier result in it is lost. The same holds for the
    // other two find methods.
    bool find_choice_by_name(const std::string& aname, IOptionChoicePtr& aOpt, bool ignore_case) override {
        for (auto& c : FList) {
            std::string n = c->choice_name();
            if (ignore_case ? lower_text(n) == lower_text(aname) : n == aname) {
                aOpt = c;
                return true;
            }
        }
        aOpt = nullptr;
        return false;
    }
    bool find_choice_by_id(const std::string& aid, IOptionChoicePtr& aOpt) override {
        // choice_id() is in lower case already, so only the requested id needs folding.
        std::string id = lower_text(aid);
        for (auto& c : FList) {
            if (c->choice_id() == id) {
                aOpt = c;
                return true;
            }
        }
        aOpt = nullptr;
        return false;
    }
    bool find_choice_by_value(const TValue& aValue, IOptionChoicePtr& aOpt) override {
        for (auto& c : FList) {
            if (values_equal(c->value(), aValue, false)) {
                aOpt = c;
                return true;
            }
        }
        aOpt = nullptr;
        return false;
    }
    int32_t choice_name_index(const std::string& aname) override {
        for (size_t i = FList.size(); i-- > 0;)
            if (FList[i]->choice_name() == aname) return static_cast<int32_t>(i);
        return -1;
    }
    // Compares aid as given, unlike find_choice_by_id. Ids are in lower case, so the argument has
    // to be as well.
    int32_t choice_id_index(const std::string& aid) override {
        for (size_t i = FList.size(); i-- > 0;)
            if (FList[i]->choice_id() == aid) return static_cast<int32_t>(i);
        return -1;
    }
    // Matches on the value's text form rather than on the typed value that find_choice_by_value
    // compares.
    int32_t choice_value_index(const std::string& avalue) override {
        for (size_t i = FList.size(); i-- > 0;)
            if (FList[i]->value_string() == avalue) return static_cast<int32_t>(i);
        return -1;
    }

private:
    std::string Funit_name;
    std::vector<IOptionChoicePtr> FList;
    TChoiceComparer Fcomparer;
    bool Fsorted = false;
    TOnChoiceNotifyEvent Fon_choices_update;
    TOnChoiceNotifyEvent Fon_choices_request_refresh;
};

// Minimum, maximum and default for a setting, kept as choices beside an optional list. The list is
// either owned or borrowed, for instance from the settings through choices_find; Fown_choices
// records which, and controls both saving the list and emptying it on destruction.
class TOptionChoicesPreset final : public IOptionChoicesPreset {
public:
    // Empties an owned list even when others still hold a pointer to it, such as the one returned
    // by build_choicelist; they are left with an empty list.
    ~TOptionChoicesPreset() override {
        if (Fown_choices && FChoices) FChoices->clear();
    }
    std::string unit_name() override { return FChoices ? FChoices->unit_name() : std::string(); }
    // Assigns first and tests afterwards, so aOpt becomes null when no minimum is set. The next
    // two work alike.
    bool have_min(IOptionChoicePtr& aOpt) override { return (aOpt = FMin) != nullptr; }
    bool have_max(IOptionChoicePtr& aOpt) override { return (aOpt = FMax) != nullptr; }
    bool have_def(IOptionChoicePtr& aOpt) override { return (aOpt = FDefault) != nullptr; }
    // Resets the three slots only; the list and its ownership remain.
    void clear() override {
        FMin = FMax = FDefault = nullptr;
    }
    // An embedded "own_choices" object takes precedence and makes the list owned. Without it the
    // list is looked up by name in aSettings and borrowed, and is null when the lookup fails.
    void LoadFromJson(const json& src, const IAppSettingsPtr& aSettings) override {
        std::string name = json_string(src, "unit_name");
        if (name.empty()) name = json_string(src, "choice_name");
        auto it = src.find("own_choices");
        if (it != src.end() && it->is_object()) {
            FChoices = new_option_choices(name);
            FChoices->LoadFromJson(*it);
            Fown_choices = true;
        } else if (aSettings) {
            IOptionChoicesPtr l;
            FChoices = aSettings->choices_find(name, l) ? l : nullptr;
            Fown_choices = false;
        } else {
            FChoices = nullptr;
        }
        // A slot whose key is missing keeps its earlier choice, so call clear() first when reusing
        // a preset. Loaded choices are separate objects and are not matched against the list.
        auto load = [&](const char* key, IOptionChoicePtr& slot) {
            auto j = src.find(key);
            if (j == src.end() || !j->is_object()) return;
            auto c = new_option_choice();
            c->LoadFromJson(*j);
            slot = c;
        };
        load("default", FDefault);
        load("max", FMax);
        load("min", FMin);
    }
    void SaveToJson(json& dst) override {
        if (Fown_choices && FChoices) {
            json o = json::object();
            FChoices->SaveToJson(o);
            dst["own_choices"] = std::move(o);
            dst["unit_name"] = FChoices->unit_name();
        }
        auto save = [&](const char* key, const IOptionChoicePtr& c) {
            // An unset slot writes no key.
            if (!c) return;
            json o = json::object();
            c->SaveToJson(o);
            dst[key] = std::move(o);
        };
        save("default", FDefault);
        save("min", FMin);
        save("max", FMax);
    }
    bool preset(const IOptionChoicePtr& amin, const IOptionChoicePtr& amax, const IOptionChoicePtr& adefault) override {
        FMin = amin;
        FMax = amax;
        FDefault = adefault;
        return true;
    }
    bool preset_default(const IOptionChoicePtr& aDefault) override {
        FDefault = aDefault;
        return true;
    }
    // The result says whether a new choice was made, not whether the call worked: false means the
    // value was found in the list and that entry became the default. Non-empty help is then
    // written to the shared entry, so users of the list see it too. A new choice is not added to
    // the list here.
    bool preset_default(const TValue& aDefault, const std::string& help_string) override {
        IOptionChoicePtr c;
        if (FChoices && FChoices->find_choice_by_value(aDefault, c)) {
            FDefault = c;
            if (!help_string.empty()) c->Setchoice_help(help_string);
            return false;
        }
        auto n = new_option_choice();
        n->init_value("default", aDefault, help_string, -1);
        FDefault = n;
        return true;
    }
    // An empty limit leaves its slot as it was and uses up no help text. With an empty aMin,
    // help_strings[0] therefore belongs to the maximum; with both limits given it is
    // help_strings[1].
    bool preset_limits(const TValue& aMin, const TValue& aMax, const std::vector<std::string>& help_strings) override {
        size_t h = 0;
        if (!aMin.is_empty()) {
            auto c = new_option_choice();
            c->init_value("min", aMin, h < help_strings.size() ? help_strings[h] : std::string(), -1);
            ++h;
            FMin = c;
        }
        if (!aMax.is_empty()) {
            auto c = new_option_choice();
            c->init_value("max", aMax, h < help_strings.size() ? help_strings[h] : std::string(), -1);
            FMax = c;
        }
        return true;
    }
    IOptionChoicesPtr build_choicelist(const std::string& aUnit_name, const std::vector<std::string>& values,
                                       const std::vector<std::string>& help_strings) override {
        auto l = new_option_choices(aUnit_name);
        // Runs on the local list before any member changes, so an exception for an unmapped help
        // name leaves the preset as it was.
        l->init_namevalue(values, help_strings);
        FChoices = l;
        Fown_choices = true;
        // A default without a value is skipped; with no equal entry in the list, resolve would
        // append it as a choice.
        if (FDefault && !FDefault->value().is_empty()) resolve(FDefault);
        if (FMin) resolve(FMin);
        if (FMax) resolve(FMax);
        return l;
    }
    IOptionChoicesPtr build_localelist(const std::string& aUnit_name,
                                       const std::vector<base::ILocalePtr>& aLocales) override {
        auto l = new_option_choices(aUnit_name);
        for (const auto& loc : aLocales) {
            if (!loc) continue;
            const std::string code = loc->Getlanguage_code();
            auto c = new_option_choice();
            // Every entry gets order 0, so sorting by choice_order sees them as equal and may
            // rearrange the incoming sequence.
            c->init_value(code, TValue::from_string(loc->Getlang_loc()), "", 0);
            c->Setchoice_caption(locale_choice_caption(*loc));
            // Name and locale are the same code, which keeps choice_id free of an "@" suffix.
            c->Setchoice_locale(code);
            l->add_choice(c);
        }
        FChoices = l;
        Fown_choices = true;
        if (FDefault) resolve(FDefault);
        return l;
    }
    // Pass true for aowned only if nobody else relies on the list, because the destructor then
    // empties it. The slots are not matched against the new list.
    void set_choicelist(const IOptionChoicesPtr& achoice_list, bool aowned) override {
        FChoices = achoice_list;
        Fown_choices = aowned;
    }
    bool have_choicelist(IOptionChoicesPtr& achoice_list) override { return (achoice_list = FChoices) != nullptr; }

private:
    // Ties a preset slot to the list, which must be set. If an equal value exists, the slot
    // switches to that entry, so both share one object, and the slot's help is carried over only
    // where the entry has none. Otherwise the slot's choice is appended; one created by
    // preset_default has order -1 and so sorts ahead of entries numbered from 0.
    void resolve(IOptionChoicePtr& slot) {
        IOptionChoicePtr found;
        if (FChoices->find_choice_by_value(slot->value(), found)) {
            if (found->choice_help().empty()) found->Setchoice_help(slot->choice_help());
            slot = found;
        } else {
            FChoices->add_choice(slot);
        }
    }

    IOptionChoicesPtr FChoices;
    bool Fown_choices = false;
    IOptionChoicePtr FMin, FMax, FDefault;
};

}  // namespace

int TDefaultChoiceComparer(const IOptionChoicePtr& l, const IOptionChoicePtr& r) {
    // Widened to 64 bits because the difference of two int32 orders can overflow: 2147483647 -
    // (-1) does not fit in 32 bits.
    int64_t d = static_cast<int64_t>(l->choice_order()) - r->choice_order();
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

std::shared_ptr<IOptionChoiceInit> new_option_choice() { return std::make_shared<TOptionChoice>(); }
// The list has to be created through a shared_ptr, or shared_from_this() in its notifications
// would fail.
IOptionChoicesPtr new_option_choices(const std::string& aName) { return std::make_shared<ToptionChoices>(aName); }
IOptionChoicesPresetPtr new_option_choices_preset() { return std::make_shared<TOptionChoicesPreset>(); }

std::string locale_choice_caption(base::ILocale& locale) {
    return base::format("%s - %s", {locale.Getlanguage_code(), locale.Getdisplay_loc()});
}

}  // namespace orvid::settings
