// Task file names and the final move under each overwrite policy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/encoding.h"
#include "base/json_text.h"
#include "base/utf16.h"
#include "engine/task_finalize.h"
#include "platform/file_ops.h"
#include "support/child_process.h"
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
    // Dots alone name a folder, or a hidden file with the extension.
    for (const char* dots : {".", "..", " ... ", "\t.\t", "\".\"", "<.>", ". .", " . . . ", ".\t.."}) {
        SCOPED_TRACE(dots);
        EXPECT_TRUE(task_name_is_dots(dots));
        s.final_name = dots;
        EXPECT_EQ(task_final_file(s), "/out/conversion_abc.mkv");
    }
    for (const char* named : {".hidden", "a.", "...a", "", "  ", ". a", ". . _"}) {
        SCOPED_TRACE(named);
        EXPECT_FALSE(task_name_is_dots(named));
    }
    s.final_name = "..a.";
    EXPECT_EQ(task_final_name(s), "..a.") << "dots with a name are a name";
    s.final_name = " Movie: the <end> ";
    EXPECT_EQ(task_final_name(s), "Movie the end");
    s.final_name = std::string(300, 'x');
    EXPECT_EQ(task_final_name(s).size(), 250u);
    // The working file: the task's own token in its name; a task of an
    // earlier version has none, and a token that names no file part (a
    // damaged or forged settings file) names no working file.
    EXPECT_EQ(task_working_file(s, "abc", "k3j9x0q2"), "/out/conv_abc.k3j9x0q2.mkv");
    EXPECT_EQ(task_working_file(s, "abc", ""), "/out/conv_abc.mkv");
    for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string("a.b"), std::string(17, 'a')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(task_working_token_valid(bad));
        EXPECT_EQ(task_working_file(s, "abc", bad), "");
    }
    const std::string token = task_working_token();
    EXPECT_TRUE(task_working_token_valid(token)) << token;
    EXPECT_EQ(token.size(), 8u);
    EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << token;
    EXPECT_NE(task_working_token(), token) << "each task its own";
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
        EXPECT_EQ(task_working_file(s, bad, "k3j9x0q2"), "");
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

// What a restart makes of a task, by what its finalisation recorded and the
// files as they are now. "clip.mp4" is the final name; the task wrote
// "converted" there unless the case says otherwise.
TEST(TaskFinalize, ARestoredTaskIsDoneOnlyWithTheFileItWrote) {
    struct Case {
        const char* why;
        std::function<TTaskOutput(TempDir&)> make;  // the files, and the record the task kept
        erestored_as expected;
    };
    auto written = [](TempDir& d) {
        write_file(d.file("clip.mp4"), "converted");
        return task_output_written(d.file("clip.mp4"));
    };
    // Another file of those bytes, with the time of "clip.mp4", renamed over
    // it: a new node.
    auto saved_over = [](TempDir& d, const std::string& bytes) {
        write_file(d.file("clip.mp4.new"), bytes);
        struct stat st {};
        ::stat(d.file("clip.mp4").c_str(), &st);
        timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, d.file("clip.mp4.new").c_str(), times, 0);
        std::filesystem::rename(d.file("clip.mp4.new"), d.file("clip.mp4"));
    };
    auto shift_mtime = [](const std::string& path, int seconds) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += seconds;
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    const Case cases[] = {
        {"the file it wrote, untouched", written, erestored_as::done},
        {"another source's file under the name",
         [&](TempDir& d) {
             auto r = written(d);
             write_file(d.file("clip.mp4"), "someone else's file");
             return r;
         },
         erestored_as::ready},
        {"the same size, written at another time",
         [&](TempDir& d) {
             auto r = written(d);
             write_file(d.file("clip.mp4"), "CONVERTED");
             shift_mtime(d.file("clip.mp4"), 5);
             return r;
         },
         erestored_as::ready},
        {"another file of the same size and time saved over it",
         [&](TempDir& d) {
             auto r = written(d);
             saved_over(d, "CONVERTED");
             return r;
         },
         erestored_as::ready},
        {"the file it wrote, recorded by the version before (no identity)",
         [&](TempDir& d) {
             auto r = written(d);
             r.file.reset();
             return r;
         },
         erestored_as::done},
        {"its bytes, size and time on another node (a drive that came back without its inode numbers)",
         [&](TempDir& d) {
             auto r = written(d);
             saved_over(d, "converted");
             return r;
         },
         erestored_as::done},
        {"the same, recorded by the version before (no fingerprint): its node only",
         [&](TempDir& d) {
             auto r = written(d);
             r.file->fingerprint.clear();
             saved_over(d, "converted");
             return r;
         },
         erestored_as::ready},
        {"the file it wrote, deleted since",
         [&](TempDir& d) {
             auto r = written(d);
             std::filesystem::remove(d.file("clip.mp4"));
             return r;
         },
         erestored_as::ready},
        {"a folder under the name",
         [&](TempDir& d) {
             auto r = written(d);
             std::filesystem::remove(d.file("clip.mp4"));
             std::filesystem::create_directories(d.file("clip.mp4/inside"));
             return r;
         },
         erestored_as::ready},
        {"waiting for the answer, its output still under the working name",
         [](TempDir& d) {
             write_file(d.file("clip.mp4"), "someone else's file");
             write_file(d.file("conv_h.mp4"), "converted");
             return task_output_awaiting(d.file("conv_h.mp4"));
         },
         erestored_as::converted},
        {"waiting for the answer, the working file gone",
         [](TempDir& d) {
             write_file(d.file("clip.mp4"), "someone else's file");
             return task_output_of(eoutput_fate::awaiting_answer);
         },
         erestored_as::ready},
        {"given up while another file has the name",
         [](TempDir& d) {
             write_file(d.file("clip.mp4"), "someone else's file");
             return task_output_of(eoutput_fate::given_up);
         },
         erestored_as::given_up},
        {"a task file of an earlier version: nothing recorded",
         [](TempDir& d) {
             write_file(d.file("clip.mp4"), "converted");
             return TTaskOutput{};
         },
         erestored_as::ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        const TTaskOutput stored = c.make(d);
        // The record as the settings file keeps it.
        TJson js = TJson::object();
        stored.SaveToJson(js);
        TTaskOutput loaded;
        loaded.LoadFromJson(nlohmann::ordered_json::parse(js.dump()));
        EXPECT_EQ(loaded, stored);
        EXPECT_EQ(restored_task_state(loaded, erun_left::nothing, {}, d.file("clip.mp4"), d.file("conv_h.mp4")),
                  (TRestoredTask{c.expected, false}));
    }
}

// Whether a restart deletes the working file "conv_h.mp4", by the record,
// what the task's last run left in the runtime folder and the files: only
// after a run the program never saw end; a file that may be a finished
// output whose record was not written stays (and is asked about when its
// mark says it finished).
TEST(TaskFinalize, ARestartDeletesAWorkingFileOnlyAfterARunItKnowsWasInterrupted) {
    using F = eoutput_fate;
    using L = erun_left;
    using S = erestored_as;
    struct Case {
        const char* why;
        F fate;
        L left;
        bool working;  // a file under the working name
        TRestoredTask expected;
    };
    const Case cases[] = {
        {"a run of a killed program", F::converting, L::lock_left, true, {S::ready, true}},
        {"the killed program's ffmpeg still writes", F::converting, L::lock_held, true, {S::ready, false}},
        {"a run that ended without its record, or a runtime folder emptied since", F::converting, L::nothing, true,
         {S::ready, false}},
        {"a finished run whose record could not be written", F::converting, L::finished_mark, true,
         {S::converted, false}},
        {"a killed run that left no file", F::converting, L::lock_left, false, {S::ready, false}},
        {"no record of the run (a file of an earlier version)", F::none, L::lock_left, true, {S::ready, false}},
        {"a settings file lost, its finished output marked", F::none, L::finished_mark, true, {S::converted, false}},
        {"the output waits, a new run authorised and never started", F::awaiting_answer, L::lock_left, true,
         {S::converted, false}},
        {"the output waits, but an ffmpeg writes the file", F::awaiting_answer, L::lock_held, true, {S::ready, false}},
        {"the mark of an output that is gone", F::converting, L::finished_mark, false, {S::ready, false}},
        {"given up, then a run that finished without its record", F::given_up, L::finished_mark, true,
         {S::converted, false}},
        {"given up, then a run of a killed program with no record", F::given_up, L::lock_left, true,
         {S::given_up, true}},
        {"done, then a run of a killed program with no record", F::written, L::lock_left, true, {S::done, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        write_file(d.file("clip.mp4"), "converted");
        if (c.working) write_file(d.file("conv_h.mp4"), "some of a video");
        // A record or a mark of a finished output describes the working file.
        const TTaskOutput stored = c.fate == F::written           ? task_output_written(d.file("clip.mp4"))
                                   : c.fate == F::awaiting_answer ? task_output_awaiting(d.file("conv_h.mp4"))
                                                                  : task_output_of(c.fate);
        const TTaskOutput marked =
            c.left == L::finished_mark ? task_output_awaiting(d.file("conv_h.mp4")) : TTaskOutput{};
        // The record as the settings file keeps it.
        TJson js = TJson::object();
        stored.SaveToJson(js);
        TTaskOutput loaded;
        loaded.LoadFromJson(nlohmann::ordered_json::parse(js.dump()));
        ASSERT_EQ(loaded, stored);
        EXPECT_EQ(restored_task_state(loaded, c.left, marked, d.file("clip.mp4"), d.file("conv_h.mp4")), c.expected);
    }
}

// A finished output that waits for its name (or that the user gave up)
// comes back only as the file its record (or the mark of a record that could
// not be written) describes: a later run that could not replace the record
// may have written a half-written file under the working name, and a
// program killed during that run left its lock. Such a file is never offered
// or named as the output; it is deleted as the interrupted run's when its
// lock says so, and kept otherwise.
TEST(TaskFinalize, AWaitingOutputComesBackOnlyAsTheFileItsRecordDescribes) {
    using L = erun_left;
    using S = erestored_as;
    enum class From {
        record,
        record_without_fingerprint,  // of the version before
        record_of_old_version,
        mark,
        mark_of_old_version,
        given_up,
        given_up_of_old_version
    };
    enum class Since { untouched, size_differs, mtime_differs, replaced_alike, copied_whole, deleted };
    struct Case {
        const char* why;
        From from;
        Since since;
        L left;
        TRestoredTask expected;
    };
    const Case cases[] = {
        {"the finished output, a new run never started", From::record, Since::untouched, L::lock_left,
         {S::converted, false, false}},
        {"the finished output after a clean end", From::record, Since::untouched, L::nothing,
         {S::converted, false, false}},
        {"a killed later run's half-written file", From::record, Since::size_differs, L::lock_left,
         {S::ready, true, true}},
        {"a later run's file of the same size", From::record, Since::mtime_differs, L::lock_left,
         {S::ready, true, true}},
        {"a later run's file of the same size and time", From::record, Since::replaced_alike, L::lock_left,
         {S::ready, true, true}},
        {"a marked output replaced by a file of the same size and time", From::mark, Since::replaced_alike,
         L::finished_mark, {S::ready, false, true}},
        {"the finished output on another node (its drive came back)", From::record, Since::copied_whole,
         L::nothing, {S::converted, false, false}},
        {"the marked output on another node", From::mark, Since::copied_whole, L::finished_mark,
         {S::converted, false, false}},
        {"given up, its output on another node", From::given_up, Since::copied_whole, L::nothing, {S::given_up}},
        {"a record without fingerprint, its node untouched", From::record_without_fingerprint, Since::untouched,
         L::nothing, {S::converted, false, false}},
        {"a record without fingerprint on another node: not known, kept", From::record_without_fingerprint,
         Since::copied_whole, L::nothing, {S::ready, false, true}},
        {"given up, a file of the same size and time in its place", From::given_up, Since::replaced_alike,
         L::nothing, {S::ready, false, false, true}},
        {"another file, no lock to say a run was interrupted", From::record, Since::size_differs, L::nothing,
         {S::ready, false, true}},
        {"another file while an ffmpeg still writes it", From::record, Since::size_differs, L::lock_held,
         {S::ready, false, false}},
        {"a record of an earlier version after a clean end", From::record_of_old_version, Since::untouched,
         L::nothing, {S::converted, false, false}},
        {"a record of an earlier version, a later run killed", From::record_of_old_version, Since::size_differs,
         L::lock_left, {S::ready, false, true}},
        {"the marked finished output", From::mark, Since::untouched, L::finished_mark, {S::converted, false, false}},
        {"a marked output written over", From::mark, Since::size_differs, L::finished_mark, {S::ready, false, true}},
        {"a marked output touched since", From::mark, Since::mtime_differs, L::finished_mark,
         {S::ready, false, true}},
        {"a mark of an earlier version (each run drops it first)", From::mark_of_old_version, Since::untouched,
         L::finished_mark, {S::converted, false, false}},
        {"given up, its output deleted", From::given_up, Since::deleted, L::nothing, {S::given_up}},
        {"given up, a killed later run left no file", From::given_up, Since::deleted, L::lock_left, {S::given_up}},
        {"given up, the output that could not be deleted", From::given_up, Since::untouched, L::nothing,
         {S::given_up}},
        {"given up, a killed later run's half-written file", From::given_up, Since::size_differs, L::lock_left,
         {S::given_up, true}},
        {"given up, a killed later run's file of the same size", From::given_up, Since::mtime_differs, L::lock_left,
         {S::given_up, true}},
        {"given up, any file a killed later run leaves goes", From::given_up, Since::untouched, L::lock_left,
         {S::given_up, true}},
        {"given up, another file with no lock to say a run was interrupted", From::given_up, Since::size_differs,
         L::nothing, {S::ready, false, false, true}},
        {"given up, another file while an ffmpeg still writes it", From::given_up, Since::size_differs, L::lock_held,
         {S::ready}},
        {"given up, the output while an ffmpeg holds the lock", From::given_up, Since::untouched, L::lock_held,
         {S::given_up}},
        {"given up, then a later run's marked output", From::given_up, Since::untouched, L::finished_mark,
         {S::converted}},
        {"given up, then a mark that describes another file", From::given_up, Since::size_differs, L::finished_mark,
         {S::ready, false, true}},
        {"given up in an earlier version, after a clean end", From::given_up_of_old_version, Since::untouched,
         L::nothing, {S::given_up}},
        {"given up in an earlier version, a later run killed", From::given_up_of_old_version, Since::untouched,
         L::lock_left, {S::given_up, true}},
        {"given up in an earlier version, an ffmpeg still writes", From::given_up_of_old_version, Since::untouched,
         L::lock_held, {S::ready}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        const std::string working = d.file("conv_h.mp4");
        write_file(working, "the finished output");
        const TTaskOutput finished = task_output_awaiting(working);
        ASSERT_EQ(finished.size, 19);
        TTaskOutput stored = task_output_of(eoutput_fate::converting);
        if (c.from == From::record) stored = finished;
        if (c.from == From::record_without_fingerprint) {
            stored = finished;
            stored.file->fingerprint.clear();
        }
        if (c.from == From::record_of_old_version) stored = task_output_of(eoutput_fate::awaiting_answer);
        if (c.from == From::given_up) stored = task_output_given_up(working);
        if (c.from == From::given_up_of_old_version) stored = task_output_of(eoutput_fate::given_up);
        if (c.from == From::given_up) {
            ASSERT_EQ(stored.size, 19) << "the given-up record describes its file";
        }
        // The mark as the runtime folder keeps it, and the record as the
        // settings file does; a mark beside a given-up record is a later
        // run's, of its own output.
        const std::string mark = d.file("task_h.finished");
        if (c.from == From::mark || (c.from == From::given_up && c.left == L::finished_mark))
            write_file(mark, task_finished_mark_text(finished));
        if (c.from == From::mark_of_old_version) write_file(mark, working + "\n");
        TJson js = TJson::object();
        stored.SaveToJson(js);
        TTaskOutput loaded;
        loaded.LoadFromJson(nlohmann::ordered_json::parse(js.dump()));
        ASSERT_EQ(loaded, stored);
        switch (c.since) {
            case Since::untouched: break;
            case Since::size_differs: write_file(working, "the fini"); break;
            case Since::mtime_differs: {
                struct stat st {};
                ::stat(working.c_str(), &st);
                timespec times[2] = {st.st_atim, st.st_mtim};
                times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
                ASSERT_EQ(::utimensat(AT_FDCWD, working.c_str(), times, 0), 0);
                break;
            }
            case Since::replaced_alike:
            case Since::copied_whole: {
                // Another file of the same size and time renamed over the
                // output: its bytes tell it apart, unless they are the
                // output's own (the output on another node, as on a drive
                // that came back without its inode numbers).
                write_file(working + ".new",
                           c.since == Since::copied_whole ? "the finished output" : "the finished OUTPUT");
                struct stat st {};
                ::stat(working.c_str(), &st);
                timespec times[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, (working + ".new").c_str(), times, 0), 0);
                std::filesystem::rename(working + ".new", working);
                break;
            }
            case Since::deleted: std::filesystem::remove(working); break;
        }
        EXPECT_EQ(restored_task_state(loaded, c.left, read_task_finished_mark(mark), d.file("clip.mp4"), working),
                  c.expected);
    }
}

// A mark is read as a regular file only: none when there is nothing to read
// (without waiting on a FIFO in its place).
TEST(TaskFinalize, AMarkIsReadOnlyFromARegularFile) {
    TempDir d;
    EXPECT_EQ(read_task_finished_mark(d.file("missing")), TTaskOutput{});
    EXPECT_EQ(read_task_finished_mark(""), TTaskOutput{});
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_task_finished_mark(d.file("fifo")), TTaskOutput{});
    write_file(d.file("damaged"), "{\"output\":");
    EXPECT_EQ(read_task_finished_mark(d.file("damaged")), task_output_of(eoutput_fate::awaiting_answer))
        << "a mark that cannot be read still says a run finished, without naming its file";
}

// The one answer to "is this task's converted file at that path?": the
// file itself under any spelling, never a file it did not write.
TEST(TaskFinalize, TheConvertedFileIsAtAPathOnlyWhenItIsThatFile) {
    TempDir d;
    write_file(d.file("conv_h.mkv"), "converted bytes");
    std::filesystem::create_directory_symlink(d.path(), d.file("link"));
    const TTaskOutput output = task_output_written(d.file("conv_h.mkv"));
    EXPECT_EQ(output.size, 15);
    // The same bytes written at another time, and a copy that keeps its time
    // too (the file on another node, as on a drive that came back).
    const auto set_mtime = [](const std::string& path, int64_t ns) {
        const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, static_cast<long>(ns % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    write_file(d.file("twin.mkv"), "converted bytes");
    set_mtime(d.file("twin.mkv"), output.mtime_ns + 1);
    write_file(d.file("copy.mkv"), "converted bytes");
    set_mtime(d.file("copy.mkv"), output.mtime_ns);
    struct Case {
        std::string path;
        bool at;
        const char* why;
    };
    const Case cases[] = {
        {d.file("conv_h.mkv"), true, "its own path"},
        {d.str() + "/./conv_h.mkv", true, "another spelling"},
        {d.file("link/conv_h.mkv"), true, "through a link to its folder"},
        {d.file("twin.mkv"), false, "another file with the same bytes, of another time"},
        {d.file("copy.mkv"), true, "its bytes and time on another node"},
        {d.file("missing.mkv"), false, "nothing there"},
        {"", false, "no path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(task_output_is_at(output, c.path), c.at);
    }
    EXPECT_FALSE(task_output_is_at(task_output_written(d.file("missing.mkv")), d.file("missing.mkv")))
        << "a record of no file is at no path";
    TTaskOutput waiting{eoutput_fate::awaiting_answer, d.file("conv_h.mkv"), output.size, output.mtime_ns, output.file,
                        std::nullopt};
    EXPECT_FALSE(task_output_is_at(waiting, d.file("conv_h.mkv"))) << "only a written file is the task's output";
}

// Settings files of earlier versions, and damaged records, read as "nothing
// recorded" rather than as a failure.
TEST(TaskFinalize, OutputRecordsOfOlderOrDamagedFilesReadAsNone) {
    for (const char* text : {R"({"hash":"h"})", R"({"output":"written"})", R"({"output":{"fate":"finished"}})",
                             R"({"output":{"fate":7,"path":"/x"}})"}) {
        SCOPED_TRACE(text);
        TTaskOutput r{eoutput_fate::written, "/x", 1, 1, std::nullopt, std::nullopt};
        r.LoadFromJson(nlohmann::ordered_json::parse(text));
        EXPECT_EQ(r, TTaskOutput{});
    }
    TTaskOutput none;
    TJson js = TJson::object();
    none.SaveToJson(js);
    EXPECT_EQ(js.dump(), "{}") << "nothing recorded adds nothing";
}

// A file chosen in the target-file question's save dialog is named as a
// rename of the row names it: only the output's own extension is one, any
// other text after a dot is part of the name, and the output's extension
// follows. The record the task keeps of it (folder, name, extension) names
// that same file again.
TEST(TaskFinalize, AChosenFileIsNamedAsARenameNamesIt) {
    struct Case {
        econvert_profiles profile;
        const char* chosen;
        const char* file;
        const char* why;
    };
    const Case cases[] = {
        {econvert_profiles::mp4_safe, "/v/trip.2024", "/v/trip.2024.mp4", "a dot followed by no media extension"},
        {econvert_profiles::mp4_safe, "/v/mychoice", "/v/mychoice.mp4", "typed without extension"},
        {econvert_profiles::mp4_safe, "/v/mychoice.", "/v/mychoice.mp4", "an empty extension"},
        {econvert_profiles::mp4_safe, "/v/mychoice.mp4", "/v/mychoice.mp4", "the output's own"},
        {econvert_profiles::mp4_safe, "/v/Clip.MP4", "/v/Clip.mp4", "the output's own in capitals"},
        {econvert_profiles::mp4_safe, "/v/clip.mkv", "/v/clip.mkv.mp4", "a media extension of another type"},
        {econvert_profiles::mp3_audio, "/v/song.flac", "/v/song.flac.mp3", "sound of another type"},
        {econvert_profiles::webm_normal, "/v.d/clip", "/v.d/clip.webm", "a dot in the folder is no extension"},
        {econvert_profiles::hevc_normal, "/v/Movie: the <end>", "/v/Movie the end.mkv", "the rename's name rules"},
        {econvert_profiles::mp4_safe, "/v/.mp4", "/v/.mp4.mp4", "nothing but the extension is a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TFFconv_settings s;
        s.hash = "h";
        s.final_folder = "/out/";
        s.final_name = "clip";
        s.profile = c.profile;
        const std::string file = chosen_final_file(s, c.chosen);
        EXPECT_EQ(file, c.file);
        // What the task records of the file it wrote there.
        TFFconv_settings recorded = s;
        recorded.final_folder = std::filesystem::path(file).parent_path().string() + "/";
        recorded.final_name = std::filesystem::path(file).stem().string();
        EXPECT_EQ(task_final_file(recorded), file) << "the record names the file written";
    }
}

// What the question about the final name is told of the files: whether the
// output is there, what is in the target's place, and the next free name
// (a folder or a link that leads nowhere is in the way as much as a file).
TEST(TaskFinalize, TheQuestionIsToldWhatIsInTheTargetsPlace) {
    TempDir d;
    write_file(d.file("conv_h.mkv"), "converted bytes");
    write_file(d.file("movie.mkv"), "old");
    write_file(d.file("movie(1).mkv"), "older");
    std::filesystem::create_directory(d.file("taken.mkv"));
    std::filesystem::create_directory(d.file("taken(1).mkv"));
    std::filesystem::create_symlink(d.file("nowhere"), d.file("dangling.mkv"));
    std::filesystem::create_directory_symlink(d.file("taken.mkv"), d.file("linked.mkv"));
    struct Case {
        const char* target;
        bool taken, folder;
        const char* free_name;
        const char* why;
    };
    const Case cases[] = {
        {"movie.mkv", true, false, "movie(2).mkv", "a file, and the next name too"},
        {"taken.mkv", true, true, "taken(2).mkv", "a folder, and a folder of the next name"},
        {"dangling.mkv", true, false, "dangling(1).mkv", "a link that leads nowhere"},
        {"linked.mkv", true, false, "linked(1).mkv", "a link to a folder is an entry a move replaces"},
        {"fresh.mkv", false, false, "fresh.mkv", "nothing there: the target itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TTargetFacts f = target_facts(d.file("conv_h.mkv"), d.file(c.target));
        EXPECT_TRUE(f.have_output);
        EXPECT_EQ(f.target_taken, c.taken);
        EXPECT_EQ(f.target_is_folder, c.folder);
        EXPECT_EQ(f.free_name, d.file(c.free_name));
    }
    EXPECT_FALSE(target_facts(d.file("conv_gone.mkv"), d.file("movie.mkv")).have_output);
}

namespace {

// The drive of a move that can neither rename without replacing nor link
// (exFAT, shares): the name is reserved; the rename over it kills the
// process, as a kill -9 while the rename is slow would (the record's own
// renames go on).
std::string g_killing_name;
const orvid::platform::RenameCalls kKilledAtTheRename {
    [](int, const char*, int, const char*, unsigned) { return errno = EINVAL, -1; },
    [](const char*, const char*) { return errno = EPERM, -1; },
    [](const char* from, const char* to) {
        if (to == g_killing_name) ::raise(SIGKILL);
        return orvid::platform::system_rename_calls().rename(from, to);
    }};

// The output's record (as a task writes it with its settings) after a
// process moved from to to with its reservations recorded and was killed
// at the rename, or, with before_the_node, right after making the
// reservation and before its node was recorded.
TTaskOutput killed_during_the_move(const std::string& from, const std::string& to, const std::string& record,
                                   bool before_the_node) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        TReservationRecord journal([&](std::optional<TTaskReservation> r) {
            if (before_the_node && r && r->node) ::raise(SIGKILL);
            TTaskOutput o = task_output_awaiting(from);
            o.reservation = std::move(r);
            TJson js = TJson::object();
            o.SaveToJson(js);
            write_task_file(record, js.dump());
        });
        g_killing_name = to;
        orvid::platform::set_rename_calls_for_test(&kKilledAtTheRename);
        orvid::platform::rename_path(from, to, true);
        ::_exit(3);
    }
    orvid::test::ChildProcess child(pid);
    EXPECT_EQ(child.wait_exit(60), 128 + SIGKILL);
    TJson js;
    EXPECT_TRUE(orvid::base::parse_json_text(read_file(record), js));
    TTaskOutput o;
    o.LoadFromJson(js);
    return o;
}

}  // namespace

// A move killed between the reservation of the final name and the rename
// over it: at the restart the reservation goes only while it holds the
// record's token (whatever device and inode its drive comes back with, and
// whenever the record was cut short after the token was named), and the
// output then takes the name; anything else at the name is the user's and
// stays as it is: an empty file, a file of another token, the reservation
// written to. A record of an earlier version (no token) takes its empty
// reservation only while it is that node, empty, of the time it got.
TEST(TaskFinalize, AReservationLeftByAKilledMoveIsTakenOnlyWhileItHoldsTheToken) {
    // Another program's file with the reservation's time to the nanosecond
    // (empty, or of a token of its own), renamed over it.
    const auto theirs_of_the_same_time = [](std::string content) {
        return [content](const std::string& at, const TempDir& d) {
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            write_file(d.file("theirs"), content);
            const timespec t[2] = {{UTIME_OMIT, UTIME_OMIT}, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, d.file("theirs").c_str(), t, 0), 0);
            ASSERT_EQ(::rename(d.file("theirs").c_str(), at.c_str()), 0);
        };
    };
    const auto nothing = [](const std::string&, const TempDir&) {};
    enum class Record { as_made, drive_came_back, earlier_version, earlier_version_came_back };
    struct Case {
        const char* why;
        bool before_the_node;
        std::function<void(const std::string& at, const TempDir& d)> since;
        ereservation_end expected;
        Record record = Record::as_made;
    };
    const Case cases[] = {
        {"nothing changed since", false, nothing, ereservation_end::removed},
        {"the drive came back under another device and inode", false, nothing, ereservation_end::removed,
         Record::drive_came_back},
        {"the record never got the node", true, nothing, ereservation_end::removed},
        {"its time changed, the token still in it", false,
         [](const std::string& at, const TempDir&) {
             const timespec t[2] = {{UTIME_OMIT, UTIME_OMIT}, {1000000000, 5}};
             ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
         },
         ereservation_end::removed},
        {"another program's empty file of the same time", false, theirs_of_the_same_time(""),
         ereservation_end::not_ours},
        {"the same, on a drive that came back", false, theirs_of_the_same_time(""), ereservation_end::not_ours,
         Record::drive_came_back},
        {"a file of another token, of the same time", false, theirs_of_the_same_time("0123456789abcdef"),
         ereservation_end::not_ours, Record::drive_came_back},
        {"written to since", false,
         [](const std::string& at, const TempDir&) { std::ofstream(at, std::ios::app) << "the user's"; },
         ereservation_end::not_ours},
        {"a link to a file of the token", false,
         [](const std::string& at, const TempDir& d) {
             ASSERT_EQ(::rename(at.c_str(), d.file("elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), at.c_str()), 0);
         },
         ereservation_end::not_ours},
        {"an earlier version's empty reservation", false, nothing, ereservation_end::removed,
         Record::earlier_version},
        {"the same, on a drive that came back", false, nothing, ereservation_end::removed,
         Record::earlier_version_came_back},
        {"an earlier version's reservation replaced by another empty file", false, theirs_of_the_same_time(""),
         ereservation_end::not_ours, Record::earlier_version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        const std::string from = d.file("conv_1.mp4"), to = d.file("clip.mp4");
        write_file(from, "converted output");
        TTaskOutput record = killed_during_the_move(from, to, d.file("settings.json"), c.before_the_node);
        ASSERT_TRUE(record.reservation);
        EXPECT_EQ(record.reservation->path, to);
        EXPECT_EQ(record.reservation->node.has_value(), !c.before_the_node);
        ASSERT_TRUE(std::filesystem::exists(to)) << "the kill left the reservation";
        EXPECT_EQ(orvid::base::buffer_to_hex(read_file(to).data(), static_cast<int64_t>(read_file(to).size())),
                  record.reservation->token)
            << "the reservation holds the token recorded";
        if (c.record == Record::earlier_version || c.record == Record::earlier_version_came_back) {
            // What an earlier version left: an empty file, a record of its
            // node without a token.
            ASSERT_EQ(::truncate(to.c_str(), 0), 0);
            record.reservation->token.clear();
            record.reservation->node = orvid::fs::file_identity(to);
            ASSERT_TRUE(record.reservation->node);
        }
        if (c.record == Record::drive_came_back || c.record == Record::earlier_version_came_back) {
            ASSERT_TRUE(record.reservation->node);
            record.reservation->node->device ^= 1;
        }
        if (c.record == Record::drive_came_back) record.reservation->node->inode ^= 1;
        c.since(to, d);
        const std::string there = read_file(to);
        const auto node = inode(to);

        EXPECT_EQ(drop_reservation(record.reservation), c.expected);
        if (c.expected == ereservation_end::removed) {
            EXPECT_TRUE(move_no_replace(from, to));
            EXPECT_EQ(read_file(to), "converted output");
        } else {
            EXPECT_FALSE(move_no_replace(from, to));
            EXPECT_EQ(read_file(to), there) << "what has the name stays";
            EXPECT_EQ(inode(to), node);
            EXPECT_EQ(read_file(from), "converted output");
        }
    }
    EXPECT_EQ(drop_reservation(std::nullopt), ereservation_end::none);
}
