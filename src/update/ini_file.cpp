// src/update/ini_file.cpp
#include "update/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/highres_time.h"
#include "fs/file_ops.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"
#include "platform/sys_error.h"
#include "update/update_text.h"

namespace orvid::update {

namespace {

bool same_name(const std::string& a, const std::string& b) { return lower_ascii(a) == lower_ascii(b); }

// The program's ini files hold a few dates and counters.
constexpr int64_t kMaxIniFile = 1 << 20;

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

}  // namespace

TIniFile::TIniFile(std::string path) : Fpath(std::move(path)) {
    std::string text, why;
    if (!fs::load_regular_text(Fpath, text, kMaxIniFile, why)) {
        // Fetched right after the failed load, before another file call can replace the code. A
        // path that does not exist is a normal start and leaves last_error() empty; other refusals
        // are described there. Floaded stays false in both cases.
        const int32_t err = fs::get_last_file_error();
        if (err != platform::ERROR_FILE_NOT_FOUND && err != platform::ERROR_PATH_NOT_FOUND)
            Flast_error = "the file " + why;
        return;
    }
    from_text(text);
    Floaded = true;
}

// Replaces the sections held so far, but leaves Floaded and Flast_error as they are.
void TIniFile::from_text(const std::string& text) {
    Fsections.clear();
    std::istringstream in(text);
    std::string line;
    // Points into Fsections, whose elements may move when it grows. Only find_or_add grows it
    // here, and its result replaces cur at once, so the pointer stays valid.
    Section* cur = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim_text(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            // A header that appears again continues the first section of that name, so the keys of
            // both are merged.
            cur = &find_or_add(trim_text(t.substr(1, t.size() - 2)));
            continue;
        }
        auto eq = t.find('=');
        // A key before the first header has no section to go to and is dropped, as is a line
        // without "=".
        if (eq == std::string::npos || !cur) continue;
        const std::string key = trim_text(t.substr(0, eq));
        // The split is at the first "=", so a value may contain more of them, and only the key is
        // trimmed on its own: "path = a=b" gives the key "path" and the value " a=b".
        const std::string value = t.substr(eq + 1);
        bool replaced = false;
        for (auto& kv : cur->values)
            if (same_name(kv.first, key)) {
                // The last duplicate wins but keeps the place and spelling of the first: "Count=1"
                // followed by "COUNT=2" is held as Count=2.
                kv.second = value;
                replaced = true;
            }
        if (!replaced) cur->values.emplace_back(key, value);
    }
}

std::string TIniFile::to_text() const {
    std::string out;
    for (const auto& s : Fsections) {
        out += "[" + s.name + "]\n";
        for (const auto& kv : s.values) out += kv.first + "=" + kv.second + "\n";
        out += "\n";
    }
    return out;
}

const TIniFile::Section* TIniFile::find(const std::string& section) const {
    for (const auto& s : Fsections)
        if (same_name(s.name, section)) return &s;
    return nullptr;
}

// The reference is good only until another section is added, since push_back may move the
// elements.
TIniFile::Section& TIniFile::find_or_add(const std::string& section) {
    for (auto& s : Fsections)
        if (same_name(s.name, section)) return s;
    Fsections.push_back(Section{section, {}});
    return Fsections.back();
}

bool TIniFile::section_exists(const std::string& section) const { return find(section) != nullptr; }

bool TIniFile::value_exists(const std::string& section, const std::string& key) const {
    const Section* s = find(section);
    if (!s) return false;
    for (const auto& kv : s->values)
        if (same_name(kv.first, key)) return true;
    return false;
}

// A key with nothing after its "=" counts as present and gives an empty string, not def.
std::string TIniFile::read_string(const std::string& section, const std::string& key, const std::string& def) const {
    const Section* s = find(section);
    if (!s) return def;
    for (const auto& kv : s->values)
        if (same_name(kv.first, key)) return kv.second;
    return def;
}

int64_t TIniFile::read_integer(const std::string& section, const std::string& key, int64_t def) const {
    if (!value_exists(section, key)) return def;
    auto v = parse_decimal(read_string(section, key, ""));
    return v ? *v : def;
}

std::optional<double> TIniFile::read_datetime(const std::string& section, const std::string& key) const {
    if (!value_exists(section, key)) return std::nullopt;
    return datetime_from_ini_text(read_string(section, key, ""));
}

void TIniFile::write_string(const std::string& section, const std::string& key, const std::string& value) {
    // A line break in a value would start a new line of the file.
    std::string v;
    // Replaced character by character, so a CR LF pair becomes two spaces.
    for (char c : value) v += (c == '\r' || c == '\n') ? ' ' : c;
    Section& s = find_or_add(section);
    for (auto& kv : s.values)
        if (same_name(kv.first, key)) {
            // The key keeps its stored spelling and position; only the value changes.
            kv.second = v;
            return;
        }
    s.values.emplace_back(key, v);
}

void TIniFile::write_integer(const std::string& section, const std::string& key, int64_t value) {
    write_string(section, key, std::to_string(value));
}

void TIniFile::write_datetime(const std::string& section, const std::string& key, double value) {
    write_string(section, key, datetime_to_ini_text(value));
}

bool TIniFile::save() {
    // Also drops a refusal recorded by the constructor, so that after a successful save the text
    // is empty.
    Flast_error.clear();
    const std::string text = to_text();
    // Under the program's own temporary name: one a kill leaves goes at a
    // later start (platform/own_temp.h).
    platform::TOwnTempFile tmp;
    int err = tmp.create(Fpath, 0600);
    // The mode given at creation can be narrowed by the umask; this sets it to exactly 0600. Each
    // step runs only while err is 0, so commit is not reached with a partly written file.
    if (err == 0) err = platform::fd_chmod(tmp.fd(), 0600);
    if (err == 0) err = tmp.write_all(text.data(), text.size());
    if (err == 0) err = tmp.commit(Fpath);
    if (err != 0) Flast_error = std::strerror(err);
    return err == 0;
}

std::string datetime_to_ini_text(double value) {
    double days = std::floor(value);
    // Rounding to whole seconds first keeps binary fractions from showing a second too few.
    // 45000.5 gives day 45000 and 43200 seconds, written as "2023-03-15 12:00:00".
    double secs_in_day = std::round((value - days) * 86400.0);
    // Rounding can fill the day: 45000.999999 gives 86400 seconds, which carries to day 45001 at
    // 00:00:00.
    if (secs_in_day >= 86400.0) {
        days += 1;
        secs_in_day -= 86400.0;
    }
    const time_t t = static_cast<time_t>((days - kUnixEpochDays) * 86400.0 + secs_in_day);
    struct tm tm {};
    gmtime_r(&t, &tm);  // the value is local already: no zone shift here
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<double> datetime_from_ini_text(const std::string& text) {
    int y, mo, d, h, mi, s;
    char tail;
    const std::string t = trim_text(text);
    // The trailing %c catches extra text: "2023-03-15 12:00:00x" converts 7 items and a text
    // without seconds only 5, so both are refused.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
    // %2d also accepts a sign, as in "-5", hence the tests for negative times.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm normalises a day the month lacks instead of failing: 2023-02-31 becomes 3 March.
    // Converting back and comparing day and month exposes that.
    const time_t secs = timegm(&tm);
    struct tm back {};
    gmtime_r(&secs, &back);
    if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;  // 31 February and the like
    // Inverse of datetime_to_ini_text: "2023-03-15 12:00:00" is 1678881600 seconds, or 19431.5
    // days, and gives 45000.5.
    return kUnixEpochDays + static_cast<double>(secs) / 86400.0;
}

double now_local_datetime() { return base::local_datetime_now(); }

}  // namespace orvid::update
