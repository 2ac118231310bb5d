// layer: proc
// The child-process runner beside a bare posix_spawn + waitpid of the same
// program, and the output capture's line splitting of ffmpeg-like standard
// error, both through a real child writing into the pipes and in memory. A
// child that does not start or exits with an error, or a capture that did
// not get every line, stops the benchmark with an error.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "proc/output_capture.h"
#include "proc/run_app.h"

using namespace orvid::proc;

// Handed to both bare spawns below, so those children get the benchmark's own environment.
extern char** environ;

// Each pass builds a new runner, so its construction and teardown are timed along with the child.
// The exit code is read only once run has succeeded.
static void BM_run_app_true(benchmark::State& state) {
    for (auto _ : state) {
        auto app = new_run_app({"/bin/true"});
        if (!app->run(false) || app->getexit_code() != 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
}
// Real time is reported because the parent mostly waits for the child, which its own CPU time
// would not show.
BENCHMARK(BM_run_app_true)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_posix_spawn_waitpid_true(benchmark::State& state) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int st = 0;
        // The order of the tests matters: pid is set only by a successful spawn, and WEXITSTATUS
        // means something only after WIFEXITED holds. posix_spawn returns an error number, not -1,
        // hence the comparison with 0.
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &st, 0) != pid ||
            !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
    }
}
BENCHMARK(BM_posix_spawn_waitpid_true)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace {

// 4 MiB of what ffmpeg writes to standard error during a conversion: progress
// lines ended by CR between log lines ended by LF.
std::string ffmpeg_like_block() {
    std::string s;
    int frame = 0;
    while (s.size() < (4u << 20)) {
        char line[256];
        // Frame 30, for example, gives size 90kB and time 00:00:01.20: 30 / 25 is 1 second, and
        // the remaining 5 frames count 4 hundredths each.
        int n = std::snprintf(line, sizeof line,
                              "frame=%5d fps= 25 q=28.0 size=   %6dkB time=00:00:%02d.%02d bitrate=1677.7kbits/s "
                              "speed=1.01x    \r",
                              frame, frame * 3, (frame / 25) % 60, frame % 25 * 4);
        s.append(line, static_cast<size_t>(n));
        // Frames 0, 10, 20 and so on add an LF line, so about one line in eleven ends in LF and
        // the rest in CR.
        if (frame % 10 == 0) {
            n = std::snprintf(line, sizeof line,
                              "[libx264 @ 0x55d5c0a1b2c0] frame I:%d Avg QP:20.00 size: 12345 mb I I16..4: 10.0%%\n",
                              frame);
            s.append(line, static_cast<size_t>(n));
        }
        ++frame;
    }
    return s;
}

// The lines the capture makes of `repeats` copies of block, as the in-memory
// split cuts them.
size_t lines_of(const std::string& block, int repeats) {
    // One frag serves all the copies, so what the splitter keeps at the end of one copy carries
    // into the next, as in a continuous stream.
    TFragEntry frag;
    std::vector<std::string> lines;
    size_t n = 0;
    for (int r = 0; r < repeats; ++r) {
        lines.clear();
        split_output_chunk(block, frag, lines);
        n += lines.size();
    }
    return n;
}

// Adds up the lines of both streams and drops their text. The count is atomic, so it holds
// whichever thread delivers the lines.
class CountingSink : public IAppStdHandleSink {
public:
    void stdout_lines(const std::shared_ptr<IRunApp>&, const TLines& lines) override { count += lines.size(); }
    void stderr_lines(const std::shared_ptr<IRunApp>&, const TLines& lines) override { count += lines.size(); }
    std::atomic<size_t> count{0};
};

}  // namespace

static void BM_capture_256MiB_from_child(benchmark::State& state) {
    const std::string block = ffmpeg_like_block();
    char path[] = "/tmp/orvid_bench_stderr_XXXXXX";
    int fd = mkstemp(path);
    // The whole block must go out in one write; a short write counts as a failure too.
    if (fd < 0 || write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        state.SkipWithError("temp file");
        return;
    }
    close(fd);
    // The block passes 4 MiB by less than one frame's text, so the division rounds down to 63
    // copies, about 252 MiB.
    const int repeats = static_cast<int>((256u << 20) / block.size());
    // The argument after the script of `sh -c` becomes its $0, so the path reaches cat without
    // being pasted into the script.
    const std::string script = "i=0; while [ $i -lt " + std::to_string(repeats) + " ]; do cat \"$0\" >&2; i=$((i+1)); done";
    const size_t expected = lines_of(block, repeats);
    size_t lines = 0;
    for (auto _ : state) {
        auto app = new_run_app({"sh", "-c", script, path});
        app->Setline_split(true);
        app->Setrecord_stdout(false);
        app->Setrecord_stderr(false);
        // A new sink for each run starts the count at zero.
        auto sink = std::make_shared<CountingSink>();
        app->register_sink(sink);
        if (!app->run(false) || app->getexit_code() != 0) {
            state.SkipWithError("run failed");
            break;
        }
        // Read as soon as run returns, so the check below relies on every line having been
        // delivered by then.
        lines = sink->count;
        // Within one line: the last may be cut where a chunk ended.
        if (lines + 1 < expected || lines > expected + 1) {
            state.SkipWithError(("the capture got " + std::to_string(lines) + " lines of " +
                                 std::to_string(expected)).c_str());
            break;
        }
    }
    // Only now, since each run's cat opens the file by name.
    unlink(path);
    // Uses the real size of the copies, not the nominal 256 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * repeats * static_cast<int64_t>(block.size()));
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_capture_256MiB_from_child)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same child with its standard error on a plain pipe that is
// read until end of file and only counted (no lines made).
static void BM_plain_pipe_256MiB_from_child(benchmark::State& state) {
    const std::string block = ffmpeg_like_block();
    char path[] = "/tmp/orvid_bench_stderr_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        state.SkipWithError("temp file");
        return;
    }
    close(fd);
    const int repeats = static_cast<int>((256u << 20) / block.size());
    const std::string script = "i=0; while [ $i -lt " + std::to_string(repeats) + " ]; do cat \"$0\" >&2; i=$((i+1)); done";
    std::string buf(65536, '\0');
    size_t expected_lf = 0;
    // Only LF is counted here; the progress lines, ended by CR, add nothing to the expected
    // figure.
    for (char c : block) expected_lf += c == '\n';
    expected_lf *= static_cast<size_t>(repeats);
    for (auto _ : state) {
        int p[2];
        if (pipe(p) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard error becomes the pipe's write end, and the read end is closed in
        // the child, which has no use for it.
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), path,
                        nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write end before reading: while it stays open, read never
        // reports end of file and the loop below would hang.
        close(p[1]);
        if (spawned != 0) {
            close(p[0]);
            state.SkipWithError("spawn failed");
            break;
        }
        size_t lf = 0;
        // A read error ends the loop just as end of file does; the LF total compared below then
        // shows the missing part.
        for (ssize_t n; (n = read(p[0], buf.data(), buf.size())) > 0;)
            for (ssize_t i = 0; i < n; ++i) lf += buf[static_cast<size_t>(i)] == '\n';
        close(p[0]);
        // The child is waited for only after the pipe is drained; the other way round it would
        // block on a full pipe and never exit.
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || lf != expected_lf) {
            state.SkipWithError("the child failed or its output was cut short");
            break;
        }
    }
    unlink(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * repeats * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_plain_pipe_256MiB_from_child)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_split_in_memory(benchmark::State& state) {
    const std::string block = ffmpeg_like_block();
    std::vector<std::string> lines;
    for (auto _ : state) {
        // A fresh frag for each pass, so no partial line left by the previous pass leaks into this
        // one.
        TFragEntry frag;
        // Chunks of 32 KiB cut lines at arbitrary places, which makes the splitter join pieces
        // through frag. The last chunk is shorter, as the block is not a multiple of 32 KiB.
        for (size_t off = 0; off < block.size(); off += 32768) {
            std::string_view chunk(block.data() + off, std::min<size_t>(32768, block.size() - off));
            float pct;
            // The progress parsing is part of the measured time; DoNotOptimize keeps its otherwise
            // unused result from being discarded.
            benchmark::DoNotOptimize(parse_progress(chunk, pct));
            // Clearing keeps the vector's capacity, so later chunks seldom pay for growing it.
            lines.clear();
            split_output_chunk(chunk, frag, lines);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
// No child is involved, so the library picks the number of passes and CPU time is a fair measure.
BENCHMARK(BM_split_in_memory)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
