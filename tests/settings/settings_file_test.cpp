// The settings file: what is written, when, how it is read back, and what
// happens to a file that cannot be read or a save that is cut short.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fake_encoders.h"
#include "platform/own_temp.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvid::settings {
namespace {

namespace stdfs = std::filesystem;

// Drives a store against a real file in a temporary folder: commit values, save, then either read
// the JSON directly or open a second store on the same path. open_store sets the lazy save
// interval to one hour unless told otherwise, so a test decides itself when something is written.
// Results that depend on another thread or process are polled with wait_until. The last test
// starts this same binary again as a helper that saves in a loop, and kills it in the middle of a
// save.
template <typename Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The steady clock is not affected by changes of the system time, so the limit holds even if
    // the clock is set during a test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        // The deadline is looked at after the condition has failed, so the condition is tried at
        // least once, even with a limit of zero.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Parsing throws on text that is not whole JSON. The test with the killed helper relies on that to
// notice a partly written file.
json read_json(const std::string& path) { return json::parse(orvid::test::read_file(path)); }

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { test::use_fake_encoders(); }
    // Can be called more than once in a test. All stores use the same path, so a later one loads
    // what an earlier one saved.
    std::shared_ptr<TAppSettings> open_store(uint32_t interval_ms = 3600000) {
        auto s = new_app_settings();
        s->set_lazy_save_interval_ms(interval_ms);
        // Installed before the build, because messages about an unreadable file arise while the
        // build loads it. The sink holds a pointer to the fixture, so the store must not outlive
        // the test, and messages is read after the build has finished.
        s->set_message_sink([this](const std::string& m) { messages.push_back(m); });
        s->build_settings(path, &orvid_settings_builder);
        EXPECT_TRUE(s->wait_built(10000));
        EXPECT_EQ(s->settings_state(), ss_ready);
        return s;
    }
    orvid::test::TempDir dir;
    // Initialised from dir, so it has to stay below it. The tests that only save never create the
    // "conf" folder themselves; the store has to do that.
    std::string path = dir.file("conf/settings.json");
    std::vector<std::string> messages;
};

TEST_F(SettingsFile, HeaderAndOnlyChangedMembersInTheValueForm) {
    auto store = open_store();
    ASSERT_TRUE(store->commit_value("convert_max", TValue::from(int32_t(3))));
    ASSERT_TRUE(store->commit_value("gui_theme", TValue::from(std::string("dark"))));
    ASSERT_TRUE(store->commit_value("encoders_opus",
                                    TValue::from(std::vector<TSettingIdNumber>{{"libopus", 1, false}})));
    // Taken right before the save, which gives the header's time stamp a lower bound in whole
    // seconds. The upper bound leaves a slow machine 60 seconds.
    const int64_t before = time(nullptr);
    ASSERT_TRUE(store->save_settings_file(false));
    json j = read_json(path);
    ASSERT_TRUE(j.contains("yuq_settings"));
    const json& h = j["yuq_settings"];
    EXPECT_GE(h["timestamp"].get<int64_t>(), before);
    EXPECT_LE(h["timestamp"].get<int64_t>(), before + 60);
    EXPECT_EQ(h["revision"], 1);
    for (const char* k : {"exe", "exe_version", "exe_hash"}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(h.contains(k));
        EXPECT_TRUE(h[k].is_string());
    }
    EXPECT_EQ(h["exe"], std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(h["exe_hash"].get<std::string>().size(), 40u);
    EXPECT_TRUE(h["yuq_pid"].is_number_integer());

    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order counts too. gui_theme stands before convert_max although it was committed later
    // and sorts after it, so members follow the order of declaration and neither the order of
    // commits nor the alphabet.
    EXPECT_EQ(keys, (std::vector<std::string>{"yuq_settings", "gui_theme", "convert_max", "encoders_opus"}))
        << "only members that differ from their defaults";
    // A stored value names its kind in "tk" beside the value in "v": 1 for this integer, 18 for
    // the text and 17 for the list below.
    EXPECT_EQ(j["convert_max"], json::parse(R"({"tk":1,"v":3})"));
    EXPECT_EQ(j["gui_theme"], json::parse(R"({"tk":18,"v":"dark"})"));
    // The list also describes its elements. Here "ni" is 1 with one row and "nf" is 3 with three
    // fields, and the row's false is written as 0, not as a JSON boolean.
    EXPECT_EQ(j["encoders_opus"],
              json::parse(R"({"tk":17,"ni":1,"itk":14,"iqn":"appsettings.core.TSettingIdNumber",)"
                          R"("v":[{"nf":3,"v":{"id":{"v":"libopus"},"number":{"v":1},"enabled":{"v":0}}}]})"));
    // Compact, ASCII only.
    store->commit_value("lang_translator_id", TValue::from(std::string("é𝄞")));
    ASSERT_TRUE(store->save_settings_file(false));
    std::string text = orvid::test::read_file(path);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searches the raw bytes, as a parser would undo the escapes. The first character is U+00E9.
    // The second, U+1D11E, lies beyond 16 bits and becomes a surrogate pair: 0xD11E is left after
    // subtracting 0x10000, its upper bits give d834 and its lower ten bits dd1e.
    EXPECT_NE(text.find("\\u00e9\\ud834\\udd1e"), std::string::npos);
}

TEST_F(SettingsFile, LazySaveWritesAfterACommitAndOnceMoreAtClose) {
    auto store = open_store(20);
    store->start_lazy_save();
    // Waits for something that must not happen. With a 20 ms interval, 200 ms leaves room for
    // several passes of the thread, none of which may create the file.
    EXPECT_FALSE(wait_until([&] { return stdfs::exists(path); }, std::chrono::milliseconds(200)))
        << "nothing changed, nothing written";
    ASSERT_TRUE(store->commit_value("probe_max", TValue::from(int32_t(2))));
    // Existence is tested first, because read_json would throw for a file that is not there yet.
    ASSERT_TRUE(wait_until([&] { return stdfs::exists(path) && read_json(path).contains("probe_max"); }));
    ASSERT_TRUE(store->stop_lazy_save());

    // A long interval: only the pass made when the thread stops can write.
    store->set_lazy_save_interval_ms(3600000);
    store->start_lazy_save();
    ASSERT_TRUE(store->commit_value("probe_max", TValue::from(int32_t(5))));
    EXPECT_TRUE(store->stop_lazy_save());
    EXPECT_EQ(read_json(path)["probe_max"]["v"], 5);
    // The save made while stopping also clears the mark for unsaved changes.
    EXPECT_FALSE(store->settings_changed());
    EXPECT_TRUE(store->stop_lazy_save()) << "not running";
}

TEST_F(SettingsFile, RoundTripAcrossARestart) {
    // Lives outside the inner block, so it is still there for comparison after the first store has
    // been destroyed.
    TOrvidSettings want;
    {
        auto store = open_store();
        // Starting from the defaults means that just the fields assigned below differ from what
        // the store holds.
        TOrvidSettings s = default_orvid_settings();
        s.lang_langid = "fr";
        s.gui_scale = 1.5f;
        s.update_rule = TAutoUpdateRules::UpdateRule_Never;
        s.search_beta = true;
        s.output_overwrite = eoverwrite_mode::rename;
        s.target_folder = "/tmp/out dir";
        s.convert_pressure_max = 42.5;
        s.convert_profile = econvert_profiles::hype_av1;
        s.encoders_h264 = {{"libx264", 2, true}, {"h264_nvenc", 0, false}};
        s.OpenAVFile_filterIndex = 3;
        // The result is the number of settings that changed, one for each of the ten assignments
        // above. A further changed field here needs this number raised.
        EXPECT_EQ(store->commit_record(base::type_info_of<TOrvidSettings>(), &s), 10);
        want = s;
        // Starting and stopping at once is enough to save: the thread makes one more pass when it
        // is told to stop.
        store->start_lazy_save();
        ASSERT_TRUE(store->stop_lazy_save());
    }
    auto again = open_store();
    TOrvidSettings got;
    ASSERT_TRUE(again->update_record(base::type_info_of<TOrvidSettings>(), &got));
    EXPECT_EQ(got.lang_langid, want.lang_langid);
    EXPECT_FLOAT_EQ(got.gui_scale, want.gui_scale);
    EXPECT_EQ(got.update_rule, want.update_rule);
    EXPECT_EQ(got.search_beta, want.search_beta);
    EXPECT_EQ(got.output_overwrite, want.output_overwrite);
    EXPECT_EQ(got.target_folder, want.target_folder);
    EXPECT_DOUBLE_EQ(got.convert_pressure_max, want.convert_pressure_max);
    EXPECT_EQ(got.convert_profile, want.convert_profile);
    EXPECT_EQ(got.encoders_h264, want.encoders_h264);
    // Only changed members are in the file, so this untouched list has to come from the defaults
    // of the second store.
    EXPECT_EQ(got.encoders_hevc, default_orvid_settings().encoders_hevc);
    EXPECT_EQ(got.OpenAVFile_filterIndex, 3);
    EXPECT_TRUE(again->last_load_report().loaded);
    EXPECT_FALSE(again->settings_changed()) << "loading is no change";
}

TEST_F(SettingsFile, RevisionOfTheFileIsKept) {
    stdfs::create_directories(dir.file("conf"));
    orvid::test::write_file(path, R"({"yuq_settings":{"timestamp":1700000000,"revision":7},"probe_max":{"tk":1,"v":6}})");
    auto store = open_store();
    EXPECT_EQ(store->settings_revision(), 7);
    EXPECT_EQ(store->settings_timestamp(), 1700000000);
    ASSERT_TRUE(store->save_settings_file(false));
    // The store declares revision 1 when there is no file. Saving must keep the 7 that was loaded
    // and not put the declared number back.
    EXPECT_EQ(read_json(path)["yuq_settings"]["revision"], 7);
}

TEST_F(SettingsFile, AMemberOfTheWrongKindFallsBackAlone) {
    stdfs::create_directories(dir.file("conf"));
    // Three members fit badly: a text for a number, a number for a list, and a name no setting
    // has. Two good members stand between them, which shows that loading goes on after a bad one.
    // The enumeration is stored by its number, so 2 becomes hevc_normal.
    orvid::test::write_file(path, R"({"yuq_settings":{"timestamp":1,"revision":1},)"
                                  R"("convert_max":{"tk":18,"v":"twelve"},)"
                                  R"("probe_max":{"tk":1,"v":2},)"
                                  R"("encoders_mp3":{"tk":1,"v":5},)"
                                  R"("convert_profile":{"tk":3,"v":2},)"
                                  R"("gone_setting":{"tk":1,"v":1}})");
    auto store = open_store();
    TOrvidSettings got;
    ASSERT_TRUE(store->update_record(base::type_info_of<TOrvidSettings>(), &got));
    EXPECT_EQ(got.convert_max, 8) << "a text where a number belongs";
    EXPECT_EQ(got.encoders_mp3, default_orvid_settings().encoders_mp3) << "a number where a list belongs";
    EXPECT_EQ(got.probe_max, 2);
    EXPECT_EQ(got.convert_profile, econvert_profiles::hevc_normal);
    // No commit was made since the load, and the save still writes the file anew from the declared
    // settings. That is why gone_setting disappears.
    ASSERT_TRUE(store->save_settings_file(false));
    EXPECT_FALSE(read_json(path).contains("gone_setting")) << "members of unknown settings are dropped";
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAsideAndReported) {
    struct Case {
        std::string bytes;
        const char* why;
        const char* told = "";  // part of the message
    };
    const Case cases[] = {
        {"{\"yuq_settings\": {\"revision\": 1", "cut short"},
        {"not json at all", "not JSON"},
        {"[1,2,3]", "not an object"},
        {"{\"probe_max\":{\"tk\":1,\"v\":2}}", "no header"},
        {"", "empty"},
        // Its value would overflow the stack when copied or destroyed.
        {"{\"yuq_settings\": {\"timestamp\": 0, \"revision\": 1}, \"probe_max\": " + std::string(60000, '[') +
             std::string(60000, ']') + "}",
         "nested 60000 levels deep", "is not JSON: arrays and objects nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        messages.clear();
        // Clears the folder between cases, so neither the file kept aside in the case before nor
        // an older settings file can affect this one.
        stdfs::remove_all(dir.file("conf"));
        stdfs::create_directories(dir.file("conf"));
        orvid::test::write_file(path, c.bytes);
        auto store = open_store();
        auto report = store->last_load_report();
        EXPECT_TRUE(report.file_found);
        EXPECT_FALSE(report.loaded);
        // ASSERT, because the name is used to read the kept file in the next check.
        ASSERT_FALSE(report.kept_as.empty());
        EXPECT_EQ(orvid::test::read_file(report.kept_as), c.bytes) << "the file is kept as it was";
        // The bad file is moved and not copied: nothing is left at the old path until the next
        // save.
        EXPECT_FALSE(stdfs::exists(path));
        // Exactly one message per bad file. ASSERT also protects the access to messages[0] below.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(report.kept_as), std::string::npos);
        EXPECT_NE(messages[0].find(c.told), std::string::npos) << messages[0];
        // The case without a header shows the point: its file says 2 for probe_max, but the whole
        // file is refused, so the default 4 is read. The 0 would be the answer if the setting did
        // not exist.
        EXPECT_EQ(store->setting_integer_value("probe_max", 0), 4) << "defaults are used";
    }
}

TEST_F(SettingsFile, AFolderThatCannotBeWrittenFailsTheSaveAndKeepsTheChange) {
    stdfs::create_directories(dir.file("conf"));
    auto store = open_store();
    store->commit_value("probe_max", TValue::from(int32_t(2)));
    // A plain file where the folder was refuses every user, root included.
    stdfs::rename(dir.file("conf"), dir.file("conf.away"));
    // A path through a plain file cannot be opened, whatever rights the process has. This makes
    // the failure work for root as well.
    orvid::test::write_file(dir.file("conf"), "not a folder");
    EXPECT_FALSE(store->save_settings_file(false));
    EXPECT_TRUE(store->settings_changed());
    EXPECT_EQ(orvid::test::read_file(dir.file("conf")), "not a folder");
    stdfs::remove(dir.file("conf"));
    stdfs::rename(dir.file("conf.away"), dir.file("conf"));
    if (geteuid() != 0) {
        // A folder without write permission (root writes into any folder).
        stdfs::permissions(dir.file("conf"), stdfs::perms::owner_read | stdfs::perms::owner_exec);
        EXPECT_FALSE(store->save_settings_file(false));
        EXPECT_TRUE(store->settings_changed());
        // Restored before the save below, which needs to write here again, and before the
        // temporary folder is removed at the end.
        stdfs::permissions(dir.file("conf"), stdfs::perms::owner_all);
    }
    EXPECT_TRUE(store->save_settings_file(false)) << "the change is still there to be saved";
    EXPECT_FALSE(store->settings_changed());
    EXPECT_NE(orvid::test::read_file(path).find("probe_max"), std::string::npos);
}

// A helper process saves in a loop; it is killed while a save is under way
// (its temporary file exists). The settings file is then the last whole one.
TEST_F(SettingsFile, AProcessKilledDuringASaveLeavesAWholeFile) {
    // The path of the running test binary. Its main function recognises the option and saves in a
    // loop instead of running tests.
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    // The rounds share one path, so from the second round on the helper first has to load the file
    // that the killed helper before it left behind.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int out[2];
        // Close-on-exec keeps these descriptors from leaking into the helper beyond the output it
        // is given explicitly.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        orvid::test::ChildStdio io;
        io.out = out[1];
        orvid::test::ChildProcess helper = orvid::test::start_child({self, "--settings-save-loop", path}, io);
        // The parent has to drop its own copy of the write end. Otherwise the read below would
        // never see the end of the pipe if the helper exits early, and would block for ever.
        close(out[1]);
        char buf[16] = {};
        // Blocks until the helper prints its "ready" line, which it does after its store is built.
        // A result of 0 means that it ended without a word.
        const ssize_t started = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        ASSERT_GT(started, 0) << "helper did not start";

        // Wait until a save is in progress: its temporary file is there.
        auto temp_present = [&] {
            // Files come and go while the folder is listed, and at first the folder may be
            // missing. With an error code such a failure ends the search with false instead of an
            // exception, and wait_until tries again.
            std::error_code ec;
            for (stdfs::directory_iterator it(dir.file("conf"), ec), end; !ec && it != end; it.increment(ec)) {
                auto n = it->path().filename().string();
                // The settings file itself must exist as well. In the first round a kill during
                // the very first save would leave no earlier whole file to check.
                if (n.rfind(".settings.json.", 0) == 0 && orvid::platform::is_own_temp_name(n) &&
                    stdfs::exists(path, ec))
                    return true;
            }
            return false;
        };
        bool caught = wait_until(temp_present);
        // The helper is killed and waited for before the result of the wait is asserted, so a
        // failed test does not leave it saving for ever.
        helper.signal(SIGKILL);
        const int code = helper.wait_exit(60);
        ASSERT_TRUE(caught);
        // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 =
        // 137. Any other code would mean that the helper stopped by itself.
        ASSERT_EQ(code, 128 + SIGKILL);

        json j;
        ASSERT_NO_THROW(j = read_json(path)) << "the settings file is never a part";
        EXPECT_TRUE(j.contains("yuq_settings"));
        // The helper writes texts of 200000 to 206000 characters, so a shorter one would mean that
        // part of the value was lost.
        EXPECT_GE(j["lang_translator_id"]["v"].get<std::string>().size(), 200000u);
        // Leftover temporary files of killed writers are not settings files.
        for (const auto& e : stdfs::directory_iterator(dir.file("conf")))
            if (e.path() != stdfs::path(path)) stdfs::remove(e.path());
    }
}

}  // namespace
}  // namespace orvid::settings
