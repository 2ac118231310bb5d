// src/base/eta.h
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/highres_time.h"

namespace orvid::base {

struct TCompletionSample {
    double aPercent = 0;
    double aValue = 0;  // unused by the estimate
    int64_t aTick = 0;
};

// Estimates the time still needed by a job that reports its completion in
// percent, from the mean rate since the oldest sample of a time window. Not
// thread-safe: its owner serialises the calls. Not usable until Init.
struct TETA {
    THRTimeStamp FTimeWindow;
    std::vector<TCompletionSample> Fsamples;
    int32_t FFirstValid = 0;
    int32_t FFirstFree = 0;
    int32_t FBufferSize = 0;

    // A window of aTimeWindowMs and a ring of aMaxSamples (clamped to 4 .. 4096).
    void Init(uint32_t aTimeWindowMs, int32_t aMaxSamples);
    void Reset();
    // Adds a sample; true with the remaining time (never below 0) when the
    // window holds enough progress to estimate it.
    bool Remaining(double aCompletionPercent, THRTimeStamp& RemainingTime);
    // Remaining, as the local date-time of arrival (days since 1899-12-30).
    bool ETA(double aCompletionPercent, double& TimeOfArrival);
    // Whether the samples in use cover half of the window; adds no sample.
    bool have_estimation();

private:
    TCompletionSample& slot(int32_t n) { return Fsamples[static_cast<size_t>(n % FBufferSize)]; }
};

// The mean of the values added recently, bounded by a number of samples and by
// the time between the oldest and the newest. Thread-safe.
class IAverageSampler {
public:
    virtual ~IAverageSampler() = default;
    virtual uint32_t Getcount() = 0;
    virtual double Getduration() = 0;
    virtual double Getmax_duration() = 0;
    virtual void Setmax_duration(double x) = 0;
    virtual uint32_t Getmax_samples() = 0;
    virtual void Setmax_samples(uint32_t v) = 0;
    virtual void clear() = 0;
    // The number of samples held once the limits are applied.
    virtual uint32_t add_sample(double value) = 0;
    // 0 when there are no samples.
    virtual double get_average() = 0;
    virtual uint32_t get_average(double& average) = 0;
    virtual uint32_t get_average(double& average, double& duration) = 0;
};

class TAverageSampler : public IAverageSampler {
public:
    uint32_t Getcount() override;
    double Getduration() override;
    double Getmax_duration() override;
    void Setmax_duration(double x) override;
    uint32_t Getmax_samples() override;
    void Setmax_samples(uint32_t v) override;
    void clear() override;
    uint32_t add_sample(double value) override;
    double get_average() override;
    uint32_t get_average(double& average) override;
    uint32_t get_average(double& average, double& duration) override;

private:
    struct TSampleItem {
        double value;
        int64_t tick;
    };
    void apply_limits();  // under the write lock
    double duration_locked() const;

    std::shared_mutex FMrew;
    uint32_t Fmax_samples = 100;
    double Fmax_duration = 10.0;
    std::deque<TSampleItem> Fsamples;
};

// max_samples 100, max_duration 10 s.
std::shared_ptr<IAverageSampler> new_average_sampler();

}  // namespace orvid::base
