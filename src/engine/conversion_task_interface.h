// src/engine/conversion_task_interface.h
#pragma once
// What the conversion repository needs of a conversion task, and how it makes
// one. The task itself (probe, jobs, command line, files) implements this
// interface; the repository never sees more of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"
#include "engine/conv_settings.h"
#include "engine/probe_records.h"
#include "engine/thumbnailer.h"
#include "fs/file_identity.h"
#include "fs/mount_points.h"
#include "ffmpeg/progress.h"
#include "proc/run_queue.h"

namespace orvid::engine {

// The entry at an answer's target that the user confirmed replacing.
struct TReplaceConsent {
    enum class ekind : uint8_t {
        none,       // nothing: an entry there stays
        found,      // file: the entry the question found there ("Overwrite target")
        at_answer,  // the entry at the target as the task finds it when it takes
                    // the answer (a name confirmed in the save dialog, which
                    // touches no file itself)
        next_free,  // nothing, and the target is only the first name to try
                    // ("Save as new name"): whatever has it when the task
                    // moves the output, the next numbered name is taken,
                    // found then (another row's answer may have taken the
                    // name the question offered)
    };
    ekind kind = ekind::none;
    fs::TFileIdentity file;  // found
    bool operator==(const TReplaceConsent&) const = default;
};

class Iffmpeg_conversion_repo;
class Tffmpeg_conversion_repo;

// What a task's log (and its row) says after a stop whose ffmpeg, killed,
// did not end: it sleeps in a call on a drive that does not answer.
inline constexpr const char* kFfmpegLeftText = "ffmpeg does not end: a drive it reads or writes does not answer";

// The look at the files of a task restored at start-up (its output and its
// source), to be run on a thread of its drives (see drive_looks.h).
struct TRestoredLook {
    // The mount points of the drives it looks at.
    std::vector<std::string> drives;
    // The file work alone, on data it holds (no task, no log, no
    // repository): a look that never returns is left to the program's end.
    // Its answer takes the result to the task (none: nothing to take).
    std::function<std::function<void()>()> look;
    // False: a path of it could not be placed on its drives in time (a drive
    // that did not answer the placing), so drives may miss one; the look then
    // runs apart from every other.
    bool placed = true;
};

// Places a path on the drives it really reaches (fs::place_path), without
// waiting long on a drive (drive_looks.h, TDrivePlacing).
using TPathPlacer = std::function<fs::TPathPlace(const std::string& path)>;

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
    // Restored from its records, its files not yet looked at: it waits for
    // the drives they lie on (one that stopped answering holds it), and
    // nothing starts meanwhile. Its state comes with the look.
    task_drive_wait = 14,
    task_invalid = 255,
};

// Why the last conversion stopped.
enum EconversionStopReason : uint8_t {
    stop_reason_not_stopped = 0,
    stop_reason_finished = 1,
    stop_reason_user_request = 2,
    stop_reason_unrecoverable_error = 3,
};

// An object of the user interface that stands for a task in its list. The
// repository takes it out of the list when it deletes the task.
class ITaskGuiAdapter {
public:
    virtual ~ITaskGuiAdapter() = default;
    // Takes the item out of the list once; a second call does nothing.
    virtual bool RemoveFromGUI() = 0;
};

// A conversion task: one source on its way to one converted file. The
// repository uses the first six methods and shutdown; the list item and the
// windows use the rest. Every method may be called from any thread.
//
// The methods after the first six answer here as a task that holds nothing
// (empty texts and records, false), so that stand-ins in tests need only
// what they use; the engine's task (conversion_task.h) implements them all.
//
// Lock order: a task is called by the repository with the repository's lock
// held (hash in new_task, clear and gui_adapter in delete), so a task must
// never wait for the repository's lock while it holds its own.
class Iffmpeg_conversion_task {
public:
    virtual ~Iffmpeg_conversion_task() = default;
    // The source hash: the task's identity. Fixed at creation.
    virtual std::string hash() = 0;
    virtual EconversionTaskState get_state() = 0;
    // Drops the probe result and working state and becomes task_invalid;
    // with and_wipe also deletes the task's cache files. A cleared task
    // writes its settings file no more and refuses a new name.
    virtual void clear(bool and_wipe) = 0;
    // The task is on its way out (clear follows on another thread): from
    // now on it starts, renames and writes its settings no more. Touches no
    // file and waits for no file work; any thread.
    virtual void withdraw() {}
    // Stops a queued or running conversion (what it does depends on the
    // state). May raise.
    virtual void stop_convert() = 0;
    virtual std::shared_ptr<ITaskGuiAdapter> gui_adapter() = 0;
    virtual void Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) = 0;
    // The program ends: stops the task's jobs (a conversion is killed) and
    // its file work (a copy stops at its next step) without waiting; the
    // task starts nothing afterwards. Called by the repository without its
    // lock, for every task before their shutdown.
    virtual void begin_shutdown() {}
    // Then waits until the jobs' ends and the task's own threads have ended,
    // but not past give_up_at: what a drive that does not answer holds (a
    // move, a deletion, a killed ffmpeg's end) is left running, and the
    // task's record stays as it was before that step.
    virtual void shutdown(std::chrono::steady_clock::time_point give_up_at) { (void)give_up_at; }

    // The text of the task's most recent error (or worse) log event.
    virtual std::string error() { return {}; }
    virtual tffmpeg_source_info source_info() { return {}; }
    virtual TMedia_source source() { return {}; }
    virtual EconversionStopReason stop_reason() { return stop_reason_not_stopped; }
    virtual TFFconv_settings convert_settings() { return {}; }
    // Replaces the settings (no file is written).
    virtual void Setconvert_settings(const TFFconv_settings&) {}
    // Every recognised ffmpeg log line of the last conversion.
    virtual std::vector<Tffmpeg_log> convert_logs() { return {}; }
    // The owning repository (none once cleared).
    virtual std::shared_ptr<Iffmpeg_conversion_repo> repo() { return nullptr; }
    // The conversion's progress; from the finalisation on, only a copy's of
    // the finished output to another file system (its percent and time
    // left), and none while no copy runs.
    virtual ffmpeg::Tffmpeg_conversion_progress progress() { return {}; }
    virtual std::string final_name() { return {}; }
    // Renames the task's output; a finished output on disk moves with it,
    // never over another file (false, nothing changed, when the new name is
    // taken). The task keeps the name as its file takes it (made a valid
    // file name: "\"song.flac\"" is kept as "song.flac").
    virtual bool Setfinal_name(const std::string&) { return false; }
    // The answer to the "file_overwrite" question of a task in
    // task_finalizing, taken on the task's finalisation thread (the caller,
    // a window's thread, does no file work); nothing happens in another
    // state, at the program's end (the question comes again at the next
    // start) or while an earlier answer's work runs. Not resolved (the user
    // gave up): the record says so, the working file is deleted at once, and
    // then the finalisation fails with stop_reason_user_request.
    virtual void resolve_finalize_conflict(bool /*resolved*/, const std::string& /*final_path*/) {}
    // The answer to that question that puts the output at target: the task
    // moves its working file there on its finalisation thread, replacing an
    // entry of that name only when it is the one the user confirmed
    // replacing (replace); any other entry there when the move ends stays,
    // and the question comes again, except for next_free, which goes on to
    // the next name that is free. Across file
    // systems the move is a copy, whose progress progress() gives as a
    // percent. A target that is the working file itself (the same node) is
    // taken as it is. The task is done once the file is there; when the move
    // fails it asks the question again about target, saying why. Nothing
    // happens outside task_finalizing, nor while an earlier answer moves.
    virtual void move_output_to(const std::string& /*target*/, const TReplaceConsent& /*replace*/) {}
    // The task's files (empty for a task without hash).
    virtual std::string meta_file() { return {}; }
    virtual bool save_meta() { return false; }
    virtual bool load_meta() { return false; }
    virtual bool delete_meta() { return false; }
    virtual std::string settings_file() { return {}; }
    virtual bool init_settings(TFFconv_settings&, const TMedia_source&) { return false; }
    virtual bool init_streams(TFFconv_settings&, bool /*rebuild_streams*/, bool /*store*/) { return false; }
    virtual bool update_settings(const TFFconv_settings&, bool /*save*/) { return false; }
    virtual bool save_settings() { return false; }
    // Hands the settings file to the working folder's writer and returns at
    // once (a task just added: the next start restores it before its
    // analysis). No file work on the caller's thread.
    virtual void record_settings() {}
    virtual bool load_settings() { return false; }
    virtual bool delete_settings() { return false; }
    // ffmpeg's arguments that open the source.
    virtual std::vector<std::string> input_args() { return {}; }
    virtual bool sources_exist() { return false; }
    virtual bool delete_sources_list() { return false; }
    virtual std::string working_file() { return {}; }
    virtual std::string report_file() { return {}; }
    virtual std::string final_file() { return {}; }
    // Shows the source thumbnail as the preview (true when it has one); with
    // notify the client hears OnThumbnailBitmap 4.
    virtual bool reset_preview(bool /*notify*/) { return false; }
    // The PNG bytes to show: the newest preview image, else the thumbnail.
    virtual bool load_preview_bitmap(base::TBytes& /*png*/) { return false; }
    // The PNG bytes of a preview image newer than counter (counter set to
    // its index); while converting nothing else; in other states the source
    // thumbnail with counter -1.
    virtual bool update_preview_bitmap(base::TBytes& /*png*/, int32_t& /*counter*/) { return false; }
    // The authorisation a queued conversion waits for (its wait_message
    // says why).
    virtual bool waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& /*auth*/) { return false; }
    virtual bool get_ffmpeg_format_info(Tffmpeg_format_info&) { return false; }
    virtual bool get_ffmpeg_streams_info(std::vector<Tffmpeg_stream_info>&) { return false; }
    virtual bool get_probe_infos(tffmpeg_source_info&) { return false; }
    virtual bool start_probe(bool /*packet_dump*/, bool /*frame_dump*/) { return false; }
    // The source was added again: when a file at its names is no longer the
    // one its analysis describes (or the analysis, an earlier version's, does
    // not say which, or its last analysis failed), or is no file to read any
    // more (a FIFO), and the task is at rest (analysed, failed or done; not
    // queued, converting or finalising), the analysis and its thumbnail are
    // dropped and a new probe is queued: true (a source that is no file fails
    // it at once). A task whose analysis failed is analysed again whatever
    // its files (▶ on its row asks for this too). False (nothing done) when
    // the source is unchanged or not there, or the task busy. Looks at the
    // files: never on the window's thread.
    virtual bool analyse_changed_source() { return false; }
    // A task restored at start-up, once the repository holds it: one that
    // has no analysis (its meta file could not be used) is analysed; one
    // that waits for ▶ (ready, or its output given up) is analysed again as
    // analyse_changed_source does when a file at its names changed or is no
    // file to read any more (a FIFO fails at once). A finished or answered
    // output, or a source not there (a drive not yet mounted), is left as it
    // is. One look at the files; never on the window's thread.
    virtual void analyse_restored_source() {}
    // A task restored in task_drive_wait: the look that gives it its state
    // (and then does what analyse_restored_source does); none in other
    // states. place: where its paths lead (its output folder's, its
    // source's), which gives the drives of the look and of the waiting text.
    virtual TRestoredLook restored_look(const TPathPlacer& /*place*/) { return {}; }
    // While in task_drive_wait, what it waits for ("Waiting for the drive
    // of /media/usb"), translated.
    virtual std::string drive_wait_text() { return {}; }
    virtual bool start_thumber(const Tthumb_options&) { return false; }
    virtual std::shared_ptr<IThumber> get_thumber() { return nullptr; }
    virtual bool start_convert() { return false; }
    // Brings a finished, failed or done task back to task_ready.
    virtual bool reset_convert() { return false; }
    virtual bool start_finalize() { return false; }
    // The largest width and height of the probed video streams.
    virtual bool get_video_resolution(int32_t& /*width*/, int32_t& /*height*/) { return false; }
    // The last ffmpeg line of level 16 or less (just_error), else 8 or less.
    virtual bool get_fatal_convert_error(Tffmpeg_log&, bool /*just_error*/) { return false; }
    // What the user must know of the last conversion's output that is not a
    // failure: a source that ended early, HDR colours that could not be
    // tone-mapped (translated; several joined by "; "). Empty when there is
    // nothing to say. Kept in the task's settings file across restarts.
    virtual std::string result_note() { return {}; }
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
