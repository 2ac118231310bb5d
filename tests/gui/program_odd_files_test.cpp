// Odd nodes under the names of the program's own files, through the built
// program: FIFOs named as a task cache and as the encoder cache, a link to
// /dev/zero as the encoder cache, a 6 GB sparse settings file; restored
// tasks whose join list is a FIFO or whose settings file is a FIFO, a link
// to /dev/zero or 6 GB; the installer's result and translation files as a
// FIFO and a link to /dev/zero. None of them holds the start-up, the engine
// preparation or a task: each is refused with its reason in the log, and
// SIGTERM ends the program within seconds.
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

#include "engine/media_source.h"
#include "engine/probe_records.h"
#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"
#include "update/install_actions.h"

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

// A task as an earlier run left it in the working folder: the probe record
// (meta_<hash>.json, written by the engine's own record) of `medias`, one
// file or numbered recordings joined, with one small video stream. The hash,
// which names the task's other files.
std::string restored_task(const OddFilesHome& home, const std::vector<std::string>& medias) {
    engine::tffmpeg_source_info info;
    info.have_infos = true;
    info.source.source_type =
        medias.size() > 1 ? engine::eMediaSourceType::media_source_concat : engine::eMediaSourceType::media_source_file;
    info.source.medias = medias;
    info.source.display_title = fsys::path(medias.front()).filename().string();
    info.source_hash = info.source.source_hash();
    info.format.duration = 2;
    engine::Tffmpeg_stream_info video;
    video.codec_type = "video";
    video.codec_name = "mpeg2video";
    video.width = 160;
    video.height = 120;
    video.duration = 2;
    info.streams.push_back(video);
    engine::TJson js = engine::TJson::object();
    info.SaveToJson(js);
    test::write_file(home.work_file("meta_" + info.source_hash + ".json"), js.dump());
    return info.source_hash;
}

// A regular file whose text begins with `head`.
bool regular_file_starting(const std::string& path, const std::string& head) {
    std::error_code ec;
    return fsys::is_regular_file(fsys::symlink_status(path, ec)) && test::read_file(path).starts_with(head);
}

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
        {"restored tasks: numbered recordings joined whose list is a FIFO get their list; settings "
         "files that are a FIFO, a link to /dev/zero and 6 GB are told and replaced by the defaults; a link to "
         "/dev/zero as the installer's result is told",
         [](const OddFilesHome& home) {
             home.use_engine("exit 1");
             std::vector<std::string> recordings;
             for (const char* name : {"rec.0001.ts", "rec.0002.ts"}) {
                 recordings.push_back(home.file(name));
                 std::string out;
                 EXPECT_EQ(test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg2video",
                                              recordings.back()},
                                             &out),
                           0)
                     << out;
             }
             const std::string joined = restored_task(home, recordings);
             EXPECT_EQ(::mkfifo(home.work_file("sources_" + joined + ".txt").c_str(), 0600), 0);
             std::vector<std::string> told;
             const std::string fifo = home.work_file("setting_" + restored_task(home, {home.file("a.ts")}) + ".json");
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             told.push_back("Task settings file \"" + fifo +
                            "\" not used: the file is not a regular file (a FIFO); the defaults take its place");
             const std::string zero = home.work_file("setting_" + restored_task(home, {home.file("b.ts")}) + ".json");
             fsys::create_symlink("/dev/zero", zero);
             told.push_back("Task settings file \"" + zero +
                            "\" not used: the file is not a regular file (a character device); the defaults take "
                            "its place");
             const std::string large = home.work_file("setting_" + restored_task(home, {home.file("c.ts")}) + ".json");
             test::write_file(large, "");
             EXPECT_EQ(::truncate(large.c_str(), 6LL << 30), 0);
             told.push_back("Task settings file \"" + large +
                            "\" not used: the file is too large (6442450944 bytes, at most 16777216); the defaults "
                            "take its place");
             const std::string outcome = home.dir.file("config/") + update::kRelaunchOutcomeFile;
             fsys::create_directories(fsys::path(outcome).parent_path());
             fsys::create_symlink("/dev/zero", outcome);
             told.push_back("The installer's result \"" + outcome +
                            "\" was not read: the file is not a regular file (a character device)");
             return told;
         },
         [](const OddFilesHome& home) {
             // The joined task's list took the FIFO's place: the task went on
             // (to its thumbnail) instead of waiting in the open.
             for (const auto& e : fsys::directory_iterator(home.work_file("")))
                 if (e.path().filename().string().starts_with("sources_") &&
                     regular_file_starting(e.path().string(), "ffconcat version 1.0\nfile '"))
                     return true;
             return false;
         }},
        {"the installer's result as a FIFO, translation files as a FIFO and a link to /dev/zero",
         [](const OddFilesHome& home) {
             const std::string outcome = home.dir.file("config/") + update::kRelaunchOutcomeFile;
             fsys::create_directories(fsys::path(outcome).parent_path());
             EXPECT_EQ(::mkfifo(outcome.c_str(), 0600), 0);
             const std::string lang = home.program_file("lang/");
             fsys::create_directories(lang);
             EXPECT_EQ(::mkfifo((lang + "Yuq Orvid_nl-NL_meta.json").c_str(), 0600), 0);
             fsys::create_symlink("/dev/zero", lang + "Yuq Orvid_sv-SE_meta.json");
             return std::vector<std::string>{
                 "The installer's result \"" + outcome +
                     "\" was not read: the file is not a regular file (a FIFO)",
                 "Translation meta file \"" + lang +
                     "Yuq Orvid_nl-NL_meta.json\" skipped: the file is not a regular file (a FIFO)",
                 "Translation meta file \"" + lang +
                     "Yuq Orvid_sv-SE_meta.json\" skipped: the file is not a regular file (a character device)",
                 "Start-up completed"};
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OddFilesHome home;
        const std::vector<std::string> wanted = c.arrange(home);
        test::ChildProcess program = home.launch();
        const bool reached = test::wait_for(
            [&] {
                const std::string text = home.log_text();
                return std::all_of(wanted.begin(), wanted.end(),
                                   [&](const std::string& w) { return text.find(w) != std::string::npos; }) &&
                       (!c.signal_when || c.signal_when(home));
            },
            180);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60), 0) << "ended on the signal, in order";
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
