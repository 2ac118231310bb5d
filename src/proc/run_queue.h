// src/proc/run_queue.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proc/run_app.h"

namespace orvid::proc {

// A run queue is a named list of jobs with a scheduler thread. A job wraps
// one runner and is started only when it is scheduled, its start time has
// come, every start authorisation attached to it grants, the queue is not
// blocked and fewer jobs than the queue's limit run. Jobs are considered in
// registration order, those of the preferred opaques first (Setpreferred);
// an authorisation that refuses cancels its job.
//
// Threads: every method may be called from any thread. The scheduler wakes
// when work may have changed, when a waiting job is due (its start time, or
// the time its authorisations' wait_until names), or at least every second.
// Events of the notification client arrive on the thread that caused them.
//
// A job starts only if it is still scheduled at that moment (decided under
// its lock): a job cancelled while its authorisations were being asked never
// starts its process.
//
// Ownership: the queue holds its jobs until they end (or, with
// keep_finished, until it goes away); a job holds its runner and only a weak
// link back to its queue, so dropping the last reference to a queue destroys
// it: its jobs are cancelled, running ones killed with exit code 1, and the
// destructor returns once its scheduler thread has ended.
//
// Time: start times are date-times (days since 1899-12-30). A queue's clock
// is the local date-time at its creation advanced by the process tick source
// (base/highres_time.h), so a manual tick source moves it in tests.
//
// Every owner of a job hears its runner's terminated exactly once, also when
// the job is cancelled before it started or when its runner refuses to start.

enum ERunJobState : uint8_t {
    rjs_idle = 0,
    rjs_scheduled = 1,
    rjs_running = 2,
    rjs_suspended = 3,
    rjs_terminated = 4,
};

// Events told to the queue's client.
enum : uint8_t {
    rje_registered = 0,     // the job was registered (scheduled)
    rje_about_to_start = 1, // its process is about to start
    rje_ended = 2,          // it ended after it was started
    rje_cancelled = 3,      // it was cancelled before it started
};

// A start authorisation. authorization_state: 0 or 1 wait, 2 granted, any
// other value refused. It is asked on every scheduler pass and must answer
// quickly.
class IRunJobAuthorization {
public:
    virtual ~IRunJobAuthorization() = default;
    virtual uint8_t authorization_state() = 0;
    // A time (the queue's clock, see now()) until which the job is expected
    // to wait; false when unknown. Asked when the job waits, so that the
    // scheduler passes again at that moment instead of up to a second later.
    virtual bool wait_until(double& when) = 0;
    // Why the job waits or was refused; empty when granted.
    virtual std::string wait_message() = 0;
    virtual bool is_granted() = 0;
    virtual bool show_as_waiting() = 0;
};
using TAuths = std::vector<std::shared_ptr<IRunJobAuthorization>>;

class IRunQueue;
class IRunQueueInternal;

class IRunJob {
public:
    virtual ~IRunJob() = default;
    virtual bool canceled() = 0;
    virtual void* opaque() = 0;  // the caller's pointer, never dereferenced
    virtual int queue_index() = 0;
    virtual double start_dtime() = 0;
    virtual double end_dtime() = 0;
    virtual ERunJobState run_state() = 0;
    virtual std::string tag() = 0;
    virtual uint32_t uid() = 0;
    virtual std::shared_ptr<IRunApp> run_app() = 0;
    virtual TAuths auths() = 0;
    // idle or scheduled becomes scheduled (true); the scheduler finds it
    // within a second.
    virtual bool schedule() = 0;
    // A terminated job with a queue and a runner is scheduled again (the
    // runner reset when asked) under a new queue index.
    virtual bool reschedule(bool reset_runapp) = 0;
    virtual bool can_start(bool can_cancel) = 0;
    // Starts an idle or scheduled job whatever its time and authorisations;
    // false (nothing done) for a job that runs or has ended.
    virtual bool start_unconditionnal() = 0;
    virtual bool start(bool forced) = 0;
    // Scheduled: ended at once (event 3, the owner hears terminated); running:
    // with terminate, killed with exit code 1.
    virtual bool cancel(bool terminate) = 0;
    virtual bool delayed_start(double& seconds_to_wait) = 0;
    virtual void register_auth(const std::shared_ptr<IRunJobAuthorization>& aAuth) = 0;
    // null removes every authorisation.
    virtual void unregister_auth(const std::shared_ptr<IRunJobAuthorization>& aAuth) = 0;
    virtual bool have_auths(TAuths& aAuths) = 0;
    // The first authorisation (in order) that does not grant.
    virtual bool blocking_auth(std::shared_ptr<IRunJobAuthorization>& aAuth) = 0;
};

class IRunQueueNotificationClient {
public:
    virtual ~IRunQueueNotificationClient() = default;
    virtual void job_event(const std::shared_ptr<IRunQueue>& queue, const std::shared_ptr<IRunJob>& job,
                           uint8_t event) = 0;
};

class IRunQueue {
public:
    virtual ~IRunQueue() = default;
    virtual int running_count() = 0;
    virtual int running_max() = 0;
    virtual int queued_count() = 0;
    virtual int queued_total() = 0;
    virtual std::string id() = 0;
    virtual bool enabled() = 0;
    virtual bool keep_finished() = 0;
    virtual bool blocked() = 0;
    virtual void Setrunning_max(int Value) = 0;
    // Enabling starts the scheduler thread (never a second one); disabling
    // lets it end without waiting for it.
    virtual void Setenabled(bool Value) = 0;
    virtual void Setkeep_finished(bool Value) = 0;
    virtual void Setblocked(bool Value) = 0;
    virtual int getcount(ERunJobState index) = 0;
    // Held weakly: a client that goes away is simply no longer told.
    virtual void register_notification_client(const std::shared_ptr<IRunQueueNotificationClient>& aClient) = 0;
    // start_when: 0 at once, a positive date-time, or minus a delay in days.
    virtual std::shared_ptr<IRunJob> queue_job(const std::shared_ptr<IRunApp>& aRunApp, void* opaque,
                                               const std::string& tag, double start_when, const TAuths& auths,
                                               bool autoschedule) = 0;
    virtual bool cancel_job(const std::shared_ptr<IRunJob>& aJob, bool terminate) = 0;
    virtual int flush_jobs(bool terminate) = 0;
    // The jobs whose opaque is one of these are considered before the
    // others, each group in registration order: the work of what the user
    // looks at goes first, the rest keeps its place behind it. Replaces the
    // set given before (empty: none); the pointers are only compared.
    virtual void Setpreferred(std::vector<const void*> opaques) = 0;
    // The queue's clock (see above).
    virtual double now() = 0;
};

// Used only by a queue's own jobs.
class IRunQueueInternal : public IRunQueue {
public:
    virtual int job_scheduled(const std::shared_ptr<IRunJob>& job) = 0;
    virtual void job_started(const std::shared_ptr<IRunJob>& job) = 0;
    virtual void job_ended(const std::shared_ptr<IRunJob>& job, bool canceled) = 0;
};

// A queue named aid, disabled, without client; arunning_max <= 0: no limit.
std::shared_ptr<IRunQueue> new_run_queue(const std::string& aid, int arunning_max);

}  // namespace orvid::proc
