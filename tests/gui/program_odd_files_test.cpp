// Odd nodes under the names of the program's own files, through the built
// program: FIFOs named as a task cache and as the encoder cache, a link to
// /dev/zero as the encoder cache, a 6 GB sparse settings file. None of them
// holds the start-up or the engine preparation: each is refused with its
// reason in the log, and SIGTERM ends the program within seconds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"

namespace odd_files_program {

namespace fsys = std::filesystem;
using namespace orvid;

// The program's folders in a temporary home (with its working folder), and
// the program started there.
class OddFilesHome : public test::ProgramEnv {
public:
    OddFilesHome() { fsys::create_directories(work_file("")); }
    std::string file(const std::string& rel) const { return dir.file(rel); }
    std::string program_file(const std::string& rel) const { return data("Yuq/orvid/1/" + rel); }
    std::string work_file(const std::string& name) const { return program_file("work/" + name); }

    // An engine folder whose ffmpeg runs the encoder tests with `on_test`
    // (shell text; $out is the test's output file) and is Debian's
    // otherwise; chosen in the settings. The SHA-1 of its ffmpeg, which
    // names its encoder cache.
    std::string use_engine(const std::string& on_test) const {
        const std::string engine = dir.file("engine");
        fsys::create_directories(engine);
        test::write_file(engine + "/ffmpeg", "#!/bin/sh\ncase \" $* \" in *\" lavfi \"*)\n"
                                             "  for a in \"$@\"; do out=$a; done\n  " +
                                                 on_test + "\nesac\nexec /usr/bin/ffmpeg \"$@\"\n");
        ::chmod((engine + "/ffmpeg").c_str(), 0755);
        fsys::create_symlink("/usr/bin/ffprobe", engine + "/ffprobe");
        choose_engine_folder(engine);
        std::string out;
        EXPECT_EQ(test::run_capture({"sha1sum", engine + "/ffmpeg"}, &out), 0);
        return out.substr(0, 40);
    }
};

std::vector<std::string> encoder_test_files(const OddFilesHome& home) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(home.work_file(""), ec))
        if (e.path().filename().string().starts_with("encode_test-")) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace odd_files_program

using namespace odd_files_program;

// Each case starts the program once and waits for the log to give the
// refusals (which a blocking read never reaches), then ends it by SIGTERM.
TEST(ProgramOddFiles, OwnFilesThatAreNoRegularFilesNeverHoldTheProgram) {
    struct Case {
        const char* why;
        // Makes the odd nodes; the log lines that must come, once each.
        std::function<std::vector<std::string>(const OddFilesHome&)> arrange;
        // Besides the log lines, what must be there before the signal: an
        // encoder test that runs, whose files must be gone after it.
        std::function<bool(const OddFilesHome&)> signal_when;
    };
    const Case cases[] = {
        {"FIFOs named as a task cache and as the encoder cache: the encoders are tested again (each test fails at "
         "once) and the preparation reaches the task caches",
         [](const OddFilesHome& home) {
             const std::string sha1 = home.use_engine("exit 1");
             const std::string meta = home.work_file("meta_0123456789abcdef0123456789abcdef.json");
             const std::string cache = home.work_file("encoders_dict-" + sha1 + ".json");
             EXPECT_EQ(::mkfifo(meta.c_str(), 0600), 0);
             EXPECT_EQ(::mkfifo(cache.c_str(), 0600), 0);
             return std::vector<std::string>{
                 "The encoder cache \"" + cache +
                     "\" was not used: the file is not a regular file (a FIFO); the encoders are tested again",
                 "Cache file \"" + meta + "\" skipped: the file is not a regular file (a FIFO)"};
         },
         nullptr},
        {"a link to /dev/zero as the encoder cache, and the signal comes while an encoder test runs: the test's "
         "files (empty so far) go with it",
         [](const OddFilesHome& home) {
             const std::string sha1 = home.use_engine(": > \"$out\"; : > \"${out%.mkv}.log\"; exec sleep 600");
             const std::string cache = home.work_file("encoders_dict-" + sha1 + ".json");
             fsys::create_symlink("/dev/zero", cache);
             return std::vector<std::string>{
                 "The encoder cache \"" + cache +
                 "\" was not used: the file is not a regular file (a character device); the encoders are tested "
                 "again"};
         },
         [](const OddFilesHome& home) { return !encoder_test_files(home).empty(); }},
        {"a 6 GB sparse settings file is set aside unread, and the defaults are used",
         [](const OddFilesHome& home) {
             const std::string settings = home.program_file("settings.json");
             test::write_file(settings, "");
             EXPECT_EQ(::truncate(settings.c_str(), 6LL << 30), 0);
             return std::vector<std::string>{
                 "The settings file " + settings +
                     " is too large (6442450944 bytes, at most 16777216); it was kept as " + settings + ".unreadable-",
                 "Start-up completed"};
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OddFilesHome home;
        const std::vector<std::string> wanted = c.arrange(home);
        const pid_t pid = home.launch();
        ASSERT_GT(pid, 0);
        const bool reached = test::wait_for(
            [&] {
                const std::string text = home.log_text();
                return std::all_of(wanted.begin(), wanted.end(),
                                   [&](const std::string& w) { return text.find(w) != std::string::npos; }) &&
                       (!c.signal_when || c.signal_when(home));
            },
            180);
        ::kill(pid, SIGTERM);
        EXPECT_EQ(OddFilesHome::wait_exit(pid, 60), 0) << "ended on the signal, in order";
        const std::string text = home.log_text();
        ASSERT_TRUE(reached) << text;
        for (const auto& w : wanted) {
            const size_t at = text.find(w);
            EXPECT_NE(at, std::string::npos) << w;
            EXPECT_EQ(text.find(w, at + 1), std::string::npos) << "told once: " << w;
        }
        EXPECT_NE(text.find("Log session stop"), std::string::npos) << text;
        if (c.signal_when) {
            EXPECT_TRUE(encoder_test_files(home).empty()) << "a test cut short leaves nothing in the working folder";
        }
    }
}
