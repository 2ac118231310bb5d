// src/base/countdown.h
#pragma once
#include <cstdint>
#include <functional>

#include "base/highres_time.h"

namespace orvid::base {

// A countdown towards an end point. A default-constructed countdown is not
// started: not expired, with kHighTicks remaining. Plain value, one thread at a time.
struct THRCountDown {
    bool Fstarted = false;
    THRTimeStamp FStart_time;
    THRTimeStamp Fend_time;

    void Reset();
    // end_dt >= 0: an absolute local date-time (days since 1899-12-30);
    // end_dt < 0: a duration of -end_dt days.
    void Start(double end_dt);
    // Fend_time := end_time, plus the start time when relative.
    void Start(THRTimeStamp end_time, bool relative);
    void StartSeconds(int32_t nb_seconds);
    void StartSeconds(double nb_seconds);
    // Started and the counter has passed the end point.
    bool Getexpired() const;
    // kHighTicks when not started; else the ticks to the end, never below 0.
    THRTimeStamp Getremaining() const;
    // Getexpired; with auto_reset a true answer also stops the countdown.
    bool is_finished(bool auto_reset);

private:
    void start_common();
};

constexpr uint32_t kInfiniteMs = 0xFFFFFFFFu;

// Called by poll_wait with the milliseconds elapsed; a non-zero result ends it.
using TPollWaitCallback = std::function<void(uintptr_t param, uint32_t elapsed_ms, int32_t& result)>;

// A time-out in milliseconds from a start point: 0xFFFFFFFF never expires, 0
// is expired from the start. Plain value, one thread at a time.
struct THRTimeout {
    THRTimeStamp start_time;
    uint32_t timeout_ms = 0;

    void start(uint32_t timeout_ms);
    bool expired() const;
    uint32_t remaining_ms() const;
    // Sleeps a quarter of remaining_ms, clamped to 10 .. 500 ms (retry loops).
    void sleep_step() const;
    // Calls callback at multiples of interval_ms from now until it sets a
    // non-zero result (returned) or timeout_ms passes (0); -1 without a
    // callback or when the callback or a sleep raises.
    int32_t poll_wait(const TPollWaitCallback& callback, uint32_t timeout_ms, uint32_t interval_ms,
                      uintptr_t param);

private:
    // Signed elapsed milliseconds since start_time.
    int64_t elapsed_ms() const;
};

}  // namespace orvid::base
