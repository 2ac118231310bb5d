// src/net/online_answer.h
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvid::fs {
class IExeVersion;
}

namespace orvid::net {

// The pieces of a signed answer of the maker's web services that do not need
// the network: the envelope around its lines and the rules a cached copy
// must still meet when it is read again.
// Everything here is pure and re-entrant.

inline constexpr std::string_view kAnswerBeginMarker = "-----BEGIN YUQ RESPONSE-----";
inline constexpr std::string_view kAnswerEndMarker = "------END YUQ RESPONSE------";

// Where the content of an answer lies: [begin, end) of text. With the opening
// marker the content starts right after it (its line break belongs to the
// content) and ends at the first closing marker after it; text around the
// markers is ignored. Without the opening marker the whole text is the
// content. False for an empty text and for an opening marker without a
// closing one.
bool find_answer_envelope(std::string_view text, std::size_t& begin, std::size_t& end);

// A whole decimal number (optional "-", digits only, fits 64 bits).
bool parse_whole_number(std::string_view text, int64_t& value);

// Unix seconds as a date-time (days since 1899-12-30, UTC).
double unix_to_datetime(int64_t unix_seconds);

// Reads one answer value by key; false when the answer does not hold it.
using TAnswerValueReader = std::function<bool(const std::string& key, std::string& value)>;

// The outcome of the cache rules for one cached answer.
struct TCachedAnswerCheck {
    bool accepted = false;     // the rules hold (the signature is checked after)
    bool delete_file = false;  // the answer broke a rule that makes the file useless
    bool rotten = false;       // accepted but stale: the server should be asked again
};

// What the cache rules compare against; the defaults are the program's.
struct TCacheRuleContext {
    // Unix time by the reference-time modes: 0 the local clock unless a trusted
    // source answers, 2 the trusted time or 0 (base::reference_unix_time).
    std::function<int64_t(uint8_t mode)> now;
    // The machine hash of this computer (fs::get_machine_hash).
    std::function<uint64_t()> machine_hash;
    // The program file the answer was fetched for; may be empty.
    std::shared_ptr<fs::IExeVersion> exe_version;
};
TCacheRuleContext default_cache_rule_context(std::shared_ptr<fs::IExeVersion> exe_version);

// Applies the rules of a cached answer signed at signts ("local",
// "local_validity", "local_duration", "local_fresh", "local_hash",
// "local_version", "local_target", and the clock) in that order; the first
// broken rule decides.
TCachedAnswerCheck check_cached_answer(const TAnswerValueReader& read, int64_t signts,
                                       const TCacheRuleContext& context);

}  // namespace orvid::net
