// src/base/unit_words.h
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "base/format.h"

namespace orvid::base {

enum class EDurationType : uint8_t { dt_sec, dt_min, dt_hour, dt_day, dt_month, dt_year };
enum class EComputerSizeType : uint8_t { cst_unit, cst_kilo, cst_mega, cst_giga, cst_tera, cst_peta };

constexpr size_t kDurationTypes = 6;
constexpr size_t kComputerSizeTypes = 6;

// One locale's words for durations, data sizes and data rates, indexed by the
// enumerations above.
struct TLocaleDataStrings {
    int32_t lcid = 0;
    std::array<char16_t, kDurationTypes> durations_chars{};
    std::array<std::string, kDurationTypes> durations_one;
    std::array<std::string, kDurationTypes> durations_many;
    std::array<std::string, kComputerSizeTypes> size_bits;
    std::array<std::string, kComputerSizeTypes> size_bytes;
    std::array<std::string, kComputerSizeTypes> bits_per_sec;
    std::array<std::string, kComputerSizeTypes> bytes_per_sec;

    // Overwrites every field with the invariant English set (lcid 1033).
    void init_invariant();
};

// Sizes in MB for windows and logs: "0.50 MB." below one MB (two decimals), else
// the whole MB truncated ("1536 MB."). The unit word goes through translate.
std::string format_size_mb(int64_t bytes);
std::string format_size_mb(int64_t bytes, const FormatSettings& settings);
// "9999 bps", "10.00 kbps" from 10000, "1.20  mbps" (two blanks) from 1200000.
std::string format_bitrate(int64_t bits_per_second);
std::string format_bitrate(int64_t bits_per_second, const FormatSettings& settings);

}  // namespace orvid::base
