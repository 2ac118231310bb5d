// src/base/type_info.h
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvid::base {

// The 23 type kinds. The numbers are stored in record-store data and in the
// settings file ("tk", "itk"): never renumber them.
enum class TTypeKind : uint8_t {
    tkUnknown = 0, tkInteger = 1, tkChar = 2, tkEnumeration = 3, tkFloat = 4,
    tkString = 5, tkSet = 6, tkClass = 7, tkMethod = 8, tkWChar = 9,
    tkLString = 10, tkWString = 11, tkVariant = 12, tkArray = 13, tkRecord = 14,
    tkInterface = 15, tkInt64 = 16, tkDynArray = 17, tkUString = 18,
    tkClassRef = 19, tkPointer = 20, tkProcedure = 21, tkMRecord = 22,
};

// "tkInteger", ...; "" for numbers above 22.
const char* type_kind_name(TTypeKind kind);
inline const char* type_kind_name(int kind) {
    return kind < 0 || kind > 22 ? "" : type_kind_name(static_cast<TTypeKind>(kind));
}

struct TypeInfo;

// One field of a record type. `type` is null for a field declared without a
// type description (an anonymous byte block): such a field is handled as its
// raw bytes only.
struct FieldInfo {
    std::string name;
    const TypeInfo* type = nullptr;
    uint32_t offset = 0;       // offset in the stored (Pascal) layout
    uint32_t size = 0;         // stored size of the field
    void* (*access)(void* record) = nullptr;  // address of the C++ member
    void* ptr(void* record) const { return access(record); }
    const void* ptr(const void* record) const { return access(const_cast<void*>(record)); }
};

// The description of one type, built once next to the type by the macros at
// the end of this header and read-only afterwards (so it may be read from any
// thread).
//
// Storage contract between a descriptor and the C++ object it describes:
// - ordinal kinds (integer, char, wchar, enumeration, float, set, Int64, and
//   the reference kinds held as bits) are stored in exactly `size` bytes,
//   native little-endian, so their C++ object *is* the stored bytes;
// - every text kind (short, 8-bit, wide, UTF-16 string, variant) is a
//   std::string (UTF-8 for the UTF-16 kinds, raw bytes for the 8-bit ones,
//   the variant's text for a variant);
// - a dynamic array is a std::vector of the element's C++ type, a static array
//   a std::array, a record a C++ struct reached through field accessors.
// `size` is always the stored size (8 for a string or dynamic-array
// reference), which is what layout hashes and array descriptors carry.
struct TypeInfo {
    TTypeKind kind = TTypeKind::tkUnknown;
    std::string name;            // declared name: "TSettingIdNumber"
    std::string qualified_name;  // unit-qualified: "appsettings.core.TSettingIdNumber"
    uint32_t size = 0;           // stored size in bytes
    uint32_t align = 1;          // stored alignment
    bool managed = false;        // holds strings, arrays, variants (directly or below)
    bool is_signed = false;      // integer and Int64 kinds
    bool is_boolean = false;     // the Boolean enumeration
    std::vector<std::string> members;  // enumeration member names, ordinal order
    const TypeInfo* element = nullptr; // set: element enumeration; arrays: element type
    uint32_t count = 0;                // static array: element count; short string: capacity
    std::vector<FieldInfo> fields;     // records, declaration order

    // Operations on the C++ object.
    void* (*create)() = nullptr;                         // value-initialised object
    void (*destroy)(void*) = nullptr;
    void (*assign)(void* dst, const void* src) = nullptr;
    // Text kinds: the std::string behind the value.
    std::string* (*text)(void*) = nullptr;
    // Dynamic arrays.
    size_t (*dyn_length)(const void*) = nullptr;
    void (*dyn_resize)(void*, size_t) = nullptr;
    void* (*dyn_item)(void*, size_t) = nullptr;
    // Static arrays: distance between two C++ elements.
    size_t cpp_stride = 0;

    bool is_record() const { return kind == TTypeKind::tkRecord || kind == TTypeKind::tkMRecord; }
    bool is_array() const { return kind == TTypeKind::tkArray || kind == TTypeKind::tkDynArray; }
    bool is_text() const;
    bool is_ordinal_bits() const;  // stored as `size` raw bytes
    // Arrays: number of elements of the object and the address of one.
    size_t length(const void* obj) const;
    void* item(void* obj, size_t i) const;
    const void* item(const void* obj, size_t i) const { return item(const_cast<void*>(obj), i); }
};

// The process-wide registry of descriptors by qualified name (exact match).
// Descriptors register themselves when they are built; the type macros build
// theirs during static initialisation of the file that holds them.
const TypeInfo* find_type_info(std::string_view qualified_name);
void register_type_info(const TypeInfo& info);

// ---------------------------------------------------------------------------
// Built-in descriptors.
const TypeInfo& lstring_type();       // tkLString "RawByteString" (std::string of bytes)
const TypeInfo& wstring_type();       // tkWString "WideString" (std::string, UTF-8)
const TypeInfo& variant_type();       // tkVariant "Variant" (std::string: its text)
const TypeInfo& short_string_type();  // tkString "ShortString" (std::string, at most 255 bytes)
const TypeInfo& datetime_type();      // tkFloat "TDateTime" (double)
// The reference kinds, held as plain bits (RefBits, 16 bytes for tkMethod).
const TypeInfo& reference_type(TTypeKind kind);

struct RefBits {
    uint64_t bits = 0;
};
struct MethodBits {
    uint64_t code = 0;
    uint64_t data = 0;
};

// Fixed-size set of enumeration members: ordinal i is bit i of the bytes read
// as a little-endian integer.
template <typename E, size_t NBytes>
struct TSet {
    std::array<uint8_t, NBytes> bytes{};
    TSet() = default;
    TSet(std::initializer_list<E> items) {
        for (E e : items) include(e);
    }
    void include(E e) { auto i = static_cast<size_t>(e); bytes[i / 8] |= uint8_t(1u << (i % 8)); }
    void exclude(E e) { auto i = static_cast<size_t>(e); bytes[i / 8] &= uint8_t(~(1u << (i % 8))); }
    bool contains(E e) const { auto i = static_cast<size_t>(e); return (bytes[i / 8] >> (i % 8)) & 1u; }
    friend bool operator==(const TSet&, const TSet&) = default;
};

namespace detail {

template <typename T>
void* create_of() { return new T(); }
template <typename T>
void destroy_of(void* p) { delete static_cast<T*>(p); }
template <typename T>
void assign_of(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }
inline std::string* text_of(void* p) { return static_cast<std::string*>(p); }

template <typename T>
void set_ops(TypeInfo& t) {
    t.create = &create_of<T>;
    t.destroy = &destroy_of<T>;
    t.assign = &assign_of<T>;
}

TypeInfo& builtin_slot(TTypeKind kind, const char* name, uint32_t size);
void finish_record(TypeInfo& t);  // stored offsets, size, alignment, managed flag
void finish_enum(TypeInfo& t);
std::string unit_name(const char* unit, const char* name);

}  // namespace detail

// Descriptors of the built-in C++ types, found by overload (and by ADL for
// the types declared with the macros below).
const TypeInfo& orvid_type_info(bool*);
const TypeInfo& orvid_type_info(int8_t*);
const TypeInfo& orvid_type_info(uint8_t*);
const TypeInfo& orvid_type_info(int16_t*);
const TypeInfo& orvid_type_info(uint16_t*);
const TypeInfo& orvid_type_info(int32_t*);
const TypeInfo& orvid_type_info(uint32_t*);
const TypeInfo& orvid_type_info(int64_t*);
const TypeInfo& orvid_type_info(uint64_t*);
const TypeInfo& orvid_type_info(float*);
const TypeInfo& orvid_type_info(double*);
const TypeInfo& orvid_type_info(char*);
const TypeInfo& orvid_type_info(char16_t*);
const TypeInfo& orvid_type_info(std::string*);  // tkUString "string"

template <typename T>
const TypeInfo& type_info_of();

template <typename T>
const TypeInfo& orvid_type_info(std::vector<T>*) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no addressable elements");
    static const TypeInfo info = [] {
        TypeInfo t;
        const TypeInfo& e = type_info_of<T>();
        t.kind = TTypeKind::tkDynArray;
        t.name = "TArray<" + e.qualified_name + ">";
        t.qualified_name = "System." + t.name;
        t.size = 8;
        t.align = 8;
        t.managed = true;
        t.element = &e;
        detail::set_ops<std::vector<T>>(t);
        t.dyn_length = [](const void* p) { return static_cast<const std::vector<T>*>(p)->size(); };
        t.dyn_resize = [](void* p, size_t n) { static_cast<std::vector<T>*>(p)->resize(n); };
        t.dyn_item = [](void* p, size_t i) -> void* { return &(*static_cast<std::vector<T>*>(p))[i]; };
        return t;
    }();
    return info;
}

template <typename T, size_t N>
const TypeInfo& orvid_type_info(std::array<T, N>*) {
    static const TypeInfo info = [] {
        TypeInfo t;
        const TypeInfo& e = type_info_of<T>();
        t.kind = TTypeKind::tkArray;
        t.name = "array[0.." + std::to_string(N ? N - 1 : 0) + "] of " + e.name;
        t.qualified_name = t.name;
        t.size = static_cast<uint32_t>(N) * e.size;
        t.align = e.align;
        t.managed = e.managed;
        t.element = &e;
        t.count = static_cast<uint32_t>(N);
        t.cpp_stride = sizeof(T);
        detail::set_ops<std::array<T, N>>(t);
        return t;
    }();
    return info;
}

template <typename T>
const TypeInfo& type_info_of() {
    return orvid_type_info(static_cast<T*>(nullptr));
}

// Field builders used by ORVID_RECORD_TYPE.
template <typename F>
FieldInfo field_of(const char* name, void* (*access)(void*)) {
    FieldInfo f;
    f.name = name;
    f.type = &type_info_of<F>();
    f.access = access;
    return f;
}
inline FieldInfo field_as(const char* name, const TypeInfo& type, void* (*access)(void*)) {
    FieldInfo f;
    f.name = name;
    f.type = &type;
    f.access = access;
    return f;
}
// A field without a type description: its C++ member is a byte block of the
// stored size (std::array<uint8_t, N>).
template <typename F>
FieldInfo untyped_field(const char* name, void* (*access)(void*)) {
    static_assert(std::is_trivially_copyable_v<F>);
    FieldInfo f;
    f.name = name;
    f.size = sizeof(F);
    f.access = access;
    return f;
}

template <typename T>
TypeInfo make_record_type(const char* unit, const char* name, std::vector<FieldInfo> fields) {
    TypeInfo t;
    t.kind = TTypeKind::tkRecord;
    t.name = name;
    t.qualified_name = detail::unit_name(unit, name);
    t.fields = std::move(fields);
    detail::set_ops<T>(t);
    detail::finish_record(t);
    return t;
}

template <typename E>
TypeInfo make_enum_type(const char* unit, const char* name, std::vector<std::string> members) {
    static_assert(sizeof(E) == 1 || sizeof(E) == 2 || sizeof(E) == 4);
    TypeInfo t;
    t.kind = TTypeKind::tkEnumeration;
    t.name = name;
    t.qualified_name = detail::unit_name(unit, name);
    t.size = sizeof(E);
    t.align = sizeof(E);
    t.members = std::move(members);
    detail::set_ops<E>(t);
    detail::finish_enum(t);
    return t;
}

template <typename S, typename E>
TypeInfo make_set_type(const char* unit, const char* name) {
    TypeInfo t;
    t.kind = TTypeKind::tkSet;
    t.name = name;
    t.qualified_name = detail::unit_name(unit, name);
    t.size = sizeof(S);
    t.align = 1;
    t.element = &type_info_of<E>();
    detail::set_ops<S>(t);
    return t;
}

}  // namespace orvid::base

// ---------------------------------------------------------------------------
// Declaring descriptors next to a type. In the header, inside the type's
// namespace:   ORVID_DECLARE_TYPE(TSettingIdNumber);
// In one .cpp file, inside the same namespace:
//   ORVID_ENUM_TYPE(ebusy_policy, "orvid.settings", "wait", "try_next");
//   ORVID_SET_TYPE(Tlog_kinds, Tlog_kind, "log.interfaces");
//   ORVID_RECORD_TYPE(TSettingIdNumber, "appsettings.core",
//       ORVID_FIELD(id), ORVID_FIELD(number), ORVID_FIELD(enabled));
// The descriptor registers itself (for find_type_info) while the program
// starts; keep it in a .cpp file that the program links for other reasons
// (the one with the type's own code), since an unreferenced object file of a
// static library is never loaded. A type whose name is not a C++ identifier (a generic instance) uses
// ORVID_RECORD_TYPE_NAMED with the name to store.
#define ORVID_DECLARE_TYPE(T) const ::orvid::base::TypeInfo& orvid_type_info(T*)

#define ORVID_TYPE_REGISTRAR_(T)                                                           \
    [[maybe_unused]] static const bool orvid_type_registered_##T =                         \
        (::orvid::base::register_type_info(orvid_type_info(static_cast<T*>(nullptr))), true)

#define ORVID_ENUM_TYPE(T, UNIT, ...)                                                      \
    const ::orvid::base::TypeInfo& orvid_type_info(T*) {                                   \
        static const ::orvid::base::TypeInfo info =                                        \
            ::orvid::base::make_enum_type<T>(UNIT, #T, {__VA_ARGS__});                     \
        return info;                                                                       \
    }                                                                                      \
    ORVID_TYPE_REGISTRAR_(T)

#define ORVID_SET_TYPE(T, E, UNIT)                                                         \
    const ::orvid::base::TypeInfo& orvid_type_info(T*) {                                   \
        static const ::orvid::base::TypeInfo info =                                        \
            ::orvid::base::make_set_type<T, E>(UNIT, #T);                                  \
        return info;                                                                       \
    }                                                                                      \
    ORVID_TYPE_REGISTRAR_(T)

#define ORVID_RECORD_TYPE_NAMED(T, UNIT, NAME, ...)                                        \
    const ::orvid::base::TypeInfo& orvid_type_info(T*) {                                   \
        using OrvidSelf = T;                                                               \
        static const ::orvid::base::TypeInfo info =                                        \
            ::orvid::base::make_record_type<T>(UNIT, NAME, {__VA_ARGS__});                 \
        return info;                                                                       \
    }                                                                                      \
    ORVID_TYPE_REGISTRAR_(T)

#define ORVID_RECORD_TYPE(T, UNIT, ...) ORVID_RECORD_TYPE_NAMED(T, UNIT, #T, __VA_ARGS__)

#define ORVID_FIELD_ACCESS_(F) \
    [](void* r) -> void* { return static_cast<void*>(&static_cast<OrvidSelf*>(r)->F); }
// A field described by its C++ type.
#define ORVID_FIELD(F) ::orvid::base::field_of<decltype(OrvidSelf::F)>(#F, ORVID_FIELD_ACCESS_(F))
// A field with an explicit descriptor (a std::string stored as an 8-bit
// string or a variant, a double stored as a date-time, ...).
#define ORVID_FIELD_AS(F, TYPEINFO) ::orvid::base::field_as(#F, TYPEINFO, ORVID_FIELD_ACCESS_(F))
// A field without a type description (a byte block).
#define ORVID_UNTYPED_FIELD(F) \
    ::orvid::base::untyped_field<decltype(OrvidSelf::F)>(#F, ORVID_FIELD_ACCESS_(F))
