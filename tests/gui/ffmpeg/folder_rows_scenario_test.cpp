// A folder of a thousand sources dropped on the program as main wires it
// (offscreen, private XDG folders, Debian's ffprobe) in a process whose limit
// of open files is 256: what the program holds follows the work under way
// (the analyses the probe queue runs), never the rows waiting, so every row
// comes, every analysis succeeds, and the program ends and starts again with
// every row restored, without an abort. The sources are one second of sound
// each: an analysis costs what a video's does, and no thumbnail run follows
// (the benchmark bench/program_folder.cpp drops videos). The limit is set in
// a process of its own (the host), so that the test program's other tests
// (one process under the sanitizers) keep theirs.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "engine/record_writer.h"
#include "gui/ffmpeg/scenario_names.h"

namespace {

constexpr const char* kFolderRowsGuid = "{2F7B9D41-8C3E-4A65-B1D0-7E5C2A9F4B18}";
constexpr int kFolderRows = 1000;
constexpr rlim_t kFolderRowsOpenFiles = 256;

// Every task of the list ready, its analysis done well (the count of tasks
// that are).
size_t folder_ready_tasks(const orvid::test::InProcessProgram& program) {
    size_t n = 0;
    for (const auto& t : program.repo->tasks())
        if (t->get_state() == eng::task_ready) ++n;
    return n;
}

int folder_rows_shown(const orvid::test::InProcessProgram& program) {
    return program.main_form->LbConvert()->count();
}

// A folder of count sources in the home's media: hard links of one second
// of sound.
std::string make_sound_folder(const orvid::test::InProcessHome& home, int count) {
    const std::string clip = home.file("clip.wav"), folder = home.media("folder");
    eng::test::make({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "pcm_s16le", clip});
    sfs::create_directories(folder);
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/clip%04d.wav", i);
        sfs::create_hard_link(clip, folder + name);
    }
    return folder;
}

}  // namespace

TEST(FolderRowsHost, DISABLED_AThousandFilesUnderATightLimit) {
    const char* folder = std::getenv("ORVID_HOST_FOLDER");
    if (!folder) GTEST_SKIP() << "started by FolderRowsScenario.AThousandFilesUnderALimitOf256OpenFiles";
    // Soft and hard: the program may not raise it.
    const struct rlimit limit {kFolderRowsOpenFiles, kFolderRowsOpenFiles};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        orvid::test::InProcessProgram program(kFolderRowsGuid);
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {folder}));
        EXPECT_TRUE(wait_gui([&] { return folder_rows_shown(program) == kFolderRows; }, 600))
            << folder_rows_shown(program) << " rows";
        EXPECT_TRUE(wait_gui([&] { return folder_ready_tasks(program) == kFolderRows; }, 1200))
            << folder_ready_tasks(program) << " of " << program.repo->tasks().size() << " tasks analysed";
        for (const auto& t : program.repo->tasks())
            if (t->get_state() != eng::task_ready) {
                ADD_FAILURE() << t->source().first_media() << " ended in state " << int(t->get_state());
                break;
            }
        // The records of the analyses are down before the end, so that the
        // restart has every row to restore.
        EXPECT_TRUE(wait_gui([&] { return program.repo->records()->waiting() == 0; }, 600));
        program.stop();
    }
    // The rows come back from their records, still under the limit.
    orvid::test::InProcessProgram again(kFolderRowsGuid);
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(wait_gui([&] { return folder_rows_shown(again) == kFolderRows; }, 600)) << folder_rows_shown(again) << " rows restored";
    EXPECT_EQ(folder_ready_tasks(again), size_t(kFolderRows));
    again.stop();
}

TEST(FolderRowsScenario, AThousandFilesUnderALimitOf256OpenFiles) {
    orvid::test::InProcessHome home;
    const std::string folder = make_sound_folder(home, kFolderRows);
    orvid::test::ChildProcess host = orvid::test::start_host_test(
        "FolderRowsHost.DISABLED_AThousandFilesUnderATightLimit", {"ORVID_HOST_FOLDER=" + folder}, home.file("host.log"));
    const int code = host.wait_exit(1800);
    EXPECT_EQ(code, 0) << (code > 128 ? "ended by signal " + std::to_string(code - 128) + "\n" : std::string())
                       << orvid::test::read_file(home.file("host.log"));
}

// The end saves what it holds: a thousand rows just added, their analyses
// barely begun and their records still to write, all come back at the next
// start, each once, those without an analysis to be analysed then.
TEST(FolderRowsScenario, RowsJustAddedComeBackAfterAnEndAtOnce) {
    orvid::test::InProcessHome home;
    const std::string folder = make_sound_folder(home, kFolderRows);
    constexpr const char* kGuid = "{8E3A6C1F-5D27-4B90-A4E8-1C7F3B5D9A62}";
    {
        orvid::test::InProcessProgram program(kGuid);
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {folder}));
        ASSERT_TRUE(wait_gui([&] { return folder_rows_shown(program) == kFolderRows; }, 600))
            << folder_rows_shown(program) << " rows";
        program.stop();
        std::printf("end of %d rows just added: %s\n", kFolderRows, program.end_steps().c_str());
    }
    orvid::test::InProcessProgram again(kGuid);
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(wait_gui([&] { return folder_rows_shown(again) == kFolderRows; }, 600))
        << folder_rows_shown(again) << " rows restored";
    std::set<std::string> sources;
    for (const auto& t : again.repo->tasks()) {
        EXPECT_NE(t->get_state(), eng::task_invalid) << t->source().first_media();
        sources.insert(t->source().first_media());
    }
    EXPECT_EQ(sources.size(), size_t(kFolderRows)) << "each source once";
    EXPECT_EQ(sources.count(folder + "/clip0000.wav") + sources.count(folder + "/clip0999.wav"), 2u);
    again.stop();
}
