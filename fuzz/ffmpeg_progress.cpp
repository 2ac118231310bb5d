// Feeds arbitrary text to the readers of ffmpeg's output: a progress line
// (as it comes and behind the "[info] " tag), a report's speed, a time text,
// and a cached test item. They must answer, never fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ffmpeg/codec_records.h"
#include "ffmpeg/encoder.h"
#include "ffmpeg/progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::ffmpeg;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Tffmpeg_conversion_progress p;
    parse_ffmpeg_progress(text, p, 100.0);
    parse_ffmpeg_progress("[info] " + text, p, 100.0);
    if (p.have_percent && !(p.percent >= 0 && p.percent <= 100)) __builtin_trap();
    double s = 0;
    p.time_seconds(s);
    ffmpeg_time_to_seconds(text, s);
    read_report_speed(text);
    const auto js = TJson::parse(text, nullptr, false);
    if (!js.is_discarded()) {
        TFFmpegCodecTestItem item;
        item.LoadFromJson(js);
        item.test_key();
    }
    return 0;
}
