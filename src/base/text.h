// src/base/text.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/var_rec.h"

namespace orvid::base {

// Small text routines: number parsing, ordering, version comparison, string
// lists, entropy, name=value splitting, padding and tolerant formatting.
// Texts are UTF-8; lengths, widths and character counts are UTF-16 code units
// so that results match the rules written for UTF-16 text. All routines are
// re-entrant and raise nothing of their own.

// Reads an integer after blanks and any number of signs ("$" or "0x" for
// hexadecimal, wrapping in 64 bits). *end (when given) is the index after the
// last digit, or 0 when no digit was read. Reading stops at a NUL.
int64_t parse_int(std::string_view text, size_t* end);

// Byte-wise ordering; the "text" form folds "a".."z" onto upper case.
int ansi_compare_text(std::string_view a, std::string_view b);
int ansi_compare_str(std::string_view a, std::string_view b);

// "-5", "-4", "-3", "0", "1" for (prefixes of) private, alpha, beta, rc,
// release; the part itself otherwise.
std::string version_word_rank(std::string_view part);
// < 0 when a is the older version, 0 when equal, > 0 when newer.
int compare_versions(std::string_view a, std::string_view b);

bool find_in_string_array(std::string_view text, const std::vector<std::string>& list, int32_t& index,
                          bool case_sensitive);
bool string_in_array(std::string_view text, const std::vector<std::string>& list, bool case_sensitive);
bool array_remove_string(std::string_view text, std::vector<std::string>& list, bool case_sensitive);
bool array_add_unique(std::string_view text, std::vector<std::string>& list, bool case_sensitive);

// Shannon entropy in bits per UTF-16 unit.
double text_entropy(std::string_view text);

// Splits at the first separator after the first character; see the rules in
// text.cpp. False (name empty, value = text) without such a separator.
bool split_name_value(std::string_view text, std::string& name, std::string& value, char16_t separator,
                      bool unquote);

// Widens text to width units with the fill: align 0 left, 1 centre, 2 right;
// any other align returns text unchanged.
std::string pad_string(std::string_view text, int32_t width, int32_t align, std::string_view fill);

// The system formatter's result, or tolerant_format's when the format does not
// fit its arguments (EConvertError); other errors pass on.
std::string safe_format(std::string_view fmt, const TVarRecArray& args);
// Formats like the system formatter but never fails: each specifier takes the
// default text of its argument (or "[arg. out of range]"); "%%" gives "%"
// and takes no argument.
std::string tolerant_format(std::string_view fmt, const TVarRecArray& args);
// The default text form of one argument.
std::string varrec_default_text(const TVarRec& v);

}  // namespace orvid::base
