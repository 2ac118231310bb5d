#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/html.h"
#include "base/utf16_text.h"
#include "support/temp_dir.h"

using namespace orvid::base;

TEST(HtmlEntities, AllOfHtml401AgainstPython) {
    std::string out;
    // The test needs python3 to run. ASSERT ends it here on any result but 0, since the loop below
    // would have nothing to compare.
    ASSERT_EQ(orvid::test::run_capture(
                  {"python3", "-c",
                   "import html.entities as h\nfor n,c in h.name2codepoint.items(): print(n, c)"},
                  &out),
              0);
    std::istringstream in(out);
    std::string name;
    uint32_t cp = 0;
    size_t count = 0;
    std::map<std::string, uint32_t> python;
    // Reading name and number in the condition ends the loop at the end of the output or at the
    // first malformed line; the count check below catches a list cut short that way.
    while (in >> name >> cp) {
        ++count;
        python[name] = cp;
        SCOPED_TRACE(name);
        std::string decoded;
        EXPECT_TRUE(html_decode("&" + name + ";", decoded));
        // HTML 4.01 entities all lie below U+10000, so one UTF-16 unit holds each expected
        // character and the cast loses nothing.
        EXPECT_EQ(utf8_to_utf16(decoded), std::u16string(1, static_cast<char16_t>(cp)));
    }
    EXPECT_EQ(count, 252u);
    // The table holds exactly those plus apos and vellip.
    const auto& table = html_entity_table();
    // 252 names from Python plus the two extras give 254. The size alone would not reveal a wrong
    // name, so the loop below looks up each remaining one.
    EXPECT_EQ(table.size(), 254u);
    for (const auto& e : table) {
        std::string n(e.name);
        if (n == "apos" || n == "vellip") continue;
        EXPECT_EQ(python.count(n), 1u) << n;
    }
}

TEST(HtmlEntities, Standards) {
    std::map<std::string, EXHTMLStandard> by_name;
    for (const auto& e : html_entity_table()) by_name[std::string(e.name)] = e.Standard;
    EXPECT_EQ(by_name["amp"], EXHTMLStandard::HTML_2_0);
    EXPECT_EQ(by_name["eacute"], EXHTMLStandard::HTML_2_0);
    EXPECT_EQ(by_name["times"], EXHTMLStandard::HTML_3_2);
    EXPECT_EQ(by_name["nbsp"], EXHTMLStandard::HTML_3_2);
    EXPECT_EQ(by_name["apos"], EXHTMLStandard::XML_1);
    EXPECT_EQ(by_name["vellip"], EXHTMLStandard::HTML_5_0);
    EXPECT_EQ(by_name["euro"], EXHTMLStandard::HTML_4_0);
}

TEST(HtmlDecode, Table) {
    struct Case { const char* in; const char* out; bool ok; const char* why; };
    // Numeric rows can be worked out by hand: "&#12ab;" keeps 1 and 2, giving 12 or byte 0x0C, and
    // drops "ab;"; 70000 is 0x11170, which takes four UTF-8 bytes.
    const Case cases[] = {
        {"&amp;", "&", true, "named"},
        {"&#65;", "A", true, "decimal"},
        {"&#x41;&#X41;", "AA", true, "hexadecimal, either x"},
        {"a&AMP;b", "a&AMP;b", false, "names are case-sensitive: kept, decoding goes on"},
        {"&#12ab;z", "\x0c" "z", true, "lenient decimal keeps the digits read"},
        {"&#70000;", "\xf0\x91\x85\xb0", true, "above U+FFFF: the real code point U+11170"},
        {"&#x1F600;", "\xf0\x9f\x98\x80", true, "astral hexadecimal reference"},
        {"&#99999999999;", "\xef\xbf\xbd", true, "beyond Unicode: U+FFFD"},
        {"Tom & Jerry", "Tom & Jerry", false, "a bare & stays and the rest is decoded"},
        {"x &", "x &", false, "a final bare &"},
        {"&a;", "&a;", false, "a one-letter name is no entity"},
        {"\\u00e9", "\xc3\xa9", true, "\\u escape"},
        {"\\u00zz!", "\\u00zz!", false, "bad \\u escape kept"},
        {"ab\\u00", "ab\\u00", false, "\\u near the end reads nothing beyond it"},
        {"a\\nb", "a\\nb", true, "other backslashes stay"},
        {"a\r\n", "a\n", true, "CR LF"},
        {"a\n\r", "a\n", true, "LF CR"},
        {"a\r\r", "a\n\n", true, "CR CR"},
        {"", "", true, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string out;
        // The text is compared even where false is expected, because a failed decode still has to
        // deliver the whole string.
        EXPECT_EQ(html_decode(c.in, out), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

TEST(HtmlDecode, StrictEntityErrors) {
    struct Case { const char16_t* in; const char* error; };
    // The hexadecimal value 110000 is one past the last Unicode code point, 10FFFF. The two name
    // rows differ in message: one name is refused as invalid, the other is looked up and missed.
    const Case cases[] = {
        {u"&amp", "unterminated entity. \";\" expected"},
        {u"&#x4g;", "invalid character in hex entity"},
        {u"&#4a;", "invalid character in decimal entity"},
        {u"&#x110000;", "unreachable codepoint in hex entity"},
        {u"&abcdefghi;", "invalid entity"},
        {u"&AMP;", "entity not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        size_t pos = 0;
        TCharEntity e;
        try {
            html_decode_entity(c.in, pos, e, true);
            // Reached only if nothing was thrown; ADD_FAILURE records that without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const EHtmlException& ex) {
            EXPECT_STREQ(ex.what(), c.error);
        }
    }
    size_t pos = 0;
    TCharEntity e;
    ASSERT_TRUE(html_decode_entity(u"&#70000;x", pos, e, true)) << "a real astral code point is fine in strict mode";
    EXPECT_EQ(e.value, 70000u);
    EXPECT_EQ(e.name, "dec");
    // "&#70000;" is eight units long, so the position ends on the x behind the semicolon.
    EXPECT_EQ(pos, 8u);
    pos = 0;
    EXPECT_FALSE(html_decode_entity(u"&zz;", pos, e, false));
    EXPECT_EQ(pos, 0u) << "lenient failure leaves the position at &";
}

TEST(HtmlJsonUnescape, InPlace) {
    struct Case { const char16_t* in; const char16_t* out; const char* why; };
    const Case cases[] = {
        {u"{\"a\":\"\\u0041\"}", u"{\"a\":\"A\"}", "one escape: five units shorter"},
        {u"plain", u"plain", "no escape keeps the length"},
        {u"x\\u00", u"x\\u00", "short escape at the end copied, nothing read beyond"},
        {u"\\uzzzz", u"\\uzzzz", "non-hex escape copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::u16string t = c.in;
        int32_t n = json_unescape_unicode(t);
        EXPECT_EQ(t, c.out);
        EXPECT_EQ(n, static_cast<int32_t>(t.size()));
    }
}

TEST(HtmlElement, Builders) {
    EXPECT_EQ(html_element("Done", "p", "diagcontent"), "<p id=\"diagcontent\">Done</p>");
    EXPECT_EQ(html_element("Done", "p", ""), "<p>Done</p>");
    // A quote inside the id is doubled, so a"b becomes a""b, and the tag name keeps its case.
    EXPECT_EQ(html_element("T", "H1", "a\"b"), "<H1 id=\"a\"\"b\">T</H1>");
    EXPECT_EQ(html_div("x", ""), "<div>x</div>");
    EXPECT_EQ(html_div("x", "i"), "<div id=\"i\">x</div>");
}
