// The worker slot of the translation parser: a worker that starts its
// successor, and a worker that drops its owner's last reference, are still
// joined by the shut-down join, never left running past it.
#include "l10n/worker_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/thread_end_probe.h"

namespace orvid::l10n {
namespace {

using orvid::test::Gate;
using orvid::test::ThreadEndProbe;

// Runs its bodies on its slot, each body holding a reference to it, as the
// parser's listings and loads do.
class Lister : public std::enable_shared_from_this<Lister> {
public:
    explicit Lister(std::shared_ptr<ThreadEndProbe> probe) : witness_{std::move(probe)} {}
    void start(std::shared_ptr<ThreadEndProbe> thread_probe, std::shared_ptr<Gate> gate, std::function<void()> then) {
        slot_.start([self = shared_from_this(), thread_probe, gate, then] {
            ThreadEndProbe::watch_this_thread(thread_probe);
            gate->wait();
            if (then) then();
        });
    }

private:
    ThreadEndProbe::OwnerWitness witness_;  // first, so it goes last
    TWorkerSlot slot_;
};

TEST(WorkerSlot, WorkersThatOutliveTheirOwnerAreJoinedAtShutDown) {
    struct Case {
        bool join_after_owner_gone;
        const char* why;
    };
    const Case cases[] = {
        {false, "the join comes while the workers may still run: it waits for them"},
        {true, "the workers have let themselves go: the join still waits for their end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto owner_probe = std::make_shared<ThreadEndProbe>();
        auto first_probe = std::make_shared<ThreadEndProbe>();
        auto second_probe = std::make_shared<ThreadEndProbe>();
        auto first_gate = std::make_shared<Gate>();
        auto second_gate = std::make_shared<Gate>();
        auto lister = std::make_shared<Lister>(owner_probe);
        std::weak_ptr<Lister> weak = lister;
        // The first worker starts the next listing from itself (as the end of
        // a listing starts the next source's), which lets the first thread go.
        lister->start(first_probe, first_gate, [weak, second_probe, second_gate] {
            if (auto l = weak.lock()) l->start(second_probe, second_gate, nullptr);
        });
        lister.reset();  // the owner goes: the workers hold the last references
        first_gate->open();
        second_gate->open();
        if (c.join_after_owner_gone) {
            // One of the workers ends by dropping the last reference: the
            // destructor runs on it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!owner_probe->owner_gone.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            ASSERT_TRUE(owner_probe->owner_gone.load()) << "the workers never dropped their owner";
        }
        proc::join_owned_threads();
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(owner_probe->owner_gone.load()) << "the owner's destructor ran to its end before the join returned";
        EXPECT_TRUE(first_probe->thread_gone.load()) << "the worker that started its successor was joined";
        EXPECT_TRUE(second_probe->thread_gone.load()) << "the worker that went last was joined";
    }
}

}  // namespace
}  // namespace orvid::l10n
