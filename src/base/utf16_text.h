// src/base/utf16_text.h
#pragma once
#include <string>
#include <string_view>

#include "base/utf16.h"

namespace orvid::base {

// Unicode lower-case mapping, independent of the user's locale.
std::string unicode_lower(std::string_view text);

}  // namespace orvid::base
