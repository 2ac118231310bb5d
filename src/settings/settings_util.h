// src/settings/settings_util.h
#pragma once
// Small helpers shared by the settings sources.
#include <cstdint>
#include <string>

#include "base/tvalue.h"

namespace orvid::settings {

std::string trim_text(const std::string& s);
std::string lower_ascii(const std::string& s);
// Unicode lower case.
std::string lower_text(const std::string& s);
std::string unquote_text(const std::string& s);
// Whole text (blanks allowed around) as a decimal 64-bit integer.
bool parse_int64_text(const std::string& s, int64_t& out);
// Split at the first "=" after the first character; value trimmed and
// unquoted. False without one.
bool split_name_value_text(const std::string& text, std::string& name, std::string& value);

std::string json_string(const base::json& j, const char* key);
int64_t json_int(const base::json& j, const char* key);

// tvalue_equals, where two empty values are equal too.
bool values_equal(const base::TValue& a, const base::TValue& b, bool same_kind_only);

// A value rebuilt from a JSON object with "tk" when its type can be found
// (built-in kinds, or records and arrays by their qualified names).
bool value_from_typed_json(const base::json& j, base::TValue& out);

}  // namespace orvid::settings
