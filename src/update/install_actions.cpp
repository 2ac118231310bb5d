// src/update/install_actions.cpp
#include "update/install_actions.h"

#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include "base/exception.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "l10n/translation_sources.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "proc/relaunch_helper.h"
#include "proc/run_and_wait.h"
#include "update/gzip_stream.h"
#include "update/installer_client.h"
#include "update/tarball.h"
#include "update/update_protocol.h"
#include "update/update_targets.h"
#include "update/update_text.h"
#include "update/xz_stream.h"

namespace orvid::update {

namespace {

const char* const kTargetPath = "$(target_path)";
const char* const kTargetDir = "$(target_dir)";

bool is_end_token(const std::string& t) { return trim_text(t) == "-"; }

std::mutex g_relaunch_lock;
TRelaunchLauncher g_relaunch;
bool g_handed_over = false;

// Hands target to the helper that runs it once this program has ended; the
// helper writes how it ended for the program's next start.
bool relaunch_with(const std::string& target, const std::string& params) {
    TRelaunchLauncher launch;
    {
        std::lock_guard g(g_relaunch_lock);
        launch = g_relaunch;
    }
    const std::string outcome = relaunch_outcome_path();
    // An outcome left by an earlier hand-over is not this one's.
    fs::delete_file(outcome, 200);
    const bool started = launch ? launch(target, params)
                                : fs::force_file_directory(outcome) &&
                                      proc::run_launch_script(target, params, "", "", "", outcome);
    if (started) {
        std::lock_guard g(g_relaunch_lock);
        g_handed_over = true;
    }
    return started;
}

// The parameters up to "-" (consumed) or the end, trimmed.
std::vector<std::string> take_args(const std::vector<std::string>& p, int& pos) {
    std::vector<std::string> out;
    while (static_cast<size_t>(pos) < p.size()) {
        const std::string& t = p[static_cast<size_t>(pos++)];
        if (is_end_token(t)) break;
        out.push_back(trim_text(t));
    }
    return out;
}

// A path written between double quotes (kept whole by the runner).
std::string unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

class TInstallerAction : public TActionOfInstaller {
protected:
    bool at(const std::vector<std::string>& p, int pos) const { return pos >= 0 && static_cast<size_t>(pos) < p.size(); }
    std::string with_target(const std::string& text) {
        return replace_all_nocase(text, kTargetPath, FInstallItem.target_path);
    }
    void log(log::Tlog_kind k, const std::string& text) {
        if (auto lg = log_group()) lg->AddLog(k, text);
    }
    // What a script makes this program write, delete or run stays inside
    // the program's folders (a signing key can leak); the rest is refused.
    bool confined(const char* action, const std::string& path, bool as_folder = false) {
        std::string resolved;
        if (update_target_allowed(path, &resolved, as_folder)) return true;
        const std::string where = resolved.empty() || resolved == path ? std::string() : " (" + resolved + ")";
        if (!as_folder && update_target_is_trust_file(path))
            log(log::LK_ERROR,
                std::string(action) + ": refused: \"" + path + "\"" + where + " " + kTrustFileRefusal);
        else
            log(log::LK_ERROR, std::string(action) + ": target outside the program's folders: \"" + path + "\"" + where);
        return false;
    }
    // Deletes a file the script names, each name judged as it resolves
    // now: a mask that stays in the folders may still match a trust file.
    void remove_confined(const char* action, const std::string& path) {
        if (confined(action, path)) fs::delete_file(path, 200);
    }
    // The component's download, checked against the signed answer's size
    // and SHA-1, is saved as a plain file; the program that runs it gets the
    // execute bit, for its owner only. Any other target runs as it is. The
    // download is the file at its name (however the script spells it), and
    // the bit goes to that file only: a link left at its name since (a pack
    // may place one) is not followed to a file that is not ours to change.
    bool make_runnable(const std::string& target) {
        if (FInstallItem.download_link.empty() || trim_text(FInstallItem.file_hash).empty()) return true;
        platform::NodeStat download, named;
        if (platform::stat_node(fs::expand_path(FInstallItem.target_path, true), false, download) != 0 ||
            platform::stat_node(target, false, named) != 0 || !platform::same_node(named, download))
            return true;
        int fd = -1;
        int err = platform::fd_open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, fd);
        if (err == 0) {
            platform::NodeStat st;
            err = platform::stat_fd(fd, st);
            if (err == 0 && (!S_ISREG(st.mode) || !platform::same_node(st, download)))
                err = EINVAL;  // replaced while we looked
            if (err == 0) err = platform::fd_chmod(fd, 0700);
            platform::fd_close(fd);
        }
        if (err != 0) {
            log(log::LK_ERROR, "install: can't make \"" + target + "\" executable: " + std::strerror(err));
            return false;
        }
        return true;
    }
};

class TActionInstall : public TInstallerAction {
public:
    std::string action_class_name() const override { return "TActionInstall"; }
    bool match(const std::string& id) override {
        if (id == "install") {
            FInstall = true;
            FShutdown = false;
        } else if (id == "install_full" || id == "installer") {
            FInstall = true;
            FShutdown = true;
        } else if (id == "sfx") {
            FInstall = false;
            FShutdown = false;
        } else {
            return false;
        }
        return true;
    }
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!at(p, pos) || !match(p[static_cast<size_t>(pos)])) return action_unknown;
        ++pos;
        if (!at(p, pos)) return action_param_invalid;
        const std::string target = fs::expand_path(unquote(trim_text(with_target(p[static_cast<size_t>(pos++)]))), true);
        std::vector<std::string> args;
        for (auto& a : take_args(p, pos))
            if (!a.empty()) args.push_back(a);
        if (!confined("install", target)) return action_error;
        if (FShutdown) {
            std::string joined;
            for (auto& a : args) joined += a + " ";
            if (!make_runnable(target)) return action_error;
            if (!relaunch_with(target, trim_text(joined))) {
                log(log::LK_ERROR, "install: the relaunch helper could not be started");
                return action_error;
            }
            shutdown_application();
            return action_completed;
        }
        EActionResult result = action_error;
        std::vector<std::string> argv{target};
        argv.insert(argv.end(), args.begin(), args.end());
        std::shared_ptr<proc::IRunWait> rw;
        // An installer needs other rights only where this user cannot
        // replace the program's files.
        const bool elevated = FInstall && !program_folder_writable();
        if (!make_runnable(target)) {
            // Logged; the download goes below.
        } else if (proc::shell_execute_argv(rw, argv, fs::extract_file_dir(target, true), elevated, false, true) &&
                   rw) {
            rw->wait(0xFFFFFFFFu, nullptr);
            result = rw->exit_code() == 0 ? action_completed : action_error;
            if (result != action_completed) log(log::LK_ERROR, "install: \"" + target + "\" ended with code " +
                                                                   std::to_string(rw->exit_code()));
        } else {
            auto* w = rw ? dynamic_cast<proc::TRunWait*>(rw.get()) : nullptr;
            log(log::LK_ERROR, "install: can't start \"" + target + "\"" + (w ? ": " + w->error_text() : std::string()));
        }
        // The downloaded installer goes, whatever the outcome.
        if (!FInstallItem.target_path.empty())
            remove_confined("install", fs::expand_path(FInstallItem.target_path, true));
        return result;
    }

private:
    bool FInstall = false;
    bool FShutdown = false;
};

class TActionClean : public TInstallerAction {
public:
    std::string action_class_name() const override { return "TActionClean"; }
    bool match(const std::string& id) override { return id == "clean"; }
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!at(p, pos) || !match(p[static_cast<size_t>(pos)])) return action_unknown;
        ++pos;
        for (const auto& tok : take_args(p, pos)) {
            if (tok.empty()) continue;
            const std::string path = fs::expand_path(unquote(with_target(tok)), false);
            if (path.empty()) continue;
            if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos) {
                remove_confined("clean", path);
                continue;
            }
            std::string folder, mask;
            fs::split_file_path(path, folder, mask, true);
            if (mask.empty()) continue;
            // The folder first (one refusal for a folder elsewhere), then
            // each file the name or mask matches.
            if (!confined("clean", folder, true)) continue;
            for (const auto& f : fs::find_files_ex(folder, mask, 0, fs::FK_PLAIN | fs::FK_HIDDEN | fs::FK_LINKED, 0))
                remove_confined("clean", f);
        }
        return action_completed;
    }
};

class TActionAutoUpdate : public TInstallerAction {
public:
    std::string action_class_name() const override { return "TActionAutoUpdate"; }
    bool match(const std::string& id) override { return id == "auto_update"; }
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!at(p, pos) || !match(p[static_cast<size_t>(pos)])) return action_unknown;
        ++pos;
        std::string target, args;
        if (at(p, pos) && !is_end_token(p[static_cast<size_t>(pos)])) {
            target = fs::expand_path(unquote(trim_text(with_target(p[static_cast<size_t>(pos++)]))), false);
            for (auto& a : take_args(p, pos)) args += " " + a;
            args = trim_text(args);
        } else {
            if (at(p, pos)) ++pos;  // the "-"
            target = FInstallItem.target_path;
            args = "/SILENT";
        }
        if (!confined("auto_update", target) || !make_runnable(target)) return action_error;
        if (program_folder_writable()) {
            // The replacement runs once this program has ended, and starts
            // it again; no other rights are needed. How it ended is reported
            // at that start (report_relaunch_outcome).
            if (!relaunch_with(target, args)) {
                log(log::LK_ERROR, "auto_update: the relaunch helper could not be started");
                return action_error;
            }
            return action_completed;
        }
        std::shared_ptr<IInstallerClient> client;
        if (!get_installer_client(true, client) || !client) return action_error;
        if (!client->start_server() || !client->connect() || !client->check_version()) {
            log(log::LK_ERROR, "auto_update: the program's folder \"" + program_folder_for_updates() +
                                   "\" needs another user's rights and the installer program is absent");
            return action_error;
        }
        (void)client->launch_update(target, fs::get_exe_path(), args, 10000);
        return action_completed;
    }
};

class TActionApplyTranslation : public TInstallerAction {
public:
    std::string action_class_name() const override { return "TActionApplyTranslation"; }
    bool match(const std::string& id) override { return id == "txapply"; }
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!at(p, pos) || !match(p[static_cast<size_t>(pos)])) return action_unknown;
        ++pos;
        l10n::ITranslationParserPtr parser;
        if (!l10n::get_translation_parser(parser) || !parser) return action_error;
        auto tx = parser->current();
        if (!tx) return action_error;
        const auto revision = parse_decimal(FInstallItem.file_version);
        if (!revision) throw base::EConvertError("'" + FInstallItem.file_version + "' is not a valid integer value");
        if (!tx->LoadFromFile(FInstallItem.target_path, *revision)) return action_error;
        run_on_main_thread_sync([tx] { tx->Apply(); });
        return action_completed;
    }
};

class TActionUntar : public TInstallerAction {
public:
    std::string action_class_name() const override { return "TActionUntar"; }
    bool match(const std::string& id) override { return id == "untar"; }
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!at(p, pos) || !match(p[static_cast<size_t>(pos)])) return action_unknown;
        ++pos;
        const std::string path = fs::expand_path(FInstallItem.target_path, true);
        const std::string folder = fs::extract_file_dir(FInstallItem.target_path, true);
        std::string dest = folder;
        if (at(p, pos)) {
            const std::string tok = p[static_cast<size_t>(pos++)];
            if (tok != "-") dest = fs::expand_path(unquote(replace_all_nocase(tok, kTargetDir, folder)), false);
        }
        if (!confined("untar", path) || !confined("untar", dest, true)) return action_error;
        const std::string ext = lower_ascii(fs::extract_file_ext(path));
        std::unique_ptr<base::Stream> stream;
        if (ext == ".xz") {
            auto s = TXZFileReaderStream::CreateReader(path);
            if (!s || !s->opened()) {
                log(log::LK_ERROR, "untar: can't open XZ file stream from \"" + path + "\"");
                return action_error;
            }
            stream = std::move(s);
        } else if (ext == ".gz") {
            auto s = TGzipStream::CreateReader(path);
            if (!s || !s->opened()) {
                log(log::LK_ERROR, "untar: can't open GZ file stream from \"" + path + "\"");
                return action_error;
            }
            stream = std::move(s);
        } else {
            return action_error;
        }
        auto reader = new_tarball_reader();
        if (!reader->OpenFromStream(stream.release(), true)) {
            log(log::LK_ERROR, "untar: can't open tar archive from \"" + path + "\"");
            return action_error;
        }
        // What the pack may expand to: the size the signed answer declares
        // for the installed component, else a fixed ceiling.
        const int64_t limit = FInstallItem.target_size > 0 ? FInstallItem.target_size : kUntarDefaultLimit;
        reader->set_expand_limit(limit);
        try {
            // Unpacked beside the destination first: a pack that fails half
            // way leaves what it would replace whole.
            // Each name the pack places is judged as it resolves: inside the
            // program's folders (a link there is replaced, not followed) and
            // none of the files that decide what the program trusts, which
            // the folder may hold.
            extract_staged(*reader, dest, nullptr, [](const std::string& to) {
                return update_target_allowed(to) && !update_target_replaces_trust_file(to);
            });
        } catch (const std::exception& e) {
            // A damaged pack, one whose entries would leave the folder, or
            // one larger than declared: it stays for inspection.
            log(log::LK_ERROR, "untar: extraction of \"" + path + "\" failed: " + e.what());
            return action_error;
        }
        reader.reset();
        // The pack is judged again: what was unpacked may have changed where
        // its name leads.
        if (confined("untar", path) && !fs::delete_file(path, 200))
            log(log::LK_WARNING, "untar: can't cleanup tar archive \"" + path + "\"");
        return action_completed;
    }
};

}  // namespace

void register_update_actions() {
    register_action(std::make_shared<TActionInstall>());
    register_action(std::make_shared<TActionClean>());
    register_action(std::make_shared<TActionAutoUpdate>());
    register_action(std::make_shared<TActionApplyTranslation>());
    register_action(std::make_shared<TActionUntar>());
}

void set_relaunch_launcher(TRelaunchLauncher launcher) {
    std::lock_guard g(g_relaunch_lock);
    g_relaunch = std::move(launcher);
}

std::string relaunch_outcome_path() {
    return fs::include_trailing_delimiter(fs::get_known_folder(fs::KF_USER_APPDATA)) + kRelaunchOutcomeFile;
}

bool take_relaunch_handover() {
    std::lock_guard g(g_relaunch_lock);
    return std::exchange(g_handed_over, false);
}

ERelaunchReport report_relaunch_outcome(const log::ILogGroupPtr& lg, std::string* reason) {
    proc::TRelaunchOutcome o;
    if (std::string unread; !proc::take_relaunch_outcome(relaunch_outcome_path(), o, &unread)) {
        if (!unread.empty() && lg)
            lg->AddLog(log::LK_WARNING, "The installer's result \"%s\" was not read: %s",
                       {relaunch_outcome_path(), unread});
        return relaunch_none;
    }
    if (o.succeeded()) {
        const std::vector<std::string> lines{"The installer \"" + o.target + "\" ended with code 0"};
        if (lg) lg->AddLogWithArray(log::LK_INFO, "Update success.", lines);
        return relaunch_succeeded;
    }
    std::string why;
    if (!o.started)
        why = "the installer \"" + o.target + "\" could not be started: " + o.error;
    else
        why = "the installer \"" + o.target + "\" ended with code " + std::to_string(o.exit_code);
    if (lg) lg->AddLog(log::LK_ERROR, "Update failed: " + why);
    if (reason) *reason = why;
    return relaunch_failed;
}

TActionItemCallback install_item_callback(const TInstallItem& item) {
    return [item](const IActionPtr& a) {
        if (auto s = std::dynamic_pointer_cast<IInstallItemStorage>(a)) s->setinstall_item(item);
    };
}

void run_on_main_thread_sync(const std::function<void()>& fn) {
    auto host = get_application_host();
    if (!host || host->is_main_thread()) {
        fn();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    host->queue_to_main([fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    fut.get();
}

}  // namespace orvid::update
