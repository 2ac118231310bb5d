// src/settings/values.cpp
// Committed and editable setting values.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/rtti.h"
#include "settings/app_settings.h"
#include "settings/settings_util.h"

namespace orvid::settings {

using K = base::TTypeKind;

namespace {

// These kinds are read through ordinal(). tkFloat is left out, so each converter below has to
// decide for itself what happens to a fraction.
bool is_ordinal_kind(K k) {
    return k == K::tkInteger || k == K::tkChar || k == K::tkEnumeration || k == K::tkWChar || k == K::tkInt64;
}

// An empty value reads as 0. A kind that is not ordinal goes through its text, so the string "42"
// gives 42, and text that does not parse throws EAppSettingsException, not the EInvalidCast used
// by the other converters.
int64_t value_as_integer(const TValue& v) {
    if (v.is_empty()) return 0;
    if (is_ordinal_kind(v.kind())) return v.ordinal();
    int64_t n = 0;
    if (parse_int64_text(base::tvalue_to_text(v, false), n)) return n;
    throw EAppSettingsException("Value cannot be transformed as an integer");
}

double value_as_float(const TValue& v) {
    if (v.is_empty()) return 0;
    const K k = v.kind();
    if (k == K::tkFloat || k == K::tkInteger || k == K::tkInt64) return v.as_float();
    if (is_ordinal_kind(k)) return static_cast<double>(v.ordinal());
    // strtod skips leading blanks but not trailing ones, so the trim is what lets "1.5 " pass the
    // full-consumption test below.
    std::string t = trim_text(base::tvalue_to_text(v, false));
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must be used up: "1.5" passes and "1.5x" throws. The empty test is separate
    // because strtod on "" leaves end at the terminator, which would look like success.
    if (t.empty() || !end || *end) throw base::EInvalidCast("Invalid variant type conversion");
    return d;
}

uint64_t value_as_unsigned(const TValue& v) {
    if (v.is_empty()) return 0;
    const K k = v.kind();
    uint64_t bits = 0;
    // The fraction is dropped toward zero, so 3.9 reads as 3.
    if (k == K::tkFloat) return static_cast<uint64_t>(std::trunc(v.as_float()));
    // A negative ordinal wraps modulo 2^64, so -1 reads as 18446744073709551615.
    if (is_ordinal_kind(k)) return static_cast<uint64_t>(v.ordinal());
    if (v.try_as_ordinal(bits)) return bits;
    std::string t = trim_text(base::tvalue_to_text(v, false));
    char* end = nullptr;
    uint64_t n = std::strtoull(t.c_str(), &end, 10);
    // strtoull accepts a minus sign and returns the negated value as unsigned, so "-5" has to be
    // refused by its first character. The empty test comes first, and the trim guarantees that a
    // sign can only be at t[0].
    if (t.empty() || t[0] == '-' || !end || *end) throw base::EInvalidCast("Invalid variant type conversion");
    return n;
}

// Only a real boolean is read directly; anything else is judged by its text. Blank text, "0" and
// "false" in any letter case are false, and all other text is true, including "no" and "2".
bool value_as_boolean(const TValue& v) {
    if (!v.is_empty() && v.type_info()->is_boolean) return v.get<bool>();
    std::string t = lower_ascii(trim_text(base::tvalue_to_text(v, false)));
    return !(t.empty() || t == "0" || t == "false");
}

std::vector<uint8_t> value_as_binary(const TValue& v) {
    if (v.is_empty()) return {};
    // Only arrays of one-byte ordinal elements count as binary. Strings and arrays of wider
    // integers throw, and the element pointer is tested before it is followed.
    if (v.type_info()->is_array() && v.type_info()->element && v.type_info()->element->size == 1 &&
        v.type_info()->element->is_ordinal_bits()) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < v.array_length(); ++i) out.push_back(static_cast<uint8_t>(v.element(i).ordinal()));
        return out;
    }
    throw base::EInvalidCast("Invalid class typecast");
}

// Array elements are combined with OR, so {1, 4, 4} gives 5 and duplicates or order make no
// difference. A single value is taken as a ready-made mask.
uint64_t value_as_bitmask(const TValue& v) {
    if (v.is_empty()) return 0;
    if (!v.type_info()->is_array()) return value_as_unsigned(v);
    uint64_t m = 0;
    for (size_t i = 0; i < v.array_length(); ++i) m |= value_as_unsigned(v.element(i));
    return m;
}

bool is_array_value(const TValue& v) { return !v.is_empty() && v.type_info()->is_array(); }

// A single value of any kind becomes a one-item list through its text, but array elements are not
// converted: an array of integers throws.
std::vector<std::string> value_as_string_array(const TValue& v) {
    if (v.is_empty()) return {};
    if (!is_array_value(v)) return {base::tvalue_to_text(v, false)};
    std::vector<std::string> out;
    for (size_t i = 0; i < v.array_length(); ++i) {
        TValue e = v.element(i);
        if (!e.is_text_or_char()) throw base::EInvalidCast("Invalid class typecast");
        out.push_back(e.as_text());
    }
    return out;
}

// A value that is not an array gives the same empty list as an array with no elements, so callers
// that must tell them apart test is_array_value first.
std::vector<TValue> value_elements(const TValue& v) {
    std::vector<TValue> out;
    if (!is_array_value(v)) return out;
    for (size_t i = 0; i < v.array_length(); ++i) out.push_back(v.element(i));
    return out;
}

// The value converted to the setting's type where it converts; as given
// otherwise.
bool is_number_kind(K k) { return is_ordinal_kind(k) || k == K::tkFloat; }
bool is_text_kind(K k) {
    return k == K::tkString || k == K::tkLString || k == K::tkWString || k == K::tkUString;
}

TValue to_setting_type(const TValue& v, const TypeInfo* t) {
    if (!t || v.is_empty() || v.type_info() == t) return v;
    const K a = v.kind(), b = t->kind;
    // Character kinds are ordinal, yet they are excluded here so that a character is not turned
    // into its code, or a number into a character.
    const bool numbers = is_number_kind(a) && is_number_kind(b) && a != K::tkChar && a != K::tkWChar &&
                         b != K::tkChar && b != K::tkWChar;
    // Casts stay within one family, number to number or text to text. The string "5" given to an
    // integer setting therefore comes back still as a string.
    if (!numbers && !(is_text_kind(a) && is_text_kind(b))) return v;
    TValue c;
    // The cast writes to a separate variable, so a failed cast still returns the input as it was
    // given.
    if (v.try_cast(*t, c)) return c;
    return v;
}

// Returns false for a null setting, a setting without a preset, or a preset without a default, and
// leaves out untouched in those cases. Callers can pass the result of a failed weak lock straight
// in.
bool preset_default_value(const std::shared_ptr<IAppSettingInternal>& s, TValue& out) {
    IOptionChoicePtr d;
    auto preset = s ? s->setting_preset() : nullptr;
    if (!preset || !preset->have_def(d)) return false;
    out = d->value();
    return true;
}

class TAppSettingValueReadOnly;

// Maps element texts to positions once, at construction, and fetches the element itself from the
// owning value on each lookup. The owner caches its finder in FFinder, so the link back is weak; a
// shared pointer would make a cycle that keeps both alive.
class TAppSettingStringValueFinder final : public IAppSettingValueFinder {
public:
    TAppSettingStringValueFinder(const std::vector<TValue>& elems, std::weak_ptr<IAppSettingValueReadOnly> v)
        : NMValue(std::move(v)) {
        // emplace keeps the first entry for a repeated key, so in {"a", "b", "a"} the text "a"
        // resolves to position 0.
        for (size_t i = 0; i < elems.size(); ++i) Fdict.emplace(base::tvalue_to_text(elems[i], false), int32_t(i));
    }
    bool have_value(const std::string& text) override { return Fdict.count(text) != 0; }
    bool find_value(const std::string& text, TValue& value) override {
        auto it = Fdict.find(text);
        auto v = NMValue.lock();
        // Once the owning value is gone this fails, even for a text that have_value still reports
        // as present.
        if (it == Fdict.end() || !v) return false;
        return v->array_get_value(it->second, value);
    }

private:
    std::map<std::string, int32_t> Fdict;
    std::weak_ptr<IAppSettingValueReadOnly> NMValue;
};

// Holds one committed value with its type and default flag. The as_ readers go through the virtual
// cur(), which lets the editable subclass redirect them to its edited copy, while is_array and
// array_value_is_equal look at Nmvalue directly. The setting is held weakly, so each use must lock
// it and cope with null.
class TAppSettingValueReadOnly : public virtual IAppSettingValueReadOnly,
                                 public std::enable_shared_from_this<TAppSettingValueReadOnly> {
public:
    // Captures the type information while the setting is certainly alive. The value itself stays
    // empty until one of the factory functions fills it.
    explicit TAppSettingValueReadOnly(const std::shared_ptr<IAppSettingInternal>& setting) : Nmsetting(setting) {
        if (!setting) throw EAppSettingsException("Assertion failure: a value needs its setting");
        Nmvalue_datatype = setting->setting_datatype();
        Nmvalue_arraytype = setting->setting_array_type();
    }

    // The value the readers see.
    virtual TValue cur() { return Nmvalue; }

    void init_value(const TValue& v) {
        auto s = Nmsetting.lock();
        // Conversion comes before the default check, so what is compared with the preset default
        // is the stored form and not the raw input.
        Nmvalue = to_setting_type(v, Nmvalue_datatype);
        TValue d;
        Nmis_default = preset_default_value(s, d) && values_equal(d, Nmvalue, false);
    }
    // Without a preset default this returns false and leaves the value and its flag as they were.
    virtual bool load_default_ro() {
        TValue d;
        if (!preset_default_value(Nmsetting.lock(), d)) return false;
        Nmvalue = d;
        Nmis_default = true;
        // Drops the cached finder, whose positions belong to the previous elements; the next
        // have_finder call builds a new one.
        FFinder = nullptr;
        return true;
    }
    void copy_from(TAppSettingValueReadOnly& o) {
        Nmvalue_datatype = o.Nmvalue_datatype;
        Nmvalue_arraytype = o.Nmvalue_arraytype;
        Nmis_default = o.Nmis_default;
        // Reads through as_tvalue, so copying from an editable source takes its edited value as
        // the new initial one.
        Nmvalue = o.as_tvalue();
    }

    IAppSettingPtr setting() override { return Nmsetting.lock(); }
    const TypeInfo* value_datatype() override { return Nmvalue_datatype; }
    EAppValueArrayType value_arraytype() override { return Nmvalue_arraytype; }
    std::vector<uint8_t> as_binary() override { return value_as_binary(cur()); }
    bool as_boolean() override { return value_as_boolean(cur()); }
    double as_date() override { return value_as_float(cur()); }
    double as_float() override { return value_as_float(cur()); }
    int64_t as_integer() override { return value_as_integer(cur()); }
    std::string as_string() override { return base::tvalue_to_text(cur(), false); }
    std::vector<std::string> as_string_array() override { return value_as_string_array(cur()); }
    TValue as_tvalue() override { return cur(); }
    uint64_t as_unsigned() override { return value_as_unsigned(cur()); }
    uint64_t as_bitmask() override { return value_as_bitmask(cur()); }
    bool is_array() override { return is_array_value(Nmvalue); }
    // Returns -1 for a value that is not an array, which keeps it distinct from 0 for an empty
    // array. Both the test and the length use one snapshot of cur().
    int32_t array_length() override {
        TValue v = cur();
        return is_array_value(v) ? static_cast<int32_t>(v.array_length()) : -1;
    }
    bool is_default() override { return Nmis_default; }
    bool compare(const IAppSettingValueReadOnlyPtr& aValue, bool strict_compare) override {
        // The type descriptors must be the same object; equal contents under different types do
        // not compare equal.
        if (!aValue || aValue->value_datatype() != value_datatype()) return false;
        return values_equal(aValue->as_tvalue(), as_tvalue(), strict_compare);
    }
    bool have_finder(IAppSettingValueFinderPtr& finder) override {
        if (!is_array_value(Nmvalue)) return false;
        // The finder is built on first request, and the mutex makes concurrent first callers share
        // one build. weak_from_this gives a usable link only when the value is owned by a
        // shared_ptr, as in the factories below.
        std::lock_guard<std::mutex> g(Ffinder_lock);
        if (!FFinder)
            FFinder = std::make_shared<TAppSettingStringValueFinder>(value_elements(cur()), weak_from_this());
        finder = FFinder;
        return true;
    }
    bool array_get_value(int32_t index, TValue& value) override { return element_of(cur(), index, value); }
    bool array_value_is_equal(int32_t index, const TValue& value) override {
        TValue e;
        return element_of(Nmvalue, index, e) && values_equal(e, value, false);
    }
    std::vector<TValue> elements() override { return value_elements(cur()); }

protected:
    static bool element_of(const TValue& v, int32_t index, TValue& out) {
        // The negative test must come before the cast to size_t, where -1 would become a huge
        // index. On failure out is not written.
        if (!is_array_value(v) || index < 0 || static_cast<size_t>(index) >= v.array_length()) return false;
        out = v.element(static_cast<size_t>(index));
        return true;
    }

    std::weak_ptr<IAppSettingInternal> Nmsetting;
    const TypeInfo* Nmvalue_datatype = nullptr;
    EAppValueArrayType Nmvalue_arraytype = arraytype_single;
    TValue Nmvalue;
    bool Nmis_default = false;
    std::mutex Ffinder_lock;
    IAppSettingValueFinderPtr FFinder;
};

// Keeps two values: the inherited Nmvalue is the initial one, read by the initial_ methods, and
// FEdit is the working copy that the setters change. FMrew guards FEdit. It is not recursive, so
// code already holding it must use FEdit directly and must not call cur() or set_edit.
class TAppSettingValueReadWrite final : public TAppSettingValueReadOnly, public IAppSettingValueReadWrite {
public:
    using TAppSettingValueReadOnly::TAppSettingValueReadOnly;

    TValue cur() override {
        // Returns a copy, so the lock is released before the caller converts or compares the
        // value.
        std::shared_lock g(FMrew);
        return FEdit;
    }
    void set_edit(const TValue& v) {
        std::unique_lock g(FMrew);
        FEdit = v;
    }
    IAppSettingValueReadWritePtr self() {
        return std::dynamic_pointer_cast<IAppSettingValueReadWrite>(shared_from_this());
    }

    // Uses the strict comparison, while store_value uses the loose one to detect that nothing
    // changed.
    bool is_changed() override { return !values_equal(Nmvalue, cur(), true); }
    std::vector<uint8_t> initial_as_binary() override { return value_as_binary(Nmvalue); }
    uint64_t initial_as_bitmask() override { return value_as_bitmask(Nmvalue); }
    // Stricter than as_boolean: an empty or non-boolean initial value throws and is not
    // interpreted through its text.
    bool initial_as_boolean() override {
        if (Nmvalue.is_empty() || !Nmvalue.type_info()->is_boolean) throw base::EInvalidCast("Invalid class typecast");
        return Nmvalue.get<bool>();
    }
    double initial_as_date() override { return value_as_float(Nmvalue); }
    double initial_as_float() override { return value_as_float(Nmvalue); }
    int64_t initial_as_integer() override {
        if (Nmvalue.is_empty() || !is_ordinal_kind(Nmvalue.kind())) throw base::EInvalidCast("Invalid class typecast");
        return Nmvalue.as_int32();
    }
    std::string initial_as_string() override {
        if (Nmvalue.is_empty()) return {};
        if (!Nmvalue.is_text_or_char()) throw base::EInvalidCast("Invalid class typecast");
        return Nmvalue.as_text();
    }
    TValue initial_as_tvalue() override { return Nmvalue; }
    uint64_t initial_as_unsigned() override { return value_as_unsigned(Nmvalue); }

    // Without check_and_notify the value is stored unconditionally and the setting is not told.
    // With it, a switch between array and single value is refused, an equal value gives
    // valueset_nochange, and the setting can still veto the edit.
    EAppSettingValueSetResult store_value(const TValue& value, bool check_and_notify) {
        if (!check_and_notify) {
            set_edit(value);
            return valueset_ok;
        }
        TValue old = cur();
        if (is_array_value(old) != is_array_value(value)) return valueset_badindex;
        if (values_equal(old, value, false)) return valueset_nochange;
        set_edit(value);
        auto s = Nmsetting.lock();
        if (!s) return valueset_ok;
        try {
            // The new value is already stored and no lock is held here, so code run by the
            // tracking call can read it through cur(). EAbort is the veto signal and brings the
            // old value back.
            s->do_value_tracking();
        } catch (const base::EAbort&) {
            set_edit(old);
            return valueset_reject;
        }
        return valueset_ok;
    }
    // The typed setters all end here, so they share one conversion rule: an integer given to a
    // floating-point setting is cast to the setting's type where the cast succeeds.
    EAppSettingValueSetResult set_tvalue(const TValue& v, bool c) override {
        return store_value(to_setting_type(v, Nmvalue_datatype), c);
    }
    EAppSettingValueSetResult set_boolean(bool v, bool c) override { return set_tvalue(TValue::from(v), c); }
    EAppSettingValueSetResult set_integer(int64_t v, bool c) override { return set_tvalue(TValue::from(v), c); }
    EAppSettingValueSetResult set_unsigned(uint64_t v, bool c) override { return set_tvalue(TValue::from(v), c); }
    EAppSettingValueSetResult set_float(double v, bool c) override { return set_tvalue(TValue::from(v), c); }
    EAppSettingValueSetResult set_date(double v, bool c) override {
        // Wraps the double in the date-time type, so the value is not handed on as a plain float.
        return set_tvalue(TValue::make(base::datetime_type(), &v), c);
    }
    EAppSettingValueSetResult set_string(const std::string& v, bool c) override {
        return set_tvalue(TValue::from(v), c);
    }
    EAppSettingValueSetResult set_binary(const std::vector<uint8_t>& v, bool c) override {
        return set_tvalue(TValue::from(v), c);
    }
    EAppSettingValueSetResult set_choice(const IOptionChoicePtr& v, bool c) override {
        return set_tvalue(v ? v->value() : TValue(), c);
    }
    EAppSettingValueSetResult set_choices(const std::vector<IOptionChoicePtr>&, bool) override {
        return valueset_reject;
    }
    // Writes the working copy directly, without tracking; the initial value stays as it was, so
    // initial_ readers are unaffected.
    bool load_default() override {
        TValue d;
        if (!preset_default_value(Nmsetting.lock(), d)) return false;
        set_edit(d);
        return true;
    }
    IAppSettingValueReadOnlyPtr create_current() override {
        auto s = Nmsetting.lock();
        if (!s) return nullptr;
        // Goes through value_create, which works out the default flag afresh for the edited value.
        return value_create(s, cur());
    }
    // Only asks the setting to end the edit; nothing in this object changes here. Returns false if
    // the setting no longer exists.
    bool commit() override {
        auto s = Nmsetting.lock();
        return s && s->end_edit(false);
    }
    bool array_initial_get_value(int32_t index, TValue& value) override { return element_of(Nmvalue, index, value); }

    EAppSettingValueSetResult array_insert_value(const TValue& aValue, int32_t index) override {
        const TypeInfo* el = nullptr;
        std::vector<TValue> items;
        size_t p = 0;
        {
            std::shared_lock g(FMrew);
            if (!Nmvalue_datatype || !base::array_element_type(*Nmvalue_datatype, el) || !el) return valueset_badindex;
            // Elements must already have the exact element type; unlike set_tvalue, no conversion
            // is tried.
            if (aValue.type_info() != el) return valueset_badtype;
            items = value_elements(FEdit);
            // Out-of-range positions are pulled to the nearest end: with three items, -1 inserts
            // at 0 and 99 appends at 3.
            p = static_cast<size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(items.size())));
        }
        EAppSettingValueSetResult r = valueset_ok;
        TValue nv = aValue;
        // Runs after the shared lock is released, so the handler may read this value. An empty
        // TValue stands for the old element, since an insertion replaces nothing.
        if (auto s = Nmsetting.lock()) s->do_array_value_tracking(static_cast<int32_t>(p), TValue(), nv, r);
        if (r != valueset_ok && r != valueset_warn) return r;
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(p), nv);
        return rebuild(items) ? r : valueset_badtype;
    }

    EAppSettingValueSetResult array_set_value(int32_t index, const TValue& aValue) override {
        const TypeInfo* el = nullptr;
        std::vector<TValue> items;
        {
            std::shared_lock g(FMrew);
            if (!Nmvalue_datatype || !base::array_element_type(*Nmvalue_datatype, el) || !el) return valueset_badindex;
            if (aValue.type_info() != el) return valueset_badtype;
            items = value_elements(FEdit);
        }
        if (index < 0 || static_cast<size_t>(index) >= items.size()) return valueset_badindex;
        TValue old = items[static_cast<size_t>(index)];
        EAppSettingValueSetResult r = valueset_ok;
        TValue nv = aValue;
        if (auto s = Nmsetting.lock()) s->do_array_value_tracking(index, old, nv, r);
        // valueset_nochange here means equal to the initial element, not to the previous edit.
        // With initial {1, 2} and edited {1, 5}, setting index 1 to 2 reports no change, yet the
        // edit must still be stored to become {1, 2}. A warning is kept and not overwritten.
        if (r == valueset_ok) {
            TValue init;
            if (element_of(Nmvalue, index, init) && values_equal(init, nv, false)) r = valueset_nochange;
        }
        // A vetoed element is never stored.
        if (r != valueset_ok && r != valueset_nochange && r != valueset_warn) return r;
        items[static_cast<size_t>(index)] = nv;
        return rebuild(items) ? r : valueset_badtype;
    }

    bool array_delete_value(int32_t index) override {
        // The exclusive lock covers reading, rebuilding and storing, so no other edit can slip in
        // between. FEdit is assigned directly because set_edit would take the same lock again. The
        // setting is not notified.
        std::unique_lock g(FMrew);
        if (!is_array_value(FEdit) || index < 0 || static_cast<size_t>(index) >= FEdit.array_length()) return false;
        auto items = value_elements(FEdit);
        items.erase(items.begin() + index);
        TValue out;
        if (!TValue::from_array(*FEdit.type_info(), items, out)) return false;
        FEdit = std::move(out);
        return true;
    }

    int32_t array_delete_values(std::vector<int32_t> indexes, bool sorted_indexes) override {
        std::unique_lock g(FMrew);
        if (!is_array_value(FEdit)) return -1;
        // binary_search below needs ascending order, so a caller that passes sorted_indexes as
        // true must guarantee it. The vector is a by-value copy, so sorting does not disturb the
        // caller's list.
        if (!sorted_indexes) std::sort(indexes.begin(), indexes.end());
        auto items = value_elements(FEdit);
        std::vector<TValue> kept;
        int32_t dropped = 0;
        // Walks the original positions, so earlier removals do not shift later indexes. Duplicates
        // and out-of-range indexes are not counted: {1, 1, 9} on three items removes one and
        // returns 1.
        for (size_t i = 0; i < items.size(); ++i) {
            if (std::binary_search(indexes.begin(), indexes.end(), static_cast<int32_t>(i))) ++dropped;
            else kept.push_back(items[i]);
        }
        TValue out;
        if (!TValue::from_array(*FEdit.type_info(), kept, out)) return -1;
        FEdit = std::move(out);
        return dropped;
    }

    // Discards the edits, and also gives a fresh clone its first working copy.
    void load_initial() override { set_edit(Nmvalue); }

private:
    // The caller must not hold FMrew, because set_edit takes it exclusively. If the array cannot
    // be built, the working copy stays unchanged.
    bool rebuild(const std::vector<TValue>& items) {
        TValue out;
        if (!TValue::from_array(*Nmvalue_datatype, items, out)) return false;
        set_edit(out);
        return true;
    }

    std::shared_mutex FMrew;
    TValue FEdit;
};

}  // namespace

IAppSettingValueReadOnlyPtr value_create(const std::shared_ptr<IAppSettingInternal>& setting, const TValue& value) {
    auto v = std::make_shared<TAppSettingValueReadOnly>(setting);
    v->init_value(value);
    return v;
}

// Without a preset default the result is still a valid object, holding an empty value.
IAppSettingValueReadOnlyPtr value_create_with_default(const std::shared_ptr<IAppSettingInternal>& setting) {
    auto v = std::make_shared<TAppSettingValueReadOnly>(setting);
    v->load_default_ro();
    return v;
}

IAppSettingValueReadOnlyPtr value_create_from_json(const std::shared_ptr<IAppSettingInternal>& setting,
                                                   const json* obj) {
    auto v = std::make_shared<TAppSettingValueReadOnly>(setting);
    v->load_default_ro();
    if (!obj) return v;
    // The default serves as the typed template that the JSON is read into. With no default there
    // is no template, so the JSON is ignored and the value stays empty. Only a JSON object is
    // accepted.
    TValue loaded = v->as_tvalue();
    if (!loaded.is_empty() && obj->is_object() && base::tvalue_from_json(loaded, *obj)) {
        v->init_value(loaded);
        return v;
    }
    v->load_default_ro();
    // The debug-output hook of this program does nothing with the diagnostic.
    return v;
}

IAppSettingValueReadWritePtr value_clone_rw(const IAppSettingValueReadOnlyPtr& value) {
    if (!value) return nullptr;
    auto src = std::dynamic_pointer_cast<TAppSettingValueReadOnly>(value);
    auto s = std::dynamic_pointer_cast<IAppSettingInternal>(value->setting());
    // Only values built on this file's own class can be cloned, because copy_from reads its
    // members; another implementation, or a value whose setting is gone, gives null.
    if (!src || !s) return nullptr;
    auto v = std::make_shared<TAppSettingValueReadWrite>(s);
    v->copy_from(*src);
    // copy_from fills only the initial side. Without this step the working copy would be empty and
    // would differ from the initial value.
    v->load_initial();
    return v;
}

// Both the initial value and the working copy start empty, but the constructor has already taken
// the setting's type, so later setters can convert to it.
IAppSettingValueReadWritePtr value_create_without_initial(const std::shared_ptr<IAppSettingInternal>& setting) {
    return std::make_shared<TAppSettingValueReadWrite>(setting);
}

}  // namespace orvid::settings
