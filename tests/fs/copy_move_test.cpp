/*
 * Copies and moves real files in temporary folders and checks the status code, content, times,
 * progress values and the number of folder entries, which exposes leftover temporary files. Moves
 * between file systems are reached either through /dev/shm or by making the rename fail with EXDEV
 * through set_move_rename_fault. Changes in the middle of a copy come from a hook set with
 * set_copy_step_hook, or from an operation that pauses itself. The fault, the hook and the globals
 * the hooks read outlive a single case, so each case that sets them has to reset them before the
 * next one runs.
 */
#include "fs/copy_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "platform/sys_error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

// The i / 7 term stretches the repeat from 256 bytes to 1792 (7 x 256), so blocks swapped or
// written twice at a power-of-two distance do not compare equal. For example, i = 7 gives 917 + 1
// = 918, and the low byte is 150.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// Counts hidden names too, since directory_iterator leaves out only "." and "..". That is what
// lets the tests notice a forgotten ".part" file. A subfolder counts as one entry.
int entries(const std::string& folder) {
    int n = 0;
    for (const auto& e : fsys::directory_iterator(folder)) (void)e, ++n;
    return n;
}

// The first entry is the access time, the second the modification time. The odd nanoseconds make a
// copy that keeps only whole seconds fail the comparison.
void set_mtime(const std::string& path, time_t sec) {
    const timespec ts[2] = {{sec, 0}, {sec, 123456789}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Follows symbolic links. The result of stat is not reported, and the struct starts zeroed so that
// a missing file does not yield random values.
struct stat stat_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st;
}

// Records every progress value the copy reports.
struct Recorder : TRemoteOperation {
    Recorder() : TRemoteOperation(true, true) {}
    std::vector<int64_t> values;
    std::mutex m;
    void set_cur_value(int64_t v) override {
        {
            // The lock covers only the push and is released before the base class runs, so
            // whatever the base does is not done while holding m. The tests read values without
            // the lock, after the copy has returned.
            std::lock_guard<std::mutex> g(m);
            values.push_back(v);
        }
        TRemoteOperation::set_cur_value(v);
    }
    void set_progress(int64_t p, int64_t mn, int64_t mx) override {
        {
            std::lock_guard<std::mutex> g(m);
            values.push_back(p);
        }
        TRemoteOperation::set_progress(p, mn, mx);
    }
};

}  // namespace

TEST(CopyFile, ContentTimesAndPermissions) {
    TempDir dir;
    // Two whole steps and a rest of 17 bytes: the stream copy must report three times, the last
    // time with the full size.
    const std::string data = pattern(static_cast<size_t>(2 * kCopyProgressStep + 17));
    write_file(dir.file("src.bin"), data);
    // 0640 is not what a new file gets under the common umask of 022 (0644), so finding it on the
    // target means the mode was carried over.
    chmod(dir.file("src.bin").c_str(), 0640);
    set_mtime(dir.file("src.bin"), 1000000000);
    struct Case {
        const char* why;
        bool shell_copy;
        bool with_op;
    } cases[] = {{"kernel copy, no operation", false, false},
                 {"system copy with progress", true, true},
                 {"stream copy with progress", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Gives each case a new target. On the first pass there is nothing to remove, which is no
        // error.
        fsys::remove(dir.file("dst.bin"));
        Recorder op;
        EXPECT_EQ(copy_file(dir.file("src.bin"), dir.file("dst.bin"), c.shell_copy, c.with_op ? &op : nullptr), 0);
        EXPECT_EQ(read_file(dir.file("dst.bin")), data);
        const struct stat st = stat_of(dir.file("dst.bin"));
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(entries(dir.str()), 2) << "no temporary file left";
        if (c.with_op) {
            EXPECT_TRUE(op.completed());
            EXPECT_EQ(op.error(), 0u);
            ASSERT_FALSE(op.values.empty());
            EXPECT_EQ(op.values.back(), static_cast<int64_t>(data.size())) << "progress runs to the size";
            EXPECT_TRUE(std::is_sorted(op.values.begin(), op.values.end()));
            EXPECT_EQ(op.max_value(), static_cast<int64_t>(data.size()));
            // The exact count holds only for the stream copy; for the system copy the test asks
            // just for ordered values that end at the size.
            if (!c.shell_copy) {
                EXPECT_EQ(op.values.size(), 3u) << "progress after every step of kCopyProgressStep bytes";
            }
        }
    }
    // Options can switch the preserving off.
    fsys::remove(dir.file("dst.bin"));
    TRemoteOperation op(true, true);
    op.Setparams("preserve_time", "false");
    op.Setparams("preserve_attr", "0");
    EXPECT_EQ(copy_file(dir.file("src.bin"), dir.file("dst.bin"), false, &op), 0);
    // Without preserve_time the new file keeps the time of its writing, which cannot be the 2001
    // date set on the source.
    EXPECT_NE(stat_of(dir.file("dst.bin")).st_mtim.tv_sec, 1000000000);
}

// Between two file systems the kernel refuses to copy (EXDEV): the copy goes
// through a buffer and reports its progress the same way.
TEST(CopyFile, AcrossFileSystemsThroughABuffer) {
    TempDir dir;
    struct stat a {}, b {};
    // Different st_dev values are what make a kernel copy or a rename refuse with EXDEV; on one
    // file system this test would take another path.
    if (stat("/dev/shm", &a) != 0 || stat(dir.str().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    std::string shm = "/dev/shm/orvid-copy-XXXXXX";
    if (!mkdtemp(shm.data())) GTEST_SKIP() << "cannot create a folder in /dev/shm";
    // Removes the folder on every way out, including the early return of a failed ASSERT. It is
    // created only after mkdtemp succeeded, so its path is a folder this test made.
    struct Gone {
        std::string path;
        ~Gone() { fsys::remove_all(path); }
    } gone{shm};
    // Two full buffers and 5 bytes cannot pass in fewer than three rounds, hence the minimum of
    // three reports below.
    const std::string data = pattern(static_cast<size_t>(2 * kCopyBufferSize + 5));
    write_file(shm + "/src.bin", data);
    Recorder op;
    ASSERT_EQ(copy_file(shm + "/src.bin", dir.file("dst.bin"), false, &op), 0);
    EXPECT_EQ(read_file(dir.file("dst.bin")), data);
    EXPECT_EQ(op.values.back(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(std::is_sorted(op.values.begin(), op.values.end()));
    EXPECT_GE(op.values.size(), 3u) << "one report per buffer at most";
}

TEST(CopyFile, EmptyAndMissingSources) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    // With no bytes to copy there is no data step that could finish the operation, yet it must
    // still end as completed.
    TRemoteOperation op(true, true);
    EXPECT_EQ(copy_file(dir.file("empty"), dir.file("copy"), false, &op), 0);
    EXPECT_EQ(read_file(dir.file("copy")), "");
    EXPECT_TRUE(op.completed());
    TRemoteOperation op2(true, true);
    EXPECT_EQ(copy_file(dir.file("missing"), dir.file("copy2"), false, &op2), orvid::platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(op2.error(), static_cast<uint32_t>(orvid::platform::ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fsys::exists(dir.file("copy2")));
    // The source exists here and the target's folder does not, which has a code of its own, apart
    // from the one for a missing source.
    EXPECT_EQ(copy_file(dir.file("empty"), dir.file("no/folder/x"), false, nullptr),
              orvid::platform::ERROR_PATH_NOT_FOUND);
}

TEST(CopyFile, FailIfExistKeepsTheTarget) {
    TempDir dir;
    write_file(dir.file("src"), "new");
    write_file(dir.file("dst"), "old");
    TRemoteOperation op(true, true);
    op.Setparams("fail_if_exist", "true");
    EXPECT_EQ(copy_file(dir.file("src"), dir.file("dst"), false, &op), orvid::platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(read_file(dir.file("dst")), "old");
    EXPECT_FALSE(op.started()) << "nothing else happens";
    fsys::remove(dir.file("dst"));
    // The same operation still carries fail_if_exist, so this shows that the option does not
    // hinder a copy to a free name.
    EXPECT_EQ(copy_file(dir.file("src"), dir.file("dst"), true, &op), 0);
    EXPECT_EQ(read_file(dir.file("dst")), "new");
    EXPECT_EQ(entries(dir.str()), 2);
}

TEST(CopyFile, CancelGives1235AndLeavesNoFile) {
    TempDir dir;
    write_file(dir.file("src"), pattern(4 << 20));
    write_file(dir.file("existing"), "keep me");
    struct Case {
        const char* why;
        const char* target;
        bool shell_copy;
        const char* left;
    } cases[] = {{"new target, loop", "dst", false, nullptr},
                 {"new target, kernel copy", "dst", true, nullptr},
                 {"existing target stays whole", "existing", false, "keep me"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Pause at the first chunk, cancel from another thread while paused.
        struct PauseFirst : TRemoteOperation {
            PauseFirst() : TRemoteOperation(true, true) {}
            // exchange returns the old value, so only the first report pauses, whichever of the
            // two overrides it comes through. Without it, a later report could pause the copy
            // again.
            std::atomic<bool> paused_once{false};
            void set_cur_value(int64_t v) override {
                TRemoteOperation::set_cur_value(v);
                if (!paused_once.exchange(true)) pause();
            }
            void set_progress(int64_t p, int64_t mn, int64_t mx) override {
                TRemoteOperation::set_progress(p, mn, mx);
                if (!paused_once.exchange(true)) pause();
            }
        } op;
        std::thread canceller([&] {
            // The deadline keeps this thread from spinning forever when no report comes; the
            // cancel is then sent all the same and the join below can return.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!op.paused() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            op.user_cancel();
        });
        EXPECT_EQ(copy_file(dir.file("src"), dir.file(c.target), c.shell_copy, &op),
                  orvid::platform::ERROR_REQUEST_ABORTED);
        // The thread uses op by reference, so it must end before op goes out of scope. Destroying
        // a std::thread that is still joinable would also terminate the program.
        canceller.join();
        EXPECT_EQ(op.error(), 1235u);
        EXPECT_TRUE(op.completed());
        if (c.left) EXPECT_EQ(read_file(dir.file(c.target)), c.left);
        else EXPECT_FALSE(fsys::exists(dir.file(c.target)));
        // The two entries are src and existing, in all three cases: the new target must be gone
        // and the existing one must not have gained a neighbour.
        EXPECT_EQ(entries(dir.str()), 2) << "no partial or temporary file";
    }
}

TEST(MoveFile, RenameReplacesOnTheSameFileSystem) {
    TempDir dir;
    write_file(dir.file("a"), "A");
    write_file(dir.file("b"), "B");
    EXPECT_EQ(move_path(dir.file("a"), dir.file("b"), nullptr), 0);
    EXPECT_EQ(read_file(dir.file("b")), "A");
    EXPECT_FALSE(fsys::exists(dir.file("a")));

    write_file(dir.file("c"), "C");
    TRemoteOperation op(true, true);
    op.Setparams("replace_existing", "false");
    // The refusal here is ERROR_ALREADY_EXISTS, while the tests below that copy or use a permit
    // expect ERROR_FILE_EXISTS. A caller that looks for a taken name has to know both codes.
    EXPECT_EQ(move_path(dir.file("c"), dir.file("b"), &op), orvid::platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(dir.file("b")), "A");
    EXPECT_EQ(op.error(), static_cast<uint32_t>(orvid::platform::ERROR_ALREADY_EXISTS));
    EXPECT_EQ(move_file_code(dir.file("missing"), dir.file("x")), orvid::platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(move_path(dir.file("c"), dir.file("d"), nullptr), 0);
    EXPECT_EQ(read_file(dir.file("d")), "C");
}

TEST(MoveFile, AcrossFileSystemsCopiesKeepsTheTimeAndDeletes) {
    TempDir dir;
    const std::string data = pattern(1 << 20);
    struct Case {
        const char* why;
        std::string target_folder;
        bool inject_exdev;
    } cases[] = {{"/dev/shm against the work tree", "/dev/shm", false},
                 {"injected EXDEV", dir.str(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.inject_exdev && (!fsys::is_directory(c.target_folder) || access(c.target_folder.c_str(), W_OK) != 0))
            continue;
        TempDir shm_dir;  // a private folder on the target side
        // From shm_dir only the unique last part of its path is used, to name a folder under
        // /dev/shm. In the injected case the target lies in dir itself, where a plain rename would
        // work, so the copy is reached only through the fault.
        const std::string target_dir = c.inject_exdev ? dir.file("other") : c.target_folder + "/" +
                                                                              fsys::path(shm_dir.str()).filename().string();
        fsys::create_directories(target_dir);
        struct Cleanup {
            std::string d;
            ~Cleanup() {
                // The error_code form does not throw on a failed removal; an exception leaving a
                // destructor would end the test program.
                std::error_code ec;
                fsys::remove_all(d, ec);
            }
        } cleanup{target_dir};
        if (!c.inject_exdev && stat_of(target_dir).st_dev == stat_of(dir.str()).st_dev) {
            GTEST_SKIP() << "/dev/shm is on the same file system as the work tree here";
        }
        // 1 is move_file_code, which takes no operation, and 2 is move_path with the recorder.
        // Both must give the same file, but only the second has progress to check.
        for (int api = 1; api < 3; ++api) {
            SCOPED_TRACE(api);
            const std::string src = dir.file("movie.mkv"), dst = target_dir + "/movie.mkv";
            write_file(src, data);
            set_mtime(src, 1234567890);
            if (c.inject_exdev) set_move_rename_fault(EXDEV);
            bool ok = false;
            Recorder op;
            if (api == 1) ok = move_file_code(src, dst) == 0;
            if (api == 2) ok = move_path(src, dst, &op) == 0;
            // Reset before the ASSERT: a failing ASSERT returns at once and would otherwise leave
            // the fault set for later tests.
            set_move_rename_fault(0);
            ASSERT_TRUE(ok);
            EXPECT_FALSE(fsys::exists(src));
            EXPECT_EQ(read_file(dst), data);
            EXPECT_EQ(stat_of(dst).st_mtim.tv_sec, 1234567890) << "the modification time survives the copy";
            if (api != 1) {
                ASSERT_FALSE(op.values.empty());
                EXPECT_EQ(op.values.back(), static_cast<int64_t>(data.size()));
            }
            fsys::remove(dst);
        }
    }
}

// A move to another file system that must not replace: the copy never holds
// the final name. It grows under a hidden ".part" name and takes the final
// name only whole, with a rename that never replaces; a name taken meanwhile
// keeps its file, and a program killed during the copy leaves nothing under
// the final name.
namespace {
// The hook is a plain function that gets only two numbers, so what it should do has to reach it
// through globals.
std::string g_taken_during;  // the final name a step hook takes
bool g_die_in_copy = false;
void take_or_die(int64_t, int64_t) {
    // _exit runs no destructors and no exit handlers, so the copy gets no chance to tidy up, just
    // as when it is killed. The status 0 tells this end from the 3 of a copy that ran through.
    if (g_die_in_copy) _exit(0);
    if (!g_taken_during.empty()) {
        write_file(g_taken_during, "theirs");
        // Cleared after the first use, so later steps of the same copy do not write the file
        // again.
        g_taken_during.clear();
    }
}
}  // namespace

TEST(MoveFile, WithoutReplacingAcrossFileSystemsTheFinalNameIsOnlyEverTheWholeCopy) {
    TempDir dir;
    std::string shm = "/dev/shm/orvid-move-XXXXXX";
    if (!mkdtemp(shm.data())) GTEST_SKIP() << "cannot create a folder in /dev/shm";
    struct Gone {
        std::string path;
        ~Gone() { fsys::remove_all(path); }
    } gone{shm};
    if (stat_of(shm).st_dev == stat_of(dir.str()).st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as " << dir.str() << " here";
    const std::string data = pattern(static_cast<size_t>(3 * kCopyBufferSize + 7));
    const std::string src = shm + "/movie.mp4", dst = dir.file("movie.mp4");
    // What a file holds; "(none)" when there is none.
    auto content = [](const std::string& p) { return fsys::exists(p) ? read_file(p) : std::string("(none)"); };
    enum class Then { free, taken_before, taken_during, killed };
    struct Case {
        const char* why;
        Then then;
        int32_t status;
    } cases[] = {
        {"the name is free: the copy takes it, the source goes", Then::free, 0},
        {"the name is taken before: nothing is copied", Then::taken_before, orvid::platform::ERROR_FILE_EXISTS},
        {"the name is taken during the copy: that file stays, the copy goes", Then::taken_during,
         orvid::platform::ERROR_FILE_EXISTS},
        {"the program is killed during the copy: no file has the final name", Then::killed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(src, data);
        if (c.then == Then::taken_before) write_file(dst, "theirs");
        if (c.then == Then::taken_during) g_taken_during = dst;
        // Set in the parent before the fork, so that the child inherits both this flag and the
        // hook.
        g_die_in_copy = c.then == Then::killed;
        set_copy_step_hook(take_or_die);
        // Builds a new operation on each call, so no state or error of one case reaches the next,
        // and the child can run the same move as the parent.
        auto move = [&] {
            TRemoteOperation op(false, true);
            op.Setparams("replace_existing", "false");
            op.Setparams("copy_allowed", "true");
            return move_path(src, dst, &op);
        };
        if (c.then == Then::killed) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                move();
                // _exit also keeps the child from going on through the rest of the test and the
                // test program's own report.
                _exit(3);  // the copy ended without the hook's death
            }
            orvid::test::ChildProcess copier(child);
            ASSERT_EQ(copier.wait_exit(300), 0) << "the hook ended the copy";
        } else {
            EXPECT_EQ(move(), c.status);
        }
        // The child changed only its own copy of the process, so the parent has to clear its hook
        // and globals itself before the next case.
        set_copy_step_hook(nullptr);
        g_die_in_copy = false;
        g_taken_during.clear();
        switch (c.then) {
            case Then::free:
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
                // data, as EXPECT_EQ on the strings would.
                EXPECT_TRUE(content(dst) == data) << "the whole copy";
                EXPECT_FALSE(fsys::exists(src));
                EXPECT_EQ(entries(dir.str()), 1) << "no temporary copy stays";
                break;
            case Then::taken_before:
            case Then::taken_during:
                EXPECT_TRUE(content(dst) == "theirs") << "the file that has the name stays";
                EXPECT_TRUE(content(src) == data) << "the source stays whole";
                EXPECT_EQ(entries(dir.str()), 1) << "no temporary copy stays";
                break;
            case Then::killed: {
                // symlink_status looks at the name itself, so even a link that points nowhere
                // would count as something under the final name.
                EXPECT_FALSE(fsys::exists(fsys::symlink_status(dst)));
                EXPECT_TRUE(content(src) == data) << "the source stays whole";
                // What the killed copy left is hidden and ends in ".part".
                int left = 0;
                for (const auto& e : fsys::directory_iterator(dir.str())) {
                    const std::string name = e.path().filename().string();
                    // rfind from position 0 can match only at the start, so this is a test for the
                    // prefix; its leading dot is what hides the file.
                    EXPECT_EQ(name.rfind(".movie.mp4.", 0), 0u) << name;
                    EXPECT_TRUE(name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) << name;
                    ++left;
                }
                EXPECT_EQ(left, 1);
                break;
            }
        }
        // Empties the target folder, since the counts in the next case start from none. The source
        // is written anew at the top of the loop.
        for (const auto& e : fsys::directory_iterator(dir.str())) fsys::remove(e.path());
    }
}

TEST(MoveFile, UnsupportedDelayUntilReboot) {
    TempDir dir;
    write_file(dir.file("a"), "A");
    TRemoteOperation op(true, true);
    op.Setparams("delay_until_reboot", "1");
    EXPECT_EQ(move_path(dir.file("a"), dir.file("b"), &op), orvid::platform::ERROR_NOT_SUPPORTED);
    // A refused option must be found before anything is moved, so the source is still in its
    // place.
    EXPECT_TRUE(fsys::exists(dir.file("a")));
}

// A name near the file system's limit (250 bytes, two-byte characters) still
// moves across file systems: the temporary copy's longer name is cut at a
// character boundary. Without replacing, a taken name stays as it is; the
// atomic writer takes such a name too.
TEST(MoveFile, ANameNearTheLimitMovesAcrossFileSystems) {
    TempDir dir;
    std::string name;
    for (int i = 0; i < 123; ++i) name += "\xc3\xa9";
    name += ".mp4";
    // 123 characters of two bytes and the four of ".mp4". A leading dot and ".part" alone would
    // make it 256 bytes, one more than the 255 Linux file systems commonly allow, so the temporary
    // name cannot hold the whole of it.
    ASSERT_EQ(name.size(), 250u);
    const std::string src = dir.file("src.bin"), dst = dir.file(name);
    struct Case {
        const char* why;
        bool replace, taken;
        int32_t status;
        const char* dst_after;
    } cases[] = {
        {"a free name", false, false, 0, "data"},
        {"a taken name without replacing", false, true, orvid::platform::ERROR_FILE_EXISTS, "old"},
        {"a taken name replaced", true, true, 0, "data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case begins with a free name, as the case before may have left a file there; src is
        // written again because a move that succeeded took it away.
        fsys::remove(dst);
        write_file(src, "data");
        if (c.taken) write_file(dst, "old");
        set_move_rename_fault(EXDEV);
        const int32_t st = move_file_code(src, dst, c.replace);
        // The fault is lifted right after the call, so the checks and the next case run with
        // normal renames.
        set_move_rename_fault(0);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(read_file(dst), c.dst_after);
        EXPECT_EQ(fsys::exists(src), c.status != 0) << "the source goes only with a move done";
        // A refused move leaves src and dst, two entries; a finished one leaves dst alone.
        EXPECT_EQ(entries(dir.str()), c.status != 0 ? 2 : 1) << "no temporary copy stays";
    }
    // The name is taken at this point by the last case, so the writer replaces a file and must
    // also leave no temporary one beside it.
    EXPECT_TRUE(save_text_file(dst, "x", te_utf8, false));
    EXPECT_EQ(read_file(dst), "x");
    EXPECT_EQ(entries(dir.str()), 1);
}

// A move that may replace only the file the user confirmed: when the move
// ends, a free name is taken, the confirmed file (judged by its device, inode,
// size and modification time, never its name) goes, and any other file at the
// name stays with the source whole. On one file system the name is judged at
// the rename; across file systems (a copy under a hidden ".part" name) the
// file at the name changes while the copy runs.
namespace {
enum class Meanwhile { nothing, confirmed_changed, replaced_by_another, another_appears };
Meanwhile g_meanwhile = Meanwhile::nothing;
std::string g_meanwhile_at;
void change_meanwhile() {
    const std::string at = g_meanwhile_at;
    // Cleared before acting, so the change happens once although the hook runs on each step. The
    // empty string afterwards also tells the test that the hook was called at all.
    g_meanwhile_at.clear();
    if (at.empty()) return;
    switch (g_meanwhile) {
        case Meanwhile::nothing:
            break;
        case Meanwhile::confirmed_changed: {
            // Written in place: the same inode, another size and time.
            const int fd = open(at.c_str(), O_WRONLY | O_APPEND);
            // An ASSERT returns only from this function, not from the test that called it; the
            // move then goes on and its own checks fail.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "+", 1), 1);
            close(fd);
            break;
        }
        case Meanwhile::replaced_by_another:
            // As another program saves: a new file renamed over the name,
            // the same size and modification time as the confirmed one.
            write_file(at + ".new", "confirmed");
            // set_mtime sets the same nanoseconds as well, so only the inode tells the two files
            // apart. Both exist until the rename, so the new one cannot have been given the inode
            // number of the old one.
            set_mtime(at + ".new", 1500000000);
            fsys::rename(at + ".new", at);
            break;
        case Meanwhile::another_appears:
            write_file(at, "theirs");
            break;
    }
}
// Fits the change to the hook's signature; the step's numbers are not needed.
void change_meanwhile_step(int64_t, int64_t) { change_meanwhile(); }
}  // namespace

TEST(MoveFile, ReplacesOnlyTheConfirmedFile) {
    TempDir dir;
    std::string shm = "/dev/shm/orvid-confirmed-XXXXXX";
    if (!mkdtemp(shm.data())) GTEST_SKIP() << "cannot create a folder in /dev/shm";
    struct Gone {
        std::string path;
        ~Gone() { fsys::remove_all(path); }
    } gone{shm};
    // Where /dev/shm shares the work tree's file system, the seam makes the
    // rename fail as across file systems.
    const bool shm_apart = stat_of(shm).st_dev != stat_of(dir.str()).st_dev;
    const std::string data = pattern(static_cast<size_t>(2 * kCopyBufferSize + 3));
    const std::string dst = dir.file("race.mp4");
    auto content = [](const std::string& p) { return fsys::exists(p) ? read_file(p) : std::string("(none)"); };
    struct Case {
        const char* why;
        bool confirmed_there;  // a file at the name that the user confirmed
        Meanwhile meanwhile;   // what happens at the name before the move ends
        int32_t status;
        const char* dst_after;  // nullptr: the moved data
    } cases[] = {
        {"nothing there: the name is taken", false, Meanwhile::nothing, 0, nullptr},
        {"the confirmed file there: it is replaced", true, Meanwhile::nothing, 0, nullptr},
        {"another file takes the free name: it stays", false, Meanwhile::another_appears,
         orvid::platform::ERROR_FILE_EXISTS, "theirs"},
        {"the confirmed file replaced by another of its name: that one stays", true,
         Meanwhile::replaced_by_another, orvid::platform::ERROR_FILE_EXISTS, "confirmed"},
        {"the confirmed file written since: it stays", true, Meanwhile::confirmed_changed,
         orvid::platform::ERROR_FILE_EXISTS, "confirmed+"},
    };
    for (const bool across : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(across ? "across file systems: " : "one file system: ") + c.why);
            const std::string src = across ? shm + "/conv_abc.mp4" : dir.file("conv_abc.mp4");
            write_file(src, data);
            // Left as it is when no file was confirmed. Such a permit covers a free name only, as
            // the case where another file appears shows.
            TReplacePermit permit;
            if (c.confirmed_there) {
                write_file(dst, "confirmed");
                set_mtime(dst, 1500000000);
                // Taken after set_mtime because the modification time is part of the identity; in
                // the other order the confirmed file would already count as changed.
                const auto id = file_identity(dst);
                ASSERT_TRUE(id.has_value());
                permit = TReplacePermit::only(*id);
            }
            g_meanwhile = c.meanwhile;
            g_meanwhile_at = dst;
            int32_t st = 0;
            // -1 is neither of the expected values, so the check below fails if move_path does not
            // write the error number.
            int err = -1;
            if (across) {
                set_copy_step_hook(change_meanwhile_step);
                if (!shm_apart) set_move_rename_fault(EXDEV);
                TRemoteOperation op(false, true);
                st = move_path(src, dst, permit, &op, &err);
                set_move_rename_fault(0);
                set_copy_step_hook(nullptr);
                // Holds for the case with nothing to change too, since the path is cleared before
                // the switch. If it were still set, the copy would have ended without the hook and
                // the case would prove nothing.
                EXPECT_TRUE(g_meanwhile_at.empty()) << "the copy took steps";
            } else {
                // A rename has no steps to hook into, so the change is made just before the call,
                // after the identity was taken.
                change_meanwhile();
                st = move_path(src, dst, permit, nullptr, &err);
            }
            EXPECT_EQ(st, c.status);
            EXPECT_EQ(err, c.status == 0 ? 0 : EEXIST);
            if (c.dst_after) {
                EXPECT_TRUE(content(dst) == c.dst_after) << "the file at the name stays byte for byte";
                EXPECT_TRUE(content(src) == data) << "the source stays whole";
            } else {
                EXPECT_TRUE(content(dst) == data);
                EXPECT_FALSE(fsys::exists(src));
            }
            // The condition reads as (c.dst_after && !across) ? 2 : 1. After a refusal on one file
            // system the source lies beside the target, giving 2; across file systems it lies in
            // the other folder, giving 1.
            EXPECT_EQ(entries(dir.str()), c.dst_after && !across ? 2 : 1) << "no temporary copy, no swapped-out file";
            for (const auto& e : fsys::directory_iterator(dir.str())) fsys::remove(e.path());
            // Needed after a refusal across file systems, where the source is outside dir.
            // Otherwise it is already gone and the call does nothing.
            fsys::remove(src);
        }
    }
}
