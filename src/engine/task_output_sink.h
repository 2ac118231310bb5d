// src/engine/task_output_sink.h
#pragma once
// The listener of one ffmpeg conversion run: reads every batch of output
// lines on the runner's reader thread (progress, log lines, severity tally),
// whether or not a client listens, and judges the run when it ends. The
// conversion task owns one per run and reads its results after the end.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "engine/task_output_lines.h"
#include "proc/run_app.h"

namespace orvid::engine {

class TConvertOutputSink final : public proc::IAppStdHandleSink, public proc::IAppStartStopSink {
public:
    // duration: the media seconds, for the percentage. on_progress, when set,
    // is told after each batch that held progress (without any lock held).
    TConvertOutputSink(double duration, std::string working_file,
                       std::function<void(const ffmpeg::Tffmpeg_conversion_progress&)> on_progress = {});

    void stdout_lines(const std::shared_ptr<proc::IRunApp>& sender, const proc::TLines& lines) override;
    void stderr_lines(const std::shared_ptr<proc::IRunApp>& sender, const proc::TLines& lines) override;
    void about_to_start(const std::shared_ptr<proc::IRunApp>& sender) override;
    void started(const std::shared_ptr<proc::IRunApp>&) override {}
    void terminated(const std::shared_ptr<proc::IRunApp>& sender) override;

    // Waits until the run ended; false when the deadline passed first.
    bool wait_end(uint32_t timeout_ms);
    ffmpeg::Tffmpeg_conversion_progress progress();
    TConvertLogTally tally();
    std::vector<std::pair<log::Tlog_kind, std::string>> logged();
    // The verdict; valid after the end. A run that did not exit by itself
    // (killed, timed out, never started) is never converted.
    TConvertJudgement judgement();
    proc::ERunAppTerminationReason term_reason();

private:
    void read(const proc::TLines& lines);

    const double duration_;
    const std::string working_file_;
    std::function<void(const ffmpeg::Tffmpeg_conversion_progress&)> on_progress_;
    TOutputLineParser parser_;  // reader thread only
    std::mutex m_;
    std::condition_variable cv_;
    ffmpeg::Tffmpeg_conversion_progress progress_;
    TConvertLogTally tally_;
    std::vector<std::pair<log::Tlog_kind, std::string>> logged_;
    TConvertJudgement judgement_;
    proc::ERunAppTerminationReason reason_ = proc::termreason_none;
    bool ended_ = false;
};

}  // namespace orvid::engine
