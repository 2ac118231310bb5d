// src/gui/log_viewer.h
#pragma once
// The log viewer window: the program's log (or a log file dropped on it) in
// the log tree view, a search for the next error, and the report button that
// writes the current run's log for the report tool.
//
// The window touches no file on its own thread: log files are read, and the
// report's files written and its tool started, by workers (window_worker.h).
//
// The report tool is started through a starter object that reports its
// states (set_report_starter_factory). Until a factory is set the report
// button writes the binary log and the file list and ends in the failure
// state, telling in the log group "YuqReport" that the tool is not available.
// GUI thread only, except OnYuqReportStarterStateChange.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/focus_parking.h"
#include "gui/window_worker.h"
#include "log/log_interfaces.h"

namespace orvid::gui {

class TYuqLogTreeview;
class THintBubble;
struct TLogReportFiles;

// The states a report-tool starter goes through.
enum class EYuqReportStarterState : uint8_t {
    starter_state_ready,
    starter_state_finding_local,
    starter_state_querying_update,
    starter_state_downloading_update,
    starter_state_running_binary,
    starter_state_run_done,
    starter_state_failure,
};

// What the window needs of a report-tool starter.
class IYuqReportRun {
public:
    virtual ~IYuqReportRun() = default;
    virtual EYuqReportStarterState state() = 0;
    // Download progress: done and total bytes and a code (1 starting,
    // 2 running, 5 done, 6 failed). False when there is nothing to tell.
    virtual bool get_progress_state(int64_t& done, int64_t& total, int& code) = 0;
};
// Starts the report tool with the arguments; state changes are handed to
// on_state (from any thread). Nil when nothing could be started.
using TReportStarterFactory = std::function<std::shared_ptr<IYuqReportRun>(
    const std::vector<std::string>& args, std::function<void(EYuqReportStarterState)> on_state)>;

class TLogViewerForm : public QWidget {
    Q_OBJECT
public:
    explicit TLogViewerForm(QWidget* parent = nullptr);
    ~TLogViewerForm() override;

    // Shows a log file (binary log or text log) in a group of its own; what
    // the file does not hold stays out. The file is read off the window's
    // thread and shown once read, unless a later file (dropped or loaded)
    // was asked for or the window was shown anew meanwhile (drop_pending).
    void LoadLogFile(const std::string& filename);
    log::ILogGroupPtr loaded_log() const { return Floaded_log; }
    // A dropped file's work: the file is looked for and read off the
    // window's thread; it is shown once read, unless another file was
    // dropped or the window was closed meanwhile. A file that is not there,
    // cannot be read or holds no log of the program is refused: the user is
    // told why in the bubble, the program's log has it, and the view keeps
    // what it showed. False when no thread could take the work.
    bool load_dropped_file(const std::string& path);
    // True while the last file dropped or loaded is still being read.
    bool drop_pending() const { return drop_request_.pending(); }

    TYuqLogTreeview* tree() const { return tree_; }
    QPushButton* report_button() const { return ButtonReport; }
    QPushButton* highlight_button() const { return ButtonHighlightError; }
    QCheckBox* english_check() const { return CkDisplayInEnglish; }
    QPushButton* cancel_button() const { return BtCancel; }
    QLabel* progress_label() const { return LbProgress; }
    QProgressBar* progress_bar() const { return DlProgress; }
    QWidget* bottom_bar() const { return LayoutBottom; }
    THintBubble* bubble() const { return bubble_; }

    // Writes the binary log and the file list and starts the report tool
    // (or tells it is not available), off the window's thread: the button is
    // disabled until that work has ended and its result is shown, and while
    // the tool is looked for, fetched or runs. Once the tool has closed or
    // could not start, a press makes a new report in place of that one.
    void ButtonReportClick();
    void ButtonHighlightErrorClick();
    void BtCancelClick();
    void YuqRepDownloadTimerTimer();
    // Any thread: the state is shown on the GUI thread later.
    void OnYuqReportStarterStateChange(EYuqReportStarterState state);
    // The state display itself (GUI thread).
    void show_starter_state(EYuqReportStarterState state);
    bool report_in_progress() const { return report_running_; }
    bool cancel_requested() const { return Fcancel_yuqrep; }
    // The paths the last report wrote ("" when not written) and the
    // arguments it handed over, once its work has ended.
    const std::string& last_binary_log() const { return last_binlog_; }
    const std::string& last_file_list() const { return last_filelist_; }
    const std::vector<std::string>& last_report_args() const { return last_args_; }

    static void set_report_starter_factory(TReportStarterFactory f);
    // True when exactly one local path is in the list (what a drop accepts).
    static bool accepts_drop(const QList<QUrl>& urls);

protected:
    void showEvent(QShowEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    bool event(QEvent* e) override;

private:
    static constexpr int kDesignRowHeight = 24;
    // The report button's icon and the rows' least height at the window's
    // scale (the rows' badge and buttons take it from the window).
    void follow_scale();
    void show_bubble(const QString& text, QWidget* target, QPoint global);
    // The answer to a drop: the loaded log shown, or the refusal told.
    void show_dropped_log(const log::ILogGroupPtr& loaded, const QString& refusal);
    // The end of a report's work: what was written, the tool's starter.
    void show_report_files(const TLogReportFiles& report);
    // Whether the report button can make a report now, and the button
    // enabled as that says (the focus kept off the other buttons).
    bool report_button_usable() const;
    void update_report_button();
    // Drops the report that ended and its bar.
    void end_report();

    log::ILogGroupPtr Floaded_log;
    TLatestRequest drop_request_;  // the drops, and the shows that forget them
    std::shared_ptr<IYuqReportRun> FYuqRep;
    bool report_running_ = false;  // from the press until the bar is hidden
    bool report_writing_ = false;  // while the worker writes the files
    EYuqReportStarterState state_shown_ = EYuqReportStarterState::starter_state_ready;
    bool Fcancel_yuqrep = false;
    std::string last_binlog_, last_filelist_;
    std::vector<std::string> last_args_;

    QWidget* LayoutTop;
    QPushButton* ButtonReport;
    QPushButton* ButtonHighlightError;
    QCheckBox* CkDisplayInEnglish;
    QPushButton* CloseButton;
    TYuqLogTreeview* tree_;
    QWidget* LayoutBottom;
    QProgressBar* DlProgress;
    QLabel* LbProgress;
    QPushButton* BtCancel;
    QTimer YuqRepDownloadTimer;
    THintBubble* bubble_;
    TFocusParking focus_;
    // The report's work: the window waits for it before it goes (it uses the
    // program's log, which the program keeps until its windows are gone).
    TWindowWorkers report_work_;
};

}  // namespace orvid::gui
