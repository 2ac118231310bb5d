// src/gui/combo_popup.cpp
#include "gui/combo_popup.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QStyle>

namespace orvid::gui {

namespace {

constexpr const char* kFadeName = "ComboPopupFade";

void set_expanded(QComboBox* combo, bool expanded) {
    combo->setProperty("expanded", expanded);
    // The style sheets' [expanded="true"] rules follow.
    combo->style()->unpolish(combo);
    combo->style()->polish(combo);
    combo->update();
}

void fade_icon(QComboBox* combo, double to) {
    auto* icon = combo->findChild<QWidget*>(QStringLiteral("ComboIcon"));
    if (!icon) return;
    auto* fx = qobject_cast<QGraphicsOpacityEffect*>(icon->graphicsEffect());
    if (!fx) {
        fx = new QGraphicsOpacityEffect(icon);
        fx->setOpacity(1.0);
        icon->setGraphicsEffect(fx);
    }
    auto* a = new QPropertyAnimation(fx, "opacity", icon);
    a->setDuration(kComboIconFadeMs);
    a->setEasingCurve(QEasingCurve::Linear);
    a->setEndValue(to);
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// Follows the drop-down list's window: its show is the combo's popup, its
// hide the close. The window is the combo's child: it is hidden while the
// combo is destroyed, after the combo part of it is gone, so the watch lets
// go of the combo when its destruction starts (destroyed() comes before the
// children are deleted) and never looks at it again.
class TComboPopupWatch : public QObject {
public:
    TComboPopupWatch(QComboBox* combo, QWidget* popup) : QObject(popup), combo_(combo), popup_(popup) {
        connect(combo, &QObject::destroyed, this, [this] { combo_ = nullptr; });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != popup_ || !combo_) return false;
        if (e->type() == QEvent::Show) ComboPopup();
        else if (e->type() == QEvent::Hide) ComboClosePopup();
        return false;
    }

private:
    void ComboPopup() {
        set_expanded(combo_, true);
        // Shown transparent, before the window system maps it.
        popup_->setWindowOpacity(0.0);
        if (auto* old = popup_->findChild<QPropertyAnimation*>(kFadeName)) old->stop();
        auto* a = new QPropertyAnimation(popup_, "windowOpacity", popup_);
        a->setObjectName(kFadeName);
        a->setDuration(kComboPopupFadeMs);
        a->setEasingCurve(QEasingCurve::Linear);
        a->setStartValue(0.0);
        a->setEndValue(1.0);
        a->start(QAbstractAnimation::DeleteWhenStopped);
        fade_icon(combo_, 0.0);
    }
    void ComboClosePopup() {
        if (auto* a = popup_->findChild<QPropertyAnimation*>(kFadeName)) a->stop();
        popup_->setWindowOpacity(1.0);
        set_expanded(combo_, false);
        fade_icon(combo_, 1.0);
    }

    QComboBox* combo_;  // nullptr once the combo's destruction began
    QWidget* popup_;
};

QWidget* popup_of(const QComboBox* combo) {
    // The view lives in the combo's drop-down window (made with the view).
    QAbstractItemView* view = combo ? combo->view() : nullptr;
    QWidget* w = view ? view->window() : nullptr;
    return w && w != combo->window() ? w : nullptr;
}

}  // namespace

void animate_combo_popup(QComboBox* combo) {
    QWidget* popup = popup_of(combo);
    if (!popup || popup->property("orvidComboWatch").toBool()) return;
    popup->setProperty("orvidComboWatch", true);
    combo->setProperty("expanded", false);
    popup->installEventFilter(new TComboPopupWatch(combo, popup));
}

QPropertyAnimation* combo_popup_fade(const QComboBox* combo) {
    QWidget* popup = popup_of(combo);
    return popup ? popup->findChild<QPropertyAnimation*>(kFadeName) : nullptr;
}

}  // namespace orvid::gui
