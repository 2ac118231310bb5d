// src/gui/conversion_list_item.cpp
#include "gui/conversion_list_item.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStandardItemModel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include "base/core_interfaces.h"
#include "base/rational.h"
#include "engine/task_finalize.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/app_forms.h"
#include "gui/combo_popup.h"
#include "gui/conversion_list_view.h"
#include "gui/hint_bubble.h"
#include "gui/splash_form.h"
#include "gui/task_removal.h"
#include "gui/theme.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "log/log_module.h"
#include "platform/fs_node.h"
#include "proc/generic_wait.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

using engine::EconversionTaskState;
namespace eng = orvid::engine;

namespace {

std::mutex g_opener_lock;
std::function<void(const std::string&)>& opener_slot() {
    static std::function<void(const std::string&)> f;
    return f;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tr_(const char* text) { return qs(base::translate(text)); }

// What a part is, for the properties it takes.
enum class EPartKind : uint8_t { frame, layout, progress, label, edit, button };

struct TPartDefault {
    const char* name;
    EPartKind kind;
    bool visible;
    const char* lookup;
    const char* hint;  // translated
    const char* text;  // translated
};

// In ERowPart order: the look of a new row, as the style defines it.
const TPartDefault kParts[kRowPartCount] = {
    {"ListItemStyleConvert", EPartKind::frame, true, nullptr, nullptr, nullptr},
    {"background", EPartKind::frame, true, "ItemBackground", nullptr, nullptr},
    {"ProgressBarDL", EPartKind::progress, true, "ItemConvertProgressStyle", nullptr, nullptr},
    {"LayoutContent", EPartKind::layout, true, nullptr, nullptr, nullptr},
    {"ErrorLayer", EPartKind::frame, false, "ItemErrorLayer", nullptr, nullptr},
    {"LayoutThumb", EPartKind::layout, true, nullptr, nullptr, nullptr},
    {"ImageThumb", EPartKind::label, true, nullptr, nullptr, nullptr},
    {"SvgWaitForThumb", EPartKind::label, false, "ItemIconWait", nullptr, nullptr},
    {"SvgUnknownFormat", EPartKind::label, false, "ItemIconUnknown", nullptr, nullptr},
    {"SvgNoVideoTrack", EPartKind::label, false, "ItemIconNoVideo", nullptr, nullptr},
    {"LayoutPendingAnimation", EPartKind::layout, true, nullptr, nullptr, nullptr},
    {"AniIndicatorPending", EPartKind::progress, false, "aniProbing", nullptr, nullptr},
    {"FinalNameEdit", EPartKind::edit, true, "ItemFinalNameEditStyle", nullptr, nullptr},
    {"ButtonInfo", EPartKind::button, true, "ItemSmallButtonStyleInfo", "Open Conversion Details form", nullptr},
    {"LabelDetail", EPartKind::label, true, "ItemTextLabelStyle", nullptr, "Detail"},
    {"LayoutSettings", EPartKind::layout, true, nullptr, nullptr, nullptr},
    {"LayoutSpeedSettings", EPartKind::layout, false, nullptr, nullptr, nullptr},
    {"ButtonSettings", EPartKind::button, true, "ItemButtonStyleSettings", "Conversion settings", nullptr},
    {"LayoutRightButtons", EPartKind::layout, true, nullptr, nullptr, nullptr},
    {"ButtonRemove", EPartKind::button, true, "ItemSmallButtonStyleClose", nullptr, nullptr},
    {"ButtonGo", EPartKind::button, true, "ItemButtonStyleGo", "Start conversion", nullptr},
};

const char* part_name(ERowPart p) { return kParts[static_cast<size_t>(p)].name; }

bool find_part(const QString& name, ERowPart& out) {
    static const QHash<QString, ERowPart> by_name = [] {
        QHash<QString, ERowPart> h;
        for (size_t i = 0; i < kRowPartCount; ++i) h.insert(QString::fromLatin1(kParts[i].name).toLower(), static_cast<ERowPart>(i));
        return h;
    }();
    const auto it = by_name.constFind(name.toLower());
    if (it == by_name.constEnd()) return false;
    out = *it;
    return true;
}

// While the row is built: the look is picked up when the part is first polished.
void lookup(QWidget* w, const QString& name) { w->setProperty("styleLookup", name); }

QPushButton* make_button(QWidget* parent, ERowPart p, int w, int h) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(part_name(p)));
    b->setFixedSize(w, h);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QLabel* make_icon(QWidget* parent, ERowPart p, const char* glyph) {
    auto* l = new QLabel(QString::fromUtf8(glyph), parent);
    l->setObjectName(QString::fromLatin1(part_name(p)));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// The rate control the speed settings show (the first video output's, else
// the first audio output's) and whether the quality it holds is one the
// command line passes on: a quality shown where none is, is no real value.
bool shown_rate_control(const eng::TFFconv_settings& s, ffmpeg::TFFconv_ratecontrol& rc, bool& quality) {
    const bool have = s.have_video_rc(rc, 0) || s.have_audio_rc(rc, 0);
    quality = have && ffmpeg::quality_reaches_command_line(rc);
    return have;
}

// The thumbnail fitted into the label's box whatever the window's scale
// (the picture is kept at its design size, the box follows the scale).
class TThumbLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* e) override {
        const QPixmap pm = pixmap();
        if (pm.isNull()) {
            QLabel::paintEvent(e);
            return;
        }
        QSize size = pm.size();
        size.scale(contentsRect().size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(contentsRect().center());
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(target, pm);
    }
};

// The state, progress or summary line under the name. It takes the lines
// the row leaves it (two in a row of the design height) and ends the last
// with an ellipsis when the text is longer: a text is never cut mid-letter,
// also when the speed settings leave the line little room.
class TDetailLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        draw_detail_text(p, contentsRect(), text(), font(),
                         palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    }
};

// The conversion's progress behind the row: the row's own rounded shape,
// filled as far as the progress goes, as the painted rows draw it
// (paint_row). A chunk with rounded corners of its own is drawn square by
// the style while it is narrower than its two corners (a conversion
// stopped early), over the row's rounded ends and the list behind them.
class TRowProgress : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent*) override {
        const int span = maximum() - minimum();
        if (span <= 0 || value() <= minimum()) return;
        const QRectF whole(rect());
        // The row background's radius, as its sheet gives it at the factor.
        const double radius = std::floor(15 * form_scale(window()));
        QPainterPath shape;
        shape.addRoundedRect(whole, radius, radius);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipRect(QRectF(0, 0, whole.width() * (value() - minimum()) / span, whole.height()));
        p.fillPath(shape, row_colors(form_is_dark(window())).progress);
    }
};

QPixmap fit_thumb(const std::string& png) {
    QPixmap pm;
    if (!pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG")) return {};
    return pm.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// The rows that hold their picture decoded, in the order they took it: a
// list of thousands of rows holds the pictures of the rows shown and a few
// hundred more, and a row past them takes its picture again from its task
// when it is painted. Each entry carries the row's count of pictures taken,
// so that only its latest entry lets its picture go.
constexpr size_t kHeldThumbnails = 256;
std::deque<std::pair<QPointer<TVexaItem>, uint64_t>>& held_thumbnails() {
    static std::deque<std::pair<QPointer<TVexaItem>, uint64_t>> held;
    return held;
}

}  // namespace

std::string format_time_of_day(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    auto total = static_cast<int64_t>(std::llround(seconds)) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(total / 3600), int(total / 60 % 60), int(total % 60));
    return buf;
}

// ---------------------------------------------------------------------------

bool TVexaItemAdapter::RemoveFromGUI() {
    if (removing_.exchange(true)) return true;
    QPointer<TVexaItem> item = item_;
    if (item) {
        QMetaObject::invokeMethod(
            item.data(),
            [item] {
                if (item) item->RemoveFromGUI();
            },
            Qt::QueuedConnection);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The row widget

TVexaItemWidget::TVexaItemWidget(QWidget* parent) : QFrame(parent) {
    setObjectName("ListItemStyleConvert");
    setFixedHeight(TVexaItem::kItemHeight);
    // The list never makes a row narrower than that.
    setMinimumWidth(TVexaItemDelegate::kFoldedRowWidth);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    auto* background = new QFrame(this);
    background->setObjectName("background");

    auto* progress = new TRowProgress(this);
    progress->setObjectName("ProgressBarDL");
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);  // behind the whole row
    progress->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* content = new QWidget(this);
    content->setObjectName("LayoutContent");

    auto* error = new QFrame(this);
    error->setObjectName("ErrorLayer");
    error->setAttribute(Qt::WA_TransparentForMouseEvents);

    for (QWidget* w : {static_cast<QWidget*>(background), static_cast<QWidget*>(progress), content,
                       static_cast<QWidget*>(error)})
        grid->addWidget(w, 0, 0);
    // The error veil tints the row under its parts: the buttons keep their
    // own colours and the texts lie on the tinted row.
    progress->raise();
    error->raise();
    content->raise();

    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(8);

    // Thumbnail and its placeholders, stacked.
    auto* thumb_box = new QWidget(content);
    thumb_box->setObjectName("LayoutThumb");
    thumb_box->setFixedSize(64, 64);
    auto* tg = new QGridLayout(thumb_box);
    tg->setContentsMargins(0, 0, 0, 0);
    auto* image = new TThumbLabel(thumb_box);
    image->setObjectName("ImageThumb");
    image->setAlignment(Qt::AlignCenter);
    tg->addWidget(image, 0, 0);
    tg->addWidget(make_icon(thumb_box, ERowPart::SvgWaitForThumb, "\u2026"), 0, 0);
    tg->addWidget(make_icon(thumb_box, ERowPart::SvgUnknownFormat, "?"), 0, 0);
    tg->addWidget(make_icon(thumb_box, ERowPart::SvgNoVideoTrack, "\u2205"), 0, 0);
    auto* pending_box = new QWidget(thumb_box);
    pending_box->setObjectName("LayoutPendingAnimation");
    auto* pl = new QVBoxLayout(pending_box);
    pl->setContentsMargins(4, 0, 4, 4);
    pl->addStretch();
    auto* pending = new QProgressBar(pending_box);
    pending->setObjectName("AniIndicatorPending");
    pending->setRange(0, 0);  // busy
    pending->setTextVisible(false);
    pending->setFixedHeight(6);
    pl->addWidget(pending);
    tg->addWidget(pending_box, 0, 0);
    row->addWidget(thumb_box);

    // Name and detail.
    auto* middle = new QVBoxLayout();
    middle->setSpacing(2);
    // The detail takes the row's bottom margin: two lines of it fit.
    middle->setContentsMargins(0, 6, 0, 2);
    auto* edit = new QLineEdit(content);
    edit->setObjectName("FinalNameEdit");
    edit->setPlaceholderText(tr_("Enter final name"));
    // As tall as the painted row draws the name (row_geometry), at every
    // scale: an edit's own height keeps a floor of 14 text pixels, which at
    // a small scale would take the room of the detail's second line.
    edit->setFixedHeight(22);
    middle->addWidget(edit);
    auto* detail_row = new QHBoxLayout();
    detail_row->setSpacing(6);
    detail_row->addWidget(make_button(content, ERowPart::ButtonInfo, 20, 20));
    auto* detail = new TDetailLabel(content);
    detail->setObjectName("LabelDetail");
    detail->setTextFormat(Qt::PlainText);
    // The name and the detail give way first: with the speed settings open,
    // a row needs no more than TVexaItemDelegate::kRowWidth.
    detail->setMinimumWidth(36);
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail_row->addWidget(detail, 1);
    middle->addLayout(detail_row);
    row->addLayout(middle, 1);

    // Settings: the folding speed settings and their button.
    auto* settings_box = new QWidget(content);
    settings_box->setObjectName("LayoutSettings");
    settings_box->setFixedWidth(64);
    auto* sl = new QHBoxLayout(settings_box);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(4);
    auto* speed = new QWidget(settings_box);
    speed->setObjectName("LayoutSpeedSettings");
    speed->setFixedWidth(548);
    auto* spl = new QHBoxLayout(speed);
    spl->setContentsMargins(0, 0, 0, 0);
    spl->setSpacing(6);
    sl->addWidget(speed);
    sl->addWidget(make_button(settings_box, ERowPart::ButtonSettings, 48, 48), 0, Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(settings_box);

    auto* right = new QWidget(content);
    right->setObjectName("LayoutRightButtons");
    auto* rl = new QHBoxLayout(right);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(4);
    rl->addWidget(make_button(right, ERowPart::ButtonRemove, 20, 20), 0, Qt::AlignTop);
    rl->addWidget(make_button(right, ERowPart::ButtonGo, 48, 48), 0, Qt::AlignVCenter);
    row->addWidget(right);

    for (QObject* o : findChildren<QObject*>())
        if (!o->objectName().isEmpty()) add_part(o);
    add_part(this);
}

void TVexaItemWidget::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QFrame::mouseDoubleClickEvent(e);
        return;
    }
    e->accept();
    emit doubleClicked();
}

QObject* TVexaItemWidget::part(const QString& name) const { return parts_.value(name.toLower(), nullptr); }

void TVexaItemWidget::add_part(QObject* o) { parts_.insert(o->objectName().toLower(), o); }

// ---------------------------------------------------------------------------

TVexaItem::TVexaItem(ITaskViewPtr task, eng::Iffmpeg_conversion_repoPtr repo, QObject* parent)
    : QObject(parent), task_(std::move(task)), repo_(std::move(repo)) {
    adapter_ = std::make_shared<TVexaItemAdapter>(this);
    for (size_t i = 0; i < kRowPartCount; ++i) {
        const TPartDefault& d = kParts[i];
        TRowPart& p = look_.parts[i];
        p.visible = d.visible;
        if (d.lookup) p.lookup = QString::fromLatin1(d.lookup);
        if (d.hint) p.hint = tr_(d.hint);
        if (d.text) p.text = tr_(d.text);
    }
    timer_ = new QTimer(this);
    timer_->setObjectName("TimerUpdate");
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, &TVexaItem::DoRefreshWaitDescription);
    if (task_) {
        look_[ERowPart::FinalNameEdit].text = qs(task_->final_name());
        if (auto t = task_->engine_task()) t->Setgui_adapter(adapter_);
    }
    DoRefreshThumbnail();
}

TVexaItem::~TVexaItem() {
    // A widget that never went into a list is the row's own.
    if (widget_ && !widget_->parent()) delete widget_.data();
}

QListWidget* TVexaItem::list() const { return list_.data(); }

TVexaItem* TVexaItem::of(const QListWidgetItem* item) {
    if (!item) return nullptr;
    return TVexaListBinder::row_of(item->data(TVexaListBinder::kItemRole));
}

void TVexaItem::set_file_opener(std::function<void(const std::string&)> opener) {
    std::lock_guard lk(g_opener_lock);
    opener_slot() = std::move(opener);
}

// The rows share the windows' seam: one hook holds every look a window
// hands to a worker.
void TVexaItem::set_file_look_hook(std::function<void(const std::string&)> hook) {
    set_window_file_look_hook(std::move(hook));
}

bool TVexaItem::look_file_exists(const std::string& path, bool follow_links) {
    return window_look_file_exists(path, follow_links);
}

void TVexaItem::tell_name_refused(const QString& why) {
    SetStyleData("FinalNameEdit.Hint", why);
    auto* edit = live_as<QLineEdit>("FinalNameEdit");
    if (!edit || !edit->isVisible()) return;
    auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash));
    if (!splash) return;
    splash->ShowBubble(why, edit, 0, 0);
    // Under the name rather than over it, inside the screen.
    if (THintBubble* bubble = splash->PopupBubble()) {
        const QPoint at = edit->mapToGlobal(QPoint(0, edit->height() + 4));
        bubble->move(fit_into(available_area_at(at + bubble->rect().center()), at, bubble->size()));
    }
}

void TVexaItem::open_file(const std::string& path) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(g_opener_lock);
        f = opener_slot();
    }
    if (f)
        f(path);
    else if (!path.empty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)));  // the desktop's opener, never a shell
}

// ---------------------------------------------------------------------------
// The widget and the look

namespace {

// The detail of a row under the error veil is the error's reason: it and
// the buttons' muted glyphs take the text colour (sheet selector
// [onError="true"]), which reads on the veil over the progress fill as
// well, where the muted colour does not.
void mark_detail_on_error(TVexaItemWidget* row, bool on) {
    if (!row) return;
    for (const char* name : {"LabelDetail", "ButtonInfo", "ButtonSettings", "ButtonRemove"}) {
        auto* part = qobject_cast<QWidget*>(row->part(QString::fromLatin1(name)));
        if (!part || part->property("onError").toBool() == on) continue;
        part->setProperty("onError", on);
        part->style()->unpolish(part);
        part->style()->polish(part);
    }
}

}  // namespace

TVexaItemWidget* TVexaItem::ensure_widget() {
    if (widget_) return widget_;
    if (removed_) return nullptr;
    auto* w = new TVexaItemWidget();
    widget_ = w;
    // Looks first, while nothing is polished yet: applying them is then cheap.
    for (size_t i = 0; i < kRowPartCount; ++i) {
        auto* part = qobject_cast<QWidget*>(w->part(QString::fromLatin1(kParts[i].name)));
        if (!part) continue;
        const TRowPart& p = look_.parts[i];
        if (!p.lookup.isEmpty()) lookup(part, p.lookup);
        part->setToolTip(p.hint);
        part->setEnabled(p.enabled);
        if (auto* l = qobject_cast<QLabel*>(part); l && kParts[i].kind == EPartKind::label && !p.text.isNull() &&
                                                    static_cast<ERowPart>(i) != ERowPart::ImageThumb)
            l->setText(p.text);
        if (auto* e = qobject_cast<QLineEdit*>(part)) e->setText(p.text);
        if (auto* b = qobject_cast<QPushButton*>(part); b && !p.text.isNull()) b->setText(p.text);
        if (auto* pb = qobject_cast<QProgressBar*>(part); pb && pb->maximum() > 0)
            pb->setValue(static_cast<int>(std::lround(std::clamp(p.value, 0.0, 100.0))));
        if (static_cast<ERowPart>(i) != ERowPart::self) part->setVisible(p.visible);
    }
    ensure_thumbnail();
    if (auto* image = live_as<QLabel>("ImageThumb"); image && !look_.thumb.isNull()) image->setPixmap(look_.thumb);
    mark_detail_on_error(w, look_[ERowPart::ErrorLayer].visible);

    connect(live_as<QPushButton>("ButtonGo"), &QPushButton::clicked, this, &TVexaItem::ButtonGoClick);
    connect(live_as<QPushButton>("ButtonRemove"), &QPushButton::clicked, this, &TVexaItem::ButtonRemoveClick);
    connect(live_as<QPushButton>("ButtonInfo"), &QPushButton::clicked, this, &TVexaItem::ButtonInfoClick);
    connect(live_as<QPushButton>("ButtonSettings"), &QPushButton::clicked, this, &TVexaItem::ButtonSettingsClick);
    connect(live_as<QLineEdit>("FinalNameEdit"), &QLineEdit::editingFinished, this,
            &TVexaItem::FinalNameEditFinished);
    connect(w, &TVexaItemWidget::doubleClicked, this, &TVexaItem::ShowTaskInformation);

    if (list_ && list_item_) {
        // A row made after the window was scaled takes the window's scale.
        const float scale = form_scale(list_->window());
        if (scale != 1.0f) scale_form(w, scale);
        list_->setItemWidget(list_item_, w);
        w->setGeometry(list_->visualItemRect(list_item_));
        if (auto* binder = TVexaListBinder::find(list_)) binder->touch(this);
    }
    return w;
}

void TVexaItem::release_widget() {
    if (!widget_ || pinned()) return;
    QPointer<TVexaItemWidget> w = widget_;
    widget_ = nullptr;
    if (list_ && list_item_)
        list_->removeItemWidget(list_item_);  // the view releases it later
    else
        w->deleteLater();
    repaint_row();
}

bool TVexaItem::pinned() const {
    if (!widget_) return false;
    if (look_[ERowPart::LayoutSpeedSettings].visible) return true;
    QWidget* focus = QApplication::focusWidget();
    return focus && widget_->isAncestorOf(focus);
}

QObject* TVexaItem::live(const char* name) const { return widget_ ? widget_->part(QString::fromLatin1(name)) : nullptr; }

QObject* TVexaItem::element(const QString& name) {
    if (name.compare(QLatin1String("TimerUpdate"), Qt::CaseInsensitive) == 0) return timer_;
    if (!widget_ && !ensure_widget()) return nullptr;
    return widget_->part(name);
}

void TVexaItem::repaint_row() {
    // Asking the list where the row is would lay out the whole list at once:
    // the binder collects the changed rows and repaints them together.
    if (!list_ || !list_item_ || widget_) return;
    if (auto* binder = TVexaListBinder::find(list_)) binder->row_changed(this);
}

void TVexaItem::set_thumbnail(const QPixmap& pm) {
    look_.thumb = pm;
    thumb_known_ = !pm.isNull();
    if (thumb_known_) hold_thumbnail();
    if (auto* image = live_as<QLabel>("ImageThumb")) image->setPixmap(pm);
    repaint_row();
}

void TVexaItem::hold_thumbnail() {
    auto& held = held_thumbnails();
    held.emplace_back(this, ++thumb_taken_);
    while (held.size() > kHeldThumbnails) {
        const auto [row, taken] = held.front();
        held.pop_front();
        // A row in use keeps it (its widget shows it).
        if (row && row->thumb_taken_ == taken && !row->widget_) row->look_.thumb = QPixmap();
    }
}

void TVexaItem::ensure_thumbnail() {
    if (!thumb_known_ || !look_.thumb.isNull() || removing() || !task_) return;
    std::string png;
    if (task_->load_preview_png(png)) look_.thumb = fit_thumb(png);
    thumb_known_ = !look_.thumb.isNull();
    if (thumb_known_) hold_thumbnail();
}

void TVexaItem::apply_to_widget(ERowPart p, const QString& prop) {
    auto* w = widget_ ? qobject_cast<QWidget*>(widget_->part(QString::fromLatin1(part_name(p)))) : nullptr;
    if (!w) return;
    const TRowPart& look = look_[p];
    if (prop == "visible") {
        w->setVisible(look.visible);
        if (p == ERowPart::ErrorLayer) mark_detail_on_error(widget_, look.visible);
    } else if (prop == "stylelookup") {
        set_style_lookup(w, look.lookup);
    } else if (prop == "hint") {
        w->setToolTip(look.hint);
    } else if (prop == "enabled") {
        w->setEnabled(look.enabled);
    } else if (prop == "value") {
        if (auto* pb = qobject_cast<QProgressBar*>(w))
            pb->setValue(static_cast<int>(std::lround(std::clamp(look.value, 0.0, 100.0))));
    } else if (prop == "text") {
        if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(look.text);
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            e->setText(look.text);
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(look.text);
    }
}

bool TVexaItem::SetStyleData(const QString& name_prop, const QVariant& value) {
    const int dot = static_cast<int>(name_prop.indexOf('.'));
    if (dot <= 0) return false;
    const QString name = name_prop.left(dot);
    const QString prop = name_prop.mid(dot + 1).toLower();
    if (name.compare(QLatin1String("TimerUpdate"), Qt::CaseInsensitive) == 0) {
        if (prop != "enabled") return false;
        if (value.toBool())
            timer_->start();
        else
            timer_->stop();
        return true;
    }
    ERowPart p;
    if (!find_part(name, p)) {
        // The settings controls, while the widget has them.
        auto* w = widget_ ? qobject_cast<QWidget*>(widget_->part(name)) : nullptr;
        if (!w) return false;
        if (prop == "visible") {
            w->setVisible(value.toBool());
        } else if (prop == "enabled") {
            w->setEnabled(value.toBool());
        } else if (prop == "hint") {
            w->setToolTip(value.toString());
        } else if (prop == "stylelookup") {
            set_style_lookup(w, value.toString());
        } else if (prop == "value") {
            if (auto* s = qobject_cast<QDoubleSpinBox*>(w))
                s->setValue(value.toDouble());
            else if (auto* sl = qobject_cast<QSlider*>(w))
                sl->setValue(static_cast<int>(std::lround(value.toDouble())));
            else
                return false;
        } else {
            return false;
        }
        return true;
    }
    const EPartKind kind = kParts[static_cast<size_t>(p)].kind;
    TRowPart& look = look_[p];
    const bool was_visible = look.visible;
    if (prop == "visible") {
        look.visible = value.toBool();
    } else if (prop == "stylelookup") {
        look.lookup = value.toString();
    } else if (prop == "hint") {
        look.hint = value.toString();
    } else if (prop == "enabled") {
        look.enabled = value.toBool();
    } else if (prop == "value") {
        if (kind != EPartKind::progress) return false;
        look.value = std::clamp(value.toDouble(), 0.0, 100.0);
    } else if (prop == "text") {
        if (kind != EPartKind::label && kind != EPartKind::edit && kind != EPartKind::button) return false;
        look.text = value.toString();
    } else {
        return false;
    }
    apply_to_widget(p, prop);
    // The row's own hint shows over a painted row too.
    if (p == ERowPart::self && prop == "hint" && list_item_) list_item_->setToolTip(look.hint);
    // The speed settings show while both they and the row's settings do.
    if ((p == ERowPart::LayoutSpeedSettings || p == ERowPart::LayoutSettings) && prop == "visible" &&
        look.visible != was_visible && list_)
        if (auto* binder = TVexaListBinder::find(list_))
            binder->folding_changed(this, look_[ERowPart::LayoutSpeedSettings].visible &&
                                              look_[ERowPart::LayoutSettings].visible);
    if (p == ERowPart::AniIndicatorPending && look.visible && list_)
        if (auto* binder = TVexaListBinder::find(list_)) binder->animate_pending();
    repaint_row();
    return true;
}

QVariant TVexaItem::StylesData(const QString& name_prop) const {
    const int dot = static_cast<int>(name_prop.indexOf('.'));
    if (dot <= 0) return {};
    const QString name = name_prop.left(dot);
    const QString prop = name_prop.mid(dot + 1).toLower();
    if (name.compare(QLatin1String("TimerUpdate"), Qt::CaseInsensitive) == 0)
        return prop == "enabled" ? QVariant(timer_->isActive()) : QVariant();
    ERowPart p;
    if (!find_part(name, p)) {
        auto* w = widget_ ? qobject_cast<QWidget*>(widget_->part(name)) : nullptr;
        if (!w) return {};
        if (prop == "visible") return !w->isHidden();
        if (prop == "enabled") return w->isEnabled();
        if (prop == "hint") return w->toolTip();
        if (prop == "stylelookup") return w->property("styleLookup");
        if (prop == "value")
            if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) return s->value();
        return {};
    }
    const EPartKind kind = kParts[static_cast<size_t>(p)].kind;
    const TRowPart& look = look_[p];
    if (prop == "visible") return look.visible;
    if (prop == "stylelookup") return look.lookup;
    if (prop == "hint") return look.hint;
    if (prop == "enabled") return look.enabled;
    if (prop == "value") return kind == EPartKind::progress ? QVariant(static_cast<int>(std::lround(look.value))) : QVariant();
    if (prop == "text") {
        if (kind == EPartKind::edit) {
            if (auto* e = live_as<QLineEdit>("FinalNameEdit")) return e->text();  // what is being typed
            return look.text;
        }
        if (kind == EPartKind::label || kind == EPartKind::button) return look.text;
    }
    return {};
}

// ---------------------------------------------------------------------------
// The list

bool TVexaItem::AddToListbox(QListWidget* list) {
    if (!list) return false;
    TVexaListBinder* binder = TVexaListBinder::attach(list);
    list_ = list;
    setParent(list);
    list_item_ = new QListWidgetItem();
    list_item_->setFlags(Qt::ItemIsEnabled);
    list_item_->setData(TVexaListBinder::kItemRole, TVexaListBinder::row_data(this));
    list_item_->setToolTip(look_[ERowPart::self].hint);
    list->addItem(list_item_);
    if (widget_) {
        const float scale = form_scale(list->window());
        if (scale != 1.0f) scale_form(widget_, scale);
        list->setItemWidget(list_item_, widget_);
        binder->touch(this);
    }
    return true;
}

bool TVexaItem::RemoveFromGUI() {
    // A row the repository marked already is taken out here when the posted
    // call arrives; a direct second call finds it gone.
    adapter_->removing_.store(true);
    if (removed_) return true;
    if (!list_ || !list_item_) return false;
    removed_ = true;
    // The task keeps its removing adapter: a notification of it that comes
    // late (a probe's end, a thumbnail, an update put back behind the
    // removal) finds it removed and makes no row of it again.
    if (widget_)
        for (const char* n : {"ButtonGo", "ButtonRemove", "ButtonInfo", "ButtonSettings"})
            if (QObject* o = live(n)) o->disconnect(this);
    timer_->stop();
    timer_->disconnect(this);
    QListWidget* list = list_;
    QListWidgetItem* it = list_item_;
    list_item_ = nullptr;
    it->setData(TVexaListBinder::kItemRole, QVariant());
    // The view releases the row widget later (deleteLater), so a click that
    // is still being dispatched finishes first; the row goes the same way.
    if (widget_) list->removeItemWidget(it);
    widget_ = nullptr;
    delete list->takeItem(list->row(it));
    // Settings it had open no longer widen the rows.
    if (look_[ERowPart::LayoutSpeedSettings].visible)
        if (auto* binder = TVexaListBinder::find(list)) binder->folding_changed(nullptr, false);
    deleteLater();
    return true;
}

bool TVexaItem::ScrollIntoView() {
    if (removing() || !list_ || !list_item_) return false;
    list_->scrollToItem(list_item_, QAbstractItemView::PositionAtTop);
    return true;
}

// ---------------------------------------------------------------------------
// Thumbnail and progress

void TVexaItem::DoRefreshThumbnail() {
    if (removing() || !task_) return;
    std::string png;
    if (!task_->load_preview_png(png)) return;
    const QPixmap pm = fit_thumb(png);
    if (!pm.isNull()) set_thumbnail(pm);
}

void TVexaItem::DoConversionProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress) {
    if (removing()) return;
    SetStyleData("ProgressBarDL.Value", std::clamp(aProgress.percent, 0.0, 100.0));
    const std::string text = ffmpeg::summarize_progress(aProgress).text();
    if (!text.empty()) SetStyleData("LabelDetail.Text", qs(text));
    if (task_) {
        std::string png;
        if (task_->update_preview_png(png, thumb_id_)) {
            const QPixmap pm = fit_thumb(png);
            if (!pm.isNull()) set_thumbnail(pm);
        }
    }
}

void TVexaItem::DoOutputCopyProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress) {
    if (removing() || !aProgress.have_percent) return;
    SetStyleData("ProgressBarDL.Value", std::clamp(aProgress.percent, 0.0, 100.0));
    SetStyleData("LabelDetail.Text",
                 qs(base::translate_fmt("Copying the converted file to its folder: %s",
                                        {ffmpeg::summarize_progress(aProgress).text()})));
}

void TVexaItem::DoRefreshWaitDescription() {
    if (removing() || !task_) return;
    const eng::EconversionTaskState state = task_->get_state();
    if (state == eng::task_converting) {
        DoConversionProgress(task_->progress());
        return;
    }
    if (state == eng::task_finalizing) {
        DoOutputCopyProgress(task_->progress());
        return;
    }
    std::shared_ptr<proc::IRunJobAuthorization> auth;
    if (task_->waiting_authorization(auth) && auth) {
        const auto st = auth->authorization_state();
        if (st == 0 || st == 1) SetStyleData("LabelDetail.Text", qs(auth->wait_message()));
    }
}

// ---------------------------------------------------------------------------
// Buttons

void TVexaItem::ButtonGoClick() {
    if (!task_ || removing()) return;
    switch (task_->get_state()) {
        case eng::task_ready:
            task_->start_convert();
            break;
        case eng::task_convert_queued:
        case eng::task_converting:
            task_->stop_conversion();
            break;
        case eng::task_convert_failed:
            if (task_->reset_convert()) task_->start_convert();
            break;
        case eng::task_probe_failed:
            // Analysed again, whatever the files are now; the look at them
            // waits for their drive: never on the GUI thread.
            ask_off_window(
                this,
                [task = task_] {
                    if (auto t = task->engine_task()) t->analyse_changed_source();
                },
                [] {}, live_as<QWidget>("ButtonGo"));
            break;
        case eng::task_converted:
            open_file(task_->working_file());
            break;
        case eng::task_done:
            open_file(task_->final_file());
            break;
        case eng::task_finalize_failed: {
            // "Play the converted video" while the output is still under its
            // working name; once it is gone (the user gave up), convert again.
            // The look waits for the output folder (a slow or hung mount):
            // never on the GUI thread.
            ask_off_window(
                this,
                [task = task_]() -> std::string {
                    const std::string working = task->working_file();
                    if (look_file_exists(working)) return working;
                    if (task->reset_convert()) task->start_convert();
                    return {};
                },
                [this](const std::string& working) {
                    if (!working.empty() && !removing()) open_file(working);
                },
                live_as<QWidget>("ButtonGo"));
            break;
        }
        default:
            break;
    }
}

void TVexaItem::ButtonRemoveClick() {
    if (!task_ || removing()) return;
    if (task_->get_state() == eng::task_converting) {
        open_file(task_->working_file());
        return;
    }
    // The row goes now; the task's files are deleted off the window's
    // thread (a slow or hung data folder holds no window).
    if (repo_) remove_tasks_off_window(repo_, {repo_->withdraw_task(task_->engine_task())}, list_);
}

void TVexaItem::ButtonInfoClick() {
    if (!task_ || removing()) return;
    const auto st = task_->get_state();
    if (st != eng::task_invalid && st != eng::task_convert_failed) {
        ShowTaskInformation();
        return;
    }
    const std::string report = task_->report_file();
    if (report.empty()) {
        ShowTaskInformation();
        return;
    }
    // ffmpeg's report lies in the working folder (a slow or hung mount):
    // looked for off the GUI thread, and the row acts on the answer only
    // while it still shows the state the click was made in.
    report_look_.start([report] { return look_file_exists(report); },
                       [this, report, st](bool there) {
                           if (removing() || task_->get_state() != st) return;
                           if (there)
                               open_file(report);
                           else
                               ShowTaskInformation();
                       },
                       live_as<QWidget>("ButtonInfo"));
}

void TVexaItem::ShowTaskInformation() {
    if (!task_ || removing()) return;
    std::shared_ptr<eng::Iffmpeg_conversion_editor> editor;
    if (repo_ && repo_->have_editor(editor) && editor) editor->start_conversion_editor(repo_, task_->engine_task(), false);
}

void TVexaItem::ButtonSettingsClick() {
    if (!ensure_widget()) return;
    auto* box = live_as<QWidget>("LayoutSettings");
    auto* speed = live_as<QWidget>("LayoutSpeedSettings");
    if (!box || !speed || !live("ButtonGo")) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(speed->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(speed);
        speed->setGraphicsEffect(effect);
    }
    auto* width_anim = new QVariantAnimation(box);
    width_anim->setDuration(300);
    width_anim->setStartValue(box->width());
    connect(width_anim, &QVariantAnimation::valueChanged, box, [box](const QVariant& v) { box->setFixedWidth(v.toInt()); });
    auto* fade = new QPropertyAnimation(effect, "opacity", box);
    fade->setDuration(300);
    // The folded width at the window's scale, as the row's other sizes.
    const int folded = scaled_row_height(64, widget_->window());
    if (!speed->isHidden()) {
        width_anim->setEndValue(folded);
        fade->setEndValue(0.0);
        QPointer<TVexaItem> self(this);
        connect(fade, &QPropertyAnimation::finished, speed, [self] {
            if (self) self->SetStyleData("LayoutSpeedSettings.Visible", false);
        });
    } else {
        ensure_speed_settings();
        effect->setOpacity(0);
        SetStyleData("LayoutSpeedSettings.Visible", true);
        width_anim->setEndValue(speed->minimumWidth() + folded);
        fade->setEndValue(1.0);
    }
    width_anim->start(QAbstractAnimation::DeleteWhenStopped);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void TVexaItem::FinalNameEditFinished() {
    auto* edit = live_as<QLineEdit>("FinalNameEdit");
    if (!task_ || !edit || removing()) return;
    const std::string name = edit->text().trimmed().toStdString();
    const std::string current = task_->final_name();
    if (name == current) return;
    // A name of dots and blanks alone (".", "..", ". .") names a folder, or
    // would make the output a hidden file: it has its own words.
    const bool dots = engine::task_name_is_dots(name);
    if (dots || name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        rename_request_.forget();  // an earlier rename still under way no longer decides the field
        SetStyleData("FinalNameEdit.Text", qs(current));
        tell_name_refused(dots ? tr_("A name cannot be made of dots and blanks only")
                               : tr_("A name cannot be empty or contain \"/\" or \"..\""));
        return;
    }
    // The check for a file of that name and the rename of the output wait
    // for the file system (a slow or hung mount): never on the GUI thread.
    const bool started = rename_request_.start(
        [task = task_, name] {
            std::string why;
            // Never rename over another existing file. The file the name leads
            // to is made by the task's own rule (the rename makes it so), and
            // the task's own file under another spelling is no other file.
            const std::string final_file = task->final_file();
            if (!final_file.empty()) {
                engine::TFFconv_settings named = task->convert_settings();
                named.final_name = name;
                const std::string candidate = engine::task_final_file(named);
                if (!platform::same_file(candidate, final_file) && look_file_exists(candidate, false))
                    why = base::translate_fmt("A file named \"%s\" exists already in %s",
                                              {fs::extract_file_name(candidate),
                                               fs::exclude_trailing_delimiters(fs::extract_file_dir(candidate))});
            }
            if (why.empty() && !task->Setfinal_name(name))
                why = base::translate_fmt("The name could not be changed to \"%s\"", {name});
            return why;
        },
        [this, current](const std::string& why) {
            if (removing()) return;
            SetStyleData("FinalNameEdit.Text", qs(why.empty() ? task_->final_name() : current));
            if (why.empty())
                SetStyleData("FinalNameEdit.Hint", QString());
            else
                tell_name_refused(qs(why));
        },
        edit);
    if (!started) SetStyleData("FinalNameEdit.Text", qs(current));
}

// ---------------------------------------------------------------------------
// Settings controls

bool TVexaItem::ensure_speed_settings() {
    if (!ensure_widget()) return false;
    auto* speed = live_as<QWidget>("LayoutSpeedSettings");
    if (!speed) return false;
    if (live("CbProfile")) return true;
    auto* spl = qobject_cast<QHBoxLayout*>(speed->layout());
    auto* profile = new QComboBox(speed);
    profile->setObjectName("CbProfile");
    profile->setToolTip(tr_("Select what format are you targetting"));
    lookup(profile, "YuqTargetSelectionComboStyle");
    auto* preset = new QComboBox(speed);
    preset->setObjectName("CbPreset");
    preset->setToolTip(tr_("Select quality and/or size as the most important thing to consider for output"));
    for (const char* p : {"Automatic", "Size", "Quality", "Both"}) preset->addItem(tr_(p));
    lookup(preset, "YuqTargetSelectionComboStyle");
    auto* quality = new QDoubleSpinBox(speed);
    quality->setObjectName("SbQuality");
    quality->setSuffix(" %");
    quality->setDecimals(1);
    quality->setToolTip(tr_("Select the output quality, from 0% (worst) to 100% (best)"));
    lookup(quality, "SpinBoxfastsettingsStyle");
    auto* size = new QDoubleSpinBox(speed);
    size->setObjectName("SbSizeMB");
    size->setSuffix(" MB");
    size->setDecimals(2);
    size->setToolTip(tr_("Select the maximum output size, in MB"));
    lookup(size, "SpinBoxfastsettingsStyle");
    animate_combo_popup(profile);
    animate_combo_popup(preset);
    spl->addWidget(profile, 3);
    spl->addWidget(preset, 2);
    spl->addWidget(quality, 2);
    spl->addWidget(size, 2);
    for (QWidget* o : {static_cast<QWidget*>(profile), static_cast<QWidget*>(preset), static_cast<QWidget*>(quality),
                       static_cast<QWidget*>(size)}) {
        widget_->add_part(o);
        // Made at design size in a row that may be scaled already.
        scale_new_widget(o, widget_->window());
    }
    connect(profile, &QComboBox::currentIndexChanged, this, &TVexaItem::CbProfileChange);
    connect(preset, &QComboBox::currentIndexChanged, this, &TVexaItem::CbPresetChange);
    connect(size, &QDoubleSpinBox::valueChanged, this, &TVexaItem::SbSizeMBChange);
    connect(quality, &QDoubleSpinBox::valueChanged, this, &TVexaItem::SbQualityChange);
    fill_profiles();
    sync_setting_controls();
    return true;
}

void TVexaItem::fill_profiles() {
    auto* combo = live_as<QComboBox>("CbProfile");
    if (!combo) return;
    QSignalBlocker block(combo);
    combo->clear();
    settings::IAppSettingPtr setting;
    settings::IOptionChoicesPtr choices;
    auto store = settings::get_app_settings();
    if (store && store->setting_find("convert_profile", setting) && setting && setting->have_choices(choices) &&
        choices) {
        for (const auto& c : choices->list()) {
            std::string caption = c->choice_caption();
            settings::IAppSettingGuiAdapterPtr ga;
            if (c->have_gui_adapter(ga) && ga && !ga->title().empty()) caption = ga->title();
            combo->addItem(qs(caption));
            if (!c->available())
                if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
                    if (QStandardItem* it = model->item(combo->count() - 1)) it->setEnabled(false);
            c->Setchoice_inuse(true);
        }
    }
    if (combo->count() == 0)
        for (auto p : {settings::econvert_profiles::mp4_safe, settings::econvert_profiles::webm_normal,
                       settings::econvert_profiles::hevc_normal, settings::econvert_profiles::hype_av1,
                       settings::econvert_profiles::mp3_audio})
            combo->addItem(qs(settings::profile_name(p)));
}

void TVexaItem::sync_setting_controls() {
    if (!task_) return;
    syncing_ = true;
    const eng::TFFconv_settings s = task_->convert_settings();
    ffmpeg::TFFconv_ratecontrol rc;
    bool real_quality = false;
    const bool have_rc = shown_rate_control(s, rc, real_quality);

    if (auto* combo = live_as<QComboBox>("CbProfile")) {
        QSignalBlocker block(combo);
        combo->setCurrentIndex(-1);
        combo->setCurrentIndex(static_cast<int>(s.profile));
        // A probed source without any audio track cannot become an MP3; the
        // choice says why it cannot be taken.
        if (!s.out_videos.empty() && s.out_audios.empty())
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
                if (QStandardItem* it = model->item(static_cast<int>(settings::econvert_profiles::mp3_audio))) {
                    it->setEnabled(false);
                    it->setToolTip(tr_("The source has no sound"));
                }
    }
    auto* preset = live_as<QComboBox>("CbPreset");
    if (preset) {
        QSignalBlocker block(preset);
        if (have_rc) preset->setCurrentIndex(static_cast<int>(rc.preset));
        preset->setEnabled(have_rc);
        // An encoder driven by its bit rate alone offers no quality to aim at.
        if (auto* model = qobject_cast<QStandardItemModel*>(preset->model()))
            for (auto p : {ffmpeg::eratecontrol_preset::quality, ffmpeg::eratecontrol_preset::both})
                if (QStandardItem* it = model->item(static_cast<int>(p))) it->setEnabled(real_quality);
    }
    if (auto store = settings::get_app_settings()) use_sane_ = store->setting_boolean_value("convert_sane_values", true);

    using ffmpeg::eratecontrol_preset;
    if (auto* sb = live_as<QDoubleSpinBox>("SbSizeMB")) {
        QSignalBlocker block(sb);
        if (have_rc) {
            double mn = 0, mx = 0, step = 0;
            const double cur = s.target_size_trackbar(mn, mx, step, use_sane_);
            sb->setRange(mn / 8000.0, mx / 8000.0);
            sb->setSingleStep(step / 8000.0);
            sb->setValue(cur / 8000.0);
            sb->setEnabled(rc.preset == eratecontrol_preset::bitrate || rc.preset == eratecontrol_preset::both);
        } else {
            sb->setEnabled(false);
        }
    }
    if (auto* sb = live_as<QDoubleSpinBox>("SbQuality")) {
        QSignalBlocker block(sb);
        if (real_quality) {
            double mn = 0, mx = 0, step = 0;
            const double cur = rc.q_trackbar(mn, mx, step, use_sane_);
            sb->setSpecialValueText({});
            sb->setRange(mn, mx);
            sb->setSingleStep(step);
            sb->setValue(cur);
            sb->setEnabled(rc.preset == eratecontrol_preset::quality || rc.preset == eratecontrol_preset::both);
        } else {
            // No quality reaches the output: a dash rather than a number.
            sb->setRange(0, 0);
            sb->setSpecialValueText(QStringLiteral("\u2013"));
            sb->setValue(0);
            sb->setEnabled(false);
        }
    }
    syncing_ = false;
}

void TVexaItem::CbPresetChange() {
    auto* preset = live_as<QComboBox>("CbPreset");
    auto* size = live_as<QDoubleSpinBox>("SbSizeMB");
    auto* quality = live_as<QDoubleSpinBox>("SbQuality");
    if (syncing_ || !task_ || !preset || !size || !quality || preset->currentIndex() < 0) return;
    eng::TFFconv_settings s = task_->convert_settings();
    const auto p = static_cast<ffmpeg::eratecontrol_preset>(preset->currentIndex());
    if (!s.apply_ratecontrol_preset(p)) return;
    using ffmpeg::eratecontrol_preset;
    ffmpeg::TFFconv_ratecontrol rc;
    bool real_quality = false;
    shown_rate_control(s, rc, real_quality);
    size->setEnabled(p == eratecontrol_preset::bitrate || p == eratecontrol_preset::both);
    quality->setEnabled(real_quality && (p == eratecontrol_preset::quality || p == eratecontrol_preset::both));
    store_settings(s);
    show_media_summary();
}

void TVexaItem::SbSizeMBChange() {
    auto* sb = live_as<QDoubleSpinBox>("SbSizeMB");
    if (syncing_ || !task_ || !sb || !sb->isEnabled()) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (!s.apply_size(sb->value() * 8000.0)) return;
    store_settings(s);
    show_media_summary();
}

void TVexaItem::SbQualityChange() {
    auto* sb = live_as<QDoubleSpinBox>("SbQuality");
    if (syncing_ || !task_ || !sb || !sb->isEnabled()) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (!s.apply_quality_percent(static_cast<float>(sb->value()), use_sane_)) return;
    store_settings(s);
    show_media_summary();
}

void TVexaItem::CbProfileChange() {
    auto* combo = live_as<QComboBox>("CbProfile");
    if (syncing_ || !task_ || !combo || combo->currentIndex() < 0) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (combo->currentIndex() == static_cast<int>(s.profile)) return;
    s.profile = static_cast<settings::econvert_profiles>(combo->currentIndex());
    s.profile_user = true;
    task_->init_streams(s, true, false);
    store_settings(s);
    task_->reset_convert();
    sync_setting_controls();
    show_media_summary();
}

void TVexaItem::store_settings(const eng::TFFconv_settings& s) {
    task_->update_settings(s, false);
    // The settings file waits for the file system: its write runs off the
    // GUI thread, with the settings as they are when it starts.
    start_window_worker([task = task_] { task->save_settings(); }, widget_.data());
}

void TVexaItem::show_media_summary() {
    if (!task_) return;
    const eng::TFFconv_settings s = task_->convert_settings();
    std::string ext = s.final_ext.empty() ? std::string() : s.final_ext.substr(1);
    std::string text =
        base::translate_fmt("%s -> %s", {format_time_of_day(task_->source_duration()), ext});
    ffmpeg::TFFconv_video_output v;
    ffmpeg::TFFconv_audio_output a;
    if (s.have_video(v, 0)) {
        std::string codec;
        switch (v.video_codec) {
            case ffmpeg::evideo_codec::copy: codec = base::translate("Copy"); break;
            case ffmpeg::evideo_codec::avc: codec = "H.264"; break;
            case ffmpeg::evideo_codec::hevc: codec = "HEVC"; break;
            case ffmpeg::evideo_codec::av1: codec = "AV1"; break;
            case ffmpeg::evideo_codec::vp9: codec = "VP9"; break;
            default: codec = "?";
        }
        const double fps = base::rational_to_float(base::parse_rational(v.video_fps));
        text = base::translate_fmt("%s Video: %s %dx%d, %.2f Fps.",
                                   {text, codec, v.video_width, v.video_height, fps});
    } else if (s.have_audio(a, 0)) {
        std::string codec;
        switch (a.audio_codec) {
            case ffmpeg::eaudio_codec::copy: codec = base::translate("Copy"); break;
            case ffmpeg::eaudio_codec::aac: codec = "AAC"; break;
            case ffmpeg::eaudio_codec::ac3: codec = "AC3"; break;
            case ffmpeg::eaudio_codec::opus: codec = "OPUS"; break;
            case ffmpeg::eaudio_codec::mp3: codec = "MP3"; break;
            default: codec = "?";
        }
        text = base::translate_fmt("%s Audio: %s, %d Channels, %d Hz",
                                   {text, codec, a.audio_channels, a.audio_samplerate});
    }
    SetStyleData("LabelDetail.Text", qs(text));
}

}  // namespace orvid::gui
