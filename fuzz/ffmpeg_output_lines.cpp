// Feeds arbitrary text, cut into lines, to what a conversion task makes of
// ffmpeg's output: the line classifier (context, level, message), a batch
// read with progress lines among the log lines, the severity tally and the
// verdict on the run. Every part of a classified line comes from the line,
// the tally counts only what it was given, and a run is never judged
// converted against its facts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/task_output_lines.h"

using namespace orvid;
using namespace orvid::engine;

namespace {

bool part_of(const std::string& part, std::string_view line) {
    return part.empty() || line.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TOutputLineParser* parser = new TOutputLineParser();  // one per reader thread, as the task has
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        e = e == std::string::npos ? text.size() : e + 1;
        lines.push_back(text.substr(b, e - b));
        b = e;
    }

    for (const auto& line : lines) {
        Tffmpeg_log l;
        const auto kind = parser->parse(line, l);
        if (kind == eoutput_line_kind::line_blank) {
            if (!l.message.empty() || !l.severity.empty()) std::abort();
            continue;
        }
        if (!part_of(l.codec_context, line) || !part_of(l.codec_address, line) || !part_of(l.message, line))
            std::abort();
        if (kind != eoutput_line_kind::line_unprefixed && !part_of(l.severity, line)) std::abort();
        const Tffmpeg_loglevel* level = find_ffmpeg_loglevel(l.severity);
        if (level ? (l.level != level->level || l.category != level->lk) : l.category != log::LK_UNDEFINED)
            std::abort();
    }

    for (const double duration : {0.0, 60.0}) {
        TConvertLogTally tally;
        const TOutputBatch batch = read_output_batch(lines, duration, *parser, tally);
        if (batch.to_log.size() > lines.size() || tally.logs.size() > lines.size()) std::abort();
        int64_t counted = 0;
        for (const int32_t n : tally.severity_count) {
            if (n < 0) std::abort();
            counted += n;
        }
        if (counted > static_cast<int64_t>(lines.size())) std::abort();
        if (batch.had_progress && batch.progress.have_percent &&
            !(batch.progress.percent >= 0 && batch.progress.percent <= 100))
            std::abort();
        Tffmpeg_log fatal;
        if (tally.fatal_line(fatal, false) && fatal.level > 8) std::abort();
        if (tally.fatal_line(fatal, true) && fatal.level > 16) std::abort();

        // The verdict over a few runs: only an exit code of 0 with data in the
        // working file and no fatal line can count as converted.
        for (const int32_t exit_code : {0, 1}) {
            for (const double percent : {0.0, 49.0, 100.0}) {
                TConvertRunFacts facts;
                facts.exit_code = exit_code;
                facts.working_file_exists = true;
                facts.working_file_size = 1000;
                facts.working_file = "/tmp/out.mp4";
                facts.percent = batch.progress.have_percent ? batch.progress.percent : percent;
                facts.elapsed_sec = 2;
                facts.media_sec = duration;
                const TConvertJudgement j = judge_conversion(tally, facts);
                if (j.messages.empty()) std::abort();
                if (j.converted && (exit_code != 0 || tally.fatal_line(fatal, false))) std::abort();
            }
        }
    }
    return 0;
}
