// src/proc/message_channel.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/core_interfaces.h"  // TWaitResult
#include "base/stream.h"

namespace orvid::proc {

// A local request/answer channel between processes of one user. The server
// listens on the socket "YUQPIPE_" + name in the per-user runtime folder and
// serves each client on a thread of its own; each request and each answer is
// one message, sent as a 4-byte little-endian length followed by the bytes,
// so a message of any size arrives whole. While it runs the server holds an
// exclusive lock on the lock file beside its socket: only one server of a
// name runs (a second one fails to start with ERROR_ALREADY_EXISTS), and any
// process can test whether one runs (pipe_server_runs). Peers of another user
// are refused on both sides.
//
// Status values (platform/sys_error.h): ERROR_FILE_NOT_FOUND no server,
// ERROR_BROKEN_PIPE the other end closed, ERROR_ALREADY_EXISTS a server of the
// name runs, ERROR_PIPE_BUSY every connection slot of the server is busy,
// ERROR_CANCELLED shut-down, ERROR_TIMEOUT no answer within the time-out.

class IPipeServer;
class IPipeClient;

// A message handler: on entry iobuff holds the request; the handler leaves
// the answer there (empty: nothing is written back). Setting stop ends the
// connection without an answer and shuts the whole server down.
using TPipeMessageCallb = std::function<void(const std::shared_ptr<IPipeServer>& Sender, int32_t InstanceID,
                                             int32_t MessageID, base::TBytes& iobuff, bool& stop)>;
// The same, bound to an object's method (the second handler slot).
using TPipeMessageEvent = TPipeMessageCallb;
// Called on the background thread when an asynchronous send ends.
using TIPMessageResponse =
    std::function<void(const std::shared_ptr<IPipeClient>& client, const base::TBytes& answer, bool success)>;

// Told of the server's life. Called on the server's threads without its lock.
class IpipeServerNotificationSink {
public:
    virtual ~IpipeServerNotificationSink() = default;
    virtual void on_server_started() = 0;
    virtual void on_server_stopped() = 0;
    virtual void on_client_connected(int32_t InstanceID) = 0;
    virtual void on_client_disconnected(int32_t InstanceID) = 0;
    virtual void on_message(int32_t InstanceID, int32_t MessageID, base::TBytes& iobuff, bool& stop) = 0;
};

// Thread-safe. Handlers run on the connection threads, several at a time.
// A live connection keeps its server object alive; stop ends them all.
// initial_buffer_size and socket_dir are kept for callers but do not change
// the socket (messages are read whole, whatever their size).
// A handler that raises gets its message refused (the connection ends without
// an answer, so the client is not left waiting) and stays registered.
class IPipeServer {
public:
    virtual ~IPipeServer() = default;
    virtual std::string socket_dir() = 0;  // stored only
    virtual std::string name() = 0;
    virtual bool running() = 0;
    // Connections served at once (4). When all are taken, the connection
    // that has waited longest for a request gives way to the new client;
    // when every one is busy with a request the new client is refused and
    // the server goes on listening.
    virtual uint8_t max_instances() = 0;
    virtual int32_t initial_buffer_size() = 0;
    virtual uint32_t last_error() = 0;
    virtual TPipeMessageCallb OnMessageCallb() = 0;
    virtual TPipeMessageEvent OnMessageEvent() = 0;
    virtual uint8_t nb_instances() = 0;
    // Also the deadline of the server's reads and writes: a connection that
    // sends nothing for this long, or takes longer to send a request or to
    // take its answer, is dropped (read when the connection is made).
    virtual uint32_t inactivity_timeout() = 0;
    virtual void set_initial_buffer_size(int32_t Value) = 0;  // below 1024 gives 1024
    virtual void set_OnMessageCallb(TPipeMessageCallb Value) = 0;
    virtual void set_OnMessageEvent(TPipeMessageEvent Value) = 0;
    virtual void set_inactivity_timeout(uint32_t Value) = 0;  // below 100 gives 100
    virtual void set_last_error(uint32_t code) = 0;
    virtual void set_socket_dir(const std::string& Value) = 0;
    // Takes the name's lock and listens; false with last_error
    // ERROR_ALREADY_EXISTS when another server of the name runs, another
    // status when the socket cannot be made. True at once when already
    // running.
    virtual bool start() = 0;
    // Asks the listener and every connection to end and waits up to
    // WaitClientTimeout ms for the listener: wrSignaled when it ended,
    // wrTimeout when not yet, wrError when the server was not running.
    virtual base::TWaitResult stop(uint32_t WaitClientTimeout) = 0;
    // wrSignaled: the server stopped; wrTimeout: shut-down was asked;
    // wrAbandoned: idle (no connection: at once when the last one leaves, or
    // with until_timeout after a whole inactivity time-out without one).
    virtual base::TWaitResult wait_idle(bool until_timeout) = 0;
    // The server holds a counted reference: an owner that is its own sink
    // registers nullptr when done.
    virtual void RegisterNotificationSink(std::shared_ptr<IpipeServerNotificationSink> notif) = 0;
};

// Thread-safe: the sends of one client are serialised.
class IPipeClient {
public:
    virtual ~IPipeClient() = default;
    virtual uint32_t error() = 0;
    virtual bool connected() = 0;
    virtual bool server_is_root() = 0;
    virtual std::string name() = 0;
    virtual uint32_t connect_timeout() = 0;
    virtual uint32_t message_timeout() = 0;
    virtual void set_connect_timeout(uint32_t Value) = 0;
    virtual void set_message_timeout(uint32_t Value) = 0;
    // True when a server of the name runs now. Does not connect.
    virtual bool find_server() = 0;
    // Connects, trying again every connect_timeout / 20 ms (at least 1)
    // while no server listens, until connect_timeout passes. Overlaped is
    // accepted for compatibility; every connection can be waited on.
    virtual bool connect(bool Overlaped) = 0;
    // True when it was not connected.
    virtual bool disconnect() = 0;
    // Sends one request and waits at most message_timeout for the answer
    // (and as long again for the request to be taken); the answer goes into
    // a caller's buffer of response_size bytes. 0, 234 when the answer did
    // not fit (the buffer holds its first part), or the failure's status.
    // Not connected: connects for this exchange only.
    virtual uint32_t send_message(const void* msg_data, int32_t data_size, void* response_data,
                                  uint32_t& response_size) = 0;
    // An empty request returns false and sends nothing.
    virtual bool send_message(const base::TBytes& msg_data, base::TBytes& response_data) = 0;
    // The request is send_stream from its position to its end; the answer is
    // written into recv_stream at its position.
    virtual bool send_message(base::Stream& send_stream, base::Stream& recv_stream) = 0;
    // The core form: connects (and stays connected) when needed. On failure
    // error() holds the status and the connection is closed, so a late
    // answer can never be taken for the next one.
    virtual bool send_message(const void* msg_data, int32_t data_size, base::TBytes& response_data) = 0;
    // Send in the background; completion runs on that thread. The request
    // is copied before the call returns (src_by_ref included), so the
    // caller's memory is free at once.
    virtual void send_message_async(const void* msg_data, int32_t data_size, TIPMessageResponse completion,
                                    bool src_by_ref) = 0;
    virtual void send_message_async(const base::TBytes& msg_data, TIPMessageResponse completion,
                                    bool src_by_ref) = 0;
};

// An empty name takes a fresh GUID text.
std::shared_ptr<IPipeServer> new_pipe_server(const std::string& aName);
std::shared_ptr<IPipeClient> new_pipe_client(const std::string& aName);

// True while a server of the raw name holds its lock.
bool pipe_server_runs(const std::string& aName);

}  // namespace orvid::proc
