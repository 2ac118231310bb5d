// Judging encoder test runs, reading the speed from ffmpeg's report, the
// encoder state rule and the cache form of an encoder's tests.
#include <gtest/gtest.h>

#include <chrono>

#include "ffmpeg/encoder_dictionary.h"
#include "proc/run_app.h"
#include "support/temp_dir.h"

using namespace orvid::ffmpeg;
using orvid::test::TempDir;

// Feeds prepared reports, output files and cached results into the judging code and checks the
// verdict, speed and state that come out. A verdict rests on the exit code and the size of the
// output; the speed is read from the report and kept for a passed test. Judging a run decides the
// encoder's state at once, while cached results take effect when the encoder is marked available.
// Once decided, the state holds until a reset, so the tests that depend on it begin with a new
// catalogue.
TEST(ReportSpeed, Table) {
    struct Case { const char* why; const char* text; float speed; };
    // The last usable value wins: 0x is followed by 1.32x, and a final N/A falls back to 2.67x. In
    // the third row "speed=" stands at position 3 of the last line and is passed over, while on
    // the line before it stands at 15, behind the "[info] " prefix and the frame number, and
    // counts.
    const Case cases[] = {
        {"statistics separated by carriage returns, as ffmpeg writes its report",
         "[info] frame=    1 fps=0.0 q=0.0 size=       1kB time=00:00:00.00 bitrate=N/A speed=N/A    \r"
         "[info] frame=   30 fps=0.0 q=0.0 size=       1kB time=00:00:00.00 bitrate=N/A speed=   0x    \r"
         "[info] frame=   30 fps=0.0 q=-1.0 Lsize=       8kB time=00:00:00.90 bitrate=  73.5kbits/s speed=1.32x    \n"
         "[info] video:7kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 9.7%\n",
         1.32f},
        {"a last N/A passes over to an earlier value",
         "[info] frame=240 fps=80 speed=2.67x\n[info] frame=241 fps=80 speed=N/A\n", 2.67f},
        {"speed= at position 10 or less is not used", "[info] frame=1 speed=3.5x\nxx speed=9x\n", 3.5f},
        {"no speed at all", "[info] nothing here\n", 0},
        {"an empty report", "", 0},
        {"blanks before the value", "[info] frame=90 fps=151 q=-1.0 speed=   6x    \n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Compares with a small tolerance, since values like 1.32 have no exact binary form.
        EXPECT_FLOAT_EQ(read_report_speed(c.text), c.speed);
    }
}

namespace {

// A finished run of a real program standing in for ffmpeg: only its exit
// code and the files it leaves count for the verdict.
TffmpegTestRun finished_run(const IffmpegEncoderPtr& enc, const TempDir& dir, bool exit_ok, size_t output_bytes,
                            const std::string& report, int32_t encoder_index) {
    TffmpegTestRun run;
    run.encoder = enc;
    run.encoder_index = encoder_index;
    run.test_item = encoder_test_templates()[1];  // libx264's
    // The index is part of both file names, so several runs can share one directory without
    // overwriting each other.
    run.test_item.test_file = dir.file("out" + std::to_string(encoder_index) + ".mkv");
    run.test_item.log_file = dir.file("out" + std::to_string(encoder_index) + ".log");
    // With 0 bytes no file is made at all, which stands for an encoder that wrote nothing, not for
    // an empty output.
    if (output_bytes) orvid::test::write_file(run.test_item.test_file, std::string(output_bytes, 'x'));
    orvid::test::write_file(run.test_item.log_file, report);
    // /bin/true exits with 0 and /bin/false with another code, which gives both outcomes without
    // an encoder installed.
    run.runapp = orvid::proc::new_run_app({exit_ok ? "/bin/true" : "/bin/false"});
    // The program has to run before the record is handed over, as its exit code is part of the
    // verdict.
    run.runapp->run(false);
    return run;
}

}  // namespace

// A pass needs both exit code 0 and more than 1000 bytes: 1000 bytes with a good exit code fail,
// and so do 50000 bytes with a bad one. All rows get the same report with 2.5x, so the speed of 0
// in the failing rows shows that a failed test keeps no speed.
TEST(EncoderTest, Verdicts) {
    struct Case { const char* why; bool exit_ok; size_t bytes; bool worked; float speed; };
    const Case cases[] = {
        {"1001 bytes and exit code 0 pass", true, 1001, true, 2.5f},
        {"exactly 1000 bytes fail", true, 1000, false, 0},
        {"a failing exit code fails", false, 50000, false, 0},
        {"no output fails", true, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        // New for each row, because a decided state stays: after the first row libx264 would
        // already count as working.
        auto d = std::make_shared<TEncoderDictionary>();
        d->init();
        IffmpegEncoderPtr enc;
        ASSERT_TRUE(d->find_encoder("libx264", enc));
        auto run = finished_run(enc, dir, c.exit_ok, c.bytes, "[info] frame=300 fps=75 speed=2.5x\n", 0);
        // Taken before judging, so the timestamp can't be earlier. Both are cut to whole seconds,
        // which keeps the lower check valid when they fall within the same second.
        const auto before = std::chrono::system_clock::now();
        EXPECT_EQ(enc->test_analyse_result(run), c.worked);
        EXPECT_EQ(run.test_item.success, c.worked);
        EXPECT_FLOAT_EQ(run.test_item.speed, c.speed);
        // Real Unix time, not local clock digits.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(run.test_item.test_timestamp, now);
        // 60 seconds leave room for a slow machine, yet a local time taken as Unix time would be
        // off by far more in zones hours away from UTC.
        EXPECT_LE(run.test_item.test_timestamp, now + 60);
        // The report of a working test goes, the output of a failed one.
        EXPECT_EQ(std::filesystem::exists(run.test_item.log_file), !c.worked);
        if (c.bytes) {
            EXPECT_EQ(std::filesystem::exists(run.test_item.test_file), c.worked);
        }
        EXPECT_EQ(enc->test_state(), c.worked ? ecodec_test_state::tested_working : ecodec_test_state::tested_broken);
        EXPECT_FLOAT_EQ(enc->speed(), c.speed);
        // The judged item is stored in the encoder as well as changed in the run; index 0 exists
        // and 1 doesn't, so one run adds one test.
        TFFmpegCodecTestItem stored;
        ASSERT_TRUE(enc->have_test(stored, 0));
        EXPECT_EQ(stored.success, c.worked);
        EXPECT_FALSE(enc->have_test(stored, 1));
    }
}

// The run has an encoder but no process. It is refused without storing a test or touching the
// state; marking it broken would blame the encoder for a run that never took place.
TEST(EncoderTest, RunWithoutProcessIsNotJudged) {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    IffmpegEncoderPtr enc;
    ASSERT_TRUE(d->find_encoder("aac", enc));
    TffmpegTestRun run;
    run.encoder = enc;
    EXPECT_FALSE(enc->test_analyse_result(run));
    TFFmpegCodecTestItem item;
    EXPECT_FALSE(enc->have_test(item, 0));
    EXPECT_EQ(enc->test_state(), ecodec_test_state::unavailable);
}

TEST(EncoderState, RuleAndCounts) {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    IffmpegEncoderPtr enc;
    ASSERT_TRUE(d->find_encoder("h264_mf", enc));
    // The failed hybrid test has the highest speed, 9, on purpose: the expected 2.7 shows that
    // speed and flavours are taken from successful tests alone.
    TJson cache = TJson::parse(R"({"h264_mf":{"test_set":[
        {"format_name":"h264","codec_name":"h264_mf","codec_type":"video","hw_flavor":"software","success":true,"speed":1.5},
        {"format_name":"h264","codec_name":"h264_mf","codec_type":"video","hw_flavor":"hardware","success":true,"speed":2.7},
        {"format_name":"h264","codec_name":"h264_mf","codec_type":"video","hw_flavor":"hybrid","success":false,"speed":9}]}})");
    ASSERT_TRUE(enc->load(&cache));
    EXPECT_EQ(enc->test_state(), ecodec_test_state::unavailable);  // loading leaves the state
    EXPECT_FLOAT_EQ(enc->speed(), 2.7f);
    EXPECT_TRUE(enc->flavors().contains(ehw_flavor::software));
    EXPECT_TRUE(enc->flavors().contains(ehw_flavor::hardware));
    EXPECT_FALSE(enc->flavors().contains(ehw_flavor::hybrid));
    EXPECT_TRUE(enc->hw_working() && enc->sw_working());
    // Now the state is derived from the loaded tests: one success is enough for working, even
    // though the hybrid test failed.
    enc->mark_available();
    EXPECT_EQ(enc->test_state(), ecodec_test_state::tested_working);
    EXPECT_TRUE(enc->is_working());
    EXPECT_EQ(enc->test_description(), "h264 (Microsoft MF) - available");

    // A decided state stays.
    IffmpegEncoderPtr broken;
    ASSERT_TRUE(d->find_encoder("hevc_mf", broken));
    // An item needs no more than these two members to count as a failed test.
    TJson bad = TJson::parse(R"({"hevc_mf":{"test_set":[{"codec_type":"video","success":false}]}})");
    ASSERT_TRUE(broken->load(&bad));
    broken->mark_available();
    EXPECT_EQ(broken->test_state(), ecodec_test_state::tested_broken);
    EXPECT_EQ(broken->test_description(), "hevc (Microsoft MF) - unavailable");
    EXPECT_FALSE(broken->load(&cache));  // no member for hevc_mf: an empty set
    // With an empty set a mark would lead to untested, but the state was already decided as
    // broken, and neither the failed load nor the second mark undoes that. It takes the reset
    // below.
    broken->mark_available();
    EXPECT_EQ(broken->test_state(), ecodec_test_state::tested_broken);
    broken->reset();
    EXPECT_EQ(broken->test_state(), ecodec_test_state::unavailable);

    // Running uses never go below 0.
    enc->dec_instance();
    EXPECT_EQ(enc->running_instances(), 0);
    enc->inc_instance();
    enc->inc_instance();
    enc->dec_instance();
    EXPECT_EQ(enc->running_instances(), 1);
}

// Each encoder reads and writes just the member under its own name, so several encoders can share
// one cache object: ac3 and libopus are saved into the same one here.
TEST(EncoderCache, SaveAndLoadMember) {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    IffmpegEncoderPtr enc, other;
    ASSERT_TRUE(d->find_encoder("libopus", enc));
    ASSERT_TRUE(d->find_encoder("ac3", other));
    TJson js = TJson::object();
    EXPECT_FALSE(enc->save(nullptr));
    ASSERT_TRUE(other->save(&js));
    EXPECT_TRUE(js["ac3"].is_object());
    EXPECT_TRUE(js["ac3"].empty());  // no tests: an empty member
    // Sample rate, channels and duration are texts while speed and timestamp are numbers; the
    // checks after saving show that the kinds survive the way in and out.
    TJson cache = TJson::parse(R"({"libopus":{"test_set":[
        {"format_name":"opus","codec_name":"libopus","codec_type":"audio","hw_flavor":"software",
         "test_duration":"10","audio_samplerate":"48000","audio_channels":"2","success":true,"speed":300,
         "test_timestamp":1765600000}]}})");
    ASSERT_TRUE(enc->load(&cache));
    ASSERT_TRUE(enc->save(&js));
    ASSERT_TRUE(js["libopus"]["test_set"].is_array());
    EXPECT_EQ(js["libopus"]["test_set"][0]["test_timestamp"], 1765600000);
    EXPECT_EQ(js["libopus"]["test_set"][0]["audio_samplerate"], "48000");
    // Absent from the object: false and an empty set.
    EXPECT_FALSE(enc->load(&cache["nothing"]));
    // A null pointer is refused like a missing member. The check below covers both calls: the
    // libopus test loaded earlier is gone, so a failed load doesn't keep old results.
    EXPECT_FALSE(enc->load(nullptr));
    TFFmpegCodecTestItem item;
    EXPECT_FALSE(enc->have_test(item, 0));
}
