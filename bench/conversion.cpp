// layer: engine
// One mp4_safe conversion of a 30 s 1280x720 source run the way a conversion
// task runs it (runner, line splitting, progress and log reading, verdict)
// against the same argument vector spawned directly, with an output of its
// own, in alternating pairs. A run that fails on either side (no verdict of
// converted, ffmpeg exiting with an error, no output left) stops the
// benchmark with an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/task_command_line.h"
#include "engine/task_output_sink.h"

using namespace orvid::engine;

extern char** environ;

namespace {

int spawn_wait(const std::vector<std::string>& argv) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Whether path holds data; it is removed either way, so that the next run
// has to write it again.
bool take_output(const std::string& path) {
    std::error_code ec;
    const bool written = std::filesystem::file_size(path, ec) > 0 && !ec;
    std::filesystem::remove(path, ec);
    return written;
}

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

static void BM_task_vs_direct_mp4_safe(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvid_bench_conv_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    const auto source = (dir / "src.mkv").string();
    if (spawn_wait({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:d=30", "-f", "lavfi", "-i",
                    "sine=d=30", "-ac", "2", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le", source}) != 0) {
        state.SkipWithError("ffmpeg could not make the source");
        return;
    }
    tffmpeg_source_info info;
    info.have_infos = true;
    info.source.source_type = eMediaSourceType::media_source_file;
    info.source.medias = {source};
    info.format.duration = 30;
    Tffmpeg_stream_info v;
    v.index = 0, v.codec_type = "video", v.width = 1280, v.height = 720, v.r_frame_rate = "25/1";
    Tffmpeg_stream_info a;
    a.index = 1, a.codec_type = "audio", a.channels = 2, a.channel_layout = "stereo", a.sample_rate = 44100;
    info.streams = {v, a};
    TCommandLineInputs in;
    in.ffmpeg_path = "ffmpeg";
    in.inputs = {"-i", source};
    in.settings.profile = econvert_profiles::mp4_safe;
    build_output_streams(in.settings, info, true);
    in.working_file = (dir / "conv_h.mp4").string();
    auto dict = std::make_shared<orvid::ffmpeg::TEncoderDictionary>();
    dict->init();
    std::vector<ITaskEncoderPtr> used;
    auto argv = ffmpeg_command_line(in, [&](const std::string& n, ITaskEncoderPtr& e) {
        orvid::ffmpeg::IffmpegEncoderPtr enc;
        if (!dict->find_encoder(n == "h264" ? "libx264" : "ac3", enc)) return 1;
        e = task_encoder(enc);
        return 3;
    }, used);
    // The direct run writes a file of its own: the same vector with its
    // output renamed.
    auto direct_argv = argv;
    const auto direct_file = (dir / "direct.mp4").string();
    const auto out = std::find(direct_argv.begin(), direct_argv.end(), in.working_file);
    if (out == direct_argv.end()) {
        state.SkipWithError("the command line names no working file");
        return;
    }
    *out = direct_file;
    std::vector<double> ratios;
    // The side that runs first alternates from pair to pair, so that neither
    // always follows the other.
    bool task_first = true;
    for (auto _ : state) {
        double task = 0, direct = 0;
        std::string why;
        auto task_run = [&] {
            bool converted = false;
            task = seconds_of([&] {
                auto sink = std::make_shared<TConvertOutputSink>(30.0, in.working_file);
                auto app = orvid::proc::new_run_app(argv);
                app->Setline_split(true);
                app->Setrecord_stdout(false);
                app->Setrecord_stderr(false);
                app->register_sink(sink);
                app->run(false);
                converted = sink->wait_end(600000) && sink->judgement().converted;
            });
            if (converted && take_output(in.working_file)) return true;
            why = "the task's run did not convert";
            return false;
        };
        auto direct_run = [&] {
            int code = -1;
            direct = seconds_of([&] { code = spawn_wait(direct_argv); });
            if (code == 0 && take_output(direct_file)) return true;
            why = "the direct run failed (exit " + std::to_string(code) + ")";
            return false;
        };
        if (!(task_first ? task_run() && direct_run() : direct_run() && task_run())) {
            state.SkipWithError(why.c_str());
            break;
        }
        ratios.push_back(task / direct);
        std::fprintf(stderr, "pair %zu (%s first): task %.2f s, direct %.2f s, ratio %.3f\n", ratios.size(),
                     task_first ? "task" : "direct", task, direct, task / direct);
        task_first = !task_first;
    }
    if (ratios.empty() || state.error_occurred()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_task_vs_direct_mp4_safe)->Iterations(5)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvid::base::runtime_shutdown();
    return 0;
}
