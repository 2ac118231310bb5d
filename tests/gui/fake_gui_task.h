// A conversion task the windows can drive without ffmpeg: every answer is a
// field the test sets, and every call the windows make is counted.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/media_source.h"
#include "gui/task_view.h"

namespace orvid::test {

namespace eng = orvid::engine;

// Only a state of 2 counts as granted; any other value a test sets, the initial 0 included, is
// passed on by authorization_state() as it is.
class FakeAuth : public proc::IRunJobAuthorization {
public:
    uint8_t state = 0;
    std::string message;
    uint8_t authorization_state() override { return state; }
    // Answers false and leaves the caller's double as it was, so there is no time to read from it.
    bool wait_until(double&) override { return false; }
    std::string wait_message() override { return message; }
    bool is_granted() override { return state == 2; }
    bool show_as_waiting() override { return false; }
};

// One object is both the engine's task and the window's view of it: engine_task() hands out this
// same object through shared_from_this(), so it must be owned by a shared_ptr, as the factory
// below makes it.
class FakeGuiTask : public eng::Iffmpeg_conversion_task, public gui::ITaskView,
                    public std::enable_shared_from_this<FakeGuiTask> {
public:
    // Recursive, so that count() may also be called by a thread that already holds it.
    std::recursive_mutex m;
    std::string id;
    eng::TMedia_source media;  // what source() answers
    eng::Tffmpeg_log fatal;      // ffmpeg's last error line, when fatal.level > 0
    // Atomic because get_state(), stop_conversion() and waiting_authorization() read it without
    // taking m.
    std::atomic<eng::EconversionTaskState> state{eng::task_new};
    gui::ETaskStopReason reason = gui::ETaskStopReason::not_stopped;
    eng::TFFconv_settings settings;
    ffmpeg::Tffmpeg_conversion_progress prog;
    double duration = 0;
    bool video = true;
    int32_t width = 640, height = 360;
    std::string working, final_path, report;
    std::string thumb_png, preview_png;
    // The number of the current preview picture; update_preview_png() hands the picture out only
    // when this is above the caller's counter, so a test raises it along with a new picture.
    int32_t preview_index = 0;
    std::shared_ptr<FakeAuth> auth;
    std::shared_ptr<eng::ITaskGuiAdapter> adapter;
    bool rename_ok = true;
    std::thread::id rename_thread;  // the thread of the last Setfinal_name
    std::thread::id save_thread;    // the thread of the last settings write
    // Keyed by the text given to count(), which is not always the method's name: stop_conversion()
    // counts as "stop_convert".
    std::map<std::string, int> calls;
    std::vector<std::pair<bool, std::string>> resolutions;
    std::vector<std::pair<std::string, engine::TReplaceConsent>> moves;  // move_output_to: target, replace
    eng::Tthumb_options thumb_options;

    void count(const char* what) {
        std::lock_guard lk(m);
        ++calls[what];
    }
    int called(const char* what) {
        std::lock_guard lk(m);
        // A name never counted is added here with 0, so asking for a call that was not made gives
        // 0.
        return calls[what];
    }

    std::string last_error;

    // Iffmpeg_conversion_task
    std::string hash() override { return id; }
    std::string error() override {
        std::lock_guard lk(m);
        return last_error;
    }
    eng::EconversionTaskState get_state() override { return state.load(); }
    eng::TMedia_source source() override {
        std::lock_guard lk(m);
        return media;
    }
    bool get_fatal_convert_error(eng::Tffmpeg_log& log, bool) override {
        std::lock_guard lk(m);
        // With no error set, the caller's log is left as it was.
        if (fatal.level <= 0) return false;
        log = fatal;
        return true;
    }
    // Only the state changes; settings, pictures and the recorded calls stay readable afterwards.
    void clear(bool) override {
        count("clear");
        state = eng::task_invalid;
    }
    void stop_convert() override { stop_conversion(); }
    // The call is counted even when there is nothing to stop. Only a converting or queued task is
    // stopped; it is then task_convert_failed, so a second call returns false and leaves the
    // reason alone.
    bool stop_conversion() override {
        count("stop_convert");
        if (state == eng::task_converting || state == eng::task_convert_queued) {
            reason = gui::ETaskStopReason::user_request;
            state = eng::task_convert_failed;
            return true;
        }
        return false;
    }
    std::shared_ptr<eng::ITaskGuiAdapter> gui_adapter() override {
        std::lock_guard lk(m);
        return adapter;
    }
    void Setgui_adapter(const std::shared_ptr<eng::ITaskGuiAdapter>& v) override {
        std::lock_guard lk(m);
        adapter = v;
    }

    // ITaskView
    eng::Iffmpeg_conversion_taskPtr engine_task() override { return shared_from_this(); }
    gui::ETaskStopReason last_stop_reason() override { return reason; }
    eng::TFFconv_settings convert_settings() override {
        std::lock_guard lk(m);
        return settings;
    }
    // Counted before the lock is taken. The thread is noted only when save is true, so a change
    // kept in memory leaves save_thread at the last real write. Such a write does not add to the
    // "save_settings" count.
    bool update_settings(const eng::TFFconv_settings& s, bool save) override {
        count("update_settings");
        std::lock_guard lk(m);
        settings = s;
        if (save) save_thread = std::this_thread::get_id();
        return true;
    }
    bool save_settings() override {
        count("save_settings");
        std::lock_guard lk(m);
        save_thread = std::this_thread::get_id();
        return true;
    }
    bool init_streams(eng::TFFconv_settings&, bool, bool) override {
        count("init_streams");
        return true;
    }
    std::string final_name() override {
        std::lock_guard lk(m);
        return settings.final_name;
    }
    bool Setfinal_name(const std::string& name) override {
        count("Setfinal_name");
        std::lock_guard lk(m);
        // Noted before the refusal below, so a test can check the thread of a failed rename too;
        // the old name then stays.
        rename_thread = std::this_thread::get_id();
        if (!rename_ok) return false;
        settings.final_name = name;
        return true;
    }
    ffmpeg::Tffmpeg_conversion_progress progress() override {
        std::lock_guard lk(m);
        return prog;
    }
    double source_duration() override { return duration; }
    std::string working_file() override { return working; }
    std::string final_file() override { return final_path; }
    std::string report_file() override { return report; }
    // Falls back to the thumbnail when there is no preview. With both empty the caller's string is
    // emptied and the answer is false.
    bool load_preview_png(std::string& png) override {
        std::lock_guard lk(m);
        png = preview_png.empty() ? thumb_png : preview_png;
        return !png.empty();
    }
    // The caller keeps the counter between calls. With preview_index 3 and a counter of 2, the
    // picture is copied and the counter becomes 3; the next call finds 3 <= 3 and returns false,
    // leaving both arguments alone. Unlike load_preview_png(), it never gives the thumbnail.
    bool update_preview_png(std::string& png, int32_t& counter) override {
        std::lock_guard lk(m);
        if (preview_png.empty() || preview_index <= counter) return false;
        counter = preview_index;
        png = preview_png;
        return true;
    }
    bool waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& a) override {
        // Both are needed: a queued state and an auth set by the test. Otherwise the caller's
        // pointer is untouched.
        if (state != eng::task_convert_queued || !auth) return false;
        a = auth;
        return true;
    }
    // The size is written even when video is false, so the result tells whether it counts.
    bool get_video_resolution(int32_t& w, int32_t& h) override {
        w = width;
        h = height;
        return video;
    }
    bool start_probe() override {
        count("start_probe");
        return true;
    }
    bool start_thumber(const eng::Tthumb_options& o) override {
        count("start_thumber");
        std::lock_guard lk(m);
        thumb_options = o;
        return true;
    }
    // Only counted: the state does not move, so a test that needs a converting task sets state
    // itself.
    bool start_convert() override {
        count("start_convert");
        return true;
    }
    bool reset_convert() override {
        count("reset_convert");
        return true;
    }
    bool start_finalize() override {
        count("start_finalize");
        return true;
    }
    // Kept in call order and not acted on; state and final_path stay as they were.
    void resolve_finalize_conflict(bool resolved, const std::string& new_path) override {
        std::lock_guard lk(m);
        resolutions.emplace_back(resolved, new_path);
    }
    void move_output_to(const std::string& target, const engine::TReplaceConsent& replace) override {
        std::lock_guard lk(m);
        moves.emplace_back(target, replace);
    }
};

// Holds a share of each task it makes, so a test can still inspect one after the repository has
// dropped it.
class FakeGuiTaskFactory : public eng::Iffmpeg_task_factory {
public:
    // Guards made only; on_create runs before it is taken, so the callback may call tasks().
    std::mutex m;
    std::vector<std::shared_ptr<FakeGuiTask>> made;
    // Called first with each source (on the thread that adds it): a test
    // makes the making of a task fail by throwing.
    std::function<void(const eng::TMedia_source&)> on_create;
    eng::Iffmpeg_conversion_taskPtr create(eng::Tffmpeg_conversion_repo&, const eng::TMedia_source& s) override {
        // A throw here leaves before anything is built, so made has no entry for the failed
        // source.
        if (on_create) on_create(s);
        auto t = std::make_shared<FakeGuiTask>();
        t->id = s.source_hash();
        t->media = s;
        t->settings.final_name = s.display_title;
        t->settings.final_ext = ".mkv";
        std::lock_guard lk(m);
        made.push_back(t);
        return t;
    }
    // Null for every hash: no task comes back from a cache.
    eng::Iffmpeg_conversion_taskPtr create_from_cache(eng::Tffmpeg_conversion_repo&, const std::string&) override {
        return nullptr;
    }
    // Returns a copy of the list, so the caller can walk it while create() adds more; the tasks
    // themselves are shared.
    std::vector<std::shared_ptr<FakeGuiTask>> tasks() {
        std::lock_guard lk(m);
        return made;
    }
};

// The real repository whose preparation the test decides.
class TestRepo : public eng::Tffmpeg_conversion_repo {
public:
    using eng::Tffmpeg_conversion_repo::Tffmpeg_conversion_repo;
    std::atomic<int> prepare_calls{0};
    std::atomic<bool> prepare_succeeds{true};
    // Tasks whose rows the preparation shows before the engine is ready, as
    // those of the last run.
    std::vector<eng::Iffmpeg_conversion_taskPtr> restored;
    // Runs to its end on the caller's thread: checking, then the restored rows, then ready or
    // failed. It returns true even when prepare_succeeds is false; the failure shows only in the
    // prepare state.
    bool prepare_start() override {
        ++prepare_calls;
        set_prepare_state(eng::ffprepare_check_binaries, "checking");
        for (const auto& t : restored) notify_task_state_changed(t);
        set_prepare_state(prepare_succeeds ? eng::ffprepare_ok : eng::ffprepare_failed,
                          prepare_succeeds ? "ready" : "Engine preparation failed: no ffmpeg");
        return true;
    }
    using eng::Tffmpeg_conversion_repo::set_prepare_state;
};

}  // namespace orvid::test
