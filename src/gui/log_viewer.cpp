// src/gui/log_viewer.cpp
#include "gui/log_viewer.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDynamicPropertyChangeEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QShortcut>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

#include "base/core_interfaces.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/hint_bubble.h"
#include "gui/log_tree_view.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "log/binary_log.h"
#include "log/log_module.h"
#include "log/log_objects.h"

namespace orvid::gui {

using S = EYuqReportStarterState;

namespace {

TReportStarterFactory& starter_factory() {
    static TReportStarterFactory f;
    return f;
}

QString tr_(const char* text) { return QString::fromStdString(base::translate(text)); }

// What reading a dropped file gave: its log, or why it is refused (told to
// the user; the program's log has it already).
struct TDroppedLog {
    log::ILogGroupPtr log;
    QString refusal;
};

// Worker thread: looks for the file and reads it into a group of its own.
// A file that cannot be read, or holds no log of the program (an ffmpeg
// report, any other text), is refused and the refusal logged.
TDroppedLog read_dropped_log(const std::string& path) {
    const auto refuse = [](const char* why, const base::TVarRecArray& args) {
        log::log_to_root(log::LK_WARNING, why, log::Params(args));
        return TDroppedLog{nullptr, QString::fromStdString(base::translate_fmt(why, args))};
    };
    if (!window_look_file_exists(path, true)) {
        // A node of another kind (a folder, a FIFO) is named as what it is.
        int error = 0;
        const std::string kind = fs::regular_file_refusal(path, &error);
        if (error == 0 && !kind.empty()) return refuse("%s cannot be read: %s", {path, kind});
        return refuse("file not found: %s", {path});
    }
    auto loaded = log::new_log_root();
    std::string unreadable;
    try {
        if (!log::log_load_from_file(loaded, path, &unreadable)) {
            if (!unreadable.empty()) return refuse("%s cannot be read: %s", {path, unreadable});
            return refuse("%s is not a log file of this program", {path});
        }
    } catch (const std::exception& ex) {
        // A damaged file leaves what was read before the damage.
        log::log_to_root(log::LK_WARNING, "Log file %s not loaded completely: %s", {path.c_str(), ex.what()});
    }
    return TDroppedLog{loaded, {}};
}

}  // namespace

void TLogViewerForm::set_report_starter_factory(TReportStarterFactory f) { starter_factory() = std::move(f); }

TLogViewerForm::TLogViewerForm(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("LogViewerForm");
    setWindowTitle(tr_("Log Viewer"));
    resize(664, 400);
    setAcceptDrops(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(6, 6, 6, 6);
    outer->setSpacing(4);

    LayoutTop = new QWidget(this);
    LayoutTop->setObjectName("LayoutTop");
    LayoutTop->setFixedHeight(40);
    auto* top = new QHBoxLayout(LayoutTop);
    top->setContentsMargins(0, 2, 0, 2);
    ButtonReport = new QPushButton(LayoutTop);
    ButtonReport->setObjectName("ButtonReport");
    ButtonReport->setFixedSize(36, 36);
    ButtonReport->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
    ButtonReport->setToolTip(tr_("Report bug to Yuq Software"));
    set_style_lookup(ButtonReport, "ButtonStyleItemBugReport");
    ButtonHighlightError = new QPushButton(tr_("Highlight error"), LayoutTop);
    ButtonHighlightError->setObjectName("ButtonHighlightError");
    ButtonHighlightError->setFixedSize(140, 36);
    ButtonHighlightError->setToolTip(
        tr_("If an error occured and is logged somewhere, clicking on this button will select and highlight the "
            "error where it is."));
    set_style_lookup(ButtonHighlightError, "ButtonStyleWithResponse");
    CkDisplayInEnglish = new QCheckBox(tr_("Display in English"), LayoutTop);
    CkDisplayInEnglish->setObjectName("CkDisplayInEnglish");
    CkDisplayInEnglish->setChecked(true);
    set_style_lookup(CkDisplayInEnglish, "CheckBoxStyle");
    CloseButton = new QPushButton(tr_("CLOSE"), LayoutTop);
    CloseButton->setObjectName("CloseButton");
    CloseButton->setFixedSize(113, 36);
    set_style_lookup(CloseButton, "ButtonStyleAction");
    top->addWidget(ButtonReport);
    top->addWidget(ButtonHighlightError);
    top->addSpacing(8);
    top->addWidget(CkDisplayInEnglish);
    top->addStretch(1);
    top->addWidget(CloseButton);
    outer->addWidget(LayoutTop);

    tree_ = new TYuqLogTreeview(this);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->set_events_display_limit(1000);
    tree_->set_translated(false);
    follow_scale();
    outer->addWidget(tree_, 1);

    LayoutBottom = new QWidget(this);
    LayoutBottom->setObjectName("LayoutBottom");
    LayoutBottom->setFixedHeight(32);
    auto* bottom = new QGridLayout(LayoutBottom);
    bottom->setContentsMargins(0, 2, 0, 2);
    DlProgress = new QProgressBar(LayoutBottom);
    DlProgress->setObjectName("DlProgress");
    DlProgress->setTextVisible(false);
    DlProgress->setOrientation(Qt::Horizontal);
    set_style_lookup(DlProgress, "DownloadProgressStyle");
    LbProgress = new QLabel(LayoutBottom);
    LbProgress->setObjectName("LbProgress");
    LbProgress->setAlignment(Qt::AlignCenter);
    LbProgress->setWordWrap(false);
    BtCancel = new QPushButton(tr_("CANCEL DOWNLOAD"), LayoutBottom);
    BtCancel->setObjectName("BtCancel");
    BtCancel->setFixedSize(150, 24);
    set_style_lookup(BtCancel, "ButtonStyleAction");
    bottom->addWidget(DlProgress, 0, 0);
    bottom->addWidget(LbProgress, 0, 0, Qt::AlignCenter);
    bottom->addWidget(BtCancel, 0, 1);
    bottom->setColumnStretch(0, 1);
    outer->addWidget(LayoutBottom);
    LayoutBottom->hide();

    bubble_ = new THintBubble(this);
    YuqRepDownloadTimer.setInterval(100);

    connect(ButtonReport, &QPushButton::clicked, this, [this] { ButtonReportClick(); });
    connect(ButtonHighlightError, &QPushButton::clicked, this, [this] { ButtonHighlightErrorClick(); });
    connect(CkDisplayInEnglish, &QCheckBox::toggled, this, [this](bool on) { tree_->set_translated(!on); });
    connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
    connect(BtCancel, &QPushButton::clicked, this, [this] { BtCancelClick(); });
    connect(&YuqRepDownloadTimer, &QTimer::timeout, this, [this] { YuqRepDownloadTimerTimer(); });
    connect(tree_, &TYuqLogTreeview::copy_button_clicked, this,
            [this](QPoint at) { show_bubble(tr_("Data copied to the clipboard"), nullptr, at); });
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, &QWidget::close);
    tree_->setAcceptDrops(false);
    tree_->viewport()->setAcceptDrops(false);
    LayoutTop->installEventFilter(this);
}

TLogViewerForm::~TLogViewerForm() { report_work_.wait(); }

void TLogViewerForm::showEvent(QShowEvent* e) {
    // A shown window always starts on the running program's log: a file
    // dropped before is no longer waited for.
    drop_request_.forget();
    tree_->set_display_root(log::root_log_group());
    set_style_lookup(ButtonHighlightError, "ButtonStyleWithResponse");
    QWidget::showEvent(e);
}

void TLogViewerForm::LoadLogFile(const std::string& filename) {
    // Read off the window's thread into a group of its own, as a drop is.
    drop_request_.start(
        [filename] {
            auto loaded = log::new_log_root();
            try {
                log::log_load_from_file(loaded, filename);
            } catch (const std::exception& ex) {
                // A damaged file leaves what was read before the damage.
                log::log_to_root(log::LK_WARNING, "Log file %s not loaded completely: %s",
                                 {filename.c_str(), ex.what()});
            }
            return loaded;
        },
        [this](const log::ILogGroupPtr& loaded) { show_dropped_log(loaded, {}); }, tree_);
}

bool TLogViewerForm::accepts_drop(const QList<QUrl>& urls) { return urls.size() == 1 && urls.front().isLocalFile(); }

void TLogViewerForm::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls() && accepts_drop(e->mimeData()->urls())) {
        e->setDropAction(Qt::LinkAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void TLogViewerForm::dragMoveEvent(QDragMoveEvent* e) {
    if (e->mimeData()->hasUrls() && accepts_drop(e->mimeData()->urls())) {
        e->setDropAction(Qt::LinkAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void TLogViewerForm::dropEvent(QDropEvent* e) {
    if (!e->mimeData()->hasUrls() || !accepts_drop(e->mimeData()->urls())) {
        e->ignore();
        return;
    }
    const std::string path = e->mimeData()->urls().front().toLocalFile().toStdString();
    e->setDropAction(Qt::LinkAction);
    e->accept();
    load_dropped_file(path);
}

bool TLogViewerForm::load_dropped_file(const std::string& path) {
    // The file may lie on a slow or hung mount: it is looked for and read off
    // the window's thread, into a group of its own. The window shows it only
    // when it still shows what it showed at the drop (no later drop, not
    // closed and opened again on the program's log).
    return drop_request_.start(
        [path] { return read_dropped_log(path); },
        [this](const TDroppedLog& dropped) {
            if (isVisible()) show_dropped_log(dropped.log, dropped.refusal);
        },
        tree_);
}

void TLogViewerForm::show_dropped_log(const log::ILogGroupPtr& loaded, const QString& refusal) {
    if (!loaded) {
        // A refused file leaves the view as it was.
        show_bubble(refusal, tree_, {});
        return;
    }
    if (tree_->display_root() == Floaded_log) tree_->set_display_root(nullptr);
    Floaded_log = loaded;
    tree_->set_display_root(loaded);
}

void TLogViewerForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QWidget::mousePressEvent(e);
}

void TLogViewerForm::follow_scale() {
    const double scale = form_scale(this);
    // The report button's icon takes the style's size, which follows the
    // window's factor (scaled_style.h).
    // A row is never lower than its badge and its buttons.
    tree_->set_minimum_height(static_cast<float>(kDesignRowHeight * scale));
}

bool TLogViewerForm::event(QEvent* e) {
    if (e->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == "orvid_scale")
        follow_scale();
    return QWidget::event(e);
}

bool TLogViewerForm::eventFilter(QObject* o, QEvent* e) {
    if (o == LayoutTop && e->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(e);
        if (me->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    }
    return QWidget::eventFilter(o, e);
}

void TLogViewerForm::show_bubble(const QString& text, QWidget* target, QPoint global) {
    if (target)
        bubble_->ShowBubble(text, target, 0, 0);
    else
        bubble_->ShowBubble(text, nullptr, global.x(), global.y());
}

void TLogViewerForm::ButtonHighlightErrorClick() {
    log::ILogEventPtr e = tree_->selected_event();
    auto root = tree_->display_root();
    const log::Tlog_kinds errors{log::LK_SHOWSTOPPER, log::LK_CRITICAL, log::LK_EXCEPTION, log::LK_ERROR};
    if (root && root->select_next(e, errors) && e && tree_->select_event(e)) return;
    show_bubble(tr_("No error found in log"), ButtonHighlightError, {});
}

// What a report's work reached: the files written, the arguments for the
// tool and its starter (nil when none could be started).
struct TLogReportFiles {
    std::string binlog, filelist;
    bool saved = false;
    bool listed = false;
    std::vector<std::string> args;
    std::shared_ptr<IYuqReportRun> run;
};

namespace {

// Worker thread: writes the program's log as a binary log beside the log
// files (the file list of the files it references beside it) and starts the
// report tool on them.
void write_report_files(TLogReportFiles& out, const TReportStarterFactory& factory,
                        const std::function<void(S)>& on_state) {
    auto root = log::root_log_group();
    std::vector<std::string> files;
    if (log::log_dispatchers_filelist(files) && !files.empty())
        out.binlog = fs::change_file_ext(files.front(), ".binlog");
    else
        out.binlog = log::log_file_base_name(true) + ".binlog";
    try {
        out.saved = root && log::log_save_to_file(root, out.binlog, true);
    } catch (const std::exception& ex) {
        log::log_to_root(log::LK_ERROR, "Binary log %s not written: %s", {out.binlog.c_str(), ex.what()});
    }
    if (out.saved) out.args.insert(out.args.end(), {"--binary_log", out.binlog});
    out.filelist = fs::change_file_ext(out.binlog, ".ext_fileset.json");
    if (auto r = std::dynamic_pointer_cast<log::ILogRoot>(root); r && r->build_external_filelist(out.filelist) > 0) {
        out.args.insert(out.args.end(), {"--external_files", out.filelist});
        out.listed = true;
    }
    if (factory) out.run = factory(out.args, on_state);
}

}  // namespace

bool TLogViewerForm::report_button_usable() const {
    // A report answers its button again once its tool has closed or could
    // not start: a press then makes a new report.
    return !report_writing_ && (!report_running_ || state_shown_ == S::starter_state_run_done ||
                                state_shown_ == S::starter_state_failure);
}

void TLogViewerForm::update_report_button() { focus_.set_enabled(ButtonReport, report_button_usable()); }

void TLogViewerForm::end_report() {
    FYuqRep.reset();
    report_running_ = false;
    state_shown_ = S::starter_state_ready;
    YuqRepDownloadTimer.stop();
    focus_.hide(LayoutBottom);
}

void TLogViewerForm::ButtonReportClick() {
    if (!report_button_usable()) return;
    // The bar of the report before tells how that one ended: the new one
    // takes its place.
    if (report_running_) end_report();
    last_binlog_.clear();
    last_filelist_.clear();
    report_running_ = true;
    report_writing_ = true;
    Fcancel_yuqrep = false;
    update_report_button();
    QPointer<TLogViewerForm> self(this);
    const auto on_state = [self](S state) {
        QMetaObject::invokeMethod(
            qApp, [self, state] { if (self) self->show_starter_state(state); }, Qt::QueuedConnection);
    };
    // The log folder may be slow: the files are written and the tool started
    // off the window's thread. What was reached comes back also when the work
    // failed (the failure is logged and told), so that the button returns.
    const bool started = report_work_.start(
        [self, on_state, factory = starter_factory()] {
            auto report = std::make_shared<TLogReportFiles>();
            const auto answer = [&self, &report] {
                if (auto* app = QCoreApplication::instance())
                    QMetaObject::invokeMethod(
                        app, [self, report] { if (self) self->show_report_files(*report); }, Qt::QueuedConnection);
            };
            try {
                write_report_files(*report, factory, on_state);
            } catch (...) {
                answer();
                throw;
            }
            answer();
        },
        ButtonReport);
    if (!started) {
        report_running_ = false;
        report_writing_ = false;
        update_report_button();
    }
}

void TLogViewerForm::show_report_files(const TLogReportFiles& report) {
    report_writing_ = false;
    if (report.saved) last_binlog_ = report.binlog;
    if (report.listed) last_filelist_ = report.filelist;
    last_args_ = report.args;
    if (report.run) {
        FYuqRep = report.run;
        // A download told before the starter was here is followed now.
        if (state_shown_ == S::starter_state_downloading_update) YuqRepDownloadTimer.start();
        update_report_button();
        return;
    }
    // No starter: the files are written, the tool is not there to take them.
    // The starter's group, titled as the starter titles it.
    auto root = log::root_log_group();
    log::ILogGroupPtr g;
    if (root && !root->find_group(".YuqReport", g, false) && root->find_group(".YuqReport", g, true) && g) {
        g->AddLogText("Yuq Report Tool");
        g->commit();
    }
    if (g) {
        log::ILogEventPtr le;
        if (g->AddLog(le, log::LK_ERROR, "Yuq Report tool is not available", std::string_view{})) {
            le->AddLogText(report.saved ? "The log was written to %s" : "The log could not be written to %s",
                           {report.binlog.c_str()});
            if (report.listed) le->AddLogText("The file list was written to %s", {report.filelist.c_str()});
            le->commit();
        }
    }
    show_starter_state(S::starter_state_finding_local);
    show_starter_state(S::starter_state_failure);
}

void TLogViewerForm::OnYuqReportStarterStateChange(EYuqReportStarterState state) {
    QPointer<TLogViewerForm> self(this);
    QMetaObject::invokeMethod(
        this, [self, state] { if (self) self->show_starter_state(state); }, Qt::QueuedConnection);
}

void TLogViewerForm::show_starter_state(EYuqReportStarterState state) {
    state_shown_ = state;
    switch (state) {
        case S::starter_state_ready:
            break;
        case S::starter_state_finding_local:
            LayoutBottom->show();
            LbProgress->setText(tr_("Searching for Yuq Report tool locally"));
            BtCancel->setText(tr_("Please wait..."));
            focus_.set_enabled(BtCancel, false);
            Fcancel_yuqrep = false;
            break;
        case S::starter_state_querying_update:
            LbProgress->setText(tr_("Searching for Yuq Report tool online"));
            Fcancel_yuqrep = false;
            break;
        case S::starter_state_downloading_update:
            LbProgress->setText(tr_("Downloading Yuq Report tool"));
            BtCancel->setText(tr_("CANCEL DOWNLOAD"));
            focus_.set_enabled(BtCancel, true);
            YuqRepDownloadTimer.start();
            break;
        case S::starter_state_running_binary:
            LbProgress->setText(tr_("Running Yuq Report tool"));
            BtCancel->setText(tr_("Running..."));
            focus_.set_enabled(BtCancel, false);
            YuqRepDownloadTimer.stop();
            DlProgress->setValue(DlProgress->maximum());
            break;
        case S::starter_state_run_done:
            LbProgress->setText(tr_("Yuq Report tool has been closed."));
            BtCancel->setText(tr_("Hide"));
            focus_.set_enabled(BtCancel, true);
            YuqRepDownloadTimer.stop();
            break;
        case S::starter_state_failure:
            LbProgress->setText(tr_("Yuq Report tool can't start. See log for details"));
            BtCancel->setText(tr_("Hide"));
            focus_.set_enabled(BtCancel, true);
            YuqRepDownloadTimer.stop();
            break;
    }
    update_report_button();
}

void TLogViewerForm::YuqRepDownloadTimerTimer() {
    if (!FYuqRep) {
        YuqRepDownloadTimer.stop();
        return;
    }
    int64_t done = 0, total = 0;
    int code = 0;
    FYuqRep->get_progress_state(done, total, code);
    // The bar counts in kibibytes so that large sizes fit its int range.
    DlProgress->setMinimum(0);
    DlProgress->setMaximum(static_cast<int>(std::min<int64_t>(total / 1024, INT32_MAX)));
    DlProgress->setValue(static_cast<int>(std::min<int64_t>(done / 1024, INT32_MAX)));
    switch (code) {
        case 1:
            LbProgress->setText(tr_("Downloading Yuq Report tool ..."));
            break;
        case 2: {
            const double pct = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
            LbProgress->setText(QString::fromStdString(
                base::translate_fmt("Downloading Yuq Report tool: %.0f%%", {pct})));
            break;
        }
        case 5:
            LbProgress->setText(tr_("Yuq Report tool downloaded"));
            break;
        case 6:
            LbProgress->setText(tr_("Yuq Report tool download failed"));
            break;
        default:
            break;
    }
}

void TLogViewerForm::BtCancelClick() {
    if (!report_running_) {
        focus_.hide(LayoutBottom);
        return;
    }
    if (state_shown_ == S::starter_state_run_done || state_shown_ == S::starter_state_failure) {
        end_report();
        update_report_button();
        return;
    }
    Fcancel_yuqrep = true;
}

}  // namespace orvid::gui
