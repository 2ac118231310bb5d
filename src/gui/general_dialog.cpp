// src/gui/general_dialog.cpp
#include "gui/general_dialog.h"

#include <QCloseEvent>
#include <QFrame>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/core_interfaces.h"
#include "base/html.h"
#include "fs/process_helpers.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "log/log_module.h"

namespace orvid::gui {

namespace {
// Builds a frameless message window once and refills it for each show. present() scales the form,
// measures the HTML body to find the height, rebuilds the buttons and then either blocks in exec()
// or shows the window and returns. An answer, whether from a click or from the countdown clicking
// its button, goes through InternalDoClick to finish, which hides the window and hands the result
// on. The completion is stored only for modeless shows; a modal show passes its result back
// through exec(). The countdown fields must be set before the buttons are built, because the
// captions show the remaining seconds.
constexpr int kMinContentHeight = 128;
constexpr int kBottomBarHeight = 34;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void open_log_files() {
    std::vector<std::string> files;
    log::log_dispatchers_filelist(files);
    for (const auto& f : files) fs::show_in_explorer(f);
}
}  // namespace

// Names are compared without regard to case, and the first match decides even when its value is
// bad. The whole text must be a number that fits an int: "12" gives 12, while "12x", "abc" and an
// empty value give 0, which InternalDoClick treats as no answer.
int TDialogButtonDef::modal_result() const {
    for (const auto& [name, value] : props) {
        if (lower_ascii(name) != "modalresult") continue;
        try {
            size_t used = 0;
            const int r = std::stoi(value, &used);
            return used == value.size() ? r : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// Lays out title, body and bottom bar from top to bottom with sizes for factor 1; present()
// rescales them. Until the first present() the form has its design size and no buttons.
TGeneralDialog::TGeneralDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), open_log_(open_log_files) {
    setObjectName(QStringLiteral("GeneralDialog"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The size comes from the measured body, not from the layout's hints.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    layout_root_ = new QFrame(this);
    layout_root_->setObjectName(QStringLiteral("MainPanel"));
    set_style_lookup(layout_root_, QStringLiteral("InnerFramestyle"));
    outer->addWidget(layout_root_);

    auto* col = new QVBoxLayout(layout_root_);
    col->setContentsMargins(0, 0, 0, 10);
    col->setSpacing(0);
    // The room around the title and the body is their layouts': a label's
    // own contents margins are lost when a style sheet polishes it while it
    // is narrower than they are (a dialog not shown yet, at a large scale).
    ht_title_ = new TCSSLookupHtLabel(layout_root_);
    ht_title_->setObjectName(QStringLiteral("HtTitle"));
    ht_title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* title_box = new QVBoxLayout();
    title_box->setContentsMargins(40, 10, 40, 0);
    title_box->addWidget(ht_title_);
    col->addLayout(title_box);
    ht_content_ = new TCSSLookupHtLabel(layout_root_);
    ht_content_->setObjectName(QStringLiteral("HtContent"));
    ht_content_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    ht_content_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    ht_content_->setOpenExternalLinks(true);
    auto* content_box = new QVBoxLayout();
    content_box->setContentsMargins(20, 5, 20, 0);
    content_box->addWidget(ht_content_);
    // The stretch of 1 gives spare height to the body, so the bottom bar stays at the lower edge.
    col->addLayout(content_box, 1);

    auto* bottom = new QWidget(layout_root_);
    bottom->setObjectName(QStringLiteral("LayoutBottom"));
    bottom->setFixedHeight(kBottomBarHeight);
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(10, 0, 10, 0);
    checkbox_row_ = new QWidget(bottom);
    checkbox_row_->setObjectName(QStringLiteral("LayoutcheckboxAlways"));
    auto* crow = new QHBoxLayout(checkbox_row_);
    crow->setContentsMargins(0, 0, 0, 0);
    check_always_ = new QCheckBox(checkbox_row_);
    check_always_->setObjectName(QStringLiteral("CheckBoxAlwayz"));
    label_always_ = new QLabel(QString::fromStdString(base::translate("Remember my choice")), checkbox_row_);
    label_always_->setObjectName(QStringLiteral("LabelAlways"));
    set_style_lookup(label_always_, QStringLiteral("LabelStyleCountDown"));
    crow->addWidget(check_always_);
    crow->addWidget(label_always_);
    row->addWidget(checkbox_row_);
    // Pushes the buttons to the right edge, whether or not the checkbox row is visible.
    row->addStretch(1);
    buttons_box_ = new QWidget(bottom);
    buttons_box_->setObjectName(QStringLiteral("ButtonsLayout"));
    buttons_lay_ = new QHBoxLayout(buttons_box_);
    buttons_lay_->setContentsMargins(0, 0, 0, 0);
    buttons_lay_->setSpacing(10);
    row->addWidget(buttons_box_);
    col->addWidget(bottom);

    auto_timer_.setInterval(1000);
    connect(&auto_timer_, &QTimer::timeout, this, &TGeneralDialog::AutoResultTimerTimer);
    resize(kDesignWidth, kDesignHeight);
}

// Looks at direct children only, so widgets nested inside a button are not taken for dialog
// buttons. The returned list is a separate one, which lets build_buttons delete the buttons while
// walking it.
QList<QPushButton*> TGeneralDialog::buttons() const {
    return buttons_box_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
}

int TGeneralDialog::present(const TGeneralDialogRequest& req, std::function<void(int)> completion) {
    // At the request's factor: the fonts and fixed sizes follow it (the
    // window scale gave the form the same one), the size is the design size
    // at that factor, never scaled twice.
    const double sx = req.scale_x > 0 ? req.scale_x : 1, sy = req.scale_y > 0 ? req.scale_y : 1;
    // Both sides are compared as float: a factor such as 1.1 differs between double and float, so
    // comparing it unconverted would rescale the form on every show.
    if (static_cast<float>(sx) != form_scale(this)) scale_form(this, static_cast<float>(sx));
    const int width_now = static_cast<int>(std::lround(kDesignWidth * sx));
    scale_x_ = sx;
    scale_y_ = sy;

    // Body, measured at the label's design width.
    const std::string body = req.body ? base::html_element(*req.body, "p", "diagcontent") : std::string();
    ht_content_->setHTMLText(QString::fromStdString(body));
    QTextDocument doc;
    // Measured in the label's font at factor 1: the result is scaled below.
    QFont font = ht_content_->font();
    // At factor 1.5 a 15 point font is measured as 10 points. A font sized in pixels reports a
    // point size of -1 and is left as it is.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() / form_scale(this));
    doc.setDefaultFont(font);
    // Must come before setHtml, since a default style sheet only affects HTML set after it.
    doc.setDefaultStyleSheet(ht_content_->Styles());
    doc.setHtml(QString::fromStdString(body));
    // The 40 matches the body layout's side margins of 20 each. At factor 1.5 the width is 666,
    // and 666 / 1.5 - 40 gives 404, the same wrapping width as at factor 1.
    const int content_width = static_cast<int>(std::lround(width_now / sx)) - 40;
    doc.setTextWidth(content_width);
    // A short body still gets the minimum: 128 + 60 makes 188 pixels at factor 1 and 282 at 1.5. A
    // body 200 high gives 200 + 20 + 60 = 280 at factor 1.
    const int label_height = std::max(static_cast<int>(std::ceil(doc.size().height())) + 20, kMinContentHeight);
    const int height_now = static_cast<int>(std::lround((label_height + 60) * sy));

    ht_title_->setHTMLText(
        req.title ? QString::fromStdString(base::html_element(*req.title, "H1", "diagtitle")) : QString());

    auto_result_ = req.auto_result;
    auto_delay_ = req.auto_result ? req.auto_delay : 0;
    checkbox_row_->hide();
    // The form is reused, so a tick left from the previous show would otherwise store this show's
    // answer.
    check_always_->setChecked(false);
    build_buttons(req.buttons);
    resize(width_now, height_now);
    // Clears the previous answer, so that closing the window without a button reports 0.
    setResult(0);
    if (auto_result_ != 0)
        auto_timer_.start();
    else
        auto_timer_.stop();

    if (req.modal) {
        // With no stored completion, neither finish nor closeEvent can run it; it is called once
        // below, after exec() has returned.
        completion_ = nullptr;
        const int r = exec();
        if (completion) completion(r);
        return r;
    }
    completion_ = std::move(completion);
    show();
    raise();
    return -1;
}

// Replaces the old buttons with one per record. A record that throws is dropped without stopping
// the rest, and its index is still used up, so "buttonIndex" is the position in the records. If
// several buttons carry the automatic result, the last one shows the countdown.
void TGeneralDialog::build_buttons(const std::vector<TDialogButtonDef>& button_recs) {
    buttons_box_->setUpdatesEnabled(false);
    for (QPushButton* b : buttons()) delete b;
    auto_button_ = nullptr;
    int i = 0;
    for (const auto& rec : button_recs) {
        auto* b = new QPushButton(buttons_box_);
        // A button made now takes the dialog's scaled font: under a style
        // sheet a new child does not inherit it.
        b->setFont(buttons_box_->font());
        try {
            QString caption = QString::fromStdString(rec.caption);
            b->setProperty("modalresult", rec.modal_result());
            if (auto_result_ != 0 && rec.modal_result() == auto_result_) {
                auto_button_ = b;
                // Kept without the counter, so each tick can append a fresh number: "OK" becomes
                // "OK(10)", then "OK(9)".
                auto_caption_ = caption;
                caption += QStringLiteral("(%1)").arg(auto_delay_);
            }
            const int text_w = b->fontMetrics().horizontalAdvance(caption) + 20;
            b->setMinimumWidth(std::max(b->sizeHint().width(), text_w));
            b->setText(caption);
            // The bar's scaled height less 6: 28 pixels at factor 1, 45 at 1.5.
            b->setFixedHeight(static_cast<int>(std::lround(kBottomBarHeight * scale_y_)) - 6);
            for (const auto& [name, value] : rec.props) {
                const std::string key = lower_ascii(name);
                const QString v = QString::fromStdString(value);
                if (key == "modalresult") continue;
                if (key == "stylelookup") {
                    set_style_lookup(b, v);
                } else if (key == "hint") {
                    b->setToolTip(v);
                } else {
                    // Unlike the keys above, a Qt property name must match in case. The value is
                    // written as a string, which Qt converts to the property's type where it can.
                    const int idx = b->metaObject()->indexOfProperty(name.c_str());
                    // A property that cannot be set is skipped.
                    if (idx >= 0 && b->metaObject()->property(idx).isWritable())
                        b->metaObject()->property(idx).write(b, QVariant(v));
                }
            }
            b->setProperty("buttonIndex", i);
            b->setDefault(i == 0);
            // Keeps a focused button from taking over the default role, so Enter stays with the
            // first record's button.
            b->setAutoDefault(false);
            connect(b, &QPushButton::clicked, this, [this, b] { InternalDoClick(b); });
            buttons_lay_->addWidget(b);
        } catch (const std::exception&) {
            if (auto_button_.data() == b) auto_button_ = nullptr;
            delete b;
        }
        ++i;
    }
    buttons_box_->setUpdatesEnabled(true);
}

// A result of 0 leaves the dialog open, and so does the log button, which does not stop a running
// countdown either. The remember handler runs before finish, while the option it writes to is
// still held by the caller.
void TGeneralDialog::InternalDoClick(QPushButton* button) {
    if (!button) return;
    const int r = button->property("modalresult").toInt();
    if (r == 0) return;
    if (r == kOpenLog) {
        if (open_log_) open_log_();
        return;
    }
    if (check_always_->isChecked() && remember_) remember_(r);
    finish(r);
}

void TGeneralDialog::finish(int result) {
    auto_timer_.stop();
    auto_button_ = nullptr;
    // Moved to a local first, since the completion may call present() and store a new one. With
    // the member empty, a close event during done() finds nothing to run, so the answer is
    // delivered once.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    // Hidden before the completion runs: it may show the next dialog at once.
    done(result);
    if (completion) completion(result);
}

// With a delay of 3 the ticks show 2, then 1, and the third clicks the button, so the answer comes
// after three seconds. A delay of 0 answers on the first tick. Without a button for the automatic
// result the timer just stops.
void TGeneralDialog::AutoResultTimerTimer() {
    if (!auto_button_) {
        auto_timer_.stop();
        return;
    }
    const unsigned was = auto_delay_;
    if (auto_delay_ > 0) --auto_delay_;
    if (was <= 1) {
        auto_timer_.stop();
        auto_button_->click();
        return;
    }
    auto_button_->setText(auto_caption_ + QStringLiteral("(%1)").arg(auto_delay_));
}

void TGeneralDialog::closeEvent(QCloseEvent* e) {
    auto_timer_.stop();
    if (completion_) {
        auto completion = std::move(completion_);
        completion_ = nullptr;
        // The base class goes first, so the window is hidden and result() settled before the
        // completion runs; an unanswered dialog reports 0.
        QDialog::closeEvent(e);
        completion(result());
        return;
    }
    QDialog::closeEvent(e);
}

void TGeneralDialog::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        dragging_ = true;
        // The grab point relative to the window: pressed at (500, 300) with the window at (400,
        // 250) it is (100, 50), so a move to (520, 310) puts the window at (420, 260).
        drag_from_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(e);
}

void TGeneralDialog::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_ && (e->buttons() & Qt::LeftButton))
        move(e->globalPosition().toPoint() - drag_from_);
    else
        dragging_ = false;
    QDialog::mouseMoveEvent(e);
}

}  // namespace orvid::gui
