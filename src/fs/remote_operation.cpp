/*
 * Keeps the state of one long-running operation and lets other parties watch, pause and cancel it.
 * The state sits in the record FOp behind Flock, while events carry completion, pause and cancel
 * to waiting threads, so a state change has to update both. An owner object moves from start_op
 * through progress updates to stop_op. A mirror is read-only to the ordinary setters and gets its
 * state from LoadFromStream, which reads the JSON that SaveToStream wrote and sets the mirror's
 * events to match. Action clients and refreshers are called only after the lock is released.
 */
#include "fs/remote_operation.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/stream_helper.h"
#include "platform/file_ops.h"

namespace orvid::fs {

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// Held in the error field from start_op on, until stop_op or set_error writes another code.
constexpr uint32_t kIoPending = 997;

// Nearest integer, halves to even.
int64_t round_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

// Taking an unsigned char matters: UTF-8 bytes from 0x80 up stay above the limit, so trimming
// never cuts into non-ASCII text.
bool is_blank_or_control(unsigned char c) { return c <= 0x20; }

// Packs start time, total time and running count, each low byte first, into bytes 0-7, 8-15 and
// 16-19; bytes 20-23 stay zero, giving 48 digits. A start of 0x1234 begins "3412". Shifting rather
// than copying memory makes the text independent of the host's byte order, and chrono_from_hex
// relies on this exact layout.
std::string chrono_hex(const base::THRChrono& c) {
    uint8_t bytes[24] = {};
    const int64_t start = c.FStart_time.load();
    const int64_t total = c.FTotal_time.load();
    const int32_t running = c.FRunning.load();
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(start) >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(total) >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(running) >> (8 * i));
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverse of chrono_hex. Decoding stops at the first character that is no hex digit, at an
// unpaired last digit or after 24 bytes; bytes not reached stay zero, so an empty text resets all
// three fields.
void chrono_from_hex(base::THRChrono& c, const std::string& hex) {
    uint8_t bytes[24] = {};
    for (size_t i = 0; i + 1 < hex.size() + 1 && i / 2 < 24; i += 2) {
        if (i + 1 >= hex.size()) break;
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    uint64_t start = 0, total = 0;
    uint32_t running = 0;
    for (int i = 0; i < 8; ++i) start |= uint64_t{bytes[i]} << (8 * i);
    for (int i = 0; i < 8; ++i) total |= uint64_t{bytes[8 + i]} << (8 * i);
    for (int i = 0; i < 4; ++i) running |= uint32_t{bytes[16 + i]} << (8 * i);
    c.FStart_time.store(static_cast<int64_t>(start));
    c.FTotal_time.store(static_cast<int64_t>(total));
    c.FRunning.store(static_cast<int32_t>(running));
}

// Accepts "true" and "false" in any case, or an optional sign followed by digits, where any
// nonzero digit means true: "-1" is true, "+00" is false, "1.5" is refused. Digits are only
// inspected, never converted, so a long number cannot overflow. On failure out is left untouched.
bool text_to_bool(const std::string& v, bool& out) {
    std::string t = v;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "true") return out = true, true;
    if (t == "false") return out = false, true;
    if (t.empty()) return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i >= t.size()) return false;
    bool nonzero = false;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        if (t[i] != '0') nonzero = true;
    }
    out = nonzero;
    return true;
}

}  // namespace

std::string new_guid_text() {
    uint8_t b[16] = {};
    platform::random_bytes(b, sizeof b);
    // These two lines stamp the version (4, random) and variant bits of a UUID over the random
    // bytes: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789ABCDEF";
    std::string out = "{";
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 38 characters
        // with the braces.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    out.push_back('}');
    return out;
}

// ---- JSON -------------------------------------------------------------------------

std::string remote_op_to_json(const TRemoteOpRecord& rec) {
    nlohmann::ordered_json j;
    j["uid"] = rec.uid;
    j["op_name"] = rec.op_name;
    j["source"] = rec.source;
    j["target"] = rec.target;
    j["reports"] = rec.reports;
    // Name and value alternate in one flat array, [name1, value1, name2, value2], which keeps the
    // parameters' order; remote_op_from_json pairs them up again.
    auto params = nlohmann::ordered_json::array();
    for (const auto& [k, v] : rec.parameters) {
        params.push_back(k);
        params.push_back(v);
    }
    j["parameters"] = params;
    j["tag"] = rec.tag;
    j["error"] = rec.error;
    j["min_value"] = rec.min_value;
    j["cur_value"] = rec.cur_value;
    j["max_value"] = rec.max_value;
    j["chrono"] = chrono_hex(rec.Chrono);
    j["user_cancelled"] = static_cast<bool>(rec.user_cancelled);
    j["pausable"] = rec.pausable;
    j["cancelable"] = rec.cancelable;
    j["started"] = rec.started;
    j["paused"] = rec.paused;
    j["completed"] = rec.completed;
    auto log = nlohmann::ordered_json::array();
    for (const auto& e : rec.log) {
        nlohmann::ordered_json o;
        o["uid"] = e.uid;
        o["timestamp"] = e.timestamp;
        o["flags"] = e.flags;
        o["code"] = e.code;
        o["tag"] = e.tag;
        o["text"] = e.text;
        o["values"] = e.values;
        log.push_back(std::move(o));
    }
    j["log"] = log;
    // Invalid UTF-8 in a field becomes U+FFFD rather than an exception.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool remote_op_from_json(TRemoteOpRecord& rec, const std::string& json) {
    // Cleared before parsing, so a false result leaves a cleared record, and a field that is
    // absent or of the wrong JSON type keeps what clear() left there.
    rec.clear();
    nlohmann::json j;
    if (!base::parse_json_text(json, j) || !j.is_object()) return false;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    auto i64 = [&](const nlohmann::json& o, const char* key, auto& out) {
        auto it = o.find(key);
        // Converts to the type of the destination field, so one helper serves all the integer
        // fields; a number written as a string is ignored.
        if (it != o.end() && it->is_number()) out = it->get<std::remove_reference_t<decltype(out)>>();
    };
    auto boolean = [&](const char* key, bool& out) {
        auto it = j.find(key);
        if (it != j.end() && it->is_boolean()) out = it->get<bool>();
    };
    auto strings = [](const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_array()) return;
        for (const auto& e : *it)
            if (e.is_string()) out.push_back(e.get<std::string>());
    };
    str("uid", rec.uid);
    str("op_name", rec.op_name);
    str("source", rec.source);
    str("target", rec.target);
    strings(j, "reports", rec.reports);
    std::vector<std::string> flat;
    strings(j, "parameters", flat);
    // A last name without a value is dropped: ["a", "1", "b"] gives only the pair a=1.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) rec.parameters.emplace_back(flat[i], flat[i + 1]);
    i64(j, "tag", rec.tag);
    i64(j, "error", rec.error);
    i64(j, "min_value", rec.min_value);
    i64(j, "cur_value", rec.cur_value);
    i64(j, "max_value", rec.max_value);
    std::string chrono;
    str("chrono", chrono);
    chrono_from_hex(rec.Chrono, chrono);
    // Goes through a local because user_cancelled is not a plain bool that the helper could bind
    // to; it is written with set().
    bool cancelled = false;
    boolean("user_cancelled", cancelled);
    rec.user_cancelled.set(cancelled);
    boolean("pausable", rec.pausable);
    boolean("cancelable", rec.cancelable);
    boolean("started", rec.started);
    boolean("paused", rec.paused);
    boolean("completed", rec.completed);
    auto log = j.find("log");
    if (log != j.end() && log->is_array()) {
        for (const auto& o : *log) {
            // Elements that are not objects carry nothing: skipped.
            if (!o.is_object()) continue;
            TRemoteLogEntry e;
            i64(o, "uid", e.uid);
            i64(o, "timestamp", e.timestamp);
            i64(o, "flags", e.flags);
            i64(o, "code", e.code);
            i64(o, "tag", e.tag);
            auto t = o.find("text");
            if (t != o.end() && t->is_string()) e.text = t->get<std::string>();
            strings(o, "values", e.values);
            rec.log.push_back(std::move(e));
        }
    }
    return true;
}

// ---- TRemoteOperation ----------------------------------------------------------

TRemoteOperation::TRemoteOperation(bool aPausable, bool acancelable) {
    FOp.uid = new_guid_text();
    FOp.pausable = aPausable;
    FOp.cancelable = acancelable;
}

// Makes a mirror. No uid is generated, and set_ID has no effect on a read-only object, so the
// identity arrives with the first record loaded by LoadFromStream.
TRemoteOperation::TRemoteOperation(MirrorTag) { FReadOnly = true; }

std::shared_ptr<TRemoteOperation> TRemoteOperation::create_client() {
    return std::shared_ptr<TRemoteOperation>(new TRemoteOperation(MirrorTag{}));
}

std::shared_ptr<TRemoteOperation> new_remote_operation(bool aPausable, bool acancelable) {
    return std::make_shared<TRemoteOperation>(aPausable, acancelable);
}

std::shared_ptr<IRemoteOperationTransport> new_remote_operation_client() { return TRemoteOperation::create_client(); }

// Holds Flock to the end of the enclosing block. Methods that call out to a client or refresher
// open an inner block for it, so that the lock is gone before the call.
#define LOCKED std::lock_guard<std::recursive_mutex> guard(Flock)
// Hides a return: on a mirror the method ends here silently. It expands to several statements, so
// it fits only at the top of a void method's body, not under an if without braces.
#define WRITE_LOCKED \
    if (FReadOnly) return; \
    LOCKED

std::string TRemoteOperation::source() { LOCKED; return FOp.source; }
std::string TRemoteOperation::target() { LOCKED; return FOp.target; }
uint32_t TRemoteOperation::error() { LOCKED; return FOp.error; }
// Asks the event rather than FOp.completed, so it needs no lock and can be called with or without
// Flock held.
bool TRemoteOperation::completed() { return Fcomplete_evt.WaitFor(0) == base::TWaitResult::wrSignaled; }
int64_t TRemoteOperation::min_value() { LOCKED; return FOp.min_value; }
int64_t TRemoteOperation::max_value() { LOCKED; return FOp.max_value; }
int64_t TRemoteOperation::cur_value() { LOCKED; return FOp.cur_value; }
std::string TRemoteOperation::op_name() { LOCKED; return FOp.op_name; }
std::string TRemoteOperation::description() { return DoGetDescription(); }
bool TRemoteOperation::started() { LOCKED; return FOp.started; }
std::string TRemoteOperation::ID() { LOCKED; return FOp.uid; }
int64_t TRemoteOperation::Tag() { LOCKED; return FOp.tag; }

uint32_t TRemoteOperation::ElapsedMS() {
    if (FOp.Chrono.FRunning.load() == 0) return 0;
    return FOp.Chrono.GetElapsed().GetTimeoutMs();
}

uint32_t TRemoteOperation::RemainingMS() {
    if (FOp.Chrono.FRunning.load() == 0) return kInfinite;
    const float done = cur_normalized();
    if (done == 0.0f) return kInfinite;
    const float ms = static_cast<float>(ElapsedMS()) / done;
    if (ms >= 4294967295.0f) return kInfinite;
    return static_cast<uint32_t>(ms);
}

float TRemoteOperation::normalized_locked() const {
    if (FOp.max_value <= FOp.min_value) return 0.0f;
    const double v = static_cast<double>(FOp.cur_value - FOp.min_value) /
                     static_cast<double>(FOp.max_value - FOp.min_value);
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

float TRemoteOperation::cur_normalized() { LOCKED; return normalized_locked(); }

// Each report is trimmed of blanks and control characters at both ends, and each, the last
// included, is closed with CR LF.
std::string TRemoteOperation::report() {
    LOCKED;
    std::string out;
    for (const std::string& r : FOp.reports) {
        size_t b = 0, e = r.size();
        while (b < e && is_blank_or_control(static_cast<unsigned char>(r[b]))) ++b;
        while (e > b && is_blank_or_control(static_cast<unsigned char>(r[e - 1]))) --e;
        out.append(r, b, e - b);
        out += "\r\n";
    }
    return out;
}

bool TRemoteOperation::paused() {
    bool pausable_now;
    {
        LOCKED;
        pausable_now = FOp.pausable;
    }
    // Fpause_evt works as a gate: signaled means the operation may run, reset means paused.
    return pausable_now && Fpause_evt.WaitFor(0) != base::TWaitResult::wrSignaled;
}

bool TRemoteOperation::user_cancelled() { return static_cast<bool>(FOp.user_cancelled); }

// The caller must hold Flock for as long as it uses the pointer, since adding a parameter can
// reallocate the list. Getparams therefore copies the value before its guard ends.
const TParamPair* TRemoteOperation::find_param(const std::string& name) const {
    for (const auto& p : FOp.parameters)
        if (p.first == name) return &p;
    return nullptr;
}

std::string TRemoteOperation::Getparams(const std::string& name) {
    LOCKED;
    const TParamPair* p = find_param(name);
    return p ? p->second : std::string();
}

bool TRemoteOperation::have_progress() { LOCKED; return FOp.max_value > FOp.min_value; }
bool TRemoteOperation::pausable() { LOCKED; return FOp.pausable; }
bool TRemoteOperation::cancelable() { LOCKED; return FOp.cancelable; }

// A missing parameter reads as an empty text, which text_to_bool refuses, so absent and unreadable
// values both count as false.
bool TRemoteOperation::Getparams_asbool(const std::string& name) {
    bool v = false;
    return text_to_bool(Getparams(name), v) && v;
}

base::TBytes TRemoteOperation::blob() { LOCKED; return FBlob; }

// The three outputs are filled in either case; the result only tells whether the range is usable.
// One lock for all keeps them from mixing two updates.
bool TRemoteOperation::get_progress(int64_t& progress, int64_t& min, int64_t& max) {
    LOCKED;
    progress = FOp.cur_value;
    min = FOp.min_value;
    max = FOp.max_value;
    return max > min;
}

// Scales progress to 0..max_val: a quarter done with max_val 1000 gives 250.
int64_t TRemoteOperation::get_progress_normalized(int64_t max_val) {
    return round_even(static_cast<double>(cur_normalized()) * static_cast<double>(max_val));
}

double TRemoteOperation::get_progress_normalized(double max_val) {
    return static_cast<double>(cur_normalized()) * max_val;
}

bool TRemoteOperation::wait_completed(uint32_t TimeoutMS) {
    std::shared_ptr<IRemoteOperationRefresher> refresher;
    {
        LOCKED;
        refresher = FRefresher;
    }
    // An owner's event is signaled directly by stop_op, so one wait is enough. A mirror's event
    // changes only when a new record is loaded, hence the refreshing loop below.
    if (!FReadOnly || !refresher) return Fcomplete_evt.WaitFor(TimeoutMS) == base::TWaitResult::wrSignaled;
    // At most 250 ms pass between refreshes; a timeout of 0 gives one refresh and one poll.
    const uint32_t slice = std::min<uint32_t>(TimeoutMS, 250);
    for (;;) {
        refresher->refresh(ID(), this);
        const base::TWaitResult r = Fcomplete_evt.WaitFor(slice);
        if (r == base::TWaitResult::wrSignaled) return true;
        if (r != base::TWaitResult::wrTimeout) return false;
        if (TimeoutMS < slice || TimeoutMS == 0) return false;
        // The infinite timeout is not counted down, so that loop ends only on completion or on a
        // wait result other than a timeout.
        if (TimeoutMS != kInfinite) TimeoutMS -= slice;
    }
}

// True when the operation is still paused after the timeout, false as soon as the gate opens. A
// worker can thus call it repeatedly to sit out a pause, and cancelling wakes it too.
bool TRemoteOperation::wait_paused(uint32_t TimeoutMS) {
    if (!pausable()) return false;
    if (Fpause_evt.WaitFor(TimeoutMS) == base::TWaitResult::wrSignaled) return false;
    return paused();
}

bool TRemoteOperation::pause() {
    std::shared_ptr<IRemoteActionClient> client;
    {
        LOCKED;
        // Pausing twice, or after completion, is refused, so the client is not told again about a
        // state it already has.
        if (!FOp.pausable || FOp.paused || completed()) return false;
        Fpause_evt.ResetEvent();
        FOp.paused = true;
        client = FActionClient;
    }
    // Called without the lock: a client that blocks, or that waits for another thread using this
    // object, would otherwise stall everyone.
    if (client) client->pause(this);
    return true;
}

bool TRemoteOperation::resume() {
    std::shared_ptr<IRemoteActionClient> client;
    {
        LOCKED;
        if (!FOp.pausable || !FOp.paused || completed()) return false;
        Fpause_evt.SetEvent();
        FOp.paused = false;
        client = FActionClient;
    }
    if (client) client->resume(this);
    return true;
}

// Refused before start_op and after completion. The flag is set before the events are signaled, so
// a worker woken by them already sees user_cancelled.
bool TRemoteOperation::user_cancel() {
    std::shared_ptr<IRemoteActionClient> client;
    {
        LOCKED;
        if (!FOp.started || completed()) return false;
        FOp.user_cancelled.set(true);
        if (Fcancel_evt) Fcancel_evt->SetEvent();
        // Opens the pause gate as well; a paused worker would otherwise sleep on and never notice
        // the cancel.
        Fpause_evt.SetEvent();
        FOp.paused = false;
        client = FActionClient;
    }
    if (client) client->cancel(this);
    return true;
}

void TRemoteOperation::set_source(const std::string& v) { WRITE_LOCKED; FOp.source = v; }
void TRemoteOperation::set_target(const std::string& v) { WRITE_LOCKED; FOp.target = v; }
void TRemoteOperation::set_error(uint32_t v) { WRITE_LOCKED; FOp.error = v; }
void TRemoteOperation::set_min_value(int64_t v) { WRITE_LOCKED; FOp.min_value = v; }
void TRemoteOperation::set_max_value(int64_t v) { WRITE_LOCKED; FOp.max_value = v; }
void TRemoteOperation::set_cur_value(int64_t v) { WRITE_LOCKED; FOp.cur_value = v; }
void TRemoteOperation::set_op_name(const std::string& v) { WRITE_LOCKED; FOp.op_name = v; }
void TRemoteOperation::set_ID(const std::string& v) { WRITE_LOCKED; FOp.uid = v; }
void TRemoteOperation::set_Tag(int64_t v) { WRITE_LOCKED; FOp.tag = v; }

void TRemoteOperation::set_cur_normalized(double v) {
    WRITE_LOCKED;
    v = std::clamp(v, 0.0, 1.0);
    // The fraction is taken of the range and then shifted by the minimum. Halves go to the even
    // number: for 10..15 and 0.5, 2.5 rounds to 2 and the value becomes 12.
    FOp.cur_value = FOp.min_value + round_even(static_cast<double>(FOp.max_value - FOp.min_value) * v);
}

// Names are compared case-sensitively. An existing parameter is changed in place and keeps its
// position; a new one goes to the end.
void TRemoteOperation::Setparams(const std::string& name, const std::string& value) {
    WRITE_LOCKED;
    for (auto& p : FOp.parameters)
        if (p.first == name) {
            p.second = value;
            return;
        }
    FOp.parameters.emplace_back(name, value);
}

void TRemoteOperation::set_paused(bool v) {
    if (v) pause();
    else resume();
}

void TRemoteOperation::set_pausable(bool v) { WRITE_LOCKED; FOp.pausable = v; }
void TRemoteOperation::set_cancelable(bool v) { WRITE_LOCKED; FOp.cancelable = v; }

void TRemoteOperation::Setparams_asbool(const std::string& name, bool value) {
    if (FReadOnly) return;
    // text_to_bool reads any nonzero integer as true, so "-1" comes back as true through
    // Getparams_asbool.
    Setparams(name, value ? "-1" : "0");
}

void TRemoteOperation::set_blob(const base::TBytes& v) { WRITE_LOCKED; FBlob = v; }

void TRemoteOperation::set_progress(int64_t progress, int64_t min, int64_t max) {
    LOCKED;
    FOp.min_value = min;
    FOp.max_value = max;
    FOp.cur_value = progress;
}

void TRemoteOperation::add_report(const std::string& S) { LOCKED; FOp.reports.push_back(S); }

// Merges rather than replaces: parameters not named in the list stay as they are, and for a name
// listed twice the later value wins.
void TRemoteOperation::SetParamlist(const std::vector<TParamPair>& params) {
    LOCKED;
    for (const auto& np : params) {
        bool found = false;
        for (auto& p : FOp.parameters)
            if (p.first == np.first) {
                p.second = np.second;
                found = true;
                break;
            }
        if (!found) FOp.parameters.push_back(np);
    }
}

// With a prefix, only matching parameters are returned and the prefix is cut off: "net." turns
// "net.port" into "port". Earlier contents of params are discarded.
void TRemoteOperation::GetParamList(std::vector<TParamPair>& params, const std::string& KeyPrefix) {
    LOCKED;
    params.clear();
    for (const auto& p : FOp.parameters) {
        if (KeyPrefix.empty()) params.push_back(p);
        else if (p.first.compare(0, KeyPrefix.size(), KeyPrefix) == 0)
            params.emplace_back(p.first.substr(KeyPrefix.size()), p.second);
    }
}

// The event is borrowed, not owned: it must outlive its use here, or be detached by passing
// nullptr.
void TRemoteOperation::SetCancelEvent(base::TEvent* Evt) { LOCKED; Fcancel_evt = Evt; }

// Stops the worker through the same events as user_cancel, but leaves user_cancelled unset and
// does not call the action client, so the two causes can be told apart.
void TRemoteOperation::error_cancel() {
    LOCKED;
    if (!FOp.started || completed()) return;
    if (Fcancel_evt) Fcancel_evt->SetEvent();
    Fpause_evt.SetEvent();
}

bool TRemoteOperation::start_op(int64_t min, int64_t max) {
    LOCKED;
    // started is not reset by stop_op, so an object runs one operation only.
    if (FOp.started) return false;
    FOp.min_value = min;
    FOp.max_value = max;
    FOp.cur_value = min;
    FOp.error = kIoPending;
    FOp.user_cancelled.set(false);
    FOp.started = true;
    FOp.Chrono.start();
    return true;
}

bool TRemoteOperation::stop_op(uint32_t err_code) {
    LOCKED;
    // Set even if start_op was never called, so an operation that failed early counts as finished
    // and a later start_op is refused.
    FOp.started = true;
    // The first call decides: later ones change neither the error code nor the stopped clock.
    if (FOp.completed) return false;
    FOp.Chrono.stop();
    FOp.error = err_code;
    Fcomplete_evt.SetEvent();
    FOp.completed = true;
    return true;
}

// The order of the tests matters: completion is checked before the range, so a finished operation
// reports its code and not a percentage. The code is shown signed, so 0xFFFFFFFF appears as -1.
std::string TRemoteOperation::DoGetDescription() {
    LOCKED;
    if (!FOp.started) return base::translate_fmt("%s waiting to start", {FOp.op_name});
    if (FOp.completed)
        return base::translate_fmt("%s completed with error code %d",
                                   {FOp.op_name, static_cast<int32_t>(FOp.error)});
    if (FOp.max_value - FOp.min_value <= 0) return base::translate_fmt("%s in progress...", {FOp.op_name});
    return base::translate_fmt("%s: working %.2f%%",
                               {FOp.op_name, static_cast<double>(normalized_locked()) * 100.0});
}

void TRemoteOperation::SaveToStream(base::Stream& S) {
    std::string json;
    {
        // Only building the text needs the lock; a slow stream then does not hold up other
        // threads. FBlob is not part of FOp and is not sent.
        LOCKED;
        json = remote_op_to_json(FOp);
    }
    base::write_utf8string(S, json);
}

void TRemoteOperation::LoadFromStream(base::Stream& S) {
    // Parsed into a local record first, so a read error or malformed text leaves the current state
    // untouched.
    TRemoteOpRecord rec;
    try {
        std::string json;
        base::read_utf8string(S, json);
        if (!remote_op_from_json(rec, json)) return;
    } catch (...) {
        return;
    }
    {
        LOCKED;
        FOp = rec;
    }
    // Events do not travel in the JSON, so a mirror rebuilds its own from the loaded flags below,
    // which wakes threads in wait_completed or wait_paused. An owner's events are driven by its
    // own methods instead.
    if (!FReadOnly) return;
    if (rec.completed) Fcomplete_evt.SetEvent();
    else Fcomplete_evt.ResetEvent();
    if (rec.paused) Fpause_evt.ResetEvent();
    else Fpause_evt.SetEvent();
    base::TEvent* cancel_evt;
    {
        LOCKED;
        cancel_evt = Fcancel_evt;
    }
    if (cancel_evt) {
        if (rec.user_cancelled) cancel_evt->SetEvent();
        else cancel_evt->ResetEvent();
    }
}

// Passing an empty pointer returns wait_completed to a plain wait; a wait already running keeps
// its own reference to the earlier refresher.
void TRemoteOperation::RegisterRefresher(std::shared_ptr<IRemoteOperationRefresher> aRefresher) {
    LOCKED;
    FRefresher = std::move(aRefresher);
}

void TRemoteOperation::SetActionClient(std::shared_ptr<IRemoteActionClient> aClient) {
    LOCKED;
    FActionClient = std::move(aClient);
}

// A copy made under one lock, so its fields belong together, unlike values fetched through
// separate getters.
TRemoteOpRecord TRemoteOperation::snapshot() { LOCKED; return FOp; }

}  // namespace orvid::fs
