// src/engine/conversion_task.cpp
// The conversion task's life: its creation for a new source or from its
// records, its plain properties, and the factory the repository makes
// tasks with. The other parts of the class are in conversion_task_*.cpp.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include "base/json_text.h"
#include "base/rtti.h"
#include "fs/file_ops.h"
#include "platform/sys_error.h"
#include "log/log_objects.h"

namespace orvid::engine {

using base::translate_fmt;
using log::LK_ERROR;
using log::LK_INFO;
using log::LK_WARNING;
using namespace task_parts;

// ---- creation -------------------------------------------------------------------

Tffmpeg_conversion_task::Tffmpeg_conversion_task(Tffmpeg_conversion_repo& aRepo)
    : Nmrepo(aRepo.weak_from_this()), Nmrecords(aRepo.records()), Nmremovals(aRepo.removals()) {}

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
        t->Fworking_token = task_working_token();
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
        // A task added and not analysed yet has its settings file alone.
        const bool missing = err == platform::ERROR_FILE_NOT_FOUND || err == platform::ERROR_PATH_NOT_FOUND;
        if (missing && !t->restore_without_analysis(aCache_file, {})) {
            open_cache_group();
            t->AddLog(LK_ERROR, "source cache \"%s\" not found", {aCache_file});
            return t;
        }
        if (!missing && !t->restore_without_analysis(aCache_file, "the file " + why)) {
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
    // A reservation of the final name whose move never ended: the file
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
            AddLog(LK_INFO, "File that held the final name for the converted file removed: %s", {path});
        else if (r == ereservation_end::left)
            AddLog(LK_WARNING, "Unable to remove the file that held the final name for the converted file: %s",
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
        in->working_path = task_working_file(Fconvert_settings, Nmhash, Fworking_token);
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
    if (why.empty())
        AddLog(LK_INFO, "The source had not been analysed yet: it is analysed now");
    else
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

EconversionTaskState Tffmpeg_conversion_task::get_state() { return Fstate.load(); }

std::shared_ptr<ITaskGuiAdapter> Tffmpeg_conversion_task::gui_adapter() {
    std::lock_guard l(Fgui_lock);
    return Fgui_adapter;
}

void Tffmpeg_conversion_task::Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) {
    std::shared_ptr<ITaskGuiAdapter> old;  // let go of outside the lock
    std::lock_guard l(Fgui_lock);
    old = std::exchange(Fgui_adapter, v);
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
    c.removed_tasks_folder = fs::expand_path(kRemovedTasksFolder);
    return new_conversion_repo(std::move(c));
}

}  // namespace orvid::engine
