// layer: gui
// A folder of 1,000 and of 10,000 video files dropped on the main window of
// the program as main wires it (the scenarios' in-process start: offscreen,
// private XDG folders, the real repository, tasks and queues, Debian's
// ffprobe and ffmpeg), then the program ended and started again with those
// rows restored from its records. Measured: the time until every row shows
// and until every analysis has ended, the end's time (its records written),
// the most descriptors, threads and resident memory the process held
// meanwhile, the memory each row costs, and the window's worst answer time
// (how late a 10 ms timer on the window's thread fired). The files are hard
// links of one tiny clip.
//
// The limit of open files is the one the benchmark is started with (for
// example `ulimit -n 1024`); ORVID_BENCH_ROWS=1000,10000 (the default)
// chooses the folders; ORVID_BENCH_ANALYSES_SECONDS (default 3600) bounds the
// wait for the analyses (ffprobe's runs, four at a time, take most of it):
// past it the analyses ended so far are counted and the program is ended.
// A failed run stops the benchmark with an error, never a figure: rows that
// never all show, an analysis that fails, a restart that does not bring
// every row back.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/ffmpeg/program_in_process.h"

using namespace orvid;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the listing's own
}

// "Threads:" and "VmRSS:" (kB) of /proc/self/status.
void status_figures(int& threads, long& rss_kb) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
    }
}

long heap_bytes() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

// The process's descriptors, threads and resident memory, sampled every
// 20 ms on a thread of its own; the highest of each since reset.
class Sampler {
public:
    Sampler() : thread_([this] { loop(); }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    void reset() {
        std::lock_guard g(mu_);
        fds_ = threads_ = 0;
        rss_kb_ = 0;
    }
    void peaks(int& fds, int& threads, long& rss_kb) {
        std::lock_guard g(mu_);
        fds = fds_;
        threads = threads_;
        rss_kb = rss_kb_;
    }

private:
    void loop() {
        while (!stop_) {
            const int fds = open_descriptors();
            int threads = 0;
            long rss = 0;
            status_figures(threads, rss);
            {
                std::lock_guard g(mu_);
                fds_ = std::max(fds_, fds);
                threads_ = std::max(threads_, threads);
                rss_kb_ = std::max(rss_kb_, rss);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::mutex mu_;
    int fds_ = 0, threads_ = 0;
    long rss_kb_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How late a 10 ms timer on the window's thread fires at worst: the longest
// the window kept an event (a click, a repaint) waiting.
class Lateness {
public:
    Lateness() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double late = std::chrono::duration<double, std::milli>(now - last_).count() - 10.0;
            worst_ = std::max(worst_, late);
            last_ = now;
        });
    }
    void start() {
        worst_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    double stop() {
        timer_.stop();
        return worst_;
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    double worst_ = 0;
};

// Runs the window's loop (as the program's own loop does) until done holds,
// looking every 50 ms, or the seconds pass; true when it held.
bool run_until(const std::function<bool()>& done, int seconds) {
    QEventLoop loop;
    QTimer look;
    look.setInterval(50);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    bool held = false;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if ((held = done()) || Clock::now() > until) loop.quit();
    });
    look.start();
    if (!(held = done())) loop.exec();
    return held;
}

// Every task's analysis has ended (none new, queued or running), counted off
// the window's thread so that the count does not add to its answer time.
class AnalysesEnded {
public:
    explicit AnalysesEnded(std::shared_ptr<engine::Tffmpeg_conversion_repo> repo, size_t expected)
        : repo_(std::move(repo)), expected_(expected), thread_([this] { loop(); }) {}
    // Its end is joined on the window's thread while the lateness is
    // measured: the count's pause is cut short, and a count under way stops
    // at the next task, so that the join does not show as a late answer.
    ~AnalysesEnded() {
        {
            std::lock_guard g(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool ended() const { return ended_; }

private:
    void loop() {
        while (!stop_ && !ended_) {
            const auto tasks = repo_->tasks();
            size_t done = 0;
            for (const auto& t : tasks) {
                if (stop_) return;
                const auto s = t->get_state();
                if (s != engine::task_new && s != engine::task_probe_queued && s != engine::task_probing &&
                    s != engine::task_drive_wait)
                    ++done;
            }
            ended_ = tasks.size() == expected_ && done == expected_;
            std::unique_lock l(mu_);
            wake_.wait_for(l, std::chrono::milliseconds(100), [this] { return stop_.load(); });
        }
    }
    std::shared_ptr<engine::Tffmpeg_conversion_repo> repo_;
    size_t expected_;
    std::atomic<bool> stop_{false}, ended_{false};
    std::mutex mu_;
    std::condition_variable wake_;
    std::thread thread_;
};

int list_rows(orvid::test::InProcessProgram& program) {
    return program.main_form ? program.main_form->LbConvert()->count() : 0;
}

void BM_DropFolder(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    orvid::test::offscreen_app();
    orvid::test::InProcessHome home;
    const std::string folder = home.media("folder");
    std::filesystem::create_directories(folder);
    const std::string clip = home.file("clip.mkv");
    std::string out;
    if (orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", clip},
                                 &out) != 0) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    char name[32];
    for (int i = 0; i < rows; ++i) {
        std::snprintf(name, sizeof name, "/clip%05d.mkv", i);
        std::filesystem::create_hard_link(clip, folder + name);
    }
    Sampler sampler;
    Lateness lateness;
    for (auto _ : state) {
        orvid::test::InProcessProgram program("{3A9C6E15-7B2D-4E80-A5F1-0C8D2B4E6F97}");
        if (!program.start()) {
            state.SkipWithError("the program did not start");
            return;
        }
        int threads_before = 0;
        long rss_before = 0;
        status_figures(threads_before, rss_before);
        const long heap_before = heap_bytes();
        const int fds_before = open_descriptors();

        // The drop, and its rows.
        sampler.reset();
        lateness.start();
        const auto t0 = Clock::now();
        if (!orvid::test::drop_paths(program.main_form, {folder})) {
            state.SkipWithError("the window refused the drop");
            return;
        }
        double rows_s = -1, analyses_s = -1;
        {
            AnalysesEnded analysed(program.repo, static_cast<size_t>(rows));
            if (run_until([&] { return list_rows(program) == rows; }, 1800)) rows_s = seconds_since(t0);
            const char* cap = std::getenv("ORVID_BENCH_ANALYSES_SECONDS");
            if (run_until([&] { return analysed.ended(); }, cap && *cap ? std::atoi(cap) : 3600))
                analyses_s = seconds_since(t0);
        }
        // The thumbnails that the last analyses started end too.
        run_until([] { return false; }, 3);
        int failed = 0, analysed_ok = 0;
        for (const auto& t : program.repo->tasks()) {
            const auto s = t->get_state();
            if (s == engine::task_ready)
                ++analysed_ok;
            else if (s != engine::task_new && s != engine::task_probe_queued && s != engine::task_probing)
                ++failed;
        }
        const double stopped_s = seconds_since(t0);
        // The rows a restart brings back: every row, analysed or not (one
        // not analysed yet is restored from its settings record).
        const int restored = rows;
        const double worst_ms = lateness.stop();
        int peak_fds = 0, peak_threads = 0;
        long peak_rss = 0;
        sampler.peaks(peak_fds, peak_threads, peak_rss);
        int threads_after = 0;
        long rss_after = 0;
        status_figures(threads_after, rss_after);
        const long heap_after = heap_bytes();

        // The restart, its rows restored from the records.
        program.stop();
        const double end_s = program.end_seconds();
        sampler.reset();
        lateness.start();
        const auto t1 = Clock::now();
        double restart_rows_s = -1;
        orvid::test::InProcessProgram again("{3A9C6E15-7B2D-4E80-A5F1-0C8D2B4E6F97}");
        again.launch();
        if (!again.open()) {
            state.SkipWithError("the program did not start again");
            return;
        }
        if (run_until([&] { return again.main_form->ready() && list_rows(again) >= restored; }, 600))
            restart_rows_s = seconds_since(t1);
        else
            std::fprintf(stderr, "restart: window ready %d, %d rows\n", int(again.main_form->ready()), list_rows(again));
        again.repo = std::dynamic_pointer_cast<engine::Tffmpeg_conversion_repo>(again.main_form->repo());
        run_until([&] { return again.restored_looked(); }, 600);
        run_until([] { return false; }, 3);
        const int restart_rows = list_rows(again);
        const double restart_worst_ms = lateness.stop();
        int restart_fds = 0, restart_threads = 0;
        long restart_rss = 0;
        sampler.peaks(restart_fds, restart_threads, restart_rss);
        again.stop();
        if (rows_s < 0 || failed > 0 || restart_rows_s < 0 || restart_rows != rows) {
            std::fprintf(stderr, "%d files: rows shown %s, %d analysed, %d failed; restart: %d rows\n", rows,
                         rows_s < 0 ? "never all" : "all", analysed_ok, failed, restart_rows);
            state.SkipWithError(rows_s < 0          ? "the rows never all showed"
                                : failed > 0        ? "analyses failed"
                                                    : "the restart did not bring every row back");
            break;
        }

        state.counters["rows_s"] = rows_s;
        state.counters["analyses_s"] = analyses_s;
        state.counters["analysed"] = analysed_ok;
        state.counters["analyses_failed"] = failed;
        state.counters["ended_at_s"] = stopped_s;
        state.counters["rows_restored"] = restart_rows;
        state.counters["end_s"] = end_s;
        state.counters["fds_idle"] = fds_before;
        state.counters["fds_peak"] = peak_fds;
        state.counters["threads_peak"] = peak_threads;
        state.counters["threads_after"] = threads_after;
        state.counters["rss_peak_MB"] = peak_rss / 1024.0;
        state.counters["rss_per_row_KB"] = double(rss_after - rss_before) / rows;
        state.counters["heap_per_row_KB"] = double(heap_after - heap_before) / 1024.0 / rows;
        state.counters["worst_late_ms"] = worst_ms;
        state.counters["restart_rows_s"] = restart_rows_s;
        state.counters["restart_fds_peak"] = restart_fds;
        state.counters["restart_threads_peak"] = restart_threads;
        state.counters["restart_rss_peak_MB"] = restart_rss / 1024.0;
        state.counters["restart_worst_late_ms"] = restart_worst_ms;
    }
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    state.SetLabel("open files limit " + std::to_string(lim.rlim_cur));
}

void folder_sizes(benchmark::internal::Benchmark* b) {
    const char* env = std::getenv("ORVID_BENCH_ROWS");
    std::stringstream in(env && *env ? env : "1000,10000");
    std::string n;
    while (std::getline(in, n, ','))
        if (!n.empty()) b->Arg(std::atoi(n.c_str()));
}

}  // namespace

BENCHMARK(BM_DropFolder)->Apply(folder_sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
