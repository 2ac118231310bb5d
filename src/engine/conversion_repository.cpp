// src/engine/conversion_repository.cpp
#include "engine/conversion_repository.h"
#include "engine/drive_looks.h"
#include "engine/thumbnail_turns.h"
#include "proc/program_end.h"

#include "engine/colour_conversion.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "ffmpeg/encoder_dictionary.h"
#include "log/log_module.h"

namespace orvid::engine {

Tffmpeg_conversion_repo::Tffmpeg_conversion_repo(TConversionRepoConfig config) : Fconfig(std::move(config)) {
    log::ILogGroupPtr lg;
    log_group_init(lg, Fconfig.log_parent, [](const log::ILogGroupPtr& g) { g->AddLogText("Conversion engine"); });
    Fprobe_queue = proc::new_run_queue("probe", Fconfig.probe_max);
    Fconvert_queue = proc::new_run_queue("convert", 0);
    Fworking_folder = Fconfig.working_folder;
    Ftarget_folder = Fconfig.target_folder;
}

Tffmpeg_conversion_repo::~Tffmpeg_conversion_repo() {
    join_owned_threads();
    clear();
}

Tffmpeg_conversion_repoPtr new_conversion_repo(TConversionRepoConfig config) {
    return std::make_shared<Tffmpeg_conversion_repo>(std::move(config));
}

// ---- threads ------------------------------------------------------------------

void Tffmpeg_conversion_repo::start_owned_thread(std::function<void()> body) {
    auto self = shared_from_this();
    std::lock_guard g(Fthreads_lock);
    Fthreads.emplace_back(
        [self = std::move(self), body = std::move(body)]() mutable {
            body();
            body = nullptr;
            // When this was the last reference the destructor runs here; it
            // lets this thread go to the thread registry, and the thread
            // touches nothing of the object after.
            self.reset();
        },
        proc::TThreadExit::leave_running);
}

void Tffmpeg_conversion_repo::join_owned_threads() {
    std::vector<proc::TRegisteredThread> threads;
    {
        std::lock_guard g(Fthreads_lock);
        threads.swap(Fthreads);
    }
    for (auto& t : threads) t.join();
}

// ---- clients ------------------------------------------------------------------

void Tffmpeg_conversion_repo::register_client(const std::shared_ptr<Iffmpeg_conversion_client>& aClient) {
    std::unique_lock lk(Fmrew);
    Fclient = aClient;
}

void Tffmpeg_conversion_repo::register_test_client(const std::shared_ptr<Iffmpeg_codec_test_client>& aClient) {
    bool known = false;
    {
        std::unique_lock lk(Fmrew);
        Ftest_client = aClient;
        known = Fcodec_list_known;
    }
    // A client that comes after the preparation listed the encoders gets
    // the list it missed.
    if (known && aClient) {
        try {
            aClient->OnFFmpegCodecListInitialized(weak_from_this().lock(),
                                                  ffmpeg::get_encoder_dictionary()->all_encoders());
        } catch (...) {
        }
    }
}

void Tffmpeg_conversion_repo::register_editor(const std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) {
    std::unique_lock lk(Fmrew);
    Feditor = aEditor;
}

bool Tffmpeg_conversion_repo::have_client(std::shared_ptr<Iffmpeg_conversion_client>& aClient) {
    std::shared_lock lk(Fmrew);
    aClient = Fclient;
    return aClient != nullptr;
}

bool Tffmpeg_conversion_repo::have_editor(std::shared_ptr<Iffmpeg_conversion_editor>& aEditor) {
    std::shared_lock lk(Fmrew);
    aEditor = Feditor;
    return aEditor != nullptr;
}

void Tffmpeg_conversion_repo::notify_task_state_changed(const Iffmpeg_conversion_taskPtr& task) {
    call_client(&Tffmpeg_conversion_repo::Fclient, [&](auto& c) { c->OnConversionTaskStateChanged(task); });
}

bool Tffmpeg_conversion_repo::set_prepare_state(EFFmpegPrepareState state, const std::string& text) {
    {
        std::unique_lock lk(Fmrew);
        // Once closed the engine stays closed; a preparation still running
        // stops at its next step.
        if (Fprepare_state == ffprepare_shutdown && state != ffprepare_shutdown) return false;
        // The program's end, asked by a signal, stops it as a shut-down does.
        if (state != ffprepare_shutdown && proc::program_end_signalled()) return false;
        Fprepare_state = state;
    }
    Iffmpeg_conversion_repoPtr self = weak_from_this().lock();
    call_client(&Tffmpeg_conversion_repo::Fclient,
                [&](auto& c) { c->OnFFmpegPrepareStateChanged(self, text); });
    return true;
}

// ---- properties ---------------------------------------------------------------

EFFmpegPrepareState Tffmpeg_conversion_repo::prepare_state() {
    std::shared_lock lk(Fmrew);
    return Fprepare_state;
}

bool Tffmpeg_conversion_repo::block_convert_queue() { return Fconvert_blocked.load(); }

// Set by the pressure gauge on the window's thread: no wait for the
// repository's lock, which an addition of thousands of rows holds often.
void Tffmpeg_conversion_repo::Setblock_convert_queue(bool v) { Fconvert_blocked = v; }

std::string Tffmpeg_conversion_repo::working_folder() {
    std::shared_lock lk(Fmrew);
    return Fworking_folder;
}

void Tffmpeg_conversion_repo::Setworking_folder(const std::string& v) {
    std::unique_lock lk(Fmrew);
    Fworking_folder = v;
}

std::shared_ptr<TRecordWriter> Tffmpeg_conversion_repo::records() { return record_writer(working_folder()); }

std::shared_ptr<TRemovedTasks> Tffmpeg_conversion_repo::removals() {
    return Fconfig.removed_tasks_folder.empty() ? nullptr : removed_tasks(Fconfig.removed_tasks_folder);
}

std::string Tffmpeg_conversion_repo::target_folder() {
    std::shared_lock lk(Fmrew);
    return Ftarget_folder;
}

void Tffmpeg_conversion_repo::Settarget_folder(const std::string& v) {
    std::unique_lock lk(Fmrew);
    Ftarget_folder = v;
}

std::vector<Iffmpeg_conversion_taskPtr> Tffmpeg_conversion_repo::tasks() {
    std::shared_lock lk(Fmrew);
    std::vector<Iffmpeg_conversion_taskPtr> out;
    out.reserve(FDict.size());
    for (const auto& [h, t] : FDict) out.push_back(t);
    return out;
}

std::vector<std::string> Tffmpeg_conversion_repo::buildconf() {
    std::shared_lock lk(Fmrew);
    return Fbuildconf;
}
Tffmpeg_formats Tffmpeg_conversion_repo::formats() {
    std::shared_lock lk(Fmrew);
    return Fformats;
}
Tffmpeg_codecs Tffmpeg_conversion_repo::codecs() {
    std::shared_lock lk(Fmrew);
    return Fcodecs;
}
Tffmpeg_encoders Tffmpeg_conversion_repo::encoders() {
    std::shared_lock lk(Fmrew);
    return Fencoders;
}
std::vector<std::string> Tffmpeg_conversion_repo::filters() {
    std::shared_lock l(Fmrew);
    return Ffilters;
}

bool Tffmpeg_conversion_repo::can_tone_map() {
    std::shared_lock l(Fmrew);
    return can_tone_map_with(Ffilters);
}

std::vector<std::string> Tffmpeg_conversion_repo::bsfs() {
    std::shared_lock lk(Fmrew);
    return Fbsfs;
}
Tffmpeg_software_version_info Tffmpeg_conversion_repo::software_version() {
    std::shared_lock lk(Fmrew);
    return Fsoftware_version;
}
std::vector<Tffmpeg_library_version_info> Tffmpeg_conversion_repo::libraries() {
    std::shared_lock lk(Fmrew);
    return Flibraries;
}
std::vector<Tffmpeg_pixel_format_info> Tffmpeg_conversion_repo::pixel_formats() {
    std::shared_lock lk(Fmrew);
    return Fpixel_formats;
}

// ---- tasks --------------------------------------------------------------------

namespace {

// How long past the deadline a working folder that answers nothing is
// waited for: a task that ended at the deadline hands its record over only
// then, and a busy drive takes a while to answer its first write.
constexpr auto kRecordsLastWait = std::chrono::seconds(1);

// A task's place in the table. A source that failed validation has no hash,
// yet each such source is a row of its own with its own reason: it is filed
// under its source's identity, marked so that no hash can take the key. The
// same invalid source added twice still finds its first row.
std::string table_key(Iffmpeg_conversion_task& task) {
    std::string h = task.hash();
    if (!h.empty()) return h;
    return "invalid:" + task.source().source_hash();
}

}  // namespace

bool Tffmpeg_conversion_repo::add_task(const Iffmpeg_conversion_taskPtr& task, Iffmpeg_conversion_taskPtr* existing,
                                       bool place) {
    std::unique_lock lk(Fmrew);
    // A task made while the engine closed is never added (nor probed).
    if (Fprepare_state == ffprepare_shutdown) return false;
    const std::string h = table_key(*task);  // repository before task
    auto it = FDict.find(h);
    if (it != FDict.end()) {
        if (existing) *existing = it->second;
        return false;
    }
    // The place is stored with the task's settings when its probe ends.
    TFFconv_settings s = task->convert_settings();
    if (place) {
        s.list_order = ++Flast_list_order;
        task->Setconvert_settings(s);
    } else {
        Flast_list_order = std::max(Flast_list_order, s.list_order);
    }
    FDict.emplace(h, task);
    return true;
}

bool Tffmpeg_conversion_repo::new_task(const TMedia_source& source, Iffmpeg_conversion_taskPtr& task) {
    task = nullptr;
    {
        std::shared_lock lk(Fmrew);
        if (Fprepare_state != ffprepare_ok) return false;
    }
    if (!Fconfig.task_factory) return false;
    Iffmpeg_conversion_taskPtr t = Fconfig.task_factory->create(*this, source);
    if (!t) return false;
    Iffmpeg_conversion_taskPtr existing;
    if (!add_task(t, &existing, true)) {
        task = existing;
        return false;
    }
    // The same source back in the list: a removal of its records that
    // waited for the working folder is taken back, they are this task's.
    if (auto r = removals()) r->take_back(working_folder(), t->hash());
    // Its record from the start: a program ended before its analysis
    // brings it back.
    t->record_settings();
    task = t;
    notify_task_state_changed(t);
    return true;
}

bool Tffmpeg_conversion_repo::delete_task(const Iffmpeg_conversion_taskPtr& aItem, bool delete_cache) {
    if (auto found = withdraw_task(aItem)) dispose_task(found, delete_cache);
    return false;
}

Iffmpeg_conversion_taskPtr Tffmpeg_conversion_repo::withdraw_task(const Iffmpeg_conversion_taskPtr& aItem) {
    if (!aItem) return nullptr;
    Iffmpeg_conversion_taskPtr found;
    {
        std::unique_lock lk(Fmrew);
        auto it = FDict.find(table_key(*aItem));
        if (it == FDict.end()) return nullptr;
        found = it->second;
        FDict.erase(it);
    }
    {
        std::lock_guard g(Fdisposal_lock);
        ++Fpending_disposals;
    }
    // Neither may leave the removal half done: the task is counted and
    // handed back whatever they raise.
    try {
        found->withdraw();
    } catch (const std::exception& e) {
        AddLog(log::LK_EXCEPTION, "Task withdrawal failed: %s", {std::string(e.what())});
    }
    try {
        if (auto gui = found->gui_adapter()) gui->RemoveFromGUI();
    } catch (const std::exception& e) {
        AddLog(log::LK_EXCEPTION, "List item removal failed: %s", {std::string(e.what())});
    }
    return found;
}

std::vector<Iffmpeg_conversion_taskPtr> Tffmpeg_conversion_repo::withdraw_finished() {
    std::vector<Iffmpeg_conversion_taskPtr> out;
    for (const auto& t : tasks()) {
        switch (t->get_state()) {
        case task_probe_failed:
        case task_probe_no_media:
        case task_convert_failed:
        case task_done:
        case task_finalize_failed:
        case task_invalid:
            if (auto found = withdraw_task(t)) out.push_back(std::move(found));
            break;
        default:
            break;
        }
    }
    return out;
}

void Tffmpeg_conversion_repo::dispose_task(const Iffmpeg_conversion_taskPtr& aTask, bool delete_cache) {
    if (!aTask) return;
    try {
        aTask->clear(delete_cache);
    } catch (const std::exception& e) {
        AddLog(log::LK_EXCEPTION, "Task clear failed: %s", {std::string(e.what())});
    }
    {
        std::lock_guard g(Fdisposal_lock);
        if (Fpending_disposals > 0) --Fpending_disposals;
    }
    Fdisposed.notify_all();
}

size_t Tffmpeg_conversion_repo::pending_disposals() {
    std::lock_guard g(Fdisposal_lock);
    return Fpending_disposals;
}

void Tffmpeg_conversion_repo::clear() {
    std::map<std::string, Iffmpeg_conversion_taskPtr> all;
    {
        std::unique_lock lk(Fmrew);
        all.swap(FDict);
    }
    for (auto& [h, t] : all) {
        try {
            t->clear(false);
        } catch (const std::exception& e) {
            AddLog(log::LK_EXCEPTION, "Task clear failed: %s", {std::string(e.what())});
        }
        // Its row acts on it no more (a name field that loses its focus as
        // the window closes renames nothing).
        try {
            if (auto gui = t->gui_adapter()) gui->RemoveFromGUI();
        } catch (const std::exception& e) {
            AddLog(log::LK_EXCEPTION, "List item removal failed: %s", {std::string(e.what())});
        }
    }
}

void Tffmpeg_conversion_repo::sweep(bool delete_cache) {
    for (const auto& t : withdraw_finished()) dispose_task(t, delete_cache);
}

void Tffmpeg_conversion_repo::Setin_view(const std::vector<Iffmpeg_conversion_taskPtr>& tasks) {
    // A task's jobs and thumbnail runs name it by its object's address.
    std::vector<const void*> keys;
    keys.reserve(tasks.size());
    for (const auto& t : tasks)
        if (t) keys.push_back(dynamic_cast<const void*>(t.get()));
    TThumbnailTurns::process().put_first(keys);
    Fprobe_queue->Setpreferred(std::move(keys));
}

int32_t Tffmpeg_conversion_repo::nb_converting() {
    int32_t n = 0;
    for (const auto& t : tasks())
        if (t->get_state() == task_converting) ++n;
    return n;
}

void Tffmpeg_conversion_repo::cancel_all_conversion_sync() {
    for (const auto& t : tasks()) {
        try {
            t->stop_convert();
        } catch (const std::exception& e) {
            AddLog(log::LK_EXCEPTION, "Stopping a conversion failed: %s", {std::string(e.what())});
        } catch (...) {
            AddLog(log::LK_EXCEPTION, "Stopping a conversion failed");
        }
    }
}

void Tffmpeg_conversion_repo::cancel_all_conversion(std::function<void()> done_event) {
    start_owned_thread([this, done_event = std::move(done_event)] {
        try {
            cancel_all_conversion_sync();
        } catch (...) {
        }
        if (done_event) {
            try {
                done_event();
            } catch (...) {
            }
        }
    });
}

void Tffmpeg_conversion_repo::shutdown(std::chrono::steady_clock::time_point give_up_at) {
    {
        // A removal under way ends first: its task's files all go.
        std::unique_lock g(Fdisposal_lock);
        Fdisposed.wait(g, [this] { return Fpending_disposals == 0; });
    }
    {
        std::lock_guard g(Ftest_run_lock);
        {
            std::unique_lock lk(Fmrew);
            Fprepare_state = ffprepare_shutdown;
        }
        // The preparation's encoder test and listings are not waited for.
        if (Ftest_running) Ftest_running->kill(995);  // "operation aborted"
    }
    {
        std::lock_guard g(Fqueries_lock);
        for (auto& [k, run] : Fpending_queries)
            if (run) run->kill(995);
    }
    // The looks at the restored tasks' drives give no task a state any
    // more. Waited for only while one gives a task its result: a look held
    // by a drive that does not answer (a system call that cannot be stopped)
    // is not waited for, its thread is left to the program's end, and it
    // ends without touching the engine if the drive answers before.
    std::vector<std::shared_ptr<TDriveLooks>> looks;
    {
        std::unique_lock lk(Fmrew);
        looks.swap(Fdrive_looks);
    }
    for (const auto& l : looks) l->close();
    // The preparation and the cancel threads end next; nothing of theirs
    // may outlive the engine (the encoder catalogue and the executables are
    // released after it).
    join_owned_threads();
    // Nothing starts any more, and what runs is stopped, every task's at
    // once: then each task waits until its jobs' ends have run (a conversion
    // killed deletes its working file) and its finaliser has ended, all of
    // them within one time: what a drive that does not answer holds is left
    // to the program's end.
    Fprobe_queue->Setblocked(true);
    Fconvert_queue->Setblocked(true);
    const auto all = tasks();
    for (const auto& t : all) {
        try {
            t->begin_shutdown();
        } catch (const std::exception& e) {
            AddLog(log::LK_EXCEPTION, "Task shut-down failed: %s", {std::string(e.what())});
        }
    }
    for (const auto& t : all) {
        try {
            t->shutdown(give_up_at);
        } catch (const std::exception& e) {
            AddLog(log::LK_EXCEPTION, "Task shut-down failed: %s", {std::string(e.what())});
        }
    }
    // Jobs of no task (a Blu-ray scan) are cancelled with the queues.
    Fprobe_queue->flush_jobs(true);
    Fconvert_queue->flush_jobs(true);
    if (const int32_t stopped = Fanalyses_stopped_by_end.exchange(0); stopped > 0)
        AddLog(log::LK_INFO, "Program shut-down: %d source analyses stopped", {stopped});
    // The records the tasks handed over, the last of them just now, go
    // down before the program ends, all of them as long as the working
    // folder answers; one that does not answer keeps them waiting on the
    // writer's thread, which is left running (and the end waits for it no
    // longer once it has answered nothing for a while past the deadline).
    if (!records()->flush(give_up_at, kRecordsLastWait))
        AddLog(log::LK_WARNING, "The program ends while task records wait for the working folder \"%s\"",
               {working_folder()});
    // The removals that wait for it are remembered in the program's own
    // folder: the next start does not restore their tasks.
    const auto removals_until = std::max(give_up_at, std::chrono::steady_clock::now() + kRecordsLastWait);
    if (auto r = removals(); r && !r->flush(removals_until))
        AddLog(log::LK_WARNING, "The program ends while the records of removed tasks wait for \"%s\"",
               {Fconfig.removed_tasks_folder});
}

// ---- the gate -------------------------------------------------------------------

uint8_t Tffmpeg_conversion_repo::authorization_state() {
    std::unique_lock lk(Fmrew);
    switch (Fprepare_state) {
    case ffprepare_ok:
        if (Fconvert_blocked) {
            Fwait_description = base::translate("Please wait: CPU or memory consumption too high ...");
            return 0;
        }
        break;
    case ffprepare_failed:
        Fwait_description = base::translate("Cancelled: Engine is not ready to start conversion");
        return 3;
    case ffprepare_shutdown:
        Fwait_description = base::translate("Cancelled: Engine is shutting down");
        return 3;
    default:
        Fwait_description = base::translate("Please wait: Engine is initializing ...");
        return 0;
    }
    lk.unlock();
    // Counting asks every task: not under our lock.
    int64_t max_running = 1;
    if (Fconfig.convert_max) {
        try {
            max_running = Fconfig.convert_max();
        } catch (...) {
            max_running = 1;
        }
    }
    const int64_t running = nb_converting();
    lk.lock();
    if (running < max_running) {
        Fwait_description.clear();
        return 2;
    }
    Fwait_description = base::translate("Please wait: maximum number of simultaneous conversion reached ...");
    return 0;
}

std::string Tffmpeg_conversion_repo::wait_message() {
    std::shared_lock lk(Fmrew);
    return Fwait_description;
}

bool Tffmpeg_conversion_repo::wait_until(double& when) {
    int64_t until;
    {
        std::shared_lock lk(Fmrew);
        until = FDontStart_before;
    }
    const int64_t now = base::hr_ticks();
    if (until <= now || !Fconvert_queue) return false;
    when = Fconvert_queue->now() + static_cast<double>(until - now) / (static_cast<double>(base::kHRFrequency) * 86400.0);
    return true;
}

bool Tffmpeg_conversion_repo::dont_start_before(float seconds) {
    const int64_t now = base::hr_ticks();
    std::unique_lock lk(Fmrew);
    if (seconds > 0) {
        const int64_t until = now + static_cast<int64_t>(static_cast<double>(seconds) * base::kHRFrequency);
        FDontStart_before = std::max(FDontStart_before, until);
    }
    return now < FDontStart_before;
}

}  // namespace orvid::engine
