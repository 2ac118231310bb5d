// tests/proc/run_queue_test.cpp
#include "proc/run_queue.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/highres_time.h"
#include "proc_test_support.h"

namespace orvid::proc {
namespace {

using test::RecordingSink;

// Records the queue's events as "<tag><event>" in arrival order.
class EventLog : public IRunQueueNotificationClient {
public:
    void job_event(const std::shared_ptr<IRunQueue>&, const std::shared_ptr<IRunJob>& job, uint8_t event) override {
        std::lock_guard l(mu);
        events.push_back(job->tag() + std::to_string(event));
        cv.notify_all();
    }
    bool wait_has(const std::string& e, double seconds = 20) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::duration<double>(seconds),
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    size_t pos(const std::string& e) {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::find(events.begin(), events.end(), e) - events.begin());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard l(mu);
        return events;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
};

class FakeAuth : public IRunJobAuthorization {
public:
    explicit FakeAuth(uint8_t s) : state(s) {}
    uint8_t authorization_state() override {
        int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        ++asked;
        if (widen_race) std::this_thread::yield();
        uint8_t s = state.load();
        --in_flight;
        return s;
    }
    bool wait_until(double&) override { return false; }
    std::string wait_message() override { return state == 2 ? "" : "waiting for the test"; }
    bool is_granted() override { return state == 2; }
    bool show_as_waiting() override { return false; }

    std::atomic<uint8_t> state;
    std::atomic<int> asked{0}, in_flight{0}, max_in_flight{0};
    bool widen_race = false;
};

// A runner that waits until its standard input gets a line.
std::shared_ptr<IRunApp> held_runner() { return new_run_app({"sh", "-c", "read x"}); }

struct Fixture {
    std::shared_ptr<IRunQueue> q;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    explicit Fixture(int limit) : q(new_run_queue("test", limit)) { q->register_notification_client(log); }
};

TEST(RunQueue, LimitOneStartsTheNextJobOnlyAfterTheFirstEnds) {
    Fixture f(1);
    auto a = f.q->queue_job(held_runner(), nullptr, "A", 0, {}, true);
    auto b = f.q->queue_job(held_runner(), nullptr, "B", 0, {}, true);
    auto c = f.q->queue_job(held_runner(), nullptr, "C", 0, {}, true);
    EXPECT_EQ(a->queue_index(), 1);
    EXPECT_EQ(b->queue_index(), 2);
    EXPECT_EQ(c->queue_index(), 3);
    f.q->Setenabled(true);
    ASSERT_TRUE(f.log->wait_has("A1"));
    ASSERT_TRUE(a->run_app()->getis_running() || f.log->wait_has("A1"));
    // B is cancelled while scheduled: that must not free A's slot for C.
    EXPECT_TRUE(b->cancel(false));
    ASSERT_TRUE(f.log->wait_has("B3"));
    f.q->Setrunning_max(1);  // wakes the scheduler for more passes while A runs
    f.q->Setblocked(true);
    f.q->Setblocked(false);
    ASSERT_TRUE(test::eventually([&] { return a->run_app()->write_stdin("\n"); }));
    ASSERT_TRUE(f.log->wait_has("A2"));
    ASSERT_TRUE(f.log->wait_has("C1"));
    EXPECT_GT(f.log->pos("C1"), f.log->pos("A2")) << "C started while A was running";
    ASSERT_TRUE(test::eventually([&] { return c->run_app()->write_stdin("\n"); }));
    ASSERT_TRUE(f.log->wait_has("C2"));
    EXPECT_EQ(f.q->queued_total(), 3);
}

TEST(RunQueue, WithoutLimitJobsRunTogetherInRegistrationOrder) {
    Fixture f(0);
    // Each job's granting authorisation notes when the scheduler asks it; a
    // job is asked only while it waits for its start.
    struct OrderAuth : FakeAuth {
        OrderAuth(std::string t, std::vector<std::string>& log, std::mutex& mu)
            : FakeAuth(2), tag(std::move(t)), order(log), order_mu(mu) {}
        uint8_t authorization_state() override {
            std::lock_guard l(order_mu);
            order.push_back(tag);
            return 2;
        }
        std::string tag;
        std::vector<std::string>& order;
        std::mutex& order_mu;
    };
    std::vector<std::string> order;
    std::mutex order_mu;
    std::vector<std::shared_ptr<IRunJob>> jobs;
    for (const char* t : {"A", "B", "C"})
        jobs.push_back(f.q->queue_job(held_runner(), nullptr, t, 0,
                                      {std::make_shared<OrderAuth>(t, order, order_mu)}, true));
    f.q->Setenabled(true);
    for (const char* e : {"A1", "B1", "C1"}) ASSERT_TRUE(f.log->wait_has(e)) << "all run together";
    {
        std::lock_guard l(order_mu);
        EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    }
    for (auto& j : jobs) {
        ASSERT_TRUE(test::eventually([&] { return j->run_app()->write_stdin("\n"); }));
    }
    for (const char* e : {"A2", "B2", "C2"}) ASSERT_TRUE(f.log->wait_has(e));
    EXPECT_EQ(f.q->getcount(rjs_terminated), 0) << "ended jobs leave the list";
}

// The jobs of what the user looks at go first, in their order, and those
// put behind keep their order: a change of the preferred set while a job
// runs decides the next start.
TEST(RunQueue, PreferredJobsStartFirstAndTheRestKeepTheirOrder) {
    Fixture f(1);
    const std::vector<std::string> tags{"A", "B", "C", "D", "E"};
    std::vector<std::shared_ptr<IRunJob>> jobs;
    for (const auto& t : tags) jobs.push_back(f.q->queue_job(held_runner(), (void*)&t, t, 0, {}, true));
    const auto key = [&](size_t i) { return static_cast<const void*>(&tags[i]); };
    f.q->Setpreferred({key(3), key(1)});
    f.q->Setenabled(true);
    const auto run_next = [&](const char* expected) {
        SCOPED_TRACE(expected);
        // The job that started is ended; the one expected starts next.
        ASSERT_TRUE(f.log->wait_has(std::string(expected) + "1"));
        auto& j = jobs[static_cast<size_t>(expected[0] - 'A')];
        ASSERT_TRUE(test::eventually([&] { return j->run_app()->write_stdin("\n"); }));
        ASSERT_TRUE(f.log->wait_has(std::string(expected) + "2"));
    };
    run_next("B");
    // B ran; before its end the list scrolled on: E, then D, are in view.
    f.q->Setpreferred({key(4), key(3), key(4)});
    for (const char* t : {"D", "E", "A", "C"}) {
        run_next(t);
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> starts;
    for (const auto& e : f.log->snapshot())
        if (e.size() == 2 && e[1] == '1') starts.push_back(e.substr(0, 1));
    EXPECT_EQ(starts, (std::vector<std::string>{"B", "D", "E", "A", "C"}));
}

// Authorisations registered after the job was queued hold it like those
// given with it (each listed once, in order; removing none removes them all);
// a queue that keeps finished jobs lists the ended job as terminated.
TEST(RunQueue, LaterAuthorisationsHoldTheJobAndKeptJobsStayListed) {
    Fixture f(0);
    f.q->Setkeep_finished(true);
    EXPECT_TRUE(f.q->keep_finished());
    auto job = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "K", 0, {}, true);
    auto first = std::make_shared<FakeAuth>(0);
    auto second = std::make_shared<FakeAuth>(1);
    job->register_auth(first);
    job->register_auth(second);
    job->register_auth(first);
    job->register_auth(nullptr);
    EXPECT_EQ(job->auths(), (TAuths{first, second}));
    f.q->Setenabled(true);
    ASSERT_TRUE(test::eventually([&] { return first->asked.load() > 0; }));
    std::shared_ptr<IRunJobAuthorization> blocking;
    EXPECT_TRUE(job->blocking_auth(blocking));
    EXPECT_EQ(blocking, first);
    job->unregister_auth(first);
    EXPECT_TRUE(job->blocking_auth(blocking));
    EXPECT_EQ(blocking, second);
    ASSERT_TRUE(test::eventually([&] { return second->asked.load() > 0; }));
    EXPECT_EQ(job->run_state(), rjs_scheduled) << "a waiting authorisation registered later holds the job";
    job->unregister_auth(nullptr);
    TAuths left;
    EXPECT_FALSE(job->have_auths(left));
    ASSERT_TRUE(f.log->wait_has("K2"));
    EXPECT_EQ(job->run_state(), rjs_terminated);
    EXPECT_EQ(f.q->getcount(rjs_terminated), 1) << "the finished job stays in the list";
    EXPECT_EQ(f.q->queued_total(), 1);
}

TEST(RunQueue, RefusingAuthorisationCancelsAndTheOwnerHearsTerminated) {
    Fixture f(0);
    auto wait = std::make_shared<FakeAuth>(0);
    auto refuse = std::make_shared<FakeAuth>(3);
    auto owner1 = std::make_shared<RecordingSink>();
    auto owner2 = std::make_shared<RecordingSink>();
    auto app1 = held_runner();
    auto app2 = held_runner();
    app1->register_sink(owner1);
    app2->register_sink(owner2);
    // First waits, second refuses: the job waits. First refuses: cancelled.
    auto waiting = f.q->queue_job(app1, nullptr, "W", 0, {wait, refuse}, true);
    auto refused = f.q->queue_job(app2, nullptr, "R", 0, {refuse, wait}, true);
    f.q->Setenabled(true);
    ASSERT_TRUE(f.log->wait_has("R3"));
    ASSERT_TRUE(owner2->wait_terminated());
    EXPECT_EQ(owner2->events, (std::vector<std::string>{"terminated"})) << "the refused child never started";
    EXPECT_TRUE(refused->canceled());
    EXPECT_EQ(refused->run_state(), rjs_terminated);
    EXPECT_EQ(waiting->run_state(), rjs_scheduled);
    std::shared_ptr<IRunJobAuthorization> blocking;
    EXPECT_TRUE(waiting->blocking_auth(blocking));
    EXPECT_EQ(blocking, wait);
    EXPECT_EQ(blocking->wait_message(), "waiting for the test");

    // The waiting authorisation grants: the refusal behind it now cancels.
    wait->state = 2;
    ASSERT_TRUE(f.log->wait_has("W3"));
    EXPECT_TRUE(owner1->wait_terminated());
}

TEST(RunQueue, GrantedLaterStartsAndCancelKillsARunningJob) {
    Fixture f(0);
    auto auth = std::make_shared<FakeAuth>(1);
    auto owner = std::make_shared<RecordingSink>();
    auto app = new_run_app({"sleep", "30"});
    app->register_sink(owner);
    auto job = f.q->queue_job(app, nullptr, "J", 0, {auth}, true);
    f.q->Setenabled(true);
    EXPECT_TRUE(test::eventually([&] { return auth->asked.load() > 0; }));
    EXPECT_EQ(job->run_state(), rjs_scheduled);
    auth->state = 2;
    ASSERT_TRUE(owner->wait_for([&] {
        return std::find(owner->events.begin(), owner->events.end(), "started") != owner->events.end();
    }));
    EXPECT_TRUE(f.q->cancel_job(job, true));
    ASSERT_TRUE(owner->wait_terminated());
    ASSERT_TRUE(f.log->wait_has("J2"));
    EXPECT_EQ(app->getexit_code(), 1u);
    EXPECT_TRUE(job->canceled());
    EXPECT_FALSE(f.q->cancel_job(nullptr, true));
}

TEST(RunQueue, StartTimeFollowsTheInjectedClock) {
    base::ManualTickSource clock;
    Fixture f(0);
    const double five_seconds = 5.0 / 86400.0;
    auto later = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "L", -five_seconds, {}, true);
    auto now = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "N", 0, {}, true);
    double left = 0;
    EXPECT_TRUE(later->delayed_start(left));
    EXPECT_NEAR(left, 5.0, 1e-3);
    f.q->Setenabled(true);
    // N, registered after L, starts: L was passed over in that pass.
    ASSERT_TRUE(f.log->wait_has("N2"));
    EXPECT_EQ(later->run_state(), rjs_scheduled);
    clock.advance_ms(4999);
    EXPECT_TRUE(later->delayed_start(left));
    clock.advance_ms(1);
    EXPECT_FALSE(later->delayed_start(left));
    ASSERT_TRUE(f.log->wait_has("L2"));
}

TEST(RunQueue, JobCancelledWhileItsAuthorisationIsAskedNeverStarts) {
    // The authorisation cancels the job while the scheduler asks it, then
    // grants: the job was judged startable, but by the time it would start
    // it has ended.
    struct CancellingAuth : FakeAuth {
        CancellingAuth() : FakeAuth(2) {}
        uint8_t authorization_state() override {
            if (auto j = job.lock()) j->cancel(false);
            return 2;
        }
        std::weak_ptr<IRunJob> job;
    };
    Fixture f(1);
    auto auth = std::make_shared<CancellingAuth>();
    auto owner = std::make_shared<RecordingSink>();
    auto app = held_runner();
    app->register_sink(owner);
    auto job = f.q->queue_job(app, nullptr, "K", 0, {auth}, true);
    auth->job = job;
    // A second job behind it shows that the pass went on with a free slot.
    auto next = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "N", 0, {}, true);
    f.q->Setenabled(true);
    ASSERT_TRUE(f.log->wait_has("K3"));
    ASSERT_TRUE(f.log->wait_has("N2")) << "the cancelled job kept the only slot";
    EXPECT_EQ(app->getstate(), runapp_ready) << "the process ran although the job was cancelled";
    EXPECT_EQ(owner->events, (std::vector<std::string>{"terminated"}));
    EXPECT_EQ(job->run_state(), rjs_terminated);
    EXPECT_TRUE(job->canceled());
    EXPECT_FALSE(job->start_unconditionnal()) << "an ended job is never started";
    EXPECT_EQ(owner->terminated_count, 1);
}

TEST(RunQueue, SpacedStartsWaitForTheTimeTheirAuthorisationNames) {
    // An authorisation that, like the repository's start pacing, grants one
    // start and then holds the next ones for two seconds of the injectable
    // clock, telling the queue until when.
    struct PacingAuth : FakeAuth {
        PacingAuth() : FakeAuth(2) {}
        uint8_t authorization_state() override {
            ++asked;
            std::lock_guard l(mu);
            if (base::hr_ticks() < hold_until) return 0;
            hold_until = base::hr_ticks() + 2 * base::kHRFrequency;
            return 2;
        }
        bool wait_until(double& when) override {
            std::lock_guard l(mu);
            const int64_t now = base::hr_ticks();
            auto q = queue.lock();
            if (!q || now >= hold_until) return false;
            when = q->now() + static_cast<double>(hold_until - now) / base::kHRFrequency / 86400.0;
            return true;
        }
        std::mutex mu;
        int64_t hold_until = 0;
        std::weak_ptr<IRunQueue> queue;
    };
    base::ManualTickSource clock;
    Fixture f(0);
    auto pacing = std::make_shared<PacingAuth>();
    pacing->queue = f.q;
    auto a = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "A", 0, {pacing}, true);
    auto b = f.q->queue_job(new_run_app({"/bin/true"}), nullptr, "B", 0, {pacing}, true);
    f.q->Setenabled(true);
    ASSERT_TRUE(f.log->wait_has("A2"));
    // Each look at B waits for a pass that asked B again (a change of the
    // queue's limit wakes the scheduler at once).
    auto another_pass = [&] {
        const int seen = pacing->asked.load();
        f.q->Setrunning_max(0);
        return test::eventually([&] { return pacing->asked.load() > seen; });
    };
    ASSERT_TRUE(another_pass());
    EXPECT_EQ(b->run_state(), rjs_scheduled);
    double left = 0;
    ASSERT_TRUE(pacing->wait_until(left));
    EXPECT_NEAR((left - f.q->now()) * 86400.0, 2.0, 1e-3);
    clock.advance_ms(1999);
    ASSERT_TRUE(another_pass());
    EXPECT_EQ(b->run_state(), rjs_scheduled) << "B started before the spacing had passed";
    clock.advance_ms(1);
    ASSERT_TRUE(f.log->wait_has("B2"));
}

TEST(RunQueue, RunnerThatRefusesToStartStillTellsItsOwner) {
    Fixture f(0);
    auto app = new_run_app({"/bin/true"});
    ASSERT_TRUE(app->run(false));  // ended and not reset: run refuses
    auto owner = std::make_shared<RecordingSink>();
    app->register_startstop_sink(owner);
    auto job = f.q->queue_job(app, nullptr, "X", 0, {}, true);
    f.q->Setenabled(true);
    ASSERT_TRUE(owner->wait_terminated());
    EXPECT_EQ(job->run_state(), rjs_terminated);
    EXPECT_EQ(f.q->getcount(rjs_terminated), 1) << "a job that never started stays listed";

    // Rescheduled with a reset runner, it runs under a new index.
    ASSERT_TRUE(job->reschedule(true));
    EXPECT_EQ(job->queue_index(), 2);
    ASSERT_TRUE(f.log->wait_has("X2"));
}

TEST(RunQueue, ReenablingNeverRunsTwoSchedulerLoops) {
    Fixture f(0);
    auto auth = std::make_shared<FakeAuth>(0);
    auth->widen_race = true;
    for (int i = 0; i < 8; ++i) f.q->queue_job(held_runner(), nullptr, "H", 0, {auth}, true);
    for (int i = 0; i < 200; ++i) {
        f.q->Setenabled(true);
        f.q->Setenabled(true);  // unchanged: nothing happens
        f.q->Setenabled(false);
    }
    const int before = auth->asked.load();
    f.q->Setenabled(true);
    EXPECT_TRUE(test::eventually([&] { return auth->asked.load() >= before + 8; })) << "no pass after enabling";
    EXPECT_EQ(auth->max_in_flight.load(), 1) << "two loops asked at once";
    f.q->flush_jobs(true);
}

TEST(RunQueue, DestroyingTheQueueKillsItsRunningJobs) {
    auto owner = std::make_shared<RecordingSink>();
    auto app = new_run_app({"sleep", "30"});
    app->register_sink(owner);
    {
        Fixture f(0);
        f.q->queue_job(app, nullptr, "D", 0, {}, true);
        f.q->Setenabled(true);
        ASSERT_TRUE(f.log->wait_has("D1"));
    }
    ASSERT_TRUE(owner->wait_terminated());
    EXPECT_EQ(app->getexit_code(), 1u);
    EXPECT_EQ(app->Getterm_reason(), termreason_killed);
}

}  // namespace
}  // namespace orvid::proc
