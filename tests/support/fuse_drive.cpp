#include "support/fuse_drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/temp_dir.h"

namespace orvid::test {

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kFuseMagic = 0x65735546;

bool on_fuse(const std::string& path) {
    struct statfs st {};
    return ::statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

bool program_here(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

FuseDrive::FuseDrive(std::string folder, std::string mount_point, int64_t size)
    : folder_(std::move(folder)), at_(std::move(mount_point)), image_(folder_ + "/exfat.img") {
    if (::geteuid() != 0) {
        why_not_ = "attaching a loop device and mounting need root";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = std::string("no /dev/fuse here: ") + std::strerror(errno);
        return;
    }
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"})
        if (!program_here(tool)) {
            why_not_ = std::string(tool) + " is not installed (Debian: exfatprogs, exfat-fuse)";
            return;
        }
    std::error_code ec;
    sfs::create_directories(folder_, ec);
    sfs::create_directories(at_, ec);
    write_file(image_, "");
    sfs::resize_file(image_, static_cast<uintmax_t>(size), ec);
    std::string out;
    if (ec || run_capture({"mkfs.exfat", image_}, &out) != 0) {
        why_not_ = "mkfs.exfat could not make the image " + image_ + ": " + out;
        return;
    }
    if (attach_loop()) mount_drive();
}

FuseDrive::~FuseDrive() {
    // A server held stopped would hold the unmount too.
    if (hung_) answer();
    if (daemon_.pid() > 0) {
        // Unmounted, the server ends by itself; a server that does not (or
        // one whose mount failed) is ended, which drops the drive.
        if (mounted_) {
            unmount();
            daemon_.wait_exit(10);
        }
        daemon_.end();
    }
    loop_.release();
}

bool FuseDrive::hang() {
    if (daemon_.pid() <= 0 || !daemon_.signal(SIGSTOP)) return false;
    hung_ = true;
    return true;
}

bool FuseDrive::answer() {
    if (daemon_.pid() <= 0 || !daemon_.signal(SIGCONT)) return false;
    hung_ = false;
    return true;
}

bool FuseDrive::mount_anew() {
    if (!mounted_ || hung_) return false;
    unmount();
    daemon_.wait_exit(10);
    daemon_.end();
    // The device the drive had is held while another one is attached, so
    // the drive cannot be given the same one again.
    LoopDevice before = std::move(loop_);
    return attach_loop() && mount_drive();
}

bool FuseDrive::unplug() {
    if (!mounted_ || hung_ || ::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = false;
    return true;
}

bool FuseDrive::plug_in(int seconds) {
    if (mounted_ || daemon_.pid() <= 0) return false;
    if (daemon_.wait_exit(seconds) < 0) {
        why_not_ = "the unplugged drive's server did not end within " + std::to_string(seconds) +
                   " s: something still holds the drive";
        return false;
    }
    daemon_.end();
    LoopDevice before = std::move(loop_);
    return attach_loop() && mount_drive();
}

std::string FuseDrive::daemon_log() const {
    std::ifstream in(folder_ + "/exfat-fuse.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FuseDrive::attach_loop() {
    why_not_ = attach_loop_device(image_, folder_, loop_);
    return loop_.attached();
}

// mount.exfat-fuse -d stays in the foreground (its debug log to a file);
// the drive is there once the mount point is on FUSE.
bool FuseDrive::mount_drive() {
    ChildStdio io;
    io.out_file = folder_ + "/exfat-fuse.out";
    io.err_file = folder_ + "/exfat-fuse.log";
    try {
        daemon_ = start_child({"mount.exfat-fuse", "-d", loop_.node, at_}, io);
    } catch (const std::exception& e) {
        why_not_ = e.what();
        return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!on_fuse(at_)) {
        if (!daemon_.running()) {
            why_not_ = "mount.exfat-fuse ended (code " + std::to_string(daemon_.exit_code()) + "): " + daemon_log();
            return false;
        }
        if (Clock::now() > until) {
            why_not_ = "mount.exfat-fuse did not mount " + at_ + " within 60 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mounted_ = true;
    return true;
}

// A file the program's end still closes keeps the mount busy a moment; a
// mount that stays busy is detached lazily (the server's end drops it).
void FuseDrive::unmount() {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (::umount2(at_.c_str(), 0) != 0) {
        if (errno != EBUSY || Clock::now() > until) {
            ::umount2(at_.c_str(), MNT_DETACH);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mounted_ = false;
}

DriveAnswersLater::DriveAnswersLater(pid_t server, std::chrono::seconds after)
    : thread_([this, server, after] {
          std::unique_lock l(lock_);
          if (!done_.wait_for(l, after, [&] { return over_; })) ::kill(server, SIGCONT);
      }) {}

DriveAnswersLater::~DriveAnswersLater() {
    {
        std::lock_guard l(lock_);
        over_ = true;
    }
    done_.notify_all();
    thread_.join();
}

}  // namespace orvid::test
