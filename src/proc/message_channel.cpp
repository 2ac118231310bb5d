/*
 * Exchanges requests and answers between processes of one user over Unix sockets, each message
 * going as a four-byte length followed by its bytes. On the server a listener thread accepts
 * clients and gives each a thread of its own, which reads a request, passes it through the
 * handlers in one buffer and sends back what they leave there. The listener, the connections and
 * the callers of stop and wait_idle meet under FSyncObj, with changed_ and a wake event per run to
 * rouse them. The client sends one request at a time under Fsync, connecting first when needed.
 */
#include "proc/message_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "base/countdown.h"
#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"
#include "platform/unix_socket.h"
#include "proc/guid_text.h"
#include "proc/ipc_log.h"
#include "proc/ipc_threads.h"

namespace orvid::proc {

namespace {

using base::TBytes;
using base::TWaitResult;
using Clock = std::chrono::steady_clock;

// The status given when waiting on a socket fails, for writes as well as reads.
constexpr int32_t kReadFault = 30;
// As a time-out this means no limit: the code then passes no deadline or waits without one.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr size_t kReadStep = size_t{1} << 20;  // the payload array grows by at most this per read

// Server, client and pipe_server_runs all build the name here; they find each other only while
// they share this prefix.
std::string socket_name(const std::string& raw) { return "YUQPIPE_" + raw; }

// -1: no limit.
int remaining_ms(const Clock::time_point* deadline) {
    if (deadline == nullptr) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline that has passed gives 0 and not a negative number, which would read as no limit.
    // The cap keeps a far deadline within an int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// A reset or a broken connection both mean the other end has gone.
int32_t io_status(int err) {
    return err == ECONNRESET || err == EPIPE ? platform::ERROR_BROKEN_PIPE : platform::status_from_errno(err);
}

// Moves exactly n bytes; 0, or 1223 when woken, 1460 at the deadline, 109
// when the peer closed, another status on failure.
int32_t send_exact(int fd, const uint8_t* p, size_t n, int wake_fd, const Clock::time_point* deadline) {
    // Writes first and waits only when the socket takes nothing. The deadline is a fixed point in
    // time, so a peer that takes a few bytes now and then does not extend it by doing so.
    while (n > 0) {
        ptrdiff_t w = platform::socket_write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN) return io_status(errno);
        switch (platform::wait_socket(fd, true, wake_fd, remaining_ms(deadline))) {
            // Leaves the switch only; the loop then tries the write again with what is left.
            case platform::SocketWait::ready: break;
            case platform::SocketWait::woken: return platform::ERROR_CANCELLED;
            case platform::SocketWait::timeout: return platform::ERROR_TIMEOUT;
            case platform::SocketWait::failed: return kReadFault;
        }
    }
    return 0;
}

int32_t recv_exact(int fd, uint8_t* p, size_t n, int wake_fd, const Clock::time_point* deadline) {
    while (n > 0) {
        ptrdiff_t r = platform::socket_read(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        // A read of 0 bytes is the peer's orderly close. Inside a frame it means the rest will not
        // come, so it is a failure here too.
        if (r == 0) return platform::ERROR_BROKEN_PIPE;
        if (errno != EAGAIN) return io_status(errno);
        switch (platform::wait_socket(fd, false, wake_fd, remaining_ms(deadline))) {
            case platform::SocketWait::ready: break;
            case platform::SocketWait::woken: return platform::ERROR_CANCELLED;
            case platform::SocketWait::timeout: return platform::ERROR_TIMEOUT;
            case platform::SocketWait::failed: return kReadFault;
        }
    }
    return 0;
}

int32_t send_frame(int fd, const uint8_t* p, size_t n, int wake_fd, const Clock::time_point* deadline) {
    // The length has to fit the four-byte head; a larger message is turned down before a byte is
    // sent, so the connection stays in step.
    if (n > 0xFFFFFFFFu) return platform::ERROR_FILE_TOO_LARGE;
    uint8_t head[4];
    const auto len = static_cast<uint32_t>(n);
    // Lowest byte first: a length of 300 (0x012C) goes out as 2C 01 00 00, and recv_frame puts it
    // together the same way on a machine of either byte order.
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(len >> (8 * i));
    int32_t code = send_exact(fd, head, 4, wake_fd, deadline);
    // A failure after the head leaves half a frame on the connection, so both callers close it on
    // a status other than 0.
    return code != 0 ? code : send_exact(fd, p, n, wake_fd, deadline);
}

// The payload array grows with the bytes that actually arrive, so a length
// announced by the peer never allocates ahead of its data.
int32_t recv_frame(int fd, TBytes& out, int wake_fd, const Clock::time_point* deadline) {
    uint8_t head[4];
    int32_t code = recv_exact(fd, head, 4, wake_fd, deadline);
    if (code != 0) return code;
    const uint32_t len = uint32_t {head[0]} | (uint32_t {head[1]} << 8) | (uint32_t {head[2]} << 16) |
                         (uint32_t {head[3]} << 24);
    out.clear();
    size_t got = 0;
    while (got < len) {
        // A length of 2,621,440 is read in steps of 1,048,576, 1,048,576 and 524,288 bytes. A
        // length of 0 skips the loop and leaves out empty, with status 0.
        const size_t step = std::min<size_t>(len - got, kReadStep);
        out.resize(got + step);
        code = recv_exact(fd, out.data() + got, step, wake_fd, deadline);
        // out may hold part of a message now, so its content counts only when the status is 0.
        if (code != 0) return code;
        got += step;
    }
    return 0;
}

// ---- server ----------------------------------------------------------------

class TpipeServerUnix final : public IPipeServer, public std::enable_shared_from_this<TpipeServerUnix> {
public:
    explicit TpipeServerUnix(std::string name) : Fname_raw(std::move(name)) {}
    ~TpipeServerUnix() override;

    std::string socket_dir() override { return locked(Fsocket_dir); }
    std::string name() override { return locked(Fname_raw); }
    bool running() override {
        std::lock_guard guard(FSyncObj);
        return !FServerStopped;
    }
    uint8_t max_instances() override { return Fmax_instances; }
    int32_t initial_buffer_size() override { return locked(Finitial_buffer_size); }
    uint32_t last_error() override { return locked(Flast_error); }
    TPipeMessageCallb OnMessageCallb() override { return locked(FOnMessageCallb); }
    TPipeMessageEvent OnMessageEvent() override { return locked(FOnMessageEvent); }
    uint8_t nb_instances() override {
        std::lock_guard guard(FSyncObj);
        // Counts evicted connections until their threads have removed themselves, so for a moment
        // this can exceed max_instances.
        return static_cast<uint8_t>(FClients.size());
    }
    uint32_t inactivity_timeout() override { return locked(Finactive_timeout); }
    void set_initial_buffer_size(int32_t Value) override {
        std::lock_guard guard(FSyncObj);
        Finitial_buffer_size = std::max<int32_t>(Value, 1024);
    }
    void set_OnMessageCallb(TPipeMessageCallb Value) override {
        std::lock_guard guard(FSyncObj);
        FOnMessageCallb = std::move(Value);
    }
    void set_OnMessageEvent(TPipeMessageEvent Value) override {
        std::lock_guard guard(FSyncObj);
        FOnMessageEvent = std::move(Value);
    }
    void set_inactivity_timeout(uint32_t Value) override {
        std::lock_guard guard(FSyncObj);
        // At least 100 ms: a 0 becomes 100 and does not mean no limit. kInfinite passes unchanged
        // and turns the limits off. Connections already running keep the value they started with.
        Finactive_timeout = std::max<uint32_t>(Value, 100);
    }
    void set_last_error(uint32_t code) override {
        std::lock_guard guard(FSyncObj);
        Flast_error = code;
    }
    void set_socket_dir(const std::string& Value) override {
        std::lock_guard guard(FSyncObj);
        Fsocket_dir = Value;
    }
    bool start() override;
    TWaitResult stop(uint32_t WaitClientTimeout) override;
    TWaitResult wait_idle(bool until_timeout) override;
    void RegisterNotificationSink(std::shared_ptr<IpipeServerNotificationSink> notif) override {
        std::lock_guard guard(FSyncObj);
        // After the swap the old sink sits in the parameter, which is destroyed after the guard,
        // so a last reference is not dropped under FSyncObj. An empty pointer ends the
        // notifications.
        FNotifySink.swap(notif);
    }

private:
    // Returns a copy made under the lock, so the caller can go on using it while another thread
    // sets the field.
    template <typename T>
    T locked(const T& field) {
        std::lock_guard guard(FSyncObj);
        return field;
    }
    std::shared_ptr<IpipeServerNotificationSink> sink() { return locked(FNotifySink); }
    template <typename F>
    void tell_sink(const char* what, F&& call) {
        // The sink is called through its own reference and without FSyncObj held by this method,
        // so it may call the server back and may be replaced meanwhile. What it throws is logged
        // and goes no further, since the calling thread still has its own clean-up to do.
        auto s = sink();
        if (!s) return;
        try {
            call(*s);
        } catch (const std::exception& e) {
            ipc_log(ipc_log_kind::warning, "message server", std::string(what) + " raised: " + e.what());
        } catch (...) {
            ipc_log(ipc_log_kind::warning, "message server", std::string(what) + " raised");
        }
    }

    void listen_loop(int listen_fd, int lock_fd, std::shared_ptr<platform::WakeEvent> shutdown);
    void connection_loop(int32_t id, int fd, std::shared_ptr<platform::WakeEvent> shutdown);
    // False means the connection is to be dropped; iobuff brings the request in and takes the
    // answer out.
    bool dispatch_message(int32_t InstanceID, int32_t MessageID, TBytes& iobuff, bool& stop);

    std::string Fsocket_dir;
    std::string Fname_raw;
    const uint8_t Fmax_instances = 4;
    int32_t Finitial_buffer_size = 4096;
    uint32_t Flast_error = 0;
    uint32_t Finactive_timeout = 15000;
    std::recursive_mutex FSyncObj;
    std::condition_variable_any changed_;  // FServerStopped, FRequestShutdown, FClients
    std::shared_ptr<platform::WakeEvent> FRequestShutdown;  // one per run
    // Set once a stop is asked for, by stop() or by a handler; FServerStopped follows only when
    // the listener has cleaned up. wait_idle tells the two states apart.
    bool shutdown_asked_ = false;
    bool FServerStopped = true;
    uint64_t Fnbi_changed = 0;  // counts connection arrivals and departures
    TPipeMessageEvent FOnMessageEvent;
    TPipeMessageCallb FOnMessageCallb;
    std::shared_ptr<IpipeServerNotificationSink> FNotifySink;
    // A connection as the listener sees it: idle while it waits for the
    // first byte of a request; an idle one may be let go to make room.
    struct TConnection {
        // Owned by the connection's thread. It is set to -1 just before that thread closes the
        // descriptor, and eviction passes over such an entry.
        int fd = -1;
        bool idle = true;
        bool evicted = false;
        Clock::time_point idle_since = Clock::now();
    };
    std::map<int32_t, TConnection> FClients;
    // The next connection's id. Ids are counted up and not taken from free slots, so a client that
    // leaves does not hand its id to the next one.
    int32_t Fcur_id = 0;
    // The connections that count against max_instances (not the evicted ones
    // on their way out). Called with FSyncObj held.
    size_t live_connections() const;
    // Lets the connection idle the longest go (its socket is shut down, its
    // thread ends at once); false when every connection is busy. FSyncObj held.
    bool evict_idle_connection();
    TRegisteredThread listener_;
    TIpcThreads threads_;
};

TpipeServerUnix::~TpipeServerUnix() {
    // The listener ends first, so that no new connection thread can start while the others are
    // being joined. When this runs on a connection's thread, that thread dropped the last
    // reference, and join_all lets it go.
    stop(kInfinite);
    listener_.join();  // let go when this runs on the listener itself
    threads_.join_all();
}

bool TpipeServerUnix::start() {
    std::lock_guard guard(FSyncObj);
    if (!FServerStopped) return true;
    // Joining with FSyncObj held cannot block on the old listener: once it has set FServerStopped
    // it only notifies and does not take the lock again.
    if (listener_.joinable()) listener_.join();  // returned already
    std::string path;
    int32_t status = 0;
    int lock_fd = -1;
    int listen_fd = -1;
    if (platform::runtime_socket_path(socket_name(Fname_raw), path, status))
        listen_fd = platform::unix_listen_exclusive(path, 16, lock_fd, status);
    Flast_error = static_cast<uint32_t>(status);
    if (listen_fd < 0) return false;
    // A new event for each run: a connection left from an earlier run keeps its own event, which
    // stays set, and cannot be confused with the new run.
    auto shutdown = std::make_shared<platform::WakeEvent>();
    if (!shutdown->valid()) {
        // A listener that could not be stopped is not started.
        platform::close_fd(listen_fd);
        // The path goes while the lock is still held; the other way round, a server that took the
        // lock in between could lose its new socket file.
        platform::remove_path(path);
        platform::lock_file_release(lock_fd);
        Flast_error = static_cast<uint32_t>(platform::status_from_errno(shutdown->error()));
        return false;
    }
    // Set before the thread exists, so that running() is true and stop() finds its event as soon
    // as start() lets go of the lock.
    FRequestShutdown = shutdown;
    shutdown_asked_ = false;
    FServerStopped = false;
    listener_ = TRegisteredThread(
        [this, listen_fd, lock_fd, path, shutdown = FRequestShutdown] {
            listen_loop(listen_fd, lock_fd, shutdown);
            // The same order as in start(): the socket file goes before the lock. The lock is also
            // what pipe_server_runs looks at, so the name counts as in use until the clean-up is
            // done.
            platform::close_fd(listen_fd);
            platform::remove_path(path);
            platform::lock_file_release(lock_fd);
            // Told before FServerStopped is set, so a stop() that returns wrSignaled comes after
            // the sink has heard of the end.
            tell_sink("on_server_stopped", [](IpipeServerNotificationSink& s) { s.on_server_stopped(); });
            {
                std::lock_guard guard(FSyncObj);
                // Changed under the lock, so that a waiter cannot check the flag, miss the change
                // and then sleep through the notification.
                FServerStopped = true;
            }
            changed_.notify_all();
        },
        TThreadExit::leave_running);
    return true;
}

void TpipeServerUnix::listen_loop(int listen_fd, int /*lock_fd*/, std::shared_ptr<platform::WakeEvent> shutdown) {
    // Runs on the listener's thread, so the sink may hear of the start only after start() has
    // returned.
    tell_sink("on_server_started", [](IpipeServerNotificationSink& s) { s.on_server_started(); });
    int32_t code = 0;
    for (;;) {
        auto w = platform::wait_socket(listen_fd, false, shutdown->fd(), -1);
        if (w == platform::SocketWait::woken) break;
        if (w == platform::SocketWait::failed) {
            code = platform::ERROR_INVALID_HANDLE;
            break;
        }
        int32_t status = 0;
        int fd = platform::unix_accept(listen_fd, status);
        if (fd < 0) {
            if (status == platform::ERROR_NO_DATA || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: a busy moment, not the end. The
            // pending client stays queued; look again shortly.
            ipc_log(ipc_log_kind::warning, "message server", "accept failed: " + platform::status_text(status));
            // The pause waits on the shutdown event itself, so a stop ends it at once instead of
            // after the 50 ms.
            if (platform::wait_socket(shutdown->fd(), false, -1, 50) == platform::SocketWait::ready) break;
            continue;
        }
        // Checked before a slot is looked for, so a client of another user can neither take a slot
        // nor push out an idle connection.
        if (!platform::unix_peer_is_same_user(fd)) {
            platform::close_fd(fd);
            ipc_log(ipc_log_kind::warning, "message server", "refused a client of another user");
            continue;
        }
        int32_t id;
        {
            std::lock_guard guard(FSyncObj);
            // Every slot taken: a connection that only sits there gives way,
            // so that idle clients can never lock the others out.
            if (live_connections() >= Fmax_instances && evict_idle_connection())
                ipc_log(ipc_log_kind::info, "message server", "let an idle connection go for a new client");
            // Counted again, because eviction finds nothing when all four are busy. With four idle
            // clients a fifth evicts one: the live count falls to 3 and the new one is entered,
            // although the table may hold five entries until the evicted thread leaves.
            if (live_connections() >= Fmax_instances) {
                id = -1;
            } else {
                id = Fcur_id++;
                // Entered before its thread starts, so the thread finds its own entry, and the
                // connection counts at once for the next client's check.
                FClients[id] = TConnection{fd, true, false, Clock::now()};
                ++Fnbi_changed;
            }
        }
        if (id < 0) {
            platform::close_fd(fd);
            ipc_log(ipc_log_kind::warning, "message server",
                    "every connection is busy; refused a client (" + std::to_string(platform::ERROR_PIPE_BUSY) + ")");
            continue;
        }
        changed_.notify_all();
        // From here the connection's thread owns fd and closes it on each way out.
        threads_.start([this, id, fd, shutdown] { connection_loop(id, fd, shutdown); });
    }
    // An ordinary stop puts 0 here, over what an earlier connection may have left.
    set_last_error(static_cast<uint32_t>(code));
}

void TpipeServerUnix::connection_loop(int32_t id, int fd, std::shared_ptr<platform::WakeEvent> shutdown) {
    // Held for the whole connection, so that the server can only be
    // destroyed here once the loop is done with it. Empty while the server is
    // being destroyed elsewhere; that destructor joins this thread.
    std::shared_ptr<TpipeServerUnix> keep = weak_from_this().lock();
    // The destructor is waiting for this thread, so the connection only takes itself off the table
    // and closes; the sink hears neither of its arrival nor of its departure.
    if (!keep) {
        {
            std::lock_guard guard(FSyncObj);
            FClients.erase(id);
        }
        platform::close_fd(fd);
        return;
    }
    tell_sink("on_client_connected", [id](IpipeServerNotificationSink& s) { s.on_client_connected(id); });
    // Counts the messages of this connection from 0. Empty messages and those whose dispatch fails
    // do not move it on.
    int32_t MessageID = 0;
    int32_t code = 0;
    bool stop = false;
    TBytes buffer;
    // Every read and write has a deadline (the inactivity time-out): a client
    // that says nothing, sends a request slowly or never takes its answer is
    // dropped instead of holding its slot for ever.
    const uint32_t limit_ms = inactivity_timeout();
    const bool bounded = limit_ms != kInfinite;
    auto deadline_in = [&] { return Clock::now() + std::chrono::milliseconds(limit_ms); };
    for (bool served = false;; served = true) {
        {
            // Idle since its arrival (set by the listener) or its last request.
            std::lock_guard guard(FSyncObj);
            auto& me = FClients[id];
            me.idle = true;
            // The first pass keeps the time the listener entered. Later passes start the idle time
            // anew, also after an empty message.
            if (served) me.idle_since = Clock::now();
        }
        Clock::time_point deadline = deadline_in();
        const auto w = platform::wait_socket(fd, false, shutdown->fd(), remaining_ms(bounded ? &deadline : nullptr));
        bool evicted;
        {
            std::lock_guard guard(FSyncObj);
            auto& me = FClients[id];
            // Looked up in the same locked step that marks the connection busy: the listener
            // either evicted it before this point, which is seen here, or cannot evict it during
            // the request.
            evicted = me.evicted;
            me.idle = false;
        }
        // Comes before the result of the wait: eviction shuts the socket down, which would
        // otherwise be taken for a client that closed.
        if (evicted) {
            code = platform::ERROR_CANCELLED;
            break;
        }
        if (w == platform::SocketWait::woken) {
            code = platform::ERROR_CANCELLED;
            break;
        }
        if (w == platform::SocketWait::timeout) {
            code = platform::ERROR_TIMEOUT;
            ipc_log(ipc_log_kind::info, "message server", "dropped a connection idle for " + std::to_string(limit_ms) + " ms");
            break;
        }
        if (w == platform::SocketWait::failed) {
            code = kReadFault;
            break;
        }
        // Each phase has its own full limit: with 15000 ms a client may be idle for up to 15 s,
        // then has 15 s for its request and later 15 s to take the answer. The time a handler
        // needs is not limited here.
        deadline = deadline_in();
        code = recv_frame(fd, buffer, shutdown->fd(), bounded ? &deadline : nullptr);
        if (code == platform::ERROR_TIMEOUT)
            ipc_log(ipc_log_kind::warning, "message server", "dropped a client too slow to send its request");
        if (code != 0) break;
        if (buffer.empty()) continue;  // an empty message carries nothing to hand on
        stop = false;
        if (!dispatch_message(id, MessageID, buffer, stop)) {
            code = platform::ERROR_CANCELLED;
            break;
        }
        ++MessageID;
        // The buffer held the request and now holds the answer. Handlers that leave it alone send
        // the request back as it came; an emptied one sends no frame at all, and the loop waits
        // for the next request.
        if (buffer.empty()) continue;
        deadline = deadline_in();
        code = send_frame(fd, buffer.data(), buffer.size(), shutdown->fd(), bounded ? &deadline : nullptr);
        if (code != 0) break;
    }
    // The reason for the latest end, whichever connection it was: a client that simply closes
    // leaves ERROR_BROKEN_PIPE here.
    set_last_error(static_cast<uint32_t>(code));
    {
        // Forgotten before it is closed: the listener never shuts down a
        // number that a new descriptor may already reuse.
        std::lock_guard guard(FSyncObj);
        auto& me = FClients[id];
        me.fd = -1;
        me.idle = false;
    }
    platform::close_fd(fd);
    // Told while the entry is still in the table, so wait_idle does not report an idle server
    // before the sink has heard of this departure.
    tell_sink("on_client_disconnected", [id](IpipeServerNotificationSink& s) { s.on_client_disconnected(id); });
    {
        std::lock_guard guard(FSyncObj);
        // A handler's stop is asked for in the same step as the departure:
        // a waiter woken by the leaving client must see a server going down,
        // not an idle one.
        if (stop && !FServerStopped && shutdown == FRequestShutdown) {
            shutdown_asked_ = true;
            shutdown->set();
        }
        FClients.erase(id);
        ++Fnbi_changed;
    }
    changed_.notify_all();
}

size_t TpipeServerUnix::live_connections() const {
    size_t n = 0;
    for (const auto& [id, c] : FClients)
        if (!c.evicted) ++n;
    return n;
}

bool TpipeServerUnix::evict_idle_connection() {
    TConnection* oldest = nullptr;
    for (auto& [id, c] : FClients)
        if (c.idle && !c.evicted && c.fd >= 0 && (!oldest || c.idle_since < oldest->idle_since)) oldest = &c;
    if (!oldest) return false;
    // Set before the shutdown wakes the thread, and under the lock, so the thread finds the mark
    // when it looks.
    oldest->evicted = true;
    // Wakes its wait: the socket reads as ended from now on.
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

bool TpipeServerUnix::dispatch_message(int32_t InstanceID, int32_t MessageID, TBytes& iobuff, bool& stop) {
    TPipeMessageCallb callb;
    TPipeMessageEvent event;
    std::shared_ptr<IpipeServerNotificationSink> notify;
    {
        std::lock_guard guard(FSyncObj);
        // Copied under the lock and called without it: a slow handler does not hold up the other
        // connections, and a handler may replace itself while it runs.
        callb = FOnMessageCallb;
        event = FOnMessageEvent;
        notify = FNotifySink;
    }
    std::shared_ptr<IPipeServer> self = weak_from_this().lock();  // the connection holds the server
    bool result = false;
    // The callback runs before the event, and each sees the buffer as the one before left it. The
    // later result counts: a callback that throws followed by an event that succeeds gives true,
    // the reverse false. With no handler and no sink the result stays false and the connection is
    // dropped.
    for (const TPipeMessageCallb* handler : {&callb, &event}) {
        if (!*handler) continue;
        try {
            (*handler)(self, InstanceID, MessageID, iobuff, stop);
            // Asking for a stop skips the remaining handlers and the answer: the connection loop
            // ends without sending the buffer.
            if (stop) return false;
            result = true;
        } catch (const std::exception& e) {
            ipc_log(ipc_log_kind::error, "message server", std::string("message handler raised: ") + e.what());
            result = false;
        } catch (...) {
            ipc_log(ipc_log_kind::error, "message server", "message handler raised");
            result = false;
        }
    }
    if (notify) {
        try {
            notify->on_message(InstanceID, MessageID, iobuff, stop);
        } catch (const std::exception& e) {
            // Unlike a handler above, a sink that throws settles the result: the connection is
            // dropped even when the handlers succeeded.
            ipc_log(ipc_log_kind::error, "message server", std::string("on_message raised: ") + e.what());
            return false;
        } catch (...) {
            ipc_log(ipc_log_kind::error, "message server", "on_message raised");
            return false;
        }
        if (stop) return false;
        result = true;
    }
    return result;
}

// Asks the listener and the connections to end, and waits for the listener alone. Connection
// threads may still be finishing when this returns; the destructor joins them. wrError means the
// server was not running. After wrTimeout the request stands, and a further call waits again.
TWaitResult TpipeServerUnix::stop(uint32_t WaitClientTimeout) {
    std::unique_lock guard(FSyncObj);
    if (FServerStopped) return TWaitResult::wrError;
    shutdown_asked_ = true;
    // Every connection of this run waits on the same event as the listener, so one set wakes them
    // all.
    FRequestShutdown->set();
    changed_.notify_all();
    auto done = [this] { return FServerStopped; };
    if (WaitClientTimeout == kInfinite)
        changed_.wait(guard, done);
    else
        changed_.wait_for(guard, std::chrono::milliseconds(WaitClientTimeout), done);
    if (!FServerStopped) return TWaitResult::wrTimeout;
    if (!listener_.on_this_thread()) listener_.join();
    return TWaitResult::wrSignaled;
}

// Returns wrSignaled when the server has stopped, wrTimeout when a stop was asked for but is not
// finished, and wrAbandoned when no client is left. With a time-out of 15000 ms and the last
// client leaving after 4 s, the call returns at 4 s without until_timeout, and with it at 19 s if
// nobody else comes.
TWaitResult TpipeServerUnix::wait_idle(bool until_timeout) {
    std::unique_lock guard(FSyncObj);
    for (;;) {
        const uint32_t timeout = Finactive_timeout;
        // Without a time-out there is no quiet period that could run out, so until_timeout is
        // dropped and the last departure ends the wait.
        const bool until = until_timeout && timeout != kInfinite;
        const uint64_t seen = Fnbi_changed;
        // Compares the counter and not the number of clients: one that came and went between two
        // looks leaves the number as it was, but moves the counter.
        auto woke = [&] { return FServerStopped || shutdown_asked_ || Fnbi_changed != seen; };
        bool signalled;
        if (timeout == kInfinite) {
            changed_.wait(guard, woke);
            signalled = true;
        } else {
            signalled = changed_.wait_for(guard, std::chrono::milliseconds(timeout), woke);
        }
        if (!signalled) {
            // A quiet period with clients still connected is not idleness: the wait starts over.
            if (!FClients.empty()) continue;
            return TWaitResult::wrAbandoned;
        }
        if (FServerStopped) return TWaitResult::wrSignaled;
        if (shutdown_asked_) return TWaitResult::wrTimeout;
        // Each arrival or departure that does not end the wait starts a new full period, since the
        // next pass takes a fresh count.
        if (!FClients.empty() || until) continue;
        return TWaitResult::wrAbandoned;
    }
}

// ---- client ----------------------------------------------------------------

class TPipeClientUnix final : public IPipeClient, public std::enable_shared_from_this<TPipeClientUnix> {
public:
    explicit TPipeClientUnix(std::string name) : Fname_raw(std::move(name)) {}
    // A background send holds a reference to the client, so this runs only after the last of them
    // has let go, possibly on that send's own thread.
    ~TPipeClientUnix() override {
        disconnect();
        threads_.join_all();
    }

    uint32_t error() override { return locked(Flast_error); }
    // The state as last known: a server that has gone is noticed only when the next exchange
    // fails.
    bool connected() override { return locked(Fconnected); }
    // Set on connecting. A server under another user is refused, so this can become true only when
    // this process runs as root itself.
    bool server_is_root() override { return locked(server_is_root_); }
    std::string name() override { return Fname_raw; }
    uint32_t connect_timeout() override { return locked(Fconnect_timeout); }
    uint32_t message_timeout() override { return locked(Fmessage_timeout); }
    void set_connect_timeout(uint32_t Value) override {
        std::lock_guard guard(Fsync);
        Fconnect_timeout = Value;
    }
    void set_message_timeout(uint32_t Value) override {
        std::lock_guard guard(Fsync);
        Fmessage_timeout = Value;
    }
    bool find_server() override { return pipe_server_runs(Fname_raw); }
    bool connect(bool Overlaped) override;
    bool disconnect() override;
    uint32_t send_message(const void* msg_data, int32_t data_size, void* response_data,
                          uint32_t& response_size) override;
    bool send_message(const TBytes& msg_data, TBytes& response_data) override;
    bool send_message(base::Stream& send_stream, base::Stream& recv_stream) override;
    bool send_message(const void* msg_data, int32_t data_size, TBytes& response_data) override;
    void send_message_async(const void* msg_data, int32_t data_size, TIPMessageResponse completion,
                            bool src_by_ref) override;
    void send_message_async(const TBytes& msg_data, TIPMessageResponse completion, bool src_by_ref) override;

private:
    template <typename T>
    T locked(const T& field) {
        std::lock_guard guard(Fsync);
        return field;
    }
    bool connect_within(uint32_t timeout_ms);
    // One request/answer on the open connection; 0 or the failure's status
    // (the connection is then closed).
    int32_t exchange(const void* msg_data, size_t size, TBytes& answer);

    // Recursive, because exchange calls disconnect, which takes the lock again, while send_message
    // already holds it. It is held for a whole exchange, so requests from several threads go one
    // after the other.
    std::recursive_mutex Fsync;
    const std::string Fname_raw;
    uint32_t Flast_error = 0;
    bool Fconnected = false;
    bool server_is_root_ = false;
    uint32_t Fconnect_timeout = 15000;
    uint32_t Fmessage_timeout = 3000;
    int fd_ = -1;
    TIpcThreads threads_;
};

bool TPipeClientUnix::connect(bool /*Overlaped*/) {
    std::lock_guard guard(Fsync);
    return connect_within(Fconnect_timeout);
}

// Called with Fsync held, which it keeps while it polls, so other calls on this client that take
// the lock wait as well.
bool TPipeClientUnix::connect_within(uint32_t timeout_ms) {
    if (Fconnected) return true;
    std::string path;
    int32_t status = 0;
    if (!platform::runtime_socket_path(socket_name(Fname_raw), path, status)) {
        Flast_error = static_cast<uint32_t>(status);
        return false;
    }
    base::THRTimeout poll;
    // About twenty tries within the time-out: 15000 ms gives one every 750 ms. The lower bound of
    // 1 keeps a time-out below 20 ms from giving an interval of 0.
    const uint32_t interval = std::max<uint32_t>(timeout_ms / 20, 1);
    int32_t outcome = poll.poll_wait(
        [&](uintptr_t, uint32_t, int32_t& result) {
            int fd = platform::unix_connect(path, status);
            if (fd < 0) {
                Flast_error = static_cast<uint32_t>(status);
                // No socket yet, a stale one, or a full queue: try again.
                if (status != platform::ERROR_FILE_NOT_FOUND && status != platform::ERROR_CONNECTION_REFUSED &&
                    status != platform::ERROR_PIPE_BUSY)
                    result = -1;
                return;
            }
            platform::PeerCred cred;
            // Checked before a request is sent, so a process of another user that holds the socket
            // gets none of the data. This ends the polling, as trying again would meet the same
            // server.
            if (!platform::unix_peer_cred(fd, cred) || cred.uid != ::geteuid()) {
                platform::close_fd(fd);
                Flast_error = platform::ERROR_ACCESS_DENIED;
                ipc_log(ipc_log_kind::warning, "message client", "refused a server of another user");
                result = -1;
                return;
            }
            fd_ = fd;
            server_is_root_ = cred.uid == 0;
            result = 1;
        },
        timeout_ms, interval, 0);
    if (outcome == 1) {
        Fconnected = true;
        Flast_error = 0;
    }
    return Fconnected;
}

// Returns true when there was nothing to close and false when it closed a connection. It leaves
// Flast_error alone, so the reason for a failed exchange is kept.
bool TPipeClientUnix::disconnect() {
    std::lock_guard guard(Fsync);
    if (!Fconnected) return true;
    platform::close_fd(fd_);
    fd_ = -1;
    Fconnected = false;
    return false;
}

int32_t TPipeClientUnix::exchange(const void* msg_data, size_t size, TBytes& answer) {
    const auto limit = std::chrono::milliseconds(Fmessage_timeout);
    const bool bounded = Fmessage_timeout != kInfinite;
    auto deadline = Clock::now() + limit;
    int32_t code =
        send_frame(fd_, static_cast<const uint8_t*>(msg_data), size, -1, bounded ? &deadline : nullptr);
    if (code == 0) {
        // The answer gets a full limit of its own: with 3000 ms for each half, an exchange can
        // take about 6 s before it fails.
        deadline = Clock::now() + limit;
        code = recv_frame(fd_, answer, -1, bounded ? &deadline : nullptr);
    }
    // After a failure the connection may hold half a frame, or the answer may still arrive late
    // and be taken for the answer to the next request. Closing it makes the next send start on a
    // new one.
    if (code != 0) disconnect();
    Flast_error = static_cast<uint32_t>(code);
    return code;
}

// Connects when needed, within the connect time-out, and leaves the connection open for the next
// request.
bool TPipeClientUnix::send_message(const void* msg_data, int32_t data_size, TBytes& response_data) {
    std::lock_guard guard(Fsync);
    if (data_size <= 0) {  // an empty request would never be answered
        Flast_error = platform::ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!connect_within(Fconnect_timeout)) return false;
    return exchange(msg_data, static_cast<size_t>(data_size), response_data) == 0;
}

uint32_t TPipeClientUnix::send_message(const void* msg_data, int32_t data_size, void* response_data,
                                       uint32_t& response_size) {
    std::lock_guard guard(Fsync);
    if (data_size <= 0) return Flast_error = platform::ERROR_INVALID_PARAMETER;
    const bool was_connected = Fconnected;
    // Unlike the other overload, this one connects within the message time-out, and closes again
    // below what it opened itself. A connection that was open before the call stays open after a
    // success.
    if (!was_connected && !connect_within(Fmessage_timeout)) return Flast_error;
    TBytes answer;
    int32_t code = exchange(msg_data, static_cast<size_t>(data_size), answer);
    if (!was_connected) disconnect();
    if (code != 0) return static_cast<uint32_t>(code);
    // response_size brings in the room and takes out the bytes copied. With room for 64 and an
    // answer of 100, 64 are copied, response_size is 64 and ERROR_MORE_DATA is returned; the other
    // 36 are gone with the local answer. When the exchange fails, response_size is not touched.
    const size_t copied = std::min<size_t>(answer.size(), response_size);
    if (copied > 0) std::memcpy(response_data, answer.data(), copied);
    const bool fits = copied == answer.size();
    response_size = static_cast<uint32_t>(copied);
    return fits ? 0 : platform::ERROR_MORE_DATA;
}

bool TPipeClientUnix::send_message(const TBytes& msg_data, TBytes& response_data) {
    if (msg_data.empty()) return false;
    // The overload below takes the size as an int32_t; a larger one would not survive the cast.
    if (msg_data.size() > 0x7FFFFFFF) return false;
    return send_message(msg_data.data(), static_cast<int32_t>(msg_data.size()), response_data);
}

bool TPipeClientUnix::send_message(base::Stream& send_stream, base::Stream& recv_stream) {
    TBytes request;
    if (auto* mem = dynamic_cast<base::TMemoryStream*>(&send_stream)) {
        // A memory stream is sent from its current position to its end, without moving the
        // position. A position past the end is brought back to it, which gives an empty request
        // and so a return of false.
        const int64_t pos = std::clamp<int64_t>(mem->position(), 0, static_cast<int64_t>(mem->bytes().size()));
        request.assign(mem->bytes().begin() + pos, mem->bytes().end());
    } else {
        TBytes chunk(65536);
        for (;;) {
            int64_t n = send_stream.read(chunk.data(), static_cast<int64_t>(chunk.size()));
            if (n <= 0) break;
            request.insert(request.end(), chunk.begin(), chunk.begin() + n);
        }
    }
    TBytes answer;
    // recv_stream is written only after a whole answer has arrived, so a failure leaves it as it
    // was.
    if (!send_message(request, answer)) return false;
    if (!answer.empty()) recv_stream.write_buffer(answer.data(), static_cast<int64_t>(answer.size()));
    return true;
}

void TPipeClientUnix::send_message_async(const void* msg_data, int32_t data_size, TIPMessageResponse completion,
                                         bool /*src_by_ref*/) {
    // The request is copied here, by reference or not: the caller's memory
    // may change or go away as soon as this returns.
    TBytes copy;
    // With a size of 0 or less the pointer is not touched; the empty request then fails on the
    // background thread, and completion hears of it with ok false.
    if (data_size > 0) copy.assign(static_cast<const uint8_t*>(msg_data), static_cast<const uint8_t*>(msg_data) + data_size);
    send_message_async(copy, std::move(completion), false);
}

void TPipeClientUnix::send_message_async(const TBytes& msg_data, TIPMessageResponse completion, bool /*src_by_ref*/) {
    // The thread's own reference keeps the client alive until the send and its completion are
    // done. Each send has its own thread, and they queue for Fsync, so several sends need not go
    // out in the order of the calls.
    threads_.start([self = shared_from_this(), request = msg_data, completion = std::move(completion)] {
        TBytes answer;
        bool ok = self->send_message(request, answer);
        if (!completion) return;
        try {
            // Runs on the background thread after send_message has let go of Fsync, so completion
            // may use the client again. It is called for a failed send too.
            completion(self, answer, ok);
        } catch (const std::exception& e) {
            ipc_log(ipc_log_kind::error, "message client", std::string("send completion raised: ") + e.what());
        } catch (...) {
            ipc_log(ipc_log_kind::error, "message client", "send completion raised");
        }
    });
}

}  // namespace

std::shared_ptr<IPipeServer> new_pipe_server(const std::string& aName) {
    // A server without a name gets a random one; name() returns it, to be passed on to the
    // clients.
    return std::make_shared<TpipeServerUnix>(aName.empty() ? new_guid_text() : aName);
}

std::shared_ptr<IPipeClient> new_pipe_client(const std::string& aName) {
    // Nothing is connected yet: the first send does that, or a call to connect. Shared ownership
    // is needed because background sends take a reference to the client.
    return std::make_shared<TPipeClientUnix>(aName);
}

bool pipe_server_runs(const std::string& aName) {
    std::string path;
    int32_t status = 0;
    if (!platform::runtime_socket_path(socket_name(aName), path, status)) return false;
    // Looks at the server's lock instead of connecting, so the question takes no connection slot,
    // and a socket file left behind does not count as a running server.
    return platform::lock_file_is_held(platform::unix_socket_lock_path(path));
}

}  // namespace orvid::proc
