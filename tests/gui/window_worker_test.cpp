// The windows' workers: of a window's requests of one kind only the latest
// one's answer is taken; an answer for a window gone is dropped.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "gui/window_worker.h"
#include "offscreen_app.h"
#include "support/thread_end_probe.h"

using namespace orvid::gui;
using orvid::test::Gate;
using orvid::test::ThreadEndProbe;

namespace {

// A request's work held at a gate until the test opens it; the probe tells
// when its thread has ended (its answer posted by then).
struct HeldWork {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<ThreadEndProbe> ended = std::make_shared<ThreadEndProbe>();
    std::string answer;
    ~HeldWork() { gate->open(); }  // never a worker left waiting, also when an assertion fails

    auto work() {
        return [gate = gate, ended = ended, answer = answer] {
            ThreadEndProbe::watch_this_thread(ended);
            gate->wait();
            return answer;
        };
    }
    // Lets the work answer; true once its answer has reached the GUI thread
    // and was taken or dropped there.
    bool release() {
        gate->open();
        if (!QTest::qWaitFor([&] { return ended->thread_gone.load(); }, 10000)) return false;
        QCoreApplication::sendPostedEvents();
        return true;
    }
};

}  // namespace

TEST(LatestRequest, OnlyTheLatestRequestsAnswerIsTaken) {
    orvid::test::offscreen_app();
    std::vector<std::string> taken;
    auto take = [&taken](const std::string& a) { taken.push_back(a); };
    TLatestRequest request;
    EXPECT_FALSE(request.pending());

    // A slow answer that comes after a later request's is dropped.
    HeldWork first{.answer = "first"};
    HeldWork second{.answer = "second"};
    ASSERT_TRUE(request.start(first.work(), take, nullptr));
    ASSERT_TRUE(request.start(second.work(), take, nullptr));
    EXPECT_TRUE(request.pending());
    ASSERT_TRUE(second.release());
    EXPECT_EQ(taken, std::vector<std::string>{"second"});
    EXPECT_FALSE(request.pending());
    ASSERT_TRUE(first.release());
    EXPECT_EQ(taken, std::vector<std::string>{"second"}) << "the outdated request's answer is dropped";
    EXPECT_FALSE(request.pending());

    // Nor does an answer that comes before a later request's count.
    HeldWork third{.answer = "third"};
    HeldWork fourth{.answer = "fourth"};
    ASSERT_TRUE(request.start(third.work(), take, nullptr));
    ASSERT_TRUE(request.start(fourth.work(), take, nullptr));
    ASSERT_TRUE(third.release());
    EXPECT_TRUE(request.pending()) << "the latest request is still awaited";
    ASSERT_TRUE(fourth.release());
    EXPECT_EQ(taken, (std::vector<std::string>{"second", "fourth"}));

    // forget() outdates what was asked so far.
    HeldWork forgotten{.answer = "forgotten"};
    ASSERT_TRUE(request.start(forgotten.work(), take, nullptr));
    request.forget();
    EXPECT_FALSE(request.pending());
    ASSERT_TRUE(forgotten.release());
    EXPECT_EQ(taken, (std::vector<std::string>{"second", "fourth"}));

    // A request gone with its window takes no answer.
    HeldWork orphan{.answer = "orphan"};
    auto* gone = new TLatestRequest;
    ASSERT_TRUE(gone->start(orphan.work(), take, nullptr));
    delete gone;
    ASSERT_TRUE(orphan.release());
    EXPECT_EQ(taken, (std::vector<std::string>{"second", "fourth"}));
}
