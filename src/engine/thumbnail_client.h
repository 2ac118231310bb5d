// src/engine/thumbnail_client.h
#pragma once
// The conversion task's side of its source thumbnail: it makes and starts the
// task's thumber, keeps the first image as the source's thumbnail and tells
// the task's client (OnThumbnailBitmap 4: a thumbnail is ready, 6: none will
// come).
//
// The task owns one TTaskThumbnails and implements IThumbnailTask for it;
// TTaskThumbnails holds the task weakly. Thread-safe: the thumber calls in on
// its own threads; nothing is called with this object's lock held.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/thumbnailer.h"

namespace orvid::engine {

// What the thumbnails need of their conversion task.
class IThumbnailTask {
public:
    virtual ~IThumbnailTask() = default;
    // The task as the thumber's converter.
    virtual std::shared_ptr<IThumberConverter> thumb_converter() = 0;
    // The engine's ffmpeg (none when the engine has none).
    virtual std::shared_ptr<proc::IBinary> thumb_ffmpeg() = 0;
    // Stores the PNG as the probe result's thumb_data, under the task's lock.
    virtual void set_thumb_data(const base::TBytes& png) = 0;
    // Shows thumb_data as the preview when it holds an image (more than 32
    // bytes); with notify and success the client hears OnThumbnailBitmap 4.
    virtual bool reset_preview(bool notify) = 0;
    // Writes the task's meta file.
    virtual bool save_meta() = 0;
    // The task's client's OnThumbnailBitmap (task, what).
    virtual void notify_thumbnail_bitmap(int what) = 0;
    // Whether the source has a picture ffmpeg can take a thumbnail from.
    virtual bool thumb_source_has_picture() { return true; }
    // Why the thumbnail run gave nothing, for the task's log.
    virtual void note_thumbnail_failure(const std::string& /*reason*/) {}
};

inline constexpr int kThumbnailReady = 4;
inline constexpr int kThumbnailNone = 6;

class TTaskThumbnails final : public IThumberClient, public std::enable_shared_from_this<TTaskThumbnails> {
public:
    explicit TTaskThumbnails(std::weak_ptr<IThumbnailTask> task) : Ftask(std::move(task)) {}

    // The current thumber; a new one (neither configured nor started) when
    // there is none.
    std::shared_ptr<IThumber> get_thumber();
    // False while a thumber is held. True without ffmpeg when the task
    // already has a thumbnail. False without ffmpeg, and the client hears
    // OnThumbnailBitmap 6, when the source has no picture or an earlier run
    // for this task gave no thumbnail (a task comes back to ready after each
    // conversion: ffmpeg would only fail again). Otherwise a new thumber runs
    // with aOpt; when it does not start, the client hears 6 as well.
    bool start_thumber(const Tthumb_options& aOpt);
    // The source changed under its name: the thumbnail of the old file goes
    // (a running thumber is cleared, cached frames deleted, an earlier "none"
    // forgotten), so that the next start takes one of the new file.
    void forget();
    // forget, then a new start with the options of the last start (the
    // defaults when none came).
    void restart();
    // The cache folders of the thumbers started so far (with their %NAME%
    // parts), so that a removed task's cached thumbs can be found.
    std::vector<std::string> cache_paths();

    void OnThumberStart(const std::shared_ptr<IThumber>& thumber) override;
    void OnThumbAvailable(const std::shared_ptr<IThumber>& thumber, const std::shared_ptr<IThumb>& thumb) override;
    void OnThumberDone(const std::shared_ptr<IThumber>& thumber) override;

private:
    std::shared_mutex Fmrew;
    std::weak_ptr<IThumbnailTask> Ftask;
    std::shared_ptr<IThumber> FThumber;
    bool Fnone = false;  // a run ended without a thumbnail
    std::optional<Tthumb_options> Flast_options;  // of the last start_thumber
    std::vector<std::string> Fcache_paths;
};

}  // namespace orvid::engine
