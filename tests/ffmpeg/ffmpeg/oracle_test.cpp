// ffmpeg itself accepts every argument vector the builders of the working
// encoders produce, on a short generated clip.
#include <gtest/gtest.h>

#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg_support.h"

using namespace orvid::ffmpeg;
using namespace orvid::ffmpeg::testing;
using orvid::test::TempDir;

namespace {

using P = eratecontrol_preset;

// Gives a null pointer's chance to show at the caller: each test asserts the result before using
// it, so a misspelt name fails the test rather than crashing it.
IffmpegEncoderPtr find(const std::string& name) {
    // Built on the first call and shared by all tests in this program. It gets no binary, working
    // folder or marks, because the tests only ask its encoders for command lines.
    static auto dict = [] {
        auto d = std::make_shared<TEncoderDictionary>();
        d->init();
        return d;
    }();
    IffmpegEncoderPtr e;
    dict->find_encoder(name, e);
    return e;
}

// Used for failure messages only. The separator is added once s has content, so {"-y", "-f"}
// becomes "-y -f"; arguments with blanks are not quoted.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// "-y" matters for the second round in expect_accepted, which writes files the joint run may have
// left behind; without it ffmpeg would not overwrite them. "-nostdin" keeps ffmpeg from waiting
// for keys, and "error" limits the captured output to what went wrong.
const std::vector<std::string> kHead = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error"};

// One ffmpeg run writes every variant as an output of its own (starting
// ffmpeg costs more than encoding a tiny clip); when it fails, each variant
// runs alone to name the one ffmpeg refuses.
void expect_accepted(const std::vector<std::string>& inputs, const std::vector<std::vector<std::string>>& outputs) {
    // The order is fixed by ffmpeg: options apply to the file that follows them. All inputs come
    // first, then each output's options ending with its own file name.
    std::vector<std::string> all = kHead;
    all.insert(all.end(), inputs.begin(), inputs.end());
    for (const auto& o : outputs) all.insert(all.end(), o.begin(), o.end());
    std::string out;
    if (run_program(all, &out) == 0) return;
    for (const auto& o : outputs) {
        std::vector<std::string> one = kHead;
        // All inputs are repeated even for a single output, because the audio variants refer to
        // their source by its index and would otherwise point at the wrong input or none.
        one.insert(one.end(), inputs.begin(), inputs.end());
        one.insert(one.end(), o.begin(), o.end());
        const uint32_t code = run_program(one, &out);
        // Shows the last 3000 characters, where the error usually stands: for 5000 characters it
        // starts at 2000. The size is compared first because the subtraction is unsigned and would
        // wrap around for shorter output.
        EXPECT_EQ(code, 0u) << join(one) << "\n" << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
}

// Two empty fixtures, so that video and audio tests can each be given their own list of encoders.
class VideoOracle : public ::testing::TestWithParam<const char*> {};
class AudioOracle : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(VideoOracle, EveryPresetRuns) {
    auto enc = find(GetParam());
    ASSERT_TRUE(enc);
    TempDir dir;
    struct Variant { P preset; float quality; int bitrate; };
    // A negative number means the setter is not called. Quality 0 is a real value, so the tests
    // below use >= 0. The list covers both ends of the quality scale, a fraction, and bitrates
    // from 5 to 2000.
    const Variant variants[] = {
        {P::automatic, -1, -1}, {P::bitrate, -1, 300}, {P::quality, 0, -1},   {P::quality, 100, -1},
        {P::quality, 62.5, -1}, {P::both, 50, 400},    {P::both, 100, 2000}, {P::bitrate, -1, 5}};
    std::vector<std::vector<std::string>> outputs;
    int k = 0;
    for (const auto& v : variants) {
        TFFconv_video_output o;
        o.video_codec = enc->video_codec();
        o.video_width = 128;
        o.video_height = 96;
        // The limits depend on codec and picture size and are set up first; preset, quality and
        // bitrate are then chosen on top of them.
        o.rate_control.preset_video_limits(enc->video_codec(), 128, 96);
        o.rate_control.preset = v.preset;
        if (v.quality >= 0) o.rate_control.setcurrent_quality(v.quality);
        if (v.bitrate >= 0) o.rate_control.setcurrent_bitrate(v.bitrate);
        std::vector<std::string> args;
        ASSERT_TRUE(enc->cmdline(0, o, args));
        // The counter gives every variant its own file, which is essential as one ffmpeg process
        // writes them all at the same time.
        args.insert(args.end(), {"-an", "-f", "matroska", dir.file("out" + std::to_string(k++) + ".mkv")});
        outputs.push_back(std::move(args));
    }
    // One second at 10 frames per second makes 10 frames, in the same 128x96 that the outputs were
    // described with.
    expect_accepted({"-f", "lavfi", "-i", "testsrc=duration=1:size=128x96:rate=10"}, outputs);
}

INSTANTIATE_TEST_SUITE_P(Working, VideoOracle,
                         ::testing::Values("libx264", "libx264rgb", "libx265", "libsvtav1", "libaom-av1", "librav1e",
                                           "libvpx-vp9"),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so "libaom-av1" has to become "libaom_av1".
                             std::string n = info.param;
                             for (auto& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST_P(AudioOracle, EveryLayoutAndPresetRuns) {
    auto enc = find(GetParam());
    ASSERT_TRUE(enc);
    const bool stereo_only = enc->audio_codec() == eaudio_codec::mp3;
    TempDir dir;
    // Opus takes 48, 24, 16, 12 or 8 kHz.
    const int forced_rate = enc->audio_codec() == eaudio_codec::opus ? 24000 : 44100;
    struct Source { const char* why; const char* filter; const char* layout; int channels; bool force_channels;
                    int samplerate; bool force_samplerate; bool multichannel; };
    // A samplerate of 0 stands for forced_rate, filled in below. The "unknown" rows use pan with a
    // bare channel count, so the stream has 2 or 6 channels but no named layout, and the builder
    // has to supply one.
    const Source sources[] = {
        {"mono, forced", "", "mono", 1, true, 48000, false, false},
        {"stereo", ",aformat=channel_layouts=stereo", "stereo", 2, false, 48000, false, false},
        {"stereo, forced 44.1 kHz", ",aformat=channel_layouts=stereo", "stereo", 2, false, 0, true, false},
        {"unknown stereo layout repaired", ",pan=2c|c0=c0|c1=c0", "unknown", 2, false, 48000, false, false},
        {"5.1", ",aformat=channel_layouts=5.1", "5.1", 6, false, 48000, false, true},
        {"unknown 6-channel layout repaired", ",pan=6c|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "unknown", 6, false,
         48000, false, true},
    };
    std::vector<std::string> inputs;
    std::vector<std::vector<std::string>> outputs;
    for (const auto& s : sources) {
        if (s.multichannel && stereo_only) continue;  // LAME takes one or two channels
        // Each source adds exactly four strings, so the size divided by 4, taken before the
        // insertion, is the index ffmpeg will give it: with two sources present, 8 / 4 = 2. Adding
        // an argument to the insertion means changing this divisor.
        const int input = static_cast<int>(inputs.size() / 4);
        inputs.insert(inputs.end(), {"-f", "lavfi", "-i", std::string("anoisesrc=d=1:r=48000") + s.filter});
        for (P preset : {P::automatic, P::bitrate, P::quality, P::both}) {
            SCOPED_TRACE(s.why);
            TFFconv_audio_output o;
            o.audio_codec = enc->audio_codec();
            o.source_input = input;
            o.source_stream = 0;
            o.audio_layout = s.layout;
            o.audio_channels = s.channels;
            o.force_channels = s.force_channels;
            // The limits below are computed from this rate, so it must already be the one the
            // output will have, not that of the 48 kHz source.
            o.audio_samplerate = s.samplerate ? s.samplerate : forced_rate;
            o.force_samplerate = s.force_samplerate;
            o.rate_control.preset_audio_limits(enc->audio_codec(), s.channels, o.audio_samplerate);
            o.rate_control.preset = preset;
            o.rate_control.setcurrent_quality(50);
            // 150 may not suit every codec and channel count, so it goes through adjust_bitrate,
            // which needs the limits set above. The automatic preset is left without a bitrate.
            if (preset != P::automatic) o.rate_control.setcurrent_bitrate(o.rate_control.adjust_bitrate(150));
            std::vector<std::string> args;
            ASSERT_TRUE(enc->cmdline(0, o, args));
            // Numbered across all sources and presets: 6 sources with 4 presets give 24 files, or
            // 16 for MP3, which skips the two multichannel sources.
            args.insert(args.end(), {"-f", "matroska", dir.file("out" + std::to_string(outputs.size()) + ".mka")});
            outputs.push_back(std::move(args));
        }
    }
    expect_accepted(inputs, outputs);
}

// Without a name generator gtest numbers the cases, so the dashes and underscores in encoder names
// need no care. Both AudioOracle tests run for each of these five.
INSTANTIATE_TEST_SUITE_P(Working, AudioOracle,
                         ::testing::Values("aac", "ac3", "ac3_fixed", "libopus", "libmp3lame"));

// The sample rate an output is said to hold is the one ffmpeg writes: left to
// ffmpeg's own choice, and asked for as the conversion asks for it when the
// source's rate cannot be kept.
TEST_P(AudioOracle, OutputHoldsTheSampleRateShown) {
    auto enc = find(GetParam());
    ASSERT_TRUE(enc);
    TempDir dir;
    // Kept, raised to the nearest, the first of two as near, lowered.
    const int rates[] = {44100, 11000, 46050, 96000};
    std::vector<std::string> inputs;
    std::vector<std::vector<std::string>> outputs;
    std::vector<std::pair<std::string, int32_t>> expected;
    for (int rate : rates) {
        const int input = static_cast<int>(inputs.size() / 4);
        inputs.insert(inputs.end(), {"-f", "lavfi", "-i", "sine=d=0.2:sample_rate=" + std::to_string(rate)});
        // The expected rate comes from the codec's rule alone. 46050 is the tie: it lies 1950 from
        // both 44100 and 48000.
        const int32_t shown = codec_output_samplerate(enc->audio_codec(), rate);
        // Every rate yields two outputs, first without and then with the request; the index
        // arithmetic in the checking loop depends on this order.
        for (bool asked : {false, true}) {
            TFFconv_audio_output o;
            o.audio_codec = enc->audio_codec();
            o.source_input = input;
            o.audio_channels = 1;
            o.audio_samplerate = shown;
            // A rate is requested only where it differs from the source's, so for a rate that can
            // be kept both outputs are built from the same arguments.
            o.force_samplerate = asked && shown != rate;
            o.rate_control.preset_audio_limits(enc->audio_codec(), 1, shown);
            std::vector<std::string> args;
            ASSERT_TRUE(enc->cmdline(0, o, args));
            const std::string file = dir.file("out" + std::to_string(outputs.size()) + ".mka");
            args.insert(args.end(), {"-f", "matroska", file});
            outputs.push_back(std::move(args));
            expected.emplace_back(file, shown);
        }
    }
    // All files have to be written before the loop below can probe them.
    expect_accepted(inputs, outputs);
    for (size_t i = 0; i < expected.size(); ++i) {
        // Turns the output number back into its source: output 5 belongs to rates[2], and being
        // odd it is the one with the rate asked for.
        SCOPED_TRACE("source " + std::to_string(rates[i / 2]) + (i % 2 ? " Hz, rate asked" : " Hz"));
        std::string out;
        ASSERT_EQ(run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=sample_rate", "-of",
                               "csv=p=0", expected[i].first},
                              &out),
                  0u);
        // "csv=p=0" drops the section name, so the first line is the bare number. Cutting at the
        // first line end removes the newline before the text comparison.
        EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), std::to_string(expected[i].second));
    }
}
