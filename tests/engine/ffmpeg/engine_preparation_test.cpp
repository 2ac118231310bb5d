// Engine preparation against the installed ffmpeg/ffprobe, and its failure
// paths against small stand-in scripts.
#include "engine/engine_preparation.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <algorithm>
#include <atomic>

#include "engine/capability_queries.h"
#include "engine/conversion_repository.h"
#include "engine/engine_test_fakes.h"
#include "engine_binaries.h"
#include "engine/source_stream_ends.h"
#include "ffmpeg/encoder_dictionary.h"
#include "fs/writability.h"
#include "platform/file_call_observer.h"
#include "proc/instance_records.h"
#include "support/records_lock_holder.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer through these macros, while Clang is asked through __has_feature. The
// two checks stay separate because a preprocessor without __has_feature cannot parse a call of it,
// even behind a false condition on the same line.
#define EP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EP_SANITIZED 1
#endif
#endif
#ifndef EP_SANITIZED
// Defined as 0 rather than left undefined, so that a plain #if EP_SANITIZED works in both kinds of
// build.
#define EP_SANITIZED 0
#endif
#if EP_SANITIZED
// The sanitizers' runtimes (GCC's and Clang's) count the live heap; GCC ships
// no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

using namespace orvid::engine;
using namespace orvid::engine::testing;
using namespace std::chrono_literals;
namespace ff = orvid::ffmpeg;

namespace {

// Quick encoder tests: a tiny picture for one second.
void quick_tests(const ff::IEncoderDictionaryPtr& d, uint32_t timeout_ms = 60000) {
    // The test profile and the timeout are set through the concrete class, so the interface
    // pointer is cast first. An ASSERT here ends only this helper; the calling test goes on with a
    // recorded failure.
    auto t = std::dynamic_pointer_cast<ff::TEncoderDictionary>(d);
    ASSERT_TRUE(t);
    t->set_test_profile({"1", "160x120"});
    t->set_test_timeout_ms(timeout_ms);
}

// One program start for a test: a repository with a fake task factory and two recording clients.
// Call fresh_engine, and quick_tests where encoders are to be tested, before preparing it, since
// the encoder dictionary and the engine binaries belong to the process and not to this object.
struct Prepared {
    std::shared_ptr<Tffmpeg_conversion_repo> repo;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    std::shared_ptr<RecordingTestClient> test_client = std::make_shared<RecordingTestClient>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();

    // Both clients are registered before any preparation can start, so the first texts and events
    // are recorded too. The folder is captured by value because the repository keeps the callback
    // after this constructor's arguments are gone.
    Prepared(const std::string& work, const std::string& engine_folder) {
        TConversionRepoConfig c;
        c.working_folder = work;
        c.engine_folder = [engine_folder] { return engine_folder; };
        c.task_factory = factory;
        repo = new_conversion_repo(std::move(c));
        repo->register_client(client);
        repo->register_test_client(test_client);
    }
    // The result says only whether a final state came within the limit. A failed preparation is
    // final too, so callers check prepare_state() separately.
    bool run(std::chrono::milliseconds limit = 300s) {
        EXPECT_TRUE(repo->prepare_start());
        return client->wait_final(limit);
    }
};

// A fresh process-wide state, as at program start.
void fresh_engine() {
    // Dropping the dictionary makes the next start take its verdicts from the cache file instead
    // of from memory. Settings made by quick_tests belong to the dictionary obtained at that time,
    // so quick_tests has to be called after this function.
    ff::release_encoder_dictionary();
    release_engine_binaries();
}

// The body comes without an interpreter line, which is put in front here. The mode makes the file
// executable, without which it could not stand in for an engine program.
void write_script(const std::string& path, const std::string& body) {
    orvid::test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Answers a version query wherever -version stands among the arguments. Other calls succeed with
// no output.
const char* kFakeFfprobe = R"SH(for a in "$@"; do
  case "$a" in -version) echo "ffprobe version 5.1.9-fake Copyright (c) 2007 the FFmpeg developers"; exit 0;; esac
done
exit 0
)SH";

// An ffmpeg offering libx264 whose encoder tests hang.
const char* kHangingX264Ffmpeg = R"SH(for a in "$@"; do
  case "$a" in
    -version) echo "ffmpeg version 5.1.9-fake Copyright (c) 2000 the FFmpeg developers"; exit 0;;
    -encoders) echo " V....D libx264              libx264 H.264 / AVC (codec h264)"; exit 0;;
    lavfi) exec sleep 600;;
  esac
done
exit 0
)SH";

// Restores PATH when it goes.
struct PathGuard {
    // A copy is kept because the pointer getenv returns may not survive a later setenv.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Runs also when an ASSERT leaves the test early, so a changed PATH cannot leak into the tests
    // that follow in this process.
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

// Two starts share one working folder. The first tests the encoders and writes the cache, the
// second has to show the same preparation texts without a single encoder test between them.
TEST(EnginePreparation, RealEngineFillsCapabilitiesThenWarmStartRunsNoTest) {
    orvid::test::TempDir work, engine;  // an empty engine folder: the programs on PATH
    fresh_engine();
    // Set before the preparation starts, so that its encoder tests already use the short profile.
    quick_tests(ff::get_encoder_dictionary());
    Prepared p(work.str(), engine.str());
    ASSERT_TRUE(p.run());
    ASSERT_EQ(p.repo->prepare_state(), ffprepare_ok);

    // The texts come in a fixed order: these seven, then one per encoder test, then the three of
    // tail. The number in the middle depends on the encoders the installed ffmpeg offers, so only
    // the two ends are compared literally.
    const std::vector<std::string> head{"Check engine binaries",       "Check engine build configuration",
                                        "Check engine output formats", "Check engine decoders",
                                        "Check engine encoders",       "Check engine filters",
                                        "Check available encoders"};
    const std::vector<std::string> tail{"Check probe engine", "load encoding tasks",
                                        "SUCCESS: Conversion engine ready"};
    auto texts = p.client->all_texts();
    // Strictly greater: with seven and three fixed texts, at least eleven are needed, which proves
    // that an encoder test ran. It also keeps the iterator ranges below within the vector.
    ASSERT_GT(texts.size(), head.size() + tail.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + head.size()), head);
    EXPECT_EQ(std::vector<std::string>(texts.end() - tail.size(), texts.end()), tail);
    // Runs over the texts between head and tail only. rfind with position 0 can match at the start
    // alone, so it works as a prefix check.
    for (size_t i = head.size(); i < texts.size() - tail.size(); ++i)
        EXPECT_EQ(texts[i].rfind("Testing ", 0), 0u) << "one text per encoder test: " << texts[i];

    auto formats = p.repo->formats();
    ASSERT_TRUE(formats.count("matroska,webm"));
    EXPECT_TRUE(formats.at("matroska,webm").demux);
    auto codecs = p.repo->codecs();
    for (const char* name : kListedOutputCodecs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(codecs.count(name));
        EXPECT_FALSE(codecs.at(name).decoders.empty());
    }
    // The order matters here: the first encoder listed for h264 must be libx264, not just one
    // among the others.
    ASSERT_FALSE(codecs.at("h264").encoders.empty());
    EXPECT_EQ(codecs.at("h264").encoders.front().codec_id, "libx264");
    auto encoders = p.repo->encoders();
    ASSERT_TRUE(encoders.count("libx264"));
    EXPECT_TRUE(encoders.at("libx264").is_video);
    auto bsfs = p.repo->bsfs();
    ASSERT_FALSE(bsfs.empty());
    // The listing starts with a heading, so a parser that kept it would put it in front of the
    // first filter name.
    EXPECT_EQ(bsfs.front(), "aac_adtstoasc") << "no heading line";
    EXPECT_TRUE(p.repo->can_tone_map()) << "Debian's ffmpeg has zscale and tonemap";
    EXPECT_FALSE(p.repo->buildconf().empty());
    EXPECT_EQ(p.repo->software_version().version, "5.1.9-0+deb12u1");
    auto pix = p.repo->pixel_formats();
    EXPECT_GT(pix.size(), 100u);
    EXPECT_TRUE(std::any_of(pix.begin(), pix.end(), [](const auto& x) { return x.name == "yuv420p"; }));
    EXPECT_FALSE(p.repo->libraries().empty());

    // the catalogue: encoders ffmpeg offers are marked, tests ran and were saved
    auto dict = ff::get_encoder_dictionary();
    ff::IffmpegEncoderPtr x264;
    // Available and working are separate findings: the first comes from ffmpeg's encoder listing,
    // the second from a test run.
    ASSERT_TRUE(dict->find_encoder("libx264", x264));
    EXPECT_TRUE(x264->is_available());
    EXPECT_TRUE(x264->is_working());
    // The path is taken while this dictionary exists. The second start below depends on the file
    // found here.
    const std::string cache = dict->json_path();
    ASSERT_FALSE(cache.empty());
    EXPECT_TRUE(std::filesystem::exists(cache)) << cache;
    {
        // The lock guards the recorded events. At least three are needed so that front, index 1
        // and back are three different events: the list, the start of the tests and their
        // completion.
        std::lock_guard g(p.test_client->m);
        ASSERT_GE(p.test_client->events.size(), 3u);
        EXPECT_EQ(p.test_client->events.front(), "list");
        EXPECT_EQ(p.test_client->events[1].rfind("start:", 0), 0u);
        EXPECT_EQ(p.test_client->events.back().rfind("completed:", 0), 0u);
    }

    // A second program start on the same working folder reads the cache.
    p.repo.reset();
    // The first repository has been released above, so nothing of the first start is used while
    // the process-wide state is dropped. What the second start knows about encoders can then come
    // only from the working folder.
    fresh_engine();
    quick_tests(ff::get_encoder_dictionary());
    Prepared q(work.str(), engine.str());
    ASSERT_TRUE(q.run());
    ASSERT_EQ(q.repo->prepare_state(), ffprepare_ok);
    // A warm start shows head directly followed by tail, ten texts in all. A single "Testing "
    // text between them would make the comparison fail.
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(q.client->all_texts(), expected) << "no encoder test ran";
    std::lock_guard g(q.test_client->m);
    // The list is still announced once, but without tests there is neither a start nor a completed
    // event.
    EXPECT_EQ(q.test_client->events, std::vector<std::string>{"list"});
    ASSERT_TRUE(ff::get_encoder_dictionary()->find_encoder("libx264", x264));
    EXPECT_TRUE(x264->is_working()) << "verdict read back from the cache";
}

TEST(EnginePreparation, WarmStartRunsEachEngineProgramOnce) {
    // The engine folder holds wrappers of the installed programs that note
    // every run: a warm start must ask each program's version once and
    // each listing once, and run nothing else.
    orvid::test::TempDir work, engine;
    // The log lies beside the wrappers, and its path is written into their text, so the scripts
    // need no environment to find it.
    const std::string log = engine.file("runs.log");
    // Each wrapper appends one line with its own name and arguments, for example "ffmpeg
    // -hide_banner -codecs", and then becomes the real program through exec. Output and exit code
    // are therefore those of the installed program.
    for (const char* prog : {"ffmpeg", "ffprobe"})
        write_script(engine.file(prog), std::string("echo \"") + prog + " $*\" >> '" + log + "'\nexec /usr/bin/" +
                                            prog + " \"$@\"\n");
    fresh_engine();
    quick_tests(ff::get_encoder_dictionary());
    {
        // The cold start fills the encoder cache. The block ends its repository before the log is
        // removed, so the log later read belongs to the warm start.
        Prepared cold(work.str(), engine.str());
        ASSERT_TRUE(cold.run());
        ASSERT_EQ(cold.repo->prepare_state(), ffprepare_ok);
    }
    // Drops the lines of the cold start, which include its encoder tests. The wrappers create the
    // file again with their next append.
    std::filesystem::remove(log);
    fresh_engine();
    quick_tests(ff::get_encoder_dictionary());
    Prepared warm(work.str(), engine.str());
    ASSERT_TRUE(warm.run());
    ASSERT_EQ(warm.repo->prepare_state(), ffprepare_ok);
    std::vector<std::string> runs;
    {
        std::istringstream in(orvid::test::read_file(log));
        for (std::string line; std::getline(in, line);) runs.push_back(line);
    }
    // The order of the queries is not part of this check, so both lists are sorted. Duplicates
    // stay in, so a query made twice still makes the lists differ.
    std::sort(runs.begin(), runs.end());
    // ffprobe's one listing is the capability query's own argument list.
    std::string probe_listing = "ffprobe";
    // Joined with single blanks, the way "$*" writes the arguments in the wrapper's log.
    for (const auto& a : ffprobe_versions_args()) probe_listing += " " + a;
    std::vector<std::string> expected{
        "ffmpeg -hide_banner -bsfs",
        "ffmpeg -hide_banner -buildconf",
        "ffmpeg -hide_banner -codecs",
        "ffmpeg -hide_banner -encoders",
        "ffmpeg -hide_banner -filters",
        "ffmpeg -hide_banner -formats",
        "ffmpeg -version",
        probe_listing,
        "ffprobe -version",
    };
    // Sorted as well, because the place of probe_listing depends on what its arguments are.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(runs, expected);
    // and the same findings as a start that reads everything itself
    EXPECT_EQ(warm.repo->software_version().version, "5.1.9-0+deb12u1");
    // An empty or rejected cache would also have shown up as extra runs above; this checks that
    // the stored verdict itself came back.
    ff::IffmpegEncoderPtr x264;
    ASSERT_TRUE(ff::get_encoder_dictionary()->find_encoder("libx264", x264));
    EXPECT_TRUE(x264->is_working()) << "the encoder cache was not taken as this ffmpeg's";
    EXPECT_TRUE(warm.repo->encoders().count("libx264"));
}

// Two threads ask for a start at nearly the same time, and a third call follows once the engine is
// ready. All three are answered with true, yet the texts must show one preparation.
TEST(EnginePreparation, SecondStartWhileRunningStartsNothing) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), R"SH(for a in "$@"; do
  case "$a" in -version) echo "ffmpeg version 5.1.9-fake Copyright (c) 2000 the FFmpeg developers"; exit 0;; esac
done
exit 0
)SH");
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    Prepared p(work.str(), engine.str());
    // Atomic because both threads add to it. It is read only after the join, when both answers are
    // in.
    std::atomic<int> answers{0};
    std::thread other([&] { answers += p.repo->prepare_start() ? 1 : 0; });
    answers += p.repo->prepare_start() ? 1 : 0;
    other.join();
    EXPECT_EQ(answers, 2);
    ASSERT_TRUE(p.client->wait_final(60s));
    // A snapshot taken after the final state. The last check compares its size with the texts
    // after the third call, so a restart that announces anything would be noticed.
    auto texts = p.client->all_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Check engine binaries"), 1) << "one run";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "SUCCESS: Conversion engine ready"), 1);
    EXPECT_TRUE(p.repo->prepare_start()) << "after success: true, nothing started";
    EXPECT_EQ(p.client->all_texts().size(), texts.size());
}

TEST(EnginePreparation, FailingEncoderListingStillReady) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    // Only the encoder listing fails, with a text that is no listing and exit code 1. The version
    // query and the other listings succeed, so the result can be put down to that one query.
    write_script(engine.file("ffmpeg"), R"SH(for a in "$@"; do
  case "$a" in
    -version) echo "ffmpeg version 5.1.9-fake Copyright (c) 2000 the FFmpeg developers"; exit 0;;
    -encoders) echo "broken"; exit 1;;
  esac
done
exit 0
)SH");
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    Prepared p(work.str(), engine.str());
    ASSERT_TRUE(p.run(60s));
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_ok);
    EXPECT_TRUE(p.repo->encoders().empty());
    // These come from the program's own catalogue and not from ffmpeg, so the list is filled
    // although the listing failed.
    auto all = ff::get_encoder_dictionary()->all_encoders();
    ASSERT_FALSE(all.empty());
    // Each log entry is a list of lines with its text in front, which is why the search compares
    // l.front().
    auto entries = log_entries(p.repo->log_group());
    for (const auto& e : all) {
        SCOPED_TRACE(e->long_name());
        EXPECT_FALSE(e->is_available());
        const std::string want = "Unavailable encoder: " + e->long_name();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& l) { return l.front() == want; }));
    }
    {
        std::lock_guard g(p.test_client->m);
        EXPECT_EQ(p.test_client->events, std::vector<std::string>{"list"}) << "nothing to test: no list calls";
    }
    // A test client registered after the preparation gets the list at once.
    auto late = std::make_shared<RecordingTestClient>();
    // Nothing triggers a new event after this point, so the list must be delivered by the
    // registration itself; no wait is needed before reading it.
    p.repo->register_test_client(late);
    std::lock_guard g(late->m);
    EXPECT_EQ(late->events, std::vector<std::string>{"list"});
    EXPECT_EQ(late->encoders, all.size());
}

TEST(EnginePreparation, HangingEncoderTestKilledAndBroken) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    // The script hangs once an argument is exactly lavfi, which the encoder tests pass, and sleeps
    // for 600 seconds. Version query and encoder listing are answered earlier, so only the tests
    // hang.
    write_script(engine.file("ffmpeg"), kHangingX264Ffmpeg);
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    // A limit of 1.5 seconds for each test, far below the script's 600, so that the time limit is
    // what ends it.
    quick_tests(ff::get_encoder_dictionary(), 1500);
    Prepared p(work.str(), engine.str());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.run(120s));
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_ok);
    std::lock_guard g(p.test_client->m);
    ASSERT_FALSE(p.test_client->ended.empty());
    // The reason is checked on each ended run, since a run that failed in another way would also
    // leave the encoder not working.
    for (const auto& run : p.test_client->ended) {
        ASSERT_TRUE(run.runapp);
        EXPECT_EQ(run.runapp->Getterm_reason(), orvid::proc::termreason_timedout);
    }
    ff::IffmpegEncoderPtr x264;
    ASSERT_TRUE(ff::get_encoder_dictionary()->find_encoder("libx264", x264));
    // The listing offered the encoder, so it stays available. Only the test's verdict marks it as
    // not working.
    EXPECT_TRUE(x264->is_available());
    EXPECT_FALSE(x264->is_working()) << "a hung test counts as broken";
    // Covers the whole preparation. A single test waited out to the end of its sleep would take
    // 600 seconds and break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);
}

TEST(EnginePreparation, ClosingCutsTheEncoderTestsShortAndStoresNoVerdict) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), kHangingX264Ffmpeg);
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    // The limit equals the script's sleep of 600 seconds, so the time limit cannot end the test
    // within the bounds used here. What cuts it short must be the shutdown.
    quick_tests(ff::get_encoder_dictionary(), 600000);
    Prepared p(work.str(), engine.str());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.repo->prepare_start());
    // Polls the recorded events every 10 ms for up to 120 seconds, looking for one that starts
    // with the prefix. The lock is released before each sleep, so the client can add events
    // meanwhile.
    auto saw = [&](const std::string& prefix) {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard g(p.test_client->m);
                for (const auto& e : p.test_client->events)
                    if (e.rfind(prefix, 0) == 0) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // Shutting down before a test has begun would not exercise the case, so the test waits for the
    // hanging run first.
    ASSERT_TRUE(saw("begin")) << "an encoder test runs";
    p.repo->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the hung test is not waited for";
    {
        // Shut-down returns once the preparation thread has ended: the
        // program releases the encoder catalogue right after it.
        std::lock_guard g(p.test_client->m);
        EXPECT_NE(std::find_if(p.test_client->events.begin(), p.test_client->events.end(),
                               [](const std::string& e) { return e.rfind("completed:", 0) == 0; }),
                  p.test_client->events.end())
            << "the test list has ended when shutdown returns";
    }
    // The one remaining reference is the test's own. A preparation thread still running would show
    // up here as a second owner.
    EXPECT_EQ(p.repo.use_count(), 1) << "no thread of the preparation holds the repository any more";
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_shutdown);
    {
        std::lock_guard g(p.test_client->m);
        // Counted after the shutdown: the one event belongs to the test that was cut short.
        EXPECT_EQ(std::count(p.test_client->events.begin(), p.test_client->events.end(), "begin"), 1)
            << "no further test starts";
    }
    ff::IffmpegEncoderPtr x264;
    ASSERT_TRUE(ff::get_encoder_dictionary()->find_encoder("libx264", x264));
    // Cutting a test short differs from letting it time out: a timeout counts as a broken encoder,
    // while here the state must look as if no test had been made.
    EXPECT_EQ(x264->test_state(), ff::ecodec_test_state::untested) << "not judged broken";
    ff::TFFmpegCodecTestItem item;
    EXPECT_FALSE(x264->have_test(item, 0)) << "no verdict kept for the next start";
    std::vector<ff::TffmpegTestRun> again;
    // With no verdict kept, preparing tests for this encoder has to yield runs again.
    EXPECT_GT(ff::get_encoder_dictionary()->prepare_tests("libx264", again, false), 0) << "tested again later";
    // None of the prepared runs is started here, so they are handed back to the encoder.
    for (auto& r : again) x264->test_abandon(r);
}

TEST(EnginePreparation, EmptyEngineFolderAndNothingOnPath) {
    orvid::test::TempDir work, engine, empty_path;
    // Created before PATH is changed, so that it saves the original value and restores it however
    // the test ends.
    PathGuard guard;
    ::setenv("PATH", empty_path.str().c_str(), 1);
    fresh_engine();
    Prepared p(work.str(), engine.str());
    ASSERT_TRUE(p.run(60s));
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_failed);
    // Compared as a whole: the preparation stops at its first step, and no listing or encoder text
    // may follow.
    EXPECT_EQ(p.client->all_texts(), (std::vector<std::string>{"Check engine binaries", "Engine binaries not found"}));
    auto entries = log_entries(p.repo->log_group());
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const auto& l) { return l.front() == "FFmpeg and/or FFprobe are not available"; });
    // Must hold before the iterator is used for the detail lines below.
    ASSERT_NE(it, entries.end());
    // ffmpeg was made (unavailable) and ffprobe never looked up
    const std::vector<std::string> lines(it->begin() + 1, it->end());
    EXPECT_EQ(lines, (std::vector<std::string>{"FFmpeg path: ", "FFmpeg version: ", "FFprobe was not found"}));
    std::vector<std::shared_ptr<orvid::proc::IBinary>> bins;
    // The call returns false but still fills two places, ffmpeg first and ffprobe second. A place
    // can hold an object whose program was not found, or be null when no lookup was made.
    EXPECT_FALSE(get_engine_binaries(bins));
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_TRUE(bins[0]);
    EXPECT_FALSE(bins[1]);
}

TEST(EnginePreparation, UnusableWorkingFolderFailsBeforeLookingUpTheEngine) {
    orvid::test::TempDir base, engine;
    // A plain file takes the name that the working folder's parent would need, so creating the
    // folder fails for root too. Permissions alone would not stop root.
    orvid::test::write_file(base.file("plain"), "x");
    fresh_engine();
    // A folder that cannot exist: its parent is a file. As root this is the
    // working folder that cannot be written.
    Prepared p(base.file("plain") + "/work", engine.str());
    ASSERT_TRUE(p.run(60s));
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_failed);
    EXPECT_EQ(p.client->all_texts(),
              (std::vector<std::string>{"Check engine binaries",
                                        "Working folder is either not available or can't be written"}));
    // The vector is filled whatever the call returns, so the result is not looked at. An empty
    // first place shows that the folder check came before the lookup.
    std::vector<std::shared_ptr<orvid::proc::IBinary>> bins;
    get_engine_binaries(bins);
    EXPECT_FALSE(bins[0]) << "no executable looked up";
    auto entries = log_entries(p.repo->log_group());
    auto it = std::find_if(entries.begin(), entries.end(), [](const auto& l) {
        return l.front() == "Unable to obtain write access to the working folder";
    });
    ASSERT_NE(it, entries.end());
    // The entry has its text and two detail lines. Fixing the size first keeps the two index
    // accesses below in range.
    ASSERT_EQ(it->size(), 3u);
    EXPECT_EQ((*it)[1], "folder: \"" + base.file("plain") + "/work\"");
    EXPECT_EQ((*it)[2], "reason: Not a directory") << "the system's reason";

    // a failed preparation runs again from the start
    std::filesystem::remove(base.file("plain"));
    // The same path is now a real folder, so the same repository can be prepared again without any
    // change to its configuration.
    std::filesystem::create_directories(base.file("plain") + "/work");
    // Looks at the first argument only, which is enough for a version query. Other calls give no
    // output and succeed, so no encoder is offered and no test runs.
    write_script(engine.file("ffmpeg"), R"SH(case "$1" in -version) echo "ffmpeg version 5.1.9-fake x";; esac
exit 0
)SH");
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    {
        // The records of the failed run are cleared under the client's lock. Otherwise front()
        // below would still return the first text of that earlier run.
        std::lock_guard g(p.client->m);
        p.client->texts.clear();
        p.client->states.clear();
    }
    ASSERT_TRUE(p.run(60s));
    EXPECT_EQ(p.repo->prepare_state(), ffprepare_ok);
    EXPECT_EQ(p.client->all_texts().front(), "Check engine binaries");
}

// A working folder with too little free space is not blamed on the access
// rights: the preparation says that space is short, how much is free and how
// much is needed. A file a killed preparation left there ("orvid_touch", the
// name of an older probe) changes nothing: the folder is as full.
TEST(EnginePreparation, WorkingFolderShortOfSpaceSaysSo) {
    // Replaces the source of the free-space figure for the length of the test. The destructor puts
    // the default back even when an ASSERT returns early, so later tests see the real disk again.
    struct FreeSpace {
        FreeSpace() {
            orvid::fs::set_free_space_source([](const std::string&, uint64_t& free_bytes, int&) {
                // This is 5242880 + 307200 = 5550080 bytes. Divided by 1048576 it gives about
                // 5.29, and the messages below show 5.2 because the figure is cut after one
                // decimal, not rounded.
                free_bytes = 5 * 1048576 + 300 * 1024;  // 5.29 MB
                return true;
            });
        }
        ~FreeSpace() { orvid::fs::set_free_space_source(nullptr); }
    } short_of_space;
    // Both rounds expect the same failure. The second one shows that a file left in the folder
    // neither changes the message nor gets removed.
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "a leftover probe file in the folder" : "an empty folder");
        orvid::test::TempDir work, engine;
        if (leftover) orvid::test::write_file(work.file("orvid_touch"), "");
        fresh_engine();
        Prepared p(work.str(), engine.str());
        ASSERT_TRUE(p.run(60s));
        EXPECT_EQ(p.repo->prepare_state(), ffprepare_failed);
        EXPECT_EQ(p.client->all_texts().back(),
                  "Not enough free space in the working folder \"" + work.str() + "\": 5.2 MB free, 16 MB needed");
        // The engine's log outlives one run: its last entry is this one's.
        auto entries = log_entries(p.repo->log_group());
        // Searched from the end, since an entry of the first round may still be in the log and
        // would name the first round's folder.
        auto it = std::find_if(entries.rbegin(), entries.rend(),
                               [](const auto& l) { return l.front() == "Not enough free space in the working folder"; });
        ASSERT_NE(it, entries.rend());
        EXPECT_EQ(std::vector<std::string>(it->begin() + 1, it->end()),
                  (std::vector<std::string>{"folder: \"" + work.str() + "\"", "free: 5.2 MB (5550080 bytes)",
                                            "needed: 16 MB (16777216 bytes)"}));
        std::vector<std::string> left;
        // Whatever the free-space check may create must be gone afterwards, so the folder's
        // contents are compared exactly, leftover included.
        for (const auto& e : std::filesystem::directory_iterator(work.str())) left.push_back(e.path().filename());
        EXPECT_EQ(left, leftover ? std::vector<std::string>{"orvid_touch"} : std::vector<std::string>{})
            << "nothing written";
    }
}

// The list keeps the order in which its tasks were added: restored tasks
// come back by their stored place (those of older settings files first),
// whatever order the folder lists their files in, and new tasks come after.
TEST(EnginePreparation, CachedTasksComeBackInTheOrderTheyWereAdded) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), R"SH(case "$1" in -version) echo "ffmpeg version 5.1.9-fake x";; esac
exit 0
)SH");
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    Prepared p(work.str(), engine.str());
    // The stored places run against the alphabetical order of the names, so a list built in file
    // name order would give a, b, c, d and fail.
    const std::pair<std::string, int64_t> cached[] = {{"a", 3}, {"b", 1}, {"c", 0}, {"d", 2}};
    for (const auto& [hash, order] : cached) {
        // The file only has to exist under its meta_ name to be picked up. The fake factory maps
        // that name to a hash and the hash to its stored place.
        orvid::test::write_file(work.file("meta_" + hash + ".json"), "{}");
        p.factory->cache["meta_" + hash + ".json"] = hash;
        p.factory->orders[hash] = order;
    }
    ASSERT_TRUE(p.run(60s));
    ASSERT_EQ(p.repo->prepare_state(), ffprepare_ok);
    {
        std::lock_guard g(p.client->m);
        // Sorted by stored place: c has 0, b has 1, d has 2 and a has 3.
        EXPECT_EQ(p.client->task_events, (std::vector<std::string>{"c", "b", "d", "a"}));
    }
    Iffmpeg_conversion_taskPtr first, second, again;
    ASSERT_TRUE(p.repo->new_task(source_of("/media/new 1.mkv"), first));
    ASSERT_TRUE(p.repo->new_task(source_of("/media/new 2.mkv"), second));
    // The highest restored place is 3, so the first new task gets 4 and the next one 5.
    EXPECT_EQ(first->convert_settings().list_order, 4);
    EXPECT_EQ(second->convert_settings().list_order, 5);
    // A refused source still fills the output with the task already listed, which is how its
    // unchanged place can be read below.
    EXPECT_FALSE(p.repo->new_task(source_of("/media/new 1.mkv"), again)) << "already listed";
    EXPECT_EQ(again->convert_settings().list_order, 4) << "keeps its place";
}

// As an unprivileged user a folder it may not write is refused. The test
// binary runs this case again under setpriv.
TEST(EnginePreparation, ReadOnlyWorkingFolderAsUnprivilegedUser) {
    // The variable marks the second run of this same test, the one started as another user below.
    // That run does the real check on the folder named in it and returns before the code that
    // would start a further process.
    if (const char* folder = std::getenv("ORVID_ENGINE_RO_FOLDER")) {
        orvid::test::TempDir engine;
        fresh_engine();
        Prepared p(folder, engine.str());
        ASSERT_TRUE(p.run(60s));
        EXPECT_EQ(p.repo->prepare_state(), ffprepare_failed);
        EXPECT_EQ(p.client->all_texts().back(), "Working folder is either not available or can't be written");
        return;
    }
    // Only root can switch to another user with setpriv, so other users skip the case.
    if (::geteuid() != 0) GTEST_SKIP() << "run as root to drop to an unprivileged user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    orvid::test::TempDir ro;
    ::chmod(ro.str().c_str(), 0755);  // readable and searchable, not writable by others
    // readlink writes no terminating zero. One byte is held back for it, and it is set from the
    // returned length.
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    orvid::test::ScopedEnv env;
    // The child inherits both values. The folder is passed by name, and TMPDIR points to a place
    // where the unprivileged user can make its own temporary engine folder.
    env.set("ORVID_ENGINE_RO_FOLDER", ro.str());
    env.set("TMPDIR", "/tmp");
    std::string out;
    // User, group and supplementary groups are all dropped, so that no group right of the parent
    // opens the folder. The filter limits the child to this one case.
    int rc = orvid::test::run_capture({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe,
                                       "--gtest_filter=EnginePreparation.ReadOnlyWorkingFolderAsUnprivilegedUser"},
                                      &out);
    // Tells a binary that could not be started from a test that failed: without "[ RUN" in the
    // output no test began, so the refusal came from executing the file. That case is skipped.
    if (out.find("Permission denied") != std::string::npos && out.find("[ RUN") == std::string::npos)
        GTEST_SKIP() << "the test binary cannot be run by the unprivileged user: " << out;
    EXPECT_EQ(rc, 0) << out;
    // The exit code alone is not enough, because a filter that matches nothing also ends with
    // success. One passed test must be reported.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

namespace {

// Answers the version and leaves the listings empty, which still lets a preparation succeed. With
// no encoder offered, no encoder test runs and the tests using it stay fast.
const char* kQuietFfmpeg = R"SH(for a in "$@"; do
  case "$a" in -version) echo "ffmpeg version 5.1.9-fake Copyright (c) 2000 the FFmpeg developers"; exit 0;; esac
done
exit 0
)SH";

// Raises from inside a late step of the preparation, the loading of cached tasks. The message is
// recognisable so that it can be found again in the final text.
class RaisingCacheFactory : public FakeFactory {
public:
    Iffmpeg_conversion_taskPtr create_from_cache(Tffmpeg_conversion_repo&, const std::string&) override {
        throw std::runtime_error("cache file unreadable");
    }
};

}  // namespace

TEST(EnginePreparation, RaisingStepEndsFailedWithAText) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), kQuietFfmpeg);
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    // Without a cached task file the factory would not be asked, and nothing would raise.
    orvid::test::write_file(work.file("meta_x.json"), "{}");
    TConversionRepoConfig c;
    c.working_folder = work.str();
    // Captures by reference, which holds because engine is declared before the repository and so
    // outlives it.
    c.engine_folder = [&] { return engine.str(); };
    c.task_factory = std::make_shared<RaisingCacheFactory>();
    auto repo = new_conversion_repo(std::move(c));
    auto client = std::make_shared<RecordingClient>();
    repo->register_client(client);
    ASSERT_TRUE(repo->prepare_start());
    ASSERT_TRUE(client->wait_final(60s)) << "the main window is not left waiting";
    EXPECT_EQ(repo->prepare_state(), ffprepare_failed);
    auto texts = client->all_texts();
    ASSERT_GE(texts.size(), 2u);
    // The text of the step that raised comes directly before the failure text, so the log reader
    // can see where the preparation stopped.
    EXPECT_EQ(texts[texts.size() - 2], "load encoding tasks");
    EXPECT_EQ(texts.back(), "Engine preparation failed: cache file unreadable");
    ASSERT_TRUE(repo->prepare_start()) << "a failed preparation may start again";
    // Waits for a second final state, since the first one is already recorded and must not satisfy
    // this wait. The cause is still there, so the second run ends the same way.
    EXPECT_TRUE(client->wait_final(60s, 2));
    EXPECT_EQ(client->all_texts().back(), "Engine preparation failed: cache file unreadable");
    // As the program ends: the preparation thread is joined before the
    // test's folders and the process-wide engine go.
    repo->shutdown();
}

TEST(EnginePreparation, CachedTasksOnePerHashInvalidDropped) {
    orvid::test::TempDir work, engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), kQuietFfmpeg);
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    // Four names for three rules: a and b share a hash, c gives an invalid task, and d has the
    // wrong extension.
    for (const char* f : {"meta_a.json", "meta_b.json", "meta_c.json", "meta_d.txt"})
        orvid::test::write_file(work.file(f), "{}");
    std::filesystem::create_directories(work.file("sub"));
    orvid::test::write_file(work.file("sub/meta_e.json"), "{}");
    Prepared p(work.str(), engine.str());
    // The factory knows hashes for the sub-folder's file and for the .txt file as well. If the
    // repository asked for either, H2 or H3 would appear as an additional task, so their absence
    // shows that the files were not taken.
    p.factory->cache = {{"meta_a.json", "H1"}, {"meta_b.json", "H1"}, {"meta_c.json", ""}, {"meta_e.json", "H2"},
                        {"meta_d.txt", "H3"}};
    ASSERT_TRUE(p.run(60s));
    ASSERT_EQ(p.repo->prepare_state(), ffprepare_ok);
    auto tasks = p.repo->tasks();
    ASSERT_EQ(tasks.size(), 1u) << "same hash once; invalid, other names and sub-folders left out";
    EXPECT_EQ(tasks.front()->hash(), "H1");
    std::lock_guard g(p.client->m);
    // The duplicate and the invalid task must not be announced either, so one event is expected
    // and not merely one listed task.
    EXPECT_EQ(p.client->task_events, std::vector<std::string>{"H1"});
}

TEST(EngineExecutables, SameFolderKeepsThemForceRemakes) {
    orvid::test::TempDir engine;
    fresh_engine();
    write_script(engine.file("ffmpeg"), kQuietFfmpeg);
    write_script(engine.file("ffprobe"), kFakeFfprobe);
    ASSERT_TRUE(set_engine_path(engine.str(), false));
    // Holding both pointers keeps the old objects alive, so the remade ones cannot get the same
    // addresses and the comparisons by pointer below are reliable.
    auto ff = engine_ffmpeg(), fp = engine_ffprobe();
    EXPECT_EQ(ff->fq_path(), engine.file("ffmpeg"));
    EXPECT_EQ(engine_path(), engine.str());
    // Same folder and no force: the two objects must be the same ones, not equal copies.
    ASSERT_TRUE(set_engine_path(engine.str(), false));
    EXPECT_EQ(engine_ffmpeg(), ff);
    EXPECT_EQ(engine_ffprobe(), fp);
    ASSERT_TRUE(set_engine_path(engine.str(), true));
    EXPECT_NE(engine_ffmpeg(), ff);
    EXPECT_NE(engine_ffprobe(), fp);

    // readers on other threads while the executables are remade
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // Fetches both executables again and again while they are being replaced. Each round must get
    // usable objects; the local vector shares ownership of them, so a replacement cannot free them
    // during the path query.
    std::thread reader([&] {
        std::vector<std::shared_ptr<orvid::proc::IBinary>> bins;
        while (!stop) {
            if (get_engine_binaries(bins) && !bins[0]->fq_path().empty()) ++reads;
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(set_engine_path(engine.str(), true));
    // The loop ends only through this flag, so it has to be set before the join.
    stop = true;
    reader.join();
    EXPECT_GT(reads, 0);
}

namespace {

// The bytes this process's heap holds for live allocations now: what is
// kept, whatever the allocator keeps of freed memory (a sanitizer's
// quarantine holds hundreds of MB of it).
int64_t ep_heap_bytes() {
#if EP_SANITIZED
    // Counts live allocations only, so memory freed but held in quarantine does not enlarge the
    // figure.
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // Large blocks are mapped separately and do not appear in uordblks, so hblkhd has to be added.
    // Without it a buffer holding the 128 MB line could go unseen.
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace

// A packet listing read as it comes (start_engine_stream into the packet
// reader) holds the memory of one line however long the listing: 256 MB of
// packet lines and one line of 128 MB without a packet's form, while a
// watcher samples what the process's heap holds. Keeping the pieces in the
// runner, or the whole of a line, would hold hundreds of MB.
TEST(EngineQueries, AStreamedPacketListingIsReadInTheMemoryOfOneLine) {
    auto python = orvid::engine::test::path_binary("python3");
    // path_binary sets "-version", the form ffmpeg and ffprobe take; python3 needs two dashes.
    python->Setversion_cmdline("--version");
    ASSERT_FALSE(python->fq_path().empty()) << "python3 is not on PATH";
    // A packet line has 74 bytes, a block 8192 of them, or 606208 bytes, and 400 blocks are
    // written. The line of 128 << 20 bytes comes after block 200, so normal lines follow it and
    // show that reading recovers. The last line is the only one for stream 1.
    const std::string listing =
        "import sys\n"
        "w = sys.stdout.buffer.write\n"
        "block = b'stream_index=0|pts_time=1.000000|dts_time=1.000000|duration_time=0.040000\\n' * 8192\n"
        "for i in range(400):\n"
        "    w(block)\n"
        "    if i == 200: w(b'x' * (128 << 20) + b'\\n')\n"
        "w(b'stream_index=1|pts_time=99.000000|dts_time=99.000000|duration_time=1.000000\\n')\n";
    const int64_t before = ep_heap_bytes();
    ASSERT_GT(before, 0);
    std::atomic<bool> reading{true};
    // Starts at the base value, so the difference checked at the end cannot be negative.
    std::atomic<int64_t> most{before};
    // Samples every 5 ms while the listing is read. Only this thread changes most, so reading and
    // then storing it loses no update.
    std::thread watcher([&] {
        while (reading) {
            most = std::max<int64_t>(most, ep_heap_bytes());
            std::this_thread::sleep_for(5ms);
        }
    });
    // Shared with the callback, which keeps the reader alive as long as the run may still deliver
    // pieces.
    auto reader = std::make_shared<TStreamEndsReader>();
    auto run = start_engine_stream(python, {"-c", listing}, 600000, [reader](std::string_view p) { reader->feed(p); });
    ASSERT_TRUE(run);
    std::vector<std::string> lines;
    const bool read = finish_engine_query(run, lines);
    // The watcher is stopped and joined before most is read, so the value is final.
    reading = false;
    watcher.join();
    // Called after the last piece, when no more data can come, and before the results are read.
    reader->finish();
    EXPECT_TRUE(read);
    EXPECT_TRUE(lines.empty()) << "the runner kept what it read";
    // Streams 0 and 1 only: the long line has no packet form and must not add an entry.
    ASSERT_EQ(reader->ends().streams.size(), 2u);
    // The last line gives 99 + 1 = 100 for stream 1. Since nothing else mentions that stream, the
    // value proves that reading got past the long line to the end.
    EXPECT_DOUBLE_EQ(reader->ends().streams.at(1).end, 100.0) << "the listing was read to its end";
    // The bound of 48 MB leaves room for ordinary buffers but lies well below the 128 MB line, so
    // holding that line whole would exceed it.
    EXPECT_LT(most - before, int64_t{48} << 20) << "the read held " << ((most - before) >> 20) << " MB";
}

namespace {

// When the encoder cache at g_ep_cache was first looked at (zero: not yet).
std::string g_ep_cache;
// Atomic because the file may be looked at on a preparation thread while the test reads the time
// on its own.
std::atomic<int64_t> g_ep_cache_read_at{0};
// Called for observed file calls and ignores paths other than the cache. The exchange succeeds
// only while the stored time is still zero, so later looks at the cache cannot overwrite the
// first.
void ep_note_cache_read(const char*, const std::string& path) {
    int64_t none = 0;
    if (path == g_ep_cache)
        g_ep_cache_read_at.compare_exchange_strong(
            none, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// The encoder cache is one of an instance's records: an instance that ends
// writes it (its end cut an encoder test short) while it holds the records
// lock, and a start made meanwhile reads it only once that end let the lock
// go (or the wait's bound passed), the listings going on meanwhile. Read
// after the end wrote it, it spares the start the encoder tests.
TEST(EnginePreparation, AStartReadsTheEncoderCacheOnceTheEndingInstanceLetItsRecordsGo) {
    orvid::test::TempDir work, engine, runtime;
    fresh_engine();
    quick_tests(ff::get_encoder_dictionary());
    {
        // A complete first start produces a genuine cache, whose text is reused below as what the
        // ending instance writes.
        Prepared p(work.str(), engine.str());
        ASSERT_TRUE(p.run());
        ASSERT_EQ(p.repo->prepare_state(), ffprepare_ok);
    }
    g_ep_cache = ff::get_encoder_dictionary()->json_path();
    ASSERT_TRUE(std::filesystem::exists(g_ep_cache));
    // The contents are kept and the file is then removed. A start that looked too early would find
    // no cache and test the encoders again, which the last check would notice.
    const std::string tested = orvid::test::read_file(g_ep_cache);
    std::filesystem::remove(g_ep_cache);

    ::chmod(runtime.str().c_str(), 0700);
    orvid::test::ScopedEnv env;
    // Set before the lock path is worked out, so that the lock belongs to this test's own folder
    // and no running instance can hold it.
    env.set("XDG_RUNTIME_DIR", runtime.str());
    const std::string guid = "{4C81E2A7-0D5B-4F39-96E8-B27A3D1C5F40}";
    const std::string lock = orvid::test::records_lock_path(guid);
    // Plays the ending instance: it holds the records lock until let_go() is called.
    orvid::test::RecordsLockHolder ending(lock);
    ASSERT_TRUE(ending.holds(lock));
    orvid::proc::claim_instance_records(guid, true);
    // Also covers an early return from an ASSERT. It is declared after env and runtime, so it is
    // destroyed first and the records are released while the runtime folder still exists.
    struct Undo {
        ~Undo() {
            orvid::platform::set_file_call_observer(nullptr);
            orvid::proc::release_instance_records();
        }
    } undo;
    // Reset before the observer is installed, so that only looks made by the second start are
    // timed.
    g_ep_cache_read_at = 0;
    orvid::platform::set_file_call_observer(ep_note_cache_read);

    // The dictionary of the first start still knows its verdicts. It is dropped so that the second
    // start depends on the cache file.
    fresh_engine();
    quick_tests(ff::get_encoder_dictionary());
    Prepared q(work.str(), engine.str());
    // Taken before the start, so the measured time is at least as long as the preparation's own
    // wait.
    const auto started = std::chrono::steady_clock::now();
    // Not run(), which would wait for the end: the lock has to be released in the middle of this
    // preparation.
    ASSERT_TRUE(q.repo->prepare_start());
    // The encoders' step waits for the cache: the start is there, and the
    // listings before it are done.
    {
        // Uses the client's own condition variable, and the predicate is checked under its lock,
        // so a text that arrived earlier is not missed.
        std::unique_lock l(q.client->m);
        ASSERT_TRUE(q.client->cv.wait_for(l, 300s, [&] {
            return std::find(q.client->texts.begin(), q.client->texts.end(), "Check engine encoders") !=
                   q.client->texts.end();
        }));
    }
    // The end writes the cache, then lets the records go.
    orvid::test::write_file(g_ep_cache, tested);
    // Taken before the release, so a read made directly after the lock became free cannot seem to
    // be earlier than it.
    const auto let_go = std::chrono::steady_clock::now();
    ending.let_go();
    ASSERT_TRUE(q.client->wait_final(300s));
    ASSERT_EQ(q.repo->prepare_state(), ffprepare_ok);
    // The observer stored clock ticks, which are turned back into a time point to be compared with
    // the others. A value of zero means no look at all and is ruled out next.
    const auto read_at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_ep_cache_read_at));
    ASSERT_NE(g_ep_cache_read_at.load(), 0) << "the cache was never looked at";
    // The start waits for the records only up to this bound. On a slow machine the bound may pass
    // first, and reading the cache before the release is then allowed.
    const bool bound_passed = read_at - started >= kEndedInstanceRecordsWait;
    EXPECT_TRUE(read_at >= let_go || bound_passed) << "the cache was read while the ending instance held the records";
    // Unless the machine was too slow for the bound, the start read what
    // the end wrote.
    if (!bound_passed) {
        // A single list event means the cache was accepted. If the bound had passed, the file
        // might have been read before it was written, so nothing is required in that case.
        std::lock_guard g(q.test_client->m);
        EXPECT_EQ(q.test_client->events, std::vector<std::string>{"list"}) << "the encoders were tested again";
    }
}
