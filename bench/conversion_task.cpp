// layer: engine
// Conversions through the conversion task (repository, convert queue, start
// gate, task, output reading, preview, judgement) against the same ffmpeg
// argument vector spawned directly; and two and four mp4_safe conversions at
// once through tasks against the same conversions one after another; and N
// conversions at once through the engine's start gate against the same N
// run directly, with the gate's 2 s spacing and all at once.
//
// The engine folder holds a wrapper of the installed ffmpeg that offers only
// libx264 and ac3 (so preparing the engine tests two encoders) and writes the
// arguments of each conversion to a file, so that the direct run gets exactly
// the task's argument vector, with files of its own: its output, and its
// preview stream, in a folder of the direct runs instead of the task's
// working file and socket. A direct run that wrote under the task's working
// name would leave a file there that the task's next run must not take for
// its own, and that run would fail.
//
// A failed run on either side (a task that does not end converted, ffmpeg
// exiting with an error or leaving no output, a conversion the wrapper did
// not record) stops the benchmark with an error: it is never a figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "engine/conversion_task.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "log/log_module.h"
#include "settings/orvid_settings.h"

using namespace orvid::engine;
namespace fsys = std::filesystem;
using clk = std::chrono::steady_clock;

extern char** environ;

namespace {

// Starts argv with nothing to read and its output thrown away; -1 when it
// could not start.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit code of a child started by spawn_quiet; -1 when it did not start
// or was ended by a signal.
int wait_exit(pid_t pid) {
    if (pid <= 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int spawn_wait(const std::vector<std::string>& argv) { return wait_exit(spawn_quiet(argv)); }

std::string joined(const std::vector<std::string>& argv) {
    std::string all;
    for (auto& a : argv) all += (all.empty() ? "" : " ") + a;
    return all;
}

const char* state_name(EconversionTaskState s) {
    switch (s) {
        case task_converted: return "converted";
        case task_convert_failed: return "convert failed";
        case task_probe_failed: return "probe failed";
        case task_ready: return "ready";
        default: return "another state";
    }
}

class Client : public Iffmpeg_conversion_client {
public:
    void OnFFmpegPrepareStateChanged(const Iffmpeg_conversion_repoPtr&, const std::string&) override { poke(); }
    void OnConversionTaskStateChanged(const Iffmpeg_conversion_taskPtr&) override { poke(); }
    void OnThumbnailBitmap(const Iffmpeg_conversion_taskPtr&, int32_t) override {}
    void OnConversionProgress(const Iffmpeg_conversion_taskPtr&, const std::string&) override {}
    template <typename P>
    void wait(P pred) {
        std::unique_lock l(m);
        while (!pred()) cv.wait_for(l, std::chrono::milliseconds(20));
    }
    void poke() {
        std::lock_guard g(m);
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
};

// A direct run: a conversion the wrapper recorded, made runnable with the
// real ffmpeg and files of its own.
struct DirectRun {
    std::vector<std::string> argv;
    std::vector<fsys::path> outputs;  // the files it writes, none of them the task's
};

struct Bench {
    fsys::path dir;
    std::shared_ptr<Client> client = std::make_shared<Client>();
    Tffmpeg_conversion_repoPtr repo;
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;
    std::string error;  // why the set-up failed; empty when it did not

    explicit Bench(int n_sources) {
        dir = fsys::temp_directory_path() / ("orvid_bench_task_" + std::to_string(getpid()));
        fsys::create_directories(dir / "engine");
        fsys::create_directories(dir / "work");
        fsys::create_directories(dir / "out");
        fsys::create_directories(dir / "direct");
        const auto wrapper = (dir / "engine" / "ffmpeg").string();
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ \"$a\" = \"-encoders\" ]; then\n"
                                  "    /usr/bin/ffmpeg \"$@\" | awk 'p==0{print} /^ ------/{p=1;next} p==1 && $2 ~ "
                                  "/^(libx264|ac3)$/ {print}'\n"
                                  "    exit 0\n"
                                  "  fi\n"
                                  "  [ \"$a\" = \"+level+info\" ] && printf '%s\\n' \"$@\" > \"$0.args.$$\"\n"
                                  "done\n"
                                  "exec /usr/bin/ffmpeg \"$@\"\n";
        ::chmod(wrapper.c_str(), 0755);
        fsys::create_symlink("/usr/bin/ffprobe", dir / "engine" / "ffprobe");
        auto store = orvid::settings::get_app_settings();
        static std::once_flag once;
        std::call_once(once, [&] {
            store->build_settings(settings_file().string(), &orvid::settings::orvid_settings_builder);
            orvid::settings::TOrvidSettings snap;
            orvid::settings::get_settings_snapshot(snap);
        });
        store->commit_value("target_folder", orvid::base::TValue::from((dir / "out").string()));
        store->commit_value("output_overwrite", orvid::base::TValue::from(orvid::settings::eoverwrite_mode::always));
        auto dict = std::dynamic_pointer_cast<orvid::ffmpeg::TEncoderDictionary>(orvid::ffmpeg::get_encoder_dictionary());
        dict->set_test_profile({"1", "160x120"});
        TConversionRepoConfig c;
        c.working_folder = (dir / "work").string();
        c.target_folder = (dir / "out").string();
        c.convert_max = [] { return int64_t{8}; };
        const std::string ef = (dir / "engine").string();
        c.engine_folder = [ef] { return ef; };
        c.task_factory = new_conversion_task_factory();
        repo = new_conversion_repo(std::move(c));
        repo->register_client(client);
        repo->prepare_start();
        client->wait([&] { return repo->prepare_state() == ffprepare_ok || repo->prepare_state() == ffprepare_failed; });
        if (repo->prepare_state() != ffprepare_ok) {
            error = "the engine did not prepare";
            return;
        }
        for (int i = 0; i < n_sources; ++i) {
            const auto src = (dir / ("src" + std::to_string(i) + ".mkv")).string();
            if (spawn_wait({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:d=30", "-f", "lavfi",
                            "-i", "sine=d=30", "-ac", "2", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le", src}) != 0) {
                error = "ffmpeg could not make the source " + src;
                return;
            }
            TMedia_source s;
            s.init_type(src);
            s.display_title = "out" + std::to_string(i);
            Iffmpeg_conversion_taskPtr t;
            repo->new_task(s, t);
            auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
            task->start_probe(false, false);
            client->wait([&] {
                const auto st = task->get_state();
                return st != task_new && st != task_probe_queued && st != task_probing;
            });
            if (task->get_state() != task_ready) {
                error = "the analysis of " + src + " failed: " + task->error();
                return;
            }
            tasks.push_back(task);
        }
    }
    ~Bench() {
        repo->clear();
        repo.reset();
        fsys::remove_all(dir);
    }
    static fsys::path settings_file() {
        return fsys::temp_directory_path() / ("orvid_bench_task_settings_" + std::to_string(getpid()) + ".json");
    }
    // Converts the tasks at once: seconds from the first start to the last
    // end, or -1 with why set when one of them did not start or did not end
    // converted.
    double convert(const std::vector<std::shared_ptr<Tffmpeg_conversion_task>>& set, std::string& why) {
        const auto t0 = clk::now();
        for (auto& t : set) {
            t->reset_convert();
            if (!t->start_convert()) {
                why = "a task's conversion did not start: " + t->error();
                return -1;
            }
        }
        // Until every run ended, however (a run that cannot start may end
        // in another state than a failed conversion).
        client->wait([&] {
            return std::all_of(set.begin(), set.end(), [](auto& t) {
                auto s = t->get_state();
                return s != task_convert_queued && s != task_converting && s != task_convert_paused;
            });
        });
        const double secs = std::chrono::duration<double>(clk::now() - t0).count();
        for (auto& t : set)
            if (t->get_state() != task_converted) {
                why = std::string("a task's conversion ended ") + state_name(t->get_state()) + ": " + t->error();
                return -1;
            }
        return secs;
    }
    // The conversions the wrapper recorded since `since`, oldest first, as
    // direct runs, each with a tag of its own (the tag, then its position);
    // starts: when each was started (the wrapper writes its file as ffmpeg
    // starts).
    std::vector<DirectRun> recorded_since(fsys::file_time_type since, const std::string& tag,
                                          std::vector<fsys::file_time_type>& starts) {
        std::vector<std::pair<fsys::file_time_type, fsys::path>> files;
        for (auto& e : fsys::directory_iterator(dir / "engine"))
            if (e.path().filename().string().rfind("ffmpeg.args.", 0) == 0 && e.last_write_time() >= since)
                files.emplace_back(e.last_write_time(), e.path());
        std::sort(files.begin(), files.end());
        std::vector<DirectRun> out;
        starts.clear();
        for (auto& [t, f] : files) {
            starts.push_back(t);
            std::vector<std::string> recorded;
            std::ifstream in(f);
            for (std::string line; std::getline(in, line);) recorded.push_back(line);
            out.push_back(direct_run(recorded, tag + std::to_string(out.size())));
        }
        return out;
    }
    // The task's argument vector with the real ffmpeg, its files (those in
    // the task's working and output folders: the working file) and its
    // preview socket replaced by files in the direct runs' folder, named by
    // tag: the same encoding work, no name of the task's.
    DirectRun direct_run(std::vector<std::string> recorded, const std::string& tag) const {
        DirectRun r;
        const std::string work = (dir / "work").string() + "/", out = (dir / "out").string() + "/";
        for (auto& a : recorded) {
            if (a.rfind(work, 0) == 0 || a.rfind(out, 0) == 0) {
                r.outputs.push_back(dir / "direct" / (tag + "_" + fsys::path(a).filename().string()));
                a = r.outputs.back().string();
            } else if (a.rfind("unix:", 0) == 0) {
                a = (dir / "direct" / (tag + "_preview.pngs")).string();
            }
        }
        r.argv = {"/usr/bin/ffmpeg"};
        r.argv.insert(r.argv.end(), recorded.begin(), recorded.end());
        return r;
    }
};

// Removes what direct runs left; false (with why) when one of them left no
// output, which means it did not do the work whatever it exited with.
bool take_direct_outputs(const std::vector<DirectRun>& runs, std::string& why) {
    bool all = true;
    for (const auto& r : runs)
        for (const auto& f : r.outputs) {
            std::error_code ec;
            if (fsys::file_size(f, ec) == 0 || ec) {
                if (all) why = "a direct run left no output: " + f.string();
                all = false;
            }
            fsys::remove(f, ec);
        }
    return all;
}

// Starts the direct runs (start_at: when each starts, counted from the
// first), waits for all of them and gives the seconds from the first start
// to the last end, or -1 with why set when one failed.
double run_direct(const std::vector<DirectRun>& runs, const std::vector<std::chrono::seconds>& start_at,
                  std::string& why) {
    const auto t0 = clk::now();
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        std::this_thread::sleep_until(t0 + start_at[i]);
        pids.push_back(spawn_quiet(runs[i].argv));
    }
    bool ok = true;
    for (size_t i = 0; i < pids.size(); ++i)
        if (const int code = wait_exit(pids[i]); code != 0 && ok) {
            why = "a direct run failed (exit " + std::to_string(code) + "): " + joined(runs[i].argv);
            ok = false;
        }
    const double secs = std::chrono::duration<double>(clk::now() - t0).count();
    std::string left;
    if (!take_direct_outputs(runs, left) && ok) {
        why = left;
        ok = false;
    }
    return ok ? secs : -1;
}

// The wrapper's records of an engine run that began at t (with slack for the
// file system's coarse times): the previous engine run recorded its files a
// whole conversion earlier.
fsys::file_time_type records_from(fsys::file_time_type t) { return t - std::chrono::milliseconds(500); }

}  // namespace

static void BM_task_vs_direct_mp4_safe(benchmark::State& state) {
    Bench b(1);
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    std::vector<double> ratios;
    std::vector<DirectRun> direct_runs;
    std::string why;
    // The first pair starts with the task (it records the argument vector);
    // from then on the side that runs first alternates, so that neither
    // side always follows the other.
    bool task_first = true;
    for (auto _ : state) {
        double task = 0, direct = 0;
        auto task_run = [&] {
            const auto since = fsys::file_time_type::clock::now();
            task = b.convert({b.tasks[0]}, why);
            if (task < 0) return false;
            std::vector<fsys::file_time_type> starts;
            direct_runs = b.recorded_since(records_from(since), "single", starts);
            if (direct_runs.size() != 1) {
                why = "the wrapper did not record the conversion";
                return false;
            }
            return true;
        };
        auto direct_run = [&] { return (direct = run_direct(direct_runs, {std::chrono::seconds(0)}, why)) >= 0; };
        const bool ok = task_first ? task_run() && direct_run() : direct_run() && task_run();
        if (!ok) {
            state.SkipWithError(why.c_str());
            break;
        }
        ratios.push_back(task / direct);
        fprintf(stderr, "pair %zu (%s first): task %.2f s, direct %.2f s, ratio %.3f\n", ratios.size(),
                task_first ? "task" : "direct", task, direct, task / direct);
        state.counters["task_s"] = task;
        state.counters["direct_s"] = direct;
        task_first = !task_first;
    }
    if (ratios.empty() || state.error_occurred()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_task_vs_direct_mp4_safe)->Iterations(5)->Unit(benchmark::kSecond);

static void BM_concurrent_vs_sequential(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b(n);
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    std::string why;
    for (auto _ : state) {
        double sequential = 0;
        for (auto& t : b.tasks) {
            const double one = b.convert({t}, why);
            if (one < 0) break;
            sequential += one;
        }
        const double together = why.empty() ? b.convert(b.tasks, why) : -1;
        if (together < 0) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.counters["sequential_s"] = sequential;
        state.counters["together_s"] = together;
        state.counters["throughput_ratio"] = sequential / together;
    }
}
BENCHMARK(BM_concurrent_vs_sequential)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// N conversions started at once through the engine (the start gate spaces
// them 2 s apart) against the same N argument vectors run directly, once
// started 2 s apart by the clock (the spacing the gate keeps, so that only
// what the engine adds shows) and once all at once (so that the cost of the
// spacing itself shows): seconds from the first start to the last end, and
// the engine's throughput relative to each (goal: at least 0.95). The three
// sides run in an order that rotates from iteration to iteration; the direct
// runs use the argument vectors of the latest engine run.
static void BM_gate_vs_direct(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b(n);
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    enum Side { kEngine, kSpaced, kAtOnce, kSides };
    const char* const names[kSides] = {"engine", "direct spaced", "direct at once"};
    std::vector<double> vs_spaced, vs_at_once, gaps;
    std::vector<DirectRun> runs;
    std::vector<std::chrono::seconds> spaced, at_once(static_cast<size_t>(n), std::chrono::seconds(0));
    for (int i = 0; i < n; ++i) spaced.push_back(std::chrono::seconds(2 * i));
    std::string why;
    int round = 0;
    for (auto _ : state) {
        double secs[kSides] = {};
        double gap = 0;
        // The first round starts with the engine: it records the vectors.
        for (int k = 0; k < kSides && why.empty(); ++k) {
            const Side side = static_cast<Side>((round + k) % kSides);
            if (side == kEngine) {
                const auto since = fsys::file_time_type::clock::now();
                secs[side] = b.convert(b.tasks, why);
                if (secs[side] < 0) break;
                std::vector<fsys::file_time_type> starts;
                runs = b.recorded_since(records_from(since), "gate", starts);
                if (static_cast<int>(runs.size()) != n) {
                    why = "the wrapper did not record every conversion";
                    break;
                }
                // The gate's spacing as the engine kept it: the mean gap
                // between consecutive ffmpeg starts (2 s is asked for).
                gap = n > 1 ? std::chrono::duration<double>(starts.back() - starts.front()).count() / (n - 1) : 0.0;
                continue;
            }
            secs[side] = run_direct(runs, side == kSpaced ? spaced : at_once, why);
        }
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            break;
        }
        gaps.push_back(gap);
        vs_spaced.push_back(secs[kSpaced] / secs[kEngine]);
        vs_at_once.push_back(secs[kAtOnce] / secs[kEngine]);
        fprintf(stderr,
                "%d at once, %s first: engine %.2f s (starts %.2f s apart), direct spaced %.2f s, direct at once "
                "%.2f s; throughput ratio %.3f against spaced, %.3f against at once\n",
                n, names[round % kSides], secs[kEngine], gap, secs[kSpaced], secs[kAtOnce], vs_spaced.back(),
                vs_at_once.back());
        state.counters["engine_s"] = secs[kEngine];
        state.counters["direct_spaced_s"] = secs[kSpaced];
        state.counters["direct_at_once_s"] = secs[kAtOnce];
        ++round;
    }
    if (state.error_occurred()) return;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["median_ratio_vs_spaced"] = median(vs_spaced);
    state.counters["median_ratio_vs_at_once"] = median(vs_at_once);
    state.counters["median_start_gap_s"] = median(gaps);
}
BENCHMARK(BM_gate_vs_direct)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    orvid::log::log_startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvid::log::shutdown_log_dispatchers();
    orvid::log::log_shutdown();
    orvid::base::runtime_shutdown();
    std::error_code ec;
    fsys::remove(Bench::settings_file(), ec);
    return 0;
}
