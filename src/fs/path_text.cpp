/*
 * Takes paths apart and puts them together as text, with "/" as the one delimiter. path_kind
 * recognises the Windows forms (drive, UNC, "\\?\") and path_prefix_length turns that into a
 * prefix that splitting and normalizing step over. Splitting, joining and relative_path work on
 * lists of components, while normalize_path rewrites the text in one pass. The system is asked
 * only for must_exist checks and for the current directory; ".." is folded by text alone, so
 * symbolic links are not taken into account. No state is kept between calls.
 */
#include "fs/path_text.h"

#include "fs/node_info.h"
#include "platform/fs_node.h"

namespace orvid::fs {

namespace {

// substr clamps to the length of s, so an s shorter than p compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits a ";" list, trimming every part of characters up to U+0020 and
// dropping empty parts.
std::vector<std::string_view> split_list(std::string_view text) {
    // The parts are views into text, so the caller's string must outlive the returned list.
    std::vector<std::string_view> parts;
    size_t start = 0;
    // With "a;" the second round starts at 2, the size of the text, which substr still accepts; it
    // yields an empty part that is dropped. The last part sets start to size + 1, which ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && static_cast<unsigned char>(part.front()) <= 0x20) part.remove_prefix(1);
        while (!part.empty() && static_cast<unsigned char>(part.back()) <= 0x20) part.remove_suffix(1);
        if (!part.empty()) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// An empty side leaves the other as it is, and an absolute name replaces base: "/a" with "b" gives
// "/a/b", with "/b" gives "/b". A "/" is added only when base does not already end in one.
std::string join2(std::string_view base, std::string_view name) {
    if (base.empty()) return std::string(name);
    if (name.empty()) return std::string(base);
    if (is_absolute_path(name)) return std::string(name);
    std::string out(base);
    if (!is_path_delimiter(out.back())) out.push_back('/');
    out.append(name);
    return out;
}

// Index of the first character of the extension in path, or npos.
size_t ext_start(std::string_view path, bool last_only) {
    // The search is limited to the name after the last "/", so a dot in a folder name never
    // counts. For "v1.2/x.tar.gz" last_only finds ".gz", otherwise ".tar.gz". A leading dot counts
    // too: the extension of ".profile" is the whole name.
    size_t name_start = path.rfind('/');
    name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
    std::string_view name = path.substr(name_start);
    size_t dot = last_only ? name.rfind('.') : name.find('.');
    return dot == std::string_view::npos ? std::string_view::npos : name_start + dot;
}

}  // namespace

bool is_path_delimiter(char ch) { return ch == '/'; }

bool has_path_delimiter(std::string_view text) { return text.find('/') != std::string_view::npos; }

bool has_wildcards(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

EPathKind path_kind(std::string_view path) {
    if (path.empty()) return pathkind_relative;
    // The tests run from the longest shared start to the finer forms. Each kind is returned only
    // when the path is at least as long as its prefix (2, 4 or 8 characters), so callers can cut
    // off path_prefix_length characters without a bounds check.
    if (starts_with(path, "\\\\")) {
        if (path.size() < 4 || path.substr(2, 2) != "?\\") return pathkind_unc;
        if (path.size() > 7 && path.substr(4, 4) == "UNC\\") return pathkind_extended_unc;
        return pathkind_extended;
    }
    // "\dir" names a root only where "\" is a delimiter; here it is a name.
    if (path[0] == '/') return pathkind_rooted;
    // Any character before the ":" is accepted, not just a letter, so the name "a:b" counts as
    // drive relative.
    if (path.size() >= 2 && path[1] == ':') {
        if (path.size() >= 3 && (path[2] == '/' || path[2] == '\\')) return pathkind_drive_absolute;
        return pathkind_drive_relative;
    }
    return pathkind_relative;
}

size_t path_prefix_length(std::string_view path, EPathKind& kind) {
    kind = path_kind(path);
    switch (kind) {
        case pathkind_unc: return 2;
        case pathkind_extended: return 4;
        case pathkind_extended_unc: return 8;
        default: return 0;
    }
}

// Looks for a leading "/" only. "C:/x" is therefore neither absolute here nor relative in
// is_relative_path, which goes by path_kind.
bool is_absolute_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool is_relative_path(std::string_view path) { return path_kind(path) == pathkind_relative; }

// Removes the whole run of delimiters, so "/a//" becomes "/a" and the root "/" becomes "".
std::string exclude_trailing_delimiters(std::string_view path) {
    while (!path.empty() && is_path_delimiter(path.back())) path.remove_suffix(1);
    return std::string(path);
}

// An empty path becomes "/", which turns a relative nothing into the root; callers that mean the
// current folder must test for empty first.
std::string include_trailing_delimiter(std::string_view path) {
    std::string out(path);
    if (out.empty() || !is_path_delimiter(out.back())) out.push_back('/');
    return out;
}

std::string combine_path(std::string_view base, std::string_view name, bool must_exist, bool multi) {
    // The parts are tried in order and the first non-empty result wins. Without must_exist that is
    // simply the first part. The recursive call passes multi as false, so a part is never split
    // again.
    if (multi && name.find(';') != std::string_view::npos) {
        for (std::string_view part : split_list(name)) {
            std::string r = combine_path(base, part, must_exist, false);
            if (!r.empty()) return r;
        }
        return {};
    }
    std::string r = join2(base, name);
    // Links are followed, so a link whose target is gone counts as missing and gives "".
    if (must_exist && !path_exists(r, true)) return {};
    return r;
}

std::string combine_file_path(std::string_view base, std::string_view folder, std::string_view name,
                              bool must_exist, bool multi) {
    if (multi && folder.find(';') != std::string_view::npos) {
        for (std::string_view part : split_list(folder)) {
            std::string r = combine_file_path(base, part, name, must_exist, false);
            if (!r.empty()) return r;
        }
        return {};
    }
    // Only folder can replace base by being absolute; name is appended as it stands. With base and
    // folder both empty no "/" is added, so the result stays relative.
    std::string r = join2(base, folder);
    if (!r.empty() && !is_path_delimiter(r.back())) r.push_back('/');
    r.append(name);
    if (must_exist && !file_exists(r, true)) return {};
    return r;
}

void split_file_path(std::string_view path, std::string& folder, std::string& name, bool keep_delimiter) {
    size_t pos = path.rfind('/');
    if (pos == std::string_view::npos) {
        folder.clear();
        name.assign(path);
        return;
    }
    // folder is written before the name is read, so path must not be a view into folder.
    // "/usr/lib" gives "/usr/" or "/usr", and "lib"; for "/lib" without keep_delimiter the folder
    // is "".
    folder.assign(path.substr(0, keep_delimiter ? pos + 1 : pos));
    name.assign(path.substr(pos + 1));
}

std::string extract_file_name(std::string_view path) {
    size_t pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string extract_file_ext(std::string_view path, bool without_dot, bool last_only) {
    size_t dot = ext_start(path, last_only);
    if (dot == std::string_view::npos) return {};
    return std::string(path.substr(without_dot ? dot + 1 : dot));
}

std::string extract_file_base_name(std::string_view path, bool last_only) {
    size_t name_start = path.rfind('/');
    name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
    size_t dot = ext_start(path, last_only);
    if (dot == std::string_view::npos) return std::string(path.substr(name_start));
    // ext_start counts from the start of path and never returns less than name_start, so the
    // subtraction cannot wrap. ".profile" gives an empty base name.
    return std::string(path.substr(name_start, dot - name_start));
}

std::string change_file_ext(std::string_view path, std::string_view new_ext, bool last_only) {
    if (path.empty()) return std::string(new_ext);
    size_t dot = ext_start(path, last_only);
    std::string out(dot == std::string_view::npos ? path : path.substr(0, dot));
    // new_ext is appended unchanged and must bring its own dot: "a/b.txt" with ".md" gives
    // "a/b.md", and with "" gives "a/b".
    out.append(new_ext);
    return out;
}

std::string insert_before_ext(std::string_view path, std::string_view text, bool last_only) {
    if (text.empty()) return std::string(path);
    if (path.empty()) return std::string(text);
    size_t dot = ext_start(path, last_only);
    std::string out(path);
    // Without an extension the text goes at the end: "_1" turns "a/b.txt" into "a/b_1.txt" and
    // "a/b" into "a/b_1".
    out.insert(dot == std::string_view::npos ? out.size() : dot, text);
    return out;
}

std::string extract_path_root(std::string_view path) {
    EPathKind kind;
    const size_t prefix = path_prefix_length(path, kind);
    switch (kind) {
        case pathkind_rooted: return "/";
        // A relative path hangs below the current directory, so its root is "/" unless that
        // directory cannot be had.
        case pathkind_relative: return platform::current_dir().empty() ? std::string() : "/";
        case pathkind_drive_absolute: return std::string(path.substr(0, 3));
        case pathkind_drive_relative: return {};
        case pathkind_extended: return std::string(path.substr(4, 3));
        case pathkind_unc:
        case pathkind_extended_unc: {
            size_t i = prefix;
            auto skip = [&] {
                while (i < path.size() && is_path_delimiter(path[i])) ++i;
            };
            auto word = [&] {
                size_t s = i;
                while (i < path.size() && !is_path_delimiter(path[i])) ++i;
                return path.substr(s, i - s);
            };
            // skip and word both move i, so the order of these calls decides which piece is the
            // server and which the share. "\\srv/pub/x" gives "\\srv/pub/"; a path that lacks
            // either piece gives "".
            skip();
            std::string_view server = word();
            skip();
            std::string_view share = word();
            if (server.empty() || share.empty()) return {};
            std::string out = "\\\\";
            out.append(server).push_back('/');
            out.append(share).push_back('/');
            return out;
        }
    }
    return {};
}

EPathKind split_path_components(std::string_view path, std::vector<std::string>& list) {
    if (path.empty()) return pathkind_relative;
    EPathKind kind;
    // list is appended to, not cleared, so a ".." in path can also remove an entry the caller left
    // there. The prefix is not stored; the returned kind is what join_path_components needs to put
    // it back.
    size_t i = path_prefix_length(path, kind);
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        i = end + 1;
        if (piece.empty() || piece == ".") continue;
        // A ".." with nothing before it, or only another "..", is kept: "a/../../b" gives "..",
        // "b".
        if (piece == ".." && !list.empty() && list.back() != "..") {
            list.pop_back();
            continue;
        }
        list.emplace_back(piece);
    }
    return kind;
}

std::string join_path_components(const std::vector<std::string>& list, EPathKind kind) {
    if (list.empty()) return {};
    std::string out;
    // Drive kinds need no case, since their prefix length is 0 and "C:" remains in the first
    // component.
    switch (kind) {
        case pathkind_rooted: out = "/"; break;
        case pathkind_unc: out = "\\\\"; break;
        case pathkind_extended: out = "\\\\?\\"; break;
        case pathkind_extended_unc: out = "\\\\?\\UNC\\"; break;
        default: break;
    }
    for (size_t k = 0; k < list.size(); ++k) {
        if (k) out.push_back('/');
        out.append(list[k]);
    }
    return out;
}

std::string normalize_path(std::string_view path) {
    EPathKind kind;
    const size_t prefix = path_prefix_length(path, kind);
    std::string out(path.substr(0, prefix));
    // Everything below floor stays: the prefix and the ".." components that
    // found nothing to remove.
    size_t floor = out.size();
    auto ends_with_delim = [&] { return out.size() > 0 && is_path_delimiter(out.back()); };
    size_t i = prefix;
    const size_t n = path.size();
    while (i < n) {
        const char c = path[i];
        if (is_path_delimiter(c)) {
            if (!ends_with_delim()) out.push_back('/');
            ++i;
            continue;
        }
        // The output ends in "/" only at the start of a component, so the dot in "a.b" is copied
        // as it is. A "." or ".." is folded only when "/" follows it: "/a/.." and a leading "./"
        // come back unchanged.
        if (c == '.' && ends_with_delim()) {
            // "./" drops.
            if (i + 1 < n && is_path_delimiter(path[i + 1])) {
                i += 2;
                continue;
            }
            if (i + 2 < n && path[i + 1] == '.' && is_path_delimiter(path[i + 2])) {
                // The component before the trailing "/" of the output.
                const size_t slash = out.size() - 1;
                // For "/a/b/../c" the output is "/a/b/" here: slash is 4, the previous "/" is at
                // 2, so start is 3 and "b" is cut off, leaving "/a/" for "c" to follow.
                size_t start = floor;
                if (slash > floor) {
                    size_t prev = out.rfind('/', slash - 1);
                    if (prev != std::string::npos && prev + 1 > floor) start = prev + 1;
                }
                // After a kept ".." floor equals the output size, so start lies one past slash.
                // The test keeps the unsigned subtraction from wrapping and leaves last empty.
                std::string_view last(out.data() + start, slash > start ? slash - start : 0);
                if (slash >= start && !last.empty() && last != ".." && last != ".") {
                    out.resize(start);
                } else {
                    out.append("../");
                    // Raising floor shields the kept "..", so in "/../../x" the second one is
                    // added rather than cancelling the first.
                    floor = out.size();
                }
                i += 3;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string relative_path(std::string_view base, std::string_view path) {
    if (!is_absolute_path(path)) return std::string(path);
    std::string abs_base(base);
    // Both sides must start at the root before they can be compared, so a relative base is first
    // placed below the current directory.
    if (!is_absolute_path(abs_base)) abs_base = combine_path(platform::current_dir(), base);
    std::vector<std::string> b, p;
    split_path_components(abs_base, b);
    split_path_components(path, p);
    size_t common = 0;
    while (common < b.size() && common < p.size() && b[common] == p[common]) ++common;
    // Two absolute paths always share the root, the one tree of this system
    // (as two paths on one drive share the drive elsewhere).
    if (common == 0 && !is_absolute_path(abs_base)) return std::string(path);
    std::string out;
    // One ".." for each folder of base below the shared part, then the rest of path. From "/a/b"
    // to "/a/c/d" gives "../c/d", from "/a" to "/a/b" gives "./b", and equal paths give "".
    for (size_t k = common; k < b.size(); ++k) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
    }
    for (size_t k = common; k < p.size(); ++k) {
        out.append(out.empty() ? "./" : "/");
        out.append(p[k]);
    }
    return out;
}

std::string expand_universal_path(std::string_view path) {
    if (path.empty()) return {};
    if (is_absolute_path(path)) return normalize_path(path);
    std::string cwd = platform::current_dir();
    // Without a current directory the path cannot be made absolute, and "" tells the caller so.
    if (cwd.empty()) return {};
    return normalize_path(combine_path(cwd, path));
}

// Returns false for any path and leaves the argument untouched.
bool get_universal_name(std::string& /*path*/) { return false; }

std::string get_short_path_name(std::string_view path) { return std::string(path); }

}  // namespace orvid::fs
