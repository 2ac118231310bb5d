// src/proc/instance_records.cpp
#include "proc/instance_records.h"

#include <mutex>
#include <thread>

#include "log/log_module.h"
#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"

namespace orvid::proc {

namespace {

// How often a start that waits tries the lock again: a start waits for an
// end that takes about a second.
constexpr auto kRetryEvery = std::chrono::milliseconds(25);

// Guards the four variables below. A waiting start sleeps without it, so a claim or a release can
// come in between two tries.
std::mutex g_lock;
std::string g_path;       // the lock file claimed; empty when none
int g_fd = -1;            // the lock held
bool g_waited = false;    // an await gave up: later ones do not wait again
bool g_sole = false;      // claimed as the one instance

// One try; true once the lock is held. status tells why not.
bool try_take(int32_t& status) {
    std::lock_guard g(g_lock);
    // With the lock held or no path claimed there is nothing to wait for: both count as success,
    // and status stays as the caller set it.
    if (g_fd >= 0 || g_path.empty()) return true;
    g_fd = platform::lock_file_try(g_path, true, status);
    return g_fd >= 0;
}

}  // namespace

void claim_instance_records(const std::string& app_guid, bool sole_instance) {
    std::lock_guard g(g_lock);
    // Set ahead of the early return, so a second claim can change the role while the lock already
    // held is kept.
    g_sole = sole_instance;
    if (g_fd >= 0) return;
    int32_t status = 0;
    std::string path;
    g_waited = false;
    if (!platform::runtime_socket_path(app_guid + ".records", path, status)) {
        log::log_to_root(log::LK_WARNING, "The records lock cannot be had: %s; the records are read as they are",
                         {platform::status_text(status)});
        // With the path empty, a later await returns true at once instead of waiting for a lock
        // that has no file.
        g_path.clear();
        return;
    }
    g_path = path;
    // A failed try is not reported here: the path stays set, and the first await tries again and
    // waits.
    g_fd = platform::lock_file_try(g_path, true, status);
}

bool await_instance_records(std::chrono::milliseconds bound, const std::function<bool()>& stop) {
    const auto since = std::chrono::steady_clock::now();
    int32_t status = 0;
    if (try_take(status)) return true;
    {
        std::lock_guard g(g_lock);
        if (g_waited) return false;
    }
    if (status == platform::ERROR_ALREADY_EXISTS)
        log::log_to_root(log::LK_INFO, "An instance that ends still writes its records: they are read once it is done");
    std::string why;
    for (;;) {
        // Only a lock that another holder has is worth waiting for; with another status the loop
        // ends without a sleep.
        if (status != platform::ERROR_ALREADY_EXISTS) {
            why = "the records lock cannot be had: " + platform::status_text(status);
            break;
        }
        if (stop && stop()) {
            why = "the wait was stopped";
            break;
        }
        // Counted from the entry of the call and checked before the sleep, so a bound of 0 gives
        // up after the one try already made.
        if (std::chrono::steady_clock::now() - since >= bound) {
            why = "the instance that ends did not put them down within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
            break;
        }
        std::this_thread::sleep_for(kRetryEvery);
        if (try_take(status)) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
            log::log_to_root(log::LK_INFO, "The records of the instance that ended are down (waited %d ms)",
                             {static_cast<int32_t>(waited.count())});
            return true;
        }
    }
    {
        std::lock_guard g(g_lock);
        // From now on a later await makes its single try and returns, so a start that reads
        // several records pays the bound once.
        g_waited = true;
    }
    log::log_to_root(log::LK_WARNING, "The records are read as they are: %s", {why});
    return false;
}

void release_instance_records() {
    std::lock_guard g(g_lock);
    platform::lock_file_release(g_fd);
    g_fd = -1;
    g_path.clear();
    g_waited = false;
    g_sole = false;
}

bool instance_files_own() {
    std::lock_guard g(g_lock);
    return g_sole && g_fd >= 0;
}

}  // namespace orvid::proc
