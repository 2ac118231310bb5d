// src/gui/window_placement.cpp
#include "gui/window_placement.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <algorithm>

namespace orvid::gui {

namespace {

QScreen* screen_at(const QPoint& p) {
    QScreen* s = QGuiApplication::screenAt(p);
    return s ? s : QGuiApplication::primaryScreen();
}

// The size of the window's frame around its client area (none before the
// window system has framed it).
QSize frame_extra(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    return QSize(std::max(0, frame.width() - window->width()), std::max(0, frame.height() - window->height()));
}

// The window's frame around its client area: its own once the window system
// has framed it; before that (its first show) the owner's title bar and
// borders, which the window system draws alike (the owner's bottom edge may
// hold a resize handle: its side border stands for it). None without either.
QMargins frame_margins(const QWidget* window, const QWidget* owner) {
    const auto of = [](const QWidget* w) {
        const QRect f = w->frameGeometry(), g = w->geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    };
    const QMargins own = of(window);
    if (!own.isNull() || !owner || owner == window) return own;
    const QMargins o = of(owner);
    return QMargins(o.left(), o.top(), o.right(), o.left());
}

int fit_axis(int lo, int extent, int wanted, int size) {
    if (size >= extent) return lo;
    return std::clamp(wanted, lo, lo + extent - size);
}

}  // namespace

QRect available_area_at(const QPoint& global_point) {
    QScreen* s = screen_at(global_point);
    return s ? s->availableGeometry() : QRect();
}

QRect available_area_of(const QWidget* widget) {
    if (!widget) return available_area_at(QCursor::pos());
    const QWidget* window = widget->window();
    if (QScreen* s = QGuiApplication::screenAt(window->frameGeometry().center())) return s->availableGeometry();
    if (QScreen* s = window->screen()) return s->availableGeometry();
    return available_area_at(QCursor::pos());
}

QPoint fit_into(const QRect& area, const QPoint& wanted, const QSize& size) {
    if (area.isEmpty()) return wanted;
    return QPoint(fit_axis(area.left(), area.width(), wanted.x(), size.width()),
                  fit_axis(area.top(), area.height(), wanted.y(), size.height()));
}

QSize largest_client_size(const QWidget* window, const QRect& area) {
    const QSize extra = frame_extra(window);
    return QSize(std::max(1, area.width() - extra.width()), std::max(1, area.height() - extra.height()));
}

void keep_on_screen(QWidget* window) {
    if (!window) return;
    window = window->window();
    const QRect area = available_area_of(window);
    if (area.isEmpty()) return;
    const QSize largest = largest_client_size(window, area);
    // Nor may its minimum size hold it larger (one set before the window
    // system had framed the window, its title bar not counted yet).
    if (window->minimumWidth() > largest.width() || window->minimumHeight() > largest.height())
        window->setMinimumSize(window->minimumSize().boundedTo(largest));
    if (window->width() > largest.width() || window->height() > largest.height())
        window->resize(window->size().boundedTo(largest));
    const QSize frame = window->size() + frame_extra(window);
    const QPoint at = fit_into(area, window->frameGeometry().topLeft(), frame);
    if (at != window->frameGeometry().topLeft()) window->move(at);
}

void center_window(QWidget* window, const QWidget* owner) {
    if (!window) return;
    window = window->window();
    const QWidget* own = owner ? owner->window() : nullptr;
    QRect target;
    if (own && own != window && own->isVisible())
        target = own->frameGeometry();
    else
        target = available_area_at(own && own != window ? own->frameGeometry().center() : QCursor::pos());
    if (target.isEmpty()) return;
    // The client area is placed: a position that includes the frame means
    // the client's own until the window system has framed the window, so a
    // window shown a second time would come up elsewhere than the first.
    const QMargins m = frame_margins(window, own && own->isVisible() ? own : nullptr);
    const QSize frame = window->size().grownBy(m);
    const QPoint frame_at(target.x() + (target.width() - frame.width()) / 2,
                          target.y() + (target.height() - frame.height()) / 2);
    window->setGeometry(QRect(frame_at + QPoint(m.left(), m.top()), window->size()));
    keep_on_screen(window);
}

namespace {

class TWindowPlacer : public QObject {
public:
    TWindowPlacer(QWidget* window, std::function<QWidget*()> owner, bool each)
        : QObject(window), window_(window), owner_(std::move(owner)), each_(each) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != window_) return false;
        if (e->type() == QEvent::Show) {
            // Before the window system maps it: it appears where it belongs.
            if (!placed_ || each_) {
                placed_ = true;
                center_window(window_, owner_ ? owner_() : nullptr);
            } else {
                keep_on_screen(window_);
            }
            frame_ = frame_extra(window_);
        } else if ((e->type() == QEvent::Resize || e->type() == QEvent::Move || e->type() == QEvent::Paint) &&
                   window_->isVisible() && !busy_) {
            // After each resize, and once the window system has framed the
            // window (which is known by the time it is first painted, and
            // need not move it): its title bar and borders must fit too.
            const QSize frame = frame_extra(window_);
            if (e->type() != QEvent::Resize && frame == frame_) return false;
            frame_ = frame;
            if (e->type() == QEvent::Paint) {
                // Not while it paints.
                QMetaObject::invokeMethod(this, [this] { keep(); }, Qt::QueuedConnection);
                return false;
            }
            keep();
        }
        return false;
    }

private:
    void keep() {
        busy_ = true;
        keep_on_screen(window_);
        busy_ = false;
    }

    QWidget* window_;
    std::function<QWidget*()> owner_;
    bool each_;
    bool placed_ = false;
    bool busy_ = false;
    QSize frame_;  // the frame's size around the client when last kept on screen
};

}  // namespace

void place_when_shown(QWidget* window, std::function<QWidget*()> owner, bool center_each_show) {
    if (!window) return;
    window->installEventFilter(new TWindowPlacer(window, std::move(owner), center_each_show));
}

}  // namespace orvid::gui
