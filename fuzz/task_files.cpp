// Feeds arbitrary bytes as the two files a conversion task is restored from:
// "meta_<hash>.json" (the probe result) up to the first zero byte and
// "setting_<hash>.json" (the conversion settings) after it. The records load
// or are refused without raising; every file named after the loaded hash
// stays in its folder; the settings take their limits from the probed streams
// (an output pointing at a stream that is not there points nowhere), give a
// final name that is one plain name, build their output streams, and read back
// what they write.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "engine/conv_settings.h"
#include "engine/probe_records.h"
#include "engine/task_command_line.h"
#include "engine/task_finalize.h"
#include "fs/path_text.h"

using namespace orvid;
using namespace orvid::engine;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "task_files: %s\n", what);
    std::abort();
}

const char kWork[] = "/tmp/orvid-fuzz-work";

// A task's file is either not made at all or made directly in its folder.
void check_in_folder(const std::string& path, const std::string& folder) {
    if (path.empty()) return;
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/' ||
        path.find('/', folder.size() + 1) != std::string::npos)
        fail("a task file leaves its folder");
}

template <typename Output>
void check_pointed(const Output& out, const tffmpeg_source_info& info) {
    if (!out.source_infos) return;
    const auto* p = static_cast<const Tffmpeg_stream_info*>(out.source_infos);
    const auto* first = info.streams.data();
    if (p < first || p >= first + info.streams.size())
        fail("an output points outside the probed streams");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string_view meta_text = all.substr(0, cut);
    const std::string_view settings_text = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

    tffmpeg_source_info info;
    const TJson meta = TJson::parse(meta_text, nullptr, false);
    const bool meta_ok = !meta.is_discarded() && meta.is_object() && info.LoadFromJson(meta);
    if (meta_ok) {
        check_in_folder(task_meta_file(kWork, info.source_hash), kWork);
        check_in_folder(task_settings_file(kWork, info.source_hash), kWork);
        check_in_folder(task_report_file(kWork, info.source_hash), kWork);
        if (!info.source_hash.empty()) check_in_folder(task_sources_list_file(kWork, info.source_hash), kWork);
        TJson again = TJson::object();
        info.SaveToJson(again);
        tffmpeg_source_info back;
        if (!back.LoadFromJson(again) || back.source_hash != info.source_hash || back.streams.size() != info.streams.size())
            fail("the probe record does not read back");
    }

    TFFconv_settings s;
    const TJson js = TJson::parse(settings_text, nullptr, false);
    if (js.is_discarded() || !js.is_object()) return 0;
    s.LoadFromJson(js);
    if (s.source.source_type == eMediaSourceType::media_source_unknown) s.source = info.source;
    s.apply_limits(info);
    for (const auto& v : s.out_videos) check_pointed(v, info);
    for (const auto& a : s.out_audios) check_pointed(a, info);
    for (const auto& t : s.out_stts) check_pointed(t, info);

    const std::string name = task_final_name(s);
    if (name.empty() || name.find('/') != std::string::npos) fail("the final name is no plain name");
    if (!s.final_folder.empty() && s.final_folder.back() != '/') {
        check_in_folder(task_final_file(s), s.final_folder);
        if (!info.source_hash.empty()) {
            // A task's own token, and one as outside as the hash (a forged
            // settings file's): either names a file of the final folder or none.
            check_in_folder(task_working_file(s, info.source_hash, "k3v9q2xw"), s.final_folder);
            check_in_folder(task_working_file(s, info.source_hash, info.source_hash), s.final_folder);
        }
    }
    (void)s.effective_duration();
    (void)s.estimate_output_filesize();
    double lo = 0, hi = 0, step = 0;
    (void)s.target_size_trackbar(lo, hi, step, true);
    TFFconv_video_output v;
    TFFconv_audio_output a;
    TFFconv_subtitle_output t;
    TFFconv_ratecontrol rc;
    for (int32_t i = -1; i < 3; ++i) {
        (void)s.have_video(v, i);
        (void)s.have_audio(a, i);
        (void)s.have_subtt(t, i);
        (void)s.have_video_rc(rc, i);
        (void)s.have_audio_rc(rc, i);
    }
    TFFconv_settings edited = s;
    (void)edited.apply_bitrate(1000);
    (void)edited.apply_quality_percent(50, true);
    (void)edited.apply_size(8000);

    TJson saved = TJson::object();
    s.SaveToJson(saved);
    TFFconv_settings back;
    if (!back.LoadFromJson(saved) || back.out_videos.size() != s.out_videos.size() ||
        back.out_audios.size() != s.out_audios.size() || back.out_stts.size() != s.out_stts.size() ||
        back.final_name != s.final_name || back.profile != s.profile)
        fail("the settings do not read back");

    if (meta_ok) {
        TFFconv_settings built = s;
        (void)build_output_streams(built, info, true);
        built.apply_limits(info);
        for (const auto& o : built.out_videos) check_pointed(o, info);
        for (const auto& o : built.out_audios) check_pointed(o, info);
    }
    return 0;
}
