// src/proc/program_end.h
#pragma once

namespace orvid::proc {

// The program's end asked by a signal (SIGTERM, SIGINT). Once signalled it
// stays so for the rest of the process: every child a run watches is killed
// at once (its run ends as killed), and a run started later ends the same
// way, so that no step of the start-up or of the engine keeps the program
// waiting on a child while it ends.

// Makes the event; call once before the signal handlers that signal it are
// installed. Later calls do nothing.
void prepare_program_end();
// Async-signal-safe: callable from a signal handler (does nothing before
// prepare_program_end).
void signal_program_end();
bool program_end_signalled();
// The event's descriptor (readable once signalled); -1 before
// prepare_program_end.
int program_end_fd();

}  // namespace orvid::proc
