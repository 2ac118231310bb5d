// src/gui/splash_form.h
#pragma once
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "gui/flag_images.h"
#include "gui/hint_bubble.h"
#include "gui/html_label.h"
#include "gui/startup_engine_check.h"
#include "log/notification_queue.h"
#include "proc/single_instance.h"

namespace orvid::l10n {
class ITranslation;
enum class ETranslationSource : uint8_t;
}
namespace orvid::fs {
class IExeVersion;
}
namespace orvid::update {
class IOnlineBundle;
}

namespace orvid::gui {

class TTranslationEngine;
class TSplashBundleNotifier;

// Where the start-up asks for translations: by default the process-wide
// translation parser that the form's translation engine publishes.
class ISplashTranslationLookup {
public:
    virtual ~ISplashTranslationLookup() = default;
    // available: the language can be loaded; loaded: it is the one in force.
    virtual bool is_available(const std::string& lang_id, bool& loaded) = 0;
    // Starts loading the language (on the lookup's own thread).
    virtual void start_load(const std::string& lang_id) = 0;
};

// The first form of the program. While it is on screen it runs the start-up
// steps one after another, each announced on its step line: it waits for the
// settings, applies scale and theme, asks for the translation, creates the
// dialogs and starts the notification service, checks the engine folder and
// the updates, creates every other form and hands over to the main window.
// Afterwards it stays alive, hidden, for the whole run: it holds the CSS
// dictionary of every HTML label and the hint bubble, and it is the shutdown
// manager of the notification service and the client of the single-instance
// control.
//
// The other forms are made through the forms registry (app_forms()), each by
// the factory its module registered; a form without a factory is skipped.
// GUI thread only, except update_current_step, update_status_caption and
// load_all_forms, which post to the GUI thread when called elsewhere.
class TSplashForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 676;
    // The notice that the settings file could not be read and was set aside.
    static constexpr const char* kSettingsSetAsideUid = "settings_set_aside";
    static constexpr const char* kLogFaultUid = "log_file_fault";
    static constexpr int kDesignHeight = 400;

    // animations false: the fades take no time (tests, screenshots).
    explicit TSplashForm(bool animations = true, QWidget* parent = nullptr);
    ~TSplashForm() override;

    // ----- the start-up chain
    void load_settings();
    bool load_translation(bool force_reload);
    void launch_autoupdate();
    void launch_engine_check();
    void load_all_forms();
    void switch_to_mainform();
    bool user_translation_update(const std::string& lang_id, const std::string& translator_id, bool notify_failure);
    // The main window's "Aa" button. With a translator id and a translation
    // server: the translator's current work in the chosen language, fetched
    // from the server; otherwise the chosen translation read again. True
    // when a load started.
    bool reload_custom_translation();
    // A translation was applied: logged in the translation log group, then
    // the settings window and the main window take the new texts.
    void on_translation_loaded();

    // ----- updates: the form is the update bundle's client
    // Starts an update check of the automatic flavour; what the bundle answers.
    // Before the first check the engine folder is checked (off the GUI
    // thread): meanwhile true, as the start-up's check follows its answer.
    bool user_check_update();
    // The main window's update command: a check for a new version whose
    // progress and outcome are shown beside anchor (a bubble) and in the
    // update dialogs; false when the check was not sent (true while the
    // engine folder's check runs, whose answer the start-up's check follows).
    Q_INVOKABLE bool user_software_check(QWidget* anchor);
    // The program's update bundle (empty until launch_autoupdate ran).
    std::shared_ptr<update::IOnlineBundle> updater() const { return updater_; }
    // A status of the bundle, on the GUI thread (the bundle's threads post it).
    void OnOnlineBundleNotify(const std::shared_ptr<update::IOnlineBundle>& sender, int status);
    // The update dialog's answer.
    void OnNotificationInstanceCompleted(const log::INotificationInstancePtr& instance);
    // How long the update dialog waits before it answers "Update" by itself
    // under the rule that updates without asking.
    static constexpr uint32_t kFullAutoAnswerSeconds = 3;
    // How long the start-up waits for the update server's answer, all of it
    // (connection, head and body); a check still unanswered then is given
    // up as a network failure and the start-up goes on. Replaceable for
    // tests before the update step runs.
    static constexpr int kStartupUpdateWaitMs = 10000;
    void set_startup_update_wait_ms(int ms) { startup_update_wait_ms_ = ms; }

    // ----- scale, theme, bubble
    void update_skin(const std::string& new_skin);
    void update_scale(float new_scale);
    void ShowBubble(const QString& txt, QWidget* source, double h_offset, double v_offset);

    // ----- step line and status caption (any thread)
    void update_current_step(const std::string& text, bool as_version_div);
    void update_status_caption(const std::string& text, bool as_message_div);

    // ----- the shutdown manager: closes the main window and, when it
    // closed, stops the lazy save (writing pending changes); true when it
    // closed. With restart, the single-instance control then starts the
    // program again (replaceable for tests).
    bool shutdown_app(bool restart);
    void set_restart_action(std::function<bool()> action) { restart_action_ = std::move(action); }

    void set_translation_lookup(std::shared_ptr<ISplashTranslationLookup> lookup) { translation_ = std::move(lookup); }
    // The translation engine of the program's windows.
    TTranslationEngine* translation_engine() const { return translation_engine_; }
    // The translation the engine applied last (empty before).
    std::shared_ptr<l10n::ITranslation> current_translation() const { return current_translation_; }

    // ----- state
    bool init_completed() const { return init_completed_; }
    // Every text the step line took, in order.
    const QStringList& step_history() const { return step_history_; }
    const TEngineFolderCheck& engine_check() const { return engine_check_; }
    TCSSDictionary* CSSDictionary() { return &css_; }
    THintBubble* PopupBubble() const { return bubble_; }
    // The flag pictures of the language lists and the task information.
    TFlagsImageList* FlagsImageList() const { return &flags_image_list(); }
    TCSSLookupHtLabel* HtCurrentStep() const { return ht_current_step_; }
    TCSSLookupHtLabel* HtRightLabel() const { return ht_right_; }
    TCSSLookupHtLabel* htSoftTitle() const { return ht_title_; }
    QWidget* FormLayout() const { return form_layout_; }
    QProgressBar* ProgressBar1() const { return progress_; }
    QTimer* DownloadProgressTimer() const { return download_timer_; }
    // The version line's computer id (the machine hash, hexadecimal).
    static std::string computer_id();

signals:
    // The start-up has handed over to the main window.
    void handed_over();

protected:
    void showEvent(QShowEvent* e) override;
    // Watches the main window: its close ends the GUI loop.
    bool eventFilter(QObject* watched, QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void FadeInAnimationFinish();
    void popup_services();
    // Once per run, when the settings store set an unreadable file aside.
    void notify_settings_set_aside();
    // The log file cannot be written (startup_log_fault): told once.
    void notify_log_fault();
    void DownloadProgressTimerTimer();
    // Rules and release channels from the settings, the deployment's servers.
    void configure_updater();
    // At the first check: how an update handed over by the last run ended
    // (logged; a failure also in the failure dialog).
    void report_handed_over_update();
    // The engine-folder check on a worker; its answer (GUI thread) gives the
    // update bundle its folder, then the update check starts.
    void check_engine_folder_off_window();
    void engine_folder_checked(TEngineFolderCheck check);
    // The update check of the automatic flavour, as the rules decide.
    void start_update_check();
    // The update part of the start-up has ended: the engine check follows.
    void update_part_done();
    // The start-up's wait for the update server is over.
    void startup_update_wait_over();
    void show_update_failure(bool network);
    void show_update_available();
    void show_check_feedback(const QString& text);
    // The form's scale, for the dialogs it asks for.
    double form_scale() const;
    void set_step_text(const QString& html);
    void set_caption_text(const QString& html);
    void pump_messages();
    // Centred on the screen that holds the mouse cursor.
    void center_on_cursor_screen();
    void subscribe_settings();
    // The translation parser ended a listing or a load (GUI thread); source:
    // that of its last listing, listing_ended: whether that had ended then.
    void translation_operation_done(l10n::ETranslationSource source, bool listing_ended);
    // Reads the chosen translation again when that is wanted and no load
    // runs (else once the running one has ended).
    void reload_chosen_translation();
    // A language pack was installed: the language folder is listed again,
    // then the chosen translation is read again from it.
    void relist_local_translations();

    bool animations_;
    QWidget* form_layout_;
    QGraphicsOpacityEffect* layout_opacity_;
    QFrame* main_panel_;
    TCSSLookupHtLabel* ht_title_;
    TCSSLookupHtLabel* ht_left_;
    TCSSLookupHtLabel* ht_right_;
    TCSSLookupHtLabel* ht_current_step_;
    QProgressBar* progress_;
    THintBubble* bubble_;
    TCSSDictionary css_;
    QPointer<QPropertyAnimation> fade_in_;

    bool settings_loaded_ = false;
    bool init_completed_ = false;
    bool tx_preloaded_ = false;
    // The first translation load waits for the listing of the language folder.
    bool tx_load_waits_listing_ = false;
    // A listing of the language folder is wanted (a language pack came) and
    // whether it was started.
    bool relist_pending_ = false;
    bool relist_started_ = false;
    // The chosen translation is to be read again (the windows were made, or
    // a language pack came).
    bool reload_wanted_ = false;
    std::string settings_kept_as_;
    bool settings_notice_sent_ = false;
    bool log_notice_sent_ = false;
    bool engine_check_started_ = false;
    // The engine folder's check runs on a worker.
    bool engine_folder_checking_ = false;
    std::string exe_version_;
    std::shared_ptr<update::IOnlineBundle> updater_;
    std::shared_ptr<fs::IExeVersion> exe_;
    std::shared_ptr<TSplashBundleNotifier> bundle_notifier_;
    QTimer* download_timer_ = nullptr;
    QTimer* update_wait_timer_ = nullptr;
    int startup_update_wait_ms_ = kStartupUpdateWaitMs;
    // Where the feedback of a check the user started goes.
    QPointer<QWidget> check_anchor_;
    TEngineFolderCheck engine_check_;
    QStringList step_history_;
    std::shared_ptr<ISplashTranslationLookup> translation_;
    TTranslationEngine* translation_engine_ = nullptr;
    std::shared_ptr<l10n::ITranslation> current_translation_;
    std::shared_ptr<log::IAppShutdown> shutdown_mgr_;
    std::shared_ptr<proc::IAppInstanceNotif> instance_notif_;
    std::function<bool()> restart_action_;
    log::ILogGroupPtr update_log_;
    QPoint drag_from_;
    bool dragging_ = false;
};

}  // namespace orvid::gui
