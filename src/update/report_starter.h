// src/update/report_starter.h
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/core_interfaces.h"
#include "log/object_with_log.h"
#include "net/file_download.h"
#include "proc/binary.h"
#include "proc/run_and_wait.h"

namespace orvid::update {

// Finds, updates and starts the separate report tool, which sends the current
// run's logs to support.
//
// The tool lives in the user's configuration folder under
// "Yuq/yuqreport/<minimum version>/"; a candidate counts when the version it
// prints for "--version" is not below the minimum. start() searches it, asks
// the tool's update endpoint (a form POST whose answer is a JSON document,
// net::IJSONRequest) whether a newer version exists, downloads the offered
// one only when the answer gives its size and SHA-1 and checks both, starts
// the tool with the caller's arguments, "-pid" and the product id, "-ppath"
// and this program's path, and waits for it to end. The endpoint and the
// download are asked over https only, certificates verified (the
// deployment's CA file besides the system's); a plain http address is
// refused, as is a redirect to one. Without an update endpoint (none
// configured) or without a usable answer, a local tool still runs. The
// answer's members: "success" and "need_update" (true), "info", and the
// object "latest" with the offered tool's "link", "version", "size" (bytes)
// and "hash" (SHA-1, hexadecimal). Everything is logged in the log group
// "YuqReport" under the root log; the one client hears every state change
// on the thread that made it.
//
// Thread-safe: getters read-lock, setters write-lock; the client, the
// downloader and the locator are called without the lock.
// The tool's folder under the user's configuration folder.
inline constexpr const char* kReportToolFolder = "Yuq/yuqreport/";

enum EStarterState : uint8_t {
    starter_state_ready = 0,
    starter_state_finding_local = 1,
    starter_state_querying_update = 2,
    starter_state_downloading_update = 3,
    starter_state_running_binary = 4,
    starter_state_run_done = 5,
    starter_state_failure = 6,
};

class IYuqReportStarter;

class IYuqReportNotificationClient {
public:
    virtual ~IYuqReportNotificationClient() = default;
    // A download has started.
    virtual void progress_changed(std::shared_ptr<base::IprogressState> source) = 0;
    // A download has ended, successful or not.
    virtual void progress_done(std::shared_ptr<base::IprogressState> source) = 0;
    // After every granted state change; a client that raises is dropped.
    virtual void OnYuqReportStarterStateChange(std::shared_ptr<IYuqReportStarter> starter, EStarterState new_state) = 0;
};

class IYuqReportStarter : public virtual log::IObjectWithLog {
public:
    virtual std::string update_url() = 0;
    virtual std::string download_link() = 0;
    // SHA-1 (hex) of the tool as last searched; empty when none was found.
    virtual std::string hash() = 0;
    // Searches the tool; its full path or empty.
    virtual std::string path() = 0;
    virtual int32_t pid() = 0;
    virtual EStarterState state() = 0;
    virtual std::string min_version() = 0;
    virtual void Setmin_version(const std::string& Value) = 0;
    virtual void start() = 0;
    virtual void reset() = 0;
    virtual void register_notification_client(std::shared_ptr<IYuqReportNotificationClient> aclient) = 0;
    // Deletes the tool's file (200 ms retry budget).
    virtual bool prune_binary() = 0;
    // done/total: bytes received and announced; code by state (0 ready,
    // 1 searching or querying, 2 downloading, 5 running, 6 done or failed,
    // failure also sets failed).
    virtual uint8_t get_progress_state(float& done, float& total, bool& failed) = 0;
    virtual bool build_command_line(std::vector<std::string>& argv) = 0;
    // The last information or error text of the exchange with the server.
    virtual std::string server_info() = 0;
};

// Deployment parameters of the starter.
struct TReportStarterOptions {
    // The tool's update endpoint (path "/secure/lm/yuqrep.php" on the maker's
    // server); default: report_tool_update_url().
    std::string update_url;
    // The tool's program name (file name and process name).
    std::string tool_name = "YuqReport";
};

// The URL path of the tool's update endpoint on its server.
inline constexpr const char* kReportToolUrlPath = "/secure/lm/yuqrep.php";

// The endpoint used when none is given: set from the deployment's
// configuration (apply_deployment); empty, so no update is asked, until then.
std::string report_tool_update_url();
void set_report_tool_update_url(const std::string& url);

std::shared_ptr<IYuqReportStarter> create_report_starter(int32_t aPid, const std::vector<std::string>& args,
                                                         const TReportStarterOptions& options = {});

// Whether a state change to `requested` is granted from `current`.
bool starter_transition_allowed(EStarterState current, EStarterState requested);

}  // namespace orvid::update
