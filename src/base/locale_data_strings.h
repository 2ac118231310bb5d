// src/base/locale_data_strings.h
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace orvid::base {

// Duration units, in the order the unit tables are indexed.
enum class EDurationType : uint8_t { dt_sec, dt_min, dt_hour, dt_day, dt_month, dt_year };

// Size prefixes from none to peta, in the order the unit tables are indexed.
enum class EComputerSizeType : uint8_t { cst_unit, cst_kilo, cst_mega, cst_giga, cst_tera, cst_peta };

// One locale's unit words. Each duration letter is one character held as
// UTF-8 (it may take several bytes: "秒").
struct TLocaleDataStrings {
    int32_t lcid = 0;
    std::array<std::string, 6> durations_chars;
    std::array<std::string, 6> durations_one;
    std::array<std::string, 6> durations_many;
    std::array<std::string, 6> size_bits;
    std::array<std::string, 6> size_bytes;
    std::array<std::string, 6> bits_per_sec;
    std::array<std::string, 6> bytes_per_sec;

    // Overwrites every field with the invariant English set.
    void init_invariant() {
        lcid = 1033;
        durations_chars = {"s", "m", "h", "d", "M", "y"};
        durations_one = {"second", "minute", "hour", "day", "month", "year"};
        durations_many = {"seconds", "minutes", "hours", "days", "months", "years"};
        size_bits = {"b", "kb", "mb", "gb", "tb", "pb"};
        size_bytes = {"B", "kB", "mB", "gB", "tB", "pB"};
        bits_per_sec = {"b/s", "kb/s", "mb/s", "gb/s", "tb/s", "pb/s"};
        bytes_per_sec = {"B/s", "kB/s", "mB/s", "gB/s", "tB/s", "pB/s"};
    }
};

}  // namespace orvid::base
