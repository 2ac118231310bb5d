#include <gtest/gtest.h>

#include "base/core_interfaces.h"
#include "base/unit_words.h"

using namespace orvid::base;

TEST(UnitWords, SizesAndBitrates) {
    const FormatSettings point{"."};
    struct Case { std::string got; const char* want; const char* why; };
    const Case cases[] = {
        {format_size_mb(0, point), "0.00 MB.", "zero"},
        {format_size_mb(1048575, point), "1.00 MB.", "just below a MB: two decimals, rounded"},
        {format_size_mb(1048576, point), "1 MB.", "one MB: whole number"},
        {format_size_mb(1610612736, point), "1536 MB.", "1536 MB"},
        {format_size_mb(3 * 1048576 - 1, point), "2 MB.", "truncated, not rounded"},
        {format_size_mb(int64_t{5} << 40, point), "5242880 MB.", "beyond 32 bits"},
        {format_bitrate(9999, point), "9999 bps", "below 10000: integer"},
        {format_bitrate(10000, point), "10.00 kbps", "kilobits from 10000"},
        {format_bitrate(1150000, point), "1150.00 kbps", "still kilobits above one million"},
        {format_bitrate(1199999, point), "1200.00 kbps", "last kilobit value"},
        {format_bitrate(1200000, point), "1.20  mbps", "megabits from 1200000, two blanks"},
        {format_size_mb(524288, FormatSettings{","}), "0,50 MB.", "the user's decimal separator"},
        {format_bitrate(1200000, FormatSettings{","}), "1,20  mbps", "also for megabits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(format_size_mb(0), "0.00 MB.") << "default settings of this environment";
}

namespace {
class Units : public ITranslator {
public:
    std::string Getlocal_path() override { return {}; }
    std::shared_ptr<ILocale> Getsoftware_locale() override { return nullptr; }
    bool have_translation(std::string& s) override {
        if (s == "MB.") s = "Mo.";
        else if (s == "mbps") s = "Mbit/s";
        else return false;
        return true;
    }
    bool have_formated_translation(std::string& s, std::span<const TVarRec> p) override {
        return Tbypass_translator().have_formated_translation(s, p);
    }
};
}  // namespace

TEST(UnitWords, UnitWordsAreTranslated) {
    set_translator(std::make_shared<Units>());
    const FormatSettings point{"."};
    EXPECT_EQ(format_size_mb(1048576, point), "1 Mo.");
    EXPECT_EQ(format_bitrate(2500000, point), "2.50  Mbit/s");
    EXPECT_EQ(format_bitrate(20000, point), "20.00 kbps");
    set_translator(new_bypass_translator());
}

TEST(UnitWords, InitInvariantOverwritesEverything) {
    TLocaleDataStrings s;
    s.lcid = 1036;
    s.durations_one.fill("x");
    s.size_bytes.fill("o");
    s.durations_chars.fill(u'z');
    s.init_invariant();
    EXPECT_EQ(s.lcid, 1033);
    EXPECT_EQ(s.durations_chars, (std::array<char16_t, 6>{u's', u'm', u'h', u'd', u'M', u'y'}));
    EXPECT_EQ(s.durations_one[static_cast<size_t>(EDurationType::dt_month)], "month");
    EXPECT_EQ(s.durations_many[static_cast<size_t>(EDurationType::dt_year)], "years");
    EXPECT_EQ(s.size_bits[static_cast<size_t>(EComputerSizeType::cst_peta)], "pb");
    EXPECT_EQ(s.size_bytes[static_cast<size_t>(EComputerSizeType::cst_mega)], "mB") << "lower-case prefix";
    EXPECT_EQ(s.bits_per_sec[static_cast<size_t>(EComputerSizeType::cst_kilo)], "kb/s");
    EXPECT_EQ(s.bytes_per_sec[static_cast<size_t>(EComputerSizeType::cst_giga)], "gB/s");
}
