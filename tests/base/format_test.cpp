/*
 * Checks a printf-like formatter that works on arrays of typed arguments, the comparison of two
 * format texts by the arguments they ask for, and a strict text-to-double parser. Most checks are
 * tables whose rows hold an input, the expected result and a reason that goes into the failure
 * trace. Tables pass their separator explicitly, so the expected texts do not depend on the
 * locale. The formatter reports errors as EConvertError, the other two through a bool.
 */
#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <limits>

#include "base/exception.h"
#include "base/format.h"

using namespace orvid::base;

namespace {

const FormatSettings kPoint{"."};
const FormatSettings kComma{","};

// The C++ type of a literal in args decides the argument's kind, so rows that look alike can
// differ: -1 is an Integer, int64_t{-1} an Int64, and %u shows them with different widths.
struct Case {
    const char* fmt;
    TVarRecArray args;
    const char* out;
    const char* why;
};

// A wrong text does not stop the loop, but an exception from format does, and the rows after it
// are then not checked.
void run_cases(const std::vector<Case>& cases, const FormatSettings& fs) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + " [" + c.fmt + "]");
        EXPECT_EQ(format(c.fmt, c.args, fs), c.out);
    }
}

}  // namespace

// Width counts the sign and precision does not: %05d turns -42 into -0042, five characters, while
// %.3d turns -5 into -005, three digits plus the sign.
TEST(Format, Integers) {
    run_cases({
        {"%d", {3}, "3", "plain"},
        {"%d", {-42}, "-42", "negative"},
        {"%d", {int64_t{-9223372036854775807LL - 1}}, "-9223372036854775808", "Int64 minimum has no positive twin"},
        {"%5d|%-5d|", {42, 42}, "   42|42   |", "width right and left"},
        {"%02d:%03d", {7, 5}, "07:005", "leading zero in the width pads with zeros"},
        {"%05d", {-42}, "-0042", "zeros go after the sign"},
        {"%.3d", {-5}, "-005", "precision is the minimum of digits"},
        {"%u", {-1}, "4294967295", "an Integer is shown as 32-bit unsigned"},
        {"%u", {int64_t{-1}}, "18446744073709551615", "an Int64 as 64-bit unsigned"},
        {"%u", {uint64_t{18446744073709551615ull}}, "18446744073709551615", "unsigned 64-bit round trip"},
        {"%x", {255}, "FF", "hexadecimal is upper case"},
        {"%x", {-1}, "FFFFFFFF", "negative Integer as 32 bits"},
        {"%.4x", {255}, "00FF", "hex precision pads with zeros"},
        {"%d%%", {50}, "50%", "percent sign"},
        {"%*d", {4, 7}, "   7", "width from the argument list"},
        {"%D", {9}, "9", "type letters are case-insensitive"},
    }, kPoint);
}

// Lengths count UTF-16 units although the texts are UTF-8, so a two-byte character fills one place
// of the width. An index also moves the running position: in "%1:s %0:s %s" the last specifier
// takes argument 1, and argument 2 stays unused without an error.
TEST(Format, TextsAndIndexes) {
    run_cases({
        {"%s", {"abc"}, "abc", "text"},
        {"[%6s][%-6s]", {"ab", "ab"}, "[    ab][ab    ]", "width pads texts with blanks"},
        {"%.2s", {"abcdef"}, "ab", "precision cuts texts"},
        {"%.2s", {"\xc3\xa9\xc3\xa9\xc3\xa9"}, "\xc3\xa9\xc3\xa9", "precision counts characters, not bytes"},
        {"%.1s", {"\xf0\x9f\x98\x80x"}, "", "an astral character is two units and is never split"},
        {"%3s|", {"\xc3\xa9"}, "  \xc3\xa9|", "width counts characters"},
        {"%s%s", {'A', u'\u00e9'}, "A\xc3\xa9", "8-bit and UTF-16 characters"},
        {"%s", {TVarRec(u'\xd800')}, "\xef\xbf\xbd", "a lone surrogate becomes U+FFFD"},
        {"%s", {TVarRec::text(VarKind::AnsiString, "raw")}, "raw", "8-bit string kind"},
        {"%1:s %0:s %s", {"a", "b", "c"}, "b a b", "after an index the next argument follows it"},
        {"%0:s-%0:s", {"x"}, "x-x", "one argument used twice"},
        {"%p", {TVarRec::pointer(0xABC)}, "0000000000000ABC", "pointers have 16 digits"},
        {"no specifier", {}, "no specifier", "text without specifiers"},
        {"", {}, "", "empty format"},
    }, kPoint);
}

// Precision means decimals for %f but significant digits for %g and %e, so %.3e shows -12345 as
// -1.23E+004. Currency arguments are scaled integers: 123456 stands for 12.3456 and prints as
// 12.35.
TEST(Format, Floats) {
    run_cases({
        {"%f", {1.5}, "1.50", "default of two decimals"},
        {"%.2f", {0.0}, "0.00", "zero"},
        {"%.2f", {1048575.0 / 1048576.0}, "1.00", "rounds, not truncates"},
        {"%.0f", {2.5}, "2", "exact halves round to even as the value is stored"},
        {"%.3f", {-0.5}, "-0.500", "negative"},
        {"%8.2f|%-8.2f|", {3.14159, 3.14159}, "    3.14|3.14    |", "width"},
        {"%08.2f", {-3.5}, "-0003.50", "zero padding after the sign"},
        {"%.2f", {TVarRec::currency(123456)}, "12.35", "currency holds value x 10000"},
        {"%g", {1.5}, "1.5", "general drops trailing zeros"},
        {"%g", {100.0}, "100", "general integer"},
        {"%g", {1e20}, "1E20", "general switches to scientific at the precision"},
        {"%g", {0.000001}, "1E-6", "and below 1e-5"},
        {"%g", {0.00001}, "0.00001", "1e-5 stays fixed"},
        {"%g", {0.0}, "0", "general zero"},
        {"%.3g", {3.14159}, "3.14", "general precision is significant digits"},
        {"%e", {1.5}, "1.50000000000000E+000", "scientific: 15 digits, 3-digit exponent"},
        {"%.3e", {-12345.0}, "-1.23E+004", "scientific precision"},
        {"%f", {std::numeric_limits<double>::quiet_NaN()}, "NAN", "not a number"},
        {"%f", {-std::numeric_limits<double>::infinity()}, "-INF", "infinity"},
    }, kPoint);
}

TEST(Format, DecimalSeparatorIsTheCallers) {
    run_cases({
        {"%.2f", {1.5}, "1,50", "fixed"},
        {"%g", {2.25}, "2,25", "general"},
        {"%.2e", {2.26}, "2,3E+000", "scientific"},
        {"%d", {1000}, "1000", "integers get no thousands separator"},
    }, kComma);
    // The literal is split before the 5 because a hex escape takes in all hex digits that follow
    // it, and \xab5 would be read as one escape.
    EXPECT_EQ(format("%.1f", {0.5}, FormatSettings{"\xd9\xab"}), "0\xd9\xab" "5") << "multi-byte separator";
}

TEST(Format, MismatchesRaiseConvertError) {
    struct Bad {
        const char* fmt;
        TVarRecArray args;
        const char* why;
    };
    // Kinds are not converted, not even an integer to a float. A star uses up an argument of its
    // own, so in the last row the width is read from "x".
    const Bad cases[] = {
        {"%d %s", {1}, "missing second argument"},
        {"%d", {}, "no argument at all"},
        {"%d", {"x"}, "text for an integer"},
        {"%d", {1.5}, "float for an integer"},
        {"%f", {1}, "integer for a float"},
        {"%s", {1}, "integer for a text"},
        {"%s", {true}, "Boolean has no text form here"},
        {"%p", {1}, "integer for a pointer"},
        {"%x", {TVarRec::pointer(1)}, "pointer for hexadecimal"},
        {"%k", {1}, "unknown type"},
        {"100%", {}, "lone percent at the end"},
        {"%5", {1}, "specifier without type"},
        {"%3:d", {1, 2}, "index past the end"},
        {"%99999d", {1}, "absurd width"},
        {"%.99999f", {1.0}, "absurd precision"},
        {"%*d", {"x", 1}, "width argument must be an Integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_THROW(format(c.fmt, c.args, kPoint), EConvertError);
    }
}

// What a format text asks of its arguments, read without any: how a
// translated format text is compared with its original.
TEST(Format, ArgumentKinds) {
    // kinds maps an argument's index to a letter for its kind: d, u and x all give i, and a star
    // gives w. In %-*.*f the stars take arguments 0 and 1, which moves the float to index 2.
    struct Case { const char* fmt; bool valid; std::map<size_t, char> kinds; const char* why; };
    const Case cases[] = {
        {"no specifier, 100%%", true, {}, "plain text"},
        {"%d files of %s", true, {{0, 'i'}, {1, 's'}}, "in order"},
        {"%1:s then %0:x", true, {{0, 'i'}, {1, 's'}}, "indexes"},
        {"%-*.*f %p %u", true, {{0, 'w'}, {1, 'w'}, {2, 'f'}, {3, 'p'}, {4, 'i'}}, "stars take Integers"},
        {"%0:d %0:d", true, {{0, 'i'}}, "one argument used twice alike"},
        {"%0:d %0:s", false, {}, "one argument asked for two kinds"},
        {"%k", false, {}, "unknown type"},
        {"50%", false, {}, "lone percent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The entry at index 9 shows that the call replaces the map's content: it must be gone
        // after a success and also after a refusal, which leaves the map empty.
        std::map<size_t, char> kinds{{9, 'x'}};
        EXPECT_EQ(format_argument_kinds(c.fmt, kinds), c.valid);
        EXPECT_EQ(kinds, c.kinds);
    }
    // Width, precision and order of appearance do not matter, just the kind at each index: both
    // texts ask for an integer at 0 and a text at 1.
    EXPECT_TRUE(same_format_arguments("%d files of %s", "%1:s : %0:5d fichiers"));
    EXPECT_TRUE(same_format_arguments("%.2f MB", "%8.1f Mo"));
    EXPECT_FALSE(same_format_arguments("%d files of %s", "%s fichiers de %d"));
    EXPECT_FALSE(same_format_arguments("%d files of %s", "%d fichiers"));
    // Two texts that are both invalid as formats count as alike; one valid and one invalid text do
    // not.
    EXPECT_TRUE(same_format_arguments("50% done", "50 % fait")) << "neither is a format";
    EXPECT_FALSE(same_format_arguments("%d done", "%d %"));
}

TEST(Format, DefaultSettingsComeFromTheEnvironmentOnce) {
    // The test environment runs with a C/UTF-8 locale: "." is the separator.
    EXPECT_EQ(default_format_settings().decimal_separator, ".");
    EXPECT_EQ(format("%.1f", {2.5}), "2.5");
}

TEST(ParseInvariantDouble, AcceptsNumbersOnly) {
    struct C { const char* in; bool ok; double v; const char* why; };
    const C cases[] = {
        {"1.5", true, 1.5, "decimal"},
        {"-2", true, -2, "sign"},
        {"+3", true, 3, "plus sign"},
        {".5", true, 0.5, "no integer part"},
        {"1e3", true, 1000, "exponent"},
        {"nan", false, 0, "not a number is refused"},
        {"inf", false, 0, "infinity is refused"},
        {"-Infinity", false, 0, "signed infinity is refused"},
        {"1e999", false, 0, "overflow is refused"},
        {"0x10", false, 0, "hexadecimal is refused"},
        {"1,5", false, 0, "comma is no decimal point here"},
        {" 1", false, 0, "surrounding blanks are the caller's"},
        {"", false, 0, "empty"},
        {"+", false, 0, "lone sign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // No row parses to -7, so an untouched variable can be told from a written one. A refused
        // input must leave the caller's value alone, even 1e999, which is well formed but too
        // large.
        double v = -7;
        EXPECT_EQ(parse_invariant_double(c.in, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.v : -7);
    }
}
