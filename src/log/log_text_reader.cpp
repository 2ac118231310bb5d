// src/log/log_text_reader.cpp
// Reading a text log file (as the text log dispatcher writes it) back into a
// tree of groups and events.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/fast_runtime.h"
#include "base/stream_helper.h"
#include "base/utf16.h"
#include "log/log_objects.h"

namespace orvid::log {

namespace {

// Picks the encoding from the byte order mark: FF FE is UTF-16 little endian, FE FF is big endian,
// and anything else is read as UTF-8, with a leading EF BB BF dropped. In the UTF-16 cases the
// halving drops an odd last byte: FF FE 41 00 0D gives the single unit 0x41.
std::u16string decode_text(const base::TBytes& b) {
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        std::u16string u((b.size() - 2) / 2, u'\0');
        for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(b[2 + 2 * i] | (b[3 + 2 * i] << 8));
        return u;
    }
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        std::u16string u((b.size() - 2) / 2, u'\0');
        for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>((b[2 + 2 * i] << 8) | b[3 + 2 * i]);
        return u;
    }
    size_t skip = b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
    return base::utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(b.data()) + skip, b.size() - skip));
}

// Only space and tab count here, because this test on a line's first character tells a
// continuation line from the start of an event.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Strips every character up to and including the space, so control characters go too, which is
// wider than is_blank.
std::u16string trim(std::u16string_view s) {
    size_t a = 0, e = s.size();
    while (a < e && s[a] <= u' ') ++a;
    while (e > a && s[e - 1] <= u' ') --e;
    return std::u16string(s.substr(a, e - a));
}

// Folds ASCII letters only; other characters must match exactly.
char16_t lower16(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// An empty prefix matches every text, so a caller that searches by prefix has to rule out the
// empty one first.
bool starts_with_ci(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower16(s[i]) != lower16(prefix[i])) return false;
    return true;
}

// Undoes quoting by apostrophes, where a doubled one stands for one: 'it''s' becomes it's. Text
// without an apostrophe at both ends comes back unchanged, and the length test keeps a lone
// apostrophe from counting as both ends.
std::string unquote_apostrophes(std::string s) {
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
        s = s.substr(1, s.size() - 2);
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            out += s[i];
            if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
        }
        return out;
    }
    return s;
}

// One field of the event header line: where its tag stands in the template, and where its value
// starts in a written line. item keeps nb_info_items when the name equals no known tag.
struct THeaderPlaceholder {
    Log_info_item item = nb_info_items;
    std::string name;
    int32_t pos_in_template = 0;
    int32_t pos_in_header = 0;
};

// A run of decimal digits as a non-negative int; false for anything else,
// including a value too large for an int (the texts come from the file).
bool parse_digits(const std::string& s, int& v) {
    if (s.empty()) return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        // Checked after each digit, so n never exceeds the int range by more than one digit and
        // the 64-bit sum cannot overflow. v is written only on success, so a caller's default
        // survives a failure.
        if (n > std::numeric_limits<int>::max()) return false;
    }
    v = static_cast<int>(n);
    return true;
}

}  // namespace

// Works in passes: decode and split the stream, read the settings from the ":key=value" lines,
// derive a base time and the header columns, put the event lines in oldest-first order, then
// rebuild the tree by indentation. The group id is replaced even when the load then fails. A
// header layout that can't be handled raises std::runtime_error at the first event line.
bool TLogGroup::LoadFromText(base::Stream& pstream, std::string_view aName) {
    {
        std::unique_lock l(FMrew);
        Nmgroup_id = std::string(aName);
    }
    base::TBytes bytes(static_cast<size_t>(std::max<int64_t>(0, pstream.size() - pstream.position())));
    if (!bytes.empty()) bytes.resize(static_cast<size_t>(base::read_block(pstream, bytes.data(), static_cast<int64_t>(bytes.size()))));
    const std::u16string all = decode_text(bytes);
    std::vector<std::u16string> lines;
    {
        size_t i = 0;
        // Splits at line feeds and drops a carriage return before them. A final line feed adds no
        // empty line, since i then equals the size and the loop ends.
        while (i < all.size()) {
            size_t j = all.find(u'\n', i);
            if (j == std::u16string::npos) j = all.size();
            std::u16string line = all.substr(i, j - i);
            if (!line.empty() && line.back() == u'\r') line.pop_back();
            lines.push_back(std::move(line));
            i = j + 1;
        }
    }
    // The first line that starts with the key wins, whatever its letter case. A missing key and an
    // empty value both give an empty string.
    auto value_of = [&](std::string_view key) -> std::string {
        const std::u16string k = base::utf8_to_utf16(std::string(key) + "=");
        for (const auto& l : lines)
            if (starts_with_ci(l, k)) return base::utf16_to_utf8(std::u16string_view(l).substr(k.size()));
        return {};
    };

    std::string log_path = unquote_apostrophes(value_of(":std_log"));
    if (log_path.empty()) log_path = unquote_apostrophes(value_of(":crash_log"));
    // Without either path setting the text isn't in this format. The stream was consumed above, so
    // it is rewound before the other reader gets it.
    if (log_path.empty()) {
        pstream.seek(0, base::SeekOrigin::Begin);
        return LegacyLoadFromText(pstream);
    }
    const bool newest_first = value_of(":most_recent") == "first";
    const std::string tmpl = unquote_apostrophes(value_of(":event_header"));
    LogFormatSettings fs;
    // Double quotes are removed from the value; a missing or empty setting leaves the default in
    // fs.
    auto fmt_of = [&](const char* key, std::string& dst) {
        std::string v = value_of(key);
        std::erase(v, '"');
        if (!v.empty()) dst = v;
    };
    fmt_of(":LongDateFormat", fs.LongDateFormat);
    fmt_of(":ShortDateFormat", fs.ShortDateFormat);
    fmt_of(":LongTimeFormat", fs.LongTimeFormat);
    fmt_of(":ShortTimeFormat", fs.ShortTimeFormat);
    int unit = kDefaultGroupIndent;
    {
        int v;
        if (parse_digits(value_of(":group_indent"), v)) unit = v;
    }

    // Base time: the group's own, with the date and time of the file name.
    double base_time = when();
    {
        std::vector<std::string> parts;
        size_t i = 0;
        // Splits the path at its dots and leaves out empty parts. The <= is harmless at the end: i
        // then moves past the size and the loop stops.
        while (i <= log_path.size()) {
            size_t j = log_path.find('.', i);
            if (j == std::string::npos) j = log_path.size();
            if (j > i) parts.push_back(log_path.substr(i, j - i));
            i = j + 1;
        }
        if (parts.size() >= 4) {
            // The parts are counted from the end, so dots earlier in the path don't matter. For
            // app.20240131.235959.123.log the "log" part is stepped over, idx is 3, and the date
            // is parts[1], the time parts[2] and the milliseconds parts[3].
            size_t idx = parts.size() - 1;
            std::string last = parts[idx];
            for (auto& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (last == "log") --idx;
            if (idx >= 2) {
                const std::string& d = parts[idx - 2];
                int y, m, dd;
                double date;
                // The whole part of a time is the day and the fraction the time of day, so a valid
                // date replaces only the day, and the time below only the fraction. Either may be
                // missing without spoiling the other.
                if (d.size() == 8 && parse_digits(d.substr(0, 4), y) && parse_digits(d.substr(4, 2), m) &&
                    parse_digits(d.substr(6, 2), dd) && try_encode_date(y, m, dd, date))
                    base_time = date + (base_time - std::floor(base_time));
                const std::string& t = parts[idx - 1];
                int h, n, s, ms = 0;
                double tod;
                if (t.size() == 6 && parse_digits(t.substr(0, 2), h) && parse_digits(t.substr(2, 2), n) &&
                    parse_digits(t.substr(4, 2), s)) {
                    // Unusable milliseconds count as 0 and don't reject the time.
                    if (!parse_digits(parts[idx], ms) || ms > 999) ms = 0;
                    if (try_encode_time(h, n, s, ms, tod)) base_time = std::floor(base_time) + tod;
                }
            }
        }
    }

    // Template layout.
    std::vector<THeaderPlaceholder> holders;
    {
        const auto& tags = log_tag_texts();
        size_t i = 0, search_from = 0;
        int32_t width_sum = 0, len_sum = 0;
        while (i < tmpl.size()) {
            if (tmpl[i] == ' ' || tmpl[i] == '\'') {
                ++i;
                continue;
            }
            size_t j;
            // A tag in braces runs to its closing brace and may contain spaces; other text ends at
            // a space or apostrophe. Without a closing brace the tag takes the rest of the
            // template.
            if (tmpl[i] == '{') {
                j = tmpl.find('}', i);
                j = j == std::string::npos ? tmpl.size() : j + 1;
            } else {
                j = tmpl.find_first_of(" '", i);
                if (j == std::string::npos) j = tmpl.size();
            }
            THeaderPlaceholder ph;
            ph.name = tmpl.substr(i, j - i);
            for (int t = 0; t < nb_info_items; ++t)
                if (tags[t] == ph.name) ph.item = static_cast<Log_info_item>(t);
            // The search starts behind the previous placeholder, so a tag used twice gets two
            // positions.
            const size_t at = tmpl.find(ph.name, search_from);
            ph.pos_in_template = static_cast<int32_t>(at);
            search_from = at + ph.name.size();
            // Each earlier placeholder shifts this one by its printed width less the length of its
            // name. If a 3-character name at 0 prints 12 wide, a second one at template position 4
            // starts at 4 + 12 - 3 = 13 in the line.
            ph.pos_in_header = ph.pos_in_template + width_sum - len_sum;
            width_sum += kLogItemFmt[ph.item].width;
            len_sum += static_cast<int32_t>(ph.name.size());
            holders.push_back(ph);
            i = j;
        }
    }

    // The lines that hold events, oldest first, each with its continuation lines.
    std::vector<const std::u16string*> collected;
    // Settings lines and blank lines hold no event. What passes is never empty, which the later
    // reads of a line's first character rely on.
    auto skipped = [](const std::u16string& l) { return (!l.empty() && l[0] == u':') || trim(l).empty(); };
    if (!newest_first) {
        for (const auto& l : lines)
            if (!skipped(l)) collected.push_back(&l);
    } else {
        // Walks up from the last line in blocks, each an event line and the continuation lines
        // below it. Blocks are reversed but the lines inside keep their order: B, " b2", A becomes
        // A, B, " b2". An empty line also ends a block, as its [0] reads the terminator, which is
        // not blank.
        int end = static_cast<int>(lines.size()) - 1;
        while (end >= 0) {
            if (skipped(lines[static_cast<size_t>(end)])) {
                --end;
                continue;
            }
            int start = end;
            while (start > 0 && is_blank(lines[static_cast<size_t>(start)][0])) --start;
            for (int k = start; k <= end; ++k)
                if (!skipped(lines[static_cast<size_t>(k)])) collected.push_back(&lines[static_cast<size_t>(k)]);
            end = start - 1;
        }
    }

    ILogGroupPtr me = self_group();
    ILogGroupPtr current = me;
    ILogEventPtr last;
    // The indent limit grows with the depth times a unit read from the file:
    // kept in 64 bits so that no unit can overflow it.
    int64_t limit = 0;
    const int my_depth = depth();
    double t = base_time;
    // One millisecond as a fraction of a day, the unit of t.
    const double one_ms = 1.0 / 86400000.0;
    size_t li = 0;
    while (li < collected.size()) {
        const std::u16string& line = *collected[li++];
        if (is_blank(line[0])) {
            // A continuation line with no event before it: nothing to attach to.
            continue;
        }
        // Moves the time on for each event, so that lines without a readable time still follow one
        // another.
        t += one_ms;
        Tlog_kind kind = LK_DEBUG;
        int32_t header_end = 0;
        for (const auto& ph : holders) {
            if (ph.pos_in_header < 0) throw std::runtime_error("ToDo: handle arbitrary sized header (pos_in_header < 0");
            const int32_t width = kLogItemFmt[ph.item].width;
            if (width <= 0) throw std::runtime_error("ToDo: xli.width = 0 in header, arbitrary size");
            if (ph.item != lii_time && ph.item != lii_type) throw std::runtime_error("ToDo");
            // A line too short to reach this column gives an empty field instead of an
            // out-of-range substr.
            std::u16string field = ph.pos_in_header < static_cast<int32_t>(line.size())
                                       ? line.substr(static_cast<size_t>(ph.pos_in_header), static_cast<size_t>(width))
                                       : std::u16string();
            if (ph.item == lii_type) {
                const std::u16string f = trim(field);
                kind = LK_DECORATION;
                if (!f.empty()) {
                    // The field may be a shortened name, so the first kind in enum order whose
                    // name begins with it is taken. An empty or unknown field leaves
                    // LK_DECORATION; LK_DEBUG stays only when the template has no type column.
                    for (int k = LK_DECORATION; k <= LK_UNDEFINED; ++k)
                        if (starts_with_ci(base::utf8_to_utf16(log_kind_name(static_cast<Tlog_kind>(k))), f)) {
                            kind = static_cast<Tlog_kind>(k);
                            break;
                        }
                }
            } else {
                double tod;
                if (parse_time(base::utf16_to_utf8(field), fs.LongTimeFormat, fs, tod)) t = std::floor(t) + tod;
                else t += one_ms;
            }
            header_end = ph.pos_in_header + width;
        }
        std::u16string rest = header_end < static_cast<int32_t>(line.size()) ? line.substr(static_cast<size_t>(header_end)) : u"";
        int indent = 0;
        while (indent < static_cast<int>(rest.size()) && rest[static_cast<size_t>(indent)] <= u' ') ++indent;
        rest = rest.substr(static_cast<size_t>(indent));

        // Less indentation than the open group's content needs means the group has ended: it is
        // committed, and its parent takes this line. This group is never left, whatever the
        // indentation.
        if (indent < limit && current != me) {
            current->commit();
            ILogGroupPtr up = current->parent();
            current = up ? up : me;
            limit -= unit;
        }
        if (kind == LK_GROUP) {
            auto g = TLogGroup::CreateDefered(t);
            current->item_add(g, true);
            current = g;
            last = g;
            // Read after item_add, because the depth depends on the parent. For a group one level
            // below this one and a unit of 2 the limit is (1 + 1) * 2 = 4: a following line
            // indented by 4 goes into it, one indented by 3 closes it and lowers the limit to 2.
            limit = static_cast<int64_t>(g->depth() - my_depth + 1) * unit;
        } else {
            auto e = TLogEvent::CreateDeferedAt(kind, t);
            // The text below goes to the item that item_add returns, which need not be e.
            last = current->item_add(e, true);
        }
        const std::string text = base::utf16_to_utf8(rest);
        // A check mark at the start becomes a boolean line: "[x] Done" adds "Done" with true, "[ ]
        // Done" with false.
        if (text.rfind("[ ]", 0) == 0 || text.rfind("[x]", 0) == 0) {
            std::string v = text.substr(3);
            while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.erase(v.begin());
            while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.pop_back();
            last->AddLogTextBool(v, text[1] == 'x');
        } else {
            last->AddLogText(text);
        }
        // Continuation lines become further text lines of the same event, before it is committed.
        // A repeat marker sets the count and duration instead.
        while (li < collected.size() && is_blank((*collected[li])[0])) {
            const std::u16string c = trim(*collected[li++]);
            if (c.rfind(u"^^^Repeated", 0) == 0) {
                // "^^^Repeated" has 11 characters, so the search for the count starts after the
                // separator. In "^^^Repeated 5 times" it stops at index 12, reads 5, and passes "
                // times" on as the duration text. A marker without digits is kept as plain text.
                size_t p = 12;
                while (p < c.size() && !(c[p] >= u'0' && c[p] <= u'9')) ++p;
                if (p >= c.size()) {
                    last->AddLogText(base::utf16_to_utf8(c));
                    continue;
                }
                // The count as fast_wcstol reads it: a run of digits too long
                // for 32 bits gives the largest count.
                const char16_t* start = c.c_str() + p;
                const char16_t* end = start;
                const int32_t n = base::fast_wcstol(start, &end, 10);
                p += static_cast<size_t>(end - start);
                last->set_repeat_duration(static_cast<uint32_t>(std::max(n, 0)),
                                          log_duration_from_text(base::utf16_to_utf8(c.substr(p))));
            } else {
                last->AddLogText(base::utf16_to_utf8(c));
            }
        }
        // A group just opened is not committed yet, since its children are still to come; that
        // happens when a less indented line closes it or at the end of the text.
        if (last != std::static_pointer_cast<ILogEvent>(current)) last->commit();
    }
    // No later line closes the group that is current at the end, so it is committed here; without
    // open child groups that is this group itself.
    current->commit();
    return true;
}

}  // namespace orvid::log
