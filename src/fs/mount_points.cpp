// src/fs/mount_points.cpp
#include "fs/mount_points.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/fs_node.h"

namespace orvid::fs {

namespace {

// mountinfo writes a space, a tab, a new line and a backslash in a path as
// three octal digits after a backslash.
std::string unescape_octal(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound makes sure three characters follow the backslash, so one too near the end is
        // copied as it stands. "\040" gives 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The names of a path, empty ones and "." left out.
std::deque<std::string> names_of(const std::string& path) {
    // ".." is kept here, since what it leaves depends on the links met before it; place_path
    // settles that during its walk.
    std::deque<std::string> names;
    std::istringstream parts(path);
    for (std::string name; std::getline(parts, name, '/');)
        if (!name.empty() && name != ".") names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out.empty() ? "/" : out;
}

constexpr int kMaxLinks = 40;  // the kernel's bound (ELOOP)

}  // namespace

std::vector<std::string> parse_mount_points(const std::string& mountinfo) {
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field, point;
        // id, parent id, major:minor, root, mount point
        int n = 0;
        // Extraction splits at white space, so a path is unescaped after its field has been cut
        // out: a real space would break it in two.
        while (n < 5 && fields >> field) {
            if (++n == 5) point = field;
        }
        if (n == 5 && !point.empty() && point.front() == '/') points.push_back(unescape_octal(point));
    }
    return points;
}

std::vector<std::string> mount_points() {
    std::ifstream in("/proc/self/mountinfo");
    // With an empty list mount_point_of answers "/" for every path, so all names then count as
    // lying on one drive.
    if (!in) return {};
    return parse_mount_points(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string mount_point_of(const std::string& path, const std::vector<std::string>& points) {
    if (path.empty() || path.front() != '/') return "/";
    // Folds "." and ".." by spelling, without a look at the disk: "/mnt/a/../b" is compared as
    // "/mnt/b".
    const std::string p = std::filesystem::path(path).lexically_normal().string();
    std::string best = "/";
    for (std::string m : points) {
        while (m.size() > 1 && m.back() == '/') m.pop_back();
        // Only a longer point replaces best, so the order of points does not matter. For "/mnt/ab"
        // the point "/mnt/a" passes this prefix test but fails the next one, where the following
        // character is "b" and not "/".
        if (m.size() <= best.size() || p.compare(0, m.size(), m) != 0) continue;
        if (p.size() == m.size() || p[m.size()] == '/') best = m;
    }
    return best;
}

TNameLook look_at_name(const std::string& path) {
    TNameLook r;
    platform::NodeStat st;
    if (platform::stat_node(path, false, st) != 0) return r;
    if (S_ISLNK(st.mode)) {
        // The kind is set after the target has been read, so a link that cannot be read stays
        // missing.
        if (platform::read_link(path, r.target) != 0) return r;
        r.kind = TNameLook::ekind::link;
    } else {
        r.kind = S_ISDIR(st.mode) ? TNameLook::ekind::folder : TNameLook::ekind::other;
    }
    return r;
}

TPathPlace place_path(const std::string& path, const std::vector<std::string>& points, const TNameLooker& look) {
    TPathPlace r;
    if (path.empty() || path.front() != '/') {
        r.reached = "/";
        r.drives = {"/"};
        r.resolved = path;
        return r;
    }
    std::vector<std::string> done;  // the real folders so far, under "/"
    std::deque<std::string> todo = names_of(path);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            // No link is left in done, so dropping the last name gives the real parent. At the
            // root ".." stays at the root.
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(name);
        const std::string at = joined(done);
        const std::string point = mount_point_of(at, points);
        // Noted before the look, so a drive that look refuses is listed too.
        r.drives.push_back(point);
        const std::optional<TNameLook> found = look(at, point);
        if (!found) {
            r.placed = false;
            r.reached = point;
            r.resolved = at;
            break;
        }
        if (found->kind == TNameLook::ekind::folder) continue;
        if (found->kind == TNameLook::ekind::link && ++links <= kMaxLinks && !found->target.empty()) {
            done.pop_back();
            if (found->target.front() == '/') done.clear();
            std::deque<std::string> more = names_of(found->target);
            todo.insert(todo.begin(), more.begin(), more.end());
            continue;
        }
        // Missing, no folder, or a link too many: the walk ends here.
        break;
    }
    if (r.placed) {
        r.resolved = joined(done);
        r.reached = mount_point_of(r.resolved, points);
        // A closing ".." can end the walk on a drive where no name was looked at, so the final
        // drive is added here.
        r.drives.push_back(r.reached);
    }
    std::sort(r.drives.begin(), r.drives.end());
    r.drives.erase(std::unique(r.drives.begin(), r.drives.end()), r.drives.end());
    return r;
}

}  // namespace orvid::fs
