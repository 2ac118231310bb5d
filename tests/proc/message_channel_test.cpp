// The request/answer channel: framing, time-outs, busy servers, handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc_test_util.h"
#include "proc_test_support.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"
#include "platform/unix_socket.h"
#include "proc/guid_text.h"
#include "proc/message_channel.h"

using namespace orvid;
using namespace orvid::proc;
using orvid::base::TBytes;
using orvid::base::TWaitResult;
using orvid::test::Probe;

namespace {

// Copies by iterator range, so a zero byte inside the string is kept and nothing is added at the
// end.
TBytes bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string text(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Answers "echo:" + the request.
void echo(const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) {
    // The same array brings the request in and takes the answer out, so the answer is built apart
    // and swapped in: "hi" comes back as "echo:hi".
    TBytes answer = bytes("echo:");
    answer.insert(answer.end(), io.begin(), io.end());
    io.swap(answer);
}

// The name is read back from the server, so a test need not pick one. The connect time-out is
// fixed at 2000 ms; tests vary only the message time-out, shorter to provoke a time-out or longer
// to outlast a handler that blocks on purpose.
std::shared_ptr<IPipeClient> client_for(const std::shared_ptr<IPipeServer>& s, uint32_t message_timeout = 5000) {
    auto c = new_pipe_client(s->name());
    c->set_connect_timeout(2000);
    c->set_message_timeout(message_timeout);
    return c;
}

}  // namespace

// The inactivity time-out is at least 100 ms and the buffer size at least
// 1024 bytes, whatever a caller sets.
TEST(MessageChannel, SettersKeepTheirMinimums) {
    auto s = new_pipe_server("");
    // The defaults are read before any setter has run, since the loops below change both values.
    EXPECT_EQ(s->inactivity_timeout(), 15000u);
    EXPECT_EQ(s->initial_buffer_size(), 4096);
    // Each pair is the value given and the value kept. 99 and 100 both end at 100 while 101 stays
    // 101, which pins the minimum from both sides.
    const std::pair<uint32_t, uint32_t> timeouts[] = {{50, 100}, {0, 100}, {99, 100}, {100, 100}, {101, 101}};
    for (const auto& [given, kept] : timeouts) {
        SCOPED_TRACE(given);
        s->set_inactivity_timeout(given);
        EXPECT_EQ(s->inactivity_timeout(), kept);
    }
    // The size is signed, so -1 must be raised to 1024 as well, not taken for a huge unsigned
    // number.
    const std::pair<int32_t, int32_t> buffers[] = {{512, 1024}, {-1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 1025}};
    for (const auto& [given, kept] : buffers) {
        SCOPED_TRACE(given);
        s->set_initial_buffer_size(given);
        EXPECT_EQ(s->initial_buffer_size(), kept);
    }
}

// Both messages are 10000 bytes, more than the default buffer size of 4096, so request and answer
// alike have to grow past the first buffer.
TEST(MessageChannel, LargeRequestAndAnswerArriveWhole) {
    auto s = new_pipe_server("");
    TBytes seen;
    s->set_OnMessageCallb([&](const std::shared_ptr<IPipeServer>& sender, int32_t, int32_t, TBytes& io, bool&) {
        EXPECT_EQ(sender, s);
        seen = io;
        TBytes answer(10000);
        // The pattern is cut to one byte: index 0 gives 3, index 36 gives 255 and index 37 wraps
        // to 6. The request below uses other factors, so a request sent back by mistake would not
        // pass for the answer.
        for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 7 + 3);
        io.swap(answer);
    });
    ASSERT_TRUE(s->start());
    EXPECT_EQ(s->last_error(), 0u);
    auto c = client_for(s);
    TBytes request(10000);
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 13 + 1);
    TBytes answer;
    ASSERT_TRUE(c->send_message(request, answer)) << c->error();
    // The handler filled this copy before it gave its answer, so it is complete once the send has
    // returned.
    EXPECT_EQ(seen, request);
    ASSERT_EQ(answer.size(), 10000u);
    for (size_t i = 0; i < answer.size(); ++i) ASSERT_EQ(answer[i], static_cast<uint8_t>(i * 7 + 3)) << i;
    EXPECT_TRUE(c->connected());

    // The buffer form: a small buffer gets the first part and 234.
    char buf[16];
    // The size goes in as the room in the buffer and comes back as the number of bytes placed
    // there. The handler gives the same 10000 bytes to any request, so the 16 that fit can be
    // compared with the start of the earlier answer.
    uint32_t size = sizeof buf;
    EXPECT_EQ(c->send_message("x", 1, buf, size), static_cast<uint32_t>(platform::ERROR_MORE_DATA));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::memcmp(buf, answer.data(), 16), 0);
    EXPECT_EQ(s->stop(3000), TWaitResult::wrSignaled);
    EXPECT_EQ(s->stop(3000), TWaitResult::wrError) << "stop on a stopped server";
}

// Walks one client through both states in order: the buffer form leaves it disconnected, the
// stream form leaves it connected, and the checks on disconnect depend on that sequence.
TEST(MessageChannel, ClientFormsAndConnectionState) {
    auto s = new_pipe_server("");
    s->set_OnMessageCallb(echo);
    ASSERT_TRUE(s->start());
    auto c = client_for(s);
    EXPECT_TRUE(c->find_server());
    EXPECT_TRUE(c->disconnect()) << "disconnect on a disconnected client";

    char buf[64];
    // In goes the room, 64; out comes 7, the length of "echo:hi". The text is built from that
    // length because nothing here relies on a terminator.
    uint32_t size = sizeof buf;
    ASSERT_EQ(c->send_message("hi", 2, buf, size), 0u);
    EXPECT_EQ(std::string(buf, size), "echo:hi");
    EXPECT_FALSE(c->connected()) << "the buffer form without a connection keeps none";

    TBytes answer;
    EXPECT_FALSE(c->send_message(TBytes {}, answer)) << "an empty request is not sent";

    base::TMemoryStream in(bytes("skip:payload")), out;
    // The request starts at the stream's position, not at its beginning: "skip:" is five bytes
    // long, so only "payload" is sent.
    in.set_position(5);
    ASSERT_TRUE(c->send_message(in, out));
    EXPECT_EQ(text(out.bytes()), "echo:payload");
    EXPECT_EQ(in.position(), 5) << "a memory stream's position does not move";
    EXPECT_TRUE(c->connected());
    // The result tells whether the client was disconnected already: true in the call near the top,
    // where there was no connection, and false here, where one had to be closed.
    EXPECT_FALSE(c->disconnect());
    EXPECT_FALSE(c->connected());
    s->stop(3000);
    EXPECT_FALSE(c->find_server());
    EXPECT_FALSE(pipe_server_runs(s->name()));
}

// Two servers share one name in turn: the second is refused while the first runs, and the same
// object can start once the first has stopped.
TEST(MessageChannel, SecondServerOfTheSameNameGives183) {
    const std::string name = new_guid_text();
    auto a = new_pipe_server(name);
    auto b = new_pipe_server(name);
    ASSERT_TRUE(a->start());
    EXPECT_TRUE(a->start()) << "start on a running server";
    EXPECT_TRUE(pipe_server_runs(name));
    EXPECT_FALSE(b->start());
    EXPECT_EQ(b->last_error(), static_cast<uint32_t>(platform::ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(b->running());
    std::string path;
    int32_t status = 0;
    // Works out the socket path from the same prefix and name as the server, so that the lock file
    // can be looked at from outside: it must exist while the first server runs and be gone after
    // its stop.
    ASSERT_TRUE(platform::runtime_socket_path("YUQPIPE_" + name, path, status));
    EXPECT_EQ(::access(platform::unix_socket_lock_path(path).c_str(), F_OK), 0);
    EXPECT_EQ(a->stop(3000), TWaitResult::wrSignaled);
    EXPECT_FALSE(pipe_server_runs(name));
    EXPECT_NE(::access(platform::unix_socket_lock_path(path).c_str(), F_OK), 0) << "the lock file was left behind";
    b->set_OnMessageCallb(echo);
    ASSERT_TRUE(b->start()) << "the lock is free again; the old socket is replaced";
    auto c = new_pipe_client(name);
    TBytes answer;
    ASSERT_TRUE(c->send_message(bytes("again"), answer));
    EXPECT_EQ(text(answer), "echo:again");
    b->stop(3000);
}

TEST(MessageChannel, NoServerConnectGivesUpWithStatus2) {
    auto c = new_pipe_client(new_guid_text());
    // Short, because this wait is meant to run out: the name is new and no server will appear
    // under it.
    c->set_connect_timeout(60);
    EXPECT_FALSE(c->connect(false));
    EXPECT_EQ(c->error(), static_cast<uint32_t>(platform::ERROR_FILE_NOT_FOUND));
    TBytes answer;
    // A send on a disconnected client connects by itself, so it has to fail here as well.
    EXPECT_FALSE(c->send_message(bytes("x"), answer));
}

TEST(MessageChannel, SilentServerMakesTheClientTimeOut) {
    auto s = new_pipe_server("");
    std::atomic<int> calls {0};
    s->set_OnMessageCallb([&](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) {
        ++calls;
        // An empty array means that no answer is sent, so only the client's own message time-out
        // of 300 ms can end the send.
        io.clear();  // no answer, connection stays open
    });
    ASSERT_TRUE(s->start());
    auto c = client_for(s, 300);
    TBytes answer;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->send_message(bytes("anyone?"), answer));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(c->error(), static_cast<uint32_t>(platform::ERROR_TIMEOUT));
    // The limit is far above 300 ms so that a slow machine does not fail the test, yet it still
    // shows that the send is bounded.
    EXPECT_LT(waited, std::chrono::seconds(5)) << "bounded by the message time-out";
    EXPECT_FALSE(c->connected()) << "a late answer can never be taken for the next one";
    EXPECT_EQ(calls.load(), 1);
    s->stop(3000);
}

// The four connections are all inside the handler here. That differs from the idle ones in the
// next test, which can be dropped to make room, so the newcomer is the one turned away.
TEST(MessageChannel, BusyServerRefusesExtrasAndKeepsListening) {
    auto s = new_pipe_server("");
    s->set_inactivity_timeout(200);
    Probe probe;
    int inside = 0;
    bool release = false;
    s->set_OnMessageCallb([&](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) {
        probe.update([&] { ++inside; });
        // Waiting gives up the probe's lock, so the other handlers can enter and be counted. The
        // 20 s bound lets the handlers end even if the release never comes.
        probe.wait([&] { return release; }, 20000);
        io = bytes("done");
    });
    ASSERT_TRUE(s->start());
    std::vector<std::thread> holders;
    std::atomic<int> answered {0};
    // Each thread has its own client and so its own connection. The clients' message time-out
    // matches the handler's bound, so they do not give up while they are held on purpose.
    for (int i = 0; i < 4; ++i)
        holders.emplace_back([&] {
            auto c = client_for(s, 20000);
            TBytes a;
            if (c->send_message(bytes("hold"), a) && text(a) == "done") ++answered;
        });
    // The fifth client may only try after all four are inside; earlier it could take a free place
    // and be served.
    ASSERT_TRUE(probe.wait([&] { return inside == 4; })) << "four connections are served at once";
    EXPECT_EQ(s->nb_instances(), 4);

    auto fifth = client_for(s, 5000);
    TBytes a;
    EXPECT_FALSE(fifth->send_message(bytes("extra"), a)) << "the fifth is refused";
    EXPECT_EQ(fifth->error(), static_cast<uint32_t>(platform::ERROR_BROKEN_PIPE));
    EXPECT_TRUE(s->running()) << "a busy moment does not end the listener";

    // Has to come before the joins, since the threads wait for answers that the handlers hold back
    // until this flag is set. It stays set, so the later request is answered at once.
    probe.update([&] { release = true; });
    for (auto& t : holders) t.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(s->wait_idle(false), TWaitResult::wrAbandoned);
    // The refused client is used again without any reset: a refusal costs it the connection, not
    // the ability to make a new one.
    ASSERT_TRUE(fifth->send_message(bytes("now"), a)) << fifth->error();
    EXPECT_EQ(text(a), "done");
    s->stop(3000);
}

TEST(MessageChannel, IdleAndSlowClientsAreDroppedWithoutBlockingOthers) {
    auto s = new_pipe_server("");
    s->set_OnMessageCallb(echo);
    ASSERT_TRUE(s->start());
    std::string path;
    int32_t status = 0;
    ASSERT_TRUE(platform::runtime_socket_path("YUQPIPE_" + s->name(), path, status));
    // Connects without the client class, so a test can stay silent or send half a request. The
    // caller owns the descriptor and closes it.
    auto raw = [&] {
        int fd = platform::unix_connect(path, status);
        EXPECT_GE(fd, 0) << status;
        return fd;
    };
    // Ended by the server: the socket reads as closed.
    auto dropped = [](int fd) {
        char c;
        // A closed connection becomes readable and then gives 0 bytes. Both are needed: readiness
        // alone could also mean data, and a server that keeps the connection lets the 10 s wait
        // run out.
        return platform::wait_socket(fd, false, -1, 10000) == platform::SocketWait::ready &&
               platform::socket_read(fd, &c, 1) == 0;
    };

    // Four silent connections fill every slot; a client with a request
    // still gets its answer, and the connection silent the longest goes.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(raw());
        // Waits until the server has counted each connection before the next is opened, which
        // fixes their order of age and makes the first one the oldest.
        ASSERT_TRUE(orvid::proc::test::eventually([&] { return s->nb_instances() == i + 1; }));
    }
    auto c = client_for(s);
    TBytes a;
    ASSERT_TRUE(c->send_message(bytes("hi"), a)) << c->error();
    EXPECT_EQ(text(a), "echo:hi");
    EXPECT_TRUE(dropped(idle[0])) << "the oldest idle connection gives way";
    c->disconnect();

    // A reader with a deadline: silence for a whole inactivity time-out, or
    // a request that stops halfway, ends the connection.
    s->set_inactivity_timeout(200);
    int slow = raw();
    // The length comes first, in four bytes with the lowest first, so 10, 0, 0, 0 announces ten
    // bytes.
    const uint8_t half[] = {10, 0, 0, 0, 'a', 'b'};  // 10 bytes announced, 2 sent
    ASSERT_EQ(platform::socket_write(slow, half, sizeof half), static_cast<ptrdiff_t>(sizeof half));
    int silent = raw();
    EXPECT_TRUE(dropped(slow)) << "a request that never completes";
    EXPECT_TRUE(dropped(silent)) << "a client that never speaks";
    EXPECT_TRUE(s->running());
    // Closes the test's own ends; a connection dropped by the server still leaves the descriptor
    // open on this side.
    for (int fd : idle) platform::close_fd(fd);
    platform::close_fd(slow);
    platform::close_fd(silent);
    s->stop(3000);
}

// A handler that throws costs the client that one answer and its connection, but the handler stays
// set and serves the next connection.
TEST(MessageChannel, RaisingHandlerIsKeptForLaterMessages) {
    auto s = new_pipe_server("");
    std::atomic<int> calls {0};
    s->set_OnMessageCallb([&](const std::shared_ptr<IPipeServer>&, int32_t, int32_t MessageID, TBytes& io, bool&) {
        if (++calls == 1) throw std::runtime_error("first message fails");
        // The answer carries the message number, which shows whether a request came over a new
        // connection or a kept one.
        io = bytes("ok " + std::to_string(MessageID));
    });
    ASSERT_TRUE(s->start());
    auto c = client_for(s);
    TBytes a;
    EXPECT_FALSE(c->send_message(bytes("one"), a)) << "the failing message gets no answer";
    EXPECT_NE(c->error(), static_cast<uint32_t>(platform::ERROR_TIMEOUT)) << "the client is not left waiting";
    ASSERT_TRUE(c->send_message(bytes("two"), a)) << c->error();
    // Numbers count from 0 within a connection. "two" is the second call but the first message
    // after the reconnect, hence 0, and "three" on the same connection gets 1.
    EXPECT_EQ(text(a), "ok 0") << "new connection, first message";
    ASSERT_TRUE(c->send_message(bytes("three"), a));
    EXPECT_EQ(text(a), "ok 1");
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(static_cast<bool>(s->OnMessageCallb()));
    s->stop(3000);
}

TEST(MessageChannel, HandlersRunInOrderOnTheSameArray) {
    // Writes its events from the server's side while the test waits for them, so the list is
    // changed under the probe's lock.
    struct Sink : IpipeServerNotificationSink {
        Probe probe;
        std::vector<std::string> events;
        void on_server_started() override { probe.update([&] { events.push_back("started"); }); }
        void on_server_stopped() override { probe.update([&] { events.push_back("stopped"); }); }
        void on_client_connected(int32_t id) override {
            probe.update([&] { events.push_back("connected " + std::to_string(id)); });
        }
        void on_client_disconnected(int32_t id) override {
            probe.update([&] { events.push_back("disconnected " + std::to_string(id)); });
        }
        void on_message(int32_t, int32_t, TBytes& io, bool&) override { io.push_back('3'); }
    };
    auto sink = std::make_shared<Sink>();
    auto s = new_pipe_server("");
    // Each handler appends its own digit to the array the one before it left: "0" becomes "01",
    // then "012" by the event, then "0123" by the sink, and that is the answer sent.
    s->set_OnMessageCallb([](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) { io.push_back('1'); });
    s->set_OnMessageEvent([](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) { io.push_back('2'); });
    s->RegisterNotificationSink(sink);
    ASSERT_TRUE(s->start());
    auto c = client_for(s);
    TBytes a;
    ASSERT_TRUE(c->send_message(bytes("0"), a));
    EXPECT_EQ(text(a), "0123");
    c->disconnect();
    // The disconnect is waited for before the stop; otherwise the last two events could come in
    // either order and the comparison below would depend on timing.
    ASSERT_TRUE(sink->probe.wait([&] { return sink->events.size() == 3; }));
    s->stop(3000);
    ASSERT_TRUE(sink->probe.wait([&] { return sink->events.size() == 4; }));
    EXPECT_EQ(sink->events, (std::vector<std::string> {"started", "connected 0", "disconnected 0", "stopped"}));
    s->RegisterNotificationSink(nullptr);
}

TEST(MessageChannel, HandlerStopEndsTheServer) {
    struct StopSink : IpipeServerNotificationSink {
        Probe probe;
        bool stopped = false;
        void on_server_started() override {}
        void on_server_stopped() override { probe.update([&] { stopped = true; }); }
        void on_client_connected(int32_t) override {}
        void on_client_disconnected(int32_t) override {}
        void on_message(int32_t, int32_t, TBytes&, bool&) override {}
    };
    auto sink = std::make_shared<StopSink>();
    auto s = new_pipe_server("");
    s->RegisterNotificationSink(sink);
    // Only the stop flag is set. The array still holds the request, yet the client gets no answer.
    s->set_OnMessageCallb([](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes&, bool& stop) { stop = true; });
    ASSERT_TRUE(s->start());
    auto c = client_for(s);
    TBytes a;
    EXPECT_FALSE(c->send_message(bytes("quit"), a));
    const TWaitResult idle = s->wait_idle(false);
    // This call races with the shut-down, so two results are accepted. What counts is that it is
    // not wrAbandoned, which a server that keeps running gives in the busy test.
    EXPECT_TRUE(idle == TWaitResult::wrTimeout || idle == TWaitResult::wrSignaled) << "shut-down was asked";
    ASSERT_TRUE(sink->probe.wait([&] { return sink->stopped; })) << "the whole server went down";
    EXPECT_FALSE(pipe_server_runs(s->name()));
    s->RegisterNotificationSink(nullptr);
}

TEST(MessageChannel, AsyncSendCopiesTheRequestBeforeReturning) {
    auto s = new_pipe_server("");
    Probe probe;
    bool release = false, blocking = false;
    std::vector<std::string> seen;
    // Leaves the array alone, so the answer is the request exactly as the server received it. That
    // lets the test see which bytes were really sent.
    s->set_OnMessageCallb([&](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) {
        if (text(io) == "block") {
            probe.update([&] { blocking = true; });
            probe.wait([&] { return release; });
        }
        probe.update([&] { seen.push_back(text(io)); });
    });
    ASSERT_TRUE(s->start());
    auto c = client_for(s, 20000);
    // A first send holds the client, so the asynchronous one cannot go out
    // before the caller's buffer has been overwritten and freed.
    std::thread first([&] {
        TBytes a;
        c->send_message(bytes("block"), a);
    });
    // Only when the handler has the first request is the client known to be occupied, and the
    // asynchronous send below sure to queue behind it.
    ASSERT_TRUE(probe.wait([&] { return blocking; }));
    bool done = false, ok = false;
    std::string answer;
    {
        // The text has 15 characters and the array also takes its terminator; the send passes 15,
        // so the terminator is not part of the request.
        auto buffer = std::make_unique<char[]>(16);
        std::memcpy(buffer.get(), "by-ref-original", 16);
        c->send_message_async(buffer.get(), 15, [&](const std::shared_ptr<IPipeClient>& cl, const TBytes& a, bool success) {
            EXPECT_EQ(cl, c);
            probe.update([&] {
                done = true;
                ok = success;
                answer = text(a);
            });
        }, true);
        // Spoils the buffer, and the end of the block then frees it. A request that still pointed
        // there would come back as X characters or read freed memory.
        std::memset(buffer.get(), 'X', 16);
    }
    // Comes after the buffer is gone, so the second request leaves the client only when the
    // caller's bytes no longer exist.
    probe.update([&] { release = true; });
    first.join();
    // The result and the answer are set in the same locked update as this flag, so both are
    // complete once it is seen.
    ASSERT_TRUE(probe.wait([&] { return done; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, "by-ref-original");
    s->stop(3000);
}
