// src/base/runtime.h
#pragma once

namespace orvid::base {

// Explicit start-up of the base runtime: the user's number settings and the
// pass-through translator (other modules initialise themselves on first use).
// `main` and every test main call it first. Calls nest: only the outermost startup/shutdown pair acts.
void runtime_startup();
void runtime_shutdown();
bool runtime_started();

// A step of an upper layer that the outermost runtime_shutdown runs before the
// runtime goes (the process layer joins its thread registry there). Steps run
// in the reverse order of their first registration, without the runtime's
// lock held, the runtime still started; registering a step again does
// nothing. Thread-safe.
using TRuntimeShutdownStep = void (*)();
void add_runtime_shutdown_step(TRuntimeShutdownStep step);

}  // namespace orvid::base
