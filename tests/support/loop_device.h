#pragma once

#include <string>

namespace orvid::test {

// A file-system image attached to a free loop device with autoclear: the
// kernel detaches the device once neither fd nor a mount holds it, so
// nothing stays attached after the process that holds it, even a killed
// one. A machine may have fewer device nodes than the kernel has loop
// devices (a container's /dev): a missing node is made in the folder given
// to attach_loop_device, and removed by release().
struct LoopDevice {
    int fd = -1;           // holds the device
    std::string node;      // the device's node
    bool own_node = false;  // a node made for it

    LoopDevice() = default;
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { release(); }

    bool attached() const { return fd >= 0; }
    void release();
};

// Attaches image to a free loop device (another process may take a free
// device first: the next one is tried). Empty on success, else why not.
std::string attach_loop_device(const std::string& image, const std::string& node_folder, LoopDevice& loop);

}  // namespace orvid::test
