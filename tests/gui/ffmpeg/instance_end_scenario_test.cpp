// A start made while the program ends, through the program as main wires it
// (start-up and end steps, the real engine and Debian's ffmpeg, offscreen,
// private XDG folders), in two processes of this test program: the one that
// ends, whose end is held once it has given the single-instance control up,
// and the start made then, which runs this test again in its second role.
// - The start reads the settings the ending instance changed just before
//   its end, and so does every later start.
// - It reads the task records only once the ending instance has put them
//   down, and restores its task.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gui/ffmpeg/program_in_process.h"
#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "settings/orvid_settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

extern char** environ;

using namespace orvid;
namespace sfs = std::filesystem;
using orvid::test::wait_gui;
using Clock = std::chrono::steady_clock;

namespace {

// Names the second role's report file.
constexpr const char* kIeSecondStart = "ORVID_TEST_SECOND_START";

struct IeProgram : orvid::test::InProcessProgram {
    IeProgram() : InProcessProgram("{7C1E4A28-93D5-4B6F-A0E2-5F8B3D9C6A17}") {}
};

int64_t ie_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Replaced whole, so that the other process never reads half of it.
void ie_report(const std::string& path, const std::string& text) {
    orvid::test::write_file(path + ".part", text);
    sfs::rename(path + ".part", path);
}

std::map<std::string, std::string> ie_read_report(const std::string& path) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!sfs::exists(path, ec)) return out;
    std::istringstream in(orvid::test::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The second role: the start made during the end. It says what settings it
// read before anything waited, then, once its window is ready, when that
// was and which tasks it restored; then it ends as the program does.
void ie_second_start(const std::string& report) {
    IeProgram program;
    program.launch();
    settings::TOrvidSettings read;
    ASSERT_TRUE(settings::get_settings_snapshot(read));
    std::string text = "target_folder=" + read.target_folder + "\n";
    ie_report(report, text);
    ASSERT_TRUE(program.open());
    ASSERT_TRUE(wait_gui([&] { return program.main_form->ready(); }, 300));
    text += "ready_at=" + std::to_string(ie_now_ns()) + "\n";
    auto repo = std::dynamic_pointer_cast<engine::Tffmpeg_conversion_repo>(program.main_form->repo());
    ASSERT_TRUE(repo);
    std::string sources;
    for (const auto& t : repo->tasks()) sources += t->source().first_media() + ";";
    text += "tasks=" + sources + "\n";
    ie_report(report, text);
    program.stop();
}

bool ie_make_clip(const std::string& path) {
    std::string out;
    return orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg4", path},
                                    &out) == 0;
}

}  // namespace

TEST(InstanceEndScenario, AStartDuringTheEndSeesWhatTheEndPutsDown) {
    if (const char* report = std::getenv(kIeSecondStart)) {
        ie_second_start(report);
        return;
    }
    orvid::test::InProcessHome home;
    const std::string clip = home.media("clip.avi"), chosen = home.file("chosen");
    ASSERT_TRUE(ie_make_clip(clip));
    sfs::create_directories(chosen);
    const std::string report = home.file("second_start.txt");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kIeSecondStart, std::strlen(kIeSecondStart)) != 0) env.emplace_back(*e);
    env.push_back(std::string(kIeSecondStart) + "=" + report);
    const std::vector<std::string> argv = {sfs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=" + orvid::test::current_test_name()};
    orvid::test::ChildProcess second;
    int64_t hold_ended = 0;
    std::map<std::string, std::string> seen;

    {
        IeProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.add(clip));
        // Changed just before the end: the lazy save has not written it.
        ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(chosen)));
        program.stop([&] {
            // The control is given up: a start now is an instance of its
            // own. The end is held until that start has read its settings,
            // and then a while longer, as a drive would hold it, while the
            // start may read the task records.
            second = orvid::test::start_child(argv, {}, &env);
            EXPECT_TRUE(orvid::test::wait_for([&] { return !ie_read_report(report).empty() || !second.running(); },
                                              300))
                << "the start made during the end read no settings";
            orvid::test::wait_for([&] { return ie_read_report(report).count("ready_at") > 0 || !second.running(); },
                                  6);
            hold_ended = ie_now_ns();
        });
    }

    // 1: the ending instance still held the single-instance control and
    // refused the start as a second instance.
    ASSERT_EQ(second.wait_exit(300), 0) << "the start made during the end failed (its output is above)";
    seen = ie_read_report(report);
    EXPECT_EQ(seen["target_folder"], chosen) << "the setting changed before the end was lost to the start";
    ASSERT_TRUE(seen.count("ready_at"));
    EXPECT_GT(std::stoll(seen["ready_at"]), hold_ended)
        << "the start read the task records while the end had not put them down";
    EXPECT_EQ(seen["tasks"], clip + ";") << "the task is restored";

    // The start's own end wrote what it had read: every later start sees
    // the setting too.
    const auto file = nlohmann::json::parse(orvid::test::read_file(home.file("data/Yuq/orvid/1/settings.json")));
    ASSERT_TRUE(file.contains("target_folder")) << file.dump();
    EXPECT_EQ(file["target_folder"]["v"], chosen) << file.dump();
}
