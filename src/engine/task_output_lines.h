// src/engine/task_output_lines.h
#pragma once
// What a conversion task makes of ffmpeg's output: the log lines it keeps and
// logs, the severity tally, and the verdict on a finished run.
//
// ffmpeg runs with "-loglevel +level+info", so its own lines start with the
// level in brackets, optionally after a "[name @ 0xaddress]" context. Lines
// that libraries print themselves (x265 writes "x265 [info]: ...") carry no
// such prefix; they are kept at info level so that nothing ffmpeg says is lost.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/probe_records.h"
#include "ffmpeg/progress.h"
#include "log/log_kinds.h"

namespace orvid::engine {

// ffmpeg's nine log levels, from quiet to trace.
const std::array<Tffmpeg_loglevel, 9>& ffmpeg_loglevels();
// The row of a severity word (exact, case-sensitive); nullptr for another word.
const Tffmpeg_loglevel* find_ffmpeg_loglevel(std::string_view word);

enum class eoutput_line_kind : uint8_t {
    line_with_context,  // "[name @ address] [level] message"
    line_with_level,    // "[level] message"
    line_unprefixed,    // any other non-blank text
    line_blank,
};

// Splits ffmpeg log lines. The two expressions are compiled once for the
// process; an object may be used by one thread at a time (each task's
// reader thread owns one).
class TOutputLineParser {
public:
    TOutputLineParser();
    ~TOutputLineParser();
    TOutputLineParser(const TOutputLineParser&) = delete;
    TOutputLineParser& operator=(const TOutputLineParser&) = delete;

    // Fills log (all fields) and answers what kind of line it was. An
    // unprefixed line becomes severity "info" with the whole line as message;
    // a blank line leaves log empty.
    eoutput_line_kind parse(std::string_view line, Tffmpeg_log& log);

private:
    void* match_ = nullptr;  // made at the first line
};

// The log lines of one conversion run, with the severity tally. Only the
// last kKeptLines lines are kept (a run that reports a decoding error per
// frame would grow without end; the task's log has every line), but the last
// error and fatal lines and the last few error lines are remembered whatever
// came after them.
struct TConvertLogTally {
    static constexpr size_t kKeptLines = 1000;
    static constexpr size_t kRecentErrors = 5;

    std::deque<Tffmpeg_log> logs;  // the tail, oldest first
    std::array<int32_t, log::kLogKindCount> severity_count{};
    int32_t min_log_level = 4096;
    std::deque<Tffmpeg_log> recent_errors;  // the last lines at level 16 or below, oldest first

    void reset();
    // Records a parsed line: counted when its word is a known level, kept, and
    // min_log_level lowered. Answers the kind the line is logged with
    // (LK_UNDEFINED: not logged).
    log::Tlog_kind add(const Tffmpeg_log& line);
    // Takes over a later batch of lines (counts, tail and error lines).
    void absorb(const TConvertLogTally& later);
    // The last line whose level is at most 16 (just_error) or at most 8.
    bool fatal_line(Tffmpeg_log& out, bool just_error) const;

private:
    void keep(const Tffmpeg_log& line);
    bool have_fatal_ = false;
    bool have_error_ = false;
    Tffmpeg_log last_fatal_;
    Tffmpeg_log last_error_;
};

// One message of the verdict, for the task's log.
struct TJudgementMessage {
    log::Tlog_kind kind;
    std::string text;
    std::string file_ref;  // a file attached to the event, or empty
    // Text lines of the event: ffmpeg's earlier error lines, oldest first.
    std::vector<std::string> details = {};
};

struct TConvertRunFacts {
    int32_t exit_code = 0;
    bool working_file_exists = false;
    int64_t working_file_size = 0;
    std::string working_file;
    bool report_exists = false;
    std::string report_file;
    double percent = 0;
    // ffprobe reads at least one stream from the working file. The task asks
    // only where it decides: a run that exited with 0 short of half its
    // media by the progress figure (a one-frame video reports none).
    bool output_valid = false;
    // The length of the output as ffprobe reads it back (below 0: not read),
    // and the length the source was probed with (0 or less: unknown).
    double output_sec = -1;
    double expected_sec = 0;
    double elapsed_sec = 0;
    double media_sec = 0;
    std::string elapsed_text;  // elapsed time in the locale's long time format
    // A file of the source that is no longer the one the run started from
    // (rewritten in place, renamed over, gone while ffmpeg read it); empty
    // when none changed.
    std::string source_changed;
};

struct TConvertJudgement {
    bool converted = false;
    std::vector<TJudgementMessage> messages;
    // A converted run whose source ended early (damaged or cut off): what the
    // task's row says instead of a completion; empty otherwise.
    std::string note;
};

// Whether an output of output_sec seconds falls short of the expected_sec the
// source was probed with by more than rounding, variable frame rates and
// audio padding explain (2 s, or 3 % of a longer source).
bool source_ended_early(double output_sec, double expected_sec);

// Judges an ffmpeg run that exited. A run counts as converted only when ffmpeg
// exited with 0, the working file holds data, no fatal line was printed, and
// at least half of the media went through or the output is valid (then the
// progress figure does not matter). A converted output that falls short of
// the source's length (source_ended_early) is kept, since it may be all
// there is of the source, but is not called a success: the judgement's note
// says where the source ends. One of less than a second (00:00:00 of a
// longer source) holds nothing of it: the run fails, saying where the source
// ends. A failure quotes ffmpeg's last error
// line (its earlier ones as details); a run ended by a signal that the
// runner did not send (exit code 128 + the signal) says so. A source that
// changed during the run is said to have changed, converted or not: a
// converted output is kept (it is of the file as ffmpeg opened it, which the
// log says) but its note is the change, not where the source ends.
TConvertJudgement judge_conversion(const TConvertLogTally& tally, const TConvertRunFacts& facts);

// What one batch of a conversion's output lines gave. The task runs every
// batch through here whether or not anyone listens; only telling the client
// depends on one.
struct TOutputBatch {
    bool had_progress = false;
    ffmpeg::Tffmpeg_conversion_progress progress;  // the batch's own record
    // Lines for the task's "Ffmpeg log" group: the kind and the whole line.
    std::vector<std::pair<log::Tlog_kind, std::string>> to_log;
};

// Reads a batch: progress lines (with the source duration in seconds) update
// batch.progress, log lines go to the tally, and those whose kind is not
// LK_UNDEFINED are handed back for the log.
TOutputBatch read_output_batch(const std::vector<std::string>& lines, double duration, TOutputLineParser& parser,
                               TConvertLogTally& tally);

}  // namespace orvid::engine
