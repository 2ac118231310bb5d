// src/base/tvalue.cpp
#include "base/tvalue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/number_text.h"
#include "base/utf16_text.h"

namespace orvid::base {

using K = TTypeKind;

namespace {

// Gives a value of a type described at run time its storage, conversions, JSON form, text form and
// equality. A TValue owns a buffer created by its TypeInfo, and copies as well as element and
// field reads go through make, so each result has its own buffer. try_cast is the hub for
// conversion: set_field and from_array rely on it, and from_array in turn serves array casts and
// JSON reading. The JSON, text and equality functions switch on the kind and recurse into elements
// and fields. Reading JSON starts from a value that already has the wanted type, since its kind
// selects the branch.
bool is_ordinal_kind(K k) {
    return k == K::tkInteger || k == K::tkChar || k == K::tkEnumeration || k == K::tkWChar || k == K::tkInt64;
}
// Characters count as ordinals and as text, so where code tests both predicates the order of the
// tests decides how a character is treated.
bool is_text_kind(K k) {
    return k == K::tkChar || k == K::tkString || k == K::tkWChar || k == K::tkLString || k == K::tkWString ||
           k == K::tkUString;
}
// Values of these kinds are handled as bare bits: written as hexadecimal text, cast by copying
// bytes, and refused when read from JSON.
bool is_reference_kind(K k) {
    return k == K::tkClass || k == K::tkMethod || k == K::tkInterface || k == K::tkClassRef ||
           k == K::tkPointer || k == K::tkProcedure;
}
bool is_number_kind(K k) { return k == K::tkInteger || k == K::tkInt64 || k == K::tkFloat; }

uint64_t raw_uint(const void* p, uint32_t size) {
    // Copying into the low bytes of a zeroed variable zero-extends shorter values on a
    // little-endian machine. Sizes above 8 are cut to the first 8 bytes.
    uint64_t v = 0;
    std::memcpy(&v, p, size > 8 ? 8 : size);
    return v;
}

// Casting through the narrow signed type spreads its top bit: 0xFF with size 1 becomes -1. Sizes
// other than 1, 2 and 4 pass through as they are.
int64_t sign_extend(uint64_t v, uint32_t size) {
    switch (size) {
        case 1: return static_cast<int8_t>(v);
        case 2: return static_cast<int16_t>(v);
        case 4: return static_cast<int32_t>(v);
        default: return static_cast<int64_t>(v);
    }
}

std::string latin1_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) return std::string(1, c);
    // Codes from 0x80 up need two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
    return std::string{char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F))};
}

std::string hex16(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "$%016llX", static_cast<unsigned long long>(v));
    return buf;
}

bool parse_int64(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    int base = 10;
    if (*p == '$') { base = 16; ++p; }
    else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) { base = 16; p += 2; }
    if (!*p) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    // strtoull would itself accept a sign or a blank at this point, so both are refused by hand
    // and "+-5" fails. A character left over after the digits fails too.
    if (*end || errno == ERANGE || *p == '-' || *p == '+' || *p == ' ') return false;
    // Only decimals are held to the int64_t range. Hexadecimal may use all 64 bits, so
    // "$FFFFFFFFFFFFFFFF" reads as -1.
    if (base == 10) {
        if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return false;
        if (neg && v > static_cast<unsigned long long>(INT64_MAX) + 1) return false;
    }
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TValue

TValue::TValue(const TValue& o) {
    // An empty source leaves the new value empty; otherwise the content is copied into a buffer of
    // its own.
    if (o.type_) *this = make(*o.type_, o.data_.get());
}

TValue& TValue::operator=(const TValue& o) {
    if (this != &o) {
        // The copy is finished before this value changes, so an exception from create or assign
        // leaves the old content in place.
        TValue t = o.type_ ? make(*o.type_, o.data_.get()) : TValue();
        *this = std::move(t);
    }
    return *this;
}

TValue TValue::make(const TypeInfo& type, const void* src) {
    TValue v;
    // Only the address of the type is kept, so the TypeInfo must outlive the value and its copies.
    v.type_ = &type;
    v.data_ = std::unique_ptr<void, Deleter>(type.create(), Deleter(&type));
    // src must point to an object of this type. Null keeps whatever create produced.
    if (src) type.assign(v.data_.get(), src);
    return v;
}

int64_t TValue::ordinal() const {
    // An empty value reads as 0 here, whereas as_float throws for it. tvalue_equals relies on this
    // 0 when its second value is empty.
    if (!type_) return 0;
    if (!is_ordinal_kind(type_->kind)) throw EInvalidCast("Invalid class typecast");
    uint64_t bits = raw_uint(data(), type_->size);
    return type_->is_signed ? sign_extend(bits, type_->size) : static_cast<int64_t>(bits);
}

double TValue::as_float() const {
    if (!type_) throw EInvalidCast("Invalid class typecast");
    if (type_->kind == K::tkFloat) {
        if (type_->size == 4) return get<float>();
        return get<double>();
    }
    if (type_->kind == K::tkInteger || type_->kind == K::tkInt64) {
        // Above INT64_MAX an unsigned value would come out of ordinal() negative, so it is read
        // directly.
        if (type_->kind == K::tkInt64 && !type_->is_signed) return static_cast<double>(get<uint64_t>());
        return static_cast<double>(ordinal());
    }
    throw EInvalidCast("Invalid class typecast");
}

bool TValue::is_text_or_char() const { return type_ && (is_text_kind(type_->kind) || type_->kind == K::tkVariant); }

std::string TValue::as_text() const {
    if (!type_) return {};
    switch (type_->kind) {
        case K::tkChar: return latin1_char(get<char>());
        case K::tkWChar: return utf16_to_utf8(std::u16string(1, get<char16_t>()));
        default:
            // The accessor takes a non-const object, hence the cast. The string is only copied
            // out, and a type without an accessor has no text to give.
            if (type_->text) return *type_->text(const_cast<void*>(data()));
            throw EInvalidCast("Invalid class typecast");
    }
}

size_t TValue::array_length() const { return type_ && type_->is_array() ? type_->length(data()) : 0; }

TValue TValue::element(size_t i) const {
    // A wrong type or index gives an empty value instead of an error. The result is a copy, so
    // changing it does not write back into the array.
    if (!type_ || !type_->is_array() || i >= array_length() || !type_->element) return {};
    return make(*type_->element, type_->item(data(), i));
}

TValue TValue::field(size_t i) const {
    if (!type_ || !type_->is_record() || i >= type_->fields.size()) return {};
    const FieldInfo& f = type_->fields[i];
    // A field may lack type information. It then reads as empty, cannot be set, and is compared as
    // raw bytes by tvalue_equals.
    if (!f.type) return {};
    return make(*f.type, f.ptr(data()));
}

bool TValue::set_field(size_t i, const TValue& v) {
    if (!type_ || !type_->is_record() || i >= type_->fields.size()) return false;
    const FieldInfo& f = type_->fields[i];
    if (!f.type) return false;
    TValue c;
    // The cast comes first, so a value that does not convert leaves the field as it was.
    if (!v.try_cast(*f.type, c)) return false;
    f.type->assign(f.ptr(data()), c.data());
    return true;
}

bool TValue::try_as_ordinal(uint64_t& ordinal) const {
    uint32_t size = 0;
    return try_as_ordinal(ordinal, size);
}

bool TValue::try_as_ordinal(uint64_t& ordinal, uint32_t& size) const {
    ordinal = 0;
    // The size is reported even when the call then returns false.
    size = data_size();
    if (!type_ || size == 0) return false;
    if (!type_->is_ordinal_bits()) return false;  // texts and blocks have no ordinal bits
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    // The bits are zero-extended whatever the sign of the type: a one-byte -1 gives 255 here and
    // -1 from ordinal().
    ordinal = raw_uint(data(), size);
    return true;
}

bool TValue::try_set_ordinal(uint64_t ordinal) {
    uint32_t size = data_size();
    if (!type_ || size == 0 || !type_->is_ordinal_bits()) return false;
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    if (type_->is_boolean) {
        get<bool>() = (ordinal & 0xFF) != 0;  // a bool object holds only 0 or 1
        return true;
    }
    // Higher bits are dropped without an error: 0x1FF stored in one byte leaves 0xFF.
    std::memcpy(data(), &ordinal, size);
    return true;
}

bool TValue::from_array(const TypeInfo& array_type, const std::vector<TValue>& elements, TValue& out) {
    if (!array_type.is_array() || !array_type.element) return false;
    TValue r = make(array_type);
    size_t n = elements.size();
    // A dynamic array takes the length of the list. A static array keeps its own: surplus elements
    // are ignored, and places without an element keep what create gave them.
    if (array_type.kind == K::tkDynArray) array_type.dyn_resize(r.data(), n);
    else if (n > array_type.count) n = array_type.count;
    for (size_t i = 0; i < n; ++i) {
        TValue c;
        if (!elements[i].try_cast(*array_type.element, c)) return false;
        array_type.element->assign(array_type.item(r.data(), i), c.data());
    }
    // out is assigned only after all the elements have been converted, so a failure leaves it
    // alone.
    out = std::move(r);
    return true;
}

bool TValue::try_cast(const TypeInfo& target, TValue& out) const {
    if (!type_) return false;
    // Types are compared by address, so two descriptions of the same layout count as different and
    // go through the conversions below.
    if (type_ == &target) {
        out = *this;
        return true;
    }
    const K sk = type_->kind, tk = target.kind;
    TValue r = make(target);
    // Character targets are kept out of this branch because they need the range checks of the next
    // one.
    if (is_ordinal_kind(tk) && tk != K::tkChar && tk != K::tkWChar && is_ordinal_kind(sk)) {
        uint64_t bits = static_cast<uint64_t>(ordinal());
        // A boolean becomes true for any nonzero value. Other targets take the low bytes without a
        // range check, so 300 cast to one byte gives 44.
        if (target.is_boolean) r.get<bool>() = bits != 0;
        else std::memcpy(r.data(), &bits, target.size);
    } else if ((tk == K::tkChar || tk == K::tkWChar) && (is_ordinal_kind(sk) || is_text_kind(sk) || sk == K::tkVariant)) {
        uint64_t code = 0;
        // A number is taken as the character code, so 65 gives "A". Characters, texts and variants
        // go through their text instead.
        if (is_ordinal_kind(sk) && sk != K::tkChar && sk != K::tkWChar) {
            code = static_cast<uint64_t>(ordinal());
        } else {
            std::u16string u = utf8_to_utf16(as_text());
            // The text must be exactly one UTF-16 unit, which rules out empty text and characters
            // that need a surrogate pair.
            if (u.size() != 1) return false;
            code = u[0];
        }
        if (tk == K::tkChar) {
            // A code that does not fit fails and is not cut: the euro sign, 0x20AC, converts to
            // tkWChar but not to tkChar.
            if (code > 0xFF) return false;
            r.get<char>() = static_cast<char>(code);
        } else {
            if (code > 0xFFFF) return false;
            r.get<char16_t>() = static_cast<char16_t>(code);
        }
    } else if (tk == K::tkFloat && is_number_kind(sk)) {
        double d = as_float();
        if (target.size == 4) r.get<float>() = static_cast<float>(d);
        else r.get<double>() = d;
    } else if (target.text && (is_text_kind(sk) || sk == K::tkVariant)) {
        std::string t = as_text();
        // count is the capacity of a tkString in bytes of UTF-8. Longer text makes the cast fail
        // instead of being shortened.
        if (tk == K::tkString && t.size() > target.count) return false;
        *target.text(r.data()) = std::move(t);
    } else if (tk == K::tkVariant) {
        *target.text(r.data()) = tvalue_to_text(*this, false);
    } else if (tk == K::tkSet && sk == K::tkSet && type_->size == target.size) {
        std::memcpy(r.data(), data(), target.size);
    } else if (target.is_array() && type_->is_array() && target.element) {
        // Elements are converted one by one, so arrays with different element types or lengths can
        // be cast. from_array writes out itself, which is why this branch returns directly.
        std::vector<TValue> items;
        for (size_t i = 0; i < array_length(); ++i) items.push_back(element(i));
        return from_array(target, items, out);
    } else if (is_reference_kind(tk) && sk == tk && type_->size == target.size) {
        // Only the bits of the reference are copied, and only between equal kinds of equal size.
        std::memcpy(r.data(), data(), target.size);
    } else {
        return false;
    }
    out = std::move(r);
    return true;
}

// ---------------------------------------------------------------------------
// JSON

json tvalue_to_json(const TValue& value, bool with_types) {
    json j = json::object();
    const K k = value.kind();
    const int kn = static_cast<int>(k);
    if (with_types) j["tk"] = kn;
    uint64_t bits = 0;
    switch (k) {
        case K::tkUnknown:
            j["v"] = nullptr;
            break;
        case K::tkInteger:
            j["v"] = value.as_int32();
            break;
        case K::tkInt64:
            if (value.type_info()->is_signed) j["v"] = value.get<int64_t>();
            else j["v"] = value.get<uint64_t>();
            break;
        case K::tkEnumeration:
        case K::tkSet:
            // When the value has no ordinal bits, "v" is left out.
            if (value.try_as_ordinal(bits)) j["v"] = bits;
            break;
        case K::tkFloat:
            j["v"] = value.as_float();
            break;
        case K::tkVariant:
            j["v"] = value.as_text();
            break;
        case K::tkArray:
        case K::tkDynArray: {
            size_t n = value.array_length();
            j["ni"] = n;
            if (n > 0) {
                // The first element speaks for them all: its kind goes into "itk" and, for
                // records, its type name into "iqn". The elements are written without types, so
                // the reader depends on these two keys. An empty array has only "ni".
                TValue e0 = value.element(0);
                j["itk"] = static_cast<int>(e0.kind());
                if (e0.type_info() && e0.type_info()->is_record()) j["iqn"] = e0.type_info()->qualified_name;
                json arr = json::array();
                for (size_t i = 0; i < n; ++i) arr.push_back(tvalue_to_json(value.element(i), false));
                j["v"] = std::move(arr);
            }
            break;
        }
        case K::tkRecord:
        case K::tkMRecord: {
            const TypeInfo& t = *value.type_info();
            if (with_types) j["qn"] = t.qualified_name;
            // The reader compares "nf" with its own field count to notice that a record type has
            // changed.
            j["nf"] = t.fields.size();
            json obj = json::object();
            for (size_t i = 0; i < t.fields.size(); ++i)
                obj[t.fields[i].name] = tvalue_to_json(value.field(i), with_types);
            j["v"] = std::move(obj);
            break;
        }
        default:
            if (is_reference_kind(k)) {
                if (value.try_as_ordinal(bits)) j["v"] = hex16(bits);
            } else if (is_text_kind(k)) {
                j["v"] = value.as_text();
            } else {
                j["v"] = nullptr;
            }
            break;
    }
    return j;
}

namespace {

template <typename J>
std::string json_text(const J* v) {
    // Null and a missing value give empty text, and other values that are not strings give their
    // JSON form: the number 5 becomes "5".
    if (!v || v->is_null()) return {};
    if (v->is_string()) return v->template get<std::string>();
    return v->dump();
}

// The integer of "v": missing or null reads 0; a text must hold an integer.
template <typename J>
bool json_int(const J* v, int64_t& out) {
    out = 0;
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) { out = v->template get<bool>() ? 1 : 0; return true; }
    // This test must precede the next one, because nlohmann also counts unsigned numbers as
    // integers. Values above INT64_MAX keep their bits and turn negative.
    if (v->is_number_unsigned()) { out = static_cast<int64_t>(v->template get<uint64_t>()); return true; }
    if (v->is_number_integer()) { out = v->template get<int64_t>(); return true; }
    if (v->is_number_float()) {
        double d = v->template get<double>();
        // The limit lies just below 2^63, about 9.223e18, beyond which the cast would be
        // undefined. Numbers within it lose their fraction: 2.9 gives 2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return false;
        out = static_cast<int64_t>(d);
        return true;
    }
    if (v->is_string()) return parse_int64(v->template get<std::string>(), out);
    return false;
}

// A template, so that both JSON types taken by tvalue_from_json share one reader. The kind of the
// incoming value selects the conversion, and several branches replace the value with one of a
// different type, which callers holding a typed slot cast back.
template <typename J>
bool from_json_impl(TValue& value, const J& j) {
    if (!j.is_object()) return false;
    const K k = value.kind();
    if (auto it = j.find("tk"); it != j.end()) {
        if (!it->is_number_integer()) return false;
        int64_t tk = it->template get<int64_t>();
        // "tk" is optional, but when present it must match the kind. The two integer kinds stand
        // in for each other.
        bool both_int = (k == K::tkInteger || k == K::tkInt64) &&
                        (tk == static_cast<int>(K::tkInteger) || tk == static_cast<int>(K::tkInt64));
        if (tk != static_cast<int>(k) && !both_int) return false;
    }
    const J* v = nullptr;
    if (auto it = j.find("v"); it != j.end()) v = &*it;
    int64_t iv = 0;

    switch (k) {
        case K::tkUnknown:
            value = TValue::from_string(json_text(v));
            return true;
        case K::tkInteger:
            if (!json_int(v, iv)) return false;
            // The result has an unsigned type of the same width for sizes 1, 2 and 4. The bits
            // survive, so -1 in four bytes becomes 0xFFFFFFFF, and set_field turns it back into -1
            // when the field is signed.
            switch (value.data_size()) {
                case 1: value = TValue::from(static_cast<uint8_t>(iv)); return true;
                case 2: value = TValue::from(static_cast<uint16_t>(iv)); return true;
                case 4: value = TValue::from(static_cast<uint32_t>(iv)); return true;
                case 8: value = TValue::from(iv); return true;
                default: return false;
            }
        case K::tkInt64:
            if (!json_int(v, iv)) return false;
            value = TValue::from(iv);
            return true;
        case K::tkEnumeration:
        case K::tkSet:
            if (!json_int(v, iv)) return false;
            // Writing in place keeps the type of the enumeration or set.
            return value.try_set_ordinal(static_cast<uint64_t>(iv));
        case K::tkFloat: {
            double d = 0;
            // Missing and null read as 0. Text is refused even if it spells a number, unlike for
            // the integer kinds.
            if (v && v->is_number()) d = v->template get<double>();
            else if (v && !v->is_null()) return false;
            value = TValue::from(d);
            return true;
        }
        case K::tkVariant: {
            TValue r = TValue::make(variant_type());
            r.get<std::string>() = json_text(v);
            value = std::move(r);
            return true;
        }
        case K::tkArray:
        case K::tkDynArray: {
            const TypeInfo& at = *value.type_info();
            int64_t n = 0;
            if (auto it = j.find("ni"); it != j.end() && it->is_number_integer()) n = it->template get<int64_t>();
            // A missing or zero "ni" counts as success and leaves the value as it was.
            if (n < 1) return true;
            // A static array demands its exact count. For a dynamic one the length comes from the
            // items in "v", not from "ni".
            if (at.kind == K::tkArray && static_cast<int64_t>(at.count) != n) return false;
            if (!v || !v->is_array()) return false;
            int64_t itk_raw = 0;
            if (auto it = j.find("itk"); it != j.end() && it->is_number_integer()) itk_raw = it->template get<int64_t>();
            const K itk = static_cast<K>(itk_raw & 0xFF);
            const size_t m = v->size();
            std::vector<TValue> items(m);
            if (itk == K::tkRecord || itk == K::tkMRecord) {
                const TypeInfo* et = nullptr;
                if (auto it = j.find("iqn"); it != j.end() && it->is_string())
                    et = find_type_info(it->template get<std::string>());
                // Record elements can be read only if the name in "iqn" leads to a known record
                // type, since the items themselves carry no type.
                if (!et || !et->is_record()) return false;
                for (auto& e : items) e = TValue::make(*et);
            } else {
                // Each item needs a starting value of the right kind before it can be read. Kinds
                // without a default, such as arrays, sets and variants, make the whole read fail.
                for (auto& e : items)
                    if (!tvalue_default_for_kind(itk, e)) return false;
            }
            bool ok = true;
            size_t kept = 0;
            for (; kept < m; ++kept) {
                // The first bad item ends the loop. The items before it are still stored, but the
                // result is false.
                if (!from_json_impl(items[kept], (*v)[kept])) {
                    ok = false;
                    break;
                }
            }
            items.resize(kept);
            TValue built;
            if (!TValue::from_array(at, items, built)) return false;
            value = std::move(built);
            return ok;
        }
        case K::tkRecord:
        case K::tkMRecord: {
            const TypeInfo& rt = *value.type_info();
            bool ok = false;
            // The result depends only on the field count. Fields present in both are read even
            // when the counts differ.
            if (auto it = j.find("nf"); it != j.end() && it->is_number_integer())
                ok = it->template get<int64_t>() == static_cast<int64_t>(rt.fields.size());
            if (!v || !v->is_object()) return false;
            for (size_t i = 0; i < rt.fields.size(); ++i) {
                auto m = v->find(rt.fields[i].name);
                // Fields are matched by name, so their order does not matter, and a missing one
                // keeps its current value.
                if (m == v->end() || !rt.fields[i].type) continue;
                TValue f = value.field(i);
                // A field that cannot be read or cast is skipped without changing the result.
                if (from_json_impl(f, *m)) value.set_field(i, f);
            }
            return ok;
        }
        default:
            if (is_text_kind(k)) {
                // The value becomes a string whatever text kind it had. For a field of a character
                // kind, set_field then needs exactly one character.
                value = TValue::from_string(json_text(v));
                return true;
            }
            if (is_reference_kind(k)) return false;  // addresses mean nothing across runs
            value = TValue();
            return true;
    }
}

}  // namespace

bool tvalue_from_json(TValue& value, const json& j) { return from_json_impl(value, j); }
bool tvalue_from_json(TValue& value, const nlohmann::json& j) { return from_json_impl(value, j); }

bool tvalue_default_for_kind(TTypeKind kind, TValue& value) {
    switch (kind) {
        // The value is left as it is, which suits the reader because its items start out empty.
        case K::tkUnknown: return true;
        case K::tkInteger: value = TValue::from(int32_t{0}); return true;
        case K::tkEnumeration: value = TValue::from(false); return true;
        case K::tkFloat: value = TValue::from(0.0); return true;
        case K::tkInt64: value = TValue::from(int64_t{0}); return true;
        case K::tkChar: case K::tkWChar: case K::tkString: case K::tkLString:
        case K::tkWString: case K::tkUString:
            // All text and character kinds start as an empty string; from_array casts them to the
            // real element type afterwards.
            value = TValue::from_string({});
            return true;
        case K::tkClass: value = TValue::make(reference_type(K::tkClassRef)); return true;
        case K::tkMethod: case K::tkPointer: value = TValue::make(reference_type(K::tkPointer)); return true;
        default: return false;
    }
}

// ---------------------------------------------------------------------------
// Text, equality, bytes

std::string tvalue_to_text(const TValue& value, bool with_kind) {
    if (value.is_empty()) return {};
    const K k = value.kind();
    if (static_cast<int>(k) > 22) return "?";
    std::string out;
    if (with_kind) out = std::string("@") + type_kind_name(k) + ":";
    uint64_t bits = 0;
    // Doubling the quotes keeps nested texts separable. Each level of nesting doubles them again.
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"') q += '"';
            q += c;
        }
        return q + "\"";
    };
    switch (k) {
        case K::tkInteger: out += std::to_string(value.as_int32()); break;
        case K::tkInt64:
            out += value.type_info()->is_signed ? std::to_string(value.get<int64_t>())
                                                : std::to_string(value.get<uint64_t>());
            break;
        case K::tkEnumeration:
        case K::tkSet:
            if (value.try_as_ordinal(bits)) out += std::to_string(bits);
            break;
        case K::tkFloat: out += float_to_text(value.as_float()); break;
        case K::tkArray:
        case K::tkDynArray: {
            size_t n = value.array_length();
            out += "#" + std::to_string(n) + "[";
            // The kind of the first element is written once for the whole array, even without
            // with_kind. Two integers 1 and 2 give #2[@name:"1","2"], where name is the text from
            // type_kind_name.
            if (n > 0) out += std::string("@") + type_kind_name(value.element(0).kind()) + ":";
            for (size_t i = 0; i < n; ++i) {
                if (i) out += ",";
                out += quoted(tvalue_to_text(value.element(i), false));
            }
            out += "]";
            break;
        }
        case K::tkRecord:
        case K::tkMRecord: {
            const TypeInfo& t = *value.type_info();
            out += "(";
            // Each field ends with a comma, the last one included: (a="1",b="x",). Unlike array
            // elements, fields pass with_kind on.
            for (size_t i = 0; i < t.fields.size(); ++i)
                out += t.fields[i].name + "=" + quoted(tvalue_to_text(value.field(i), with_kind)) + ",";
            out += ")";
            break;
        }
        case K::tkUnknown: break;
        default:
            if (is_reference_kind(k)) {
                if (value.try_as_ordinal(bits)) out += hex16(bits);
            } else {
                out += value.as_text();  // texts, characters, variants
            }
            break;
    }
    return out;
}

// The kind of a chooses the comparison, so swapping the arguments can change the answer: the
// string "A" equals the character A, but the character does not equal the string, because the
// ordinal branch tries to read "A" as a number.
bool tvalue_equals(const TValue& a, const TValue& b, bool same_kind_only) {
    const K ka = a.kind(), kb = b.kind();
    if (same_kind_only && ka != kb) return false;
    switch (ka) {
        case K::tkUnknown:
            // A value of unknown kind equals nothing, not even another one.
            return false;
        case K::tkInteger: case K::tkChar: case K::tkEnumeration: case K::tkWChar: case K::tkInt64: {
            int64_t ob = 0;
            // An empty b counts as 0. A b of another kind is compared through its text, so 5
            // equals the string "5".
            if (b.is_empty() || is_ordinal_kind(kb)) {
                ob = b.ordinal();
            } else if (!parse_int64(tvalue_to_text(b, false), ob)) {
                return false;
            }
            return a.ordinal() == ob;
        }
        case K::tkFloat: {
            double db = 0;
            if (is_number_kind(kb)) db = b.as_float();
            else if (!b.is_empty()) return false;  // not a number: unequal
            // An empty b counts as 0.0. The comparison is exact, and a NaN is unequal even to
            // itself.
            return a.as_float() == db;
        }
        case K::tkString: case K::tkLString: case K::tkWString: case K::tkUString: {
            // An empty b counts as empty text, and b is turned into text if it is none, so the
            // string "5" equals the integer 5.
            std::string tb = b.is_empty() ? std::string() : b.is_text_or_char() ? b.as_text() : tvalue_to_text(b, false);
            return a.as_text() == tb;
        }
        case K::tkSet:
            return b.data_size() == a.data_size() && !b.is_empty() && b.kind() == K::tkSet &&
                   std::memcmp(a.data(), b.data(), a.data_size()) == 0;
        case K::tkRecord: case K::tkMRecord: {
            // Both values must share the same TypeInfo object; records with equal fields but
            // separate descriptions are unequal.
            if (a.type_info() != b.type_info()) return false;
            const TypeInfo& t = *a.type_info();
            for (size_t i = 0; i < t.fields.size(); ++i) {
                // Without a type there is nothing to convert by, so the bytes themselves are
                // compared.
                if (!t.fields[i].type) {
                    const auto& f = t.fields[i];
                    if (std::memcmp(f.ptr(a.data()), f.ptr(b.data()), f.size) != 0) return false;
                    continue;
                }
                // A field of a kind that cannot be compared, such as a pointer or static array,
                // makes the whole record unequal.
                if (!tvalue_equals(a.field(i), b.field(i), false)) return false;
            }
            return true;
        }
        case K::tkDynArray: {
            // Lengths are checked first so that both arrays can be walked with one index. Two
            // empty arrays are equal.
            if (kb != K::tkDynArray || a.array_length() != b.array_length()) return false;
            for (size_t i = 0; i < a.array_length(); ++i)
                if (!tvalue_equals(a.element(i), b.element(i), same_kind_only)) return false;
            return true;
        }
        default:
            return false;  // references, variants, static arrays: not comparable
    }
}

std::vector<uint8_t> tvalue_to_bytes(const TValue& value) {
    // Only types with ordinal bits have a byte form. Others, and empty values, give an empty
    // vector, which means "no bytes available" rather than an error.
    if (value.is_empty() || value.data_size() == 0 || !value.type_info()->is_ordinal_bits()) return {};
    // The bytes are in memory order, lowest first on a little-endian machine: a four-byte 1 gives
    // 01 00 00 00.
    const auto* p = static_cast<const uint8_t*>(value.data());
    return std::vector<uint8_t>(p, p + value.data_size());
}

}  // namespace orvid::base
