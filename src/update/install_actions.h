// src/update/install_actions.h
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "log/log_interfaces.h"
#include "update/actions.h"
#include "update/install_item.h"

// The actions that install what the update service downloaded. Each works on
// the component the script runner hands it just before it runs
// (install_item_callback):
//   install | sfx <program> [args...] [-]        run an installer and wait
//   install_full | installer <program> [args] [-] run it after the program ends
//   clean <path or folder/mask>... [-]           delete files
//   auto_update [<program> [args...]] [-]        replace the running program
//                                                through the installer program
//   txapply                                      load and apply a translation
//   untar [<folder> | -]                          unpack a .tar.xz / .tar.gz
//                                                through a staging folder;
//                                                the pack is deleted only
//                                                when it was unpacked whole
// "$(target_path)" in a parameter stands for the component's target file,
// "$(target_dir)" (untar) for its folder. Names match exactly (case-sensitive).
// Programs start with argument vectors. A program that is the component's
// checked download is made executable (mode 0700) first; the download is
// saved without the execute bits. Where the user can write the program's
// folder, "install" runs the installer as this user and "auto_update" (like
// "install_full") hands the replacement to the relaunch helper
// (orvid-relaunch), which runs it once the program has ended, writes its
// outcome for report_relaunch_outcome and starts the program again; only
// otherwise do they need other rights: "install" then asks for elevation and
// "auto_update" for the installer program, which fail with their reason
// logged when absent.
namespace orvid::update {

class TActionOfInstaller : public TBaseAction, public IInstallItemStorage {
public:
    TInstallItem getinstall_item() override { return FInstallItem; }
    void setinstall_item(const TInstallItem& value) override { FInstallItem = value; }

protected:
    TInstallItem FInstallItem;
};

// What "untar" lets a pack expand to when the component declares no size.
inline constexpr int64_t kUntarDefaultLimit = int64_t{1} << 30;

// Registers one instance of each install action after the general ones:
// install, clean, auto_update, txapply, untar.
void register_update_actions();

// The runner's item callback that hands `item` to every action that holds
// one.
TActionItemCallback install_item_callback(const TInstallItem& item);

// Starts what runs a program replacement after this program has ended:
// proc::run_launch_script (the relaunch helper) unless a test sets another.
using TRelaunchLauncher = std::function<bool(const std::string& target, const std::string& params)>;
void set_relaunch_launcher(TRelaunchLauncher launcher);

// Where the relaunch helper writes how the installer it ran ended, under the
// user's configuration folder (beside the update state file).
inline constexpr const char* kRelaunchOutcomeFile = "Yuq/Online/relaunch_outcome.json";
std::string relaunch_outcome_path();

// Whether an installer was handed to the relaunch helper since the last call
// (the call clears it): the update then ends with this program, and its
// outcome is known only at the next start.
bool take_relaunch_handover();

// At start-up: reads (and removes) what the relaunch helper reported of the
// installer it ran after the program's last run had ended, and logs it into
// lg: "Update success." when it ended with code 0, else "Update failed: "
// with the reason, which also goes to *reason. relaunch_none when nothing
// was handed over (or the report is unreadable).
enum ERelaunchReport : uint8_t { relaunch_none, relaunch_succeeded, relaunch_failed };
ERelaunchReport report_relaunch_outcome(const log::ILogGroupPtr& lg, std::string* reason = nullptr);

// Runs fn on the main thread and waits for it (at once when already there
// or when no application host is registered).
void run_on_main_thread_sync(const std::function<void()>& fn);

}  // namespace orvid::update
