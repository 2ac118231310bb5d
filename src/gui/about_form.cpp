// src/gui/about_form.cpp
#include "gui/about_form.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIconEngine>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdio>

#include "base/core_interfaces.h"
#include "engine/engine_preparation.h"
#include "fs/process_helpers.h"
#include "fs/system_info.h"
#include "fs/version_info.h"
#include "gui/hint_bubble.h"
#include "gui/desktop_open.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "proc/binary.h"

namespace orvid::gui {

namespace {

// Builds the frameless about dialog: a title, a drawn logo and a three-column list whose rows each
// end in a copy button. The constructor leaves the list empty; showEvent has fill_details add the
// rows, and a click on a copy button leads to copy_row, which sets the clipboard and shows the
// bubble. Logo and copy icons are painted here in the theme's colours, and draw_theme_art makes
// them anew when the palette, the style or the logo's size changes. The page address is one string
// for the whole process, shared by all these forms.
std::string& open_source_page() {
    static std::string url = "https://ffmpeg.org/legal.html";
    return url;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The copy buttons' column at factor 1, their items' padding within it.
constexpr int kCopyColumnWidth = 28;

// Two overlapping sheets, drawn: symbol glyphs are missing from many fonts.
// They are drawn at the size the button asks, which follows the window's
// factor: a picture of one size would stay that size, an icon never
// enlarging its pictures.
class TCopyIconEngine : public QIconEngine {
public:
    TCopyIconEngine(const QColor& ink, const QColor& paper) : ink_(ink), paper_(paper) {}
    void paint(QPainter* p, const QRect& r, QIcon::Mode, QIcon::State) override {
        // Designed on 16 pixels, drawn square in the middle of r on whole
        // pixels, so that the lines stay sharp at every size.
        const int side = std::min(r.width(), r.height());
        // u is pixels per design unit. For a side of 24 it is 1.5: the back sheet starts at (3, 2)
        // and measures 14 by 15, the front one starts at (8, 6), and the line is 2 pixels wide.
        const double u = side / 16.0;
        const auto at = [u](double v) { return static_cast<int>(std::lround(v * u)); };
        // Below a side of 7 the width would round to 0, and both outlines would vanish.
        const int line = std::max(1, at(1.2));
        const QPoint o(r.x() + (r.width() - side) / 2, r.y() + (r.height() - side) / 2);
        const QRect back = QRect(at(2), at(1), at(9), at(10)).translated(o);
        const QRect front = QRect(at(5), at(4), at(9), at(10)).translated(o);
        p->save();
        // The clip leaves only the back sheet's border, so its inside stays transparent. The front
        // sheet is then filled with paper, which hides the back lines that run beneath it.
        p->setClipRegion(QRegion(back).subtracted(QRegion(back.adjusted(line, line, -line, -line))));
        p->fillRect(back, ink_);
        p->setClipping(false);
        p->fillRect(front, ink_);
        p->fillRect(front.adjusted(line, line, -line, -line), paper_);
        p->restore();
    }
    // The shorter side counts: a request for 24 by 16 gives a 16 by 16 picture.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(actualSize(size, mode, state));
        // A new pixmap's content is undefined, and paint leaves the area around the sheets
        // untouched.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, pm.rect(), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new TCopyIconEngine(ink_, paper_); }

private:
    // Fixed for the engine's life: a theme change needs a new icon, not a repaint.
    QColor ink_, paper_;
};

// The QIcon takes ownership of the engine.
QIcon copy_icon(const QColor& ink, const QColor& paper) { return QIcon(new TCopyIconEngine(ink, paper)); }

// The program's play symbol, a triangle in a ring, in the theme's accent: the
// style's media icon has a fixed dark grey that vanishes on the dark theme.
QPixmap play_logo(const QColor& ink, int side, qreal pixel_ratio) {
    // side is in logical pixels: 80 at a ratio of 2 gives 160 by 160 real ones. Once the ratio is
    // set on the pixmap, the painter works in logical coordinates, so the sizes below need no
    // factor.
    QPixmap pm(QSize(side, side) * pixel_ratio);
    pm.setDevicePixelRatio(pixel_ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal pen = side / 12.0;
    p.setPen(QPen(ink, pen));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen, since a pen is centred on its path: the ring's outer edge then just
    // meets the pixmap's edge and is not cut off.
    p.drawEllipse(QRectF(pen / 2, pen / 2, side - pen, side - pen));
    const qreal c = side / 2.0, r = side * 0.24;
    const QPointF triangle[] = {{c - r * 0.7, c - r}, {c - r * 0.7, c + r}, {c + r, c}};
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPolygon(triangle, 3);
    return pm;
}

}  // namespace

// Leading zeros are kept, so a hash of 0x1A2B gives "0000000000001A2B". A hash of 0 stands for no
// id and gives an empty text.
std::string about_computer_id() {
    const uint64_t h = fs::get_machine_hash();
    if (h == 0) return {};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
    return buf;
}

// A form already open uses the new address at its next click, but its button is shown or hidden
// only at the next show.
void TAboutForm::set_open_source_url(const std::string& url) { open_source_page() = url; }
std::string TAboutForm::open_source_url() { return open_source_page(); }

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AboutForm");
    // Frameless over the main window, of the same background: its edge
    // tells the two apart.
    set_window_edge(this);
    resize(428, 464);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);

    auto* title = new QLabel("Yuq Orvid", this);
    title->setObjectName("LbTitle");
    QFont tf = title->font();
    tf.setPointSizeF(tf.pointSizeF() * 1.8);
    tf.setBold(true);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    outer->addWidget(title);

    auto* logo = new QLabel(this);
    logo->setObjectName("PanelLogo");
    logo->setFixedHeight(96);
    logo->setAlignment(Qt::AlignCenter);
    outer->addWidget(logo);
    logo_ = logo;
    logo_->installEventFilter(this);

    LvDetails = new QTreeWidget(this);
    LvDetails->setObjectName("LvDetails");
    LvDetails->setColumnCount(3);
    LvDetails->setHeaderHidden(true);
    LvDetails->setRootIsDecorated(false);
    LvDetails->setUniformRowHeights(true);
    // Otherwise the header would stretch the copy column, the last one, in spite of its fixed
    // width. The detail column takes the spare room instead.
    LvDetails->header()->setStretchLastSection(false);
    LvDetails->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    LvDetails->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    LvDetails->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    LvDetails->header()->resizeSection(2, kCopyColumnWidth);
    LvDetails->setSelectionMode(QAbstractItemView::NoSelection);
    LvDetails->setIndentation(0);
    // The room around the copy buttons follows the window's factor as the
    // buttons' pictures do.
    set_scaled_style_sheet(LvDetails, "QTreeWidget::item { padding: 0px 10px 0px 4px; }");
    outer->addWidget(LvDetails, 1);

    auto* buttons = new QHBoxLayout;
    BtOpenSource = new QPushButton(qs(base::translate("Open source")), this);
    BtOpenSource->setObjectName("BtOpenSource");
    BtOpenSource->setToolTip(
        qs(base::translate("Open a web page showing what Open source software and solution we use.")));
    BtOk = new QPushButton(qs(base::translate("Ok")), this);
    BtOk->setObjectName("BtOk");
    BtOk->setDefault(true);
    buttons->addWidget(BtOpenSource);
    buttons->addStretch(1);
    buttons->addWidget(BtOk);
    outer->addLayout(buttons);

    bubble_ = new THintBubble(this);

    connect(BtOk, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
    connect(BtOpenSource, &QPushButton::clicked, this, [this] { desktop_open(open_source_page(), false, BtOpenSource); });
    // QDialog by itself answers Escape with a rejected result; the shortcut gets the key first, so
    // that Escape and Ok both end in Accepted.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, [this] { done(QDialog::Accepted); });
    // Comes last because it needs both the logo and the list. No row exists yet, so only the logo
    // is drawn; add_row gives each later button its icon.
    draw_theme_art();
}

void TAboutForm::draw_theme_art() {
    if (!logo_ || !LvDetails) return;  // not yet made
    const QPalette colours = theme_palette(form_is_dark(this));
    // Five sixths of the label's height, at least 16: a height of 96 gives 96 - 16 = 80.
    const int side = std::max(16, logo_->height() - logo_->height() / 6);
    logo_->setPixmap(play_logo(colours.color(QPalette::Link), side, devicePixelRatioF()));
    const QIcon copy = copy_icon(colours.color(QPalette::Text), colours.color(QPalette::Base));
    // The search goes through all levels because setItemWidget puts the buttons under the list's
    // viewport. The name prefix set in add_row tells them from other tool buttons.
    for (QToolButton* b : LvDetails->findChildren<QToolButton*>())
        if (b->objectName().startsWith(QLatin1String("copy_"))) b->setIcon(copy);
}

void TAboutForm::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // A theme switch gives the window a new palette.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) draw_theme_art();
}

// Only watches: the base class's answer is returned, so the logo still handles its own resize. The
// picture is made from the label's height, which is set from outside, so a new picture does not
// change that height again.
bool TAboutForm::eventFilter(QObject* o, QEvent* e) {
    // The window scale gives the logo's place a new height: a logo of its
    // size, and the copy buttons' column its width at the factor.
    if (o == logo_ && e->type() == QEvent::Resize) {
        LvDetails->header()->resizeSection(2, scaled_row_height(kCopyColumnWidth, this));
        draw_theme_art();
    }
    return QDialog::eventFilter(o, e);
}

void TAboutForm::add_row(const QString& text, const QString& detail) {
    auto* item = new QTreeWidgetItem(LvDetails, {text, detail});
    item->setSizeHint(0, QSize(-1, 24));
    // The detail column may be too narrow for its text; the tooltip shows it whole.
    item->setToolTip(1, detail);
    // The click handler keeps this number, not the item, and copy_row looks the row up by it. Rows
    // may therefore only be appended: removing, inserting or sorting them would make buttons copy
    // the wrong line.
    const int row = LvDetails->indexOfTopLevelItem(item);
    auto* copy = new QToolButton(LvDetails);
    copy->setObjectName(QString("copy_%1").arg(row));
    const QPalette colours = theme_palette(form_is_dark(this));
    copy->setIcon(copy_icon(colours.color(QPalette::Text), colours.color(QPalette::Base)));
    copy->setAutoRaise(true);
    copy->setToolTip(qs(base::translate("Copy")));
    LvDetails->setItemWidget(item, 2, copy);
    connect(copy, &QToolButton::clicked, this, [this, row] { copy_row(row, QCursor::pos()); });
}

void TAboutForm::fill_details() {
    // The rows are made once per form; later shows keep the texts of the first.
    if (LvDetails->topLevelItemCount() > 0) return;
    add_row("Yuq Orvid", qs(fs::get_program_version("")));
    std::vector<std::shared_ptr<proc::IBinary>> bins;
    const bool present = engine::get_engine_binaries(bins);
    add_row("ffpack", present ? "present" : "absent");
    // Gives "-" when the list is too short, the entry is null or its version is empty. Position 0
    // is shown as FFmpeg and 1 as FFprobe, so the order of bins matters.
    auto version_of = [&](size_t i) -> QString {
        if (i >= bins.size() || !bins[i]) return "-";
        const std::string v = bins[i]->version();
        return v.empty() ? QString("-") : qs(v);
    };
    add_row("FFmpeg", version_of(0));
    add_row("FFprobe", version_of(1));
    // Without an id the row is still added, with an empty detail.
    add_row(qs(base::translate("computer ID")), qs(about_computer_id()));
}

void TAboutForm::showEvent(QShowEvent* e) {
    // Without a configured page the button has nothing to open.
    BtOpenSource->setVisible(!open_source_page().empty());
    fill_details();
    QDialog::showEvent(e);
}

// topLevelItem gives null for a row out of range, negative ones included. A row without a version
// is copied as "FFprobe: -".
bool TAboutForm::copy_row(int row, QPoint global) {
    auto* item = LvDetails->topLevelItem(row);
    auto* cb = QGuiApplication::clipboard();
    if (!item || !cb) return false;
    cb->setText(item->text(0) + ": " + item->text(1));
    bubble_->ShowBubble(qs(base::translate("Data copied to clipboard")), nullptr, global.x(), global.y());
    return true;
}

// Without a frame there is no title bar to drag, so a left press that no child widget takes moves
// the window. windowHandle is null until the native window exists.
void TAboutForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QDialog::mousePressEvent(e);
}

}  // namespace orvid::gui
