// The encoder catalogue without an ffmpeg executable: definitions, lists and
// look-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ffmpeg/encoder_dictionary.h"

using namespace orvid::ffmpeg;

namespace {

// Fills the encoder catalogue and checks what it answers with no ffmpeg program behind it: order
// and definitions of the entries, lists by codec or format, the state rules and the test
// templates. Each test starts from a fresh catalogue, because marking an encoder, loading results
// or setting a test profile changes what later look-ups return. Encoders found by name are the
// catalogue's own objects, so a result loaded into one shows in the answers of the catalogue. An
// encoder counts as working only after its results are loaded and it is marked available.
std::shared_ptr<TEncoderDictionary> new_catalogue() {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    return d;
}

// A set drops order and repeats, so comparisons through it check membership alone. Where the
// number of entries matters, the tests compare the returned count as well.
std::set<std::string> names(const std::vector<IffmpegEncoderPtr>& list) {
    std::set<std::string> s;
    for (const auto& e : list) s.insert(e->codec_name());
    return s;
}

}  // namespace

// Compares a vector, not a set, so moving an entry in the table fails here even if nothing is
// added or removed. The format names come out sorted instead: the table begins with h264 encoders,
// yet aac is first.
TEST(Catalogue, ThirtyEncodersInTableOrder) {
    auto d = new_catalogue();
    EXPECT_EQ(d->count(), 30);
    const std::vector<std::string> expected = {
        "libopenh264", "libx264",    "libx264rgb", "h264_nvenc", "h264_amf",   "h264_mf",   "h264_qsv",   "libx265",
        "libkvazaar",  "hevc_nvenc", "hevc_amf",   "hevc_mf",    "hevc_qsv",   "libsvtav1", "libaom-av1", "librav1e",
        "av1_nvenc",   "av1_amf",    "av1_qsv",    "libvpx-vp9", "vp9_qsv",    "aac",       "libfdk_aac", "aac_mf",
        "ac3",         "ac3_fixed",  "ac3_mf",     "libopus",    "libmp3lame", "mp3_mf"};
    std::vector<std::string> got;
    for (const auto& e : d->all_encoders()) got.push_back(e->codec_name());
    EXPECT_EQ(got, expected);
    const std::vector<std::string> formats = {"aac", "ac3", "av1", "h264", "hevc", "mp3", "opus", "vp9"};
    EXPECT_EQ(d->format_names(), formats);
    // A second registration of the same names is refused.
    EXPECT_ANY_THROW(d->init());
    d->clear();
    EXPECT_EQ(d->count(), 0);
}

TEST(Catalogue, Definitions) {
    auto d = new_catalogue();
    // A null in_formats means that the row doesn't check the input formats.
    struct Case { const char* name; ecodec_type type; const char* format; const char* caption; const char* in_formats;
                  // Worst may be the larger number (51 to 1 for libx264rgb) or the smaller one (0
                  // to 100 for the mf encoders), so code must not assume a direction. For aac and
                  // ac3_fixed both ends are 0.
                  int32_t q_worst; int32_t q_best; };
    const Case cases[] = {
        {"libx264rgb", ecodec_type::video, "h264", "Videolan x264 RGB", "bgr0 bgr24 rgb24", 51, 1},
        {"h264_mf", ecodec_type::video, "h264", "Microsoft MF", "nv12 yuv420p", 0, 100},
        {"librav1e", ecodec_type::video, "av1", "xiph RAV1E", nullptr, 255, 0},
        {"vp9_qsv", ecodec_type::video, "vp9", "Intel QSV", "nv12 p010le vuyx qsv xv30le", 63, 0},
        {"aac", ecodec_type::audio, "aac", "FFmpeg", "fltp", 0, 0},
        {"ac3_fixed", ecodec_type::audio, "ac3", "FFmpeg AC3 fixed", "s32p", 0, 0},
        {"libmp3lame", ecodec_type::audio, "mp3", "LAME", "s32p", 9, 0},
        {"mp3_mf", ecodec_type::audio, "mp3", "Microsoft MF", "s16", 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IffmpegEncoderPtr e;
        ASSERT_TRUE(d->find_encoder(c.name, e));
        auto def = e->definition();
        EXPECT_EQ(def.codec_name, c.name);
        EXPECT_EQ(def.codec_type, c.type);
        EXPECT_EQ(def.format_name, c.format);
        EXPECT_EQ(def.caption, c.caption);
        // The check is needed because comparing a std::string with a null pointer is undefined.
        if (c.in_formats) {
            EXPECT_EQ(def.in_formats, c.in_formats);
        }
        EXPECT_EQ(def.q_range.absolute_worst, c.q_worst);
        EXPECT_EQ(def.q_range.absolute_best, c.q_best);
        EXPECT_FALSE(def.long_name.empty());
        // Being in the catalogue says nothing about use: an encoder stays unavailable until it is
        // marked.
        EXPECT_EQ(e->test_state(), ecodec_test_state::unavailable);
    }
    IffmpegEncoderPtr rgb;
    ASSERT_TRUE(d->find_encoder("libx264rgb", rgb));
    EXPECT_EQ(rgb->video_codec(), evideo_codec::avc);
    EXPECT_EQ(rgb->long_name(), "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 RGB encoder via Videolan x264 library");
}

// The flag of the list functions decides whether encoders not marked available are included. With
// false the avc list is empty at first and holds just libx264 after the mark.
TEST(Catalogue, Lists) {
    auto d = new_catalogue();
    EXPECT_EQ(names(d->list_video_encoders(evideo_codec::avc, true)),
              (std::set<std::string>{"libopenh264", "libx264", "libx264rgb", "h264_nvenc", "h264_amf", "h264_mf",
                                     "h264_qsv"}));
    EXPECT_TRUE(d->list_video_encoders(evideo_codec::avc, false).empty());
    EXPECT_TRUE(d->mark_available("libx264"));
    EXPECT_FALSE(d->mark_available("no_such_encoder"));
    EXPECT_EQ(names(d->list_video_encoders(evideo_codec::avc, false)), (std::set<std::string>{"libx264"}));
    EXPECT_EQ(names(d->list_audio_encoders(eaudio_codec::aac, true)),
              (std::set<std::string>{"aac", "libfdk_aac", "aac_mf"}));
    // The same vector serves all three calls. Each call replaces its content and returns the
    // count: the 30 entries of the second call are gone after the unknown format.
    std::vector<IffmpegEncoderPtr> list;
    EXPECT_EQ(d->list_encoders("mp3", list), 2);
    EXPECT_EQ(names(list), (std::set<std::string>{"libmp3lame", "mp3_mf"}));
    EXPECT_EQ(d->list_encoders("", list), 30);
    EXPECT_EQ(d->list_encoders("theora", list), 0);
    EXPECT_TRUE(list.empty());
    IffmpegEncoderPtr e;
    EXPECT_FALSE(d->find_encoder("LIBX264", e));  // names are exact
    EXPECT_FALSE(e);
    // Marked without tests: untested, not working.
    ASSERT_TRUE(d->find_encoder("libx264", e));
    EXPECT_EQ(e->test_state(), ecodec_test_state::untested);
    EXPECT_EQ(e->test_description(), "h264 (Videolan x264) - untested");
}

// libx265 is named first but was marked without tests, so it is untested and passed over; the
// search goes on to hevc_nvenc, which has a successful test.
TEST(Catalogue, AnyWorking) {
    auto d = new_catalogue();
    IffmpegEncoderPtr nvenc;
    ASSERT_TRUE(d->find_encoder("hevc_nvenc", nvenc));
    TJson cache = TJson::parse(R"({"hevc_nvenc":{"test_set":[
        {"format_name":"hevc","codec_name":"hevc_nvenc","codec_type":"video","hw_flavor":"hardware","success":true,
         "speed":2.5}]}})");
    // Loading comes before marking, because loading leaves the state as it is and the mark derives
    // it from the tests present at that time.
    ASSERT_TRUE(nvenc->load(&cache));
    nvenc->mark_available();
    d->mark_available("libx265");
    // Filled beforehand so that a call that doesn't write the name is noticed. On failure the name
    // is overwritten too, so the earlier hevc_nvenc doesn't remain as a false hit.
    std::string item = "x";
    EXPECT_TRUE(d->any_working({"libx265", "hevc_nvenc"}, item));
    EXPECT_EQ(item, "hevc_nvenc");
    EXPECT_FALSE(d->any_working({"nothing", "libx265"}, item));
    EXPECT_EQ(item, "");
}

TEST(Catalogue, WithoutExecutable) {
    auto d = new_catalogue();
    EXPECT_FALSE(d->have_ffmpeg_binary());
    EXPECT_EQ(d->json_path(), "");
    EXPECT_FALSE(d->json_save());
    EXPECT_FALSE(d->json_load());
    std::vector<TffmpegTestRun> runs;
    // A known name gives 0 runs just like an unknown one, as there is no program to run; the
    // templates read below don't depend on it.
    EXPECT_EQ(d->prepare_tests("libx264", runs, false), 0);
    EXPECT_EQ(d->prepare_tests("no_such", runs, false), 0);
    // The templates are there all the same.
    auto tests = d->list_tests("h264_mf");
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].hw_flavor, ehw_flavor::software);
    EXPECT_EQ(tests[1].hw_flavor, ehw_flavor::hardware);
    EXPECT_TRUE(d->list_tests("no_such").empty());
}

// There are 32 templates for 30 encoders because some are tested in more than one flavour. That
// shifts the positions against the encoder table: h264_qsv is entry 6 there and 7 here, behind
// h264_mf's second test, and av1_qsv moves from 18 to 20. Index 1, libx264, is used by number in
// the encoder test runs, so inserting a template ahead of it would break them.
TEST(Catalogue, Templates) {
    const auto& t = encoder_test_templates();
    ASSERT_EQ(t.size(), 32u);
    std::set<std::string> covered;
    for (const auto& item : t) covered.insert(item.codec_name);
    EXPECT_EQ(covered.size(), 30u);  // every encoder has a test
    EXPECT_EQ(t[7].codec_name, "h264_qsv");
    EXPECT_EQ(t[7].hw_flavor, ehw_flavor::software);
    EXPECT_EQ(t[20].codec_name, "av1_qsv");
    EXPECT_EQ(t[20].hw_flavor, ehw_flavor::hardware);
    EXPECT_EQ(t[1].description(), "Testing Video h264 1920x1080, 30 fps (libx264 software), please wait...");
    EXPECT_EQ(t[29].description(), "Testing Audio opus 48000 Hz, 2 ch. (libopus software), please wait...");
}

TEST(Catalogue, TestProfileChangesTheTests) {
    auto d = new_catalogue();
    // Taken before the profile is set, as the templates listed afterwards already carry the new
    // values.
    const uint64_t real_key = d->list_tests("libx264")[0].test_key();
    d->set_test_profile({"1", "320x240"});
    auto quick = d->list_tests("libx264");
    ASSERT_EQ(quick.size(), 1u);
    EXPECT_EQ(quick[0].test_duration, "1");
    EXPECT_EQ(quick[0].video_resolution, "320x240");
    // Duration and resolution are part of the key, so a quick run and a full run of the same
    // encoder have different keys.
    EXPECT_NE(quick[0].test_key(), real_key);
    auto audio = d->list_tests("aac");
    // An audio test takes over the duration from the profile but not the picture size.
    EXPECT_EQ(audio[0].test_duration, "1");
    EXPECT_EQ(audio[0].video_resolution, "");
}
