// The source's files against the analysis, with the real ffmpeg: what is no
// file to read fails at once wherever the source is analysed; the new
// analysis of a source that changed before ▶ is the analysis itself (its
// texts, its states, its time-out); a source that changed while ffmpeg read
// it is said to have changed, and its output is kept as what it is; a change
// is said against the last good analysis only.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ffmpeg/conversion_task_test.h"

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::TempDir;
namespace fsys = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

// A clip of seconds at the size, video only, written at path.
void clip(const std::string& path, int seconds, const char* size = "160x120", const char* pattern = "testsrc") {
    make({"-f", "lavfi", "-i", std::string(pattern) + "=size=" + size + ":rate=10:d=" + std::to_string(seconds),
          "-c:v", "mpeg4", path});
}

std::string cannot_read(const std::string& file, const std::string& why) {
    return "The source \"" + file + "\" cannot be read: " + why;
}

std::string changed_since(const std::string& file) {
    return "The source \"" + file + "\" changed since it was analysed: it is analysed again";
}

std::string changed_during(const std::string& file) {
    return "The source \"" + file + "\" changed during the conversion";
}

double seconds_of(const std::string& file) {
    return std::atof(probe({"-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file}).c_str());
}

}  // namespace

// A FIFO, a socket, a device or a folder in the place of a source's file
// (a file of its own, or one of a DVD title's VOBs): ▶ fails at once, and
// so does the new analysis an addition asks for; nothing waits for the
// probe's time-out of 60 s, and nothing of the program opens the FIFO.
TEST(SourceLook, WhatIsNoFileFailsAtOnceWhereverItIsAnalysed) {
    TempDir media;
    Engine e({"libx264"});
    ASSERT_TRUE(e.ready);
    struct Case {
        const char* name;
        no_file kind;
        const char* why;
        bool dvd;  // the node takes the place of a title's second VOB
    };
    const Case cases[] = {
        {"fifo.mkv", no_file::fifo, "not a regular file (a FIFO)", false},
        {"VTS_01_2.VOB", no_file::fifo, "not a regular file (a FIFO)", true},
        {"socket.mkv", no_file::socket, "not a regular file (a socket)", false},
        {"device.mkv", no_file::device, "not a regular file (a character device)", false},
        {"folder.mkv", no_file::folder, "not a regular file (a folder)", false},
    };
    std::vector<std::string> nodes;
    for (const auto& c : cases) nodes.push_back(media.file(c.name));
    FifoReleaser release(nodes);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string& node = nodes[i];
        SCOPED_TRACE(node);
        TMedia_source src;
        if (c.dvd) {
            const std::string first = media.file("VTS_01_1.VOB");
            for (const auto& f : {first, node})
                make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-c:v", "mpeg2video", "-f", "vob", f});
            src.source_type = eMediaSourceType::media_source_dvd;
            src.medias = {first, node};
            src.playlist_id = 1;
            src.display_title = "disc - DVD title #1";
        } else {
            clip(node, 1);
            src = Engine::file_source(node, "clip" + std::to_string(i));
        }
        auto task = e.probed(src);
        ASSERT_TRUE(task);
        put_no_file(node, c.kind);

        auto start = clock_type::now();
        ASSERT_TRUE(e.convert(task));
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20)) << "at once, not after the probe's time-out";
        EXPECT_EQ(task->get_state(), task_convert_failed);
        EXPECT_EQ(task->error(), cannot_read(node, c.why)) << dump_log(task);

        // Added again: analysed again, which fails at once with the reason.
        start = clock_type::now();
        ASSERT_TRUE(task->analyse_changed_source());
        EXPECT_TRUE(e.client->wait([&] { return task->get_state() == task_probe_failed; }, std::chrono::seconds(30)))
            << int(task->get_state());
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(task->error(), cannot_read(node, c.why)) << dump_log(task);
        EXPECT_FALSE(task->source_info().have_infos) << "the analysis was of the file that is gone";
    }
}

// The new analysis ▶ makes of a source that changed is the analysis's own:
// it says the change once, times out with the time-out's words, and ends
// the task as a failed analysis does (without the old file's analysis).
TEST(SourceLook, AReanalysisBeforeAConversionIsTheAnalysisItself) {
    TempDir media;
    Engine e({"libx264"}, {}, {}, 10000);
    ASSERT_TRUE(e.ready);
    const std::string file = media.file("clip.mkv");
    clip(file, 1);
    auto task = e.probed(Engine::file_source(file, "clip"));
    ASSERT_TRUE(task);

    // An engine whose ffprobe hangs from now on; the editor exports again.
    const std::string ffprobe = e.engine_folder() + "/ffprobe";
    fsys::remove(ffprobe);
    write_script(ffprobe, "exec sleep 120\n");
    clip(file + ".new.mkv", 2, "320x240");
    fsys::rename(file + ".new.mkv", file);
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] {
        const auto s = task->get_state();
        return s == task_probe_failed || s == task_convert_failed || s == task_converted;
    })) << dump_log(task);
    EXPECT_EQ(task->get_state(), task_probe_failed) << dump_log(task);
    EXPECT_EQ(task->error(), "Source analysis failed: no answer from the engine within 10.0 s") << dump_log(task);
    EXPECT_EQ(log_count(task, "Source analysis failed: incomplete result provided (engine issue?)"), 0);
    EXPECT_EQ(log_count(task, changed_since(file)), 1) << dump_log(task);
    EXPECT_FALSE(task->source_info().have_infos) << "no analysis of the old file stays";

    // With the engine whole again, adding it analyses the new file.
    fsys::remove(ffprobe);
    fsys::create_symlink("/usr/bin/ffprobe", ffprobe);
    ASSERT_TRUE(task->analyse_changed_source());
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_ready; })) << dump_log(task);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(task->get_video_resolution(w, h));
    EXPECT_EQ(w, 320);
}

// A source that changes while ffmpeg reads it (renamed over by a new
// export, or rewritten in place) is said to have changed rather than to be
// damaged; an output ffmpeg finished is kept, as the file the source was
// when the conversion started, with the change as its note.
TEST(SourceLook, ASourceChangedDuringItsConversionIsSaidToHaveChanged) {
    TempDir media;
    Engine e({"libx264"});
    ASSERT_TRUE(e.ready);
    // Conversions read their source in real time while "slow" exists, so
    // that the source can change under a running ffmpeg.
    const std::string slow = e.engine_folder() + "/slow";
    write_script(e.engine_folder() + "/ffmpeg",
                 "[ -e '" + slow + "' ] && exec /usr/bin/ffmpeg -re \"$@\"\nexec /usr/bin/ffmpeg \"$@\"\n");
    struct Case {
        const char* name;
        bool in_place;
    };
    for (const Case c : {Case{"renamed.mkv", false}, Case{"rewritten.mkv", true}}) {
        SCOPED_TRACE(c.name);
        const std::string file = media.file(c.name);
        clip(file, 8);
        auto task = e.probed(Engine::file_source(file, c.name));
        ASSERT_TRUE(task);
        orvid::test::write_file(slow, "");
        int progress_before;
        {
            std::lock_guard g(e.client->m);
            progress_before = e.client->progress_calls;
        }
        ASSERT_TRUE(task->start_convert());
        // ffmpeg has opened the source once it reports progress.
        ASSERT_TRUE(e.client->wait([&] {
            std::lock_guard g(e.client->m);
            return e.client->progress_calls > progress_before || task->get_state() == task_convert_failed;
        }));
        ASSERT_EQ(task->get_state(), task_converting) << dump_log(task);
        if (c.in_place) {
            clip(file, 2, "320x240", "smptebars");  // ffmpeg -y truncates and writes the same file
        } else {
            clip(file + ".new.mkv", 2, "320x240", "smptebars");
            fsys::rename(file + ".new.mkv", file);
        }
        ASSERT_TRUE(e.client->wait([&] {
            const auto s = task->get_state();
            return s == task_converted || s == task_convert_failed;
        })) << dump_log(task);
        fsys::remove(slow);
        EXPECT_TRUE(orvid::engine::test::log_has(task, changed_during(file))) << dump_log(task);
        EXPECT_EQ(log_count(task, "Conversion finished with success."), 0);
        EXPECT_EQ(dump_log(task).find("damaged or incomplete"), std::string::npos) << dump_log(task);
        if (!c.in_place) {
            // ffmpeg read the old file to its end.
            ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
            EXPECT_TRUE(log_has(task, "The converted file is of the source as it was when the conversion started"))
                << dump_log(task);
        }
        if (task->get_state() == task_converted) {
            EXPECT_EQ(task->result_note(), changed_during(file));
            ASSERT_TRUE(e.finalize(task));
            ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
            EXPECT_TRUE(log_has(task, "Conversion task completed: " + changed_during(file))) << dump_log(task);
            if (!c.in_place) {
                EXPECT_NEAR(seconds_of(task->final_file()), 8.0, 0.5) << "the old file, whole";
            }
        } else {
            EXPECT_EQ(task->error(), changed_during(file)) << "the reason the row shows\n" << dump_log(task);
        }
        // ▶ again converts the new file, analysed anew.
        ASSERT_TRUE(task->reset_convert());
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_EQ(task->result_note(), "");
        EXPECT_TRUE(log_has(task, changed_since(file)));
        int32_t w = 0, h = 0;
        ASSERT_TRUE(task->get_video_resolution(w, h));
        EXPECT_EQ(w, 320);
    }
}

// "The source ... changed since it was analysed" is said of a file that is
// not the one the last good analysis read, at each new analysis of it: not
// of a source never analysed (a failed analysis records no file, and every
// ▶ "Analyse the source again" said it), nor of one whose analysis failed
// while it stayed the file last analysed.
TEST(SourceLook, AChangeIsSaidOnlyAgainstTheLastGoodAnalysis) {
    TempDir media;
    Engine e({"libx264"});
    ASSERT_TRUE(e.ready);
    const std::string ffprobe = e.engine_folder() + "/ffprobe";
    // What the source's name holds before a step's analysis: the file as it
    // was, a new clip, or new bytes that are no media (each a new file).
    enum class put : uint8_t { same, clip, noise };
    // How the step's analysis comes: the added file's first one, ▶ on the
    // row (analyse_changed_source), or a listing of its packets (which
    // analyses an unchanged source again) with an engine whose ffprobe fails.
    enum class by : uint8_t { adding, go, failing_listing };
    struct Step {
        put file;
        by how;
        EconversionTaskState state;  // after the analysis
        int said;                    // the lines so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"never analysed",
         {{put::noise, by::adding, task_probe_failed, 0},
          {put::same, by::go, task_probe_failed, 0},
          {put::same, by::go, task_probe_failed, 0},
          {put::clip, by::go, task_ready, 0}}},
        {"failed analysis of the file last analysed",
         {{put::clip, by::adding, task_ready, 0},
          {put::same, by::failing_listing, task_probe_failed, 0},
          {put::same, by::go, task_ready, 0}}},
        {"changed since the last good analysis",
         {{put::clip, by::adding, task_ready, 0},
          {put::clip, by::go, task_ready, 1},
          {put::noise, by::go, task_probe_failed, 2},
          {put::same, by::go, task_probe_failed, 3},
          {put::clip, by::go, task_ready, 4},
          {put::same, by::failing_listing, task_probe_failed, 4},
          {put::same, by::go, task_ready, 4}}},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = media.file(std::string(c.name) + ".mkv");
        Iffmpeg_conversion_taskPtr t;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(i);
            // Written beside and renamed over, as an export takes a name.
            const std::string beside = file + ".new.mkv";
            if (step.file == put::clip) {
                clip(beside, 1 + made++ % 2);
                fsys::rename(beside, file);
            } else if (step.file == put::noise) {
                orvid::test::write_file(beside, std::string(50000, static_cast<char>('a' + made++ % 26)));
                fsys::rename(beside, file);
            }
            switch (step.how) {
                case by::adding:
                    ASSERT_TRUE(e.repo->new_task(Engine::file_source(file, c.name), t));
                    ASSERT_TRUE(t->start_probe(false, false));
                    break;
                case by::go:
                    ASSERT_TRUE(t->analyse_changed_source()) << "▶ analyses it again";
                    break;
                case by::failing_listing:
                    fsys::remove(ffprobe);
                    write_script(ffprobe, "exit 1\n");
                    ASSERT_TRUE(t->start_probe(true, false));
                    break;
            }
            ASSERT_TRUE(e.client->wait([&] {
                const auto s = t->get_state();
                return s != task_new && s != task_probe_queued && s != task_probing;
            }));
            if (step.how == by::failing_listing) {
                fsys::remove(ffprobe);
                fsys::create_symlink("/usr/bin/ffprobe", ffprobe);
            }
            auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
            EXPECT_EQ(t->get_state(), step.state) << dump_log(task);
            EXPECT_EQ(log_count(task, changed_since(file)), step.said) << dump_log(task);
        }
    }
}
