// src/base/var_rec.h
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvid::base {

// The kinds of a typed argument. The numbers are stored in log files and must
// never change.
enum class VarKind : uint8_t {
    Integer = 0,        // 32-bit signed
    Boolean = 1,
    Char = 2,           // 8-bit character
    Extended = 3,       // double
    ShortString = 4,    // up to 255 bytes
    Pointer = 5,        // held as a number, never dereferenced
    PChar = 6,          // zero-terminated 8-bit text
    Object = 7,         // held as a number
    Class = 8,          // held as a number
    WideChar = 9,       // UTF-16 code unit
    PWideChar = 10,     // zero-terminated UTF-16 text (held here as UTF-8)
    AnsiString = 11,    // 8-bit string
    Currency = 12,      // 64-bit fixed point, value x 10000
    Variant = 13,       // held as its text form
    Interface = 14,     // held as a number
    WideString = 15,    // held as UTF-8
    Int64 = 16,
    UnicodeString = 17, // held as UTF-8
};

// One typed argument of a format text. It always owns its value: copying a
// TVarRec is the "owned copy" of the argument. Integer-like kinds keep their
// value in `i` (Integer, Boolean, Char, WideChar, Pointer, Object, Class,
// Interface, Int64, and Currency as value x 10000), Extended in `d`, and every
// text kind in `s` (UTF-8 for the UTF-16 kinds, raw bytes for the 8-bit ones).
struct TVarRec {
    VarKind kind = VarKind::Integer;
    int64_t i = 0;
    double d = 0.0;
    std::string s;

    TVarRec() = default;

    // Integers: values that fit 32 signed bits are Integer, others Int64
    // (as the original argument lists did for unsigned and 64-bit values).
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char> && !std::is_same_v<T, char16_t> &&
                                   !std::is_same_v<T, char32_t>,
                               int> = 0>
    TVarRec(T v) {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
            kind = VarKind::Integer;
            i = v;
        } else if constexpr (!std::is_signed_v<T> && sizeof(T) < 4) {
            kind = VarKind::Integer;
            i = v;
        } else {
            kind = VarKind::Int64;
            i = static_cast<int64_t>(v);
        }
    }
    TVarRec(bool v) : kind(VarKind::Boolean), i(v ? 1 : 0) {}            // NOLINT
    TVarRec(char v) : kind(VarKind::Char), i(static_cast<uint8_t>(v)) {}  // NOLINT
    TVarRec(char16_t v) : kind(VarKind::WideChar), i(v) {}                // NOLINT
    TVarRec(double v) : kind(VarKind::Extended), d(v) {}                  // NOLINT
    TVarRec(float v) : kind(VarKind::Extended), d(v) {}                   // NOLINT
    TVarRec(const char* v) : kind(VarKind::UnicodeString), s(v ? v : "") {}       // NOLINT
    TVarRec(std::string v) : kind(VarKind::UnicodeString), s(std::move(v)) {}     // NOLINT
    TVarRec(std::string_view v) : kind(VarKind::UnicodeString), s(v) {}           // NOLINT

    // Explicit makers for the kinds that have no natural C++ type.
    static TVarRec integer(int32_t v) { return TVarRec(v); }
    static TVarRec int64(int64_t v) { TVarRec r; r.kind = VarKind::Int64; r.i = v; return r; }
    static TVarRec pointer(uint64_t v) { return number_kind(VarKind::Pointer, v); }
    static TVarRec object(uint64_t v) { return number_kind(VarKind::Object, v); }
    static TVarRec class_ref(uint64_t v) { return number_kind(VarKind::Class, v); }
    static TVarRec interface_ref(uint64_t v) { return number_kind(VarKind::Interface, v); }
    static TVarRec currency(int64_t value_x10000) { return number_kind(VarKind::Currency, static_cast<uint64_t>(value_x10000)); }
    static TVarRec text(VarKind k, std::string v) { TVarRec r; r.kind = k; r.s = std::move(v); return r; }

    bool is_text() const {
        switch (kind) {
            case VarKind::ShortString: case VarKind::PChar: case VarKind::PWideChar:
            case VarKind::AnsiString: case VarKind::Variant: case VarKind::WideString:
            case VarKind::UnicodeString: return true;
            default: return false;
        }
    }

    friend bool operator==(const TVarRec& a, const TVarRec& b) {
        return a.kind == b.kind && a.i == b.i && (a.d == b.d || (a.d != a.d && b.d != b.d)) && a.s == b.s;
    }

private:
    static TVarRec number_kind(VarKind k, uint64_t v) { TVarRec r; r.kind = k; r.i = static_cast<int64_t>(v); return r; }
};

// An owned argument list.
using TVarRecArray = std::vector<TVarRec>;
// What format routines take: `translate_fmt("%d %s", {3, "x"})`.
using Args = std::initializer_list<TVarRec>;

}  // namespace orvid::base
