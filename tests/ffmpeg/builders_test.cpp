// Encoder arguments of one output stream: encoder x preset x quality x
// bitrate (x channels for audio) to the exact argument vector.
#include <gtest/gtest.h>

#include <sstream>

#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/video_encoders.h"

using namespace orvid::ffmpeg;

namespace {

// Turns table rows into output stream records, hands each to its encoder's cmdline and compares
// the appended arguments, joined with blanks, with an exact text, so their order counts too. Rows
// without a user quality or bitrate carry a negative marker, which keeps 0 usable as a real value.
// The two tables take their encoders from one catalogue shared by the whole program, while the
// other tests that need encoders build their own. The last test has no expected texts and checks a
// rule over the whole catalogue instead: options come in pairs and name their stream.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// The catalogue is filled on the first call and then kept, so all callers get the same encoder
// objects. Don't load test results or mark encoders through them: hevc_mf with a passed hardware
// test writes -hw_encoding true and would break the table rows that expect false. An unknown name
// is recorded as a failure, but the function still returns, with a null pointer, so callers check
// the result before using it.
IffmpegEncoderPtr encoder(const std::string& name) {
    static std::shared_ptr<TEncoderDictionary> dict = [] {
        auto d = std::make_shared<TEncoderDictionary>();
        d->init();
        return d;
    }();
    IffmpegEncoderPtr e;
    EXPECT_TRUE(dict->find_encoder(name, e)) << name;
    return e;
}

// 0 is a real quality, the worst end of the scale (libkvazaar turns it into qp=51), so "none" has
// to lie outside 0 to 100. -1 is exact in a float, which makes the plain comparison with !=
// reliable.
constexpr float kNoQuality = -1;
// Bitrates count in kbit/s: 4000 in a row appears as 4000k in the arguments.
constexpr int kNoBitrate = -1;

// Rows fill the fields by position and may stop after the expected text. A new field therefore
// belongs at the end, with a default; put in the middle, it would shift the values of the existing
// rows.
struct VideoCase {
    const char* encoder;
    eratecontrol_preset preset;
    float quality;  // user quality, kNoQuality for none
    int bitrate;    // user bitrate, kNoBitrate for none
    const char* expected;  // behind "-c:0 <encoder>", every option narrowed to stream 0
    // Matters to the builders that look at the picture size: 3840 instead of 1920 raises
    // libvpx-vp9's -tile-columns from 2 to 3, and 3841 makes hevc_qsv add a scale filter.
    int width = 1920;
    // Says that the output is scaled already. hevc_qsv then leaves out its own filter, even at a
    // width of 3841.
    bool scaling = false;
};

using P = eratecontrol_preset;

// The codec comes from the encoder itself, so a row can't pair an encoder with a foreign codec.
// The limits are filled in first, and the row's preset and user values are laid over them.
TFFconv_video_output video_output(const IffmpegEncoderPtr& e, const VideoCase& c) {
    TFFconv_video_output o;
    o.video_codec = e->video_codec();
    o.video_width = c.width;
    o.video_height = 1080;
    o.video_scaling = c.scaling;
    // Always computed for 1920x1080, whatever width the row has. Rows of different widths thus
    // keep the same rate limits, and a change in their arguments comes from the width alone.
    o.rate_control.preset_video_limits(e->video_codec(), 1920, 1080);
    o.rate_control.preset = c.preset;
    // A quality of 0 passes this check and counts as a user's choice; the flag has to be set
    // together with the value. Under the automatic preset the flag may be set and the value still
    // go unused, as in the libx264 row with 90 and 9000 that ends at crf 23.
    if (c.quality != kNoQuality) {
        o.rate_control.have_user_quality = true;
        o.rate_control.user_quality = c.quality;
    }
    if (c.bitrate != kNoBitrate) {
        o.rate_control.have_user_bitrate = true;
        o.rate_control.user_bitrate = c.bitrate;
    }
    return o;
}

}  // namespace

// The percentage is spread linearly between the worst and best value of the encoder: libx264 runs
// from 51 to 1, so 70 gives 51 - 0.7 * 50 = 16. Values in the middle go to the even neighbour:
// 62.5 becomes 62 for h264_mf, and 50 on librav1e's scale of 255 to 0 is 127.5 and becomes 128.
TEST(VideoArguments, Table) {
    // Derived numbers to recheck when a factor changes. libx264's buffer is three times the rate,
    // and 3000000000k exceeds a signed 32-bit integer, so that row fails if the product is made in
    // 32 bits. AMF doubles the rate and starts with 80 % of the buffer, cut to a whole number:
    // 4001 gives 8002 and 6401. AMF's qmin and qmax lie 4 around the value for quality and 8 for
    // automatic and both, held within 1 to 51. libopenh264 allows the value up to 5 more, so 1
    // gives 1 to 6, and 51 stays 51.
    const VideoCase cases[] = {
        // Worked examples.
        {"libx264", P::both, 70, 4000, "-crf:0 16 -maxrate:0 4000k -bufsize:0 12000k"},
        {"h264_nvenc", P::automatic, kNoQuality, kNoBitrate, "-preset:0 p4 -tune:0 hq -rc:0 vbr -cq:0 23"},
        {"hevc_amf", P::bitrate, kNoQuality, 2000,
         "-rc:0 vbr_latency -b:0 2000k -maxrate:0 4000k -bufsize:0 4000k -rc_init_occupancy:0 3200k"},
        {"hevc_nvenc", P::both, 50, 3000, "-rc:0 vbr_hq -qmin:0 17 -qmax:0 51 -cq:0 26 -b:0 3000k"},
        {"libkvazaar", P::quality, 0, kNoBitrate, "-kvazaar-params:0 qp=51,rc-algorithm=no-rc"},
        // Ends of the scales; the user quality is limited to 100 first.
        {"libopenh264", P::quality, 100, kNoBitrate, "-rc_mode:0 quality -qmin:0 1 -qmax:0 6 -b:0 3930k"},
        {"libopenh264", P::quality, 0, kNoBitrate, "-rc_mode:0 quality -qmin:0 51 -qmax:0 51 -b:0 3930k"},
        {"libopenh264", P::automatic, 10, 5000, "-rc_mode:0 quality -qmin:0 23 -qmax:0 28 -b:0 3930k"},
        {"libopenh264", P::bitrate, kNoQuality, 1000, "-rc_mode:0 bitrate -b:0 1000k -maxrate:0 3000k"},
        {"libx264", P::quality, 150, kNoBitrate, "-crf:0 1"},
        {"libx264", P::automatic, 90, 9000, "-crf:0 23"},
        {"libx264", P::bitrate, kNoQuality, 4001, "-b:0 4001k -maxrate:0 4001k -bufsize:0 12003k"},
        {"libx264", P::bitrate, kNoQuality, 1000000000,
         "-b:0 1000000000k -maxrate:0 1000000000k -bufsize:0 3000000000k"},
        {"libx264rgb", P::both, 70, 4000, "-crf:0 16 -maxrate:0 4000k -bufsize:0 12000k"},
        {"libx265", P::automatic, kNoQuality, kNoBitrate, "-crf:0 28"},
        {"libx265", P::quality, 50, kNoBitrate, "-crf:0 26"},
        {"h264_nvenc", P::quality, 70, kNoBitrate, "-preset:0 p7 -tune:0 hq -rc:0 vbr -cq:0 16"},
        {"h264_nvenc", P::bitrate, kNoQuality, 2500, "-preset:0 p3 -tune:0 hq -rc:0 vbr -b:0 2500k"},
        {"av1_nvenc", P::automatic, kNoQuality, kNoBitrate, "-preset:0 p4 -tune:0 hq -rc:0 vbr -cq:0 35"},
        {"av1_nvenc", P::both, 50, 2000, "-preset:0 p4 -tune:0 hq -rc:0 vbr -cq:0 32 -b:0 2000k"},
        // AMF: H.264 and AV1 use the HEVC scale and default.
        {"h264_amf", P::quality, 0, kNoBitrate, "-rc:0 cqp -qp_i:0 51 -qp_p:0 51 -qp_b:0 51 -qmin:0 47 -qmax:0 51"},
        {"h264_amf", P::quality, 100, kNoBitrate, "-rc:0 cqp -qp_i:0 1 -qp_p:0 1 -qp_b:0 1 -qmin:0 1 -qmax:0 5"},
        {"h264_amf", P::automatic, kNoQuality, kNoBitrate, "-rc:0 cqp -qp_i:0 28 -qp_p:0 28 -qp_b:0 28 -qmin:0 20 -qmax:0 36"},
        {"h264_amf", P::bitrate, kNoQuality, 4001,
         "-rc:0 vbr_latency -b:0 4001k -maxrate:0 8002k -bufsize:0 8002k -rc_init_occupancy:0 6401k"},
        {"h264_amf", P::both, 50, 1000,
         "-rc:0 vbr_peak -qp_i:0 26 -qp_p:0 26 -qp_b:0 26 -qmin:0 18 -qmax:0 34 -b:0 1000k -maxrate:0 2000k -bufsize:0 2000k "
         "-rc_init_occupancy:0 1600k"},
        {"hevc_amf", P::quality, 50, kNoBitrate,
         "-rc:0 cqp -qp_i:0 26 -qp_p:0 26 -min_qp_i:0 22 -max_qp_i:0 30 -min_qp_p:0 22 -max_qp_p:0 30"},
        {"av1_amf", P::automatic, kNoQuality, kNoBitrate, "-rc:0 qvbr -qvbr_quality_level:0 28"},
        {"av1_amf", P::quality, 100, kNoBitrate, "-rc:0 qvbr -qvbr_quality_level:0 1"},
        {"av1_amf", P::bitrate, kNoQuality, 2000,
         "-rc:0 vbr_latency -b:0 2000k -maxrate:0 4000k -bufsize:0 4000k -rc_init_occupancy:0 3200k"},
        // Media Foundation: the percentage itself, halves to even.
        {"h264_mf", P::quality, 62.5, kNoBitrate, "-scenario:0 archive -rate_control:0 quality -quality:0 62"},
        {"h264_mf", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -rate_control:0 quality -quality:0 56 -b:0 3930k"},
        {"h264_mf", P::both, 40, 1000,
         "-scenario:0 archive -rate_control:0 pc_vbr -b:0 1000k -maxrate:0 2000k -quality:0 40"},
        {"hevc_mf", P::automatic, kNoQuality, kNoBitrate, "-rate_control:0 quality -quality:0 50 -hw_encoding:0 false"},
        {"hevc_mf", P::both, 80, 1000,
         "-rate_control:0 quality -quality:0 80 -b:0 1000k -maxrate:0 3000k -bufsize:0 3000k -hw_encoding:0 false"},
        // QSV: the percentage in quality and both, the scale default in automatic.
        {"h264_qsv", P::quality, 80, kNoBitrate,
         "-scenario:0 archive -global_quality:0 80 -look_ahead_depth:0 60 -look_ahead:0 1"},
        {"h264_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -global_quality:0 23 -look_ahead_depth:0 60 -look_ahead:0 1"},
        {"hevc_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -low_power:0 0 -global_quality:0 28 -look_ahead_depth:0 60 -look_ahead:0 1", 3840},
        {"hevc_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-filter:0 scale=3840:-2:out_color_matrix=bt709 -scenario:0 archive -low_power:0 0 -global_quality:0 28 "
         "-look_ahead_depth:0 60 -look_ahead:0 1",
         3841},
        {"hevc_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -low_power:0 0 -global_quality:0 28 -look_ahead_depth:0 60 -look_ahead:0 1", 3841, true},
        {"av1_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -global_quality:0 35 -look_ahead_depth:0 60 -look_ahead:0 1"},
        {"vp9_qsv", P::automatic, kNoQuality, kNoBitrate,
         "-scenario:0 archive -global_quality:0 31 -look_ahead_depth:0 60 -look_ahead:0 1"},
        {"vp9_qsv", P::both, 80, 1000,
         "-scenario:0 archive -global_quality:0 80 -b:0 1000k -maxrate:0 2000k -bufsize:0 2000k -rc_init_occupancy:0 1600k"},
        // The sane quality on the encoder's own scale in automatic.
        {"libsvtav1", P::automatic, 100, kNoBitrate, "-preset:0 6 -crf:0 34"},
        {"libsvtav1", P::quality, 50, kNoBitrate, "-preset:0 6 -crf:0 32 -b:0 0"},
        {"libsvtav1", P::both, 50, 2000, "-preset:0 6 -crf:0 32 -b:0 2000k -maxrate:0 4000k"},
        {"libaom-av1", P::automatic, kNoQuality, kNoBitrate, "-cpu-used:0 6 -crf:0 34"},
        {"libaom-av1", P::bitrate, kNoQuality, 1500, "-cpu-used:0 6 -b:0 1500k"},
        // VP9: rows and tile columns spread over the threads, as many columns
        // as the width allows.
        {"libvpx-vp9", P::automatic, kNoQuality, kNoBitrate,
         "-deadline:0 good -cpu-used:0 2 -row-mt:0 1 -tile-columns:0 2 -crf:0 31 -b:0 0"},
        {"libvpx-vp9", P::quality, 0, kNoBitrate,
         "-deadline:0 good -cpu-used:0 2 -row-mt:0 1 -tile-columns:0 3 -crf:0 63 -b:0 0", 3840},
        {"libvpx-vp9", P::both, 100, 3000,
         "-deadline:0 good -cpu-used:0 2 -row-mt:0 1 -tile-columns:0 1 -crf:0 0 -b:0 3000k", 640},
        {"libvpx-vp9", P::bitrate, kNoQuality, 3000, "-deadline:0 good -cpu-used:0 2 -row-mt:0 1 -b:0 3000k", 0},
        {"librav1e", P::quality, 0, kNoBitrate, "-speed:0 6 -tile-columns:0 4 -tile-rows:0 2 -qp:0 255"},
        {"librav1e", P::quality, 100, kNoBitrate, "-speed:0 6 -tile-columns:0 4 -tile-rows:0 2 -qp:0 0"},
        {"librav1e", P::automatic, kNoQuality, kNoBitrate, "-speed:0 6 -tile-columns:0 4 -tile-rows:0 2 -qp:0 100"},
        {"librav1e", P::both, 50, 2000, "-speed:0 6 -tile-columns:0 4 -tile-rows:0 2 -qp:0 128 -b:0 2000k -maxrate:0 4000k"},
    };
    for (const auto& c : cases) {
        // Rows share one loop and many share an encoder, so the trace carries the expected text as
        // well to tell which row failed.
        SCOPED_TRACE(std::string(c.encoder) + " -> " + c.expected);
        auto e = encoder(c.encoder);
        // encoder() reports a missing name without stopping the test, so the pointer has to be
        // checked before the call through it below.
        ASSERT_TRUE(e);
        // Starts with arguments already in place to show that cmdline appends and leaves earlier
        // entries alone; the comparison below expects them in front.
        std::vector<std::string> args = {"-i", "in.mkv"};
        ASSERT_TRUE(e->cmdline(0, video_output(e, c), args));
        // The std::string around the first literal is needed: two plain literals or char pointers
        // can't be joined with +.
        EXPECT_EQ(join(args), std::string("-i in.mkv -c:0 ") + c.encoder + " " + c.expected);
    }
}

// The function returns the base-2 logarithm of the column count. Widths are rounded up to whole
// 64-pixel blocks and each column needs four: 448 is 7 blocks, enough for one column, while 449
// counts as 8 and allows two, hence 1. The pairs 960/961, 1984/1985 and 4033 sit on the next steps
// at 16, 32 and 64 blocks. 65536 would give 1024 / 4 = 256 columns, logarithm 8, but the result
// stops at 6, that is 64 columns.
TEST(VideoArguments, Vp9TileColumnsFollowTheWidth) {
    // libvpx's own limit: each column at least four 64-pixel superblocks.
    const std::pair<int32_t, int32_t> widths[] = {{0, 0},    {448, 0},  {449, 1},  {960, 1},  {961, 2}, {1280, 2},
                                                  {1920, 2}, {1984, 2}, {1985, 3}, {3840, 3}, {4033, 4}, {16384, 6},
                                                  {65536, 6}};
    for (const auto& [w, log2] : widths) EXPECT_EQ(vp9_tile_columns_log2(w), log2) << w;
}

// Uses a catalogue of its own because loading test results changes the encoder; in the shared one
// the hevc_mf rows of the table would then depend on the order in which the tests run.
TEST(VideoArguments, HevcMfFollowsItsHardwareTest) {
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    IffmpegEncoderPtr e;
    ASSERT_TRUE(dict->find_encoder("hevc_mf", e));
    // The cache is keyed by encoder name. The software test failed and the hardware test passed,
    // which is what turns -hw_encoding to true; without loaded tests the table expects false.
    TJson cache = TJson::parse(R"({"hevc_mf":{"test_set":[
        {"format_name":"hevc","codec_name":"hevc_mf","codec_type":"video","hw_flavor":"software","success":false},
        {"format_name":"hevc","codec_name":"hevc_mf","codec_type":"video","hw_flavor":"hardware","success":true}]}})");
    ASSERT_TRUE(e->load(&cache));
    // The expected text stays unused here, since the row only serves to build the record.
    VideoCase c{"hevc_mf", P::quality, 100, kNoBitrate, ""};
    std::vector<std::string> args;
    // Stream 3 rather than 0 shows that the number in the options follows the argument and isn't
    // fixed.
    ASSERT_TRUE(e->cmdline(3, video_output(e, c), args));
    EXPECT_EQ(join(args), "-c:3 hevc_mf -rate_control:3 quality -quality:3 100 -hw_encoding:3 true");
}

// Both refused calls share one argument list, so the check at the end covers them together: a
// refusal must not leave a half-written -c option behind, which would spoil the command line for
// the streams that follow.
TEST(VideoArguments, GenericStep) {
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    IffmpegEncoderPtr x264, aac;
    ASSERT_TRUE(dict->find_encoder("libx264", x264));
    ASSERT_TRUE(dict->find_encoder("aac", aac));
    std::vector<std::string> args;
    TFFconv_audio_output a;
    // A record of another kind than the encoder's builds nothing.
    EXPECT_FALSE(x264->cmdline(0, a, args));
    TFFconv_subtitle_output s;
    EXPECT_FALSE(aac->cmdline(0, s, args));
    EXPECT_TRUE(args.empty());
}

namespace {

// Positions on the two sides are kept apart: dest_index goes into the option names, source_input
// and source_stream into the map. With destination 1 and source 0:2 the options end in :1 while
// the filter reads [0:2].
struct AudioCase {
    const char* why;
    const char* encoder;
    int dest_index;
    int source_input, source_stream;
    // The exact text "unknown" together with a channel count that has a standard layout triggers
    // the repair through amerge: 2 becomes stereo and 6 becomes 5.1. With 1 or 9 channels, or with
    // "Unknown", the stream is mapped directly.
    const char* layout;
    int channels;
    // Makes the builder write -ac. libopus writes it without being forced, as long as the channel
    // count is known.
    bool force_channels;
    int samplerate;
    bool force_samplerate;
    P preset;
    float quality;
    int bitrate;
    const char* expected;  // behind "-c:<index> <encoder>"
};

// The audio counterpart of video_output, with the same order: limits first, then preset and user
// values.
TFFconv_audio_output audio_output(const IffmpegEncoderPtr& e, const AudioCase& c) {
    TFFconv_audio_output o;
    o.audio_codec = e->audio_codec();
    o.source_input = c.source_input;
    o.source_stream = c.source_stream;
    o.audio_layout = c.layout;
    o.audio_channels = c.channels;
    o.force_channels = c.force_channels;
    o.audio_samplerate = c.samplerate;
    o.force_samplerate = c.force_samplerate;
    // Unlike the video limits these use the row's own numbers, so the bitrate expected without a
    // user value follows the channels: aac gets 96k for one channel and 128k for two.
    o.rate_control.preset_audio_limits(e->audio_codec(), c.channels, c.samplerate);
    o.rate_control.preset = c.preset;
    if (c.quality != kNoQuality) {
        o.rate_control.have_user_quality = true;
        o.rate_control.user_quality = c.quality;
    }
    if (c.bitrate != kNoBitrate) {
        o.rate_control.have_user_bitrate = true;
        o.rate_control.user_bitrate = c.bitrate;
    }
    return o;
}

}  // namespace

// The rows fix the order of the common options: channels, mapping family, sample rate, repair
// filter, bitrate, layout, map. What belongs to a single encoder, such as -center_mixlev or LAME's
// -q, comes after the map. A user bitrate may move to a step the codec knows: 400 becomes 384 for
// ac3_fixed and 50 becomes 48 for LAME, whereas aac keeps 500. LAME's quality runs from 9 to 0, so
// 50 % is 4.5 and goes to the even 4.
TEST(AudioArguments, Table) {
    const AudioCase cases[] = {
        {"worked example: layout repair of an unknown 6-channel layout", "aac", 1, 0, 2, "unknown", 6, false, 48000,
         false, P::automatic, kNoQuality, 384,
         "-filter_complex [0:2]amerge=inputs=1[aud2] -b:1 384k -channel_layout:1 5.1 -map [aud2]:2"},
        {"opus always writes its channels, mapping family 0 up to stereo", "libopus", 0, 0, 1, "stereo", 2, false,
         48000, false, P::automatic, kNoQuality, kNoBitrate, "-ac:0 2 -mapping_family:0 0 -b:0 96k -map 0:1"},
        {"opus with 6 channels: mapping family 1", "libopus", 2, 1, 3, "5.1", 6, false, 48000, false, P::automatic,
         kNoQuality, kNoBitrate, "-ac:2 6 -mapping_family:2 1 -b:2 192k -map 1:3"},
        {"opus with an unknown channel count never gets -ac 0", "libopus", 0, 0, 1, "", 0, true, 48000, false,
         P::automatic, kNoQuality, kNoBitrate, "-b:0 320k -map 0:1"},
        {"forced channels", "aac", 1, 0, 1, "mono", 1, true, 48000, false, P::automatic, kNoQuality, kNoBitrate,
         "-ac:1 1 -b:1 96k -map 0:1"},
        {"unknown layout with 1 channel: no repair", "aac", 1, 0, 1, "unknown", 1, false, 48000, false, P::automatic,
         kNoQuality, kNoBitrate, "-b:1 96k -map 0:1"},
        {"unknown layout with 9 channels: no repair", "aac", 1, 0, 1, "unknown", 9, false, 48000, false, P::bitrate,
         kNoQuality, 500, "-b:1 500k -map 0:1"},
        {"the layout name is compared exactly", "aac", 1, 0, 1, "Unknown", 2, false, 48000, false, P::automatic,
         kNoQuality, kNoBitrate, "-b:1 128k -map 0:1"},
        {"unknown stereo layout", "aac", 1, 0, 4, "unknown", 2, false, 48000, false, P::automatic, kNoQuality,
         kNoBitrate, "-filter_complex [0:4]amerge=inputs=1[aud4] -b:1 128k -channel_layout:1 stereo -map [aud4]:4"},
        {"forced sample rate after the channels, before the bitrate", "libopus", 1, 0, 1, "stereo", 2, false, 44100,
         true, P::automatic, kNoQuality, kNoBitrate, "-ac:1 2 -mapping_family:1 0 -ar:1 44100 -b:1 96k -map 0:1"},
        {"AC-3 stereo: no centre mix level", "ac3", 1, 0, 1, "stereo", 2, false, 48000, false, P::automatic,
         kNoQuality, kNoBitrate, "-b:1 160k -map 0:1"},
        {"AC-3 with more channels: centre mix level after the map", "ac3_fixed", 1, 0, 1, "5.1(side)", 6, false,
         48000, false, P::bitrate, kNoQuality, 400, "-b:1 384k -map 0:1 -center_mixlev:1 0.707"},
        {"LAME automatic: the sane quality", "libmp3lame", 0, 0, 0, "stereo", 2, false, 48000, false, P::automatic,
         kNoQuality, kNoBitrate, "-b:0 160k -map 0:0 -q:0 4"},
        {"LAME quality 50 %", "libmp3lame", 0, 0, 0, "stereo", 2, false, 48000, false, P::quality, 50, kNoBitrate,
         "-b:0 160k -map 0:0 -q:0 4"},
        {"LAME quality 100 %", "libmp3lame", 0, 0, 0, "stereo", 2, false, 48000, false, P::quality, 100, kNoBitrate,
         "-b:0 160k -map 0:0 -q:0 0"},
        {"LAME bitrate: both bitrate options, same value", "libmp3lame", 1, 0, 1, "stereo", 2, false, 48000, false,
         P::bitrate, kNoQuality, 50, "-b:1 48k -map 0:1 -b:1 48k"},
        {"LAME both: average bitrate", "libmp3lame", 1, 0, 1, "stereo", 2, false, 48000, false, P::both, 50, 192,
         "-b:1 192k -map 0:1 -abr:1 1 -b:1 192k"},
        {"mp3_mf builds the common options", "mp3_mf", 1, 0, 1, "unknown", 2, true, 44100, true, P::automatic,
         kNoQuality, kNoBitrate,
         "-ac:1 2 -ar:1 44100 -filter_complex [0:1]amerge=inputs=1[aud1] -b:1 160k -channel_layout:1 stereo -map [aud1]:1"},
        {"aac_mf and ac3_mf share the common builder", "ac3_mf", 1, 0, 1, "stereo", 2, false, 48000, false,
         P::automatic, kNoQuality, kNoBitrate, "-b:1 160k -map 0:1"},
    };
    for (const auto& c : cases) {
        // Several rows use the same encoder, so the description, not the encoder name, identifies
        // the failing one.
        SCOPED_TRACE(c.why);
        auto e = encoder(c.encoder);
        ASSERT_TRUE(e);
        // An earlier stream's map is already there, as when a video stream comes first; the audio
        // options must be added behind it and not replace it.
        std::vector<std::string> args = {"-map", "0:0"};
        ASSERT_TRUE(e->cmdline(c.dest_index, audio_output(e, c), args));
        EXPECT_EQ(join(args), "-map 0:0 -c:" + std::to_string(c.dest_index) + " " + c.encoder + " " + c.expected);
    }
}

// Runs each encoder with each of the four presets, so a builder added to the catalogue is covered
// without a new row.
TEST(StreamOptions, EveryBuilderNarrowsItsOptionsToItsStream) {
    // Several audio tracks (and the video beside them) each get options of
    // their own; an option without the stream index would reach them all. The
    // builders append option/value pairs, which is what makes the narrowing
    // possible: a lone switch would shift every pair after it.
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    for (const auto& e : dict->all_encoders()) {
        for (P preset : {P::automatic, P::bitrate, P::quality, P::both}) {
            SCOPED_TRACE(e->codec_name() + " preset " + std::to_string(static_cast<int>(preset)));
            std::vector<std::string> args;
            if (e->codec_type() == ecodec_type::video) {
                // The width of 4000 without scaling is chosen to bring out hevc_qsv's extra
                // -filter option, so that its stream number is checked too. The empty texts aren't
                // needed, as the encoder is passed directly.
                VideoCase c{"", preset, 50, 2000, "", 4000, false};
                ASSERT_TRUE(e->cmdline(2, video_output(e, c), args));
            } else if (e->codec_type() == ecodec_type::audio) {
                // Forced channels, forced sample rate and an unknown 6-channel layout bring as
                // many optional arguments as possible into the check: -ac, -ar, the repair filter
                // and -channel_layout.
                AudioCase c{"", "", 2, 0, 3, "unknown", 6, true, 48000, true, preset, 50, 192, ""};
                // An audio builder may refuse a combination, and that combination is then skipped;
                // a video builder that refuses fails the test.
                if (!e->cmdline(2, audio_output(e, c), args)) continue;
            }
            // Guards the access to args[0] and also catches an encoder that is neither video nor
            // audio, for which nothing was built.
            ASSERT_GE(args.size(), 2u);
            EXPECT_EQ(args[0], "-c:2");
            ASSERT_EQ(args.size() % 2, 0u) << join(args);
            // Steps over the -c:2 pair and then looks at option names only; a value such as 0:3 at
            // an odd position is never taken for an option.
            for (size_t i = 2; i < args.size(); i += 2) {
                const std::string& o = args[i];
                ASSERT_EQ(o[0], '-') << join(args);
                // ffmpeg doesn't narrow these two by output stream: -map creates the stream and
                // -filter_complex applies to the whole command, so neither has an index to check.
                if (o == "-map" || o == "-filter_complex") continue;
                // Takes the text from the first colon on: -crf:2 gives ":2" and passes. Without a
                // colon the start is set to the end of the name, which gives an empty text and a
                // failed check; passing npos to substr would throw instead.
                EXPECT_EQ(o.substr(o.find(':', 1) == std::string::npos ? o.size() : o.find(':', 1)), ":2")
                    << o << " in " << join(args);
            }
        }
    }
}
