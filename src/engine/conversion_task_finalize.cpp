// src/engine/conversion_task_finalize.cpp
// The conversion task's finalisation: the output's move to its final
// name and the questions about it, and the task's clear.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"
#include "engine/left_working_file.h"

#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "fs/writability.h"
#include "log/notification_queue.h"

namespace orvid::engine {

using log::LK_ERROR;
using log::LK_INFO;
using log::LK_WARNING;
using namespace task_parts;

// ---- finalisation ---------------------------------------------------------------

bool Tffmpeg_conversion_task::start_finalize() {
    std::lock_guard g(Ffinalizer_lock);
    {
        std::unique_lock l(Fmrew);
        if (Fstate != task_converted) return false;
        Fstate = task_finalizing;
        // From here on the progress is only a copy's of the output.
        Fprogress = ffmpeg::Tffmpeg_conversion_progress{};
    }
    Ffinalizer.join();
    auto self = shared_from_this();
    start_finalizer_thread([self] { self->internal_finalize(); });
    return true;
}

void Tffmpeg_conversion_task::start_finalizer_thread(std::function<void()> body) {
    {
        std::lock_guard g(Fjobs_lock);
        ++Ffinalizers_running;
    }
    auto ended = [this] {
        std::lock_guard g(Fjobs_lock);
        --Ffinalizers_running;
        Fjobs_cv.notify_all();
    };
    try {
        // The body holds the task: this stays valid until ended has run.
        Ffinalizer = proc::TRegisteredThread(
            [body = std::move(body), ended]() mutable {
                body();
                ended();
                body = nullptr;
            },
            proc::TThreadExit::leave_running);
    } catch (...) {
        ended();
        throw;
    }
}

void Tffmpeg_conversion_task::join_finalizer() {
    std::lock_guard g(Ffinalizer_lock);
    // When the finaliser dropped the last reference it is let go to the
    // thread registry: it ends right after.
    Ffinalizer.join();
}

void Tffmpeg_conversion_task::raise_overwrite_question(const std::string& working, const std::string& target,
                                                       int move_error) {
    auto n = log::new_notification("file_overwrite", "TargetFileChoice");
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
    n->dialog_parameters()["source"] = working;
    n->dialog_parameters()["target"] = target;
    // Why the move failed, in the system's words, for the question to say.
    if (move_error != 0) n->dialog_parameters()["reason"] = platform::errno_text(move_error);
    // Whether the answers that move the file into its folder can work.
    // The probe writes into the folder, so it runs here with the task's other
    // file work, never on the thread of a window.
    if (const int err = fs::new_file_error(fs::extract_file_dir(target)); err != 0)
        n->dialog_parameters()["folder_reason"] = platform::errno_text(err);
    // Why the answer cannot be kept across a restart: the settings file
    // takes no record.
    {
        std::shared_lock l(Fmrew);
        if (!Frecord_error.empty()) n->dialog_parameters()["record_reason"] = Frecord_error;
    }
    // What is in the target's place and the next free name, found here too.
    n->dialog_parameters()["target_facts"] = target_facts(working, target);
    n->dialog_parameters()["Iffmpeg_conversion_task"] =
        std::static_pointer_cast<Iffmpeg_conversion_task>(shared_from_this());
    try {
        log::notification_service()->PushNotification(n);
    } catch (const std::exception& e) {
        AddLog(LK_ERROR, "Unable to ask about the existing target: %s", {std::string(e.what())});
    }
}

bool Tffmpeg_conversion_task::output_taken_over(const std::string& working) {
    TTaskOutput recorded;
    {
        std::shared_lock l(Fmrew);
        recorded = Foutput;
    }
    // A record of an earlier version, without the file's size, does not
    // know its file: it is taken as it was.
    if (recorded.fate != eoutput_fate::awaiting_answer || recorded.size < 0 ||
        task_output_awaits_at(recorded, working))
        return false;
    AddLog(LK_ERROR, "The working file is not the converted file: another program wrote it since: %s", {working});
    store_output(TTaskOutput{});
    {
        std::unique_lock l(Fmrew);
        Fstate = task_finalize_failed;
    }
    notify_state_direct();
    return true;
}

void Tffmpeg_conversion_task::internal_finalize() {
    const TFFconv_settings s = convert_settings();
    const std::string working = Nmhash.empty() ? std::string() : working_file();
    std::string target = task_final_file(s);
    if (working.empty() || !file_present(working)) {
        {
            std::unique_lock l(Fmrew);
            Fstate = task_finalize_failed;
        }
        notify_state_direct();
        return;
    }
    // Only the file the run finished takes the final name, as this row's.
    if (output_taken_over(working)) return;
    double ct = 0, at = 0, wt = 0, cht = 0;
    bool have_times = false;
    if (s.keep_source_datetime && !Nmsource.medias.empty())
        have_times = fs::get_file_times(Nmsource.first_media(), ct, at, wt, cht);
    // An earlier move's reservation that could not be removed then is tried
    // again, while it is still the empty file made.
    drop_left_reservation();
    // From here until the output has its final name (or the user gave it
    // up) the working file is the finished output: a restart keeps it.
    store_output(task_output_awaiting(working));
    const auto policy = file_present(target) ? overwrite_policy() : efinalize_policy::ask;
    TFinalizeStep step;
    {
        TReservationRecord record([this](std::optional<TTaskReservation> r) { store_reservation(std::move(r)); });
        step = finalize_output(working, target, policy);
    }
    for (const auto& [k, t] : step.messages) AddLog(k, t);
    if (step.outcome == efinalize_outcome::finalize_failed) {
        store_output(TTaskOutput{});
        {
            std::unique_lock l(Fmrew);
            Fstate = task_finalize_failed;
        }
        notify_state_direct();
        return;
    }
    if (step.outcome == efinalize_outcome::finalize_ask) {
        // The task stays in task_finalizing until the answer comes.
        if (step.error != 0)
            AddLog(LK_WARNING, "Unable to move the converted file to \"%s\": %s",
                   {target, platform::errno_text(step.error)});
        raise_overwrite_question(working, target, step.error);
        return;
    }
    if (step.final_path != target) {
        // An automatic rename: the task names the file it wrote.
        std::unique_lock l(Fmrew);
        Fconvert_settings.final_name = fs::extract_file_base_name(step.final_path);
    }
    if (have_times) {
        if (fs::set_file_times(step.final_path, ct, at, wt, cht))
            AddLog(LK_INFO, "Target date/time has been set to match source data/time");
        else
            AddLog(LK_WARNING, "Impossible to set target date/time");
    }
    // Recorded with its final times, so that a restart knows it by them.
    store_output(task_output_written(step.final_path));
    if (const std::string note = result_note(); !note.empty())
        AddLog(LK_WARNING, "Conversion task completed: %s", {note});
    else
        AddLog(LK_INFO, "Conversion task completed with success");
    {
        std::unique_lock l(Fmrew);
        Fstate = task_done;
    }
    notify_state_direct();
}

bool Tffmpeg_conversion_task::store_output(const TTaskOutput& output, bool settle) {
    {
        std::unique_lock l(Fmrew);
        Foutput = output;
    }
    const uint64_t given = write_settings_file();
    if (given == 0) return false;  // a removed task keeps no record
    if (settle && settle_record(settings_file())) return true;
    if (output.fate != eoutput_fate::awaiting_answer) return true;
    // A finished output whose record is not down yet (a drive that does not
    // answer) is marked: the writer takes the mark away once it has written
    // the record (settings_put_down).
    std::lock_guard m(Fmark_lock);
    if (Fsettings_down >= given) return true;
    if (const std::string mark = task_finished_mark_file(Nmhash); !mark.empty()) {
        errno = 0;
        if (!write_task_file(mark, task_finished_mark_text(output)))
            AddLog(LK_WARNING, "Unable to mark the finished conversion in \"%s\": %s",
                   {mark, platform::errno_text(errno != 0 ? errno : EIO)});
    }
    return true;
}

void Tffmpeg_conversion_task::drop_left_reservation() {
    std::optional<TTaskReservation> left;
    {
        std::shared_lock l(Fmrew);
        left = Foutput.reservation;
    }
    if (left && drop_reservation(left) != ereservation_end::left) store_reservation(std::nullopt);
}

void Tffmpeg_conversion_task::store_reservation(std::optional<TTaskReservation> reservation) {
    {
        std::unique_lock l(Fmrew);
        Foutput.reservation = std::move(reservation);
    }
    // The journal is down before the move goes on (the finaliser's thread,
    // which the program's end leaves when a drive holds it).
    int error = 0;
    if (write_settings_file() == 0) return;
    while (!wait_settings_down(std::chrono::steady_clock::now() + std::chrono::seconds(1), error)) {
    }
}

bool Tffmpeg_conversion_task::start_answer(bool moves, std::function<void(Tffmpeg_conversion_task&)> work) {
    std::lock_guard g(Ffinalizer_lock);
    {
        std::unique_lock l(Fmrew);
        if (Fstate != task_finalizing || Fclosing || Fanswering) return false;
        Fanswering = true;
        Fmoving_output = moves;
    }
    // The thread that asked has ended, or ends right after its question.
    Ffinalizer.join();
    auto self = shared_from_this();
    start_finalizer_thread([self, work = std::move(work)] { work(*self); });
    return true;
}

// The window that asked only answers: deleting a given-up output (many GB on
// a slow mount) and writing the record is the finalisation thread's work.
void Tffmpeg_conversion_task::resolve_finalize_conflict(bool resolved, const std::string& final_path) {
    start_answer(false, [resolved, final_path](Tffmpeg_conversion_task& t) { t.take_answer(resolved, final_path); });
}

void Tffmpeg_conversion_task::take_answer(bool resolved, const std::string& final_path) {
    const std::string current = final_file();
    const std::string working = working_file();
    std::string written;
    {
        std::unique_lock l(Fmrew);
        if (Fstate != task_finalizing) {
            Fanswering = false;
            return;
        }
        if (resolved) {
            AddLog(LK_INFO, "Finalisation conflict resolved. Final file: %s", {final_path});
            // The file the output was moved to (its own name, even when the
            // settings spell the task's final file otherwise).
            written = final_path.empty() ? current : final_path;
            if (!final_path.empty() && final_path != current) {
                const std::string folder = with_trailing_delimiter(fs::extract_file_dir(final_path));
                // A folder the user chose is the task's from now on.
                if (folder != with_trailing_delimiter(Fconvert_settings.final_folder))
                    Fconvert_settings.final_folder_user = true;
                Fconvert_settings.final_folder = folder;
                Fconvert_settings.final_name = fs::extract_file_base_name(final_path);
            }
        } else {
            log::ILogEventPtr le;
            if (AddLog(le, LK_ERROR, "Unable to resolve finalisation conflit") && le) {
                le->AddLogText("working file: %s", {working});
                le->AddLogText("final file: %s", {final_path});
                le->commit();
            }
        }
    }
    // The task ends its finalisation once the settings file keeps the answer
    // (and the name the user chose). Given up, nothing will take the output
    // any more: it leaves the user's folder now, not when the row is
    // removed; until it is gone the task stays in finalisation (its answer
    // taken), so that no new run writes the working file meanwhile.
    // Given up, the record describes the output as it is before its
    // deletion: should it stay, a restart tells it from a later run's file.
    store_output(resolved ? task_output_written(written) : task_output_given_up(working));
    if (!resolved && !working.empty() && file_present(working)) {
        if (fs::delete_file(working, kDeleteRetryMs))
            AddLog(LK_INFO, "Working file deleted: %s", {working});
        else
            AddLog(LK_WARNING, "Unable to delete the working file: %s (%s)", {working, file_error_text()});
    }
    {
        std::unique_lock l(Fmrew);
        Fanswering = false;
        // A task removed meanwhile stays removed.
        if (Fstate != task_finalizing) return;
        Fstate = resolved ? task_done : task_finalize_failed;
        // The user gave up: the row says so.
        if (!resolved) Fstop_reason = stop_reason_user_request;
    }
    notify_state_direct();
}

namespace {

// The operation of an output's move: each step of a copy goes to step, which
// answers false to cancel the copy (the program ends).
class TOutputMove final : public fs::TRemoteOperation {
public:
    explicit TOutputMove(std::function<bool(int64_t, int64_t)> step)
        : fs::TRemoteOperation(false, true), step_(std::move(step)) {}
    void set_progress(int64_t progress, int64_t min, int64_t max) override {
        fs::TRemoteOperation::set_progress(progress, min, max);
        if (!step_(progress - min, max - min)) user_cancel();
    }

private:
    std::function<bool(int64_t, int64_t)> step_;
};

}  // namespace

void Tffmpeg_conversion_task::move_output_to(const std::string& target, const TReplaceConsent& replace) {
    if (target.empty()) return;
    start_answer(true, [target, replace](Tffmpeg_conversion_task& t) { t.internal_move_output(target, replace); });
}

void Tffmpeg_conversion_task::note_move_progress(int64_t copied, int64_t total) {
    ffmpeg::Tffmpeg_conversion_progress p;
    {
        std::unique_lock l(Fmrew);
        p.have_percent = true;
        p.percent = total > 0 ? 100.0 * static_cast<double>(copied) / static_cast<double>(total) : 100.0;
        base::THRTimeStamp remaining;
        p.have_remaining = Fconvert_eta.Remaining(p.percent, remaining);
        if (p.have_remaining) p.remaining_sec = static_cast<double>(remaining.Ticks) / base::kHRFrequency;
        Fprogress = p;
    }
    notify_progress(p);
}

void Tffmpeg_conversion_task::internal_move_output(const std::string& target, const TReplaceConsent& replace) {
    // What may be replaced is fixed first, as near the user's choice as the
    // task can look: the entry the save dialog's confirmation was about is
    // the one at the name now; the question's "Overwrite" was about the one
    // it found.
    fs::TReplacePermit permit;
    if (replace.kind == TReplaceConsent::ekind::found) {
        permit = fs::TReplacePermit::only(replace.file);
    } else if (replace.kind == TReplaceConsent::ekind::at_answer) {
        if (const auto there = fs::file_identity(target)) permit = fs::TReplacePermit::only(*there);
    }
    const std::string working = working_file();
    drop_left_reservation();
    {
        std::unique_lock l(Fmrew);
        Fprogress = ffmpeg::Tffmpeg_conversion_progress{};
        Fconvert_eta.Init(10000, 30);
    }
    int32_t status = 0;
    // Where the output goes: the target, or with next_free the name that is
    // free as the move takes it.
    std::string moved_to = target;
    if (working.empty() || !file_present(working)) {
        status = platform::ERROR_FILE_NOT_FOUND;
    } else if (!platform::same_file(working, target)) {
        // Not the working file itself under another spelling (its node,
        // here and now): it moves. A copy to another file system reports
        // its steps, and stops when the program ends (the output then waits
        // under its working name).
        TOutputMove op([this](int64_t copied, int64_t total) {
            note_move_progress(copied, total);
            std::shared_lock l(Fmrew);
            return !Fclosing;
        });
        op.Setparams_asbool("copy_allowed", true);
        bool ending;
        {
            std::shared_lock l(Fmrew);
            ending = Fclosing;
        }
        TReservationRecord record([this](std::optional<TTaskReservation> r) { store_reservation(std::move(r)); });
        // The program ended while the looks above waited for a drive that
        // did not answer: nothing moves any more, the record stays.
        if (ending)
            status = platform::ERROR_OPERATION_ABORTED;
        // The name the question offered may have been taken since (another
        // row's answer to the same question): the next one is, without
        // another question.
        else if (replace.kind == TReplaceConsent::ekind::next_free)
            status = move_to_free_name(working, target, &op, moved_to);
        else
            status = fs::move_path(working, target, permit, &op);
    }
    bool closing;
    {
        std::unique_lock l(Fmrew);
        Fmoving_output = false;
        Fprogress = ffmpeg::Tffmpeg_conversion_progress{};
        closing = Fclosing;
        // Moved: the answer is taken below, in one step with the new state.
        if (status != 0) Fanswering = false;
    }
    if (status == 0) {
        take_answer(true, moved_to);
        return;
    }
    AddLog(LK_WARNING, "Unable to move the converted file to \"%s\": %s", {moved_to, platform::status_text(status)});
    if (closing) return;  // the question comes back at the next start
    // A name taken meanwhile needs no reason: the question says it exists.
    int err = platform::errno_from_status(status);
    if (status == platform::ERROR_FILE_EXISTS || err == EEXIST)
        err = 0;
    else if (err == 0)
        err = EIO;
    raise_overwrite_question(working, moved_to, err);
}

// ---- clear ----------------------------------------------------------------------

void Tffmpeg_conversion_task::withdraw() {
    std::unique_lock l(Fmrew);
    Fcleared = true;
}

void Tffmpeg_conversion_task::clear(bool and_wipe) {
    std::shared_ptr<IThumber> thumber;
    std::shared_ptr<proc::IRunJob> probe, queued;
    std::vector<std::string> working;  // output files of runs that no ffmpeg writes any more
    std::optional<TTaskReservation> reservation;
    {
        std::lock_guard f(Fmeta_lock);
        std::lock_guard sections(Fsection_lock);
        std::unique_lock l(Fmrew);
        // A probe of a removed task (or its conversion still waiting in the
        // queue) has nobody to tell: it is cancelled rather than left to
        // hold a place in its queue.
        if (Fstate == task_probe_queued || Fstate == task_probing) probe = FProbeJob;
        if (Fstate == task_convert_queued) queued = FConvertJob;
        // A running conversion and a finalisation own their output; any
        // other state's working file is what a failed, declined or
        // interrupted run left.
        // One restored that waits for its drive may have a finished output
        // under the working name: it stays too.
        if (Fstate != task_converting && Fstate != task_converted && Fstate != task_finalizing &&
            Fstate != task_drive_wait) {
            working.swap(Fstale_working);
            working.push_back(task_working_file(Fconvert_settings, Nmhash, Fworking_token));
        }
        // A reservation of the final name that a move the program never saw
        // end left (no move of this task runs now) is abandoned with it.
        if (Fstate != task_converting && Fstate != task_converted && Fstate != task_finalizing)
            reservation = Foutput.reservation;
        Fsource_info = tffmpeg_source_info{};
        Fstate = task_invalid;
        if (Froot_section) Froot_section->clear();
        Fprobe_reader.reset();
        Fconvert_settings.init();
        Fcleared = true;
    }
    if (FThumbs) thumber = FThumbs->get_thumber();
    if (thumber) thumber->clear();  // its run writes no thumb any more
    // Only once the task is invalid: no later save_meta writes again. A
    // removed task leaves none of its files: its cache, ffmpeg's report, the
    // cached thumbnails and what its runs left in the output folder (never
    // the finished file).
    if (and_wipe) {
        {
            // A save that comes later (from a thread still holding the task)
            // writes nothing.
            std::lock_guard w(Fsettings_write_lock);
            Fsettings_wiped = true;
        }
        if (Nmremovals) {
            // Remembered until they are gone: a working folder that does not
            // answer past the program's end undoes no removal.
            Nmremovals->remove(NmWorkingFolder, Nmhash);
        } else {
            delete_meta();
            delete_settings();
            delete_sources_list();
            if (const std::string report = report_file(); !report.empty()) Nmrecords->erase(report);
        }
        // A working folder that answers has them gone when the removal
        // ends; one that does not holds the removal (✕'s, off the window's
        // thread) no longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordWaitMs);
        for (const auto& p : {meta_file(), settings_file(), task_sources_list_file(NmWorkingFolder, Nmhash),
                              report_file()})
            if (!p.empty()) Nmrecords->wait(p, until);
        // Without a runtime folder there is no mark: none is made to look.
        if (const std::string mark = task_finished_mark_file(Nmhash, false); !mark.empty()) fs::delete_file(mark, 0);
        if (task_hash_names_files(Nmhash)) {
            // The thumbs of an earlier program run lie in the default folder;
            // each folder is listed once however its name is spelt.
            std::vector<std::string> thumb_folders{Tthumb_options{}.cache_path};
            if (FThumbs)
                for (const auto& f : FThumbs->cache_paths()) thumb_folders.push_back(f);
            std::vector<std::string> listed;
            for (const auto& folder : thumb_folders) {
                const std::string key = fs::exclude_trailing_delimiters(fs::expand_path(folder, true));
                if (std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
                listed.push_back(key);
                delete_thumb_cache(folder, Nmhash);
            }
        }
        // What the runs left in the output folder (a slow or hung mount, an
        // output of many GB) is deleted on a thread of its own, never on
        // the thread that removes the row; the run lock keeps it from a file
        // a new run of the same source writes meanwhile.
        std::erase(working, std::string());
        if (!working.empty() || reservation) {
            auto self = shared_from_this();
            proc::start_owned_thread([self, working = std::move(working), reservation = std::move(reservation)] {
                // Removed only while it is still the empty file made.
                if (drop_reservation(reservation) == ereservation_end::removed)
                    self->AddLog(LK_INFO, "File that held the final name for the converted file removed: %s",
                                 {reservation->path});
                for (const auto& w : working) {
                    if (!file_present(w)) continue;
                    // An ffmpeg of a killed program may still write it: then it stays.
                    TTaskRunLock lock;
                    if (lock.take(self->Nmhash) == TTaskRunLock::eresult::busy) continue;
                    // Only a file a run provably left (left_working_file.h).
                    const auto fate = delete_run_working_file(
                        self->NmWorkingFolder, w,
                        [&self](log::Tlog_kind k, const std::string& t) { self->AddLog(k, "%s", {t}); });
                    if (fate == eleft_working_fate::deleted) self->AddLog(LK_INFO, "Working file deleted: %s", {w});
                    lock.release(true);
                }
            });
        }
    }
    for (const auto& job : {probe, queued})
        if (job) job->cancel(true);
    std::unique_lock l(Fmrew);
    Nmrepo.reset();
}

}  // namespace orvid::engine
