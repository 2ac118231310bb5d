// src/gui/task_view.h
#pragma once
// What the windows need of one conversion task: the operations the list item,
// the main window and the target-file dialog call. The engine hands tasks out
// as Iffmpeg_conversion_task; task_view_of finds this face of a task (the task
// itself when it implements it, otherwise a view over the engine's task
// interface).
//
// Threads: every operation may be called from any thread (the task locks
// itself); the windows call them on the GUI thread, except start_thumber and
// start_finalize, which the main window calls on the engine's thread that
// reported the state, and the file work a row asks for (save_settings,
// Setfinal_name), which it runs on a thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/conv_settings.h"
#include "engine/conversion_task_interface.h"
#include "engine/thumbnailer.h"
#include "ffmpeg/progress.h"
#include "proc/run_queue.h"

namespace orvid::gui {

// Why the last conversion of a task stopped.
enum class ETaskStopReason : uint8_t { not_stopped, finished, user_request, unrecoverable_error };

class ITaskView {
public:
    virtual ~ITaskView() = default;
    // The engine's object (identity, gui_adapter, what the repository takes).
    virtual engine::Iffmpeg_conversion_taskPtr engine_task() = 0;
    virtual engine::EconversionTaskState get_state() = 0;
    virtual ETaskStopReason last_stop_reason() = 0;
    // A copy of the settings; update_settings stores (and with save writes) them.
    virtual engine::TFFconv_settings convert_settings() = 0;
    virtual bool update_settings(const engine::TFFconv_settings& settings, bool save) = 0;
    // Writes the settings as they are when the write starts (the rows call
    // it off the GUI thread).
    virtual bool save_settings() = 0;
    virtual bool init_streams(engine::TFFconv_settings& settings, bool rebuild_streams, bool store) = 0;
    virtual std::string final_name() = 0;
    // Saves the settings and renames an existing final file; false (nothing
    // changed) when the name is refused or the rename failed.
    virtual bool Setfinal_name(const std::string& name) = 0;
    virtual ffmpeg::Tffmpeg_conversion_progress progress() = 0;
    // The probed duration of the source in seconds (0 before the probe).
    virtual double source_duration() = 0;
    virtual std::string working_file() = 0;
    virtual std::string final_file() = 0;
    virtual std::string report_file() = 0;
    // The latest preview image, else the source thumbnail, as PNG bytes.
    virtual bool load_preview_png(std::string& png) = 0;
    // A preview newer than counter (which advances); false when none.
    virtual bool update_preview_png(std::string& png, int32_t& counter) = 0;
    // While queued: the job's first authorisation that holds it.
    virtual bool waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& auth) = 0;
    virtual bool get_video_resolution(int32_t& width, int32_t& height) = 0;
    virtual bool start_probe() = 0;
    virtual bool start_thumber(const engine::Tthumb_options& options) = 0;
    virtual bool start_convert() = 0;
    // Stops a queued or running conversion (the engine's stop_convert).
    virtual bool stop_conversion() = 0;
    virtual bool reset_convert() = 0;
    virtual bool start_finalize() = 0;
    // In finalisation only: done with new_path (resolved) or failed; the
    // task takes the answer on its own thread (the engine's
    // resolve_finalize_conflict).
    virtual void resolve_finalize_conflict(bool resolved, const std::string& new_path) = 0;
    // In finalisation only: the task moves its output to target on its own
    // thread (the engine's move_output_to).
    virtual void move_output_to(const std::string& target, const engine::TReplaceConsent& replace) = 0;
};
using ITaskViewPtr = std::shared_ptr<ITaskView>;

using TTaskViewResolver = std::function<ITaskViewPtr(const engine::Iffmpeg_conversion_taskPtr&)>;
// The resolver used for tasks that do not implement ITaskView themselves;
// without one, the engine's task interface is wrapped (new_engine_task_view).
// Thread-safe.
void set_task_view_resolver(TTaskViewResolver resolver);
// None for a none task.
ITaskViewPtr task_view_of(const engine::Iffmpeg_conversion_taskPtr& task);
// The view over the engine's own task interface.
ITaskViewPtr new_engine_task_view(const engine::Iffmpeg_conversion_taskPtr& task);

}  // namespace orvid::gui
