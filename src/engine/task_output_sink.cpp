// src/engine/task_output_sink.cpp
#include "engine/task_output_sink.h"

#include <sys/stat.h>

#include <chrono>

#include "base/core_interfaces.h"
#include "fs/node_info.h"

namespace orvid::engine {

// Collects the output of one ffmpeg run and turns it into a verdict when the run ends.
// about_to_start clears the results, both output streams feed read, and terminated judges what was
// gathered and wakes wait_end. The mutex guards the results, and the getters hand out copies taken
// under it; the parser is used outside the lock, so line callbacks must not overlap.
TConvertOutputSink::TConvertOutputSink(double duration, std::string working_file,
                                       std::function<void(const ffmpeg::Tffmpeg_conversion_progress&)> on_progress)
    : duration_(duration), working_file_(std::move(working_file)), on_progress_(std::move(on_progress)) {}

void TConvertOutputSink::about_to_start(const std::shared_ptr<proc::IRunApp>&) {
    // A new run starts from nothing: no progress of an earlier run is judged.
    std::lock_guard lk(m_);
    progress_ = {};
    tally_.reset();
    logged_.clear();
    judgement_ = {};
    ended_ = false;
}

void TConvertOutputSink::read(const proc::TLines& lines) {
    // Parsing fills a local tally without the lock, which is then held only for the merge.
    TConvertLogTally local;
    auto batch = read_output_batch(lines, duration_, parser_, local);
    {
        std::lock_guard lk(m_);
        // A batch without progress carries an empty record, which would set the percentage back to
        // 0.
        if (batch.had_progress) progress_ = batch.progress;
        tally_.absorb(local);
        for (auto& e : batch.to_log) logged_.push_back(std::move(e));
    }
    // Called after the lock is released, so the callback may call progress() or another getter
    // without a deadlock.
    if (batch.had_progress && on_progress_) on_progress_(batch.progress);
}

void TConvertOutputSink::stdout_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines& lines) { read(lines); }
void TConvertOutputSink::stderr_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines& lines) { read(lines); }

void TConvertOutputSink::terminated(const std::shared_ptr<proc::IRunApp>& sender) {
    // Facts not filled in below keep their defaults: output_sec stays -1, for instance, so no
    // early end of the source is looked for here.
    TConvertRunFacts facts;
    facts.working_file = working_file_;
    struct stat st {};
    facts.working_file_exists = !working_file_.empty() && ::stat(working_file_.c_str(), &st) == 0;
    facts.working_file_size = facts.working_file_exists ? st.st_size : 0;
    const auto reason = sender ? sender->Getterm_reason() : proc::termreason_none;
    facts.exit_code = sender ? static_cast<int32_t>(sender->getexit_code()) : -1;
    std::lock_guard lk(m_);
    facts.percent = progress_.percent;
    reason_ = reason;
    // Exit code and file say something about ffmpeg's work only if it exited by itself; otherwise
    // the verdict is a single message and converted stays false.
    if (reason == proc::termreason_exited) {
        judgement_ = judge_conversion(tally_, facts);
    } else {
        judgement_ = {};
        judgement_.messages.push_back({log::LK_CRITICAL, reason == proc::termreason_timedout
                                                             ? base::translate("Conversion stopped due to unrecoverable error")
                                                             : base::translate("Conversion stopped per user request"),
                                       {}});
    }
    // Set under the same lock as the judgement, so a thread that wait_end releases finds the
    // verdict complete.
    ended_ = true;
    cv_.notify_all();
}

bool TConvertOutputSink::wait_end(uint32_t timeout_ms) {
    std::unique_lock lk(m_);
    // The predicate covers a run that ended before the wait began as well as spurious wake-ups; a
    // timeout of 0 just asks for the state.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
}

ffmpeg::Tffmpeg_conversion_progress TConvertOutputSink::progress() {
    std::lock_guard lk(m_);
    return progress_;
}
TConvertLogTally TConvertOutputSink::tally() {
    std::lock_guard lk(m_);
    return tally_;
}
std::vector<std::pair<log::Tlog_kind, std::string>> TConvertOutputSink::logged() {
    std::lock_guard lk(m_);
    return logged_;
}
TConvertJudgement TConvertOutputSink::judgement() {
    std::lock_guard lk(m_);
    return judgement_;
}
proc::ERunAppTerminationReason TConvertOutputSink::term_reason() {
    std::lock_guard lk(m_);
    return reason_;
}

}  // namespace orvid::engine
