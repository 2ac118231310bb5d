// Envelope and cache rules of signed answers.
#include "net/online_answer.h"

#include <gtest/gtest.h>

#include <map>

#include "fs/version_info.h"

namespace orvid::net {
namespace {

// Checks how a signed answer is cut out of its text, how its numbers are read, and when a cached
// copy may still be used. find_answer_envelope reports offsets into the text, and
// parse_whole_number reads whole numbers strictly. check_cached_answer takes its values through a
// reader function and its clocks, machine hash and program file through a context. The table can
// therefore set all of them and needs neither a real clock nor a cache file.
TEST(AnswerEnvelope, FindsContentBetweenMarkers) {
    struct Case {
        std::string text;
        bool ok;
        std::string content;
        const char* why;
    };
    const std::string b(kAnswerBeginMarker), e(kAnswerEndMarker);
    // Text without an opening marker counts as content as a whole, even if a closing marker stands
    // in it. Once an opening marker is found, a closing one must follow it or the answer is
    // refused.
    const Case cases[] = {
        {"a=1\nb=2\n", true, "a=1\nb=2\n", "no marker: the whole text"},
        {"junk\n" + b + "\na=1\n" + e + "\ntrailer", true, "\na=1\n", "text around the markers is left out"},
        {b + "\na=1\n", false, "", "opening marker without a closing one"},
        {e + "\n" + b + "x=1\n" + e + e, true, "x=1\n", "the closing marker is searched after the opening one"},
        {"", false, "", "empty answer"},
        {"------END YUQ RESPONSE------\na=1", true, "------END YUQ RESPONSE------\na=1",
         "a lone closing marker is plain content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both start at the same odd value, so a call that reports success without setting them
        // cannot yield the expected content, which is never empty in the accepted rows.
        std::size_t begin = 99, end = 99;
        ASSERT_EQ(find_answer_envelope(c.text, begin, end), c.ok);
        if (c.ok) {
            // The end offset is exclusive, and line breaks next to the markers belong to the
            // content, as in "\na=1\n".
            EXPECT_EQ(c.text.substr(begin, end - begin), c.content);
        }
    }
}

// Only an optional minus sign and digits are accepted; blanks, fractions and a sign alone are
// refused. One past INT64_MAX is refused too and does not wrap round.
TEST(AnswerEnvelope, WholeNumbers) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"1700000000", true, 1700000000},
        {"-5", true, -5},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"1.5", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v = 0;
        ASSERT_EQ(parse_whole_number(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    EXPECT_DOUBLE_EQ(unix_to_datetime(0), 25569.0);
    // The result counts days, with the time of day as the fraction: 86400 / 2 = 43200 seconds add
    // 0.5.
    EXPECT_DOUBLE_EQ(unix_to_datetime(86400 / 2), 25569.5);
}

// A program file description with fixed hash and version.
class FixedExe final : public fs::IExeVersion {
public:
    std::string Path() const override { return "/opt/x"; }
    bool ThisExe() const override { return false; }
    std::string Version() override { return "1.2.3.4"; }
    // Lower case, while one row asks for the same hash in upper case and must still match.
    std::string Hash() override { return "00aabbccddeeff00112233445566778899aabbcc"; }
    std::vector<std::uint8_t> HashBytes() override { return {}; }
    std::int32_t ProductID() const override { return 1; }
    std::int64_t FileSize() override { return 1; }
    base::ETargetPlatform Target() const override { return base::ETargetPlatform::targetplatform_unknown; }
    bool IsPlatformMatch() const override { return true; }
    bool UpToDate() const override { return true; }
    bool refresh() override { return true; }
    std::string last_error() const override { return {}; }
};

// An answer without "local" set to "allow" is refused but its file is kept. Other refusals, such
// as a passed expiry or a wrong machine, also ask for the file to be deleted.
TEST(CachedAnswerRules, Table) {
    constexpr int64_t kSignts = 1'700'000'000;
    // A thousand seconds after signing, so a local_duration of 1000 ends exactly now and 999 ended
    // one second ago.
    constexpr int64_t kNow = kSignts + 1000;
    struct Case {
        std::map<std::string, std::string> values;
        int64_t local_now;
        int64_t trusted_now;  // 0: no trusted source
        bool with_exe;
        // rotten marks an answer that is stale but still accepted, so staleness alone neither
        // refuses it nor deletes the file.
        bool accepted, delete_file, rotten;
        const char* why;
    };
    using M = std::map<std::string, std::string>;
    // local_duration counts from the signature, while local_validity is a point in time and takes
    // precedence: a duration of 5000 would last until 1700005000, but the validity 1700000999 has
    // passed. A local clock 3600 seconds behind the signature passes and 3601 fails, unless a
    // trusted time is there. The age limit is 3 * 365 * 86400 = 94608000 seconds, so 94608001 is
    // stale.
    const Case cases[] = {
        {M {{"local", "allow"}}, kNow, 0, false, true, false, false, "allowed, no expiry, fresh for years"},
        {M {}, kNow, 0, false, false, false, false, "no \"local\": refused, file kept"},
        {M {{"local", "deny"}}, kNow, 0, false, false, false, false, "\"local\" other than allow"},
        {M {{"local", "allow"}, {"local_duration", "1000"}}, kNow, 0, false, true, false, false,
         "now equal to the expiry still passes"},
        {M {{"local", "allow"}, {"local_duration", "999"}}, kNow, 0, false, false, true, false,
         "duration run out"},
        {M {{"local", "allow"}, {"local_duration", "ten"}}, kNow, 0, false, false, true, false,
         "duration not a whole number"},
        {M {{"local", "allow"}, {"local_validity", "1700000999"}, {"local_duration", "5000"}}, kNow, 0, false,
         false, true, false, "validity wins over duration"},
        {M {{"local", "allow"}, {"local_validity", "1699999999"}}, kSignts - 10, 0, false, false, true, false,
         "expiry before the signature time"},
        {M {{"local", "allow"}}, kSignts - 3601, 0, false, false, true, false,
         "local clock over an hour behind, no trusted time"},
        {M {{"local", "allow"}}, kSignts - 3600, 0, false, true, false, false, "an hour behind is tolerated"},
        {M {{"local", "allow"}}, kSignts - 7200, kSignts + 5, false, true, false, false,
         "trusted time rescues a slow local clock"},
        {M {{"local", "allow"}, {"local_fresh", "1700000500"}}, kNow, 0, false, true, false, true,
         "past local_fresh: stale"},
        {M {{"local", "allow"}, {"local_fresh", "1700001000"}}, kNow, 0, false, true, false, false,
         "up to local_fresh: fresh"},
        {M {{"local", "allow"}, {"local_fresh", "soon"}}, kNow, 0, false, true, false, true,
         "unreadable local_fresh: stale"},
        {M {{"local", "allow"}}, kSignts + 94608001, 0, false, true, false, true, "older than three years: stale"},
        {M {{"local", "allow"}, {"local_hash", "00AABBCCDDEEFF00112233445566778899AABBCC"}}, kNow, 0, true, true,
         false, false, "hash compared ignoring case"},
        {M {{"local", "allow"}, {"local_hash", "00aabbccddeeff00112233445566778899aabbcd"}}, kNow, 0, true, false,
         true, false, "other program file"},
        {M {{"local", "allow"}, {"local_hash", "00aabbccddeeff00112233445566778899aabbcc"}}, kNow, 0, false, false,
         true, false, "hash asked but no program file given"},
        {M {{"local", "allow"}, {"local_version", "1.2.3.5"}}, kNow, 0, true, false, true, false, "other version"},
        {M {{"local", "allow"}, {"local_target", "1234ABCD"}}, kNow, 0, false, true, false, false,
         "same machine"},
        {M {{"local", "allow"}, {"local_target", "1234abce"}}, kNow, 0, false, false, true, false,
         "another machine"},
        {M {{"local", "allow"}, {"local_target", "$1234abcd"}}, kNow, 0, false, false, true, false,
         "prefix not expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TCacheRuleContext ctx;
        // Mode 0 asks for the local clock, any other mode for the trusted one, which answers 0
        // when there is no source.
        ctx.now = [&c](uint8_t mode) { return mode == 0 ? c.local_now : c.trusted_now; };
        // local_target is matched against this number in hexadecimal, in either case but without a
        // prefix.
        ctx.machine_hash = [] { return uint64_t {0x1234abcd}; };
        // Otherwise the pointer stays unset, and an answer that names a hash must be refused
        // because there is nothing to compare it with.
        if (c.with_exe) ctx.exe_version = std::make_shared<FixedExe>();
        // Returns false for a key that is absent, which is how the rules tell a missing limit from
        // an unreadable one such as "ten".
        const auto read = [&c](const std::string& key, std::string& value) {
            auto it = c.values.find(key);
            if (it == c.values.end()) return false;
            value = it->second;
            return true;
        };
        const TCachedAnswerCheck r = check_cached_answer(read, kSignts, ctx);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.delete_file, c.delete_file);
        // Staleness has a meaning only for an accepted answer, so refused rows leave it unchecked.
        if (r.accepted) {
            EXPECT_EQ(r.rotten, c.rotten);
        }
    }
}

}  // namespace
}  // namespace orvid::net
