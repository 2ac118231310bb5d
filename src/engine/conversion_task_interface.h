// src/engine/conversion_task_interface.h
#pragma once
// What the conversion repository needs of a conversion task, and how it makes
// one. The task itself (probe, jobs, command line, files) implements this
// interface; the repository never sees more of it.
#include <cstdint>
#include <memory>
#include <string>

namespace orvid::engine {

struct TMedia_source;
class Iffmpeg_conversion_repo;
class Tffmpeg_conversion_repo;

// One byte; never stored in a file.
enum EconversionTaskState : uint8_t {
    task_new = 0,
    task_probe_queued = 1,
    task_probing = 2,
    task_probe_failed = 3,
    task_probe_no_media = 4,
    task_ready = 5,
    task_convert_queued = 6,
    task_converting = 7,
    task_convert_paused = 8,  // shown by the list item only
    task_convert_failed = 9,
    task_converted = 10,
    task_finalizing = 11,
    task_done = 12,
    task_finalize_failed = 13,
    task_invalid = 255,
};

// An object of the user interface that stands for a task in its list. The
// repository takes it out of the list when it deletes the task.
class ITaskGuiAdapter {
public:
    virtual ~ITaskGuiAdapter() = default;
    // Takes the item out of the list once; a second call does nothing.
    virtual bool RemoveFromGUI() = 0;
};

// The task as the repository uses it. Lock order: a task is called by the
// repository with the repository's lock held (hash in new_task, clear and
// gui_adapter in delete), so a task must never wait for the repository's
// lock while it holds its own.
class Iffmpeg_conversion_task {
public:
    virtual ~Iffmpeg_conversion_task() = default;
    // The source hash: the task's identity. Fixed at creation.
    virtual std::string hash() = 0;
    virtual EconversionTaskState get_state() = 0;
    // Drops the probe result and working state and becomes task_invalid;
    // with and_wipe also deletes the task's cache files.
    virtual void clear(bool and_wipe) = 0;
    // Stops a queued or running conversion (what it does depends on the
    // state). May raise.
    virtual void stop_convert() = 0;
    virtual std::shared_ptr<ITaskGuiAdapter> gui_adapter() = 0;
    virtual void Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) = 0;
};
using Iffmpeg_conversion_taskPtr = std::shared_ptr<Iffmpeg_conversion_task>;

// Makes tasks for a repository. The task keeps only a non-owning link to the
// repository (the repository owns its tasks through its table).
class Iffmpeg_task_factory {
public:
    virtual ~Iffmpeg_task_factory() = default;
    // A new task for the source (hash and first conversion settings computed).
    virtual Iffmpeg_conversion_taskPtr create(Tffmpeg_conversion_repo& repo, const TMedia_source& source) = 0;
    // A task restored from its cache file ("meta_<hash>.json"); task_invalid
    // when the file is missing or unreadable.
    virtual Iffmpeg_conversion_taskPtr create_from_cache(Tffmpeg_conversion_repo& repo,
                                                         const std::string& cache_file) = 0;
};

}  // namespace orvid::engine
