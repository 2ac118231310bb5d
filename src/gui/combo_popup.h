// src/gui/combo_popup.h
#pragma once
#include <QComboBox>
#include <QPropertyAnimation>

namespace orvid::gui {

// The drop-down look of the combo boxes of the list rows and of the encoder
// test window: when the list opens (ComboPopup) the combo shows its expanded
// background (the dynamic property "expanded" true, for the style sheets'
// "background_expand"), its drop-down list fades in from opacity 0 to 1 in
// 0.4 s and its "ComboIcon" element, when it has one, fades out in 0.2 s;
// when the list closes (ComboClosePopup) the folded background comes back and
// the icon fades in again in 0.2 s. All fades are linear. GUI thread only.
void animate_combo_popup(QComboBox* combo);

// The fade of the drop-down list running now (nullptr when none), and the
// durations of the fades.
QPropertyAnimation* combo_popup_fade(const QComboBox* combo);
inline constexpr int kComboPopupFadeMs = 400;
inline constexpr int kComboIconFadeMs = 200;

}  // namespace orvid::gui
