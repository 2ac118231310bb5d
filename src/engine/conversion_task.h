// src/engine/conversion_task.h
#pragma once
// The conversion task: one source on its way to one converted file. It probes
// its source with ffprobe on the repository's "probe" queue, converts it with
// ffmpeg on the "convert" queue (where it is its own start authorisation: its
// encoders must be free), reads ffmpeg's output lines and live preview, judges
// the run, and moves the output from its working name to its final name.
// Its probe result and settings live in the files "meta_<hash>.json" and
// "setting_<hash>.json" of the working folder, from which a new program run
// restores it (create_from_cache); the settings file is written as the task
// is added (record_settings), so that one ended before its analysis comes
// back too. They are written and deleted by the
// working folder's writer (record_writer.h), never by the thread that
// changes them: a working folder on a drive that does not answer holds
// neither ■, ✕ nor a conversion's end.
//
// Ownership: the repository's table, the list item, a queued job (as its sink
// and authorisation) and the preview server (as its data sink) hold the task.
// The task holds its repository weakly: a thread of the task that outlives
// the repository finds none (and does nothing with it); clear drops the link.
//
// Locking: one std::shared_mutex guards every field; the repository, the
// client and the log are always called with it released. Lock order:
// repository before task. The probe's section tree has a mutex of its own,
// taken before the task's lock (the meta file's before both).
//
// Files: a conversion writes ffmpeg's output under the working name in the
// output folder (made when missing), which holds the task's own token so
// that no other program's run writes it, in a file the run made itself
// (run_working_file.h); a run that fails or is stopped deletes what it wrote
// there. A run holds the task's run lock (TTaskRunLock), which
// its ffmpeg shares, so a restart never writes a working file that an ffmpeg
// left by a killed program still writes; the next start deletes a working
// file such a program left once nothing holds the lock. A finished output
// that waits for the user's answer about its final name is no such file: it
// stays at the program's end, and the next start asks again.
//
// Threads: the list item's thread, the run queues' scheduler threads (the
// start authorisation), each runner's thread (about to start, output lines,
// job end), the preview connection's thread, the thumber's threads and the
// finalisation thread, which the task owns and joins.
//
// Its methods are in one file per part: conversion_task.cpp (creation and
// records, plain properties, the factory), conversion_task_files.cpp,
// conversion_task_views.cpp, conversion_task_probe.cpp,
// conversion_task_run.cpp and conversion_task_finalize.cpp; the helpers they
// share in conversion_task_parts.h.
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eta.h"
#include "engine/colour_conversion.h"
#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "engine/ffprobe_section.h"
#include "engine/record_writer.h"
#include "engine/run_working_file.h"
#include "engine/task_command_line.h"
#include "engine/task_finalize.h"
#include "engine/task_information.h"
#include "engine/task_output_lines.h"
#include "engine/thumbnail_client.h"
#include "log/object_with_log.h"
#include "proc/data_server.h"
#include "proc/png_splitter.h"
#include "proc/run_app.h"
#include "proc/run_queue.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

class Tffmpeg_conversion_task final : public log::TInterfacedObjectWithLog,
                                      public proc::IRunJobAuthorization,
                                      public proc::INamedPipeDataSink,
                                      public proc::IAppStartStopSink,
                                      public proc::IAppStdHandleSink,
                                      public IThumbnailTask,
                                      public IThumberConverter,
                                      public Iffmpeg_conversion_task,
                                      public Iffmpeg_task_information,
                                      public std::enable_shared_from_this<Tffmpeg_conversion_task> {
public:
    // Use Create / CreateFromCache.
    explicit Tffmpeg_conversion_task(Tffmpeg_conversion_repo& aRepo);
    ~Tffmpeg_conversion_task() override;
    std::string log_class_name() const override { return "Tffmpeg_conversion_task"; }

    // A task for the source: task_new, or task_invalid (empty hash) when the
    // source fails validation.
    static std::shared_ptr<Tffmpeg_conversion_task> Create(Tffmpeg_conversion_repo& aRepo, const TMedia_source& asource);
    // A task restored from its meta file and its settings file (from the
    // settings file alone when the meta file is not there or cannot be
    // used), in task_drive_wait (or task_invalid: neither usable), with no
    // look at the user's drives; restored_look then gives it its state by
    // restored_task_state: task_done (its final file is the one it wrote),
    // task_converted (its question about the final name still to answer;
    // the working file is kept), task_finalize_failed (given up), or
    // task_ready (task_new without an analysis).
    static std::shared_ptr<Tffmpeg_conversion_task> CreateFromCache(Tffmpeg_conversion_repo& aRepo,
                                                                    const std::string& aCache_file);

    // Iffmpeg_conversion_task
    std::string hash() override;
    EconversionTaskState get_state() override;
    void clear(bool and_wipe) override;
    void withdraw() override;
    void stop_convert() override;
    std::shared_ptr<ITaskGuiAdapter> gui_adapter() override;
    void Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) override;
    std::string error() override;
    tffmpeg_source_info source_info() override;
    TMedia_source source() override;
    EconversionStopReason stop_reason() override;
    TFFconv_settings convert_settings() override;
    void Setconvert_settings(const TFFconv_settings& v) override;
    std::vector<Tffmpeg_log> convert_logs() override;
    std::shared_ptr<Iffmpeg_conversion_repo> repo() override;
    ffmpeg::Tffmpeg_conversion_progress progress() override;
    std::string final_name() override;
    bool Setfinal_name(const std::string& name) override;
    void resolve_finalize_conflict(bool resolved, const std::string& final_path) override;
    void move_output_to(const std::string& target, const TReplaceConsent& replace) override;
    std::string meta_file() override;
    bool save_meta() override;
    bool load_meta() override;
    bool delete_meta() override;
    std::string settings_file() override;
    bool init_settings(TFFconv_settings& settings, const TMedia_source& asource) override;
    bool init_streams(TFFconv_settings& settings, bool rebuild_streams, bool store) override;
    bool update_settings(const TFFconv_settings& settings, bool save) override;
    bool save_settings() override;
    void record_settings() override;
    bool load_settings() override;
    bool delete_settings() override;
    std::vector<std::string> input_args() override;
    bool sources_exist() override;
    bool delete_sources_list() override;
    std::string working_file() override;
    std::string report_file() override;
    std::string final_file() override;
    bool reset_preview(bool notify) override;
    bool load_preview_bitmap(base::TBytes& png) override;
    bool update_preview_bitmap(base::TBytes& png, int32_t& counter) override;
    bool waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& auth) override;
    bool get_ffmpeg_format_info(Tffmpeg_format_info& format_infos) override;
    bool get_ffmpeg_streams_info(std::vector<Tffmpeg_stream_info>& stream_infos) override;
    bool get_probe_infos(tffmpeg_source_info& probe_infos) override;
    bool start_probe(bool packet_dump, bool frame_dump) override;
    bool analyse_changed_source() override;
    void analyse_restored_source() override;
    TRestoredLook restored_look(const TPathPlacer& place) override;
    std::string drive_wait_text() override;
    bool start_thumber(const Tthumb_options& aOpt) override;
    std::shared_ptr<IThumber> get_thumber() override;
    bool start_convert() override;
    bool reset_convert() override;
    bool start_finalize() override;
    bool get_video_resolution(int32_t& width, int32_t& height) override;
    bool get_fatal_convert_error(Tffmpeg_log& log, bool just_error) override;
    std::string result_note() override;
    // Stops the task's jobs (a conversion is killed and its working file
    // deleted) and its file work; after it the task starts nothing.
    void begin_shutdown() override;
    // Waits until the jobs' ends have run and the finaliser has ended, or
    // until give_up_at: a job end or a finaliser held by a drive that does
    // not answer is left to the program's end (the finaliser's thread to
    // the thread registry), its record as it was before that step.
    void shutdown(std::chrono::steady_clock::time_point give_up_at) override;

    // Iffmpeg_task_information (the other members are shared with the
    // task's interface)
    std::string display_title() override;
    bool get_target_info(TTaskTargetInfo& info) override;

    // Whether the last stop_convert found a job to cancel.
    bool stop_convert_result();

    // IRunJobAuthorization: the task's encoders must be free. 0 wait, 2
    // granted, 3 refused.
    uint8_t authorization_state() override;
    bool wait_until(double&) override { return false; }
    std::string wait_message() override;
    bool is_granted() override { return authorization_state() == 2; }
    bool show_as_waiting() override { return false; }

    // The encoder choice of the conversion for a codec's short name ("h264",
    // "aac", ...), by the busy policy and the preference list of the
    // settings: 0 no catalogue or list, 1 nothing usable, 2 busy, 3 found.
    static int choose_codec(const std::string& short_name, ffmpeg::IffmpegEncoderPtr& encoder);

    // INamedPipeDataSink: the preview stream.
    void data_received(const std::shared_ptr<proc::INamedPipeConnection>& connection, base::TBytes& data) override;

    // IAppStartStopSink / IAppStdHandleSink
    void about_to_start(const std::shared_ptr<proc::IRunApp>& sender) override;
    void started(const std::shared_ptr<proc::IRunApp>&) override {}
    void terminated(const std::shared_ptr<proc::IRunApp>& sender) override;
    void stdout_lines(const std::shared_ptr<proc::IRunApp>& sender, const proc::TLines& lines) override;
    void stderr_lines(const std::shared_ptr<proc::IRunApp>& sender, const proc::TLines& lines) override;

    // IThumbnailTask (input_args, sources_exist, hash, reset_preview and
    // save_meta are shared with the task's interface)
    std::shared_ptr<IThumberConverter> thumb_converter() override;
    std::shared_ptr<proc::IBinary> thumb_ffmpeg() override;
    void set_thumb_data(const base::TBytes& png) override;
    void notify_thumbnail_bitmap(int what) override;
    bool thumb_source_has_picture() override;
    void note_thumbnail_failure(const std::string& reason) override;
    // IThumberConverter
    double source_duration() override;
    TColourPlan picture_colour() override;

    // The path of the preview socket while a conversion runs ("unix:..."),
    // empty otherwise.
    std::string preview_path();

private:
    enum class ejob_kind : uint8_t { none, probe, convert };

    void open_log_group(const TMedia_source& asource, const std::string& ahash);
    void write_settings_summary(const TFFconv_settings& s);
    std::shared_ptr<Tffmpeg_conversion_repo> repo_ptr();
    // Counts a job queued for the task; its end (terminated) counts it off.
    void job_queued();
    void job_done();
    // What the runtime folder holds of the task's last run (see erun_left);
    // a lock file left by a program that never saw its run end is taken into
    // lock when nobody holds it.
    erun_left run_left(TTaskRunLock& lock);
    static erun_left run_left_of(const std::string& hash, TTaskRunLock& lock);
    // Hands the settings file's content (the settings as they are now) to
    // the working folder's writer (record_writer.h): 0 when the task keeps
    // no record any more (removed with its files, or cleared), else the
    // number of this hand-over (settings_put_down tells it back).
    uint64_t write_settings_file();
    // The writer put a hand-over of the settings file down (error 0: the
    // file holds written): the record as the file holds it, the reason of a
    // failure logged (once for the same reason), and the mark of a finished
    // output (task_finished_mark_file) as the record needs it. The writer's
    // thread.
    void settings_put_down(uint64_t given, const TTaskOutput& written, int error);
    // Waits until the settings file holds what was handed over last, or the
    // time has come (false); error: the system's reason when it could not.
    bool wait_settings_down(std::chrono::steady_clock::time_point until, int& error);
    // Waits a little (kRecordWaitMs) for what was handed over last for a
    // record to be put down: a drive that answers has it by the time the
    // caller goes on, one that does not holds the caller no longer. Not on
    // the ways of ■, ✕ and the program's end. True when it was put down.
    bool settle_record(const std::string& path);
    // The settings file still records a finished output that waits for its
    // final name (as last read or written). A mark needs no look: the run
    // asks only after its store_output of "converting", which removes the
    // mark whether the record was written or not.
    bool earlier_output_recorded();
    // Makes the output folder; false with the reason logged.
    bool make_run_folders(const TFFconv_settings& s, std::string& error);
    // ffprobe reads at least one stream from path; duration: its length in
    // seconds (below 0 when not read).
    bool output_reads_back(const std::string& path, double& duration);
    // The length an output of s should have by what the source's streams
    // hold (held_output_seconds), read from every packet of the source;
    // expected_sec when the source cannot be read through.
    double source_held_seconds(const TFFconv_settings& s, double expected_sec);
    bool engine_can_tone_map();
    void notify_state_changed();  // through the repository
    void notify_state_direct();   // the client directly
    void notify_progress(const ffmpeg::Tffmpeg_conversion_progress& p);
    void convert_about_to_start(const std::shared_ptr<proc::IRunApp>& sender);
    void write_recordings_list(const std::string& ffprobe_path, uint32_t timeout_ms);

    // The analysis. One ffprobe run, queued (start_probe) or made at once
    // before a conversion (analyse_now), is built by new_probe_run, judged
    // by judge_probe and taken by take_probe_verdict.
    //
    // What one probe gave: task_ready with the analysis, task_probe_no_media
    // or task_probe_failed; text: what the log says of it.
    struct TProbeVerdict {
        EconversionTaskState state = task_probe_failed;
        tffmpeg_source_info info;
        std::string text;
        bool stopped = false;  // the program's end or a removal stopped it: nothing failed
    };
    // How the files at the source's names compare with those its analysis
    // describes.
    enum class esource_look : uint8_t {
        unchanged,    // the same files (or a source without files: a Blu-ray)
        changed,      // another file at a name, an analysis that names none, or none
        cannot_look,  // a look failed: nothing there, no access
        no_file,      // something else than a regular file there (a FIFO, ...)
    };
    // ffprobe's runner for the source (timeout_ms, ten times as long for a
    // listing of every packet or frame); none, with error, when ffprobe's
    // command line cannot be built.
    std::shared_ptr<proc::IRunApp> new_probe_run(bool packet_dump, bool frame_dump, uint32_t timeout_ms,
                                                 std::string& error);
    // The verdict on an ended run and the tree its output gave (none when
    // nothing was read).
    TProbeVerdict judge_probe(const std::shared_ptr<proc::IRunApp>& run, const Pffprobe_section& root);
    // Logs the verdict and takes it for files (the source's files as they
    // were when the probe started): a usable analysis replaces the task's,
    // and the output's streams follow it (fit_streams_to_analysis) - the one
    // place where a new analysis is taken; a failed one drops an analysis
    // of other files. The task's new state (task_invalid when it was
    // cleared meanwhile).
    EconversionTaskState take_probe_verdict(TProbeVerdict verdict, const std::vector<TSourceFileRecord>& files);
    // The queued probe's start: records the files it reads, and refuses a
    // source that cannot be read (its runner gets no program).
    void probe_about_to_start(const std::shared_ptr<proc::IRunApp>& sender);
    void probe_ended(const std::shared_ptr<proc::IRunApp>& sender, EconversionTaskState& state);
    // The output's streams after a new analysis: rebuilt (refit when the
    // source changed under its name) and stored.
    void fit_streams_to_analysis(bool changed);
    // One look (a stat) at each file at the source's names: now, the files
    // as they are; changed, those that differ from the last good analysis's
    // record (none when no analysis succeeded); refusal, "The source ...
    // cannot be read: ..." when one cannot be. On a thread of the task,
    // never the window's.
    esource_look look_at_source(std::vector<TSourceFileRecord>& now, std::vector<std::string>& changed,
                                std::string& refusal);
    // The look alone (source_files_now), on no data of the task; and what
    // look_at_source makes of it.
    struct TSourceFilesNow {
        bool has_identity = false;  // false: a Blu-ray's folder, nothing looked at
        bool ok = false;
        std::vector<TSourceFileRecord> files;
        std::string failed, why;
        int error = 0;
    };
    static TSourceFilesNow look_source_files(const TMedia_source& source);
    esource_look judge_source_look(const TSourceFilesNow& seen, std::vector<TSourceFileRecord>& now,
                                   std::vector<std::string>& changed, std::string& refusal);
    // Says that the files changed since their analysis, which is taken again.
    void log_changed_source(const std::vector<std::string>& changed);
    // A task at rest whose source changed (or is no file to read any more):
    // the analysis and its thumbnail go and a new probe is queued. Restored
    // at start-up, only a task that waits for ▶ (ready, or its output given
    // up) is taken. False when nothing was done.
    // seen: the look at the source made already.
    bool analyse_again_at_rest(bool restored, const TSourceFilesNow* seen = nullptr);
    // Before a conversion starts: the files at the source's names must be
    // those its analysis describes; any that changed is analysed again (its
    // analysis, the output's streams, the thumbnail). False with error when
    // a file cannot be read or the new analysis fails; failed_as: the state
    // the run ends in (that of a failed analysis, or task_convert_failed).
    bool confirm_source(std::string& error, EconversionTaskState& failed_as);
    // Probes the source now, on the calling thread; files: the identities
    // taken before. False with error (and the failed analysis's state in
    // failed_as) when the result is no convertible source.
    bool analyse_now(const std::vector<TSourceFileRecord>& files, std::string& error, EconversionTaskState& failed_as);
    // At a conversion's end: the first of the source's files that is no
    // longer the one the run started from (rewritten, renamed over, gone);
    // empty when none changed.
    std::string source_changed_during_run();
    // Restored without an analysis: from the settings file when its meta
    // file cannot be used (why says so) or is not there yet (why empty: the
    // task was added and not analysed before the program ended).
    bool restore_without_analysis(const std::string& cache_file, const std::string& why);
    // The settings the program's own give a new source (no look at it).
    static void program_settings(TFFconv_settings& settings, const TMedia_source& asource);
    // The restored look (restored_look): what it needs of the task, taken
    // before; what it found; and the task taking it (its state, its logs,
    // a new analysis of a changed source).
    struct TRestoredInput {
        std::string hash, final_path, working_path;
        TTaskOutput output;
        TMedia_source source;
    };
    struct TRestoredFound {
        erun_left left = erun_left::nothing;
        TRestoredTask restored;
        erestored_as state = erestored_as::ready;
        bool deleted_working = false;
        bool working_kept = false;
        // What became of a reservation of the final name that the record
        // named (a move the program never saw end).
        ereservation_end reservation = ereservation_end::none;
        std::optional<TTaskOutput> awaiting;  // the record of a converted output to write
        bool source_looked = false;
        TSourceFilesNow source;
    };
    static TRestoredFound look_restored_files(const TRestoredInput& in);
    void take_restored_look(const TRestoredFound& found, const std::string& working);
    void convert_ended(const std::shared_ptr<proc::IRunApp>& sender, EconversionTaskState& state,
                       EconversionStopReason& reason);
    // Ends the preview's server; ffmpeg_ended: its connection is read to
    // its end first (else closed).
    void drain_preview(bool ffmpeg_ended);
    void read_convert_lines(const proc::TLines& lines);
    void internal_finalize();
    // The finished output's record describes another file than the one
    // under the working name now (another program wrote there since): the
    // finalisation fails, said in the log, and nothing is moved. On the
    // finalisation thread, before the output takes its final name by
    // itself; an answer to the question moves the file the question named,
    // as the user saw it.
    bool output_taken_over(const std::string& working);
    void raise_overwrite_question(const std::string& working, const std::string& target, int move_error);
    // Starts an answer's file work on the finalisation thread: false (nothing
    // started) outside task_finalizing, at the program's end, or while an
    // earlier answer's work runs. moves: the work is a move of the output.
    bool start_answer(bool moves, std::function<void(Tffmpeg_conversion_task&)> work);
    // The finalisation thread's part of resolve_finalize_conflict.
    void take_answer(bool resolved, const std::string& final_path);
    // The finalisation thread's part of move_output_to.
    void internal_move_output(const std::string& target, const TReplaceConsent& replace);
    // A copy's step of the output's move: its percent into the progress.
    void note_move_progress(int64_t copied, int64_t total);
    // Records what became of the output and stores it with the settings
    // (write_settings_file). A record that cannot be written is logged with
    // the system's reason (once for the same reason); while the output waits
    // for its answer without its record, the runtime folder holds its mark
    // (task_finished_mark_file): one that waits awhile for its drive is
    // marked. False when the task keeps no record. settle: waits a little
    // for the record (settle_record); without, a finished output is marked
    // at once unless its record is down.
    bool store_output(const TTaskOutput& output, bool settle = true);
    // Records the reservation of the final name that a move of the output
    // on this thread makes (nullopt: none any more) with the settings.
    void store_reservation(std::optional<TTaskReservation> reservation);
    // A reservation the record still names (one that could not be removed)
    // goes while it is still the empty file made; the record follows.
    void drop_left_reservation();
    void join_finalizer();

    std::shared_mutex Fmrew;
    std::weak_ptr<Tffmpeg_conversion_repo> Nmrepo;
    TMedia_source Nmsource;
    std::string Nmhash;
    std::string NmWorkingFolder;
    tffmpeg_source_info Fsource_info;
    TFFconv_settings Fconvert_settings;
    // Written under Fmrew; read alone without it (the window asks it of
    // every row it draws, while workers hold the lock for their steps).
    std::atomic<EconversionTaskState> Fstate{task_new};
    Pffprobe_section Froot_section;
    std::shared_ptr<Tffprobe_ini_reader> Fprobe_reader;  // fills Froot_section while a probe runs
    std::vector<TSourceFileRecord> Fprobe_files;          // the source's files as the running probe started
    std::string Fprobe_refusal;                           // why the running probe gave ffprobe nothing to read
    // An ffprobe the task waits for (analyse_now's, source_held_seconds')
    // while it runs: the program's end stops it.
    std::shared_ptr<proc::IRunApp> Fanalysis_run;
    std::vector<TSourceFileRecord> Frun_files;            // the source's files as the conversion started
    std::shared_ptr<TTaskThumbnails> FThumbs;
    std::shared_ptr<proc::INamedPipeServer> FThumbPipe;
    std::mutex Fpng_lock;  // the splitter is the preview connection's
    std::shared_ptr<proc::IPngDemuxer> FPngDemuxer;
    std::shared_ptr<proc::IRunJob> FConvertJob;
    std::shared_ptr<proc::IRunJob> FProbeJob;
    proc::TPngTransportRecord FconvertPng;
    // The preview shows the thumbnail (the analysis's picture) until a run's
    // first image: FconvertPng is empty then, the picture not held twice.
    bool Fpreview_is_thumb = false;
    EconversionStopReason Fstop_reason = stop_reason_not_stopped;
    bool Fstop_cancelled = false;
    std::mutex Fgui_lock;  // Fgui_adapter alone: the window's reads never wait for a task's work
    std::shared_ptr<ITaskGuiAdapter> Fgui_adapter;
    ffmpeg::Tffmpeg_conversion_progress Fprogress;
    base::TETA Fconvert_eta;
    int64_t Foperation_start_ticks = 0;
    std::vector<ITaskEncoderPtr> Fused_codecs;
    bool Fconvert_allowed = false;
    std::string Fstart_error;  // why the run could not start ffmpeg; empty when it could
    EconversionTaskState Fstart_failed_as = task_convert_failed;  // the state such a run ends in
    TTaskRunLock Frun_lock;
    bool Frun_lock_missing_logged = false;
    std::vector<std::string> Fstale_working;  // working files of the task's earlier folders or names
    // The part of the working file's name that is the task's own
    // (task_working_file); empty for a task of an earlier version until its
    // next run. Kept in the settings file.
    std::string Fworking_token;
    // The working file of the run under way, which the run made (from
    // convert_about_to_start to convert_ended).
    std::shared_ptr<TRunWorkingFile> Frun_file;
    bool Fclosing = false;
    std::string Fwait_message;
    log::ILogGroupPtr FConvert_log;
    TConvertLogTally Ftally;
    TOutputLineParser Fparser;  // the conversion's reader thread only
    double Fconvert_duration = 0;
    std::string Fresult_note;  // result_note
    TTaskOutput Foutput;       // what became of the output; kept in the settings file
    TTaskOutput Fbefore_run;   // Foutput before the run that is going, for its failure
    std::string Frecord_error; // why the last record could not be written; empty once it was
    TTaskOutput Frecorded;     // the record the settings file holds, as last read or written
    // The writer of the working folder's records, which the task's record
    // files (settings, analysis, sources list) go through: no thread of the
    // task waits for a working folder on a drive that does not answer.
    std::shared_ptr<TRecordWriter> Nmrecords;
    // Where a removal is remembered until its records are deleted (none:
    // nowhere past the process).
    std::shared_ptr<TRemovedTasks> Nmremovals;
    // The mark of a finished output and the hand-overs of the settings file
    // it follows: given, numbered under Fsettings_write_lock; down, the last
    // one the writer put down. Taken before Fmrew.
    std::mutex Fmark_lock;
    uint64_t Fsettings_given = 0;  // guarded by Fsettings_write_lock
    uint64_t Fsettings_down = 0;   // guarded by Fmark_lock

    std::mutex Ffinalizer_lock;
    proc::TRegisteredThread Ffinalizer;
    bool Fanswering = false;      // an answer's file work runs (guarded by Fmrew)
    bool Fmoving_output = false;  // that work is a move of the output (guarded by Fmrew)
    // The settings file's hand-overs to the writer, one at a time, each with
    // the settings as they are then (so the last one has the latest); taken
    // before Fmrew. Once the task is removed with its files none is made.
    std::mutex Fsettings_write_lock;
    bool Fsettings_wiped = false;  // guarded by Fsettings_write_lock
    // Cleared (removed, or the engine closed) or withdrawn: its settings in
    // memory are (or are about to be) the defaults, so no write of them, no
    // rename and no start follows (guarded by Fmrew).
    bool Fcleared = false;
    bool Frestored_analysed = false;  // restored with its analysis (task_drive_wait)
    std::string Fdrive_wait_text;
    std::mutex Fmeta_lock;     // taken before Fsection_lock and Fmrew
    std::mutex Fsection_lock;  // the probe's section tree; taken before Fmrew

    std::mutex Fjobs_lock;
    std::condition_variable Fjobs_cv;
    int Fjobs_in_flight = 0;
    int Ffinalizers_running = 0;  // finaliser bodies not ended yet (guarded by Fjobs_lock)
    // Starts the finaliser's thread with body (the one before is joined by
    // the caller), counted while it runs so that the program's end can tell
    // one held by a drive. Under Ffinalizer_lock.
    void start_finalizer_thread(std::function<void()> body);

    // The deletion of a stopped or failed run's working file, off the job's
    // end: a drive that does not answer holds only it. One at a time, under
    // Fworking_delete_lock, which the next run's start takes too (its ffmpeg
    // makes a new file under the same name): a deletion whose run another
    // run followed is dropped, so the new run's file is never the one
    // deleted. The program's end waits for it as for the finaliser.
    std::mutex Fworking_delete_lock;
    uint64_t Fworking_run = 0;      // the run that a deletion belongs to (guarded by Fworking_delete_lock)
    std::mutex Fworking_deleter_lock;  // the thread below
    proc::TRegisteredThread Fworking_deleter;
    // The run (its watch) or the deleter has looked at its file and
    // remembered it in the working folder (left_working_file.h).
    std::atomic<bool> Fworking_identity_known{false};
    int Fdeleters_running = 0;  // deletions not ended yet (guarded by Fjobs_lock)
    // Deletes the working file of the run that just ended on a thread of its
    // own, waiting up to wait_ms for it: the file the run made (run_file,
    // whose descriptor the deletion lets go), as its watch remembered it
    // last (watched).
    void delete_ended_run_working(const std::string& working, std::shared_ptr<TRunWorkingFile> run_file,
                                  std::optional<TLeftWorkingFile> watched, int wait_ms);
    // A new run's start: a deletion of an earlier run's file that has not
    // begun is dropped, one under way is waited for.
    void new_run_over_deletion();
};
using Tffmpeg_conversion_taskPtr = std::shared_ptr<Tffmpeg_conversion_task>;

// The factory the repository makes its tasks with.
std::shared_ptr<Iffmpeg_task_factory> new_conversion_task_factory();

}  // namespace orvid::engine
