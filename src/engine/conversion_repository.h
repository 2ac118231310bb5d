// src/engine/conversion_repository.h
#pragma once
// The conversion repository: the one object through which the user interface
// reaches the conversion engine. It prepares the engine (engine_preparation
// .cpp), keeps the tasks by source hash, owns the "probe" and "convert" run
// queues, is the first start authorisation of every conversion job (its gate
// grants, delays or refuses a start), paces starts and tells its clients.
//
// Locking: one std::shared_mutex, not re-entrant. Lock order is repository
// before task: the repository calls a task with its lock held only to read
// the hash of a new task and to clear a deleted one, so a task must never
// wait for the repository's lock while it holds its own. Clients are always
// called without the lock; a client whose callback raises is dropped (set to
// none) and the exception swallowed.
//
// Threads: the preparation thread and the cancel-all threads are owned by the
// repository; each holds a reference to it while it runs, and the destructor
// joins those that have finished (a thread that drops the last reference
// itself ends right after). The looks at the restored tasks' drives run on
// threads of their own (drive_looks.h): shutdown waits for none of them,
// only until none gives a task its result; one held by a drive that never
// answers is left to the program's end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capability_queries.h"
#include "engine/conversion_task_interface.h"
#include "engine/probe_records.h"
#include "engine/record_writer.h"
#include "engine/removed_tasks.h"
#include "ffmpeg/codec_records.h"
#include "ffmpeg/encoder.h"
#include "fs/left_temporaries.h"
#include "log/object_with_log.h"
#include "proc/binary.h"
#include "proc/run_queue.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

// How long the program's end waits for the tasks' jobs and threads once
// they were stopped: a killed ffmpeg ends at once (the runner gives one
// that does not a second), the file work of their ends is short. Whatever
// runs longer is held by a drive that does not answer.
inline constexpr auto kTaskShutdownWait = std::chrono::seconds(3);
// How long a start made while an earlier instance ends waits for that
// instance's task records before it reads them (proc/instance_records.h).
// The end puts them down within about kTaskShutdownWait of stopping its
// tasks (its window lets go of what a drive holds by then too): about a
// second on a quiet machine, some more when a drive holds it, the machine is
// busy or thousands of records wait (all of them are written while the
// drive answers). Past the bound the end is held by more than its drives (its working
// folder on a drive that does not answer) and the start goes on.
inline constexpr auto kEndedInstanceRecordsWait = std::chrono::seconds(10);

// One byte.
enum EFFmpegPrepareState : uint8_t {
    ffprepare_unprepared = 0,
    ffprepare_check_binaries = 1,
    ffprepare_check_ffmpeg = 2,
    ffprepare_check_codecs = 3,
    ffprepare_check_ffprobe = 4,
    ffprepare_load_cache = 5,
    ffprepare_ok = 6,
    ffprepare_failed = 7,
    ffprepare_shutdown = 8,
};

class Iffmpeg_conversion_repo;
class TDriveLooks;
using Iffmpeg_conversion_repoPtr = std::shared_ptr<Iffmpeg_conversion_repo>;

// The main window. Each callback comes on whatever thread the event happens;
// the client hands the work to its own thread.
class Iffmpeg_conversion_client {
public:
    virtual ~Iffmpeg_conversion_client() = default;
    // After each change of the preparation state; read prepare_state from
    // the repository at once for the state.
    virtual void OnFFmpegPrepareStateChanged(const Iffmpeg_conversion_repoPtr& repository, const std::string& text) = 0;
    virtual void OnConversionTaskStateChanged(const Iffmpeg_conversion_taskPtr& task) = 0;
    virtual void OnThumbnailBitmap(const Iffmpeg_conversion_taskPtr& task, int32_t what) = 0;
    virtual void OnConversionProgress(const Iffmpeg_conversion_taskPtr& task, const std::string& line) = 0;
};

// The encoder-test window; every call comes on the preparation thread.
class Iffmpeg_codec_test_client {
public:
    virtual ~Iffmpeg_codec_test_client() = default;
    virtual void OnFFmpegCodecListInitialized(const Iffmpeg_conversion_repoPtr& repository,
                                              const std::vector<ffmpeg::IffmpegEncoderPtr>& list) = 0;
    virtual void OnFFmpegCodecTestsListStart(const Iffmpeg_conversion_repoPtr& repository,
                                             const std::vector<ffmpeg::TffmpegTestRun>& tests) = 0;
    virtual void OnFFmpegCodecTestsListCompleted(const Iffmpeg_conversion_repoPtr& repository,
                                                 const std::vector<ffmpeg::TffmpegTestRun>& tests) = 0;
    virtual void OnFFmpegCodecTestBegin(const Iffmpeg_conversion_repoPtr& repository,
                                        const ffmpeg::TffmpegTestRun& testrun) = 0;
    virtual void OnFfmpegCodecTestEnd(const Iffmpeg_conversion_repoPtr& repository,
                                      const ffmpeg::TffmpegTestRun& testrun) = 0;
};

// The task information window. The repository only stores it.
class Iffmpeg_conversion_editor {
public:
    virtual ~Iffmpeg_conversion_editor() = default;
    virtual void start_conversion_editor(const Iffmpeg_conversion_repoPtr& aRepo,
                                         const Iffmpeg_conversion_taskPtr& aTask, bool read_only) = 0;
};

class Iffmpeg_conversion_repo {
public:
    virtual ~Iffmpeg_conversion_repo() = default;
    virtual EFFmpegPrepareState prepare_state() = 0;
    virtual std::shared_ptr<proc::IRunQueue> convert_queue() = 0;
    virtual std::shared_ptr<proc::IRunQueue> probe_queue() = 0;
    virtual bool block_convert_queue() = 0;
    // Tasks in task_converting (queued ones do not count).
    virtual int32_t nb_converting() = 0;
    virtual void Setblock_convert_queue(bool v) = 0;
    virtual void register_client(const std::shared_ptr<Iffmpeg_conversion_client>& aClient) = 0;
    virtual void register_test_client(const std::shared_ptr<Iffmpeg_codec_test_client>& aClient) = 0;
    virtual void register_editor(const std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) = 0;
    virtual bool have_client(std::shared_ptr<Iffmpeg_conversion_client>& aClient) = 0;
    virtual bool have_editor(std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) = 0;
    virtual void notify_editor_finished(const Iffmpeg_conversion_taskPtr& aTask, bool was_modified) = 0;
    // Starts a preparation when none ran or the last one failed (true); true
    // and nothing started while one runs or after success; false once shut
    // down.
    virtual bool prepare_start() = 0;
    // A task for the source once the engine is ready. False when not ready
    // (task none) or when a task of that hash exists (task = that task).
    virtual bool new_task(const TMedia_source& source, Iffmpeg_conversion_taskPtr& task) = 0;
    // Clears and removes whatever task the table holds under aItem's hash
    // (withdraw_task, then dispose_task on the calling thread). Always false.
    virtual bool delete_task(const Iffmpeg_conversion_taskPtr& aItem, bool delete_cache) = 0;
    // The first half of a removal, for a thread that must not wait on files
    // (the window's): takes whatever task the table holds under aItem's hash
    // out of the table, withdraws it (it starts, renames and saves no more)
    // and takes its row out. Touches no file. The task returned (none when
    // the table held none) must be handed to dispose_task; until then it
    // counts as pending and shutdown waits for it.
    virtual Iffmpeg_conversion_taskPtr withdraw_task(const Iffmpeg_conversion_taskPtr& aItem) = 0;
    // withdraw_task for every failed, finished and invalid task.
    virtual std::vector<Iffmpeg_conversion_taskPtr> withdraw_finished() = 0;
    // The second half: clears a task withdraw_task returned, with its cache
    // files when delete_cache (file work: any thread but the window's), and
    // ends its pending count, also when the clear raised.
    virtual void dispose_task(const Iffmpeg_conversion_taskPtr& aTask, bool delete_cache) = 0;
    // Clears every task (their files stay) and takes them out of the table
    // and of their rows.
    virtual void clear() = 0;
    // Closes the engine for good and waits until nothing of it runs, what
    // a drive holds at most until give_up_at (see
    // Tffmpeg_conversion_repo::shutdown); the program's end gives it
    // kTaskShutdownWait from the end's start.
    virtual void shutdown(std::chrono::steady_clock::time_point give_up_at) = 0;
    void shutdown() { shutdown(std::chrono::steady_clock::now() + kTaskShutdownWait); }
    // Stops every conversion on a thread of the repository, then calls
    // done_event (when given), also when a stop raised.
    virtual void cancel_all_conversion(std::function<void()> done_event) = 0;
    // Deletes failed, finished and invalid tasks.
    virtual void sweep(bool delete_cache) = 0;
    // The tasks whose rows the user looks at: their analyses and thumbnails
    // waiting to start go before the others, which keep their order (the
    // list's). Replaces the tasks given before. Cheap: the window calls it
    // as its list scrolls.
    virtual void Setin_view(const std::vector<Iffmpeg_conversion_taskPtr>& tasks) = 0;
};

// What the repository takes from the program's settings and from the task
// side, read once at creation (convert_max and the engine folder are read
// each time they are needed).
struct TConversionRepoConfig {
    std::string working_folder;  // already expanded
    std::string target_folder;   // already expanded; stored only
    int32_t probe_max = 1;
    std::function<int64_t()> convert_max;         // none: 1
    std::function<std::string()> engine_folder;   // none: "" (the default engine folder)
    std::shared_ptr<Iffmpeg_task_factory> task_factory;
    log::ILogGroupPtr log_parent;                 // none: the root group
    // Where the removals whose records wait for the working folder are
    // remembered past the program's end (removed_tasks.h), already
    // expanded; empty: nowhere (a removal that its drive holds past the end
    // is undone).
    std::string removed_tasks_folder;
    // Time-out of a source probe: ffprobe reads a little of each stream and
    // answers within seconds even from slow disks; one that takes longer has
    // hung and is killed, and the task fails with that reason. Probes that
    // also list every packet or frame read the whole source and get ten times
    // as long.
    uint32_t probe_timeout_ms = 60000;
};

class Tffmpeg_conversion_repo : public log::TInterfacedObjectWithLog,
                                public proc::IRunJobAuthorization,
                                public Iffmpeg_conversion_repo,
                                public std::enable_shared_from_this<Tffmpeg_conversion_repo> {
public:
    explicit Tffmpeg_conversion_repo(TConversionRepoConfig config);
    ~Tffmpeg_conversion_repo() override;
    std::string log_class_name() const override { return "Tffmpeg_conversion_repo"; }

    // Iffmpeg_conversion_repo
    EFFmpegPrepareState prepare_state() override;
    std::shared_ptr<proc::IRunQueue> convert_queue() override { return Fconvert_queue; }
    std::shared_ptr<proc::IRunQueue> probe_queue() override { return Fprobe_queue; }
    bool block_convert_queue() override;
    int32_t nb_converting() override;
    void Setblock_convert_queue(bool v) override;
    void register_client(const std::shared_ptr<Iffmpeg_conversion_client>& aClient) override;
    void register_test_client(const std::shared_ptr<Iffmpeg_codec_test_client>& aClient) override;
    void register_editor(const std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) override;
    bool have_client(std::shared_ptr<Iffmpeg_conversion_client>& aClient) override;
    bool have_editor(std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) override;
    void notify_editor_finished(const Iffmpeg_conversion_taskPtr&, bool) override {}
    bool prepare_start() override;
    bool new_task(const TMedia_source& source, Iffmpeg_conversion_taskPtr& task) override;
    bool delete_task(const Iffmpeg_conversion_taskPtr& aItem, bool delete_cache) override;
    Iffmpeg_conversion_taskPtr withdraw_task(const Iffmpeg_conversion_taskPtr& aItem) override;
    std::vector<Iffmpeg_conversion_taskPtr> withdraw_finished() override;
    void dispose_task(const Iffmpeg_conversion_taskPtr& aTask, bool delete_cache) override;
    // Tasks withdrawn and not disposed of yet.
    size_t pending_disposals();
    // A task's analysis was stopped by the program's end: the end tells how
    // many in one line rather than each row failing.
    void count_analysis_stopped_by_end() { ++Fanalyses_stopped_by_end; }
    void clear() override;
    void cancel_all_conversion(std::function<void()> done_event) override;
    void sweep(bool delete_cache) override;
    void Setin_view(const std::vector<Iffmpeg_conversion_taskPtr>& tasks) override;

    // IRunJobAuthorization: the gate. 0 wait, 2 granted, 3 refused.
    uint8_t authorization_state() override;
    // While starts are on hold (dont_start_before): their end, on the
    // convert queue's clock, so that the queue passes again right then.
    bool wait_until(double& when) override;
    std::string wait_message() override;
    bool is_granted() override { return authorization_state() == 2; }
    bool show_as_waiting() override { return false; }

    // Stops every task's conversion on the calling thread. Every task is
    // asked even when one raises; each exception is logged and swallowed.
    void cancel_all_conversion_sync();
    // Start pacing: with seconds > 0 moves the earliest next start to at
    // least now + seconds; answers whether now is before it. Steady clock
    // (the process tick source).
    bool dont_start_before(float seconds);
    void notify_task_state_changed(const Iffmpeg_conversion_taskPtr& task);
    // Enters ffprepare_shutdown: the gate refuses, new_task and
    // prepare_start create nothing, a running preparation stops at its next
    // step and its encoder test and listings are killed (the tests not
    // judged are left for the next start). Then waits: the preparation and
    // the cancel threads are joined, and every task stops its jobs (a
    // running conversion is killed and its working file deleted) and waits
    // for their ends and its finaliser, all tasks together until
    // give_up_at; the records they handed over are all put down in the
    // working folder, past that time too as long as its drive answers: a
    // drive that does not answer (nothing for a second past give_up_at)
    // gets them when it does, in this process, from the writer's thread
    // left running. Afterwards no thread of the engine uses the
    // repository, the encoder catalogue or the engine executables, but one
    // held in a system call on a drive that does not answer (a killed
    // ffmpeg's end, a move, a deletion): such a thread is left to the
    // program's end (see proc/thread_registry.h).
    // First of all it waits for the removals under way (dispose_task), so
    // that no task's files are left half deleted. Not from a thread of the
    // engine.
    void shutdown(std::chrono::steady_clock::time_point give_up_at) override;
    using Iffmpeg_conversion_repo::shutdown;

    std::string working_folder();
    void Setworking_folder(const std::string& v);
    // The writer of the working folder's records (record_writer).
    std::shared_ptr<TRecordWriter> records();
    // The removals remembered past the program's end (none when the
    // configuration names no folder for them).
    std::shared_ptr<TRemovedTasks> removals();
    uint32_t probe_timeout_ms() const { return Fconfig.probe_timeout_ms; }
    std::string target_folder();
    void Settarget_folder(const std::string& v);
    std::vector<Iffmpeg_conversion_taskPtr> tasks();

    // Capabilities (filled by the preparation; copies).
    std::vector<std::string> buildconf();
    Tffmpeg_formats formats();
    Tffmpeg_codecs codecs();
    Tffmpeg_encoders encoders();
    std::vector<std::string> bsfs();
    std::vector<std::string> filters();
    // The engine offers the filters that tone-map HDR to SDR.
    bool can_tone_map();
    Tffmpeg_software_version_info software_version();
    std::vector<Tffmpeg_library_version_info> libraries();
    std::vector<Tffmpeg_pixel_format_info> pixel_formats();

protected:
    // Stores the state and tells the client; false (nothing done) once the
    // engine is shut down.
    bool set_prepare_state(EFFmpegPrepareState state, const std::string& text);

private:
    // The preparation thread's body (engine_preparation.cpp).
    void run_preparation();
    void prepare_steps();
    void check_build_configuration();
    void check_formats();
    void check_codecs();
    void check_encoders();
    void check_bitstream_filters();
    void check_filters();
    void run_encoder_tests();
    void check_ffprobe();
    void load_cached_tasks();
    // When the repository was made (fs::wall_clock_ns): its start's beginning.
    const int64_t Fcreated_ns = fs::wall_clock_ns();
    // The engine closes or the program ends: what the preparation waits for
    // is given up.
    bool closing_start();
    // The answer of a listing started ahead (key: its option, "ffprobe" for
    // ffprobe's), or of a run made now when none was started.
    void query_lines(const std::string& key, const std::shared_ptr<proc::IBinary>& bin,
                     const std::vector<std::string>& args, bool& ok, std::vector<std::string>& lines);
    void notify_codec_list();
    void notify_tests_list(const std::vector<ffmpeg::TffmpegTestRun>& tests, bool starting);
    void notify_test(const ffmpeg::TffmpegTestRun& testrun, bool begin);
    // Adds a task under its hash unless one is there; true when added. A
    // new task (placed) takes the next place in the list; a restored one
    // keeps its own, and later tasks come after it.
    bool add_task(const Iffmpeg_conversion_taskPtr& task, Iffmpeg_conversion_taskPtr* existing, bool place);
    // Calls fn(client) outside the lock; a client that raises is dropped.
    template <typename C, typename F>
    void call_client(std::shared_ptr<C> Tffmpeg_conversion_repo::*field, F&& fn);
    void start_owned_thread(std::function<void()> body);
    void join_owned_threads();

    TConversionRepoConfig Fconfig;
    std::shared_mutex Fmrew;
    std::shared_ptr<proc::IRunQueue> Fprobe_queue;
    std::shared_ptr<proc::IRunQueue> Fconvert_queue;
    std::atomic<bool> Fconvert_blocked{false};
    int64_t FDontStart_before = 0;  // ticks of the process tick source; 0 none
    std::string Fwait_description;
    std::shared_ptr<Iffmpeg_conversion_client> Fclient;
    std::shared_ptr<Iffmpeg_codec_test_client> Ftest_client;
    bool Fcodec_list_known = false;  // the encoder list was reported once
    std::shared_ptr<Iffmpeg_conversion_editor> Feditor;
    EFFmpegPrepareState Fprepare_state = ffprepare_unprepared;
    std::string Fworking_folder;
    std::string Ftarget_folder;
    std::vector<std::string> Fbuildconf;
    Tffmpeg_formats Fformats;
    Tffmpeg_codecs Fcodecs;
    Tffmpeg_encoders Fencoders;
    std::vector<std::string> Fbsfs;
    std::vector<std::string> Ffilters;
    Tffmpeg_software_version_info Fsoftware_version;
    std::vector<Tffmpeg_library_version_info> Flibraries;
    std::vector<Tffmpeg_pixel_format_info> Fpixel_formats;
    // The task table, keyed by table_key: the task's hash, or for a task
    // without one (its source failed validation) its source's identity.
    std::map<std::string, Iffmpeg_conversion_taskPtr> FDict;
    int64_t Flast_list_order = 0;  // the largest place in the list given or restored

    // Used by the preparation thread only (shutdown kills the runs).
    std::mutex Fqueries_lock;
    std::map<std::string, std::shared_ptr<proc::IRunApp>> Fpending_queries;
    bool Fprobe_fetched = false;
    bool Fprobe_lines_ok = false;
    std::vector<std::string> Fprobe_lines;

    // Tasks withdrawn and not disposed of yet; shutdown waits for none.
    std::mutex Fdisposal_lock;
    std::condition_variable Fdisposed;
    size_t Fpending_disposals = 0;
    std::atomic<int32_t> Fanalyses_stopped_by_end{0};

    std::mutex Fthreads_lock;
    std::mutex Ftest_run_lock;  // taken before Fmrew
    std::shared_ptr<proc::IRunApp> Ftest_running;  // the preparation's encoder test
    std::vector<proc::TRegisteredThread> Fthreads;
    // The looks at the restored tasks' drives; closed by shutdown.
    std::vector<std::shared_ptr<TDriveLooks>> Fdrive_looks;
};
using Tffmpeg_conversion_repoPtr = std::shared_ptr<Tffmpeg_conversion_repo>;

template <typename C, typename F>
void Tffmpeg_conversion_repo::call_client(std::shared_ptr<C> Tffmpeg_conversion_repo::*field, F&& fn) {
    std::shared_ptr<C> client;
    {
        std::shared_lock lk(Fmrew);
        client = this->*field;
    }
    if (!client) return;
    try {
        fn(client);
    } catch (...) {
        std::unique_lock lk(Fmrew);
        // Only the client that failed: one registered meanwhile stays.
        if (this->*field == client) (this->*field).reset();
    }
}

// A repository made from the given configuration.
Tffmpeg_conversion_repoPtr new_conversion_repo(TConversionRepoConfig config);
// The program's repository: working folder, target folder, probe_max,
// convert_max and engine folder from the settings (paths expanded), tasks
// made by the engine's task factory (conversion_task.cpp).
Tffmpeg_conversion_repoPtr new_conversion_repo();

}  // namespace orvid::engine
