// Task file names and the final move under each overwrite policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/utf16.h"
#include "engine/task_finalize.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;

namespace {
ino_t inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

TEST(TaskFinalize, FileNames) {
    TFFconv_settings s;
    s.hash = "abc";
    s.final_folder = "/out/";
    s.profile = econvert_profiles::hevc_normal;
    s.final_name = "  \t";
    EXPECT_EQ(task_final_file(s), "/out/conversion_abc.mkv") << "nothing left of the name";
    s.final_name = " Movie: the <end> ";
    EXPECT_EQ(task_final_name(s), "Movie the end");
    s.final_name = std::string(300, 'x');
    EXPECT_EQ(task_final_name(s).size(), 250u);
    EXPECT_EQ(task_working_file(s, "abc"), "/out/conv_abc.mkv");
    EXPECT_EQ(task_meta_file("/w", "abc"), "/w/meta_abc.json");
    EXPECT_EQ(task_settings_file("/w/", "abc"), "/w/setting_abc.json");
    EXPECT_EQ(task_report_file("/w", "abc"), "/w/conv_abc.log");
    EXPECT_EQ(task_sources_list_file("/w", ""), "/w/sources_.txt");
    EXPECT_EQ(task_meta_file("/w", ""), "");
    // A hash read from a damaged or forged meta file names no file at all
    // rather than one outside the folder.
    for (const std::string& bad : {std::string("x/../../../etc/escape"), std::string("ab\0cd", 5)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(task_hash_names_files(bad));
        EXPECT_EQ(task_meta_file("/w", bad), "");
        EXPECT_EQ(task_settings_file("/w", bad), "");
        EXPECT_EQ(task_report_file("/w", bad), "");
        EXPECT_EQ(task_sources_list_file("/w", bad), "");
        EXPECT_EQ(task_working_file(s, bad), "");
        TFFconv_settings loaded = s;
        loaded.hash = bad;
        loaded.final_name = "";
        EXPECT_EQ(task_final_file(loaded), "/out/conversion.mkv") << "the final file stays in its folder";
    }
}

TEST(TaskFinalize, PoliciesTable) {
    struct Case {
        efinalize_policy policy;
        bool target_exists;
        efinalize_outcome outcome;
        const char* final_name;
        const char* why;
    };
    const Case cases[] = {
        {efinalize_policy::ask, false, efinalize_outcome::finalize_done, "clip.mkv", "no conflict"},
        {efinalize_policy::always, true, efinalize_outcome::finalize_done, "clip.mkv", "replaced in one rename"},
        {efinalize_policy::rename, true, efinalize_outcome::finalize_done, "clip(1).mkv", "numbered"},
        {efinalize_policy::ask, true, efinalize_outcome::finalize_ask, "clip.mkv", "the user decides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        const auto work = d.file("conv_h.mkv");
        const auto fin = d.file("clip.mkv");
        write_file(work, "new output");
        if (c.target_exists) write_file(fin, "older file");
        const auto work_inode = inode(work);
        auto r = finalize_output(work, fin, c.policy);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.final_path, d.file(c.final_name)) << "the new name is handed back";
        if (c.outcome == efinalize_outcome::finalize_done) {
            EXPECT_EQ(read_file(r.final_path), "new output");
            EXPECT_EQ(inode(r.final_path), work_inode) << "moved, not copied";
            EXPECT_FALSE(std::filesystem::exists(work));
        } else {
            EXPECT_EQ(read_file(work), "new output");
        }
        if (c.target_exists && c.policy != efinalize_policy::always) {
            EXPECT_EQ(read_file(fin), "older file");
        }
    }
}

TEST(TaskFinalize, RenameCountsOnAndMissingWorkingFileFails) {
    TempDir d;
    write_file(d.file("clip.mkv"), "0");
    write_file(d.file("clip(1).mkv"), "1");
    write_file(d.file("conv_h.mkv"), "2");
    auto r = finalize_output(d.file("conv_h.mkv"), d.file("clip.mkv"), efinalize_policy::rename);
    EXPECT_EQ(r.outcome, efinalize_outcome::finalize_done);
    EXPECT_EQ(r.final_path, d.file("clip(2).mkv"));
    EXPECT_EQ(read_file(d.file("clip(1).mkv")), "1");
    r = finalize_output(d.file("conv_h.mkv"), d.file("clip.mkv"), efinalize_policy::always);
    EXPECT_EQ(r.outcome, efinalize_outcome::finalize_failed);
    EXPECT_EQ(read_file(d.file("clip.mkv")), "0");
}

TEST(TaskFinalize, MoveNeverReplacesAndWritesAreAtomic) {
    TempDir d;
    write_file(d.file("a"), "a");
    write_file(d.file("b"), "b");
    int err = 0;
    EXPECT_FALSE(move_no_replace(d.file("a"), d.file("b"), &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(read_file(d.file("b")), "b");
    EXPECT_TRUE(move_no_replace(d.file("a"), d.file("c")));
    EXPECT_EQ(read_file(d.file("c")), "a");
    EXPECT_TRUE(write_task_file(d.file("sub/f.json"), "{}"));
    EXPECT_EQ(read_file(d.file("sub/f.json")), "{}");
    EXPECT_TRUE(write_task_file(d.file("sub/f.json"), "{\"x\":1}"));
    EXPECT_EQ(read_file(d.file("sub/f.json")), "{\"x\":1}");
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(d.path() / "sub")) (void)e, ++n;
    EXPECT_EQ(n, 1u) << "no temporary file left";
}

TEST(TaskFinalize, LongNamesFitTheFileSystemInBytes) {
    // Linux takes 255 bytes per name: 120 CJK characters are 360 bytes, and a
    // name counted in characters made the final move fail (and the task ask
    // whether to overwrite a file that did not exist).
    auto repeat = [](const std::string& unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        std::string title;
        econvert_profiles profile;
        const char* why;
    };
    const Case cases[] = {
        {std::string(300, 'x'), econvert_profiles::hevc_normal, "ASCII: the 250-character limit alone fits"},
        {std::string(251, 'y'), econvert_profiles::mp4_safe, "ASCII: 251 + \".mp4\" is exactly 255 bytes"},
        {std::string(252, 'z'), econvert_profiles::webm_normal, "ASCII: 252 + \".webm\" is one byte too many"},
        {repeat("\xE9\xA1\x8C", 120), econvert_profiles::mp4_safe, "CJK: 3 bytes per character"},
        {"a" + repeat("\xE9\xA1\x8C", 90), econvert_profiles::mp3_audio, "CJK shifted by one byte"},
        {repeat("\xF0\x9F\x98\x80", 70), econvert_profiles::hype_av1, "emoji: 4 bytes, 2 UTF-16 units each"},
        {"ab" + repeat("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 30), econvert_profiles::webm_normal,
         "emoji joined by zero-width joiners"},
        {repeat("\xC3\xA9", 200), econvert_profiles::mp4_safe, "two-byte letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        TFFconv_settings s;
        s.hash = "h";
        s.final_folder = d.str() + "/";
        s.profile = c.profile;
        s.final_name = c.title;
        const std::string ext = s.file_extension();
        const std::string name = task_final_name(s);
        const std::string fin = task_final_file(s);
        const std::string file = std::filesystem::path(fin).filename().string();
        EXPECT_LE(file.size(), 255u);
        EXPECT_EQ(orvid::base::utf8_sanitize(file), file) << "valid UTF-8";
        EXPECT_EQ(file, name + ext) << "the extension is kept";
        EXPECT_EQ(c.title.compare(0, name.size(), name), 0) << "a cut of the title";
        EXPECT_GT(name.size() + ext.size(), 255u - 4) << "no more cut than a character";

        // Created for real, also under a numbered name beside an existing one.
        write_file(d.file("conv_h" + ext), "1");
        auto r = finalize_output(d.file("conv_h" + ext), fin, efinalize_policy::rename);
        ASSERT_EQ(r.outcome, efinalize_outcome::finalize_done);
        EXPECT_EQ(read_file(fin), "1");
        write_file(d.file("conv_h" + ext), "2");
        r = finalize_output(d.file("conv_h" + ext), fin, efinalize_policy::rename);
        ASSERT_EQ(r.outcome, efinalize_outcome::finalize_done);
        const std::string numbered = std::filesystem::path(r.final_path).filename().string();
        EXPECT_LE(numbered.size(), 255u);
        EXPECT_EQ(orvid::base::utf8_sanitize(numbered), numbered);
        EXPECT_NE(numbered.find("(1)" + ext), std::string::npos) << numbered;
        EXPECT_EQ(read_file(r.final_path), "2");
    }
}
