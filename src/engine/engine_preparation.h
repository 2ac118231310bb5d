// src/engine/engine_preparation.h
#pragma once
// The process-wide engine executables (ffmpeg and ffprobe) and the steps the
// conversion repository runs to prepare the engine (its preparation thread
// lives in engine_preparation.cpp).
//
// The executables are guarded by one mutex: the preparation thread, the
// splash window and the update client may remake or read them from any
// thread. A reader gets a counted reference that stays usable while another
// thread remakes them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proc/binary.h"
#include "proc/run_app.h"

namespace orvid::engine {

// Free space the working folder must offer before the engine uses it.
inline constexpr int64_t kWorkingFolderNeededBytes = 16'777'216;
// How long the start-up waits for the looks at the restored tasks' drives
// before the window shows the rows: the tasks on a drive that has not
// answered by then show that they wait for it.
inline constexpr std::chrono::milliseconds kDriveLookGrace{1000};

// (Re)makes the engine executables from an engine folder: with force, or a
// folder other than the last one, or an executable missing or unavailable.
// False when ffmpeg (then ffprobe is left untouched) or ffprobe cannot be
// made available; the unavailable object stays in place.
bool set_engine_path(const std::string& folder, bool force);
// [ffmpeg, ffprobe] (none where unset); true when both are available.
bool get_engine_binaries(std::vector<std::shared_ptr<proc::IBinary>>& binaries);
std::shared_ptr<proc::IBinary> engine_ffmpeg();
std::shared_ptr<proc::IBinary> engine_ffprobe();
std::string engine_path();
// Drops the executables (program end; tests).
void release_engine_binaries();

// Runs an engine program with the arguments (no shell), output recorded and
// cut into lines, standard error merged, within timeout_ms. True on exit code
// 0; lines holds what was read either way.
bool run_engine_query(const std::shared_ptr<proc::IBinary>& bin, const std::vector<std::string>& args,
                      std::vector<std::string>& lines, uint32_t timeout_ms);

// The same, started on the runner's own thread: a null runner when bin has
// no path. finish_engine_query waits for it and answers as run_engine_query.
std::shared_ptr<proc::IRunApp> start_engine_query(const std::shared_ptr<proc::IBinary>& bin,
                                                  const std::vector<std::string>& args, uint32_t timeout_ms);
bool finish_engine_query(const std::shared_ptr<proc::IRunApp>& run, std::vector<std::string>& lines);

// Started as start_engine_query, for a listing too long to keep: each piece
// of standard output goes to on_output as it is read (on the runner's
// thread, in pieces of any size, lines cut anywhere) and is kept nowhere;
// standard error is dropped. finish_engine_query waits for it (with no
// lines).
std::shared_ptr<proc::IRunApp> start_engine_stream(const std::shared_ptr<proc::IBinary>& bin,
                                                   const std::vector<std::string>& args, uint32_t timeout_ms,
                                                   std::function<void(std::string_view)> on_output);

// Longest time one listing query may take.
inline constexpr uint32_t kEngineQueryTimeoutMs = 60'000;

}  // namespace orvid::engine
