// src/engine/drive_looks.h
#pragma once
// The looks at the files of the tasks restored at start-up, run so that a
// drive that does not answer (a network share or a FUSE drive whose server
// stopped) holds only the tasks whose files lie on it: the looks are grouped
// by the drives they look at (their mount points), each group runs its looks
// one after the other on a thread of its own, and the groups do not wait for
// one another (at most kMaxDriveLookThreads threads; further groups wait for
// one of them).
//
// A look is file work alone; the result it returns is taken on the same
// thread, counted, so that close() can wait until none is being taken. A
// look that never returns (a system call on a hung drive cannot be stopped
// or joined) is left running: its thread belongs to the thread registry,
// whose shut-down join does not wait for it, and when it returns after
// close() it takes nothing and ends, touching only what it holds.
//
// Thread-safe: every method may be called from any thread, but close() not
// from a result being taken.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/conversion_task_interface.h"

namespace orvid::engine {

inline constexpr size_t kMaxDriveLookThreads = 16;

class TDriveLooks {
public:
    // Groups the looks and starts their threads at once.
    static std::shared_ptr<TDriveLooks> start(std::vector<TRestoredLook> looks);
    // Waits until every look's result is taken, close() is called or the
    // time has passed; true when every result is taken.
    bool wait_done(std::chrono::milliseconds at_most);
    // From here on no result is taken; returns once none is being taken.
    void close();

    struct TState;
    explicit TDriveLooks(std::shared_ptr<TState> state) : Fstate(std::move(state)) {}

private:
    std::shared_ptr<TState> Fstate;
};

}  // namespace orvid::engine
