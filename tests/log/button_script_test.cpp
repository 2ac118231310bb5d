/*
 * Exercises the text form of a button list, in which items are separated by commas and each is a
 * caption with an optional attribute block in angle brackets. ParseButtons appends the items it
 * reads to the list, and GetScript writes the list back as text. Attributes end up as name and
 * value strings in props, apart from the action, which has a field of its own. Modal results and
 * button sets are worked out from the "modalresult" attribute when asked for. Malformed escapes
 * and bad indexes raise EButtonScriptError, while other odd input is dropped or read as plain
 * text.
 */
#include <gtest/gtest.h>

#include "log/button_script.h"

using namespace orvid::log;

namespace {
// Fills the record directly, so that the writer is tested without relying on the parser.
TButtonRec button(std::string caption, std::string action, std::vector<TObjProp> props) {
    TButtonRec b;
    b.Caption = std::move(caption);
    b.Action = std::move(action);
    b.props = std::move(props);
    return b;
}
}  // namespace

TEST(ButtonScript, WrittenScriptReadsBack) {
    TButtonList list;
    list.push_back(button("Yes", "", {{"modalresult", "6"}}));
    list.push_back(button("No", "do_no", {{"modalresult", "7"}, {"StyleLookup", "ButtonStyleActionNoYuq"}}));
    list.push_back(button("Path", "", {{"hint", "C:\\dir\\a b"}, {"ctl", "line1\nline2\ttab"}}));
    list.push_back(button("Plain", "", {}));
    list.push_back(button("Ünïcødé 😀", "", {{"hint", "ok > fine, really"}}));
    const std::string script = list.GetScript();
    EXPECT_EQ(list[0].GetScript(), "Yes<modalresult=\"6\">");
    // Action is not in props but is written as the first attribute, followed by the props in their
    // order. When it is empty, as for "Yes" above, no action attribute appears.
    EXPECT_EQ(list[1].GetScript(), "No<action=\"do_no\" modalresult=\"7\" StyleLookup=\"ButtonStyleActionNoYuq\">");
    EXPECT_EQ(list[3].GetScript(), "Plain");

    TButtonList back;
    ASSERT_TRUE(back.ParseButtons(script));
    ASSERT_EQ(back.size(), list.size()) << script;
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].Caption);
        EXPECT_EQ(back[i].Caption, list[i].Caption);
        EXPECT_EQ(back[i].Action, list[i].Action);
        EXPECT_EQ(back[i].props, list[i].props) << "backslashes and control characters survive";
    }
    // Writing the parsed list gives the same text again, so repeated load and save cycles do not
    // alter a script.
    EXPECT_EQ(back.GetScript(), script);
}

// Two cases where the round trip is lossy: a quote inside a value is left out on writing, and an
// item without a caption has its attribute block read back as the caption.
TEST(ButtonScript, QuotesInValuesAreDroppedAndCaptionlessItemsBecomeCaptions) {
    TButtonList list;
    list.push_back(button("Q", "say \"hi\"", {{"v", "a\"b"}}));
    list.push_back(button("", "", {{"modalresult", "2"}}));
    EXPECT_EQ(list.GetScript(), "Q<action=\"say hi\" v=\"ab\">,<modalresult=\"2\">");
    TButtonList back;
    back.ParseButtons(list.GetScript());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].Action, "say hi");
    EXPECT_EQ(back[1].Caption, "<modalresult=\"2\">");
    EXPECT_TRUE(back[1].props.empty());
}

TEST(ButtonScript, ItemsAndAttributes) {
    struct Case {
        const char* script;
        std::vector<std::string> captions;
        std::vector<std::vector<TObjProp>> props;
        const char* why;
    };
    // Some values worked out: \101 is octal 65, an 'A' like \x41; \1234 takes three digits, 64 +
    // 16 + 3 = 83, an 'S', and leaves the 4 as text. The expected string for \x10FFFF7 is split in
    // two literals because the compiler would otherwise take the 7 into the preceding hex escape.
    const Case cases[] = {
        {"Ok <modalresult=1 hint=\"a b\">", {"Ok"}, {{{"modalresult", "1"}, {"hint", "a b"}}}, "quoted value keeps its blank"},
        {"Ok", {"Ok"}, {{}}, "caption alone"},
        {"A,B , ,C", {"A", "B", "C"}, {{}, {}, {}}, "empty pieces dropped"},
        {"A<hint=\"x,y\">,B", {"A", "B"}, {{{"hint", "x,y"}}, {}}, "comma inside quotes does not split"},
        {"Save, as<hint=1>", {"Save", "as"}, {{}, {{"hint", "1"}}}, "comma in a caption splits"},
        {"A<x=1> tail", {"A tail"}, {{{"x", "1"}}}, "text after the block joins the caption"},
        {"A<flag>", {"A"}, {{{"flag", ""}}}, "name without value"},
        {"A<x=a\"b\">", {"A"}, {{{"x", "a\"b\""}}}, "quotes inside an unquoted value are plain"},
        {"A<x=a\"b>", {}, {}, "an odd quote leaves the item inside quotes: dropped"},
        {"A<   >", {"A"}, {{}}, "empty block"},
        {"A<x=\"a b\r\">", {"A"}, {{{"x", "a b"}}}, "a control character ends a quoted value and the block"},
        {"B<x=1>, \"unclosed", {"B"}, {{{"x", "1"}}}, "a piece still inside quotes is dropped"},
        {"A<x=\"v\\x41\\101\\u00e9\\t\">", {"A"}, {{{"x", "vAAé\t"}}}, "escapes"},
        {"A<x=\\x10FFFF7>", {"A"}, {{{"x", "\xf4\x8f\xbf\xbf" "7"}}}, "hex escape stops after six digits"},
        {"A<x=\\xFFFFFF>", {"A"}, {{{"x", "\xef\xbf\xbd"}}}, "beyond the last code point: replacement character"},
        {"A<x=\\uD800>", {"A"}, {{{"x", "\xef\xbf\xbd"}}}, "surrogate: replacement character"},
        {"A<x=\\1234>", {"A"}, {{{"x", "S4"}}}, "octal escape stops after three digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TButtonList l;
        // The result is true even where each item was dropped, so success says nothing about how
        // many buttons were added.
        ASSERT_TRUE(l.ParseButtons(c.script));
        // Must hold before the loop, which indexes the expected captions and props by the list's
        // size.
        ASSERT_EQ(l.size(), c.captions.size());
        for (size_t i = 0; i < l.size(); ++i) {
            EXPECT_EQ(l[i].Caption, c.captions[i]);
            EXPECT_EQ(l[i].props, c.props[i]);
        }
    }
}

// Matching differs by attribute: the names for the action ignore case, while "modalresult" must be
// spelled exactly so. An absent or unreadable number gives 0.
TEST(ButtonScript, ActionNamesAndModalResult) {
    TButtonList l;
    l.ParseButtons("Go<OnClick=first ACTION=second modalresult=12>,Bad<modalresult=x1>,None<ModalResult=3>");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].Action, "second") << "the later of onclick/action wins, any case";
    EXPECT_EQ(l[0].ModalResult(), 12);
    EXPECT_EQ(l[1].ModalResult(), 0) << "not a number";
    EXPECT_EQ(l[2].ModalResult(), 0) << "only the exact name counts";
}

TEST(ButtonScript, ReaderAlwaysAdvances) {
    // A comma outside quotes inside a block, left by the name reader, must
    // end the block instead of being read again forever.
    TButtonList l;
    l.ParseButtons("A<\"x,y\" b=1>");
    ASSERT_FALSE(l.empty());
    std::string name, value;
    // Both input and output: the reader starts here and moves it on. The item begins with '=', so
    // there is no name to consume, and a reader that stayed at 0 would keep its caller looping.
    size_t pos = 0;
    const std::string_view item = "=,>";
    EXPECT_TRUE(read_button_attribute(item, pos, name, value));
    EXPECT_GT(pos, 0u);
}

TEST(ButtonScript, UnknownEscapeRaisesAndKeepsEarlierButtons) {
    TButtonList l;
    // Item A was complete before the bad escape in B was met, and it stays in the list; the
    // failing item is not added in part.
    EXPECT_THROW(l.ParseButtons("A<x=1>,B<x=\\q>"), EButtonScriptError);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Caption, "A");
    // After C++ unescaping, the script ends in a single backslash with nothing behind it to
    // escape.
    EXPECT_THROW(l.ParseButtons("C<x=tail\\"), EButtonScriptError);
}

// Results 8 to 14 set bits 7 to 13, which gives 0x3F80, while 0, 15 and 99 set none. The code is
// found for the listed combinations whatever the order of the buttons; 0 stands for a lone OK as
// well as for sets without a match, so it cannot tell these apart.
TEST(ButtonScript, ButtonSets) {
    struct Case { std::vector<int> results; TButtonSet set; uint32_t code; };
    const Case cases[] = {
        {{6, 7}, static_cast<TButtonSet>(button_bit(YesButton) | button_bit(NoButton)), 4},
        {{6, 7, 2}, static_cast<TButtonSet>(button_bit(YesButton) | button_bit(NoButton) | button_bit(CancelButton)), 3},
        {{1, 2}, static_cast<TButtonSet>(button_bit(OKButton) | button_bit(CancelButton)), 1},
        {{3, 4, 5}, static_cast<TButtonSet>(button_bit(AbortButton) | button_bit(RetryButton) | button_bit(IgnoreButton)), 2},
        {{4, 2}, static_cast<TButtonSet>(button_bit(RetryButton) | button_bit(CancelButton)), 5},
        {{1}, button_bit(OKButton), 0},
        {{14, 13, 12, 11, 10, 9, 8}, 0x3F80, 0},
        {{0, 15, 99}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        TButtonList l;
        for (int r : c.results) l.push_back(button("b", "", {{"modalresult", std::to_string(r)}}));
        SCOPED_TRACE(l.GetScript());
        EXPECT_EQ(l.GetButtonSet(), c.set);
        EXPECT_EQ(l.GetMSWindowsButtonSet(), c.code);
    }
}

TEST(ButtonScript, ListOperations) {
    TButtonList l;
    // Puts something in the list first, to show that SetDefault replaces the content instead of
    // adding to it.
    l.ParseButtons("junk");
    l.SetDefault();
    EXPECT_EQ(l.GetScript(), "Ok<modalresult=\"1\">");
    l.ParseButtons("Yes<modalresult=6>,No<modalresult=7>");
    int tag1 = 0, tag2 = 0;
    // Parsing appended behind the default button, so the indexes are 0 Ok, 1 Yes, 2 No, and 3 is
    // the first one out of range.
    l.SetButtonObject(2, &tag1);
    TButtonRec br;
    EXPECT_TRUE(l.FindButton(&tag1, br));
    EXPECT_EQ(br.Caption, "No");
    EXPECT_FALSE(l.FindButton(&tag2, br));
    // A failed search empties the output record, so the "No" found before does not linger in it.
    EXPECT_TRUE(br.Caption.empty());
    // The argument is a modal result, not an index: 6 finds "Yes", which stands at index 1.
    EXPECT_TRUE(l.GetButton(6, br));
    EXPECT_EQ(br.Caption, "Yes");
    EXPECT_FALSE(l.GetButton(9, br));
    EXPECT_THROW(l.SetButtonObject(3, &tag2), EButtonScriptError);
    l.ClearButtonObjects();
    EXPECT_FALSE(l.FindButton(&tag1, br));

    std::vector<std::string> seen;
    const int calls = l.ForEach([&](TButtonRec& b, bool& go_on) {
        seen.push_back(b.Caption);
        b.Caption += "!";
        // The flag is looked at after the callback returns. "Ok!" lets the walk go on, "Yes!" ends
        // it, so the callback runs twice and the third button stays unchanged.
        go_on = b.Caption != "Yes!";
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"Ok", "Yes"}));
    EXPECT_EQ(l[1].Caption, "Yes!") << "changed in place";
    EXPECT_EQ(l[2].Caption, "No");
}
