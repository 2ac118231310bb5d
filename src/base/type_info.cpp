// src/base/type_info.cpp
#include "base/type_info.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace orvid::base {

// The table is indexed by the enumeration's number, so its order must match TTypeKind exactly:
// kind 16 reads "tkInt64". A number past the end gives an empty string rather than null, so the
// result can be used as text without a check.
const char* type_kind_name(TTypeKind kind) {
    static const char* const names[] = {
        "tkUnknown", "tkInteger", "tkChar", "tkEnumeration", "tkFloat", "tkString",
        "tkSet", "tkClass", "tkMethod", "tkWChar", "tkLString", "tkWString",
        "tkVariant", "tkArray", "tkRecord", "tkInterface", "tkInt64", "tkDynArray",
        "tkUString", "tkClassRef", "tkPointer", "tkProcedure", "tkMRecord"};
    auto i = static_cast<size_t>(kind);
    return i < std::size(names) ? names[i] : "";
}

// These are the kinds whose C++ object is a std::string. A variant belongs here because it is held
// as its text, although its stored size differs from that of a string reference.
bool TypeInfo::is_text() const {
    switch (kind) {
        case TTypeKind::tkString: case TTypeKind::tkLString: case TTypeKind::tkWString:
        case TTypeKind::tkUString: case TTypeKind::tkVariant:
            return true;
        default:
            return false;
    }
}

// Floats, sets and references count too: the test is whether the object's own bytes are the stored
// bytes, not whether the value is a number. Texts, arrays and records fail it because their C++
// layout differs from the stored one.
bool TypeInfo::is_ordinal_bits() const {
    switch (kind) {
        case TTypeKind::tkInteger: case TTypeKind::tkChar: case TTypeKind::tkEnumeration:
        case TTypeKind::tkFloat: case TTypeKind::tkSet: case TTypeKind::tkWChar:
        case TTypeKind::tkInt64: case TTypeKind::tkClass: case TTypeKind::tkMethod:
        case TTypeKind::tkInterface: case TTypeKind::tkClassRef: case TTypeKind::tkPointer:
        case TTypeKind::tkProcedure:
            return true;
        default:
            return false;
    }
}

// A dynamic array has to ask its vector, so obj must be valid there. A static array answers from
// the descriptor without touching obj, and any other kind gives 0, texts included.
size_t TypeInfo::length(const void* obj) const {
    if (kind == TTypeKind::tkDynArray) return dyn_length(obj);
    if (kind == TTypeKind::tkArray) return count;
    return 0;
}

// The index is not checked, so callers keep i below length(obj). Static arrays step by the C++
// element size, not by element->size: a string is stored as 8 bytes, but its std::string object
// may be larger.
void* TypeInfo::item(void* obj, size_t i) const {
    if (kind == TTypeKind::tkDynArray) return dyn_item(obj, i);
    return static_cast<uint8_t*>(obj) + i * cpp_stride;
}

namespace {

struct Registry {
    std::shared_mutex lock;
    // The transparent comparator lets a string_view be looked up without building a std::string.
    // The descriptors are not owned, so each must outlive its entry.
    std::map<std::string, const TypeInfo*, std::less<>> by_name;
};

// Registration happens during static initialisation of other source files, whose order is not
// fixed. A function-local static guarantees that the map exists at the first call.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

const TypeInfo* find_type_info(std::string_view qualified_name) {
    auto& r = registry();
    std::shared_lock g(r.lock);
    auto it = r.by_name.find(qualified_name);
    return it == r.by_name.end() ? nullptr : it->second;
}

// emplace keeps the first descriptor under a name; a later one with the same qualified name is
// ignored without notice.
void register_type_info(const TypeInfo& info) {
    auto& r = registry();
    std::unique_lock g(r.lock);
    r.by_name.emplace(info.qualified_name, &info);
}

namespace detail {

std::string unit_name(const char* unit, const char* name) {
    std::string u = unit ? unit : "";
    return u.empty() ? std::string(name) : u + "." + name;
}

// Lays fields out in declaration order, so reordering them changes the stored offsets. Byte,
// Integer, Word get offsets 0, 4 and 8; the end at 10 is rounded up to the alignment of 4, giving
// size 12. Field types must be complete beforehand, since their sizes are read here. An untyped
// field keeps its preset size, is packed with alignment 1 and never makes the record managed.
void finish_record(TypeInfo& t) {
    uint32_t off = 0;
    uint32_t max_align = 1;
    bool managed = false;
    for (auto& f : t.fields) {
        uint32_t size = f.type ? f.type->size : f.size;
        uint32_t align = f.type ? f.type->align : 1;
        if (align == 0) align = 1;
        off = (off + align - 1) / align * align;
        f.offset = off;
        f.size = size;
        off += size;
        if (align > max_align) max_align = align;
        if (f.type && f.type->managed) managed = true;
    }
    t.align = max_align;
    // Tail padding keeps each element aligned when records follow one another in an array.
    t.size = (off + max_align - 1) / max_align * max_align;
    t.managed = managed;
}

void finish_enum(TypeInfo&) {}

namespace {
// One descriptor per built-in C++ type, built on first use and registered.
template <typename T>
const TypeInfo& builtin(TTypeKind kind, const char* name, bool is_signed = false) {
    // There is one static per T, so the kind and name of the first call stick; a C++ type can have
    // just one descriptor through this template.
    static const TypeInfo info = [&] {
        TypeInfo t;
        t.kind = kind;
        t.name = name;
        t.qualified_name = std::string("System.") + name;
        if constexpr (std::is_same_v<T, std::string>) {
            t.size = 8;
            t.align = 8;
            t.managed = true;
            t.text = &text_of;
        } else {
            t.size = sizeof(T);
            t.align = sizeof(T) > 8 ? 8 : sizeof(T);
        }
        t.is_signed = is_signed;
        set_ops<T>(t);
        return t;
    }();
    return info;
}

// Several text kinds share std::string as their C++ type, so Tag, not the type, gives each its own
// static. Reusing a number would return whichever descriptor was built first.
template <int Tag>
const TypeInfo& text_builtin(TTypeKind kind, const char* name, uint32_t capacity = 0) {
    static const TypeInfo info = [&] {
        TypeInfo t;
        t.kind = kind;
        t.name = name;
        t.qualified_name = std::string("System.") + name;
        if (kind == TTypeKind::tkString) {
            // A short string is stored in place: length byte plus capacity.
            t.size = capacity + 1;
            t.align = 1;
            // With capacity 255 the stored size is 256 and count is 255.
            t.count = capacity;
        } else {
            t.size = kind == TTypeKind::tkVariant ? 24 : 8;
            t.align = 8;
        }
        // A short string lies in place without a reference, so it alone leaves a record unmanaged.
        t.managed = kind != TTypeKind::tkString;
        t.text = &text_of;
        set_ops<std::string>(t);
        return t;
    }();
    return info;
}
}  // namespace

}  // namespace detail

const TypeInfo& orvid_type_info(bool*) {
    static const TypeInfo info = [] {
        TypeInfo t = make_enum_type<uint8_t>("System", "Boolean", {"False", "True"});
        t.is_boolean = true;
        // Must follow make_enum_type, which installed the uint8_t operations; the object has to be
        // created, copied and destroyed as a bool.
        detail::set_ops<bool>(t);
        return t;
    }();
    return info;
}
// The pointer argument serves overload selection and is not read, which is why type_info_of can
// pass null.
const TypeInfo& orvid_type_info(int8_t*) { return detail::builtin<int8_t>(TTypeKind::tkInteger, "ShortInt", true); }
const TypeInfo& orvid_type_info(uint8_t*) { return detail::builtin<uint8_t>(TTypeKind::tkInteger, "Byte"); }
const TypeInfo& orvid_type_info(int16_t*) { return detail::builtin<int16_t>(TTypeKind::tkInteger, "SmallInt", true); }
const TypeInfo& orvid_type_info(uint16_t*) { return detail::builtin<uint16_t>(TTypeKind::tkInteger, "Word"); }
const TypeInfo& orvid_type_info(int32_t*) { return detail::builtin<int32_t>(TTypeKind::tkInteger, "Integer", true); }
const TypeInfo& orvid_type_info(uint32_t*) { return detail::builtin<uint32_t>(TTypeKind::tkInteger, "Cardinal"); }
const TypeInfo& orvid_type_info(int64_t*) { return detail::builtin<int64_t>(TTypeKind::tkInt64, "Int64", true); }
const TypeInfo& orvid_type_info(uint64_t*) { return detail::builtin<uint64_t>(TTypeKind::tkInt64, "UInt64"); }
// is_signed stays false for floats although they hold negative numbers; the flag has meaning for
// integer kinds only.
const TypeInfo& orvid_type_info(float*) { return detail::builtin<float>(TTypeKind::tkFloat, "Single"); }
const TypeInfo& orvid_type_info(double*) { return detail::builtin<double>(TTypeKind::tkFloat, "Double"); }
const TypeInfo& orvid_type_info(char*) { return detail::builtin<char>(TTypeKind::tkChar, "AnsiChar"); }
const TypeInfo& orvid_type_info(char16_t*) { return detail::builtin<char16_t>(TTypeKind::tkWChar, "Char"); }
const TypeInfo& orvid_type_info(std::string*) { return detail::builtin<std::string>(TTypeKind::tkUString, "string"); }

const TypeInfo& lstring_type() { return detail::text_builtin<1>(TTypeKind::tkLString, "RawByteString"); }
const TypeInfo& wstring_type() { return detail::text_builtin<2>(TTypeKind::tkWString, "WideString"); }
const TypeInfo& variant_type() { return detail::text_builtin<3>(TTypeKind::tkVariant, "Variant"); }
const TypeInfo& short_string_type() { return detail::text_builtin<4>(TTypeKind::tkString, "ShortString", 255); }
const TypeInfo& datetime_type() {
    static const TypeInfo info = [] {
        // Starts from a copy of the Double descriptor, so size, alignment and operations are the
        // same and just the names tell the two apart.
        TypeInfo t = detail::builtin<double>(TTypeKind::tkFloat, "Double");
        t.name = "TDateTime";
        t.qualified_name = "System.TDateTime";
        return t;
    }();
    return info;
}

const TypeInfo& reference_type(TTypeKind kind) {
    struct Slot { TTypeKind kind; const char* name; };
    // The vector is const once built, so references to its elements stay valid for callers that
    // keep them.
    static const std::vector<TypeInfo> infos = [] {
        const Slot slots[] = {{TTypeKind::tkClass, "TObject"},      {TTypeKind::tkMethod, "TMethod"},
                              {TTypeKind::tkInterface, "IInterface"}, {TTypeKind::tkClassRef, "TClass"},
                              {TTypeKind::tkPointer, "Pointer"},    {TTypeKind::tkProcedure, "TProcedure"}};
        std::vector<TypeInfo> v;
        for (const auto& s : slots) {
            TypeInfo t;
            t.kind = s.kind;
            t.name = s.name;
            t.qualified_name = std::string("System.") + s.name;
            if (s.kind == TTypeKind::tkMethod) {
                t.size = 16;
                detail::set_ops<MethodBits>(t);
            } else {
                t.size = 8;
                detail::set_ops<RefBits>(t);
            }
            t.align = 8;
            // Interfaces are reference-counted, hence managed.
            t.managed = s.kind == TTypeKind::tkInterface;
            v.push_back(std::move(t));
        }
        return v;
    }();
    for (const auto& t : infos)
        if (t.kind == kind) return t;
    // Any kind not in the table, such as tkInteger, gets the Pointer descriptor. The index depends
    // on the order of slots, so a row inserted before Pointer must change it.
    return infos[4];  // Pointer
}

}  // namespace orvid::base
