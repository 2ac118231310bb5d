/*
 * Measures countdowns and time-outs against the high-resolution tick counter. A countdown stamps
 * its start, stores an end point in ticks and compares that with the counter at each query. A
 * time-out stores its start and a length in milliseconds and works out the elapsed time afresh;
 * sleep_step and poll_wait use it to pace loops.
 */
#include "base/countdown.h"

#include <cmath>

namespace orvid::base {
namespace {

// Casting NaN or an out-of-range double to int64_t is undefined, so both are caught short of 2^63
// (about 9.22e18).
int64_t trunc_ticks(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return kHighTicks;
    if (x <= -9.2e18) return -kHighTicks;
    return static_cast<int64_t>(x);
}

}  // namespace

void THRCountDown::Reset() {
    Fstarted = false;
    FStart_time.SetZero();
    Fend_time.SetZero();
}

void THRCountDown::start_common() {
    Fstarted = true;
    FStart_time.SetNow();
}

void THRCountDown::Start(double end_dt) {
    start_common();
    const double f = static_cast<double>(hr_frequency());
    // Days become seconds, then ticks: -0.5 gives 43200 seconds' worth. An absolute time already
    // past gives a negative count.
    double count = end_dt >= 0 ? (end_dt - local_datetime_now()) * 86400 * f : (-end_dt) * 86400 * f;
    Fend_time = FStart_time + THRTimeStamp{trunc_ticks(count)};
}

void THRCountDown::Start(THRTimeStamp end_time, bool relative) {
    start_common();
    Fend_time = relative ? end_time + FStart_time : end_time;
}

void THRCountDown::StartSeconds(int32_t nb_seconds) {
    start_common();
    Fend_time = FStart_time + THRTimeStamp{hr_frequency() * nb_seconds};
}

void THRCountDown::StartSeconds(double nb_seconds) {
    start_common();
    Fend_time = FStart_time + THRTimeStamp::InitSeconds(nb_seconds);
}

bool THRCountDown::Getexpired() const { return Fstarted && hr_ticks() > Fend_time.Ticks; }

THRTimeStamp THRCountDown::Getremaining() const {
    if (!Fstarted) return {kHighTicks};
    THRTimeStamp r = Fend_time - THRTimeStamp::Now();
    return r.Ticks < 0 ? THRTimeStamp{0} : r;
}

bool THRCountDown::is_finished(bool auto_reset) {
    bool done = Getexpired();
    // Stopping makes the next query false, so each start reports its end once.
    if (done && auto_reset) Fstarted = false;
    return done;
}

// ---- THRTimeout ---------------------------------------------------------------

void THRTimeout::start(uint32_t ms) {
    timeout_ms = ms;
    start_time.SetNow();
}

int64_t THRTimeout::elapsed_ms() const {
    // The 128-bit product keeps ticks times 1000 from overflowing.
    return static_cast<int64_t>(static_cast<__int128>(hr_ticks() - start_time.Ticks) * 1000 / hr_frequency());
}

bool THRTimeout::expired() const {
    if (timeout_ms == kInfiniteMs) return false;
    if (timeout_ms == 0) return true;
    return elapsed_ms() > static_cast<int64_t>(timeout_ms);
}

uint32_t THRTimeout::remaining_ms() const {
    if (timeout_ms == kInfiniteMs) return kInfiniteMs;
    if (timeout_ms == 0) return 0;
    int64_t r = static_cast<int64_t>(timeout_ms) - elapsed_ms();
    if (r < 0) return 0;
    // Stays one below kInfiniteMs, so a finite time-out isn't read as unlimited.
    if (r > 4294967294LL) return 4294967294u;
    return static_cast<uint32_t>(r);
}

void THRTimeout::sleep_step() const {
    // With 100 ms left this sleeps 25 ms; an unlimited time-out sleeps 500 ms.
    uint32_t ms = remaining_ms() / 4;
    if (ms < 10) ms = 10;
    if (ms > 500) ms = 500;
    hr_sleep(ms);
}

int32_t THRTimeout::poll_wait(const TPollWaitCallback& callback, uint32_t timeout, uint32_t interval_ms,
                              uintptr_t param) {
    if (!callback) return -1;
    timeout_ms = timeout;
    start_time.SetNow();
    int32_t result = 0;
    uint32_t i = 1;
    try {
        for (;;) {
            // Comes before the time-out test, so the callback runs at least once, even with
            // timeout 0.
            callback(param, start_time.GetElapsed().GetTimeoutMs(), result);
            if (result != 0) break;
            uint32_t e = start_time.GetElapsed().GetTimeoutMs();
            uint32_t t = interval_ms * i;  // wraps as 32-bit unsigned, by design of the rhythm
            // t counts from the start, not the last call, so callback time doesn't add up: at 130
            // ms with t = 100 there is no sleep.
            hr_sleep(e > t ? 0 : t - e);
            ++i;
            if (start_time.GetElapsed().GetTimeoutMs() >= timeout_ms) break;
        }
    } catch (...) {
        result = -1;
    }
    return result;
}

}  // namespace orvid::base
