// src/update/update_text.h
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by the update layer (ASCII rules: the texts they
// see are action names, field names, numbers and hexadecimal digests).
namespace orvid::update {

std::string trim_text(std::string_view s);
std::string lower_ascii(std::string_view s);
// Every occurrence of what, without regard to ASCII case, becomes with.
std::string replace_all_nocase(std::string_view text, std::string_view what, std::string_view with);
// A whole decimal integer with an optional sign (surrounding blanks allowed);
// nothing for anything else, overflow included.
std::optional<int64_t> parse_decimal(std::string_view s);

}  // namespace orvid::update
