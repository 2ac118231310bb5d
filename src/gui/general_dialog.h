// src/gui/general_dialog.h
#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/html_label.h"

namespace orvid::gui {

// One button of a dialog: its caption and its properties by name, as a button
// script gives them ("modalresult", "StyleLookup", "hint", or any writable Qt
// property of a push button).
struct TDialogButtonDef {
    std::string caption;
    std::vector<std::pair<std::string, std::string>> props;
    // The integer value of the first "modalresult" property (0 without one).
    int modal_result() const;
};

// What one show of the dialog presents.
struct TGeneralDialogRequest {
    std::optional<std::string> title;  // HTML; outside text in it must be escaped
    std::optional<std::string> body;   // HTML
    double scale_x = 1, scale_y = 1;
    std::vector<TDialogButtonDef> buttons;
    int auto_result = 0;       // modal result answered automatically (0: none)
    unsigned auto_delay = 0;   // seconds before it
    bool modal = false;
};

// The general message dialog: an HTML title and body, buttons built from
// button records, an optional automatic answer counted down on its button,
// and the "Open log" button (modal result 52) that shows the log files and
// keeps the dialog open. One instance is reused for every show. GUI thread
// only.
class TGeneralDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 444;
    static constexpr int kDesignHeight = 136;
    static constexpr int kOpenLog = 52;

    explicit TGeneralDialog(QWidget* parent = nullptr);

    // Shows the request. Modal: runs until a button answers and returns the
    // answer after calling completion with it. Modeless: returns -1 at once;
    // completion runs with the answer when a button (or the countdown)
    // answers or the dialog is closed.
    int present(const TGeneralDialogRequest& req, std::function<void(int)> completion);

    // Shows each log file in the file manager (replaceable for tests).
    void set_open_log_handler(std::function<void()> h) { open_log_ = std::move(h); }
    // Called with the answer when "Remember my choice" is ticked.
    void set_remember_handler(std::function<void(int)> h) { remember_ = std::move(h); }

    // The form's parts, by the names the styles and tests use.
    TCSSLookupHtLabel* HtTitle() const { return ht_title_; }
    TCSSLookupHtLabel* HtContent() const { return ht_content_; }
    QWidget* ButtonsLayout() const { return buttons_box_; }
    QCheckBox* CheckBoxAlwayz() const { return check_always_; }
    QTimer& AutoResultTimer() { return auto_timer_; }
    QList<QPushButton*> buttons() const;
    QPushButton* auto_button() const { return auto_button_.data(); }

    // One second of the automatic answer's countdown (what the timer runs).
    void AutoResultTimerTimer();
    // The answer of a generated button.
    void InternalDoClick(QPushButton* button);

protected:
    void closeEvent(QCloseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;

private:
    void build_buttons(const std::vector<TDialogButtonDef>& button_recs);
    void finish(int result);

    QWidget* layout_root_;
    TCSSLookupHtLabel* ht_title_;
    TCSSLookupHtLabel* ht_content_;
    QWidget* checkbox_row_;
    QCheckBox* check_always_;
    QLabel* label_always_;
    QWidget* buttons_box_;
    QHBoxLayout* buttons_lay_;
    QTimer auto_timer_;
    QPointer<QPushButton> auto_button_;
    QString auto_caption_;
    int auto_result_ = 0;
    unsigned auto_delay_ = 0;
    double scale_x_ = 1, scale_y_ = 1;
    std::function<void(int)> completion_;
    std::function<void()> open_log_;
    std::function<void(int)> remember_;
    QPoint drag_from_;
    bool dragging_ = false;
};

}  // namespace orvid::gui
