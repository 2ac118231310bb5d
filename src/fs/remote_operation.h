// src/fs/remote_operation.h
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "base/stream.h"

namespace orvid::fs {

// The shared state of one long-running operation: one party performs it and
// reports progress; others watch it, pause, resume or cancel it, in this
// process or, through a mirror loaded from the state's bytes, in another.
//
// Thread-safety: every operation may be called from any thread. Readers and
// writers take the object's reentrant lock, except the ones said to go
// without it. The action client and the refresher are called without the
// lock. A performer's worker may poll *cancel_ptr() without any lock.

// A 32-bit Boolean that other threads may read without a lock: all bits set
// for true.
struct TAtomicLongBool {
    std::atomic<int32_t> value{0};
    TAtomicLongBool() = default;
    TAtomicLongBool(const TAtomicLongBool& o) : value(o.value.load()) {}
    TAtomicLongBool& operator=(const TAtomicLongBool& o) {
        value.store(o.value.load());
        return *this;
    }
    explicit operator bool() const { return value.load() != 0; }
    void set(bool v) { value.store(v ? -1 : 0); }
};

struct TRemoteLogEntry {
    int64_t uid = 0;
    int64_t timestamp = 0;
    int64_t flags = 0;
    int32_t code = 0;
    int32_t tag = 0;
    std::string text;
    std::vector<std::string> values;
    bool operator==(const TRemoteLogEntry&) const = default;
};

using TParamPair = std::pair<std::string, std::string>;

struct TRemoteOpRecord {
    std::string uid;
    std::string op_name;
    std::string source;
    std::string target;
    std::vector<std::string> reports;
    std::vector<TParamPair> parameters;
    int64_t tag = 0;
    uint32_t error = 0;
    int64_t min_value = 0;
    int64_t cur_value = 0;
    int64_t max_value = 0;
    base::THRChrono Chrono;
    TAtomicLongBool user_cancelled;
    bool pausable = false;
    bool cancelable = false;
    bool started = false;
    bool paused = false;
    bool completed = false;
    std::vector<TRemoteLogEntry> log;

    void clear() { *this = TRemoteOpRecord{}; }
};

// JSON form: members named after the fields, "parameters" one flat array
// key, value, ..., "chrono" 48 hexadecimal digits (start, total, running
// flag, 4 zero bytes, little-endian).
std::string remote_op_to_json(const TRemoteOpRecord& rec);
// Clears rec, then fills it from the members present; false for text that
// is not a JSON object.
bool remote_op_from_json(TRemoteOpRecord& rec, const std::string& json);

class IRemoteOperationObserver;
class IRemoteOperationTransport;

// Carries the user's actions to the performing party (mirrors).
class IRemoteActionClient {
public:
    virtual ~IRemoteActionClient() = default;
    virtual void cancel(IRemoteOperationObserver* op) = 0;
    virtual void pause(IRemoteOperationObserver* op) = 0;
    virtual void resume(IRemoteOperationObserver* op) = 0;
};

// Brings a mirror up to date: fetches the state of id and loads it into op.
class IRemoteOperationRefresher {
public:
    virtual ~IRemoteOperationRefresher() = default;
    virtual void refresh(const std::string& id, IRemoteOperationTransport* op) = 0;
};

class IRemoteOperationObserver {
public:
    virtual ~IRemoteOperationObserver() = default;
    virtual std::string source() = 0;
    virtual std::string target() = 0;
    virtual uint32_t error() = 0;
    virtual bool completed() = 0;
    virtual int64_t min_value() = 0;
    virtual int64_t max_value() = 0;
    virtual int64_t cur_value() = 0;
    virtual std::string op_name() = 0;
    virtual std::string description() = 0;
    virtual bool started() = 0;
    virtual std::string ID() = 0;
    virtual int64_t Tag() = 0;
    virtual uint32_t ElapsedMS() = 0;
    virtual uint32_t RemainingMS() = 0;
    virtual float cur_normalized() = 0;
    virtual std::string report() = 0;
    virtual bool paused() = 0;
    virtual bool user_cancelled() = 0;
    virtual std::string Getparams(const std::string& name) = 0;
    virtual bool have_progress() = 0;
    virtual bool pausable() = 0;
    virtual bool cancelable() = 0;
    virtual const std::atomic<int32_t>* cancel_ptr() = 0;
    virtual bool Getparams_asbool(const std::string& name) = 0;
    virtual base::TBytes blob() = 0;
    virtual int64_t observer_tag() = 0;
    virtual void set_observer_tag(int64_t v) = 0;
    virtual bool get_progress(int64_t& progress, int64_t& min, int64_t& max) = 0;
    virtual int64_t get_progress_normalized(int64_t max_val) = 0;
    virtual double get_progress_normalized(double max_val) = 0;
    virtual bool wait_completed(uint32_t TimeoutMS) = 0;
    virtual bool wait_paused(uint32_t TimeoutMS) = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    virtual bool user_cancel() = 0;
};

class IRemoteOperationPerformer : public virtual IRemoteOperationObserver {
public:
    virtual void set_source(const std::string& v) = 0;
    virtual void set_target(const std::string& v) = 0;
    virtual void set_error(uint32_t v) = 0;
    virtual void set_min_value(int64_t v) = 0;
    virtual void set_max_value(int64_t v) = 0;
    virtual void set_cur_value(int64_t v) = 0;
    virtual void set_op_name(const std::string& v) = 0;
    virtual void set_ID(const std::string& v) = 0;
    virtual void set_Tag(int64_t v) = 0;
    virtual void set_cur_normalized(double v) = 0;
    virtual void Setparams(const std::string& name, const std::string& value) = 0;
    virtual void set_paused(bool v) = 0;
    virtual void set_pausable(bool v) = 0;
    virtual void set_cancelable(bool v) = 0;
    virtual void Setparams_asbool(const std::string& name, bool value) = 0;
    virtual void set_blob(const base::TBytes& v) = 0;
    virtual void SaveToStream(base::Stream& S) = 0;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void set_progress(int64_t progress, int64_t min, int64_t max) = 0;
    virtual void add_report(const std::string& S) = 0;
    virtual void SetParamlist(const std::vector<TParamPair>& params) = 0;
    virtual void GetParamList(std::vector<TParamPair>& params, const std::string& KeyPrefix) = 0;
    // Not owned; nullptr allowed. Set by the cancels.
    virtual void SetCancelEvent(base::TEvent* Evt) = 0;
    virtual void error_cancel() = 0;
    virtual bool start_op(int64_t min, int64_t max) = 0;
    virtual bool stop_op(uint32_t err_code) = 0;
};

class IRemoteOperationTransport {
public:
    virtual ~IRemoteOperationTransport() = default;
    virtual void RegisterRefresher(std::shared_ptr<IRemoteOperationRefresher> aRefresher) = 0;
    virtual void SaveToStream(base::Stream& S) = 0;
    // Replaces the state with the one read; errors are swallowed.
    virtual void LoadFromStream(base::Stream& S) = 0;
};

class TRemoteOperation : public IRemoteOperationPerformer, public IRemoteOperationTransport {
public:
    // A performer-side operation with a new "{GUID}" ID.
    TRemoteOperation(bool aPausable, bool acancelable);
    // A mirror: read-only, empty until the first LoadFromStream.
    static std::shared_ptr<TRemoteOperation> create_client();

    std::string source() override;
    std::string target() override;
    uint32_t error() override;
    bool completed() override;
    int64_t min_value() override;
    int64_t max_value() override;
    int64_t cur_value() override;
    std::string op_name() override;
    std::string description() override;
    bool started() override;
    std::string ID() override;
    int64_t Tag() override;
    uint32_t ElapsedMS() override;
    uint32_t RemainingMS() override;
    float cur_normalized() override;
    std::string report() override;
    bool paused() override;
    bool user_cancelled() override;
    std::string Getparams(const std::string& name) override;
    bool have_progress() override;
    bool pausable() override;
    bool cancelable() override;
    const std::atomic<int32_t>* cancel_ptr() override { return &FOp.user_cancelled.value; }
    bool Getparams_asbool(const std::string& name) override;
    base::TBytes blob() override;
    int64_t observer_tag() override { return Fobserver_tag.load(); }
    void set_observer_tag(int64_t v) override { Fobserver_tag.store(v); }
    bool get_progress(int64_t& progress, int64_t& min, int64_t& max) override;
    int64_t get_progress_normalized(int64_t max_val) override;
    double get_progress_normalized(double max_val) override;
    bool wait_completed(uint32_t TimeoutMS) override;
    bool wait_paused(uint32_t TimeoutMS) override;
    bool pause() override;
    bool resume() override;
    bool user_cancel() override;

    void set_source(const std::string& v) override;
    void set_target(const std::string& v) override;
    void set_error(uint32_t v) override;
    void set_min_value(int64_t v) override;
    void set_max_value(int64_t v) override;
    void set_cur_value(int64_t v) override;
    void set_op_name(const std::string& v) override;
    void set_ID(const std::string& v) override;
    void set_Tag(int64_t v) override;
    void set_cur_normalized(double v) override;
    void Setparams(const std::string& name, const std::string& value) override;
    void set_paused(bool v) override;
    void set_pausable(bool v) override;
    void set_cancelable(bool v) override;
    void Setparams_asbool(const std::string& name, bool value) override;
    void set_blob(const base::TBytes& v) override;
    void SaveToStream(base::Stream& S) override;
    void lock() override { Flock.lock(); }
    void unlock() override { Flock.unlock(); }
    void set_progress(int64_t progress, int64_t min, int64_t max) override;
    void add_report(const std::string& S) override;
    void SetParamlist(const std::vector<TParamPair>& params) override;
    void GetParamList(std::vector<TParamPair>& params, const std::string& KeyPrefix) override;
    void SetCancelEvent(base::TEvent* Evt) override;
    void error_cancel() override;
    bool start_op(int64_t min, int64_t max) override;
    bool stop_op(uint32_t err_code) override;

    void RegisterRefresher(std::shared_ptr<IRemoteOperationRefresher> aRefresher) override;
    void LoadFromStream(base::Stream& S) override;

    void SetActionClient(std::shared_ptr<IRemoteActionClient> aClient);
    bool read_only() const { return FReadOnly; }
    // A copy of the whole state, taken under the lock.
    TRemoteOpRecord snapshot();

protected:
    virtual std::string DoGetDescription();

private:
    struct MirrorTag {};
    explicit TRemoteOperation(MirrorTag);
    float normalized_locked() const;
    const TParamPair* find_param(const std::string& name) const;

    std::recursive_mutex Flock;
    bool FReadOnly = false;
    base::TEvent Fpause_evt{true, true};
    base::TEvent Fcomplete_evt{true, false};
    base::TEvent* Fcancel_evt = nullptr;
    TRemoteOpRecord FOp;
    base::TBytes FBlob;
    std::shared_ptr<IRemoteActionClient> FActionClient;
    std::shared_ptr<IRemoteOperationRefresher> FRefresher;
    std::atomic<int64_t> Fobserver_tag{0};
};

std::shared_ptr<TRemoteOperation> new_remote_operation(bool aPausable, bool acancelable);
// A mirror, seen through its transport.
std::shared_ptr<IRemoteOperationTransport> new_remote_operation_client();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the system's random source
// (version 4).
std::string new_guid_text();

}  // namespace orvid::fs
