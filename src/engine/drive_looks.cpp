// src/engine/drive_looks.cpp
#include "engine/drive_looks.h"

#include <algorithm>
#include <map>
#include <optional>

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
    std::vector<std::function<std::function<void()>()>> apart;
    for (auto& look : looks) {
        if (!look.look) continue;
        ++s->total;
        if (!look.placed) {
            apart.push_back(std::move(look.look));
            continue;
        }
        std::vector<std::string> key = look.drives;
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
        auto [it, added] = group_of.emplace(std::move(key), s->groups.size());
        if (added) s->groups.emplace_back();
        s->groups[it->second].push_back(std::move(look.look));
    }
    for (auto& look : apart) s->groups.push_back({std::move(look)});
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

// ---- placing -----------------------------------------------------------------------------

// Shared by the placing and its looking thread: one name asked at a time.
struct TDrivePlacing::TLooker {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> asked;  // until the looking thread takes it
    std::optional<std::string> asked_name;  // the name of the last look
    std::optional<fs::TNameLook> found;
    bool over = false;  // no more names: the thread ends
};

namespace {

void run_looker(const std::shared_ptr<TDrivePlacing::TLooker>& k) {
    std::unique_lock l(k->lock);
    for (;;) {
        k->changed.wait(l, [&] { return k->over || k->asked; });
        if (!k->asked) return;
        const std::string name = *k->asked;
        l.unlock();
        fs::TNameLook found = fs::look_at_name(name);
        l.lock();
        k->asked.reset();
        k->found = std::move(found);
        k->changed.notify_all();
    }
}

}  // namespace

TDrivePlacing::TDrivePlacing(std::vector<std::string> mount_points, std::chrono::milliseconds wait)
    : Fpoints(std::move(mount_points)), Fwait(wait) {}

TDrivePlacing::~TDrivePlacing() {
    if (!Flooker) return;
    std::lock_guard l(Flooker->lock);
    Flooker->over = true;
    Flooker->changed.notify_all();
}

void TDrivePlacing::take_late_looks() {
    for (auto it = Fheld.begin(); it != Fheld.end();) {
        std::lock_guard l(it->second->lock);
        if (it->second->found && it->second->asked_name) {
            Flooked.emplace(*it->second->asked_name, *it->second->found);
            it = Fheld.erase(it);
        } else {
            ++it;
        }
    }
}

std::set<std::string> TDrivePlacing::held() {
    take_late_looks();
    std::set<std::string> points;
    for (const auto& [point, looker] : Fheld) points.insert(point);
    return points;
}

std::optional<fs::TNameLook> TDrivePlacing::look(const std::string& name, const std::string& point) {
    take_late_looks();
    if (Fheld.contains(point)) return std::nullopt;
    if (auto it = Flooked.find(name); it != Flooked.end()) return it->second;
    if (!Flooker) {
        auto k = std::make_shared<TLooker>();
        try {
            proc::start_owned_thread([k] { run_looker(k); });
        } catch (...) {
            return std::nullopt;  // no thread to look with: not placed
        }
        Flooker = std::move(k);
    }
    std::unique_lock l(Flooker->lock);
    Flooker->asked = name;
    Flooker->asked_name = name;
    Flooker->found.reset();
    Flooker->changed.notify_all();
    if (!Flooker->changed.wait_for(l, Fwait, [&] { return Flooker->found.has_value(); })) {
        // Left in the look: it ends once the look returns, and the drive
        // counts as answering again.
        Flooker->over = true;
        l.unlock();
        Fheld.emplace(point, std::move(Flooker));
        Flooker.reset();
        return std::nullopt;
    }
    fs::TNameLook found = std::move(*Flooker->found);
    Flooker->found.reset();
    Flooked.emplace(name, found);
    return found;
}

fs::TPathPlace TDrivePlacing::place(const std::string& path) {
    return fs::place_path(path, Fpoints, [this](const std::string& name, const std::string& point) {
        return look(name, point);
    });
}

}  // namespace orvid::engine
