// src/engine/conversion_task.cpp
#include "engine/conversion_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <exception>
#include <functional>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "base/json_text.h"
#include "base/rtti.h"
#include "base/unit_words.h"
#include "engine/engine_preparation.h"
#include "engine/source_stream_ends.h"
#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_report.h"
#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "fs/known_folders.h"
#include "fs/mount_points.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/remote_operation.h"
#include "fs/writability.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"
#include "log/log_objects.h"
#include "log/notification_queue.h"
#include "proc/generic_wait.h"
#include "settings/orvid_settings.h"

namespace orvid::engine {

using base::translate;
using base::translate_fmt;
using log::LK_CRITICAL;
using log::LK_ERROR;
using log::LK_EXCEPTION;
using log::LK_INFO;
using log::LK_WARNING;

namespace {

constexpr uint32_t kDeleteRetryMs = 200;

// An analysis ended by the program (its end, the task cleared), by the
// runner's kill or before it ran.
std::string analysis_stopped_text() { return translate("Source analysis stopped"); }

// Seconds as the long time format writes them: H:MM:SS.
std::string long_time_text(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    const auto total = static_cast<int64_t>(std::llround(seconds));
    char buf[48];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
             static_cast<long long>((total / 60) % 60), static_cast<long long>(total % 60));
    return buf;
}

// A task file of the working folder, which may be shared: a regular file of
// a sane size only, never waited on (a FIFO under a task file's name once
// held the engine's preparation for ever). why: the reason it was refused.
std::string read_text_file(const std::string& path, bool& ok, std::string* why = nullptr) {
    std::string out, reason;
    ok = fs::load_regular_text(path, out, fs::kMaxProgramTextFile, reason);
    if (why) *why = reason;
    return out;
}

std::string json_text(const TJson& js) { return js.dump(-1, ' ', true); }

// How long the output of a finished run should be: the longest of the
// source's streams it converts (the video and the audio tracks), within the
// conversion's duration limit; the probed container length when no stream
// gives one. Subtitles and other streams, which may run past the picture and
// sound, do not count.
double expected_output_seconds(const TFFconv_settings& s) {
    double d = 0;
    TFFconv_video_output v;
    if (s.have_video(v, 0)) d = v.source_duration;
    TFFconv_audio_output a;
    for (int32_t i = 0; s.have_audio(a, i); ++i) d = std::max(d, a.source_duration);
    if (!(d > 0)) d = s.source_duration;
    if (s.duration_limit > 0 && s.duration_limit < d) d = s.duration_limit;
    return d;
}

bool file_present(const std::string& p) {
    platform::NodeStat st;
    return !p.empty() && platform::stat_node(p, true, st) == 0;
}

// A setting's current value (none while the store does not know it).
base::TValue setting_value(const std::string& name) {
    base::TValue out;
    try {
        auto store = settings::get_app_settings();
        if (store) store->pull_value(name, [&](const base::TValue& v) { out = v; });
    } catch (...) {
        out = base::TValue();
    }
    return out;
}

bool busy_policy_try_next() {
    auto v = setting_value("convert_busy_policy");
    if (v.is_empty()) return false;
    try {
        return static_cast<settings::ebusy_policy>(v.ordinal()) == settings::ebusy_policy::try_next;
    } catch (...) {
        return false;
    }
}

std::vector<TEncoderPreference> encoder_list(const std::string& short_name) {
    std::vector<TEncoderPreference> out;
    auto v = setting_value("encoders_" + short_name);
    if (v.is_empty() || v.type_info() != &base::type_info_of<std::vector<settings::TSettingIdNumber>>()) return out;
    for (const auto& row : v.get<std::vector<settings::TSettingIdNumber>>())
        out.push_back({row.id, row.enabled, row.number});
    return out;
}

efinalize_policy overwrite_policy() {
    auto v = setting_value("output_overwrite");
    if (v.is_empty()) return efinalize_policy::ask;
    try {
        switch (static_cast<settings::eoverwrite_mode>(v.ordinal())) {
            case settings::eoverwrite_mode::always: return efinalize_policy::always;
            case settings::eoverwrite_mode::rename: return efinalize_policy::rename;
            case settings::eoverwrite_mode::ask: return efinalize_policy::ask;
        }
    } catch (...) {
    }
    return efinalize_policy::ask;
}

std::string with_trailing_delimiter(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// The output folder the program's settings give a source now.
std::string settings_final_folder(const settings::TOrvidSettings& snap, const TMedia_source& asource) {
    if (snap.output_mode == settings::econvert_output::input_folder)
        return with_trailing_delimiter(fs::extract_file_dir(asource.first_media()));
    return fs::expand_path(snap.target_folder);
}

std::string settings_final_folder(const TMedia_source& asource) {
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    return settings_final_folder(snap, asource);
}

// The profile the program's settings give a new source now.
econvert_profiles settings_profile() {
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    return snap.convert_profile;
}

std::string file_error_text() {
    const int32_t status = fs::get_last_file_error();
    return status != 0 ? platform::status_text(status) : std::string("not an absolute folder path");
}

// The analysis a finished probe's tree gives of a source (have_infos false,
// with unusable set, for garbage that ffprobe took for a format).
tffmpeg_source_info probe_tree_info(const Pffprobe_section& root, const TMedia_source& source,
                                    const std::string& hash, std::string& unusable) {
    tffmpeg_source_info info;
    info.source = source;
    info.source_hash = hash;
    const int32_t n = root->rtti_assignto(&info, base::type_info_of<tffmpeg_source_info>());
    info.have_infos = n >= 1 && !info.streams.empty();
    if (info.have_infos && !probe_result_usable(info, unusable)) info.have_infos = false;
    return info;
}

// ffprobe's own words of why it read nothing (its ERROR section).
std::string probe_tree_error(const Pffprobe_section& root) {
    std::string text;
    std::vector<Pffprobe_section> errors;
    if (root->have_sections("ERROR", errors, false) && !errors.empty()) errors.front()->have_string("string", text);
    return text;
}

}  // namespace

// ---- creation -------------------------------------------------------------------

Tffmpeg_conversion_task::Tffmpeg_conversion_task(Tffmpeg_conversion_repo& aRepo) : Nmrepo(aRepo.weak_from_this()) {}

Tffmpeg_conversion_task::~Tffmpeg_conversion_task() {
    join_finalizer();
    Frun_lock.release();
    if (FThumbPipe) {
        FThumbPipe->register_data_sink(nullptr);
        FThumbPipe->register_server_sink(nullptr);
    }
}

std::shared_ptr<Tffmpeg_conversion_task> Tffmpeg_conversion_task::Create(Tffmpeg_conversion_repo& aRepo,
                                                                        const TMedia_source& asource) {
    auto t = std::make_shared<Tffmpeg_conversion_task>(aRepo);
    t->Nmsource = asource;
    t->NmWorkingFolder = aRepo.working_folder();
    t->FThumbs = std::make_shared<TTaskThumbnails>(std::weak_ptr<IThumbnailTask>(t));
    TFFconv_settings s;
    if (t->init_settings(s, asource)) {
        t->Nmhash = s.hash;
        t->Fconvert_settings = s;
        t->Fstate = task_new;
    } else {
        t->Fconvert_settings = s;
        t->Fstate = task_invalid;
    }
    t->Froot_section = new_ffprobe_section(asource.first_media());
    return t;
}

std::shared_ptr<Tffmpeg_conversion_task> Tffmpeg_conversion_task::CreateFromCache(Tffmpeg_conversion_repo& aRepo,
                                                                                 const std::string& aCache_file) {
    auto t = std::make_shared<Tffmpeg_conversion_task>(aRepo);
    t->FThumbs = std::make_shared<TTaskThumbnails>(std::weak_ptr<IThumbnailTask>(t));
    t->NmWorkingFolder = with_trailing_delimiter(fs::extract_file_dir(aCache_file));
    t->Froot_section = new_ffprobe_section(aCache_file);
    t->Fstate = task_invalid;
    // A cache that gives no task still has a group of its own, named after
    // its file, for what went wrong with it.
    auto open_cache_group = [&] {
        const std::string name = fs::extract_file_name(aCache_file);
        log::ILogGroupPtr lg;
        t->log_group_init(lg, log::log_group_id_from_data(name), nullptr,
                          [&](const log::ILogGroupPtr& g) { g->AddLogText("Conversion task \"%s\"", {name}); });
    };
    bool ok = false;
    std::string why;
    const std::string text = read_text_file(aCache_file, ok, &why);
    // A meta file that is there but cannot be used (over its size bound,
    // damaged) counts as no analysis: the task comes back from its settings
    // and is analysed again.
    bool analysed = false;
    if (!ok) {
        const int32_t err = fs::get_last_file_error();
        if (err == platform::ERROR_FILE_NOT_FOUND || err == platform::ERROR_PATH_NOT_FOUND) {
            open_cache_group();
            t->AddLog(LK_ERROR, "source cache \"%s\" not found", {aCache_file});
            return t;
        }
        if (!t->restore_without_analysis(aCache_file, "the file " + why)) {
            open_cache_group();
            t->AddLog(LK_ERROR, "Cache file \"%s\" skipped: the file %s", {aCache_file, why});
            return t;
        }
    } else {
        TJson js;
        tffmpeg_source_info info;
        if (base::parse_json_text(text, js) && js.is_object() && info.LoadFromJson(js) && !info.source_hash.empty() &&
            task_hash_names_files(info.source_hash)) {
            analysed = true;
            t->Fsource_info = info;
            t->Nmsource = info.source;
            t->Nmhash = info.source_hash;
        } else if (!t->restore_without_analysis(aCache_file, "the file is damaged")) {
            open_cache_group();
            t->AddLog(LK_ERROR, "Cache file \"%s\" is damaged or invalid", {aCache_file});
            return t;
        }
    }
    if (analysed) {
        t->Froot_section = new_ffprobe_section(t->Nmsource.first_media());
        t->open_log_group(t->Nmsource, t->Nmhash);
        if (!t->load_settings()) {
            // The program's settings for the source, without a look at its
            // files: that comes with the restored look.
            TFFconv_settings s;
            s.init();
            s.source = t->Nmsource;
            t->program_settings(s, t->Nmsource);
            s.hash = t->Nmhash;
            {
                std::unique_lock l(t->Fmrew);
                s.profile = starting_profile(s.profile, t->Fsource_info);
                t->Fconvert_settings = s;
            }
            t->init_streams(s, true, true);
            t->save_settings();
        }
    }
    // Its files (the output on its drive, the source on its) are looked at
    // later, on a thread of those drives (restored_look): until then the
    // task waits for them.
    t->Frestored_analysed = analysed;
    t->Fstate = task_drive_wait;
    return t;
}

Tffmpeg_conversion_task::TRestoredFound Tffmpeg_conversion_task::look_restored_files(const TRestoredInput& in) {
    TRestoredFound f;
    const std::string& working = in.working_path;
    TTaskRunLock lock;
    f.left = file_present(working) ? run_left_of(in.hash, lock) : erun_left::nothing;
    const TTaskOutput marked =
        f.left == erun_left::finished_mark ? read_task_finished_mark(task_finished_mark_file(in.hash)) : TTaskOutput{};
    f.restored = restored_task_state(in.output, f.left, marked, in.final_path, working);
    f.state = f.restored.state;
    if (f.restored.delete_working) {
        f.deleted_working = fs::delete_file(working, kDeleteRetryMs);
        // The file that stays is no given-up output for the row to name or
        // play; ▶ replaces it.
        if (!f.deleted_working && f.state == erestored_as::given_up) f.state = erestored_as::ready;
    } else if (f.left != erun_left::lock_held) {
        // Its run ended without a record of how (or one that cannot tell
        // this file from the finished output): the file may be a finished
        // output, and ▶ replaces it.
        f.working_kept = ((in.output.fate == eoutput_fate::converting && f.restored.state == erestored_as::ready) ||
                          f.restored.not_the_output || f.restored.not_the_given_up) &&
                         file_present(working);
    }
    lock.release(true);
    // A reservation of the final name whose move never ended: the empty file
    // made goes (the output takes the name); anything else there stays.
    f.reservation = drop_reservation(in.output.reservation);
    // Known by its mark only (or by a record of an earlier version, which
    // does not describe its file): the record is taken now.
    if (f.state == erestored_as::converted && !task_output_awaits_at(in.output, working))
        f.awaiting = task_output_awaiting(working);
    // What the source is now, for a task that waits for ▶ or has no
    // analysis (a finished output speaks for the file it was made of).
    if (f.state == erestored_as::ready || f.state == erestored_as::given_up) {
        f.source_looked = true;
        f.source = look_source_files(in.source);
    }
    return f;
}

void Tffmpeg_conversion_task::take_restored_look(const TRestoredFound& f, const std::string& working) {
    {
        std::shared_lock l(Fmrew);
        // Removed meanwhile (task_invalid), or the program ends.
        if (Fstate != task_drive_wait || Fclosing) return;
    }
    if (f.restored.not_the_output)
        AddLog(LK_WARNING, "The working file is not the converted file that waited for the choice of its final name: %s",
               {working});
    if (f.restored.not_the_given_up)
        AddLog(LK_WARNING, "The working file is not the converted file that was given up: %s", {working});
    if (f.restored.delete_working) {
        if (f.deleted_working)
            AddLog(LK_INFO, "Working file of an interrupted run deleted: %s", {working});
        else
            AddLog(LK_WARNING, "Unable to delete the working file of an interrupted run: %s", {working});
    } else if (f.left == erun_left::lock_held) {
        // An ffmpeg of the killed program still writes it; the next run
        // waits for it to end and then deletes the file.
        AddLog(LK_WARNING, "An earlier run of this conversion still writes %s", {working});
    } else if (f.working_kept) {
        AddLog(LK_INFO, "Working file of an earlier run kept: %s", {working});
    }
    if (const auto& r = f.reservation; r != ereservation_end::none) {
        std::string path;
        {
            std::shared_lock l(Fmrew);
            if (Foutput.reservation) path = Foutput.reservation->path;
        }
        if (r == ereservation_end::removed)
            AddLog(LK_INFO, "Empty file that held the final name for the converted file removed: %s", {path});
        else if (r == ereservation_end::left)
            AddLog(LK_WARNING, "Unable to remove the empty file that held the final name for the converted file: %s",
                   {path});
        // Not ours (or never made): what has the name is not this task's.
        if (r != ereservation_end::left) store_reservation(std::nullopt);
    }
    EconversionTaskState state = task_ready;
    switch (f.state) {
        case erestored_as::done: {
            log::ILogEventPtr le;
            if (AddLog(le, LK_INFO, "conversion already completed during previous session.") && le) {
                le->set_file_uri(final_file());
                le->commit();
            }
            state = task_done;
            break;
        }
        case erestored_as::converted: {
            // Finished before the program ended, its final name still to be
            // chosen: the finalisation asks again.
            log::ILogEventPtr le;
            if (AddLog(le, LK_INFO, "Converted file waiting for the choice of its final name: %s", {working}) && le) {
                le->set_file_uri(working);
                le->commit();
            }
            if (f.awaiting) store_output(*f.awaiting);
            state = task_converted;
            break;
        }
        case erestored_as::given_up:
            state = task_finalize_failed;
            break;
        case erestored_as::ready:
            // Without its analysis it waits for one.
            state = Frestored_analysed ? task_ready : task_new;
            break;
    }
    {
        std::unique_lock l(Fmrew);
        if (Fstate != task_drive_wait || Fclosing) return;
        if (state == task_converted) Fstop_reason = stop_reason_finished;
        if (state == task_finalize_failed) Fstop_reason = stop_reason_user_request;
        Fstate = state;
    }
    // As analyse_restored_source, with the look just made.
    if (state == task_new) {
        analyse_restored_source();
    } else if (f.source_looked) {
        analyse_again_at_rest(true, &f.source);
    }
    notify_state_changed();
}

TRestoredLook Tffmpeg_conversion_task::restored_look(const TPathPlacer& place) {
    TRestoredLook r;
    auto in = std::make_shared<TRestoredInput>();
    {
        std::shared_lock l(Fmrew);
        if (Fstate != task_drive_wait) return r;
        in->output = Foutput;
        in->final_path = task_final_file(Fconvert_settings);
        in->working_path = task_working_file(Fconvert_settings, Nmhash);
    }
    in->hash = Nmhash;
    in->source = Nmsource;
    // The drives its output folder and its source's files really lie on
    // (links followed). The text names where they end, "/" only when nothing
    // else is; where a path could not be placed, the drive it stopped at,
    // which did not answer.
    std::vector<std::string> ends, stops;
    const auto take = [&](const std::string& path) {
        const fs::TPathPlace p = place(path);
        r.drives.insert(r.drives.end(), p.drives.begin(), p.drives.end());
        (p.placed ? ends : stops).push_back(p.reached);
        r.placed = r.placed && p.placed;
    };
    take(in->working_path);
    if (source_has_file_identity(Nmsource))
        for (const auto& m : Nmsource.medias) take(m);
    for (auto* v : {&r.drives, &ends, &stops}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    const std::vector<std::string>& shown = stops.empty() ? ends : stops;
    std::string named;
    for (const auto& d : shown)
        if (d != "/" || shown.size() == 1) named += (named.empty() ? "" : ", ") + d;
    {
        std::unique_lock l(Fmrew);
        Fdrive_wait_text = translate_fmt("Waiting for the drive of %s", {named});
    }
    std::weak_ptr<Tffmpeg_conversion_task> self = shared_from_this();
    r.look = [in, self]() -> std::function<void()> {
        auto found = std::make_shared<TRestoredFound>(look_restored_files(*in));
        return [found, self, working = in->working_path] {
            if (auto t = self.lock()) t->take_restored_look(*found, working);
        };
    };
    return r;
}

std::string Tffmpeg_conversion_task::drive_wait_text() {
    std::shared_lock l(Fmrew);
    return Fstate == task_drive_wait ? Fdrive_wait_text : std::string();
}

bool Tffmpeg_conversion_task::restore_without_analysis(const std::string& cache_file, const std::string& why) {
    // The meta file is "meta_<hash>.json"; the settings file of that hash
    // still names the source. Without either the task is gone.
    const std::string name = fs::extract_file_name(cache_file);
    constexpr std::string_view prefix = "meta_", suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string hash = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!task_hash_names_files(hash)) return false;
    Nmhash = hash;
    TFFconv_settings s;
    if (!load_settings() || (s = convert_settings()).hash != hash || s.source.medias.empty() ||
        s.source.source_hash() != hash) {
        Nmhash.clear();
        std::unique_lock l(Fmrew);
        Fconvert_settings = TFFconv_settings{};
        Foutput = Frecorded = TTaskOutput{};
        Fresult_note.clear();
        return false;
    }
    Nmsource = s.source;
    Froot_section = new_ffprobe_section(Nmsource.first_media());
    open_log_group(Nmsource, Nmhash);
    AddLog(LK_WARNING, "Cache file \"%s\" not used: %s; the source is analysed again", {cache_file, why});
    return true;
}

void Tffmpeg_conversion_task::open_log_group(const TMedia_source& asource, const std::string& ahash) {
    log::ILogGroupPtr lg;
    if (!log_group_init(lg, ahash.empty() ? std::string_view("Tffmpeg_conversion_task") : std::string_view(ahash),
                        nullptr,
                        [&](const log::ILogGroupPtr& g) {
                            g->AddLogText("Conversion task \"%s\"", {asource.display_title});
                        }) ||
        !lg)
        return;
    AddLog(LK_INFO, "source type: %s", {base::enum_to_name(asource.source_type)});
    auto list_event = [&] {
        log::ILogEventPtr le;
        if (AddLog(le, LK_INFO, "List of sources (%d files):", {static_cast<int32_t>(asource.medias.size())}) && le) {
            for (const auto& m : asource.medias) le->AddLogText(m);
            le->commit();
        }
    };
    switch (asource.source_type) {
        case eMediaSourceType::media_source_file:
        case eMediaSourceType::media_source_concat:
            if (asource.medias.size() <= 1) {
                log::ILogEventPtr le;
                if (AddLog(le, LK_INFO, "source file: %s", {asource.first_media()}) && le) {
                    le->set_file_uri(asource.first_media());
                    le->commit();
                }
            } else {
                list_event();
            }
            break;
        case eMediaSourceType::media_source_dvd:
            AddLog(LK_INFO, "Titleset #%d", {asource.playlist_id});
            list_event();
            break;
        case eMediaSourceType::media_source_bluray:
            AddLog(LK_INFO, "BD root: %s", {asource.first_media()});
            AddLog(LK_INFO, "playlist: %.5d", {asource.playlist_id});
            if (asource.angle_id >= 0) AddLog(LK_INFO, "angle: %d", {asource.angle_id});
            AddLog(LK_INFO, "Duration: %s", {long_time_text(static_cast<double>(asource.duration_sec))});
            break;
        default:
            break;
    }
}

// ---- plain properties -----------------------------------------------------------

std::string Tffmpeg_conversion_task::hash() { return Nmhash; }

EconversionTaskState Tffmpeg_conversion_task::get_state() {
    std::shared_lock l(Fmrew);
    return Fstate;
}

std::shared_ptr<ITaskGuiAdapter> Tffmpeg_conversion_task::gui_adapter() {
    std::shared_lock l(Fmrew);
    return Fgui_adapter;
}

void Tffmpeg_conversion_task::Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) {
    std::unique_lock l(Fmrew);
    Fgui_adapter = v;
}

std::string Tffmpeg_conversion_task::error() {
    auto g = log_group();
    log::ILogEventPtr e;
    if (g && g->select_last(e, LK_ERROR) && e) return e->text();
    return {};
}

tffmpeg_source_info Tffmpeg_conversion_task::source_info() {
    std::shared_lock l(Fmrew);
    return Fsource_info;
}

TMedia_source Tffmpeg_conversion_task::source() { return Nmsource; }

EconversionStopReason Tffmpeg_conversion_task::stop_reason() {
    std::shared_lock l(Fmrew);
    return Fstop_reason;
}

TFFconv_settings Tffmpeg_conversion_task::convert_settings() {
    std::shared_lock l(Fmrew);
    return Fconvert_settings;
}

void Tffmpeg_conversion_task::Setconvert_settings(const TFFconv_settings& v) {
    std::unique_lock l(Fmrew);
    Fconvert_settings = v;
}

std::vector<Tffmpeg_log> Tffmpeg_conversion_task::convert_logs() {
    std::shared_lock l(Fmrew);
    return {Ftally.logs.begin(), Ftally.logs.end()};
}

std::shared_ptr<Tffmpeg_conversion_repo> Tffmpeg_conversion_task::repo_ptr() {
    std::shared_lock l(Fmrew);
    return Nmrepo.lock();
}

std::shared_ptr<Iffmpeg_conversion_repo> Tffmpeg_conversion_task::repo() { return repo_ptr(); }

ffmpeg::Tffmpeg_conversion_progress Tffmpeg_conversion_task::progress() {
    std::shared_lock l(Fmrew);
    return Fprogress;
}

std::string Tffmpeg_conversion_task::final_name() {
    std::shared_lock l(Fmrew);
    return Fconvert_settings.final_name;
}

std::string Tffmpeg_conversion_task::preview_path() {
    std::shared_lock l(Fmrew);
    return FThumbPipe ? FThumbPipe->path() : std::string();
}

bool Tffmpeg_conversion_task::get_ffmpeg_format_info(Tffmpeg_format_info& format_infos) {
    std::shared_lock l(Fmrew);
    if (Fsource_info.have_infos) format_infos = Fsource_info.format;
    return Fsource_info.have_infos;
}

bool Tffmpeg_conversion_task::get_ffmpeg_streams_info(std::vector<Tffmpeg_stream_info>& stream_infos) {
    std::shared_lock l(Fmrew);
    if (Fsource_info.have_infos) stream_infos = Fsource_info.streams;
    return Fsource_info.have_infos;
}

bool Tffmpeg_conversion_task::get_probe_infos(tffmpeg_source_info& probe_infos) {
    std::shared_lock l(Fmrew);
    if (Fsource_info.have_infos) probe_infos = Fsource_info;
    return Fsource_info.have_infos;
}

bool Tffmpeg_conversion_task::get_video_resolution(int32_t& width, int32_t& height) {
    std::shared_lock l(Fmrew);
    width = 0;
    height = 0;
    bool any = false;
    for (const auto& s : Fsource_info.streams) {
        if (s.codec_type != "video") continue;
        any = true;
        int32_t w = 0, h = 0;
        s.displayed_size(w, h);  // as the picture is shown and converted
        width = std::max(width, w);
        height = std::max(height, h);
    }
    return any;
}

bool Tffmpeg_conversion_task::get_fatal_convert_error(Tffmpeg_log& log, bool just_error) {
    std::shared_lock l(Fmrew);
    return Ftally.fatal_line(log, just_error);
}

double Tffmpeg_conversion_task::source_duration() {
    std::shared_lock l(Fmrew);
    return Fsource_info.format.duration;
}

std::string Tffmpeg_conversion_task::result_note() {
    std::shared_lock l(Fmrew);
    return Fresult_note;
}

bool Tffmpeg_conversion_task::engine_can_tone_map() {
    auto r = repo_ptr();
    return r && r->can_tone_map();
}

TColourPlan Tffmpeg_conversion_task::picture_colour() {
    const bool can = engine_can_tone_map();
    std::shared_lock l(Fmrew);
    return task_colour_plan(Fconvert_settings, Fsource_info.streams, can);
}

// ---- files ----------------------------------------------------------------------

std::string Tffmpeg_conversion_task::meta_file() { return task_meta_file(NmWorkingFolder, Nmhash); }
std::string Tffmpeg_conversion_task::settings_file() { return task_settings_file(NmWorkingFolder, Nmhash); }
std::string Tffmpeg_conversion_task::report_file() { return task_report_file(NmWorkingFolder, Nmhash); }

std::string Tffmpeg_conversion_task::working_file() {
    std::shared_lock l(Fmrew);
    return task_working_file(Fconvert_settings, Nmhash);
}

std::string Tffmpeg_conversion_task::final_file() {
    std::shared_lock l(Fmrew);
    return task_final_file(Fconvert_settings);
}

bool Tffmpeg_conversion_task::save_meta() {
    // Held across the write, so a thumbnail arriving while the task is
    // cleared can neither write emptied infos over the file nor bring a
    // wiped file back.
    std::lock_guard f(Fmeta_lock);
    const std::string path = meta_file();
    if (path.empty()) return false;
    TJson js = TJson::object();
    {
        std::shared_lock l(Fmrew);
        if (Fstate == task_invalid || Fsource_info.source_hash.empty()) return false;
        Fsource_info.SaveToJson(js);
    }
    return write_task_file(path, json_text(js));
}

bool Tffmpeg_conversion_task::load_meta() {
    const std::string path = meta_file();
    bool ok = false;
    const std::string text = path.empty() ? std::string() : read_text_file(path, ok);
    if (!ok) return false;
    TJson js;
    if (!base::parse_json_text(text, js) || !js.is_object()) return false;
    tffmpeg_source_info info;
    if (!info.LoadFromJson(js)) return false;
    std::unique_lock l(Fmrew);
    Fsource_info = std::move(info);
    return true;
}

bool Tffmpeg_conversion_task::delete_meta() {
    const std::string p = meta_file();
    return p.empty() || fs::delete_file(p, kDeleteRetryMs) || !file_present(p);
}

bool Tffmpeg_conversion_task::delete_settings() {
    const std::string p = settings_file();
    return p.empty() || fs::delete_file(p, kDeleteRetryMs) || !file_present(p);
}

bool Tffmpeg_conversion_task::delete_sources_list() {
    const std::string p = task_sources_list_file(NmWorkingFolder, Nmhash);
    return fs::delete_file(p, kDeleteRetryMs) || !file_present(p);
}

bool Tffmpeg_conversion_task::save_settings() {
    int error = 0;
    return write_settings_file(error);
}

bool Tffmpeg_conversion_task::write_settings_file(int& error) {
    const std::string path = settings_file();
    error = EINVAL;
    if (path.empty()) return false;
    // Saves from other threads (a row's, off the window's thread) land in
    // the order they read the settings.
    std::lock_guard w(Fsettings_write_lock);
    if (Fsettings_wiped) {
        error = ECANCELED;
        return false;
    }
    TFFconv_settings s;
    std::string note;
    TTaskOutput output;
    {
        std::shared_lock l(Fmrew);
        // The file keeps the task's last settings: what a cleared task holds
        // is the defaults.
        if (Fcleared) {
            error = ECANCELED;
            return false;
        }
        s = Fconvert_settings;
        note = Fresult_note;
        output = Foutput;
    }
    TJson js = TJson::object();
    s.SaveToJson(js);
    if (!note.empty()) js["result_note"] = note;
    output.SaveToJson(js);
    errno = 0;
    if (write_task_file(path, json_text(js))) {
        error = 0;
        std::unique_lock l(Fmrew);
        Frecorded = output;
        return true;
    }
    error = errno != 0 ? errno : EIO;
    return false;
}

bool Tffmpeg_conversion_task::earlier_output_recorded() {
    std::shared_lock l(Fmrew);
    return Frecorded.fate == eoutput_fate::awaiting_answer;
}

bool Tffmpeg_conversion_task::update_settings(const TFFconv_settings& settings, bool save) {
    {
        std::unique_lock l(Fmrew);
        Fconvert_settings = settings;
    }
    if (!save) return true;
    return save_settings();
}

bool Tffmpeg_conversion_task::load_settings() {
    const std::string path = settings_file();
    bool ok = false;
    std::string why;
    const std::string text = path.empty() ? std::string() : read_text_file(path, ok, &why);
    // A file that is there but cannot be used is replaced by the defaults:
    // the log says why (a missing one is a new task's).
    const int32_t err = fs::get_last_file_error();
    if (!ok && !path.empty() && err != platform::ERROR_FILE_NOT_FOUND && err != platform::ERROR_PATH_NOT_FOUND)
        AddLog(LK_WARNING, "Task settings file \"%s\" not used: the file %s; the defaults take its place", {path, why});
    if (!ok) return false;
    TJson js;
    TFFconv_settings s;
    if (!base::parse_json_text(text, js) || !js.is_object() || !s.LoadFromJson(js)) {
        AddLog(LK_WARNING, "Task settings file \"%s\" not used: the file is damaged; the defaults take its place",
               {path});
        return false;
    }
    const auto note = js.find("result_note");
    TTaskOutput output;
    output.LoadFromJson(js);
    std::unique_lock l(Fmrew);
    Fresult_note = note != js.end() && note->is_string() ? note->get<std::string>() : std::string();
    Frecorded = output;
    Foutput = std::move(output);
    if (s.source.source_type == eMediaSourceType::media_source_unknown) s.source = Fsource_info.source;
    // The rate-control limits point into the task's own probe result.
    s.apply_limits(Fsource_info);
    Fconvert_settings = std::move(s);
    return true;
}

std::vector<std::string> Tffmpeg_conversion_task::input_args() {
    return source_input_args(Nmsource, task_sources_list_file(NmWorkingFolder, Nmhash));
}

bool Tffmpeg_conversion_task::sources_exist() {
    if (Nmsource.medias.empty()) return false;
    for (const auto& m : Nmsource.medias)
        if (!file_present(m)) return false;
    return true;
}

// ---- settings -------------------------------------------------------------------

bool Tffmpeg_conversion_task::init_settings(TFFconv_settings& settings, const TMedia_source& asource) {
    settings.init();
    settings.source = asource;
    const std::string h = asource.source_hash();
    open_log_group(asource, h);
    std::vector<std::string> errors;
    if (!asource.validate(errors)) {
        log::ILogEventPtr le;
        if (AddLog(le, LK_ERROR, "source validation failed. Details follow:") && le) {
            for (const auto& e : errors) le->AddLogText(e);
            le->commit();
        }
        return false;
    }
    program_settings(settings, asource);
    return true;
}

void Tffmpeg_conversion_task::program_settings(TFFconv_settings& settings, const TMedia_source& asource) {
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    settings.final_folder = settings_final_folder(snap, asource);
    settings.final_name = asource.display_title;
    settings.keep_source_datetime = snap.output_keep_original_date;
    settings.profile = snap.convert_profile;
    settings.final_ext = settings.file_extension();
    settings.hash = asource.source_hash();
}

bool Tffmpeg_conversion_task::init_streams(TFFconv_settings& settings, bool rebuild_streams, bool store) {
    std::vector<std::pair<log::Tlog_kind, std::string>> notes;
    bool ok;
    {
        std::unique_lock l(Fmrew);
        ok = build_output_streams(settings, Fsource_info, rebuild_streams,
                                  [&](log::Tlog_kind k, const std::string& t) { notes.emplace_back(k, t); });
    }
    for (const auto& [k, t] : notes) AddLog(k, t);
    if (ok && store) update_settings(settings, false);
    return ok;
}

bool Tffmpeg_conversion_task::Setfinal_name(const std::string& name) {
    // ".", ".." or ". ." would make the output a hidden file beside the
    // folder's own names: refused, as the list's name field refuses it.
    if (task_name_is_dots(name)) {
        AddLog(LK_ERROR, "The name \"%s\" is made only of dots and blanks: the output keeps its name", {name});
        return false;
    }
    TFFconv_settings before, after;
    {
        std::unique_lock l(Fmrew);
        if (Fcleared) return false;
        // Its files not looked at yet: nothing tells where its output is.
        if (Fstate == task_drive_wait) return false;
        if (Fconvert_settings.final_name == name) return true;
        before = Fconvert_settings;
        after = before;
        after.final_name = name;
        // The task keeps the name its file takes ("\"song.flac\"" names
        // song.flac.mp4), so that its row shows the name the file has.
        if (!name.empty()) after.final_name = task_final_name(after);
        if (Fconvert_settings.final_name == after.final_name) return true;
        const std::string old_path = task_final_file(before);
        const std::string new_path = task_final_file(after);
        if (old_path != new_path && task_output_is_at(Foutput, old_path)) {
            // The file this task wrote moves with its name, never over
            // another file; a file it did not write stays where it is.
            int err = 0;
            if (!move_no_replace(old_path, new_path, &err)) {
                l.unlock();
                AddLog(LK_ERROR, "Unable to rename \"%s\" to \"%s\"", {old_path, new_path});
                return false;
            }
            Foutput.path = new_path;
        }
        Fconvert_settings.final_name = after.final_name;
    }
    save_settings();
    return true;
}

// ---- preview and thumbnails -----------------------------------------------------

bool Tffmpeg_conversion_task::reset_preview(bool notify) {
    bool done = false;
    {
        std::unique_lock l(Fmrew);
        if (Fsource_info.thumb_data.size() > 32) {
            FconvertPng = proc::TPngTransportRecord{};
            FconvertPng.data.assign(Fsource_info.thumb_data.begin(), Fsource_info.thumb_data.end());
            FconvertPng.index = -1;
            done = true;
        }
    }
    if (done && notify) notify_thumbnail_bitmap(kThumbnailReady);
    return done;
}

bool Tffmpeg_conversion_task::load_preview_bitmap(base::TBytes& png) {
    std::shared_lock l(Fmrew);
    if (!FconvertPng.data.empty())
        png = FconvertPng.data;
    else
        png.assign(Fsource_info.thumb_data.begin(), Fsource_info.thumb_data.end());
    return !png.empty();
}

bool Tffmpeg_conversion_task::update_preview_bitmap(base::TBytes& png, int32_t& counter) {
    std::shared_lock l(Fmrew);
    if (!FconvertPng.data.empty() && counter != FconvertPng.index) {
        png = FconvertPng.data;
        counter = FconvertPng.index;
        return true;
    }
    if (Fstate == task_converting || Fsource_info.thumb_data.empty() || counter == -1) return false;
    png.assign(Fsource_info.thumb_data.begin(), Fsource_info.thumb_data.end());
    counter = -1;
    return true;
}

void Tffmpeg_conversion_task::data_received(const std::shared_ptr<proc::INamedPipeConnection>&, base::TBytes& data) {
    // Never raises: an exception would close the socket under ffmpeg, which
    // then stops the whole conversion.
    try {
        std::vector<proc::TPngTransportRecord> images;
        {
            std::lock_guard g(Fpng_lock);
            if (!FPngDemuxer) return;
            if (FPngDemuxer->push_data(data)) {
                proc::TPngTransportRecord rec;
                while (FPngDemuxer->have_png(rec, true)) images.push_back(std::move(rec));
            }
        }
        if (images.empty()) return;
        std::unique_lock l(Fmrew);
        FconvertPng = std::move(images.back());
    } catch (...) {
    }
}

std::shared_ptr<IThumberConverter> Tffmpeg_conversion_task::thumb_converter() { return shared_from_this(); }
std::shared_ptr<proc::IBinary> Tffmpeg_conversion_task::thumb_ffmpeg() { return engine_ffmpeg(); }

void Tffmpeg_conversion_task::set_thumb_data(const base::TBytes& png) {
    std::unique_lock l(Fmrew);
    Fsource_info.thumb_data.assign(png.begin(), png.end());
}

void Tffmpeg_conversion_task::notify_thumbnail_bitmap(int what) {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnThumbnailBitmap(shared_from_this(), what);
    } catch (...) {
    }
}

bool Tffmpeg_conversion_task::thumb_source_has_picture() {
    std::shared_lock l(Fmrew);
    return std::any_of(Fsource_info.streams.begin(), Fsource_info.streams.end(),
                       [](const Tffmpeg_stream_info& s) { return s.codec_type == "video" && s.decodable(); });
}

void Tffmpeg_conversion_task::note_thumbnail_failure(const std::string& reason) {
    AddLog(LK_WARNING, "No thumbnail: %s", {reason});
}

bool Tffmpeg_conversion_task::start_thumber(const Tthumb_options& aOpt) {
    Tthumb_options opt = aOpt;
    {
        // A music file's only picture, its cover, comes at the start: a
        // thumbnail taken later finds no frame.
        std::shared_lock l(Fmrew);
        if (Fsource_info.have_infos && !probe_has_moving_video(Fsource_info)) opt.start_sec = -2;  // no start time
    }
    return FThumbs->start_thumber(opt);
}
std::shared_ptr<IThumber> Tffmpeg_conversion_task::get_thumber() { return FThumbs->get_thumber(); }

// ---- notifications --------------------------------------------------------------

void Tffmpeg_conversion_task::notify_state_changed() {
    if (auto r = repo_ptr()) r->notify_task_state_changed(shared_from_this());
}

void Tffmpeg_conversion_task::notify_state_direct() {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnConversionTaskStateChanged(shared_from_this());
    } catch (...) {
    }
}

void Tffmpeg_conversion_task::notify_progress(const ffmpeg::Tffmpeg_conversion_progress& p) {
    auto r = repo_ptr();
    std::shared_ptr<Iffmpeg_conversion_client> c;
    if (!r || !r->have_client(c) || !c) return;
    try {
        c->OnConversionProgress(shared_from_this(), p.progress_text());
    } catch (...) {
    }
}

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
        if (why == proc::termreason_timedout)
            v.text = translate_fmt("Source analysis failed: no answer from the engine within %.1f s",
                                   {run->Getrun_timeout() / 1000.0});
        else if (why == proc::termreason_killed)
            v.text = analysis_stopped_text();
        else if (!said.empty())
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
    {
        std::unique_lock l(Fmrew);
        if (Fstate == task_invalid) return task_invalid;  // cleared while it ran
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
    AddLog(verdict.state == task_ready ? LK_INFO : LK_CRITICAL, verdict.text);
    if (verdict.state != task_ready) return verdict.state;
    // A new analysis is taken here, and only here: the output's streams
    // follow it.
    fit_streams_to_analysis(changed);
    if (save_meta()) save_settings();
    return task_ready;
}

bool Tffmpeg_conversion_task::start_probe(bool packet_dump, bool frame_dump) {
    std::lock_guard sections(Fsection_lock);
    std::unique_lock l(Fmrew);
    if (Fclosing) return false;
    switch (Fstate) {
        case task_probe_queued:
        case task_probing:
            return true;
        case task_ready:
            if (!((packet_dump && Fsource_info.packets.empty()) || (frame_dump && Fsource_info.frames.empty())))
                return true;
            if (packet_dump) Fsource_info.packets.clear();
            if (frame_dump) Fsource_info.frames.clear();
            break;
        case task_new:
            break;
        default:
            return false;
    }
    auto repo = Nmrepo.lock();
    if (!repo) return false;
    std::string error;
    auto app = new_probe_run(packet_dump, frame_dump, repo->probe_timeout_ms(), error);
    if (!app) {
        l.unlock();
        AddLog(LK_ERROR, error);
        return false;
    }
    Fstate = task_probe_queued;
    Fprobe_refusal.clear();
    Froot_section->clear();
    Fprobe_reader = std::make_shared<Tffprobe_ini_reader>(Froot_section);
    app->register_sink(shared_from_this());
    app->Setrecord_stdout(false);
    auto q = repo->probe_queue();
    job_queued();
    FProbeJob = q->queue_job(app, this, "", 0, {}, true);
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

// ---- task information -------------------------------------------------------------

std::string Tffmpeg_conversion_task::display_title() {
    std::shared_lock l(Fmrew);
    return Nmsource.display_title;
}

bool Tffmpeg_conversion_task::get_target_info(TTaskTargetInfo& info) {
    TFFconv_settings s;
    TCoverChoice cover;
    std::vector<Tffmpeg_stream_info> streams;
    {
        std::shared_lock l(Fmrew);
        if (!Fsource_info.have_infos) return false;
        s = Fconvert_settings;
        cover = choose_cover(s.profile, Fsource_info.streams);
        streams = Fsource_info.streams;
    }
    // The encoder the conversion takes (or would take now) for each codec.
    info = describe_conversion_target(
        s,
        [](const std::string& short_name) {
            ffmpeg::IffmpegEncoderPtr e;
            const int r = choose_codec(short_name, e);
            return (r == 2 || r == 3) && e ? e->codec_name() + " (" + e->long_name() + ")" : std::string();
        },
        &cover, &streams);
    return true;
}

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
            const std::string old_working = task_working_file(Fconvert_settings, Nmhash);
            if (!old_working.empty()) Fstale_working.push_back(old_working);
            Fconvert_settings.final_folder = folder_now;
            folder_changed = true;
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
    {
        std::unique_lock l(Fmrew);
        if ((Fstate != task_convert_queued && Fstate != task_converting) || !FConvertJob) {
            Fstop_cancelled = false;
            return;
        }
        // Written before the job is cancelled, so the job end reads it.
        Fstop_reason = stop_reason_user_request;
        job = FConvertJob;
    }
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
    const bool recorded = store_output(task_output_of(eoutput_fate::converting));
    // Nor does a run start while the record of an earlier finished output
    // that waited for its name stays in place of "converting" (that output's
    // mark went with the store): the record would speak for this run's
    // working file, and a restart after a crash would take a half-written
    // file for it. The record and the files stay as they are.
    const bool refused = !recorded && earlier_output_recorded();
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
    const std::string working = task_working_file(s, Nmhash);
    stale.push_back(working);
    for (const auto& w : stale) {
        if (refused) break;
        if (w.empty() || !file_present(w)) continue;
        if (fs::delete_file(w, kDeleteRetryMs))
            AddLog(LK_INFO, "Working file of an earlier run deleted: %s", {w});
        else
            AddLog(LK_WARNING, "Unable to delete the working file of an earlier run: %s", {w});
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
        Fconvert_eta.Init(10000, 30);
        Foperation_start_ticks = base::hr_ticks();
        Fconvert_duration = s.source_duration;
        FThumbPipe = pipe;
        FconvertPng = proc::TPngTransportRecord{};  // no image of an earlier run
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
    {
        std::unique_lock l(Fmrew);
        Ftally.absorb(local);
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
    for (const std::string& folder : {s.final_folder, NmWorkingFolder}) {
        fs::set_last_file_error(0);
        if (fs::force_directories(folder)) continue;
        error = translate_fmt("Unable to create the folder \"%s\": %s", {folder, file_error_text()});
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
    auto run = start_engine_query(probe, stream_ends_args(inputs), timeout);
    if (!run) return expected_sec;
    bool closing;
    {
        std::unique_lock l(Fmrew);
        closing = Fclosing;
        if (!closing) Fanalysis_run = run;
    }
    if (closing) run->kill(995);
    std::vector<std::string> lines;
    const bool read = finish_engine_query(run, lines);
    {
        std::unique_lock l(Fmrew);
        if (Fanalysis_run == run) Fanalysis_run.reset();
    }
    TSourceStreamEnds ends;
    if (!read || !parse_stream_ends(lines, ends)) return expected_sec;
    return held_output_seconds(ends, s, expected_sec);
}

void Tffmpeg_conversion_task::convert_ended(const std::shared_ptr<proc::IRunApp>& sender, EconversionTaskState& state,
                                           EconversionStopReason& reason) {
    std::vector<ITaskEncoderPtr> used;
    std::shared_ptr<proc::IRunJob> job;
    EconversionStopReason requested;
    std::string start_error;
    EconversionTaskState failed_as;
    EconversionTaskState was;
    {
        std::unique_lock l(Fmrew);
        used.swap(Fused_codecs);
        job = FConvertJob;
        requested = Fstop_reason;
        start_error = Fstart_error;
        failed_as = Fstart_failed_as;
        was = Fstate;
    }
    for (auto& e : used) e->dec_instance();
    drain_preview(!(sender && sender->child_left()));
    const auto term = sender ? sender->Getterm_reason() : proc::termreason_none;
    const TFFconv_settings s = convert_settings();
    const std::string working = task_working_file(s, Nmhash);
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
            fail(start_error, stop_reason_unrecoverable_error);
            return;
        }
        if (term == proc::termreason_exited && was == task_converting) {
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
                // for a restart, by the file as ffmpeg left it.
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
    if (state == task_convert_failed && was == task_converting && start_error.empty() && file_present(working)) {
        if (fs::delete_file(working, kDeleteRetryMs))
            AddLog(LK_INFO, "Working file deleted: %s", {working});
        else
            AddLog(LK_WARNING, "Unable to delete the working file %s", {working});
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
        if (ran) store_output(before.fate == eoutput_fate::awaiting_answer ? TTaskOutput{} : before);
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
    if (state == task_probe_queued || state == task_probing) {
        reason = stop_reason_finished;
        probe_ended(sender, state);
    } else if (state == task_convert_queued || state == task_converting) {
        convert = true;
        convert_ended(sender, state, reason);
    } else {
        std::unique_lock l(Fmrew);
        FProbeJob.reset();
        if (FConvertJob && sender && FConvertJob->run_app() == sender) {
            // A cleared task's conversion: its lock goes with it.
            FConvertJob.reset();
            Frun_lock.release();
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

void Tffmpeg_conversion_task::internal_finalize() {
    const TFFconv_settings s = convert_settings();
    const std::string working = Nmhash.empty() ? std::string() : task_working_file(s, Nmhash);
    std::string target = task_final_file(s);
    if (working.empty() || !file_present(working)) {
        {
            std::unique_lock l(Fmrew);
            Fstate = task_finalize_failed;
        }
        notify_state_direct();
        return;
    }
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

bool Tffmpeg_conversion_task::store_output(const TTaskOutput& output) {
    {
        std::unique_lock l(Fmrew);
        Foutput = output;
    }
    int error = 0;
    const bool saved = write_settings_file(error);
    if (!saved && error == ECANCELED) return false;  // a removed task keeps no record
    const std::string why = saved ? std::string() : platform::errno_text(error);
    bool tell;
    {
        std::unique_lock l(Fmrew);
        tell = !saved && why != Frecord_error;
        Frecord_error = why;
    }
    if (tell) AddLog(LK_WARNING, "Unable to write the conversion's record in \"%s\": %s", {settings_file(), why});
    // A finished output whose record could not be written is marked in the
    // runtime folder, so that a restart still knows it for finished (and
    // never deletes it as an interrupted run's); the mark goes once the
    // record is written or the output no longer waits.
    const std::string mark = task_finished_mark_file(Nmhash);
    if (mark.empty()) return saved;
    if (output.fate == eoutput_fate::awaiting_answer && !saved) {
        errno = 0;
        if (!write_task_file(mark, task_finished_mark_text(output)))
            AddLog(LK_WARNING, "Unable to mark the finished conversion in \"%s\": %s",
                   {mark, platform::errno_text(errno != 0 ? errno : EIO)});
    } else {
        fs::delete_file(mark, 0);
    }
    return saved;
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
    int error = 0;
    write_settings_file(error);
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
            working.push_back(task_working_file(Fconvert_settings, Nmhash));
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
        delete_meta();
        {
            // A save that comes later (from a thread still holding the task)
            // writes nothing.
            std::lock_guard w(Fsettings_write_lock);
            Fsettings_wiped = true;
        }
        delete_settings();
        delete_sources_list();
        fs::delete_file(report_file(), kDeleteRetryMs);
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
                    self->AddLog(LK_INFO, "Empty file that held the final name for the converted file removed: %s",
                                 {reservation->path});
                for (const auto& w : working) {
                    if (!file_present(w)) continue;
                    // An ffmpeg of a killed program may still write it: then it stays.
                    TTaskRunLock lock;
                    if (lock.take(self->Nmhash) == TTaskRunLock::eresult::busy) continue;
                    if (fs::delete_file(w, kDeleteRetryMs)) self->AddLog(LK_INFO, "Working file deleted: %s", {w});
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

// ---- factory --------------------------------------------------------------------

namespace {

class TTaskFactory final : public Iffmpeg_task_factory {
public:
    Iffmpeg_conversion_taskPtr create(Tffmpeg_conversion_repo& repo, const TMedia_source& source) override {
        return Tffmpeg_conversion_task::Create(repo, source);
    }
    Iffmpeg_conversion_taskPtr create_from_cache(Tffmpeg_conversion_repo& repo, const std::string& cache_file) override {
        return Tffmpeg_conversion_task::CreateFromCache(repo, cache_file);
    }
};

}  // namespace

std::shared_ptr<Iffmpeg_task_factory> new_conversion_task_factory() { return std::make_shared<TTaskFactory>(); }

Tffmpeg_conversion_repoPtr new_conversion_repo() {
    settings::TOrvidSettings s = settings::default_orvid_settings();
    settings::get_settings_snapshot(s);
    TConversionRepoConfig c;
    c.working_folder = fs::expand_path(s.working_folder);
    c.target_folder = fs::expand_path(s.target_folder);
    c.probe_max = s.probe_max > 0 ? s.probe_max : 1;
    c.convert_max = [] {
        auto store = settings::get_app_settings();
        const int64_t n = store ? store->setting_integer_value("convert_max", 1) : 1;
        return n > 0 ? n : int64_t{1};
    };
    c.engine_folder = [] {
        bool is_default = false;
        return fs::expand_path(settings::get_engine_folder(is_default));
    };
    c.task_factory = new_conversion_task_factory();
    return new_conversion_repo(std::move(c));
}

}  // namespace orvid::engine
