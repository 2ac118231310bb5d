// src/log/log_format.cpp
#include "log/log_format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"

namespace orvid::log {

namespace {

// Turns dates, times, durations, sizes and exception records into the texts of log lines, and
// reads times and durations back. A date-time is a double counting days; decode_datetime splits it
// through whole milliseconds and the calendar helpers, and format_datetime then writes one piece
// for each token of the format. parse_time walks its format directly and leaves the range checks
// to try_encode_time. The tag texts are built from the tag table and the search keys from the tag
// texts, in the same order. State that outlives a call is the last format cut on a thread, statics
// built on first use, and the locked listener list.
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 in days since 1899-12-30

// Counts days from 1970-01-01 by treating March as the first month, so that a leap day falls at
// the end of its year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 gives 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division in C++ rounds toward zero, so 399 is taken off a negative year first to round down.
    // That keeps yoe in 0..399 and its cast to unsigned valid.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the day of the year counted from 1 March: April is month 1 and (153 * 1 + 2) / 5 is
    // 31, the length of March. Adding -3 to an unsigned month wraps around and comes out as m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras of 146097 days and years starting in March.
// Both must keep the same 719468 shift, or dates would not survive a round trip.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399, where
    // 146000 would already give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 10 and 11 of the March-based year are January and February, which belong to the next
    // calendar year.
    y = static_cast<int>(yy + (m <= 2));
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be in 1..12, since it indexes the table. try_encode_date tests the month earlier
// in the same condition, and short-circuiting keeps a bad one from getting here.
int days_in_month(int y, int m) {
    static const int dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : dm[m - 1];
}

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because format_datetime numbers the weekdays from Sunday as 0. The long names
// below keep the same order.
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Folds ASCII letters without looking at the locale, so the bytes of UTF-8 text outside ASCII pass
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

const LogFormatSettings& log_default_format_settings() {
    static const LogFormatSettings settings;
    return settings;
}

// Leaves dt untouched when it returns false. 1970-01-01 gives 25569, and 29 February is refused in
// 1900 but accepted in 2000.
bool try_encode_date(int year, int month, int day, double& dt) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    dt = static_cast<double>(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kUnixEpochDays);
    return true;
}

// The sum is done in whole milliseconds and divided once: 12:00:00.000 is 43200000 / 86400000 =
// 0.5. The largest sum, 86399999, fits an int. A leap second (60) is refused, and t is then left
// as it was.
bool try_encode_time(int hour, int minute, int second, int ms, double& t) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
        return false;
    t = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + ms) / static_cast<double>(kMsPerDay);
    return true;
}

// An invalid date gives 0, which is also the value of 1899-12-30. Callers that must tell the two
// apart need try_encode_date.
double encode_date(int year, int month, int day) {
    double d = 0;
    try_encode_date(year, month, day, d);
    return d;
}

// Invalid parts give 0, the same as midnight; try_encode_time tells them apart.
double encode_time(int hour, int minute, int second, int ms) {
    double t = 0;
    try_encode_time(hour, minute, second, ms, t);
    return t;
}

void decode_datetime(double dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms) {
    // Rounds to the nearest millisecond, because a fraction of a day is rarely exact in binary and
    // cutting it off could lose a millisecond.
    const int64_t total = std::llround(dt * static_cast<double>(kMsPerDay));
    int64_t days = total / kMsPerDay;
    int64_t rest = total % kMsPerDay;
    // Before the base date the remainder is negative, so a day is borrowed to keep the time of day
    // counting forward. For -0.25, rest goes from -21600000 to 64800000 and days to -1: 18:00 on
    // 1899-12-29.
    if (rest < 0) {
        rest += kMsPerDay;
        days -= 1;
    }
    civil_from_days(days - kUnixEpochDays, year, month, day);
    ms = static_cast<int>(rest % 1000);
    rest /= 1000;
    second = static_cast<int>(rest % 60);
    rest /= 60;
    minute = static_cast<int>(rest % 60);
    hour = static_cast<int>(rest / 60);
}

namespace {

// A date-time format cut into its runs of one letter (or literal text), so
// that formatting a time stamp per log line does not scan the format again.
struct DtToken {
    char kind;         // lower-case letter, '/' or ':', or 0 for literal text
    uint32_t run;      // length of the run
    uint32_t at, len;  // literal text: place in the format
};

// Literal tokens hold offsets into fmt and not text, so they are usable only together with a
// format of the same characters. "hh:nn" becomes h with run 2, ':' with run 1 and n with run 2.
void tokenize_datetime(std::string_view fmt, std::vector<DtToken>& out) {
    out.clear();
    size_t i = 0;
    while (i < fmt.size()) {
        const char c = fmt[i];
        if (c == '"' || c == '\'') {
            size_t j = fmt.find(c, i + 1);
            // A quote that is not closed takes the rest of the format as literal text; i then ends
            // up past the end and the loop stops.
            if (j == std::string_view::npos) j = fmt.size();
            out.push_back({0, 0, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(j - i - 1)});
            i = j + 1;
            continue;
        }
        const char lc = lower(c);
        size_t run = 1;
        while (i + run < fmt.size() && lower(fmt[i + run]) == lc) ++run;
        switch (lc) {
            case 'y': case 'm': case 'd': case 'h': case 'n': case 's': case 'z': case '/': case ':':
                out.push_back({lc, static_cast<uint32_t>(run), 0, 0});
                break;
            default:
                // Other characters are kept as a place in the format, so they come out in their
                // own case although runs are compared in lower case.
                out.push_back({0, 0, static_cast<uint32_t>(i), static_cast<uint32_t>(run)});
                break;
        }
        i += run;
    }
}

}  // namespace

// Expands fmt for dt. Letters work in either case, and m is the month in every position while n is
// the minutes, so "hh:mm" would print the month after the hour.
std::string format_datetime(std::string_view fmt, double dt, const LogFormatSettings& fs) {
    int y, mo, d, h, mi, s, ms;
    decode_datetime(dt, y, mo, d, h, mi, s, ms);
    const int64_t day_number = static_cast<int64_t>(std::floor(dt));
    // The remainder is negative before 1970, so 7 is added before the second modulo. 1969-12-31
    // gives (-1 + 7 + 4) % 7 = 3, Wednesday.
    const int weekday = static_cast<int>(((day_number - kUnixEpochDays) % 7 + 7 + 4) % 7);  // 1970-01-01: Thu
    // The last short format a thread used, cut into runs once (plain data:
    // no construction or guard on the thread-local path).
    struct Cut {
        // A byte is enough for both counts: a cached format has at most 48 characters and 24
        // tokens.
        uint8_t len = 0;
        uint8_t count = 0;
        bool valid = false;
        char fmt[48];
        DtToken tokens[24];
    };
    thread_local Cut cut;
    std::vector<DtToken> long_tokens;
    const DtToken* tokens;
    size_t count;
    // A hit needs equal length and equal bytes. The cached offsets then fit this fmt too, even
    // when it lies at another address.
    if (cut.valid && cut.len == fmt.size() && std::memcmp(cut.fmt, fmt.data(), fmt.size()) == 0) {
        tokens = cut.tokens;
        count = cut.count;
    } else {
        tokenize_datetime(fmt, long_tokens);
        if (fmt.size() <= sizeof cut.fmt && long_tokens.size() <= std::size(cut.tokens)) {
            std::memcpy(cut.fmt, fmt.data(), fmt.size());
            cut.len = static_cast<uint8_t>(fmt.size());
            cut.count = static_cast<uint8_t>(long_tokens.size());
            std::copy(long_tokens.begin(), long_tokens.end(), cut.tokens);
            cut.valid = true;
        }
        // This call uses the vector whether or not the cut was also cached, so a format too long
        // for the cache still works and is just cut again next time.
        tokens = long_tokens.data();
        count = long_tokens.size();
    }
    // Written into a buffer on the stack, then into the result at once.
    char buf[96];
    size_t n = 0;
    std::string out;
    // Flushes the buffer when the piece does not fit, which keeps the output in order. A piece
    // longer than the whole buffer goes straight to the result after that flush.
    auto put = [&](const char* p, size_t len) {
        if (n + len > sizeof buf) {
            out.append(buf, n);
            n = 0;
            if (len > sizeof buf) {
                out.append(p, len);
                return;
            }
        }
        std::memcpy(buf + n, p, len);
        n += len;
    };
    // Writes v with at least `digits` digits: 7 with 2 gives "07", 250 with 1 gives "250". Values
    // under 1000 avoid a temporary string; a four-digit year takes the path below.
    auto put_number = [&](int64_t v, uint32_t digits) {
        if (v >= 0 && v < 1000 && digits <= 3) {
            char b[3];
            size_t k = 0;
            if (v >= 100 || digits == 3) b[k++] = static_cast<char>('0' + v / 100);
            if (v >= 10 || digits >= 2) b[k++] = static_cast<char>('0' + v / 10 % 10);
            b[k++] = static_cast<char>('0' + v % 10);
            put(b, k);
            return;
        }
        std::string t = std::to_string(v);
        while (t.size() < digits) t.insert(t.begin(), '0');
        put(t.data(), t.size());
    };
    auto put_cstr = [&](const char* t) { put(t, std::strlen(t)); };
    for (size_t i = 0; i < count; ++i) {
        const DtToken& t = tokens[i];
        switch (t.kind) {
            case 0: put(fmt.data() + t.at, t.len); break;
            case 'y':
                if (t.run <= 2) put_number(y % 100, 2);
                else put_number(y, 4);
                break;
            case 'm':
                if (t.run <= 2) put_number(mo, t.run);
                else if (t.run == 3) put_cstr(kShortMonths[mo - 1]);
                else put_cstr(kLongMonths[mo - 1]);
                break;
            case 'd':
                if (t.run <= 2) put_number(d, t.run);
                else if (t.run == 3) put_cstr(kShortDays[weekday]);
                else put_cstr(kLongDays[weekday]);
                break;
            case 'h': put_number(h, t.run == 1 ? 1 : 2); break;
            case 'n': put_number(mi, t.run == 1 ? 1 : 2); break;
            case 's': put_number(s, t.run == 1 ? 1 : 2); break;
            // Three or more letters pad to three digits and fewer do not pad, so 5 ms prints as
            // "005" or "5".
            case 'z': put_number(ms, t.run >= 3 ? 3 : 1); break;
            case '/':
                for (uint32_t k = 0; k < t.run; ++k) put(&fs.DateSeparator, 1);
                break;
            case ':':
                for (uint32_t k = 0; k < t.run; ++k) put(&fs.TimeSeparator, 1);
                break;
        }
    }
    out.append(buf, n);
    return out;
}

// Matches the whole text against fmt after trimming blanks at both ends. Parts missing from the
// format count as 0, and `time` is not written when matching or the range check fails.
bool parse_time(std::string_view text, std::string_view fmt, const LogFormatSettings& fs, double& time) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    int h = 0, mi = 0, s = 0, ms = 0;
    size_t p = 0, i = 0;
    // Takes digits up to the limit and fails if there are none. "h" and "hh" therefore both accept
    // "9" and "09", and with "hhnn" the text "0915" splits into 9 and 15.
    auto read_num = [&](size_t max_digits, int& v) -> bool {
        size_t n = 0;
        v = 0;
        while (p < text.size() && n < max_digits && text[p] >= '0' && text[p] <= '9') {
            v = v * 10 + (text[p] - '0');
            ++p;
            ++n;
        }
        return n > 0;
    };
    while (i < fmt.size()) {
        const char lc = lower(fmt[i]);
        size_t run = 1;
        while (i + run < fmt.size() && lower(fmt[i + run]) == lc) ++run;
        bool ok = true;
        switch (lc) {
            case 'h': ok = read_num(2, h); break;
            case 'n': ok = read_num(2, mi); break;
            case 's': ok = read_num(2, s); break;
            case 'z': {
                const size_t start = p;
                ok = read_num(3, ms);
                // "zzz" insists on three digits, so ".5" is not silently read as 5 ms; a shorter
                // run accepts it as just that.
                if (ok && run >= 3 && p - start < 3) ok = false;
                break;
            }
            default:
                for (size_t k = 0; k < run && ok; ++k) {
                    char expect = fmt[i + k] == ':' ? fs.TimeSeparator : fmt[i + k];
                    ok = p < text.size() && text[p] == expect;
                    ++p;
                }
                break;
        }
        if (!ok) return false;
        i += run;
    }
    // Text left over after the format is a mismatch, not something to ignore.
    if (p != text.size()) return false;
    return try_encode_time(h, mi, s, ms, time);
}

// Rows must stay in the order of Log_info_item, since they are looked up by its values. The empty
// row at the end stands at index nb_info_items.
const std::array<log_item_fmt, nb_info_items + 1> kLogItemFmt = {{
    {"index", 6}, {"depth", 2}, {"indent", 0}, {"group", 12}, {"category", 8}, {"id", 6},
    {"thread_id", 4}, {"type", 12}, {"ticks", 19}, {"ticks_relative", 19}, {"date", 10},
    {"date_short", 7}, {"time", 12}, {"time_short", 8}, {"time_relative", 12}, {"last_date", 10},
    {"last_date_short", 6}, {"last_time", 12}, {"last_time_short", 8}, {"last_time_relative", 12},
    {"duration", 0}, {"repeat_count", 6}, {"add_count", 6}, {"text", 0}, {"text_indent", 0},
    {"pid", 4}, {"module", 0}, {"context", 0}, {"child_count", 6}, {"chrono_microseconds", 10},
    {"chrono_milliseconds", 7}, {"chrono_seconds", 4}, {"chrono_time", 12}, {"chrono_time_short", 8},
    {"chrono_percent", 6}, {"", 0},
}};

const std::array<std::string, nb_info_items>& log_tag_texts() {
    static const std::array<std::string, nb_info_items> tags = [] {
        std::array<std::string, nb_info_items> t;
        for (int i = 0; i < nb_info_items; ++i) t[i] = std::string("{") + kLogItemFmt[i].name + "}";
        return t;
    }();
    return tags;
}

const base::TMultiReplaceKeys& log_tag_keys() {
    static const base::TMultiReplaceKeys keys(
        std::vector<std::string>(log_tag_texts().begin(), log_tag_texts().end()), false);
    return keys;
}

std::string log_duration_text(double span) {
    // Written as a negated test so that NaN, for which each comparison is false, also becomes 0
    // along with negative spans.
    if (!(span > 0)) span = 0;
    const int64_t total = std::llround(span * static_cast<double>(kMsPerDay));
    const int64_t days = total / kMsPerDay;
    int64_t rest = total % kMsPerDay;
    const int64_t ms = rest % 1000;
    rest /= 1000;
    const int64_t sec = rest % 60;
    rest /= 60;
    const int64_t min = rest % 60;
    const int64_t hours = rest / 60;
    std::string text;
    // Puts the new part in front, so adding from milliseconds up to days yields the largest unit
    // first. Units that are 0 are left out: 0.5 gives "12 hour(s)".
    auto put = [&](int64_t v, const char* unit) {
        std::string part = std::to_string(v) + " " + unit;
        text = text.empty() ? part : part + " " + text;
    };
    if (ms != 0) put(ms, "millisecond(s)");
    if (sec != 0 && total >= 1000) put(sec, "second(s)");
    if (min != 0 && total >= 60'000) put(min, "minute(s)");
    if (hours != 0 && total >= 3'600'000) put(hours, "hour(s)");
    if (days >= 1) put(days, "day(s)");
    return text.empty() ? "0 second" : text;
}

// Sums number and unit pairs from left to right: "2 hour(s) 30 minute(s)" gives 2/24 + 30/1440,
// about 0.104. It stops with the sum so far at an unknown word, at a number without a unit, or
// after milliseconds.
double log_duration_from_text(std::string_view text) {
    static const struct {
        const char* word;
        double days;
    } units[] = {
        {"day", 1.0}, {"hour", 1.0 / 24}, {"minute", 1.0 / 1440}, {"second", 1.0 / 86400},
        {"millisecond", 1.0 / 86400000},
    };
    double result = 0;
    size_t p = 0;
    for (;;) {
        while (p < text.size() && !(text[p] >= '0' && text[p] <= '9')) ++p;
        if (p >= text.size()) return result;
        // A count too long for 64 bits stays at the largest one (the text
        // comes from a file).
        int64_t n = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            const int d = text[p++] - '0';
            // The limit is tested before multiplying, because signed overflow would be undefined.
            n = n > (std::numeric_limits<int64_t>::max() - d) / 10 ? std::numeric_limits<int64_t>::max() : n * 10 + d;
        }
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
        if (p >= text.size()) return result;
        const std::string_view rest = text.substr(p);
        bool matched = false;
        for (const auto& u : units) {
            const std::string_view w(u.word);
            if (rest.size() < w.size()) continue;
            bool eq = true;
            for (size_t k = 0; k < w.size() && eq; ++k) eq = lower(rest[k]) == w[k];
            if (!eq) continue;
            // "millisecond" also begins with... nothing else here, but "minute"
            // must not swallow "millisecond": the words differ at their third letter.
            result += static_cast<double>(n) * u.days;
            if (w == "millisecond") return result;
            matched = true;
            break;
        }
        if (!matched) return result;
        while (p < text.size() && text[p] != ' ') ++p;
        if (p >= text.size()) return result;
    }
}

std::string log_size_mb_text(int64_t bytes, std::string_view decimal_separator) {
    const double n = static_cast<double>(bytes) / 1048576.0;
    base::FormatSettings fs;
    fs.decimal_separator = std::string(decimal_separator);
    // From 1 MiB up the fraction is cut off and not rounded: 1572864 bytes, 1.5 MiB, print as 1.
    if (bytes >= 1048576) return base::format("%u %s", {static_cast<int64_t>(n), "Mb."}, fs);
    return base::format("%1.2g %s", {n, "Mb."}, fs);
}

std::string exception_record_text(const TExceptionRecord& r) {
    std::string s = base::format("Exception:code=0x%.8xh,flags=%u,address=0x%xh,nb_parameters=%u",
                                 {static_cast<int64_t>(r.ExceptionCode), static_cast<int64_t>(r.ExceptionFlags),
                                  base::TVarRec::int64(static_cast<int64_t>(r.ExceptionAddress)), static_cast<int64_t>(r.NumberParameters)});
    if (r.NumberParameters != 0) {
        s += ",parameters=[";
        // The record's count may exceed its array of 15, so the loop is capped. The nb_parameters
        // text above still shows the count as given.
        const uint32_t n = r.NumberParameters > 15 ? 15 : r.NumberParameters;
        for (uint32_t i = 0; i < n; ++i) {
            if (i) s += ",";
            // Values are printed as signed, so a parameter with all 64 bits set appears as -1.
            s += std::to_string(static_cast<int64_t>(r.ExceptionInformation[i]));
        }
        s += "]";
    }
    return s;
}

namespace {
std::mutex g_listener_lock;
std::vector<const void*> g_listeners;
}  // namespace

// Compares addresses without following them and removes the first match, so a listener held twice
// keeps one entry. Null empties the list and returns true even if it was already empty.
bool remove_exception_listener(const void* listener) {
    std::lock_guard<std::mutex> lock(g_listener_lock);
    if (listener == nullptr) {
        g_listeners.clear();
        return true;
    }
    for (auto it = g_listeners.begin(); it != g_listeners.end(); ++it) {
        if (*it == listener) {
            g_listeners.erase(it);
            return true;
        }
    }
    return false;
}

// Width is counted in UTF-16 units and not bytes: "é" is two bytes but one unit, so a width of 4
// adds three spaces.
std::string pad_right(std::string_view text, int width) {
    std::string s(text);
    const int len = static_cast<int>(base::utf16_length(text));
    if (width > 0 && len < width) s.append(static_cast<size_t>(width - len), ' ');
    return s;
}

}  // namespace orvid::log
