// The byte-stream socket server that ffmpeg's PNG output is written into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fs/known_folders.h"
#include "ipc_test_util.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"
#include "platform/unix_socket.h"
#include "proc/data_server.h"
#include "proc/guid_text.h"
#include "proc/ipc_log.h"
#include "support/few_descriptors.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::proc;
using orvid::base::TBytes;
using orvid::test::Probe;

namespace {

// Skips the first character of the GUID text and keeps the next eight, so "life" gives t_life_ and
// eight characters. Socket names of different tests and of runs side by side stay apart this way.
std::string unique_name(const char* tag) { return std::string("t_") + tag + "_" + new_guid_text().substr(1, 8); }

// Collects what the server and its connections report.
struct Recorder : INamedPipeServerSink, INamedPipeDataSink {
    // The callbacks come from the server's threads while the test thread looks on, so the counters
    // and the received bytes are changed inside update and awaited through wait on the same probe.
    Probe probe;
    std::string received;
    int connected = 0, disconnected = 0, started = 0, stopped = 0;
    // Read outside the probe by client_connected, so it has to be set before the server starts.
    bool raise_on_connect = false;
    // Holding the connections keeps them alive after they close, so that a test can still ask for
    // their last_error. The index follows the order in which client_connected was called.
    std::vector<std::shared_ptr<INamedPipeConnection>> connections;

    void server_started() override { probe.update([&] { ++started; }); }
    void server_stopped() override { probe.update([&] { ++stopped; }); }
    void client_connected(const std::shared_ptr<INamedPipeConnection>& c) override {
        probe.update([&] {
            ++connected;
            connections.push_back(c);
        });
        // The exception comes after the update, so the connection is counted and kept even when
        // the callback fails.
        if (raise_on_connect) throw std::runtime_error("sink failure");
    }
    void client_disconnected(const std::shared_ptr<INamedPipeConnection>&) override {
        probe.update([&] { ++disconnected; });
    }
    // The stream arrives in pieces of no fixed size, so they are joined and the tests compare the
    // whole text, never a single call.
    void data_received(const std::shared_ptr<INamedPipeConnection>&, TBytes& data) override {
        probe.update([&] { received.append(data.begin(), data.end()); });
    }
};

// One recorder serves as both sinks. The buffer size and direction must be set here, before start,
// because a running server refuses them.
std::shared_ptr<INamedPipeServer> make_server(const std::string& name, const std::shared_ptr<Recorder>& rec) {
    auto s = new_named_pipe_server(name, 255, 4096);
    s->set_buffer_size(32768);
    s->set_connect_timeout(50000);
    s->set_direction(pipedirection_inbound);
    s->register_server_sink(rec);
    s->register_data_sink(rec);
    return s;
}

// Returns a descriptor the caller has to close, or a negative value when the connection fails; the
// status is dropped, so tests that need the reason call unix_connect themselves.
int connect_to(const std::shared_ptr<INamedPipeServer>& s) {
    int32_t status = 0;
    return platform::unix_connect(test::socket_of(s->path()), status);
}

}  // namespace

// The limits given at creation are brought into range rather than refused. The buffer size is
// bounded on both sides there, while set_buffer_size bounds it below but not above, so the same
// 2000000 ends up as two different values.
TEST(DataServer, CreationLimitsAndNames) {
    struct Case {
        int32_t instances, buffer;
        uint32_t want_instances;
        int32_t want_buffer;
        const char* why;
    };
    const Case cases[] = {
        {0, 100, 1, 512, "0 instances give 1; the buffer has a floor"},
        {300, 2000000, 255, 1048576, "255 means unlimited; the buffer a ceiling"},
        {4, 32768, 4, 32768, "values in range stay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto s = new_named_pipe_server("n", c.instances, c.buffer);
        EXPECT_EQ(s->max_instances(), c.want_instances);
        EXPECT_EQ(s->buffer_size(), c.want_buffer);
        EXPECT_EQ(s->connect_timeout(), 60000u);
        EXPECT_FALSE(s->running());
    }
    auto s = new_named_pipe_server("n", 1, 4096);
    s->set_buffer_size(100);
    EXPECT_EQ(s->buffer_size(), 512) << "a later set keeps the floor";
    s->set_buffer_size(2000000);
    EXPECT_EQ(s->buffer_size(), 2000000) << "and has no ceiling";

    auto g = new_named_pipe_server("", 1, 4096);
    EXPECT_TRUE(std::regex_match(g->name(), std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << g->name();
    std::string dir;
    int32_t status = 0;
    ASSERT_TRUE(platform::runtime_dir(dir, status));
    // The path is known before the server has started. Its unix: prefix is the form ffmpeg accepts
    // as an output address, and socket_of gives the tests the socket file behind it.
    EXPECT_EQ(g->path(), "unix:" + dir + "/" + g->name());
}

// Follows one connection from start to removal of the socket. The steps are tied together by waits
// on the recorder, since delivery and disconnection happen on other threads and may lag behind the
// client's calls.
TEST(DataServer, DeliversBytesAndReportsTheConnectionLife) {
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("life"), rec);
    ASSERT_TRUE(s->start(true));
    EXPECT_TRUE(s->start(true)) << "start on a running server";
    EXPECT_TRUE(s->running());
    int fd = connect_to(s);
    ASSERT_GE(fd, 0);
    // More than three times the 32768 byte buffer, so the payload cannot fit in a single buffer
    // and the recorder has to put it together from several deliveries.
    const std::string payload(100000, 'p');
    ASSERT_TRUE(test::write_all(fd, payload));
    // The client closes after everything has arrived, so the disconnection that follows comes from
    // the close and is reported as a broken pipe.
    ASSERT_TRUE(rec->probe.wait([&] { return rec->received.size() == payload.size(); }));
    platform::close_fd(fd);
    // Waiting for this also makes the reads of connections below sound: the entry was added before
    // disconnected was counted under the same probe.
    ASSERT_TRUE(rec->probe.wait([&] { return rec->disconnected == 1; }));
    EXPECT_EQ(rec->connections.at(0)->last_error(), static_cast<uint32_t>(platform::ERROR_BROKEN_PIPE));
    EXPECT_EQ(rec->connections.at(0)->server(), nullptr) << "a closed connection lets go of its server";
    EXPECT_EQ(s->total_connections(), 1);
    // Gives true because the server is still running with no client left; on a server that has
    // stopped the same call gives false, as later tests show.
    EXPECT_TRUE(s->WaitUntilNoClient(1));
    EXPECT_TRUE(s->stop(true));
    EXPECT_EQ(rec->probe.read(rec->stopped), 1) << "stop(true) returns after server_stopped";
    EXPECT_FALSE(s->running());
    // An ordinary stop is not an error, so the code stays 0 although the one connection ended with
    // a broken pipe: the server and its connections keep separate error codes.
    EXPECT_EQ(s->last_error(), 0u);
    EXPECT_FALSE(s->stop(true)) << "stop on a stopped server";
    EXPECT_FALSE(std::filesystem::exists(test::socket_of(s->path()))) << "the socket is removed";
}

// Reaching the limit ends the listener but not the connection it has handed over. running() and
// nb_connections() therefore describe different things: here the first is false while the second
// is still 1.
TEST(DataServer, ConnectionLimitOneStopsListeningButKeepsDelivering) {
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("limit"), rec);
    s->set_max_total_connections(1);
    ASSERT_TRUE(s->start(true));
    int fd = connect_to(s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rec->probe.wait([&] { return rec->stopped == 1; })) << "the listener ends after the first client";
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->last_error(), 0u);
    int32_t status = 0;
    EXPECT_LT(platform::unix_connect(test::socket_of(s->path()), status), 0) << "nobody listens any more";
    ASSERT_TRUE(test::write_all(fd, "still flowing"));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->received == "still flowing"; }));
    EXPECT_EQ(s->nb_connections(), 1u);
    platform::close_fd(fd);
    // The server may not have noticed the close yet. As the count must be 0 on the next line, this
    // call has to block until the connection has ended, and its false result says that the server
    // is not running, not that the wait failed.
    EXPECT_FALSE(s->WaitUntilNoClient(0)) << "not running: waits for the last connection, then false";
    EXPECT_EQ(s->nb_connections(), 0u);
}

// A client that had connected when the stop came is still taken and read to
// its end: ffmpeg may write its last image and end before the listener has
// taken its connection. The listener is held in server_started so that the
// client is sure to be queued, not yet taken, when stop is called.
TEST(DataServer, StopStillServesAClientThatHadConnected) {
    struct HeldListener : Recorder {
        bool go = false;
        void server_started() override {
            // The limit keeps the listener thread from being held for good if the test ends before
            // it sets go.
            probe.wait([&] { return go; }, 60000);
            Recorder::server_started();
        }
    };
    auto rec = std::make_shared<HeldListener>();
    auto s = make_server(unique_name("drain"), rec);
    s->set_max_total_connections(1);
    // The listener stays in server_started until this thread sets go further down, so the start
    // must not wait for it. The connection right below succeeds all the same, which means that the
    // socket already listens when start returns.
    ASSERT_TRUE(s->start(false));
    int fd = connect_to(s);
    ASSERT_GE(fd, 0);
    // Nobody reads until go is set, so the payload has to fit in the socket's own buffer; a much
    // larger one would block the write and the test would never reach the stop.
    const std::string payload(20000, 'L');
    ASSERT_TRUE(test::write_all(fd, payload));
    platform::close_fd(fd);
    EXPECT_TRUE(s->stop(false));
    // Set through update so that the listener waiting on the same probe wakes up. This must come
    // after stop, or the client could be taken before the stop is asked for.
    rec->probe.update([&] { rec->go = true; });
    // Both counts are awaited because the listener and the connection end separately, and either
    // may come first.
    ASSERT_TRUE(rec->probe.wait([&] { return rec->disconnected == 1 && rec->stopped == 1; }, 60000));
    EXPECT_EQ(rec->received, payload) << "every byte the client wrote before it closed";
    EXPECT_EQ(rec->connected, 1);
    EXPECT_FALSE(s->WaitUntilNoClient(0));
    EXPECT_EQ(s->nb_connections(), 0u);
    s->register_server_sink(nullptr);
    s->register_data_sink(nullptr);
}

// Nobody connects, so the listener gives up after 150 ms and ends by itself with the time-out
// code. This differs from a stop on request, which leaves last_error at 0.
TEST(DataServer, NoClientWithinTheConnectTimeOutGives1460) {
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("timeout"), rec);
    s->set_connect_timeout(150);
    ASSERT_TRUE(s->start(false));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->stopped == 1; }));
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->last_error(), static_cast<uint32_t>(platform::ERROR_TIMEOUT));
    EXPECT_TRUE(s->start(true)) << "a server that ended in error starts again";
    // Starting again clears the old error. The 150 ms limit still applies to the new listener, so
    // the value is read straight after the start.
    EXPECT_EQ(s->last_error(), 0u);
    s->stop(true);
}

// A server made while no descriptor is free (its wake-up flag cannot be
// made) is made all the same, and its start fails with the system's reason:
// nothing is raised on the thread that makes it (a thumbnail's).
TEST(DataServer, NoDescriptorForItsWakeUpFailsTheStart) {
    auto rec = std::make_shared<Recorder>();
    // Declared outside the block so that the server outlives the shortage of descriptors it was
    // made under.
    std::shared_ptr<INamedPipeServer> s;
    {
        orvid::test::FewDescriptorsLeft none(0);
        ASSERT_TRUE(none.lowered());
        EXPECT_NO_THROW(s = make_server(unique_name("nofd"), rec));
    }
    ASSERT_TRUE(s);
    // Descriptors are free again by now, yet the start still fails with the code for EMFILE: the
    // server remembers the failure from its creation and does not try again here.
    EXPECT_FALSE(s->start(true));
    EXPECT_EQ(s->last_error(), static_cast<uint32_t>(platform::status_from_errno(EMFILE)));
    EXPECT_FALSE(s->running());
}

TEST(DataServer, SettersRefusedWhileRunning) {
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("setters"), rec);
    ASSERT_TRUE(s->start(true));
    // These settings are refused as long as the server runs, and the old values stay. The time-out
    // and the connection limit, set further down, may change meanwhile.
    const std::vector<std::function<void()>> refused = {
        [&] { s->set_buffer_size(1024); },
        [&] { s->set_direction(pipedirection_duplex); },
        [&] { s->set_max_instances(3); },
        [&] { s->set_mode(pipemode_message); },
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            refused[i]();
            // Reached when the setter returned normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const ENamedPipeServerError& e) {
            EXPECT_STREQ(e.what(), "Can't set this while pipe server is running");
        }
    }
    EXPECT_EQ(s->buffer_size(), 32768) << "nothing changed";
    EXPECT_EQ(s->direction(), pipedirection_inbound);
    s->set_connect_timeout(1000);  // allowed at any time
    s->set_max_total_connections(5);
    EXPECT_EQ(s->connect_timeout(), 1000u);
    EXPECT_EQ(s->max_total_connections(), 5u);
    s->stop(true);
    // The same call that was refused above works once the server has stopped.
    s->set_mode(pipemode_message);
    EXPECT_EQ(s->mode(), pipemode_message);
}

// A lock file next to the socket marks the name as taken. The second server must fail without
// disturbing the first one's lock, which is why its presence is checked after the failed start,
// and the loser must be able to start later without being made anew.
TEST(DataServer, SecondServerOfTheSameNameFails) {
    auto rec = std::make_shared<Recorder>();
    const std::string name = unique_name("twice");
    auto a = make_server(name, rec);
    auto b = make_server(name, std::make_shared<Recorder>());
    ASSERT_TRUE(a->start(true));
    EXPECT_FALSE(b->start(true));
    EXPECT_EQ(b->last_error(), static_cast<uint32_t>(platform::ERROR_ALREADY_EXISTS));
    const std::string lock = platform::unix_socket_lock_path(test::socket_of(a->path()));
    EXPECT_EQ(::access(lock.c_str(), F_OK), 0);
    a->stop(true);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the lock file is removed with the lock";
    EXPECT_TRUE(b->start(true)) << "the name is free once the first stopped";
    b->stop(true);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0);
}

// Both clients make client_connected raise, and the second also meets a raising data sink. The
// first connection must survive all three failures and still deliver at the end.
TEST(DataServer, FailingCallbacksEndNeitherTheListenerNorOtherConnections) {
    auto rec = std::make_shared<Recorder>();
    rec->raise_on_connect = true;
    auto s = make_server(unique_name("raise"), rec);
    struct Thrower : INamedPipeDataSink {
        void data_received(const std::shared_ptr<INamedPipeConnection>&, TBytes&) override {
            throw std::runtime_error("bad data");
        }
    };
    Probe logged;
    std::vector<std::string> entries;
    // The writer refers to local variables, so the previous one has to be put back before they go
    // out of scope. Entries can come from different threads and are therefore added under the
    // probe.
    auto previous = set_ipc_log_writer([&](ipc_log_kind kind, const std::string& source, const std::string& text) {
        if (kind == ipc_log_kind::error) logged.update([&] { entries.push_back(source + ": " + text); });
    });
    ASSERT_TRUE(s->start(true));
    int fd1 = connect_to(s);
    ASSERT_GE(fd1, 0);
    ASSERT_TRUE(test::write_all(fd1, "first"));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->received == "first"; }));
    EXPECT_TRUE(s->running()) << "client_connected raised, the listener goes on";

    // A new data sink counts for connections made from now on. The first connection keeps the
    // recorder, which is why "+more" still arrives there.
    s->register_data_sink(std::make_shared<Thrower>());
    int fd2 = connect_to(s);
    ASSERT_GE(fd2, 0);
    ASSERT_TRUE(test::write_all(fd2, "boom"));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->disconnected == 1; }));
    EXPECT_EQ(rec->connections.at(1)->last_error(), 31u) << "a raising data sink ends its connection only";
    EXPECT_TRUE(s->running());
    ASSERT_TRUE(test::write_all(fd1, "+more"));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->received == "first+more"; }));
    platform::close_fd(fd1);
    platform::close_fd(fd2);
    s->stop(true);
    // Two entries come from client_connected, once for each client, and one from the data sink.
    // They may be written after the events seen above, hence the wait.
    EXPECT_TRUE(logged.wait([&] { return entries.size() >= 3; }));
    set_ipc_log_writer(previous);
    const std::vector<std::string> want = {
        "data server connection: data sink raised: bad data",
        "data server: client_connected raised: sink failure",
        "data server: client_connected raised: sink failure",
    };
    std::vector<std::string> got = logged.read(entries);
    // The entries are written in no fixed order, so they are sorted before the comparison. "data
    // server connection" comes before "data server:" because a space sorts before a colon.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "each failure is reported";
}

// The sink is taken from the connection itself, not from the server. The client keeps its end open
// until the disconnection has been seen, so it must be the server's side that ends the connection.
TEST(DataServer, RemovingTheDataSinkEndsTheConnectionWith1223) {
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("unsink"), rec);
    ASSERT_TRUE(s->start(true));
    int fd = connect_to(s);
    ASSERT_TRUE(test::write_all(fd, "x"));
    ASSERT_TRUE(rec->probe.wait([&] { return rec->received == "x"; })) << "the read loop runs";
    rec->connections.at(0)->register_data_sink(nullptr);
    ASSERT_TRUE(rec->probe.wait([&] { return rec->disconnected == 1; }));
    EXPECT_EQ(rec->connections.at(0)->last_error(), static_cast<uint32_t>(platform::ERROR_CANCELLED));
    platform::close_fd(fd);
    s->stop(true);
}

// Runs a client under another user id against a socket whose file modes would let it in. The
// refusal must leave no trace in the callbacks or in the connection count, and the listener must
// go on.
TEST(DataServer, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user with setpriv";
    const std::string setpriv = fs::search_file("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    test::TempDir tmp;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because changing the variable may invalidate the text that old points to; afterwards
    // old just tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", tmp.str().c_str(), 1);
    auto rec = std::make_shared<Recorder>();
    auto s = make_server(unique_name("foreign"), rec);
    // The result is kept and asserted after the variable has been restored, so a failed start does
    // not leave later tests with the temporary folder.
    const bool started = s->start(true);
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(started);
    // Open the way to the socket, so that only the peer check stands between.
    const std::string sock = test::socket_of(s->path());
    ::chmod(tmp.str().c_str(), 0711);
    ::chmod((tmp.path() / "yuq").c_str(), 0711);
    ::chmod(sock.c_str(), 0777);
    // The server may hang up during the write or after it. The first shows as an OSError, the
    // second as an empty read, and both print closed; open appears when the server sends something
    // back.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "  s.sendall(b'intruder'*1000)\n"
        "  r=s.recv(1)\n"
        "  print('closed' if r==b'' else 'open')\n"
        "except OSError:\n"
        "  print('closed')\n";
    std::string out;
    int rc = test::run_capture({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                "-c", script, sock},
                               &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "closed\n") << "the server hung up on the foreign peer";
    EXPECT_EQ(rec->probe.read(rec->connected), 0);
    EXPECT_EQ(rec->probe.read(rec->received), "");
    EXPECT_EQ(s->total_connections(), 0);
    EXPECT_TRUE(s->running());
    s->stop(true);
}
