// src/gui/main_window.h
#pragma once
// The program's main window: the conversion list (one TVexaItem per task),
// adding sources by the file dialog or by dropping files and folders, the
// engine preparation's progress, the pressure gauge, the left bar's buttons
// and menus, and the refusal to close while conversions run.
//
// It owns the conversion repository and is its client. The repository calls
// the client on its own threads: the client reads the task there (and starts
// thumbnails or finalisation there), then posts the work on controls to the
// GUI thread. Classifying added paths and creating their tasks run on worker
// threads the window waits for when it goes.
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/media_source.h"
#include "gui/adding_course.h"
#include "gui/focus_parking.h"
#include "gui/window_worker.h"
#include "log/notification_queue.h"

class QFrame;
class QMimeData;
class QPropertyAnimation;
class QTimer;

namespace orvid::gui {

class TVexaItem;
class TPressureGauge;

class Tvexa_mainform : public QWidget {
    Q_OBJECT
public:
    using TRepoFactory = std::function<engine::Iffmpeg_conversion_repoPtr()>;
    // The open dialog: files chosen and the filter index (1 .. 9, in and out).
    using TOpenChooser = std::function<bool(QStringList& files, int& filter_index)>;

    static constexpr const char* kStillRunningUid = "conversion_still_running";

    // Without a factory the repository comes from the registered default
    // (set_default_repo_factory).
    explicit Tvexa_mainform(TRepoFactory repo_factory = {}, QWidget* parent = nullptr);
    ~Tvexa_mainform() override;

    // Registers the editor, starts the engine preparation and follows the
    // pressure setting. Runs once (also started by the first show).
    Q_INVOKABLE void do_start();
    engine::Iffmpeg_conversion_repoPtr repo() const { return repo_; }
    bool ready() const { return ready_; }

    // GUI-thread halves of the client calls.
    void DoPrepareStateChanged(engine::EFFmpegPrepareState state, const QString& text);
    void DoRepoPrepareFinished(bool success);
    void DoTaskStateChanged(const engine::Iffmpeg_conversion_taskPtr& task);
    void DoThumbnail(const engine::Iffmpeg_conversion_taskPtr& task);
    // One turn of the rows' updates the engine asked for (made or brought up
    // to date for the tasks' states and pictures): about a frame's time, the
    // rest in a turn posted after the events that came meanwhile.
    void take_row_updates();
    // The task's row, made and added on first use; none for a none task.
    TVexaItem* item_for_task(const engine::Iffmpeg_conversion_taskPtr& task);

    void ButtonAddClick();
    // The Add dialog: files of any name, or the folder shown (DVD, Blu-ray);
    // filter_index 1 .. 9 in and out. False when cancelled.
    bool run_open_dialog(QStringList& files, int& filter_index);
    // Walks the paths and creates their tasks on a thread of the window, a
    // batch at a time as they are found (engine/source_walk.h), the bottom
    // line saying how far it is.
    void DoHandleSourceFileList(const std::vector<std::string>& paths, bool expand_folders);
    // Drag and drop: whether a drop is taken (Link) and the drop itself.
    bool LvConversionDragOver(const QMimeData* data) const;
    bool LvConversionDragDrop(const QMimeData* data);
    void ButtonSweepClick();
    void ButtonSettingsClick();
    void ButtonTestEncodersClick();
    // Reads the chosen translation again (the splash form loads it).
    void ButtonUpdateTranslationClick();
    // A translation was applied: the rows take the new texts; the "Aa"
    // button says which translation is in force.
    void handle_translation_changed();
    void ButtonRetryPrepareClick();
    void OnNotificationInstanceCompleted(const log::INotificationInstancePtr& instance);
    // Waits until the threads started by DoHandleSourceFileList have ended.
    void wait_workers();
    // Those threads still running.
    size_t worker_count();

    void set_open_chooser(TOpenChooser chooser) { open_chooser_ = std::move(chooser); }
    // An addition that left paths out (all of them, or some beside what it
    // added): tells the user why, in the program's bubble at the Add button
    // (GUI thread).
    void tell_nothing_added(const QString& why);

signals:
    // An addition (dialog or drop) left paths out; why says why, as shown.
    void nothingAdded(const QString& why);

public:

    QWidget* FormLayout() const { return form_layout_; }
    QListWidget* LbConvert() const { return list_; }
    QLabel* LBWaitLoading() const { return wait_label_; }
    // The bottom line: how far the additions under way are.
    QLabel* SBLabel() const { return sb_label_; }
    QPushButton* ButtonAdd() const { return bt_add_; }
    QPushButton* ButtonSweep() const { return bt_sweep_; }
    QPushButton* ButtonSettings() const { return bt_settings_; }
    QPushButton* ButtonRetryPrepare() const { return bt_retry_; }
    QPushButton* ButtonTestEncoders() const { return bt_test_encoders_; }
    QPushButton* ButtonUpdateSoftware() const { return bt_update_; }
    QPushButton* ButtonUpdateTranslation() const { return bt_update_translation_; }
    TPressureGauge* Pressure() const { return gauge_; }
    QMenu* PopupHelp() const { return popup_help_; }
    QMenu* PopupMenuCommunity() const { return popup_community_; }
    // True once "Yes" to closing with running conversions was answered.
    bool stopping() const { return stopping_; }

    // The Add dialog's file type filters, in their order ("Any file (*)" last).
    static QStringList open_dialog_filters();

    // The repository the program's windows use when none is given.
    static void set_default_repo_factory(TRepoFactory factory);
    static TRepoFactory default_repo_factory();
    // The style sheet of the window's own parts and of the list rows.
    static QString form_style_sheet(bool dark);

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool event(QEvent* e) override;
    // The minimum size grows to what the contents need at the factor in force.
    void fit_minimum_size();
    // The list's width that holds a row whole at that factor.
    int list_full_width(double scale) const;
    // The smallest the window goes at factor 1, whatever its contents need.
    static constexpr QSize kDesignMinimum{640, 400};

private:
    class TClient;
    void build();
    void show_wait_text(const QString& text);
    // The list shows at once: its fade-in, if any, ends.
    void end_list_fade();
    // The progress line of the additions under way; courses that ended go.
    void show_adding_progress();
    // Links of an added folder that lead onto drive, which did not answer:
    // added as if dropped alone, by a worker that waits for the drive.
    void add_held_links(const std::string& drive, const std::vector<std::string>& links);
    // A menu entry that opens the page configured under key (an environment
    // variable of the deployment); disabled, with its reason, without one.
    QAction* add_web_page_action(QMenu* menu, const QString& text, const char* key, QWidget* anchor);
    // The update button and Help > Check Update: a check for a new version.
    void check_update(QWidget* anchor);

    engine::Iffmpeg_conversion_repoPtr repo_;
    std::shared_ptr<TClient> client_;
    QWidget* form_layout_ = nullptr;
    QFrame* left_panel_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* wait_label_ = nullptr;
    QPointer<QPropertyAnimation> list_fade_;
    QLabel* sb_label_ = nullptr;
    // The additions under way, for the progress line and the end.
    std::vector<TAddingCoursePtr> courses_;
    QTimer* adding_timer_ = nullptr;
    QPushButton* bt_add_ = nullptr;
    QPushButton* bt_sweep_ = nullptr;
    QPushButton* bt_settings_ = nullptr;
    QPushButton* bt_help_ = nullptr;
    QPushButton* bt_community_ = nullptr;
    QPushButton* bt_update_ = nullptr;
    QPushButton* bt_update_translation_ = nullptr;
    QPushButton* bt_test_encoders_ = nullptr;
    QPushButton* bt_retry_ = nullptr;
    QMenu* popup_help_ = nullptr;
    QMenu* popup_community_ = nullptr;
    TPressureGauge* gauge_ = nullptr;
    TOpenChooser open_chooser_;
    bool ready_ = false;
    bool started_ = false;
    bool stopping_ = false;
    bool close_confirmed_ = false;
    // "Prepare the engine again" hides itself when pressed, and the buttons
    // go off while the conversions stop: the focus they held waits.
    TFocusParking focus_;
    TWindowWorkers workers_;
};

// Registers the main window's maker (EAppForm::main_window) and the makers of
// the forms this module owns (EAppForm::target_file_choice).
void register_main_window_form();

}  // namespace orvid::gui
