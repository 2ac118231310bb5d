// src/proc/program_end.cpp
#include "proc/program_end.h"

#include <atomic>
#include <cerrno>

#include "platform/process.h"

namespace orvid::proc {

namespace {
// Never freed: a signal may come at any time, also during the exit.
std::atomic<platform::TEventFd*> g_end{nullptr};
}  // namespace

void prepare_program_end() {
    if (g_end.load()) return;
    auto* ev = new platform::TEventFd();
    platform::TEventFd* expected = nullptr;
    if (!ev->valid() || !g_end.compare_exchange_strong(expected, ev)) delete ev;
}

void signal_program_end() {
    const int saved = errno;
    if (platform::TEventFd* ev = g_end.load()) ev->set();
    errno = saved;
}

bool program_end_signalled() {
    platform::TEventFd* ev = g_end.load();
    return ev && ev->is_set();
}

int program_end_fd() {
    platform::TEventFd* ev = g_end.load();
    return ev ? ev->fd() : -1;
}

}  // namespace orvid::proc
