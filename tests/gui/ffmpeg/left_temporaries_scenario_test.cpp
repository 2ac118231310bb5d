// What a kill during a save leaves, through the program as main wires it,
// offscreen, in private XDG folders: a first instance (a process of its
// own) is killed while its settings go down, between the temporary's
// writing and its rename. A start while another instance still holds the
// records lock (it may write there yet) leaves the temporary; the next start
// that is the one instance removes it, and those of the working folder (a
// record's, an encoder test's file), and the settings file is whole
// throughout. A person's files of like names stay, in both folders.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/ffmpeg/program_in_process.h"
#include "gui/ffmpeg/scenario_names.h"
#include "nlohmann/json.hpp"
#include "platform/file_call_observer.h"
#include "platform/own_temp.h"
#include "proc/thread_registry.h"
#include "settings/app_settings.h"
#include "support/records_lock_holder.h"
#include "support/temp_dir.h"

using namespace orvid;

namespace {

constexpr const char* kLtGuid = "{9B3E6D14-72A0-4C85-8F1E-5A2D7C0B4E93}";
// Names the first instance's role.
constexpr const char* kLtKilledSave = "ORVID_TEST_KILLED_SAVE";

struct LtProgram : orvid::test::InProcessProgram {
    LtProgram() : InProcessProgram(kLtGuid) {}
};

// The program's temporaries in folder.
std::vector<std::string> lt_temporaries(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec))
        if (platform::is_own_temp_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// The kill: as the settings' temporary is about to take the file's name.
void lt_kill_at_the_settings_rename(const char* call, const std::string& path) {
    const std::string name = sfs::path(path).filename().string();
    if (std::string(call) == "rename" && name.rfind(".settings.json.", 0) == 0 && platform::is_own_temp_name(name))
        ::raise(SIGKILL);
}

}  // namespace

// The first instance: a setting changed and saved, killed during the save.
TEST(LeftTemporariesScenario, DISABLED_KilledDuringASettingsSave) {
    if (!std::getenv(kLtKilledSave)) GTEST_SKIP() << "the role of a first instance that is killed";
    LtProgram program;
    ASSERT_TRUE(program.start());
    platform::set_file_call_observer(lt_kill_at_the_settings_rename);
    ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(std::string("/x"))));
    settings::get_app_settings()->stop_lazy_save();
    ADD_FAILURE() << "the save ended without its rename";
}

TEST(LeftTemporariesScenario, AStartRemovesWhatAKillLeftOnceNoOtherInstanceWritesThere) {
    orvid::test::InProcessHome home;
    const std::string data = home.file("data/Yuq/orvid/1"), work = data + "/work";
    {
        SCOPED_TRACE("a first start makes the settings file");
        LtProgram program;
        ASSERT_TRUE(program.start());
        program.stop();
    }
    const std::string settings_file = data + "/settings.json";
    ASSERT_TRUE(sfs::is_regular_file(settings_file));
    {
        SCOPED_TRACE("killed during the settings' save");
        auto first = orvid::test::start_host_test("LeftTemporariesScenario.DISABLED_KilledDuringASettingsSave",
                                                  {std::string(kLtKilledSave) + "=1"}, home.file("first.log"));
        ASSERT_EQ(first.wait_exit(300), 128 + SIGKILL) << orvid::test::read_file(home.file("first.log"));
    }
    const auto left = lt_temporaries(data);
    ASSERT_EQ(left.size(), 1u) << "the kill left the settings' temporary";
    EXPECT_NO_THROW(nlohmann::json::parse(orvid::test::read_file(settings_file))) << "the settings file is whole";
    // What a killed record's save and a killed encoder test leave in the
    // working folder.
    const std::string record_left = platform::own_temp_path(work + "/setting_0123.json");
    orvid::test::write_file(record_left, "half a record");
    const std::string test_left = work + "/encode_test-h264_software-libx264.mkv";
    orvid::test::write_file(test_left, "half an encoder test");
    // A person's files of like names, in the settings' folder and in the
    // working folder (one a person may also use): no start takes them.
    const std::vector<std::string> users = {data + "/settings.json.backup", data + "/settings.json.orig01",
                                            work + "/encode_test-holiday.mkv", work + "/encode_test-notes.log",
                                            work + "/.holiday.mkv.abcd1234.orvid-tmp"};
    for (const auto& f : users) orvid::test::write_file(f, "a person's");

    {
        SCOPED_TRACE("a start while another instance still holds the records lock");
        const std::string lock = orvid::test::records_lock_path(kLtGuid);
        orvid::test::RecordsLockHolder other(lock);
        ASSERT_TRUE(other.holds(lock));
        LtProgram program;
        ASSERT_TRUE(program.start());  // once the bound of the wait passed
        EXPECT_EQ(lt_temporaries(data), left) << "another instance may write it yet";
        EXPECT_TRUE(sfs::exists(record_left));
        EXPECT_TRUE(sfs::exists(test_left));
        program.stop();
    }
    {
        SCOPED_TRACE("the next start is the one instance");
        LtProgram program;
        ASSERT_TRUE(program.start());
        EXPECT_TRUE(wait_gui([&] { return lt_temporaries(data).empty(); }, 60)) << "the settings' temporary stays";
        EXPECT_TRUE(wait_gui([&] { return !sfs::exists(record_left); }, 60)) << "the record's temporary stays";
        EXPECT_TRUE(wait_gui([&] { return !sfs::exists(test_left); }, 60)) << "the encoder test's file stays";
        EXPECT_NO_THROW(nlohmann::json::parse(orvid::test::read_file(settings_file)));
        program.stop();
    }
    // The clean-ups have wholly ended: their passes looked at every name.
    proc::join_owned_threads();
    ASSERT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u);
    for (const auto& f : users) {
        EXPECT_TRUE(sfs::exists(f)) << f;
        if (sfs::exists(f)) EXPECT_EQ(orvid::test::read_file(f), "a person's") << f;
    }
}
