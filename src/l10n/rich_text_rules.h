// src/l10n/rich_text_rules.h
#pragma once
// How the program's labels read a text: whether a label that chooses the text
// format by itself (Qt's automatic format) takes it as rich text, and which
// elements Qt's rich-text reader makes of it when it does. This layer has no
// Qt; the rules are Qt's, written out so that a translation is judged where
// it is applied, and the GUI tests hold them against Qt's own reading.
//
// The reader of rich text takes every "<" as the start of a tag: the name
// runs to a blank, "=", "<", ">" or "/>"; attributes follow only after a
// blank; the tag ends at the next ">" or, when there is none, at the end of
// the text (so "<img src=x" is an image). "<!--" opens a comment up to "-->",
// other "<!" declarations and closing tags show nothing.
//
// Reentrant; no state.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvid::l10n {

// One element the reader makes, as written: its name (ASCII letters in lower
// case) and its attributes in order, each as its name (the same case rule)
// and its value as written, with the quote it stands in (0, '"' or '\'');
// an attribute without a value stands as the unquoted "1", one with an empty
// value is left out, as the reader does. A style element also carries the
// style sheet text that follows it.
struct TRichTextElement {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;  // value: quote + text
    std::u16string style_sheet;
    // Whether it can change what is shown: an element the reader knows (or
    // may know: a name with characters outside ASCII or an entity), or any
    // element with an attribute (the style, title, id, alignment and
    // direction of every element are applied). An unknown element without
    // attributes only hides the text of its tag.
    bool shows() const;
    bool operator==(const TRichTextElement&) const = default;
};

// Whether a label of the automatic text format shows text as rich text
// (Qt::mightBeRichText): a document type, "&lt;" before the first line
// break, or a first tag of that line that names an element the reader knows.
bool might_be_rich_text(std::string_view text);

// The elements (opening tags) the rich-text reader makes of text, in order.
std::vector<TRichTextElement> rich_text_elements(std::string_view text);

// Whether translated may be shown where original is shown, whatever the label
// does with them (rich text always, the automatic format, or plain text): Qt
// shows no element, attribute or link target in it that the original lacks.
// original_rich: the original is shown as rich text whatever it holds (an
// HTML text, which HTML labels show). On a refusal, why says what is wrong.
bool rich_text_kept(std::string_view original, std::string_view translated, bool original_rich, std::string& why);

}  // namespace orvid::l10n
