// src/gui/hint_bubble.cpp
#include "gui/hint_bubble.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>

#include "gui/theme.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"

namespace orvid::gui {

namespace {
constexpr int kDesignMargin = 10;

double monotonic_seconds() {
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}
}  // namespace

THintBubble::THintBubble(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint), panel_(new QLabel(this)), clock_(monotonic_seconds) {
    setObjectName(QStringLiteral("PopupBubble"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setObjectName(QStringLiteral("PnlBubble"));
    panel_->setWordWrap(true);
    // Hints carry names and channels typed by people: never markup.
    panel_->setTextFormat(Qt::PlainText);
    panel_->setMargin(kDesignMargin);
    panel_->setMaximumWidth(320);
    // It takes the factor of the window it points into each time it opens.
    set_own_scale(this);
    set_style_lookup(panel_, QStringLiteral("Phylactere"));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(panel_);
    panel_->installEventFilter(this);
    fade_.setInterval(50);
    connect(&fade_, &QTimer::timeout, this, &THintBubble::tick);
}

// The theme draws the panel with rounded corners; the bubble's window is a
// rectangle. Its shape is cut to what the panel draws, so that the corners
// show what lies behind the bubble: a mask, which the window system honours
// with or without a compositor (a translucent window needs one, and shows
// black corners without). The pixels the panel's edge only partly covers
// are kept when half covered, over the panel's own fill, never over the
// window's default colour.
void THintBubble::reshape() {
    if (size().isEmpty()) return;
    QPalette p = palette();
    const QColor fill = panel_->palette().color(panel_->backgroundRole());
    if (p.color(QPalette::Window) != fill) {
        p.setColor(QPalette::Window, fill);
        setPalette(p);
    }
    QImage drawn(size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    panel_->render(&drawn, panel_->pos(), QRegion(), QWidget::DrawChildren);
    QRegion shape;
    for (int y = 0; y < drawn.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        for (int x = 0; x < drawn.width();) {
            if (qAlpha(line[x]) < 128) {
                ++x;
                continue;
            }
            const int from = x;
            while (x < drawn.width() && qAlpha(line[x]) >= 128) ++x;
            shape += QRect(from, y, x - from, 1);
        }
    }
    // A panel that draws no background of its own keeps the whole window.
    if (shape.isEmpty() || shape == QRegion(rect()))
        clearMask();
    else
        setMask(shape);
}

double THintBubble::bubble_duration(const QString& txt) { return std::clamp(txt.size() / 6.0, 4.0, 20.0); }

void THintBubble::ShowBubble(const QString& txt, QWidget* source, double h_offset, double v_offset) {
    if (isVisible() && target_.data() != source) {
        hide();
        fade_.stop();
        ++reopen_count_;
    }
    // At the factor of the window it points into (the start screen's bubble
    // also speaks for the main window and its rows).
    scale_qt_dialog(this, source ? source : parentWidget());
    panel_->setMargin(static_cast<int>(std::lround(kDesignMargin * form_scale(this))));
    panel_->setText(txt);
    opened_at_ = clock_();
    duration_ = bubble_duration(txt);
    target_ = source;
    adjustSize();
    reshape();
    QPoint at;
    if (source) {
        const QPoint centre = source->mapToGlobal(source->rect().center());
        at = QPoint(centre.x() - width() / 2 + static_cast<int>(h_offset),
                    centre.y() - height() / 2 + static_cast<int>(v_offset));
    } else {
        at = QPoint(static_cast<int>(h_offset - width() / 4.0), static_cast<int>(v_offset - height()));
    }
    // Never cut at the screen's edge: the bubble moves inside the screen
    // that holds the point it was meant for.
    move(fit_into(available_area_at(at + rect().center()), at, size()));
    setWindowOpacity(1.0);
    show();
    if (QWindow* w = windowHandle()) w->installEventFilter(this);
    fade_.start();
}

void THintBubble::tick() {
    const double left = duration_ - (clock_() - opened_at_);
    const double opacity = std::clamp(left, 0.0, 1.0);
    setWindowOpacity(opacity);
    if (opacity <= 0) {
        fade_.stop();
        hide();
        target_ = nullptr;
    }
}

// The window system gives a drag to the topmost window under the pointer,
// which is the bubble's while it shows. Its events go on, before any control
// of the bubble sees them, to the window beneath as the window system would
// have sent them there (enter, moves, then the drop or a leave): that
// window's own routing picks the control that takes them.
bool THintBubble::eventFilter(QObject* o, QEvent* e) {
    // A theme switched while the bubble shows redraws its panel.
    if (o == panel_ && (e->type() == QEvent::StyleChange || e->type() == QEvent::Resize) && isVisible())
        reshape();
    if (o == windowHandle()) {
        switch (e->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::DragLeave:
            case QEvent::Drop:
                pass_drag(e);
                return true;
            default:
                break;
        }
    }
    return QWidget::eventFilter(o, e);
}

void THintBubble::pass_drag(QEvent* e) {
    QWidget* under = target_ ? target_->window() : parentWidget() ? parentWidget()->window() : nullptr;
    QWindow* beneath = under && under != this && under->isVisible() ? under->windowHandle() : nullptr;
    if (e->type() == QEvent::DragLeave) {
        if (beneath) {
            QDragLeaveEvent passed;
            QCoreApplication::sendEvent(beneath, &passed);
        }
        return;
    }
    auto* drag = static_cast<QDropEvent*>(e);
    if (!beneath) {
        drag->ignore();
        return;
    }
    const QPoint at = beneath->mapFromGlobal(windowHandle()->mapToGlobal(drag->position().toPoint()));
    if (!QRect(QPoint(), beneath->size()).contains(at)) {
        // Off the window (a bubble kept inside the screen may stick out of
        // it): refused there, and a drag passed on before leaves it.
        QDragLeaveEvent passed;
        QCoreApplication::sendEvent(beneath, &passed);
        drag->ignore();
        return;
    }
    std::unique_ptr<QDropEvent> passed;
    if (e->type() == QEvent::DragEnter)
        passed = std::make_unique<QDragEnterEvent>(at, drag->possibleActions(), drag->mimeData(), drag->buttons(),
                                                   drag->modifiers());
    else if (e->type() == QEvent::DragMove)
        passed = std::make_unique<QDragMoveEvent>(at, drag->possibleActions(), drag->mimeData(), drag->buttons(),
                                                  drag->modifiers());
    else
        passed = std::make_unique<QDropEvent>(QPointF(at), drag->possibleActions(), drag->mimeData(),
                                              drag->buttons(), drag->modifiers());
    passed->setDropAction(drag->dropAction());
    passed->setAccepted(drag->isAccepted());
    QCoreApplication::sendEvent(beneath, passed.get());
    drag->setDropAction(passed->dropAction());
    drag->setAccepted(passed->isAccepted());
}

}  // namespace orvid::gui
