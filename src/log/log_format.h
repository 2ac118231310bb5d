// src/log/log_format.h
#pragma once
// Date, time and number formats of log lines, the tags of line templates and
// the small value texts (durations, sizes, exception records).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/key_replace.h"

namespace orvid::log {

// The date, time and number formats with which log lines are expanded.
// Format strings use the Delphi letters: yyyy yy mmmm mmm mm m dddd ddd dd d
// hh h nn n ss s zzz z, text in quotes copied, "/" the date separator and
// ":" the time separator; month and day names are English.
struct LogFormatSettings {
    std::string LongDateFormat = "yyyy-mm-dd";
    std::string ShortDateFormat = "dd mmm";
    std::string LongTimeFormat = "hh:nn:ss.zzz";
    std::string ShortTimeFormat = "hh:nn:ss";
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string DecimalSeparator = ".";
    std::string ThousandSeparator = ",";
    friend bool operator==(const LogFormatSettings&, const LogFormatSettings&) = default;
};

// The formats used when an event belongs to no root log ("en-US" with the
// log's four date and time formats); built at logging start-up.
const LogFormatSettings& log_default_format_settings();
// The indent that goes with them.
inline constexpr int kDefaultGroupIndent = 4;

// Date-times are days since 1899-12-30 (fractions for the time of day).
double encode_date(int year, int month, int day);
double encode_time(int hour, int minute, int second, int ms);
bool try_encode_date(int year, int month, int day, double& dt);
bool try_encode_time(int hour, int minute, int second, int ms, double& t);
void decode_datetime(double dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);
// FormatDateTime over the letters above.
std::string format_datetime(std::string_view fmt, double dt, const LogFormatSettings& fs);
// Reads a time written with `fmt` (hh, h, nn, n, ss, s, zzz, z and literal
// separators); false when the text does not fit. Returns the fraction of a day.
bool parse_time(std::string_view text, std::string_view fmt, const LogFormatSettings& fs, double& time);

// The tags of line templates.
enum Log_info_item : uint8_t {
    lii_index, lii_depth, lii_indent, lii_group, lii_category, lii_id, lii_thread_id, lii_type, lii_ticks,
    lii_ticks_relative, lii_date, lii_date_short, lii_time, lii_time_short, lii_time_relative, lii_last_date,
    lii_last_date_short, lii_last_time, lii_last_time_short, lii_last_time_relative, lii_duration,
    lii_repeat_count, lii_add_count, lii_text, lii_indent_text, lii_pid, lii_module, lii_context,
    lii_child_count, lii_chrono_microseconds, lii_chrono_milliseconds, lii_chrono_seconds, lii_chrono_time,
    lii_chrono_time_short, lii_chrono_percent, nb_info_items
};
struct log_item_fmt {
    const char* name;
    int32_t width;
};
extern const std::array<log_item_fmt, nb_info_items + 1> kLogItemFmt;
// "{" + name + "}" of the 35 tags, in enumeration order.
const std::array<std::string, nb_info_items>& log_tag_texts();
// The same, as the searched strings with which line templates are filled
// (case-sensitive; an occurrence's index is its Log_info_item).
const base::TMultiReplaceKeys& log_tag_keys();

// "1 day(s) 2 hour(s) 250 millisecond(s)"; "0 second" for nothing.
std::string log_duration_text(double span);
// The reverse; never fails (no digit gives 0).
double log_duration_from_text(std::string_view text);
// "3 Mb." / "0.5 Mb." (decimal separator of the given settings).
std::string log_size_mb_text(int64_t bytes, std::string_view decimal_separator = ".");

// A copy of an operating-system exception record (the 64-bit layout). The
// nested-record pointer is kept as a bare value and never followed.
struct TExceptionRecord {
    uint32_t ExceptionCode = 0;
    uint32_t ExceptionFlags = 0;
    uint64_t ExceptionRecord = 0;
    uint64_t ExceptionAddress = 0;
    uint32_t NumberParameters = 0;
    uint32_t padding = 0;
    uint64_t ExceptionInformation[15] = {};
};
static_assert(sizeof(TExceptionRecord) == 152);
// "Exception:code=0xC0000005h,flags=0,address=0x12ABh,nb_parameters=2,parameters=[1,0]"
std::string exception_record_text(const TExceptionRecord& record);

// The exception listeners (nothing in this system adds one; the list exists
// from logging start-up to shut-down). A nil listener empties the list.
bool remove_exception_listener(const void* listener);

// The template of a log line padded to `width` on the right (never cut).
std::string pad_right(std::string_view text, int width);

}  // namespace orvid::log
