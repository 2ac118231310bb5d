// src/update/report_starter.cpp
#include "update/report_starter.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/target_platform.h"
#include "base/text.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/system_info.h"
#include "fs/version_info.h"
#include "net/http_client.h"
#include "net/json_request.h"
#include "net/online_answer.h"
#include "proc/generic_wait.h"

namespace orvid::update {

namespace {

// Finds an external report tool, fetches it when the update server offers a newer one, runs it and
// follows it until it ends. start() works on its own thread: it attaches to a running tool or asks
// the server, and then either launches the local binary or downloads a new one whose completion
// leads back to the search and the launch. Progress is a state machine that set_state() advances
// by the table in starter_transition_allowed(), telling the client of each accepted step. The
// threads share the members under one read-write lock, which is released before the client is
// called.
std::mutex g_url_lock;
std::string g_update_url;  // none until the deployment names one

const char* const kToolFolder = kReportToolFolder;

struct TOsVersion {
    int major = 0, minor = 0, build = 0;
    std::string name = "Linux";
};

// Kernel release numbers and the distribution's name.
TOsVersion os_version() {
    TOsVersion v;
    utsname u {};
    if (::uname(&u) == 0) {
        // A release such as "6.1.0-18-amd64" gives 6, 1 and 0. Parts that do not parse keep their
        // zeros.
        std::sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.build);
        v.name = std::string(u.sysname) + " " + u.release;
    }
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string s = line.substr(12);
            // Only the first character is tested; the last is dropped with it, so "Debian 12" in
            // quotes becomes the bare text.
            if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'')) s = s.substr(1, s.size() - 2);
            if (!s.empty()) v.name = s;
            break;
        }
    }
    return v;
}

// Why a finished download failed: the client's message or the failed check
// as they are, a refusing server's status with its text.
std::string download_failure_text(net::IFileDownloader& dl) {
    const int32_t code = dl.StatusCode();
    const std::string text = dl.StatusText();
    if (code == 600 || code == 200 || code == 206) return text.empty() ? "the transfer failed" : text;
    // Status 404 with the text "Not Found" gives "the server answered 404 Not Found"; without a
    // text the number stands alone.
    return "the server answered " + std::to_string(code) + (text.empty() ? "" : " " + text);
}

// Changes A to Z only, independent of the locale, which is enough for hex digits and "true".
std::string lower_ascii_text(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A member of the answer as text: a string as it is, a number written out,
// anything else empty.
std::string json_text(const net::TJsonDocument& js, const char* key) {
    if (!js.is_object()) return {};
    auto it = js.find(key);
    if (it == js.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

// true, 1, "true" or "1".
bool json_true(const net::TJsonDocument& js, const char* key) {
    if (!js.is_object()) return false;
    auto it = js.find(key);
    if (it == js.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Only a whole 1 counts; 2 or 1.0 is false.
    if (it->is_number_integer()) return it->get<int64_t>() == 1;
    if (it->is_string()) {
        const std::string v = lower_ascii_text(it->get<std::string>());
        return v == "1" || v == "true";
    }
    return false;
}

// A size in bytes (a whole number, or a text of digits); 0 when none.
int64_t json_size(const net::TJsonDocument& js, const char* key) {
    auto it = js.find(key);
    if (it == js.end()) return 0;
    // Negative numbers become 0, the same as a missing size, and check_online_update() does not
    // download an offer of size 0.
    if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
    int64_t v = 0;
    if (it->is_string() && net::parse_whole_number(it->get<std::string>(), v) && v > 0) return v;
    return 0;
}

// Has to be owned by a shared_ptr: the worker threads, the download sink and the client calls take
// shared_from_this(). The threads hold such a reference, so the object lives until they end even
// if the caller lets go of it.
class TYuqRepStarter : public log::TInterfacedObjectWithLog,
                       public IYuqReportStarter,
                       public base::IprogressState,
                       public net::IFileDownloaderEventSink,
                       public std::enable_shared_from_this<TYuqRepStarter> {
public:
    // The address is settled here: the one in the options, or else the global one as it is at this
    // moment. A later set_report_tool_update_url() does not reach this object.
    TYuqRepStarter(int32_t aPid, const std::vector<std::string>& args, const TReportStarterOptions& options)
        : FPid(aPid), FArgs(args), Fupdate_url(options.update_url.empty() ? report_tool_update_url() : options.update_url),
          Ftool_name(options.tool_name) {}

    std::string log_class_name() const override { return "TYuqRepStarter"; }

    std::string update_url() override {
        std::shared_lock g(Fmrew);
        return Fupdate_url;
    }
    std::string download_link() override {
        std::shared_lock g(Fmrew);
        return Fdownload_link;
    }
    std::string hash() override {
        std::shared_ptr<proc::IBinary> exe;
        {
            // The pointer is copied under the lock and the file hashed outside it, so reading the
            // file does not hold up the other threads.
            std::shared_lock g(Fmrew);
            exe = FlocalExe;
        }
        if (!exe || !exe->available()) return {};
        try {
            return exe->SHA1hash();
        } catch (const std::exception&) {
            return {};
        }
    }
    // Not a plain getter: it goes through find_local_binary(), which may search again, log,
    // replace FlocalExe and move the state to finding_local.
    std::string path() override {
        auto exe = find_local_binary();
        return exe && exe->available() ? exe->fq_path() : std::string();
    }
    int32_t pid() override {
        std::shared_lock g(Fmrew);
        return FPid;
    }
    EStarterState state() override {
        std::shared_lock g(Fmrew);
        return Fstate;
    }
    std::string min_version() override {
        std::shared_lock g(Fmrew);
        return Fmin_version;
    }
    void Setmin_version(const std::string& Value) override {
        std::unique_lock g(Fmrew);
        Fmin_version = Value;
    }
    std::string server_info() override {
        std::shared_lock g(Fmrew);
        return Fserver_info;
    }
    void register_notification_client(std::shared_ptr<IYuqReportNotificationClient> aclient) override {
        std::unique_lock g(Fmrew);
        Fnotif_client = std::move(aclient);
    }

    void start() override {
        log_group_init("YuqReport", nullptr, [](const log::ILogGroupPtr& g) { g->AddLogText("Yuq Report Tool"); });
        // Refused while a query or a running tool is in progress and after a finished run; reset()
        // has to lead back to ready from the latter.
        if (!set_state(starter_state_finding_local)) return;
        auto self = shared_from_this();
        proc::start_owned_thread([self]() {
            auto exe = self->find_local_binary();
            std::shared_ptr<proc::IRunWait> running;
            // A running tool is adopted without asking the server, but only when an acceptable
            // local binary was found too. Otherwise the server is asked first, and launch_binary()
            // looks for a running one later.
            if (exe && exe->available() && proc::find_running_process_wait(self->Ftool_name, running) && running)
                self->attach_waiter(running);
            else
                self->check_online_update();
        });
    }

    // Takes effect from running, done or failure and is ignored during a search, query or
    // download. Only the state changes: a running process goes on and the last server information
    // stays.
    void reset() override { set_state(starter_state_ready); }

    bool prune_binary() override {
        auto exe = find_local_binary();
        if (!exe) return false;
        std::string full;
        if (!exe->which(full) || full.empty()) return false;
        const bool deleted = fs::delete_file(full, 200);
        // FlocalExe is forgotten only once the file is gone, so after a failed deletion the tool
        // can still be launched.
        if (deleted) {
            std::unique_lock g(Fmrew);
            FlocalExe.reset();
        }
        return deleted;
    }

    // The client polls this for the byte counts. failed is only ever set to true here, so the
    // caller has to clear it beforehand.
    uint8_t get_progress_state(float& done, float& total, bool& failed) override {
        std::shared_lock g(Fmrew);
        done = static_cast<float>(Freceived_size);
        total = static_cast<float>(Fdownload_size);
        switch (Fstate) {
            case starter_state_ready:
                return 0;
            case starter_state_finding_local:
            case starter_state_querying_update:
                return 1;
            case starter_state_downloading_update:
                return 2;
            case starter_state_running_binary:
                return 5;
            case starter_state_run_done:
                return 6;
            case starter_state_failure:
                failed = true;
                return 6;
        }
        return 0;
    }

    // The order is tool path, the non-empty arguments, then the process options: with the argument
    // "-x" and pid 42 it is path, -x, -pid 42, -ppath and the program's path. On false argv is
    // empty, which launch_binary() uses to tell the causes of a failure apart.
    bool build_command_line(std::vector<std::string>& argv) override {
        argv.clear();
        auto exe = find_local_binary();
        if (!exe || !exe->available()) return false;
        argv.push_back(exe->fq_path());
        int32_t pid;
        {
            std::shared_lock g(Fmrew);
            for (const auto& a : FArgs)
                if (!a.empty()) argv.push_back(a);
            pid = FPid;
        }
        if (pid > 0) {
            argv.push_back("-pid");
            argv.push_back(std::to_string(pid));
        }
        if (auto me = fs::get_exe_version_info(pid, "", base::ETargetPlatform::targetplatform_unknown)) {
            argv.push_back("-ppath");
            argv.push_back(me->Path());
        }
        return true;
    }

    // IFileDownloaderEventSink
    void download_start(const net::TFileDownloaderRef&, int64_t, bool&) override {
        if (auto c = client()) c->progress_changed(shared_from_this());
    }
    // Only records the count and does not call the client, which reads it through
    // get_progress_state().
    void download_progress(const net::TFileDownloaderRef&, int64_t, int64_t ReceivedSize) override {
        std::unique_lock g(Fmrew);
        Freceived_size = ReceivedSize;
    }
    void download_end(const net::TFileDownloaderRef& Sender, bool success, int64_t ContentLength, int64_t) override {
        // The sink is detached first, since this object and its downloader refer to each other.
        Sender->RegisterSink(nullptr);
        if (success) {
            AddLog(log::LK_INFO, "YuqReport downloaded and verified, size %d", {ContentLength});
            // The tool is a program: it runs only with the execute bits.
            const std::string file = Sender->FileName();
            if (!file.empty()) ::chmod(file.c_str(), 0755);
            // Needed before the launch for two reasons: FlocalExe must point to the new file, and
            // the state has to pass from downloading to finding_local, because running_binary
            // cannot be reached from downloading directly.
            find_local_binary();
            launch_binary();
        } else {
            download_failed(Sender->DownloadLink(), download_failure_text(*Sender));
        }
        if (auto c = client()) c->progress_done(shared_from_this());
    }

    bool set_state(EStarterState n) {
        {
            std::shared_lock g(Fmrew);
            // Asking for the current state again is accepted, so the client may be told of the
            // same state twice.
            if (!starter_transition_allowed(Fstate, n)) return false;
        }
        {
            std::unique_lock g(Fmrew);
            Fstate = n;
        }
        // Called with the lock released: the client may call back into the getters, and Fmrew
        // cannot be taken again by a thread that holds it exclusively.
        notify_state_change(n);
        return true;
    }

private:
    std::shared_ptr<IYuqReportNotificationClient> client() {
        std::shared_lock g(Fmrew);
        return Fnotif_client;
    }

    virtual void notify_state_change(EStarterState state) {
        auto c = client();
        if (!c) return;
        try {
            c->OnYuqReportStarterStateChange(shared_from_this(), state);
        } catch (...) {
            // A client that throws is dropped and not called again. The comparison spares a new
            // client registered while the old one was being called.
            std::unique_lock g(Fmrew);
            if (Fnotif_client == c) Fnotif_client.reset();
        }
    }

    // The minimum version is part of the folder's name, so tools fetched for different minimums do
    // not overwrite each other. The search and the download target both use this, and they have to
    // agree or a fetched tool would not be found.
    std::string tool_folder() {
        std::shared_lock g(Fmrew);
        return std::string(kToolFolder) + Fmin_version;
    }

    std::shared_ptr<proc::IBinary> find_local_binary() {
        // Where a search is not allowed, as while querying or running, the result of the last one
        // is returned, which may be null.
        if (!set_state(starter_state_finding_local)) {
            std::shared_lock g(Fmrew);
            return FlocalExe;
        }
        auto exe = proc::new_binary(Ftool_name);
        // The version is what the tool itself reports, not a side file's or
        // the file's date.
        exe->Setversion_cmdline("--version");
        exe->Setmin_version(min_version());
        exe->add_search(fs::KF_USER_APPDATA, std::vector<std::string> {tool_folder()});
        // A version read from the tool's own answer is not held against the
        // bounds by the locator: the minimum is checked here.
        const std::string minimum = min_version();
        // A version equal to the minimum is accepted, and with no minimum set any available tool
        // is.
        if (exe->available() && (minimum.empty() || base::compare_versions(exe->version(), minimum) >= 0)) {
            AddLog(log::LK_INFO, "Binary found in \"%s\", version %s", {exe->fq_path(), exe->version()});
        } else {
            if (exe->available())
                AddLog(log::LK_WARNING, "Binary \"%s\" reports version %s, below %s", {exe->fq_path(), exe->version(), minimum});
            AddLog(log::LK_ERROR, "Binary not found in search path");
            exe.reset();
        }
        {
            std::unique_lock g(Fmrew);
            // Stored even when null, so that a tool found earlier but now missing or too old is
            // not launched.
            FlocalExe = exe;
        }
        return exe;
    }

    // Any failure before the downloading state is entered falls back to launch_binary(), which
    // runs the local tool if there is one. From then on a failure ends in starter_state_failure
    // instead, without trying the local tool.
    void check_online_update() {
        if (!set_state(starter_state_querying_update)) return;
        std::shared_ptr<proc::IBinary> local;
        std::string url;
        int32_t pid;
        {
            std::shared_lock g(Fmrew);
            // One consistent copy of the shared values; the request can take long and must not
            // hold the lock.
            local = FlocalExe;
            url = Fupdate_url;
            pid = FPid;
        }
        const bool have_local = local && local->available();
        const std::string local_version = have_local ? local->version() : std::string("-");

        if (url.empty()) {
            // No deployment: nothing is asked, a local tool still runs.
            AddLog(log::LK_WARNING, "No report tool update server configured: the local tool is used as it is");
            {
                std::unique_lock g(Fmrew);
                Fserver_info = base::translate("No report tool update server configured");
            }
            launch_binary();
            return;
        }

        // The answer names code that is downloaded and run: it is asked over
        // TLS only, with the server's certificate verified (the deployment's
        // CA file beside the system's).
        if (!net::is_https_address(url)) {
            log::ILogEventPtr le;
            if (AddLog(le, log::LK_ERROR, "YuqReport server refused: not a secure address") && le) {
                le->AddLogText("Server URL: %s", {url});
                le->commit();
            }
            {
                std::unique_lock g(Fmrew);
                Fserver_info = base::translate("YuqReport server refused: not a secure address");
            }
            launch_binary();
            return;
        }
        std::shared_ptr<net::IJSONRequest> req;
        try {
            req = net::create_json_request(url, "post");
        } catch (const std::exception& e) {
            // The exception brings only a text, so the code is filled in here; it does not come
            // from the server.
            server_unreachable(url, 408, e.what());
            return;
        }
        req->SetUserAgent("TYuqRepStarter");
        auto add = [&req](const char* name, const std::string& value) {
            req->PostParams().AddParam(name, value, net::vfmt_url);
        };
        char hash_text[24];
        // Sixteen digits with leading zeros: 255 becomes "00000000000000FF". The buffer also has
        // room for the closing zero.
        std::snprintf(hash_text, sizeof hash_text, "%016llX", static_cast<unsigned long long>(fs::get_machine_hash()));
        add("key", "latest_yuqrep");
        add("PlatformID", "Linux");
        add("ComputerUID", hash_text);
        std::string uuid;
        if (fs::get_system_uuid(uuid) && !uuid.empty()) add("HwUUID", uuid);
        add("ComputerName", fs::get_computer_name());
        const TOsVersion os = os_version();
        add("os_major", std::to_string(os.major));
        add("os_minor", std::to_string(os.minor));
        add("os_build", std::to_string(os.build));
        add("os_sp_major", "0");
        add("os_sp_minor", "0");
        add("os_name", os.name);
        add("os_arch", base::architecture_name(base::current_architecture()));
        add("os_platform", base::os_platform_name(base::current_os_platform()));
        add("os_target", base::target_platform_name(base::current_target_platform()));
        add("caller_product_id", std::to_string(pid));
        if (have_local) {
            add("yuqrep_path", local->fq_path());
            add("yuqrep_version", local->version());
            std::string h;
            try {
                // A tool that cannot be hashed does not stop the query: the field is then sent
                // empty.
                h = local->SHA1hash();
            } catch (const std::exception&) {
            }
            add("yuqrep_hash", h);
        }

        bool ok = false;
        try {
            ok = req->execute();
        } catch (const std::exception& e) {
            server_unreachable(url, 422, e.what());
            return;
        }
        // A failed request and an answer without a JSON document both end as a null doc.
        const auto doc = ok ? req->JSONObject() : nullptr;
        if (!doc) {
            server_unreachable(url, req->error_code(), req->error_text());
            return;
        }
        const std::string info = json_text(*doc, "info");
        {
            // Kept before the answer is judged, so server_info() shows the server's words for a
            // refusal as well.
            std::unique_lock g(Fmrew);
            Fserver_info = info;
        }
        // A missing member reads as false, so an answer without "success" is treated as an error.
        if (!json_true(*doc, "success")) {
            log::ILogEventPtr le;
            if (AddLog(le, log::LK_ERROR, "Yuq Report online update returned an error.") && le) {
                if (!info.empty()) le->AddLogText("Info: %s", {info});
                le->commit();
            }
            launch_binary();
            return;
        }
        // Likewise an answer without "need_update" means that the local tool is current.
        if (!json_true(*doc, "need_update")) {
            AddLog(log::LK_INFO, "local version (%s) is up to date", {local_version});
            launch_binary();
            return;
        }
        const auto latest = doc->is_object() ? doc->find("latest") : doc->end();
        if (latest == doc->end() || !latest->is_object()) {
            AddLog(log::LK_ERROR, "update server internal error");
            launch_binary();
            return;
        }
        const std::string link = json_text(*latest, "link");
        const std::string version = json_text(*latest, "version");
        // Brought to lower case because the digit check below accepts only a to f.
        const std::string hash = lower_ascii_text(json_text(*latest, "hash"));
        const int64_t size = json_size(*latest, "size");
        {
            std::unique_lock g(Fmrew);
            // Recorded before the offer is checked, so download_link() names the offered address
            // even when nothing is fetched. The size becomes the total in get_progress_state().
            Fdownload_link = link;
            Fdownload_vers = version;
            Fdownload_size = size;
        }
        AddLog(log::LK_INFO, "Update needed %s -> %s", {local_version, version});
        // A SHA-1 is 40 hex digits, so 39 digits, or 40 with a "g" among them, are refused just
        // like a size of 0.
        if (size <= 0 || hash.size() != 40 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
            // Nothing is fetched that cannot be checked whole.
            AddLog(log::LK_ERROR, "The offered tool has no size and SHA-1 to check it by: not downloaded");
            launch_binary();
            return;
        }

        auto dl = net::new_file_downloader();
        // The expected size and hash are set before the transfer starts, so that the finished file
        // can be held against them.
        dl->Settarget_size(size);
        dl->Settarget_hash(hash);
        {
            std::unique_lock g(Fmrew);
            // The member keeps the downloader alive after this function returns; the result
            // arrives in download_end().
            FDownloader = dl;
        }
        const std::string target = fs::known_folder_file_path(fs::KF_USER_APPDATA, tool_folder(), Ftool_name);
        if (!set_state(starter_state_downloading_update)) return;
        // The link comes from the answer and may name another host or scheme than the server's
        // address, so it is checked on its own.
        if (!net::is_https_address(link)) {
            download_failed(link, "not a secure address");
            if (auto c = client()) c->progress_done(shared_from_this());
            return;
        }
        // Registered before the start, or a download that ends quickly could finish without
        // download_end() being told.
        dl->RegisterSink(shared_from_this());
        if (fs::force_file_directory(target)) {
            if (!dl->DownloadToFile(link, target, nullptr)) {
                // A start refused at once has not reached download_end.
                if (dl->Waitobject().is_set()) return;  // the completion ran: it told the sink
                dl->RegisterSink(nullptr);
                download_failed(link, dl->StatusText());
                if (auto c = client()) c->progress_done(shared_from_this());
            }
        } else {
            dl->RegisterSink(nullptr);
            AddLog(log::LK_ERROR, "Can't download Yuq Report tool. Folder \"%s\" must exist and be writable.", {target});
            set_state(starter_state_failure);
        }
    }

    // Leaves the reason in the log and in server_info(), then goes on with the local tool: an
    // unreachable server alone is not a failure.
    void server_unreachable(const std::string& url, int32_t code, const std::string& text) {
        log::ILogEventPtr le;
        if (AddLog(le, log::LK_ERROR, "YuqReport server cannot be reached: %s", {text}) && le) {
            le->AddLogText("Server URL: %s", {url});
            le->AddLogText("Error code: %d", {code});
            le->commit();
        }
        {
            std::unique_lock g(Fmrew);
            Fserver_info = base::translate_fmt("YuqReport server cannot be reached. Error: %d (%s)", {code, text});
        }
        launch_binary();
    }

    // One log line with the reason, which the server information repeats.
    void download_failed(const std::string& link, const std::string& reason) {
        log::ILogEventPtr le;
        std::string text = "YuqReport failed to download from " + link + ": " + reason;
        if (AddLog(le, log::LK_ERROR, "YuqReport failed to download from %s: %s", {link, reason}) && le) {
            // The formatted log text replaces the one built above, which remains for the case that
            // the log gives no event.
            text = le->text();
            le->commit();
        }
        {
            std::unique_lock g(Fmrew);
            Fserver_info = text;
        }
        set_state(starter_state_failure);
    }

    void launch_binary() {
        std::shared_ptr<proc::IBinary> exe;
        {
            std::shared_lock g(Fmrew);
            exe = FlocalExe;
        }
        // Relies on the last search having filled FlocalExe; it does not search by itself at this
        // point.
        if (!exe || !exe->available()) {
            AddLog(log::LK_ERROR, "cannot start YuqReport. binary not available.");
            set_state(starter_state_failure);
            return;
        }
        std::shared_ptr<proc::IRunWait> running;
        // A second instance is not started: one already running under the tool's name is followed
        // instead.
        if (proc::find_running_process_wait(Ftool_name, running) && running) {
            AddLog(log::LK_WARNING, "Already running from %s", {running->command_line()});
            attach_waiter(running);
            return;
        }
        std::vector<std::string> argv;
        std::shared_ptr<proc::IRunWait> rw;
        // build_command_line() asks find_local_binary() once more. Coming from a query this
        // returns the tool already found, as the state may not go back to finding_local; after a
        // download it searches again.
        if (build_command_line(argv) && proc::shell_execute_argv(rw, argv, "", false, false, false) && rw) {
            AddLog(log::LK_INFO, "Started %s", {rw->command_line()});
            attach_waiter(rw);
            return;
        }
        log::ILogEventPtr le;
        // A filled argv means that the command line was built and the start itself failed; an
        // empty one means that there was no binary to start.
        if (!argv.empty()) {
            if (AddLog(le, log::LK_ERROR, "Cannot run YuqReport. shell_run returned and error.") && le) {
                if (rw) le->AddLogText("Shell exit code: %d", {static_cast<int64_t>(rw->exit_code())});
                le->AddLogText("Full Command line");
                for (const auto& a : argv) le->AddLogText(" |" + a);
                le->commit();
            }
        } else {
            AddLog(log::LK_ERROR, "cannot start YuqReport. Binary not found");
        }
        set_state(starter_state_failure);
    }

    void attach_waiter(const std::shared_ptr<proc::IRunWait>& process) {
        {
            std::unique_lock g(Fmrew);
            FWaiter = process;
        }
        if (!process) return;
        // Set before the waiting thread exists, so that run_done cannot come ahead of
        // running_binary.
        set_state(starter_state_running_binary);
        auto self = shared_from_this();
        proc::start_owned_thread([self, process]() {
            try {
                // An exception while waiting is taken as the end of the run, so the state does not
                // stay at running_binary.
                process->wait(0xFFFFFFFFu, nullptr);
            } catch (...) {
            }
            self->set_state(starter_state_run_done);
        });
    }

    // Guards the members that change after construction. It is not recursive, so the methods copy
    // what they need and release it before calling one another. Ftool_name is set only by the
    // constructor and is read without it.
    mutable std::shared_mutex Fmrew;
    std::shared_ptr<proc::IBinary> FlocalExe;
    std::shared_ptr<proc::IRunWait> FWaiter;
    int32_t FPid;
    std::vector<std::string> FArgs;
    std::string Fupdate_url;
    std::string Ftool_name;
    std::string Fdownload_link, Fdownload_vers;
    int64_t Fdownload_size = 0;
    int64_t Freceived_size = 0;
    std::string Fserver_info;
    std::shared_ptr<net::IFileDownloader> FDownloader;
    EStarterState Fstate = starter_state_ready;
    std::shared_ptr<IYuqReportNotificationClient> Fnotif_client;
    std::string Fmin_version;
};

}  // namespace

// Repeating a state and going to failure are allowed from anywhere; for the rest, each case lists
// the states it may be entered from. A normal update passes through ready, finding_local,
// querying_update, downloading_update, finding_local, running_binary and run_done.
bool starter_transition_allowed(EStarterState current, EStarterState requested) {
    if (current == requested || requested == starter_state_failure) return true;
    auto from = [current](std::initializer_list<EStarterState> states) {
        for (auto s : states)
            if (s == current) return true;
        return false;
    };
    switch (requested) {
        case starter_state_ready:
            return from({starter_state_running_binary, starter_state_run_done, starter_state_failure});
        case starter_state_finding_local:
            // downloading_update is in the list because download_end() searches again for the file
            // just fetched.
            return from({starter_state_ready, starter_state_downloading_update, starter_state_failure});
        case starter_state_querying_update:
            return from({starter_state_ready, starter_state_finding_local, starter_state_failure});
        case starter_state_downloading_update:
            return from({starter_state_querying_update, starter_state_failure});
        case starter_state_running_binary:
            // finding_local serves an adopted tool and a fresh download, querying_update the
            // fallback to the local tool. downloading_update is absent, so a fetched file has to
            // be found first.
            return from({starter_state_finding_local, starter_state_querying_update, starter_state_failure});
        case starter_state_run_done:
            return from({starter_state_running_binary, starter_state_failure});
        case starter_state_failure:
            return true;
    }
    return false;
}

std::string report_tool_update_url() {
    std::lock_guard g(g_url_lock);
    return g_update_url;
}

// Has to be called before create_report_starter() to have an effect, and counts only for starters
// whose options name no address.
void set_report_tool_update_url(const std::string& url) {
    std::lock_guard g(g_url_lock);
    g_update_url = url;
}

std::shared_ptr<IYuqReportStarter> create_report_starter(int32_t aPid, const std::vector<std::string>& args,
                                                         const TReportStarterOptions& options) {
    // make_shared provides the shared ownership that start() and the client notifications rely on.
    return std::make_shared<TYuqRepStarter>(aPid, args, options);
}

}  // namespace orvid::update
