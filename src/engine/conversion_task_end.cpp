// src/engine/conversion_task_end.cpp
// What the conversion task's run and the program leave to do at their end:
// the deletion of a stopped or failed run's working file, which the run's
// end (convert_ended) starts on a thread of its own and which remembers the
// file in the working folder until it has gone (left_working_file.h), and
// the program's end (begin_shutdown, shutdown), which waits a bounded time
// for the jobs, that deletion and the finaliser.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/left_working_file.h"
#include "engine/run_working_file.h"
#include "fs/file_identity.h"
#include "fs/file_ops.h"

namespace orvid::engine {

using log::LK_EXCEPTION;
using log::LK_WARNING;
using namespace task_parts;

// ---- the stopped run's working file ---------------------------------------------

void Tffmpeg_conversion_task::delete_ended_run_working(const std::string& working,
                                                       std::shared_ptr<TRunWorkingFile> run_file,
                                                       std::optional<TLeftWorkingFile> watched, int wait_ms) {
    if (working.empty()) return;
    uint64_t run;
    {
        std::lock_guard g(Fworking_delete_lock);
        run = Fworking_run;
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    Fworking_identity_known = watched.has_value();
    const uint64_t folder_device = run_file ? run_file->folder_device() : watched ? watched->folder_device : 0;
    auto body = [this, working, run, done, run_file = std::move(run_file), folder_device,
                 remembered = watched ? std::optional<fs::TFileIdentity>(watched->identity) : std::nullopt]() mutable {
        // The file as the run left it is remembered in the working folder
        // before it is deleted: a deletion that the drive holds past the
        // program's end is done at a later start, while the file is still
        // this one. A change since (a killed ffmpeg's last write landing) is
        // remembered anew.
        const auto remember = [&](const fs::TFileIdentity& id) {
            remember_left_working_file(NmWorkingFolder, {working, id, folder_device, Nmhash});
            remembered = id;
            Fworking_identity_known = true;
        };
        // A killed ffmpeg left asleep on its drive still holds the file open
        // (a drive may refuse to delete it then): tried again until it has
        // gone, for a while once the drive answers.
        std::optional<std::chrono::steady_clock::time_point> give_up_at;
        for (;;) {
            {
                // Held across the look and the deletion: the next run's
                // start waits here, and deletes what is under the name
                // itself; once it passed, this deletion is not its own.
                std::lock_guard g(Fworking_delete_lock);
                if (run != Fworking_run) break;
                if (run_file) {
                    // The run's own file, through its descriptor (which
                    // reaches it on a drive unplugged meanwhile too), as
                    // ffmpeg left it; the looks wait while the drive does
                    // not answer.
                    const auto own = run_file->look();
                    const bool named = run_file->at_its_name();
                    const bool name_free = !named && !fs::file_identity(working);
                    if (own && remembered != own && (named || name_free)) remember(*own);
                    run_file->close();
                    run_file.reset();
                    if (!named) {
                        if (name_free && remembered && left_file_drive_away(working, folder_device)) {
                            AddLog(LK_WARNING,
                                   "The drive of the working file %s is not there: the file is deleted at a later "
                                   "start, while it is still the file this conversion wrote",
                                   {working});
                            break;
                        }
                        // Gone, or another file has the name: not this run's
                        // to delete.
                        if (remembered) forget_left_working_file(NmWorkingFolder, working);
                        if (!name_free)
                            AddLog(LK_WARNING, "Another file has the name of the stopped conversion's working file and "
                                               "stays: %s",
                                   {working});
                        break;
                    }
                } else {
                    const auto now = fs::file_identity(working);
                    if (!now) {
                        if (remembered && !left_file_drive_away(working, folder_device))
                            forget_left_working_file(NmWorkingFolder, working);
                        break;
                    }
                    if (!remembered || !fs::same_node_unchanged(*remembered, *now)) {
                        const auto seen = fs::regular_file_identity(working, true);
                        remember(seen && fs::same_node_unchanged(*seen, *now) ? *seen : *now);
                    }
                }
                if (fs::delete_file(working, kDeleteRetryMs)) {
                    forget_left_working_file(NmWorkingFolder, working);
                    AddLog(log::LK_INFO, "Working file deleted: %s", {working});
                    break;
                }
                const auto now_time = std::chrono::steady_clock::now();
                if (!give_up_at) give_up_at = now_time + std::chrono::seconds(kEndedRunDeleteTriesSec);
                if (now_time >= *give_up_at) {
                    AddLog(LK_WARNING, "Unable to delete the working file %s: it is deleted at a later start",
                           {working});
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // A run that another followed: its descriptor goes all the same.
        if (run_file) run_file->close();
        std::lock_guard g(done->m);
        done->done = true;
        done->cv.notify_all();
    };
    {
        std::lock_guard g(Fjobs_lock);
        ++Fdeleters_running;
    }
    auto ended = [this] {
        std::lock_guard g(Fjobs_lock);
        --Fdeleters_running;
        Fjobs_cv.notify_all();
    };
    {
        std::lock_guard g(Fworking_deleter_lock);
        bool earlier_held;
        {
            std::lock_guard j(Fjobs_lock);
            earlier_held = Fdeleters_running > 1;
        }
        // An earlier deletion still held by its drive is not waited for.
        if (earlier_held)
            Fworking_deleter.leave();
        else
            Fworking_deleter.join();
        try {
            // The body holds the task: this stays valid until ended has run.
            Fworking_deleter = proc::TRegisteredThread(
                [self = shared_from_this(), body = std::move(body), ended]() mutable {
                    body();
                    ended();
                    self.reset();
                },
                proc::TThreadExit::leave_running);
        } catch (const std::exception& e) {
            ended();
            AddLog(LK_WARNING, "Unable to delete the working file %s: %s", {working, std::string(e.what())});
            return;
        }
    }
    std::unique_lock l(done->m);
    done->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return done->done; });
}

void Tffmpeg_conversion_task::new_run_over_deletion() {
    std::lock_guard g(Fworking_delete_lock);
    ++Fworking_run;
}

// ---- the program's end ----------------------------------------------------------

void Tffmpeg_conversion_task::begin_shutdown() {
    // From here on no job is queued; one queued before is known here.
    std::shared_ptr<proc::IRunJob> probe;
    std::shared_ptr<proc::IRunApp> analysis;
    bool moving;
    {
        std::unique_lock l(Fmrew);
        Fclosing = true;
        probe = FProbeJob;
        analysis = Fanalysis_run;
        moving = Fmoving_output;
    }
    // A new analysis before a conversion starts is not waited for either.
    if (analysis) analysis->kill(995);
    // A copy of the output to another file system stops at its next step.
    if (moving) AddLog(LK_WARNING, "The program ends: the converted file stays under its working name");
    try {
        stop_convert();
        if (probe) probe->cancel(true);
    } catch (const std::exception& e) {
        AddLog(LK_EXCEPTION, "Stopping the task failed: %s", {std::string(e.what())});
    }
}

void Tffmpeg_conversion_task::shutdown(std::chrono::steady_clock::time_point give_up_at) {
    bool jobs_held, finalizer_held;
    {
        std::unique_lock g(Fjobs_lock);
        jobs_held = !Fjobs_cv.wait_until(g, give_up_at, [&] { return Fjobs_in_flight == 0; });
        finalizer_held = !Fjobs_cv.wait_until(g, give_up_at, [&] { return Ffinalizers_running == 0; });
    }
    // A job's end held by a drive (deleting a stopped run's working file
    // there) finishes, or not, on the runner's thread, which holds the
    // task; the program's end does not wait for it.
    if (jobs_held) AddLog(LK_WARNING, "The program ends while the end of a conversion waits for its drive");
    bool deleter_held;
    {
        std::unique_lock g(Fjobs_lock);
        deleter_held = !Fjobs_cv.wait_until(g, give_up_at, [&] { return Fdeleters_running == 0; });
    }
    {
        std::lock_guard g(Fworking_deleter_lock);
        if (deleter_held) {
            // The stopped run's working file goes once its drive answers, in
            // this process if it lasts, else at a later start, which deletes
            // it only while it is provably the file the run's watch or the
            // deleter looked at. A file neither could look at is not known:
            // it stays.
            AddLog(LK_WARNING, "The program ends while a stopped conversion's working file waits for its drive");
            if (!Fworking_identity_known)
                AddLog(LK_WARNING, "The working file %s could not be looked at before the end: it is not deleted "
                                   "at a later start",
                       {working_file()});
            Fworking_deleter.leave();
        } else {
            Fworking_deleter.join();
        }
    }
    std::lock_guard g(Ffinalizer_lock);
    if (finalizer_held) {
        // A move or deletion of the output held by its drive: its record
        // says what it said before (the output waits under its working
        // name, and the question comes again at the next start).
        AddLog(LK_WARNING, "The program ends while the converted file's move waits for its drive");
        Ffinalizer.leave();
    } else {
        Ffinalizer.join();
    }
}

}  // namespace orvid::engine
