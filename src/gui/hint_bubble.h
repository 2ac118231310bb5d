// src/gui/hint_bubble.h
#pragma once
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace orvid::gui {

// The one speech bubble of the program for short hints. It stays up for
// clamp(text length / 6, 4, 20) seconds and fades out during its last second.
// It stands over the window it speaks for, where files may be dropped: a
// drag that the window system gives to the bubble goes on to that window as
// if the bubble were not there (a file dropped on a refusal's bubble gets its
// own answer). Its window takes the panel's rounded shape: the corners show
// what lies behind it, in either theme and at any factor. The clock (seconds, monotonic) can be replaced for tests;
// tick() is what the fade timer runs. GUI thread only.
class THintBubble : public QWidget {
    Q_OBJECT
public:
    explicit THintBubble(QWidget* parent = nullptr);

    // Shows txt: with a source control, centred on it and moved by the offsets;
    // without, at the screen point (h_offset - width / 4, v_offset - height).
    // A bubble open for another control is closed first.
    void ShowBubble(const QString& txt, QWidget* source, double h_offset, double v_offset);

    double duration() const { return duration_; }
    QString text() const { return panel_->text(); }
    QWidget* target() const { return target_.data(); }
    // Opacity for the time now: clamp(duration - seconds open, 0, 1); the
    // bubble closes at 0.
    void tick();
    // How many times the bubble was closed to be reopened at another control.
    int reopen_count() const { return reopen_count_; }

    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
    static double bubble_duration(const QString& txt);

protected:
    // The drags given to the bubble's window are passed on (pass_drag).
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    // Hands a drag event of the bubble's window to the window the bubble
    // points into, at the same point on the screen, and answers as that
    // window answered; a point outside it is refused.
    void pass_drag(QEvent* e);
    // Cuts the window to the shape the panel draws, over the panel's fill.
    void reshape();

    QLabel* panel_;
    QTimer fade_;
    QPointer<QWidget> target_;
    std::function<double()> clock_;
    double opened_at_ = 0;
    double duration_ = 0;
    int reopen_count_ = 0;
};

}  // namespace orvid::gui
