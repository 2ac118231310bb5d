// src/fs/mount_points.cpp
#include "fs/mount_points.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvid::fs {

namespace {

// mountinfo writes a space, a tab, a new line and a backslash in a path as
// three octal digits after a backslash.
std::string unescape_octal(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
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

}  // namespace

std::vector<std::string> parse_mount_points(const std::string& mountinfo) {
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field, point;
        // id, parent id, major:minor, root, mount point
        int n = 0;
        while (n < 5 && fields >> field) {
            if (++n == 5) point = field;
        }
        if (n == 5 && !point.empty() && point.front() == '/') points.push_back(unescape_octal(point));
    }
    return points;
}

std::vector<std::string> mount_points() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    return parse_mount_points(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string mount_point_of(const std::string& path, const std::vector<std::string>& points) {
    if (path.empty() || path.front() != '/') return "/";
    const std::string p = std::filesystem::path(path).lexically_normal().string();
    std::string best = "/";
    for (std::string m : points) {
        while (m.size() > 1 && m.back() == '/') m.pop_back();
        if (m.size() <= best.size() || p.compare(0, m.size(), m) != 0) continue;
        if (p.size() == m.size() || p[m.size()] == '/') best = m;
    }
    return best;
}

}  // namespace orvid::fs
