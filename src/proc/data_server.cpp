/*
 * Runs a local byte-stream server on a Unix socket and passes what its clients send to registered
 * sinks. start() takes the socket and its lock file and launches one listener thread; that thread
 * accepts clients, puts each into the pool and, when a data sink is set, has a further thread read
 * from it. A connection that ends takes itself out of the pool and is then reported to the server
 * sink. Each object has its own mutex, and sinks are called with neither held, so they may call
 * back. Wake-up flags end blocking waits, and a condition variable tells callers about state
 * changes.
 */
#include "proc/data_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"
#include "platform/unix_socket.h"
#include "proc/guid_text.h"
#include "proc/ipc_log.h"
#include "proc/ipc_threads.h"

namespace orvid::proc {

namespace {

// Also the upper limit for the instance count: at this value the pool size is not checked at all,
// and it caps the listen backlog.
constexpr uint32_t kUnlimitedInstances = 255;
// Recorded as the connection's error when a data sink throws something other than EAbort.
constexpr uint32_t kErrorGenFailure = 31;
// The shortest wait of the listener. A connect timeout below it does not count as configured and
// so does not end an idle server.
constexpr uint32_t kMinWaitMs = 100;
const char kBusyMessage[] = "Can't set this while pipe server is running";

class TNamedPipeServer;

// One accepted client. It refers to its server weakly while the server's pool holds it strongly,
// so the two do not keep each other alive. A running data_loop holds a further reference, which is
// why the descriptor can be left to the destructor.
class TNamedPipeConnection final : public INamedPipeConnection,
                                   public std::enable_shared_from_this<TNamedPipeConnection> {
public:
    // Takes ownership of fd; from here on only the destructor closes it.
    TNamedPipeConnection(std::weak_ptr<TNamedPipeServer> server, int fd, int32_t chunk)
        : Fserver(std::move(server)), FPipe(fd), chunk_(static_cast<size_t>(chunk)) {}
    ~TNamedPipeConnection() override { platform::close_fd(FPipe); }

    std::shared_ptr<INamedPipeServer> server() override;
    uint32_t last_error() override {
        std::shared_lock lock(FMrew);
        return Flast_error;
    }
    void close() override;
    uint32_t read(base::TBytes& data, uint32_t len) override;
    uint32_t write(const base::TBytes& data, uint32_t len) override;
    void register_data_sink(std::shared_ptr<INamedPipeDataSink> aSink) override;
    // Whether its reading can be stopped (its wake-up flag was made); why not.
    bool can_stop() const { return FShutdown.valid(); }
    int stop_error() const { return FShutdown.error(); }

private:
    void data_loop();
    void set_last_error(uint32_t code);

    std::weak_ptr<TNamedPipeServer> Fserver;
    std::shared_ptr<INamedPipeDataSink> Fdata_sink;
    // Guards the sink, the server reference, closed_ and the last error. It is not recursive, so
    // methods release it before they call close() or the server.
    std::shared_mutex FMrew;
    int FPipe;
    // Goes from false to true once and keeps a second close() from reporting the connection again.
    bool closed_ = false;
    platform::WakeEvent FShutdown;
    uint32_t Flast_error = 0;
    size_t chunk_;
};

class TNamedPipeServer final : public INamedPipeServer, public std::enable_shared_from_this<TNamedPipeServer> {
public:
    // A path that cannot be made does not throw here: the status is kept, and start() fails with
    // it.
    TNamedPipeServer(std::string name, uint32_t max_instances, int32_t buffer_size)
        : Fname(std::move(name)), Fmax_instances(max_instances), Fbuffer_size(buffer_size) {
        int32_t status = 0;
        if (!platform::runtime_socket_path(Fname, socket_path_, status)) path_status_ = status;
    }
    ~TNamedPipeServer() override;

    int32_t buffer_size() override { return read_locked(Fbuffer_size); }
    EPipeDirection direction() override { return read_locked(Fdirection); }
    uint32_t last_error() override { return read_locked(Flast_error); }
    uint32_t max_instances() override { return read_locked(Fmax_instances); }
    uint32_t max_total_connections() override { return read_locked(Fmax_total_connections); }
    EPipeMode mode() override { return read_locked(Fmode); }
    std::string name() override { return read_locked(Fname); }
    std::string path() override { return "unix:" + read_locked(socket_path_); }
    uint32_t nb_connections() override {
        std::shared_lock lock(FMrew);
        return static_cast<uint32_t>(Fcnx_pool.size());
    }
    bool running() override {
        std::shared_lock lock(FMrew);
        return Fstate == pipeserverstate_starting || Fstate == pipeserverstate_running;
    }
    int32_t total_connections() override { return read_locked(Ftotal_connections); }
    void set_buffer_size(int32_t Value) override { set_idle(Fbuffer_size, std::max<int32_t>(Value, 512)); }
    void set_direction(EPipeDirection Value) override { set_idle(Fdirection, Value); }
    void set_max_instances(uint32_t Value) override { set_idle(Fmax_instances, Value); }
    void set_mode(EPipeMode Value) override { set_idle(Fmode, Value); }
    void set_max_total_connections(uint32_t Value) override { set_live(Fmax_total_connections, Value); }
    uint32_t connect_timeout() override { return read_locked(Fconnect_timeout); }
    void set_connect_timeout(uint32_t Value) override { set_live(Fconnect_timeout, Value); }
    void register_server_sink(std::shared_ptr<INamedPipeServerSink> aSink) override {
        std::unique_lock lock(FMrew);
        // The swap leaves the former sink in the parameter, which is destroyed after the lock, so
        // a sink's destructor does not run while the mutex is held.
        Fserver_sink.swap(aSink);
    }
    void register_data_sink(std::shared_ptr<INamedPipeDataSink> aSink) override {
        std::unique_lock lock(FMrew);
        // Affects clients accepted from now on; connections already served keep the sink they were
        // given.
        Fdata_sink.swap(aSink);
    }
    bool start(bool WaitForAcceptableConnection) override;
    bool stop(bool WaitForServerStopped) override;
    bool WaitUntilNoClient(int32_t min_total) override;

    // Called by a connection once it has closed.
    void connection_closed(const std::shared_ptr<TNamedPipeConnection>& connection);
    TIpcThreads& threads() { return threads_; }

private:
    // Returns a copy made under the shared lock, since a reference could be read while a setter
    // writes the field.
    template <typename T>
    T read_locked(const T& field) {
        std::shared_lock lock(FMrew);
        return field;
    }
    // For settings that must not change during a run. They can be set again once the server has
    // stopped or failed.
    template <typename T>
    void set_idle(T& field, T value) {
        std::unique_lock lock(FMrew);
        if (Fstate == pipeserverstate_starting || Fstate == pipeserverstate_running ||
            Fstate == pipeserverstate_stopping)
            throw ENamedPipeServerError(kBusyMessage);
        field = value;
    }
    // For settings that may change during a run. The new value is stored before the signal is set,
    // so the woken listener reads it at its loop head; an unchanged value wakes nobody.
    template <typename T>
    void set_live(T& field, T value) {
        {
            std::unique_lock lock(FMrew);
            if (field == value) return;
            field = value;
        }
        Fsignal.set();
    }

    void listen_loop(int listen_fd, int lock_fd);
    // refused means that one client was turned away and the listener goes on; failed makes it give
    // up.
    enum class Pending : uint8_t { taken, refused, none, failed };
    // Accepts one queued client (none: nobody waits; failed: code is set).
    Pending take_pending(int listen_fd, uint32_t& code);
    bool total_reached();
    // Serves the accepted fd; false (fd closed, code set) when it cannot be.
    bool accept_connection(int fd, uint32_t& code);
    void notify_server(void (INamedPipeServerSink::*what)(), const char* label);

    std::string Fname;
    EPipeDirection Fdirection = pipedirection_duplex;
    EPipeMode Fmode = pipemode_byte;
    uint32_t Fmax_instances;
    uint32_t Fmax_total_connections = 0;
    uint32_t Fconnect_timeout = 60000;
    int32_t Fbuffer_size;
    std::shared_mutex FMrew;
    std::condition_variable_any changed_;  // state, accept flag, pool and stop flag
    int32_t Ftotal_connections = 0;
    uint32_t Flast_error = 0;
    EPipeServerState Fstate = pipeserverstate_stopped;
    platform::WakeEvent Fsignal;
    // Distinct from Fstate: it turns true only after the sink's server_stopped has returned, and
    // that is the moment stop() waits for.
    bool Fserver_stopped = true;
    // True only while the listener waits for a client. It is false while one is being accepted, so
    // that WaitUntilNoClient does not mistake that gap for an idle server.
    bool Fcnx_accept = false;
    std::vector<std::shared_ptr<TNamedPipeConnection>> Fcnx_pool;
    std::shared_ptr<INamedPipeServerSink> Fserver_sink;
    std::shared_ptr<INamedPipeDataSink> Fdata_sink;
    std::string socket_path_;
    int32_t path_status_ = 0;
    TRegisteredThread listener_;
    TIpcThreads threads_;
};

// ---- connection ----------------------------------------------------------

std::shared_ptr<INamedPipeServer> TNamedPipeConnection::server() {
    std::shared_lock lock(FMrew);
    return Fserver.lock();
}

// Ends the connection from any thread and may be called repeatedly. Setting FShutdown ends a wait
// in read, write or data_loop. The server is told after the lock is released, because
// connection_closed takes the server's mutex and calls a sink that may use this connection again.
void TNamedPipeConnection::close() {
    std::shared_ptr<TNamedPipeServer> server;
    {
        std::unique_lock lock(FMrew);
        FShutdown.set();
        Fdata_sink.reset();
        server = Fserver.lock();
        Fserver.reset();
        if (closed_) return;
        closed_ = true;
        // The descriptor itself is closed by the destructor, once no thread
        // can still be reading it; shutting it down wakes the peer now.
        ::shutdown(FPipe, SHUT_RDWR);
    }
    if (server) server->connection_closed(shared_from_this());
}

// A non-zero code also closes the connection, so an error in read, write or data_loop leads to the
// report to the server without further steps by the caller.
void TNamedPipeConnection::set_last_error(uint32_t code) {
    bool close_now;
    {
        std::unique_lock lock(FMrew);
        Flast_error = code;
        close_now = code != 0 && !closed_;
    }
    if (close_now) close();
}

// Blocks until something arrives, then returns it without waiting for the rest: with len 4096 and
// 100 bytes pending, data is cut to 100. A result of 0 for a non-zero len means that the
// connection has failed or ended and is now closed.
uint32_t TNamedPipeConnection::read(base::TBytes& data, uint32_t len) {
    data.resize(len);
    size_t got = 0;
    int32_t code = 0;
    while (got == 0 && len > 0) {
        auto w = platform::wait_socket(FPipe, false, FShutdown.fd(), -1);
        if (w == platform::SocketWait::woken) {
            code = platform::ERROR_CANCELLED;
            break;
        }
        ptrdiff_t n = platform::socket_read(FPipe, data.data(), len);
        if (n > 0) {
            got = static_cast<size_t>(n);
        } else if (n == 0) {
            // The peer's regular end of stream is recorded as an error too, which is what closes
            // this side.
            code = platform::ERROR_BROKEN_PIPE;
            break;
        } else if (errno != EAGAIN) {
            code = platform::status_from_errno(errno);
            break;
        }
    }
    data.resize(got);
    if (code != 0) set_last_error(static_cast<uint32_t>(code));
    return static_cast<uint32_t>(got);
}

// Sends the whole of len, capped to the size of data, or returns 0, even if part of it has already
// gone out. If the socket takes 4096 of 10000 bytes, the next round continues at offset 4096 with
// 5904 left.
uint32_t TNamedPipeConnection::write(const base::TBytes& data, uint32_t len) {
    len = std::min<uint32_t>(len, static_cast<uint32_t>(data.size()));
    size_t done = 0;
    while (done < len) {
        auto w = platform::wait_socket(FPipe, true, FShutdown.fd(), -1);
        if (w == platform::SocketWait::woken) {
            set_last_error(platform::ERROR_CANCELLED);
            return 0;
        }
        ptrdiff_t n = platform::socket_write(FPipe, data.data() + done, len - done);
        if (n < 0 && errno != EAGAIN) {
            set_last_error(static_cast<uint32_t>(platform::status_from_errno(errno)));
            return 0;
        }
        if (n > 0) done += static_cast<size_t>(n);
    }
    return len;
}

// The first sink starts the reading thread, a replacement is picked up by the running thread at
// its next chunk, and a null sink stops the reading, after which data_loop closes the connection.
void TNamedPipeConnection::register_data_sink(std::shared_ptr<INamedPipeDataSink> aSink) {
    std::shared_ptr<TNamedPipeServer> server;
    {
        std::unique_lock lock(FMrew);
        // Also covers a server without a data sink: null meets null, so neither is a thread
        // started nor the stop flag set, and the connection stays usable through read and write.
        if (aSink == Fdata_sink) return;
        bool was_empty = !Fdata_sink;
        Fdata_sink = std::move(aSink);
        if (!Fdata_sink) {
            FShutdown.set();
            return;
        }
        if (!was_empty || closed_) return;
        // A flag left set by an earlier removal of the sink would end the new thread at its first
        // wait.
        FShutdown.reset();
        server = Fserver.lock();
    }
    if (!server) return;
    // The captured pointer keeps the connection, and with it the descriptor, alive until the loop
    // has returned.
    server->threads().start([self = shared_from_this()] { self->data_loop(); });
}

// Body of a connection's reading thread: waits, reads at most chunk_ bytes and passes them to the
// sink, one chunk after the other. Chunks follow what the socket delivers, not the writes of the
// client, so a sink has to find message borders itself. Each way out of the loop sets a code, and
// the code closes the connection.
void TNamedPipeConnection::data_loop() {
    base::TBytes buffer;
    uint32_t code = 0;
    for (;;) {
        auto w = platform::wait_socket(FPipe, false, FShutdown.fd(), -1);
        if (w == platform::SocketWait::woken) {
            code = platform::ERROR_CANCELLED;
            break;
        }
        if (w == platform::SocketWait::failed) {
            code = platform::ERROR_OPERATION_ABORTED;
            break;
        }
        // The buffer was cut to the received count in the previous round and needs its full size
        // again.
        buffer.resize(chunk_);
        ptrdiff_t n = platform::socket_read(FPipe, buffer.data(), buffer.size());
        if (n == 0) {
            code = platform::ERROR_BROKEN_PIPE;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN) continue;
            code = static_cast<uint32_t>(platform::status_from_errno(errno));
            break;
        }
        buffer.resize(static_cast<size_t>(n));
        std::shared_ptr<INamedPipeDataSink> sink;
        {
            std::shared_lock lock(FMrew);
            // The copy keeps the sink alive during the call even if it is replaced meanwhile, and
            // lets it run without the lock, so it may call close() on this connection.
            sink = Fdata_sink;
        }
        if (!sink) {
            code = platform::ERROR_OPERATION_ABORTED;
            break;
        }
        std::shared_ptr<INamedPipeConnection> self = shared_from_this();
        try {
            sink->data_received(self, buffer);
        } catch (const base::EAbort&) {
            // EAbort is the sink's way to end the connection without an entry in the log.
            code = platform::ERROR_OPERATION_ABORTED;
            break;
        } catch (const std::exception& e) {
            ipc_log(ipc_log_kind::error, "data server connection", std::string("data sink raised: ") + e.what());
            code = kErrorGenFailure;
            break;
        } catch (...) {
            ipc_log(ipc_log_kind::error, "data server connection", "data sink raised");
            code = kErrorGenFailure;
            break;
        }
    }
    // Closing calls the server sink's client_disconnected on this thread; an exception from it
    // must not leave the thread function.
    try {
        set_last_error(code);
    } catch (const std::exception& e) {
        ipc_log(ipc_log_kind::error, "data server connection", std::string("client_disconnected raised: ") + e.what());
    } catch (...) {
        ipc_log(ipc_log_kind::error, "data server connection", "client_disconnected raised");
    }
}

// ---- server ----------------------------------------------------------------

TNamedPipeServer::~TNamedPipeServer() {
    // The listener uses this object through a plain pointer, so it has to be finished before the
    // members go. stop() does not wait if the listener has already set its final state, and the
    // join covers what that thread still does after it.
    stop(true);
    listener_.join();  // let go when this runs on the listener itself
    std::vector<std::shared_ptr<TNamedPipeConnection>> live;
    {
        std::unique_lock lock(FMrew);
        live = Fcnx_pool;
    }
    // The loops have to be ended before join_all, which would otherwise wait for clients to hang
    // up. The weak references to this server have expired by now, so these closes neither change
    // the pool nor reach client_disconnected.
    for (auto& c : live) c->close();
    threads_.join_all();
}

void TNamedPipeServer::notify_server(void (INamedPipeServerSink::*what)(), const char* label) {
    std::shared_ptr<INamedPipeServerSink> sink;
    {
        std::shared_lock lock(FMrew);
        sink = Fserver_sink;
    }
    if (!sink) return;
    try {
        ((*sink).*what)();
    } catch (...) {
        ipc_log(ipc_log_kind::warning, "data server", std::string(label) + " raised; ignored");
    }
}

// Returns true when the server is already starting or running, and false while a stop is in
// progress. A failure is not thrown: it sets the error state and last_error(), and a later call
// may try again.
bool TNamedPipeServer::start(bool WaitForAcceptableConnection) {
    std::unique_lock lock(FMrew);
    if (Fstate == pipeserverstate_starting || Fstate == pipeserverstate_running) return true;
    if (Fstate == pipeserverstate_stopping) return false;
    if (listener_.joinable()) {
        // The previous listener has left its loop but takes the lock once more
        // on its way out: join it without holding the lock.
        TRegisteredThread previous = std::move(listener_);
        lock.unlock();
        previous.join();
        lock.lock();
        // The lock was open during the join, so another caller may have started the server, or
        // even started and ended it, which leaves a joinable listener_ behind.
        if (Fstate == pipeserverstate_starting || Fstate == pipeserverstate_running) return true;
        if (Fstate == pipeserverstate_stopping || listener_.joinable()) return false;
    }
    Ftotal_connections = 0;
    Fcnx_pool.clear();
    Flast_error = 0;
    int32_t status = path_status_;
    // Without its wake-up flag the listener could never be stopped.
    if (status == 0 && !Fsignal.valid()) status = platform::status_from_errno(Fsignal.error());
    int lock_fd = -1;
    int listen_fd = -1;
    if (status == 0) {
        // Clients queue here until the listener accepts them. An instance count of 0 still gives a
        // backlog of 1.
        int backlog = static_cast<int>(std::clamp<uint32_t>(Fmax_instances, 1, kUnlimitedInstances));
        listen_fd = platform::unix_listen_exclusive(socket_path_, backlog, lock_fd, status);
    }
    if (listen_fd < 0) {
        Fstate = pipeserverstate_error;
        Flast_error = static_cast<uint32_t>(status);
        ipc_log(ipc_log_kind::error, "data server", "cannot listen on " + socket_path_ + ": " +
                                                        platform::status_text(status));
        return false;
    }
    Fstate = pipeserverstate_starting;
    Fsignal.reset();
    // Both flags are set before the thread exists; left over from the previous run,
    // Fserver_stopped would end the wait below at once.
    Fcnx_accept = false;
    Fserver_stopped = false;
    listener_ = TRegisteredThread([this, listen_fd, lock_fd] { listen_loop(listen_fd, lock_fd); },
                                  TThreadExit::leave_running);
    if (!WaitForAcceptableConnection) return true;
    const auto wait = std::chrono::milliseconds(Fconnect_timeout);
    // The wait releases the lock, which the listener needs to get going. False means that the
    // listener ended first or that the time ran out; in the latter case it keeps running and the
    // server may still become ready.
    return changed_.wait_for(lock, wait, [this] { return Fcnx_accept || Fserver_stopped; }) && Fcnx_accept;
}

// Body of the listener thread, which owns both descriptors. It accepts clients until a stop, an
// idle timeout, the connection total or an error ends it, then gives up the socket, sets the final
// state, tells the sink and wakes the waiters, in that order.
void TNamedPipeServer::listen_loop(int listen_fd, int lock_fd) {
    notify_server(&INamedPipeServerSink::server_started, "server_started");
    uint32_t code = 0;
    {
        std::unique_lock lock(FMrew);
        // stop() may have been called during server_started; writing the running state without
        // this test would lose that request.
        if (Fstate == pipeserverstate_starting) Fstate = pipeserverstate_running;
    }
    bool stopping = false;
    for (;;) {
        uint32_t timeout;
        {
            std::unique_lock lock(FMrew);
            if (Fstate == pipeserverstate_stopping) {
                stopping = true;
                break;
            }
            timeout = Fconnect_timeout;
            Fcnx_accept = true;
        }
        changed_.notify_all();
        // With a timeout of 5000 the server ends after 5 seconds without a client if the pool is
        // empty. With 0 it waits in steps of 100 ms and goes on after each. The upper clamp keeps
        // the value positive as an int, because -1 would mean no limit.
        const bool configured = timeout >= kMinWaitMs;
        auto w = platform::wait_socket(listen_fd, false, Fsignal.fd(),
                                       static_cast<int>(std::min<uint32_t>(std::max(timeout, kMinWaitMs), 0x7FFFFFFF)));
        {
            std::unique_lock lock(FMrew);
            Fcnx_accept = false;
        }
        if (w == platform::SocketWait::woken) {
            // Reset before the loop head reads the state. stop() and the live setters write their
            // value first and set the flag afterwards, so a change that comes after this reset
            // wakes the next wait.
            Fsignal.reset();
            continue;  // stopping, or a setting changed: the loop head decides
        }
        if (w == platform::SocketWait::timeout) {
            std::shared_lock lock(FMrew);
            // Open connections keep the listener going; each further wait starts with the full
            // timeout.
            if (configured && Fcnx_pool.empty()) {
                code = platform::ERROR_TIMEOUT;
                break;
            }
            continue;
        }
        if (w == platform::SocketWait::failed) {
            code = static_cast<uint32_t>(platform::status_from_errno(errno));
            break;
        }
        if (take_pending(listen_fd, code) == Pending::failed) break;
        // Leaves with code 0, so the server counts as stopped, not failed. Clients already
        // accepted are still served by their own threads.
        if (total_reached()) break;
    }
    // A client that connected before the stop was asked is served: its bytes
    // were written for this server, and a writer that has already ended
    // (ffmpeg at the end of its run) cannot send them again.
    if (stopping) {
        uint32_t ignored = 0;
        for (;;) {
            if (total_reached()) break;
            const Pending p = take_pending(listen_fd, ignored);
            if (p == Pending::none || p == Pending::failed) break;
        }
    }
    // Closing and removing the socket before the lock is released: a new
    // server of the name can only bind once this one is gone.
    platform::close_fd(listen_fd);
    platform::remove_path(socket_path_);
    platform::lock_file_release(lock_fd);
    {
        std::unique_lock lock(FMrew);
        Flast_error = code;
        // An idle timeout has a non-zero code and therefore also ends in the error state.
        Fstate = code != 0 ? pipeserverstate_error : pipeserverstate_stopped;
        Fcnx_accept = false;
    }
    if (code != 0)
        ipc_log(ipc_log_kind::info, "data server", "listener of " + Fname + " ended: " + std::to_string(code));
    notify_server(&INamedPipeServerSink::server_stopped, "server_stopped");
    {
        std::unique_lock lock(FMrew);
        // Comes after server_stopped, so whoever waits in stop() returns only when the sink has
        // been told.
        Fserver_stopped = true;
    }
    changed_.notify_all();
}

// Takes one client from the queue and either serves it or turns it away by closing its descriptor.
// code is written only for the result failed.
TNamedPipeServer::Pending TNamedPipeServer::take_pending(int listen_fd, uint32_t& code) {
    int32_t status = 0;
    int fd = platform::unix_accept(listen_fd, status);
    if (fd < 0) {
        // An empty queue is a normal outcome: it ends the draining after a stop and sends the main
        // loop back to its wait.
        if (status == platform::ERROR_NO_DATA) return Pending::none;
        code = static_cast<uint32_t>(status);
        return Pending::failed;
    }
    if (!platform::unix_peer_is_same_user(fd)) {
        platform::close_fd(fd);
        ipc_log(ipc_log_kind::warning, "data server", "refused a client of another user on " + socket_path_);
        return Pending::refused;
    }
    bool full;
    {
        std::shared_lock lock(FMrew);
        // With a limit of 2 and two pooled connections, a third client is accepted and closed at
        // once, so it sees the end of the stream instead of waiting in the queue. A limit of 0
        // counts as 1.
        full = Fmax_instances < kUnlimitedInstances && Fcnx_pool.size() >= std::max<uint32_t>(Fmax_instances, 1);
    }
    if (full) {
        platform::close_fd(fd);
        ipc_log(ipc_log_kind::warning, "data server", "all connections busy; refused a client");
        return Pending::refused;
    }
    return accept_connection(fd, code) ? Pending::taken : Pending::failed;
}

// A maximum of 0 means no limit. Refused clients are not counted, since only accept_connection
// raises the total.
bool TNamedPipeServer::total_reached() {
    std::shared_lock lock(FMrew);
    return Fmax_total_connections > 0 && static_cast<uint32_t>(Ftotal_connections) >= Fmax_total_connections;
}

bool TNamedPipeServer::accept_connection(int fd, uint32_t& code) {
    std::shared_ptr<INamedPipeServerSink> server_sink;
    std::shared_ptr<INamedPipeDataSink> data_sink;
    std::shared_ptr<TNamedPipeConnection> connection;
    {
        std::unique_lock lock(FMrew);
        // The connection owns fd from this line on, so leaving early closes it through the
        // destructor.
        connection = std::make_shared<TNamedPipeConnection>(weak_from_this(), fd, Fbuffer_size);
        if (!connection->can_stop()) {
            // A connection that could not be stopped is not served: the
            // server fails with the system's reason (its socket is closed
            // with the connection).
            code = static_cast<uint32_t>(platform::status_from_errno(connection->stop_error()));
            return false;
        }
        Fcnx_pool.push_back(connection);
        ++Ftotal_connections;
        server_sink = Fserver_sink;
        data_sink = Fdata_sink;
    }
    changed_.notify_all();
    if (server_sink) {
        try {
            // Called before the server's data sink is registered, so the server sink learns of a
            // client before that client's first data is delivered. An exception is logged, and the
            // client is served all the same.
            server_sink->client_connected(connection);
        } catch (const std::exception& e) {
            ipc_log(ipc_log_kind::error, "data server", std::string("client_connected raised: ") + e.what());
        } catch (...) {
            ipc_log(ipc_log_kind::error, "data server", "client_connected raised");
        }
    }
    connection->register_data_sink(std::move(data_sink));
    return true;
}

// Only the caller that removes the connection from the pool reports it, so a client is not
// reported as disconnected twice. An exception of the sink passes through to whoever called
// close().
void TNamedPipeServer::connection_closed(const std::shared_ptr<TNamedPipeConnection>& connection) {
    std::shared_ptr<INamedPipeServerSink> sink;
    bool found = false;
    {
        std::unique_lock lock(FMrew);
        auto it = std::find(Fcnx_pool.begin(), Fcnx_pool.end(), connection);
        if (it != Fcnx_pool.end()) {
            Fcnx_pool.erase(it);
            found = true;
            sink = Fserver_sink;
        }
    }
    changed_.notify_all();
    if (found && sink) sink->client_disconnected(connection);
}

// Asks the listener to end and returns false when the server is not active. A server that is
// already stopping is accepted, so a second caller can wait as well. Connections stay open. Do not
// ask for the wait from server_started or client_connected: they run on the listener thread, which
// would then wait for itself.
bool TNamedPipeServer::stop(bool WaitForServerStopped) {
    {
        std::unique_lock lock(FMrew);
        if (Fstate != pipeserverstate_starting && Fstate != pipeserverstate_running &&
            Fstate != pipeserverstate_stopping)
            return false;
        Fstate = pipeserverstate_stopping;
    }
    Fsignal.set();
    if (WaitForServerStopped) {
        std::unique_lock lock(FMrew);
        changed_.wait(lock, [this] { return Fserver_stopped; });
    }
    return true;
}

// Waits without a time limit until the server is idle and has served at least min_total clients
// since its start. With min_total 1 it does not return before the first client has come and gone.
// True means that the server is still active.
bool TNamedPipeServer::WaitUntilNoClient(int32_t min_total) {
    std::unique_lock lock(FMrew);
    auto active = [this] { return Fstate == pipeserverstate_starting || Fstate == pipeserverstate_running; };
    changed_.wait(lock, [&] {
        return !active() || (Fcnx_accept && Fcnx_pool.empty() && Ftotal_connections >= min_total);
    });
    if (active()) return true;
    // The server has ended, but clients accepted earlier may still be sending, so this waits for
    // the last of them before it returns false.
    changed_.wait(lock, [this] { return Fcnx_pool.empty(); });
    return false;
}

}  // namespace

std::shared_ptr<INamedPipeServer> new_named_pipe_server(const std::string& aName, int32_t aMaxInstances,
                                                        int32_t aBufferSize) {
    // Counts of 0 or less become 1, and 300 becomes 255, which lifts the limit. A buffer size of
    // 100 is raised to 512, the same lower bound as in set_buffer_size.
    uint32_t instances = aMaxInstances <= 0 ? 1 : std::min<uint32_t>(static_cast<uint32_t>(aMaxInstances), kUnlimitedInstances);
    int32_t buffer = std::clamp<int32_t>(aBufferSize, 512, 1048576);
    return std::make_shared<TNamedPipeServer>(aName.empty() ? new_guid_text() : aName, instances, buffer);
}

}  // namespace orvid::proc
