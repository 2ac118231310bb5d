/*
 * Supplies an in-memory object for the tests of capture and apply rules, so that they need no real
 * user interface. Chained builder calls fill a map of properties, and the IRttiObject methods then
 * find, read and write the entries of that same map. Names are lowered on the way in and on each
 * lookup, so letter case does not matter, while the description keeps the spelling given. A test
 * sets up the properties first, runs the code under test and can look at the result through
 * value().
 */
#pragma once
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/utf16_text.h"
#include "l10n/rtti_object.h"

namespace orvid::test {

// A plain object with named properties, for the capture and apply tests: each
// property has its type information and a stored value.
class FakeRttiObject : public l10n::IRttiObject {
public:
    // Pass component as false for helper objects such as fonts; their name then comes from a
    // "Name" property instead of the name argument.
    FakeRttiObject(std::string cls, std::string name, bool component = true)
        : cls_(std::move(cls)), name_(std::move(name)), component_(component) {}

    FakeRttiObject& text(const std::string& prop, const std::string& value, bool writable = true) {
        return add(prop, base::TTypeKind::tkUString, "string", l10n::TRttiValue::of_text(value), writable);
    }
    FakeRttiObject& boolean(const std::string& prop, bool value) {
        l10n::TRttiValue v;
        v.kind = base::TTypeKind::tkEnumeration;
        // Booleans are stored as enumeration ordinals, 1 or 0, which is what the ordinal
        // comparison of a filter reads.
        v.ordinal = value ? 1 : 0;
        return add(prop, base::TTypeKind::tkEnumeration, "Boolean", v);
    }
    FakeRttiObject& integer(const std::string& prop, int64_t value) {
        l10n::TRttiValue v;
        v.kind = base::TTypeKind::tkInteger;
        v.ordinal = value;
        return add(prop, base::TTypeKind::tkInteger, "Integer", v);
    }
    FakeRttiObject& real(const std::string& prop, double value) {
        l10n::TRttiValue v;
        v.kind = base::TTypeKind::tkFloat;
        v.real = value;
        return add(prop, base::TTypeKind::tkFloat, "Single", v);
    }
    // A string list is a class property with the string-list mark set; without the mark it would
    // look like an ordinary object.
    FakeRttiObject& lines(const std::string& prop, std::vector<std::string> value) {
        return add(prop, base::TTypeKind::tkClass, "TStrings", l10n::TRttiValue::of_lines(std::move(value)), true,
                   true);
    }
    FakeRttiObject& object(const std::string& prop, std::shared_ptr<FakeRttiObject> value,
                           const std::string& type_name = "TObject") {
        l10n::TRttiValue v;
        v.kind = base::TTypeKind::tkClass;
        // The pointer may be null, which stands for a nil object property.
        v.object = value;
        return add(prop, base::TTypeKind::tkClass, type_name, v);
    }
    // The other builders end here. Call it directly for a kind or a visibility that they do not
    // offer.
    FakeRttiObject& add(const std::string& prop, base::TTypeKind kind, const std::string& type_name,
                        l10n::TRttiValue value, bool writable = true, bool string_list = false,
                        l10n::TMemberVisibility vis = l10n::TMemberVisibility::mvPublished) {
        l10n::TRttiProperty p;
        p.name = prop;
        p.kind = kind;
        p.type_name = type_name;
        p.writable = writable;
        p.is_string_list = string_list;
        p.visibility = vis;
        // Assigning by lower-case key replaces an existing property together with its flags, so a
        // test can redefine one halfway through.
        props_[base::unicode_lower(prop)] = {p, std::move(value)};
        return *this;
    }

    // The stored value of a property (its text for text kinds).
    const l10n::TRttiValue& value(const std::string& prop) { return props_.at(base::unicode_lower(prop)).second; }

    std::string class_name() const override { return cls_; }
    bool is_component() const override { return component_; }
    std::string object_name() override {
        if (component_) return name_;
        // The key is written in lower case because the map holds lowered names.
        auto it = props_.find("name");
        return it == props_.end() ? std::string() : it->second.second.text;
    }
    // Leaves info untouched when the name is unknown, so check the result before using it.
    bool find_property(std::string_view name, l10n::TRttiProperty& info) override {
        auto it = props_.find(base::unicode_lower(name));
        if (it == props_.end()) return false;
        info = it->second.first;
        return true;
    }
    bool read_property(const l10n::TRttiProperty& info, l10n::TRttiValue& v) override {
        auto it = props_.find(base::unicode_lower(info.name));
        if (it == props_.end()) return false;
        v = it->second.second;
        return true;
    }
    bool write_property(const l10n::TRttiProperty& info, const l10n::TRttiValue& v) override {
        auto it = props_.find(base::unicode_lower(info.name));
        // The stored writable flag decides, not the one in the caller's copy of info.
        if (it == props_.end() || !it->second.first.writable) return false;
        it->second.second = v;
        return true;
    }
    // The address serves as identity, so two fakes with equal content remain different objects.
    const void* identity() override { return this; }

private:
    std::string cls_, name_;
    bool component_;
    std::map<std::string, std::pair<l10n::TRttiProperty, l10n::TRttiValue>> props_;
};

}  // namespace orvid::test
