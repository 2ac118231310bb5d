// src/engine/task_output_lines.cpp
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/task_output_lines.h"

#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "base/core_interfaces.h"
#include "base/exception.h"
#include "platform/sys_error.h"

namespace orvid::engine {

using namespace orvid::log;

namespace {

// Turns ffmpeg's raw output lines into log records, tallies them by severity and judges the
// finished run. read_output_batch offers each line to the progress reader first; what that refuses
// is split by TOutputLineParser and added to a TConvertLogTally. Batches can be merged with absorb
// in the order they were read, and judge_conversion then weighs the tally against the facts of the
// run. The level table and the two compiled expressions are shared by the whole process and only
// read once built; parsers and tallies hold their own state without a lock.
const std::array<Tffmpeg_loglevel, 9> kLevels = {{
    {"quiet", -8, LK_UNDEFINED, "Show nothing at all; be silent."},
    {"panic", 0, LK_CRITICAL, "Only show fatal errors which could lead the process to crash."},
    {"fatal", 8, LK_CRITICAL, "Only show fatal errors after which the process cannot continue."},
    {"error", 16, LK_ERROR, "Show all errors, including ones which can be recovered from."},
    {"warning", 24, LK_WARNING, "Show all warnings and errors."},
    {"info", 32, LK_INFO, "Show informative messages during processing."},
    {"verbose", 40, LK_VERBOSE, "Same as info, except more verbose."},
    {"debug", 48, LK_DEBUG, "Show everything, including debugging information."},
    {"trace", 56, LK_VERYVERBOSE, "Show everything, with tracing."},
}};

// A context is a component name, which may hold commas ("matroska,webm") or
// dashes, then "@" and the context's address; on Linux the address is printed
// with "0x". Both expressions are anchored at the start of the line so that a
// bracketed word inside a message is not taken for a level.
constexpr char kContextPattern[] = R"(^\[([\w,-]+)\s+@\s+(?:0x)?([0-9a-fA-F]+)\]\s+\[(\w+)\]\s+(.*))";
// Only one white-space character after the bracket is dropped and the rest stays in the message,
// so the indentation of ffmpeg's stream listings survives: "[info]   Stream" gives "  Stream".
constexpr char kLevelPattern[] = R"(^\[(\w+)\]\s(\s*.*))";

pcre2_code* compile(const char* pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // Without PCRE2_MATCH_INVALID_UTF a line with broken UTF-8, such as a tag in an old code page,
    // would make the match return an error and be taken for an unprefixed line.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_DOTALL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!re) throw base::Exception("ffmpeg log-line expression does not compile");
    // The result is ignored on purpose: where JIT is not available, pcre2_match runs the same code
    // in its interpreter.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    return re;
}

// Compiled once for the process: a list of thousands of rows makes as
// many parsers. Matching a shared expression is safe from any thread, each
// with its own match data.
struct TLinePatterns {
    pcre2_code* context = compile(kContextPattern);
    pcre2_code* level = compile(kLevelPattern);
};

// The static is initialised once even when several threads arrive together. If an expression fails
// to compile, the exception leaves it unset and the next call tries again.
const TLinePatterns& line_patterns() {
    static const TLinePatterns* patterns = new TLinePatterns();  // lives as long as the process
    return *patterns;
}

// Copies group n out of the last match: pair n of the offset vector holds its start and end in
// subject, with pair 0 being the whole match. The copy is needed because the caller's line and the
// match data do not outlive the record. subject must be the very text that was matched.
std::string group(pcre2_match_data* md, std::string_view subject, int n) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[2 * n] == PCRE2_UNSET) return {};
    return std::string(subject.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]));
}

// Control characters count as blank too, and so does an empty text. The unsigned parameter
// matters: with a signed char, UTF-8 bytes above 127 would be negative and pass for blanks.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

}  // namespace

const std::array<Tffmpeg_loglevel, 9>& ffmpeg_loglevels() { return kLevels; }

// The pointer leads into the static table, so it stays valid for the life of the process and must
// not be freed.
const Tffmpeg_loglevel* find_ffmpeg_loglevel(std::string_view word) {
    for (const auto& l : kLevels)
        if (word == l.name) return &l;
    return nullptr;
}

TOutputLineParser::TOutputLineParser() = default;

TOutputLineParser::~TOutputLineParser() {
    if (match_) pcre2_match_data_free(static_cast<pcre2_match_data*>(match_));
}

// Tries the context form, then the level form, and otherwise takes the line as it is; the severity
// word found then decides level and category. For example "[h264 @ 0x55d0] [error] no frame" gives
// context "h264", address "55d0", message "no frame", level 16 and LK_ERROR.
eoutput_line_kind TOutputLineParser::parse(std::string_view line, Tffmpeg_log& log) {
    // Callers may reuse a record, so the context and address of an earlier line must not linger
    // when this one has none.
    log = Tffmpeg_log{};
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (is_blank(line)) return eoutput_line_kind::line_blank;
    const TLinePatterns& re = line_patterns();
    // Eight pairs hold the whole match and the four groups of the longer expression. With too few
    // pairs pcre2_match would return 0 on a match, and the tests for a result above 0 would miss
    // it.
    if (!match_) match_ = pcre2_match_data_create(8, nullptr);
    auto* md = static_cast<pcre2_match_data*>(match_);
    if (!md) throw std::bad_alloc();
    auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
    eoutput_line_kind kind;
    // No match and a match error both come back negative, so either one simply moves on to the
    // next form.
    if (pcre2_match(re.context, subject, line.size(), 0, 0, md, nullptr) > 0) {
        log.codec_context = group(md, line, 1);
        log.codec_address = group(md, line, 2);
        log.severity = group(md, line, 3);
        log.message = group(md, line, 4);
        kind = eoutput_line_kind::line_with_context;
    } else if (pcre2_match(re.level, subject, line.size(), 0, 0, md, nullptr) > 0) {
        log.severity = group(md, line, 1);
        log.message = group(md, line, 2);
        kind = eoutput_line_kind::line_with_level;
    } else {
        log.severity = "info";
        log.message = std::string(line);
        kind = eoutput_line_kind::line_unprefixed;
    }
    if (const auto* l = find_ffmpeg_loglevel(log.severity)) {
        log.level = l->level;
        log.category = l->lk;
    } else {
        // An unknown word, as in "[foo] bar", ranks with trace: it is never taken for an error,
        // and LK_UNDEFINED keeps it out of the task's log, though the tally still keeps the line.
        log.level = 56;
        log.category = LK_UNDEFINED;
    }
    return kind;
}

void TConvertLogTally::reset() {
    logs.clear();
    severity_count.fill(0);
    // Above each level in the table, so the first line added always sets the real minimum.
    min_log_level = 4096;
    recent_errors.clear();
    have_fatal_ = have_error_ = false;
    last_fatal_ = last_error_ = Tffmpeg_log{};
}

// The two thresholds nest: a fatal line at level 8 is also recorded as an error. So have_error_ is
// true whenever have_fatal_ is, and last_error_ may hold a fatal line.
void TConvertLogTally::keep(const Tffmpeg_log& line) {
    logs.push_back(line);
    if (logs.size() > kKeptLines) logs.pop_front();
    if (line.level <= 16) {
        have_error_ = true;
        last_error_ = line;
        recent_errors.push_back(line);
        if (recent_errors.size() > kRecentErrors) recent_errors.pop_front();
    }
    if (line.level <= 8) {
        have_fatal_ = true;
        last_fatal_ = line;
    }
}

Tlog_kind TConvertLogTally::add(const Tffmpeg_log& line) {
    // Counts go by log kind, not by level, so "panic" and "fatal" share the LK_CRITICAL count.
    // Looking the word up again keeps unknown words from being counted under LK_UNDEFINED, where
    // "quiet" goes.
    if (const auto* l = find_ffmpeg_loglevel(line.severity)) severity_count[l->lk]++;
    keep(line);
    min_log_level = std::min(min_log_level, line.level);
    return static_cast<Tlog_kind>(line.category);
}

// Expects later to hold lines read after the ones here, since its lines are appended and its last
// error replaces this one's. An empty batch changes nothing: its counts are 0 and its minimum is
// 4096.
void TConvertLogTally::absorb(const TConvertLogTally& later) {
    for (size_t k = 0; k < severity_count.size(); ++k) severity_count[k] += later.severity_count[k];
    min_log_level = std::min(min_log_level, later.min_log_level);
    for (const auto& l : later.logs) {
        // With 998 lines kept and 5 arriving, the three oldest drop out and 1000 remain.
        logs.push_back(l);
        if (logs.size() > kKeptLines) logs.pop_front();
    }
    // Merged from its own list and not picked out of logs, because an error may already have been
    // pushed out of the tail by later lines.
    for (const auto& l : later.recent_errors) {
        recent_errors.push_back(l);
        if (recent_errors.size() > kRecentErrors) recent_errors.pop_front();
    }
    // Guarded so that a batch without errors does not wipe the error remembered from an earlier
    // one.
    if (later.have_error_) {
        have_error_ = true;
        last_error_ = later.last_error_;
    }
    if (later.have_fatal_) {
        have_fatal_ = true;
        last_fatal_ = later.last_fatal_;
    }
}

bool TConvertLogTally::fatal_line(Tffmpeg_log& out, bool just_error) const {
    if (just_error ? !have_error_ : !have_fatal_) return false;
    out = just_error ? last_error_ : last_fatal_;
    return true;
}

// Adds to tally without resetting it, so the caller decides whether it covers one batch or a whole
// run. Several progress lines in a batch all update the same b.progress.
TOutputBatch read_output_batch(const std::vector<std::string>& lines, double duration, TOutputLineParser& parser,
                               TConvertLogTally& tally) {
    TOutputBatch b;
    for (const auto& raw : lines) {
        if (ffmpeg::parse_ffmpeg_progress(raw, b.progress, duration)) {
            b.had_progress = true;
            continue;
        }
        Tffmpeg_log l;
        if (parser.parse(raw, l) == eoutput_line_kind::line_blank) continue;
        const auto kind = tally.add(l);
        // The tally has the line already; the kind decides only whether it is also logged.
        if (kind != LK_UNDEFINED) {
            // The log gets the raw line with its context and level prefix, not the parsed message,
            // so only the line end is cut off.
            std::string_view text = raw;
            while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
            b.to_log.emplace_back(kind, std::string(text));
        }
    }
    return b;
}

namespace {

// ffmpeg's error lines before the one a message quotes, oldest first, each
// message once.
std::vector<std::string> earlier_errors(const TConvertLogTally& tally, const std::string& quoted) {
    std::vector<std::string> out;
    for (const auto& l : tally.recent_errors) {
        // A repeated message keeps the place of its first appearance: A, B, A, C with C quoted
        // gives A, B. The linear search is cheap, as recent_errors holds at most five lines.
        if (l.message == quoted || std::find(out.begin(), out.end(), l.message) != out.end()) continue;
        out.push_back(l.message);
    }
    return out;
}

// Whole seconds as "hh:mm:ss".
std::string clock_text(double sec) {
    // Fractions are cut off, and negative or NaN values become 0: 3725.9 gives "01:02:05". Hours
    // are not wrapped at 24.
    const int64_t s = sec > 0 ? static_cast<int64_t>(sec) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

}  // namespace

// The margin is 2 s up to about 67 s of source and 3 % beyond: 60 s must yield at least 58, 1000 s
// at least 970. A source of 2 s or less can never fall short. The negated comparisons also turn
// NaN into false.
bool source_ended_early(double output_sec, double expected_sec) {
    if (!(expected_sec > 0) || !(output_sec >= 0)) return false;
    return output_sec < expected_sec - std::max(2.0, 0.03 * expected_sec);
}

namespace {

std::string source_changed_text(const TConvertRunFacts& facts) {
    return base::translate_fmt("The source \"%s\" changed during the conversion", {facts.source_changed});
}

// Runs through the checks from the surest sign of failure to the mildest: signal, missing or empty
// file, fatal line, exit code with progress, then length. The first that fails adds its message
// and returns with converted still false, so moving a check changes which reason is given. The
// summary of counts precedes any of them.
TConvertJudgement judge_run(const TConvertLogTally& tally, const TConvertRunFacts& facts) {
    using base::translate;
    using base::translate_fmt;
    TConvertJudgement j;
    auto say = [&](Tlog_kind k, std::string text, std::string ref = {}) {
        j.messages.push_back({k, std::move(text), std::move(ref)});
    };
    // A failure, with ffmpeg's other error lines as its details.
    auto fail = [&](std::string text, const std::string& quoted) {
        say(LK_CRITICAL, std::move(text));
        // Attaches to the message say has just pushed, so it must come after that call.
        j.messages.back().details = earlier_errors(tally, quoted);
    };
    const int32_t warnings = tally.severity_count[LK_WARNING];
    const int32_t errors = tally.severity_count[LK_ERROR];
    const int32_t criticals = tally.severity_count[LK_CRITICAL];
    if (warnings + errors + criticals > 0) {
        say(LK_WARNING, translate_fmt("During conversion %d warning(s), %d error(s), %d fatal error(s) occured",
                                      {warnings, errors, criticals}));
        if (facts.report_exists)
            say(LK_WARNING, translate_fmt("Open file \"%s\" with a text editor for extensive details", {facts.report_file}),
                facts.report_file);
    }
    Tffmpeg_log fatal, err;
    const bool have_fatal = tally.fatal_line(fatal, false);
    const bool have_error = tally.fatal_line(err, true);
    const double percent = facts.percent;
    // The runner reports a signal it did not send itself as 128 + its
    // number; ffmpeg's own exit codes stay below that.
    if (facts.exit_code > 128 && facts.exit_code <= 128 + 64) {
        // Exit code 137 gives signal 9. Code 128 itself is outside the range and is judged like
        // any other exit code.
        const int sig = facts.exit_code - 128;
        fail(translate_fmt("Conversion stopped at %.2f%%: ffmpeg was ended by signal %d (%s)",
                           {percent, sig, platform::signal_text(sig)}),
             {});
        return j;
    }
    if (!facts.working_file_exists || facts.working_file_size <= 0) {
        if (have_fatal)
            fail(translate_fmt("Conversion failed due to fatal error: %s", {fatal.message}), fatal.message);
        else if (have_error)
            fail(translate_fmt("Conversion failed due to error: %s", {err.message}), err.message);
        else
            fail(translate_fmt("Conversion stopped without apparent reason, and output file (%s) is not accessible",
                               {facts.working_file}),
                 {});
        return j;
    }
    // Applies even when ffmpeg exited with 0 and left a file with data in it.
    if (have_fatal) {
        fail(translate_fmt("Conversion stopped at %.2f%%. Last fatal error: %s", {percent, fatal.message}), fatal.message);
        return j;
    }
    // ffmpeg finished by its own account and what it wrote reads back: the
    // progress figure is only an estimate (a one-frame video reports none).
    const bool finished = facts.exit_code == 0 && (percent >= 50 || facts.output_valid);
    // Exit code 0 at 40 % gets here only if the output is not valid; a non-zero code gets here
    // even at 100 % and then ends in the last branch, which names the code.
    if (!finished) {
        if (percent < 1) {
            if (have_error)
                fail(translate_fmt("Conversion hasn't started due to error: %s", {err.message}), err.message);
            else
                fail(translate("Conversion hasn't started after no obvious error"), {});
            return j;
        }
        if (percent < 50) {
            if (have_error)
                fail(translate_fmt("Conversion stopped at %.2f%% after error: %s", {percent, err.message}), err.message);
            else
                fail(translate_fmt("Conversion stopped at %.2f%% after no obvious error", {percent}), {});
            return j;
        }
        // ffmpeg stops early with a non-zero code when an output goes away (a
        // preview reader that closed, a full disk); what it wrote by then may
        // be well past half the media yet incomplete.
        if (have_error)
            fail(translate_fmt("Conversion stopped at %.2f%% (exit code %d) after error: %s",
                               {percent, facts.exit_code, err.message}),
                 err.message);
        else
            fail(translate_fmt("Conversion stopped at %.2f%% (exit code %d)", {percent, facts.exit_code}), {});
        return j;
    }
    const bool ended_early = facts.output_sec >= 0 && source_ended_early(facts.output_sec, facts.expected_sec);
    // The end is rounded down so that it never claims more than was converted: 59.9 s of 3600.4 s
    // reads "00:00:59" of "01:00:00". Both texts are used only when ended_early holds, so an
    // unread length of -1 is not shown.
    const std::string ends_at = clock_text(std::floor(facts.output_sec)), of = clock_text(std::round(facts.expected_sec));
    if (ended_early && facts.output_sec < 1) {
        // Not a second of a longer source came through (a file still being
        // written, one cut off after its header): an output that plays
        // 00:00:00 is nothing the user can keep.
        fail(translate_fmt("The source ends at %s of %s: damaged or incomplete, nothing was converted", {ends_at, of}),
             {});
        return j;
    }
    // Tested before ended_early, since a replaced source can also cut the output short and must
    // not be reported as damaged.
    if (!facts.source_changed.empty()) {
        // Not damaged: what ffmpeg read is no longer at the source's name.
        j.note = source_changed_text(facts);
        say(LK_ERROR, j.note);
        say(LK_WARNING, ended_early ? translate_fmt("The converted file is of the source as it was when the conversion "
                                                    "started, up to %s of %s",
                                                    {ends_at, of})
                                    : translate("The converted file is of the source as it was when the conversion "
                                                "started"));
    } else if (ended_early) {
        j.note = translate_fmt("The source ends at %s of %s: damaged or incomplete", {ends_at, of});
        say(LK_ERROR, j.note);
    } else {
        say(LK_INFO, translate("Conversion finished with success."));
    }
    double factor = 0;
    // 600 s of media in 120 s gives x5.0; without an elapsed time the factor stays 0 instead of
    // dividing by zero.
    if (facts.elapsed_sec > 0) factor = facts.media_sec / facts.elapsed_sec;
    say(LK_INFO, translate_fmt("Conversion total time: %s (x%.1f)", {facts.elapsed_text, factor}));
    // The only place that sets converted, reached when no check above has returned.
    j.converted = true;
    return j;
}

}  // namespace

// Wraps judge_run so that its many failure returns share one place for the source change. A
// converted run already carries the change in its note and messages, hence the test on converted.
TConvertJudgement judge_conversion(const TConvertLogTally& tally, const TConvertRunFacts& facts) {
    TConvertJudgement j = judge_run(tally, facts);
    // A failure the change may explain says so last, as the reason the row
    // shows when ffmpeg named none.
    if (!j.converted && !facts.source_changed.empty()) j.messages.push_back({LK_ERROR, source_changed_text(facts), {}});
    return j;
}

}  // namespace orvid::engine
