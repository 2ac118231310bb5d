// The rules by which translations are judged below the GUI
// (src/l10n/rich_text_rules.h), held against Qt itself: Qt::mightBeRichText
// decides what a label of the automatic format takes as rich text, and a
// QTextDocument built from a text holds what Qt's rich-text reader shows of
// it (links, images, tool tips, fonts, colours, blocks).
#include <gtest/gtest.h>

#include <QTextDocument>
#include <QTextFormat>

#include "l10n/rich_text_rules.h"
#include "offscreen_app.h"

using namespace orvid;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Every format of the document Qt builds from the text.
QList<QTextFormat> shown_formats(const QString& text, bool rich) {
    QTextDocument doc;
    if (rich)
        doc.setHtml(text);
    else
        doc.setPlainText(text);
    return doc.allFormats();
}

bool shows_more(const QString& original, bool original_rich, const QString& translated, bool translated_rich) {
    const auto mine = shown_formats(original, original_rich);
    for (const auto& f : shown_formats(translated, translated_rich))
        if (!mine.contains(f)) return true;
    return false;
}

// Whether Qt shows something in the translation that the original lacks: in
// a label that shows both as rich text, or (for an original that is no HTML
// text) in a label of the automatic format, which decides for each text.
bool qt_shows_more(const std::string& original, const std::string& translated, bool html) {
    const QString o = qs(original), t = qs(translated);
    if (shows_more(o, true, t, true)) return true;
    return !html && shows_more(o, Qt::mightBeRichText(o), t, Qt::mightBeRichText(t));
}

}  // namespace

TEST(RichTextRules, AutomaticFormatAsQtDecides) {
    test::offscreen_app();
    // Every element name of HTML and a few others: known to Qt's reader or not.
    const char* names[] = {
        "a", "abbr", "acronym", "address", "applet", "area", "article", "aside", "audio", "b", "base", "basefont",
        "bdi", "bdo", "big", "blink", "blockquote", "body", "br", "button", "canvas", "caption", "center", "cite",
        "code", "col", "colgroup", "data", "datalist", "dd", "del", "details", "dfn", "dialog", "dir", "div", "dl",
        "dt", "em", "embed", "fieldset", "figcaption", "figure", "font", "footer", "form", "frame", "frameset", "h1",
        "h2", "h3", "h4", "h5", "h6", "head", "header", "hr", "html", "i", "iframe", "img", "input", "ins", "kbd",
        "label", "legend", "li", "link", "main", "map", "mark", "marquee", "menu", "meta", "meter", "nav", "nobr",
        "noscript", "object", "ol", "optgroup", "option", "output", "p", "param", "picture", "pre", "progress", "q",
        "qt", "rp", "rt", "ruby", "s", "samp", "script", "section", "select", "small", "source", "span", "strike",
        "strong", "style", "sub", "summary", "sup", "svg", "table", "tbody", "td", "template", "textarea", "tfoot",
        "th", "thead", "time", "title", "tr", "track", "tt", "u", "ul", "var", "video", "wbr", "xmp", "enter"};
    for (const char* n : names) {
        for (const std::string& text : {"<" + std::string(n) + ">x", "x <" + std::string(n) + " a=1>"}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(l10n::might_be_rich_text(text), Qt::mightBeRichText(qs(text)));
        }
    }
    const char* texts[] = {
        "",
        "plain",
        "a < b",
        "a < b > c",
        "  <B>bold</B>",
        "line\n<b>bold</b>",
        "<!doctype html>x",
        "<!DOCTYPE html>x",
        "<?xml version=\"1.0\"?> <b>x</b>",
        "<?xml version=\"1.0\"?>x",
        "5 &lt; 6",
        "x &lt;\n<b>",
        "<!b>x",
        "<b/>x",
        "<br />",
        "<b x>",
        "<b-x>",
        "<1>",
        "<h7>x</h7>",
        "</b>x",
        "<!-- <b>x</b> -->",
        "<\xc2\xa0" "b>x",
        "<b\xc2\xa0x>",
        "<\xe2\x84\xaa" "bd>x",   // the Kelvin sign, whose lower case is "k"
        "<\xc3\xa9>x",
        "\xe2\x80\xa9<b>x",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(l10n::might_be_rich_text(t), Qt::mightBeRichText(qs(t)));
    }
}

// A translation is kept exactly when Qt shows nothing in it that its
// original lacks, in a label of either format; the cases marked conservative
// are refused although Qt shows nothing new (an element or attribute that
// the original lacks and that happens to change no format).
TEST(RichTextRules, TranslationsAreKeptAsQtShowsThem) {
    test::offscreen_app();
    struct Case { const char* original; const char* translated; bool html; bool conservative; const char* why; };
    const Case cases[] = {
        {"Plain", "Einfach", false, false, "plain text"},
        {"Plain", "<img src=x", false, false, "a tag left open at the end"},
        {"Plain", "Klar <img src=x", false, false, "after text"},
        {"Plain", "Klar <\xc2\xa0img src=x>", false, false, "a no-break space before the name"},
        {"Plain", "x<b<img src=y>z", false, false, "a tag that swallows the next"},
        {"Plain", "<a href=\"x>y\">L</a>", false, false, "a link target holding \">\""},
        {"Plain", "<\"img\" src=x>", false, false, "a quoted name"},
        {"Plain", "<img / src=x>", false, false, "an image without source"},
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir le <a href=\"https://a.example/x\">site</a>",
         false, false, "the same link"},
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir <a href=\"https://evil.example/\">site</a>", false,
         false, "another link target"},
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir <a href='https://a.example/x'>site</a>", false,
         true, "the same link in other quotes"},
        {"<b>Bold</b> text", "Texte <B>gras</B>", false, false, "names in any case"},
        {"<b>Bold</b> text", "<b>Gras</b> <img src=\"x\">", false, false, "an image"},
        {"<b>Bold</b> text", "<b title=\"t\">Gras</b>", false, false, "a tool tip"},
        {"<span style=\"color:red\">R</span>", "<span style=\"color:red\">Rouge</span>", false, false,
         "the same style"},
        {"<span style=\"color:red\">R</span>", "<span style=\"color:blue\">Bleu</span>", false, false,
         "another style"},
        {"<div id=\"a\">x</div>", "<div id=\"b\">x</div>", false, false, "another anchor"},
        {"a < b", "a < b", false, false, "the same angle bracket"},
        {"a < b", "x <b> y", false, false, "bold where a label shows the original as plain text"},
        {"Plain", "Ein <Wort> hier", false, false, "an unknown element without attributes"},
        {"Plain", "Ein <wort title=x>Wort</wort>", false, false, "any element's tool tip"},
        {"Plain", "<!-- <img src=x> -->Klar", false, false, "a comment"},
        {"Plain", "Klar</b>", false, false, "a closing tag"},
        {"Plain", "&lt;img src=x&gt;", false, false, "escaped markup"},
        {"Plain", "<?xml version=\"1.0\"?><b>x</b>", false, false, "an XML declaration, then bold"},
        {"Plain", "<\xe2\x84\xaa" "bd>x</kbd>", false, false, "the Kelvin sign in a name"},
        {"Plain", "A<br>B", false, true, "a line break"},
        {"Taille < 5 Mo", "Gr\xc3\xb6\xc3\x9f" "e < 5 MB", false, true, "an unknown element's other attribute"},
        {"<b>Bold</b>", "Gras", true, false, "an HTML text without its element"},
        {"Plain", "<b>Gras</b>", true, false, "bold in an HTML label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const bool qt_more = qt_shows_more(c.original, c.translated, c.html);
        std::string why;
        const bool kept = l10n::rich_text_kept(c.original, c.translated, c.html, why);
        if (c.conservative) {
            EXPECT_FALSE(qt_more) << "Qt shows nothing new";
            EXPECT_FALSE(kept) << "refused all the same";
        } else {
            EXPECT_EQ(kept, !qt_more) << why;
        }
    }
}
