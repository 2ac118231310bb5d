// src/log/notification_queue.cpp
#include "log/notification_queue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/core_interfaces.h"
#include "base/highres_time.h"

namespace orvid::log {

namespace {

// Timer period handed to create_timer in start(). A tick takes at most one notification off the
// queue, so three that fall due together need at least three ticks, and each one also waits until
// the dialog before it has freed the slot.
constexpr uint32_t kTickMs = 1000;

// The captions are English keys that add_standard_button passes through base::translate. A value
// outside the table, such as 0 or 15, gives nullptr, so a caller has to test the result before
// building a string from it.
const char* standard_caption(int32_t mr) {
    switch (mr) {
        case 1: return "Ok";
        case 2: return "Cancel";
        case 3: return "Abort";
        case 4: return "Retry";
        case 5: return "Ignore";
        case 6: return "Yes";
        case 7: return "No";
        case 8: return "Close";
        case 9: return "Help";
        case 10: return "Try again";
        case 11: return "Continue";
        case 12: return "All";
        case 13: return "No to all";
        case 14: return "Yes to all";
        case 32: return "Update";
        case 33: return "Allow";
        case 34: return "Deny";
        case 35: return "Accept";
        case 36: return "Reject";
        case 37: return "Download";
        case 38: return "Upload";
        case 39: return "Install";
        case 40: return "Uninstall";
        case 41: return "Keep";
        case 42: return "Remove";
        case 43: return "Delete";
        case 44: return "Rename";
        case 45: return "Copy";
        case 46: return "Move";
        case 47: return "Duplicate";
        case 48: return "Link";
        case 49: return "Clone";
        case 50: return "Comment";
        case 51: return "Feedback";
        case 52: return "Open log";
        default: return nullptr;
    }
}

// ---- orderly exit
std::mutex g_exit_lock;
// Guarded by g_exit_lock and kept in order of registration, which run_orderly_exit relies on when
// it walks the list backwards.
std::vector<std::pair<int, OrderlyExitStep>> g_exit_steps;
int g_exit_next_id = 1;
std::function<void(int)> g_exit_terminator;
std::atomic<bool> g_exit_running{false};

}  // namespace

// Ids count up from 1 and are not reused after a removal, so an old id passed to
// remove_orderly_exit_step cannot hit a step registered later.
int add_orderly_exit_step(OrderlyExitStep step) {
    std::lock_guard<std::mutex> l(g_exit_lock);
    const int id = g_exit_next_id++;
    g_exit_steps.emplace_back(id, std::move(step));
    return id;
}

// An unknown id changes nothing. An exit already under way works on its own copy of the list, so
// removing a step at that point does not keep it from running.
void remove_orderly_exit_step(int id) {
    std::lock_guard<std::mutex> l(g_exit_lock);
    std::erase_if(g_exit_steps, [id](const auto& s) { return s.first == id; });
}

void set_orderly_exit_terminator(std::function<void(int)> terminator) {
    std::lock_guard<std::mutex> l(g_exit_lock);
    g_exit_terminator = std::move(terminator);
}

// Steps and terminator are copied under the lock and called without it, so a step may itself add
// or remove steps without deadlocking on g_exit_lock. The atomic flag turns a nested or concurrent
// call into a no-op while the steps run.
void run_orderly_exit(int exit_code) {
    if (g_exit_running.exchange(true)) return;  // already on its way out
    std::vector<std::pair<int, OrderlyExitStep>> steps;
    std::function<void(int)> term;
    {
        std::lock_guard<std::mutex> l(g_exit_lock);
        steps = g_exit_steps;
        term = g_exit_terminator;
    }
    // Last registered runs first: steps added as A, B, C run as C, B, A, so a step can still use
    // what an earlier one set up.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        // An exception from one step is dropped here so that the remaining steps still get their
        // turn.
        try {
            if (it->second) it->second();
        } catch (...) {
        }
    }
    // Cleared before the terminator is called, because a custom terminator may return; a later
    // exit request can then run the steps again.
    g_exit_running = false;
    if (term) term(exit_code);
    else std::exit(exit_code);
}

// ---------------------------------------------------------------- instance
TNotificationInstance::TNotificationInstance(std::string_view auid, std::string_view adialog_id)
    : Fuid(auid), Fdialog_id(adialog_id) {}

// Getters return copies taken under a shared lock, so a result stays valid after another thread
// changes the field. Fmrew is not recursive, so code that already holds it must read the fields
// directly and not call these.
double TNotificationInstance::close_time() { std::shared_lock l(Fmrew); return Fclose_time; }
double TNotificationInstance::creation_time() { std::shared_lock l(Fmrew); return Fcreation_time; }
std::string TNotificationInstance::dialog_return() { std::shared_lock l(Fmrew); return Fdialog_return; }
double TNotificationInstance::presentation_time() { std::shared_lock l(Fmrew); return Fpresentation_time; }
double TNotificationInstance::show_time() { std::shared_lock l(Fmrew); return Fshow_time; }
ENotificationInstanceState TNotificationInstance::state() { std::shared_lock l(Fmrew); return Fstate; }
std::string TNotificationInstance::uid() { std::shared_lock l(Fmrew); return Fuid; }
std::string TNotificationInstance::dialog_id() { std::shared_lock l(Fmrew); return Fdialog_id; }
// The earliest moment the queue may show this notification, on the same clock as
// base::local_datetime_now; tick() passes over the entry until then. Unlike the other times,
// set_state does not stamp it.
void TNotificationInstance::set_show_time(double v) { std::unique_lock l(Fmrew); Fshow_time = v; }
SDialogFlags TNotificationInstance::dialog_flags() { std::shared_lock l(Fmrew); return Fdialog_flags; }
void TNotificationInstance::set_dialog_flags(SDialogFlags v) { std::unique_lock l(Fmrew); Fdialog_flags = v; }
int32_t TNotificationInstance::modal_result() { std::shared_lock l(Fmrew); return Fmodal_result; }
void TNotificationInstance::set_modal_result(int32_t v) { std::unique_lock l(Fmrew); Fmodal_result = v; }
void TNotificationInstance::set_dialog_return(std::string_view v) { std::unique_lock l(Fmrew); Fdialog_return = v; }
void TNotificationInstance::set_uid(std::string_view v) { std::unique_lock l(Fmrew); Fuid = v; }

void TNotificationInstance::set_completion_callback(NotificationCompletionCB cb) {
    std::unique_lock l(Fmrew);
    FcompCB = std::move(cb);
}

void TNotificationInstance::set_completion_interface(std::shared_ptr<INotificationCompletion> intf) {
    std::unique_lock l(Fmrew);
    FcompIntf = std::move(intf);
}

// Stamps the time that belongs to the new state, then reports the change to both completion hooks.
// Setting the current state again returns early, so a second close neither moves the close time
// nor notifies twice.
void TNotificationInstance::set_state(ENotificationInstanceState v) {
    NotificationCompletionCB cb;
    std::shared_ptr<INotificationCompletion> intf;
    {
        std::unique_lock l(Fmrew);
        if (v == Fstate) return;
        Fstate = v;
        const double now = base::local_datetime_now();
        if (v == notification_state_prepared) Fcreation_time = now;
        else if (v == notification_state_showing) Fpresentation_time = now;
        else if (v == notification_state_presented) Fclose_time = now;
        // The hooks are copied here and called after the lock is released, because they receive
        // this instance and will typically call its getters, which would deadlock on Fmrew.
        cb = FcompCB;
        intf = FcompIntf;
    }
    // Requires the instance to be owned by a shared_ptr, as new_notification arranges; otherwise
    // shared_from_this throws std::bad_weak_ptr.
    auto self = shared_from_this();
    if (cb) cb(self);
    if (intf) intf->notification_complete(self);
}

// Builds a value without touching any field or lock, which is why callers can use it while holding
// Fmrew. A modal result of 0 and an empty style are left out of the properties altogether.
TButtonRec TNotificationInstance::create_button(std::string_view aCaption, int32_t aModalResult,
                                                std::string_view aStyleLookup) {
    TButtonRec b;
    b.Caption = aCaption;
    if (aModalResult != 0) b.props.push_back({"modalresult", std::to_string(aModalResult)});
    if (!aStyleLookup.empty()) b.props.push_back({"StyleLookup", std::string(aStyleLookup)});
    return b;
}

// Adds at most one button per nonzero modal result. If one exists, it is returned as it stands,
// and the style and hint passed in are ignored. Modal result 0 skips that check, so repeated calls
// add further buttons.
TButtonRec TNotificationInstance::add_standard_button(int32_t aModalResult, std::string_view aStyleLookup,
                                                      std::string_view aHint) {
    std::unique_lock l(Fmrew);
    TButtonRec existing;
    if (aModalResult != 0 && Fdialog_buttons.GetButton(aModalResult, existing)) return existing;
    const char* cap = standard_caption(aModalResult);
    // A modal result without a standard caption still gets its button, with an empty caption.
    TButtonRec b = create_button(cap ? base::translate(cap) : std::string(), aModalResult, aStyleLookup);
    if (!aHint.empty()) b.props.push_back({"hint", std::string(aHint)});
    Fdialog_buttons.push_back(b);
    return b;
}

void TNotificationInstance::build_message_dialog(std::string_view Atitle, std::string_view AMessage,
                                                 TMsgDlgType ADialogType, TMsgDlgButtons AButtons,
                                                 std::shared_ptr<INotificationRememberOption> aRememberOpt) {
    // The order of the rows is the order of the buttons, whatever order the caller combined the
    // flags in: asking for mbOK and mbYes gives Yes first, then Ok. The mr column has to agree
    // with the numbers in standard_caption.
    struct Row { TMsgDlgBtn b; const char* caption; int32_t mr; const char* style; };
    static const Row rows[] = {
        {mbYes, "Yes", 6, ""},           {mbNo, "No", 7, "ButtonStyleActionNoYuq"},
        {mbOK, "Ok", 1, ""},             {mbCancel, "Cancel", 2, "ButtonStyleActionNoYuq"},
        {mbAbort, "Abort", 3, "ButtonStyleActionNoYuq"}, {mbRetry, "Retry", 4, ""},
        {mbIgnore, "Ignore", 5, ""},     {mbAll, "All", 12, ""},
        {mbNoToAll, "No to all", 13, "ButtonStyleActionNoYuq"}, {mbYesToAll, "Yes to all", 14, ""},
        {mbHelp, "Help", 9, ""},         {mbClose, "Close", 8, "ButtonStyleActionNoYuq"},
    };
    // Read before the lock is taken, since the option is the caller's object and its code should
    // not run while Fmrew is held.
    const int32_t remembered = aRememberOpt ? aRememberOpt->GetAsInteger() : 0;
    std::unique_lock l(Fmrew);
    // Replaces all flags set so far, so flags such as dialogflag_showonce have to be added after
    // this call, not before it.
    Fdialog_flags = dialog_flag(dialogflag_modal);
    Fdialog_parameters["title"] = std::string(Atitle);
    Fdialog_parameters["body"] = std::string(AMessage);
    Fdialog_parameters["dialog_type"] = ADialogType;
    if (aRememberOpt) {
        // The remembered answer becomes the starting modal result, and it stays in place if the
        // dialog is later answered by default without an auto answer.
        Fmodal_result = remembered;
        Fdialog_flags |= dialog_flag(dialogflag_remember_enabled);
        Fdialog_parameters["ioption"] = aRememberOpt;
    }
    Fdialog_buttons.clear();
    for (const Row& r : rows)
        if (AButtons & msg_button(r.b)) Fdialog_buttons.push_back(create_button(base::translate(r.caption), r.mr, r.style));
}

// With clear_first the old buttons are gone even if the script then fails to parse and the result
// is false.
bool TNotificationInstance::build_buttons_from_script(std::string_view txt, bool clear_first) {
    std::unique_lock l(Fmrew);
    if (clear_first) Fdialog_buttons.clear();
    return Fdialog_buttons.ParseButtons(txt);
}

void TNotificationInstance::set_auto_answer(int32_t aModalResult, uint32_t aDelaySeconds) {
    std::unique_lock l(Fmrew);
    FautoAnswer_result = aModalResult;
    FautoAnswer_delay = aDelaySeconds;
}

// A result of 0 means no auto answer is set; both output arguments are then left untouched, so
// callers must check the return value.
bool TNotificationInstance::have_auto_answer(int32_t& aModalResult, uint32_t& aDelay) {
    std::shared_lock l(Fmrew);
    if (FautoAnswer_result == 0) return false;
    aModalResult = FautoAnswer_result;
    aDelay = FautoAnswer_delay;
    return true;
}

std::shared_ptr<INotificationInstance> new_notification(std::string_view uid, std::string_view dialog_id) {
    return std::make_shared<TNotificationInstance>(uid, dialog_id);
}

// ---------------------------------------------------------------- service
TnotificationService::TnotificationService(std::shared_ptr<INotificationPlatform> platform)
    : FPlatform(std::move(platform)) {}

// No lock is taken: once the last shared_ptr is gone, the weak pointers held by the timer and
// connector callbacks no longer lock, so those callbacks do nothing.
TnotificationService::~TnotificationService() {
    // Neither the timer nor a connector may call back into a dead service.
    if (FTimerhandle != 0 && FPlatform) FPlatform->destroy_timer(FTimerhandle);
    FNotifDict.clear();
    FGUIAdapters.clear();
}

// The timer is stopped first because its handle belongs to the old platform and means nothing to
// the new one. The timer is not restarted, so start() has to be called again.
void TnotificationService::set_platform(std::shared_ptr<INotificationPlatform> platform) {
    stop();
    std::unique_lock l(Fmrew);
    FPlatform = std::move(platform);
}

// Calling it twice is harmless, since a nonzero handle means the timer exists. Without a platform
// it throws ENotificationError.
void TnotificationService::start() {
    std::unique_lock l(Fmrew);
    if (FTimerhandle != 0) return;
    if (!FPlatform) throw ENotificationError("The notification service has no GUI timer service");
    // The timer holds a weak pointer so that it does not keep the service alive. This needs a
    // service owned by a shared_ptr; otherwise the pointer is empty and ticks do nothing.
    std::weak_ptr<TnotificationService> weak = weak_from_this();
    FTimerhandle = FPlatform->create_timer(kTickMs, [weak] {
        if (auto s = weak.lock()) s->tick();
    });
}

// The handle is taken and zeroed under the lock, so of two concurrent calls one destroys the
// timer. The destroy call comes after unlocking, which leaves the platform free to wait for a
// running tick that needs Fmrew.
void TnotificationService::stop() {
    uint64_t h = 0;
    std::shared_ptr<INotificationPlatform> p;
    {
        std::unique_lock l(Fmrew);
        h = FTimerhandle;
        FTimerhandle = 0;
        p = FPlatform;
    }
    if (h != 0 && p) p->destroy_timer(h);
}

void TnotificationService::RegisterDialogPopNotify(std::shared_ptr<IDialogPopNotify> hooks) {
    std::unique_lock l(Fmrew);
    FDialogPopNotify = std::move(hooks);
}

void TnotificationService::RegisterShutdownManager(std::shared_ptr<IAppShutdown> mgr) {
    std::unique_lock l(Fmrew);
    FShutdown = std::move(mgr);
}

// Keeps one connector per dialog id; registering a second one with the same id replaces the first.
// Without a platform the connector is registered all the same, but nothing watches for its end.
bool TnotificationService::RegisterGuiConnector(const InotificationGuiConnectorPtr& cnx) {
    if (!cnx) return false;
    TGuiAdapterRec rec{cnx->getdialog_id(), cnx, nullptr};
    std::shared_ptr<INotificationPlatform> p;
    {
        std::shared_lock l(Fmrew);
        p = FPlatform;
    }
    if (p) {
        std::weak_ptr<TnotificationService> weak = weak_from_this();
        // Serves as an identity to compare with in connector_freed and is not dereferenced there,
        // since the object may already be gone.
        const InotificationGuiConnector* raw = cnx.get();
        rec.free_notifier = p->watch_connector(cnx, [weak, raw] {
            if (auto s = weak.lock()) s->connector_freed(raw);
        });
    }
    std::shared_ptr<void> old_notifier;
    {
        std::unique_lock l(Fmrew);
        auto it = std::find_if(FGUIAdapters.begin(), FGUIAdapters.end(), [&](const auto& r) { return r.id == rec.id; });
        if (it != FGUIAdapters.end()) {
            // Moved to a variable that outlives the lock, so the old watch is released after Fmrew
            // is free.
            old_notifier = std::move(it->free_notifier);
            *it = std::move(rec);
        } else {
            FGUIAdapters.push_back(std::move(rec));
        }
    }
    return true;
}

// The record is looked up by dialog id, not by pointer. A dialog already on screen keeps the slot
// until it closes, because Fcurrent is not touched here.
bool TnotificationService::UnregisterGuiConnector(const InotificationGuiConnectorPtr& cnx) {
    if (!cnx) return false;
    const std::string id = cnx->getdialog_id();
    std::shared_ptr<void> notifier;
    {
        std::unique_lock l(Fmrew);
        auto it = std::find_if(FGUIAdapters.begin(), FGUIAdapters.end(), [&](const auto& r) { return r.id == id; });
        if (it == FGUIAdapters.end()) return false;
        notifier = std::move(it->free_notifier);
        FGUIAdapters.erase(it);
    }
    return true;
}

void TnotificationService::connector_freed(const InotificationGuiConnector* cnx) {
    // Holds the removed records until the function returns, so that connectors and their watches
    // are released without Fmrew held.
    std::vector<TGuiAdapterRec> gone;
    std::shared_ptr<INotificationInstanceInternal> orphan;
    {
        std::unique_lock l(Fmrew);
        for (auto it = FGUIAdapters.begin(); it != FGUIAdapters.end();) {
            if (it->Intf.get() == cnx) {
                gone.push_back(std::move(*it));
                it = FGUIAdapters.erase(it);
            } else {
                ++it;
            }
        }
        // The form that was showing the current dialog is gone: it will never
        // close it, so the queue must not wait for it.
        if (Fcurrent && Fcurrent.get() == cnx) orphan = Fcurrent_inst;
    }
    // Has to run after unlocking: it calls the completion hooks and then release_current, which
    // takes Fmrew itself.
    if (orphan) answer_by_default(orphan, false);
}

bool TnotificationService::have_connector(std::string_view id) {
    std::shared_lock l(Fmrew);
    return std::any_of(FGUIAdapters.begin(), FGUIAdapters.end(), [&](const auto& r) { return r.id == id; });
}

// The caller must already hold Fmrew, as tick() and PushNotification do; locking again here would
// deadlock. On failure cnx is left as it was.
bool TnotificationService::internal_find_connector(std::string_view id, InotificationGuiConnectorPtr& cnx) {
    for (const auto& r : FGUIAdapters)
        if (r.id == id) {
            cnx = r.Intf;
            return true;
        }
    return false;
}

// Works on a copy of the current connector, so getdialog_id is called without the lock. The output
// argument is set only on a match.
bool TnotificationService::is_active(std::string_view id, InotificationGuiConnectorPtr& connector) {
    InotificationGuiConnectorPtr cur;
    {
        std::shared_lock l(Fmrew);
        cur = Fcurrent;
    }
    if (!cur || cur->getdialog_id() != id) return false;
    connector = cur;
    return true;
}

InotificationGuiConnectorPtr TnotificationService::active_connector() {
    std::shared_lock l(Fmrew);
    return Fcurrent;
}

size_t TnotificationService::queued_count() {
    std::shared_lock l(Fmrew);
    return FNotifDict.size();
}

void TnotificationService::clear_connectors() {
    std::vector<TGuiAdapterRec> gone;
    std::shared_ptr<INotificationInstanceInternal> orphan;
    {
        std::unique_lock l(Fmrew);
        gone.swap(FGUIAdapters);
        // No form is left to close the current dialog: the queue must not
        // wait for it.
        orphan = Fcurrent_inst;
    }
    if (orphan) answer_by_default(orphan, false);
}

// Drops what is waiting and asks the current dialog to close. The slot is not cleared here; that
// is left to the close coming back through on_close, which locks Fmrew, hence the call after
// unlocking.
void TnotificationService::clear_notifs() {
    InotificationGuiConnectorPtr cur;
    {
        std::unique_lock l(Fmrew);
        FNotifDict.clear();
        cur = Fcurrent;
    }
    if (cur) cur->close_dialog(true);
}

// The queue is emptied first, so no waiting entry can take the slot that clear_connectors frees.
// Unlike clear_notifs, the current dialog is answered by default and not asked to close.
void TnotificationService::clear_all() {
    {
        std::unique_lock l(Fmrew);
        FNotifDict.clear();
    }
    clear_connectors();
}

// True means accepted, not shown: the notification was queued or went to show_on. False means it
// was null, of a foreign type, a show-once repeat of a waiting uid, or immediate with no connector
// for its dialog id.
bool TnotificationService::PushNotification(const INotificationInstancePtr& inst) {
    if (!inst) return false;
    const SDialogFlags flags = inst->dialog_flags();
    const std::string uid = inst->uid();
    const std::string dialog_id = inst->dialog_id();
    auto internal = std::dynamic_pointer_cast<INotificationInstanceInternal>(inst);
    InotificationGuiConnectorPtr immediate_on;
    std::shared_ptr<INotificationPlatform> platform;
    {
        std::unique_lock l(Fmrew);
        if (flags & dialog_flag(dialogflag_showonce)) {
            // This takes each instance's lock while the service lock is held. The order must stay
            // service first, then instance; instances keep to it by calling their hooks unlocked.
            for (const auto& q : FNotifDict)
                if (q->uid() == uid) return false;
        }
        if (!internal) return false;
        // An immediate notification skips the queue only while another dialog holds the slot. With
        // the slot free it is queued like the rest and waits for the next tick.
        if ((flags & dialog_flag(Dialogflag_immediate)) && Fcurrent) {
            if (!internal_find_connector(dialog_id, immediate_on)) return false;
            platform = FPlatform;
        } else {
            FNotifDict.push_back(internal);
            return true;
        }
    }
    // Immediate, beside the dialog being shown: always on the GUI thread,
    // whichever thread pushed it.
    if (platform && !platform->is_gui_thread()) {
        std::weak_ptr<TnotificationService> weak = weak_from_this();
        platform->post_to_gui_thread([weak, internal, immediate_on] {
            if (auto s = weak.lock()) s->show_on(internal, immediate_on, true, nullptr);
        });
    } else {
        show_on(internal, immediate_on, true, nullptr);
    }
    return true;
}

// Must be called without Fmrew held, because a connector may report the close from inside
// show_dialog, and on_close locks it. Immediate dialogs are shown without hooks and do not occupy
// the slot.
void TnotificationService::show_on(const std::shared_ptr<INotificationInstanceInternal>& inst,
                                   const InotificationGuiConnectorPtr& cnx, bool immediate,
                                   const std::shared_ptr<IDialogPopNotify>& hooks) {
    std::weak_ptr<TnotificationService> weak = weak_from_this();
    TOnCompleteNotifEvent done = [weak, immediate](const INotificationInstancePtr& i) {
        if (auto s = weak.lock()) s->on_close(i, immediate);
    };
    // A dialog that cannot be shown (the connector answers false, as a form
    // that is gone does, or raises) is answered by its default, so that
    // nothing waits for it and the queue moves on.
    bool shown = false;
    if (immediate || !hooks) {
        try {
            shown = cnx->show_dialog(inst, std::move(done));
        } catch (...) {
            shown = false;
        }
        if (!shown) answer_by_default(inst, immediate);
        return;
    }
    try {
        // A hook can veto the dialog by raising: show_dialog is then skipped and the default
        // answer given. EAbort and other exceptions have the same effect here.
        hooks->before_pop(inst, cnx);
        shown = cnx->show_dialog(inst, std::move(done));
    } catch (const base::EAbort&) {
        shown = false;
    } catch (...) {
        shown = false;
    }
    // Runs even when before_pop or show_dialog raised, so a hook can undo in after_pop what it
    // began in before_pop. Its own exceptions are dropped, so the default answer below is still
    // given.
    try {
        hooks->after_pop(inst, cnx);
    } catch (...) {
    }
    if (!shown) answer_by_default(inst, immediate);
}

void TnotificationService::answer_by_default(const std::shared_ptr<INotificationInstanceInternal>& inst,
                                             bool immediate) {
    if (!inst || inst->state() == notification_state_presented) return;  // answered meanwhile
    int32_t answer = 0;
    uint32_t delay = 0;
    // The answer is stored before the state changes, because set_state calls the completion hooks
    // and they may read modal_result. The delay is not used, as no user is there to wait for.
    // Without an auto answer the modal result stays as it is.
    if (inst->have_auto_answer(answer, delay)) inst->set_modal_result(answer);
    inst->set_state(notification_state_presented);
    if (!immediate) release_current(inst);
    // Flags that end the program on close are not followed: the user saw
    // nothing and chose nothing.
}

void TnotificationService::release_current(const INotificationInstancePtr& inst) {
    std::unique_lock l(Fmrew);
    // Only the dialog being shown frees the slot: a late close of an earlier
    // one must not let a second dialog beside the current one.
    if (Fcurrent_inst && Fcurrent_inst != inst) return;
    Fcurrent.reset();
    Fcurrent_inst.reset();
}

// The order matters: the state change notifies the completion hooks, then the slot is freed, and
// last the flags decide whether the program ends. An immediate dialog leaves the slot alone, since
// it belongs to the dialog beside it.
void TnotificationService::on_close(const INotificationInstancePtr& inst, bool immediate) {
    if (auto internal = std::dynamic_pointer_cast<INotificationInstanceInternal>(inst))
        internal->set_state(notification_state_presented);
    if (!immediate) release_current(inst);
    const SDialogFlags flags = inst ? inst->dialog_flags() : 0;
    const bool restart = flags & dialog_flag(dialogflag_RestartAppOnClose);
    if (!(flags & dialog_flag(dialogflag_shutdownAppOnClose)) && !restart) return;
    std::shared_ptr<IAppShutdown> mgr;
    {
        std::unique_lock l(Fmrew);
        // Swapped out under the lock, so two dialogs closing together cannot both use the manager,
        // and shutdown_app runs without Fmrew held.
        mgr.swap(FShutdown);  // used once
    }
    if (mgr && mgr->shutdown_app(restart, "")) return;
    // No manager, or one that refused: end through the orderly path, never by
    // cutting the process off with unsaved settings and unflushed logs.
    run_orderly_exit(0);
}

void TnotificationService::tick() {
    std::shared_ptr<INotificationInstanceInternal> next;
    InotificationGuiConnectorPtr cnx;
    std::shared_ptr<IDialogPopNotify> hooks;
    {
        // A cheap test under the shared lock for the common case of a dialog still being open. It
        // is repeated under the exclusive lock because the slot may be taken between the two.
        std::shared_lock l(Fmrew);
        if (Fcurrent) return;
    }
    {
        std::unique_lock l(Fmrew);
        if (Fcurrent) return;
        const double now = base::local_datetime_now();
        // The oldest entry that is due and has a connector wins; others stay queued without
        // blocking it. If A is set for an hour from now and B behind it is due, B is shown and A
        // keeps its place.
        for (auto it = FNotifDict.begin(); it != FNotifDict.end(); ++it) {
            if ((*it)->show_time() > now) continue;
            if (!internal_find_connector((*it)->dialog_id(), cnx)) continue;
            next = *it;
            hooks = FDialogPopNotify;
            // The slot is taken under the same lock that removes the entry, so no second tick can
            // pick another dialog before show_on runs. The loop must end after the erase, which
            // invalidates the iterator.
            Fcurrent = cnx;
            Fcurrent_inst = next;
            FNotifDict.erase(it);
            break;
        }
    }
    if (next) show_on(next, cnx, false, hooks);
    std::vector<std::function<void()>> calls;
    {
        std::unique_lock l(Fmrew);
        // Swapping the list out lets the callbacks run unlocked and call the service again; what
        // they add waits for a later tick.
        calls.swap(FDeferedCalls);
    }
    for (auto& c : calls)
        if (c) c();
}

// With the slot free, the callback runs at once on the calling thread, after the lock is released;
// otherwise it is left for tick(). An empty function is ignored.
void TnotificationService::call_when_none_active(std::function<void()> aCallback) {
    if (!aCallback) return;
    {
        std::unique_lock l(Fmrew);
        if (Fcurrent) {
            FDeferedCalls.push_back(std::move(aCallback));
            return;
        }
    }
    aCallback();
}

namespace {
std::mutex g_service_lock;
std::shared_ptr<TnotificationService> g_service;
std::shared_ptr<INotificationPlatform> g_platform;
}  // namespace

// Created on first use with whatever platform is registered by then, possibly none. The timer is
// not started here; that takes a call to start().
std::shared_ptr<TnotificationService> notification_service() {
    std::lock_guard<std::mutex> l(g_service_lock);
    if (!g_service) g_service = std::make_shared<TnotificationService>(g_platform);
    return g_service;
}

// Works before or after the service exists: the platform is kept for a later creation and also
// passed to an existing service. That call stops its timer, and it is made after g_service_lock is
// released.
void register_notification_platform(std::shared_ptr<INotificationPlatform> platform) {
    std::shared_ptr<TnotificationService> s;
    {
        std::lock_guard<std::mutex> l(g_service_lock);
        g_platform = platform;
        s = g_service;
    }
    if (s) s->set_platform(std::move(platform));
}

}  // namespace orvid::log
