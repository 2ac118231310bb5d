// src/gui/engine_task_view.cpp
// The windows' face of the engine's conversion tasks.
#include "base/stream.h"
#include "gui/task_view.h"

namespace orvid::gui {

namespace eng = orvid::engine;

namespace {

// Adapts one engine conversion task to the ITaskView interface the windows work with. Most calls
// go straight to the task in t_ and hand back its answer; nothing is cached here, so a window that
// asks again gets what the task says at that moment. A few do more: the stop reason is translated
// into the windows' own enum, previews are turned from byte buffers into strings, and a stop is
// passed on only in certain states.
class TEngineTaskView : public ITaskView {
public:
    explicit TEngineTaskView(eng::Iffmpeg_conversion_taskPtr task) : t_(std::move(task)) {}
    eng::Iffmpeg_conversion_taskPtr engine_task() override { return t_; }
    eng::EconversionTaskState get_state() override { return t_->get_state(); }
    // Any engine reason without a case here reads as not_stopped, so a reason added to the engine
    // needs its own case before the windows can tell it apart.
    ETaskStopReason last_stop_reason() override {
        switch (t_->stop_reason()) {
            case eng::stop_reason_finished: return ETaskStopReason::finished;
            case eng::stop_reason_user_request: return ETaskStopReason::user_request;
            case eng::stop_reason_unrecoverable_error: return ETaskStopReason::unrecoverable_error;
            default: return ETaskStopReason::not_stopped;
        }
    }
    eng::TFFconv_settings convert_settings() override { return t_->convert_settings(); }
    bool update_settings(const eng::TFFconv_settings& s, bool save) override { return t_->update_settings(s, save); }
    bool save_settings() override { return t_->save_settings(); }
    bool init_streams(eng::TFFconv_settings& s, bool rebuild, bool store) override {
        return t_->init_streams(s, rebuild, store);
    }
    std::string final_name() override { return t_->final_name(); }
    bool Setfinal_name(const std::string& name) override { return t_->Setfinal_name(name); }
    ffmpeg::Tffmpeg_conversion_progress progress() override { return t_->progress(); }
    double source_duration() override { return t_->source_info().format.duration; }
    std::string working_file() override { return t_->working_file(); }
    std::string final_file() override { return t_->final_file(); }
    std::string report_file() override { return t_->report_file(); }
    // The string is only a container for the picture's bytes, copied unchanged. A load that
    // succeeds with no bytes counts as a failure, and png keeps its old content whenever false is
    // returned.
    bool load_preview_png(std::string& png) override {
        base::TBytes b;
        if (!t_->load_preview_bitmap(b) || b.empty()) return false;
        png.assign(b.begin(), b.end());
        return true;
    }
    // counter goes to the task by reference, so a change the task makes to it stands even when an
    // empty picture turns the result into false; png is written only on true.
    bool update_preview_png(std::string& png, int32_t& counter) override {
        base::TBytes b;
        if (!t_->update_preview_bitmap(b, counter) || b.empty()) return false;
        png.assign(b.begin(), b.end());
        return true;
    }
    bool waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& auth) override {
        return t_->waiting_authorization(auth);
    }
    bool get_video_resolution(int32_t& w, int32_t& h) override { return t_->get_video_resolution(w, h); }
    bool start_probe() override { return t_->start_probe(false, false); }
    bool start_thumber(const eng::Tthumb_options& o) override { return t_->start_thumber(o); }
    bool start_convert() override { return t_->start_convert(); }
    // Only a queued or converting task is told to stop; in any other state stop_convert() is not
    // called and the result is false. True means the stop was passed on, not that the task has
    // already ended.
    bool stop_conversion() override {
        const auto st = t_->get_state();
        if (st != eng::task_convert_queued && st != eng::task_converting) return false;
        t_->stop_convert();
        return true;
    }
    bool reset_convert() override { return t_->reset_convert(); }
    bool start_finalize() override { return t_->start_finalize(); }
    void resolve_finalize_conflict(bool resolved, const std::string& p) override {
        t_->resolve_finalize_conflict(resolved, p);
    }
    void move_output_to(const std::string& target, const engine::TReplaceConsent& replace) override {
        t_->move_output_to(target, replace);
    }

private:
    eng::Iffmpeg_conversion_taskPtr t_;
};

}  // namespace

// A null task gives a null view, so the methods above can use t_ without checking it. Each call
// makes a new adapter: to see whether two views show the same task, compare their engine_task(),
// not the view pointers.
ITaskViewPtr new_engine_task_view(const eng::Iffmpeg_conversion_taskPtr& task) {
    return task ? std::make_shared<TEngineTaskView>(task) : nullptr;
}

}  // namespace orvid::gui
