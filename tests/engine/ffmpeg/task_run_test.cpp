// One conversion run watched the way the task watches it: fake ffmpeg
// scripts for each verdict, and the real ffmpeg killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "engine/task_finalize.h"
#include "engine/task_output_sink.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;

namespace {

// Writes the body under a sh shebang and marks it executable, since the run starts it directly as
// a program. The file lives in the caller's TempDir, so the returned path is good only as long as
// that directory is.
std::string script(const TempDir& d, const std::string& name, const std::string& body) {
    const auto p = d.file(name);
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

// Runs one command to its end and hands back the sink, from which the caller reads the verdict.
// The wait is checked with EXPECT because gtest's ASSERT needs a void function; after a timeout of
// 60 s the test is marked failed but the sink is still returned.
std::shared_ptr<TConvertOutputSink> run(const std::vector<std::string>& argv, double duration, const std::string& work,
                                        std::function<void(const orvid::ffmpeg::Tffmpeg_conversion_progress&)> cb = {}) {
    auto sink = std::make_shared<TConvertOutputSink>(duration, work, std::move(cb));
    auto app = orvid::proc::new_run_app(argv);
    app->Setline_split(true);
    app->Setrecord_stdout(false);
    app->Setrecord_stderr(false);
    // Registered before the start, so that the sink is in place when the first output arrives.
    app->register_sink(sink);
    app->run(true);
    EXPECT_TRUE(sink->wait_end(60000));
    return sink;
}

}  // namespace

TEST(TaskRun, FakeFfmpegVerdicts) {
    // 6.40 s of the 10 s duration given to the run below makes the 64.00% in the expected message.
    const std::string p64 = "echo '[info] frame=   16 fps=0.0 q=28.0 size=       1kB time=00:00:06.40 bitrate=   1.2kbits/s speed=12.8x'\n";
    struct Case {
        const char* body;
        bool converted;
        const char* last;
        const char* why;
    };
    // A null body stands for the one built in the loop from p64. The last message is compared only
    // where converted is false, with %w standing for the work path.
    const Case cases[] = {
        {"exit 0\n", false, "Conversion stopped without apparent reason, and output file (%w) is not accessible",
         "exit 0 with an empty output"},
        {"echo data > \"$1\"\necho '[fatal] Invalid argument' >&2\nexit 1\n", false,
         "Conversion stopped at 0.00%. Last fatal error: Invalid argument", "a fatal line"},
        {"echo data > \"$1\"\necho '[info] frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.04 bitrate=N/A speed=N/A'\n",
         false, "Conversion hasn't started after no obvious error", "progress under 1%"},
        {nullptr, false, "Conversion stopped at 64.00% (exit code 1)", "exit non-zero at 64%"},
        {"echo data > \"$1\"\necho '[info] frame=  250 fps=0.0 q=28.0 size=      10kB time=00:00:10.00 bitrate=   8.2kbits/s speed=20x'\n",
         true, "", "finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh directory for each case, so an output written by one case cannot pass for the
        // output of the next.
        TempDir d;
        const auto work = d.file("conv_h.mkv");
        // The work path is the script's only argument, so "$1" in the bodies is the output file.
        const std::string body = c.body ? c.body : "echo data > \"$1\"\n" + p64 + "exit 1\n";
        auto sink = run({script(d, "ffmpeg", body), work}, 10.0, work);
        auto j = sink->judgement();
        EXPECT_EQ(j.converted, c.converted);
        ASSERT_FALSE(j.messages.empty());
        if (!c.converted) {
            std::string want = c.last;
            if (auto at = want.find("%w"); at != std::string::npos) want.replace(at, 2, work);
            EXPECT_EQ(j.messages.back().text, want);
        } else {
            EXPECT_EQ(j.messages[j.messages.size() - 2].text, "Conversion finished with success.");
        }
    }
}

TEST(TaskRun, KilledFfmpegFailsAndLeavesNoFinalName) {
    TempDir d;
    const auto source = d.file("clip.mkv");
    std::string out;
    ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=320x180:rate=25:d=20", "-c:v", "mpeg4", "-q:v", "5", source},
                                       &out),
              0);
    const auto before = read_file(source);
    const auto work = d.file("conv_h.mkv");
    const auto pidfile = d.file("pid");
    // exec keeps the script's process id, so the test can kill ffmpeg itself.
    const auto wrapper = script(d, "ffmpeg", "echo $$ > \"" + pidfile + "\"\nexec ffmpeg \"$@\"\n");
    std::atomic<bool> killed{false};
    // The duration matches the 20 s source. The veryslow preset stretches the encode, so the kill
    // lands before the end; +level puts the level tags on the lines, as in the fake output above.
    auto sink = run({wrapper, "-hide_banner", "-y", "-loglevel", "+level+info", "-i", source, "-c:v", "libx264",
                     "-preset", "veryslow", work},
                    20.0, work, [&](const orvid::ffmpeg::Tffmpeg_conversion_progress&) {
                        // exchange gives the old value, so only the first progress report kills.
                        // The pid file is complete by then, as the wrapper writes it before it
                        // becomes ffmpeg.
                        if (killed.exchange(true)) return;
                        ::kill(std::stoi(read_file(pidfile)), SIGKILL);
                    });
    // Without a progress report nothing would have been killed, and the checks below would be
    // judging some other failure.
    ASSERT_TRUE(killed.load());
    auto j = sink->judgement();
    EXPECT_FALSE(j.converted);
    EXPECT_LT(sink->progress().percent, 100.0);
    EXPECT_EQ(read_file(source), before) << "the source is never touched";
    TFFconv_settings s;
    s.hash = "h";
    s.final_folder = d.str();
    s.final_name = "clip out";
    s.profile = econvert_profiles::hevc_normal;
    EXPECT_FALSE(std::filesystem::exists(task_final_file(s)));
}
