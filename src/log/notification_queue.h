// src/log/notification_queue.h
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "log/button_script.h"

// The queue that hands dialogs and messages from any part of the program to
// the forms that show them, one at a time.
//
// A caller makes an instance (new_notification) for a dialog id, fills it and
// pushes it to the process-wide service (notification_service). Forms register
// as connectors under their dialog id. Once a second, on the GUI thread, the
// service shows the first due instance whose dialog id has a connector; only
// one queued dialog is shown at a time. When it closes, the instance becomes
// presented, its callbacks run and, when its flags ask for it, the program
// ends or restarts through the shutdown manager or, without one, through its
// orderly exit steps. A dialog that cannot be shown (its connector answers
// false or raises, or the form showing it is destroyed before it closes) is
// presented with its default answer (its auto-answer, else the modal result
// it holds), its callbacks run, and the queue moves on; its end-the-program
// flags are not followed.
//
// The GUI toolkit is reached through INotificationPlatform (the GUI layer
// registers the Qt one): the 1000 ms timer of the GUI thread and posting a
// call to it. Push, registration and the instance accessors may be called
// from any thread; ticks, show_dialog and close handlers run on the GUI
// thread. No lock is held while connectors, hooks or callbacks are called.
namespace orvid::log {

using NotifBaseException = base::Exception;
ORVID_EXCEPTION(ENotificationError, NotifBaseException);

enum EDialogFlags : uint8_t {
    dialogflag_modal,
    dialogflag_showonce,
    dialogflag_showOnAppTerminate,
    dialogflag_shutdownAppOnClose,
    dialogflag_RestartAppOnClose,
    dialogflag_remember_enabled,
    Dialogflag_immediate,
};
// Bit n for flag n.
using SDialogFlags = uint8_t;
constexpr SDialogFlags dialog_flag(EDialogFlags f) { return static_cast<SDialogFlags>(1u << f); }

enum ENotificationInstanceState : uint8_t {
    notification_state_empty,
    notification_state_prepared,
    notification_state_queued,
    notification_state_showing,
    notification_state_presented,
};

enum TMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint8_t {
    mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose,
};
// Bit n for button n.
using TMsgDlgButtons = uint16_t;
constexpr TMsgDlgButtons msg_button(TMsgDlgBtn b) { return static_cast<TMsgDlgButtons>(1u << b); }

// A setting that remembers a dialog's answer (implemented by the settings).
class INotificationRememberOption {
public:
    virtual ~INotificationRememberOption() = default;
    virtual int32_t GetAsInteger() = 0;
};

class INotificationInstance;
using INotificationInstancePtr = std::shared_ptr<INotificationInstance>;
using NotificationCompletionCB = std::function<void(const INotificationInstancePtr&)>;

class INotificationCompletion {
public:
    virtual ~INotificationCompletion() = default;
    virtual void notification_complete(const INotificationInstancePtr& inst) = 0;
};

class INotificationInstance {
public:
    virtual ~INotificationInstance() = default;
    virtual double close_time() = 0;
    virtual double creation_time() = 0;
    virtual std::string dialog_return() = 0;
    virtual double presentation_time() = 0;
    virtual double show_time() = 0;
    virtual ENotificationInstanceState state() = 0;
    virtual std::string uid() = 0;
    virtual std::string dialog_id() = 0;
    virtual void set_show_time(double v) = 0;
    virtual SDialogFlags dialog_flags() = 0;
    virtual void set_dialog_flags(SDialogFlags v) = 0;
    virtual int32_t modal_result() = 0;
    virtual void set_modal_result(int32_t v) = 0;
    // The owned objects themselves; use them under your own care across threads.
    virtual TButtonList& dialog_buttons() = 0;
    virtual std::map<std::string, std::any>& dialog_parameters() = 0;
    virtual void set_completion_callback(NotificationCompletionCB cb) = 0;
    virtual void set_completion_interface(std::shared_ptr<INotificationCompletion> intf) = 0;
    virtual void build_message_dialog(std::string_view Atitle, std::string_view AMessage, TMsgDlgType ADialogType,
                                      TMsgDlgButtons AButtons,
                                      std::shared_ptr<INotificationRememberOption> aRememberOpt) = 0;
    virtual TButtonRec create_button(std::string_view aCaption, int32_t aModalResult,
                                     std::string_view aStyleLookup) = 0;
    virtual TButtonRec add_standard_button(int32_t aModalResult, std::string_view aStyleLookup,
                                           std::string_view aHint) = 0;
    virtual bool build_buttons_from_script(std::string_view txt, bool clear_first) = 0;
    virtual void set_auto_answer(int32_t aModalResult, uint32_t aDelaySeconds) = 0;
    virtual bool have_auto_answer(int32_t& aModalResult, uint32_t& aDelay) = 0;
};

// For the service and the connectors.
class INotificationInstanceInternal : public INotificationInstance {
public:
    virtual void set_dialog_return(std::string_view v) = 0;
    virtual void set_state(ENotificationInstanceState v) = 0;
};

// Called by a connector with the instance when its dialog closes.
using TOnCompleteNotifEvent = std::function<void(const INotificationInstancePtr&)>;

class InotificationGuiConnector {
public:
    virtual ~InotificationGuiConnector() = default;
    virtual std::string getdialog_id() = 0;
    virtual bool show_dialog(const INotificationInstancePtr& invoker, TOnCompleteNotifEvent completion_event) = 0;
    virtual bool close_dialog(bool forced) = 0;
    virtual void update_dialog(const std::shared_ptr<void>& sender, std::string_view param) = 0;
};
using InotificationGuiConnectorPtr = std::shared_ptr<InotificationGuiConnector>;

class IAppShutdown {
public:
    virtual ~IAppShutdown() = default;
    // True when the shutdown goes ahead.
    virtual bool shutdown_app(bool restart, std::string_view reserved) = 0;
};

class IDialogPopNotify {
public:
    virtual ~IDialogPopNotify() = default;
    virtual void before_pop(const INotificationInstancePtr& inst, const InotificationGuiConnectorPtr& cnx) = 0;
    virtual void after_pop(const INotificationInstancePtr& inst, const InotificationGuiConnectorPtr& cnx) = 0;
};

// The GUI toolkit as the service needs it.
class INotificationPlatform {
public:
    virtual ~INotificationPlatform() = default;
    // Starts a repeating timer of the GUI thread; a non-zero handle.
    virtual uint64_t create_timer(uint32_t interval_ms, std::function<void()> handler) = 0;
    virtual void destroy_timer(uint64_t handle) = 0;
    virtual bool is_gui_thread() = 0;
    // Runs call later on the GUI thread (returns at once).
    virtual void post_to_gui_thread(std::function<void()> call) = 0;
    // Watches the object behind a connector (a form): on_freed runs when it is
    // destroyed. The watch ends when the returned handle is released; empty
    // when the connector is not such an object.
    virtual std::shared_ptr<void> watch_connector(const InotificationGuiConnectorPtr& cnx,
                                                  std::function<void()> on_freed) = 0;
};

class InotificationService {
public:
    virtual ~InotificationService() = default;
    virtual bool RegisterGuiConnector(const InotificationGuiConnectorPtr& cnx) = 0;
    virtual bool UnregisterGuiConnector(const InotificationGuiConnectorPtr& cnx) = 0;
    virtual void RegisterDialogPopNotify(std::shared_ptr<IDialogPopNotify> hooks) = 0;
    virtual void RegisterShutdownManager(std::shared_ptr<IAppShutdown> mgr) = 0;
    virtual bool PushNotification(const INotificationInstancePtr& inst) = 0;
    // Starts the 1000 ms timer; raises ENotificationError without a platform.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void clear_connectors() = 0;
    virtual void call_when_none_active(std::function<void()> aCallback) = 0;
    virtual bool have_connector(std::string_view id) = 0;
    virtual bool is_active(std::string_view id, InotificationGuiConnectorPtr& connector) = 0;
};

class TNotificationInstance : public INotificationInstanceInternal,
                              public std::enable_shared_from_this<TNotificationInstance> {
public:
    TNotificationInstance(std::string_view auid, std::string_view adialog_id);

    double close_time() override;
    double creation_time() override;
    std::string dialog_return() override;
    double presentation_time() override;
    double show_time() override;
    ENotificationInstanceState state() override;
    std::string uid() override;
    std::string dialog_id() override;
    void set_show_time(double v) override;
    SDialogFlags dialog_flags() override;
    void set_dialog_flags(SDialogFlags v) override;
    int32_t modal_result() override;
    void set_modal_result(int32_t v) override;
    TButtonList& dialog_buttons() override { return Fdialog_buttons; }
    std::map<std::string, std::any>& dialog_parameters() override { return Fdialog_parameters; }
    void set_completion_callback(NotificationCompletionCB cb) override;
    void set_completion_interface(std::shared_ptr<INotificationCompletion> intf) override;
    void build_message_dialog(std::string_view Atitle, std::string_view AMessage, TMsgDlgType ADialogType,
                              TMsgDlgButtons AButtons,
                              std::shared_ptr<INotificationRememberOption> aRememberOpt) override;
    TButtonRec create_button(std::string_view aCaption, int32_t aModalResult, std::string_view aStyleLookup) override;
    TButtonRec add_standard_button(int32_t aModalResult, std::string_view aStyleLookup,
                                   std::string_view aHint) override;
    bool build_buttons_from_script(std::string_view txt, bool clear_first) override;
    void set_auto_answer(int32_t aModalResult, uint32_t aDelaySeconds) override;
    bool have_auto_answer(int32_t& aModalResult, uint32_t& aDelay) override;
    void set_dialog_return(std::string_view v) override;
    void set_state(ENotificationInstanceState v) override;
    void set_uid(std::string_view v);

private:
    std::shared_mutex Fmrew;
    std::string Fuid;
    double Fclose_time = 0, Fcreation_time = 0, Fpresentation_time = 0, Fshow_time = 0;
    int32_t Fmodal_result = 0;
    std::string Fdialog_return;
    std::string Fdialog_id;
    SDialogFlags Fdialog_flags = 0;
    TButtonList Fdialog_buttons;
    std::map<std::string, std::any> Fdialog_parameters;
    ENotificationInstanceState Fstate = notification_state_empty;
    NotificationCompletionCB FcompCB;
    std::shared_ptr<INotificationCompletion> FcompIntf;
    int32_t FautoAnswer_result = 0;
    uint32_t FautoAnswer_delay = 0;
};

class TnotificationService : public InotificationService, public std::enable_shared_from_this<TnotificationService> {
public:
    explicit TnotificationService(std::shared_ptr<INotificationPlatform> platform);
    ~TnotificationService() override;

    bool RegisterGuiConnector(const InotificationGuiConnectorPtr& cnx) override;
    bool UnregisterGuiConnector(const InotificationGuiConnectorPtr& cnx) override;
    void RegisterDialogPopNotify(std::shared_ptr<IDialogPopNotify> hooks) override;
    void RegisterShutdownManager(std::shared_ptr<IAppShutdown> mgr) override;
    bool PushNotification(const INotificationInstancePtr& inst) override;
    void start() override;
    void stop() override;
    void clear_connectors() override;
    void call_when_none_active(std::function<void()> aCallback) override;
    bool have_connector(std::string_view id) override;
    bool is_active(std::string_view id, InotificationGuiConnectorPtr& connector) override;

    void clear_notifs();
    // Drops the queue and every connector; the dialog being shown, whose form
    // can no longer close it, is answered by its default (clear_connectors
    // does the same for the connectors alone).
    void clear_all();
    InotificationGuiConnectorPtr active_connector();
    // Number of queued instances.
    size_t queued_count();
    // The timer's handler; public so a platform without timers can drive it.
    void tick();
    // The platform used from now on (the GUI layer installs its own).
    void set_platform(std::shared_ptr<INotificationPlatform> platform);

private:
    struct TGuiAdapterRec {
        std::string id;
        InotificationGuiConnectorPtr Intf;
        std::shared_ptr<void> free_notifier;
    };
    bool internal_find_connector(std::string_view id, InotificationGuiConnectorPtr& cnx);
    void show_on(const std::shared_ptr<INotificationInstanceInternal>& inst, const InotificationGuiConnectorPtr& cnx,
                 bool immediate, const std::shared_ptr<IDialogPopNotify>& hooks);
    void on_close(const INotificationInstancePtr& inst, bool immediate);
    void connector_freed(const InotificationGuiConnector* cnx);
    // Presents an instance that could not be shown with its auto-answer (or
    // the modal result it already holds) and frees the current slot.
    void answer_by_default(const std::shared_ptr<INotificationInstanceInternal>& inst, bool immediate);
    void release_current(const INotificationInstancePtr& inst);

    std::shared_mutex Fmrew;
    std::shared_ptr<INotificationPlatform> FPlatform;
    uint64_t FTimerhandle = 0;
    std::vector<TGuiAdapterRec> FGUIAdapters;
    std::vector<std::shared_ptr<INotificationInstanceInternal>> FNotifDict;
    InotificationGuiConnectorPtr Fcurrent;
    std::shared_ptr<INotificationInstanceInternal> Fcurrent_inst;  // the dialog Fcurrent shows
    std::shared_ptr<IDialogPopNotify> FDialogPopNotify;
    std::vector<std::function<void()>> FDeferedCalls;
    std::shared_ptr<IAppShutdown> FShutdown;
};

// The process-wide service, made on first call.
std::shared_ptr<TnotificationService> notification_service();
// Installs the GUI toolkit's platform in the process-wide service.
void register_notification_platform(std::shared_ptr<INotificationPlatform> platform);

std::shared_ptr<INotificationInstance> new_notification(std::string_view uid, std::string_view dialog_id);

// The program's orderly end, taken when a dialog asks to end the program and
// no shutdown manager does it: the registered steps (stop conversions, save
// settings, flush logs, ...) run in reverse order of registration, each on
// its own (a step that raises does not stop the others), then the terminator
// leaves the program (the GUI asks its event loop to quit; the default calls
// std::exit, which runs the static destructors).
using OrderlyExitStep = std::function<void()>;
int add_orderly_exit_step(OrderlyExitStep step);
void remove_orderly_exit_step(int id);
void set_orderly_exit_terminator(std::function<void(int exit_code)> terminator);
void run_orderly_exit(int exit_code);

}  // namespace orvid::log
