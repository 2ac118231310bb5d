// src/gui/about_form.h
#pragma once
// The about window: program version, whether the engine is there and its
// versions, and the computer id; each line can be copied to the clipboard.
// GUI thread only.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <string>

namespace orvid::gui {

class THintBubble;

// The computer id shown to the user for support requests: the machine hash
// (machine-id, else board serial, else network address) as 16 upper-case
// hexadecimal digits; empty when the machine gives none.
std::string about_computer_id();

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* parent = nullptr);

    QTreeWidget* details() const { return LvDetails; }
    THintBubble* bubble() const { return bubble_; }
    QPushButton* open_source_button() const { return BtOpenSource; }
    // Copies row `row` ("text: detail") and shows the confirmation bubble at
    // the global point; false when there is no such row or no clipboard.
    bool copy_row(int row, QPoint global);
    // Fills the details when they are empty (the first show).
    void fill_details();

    // The page the "Open source" button opens (configuration).
    static void set_open_source_url(const std::string& url);
    static std::string open_source_url();

protected:
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void add_row(const QString& text, const QString& detail);
    // The logo and the copy icons in the colours of the theme in force.
    void draw_theme_art();

    QLabel* logo_ = nullptr;
    QTreeWidget* LvDetails = nullptr;
    QPushButton* BtOk;
    QPushButton* BtOpenSource;
    THintBubble* bubble_;
};

}  // namespace orvid::gui
