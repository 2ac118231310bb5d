// src/proc/instance_records.h
#pragma once
// The records of an instance of the program (its task records, its encoder
// catalogue) and a new start made while that instance ends.
//
// The end gives the single-instance control up first, so that a start while
// the end is held (by a drive that does not answer) is an instance of its
// own; the ending instance's records are written after that, as its engine
// stops its tasks (and its encoder catalogue, when its end cut an encoder
// test short). So each instance holds the records lock (an exclusive
// lock on "<app GUID>.records" in the runtime folder) from its start until
// its end has put its records down, and a start reads no record before it
// holds the lock itself, waiting for it up to a bound. A holder that dies
// leaves no lock (platform/file_lock.h). The settings file is not covered:
// the end writes it before it gives the control up, and a start reads it at
// once.
//
// Thread-safe: every function may be called from any thread.
#include <chrono>
#include <functional>
#include <string>

namespace orvid::proc {

// Takes the records lock of app_guid when it is free; else the first
// await_instance_records waits for it. Start-up, once the single-instance
// control has made this process an instance; sole_instance: the control
// made it the one that answers the later starts. A lock this process holds
// already is kept.
void claim_instance_records(const std::string& app_guid, bool sole_instance = false);

// Before the records are read: waits until this process holds the lock it
// claimed, for at most bound, checking stop() (when given) between tries.
// True at once when the lock is held or none was claimed (a process that is
// no program start: the engine's tests). False when the bound passed, stop()
// held, or the lock cannot be had at all: the records are read as they are
// (the log says why); a later call tries once more without waiting.
bool await_instance_records(std::chrono::milliseconds bound, const std::function<bool()>& stop = {});

// The end, once its records are down: the lock goes to a start that waits.
void release_instance_records();

// Whether the program's folders are this process's alone: it is the one
// instance (claimed so) and holds the records lock, so no other instance
// runs and none that ended writes anything of its own any more. What those
// folders hold of a killed run (fs/left_temporaries.h) is then nobody's
// work. False in a process that claimed nothing.
bool instance_files_own();

}  // namespace orvid::proc
