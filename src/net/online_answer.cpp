// src/net/online_answer.cpp
#include "net/online_answer.h"

#include <cctype>
#include <limits>

#include "base/instance_storage.h"
#include "fs/system_info.h"
#include "fs/version_info.h"

namespace orvid::net {

namespace {

// Three years: an answer without "local_fresh" counts as fresh that long.
constexpr int64_t kDefaultFreshSeconds = 94608000;
// A local clock may run this far behind the server before the trusted time
// is asked.
constexpr int64_t kClockSlackSeconds = 3600;

// Lengths are compared first, so the loop can index both texts. The casts matter because
// std::toupper is undefined for negative values other than EOF, which a plain char above 0x7F may
// be.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool parse_hex_u64(std::string_view text, uint64_t& value) {
    // Sixteen digits fill 64 bits exactly, so the shift below cannot lose a digit. On failure
    // value keeps what it held.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

}  // namespace

// Both offsets are 0 after a failure. For a text that starts with the opening marker, begin is 28,
// the marker's length.
bool find_answer_envelope(std::string_view text, std::size_t& begin, std::size_t& end) {
    begin = end = 0;
    if (text.empty()) return false;
    const std::size_t open = text.find(kAnswerBeginMarker);
    if (open == std::string_view::npos) {
        end = text.size();
        return true;
    }
    const std::size_t content = open + kAnswerBeginMarker.size();
    const std::size_t close = text.find(kAnswerEndMarker, content);
    if (close == std::string_view::npos) return false;
    begin = content;
    end = close;
    return true;
}

bool parse_whole_number(std::string_view text, int64_t& value) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so v cannot wrap and
    // one range check at the end is enough. Leading zeros count towards the nineteen.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // 9223372036854775807, or one more for a negative number, so the smallest int64_t can be read
    // too.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (v > limit) return false;
    // Negated while still unsigned, because the magnitude of the smallest int64_t has no positive
    // signed counterpart.
    value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

// Day 25569 is 1970-01-01 in this count and a day has 86400 seconds: 43200 gives 25569.5, noon of
// that day.
double unix_to_datetime(int64_t unix_seconds) {
    return 25569.0 + static_cast<double>(unix_seconds) / 86400.0;
}

TCacheRuleContext default_cache_rule_context(std::shared_ptr<fs::IExeVersion> exe_version) {
    TCacheRuleContext c;
    c.now = [](uint8_t mode) { return base::reference_unix_time(mode); };
    c.machine_hash = [] { return fs::get_machine_hash(); };
    c.exe_version = std::move(exe_version);
    return c;
}

// Two kinds of refusal: one leaves the file alone, the other asks the caller to delete it. Missing
// keys other than "local" skip their rule or use a default.
TCachedAnswerCheck check_cached_answer(const TAnswerValueReader& read, int64_t signts,
                                       const TCacheRuleContext& context) {
    TCachedAnswerCheck refused_keep;
    TCachedAnswerCheck refused_delete;
    refused_delete.delete_file = true;

    std::string text;
    if (!read("local", text) || text != "allow") return refused_keep;

    bool have_expiry = false;
    int64_t expiry = 0;
    // An absolute expiry wins over a duration, which counts from the signing time: signed at 1000
    // with duration 600 expires at 1600.
    if (read("local_validity", text)) {
        if (!parse_whole_number(text, expiry)) return refused_delete;
        have_expiry = true;
    } else if (read("local_duration", text)) {
        int64_t duration = 0;
        if (!parse_whole_number(text, duration)) return refused_delete;
        expiry = signts + duration;
        have_expiry = true;
    }

    int64_t now = context.now(0);
    // Signed at 10000, a clock at 7000 passes, while one at 6000 leads to mode 2. That mode's 0
    // for "no answer" is below any positive signing time and so refuses.
    if (now + kClockSlackSeconds < signts) {
        now = context.now(2);
        if (now < signts) return refused_delete;
    }

    // An expiry before the signing time can never be met. The second of the expiry itself still
    // counts as valid.
    if (have_expiry && (expiry < signts || now > expiry)) return refused_delete;

    TCachedAnswerCheck result;
    result.accepted = true;
    if (read("local_fresh", text)) {
        int64_t fresh = 0;
        // An unreadable limit, or one before the signing time, makes the answer stale but does not
        // refuse it.
        result.rotten = !(parse_whole_number(text, fresh) && fresh >= signts && now <= fresh);
    } else {
        result.rotten = signts + kDefaultFreshSeconds < now;
    }

    if (read("local_hash", text)) {
        // A rule the answer sets must be provable: without a program file to compare with, the
        // answer is refused.
        if (!context.exe_version || !equal_ignoring_case(context.exe_version->Hash(), text)) return refused_delete;
    }
    if (read("local_version", text)) {
        if (!context.exe_version || !equal_ignoring_case(context.exe_version->Version(), text)) return refused_delete;
    }
    if (read("local_target", text)) {
        uint64_t target = 0;
        if (!parse_hex_u64(text, target) || target != context.machine_hash()) return refused_delete;
    }
    return result;
}

}  // namespace orvid::net
