// src/engine/conversion_task_views.cpp
// What the conversion task shows: the live preview, the thumbnails, its
// notifications to the list, and the task information.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include "engine/engine_preparation.h"

namespace orvid::engine {

using log::LK_WARNING;
using namespace task_parts;

// ---- preview and thumbnails -----------------------------------------------------

bool Tffmpeg_conversion_task::reset_preview(bool notify) {
    bool done = false;
    {
        std::unique_lock l(Fmrew);
        if (Fsource_info.thumb_data.size() > 32) {
            // The preview is the thumbnail again: the readers below take it
            // from the analysis, so that no row holds its picture twice.
            FconvertPng = proc::TPngTransportRecord{};
            Fpreview_is_thumb = true;
            done = true;
        }
    }
    if (done && notify) notify_thumbnail_bitmap(kThumbnailReady);
    return done;
}

bool Tffmpeg_conversion_task::load_preview_bitmap(base::TBytes& png) {
    std::shared_lock l(Fmrew);
    if (!FconvertPng.data.empty())
        png = FconvertPng.data;
    else
        png.assign(Fsource_info.thumb_data.begin(), Fsource_info.thumb_data.end());
    return !png.empty();
}

bool Tffmpeg_conversion_task::update_preview_bitmap(base::TBytes& png, int32_t& counter) {
    std::shared_lock l(Fmrew);
    if (!FconvertPng.data.empty() && counter != FconvertPng.index) {
        png = FconvertPng.data;
        counter = FconvertPng.index;
        return true;
    }
    if (!FconvertPng.data.empty() || Fsource_info.thumb_data.empty() || counter == -1) return false;
    // A run shows no thumbnail before its first image, unless the preview
    // was set back to the thumbnail.
    if (Fstate == task_converting && !Fpreview_is_thumb) return false;
    png.assign(Fsource_info.thumb_data.begin(), Fsource_info.thumb_data.end());
    counter = -1;
    return true;
}

void Tffmpeg_conversion_task::data_received(const std::shared_ptr<proc::INamedPipeConnection>&, base::TBytes& data) {
    // Never raises: an exception would close the socket under ffmpeg, which
    // then stops the whole conversion.
    try {
        std::vector<proc::TPngTransportRecord> images;
        {
            std::lock_guard g(Fpng_lock);
            if (!FPngDemuxer) return;
            if (FPngDemuxer->push_data(data)) {
                proc::TPngTransportRecord rec;
                while (FPngDemuxer->have_png(rec, true)) images.push_back(std::move(rec));
            }
        }
        if (images.empty()) return;
        std::unique_lock l(Fmrew);
        FconvertPng = std::move(images.back());
        Fpreview_is_thumb = false;
    } catch (...) {
    }
}

std::shared_ptr<IThumberConverter> Tffmpeg_conversion_task::thumb_converter() { return shared_from_this(); }
std::shared_ptr<proc::IBinary> Tffmpeg_conversion_task::thumb_ffmpeg() { return engine_ffmpeg(); }

void Tffmpeg_conversion_task::set_thumb_data(const base::TBytes& png) {
    std::unique_lock l(Fmrew);
    Fsource_info.thumb_data.assign(png.begin(), png.end());
}

void Tffmpeg_conversion_task::notify_thumbnail_bitmap(int what) {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnThumbnailBitmap(shared_from_this(), what);
    } catch (...) {
    }
}

bool Tffmpeg_conversion_task::thumb_source_has_picture() {
    std::shared_lock l(Fmrew);
    return std::any_of(Fsource_info.streams.begin(), Fsource_info.streams.end(),
                       [](const Tffmpeg_stream_info& s) { return s.codec_type == "video" && s.decodable(); });
}

void Tffmpeg_conversion_task::note_thumbnail_failure(const std::string& reason) {
    AddLog(LK_WARNING, "No thumbnail: %s", {reason});
}

bool Tffmpeg_conversion_task::start_thumber(const Tthumb_options& aOpt) {
    Tthumb_options opt = aOpt;
    {
        // A music file's only picture, its cover, comes at the start: a
        // thumbnail taken later finds no frame.
        std::shared_lock l(Fmrew);
        if (Fsource_info.have_infos && !probe_has_moving_video(Fsource_info)) opt.start_sec = -2;  // no start time
    }
    return FThumbs->start_thumber(opt);
}
std::shared_ptr<IThumber> Tffmpeg_conversion_task::get_thumber() { return FThumbs->get_thumber(); }

// ---- notifications --------------------------------------------------------------

void Tffmpeg_conversion_task::notify_state_changed() {
    if (auto r = repo_ptr()) r->notify_task_state_changed(shared_from_this());
}

void Tffmpeg_conversion_task::notify_state_direct() {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnConversionTaskStateChanged(shared_from_this());
    } catch (...) {
    }
}

void Tffmpeg_conversion_task::notify_progress(const ffmpeg::Tffmpeg_conversion_progress& p) {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnConversionProgress(shared_from_this(), p.progress_text());
    } catch (...) {
    }
}

// ---- task information -------------------------------------------------------------

std::string Tffmpeg_conversion_task::display_title() {
    std::shared_lock l(Fmrew);
    return Nmsource.display_title;
}

bool Tffmpeg_conversion_task::get_target_info(TTaskTargetInfo& info) {
    TFFconv_settings s;
    TCoverChoice cover;
    std::vector<Tffmpeg_stream_info> streams;
    {
        std::shared_lock l(Fmrew);
        if (!Fsource_info.have_infos) return false;
        s = Fconvert_settings;
        cover = choose_cover(s.profile, Fsource_info.streams);
        streams = Fsource_info.streams;
    }
    // The encoder the conversion takes (or would take now) for each codec.
    info = describe_conversion_target(
        s,
        [](const std::string& short_name) {
            ffmpeg::IffmpegEncoderPtr e;
            const int r = choose_codec(short_name, e);
            return (r == 2 || r == 3) && e ? e->codec_name() + " (" + e->long_name() + ")" : std::string();
        },
        &cover, &streams);
    return true;
}

}  // namespace orvid::engine
