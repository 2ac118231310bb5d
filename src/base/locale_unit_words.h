// src/base/locale_unit_words.h
#pragma once
#include <cstdint>
#include <span>

#include "base/unit_words.h"

namespace orvid::base {

// The built-in unit words of 17 locales, in ascending LCID order.
std::span<const TLocaleDataStrings> locale_data_strings_table();

// The unit words for an LCID: the entry with that LCID, else the entry whose
// LCID equals lcid & 0x4FF (primary language and the lowest sublanguage bit),
// result true; otherwise the invariant English words, result false.
bool find_locale_data_strings(int32_t lcid, TLocaleDataStrings& datas);

}  // namespace orvid::base
