// tests/proc/run_app_test.cpp
#include "proc/run_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/sys_error.h"
#include "proc/output_capture.h"
#include "proc_test_support.h"
#include "support/child_process.h"
#include "support/few_descriptors.h"
#include "support/silent_fuse.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

namespace orvid::proc {
namespace {

using test::RecordingSink;

// Chunks travel to the child as hex text, because a program argument ends at its first zero byte
// and one case contains such a byte. The loop variable is unsigned so that c >> 4 stays within 0
// to 15 for bytes above 127; a line feed becomes 0a.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A child that writes each chunk with one write(2) and waits for the owner's
// acknowledgement (a line on its standard input) before the next one, so the
// reader sees exactly these chunk boundaries.
const char* kChunkWriter =
    "import os,sys,binascii\n"
    "for a in sys.argv[1:]:\n"
    "    os.write(2 if a[0]=='e' else 1, binascii.unhexlify(a[2:]))\n"
    "    sys.stdin.buffer.readline()\n";

struct Chunk {
    char stream;  // 'o' or 'e'
    std::string bytes;
};

// One script for the child with the entries that must come out. The expected lines keep their end
// bytes, since the runner delivers them with the line.
struct LineCase {
    const char* why;
    std::vector<Chunk> chunks;
    bool line_split;
    TLines expected;
};

// The descriptors open in this process, by number, each with what it refers
// to ("pipe:[4026]", a file's path).
std::map<int, std::string> open_fds() {
    std::map<int, std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    const int listing = dirfd(d);
    while (dirent* e = readdir(d)) {
        // The directory stream has a descriptor of its own, which is gone after closedir and would
        // otherwise look like an open one.
        if (e->d_name[0] == '.' || atoi(e->d_name) == listing) continue;
        char target[4096];
        // readlinkat writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlinkat(listing, e->d_name, target, sizeof target);
        if (n >= 0) out[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));  // else closed meanwhile
    }
    closedir(d);
    return out;
}

// The descriptors open now that were not open before, by number and target
// ("" when none). One that was open before and has closed since (a runner
// of an earlier test still letting go) is no concern of the caller's.
std::string opened_since(const std::map<int, std::string>& before) {
    std::string out;
    for (const auto& [fd, target] : open_fds()) {
        const auto was = before.find(fd);
        // The target is compared as well as the number, because the system hands out freed numbers
        // again: if 5 was one pipe before and is another now, it counts as newly opened.
        if (was == before.end() || was->second != target) out += std::to_string(fd) + " -> " + target + "\n";
    }
    return out;
}

TEST(RunAppLines, ChunksFromARealChildAreCutByTheLineRules) {
    // Two different end bytes side by side close one line, but only within a chunk: CR at the end
    // of one chunk and LF at the start of the next give two lines. After a zero byte the rest of
    // the chunk is lost together with its line end, so ab is still an open line and joins the next
    // chunk's e to abe. Without line_split no cutting takes place and a chunk stays whole.
    const LineCase cases[] = {
        {"a partial line joined with its rest", {{'o', "abc"}, {'o', "def\n"}}, true, {"abcdef\n"}},
        {"CR LF, LF CR and a lone CR each end one line; the last partial line is delivered at the end",
         {{'o', "a\r\nb\n\rc\rtail"}},
         true,
         {"a\r\n", "b\n\r", "c\r", "tail"}},
        {"CR LF split across chunks gives two lines", {{'o', "x\r"}, {'o', "\ny\n"}}, true, {"x\r", "\n", "y\n"}},
        {"LF then CR in the next chunk are two line ends", {{'o', "p\n"}, {'o', "\rq\n"}}, true, {"p\n", "\r", "q\n"}},
        {"bytes after a zero byte are dropped", {{'o', std::string("ab\0cd\n", 6)}, {'o', "e\n"}}, true, {"abe\n"}},
        {"merged standard error arrives in order with standard output",
         {{'o', "out1\n"}, {'e', "err1\n"}, {'o', "out2\n"}},
         true,
         {"out1\n", "err1\n", "out2\n"}},
        {"without line_split each chunk is one entry", {{'o', "l1\nl2\nl3\n"}, {'o', "x"}}, false, {"l1\nl2\nl3\n", "x"}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{"python3", "-c", kChunkWriter};
        // The chunk abc for standard output becomes the argument o:616263; the child picks the
        // descriptor from the first letter and decodes from the third character on.
        for (const Chunk& ch : c.chunks) argv.push_back(std::string(1, ch.stream) + ":" + hex(ch.bytes));
        auto app = new_run_app(argv);
        app->Setline_split(c.line_split);
        auto sink = std::make_shared<RecordingSink>();
        // The acknowledgement comes from inside the callback, because this thread is blocked in
        // run(false). Without it the child would wait for its input for good and the run would not
        // end.
        sink->on_chunk = [](const std::shared_ptr<IRunApp>& a) { a->write_stdin("\n"); };
        ASSERT_EQ(app->register_sink(sink), 2);
        EXPECT_TRUE(app->run(false)) << test::joined(app->getstderr_rec());
        ASSERT_TRUE(sink->wait_terminated());
        EXPECT_EQ(sink->out, c.expected);
        EXPECT_EQ(app->getstdout_rec(), c.expected);
        EXPECT_TRUE(sink->err.empty()) << "merged standard error never reaches stderr_lines";
    }
}

TEST(RunAppLines, ChunkWithoutLineEndCallsTheSinkWithNoLines) {
    auto app = new_run_app({"python3", "-c", kChunkWriter, "o:" + hex("half"), "o:" + hex(" done\n")});
    app->Setline_split(true);
    auto sink = std::make_shared<RecordingSink>();
    std::vector<size_t> sizes;
    // The hook is called after the sink has stored the chunk's lines, so each size tells what had
    // arrived by then: 0 after half, which is held back as a partial line, and 1 after the rest.
    // The call with no lines matters, for without it the child would get no acknowledgement.
    sink->on_chunk = [&](const std::shared_ptr<IRunApp>& a) {
        sizes.push_back(sink->out.size());
        a->write_stdin("\n");
    };
    app->register_sink(sink);
    ASSERT_TRUE(app->run(false));
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 0u) << "first call came with an empty list";
    EXPECT_EQ(sink->out, (TLines{"half done\n"}));
}

TEST(RunAppLines, StandardErrorOnItsOwnWhenNotMerged) {
    auto app = new_run_app({"python3", "-c", kChunkWriter, "e:" + hex("e1\n"), "o:" + hex("o1\n")});
    app->Setline_split(true);
    // Merging is the default, on which the tests above rely; it has to be switched off before the
    // run.
    app->Setstderr_to_stdout(false);
    auto sink = std::make_shared<RecordingSink>();
    // The sink calls the same hook for both streams, so the chunk on standard error is
    // acknowledged as well.
    sink->on_chunk = [](const std::shared_ptr<IRunApp>& a) { a->write_stdin("\n"); };
    app->register_sink(sink);
    ASSERT_TRUE(app->run(false));
    EXPECT_EQ(sink->err, (TLines{"e1\n"}));
    EXPECT_EQ(sink->out, (TLines{"o1\n"}));
    EXPECT_EQ(app->getstderr_rec(), (TLines{"e1\n"}));
    EXPECT_EQ(app->getstdout_rec(), (TLines{"o1\n"}));
}

TEST(OutputCapture, ProgressIsTheNumberBeforeTheFirstPercentSign) {
    struct Case {
        const char* chunk;
        bool found;
        float value;
        const char* why;
    };
    // The number is the one directly before the sign, with blanks and tabs between them skipped.
    // Of several points the last is the decimal one: 1.234.5 gives 1234.5. A later sign does not
    // count even when the first has no second number after it, so 3%% and 9% gives 3.
    const Case cases[] = {
        {"progress 45.5 %", true, 45.5f, "space before the sign is skipped"},
        {"progress 45,5%", true, 45.5f, "comma as decimal point"},
        {"done 1.234.5%", true, 1234.5f, "a second point is skipped"},
        {"x\t\t7%", true, 7.0f, "tabs are skipped"},
        {"%50", false, 0, "sign as first byte"},
        {"abc%", false, 0, "no number in front"},
        {"no sign at all", false, 0, "no percent sign"},
        {"3%% and 9%", true, 3.0f, "the first sign counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts at a value that no case expects, so a call that reports success without storing a
        // number is noticed. After a failure the test makes no demand on it.
        float v = -1;
        EXPECT_EQ(parse_progress(c.chunk, v), c.found);
        if (c.found) {
            EXPECT_FLOAT_EQ(v, c.value);
        }
    }
    float v = -1;
    // The explicit length 6 takes in x, the zero byte, the blank, 1, 2 and the sign. Built from
    // the plain literal, the view would end at the zero byte and the parser's own stop would go
    // untested.
    EXPECT_FALSE(parse_progress(std::string_view("x\0 12%", 6), v)) << "search stops at a zero byte";
}

TEST(CommandLine, JoinAndSplit) {
    // Quotes are added only where an argument needs them: for blanks, for an empty argument, which
    // would otherwise vanish, and for inner quotes, which also get a backslash. The word plain
    // stays bare.
    EXPECT_EQ(args_to_command_line({"a b", "", "say \"hi\"", "plain"}), R"("a b" "" "say \"hi\"" plain)");
    EXPECT_EQ(args_to_command_line({"x*", "a|b"}), R"("x*" "a|b")");
    EXPECT_EQ(split_command_line("a  b\t\"c d\""), (std::vector<std::string>{"a", "b", "c d"}));
    // A quote that opens an argument groups it, and a doubled quote inside stands for one. In the
    // middle of a word, as in x"y"z, quotes are ordinary characters and stay.
    EXPECT_EQ(split_command_line(R"("say ""hi""" x"y"z)"), (std::vector<std::string>{"say \"hi\"", "x\"y\"z"}));
}

TEST(RunApp, ExitCodesAndFailedStarts) {
    {
        auto app = new_run_app({"sh", "-c", "exit 3"});
        // A blocking run returns true only for exit code 0, so false here does not mean that the
        // program failed to start.
        EXPECT_FALSE(app->run(false));
        EXPECT_EQ(app->getexit_code(), 3u);
        EXPECT_EQ(app->Getterm_reason(), termreason_exited);
        EXPECT_EQ(app->getstate(), runapp_terminated);
    }
    {
        auto app = new_run_app({"/bin/true"});
        EXPECT_TRUE(app->run(false));
        EXPECT_FALSE(app->run(false)) << "a finished runner must be reset first";
        EXPECT_TRUE(app->reset(false));
        EXPECT_TRUE(app->run(false));
    }
    {
        SCOPED_TRACE("a missing program");
        auto sink = std::make_shared<RecordingSink>();
        auto app = new_run_app({"/nonexistent/orvid-no-such-program"});
        app->register_sink(sink);
        // The sink hears about_to_start and then terminated, without started between them. An
        // owner that frees its resources on terminated can therefore rely on it after a failed
        // start too. The exit code is the errno value, ENOENT being 2.
        EXPECT_FALSE(app->run(false));
        EXPECT_EQ(app->getexit_code(), 2u);
        ASSERT_FALSE(app->getstderr_rec().empty());
        EXPECT_EQ(app->getstderr_rec().back(), platform::errno_text(ENOENT));
        EXPECT_EQ(app->Getterm_reason(), termreason_none);
        EXPECT_EQ(app->getstate(), runapp_terminated);
        EXPECT_EQ(sink->events, (std::vector<std::string>{"about_to_start", "terminated"}));
    }
    {
        SCOPED_TRACE("ended by a signal it was not sent by the runner");
        // $$ is the shell's own pid, so it signals itself. The code becomes 128 + 15 = 143, and
        // the reason stays exited because the runner did not do the killing.
        auto app = new_run_app({"sh", "-c", "kill -TERM $$"});
        EXPECT_FALSE(app->run(false));
        EXPECT_EQ(app->getexit_code(), 128u + SIGTERM);
        EXPECT_EQ(app->Getterm_reason(), termreason_exited);
    }
    {
        SCOPED_TRACE("command line above the limit");
        // The limit applies to the joined line, not to one argument: 9 characters of /bin/true, a
        // blank and 32766 times x make the 32776 in the message.
        auto app = new_run_app({"/bin/true", std::string(kMaxCommandLine, 'x')});
        EXPECT_FALSE(app->run(false));
        EXPECT_EQ(app->getexit_code(), 24u);
        EXPECT_EQ(app->getstderr_rec().back(), "Command line is too long (32776). Limit is 32766");
    }
}

// UndefinedBehaviorSanitizer's check of a virtual call opens a pipe to probe
// the object's memory; with every descriptor taken it cannot, and reports a
// sound object as one of the wrong type. The run is called outside that check.
__attribute__((no_sanitize("vptr"))) bool run_without_descriptors(IRunApp& app) { return app.run(false); }

// A run needs its kill event and its pipes only from its start: without a
// free descriptor for them the run fails with the system's reason, nothing
// raised.
TEST(RunApp, DescriptorsThatCannotBeHadFailTheRun) {
    for (const int left : {1, 0}) {  // room for the kill event, not the pipes; for nothing
        SCOPED_TRACE(left);
        auto app = new_run_app({"/bin/true"});
        // Starts as true so that the check below passes only if the run really returned false.
        bool ok = true;
        {
            // The shortage is confined to this block; the checks after it may need descriptors
            // themselves, for example to print a failure.
            orvid::test::FewDescriptorsLeft few(left);
            ASSERT_TRUE(few.lowered());
            ok = run_without_descriptors(*app);
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(app->getexit_code(), 0u);
        ASSERT_FALSE(app->getstderr_rec().empty());
        EXPECT_EQ(app->getstderr_rec().back(), platform::errno_text(EMFILE));
    }
}

// Runners made long before they run (the queued jobs of a list of thousands
// of rows) hold no descriptor; one that ran holds none after its end.
TEST(RunApp, ARunnerHoldsDescriptorsOnlyWhileItRuns) {
    const int before = orvid::test::open_descriptor_count();
    std::vector<std::shared_ptr<IRunApp>> waiting;
    // With 200 runners even a single descriptor held by each would go far beyond the allowance of
    // 5.
    for (int i = 0; i < 200; ++i) waiting.push_back(new_run_app({"/bin/true"}));
    // Other tests' threads of this process may hold a file for a moment.
    EXPECT_LT(orvid::test::open_descriptor_count() - before, 5);
    ASSERT_TRUE(waiting.front()->run(false));
    EXPECT_LT(orvid::test::open_descriptor_count() - before, 5);
}

TEST(RunApp, TimeOutKillsWith1460) {
    auto app = new_run_app({"sleep", "5"});
    // The limit is in milliseconds: the run must end after about one second, well before the five
    // of sleep.
    app->Setrun_timeout(1000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(app->run(false));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(app->getexit_code(), kRunTimeoutExitCode);
    EXPECT_EQ(app->Getterm_reason(), termreason_timedout);
    // The lower bound shows that the limit was really waited for, with a little room for rounding;
    // the upper one that the run did not last until sleep ended by itself.
    EXPECT_GE(secs, 0.95);
    EXPECT_LT(secs, 4.0);
}

TEST(RunApp, KillDeliversTheLinesReadBeforeTerminated) {
    // Python buffers output that goes to a pipe, so without flush the three lines would stay in
    // the child during its long sleep and be lost with the kill.
    auto app = new_run_app({"python3", "-c",
                            "import sys,time\n"
                            "for i in range(3): print('line', i, flush=True)\n"
                            "time.sleep(30)\n"});
    app->Setline_split(true);
    auto sink = std::make_shared<RecordingSink>();
    app->register_sink(sink);
    ASSERT_TRUE(app->run(true));
    // The kill waits until all three lines have been read; otherwise the number delivered would
    // depend on timing.
    ASSERT_TRUE(sink->wait_for([&] { return sink->out.size() >= 3; }));
    // The 9 is the exit code that the run is to report, not a signal number.
    EXPECT_TRUE(app->kill(9));
    ASSERT_TRUE(sink->wait_terminated());
    EXPECT_EQ(app->getexit_code(), 9u);
    EXPECT_EQ(app->Getterm_reason(), termreason_killed);
    EXPECT_TRUE(app->killed());
    // The sink takes this count inside terminated, so a line delivered after that call would show
    // as a difference.
    EXPECT_EQ(sink->lines_at_terminated, 3u);
    EXPECT_EQ(sink->events.back(), "terminated");
    EXPECT_FALSE(app->kill(9)) << "nothing left to kill";
}

TEST(RunApp, OutputWrittenRightBeforeTheEndArrivesWhole) {
    // One MiB is more than a pipe holds by default, so the child can write its last part only as
    // the runner reads. It ends at once after that, which leaves the tail in the pipe when its end
    // is noticed; stopping there would lose bytes.
    auto app = new_run_app({"python3", "-c", "import os; os.write(1, b'x' * 1048576); os._exit(0)"});
    ASSERT_TRUE(app->run(false));
    std::string all = test::joined(app->getstdout_rec());
    EXPECT_EQ(all.size(), 1048576u);
    EXPECT_EQ(all.find_first_not_of('x'), std::string::npos);
}

TEST(RunApp, GrandchildHoldingThePipeDoesNotHangTheRun) {
    // The sleep in the background inherits standard output, so the pipe reports no end of file for
    // three seconds. The run has to go by the end of its own child, and still deliver the hi
    // written before it.
    auto app = new_run_app({"sh", "-c", "sleep 3 & echo hi"});
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->run(false));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(test::joined(app->getstdout_rec()), "hi\n");
    // Just under the three seconds of the grandchild, leaving a slow machine as much room as
    // possible.
    EXPECT_LT(secs, 2.9) << "the run waited for the grandchild";
}

TEST(RunApp, KillWhileAGrandchildHoldsThePipeKeepsTheExitCode) {
    // The program prints its pid and exits 0; a grandchild keeps writing to
    // the inherited pipe, so the run is still reading when the kill comes.
    auto app = new_run_app({"sh", "-c", "echo $$; (while :; do echo tick; sleep 0.05; done) & exit 0"});
    app->Setline_split(true);
    auto sink = std::make_shared<RecordingSink>();
    app->register_sink(sink);
    ASSERT_TRUE(app->run(true));
    std::string pid;
    ASSERT_TRUE(sink->wait_for([&] {
        if (sink->out.empty()) return false;
        // The first line is the shell's pid, as $$ is printed before the loop starts; its line end
        // is cut off below.
        pid = sink->out.front();
        return true;
    }));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    ASSERT_FALSE(pid.empty());
    // Reaped: its /proc entry is gone while the grandchild still writes.
    ASSERT_TRUE(test::eventually([&] { return access(("/proc/" + pid).c_str(), F_OK) != 0; }));
    // A limit of 0 only asks for the present state: the child is gone, yet the run must still be
    // reading.
    ASSERT_FALSE(sink->wait_terminated(0)) << "the run ended before the kill";
    // The call has two effects to tell apart: it reports false, since no child could be killed,
    // but it must still stop the reading, which the grandchild's endless output would keep going.
    EXPECT_FALSE(app->kill(9)) << "there was no child left to kill";
    ASSERT_TRUE(sink->wait_terminated(5)) << "the kill did not end the reading";
    // The program had already returned 0 by itself, so neither the code 9 nor the reason killed
    // may take its place.
    EXPECT_EQ(app->getexit_code(), 0u) << "the code the program returned was replaced";
    EXPECT_EQ(app->Getterm_reason(), termreason_exited);
    EXPECT_FALSE(app->killed());
}

// Whether pid names a live process (a zombie waiting for its reaper is not).
bool process_alive(pid_t pid) {
    std::string stat;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    stat.assign(buf, n);
    // The process name stands in parentheses and may contain one itself, so the search runs from
    // the end. In 123 (a) b) S 1 the last one is followed by a blank and then the state letter,
    // two places on.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(RunApp, ChildEndsWhenTheProgramIsKilled) {
    int out[2];
    // O_CLOEXEC keeps both ends out of children started elsewhere in the test process; a stray
    // copy of the write end would keep the pipe open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    orvid::test::ChildStdio io;
    io.out = out[1];
    // The probe is a program that starts a child of its own and prints that child's pid as its
    // first line.
    orvid::test::ChildProcess program = orvid::test::start_child({ORVID_ORPHAN_PROBE}, io);
    ::close(out[1]);
    // The write end of this process is closed by now; with it open the loop below could not see
    // the end of the pipe and would block if the probe ended without a line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const pid_t child = static_cast<pid_t>(std::atol(line.c_str()));
    // atol gives 0 for an empty or unreadable line. The check also matters because kill with pid 0
    // or a negative one would address whole process groups.
    ASSERT_GT(child, 0) << "the program did not report its child: \"" << line << "\"";
    // Whatever ends the test, the child does not run on.
    struct EndChild {
        pid_t pid;
        ~EndChild() {
            // Runs on an early return from a failed ASSERT as well. The check comes first because
            // the number of an ended process may be given to another.
            if (process_alive(pid)) ::kill(pid, SIGKILL);
        }
    } end_child {child};
    EXPECT_TRUE(process_alive(child)) << "the child ended before the program";
    // SIGKILL cannot be caught, so the program gets no chance to end its child itself; the child's
    // end must be arranged without its help.
    ASSERT_TRUE(program.signal(SIGKILL));
    ASSERT_NE(program.wait_exit(60), -1);
    // The child belongs to the killed program, not to this process, so it cannot be waited for and
    // its state is polled.
    const bool gone = test::eventually([&] { return !process_alive(child); }, 10);
    if (!gone) ::kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the child runs on after its program was killed";
}

// A killed child asleep in a call that its drive never answers cannot end:
// the run ends without it (child_left) instead of waiting, and the reaper
// reaps it once the call returns, so that it never stays a zombie.
TEST(RunApp, AKilledChildThatCannotEndIsLeftToTheReaper) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    // Declared after the folder and thus destroyed before it, so the drive goes before the folder
    // that contains its mount point.
    orvid::test::SilentFuse drive(dir.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    // stat asks the drive for the file's attributes and sleeps in the kernel until an answer
    // comes.
    auto app = new_run_app({"stat", drive.path() + "/clip.avi"});
    auto sink = std::make_shared<RecordingSink>();
    app->register_sink(sink);
    ASSERT_TRUE(app->run(true));
    // The kill must come only once the child is stuck in its call; before that it would end like
    // any other child.
    const pid_t child = drive.wait_caller(test::kChildDeadline);
    ASSERT_GT(child, 0) << "stat never asked the drive";
    ASSERT_TRUE(app->kill(9));
    // Bounded however long the drive holds the child: a run that waited for
    // it would end only at release().
    const bool ended = sink->wait_terminated(60);
    // Taken before release(), because afterwards the child can end and the answer would say
    // nothing about the time of the run's end.
    const bool left_asleep = process_alive(child);
    // Comes ahead of the assertions, so that a failing one does not leave the child asleep in the
    // drive.
    drive.release();
    ASSERT_TRUE(ended) << "the run waited for its killed child";
    EXPECT_TRUE(left_asleep) << "the child ended though its call was never answered";
    EXPECT_TRUE(app->child_left());
    // The run reports the kill as if the child had ended, though no exit status could be collected
    // at that time.
    EXPECT_EQ(app->getexit_code(), 9u);
    EXPECT_EQ(app->Getterm_reason(), termreason_killed);
    // A zombie keeps its entry in /proc until it is reaped.
    const auto gone = [&] { return ::access(("/proc/" + std::to_string(child)).c_str(), F_OK) != 0; };
    EXPECT_TRUE(test::eventually(gone, 60)) << "the child stays a zombie: nobody reaped it";
}

TEST(RunApp, NoDescriptorReachesAnotherChild) {
    // After printing its descriptors the child waits for a line, so it stays alive until the test
    // allows it to end and both children overlap.
    const char* lister =
        "import os,sys\n"
        "print(' '.join(sorted(os.listdir('/proc/self/fd'))), flush=True)\n"
        "sys.stdin.readline()\n";
    // Taken before the runners exist, so that what they leave open shows up in the comparison at
    // the end.
    const auto before = open_fds();
    auto a = new_run_app({"python3", "-c", lister});
    auto b = new_run_app({"python3", "-c", lister});
    auto sa = std::make_shared<RecordingSink>();
    auto sb = std::make_shared<RecordingSink>();
    a->register_sink(sa);
    b->register_sink(sb);
    // Both started from two threads at once, and both alive while listing.
    std::thread ta([&] { a->run(true); });
    std::thread tb([&] { b->run(true); });
    ta.join();
    tb.join();
    // Output may arrive in pieces; the line feed marks a complete list.
    ASSERT_TRUE(sa->wait_for([&] { return test::joined(sa->out).find('\n') != std::string::npos; }));
    ASSERT_TRUE(sb->wait_for([&] { return test::joined(sb->out).find('\n') != std::string::npos; }));
    // 0, 1, 2 and the descriptor of the listing itself.
    EXPECT_EQ(test::joined(sa->out), "0 1 2 3\n");
    EXPECT_EQ(test::joined(sb->out), "0 1 2 3\n");
    a->write_stdin("\n");
    b->write_stdin("\n");
    ASSERT_TRUE(sa->wait_terminated());
    ASSERT_TRUE(sb->wait_terminated());
    // Drops the test's own references, after which only the run threads can keep the runners
    // alive.
    a.reset();
    b.reset();
    // The run threads let their runners go just after terminated.
    EXPECT_TRUE(test::eventually([&] { return opened_since(before).empty(); }))
        << "a run left descriptors open:\n" << opened_since(before);
}

// A lock whose descriptor the child shares lasts as long as the child, also
// once the owner has closed its own copy; the child gets it as descriptor 3
// and nothing else besides its standard ones.
TEST(RunApp, SharedDescriptorKeepsItsLockWhileTheChildLives) {
    orvid::test::TempDir dir;
    const std::string lock = dir.file("run.lock");
    int32_t status = 0;
    const int fd = platform::lock_file_try(lock, true, status);
    ASSERT_GE(fd, 0);
    const char* lister =
        "import os,sys\n"
        "print(' '.join(sorted(os.listdir('/proc/self/fd'))), flush=True)\n"
        "sys.stdin.readline()\n";
    auto app = new_run_app({"python3", "-c", lister});
    auto sink = std::make_shared<RecordingSink>();
    // The callback comes before the child is made, so a descriptor set here still reaches it.
    sink->on_about_to_start = [fd](const std::shared_ptr<IRunApp>& a) { a->Setshared_fd(fd); };
    app->register_sink(sink);
    ASSERT_TRUE(app->run(true));
    ASSERT_TRUE(sink->wait_for([&] { return test::joined(sink->out).find('\n') != std::string::npos; }));
    EXPECT_EQ(test::joined(sink->out), "0 1 2 3 4\n") << "the shared descriptor and the listing's own";
    // Closing the owner's copy must not free the lock, since the child's copy refers to the same
    // open file.
    platform::lock_file_close(fd);
    EXPECT_TRUE(platform::lock_file_is_held(lock)) << "the child holds it now";
    app->write_stdin("\n");
    ASSERT_TRUE(sink->wait_terminated());
    EXPECT_FALSE(platform::lock_file_is_held(lock)) << "and lets it go when it ends";
}

TEST(RunApp, EnvironmentOfTheChild) {
    {
        SCOPED_TRACE("no entries: the parent's environment");
        auto app = new_run_app({"/usr/bin/env"});
        ASSERT_TRUE(app->run(false));
        EXPECT_NE(test::joined(app->getstdout_rec()).find("PATH="), std::string::npos);
    }
    {
        SCOPED_TRACE("one entry without merge: that entry only");
        auto app = new_run_app({"/usr/bin/env"});
        EXPECT_EQ(app->add_environment("OrvidVar", "1"), 1);
        // Adding the same name again replaces the value and the count stays 1. The exact
        // comparison below also proves that nothing of the parent's environment came along.
        EXPECT_EQ(app->add_environment("OrvidVar", "2"), 1);
        ASSERT_TRUE(app->run(false));
        EXPECT_EQ(test::joined(app->getstdout_rec()), "OrvidVar=2\n");
        // reset(false) makes the runner ready again but keeps the entries; reset(true), further
        // down, drops them as well.
        app->reset(false);
        EXPECT_EQ(app->getenv().size(), 1u);
        app->reset(false);
    }
    {
        SCOPED_TRACE("merged: the entry beside the parent's, names unchanged");
        auto app = new_run_app({"/usr/bin/env"});
        app->add_environment("OrvidVar", "x");
        // Without this the single entry would be the child's whole environment, as in the block
        // above.
        app->Setmerge_env(true);
        ASSERT_TRUE(app->run(false));
        std::string out = test::joined(app->getstdout_rec());
        EXPECT_NE(out.find("OrvidVar=x\n"), std::string::npos);
        EXPECT_NE(out.find("PATH="), std::string::npos);
        EXPECT_TRUE(app->reset(true));
        EXPECT_TRUE(app->getenv().empty());
    }
}

TEST(RunApp, WorkingFolderAndArgsFromAboutToStart) {
    orvid::test::TempDir dir;
    // /bin/false would make the run return false, so success proves that the arguments set in
    // about_to_start are the ones used.
    auto app = new_run_app({"/bin/false"}, "", dir.str());
    auto sink = std::make_shared<RecordingSink>();
    sink->on_about_to_start = [](const std::shared_ptr<IRunApp>& a) { a->Setargs({"/bin/pwd"}); };
    app->register_sink(sink);
    ASSERT_TRUE(app->run(false));
    EXPECT_EQ(test::joined(app->getstdout_rec()), dir.str() + "\n");
}

TEST(RunApp, ResetRearmsWaitAppStop) {
    auto app = new_run_app({"sh", "-c", "exit 3"});
    app->Setid(11);
    app->run(false);
    int64_t id = 0, tag = 0;
    ERunAppTerminationReason reason{};
    uint32_t code = 0;
    // The run is over, so this returns without blocking and hands out the id set before it
    // together with the exit code.
    app->WaitAppStop(id, tag, reason, code);
    EXPECT_EQ(id, 11);
    EXPECT_EQ(code, 3u);

    ASSERT_TRUE(app->reset(false));
    // read holds the child until the test sends a line, which gives time for the checks that need
    // a running program.
    app->Setargs({"sh", "-c", "read x; exit 5"});
    auto sink = std::make_shared<RecordingSink>();
    app->register_sink(sink);
    ASSERT_TRUE(app->run(true));
    // Two events, about_to_start and started, mean that the child exists.
    ASSERT_TRUE(sink->wait_for([&] { return sink->events.size() >= 2; })) << "started";
    EXPECT_TRUE(app->run(true)) << "a second run while running is a no-op";
    EXPECT_FALSE(app->reset(false)) << "no reset while running";
    // Waits on a thread of its own, since the line that lets the child end is sent from this one.
    // A signal left over from the first run would let the wait return early, without the code 5.
    auto waited = std::async(std::launch::async, [&] {
        int64_t i, t;
        ERunAppTerminationReason r;
        uint32_t c = 0;
        app->WaitAppStop(i, t, r, c);
        return c;
    });
    ASSERT_TRUE(app->write_stdin("go\n"));
    EXPECT_EQ(waited.get(), 5u) << "WaitAppStop answered for the earlier run";
}

TEST(RunApp, SinkRegistration) {
    struct OnlyLines : IAppStdHandleSink {
        void stdout_lines(const std::shared_ptr<IRunApp>&, const TLines&) override {}
        void stderr_lines(const std::shared_ptr<IRunApp>&, const TLines&) override {}
    };
    struct Neither {
        virtual ~Neither() = default;
    };
    auto app = new_run_app({"/bin/true"});
    auto both = std::make_shared<RecordingSink>();
    // The result is the number of roles the object was taken for: 2 for both interfaces, 1 for the
    // line sink alone, 0 for neither. Once the runner has run without a reset, as at the end of
    // this test, it is -1 and nothing is registered.
    EXPECT_EQ(app->register_sink(both), 2);
    EXPECT_EQ(app->register_sink(std::make_shared<Neither>()), 0);
    EXPECT_EQ(app->register_sink(std::make_shared<OnlyLines>()), 1);
    // Returns the sink it replaces. This is still the first one, because registering an object for
    // lines only left the start/stop role alone.
    auto prev = app->register_startstop_sink(nullptr);
    EXPECT_EQ(prev, both) << "the start/stop sink stayed";
    EXPECT_EQ(app->register_startstop_sink(both), nullptr);
    app->run(false);
    EXPECT_EQ(app->register_sink(both), -1);
    EXPECT_EQ(both->events, (std::vector<std::string>{"about_to_start", "started", "terminated"}));
}

TEST(RunApp, SignalsAndScheduledKill) {
    {
        SCOPED_TRACE("Ctrl-C is SIGINT");
        auto app = new_run_app({"python3", "-c",
                                "import signal,sys,time\n"
                                "signal.signal(signal.SIGINT, lambda *a: sys.exit(42))\n"
                                "print('ready', flush=True)\n"
                                // Short sleeps: a signal that lands just before a
                                // sleep starts is handled at the next one.
                                "for i in range(600): time.sleep(0.05)\n"});
        auto sink = std::make_shared<RecordingSink>();
        app->register_sink(sink);
        EXPECT_FALSE(app->GenerateCtrlC()) << "not running yet";
        ASSERT_TRUE(app->run(true));
        // The line ready is printed after the handler is installed; an earlier SIGINT would end
        // Python in its default way and not with 42.
        ASSERT_TRUE(sink->wait_for([&] { return !sink->out.empty(); }));
        // A stopped process does not get to run its handler, so the 42 below also shows that
        // resuming worked.
        EXPECT_TRUE(app->suspend_process());
        EXPECT_TRUE(app->resume_process());
        EXPECT_TRUE(app->GenerateCtrlC());
        ASSERT_TRUE(sink->wait_terminated());
        EXPECT_EQ(app->getexit_code(), 42u);
    }
    {
        SCOPED_TRACE("Ctrl-Break is SIGTERM");
        auto app = new_run_app({"sleep", "30"});
        auto sink = std::make_shared<RecordingSink>();
        app->register_sink(sink);
        ASSERT_TRUE(app->run(true));
        ASSERT_TRUE(sink->wait_for([&] { return app->getis_running(); }));
        EXPECT_TRUE(app->GenerateCtrlBreak());
        ASSERT_TRUE(sink->wait_terminated());
        // sleep has no handler for the signal and dies of it, hence 128 + 15 = 143.
        EXPECT_EQ(app->getexit_code(), 128u + SIGTERM);
    }
    {
        SCOPED_TRACE("schedule_kill");
        auto app = new_run_app({"sleep", "30"});
        auto sink = std::make_shared<RecordingSink>();
        app->register_sink(sink);
        ASSERT_TRUE(app->run(true));
        ASSERT_TRUE(sink->wait_for([&] { return app->getis_running(); }));
        std::promise<uint8_t> done;
        // The callback gets 2 when the process was killed. Waiting on the future also keeps the
        // promise, which the callback uses by reference, alive until it has been set.
        EXPECT_TRUE(app->schedule_kill(0, [&](const std::shared_ptr<IRunApp>&, uint8_t r) { done.set_value(r); }, 7));
        EXPECT_EQ(done.get_future().get(), 2);
        ASSERT_TRUE(sink->wait_terminated());
        EXPECT_EQ(app->getexit_code(), 7u);
        std::promise<uint8_t> late;
        // With nothing left to kill the call returns false but still calls back, with 0, so an
        // owner that waits for the answer is not left hanging.
        EXPECT_FALSE(app->schedule_kill(0, [&](const std::shared_ptr<IRunApp>&, uint8_t r) { late.set_value(r); }, 7));
        EXPECT_EQ(late.get_future().get(), 0);
    }
}

TEST(RunApp, GlueWatchesARunningProcess) {
    {
        SCOPED_TRACE("our own child, killed with a code");
        orvid::test::ChildProcess sleeper = orvid::test::start_child({"sleep", "30"});
        const pid_t pid = sleeper.pid();
        // No arguments are needed, since glue attaches to a running process by its pid instead of
        // starting one.
        auto app = new_run_app({});
        auto sink = std::make_shared<RecordingSink>();
        app->register_sink(sink);
        // With true the call returns while the process is still being watched; with false, as
        // below, it returns after the end.
        ASSERT_TRUE(app->glue(static_cast<uint32_t>(pid), true));
        ASSERT_TRUE(sink->wait_for([&] { return app->getis_running(); }));
        EXPECT_TRUE(app->kill(7));
        ASSERT_TRUE(sink->wait_terminated());
        EXPECT_EQ(app->getexit_code(), 7u);
        // The exit status can be collected only once, and it must still be there for the test,
        // which is the real parent.
        EXPECT_NE(sleeper.wait_exit(60), -1) << "glue must not reap a child it did not start";
    }
    {
        SCOPED_TRACE("a process that is not our child: its end reads as exit code 0");
        std::string out;
        // The shell ends at once and leaves sleep behind, no longer a child of anyone here. Its
        // output is redirected so that the capture does not have to wait for it to close the pipe.
        ASSERT_EQ(orvid::test::run_capture({"sh", "-c", "sleep 1 >/dev/null 2>&1 & echo $!"}, &out), 0);
        auto app = new_run_app({});
        EXPECT_TRUE(app->glue(static_cast<uint32_t>(std::stoul(out)), false));
        // Only a parent can read an exit status, so for a foreign process the end is all that can
        // be learned.
        EXPECT_EQ(app->getexit_code(), 0u);
        EXPECT_EQ(app->Getterm_reason(), termreason_exited);
    }
    {
        SCOPED_TRACE("a process that does not exist");
        orvid::test::ChildProcess gone = orvid::test::start_child({"true"});
        // Once the child has been waited for, its pid names no process any more, which a zombie's
        // still would.
        ASSERT_NE(gone.wait_exit(60), -1);
        const pid_t pid = gone.pid();
        auto app = new_run_app({});
        auto sink = std::make_shared<RecordingSink>();
        app->register_sink(sink);
        EXPECT_FALSE(app->glue(static_cast<uint32_t>(pid), false));
        EXPECT_NE(app->getexit_code(), 0u);
        EXPECT_EQ(app->getstderr_rec().back(), platform::errno_text(ESRCH));
        // The same order as for a missing program: the end is reported even though nothing was
        // ever watched.
        EXPECT_EQ(sink->events, (std::vector<std::string>{"about_to_start", "terminated"}));
    }
}

}  // namespace
}  // namespace orvid::proc
