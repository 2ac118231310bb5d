// src/engine/conversion_task_parts.cpp
// The helpers that the files of the conversion task share
// (conversion_task_parts.h): texts, task files read with care, the
// program's settings as a task takes them, and the probe's tree.
#include "engine/conversion_task_parts.h"

#include <cmath>
#include <cstdio>

#include "fs/file_ops.h"
#include "platform/sys_error.h"

namespace orvid::engine::task_parts {

using base::translate;

std::string analysis_stopped_text() { return translate("Source analysis stopped"); }

std::string long_time_text(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with the
    // negatives.
    if (!(seconds > 0)) seconds = 0;
    // Rounded before it is split, so a carry reaches the minutes: 59.6 gives 60 and "0:01:00", not
    // "0:00:60". Hours do not wrap at a day: 90000 gives "25:00:00".
    const auto total = static_cast<int64_t>(std::llround(seconds));
    char buf[48];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
             static_cast<long long>((total / 60) % 60), static_cast<long long>(total % 60));
    return buf;
}

std::string read_text_file(const std::string& path, bool& ok, std::string* why) {
    std::string out, reason;
    ok = fs::load_regular_text(path, out, fs::kMaxProgramTextFile, reason);
    // Set on success too, so a caller judges by ok and not by what why holds.
    if (why) *why = reason;
    return out;
}

std::string json_text(const TJson& js) { return ffmpeg::json_record_text(js); }

double expected_output_seconds(const TFFconv_settings& s) {
    double d = 0;
    TFFconv_video_output v;
    if (s.have_video(v, 0)) d = v.source_duration;
    TFFconv_audio_output a;
    // Audio outputs are asked for by index until the first one refused.
    for (int32_t i = 0; s.have_audio(a, i); ++i) d = std::max(d, a.source_duration);
    if (!(d > 0)) d = s.source_duration;
    // The limit only shortens, and 0 or less means none: tracks of 90 and 95 s give 60 under a
    // limit of 60, and 95 under one of 120. An unknown length stays 0 whatever the limit.
    if (s.duration_limit > 0 && s.duration_limit < d) d = s.duration_limit;
    return d;
}

bool file_present(const std::string& p) {
    platform::NodeStat st;
    // What kind of node it is does not matter here: st is not looked at.
    return !p.empty() && platform::stat_node(p, true, st) == 0;
}

base::TValue setting_value(const std::string& name) {
    base::TValue out;
    try {
        auto store = settings::get_app_settings();
        if (store) store->pull_value(name, [&](const base::TValue& v) { out = v; });
    } catch (...) {
        // Drops whatever the callback had stored before the throw, so callers need only test
        // is_empty().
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
    // The exact type is checked before get() below; a setting of another type counts as no list.
    if (v.is_empty() || v.type_info() != &base::type_info_of<std::vector<settings::TSettingIdNumber>>()) return out;
    // Disabled rows are passed on too, in the stored order, with their flag.
    for (const auto& row : v.get<std::vector<settings::TSettingIdNumber>>())
        out.push_back({row.id, row.enabled, row.number});
    return out;
}

efinalize_policy overwrite_policy() {
    auto v = setting_value("output_overwrite");
    if (v.is_empty()) return efinalize_policy::ask;
    try {
        // A number outside these three matches no case and ends at ask, as a missing or
        // unconvertible value does.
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
    // An empty folder stays empty: a slash added to it would name the root.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string settings_final_folder(const settings::TOrvidSettings& snap, const TMedia_source& asource) {
    if (snap.output_mode == settings::econvert_output::input_folder)
        return with_trailing_delimiter(fs::extract_file_dir(asource.first_media()));
    return fs::expand_path(snap.target_folder);
}

std::string settings_final_folder(const TMedia_source& asource) {
    // Starts from the defaults, so a field the snapshot does not fill still has a value.
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    return settings_final_folder(snap, asource);
}

econvert_profiles settings_profile() {
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    return snap.convert_profile;
}

std::string file_error_text() {
    // Reads the last error recorded, so it belongs right after the call that failed. With status 0
    // there is no system error to name, and the path itself is blamed.
    const int32_t status = fs::get_last_file_error();
    return status != 0 ? platform::status_text(status) : std::string("not an absolute folder path");
}

tffmpeg_source_info probe_tree_info(const Pffprobe_section& root, const TMedia_source& source,
                                    const std::string& hash, std::string& unusable) {
    tffmpeg_source_info info;
    info.source = source;
    info.source_hash = hash;
    const int32_t n = root->rtti_assignto(&info, base::type_info_of<tffmpeg_source_info>());
    info.have_infos = n >= 1 && !info.streams.empty();
    // Asked only when streams were found. Without them unusable stays untouched, and judge_probe
    // reports no audio/video content instead of a failed analysis.
    if (info.have_infos && !probe_result_usable(info, unusable)) info.have_infos = false;
    return info;
}

std::string probe_tree_error(const Pffprobe_section& root) {
    std::string text;
    std::vector<Pffprobe_section> errors;
    // Only the first ERROR section counts. Without one the text stays empty, and judge_probe falls
    // back to its general wording; root must not be null.
    if (root->have_sections("ERROR", errors, false) && !errors.empty()) errors.front()->have_string("string", text);
    return text;
}

}  // namespace orvid::engine::task_parts
