// src/proc/child_reaper.cpp
#include "proc/child_reaper.h"

#include <cerrno>

#include "proc/thread_registry.h"

namespace orvid::proc {

bool hand_child_to_reaper(std::shared_ptr<platform::UniqueFd> pidfd) {
    if (!pidfd || !pidfd->valid()) return false;
    try {
        // The thread's own copy of the shared pointer keeps the descriptor open until the loop has
        // ended, even if the caller drops its copy at once.
        start_owned_thread([pidfd] {
            for (;;) {
                int err = 0;
                const int fd = pidfd->get();
                if (platform::wait_readable(&fd, 1, -1, err) == -2) break;
                int status = 0;
                // EAGAIN means that the child cannot be reaped yet, so the thread waits again.
                if (platform::reap_pidfd(fd, status) != EAGAIN) break;
            }
        });
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace orvid::proc
