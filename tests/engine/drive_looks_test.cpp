#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/drive_looks.h"

using namespace orvid::engine;
using namespace std::chrono_literals;

namespace {

// A look a test holds, as a drive that does not answer holds a system call.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    void pass() {
        std::unique_lock l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    bool wait_entered() {
        std::unique_lock l(m);
        return cv.wait_for(l, 60s, [&] { return entered; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

TRestoredLook look_on(std::vector<std::string> drives, std::function<void()> file_work, std::atomic<int>& taken) {
    return {std::move(drives), [file_work = std::move(file_work), &taken]() -> std::function<void()> {
                if (file_work) file_work();
                return [&taken] { ++taken; };
            }};
}

}  // namespace

// Looks on one drive that does not answer hold only the looks that need
// that drive (the same drives, in any order, are one group); every other
// look's result is taken meanwhile.
TEST(DriveLooks, AHeldDriveHoldsOnlyItsOwnLooks) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> held_taken{0}, other_taken{0};
    std::vector<TRestoredLook> looks;
    looks.push_back(look_on({"/mnt/hung", "/"}, [gate] { gate->pass(); }, held_taken));
    looks.push_back(look_on({"/", "/mnt/hung"}, nullptr, held_taken));  // queued behind it
    for (int i = 0; i < 40; ++i)  // more groups than threads
        looks.push_back(look_on({"/mnt/d" + std::to_string(i)}, nullptr, other_taken));
    looks.push_back(look_on({"/"}, nullptr, other_taken));
    auto dl = TDriveLooks::start(std::move(looks));
    ASSERT_TRUE(gate->wait_entered());
    EXPECT_FALSE(dl->wait_done(50ms)) << "the held looks are not done";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (other_taken < 41 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(other_taken, 41);
    EXPECT_EQ(held_taken, 0);
    gate->release();
    EXPECT_TRUE(dl->wait_done(60s));
    EXPECT_EQ(held_taken, 2) << "both take their results once the drive answers";
}

// close() returns while a look is held; the look that comes back after it
// takes nothing, and its thread lets go of what the look gave.
TEST(DriveLooks, CloseDoesNotWaitForAHeldLookWhichThenTakesNothing) {
    auto gate = std::make_shared<Gate>();
    auto taken = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::weak_ptr<int>>();  // what the look gave, once it gave it
    auto result_lock = std::make_shared<std::mutex>();
    auto given = std::make_shared<bool>(false);
    std::vector<TRestoredLook> looks;
    looks.push_back({{"/mnt/hung"}, [gate, taken, result, result_lock, given]() -> std::function<void()> {
                         gate->pass();
                         auto token = std::make_shared<int>(1);
                         {
                             std::lock_guard l(*result_lock);
                             *result = token;
                             *given = true;
                         }
                         return [token, taken] { ++*taken; };
                     }});
    auto dl = TDriveLooks::start(std::move(looks));
    ASSERT_TRUE(gate->wait_entered());
    dl->close();  // would wait for ever if it waited for the look
    EXPECT_FALSE(dl->wait_done(0ms));
    gate->release();
    const auto given_and_dropped = [&] {
        std::lock_guard l(*result_lock);
        return *given && result->expired();
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!given_and_dropped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(given_and_dropped()) << "the thread ended its look";
    EXPECT_EQ(*taken, 0);
}
