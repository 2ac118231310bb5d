// src/base/highres_time.h
#pragma once
#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::base {

// ---- Tick source ------------------------------------------------------------
// Time is counted in ticks of 100 ns of CLOCK_MONOTONIC. The source is
// process-wide and can be replaced (tests install a manual clock so that
// time-outs and estimates are checked without sleeping).

constexpr int64_t kHRFrequency = 10'000'000;

// Ticks per second: always kHRFrequency.
int64_t hr_frequency();
// The current counter value, from the installed source.
int64_t hr_ticks();
// Sleeps the calling thread (0 yields), through the installed source.
void hr_sleep(uint32_t ms);

// The system's counter: CLOCK_MONOTONIC in 100 ns ticks.
int64_t monotonic_ticks();

struct TickSource {
    int64_t (*now)() = nullptr;
    void (*sleep_ms)(uint32_t) = nullptr;
};
// Installs a source ({} restores the system clock and the real sleep) and
// returns the previous one.
TickSource set_tick_source(TickSource source);

// A clock that moves only when told to, or by the time a thread asks to sleep
// (a sleep returns at once having advanced the clock). Installs itself for its
// lifetime; one at a time per process.
class ManualTickSource {
public:
    explicit ManualTickSource(int64_t start_ticks = 1'000'000 * kHRFrequency);
    ~ManualTickSource();
    ManualTickSource(const ManualTickSource&) = delete;
    ManualTickSource& operator=(const ManualTickSource&) = delete;
    void advance(int64_t ticks);
    void advance_ms(int64_t ms) { advance(ms * (kHRFrequency / 1000)); }
    void set(int64_t ticks);
    int64_t now() const;
    // Milliseconds asked for by hr_sleep since the clock was installed.
    uint64_t slept_ms() const;
    // Number of hr_sleep calls since the clock was installed.
    uint64_t sleep_calls() const;

private:
    TickSource previous_;
};

// The local date-time now, in days since 1899-12-30.
double local_datetime_now();

// ---- Time stamps --------------------------------------------------------------

// A count of counter ticks: a point in time (a counter value) or a duration (a
// difference of two). Arithmetic is done without undefined behaviour: products
// that do not fit 64 bits are computed wider.
struct THRTimeStamp {
    int64_t Ticks = 0;

    static int64_t GetTimeStamp();
    static THRTimeStamp Now();
    static double OneTickAsDateTime();
    static THRTimeStamp InitMilliseconds(double nbmilli);
    static THRTimeStamp InitSeconds(double nbsec);
    static THRTimeStamp InitMinutes(double nbmin);
    static THRTimeStamp InitHours(double nbhour);
    static THRTimeStamp InitDays(double nbday);

    static THRTimeStamp Create(int64_t ATicks);
    static THRTimeStamp Create(int32_t Hours, int32_t Minutes, int32_t Seconds);
    static THRTimeStamp Create(int32_t Days, int32_t Hours, int32_t Minutes, int32_t Seconds);
    static THRTimeStamp Create(int32_t Days, int32_t Hours, int32_t Minutes, int32_t Seconds, int32_t Milliseconds);
    // Up to four ":"-separated fields from the right: seconds, minutes, hours,
    // days, each a decimal number with "." ("1:30.5" is 90.5 s). A field that is
    // no finite number raises EConvertError
    // 'string "<s>" doesn't represent a timestamp'.
    static THRTimeStamp Create(std::string_view s);

    void SetNow();
    void SetZero();
    void SetMilliseconds(double x);
    void SetSeconds(double x);

    THRTimeStamp AddMilliseconds(int32_t aValue) const;
    THRTimeStamp AddSeconds(int32_t aValue) const;
    THRTimeStamp AddMinutes(int32_t aValue) const;
    THRTimeStamp AddHours(int32_t aValue) const;
    THRTimeStamp AddDays(int32_t aValue) const;
    THRTimeStamp AddYear(int32_t aValue) const;
    THRTimeStamp AddMilliseconds(double aValue) const;
    THRTimeStamp AddSeconds(double aValue) const;
    THRTimeStamp AddMinutes(double aValue) const;
    THRTimeStamp AddHours(double aValue) const;
    THRTimeStamp AddDays(double aValue) const;
    THRTimeStamp AddYear(double aValue) const;

    THRTimeStamp ElapsedSince(THRTimeStamp aTime) const;
    // Current counter value minus this stamp taken as a start point.
    THRTimeStamp GetElapsed() const;
    double GetSecondsFloat() const;
    double GetMinutesFloat() const;
    double GetHoursFloat() const;
    double GetDaysFloat() const;
    double GetMicroseconds() const;
    int64_t GetMilliseconds() const;
    int64_t GetSeconds() const;
    // Milliseconds clamped to 0 .. 4294967294 (never the "infinite" 0xFFFFFFFF).
    uint32_t GetTimeoutMs() const;
    int32_t GetMillisecondPart() const;
    int32_t GetSecondPart() const;
    int32_t GetMinutePart() const;
    // The seconds rounded to Round decimal places (0 to 37), halves away from zero.
    double GetChronoResult(int32_t Round) const;
    // "h:mm:ss" from one hour on (hours not wrapped at 24), else "m:ss".
    std::string ToString() const;
    // The same with ".mmm".
    std::string ToStringMs() const;

    friend THRTimeStamp operator+(THRTimeStamp a, THRTimeStamp b);
    friend THRTimeStamp operator-(THRTimeStamp a, THRTimeStamp b);
    THRTimeStamp operator-() const;
    THRTimeStamp operator+() const { return *this; }
    friend THRTimeStamp operator/(THRTimeStamp a, int32_t b) { return THRTimeStamp{a.Ticks / b}; }
    friend THRTimeStamp operator*(THRTimeStamp a, int32_t b);
    friend bool operator==(THRTimeStamp a, THRTimeStamp b) = default;
    friend auto operator<=>(THRTimeStamp a, THRTimeStamp b) = default;
};

constexpr int64_t kHighTicks = INT64_MAX;

// |a - b| (date-times in days) in ticks, truncated toward zero.
int64_t datetime_span_ticks(double a, double b);

// A chronometer that adds up laps; start and stop may be called from several
// threads (only the first start records the start time, only one stop adds
// the lap). A default-constructed chronometer is stopped with no time.
struct THRChrono {
    std::atomic<int64_t> FStart_time{0};
    std::atomic<int64_t> FTotal_time{0};
    std::atomic<int32_t> FRunning{0};

    THRChrono() = default;
    THRChrono(const THRChrono& o);
    THRChrono& operator=(const THRChrono& o);

    void reset();
    void start();
    void start(int64_t atTick);
    void restart();
    void stop();
    // Stops; the lap is added here and to UpdatedChrono, which then takes this
    // chronometer's start time and running flag.
    void stop(THRChrono& UpdatedChrono);
    THRTimeStamp GetElapsed() const;
    // Estimated ticks still to run at aCompletionPercent: kHighTicks without an
    // estimate (percent not above 0), never below 0 (a percent above 100 means done).
    THRTimeStamp Remaining(double aCompletionPercent) const;
    // Counter value of the estimated arrival (kHighTicks without an estimate).
    THRTimeStamp ETA(double aCompletionPercent) const;
};

// Rounds to the nearest integer, ties to even, clamped to the 64-bit range.
int64_t round_ticks(double x);

}  // namespace orvid::base
