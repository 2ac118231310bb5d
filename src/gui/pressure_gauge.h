// src/gui/pressure_gauge.h
#pragma once
// The CPU and memory pressure gauge of the main window's bottom bar. Four
// times a second it samples the processor and memory load, shows both, and
// blocks the conversion queue while the 10-second CPU average or the memory
// load is above the threshold the user sets with its track bar (the setting
// convert_pressure_max, whose limits are the track bar's range). The thumb of
// the track bar turns red while the queue is blocked.
//
// The sampler is injectable (tests); the default one reads /proc through the
// system-information layer. GUI thread only, except the setting's change
// event, which may come from any thread and is posted to the GUI thread.
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/eta.h"

namespace orvid::gui {

class IPressureSampler {
public:
    virtual ~IPressureSampler() = default;
    // The busy share of the processors since the previous call, 0 .. 1.
    virtual float cpu_load() = 0;
    // Physical memory in use, percent 0 .. 100.
    virtual uint32_t memory_load() = 0;
};
// The machine's own loads (/proc/stat and /proc/meminfo).
std::shared_ptr<IPressureSampler> new_system_pressure_sampler();

class TPressureGauge : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 250;
    // Samples the CPU average needs before it may block.
    static constexpr uint32_t kMinCpuSamples = 6;

    explicit TPressureGauge(QWidget* parent = nullptr);
    ~TPressureGauge() override;

    void set_sampler(std::shared_ptr<IPressureSampler> sampler) { sampler_ = std::move(sampler); }
    // Told the block on every tick (the repository's Setblock_convert_queue).
    void set_block_sink(std::function<void(bool)> sink) { block_sink_ = std::move(sink); }

    // One measurement (what the timer runs).
    void CpuUsageTimerTimer();
    // The user moved the track bar: the setting takes its value.
    void TBPressureChange();
    // The track bar follows the setting now and on each later change of it;
    // its range becomes the setting's limits.
    void pull_settings();
    void subscribe_setting();

    QProgressBar* CPUPressure() const { return cpu_; }
    QProgressBar* MemPressure() const { return mem_; }
    QSlider* TBPressure() const { return tb_; }
    QLabel* LBPressure() const { return label_; }
    QWidget* InstantIndicator() const { return indicator_; }
    QTimer& CpuUsageTimer() { return timer_; }
    bool blocked() const { return blocked_; }
    // The thumb's look: "HandRedLayout" while blocked, else "HandGreenLayout".
    QString thumb_lookup() const;

    QSize sizeHint() const override;

protected:
    bool event(QEvent* e) override;

private:
    void set_threshold_from_setting(double v);
    // The width a bar or the hand takes at the gauge's width.
    int bar_width(const QWidget* bar) const;
    std::array<QWidget*, 3> bars() const { return {cpu_, mem_, tb_}; }

    QProgressBar* cpu_;
    QWidget* htrack_;
    QWidget* indicator_;
    QProgressBar* mem_;
    QSlider* tb_;
    QLabel* label_;
    QTimer timer_;
    std::shared_ptr<IPressureSampler> sampler_;
    std::shared_ptr<base::IAverageSampler> average_;
    std::function<void(bool)> block_sink_;
    bool blocked_ = false;
    bool applying_setting_ = false;
};

}  // namespace orvid::gui
