// src/update/online_bundle.h
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/version_info.h"
#include "log/object_with_log.h"
#include "net/online_client.h"
#include "proc/ipc_threads.h"
#include "update/ini_file.h"
#include "update/install_item.h"
#include "update/update_protocol.h"
#include "update/update_types.h"

// The update service: decides by a rule whether an automatic check is due,
// asks the update server (a signed answer) whether a program version, an
// engine pack or a language pack is available, keeps the answer and the
// progress, tells one notifier of every status change, and downloads,
// checks (size and SHA-1 from the signed answer) and installs the offered
// components. A small INI state file per product keeps the last check
// between runs.
//
// Threads: checks are started from the GUI thread and return at once; the
// answer is read on the request's worker thread, and the installation runs on
// threads the bundle owns. The notifier is called on the thread that changed
// the status, without the bundle's lock. Every getter is thread-safe.
namespace orvid::update {

class IOnlineBundle;

class IOnlineBundleNotifier {
public:
    virtual ~IOnlineBundleNotifier() = default;
    virtual void OnOnlineBundleNotify(const std::shared_ptr<IOnlineBundle>& bundle, EOnlineBundleStatus status) = 0;
};

class IAvailableVersion {
public:
    virtual ~IAvailableVersion() = default;
    virtual std::string version() = 0;
    virtual std::string version_flavor() = 0;
    virtual std::string download_link() = 0;
};

class IOnlineBundle : public virtual log::IObjectWithLog {
public:
    virtual EOnlineBundleStatus Status() = 0;
    virtual int64_t data_size_current() = 0;
    virtual int64_t data_size_total() = 0;
    // Components listed (the install list's length minus 1).
    virtual int32_t file_count() = 0;
    virtual int32_t file_index() = 0;
    virtual int64_t recv_data_current() = 0;
    virtual int64_t recv_data_total() = 0;
    virtual float current_percent() = 0;
    virtual float total_percent() = 0;
    virtual TAutoUpdateRules Rules() = 0;
    virtual void SetRules(TAutoUpdateRules v) = 0;
    virtual bool ElevationRequired() = 0;
    virtual EUpdateFlavors update_flavors() = 0;
    virtual TVersionSet version_map() = 0;
    virtual void Setversion_map(TVersionSet v) = 0;
    virtual EUpdateCheckFlavor check_flavor() = 0;
    virtual std::string download_link() = 0;
    virtual std::string target_directory() = 0;
    virtual void Settarget_directory(const std::string& v) = 0;
    virtual bool include_langs() = 0;
    virtual void Setinclude_langs(bool v) = 0;
    virtual void RegisterNotifier(std::shared_ptr<IOnlineBundleNotifier> obj) = 0;
    // Deletes the files left to delete, releases the request and the
    // notifier. The bundle is not used afterwards.
    virtual void done() = 0;
    virtual bool reset() = 0;
    virtual bool have_release_notes(std::string& html_notes) = 0;
    virtual bool have_update(std::shared_ptr<IAvailableVersion>& version) = 0;
    virtual bool start_check_update_avail(EUpdateCheckFlavor flavor) = 0;
    // Gives up a check still waiting for the server's answer: its request is
    // stopped and the check ends as one the server did not answer
    // (obs_net_error, logged as such). False when no check waits.
    virtual bool abort_check() = 0;
    virtual void cancel() = 0;
    virtual bool resume() = 0;
    virtual bool start_update() = 0;
};
using IOnlineBundlePtr = std::shared_ptr<IOnlineBundle>;

// The update server's address without the path (a deployment setting; tests
// point it at 127.0.0.1). The answers' verification key is the signed
// client's setting (net::set_online_verification_keys).
void set_update_server_base(const std::string& base_url);
std::string get_update_server_base();

class TOnlineBundle : public log::TInterfacedObjectWithLog,
                      public IOnlineBundle,
                      public std::enable_shared_from_this<TOnlineBundle> {
public:
    explicit TOnlineBundle(std::shared_ptr<fs::IExeVersion> aExe);
    ~TOnlineBundle() override;
    std::string log_class_name() const override { return "TOnlineBundle"; }

    EOnlineBundleStatus Status() override;
    int64_t data_size_current() override;
    int64_t data_size_total() override;
    int32_t file_count() override;
    int32_t file_index() override;
    int64_t recv_data_current() override;
    int64_t recv_data_total() override;
    float current_percent() override;
    float total_percent() override;
    TAutoUpdateRules Rules() override { return FRules; }
    void SetRules(TAutoUpdateRules v) override { FRules = v; }
    bool ElevationRequired() override;
    EUpdateFlavors update_flavors() override;
    TVersionSet version_map() override { return Fversion_map; }
    void Setversion_map(TVersionSet v) override { Fversion_map = v; }
    EUpdateCheckFlavor check_flavor() override { return Fcheck_flavor; }
    std::string download_link() override;
    std::string target_directory() override;
    void Settarget_directory(const std::string& v) override;
    bool include_langs() override { return Finclude_langs; }
    void Setinclude_langs(bool v) override { Finclude_langs = v; }
    void RegisterNotifier(std::shared_ptr<IOnlineBundleNotifier> obj) override;
    void done() override;
    bool reset() override;
    bool have_release_notes(std::string& html_notes) override;
    bool have_update(std::shared_ptr<IAvailableVersion>& version) override;
    bool start_check_update_avail(EUpdateCheckFlavor flavor) override;
    bool abort_check() override;
    void cancel() override;
    bool resume() override;
    bool start_update() override { return resume(); }

    // Overridable steps.
    virtual std::string state_file_path();
    // Creates the request on the first check (true then), false later.
    virtual bool init();
    virtual bool must_check_update(TAutoUpdateRules rule, const TIniFile& last_update);
    virtual void store_check_response(TIniFile& last_update);
    virtual std::string update_server_url();

    // Called by the request (its worker thread).
    void NetRequestNotification(const std::shared_ptr<net::INetRequest>& Sender, net::ENetRequestStatus cur_status);

    // For tests and the program bundle.
    bool update_mandatory() const { return Fupdate_mandatory; }
    void set_update_mandatory(bool v) { Fupdate_mandatory = v; }
    std::vector<TInstallItem> install_list();
    std::vector<std::string> pending_files();
    void set_search_time_stamp(double v) { FSearchTimeStamp = v; }
    std::shared_ptr<net::INetRequest> request();
    // Waits until the bundle's worker threads are idle.
    void wait_idle();

protected:
    bool set_status(EOnlineBundleStatus status);
    bool change_status_from(std::initializer_list<EOnlineBundleStatus> allowed, EOnlineBundleStatus status);
    bool update_check_due();
    void save_state();
    void perform_after_check(EOnlineBundleStatus new_status);
    void start_install_thread();
    void run_install();
    void internal_run_update();
    void run_elevated_update();
    void delete_pending_files();
    bool cancelled();
    void send_request(EUpdateCheckFlavor flavor);
    // A download of one item; false when the phase fails.
    bool download_item(TInstallItem& cur, size_t index, const std::string& session);

    std::recursive_mutex FSync;
    std::atomic<TAutoUpdateRules> FRules{UpdateRule_EachStart};
    std::atomic<EUpdateCheckFlavor> Fcheck_flavor{updatecheck_automatic};
    std::string Ftarget_directory;
    std::atomic<bool> Finclude_langs{false};
    EOnlineBundleStatus FStatus = obs_ready;
    std::shared_ptr<IOnlineBundleNotifier> FNotifier;
    std::shared_ptr<fs::IExeVersion> FExe;
    bool FCancel = false;
    bool Fupdate_already_checked = false;
    TUpdateAnswerState Fstate;  // install list, flavours, sizes, product, elevation
    int64_t FDownloaded_so_far = 0;
    bool FPreop_failed = false, Fdownload_failed = false, Fpostop_failed = false;
    std::vector<std::string> Fmess;
    double FSearchTimeStamp = 0;
    std::atomic<TVersionSet> Fversion_map{0};
    bool Fupdate_mandatory = false;
    std::shared_ptr<net::INetRequest> FOnlineReq;
    std::shared_ptr<net::INetRequestNotifier> Freq_forwarder;
    proc::TIpcThreads Fthreads;
};

class TAvailableVersion : public IAvailableVersion {
public:
    explicit TAvailableVersion(TOnlineBundle& aBundle, const std::string& category, const std::string& name,
                               const std::string& version, const std::string& flavor, const std::string& link,
                               bool elevation, const std::string& notes)
        : category(category), name(name), Fversion(version), Fversion_flavor(flavor), Fdownload_link(link),
          requires_elevation(elevation), release_notes(notes) {
        (void)aBundle;
    }
    std::string version() override { return Fversion; }
    std::string version_flavor() override { return Fversion_flavor; }
    std::string download_link() override { return Fdownload_link; }
    std::string category, name;

private:
    std::string Fversion, Fversion_flavor, Fdownload_link;

public:
    bool requires_elevation;
    std::string release_notes;
};

// The process-wide slot: fills it with creator when empty; true when it holds
// a bundle, which is copied to bundle.
bool get_online_bundle(IOnlineBundlePtr& bundle, const std::function<void(IOnlineBundlePtr&)>& creator);
void release_online_bundle();

}  // namespace orvid::update
