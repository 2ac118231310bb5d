// layer: engine
// One mp4_safe conversion of a 30 s 1280x720 source run the way a conversion
// task runs it (runner, line splitting, progress and log reading, verdict)
// against the same argument vector spawned directly, in alternating pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

static void BM_task_vs_direct_mp4_safe(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvid_bench_conv_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto source = (dir / "src.mkv").string();
    spawn_wait({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:d=30", "-f", "lavfi", "-i",
                "sine=d=30", "-ac", "2", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le", source});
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
    std::vector<double> ratios;
    for (auto _ : state) {
        const double task = seconds_of([&] {
            auto sink = std::make_shared<TConvertOutputSink>(30.0, in.working_file);
            auto app = orvid::proc::new_run_app(argv);
            app->Setline_split(true);
            app->Setrecord_stdout(false);
            app->Setrecord_stderr(false);
            app->register_sink(sink);
            app->run(false);
            sink->wait_end(600000);
        });
        const double direct = seconds_of([&] { spawn_wait(argv); });
        ratios.push_back(task / direct);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
    std::filesystem::remove_all(dir);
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
