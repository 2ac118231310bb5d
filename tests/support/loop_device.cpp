/*
 * Attaches an image file to a free loop device and lets it go again. attach_loop_device empties
 * the given LoopDevice, asks the kernel for a free number, opens that device's node (or makes one)
 * and configures it, and fills the struct only once the kernel has accepted the image. From then
 * on the open descriptor keeps the device, and a move hands over both it and the duty to remove a
 * made node, so that one object alone cleans up.
 */
#include "support/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvid::test {

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : fd(std::exchange(other.fd, -1)), node(std::move(other.node)), own_node(std::exchange(other.own_node, false)) {}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        // What this object held is let go first; overwriting fd would leave that device attached.
        release();
        fd = std::exchange(other.fd, -1);
        node = std::move(other.node);
        own_node = std::exchange(other.own_node, false);
    }
    return *this;
}

void LoopDevice::release() {
    if (fd >= 0) ::close(fd);  // autoclear: detached once no one holds it
    if (own_node) ::unlink(node.c_str());
    fd = -1;
    own_node = false;
}

std::string attach_loop_device(const std::string& image_path, const std::string& node_folder, LoopDevice& loop) {
    loop.release();
    std::string why_not;
    const int image = ::open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (image < 0 || control < 0) why_not = std::string("no loop control here: ") + std::strerror(errno);
    for (int tries = 0; tries < 100 && why_not.empty() && !loop.attached(); ++tries) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why_not = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        bool made = false;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            path = node_folder + "/loop" + std::to_string(n) + "-" + std::to_string(tries);
            made = ::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) == 0;
            if (made) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) {
            why_not = "no loop device node " + path + ": " + std::strerror(errno);
            if (made) ::unlink(path.c_str());
            break;
        }
        loop_config config {};
        config.fd = static_cast<uint32_t>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop.fd = fd;
            loop.node = path;
            loop.own_node = made;
        } else {
            // EBUSY means another process took the number since it was asked for: why_not stays
            // empty and the loop asks again, at most 100 tries in all.
            if (errno != EBUSY) why_not = "attaching " + path + " failed: " + std::strerror(errno);
            ::close(fd);
            if (made) ::unlink(path.c_str());
        }
    }
    if (why_not.empty() && !loop.attached()) why_not = "every free loop device was taken by another process";
    if (control >= 0) ::close(control);
    // The loop device keeps its own reference to the image file, so this descriptor is not needed
    // once it is configured.
    if (image >= 0) ::close(image);
    return why_not;
}

}  // namespace orvid::test
