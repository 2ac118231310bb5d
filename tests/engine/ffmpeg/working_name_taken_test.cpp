// A file that another program renames over a run's working file while ffmpeg
// writes it: the run's end tells it from the file the run made (never a
// converted output, whatever ffmpeg said), and neither ✕ nor a new ▶ of the
// task deletes it; each still deletes what is the task's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "engine/ffmpeg/conversion_task_test.h"

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

// 22 bytes, as small as a file another program saves.
constexpr const char* kTheirs = "another program's file";

bool holds_theirs(const std::string& path) {
    std::error_code ec;
    return fsys::is_regular_file(path, ec) && read_file(path) == kTheirs;
}

// Puts a wrapper before the engine's ffmpeg: the first run of each task that
// writes a working file in out has, as soon as ffmpeg wrote its first bytes, another
// program's file renamed over that name (ffmpeg goes on writing the file it
// opened); later runs are ffmpeg's alone. marks: a folder of the test's.
void take_the_name_once(const Engine& e, const std::string& marks) {
    const std::string ffmpeg = e.engine_folder() + "/ffmpeg", engine = e.engine_folder() + "/ffmpeg.engine";
    fsys::rename(ffmpeg, engine);
    write_script(ffmpeg,
                 "w=\n"
                 "for a in \"$@\"; do case \"$a\" in \"" + e.out() + "\"/conv_*) w=\"$a\";; esac; done\n"
                 "b=$(basename \"$w\")\n"
                 "m=\"" + marks + "/${b%%.*}\"\n"
                 "if [ -z \"$w\" ] || [ -e \"$m\" ]; then exec \"" + engine + "\" \"$@\"; fi\n"
                 ": > \"$m\"\n"
                 "\"" + engine + "\" \"$@\" &\n"
                 "pid=$!\n"
                 "while [ ! -s \"$w\" ] && kill -0 $pid 2>/dev/null; do sleep 0.02; done\n"
                 "printf '%s' \"" + std::string(kTheirs) + "\" > \"$w.theirs\" && mv -f \"$w.theirs\" \"$w\"\n"
                 "wait $pid\n");
}

// The run's own file left under the task's working name, as the run's
// watch remembered it (the same size as another program's file); with
// theirs, another program then renames its file over that name, the record
// staying beside it.
void leave_the_runs_file(const Engine& e, const std::shared_ptr<Tffmpeg_conversion_task>& t, bool theirs) {
    const std::string w = t->working_file();
    write_file(w, "half an output of ours");
    ASSERT_TRUE(remember_as_runs(e.work(), w, t->hash()));
    if (!theirs) return;
    write_file(w + ".theirs", kTheirs);
    fsys::rename(w + ".theirs", w);
}

bool record_there(const Engine& e, const std::string& working) {
    return fsys::exists(left_working_record_file(e.work(), working));
}

}  // namespace

TEST(WorkingNameTaken, TheRunFailsAndNeitherRemovalNorANewRunDeletesTheFile) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, marks;
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;
    for (const char* name : {"removed", "again"}) {
        const std::string source = d.file(std::string(name) + ".avi");
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "mpeg4",
              "-c:a", "pcm_s16le", source});
        tasks.push_back(e.probed(Engine::file_source(source, name)));
        ASSERT_TRUE(tasks.back());
    }
    take_the_name_once(e, marks.str());
    std::vector<std::string> taken;
    for (const auto& t : tasks) {
        ASSERT_TRUE(e.convert(t));
        const std::string w = t->working_file();
        // The name the run wrote under: the task's next runs take another.
        std::string named;
        for (const auto& f : fsys::directory_iterator(e.out()))
            if (holds_theirs(f.path().string()) &&
                std::find(taken.begin(), taken.end(), f.path().string()) == taken.end())
                named = f.path().string();
        ASSERT_FALSE(named.empty()) << "the other program's file took the run's name\n" << dump_log(t);
        taken.push_back(named);
        EXPECT_EQ(t->get_state(), task_convert_failed) << "another program's file is no converted output\n"
                                                       << dump_log(t);
        EXPECT_TRUE(log_has(t, "The working file \"" + named +
                                   "\" is not the file this conversion wrote: another program took its name"))
            << dump_log(t);
        // The end's deletion looked at the name and left it.
        EXPECT_TRUE(e.client->wait([&] {
            return log_has(t, "Another file has the name of the stopped conversion's working file and stays: " + named);
        })) << dump_log(t);
        EXPECT_TRUE(holds_theirs(named));
        EXPECT_NE(w, named) << "the task's working name is no longer the taken one";
    }

    // ✕: what an interrupted run left under the task's own working name goes
    // with the task; the other program's file stays.
    const auto removed = tasks[0];
    const std::string own_leftover = removed->working_file();
    leave_the_runs_file(e, removed, false);
    e.repo->delete_task(removed, true);
    ASSERT_TRUE(e.client->wait([&] { return !fsys::exists(own_leftover); }));
    EXPECT_TRUE(holds_theirs(taken[0])) << "✕ deleted another program's file";

    // ▶: the new run converts under the task's own name; the other
    // program's file is no earlier run's to delete.
    const auto again = tasks[1];
    ASSERT_TRUE(again->reset_convert());
    ASSERT_TRUE(e.convert(again));
    EXPECT_EQ(again->get_state(), task_converted) << dump_log(again);
    EXPECT_TRUE(holds_theirs(taken[1])) << "▶ deleted another program's file\n" << dump_log(again);
    EXPECT_NE(again->working_file(), taken[1]);
    EXPECT_NEAR(std::stod(entry(again->working_file(), "", "format=duration")), 3.0, 0.5);
}

// A file of another program under the task's own working name, where the
// record of the run's own file still lies: neither ✕ nor ▶ deletes it, and
// its record goes; the run's own file, as its record says, goes with ✕ and
// before ▶'s run.
TEST(WorkingNameTaken, RemovalAndANewRunDeleteOnlyWhatTheRecordProvesTheRuns) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;
    for (const char* name : {"theirs", "ours", "again"}) {
        const std::string source = d.file(std::string(name) + ".avi");
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:d=2", "-c:v", "mpeg4", source});
        tasks.push_back(e.probed(Engine::file_source(source, name)));
        ASSERT_TRUE(tasks.back());
    }

    // ✕
    for (const bool theirs : {true, false}) {
        const auto& t = tasks[theirs ? 0 : 1];
        const std::string w = t->working_file();
        leave_the_runs_file(e, t, theirs);
        ASSERT_TRUE(e.client->wait([&] { return record_there(e, w); }));
        e.repo->delete_task(t, true);
        ASSERT_TRUE(e.client->wait([&] { return !record_there(e, w); })) << dump_log(t);
        if (theirs) {
            const std::string kept = "Another file took the name of a left working file and stays: " + w;
            ASSERT_TRUE(e.client->wait([&] { return !holds_theirs(w) || log_has(t, kept); })) << dump_log(t);
            EXPECT_TRUE(holds_theirs(w)) << "✕ deleted another program's file\n" << dump_log(t);
            EXPECT_TRUE(log_has(t, kept)) << dump_log(t);
        } else {
            ASSERT_TRUE(e.client->wait([&] { return !fsys::exists(w); })) << dump_log(t);
            EXPECT_TRUE(log_has(t, "Working file deleted: " + w)) << dump_log(t);
        }
    }

    // ▶: the run cannot make its file where the other program's stays, and
    // the task's next run goes by a name of its own; the run's own left file
    // under that name goes and the run converts.
    const auto again = tasks[2];
    const std::string w = again->working_file();
    leave_the_runs_file(e, again, true);
    ASSERT_TRUE(e.convert(again));
    EXPECT_EQ(again->get_state(), task_convert_failed) << dump_log(again);
    EXPECT_TRUE(holds_theirs(w)) << "▶ deleted another program's file\n" << dump_log(again);
    EXPECT_TRUE(log_has(again, "Another file took the name of a left working file and stays: " + w)) << dump_log(again);
    EXPECT_FALSE(log_has(again, "Working file of an earlier run deleted: " + w)) << dump_log(again);
    EXPECT_FALSE(record_there(e, w));

    const std::string next = again->working_file();
    ASSERT_NE(next, w) << "the task still goes by the name another program's file holds";
    leave_the_runs_file(e, again, false);
    ASSERT_TRUE(again->reset_convert());
    ASSERT_TRUE(e.convert(again));
    EXPECT_EQ(again->get_state(), task_converted) << dump_log(again);
    EXPECT_TRUE(log_has(again, "Working file of an earlier run deleted: " + next)) << dump_log(again);
    EXPECT_NEAR(std::stod(entry(next, "", "format=duration")), 2.0, 0.5);
    EXPECT_TRUE(holds_theirs(w)) << "a later run deleted another program's file\n" << dump_log(again);
}
