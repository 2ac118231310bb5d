// A conversion task as the thumbnails see it: a source file, a hash, the
// probed duration, thumb_data and what its client was told.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/probe_records.h"
#include "engine/thumbnail_client.h"

namespace orvid::engine::test {

// One object plays both roles, the task and its converter, and records the calls made on it. The
// source, duration and binary are fixed at construction and read without the lock; what the
// thumbnailer's calls change is guarded by m_. Create it through make(), since thumb_converter()
// returns null while self_ is not set.
class ThumbTestTask : public IThumbnailTask, public IThumberConverter {
public:
    ThumbTestTask(std::string source, double duration, std::shared_ptr<proc::IBinary> ffmpeg)
        : source_(std::move(source)), duration_(duration), ffmpeg_(std::move(ffmpeg)) {}

    // IThumberConverter
    std::string hash() override { return hash_; }
    double source_duration() override { return duration_; }
    std::vector<std::string> input_args() override {
        std::lock_guard l(m_);
        ++input_args_calls;
        return {"-i", source_};
    }
    bool sources_exist() override { return std::filesystem::is_regular_file(source_); }

    // IThumbnailTask
    std::shared_ptr<IThumberConverter> thumb_converter() override { return self_.lock(); }
    std::shared_ptr<proc::IBinary> thumb_ffmpeg() override { return ffmpeg_; }
    void set_thumb_data(const base::TBytes& png) override {
        std::lock_guard l(m_);
        info.thumb_data.assign(png.begin(), png.end());
    }
    bool reset_preview(bool notify) override {
        bool ok;
        {
            std::lock_guard l(m_);
            // Data of 32 bytes or fewer counts as no picture: the call returns false and nobody is
            // notified.
            ok = info.thumb_data.size() > 32;
        }
        // The lock has to be released by now, because notify_thumbnail_bitmap takes m_ itself and
        // a std::mutex cannot be locked twice by one thread.
        if (ok && notify) notify_thumbnail_bitmap(kThumbnailReady);
        return ok;
    }
    bool save_meta() override {
        std::lock_guard l(m_);
        ++meta_saves;
        return true;
    }
    void notify_thumbnail_bitmap(int what) override {
        std::lock_guard l(m_);
        bitmaps.push_back(what);
        cv_.notify_all();
    }

    bool thumb_source_has_picture() override { return has_picture; }
    void note_thumbnail_failure(const std::string& reason) override {
        std::lock_guard l(m_);
        failures.push_back(reason);
    }

    // Waits until the client heard `count` notices (60 s at most).
    bool wait_bitmaps(size_t count) {
        // The condition looks at the total so far, so notices that came before the call count too
        // and cannot be missed.
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] { return bitmaps.size() >= count; });
    }
    std::vector<int> bitmaps_seen() {
        std::lock_guard l(m_);
        return bitmaps;
    }

    static std::shared_ptr<ThumbTestTask> make(std::string source, double duration,
                                               std::shared_ptr<proc::IBinary> ffmpeg) {
        auto t = std::make_shared<ThumbTestTask>(std::move(source), duration, std::move(ffmpeg));
        // A weak pointer, as a shared one would make the object own itself and never be freed.
        t->self_ = t;
        return t;
    }

    // Public because tests read the recorded fields directly; hold it while another thread may
    // still be writing them.
    std::mutex m_;
    tffmpeg_source_info info;
    std::vector<int> bitmaps;
    int meta_saves = 0;
    bool has_picture = true;
    std::vector<std::string> failures;
    int input_args_calls = 0;
    std::string hash_ = "0123456789abcdef0123456789abcdef";

private:
    std::condition_variable cv_;
    std::string source_;
    double duration_;
    std::shared_ptr<proc::IBinary> ffmpeg_;
    std::weak_ptr<ThumbTestTask> self_;
};

}  // namespace orvid::engine::test
