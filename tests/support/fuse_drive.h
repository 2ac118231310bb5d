// tests/support/fuse_drive.h
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/loop_device.h"

namespace orvid::test {

// A user's exFAT drive served through FUSE, as a USB stick or a card is on
// many desktops: an image made by mkfs.exfat in `folder`, attached to a loop
// device (mount.exfat-fuse wants a block device when run by root) and
// mounted at `mount_point` by mount.exfat-fuse kept in the foreground as a
// child of this process. Such a drive refuses RENAME_NOREPLACE and hard
// links, and its inode numbers change at each mount.
//
// Meant for a test that already runs in a mount namespace of its own
// (ORVID_TEST_IN_OWN_MOUNTS() in support/test_alone.h), so the mount ends
// with that process however it ends; the daemon is killed with it
// (start_child's guard). The destructor unmounts (lazily when the mount
// stays busy), ends the daemon and lets the loop device go, also when an
// assertion ended the test. Not thread-safe: one test thread drives it.
class FuseDrive {
public:
    // why_not() tells why the drive could not be had (no root, no /dev/fuse,
    // a tool missing, no loop device, a mount that failed).
    FuseDrive(std::string folder, std::string mount_point, int64_t size = 64 << 20);
    ~FuseDrive();
    FuseDrive(const FuseDrive&) = delete;
    FuseDrive& operator=(const FuseDrive&) = delete;

    const std::string& why_not() const { return why_not_; }
    // The mount point (the drive's root folder).
    const std::string& path() const { return at_; }
    // The FUSE server's process; -1 when there is none.
    pid_t daemon_pid() const { return daemon_.pid(); }
    // The server stops answering (SIGSTOP): every call on the drive waits
    // until answer(). False when there is no server.
    bool hang();
    // The server answers again (SIGCONT).
    bool answer();
    // Unmounted (its server ended with it) and mounted anew by a new server
    // on the same image attached to another loop device, as a stick plugged
    // in again: st_dev is the loop device's number (a FUSE block-device
    // mount), so it changes; st_ino is the server's node number, handed out
    // in the order names are looked up since the mount, so a file keeps it
    // only by chance; size and modification time (whole seconds) stay.
    // False with why_not() otherwise.
    bool mount_anew();
    // Unplugged while in use, as `umount -l` does (or a stick pulled out
    // of a desktop that detaches it): the mount point is the test's empty
    // folder again, whatever has files open on the drive goes on with them,
    // and the server ends once nothing holds the drive any more. False when
    // the drive is not mounted (or hung).
    bool unplug();
    // Plugged in again after unplug(): once its server has ended (within
    // `seconds`: everything that held the drive let it go), the image on
    // another loop device is mounted anew, as mount_anew() has it. False
    // with why_not() otherwise.
    bool plug_in(int seconds = 60);
    // What the server wrote (its debug log), for a failure's message.
    std::string daemon_log() const;

private:
    bool attach_loop();
    bool mount_drive();
    void unmount();

    std::string folder_, at_, image_;
    LoopDevice loop_;
    ChildProcess daemon_;
    bool mounted_ = false;
    bool hung_ = false;
    std::string why_not_;
};

// Lets a hung drive's server go on after a while, whatever the test does
// meanwhile: a program that waited for the drive would otherwise hold the
// test for ever. Sends SIGCONT itself, from a thread of its own (the drive
// is driven by the test's thread alone); its destructor ends that thread.
class DriveAnswersLater {
public:
    DriveAnswersLater(pid_t server, std::chrono::seconds after);
    ~DriveAnswersLater();
    DriveAnswersLater(const DriveAnswersLater&) = delete;
    DriveAnswersLater& operator=(const DriveAnswersLater&) = delete;

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool over_ = false;
    std::thread thread_;
};

}  // namespace orvid::test
