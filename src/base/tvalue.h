// src/base/tvalue.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/exception.h"
#include "base/type_info.h"

namespace orvid::base {

// Raised when a value is read as a kind it cannot be converted to.
ORVID_EXCEPTION(EInvalidCast, Exception);

// A value together with its type descriptor. It owns a C++ object of the
// descriptor's type (see type_info.h for the storage contract); copying a
// TValue copies the object. A TValue without a type is empty.
// Not thread-safe: callers serialise access to one value.
class TValue {
public:
    TValue() = default;
    TValue(const TValue& o);
    TValue(TValue&&) noexcept = default;
    TValue& operator=(const TValue& o);
    TValue& operator=(TValue&&) noexcept = default;

    // A value of `type` holding a copy of the object at src, or a
    // value-initialised object (zero numbers, empty texts, empty arrays,
    // records of such fields) when src is null.
    static TValue make(const TypeInfo& type, const void* src = nullptr);
    template <typename T>
    static TValue from(const T& v) {
        return make(type_info_of<T>(), &v);
    }
    static TValue from_string(std::string s) { return from(s); }
    // An array of `array_type` whose elements are `elements`, each converted
    // to the element type; false when one cannot be.
    static bool from_array(const TypeInfo& array_type, const std::vector<TValue>& elements, TValue& out);

    bool is_empty() const { return type_ == nullptr; }
    TTypeKind kind() const { return type_ ? type_->kind : TTypeKind::tkUnknown; }
    const TypeInfo* type_info() const { return type_; }
    // Stored size of the value (8 for a string reference); 0 when empty.
    uint32_t data_size() const { return type_ ? type_->size : 0; }
    const void* data() const { return data_.get(); }
    void* data() { return data_.get(); }

    // The C++ object, when T is its C++ type (the caller's responsibility).
    template <typename T>
    const T& get() const {
        return *static_cast<const T*>(data_.get());
    }
    template <typename T>
    T& get() {
        return *static_cast<T*>(data_.get());
    }

    // Integer, char, enumeration and 64-bit kinds as a signed number (by the
    // type's own signedness); 0 for an empty value; EInvalidCast otherwise.
    int64_t ordinal() const;
    // The 32-bit signed reading of an ordinal.
    int32_t as_int32() const { return static_cast<int32_t>(ordinal()); }
    // Float, integer and 64-bit kinds; EInvalidCast otherwise.
    double as_float() const;
    // Text kinds: the text; a character: a one-character text; EInvalidCast
    // otherwise.
    std::string as_text() const;
    bool is_text_or_char() const;

    size_t array_length() const;
    TValue element(size_t i) const;
    TValue field(size_t i) const;
    // Writes v (converted to the field's type) into field i; false when it
    // cannot be converted.
    bool set_field(size_t i, const TValue& v);

    // The stored bytes of 1, 2, 4 or 8 bytes as an unsigned number.
    bool try_as_ordinal(uint64_t& ordinal) const;
    bool try_as_ordinal(uint64_t& ordinal, uint32_t& size) const;
    // Writes the low bytes of ordinal over the stored bytes; keeps the type.
    bool try_set_ordinal(uint64_t ordinal);
    // This value converted to `target` (numbers to numbers, texts to texts,
    // anything to a variant's text, equal types copied).
    bool try_cast(const TypeInfo& target, TValue& out) const;

private:
    struct Deleter {
        Deleter() noexcept {}
        explicit Deleter(const TypeInfo* t) noexcept : type(t) {}
        const TypeInfo* type = nullptr;
        void operator()(void* p) const {
            if (p && type) type->destroy(p);
        }
    };
    const TypeInfo* type_ = nullptr;
    std::unique_ptr<void, Deleter> data_;
};

using json = nlohmann::ordered_json;

// The JSON object of a value ("tk", "v", and "ni"/"itk"/"iqn" or "qn"/"nf").
json tvalue_to_json(const TValue& value, bool with_types);
// Rebuilds value (which holds a value of the target type) from a JSON object
// written by tvalue_to_json. False when the JSON does not fit; the value is
// then unchanged, except arrays (the elements read before the failing one)
// and records (the fields that loaded). Reference kinds are never loaded.
bool tvalue_from_json(TValue& value, const json& j);
bool tvalue_from_json(TValue& value, const nlohmann::json& j);
std::string tvalue_to_text(const TValue& value, bool with_kind);
// Value equality across kinds (an enumeration equals the text of its
// ordinal). Kinds that cannot be compared give false.
bool tvalue_equals(const TValue& a, const TValue& b, bool same_kind_only);
std::vector<uint8_t> tvalue_to_bytes(const TValue& value);
bool tvalue_default_for_kind(TTypeKind kind, TValue& value);

}  // namespace orvid::base
