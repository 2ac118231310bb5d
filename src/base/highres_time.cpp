/*
 * Measures and converts time in fixed-size ticks: it reads the clock, builds and prints time
 * stamps, and runs a stopwatch on top of them. hr_ticks and hr_sleep go through two process-wide
 * function pointers, so a ManualTickSource can replace the real clock with a counter that its
 * owner moves; its destructor puts the earlier pair back. Conversions from floating point to ticks
 * are clamped to 64 bits, while adding and subtracting stamps wraps on overflow. THRChrono
 * collects finished laps in FTotal_time and, while running, counts the time since FStart_time on
 * top.
 */
#include "base/highres_time.h"

#include <sched.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/exception.h"
#include "base/format.h"

namespace orvid::base {
namespace {

// Ticks per second. monotonic_ticks gets its ticks by dividing nanoseconds by 100, so the two
// agree only at 10,000,000 ticks per second.
constexpr int64_t f = kHRFrequency;

void real_sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the unslept time in ts, so the loop carries on with
    // the rest and not the full time.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<int64_t (*)()> g_now{&monotonic_ticks};
std::atomic<void (*)(uint32_t)> g_sleep{&real_sleep};

std::atomic<int64_t> g_manual_now{0};
std::atomic<uint64_t> g_manual_slept{0};
std::atomic<uint64_t> g_manual_sleeps{0};

int64_t manual_now() { return g_manual_now.load(std::memory_order_acquire); }
void manual_sleep(uint32_t ms) {
    g_manual_sleeps.fetch_add(1);
    g_manual_slept.fetch_add(ms);
    // Moves the clock by the requested time without waiting. f / 1000 is the number of ticks in a
    // millisecond, so a sleep of 1500 adds one and a half seconds.
    g_manual_now.fetch_add(static_cast<int64_t>(ms) * (f / 1000));
    if (ms == 0) sched_yield();
}

// Truncates toward zero into 64 bits, clamped.
int64_t trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    // Casting a double outside the int64_t range is undefined, so the limits are tested first. The
    // literal rounds to 2 to the power 63 as a double, the first value that no longer fits.
    if (x >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
    if (x <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

int64_t clamp128(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Added as unsigned because signed overflow is undefined; the highest value plus 1 wraps to the
// lowest.
int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

void trim(std::string_view& s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
}

}  // namespace

int64_t hr_frequency() { return f; }
int64_t hr_ticks() { return g_now.load(std::memory_order_acquire)(); }
void hr_sleep(uint32_t ms) { g_sleep.load(std::memory_order_acquire)(ms); }

int64_t monotonic_ticks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * f + ts.tv_nsec / 100;
}

// A null member selects the real function for that half. Passing the returned pair back restores
// what was installed, so nested sources must be undone in reverse order.
TickSource set_tick_source(TickSource source) {
    TickSource previous{g_now.load(), g_sleep.load()};
    g_now.store(source.now ? source.now : &monotonic_ticks, std::memory_order_release);
    g_sleep.store(source.sleep_ms ? source.sleep_ms : &real_sleep, std::memory_order_release);
    return previous;
}

ManualTickSource::ManualTickSource(int64_t start_ticks) {
    g_manual_now.store(start_ticks);
    g_manual_slept.store(0);
    g_manual_sleeps.store(0);
    previous_ = set_tick_source({&manual_now, &manual_sleep});
}

ManualTickSource::~ManualTickSource() { set_tick_source(previous_); }
void ManualTickSource::advance(int64_t ticks) { g_manual_now.fetch_add(ticks); }
void ManualTickSource::set(int64_t ticks) { g_manual_now.store(ticks); }
int64_t ManualTickSource::now() const { return g_manual_now.load(); }
uint64_t ManualTickSource::slept_ms() const { return g_manual_slept.load(); }
uint64_t ManualTickSource::sleep_calls() const { return g_manual_sleeps.load(); }

double local_datetime_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    // The zone offset is added to the UTC seconds before the division: noon UTC at an offset of
    // one hour is 46800 s into the day, a day fraction of about 0.5417.
    double unix_local = static_cast<double>(secs + local.tm_gmtoff) + ts.tv_nsec / 1e9;
    return unix_local / 86400.0 + 25569.0;  // 1970-01-01 is day 25569 after 1899-12-30
}

int64_t round_ticks(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
    if (x <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
    // Halves go to the even neighbour in the default rounding mode: 2.5 becomes 2 and 3.5 becomes
    // 4.
    return static_cast<int64_t>(std::nearbyint(x));
}

// ---- THRTimeStamp -------------------------------------------------------------

int64_t THRTimeStamp::GetTimeStamp() { return hr_ticks(); }
THRTimeStamp THRTimeStamp::Now() { return {hr_ticks()}; }
double THRTimeStamp::OneTickAsDateTime() { return 1.0 / (static_cast<double>(f) * 86400.0); }
THRTimeStamp THRTimeStamp::InitMilliseconds(double nbmilli) { return {round_ticks(f * nbmilli / 1000)}; }
THRTimeStamp THRTimeStamp::InitSeconds(double nbsec) { return {round_ticks(f * nbsec)}; }
THRTimeStamp THRTimeStamp::InitMinutes(double nbmin) { return {round_ticks(static_cast<double>(f * 60) * nbmin)}; }
THRTimeStamp THRTimeStamp::InitHours(double nbhour) { return {round_ticks(static_cast<double>(f * 3600) * nbhour)}; }
THRTimeStamp THRTimeStamp::InitDays(double nbday) { return {round_ticks(static_cast<double>(f * 86400) * nbday)}; }

THRTimeStamp THRTimeStamp::Create(int64_t ATicks) { return {ATicks}; }

// The fields are summed, not range-checked, so 0 hours and 90 minutes equals 1 hour and 30
// minutes, and negative fields subtract. Summing in 128 bits keeps large fields from overflowing
// before the clamp.
THRTimeStamp THRTimeStamp::Create(int32_t Hours, int32_t Minutes, int32_t Seconds) {
    __int128 s = static_cast<__int128>(Hours) * 3600 + static_cast<__int128>(Minutes) * 60 + Seconds;
    return {clamp128(s * f)};
}

THRTimeStamp THRTimeStamp::Create(int32_t Days, int32_t Hours, int32_t Minutes, int32_t Seconds) {
    __int128 s = ((static_cast<__int128>(Days) * 24 + Hours) * 60 + Minutes) * 60 + Seconds;
    return {clamp128(s * f)};
}

THRTimeStamp THRTimeStamp::Create(int32_t Days, int32_t Hours, int32_t Minutes, int32_t Seconds,
                                  int32_t Milliseconds) {
    __int128 ms = (((static_cast<__int128>(Days) * 24 + Hours) * 60 + Minutes) * 60 + Seconds) * 1000 + Milliseconds;
    return {clamp128(ms * (f / 1000))};
}

// Reads fields from the right, so the last one is seconds: "1:02:03" gives 3 + 2 * 60 + 1 * 3600 =
// 3723 s. A field may have a fraction. An empty text gives zero ticks, while an empty field
// between two colons raises EConvertError.
THRTimeStamp THRTimeStamp::Create(std::string_view s) {
    static const double weights[] = {1, 60, 3600, 86400};
    double sum = 0;
    std::string_view rest = s;
    int fields = 0;
    while (!rest.empty() && fields < 4) {
        auto colon = rest.rfind(':');
        std::string_view field = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
        trim(field);
        double v = 0;
        if (!parse_invariant_double(field, v))
            throw EConvertError("string \"" + std::string(s) + "\" doesn't represent a timestamp");
        sum += v * weights[fields++];
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(0, colon);
    }
    return {round_ticks(f * sum)};
}

void THRTimeStamp::SetNow() { Ticks = hr_ticks(); }
void THRTimeStamp::SetZero() { Ticks = 0; }
void THRTimeStamp::SetMilliseconds(double x) { Ticks = round_ticks(f * x / 1000); }
void THRTimeStamp::SetSeconds(double x) { Ticks = round_ticks(f * x); }

THRTimeStamp THRTimeStamp::AddMilliseconds(int32_t aValue) const { return {wrap_add(Ticks, f * aValue / 1000)}; }
THRTimeStamp THRTimeStamp::AddSeconds(int32_t aValue) const { return {wrap_add(Ticks, f * aValue)}; }
THRTimeStamp THRTimeStamp::AddMinutes(int32_t aValue) const { return {wrap_add(Ticks, f * 60 * aValue)}; }
THRTimeStamp THRTimeStamp::AddHours(int32_t aValue) const { return {wrap_add(Ticks, f * 3600 * aValue)}; }
THRTimeStamp THRTimeStamp::AddDays(int32_t aValue) const { return {wrap_add(Ticks, wrap_mul(f * 86400, aValue))}; }
THRTimeStamp THRTimeStamp::AddYear(int32_t aValue) const {
    // A year is 365 days here, 31536000 seconds, without leap days.
    return {wrap_add(Ticks, wrap_mul(f * 31536000, aValue))};
}
THRTimeStamp THRTimeStamp::AddMilliseconds(double aValue) const {
    return {wrap_add(Ticks, round_ticks(f * aValue / 1000))};
}
THRTimeStamp THRTimeStamp::AddSeconds(double aValue) const { return {wrap_add(Ticks, round_ticks(f * aValue))}; }
THRTimeStamp THRTimeStamp::AddMinutes(double aValue) const {
    return {wrap_add(Ticks, round_ticks(static_cast<double>(f * 60) * aValue))};
}
THRTimeStamp THRTimeStamp::AddHours(double aValue) const {
    return {wrap_add(Ticks, round_ticks(static_cast<double>(f * 3600) * aValue))};
}
THRTimeStamp THRTimeStamp::AddDays(double aValue) const {
    return {wrap_add(Ticks, round_ticks(static_cast<double>(f * 86400) * aValue))};
}
THRTimeStamp THRTimeStamp::AddYear(double aValue) const {
    return {wrap_add(Ticks, round_ticks(static_cast<double>(f * 31536000) * aValue))};
}

THRTimeStamp THRTimeStamp::ElapsedSince(THRTimeStamp aTime) const { return {wrap_add(Ticks, -aTime.Ticks)}; }
THRTimeStamp THRTimeStamp::GetElapsed() const { return {wrap_add(hr_ticks(), -Ticks)}; }
double THRTimeStamp::GetSecondsFloat() const { return static_cast<double>(Ticks) / f; }
double THRTimeStamp::GetMinutesFloat() const { return static_cast<double>(Ticks) / (f * 60.0); }
double THRTimeStamp::GetHoursFloat() const { return static_cast<double>(Ticks) / (f * 3600.0); }
double THRTimeStamp::GetDaysFloat() const { return static_cast<double>(Ticks) / (f * 86400.0); }
double THRTimeStamp::GetMicroseconds() const { return static_cast<double>(Ticks) * 1000000.0 / f; }
int64_t THRTimeStamp::GetMilliseconds() const { return trunc_i64(static_cast<double>(Ticks) * 1000.0 / f); }
int64_t THRTimeStamp::GetSeconds() const { return trunc_i64(static_cast<double>(Ticks) / f); }

// Rounds down, so less than a millisecond gives 0. Negative spans give 0 and long ones stop at
// 4294967294, so the highest uint32_t value is never returned.
uint32_t THRTimeStamp::GetTimeoutMs() const {
    __int128 ms = static_cast<__int128>(Ticks) * 1000 / f;
    if (ms < 0) return 0;
    if (ms > 4294967294) return 4294967294u;
    return static_cast<uint32_t>(ms);
}

// Multiplying by 1000 can exceed 64 bits, hence the wider type. The remainder keeps the sign of
// Ticks: -1.5 s gives -500.
int32_t THRTimeStamp::GetMillisecondPart() const {
    return static_cast<int32_t>(static_cast<__int128>(Ticks) * 1000 / f % 1000);
}
int32_t THRTimeStamp::GetSecondPart() const { return static_cast<int32_t>(Ticks / f % 60); }
int32_t THRTimeStamp::GetMinutePart() const { return static_cast<int32_t>(Ticks / (f * 60) % 60); }

// Seconds rounded to Round decimals: 1.2345678 s with Round 3 is scaled to 1234.5678, rounded to
// 1235 and returned as 1.235.
double THRTimeStamp::GetChronoResult(int32_t Round) const {
    if (Round < 0) Round = 0;
    if (Round > 37) Round = 37;
    double scale = std::pow(10.0, Round);
    double secs = GetSecondsFloat();
    double scaled = secs * scale;
    if (!std::isfinite(scaled)) return secs;
    return std::round(scaled) / scale;  // std::round takes halves away from zero
}

// The parts are truncated, not rounded. 3723 s gives "1:02:03"; below one hour the hours are left
// out, so 63 s gives "1:03".
std::string THRTimeStamp::ToString() const {
    int32_t h = static_cast<int32_t>(trunc_i64(GetHoursFloat()));
    const auto& fs = invariant_format_settings();
    if (h >= 1) return format("%d:%02d:%02d", {h, GetMinutePart(), GetSecondPart()}, fs);
    return format("%d:%02d", {GetMinutePart(), GetSecondPart()}, fs);
}

std::string THRTimeStamp::ToStringMs() const {
    int32_t h = static_cast<int32_t>(trunc_i64(GetHoursFloat()));
    const auto& fs = invariant_format_settings();
    if (h >= 1)
        return format("%d:%02d:%02d.%03d", {h, GetMinutePart(), GetSecondPart(), GetMillisecondPart()}, fs);
    return format("%d:%02d.%03d", {GetMinutePart(), GetSecondPart(), GetMillisecondPart()}, fs);
}

THRTimeStamp operator+(THRTimeStamp a, THRTimeStamp b) { return {wrap_add(a.Ticks, b.Ticks)}; }
THRTimeStamp operator-(THRTimeStamp a, THRTimeStamp b) {
    return {static_cast<int64_t>(static_cast<uint64_t>(a.Ticks) - static_cast<uint64_t>(b.Ticks))};
}
THRTimeStamp THRTimeStamp::operator-() const { return {static_cast<int64_t>(0 - static_cast<uint64_t>(Ticks))}; }
THRTimeStamp operator*(THRTimeStamp a, int32_t b) { return {wrap_mul(a.Ticks, b)}; }

int64_t datetime_span_ticks(double a, double b) { return trunc_i64(std::fabs(a - b) / THRTimeStamp::OneTickAsDateTime()); }

// ---- THRChrono ----------------------------------------------------------------

THRChrono::THRChrono(const THRChrono& o)
    : FStart_time(o.FStart_time.load()), FTotal_time(o.FTotal_time.load()), FRunning(o.FRunning.load()) {}

// Fields are copied one by one, so the source must not be started or stopped meanwhile if the copy
// is to be consistent. A copy of a running chrono keeps running from the same start.
THRChrono& THRChrono::operator=(const THRChrono& o) {
    FStart_time.store(o.FStart_time.load());
    FTotal_time.store(o.FTotal_time.load());
    FRunning.store(o.FRunning.load());
    return *this;
}

void THRChrono::reset() {
    FRunning.store(0);
    FStart_time.store(0);
    FTotal_time.store(0);
}

// exchange tells whether it was stopped, so a start while running changes nothing and the lap
// keeps its first start time.
void THRChrono::start() {
    if (FRunning.exchange(1) == 0) FStart_time.store(hr_ticks());
}

void THRChrono::start(int64_t atTick) {
    if (FRunning.exchange(1) == 0) FStart_time.store(atTick);
}

// Drops the time collected so far and runs at once. The state -1 differs from 0, so start and stop
// treat it as running.
void THRChrono::restart() {
    FTotal_time.store(0);
    FRunning.store(-1);
    FStart_time.store(hr_ticks());
}

// Only the caller that changes the state to 0 adds the lap, so a second stop counts nothing. Laps
// add up: 2 s and then 3 s give 5 s.
void THRChrono::stop() {
    if (FRunning.exchange(0) != 0) FTotal_time.fetch_add(hr_ticks() - FStart_time.load());
}

void THRChrono::stop(THRChrono& UpdatedChrono) {
    if (FRunning.exchange(0) != 0) {
        int64_t lap = hr_ticks() - FStart_time.load();
        if (&UpdatedChrono != this) UpdatedChrono.FTotal_time.fetch_add(lap);
        FTotal_time.fetch_add(lap);
    }
    // Done even when this chrono was stopped already; UpdatedChrono takes over its state and so
    // ends up stopped with it.
    UpdatedChrono.FStart_time.store(FStart_time.load());
    UpdatedChrono.FRunning.store(FRunning.load());
}

THRTimeStamp THRChrono::GetElapsed() const {
    int64_t total = FTotal_time.load();
    if (FRunning.load() != 0) total += hr_ticks() - FStart_time.load();
    return {total};
}

THRTimeStamp THRChrono::Remaining(double aCompletionPercent) const {
    double p = aCompletionPercent;
    if (!(p > 0)) return {kHighTicks};  // also catches NaN
    double e = static_cast<double>(GetElapsed().Ticks);
    // With 10 s elapsed at 25 percent, the whole job takes 10 * 100 / 25 = 40 s, so 30 s remain.
    double r = e * 100 / p - e;
    if (r > 9.223372036854776e18) return {kHighTicks};
    // Past 100 % the job is done: nothing remains (never a negative time).
    if (r < 0) r = 0;
    return {round_ticks(r)};
}

THRTimeStamp THRChrono::ETA(double aCompletionPercent) const {
    THRTimeStamp r = Remaining(aCompletionPercent);
    // Passed on unchanged, since adding the current time would destroy the marker. Otherwise the
    // result is a point on the hr_ticks clock, not a span.
    if (r.Ticks == kHighTicks) return r;
    return {wrap_add(r.Ticks, hr_ticks())};
}

}  // namespace orvid::base
