// tests/gui/ffmpeg/hung_drive_program.h
#pragma once
// What the scenarios of a drive that stops answering share: a clip to
// convert, the drive itself (an exFAT image served by mount.exfat-fuse, in
// the test's own mounts) and the program's end timed.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/ffmpeg/program_in_process.h"
#include "gui/ffmpeg/scenario_names.h"
#include "support/fuse_drive.h"
#include "support/test_alone.h"

namespace orvid::test {

// A clip of video and sound that ffmpeg reads for seconds when it converts
// it (mpeg4 and PCM, the picture of size "WxH").
inline bool make_drive_clip(const std::string& path, int seconds, const std::string& size) {
    std::string out;
    return run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "mpeg4",
                        "-q:v", "2", "-c:a", "pcm_s16le", path},
                       &out) == 0;
}

// The seconds since a moment.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The processes that have the file at path open (a killed ffmpeg that its
// drive still holds, another program's ffmpeg writing its output).
inline std::vector<pid_t> processes_holding(const std::string& path) {
    std::vector<pid_t> out;
    DIR* procs = ::opendir("/proc");
    if (!procs) return out;
    while (dirent* p = ::readdir(procs)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (!d) continue;
        bool held = false;
        while (dirent* f = ::readdir(d)) {
            char target[4096];
            const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            held = held || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
        }
        ::closedir(d);
        if (held) out.push_back(static_cast<pid_t>(std::atoi(p->d_name)));
    }
    ::closedir(procs);
    return out;
}

// The program's end as a closed window has it; its seconds (each step's in
// the program's end_steps).
inline double stop_timed(InProcessProgram& program) {
    program.stop();
    return program.end_seconds();
}

}  // namespace orvid::test

// The test's home and an exFAT drive of size bytes mounted in it, in mounts
// of the test's own; the test is skipped where none can be had.
#define ORVID_HOME_WITH_FUSE_DRIVE(home, drive, size)                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";                            \
    ORVID_TEST_IN_OWN_MOUNTS();                                                                           \
    orvid::test::InProcessHome home;                                                                      \
    orvid::test::FuseDrive drive(home.file("drive_image"), home.file("drive"), size);                     \
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not()
