#include "support/fuse_drive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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
    if (loop_fd_ >= 0) ::close(loop_fd_);  // autoclear: detached once no one holds it
    if (own_node_) ::unlink(loop_.c_str());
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

std::string FuseDrive::daemon_log() const {
    std::ifstream in(folder_ + "/exfat-fuse.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The image on a free loop device, with autoclear, held by loop_fd_. A
// machine may have fewer device nodes than the kernel has loop devices (a
// container's /dev): a missing node is made in the fixture's folder.
bool FuseDrive::attach_loop() {
    const int image = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (image < 0 || control < 0) why_not_ = std::string("no loop control here: ") + std::strerror(errno);
    // Another process may take the free device first: the next one.
    for (int tries = 0; tries < 100 && why_not_.empty() && loop_fd_ < 0; ++tries) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why_not_ = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        bool made = false;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            path = folder_ + "/loop" + std::to_string(n) + "-" + std::to_string(tries);
            made = ::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) == 0;
            if (made) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) {
            why_not_ = "no loop device node " + path + ": " + std::strerror(errno);
            if (made) ::unlink(path.c_str());
            break;
        }
        loop_config config {};
        config.fd = static_cast<uint32_t>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop_fd_ = fd;
            loop_ = path;
            own_node_ = made;
        } else {
            if (errno != EBUSY) why_not_ = "attaching " + path + " failed: " + std::strerror(errno);
            ::close(fd);
            if (made) ::unlink(path.c_str());
        }
    }
    if (why_not_.empty() && loop_fd_ < 0) why_not_ = "every free loop device was taken by another process";
    if (control >= 0) ::close(control);
    if (image >= 0) ::close(image);
    return loop_fd_ >= 0;
}

// mount.exfat-fuse -d stays in the foreground (its debug log to a file);
// the drive is there once the mount point is on FUSE.
bool FuseDrive::mount_drive() {
    ChildStdio io;
    io.out_file = folder_ + "/exfat-fuse.out";
    io.err_file = folder_ + "/exfat-fuse.log";
    try {
        daemon_ = start_child({"mount.exfat-fuse", "-d", loop_, at_}, io);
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

}  // namespace orvid::test
