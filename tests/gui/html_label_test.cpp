/*
 * Checks a dictionary of named style entries and the labels that draw rich text with them.
 * Choosing another default entry, or changing an entry's lines, sends the entry's name and joined
 * rules to the registered clients; a label is such a client and puts the rules into a style block
 * ahead of its text. Labels and dictionaries may be destroyed in either order, and each must then
 * let go of the other. The first dictionary also becomes the process-wide one, so a test must not
 * leave one behind. The last test reads colours back through Qt's own document.
 */
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <memory>
#include <vector>

#include "gui/html_label.h"
#include "gui/theme.h"
#include "offscreen_app.h"

using namespace orvid::gui;

namespace {
// Keeps a copy of each notification in order of arrival, so a test can check how many came as well
// as what they said.
struct Recorder : ICSSChangeNotificationClient {
    struct Call {
        std::string id, css;
    };
    std::vector<Call> calls;
    void css_changed(TCSSDictionary*, const std::string& id, const std::string& css) override {
        calls.push_back({id, css});
    }
};

// The light entry has two lines to show that they are joined with a newline. It sits at index 0
// and is made the default before any client registers, so registering reports it first.
std::unique_ptr<TCSSDictionary> two_entries() {
    auto d = std::make_unique<TCSSDictionary>();
    d->add("LightTheme", {"p { color: black; }", "h1 { font-size: 18px; }"});
    d->add("DarkTheme", {"p { color: white; }"});
    d->set_default_css("LightTheme");
    return d;
}
}  // namespace

TEST(CssDictionary, FindCssMatchesAnyLetterCaseAndDefault) {
    orvid::test::offscreen_app();
    auto d = two_entries();
    struct Case {
        const char* lookup;
        bool found;
        const char* css;
        const char* why;
    };
    const Case cases[] = {
        {"DEFAULT", true, "p { color: black; }\nh1 { font-size: 18px; }", "default in any case names default_css"},
        {"darktheme", true, "p { color: white; }", "entry names match whatever their case"},
        {"Nope", false, "unchanged", "unknown entry leaves the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Filled beforehand, so that a failed lookup can be seen to leave the caller's string
        // alone.
        std::string css = "unchanged";
        EXPECT_EQ(d->find_css(c.lookup, css), c.found);
        EXPECT_EQ(css, c.css);
    }
}

TEST(CssDictionary, PublishesCurrentEntryToClientsInOrder) {
    orvid::test::offscreen_app();
    auto d = two_entries();
    Recorder a, b;
    d->RegisterCssClient(&a);
    // If the client were stored twice, each later change would reach it twice and the counts below
    // would be off.
    d->RegisterCssClient(&a);
    d->RegisterCssClient(&b);
    ASSERT_EQ(a.calls.size(), 1u) << "a second registration is ignored and tells nothing";
    EXPECT_EQ(a.calls[0].id, "LightTheme");
    EXPECT_EQ(a.calls[0].css, "p { color: black; }\nh1 { font-size: 18px; }");

    d->set_default_css("LightTheme");
    EXPECT_EQ(a.calls.size(), 1u) << "the same name publishes nothing";

    d->set_default_css("DarkTheme");
    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[1].css, "p { color: white; }");
    EXPECT_EQ(html_global_css(), "p { color: white; }");
    ASSERT_EQ(b.calls.size(), 2u);

    d->set_default_css("Missing");
    EXPECT_EQ(a.calls.back().id, "Missing");
    EXPECT_EQ(a.calls.back().css, "") << "a name without entry clears the rules";

    // The default is still "Missing" at this point, yet the entry at index 0 is published under
    // its own name: a change of lines is told whichever entry is the default.
    d->items(0).set_css({"b { x: y; }"});
    EXPECT_EQ(a.calls.back().id, "LightTheme") << "a change of lines publishes that entry";
    EXPECT_EQ(a.calls.back().css, "b { x: y; }");

    d->UnregisterCssClient(&a);
    d->set_default_css("DarkTheme");
    // Client a was told of its registration, DarkTheme, Missing and the changed lines, which makes
    // 4. Client b was told the same and then DarkTheme once more, which makes 5.
    EXPECT_EQ(a.calls.size(), 4u) << "an unregistered client is not told";
    EXPECT_EQ(b.calls.size(), 5u);
}

TEST(CssDictionary, FirstDictionaryIsTheProcessWideOne) {
    orvid::test::offscreen_app();
    // The rest relies on this: with a dictionary left from an earlier test, the one made below
    // would not become the process-wide one.
    ASSERT_EQ(TCSSDictionary::global(), nullptr);
    {
        TCSSLookupHtLabel early;
        auto first = two_entries();
        auto second = std::make_unique<TCSSDictionary>();
        EXPECT_EQ(TCSSDictionary::global(), first.get());
        EXPECT_EQ(early.CSSDictionary(), nullptr) << "a label made before any dictionary keeps none";
        TCSSLookupHtLabel late;
        EXPECT_EQ(late.CSSDictionary(), first.get());
        EXPECT_EQ(late.Styles(), "p { color: black; }\nh1 { font-size: 18px; }");
        second.reset();
        EXPECT_EQ(TCSSDictionary::global(), first.get()) << "only the referenced one clears the reference";
        // The label "late" outlives this dictionary, so it has to drop its pointer now; otherwise
        // its own destructor would reach into freed memory.
        first.reset();
        EXPECT_EQ(TCSSDictionary::global(), nullptr);
        EXPECT_EQ(late.CSSDictionary(), nullptr) << "a destroyed dictionary is forgotten";
    }
}

TEST(CssLookupHtLabel, FollowsDictionaryAndRendersStyledText) {
    orvid::test::offscreen_app();
    auto d = two_entries();
    auto other = std::make_unique<TCSSDictionary>();
    other->add("LightTheme", {"p { color: red; }"});
    other->set_default_css("LightTheme");
    TCSSLookupHtLabel label;
    label.setCSSDictionary(d.get());
    label.setHTMLText("<p id=\"x\">" + html_escape(QString("a<b>&c")) + "</p>");
    EXPECT_TRUE(label.text().contains("<style>p { color: black; }"));
    EXPECT_TRUE(label.text().contains("a&lt;b&gt;&amp;c"));

    QTextDocument doc;
    doc.setHtml(label.text());
    EXPECT_EQ(doc.toPlainText().trimmed(), "a<b>&c") << "escaped outside text shows as written";

    d->set_default_css("DarkTheme");
    EXPECT_EQ(label.Styles(), "p { color: white; }");

    label.setCSSDictionary(other.get());
    EXPECT_FALSE(d->is_registered(&label)) << "moving to another dictionary unregisters";
    EXPECT_EQ(label.Styles(), "p { color: red; }");
    // The old dictionary stands at DarkTheme, so this is a real change that gets published;
    // repeating the current name would publish nothing and prove nothing about the label.
    d->set_default_css("LightTheme");
    EXPECT_EQ(label.Styles(), "p { color: red; }");
    {
        TCSSLookupHtLabel gone;
        gone.setCSSDictionary(other.get());
        EXPECT_TRUE(other->is_registered(&gone));
    }
    other->set_default_css("X");  // a destroyed label is no longer called
    EXPECT_EQ(label.Styles(), "");
}

namespace {

// The format Qt's rich-text reader gives the fragment "w" of the label's
// document.
QTextCharFormat format_of_w(const TCSSLookupHtLabel& label) {
    // A fragment is a run of characters sharing one format, so "w" is found only if its format
    // differs from that of its neighbours in the same block. If it is not found, the failure is
    // recorded and an empty format returned, which lets the remaining cases run.
    QTextDocument doc;
    doc.setHtml(label.text());
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().text() == "w") return it.fragment().charFormat();
    ADD_FAILURE() << "no fragment \"w\" in " << label.text().toStdString();
    return {};
}

}  // namespace

// The colours a text is written with give way to the theme's tone of their
// hue (as Qt reads the label's document), in both themes and after a theme
// switch; the rest of the style stays as written.
TEST(CssLookupHtLabel, TextColoursGiveWayToTheThemesTones) {
    orvid::test::offscreen_app();
    TCSSDictionary css;
    fill_theme_css(css);
    TCSSLookupHtLabel label;
    label.setCSSDictionary(&css);
    struct Case {
        const char* html;
        int tone;  // -1: the body's text colour
        bool bold;
        const char* why;
    };
    const Case cases[] = {
        {"<b>Note</b>: <a style=\"color:MediumBlue; font-weight: bold;\">w</a>", int(ETextTone::note), true,
         "a named blue, its weight kept"},
        {"<span style=\"color:Red; font-weight: bold;\">w</span>", int(ETextTone::error), true, "red"},
        {"<a style=\"color:#eb7d34; font-weight: bold;\">w</a>", int(ETextTone::warning), true, "orange"},
        {"<span style='font-weight:bold;COLOR: SeaGreen'>w</span>", int(ETextTone::ok), true,
         "green, last, in capitals, quoted with apostrophes"},
        {"<span style=\"color:#777777\">w</span>", -1, false, "a grey"},
    };
    for (bool dark : {false, true}) {
        // Changing the default publishes the other theme's rules to the label, so the second round
        // also covers a label that has already been drawn in the first theme.
        css.set_default_css(dark ? "DarkTheme" : "LightTheme");
        const QColor body = theme_palette(dark).color(QPalette::Text);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (dark ? " (dark)" : " (light)"));
            label.setHTMLText(c.html);
            // HTMLText() gives back the source as it was set; the replaced colours appear only in
            // text(), which format_of_w() reads.
            EXPECT_EQ(label.HTMLText(), c.html) << "the text itself stays as written";
            const QTextCharFormat f = format_of_w(label);
            // A grey such as #777777 has equal channels and so no hue to match a tone; it is
            // expected in the body's text colour, while #eb7d34 takes the warning tone.
            const QColor want = c.tone < 0 ? body : theme_tone_color(static_cast<ETextTone>(c.tone), dark);
            EXPECT_EQ(f.foreground().color().name().toStdString(), want.name().toStdString());
            EXPECT_EQ(f.fontWeight() >= QFont::Bold, c.bold);
        }
    }
    // A background is no text colour.
    label.setHTMLText("<span style=\"background-color:#ffff00\">w</span>");
    // The property's name ends in "color" too, so a search for that word alone would replace this
    // value as well.
    EXPECT_EQ(format_of_w(label).background().color().name().toStdString(), "#ffff00");
}
