// Thumbnails of a real source through the real ffmpeg: the PNG stream over
// the socket, the JSON cache in the data folder, and the notices the task's
// client hears.
#include "engine/thumbnailer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "engine/thumb_test_task.h"
#include "engine_binaries.h"
#include "ffmpeg/json_members.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvid::engine {
namespace {

using orvid::test::read_file;
using orvid::test::run_capture;
using orvid::test::ScopedEnv;
using orvid::test::TempDir;
using test::ThumbTestTask;

template <typename Pred>
bool wait_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

class Thumbnails : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        source_ = dir_.file("source.mkv");
        // Lossless, so the frames the thumbnail filter picks do not depend on
        // how many threads encoded the source (a lossy encode with two threads
        // gives one thumb where eight give three).
        ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=640x360:rate=25",
                               "-c:v", "ffv1", source_},
                              nullptr),
                  0);
    }
    // The request of the main window: 128 x 96, one thumb, from 15 s.
    static Tthumb_options request() {
        Tthumb_options o;
        o.target_size = {128, 96};
        o.max_nb = 1;
        o.start_sec = 15;
        return o;
    }
    std::string cache_file(const std::string& hash, int n) {
        char num[8];
        std::snprintf(num, sizeof num, "%04d", n);
        return dir_.file("data/Yuq/yuqthumbs/thumb_" + hash + "_" + num + ".json");
    }
    // Runs the request on a task and waits until the task lets its thumber
    // go, which it does once the thumber is done (a run without thumbs has
    // told the task 6 before). The running thumber is not taken from the task
    // after the start: a run from the cache may be over and let go by then,
    // and get_thumber would give a new one that never starts.
    void run_request(const std::shared_ptr<ThumbTestTask>& task, const Tthumb_options& opt, size_t notices) {
        auto thumbs = std::make_shared<TTaskThumbnails>(task);
        ASSERT_TRUE(thumbs->start_thumber(opt));
        ASSERT_TRUE(task->wait_bitmaps(notices));
        ASSERT_TRUE(wait_until([&] { return thumbs->get_thumber()->state() == ethumber_state::thumber_idle; }))
            << "the task never let its thumber go: it was not done";
    }

    ScopedEnv env_;
    TempDir dir_;
    std::string source_;
};

TEST_F(Thumbnails, OneThumbThenFromTheCache) {
    auto task = ThumbTestTask::make(source_, 6.0, test::path_binary("ffmpeg"));
    run_request(task, request(), 1);
    EXPECT_EQ(task->bitmaps_seen(), std::vector<int>{kThumbnailReady});
    EXPECT_EQ(task->input_args_calls, 1);
    EXPECT_EQ(task->meta_saves, 1);
    std::vector<uint8_t> png;
    {
        std::lock_guard l(task->m_);
        png = task->info.thumb_data;
    }
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(be32(png, 16), 128u) << "640x360 fitted into 128x96 keeps its shape";
    EXPECT_EQ(be32(png, 20), 72u);

    const std::string file = cache_file(task->hash_, 1);
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string text = read_file(file);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "written compact";
    auto js = ffmpeg::TJson::parse(text);
    EXPECT_EQ(js["frame_number"], 1);
    EXPECT_EQ(js["width"], 128);
    EXPECT_EQ(js["height"], 72);
    EXPECT_EQ(js["cache_base"], file.substr(0, file.size() - 5));
    EXPECT_EQ(js["flags"], "tf_size_available,tf_bitmap_data_available");
    base::TBytes decoded;
    ASSERT_TRUE(base::base64_decode(js["bitmap_data"].get<std::string>(), decoded));
    EXPECT_EQ(decoded, png);
    const auto written = std::filesystem::last_write_time(file);

    // A second task of the same source finds the cache and runs no ffmpeg.
    auto again = ThumbTestTask::make(source_, 6.0, test::path_binary("ffmpeg"));
    run_request(again, request(), 1);
    EXPECT_EQ(again->bitmaps_seen(), std::vector<int>{kThumbnailReady});
    EXPECT_EQ(again->input_args_calls, 0) << "no ffmpeg command line was made";
    {
        std::lock_guard l(again->m_);
        EXPECT_EQ(again->info.thumb_data, png);
    }
    EXPECT_EQ(std::filesystem::last_write_time(file), written) << "the cache file is not rewritten";
}

TEST_F(Thumbnails, ShortEvenClipGetsItsThumb) {
    // 2 s of one colour: fewer frames than the thumbnail filter weighs at
    // once, all alike, so its pick may be the first frame. The start (a third
    // of 2 s) must come before the pick, or the pick is dropped and no
    // thumbnail comes.
    const std::string clip = dir_.file("even.mkv");
    ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25:duration=2",
                           "-c:v", "ffv1", clip},
                          nullptr),
              0);
    auto task = ThumbTestTask::make(clip, 2.0, test::path_binary("ffmpeg"));
    run_request(task, request(), 1);
    EXPECT_EQ(task->bitmaps_seen(), std::vector<int>{kThumbnailReady});
    std::lock_guard l(task->m_);
    ASSERT_GT(task->info.thumb_data.size(), 24u);
    EXPECT_EQ(be32(task->info.thumb_data, 16), 128u);
    EXPECT_EQ(be32(task->info.thumb_data, 20), 96u);
}

TEST_F(Thumbnails, SeveralThumbsAreNumberedAndKept) {
    auto task = ThumbTestTask::make(source_, 6.0, test::path_binary("ffmpeg"));
    auto thumber = new_thumber(task, task->thumb_ffmpeg());
    Tthumb_options o = request();
    o.max_nb = 3;
    o.start_sec = -1.5;  // no start time
    o.keep_thumbnail = true;
    thumber->set_options(o);
    ASSERT_TRUE(thumber->thumber_start());
    ASSERT_TRUE(wait_until([&] { return thumber->state() == ethumber_state::thumber_available_done; })) << static_cast<int>(thumber->state());
    EXPECT_FALSE(thumber->thumber_start()) << "a thumber runs once";
    EXPECT_EQ(thumber->thumbs_total(), 3);
    ASSERT_EQ(thumber->thumb_count(), 3);
    for (int i = 0; i < 3; ++i) {
        auto t = thumber->getthumb(i);
        EXPECT_EQ(t->frame_number(), i + 1);
        EXPECT_EQ(t->size().cx, 128);
        std::unique_ptr<base::Stream> s;
        EXPECT_TRUE(t->create_data_stream(s));
        // Without a client nothing is cached.
        EXPECT_FALSE(std::filesystem::exists(cache_file(task->hash_, i + 1)));
    }
    EXPECT_EQ(thumber->getthumb(3), nullptr);
    thumber->clear();
}

// A client that counts what its thumber tells it.
struct CountingClient : IThumberClient {
    std::atomic<int> starts{0}, available{0}, done{0};
    void OnThumberStart(const std::shared_ptr<IThumber>& t) override {
        ++starts;
        EXPECT_EQ(t->state(), ethumber_state::thumber_fetching) << "a run under way reports fetching";
    }
    void OnThumbAvailable(const std::shared_ptr<IThumber>&, const std::shared_ptr<IThumb>&) override { ++available; }
    void OnThumberDone(const std::shared_ptr<IThumber>&) override { ++done; }
};

// max_nb 0 wants nothing: the run ends at once, unavailable, without ffmpeg;
// a thumb that turns up after the end is dropped without reaching anyone.
TEST_F(Thumbnails, NoThumbWantedAndLateThumbs) {
    auto task = ThumbTestTask::make(source_, 6.0, test::path_binary("ffmpeg"));
    auto thumber = new_thumber(task, task->thumb_ffmpeg());
    auto client = std::make_shared<CountingClient>();
    thumber->register_client(client);
    Tthumb_options o = request();
    o.max_nb = 0;
    o.keep_thumbnail = true;
    thumber->set_options(o);
    ASSERT_TRUE(thumber->thumber_start());
    ASSERT_TRUE(wait_until([&] { return client->done.load() == 1; }));
    EXPECT_EQ(thumber->state(), ethumber_state::thumber_unavailable);
    EXPECT_EQ(client->starts.load(), 1);
    EXPECT_EQ(task->input_args_calls, 0);

    auto priv = std::dynamic_pointer_cast<IThumberPrivate>(thumber);
    ASSERT_TRUE(priv);
    auto late = new_thumb(priv, 1);
    late->set_options(thumber->options());
    proc::TPngTransportRecord rec;
    rec.data = base::TBytes(64, 1);
    ASSERT_TRUE(late->set_png_data(rec));
    priv->add_thumb(late);
    EXPECT_EQ(thumber->thumbs_total(), 0);
    EXPECT_EQ(thumber->thumb_count(), 0);
    EXPECT_EQ(client->available.load(), 0);
    EXPECT_EQ(client->done.load(), 1);
    thumber->clear();
}

TEST_F(Thumbnails, NoThumbnailComes) {
    TempDir d;
    orvid::test::write_file(d.file("not_video.mkv"), std::string(4096, 'x'));
    struct Case {
        std::string source;
        std::string ffmpeg;
        bool starts;
        const char* why;
    };
    const Case cases[] = {
        {d.file("missing.mkv"), "ffmpeg", false, "the source is missing"},
        {source_, "orvid-no-such-ffmpeg", false, "the engine has no ffmpeg"},
        {d.file("not_video.mkv"), "ffmpeg", true, "ffmpeg makes no image of it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto task = ThumbTestTask::make(c.source, 6.0, test::path_binary(c.ffmpeg));
        task->hash_ = "nothumb";
        auto thumbs = std::make_shared<TTaskThumbnails>(task);
        EXPECT_EQ(thumbs->start_thumber(request()), c.starts);
        ASSERT_TRUE(task->wait_bitmaps(1));
        EXPECT_EQ(task->bitmaps_seen(), std::vector<int>{kThumbnailNone});
        if (!c.starts) {
            EXPECT_FALSE(thumbs->start_thumber(request())) << "the thumber that did not start stays held";
        } else {
            ASSERT_TRUE(wait_until([&] { return thumbs->get_thumber()->state() == ethumber_state::thumber_idle; }))
                << "a thumber that ran is let go once done";
        }
        EXPECT_FALSE(std::filesystem::exists(cache_file("nothumb", 1)));
    }
}

TEST_F(Thumbnails, NoSecondRunForAThumbnailThatCannotBeMade) {
    // The task comes back to ready after each conversion and asks again: ffmpeg
    // is not run again for a thumbnail it could not make.
    TempDir d;
    orvid::test::write_file(d.file("not_video.mkv"), std::string(4096, 'x'));
    auto task = ThumbTestTask::make(d.file("not_video.mkv"), 6.0, test::path_binary("ffmpeg"));
    task->hash_ = "nothumb2";
    auto thumbs = std::make_shared<TTaskThumbnails>(task);
    ASSERT_TRUE(thumbs->start_thumber(request()));
    ASSERT_TRUE(task->wait_bitmaps(1));
    // Asked again until the first thumber is let go: then told at once.
    ASSERT_TRUE(wait_until([&] {
        thumbs->start_thumber(request());
        return task->bitmaps_seen().size() >= 2;
    }));
    EXPECT_FALSE(thumbs->start_thumber(request()));
    EXPECT_EQ(task->bitmaps_seen(), (std::vector<int>{kThumbnailNone, kThumbnailNone, kThumbnailNone}));
    EXPECT_EQ(task->input_args_calls, 1) << "ffmpeg ran once";
}

TEST_F(Thumbnails, SourceWithoutPictureRunsNoFfmpeg) {
    auto task = ThumbTestTask::make(source_, 6.0, test::path_binary("ffmpeg"));
    task->has_picture = false;  // an audio-only source
    auto thumbs = std::make_shared<TTaskThumbnails>(task);
    for (int i = 1; i <= 2; ++i) {
        EXPECT_FALSE(thumbs->start_thumber(request()));
        ASSERT_TRUE(task->wait_bitmaps(static_cast<size_t>(i)));
    }
    EXPECT_EQ(task->bitmaps_seen(), (std::vector<int>{kThumbnailNone, kThumbnailNone}));
    EXPECT_EQ(task->input_args_calls, 0) << "no ffmpeg command line was made";
}

TEST_F(Thumbnails, HungFfmpegIsKilledAfterItsTimeOut) {
    TempDir engine;
    orvid::test::write_file(engine.file("ffmpeg"), R"SH(#!/bin/sh
case "$1" in -version) exec /usr/bin/ffmpeg -version;; esac
exec sleep 600
)SH");
    ::chmod(engine.file("ffmpeg").c_str(), 0755);
    env_.set("PATH", engine.str() + ":" + std::getenv("PATH"));
    auto bin = test::path_binary("ffmpeg");
    ASSERT_EQ(bin->fq_path(), engine.file("ffmpeg"));
    auto task = ThumbTestTask::make(source_, 6.0, bin);
    task->hash_ = "hung";
    auto thumbs = std::make_shared<TTaskThumbnails>(task);
    auto opt = request();
    opt.timeout_ms = 400;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(thumbs->start_thumber(opt));
    ASSERT_TRUE(task->wait_bitmaps(1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(task->bitmaps_seen(), std::vector<int>{kThumbnailNone});
    std::lock_guard l(task->m_);
    EXPECT_EQ(task->failures, std::vector<std::string>{"no answer from the engine within 0.4 s"});
}

}  // namespace
}  // namespace orvid::engine
