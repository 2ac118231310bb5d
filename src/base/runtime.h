// src/base/runtime.h
#pragma once

namespace orvid::base {

// Explicit start-up of the base runtime: the user's number settings and the
// pass-through translator (other modules initialise themselves on first use).
// `main` and every test main call it first. Calls nest: only the outermost startup/shutdown pair acts.
void runtime_startup();
void runtime_shutdown();
bool runtime_started();

}  // namespace orvid::base
