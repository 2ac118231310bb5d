/*
 * Estimates how long a job will still take from timed progress reports, and averages recently
 * added values. TETA keeps its samples in a ring: FFirstValid and FFirstFree only grow between
 * Init calls or a Reset, and slot() wraps them by the buffer size. Init must come first, as a size
 * of 0 makes the queries return false. TAverageSampler holds a queue under a shared mutex; changes
 * take it exclusively and then trim the queue to its limits.
 */
#include "base/eta.h"

#include <cmath>
#include <mutex>

namespace orvid::base {

void TETA::Init(uint32_t aTimeWindowMs, int32_t aMaxSamples) {
    FTimeWindow = THRTimeStamp{round_ticks(static_cast<double>(hr_frequency()) * aTimeWindowMs / 1000)};
    FBufferSize = aMaxSamples < 4 ? 4 : aMaxSamples > 4096 ? 4096 : aMaxSamples;
    Fsamples.assign(static_cast<size_t>(FBufferSize), TCompletionSample{});
    FFirstValid = FFirstFree = 0;
}

// The zero size marks the object as unusable, and the callers test it before slot(), which divides
// by it.
void TETA::Reset() {
    FTimeWindow.SetZero();
    Fsamples.clear();
    FFirstValid = FFirstFree = FBufferSize = 0;
}

// Even when it returns false the sample is kept, unless the ring has no size; RemainingTime is
// then left as it was. Aged samples are dropped first, but one always stays as the reference for
// the rate.
bool TETA::Remaining(double p, THRTimeStamp& RemainingTime) {
    if (FBufferSize == 0) return false;
    const int64_t now = hr_ticks();
    const TCompletionSample sample{p, 0, now};
    while (FFirstValid <= FFirstFree - 2 && slot(FFirstValid).aTick < now - FTimeWindow.Ticks) ++FFirstValid;
    if (FFirstFree == FFirstValid) {
        slot(FFirstValid) = sample;
        FFirstFree = FFirstValid + 1;
        return false;
    }
    // Gives up the oldest entry when the ring is full, because the new sample reuses its slot.
    // With size 4 and indexes 0 and 4, FFirstValid becomes 1 and the sample goes to slot 0.
    if (FFirstFree - FFirstValid >= FBufferSize) FFirstValid = FFirstFree - FBufferSize + 1;
    const TCompletionSample ref = slot(FFirstValid);
    slot(FFirstFree) = sample;
    ++FFirstFree;
    const bool covered = FFirstFree - FFirstValid >= FBufferSize || now - ref.aTick >= FTimeWindow.Ticks / 3;
    // The negated comparisons here and below also turn away NaN.
    if (!(p > 0) || !covered) return false;
    const double f = static_cast<double>(hr_frequency());
    const double dt = static_cast<double>(now - ref.aTick);
    if (!(dt > 0)) return false;
    // Percent per second. At 1000 ticks a second, going from 20 to 30 in 2000 ticks gives 5, and
    // the remaining 70 percent take 1000 * 70 / 5 = 14000 ticks.
    const double rate = f * (p - ref.aPercent) / dt;
    if (!(rate > 0)) return false;
    // Past 100 % nothing remains: the time never goes negative.
    const double remaining = f * (100 - p) / rate;
    RemainingTime = THRTimeStamp{remaining > 0 ? round_ticks(remaining) : 0};
    return true;
}

bool TETA::ETA(double p, double& TimeOfArrival) {
    THRTimeStamp r;
    if (!Remaining(p, r)) return false;
    TimeOfArrival = local_datetime_now() + r.GetDaysFloat();
    return true;
}

// Drops aged samples too, but unlike Remaining it may drop the last one, after which the next
// report starts afresh.
bool TETA::have_estimation() {
    if (FBufferSize == 0) return false;
    const int64_t now = hr_ticks();
    while (FFirstValid <= FFirstFree - 1 && slot(FFirstValid).aTick < now - FTimeWindow.Ticks) ++FFirstValid;
    return FFirstValid < FFirstFree && now - slot(FFirstValid).aTick >= FTimeWindow.Ticks / 2;
}

// ---- TAverageSampler ----------------------------------------------------------

double TAverageSampler::duration_locked() const {
    if (Fsamples.empty()) return 0;
    return static_cast<double>(Fsamples.back().tick - Fsamples.front().tick) / static_cast<double>(hr_frequency());
}

// A limit of 0 switches that bound off.
void TAverageSampler::apply_limits() {
    if (Fmax_samples > 0)
        while (Fsamples.size() > Fmax_samples) Fsamples.pop_front();
    if (Fmax_duration > 0 && !Fsamples.empty() && duration_locked() > Fmax_duration) Fsamples.pop_front();
}

uint32_t TAverageSampler::Getcount() {
    std::shared_lock lock(FMrew);
    return static_cast<uint32_t>(Fsamples.size());
}

double TAverageSampler::Getduration() {
    std::shared_lock lock(FMrew);
    return duration_locked();
}

double TAverageSampler::Getmax_duration() {
    std::shared_lock lock(FMrew);
    return Fmax_duration;
}

void TAverageSampler::Setmax_duration(double x) {
    std::unique_lock lock(FMrew);
    if (x == Fmax_duration && !std::isnan(x)) return;
    Fmax_duration = x;
    apply_limits();
}

uint32_t TAverageSampler::Getmax_samples() {
    std::shared_lock lock(FMrew);
    return Fmax_samples;
}

void TAverageSampler::Setmax_samples(uint32_t v) {
    std::unique_lock lock(FMrew);
    if (v == Fmax_samples) return;
    Fmax_samples = v;
    apply_limits();
}

void TAverageSampler::clear() {
    std::unique_lock lock(FMrew);
    Fsamples.clear();
}

uint32_t TAverageSampler::add_sample(double value) {
    TSampleItem item{value, hr_ticks()};
    std::unique_lock lock(FMrew);
    Fsamples.push_back(item);
    apply_limits();
    return static_cast<uint32_t>(Fsamples.size());
}

double TAverageSampler::get_average() {
    double avg;
    get_average(avg);
    return avg;
}

uint32_t TAverageSampler::get_average(double& average) {
    double duration;
    return get_average(average, duration);
}

// Both other overloads end here. One lock covers sum, count and duration, so they describe the
// same samples; duration_locked is used because Getduration would lock the mutex again in the same
// thread.
uint32_t TAverageSampler::get_average(double& average, double& duration) {
    std::shared_lock lock(FMrew);
    double sum = 0;
    for (const auto& s : Fsamples) sum += s.value;
    const size_t n = Fsamples.size();
    average = n ? sum / static_cast<double>(n) : 0;
    duration = duration_locked();
    return static_cast<uint32_t>(n);
}

std::shared_ptr<IAverageSampler> new_average_sampler() { return std::make_shared<TAverageSampler>(); }

}  // namespace orvid::base
