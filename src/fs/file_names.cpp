/*
 * Turns text into file names under several rules, and builds temporary and numbered names beside a
 * given path. make_valid_file_name_ex filters and cuts in UTF-16 units, converts the result to
 * UTF-8 and then cuts it again in bytes, since a limit in units does not bound the bytes. The byte
 * cuts rest on utf8_cut_bytes, which the temporary and numbered names use as well.
 * make_unique_file_name also asks file_exists about its candidates, unless told not to.
 */
#include "fs/file_names.h"

#include <cstdio>
#include <limits>

#include "base/exception.h"
#include "base/utf16.h"
#include "fs/node_info.h"
#include "fs/path_text.h"

namespace orvid::fs {

namespace {

bool valid_long_char(char16_t c) {
    if (c < 0x20) return false;
    switch (c) {
        case u'"': case u'*': case u'<': case u'>': case u'?': case u'|': case u'\\': case u'/': case u':':
        case u';':
            return false;
        default:
            return true;
    }
}

// Rotates the hash left by 5 bits before mixing in each unit, then folds the upper half onto the
// lower: "ab" goes from 0x61 to 0xC20 ^ 0x62 = 0xC42 and gives "0C42". The short rules count on
// exactly four characters.
std::u16string name_hash(const std::u16string& name) {
    uint32_t h = 0;
    for (char16_t c : name) h = ((h << 5) | (h >> 27)) ^ c;
    const uint32_t v = (h & 0xFFFF) ^ (h >> 16);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return base::utf8_to_utf16(buf);
}

char16_t restricted(char16_t c) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || c == u'_') return c;
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    return u'_';
}

// The restricted conversion of the first n units with the dot rule; mark is
// the position of the dot kept (npos when none).
std::u16string convert(const std::u16string& s, size_t n, bool no_extension, size_t& mark) {
    mark = std::u16string::npos;
    std::u16string out;
    n = std::min(n, s.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c != u'.') {
            out.push_back(restricted(c));
            continue;
        }
        if (no_extension || i == 0 || i == n - 1) {
            out.push_back(u'_');
            continue;
        }
        // The last inner dot is the one that stays, so one kept earlier is turned back: "a.b.c"
        // becomes "A_B.C" with mark 3. mark can index out because each unit read adds exactly one.
        if (mark != std::u16string::npos) out[mark] = u'_';
        mark = i;
        out.push_back(u'.');
    }
    return out;
}

bool high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The first n units of s, one less where the cut would part a surrogate pair.
std::u16string whole_units(const std::u16string& s, size_t at, size_t n) {
    n = std::min(n, s.size() - at);
    if (n > 0 && high_surrogate(s[at + n - 1])) --n;
    return s.substr(at, n);
}

std::u16string keep_ext_cut(const std::u16string& s, size_t max, size_t mark) {
    if (s.size() <= max) return s;
    if (mark == std::u16string::npos) return whole_units(s, 0, max);
    // An extension over half of max is halved until it fits, which leaves room for the stem. With
    // max 31, a name of 40 units with its dot at 36 has e = 3 and head = 27, so 27 + 1 + 3 = 31;
    // an extension of 40 units shrinks to 20, then 10.
    size_t e = s.size() - mark - 1;
    while (e > max / 2) e /= 2;
    const size_t head = max >= e + 1 ? max - e - 1 : 0;
    return whole_units(s, 0, std::min(mark, head)) + u"." + whole_units(s, mark + 1, e);
}

// A name whose characters fit the rule may still not fit the file system:
// 250 characters of CJK text are 750 bytes. The cut in bytes keeps whole
// characters, and the extension after the dot at mark (npos: none) as the
// character cut does.
std::string fit_name_bytes(const std::string& name, size_t mark) {
    if (name.size() <= kMaxFileNameBytes) return name;
    if (mark == std::string::npos) return utf8_cut_bytes(name, kMaxFileNameBytes);
    std::string ext = name.substr(mark + 1);
    while (ext.size() > kMaxFileNameBytes / 2) ext = utf8_cut_bytes(ext, ext.size() / 2);
    // The 1 is for the dot: with "mp4" the part before it gets 255 - 3 - 1 = 251 bytes.
    return utf8_cut_bytes(name.substr(0, mark), kMaxFileNameBytes - ext.size() - 1) + "." + ext;
}

size_t last_dot_mark(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    return dot == 0 ? std::string::npos : dot;
}

}  // namespace

// no_extension matters to fnk_8_3 and fnk_31, replacement to fnk_long and fnk_110, and max_length
// to fnk_long alone.
std::string make_valid_file_name_ex(const std::string& name, bool no_extension, EFileNameKind kind,
                                    char16_t replacement, int32_t max_length, bool& changed) {
    const std::u16string s = base::utf8_to_utf16(name);
    std::u16string out;
    switch (kind) {
        case fnk_long:
        case fnk_110: {
            for (char16_t c : s) {
                if (kind == fnk_long && max_length > 0 && out.size() >= static_cast<size_t>(max_length)) {
                    // Never half a character: a cut between the two units of
                    // a pair drops the first one too.
                    if (!out.empty() && high_surrogate(out.back())) out.pop_back();
                    changed = true;
                    break;
                }
                if (valid_long_char(c)) out.push_back(c);
                else {
                    changed = true;
                    if (replacement != 0) out.push_back(replacement);
                }
            }
            if (kind == fnk_110) {
                const auto dot = out.find_last_of(u'.');
                const size_t mark = (dot == std::u16string::npos || dot == 0) ? std::u16string::npos : dot;
                const std::u16string cut = keep_ext_cut(out, 110, mark);
                if (cut != out) changed = true;
                out = cut;
            }
            break;
        }
        case fnk_short_path:
            // Returns at once, so the byte cut below is not applied and changed stays as it was.
            return get_short_path_name(name);
        case fnk_8_3: {
            size_t mark;
            if (no_extension) {
                if (s.size() <= 8) out = convert(s, s.size(), true, mark);
                else {
                    // Four converted characters and four hash digits make eight. The hash is of
                    // the name as given, so names that the conversion makes alike can still come
                    // out different.
                    out = convert(s, 4, true, mark) + name_hash(s);
                    changed = true;
                }
                break;
            }
            out = convert(s, s.size(), false, mark);
            if (mark == std::u16string::npos) {
                if (out.size() > 8) {
                    out = out.substr(0, 4) + name_hash(s);
                    changed = true;
                }
            } else if (mark > 8 || out.size() - mark - 1 > 3) {
                // One part too long shortens the name as a whole: "holiday pictures.jpeg" has its
                // dot at 16 and becomes "HOLI", four hash digits and ".JPE". A stem under four
                // characters is taken whole, as "ABC" from "abc.jpeg".
                out = out.substr(0, std::min<size_t>(mark, 4)) + name_hash(s) + u"." + out.substr(mark + 1, 3);
                changed = true;
            }
            break;
        }
        case fnk_31: {
            size_t mark;
            if (no_extension) {
                if (s.size() <= 31) out = convert(s, s.size(), true, mark);
                else {
                    out = convert(s, 27, true, mark) + name_hash(s);
                    changed = true;
                }
                break;
            }
            out = convert(s, s.size(), false, mark);
            const std::u16string cut = keep_ext_cut(out, 31, mark);
            if (cut.size() != out.size()) changed = true;
            out = cut;
            break;
        }
        default:
            return {};
    }
    const std::string text = base::utf16_to_utf8(out);
    // The rules count UTF-16 units; the file system counts bytes.
    const std::string fitted = fit_name_bytes(text, kind == fnk_110 ? last_dot_mark(text) : std::string::npos);
    if (fitted.size() != text.size()) changed = true;
    return fitted;
}

std::string make_valid_file_name(const std::string& name, bool no_extension, EFileNameKind kind,
                                 char16_t replacement, int32_t max_length) {
    bool changed = false;
    return make_valid_file_name_ex(name, no_extension, kind, replacement, max_length, changed);
}

std::string utf8_cut_bytes(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // For "aé" (61 C3 A9) and a limit of 2, end starts on A9, steps back to C3, and "a" is left.
    // text[end] is in range because the text is longer than max_bytes.
    size_t end = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the lead byte, which
    // then starts a character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string sibling_temp_path(const std::string& path, const std::string& prefix, const std::string& suffix) {
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t fixed = prefix.size() + suffix.size();
    // "." and ".x7Kq2b9A.part" take 15 bytes and leave 240 for the name. The folder is not
    // counted, as the limit holds for one entry.
    const size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
    return path.substr(0, start) + prefix + utf8_cut_bytes(path.substr(start), room) + suffix;
}

namespace {

// name (no folder) with text inserted before the extension, the part before
// the insertion cut so that the whole fits kMaxFileNameBytes.
std::string fitted_insert(const std::string& head, const std::string& text, const std::string& tail) {
    const size_t fixed = text.size() + tail.size();
    if (head.size() + fixed <= kMaxFileNameBytes || fixed >= kMaxFileNameBytes) return head + text + tail;
    // A head of 252 bytes with "(1)" and ".mp4" is cut to 255 - 7 = 248.
    return utf8_cut_bytes(head, kMaxFileNameBytes - fixed) + text + tail;
}

}  // namespace

std::string make_unique_file_name(const std::string& path, bool no_check) {
    std::string folder, name;
    split_file_path(path, folder, name, true);
    // "<head>(<digits>).<ext>" on the file name alone: the shortest head that
    // is followed by a number in parentheses and then a dot.
    size_t open = std::string::npos, close = std::string::npos;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '(') continue;
        size_t j = i + 1;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        // At least one digit and a dot right after the parenthesis are required, so "clip(7)" and
        // "clip().mp4" are numbered afresh, as "clip(7)(1)" and "clip()(1).mp4".
        if (j > i + 1 && j + 1 < name.size() && name[j] == ')' && name[j + 1] == '.') {
            open = i;
            close = j;
            break;
        }
    }
    std::string result;
    if (open != std::string::npos) {
        const std::string digits = name.substr(open + 1, close - open - 1);
        uint64_t n = 0;
        for (char c : digits) {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Tested before multiplying, so that n * 10 + d stays within the signed 64-bit
            // maximum.
            if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10)
                throw base::EConvertError("'" + digits + "' is not a valid integer value");
            n = n * 10 + d;
        }
        const std::string head = name.substr(0, open + 1), tail = name.substr(close);
        do {
            if (n == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw base::EConvertError("'" + digits + "' is not a valid integer value");
            ++n;
            // The opening parenthesis is taken off head and put back with the number, so a cut of
            // a long head cannot remove it; tail starts at the closing one. Leading zeros are
            // lost: "clip(007).mp4" gives "clip(8).mp4".
            result = folder + fitted_insert(head.substr(0, open), "(" + std::to_string(n), tail);
        } while (!no_check && file_exists(result, true));
        return result;
    }
    uint64_t n = 0;
    do {
        ++n;
        const size_t dot = name.rfind('.');
        // Splits at the last dot, wherever it is: "a.tar.gz" gives "a.tar(1).gz" and ".profile"
        // gives "(1).profile".
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
        result = folder + fitted_insert(stem, "(" + std::to_string(n) + ")", ext);
    } while (!no_check && file_exists(result, true));
    return result;
}

}  // namespace orvid::fs
