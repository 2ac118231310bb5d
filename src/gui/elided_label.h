// src/gui/elided_label.h
#pragma once
// A one-line label that gives way in a narrow window: it asks for its whole
// text but takes less, and then draws as much as fits followed by "…", the
// whole text being its tool tip. A plain QLabel would hold its whole text's
// width as its minimum, so that a narrow window draws it over its
// neighbours. GUI thread only.
#include <QLabel>

namespace orvid::gui {

class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TElidedLabel(QWidget* parent = nullptr);

    // Room for a few characters and the ellipsis; none while empty.
    QSize minimumSizeHint() const override;
    // Whether the text drawn is shortened at the label's width.
    bool elided() const;
    // The text as drawn at the label's width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool event(QEvent* e) override;
};

}  // namespace orvid::gui
