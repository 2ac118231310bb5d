// src/engine/conv_settings.cpp
#include "engine/conv_settings.h"

#include <algorithm>
#include <cmath>

#include "base/highres_time.h"

namespace orvid::engine {

using namespace ffmpeg;

namespace {

// Rounds halves to the even neighbour under the default rounding mode: 2.5 gives 2, 3.5 gives 4.
// NaN and both infinities give 0; finite values too large for int64_t saturate.
int64_t round_even(double v) {
    if (!std::isfinite(v)) return 0;
    // Converting a double outside the int64_t range is undefined, so the limit sits slightly below
    // INT64_MAX (about 9.223e18).
    if (v > 9.2e18) return INT64_MAX;
    if (v < -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(std::nearbyint(v));
}

// Narrows by saturation rather than wrapping: 3e9 gives 2147483647.
int32_t round_even32(double v) { return static_cast<int32_t>(std::clamp<int64_t>(round_even(v), INT32_MIN, INT32_MAX)); }

// Copies the index-th enabled element, counting from 0 and passing over disabled ones: with
// enabled flags no, yes, yes, index 1 gives the third element. A negative or too large index
// returns false and leaves out as it was.
template <typename T>
bool nth_enabled(const std::vector<T>& list, int32_t index, T& out) {
    if (index < 0) return false;
    for (const T& e : list) {
        if (!e.enabled) continue;
        if (index-- == 0) {
            out = e;
            return true;
        }
    }
    return false;
}

template <typename T>
void save_outputs(const std::vector<T>& list, TJson& out) {
    // An empty list is still written as an empty array. Disabled outputs are saved too, with their
    // position in the list kept.
    out = TJson::array();
    for (const T& e : list) {
        TJson o = TJson::object();
        e.SaveToJson(o);
        out.push_back(std::move(o));
    }
}

template <typename T>
void load_outputs(std::vector<T>& list, const TJson& Js, std::string_view name) {
    // Clearing first makes resize build every element anew, so no value of an earlier load
    // survives in a field. A missing or non-array member leaves the list empty.
    list.clear();
    const TJson* a = json_member(Js, name);
    if (!a || !a->is_array()) return;
    list.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) list[i].LoadFromJson((*a)[i]);
}

}  // namespace

void TFFconv_settings::init() {
    *this = TFFconv_settings{};
    // These follow the reset because it replaces source as a whole.
    source.playlist_id = 0;
    source.angle_id = 0;
}

// Profiles without a case of their own use Matroska. estimate_output_filesize picks its container
// factor by this text, so a new extension needs a factor there as well.
std::string TFFconv_settings::file_extension() const {
    switch (profile) {
        case econvert_profiles::mp4_safe: return ".mp4";
        case econvert_profiles::webm_normal: return ".webm";
        case econvert_profiles::mp3_audio: return ".mp3";
        default: return ".mkv";
    }
}

// Source 3600, start 600 and no limit give 3000; a limit of 1200 gives 1200. A limit of zero or
// less counts as none. A start beyond the end gives a negative result, which callers must expect,
// as apply_size does.
double TFFconv_settings::effective_duration() const {
    double d = source_duration - start_time;
    if (duration_limit > 0 && duration_limit < d) d = duration_limit;
    return d;
}

int64_t TFFconv_settings::enabled_audio_kbps() const {
    int64_t sum = 0;
    for (const auto& a : out_audios)
        if (a.enabled) sum += a.rate_control.estimate_current_bitrate();
    return sum;
}

// Adds the raw sizes of the enabled outputs, then a share for the container. Subtitle sizes do not
// depend on the duration. A raw sum of 1,000,000 becomes 1,050,000 for ".mp4" and 1,080,000 for
// ".webm".
int64_t TFFconv_settings::estimate_output_filesize() const {
    const double duration = effective_duration();
    int64_t sum = 0;
    for (const auto& a : out_audios)
        if (a.enabled) sum += a.estimate_raw_datasize(duration);
    for (const auto& v : out_videos)
        if (v.enabled) sum += v.estimate_raw_datasize(duration);
    for (const auto& s : out_stts)
        if (s.enabled) sum += s.estimate_raw_datasize();
    float factor = 1.03f;
    const std::string ext = file_extension();
    if (ext == ".mp4") factor = 1.05f;
    else if (ext == ".mp3") factor = 1.01f;
    else if (ext == ".mkv") factor = 1.03f;
    else if (ext == ".webm") factor = 1.08f;
    return round_even(static_cast<double>(sum) * static_cast<double>(factor));
}

// Sets the rate limits of every output, enabled or not, and links each to its source stream. The
// outputs keep addresses into asource.streams, so asource must outlive their use and its vector
// must not be resized meanwhile.
void TFFconv_settings::apply_limits(const tffmpeg_source_info& asource) {
    const auto nstreams = static_cast<int64_t>(asource.streams.size());
    auto point = [&](auto& out) {
        // An output whose source_stream is out of range keeps the source_infos it had.
        if (out.source_stream >= 0 && out.source_stream < nstreams)
            out.source_infos = &asource.streams[static_cast<size_t>(out.source_stream)];
    };
    for (auto& v : out_videos) {
        v.rate_control.preset_video_limits(v.video_codec, v.video_width, v.video_height);
        point(v);
    }
    for (auto& a : out_audios) {
        a.rate_control.preset_audio_limits(a.audio_codec, a.audio_channels, a.audio_samplerate);
        point(a);
    }
    for (auto& s : out_stts) point(s);
}

// Gives one bitrate to all audio outputs or all video outputs, disabled ones included, each held
// to its own limits: with limits 500 and 8000, a request for 12000 sets 8000. True when at least
// one output changed.
bool TFFconv_settings::apply_bitrate(double br_kbps) {
    const int32_t target = round_even32(br_kbps);
    bool changed = false;
    auto apply = [&](TFFconv_ratecontrol& rc) {
        // std::clamp needs its lower bound not above the upper one; min and max order the two
        // limits whichever way round they are stored.
        const int32_t b = std::clamp(target, std::min(rc.min_bitrate, rc.max_bitrate),
                                     std::max(rc.min_bitrate, rc.max_bitrate));
        if (b != rc.getcurrent_bitrate()) {
            rc.setcurrent_bitrate(b);
            changed = true;
        }
    };
    if (works_on_audio())
        for (auto& a : out_audios) apply(a.rate_control);
    else
        for (auto& v : out_videos) apply(v.rate_control);
    return changed;
}

bool TFFconv_settings::apply_quality_percent(float value, bool on_sane) {
    // NaN skips this clamp and the narrowing below, and is handed to the outputs unchanged.
    if (!std::isnan(value)) value = std::clamp(value, 0.0f, 100.0f);
    bool changed = false;
    // For example, 90 meets a sane range of 20 to 80 and becomes 80; a second output with 30 to 60
    // gets 60, and a third allowing 100 also gets 60. The order of the outputs therefore matters.
    auto apply = [&](TFFconv_ratecontrol& rc) {
        // the narrowed value carries over to the outputs that follow
        if (on_sane && !std::isnan(value))
            value = std::clamp(value, rc.sane_min_quality, std::max(rc.sane_min_quality, rc.sane_max_quality));
        // Written as a negated equality, so a NaN, which equals nothing, is stored and reported as
        // a change each time.
        if (!(static_cast<double>(value) == static_cast<double>(rc.getcurrent_quality()))) {
            rc.setcurrent_quality(value);
            changed = true;
        }
    };
    if (works_on_audio())
        for (auto& a : out_audios) apply(a.rate_control);
    else
        for (auto& v : out_videos) apply(v.rate_control);
    return changed;
}

// Changes the preset field alone; bitrate and quality values are not recomputed here.
bool TFFconv_settings::apply_ratecontrol_preset(eratecontrol_preset aPreset) {
    bool changed = false;
    auto apply = [&](TFFconv_ratecontrol& rc) {
        if (rc.preset != aPreset) {
            rc.preset = aPreset;
            changed = true;
        }
    };
    if (works_on_audio())
        for (auto& a : out_audios) apply(a.rate_control);
    else
        for (auto& v : out_videos) apply(v.rate_control);
    return changed;
}

// Works back from a wanted size to the rate of the first enabled video output, the same output
// target_size_trackbar reads. False means that nothing was changed.
bool TFFconv_settings::apply_size(double size_bytes) {
    const double duration = effective_duration();
    if (works_on_audio()) return false;
    // no duration to spread the size over: nothing to compute
    if (!(duration > 0) || !std::isfinite(size_bytes)) return false;
    const double video = size_bytes / duration - static_cast<double>(enabled_audio_kbps());
    // The enabled audio may already use up the whole size, which leaves no positive rate for the
    // video.
    if (!(video > 0)) return false;
    for (auto& v : out_videos) {
        if (!v.enabled) continue;
        v.rate_control.setcurrent_bitrate(round_even32(video));
        return true;
    }
    return false;
}

// Expresses the first enabled video output's bitrate range as sizes and returns the current one.
// Without an enabled video output the minimum, maximum and result coincide and the step is 0.
double TFFconv_settings::target_size_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const {
    const double duration = effective_duration();
    const auto audio = static_cast<double>(enabled_audio_kbps());
    double mn = 0, mx = 0, step = 0, current = 0;
    for (const auto& v : out_videos) {
        if (!v.enabled) continue;
        current = v.rate_control.bitrate_trackbar(mn, mx, step, ause_sane);
        break;
    }
    aMin = (audio + mn) * duration;
    aMax = (audio + mx) * duration;
    // The size range is cut into a hundred steps; the bitrate step from bitrate_trackbar is not
    // used.
    aStep = (aMax - aMin) / 100.0;
    return (audio + current) * duration;
}

bool TFFconv_settings::have_video(TFFconv_video_output& rcs, int32_t index) const {
    return nth_enabled(out_videos, index, rcs);
}
bool TFFconv_settings::have_audio(TFFconv_audio_output& rcs, int32_t index) const {
    return nth_enabled(out_audios, index, rcs);
}
bool TFFconv_settings::have_subtt(TFFconv_subtitle_output& rcs, int32_t index) const {
    return nth_enabled(out_stts, index, rcs);
}
// rcs receives a copy, so changing it does not alter these settings; it stays untouched when there
// is no such output.
bool TFFconv_settings::have_video_rc(TFFconv_ratecontrol& rcs, int32_t index) const {
    TFFconv_video_output v;
    if (!nth_enabled(out_videos, index, v)) return false;
    rcs = v.rate_control;
    return true;
}
bool TFFconv_settings::have_audio_rc(TFFconv_ratecontrol& rcs, int32_t index) const {
    TFFconv_audio_output a;
    if (!nth_enabled(out_audios, index, a)) return false;
    rcs = a.rate_control;
    return true;
}

// Overwrites the fields whatever it returns; true says only that a positive saved_ts was read, the
// stamp that SaveToJson sets. The source reads its members from this same object, not from a
// nested one, so key names must not collide.
bool TFFconv_settings::LoadFromJson(const TJson& Js) {
    source.LoadFromJson(Js);
    hash = json_str(Js, "hash");
    final_folder = json_path(Js, "final_folder");
    final_folder_user = json_bool(Js, "final_folder_user");
    final_name = json_path(Js, "final_name");
    final_ext = json_str(Js, "final_ext");
    source_duration = json_double(Js, "source_duration");
    source_datasize = json_int64(Js, "source_datasize");
    start_time = json_double(Js, "start_time");
    duration_limit = json_double(Js, "duration_limit");
    filesize_limit = json_int64(Js, "filesize_limit");
    saved_ts = json_double(Js, "saved_ts");
    keep_source_datetime = json_bool(Js, "keep_source_datetime");
    // A negative order becomes 0, the value SaveToJson leaves out.
    list_order = std::max<int64_t>(0, json_int64(Js, "list_order"));
    // The profile is stored as its ordinal, so reordering the enumeration changes what saved
    // settings mean. The check takes mp3_audio as the highest ordinal; a profile added after it
    // would load as mp4_safe unless the bound moves too.
    const int32_t p = json_int32(Js, "profile");
    // an ordinal outside the profiles would name no container: the default profile
    profile = p >= 0 && p <= static_cast<int32_t>(econvert_profiles::mp3_audio) ? static_cast<econvert_profiles>(p)
                                                                                 : econvert_profiles::mp4_safe;
    // Only an explicit false clears the flag; a missing or non-boolean member counts as true.
    const TJson* by_user = json_member(Js, "profile_user");
    profile_user = !by_user || !by_user->is_boolean() || by_user->get<bool>();
    load_outputs(out_videos, Js, "out_videos");
    load_outputs(out_audios, Js, "out_audios");
    load_outputs(out_stts, Js, "out_subtitles");
    return saved_ts > 0;
}

void TFFconv_settings::SaveToJson(TJson& Js) {
    // Stamped before writing, so saving also changes this object.
    saved_ts = base::local_datetime_now();
    source.SaveToJson(Js);
    Js["hash"] = hash;
    Js["final_folder"] = json_path_value(final_folder);
    // No key is written for false, nor for a list_order of 0 below, so Js should be a fresh
    // object: an older value of either key would stay in it.
    if (final_folder_user) Js["final_folder_user"] = true;
    Js["final_name"] = json_path_value(final_name);
    Js["final_ext"] = final_ext;
    Js["source_duration"] = json_number(source_duration);
    Js["source_datasize"] = source_datasize;
    Js["start_time"] = json_number(start_time);
    Js["duration_limit"] = json_number(duration_limit);
    Js["filesize_limit"] = filesize_limit;
    Js["saved_ts"] = json_number(saved_ts);
    Js["keep_source_datetime"] = keep_source_datetime;
    if (list_order > 0) Js["list_order"] = list_order;
    Js["profile"] = static_cast<int32_t>(profile);
    Js["profile_user"] = profile_user;
    // Js[...] creates the member and save_outputs replaces it with an array. The names must match
    // those given to load_outputs; out_stts is stored as "out_subtitles".
    save_outputs(out_videos, Js["out_videos"]);
    save_outputs(out_audios, Js["out_audios"]);
    save_outputs(out_stts, Js["out_subtitles"]);
}

}  // namespace orvid::engine
