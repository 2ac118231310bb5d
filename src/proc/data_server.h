// src/proc/data_server.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/stream.h"  // TBytes

namespace orvid::proc {

// A byte-stream server on a local socket: ffmpeg writes its preview and
// thumbnail PNG streams into it. The socket lives in the per-user runtime
// folder under the server's name; `path` ("unix:" and the socket path) is
// what ffmpeg is given as its output. One listener thread accepts clients of
// the same user (every other peer is refused); each connection reads on a
// thread of its own and hands every chunk to its data sink.
//
// Thread-safety: every method may be called from any thread. Sinks are called
// without any lock held: `data_received` on the connection's thread,
// `server_started`, `server_stopped` and `client_connected` on the listener
// thread, `client_disconnected` on the thread that closes the connection.
// Direction and mode are kept for callers; the socket is always a two-way
// byte stream. The server holds counted references to its sinks: an owner that is itself
// the sink registers nullptr when done to release it.

enum EPipeDirection : uint8_t { pipedirection_duplex = 0, pipedirection_inbound = 1, pipedirection_outbound = 2 };
enum EPipeMode : uint8_t { pipemode_byte = 0, pipemode_message = 1, pipemode_message_readbyte = 2 };
enum EPipeServerState : uint8_t {
    pipeserverstate_stopped = 0,
    pipeserverstate_starting = 1,
    pipeserverstate_running = 2,
    pipeserverstate_stopping = 3,
    pipeserverstate_error = 4
};

// Raised by the setters that cannot change while the server is active.
class ENamedPipeServerError : public base::Exception {
public:
    using base::Exception::Exception;
};

class INamedPipeServer;
class INamedPipeConnection;

class INamedPipeDataSink {
public:
    virtual ~INamedPipeDataSink() = default;
    // One chunk as read. Raising base::EAbort ends the connection quietly
    // (995); any other exception ends it with 31. The array may be taken
    // (swapped out) by the sink.
    virtual void data_received(const std::shared_ptr<INamedPipeConnection>& connection, base::TBytes& data) = 0;
};

class INamedPipeServerSink {
public:
    virtual ~INamedPipeServerSink() = default;
    virtual void server_started() = 0;
    virtual void server_stopped() = 0;
    virtual void client_connected(const std::shared_ptr<INamedPipeConnection>& connection) = 0;
    virtual void client_disconnected(const std::shared_ptr<INamedPipeConnection>& connection) = 0;
};

class INamedPipeConnection {
public:
    virtual ~INamedPipeConnection() = default;
    // The server, nullptr once the connection is closed or the server gone.
    virtual std::shared_ptr<INamedPipeServer> server() = 0;
    // Why the connection ended: 0 while it runs, 109 when the client closed
    // its end, 1223 when its data sink was removed, 995 with no data sink or
    // a sink that aborted, 31 when the sink raised.
    virtual uint32_t last_error() = 0;
    virtual void close() = 0;
    // Blocking read of up to len bytes / write of len bytes; the count, 0 on
    // failure (which closes the connection). Not used while a data sink runs.
    virtual uint32_t read(base::TBytes& data, uint32_t len) = 0;
    virtual uint32_t write(const base::TBytes& data, uint32_t len) = 0;
    // Setting a sink where there was none starts the read loop; nullptr
    // ends it.
    virtual void register_data_sink(std::shared_ptr<INamedPipeDataSink> aSink) = 0;
};

class INamedPipeServer {
public:
    virtual ~INamedPipeServer() = default;
    virtual int32_t buffer_size() = 0;
    virtual EPipeDirection direction() = 0;
    // Status that ended the listener: 0 orderly, 1460 no client within the
    // connect time-out, 183 another server of the name runs, else the
    // system's status.
    virtual uint32_t last_error() = 0;
    virtual uint32_t max_instances() = 0;
    virtual uint32_t max_total_connections() = 0;
    virtual EPipeMode mode() = 0;
    virtual std::string name() = 0;
    // "unix:" followed by the socket path (empty after "unix:" when the
    // runtime folder could not be made).
    virtual std::string path() = 0;
    virtual uint32_t nb_connections() = 0;
    virtual bool running() = 0;
    virtual int32_t total_connections() = 0;
    // These four raise ENamedPipeServerError "Can't set this while pipe
    // server is running" while starting, running or stopping.
    virtual void set_buffer_size(int32_t Value) = 0;
    virtual void set_direction(EPipeDirection Value) = 0;
    virtual void set_max_instances(uint32_t Value) = 0;
    virtual void set_mode(EPipeMode Value) = 0;
    // Allowed at any time; the listener picks the change up at once.
    virtual void set_max_total_connections(uint32_t Value) = 0;
    virtual uint32_t connect_timeout() = 0;
    virtual void set_connect_timeout(uint32_t Value) = 0;
    virtual void register_server_sink(std::shared_ptr<INamedPipeServerSink> aSink) = 0;
    // The data sink handed to connections accepted from now on.
    virtual void register_data_sink(std::shared_ptr<INamedPipeDataSink> aSink) = 0;
    // Binds the socket and starts the listener: true when it listens (the
    // socket exists when start returns). With WaitForAcceptableConnection it
    // also waits up to the connect time-out for the listener to be ready.
    virtual bool start(bool WaitForAcceptableConnection) = 0;
    // Ends the listener; false when not active. Clients that had connected
    // before the call are still accepted (within the connection limits), and
    // live connections go on until their clients close.
    virtual bool stop(bool WaitForServerStopped) = 0;
    // Waits while the server runs until it waits for a client with no live
    // connection and at least min_total accepted (true); once it no longer
    // runs, waits for the last connection to end and returns false.
    virtual bool WaitUntilNoClient(int32_t min_total) = 0;
};

// aMaxInstances (simultaneous connections): 0 gives 1, 255 and more mean no
// limit. aBufferSize (bytes read per chunk) is kept within 512 .. 1,048,576.
// An empty name takes a fresh GUID text. Connect time-out 60,000 ms.
std::shared_ptr<INamedPipeServer> new_named_pipe_server(const std::string& aName, int32_t aMaxInstances,
                                                        int32_t aBufferSize);

}  // namespace orvid::proc
