// src/ffmpeg/encoder.cpp
#include "ffmpeg/encoder.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "base/rtti.h"
#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_report.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"

namespace orvid::ffmpeg {

namespace {

// Holds the table of encoder tests and the behaviour the encoders share: writing the ffmpeg
// arguments for one output stream and finding out whether an encoder works on this machine.
// test_prepare takes templates from the catalogue and has test_build turn each into a process run;
// test_analyse_result then judges the ended run, or test_abandon gives it up. Both lower
// Fpending_runs, and when it stands at zero they call mark_available, which turns the test set
// into a state. The test set, the state and the counters are shared under Fmrew, which a thread
// must not lock twice, so mark_available is called only after the lock is released.
TFFmpegCodecTestItem make_template(const char* format_name, const char* codec_name, ecodec_type type,
                                   ehw_flavor flavor, const char* cmdline) {
    TFFmpegCodecTestItem t;
    t.format_name = format_name;
    t.codec_name = codec_name;
    t.codec_type = type;
    t.encoder_speed = eencoding_speed::normal;
    t.hw_flavor = flavor;
    t.test_duration = "10";
    if (type == ecodec_type::video) {
        t.video_resolution = "1920x1080";
        t.video_framerate = "30";
    } else {
        t.audio_samplerate = "48000";
        t.audio_channels = "2";
    }
    t.cmdline = cmdline;
    return t;
}

// Splits on white space only and knows no quotes, so a template option whose value holds a blank
// would fall apart into two arguments. An empty string gives no parts, which is why the audio
// templates with "" add nothing to the command.
std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string part;
    while (in >> part) out.push_back(part);
    return out;
}

// Strips blanks and control characters from both ends. The cast to unsigned char matters: where
// char is signed, a byte above 127 would be negative and be cut off as if it were a blank. The
// result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// "2.67x" -> 2.67
bool speed_value(std::string_view v, float& speed) {
    // Leaves speed untouched when it returns false, so the caller can go on to another line.
    v = trim(v);
    if (v.empty()) return false;
    // Drops the last character, the "x", without looking at it; the second trim then also lets
    // "2.67 x" through. "N/A" becomes "N/" and fails in from_chars.
    v.remove_suffix(1);
    v = trim(v);
    if (v.empty()) return false;
    double d = 0;
    // from_chars ignores the locale, so the point is the decimal sign on every machine. The number
    // has to fill the whole text: "1.5 3" stops at the blank and is refused, and the fixed format
    // stops at the "e" of an exponent in the same way.
    auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
    speed = static_cast<float>(d);
    return true;
}

// The error_code overload reports a failed removal through ec instead of throwing, and a file that
// is not there is no error at all. Cleaning up therefore cannot change a verdict.
void remove_quietly(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

const std::vector<TFFmpegCodecTestItem>& encoder_test_templates() {
    using T = ecodec_type;
    using F = ehw_flavor;
    // Built once, at the first call, and then shared by reference. A codec name may occur twice
    // with different flavours, as h264_mf and hevc_mf do, and each entry becomes a test of its
    // own. The codec name is the link to the encoder, because list_tests selects the templates by
    // it.
    static const std::vector<TFFmpegCodecTestItem> templates = {
        make_template("h264", "libopenh264", T::video, F::software, "-b:v 4000k -maxrate 8000k"),
        make_template("h264", "libx264", T::video, F::software, "-crf 23"),
        make_template("h264", "libx264rgb", T::video, F::software, "-crf 23"),
        make_template("h264", "h264_nvenc", T::video, F::hardware, "-rc vbr -b:v 4000k -maxrate 8000k"),
        make_template("h264", "h264_amf", T::video, F::hardware, "-quality balanced -b:v 4000k -maxrate 8000k"),
        make_template("h264", "h264_mf", T::video, F::software,
                      "-rate_control g_vbr -b:v 4000k -maxrate 8000k -hw_encoding false -pix_fmt nv12"),
        make_template("h264", "h264_mf", T::video, F::hardware,
                      "-rate_control g_vbr -b:v 4000k -maxrate 8000k -hw_encoding true -pix_fmt nv12"),
        make_template("h264", "h264_qsv", T::video, F::software, "-preset medium"),
        make_template("hevc", "libx265", T::video, F::software, "-crf 28"),
        make_template("hevc", "libkvazaar", T::video, F::software, "-b:v 2000k -pix_fmt yuv420p"),
        make_template("hevc", "hevc_nvenc", T::video, F::hardware, "-b:v 2000k -maxrate 4000k -pix_fmt yuv420p"),
        make_template("hevc", "hevc_amf", T::video, F::hardware, "-b:v 2000k -maxrate 4000k"),
        make_template("hevc", "hevc_mf", T::video, F::software,
                      "-rate_control g_vbr -b:v 2000k -maxrate 4000k -hw_encoding false -pix_fmt nv12"),
        make_template("hevc", "hevc_mf", T::video, F::hardware,
                      "-rate_control g_vbr -b:v 2000k -maxrate 4000k -hw_encoding true -pix_fmt nv12"),
        make_template("hevc", "hevc_qsv", T::video, F::software, "-b:v 2000k -maxrate 4000k -pix_fmt nv12"),
        make_template("av1", "libsvtav1", T::video, F::software,
                      "-crf 20 -preset 6 -g 240 -svtav1-params tune=0:enable-overlays=1:scd=1:scm=0"),
        make_template("av1", "libaom-av1", T::video, F::software, "-preset 7 -b:v 2000k -maxrate 4000k -cpu-used 6"),
        make_template("av1", "librav1e", T::video, F::software,
                      "-pix_fmt yuv420p -qp 80 -speed 6 -tile-columns 2 -tile-rows 2"),
        make_template("av1", "av1_nvenc", T::video, F::hardware, "-pix_fmt yuv420p -b:v 2000k -maxrate 4000k"),
        make_template("av1", "av1_amf", T::video, F::hardware, "-pix_fmt yuv420p -b:v 2000k -maxrate 4000k"),
        make_template("av1", "av1_qsv", T::video, F::hardware, "-b:v 2000k -maxrate 4000k -pix_fmt nv12"),
        make_template("vp9", "libvpx-vp9", T::video, F::software, "-deadline good -cpu-used 0 -b:v 2000k -maxrate 4000k"),
        make_template("vp9", "vp9_qsv", T::video, F::software, "-preset medium -b:v 2000k -maxrate 4000k -pix_fmt nv12"),
        make_template("aac", "aac", T::audio, F::software, ""),
        make_template("aac", "libfdk_aac", T::audio, F::software, ""),
        make_template("aac", "aac_mf", T::audio, F::software, ""),
        make_template("ac3", "ac3", T::audio, F::software, ""),
        make_template("ac3", "ac3_fixed", T::audio, F::software, ""),
        make_template("ac3", "ac3_mf", T::audio, F::software, ""),
        make_template("opus", "libopus", T::audio, F::software, ""),
        make_template("mp3", "mp3_mf", T::audio, F::software, ""),
        make_template("mp3", "libmp3lame", T::audio, F::software, ""),
    };
    return templates;
}

float read_report_speed(const std::string& report_text) {
    // ffmpeg writes its statistics as one line per update separated by
    // carriage returns; each update is a line of its own here.
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Runs one step past the last character so that a final line without a line end is closed as
    // well. Empty pieces are dropped, so "\r\n" does not produce an extra line.
    for (size_t i = 0; i <= report_text.size(); ++i) {
        if (i == report_text.size() || report_text[i] == '\n' || report_text[i] == '\r') {
            if (i > start) lines.emplace_back(report_text.data() + start, i - start);
            start = i + 1;
        }
    }
    // Searches from the end, because the last update covers the most of the run; an unreadable
    // value there falls back to the update before it.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        size_t pos = it->find("speed=");
        // A "speed=" within the first eleven characters of a line is passed over: a line that
        // begins with it has position 0 and is skipped, while one that has other figures in front
        // is read.
        if (pos == std::string_view::npos || pos <= 10) continue;
        float speed = 0;
        // Everything after the six characters of "speed=" is taken as the value, so "speed=2.67x"
        // with trailing blanks gives 2.67.
        if (speed_value(it->substr(pos + 6), speed)) return speed;
    }
    return 0;
}

// ---------------------------------------------------------------------------

TFFmpegEncoderBase::TFFmpegEncoderBase(TEncoderDictionary* aParent) : Fparent(aParent) {}

bool TFFmpegEncoderBase::is_working() {
    std::shared_lock lock(Fmrew);
    return Ftest_state == ecodec_test_state::tested_working;
}

bool TFFmpegEncoderBase::is_available() {
    std::shared_lock lock(Fmrew);
    return Ftest_state != ecodec_test_state::unavailable;
}

int32_t TFFmpegEncoderBase::running_instances() {
    std::shared_lock lock(Fmrew);
    return Frunning_instances;
}

// Computed from the stored results at each call, so it follows loading, new verdicts and a reset
// without a cached value to keep in step.
float TFFmpegEncoderBase::speed() {
    std::shared_lock lock(Fmrew);
    float best = 0;
    for (const auto& t : Ftest_set)
        if (t.success && t.speed > best) best = t.speed;
    return best;
}

ecodec_test_state TFFmpegEncoderBase::test_state() {
    std::shared_lock lock(Fmrew);
    return Ftest_state;
}

std::string TFFmpegEncoderBase::test_description() {
    // The wording differs from the state names: unavailable is shown as "absent", while an encoder
    // that was tested and failed is shown as "unavailable". This first value also serves a state
    // that matches none of the cases.
    const char* fmt = "%s (%s) - absent";
    switch (test_state()) {
        case ecodec_test_state::unavailable: fmt = "%s (%s) - absent"; break;
        case ecodec_test_state::untested: fmt = "%s (%s) - untested"; break;
        case ecodec_test_state::testing: fmt = "%s (%s) - testing"; break;
        case ecodec_test_state::tested_broken: fmt = "%s (%s) - unavailable"; break;
        case ecodec_test_state::tested_working: fmt = "%s (%s) - available"; break;
    }
    return base::translate_fmt(fmt, {Fdefinition.format_name, Fdefinition.caption});
}

// Collects the flavours of successful tests only, so an encoder that is untested or failed gives
// an empty set.
ehw_flavor_set TFFmpegEncoderBase::flavors() {
    std::shared_lock lock(Fmrew);
    ehw_flavor_set set;
    for (const auto& t : Ftest_set)
        if (t.success) set.include(t.hw_flavor);
    return set;
}

bool TFFmpegEncoderBase::flavor_working(ehw_flavor f) {
    std::shared_lock lock(Fmrew);
    return std::any_of(Ftest_set.begin(), Ftest_set.end(),
                       [f](const TFFmpegCodecTestItem& t) { return t.success && t.hw_flavor == f; });
}

bool TFFmpegEncoderBase::hw_working() { return flavor_working(ehw_flavor::hardware); }
bool TFFmpegEncoderBase::sw_working() { return flavor_working(ehw_flavor::software); }

void index_stream_options(std::vector<std::string>& args, size_t from, int32_t dest_index) {
    const std::string stream_suffix = ":" + std::to_string(dest_index);
    // Steps over option and value together, so a value that begins with "-", such as "-1", is
    // never taken for a name. The builders have to keep to pairs: a lone flag would shift the rest
    // and have values rewritten as names.
    for (size_t i = from; i < args.size(); i += 2) {
        std::string& name = args[i];
        if (name.size() < 2 || name[0] != '-' || name == "-map" || name == "-filter_complex") continue;
        // Cuts the name at its first colon before the index goes on. With dest_index 1, "-b:v"
        // becomes "-b" and then "-b:1", and "-crf", which has no colon, becomes "-crf:1".
        const size_t colon = name.find(':', 1);
        if (colon != std::string::npos) name.resize(colon);
        name += stream_suffix;
    }
}

// Appends to args as it goes and takes nothing back on failure: when cmdline_video refuses,
// "-c:<n>" and the codec name are already there. A caller that gets false must not use the
// arguments.
bool TFFmpegEncoderBase::cmdline(int32_t dest_index, const TFFconv_video_output& output,
                                 std::vector<std::string>& args) {
    switch (Fdefinition.codec_type) {
        case ecodec_type::none:
            return true;
        case ecodec_type::video:
            break;
        default:
            return false;  // a video record for an encoder of another kind
    }
    // No codec chosen is a success that adds nothing, whereas copy still needs its "-c:<n>" pair
    // but has no encoder options to follow.
    if (Fdefinition.video_codec == evideo_codec::none) return true;
    args.push_back("-c:" + std::to_string(dest_index));
    if (Fdefinition.video_codec == evideo_codec::copy) {
        args.push_back("copy");
        return true;
    }
    args.push_back(Fdefinition.codec_name);
    // Marks where the encoder's own options begin. Indexing from here leaves the "-c:<n>" pair
    // alone and starts exactly on an option name, as index_stream_options needs.
    const size_t own = args.size();
    const bool ok = cmdline_video(dest_index, output, args);
    index_stream_options(args, own, dest_index);
    return ok;
}

// Follows the same steps as the video version, with the audio codec and cmdline_audio; the "-c"
// index counts output streams of all kinds, so an audio track behind one video stream gets "-c:1".
bool TFFmpegEncoderBase::cmdline(int32_t dest_index, const TFFconv_audio_output& output,
                                 std::vector<std::string>& args) {
    switch (Fdefinition.codec_type) {
        case ecodec_type::none:
            return true;
        case ecodec_type::audio:
            break;
        default:
            return false;
    }
    if (Fdefinition.audio_codec == eaudio_codec::none) return true;
    args.push_back("-c:" + std::to_string(dest_index));
    if (Fdefinition.audio_codec == eaudio_codec::copy) {
        args.push_back("copy");
        return true;
    }
    args.push_back(Fdefinition.codec_name);
    const size_t own = args.size();
    const bool ok = cmdline_audio(dest_index, output, args);
    index_stream_options(args, own, dest_index);
    return ok;
}

// Unlike the other two, this passes nothing through index_stream_options, so options from
// cmdline_subtitle stay as that method writes them.
bool TFFmpegEncoderBase::cmdline(int32_t, const TFFconv_subtitle_output& output, std::vector<std::string>& args) {
    switch (Fdefinition.codec_type) {
        case ecodec_type::none:
            return true;
        case ecodec_type::subtitle:
            break;
        default:
            return false;
    }
    if (Fdefinition.subtt_codec == esubtitle_codec::none) return true;
    // No encoder of the catalogue is a subtitle encoder; the stream number
    // here is the record's input index.
    args.push_back("-c:" + std::to_string(output.source_input));
    if (Fdefinition.subtt_codec == esubtitle_codec::copy) {
        args.push_back("copy");
        return true;
    }
    args.push_back(Fdefinition.codec_name);
    return cmdline_subtitle(output.source_input, output, args);
}

// An encoder class that does not override the builder of its own kind ends up here, and its
// cmdline then reports failure instead of running with the encoder's defaults.
bool TFFmpegEncoderBase::cmdline_audio(int32_t, const TFFconv_audio_output&, std::vector<std::string>&) {
    return false;
}
bool TFFmpegEncoderBase::cmdline_video(int32_t, const TFFconv_video_output&, std::vector<std::string>&) {
    return false;
}
bool TFFmpegEncoderBase::cmdline_subtitle(int32_t, const TFFconv_subtitle_output&, std::vector<std::string>&) {
    return false;
}

namespace {
// Used both to name the files and to recognise them, so the two cannot drift apart.
constexpr const char* kTestFilePrefix = "encode_test-";
}  // namespace

std::string encoder_test_file_stem(const TFFmpegCodecTestItem& test) {
    // The flavour is part of the name because the software and hardware tests of h264_mf share
    // format and codec; without it they would overwrite each other's files.
    return kTestFilePrefix + test.format_name + "_" + base::enum_to_name(test.hw_flavor) + "-" + test.codec_name;
}

bool is_encoder_test_file_name(const std::string& name) {
    if (!name.starts_with(kTestFilePrefix)) return false;
    for (const auto& t : encoder_test_templates()) {
        const std::string stem = encoder_test_file_stem(t);
        // Both extensions are four characters long, so the length check leaves room for nothing
        // between stem and extension: the stem followed by "-copy.mkv" is refused. The comparison
        // is case-sensitive.
        if (name.size() == stem.size() + 4 && name.starts_with(stem) &&
            (name.ends_with(".mkv") || name.ends_with(".log")))
            return true;
    }
    return false;
}

bool TFFmpegEncoderBase::test_build(const TFFmpegCodecTestItem& aTemplate, TffmpegTestRun& test) {
    // Clears whatever the caller passed in, so a false return in the checks below leaves an empty
    // run without encoder or process.
    test = TffmpegTestRun{};
    if (aTemplate.codec_type != ecodec_type::video && aTemplate.codec_type != ecodec_type::audio) return false;
    if (!Fparent) return false;
    const std::string exe = Fparent->ffmpeg_path();
    if (exe.empty()) return false;

    test.test_item = aTemplate;
    // The run shares ownership of the encoder, which therefore lives at least as long as the run.
    // shared_from_this needs the encoder to be held by a shared_ptr already and throws otherwise.
    test.encoder = shared_from_this();
    const std::string stem = encoder_test_file_stem(aTemplate);
    const std::string dir = Fparent->working_directory();
    test.test_item.test_file = fs::combine_path(dir, stem + ".mkv");
    test.test_item.log_file = fs::combine_path(dir, stem + ".log");
    test.test_item.started = false;
    test.test_item.success = false;

    // "-y" lets ffmpeg overwrite the file of an earlier test instead of asking, since nobody is
    // there to answer.
    std::vector<std::string> argv = {exe, "-y", "-loglevel", "+level+info"};
    if (aTemplate.codec_type == ecodec_type::video) {
        // The picture comes from ffmpeg's own test source, so no input file is needed. With the
        // template values of 10 seconds, 1920x1080 and rate 30, the encoder gets 300 frames.
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "testsrc=duration=" + aTemplate.test_duration + ":size=" + aTemplate.video_resolution +
                                     ":rate=" + aTemplate.video_framerate,
                                 "-c:v", aTemplate.codec_name});
    } else {
        // Pink noise at half amplitude serves as the sound; unlike silence, it gives the encoder
        // something to compress.
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "anoisesrc=d=" + aTemplate.test_duration + ":c=pink:r=" + aTemplate.audio_samplerate +
                                     ":a=0.5",
                                 "-ac", aTemplate.audio_channels, "-c:a", aTemplate.codec_name});
    }
    // ffmpeg applies options to the next file named on the command line, so the template's options
    // have to stand after the input and before the output file.
    for (auto& part : split_blanks(aTemplate.cmdline)) argv.push_back(std::move(part));
    argv.insert(argv.end(), {"-f", "matroska", test.test_item.test_file});

    test.runapp = proc::new_run_app(argv);
    test.runapp->Setends_with_program(true);  // a test is given up when the program ends
    // ffmpeg writes its log to the file that FFREPORT names; test_analyse_result later reads the
    // speed from it.
    test.runapp->add_environment("FFREPORT", ffreport_value(test.test_item.log_file));
    test.runapp->Setmerge_env(true);
    // A hung encoder must not hold the tests up for ever: it is killed and
    // its test fails.
    test.runapp->Setrun_timeout(Fparent->test_timeout_ms());
    return true;
}

int32_t TFFmpegEncoderBase::test_prepare(std::vector<TffmpegTestRun>& tests, bool forced) {
    if (!Fparent) return 0;
    // Emptying the set makes every template look untested to the key check below, so all of them
    // are prepared again.
    if (forced) {
        std::unique_lock lock(Fmrew);
        Ftest_set.clear();
    }
    int32_t added = 0;
    for (const auto& tmpl : Fparent->list_tests(Fdefinition.codec_name)) {
        const uint64_t key = tmpl.test_key();
        {
            // The shared lock covers only the lookup. test_build then runs without the lock, which
            // is taken again, exclusively, to store the run.
            std::shared_lock lock(Fmrew);
            if (std::any_of(Ftest_set.begin(), Ftest_set.end(),
                            [key](const TFFmpegCodecTestItem& t) { return t.test_key() == key; }))
                continue;
        }
        TffmpegTestRun run;
        // A template that cannot be built, for instance without an ffmpeg path, is left out of the
        // set and of the pending count, so nothing waits for it.
        if (!test_build(tmpl, run)) continue;
        std::unique_lock lock(Fmrew);
        Ftest_state = ecodec_test_state::testing;
        // Both positions are read before the matching push_back: test_index is the place in the
        // caller's list, which may already hold runs of other encoders, and encoder_index the
        // place in this encoder's test set.
        run.test_index = static_cast<int32_t>(tests.size());
        run.encoder_index = static_cast<int32_t>(Ftest_set.size());
        Ftest_set.push_back(run.test_item);
        // Each stored run is counted once here and is counted off once, by its verdict or by being
        // given up.
        ++Fpending_runs;
        tests.push_back(std::move(run));
        ++added;
    }
    return added;
}

bool TFFmpegEncoderBase::test_analyse_result(TffmpegTestRun& aRun) {
    if (!aRun.encoder || !aRun.runapp) return false;
    bool worked = false;
    float speed = 0;
    try {
        std::error_code ec;
        const auto size = std::filesystem::file_size(aRun.test_item.test_file, ec);
        // The file has to exceed 1000 bytes, because ffmpeg can end with code 0 and leave hardly
        // more than a container header. ec must be checked too: on an error file_size returns the
        // largest possible number, which would pass the size test.
        worked = aRun.runapp->getis_finished() && aRun.runapp->getexit_code() == 0 && !ec && size > 1000;
        if (worked) {
            // ffmpeg's report of the test, in the working folder: read as a
            // regular file of a sane size only, never waited on.
            std::string text, why;
            // A report that cannot be read only leaves the speed at 0; the test still counts as
            // working.
            if (fs::load_regular_text(aRun.test_item.log_file, text, fs::kMaxProgramTextFile, why))
                speed = read_report_speed(text);
        }
    } catch (const std::exception&) {
        // A run that cannot be judged counts as failed.
        worked = false;
        speed = 0;
    }
    aRun.test_item.success = worked;
    aRun.test_item.speed = worked ? speed : 0;
    // A time other than 0 also marks the item as judged, and test_abandon leaves such items in the
    // set.
    aRun.test_item.test_timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A success keeps its encoded file and loses the log; a failure keeps the log, which can tell
    // why, and loses the encoded file.
    remove_quietly(worked ? aRun.test_item.log_file : aRun.test_item.test_file);

    bool judge_now = false;
    {
        std::unique_lock lock(Fmrew);
        // The result replaces the item that test_prepare stored. An index outside the set,
        // possible once the set has been emptied, appends the result instead.
        if (aRun.encoder_index >= 0 && static_cast<size_t>(aRun.encoder_index) < Ftest_set.size())
            Ftest_set[static_cast<size_t>(aRun.encoder_index)] = aRun.test_item;
        else
            Ftest_set.push_back(aRun.test_item);
        // The guard keeps the count from going negative when a verdict arrives after reset() has
        // already set it to 0.
        if (Fpending_runs > 0) --Fpending_runs;
        // Decided under the lock but acted on after it, since mark_available locks Fmrew itself.
        judge_now = Fpending_runs == 0;
    }
    // The state waits until every prepared run has its verdict, in whatever
    // order the runs were judged.
    if (judge_now) mark_available();
    return worked;
}

void TFFmpegEncoderBase::test_abandon(const TffmpegTestRun& aRun) {
    // A run that was started and cut short leaves what ffmpeg began in the
    // working folder; a run never started has nothing of its own there.
    if (aRun.runapp && aRun.runapp->getstate() != proc::runapp_ready) {
        remove_quietly(aRun.test_item.test_file);
        remove_quietly(aRun.test_item.log_file);
    }
    bool judge_now = false;
    {
        std::unique_lock lock(Fmrew);
        const uint64_t key = aRun.test_item.test_key();
        // By key: the runs given up before this one moved the positions.
        auto it = std::find_if(Ftest_set.begin(), Ftest_set.end(), [&](const TFFmpegCodecTestItem& t) {
            return t.test_key() == key && t.test_timestamp == 0;
        });
        // Only an item without a verdict is erased, so an earlier result under the same key
        // survives.
        if (it != Ftest_set.end()) Ftest_set.erase(it);
        if (Fpending_runs > 0) --Fpending_runs;
        judge_now = Fpending_runs == 0;
    }
    if (judge_now) mark_available();
}

// Copies the item out under the lock and leaves aTest alone when the index is out of range, so a
// caller can count up from 0 until it gets false.
bool TFFmpegEncoderBase::have_test(TFFmpegCodecTestItem& aTest, int32_t index) {
    std::shared_lock lock(Fmrew);
    if (index < 0 || static_cast<size_t>(index) >= Ftest_set.size()) return false;
    aTest = Ftest_set[static_cast<size_t>(index)];
    return true;
}

// Returns true as soon as the cache has a member for this codec, even one without tests. The old
// set is dropped first in every case. The state is not touched here; mark_available has to follow
// for loaded results to show in it.
bool TFFmpegEncoderBase::load(const TJson* Js) {
    std::unique_lock lock(Fmrew);
    Ftest_set.clear();
    if (!Js || !Js->is_object()) return false;
    auto it = Js->find(Fdefinition.codec_name);
    if (it == Js->end()) return false;
    if (it->is_object()) {
        auto set = it->find("test_set");
        if (set != it->end() && set->is_array()) {
            for (const auto& item : *set) {
                TFFmpegCodecTestItem t;
                // Entries that LoadFromJson refuses are skipped one by one, so a bad entry costs
                // only its own test.
                if (t.LoadFromJson(item)) Ftest_set.push_back(std::move(t));
            }
        }
    }
    return true;
}

bool TFFmpegEncoderBase::save(TJson* Js) {
    if (!Js) return false;
    TJson obj = TJson::object();
    {
        // Held only while the test set is read; the finished object goes into the caller's JSON
        // afterwards. An encoder without tests is stored as an empty object, which load still
        // accepts as known.
        std::shared_lock lock(Fmrew);
        if (!Ftest_set.empty()) {
            TJson arr = TJson::array();
            for (const auto& t : Ftest_set) {
                TJson item = TJson::object();
                t.SaveToJson(item);
                arr.push_back(std::move(item));
            }
            obj["test_set"] = std::move(arr);
        }
    }
    (*Js)[Fdefinition.codec_name] = std::move(obj);
    return true;
}

void TFFmpegEncoderBase::inc_instance() {
    std::unique_lock lock(Fmrew);
    ++Frunning_instances;
}

void TFFmpegEncoderBase::dec_instance() {
    std::unique_lock lock(Fmrew);
    // A release too many stops at 0 instead of making the count negative.
    if (Frunning_instances > 0) --Frunning_instances;
}

// Leaves tested_working and tested_broken as they are; test_prepare has to set testing, or reset
// has to be called, before a new judgement can take effect.
void TFFmpegEncoderBase::mark_available() {
    std::unique_lock lock(Fmrew);
    switch (Ftest_state) {
        case ecodec_test_state::unavailable:
        case ecodec_test_state::untested:
        case ecodec_test_state::testing:
            break;
        default:
            return;
    }
    if (Ftest_set.empty()) {
        Ftest_state = ecodec_test_state::untested;
        return;
    }
    // One success is enough: an encoder whose hardware test fails but whose software test works
    // counts as working.
    const bool any = std::any_of(Ftest_set.begin(), Ftest_set.end(), [](const TFFmpegCodecTestItem& t) { return t.success; });
    Ftest_state = any ? ecodec_test_state::tested_working : ecodec_test_state::tested_broken;
}

// Leaves Frunning_instances alone, because uses still running will call dec_instance later. The
// encoder stays unavailable until mark_available or a newly prepared test changes that.
void TFFmpegEncoderBase::reset() {
    std::unique_lock lock(Fmrew);
    Ftest_set.clear();
    Fpending_runs = 0;
    Ftest_state = ecodec_test_state::unavailable;
}

}  // namespace orvid::ffmpeg
