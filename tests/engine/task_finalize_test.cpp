// Task file names and the final move under each overwrite policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
        if (c.target_exists && c.policy != efinalize_policy::always) EXPECT_EQ(read_file(fin), "older file");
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
