// src/gui/conversion_item_state.cpp
// The state view of a conversion row: which parts show in each task state,
// the button looks and hints, the progress bar, the refresh timer and the
// detail text. Parts a state does not name keep what they had.
#include <iterator>

#include "base/core_interfaces.h"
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

enum EDetail : uint8_t { detail_text, detail_keep, detail_media_summary, detail_wait_text, detail_stop_reason };

struct TStateView {
    EconversionTaskState state;
    int8_t video;  // -1 any; 1 / 0: the task has / has no video resolution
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
// it carries the thumbnail, then the preview, from then on.
const TStateView kStateViews[] = {
    {eng::task_new, -1, {1, 0, 0, 0, 0, 0, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr, detail_text,
     "ready to parse information"},
    {eng::task_probe_queued, -1, {1, _, 1, 0, 0, 0, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Please wait ..."},
    {eng::task_probing, -1, {1, _, _, _, _, _, 0, 0, 0, _, _, _}, nullptr, nullptr, nullptr, nullptr, detail_text,
     "Please wait, parsing the source ..."},
    {eng::task_probe_failed, -1, {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, _, _}, nullptr, nullptr, nullptr, kDelete,
     detail_keep, nullptr},
    {eng::task_probe_no_media, -1, {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, _, _}, nullptr, nullptr, nullptr, kDelete,
     detail_keep, nullptr},
    {eng::task_ready, 1, {0, 0, 0, 0, 0, 1, 1, 1, 1, _, 0, _}, "ItemButtonStyleGo", "Start conversion", nullptr,
     kDelete, detail_media_summary, nullptr},
    {eng::task_ready, 0, {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, _}, nullptr, nullptr, nullptr, kDelete, detail_keep,
     nullptr},
    {eng::task_convert_queued, -1, {_, 0, _, _, _, 1, 1, 0, 0, _, 0, _}, "ItemButtonStyleWait", "Stop conversion",
     nullptr, nullptr, detail_wait_text, nullptr},
    {eng::task_converting, -1, {0, 0, _, _, _, 1, 1, 1, 0, _, _, 1}, "ItemButtonStyleStop", "Stop conversion",
     "ItemSmallButtonStylePlay", "Try to play the converted file as it is being worked on", detail_text,
     "Conversion started"},
    {eng::task_convert_paused, -1, {0, 0, _, _, _, 1, 1, 1, _, _, _, _}, nullptr, "Resume conversion", nullptr,
     "Stop this conversion and remove the task", detail_text, "Conversion paused"},
    {eng::task_convert_failed, -1, {0, 1, _, _, _, 1, 1, 1, 1, _, _, 0}, "ItemButtonStyleGo", "Retry the conversion",
     "ItemSmallButtonStyleClose", kDelete, detail_stop_reason, nullptr},
    {eng::task_converted, -1, {0, 0, _, _, _, 1, 0, 0, 1, _, 100, 0}, nullptr, nullptr, nullptr, nullptr,
     detail_text, "Conversion done, finalizing ..."},
    {eng::task_done, -1, {0, 0, _, _, _, 1, 1, 1, 1, _, 100, 0}, "ItemButtonStylePlay", "Play the converted video",
     "ItemSmallButtonStyleClose", kDelete, detail_text, "Conversion completed. Check your Videos folder"},
    {eng::task_finalize_failed, -1, {0, 1, _, _, _, 1, 1, 1, 1, _, 0, 0}, "ItemButtonStyleGo",
     "Play the converted video", "ItemSmallButtonStyleClose", kDelete, detail_text, "Finalisation failed"},
    {eng::task_invalid, -1, {0, 1, _, _, _, _, 0, 1, 0, 0, 0, 0}, nullptr, nullptr, "ItemSmallButtonStyleClose",
     kDelete, detail_text, "Generic error encountered"},
};

QString tr_(const char* text) { return QString::fromStdString(base::translate(text)); }

}  // namespace

void TVexaItem::DoTaskStateChanged() {
    if (removing() || !task_) return;
    const EconversionTaskState state = task_->get_state();
    int8_t video = -1;
    if (state == eng::task_ready) {
        int32_t w = 0, h = 0;
        video = task_->get_video_resolution(w, h) ? 1 : 0;
    }
    const TStateView* view = nullptr;
    for (const auto& v : kStateViews)
        if (v.state == state && (v.video < 0 || v.video == video)) {
            view = &v;
            break;
        }
    // task_finalizing and unknown values keep the look they have.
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
    if (view->go_style) SetStyleData("ButtonGo.StyleLookup", QString::fromLatin1(view->go_style));
    if (view->go_hint) SetStyleData("ButtonGo.Hint", tr_(view->go_hint));
    if (view->remove_style) SetStyleData("ButtonRemove.StyleLookup", QString::fromLatin1(view->remove_style));
    if (view->remove_hint) SetStyleData("ButtonRemove.Hint", tr_(view->remove_hint));

    switch (view->detail) {
        case detail_text:
            SetStyleData("LabelDetail.Text", tr_(view->detail_text));
            break;
        case detail_media_summary:
            show_media_summary();
            break;
        case detail_wait_text:
            DoRefreshWaitDescription();
            break;
        case detail_stop_reason: {
            const char* text = "Conversion failed";
            switch (task_->last_stop_reason()) {
                case ETaskStopReason::user_request: text = "Conversion failed: User cancelled"; break;
                case ETaskStopReason::unrecoverable_error: text = "Conversion failed: Unrecoverable error"; break;
                default: break;
            }
            SetStyleData("LabelDetail.Text", tr_(text));
            break;
        }
        case detail_keep:
            break;
    }
    if (state == eng::task_done) SetStyleData("FinalNameEdit.Text", QString::fromStdString(task_->final_name()));
}

}  // namespace orvid::gui
