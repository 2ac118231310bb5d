// The program as main wires it, offscreen, in private XDG folders, whose
// working folder holds a FIFO named as a task cache and a link to /dev/zero
// named as the encoder cache: the engine preparation refuses both without
// waiting on them, and the Add button becomes usable. The refused cache is
// replaced by the new test results; the FIFO is left where it is. A full
// working folder fails the preparation whatever file is already in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <filesystem>
#include <string>

#include "engine/conversion_repository.h"
#include "fs/writability.h"
#include "gui/app_forms.h"
#include "gui/main_window.h"
#include "nlohmann/json.hpp"
#include "program_in_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace odd_work_files {

// The program's folders inside home (XDG folders, runtime folder, HOME, an
// engine folder), set in env; the program's data folder.
std::string private_home(const orvid::test::TempDir& home, orvid::test::ScopedEnv& env) {
    const std::string data = home.file("data/Yuq/orvid/1");
    for (const std::string& sub :
         {data + "/work", home.file("config"), home.file("run"), home.file("home"), home.file("engine")})
        std::filesystem::create_directories(sub);
    ::chmod(home.file("run").c_str(), 0700);
    env.set("XDG_DATA_HOME", home.file("data"));
    env.set("XDG_CONFIG_HOME", home.file("config"));
    env.set("XDG_RUNTIME_DIR", home.file("run"));
    env.set("HOME", home.file("home"));
    return data;
}

}  // namespace odd_work_files

// A full working folder that still holds the probe file a killed preparation
// left ("orvid_touch"): the preparation fails, saying that space is short, and
// the Add button stays off.
TEST(OddWorkFilesScenario, AFullWorkingFolderFailsWhateverFileIsInIt) {
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    const std::string data = odd_work_files::private_home(home, env);
    orvid::test::write_file(data + "/work/orvid_touch", "");
    struct Full {
        Full() {
            orvid::fs::set_free_space_source([](const std::string&, uint64_t& free_bytes, int&) {
                free_bytes = 1048576;
                return true;
            });
        }
        ~Full() { orvid::fs::set_free_space_source(nullptr); }
    } full;

    // The encoder tests keep the catalogue's own time limit.
    orvid::test::InProcessProgram program("{5B0D7E21-93C4-4A6F-8E12-C7A9F30B6D54}", 0);
    program.launch();
    ASSERT_TRUE(program.open());
    auto* main_form = program.main_form;
    // The folder as the settings spell it (with or without a last "/").
    const auto shown = [&] { return main_form->LBWaitLoading()->text().toStdString(); };
    ASSERT_TRUE(orvid::test::wait_gui(
        [&] { return shown().find("1 MB free, 16 MB needed") != std::string::npos; }, 120))
        << shown();
    EXPECT_NE(shown().find("Not enough free space in the working folder \"" + data + "/work"), std::string::npos)
        << shown();
    auto& repo = program.repo;
    repo = std::dynamic_pointer_cast<orvid::engine::Tffmpeg_conversion_repo>(main_form->repo());
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->prepare_state(), orvid::engine::ffprepare_failed);
    EXPECT_FALSE(main_form->ready());
    EXPECT_FALSE(main_form->ButtonAdd()->isEnabled());
    EXPECT_TRUE(std::filesystem::exists(data + "/work/orvid_touch")) << "not ours to remove";
    program.stop();
}

TEST(OddWorkFilesScenario, RefusedCachesNeverHoldTheEnginePreparation) {
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    const std::string data = odd_work_files::private_home(home, env);
    // An engine whose encoder tests fail at once, so that the preparation
    // soon reaches the task caches.
    const std::string engine = home.file("engine");
    orvid::test::write_file(engine + "/ffmpeg",
                            "#!/bin/sh\ncase \" $* \" in *\" lavfi \"*) exit 1 ;; esac\n"
                            "exec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod((engine + "/ffmpeg").c_str(), 0755);
    std::filesystem::create_symlink("/usr/bin/ffprobe", engine + "/ffprobe");
    orvid::test::write_file(data + "/settings.json",
                            nlohmann::json{{"yuq_settings", {{"timestamp", 0}, {"revision", 1}}},
                                           {"bin_folder", {{"tk", 18}, {"v", engine}}}}
                                .dump());
    std::string sha1;
    ASSERT_EQ(orvid::test::run_capture({"sha1sum", engine + "/ffmpeg"}, &sha1), 0);
    const std::string cache = data + "/work/encoders_dict-" + sha1.substr(0, 40) + ".json";
    const std::string meta = data + "/work/meta_0123456789abcdef0123456789abcdef.json";
    std::filesystem::create_symlink("/dev/zero", cache);
    ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);

    // The encoder tests keep the catalogue's own time limit.
    orvid::test::InProcessProgram program("{3C6E1A94-7B2D-4F08-9E51-A4D07B3C2E69}", 0);
    program.launch();
    ASSERT_TRUE(program.open());
    auto* main_form = program.main_form;
    ASSERT_TRUE(orvid::test::wait_gui([&] { return main_form->ready(); }, 300))
        << main_form->LBWaitLoading()->text().toStdString();
    EXPECT_TRUE(main_form->ButtonAdd()->isEnabled());
    auto& repo = program.repo;
    repo = std::dynamic_pointer_cast<orvid::engine::Tffmpeg_conversion_repo>(main_form->repo());
    ASSERT_TRUE(repo);
    EXPECT_TRUE(repo->tasks().empty()) << "the FIFO gave no task";

    struct stat st {};
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the tests' results replaced the link, not what it pointed to";
    EXPECT_NE(orvid::test::read_file(cache).find("\"hash\""), std::string::npos);
    ASSERT_EQ(::lstat(meta.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a task cache that is no file is skipped, not removed";
    program.stop();
}

