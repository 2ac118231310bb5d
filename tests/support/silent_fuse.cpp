/*
 * Mounts a FUSE file system whose server takes requests and does not answer them, so that a
 * process using the mount point blocks there. The constructor opens the device, mounts and starts
 * a thread in serve(), which answers just the FUSE_INIT handshake and notes the first other
 * process to call, for wait_caller() to return. release() stops that thread through a pipe and
 * then closes the device, which ends the waiting calls.
 */
#include "support/silent_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace orvid::test {

SilentFuse::SilentFuse(std::string mount_point) : at_(std::move(mount_point)) {
    if (::geteuid() != 0) {
        why_not_ = "mounting needs root";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    dev_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev_ < 0) {
        why_not_ = std::string("no /dev/fuse here: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        why_not_ = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    // The kernel ties the mount to this open descriptor, so the device is opened before mounting;
    // rootmode is octal and makes the root a directory.
    const std::string options = "fd=" + std::to_string(dev_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("silent", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = std::string("mount: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
}

SilentFuse::~SilentFuse() {
    release();
    if (server_.joinable()) server_.join();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    for (int fd : stop_)
        if (fd >= 0) ::close(fd);
}

pid_t SilentFuse::wait_caller(double seconds) {
    std::unique_lock l(lock_);
    changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return caller_ > 0; });
    // After a timeout this is caller_ as it stands, not above 0.
    return caller_;
}

void SilentFuse::release() {
    if (stop_[1] >= 0) {
        const char c = 1;
        (void)!::write(stop_[1], &c, 1);
    }
    // Joined before dev_ is closed, so serve() never polls a closed or reused number.
    if (server_.joinable()) server_.join();
    // The last descriptor of the connection: closing it ends every call
    // still waiting for an answer.
    if (dev_ >= 0) ::close(dev_);
    dev_ = -1;
}

void SilentFuse::serve() {
    // At least what the kernel asks of a reader, with room for a write.
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        pollfd fds[2] = {{dev_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the device, so a stop wins over requests still queued.
        if (fds[1].revents) return;
        const ssize_t got = ::read(dev_, buf.data(), buf.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
        fuse_in_header in;
        std::memcpy(&in, buf.data(), sizeof in);
        if (in.opcode == FUSE_INIT) {
            fuse_init_in init;
            // A kernel may send a shorter body than this struct, so no more than what was read is
            // copied.
            std::memcpy(&init, buf.data() + sizeof in, std::min(sizeof init, got - sizeof in));
            struct {
                fuse_out_header head;
                fuse_init_out body;
            } reply{};
            reply.head.len = sizeof reply;
            reply.head.unique = in.unique;
            reply.body.major = FUSE_KERNEL_VERSION;
            // The lower minor is agreed on: 31 from the kernel and 38 here give 31.
            reply.body.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            reply.body.max_readahead = init.max_readahead;
            reply.body.max_background = 16;
            reply.body.congestion_threshold = 12;
            reply.body.max_write = 4096;
            if (::write(dev_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
            continue;
        }
        // Taken and never answered.
        if (static_cast<pid_t>(in.pid) != ::getpid() && in.pid != 0) {
            std::lock_guard l(lock_);
            // The first caller stays; later ones do not replace it.
            if (caller_ <= 0) caller_ = static_cast<pid_t>(in.pid);
            changed_.notify_all();
        }
    }
}

}  // namespace orvid::test
