// src/proc/child_reaper.h
#pragma once
// The reaper of children that a run gave up waiting for: a child killed
// with SIGKILL that has not ended soon after (a process in uninterruptible
// sleep in a system call on a drive that does not answer: a FUSE or network
// drive whose server stopped) cannot end before that call returns, and a
// run that waited for it would hold whoever waits for the run (the row's ■,
// the program's end). The child is handed here instead: a thread of the
// thread registry waits for its end and reaps it, so that it never stays a
// zombie. Nobody waits for that thread: the shut-down join leaves it
// running (TThreadExit::leave_running) and the process's end takes it, the
// child then being reaped by whoever inherits it.
//
// Thread-safe.
#include <memory>

#include "platform/process.h"

namespace orvid::proc {

// Takes the child behind pidfd (our own child, already killed) and reaps it
// once it has ended. False when no thread could be made: the child is then
// reaped by the process's end, as any orphan is.
bool hand_child_to_reaper(std::shared_ptr<platform::UniqueFd> pidfd);

}  // namespace orvid::proc
