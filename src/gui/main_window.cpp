// src/gui/main_window.cpp
#include "gui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "engine/bd_parser.h"
#include "engine/engine_preparation.h"
#include "engine/source_walk.h"
#include "base/utf16.h"
#include "fs/dir_walk.h"
#include "fs/disc_folders.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/conversion_list_view.h"
#include "gui/desktop_open.h"
#include "gui/elided_label.h"
#include "gui/encoder_test_form.h"
#include "gui/focus_ring.h"
#include "gui/log_viewer.h"
#include "gui/pressure_gauge.h"
#include "gui/target_file_choice.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "l10n/translation_sources.h"
#include "gui/task_info_form.h"
#include "gui/task_removal.h"
#include "gui/task_view.h"
#include "gui/theme.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"
#include "log/log_module.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

namespace eng = orvid::engine;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tr_(const char* s) { return qs(base::translate(s)); }

std::mutex g_factory_lock;
Tvexa_mainform::TRepoFactory& factory_slot() {
    static Tvexa_mainform::TRepoFactory f;
    return f;
}

// Runs call on the GUI thread later, unless the window is gone by then.
template <typename F>
void post_to(const QPointer<Tvexa_mainform>& form, F&& call) {
    // None once the program's end has let the GUI go (a worker let go
    // because a drive held it).
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [form, call = std::forward<F>(call)]() mutable {
            if (form) call(form.data());
        },
        Qt::QueuedConnection);
}

QPushButton* left_button(QWidget* parent, const char* name, const char* glyph, const char* hint) {
    auto* b = new QPushButton(QString::fromUtf8(glyph), parent);
    b->setObjectName(name);
    b->setFixedSize(44, 44);
    b->setToolTip(tr_(hint));
    // Reached by Tab (a click leaves the focus where it was).
    b->setFocusPolicy(Qt::TabFocus);
    set_style_lookup(b, "LeftBarButton");
    set_focus_ring_radius(b, 22);  // round, as its look
    return b;
}

// The addresses of the help and community pages (configuration of the
// deployment; none is built in).
std::string web_page(const char* key) {
    const char* v = std::getenv(key);
    return v ? v : "";
}

// An addition makes its tasks in batches of at most this many sources, or
// of what it found in this time, and gives the window this long at most to
// take a batch's rows before it makes the next.
constexpr size_t kAddingBatch = 64;
constexpr auto kAddingBatchTime = std::chrono::milliseconds(100);
constexpr auto kAddingWindowWait = std::chrono::milliseconds(2000);

std::vector<std::string> local_paths(const QMimeData* data) {
    std::vector<std::string> out;
    if (!data || !data->hasUrls()) return out;
    // From the list's own bytes: a file name is bytes, and one that is no
    // UTF-8 ("caf\xE9.mkv" from an old archive) would come back from a
    // QString (QUrl decodes into one) as another name.
    for (const QByteArray& raw : data->data("text/uri-list").split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.size() < 8 || line.first(7).toLower() != "file://") continue;
        const qsizetype slash = line.indexOf('/', 7);
        const QByteArray host = line.mid(7, slash < 0 ? -1 : slash - 7);
        if (slash < 0 || (!host.isEmpty() && host.toLower() != "localhost")) {
            // Another host's file: as Qt names it.
            const QUrl u = QUrl::fromEncoded(line);
            if (u.isLocalFile()) out.push_back(u.toLocalFile().toStdString());
            continue;
        }
        const QByteArray path = QByteArray::fromPercentEncoding(line.mid(slash));
        out.emplace_back(path.constData(), static_cast<size_t>(path.size()));
    }
    if (!out.empty()) return out;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile()) out.push_back(u.toLocalFile().toStdString());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The repository's client: reads the task on the calling thread, posts the
// rest to the GUI thread.

class Tvexa_mainform::TClient : public eng::Iffmpeg_conversion_client {
public:
    explicit TClient(Tvexa_mainform* form) : form_(form) {}

    // What the engine asked of a task's row since the window last took it.
    enum : uint8_t { row_state = 1, row_thumbnail = 2 };
    struct TRowUpdate {
        eng::Iffmpeg_conversion_taskPtr task;
        uint8_t what = 0;
    };

    void OnFFmpegPrepareStateChanged(const eng::Iffmpeg_conversion_repoPtr& repository,
                                     const std::string& text) override {
        const auto state = repository ? repository->prepare_state() : eng::ffprepare_unprepared;
        post_to(form_, [state, text](Tvexa_mainform* f) { f->DoPrepareStateChanged(state, qs(text)); });
    }
    void OnConversionTaskStateChanged(const eng::Iffmpeg_conversion_taskPtr& task) override {
        if (!task) return;
        if (auto view = task_view_of(task)) {
            const auto state = view->get_state();
            if (state == eng::task_ready) {
                eng::Tthumb_options opt;
                opt.target_size = {128, 96};
                opt.max_nb = 1;
                opt.start_sec = 15.0;
                opt.period_sec = 0;
                view->start_thumber(opt);
            } else if (state == eng::task_converted) {
                view->start_finalize();
            }
        }
        ask_row(task, row_state);
    }
    void OnThumbnailBitmap(const eng::Iffmpeg_conversion_taskPtr& task, int32_t) override {
        ask_row(task, row_thumbnail);
    }
    void OnConversionProgress(const eng::Iffmpeg_conversion_taskPtr&, const std::string&) override {}

    // The rows' updates asked so far, in the order their tasks first asked
    // (the order rows are made in), each task once (GUI thread).
    std::vector<TRowUpdate> take_rows() {
        std::lock_guard g(rows_lock_);
        std::vector<TRowUpdate> taken;
        taken.swap(rows_);
        row_index_.clear();
        return taken;
    }
    // Puts back what the window did not take in this turn, before what was
    // asked meanwhile (GUI thread).
    void give_back_rows(std::vector<TRowUpdate> rest) {
        std::lock_guard g(rows_lock_);
        // The places in the list put back; what was asked meanwhile follows
        // (a task already there adds its updates to its place).
        std::unordered_map<const eng::Iffmpeg_conversion_task*, size_t> index;
        for (size_t i = 0; i < rest.size(); ++i) index[rest[i].task.get()] = i;
        for (auto& u : rows_) {
            auto [it, added] = index.try_emplace(u.task.get(), rest.size());
            if (added)
                rest.push_back(std::move(u));
            else
                rest[it->second].what |= u.what;
        }
        rows_.swap(rest);
        row_index_.swap(index);
    }
    // Says the window took every update: the next one asked posts a turn.
    // False when some came meanwhile (a turn is still needed).
    bool rows_taken() {
        std::lock_guard g(rows_lock_);
        row_turn_posted_ = !rows_.empty();
        return rows_.empty();
    }

private:
    // A task's row is brought up to date on the window's thread, in turns
    // that each take a bounded time (take_row_updates): a folder of
    // thousands of files asks for thousands of rows at once, and one posted
    // event per task would keep the window from answering until all were
    // made. The task's state and picture are read when the row is updated,
    // so updates asked again before that are one update.
    void ask_row(const eng::Iffmpeg_conversion_taskPtr& task, uint8_t what) {
        bool post;
        {
            std::lock_guard g(rows_lock_);
            auto [it, added] = row_index_.try_emplace(task.get(), rows_.size());
            if (added)
                rows_.push_back(TRowUpdate{task, what});
            else
                rows_[it->second].what |= what;
            post = !row_turn_posted_;
            row_turn_posted_ = true;
        }
        if (post) post_to(form_, [](Tvexa_mainform* f) { f->take_row_updates(); });
    }

    QPointer<Tvexa_mainform> form_;
    std::mutex rows_lock_;
    std::vector<TRowUpdate> rows_;
    std::unordered_map<const eng::Iffmpeg_conversion_task*, size_t> row_index_;
    bool row_turn_posted_ = false;  // a turn of take_row_updates is posted or running
};

void Tvexa_mainform::take_row_updates() {
    // A turn takes about a frame's time; what is left waits for the next
    // turn, posted behind the events that came meanwhile (input, painting).
    constexpr auto kTurn = std::chrono::milliseconds(15);
    const auto until = std::chrono::steady_clock::now() + kTurn;
    auto updates = client_->take_rows();
    size_t done = 0;
    while (done < updates.size()) {
        const TClient::TRowUpdate& u = updates[done++];
        if (u.what & TClient::row_state) DoTaskStateChanged(u.task);
        if (u.what & TClient::row_thumbnail) DoThumbnail(u.task);
        if (std::chrono::steady_clock::now() >= until) break;
    }
    if (done < updates.size()) {
        client_->give_back_rows(std::vector<TClient::TRowUpdate>(std::make_move_iterator(updates.begin() + done),
                                                                 std::make_move_iterator(updates.end())));
    } else if (client_->rows_taken()) {
        return;
    }
    QPointer<Tvexa_mainform> self(this);
    post_to(self, [](Tvexa_mainform* f) { f->take_row_updates(); });
}

// ---------------------------------------------------------------------------

void Tvexa_mainform::set_default_repo_factory(TRepoFactory factory) {
    std::lock_guard lk(g_factory_lock);
    factory_slot() = std::move(factory);
}

Tvexa_mainform::TRepoFactory Tvexa_mainform::default_repo_factory() {
    std::lock_guard lk(g_factory_lock);
    if (factory_slot()) return factory_slot();
    // The program's repository: folders and limits from the settings, tasks
    // made by the engine's task factory.
    return [] { return eng::Iffmpeg_conversion_repoPtr(eng::new_conversion_repo()); };
}

Tvexa_mainform::Tvexa_mainform(TRepoFactory repo_factory, QWidget* parent) : QWidget(parent) {
    setObjectName("vexa_mainform");
    build();
    // Creation: adding is off until the engine is ready.
    bt_add_->setEnabled(false);
    if (!repo_factory) repo_factory = default_repo_factory();
    if (repo_factory) repo_ = repo_factory();
    client_ = std::make_shared<TClient>(this);
    if (repo_) repo_->register_client(client_);
    list_->clear();
    if (repo_) {
        std::weak_ptr<eng::Iffmpeg_conversion_repo> weak = repo_;
        gauge_->set_block_sink([weak](bool blocked) {
            if (auto r = weak.lock()) r->Setblock_convert_queue(blocked);
        });
        // The rows the user looks at get their analyses and thumbnails
        // before the thousands of others, as a file manager fills the icons
        // in view first.
        TVexaListBinder::attach(list_)->set_in_view_sink([weak](const std::vector<TVexaItem*>& rows) {
            auto r = weak.lock();
            if (!r) return;
            std::vector<eng::Iffmpeg_conversion_taskPtr> tasks;
            tasks.reserve(rows.size());
            for (TVexaItem* row : rows)
                if (auto view = row->task())
                    if (auto t = view->engine_task()) tasks.push_back(std::move(t));
            r->Setin_view(tasks);
        });
    }
    open_chooser_ = [this](QStringList& files, int& filter_index) { return run_open_dialog(files, filter_index); };
    // The program's end begins when its loop ends: an addition under way
    // stops there, not only once the window goes.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            for (const auto& c : courses_) c->stop();
        });
}

Tvexa_mainform::~Tvexa_mainform() {
    // An addition under way ends at its next name: it adds no more.
    for (const auto& c : courses_) c->stop();
    if (repo_) {
        repo_->register_client(nullptr);
        repo_->register_editor(nullptr);
        repo_->register_test_client(nullptr);
    }
    // The engine closes first: a preparation is cut short (its encoder test
    // killed) and joined, conversions are stopped and their working files
    // deleted, and every thread of the engine has ended before the program
    // releases what they use (the encoder catalogue, the executables).
    // The window's workers get the time the engine gives its tasks (both
    // counted from here, whatever a removal under way takes first): one
    // still looking at a file then is held by a drive that does not answer,
    // and is let go (it holds the engine by shared ownership, which takes
    // no task any more, and this window by a QPointer).
    const auto give_up_at = std::chrono::steady_clock::now() + eng::kTaskShutdownWait;
    if (repo_) repo_->shutdown(give_up_at);
    if (!workers_.wait_until(give_up_at)) {
        log::log_to_root(log::LK_WARNING, "The program ends while the look at an added file waits for its drive");
        for (const auto& c : courses_) c->leave();
        workers_.leave();
    }
    if (repo_) repo_->clear();
    auto service = log::notification_service();
    service->stop();
    service->clear_connectors();
}

void Tvexa_mainform::build() {
    setWindowTitle("Yuq Orvid (very early Alpha)");
    resize(1148, 584);
    setMinimumSize(kDesignMinimum);
    setAcceptDrops(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    form_layout_ = new QWidget(this);
    form_layout_->setObjectName("FormLayout");
    outer->addWidget(form_layout_);
    set_scaled_style_sheet(form_layout_, form_style_sheet(false));

    auto* h = new QHBoxLayout(form_layout_);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);

    auto* left = left_panel_ = new QFrame(form_layout_);
    left->setObjectName("PanelLeft");
    set_style_lookup(left, "PanelLeftStyle");
    left->setFixedWidth(56);
    auto* lv = new QVBoxLayout(left);
    lv->setContentsMargins(6, 8, 6, 8);
    lv->setSpacing(8);
    bt_settings_ = left_button(left, "ButtonSettings", "\u2699", "Open Settings Panel");
    bt_help_ = left_button(left, "ButtonHelp", "?", "Help, About, Support");
    bt_community_ = left_button(left, "ButtonCommunity", "\u263A", "Community");
    bt_update_ = left_button(left, "ButtonUpdateSoftware", "\u21BB", "Search for Updates");
    bt_update_translation_ = left_button(left, "ButtonUpdateTranslation", "Aa", "Reload your custom translations");
    bt_test_encoders_ = left_button(left, "ButtonTestEncoders", "\u2713", "Test encoders");
    bt_test_encoders_->setStatusTip(tr_("Test encoders"));
    for (QPushButton* b : {bt_settings_, bt_help_, bt_community_, bt_update_, bt_update_translation_, bt_test_encoders_})
        lv->addWidget(b, 0, Qt::AlignHCenter);
    lv->addStretch();
    for (QPushButton* b : {bt_settings_, bt_update_, bt_update_translation_, bt_test_encoders_}) b->setEnabled(false);
    bt_update_translation_->hide();
    h->addWidget(left);

    auto* center = new QFrame(form_layout_);
    center->setObjectName("CenterPanel");
    set_style_lookup(center, "CenterPanelStyle");
    auto* cv = new QVBoxLayout(center);
    cv->setContentsMargins(10, 8, 10, 4);
    cv->setSpacing(6);

    auto* top = new QHBoxLayout();
    bt_add_ = new QPushButton("+", center);
    bt_add_->setObjectName("ButtonAdd");
    bt_add_->setFixedSize(44, 36);
    bt_add_->setToolTip(tr_("Add new video to convert"));
    set_style_lookup(bt_add_, "ButtonAddStyle");
    bt_sweep_ = new QPushButton(QString::fromUtf8("\u2714\u2714"), center);
    bt_sweep_->setObjectName("ButtonSweep");
    bt_sweep_->setFixedSize(44, 36);
    bt_sweep_->setToolTip(tr_("Clear all the finished conversion"));
    bt_sweep_->setEnabled(false);
    set_style_lookup(bt_sweep_, "ButtonAddStyle");
    for (QPushButton* b : {bt_add_, bt_sweep_}) set_focus_ring_radius(b, 8);
    top->addWidget(bt_add_);
    top->addWidget(bt_sweep_);
    top->addStretch();
    cv->addLayout(top);

    auto* stack = new QGridLayout();
    list_ = new QListWidget(center);
    list_->setObjectName("LbConvert");
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setUniformItemSizes(true);
    list_->setSpacing(2);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setMinimumWidth(list_full_width(1.0));
    set_style_lookup(list_, "ConvertListStyle");
    // Out of sight until the engine is ready (then faded in).
    list_->hide();
    wait_label_ = new QLabel(tr_("Please wait, the conversion engine is loading ..."), center);
    wait_label_->setObjectName("LBWaitLoading");
    // The preparation's texts quote the engine's own messages.
    wait_label_->setTextFormat(Qt::PlainText);
    wait_label_->setAlignment(Qt::AlignCenter);
    wait_label_->setWordWrap(true);
    wait_label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = wait_label_->font();
    f.setPointSize(30);
    f.setWeight(QFont::Black);
    wait_label_->setFont(f);
    set_style_lookup(wait_label_, "WaitLoadingStyle");
    bt_retry_ = new QPushButton(tr_("Prepare the engine again"), center);
    bt_retry_->setObjectName("ButtonRetryPrepare");
    set_style_lookup(bt_retry_, "ButtonStyleAction1Yuq");
    bt_retry_->hide();
    stack->addWidget(list_, 0, 0);
    stack->addWidget(wait_label_, 0, 0);
    stack->addWidget(bt_retry_, 0, 0, Qt::AlignHCenter | Qt::AlignBottom);
    cv->addLayout(stack, 1);

    auto* bottom = new QWidget(center);
    bottom->setObjectName("LayoutBottom");
    auto* bl = new QHBoxLayout(bottom);
    bl->setContentsMargins(0, 0, 0, 0);
    auto* sb_label = new TElidedLabel(bottom);
    sb_label->setObjectName("SBLabel");
    // File names and counts, never rich text.
    sb_label->setTextFormat(Qt::PlainText);
    sb_label_ = sb_label;
    bl->addWidget(sb_label, 1);
    adding_timer_ = new QTimer(this);
    adding_timer_->setInterval(150);
    connect(adding_timer_, &QTimer::timeout, this, &Tvexa_mainform::show_adding_progress);
    gauge_ = new TPressureGauge(bottom);
    bl->addWidget(gauge_);
    cv->addWidget(bottom);
    h->addWidget(center, 1);

    // Menus.
    popup_help_ = new QMenu(this);
    popup_help_->setObjectName("PopupHelp");
    QMenu* need_help = popup_help_->addMenu(tr_("Need Help?"));
    need_help->setObjectName("MenuNeedHelp");
    auto open_log = [] {
        if (QWidget* w = app_forms().ensure(EAppForm::log_viewer)) {
            w->show();
            w->raise();
        }
    };
    need_help->addAction(tr_("View Log"), this, open_log)->setObjectName("MenuOpenLog");
    need_help->addAction(tr_("Yuq Technical support tool"), this, [open_log] {
        open_log();
        if (auto* viewer = qobject_cast<TLogViewerForm*>(app_forms().get(EAppForm::log_viewer)))
            viewer->ButtonReportClick();
    })->setObjectName("MenuItemTechCenter");
    need_help->addSeparator();
    add_web_page_action(need_help, tr_("Guide"), "ORVID_GUIDE_URL", bt_help_)->setObjectName("MenuGuide");
    need_help->addSeparator();
    add_web_page_action(need_help, tr_("Ask for help on our forum!"), "ORVID_FORUM_URL", bt_help_)
        ->setObjectName("MenuForum");
    need_help->addSeparator();
    need_help->addAction(tr_("Check Update"), this, [this] { check_update(bt_help_); })
        ->setObjectName("MenuCheckUpdate");
    popup_help_->addSeparator();
    popup_help_->addAction(tr_("About"), this, [] {
        if (QWidget* w = app_forms().ensure(EAppForm::about)) {
            if (auto* d = qobject_cast<QDialog*>(w))
                d->exec();
            else
                w->show();
        }
    })->setObjectName("MenuAbout");
    popup_community_ = new QMenu(this);
    popup_community_->setObjectName("PopupMenuCommunity");
    const std::pair<const char*, const char*> networks[] = {
        {"Discord", "ORVID_DISCORD_URL"}, {"Facebook", "ORVID_FACEBOOK_URL"}, {"Reddit", "ORVID_REDDIT_URL"},
        {"Twitter (\xF0\x9D\x95\x8F)", "ORVID_TWITTER_URL"}, {"Youtube", "ORVID_YOUTUBE_URL"},
        {"Instagram", "ORVID_INSTAGRAM_URL"},
    };
    bool any_community_page = false;
    for (const auto& [name, key] : networks) {
        QAction* a = add_web_page_action(popup_community_, QString::fromUtf8(name), key, bt_community_);
        if (std::string_view(name) == "Discord" || std::string_view(name) == "Reddit")
            a->setVisible(false);
        else
            any_community_page = any_community_page || a->isEnabled();
    }
    // A button whose menu could open nothing says so instead.
    if (!any_community_page) {
        bt_community_->setEnabled(false);
        bt_community_->setToolTip(tr_("Community: no community page is configured"));
    }

    connect(bt_add_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonAddClick);
    connect(bt_sweep_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonSweepClick);
    connect(bt_settings_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonSettingsClick);
    connect(bt_test_encoders_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonTestEncodersClick);
    connect(bt_retry_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonRetryPrepareClick);
    connect(bt_update_translation_, &QPushButton::clicked, this, &Tvexa_mainform::ButtonUpdateTranslationClick);
    connect(bt_update_, &QPushButton::clicked, this, [this] { check_update(bt_update_); });
    connect(bt_help_, &QPushButton::clicked, this, [this] { popup_help_->popup(QCursor::pos()); });
    connect(bt_community_, &QPushButton::clicked, this, [this] { popup_community_->popup(QCursor::pos()); });
}

QAction* Tvexa_mainform::add_web_page_action(QMenu* menu, const QString& text, const char* key, QWidget* anchor) {
    const std::string url = web_page(key);
    QAction* a = menu->addAction(text, this, [url, anchor] { desktop_open(url, false, anchor); });
    // No address: the entry cannot act, and its hint says why.
    menu->setToolTipsVisible(true);
    if (url.empty()) {
        a->setEnabled(false);
        a->setToolTip(tr_("No address is configured for this page."));
    }
    return a;
}

void Tvexa_mainform::check_update(QWidget* anchor) {
    // The splash form hosts the update bundle and shows the check's course.
    if (QWidget* splash = app_forms().get(EAppForm::splash))
        QMetaObject::invokeMethod(splash, "user_software_check", Qt::DirectConnection, Q_ARG(QWidget*, anchor));
}

bool Tvexa_mainform::event(QEvent* e) {
    if (e->type() == QEvent::DynamicPropertyChange) {
        auto* pe = static_cast<QDynamicPropertyChangeEvent*>(e);
        if (pe->propertyName() == "orvidTheme") set_scaled_style_sheet(form_layout_, form_style_sheet(form_is_dark(this)));
    }
    const bool r = QWidget::event(e);
    // A resize too: the window system's frame, known once it framed the
    // window, leaves less of the screen for it.
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Resize) fit_minimum_size();
    return r;
}

int Tvexa_mainform::list_full_width(double scale) const {
    // As wide as a row with its settings open, the vertical scroll bar (the
    // sheets' 12 pixels at factor 1), the spacing around the rows and the
    // frame: a narrower list would scroll sideways, its bar over the rows'
    // buttons.
    return static_cast<int>(std::lround((TVexaItemDelegate::kRowWidth + 12) * scale)) + 2 * list_->spacing() +
           2 * list_->frameWidth();
}

void Tvexa_mainform::fit_minimum_size() {
    // Never smaller than its contents need at the factor in force (a window
    // scale, a new text size): nothing is drawn over another, nothing is out
    // of reach; within the screen, as the window scale keeps it.
    if (!layout()) return;
    const QRect area = available_area_of(this);
    const QSize largest = area.isEmpty() ? QSize() : largest_client_size(this, area);
    // The list holds a row at its full width where the screen has room for
    // it; on a screen too small for that at this factor it takes what the
    // screen leaves beside the side bar, and its rows scroll sideways
    // rather than run past the window's edge.
    const double scale = form_scale(this);
    int list_width = list_full_width(scale);
    if (largest.isValid()) {
        const QMargins m = list_->parentWidget()->layout()->contentsMargins();
        const int room = largest.width() - left_panel_->minimumWidth() - m.left() - m.right();
        list_width = std::min(list_width, std::max(room, static_cast<int>(std::lround(TVexaItem::kItemHeight * scale))));
    }
    if (list_->minimumWidth() != list_width) {
        // The layout measures again, and this runs again once it has.
        list_->setMinimumWidth(list_width);
        return;
    }
    QSize need = (kDesignMinimum * scale).expandedTo(layout()->totalMinimumSize());
    if (largest.isValid()) need = need.boundedTo(largest);
    if (need != minimumSize()) setMinimumSize(need);
}

void Tvexa_mainform::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!started_) QMetaObject::invokeMethod(this, &Tvexa_mainform::do_start, Qt::QueuedConnection);
}

void Tvexa_mainform::do_start() {
    if (started_) return;
    started_ = true;
    if (repo_) {
        // The task information window answers as the repository's editor.
        if (auto* infos = qobject_cast<TInfosForm*>(app_forms().ensure(EAppForm::task_infos)))
            repo_->register_editor(infos->editor());
        repo_->prepare_start();
    }
    gauge_->subscribe_setting();
    gauge_->pull_settings();
}

void Tvexa_mainform::show_wait_text(const QString& text) {
    wait_label_->setText(text);
    wait_label_->show();
    wait_label_->raise();
    if (auto* fx = qobject_cast<QGraphicsOpacityEffect*>(wait_label_->graphicsEffect())) fx->setOpacity(1);
}

void Tvexa_mainform::end_list_fade() {
    if (list_fade_) list_fade_->stop();  // deleted as it stops
    if (list_->graphicsEffect()) list_->setGraphicsEffect(nullptr);
    // Nor does the waiting text fade over the rows.
    if (ready_ && !stopping_) wait_label_->hide();
}

void Tvexa_mainform::DoPrepareStateChanged(eng::EFFmpegPrepareState state, const QString& text) {
    if (stopping_) return;
    show_wait_text(tr_("Please wait while preparing the engine ... ") + "\n" + text);
    // While the encoders are tested their window follows the tests: closed
    // meanwhile, it can be brought back at once.
    if (state == eng::ffprepare_check_codecs) bt_test_encoders_->setEnabled(true);
    if (state != eng::ffprepare_ok && state != eng::ffprepare_failed) return;
    const bool success = state == eng::ffprepare_ok;
    QPointer<Tvexa_mainform> self(this);
    // After any open dialog.
    log::notification_service()->call_when_none_active(
        [self, success] { post_to(self, [success](Tvexa_mainform* f) { f->DoRepoPrepareFinished(success); }); });
}

void Tvexa_mainform::DoRepoPrepareFinished(bool success) {
    focus_.set_enabled(bt_sweep_, success);
    focus_.set_enabled(bt_add_, success);
    for (QPushButton* b : {bt_settings_, bt_update_, bt_update_translation_, bt_test_encoders_}) b->setEnabled(true);
    std::string translator;
    if (auto store = settings::get_app_settings()) translator = store->setting_string_value("lang_translator_id", "");
    translator.erase(0, translator.find_first_not_of(" \t\r\n"));
    bt_update_translation_->setVisible(!translator.empty());
    ready_ = success;
    if (success) {
        focus_.hide(bt_retry_);
        list_->show();
        // An empty list fades in while the waiting text fades out. Its
        // opacity effect would render the whole list off screen at each
        // repaint, so a list holding rows (those of the last run) shows at
        // once, and the first row that comes ends the fade (end_list_fade).
        // The effect lives only while the list fades in: the rows have
        // effects of their own, and effects nested in effects paint wrongly
        // (Qt's painter refuses the second one).
        if (list_->count() > 0) {
            end_list_fade();
            return;
        }
        if (!list_fade_) {
            auto* list_fx = new QGraphicsOpacityEffect(list_);
            list_fx->setOpacity(0);
            list_->setGraphicsEffect(list_fx);
            auto* a = new QPropertyAnimation(list_fx, "opacity", this);
            a->setDuration(600);
            a->setEndValue(1.0);
            connect(a, &QPropertyAnimation::finished, list_, [this, list_fx] {
                if (list_->graphicsEffect() == list_fx) list_->setGraphicsEffect(nullptr);
            });
            list_fade_ = a;
            a->start(QAbstractAnimation::DeleteWhenStopped);
        }
        auto* wait_fx = qobject_cast<QGraphicsOpacityEffect*>(wait_label_->graphicsEffect());
        if (!wait_fx) {
            wait_fx = new QGraphicsOpacityEffect(wait_label_);
            wait_label_->setGraphicsEffect(wait_fx);
        }
        auto* b = new QPropertyAnimation(wait_fx, "opacity", this);
        b->setDuration(400);
        b->setEndValue(0.0);
        connect(b, &QPropertyAnimation::finished, wait_label_, [this] {
            if (ready_ && !stopping_) wait_label_->hide();
        });
        b->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    // A failed preparation: the settings window, and a new attempt once it is
    // confirmed; without that window, the failure stays shown with a button
    // that prepares again.
    if (auto* settings_form = qobject_cast<TSettingsForm*>(app_forms().ensure(EAppForm::settings))) {
        if (settings_form->Execute(repo_) && repo_) repo_->prepare_start();
        return;
    }
    focus_.show(bt_retry_);
    bt_retry_->raise();
}

void Tvexa_mainform::ButtonRetryPrepareClick() {
    focus_.hide(bt_retry_);
    if (repo_) repo_->prepare_start();
}

TVexaItem* Tvexa_mainform::item_for_task(const eng::Iffmpeg_conversion_taskPtr& task) {
    if (!task) return nullptr;
    if (auto ad = std::dynamic_pointer_cast<TVexaItemAdapter>(task->gui_adapter())) {
        if (ad->removing()) return nullptr;
        return ad->item();
    }
    auto view = task_view_of(task);
    if (!view) return nullptr;
    // A row costs a list item and its look; its widget comes when it is used.
    auto* item = new TVexaItem(view, repo_);
    item->AddToListbox(list_);
    end_list_fade();
    // Whatever event made it, the row shows the task's state from the start.
    item->DoTaskStateChanged();
    return item;
}

void Tvexa_mainform::DoTaskStateChanged(const eng::Iffmpeg_conversion_taskPtr& task) {
    const bool existed = task && std::dynamic_pointer_cast<TVexaItemAdapter>(task->gui_adapter());
    if (TVexaItem* item = item_for_task(task); item && existed) item->DoTaskStateChanged();
}

void Tvexa_mainform::DoThumbnail(const eng::Iffmpeg_conversion_taskPtr& task) {
    if (TVexaItem* item = item_for_task(task)) item->DoRefreshThumbnail();
}

// ---------------------------------------------------------------------------
// Adding sources

QStringList Tvexa_mainform::open_dialog_filters() {
    static const char* const kFilters[] = {
        "Matroska (*.mkv)",          "Transport Stream (*.ts)", "Blu-Ray Transport Stream (*.m2ts)",
        "DVD Transport Stream (*.VOB)", "Audio Video Interleave (*.avi)", "Apple (*.mov)",
        "Mpeg-4 (*.mp4)",            "Web Media (*.webm)",      "Any file (*)",
    };
    QStringList filters;
    for (const char* f : kFilters) filters << QString::fromLatin1(f);
    return filters;
}

bool Tvexa_mainform::run_open_dialog(QStringList& files, int& filter_index) {
    const QStringList filters = open_dialog_filters();
    // Qt's own dialog, so that it can also take a folder: a DVD or Blu-ray
    // folder is one source, and the desktop's dialog picks files or folders,
    // never both.
    QFileDialog dlg(this, tr_("Open AV source (must contain a video track)"));
    dlg.setObjectName("OpenAVFileDialog");
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.setNameFilters(filters);
    dlg.selectNameFilter(filters[std::clamp(filter_index, 1, 9) - 1]);
    QStringList folder;
    auto* add_folder = new QPushButton(tr_("Add this folder (DVD, Blu-ray)"), &dlg);
    add_folder->setObjectName("ButtonAddFolder");
    add_folder->setToolTip(tr_("Adds the folder shown, for example a DVD or Blu-ray folder"));
    add_folder->setAutoDefault(false);
    connect(add_folder, &QPushButton::clicked, &dlg, [&dlg, &folder] {
        folder = {dlg.directory().absolutePath()};
        dlg.QDialog::accept();  // past the file check of the dialog's own accept
    });
    if (auto* grid = qobject_cast<QGridLayout*>(dlg.layout()))
        grid->addWidget(add_folder, grid->rowCount(), 0, 1, grid->columnCount(), Qt::AlignLeft);
    else if (dlg.layout())
        dlg.layout()->addWidget(add_folder);
    // At the window's scale, as the program's own dialogs.
    scale_qt_dialog(&dlg, this);
    if (dlg.exec() != QDialog::Accepted) return false;
    files = folder.isEmpty() ? dlg.selectedFiles() : folder;
    filter_index = static_cast<int>(filters.indexOf(dlg.selectedNameFilter())) + 1;
    return !files.isEmpty();
}

void Tvexa_mainform::ButtonAddClick() {
    auto store = settings::get_app_settings();
    settings::IAppSettingPtr setting;
    const bool have = store && store->setting_find("OpenAVFile_filterIndex", setting) && setting;
    int index = have ? static_cast<int>(store->setting_integer_value("OpenAVFile_filterIndex", 9)) : 9;
    index = std::clamp(index, 1, 9);
    const int before = have ? static_cast<int>(store->setting_integer_value("OpenAVFile_filterIndex", 9)) : 9;
    QStringList files;
    if (!open_chooser_ || !open_chooser_(files, index)) return;
    if (have && index != before) {
        settings::IAppSettingValueReadWritePtr edit;
        if (setting->start_edit(edit) && edit) {
            edit->set_integer(index, true);
            setting->end_edit(false);
        }
    }
    std::vector<std::string> paths;
    for (const QString& f : files) paths.push_back(f.toStdString());
    // A folder chosen in the dialog counts as a dropped one: a DVD or
    // Blu-ray folder, else the videos it holds.
    DoHandleSourceFileList(paths, true);
}

size_t Tvexa_mainform::worker_count() { return workers_.running(); }

void Tvexa_mainform::wait_workers() {
    for (const auto& c : courses_) c->window_waits_for_workers();
    workers_.wait();
}

void Tvexa_mainform::DoHandleSourceFileList(const std::vector<std::string>& paths, bool expand_folders) {
    if (!repo_ || paths.empty()) return;
    auto repo = repo_;
    QPointer<Tvexa_mainform> self(this);
    auto course = std::make_shared<TAddingCourse>();
    courses_.push_back(course);
    show_adding_progress();
    // A failure (no thread, an error while the paths are looked at) is
    // logged and told at the Add button.
    const bool started = workers_.start([repo, paths, expand_folders, self, course] {
        struct TEnd {
            TAddingCourse& c;
            ~TEnd() { c.end(); }
        } ended{*course};
        std::vector<eng::TMedia_source> bluray;
        std::vector<std::string> refused;
        // Found and not made into tasks yet.
        std::vector<eng::TMedia_source> sources;
        auto batch_began = std::chrono::steady_clock::now();
        bool cut_short = false;  // sources found were left out at the end
        const auto make_tasks = [&] {
            // The window has taken the rows of the last batch before this
            // one is made: its queue never holds more than one batch.
            course->wait_for_window(kAddingWindowWait);
            // The batch's rows first, their analyses after: the window makes
            // a row while no probe's start holds its task.
            std::vector<eng::Iffmpeg_conversion_taskPtr> made;
            made.reserve(sources.size());
            for (const auto& s : sources) {
                if (course->stopping()) {
                    cut_short = true;
                    break;
                }
                eng::Iffmpeg_conversion_taskPtr task;
                if (repo->new_task(s, task)) {
                    ++course->added;
                    made.push_back(std::move(task));
                } else if (task && !task->analyse_changed_source()) {
                    // The same file as the row's (a file replaced under its name
                    // was analysed again above).
                    refused.push_back(base::translate_fmt("\"%s\" is in the list already", {s.display_title}));
                }
            }
            for (const auto& task : made)
                if (auto v = task_view_of(task)) v->start_probe();
            sources.clear();
            course->mark_window();
            batch_began = std::chrono::steady_clock::now();
        };
        eng::TSourceWalkSink sink;
        sink.source = [&](eng::TMedia_source s) {
            sources.push_back(std::move(s));
            // The first rows come at once, then a batch at a time.
            if (sources.size() >= kAddingBatch || std::chrono::steady_clock::now() - batch_began > kAddingBatchTime)
                make_tasks();
        };
        sink.bluray = [&](eng::TMedia_source s) { bluray.push_back(std::move(s)); };
        sink.refused = [&](std::string why) { refused.push_back(std::move(why)); };
        sink.listed = [&](int64_t n) { course->total += n; };
        sink.looked = [&] { ++course->looked; };
        sink.stopped = [&] { return course->stopping(); };
        eng::TSourceWalk walk(sink);
        cut_short = !walk.walk(paths, expand_folders);
        if (!sources.empty()) make_tasks();
        // The program ends: nothing is added or told any more. A look the
        // end let go (held by a drive that did not answer; the end said
        // so) says nothing when the drive answers at last.
        if (repo->prepare_state() == eng::ffprepare_shutdown || course->stopping()) {
            if (cut_short && !course->let_go())
                log::log_to_root(log::LK_WARNING,
                                 "The program ends during an addition of files: %d of %d names looked at, %d rows "
                                 "added, the rest is not added",
                                 {course->looked.load(), course->total.load(), course->added.load()});
            return;
        }
        // Links onto a drive that does not answer wait for it apart, a look
        // of their own for each such drive.
        for (auto& held : walk.held_links())
            post_to(self, [held](Tvexa_mainform* f) { f->add_held_links(held.drive, held.links); });
        // What was left out is told, also beside what was added: the user
        // hears why rather than nothing at all. The bubble keeps to a few
        // reasons; the log keeps each of them.
        for (const std::string& why : refused) log::log_to_root(log::LK_WARNING, "Not added: %s", {why});
        if (!refused.empty()) {
            std::string why;
            const size_t shown = std::min<size_t>(refused.size(), 3);
            for (size_t i = 0; i < shown; ++i) why += (i ? "\n" : "") + refused[i];
            if (refused.size() > shown)
                why += "\n" + base::translate_fmt("(and %d more)", {static_cast<int32_t>(refused.size() - shown)});
            post_to(self, [why](Tvexa_mainform* f) { f->tell_nothing_added(qs(why)); });
        }
        if (bluray.empty()) return;
        std::vector<std::shared_ptr<proc::IBinary>> bins;
        if (!eng::get_engine_binaries(bins) || bins.size() < 2) {
            for (const auto& b : bluray)
                log::log_to_root(log::LK_ERROR, "Parsed source %s is not a blu-ray", {b.first_media()});
            return;
        }
        for (const auto& b : bluray) {
            auto parser = eng::new_bd_parser(b, bins[1]);
            parser->start_parsing(
                [repo](const std::shared_ptr<eng::IFFmpeg_bd_parser>& p) {
                    std::vector<eng::TBDPlaylistEntry> lists;
                    const auto result = p->get_playlists(lists);
                    const eng::TMedia_source src = p->source();
                    switch (result) {
                        case eng::EFFMpegBdParserResult::ffbdparser_not_bd:
                            log::log_to_root(log::LK_ERROR, "Parsed source %s is not a blu-ray", {src.first_media()});
                            return;
                        case eng::EFFMpegBdParserResult::ffbdparser_protected:
                            log::log_to_root(log::LK_ERROR, "Parsed BD source %s is protected", {src.first_media()});
                            return;
                        case eng::EFFMpegBdParserResult::ffbdparser_damaged:
                            log::log_to_root(log::LK_ERROR, "Parsed BD source %s is damaged", {src.first_media()});
                            return;
                        default:
                            break;
                    }
                    int n = 0;
                    for (const auto& e : lists) {
                        if (!e.is_selected) continue;
                        ++n;
                        eng::TMedia_source s = src;
                        s.playlist_id = e.playlist_id;
                        s.duration_sec = e.duration_sec;
                        if (result == eng::EFFMpegBdParserResult::ffbdparser_movie)
                            s.display_title = base::translate_fmt(
                                "%s playlist #%d", {eng::source_title_of(src.first_media()), e.playlist_id});
                        else
                            s.display_title = base::translate_fmt(
                                "%s episode #%d",
                                {base::utf8_from_legacy_bytes(fs::extract_file_name(src.first_media())), n});
                        eng::Iffmpeg_conversion_taskPtr task;
                        if (repo->new_task(s, task))
                            if (auto v = task_view_of(task)) v->start_probe();
                    }
                },
                repo->probe_queue());
        }
    }, bt_add_);
    if (!started) course->end();
}

void Tvexa_mainform::add_held_links(const std::string& drive, const std::vector<std::string>& links) {
    // Each as if dropped alone; the look waits for the drive on a worker of
    // its own, which the program's end does not wait for past its time.
    if (stopping_ || links.empty()) return;
    const TAddingCourse* before = courses_.empty() ? nullptr : courses_.back().get();
    DoHandleSourceFileList(links, false);
    if (!courses_.empty() && courses_.back().get() != before) courses_.back()->set_waiting_drive(drive);
}

void Tvexa_mainform::show_adding_progress() {
    std::erase_if(courses_, [](const TAddingCoursePtr& c) { return c->ended(); });
    sb_label_->setText(adding_progress_text(courses_));
    if (courses_.empty())
        adding_timer_->stop();
    else if (!adding_timer_->isActive())
        adding_timer_->start();
}

void Tvexa_mainform::tell_nothing_added(const QString& why) {
    if (auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash))) {
        splash->ShowBubble(why, bt_add_, 0, 0);
        // Under the button, which sits at the window's top edge: a bubble
        // centred on it would reach above the window.
        // Kept inside the screen as any bubble is (the window may reach past
        // the screen's edge).
        if (THintBubble* bubble = splash->PopupBubble()) {
            const QPoint at = bt_add_->mapToGlobal(QPoint(0, bt_add_->height() + 6));
            bubble->move(fit_into(available_area_at(at + bubble->rect().center()), at, bubble->size()));
        }
    }
    emit nothingAdded(why);
}

bool Tvexa_mainform::LvConversionDragOver(const QMimeData* data) const {
    return bt_add_->isEnabled() && !local_paths(data).empty();
}

bool Tvexa_mainform::LvConversionDragDrop(const QMimeData* data) {
    if (!bt_add_->isEnabled()) return false;
    const auto paths = local_paths(data);
    if (paths.empty()) return false;
    DoHandleSourceFileList(paths, true);
    return true;
}

void Tvexa_mainform::dragEnterEvent(QDragEnterEvent* e) {
    if (LvConversionDragOver(e->mimeData())) {
        e->setDropAction(Qt::LinkAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void Tvexa_mainform::dragMoveEvent(QDragMoveEvent* e) {
    if (LvConversionDragOver(e->mimeData())) {
        e->setDropAction(Qt::LinkAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void Tvexa_mainform::dropEvent(QDropEvent* e) {
    if (LvConversionDragDrop(e->mimeData())) {
        e->setDropAction(Qt::LinkAction);
        e->accept();
    } else {
        e->ignore();
    }
}

// ---------------------------------------------------------------------------
// Buttons and closing

void Tvexa_mainform::ButtonSweepClick() {
    // The finished rows go now, their files off the window's thread.
    if (repo_) remove_tasks_off_window(repo_, repo_->withdraw_finished(), list_);
}

void Tvexa_mainform::ButtonSettingsClick() {
    if (auto* settings_form = qobject_cast<TSettingsForm*>(app_forms().ensure(EAppForm::settings)))
        settings_form->Execute(repo_);
}

void Tvexa_mainform::ButtonTestEncodersClick() {
    if (QWidget* w = app_forms().ensure(EAppForm::encoder_test)) {
        // The window reports the repository's encoder tests while it is open.
        if (auto* test_form = qobject_cast<TFrmEncoderTest*>(w); test_form && repo_) {
            test_form->set_repository(repo_);
            repo_->register_test_client(test_form->test_client());
        }
        w->show();
        w->raise();
    }
}

void Tvexa_mainform::ButtonUpdateTranslationClick() {
    // A translator's work is fetched from the translation server, or the
    // chosen translation read again, also when it is the one in force (that
    // is what the button is for).
    if (auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash)))
        splash->reload_custom_translation();
}

void Tvexa_mainform::handle_translation_changed() {
    // The rows write their texts through the translator: they are redrawn.
    if (isVisible())
        for (TVexaItem* item : list_->findChildren<TVexaItem*>()) item->DoTaskStateChanged();
    l10n::ITranslationParserPtr parser;
    if (!app_forms().get(EAppForm::settings) || !l10n::get_translation_parser(parser) || !parser) return;
    auto tx = parser->current();
    if (!tx || !bt_update_translation_->isVisible()) return;
    auto loc = tx->Getlocale();
    if (auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash)))
        splash->ShowBubble(qs(base::translate_fmt("Translation %s (%s) applied.",
                                                  {loc ? loc->Getdisplay_loc() : std::string(), tx->Getchannel()})),
                           bt_update_translation_, 70, -90);
}

void Tvexa_mainform::closeEvent(QCloseEvent* e) {
    if (close_confirmed_ || !repo_ || repo_->nb_converting() <= 0) {
        e->accept();
        return;
    }
    e->ignore();
    if (stopping_) return;
    auto inst = log::new_notification(kStillRunningUid, "TGeneralDialog");
    auto& p = inst->dialog_parameters();
    // The question comes at the window's own scale.
    p["scale_x"] = double(form_scale(this));
    p["scale_y"] = double(form_scale(this));
    p["title"] = base::translate("Unfinished conversions");
    p["body"] = base::translate(
        "<div>There is still some conversion jobs not yet finished.</div><div>Do you want to immediately stop all "
        "the jobs and close the software ?</div><div>WARNING: Resuming is not possible. All cancelled jobs will be "
        "lost.");
    inst->add_standard_button(6, "ButtonStyleAction1Yuq", "");
    inst->add_standard_button(7, "ButtonStyleAction1Yuq", "");
    inst->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
    QPointer<Tvexa_mainform> self(this);
    inst->set_completion_callback([self](const log::INotificationInstancePtr& done) {
        post_to(self, [done](Tvexa_mainform* f) { f->OnNotificationInstanceCompleted(done); });
    });
    log::notification_service()->PushNotification(inst);
}

void Tvexa_mainform::OnNotificationInstanceCompleted(const log::INotificationInstancePtr& instance) {
    if (!instance || instance->uid() != kStillRunningUid || instance->modal_result() != 6 || !repo_) return;
    // The window says what it does while the conversions stop.
    stopping_ = true;
    for (QPushButton* b : {bt_add_, bt_sweep_, bt_retry_}) focus_.set_enabled(b, false);
    show_wait_text(tr_("Stopping the conversions, the window closes when they have ended ..."));
    std::weak_ptr<eng::Iffmpeg_conversion_repo> weak = repo_;
    QPointer<Tvexa_mainform> self(this);
    repo_->cancel_all_conversion([weak, self] {
        for (;;) {
            auto r = weak.lock();
            if (!r || r->nb_converting() <= 0) break;
            r.reset();
            base::hr_sleep(500);
        }
        post_to(self, [](Tvexa_mainform* f) {
            f->close_confirmed_ = true;
            f->close();
        });
    });
}

// ---------------------------------------------------------------------------

void register_main_window_form() {
    register_target_file_choice_form();
    // Play and Show of the rows tell the user when nothing can open the file.
    TVexaItem::set_file_opener([](const std::string& path) { desktop_open(path, false, nullptr); });
    app_forms().set_factory(EAppForm::main_window, [] { return static_cast<QWidget*>(new Tvexa_mainform()); });
}

}  // namespace orvid::gui
