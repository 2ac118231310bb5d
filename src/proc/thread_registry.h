// src/proc/thread_registry.h
#pragma once
// The process-wide thread registry, so that no thread of ours is still running
// while `main`'s static objects go.
//
// A thread an object owns (TRegisteredThread) is joined by its owner. When
// the owner lets it go on the thread itself (the thread dropped the owner's
// last reference, so the destructor runs there, or it starts its successor)
// the thread is not detached: the registry keeps it and joins it once it has
// ended, at the next start of a registry thread or at the shut-down join.
// A thread of start_owned_thread belongs to the registry alone.
//
// The shut-down join (join_owned_threads) runs in the outermost
// runtime_shutdown and in the program's exit sequence. It joins every ended
// thread, every thread let go by its owner and every thread started with
// TThreadExit::join_running, waiting for those still running; it detaches the
// others and leaves them running (loops that end when their owner stops them,
// completion callbacks blocked on a wait that never completes). The owner of
// a detached thread still waits in its join until the thread has wholly ended.
//
// The one exception to "no thread outlives main": a thread held in a system
// call on a drive that does not answer (a FUSE or network drive whose server
// stopped) cannot be stopped, and its owner cannot wait for it. Its owner
// leaves it (leave(); the looks at a hung drive and the reaper of a killed
// child run on start_owned_thread for the same reason), the shut-down join
// detaches it, and the program's exit sequence, once the orderly part is
// done and the logs are flushed, ends the process with _exit while such a
// thread still runs (threads_left_running), so that no static object goes
// under it. A held thread that returns before takes nothing: its owner
// closed whatever it would have given its result to.
//
// Thread-safe: the functions may be called from any thread; one
// TRegisteredThread object is used by one thread at a time (its owner's lock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvid::proc {

// What the shut-down join does with a thread that is still running and owned.
enum class TThreadExit : uint8_t {
    join_running,   // waits for it: a bounded piece of work (a listing, a download)
    leave_running,  // detaches it, left to its owner: a loop that ends when its owner stops it
};

struct TRegisteredThreadEntry;

class TRegisteredThread {
public:
    TRegisteredThread() = default;
    // Runs body on a new thread of the registry. Raises std::system_error when
    // no thread can be made (nothing started then). An exception that leaves
    // body ends the program, as with std::thread.
    explicit TRegisteredThread(std::function<void()> body, TThreadExit at_exit);
    ~TRegisteredThread() { join(); }
    TRegisteredThread(TRegisteredThread&& other) noexcept;
    // Joins (or lets go) the thread held before.
    TRegisteredThread& operator=(TRegisteredThread&& other) noexcept;
    TRegisteredThread(const TRegisteredThread&) = delete;
    TRegisteredThread& operator=(const TRegisteredThread&) = delete;

    // True while a thread is held (started and neither joined nor let go).
    bool joinable() const noexcept { return static_cast<bool>(entry_); }
    // True on the held thread itself.
    bool on_this_thread() const noexcept;
    // Waits until the thread has ended; on the thread itself lets it go to
    // the registry instead. Holds no thread afterwards.
    void join() noexcept;
    // Gives the thread up without waiting for it, for a thread held by a
    // drive that does not answer: it becomes the registry's alone, as a
    // thread of start_owned_thread, which the shut-down join leaves running.
    // Holds no thread afterwards.
    void leave() noexcept;

private:
    std::shared_ptr<TRegisteredThreadEntry> entry_;
};

// Runs body on a thread the registry owns (an exception leaving body is
// logged, as nothing waits for it): an ended thread is joined by the next start; the shut-down join
// detaches those still running (a callback blocked on a wait that never
// completes).
void start_owned_thread(std::function<void()> body);

// The shut-down join (see above); on a registry thread it skips that thread.
// Threads may start again afterwards.
void join_owned_threads();

// The threads that shut-down joins left running and that have not ended
// within at_most (waited for together): those held by a drive that does not
// answer. The exit sequence asks it after its last shut-down join.
size_t threads_left_running(std::chrono::milliseconds at_most);

}  // namespace orvid::proc
