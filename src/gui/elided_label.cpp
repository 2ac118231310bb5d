// src/gui/elided_label.cpp
#include "gui/elided_label.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace orvid::gui {

// Draws one line of plain text cut to the label's current width. shown_text() makes the cut, and
// both the painting and elided() go by it, so the tool tip appears just when the drawn text is
// short.
TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize TElidedLabel::minimumSizeHint() const {
    // Empty, it leaves its room to its neighbours.
    if (text().isEmpty()) return {0, QLabel::minimumSizeHint().height()};
    const QMargins m = contentsMargins();
    const QFontMetrics fm = fontMetrics();
    // With an average character of 7 pixels, an ellipsis of 12 and no margins, the least width is
    // 4 * 7 + 12 = 40.
    const int w = 4 * fm.averageCharWidth() + fm.horizontalAdvance(QChar(0x2026)) + m.left() + m.right() + 2 * margin();
    return {w, QLabel::minimumSizeHint().height()};
}

QString TElidedLabel::shown_text() const {
    const int room = contentsRect().width() - 2 * margin();
    // The margins can exceed a very narrow label; the room is then taken as 0, not as a negative
    // width.
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, room));
}

bool TElidedLabel::elided() const { return shown_text() != text(); }

void TElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown_text(),
                          foregroundRole());
}

bool TElidedLabel::event(QEvent* e) {
    // The whole text as the tool tip while it is cut (unless the owner gave
    // a tip of its own).
    if (e->type() == QEvent::ToolTip && toolTip().isEmpty() && elided()) {
        QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(e);
}

}  // namespace orvid::gui
