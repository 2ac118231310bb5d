// src/l10n/rich_text_rules.cpp
#include "l10n/rich_text_rules.h"

#include <algorithm>
#include <array>

#include "base/utf16.h"

namespace orvid::l10n {

namespace {

// The elements Qt's rich-text reader knows ("qt" stands for the body).
constexpr std::array<std::u16string_view, 59> kElements{
    u"a",     u"address", u"b",     u"big",    u"blockquote", u"body",   u"br",    u"caption", u"center", u"cite",
    u"code",  u"dd",      u"dfn",   u"div",    u"dl",         u"dt",     u"em",    u"font",    u"h1",     u"h2",
    u"h3",    u"h4",      u"h5",    u"h6",     u"head",       u"hr",     u"html",  u"i",       u"img",    u"kbd",
    u"li",    u"link",    u"meta",  u"nobr",   u"ol",         u"p",      u"pre",   u"qt",      u"s",      u"samp",
    u"script", u"small",  u"span",  u"strong", u"style",      u"sub",    u"sup",   u"table",   u"tbody",  u"td",
    u"tfoot", u"th",      u"thead", u"title",  u"tr",         u"tt",     u"u",     u"ul",      u"var"};

bool known_element(std::u16string_view name) {
    return std::find(kElements.begin(), kElements.end(), name) != kElements.end();
}

// Qt's white space (QChar::isSpace): the ASCII blanks and line breaks, NEL,
// NBSP and the Unicode space, line and paragraph separators.
bool is_space(char16_t c) {
    if (c == 0x20 || (c >= 0x09 && c <= 0x0d)) return true;
    if (c < 0x80) return false;
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_ascii_alnum(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

char16_t lower_ascii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

std::u16string lower_ascii(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = lower_ascii(c);
    return r;
}

// Letters outside ASCII whose lower case is an ASCII letter (the Kelvin sign
// and the capital I with dot above): a tag name written with them may name a
// known element.
bool lowers_to_ascii(char16_t c) { return c == 0x212a || c == 0x130; }

// The reader, walking one text as Qt's does, keeping only the elements.
class Reader {
public:
    explicit Reader(std::u16string_view t) : t_(t) {}

    std::vector<TRichTextElement> read() {
        while (pos_ < t_.size())
            if (t_[pos_++] == u'<') tag();
        return std::move(out_);
    }

private:
    bool at(char16_t c, size_t ahead = 0) const { return pos_ + ahead < t_.size() && t_[pos_ + ahead] == c; }

    void eat_space() {
        // The paragraph separator stays: the reader keeps it as text.
        while (pos_ < t_.size() && is_space(t_[pos_]) && t_[pos_] != 0x2029) ++pos_;
    }

    // After "<".
    void tag() {
        eat_space();
        if (at(u'!')) {
            ++pos_;
            if (at(u'-') && at(u'-', 1)) {
                pos_ += 2;
                const size_t end = t_.find(u"-->", pos_);
                pos_ = end == std::u16string_view::npos ? t_.size() : end + 3;
            } else {
                skip_past(u'>');
            }
            return;
        }
        if (at(u'/')) {
            ++pos_;
            word();
            skip_past(u'>');
            return;
        }
        TRichTextElement e;
        e.name = lower_ascii(word());
        if (pos_ < t_.size() && is_space(t_[pos_])) attributes(e);
        // The rest of the tag, up to ">" or the end of the text, is passed over.
        while (pos_ < t_.size() && t_[pos_] != u'>') ++pos_;
        ++pos_;
        if (e.name == u"style") {
            const size_t end = std::min(t_.find(u'<', std::min(pos_, t_.size())), t_.size());
            if (pos_ < end) e.style_sheet = std::u16string(t_.substr(pos_, end - pos_));
        }
        out_.push_back(std::move(e));
    }

    void skip_past(char16_t c) {
        while (pos_ < t_.size())
            if (t_[pos_++] == c) break;
    }

    void attributes(TRichTextElement& e) {
        while (pos_ < t_.size()) {
            eat_space();
            if (at(u'>') || at(u'/')) break;
            std::u16string key = lower_ascii(word());
            if (key.empty()) break;
            std::u16string value = u"1";
            eat_space();
            if (at(u'=')) {
                ++pos_;
                eat_space();
                const char16_t quote = at(u'"') ? u'"' : at(u'\'') ? u'\'' : 0;
                const std::u16string text = word();
                if (text.empty()) continue;
                value = quote ? std::u16string(1, quote) + text : text;
            }
            e.attributes.emplace_back(std::move(key), std::move(value));
        }
    }

    // One word, possibly quoted, as written (its entities are not decoded:
    // two words written alike read alike).
    std::u16string word() {
        const size_t start = pos_;
        if (at(u'"')) {
            ++pos_;
            const size_t end = t_.find(u'"', pos_);
            pos_ = end == std::u16string_view::npos ? t_.size() : end + 1;
            return std::u16string(t_.substr(start + 1, (end == std::u16string_view::npos ? t_.size() : end) - start - 1));
        }
        if (at(u'\'')) {
            // A quote after a backslash is part of the word.
            ++pos_;
            while (pos_ < t_.size()) {
                const char16_t c = t_[pos_++];
                if (c == u'\'' && t_[pos_ - 2] != u'\\')
                    return std::u16string(t_.substr(start + 1, pos_ - 1 - start - 1));
            }
            return std::u16string(t_.substr(start + 1));
        }
        while (pos_ < t_.size()) {
            const char16_t c = t_[pos_];
            if (c == u'>' || (c == u'/' && at(u'>', 1)) || c == u'<' || c == u'=' || is_space(c)) break;
            ++pos_;
        }
        return std::u16string(t_.substr(start, pos_ - start));
    }

    std::u16string_view t_;
    size_t pos_ = 0;
    std::vector<TRichTextElement> out_;
};

bool might_be_rich(std::u16string_view t) {
    if (t.empty()) return false;
    size_t start = 0;
    while (start < t.size() && is_space(t[start])) ++start;
    // A leading "<?xml ... ?>" (XHTML) is passed over.
    if (t.substr(start, 5) == u"<?xml") {
        while (start < t.size()) {
            if (t[start] == u'?' && start + 2 < t.size() && t[start + 1] == u'>') {
                start += 2;
                break;
            }
            ++start;
        }
        while (start < t.size() && is_space(t[start])) ++start;
    }
    if (lower_ascii(t.substr(start, 5)) == u"<!doc") return true;
    size_t open = start;
    while (open < t.size() && t[open] != u'<' && t[open] != u'\n') {
        if (t[open] == u'&' && t.substr(open + 1, 3) == u"lt;") return true;
        ++open;
    }
    if (open >= t.size() || t[open] != u'<') return false;
    const size_t close = t.find(u'>', open);
    if (close == std::u16string_view::npos) return false;
    std::u16string tag;
    for (size_t i = open + 1; i < close; ++i) {
        const char16_t c = t[i];
        if (is_ascii_alnum(c)) {
            tag += lower_ascii(c);
        } else if (lowers_to_ascii(c)) {
            tag += c == 0x212a ? u'k' : u'i';
        } else if (!tag.empty() && is_space(c)) {
            break;
        } else if (!tag.empty() && c == u'/' && i + 1 == close) {
            break;
        } else if (!is_space(c) && (!tag.empty() || c != u'!')) {
            // Not a tag; other letters and digits outside ASCII name no
            // element either.
            return false;
        }
    }
    return known_element(tag);
}

std::string utf8(std::u16string_view s) { return base::utf16_to_utf8(s); }

}  // namespace

bool TRichTextElement::shows() const {
    if (!attributes.empty() || known_element(name)) return true;
    return std::any_of(name.begin(), name.end(), [](char16_t c) { return c >= 0x80 || c == u'&'; });
}

bool might_be_rich_text(std::string_view text) { return might_be_rich(base::utf8_to_utf16(text)); }

std::vector<TRichTextElement> rich_text_elements(std::string_view text) {
    const std::u16string t = base::utf8_to_utf16(text);
    return Reader(t).read();
}

bool rich_text_kept(std::string_view original, std::string_view translated, bool original_rich, std::string& why) {
    why.clear();
    const auto mine = rich_text_elements(original);
    bool shows_any = false;
    for (const auto& e : rich_text_elements(translated)) {
        if (!e.shows()) continue;
        shows_any = true;
        if (std::find(mine.begin(), mine.end(), e) == mine.end()) {
            why = "it holds the element <" + utf8(e.name) + (e.attributes.empty() ? "" : " ...") +
                  "> its original has not";
            return false;
        }
    }
    // A label of the automatic format shows a plain original as it is: the
    // translation must not become rich text there.
    if (shows_any && !original_rich && !might_be_rich_text(original) && might_be_rich_text(translated)) {
        why = "it is read as rich text where its original is plain text";
        return false;
    }
    return true;
}

}  // namespace orvid::l10n
