// src/engine/conversion_task_files.cpp
// The conversion task's files: its records in the working folder, its
// working and final names, and the settings it converts with.
#include "engine/conversion_task.h"
#include "engine/conversion_task_parts.h"

#include <algorithm>
#include <mutex>

#include "base/json_text.h"
#include "ffmpeg/json_members.h"
#include "fs/file_ops.h"
#include "platform/sys_error.h"

namespace orvid::engine {

using log::LK_ERROR;
using log::LK_WARNING;
using namespace task_parts;

// ---- files ----------------------------------------------------------------------

std::string Tffmpeg_conversion_task::meta_file() { return task_meta_file(NmWorkingFolder, Nmhash); }
std::string Tffmpeg_conversion_task::settings_file() { return task_settings_file(NmWorkingFolder, Nmhash); }
std::string Tffmpeg_conversion_task::report_file() { return task_report_file(NmWorkingFolder, Nmhash); }

std::string Tffmpeg_conversion_task::working_file() {
    std::shared_lock l(Fmrew);
    return task_working_file(Fconvert_settings, Nmhash, Fworking_token);
}

std::string Tffmpeg_conversion_task::final_file() {
    std::shared_lock l(Fmrew);
    return task_final_file(Fconvert_settings);
}

bool Tffmpeg_conversion_task::save_meta() {
    const std::string path = meta_file();
    if (path.empty()) return false;
    {
        // Held across the hand-over, so a thumbnail arriving while the task
        // is cleared can neither write emptied infos over the file nor bring
        // a wiped file back (the deletion is handed over after it).
        std::lock_guard f(Fmeta_lock);
        TJson js = TJson::object();
        {
            std::shared_lock l(Fmrew);
            if (Fstate == task_invalid || Fsource_info.source_hash.empty()) return false;
            Fsource_info.SaveToJson(js);
        }
        std::weak_ptr<Tffmpeg_conversion_task> weak = weak_from_this();
        Nmrecords->put(path, json_text(js), [weak, path](int error) {
            if (auto self = weak.lock(); self && error != 0)
                self->AddLog(LK_WARNING, "Unable to write the analysis of the source in \"%s\": %s",
                             {path, platform::errno_text(error)});
        });
    }
    settle_record(path);
    return true;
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

// The deletions go through the writer too: after whatever content of the
// record waits there, which is then never written.
bool Tffmpeg_conversion_task::delete_meta() {
    if (const std::string p = meta_file(); !p.empty()) Nmrecords->erase(p);
    return true;
}

bool Tffmpeg_conversion_task::delete_settings() {
    if (const std::string p = settings_file(); !p.empty()) Nmrecords->erase(p);
    return true;
}

bool Tffmpeg_conversion_task::delete_sources_list() {
    if (const std::string p = task_sources_list_file(NmWorkingFolder, Nmhash); !p.empty()) Nmrecords->erase(p);
    return true;
}

bool Tffmpeg_conversion_task::save_settings() {
    if (write_settings_file() == 0) return false;
    settle_record(settings_file());
    return true;
}

void Tffmpeg_conversion_task::record_settings() { write_settings_file(); }

bool Tffmpeg_conversion_task::settle_record(const std::string& path) {
    return Nmrecords->wait(path, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordWaitMs));
}

uint64_t Tffmpeg_conversion_task::write_settings_file() {
    const std::string path = settings_file();
    if (path.empty()) return 0;
    // Hand-overs from other threads (a row's, off the window's thread) are
    // made in the order they read the settings: the writer keeps the last.
    std::lock_guard w(Fsettings_write_lock);
    if (Fsettings_wiped) return 0;
    TFFconv_settings s;
    std::string note, token;
    TTaskOutput output;
    {
        std::shared_lock l(Fmrew);
        // The file keeps the task's last settings: what a cleared task holds
        // is the defaults.
        if (Fcleared) return 0;
        s = Fconvert_settings;
        note = Fresult_note;
        output = Foutput;
        token = Fworking_token;
    }
    TJson js = TJson::object();
    s.SaveToJson(js);
    if (!note.empty()) js["result_note"] = note;
    if (!token.empty()) js["working_token"] = token;
    output.SaveToJson(js);
    const uint64_t given = ++Fsettings_given;
    // The task lives until its record is down: the mark follows the record.
    Nmrecords->put(path, json_text(js), [self = shared_from_this(), given, output](int error) {
        self->settings_put_down(given, output, error);
    });
    return given;
}

void Tffmpeg_conversion_task::settings_put_down(uint64_t given, const TTaskOutput& written, int error) {
    const std::string why = error == 0 ? std::string() : platform::errno_text(error);
    bool tell;
    {
        std::lock_guard m(Fmark_lock);
        Fsettings_down = std::max(Fsettings_down, given);
        bool awaiting_now;
        {
            std::unique_lock l(Fmrew);
            if (error == 0) Frecorded = written;
            tell = error != 0 && why != Frecord_error;
            Frecord_error = why;
            awaiting_now = Foutput.fate == eoutput_fate::awaiting_answer;
        }
        // A finished output whose record could not be written is marked in
        // the runtime folder, so that a restart still knows it for finished
        // (and never deletes it as an interrupted run's); the mark goes once
        // the record is written or the output no longer waits. A mark that
        // a later record of a waiting output needs stays.
        // Only a mark to write makes the runtime folder: where there is none,
        // there is no mark to drop either.
        const bool to_mark = written.fate == eoutput_fate::awaiting_answer && error != 0;
        if (const std::string mark = task_finished_mark_file(Nmhash, to_mark); !mark.empty()) {
            if (to_mark) {
                errno = 0;
                if (!write_task_file(mark, task_finished_mark_text(written)))
                    AddLog(LK_WARNING, "Unable to mark the finished conversion in \"%s\": %s",
                           {mark, platform::errno_text(errno != 0 ? errno : EIO)});
            } else if (written.fate == eoutput_fate::awaiting_answer || !awaiting_now) {
                fs::delete_file(mark, 0);
            }
        }
    }
    if (tell) AddLog(LK_WARNING, "Unable to write the conversion's record in \"%s\": %s", {settings_file(), why});
}

bool Tffmpeg_conversion_task::wait_settings_down(std::chrono::steady_clock::time_point until, int& error) {
    error = 0;
    const std::string path = settings_file();
    return path.empty() || Nmrecords->wait(path, until, &error);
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
    // A token that names no file part is none: the next run takes a new one.
    const std::string token = ffmpeg::json_str(js, "working_token");
    TTaskOutput output;
    output.LoadFromJson(js);
    std::unique_lock l(Fmrew);
    Fresult_note = note != js.end() && note->is_string() ? note->get<std::string>() : std::string();
    Fworking_token = task_working_token_valid(token) ? token : std::string();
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

}  // namespace orvid::engine
