// src/engine/conversion_task_run.cpp
// The conversion task's run: the encoders and the start authorisation on
// the convert queue, ffmpeg's command line, its output lines and its end.
// What the end leaves to do (the deletion of a stopped run's working file)
// and the program's end are in conversion_task_end.cpp.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include <sys/stat.h>

#include <charconv>

#include "base/rtti.h"
#include "base/unit_words.h"
#include "engine/engine_preparation.h"
#include "engine/source_stream_ends.h"
#include "fs/file_ops.h"
#include "fs/writability.h"
#include "platform/sys_error.h"

namespace orvid::engine {

using base::translate;
using base::translate_fmt;
using log::LK_CRITICAL;
using log::LK_ERROR;
using log::LK_EXCEPTION;
using log::LK_INFO;
using log::LK_WARNING;
using namespace task_parts;

// ---- encoders and the start authorisation ---------------------------------------

int Tffmpeg_conversion_task::choose_codec(const std::string& short_name, ffmpeg::IffmpegEncoderPtr& encoder) {
    auto dict = ffmpeg::get_encoder_dictionary();
    return choose_encoder(dict, encoder_list(short_name), busy_policy_try_next(), encoder);
}

uint8_t Tffmpeg_conversion_task::authorization_state() {
    auto r = repo_ptr();
    TFFconv_settings s;
    {
        std::shared_lock l(Fmrew);
        if (Fconvert_allowed) return 2;
        s = Fconvert_settings;
    }
    auto set_message = [&](std::string m) {
        std::unique_lock l(Fmrew);
        Fwait_message = std::move(m);
    };
    if (!r) {
        set_message(translate("Cancelled: Engine is shutting down"));
        return 3;
    }
    if (r->dont_start_before(0)) {
        set_message(translate("Please wait ..."));
        return 0;
    }
    TFFconv_video_output v;
    if (s.have_video(v, 0)) {
        ffmpeg::IffmpegEncoderPtr e;
        const std::string name = video_codec_short_name(v.video_codec);
        const int res = choose_codec(name, e);
        if (res == 2) {
            set_message(translate_fmt("Waiting for video codec %s to be available", {e ? e->long_name() : name}));
            return 0;
        }
        if (res != 3) {
            set_message(translate_fmt("No codec available for video format %s", {name}));
            return 3;
        }
    }
    TFFconv_audio_output a;
    for (int32_t i = 0; s.have_audio(a, i); ++i) {
        ffmpeg::IffmpegEncoderPtr e;
        const std::string name = audio_codec_short_name(a.audio_codec);
        const int res = choose_codec(name, e);
        if (res == 2) {
            set_message(translate_fmt("Waiting for audio codec %s to be available", {e ? e->codec_name() : name}));
            return 0;
        }
        if (res != 3) {
            set_message(translate_fmt("No codec available for audio format %s", {name}));
            return 3;
        }
    }
    // The run's lock: an ffmpeg of an earlier run of this task (left by a
    // program that was killed) may still write the working file.
    bool no_lock = false;
    {
        std::unique_lock l(Fmrew);
        switch (Frun_lock.take(Nmhash)) {
            case TTaskRunLock::eresult::busy:
                Fwait_message = translate("Waiting for an earlier run of this conversion to end");
                return 0;
            case TTaskRunLock::eresult::unavailable:
                no_lock = !Frun_lock_missing_logged;
                Frun_lock_missing_logged = true;
                break;
            case TTaskRunLock::eresult::taken:
                break;
        }
    }
    if (no_lock) AddLog(LK_WARNING, "The conversion runs without its lock file (no runtime folder)");
    r->dont_start_before(2.0f);
    std::unique_lock l(Fmrew);
    Fconvert_allowed = true;
    Fwait_message = translate("Starting conversion ...");
    return 2;
}

std::string Tffmpeg_conversion_task::wait_message() {
    std::shared_lock l(Fmrew);
    return Fwait_message;
}

bool Tffmpeg_conversion_task::waiting_authorization(std::shared_ptr<proc::IRunJobAuthorization>& auth) {
    std::shared_ptr<proc::IRunJob> job;
    {
        std::shared_lock l(Fmrew);
        if (Fstate != task_convert_queued || !FConvertJob) return false;
        job = FConvertJob;
    }
    return job->blocking_auth(auth);
}

// ---- conversion -----------------------------------------------------------------

bool Tffmpeg_conversion_task::start_convert() {
    // Read before the task's lock (repository before task).
    auto repo_held = repo_ptr();
    if (!repo_held || repo_held->prepare_state() == ffprepare_shutdown) return false;
    const std::string folder_now = settings_final_folder(Nmsource);
    bool folder_changed = false;
    std::string folder;
    std::string refusal;
    {
        std::unique_lock l(Fmrew);
        if (Fstate == task_convert_queued) return true;
        if (Fstate != task_ready && Fstate != task_converted) return false;
        if (Fclosing || Fcleared) return false;
        // Refused before ffmpeg runs (it would only fail on an output without
        // any stream), with the reason the user can act on.
        refusal = nothing_to_convert(Fconvert_settings);
        if (!refusal.empty()) {
            Fstate = task_convert_failed;
            Fstop_reason = stop_reason_unrecoverable_error;
        }
    }
    if (!refusal.empty()) {
        AddLog(LK_ERROR, "%s", {refusal});
        notify_state_changed();
        return false;
    }
    {
        std::unique_lock l(Fmrew);
        if (Fstate != task_ready && Fstate != task_converted) return false;
        if (Fclosing || Fcleared) return false;
        // A task follows the output folder of the settings until its run
        // starts, unless the user chose its folder.
        if (!Fconvert_settings.final_folder_user && !folder_now.empty() &&
            folder_now != Fconvert_settings.final_folder) {
            const std::string old_working = task_working_file(Fconvert_settings, Nmhash, Fworking_token);
            if (!old_working.empty()) Fstale_working.push_back(old_working);
            Fconvert_settings.final_folder = folder_now;
            folder_changed = true;
        }
        // A task of an earlier version takes its own part of the working
        // name now; what its runs left under the name without it goes as an
        // earlier run's file. The run's record keeps the token before its
        // ffmpeg writes anything.
        if (Fworking_token.empty()) {
            const std::string old_working = task_working_file(Fconvert_settings, Nmhash, {});
            if (!old_working.empty()) Fstale_working.push_back(old_working);
            Fworking_token = task_working_token();
        }
        folder = Fconvert_settings.final_folder;
        Fstate = task_convert_queued;
        Fstop_reason = stop_reason_not_stopped;
        Fstop_cancelled = false;
        Fconvert_allowed = false;
        Fstart_error.clear();
        // A new run starts from nothing: the previous run's progress must not
        // be judged as this one's.
        Fprogress = ffmpeg::Tffmpeg_conversion_progress{};
        auto app = proc::new_run_app({});
        app->register_sink(shared_from_this());
        app->Setrecord_stdout(false);
        app->Setrecord_stderr(false);
        app->Setline_split(true);
        app->add_environment("FFREPORT", ffreport_value(task_report_file(NmWorkingFolder, Nmhash)));
        app->Setmerge_env(true);
        auto q = repo_held->convert_queue();
        proc::TAuths auths{std::static_pointer_cast<proc::IRunJobAuthorization>(repo_held),
                           std::static_pointer_cast<proc::IRunJobAuthorization>(shared_from_this())};
        job_queued();
        FConvertJob = q->queue_job(app, this, Nmhash, 0, auths, true);
        q->Setenabled(true);
    }
    if (folder_changed) {
        AddLog(LK_INFO, "Output folder: %s", {folder});
        // ▶ is pressed on the window's thread: the settings file is written
        // off it (saves land in the order they read the settings).
        proc::start_owned_thread([self = shared_from_this()] { self->save_settings(); });
    }
    notify_state_changed();
    return true;
}

void Tffmpeg_conversion_task::stop_convert() {
    std::shared_ptr<proc::IRunJob> job;
    std::shared_ptr<proc::IRunApp> analysis;
    {
        std::unique_lock l(Fmrew);
        if ((Fstate != task_convert_queued && Fstate != task_converting) || !FConvertJob) {
            Fstop_cancelled = false;
            return;
        }
        // Written before the job is cancelled, so the job end reads it.
        Fstop_reason = stop_reason_user_request;
        job = FConvertJob;
        analysis = Fanalysis_run;
    }
    // The run's own reads of its source (a new analysis before ffmpeg
    // starts, the read through the source after it ended) stop with it.
    if (analysis) analysis->kill(995);
    const bool cancelled = job->cancel(true);
    std::unique_lock l(Fmrew);
    Fstop_cancelled = cancelled;
}

bool Tffmpeg_conversion_task::stop_convert_result() {
    std::shared_lock l(Fmrew);
    return Fstop_cancelled;
}

bool Tffmpeg_conversion_task::reset_convert() {
    bool changed = false;
    {
        std::unique_lock l(Fmrew);
        if (Fcleared) return false;
        switch (Fstate) {
            case task_ready:
                return true;
            case task_convert_failed:
            case task_converted:
            case task_done:
            case task_finalize_failed:
                Fstate = task_ready;
                changed = true;
                break;
            default:
                return false;
        }
    }
    if (changed) notify_state_direct();
    return true;
}

void Tffmpeg_conversion_task::about_to_start(const std::shared_ptr<proc::IRunApp>& sender) {
    EconversionTaskState st;
    {
        std::unique_lock l(Fmrew);
        st = Fstate;
        if (st == task_probe_queued) Fstate = task_probing;
    }
    if (st == task_probe_queued) {
        probe_about_to_start(sender);
        return;
    }
    if (st != task_convert_queued) return;
    convert_about_to_start(sender);
}

void Tffmpeg_conversion_task::write_recordings_list(const std::string& ffprobe_path, uint32_t timeout_ms) {
    // Each file's duration goes into the join's list before ffprobe reads
    // it: with all of them given, the demuxer knows the length of the whole
    // join, which the probe then reports (and progress is measured against).
    std::vector<double> durations;
    if (ffprobe_path.empty() || !probe_durations(ffprobe_path, Nmsource.medias, timeout_ms, durations)) {
        AddLog(LK_WARNING, "The length of the joined files could not be read");
        return;
    }
    try {
        if (!write_task_file(task_sources_list_file(NmWorkingFolder, Nmhash),
                             concat_demuxer_list_text(Nmsource.medias, durations)))
            AddLog(LK_WARNING, "The list of the joined files could not be written");
    } catch (const std::exception& e) {
        AddLog(LK_WARNING, "The list of the joined files could not be written: %s", {std::string(e.what())});
    }
}

void Tffmpeg_conversion_task::convert_about_to_start(const std::shared_ptr<proc::IRunApp>& sender) {
    // The analysis speaks for the files it read: a source replaced under its
    // name since is analysed again first, and the run takes its streams.
    std::string source_error;
    EconversionTaskState source_failed_as = task_convert_failed;
    const bool source_ok = confirm_source(source_error, source_failed_as);
    TFFconv_settings s = convert_settings();
    // Only a conversion that encodes video has a preview to show.
    TFFconv_video_output video_out;
    const bool has_video = s.have_video(video_out, 0);
    TCoverChoice cover;
    std::vector<std::string> stale;
    std::string token;
    int lock_fd;
    std::vector<Tffmpeg_stream_info> streams;
    const bool can_tonemap = engine_can_tone_map();
    std::string colour_fallback;
    {
        std::unique_lock l(Fmrew);
        cover = choose_cover(s.profile, Fsource_info.streams);
        streams = Fsource_info.streams;
        // Only an output with a picture can lack tone mapping: a song taken
        // from an HDR clip has nothing to say about it.
        TFFconv_video_output written;
        if (s.have_video(written, 0))
            colour_fallback = colour_note(task_colour_plan(s, Fsource_info.streams, can_tonemap));
        stale.swap(Fstale_working);
        token = Fworking_token;
        lock_fd = Frun_lock.fd();
    }
    std::string start_error = source_error;
    bool failed = !source_ok || !make_run_folders(s, start_error);
    // The record says that a run started before it touches the working file:
    // a restart deletes what a run leaves only when it knows of the run.
    TTaskOutput before;
    {
        std::unique_lock l(Fmrew);
        Fbefore_run = Foutput;
        before = Foutput;
    }
    // Waited for (a working folder on a drive that does not answer holds
    // the start) until ■ or the program's end: then the run starts nothing.
    bool recorded = false;
    bool stopped = false;
    if (store_output(task_output_of(eoutput_fate::converting), false)) {
        int error = 0;
        while (!(recorded = wait_settings_down(std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(kRecordWaitSliceMs),
                                               error))) {
            std::shared_lock l(Fmrew);
            if ((stopped = Fstop_reason == stop_reason_user_request || Fclosing || Fcleared)) break;
        }
        recorded = recorded && error == 0;
    }
    if (stopped) {
        start_error = translate("Conversion stopped per user request");
        failed = true;
    }
    // Nor does a run start while the record of an earlier finished output
    // that waited for its name stays in place of "converting" (that output's
    // mark went with the store): the record would speak for this run's
    // working file, and a restart after a crash would take a half-written
    // file for it. The record and the files stay as they are.
    const bool refused = !stopped && !recorded && earlier_output_recorded();
    if (refused) {
        std::string why;
        {
            std::shared_lock l(Fmrew);
            why = Frecord_error;
        }
        start_error = translate_fmt("The conversion cannot start: its record in \"%s\" cannot be written (%s), and it "
                                    "still says that an earlier converted file waits for its final name",
                                    {settings_file(), why});
        failed = true;
        store_output(before);
    }
    // ffmpeg gets a new working file, never the old one's inode: a file an
    // earlier run left (or one an ffmpeg of a killed program still holds
    // open) is deleted first.
    const std::string working = task_working_file(s, Nmhash, token);
    stale.push_back(working);
    new_run_over_deletion();
    for (const auto& w : stale) {
        if (refused || stopped) break;
        if (w.empty()) continue;
        // The output the task's record describes (finished, or kept under
        // this name as its final one) is its own, and the new run replaces
        // it; else only a file the earlier run provably left goes (its
        // record with it, and with a file another program put there). What
        // stays is said by the rule, and the run then fails on it.
        if (task_output_awaits_at(before, w) || task_output_is_at(before, w)) {
            if (!fs::delete_file(w, kDeleteRetryMs)) {
                AddLog(LK_WARNING, "Unable to delete the working file of an earlier run: %s", {w});
                continue;
            }
            AddLog(LK_INFO, "Working file of an earlier run deleted: %s", {w});
            forget_left_working_file(NmWorkingFolder, w);
            continue;
        }
        const auto fate = delete_run_working_file(
            NmWorkingFolder, w, [this](log::Tlog_kind k, const std::string& t) { AddLog(k, "%s", {t}); });
        if (fate == eleft_working_fate::deleted) AddLog(LK_INFO, "Working file of an earlier run deleted: %s", {w});
    }
    // ffmpeg shares the run's lock: it lasts as long as ffmpeg does.
    sender->Setshared_fd(lock_fd);
    // The preview: ffmpeg's second output, a PNG stream into a socket of
    // ours. Only a conversion that encodes video has one (an output without
    // any stream makes ffmpeg fail, and a target of sound alone would decode
    // the whole video for nothing); the others show the source's thumbnail.
    std::shared_ptr<proc::INamedPipeServer> pipe;
    if (has_video && !failed) {
        pipe = proc::new_named_pipe_server("cvt_" + Nmhash, 255, 4096);
        try {
            pipe->set_buffer_size(32768);
            pipe->set_direction(proc::pipedirection_inbound);
            pipe->set_connect_timeout(50000);
            pipe->set_max_total_connections(1);
            pipe->register_data_sink(shared_from_this());
            const std::string p = pipe->path();
            if (p.size() <= 5 || !pipe->start(true)) {
                pipe->register_data_sink(nullptr);
                pipe.reset();
            }
        } catch (const std::exception&) {
            pipe.reset();
        }
        if (!pipe) AddLog(LK_WARNING, "Conversion preview not available");
    }
    TCommandLineInputs in;
    auto ff = engine_ffmpeg();
    in.ffmpeg_path = ff ? ff->fq_path() : std::string("ffmpeg");
    in.settings = s;
    in.working_file = working;
    in.preview_path = pipe ? pipe->path() : std::string();
    in.cover = cover;
    in.streams = std::move(streams);
    in.can_tonemap = can_tonemap;
    std::vector<ITaskEncoderPtr> used;
    std::vector<std::string> argv;
    if (!failed) {
        try {
            in.inputs = input_args();
            argv = ffmpeg_command_line(
                in,
                [](const std::string& name, ITaskEncoderPtr& e) {
                    ffmpeg::IffmpegEncoderPtr enc;
                    const int r = choose_codec(name, enc);
                    if (enc) e = task_encoder(enc);
                    return r;
                },
                used, [this](log::Tlog_kind k, const std::string& t) { AddLog(k, t); });
        } catch (const std::exception& e) {
            AddLog(LK_ERROR, "Unable to build the conversion command line: %s", {std::string(e.what())});
            failed = true;
        }
    }
    // The run's own working file, made before its ffmpeg opens the name:
    // anything that has the name (another program's run of the same source
    // into this folder, an earlier file that could not be deleted) makes
    // the run fail rather than share it.
    std::shared_ptr<TRunWorkingFile> run_file;
    if (!failed) {
        int error = 0;
        run_file = TRunWorkingFile::create(working, NmWorkingFolder, Nmhash, error);
        // A folder in the way is named as one.
        platform::NodeStat there;
        if (error == EEXIST && platform::stat_node(working, false, there) == 0 && S_ISDIR(there.mode)) error = EISDIR;
        if (!run_file) {
            start_error = translate_fmt("Unable to make the working file \"%s\": %s", {working, platform::errno_text(error)});
            AddLog(LK_ERROR, start_error);
            failed = true;
            // A file that stays under the name (one the run's rule did not
            // prove its own, or one that could not be deleted and is left to
            // its record) is the task's no more: its next run goes by a name
            // of its own, which this run's record keeps, instead of failing
            // on it for ever. This run's record still names the old one, so
            // it does not convert now.
            if (error == EEXIST) {
                std::unique_lock l(Fmrew);
                Fworking_token = task_working_token();
            }
        }
    }
    if (failed && start_error.empty()) start_error = translate("Conversion stopped due to unrecoverable error");
    // A run without its source converts nothing: neither an ffmpeg log nor
    // a summary of settings comes after what its source check said.
    std::shared_ptr<log::ILogGroup> convert_log;
    if (auto g = source_ok ? log_group() : nullptr) {
        convert_log = g->new_group("");
        if (convert_log) {
            convert_log->set_text("Ffmpeg log");
            convert_log->commit();
        }
    }
    {
        std::unique_lock l(Fmrew);
        Fused_codecs = std::move(used);
        Frun_file = run_file;
        Fconvert_eta.Init(10000, 30);
        Foperation_start_ticks = base::hr_ticks();
        Fconvert_duration = s.source_duration;
        FThumbPipe = pipe;
        FconvertPng = proc::TPngTransportRecord{};  // no image of an earlier run
        Fpreview_is_thumb = false;
        Ftally.reset();
        FConvert_log = convert_log;
        Fstart_error = start_error;
        Fstart_failed_as = source_ok ? task_convert_failed : source_failed_as;
        // A run's notes are its own: what an earlier run found is gone.
        Fresult_note = colour_fallback;
        Fstate = task_converting;
    }
    {
        std::lock_guard g(Fpng_lock);
        FPngDemuxer = pipe ? proc::new_png_demuxer() : nullptr;
    }
    // A run that cannot start (no folder, no command line) leaves the runner
    // without a program: its start fails and the job end reports the error.
    if (!failed) sender->Setargs(argv);
    if (source_ok) write_settings_summary(s);
    notify_state_changed();
}

void Tffmpeg_conversion_task::write_settings_summary(const TFFconv_settings& s) {
    auto g = log_group();
    if (!g) return;
    auto sg = g->new_group("");
    if (!sg) return;
    sg->set_text("Conversion settings");
    auto info = [&](const log::ILogGroupPtr& grp, std::string_view fmt, std::initializer_list<base::TVarRec> a) {
        grp->AddLog(LK_INFO, fmt, base::Args(a));
    };
    info(sg, "final folder: %s", {s.final_folder});
    info(sg, "final name: %s", {s.final_name});
    info(sg, "final extension: %s", {s.file_extension()});
    if (s.start_time > 0) info(sg, "start time: %s", {long_time_text(s.start_time)});
    if (s.duration_limit > 0) info(sg, "max. duration: %s", {long_time_text(s.duration_limit)});
    if (s.filesize_limit > 0)
        info(sg, "output filesize limit: %s (%d)", {base::format_size_mb(s.filesize_limit), s.filesize_limit});
    sg->AddLogBool(LK_INFO, "keep source date and time", s.keep_source_datetime);
    info(sg, "conversion profile: %s", {settings::profile_name(s.profile)});
    // Which rate control an output had, with the bitrate or quality it used.
    auto rate_control = [](const log::ILogGroupPtr& grp, const ffmpeg::TFFconv_ratecontrol& rc) {
        using ffmpeg::eratecontrol_preset;
        const char* text = "rate control: automatic";
        switch (rc.preset) {
            case eratecontrol_preset::automatic: break;
            case eratecontrol_preset::bitrate: text = "rate control: bitrate"; break;
            case eratecontrol_preset::quality: text = "rate control: quality"; break;
            case eratecontrol_preset::both: text = "rate control: both"; break;
        }
        log::ILogEventPtr le;
        if (!grp->AddLog(le, LK_INFO, text) || !le) return;
        if (rc.preset == eratecontrol_preset::bitrate || rc.preset == eratecontrol_preset::both)
            le->AddLogText("bitrate: %d kbps", {rc.getcurrent_bitrate()});
        if (rc.preset == eratecontrol_preset::quality || rc.preset == eratecontrol_preset::both)
            le->AddLogText("quality: %.2f %%", {double(rc.getcurrent_quality())});
        le->commit();
    };
    TFFconv_video_output v;
    for (int32_t i = 0; s.have_video(v, i); ++i) {
        auto vg = sg->new_group("out_video_" + std::to_string(i));
        if (!vg) continue;
        vg->set_text("video stream #" + std::to_string(i));
        info(vg, "input file: #%d", {v.source_input});
        info(vg, "input stream: #%d", {v.source_stream});
        info(vg, "video codec: %s", {video_codec_short_name(v.video_codec)});
        info(vg, "language id: %s", {v.video_lang});
        info(vg, v.video_scaling ? "target resolution: %dx%d (rescaled)" : "target resolution: %dx%d (same as source)",
             {v.video_width, v.video_height});
        info(vg, v.video_framerate ? "frame rate: %s (changed from source)" : "frame rate: %s (same as source)",
             {v.video_fps});
        info(vg, "picture aspect ratio: %s", {v.video_aspect_ratio});
        info(vg, "encoding hint: %s", {base::enum_to_name(v.encoding_speed)});
        rate_control(vg, v.rate_control);
        vg->commit();
    }
    TFFconv_audio_output a;
    for (int32_t i = 0; s.have_audio(a, i); ++i) {
        auto ag = sg->new_group("out_audio_" + std::to_string(i));
        if (!ag) continue;
        ag->set_text("audio stream #" + std::to_string(i));
        info(ag, "input file: #%d", {a.source_input});
        info(ag, "input stream: #%d", {a.source_stream});
        info(ag, "audio codec: %s", {audio_codec_short_name(a.audio_codec)});
        info(ag, "language id: %s", {a.audio_lang});
        info(ag, "bitrate (kbps): %d", {a.audio_kbps});
        info(ag, a.force_samplerate ? "samplerate: %d (changed from source)" : "samplerate: %d (same as source)",
             {a.audio_samplerate});
        info(ag, a.force_channels ? "channels: %d (changed from source)" : "channels: %d (same as source)",
             {a.audio_channels});
        info(ag, a.force_layout ? "layout: %s (changed from source)" : "layout: %s (same as source)", {a.audio_layout});
        rate_control(ag, a.rate_control);
        ag->commit();
    }
    TFFconv_subtitle_output t;
    for (int32_t i = 0; s.have_subtt(t, i); ++i) {
        auto tg = sg->new_group("out_subtitle_" + std::to_string(i));
        if (!tg) continue;
        tg->set_text("subtitle stream #" + std::to_string(i));
        info(tg, "input file: #%d", {t.source_input});
        info(tg, "input stream: #%d", {t.source_stream});
        info(tg, "subtitle codec: %s", {base::enum_to_name(t.subtitle_codec)});
        info(tg, "language id: %s", {t.subtitle_lang});
        tg->commit();
    }
    sg->commit();
}

void Tffmpeg_conversion_task::stdout_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines& lines) {
    EconversionTaskState st;
    {
        std::shared_lock l(Fmrew);
        st = Fstate;
    }
    if (st == task_converting) {
        read_convert_lines(lines);
        return;
    }
    if (st != task_probing) return;
    // The tree is fed under its own lock: clear (a row removed while its
    // probe runs) empties it under the same lock, and finds the task probing
    // no more afterwards.
    std::lock_guard sections(Fsection_lock);
    std::shared_ptr<Tffprobe_ini_reader> reader;
    {
        std::shared_lock l(Fmrew);
        if (Fstate != task_probing) return;
        reader = Fprobe_reader;
    }
    if (!reader) return;
    for (const auto& line : lines) reader->parse_line(line);
}

void Tffmpeg_conversion_task::stderr_lines(const std::shared_ptr<proc::IRunApp>& sender, const proc::TLines& lines) {
    // ffmpeg writes its log and its statistics to standard error.
    EconversionTaskState st;
    {
        std::shared_lock l(Fmrew);
        st = Fstate;
    }
    if (st == task_converting) read_convert_lines(lines);
    (void)sender;
}

void Tffmpeg_conversion_task::read_convert_lines(const proc::TLines& lines) {
    // Read whether or not anyone listens: the judgement needs the tally and
    // the progress; only the notification needs a client.
    double duration;
    {
        std::shared_lock l(Fmrew);
        duration = Fconvert_duration;
    }
    TConvertLogTally local;
    auto batch = read_output_batch(lines, duration, Fparser, local);
    log::ILogGroupPtr clog;
    std::shared_ptr<TRunWorkingFile> run_file;
    {
        std::unique_lock l(Fmrew);
        Ftally.absorb(local);
        run_file = Frun_file;
        if (batch.had_progress) {
            base::THRTimeStamp remaining;
            batch.progress.have_remaining = Fconvert_eta.Remaining(batch.progress.percent, remaining);
            if (batch.progress.have_remaining)
                batch.progress.remaining_sec = static_cast<double>(remaining.Ticks) / base::kHRFrequency;
            batch.progress.received_ticks = base::hr_ticks();
            Fprogress = batch.progress;
        }
        clog = FConvert_log;
    }
    if (clog)
        for (const auto& [k, text] : batch.to_log) clog->AddLog(k, text);
    // ffmpeg writes: its file is looked at (on the watch's thread).
    if (run_file) run_file->ffmpeg_said();
    if (batch.had_progress) notify_progress(batch.progress);
}

void Tffmpeg_conversion_task::drain_preview(bool ffmpeg_ended) {
    std::shared_ptr<proc::INamedPipeServer> pipe;
    {
        std::shared_lock l(Fmrew);
        pipe = FThumbPipe;
    }
    if (pipe) {
        // ffmpeg has ended: its connection reads what is left and ends at the
        // end of the stream; a server that never saw ffmpeg stops at once.
        // An ffmpeg left to the reaper may hold its end open: the server's
        // end (below, with its last reference) closes the connection.
        pipe->stop(true);
        if (ffmpeg_ended) pipe->WaitUntilNoClient(0);
        pipe->register_data_sink(nullptr);
        pipe->register_server_sink(nullptr);
    }
    {
        std::lock_guard g(Fpng_lock);
        FPngDemuxer.reset();
    }
    std::unique_lock l(Fmrew);
    FThumbPipe.reset();
}

bool Tffmpeg_conversion_task::make_run_folders(const TFFconv_settings& s, std::string& error) {
    // The working folder is made by the writer of the run's record, which
    // the start waits for until ■ (a drive that does not answer holds no
    // look here).
    fs::set_last_file_error(0);
    if (!fs::force_directories(s.final_folder)) {
        error = translate_fmt("Unable to create the folder \"%s\": %s", {s.final_folder, file_error_text()});
        AddLog(LK_ERROR, error);
        return false;
    }
    // ffmpeg would only name its working file: a folder that takes no new
    // file (not this user's, a read-only file system, a full disk) is named
    // here, with the system's reason.
    if (const int err = fs::new_file_error(s.final_folder); err != 0) {
        error = translate_fmt("Unable to write into the output folder \"%s\": %s",
                              {fs::exclude_trailing_delimiters(s.final_folder), platform::errno_text(err)});
        AddLog(LK_ERROR, error);
        return false;
    }
    return true;
}

bool Tffmpeg_conversion_task::output_reads_back(const std::string& path, double& duration) {
    duration = -1;
    auto probe = engine_ffprobe();
    if (!probe) return false;
    std::vector<std::string> lines;
    if (!run_engine_query(probe,
                          {"-v", "error", "-show_entries", "stream=index:format=duration", "-of", "default=nw=1", path},
                          lines, kEngineQueryTimeoutMs))
        return false;
    bool stream = false;
    for (auto l : lines) {
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
        if (l.rfind("index=", 0) == 0 && l.size() > 6 && l.find_first_not_of("0123456789", 6) == std::string::npos)
            stream = true;
        double d = 0;
        if (l.rfind("duration=", 0) == 0) {
            const char* b = l.data() + 9;
            const char* e = l.data() + l.size();
            if (std::from_chars(b, e, d, std::chars_format::fixed).ptr == e && d >= 0) duration = d;
        }
    }
    return stream;
}

double Tffmpeg_conversion_task::source_held_seconds(const TFFconv_settings& s, double expected_sec) {
    auto probe = engine_ffprobe();
    if (!probe) return expected_sec;
    std::vector<std::string> inputs;
    try {
        inputs = input_args();
    } catch (const std::exception&) {
        return expected_sec;
    }
    auto repo = repo_ptr();
    // Every packet is read, as in a packet listing of the analysis.
    const uint32_t timeout = (repo ? repo->probe_timeout_ms() : kEngineQueryTimeoutMs) * 10;
    // A long source lists a million packets and more: each line is taken as
    // it comes, and only each stream's span is kept.
    auto reader = std::make_shared<TStreamEndsReader>();
    auto run = start_engine_stream(probe, stream_ends_args(inputs), timeout,
                                   [reader](std::string_view piece) { reader->feed(piece); });
    if (!run) return expected_sec;
    bool closing;
    {
        std::unique_lock l(Fmrew);
        // ■ pressed before the read is known here stops it as well.
        closing = Fclosing || Fstop_reason == stop_reason_user_request;
        if (!closing) Fanalysis_run = run;
    }
    if (closing) run->kill(995);
    std::vector<std::string> none;
    const bool read = finish_engine_query(run, none);
    {
        std::unique_lock l(Fmrew);
        if (Fanalysis_run == run) Fanalysis_run.reset();
    }
    // The run has ended: its thread feeds the reader no more.
    reader->finish();
    if (!read || !reader->any()) return expected_sec;
    return held_output_seconds(reader->ends(), s, expected_sec);
}

void Tffmpeg_conversion_task::convert_ended(const std::shared_ptr<proc::IRunApp>& sender, EconversionTaskState& state,
                                           EconversionStopReason& reason) {
    std::vector<ITaskEncoderPtr> used;
    std::shared_ptr<proc::IRunJob> job;
    EconversionStopReason requested;
    std::string start_error;
    EconversionTaskState failed_as;
    EconversionTaskState was;
    std::shared_ptr<TRunWorkingFile> run_file;
    std::string token;
    {
        std::unique_lock l(Fmrew);
        used.swap(Fused_codecs);
        run_file = std::move(Frun_file);
        token = Fworking_token;
        job = FConvertJob;
        requested = Fstop_reason;
        start_error = Fstart_error;
        failed_as = Fstart_failed_as;
        was = Fstate;
    }
    for (auto& e : used) e->dec_instance();
    drain_preview(!(sender && sender->child_left()));
    const auto term = sender ? sender->Getterm_reason() : proc::termreason_none;
    // What the run's watch remembered of its file: nothing more from here.
    const std::optional<TLeftWorkingFile> watched = run_file ? run_file->end_watch() : std::nullopt;
    const TFFconv_settings s = convert_settings();
    const std::string working = task_working_file(s, Nmhash, token);
    auto fail = [&](const std::string& text, EconversionStopReason r) {
        AddLog(LK_CRITICAL, text);
        state = task_convert_failed;
        reason = r;
    };
    [&] {
        if (!start_error.empty() && failed_as != task_convert_failed) {
            // The new analysis of a source that changed failed: the task
            // ends as any failed analysis does, as its log has said.
            state = failed_as;
            reason = stop_reason_unrecoverable_error;
            return;
        }
        if (!start_error.empty()) {
            // ■ while the start waited (for its record) is the user's stop.
            fail(start_error,
                 requested == stop_reason_user_request ? stop_reason_user_request : stop_reason_unrecoverable_error);
            return;
        }
        if (term == proc::termreason_exited && was == task_converting) {
            // The name holds a file that this run did not make (another
            // program took it while ffmpeg wrote): that file is not this
            // row's output, whatever ffmpeg said.
            if (run_file && file_present(working) && !run_file->at_its_name()) {
                fail(translate_fmt("The working file \"%s\" is not the file this conversion wrote: another program "
                                   "took its name",
                                   {working}),
                     stop_reason_unrecoverable_error);
                // That file is never the task's: its later runs, its removal
                // and a restart go by a working name of their own, which the
                // record below keeps, and none of them looks at this one.
                std::unique_lock l(Fmrew);
                Fworking_token = task_working_token();
                return;
            }
            TConvertRunFacts facts;
            facts.exit_code = static_cast<int32_t>(sender->getexit_code());
            facts.working_file = working;
            platform::NodeStat st;
            facts.working_file_exists = platform::stat_node(facts.working_file, true, st) == 0;
            facts.working_file_size = facts.working_file_exists ? static_cast<int64_t>(st.size) : 0;
            facts.report_file = report_file();
            facts.report_exists = file_present(facts.report_file);
            TConvertLogTally tally;
            int64_t started;
            {
                std::shared_lock l(Fmrew);
                facts.percent = Fprogress.percent;
                tally = Ftally;
                started = Foperation_start_ticks;
            }
            facts.elapsed_sec = static_cast<double>(base::hr_ticks() - started) / base::kHRFrequency;
            facts.elapsed_text = long_time_text(facts.elapsed_sec);
            facts.media_sec = s.source_duration;
            if (s.duration_limit > 0 && s.duration_limit < facts.media_sec) facts.media_sec = s.duration_limit;
            // What ffmpeg wrote is read back: where the progress figure alone
            // would fail a run that ffmpeg finished, that decides, and its
            // length tells a source that ended early.
            Tffmpeg_log fatal;
            if (facts.exit_code == 0 && facts.working_file_size > 0 && !tally.fatal_line(fatal, false))
                facts.output_valid = output_reads_back(working, facts.output_sec);
            facts.expected_sec = expected_output_seconds(s);
            facts.source_changed = source_changed_during_run();
            // Short of the probed length: the source is read through to
            // tell a track that stops early from a file that ends early.
            if (facts.output_valid && facts.source_changed.empty() &&
                source_ended_early(facts.output_sec, facts.expected_sec))
                facts.expected_sec = source_held_seconds(s, facts.expected_sec);
            auto verdict = judge_conversion(tally, facts);
            for (const auto& m : verdict.messages) {
                log::ILogEventPtr le;
                if (AddLog(le, m.kind, m.text) && le) {
                    if (!m.file_ref.empty()) le->set_file_uri(m.file_ref);
                    for (const auto& d : m.details) le->AddLogText(d);
                    le->commit();
                }
            }
            const std::string cut = ffmpeg::note_cut_off_report(
                facts.report_file, tally.logs.empty() ? std::string() : tally.logs.back().message);
            if (!cut.empty()) {
                log::ILogEventPtr le;
                if (AddLog(le, LK_WARNING,
                           translate_fmt("The conversion report \"%s\" is incomplete: %s", {facts.report_file, cut})) &&
                    le) {
                    le->set_file_uri(facts.report_file);
                    le->commit();
                }
            }
            if (verdict.converted) {
                if (!verdict.note.empty()) {
                    std::unique_lock l(Fmrew);
                    Fresult_note = Fresult_note.empty() ? verdict.note : Fresult_note + "; " + verdict.note;
                }
                // From here the working file is the finished output: the
                // settings file records it (with this run's note, or none)
                // for a restart, by the file as ffmpeg left it; what the
                // watch remembered of it goes first (a later start keeps a
                // finished output in any case).
                forget_left_working_file(NmWorkingFolder, working);
                store_output(task_output_awaiting(working));
            }
            state = verdict.converted ? task_converted : task_convert_failed;
            reason = verdict.converted ? stop_reason_finished : stop_reason_unrecoverable_error;
            return;
        }
        if (requested == stop_reason_user_request) {
            // Cancelled while an authorisation held it back: the condition,
            // not the user, kept it from running.
            std::shared_ptr<proc::IRunJobAuthorization> blocking;
            if (was == task_convert_queued && job && job->blocking_auth(blocking) && blocking)
                fail(translate("Conversion stopped due to unmet condition"), stop_reason_unrecoverable_error);
            else
                fail(translate("Conversion stopped per user request"), stop_reason_user_request);
            // Killed, ffmpeg sleeps in a call on a drive that does not
            // answer: the reaper takes it once the drive answers. The row
            // says so, and ▶ may start a new run meanwhile (the killed one
            // runs none of its code any more).
            if (sender && sender->child_left()) AddLog(LK_CRITICAL, translate(kFfmpegLeftText));
            return;
        }
        if (term == proc::termreason_none || was == task_convert_queued) {
            std::shared_ptr<proc::IRunJobAuthorization> blocking;
            log::ILogEventPtr le;
            if (AddLog(le, LK_CRITICAL, translate("Conversion stopped due to unmet condition")) && le) {
                if (job && job->blocking_auth(blocking) && blocking && !blocking->wait_message().empty())
                    le->AddLogText(blocking->wait_message());
                le->commit();
            }
            state = task_convert_failed;
            reason = stop_reason_unrecoverable_error;
            return;
        }
        fail(translate("Conversion stopped due to unrecoverable error"), stop_reason_unrecoverable_error);
    }();
    // What a failed or stopped run wrote is of no use and is not left in the
    // user's folder. A run that never started wrote nothing: a working file
    // there belongs to someone else (an earlier run that still holds it, or
    // the finished output that made it refuse to start).
    // A killed ffmpeg left asleep in a call on a drive that does not answer
    // says the drive holds it: the row's state is not held for the deletion.
    if (state == task_convert_failed && was == task_converting && start_error.empty()) {
        delete_ended_run_working(working, std::move(run_file), watched,
                                 sender && sender->child_left() ? 0 : kEndedRunDeleteWaitMs);
    } else if (run_file) {
        // The finished output's (or a run's that wrote nothing): the drive
        // has answered ffmpeg's end; a close it holds holds no row.
        proc::start_owned_thread([run_file = std::move(run_file)] { run_file->close(); });
    }
    // A run that gave nothing leaves the record it found (an output that
    // waited for its answer went when the run started).
    if (state != task_converted) {
        TTaskOutput before;
        bool ran;
        {
            std::shared_lock l(Fmrew);
            ran = Foutput.fate == eoutput_fate::converting;
            before = Fbefore_run;
        }
        // ■ and the program's end wait for no record: it goes down when its
        // drive answers.
        if (ran)
            store_output(before.fate == eoutput_fate::awaiting_answer ? TTaskOutput{} : before,
                         requested != stop_reason_user_request);
    }
}

std::string Tffmpeg_conversion_task::source_changed_during_run() {
    std::vector<TSourceFileRecord> started;
    {
        std::shared_lock l(Fmrew);
        started = Frun_files;
    }
    if (started.empty()) return {};
    std::vector<TSourceFileRecord> now;
    std::string failed, why;
    int error = 0;
    if (!source_files_now(Nmsource, now, failed, why, error)) return failed;
    const auto changed = changed_source_files(started, now);
    return changed.empty() ? std::string() : changed.front();
}

void Tffmpeg_conversion_task::terminated(const std::shared_ptr<proc::IRunApp>& sender) {
    // Exactly one call per queued job: it is counted off whatever happens.
    struct Done {
        Tffmpeg_conversion_task* t;
        ~Done() { t->job_done(); }
    } done{this};
    EconversionTaskState state;
    {
        std::shared_lock l(Fmrew);
        state = Fstate;
    }
    EconversionStopReason reason = stop_reason_not_stopped;
    bool convert = false;
    const bool probing = state == task_probe_queued || state == task_probing;
    if (probing || state == task_convert_queued || state == task_converting) {
        convert = !probing;
        // What fails in taking the run's end (a record that cannot be
        // written, say) ends the task with its reason: it never stays
        // analysing or converting for ever, unsaid.
        try {
            if (probing) {
                reason = stop_reason_finished;
                probe_ended(sender, state);
            } else {
                convert_ended(sender, state, reason);
            }
        } catch (const std::exception& e) {
            AddLog(LK_CRITICAL, probing ? "Source analysis failed: %s" : "Conversion failed: %s",
                   {std::string(e.what())});
            state = probing ? task_probe_failed : task_convert_failed;
        }
    } else {
        std::shared_ptr<TRunWorkingFile> run_file;
        {
            std::unique_lock l(Fmrew);
            FProbeJob.reset();
            if (FConvertJob && sender && FConvertJob->run_app() == sender) {
                // A cleared task's conversion: its lock goes with it, and
                // its file as the watch remembered it goes at a later start.
                FConvertJob.reset();
                Frun_lock.release();
                run_file = std::move(Frun_file);
            }
        }
        if (run_file) {
            run_file->end_watch();
            proc::start_owned_thread([run_file = std::move(run_file)] { run_file->close(); });
        }
        return;
    }
    {
        std::unique_lock l(Fmrew);
        // A task cleared meanwhile stays invalid.
        if (Fstate != task_invalid) {
            Fstate = state;
            Fstop_reason = reason;
        }
        if (convert) {
            FConvertJob.reset();
            FConvert_log.reset();
            // ffmpeg has ended: the run's lock and its file go.
            Frun_lock.release(true);
        } else {
            FProbeJob.reset();
        }
    }
    notify_state_changed();
    if (convert) reset_preview(true);
}

void Tffmpeg_conversion_task::job_queued() {
    std::lock_guard g(Fjobs_lock);
    ++Fjobs_in_flight;
}

void Tffmpeg_conversion_task::job_done() {
    std::lock_guard g(Fjobs_lock);
    if (Fjobs_in_flight > 0) --Fjobs_in_flight;
    Fjobs_cv.notify_all();
}

erun_left Tffmpeg_conversion_task::run_left(TTaskRunLock& lock) { return run_left_of(Nmhash, lock); }

erun_left Tffmpeg_conversion_task::run_left_of(const std::string& hash, TTaskRunLock& lock) {
    const std::string lock_path = task_run_lock_file(hash);
    platform::NodeStat st;
    // Only a lock file that is there is taken: taking one makes it.
    if (!lock_path.empty() && platform::stat_node(lock_path, false, st) == 0 &&
        lock.take(hash) == TTaskRunLock::eresult::busy)
        return erun_left::lock_held;
    // A mark outweighs a lock left behind: each run drops the mark before its
    // ffmpeg starts, so no ffmpeg has written the file since it finished.
    const std::string mark = task_finished_mark_file(hash);
    if (!mark.empty() && platform::stat_node(mark, false, st) == 0 && S_ISREG(st.mode))
        return erun_left::finished_mark;
    return lock.held() ? erun_left::lock_left : erun_left::nothing;
}

}  // namespace orvid::engine
