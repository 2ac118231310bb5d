// src/engine/thumbnail_turns.cpp
#include "engine/thumbnail_turns.h"

#include <algorithm>

namespace orvid::engine {

// Hands a limited number of turns to callers and queues the rest in the order asked. ask starts a
// run at once or stores it; give_back passes the turn straight to the next start that succeeds, so
// running_ falls only when nobody waits.
TThumbnailTurns& TThumbnailTurns::process() {
    static auto* turns = new TThumbnailTurns();  // runs' threads may give turns back at the process's end
    return *turns;
}

void TThumbnailTurns::ask(const void* key, TStart start) {
    {
        std::lock_guard g(lock_);
        if (running_ >= at_once_) {
            waiting_.emplace_back(key, std::move(start));
            return;
        }
        // Counted before the start, so that askers on other threads cannot exceed at_once_
        // meanwhile.
        ++running_;
    }
    if (!start()) give_back();
}

void TThumbnailTurns::give_back() {
    for (;;) {
        TStart next;
        {
            std::lock_guard g(lock_);
            if (!take_next(next)) {
                --running_;
                return;
            }
        }
        if (next()) return;
    }
}

void TThumbnailTurns::put_first(std::vector<const void*> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::lock_guard g(lock_);
    first_ = std::move(keys);
}

bool TThumbnailTurns::take_next(TStart& next) {
    if (waiting_.empty()) return false;
    auto it = waiting_.begin();
    if (!first_.empty()) {
        // A few keys among thousands waiting: one search each, at each turn.
        auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) {
            return std::binary_search(first_.begin(), first_.end(), w.first);
        });
        // With no match the front of the line goes next.
        if (found != waiting_.end()) it = found;
    }
    // Moved out first, as erase invalidates the iterator.
    next = std::move(it->second);
    waiting_.erase(it);
    return true;
}

}  // namespace orvid::engine
