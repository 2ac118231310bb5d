/*
 * Pins down the text helpers: integer parsing, comparison, version ordering, string lists,
 * entropy, name=value splitting, padding and formatting. Larger groups run from tables whose rows
 * carry a reason or the inputs as the failure trace. Many rows record behaviour that callers may
 * depend on although it differs from the standard library, such as stacked signs, wrapping numbers
 * and missing format arguments.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"

using namespace orvid::base;

TEST(TextParse, ParseInt) {
    // The end field is the zero-based index where parsing stopped. In "  -+-12x" two blanks, three
    // signs and two digits take indexes 0 to 6, so end is 7, and the two minus signs cancel to
    // give +12. The 20-digit row is 2^64 + 1, which wraps to 1.
    struct Case { std::string in; int64_t value; size_t end; const char* why; };
    const Case cases[] = {
        {"  -+-12x", 12, 7, "signs pile up, end on the x"},
        {"--$1F", 31, 5, "dollar hexadecimal"},
        {"0x", 0, 0, "prefix without digits: end back at the start"},
        {"-", 0, 0, "a lone sign"},
        {"", 0, 0, "empty"},
        {"0777", 777, 4, "no octal"},
        {"- 5", -5, 3, "blanks after a sign"},
        {"0XfF", 255, 4, "upper-case X"},
        {"18446744073709551617", 1, 20, "wraps in 64 bits"},
        {std::string("12\0" "3", 4), 12, 2, "stops at NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // No row expects 99, so a call that forgets to write end fails the check.
        size_t end = 99;
        EXPECT_EQ(parse_int(c.in, &end), c.value);
        EXPECT_EQ(end, c.end);
    }
}

TEST(TextCompare, AnsiCompare) {
    // The result is the difference of the first unequal characters after folding a-z to upper
    // case, here 67 - 68 = -1.
    EXPECT_EQ(ansi_compare_text("abc", "ABD"), 'C' - 'D');
    EXPECT_EQ(ansi_compare_text("abc", "abc"), 0);
    // When one text is a prefix of the other the result is plain -1, not a difference against a
    // terminating zero.
    EXPECT_EQ(ansi_compare_text("ab", "abc"), -1);
    EXPECT_EQ(ansi_compare_text("", "a"), -1);
    EXPECT_EQ(ansi_compare_text("\xe9", "\xc9"), 0xe9 - 0xc9) << "bytes outside a-z are not folded";
    // This comparison does not fold case: 'a' - 'B' is 31, while folding both would give 'A' - 'B'
    // = -1.
    EXPECT_EQ(ansi_compare_str("a", "B"), 97 - 66);
    EXPECT_EQ(ansi_compare_str("", "x"), -1);
    EXPECT_EQ(ansi_compare_str("x", ""), 1);
    // As a signed char 0x80 would be -128 and sort before 'a'.
    EXPECT_GT(ansi_compare_str("\x80", "a"), 0) << "bytes compare unsigned";
}

TEST(TextVersions, RankAndCompare) {
    struct Rank { const char* part; const char* rank; };
    for (const Rank& r : {Rank{"Beta", "-3"}, Rank{"re", "1"}, Rank{"r", "r"}, Rank{"a", "a"}, Rank{"pre", "pre"},
                          Rank{"PRIVATE", "-5"}, Rank{"al", "-4"}, Rank{"rc", "0"}, Rank{"release", "1"}, Rank{"", ""}}) {
        SCOPED_TRACE(r.part);
        // Known words become number texts whatever their case, so that stages sort as alpha -4,
        // beta -3, rc 0, release 1. Unknown words come back unchanged.
        EXPECT_EQ(version_word_rank(r.part), r.rank);
    }
    struct Case { const char* a; const char* b; int sign; };
    // Parts compare as numbers, so 1.2 is below 1.10, and a missing part counts as 0, so 1 equals
    // 1.0.0. That also puts 1.0.beta (-3) below 1.0 and 1.0.release (1) above it. "$10" is
    // hexadecimal 16 and beats 15.
    const Case cases[] = {
        {"1.2", "1.10", -1}, {"1.0", "1.0.beta", 1}, {"", "", 0}, {"1", "1.0.0", 0},
        {"1.0-beta", "1.0", -1}, {"1.0", "1.0.release", -1}, {"1.0.RC1", "1.0.rc1", 0},
        {"2.0rc", "2.0", 1}, {"1.0 alpha", "1.0 beta", -1}, {"10", "9", 1}, {"$10", "15", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        int r = compare_versions(c.a, c.b);
        // The size of a nonzero result is not part of the contract, so it is reduced to -1, 0 or 1
        // first.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(TextLists, FindRemoveAdd) {
    // The list holds an empty element on purpose: searching for an empty text must fail even when
    // one is there.
    std::vector<std::string> list{"", "A", "b"};
    int32_t idx = 42;
    EXPECT_FALSE(find_in_string_array("", list, idx, true)) << "an empty text is never found";
    EXPECT_EQ(idx, 42) << "index untouched";
    EXPECT_TRUE(find_in_string_array("a", list, idx, false));
    EXPECT_EQ(idx, 1);
    EXPECT_FALSE(find_in_string_array("a", list, idx, true));
    // A failed search for a non-empty text writes -1, unlike the empty search above, which leaves
    // the index alone.
    EXPECT_EQ(idx, -1);
    EXPECT_FALSE(array_add_unique("a", list, false));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(array_add_unique("", list, false)) << "an empty text is always appended";
    EXPECT_EQ(list.size(), 4u);
    EXPECT_TRUE(array_remove_string("B", list, false));
    // "B" matched "b" at index 2 without regard to case, and the empty text appended after it
    // moved up into its place.
    EXPECT_EQ(list, (std::vector<std::string>{"", "A", ""}));
    EXPECT_FALSE(array_remove_string("B", list, false));
    EXPECT_TRUE(string_in_array("A", list, true));
}

TEST(TextEntropy, Values) {
    EXPECT_DOUBLE_EQ(text_entropy("aaaa"), 0.0);
    // Entropy is in bits per UTF-16 unit: two units with probability 1/2 each give 1.0.
    EXPECT_DOUBLE_EQ(text_entropy("ab"), 1.0);
    EXPECT_DOUBLE_EQ(text_entropy("aabb"), 1.0);
    EXPECT_DOUBLE_EQ(text_entropy(""), 0.0);
    // Counting the four different UTF-8 bytes instead would give 2.0.
    EXPECT_DOUBLE_EQ(text_entropy("\xf0\x9f\x98\x80"), 1.0) << "an astral character is two distinct UTF-16 units";
}

TEST(TextSplit, NameValue) {
    struct Case { const char* in; bool unquote; bool ok; const char* name; const char* value; const char* why; };
    const Case cases[] = {
        {"=x", false, false, "", "=x", "separator first"},
        {" a = b", false, true, "a", " b", "name trimmed, value not"},
        {" a = b", true, true, "a", "b", "unquote trims the value"},
        {"k= \"say \"\"hi\"\"\" ", true, true, "k", "say \"hi\"", "outer quotes off, inner pairs halved"},
        {"k=\"", true, true, "k", "\"", "a lone quote stays"},
        {"novalue", false, false, "", "novalue", "no separator"},
        {"a=b=c", false, true, "a", "b=c", "first separator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The junk text proves that both outputs are written even on failure, when the name
        // becomes empty and the value receives the whole input.
        std::string n = "junk", v = "junk";
        EXPECT_EQ(split_name_value(c.in, n, v, u'=', c.unquote), c.ok);
        EXPECT_EQ(n, c.name);
        EXPECT_EQ(v, c.value);
    }
}

TEST(TextPad, Alignments) {
    struct Case { const char* text; int width; int align; const char* fill; const char* want; const char* why; };
    // Padding "x" to width 5 needs four fill units, split two and two when centred. The accented
    // letter is one UTF-16 unit in two bytes, so width 3 adds two dots and yields a four-byte
    // string.
    const Case cases[] = {
        {"x", 5, 0, "*-", "x*---", "left: fill in order, last repeated"},
        {"x", 5, 2, "*-", "-***x", "right: fill backwards, first repeated"},
        {"x", 5, 1, "<>", "<<x><", "centre"},
        {"abc", 3, 0, "*", "abc", "already wide enough"},
        {"x", 0, 0, "*", "x", "width 0"},
        {"x", 5, 0, "", "x", "empty fill"},
        {"x", 5, 7, "*", "x", "unknown alignment: unchanged"},
        {"\xc3\xa9", 3, 2, ".", "..\xc3\xa9", "width counts UTF-16 units, not bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(pad_string(c.text, c.width, c.align, c.fill), c.want);
    }
}

TEST(TextFormat, Tolerant) {
    struct Case { const char* fmt; TVarRecArray args; const char* want; const char* why; };
    // Formatting never fails here: a missing argument leaves a marker in the text, and an argument
    // is printed by its own kind whatever the conversion letter says.
    const Case cases[] = {
        {"%d and %d", {TVarRec(7)}, "7 and [arg. out of range]", "missing argument"},
        {"%1:s %0:s", {TVarRec("a"), TVarRec("b")}, "b a", "indexes"},
        {"100%% %d", {TVarRec(5)}, "100% 5", "%% takes no argument"},
        {"%s %d", {TVarRec(1.5), TVarRec("x")}, "1.5 x", "kinds do not matter"},
        {"%-8.3f|", {TVarRec(2)}, "2|", "width and precision ignored"},
        {"%:s %s", {TVarRec("a"), TVarRec("b")}, "a b", "empty index is 0, then 1"},
        {"end %", {TVarRec("z")}, "end z", "format ends at the conversion character"},
        {"", {TVarRec(1)}, "", "empty format"},
        {"%s", {TVarRec(true)}, "True", "Boolean"},
        {"%s%s", {TVarRec(u'\u00e9'), TVarRec::pointer(0x10)}, "\xc3\xa9$0000000000000010", "wide char, pointer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tolerant_format(c.fmt, c.args), c.want);
    }
}

TEST(TextFormat, SafeFallsBackOnMismatch) {
    EXPECT_EQ(safe_format("%d items", {TVarRec(3)}), "3 items") << "a fitting format goes through the formatter";
    // The padding shows which path ran, because the tolerant formatter ignores widths and would
    // return "3|".
    EXPECT_EQ(safe_format("%5d|", {TVarRec(3)}), "    3|") << "widths applied by the formatter";
    EXPECT_EQ(safe_format("%d items", {TVarRec("x")}), "x items") << "wrong kind: tolerant form";
    EXPECT_EQ(safe_format("%s and %s", {TVarRec("a")}), "a and [arg. out of range]") << "missing argument";
}
