// src/update/online_bundle.cpp
#include "update/online_bundle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "crypto/file_digest.h"
#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "net/http_client.h"
#include "update/actions.h"
#include "update/install_actions.h"
#include "update/installer_client.h"
#include "update/update_targets.h"
#include "update/update_text.h"

namespace orvid::update {

namespace {

// A function-local static is built on first use, so set_update_server_base() works even when it is
// called while other static objects are still being initialised.
std::mutex& server_lock() {
    static std::mutex m;
    return m;
}
// Hands out the string itself and not a copy, so the caller must hold server_lock() for as long as
// it touches the result.
std::string& server_base() {
    static std::string s;
    return s;
}

// Forwards the request's notifications without keeping the bundle alive.
class TRequestForwarder : public net::INetRequestNotifier {
public:
    explicit TRequestForwarder(std::weak_ptr<TOnlineBundle> b) : Fbundle(std::move(b)) {}
    void NetRequestNotification(const std::shared_ptr<net::INetRequest>& Sender,
                                net::ENetRequestStatus cur_status) override {
        // lock() yields a strong reference for the length of the call, so the bundle cannot be
        // destroyed in the middle of a notification. Once the bundle is gone it yields null and
        // the notification is dropped.
        if (auto b = Fbundle.lock()) b->NetRequestNotification(Sender, cur_status);
    }

private:
    // Weak because the bundle holds this forwarder in Freq_forwarder: a shared pointer here would
    // close a cycle, and the bundle's destructor would not run.
    std::weak_ptr<TOnlineBundle> Fbundle;
};

// Accepts an errno value in either sign, so 5 and -5 give the same text.
std::string os_error_text(int code) { return std::strerror(code < 0 ? -code : code); }

// Turns the flag set into words for the state file. A word is added with a trailing space and the
// final trim removes the last one: the language and version flags together give "lang version", no
// flag gives an empty string.
std::string flavor_words(EUpdateFlavors f) {
    std::string out;
    if (f & update_langpack) out += "lang ";
    if (f & update_enginepack) out += "engine ";
    if (f & update_new_version) out += "version ";
    return trim_text(out);
}

bool is_file(const std::string& path) { return fs::file_exists(path, false); }

}  // namespace

// The new address reaches the next check even when the request object already exists, because
// send_request() sets the URL again before it executes.
void set_update_server_base(const std::string& base_url) {
    std::lock_guard<std::mutex> g(server_lock());
    server_base() = base_url;
}

// The copy is made before the lock is released, so the caller may use it freely while another
// thread sets a new address.
std::string get_update_server_base() {
    std::lock_guard<std::mutex> g(server_lock());
    return server_base();
}

TOnlineBundle::TOnlineBundle(std::shared_ptr<fs::IExeVersion> aExe) : FExe(std::move(aExe)) {}

TOnlineBundle::~TOnlineBundle() {
    done();
    Fthreads.join_all();
}

// The guard lasts to the end of the enclosing block, which is why many methods open an inner
// block: it ends the lock before a notifier, a network call or a thread start. The mutex is
// recursive because locked methods call each other, as done() does with delete_pending_files().
#define LOCKED std::lock_guard<std::recursive_mutex> guard_(FSync)

// A snapshot: a worker may change the status as soon as this returns. Code that must test and
// change it in one step uses change_status_from().
EOnlineBundleStatus TOnlineBundle::Status() {
    LOCKED;
    return FStatus;
}
int64_t TOnlineBundle::data_size_current() {
    LOCKED;
    return Fstate.data_size_current;
}
// This total can move during a run: download_item() adds sizes the answer left out and corrects
// approximate ones once the server has told the real length.
int64_t TOnlineBundle::data_size_total() {
    LOCKED;
    return Fstate.data_size_total;
}
// Item 0 is not counted: a list of four gives 3, and an empty list gives -1.
int32_t TOnlineBundle::file_count() {
    LOCKED;
    return static_cast<int32_t>(Fstate.install_list.size()) - 1;
}
// A position in install_list with item 0 included, so it does not run in step with file_count().
// It climbs during preparation and download and falls during post-installation, which walks the
// list backwards.
int32_t TOnlineBundle::file_index() {
    LOCKED;
    return Fstate.file_index;
}
int64_t TOnlineBundle::recv_data_current() {
    LOCKED;
    return Fstate.recv_data_current;
}
int64_t TOnlineBundle::recv_data_total() {
    LOCKED;
    return Fstate.recv_data_total;
}
// A size of 0 means that none is known yet and reports 0 instead of dividing by it. The factor
// 100.0 moves the sum to floating point before the division: 1 byte of 4 gives 25, where integer
// division would lose the fraction.
float TOnlineBundle::current_percent() {
    LOCKED;
    if (Fstate.data_size_current == 0) return 0;
    return static_cast<float>(Fstate.recv_data_current * 100.0 / Fstate.data_size_current);
}
// Progress over the whole list: with 300 bytes of finished files, 100 bytes of the current one and
// a total of 1000, the result is 40.
float TOnlineBundle::total_percent() {
    LOCKED;
    if (Fstate.data_size_total == 0) return 0;
    return static_cast<float>(Fstate.recv_data_total * 100.0 / Fstate.data_size_total);
}
bool TOnlineBundle::ElevationRequired() {
    LOCKED;
    return Fstate.require_elevation;
}
EUpdateFlavors TOnlineBundle::update_flavors() {
    LOCKED;
    return Fstate.update_flavors;
}
std::string TOnlineBundle::download_link() {
    LOCKED;
    return Fstate.download_link;
}
std::string TOnlineBundle::target_directory() {
    LOCKED;
    return Ftarget_directory;
}
// init() copies this directory into the request fields, and does so once for as long as the
// request exists. Set it before the first check is started.
void TOnlineBundle::Settarget_directory(const std::string& v) {
    LOCKED;
    Ftarget_directory = v;
}
// Returns a copy, so a caller can walk it while download_item() writes corrected sizes into the
// real list.
std::vector<TInstallItem> TOnlineBundle::install_list() {
    LOCKED;
    return Fstate.install_list;
}
// Files still to be deleted. delete_pending_files() leaves here the ones it could not remove, for
// a later try.
std::vector<std::string> TOnlineBundle::pending_files() {
    LOCKED;
    return Fmess;
}
// The returned pointer keeps the request alive for the caller, even if done() drops the bundle's
// own reference meanwhile.
std::shared_ptr<net::INetRequest> TOnlineBundle::request() {
    LOCKED;
    return FOnlineReq;
}

// Status changes copy this pointer under the lock and call it afterwards, so a notifier that was
// just replaced may still receive a call already on its way.
void TOnlineBundle::RegisterNotifier(std::shared_ptr<IOnlineBundleNotifier> obj) {
    LOCKED;
    FNotifier = std::move(obj);
}

// Breaks the bundle's ties to the outside. The request and the notifier are swapped into locals
// under the lock and let go after it, so that their code does not run while FSync is held. A
// second call finds null pointers and does no harm.
void TOnlineBundle::done() {
    std::shared_ptr<net::INetRequest> req;
    std::shared_ptr<IOnlineBundleNotifier> notifier;
    {
        LOCKED;
        delete_pending_files();
        req.swap(FOnlineReq);
        notifier.swap(FNotifier);
        FExe.reset();
    }
    // Detaches the forwarder, since somebody who called request() may keep the request alive
    // longer than this bundle needs it.
    if (req) req->RegisterNotifier(nullptr);
}

// Brings a finished run back to obs_ready so that a new check can start. While a check or an
// installation is running it returns false, because a worker is still using Fstate and its list
// indexes would no longer fit. The status changes here without telling the notifier.
bool TOnlineBundle::reset() {
    LOCKED;
    switch (FStatus) {
        case obs_net_error:
        case obs_no_server:
        case obs_update_available:
        case obs_updating_failed:
        case obs_updating_success:
        case obs_updating_shutdown:
        case obs_uptodate: {
            FStatus = obs_ready;
            FCancel = false;
            // The flavors survive on purpose of the wait rule in start_check_update_avail(): a
            // non-zero set lets the next manual check through without the 20 minute pause.
            const EUpdateFlavors keep = Fstate.update_flavors;
            const std::string link = Fstate.download_link;
            Fstate = TUpdateAnswerState{};
            Fstate.update_flavors = keep;
            Fstate.download_link = link;
            FDownloaded_so_far = 0;
            FPreop_failed = Fdownload_failed = Fpostop_failed = false;
            return true;
        }
        case obs_ready:
            return true;
        default:
            return false;
    }
}

// Appends to html_notes without clearing it, so the caller decides what stands before the notes.
// Blank notes are skipped: "a", " " and "b" add "<p>a</p><br><p>b</p><br>". The result is false
// when nothing was added.
bool TOnlineBundle::have_release_notes(std::string& html_notes) {
    LOCKED;
    bool any = false;
    for (const auto& it : Fstate.install_list) {
        const std::string note = trim_text(it.release_note);
        if (note.empty()) continue;
        html_notes += "<p>" + note + "</p><br>";
        any = true;
    }
    return any;
}

bool TOnlineBundle::have_update(std::shared_ptr<IAvailableVersion>& version) {
    LOCKED;
    // Cleared before the status test, so a caller that gets false is not left with the version of
    // an earlier call.
    version.reset();
    if (FStatus != obs_update_available) return false;
    // Item 0 supplies the link and the note of the update as a whole. An empty list falls back to
    // a default item, so index 0 is not read out of range.
    const TInstallItem top = Fstate.install_list.empty() ? TInstallItem{} : Fstate.install_list[0];
    version = std::make_shared<TAvailableVersion>(*this, Fstate.product_category, Fstate.product_name,
                                                  Fstate.product_version, Fstate.product_flavor, top.download_link,
                                                  Fstate.require_elevation, top.release_note);
    return true;
}

// Raises a flag and returns at once; the work stops where it next looks at the flag. A download
// sees it in its receive handler, the post-installation loop before an item, and the elevated run
// at its next poll.
void TOnlineBundle::cancel() {
    LOCKED;
    FCancel = true;
}

bool TOnlineBundle::cancelled() {
    LOCKED;
    return FCancel;
}

// Starts the installation of an update that was found but not installed, for example because a
// listener cancelled when it was announced. The old cancel flag has to be cleared first, or the
// new run would stop at its first test.
bool TOnlineBundle::resume() {
    {
        LOCKED;
        if (FStatus != obs_update_available) return false;
        FCancel = false;
    }
    start_install_thread();
    return true;
}

void TOnlineBundle::start_install_thread() {
    // The thread's lambda holds this shared pointer, so the bundle lives at least until the run
    // ends. shared_from_this() requires that the bundle is already owned by a shared_ptr and
    // throws otherwise.
    auto self = shared_from_this();
    Fthreads.start([self] { self->run_install(); });
}

// Runs on a worker thread, started by resume() or reached from perform_after_check(). An exception
// that gets this far becomes obs_updating_failed, so listeners still see the run end.
void TOnlineBundle::run_install() {
    try {
        if (ElevationRequired())
            run_elevated_update();
        else
            internal_run_update();
    } catch (const std::exception& e) {
        if (Flog_group) Flog_group->AddExceptionLog(e, "update installation");
        set_status(obs_updating_failed);
    }
}

void TOnlineBundle::wait_idle() { Fthreads.join_all(); }

// Returns false and stays silent when the status is already the wanted one, so listeners hear of
// real changes. The notifier is called after the lock is released: it may wait for another thread
// that needs the bundle without blocking both.
bool TOnlineBundle::set_status(EOnlineBundleStatus status) {
    std::shared_ptr<IOnlineBundleNotifier> n;
    {
        LOCKED;
        if (status == FStatus) return false;
        FStatus = status;
        n = FNotifier;
    }
    if (n) {
        try {
            n->OnOnlineBundleNotify(shared_from_this(), status);
        } catch (...) {
            // An exception from the listener counts as a wish to cancel. The new status stays in
            // force, and the exception does not reach the worker.
            cancel();
        }
    }
    return true;
}

// Tests and changes the status under one lock. Of two threads starting a check together, the first
// moves to obs_checking_update, which is not in the allowed list, and the second gets false.
// Unlike set_status(), it returns true when the status was allowed but already the wanted one; it
// just sends no notification.
bool TOnlineBundle::change_status_from(std::initializer_list<EOnlineBundleStatus> allowed, EOnlineBundleStatus status) {
    std::shared_ptr<IOnlineBundleNotifier> n;
    bool changed = false;
    {
        LOCKED;
        bool ok = false;
        for (auto a : allowed) ok = ok || a == FStatus;
        if (!ok) return false;
        changed = FStatus != status;
        FStatus = status;
        n = FNotifier;
    }
    if (changed && n) {
        try {
            n->OnOnlineBundleNotify(shared_from_this(), status);
        } catch (...) {
            cancel();
        }
    }
    return true;
}

// One state file for a product ID, written in hex with at least two digits: ID 10 ends in "0A",
// 300 in "12C", and no executable gives "00". Eight hex digits and the terminator fit the buffer
// with room to spare.
std::string TOnlineBundle::state_file_path() {
    char id[16];
    std::snprintf(id, sizeof id, "%02X", static_cast<unsigned>(FExe ? FExe->ProductID() : 0));
    return fs::include_trailing_delimiter(fs::get_known_folder(fs::KF_USER_APPDATA)) + "Yuq/Online/oupdate_" + id;
}

// The two parts are joined without a separator, so the slash between them has to come from one of
// the parts.
std::string TOnlineBundle::update_server_url() { return get_update_server_base() + kUpdateUrlPath; }

// Builds the request once. Later calls return false and leave it as it is, so
// start_check_update_avail() can call this before every check; only done() drops the request and
// lets it be built anew.
bool TOnlineBundle::init() {
    LOCKED;
    if (FOnlineReq) return false;
    FOnlineReq = net::new_internet_post_request();
    Freq_forwarder = std::make_shared<TRequestForwarder>(weak_from_this());
    FOnlineReq->RegisterNotifier(Freq_forwarder);
    FOnlineReq->SetUrl(update_server_url());
    TUpdateRequestContext ctx;
    ctx.exe = FExe;
    ctx.include_langs = Finclude_langs || Fcheck_flavor == updatecheck_lang_pack;
    ctx.target_directory = Ftarget_directory;
    for (const auto& f : build_update_request_fields(ctx)) FOnlineReq->SetPostParam(f.key, f.value, f.cache_key, net::EF_URL);
    return true;
}

// Decides from the rule and the record of the last check whether an automatic check is due. A
// recorded network error or a mandatory update comes first and overrides the rule.
bool TOnlineBundle::must_check_update(TAutoUpdateRules rule, const TIniFile& last_update) {
    if (last_update.read_integer("update", "status", -1) == obs_net_error) return true;
    if (Fupdate_mandatory) return true;
    switch (rule) {
        case UpdateRule_EachStart:
        case UpdateRule_FullAuto:
            return !Fupdate_already_checked;
        case UpdateRule_Daily:
        case UpdateRule_Weekly:
        case UpdateRule_Monthly: {
            const double now = now_local_datetime();
            // Times are counted in days. A missing timestamp is read as now, which makes the age 0
            // and the check not due.
            const double stamp = last_update.read_datetime("update", "timestamp").value_or(now);
            const double limit = rule == UpdateRule_Daily ? 1.0 : rule == UpdateRule_Weekly ? 7.0 : 30.0;
            // The age must exceed the limit: under the daily rule a stamp of 100.5 is not due at
            // 101.25 (0.75 days) but is due at 101.75 (1.25 days). Exactly 1.0 is not yet due.
            return now - stamp > limit;
        }
        case UpdateRule_OnceAVersion:
            if (!FExe) return true;
            // The state file holds the hash of the executable that made the last check. As long as
            // it matches, no check is due; a replaced program, or a file without a hash, makes one
            // due.
            return last_update.read_string("update", "exe_h", "") != FExe->Hash();
        default:
            return false;
    }
}

// Fills the in-memory file; save_state() writes it to disk and holds FSync around this call.
// must_check_update() reads "timestamp", "status" and "exe_h" back, so a changed key or format
// must be changed in both places.
void TOnlineBundle::store_check_response(TIniFile& last_update) {
    last_update.write_datetime("update", "timestamp", now_local_datetime());
    last_update.write_integer("update", "status", FStatus);
    last_update.write_string("update", "flavors", flavor_words(Fstate.update_flavors));
    if (FExe) {
        last_update.write_string("update", "exe_v", FExe->Version());
        last_update.write_string("update", "exe_h", FExe->Hash());
    }
}

bool TOnlineBundle::update_check_due() {
    LOCKED;
    // Without a request nothing could be sent, so init() has to come before this call, as it does
    // in start_check_update_avail().
    if (!FOnlineReq || FRules == UpdateRule_Never) return false;
    const std::string path = state_file_path();
    // Whatever is at the name goes through the reader, which says why it
    // refuses a node (a FIFO, a device, a huge file). A refused state counts
    // as none: the check is due, and its answer replaces the node.
    TIniFile f(path);
    if (f.loaded()) return must_check_update(FRules, f);
    if (!f.last_error().empty())
        AddLog(log::LK_WARNING, "The update state file \"" + path + "\" was not read: " + f.last_error());
    return true;
}

// Failing to save costs a warning and nothing more: the result of the check stands, and the next
// start works with whatever record it finds.
void TOnlineBundle::save_state() {
    const std::string path = state_file_path();
    if (!fs::force_file_directory(path)) {
        AddLog(log::LK_WARNING, "Unable to create local file \"" + path + "\" for auto update engine");
        return;
    }
    LOCKED;
    TIniFile f(path);
    store_check_response(f);
    if (!f.save()) AddLog(log::LK_WARNING, "Unable to create local file \"" + path + "\" for auto update engine");
}

void TOnlineBundle::send_request(EUpdateCheckFlavor flavor) {
    // Works on its own reference outside the lock, so done() can drop the request meanwhile
    // without pulling it away from this call.
    std::shared_ptr<net::INetRequest> req = request();
    if (!req) return;
    req->init();
    // The deployment may have named another server since the last check.
    req->SetUrl(update_server_url());
    // Set for every check, because init() fills the other fields just once while the flavor may
    // differ from one check to the next.
    req->SetPostParam("t", check_flavor_field(flavor), true, net::EF_URL);
    {
        LOCKED;
        // Starts the waiting time for manual checks. It is taken before the request is executed,
        // so a check that fails counts as well.
        FSearchTimeStamp = now_local_datetime();
    }
    req->execute(true, net::ncp_net_only);
}

// Starts a check and returns without its result, which comes through NetRequestNotification().
// After an answer of obs_uptodate or obs_update_available the status is not startable, so reset()
// has to be called before the next check.
bool TOnlineBundle::start_check_update_avail(EUpdateCheckFlavor flavor) {
    Fcheck_flavor = flavor;
    // A network failure or a missing configuration does not end the checks
    // of this run: the next one tries again.
    const std::initializer_list<EOnlineBundleStatus> startable = {obs_ready, obs_updatecheck_ignored, obs_net_error,
                                                                  obs_no_server};
    {
        LOCKED;
        // An early refusal, so that a running check or installation does not have its status
        // overwritten by obs_no_server below. The lock is released again here, which is why
        // change_status_from() repeats the test.
        if (std::find(startable.begin(), startable.end(), FStatus) == startable.end()) return false;
    }
    {
        log::ILogGroupPtr lg;
        if (!have_log_group(lg))
            log_group_init("auto_update", nullptr, [](const log::ILogGroupPtr& g) { g->AddLogText("Updater module"); });
    }
    // Nothing to ask without a server and a key to check its answer (a check
    // the rules skip anyway is skipped as before).
    const bool never = flavor == updatecheck_automatic && FRules == UpdateRule_Never;
    if (!never && (get_update_server_base().empty() || net::get_online_verification_keys().empty())) {
        AddLog(log::LK_WARNING, "No update server configured: the update check is not sent");
        set_status(obs_no_server);
        return false;
    }
    // This is the test that counts: of several threads that passed the one above, a single one
    // gets through here.
    if (!change_status_from(startable, obs_checking_update)) return false;
    // A cancel that was raised before the start or by the listener just told of
    // obs_checking_update. The status goes back to obs_ready, as nothing has been sent.
    if (cancelled()) {
        set_status(obs_ready);
        return false;
    }
    init();
    const TVersionSet map = Fversion_map;
    if (map != 0) {
        const std::string text = version_map_text(map);
        AddLog(log::LK_INFO, "Request update for flavor(s) " + text + ",");
        if (auto req = request()) req->SetPostParam("search", text, true, net::EF_URL);
    } else {
        AddLog(log::LK_INFO, "Request update for release only version");
    }
    bool result = false;
    if (flavor == updatecheck_automatic) {
        if (update_check_due()) {
            AddLog(log::LK_INFO, "Automatic search for update search started");
            send_request(flavor);
            result = true;
        }
    } else {
        bool allowed;
        {
            LOCKED;
            // Days times 1440 gives minutes. Since whole minutes must be more than 20, 20.9 is
            // still refused and 21.0 passes. Known flavors from an earlier answer skip the wait.
            const double minutes = (now_local_datetime() - FSearchTimeStamp) * 1440.0;
            allowed = std::floor(minutes) > 20 || Fstate.update_flavors != 0;
        }
        const char* what = flavor == updatecheck_lang_pack ? "language pack" : flavor == updatecheck_engine ? "engine" : "software";
        if (allowed) {
            const char* started = flavor == updatecheck_lang_pack ? "Search of language pack started"
                                  : flavor == updatecheck_engine  ? "Search of engine pack started"
                                                                  : "Search of software update started";
            AddLog(log::LK_INFO, started);
            send_request(flavor);
            return true;
        }
        AddLog(log::LK_WARNING, std::string("anti hammer: ") + what + " search skipped");
        set_status(obs_updatecheck_ignored);
        // A skipped language pack or engine search still returns true; only the software search
        // reports false. A caller that needs to know whether something was sent has to look at the
        // status.
        return flavor != updatecheck_software;
    }
    // An automatic check that is not due ends in obs_updatecheck_ignored, from which the next
    // check may start directly.
    if (!result) set_status(obs_updatecheck_ignored);
    return result;
}

// Ends a check that waits for its answer, and does nothing in any other status. The request is
// aborted after the lock is released, because its end comes back through NetRequestNotification(),
// which takes the same lock.
bool TOnlineBundle::abort_check() {
    std::shared_ptr<net::INetRequest> req;
    {
        LOCKED;
        if (FStatus != obs_checking_update) return false;
        req = FOnlineReq;
    }
    // The request reports its end (no answer) as any failed exchange.
    return req && req->abort();
}

// Receives the end of the exchange. What happened is judged and the answer parsed into Fstate
// under the lock; the flags carry the outcome out of the block, so that the status change and the
// thread start happen without it. A valid answer that arrives when no check is running is ignored.
void TOnlineBundle::NetRequestNotification(const std::shared_ptr<net::INetRequest>& Sender,
                                           net::ENetRequestStatus cur_status) {
    bool net_error = false;
    bool after_check = false;
    EOnlineBundleStatus new_status = obs_net_error;
    {
        LOCKED;
        if (cur_status == net::NRS_NO_ANSWER || cur_status == net::NRS_BAD_ANSWER) {
            if (Flog_group)
                Flog_group->AddLogWithArray(
                    log::LK_ERROR,
                    cur_status == net::NRS_NO_ANSWER
                        ? "Internet connection is not available or the update server is not responding."
                        : "Internet connection available but server responded with invalid/unsigned data.",
                    std::vector<std::string>{"URL: " + (Sender ? Sender->GetUrl() : std::string())});
            net_error = true;
        } else if (cur_status == net::NRS_VALID_ANSWER && FStatus == obs_checking_update) {
            AddLog(log::LK_VERBOSE, "Update server returned an answer");
            auto read = [Sender](const std::string& k, std::string& v) { return Sender->GetResponse(k, v); };
            // Parsed under the lock, so other threads do not see an answer that is half filled in.
            new_status = parse_update_answer(read, Sender->Getsession_id(), Fstate, Flog_group);
            after_check = true;
        }
    }
    if (net_error) set_status(obs_net_error);
    if (after_check) {
        auto self = shared_from_this();
        // The follow-up may install the whole update, which can take long, so it gets a thread of
        // its own and the request's callback can return.
        Fthreads.start([self, new_status] { self->perform_after_check(new_status); });
    }
}

void TOnlineBundle::perform_after_check(EOnlineBundleStatus new_status) {
    // The status is set before save_state(), because the stored record takes its status from
    // FStatus.
    set_status(new_status);
    if (new_status == obs_update_available || new_status == obs_uptodate) {
        {
            LOCKED;
            // Under the rules for each start and full automation, this keeps further automatic
            // checks from being due in this run.
            Fupdate_already_checked = true;
        }
        save_state();
    }
    // The listener was told of obs_update_available a few lines above. If it called cancel() or
    // threw, the flag is set by now and the installation waits for resume().
    if (new_status == obs_update_available && !cancelled()) run_install();
}

// Files that are already gone drop off the list, and those that exist but cannot be deleted stay
// for the next call.
void TOnlineBundle::delete_pending_files() {
    LOCKED;
    std::vector<std::string> keep;
    for (const auto& p : Fmess)
        if (is_file(p) && !fs::delete_file(p, 200)) keep.push_back(p);
    Fmess = std::move(keep);
}

// ---- installation ----------------------------------------------------------

void TOnlineBundle::internal_run_update() {
    take_relaunch_handover();  // only this run's hand-over counts below
    set_status(obs_preupdating);
    // The copy supplies the number of items. The loops below read each item again by index, since
    // download_item() writes sizes back; the length holds because reset() refuses while an
    // installation is running.
    std::vector<TInstallItem> list = install_list();
    const size_t n = list.size();
    auto lg = Flog_group;

    // Preparation.
    for (size_t i = 0; i < n; ++i) {
        TInstallItem cur;
        {
            LOCKED;
            Fstate.file_index = static_cast<int32_t>(i);
            cur = Fstate.install_list[i];
        }
        if (cur.pre_action.empty()) continue;
        bool ok = false;
        try {
            ok = run_action_script(cur.pre_action, install_item_callback(cur), lg);
            if (!ok && !cancelled()) AddLog(log::LK_ERROR, "Preparation action failed: \"" + cur.pre_action + "\"");
        } catch (const std::exception& e) {
            if (!cancelled() && lg)
                lg->AddExceptionLog(e, "preparation action \"" + cur.pre_action + "\" raised an exception. Details follow:");
        }
        // A failed preparation ends the run before the first download. No ko_action is run here,
        // unlike after a failed download.
        if (!ok) {
            {
                LOCKED;
                FPreop_failed = true;
            }
            set_status(obs_updating_failed);
            return;
        }
    }

    // Downloads.
    set_status(obs_downloading);
    std::string session;
    {
        LOCKED;
        FDownloaded_so_far = 0;
        // The id of item 0 serves as the session for all downloads; download_item() sends it as a
        // cookie.
        session = n ? Fstate.install_list[0].id : std::string();
    }
    bool download_failed = false;
    for (size_t i = 0; i < n && !download_failed; ++i) {
        TInstallItem cur;
        {
            LOCKED;
            Fstate.file_index = static_cast<int32_t>(i);
            cur = Fstate.install_list[i];
        }
        // An item without a link has actions but nothing to fetch.
        if (cur.download_link.empty()) continue;
        if (!download_item(cur, i, session)) download_failed = true;
    }
    {
        LOCKED;
        Fdownload_failed = download_failed;
    }
    // Set after failed downloads too, since the loop below then runs the cleanup actions.
    set_status(obs_postupdating);

    // Post-installation, or cleanup after a failed download; last item first.
    bool post_failed = false;
    // Testing before decrementing lets an unsigned index run down to 0: n = 3 visits 2, 1, 0, and
    // n = 0 visits nothing.
    for (size_t k = n; k-- > 0;) {
        TInstallItem cur;
        {
            LOCKED;
            Fstate.file_index = static_cast<int32_t>(k);
            cur = Fstate.install_list[k];
        }
        if (cancelled()) break;
        try {
            if (download_failed) {
                if (!cur.ko_action.empty() && !run_action_script(cur.ko_action, install_item_callback(cur), lg)) {
                    if (!cancelled()) AddLog(log::LK_WARNING, "Failed cleanup action \"" + cur.ko_action + "\"");
                    // A failed cleanup is noted and the loop goes on, so the remaining items still
                    // get theirs. A failed ok_action further down stops the loop instead.
                    post_failed = true;
                }
            } else if (!cur.ok_action.empty()) {
                if (!run_action_script(cur.ok_action, install_item_callback(cur), lg)) {
                    if (!cancelled())
                        AddLog(log::LK_WARNING, "Failed post installation action \"" + cur.ok_action + "\"");
                    post_failed = true;
                    break;
                }
                // rfind() with position 0 looks at the start of the text alone, so this is a
                // prefix test: an action beginning with "auto_update" asks the program to close.
                if (cur.ok_action.rfind("auto_update", 0) == 0) shutdown_application();
            }
        } catch (const std::exception& e) {
            if (lg) lg->AddExceptionLog(e, "post installation action raised an exception");
            post_failed = true;
            break;
        }
    }
    {
        LOCKED;
        Fpostop_failed = post_failed;
    }
    if (!FPreop_failed && !download_failed && !post_failed) {
        if (take_relaunch_handover()) {
            // The installer has not run yet: it runs once this program has
            // ended, and the next start reports how it ended.
            AddLog(log::LK_INFO, "Update handed over: the installer runs once the program has ended");
            set_status(obs_updating_shutdown);
            return;
        }
        AddLog(log::LK_INFO, "Update success.");
        set_status(obs_updating_success);
        return;
    }
    if (cancelled()) AddLog(log::LK_WARNING, "Update cancelled by user.");
    set_status(obs_updating_failed);
}

// Fetches one item into a part file beside its target, checks length and SHA-1, then renames it
// into place. The target keeps its old content until that rename. A size learned from the server
// is written to cur and to the list entry at index. A failure is logged here, so the caller needs
// just the false.
bool TOnlineBundle::download_item(TInstallItem& cur, size_t index, const std::string& session) {
    // Stays silent after a cancel: a transfer the user stopped is not reported as an error.
    auto fail_log = [&](const std::string& title, const std::vector<std::string>& lines) {
        if (!cancelled() && Flog_group) Flog_group->AddLogWithArray(log::LK_ERROR, title, lines);
    };
    const std::string local = fs::expand_path(cur.target_path, true);
    const std::string part = local + ".part";
    // The part file is held to the rule of its target: both are judged as
    // they resolve now, after what earlier answers unpacked.
    for (const std::string& name : {local, part}) {
        if (std::string resolved; !update_target_allowed(name, &resolved)) {
            fail_log(update_target_is_trust_file(name) ? std::string("update error: target ") + kTrustFileRefusal
                                                       : "update error: target outside the program's folders",
                     {"target file: " + name, "resolved: " + resolved});
            return false;
        }
    }
    try {
        // Downloads come over TLS only, as their redirects do: what they
        // fetch is installed, and the session goes with them.
        if (!net::is_https_address(cur.download_link)) {
            fail_log("download error: not a secure address",
                     {"download link: " + cur.download_link, "target file: " + local});
            return false;
        }
        // Downloaded code is never installed unchecked: an item without the
        // signed answer's SHA-1 is refused before any byte is fetched.
        if (trim_text(cur.file_hash).empty()) {
            fail_log("download error: no file signature in the update answer",
                     {"download link: " + cur.download_link, "target file: " + local});
            return false;
        }
        net::THttpClient client;
        std::unique_ptr<base::Stream> file;
        // Never through a link: one left at the part name (a pack may hold
        // links) would send the download to the file it names.
        if (std::string why; !fs::open_regular_file_write(part, file, why) || !file) {
            fail_log("update error: the part file " + why, {"part file: " + part, "target file: " + cur.target_path});
            return false;
        }
        file->set_size(0);  // a part file of an earlier run starts over
        // Bytes that were refused, cut short or cancelled are deleted: the
        // next attempt starts over and nothing unchecked stays behind. Only a
        // checked file that could not take its name is kept (the log names
        // it).
        struct TPartGuard {
            const std::string& path;
            bool keep = false;
            ~TPartGuard() {
                if (!keep) fs::delete_file(path, 200);
            }
        } part_guard{part};
        if (!session.empty()) {
            // The session has the form name=value: "sid=abc" gives the cookie sid with value abc.
            // Without an equals sign the whole text becomes the name and the value stays empty.
            auto eq = session.find('=');
            net::THttpCookie c;
            c.name = session.substr(0, eq);
            c.value = eq == std::string::npos ? std::string() : session.substr(eq + 1);
            client.set_allow_cookies(true);
            client.add_cookie(cur.download_link, c);
        }
        // HEAD comes first to learn the length, so a refusal or a wrong size is found before the
        // body is transferred.
        net::THttpResponse head;
        try {
            net::THttpRequest hr;
            hr.method = "HEAD";
            hr.url = cur.download_link;
            std::string ignored;
            head = client.execute(hr, ignored);
        } catch (const std::exception& e) {
            fail_log("download exception raised", {"target: " + cur.target_path, e.what()});
            return false;
        }
        if (head.status_code >= 401) {
            fail_log("Update server returned download error",
                     {"URL: " + cur.download_link, "Session: " + session, "target: " + cur.target_path,
                      "Response: " + std::to_string(head.status_code), "Info: " + head.status_text});
            return false;
        }
        const int64_t len = head.content_length;
        // With an exact announced size, a different length from the server ends the download. A
        // length below 1 tells nothing, and the announced size stays in force.
        if (!cur.approx_size) {
            if (len >= 1 && cur.file_size != 0 && len != cur.file_size) {
                fail_log("download error: unexpected file size",
                         {"expected: " + std::to_string(cur.file_size) + " bytes",
                          "returned: " + std::to_string(len) + " bytes",
                          "Please retry in a few hours, or contact Yuq support team if the problem persist."});
                return false;
            }
            // The answer gave no size, so the total did not include this item yet: the full length
            // is added.
            if (len >= 1 && cur.file_size == 0) {
                LOCKED;
                Fstate.data_size_total += len;
                cur.file_size = len;
                Fstate.install_list[index] = cur;
            }
        } else if (len >= 1) {
            LOCKED;
            // The total already holds the estimate, so just the difference is added: an estimate
            // of 1000 and a real length of 1200 raise it by 200. Clearing approx_size makes the
            // length exact from here on.
            Fstate.data_size_total += len - cur.file_size;
            cur.file_size = len;
            cur.approx_size = false;
            Fstate.install_list[index] = cur;
        }
        {
            LOCKED;
            Fstate.data_size_current = cur.file_size;
        }
        int64_t received = 0;
        bool aborted = false;
        net::THttpHandlers h;
        // With a limit of 100 and 90 bytes received, a block of 20 is refused whole. Where no size
        // is known there is no limit, and the digest alone judges the file. A short write, as on a
        // full disk, is refused too.
        h.on_data = [&](const uint8_t* data, size_t n) {
            // The announced size is a limit: a longer body is not stored.
            if (cur.file_size > 0 && received + static_cast<int64_t>(n) > cur.file_size) return false;
            if (file->write(data, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) return false;
            received += static_cast<int64_t>(n);
            return true;
        };
        h.on_receive = [&](int64_t, int64_t read_count, bool& abort) {
            LOCKED;
            Fstate.recv_data_current = read_count;
            // FDownloaded_so_far holds the sizes of the finished items, so the total goes on from
            // there when a new file starts counting at 0.
            Fstate.recv_data_total = FDownloaded_so_far + read_count;
            abort = FCancel;
            aborted = aborted || FCancel;
        };
        net::THttpRequest gr;
        gr.url = cur.download_link;
        std::string broke_off;  // why the transfer ended early, for the log
        try {
            client.execute(gr, h);
        } catch (const std::exception& e) {
            // The exception may just be the effect of the abort asked for above. It then counts as
            // a cancel and not as a network error.
            if (aborted || cancelled()) {
                cancel();
                return false;
            }
            // A body cut short or too long is judged by the size check below.
            broke_off = e.what();
        }
        if (aborted || cancelled()) {
            cancel();
            return false;
        }
        // Measures what is in the part file. If the connection broke after the last byte, the size
        // is right and the digest check still decides.
        const int64_t got = file->size();
        if (cur.file_size != 0 && got != cur.file_size) {
            fail_log("download error: unexpected end of download" + (broke_off.empty() ? "" : ": " + broke_off),
                     {"expected: " + std::to_string(cur.file_size) + " bytes",
                      "downloaded: " + std::to_string(received) + " bytes",
                      "Please make sure your internet connection is available and retry. Contact Yuq support team if "
                      "the problem persist."});
            return false;
        }
        // Closes the stream before the digest reads the file by name, so no written byte is left
        // out, and before the rename.
        file.reset();
        {
            LOCKED;
            FDownloaded_so_far += cur.file_size;
        }
        // Both sides are brought to lower case and the expected one is trimmed, so upper case hex
        // or a stray space in the answer does not fail a good file.
        const std::string digest = lower_ascii(crypto::sha1_file_digest_hex(part));
        if (digest != lower_ascii(trim_text(cur.file_hash))) {
            fail_log("download error: file signature doesn't match",
                     {"downloaded: " + std::to_string(received) + " bytes", "Expected signature: " + cur.file_hash,
                      "local signature: " + digest});
            return false;
        }
        // One rename replaces the old file: there is no moment without one,
        // and a failed rename leaves the old file as it was.
        const int32_t rc = fs::move_file_code(part, local);
        // Set whatever rc says: after a successful rename there is nothing left at the part name,
        // and after a failed one the checked file is to be kept.
        part_guard.keep = true;
        if (rc != 0) {
            fail_log("update error: Cannot copy/rename new file",
                     {"downloaded file : " + part + " ", "target file : " + local + " ", "os error: " + os_error_text(rc)});
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        fail_log("update error: Exception raised during download operation",
                 {"download link: " + cur.download_link, "target file: " + part + " ", e.what()});
        return false;
    }
}

// Leaves download and installation to a separate installer program and follows its progress by
// polling. Every exit sets a final status, so listeners do not wait for one in vain.
void TOnlineBundle::run_elevated_update() {
    set_status(obs_preupdating);
    // The installer program fetches the same links: over TLS only too.
    for (const auto& it : install_list()) {
        if (it.download_link.empty() || net::is_https_address(it.download_link)) continue;
        if (Flog_group)
            Flog_group->AddLogWithArray(log::LK_ERROR, "download error: not a secure address",
                                        std::vector<std::string>{"download link: " + it.download_link,
                                                                 "target file: " + it.target_path});
        set_status(obs_updating_failed);
        return;
    }
    std::shared_ptr<IInstallerClient> client;
    get_installer_client(true, client);
    // The order matters: the server is started, then connected to. The first step that fails ends
    // the chain, and the block below collects what is known of the installer binary for the log.
    if (!client || !client->start_server() || !client->connect()) {
        std::vector<std::string> lines;
        if (!client) {
            lines.push_back("Elevator object not available");
        } else if (auto bin = client->installer_binary(); bin && !bin->fq_path().empty()) {
            lines.push_back("Elevator binary: " + bin->fq_path());
            lines.push_back("Elevator version: " + bin->version());
            std::string hash;
            // The hash is wanted for the log alone, so failing to read it leaves the line blank
            // and must not hide the real error.
            try {
                hash = bin->SHA1hash();
            } catch (const std::exception&) {
            }
            lines.push_back("Elevator hash: " + hash);
        } else {
            lines.push_back("Elevator binary not available");
        }
        if (Flog_group) Flog_group->AddLogWithArray(log::LK_ERROR, "Elevated installer core failed to start", lines);
        if (!client || !client->installer_binary() || client->installer_binary()->fq_path().empty())
            AddLog(log::LK_ERROR,
                   "The installer program is absent: components that need another user's rights cannot be installed");
        set_status(obs_updating_failed);
        return;
    }
    // Asked before install(), so an installer of a different version is not handed the list.
    if (!client->check_version()) {
        AddLog(log::LK_ERROR, "Elevated installer core version mismatch");
        set_status(obs_updating_failed);
        return;
    }
    std::string op_id;
    const EOperation_result r = client->install(op_id, install_list());
    // Both results lead into the polling loop: even after opres_success, the outcome is taken from
    // the operation object.
    if (r != opres_pending && r != opres_success) {
        if (Flog_group)
            Flog_group->AddLogWithArray(log::LK_ERROR, "Elevated installer failed. Details follow",
                                        std::vector<std::string>{operation_result_name(r)});
        set_status(obs_updating_failed);
        return;
    }
    set_status(obs_downloading);
    EOnlineBundleStatus final_status = obs_updating_failed;
    int waited_ms = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waited_ms += 200;
        std::shared_ptr<fs::IRemoteOperationObserver> op;
        if (client->get_remote_op(op_id, op) && op) {
            if (op->completed()) {
                {
                    LOCKED;
                    // Brings both counters level, since no further progress will be reported.
                    Fstate.recv_data_current = Fstate.recv_data_total;
                }
                AddLog(log::LK_INFO, "Elevated installer report: " + op->report());
                final_status = op->error() != 0 ? obs_updating_failed : obs_updating_success;
                break;
            }
            bool stop = false;
            {
                LOCKED;
                // Progress comes scaled to the total size and covers the whole operation, so the
                // current and total counters get the same value.
                const int64_t v = op->get_progress_normalized(Fstate.data_size_total);
                Fstate.recv_data_current = Fstate.recv_data_total = v;
                stop = FCancel;
            }
            // This is a request, not an end: the loop goes on until the operation reports
            // completion, and repeats the request at each poll meanwhile.
            if (stop) op->user_cancel();
        } else if (waited_ms > 5000) {
            AddLog(log::LK_ERROR, "Elevated installer is no longer responsive");
            final_status = obs_updating_failed;
            break;
        }
    }
    set_status(final_status);
}

// ---- process-wide slot -----------------------------------------------------

namespace {
std::mutex& slot_lock() {
    static std::mutex m;
    return m;
}
// Returns the slot itself, so slot_lock() must be held while it is read or changed.
IOnlineBundlePtr& slot() {
    static IOnlineBundlePtr b;
    return b;
}
}  // namespace

// Returns the shared bundle and creates it on first demand. The creator runs under slot_lock(),
// which is not recursive, so it must not call this function or release_online_bundle(). If it
// leaves the slot empty the result is false and the next call tries again; an empty creator just
// asks whether a bundle exists.
bool get_online_bundle(IOnlineBundlePtr& bundle, const std::function<void(IOnlineBundlePtr&)>& creator) {
    std::lock_guard<std::mutex> g(slot_lock());
    if (!slot() && creator) creator(slot());
    bundle = slot();
    return bundle != nullptr;
}

void release_online_bundle() {
    IOnlineBundlePtr old;
    {
        std::lock_guard<std::mutex> g(slot_lock());
        // Moves the reference out so that it is dropped after the lock is released. If it was the
        // last one, the destructor joins the workers, and that wait would otherwise block everyone
        // asking for the bundle.
        old.swap(slot());
    }
}

}  // namespace orvid::update
