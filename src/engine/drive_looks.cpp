// src/engine/drive_looks.cpp
#include "engine/drive_looks.h"

#include <algorithm>
#include <map>

#include "proc/thread_registry.h"

namespace orvid::engine {

// Shared by the threads and the owner: a thread left in a hung look keeps it.
struct TDriveLooks::TState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::function<std::function<void()>()>>> groups;  // fixed once started
    size_t next_group = 0;
    size_t total = 0;
    size_t taken = 0;   // results taken (or looks that gave none)
    size_t taking = 0;  // results being taken now
    bool closed = false;
};

namespace {

void run_groups(const std::shared_ptr<TDriveLooks::TState>& s) {
    for (;;) {
        size_t g;
        {
            std::lock_guard l(s->lock);
            if (s->closed || s->next_group >= s->groups.size()) return;
            g = s->next_group++;
        }
        for (const auto& look : s->groups[g]) {
            {
                std::lock_guard l(s->lock);
                if (s->closed) return;
            }
            std::function<void()> take;
            try {
                take = look();
            } catch (...) {
                take = nullptr;  // a look that failed takes nothing
            }
            {
                std::lock_guard l(s->lock);
                // Closed while the look ran: the program is ending, and the
                // result goes with this thread.
                if (s->closed) return;
                ++s->taking;
            }
            try {
                if (take) take();
            } catch (...) {
            }
            take = nullptr;  // what it held goes while it still counts
            {
                std::lock_guard l(s->lock);
                --s->taking;
                ++s->taken;
            }
            s->changed.notify_all();
        }
    }
}

}  // namespace

std::shared_ptr<TDriveLooks> TDriveLooks::start(std::vector<TRestoredLook> looks) {
    auto s = std::make_shared<TState>();
    std::map<std::vector<std::string>, size_t> group_of;
    for (auto& look : looks) {
        if (!look.look) continue;
        std::vector<std::string> key = look.drives;
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
        auto [it, added] = group_of.emplace(std::move(key), s->groups.size());
        if (added) s->groups.emplace_back();
        s->groups[it->second].push_back(std::move(look.look));
        ++s->total;
    }
    const size_t threads = std::min(s->groups.size(), kMaxDriveLookThreads);
    for (size_t i = 0; i < threads; ++i) {
        try {
            proc::start_owned_thread([s] { run_groups(s); });
        } catch (...) {
            // No more threads: the ones started take the other groups.
            if (i == 0) run_groups(s);
            break;
        }
    }
    return std::make_shared<TDriveLooks>(s);
}

bool TDriveLooks::wait_done(std::chrono::milliseconds at_most) {
    std::unique_lock l(Fstate->lock);
    Fstate->changed.wait_for(l, at_most, [&] { return Fstate->closed || Fstate->taken == Fstate->total; });
    return Fstate->taken == Fstate->total;
}

void TDriveLooks::close() {
    std::unique_lock l(Fstate->lock);
    Fstate->closed = true;
    Fstate->changed.notify_all();
    Fstate->changed.wait(l, [&] { return Fstate->taking == 0; });
}

}  // namespace orvid::engine
