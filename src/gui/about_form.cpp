// src/gui/about_form.cpp
#include "gui/about_form.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>

#include "base/core_interfaces.h"
#include "engine/engine_preparation.h"
#include "fs/process_helpers.h"
#include "fs/system_info.h"
#include "fs/version_info.h"
#include "gui/hint_bubble.h"
#include "gui/desktop_open.h"
#include "gui/theme.h"
#include "proc/binary.h"

namespace orvid::gui {

namespace {

std::string& open_source_page() {
    static std::string url = "https://ffmpeg.org/legal.html";
    return url;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Two overlapping sheets, drawn: symbol glyphs are missing from many fonts.
QIcon copy_icon(const QColor& ink, const QColor& paper) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(ink, 1.2));
    p.drawRect(QRectF(2.5, 1.5, 8, 9));
    p.setBrush(paper);
    p.drawRect(QRectF(5.5, 4.5, 8, 9));
    return QIcon(pm);
}

}  // namespace

std::string about_computer_id() {
    const uint64_t h = fs::get_machine_hash();
    if (h == 0) return {};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
    return buf;
}

void TAboutForm::set_open_source_url(const std::string& url) { open_source_page() = url; }
std::string TAboutForm::open_source_url() { return open_source_page(); }

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AboutForm");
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
    logo->setPixmap(style()->standardIcon(QStyle::SP_MediaPlay).pixmap(80, 80));
    outer->addWidget(logo);

    LvDetails = new QTreeWidget(this);
    LvDetails->setObjectName("LvDetails");
    LvDetails->setColumnCount(3);
    LvDetails->setHeaderHidden(true);
    LvDetails->setRootIsDecorated(false);
    LvDetails->setUniformRowHeights(true);
    LvDetails->header()->setStretchLastSection(false);
    LvDetails->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    LvDetails->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    LvDetails->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    LvDetails->header()->resizeSection(2, 28);
    LvDetails->setSelectionMode(QAbstractItemView::NoSelection);
    LvDetails->setIndentation(0);
    LvDetails->setStyleSheet("QTreeWidget::item { padding: 0px 10px 0px 4px; }");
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
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(esc, &QShortcut::activated, this, [this] { done(QDialog::Accepted); });
}

void TAboutForm::add_row(const QString& text, const QString& detail) {
    auto* item = new QTreeWidgetItem(LvDetails, {text, detail});
    item->setSizeHint(0, QSize(-1, 24));
    item->setToolTip(1, detail);
    const int row = LvDetails->indexOfTopLevelItem(item);
    auto* copy = new QToolButton(LvDetails);
    copy->setObjectName(QString("copy_%1").arg(row));
    copy->setIcon(copy_icon(palette().color(QPalette::Text), palette().color(QPalette::Base)));
    copy->setAutoRaise(true);
    copy->setToolTip(qs(base::translate("Copy")));
    LvDetails->setItemWidget(item, 2, copy);
    connect(copy, &QToolButton::clicked, this, [this, row] { copy_row(row, QCursor::pos()); });
}

void TAboutForm::fill_details() {
    if (LvDetails->topLevelItemCount() > 0) return;
    add_row("Yuq Orvid", qs(fs::get_program_version("")));
    std::vector<std::shared_ptr<proc::IBinary>> bins;
    const bool present = engine::get_engine_binaries(bins);
    add_row("ffpack", present ? "present" : "absent");
    auto version_of = [&](size_t i) -> QString {
        if (i >= bins.size() || !bins[i]) return "-";
        const std::string v = bins[i]->version();
        return v.empty() ? QString("-") : qs(v);
    };
    add_row("FFmpeg", version_of(0));
    add_row("FFprobe", version_of(1));
    add_row(qs(base::translate("computer ID")), qs(about_computer_id()));
}

void TAboutForm::showEvent(QShowEvent* e) {
    // Without a configured page the button has nothing to open.
    BtOpenSource->setVisible(!open_source_page().empty());
    fill_details();
    QDialog::showEvent(e);
}

bool TAboutForm::copy_row(int row, QPoint global) {
    auto* item = LvDetails->topLevelItem(row);
    auto* cb = QGuiApplication::clipboard();
    if (!item || !cb) return false;
    cb->setText(item->text(0) + ": " + item->text(1));
    bubble_->ShowBubble(qs(base::translate("Data copied to clipboard")), nullptr, global.x(), global.y());
    return true;
}

void TAboutForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QDialog::mousePressEvent(e);
}

}  // namespace orvid::gui
