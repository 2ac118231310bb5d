// The bounded reading of JSON texts from outside the process.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"

using namespace orvid::base;

namespace {

// Builds a text with exactly the given number of levels, arrays at even levels and objects at odd
// ones. nested(3) gives [{"k":[1]}].
std::string nested(int levels, const std::string& inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    // The decrement happens in the test, so the body sees levels - 1 down to 0. Each closing
    // bracket then has the parity of the opening one it matches.
    for (int i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
}

}  // namespace

TEST(JsonText, NestingDepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int32_t depth;
        const char* why;
    };
    // Depth is the highest number of brackets open at once. In [[1],[2,[3]]] the first branch
    // reaches 2 and the second 3, so the answer is 3.
    const Case cases[] = {
        {"1", 0, "a scalar"},
        {"[]", 1, "an empty array"},
        {"[[1],[2,[3]]]", 3, "the deepest branch counts, not the sum"},
        {R"({"a": "[[[[", "b": {"c": "}}}"}})", 2, "brackets inside strings"},
        {R"(["\"[[[", ["x"]])", 2, "an escaped quote does not end the string"},
        {R"(["\\", ["x"]])", 2, "an escaped backslash before the closing quote"},
        {"]]]][[", 2, "stray closing brackets never go below zero"},
        {nested(5), 5, "arrays and objects alike"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(json_nesting_depth(c.text), c.depth);
    }
    // Counting stops at the first level beyond the limit.
    EXPECT_EQ(json_nesting_depth(std::string(1000000, '['), 10), 11);
}

TEST(JsonText, ParseRefusesTextsNestedBeyondTheBound) {
    struct Case {
        std::string text;
        // When false, text after the first value is tolerated, so the same input appears twice
        // below with opposite outcomes.
        bool whole_text;
        bool ok;
        std::string why;  // part of the reason
        const char* what;
    };
    // kMaxJsonDepth itself is accepted and one more is refused. The row with 500 brackets in a
    // string passes because its real nesting is one below the bound.
    const Case cases[] = {
        {nested(kMaxJsonDepth), true, true, "", "at the bound"},
        {nested(kMaxJsonDepth + 1), true, false, "nested deeper than 128 levels", "one level beyond"},
        {std::string(60000, '[') + std::string(60000, ']'), true, false, "nested deeper than 128 levels",
         "60,000 levels (its value would overflow the stack)"},
        {nested(kMaxJsonDepth - 1, "\"" + std::string(500, '[') + "\""), true, true, "",
         "deep only inside a string"},
        {R"({"a": 1} trailing)", true, false, "syntax error", "text after the value"},
        {R"({"a": 1} trailing)", false, true, "", "the first value only"},
        {R"({"a": )", true, false, "syntax error", "cut short"},
        {"", true, false, "syntax error", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json plain;
        nlohmann::ordered_json ordered;
        std::string why1, why2;
        // The same text goes through both JSON types, each with its own reason string, so the
        // bound and the wording must not depend on the type.
        EXPECT_EQ(parse_json_text(c.text, plain, &why1, c.whole_text), c.ok);
        EXPECT_EQ(parse_json_text(c.text, ordered, &why2, c.whole_text), c.ok);
        if (c.ok) {
            EXPECT_FALSE(plain.is_discarded());
            // The two types may order keys differently, so this comparison works only while
            // accepted rows have at most one key per object.
            EXPECT_EQ(plain.dump(), ordered.dump());
        } else {
            // A refused text must leave both outputs discarded, not half filled.
            EXPECT_TRUE(plain.is_discarded() && ordered.is_discarded());
            EXPECT_NE(why1.find(c.why), std::string::npos) << why1;
            EXPECT_EQ(why1, why2);
        }
    }
}
