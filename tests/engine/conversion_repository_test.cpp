// The conversion repository with fake tasks: the task table, the start gate,
// start pacing, sweeping, cancelling and the client boundary.
#include "engine/conversion_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/highres_time.h"
#include "engine/conversion_task.h"
#include "engine/engine_test_fakes.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using namespace orvid::engine::testing;
using namespace std::chrono_literals;

namespace {

// The configuration's lambda reads convert_max through this, so the fixture has to stay where it
// was built. The repository is declared last and therefore released first, before the counter, the
// factory and the working folder it uses.
struct RepoFixture {
    orvid::test::TempDir work;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::atomic<int64_t> convert_max{1};
    std::shared_ptr<TestableRepo> repo;

    RepoFixture() {
        TConversionRepoConfig c;
        c.working_folder = work.str();
        c.task_factory = factory;
        // The limit is passed as a function, not a number, so a test can change convert_max after
        // the repository exists and the next question to the gate sees it.
        c.convert_max = [this] { return convert_max.load(); };
        repo = std::make_shared<TestableRepo>(std::move(c));
    }
    // Needs a repository in state ok and a hash not yet in the table. Otherwise new_task returns
    // false, and if the engine is not ready the pointer stays null and the next lines would
    // dereference it. The state is written straight into the fake, without any notification to the
    // repository.
    std::shared_ptr<FakeTask> add(const std::string& h, EconversionTaskState s) {
        Iffmpeg_conversion_taskPtr t;
        EXPECT_TRUE(repo->new_task(source_of(h), t));
        auto f = std::dynamic_pointer_cast<FakeTask>(t);
        f->state = s;
        return f;
    }
};

}  // namespace

TEST(ConversionRepository, NewTaskOnlyWhenReadyAndOncePerSource) {
    RepoFixture f;
    auto client = std::make_shared<RecordingClient>();
    f.repo->register_client(client);
    Iffmpeg_conversion_taskPtr t;
    // Four states stand for not started, under way, failed and closed. Shutdown comes last because
    // no later state would be accepted after it.
    for (auto st : {ffprepare_unprepared, ffprepare_check_codecs, ffprepare_failed, ffprepare_shutdown}) {
        f.repo->set_prepare_state(st, "x");
        EXPECT_FALSE(f.repo->new_task(source_of("a"), t));
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(f.factory->created, 0) << "no task is even made before the engine is ready";
    EXPECT_TRUE(f.repo->tasks().empty());

    // shut-down is final: set a new repository's state to ok
    RepoFixture g;
    g.repo->register_client(client);
    g.repo->set_prepare_state(ffprepare_ok, "ok");
    Iffmpeg_conversion_taskPtr first, second;
    EXPECT_TRUE(g.repo->new_task(source_of("a"), first));
    // A false result has two meanings that the pointer tells apart: null when the engine is not
    // ready, the existing task when the source is already in the table.
    EXPECT_FALSE(g.repo->new_task(source_of("a"), second));
    EXPECT_EQ(second, first) << "the known task is handed back";
    EXPECT_EQ(g.repo->tasks().size(), 1u);
    // The same client was registered with both repositories, so the single event also shows that
    // the refusals of the first one announced nothing.
    EXPECT_EQ(client->task_events, std::vector<std::string>{"a"}) << "only the added task is announced";
}

TEST(ConversionRepository, GateTable) {
    // The answer is 0 for wait, 2 for granted and 3 for cancelled. A waiting task may ask again
    // after 0, while 3 goes with an engine that has failed or closed.
    struct Case {
        EFFmpegPrepareState state;
        bool blocked;
        int64_t convert_max;
        int converting;
        uint8_t answer;
        const char* text;
        const char* why;
    };
    // The pressure row has nothing running and room for five, so the block alone must explain the
    // refusal. With a limit of 2, one running conversion is granted a second, and two are not.
    const Case cases[] = {
        {ffprepare_ok, false, 2, 1, 2, "", "room for one more"},
        {ffprepare_ok, false, 2, 2, 0, "Please wait: maximum number of simultaneous conversion reached ...",
         "limit reached"},
        {ffprepare_ok, true, 5, 0, 0, "Please wait: CPU or memory consumption too high ...",
         "pressure blocks whatever runs"},
        {ffprepare_ok, false, 0, 0, 0, "Please wait: maximum number of simultaneous conversion reached ...",
         "a limit of 0 never grants"},
        {ffprepare_failed, false, 2, 0, 3, "Cancelled: Engine is not ready to start conversion", "failed engine"},
        {ffprepare_shutdown, false, 2, 0, 3, "Cancelled: Engine is shutting down", "closed engine"},
        {ffprepare_unprepared, false, 2, 0, 0, "Please wait: Engine is initializing ...", "not started"},
        {ffprepare_check_codecs, false, 2, 0, 0, "Please wait: Engine is initializing ...", "under way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RepoFixture f;
        // The engine must be ready while the tasks are added, since new_task refuses otherwise.
        // The state under test is set afterwards.
        f.repo->set_prepare_state(ffprepare_ok, "");
        for (int i = 0; i < c.converting; ++i) f.add("run" + std::to_string(i), task_converting);
        f.add("queued", task_convert_queued);  // waiting tasks never count
        f.convert_max = c.convert_max;
        f.repo->Setblock_convert_queue(c.blocked);
        if (c.state == ffprepare_shutdown)
            f.repo->shutdown();
        else
            f.repo->set_prepare_state(c.state, "");
        // The gate is asked before the text is read, because the wait text belongs to the latest
        // answer.
        EXPECT_EQ(f.repo->authorization_state(), c.answer);
        EXPECT_EQ(f.repo->wait_message(), c.text);
        EXPECT_EQ(f.repo->is_granted(), c.answer == 2);
    }
}

TEST(ConversionRepository, GateGrantsAgainWhenAConversionEnds) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    f.convert_max = 2;
    auto a = f.add("a", task_converting);
    f.add("b", task_converting);
    EXPECT_EQ(f.repo->authorization_state(), 0);
    EXPECT_FALSE(f.repo->wait_message().empty());
    // The state changes without an event, so the grant that follows shows that the gate counts the
    // converting tasks when asked and keeps no running total.
    a->state = task_converted;
    EXPECT_EQ(f.repo->authorization_state(), 2);
    EXPECT_EQ(f.repo->wait_message(), "") << "a grant empties the wait text";
    EXPECT_EQ(f.repo->nb_converting(), 1);
}

TEST(ConversionRepository, StartsSpacedOnTheSteadyClock) {
    // Declared before the fixture, so the manual clock is in place when the repository is created
    // and outlasts it.
    orvid::base::ManualTickSource clock;
    RepoFixture f;
    // The result says whether a hold is in force after the call. A delay of 0 therefore works as a
    // plain question, while a delay of 2 on a free repository sets the hold and answers true.
    EXPECT_FALSE(f.repo->dont_start_before(0)) << "nothing on hold at creation";
    double when = 0;
    EXPECT_FALSE(f.repo->wait_until(when)) << "no hold, no time to wait for";
    EXPECT_TRUE(f.repo->dont_start_before(2));
    // The convert queue is told when the hold ends, on its own clock.
    ASSERT_TRUE(f.repo->wait_until(when));
    // The queue's clock counts in days, hence the factor 86400 to get seconds. The tolerance is
    // one millisecond.
    EXPECT_NEAR((when - f.repo->convert_queue()->now()) * 86400.0, 2.0, 1e-3);
    clock.advance_ms(500);
    // At 500 ms a delay of one second would end at 1500, earlier than the 2000 already set, so the
    // later time stays. The next steps probe both sides of it: still held at 1999 ms, free at
    // exactly 2000.
    EXPECT_TRUE(f.repo->dont_start_before(1)) << "a smaller delay never moves the time earlier";
    clock.advance_ms(1499);
    EXPECT_TRUE(f.repo->dont_start_before(0));
    clock.advance_ms(1);
    EXPECT_FALSE(f.repo->dont_start_before(0)) << "two seconds after the grant";
    EXPECT_FALSE(f.repo->wait_until(when));
    EXPECT_TRUE(f.repo->dont_start_before(2));
}

TEST(ConversionRepository, SweepKeepsAndDropsByState) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    struct Case {
        EconversionTaskState state;
        bool dropped;
    };
    // Tasks that failed, are done or are invalid go; those with work still ahead stay.
    // task_converted stays too, because finalizing has yet to follow.
    const Case cases[] = {
        {task_new, false},          {task_probe_queued, false},   {task_probing, false},
        {task_probe_failed, true},  {task_probe_no_media, true},  {task_ready, false},
        {task_convert_queued, false}, {task_converting, false},   {task_convert_failed, true},
        {task_converted, false},    {task_finalizing, false},     {task_done, true},
        {task_finalize_failed, true}, {task_invalid, true},
    };
    // Holding the tasks and their adapters here keeps them alive after the sweep, so their
    // counters can still be read.
    std::vector<std::pair<std::shared_ptr<FakeTask>, std::shared_ptr<FakeGui>>> made;
    for (const auto& c : cases) {
        // The state's number makes every hash different. A repeated hash would be refused as a
        // known source.
        auto t = f.add("s" + std::to_string(c.state), c.state);
        auto gui = std::make_shared<FakeGui>();
        t->Setgui_adapter(gui);
        made.emplace_back(t, gui);
    }
    f.repo->sweep(true);
    auto left = f.repo->tasks();
    // cases and made were filled in the same order, so one index serves both.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(static_cast<int>(cases[i].state));
        const auto& [t, gui] = made[i];
        bool present = std::find(left.begin(), left.end(), t) != left.end();
        EXPECT_EQ(present, !cases[i].dropped);
        EXPECT_EQ(t->cleared, cases[i].dropped ? 1 : 0);
        EXPECT_EQ(gui->removed, cases[i].dropped ? 1 : 0);
        if (cases[i].dropped) {
            EXPECT_TRUE(t->wiped) << "the sweep deletes cache files";
        }
    }
}

TEST(ConversionRepository, DeleteFindsByHashAndClearKeepsFiles) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    auto a = f.add("a", task_ready);
    auto b = f.add("b", task_ready);
    // delete_task answers false here for the unknown hash and also for the removal that follows.
    // The size of the table and the cleared count are what tell the two apart.
    EXPECT_FALSE(f.repo->delete_task(std::make_shared<FakeTask>("zzz"), true)) << "unknown hash: nothing";
    EXPECT_EQ(f.repo->tasks().size(), 2u);
    // another object of the same hash removes the one in the table
    EXPECT_FALSE(f.repo->delete_task(std::make_shared<FakeTask>("a"), false));
    EXPECT_EQ(a->cleared, 1);
    EXPECT_EQ(f.repo->tasks().size(), 1u);
    f.repo->clear();
    EXPECT_TRUE(f.repo->tasks().empty());
    EXPECT_EQ(b->cleared, 1);
    EXPECT_FALSE(b->wiped);
}

// A removal in two halves: the window's thread takes the task out of the
// table and its row away at once (no file work), the task's files go later
// on another thread; the engine's end waits for that second half.
TEST(ConversionRepository, WithdrawnTasksAreDisposedOfBeforeTheEngineEnds) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    auto a = f.add("a", task_ready);
    auto b = f.add("b", task_done);
    auto gui = std::make_shared<FakeGui>();
    a->Setgui_adapter(gui);
    EXPECT_EQ(f.repo->withdraw_task(std::make_shared<FakeTask>("zzz")), nullptr) << "unknown hash: nothing";
    EXPECT_EQ(f.repo->pending_disposals(), 0u);

    // The argument is another object with the same hash, and the result is the table's own task.
    // The caller needs that one for dispose_task later.
    EXPECT_EQ(f.repo->withdraw_task(std::make_shared<FakeTask>("a")), a) << "found by its hash";
    EXPECT_EQ(a->withdrawn, 1) << "it starts, renames and saves no more";
    EXPECT_EQ(gui->removed, 1) << "its row goes at once";
    EXPECT_EQ(a->cleared, 0) << "its files are not touched yet";
    EXPECT_EQ(f.repo->tasks(), std::vector<Iffmpeg_conversion_taskPtr>{b});
    EXPECT_EQ(f.repo->withdraw_task(a), nullptr) << "withdrawn once";
    EXPECT_EQ(f.repo->withdraw_finished(), std::vector<Iffmpeg_conversion_taskPtr>{b});
    EXPECT_TRUE(f.repo->tasks().empty());
    // Both ways of withdrawing count: one task came from withdraw_task and one from
    // withdraw_finished. The unknown hash added nothing. Every withdrawn task needs its
    // dispose_task, or shutdown keeps waiting.
    EXPECT_EQ(f.repo->pending_disposals(), 2u);
    f.repo->dispose_task(b, true);
    EXPECT_EQ(b->cleared, 1);
    EXPECT_TRUE(b->wiped);

    // Written by the closing thread while this one reads it, so it has to be atomic.
    std::atomic<bool> ended{false};
    std::thread closing([&] {
        f.repo->shutdown();
        ended = true;
    });
    // Time for a shutdown that would not wait to end.
    std::this_thread::sleep_for(200ms);
    // A slow machine cannot make this check fail wrongly, as shutdown is unable to finish before
    // the dispose_task below. The checks up to the join are non-fatal for a reason: returning
    // early would destroy a joinable thread and end the program.
    EXPECT_FALSE(ended) << "the engine's end waits for the removal under way";
    EXPECT_EQ(a->cleared, 0);
    // This must come before the join. The closing thread waits for this very disposal, so the
    // other order would hang.
    f.repo->dispose_task(a, true);
    closing.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(a->cleared, 1);
    EXPECT_TRUE(a->wiped) << "the removal deleted its files";
    EXPECT_EQ(f.repo->pending_disposals(), 0u);
}

// Sources that fail validation have no hash, yet each is a row of its own
// with its own reason (the same source twice is still one), and each leaves
// by its own removal. The program's own tasks: validation needs no ffmpeg.
TEST(ConversionRepository, InvalidSourcesAreRowsOfTheirOwn) {
    orvid::test::TempDir work;
    TConversionRepoConfig c;
    c.working_folder = work.str();
    c.task_factory = new_conversion_task_factory();
    auto repo = std::make_shared<TestableRepo>(std::move(c));
    repo->set_prepare_state(ffprepare_ok, "");
    // The folder "gone" is not created, so validation finds no file there. Each name gives a
    // different path and thus a different source.
    auto missing = [&](const char* name) {
        TMedia_source s = source_of(work.file(std::string("gone/") + name));
        s.source_type = eMediaSourceType::media_source_file;
        return s;
    };
    Iffmpeg_conversion_taskPtr a, b, again;
    ASSERT_TRUE(repo->new_task(missing("a.ts"), a));
    ASSERT_TRUE(repo->new_task(missing("b.ts"), b)) << "another file, another row";
    for (const auto& [t, name] : {std::pair{a, "a.ts"}, std::pair{b, "b.ts"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t->get_state(), task_invalid);
        EXPECT_EQ(t->hash(), "");
        EXPECT_NE(t->error().find("file not found: " + work.file(std::string("gone/") + name)), std::string::npos)
            << t->error();
    }
    // Both rows have an empty hash, so the match has to come from the source itself.
    EXPECT_FALSE(repo->new_task(missing("a.ts"), again));
    EXPECT_EQ(again, a) << "the same source finds its row";
    // b is removed first although a was added first. A search by the empty hash alone could have
    // taken a instead.
    EXPECT_FALSE(repo->delete_task(b, true));
    EXPECT_EQ(repo->tasks(), std::vector<Iffmpeg_conversion_taskPtr>{a});
    EXPECT_FALSE(repo->delete_task(a, true));
    EXPECT_TRUE(repo->tasks().empty());
}

TEST(ConversionRepository, CancelAllReachesEveryTaskWhenOneRaises) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    std::vector<std::shared_ptr<FakeTask>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(f.add("t" + std::to_string(i), task_converting));
    // One raising task at the start and one in the middle show that the loop goes on after an
    // exception in both places.
    tasks[0]->raise_on_stop = true;  // the first of the table's order
    tasks[2]->raise_on_stop = true;
    EXPECT_NO_THROW(f.repo->cancel_all_conversion_sync());
    for (auto& t : tasks) EXPECT_EQ(t->stops, 1);

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The callback signals while holding the mutex. The test thread can't wake, return and destroy
    // the condition variable until the callback has finished with it.
    f.repo->cancel_all_conversion([&] {
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    // The predicate covers a callback that ran before the wait began, and the time limit keeps a
    // lost callback from hanging the run.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done; }));
    for (auto& t : tasks) EXPECT_EQ(t->stops, 2);
}

TEST(ConversionRepository, RaisingClientIsDroppedUntilRegisteredAgain) {
    RepoFixture f;
    f.repo->set_prepare_state(ffprepare_ok, "");
    auto client = std::make_shared<RecordingClient>();
    client->raise = true;
    f.repo->register_client(client);
    auto t = f.add("a", task_ready);  // the add notifies: the client raises
    std::shared_ptr<Iffmpeg_conversion_client> have;
    EXPECT_FALSE(f.repo->have_client(have)) << "dropped after raising";
    f.repo->notify_task_state_changed(t);  // no one to call, nothing raised
    client->raise = false;
    f.repo->register_client(client);
    f.repo->notify_task_state_changed(t);
    EXPECT_TRUE(f.repo->have_client(have));
    // Three notifications were sent but one is recorded: the call that raised left no entry, and
    // the one sent while no client was registered is not delivered later.
    EXPECT_EQ(client->task_events, std::vector<std::string>{"a"});
}

TEST(ConversionRepository, PrepareStateTextsAndShutdownIsFinal) {
    RepoFixture f;
    auto client = std::make_shared<RecordingClient>();
    f.repo->register_client(client);
    f.repo->set_prepare_state(ffprepare_check_ffmpeg, "step");
    f.repo->shutdown();
    EXPECT_FALSE(f.repo->set_prepare_state(ffprepare_ok, "late")) << "a running preparation cannot reopen it";
    EXPECT_EQ(f.repo->prepare_state(), ffprepare_shutdown);
    EXPECT_FALSE(f.repo->prepare_start());
    // Neither the refused "late" nor the shutdown itself reaches the client as a text, and the
    // state list below likewise ends with the check step.
    EXPECT_EQ(client->all_texts(), std::vector<std::string>{"step"});
    EXPECT_EQ(client->states, std::vector<EFFmpegPrepareState>{ffprepare_check_ffmpeg})
        << "the client reads the state back at once";
}

TEST(ConversionRepository, QueuesAndLogGroup) {
    RepoFixture f;
    ASSERT_TRUE(f.repo->probe_queue());
    ASSERT_TRUE(f.repo->convert_queue());
    EXPECT_EQ(f.repo->probe_queue()->id(), "probe");
    EXPECT_EQ(f.repo->convert_queue()->id(), "convert");
    EXPECT_EQ(f.repo->convert_queue()->running_max(), 0) << "the gate limits conversions, not the queue";
    // This fixture is left unprepared, and in that state the probe queue exists but is not yet
    // enabled.
    EXPECT_FALSE(f.repo->probe_queue()->enabled());
    ASSERT_TRUE(f.repo->log_group());
    EXPECT_NE(f.repo->log_group()->path().find("Tffmpeg_conversion_repo"), std::string::npos);
}
