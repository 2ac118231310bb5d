/*
 * Exercises TRemoteOperation, an object that tracks one long job from start_op through optional
 * pauses to stop_op, while other threads may pause, cancel or wait on it. State leaves the object
 * in two ways: SaveToStream feeds a read-only mirror made by create_client, and snapshot gives a
 * record that converts to JSON and back. A mirror gets its state through LoadFromStream, which a
 * registered refresher calls while the mirror waits. Order matters: a cancel before start_op is
 * refused, and the first stop_op settles the error code.
 */
#include "fs/remote_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "base/stream.h"

using namespace orvid::fs;

TEST(RemoteOperation, FreshProgressAndDescriptions) {
    TRemoteOperation op(true, true);
    // The pattern is a version 4 UUID in braces: the third group starts with 4 and the fourth with
    // 8, 9, A or B. Lowercase digits would fail.
    EXPECT_TRUE(std::regex_match(op.ID(), std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
        << op.ID();
    EXPECT_NE(op.ID(), TRemoteOperation(true, true).ID());
    // No name is set yet, so the text starts with the space that would follow it.
    EXPECT_EQ(op.description(), " waiting to start");
    EXPECT_EQ(op.ElapsedMS(), 0u);
    EXPECT_EQ(op.RemainingMS(), 4294967295u);
    EXPECT_FALSE(op.have_progress());
    EXPECT_EQ(op.cur_normalized(), 0.0f);
    EXPECT_FALSE(op.paused());
    EXPECT_FALSE(op.completed());

    op.set_op_name("Copy");
    EXPECT_TRUE(op.start_op(0, 200));
    op.set_cur_value(50);
    // The position is (50 - 0) / (200 - 0) = 0.25; scaled to other maxima it gives 1000 * 0.25 =
    // 250 and 2.0 * 0.25 = 0.5.
    EXPECT_FLOAT_EQ(op.cur_normalized(), 0.25f);
    EXPECT_EQ(op.get_progress_normalized(int64_t{1000}), 250);
    EXPECT_DOUBLE_EQ(op.get_progress_normalized(2.0), 0.5);
    EXPECT_EQ(op.description(), "Copy: working 25.00%");
    EXPECT_EQ(op.error(), 997u);
    // A second start is refused while the first runs, and the range stays 0 to 200, as read below.
    EXPECT_FALSE(op.start_op(0, 10));
    int64_t p, mn, mx;
    EXPECT_TRUE(op.get_progress(p, mn, mx));
    EXPECT_EQ(p, 50);
    EXPECT_EQ(mx, 200);

    struct Case {
        int64_t max;
        double v;
        int64_t cur;
    } rounding[] = {{3, 0.5, 2}, {5, 0.5, 2}, {7, 0.5, 4}, {4, 1.5, 4}, {4, -1.0, 0}};
    // The products are 1.5, 2.5 and 3.5, which become 2, 2 and 4; the 2.5 case tells this apart
    // from rounding halves up. The factors 1.5 and -1.0 are clamped to 1 and 0 first, giving 4 and
    // 0.
    for (const Case& c : rounding) {
        SCOPED_TRACE(c.max);
        op.set_progress(0, 0, c.max);
        op.set_cur_normalized(c.v);
        EXPECT_EQ(op.cur_value(), c.cur) << "halves to even, clamped to 0..1";
    }

    TRemoteOperation none(false, false);
    none.set_op_name("Scan");
    // An empty range gives no percentage, so the description falls back to the plain wording.
    EXPECT_TRUE(none.start_op(0, 0));
    EXPECT_FALSE(none.have_progress());
    EXPECT_EQ(none.description(), "Scan in progress...");
    EXPECT_TRUE(none.stop_op(5));
    EXPECT_TRUE(none.completed());
    EXPECT_TRUE(none.wait_completed(0));
    EXPECT_EQ(none.description(), "Scan completed with error code 5");
    EXPECT_EQ(none.ElapsedMS(), 0u);
    // The first stop wins: the second returns false and error code 5 stays.
    EXPECT_FALSE(none.stop_op(6));
    EXPECT_EQ(none.error(), 5u);
    EXPECT_FALSE(none.pause());
    EXPECT_FALSE(none.resume());
    EXPECT_FALSE(none.user_cancel());
}

TEST(RemoteOperation, PauseResumeAndCancel) {
    TRemoteOperation fixed(false, true);
    fixed.start_op(0, 1);
    EXPECT_FALSE(fixed.pause());
    EXPECT_FALSE(fixed.wait_paused(10000)) << "not pausable: returns at once";

    TRemoteOperation op(true, false);
    EXPECT_FALSE(op.user_cancel()) << "not started";
    op.start_op(0, 100);
    EXPECT_TRUE(op.pause());
    EXPECT_TRUE(op.paused());
    EXPECT_FALSE(op.pause());
    // True means the time ran out with the pause still in force, false that there is no pause left
    // to wait for; the worker loop below relies on this.
    EXPECT_TRUE(op.wait_paused(20)) << "still paused when the time ran out";

    // A worker waits for the pause to end; a cancel from another thread wakes it.
    std::atomic<int> woke{0};
    std::thread worker([&] {
        // A true result is just an expired 10-second wait, so the worker waits again until the
        // pause is over.
        while (op.wait_paused(10000)) {
        }
        // 2 records that the cancel flag was already set when the wait returned, 1 that the pause
        // ended without it. For 2 to be certain, the cancel must set the flag before it releases
        // waiters.
        woke = op.cancel_ptr()->load() != 0 ? 2 : 1;
    });
    orvid::base::TEvent cancel_evt(true, false);
    // Registered before the cancel, so that user_cancel has an event to signal.
    op.SetCancelEvent(&cancel_evt);
    EXPECT_TRUE(op.user_cancel()) << "allowed although cancelable is false";
    worker.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_FALSE(op.paused());
    EXPECT_TRUE(op.user_cancelled());
    EXPECT_EQ(op.cancel_ptr()->load(), -1) << "all bits set";
    EXPECT_EQ(cancel_evt.WaitFor(0), orvid::base::TWaitResult::wrSignaled);
    EXPECT_FALSE(op.wait_paused(10000));

    TRemoteOperation r(true, true);
    r.start_op(0, 1);
    EXPECT_TRUE(r.pause());
    // Clearing the state directly ends a pause just as resume does.
    r.set_paused(false);
    EXPECT_FALSE(r.paused());
}

namespace {

// Counts what reaches the client, so a refused action shows as a count that did not rise.
struct CountingClient : IRemoteActionClient {
    std::atomic<int> cancels{0}, pauses{0}, resumes{0};
    void cancel(IRemoteOperationObserver*) override { ++cancels; }
    void pause(IRemoteOperationObserver* op) override {
        EXPECT_TRUE(op->paused()) << "called after the state changed";
        ++pauses;
    }
    void resume(IRemoteOperationObserver*) override { ++resumes; }
};

}  // namespace

TEST(RemoteOperation, ActionClientHearsAllowedActionsOnly) {
    TRemoteOperation op(true, true);
    auto client = std::make_shared<CountingClient>();
    op.SetActionClient(client);
    op.start_op(0, 1);
    op.pause();
    // Already paused, so this call is refused and the client does not hear of it.
    op.pause();
    op.resume();
    op.user_cancel();
    op.stop_op(1235);
    // After stop_op the cancel is refused, which keeps the count at 1.
    op.user_cancel();
    EXPECT_EQ(client->pauses.load(), 1);
    EXPECT_EQ(client->resumes.load(), 1);
    EXPECT_EQ(client->cancels.load(), 1);
}

TEST(RemoteOperation, ParametersAndReport) {
    TRemoteOperation op(true, true);
    op.Setparams("a", "1");
    op.Setparams("a", "1");
    // Merges into the existing list: a is overwritten and b is added, so no key appears twice.
    op.SetParamlist({{"a", "2"}, {"b", "3"}});
    std::vector<TParamPair> all, pre;
    op.GetParamList(all, "");
    EXPECT_EQ(all, (std::vector<TParamPair>{{"a", "2"}, {"b", "3"}}));
    // A prefix selects the matching keys and is cut from them, so key a comes back with an empty
    // name and b is left out.
    op.GetParamList(pre, "a");
    EXPECT_EQ(pre, (std::vector<TParamPair>{{"", "2"}}));
    EXPECT_EQ(op.Getparams("A"), "") << "keys are case-sensitive";
    op.Setparams_asbool("x", true);
    EXPECT_EQ(op.Getparams("x"), "-1");
    EXPECT_TRUE(op.Getparams_asbool("x"));
    struct Case {
        const char* value;
        bool result;
    } bools[] = {{"yes", false}, {"TRUE", true}, {"False", false}, {"0", false}, {"7", true}, {"", false}};
    for (const Case& c : bools) {
        op.Setparams("v", c.value);
        EXPECT_EQ(op.Getparams_asbool("v"), c.result) << c.value;
    }
    op.add_report(" one ");
    op.add_report("two\t");
    EXPECT_EQ(op.report(), "one\r\ntwo\r\n");
}

namespace {

// Links the two objects: it writes the source's state into a memory stream and loads it into the
// mirror that asked.
struct Refresher : IRemoteOperationRefresher {
    std::shared_ptr<TRemoteOperation> source;
    std::atomic<int> calls{0};
    std::string seen_id;
    void refresh(const std::string& id, IRemoteOperationTransport* op) override {
        ++calls;
        seen_id = id;
        orvid::base::TMemoryStream m;
        source->SaveToStream(m);
        // Writing left the position at the end; without the rewind the mirror would find nothing
        // to read.
        m.set_position(0);
        op->LoadFromStream(m);
    }
};

}  // namespace

TEST(RemoteOperation, MirrorFollowsTheLoadedState) {
    auto perf = new_remote_operation(true, true);
    perf->set_op_name("Install");
    perf->set_source("/src");
    perf->start_op(0, 10);
    perf->pause();

    auto mirror = TRemoteOperation::create_client();
    EXPECT_TRUE(mirror->read_only());
    EXPECT_EQ(mirror->ID(), "");
    auto refresher = std::make_shared<Refresher>();
    refresher->source = perf;
    mirror->RegisterRefresher(refresher);
    // 600 / 250 = 2.4, so three slices begin and each asks the refresher once. The source stays
    // paused, hence the wait times out.
    EXPECT_FALSE(mirror->wait_completed(600));
    EXPECT_EQ(refresher->calls.load(), 3) << "600 ms in slices of 250 ms";
    EXPECT_EQ(refresher->seen_id, perf->ID()) << "after the first load the mirror asks with the loaded ID";
    EXPECT_EQ(mirror->ID(), perf->ID());
    EXPECT_TRUE(mirror->paused());
    EXPECT_EQ(mirror->source(), "/src");
    mirror->set_source("/other");
    EXPECT_EQ(mirror->source(), "/src") << "writes to a mirror are ignored";

    // The mirror learns of these two calls at its next refresh, inside the wait below.
    perf->resume();
    perf->stop_op(0);
    EXPECT_TRUE(mirror->wait_completed(5000));
    EXPECT_TRUE(mirror->completed());
    EXPECT_FALSE(mirror->paused());

    // A bad stream leaves the mirror as it was.
    orvid::base::TMemoryStream junk;
    // The hex escape ends at the g, so the literal holds the byte 5 and seven letters, 8 bytes in
    // all.
    junk.write("\x05garbage", 8);
    junk.set_position(0);
    mirror->LoadFromStream(junk);
    EXPECT_EQ(mirror->ID(), perf->ID());
}

TEST(RemoteOperation, JsonRoundTrip) {
    TRemoteOperation op(true, true);
    op.set_op_name("Copy \"x\"\n\xC3\xA9");
    op.set_source("/a");
    op.set_target("/b");
    op.Setparams("k1", "v1");
    op.Setparams("k2", "");
    op.add_report("line");
    op.set_Tag(-42);
    // The upper limit, 2^40, does not fit in 32 bits, so a narrowed field would show. The LL
    // suffix is needed because shifting a 32-bit int by 40 is undefined.
    op.start_op(-5, 1LL << 40);
    op.set_cur_value(123456789012LL);
    op.user_cancel();
    TRemoteOpRecord rec = op.snapshot();
    // One filled entry with a negative number and one default entry; both must survive the trip.
    rec.log.push_back({7, 8, 9, -10, 11, "entry", {"x", "y"}});
    rec.log.push_back({});

    const std::string json = remote_op_to_json(rec);
    TRemoteOpRecord back;
    ASSERT_TRUE(remote_op_from_json(back, json)) << json;
    EXPECT_EQ(back.uid, rec.uid);
    EXPECT_EQ(back.op_name, rec.op_name);
    EXPECT_EQ(back.source, "/a");
    EXPECT_EQ(back.target, "/b");
    EXPECT_EQ(back.reports, rec.reports);
    EXPECT_EQ(back.parameters, rec.parameters);
    EXPECT_EQ(back.tag, -42);
    EXPECT_EQ(back.error, 997u);
    EXPECT_EQ(back.min_value, -5);
    EXPECT_EQ(back.cur_value, 123456789012LL);
    EXPECT_EQ(back.max_value, 1LL << 40);
    EXPECT_EQ(back.Chrono.FStart_time.load(), rec.Chrono.FStart_time.load());
    EXPECT_EQ(back.Chrono.FTotal_time.load(), rec.Chrono.FTotal_time.load());
    EXPECT_EQ(back.Chrono.FRunning.load(), rec.Chrono.FRunning.load());
    EXPECT_EQ(back.user_cancelled.value.load(), -1);
    EXPECT_TRUE(back.pausable);
    EXPECT_TRUE(back.cancelable);
    EXPECT_TRUE(back.started);
    EXPECT_FALSE(back.paused);
    EXPECT_FALSE(back.completed);
    EXPECT_EQ(back.log, rec.log);

    // The chronometer text: 24 bytes, little-endian, uppercase hex.
    rec.Chrono.FStart_time = 0x0102030405060708LL;
    rec.Chrono.FTotal_time = 0x10;
    rec.Chrono.FRunning = 1;
    const std::string j2 = remote_op_to_json(rec);
    // Three 8-byte values in the order start, total, running: the start gives 0807060504030201,
    // the total 0x10 gives 10 and seven zero bytes, and the running flag 01 and seven zero bytes.
    EXPECT_NE(j2.find("\"chrono\":\"080706050403020110000000000000000100000000000000\""), std::string::npos) << j2;

    struct Case {
        const char* json;
        bool ok;
        size_t params;
        const char* why;
    } cases[] = {
        {"not json", false, 0, "garbage"},
        {"[1,2]", false, 0, "not an object"},
        {"{}", true, 0, "empty object: all fields empty"},
        {R"({"parameters":["a","1","b"]})", true, 1, "odd last element dropped"},
        {R"({"chrono":"0100zz","log":[5,{"text":"t"}]})", true, 0, "hex stops at a non-digit; non-object log skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starting from a filled record shows that old contents are cleared even when parsing
        // fails.
        TRemoteOpRecord r = rec;
        EXPECT_EQ(remote_op_from_json(r, c.json), c.ok);
        EXPECT_EQ(r.uid, "") << "cleared first";
        EXPECT_EQ(r.parameters.size(), c.params);
    }
    TRemoteOpRecord r;
    remote_op_from_json(r, R"({"chrono":"0100zz","log":[5,{"text":"t"}]})");
    // The bytes 01 00 are read before zz stops the scan; little-endian with the rest zero, that is
    // 1.
    EXPECT_EQ(r.Chrono.FStart_time.load(), 1);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0].text, "t");
}

TEST(RemoteOperation, StreamFormRoundTrip) {
    TRemoteOperation op(true, true);
    op.set_op_name("n");
    op.set_blob({1, 2, 3});
    op.set_observer_tag(99);
    op.start_op(0, 5);
    op.stop_op(80);
    orvid::base::TMemoryStream m;
    op.SaveToStream(m);
    m.set_position(0);
    auto mirror = TRemoteOperation::create_client();
    mirror->LoadFromStream(m);
    EXPECT_EQ(mirror->ID(), op.ID());
    EXPECT_EQ(mirror->error(), 80u);
    EXPECT_TRUE(mirror->completed());
    EXPECT_TRUE(mirror->blob().empty()) << "the blob stays local";
    // Like the blob, the source's tag of 99 is not carried by the stream.
    EXPECT_EQ(mirror->observer_tag(), 0);
}
