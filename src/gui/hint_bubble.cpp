// src/gui/hint_bubble.cpp
#include "gui/hint_bubble.h"

#include <QElapsedTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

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
    fade_.setInterval(50);
    connect(&fade_, &QTimer::timeout, this, &THintBubble::tick);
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

}  // namespace orvid::gui
