/*
 * Holds the invariant English unit words and formats byte counts and bit rates for display. The
 * two formatters choose unit and precision by comparing the raw integer with fixed thresholds,
 * then pass number and translated unit word to format. The overloads without settings forward to
 * the full ones with default_format_settings().
 */
#include "base/unit_words.h"

#include "base/core_interfaces.h"

namespace orvid::base {

// Array order must follow EDurationType and EComputerSizeType, which index it; "M" is month
// because "m" is already minute.
void TLocaleDataStrings::init_invariant() {
    lcid = 1033;
    durations_chars = {u's', u'm', u'h', u'd', u'M', u'y'};
    durations_one = {"second", "minute", "hour", "day", "month", "year"};
    durations_many = {"seconds", "minutes", "hours", "days", "months", "years"};
    size_bits = {"b", "kb", "mb", "gb", "tb", "pb"};
    size_bytes = {"B", "kB", "mB", "gB", "tB", "pB"};
    bits_per_sec = {"b/s", "kb/s", "mb/s", "gb/s", "tb/s", "pb/s"};
    bytes_per_sec = {"B/s", "kB/s", "mB/s", "gB/s", "tB/s", "pB/s"};
}

std::string format_size_mb(int64_t bytes, const FormatSettings& settings) {
    const double v = static_cast<double>(bytes) / 1048576.0;
    if (bytes < 1048576) return format("%.2f %s", {v, translate("MB.")}, settings);
    return format("%u %s", {static_cast<int64_t>(v), translate("MB.")}, settings);
}

std::string format_size_mb(int64_t bytes) { return format_size_mb(bytes, default_format_settings()); }

// Rates divide by powers of 1000, sizes above by 1048576: 1500000 gives 1.50.
std::string format_bitrate(int64_t bps, const FormatSettings& settings) {
    if (bps < 10000) return format("%d %s", {bps, translate("bps")}, settings);
    if (bps < 1200000) return format("%.2f %s", {bps / 1000.0, translate("kbps")}, settings);
    return format("%.2f  %s", {bps / 1000000.0, translate("mbps")}, settings);
}

std::string format_bitrate(int64_t bps) { return format_bitrate(bps, default_format_settings()); }

}  // namespace orvid::base
