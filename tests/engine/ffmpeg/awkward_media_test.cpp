// Conversion tasks on awkward sources, end to end with Debian's ffmpeg: several
// audio tracks of different layouts, rotated video, split recordings, tags
// that look like probe output, garbage, sources a profile cannot take, a
// sound track shorter than its picture and files cut short, and the read
// through a source whose packet listing is longer than memory should hold.
#include "engine/ffmpeg/conversion_task_test.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AM_SANITIZED 1
#endif
#endif
#ifndef AM_SANITIZED
#define AM_SANITIZED 0
#endif
#if AM_SANITIZED
// The sanitizers' runtimes count the live heap; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::TempDir;
namespace fsys = std::filesystem;
namespace st = orvid::settings;

namespace {

// Converts with a profile and answers the working file (empty on failure).
std::string convert_to(Engine& e, const std::shared_ptr<Tffmpeg_conversion_task>& task, st::econvert_profiles p) {
    auto s = task->convert_settings();
    s.profile = p;
    EXPECT_TRUE(task->init_streams(s, true, true));
    EXPECT_TRUE(task->reset_convert() || task->get_state() == task_ready);
    if (!e.convert(task) || task->get_state() != task_converted) {
        ADD_FAILURE() << dump_log(task);
        return {};
    }
    return task->working_file();
}

}  // namespace

TEST(AwkwardMedia, EachAudioTrackKeepsItsChannels) {
    // Opus options without a stream index reach every track, and the last
    // track's "-ac 2" made the 5.1 track stereo.
    Engine e({"libvpx-vp9", "libsvtav1", "libopus"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    const auto source = d.file("tracks.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=128x72:rate=10:d=1", "-f", "lavfi", "-i",
          "anoisesrc=d=1,aformat=channel_layouts=5.1", "-f", "lavfi", "-i", "sine=d=1,aformat=channel_layouts=stereo",
          "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", source});
    auto task = e.probed(Engine::file_source(source, "tracks"));
    ASSERT_TRUE(task);
    for (auto p : {st::econvert_profiles::webm_normal, st::econvert_profiles::hype_av1}) {
        SCOPED_TRACE(st::profile_name(p));
        const auto out = convert_to(e, task, p);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(entry(out, "a", "stream=channels"), "6\n2");
        EXPECT_EQ(entry(out, "a", "stream=codec_name"), "opus\nopus");
        fsys::remove(out);
    }
}

TEST(AwkwardMedia, HungProbeIsKilledAndTheTaskFails) {
    // A hung ffprobe held a slot of the probe queue for good.
    Engine e({"libx264"}, {}, {}, /*probe_timeout_ms=*/800);
    ASSERT_TRUE(e.ready);
    // From here on the engine's ffprobe hangs on every source probe.
    const std::string probe = e.engine_.file("ffprobe");
    fsys::remove(probe);
    write_script(probe,
                 "for a in \"$@\"; do case \"$a\" in -show_streams) exec sleep 600;; esac; done\n"
                 "exec /usr/bin/ffprobe \"$@\"\n");
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("a.mkv")});
    Iffmpeg_conversion_taskPtr t;
    ASSERT_TRUE(e.repo->new_task(Engine::file_source(d.file("a.mkv"), "a"), t));
    auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
    ASSERT_TRUE(task->start_probe(false, false));
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_probe_failed; }, 30s)) << dump_log(task);
    EXPECT_EQ(task->error(), "Source analysis failed: no answer from the engine within 0.8 s");
    // The slots come free again: more probes than the queue runs at once
    // (two) all end, each after its own time-out.
    std::vector<Iffmpeg_conversion_taskPtr> more;
    for (const char* n : {"b", "c", "d"}) {
        const std::string f = d.file(std::string(n) + ".mkv");
        fsys::copy_file(d.file("a.mkv"), f);
        Iffmpeg_conversion_taskPtr x;
        ASSERT_TRUE(e.repo->new_task(Engine::file_source(f, n), x));
        ASSERT_TRUE(x->start_probe(false, false));
        more.push_back(x);
    }
    EXPECT_TRUE(e.client->wait([&] {
        return std::all_of(more.begin(), more.end(), [](auto& x) { return x->get_state() == task_probe_failed; });
    }, 30s));
}

TEST(AwkwardMedia, SplitRecordingRunsOnWithoutAHole) {
    // The second part restarts its time stamps: joined byte by byte, ffmpeg
    // saw the time jump back and made a hole of frozen frames, and ffprobe
    // reported the first part's length for the whole.
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    const double part_sec[] = {3.04, 3.2};
    double total = 0;
    for (int i = 0; i < 2; ++i) {
        const auto dur = std::to_string(part_sec[i]);
        make({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:d=" + dur, "-f", "lavfi", "-i", "sine=d=" + dur,
              "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", d.file("rec.000" + std::to_string(i + 1) + ".ts")});
        total += part_sec[i];
    }
    const int frames = static_cast<int>(std::lround(total * 25));  // 76 + 80
    auto task = e.probed(Engine::file_source(d.file("rec.0002.ts"), "rec"));
    ASSERT_TRUE(task);
    ASSERT_EQ(task->source().medias.size(), 2u);
    EXPECT_NEAR(task->source_duration(), total, 0.1) << "the probe gives the length of the whole join";
    EXPECT_NEAR(task->convert_settings().source_duration, total, 0.1);
    const auto out = convert_to(e, task, st::econvert_profiles::mp4_safe);
    ASSERT_FALSE(out.empty());
    EXPECT_NEAR(std::stod(entry(out, "v", "stream=duration")), total, 1.0 / 25 + 1e-6);
    const std::string counted = probe({"-count_frames", "-select_streams", "v", "-show_entries",
                                       "stream=nb_read_frames", "-of", "default=nw=1:nk=1", out});
    EXPECT_NEAR(std::stoi(counted), frames, 1) << "no frozen frames in between";
    EXPECT_GE(task->progress().percent, 99.0) << "progress is measured against the whole join";
}

TEST(AwkwardMedia, RotatedSourceIsSizedAsShown) {
    // A 2560x1440 picture turned a quarter (display matrix -90) is shown
    // 1440x2560, and ffmpeg turns it upright when it converts: sized from the
    // stored 2560x1440 it became 1920x3414 while the log said "1920x1080".
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=2560x1440:rate=5:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("flat.mp4")});
    make({"-i", d.file("flat.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=270", d.file("turned.mp4")});
    ASSERT_EQ(entry(d.file("turned.mp4"), "v", "stream_side_data=rotation"), "-90");
    auto task = e.probed(Engine::file_source(d.file("turned.mp4"), "turned"));
    ASSERT_TRUE(task);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(task->get_video_resolution(w, h));
    EXPECT_EQ(w, 1440);
    EXPECT_EQ(h, 2560);
    auto s = task->convert_settings();  // what the list row shows
    ASSERT_EQ(s.out_videos.size(), 1u);
    EXPECT_EQ(s.out_videos[0].video_width, 1080);
    EXPECT_EQ(s.out_videos[0].video_height, 1920);
    const auto out = convert_to(e, task, st::econvert_profiles::mp4_safe);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(entry(out, "v", "stream=width,height"), "1080\n1920") << "upright, not upscaled, no side above 1920";
    EXPECT_TRUE(log_has(task, "target resolution: 1080x1920 (rescaled)")) << dump_log(task);
}

TEST(AwkwardMedia, GarbageEndsProbeFailedWithAReason) {
    // 100 kB of random bytes were listed as "H.264 0x0, 00:00:00" with a
    // Start button.
    Engine e({"libx264"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    std::string noise(100000, '\0');
    uint32_t x = 12345;
    for (auto& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    orvid::test::write_file(d.file("noise.mkv"), noise);
    orvid::test::write_file(d.file("noise.mp3"), noise);
    orvid::test::write_file(d.file("empty.mkv"), "");
    struct Case { const char* file; const char* error; };
    const Case cases[] = {
        {"noise.mkv", "Source analysis failed: Invalid data found when processing input"},
        {"noise.mp3", "Source analysis failed: no audio or video stream that can be decoded"},
        {"empty.mkv", "Source analysis failed: Invalid data found when processing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Iffmpeg_conversion_taskPtr t;
        ASSERT_TRUE(e.repo->new_task(Engine::file_source(d.file(c.file), c.file), t));
        ASSERT_TRUE(t->start_probe(false, false));
        ASSERT_TRUE(e.client->wait([&] {
            auto s = t->get_state();
            return s != task_new && s != task_probe_queued && s != task_probing;
        }));
        EXPECT_EQ(t->get_state(), task_probe_failed);
        EXPECT_EQ(t->error(), c.error);
        std::vector<Tffmpeg_stream_info> streams;
        EXPECT_FALSE(t->get_ffmpeg_streams_info(streams)) << "no stream to list";
        EXPECT_FALSE(t->start_convert());
    }
}

TEST(AwkwardMedia, Mp3TakesOneTrackAndRefusesSilence) {
    // Two tracks made ffmpeg refuse ("Exactly one MP3 audio stream is
    // required"); no track gave "Output file #0 does not contain any stream".
    Engine e({"libx264", "libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=1", "-f", "lavfi", "-i", "sine=d=1:sample_rate=22050",
          "-f", "lavfi", "-i", "sine=d=1:sample_rate=44100", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "flac", "-disposition:a:0", "0", "-disposition:a:1", "default",
          d.file("two.mkv")});
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("mute.mkv")});

    auto two = e.probed(Engine::file_source(d.file("two.mkv"), "two"));
    ASSERT_TRUE(two);
    const auto out = convert_to(e, two, st::econvert_profiles::mp3_audio);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(entry(out, "a", "stream=codec_name,sample_rate"), "mp3\n44100") << "one track, the default one";

    auto mute = e.probed(Engine::file_source(d.file("mute.mkv"), "mute"));
    ASSERT_TRUE(mute);
    auto s = mute->convert_settings();
    s.profile = st::econvert_profiles::mp3_audio;
    ASSERT_TRUE(mute->init_streams(s, true, true));
    EXPECT_FALSE(mute->start_convert());
    EXPECT_EQ(mute->get_state(), task_convert_failed);
    EXPECT_EQ(mute->stop_reason(), stop_reason_unrecoverable_error);
    EXPECT_EQ(mute->error(), "The source has no audio track: it cannot be converted to MP3");
    EXPECT_FALSE(fsys::exists(mute->report_file())) << "ffmpeg never ran";
    EXPECT_FALSE(fsys::exists(mute->working_file()));
    // Another profile takes it.
    EXPECT_FALSE(convert_to(e, mute, st::econvert_profiles::mp4_safe).empty());
}

namespace {

// The file cut at the first packet (in the file's order) at or after the
// time: what a download that stopped there leaves.
void cut_at(const std::string& whole, double sec, const std::string& cut) {
    std::istringstream listing(probe({"-show_entries", "packet=pts_time,pos", "-of", "csv=p=0", whole}));
    std::string line;
    while (std::getline(listing, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || std::stod(line.substr(0, comma)) < sec) continue;
        orvid::test::write_file(cut, orvid::test::read_file(whole).substr(0, std::stoull(line.substr(comma + 1))));
        return;
    }
    FAIL() << "no packet at " << sec << " s in " << whole;
}

// The seconds of sound a player gets from the file: every sample decoded.
double decoded_seconds(const std::string& file, const std::string& raw) {
    make({"-i", file, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar", "8000", raw});
    return static_cast<double>(fsys::file_size(raw)) / (2 * 8000);
}

}  // namespace

// Matroska gives its streams no length of their own: a sound track that
// stops before the picture was held to the container's length, and its MP3
// failed as holding nothing of the source. It converts with the sound there
// is; a file that holds less than its header says still tells where it ends:
// failed when not a second of it came through, kept with a note otherwise.
TEST(AwkwardMedia, ShortSoundTrackConvertsToMp3AndACutFileSaysWhereItEnds) {
    Engine e({"libx264", "libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=3", "-f", "lavfi", "-i", "sine=d=0.4", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "flac", d.file("short.mkv")});
    ASSERT_EQ(entry(d.file("short.mkv"), "a", "stream=duration"), "N/A") << "the track has no length of its own";
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v", "libx264",
          "-preset", "ultrafast", "-g", "10", "-c:a", "flac", d.file("whole.mkv")});
    cut_at(d.file("whole.mkv"), 0.5, d.file("cut_early.mkv"));
    cut_at(d.file("whole.mkv"), 5, d.file("cut_late.mkv"));
    struct Case {
        const char* file;
        const char* header;  // how the length the header gives starts
        bool cut;
        bool converted;
        double sound_sec;  // of the output, decoded
    };
    const Case cases[] = {
        {"short.mkv", "3.", false, true, 0.4},
        {"cut_early.mkv", "10", true, false, 0},
        {"cut_late.mkv", "10", true, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string source = d.file(c.file);
        ASSERT_EQ(entry(source, "", "format=duration").substr(0, 2), c.header);
        auto task = e.probed(Engine::file_source(source, c.file));
        ASSERT_TRUE(task);
        auto s = task->convert_settings();
        s.profile = st::econvert_profiles::mp3_audio;
        ASSERT_TRUE(task->init_streams(s, true, true));
        ASSERT_TRUE(e.convert(task));
        if (!c.converted) {
            EXPECT_EQ(task->get_state(), task_convert_failed);
            // ffmpeg's own words on the cut follow as details.
            EXPECT_TRUE(log_has(task, "The source ends at 00:00:00 of 00:00:10: damaged or incomplete, nothing was "
                                      "converted"))
                << dump_log(task);
            EXPECT_TRUE(task->error().starts_with("The source ends at 00:00:00 of 00:00:10")) << task->error();
            EXPECT_FALSE(fsys::exists(task->working_file()));
            continue;
        }
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        const std::string out = task->working_file();
        EXPECT_EQ(entry(out, "a", "stream=codec_name"), "mp3");
        const double sound = decoded_seconds(out, d.file(std::string(c.file) + ".raw"));
        EXPECT_NEAR(sound, c.sound_sec, 0.15);
        if (!c.cut) {
            EXPECT_EQ(task->result_note(), "") << dump_log(task);
            EXPECT_TRUE(log_has(task, "Conversion finished with success.")) << dump_log(task);
        } else {
            const double length = std::stod(entry(out, "", "format=duration"));
            char said[96];
            std::snprintf(said, sizeof said, "The source ends at 00:00:%02d of 00:00:10: damaged or incomplete",
                          static_cast<int>(length));
            EXPECT_EQ(task->result_note(), said) << dump_log(task);
            EXPECT_FALSE(log_has(task, "Conversion finished with success.")) << dump_log(task);
        }
    }
}

// ■ while the run reads its source through after ffmpeg ended (the output
// came out short): an ffprobe that answers the analysis but hangs on the
// packet listing is killed with the run, which ends long before the read's
// own time limit (ten times the probe's, 600 s here).
TEST(AwkwardMedia, StopEndsTheReadThroughTheSource) {
    Engine e({"libx264", "libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=3", "-f", "lavfi", "-i", "sine=d=0.4", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "flac", d.file("short.mkv")});
    auto task = e.probed(Engine::file_source(d.file("short.mkv"), "short"));
    ASSERT_TRUE(task);
    auto s = task->convert_settings();
    s.profile = st::econvert_profiles::mp3_audio;
    ASSERT_TRUE(task->init_streams(s, true, true));
    // From here the engine's ffprobe hangs on the packet listing, and says
    // which process hangs.
    const std::string probe = e.engine_folder() + "/ffprobe", hung = d.file("listing.pid");
    fsys::remove(probe);
    write_script(probe, "for a in \"$@\"; do case \"$a\" in packet=*)\n"
                        "  echo $$ > '" + hung + ".new'; mv '" + hung + ".new' '" + hung + "'; exec sleep 600;;\n"
                        "esac; done\n"
                        "exec /usr/bin/ffprobe \"$@\"\n");
    struct EndHung {
        std::string file;
        ~EndHung() {
            if (fsys::exists(file)) ::kill(std::stoi(orvid::test::read_file(file)), SIGKILL);
        }
    } end_hung{hung};
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return fsys::exists(hung); }, 120s)) << dump_log(task);
    const pid_t listing = std::stoi(orvid::test::read_file(hung));
    ASSERT_EQ(task->get_state(), task_converting);
    task->stop_convert();  // ■
    EXPECT_TRUE(e.client->wait([&] { return task->get_state() != task_converting; }, 30s))
        << "the read went on past ■: " << dump_log(task);
    EXPECT_TRUE(e.client->wait([&] { return ::kill(listing, 0) != 0; }, 30s)) << "the hung listing was not ended";
}

namespace {

// The bytes this process's heap holds for live allocations now (not what
// the allocator keeps of freed memory, nor a sanitizer's quarantine).
int64_t am_heap_bytes() {
#if AM_SANITIZED
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace

// The read through a source whose sound ends early takes ffprobe's packet
// listing as it comes, in the task's own run as in the engine's query: a
// listing of 220 MB (the source's own, then three million packets within
// the sound's span, as a long film lists them) holds the memory of a few
// lines while a watcher samples the process's heap, and the source
// converts as it did. A run that kept the listing's lines, in the runner
// or in the task, would hold hundreds of MB.
TEST(AwkwardMedia, TheReadThroughALongListingKeepsNoListing) {
    Engine e({"libx264", "libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=3", "-f", "lavfi", "-i", "sine=d=0.4", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "flac", d.file("short.mkv")});
    auto task = e.probed(Engine::file_source(d.file("short.mkv"), "short"));
    ASSERT_TRUE(task);
    auto s = task->convert_settings();
    s.profile = st::econvert_profiles::mp3_audio;
    ASSERT_TRUE(task->init_streams(s, true, true));
    const std::string probe = e.engine_folder() + "/ffprobe";
    fsys::remove(probe);
    write_script(probe,
                 "for a in \"$@\"; do case \"$a\" in packet=*)\n"
                 "  /usr/bin/ffprobe \"$@\" || exit 1\n"
                 "  exec /usr/bin/python3 -c \"import sys\n"
                 "b = b'stream_index=1|pts_time=0.100000|dts_time=0.100000|duration_time=0.020000\\\\n' * 10000\n"
                 "for i in range(300): sys.stdout.buffer.write(b)\";;\n"
                 "esac; done\n"
                 "exec /usr/bin/ffprobe \"$@\"\n");
    const int64_t before = am_heap_bytes();
    ASSERT_GT(before, 0);
    std::atomic<bool> converting{true};
    std::atomic<int64_t> most{before};
    std::thread watcher([&] {
        while (converting) {
            most = std::max<int64_t>(most, am_heap_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool converted = e.convert(task);
    converting = false;
    watcher.join();
    ASSERT_TRUE(converted);
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_EQ(task->result_note(), "") << dump_log(task);
    EXPECT_NEAR(decoded_seconds(task->working_file(), d.file("short.raw")), 0.4, 0.15);
    EXPECT_LT(most - before, int64_t{48} << 20) << "the read held " << ((most - before) >> 20) << " MB";
}
