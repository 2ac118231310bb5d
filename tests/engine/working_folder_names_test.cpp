// Which names of a working folder the start's clean-up takes for the
// program's: those its writers make there, never a look-alike a person may
// have chosen in a folder they share with the program.
#include "engine/working_folder_names.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/left_working_file.h"
#include "engine/task_finalize.h"
#include "ffmpeg/encoder.h"
#include "fs/path_text.h"
#include "fs/writability.h"

using namespace orvid;

// A name falls into one of two separate groups or into neither: targets, which
// is_working_folder_file_name knows too, and the encoder tests' files, which only also() accepts.
// A name wrongly accepted here would let the clean-up take a person's file for the program's.
TEST(WorkingFolderNames, TheProgramsNamesAndNoOtherOnes) {
    const std::string wf = "/w", hash = "5d41402abc4b2a76b9719d911017c592";
    engine::TFFconv_settings s;
    s.final_folder = wf;
    // A real working file's name is needed for the left record's row, because a record is
    // recognised only when the name inside it is one the program gives; left_holiday.mkv.json is
    // refused for that reason.
    const std::string working = engine::task_working_file(s, hash, engine::task_working_token());
    const auto names = engine::working_folder_temporary_names();
    struct Case {
        std::string name;
        bool target, also;
        const char* why;
    };
    // The task names come from the functions that the writers use, so a changed naming scheme
    // fails here unless the matcher follows it. The encode_test rows show that the whole name has
    // to match: a known stem with .bak added or with .txt as its extension is refused.
    const Case cases[] = {
        {fs::extract_file_name(engine::task_meta_file(wf, hash)), true, false, "a task's analysis"},
        {fs::extract_file_name(engine::task_settings_file(wf, hash)), true, false, "a task's settings"},
        {fs::extract_file_name(engine::task_sources_list_file(wf, hash)), true, false, "a task's list of sources"},
        {fs::extract_file_name(engine::left_working_record_file(wf, working)), true, false,
         "the record of a left working file"},
        {"encoders_dict-da39a3ee5e6b4b0d3255bfef95601890afd80709.json", true, false, "the encoder catalogue"},
        {fs::kWriteProbeName, true, false, "the folder's write probe"},
        {"holiday.mkv", false, false, "a person's video"},
        {"settings.json", false, false, "not written in the working folder"},
        {"meta_.json", false, false, "no task's name in it"},
        {"left_holiday.mkv.json", false, false, "a left record is only ever of a working file"},
        {"encode_test-h264_software-libx264.mkv", false, true, "an encoder test's output"},
        {"encode_test-aac_software-aac.log", false, true, "an encoder test's report"},
        {"encode_test-holiday.mkv", false, false, "a person's name that begins as a test's"},
        {"encode_test-notes.log", false, false, "a person's log"},
        {"encode_test-h264_software-libx264.mkv.bak", false, false, "a copy a person made of a test's output"},
        {"encode_test-h264_software-libx264.txt", false, false, "no file a test writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The free function and the targets matcher are asked separately, as they must give the
        // same answer for each name.
        EXPECT_EQ(engine::is_working_folder_file_name(c.name), c.target) << c.name;
        EXPECT_EQ(names.targets(c.name), c.target) << c.name;
        EXPECT_EQ(names.also(c.name), c.also) << c.name;
    }
    // Every test of the catalogue: both its files, by the name the test
    // gives them.
    for (const auto& t : ffmpeg::encoder_test_templates()) {
        const std::string stem = ffmpeg::encoder_test_file_stem(t);
        EXPECT_TRUE(names.also(stem + ".mkv")) << stem;
        EXPECT_TRUE(names.also(stem + ".log")) << stem;
    }
}
