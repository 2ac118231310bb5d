// src/l10n/capture_rules.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "l10n/rtti_object.h"

namespace orvid::l10n {

// Capture rules: for one property of one live object, whether it holds a text
// that the translation engine is to capture. A rule names a property (or a
// dotted path through object-valued properties), the kind of value it holds,
// the lowest visibility accepted, the translation flags given to what it
// captures, and filter lines that test other properties of the same object
// (".ShowHint=True"). The collection adds a text test shared by its rules.
//
// Not thread-safe: the engine uses its rules on the GUI thread.
//
// Exceptions (ECaptureRuleError) come from filters that cannot be evaluated:
// a filter property of an unsupported kind, or an operator the value's kind
// does not allow. They reach the caller of the capture test.

class ECaptureRuleError : public base::Exception {
public:
    using Exception::Exception;
};

enum class TPropertyType : uint8_t {
    ordinal_property, set_property, float_property, string_property, array_property,
    record_property, font_property, stringlist_property, class_property, collection_property,
};

enum class EFilterOperator : uint8_t {
    op_nop, op_equal, op_different, op_inferior, op_superior, op_infequal, op_supequal,
    op_in, op_not_in, op_startwith, op_endwith, op_intersect, op_disjoint,
};

// "op_equal", ...
const char* filter_operator_name(EFilterOperator op);

// One decoded filter line: ["!"][component name]["." property operator value].
struct TfilterRec {
    bool neg = false;
    std::string comp_name;
    std::string prop_name;
    EFilterOperator comp_oper = EFilterOperator::op_nop;
    std::string comp_value;

    // Decodes one line; false for a line that does not read (the fields then
    // hold what was read so far and must not be used).
    bool decode_filter(std::string_view line);
    // Compares a property value v with comp_value by comp_oper. Raise
    // ECaptureRuleError for an operator the kind does not allow.
    bool match(int64_t v) const;
    bool match(std::string_view v) const;
    bool match(double v, const base::FormatSettings& user = base::default_format_settings()) const;
};

// The bits of the translation flags (bit n = flag of ordinal n) given to the
// originals captured by a rule.
using TContentFlags = uint16_t;

class Tcaptured_properties;

class Tcaptured_property {
public:
    // Made by Tcaptured_properties::Add: empty filter, no children, published.
    explicit Tcaptured_property(Tcaptured_properties* collection);
    ~Tcaptured_property();
    Tcaptured_property(const Tcaptured_property&) = delete;
    Tcaptured_property& operator=(const Tcaptured_property&) = delete;

    std::string property_name;
    TPropertyType property_type = TPropertyType::string_property;
    std::vector<std::string> filter;
    TContentFlags content_flags = 0;
    TMemberVisibility visibility = TMemberVisibility::mvPublished;
    // Streamed and copied with the rule; consulted by nothing.
    Tcaptured_properties& children() { return *children_; }
    const Tcaptured_properties& children() const { return *children_; }

    // Copies all six of src's settings (children deeply).
    void Assign(const Tcaptured_property& src);
    Tcaptured_properties* collection() const { return collection_; }

    // The property type kinds the rule's property_type admits.
    std::vector<base::TTypeKind> AllowedKinds() const;

    // The capture test. On success aValue holds the captured value for
    // string, string-list and font rules. user gives the user's number format
    // (for the number test and float filters).
    bool is_captured(const IRttiObjectPtr& C, TRttiValue& aValue,
                     const base::FormatSettings& user = base::default_format_settings()) const;

private:
    Tcaptured_properties* collection_;
    std::unique_ptr<Tcaptured_properties> children_;
};

class Tcaptured_properties {
public:
    Tcaptured_properties() = default;
    Tcaptured_properties(const Tcaptured_properties&) = delete;
    Tcaptured_properties& operator=(const Tcaptured_properties&) = delete;

    bool ignore_numbers = false;
    bool ignore_if_default = false;
    std::string ignore_tags;
    int32_t ignore_smaller_than = 0;

    // Sorted, case-insensitive, duplicates ignored.
    const std::vector<std::string>& ignore_strings() const { return ignore_strings_; }
    void set_ignore_strings(const std::vector<std::string>* lines);  // nullptr clears
    void add_ignore_string(std::string_view s);

    Tcaptured_property& Add();
    void Clear();
    size_t Count() const { return items_.size(); }
    Tcaptured_property& operator[](size_t i) { return *items_[i]; }
    const Tcaptured_property& operator[](size_t i) const { return *items_[i]; }

    // Copies the rules and the text-test settings of src.
    void Assign(const Tcaptured_properties& src);
    // The design-time default list.
    void SetDefault();
    // The first rule whose property_name equals name exactly, or nullptr.
    Tcaptured_property* FindByPropname(std::string_view name) const;

    // The text test shared by the rules: false at the first that applies of
    // too short, holding an ignored tag, a number, equal to its component's
    // or property's name, an ignored string.
    bool IsLocalisableString(std::string_view str, std::string_view comp_name, std::string_view prop_name,
                             const base::FormatSettings& user = base::default_format_settings()) const;

private:
    std::vector<std::unique_ptr<Tcaptured_property>> items_;
    std::vector<std::string> ignore_strings_;
};

}  // namespace orvid::l10n
