// src/base/format.h
#pragma once
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/var_rec.h"

namespace orvid::base {

// Number formatting choices for texts meant for people.
struct FormatSettings {
    // Written by %f, %g and %e between the integer and the fraction digits.
    std::string decimal_separator = ".";
};

// The settings read from the user's regional settings (LC_NUMERIC of the
// environment) once, at runtime start-up; "." until then or when nothing is set.
const FormatSettings& default_format_settings();
// Reads the user's settings again; runtime_startup calls it once.
void load_default_format_settings();

// The invariant settings ("." as decimal separator): for files and command lines.
const FormatSettings& invariant_format_settings();

// Formats `fmt` with the typed arguments, Delphi style. A specifier is
//   % [index ":"] ["-"] [width] ["." precision] type
// where index, width and precision are decimal numbers or "*" (taken from the
// next Integer argument); a width written with a leading 0 pads numbers with
// zeros. After an indexed specifier the following ones continue with the next
// argument. Types:
//   d  Integer/Int64, signed decimal; precision = minimum digits
//   u  Integer/Int64, unsigned decimal (an Integer as 32-bit unsigned)
//   x  Integer/Int64, upper-case hexadecimal; precision = minimum digits
//   s  any text kind, Char, WideChar; precision = maximum characters
//   f  Extended/Currency, fixed; precision = decimals (default 2)
//   e  Extended/Currency, scientific d.dddE+ddd; precision = digits (default 15)
//   g  Extended/Currency, shortest of fixed and scientific; precision =
//      significant digits (default 15)
//   p  Pointer, 16 upper-case hexadecimal digits
//   %% a percent sign
// A specifier without an argument, with an argument of another kind, or that is
// malformed raises EConvertError; nothing is ever handed to printf.
// Thread-safe: no shared state.
std::string format(std::string_view fmt, std::span<const TVarRec> args, const FormatSettings& settings);
std::string format(std::string_view fmt, Args args, const FormatSettings& settings);
// The same with default_format_settings().
std::string format(std::string_view fmt, std::span<const TVarRec> args);
std::string format(std::string_view fmt, Args args);

// The arguments a format text asks for, without formatting it: for each
// argument index its specifiers use, the kind of argument they take: 'i'
// (d, u, x), 'w' (a "*" width or precision, an Integer), 's', 'f' (f, e, g)
// or 'p'. False (kinds empty) for a malformed text, or one that asks one
// argument for two kinds.
bool format_argument_kinds(std::string_view fmt, std::map<size_t, char>& kinds);
// Whether two format texts take the same arguments in the same kinds (widths,
// precisions, order and the text around may differ); two texts that are both
// malformed count as the same.
bool same_format_arguments(std::string_view a, std::string_view b);

// Strict conversion of a decimal number written with "." (an optional sign, digits,
// fraction, exponent); surrounding text, "nan", "inf" and hexadecimal forms are
// refused. False leaves `value` untouched.
bool parse_invariant_double(std::string_view text, double& value);

}  // namespace orvid::base
