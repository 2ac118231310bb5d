/*
 * Pins down two ways of replacing strings in a text, both of which get the replacement from a
 * callback. replace_keys calls its getter for each occurrence, while multi_replace hands over a
 * record whose forall field decides whether one answer serves all occurrences of a string or the
 * next one is asked about again. Its last argument selects simultaneous replacement, which
 * searches the original text, or sequential replacement, where each string is searched in the
 * result of the one before. A key list can be prepared once and combined with a text into a plan,
 * which may then be filled repeatedly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/key_replace.h"

using namespace orvid::base;

TEST(ReplaceKeys, GetterCalledPerOccurrence) {
    std::vector<std::pair<int32_t, std::string>> calls;
    // The counter makes each answer different, so the output shows the call order and that the
    // second [a] gets a fresh value, <3>, and not the <1> given before.
    int n = 0;
    std::string out = replace_keys("[a][b][a]", {"[a]", "[b]"}, [&](int32_t index, std::string_view key, std::string& v) {
        calls.emplace_back(index, std::string(key));
        v = "<" + std::to_string(++n) + ">";
    });
    EXPECT_EQ(out, "<1><2><3>");
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, std::string>>{{0, "[a]"}, {1, "[b]"}, {0, "[a]"}}));
}

TEST(ReplaceKeys, Table) {
    struct Case { const char* text; std::vector<std::string> keys; const char* want; const char* why; };
    // The order of the keys matters in the first two rows. With %a first, it matches at 0 and "bc"
    // is copied. With %ab first, %a is not added, so "%ac" matches nothing.
    const Case cases[] = {
        {"%abc", {"%a", "%ab"}, "Xbc", "both kept; the search probes %a first"},
        {"%ac", {"%ab", "%a"}, "%ac", "%a is taken as present once %ab is in"},
        {"x%ay", {"%a"}, "xXy", "plain replacement"},
        {"ééé%a", {"%a"}, "éééX", "non-ASCII text passes through"},
        {"aaa", {""}, "aaa", "an empty key is ignored"},
        {"%a%a", {"%A"}, "%a%a", "case-sensitive"},
        {"", {"%a"}, "", "empty text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(replace_keys(c.text, c.keys, [](int32_t, std::string_view, std::string& v) { v = "X"; }), c.want);
    }
    EXPECT_EQ(replace_keys("a{k}b{k}", {"{k}"}, [](int32_t, std::string_view, std::string& v) { v.clear(); }), "ab")
        << "an empty value removes the key";
    EXPECT_THROW(replace_keys("{k}", {"{k}"}, [](int32_t, std::string_view, std::string&) { throw std::runtime_error("x"); }),
                 std::runtime_error)
        << "getter errors pass to the caller";
}

TEST(KvDictionnary, CaseInsensitiveFindRepl) {
    std::u16string k = u"%Ab";
    TKvDictionnary d;
    d.set_case_sensitive(false);
    // The key's length is passed separately, in UTF-16 units, and the result is the index of the
    // new key.
    EXPECT_EQ(d.add_key(k.data(), 3), 0);
    std::u16string t = u"%aB!";
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int32_t idx = -1;
    // The second pointer is one past the last unit. The key needs to match only the start of the
    // range, so the trailing "!" does no harm.
    EXPECT_TRUE(d.find_repl(t.data(), t.data() + t.size(), idx));
    EXPECT_EQ(idx, 0);
    std::u16string near_end = u"%a";
    EXPECT_FALSE(d.find_repl(near_end.data(), near_end.data() + near_end.size(), idx))
        << "a key longer than the rest of the text does not match (nothing read past the end)";
    EXPECT_EQ(d.add_key(k.data(), 0), -1) << "empty keys refused";
    // The refused empty key must not have taken a slot.
    EXPECT_EQ(d.count(), 1);
    d.clear();
    EXPECT_FALSE(d.find_repl(t.data(), t.data() + t.size(), idx));
}

TEST(MultiReplace, Simultaneous) {
    struct Case { const char* text; std::vector<std::string> searched; const char* answer; const char* want; const char* why; };
    // In "aaaa" the scan for aa resumes after each hit, giving occurrences at 0 and 2 and so two
    // replacements, not three.
    const Case cases[] = {
        {"aaaa", {"aa"}, "b", "bb", "touching occurrences do not overlap"},
        {"abc", {"ab", "bc"}, "X", "Xc", "bc starts inside ab: dropped"},
        {"x-x", {"x", "x"}, "y", "y-y", "duplicate entry never asked"},
        {"a{t}b", {"", "{t}"}, "T", "aTb", "empty searched string ignored"},
        {"AbAB", {"ab"}, "z", "AbAB", "case-sensitive by default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<int32_t> asked;
        std::string out = multi_replace(c.text, c.searched, [&](TStrReplaceRecW& r) {
            asked.push_back(r.index);
            r.replacement = c.answer;
        }, false, true);
        EXPECT_EQ(out, c.want);
        // The index refers to the list as the caller passed it, so ignored entries still count:
        // {t} in the fourth row is index 1.
        for (int32_t i : asked) EXPECT_NE(c.searched[static_cast<size_t>(i)], "");
        // The row is picked by its why text, so the two strings must stay equal for this check to
        // run. The single 0 also shows that one answer served both x's, as forall was left alone.
        if (std::string(c.why) == "duplicate entry never asked") {
            EXPECT_EQ(asked, (std::vector<int32_t>{0}));
        }
    }
    EXPECT_EQ(multi_replace("AbAB", {"ab"}, [](TStrReplaceRecW& r) { r.replacement = "z"; }, true, true), "zz");
}

// nb_found counts from 1. The positions 0, 4 and 8 belong to the original text: in the output "1 2
// 3" the same places are 0, 2 and 4.
TEST(MultiReplace, ForallClearedAsksEachOccurrence) {
    std::vector<int32_t> nb;
    std::vector<int32_t> pos;
    std::string out = multi_replace("{n} {n} {n}", {"{n}"}, [&](TStrReplaceRecW& r) {
        nb.push_back(r.nb_found);
        pos.push_back(r.position);
        r.replacement = std::to_string(r.nb_found);
        r.forall = false;
    }, false, true);
    EXPECT_EQ(out, "1 2 3");
    EXPECT_EQ(nb, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(pos, (std::vector<int32_t>{0, 4, 8}));
}

// Replacing a by b turns "ab" into "bb", which the second string then finds. A simultaneous run
// would stop at "bb", since the original text does not contain it.
TEST(MultiReplace, SequentialSeesEarlierReplacements) {
    std::string out = multi_replace("ab", {"a", "bb"}, [](TStrReplaceRecW& r) {
        r.replacement = r.searched == "a" ? "b" : "c";
    }, false, false);
    EXPECT_EQ(out, "c");
}

TEST(MultiReplace, ReplacerErrors) {
    int calls = 0;
    // calls is shared by both runs, so it has to be set back to 0 before the second one for the
    // failure to fall on the second question again.
    auto failing_second = [&](TStrReplaceRecW& r) {
        if (++calls == 2) throw std::runtime_error("boom");
        r.replacement = "#";
        r.forall = false;
    };
    // Simultaneous: the second and later unanswered occurrences keep their text.
    EXPECT_EQ(multi_replace("x y x y", {"x", "y"}, failing_second, false, true), "# y x y");
    // Sequential: only the string being asked about stops; later strings go on.
    calls = 0;
    // Call 1 answers the first x, call 2 throws and leaves the second x, and call 3 still answers
    // y.
    EXPECT_EQ(multi_replace("x x y", {"x", "y"}, failing_second, false, false), "# x #");
    // Positions are UTF-16 units.
    int32_t p = -1;
    // The emoji takes four bytes in UTF-8 but a surrogate pair in UTF-16, which puts k at 2 and
    // not at 1 or 4.
    multi_replace("\xf0\x9f\x98\x80k", {"k"}, [&](TStrReplaceRecW& r) { p = r.position; }, false, true);
    EXPECT_EQ(p, 2);
}

// Several searched strings starting at one position: the one earlier in the
// list is kept, and a string's scan resumes after its own occurrence even
// when that occurrence is dropped. The prepared list and a plan filled twice
// give the same answers.
TEST(MultiReplace, OnePassKeepsListOrderAtAPosition) {
    struct Case { const char* text; std::vector<std::string> searched; bool ci; const char* want; const char* why; };
    // The answer is the index in angle brackets, so the output names the winning string. In "aaa"
    // with aa first, aa takes 0 and 1, the a at 1 is dropped, and the a at 2 gives <1>.
    const Case cases[] = {
        {"abc", {"abc", "ab"}, false, "<0>", "the longer string listed first wins"},
        {"abc", {"ab", "abc"}, false, "<0>c", "the shorter string listed first wins"},
        {"aaa", {"aa", "a"}, false, "<0><1>", "a at 1 starts inside aa; a at 2 follows it"},
        {"aaa", {"a", "aa"}, false, "<0><0><0>", "aa at 0 starts inside a"},
        {"xAbaB", {"b", "AB"}, true, "x<1><1>", "case folded on the first byte too"},
        {"{x}{y}{x}", {"{y}", "{x}", "{z}"}, false, "<1><0><1>", "strings sharing a first byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto answer = [](TStrReplaceRecW& r) { r.replacement = "<" + std::to_string(r.index) + ">"; };
        EXPECT_EQ(multi_replace(c.text, c.searched, answer, c.ci, true), c.want);
        // Case folding is fixed when the list is prepared, so the calls that take keys or a plan
        // have no such argument.
        const TMultiReplaceKeys keys(c.searched, c.ci);
        EXPECT_EQ(multi_replace(c.text, keys, answer, true), c.want);
        const TMultiReplacePlan plan(c.text, keys);
        // The second round would differ if filling the plan changed it. The "head:" prefix shows
        // that the output is appended to and not overwritten.
        for (int round = 0; round < 2; ++round) {
            std::string out = "head:";
            multi_replace_append(out, plan, answer);
            EXPECT_EQ(out, std::string("head:") + c.want);
        }
    }
}

// Bytes that are not well-formed UTF-8 pass through as they are and count as
// one UTF-16 unit each in positions; a replacer may run multi_replace itself.
TEST(MultiReplace, IllFormedTextAndNestedCalls) {
    std::vector<int32_t> pos;
    const std::string out = multi_replace("\xC3k\xE2\x82k", {"k"}, [&](TStrReplaceRecW& r) {
        pos.push_back(r.position);
        r.replacement = "K";
        r.forall = false;
    }, false, true);
    EXPECT_EQ(out, "\xC3K\xE2\x82K");
    // The cut-short sequence E2 82 counts as one unit, not two: C3 is at 0, k at 1, E2 82 at 2 and
    // the second k at 3.
    EXPECT_EQ(pos, (std::vector<int32_t>{1, 3}));

    const TMultiReplaceKeys outer({"{a}", "{b}"}, false);
    const std::string nested = multi_replace("{a}-{b}-{a}", outer, [&](TStrReplaceRecW& r) {
        // The inner callback reads the outer record's searched text while the inner run is under
        // way, so the nested call must leave that record intact. The {a} put into the output is
        // not searched again.
        r.replacement = multi_replace("[x][x]", {"x"}, [&](TStrReplaceRecW& in) { in.replacement = r.searched; },
                                      false, true);
    }, true);
    EXPECT_EQ(nested, "[{a}][{a}]-[{b}][{b}]-[{a}][{a}]");
}
