#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "engine/drive_looks.h"
#include "fs/mount_points.h"
#include "support/fuse_drive.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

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

// A look whose paths could not be placed runs apart: neither does it hold
// the placed looks of its drives nor another such look, nor is it held by
// them.
TEST(DriveLooks, AnUnplacedLookRunsApart) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> held_taken{0}, other_taken{0};
    std::vector<TRestoredLook> looks;
    TRestoredLook unplaced = look_on({"/"}, [gate] { gate->pass(); }, held_taken);
    unplaced.placed = false;
    looks.push_back(std::move(unplaced));
    looks.push_back(look_on({"/"}, nullptr, other_taken));
    TRestoredLook second = look_on({"/"}, nullptr, other_taken);
    second.placed = false;
    looks.push_back(std::move(second));
    auto dl = TDriveLooks::start(std::move(looks));
    ASSERT_TRUE(gate->wait_entered());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (other_taken < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(other_taken, 2);
    EXPECT_EQ(held_taken, 0);
    gate->release();
    EXPECT_TRUE(dl->wait_done(60s));
    EXPECT_EQ(held_taken, 1);
}

// The placing through a link into an exFAT drive served by FUSE whose
// server stopped answering: it waits for no look on that drive longer than
// its bound, and only once (no later name on that drive is asked), and
// names the drive the paths stop at; a local path is placed meanwhile, and
// once the drive answers the path through the link is placed on it.
TEST(DrivePlacing, AHungDriveIsNamedAndNotWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    orvid::test::FuseDrive drive(dir.file("drive_image"), dir.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string at = drive.path();
    std::filesystem::create_directory(at + "/sub");
    orvid::test::write_file(at + "/sub/clip.avi", "x");
    orvid::test::write_file(dir.file("near.avi"), "x");
    std::filesystem::create_directory_symlink(at, dir.file("usb"));
    const std::string here = orvid::fs::mount_point_of(dir.str(), orvid::fs::mount_points());

    ASSERT_TRUE(drive.hang());
    struct Placed {
        orvid::fs::TPathPlace fresh, linked, written, near;
        std::set<std::string> held;
    };
    // On a thread of its own, so that a placing that waited for the drive
    // fails the test instead of holding it.
    constexpr auto kBound = 3s;
    const auto placing_began = std::chrono::steady_clock::now();
    auto placing = std::async(std::launch::async, [&] {
        TDrivePlacing p(orvid::fs::mount_points(), kBound);
        Placed r;
        // A name never looked up: no cache of the kernel answers for it.
        r.fresh = p.place(dir.file("usb") + "/never-looked-up/clip.avi");
        r.linked = p.place(dir.file("usb") + "/sub/clip.avi");
        r.written = p.place(at + "/sub/clip.avi");
        r.near = p.place(dir.file("near.avi"));
        r.held = p.held();
        return r;
    });
    const bool in_time = placing.wait_for(60s) == std::future_status::ready;
    ASSERT_TRUE(drive.answer());
    ASSERT_TRUE(in_time) << "the placing waited for the hung drive";
    const Placed r = placing.get();
    // One look waited out for the first name; the later names on the drive
    // are not asked (three of them asked would take three bounds).
    EXPECT_LT(std::chrono::steady_clock::now() - placing_began, 2 * kBound)
        << "the hung drive was asked again for a later name";
    for (const auto* p : {&r.fresh, &r.linked, &r.written}) {
        SCOPED_TRACE(p->resolved);
        EXPECT_FALSE(p->placed);
        EXPECT_EQ(p->reached, at);
    }
    EXPECT_EQ(r.held, std::set<std::string>{at});
    EXPECT_TRUE(r.near.placed);
    EXPECT_EQ(r.near.reached, here);
    EXPECT_EQ(r.near.drives, std::vector<std::string>{here});

    TDrivePlacing answering(orvid::fs::mount_points(), 60s);
    const auto linked = answering.place(dir.file("usb") + "/sub/clip.avi");
    EXPECT_TRUE(linked.placed);
    EXPECT_EQ(linked.reached, at);
    EXPECT_EQ(linked.resolved, at + "/sub/clip.avi");
    EXPECT_TRUE(answering.held().empty());
}
