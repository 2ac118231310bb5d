// src/proc/run_queue.cpp
#include "proc/run_queue.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/highres_time.h"
#include "proc/thread_registry.h"

namespace orvid::proc {

namespace {

// Runs external programs as queued jobs, with a limit on how many the scheduler has started at one
// time. Registering a job puts it in the queue's list and wakes the scheduler thread, whose passes
// look for the first scheduled job whose start time has come and whose authorisations agree. A
// started job takes the place of the owner's start/stop sink in its runner, so the runner's
// notifications reach first the job, then the queue and its client, then the owner. Jobs and the
// scheduler thread hold the queue weakly, while the queue owns its listed jobs. Nothing is
// scheduled until the queue is enabled.
constexpr int kSchedulerPassMs = 1000;
// Moments are counted in days, as doubles, so ticks are divided by the ticks in 86400 seconds: six
// hours come out as 0.25.
constexpr double kTicksPerDay = static_cast<double>(base::kHRFrequency) * 86400.0;

std::atomic<uint32_t> g_job_counter{0};

class TRunQueue;

// One program run and its state. The usual path is idle or scheduled, then running, then
// terminated; cancel takes a scheduled job straight to terminated, and reschedule leads from
// terminated back to scheduled. mu_ guards what changes and is not recursive, so methods release
// it before they call cancel or notify the owner.
class TRunjob final : public IRunJob, public IAppStartStopSink, public std::enable_shared_from_this<TRunjob> {
public:
    TRunjob(std::shared_ptr<IRunApp> app, void* opaque, std::string tag, double start_dtime,
            std::weak_ptr<IRunQueueInternal> queue, TAuths auths, bool autoschedule)
        : Fuid(++g_job_counter),
          Fqueue(std::move(queue)),
          FrunApp(std::move(app)),
          Fopaque(opaque),
          Ftag(std::move(tag)),
          Fstart_dtime(start_dtime) {
        // Null entries and repeats are dropped here, as register_auth does later, so the loops
        // over Fauths can call each entry without a test.
        for (auto& a : auths)
            if (a && std::find(Fauths.begin(), Fauths.end(), a) == Fauths.end()) Fauths.push_back(a);
        Frun_state = autoschedule && !Fqueue.expired() ? rjs_scheduled : rjs_idle;
    }

    void set_queue_index(int i) {
        std::unique_lock l(mu_);
        Fqueue_index = i;
    }

    bool canceled() override { return get(Fcanceled); }
    void* opaque() override { return Fopaque; }
    int queue_index() override { return get(Fqueue_index); }
    double start_dtime() override { return get(Fstart_dtime); }
    double end_dtime() override { return get(Fend_dtime); }
    ERunJobState run_state() override { return get(Frun_state); }
    std::string tag() override { return Ftag; }
    uint32_t uid() override { return Fuid; }
    // The constructor sets FrunApp and nothing assigns it again, so the pointer is read without
    // the lock.
    std::shared_ptr<IRunApp> run_app() override { return FrunApp; }
    TAuths auths() override { return get(Fauths); }

    // Turns an idle job, such as one made without autoschedule, into one that the passes consider.
    // Calling it on a scheduled job changes nothing and still returns true.
    bool schedule() override {
        std::unique_lock l(mu_);
        if (Frun_state != rjs_idle && Frun_state != rjs_scheduled) return false;
        Frun_state = rjs_scheduled;
        return true;
    }

    bool reschedule(bool reset_runapp) override {
        std::unique_lock l(mu_);
        auto q = Fqueue.lock();
        if (Frun_state != rjs_terminated || !q || !FrunApp) return false;
        if (reset_runapp) FrunApp->reset(false);
        // terminated cleared the runner's sinks, so the owner's sink kept in FChildStartStop goes
        // back into the runner. The next start_unconditionnal can then swap it out again as on a
        // first run.
        if (FChildStartStop) FrunApp->register_startstop_sink(FChildStartStop);
        FChildStartStop.reset();
        Frun_state = rjs_scheduled;
        Fqueue_index = q->job_scheduled(shared_from_this());
        return true;
    }

    bool can_start(bool can_cancel) override { return check_start(can_cancel, false); }

    // Starts the job without looking at its start time or authorisations; callers judge those
    // first through check_start. Unlike check_start it also accepts an idle job.
    bool start_unconditionnal() override {
        std::shared_ptr<IRunApp> app;
        {
            // Decided under the lock that cancel takes: a job cancelled (or
            // already started) since it was judged startable stays as it is,
            // so its process never starts and its owner hears one terminated.
            std::unique_lock l(mu_);
            if (Frun_state != rjs_idle && Frun_state != rjs_scheduled) return false;
            if (!FrunApp) return false;
            Frun_state = rjs_running;
            app = FrunApp;
            // The job becomes the runner's start/stop sink and keeps the owner's, to which it
            // passes on each notification.
            FChildStartStop = app->register_startstop_sink(shared_from_this());
        }
        // Called after mu_ is released, because the run thread enters about_to_start and
        // terminated, which both take it.
        if (app->run(true)) return true;
        // The runner refused (it ended earlier and was not reset): the owner
        // still learns that its job is over.
        std::shared_ptr<IAppStartStopSink> owner;
        {
            std::unique_lock l(mu_);
            Frun_state = rjs_terminated;
            Fend_dtime = clock_now();
            // The owner's sink is taken out under the lock and put back into the runner, then told
            // after the unlock, so the owner may call into this job from its handler.
            owner = std::move(FChildStartStop);
            FChildStartStop.reset();
            app->register_startstop_sink(owner);
        }
        if (owner) owner->terminated(app);
        return false;
    }

    // forced skips the start time only: the job must still be scheduled, and its authorisations
    // are still asked.
    bool start(bool forced) override {
        if (!check_start(true, forced)) return false;
        return start_unconditionnal();
    }

    // True means the job is, or already was, cancelled. An idle job cannot be cancelled, and a
    // running one only with terminate set.
    bool cancel(bool terminate) override {
        std::shared_ptr<IAppStartStopSink> owner;
        std::shared_ptr<IRunApp> app;
        {
            std::unique_lock l(mu_);
            switch (Frun_state) {
                case rjs_idle: return false;
                case rjs_running:
                case rjs_suspended:
                    if (!terminate) return false;
                    Fcanceled = true;
                    // The state stays running after the kill. The job becomes terminated when the
                    // runner reports the end, so the owner hears of it through the normal
                    // terminated path.
                    if (FrunApp) FrunApp->kill(1);
                    return true;
                // A second cancel of a cancelled job reports true again, while a job that ran to
                // its own end reports false.
                case rjs_terminated: return Fcanceled;
                case rjs_scheduled: break;
            }
            // Set under the same lock that start_unconditionnal takes, so from here on a pass that
            // has already judged this job startable is refused.
            Frun_state = rjs_terminated;
            Fcanceled = true;
            Fend_dtime = clock_now();
            app = FrunApp;
            if (app) {
                // The program was not started, so no run thread will report its end. The owner's
                // sink is taken out here and told directly below, after the queue has dealt with
                // the job.
                owner = app->register_startstop_sink(nullptr);
                app->clear_sinks();
            }
        }
        if (auto q = Fqueue.lock()) q->job_ended(shared_from_this(), true);
        if (owner && app) owner->terminated(app);
        return true;
    }

    // The difference is in days and is turned into seconds: a start 0.5 days ahead gives 43200. A
    // start time already reached gives false and 0.
    bool delayed_start(double& seconds_to_wait) override {
        double start = start_dtime();
        double now = clock_now();
        if (start > now) {
            seconds_to_wait = (start - now) * 86400.0;
            return true;
        }
        seconds_to_wait = 0;
        return false;
    }

    void register_auth(const std::shared_ptr<IRunJobAuthorization>& aAuth) override {
        if (!aAuth) return;
        std::unique_lock l(mu_);
        if (std::find(Fauths.begin(), Fauths.end(), aAuth) == Fauths.end()) Fauths.push_back(aAuth);
    }
    // A null aAuth removes all authorisations, not none.
    void unregister_auth(const std::shared_ptr<IRunJobAuthorization>& aAuth) override {
        std::unique_lock l(mu_);
        if (!aAuth)
            Fauths.clear();
        else
            Fauths.erase(std::remove(Fauths.begin(), Fauths.end(), aAuth), Fauths.end());
    }
    bool have_auths(TAuths& aAuths) override {
        aAuths = auths();
        return !aAuths.empty();
    }
    // Gives the first authorisation, in order of registration, whose state is not 2, the state
    // that lets the job start. It walks a copy, so no lock is held while an authorisation is
    // asked.
    bool blocking_auth(std::shared_ptr<IRunJobAuthorization>& aAuth) override {
        aAuth.reset();
        for (const auto& a : auths())
            if (a->authorization_state() != 2) {
                aAuth = a;
                return true;
            }
        return false;
    }

    // The runner's notifications (on its run thread).
    void about_to_start(const std::shared_ptr<IRunApp>& sender) override {
        std::shared_ptr<IAppStartStopSink> fwd;
        {
            std::unique_lock l(mu_);
            Frun_state = rjs_running;
            fwd = FChildStartStop;
        }
        if (auto q = Fqueue.lock()) q->job_started(shared_from_this());
        if (fwd) fwd->about_to_start(sender);
    }
    void started(const std::shared_ptr<IRunApp>& sender) override {
        auto fwd = get(FChildStartStop);
        if (fwd) fwd->started(sender);
    }
    void terminated(const std::shared_ptr<IRunApp>& sender) override {
        // clear_sinks drops the runner's reference to this job and job_ended may drop the queue's,
        // so this one keeps the job alive until the owner has been told.
        auto self = shared_from_this();
        std::shared_ptr<IAppStartStopSink> fwd;
        {
            std::unique_lock l(mu_);
            // Job and runner refer to each other while the job is the runner's sink; clearing the
            // sinks breaks that cycle, so both can be freed.
            if (FrunApp) FrunApp->clear_sinks();
            if (Frun_state != rjs_terminated) {
                Frun_state = rjs_terminated;
                Fend_dtime = clock_now();
            }
            fwd = FChildStartStop;
        }
        if (auto q = Fqueue.lock()) q->job_ended(self, false);
        if (fwd) fwd->terminated(sender);
    }

private:
    template <typename T>
    T get(const T& f) {
        // The field comes in by reference and is copied while the lock is held; passed by value,
        // it would be read before the lock was taken.
        std::shared_lock l(mu_);
        return f;
    }

    double clock_now() {
        // The queue's clock is used while the queue lives, so that start and end times are
        // measured on the same scale as the scheduler's decisions.
        if (auto q = Fqueue.lock()) return q->now();
        return base::local_datetime_now();
    }

public:
    // can_start, and for a job that waits the moment it may start: its start
    // time, or the latest time its authorisations say it waits until (0 when
    // none knows).
    bool check_start(bool can_cancel, bool forced, double* wake_at = nullptr) {
        if (wake_at) *wake_at = 0;
        {
            std::shared_lock l(mu_);
            if (Frun_state != rjs_scheduled || !FrunApp) return false;
        }
        const double start = start_dtime();
        if (!forced && start > clock_now()) {
            if (wake_at) *wake_at = start;
            return false;
        }
        std::shared_ptr<IRunJobAuthorization> a;
        if (!blocking_auth(a)) return true;
        uint8_t st = a->authorization_state();
        // States 0 and 1 mean "not yet": the job stays scheduled and is asked again in a later
        // pass. A state other than 0, 1 and 2 is a refusal, which cancels the job when the caller
        // allows it.
        if (st == 0 || st == 1) {
            if (wake_at)
                for (const auto& each : auths()) {
                    double when = 0;
                    // The latest time counts because every authorisation must agree: with one
                    // waiting until 10:00 and another until 10:05, waking at 10:00 would gain
                    // nothing.
                    if (each->wait_until(when) && when > *wake_at) *wake_at = when;
                }
            return false;
        }
        if (st == 2) return true;
        // cancel takes mu_ itself, which is why no lock is held at this point.
        if (can_cancel || forced) cancel(false);
        return false;
    }

private:

    std::shared_mutex mu_;
    const uint32_t Fuid;
    // Weak, because the queue owns its jobs; a strong reference back would keep both alive for
    // good.
    std::weak_ptr<IRunQueueInternal> Fqueue;
    TAuths Fauths;
    int Fqueue_index = -1;
    std::shared_ptr<IRunApp> FrunApp;
    std::shared_ptr<IAppStartStopSink> FChildStartStop;
    void* const Fopaque;
    const std::string Ftag;
    double Fstart_dtime;
    double Fend_dtime = 0;
    ERunJobState Frun_state = rjs_idle;
    bool Fcanceled = false;
};

// What the scheduler thread shares with its queue; it outlives the queue when
// the last reference is dropped on the scheduler thread itself.
struct SchedulerWake {
    std::mutex mu;
    std::condition_variable cv;
    // Stays set until reset, so a wake that comes while the loop is busy, before it waits, makes
    // the next wait return at once.
    bool wake = false;
    void set() {
        {
            std::lock_guard l(mu);
            wake = true;
        }
        cv.notify_all();
    }
    void reset() {
        std::lock_guard l(mu);
        wake = false;
    }
    // true when woken, false after the time-out.
    bool wait(int ms) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return wake; });
    }
};

// Holds the jobs and the thread that starts them. mu_ guards the list and settings and is released
// before jobs or the client are called, since a job may call into the queue with its own lock
// held, as reschedule does.
class TRunQueue final : public IRunQueueInternal, public std::enable_shared_from_this<TRunQueue> {
public:
    TRunQueue(std::string id, int running_max)
        : Fid(std::move(id)),
          Frunning_max(running_max),
          anchor_dt_(base::local_datetime_now()),
          anchor_ticks_(base::hr_ticks()),
          Fwake(std::make_shared<SchedulerWake>()) {}

    ~TRunQueue() override {
        {
            std::unique_lock l(mu_);
            fenabled = false;
            Fstop_request = true;
            ++generation_;
        }
        Fwake->set();
        // Cancels scheduled jobs and kills running ones without waiting for their end. The jobs'
        // weak references to the queue have already expired, so none of them calls job_ended on an
        // object being destroyed.
        flush_jobs(true);
        std::lock_guard g(threads_mu_);
        scheduler_.join();
    }

    int running_count() override { return getcount(rjs_running); }
    int running_max() override { return get(Frunning_max); }
    int queued_count() override { return getcount(rjs_scheduled); }
    int queued_total() override { return Fqueued_total.load(); }
    std::string id() override { return Fid; }
    bool enabled() override { return get(fenabled); }
    bool keep_finished() override { return get(fkeep_finished); }
    bool blocked() override { return get(fblocked); }
    void Setrunning_max(int Value) override {
        {
            std::unique_lock l(mu_);
            Frunning_max = Value;
        }
        Fwake->set();
    }
    void Setkeep_finished(bool Value) override {
        std::unique_lock l(mu_);
        fkeep_finished = Value;
    }
    void Setblocked(bool Value) override {
        {
            std::unique_lock l(mu_);
            if (fblocked == Value) return;
            fblocked = Value;
        }
        if (!Value) Fwake->set();
    }

    void Setenabled(bool Value) override {
        uint64_t gen;
        {
            std::unique_lock l(mu_);
            if (fenabled == Value) return;
            fenabled = Value;
            // Disabling only tells the loop to stop and does not wait for it; jobs already running
            // go on.
            Fstop_request = !Value;
            gen = ++generation_;
        }
        Fwake->set();
        if (!Value) return;
        // One loop at a time: the earlier loop has been told to stop (its
        // generation is stale) and is joined before the new one starts.
        std::lock_guard g(threads_mu_);
        scheduler_.join();
        scheduler_ = TRegisteredThread(
            [weak = std::weak_ptr<TRunQueue>(shared_from_this()), wake = Fwake, gen] { schedule_loop(weak, wake, gen); },
            TThreadExit::leave_running);
    }

    int getcount(ERunJobState index) override {
        // The jobs are asked on a copy, so their locks are not taken under the queue's; reschedule
        // takes the two in the opposite order.
        std::vector<std::shared_ptr<IRunJob>> jobs = copy_jobs();
        int n = 0;
        for (auto& j : jobs)
            if (j->run_state() == index) ++n;
        return n;
    }

    void register_notification_client(const std::shared_ptr<IRunQueueNotificationClient>& aClient) override {
        std::unique_lock l(mu_);
        Fnotification_client = aClient;
    }

    std::shared_ptr<IRunJob> queue_job(const std::shared_ptr<IRunApp>& aRunApp, void* opaque, const std::string& tag,
                                       double start_when, const TAuths& auths, bool autoschedule) override {
        // A negative start_when is a delay in days from now: -0.25 subtracted from now() gives a
        // start in six hours. Zero lies in the past and so means at once.
        double start = start_when >= 0 ? start_when : now() - start_when;
        auto job = std::make_shared<TRunjob>(aRunApp, opaque, tag, start,
                                             std::weak_ptr<IRunQueueInternal>(shared_from_this()), auths, autoschedule);
        job->set_queue_index(job_scheduled(job));
        Fwake->set();
        return job;
    }

    bool cancel_job(const std::shared_ptr<IRunJob>& aJob, bool terminate) override {
        return aJob ? aJob->cancel(terminate) : false;
    }

    int flush_jobs(bool terminate) override {
        int n = 0;
        for (auto& j : copy_jobs())
            if (j->cancel(terminate)) ++n;
        return n;
    }

    void Setpreferred(std::vector<const void*> opaques) override {
        // Sorting and removing repeats lets the same set in another order compare equal and cause
        // no wake, and pass needs the order for its binary search. The pointers are only compared,
        // not followed.
        std::sort(opaques.begin(), opaques.end());
        opaques.erase(std::unique(opaques.begin(), opaques.end()), opaques.end());
        {
            std::unique_lock l(mu_);
            if (opaques == Fpreferred) return;
            Fpreferred = std::move(opaques);
        }
        Fwake->set();
    }

    double now() override {
        // Local time is read once, at construction, and elapsed ticks are added to it, so setting
        // the system clock later does not shift waiting jobs. Both anchors are const, so no lock
        // is needed.
        return anchor_dt_ + static_cast<double>(base::hr_ticks() - anchor_ticks_) / kTicksPerDay;
    }

    int job_scheduled(const std::shared_ptr<IRunJob>& job) override {
        if (!job) return -1;
        std::shared_ptr<IRunQueueNotificationClient> client;
        int index;
        {
            std::unique_lock l(mu_);
            // Counts registrations and does not go down, so the first job gets index 1 and a
            // rescheduled job gets a new one. A null job gives -1.
            index = ++Fqueued_total;
            Fqueue.push_back(job);
            client = Fnotification_client.lock();
        }
        if (client) client->job_event(shared_from_this(), job, rje_registered);
        return index;
    }

    void job_started(const std::shared_ptr<IRunJob>& job) override { tell(job, rje_about_to_start); }

    void job_ended(const std::shared_ptr<IRunJob>& job, bool canceled) override {
        std::shared_ptr<IRunQueueNotificationClient> client;
        {
            std::unique_lock l(mu_);
            // A job cancelled before it ran holds no place among the started ones, so only one
            // that ran gives a place back.
            if (!canceled) --Fstarted_current;
            if (!fkeep_finished) {
                auto it = std::find(Fqueue.begin(), Fqueue.end(), job);
                if (it != Fqueue.end()) Fqueue.erase(it);
            }
            client = Fnotification_client.lock();
        }
        if (client) client->job_event(shared_from_this(), job, canceled ? rje_cancelled : rje_ended);
        // An ended job may have freed a place under the limit, so the loop looks again at once
        // instead of after its period.
        Fwake->set();
    }

private:
    template <typename T>
    T get(const T& f) {
        std::shared_lock l(mu_);
        return f;
    }

    std::vector<std::shared_ptr<IRunJob>> copy_jobs() {
        std::shared_lock l(mu_);
        return Fqueue;
    }

    void tell(const std::shared_ptr<IRunJob>& job, uint8_t event) {
        std::shared_ptr<IRunQueueNotificationClient> client;
        {
            std::shared_lock l(mu_);
            client = Fnotification_client.lock();
        }
        if (client) client->job_event(shared_from_this(), job, event);
    }

    bool loop_current(uint64_t gen) {
        std::shared_lock l(mu_);
        // The generation tells an old loop from a new one: after a quick disable and enable the
        // stop flag is clear again, but the old loop's number no longer matches.
        return !Fstop_request && generation_ == gen;
    }

    // One pass: start the first eligible job; true when one was started.
    // next_due: the earliest moment a waiting job said it may start (0:
    // none said), so that the loop wakes then rather than a period later.
    bool pass(uint64_t gen, double& next_due) {
        next_due = 0;
        std::vector<std::shared_ptr<IRunJob>> jobs;
        std::vector<const void*> preferred;  // sorted
        {
            std::shared_lock l(mu_);
            if (fblocked) return false;
            // A limit of 0 or less means no limit.
            if (Frunning_max > 0 && Fstarted_current >= Frunning_max) return false;
            // Works on a copy, since check_start may cancel a refused job, which removes it from
            // Fqueue during the walk.
            jobs = Fqueue;
            preferred = Fpreferred;
        }
        if (!preferred.empty())
            // A stable partition keeps each group in registration order; a
            // few preferred among thousands cost one search each.
            std::stable_partition(jobs.begin(), jobs.end(), [&](const std::shared_ptr<IRunJob>& j) {
                return std::binary_search(preferred.begin(), preferred.end(), static_cast<const void*>(j->opaque()));
            });
        for (auto& j : jobs) {
            if (!loop_current(gen)) return false;
            double due = 0;
            // Only a TRunjob can say when it is due. Another kind of job is asked through
            // can_start and, having no due time, waits for the normal period or a wake.
            auto* own = dynamic_cast<TRunjob*>(j.get());
            const bool startable = own ? own->check_start(true, false, &due) : j->can_start(true);
            if (!startable) {
                if (due > 0 && (next_due == 0 || due < next_due)) next_due = due;
                continue;
            }
            {
                // Counted before the start, so that a job ending at once cannot
                // leave the count below zero for a moment.
                std::unique_lock l(mu_);
                ++Fstarted_current;
            }
            // A refused start brings no job_ended, so the place counted above is given back here.
            if (!j->start_unconditionnal()) {
                std::unique_lock l(mu_);
                --Fstarted_current;
            }
            // True even after a refused start, so the loop passes again at once. That job is no
            // longer scheduled, so the next pass skips it and takes the one behind it.
            return true;
        }
        return false;
    }

    // How long the loop sleeps before its next pass: the period, or less
    // when a waiting job is due earlier. A due time already past is ignored
    // (that job waits for something else), so the loop never spins.
    int wait_before_next_pass(double next_due) {
        if (next_due <= 0) return kSchedulerPassMs;
        const double ms = (next_due - now()) * 86400000.0;
        if (ms <= 0 || ms >= kSchedulerPassMs) return kSchedulerPassMs;
        // Rounded up and one more added, so that the loop does not wake just before the job is
        // due: 250.3 ms becomes 252.
        return static_cast<int>(std::ceil(ms)) + 1;
    }

    static void schedule_loop(std::weak_ptr<TRunQueue> weak, std::shared_ptr<SchedulerWake> wake, uint64_t gen) {
        int wait_ms = kSchedulerPassMs;
        for (;;) {
            {
                auto q = weak.lock();
                // Catches a stop that came during the last pass, whose wake may have been reset,
                // so the loop does not sleep a whole period first. The strong reference ends with
                // this block, so a sleeping loop does not keep the queue alive.
                if (!q || !q->loop_current(gen)) break;
            }
            wake->wait(wait_ms);
            auto q = weak.lock();
            if (!q || !q->loop_current(gen)) break;
            // Reset before the pass, so that work arriving during it wakes the
            // next pass instead of being lost until the time-out.
            wake->reset();
            double next_due = 0;
            if (q->pass(gen, next_due)) wake->set();  // more may start at once
            wait_ms = q->wait_before_next_pass(next_due);
        }
    }

    std::shared_mutex mu_;
    std::vector<std::shared_ptr<IRunJob>> Fqueue;
    std::vector<const void*> Fpreferred;  // sorted, without repeats
    const std::string Fid;
    int Frunning_max;
    std::atomic<int> Fqueued_total{0};
    // Raised by pass before a start, and lowered by job_ended or by pass itself when the start is
    // refused.
    int Fstarted_current = 0;
    bool fkeep_finished = false, fenabled = false, fblocked = false;
    bool Fstop_request = false;
    uint64_t generation_ = 0;
    const double anchor_dt_;
    const int64_t anchor_ticks_;
    std::weak_ptr<IRunQueueNotificationClient> Fnotification_client;
    std::shared_ptr<SchedulerWake> Fwake;
    // Guards scheduler_ apart from mu_, because it is held during a join while the loop may still
    // need mu_.
    std::mutex threads_mu_;
    // Joined; let go to the thread registry when the loop itself, at its end,
    // drops the last reference.
    TRegisteredThread scheduler_;
};

}  // namespace

std::shared_ptr<IRunQueue> new_run_queue(const std::string& aid, int arunning_max) {
    // The queue must be owned by a shared_ptr, because Setenabled, queue_job and the client events
    // call shared_from_this.
    return std::make_shared<TRunQueue>(aid, arunning_max);
}

}  // namespace orvid::proc
