// src/engine/thumbnail_turns.h
#pragma once
// The turns the thumbnail runs of the process take: each run holds an
// ffmpeg, its socket, pipes and threads while it goes, and a list of
// thousands of rows asks for thousands of thumbnails at once. A run waits
// for its turn holding nothing but its place in the line; a limited number
// go at once. The runs of the tasks the user looks at (put_first) take the
// next free turns, the others keep their places behind them.
//
// Thread-safe; a start is called without the lock held, on the thread that
// asked or gave a turn back.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvid::engine {

class TThumbnailTurns {
public:
    // false: the run is gone (or could not start), the turn is not taken.
    using TStart = std::function<bool()>;
    static constexpr size_t kRunsAtOnce = 4;

    explicit TThumbnailTurns(size_t at_once = kRunsAtOnce) : at_once_(at_once) {}
    // The process's turns (kept for the process's life).
    static TThumbnailTurns& process();

    // start runs now when a turn is free, else once one is given back. key
    // names the run's task (only compared: the object's address).
    void ask(const void* key, TStart start);
    // A run's turn is over: the next one waiting starts.
    void give_back();
    // The runs of these tasks start before the others waiting, each group
    // in the order asked; replaces the set given before (empty: none).
    void put_first(std::vector<const void*> keys);

private:
    // The next run waiting, first of those put first; false when none waits.
    bool take_next(TStart& next);

    std::mutex lock_;
    const size_t at_once_;
    size_t running_ = 0;
    std::deque<std::pair<const void*, TStart>> waiting_;
    std::vector<const void*> first_;  // sorted, without repeats
};

}  // namespace orvid::engine
