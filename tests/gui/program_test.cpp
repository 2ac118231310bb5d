// The program's start-up and shut-down: the built program launched twice,
// its text log, and the exit steps that save the settings and flush the log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/var_rec.h"
#include "support/scoped_env.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/general_dialog_connector.h"
#include "gui/qt_notification_timer.h"
#include "gui/splash_form.h"
#include "log/log_module.h"
#include "log/notification_queue.h"
#include "nlohmann/json.hpp"
#include "offscreen_app.h"
#include "platform/own_temp.h"
#include "settings/orvid_settings.h"
#include "gui/program_env.h"
#include "support/stalled_server.h"
#include "support/temp_dir.h"
#include "update/update_server.h"
#include "support/exit_signals.h"

using namespace orvid;
namespace fsys = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

using test::ascii_of_utf16;
using test::count_of_text;
using test::engine_script;
using test::files_in;
using test::ProgramEnv;
using test::sha1_hex;
using test::wait_for;

// The threads of this process, each by its ID and start time (an ID is given
// again once its thread has ended), with its name.
std::map<std::string, std::string> threads_now() {
    std::map<std::string, std::string> out;
    for (const auto& dir : files_in("/proc/self/task")) {
        const std::string stat = test::bytes_if_there(dir + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;  // ended meanwhile
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int i = 3; i <= 22; ++i) fields >> field;  // the 22nd field: when it started
        out[fsys::path(dir).filename().string() + "@" + field] = stat.substr(open + 1, close - open - 1);
    }
    return out;
}

// The threads running now that did not run before, with their names ("" when
// none). A thread of earlier work that has ended since is no concern here.
std::string threads_since(const std::map<std::string, std::string>& before) {
    std::string out;
    for (const auto& [id, name] : threads_now())
        if (!before.count(id)) out += id + " (" + name + ") ";
    return out;
}

TEST(Program, SecondLaunchExitsWithOneAndTheLogStaysBesideTheDefaultWorkFolder) {
    ProgramEnv env;
    // The user moved the working folder: the log does not follow it.
    const std::string elsewhere = env.dir.file("elsewhere/work");
    fsys::create_directories(elsewhere);
    fsys::create_directories(env.data("Yuq/orvid/1"));
    test::write_file(env.data("Yuq/orvid/1/settings.json"),
                     nlohmann::json{{"yuq_settings", {{"timestamp", 0}, {"revision", 1}}},
                                    {"working_folder", {{"tk", 18}, {"v", elsewhere}}}}
                         .dump());

    test::ChildProcess first = env.launch();
    const bool up = wait_for([&] { return env.log_text().find("Start-up completed") != std::string::npos; }, 120);
    ASSERT_TRUE(up) << "the first instance did not finish its start-up; log:\n" << env.log_text();

    test::ChildProcess second = env.launch();
    EXPECT_EQ(second.wait_exit(60), 1) << "a second instance is refused";
    EXPECT_TRUE(first.running()) << "the first instance keeps running";

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(60), 0);

    const auto logs = files_in(env.data("Yuq/orvid/1/log"));
    ASSERT_EQ(logs.size(), 1u) << "one text log, in \"log\" beside the default working folder";
    EXPECT_EQ(fsys::path(logs[0]).extension(), ".log");
    EXPECT_TRUE(files_in(env.dir.file("elsewhere/log")).empty());
    const std::string text = env.log_text();
    const size_t shut = text.find("Program shut-down: settings closed");
    ASSERT_NE(shut, std::string::npos) << text;
    EXPECT_LT(text.find("Exit requested by a signal"), shut);
    EXPECT_NE(text.find("Log session stop", shut), std::string::npos) << "the log ends with the shut-down events";
    EXPECT_EQ(count_of_text(text, "Program shut-down: saving the settings"), 1u) << "the settings are saved once";
    EXPECT_LT(text.find("Program shut-down: the single-instance control is given up"), shut)
        << "the end gives the control up first";

    // The next start finds no running instance.
    test::ChildProcess third = env.launch();
    ASSERT_TRUE(wait_for([&] { return env.log_text(2).find("Start-up completed") != std::string::npos; }, 120));
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait_exit(60), 0) << "the third start ran as the first instance";
}

// The parent of a live process (0 when it is gone or a zombie).
pid_t parent_pid(pid_t pid) {
    try {
        const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
            state == 'Z')
            return 0;
        return ppid;
    } catch (...) {
        return 0;
    }
}

// Processes whose command line names path.
std::vector<pid_t> processes_naming(const std::string& path) {
    std::vector<pid_t> out;
    for (const auto& proc_dir : files_in("/proc")) {
        const std::string name = fsys::path(proc_dir).filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = test::read_file(proc_dir + "/cmdline");
        } catch (...) {
            continue;  // ended meanwhile
        }
        if (cmdline.find(path) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// SIGTERM while the engine is being prepared: while an engine listing
// hangs, and once the encoder tests are about to run. The program ends at
// once and in order: the preparation is cut short and has ended before the
// encoder catalogue and the engine executables are released (under the asan
// preset a use after free there fails this test), and none of its runs
// outlives the program.
TEST(Program, SigtermWhileTheEngineIsPreparedEndsInOrder) {
    struct Case {
        bool hanging_listing;  // else Debian's ffmpeg as it is
        const char* why;
    };
    const Case cases[] = {
        {true, "ffmpeg's encoder listing never answers"},
        {false, "the encoder listing is read, the tests come next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramEnv env;
        const std::string engine = env.dir.file("engine"), marker = env.dir.file("listing");
        if (c.hanging_listing) {
            fsys::create_directories(engine);
            test::write_file(engine + "/ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do\n"
                                                 "  if [ \"$a\" = \"-encoders\" ]; then echo $$ > '" + marker +
                                                     "'; exec sleep 600; fi\n"
                                                 "done\nexec /usr/bin/ffmpeg \"$@\"\n");
            ::chmod((engine + "/ffmpeg").c_str(), 0755);
            fsys::create_symlink("/usr/bin/ffprobe", engine + "/ffprobe");
            env.choose_engine_folder(engine);
        }
        // Whatever ends the case, no run of the preparation is left behind.
        struct EndRuns {
            std::string dir;
            ~EndRuns() {
                for (pid_t p : processes_naming(dir)) ::kill(p, SIGKILL);
            }
        } end_runs {env.dir.str()};
        test::ChildProcess program = env.launch();
        const bool reached = wait_for(
            [&] {
                if (c.hanging_listing) return fsys::exists(marker) && !test::read_file(marker).empty();
                const std::string text = env.log_text();
                return text.find("Unsupported encoder:") != std::string::npos ||
                       text.find("Available encoder:") != std::string::npos;
            },
            120);
        ASSERT_TRUE(reached) << "the preparation did not get there; log:\n" << env.log_text();
        const pid_t listing = c.hanging_listing ? std::stoi(test::read_file(marker)) : 0;
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(30), 0) << "ended at once, without an error";
        if (listing > 0) {
            const bool left = fsys::exists("/proc/" + std::to_string(listing) + "/cmdline");
            EXPECT_FALSE(left) << "the hung listing was killed before the program ended";
            if (left) ::kill(listing, SIGKILL);
        }
        const std::string text = env.log_text();
        EXPECT_NE(text.find("Program shut-down: settings closed"), std::string::npos) << text;
        EXPECT_NE(text.find("Log session stop"), std::string::npos);
        EXPECT_TRUE(wait_for([&] { return processes_naming(env.dir.str()).empty(); }, 10))
            << "no run of the preparation outlives the program";
    }
}

// SIGTERM while the splash runs its steps (no encoder cache, so the engine's
// tests would come next): the start-up ends where it stands, within
// moments, without a main window, and no engine run outlives the program.
// Once while the engine check's version query hangs, once with Debian's
// ffmpeg just after that query started.
TEST(Program, SigtermDuringTheStartUpStepsEndsItAtOnce) {
    struct Case {
        bool hanging_version;  // else Debian's ffmpeg, noted
        const char* why;
    };
    const Case cases[] = {
        {true, "the engine check's version query never answers"},
        {false, "the engine check has just started Debian's ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramEnv env;
        const std::string engine = env.dir.file("engine"), calls = env.dir.file("engine/calls.log");
        fsys::create_directories(engine);
        test::write_file(engine + "/ffmpeg",
                         "#!/bin/sh\necho \"$$ $*\" >> '" + calls + "'\n" +
                             (c.hanging_version ? "[ \"$1\" = \"-version\" ] && exec sleep 600\n" : "") +
                             "exec /usr/bin/ffmpeg \"$@\"\n");
        ::chmod((engine + "/ffmpeg").c_str(), 0755);
        fsys::create_symlink("/usr/bin/ffprobe", engine + "/ffprobe");
        env.choose_engine_folder(engine);
        test::ChildProcess program = env.launch();
        const bool reached = wait_for(
            [&] { return fsys::exists(calls) && test::read_file(calls).find("-version") != std::string::npos; }, 120);
        ASSERT_TRUE(reached) << "the engine check never ran; log:\n" << env.log_text();
        program.signal(SIGTERM);
        // The hanging query would hold it for ten minutes; 30 s leaves room
        // for a loaded machine and the sanitizers' work at exit.
        const int code = program.wait_exit(30);
        EXPECT_EQ(code, 0) << "ended promptly on the signal";
        const std::string text = env.log_text();
        EXPECT_NE(text.find("Exit requested by a signal"), std::string::npos) << text;
        EXPECT_NE(text.find("Log session stop"), std::string::npos) << text;
        if (c.hanging_version) {
            EXPECT_EQ(text.find("Start-up completed"), std::string::npos) << "no main window: " << text;
            EXPECT_EQ(text.find("Conversion engine not found"), std::string::npos) << "nothing judged: " << text;
            EXPECT_NE(test::read_file(env.data("Yuq/orvid/1/settings.json")).find(engine), std::string::npos)
                << "the user's engine folder is kept";
        }
        // Each run of the engine noted its process ID (kept through exec).
        std::vector<pid_t> runs;
        std::istringstream in(test::read_file(calls));
        for (std::string line; std::getline(in, line);) runs.push_back(std::stoi(line));
        auto alive = [&] {
            std::vector<pid_t> out;
            for (pid_t p : runs)
                if (fsys::exists("/proc/" + std::to_string(p) + "/cmdline") && parent_pid(p) != 0) out.push_back(p);
            return out;
        };
        EXPECT_TRUE(wait_for([&] { return alive().empty(); }, 10)) << "no run of the engine outlives the program";
        for (pid_t p : alive()) ::kill(p, SIGKILL);
    }
}

// A damaged settings file is set aside on every start, and every start both
// logs it (the log listens before the settings are built) and tells the user.
TEST(Program, DamagedSettingsFileIsLoggedAndShownEveryTime) {
    ProgramEnv env;
    const std::string settings_file = env.data("Yuq/orvid/1/settings.json");
    fsys::create_directories(fsys::path(settings_file).parent_path());
    for (size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::write_file(settings_file, "{\"yuq_settings\": {\"timestamp\": 0, \"rev");
        test::ChildProcess program = env.launch();
        const bool up =
            wait_for([&] { return env.log_text(run).find("Start-up completed") != std::string::npos; }, 120);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60), 0);
        ASSERT_TRUE(up) << env.log_text(run);
        const std::string text = env.log_text(run);
        EXPECT_NE(text.find("Log session start"), std::string::npos) << text;
        EXPECT_NE(text.find("is not JSON"), std::string::npos) << text;
        EXPECT_NE(text.find("it was kept as " + settings_file + ".unreadable-"), std::string::npos) << text;
        EXPECT_NE(text.find("The user is told that the settings file was set aside as " + settings_file),
                  std::string::npos)
            << text;
    }
    size_t aside = 0;
    for (const auto& f : files_in(fsys::path(settings_file).parent_path()))
        if (f.find("settings.json.unreadable-") != std::string::npos) ++aside;
    EXPECT_EQ(aside, 3u) << "each damaged file is kept";
}

// Something else than a file under the settings file's name is told as a
// damaged file is: set aside, logged and shown, and a FIFO is never waited on.
TEST(Program, SettingsPathThatIsNoFileIsToldAsDamage) {
    struct Case {
        const char* kind;
        const char* why_logged;
    };
    const Case cases[] = {{"folder", "is a folder"}, {"fifo", "is not a regular file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ProgramEnv env;
        const std::string settings_file = env.data("Yuq/orvid/1/settings.json");
        fsys::create_directories(fsys::path(settings_file).parent_path());
        if (std::string(c.kind) == "folder")
            fsys::create_directories(settings_file + "/inner");
        else
            ASSERT_EQ(::mkfifo(settings_file.c_str(), 0600), 0);
        test::ChildProcess program = env.launch();
        const bool up = wait_for([&] { return env.log_text().find("Start-up completed") != std::string::npos; }, 120);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60), 0);
        const std::string text = env.log_text();
        ASSERT_TRUE(up) << text;
        EXPECT_NE(text.find("The settings file " + settings_file + " " + c.why_logged +
                            "; it was kept as " + settings_file + ".unreadable-"),
                  std::string::npos)
            << text;
        EXPECT_EQ(count_of_text(text, "The user is told that the settings file was set aside as " + settings_file), 1u)
            << text;
        struct stat st {};
        EXPECT_TRUE(::stat(settings_file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) << "the odd node was moved aside";
    }
}

// With a file where the log folder should be (as a read-only data folder
// does, also for root), there is no log file: the log goes to the standard
// error output, which says why, and the user is told once.
TEST(Program, UnwritableLogFolderIsToldAndTheLogGoesToStderr) {
    ProgramEnv env;
    fsys::create_directories(env.data("Yuq/orvid/1"));
    test::write_file(env.data("Yuq/orvid/1/log"), "not a folder");
    const std::string err = env.dir.file("stderr.txt");
    test::ChildProcess program = env.launch(err);
    auto err_text = [&] { return fsys::exists(err) ? test::read_file(err) : std::string(); };
    const bool up = wait_for([&] { return err_text().find("Start-up completed") != std::string::npos; }, 120);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60), 0);
    const std::string text = err_text();
    ASSERT_TRUE(up) << text;
    EXPECT_NE(text.find("The log file " + env.data("Yuq/orvid/1/log/")), std::string::npos) << text;
    EXPECT_NE(text.find("cannot be written: Not a directory; the log goes to the standard error output"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of_text(text, "The user is told that the log file cannot be written"), 1u) << text;
    EXPECT_NE(text.find("Log session stop"), std::string::npos) << "the log reaches its end there: " << text;
}

// Files the deployment names are read only when they are regular files, and
// without blocking: a FIFO as key file once held the start-up in open() (no
// window, no log, SIGTERM ignored). The program starts, and the log says why
// each file was skipped.
TEST(Program, OddFilesNamedByTheDeploymentNeverHoldTheStartUp) {
    ProgramEnv env;
    const std::string fifo = env.dir.file("key.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fsys::create_directories(env.data("Yuq/orvid/1"));
    test::write_file(env.data("Yuq/orvid/1/deployment.json"),
                     nlohmann::json{{"update_server", "https://127.0.0.1:9"},
                                    {"public_keys", {{{"id", "K"}, {"key_file", fifo}}}},
                                    {"ca_file", "/dev/zero"}}
                         .dump());
    test::ChildProcess program = env.launch();
    const std::vector<std::string> wanted = {
        "Start-up completed",
        "public key \"K\" refused: its key_file \"" + fifo + "\" is not a regular file (a FIFO)",
        "ca_file \"/dev/zero\" refused: the file is not a regular file (a character device)"};
    const bool up = wait_for(
        [&] {
            const std::string text = env.log_text();
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; });
        },
        120);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60), 0) << "ended by the signal, in order";
    EXPECT_TRUE(up) << env.log_text();
}

namespace {

// A pack made by Python's tarfile: "engine/ffmpeg", "engine/ffprobe" (mode
// 0755) and, when filler is set, 400 KB of random bytes after them.
std::string make_engine_pack(const test::TempDir& dir, const std::string& name, const std::string& tag,
                             bool filler) {
    const std::string out = dir.file(name);
    test::write_file(dir.file("ffmpeg.txt"), engine_script(tag, "ffmpeg"));
    test::write_file(dir.file("ffprobe.txt"), engine_script(tag, "ffprobe"));
    const char* code =
        "import io, os, sys, tarfile\n"
        "out, d, filler = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
        "mode = 'w:gz' if out.endswith('.gz') else 'w:xz'\n"
        "with tarfile.open(out, mode) as t:\n"
        "    members = [('engine/ffmpeg', open(d + '/ffmpeg.txt', 'rb').read()),\n"
        "               ('engine/ffprobe', open(d + '/ffprobe.txt', 'rb').read())]\n"
        "    if filler: members.append(('engine/filler.bin', os.urandom(400000)))\n"
        "    for n, b in members:\n"
        "        i = tarfile.TarInfo(n); i.size = len(b); i.mode = 0o755; t.addfile(i, io.BytesIO(b))\n";
    EXPECT_EQ(test::run_capture({"/usr/bin/python3", "-c", code, out, dir.str(), filler ? "1" : "0"}, nullptr), 0);
    return test::read_file(out);
}

// The folders an unpacking left beside the program's data (none once done).
std::vector<std::string> staging_left(const ProgramEnv& env) {
    std::vector<std::string> out;
    for (const char* dir : {"Yuq/orvid", "Yuq/orvid/1"})
        for (const auto& f : files_in(env.data(dir)))
            if (platform::is_own_temp_name(fsys::path(f).filename().string())) out.push_back(f);
    return out;
}

}  // namespace

// The program's own start-up over a local HTTPS update server (its
// certificate trusted through the deployment file only) whose answers are
// signed with a key made for the test: the automatic check finds an engine
// pack, the update dialog answers by itself (full-auto rule), the pack is
// downloaded, checked, unpacked through a staging folder and the engine
// preparation then runs the new engine. A second run offers a pack whose
// SHA-1 does not match, a third one a pack cut in the middle: neither
// installs anything and the engine of the first run keeps working.
TEST(Program, EnginePackUpdateThroughTheStartUp) {
    ProgramEnv env;
    test::UpdateServer server(true);
    const std::string data = env.data("Yuq/orvid/1");
    fsys::create_directories(data);
    std::string pub;
    ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
    pub = pub.substr(pub.find("-----BEGIN"));
    test::write_file(data + "/deployment.json",
                     nlohmann::json{{"update_server", server.base()},
                                    {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                    {"ca_file", server.cert_file()}}
                         .dump());
    test::write_file(data + "/settings.json",
                     R"({"yuq_settings": {"timestamp": 0, "revision": 1}, "update_rule": {"tk": 3, "v": 6}})");
    auto offer = [&](const std::string& name, const std::string& bytes, const std::string& hash, int64_t size) {
        server.put_file(name, bytes);
        server.set_answer({{"status", "have_update"},
                           {"update_flavor", "engine"},
                           {"dl_count", "1"},
                           {"download_link_0", server.file_url(name)},
                           {"file_size_0", std::to_string(bytes.size())},
                           {"file_hash_0", hash},
                           {"reqd_size_0", std::to_string(size)},
                           {"target_path_0", "%programdata%/Yuq/orvid/1/" + name},
                           {"ok_action_0", "untar"}});
    };
    const std::string used = data + "/engine/used.log";
    auto used_text = [&] { return fsys::exists(used) ? test::read_file(used) : std::string(); };
    // One start: until the engine preparation listed the v1 engine's
    // encoders and asked ffprobe for its versions for the run-th time (the
    // two queries run side by side, so either may come last), and the log
    // says `until`.
    // The bound counts from the run's log session: on a loaded machine the
    // process and its libraries may take long before the program's own
    // start-up begins. What is missing when a run does not get there is said.
    auto run = [&](size_t run_no, const std::string& until) {
        test::ChildProcess program = env.launch();
        const bool started =
            wait_for([&] { return env.log_text(run_no).find("Log session start") != std::string::npos; }, 240);
        size_t versions = 0, listings = 0;
        bool said = false;
        const bool done = started && wait_for(
                                         [&] {
                                             const std::string used_now = used_text();
                                             versions = count_of_text(used_now, "-show_program_version");
                                             listings = count_of_text(used_now, "v1 ffmpeg -hide_banner -encoders");
                                             said = env.log_text(run_no).find(until) != std::string::npos;
                                             return versions >= run_no && listings >= run_no && said;
                                         },
                                         180);
        program.signal(SIGTERM);
        EXPECT_NE(program.wait_exit(60), -1) << "the program ends on SIGTERM";
        EXPECT_TRUE(done) << "run " << run_no << ": log session started " << started << ", versions asked " << versions
                          << ", encoder listings " << listings << ", \"" << until << "\" logged " << said;
        return done;
    };
    const std::string ffmpeg_v1 = engine_script("v1", "ffmpeg");
    const int64_t scripts = static_cast<int64_t>(ffmpeg_v1.size() + engine_script("v1", "ffprobe").size());

    // 1: a newer engine pack is installed and used.
    const std::string v1 = make_engine_pack(env.dir, "v1.tar.xz", "v1", false);
    offer("ffpack1.tar.xz", v1, sha1_hex(v1), scripts);
    ASSERT_TRUE(run(1, "Update success.")) << env.log_text(1) << used_text();
    EXPECT_EQ(test::read_file(data + "/engine/ffmpeg"), ffmpeg_v1);
    EXPECT_NE(used_text().find("v1 ffmpeg -hide_banner -encoders"), std::string::npos)
        << "the preparation lists the new engine's encoders";
    EXPECT_FALSE(fsys::exists(data + "/ffpack1.tar.xz")) << "the pack is deleted once unpacked";
    EXPECT_TRUE(staging_left(env).empty());
    struct stat st {};
    ASSERT_EQ(::stat((data + "/engine/ffmpeg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::vector<std::string> posts = server.requests();
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts[0].find("\"t\": \"have_update\""), std::string::npos) << posts[0];
    EXPECT_NE(posts[0].find("\"ffpack_id\": \"4130\""), std::string::npos) << posts[0];

    // 2: the pack's SHA-1 does not match the signed answer: nothing installed.
    const std::string v2 = make_engine_pack(env.dir, "v2.tar.xz", "v2", false);
    offer("ffpack2.tar.xz", v2, std::string(40, '0'), scripts);
    ASSERT_TRUE(run(2, "download error: file signature doesn't match")) << env.log_text(2);
    EXPECT_EQ(test::read_file(data + "/engine/ffmpeg"), ffmpeg_v1);
    EXPECT_EQ(used_text().find("v2 "), std::string::npos);

    // 3: a pack cut in the middle (its answer matches the cut file): the
    // extraction fails half way, the pack is kept, the old engine is whole.
    const std::string v3 = make_engine_pack(env.dir, "v3.tar.gz", "v3", true);
    const std::string cut = v3.substr(0, v3.size() / 2);
    offer("ffpack3.tar.gz", cut, sha1_hex(cut), scripts + 400000);
    ASSERT_TRUE(run(3, "untar: extraction of")) << env.log_text(3);
    EXPECT_EQ(test::read_file(data + "/engine/ffmpeg"), ffmpeg_v1);
    EXPECT_FALSE(fsys::exists(data + "/engine/filler.bin"));
    EXPECT_EQ(used_text().find("v3 "), std::string::npos);
    EXPECT_EQ(count_of_text(used_text(), "v1 ffmpeg -hide_banner -encoders"), 3u) << "each run prepared the v1 engine";
    EXPECT_TRUE(fsys::exists(data + "/ffpack3.tar.gz")) << "a pack that failed is kept";
    EXPECT_TRUE(staging_left(env).empty());

    // 4: the signed answer names a plain http address: refused before
    // anything (the session cookie least of all) is sent there.
    test::UpdateServer plain(false);
    const std::string v4 = make_engine_pack(env.dir, "v4.tar.xz", "v4", false);
    plain.put_file("ffpack4.tar.xz", v4);
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "engine"},
                       {"dl_count", "1"},
                       {"download_link_0", plain.file_url("ffpack4.tar.xz")},
                       {"file_size_0", std::to_string(v4.size())},
                       {"file_hash_0", sha1_hex(v4)},
                       {"reqd_size_0", std::to_string(scripts)},
                       {"target_path_0", "%programdata%/Yuq/orvid/1/ffpack4.tar.xz"},
                       {"ok_action_0", "untar"}});
    ASSERT_TRUE(run(4, "download error: not a secure address")) << env.log_text(4);
    EXPECT_EQ(test::read_file(data + "/engine/ffmpeg"), ffmpeg_v1);
    EXPECT_EQ(used_text().find("v4 "), std::string::npos);
    EXPECT_TRUE(plain.requests().empty()) << "nothing was sent to the plain address";

    // 5: the pack comes a byte a second, which would hold the splash for
    // hours: after 30 s with no data to speak of the download fails as any
    // network failure does, and the start-up goes on with the v1 engine.
    const std::string v5 = make_engine_pack(env.dir, "v5.tar.xz", "v5", false);
    offer("ffpack5.tar.xz", v5, sha1_hex(v5), scripts);
    server.set_file_trickle("ffpack5.tar.xz");
    const std::string stalled = "download error: unexpected end of download: no data for 30 s";
    ASSERT_TRUE(run(5, stalled)) << env.log_text(5);
    const std::string text = env.log_text(5);
    EXPECT_EQ(count_of_text(text, stalled), 1u) << text;
    ASSERT_NE(text.find("Start-up completed"), std::string::npos) << text;
    EXPECT_LT(text.find(stalled), text.find("Start-up completed")) << "given up before the hand-over";
    EXPECT_EQ(test::read_file(data + "/engine/ffmpeg"), ffmpeg_v1);
    EXPECT_FALSE(fsys::exists(data + "/ffpack5.tar.xz.part")) << "the bytes that came are not kept";
}

// The update check waits on a server that takes the connection and never
// answers (not even the TLS handshake) when the program is asked to end:
// the request is stopped and waited for before the libraries it uses go
// away, so the program ends at once and in order, not when the request's
// 60 s time-out would have ended it.
TEST(Program, EndsPromptlyWhileARequestHangs) {
    ProgramEnv env;
    test::StalledServer stalled;
    const std::string data = env.data("Yuq/orvid/1");
    fsys::create_directories(data);
    std::string pub;
    ASSERT_EQ(test::run_capture({"openssl", "genrsa", "-out", env.dir.file("key.pem"), "1024"}, nullptr), 0);
    ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", env.dir.file("key.pem"), "-pubout"}, &pub), 0);
    pub = pub.substr(pub.find("-----BEGIN"));
    test::write_file(data + "/deployment.json",
                     nlohmann::json{{"update_server", stalled.url("https", "")},
                                    {"public_keys", {{{"id", "K"}, {"key", pub}}}}}
                         .dump());
    test::write_file(data + "/settings.json",
                     R"({"yuq_settings": {"timestamp": 0, "revision": 1}, "update_rule": {"tk": 3, "v": 6}})");
    test::ChildProcess program = env.launch();
    ASSERT_TRUE(wait_for([&] { return stalled.accepted() > 0; }, 120))
        << "the update check never reached the server; log:\n" << env.log_text();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(40), 0) << "ended well before the request's own time-out";
    const std::string text = env.log_text();
    EXPECT_NE(text.find("Exit requested by a signal"), std::string::npos) << text;
    EXPECT_NE(text.find("Log session stop"), std::string::npos) << text;
    EXPECT_EQ(text.find("a network request did not end"), std::string::npos) << text;
}

// A signed answer (its key trusted) whose engine pack would land outside
// the program's folders, named outright or climbing out with "..": the
// answer is refused with a log line, nothing is fetched or written there,
// and no update is reported as a success.
TEST(Program, SignedAnswerCannotPlaceFilesOutsideTheProgramsFolders) {
    struct Case {
        const char* target;  // below the test's folder, "<dir>" standing for it
        const char* why;
    };
    const Case cases[] = {
        {"<dir>/outside/ffpack.tar.xz", "an absolute path elsewhere"},
        {"%programdata%/Yuq/orvid/1/engine/../../../../../outside/ffpack.tar.xz", "climbing out with \"..\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramEnv env;
        test::UpdateServer server(true);
        std::string pub;
        ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
        pub = pub.substr(pub.find("-----BEGIN"));
        const std::string data = env.data("Yuq/orvid/1");
        fsys::create_directories(data);
        fsys::create_directories(env.dir.file("outside"));
        test::write_file(data + "/deployment.json",
                         nlohmann::json{{"update_server", server.base()},
                                        {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                        {"ca_file", server.cert_file()}}
                             .dump());
        // An engine that fails the encoder tests at once keeps the run light.
        const std::string engine = env.dir.file("engine");
        fsys::create_directories(engine);
        for (const char* program : {"ffmpeg", "ffprobe"}) {
            test::write_file(engine + "/" + program, engine_script("v0", program));
            ::chmod((engine + "/" + program).c_str(), 0755);
        }
        env.choose_engine_folder(engine, {{"update_rule", {{"tk", 3}, {"v", 6}}}});
        const std::string pack = make_engine_pack(env.dir, "evil.tar.xz", "evil", false);
        server.put_file("ffpack.tar.xz", pack);
        std::string target = c.target;
        if (target.rfind("<dir>", 0) == 0) target = env.dir.str() + target.substr(5);
        server.set_answer({{"status", "have_update"},
                           {"update_flavor", "engine"},
                           {"dl_count", "1"},
                           {"download_link_0", server.file_url("ffpack.tar.xz")},
                           {"file_size_0", std::to_string(pack.size())},
                           {"file_hash_0", sha1_hex(pack)},
                           {"reqd_size_0", "100000"},
                           {"target_path_0", target},
                           {"ok_action_0", "untar"}});

        test::ChildProcess program = env.launch();
        const bool ended = wait_for(
            [&] {
                const std::string text = env.log_text();
                return text.find("update target outside the program's folders") != std::string::npos ||
                       text.find("Update success.") != std::string::npos ||
                       text.find("Update failed") != std::string::npos;
            },
            120);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(60), 0);
        const std::string text = env.log_text();
        EXPECT_TRUE(ended) << text;
        EXPECT_NE(text.find("Online response error: update target outside the program's folders"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
        EXPECT_TRUE(files_in(env.dir.file("outside")).empty()) << "nothing written outside";
        for (const auto& r : server.requests())
            EXPECT_EQ(r.find("ffpack.tar.xz"), std::string::npos) << "the pack is never fetched: " << r;
    }
}

namespace {

// The parent's process ID from /proc/<pid>/stat, 0 when unreadable.
pid_t parent_of(const std::string& proc_dir) {
    try {
        const std::string stat = test::read_file(proc_dir + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        char state = 0;
        int ppid = 0;
        return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
    } catch (...) {
        return 0;
    }
}

// This user's processes running the program whose environment holds entry
// (a program the relaunch helper started is no child of the test). A child
// the program has forked but not yet replaced by the program it runs is the
// program's image too: it is not counted.
std::vector<pid_t> programs_with_env(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    const std::string program = fsys::canonical(ORVID_PROGRAM_PATH, ec).string();
    for (const auto& proc_dir : files_in("/proc")) {
        const std::string name = fsys::path(proc_dir).filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fsys::read_symlink(proc_dir + "/exe", ec).string() != program || ec) continue;
        const pid_t parent = parent_of(proc_dir);
        if (parent > 0 && fsys::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec).string() == program && !ec)
            continue;
        std::string environ;
        try {
            environ = test::read_file(proc_dir + "/environ");
        } catch (...) {
            continue;  // ended meanwhile
        }
        size_t start = 0;
        while (start < environ.size()) {
            const size_t end = std::min(environ.find('\0', start), environ.size());
            if (environ.compare(start, end - start, entry) == 0) {
                out.push_back(std::stoi(name));
                break;
            }
            start = end + 1;
        }
    }
    return out;
}

}  // namespace

// A program update through the start-up, configured as a system install
// does: the system's deployment file (under $XDG_CONFIG_DIRS) names the keys,
// the CA and a server that is not there, the user's own names the local
// HTTPS server, and wins. The offer (full-auto rule) is a stand-in installer
// that notes its arguments and ends with 0 or with 3: the program hands it
// to the relaunch helper and ends, the helper runs it with the arguments
// the answer implies ("/SILENT") and starts the program again, and only
// that next run says how the update ended: "Update success." after 0, the
// failure dialog with the installer's code after 3.
TEST(Program, ProgramUpdateRunsItsInstallerAndReportsItsOutcome) {
    struct Case {
        const char* why;
        int exit_code;
    };
    const Case cases[] = {{"an installer that succeeds", 0}, {"an installer that fails", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramEnv env;
        env.env.push_back("XDG_CONFIG_DIRS=" + env.dir.file("xdg"));
        test::UpdateServer server(true);
        std::string pub;
        ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
        pub = pub.substr(pub.find("-----BEGIN"));
        const std::string data = env.data("Yuq/orvid/1");
        fsys::create_directories(data);
        fsys::create_directories(env.dir.file("xdg/Yuq/orvid/1"));
        test::write_file(env.dir.file("xdg/Yuq/orvid/1/deployment.json"),
                         nlohmann::json{{"update_server", "https://127.0.0.1:9"},
                                        {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                        {"ca_file", server.cert_file()}}
                             .dump());
        test::write_file(data + "/deployment.json", nlohmann::json{{"update_server", server.base()}}.dump());
        // An engine that fails the encoder tests at once keeps the next run light.
        const std::string engine = env.dir.file("engine");
        fsys::create_directories(engine);
        for (const char* program : {"ffmpeg", "ffprobe"}) {
            test::write_file(engine + "/" + program, engine_script("v0", program));
            ::chmod((engine + "/" + program).c_str(), 0755);
        }
        env.choose_engine_folder(engine, {{"update_rule", {{"tk", 3}, {"v", 6}}}});
        const std::string marker = env.dir.file("installer-ran");
        const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".part'\nmv '" + marker +
                                      ".part' '" + marker + "'\nexit " + std::to_string(c.exit_code) + "\n";
        server.put_file("orvid-setup.run", installer);
        server.set_answer({{"status", "have_update"},
                           {"update_flavor", "version"},
                           {"product_version", "9.9"},
                           {"dl_count", "1"},
                           {"download_link_0", server.file_url("orvid-setup.run")},
                           {"file_size_0", std::to_string(installer.size())},
                           {"file_hash_0", sha1_hex(installer)},
                           {"target_path_0", "%programdata%/Yuq/orvid/1/orvid-setup.run"},
                           {"ok_action_0", "auto_update"}});
        server.set_next_answer({{"status", "no_update"}});

        // Whatever ends the case, the program the helper started again does
        // not run on (it is no child of the test: ended by its environment).
        const std::string run_dir_entry = "XDG_RUNTIME_DIR=" + env.dir.file("run");
        struct EndRestarted {
            std::string entry;
            ~EndRestarted() {
                for (pid_t p : programs_with_env(entry)) ::kill(p, SIGKILL);
            }
        } end_restarted {run_dir_entry};
        test::ChildProcess first = env.launch();
        EXPECT_NE(first.wait_exit(120), -1) << "the program ends to let the installer run\n"
                                                         << env.log_text(1);
        const std::string until = c.exit_code == 0 ? "Update success."
                                                   : "The user is told that the update failed: the installer";
        const bool told = wait_for([&] { return env.log_text(2).find(until) != std::string::npos; }, 120);
        std::vector<pid_t> again;
        wait_for([&] { return !(again = programs_with_env(run_dir_entry)).empty(); }, told ? 10 : 1);
        for (pid_t p : again) ::kill(p, SIGTERM);
        EXPECT_TRUE(wait_for([&] { return programs_with_env(run_dir_entry).empty(); }, 60));
        EXPECT_EQ(again.size(), 1u) << "the helper started the program again";
        ASSERT_TRUE(told) << env.log_text(1) << "\n----\n" << env.log_text(2);

        const std::string first_log = env.log_text(1), second_log = env.log_text(2);
        EXPECT_NE(first_log.find("Update handed over: the installer runs once the program has ended"),
                  std::string::npos)
            << first_log;
        EXPECT_EQ(first_log.find("Update success."), std::string::npos) << "nothing ran yet: " << first_log;
        ASSERT_TRUE(fsys::exists(marker)) << "the installer ran";
        EXPECT_EQ(test::read_file(marker), "/SILENT\n");
        EXPECT_FALSE(fsys::exists(data + "/orvid-setup.run")) << "the installer is deleted";
        if (c.exit_code == 0) {
            EXPECT_NE(second_log.find("ended with code 0"), std::string::npos) << second_log;
            EXPECT_EQ(second_log.find("Update failed"), std::string::npos) << second_log;
        } else {
            EXPECT_NE(second_log.find("Update failed: the installer \"" + data + "/orvid-setup.run\" ended with code 3"),
                      std::string::npos)
                << second_log;
            EXPECT_EQ(second_log.find("Update success."), std::string::npos) << second_log;
        }
        // Both deployment files were read; the user's server was the one asked.
        const auto posts = server.requests();
        ASSERT_FALSE(posts.empty());
        EXPECT_NE(posts[0].find("\"t\": \"have_update\""), std::string::npos) << posts[0];
    }
}

// In the test process: the exit steps save a setting changed just before the
// end (the lazy save would wait 10 s) and flush the text log; "Restart needed"
// closes the main window and asks the single-instance control to restart.
TEST(ProgramServices, RestartNeededSavesTheSettingsAndRestarts) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.file("data"));
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    fsys::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", dir.file("run"));
    test::offscreen_app();
    log::log_startup();
    const auto threads_before = threads_now();

    gui::TProgramServices services;
    gui::program_services_start(services, "{0E1D7C55-2B8A-4F21-9D3E-6A4B0C8F7E12}");
    ASSERT_NE(services.instance, nullptr);
    EXPECT_TRUE(services.instance->is_server());
    EXPECT_EQ(services.log_file_path, fsys::path(dir.file("data/Yuq/orvid/1/log")) /
                                          fsys::path(services.log_file_path).filename());
    gui::program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    log::notification_service()->clear_all();

    auto& forms = gui::app_forms();
    forms.set_factory(gui::EAppForm::general_dialog, [] { return gui::create_general_dialog(); });
    forms.set_factory(gui::EAppForm::main_window, [] { return new QWidget(); });
    auto* splash = new gui::TSplashForm(false);
    int restarts = 0;
    splash->set_restart_action([&] {
        ++restarts;
        return true;
    });
    splash->show();
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!splash->init_completed() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(splash->init_completed());
    QWidget* mw = forms.get(gui::EAppForm::main_window);
    ASSERT_TRUE(mw && mw->isVisible());

    // A setting changed, then at once the dialog that asks for a restart.
    ASSERT_TRUE(settings::get_app_settings()->commit_value("convert_max", base::TValue::from(int32_t(3))));
    auto n = log::new_notification("need_restart", "TGeneralDialog");
    n->dialog_parameters()["title"] = std::string("Restart needed");
    n->build_buttons_from_script(R"(Restart<modalresult="1">)", true);
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_RestartAppOnClose));
    n->set_auto_answer(1, 1);
    ASSERT_TRUE(log::notification_service()->PushNotification(n));
    const auto end2 = Clock::now() + std::chrono::seconds(30);
    while (restarts == 0 && Clock::now() < end2) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(mw->isVisible()) << "the main window was closed";

    EXPECT_NE(threads_since(threads_before), "") << "the services run threads of their own";
    gui::program_forms_release();
    gui::program_services_stop(services);
    const auto saved = nlohmann::json::parse(test::read_file(dir.file("data/Yuq/orvid/1/settings.json")));
    EXPECT_EQ(saved["convert_max"]["v"], 3) << "a change just before the end is in the settings file";
    const std::string text = ascii_of_utf16(test::read_file(services.log_file_path));
    EXPECT_NE(text.find("Program shut-down: settings closed"), std::string::npos);
    EXPECT_NE(text.find("Log session stop"), std::string::npos);
    EXPECT_EQ(log::log_dispatcher_count(), 0u);
    EXPECT_TRUE(wait_for([&] { return threads_since(threads_before).empty(); }, 10))
        << "every thread the start-up made is joined; still running: " << threads_since(threads_before);
    // The end of the GUI loop that the restart asked for: no loop runs here,
    // and a later test's loop, a modal dialog's among them, must not end at
    // once. An exit asked while no loop ran leaves every later loop ending
    // at its start until the application's own loop has run: it runs once
    // here, and ends at once.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// A dialog that ends the program while no shutdown manager is registered
// takes the orderly exit, which leaves the GUI loop (the exit steps follow).
TEST(ProgramServices, EndingDialogWithoutManagerLeavesTheGuiLoop) {
    test::offscreen_app();
    log::log_startup();
    gui::program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    auto svc = log::notification_service();
    svc->clear_all();
    svc->RegisterShutdownManager(nullptr);
    auto* form = gui::create_general_dialog();
    auto n = log::new_notification("goodbye", "TGeneralDialog");
    n->build_buttons_from_script(R"(Quit<modalresult="1">)", true);
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_shutdownAppOnClose));
    n->set_auto_answer(1, 1);
    ASSERT_TRUE(svc->PushNotification(n));
    svc->start();
    // The deadline goes with the test: left pending, it would end the loops
    // of the tests that run after it in this process.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    deadline.start(30000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(n->modal_result(), 1);
    svc->stop();
    delete form;
}

}  // namespace
