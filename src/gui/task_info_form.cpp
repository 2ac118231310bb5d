// src/gui/task_info_form.cpp
#include "gui/task_info_form.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPixmap>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QSizeGrip>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "base/unit_words.h"
#include "engine/task_information.h"
#include "gui/desktop_open.h"
#include "gui/flag_images.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "fs/node_info.h"
#include "fs/process_helpers.h"

namespace orvid::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tr_(const char* s) { return qs(base::translate(s)); }

// The name of a list's request for its file buttons (TLatestRequest).
constexpr const char* kFileButtonsRequest = "file_buttons_request";

// The repository's editor: posts to the window, which may be gone.
class TInfosEditor : public engine::Iffmpeg_conversion_editor {
public:
    explicit TInfosEditor(TInfosForm* form) : form_(form) {}
    void start_conversion_editor(const engine::Iffmpeg_conversion_repoPtr& aRepo,
                                 const engine::Iffmpeg_conversion_taskPtr& aTask, bool read_only) override {
        QPointer<TInfosForm> f = form_;
        if (!f) return;
        QMetaObject::invokeMethod(
            f.data(),
            [f, aRepo, aTask, read_only] {
                if (f) f->start_conversion_editor(aRepo, aTask, read_only);
            },
            Qt::AutoConnection);
    }

private:
    QPointer<TInfosForm> form_;
};

// The rows of both lists: one height for a line at the window's scale, a
// detail wider than its column wrapped at its words onto as many lines as it
// needs (a codec line is never cut inside a word).
class TInfoRowDelegate : public QStyledItemDelegate {
public:
    explicit TInfoRowDelegate(QTreeWidget* list) : QStyledItemDelegate(list), list_(list) {
        // A list filled while hidden (the other tab) knows its columns' widths
        // only once shown: its rows are measured again then, and whenever the
        // detail column changes its width.
        list->installEventFilter(this);
        connect(list->header(), &QHeaderView::sectionResized, this, [this](int section) {
            if (section == 1) relayout();
        });
    }

    bool eventFilter(QObject* o, QEvent* e) override {
        if (o != list_) return QStyledItemDelegate::eventFilter(o, e);
        if (e->type() == QEvent::Show || e->type() == QEvent::Resize) relayout();
        // The list is no editor of its delegate: the delegate's own filter
        // would take its Tab for an editor's, and keep the focus in it.
        return false;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const int line = scaled_row_height(24, list_->window());
        size.setHeight(std::max(size.height(), line));
        if (index.column() != 1) return size;
        const QString text = index.data(Qt::DisplayRole).toString();
        const QFontMetrics fm(option.font);
        // The item's padding (4 and 10 at the design scale) and the style's
        // text margins on both sides.
        const int width = list_->header()->sectionSize(1) - scaled_row_height(14, list_->window()) - 6;
        if (!list_->isVisible() || width <= 0 || fm.horizontalAdvance(text) <= width) return size;
        const int lines = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text).height();
        size.setHeight(std::max(size.height(), lines + line - fm.height()));
        return size;
    }

private:
    void relayout() {
        if (queued_) return;
        queued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                queued_ = false;
                list_->doItemsLayout();
            },
            Qt::QueuedConnection);
    }

    QTreeWidget* list_;
    bool queued_ = false;
};

QTreeWidget* make_list(QWidget* parent, const char* name) {
    auto* l = new QTreeWidget(parent);
    l->setObjectName(name);
    l->setColumnCount(3);
    l->setHeaderHidden(true);
    l->setRootIsDecorated(false);
    l->header()->setStretchLastSection(false);
    l->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    l->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    l->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    l->header()->resizeSection(2, 0);
    l->setSelectionMode(QAbstractItemView::NoSelection);
    l->setWordWrap(true);
    l->setUniformRowHeights(false);
    l->setIndentation(0);
    set_scaled_style_sheet(l, "QTreeWidget::item { padding: 0px 10px 0px 4px; }");
    l->setTextElideMode(Qt::ElideMiddle);
    l->setItemDelegate(new TInfoRowDelegate(l));
    return l;
}

}  // namespace

std::string task_duration_text(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    const int64_t total = static_cast<int64_t>(std::floor(seconds));
    const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    char buf[48];
    if (h == 0)
        std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(total / 60), static_cast<int>(s));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(h), static_cast<int>(m),
                      static_cast<int>(s));
    return buf;
}

TInfosForm::TInfosForm(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setObjectName("InfosForm");
    // Frameless over the main window, of the same background: its edge
    // tells the two apart.
    set_window_edge(this);
    setWindowTitle(tr_("Conversion task information"));
    resize(564, 372);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 8);

    auto* head = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    TitleLabel = new QLabel(tr_("CONVERSION TASK INFORMATION"), this);
    TitleLabel->setObjectName("TitleLabel");
    QFont tf = TitleLabel->font();
    tf.setBold(true);
    TitleLabel->setFont(tf);
    FinalTitleLabel = new QLabel(this);
    FinalTitleLabel->setObjectName("FinalTitleLabel");
    // A file's name is never markup.
    FinalTitleLabel->setTextFormat(Qt::PlainText);
    FinalTitleLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(TitleLabel);
    titles->addWidget(FinalTitleLabel);
    titles->addStretch(1);
    ThumbImage = new QLabel(this);
    ThumbImage->setObjectName("ThumbImage");
    ThumbImage->setFixedSize(128, 70);
    ThumbImage->setAlignment(Qt::AlignCenter);
    head->addLayout(titles, 1);
    head->addWidget(ThumbImage);
    outer->addLayout(head);

    TabControl = new QTabWidget(this);
    TabControl->setObjectName("TabControl");
    LVSource = make_list(TabControl, "LVSource");
    LVTarget = make_list(TabControl, "LVTarget");
    TabControl->addTab(LVSource, tr_("Source"));
    TabControl->addTab(LVTarget, tr_("Target"));
    TabControl->widget(0)->setProperty("tabName", "TabSource");
    TabControl->widget(1)->setProperty("tabName", "TabTarget");
    outer->addWidget(TabControl, 1);

    auto* foot = new QHBoxLayout;
    ButtonOk = new QPushButton(tr_("Close"), this);
    ButtonOk->setObjectName("ButtonOk");
    foot->addStretch(1);
    foot->addWidget(ButtonOk);
    foot->addWidget(new QSizeGrip(this), 0, Qt::AlignBottom | Qt::AlignRight);
    outer->addLayout(foot);

    connect(ButtonOk, &QPushButton::clicked, this, &QWidget::close);
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, &QWidget::close);
}

std::shared_ptr<engine::Iffmpeg_conversion_editor> TInfosForm::editor() {
    if (!editor_) editor_ = std::make_shared<TInfosEditor>(this);
    return editor_;
}

void TInfosForm::start_conversion_editor(const engine::Iffmpeg_conversion_repoPtr& aRepo,
                                         const engine::Iffmpeg_conversion_taskPtr& aTask, bool read_only) {
    if (Ftask) {
        if (Frepo) Frepo->notify_editor_finished(Ftask, Fmodified);
        Ftask.reset();
        Frepo.reset();
    }
    if (!aTask) return;
    Ftask = aTask;
    Frepo = aRepo;
    Fread_only = read_only;
    Fmodified = false;
    update_display();
    show();
    raise();
}

void TInfosForm::add_row(QTreeWidget* list, const QString& text, const QString& detail, const QString& flag) {
    auto* item = new QTreeWidgetItem(list, {text, detail});
    item->setToolTip(1, detail);
    if (!flag.isEmpty()) {
        item->setData(0, FlagRole, flag);
        // The program's flag list; a flag it lacks shows no picture.
        const QIcon icon = flags_image_list().icon_of(flag.toStdString());
        if (!icon.isNull()) item->setIcon(0, icon);
    }
}

void TInfosForm::add_file_row(QTreeWidget* list, const QString& text, const QString& path) {
    add_row(list, text, path);
    // A path relative to nothing the window knows (the program's current
    // folder is no one's) is no file to show.
    if (path.startsWith(QLatin1Char('/'))) list->topLevelItem(list->topLevelItemCount() - 1)->setData(1, FileRole, path);
}

bool TInfosForm::row_has_accessory(QTreeWidget* list, int row) {
    auto* item = list->topLevelItem(row);
    return item && list->itemWidget(item, 2) != nullptr;
}

bool TInfosForm::open_row_file(QTreeWidget* list, int row) {
    auto* item = list->topLevelItem(row);
    if (!item) return false;
    const std::string file = item->data(1, FileRole).toString().toStdString();
    if (file.empty()) return false;
    // The look for the file waits for its folder (a slow or hung mount):
    // never on the window's thread.
    return ask_off_window(
        list, [file] { return window_look_file_exists(file, true); },
        [file, list](bool there) {
            if (there) desktop_open(file, true, list);
        },
        list);
}

// A row that names a file which exists gets the "more" button that opens
// the file manager on it; the column is as wide as a button only when some
// row has one. Whether the files exist is asked off the window's thread (a
// source on a slow or hung mount); the buttons come with the answer, to the
// rows as they still are. The other rows hold values ("0:04", "100"), which
// are never looked for as files.
void TInfosForm::layout_rows(QTreeWidget* list) {
    std::vector<std::string> details;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        details.push_back(list->topLevelItem(i)->data(1, FileRole).toString().toStdString());
    // A later fill of the list decides.
    auto* request = list->findChild<TLatestRequest*>(kFileButtonsRequest, Qt::FindDirectChildrenOnly);
    if (!request) {
        request = new TLatestRequest(list);
        request->setObjectName(kFileButtonsRequest);
    }
    request->start(
        [details] {
            std::vector<bool> files;
            for (const auto& d : details) files.push_back(!d.empty() && window_look_file_exists(d, true));
            return files;
        },
        [list](const std::vector<bool>& files) { show_file_buttons(list, files); }, list);
}

bool TInfosForm::file_buttons_shown(QTreeWidget* list) {
    auto* request = list->findChild<TLatestRequest*>(kFileButtonsRequest, Qt::FindDirectChildrenOnly);
    return !request || !request->pending();
}

void TInfosForm::show_file_buttons(QTreeWidget* list, const std::vector<bool>& files) {
    bool any = false;
    for (int i = 0; i < list->topLevelItemCount() && i < static_cast<int>(files.size()); ++i) {
        auto* item = list->topLevelItem(i);
        if (files[static_cast<size_t>(i)]) {
            any = true;
            auto* more = new QToolButton(list);
            more->setText(QString::fromUtf8("\u2026"));
            // Made after the window was scaled: the list's scaled font, which
            // a new child under a style sheet does not take by itself.
            more->setFont(list->font());
            more->installEventFilter(list->window());
            more->setAutoRaise(true);
            more->setToolTip(tr_("Show in folder"));
            connect(more, &QToolButton::clicked, list, [list, i] { open_row_file(list, i); });
            list->setItemWidget(item, 2, more);
        } else {
            list->removeItemWidget(item, 2);
        }
    }
    list->setProperty("file_buttons", any);
    fit_file_button_column(list);
}

void TInfosForm::fit_file_button_column(QTreeWidget* list) {
    // As wide as the buttons at the window's factor need.
    int width = 0;
    if (list->property("file_buttons").toBool()) {
        width = scaled_row_height(30, list->window());
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (QWidget* b = list->itemWidget(list->topLevelItem(i), 2)) width = std::max(width, b->sizeHint().width());
    }
    list->header()->resizeSection(2, width);
}

bool TInfosForm::eventFilter(QObject* o, QEvent* e) {
    // A new window scale gives the file buttons a new font: their column follows.
    if (e->type() == QEvent::FontChange)
        if (auto* b = qobject_cast<QToolButton*>(o))
            if (auto* list = qobject_cast<QTreeWidget*>(b->parentWidget() ? b->parentWidget()->parentWidget() : nullptr))
                fit_file_button_column(list);
    return QWidget::eventFilter(o, e);
}

void TInfosForm::update_display() {
    auto infos = std::dynamic_pointer_cast<engine::Iffmpeg_task_information>(Ftask);
    // The title names the task as its heading does: by the output's name,
    // which follows a rename.
    const QString title = infos ? qs(infos->final_name()) : QString();
    FinalTitleLabel->setText(title);
    setWindowTitle(title.isEmpty() ? tr_("Conversion task information")
                                   : qs(base::translate_fmt("Conversion task information - %s",
                                                            {title.toStdString()})));
    ThumbImage->clear();
    std::vector<uint8_t> png;
    if (infos && infos->load_preview_bitmap(png) && !png.empty()) {
        QPixmap pm;
        if (pm.loadFromData(png.data(), static_cast<uint>(png.size())))
            ThumbImage->setPixmap(pm.scaled(ThumbImage->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }

    LVSource->setUpdatesEnabled(false);
    LVSource->clear();
    engine::Tffmpeg_format_info fmt;
    if (infos && infos->get_ffmpeg_format_info(fmt)) {
        add_file_row(LVSource, tr_("filename"), qs(fmt.filename));
        add_row(LVSource, tr_("format"), qs(fmt.format_long_name));
        add_row(LVSource, tr_("duration"), qs(task_duration_text(fmt.duration)));
        add_row(LVSource, tr_("file size"), qs(base::format_size_mb(fmt.size)));
        add_row(LVSource, tr_("bitrate"), qs(base::format_bitrate(fmt.bit_rate)));
        add_row(LVSource, tr_("probe score"), QString::number(fmt.probe_score));
        add_row(LVSource, tr_("# streams"), QString::number(fmt.nb_streams));
        std::vector<engine::Tffmpeg_stream_info> streams;
        if (infos->get_ffmpeg_streams_info(streams)) {
            for (const auto& st : streams) {
                const std::string text = base::translate_fmt("#%d - %s", {st.index, st.codec_type.c_str()});
                std::string suffix, flag;
                engine::Tffmpeg_tag tag;
                if (st.have_tag("language", tag)) {
                    base::ILocalePtr loc;
                    if (auto intl = base::get_international(); intl && intl->find(tag.value, loc, {}) && loc)
                        flag = loc->Getlang_flag_id();
                    suffix = " (" + tag.value + ")";
                }
                std::string detail;
                int32_t shown_w = 0, shown_h = 0;
                st.displayed_size(shown_w, shown_h);  // a rotated stream as it is shown
                if (st.codec_type == "video")
                    detail = base::translate_fmt("%s%s, %s, %dx%d, DAR: %s, FPS: %s",
                                                 {st.codec_name.c_str(), suffix.c_str(), st.pix_fmt.c_str(), shown_w,
                                                  shown_h, st.displayed_aspect_ratio().c_str(),
                                                  st.avg_frame_rate.c_str()});
                else if (st.codec_type == "audio")
                    detail = base::translate_fmt("%s%s, %d Hz, %s, %s",
                                                 {st.codec_long_name.c_str(), suffix.c_str(), st.sample_rate,
                                                  st.channel_layout.c_str(), st.sample_fmt.c_str()});
                else
                    detail = base::translate_fmt("%s%s", {st.codec_long_name.c_str(), suffix.c_str()});
                add_row(LVSource, qs(text), qs(detail), qs(flag));
            }
        }
    }
    layout_rows(LVSource);
    LVSource->setUpdatesEnabled(true);

    LVTarget->clear();
    add_file_row(LVTarget, tr_("filename"), infos ? qs(infos->final_file()) : QString());
    engine::TTaskTargetInfo target;
    const bool have_target = infos && infos->get_target_info(target);
    add_row(LVTarget, tr_("format"), have_target ? qs(target.format) : QString());
    if (have_target)
        for (const auto& st : target.streams)
            add_row(LVTarget, qs(base::translate_fmt("#%d - %s", {st.index, st.codec_type})), qs(st.detail));
    layout_rows(LVTarget);
}

void TInfosForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QWidget::mousePressEvent(e);
}

}  // namespace orvid::gui
