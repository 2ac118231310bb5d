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
// the task's argument vector (its preview stream written to a file instead
// of the task's socket).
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

int spawn_wait(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

struct Bench {
    fsys::path dir;
    std::shared_ptr<Client> client = std::make_shared<Client>();
    Tffmpeg_conversion_repoPtr repo;
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;

    explicit Bench(int n_sources) {
        dir = fsys::temp_directory_path() / ("orvid_bench_task_" + std::to_string(getpid()));
        fsys::create_directories(dir / "engine");
        fsys::create_directories(dir / "work");
        fsys::create_directories(dir / "out");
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
            store->build_settings((fsys::temp_directory_path() / ("orvid_bench_task_settings_" + std::to_string(getpid()) + ".json")).string(),
                                  &orvid::settings::orvid_settings_builder);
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
        for (int i = 0; i < n_sources; ++i) {
            const auto src = (dir / ("src" + std::to_string(i) + ".mkv")).string();
            spawn_wait({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:d=30", "-f", "lavfi", "-i",
                        "sine=d=30", "-ac", "2", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le", src});
            TMedia_source s;
            s.init_type(src);
            s.display_title = "out" + std::to_string(i);
            Iffmpeg_conversion_taskPtr t;
            repo->new_task(s, t);
            auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
            task->start_probe(false, false);
            client->wait([&] { return task->get_state() == task_ready || task->get_state() == task_probe_failed; });
            tasks.push_back(task);
        }
    }
    ~Bench() {
        repo->clear();
        repo.reset();
        fsys::remove_all(dir);
    }
    // Converts the tasks at once; seconds from the first start to the last end.
    double convert(const std::vector<std::shared_ptr<Tffmpeg_conversion_task>>& set) {
        const auto t0 = clk::now();
        for (auto& t : set) {
            t->reset_convert();
            t->start_convert();
        }
        client->wait([&] {
            return std::all_of(set.begin(), set.end(), [](auto& t) {
                auto s = t->get_state();
                return s == task_converted || s == task_convert_failed;
            });
        });
        return std::chrono::duration<double>(clk::now() - t0).count();
    }
    // The argument vector of the last conversion, without its preview output
    // and with the real ffmpeg.
    std::vector<std::string> last_args() {
        std::vector<std::string> args;
        auto newest = fsys::file_time_type::min();
        fsys::path file;
        for (auto& e : fsys::directory_iterator(dir / "engine"))
            if (e.path().filename().string().rfind("ffmpeg.args.", 0) == 0 && e.last_write_time() >= newest) {
                newest = e.last_write_time();
                file = e.path();
            }
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) args.push_back(line);
        // The preview stream goes to a file: the same encoding work, no reader.
        if (!args.empty() && args.back().rfind("unix:", 0) == 0) args.back() = (dir / "preview.pngs").string();
        args.insert(args.begin(), "/usr/bin/ffmpeg");
        return args;
    }
};

}  // namespace

static void BM_task_vs_direct_mp4_safe(benchmark::State& state) {
    Bench b(1);
    std::vector<double> ratios;
    std::vector<std::string> args;
    // The first pair starts with the task (it records the argument vector);
    // from then on the side that runs first alternates, so that neither
    // side always follows the other.
    bool task_first = true;
    for (auto _ : state) {
        auto direct_run = [&](double& secs) {
            const auto t0 = clk::now();
            if (spawn_wait(args) != 0) {
                std::string all;
                for (auto& a : args) all += a + " ";
                fprintf(stderr, "direct run failed: %s\n", all.c_str());
                return false;
            }
            secs = std::chrono::duration<double>(clk::now() - t0).count();
            return true;
        };
        double task = 0, direct = 0;
        bool ok = true;
        if (task_first) {
            task = b.convert({b.tasks[0]});
            args = b.last_args();
            ok = direct_run(direct);
        } else {
            ok = direct_run(direct);
            task = b.convert({b.tasks[0]});
            args = b.last_args();
        }
        if (!ok) {
            state.SkipWithError("direct run failed");
            break;
        }
        ratios.push_back(task / direct);
        fprintf(stderr, "pair %zu (%s first): task %.2f s, direct %.2f s, ratio %.3f\n", ratios.size(),
                task_first ? "task" : "direct", task, direct, task / direct);
        state.counters["task_s"] = task;
        state.counters["direct_s"] = direct;
        task_first = !task_first;
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_task_vs_direct_mp4_safe)->Iterations(5)->Unit(benchmark::kSecond);

static void BM_concurrent_vs_sequential(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Bench b(n);
    for (auto _ : state) {
        double sequential = 0;
        for (auto& t : b.tasks) sequential += b.convert({t});
        const double together = b.convert(b.tasks);
        state.counters["sequential_s"] = sequential;
        state.counters["together_s"] = together;
        state.counters["throughput_ratio"] = sequential / together;
    }
}
BENCHMARK(BM_concurrent_vs_sequential)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

// The argument vectors of the conversions the wrapper recorded since `since`,
// oldest first, as last_args makes them runnable (preview to a file of its
// own per run).
// starts: when each was started (the wrapper writes its file as ffmpeg starts).
static std::vector<std::vector<std::string>> recorded_since(const fsys::path& dir, fsys::file_time_type since,
                                                            std::vector<fsys::file_time_type>& starts) {
    std::vector<std::pair<fsys::file_time_type, fsys::path>> files;
    for (auto& e : fsys::directory_iterator(dir / "engine"))
        if (e.path().filename().string().rfind("ffmpeg.args.", 0) == 0 && e.last_write_time() >= since)
            files.emplace_back(e.last_write_time(), e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    starts.clear();
    for (auto& [t, f] : files) {
        starts.push_back(t);
        std::vector<std::string> args{"/usr/bin/ffmpeg"};
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) args.push_back(line);
        if (args.back().rfind("unix:", 0) == 0)
            args.back() = (dir / ("preview" + std::to_string(out.size()) + ".pngs")).string();
        out.push_back(std::move(args));
    }
    return out;
}

static pid_t spawn_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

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
    enum Side { kEngine, kSpaced, kAtOnce, kSides };
    const char* const names[kSides] = {"engine", "direct spaced", "direct at once"};
    std::vector<double> vs_spaced, vs_at_once, gaps;
    std::vector<std::vector<std::string>> runs;
    int round = 0;
    for (auto _ : state) {
        double secs[kSides] = {};
        double gap = 0;
        // The first round starts with the engine: it records the vectors.
        for (int k = 0; k < kSides; ++k) {
            const Side side = static_cast<Side>((round + k) % kSides);
            if (side == kEngine) {
                const auto since = fsys::file_time_type::clock::now();
                secs[side] = b.convert(b.tasks);
                std::vector<fsys::file_time_type> starts;
                runs = recorded_since(b.dir, since - std::chrono::milliseconds(500), starts);
                if (static_cast<int>(runs.size()) != n) {
                    state.SkipWithError("the wrapper did not record every conversion");
                    return;
                }
                // The gate's spacing as the engine kept it: the mean gap
                // between consecutive ffmpeg starts (2 s is asked for).
                gap = n > 1 ? std::chrono::duration<double>(starts.back() - starts.front()).count() / (n - 1) : 0.0;
                continue;
            }
            const auto t0 = clk::now();
            std::vector<pid_t> pids;
            for (int i = 0; i < n; ++i) {
                if (side == kSpaced) std::this_thread::sleep_until(t0 + std::chrono::seconds(2 * i));
                pids.push_back(spawn_quiet(runs[static_cast<size_t>(i)]));
            }
            for (pid_t p : pids) {
                int st = 0;
                if (p > 0) waitpid(p, &st, 0);
            }
            secs[side] = std::chrono::duration<double>(clk::now() - t0).count();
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
    return 0;
}
