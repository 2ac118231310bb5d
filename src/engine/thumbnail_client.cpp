// src/engine/thumbnail_client.cpp
#include "engine/thumbnail_client.h"

#include <algorithm>

namespace orvid::engine {

// Runs a task's thumbnail job and passes its results on to the task. start_thumber first tries the
// image the task already has, and otherwise starts a thumber that answers through OnThumbAvailable
// and OnThumberDone. FThumber marks the run that counts: both callbacks compare it with their
// sender, so a late image from a forgotten run is not stored. Calls to the task and the thumber
// are made after Fmrew is released.
std::shared_ptr<IThumber> TTaskThumbnails::get_thumber() {
    {
        std::shared_lock l(Fmrew);
        if (FThumber) return FThumber;
    }
    auto task = Ftask.lock();
    auto made = new_thumber(task ? task->thumb_converter() : nullptr, task ? task->thumb_ffmpeg() : nullptr);
    std::unique_lock l(Fmrew);
    if (!FThumber) FThumber = made;
    return FThumber;
}

bool TTaskThumbnails::start_thumber(const Tthumb_options& aOpt) {
    bool none;
    {
        std::unique_lock l(Fmrew);
        // Kept even when the start is refused below, since restart repeats the last options asked
        // for.
        Flast_options = aOpt;
        if (FThumber) return false;
        none = Fnone;
    }
    auto task = Ftask.lock();
    if (!task) return false;
    if (task->reset_preview(true)) return true;
    if (none || !task->thumb_source_has_picture()) {
        task->notify_thumbnail_bitmap(kThumbnailNone);
        return false;
    }
    auto thumber = new_thumber(task->thumb_converter(), task->thumb_ffmpeg());
    {
        std::unique_lock l(Fmrew);
        // Another thread may have set a thumber while the lock was free; its thumber stays and
        // ours, never started, is dropped.
        if (FThumber) return false;
        FThumber = thumber;
        if (std::find(Fcache_paths.begin(), Fcache_paths.end(), aOpt.cache_path) == Fcache_paths.end())
            Fcache_paths.push_back(aOpt.cache_path);
    }
    thumber->register_client(shared_from_this());
    thumber->set_options(aOpt);
    if (thumber->thumber_start()) return true;
    task->notify_thumbnail_bitmap(kThumbnailNone);
    // It stays the task's thumber, without its links back to the task.
    thumber->clear();
    return false;
}

void TTaskThumbnails::forget() {
    std::shared_ptr<IThumber> old;
    // The default folder is searched even when no start has recorded a path.
    std::vector<std::string> folders{Tthumb_options{}.cache_path};
    {
        std::unique_lock l(Fmrew);
        old = std::move(FThumber);
        Fnone = false;
        folders.insert(folders.end(), Fcache_paths.begin(), Fcache_paths.end());
    }
    if (old) old->clear();  // what it still finds is of the old file
    auto task = Ftask.lock();
    auto conv = task ? task->thumb_converter() : nullptr;
    if (!conv) return;
    const std::string hash = conv->hash();
    for (const auto& folder : folders) delete_thumb_cache(folder, hash);
}

void TTaskThumbnails::restart() {
    forget();
    Tthumb_options opt;
    {
        std::shared_lock l(Fmrew);
        if (Flast_options) opt = *Flast_options;
    }
    start_thumber(opt);
}

std::vector<std::string> TTaskThumbnails::cache_paths() {
    std::shared_lock l(Fmrew);
    return Fcache_paths;
}

void TTaskThumbnails::OnThumberStart(const std::shared_ptr<IThumber>&) {}

void TTaskThumbnails::OnThumbAvailable(const std::shared_ptr<IThumber>& thumber, const std::shared_ptr<IThumb>& thumb) {
    if (!thumb) return;
    {
        // A thumber that was forgotten took its picture of an older file.
        std::shared_lock l(Fmrew);
        // The lock covers the comparison only: the task's calls below must not run under it.
        if (FThumber != thumber) return;
    }
    auto task = Ftask.lock();
    if (!task) return;
    task->set_thumb_data(thumb->bitmap_data());
    if (task->reset_preview(true)) task->save_meta();
}

void TTaskThumbnails::OnThumberDone(const std::shared_ptr<IThumber>& thumber) {
    auto task = Ftask.lock();
    // thumbs_total counts images delivered, so it is right even when the thumber keeps none in its
    // list.
    const bool none = thumber && thumber->thumbs_total() == 0;
    if (task && none) {
        const std::string why = thumber->last_error();
        if (!why.empty()) task->note_thumbnail_failure(why);
        task->notify_thumbnail_bitmap(kThumbnailNone);
    }
    std::shared_ptr<IThumber> old;
    {
        std::unique_lock l(Fmrew);
        // Only the current run may set Fnone; a forgotten run that ends late must not mark the new
        // file as having no thumbnail.
        if (FThumber == thumber) {
            old = std::move(FThumber);
            Fnone = none;
        }
    }
    if (old) old->clear();
}

}  // namespace orvid::engine
