// src/fs/left_temporaries.cpp
#include "fs/left_temporaries.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "fs/path_text.h"
#include "platform/dir_walk.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"

namespace orvid::fs {

namespace {

int64_t ns_of(const platform::TimeSpec& t) { return t.sec * 1'000'000'000 + t.nsec; }

// Returns 0 when the clock cannot be read. remove_left_temporaries refuses a start of 0, so a
// failed clock removes nothing.
int64_t clock_ns(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int64_t wall_clock_ns() { return clock_ns(CLOCK_REALTIME); }

// Each entry must pass the tests on name, owner, kind, age and use before it is deleted; a failed
// test or a failed stat leaves it in place.
int remove_left_temporaries(const std::string& folder, int64_t started_ns, const TLeftTemporaryNames& names,
                            const std::function<void(const std::string&)>& removed) {
    if (folder.empty() || started_ns <= 0) return 0;
    platform::DirReader dir;
    if (dir.open(folder) != 0) return 0;
    const uint32_t me = ::geteuid();
    int count = 0;
    std::string name;
    int err = 0;
    while (dir.next(name, err)) {
        const std::string_view target = platform::own_temp_target(name);
        const bool own = !target.empty() && (!names.targets || names.targets(std::string(target)));
        // A name in also needs no temporary form, but it can only remove a regular file, since the
        // test on kind below lets folders through for own names alone.
        if (!own && !(names.also && names.also(name))) continue;
        platform::NodeStat st;
        if (dir.stat_entry(name, false, st) != 0 || st.uid != me) continue;
        // A staging folder only of the program's own form.
        const bool folder_node = S_ISDIR(st.mode);
        if (!S_ISREG(st.mode) && !(own && folder_node)) continue;
        // Written or renamed since the start began: no killed run's.
        if (std::max(ns_of(st.mtime), ns_of(st.ctime)) >= started_ns) continue;
        // The later of the two times counts, because a rename or a set-back mtime can leave an old
        // mtime on a node whose ctime is new.
        const std::string path = combine_path(folder, name);
        if (platform::own_temp_in_use(path)) continue;
        bool gone;
        if (folder_node) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);  // links in it are removed, never followed
            gone = !ec;
        } else {
            gone = platform::remove_file(path) == 0;
        }
        // A staging folder removed only in part is neither counted nor reported.
        if (!gone) continue;
        ++count;
        if (removed) removed(path);
    }
    return count;
}

}  // namespace orvid::fs
