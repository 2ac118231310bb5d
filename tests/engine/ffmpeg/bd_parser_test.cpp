// The Blu-ray parser around the real ffprobe: what it does before, instead
// of and after a disc scan.
#include "engine/bd_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_preparation.h"
#include "engine_binaries.h"
#include "support/temp_dir.h"

namespace orvid::engine {
namespace {

using orvid::test::TempDir;
using orvid::test::write_file;
using R = EFFMpegBdParserResult;
using S = EFFmpegBdparserState;

// A folder that looks like a disc root to the classifier but holds no
// playlist, so ffprobe finds nothing on it.
std::string fake_disc(const TempDir& d) {
    std::filesystem::create_directories(d.path() / "disc" / "BDMV");
    write_file(d.file("disc/BDMV/index.bdmv"), "INDX0200");
    write_file(d.file("disc/BDMV/MovieObject.bdmv"), "MOBJ0200");
    return d.file("disc");
}

// An engine folder in d: an ffmpeg that only tells its version and an
// ffprobe that does so too and otherwise runs ffprobe_body; made the engine's.
void fake_engine(const TempDir& d, const std::string& ffprobe_body) {
    std::filesystem::create_directories(d.path() / "engine");
    auto script = [&](const char* name, const std::string& body) {
        write_file(d.file(std::string("engine/") + name), "#!/bin/sh\n" + body);
        ::chmod(d.file(std::string("engine/") + name).c_str(), 0755);
    };
    script("ffmpeg", "echo \"ffmpeg version 5.1.9-fake Copyright (c) 2000 the FFmpeg developers\"\n");
    script("ffprobe", "case \"$1\" in -version) echo \"ffprobe version 5.1.9-fake Copyright (c) 2007 the FFmpeg "
                      "developers\"; exit 0;; esac\n" + ffprobe_body);
}

struct CallbackLatch {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::shared_ptr<IFFmpeg_bd_parser> got;
    TFFmpegBdParserCallback cb() {
        return [this](const std::shared_ptr<IFFmpeg_bd_parser>& p) {
            std::lock_guard l(m);
            ++calls;
            got = p;
            cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

TEST(BdParser, PlainFileIsNotABlurayAndNeverScans) {
    TempDir d;
    write_file(d.file("movie.mkv"), "x");
    TMedia_source src;
    ASSERT_TRUE(src.init_type(d.file("movie.mkv")));
    auto p = new_bd_parser(src, test::path_binary("ffprobe"));
    EXPECT_EQ(p->state(), S::ffbdparser_done);
    EXPECT_EQ(p->result(), R::ffbdparser_not_bd);
    CallbackLatch latch;
    p->start_parsing(latch.cb(), nullptr);
    EXPECT_EQ(p->state(), S::ffbdparser_done);
    std::lock_guard l(latch.m);
    EXPECT_EQ(latch.calls, 0);
}

TEST(BdParser, PrepareClassifiesAgain) {
    TempDir d;
    const std::string disc = fake_disc(d);
    write_file(d.file("movie.mkv"), "x");
    TMedia_source src;
    src.source_type = eMediaSourceType::media_source_bluray;
    src.medias = {"/nowhere"};
    auto p = new_bd_parser(src, nullptr);
    EXPECT_EQ(p->state(), S::ffbdparser_ready);
    EXPECT_TRUE(p->prepare(disc + "/BDMV/index.bdmv"));
    EXPECT_EQ(p->source().first_media(), disc);
    EXPECT_EQ(p->result(), R::ffbdparser_not_analysed);
    EXPECT_FALSE(p->prepare(d.file("movie.mkv")));
    EXPECT_EQ(p->state(), S::ffbdparser_done);
    EXPECT_EQ(p->result(), R::ffbdparser_not_bd);
    EXPECT_FALSE(p->prepare(disc)) << "a done parser stays done";
}

TEST(BdParser, WithoutFfprobeItStaysUnprepared) {
    TempDir d;
    TMedia_source src;
    ASSERT_TRUE(src.init_type(fake_disc(d)));
    ASSERT_EQ(src.source_type, eMediaSourceType::media_source_bluray);
    for (auto bin : {std::shared_ptr<proc::IBinary>(), test::path_binary("orvid-no-such-ffprobe")}) {
        auto p = new_bd_parser(src, bin);
        CallbackLatch latch;
        p->start_parsing(latch.cb(), nullptr);
        EXPECT_EQ(p->state(), S::ffbdparser_unprepared);
        EXPECT_EQ(p->result(), R::ffbdparser_not_analysed);
        std::lock_guard l(latch.m);
        EXPECT_EQ(latch.calls, 0);
    }
}

// ffprobe finds no playlist on the fake disc: not a Blu-ray, called back once
// on a queue, done afterwards; a second start is ignored.
TEST(BdParser, ScanOnAQueueEndsDone) {
    TempDir d;
    TMedia_source src;
    ASSERT_TRUE(src.init_type(fake_disc(d)));
    auto queue = proc::new_run_queue("probe", 2);
    CallbackLatch latch;
    std::weak_ptr<IFFmpeg_bd_parser> weak;
    {
        auto p = new_bd_parser(src, test::path_binary("ffprobe"));
        weak = p;
        p->start_parsing(latch.cb(), queue);
        EXPECT_NE(p->state(), S::ffbdparser_ready);
    }  // the caller lets go: the parser keeps itself alive
    ASSERT_TRUE(latch.wait());
    auto p = latch.got;
    ASSERT_EQ(p, weak.lock());
    std::vector<TBDPlaylistEntry> pl{TBDPlaylistEntry{}};
    EXPECT_EQ(p->get_playlists(pl), R::ffbdparser_not_bd);
    EXPECT_TRUE(pl.empty());
    EXPECT_EQ(p->state(), S::ffbdparser_done);
    p->start_parsing(latch.cb(), nullptr);
    std::lock_guard l(latch.m);
    EXPECT_EQ(latch.calls, 1);
}

// The parser the main window makes runs the engine's ffprobe as prepared when
// the scan starts, never one of its own finding: before any preparation it
// stays unprepared (though ffprobe is on PATH), and once the engine folder is
// set the folder's ffprobe (a fake that logs one playlist of the disc given
// to it) is the one run.
TEST(BdParser, RunsTheEnginesFfprobe) {
    TempDir d;
    TMedia_source src;
    ASSERT_TRUE(src.init_type(fake_disc(d)));
    release_engine_binaries();
    auto p = new_bd_parser(src);
    CallbackLatch latch;
    p->start_parsing(latch.cb(), nullptr);
    EXPECT_EQ(p->state(), S::ffbdparser_unprepared);

    fake_engine(d, R"SH([ "$1 $2" = "-i bluray:)SH" + src.first_media() + R"SH(" ] || exit 1
echo "[bluray @ 0x55d0] playlist 00800.mpls (1:58:40)" >&2
echo "[bluray @ 0x55d0] selected 00800.mpls" >&2
exit 1
)SH");
    ASSERT_TRUE(set_engine_path(d.file("engine"), true));
    p->start_parsing(latch.cb(), nullptr);
    ASSERT_TRUE(latch.wait());
    std::vector<TBDPlaylistEntry> pl;
    EXPECT_EQ(p->get_playlists(pl), R::ffbdparser_movie);
    ASSERT_EQ(pl.size(), 1u);
    EXPECT_EQ(pl[0].playlist_id, 800);
    EXPECT_EQ(pl[0].duration_sec, 7120);
    EXPECT_TRUE(pl[0].is_selected);
    release_engine_binaries();
}

// A disc on which ffprobe hangs: killed after the parser's time-out (given
// short here), called back once with the disc judged damaged and no playlist.
TEST(BdParser, HungScanIsKilled) {
    TempDir d;
    TMedia_source src;
    ASSERT_TRUE(src.init_type(fake_disc(d)));
    fake_engine(d, R"SH(echo "[bluray @ 0x55d0] playlist 00800.mpls (1:58:40)" >&2
exec sleep 600
)SH");
    ASSERT_TRUE(set_engine_path(d.file("engine"), true));
    auto queue = proc::new_run_queue("probe", 1);
    auto p = new_bd_parser(src, 500);
    CallbackLatch latch;
    const auto t0 = std::chrono::steady_clock::now();
    p->start_parsing(latch.cb(), queue);
    ASSERT_TRUE(latch.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    std::vector<TBDPlaylistEntry> pl{TBDPlaylistEntry{}};
    EXPECT_EQ(p->get_playlists(pl), R::ffbdparser_damaged);
    EXPECT_TRUE(pl.empty()) << "a half-read disc gives no playlist";
    EXPECT_EQ(p->state(), S::ffbdparser_done);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue->running_count() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(queue->running_count(), 0) << "the queue slot is free again";
    release_engine_binaries();
}

}  // namespace
}  // namespace orvid::engine
