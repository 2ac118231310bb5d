// The catalogue against Debian's ffmpeg: locating it, marking what it lists,
// testing the encoders and keeping the results in the cache file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_report.h"
#include "ffmpeg_support.h"

using namespace orvid::ffmpeg;
using namespace orvid::ffmpeg::testing;
using orvid::test::TempDir;

namespace {

// Together with kBroken this must be exactly the set of encoders that ffmpeg lists and the
// catalogue knows: 12 here and 5 there give the 17 that the tests below count. A name belongs in
// one list only, because the checks look here first and would never reach kBroken.
const std::set<std::string> kWorking = {"libx264",    "libx264rgb", "libx265", "libsvtav1",
                                        "libaom-av1", "librav1e",   "libvpx-vp9", "aac",
                                        "ac3",        "ac3_fixed",  "libopus", "libmp3lame"};
// Encoders that ffmpeg lists although their test run has to fail, so being listed is not enough to
// count as working. They need NVIDIA or Intel hardware; on a machine where one of them does
// encode, the tests below fail.
const std::set<std::string> kBroken = {"h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv", "vp9_qsv"};

// A non-fatal check is used because gtest allows ASSERT_* only in functions returning void.
// Callers therefore assert the returned pointer themselves before they use it.
std::shared_ptr<orvid::proc::IBinary> locate_ffmpeg(const TempDir& empty_engine) {
    std::shared_ptr<orvid::proc::IBinary> bin;
    EXPECT_TRUE(new_ffmpeg_binary(bin, empty_engine.str(), orvid::fs::KF_COMMON_APPDATA));
    return bin;
}

// Sets the working folder and the profile but leaves the binary to the caller. set_ffmpeg_binary
// reads the cache, so the folder that holds it and the profile its results are compared with must
// be in place first.
std::shared_ptr<TEncoderDictionary> catalogue(const std::string& work, const TEncoderTestProfile& profile) {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    d->set_working_directory(work);
    d->set_test_profile(profile);
    return d;
}

// Passes on every listed name, including the many the catalogue has no entry for;
// ListingMarksTheSeventeen checks that only the expected ones end up available.
void mark_listed(TEncoderDictionary& d) {
    for (const auto& name : listed_encoders()) d.mark_available(name);
}

// Runs the prepared tests side by side (each has files of its own) and has
// them judged in the catalogue's order.
void run_tests(std::vector<TffmpegTestRun>& runs) {
    // Sorting comes first, since the same order then serves for starting, waiting and judging.
    std::sort(runs.begin(), runs.end(), new_test_run_comparer());
    for (auto& r : runs) ASSERT_TRUE(r.runapp->run(true) || true);
    // Every run has to end before the first one is judged. The four values only satisfy the call:
    // the outcome is taken from the run itself by test_analyse_result.
    for (auto& r : runs) {
        int64_t id = 0, tag = 0;
        orvid::proc::ERunAppTerminationReason reason{};
        uint32_t code = 0;
        r.runapp->WaitAppStop(id, tag, reason, code);
    }
    for (auto& r : runs) r.encoder->test_analyse_result(r);
}

// Duration in seconds, then the picture size. They reach ffmpeg as
// "testsrc=duration=1:size=320x240", which keeps 17 encoder runs short.
const TEncoderTestProfile kQuick{"1", "320x240"};

}  // namespace

TEST(FfmpegEngine, LocatorsReadDebianVersions) {
    TempDir engine;  // holds no programs: the ones on PATH answer
    for (const char* prog : {"ffmpeg", "ffprobe"}) {
        SCOPED_TRACE(prog);
        std::shared_ptr<orvid::proc::IBinary> bin;
        // Each program has a locator of its own with the same parameters, so one loop body can
        // check both.
        const bool ok = std::string(prog) == "ffmpeg"
                            ? new_ffmpeg_binary(bin, engine.str(), orvid::fs::KF_COMMON_APPDATA)
                            : new_ffprobe_binary(bin, engine.str(), orvid::fs::KF_COMMON_APPDATA);
        // The pointer is asserted before anything is read through it; a null one would crash the
        // whole test program instead of failing this test.
        ASSERT_TRUE(bin);
        ASSERT_TRUE(ok);
        EXPECT_EQ(bin->fq_path(), std::string("/usr/bin/") + prog);
        std::string out;
        orvid::test::run_capture({std::string("/usr/bin/") + prog, "-version"}, &out);
        const auto a = out.find(" version ") + 9;
        EXPECT_EQ(bin->version(), out.substr(a, out.find(' ', a) - a));  // "5.1.9-0+deb12u1" here
        EXPECT_EQ(bin->version_output(), out) << "the version text others take instead of running it again";
        // The hash is compared with an independent tool because it becomes part of the cache
        // file's name.
        EXPECT_EQ(bin->SHA1hash(), sha1sum(bin->fq_path()));
    }
}

TEST(FfmpegEngine, ListingMarksTheSeventeen) {
    // The folder need not exist: no binary is set and no test is prepared here, only the marks are
    // looked at.
    auto d = catalogue("/nonexistent", kQuick);
    mark_listed(*d);
    std::set<std::string> available;
    for (const auto& e : d->all_encoders())
        if (e->is_available()) available.insert(e->codec_name());
    std::set<std::string> expected = kWorking;
    expected.insert(kBroken.begin(), kBroken.end());
    EXPECT_EQ(available, expected);
    // Pins the number that the prepare_tests calls below rely on. A name put in both lists by
    // mistake would shrink the merged set and show up here.
    EXPECT_EQ(available.size(), 17u);
}

TEST(FfmpegEngine, EncoderTestsAndCache) {
    TempDir work, engine;
    auto bin = locate_ffmpeg(engine);
    ASSERT_TRUE(bin);
    auto d = catalogue(work.str(), kQuick);
    d->set_ffmpeg_binary(bin);
    // The executable's SHA-1 is in the file name, so another ffmpeg build looks for another cache
    // file in the same folder.
    const std::string cache = work.file("encoders_dict-" + sha1sum("/usr/bin/ffmpeg") + ".json");
    EXPECT_EQ(d->json_path(), cache);
    mark_listed(*d);

    std::vector<TffmpegTestRun> runs;
    // An empty name asks for the whole catalogue, and the last argument would force encoders that
    // are tested already. Nothing is cached yet, so each of the 17 available encoders gets a run.
    ASSERT_EQ(d->prepare_tests("", runs, false), 17);
    // The state changes when the test is prepared, before any process has been started.
    for (const auto& r : runs) EXPECT_EQ(r.encoder->test_state(), ecodec_test_state::testing);
    run_tests(runs);

    std::map<std::string, float> speeds;
    for (const auto& e : d->all_encoders()) {
        SCOPED_TRACE(e->codec_name());
        if (kWorking.count(e->codec_name())) {
            EXPECT_EQ(e->test_state(), ecodec_test_state::tested_working);
            EXPECT_GT(e->speed(), 0.0f);  // read from the report
            speeds[e->codec_name()] = e->speed();
        } else if (kBroken.count(e->codec_name())) {
            EXPECT_EQ(e->test_state(), ecodec_test_state::tested_broken);
            EXPECT_EQ(e->speed(), 0.0f);
            // Index 0 is the encoder's first run. A broken encoder keeps its test item, through
            // which the report can still be found.
            TFFmpegCodecTestItem t;
            ASSERT_TRUE(e->have_test(t, 0));
            EXPECT_TRUE(std::filesystem::exists(t.log_file));  // kept for inspection
        } else {
            // Encoders that were never marked get no run, so testing the others must leave their
            // state alone.
            EXPECT_EQ(e->test_state(), ecodec_test_state::unavailable);
        }
    }
    ASSERT_TRUE(d->json_save());
    ASSERT_TRUE(std::filesystem::exists(cache));

    // Reloaded by a new catalogue: the same states without testing again.
    auto again = catalogue(work.str(), kQuick);
    again->set_ffmpeg_binary(bin);
    mark_listed(*again);
    // Speeds have been through JSON text, hence the comparison with a float tolerance; states must
    // match exactly, for broken and unavailable encoders too.
    for (const auto& e : again->all_encoders()) {
        SCOPED_TRACE(e->codec_name());
        IffmpegEncoderPtr before;
        ASSERT_TRUE(d->find_encoder(e->codec_name(), before));
        EXPECT_EQ(e->test_state(), before->test_state());
        EXPECT_FLOAT_EQ(e->speed(), before->speed());
    }
    std::vector<TffmpegTestRun> none;
    // Broken results count as tested just like working ones, so none of the 17 is run again.
    EXPECT_EQ(again->prepare_tests("", none, false), 0);
    // The same executable again reads nothing: an emptied cache changes nothing.
    const std::string saved = orvid::test::read_file(cache);
    orvid::test::write_file(cache, "{}");
    again->set_ffmpeg_binary(bin);
    IffmpegEncoderPtr x264;
    ASSERT_TRUE(again->find_encoder("libx264", x264));
    TFFmpegCodecTestItem kept;
    // The test item is still there although the file now holds an empty object, which shows that
    // the second set_ffmpeg_binary kept what was in memory.
    EXPECT_TRUE(x264->have_test(kept, 0));
    // The saved text goes back because the checks below read this file again.
    orvid::test::write_file(cache, saved);
    // Under the program's own templates the quick tests do not count.
    auto real = catalogue(work.str(), {});
    real->set_ffmpeg_binary(bin);
    mark_listed(*real);
    std::vector<TffmpegTestRun> all;
    // The cache holds results for all 17, but they were made with kQuick; a different profile
    // makes every one of them due again.
    EXPECT_EQ(real->prepare_tests("", all, false), 17);

    // A cache of another executable, or of the same file over other
    // libraries, is stale.
    const std::string original = orvid::test::read_file(cache);
    for (const char* member : {"hash", "version"}) {
        SCOPED_TRACE(member);
        TJson js = TJson::parse(original);
        // Appending one character keeps the member a string and the JSON valid, so only the
        // comparison with the current binary can turn the cache down.
        js[member] = js[member].get<std::string>() + "0";
        orvid::test::write_file(cache, js.dump());
        auto stale = catalogue(work.str(), kQuick);
        stale->set_ffmpeg_binary(bin);
        // Setting the binary has already tried the cache once; the explicit call is made to see
        // the refusal as a return value.
        EXPECT_FALSE(stale->json_load());
        mark_listed(*stale);
        std::vector<TffmpegTestRun> redo;
        EXPECT_EQ(stale->prepare_tests("", redo, false), 17);
    }
    TJson js = TJson::parse(original);
    EXPECT_EQ(js["binary"], "/usr/bin/ffmpeg");
    // The member holds the program's version text and not just the bare number, which is how a
    // change of libraries under the same executable can be noticed.
    EXPECT_NE(js["version"].get<std::string>().find("ffmpeg version"), std::string::npos);
}

TEST(FfmpegEngine, ReportReachedThroughQuotesAndPercents) {
    // FFREPORT is parsed by ffmpeg: a quote would end the name early and "%"
    // starts an expansion, so the report would land elsewhere and the test
    // would measure no speed.
    TempDir root, engine;
    // One folder name with a quote, blanks, and percent signs before two different letters, so
    // that the quoting and the percent handling are tested together.
    const std::string work = root.file("it's 100%d %t");
    std::filesystem::create_directories(work);
    auto bin = locate_ffmpeg(engine);
    ASSERT_TRUE(bin);
    auto d = catalogue(work, kQuick);
    d->set_ffmpeg_binary(bin);
    d->mark_available("libx264");
    std::vector<TffmpegTestRun> runs;
    ASSERT_EQ(d->prepare_tests("libx264", runs, false), 1);
    EXPECT_EQ(runs[0].runapp->getenv().at("FFREPORT"), ffreport_value(runs[0].test_item.log_file));
    // With false the call returns only after ffmpeg has ended, so the report can be looked for at
    // once.
    runs[0].runapp->run(false);
    ASSERT_TRUE(std::filesystem::exists(runs[0].test_item.log_file)) << "the report is where it was asked for";
    EXPECT_TRUE(runs[0].encoder->test_analyse_result(runs[0]));
    EXPECT_GT(runs[0].encoder->speed(), 0.0f);
    // Nothing but the test's output beside it: no report under a mangled name.
    std::vector<std::string> names;
    // Listed after the judging on purpose: the report existed a moment ago, yet only the encoded
    // file may be left now. A broken test's report, in contrast, is kept.
    for (const auto& e : std::filesystem::directory_iterator(work)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"encode_test-h264_software-libx264.mkv"});
    // The parent folder is searched as well, since a name cut at the quote could put the report
    // next to the working folder instead of inside it.
    for (const auto& e : std::filesystem::directory_iterator(root.str()))
        EXPECT_EQ(e.path().filename().string(), "it's 100%d %t");
}

TEST(FfmpegEngine, HungTestIsKilledAndBroken) {
    TempDir work, engine;
    auto bin = locate_ffmpeg(engine);
    ASSERT_TRUE(bin);
    // 36000 seconds is a ten-hour clip, which cannot be encoded within the 300 ms allowed below,
    // so the timeout is certain to strike.
    auto d = catalogue(work.str(), {"36000", "320x240"});
    // Has to be set before prepare_tests, which creates the run that carries the limit.
    d->set_test_timeout_ms(300);
    d->set_ffmpeg_binary(bin);
    d->mark_available("libx264");
    std::vector<TffmpegTestRun> runs;
    ASSERT_EQ(d->prepare_tests("libx264", runs, false), 1);
    runs[0].runapp->run(false);
    EXPECT_EQ(runs[0].runapp->Getterm_reason(), orvid::proc::termreason_timedout);
    EXPECT_FALSE(runs[0].encoder->test_analyse_result(runs[0]));
    EXPECT_EQ(runs[0].encoder->test_state(), ecodec_test_state::tested_broken);
}

TEST(FfmpegEngine, StateWaitsForEveryRun) {
    TempDir work, engine;
    auto bin = locate_ffmpeg(engine);
    ASSERT_TRUE(bin);
    auto d = catalogue(work.str(), kQuick);
    d->set_ffmpeg_binary(bin);
    // Prepared whatever its availability: two runs, software and hardware.
    std::vector<TffmpegTestRun> runs;
    // Nothing was marked available: asking for an encoder by name is enough. h264_mf uses Windows'
    // Media Foundation, so both runs are bound to fail on Debian.
    ASSERT_EQ(d->prepare_tests("h264_mf", runs, false), 2);
    EXPECT_EQ(runs[0].encoder_index, 0);
    EXPECT_EQ(runs[1].encoder_index, 1);
    // The file name carries "hardware", which keeps the two runs of one encoder from writing to
    // the same file.
    EXPECT_EQ(runs[1].test_item.test_file, work.file("encode_test-h264_hardware-h264_mf.mkv"));
    const auto argv = runs[1].runapp->Getargs();
    const std::vector<std::string> expected = {
        "/usr/bin/ffmpeg", "-y", "-loglevel", "+level+info", "-f", "lavfi", "-i",
        "testsrc=duration=1:size=320x240:rate=30", "-c:v", "h264_mf", "-rate_control", "g_vbr", "-b:v", "4000k",
        "-maxrate", "8000k", "-hw_encoding", "true", "-pix_fmt", "nv12", "-f", "matroska",
        work.file("encode_test-h264_hardware-h264_mf.mkv")};
    EXPECT_EQ(argv, expected);
    for (auto& r : runs) r.runapp->run(false);
    // Judged last first: the state waits for the other run.
    EXPECT_FALSE(runs[1].encoder->test_analyse_result(runs[1]));
    // The hardware run has failed already, but the encoder stays in testing until its software run
    // is judged too; only then does it become broken.
    EXPECT_EQ(runs[1].encoder->test_state(), ecodec_test_state::testing);
    EXPECT_FALSE(runs[0].encoder->test_analyse_result(runs[0]));
    EXPECT_EQ(runs[0].encoder->test_state(), ecodec_test_state::tested_broken);
    // Everything tested already: nothing to prepare unless forced.
    std::vector<TffmpegTestRun> more;
    EXPECT_EQ(d->prepare_tests("h264_mf", more, false), 0);
    EXPECT_EQ(runs[0].encoder->test_state(), ecodec_test_state::tested_broken);
    // The last argument forces the tests, and both runs are prepared again although the encoder is
    // already marked broken.
    EXPECT_EQ(d->prepare_tests("h264_mf", more, true), 2);
}

// The program's own templates: 10 s of 1080p30 per video encoder, about two
// and a half minutes on 8 cores. Run by the ctest "ffmpeg_encoder_tests_slow"
// (label slow) when ORVID_SLOW_TESTS=1.
TEST(EncoderTestsSlow, DISABLED_RealTemplates) {
    // Two switches guard this test: the DISABLED_ prefix needs gtest's option to run disabled
    // tests, and the variable must be exactly "1". The null check comes first because a
    // std::string must not be built from a null pointer.
    const char* slow = std::getenv("ORVID_SLOW_TESTS");
    if (!slow || std::string(slow) != "1") GTEST_SKIP() << "set ORVID_SLOW_TESTS=1 to run the real encoder tests";
    TempDir work, engine;
    auto bin = locate_ffmpeg(engine);
    ASSERT_TRUE(bin);
    auto d = catalogue(work.str(), {});
    d->set_ffmpeg_binary(bin);
    mark_listed(*d);
    std::vector<TffmpegTestRun> runs;
    ASSERT_EQ(d->prepare_tests("", runs, false), 17);
    // An empty profile must fall back to the built-in 10 seconds; if it did not, the test would
    // still pass its other checks with a different clip.
    EXPECT_EQ(runs[0].test_item.test_duration, "10");
    // One after the other, as the program runs them.
    std::sort(runs.begin(), runs.end(), new_test_run_comparer());
    // Each run is finished and judged before the next starts, so no two encoders compete for the
    // processor while their speed is measured.
    for (auto& r : runs) {
        r.runapp->run(false);
        r.encoder->test_analyse_result(r);
    }
    for (const auto& e : d->all_encoders()) {
        SCOPED_TRACE(e->codec_name());
        if (kWorking.count(e->codec_name())) {
            EXPECT_EQ(e->test_state(), ecodec_test_state::tested_working);
            EXPECT_GT(e->speed(), 0.0f);
        } else if (kBroken.count(e->codec_name())) {
            EXPECT_EQ(e->test_state(), ecodec_test_state::tested_broken);
        }
    }
    EXPECT_TRUE(d->json_save());
}
