// src/engine/conversion_task_probe.cpp
// The conversion task's analysis of its source: ffprobe's run, the
// verdict, and the look at a source that changed since it was analysed.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include "engine/engine_preparation.h"
#include "proc/program_end.h"

namespace orvid::engine {

using base::translate;
using base::translate_fmt;
using log::LK_CRITICAL;
using log::LK_ERROR;
using log::LK_INFO;
using log::LK_WARNING;
using namespace task_parts;

// ---- probe ----------------------------------------------------------------------

std::shared_ptr<proc::IRunApp> Tffmpeg_conversion_task::new_probe_run(bool packet_dump, bool frame_dump,
                                                                      uint32_t timeout_ms, std::string& error) {
    auto probe = engine_ffprobe();
    const std::string exe = probe ? probe->fq_path() : std::string("ffprobe");
    std::vector<std::string> argv;
    try {
        argv = ffprobe_command_line(exe, input_args(), packet_dump, frame_dump);
    } catch (const std::exception& e) {
        error = translate_fmt("Source analysis failed: %s", {std::string(e.what())});
        return nullptr;
    }
    auto app = proc::new_run_app(argv);
    app->Setrecord_stderr(false);
    app->Setline_split(true);
    // A probe is no work of the user's: the program's end by a signal does
    // not wait for it.
    app->Setends_with_program(true);
    // A hung ffprobe would hold its slot (or the conversion that waits for
    // it) for good. Listing every packet or frame reads the whole source.
    app->Setrun_timeout(packet_dump || frame_dump ? timeout_ms * 10 : timeout_ms);
    return app;
}

Tffmpeg_conversion_task::TProbeVerdict Tffmpeg_conversion_task::judge_probe(const std::shared_ptr<proc::IRunApp>& run,
                                                                          const Pffprobe_section& root) {
    // The escaped output has no footers: the tree is whole when ffprobe
    // ended by itself with exit code 0.
    const auto why = run ? run->Getterm_reason() : proc::termreason_none;
    const bool complete = root && why == proc::termreason_exited && run->getexit_code() == 0;
    TProbeVerdict v;
    std::string unusable;
    if (complete) v.info = probe_tree_info(root, Nmsource, Nmhash, unusable);
    if (!unusable.empty()) {
        v.text = translate_fmt("Source analysis failed: %s", {unusable});
    } else if (!complete) {
        const std::string said = root ? probe_tree_error(root) : std::string();
        if (run && run->getstate() == proc::runapp_ready) {
            v.text = analysis_stopped_text();  // cancelled before its turn: ffprobe never ran
            v.stopped = true;
        } else if (why == proc::termreason_timedout)
            v.text = translate_fmt("Source analysis failed: no answer from the engine within %.1f s",
                                   {run->Getrun_timeout() / 1000.0});
        else if (why == proc::termreason_killed) {
            v.text = analysis_stopped_text();
            v.stopped = true;
        } else if (!said.empty())
            v.text = translate_fmt("Source analysis failed: %s", {said});
        else
            v.text = translate("Source analysis failed: incomplete result provided (engine issue?)");
    } else if (!v.info.have_infos) {
        v.state = task_probe_no_media;
        v.text = translate("Source analysis finished, no audio/video content found");
    } else {
        v.state = task_ready;
        v.text = translate("Source analysis finished, audio/video content available");
    }
    return v;
}

EconversionTaskState Tffmpeg_conversion_task::take_probe_verdict(TProbeVerdict verdict,
                                                                 const std::vector<TSourceFileRecord>& files) {
    bool changed = false;  // an analysis of other files than the last one
    bool closing = false;
    {
        std::unique_lock l(Fmrew);
        if (Fstate == task_invalid) return task_invalid;  // cleared while it ran
        // A signal's end kills the analyses at once, before the engine closes.
        closing = Fclosing || proc::program_end_signalled();
        // Output streams without an analysis were built from one that is
        // gone (a meta file that could not be read, a failed new analysis).
        const TFFconv_settings& c = Fconvert_settings;
        const bool had = Fsource_info.have_infos || !c.out_videos.empty() || !c.out_audios.empty() || !c.out_stts.empty();
        // No files of a source that has some: they could not be read, and
        // the analysis speaks for none.
        const bool unread = files.empty() && source_has_file_identity(Nmsource);
        changed = had && (unread || !changed_source_files(Fsource_info.source_files, files).empty());
        if (verdict.state == task_ready) {
            Fsource_info = std::move(verdict.info);
            Fsource_info.source_files = files;
        } else if (changed) {
            // What was analysed before describes other files now. The files
            // it was made of stay recorded, and nothing of the new ones: the
            // next analysis that succeeds finds them changed, and the
            // program's picks are made for them again.
            std::vector<TSourceFileRecord> before = std::move(Fsource_info.source_files);
            Fsource_info = tffmpeg_source_info{};
            Fsource_info.source_files = std::move(before);
        }
    }
    if (verdict.stopped && closing) {
        // The end's doing, told once for all the rows by the end itself.
        if (auto repo = repo_ptr()) repo->count_analysis_stopped_by_end();
    } else {
        // One stopped by its row's removal failed no more than that.
        AddLog(verdict.state == task_ready || verdict.stopped ? LK_INFO : LK_CRITICAL, verdict.text);
    }
    if (verdict.state != task_ready) return verdict.state;
    // A new analysis is taken here, and only here: the output's streams
    // follow it.
    fit_streams_to_analysis(changed);
    if (save_meta()) save_settings();
    return task_ready;
}

bool Tffmpeg_conversion_task::start_probe(bool packet_dump, bool frame_dump) {
    // The task's lock is held only to judge and set its state: the runner
    // is made before, and queued after. A row's window reads of a task
    // just added never wait for a worker put aside while it queues.
    enum class step { refuse, done, start };
    const auto judge = [&](bool clear) {
        if (Fclosing) return step::refuse;
        switch (Fstate.load()) {
            case task_probe_queued:
            case task_probing:
                return step::done;
            case task_ready:
                if (!((packet_dump && Fsource_info.packets.empty()) || (frame_dump && Fsource_info.frames.empty())))
                    return step::done;
                if (clear && packet_dump) Fsource_info.packets.clear();
                if (clear && frame_dump) Fsource_info.frames.clear();
                return step::start;
            case task_new:
                return step::start;
            default:
                return step::refuse;
        }
    };
    // Another probe's start or end waits for this one (its section tree).
    std::lock_guard sections(Fsection_lock);
    {
        std::shared_lock l(Fmrew);
        const step s = judge(false);
        if (s != step::start) return s == step::done;
    }
    auto repo = Nmrepo.lock();
    if (!repo) return false;
    std::string error;
    auto app = new_probe_run(packet_dump, frame_dump, repo->probe_timeout_ms(), error);
    if (!app) {
        AddLog(LK_ERROR, error);
        return false;
    }
    app->register_sink(shared_from_this());
    app->Setrecord_stdout(false);
    {
        std::unique_lock l(Fmrew);
        // Judged again: an end or a removal may have come meanwhile.
        const step s = judge(true);
        if (s != step::start) return s == step::done;
        Fstate = task_probe_queued;
        Fprobe_refusal.clear();
        Froot_section->clear();
        Fprobe_reader = std::make_shared<Tffprobe_ini_reader>(Froot_section);
    }
    auto q = repo->probe_queue();
    job_queued();
    auto job = q->queue_job(app, this, "", 0, {}, true);
    bool cancel = false;
    {
        std::unique_lock l(Fmrew);
        // Kept while it may still run; one that has ended already (its end
        // took the state on) is not kept. The program's end that began
        // meanwhile did not see it: it is cancelled here.
        if (Fstate == task_probe_queued || Fstate == task_probing) FProbeJob = job;
        cancel = Fclosing && job;
    }
    if (cancel) job->cancel(true);
    q->Setenabled(true);
    return true;
}

void Tffmpeg_conversion_task::probe_about_to_start(const std::shared_ptr<proc::IRunApp>& sender) {
    // What the analysis describes: the files as they are before ffprobe
    // reads them (one replaced meanwhile differs from this record, and is
    // analysed again before it converts). One that is no file to read (gone,
    // or a FIFO that would hold ffprobe until its time-out) is not given to
    // ffprobe: the probe fails at once, saying why, and its slot goes to the
    // next.
    std::vector<TSourceFileRecord> files;
    std::string refusal;
    std::vector<std::string> changed;
    const esource_look look = look_at_source(files, changed, refusal);
    const bool refused = look == esource_look::cannot_look || look == esource_look::no_file;
    {
        std::unique_lock l(Fmrew);
        Fprobe_files = files;
        Fprobe_refusal = refused ? refusal : std::string();
    }
    // Its runner has no program to start: its end reports the refusal.
    if (refused) sender->Setargs({});
    notify_state_changed();
    if (!refused && joins_recordings(Nmsource)) {
        const auto args = sender->Getargs();
        write_recordings_list(args.empty() ? std::string() : args.front(), sender->Getrun_timeout());
    }
}

void Tffmpeg_conversion_task::probe_ended(const std::shared_ptr<proc::IRunApp>& sender, EconversionTaskState& state) {
    TProbeVerdict verdict;
    std::vector<TSourceFileRecord> files;
    {
        std::lock_guard sections(Fsection_lock);
        std::unique_lock l(Fmrew);
        if (Fstate == task_invalid) {  // cleared while it ran
            state = task_invalid;
            return;
        }
        files = Fprobe_files;
        if (!Fprobe_refusal.empty())
            verdict.text = Fprobe_refusal;  // ffprobe did not run
        else
            verdict = judge_probe(sender, Fprobe_reader ? Froot_section : nullptr);
    }
    state = take_probe_verdict(std::move(verdict), files);
    std::lock_guard sections(Fsection_lock);
    std::unique_lock l(Fmrew);
    if (Fstate == task_invalid) return;  // cleared meanwhile: the tree stays empty
    Froot_section->clear();
    Fprobe_reader.reset();
}

void Tffmpeg_conversion_task::fit_streams_to_analysis(bool changed) {
    TFFconv_settings s = convert_settings();
    if (changed) {
        // Another file under the source's name: the user's choices stay
        // where they still fit it, the program's are made for it again.
        const econvert_profiles fresh = settings_profile();
        std::vector<std::pair<log::Tlog_kind, std::string>> notes;
        {
            std::unique_lock l(Fmrew);
            refit_output_streams(s, Fsource_info, fresh,
                                 [&](log::Tlog_kind k, const std::string& t) { notes.emplace_back(k, t); });
        }
        for (const auto& [k, t] : notes) AddLog(k, t);
        update_settings(s, false);
        return;
    }
    if (s.out_videos.empty() && s.out_audios.empty() && s.out_stts.empty()) {
        // The first streams of a new source: sound alone starts as an MP3.
        std::shared_lock l(Fmrew);
        s.profile = starting_profile(s.profile, Fsource_info);
    }
    init_streams(s, true, true);
}

Tffmpeg_conversion_task::TSourceFilesNow Tffmpeg_conversion_task::look_source_files(const TMedia_source& source) {
    TSourceFilesNow seen;
    // A Blu-ray's folder has no file of its own to compare.
    seen.has_identity = source_has_file_identity(source);
    if (seen.has_identity) seen.ok = source_files_now(source, seen.files, seen.failed, seen.why, seen.error);
    return seen;
}

Tffmpeg_conversion_task::esource_look Tffmpeg_conversion_task::look_at_source(std::vector<TSourceFileRecord>& now,
                                                                            std::vector<std::string>& changed,
                                                                            std::string& refusal) {
    return judge_source_look(look_source_files(Nmsource), now, changed, refusal);
}

Tffmpeg_conversion_task::esource_look Tffmpeg_conversion_task::judge_source_look(const TSourceFilesNow& seen,
                                                                              std::vector<TSourceFileRecord>& now,
                                                                              std::vector<std::string>& changed,
                                                                              std::string& refusal) {
    now.clear();
    changed.clear();
    refusal.clear();
    if (!seen.has_identity) return esource_look::unchanged;
    if (!seen.ok) {
        refusal = source_unreadable_text(seen.failed, seen.why);
        return seen.error != 0 ? esource_look::cannot_look : esource_look::no_file;
    }
    now = seen.files;
    std::vector<TSourceFileRecord> recorded;
    bool analysed;
    {
        std::shared_lock l(Fmrew);
        recorded = Fsource_info.source_files;
        analysed = Fsource_info.have_infos;
    }
    const auto differ = changed_source_files(recorded, now);
    // Said changed: a file that is not the one the last good analysis read
    // (its record stays after a failed one; one an earlier version wrote
    // speaks for no file). A source never analysed, whose failed analyses
    // recorded nothing, changed from nothing.
    if (analysed || !recorded.empty()) changed = differ;
    // A failed analysis describes nothing: the files are taken again.
    return differ.empty() && analysed ? esource_look::unchanged : esource_look::changed;
}

void Tffmpeg_conversion_task::log_changed_source(const std::vector<std::string>& changed) {
    for (const auto& f : changed)
        AddLog(LK_WARNING, "The source \"%s\" changed since it was analysed: it is analysed again", {f});
}

bool Tffmpeg_conversion_task::analyse_again_at_rest(bool restored, const TSourceFilesNow* seen) {
    std::vector<TSourceFileRecord> now;
    std::vector<std::string> changed;
    std::string refusal;
    const esource_look look = seen ? judge_source_look(*seen, now, changed, refusal)
                                   : look_at_source(now, changed, refusal);
    bool retry;
    {
        // An analysis that failed is tried again when the user asks (▶ on
        // its row, an addition), whatever the files: one that cannot be
        // read fails again at once, saying why. At start-up it stays.
        std::shared_lock l(Fmrew);
        retry = !restored && Fstate == task_probe_failed;
    }
    switch (look) {
        case esource_look::unchanged:
        // Nothing at its name: an addition found it, so it is going; at
        // start-up its drive may not be there yet. The row stays as it is,
        // and ▶ says why.
        case esource_look::cannot_look:
            if (!retry) return false;
            break;
        case esource_look::changed:
        // Something else than a file at its name (a FIFO): the new probe
        // refuses it at once, saying why.
        case esource_look::no_file:
            break;
    }
    {
        std::unique_lock l(Fmrew);
        switch (Fstate) {
            case task_ready:
            case task_finalize_failed:
                break;
            // Restored, these stay as they were: a finished output speaks
            // for the file it was made of.
            case task_probe_failed:
            case task_probe_no_media:
            case task_convert_failed:
            case task_done:
                if (restored) return false;
                break;
            default:
                return false;
        }
        if (Fclosing) return false;
        // The row shows no picture of the old file meanwhile.
        Fsource_info.thumb_data.clear();
        FconvertPng = proc::TPngTransportRecord{};
        Fpreview_is_thumb = false;
        Fstate = task_new;
    }
    log_changed_source(changed);
    FThumbs->forget();
    notify_state_changed();
    if (start_probe(false, false)) return true;
    // No probe could be queued (the engine is closing): the task keeps the
    // state the probe would have failed with.
    {
        std::unique_lock l(Fmrew);
        if (Fstate == task_new) Fstate = task_probe_failed;
    }
    notify_state_changed();
    return true;
}

bool Tffmpeg_conversion_task::analyse_changed_source() {
    // One that waits for its drive takes its state from the look under way.
    if (get_state() == task_drive_wait) return false;
    return analyse_again_at_rest(false);
}

void Tffmpeg_conversion_task::analyse_restored_source() {
    bool unanalysed;
    {
        std::shared_lock l(Fmrew);
        unanalysed = Fstate == task_new;
    }
    // Restored without its analysis (its meta file could not be read): it
    // is analysed as a new source is.
    if (unanalysed) {
        if (!start_probe(false, false)) {
            {
                std::unique_lock l(Fmrew);
                if (Fstate == task_new) Fstate = task_probe_failed;
            }
            notify_state_changed();
        }
        return;
    }
    analyse_again_at_rest(true);
}

bool Tffmpeg_conversion_task::confirm_source(std::string& error, EconversionTaskState& failed_as) {
    failed_as = task_convert_failed;
    std::vector<TSourceFileRecord> now;
    std::vector<std::string> changed;
    switch (look_at_source(now, changed, error)) {
        case esource_look::unchanged:
            break;
        case esource_look::cannot_look:
        case esource_look::no_file:
            return false;
        case esource_look::changed:
            log_changed_source(changed);
            // A failure is the run's: its end reports error.
            if (!analyse_now(now, error, failed_as)) return false;
            error = nothing_to_convert(convert_settings());
            if (!error.empty()) return false;
            break;
    }
    // What the run converts: a file that differs from this at its end
    // changed under ffmpeg.
    std::unique_lock l(Fmrew);
    Frun_files = std::move(now);
    return true;
}

bool Tffmpeg_conversion_task::analyse_now(const std::vector<TSourceFileRecord>& files, std::string& error,
                                          EconversionTaskState& failed_as) {
    auto repo = repo_ptr();
    const uint32_t timeout = repo ? repo->probe_timeout_ms() : kEngineQueryTimeoutMs;
    TProbeVerdict verdict;
    auto run = new_probe_run(false, false, timeout, verdict.text);
    if (run) {
        if (joins_recordings(Nmsource)) write_recordings_list(run->Getargs().front(), timeout);
        run->Setrecord_stdout(true);
        bool closing;
        {
            std::unique_lock l(Fmrew);
            closing = Fclosing;
            if (!closing) Fanalysis_run = run;  // the program's end stops it
        }
        if (closing) {
            verdict.text = analysis_stopped_text();
            verdict.stopped = true;
        } else {
            run->run(false);
            {
                std::unique_lock l(Fmrew);
                Fanalysis_run.reset();
            }
            auto root = new_ffprobe_section(Nmsource.first_media());
            Tffprobe_ini_reader(root).parse_lines(run->getstdout_rec());
            verdict = judge_probe(run, root);
        }
    }
    error = verdict.text;
    {
        // The preview and the thumbnail were of the old file.
        std::unique_lock l(Fmrew);
        FconvertPng = proc::TPngTransportRecord{};
        Fpreview_is_thumb = false;
    }
    failed_as = take_probe_verdict(std::move(verdict), files);
    if (failed_as == task_ready) {
        // No window starts the thumbnail of a task that goes on converting.
        FThumbs->restart();
        error.clear();
        return true;
    }
    FThumbs->forget();
    return false;
}

}  // namespace orvid::engine
