// src/gui/conversion_item_state.cpp
// The state view of a conversion row: which parts show in each task state,
// the button looks and hints, the progress bar, the refresh timer and the
// detail text. Parts a state does not name keep what they had.
#include <iterator>

#include "base/core_interfaces.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/conversion_list_item.h"

namespace orvid::gui {

namespace eng = orvid::engine;
using eng::EconversionTaskState;

namespace {

// -1: unchanged, 0: off, 1: on. The progress column is a value (-1: unchanged).
enum EViewPart {
    vp_pending, vp_error, vp_wait_thumb, vp_unknown_format, vp_no_video, vp_thumb, vp_go, vp_remove, vp_settings,
    vp_name, vp_progress, vp_timer, vp_count
};
const char* const kPartNames[vp_count] = {
    "AniIndicatorPending", "ErrorLayer",     "SvgWaitForThumb", "SvgUnknownFormat", "SvgNoVideoTrack",
    "ImageThumb",          "ButtonGo",       "ButtonRemove",    "LayoutSettings",   "FinalNameEdit",
    "ProgressBarDL",       "TimerUpdate",
};

enum EDetail : uint8_t {
    detail_text, detail_media_summary, detail_wait_text, detail_stop_reason, detail_probe_error, detail_done,
    detail_finalize_failed, detail_invalid_reason, detail_drive_wait
};

// What a ready task offers: video, audio only, or nothing its profile can
// take. Other states do not look at it.
enum EReady : int8_t { ready_any = -1, ready_video, ready_audio, ready_nothing };

struct TStateView {
    EconversionTaskState state;
    EReady ready;
    int8_t parts[vp_count];
    const char* go_style;
    const char* go_hint;
    const char* remove_style;
    const char* remove_hint;
    EDetail detail;
    const char* detail_text;
};

constexpr int8_t _ = -1;
const char* const kDelete = "Delete this conversion task";

// The thumbnail comes back from task_ready on: the probe states hide it, and
// it carries the thumbnail, then the preview, from then on. Every state
// writes the detail line, so no row keeps a text of an earlier state.
const TStateView kStateViews[] = {
    {eng::task_new, ready_any, {1, 0, 0, 0, 0, 0, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr, detail_text,
     "ready to parse information"},
    {eng::task_probe_queued, ready_any, {1, _, 1, 0, 0, 0, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Please wait ..."},
    {eng::task_probing, ready_any, {1, _, _, _, _, _, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Please wait, parsing the source ..."},
    // A source that cannot be converted still shows its name (see
    // failed_source): the user must tell which file is bad. A failed
    // analysis (a file still being written, an engine that did not answer
    // in time) can be tried again.
    {eng::task_probe_failed, ready_any, {0, 1, 0, 1, 0, 0, 1, 1, 0, 1, _, _}, "ItemButtonStyleGo",
     "Analyse the source again", nullptr, kDelete, detail_probe_error, "Source analysis failed"},
    {eng::task_probe_no_media, ready_any, {0, 1, 0, 1, 0, 0, 0, 1, 0, 1, _, _}, nullptr, nullptr, nullptr, kDelete,
     detail_probe_error, "No audio or video content found in this source"},
    {eng::task_ready, ready_video, {0, 0, 0, 0, 0, 1, 1, 1, 1, _, 0, _}, "ItemButtonStyleGo", "Start conversion",
     nullptr, kDelete, detail_media_summary, nullptr},
    // An audio-only source converts like any other: its name, its audio
    // summary and the start button; the no-video icon stands in for a picture.
    {eng::task_ready, ready_audio, {0, 0, 0, 0, 1, 0, 1, 1, 1, 1, 0, _}, "ItemButtonStyleGo", "Start conversion",
     nullptr, kDelete, detail_media_summary, nullptr},
    // Nothing of the source fits the chosen profile: the settings stay open so
    // that another profile can be chosen.
    {eng::task_ready, ready_nothing, {0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0, _}, nullptr, nullptr, nullptr, kDelete,
     detail_text, "No stream of this source can be converted to the chosen profile"},
    {eng::task_convert_queued, ready_any, {_, 0, _, _, _, 1, 1, 0, 0, _, 0, _}, "ItemButtonStyleWait",
     "Stop conversion", nullptr, nullptr, detail_wait_text, nullptr},
    {eng::task_converting, ready_any, {0, 0, _, _, _, 1, 1, 1, 0, _, _, 1}, "ItemButtonStyleStop", "Stop conversion",
     "ItemSmallButtonStylePlay", "Try to play the converted file as it is being worked on", detail_text,
     "Conversion started"},
    {eng::task_convert_paused, ready_any, {0, 0, _, _, _, 1, 1, 1, _, _, _, _}, nullptr, "Resume conversion", nullptr,
     "Stop this conversion and remove the task", detail_text, "Conversion paused"},
    {eng::task_convert_failed, ready_any, {0, 1, _, _, _, 1, 1, 1, 1, _, _, 0}, "ItemButtonStyleGo",
     "Retry the conversion", "ItemSmallButtonStyleClose", kDelete, detail_stop_reason, nullptr},
    {eng::task_converted, ready_any, {0, 0, _, _, _, 1, 0, 0, 1, _, 100, 0}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Conversion done, finalizing ..."},
    // Finalising (which may wait for the user's answer about an existing
    // file) has nothing to start or stop: busy, no buttons, no settings. The
    // timer shows the copy of the output to a folder on another file system.
    {eng::task_finalizing, ready_any, {1, 0, _, _, _, 1, 0, 0, 0, _, 100, 1}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Conversion done, finalizing ..."},
    {eng::task_done, ready_any, {0, 0, _, _, _, 1, 1, 1, 1, _, 100, 0}, "ItemButtonStylePlay",
     "Play the converted video", "ItemSmallButtonStyleClose", kDelete, detail_done, nullptr},
    {eng::task_finalize_failed, ready_any, {0, 1, _, _, _, 1, 1, 1, 1, _, 0, 0}, "ItemButtonStyleGo",
     "Play the converted video", "ItemSmallButtonStyleClose", kDelete, detail_finalize_failed, "Finalisation failed"},
    // Restored, its files not yet looked at (a drive that does not answer):
    // nothing to start, its name not to change; it can be removed.
    {eng::task_drive_wait, ready_any, {1, 0, 0, 0, 0, 0, 0, 1, 0, _, _, 0}, nullptr, nullptr,
     "ItemSmallButtonStyleClose", kDelete, detail_drive_wait, "Waiting for its drive"},
    {eng::task_invalid, ready_any, {0, 1, _, _, _, _, 0, 1, 0, 1, 0, 0}, nullptr, nullptr, "ItemSmallButtonStyleClose",
     kDelete, detail_invalid_reason, "Generic error encountered"},
};

QString tr_(const char* text) { return QString::fromStdString(base::translate(text)); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

// States of a source that will never convert: the row names the source
// itself, read-only, rather than an output name to edit. A task with output
// streams was analysed before: a later analysis that failed (of a file
// replaced under its name) leaves it its name, which ▶ may still convert to.
bool failed_source(EconversionTaskState state, ITaskView& task) {
    if (state == eng::task_probe_failed) {
        const eng::TFFconv_settings s = task.convert_settings();
        return s.out_videos.empty() && s.out_audios.empty() && s.out_stts.empty();
    }
    return state == eng::task_probe_no_media || state == eng::task_invalid;
}

// The source as the user added it: a file by its name (with its
// extension: "clip.mkv" and "clip.mp4" are different files), a disc title
// or joined parts by their title; hint: the paths.
void source_name(const eng::TMedia_source& source, std::string& name, std::string& paths) {
    name = source.display_title;
    if (source.medias.size() == 1 && (source.source_type == eng::eMediaSourceType::media_source_file ||
                                      source.source_type == eng::eMediaSourceType::media_source_unknown))
        name = fs::extract_file_name(source.first_media());
    if (name.empty()) name = fs::extract_file_name(source.first_media());
    paths.clear();
    for (const auto& m : source.medias) paths += (paths.empty() ? "" : "\n") + m;
}

// Why a conversion failed, in ffmpeg's own words when it said why (its last
// error line), else the task's last error. The working file's folder is left
// out of the short form, which must fit the row; the full line is the hint.
void failure_cause(ITaskView& task, std::string& cause, std::string& full) {
    cause.clear();
    full.clear();
    auto engine = task.engine_task();
    if (!engine) return;
    eng::Tffmpeg_log line;
    if (engine->get_fatal_convert_error(line, true) && !line.message.empty())
        full = line.message;
    else
        full = engine->error();
    while (!full.empty() && (full.back() == '\n' || full.back() == '\r' || full.back() == ' ')) full.pop_back();
    cause = full;
    const std::string working = task.working_file();
    const std::string folder = working.empty() ? std::string() : fs::include_trailing_delimiter(fs::extract_file_dir(working));
    if (folder.size() > 1)
        for (size_t at; (at = cause.find(folder)) != std::string::npos;) cause.erase(at, folder.size());
}

EReady ready_kind(ITaskView& task) {
    int32_t w = 0, h = 0;
    if (task.get_video_resolution(w, h)) return ready_video;
    const eng::TFFconv_settings s = task.convert_settings();
    ffmpeg::TFFconv_video_output v;
    ffmpeg::TFFconv_audio_output a;
    if (s.have_audio(a, 0) || s.have_video(v, 0)) return ready_audio;
    return ready_nothing;
}

}  // namespace

void TVexaItem::DoTaskStateChanged() {
    if (removing() || !task_) return;
    const EconversionTaskState state = task_->get_state();
    const EReady ready = state == eng::task_ready ? ready_kind(*task_) : ready_any;
    const TStateView* view = nullptr;
    for (const auto& v : kStateViews)
        if (v.state == state && (v.ready == ready_any || v.ready == ready)) {
            view = &v;
            break;
        }
    // Unknown values keep the look they have.
    if (!view) return;

    for (int i = 0; i < vp_count; ++i) {
        const int8_t cell = view->parts[i];
        if (cell < 0) continue;
        const QString name = QString::fromLatin1(kPartNames[i]);
        if (i == vp_progress)
            SetStyleData(name + ".Value", int(cell));
        else if (i == vp_timer)
            SetStyleData(name + ".Enabled", cell == 1);
        else
            SetStyleData(name + ".Visible", cell == 1);
    }
    // The states after the analysis leave the placeholder as the ready state
    // set it, but a row may be made in any of them (a restart brings a
    // converted sound back as done): a source without a picture shows the
    // no-video icon in every one, as it did when it was ready.
    if (view->parts[vp_no_video] < 0 && view->parts[vp_thumb] == 1) {
        int32_t w = 0, h = 0;
        SetStyleData("SvgNoVideoTrack.Visible", !task_->get_video_resolution(w, h));
    }
    if (view->go_style) SetStyleData("ButtonGo.StyleLookup", QString::fromLatin1(view->go_style));
    if (view->go_hint) SetStyleData("ButtonGo.Hint", tr_(view->go_hint));
    if (view->remove_style) SetStyleData("ButtonRemove.StyleLookup", QString::fromLatin1(view->remove_style));
    if (view->remove_hint) SetStyleData("ButtonRemove.Hint", tr_(view->remove_hint));

    // A source analysed again (replaced under its name) may come with other
    // streams and a profile that fell back: the controls follow the task.
    sync_setting_controls();

    // The detail's hint is the done task's folder, and nothing otherwise.
    SetStyleData("LabelDetail.Hint", QString());
    switch (view->detail) {
        case detail_text:
            SetStyleData("LabelDetail.Text", tr_(view->detail_text));
            break;
        case detail_media_summary:
            show_media_summary();
            break;
        case detail_wait_text:
            // The row may come up in this state: say something until the
            // authorisation that holds the job gives its own text.
            SetStyleData("LabelDetail.Text", tr_("Please wait ..."));
            DoRefreshWaitDescription();
            break;
        case detail_stop_reason: {
            const char* text = "Conversion failed";
            const ETaskStopReason reason = task_->last_stop_reason();
            switch (reason) {
                case ETaskStopReason::user_request: text = "Conversion failed: User cancelled"; break;
                case ETaskStopReason::unrecoverable_error: text = "Conversion failed: Unrecoverable error"; break;
                default: break;
            }
            // A failure the user did not ask for says why (a full disk, a
            // folder that cannot be written), not only that it happened.
            std::string cause, full;
            if (reason != ETaskStopReason::user_request) {
                failure_cause(*task_, cause, full);
            } else if (auto engine = task_->engine_task()) {
                // Stopped, but its ffmpeg did not end: why.
                if (const std::string left = base::translate(eng::kFfmpegLeftText); engine->error() == left)
                    cause = full = left;
            }
            if (cause.empty()) {
                SetStyleData("LabelDetail.Text", tr_(text));
            } else {
                const std::string said = base::translate(text);
                SetStyleData("LabelDetail.Text", qs(base::translate_fmt("%s - %s", {said, cause})));
                SetStyleData("LabelDetail.Hint", qs(said + "\n" + full));
            }
            break;
        }
        case detail_finalize_failed: {
            // Given up in the target-file question: the output is gone, and
            // the row says whose choice that was. Without an output to play,
            // the start button converts again.
            const bool gave_up = task_->last_stop_reason() == ETaskStopReason::user_request;
            const std::string working = task_->working_file();
            SetStyleData("LabelDetail.Text", tr_(gave_up ? "Finalisation failed: User gave up" : view->detail_text));
            const auto show_left = [gave_up, working](TVexaItem& row, bool left) {
                if (gave_up && left) {
                    // The output could not be deleted: the row names the file
                    // that stays in the user's folder.
                    row.SetStyleData("LabelDetail.Text",
                                     qs(base::translate_fmt("Finalisation failed: User gave up, the converted file could "
                                                            "not be deleted: %s",
                                                            {working})));
                    row.SetStyleData("LabelDetail.Hint", qs(working));
                }
                if (!left) row.SetStyleData("ButtonGo.Hint", tr_("Retry the conversion"));
            };
            if (working.empty()) {
                show_left(*this, false);
                break;
            }
            // The working file lies in the output folder (a slow or hung
            // mount): looked for off the GUI thread, and the row follows the
            // answer while it still shows this state.
            finalize_look_.start([working] { return look_file_exists(working); },
                                 [this, show_left](bool left) {
                                     if (removing() || task_->get_state() != eng::task_finalize_failed) return;
                                     show_left(*this, left);
                                 },
                                 live_as<QWidget>("LabelDetail"));
            break;
        }
        case detail_invalid_reason: {
            // Each source that failed validation says what is wrong with it:
            // the details of the task's error ("file not found: ...").
            std::string error;
            if (auto t = task_->engine_task()) error = t->error();
            std::string cause;
            for (size_t at = error.find('\n'); at != std::string::npos;) {
                const size_t end = error.find('\n', at + 1);
                const std::string line = error.substr(at + 1, end == std::string::npos ? end : end - at - 1);
                if (!line.empty()) cause += (cause.empty() ? "" : "; ") + line;
                at = end;
            }
            if (cause.empty()) {
                SetStyleData("LabelDetail.Text", tr_(view->detail_text));
            } else {
                const std::string said = base::translate(view->detail_text);
                SetStyleData("LabelDetail.Text", qs(base::translate_fmt("%s - %s", {said, cause})));
                SetStyleData("LabelDetail.Hint", qs(error));
            }
            break;
        }
        case detail_drive_wait: {
            std::string text;
            if (auto t = task_->engine_task()) text = t->drive_wait_text();
            SetStyleData("LabelDetail.Text", text.empty() ? tr_(view->detail_text) : qs(text));
            break;
        }
        case detail_probe_error: {
            // The task's own reason when it logged one.
            std::string reason;
            if (auto t = task_->engine_task()) reason = t->error();
            SetStyleData("LabelDetail.Text", reason.empty() ? tr_(view->detail_text) : QString::fromStdString(reason));
            break;
        }
        case detail_done: {
            // The folder the file went to, by its name; its path as the hint.
            const std::string file = task_->final_file();
            const std::string folder = fs::exclude_trailing_delimiters(fs::extract_file_dir(file));
            const std::string name = fs::extract_file_name(folder);
            // An output that is not what a complete conversion gives (a
            // source that ended early, HDR not tone-mapped) is never shown
            // as completed: the row says what happened, marked as an error.
            std::string note;
            if (auto engine = task_->engine_task()) note = engine->result_note();
            if (!note.empty()) {
                SetStyleData("LabelDetail.Text", qs(note));
                SetStyleData("LabelDetail.Hint", qs(note + "\n" + folder));
                SetStyleData("ErrorLayer.Visible", true);
            } else if (file.empty() || name.empty()) {
                SetStyleData("LabelDetail.Text", tr_("Conversion completed"));
            } else {
                SetStyleData("LabelDetail.Text",
                             QString::fromStdString(base::translate_fmt("Conversion completed. Check your %s folder", {name})));
                SetStyleData("LabelDetail.Hint", QString::fromStdString(folder));
            }
            break;
        }
    }
    if (state == eng::task_done) SetStyleData("FinalNameEdit.Text", QString::fromStdString(task_->final_name()));
    std::string name, paths;
    if (auto engine = task_->engine_task()) source_name(engine->source(), name, paths);
    // The output names of "clip.mkv" and "clip.mp4" both read "clip": the
    // row's hint names the source in full.
    SetStyleData("ListItemStyleConvert.Hint", qs(name));
    const bool failed = failed_source(state, *task_);
    if (failed) {
        if (name.empty()) name = task_->final_name();
        SetStyleData("FinalNameEdit.Text", qs(name));
        SetStyleData("FinalNameEdit.Hint", qs(paths));
    } else if (!StylesData("FinalNameEdit.Enabled").toBool()) {
        // It named the source (an analysis that failed, tried again): the
        // row takes the task's name back.
        SetStyleData("FinalNameEdit.Text", qs(task_->final_name()));
        SetStyleData("FinalNameEdit.Hint", QString());
    }
    SetStyleData("FinalNameEdit.Enabled", !failed && state != eng::task_drive_wait);
}

}  // namespace orvid::gui
