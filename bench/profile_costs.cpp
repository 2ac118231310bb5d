// layer: engine
// What the conversion command line costs beside plain ffmpeg, measured side
// by side in one run with the CPU time of each child (user + system, from
// wait4) and its wall time:
//
// - BM_mp3_from_video: an MP3 of a 20 s 1080p video as the program builds
//   it, against "ffmpeg -i SRC -vn -c:a libmp3lame" with the same audio
//   options, and against the program's line with the preview output it used
//   to carry (the whole video decoded for one small picture a second).
// - BM_mp4_preview_720p: an MP4 of a 20 s 720p video with the preview output
//   against the same line without it, and with the preview's filter in its
//   former order (every frame scaled, then all but one a second dropped).
// - BM_preview_output_720p: the preview output's own cost beside a decode of
//   the same source (the whole conversion is too noisy to show 3 %).
// - BM_hdr_tonemap_1080p: an MP4 of a 1080p HLG clip (10-bit HEVC, as
//   phones record it) tone-mapped to SDR, against the same conversion of an
//   SDR clip of the same picture and size (8-bit HEVC), and against the HLG
//   clip converted without tone mapping (what an engine without zscale does),
//   and against the tone mapping without its clip of the highlights (the
//   line before the clip).
// - BM_webm_1080p: the WebM line (libvpx-vp9 with row-mt and tile columns)
//   against the same line without them (the line before), on a
//   natural-looking source (lavfi's zoom into the Mandelbrot set: smooth
//   gradients, fine detail, steady motion); the output sizes and their PSNR
//   against the source are compared too.
//
// Each command line comes from the program's own code (probe of the real
// source, output streams, the catalogue's encoder arguments); the variants
// are that line with arguments added or removed, each writing files of its
// own. The runs of one iteration go in a rotating order; each run's figures
// go to stderr, the medians to the counters. A run that fails (a non-zero
// exit, an output it did not write) stops the benchmark with an error. The
// machine's load average (/proc/loadavg) is read before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "engine/ffprobe_section.h"
#include "engine/task_command_line.h"
#include "ffmpeg/encoder_dictionary.h"
#include "proc/run_app.h"

using namespace orvid::engine;
namespace fsys = std::filesystem;

extern char** environ;

namespace {

struct TRun {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of the child and its threads
    int status = -1;
};

// Runs argv with standard output thrown away and standard error kept in
// err_file (or thrown away), and measures it.
TRun run_measured(const std::vector<std::string>& argv, const std::string& err_file = {}) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.empty() ? "/dev/null" : err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    TRun r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A scratch folder for one benchmark, removed at its end.
struct TScratch {
    explicit TScratch(const std::string& name)
        : dir(fsys::temp_directory_path() / ("orvid_bench_" + name + "_" + std::to_string(::getpid()))) {
        fsys::create_directories(dir);
    }
    ~TScratch() { fsys::remove_all(dir); }
    std::string file(const std::string& n) const { return (dir / n).string(); }
    fsys::path dir;
};

// The probe as the conversion task makes it.
bool probe_source(const std::string& path, tffmpeg_source_info& info) {
    TMedia_source src;
    src.source_type = eMediaSourceType::media_source_file;
    src.medias = {path};
    auto app = orvid::proc::new_run_app(ffprobe_command_line("ffprobe", {"-i", path}, false, false));
    app->Setrecord_stdout(true);
    app->Setline_split(true);
    app->run(false);
    if (app->getexit_code() != 0) return false;
    auto root = new_ffprobe_section(path);
    Tffprobe_ini_reader(root).parse_lines(app->getstdout_rec());
    info = tffmpeg_source_info{};
    info.source = src;
    if (root->rtti_assignto(&info, orvid::base::type_info_of<tffmpeg_source_info>()) < 1) return false;
    info.have_infos = true;
    return true;
}

// The conversion's argument vector as the task builds it, with the
// catalogue's software encoders; the preview goes to preview_file (none when
// empty).
std::vector<std::string> program_line(const std::string& source, econvert_profiles profile, const std::string& out,
                                      const std::string& preview_file, bool can_tonemap = true) {
    tffmpeg_source_info info;
    if (!probe_source(source, info)) return {};
    static const std::map<std::string, std::string> pick = {{"h264", "libx264"}, {"vp9", "libvpx-vp9"},
                                                            {"ac3", "ac3"},      {"opus", "libopus"},
                                                            {"mp3", "libmp3lame"}};
    static auto dict = [] {
        auto d = std::make_shared<orvid::ffmpeg::TEncoderDictionary>();
        d->init();
        return d;
    }();
    TCommandLineInputs in;
    in.ffmpeg_path = "ffmpeg";
    in.inputs = {"-i", source};
    in.settings.profile = profile;
    build_output_streams(in.settings, info, true);
    in.cover = choose_cover(profile, info.streams);
    in.working_file = out;
    in.preview_path = preview_file;
    in.streams = info.streams;
    in.can_tonemap = can_tonemap;
    std::vector<ITaskEncoderPtr> used;
    auto argv = ffmpeg_command_line(in, [&](const std::string& n, ITaskEncoderPtr& e) {
        orvid::ffmpeg::IffmpegEncoderPtr enc;
        if (!pick.count(n) || !dict->find_encoder(pick.at(n), enc)) return 1;
        e = task_encoder(enc);
        return 3;
    }, used);
    for (auto& e : used) e->dec_instance();
    return argv;
}

// argv with every argument that is `from` replaced by `to` (an output's
// name, so that each variant writes files of its own).
std::vector<std::string> renamed(std::vector<std::string> argv, const std::string& from, const std::string& to) {
    std::replace(argv.begin(), argv.end(), from, to);
    return argv;
}

// argv without the option named (and its value).
std::vector<std::string> without(std::vector<std::string> argv, const std::string& option) {
    auto it = std::find(argv.begin(), argv.end(), option);
    if (it != argv.end() && it + 1 != argv.end()) argv.erase(it, it + 2);
    return argv;
}

// False when ffmpeg could not make the source.
bool make_source(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    return run_measured(a).status == 0;
}

// Runs the variants of one benchmark in a rotating order, iteration after
// iteration, and reports each one's medians (and the ratios of their CPU
// times to the first variant's). after_run, when given, looks at a run's
// output; false stops the benchmark with an error.
struct TVariant {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> outputs;  // the files a run must leave (its own)
    std::vector<double> cpu, wall;
};

void run_variants(benchmark::State& state, std::vector<TVariant>& variants,
                  const std::function<bool(size_t variant)>& after_run = {}) {
    std::fprintf(stderr, "load before: %s\n", load_average().c_str());
    size_t round = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < variants.size(); ++k) {
            const size_t v = (round + k) % variants.size();
            for (const auto& f : variants[v].outputs) fsys::remove(f);
            const TRun r = run_measured(variants[v].argv);
            if (r.status != 0) {
                state.SkipWithError((variants[v].name + " failed (exit " + std::to_string(r.status) + ")").c_str());
                return;
            }
            for (const auto& f : variants[v].outputs) {
                std::error_code ec;
                if (fsys::file_size(f, ec) == 0 || ec) {
                    state.SkipWithError((variants[v].name + " left no " + f).c_str());
                    return;
                }
            }
            variants[v].cpu.push_back(r.cpu);
            variants[v].wall.push_back(r.wall);
            std::fprintf(stderr, "round %zu %-28s cpu %7.2f s  wall %7.2f s\n", round, variants[v].name.c_str(), r.cpu,
                         r.wall);
            if (after_run && !after_run(v)) {
                state.SkipWithError((variants[v].name + ": its output could not be measured").c_str());
                return;
            }
        }
        ++round;
    }
    std::fprintf(stderr, "load after: %s\n", load_average().c_str());
    const double base_cpu = median(variants[0].cpu), base_wall = median(variants[0].wall);
    for (const auto& v : variants) {
        state.counters[v.name + "_cpu_s"] = median(v.cpu);
        state.counters[v.name + "_wall_s"] = median(v.wall);
        state.counters[v.name + "_cores"] = median(v.cpu) / median(v.wall);  // busy threads on average
        if (&v != &variants[0]) {
            state.counters[v.name + "_cpu_ratio"] = median(v.cpu) / base_cpu;
            state.counters[v.name + "_wall_ratio"] = median(v.wall) / base_wall;
        }
    }
}

}  // namespace

// Goal: the program's MP3 of a video costs at most 1.1x the CPU time of the
// plain audio-only ffmpeg run.
static void BM_mp3_from_video(benchmark::State& state) {
    TScratch s("mp3");
    const std::string src = s.file("src.mp4");
    if (!make_source({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:d=20", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:d=20", "-ac", "2", "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "23", "-c:a", "aac", "-b:a", "192k", src})) {
        state.SkipWithError("ffmpeg could not make the source");
        return;
    }
    const std::string out = s.file("conv_h.mp3");
    std::vector<std::string> ours = program_line(src, econvert_profiles::mp3_audio, out, s.file("preview.png"));
    if (ours.empty()) {
        state.SkipWithError("no command line");
        return;
    }
    // The reference: plain ffmpeg with the audio options of the program's
    // encoder (what follows "libmp3lame", without the stream's "-map").
    std::vector<std::string> reference = {"ffmpeg", "-hide_banner", "-y", "-i", src, "-vn", "-c:a", "libmp3lame"};
    auto lame = std::find(ours.begin(), ours.end(), "libmp3lame");
    for (auto it = lame + 1; it != ours.end() && *it != out; ++it) {
        if (*it == "-map") {
            ++it;
            continue;
        }
        reference.push_back(*it);
    }
    reference.push_back(s.file("plain.mp3"));
    // The line as it was: the same with the preview output it carried.
    std::vector<std::string> before = renamed(ours, out, s.file("before.mp3"));
    before.insert(before.end(), {"-filter:v", "scale=64:64:force_original_aspect_ratio=decrease,fps=fps=1", "-f",
                                 "image2pipe", "-vcodec", "png", s.file("before_preview.png")});
    std::string line;
    for (const auto& a : ours) line += a + " ";
    std::fprintf(stderr, "program: %s\n", line.c_str());
    std::vector<TVariant> v = {{"plain_ffmpeg", reference, {s.file("plain.mp3")}, {}, {}},
                               {"program", ours, {out}, {}, {}},
                               {"before", before, {s.file("before.mp3"), s.file("before_preview.png")}, {}, {}}};
    run_variants(state, v);
}
BENCHMARK(BM_mp3_from_video)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// Goal: the preview output adds at most 3 % CPU time to a 720p MP4.
static void BM_mp4_preview_720p(benchmark::State& state) {
    TScratch s("preview");
    const std::string src = s.file("src.mp4");
    if (!make_source({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=20", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:d=20", "-ac", "2", "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "23", "-c:a", "aac", "-b:a", "192k", src})) {
        state.SkipWithError("ffmpeg could not make the source");
        return;
    }
    const std::string out = s.file("conv_h.mp4"), preview = s.file("preview.png");
    const std::string plain_out = s.file("no_preview.mp4");
    const std::string former_out = s.file("former.mp4"), former_preview = s.file("former_preview.png");
    const auto with_preview = program_line(src, econvert_profiles::mp4_safe, out, preview);
    const auto no_preview = program_line(src, econvert_profiles::mp4_safe, plain_out, {});
    if (with_preview.empty() || no_preview.empty() || with_preview.size() == no_preview.size()) {
        state.SkipWithError("no command line with a preview");
        return;
    }
    // The preview's former filter: every frame scaled, then dropped.
    auto former = renamed(renamed(with_preview, out, former_out), preview, former_preview);
    auto f = std::find(former.begin() + static_cast<std::ptrdiff_t>(no_preview.size()), former.end(), "-filter:v");
    if (f != former.end()) *(f + 1) = "scale=64:64:force_original_aspect_ratio=decrease,fps=fps=1";
    std::vector<TVariant> v = {{"no_preview", no_preview, {plain_out}, {}, {}},
                               {"preview", with_preview, {out, preview}, {}, {}},
                               {"former_preview", former, {former_out, former_preview}, {}, {}}};
    run_variants(state, v);
}
BENCHMARK(BM_mp4_preview_720p)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// The preview output's own cost, which the load's noise on a whole MP4
// conversion hides: the same source only decoded (to ffmpeg's null output),
// with the program's preview output beside it, and with the former filter.
// The differences of their CPU times are what the preview adds to any
// conversion of this source.
static void BM_preview_output_720p(benchmark::State& state) {
    TScratch s("preview_alone");
    const std::string src = s.file("src.mp4");
    if (!make_source({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=20", "-an", "-c:v", "libx264",
                      "-preset", "veryfast", "-crf", "23", src})) {
        state.SkipWithError("ffmpeg could not make the source");
        return;
    }
    const std::string out = s.file("conv_h.mp4"), preview = s.file("preview.png");
    const auto with_preview = program_line(src, econvert_profiles::mp4_safe, out, preview);
    auto at = std::find(with_preview.begin(), with_preview.end(), out);
    if (at == with_preview.end()) {
        state.SkipWithError("no command line");
        return;
    }
    const std::vector<std::string> decode = {"ffmpeg", "-hide_banner", "-y", "-i", src, "-map", "0:v", "-f", "null", "-"};
    auto decode_preview = decode;
    decode_preview.insert(decode_preview.end(), at + 1, with_preview.end());
    const std::string former_preview = s.file("former_preview.png");
    auto former = renamed(decode_preview, preview, former_preview);
    auto f = std::find(former.begin(), former.end(), "-filter:v");
    if (f != former.end()) *(f + 1) = "scale=64:64:force_original_aspect_ratio=decrease,fps=fps=1";
    std::vector<TVariant> v = {{"decode", decode, {}, {}, {}}, {"decode_preview", decode_preview, {preview}, {}, {}},
                               {"decode_former_preview", former, {former_preview}, {}, {}}};
    run_variants(state, v);
    if (state.error_occurred()) return;
    state.counters["preview_cost_cpu_s"] = median(v[1].cpu) - median(v[0].cpu);
    state.counters["former_preview_cost_cpu_s"] = median(v[2].cpu) - median(v[0].cpu);
}
BENCHMARK(BM_preview_output_720p)->Iterations(9)->Unit(benchmark::kSecond)->UseRealTime();

// Goal: tone mapping a 1080p HLG clip to MP4 takes at most 1.3x the wall time
// of the same conversion of an SDR clip of the same size.
static void BM_hdr_tonemap_1080p(benchmark::State& state) {
    TScratch s("hdr");
    const std::string seconds = std::to_string(state.range(0));
    const std::string sdr = s.file("sdr.mkv"), hlg = s.file("hlg.mkv");
    const std::string picture = "testsrc2=size=1920x1080:rate=25";
    if (!make_source({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                      "-t", seconds, "-ac", "2", "-vf", "scale=out_color_matrix=bt709,format=yuv420p", "-c:v",
                      "libx265", "-preset", "ultrafast", "-crf", "16", "-colorspace", "bt709", "-color_primaries",
                      "bt709", "-color_trc", "bt709", "-c:a", "aac", sdr}) ||
        !make_source({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                      "-t", seconds, "-ac", "2", "-vf", "scale=out_color_matrix=bt2020,format=yuv420p10le", "-c:v",
                      "libx265", "-preset", "ultrafast", "-crf", "16", "-colorspace", "bt2020nc",
                      "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-c:a", "aac", hlg})) {
        state.SkipWithError("ffmpeg could not make the sources");
        return;
    }
    const auto plain = program_line(sdr, econvert_profiles::mp4_safe, s.file("sdr.mp4"), {});
    const auto mapped = program_line(hlg, econvert_profiles::mp4_safe, s.file("mapped.mp4"), {});
    const auto unmapped = program_line(hlg, econvert_profiles::mp4_safe, s.file("unmapped.mp4"), {}, false);
    if (plain.empty() || mapped.empty() || unmapped.empty()) {
        state.SkipWithError("no command line");
        return;
    }
    std::string line;
    for (const auto& a : mapped) line += a + " ";
    std::fprintf(stderr, "program: %s\n", line.c_str());
    // The line before highlights were clipped: the same chain without its
    // limiters.
    const std::string limiters = ",limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6";
    auto unclipped = renamed(mapped, s.file("mapped.mp4"), s.file("unclipped.mp4"));
    bool had_limiters = false;
    for (auto& a : unclipped)
        if (const auto at = a.find(limiters); at != std::string::npos) {
            a.erase(at, limiters.size());
            had_limiters = true;
        }
    if (!had_limiters) {
        state.SkipWithError("the tone-mapped line has no limiters to take away");
        return;
    }
    std::vector<TVariant> v = {{"sdr", plain, {s.file("sdr.mp4")}, {}, {}},
                               {"hlg_tonemapped", mapped, {s.file("mapped.mp4")}, {}, {}},
                               {"hlg_not_tonemapped", unmapped, {s.file("unmapped.mp4")}, {}, {}},
                               {"hlg_tonemapped_unclipped", unclipped, {s.file("unclipped.mp4")}, {}, {}}};
    run_variants(state, v);
}
BENCHMARK(BM_hdr_tonemap_1080p)->Arg(5)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// Goal: WebM wall time on 8 cores at least 1.5x faster than the line before,
// the output size within 3 % and the PSNR within 0.2 dB.
static void BM_webm_1080p(benchmark::State& state) {
    TScratch s("webm");
    const std::string src = s.file("src.mkv");
    const std::string seconds = std::to_string(state.range(0));
    if (!make_source({"-f", "lavfi", "-i", "mandelbrot=size=1920x1080:rate=25,format=yuv420p", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000", "-t", seconds, "-ac", "2", "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "12", "-c:a", "flac", src})) {
        state.SkipWithError("ffmpeg could not make the source");
        return;
    }
    const auto ours = program_line(src, econvert_profiles::webm_normal, s.file("program.webm"), {});
    if (ours.empty()) {
        state.SkipWithError("no command line");
        return;
    }
    auto before = renamed(without(without(ours, "-row-mt:0"), "-tile-columns:0"), s.file("program.webm"),
                          s.file("before.webm"));
    std::string line;
    for (const auto& a : ours) line += a + " ";
    std::fprintf(stderr, "program: %s\n", line.c_str());
    std::vector<TVariant> v = {{"before", before, {s.file("before.webm")}, {}, {}},
                               {"program", ours, {s.file("program.webm")}, {}, {}}};
    std::vector<double> sizes[2], psnr[2];
    run_variants(state, v, [&](size_t k) {
        const std::string out = v[k].outputs.front();
        sizes[k].push_back(static_cast<double>(fsys::file_size(out)));
        const std::string log = s.file("psnr.txt");
        if (run_measured({"ffmpeg", "-hide_banner", "-i", out, "-i", src, "-lavfi", "[0:v][1:v]psnr", "-f", "null",
                          "-"},
                         log)
                .status != 0)
            return false;
        std::smatch m;
        const std::string text = read_text(log);
        if (!std::regex_search(text, m, std::regex("average:([0-9.]+)"))) return false;
        psnr[k].push_back(std::stod(m[1]));
        std::fprintf(stderr, "          %-28s size %.0f bytes  PSNR %.3f dB\n", v[k].name.c_str(), sizes[k].back(),
                     psnr[k].back());
        return true;
    });
    if (state.error_occurred()) return;
    for (size_t k = 0; k < 2; ++k) {
        state.counters[v[k].name + "_bytes"] = median(sizes[k]);
        state.counters[v[k].name + "_psnr_db"] = median(psnr[k]);
    }
}
BENCHMARK(BM_webm_1080p)->Arg(4)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orvid::base::runtime_shutdown();
    return 0;
}
