// src/gui/theme.cpp
#include "gui/theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QFocusEvent>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QVariant>
#include <cmath>
#include <functional>

#include "gui/focus_ring.h"
#include "gui/html_label.h"
#include "gui/scaled_style.h"
#include "gui/window_scale.h"
#include "gui/wheel_guard.h"

namespace orvid::gui {

namespace {

constexpr const char* kFocusVisible = "focusVisible";

constexpr TThemeColours kLight{
    .window = "#f4f6f8", .panel = "#dfe5eb", .base = "#ffffff", .row = "#ffffff", .row_border = "#c3ccd5",
    .edit_bg = "#f4f6f8", .text = "#1d2733", .muted = "#4d5b69", .status = "#4d5b69", .dim = "#5f6b78",
    .button = "#e3e8ed", .button_hover = "#d2dae2", .midlight = "#d2dae2", .mid = "#8a96a3",
    .highlight = "#3b6ea5", .link = "#2b5687", .focus = "#b45309", .disabled_fill = "#e9edf1",
    .disabled_text = "#a3adb8", .disabled_border = "#b8c1ca", .bubble = "#fffbe6", .bubble_text = "#1d2733",
    .bubble_border = "#b59f3b", .progress = "rgba(59, 143, 217, 70)", .bar_chunk = "#c9dcf0",
    .edge = "#798796"};
constexpr TThemeColours kDark{
    .window = "#1b1e23", .panel = "#14171b", .base = "#14171b", .row = "#262b33", .row_border = "#3c4450",
    .edit_bg = "#1f2329", .text = "#eef1f4", .muted = "#b8c0c8", .status = "#f5deb3", .dim = "#9aa4ae",
    .button = "#3a414b", .button_hover = "#4a525e", .midlight = "#3a414b", .mid = "#56606b",
    .highlight = "#2f6db0", .link = "#7fb0e6", .focus = "#fbbf24", .disabled_fill = "#2a2f36",
    .disabled_text = "#5c6570", .disabled_border = "#4a525e", .bubble = "#3b3a30", .bubble_text = "#f5deb3",
    .bubble_border = "#a89a5a", .progress = "rgba(80, 160, 235, 80)", .bar_chunk = "#2a4868",
    .edge = "#677380"};

// Replaces each "@name" of the sheet with the theme's colour of that name,
// longest names first so that "@button_hover" is not taken for "@button".
QString fill_colours(QString s, const TThemeColours& c) {
    const std::pair<const char*, const char*> names[] = {
        {"@button_hover", c.button_hover},   {"@disabled_border", c.disabled_border},
        {"@disabled_fill", c.disabled_fill}, {"@disabled_text", c.disabled_text},
        {"@bubble_border", c.bubble_border}, {"@bubble_text", c.bubble_text},
        {"@row_border", c.row_border},       {"@bar_chunk", c.bar_chunk},
        {"@highlight", c.highlight},         {"@midlight", c.midlight},
        {"@progress", c.progress},           {"@edit_bg", c.edit_bg},
        {"@window", c.window},               {"@button", c.button},
        {"@bubble", c.bubble},               {"@status", c.status},
        {"@panel", c.panel},                 {"@muted", c.muted},
        {"@focus", c.focus},                 {"@base", c.base},
        {"@text", c.text},                   {"@link", c.link},
        {"@row", c.row},                     {"@mid", c.mid},
        {"@dim", c.dim},                     {"@edge", c.edge},
    };
    for (const auto& [k, v] : names) s.replace(QLatin1String(k), QLatin1String(v));
    return s;
}

// The colours go into the sheet itself: a widget under a style sheet takes
// its colours from the sheet, not from a palette. The form carries the
// property "orvidTheme"; popups (menus, drop-down lists) are windows of
// their own and are reached through their type, and so are Qt's own dialogs
// opened over a form (the file dialog): their labels take the sheet's text
// colour, so their background must be the sheet's too. A drop-down list's
// items are drawn as its combo's menu items: a choice that cannot be taken
// takes the disabled colour through the combo's ::item, whatever colour the
// list gives the others. Scroll bars take
// the sheet's colours as well: the style's own are light grey whatever the
// palette says. So do tool buttons (the task information window's "..."
// beside a file, the about window's copy buttons): put into a list after
// the sheet was applied, they keep the application's light palette and
// would draw black on the dark rows.
QString base_sheet(const TThemeColours& c) {
    QString s = QStringLiteral(R"(
QWidget[orvidTheme], QDialog { background-color: @window; color: @text; }
QWidget#SplashForm { background-color: transparent; }
QWidget[windowEdge="true"] { background-color: @window; border: 1px solid @edge; border-radius: 8px; }
QLabel, QCheckBox, QRadioButton, QGroupBox { color: @text; }
QTreeView, QListView, QTableView, QTextEdit, QPlainTextEdit {
  background-color: @base; color: @text; border: 1px solid @mid;
  selection-background-color: @highlight; selection-color: #ffffff; }
QLineEdit, QComboBox { background-color: @base; color: @text; border: 1px solid @mid;
  border-radius: 3px; padding: 2px 4px; selection-background-color: @highlight; selection-color: #ffffff; }
QSpinBox, QDoubleSpinBox { background-color: @base; color: @text;
  selection-background-color: @highlight; selection-color: #ffffff; }
QComboBox QAbstractItemView { background-color: @base; color: @text; border: 1px solid @mid;
  selection-background-color: @highlight; selection-color: #ffffff; }
QComboBox::item:disabled { color: @dim; }
QComboBox::drop-down { width: 16px; }
QHeaderView { background-color: @button; }
QHeaderView::section { background-color: @button; color: @text; border: 0px; padding: 2px 4px; }
QTabWidget::pane { border: 1px solid @mid; }
QTabBar::tab { background-color: @button; color: @text; border: 1px solid @mid; padding: 3px 10px; }
QTabBar::tab:selected { background-color: @base; }
QToolTip { background-color: @base; color: @text; border: 1px solid @mid; padding: 2px; }
QMenu { background-color: @window; color: @text; border: 1px solid @mid; }
QMenu::item { padding: 4px 24px 4px 14px; }
QMenu::item:selected { background-color: @highlight; color: #ffffff; }
QMenu::item:disabled { color: @dim; }
QMenu::separator { height: 1px; background-color: @mid; margin: 3px 8px; }
QScrollBar:vertical { background-color: @base; border: none; width: 12px; margin: 0px; }
QScrollBar:horizontal { background-color: @base; border: none; height: 12px; margin: 0px; }
QScrollBar::handle { background-color: @mid; border-radius: 4px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background-color: @muted; }
QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QToolButton { background-color: transparent; color: @text; border: 1px solid transparent; border-radius: 3px; }
QToolButton:hover { background-color: @button; border: 1px solid @mid; }
QToolButton:pressed { background-color: @mid; }
QToolButton:disabled { color: @dim; }
QLabel:disabled, QCheckBox:disabled { color: @dim; }
QComboBox:disabled, QLineEdit:disabled { color: @dim; }
)");
    return fill_colours(s, c);
}

// A progress bar's text (the log viewer's report-tool line) is a label laid
// over it in the text colour: the bar's groove and chunk are the theme's, so
// the text reads on both.
const char* const kThemeSheet = R"(
QProgressBar { background-color: @base; border: 1px solid @mid; border-radius: 3px; }
QProgressBar::chunk { background-color: @bar_chunk; border-radius: 2px; }
QWidget[styleLookup="PanelStyleSplash"], QWidget[styleLookup="InnerFramestyle"] {
  background-color: @window; border: 1px solid @edge; border-radius: 8px; }
QLabel[styleLookup="LabelStyleCountDown"] { color: @text; }
QPushButton { background-color: @button; color: @text; border: 1px solid @mid;
  border-radius: 4px; padding: 3px 10px; }
QPushButton:hover { background-color: @button_hover; }
QPushButton:default { border: 2px solid @accent_border; }
QPushButton[styleLookup="ButtonStyleAction1Yuq"] { background-color: @highlight; color: #ffffff; border: 1px solid @link; }
QPushButton:disabled, QPushButton[styleLookup="ButtonStyleAction1Yuq"]:disabled {
  background-color: @disabled_fill; color: @disabled_text; border: 1px dashed @disabled_border; }
QWidget[styleLookup="Phylactere"] { background-color: @bubble; color: @bubble_text; border: 1px solid @bubble_border; border-radius: 10px; }
)";

const QString kLightSheet =
    base_sheet(kLight) + fill_colours(QString::fromLatin1(kThemeSheet).replace("@accent_border", "@highlight"), kLight);
const QString kDarkSheet =
    base_sheet(kDark) + fill_colours(QString::fromLatin1(kThemeSheet).replace("@accent_border", "@link"), kDark);

void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

// Marks the widget holding the focus with the dynamic property
// "focusVisible" while that focus came from the keyboard (Tab, Backtab, a
// shortcut): the focus ring (focus_ring.h) shows then, and not after a
// click. A focus that only leaves for a while and comes back (its window
// deactivated, a drop-down list or a menu open over it) keeps the mark it
// had: a choice list reached by Tab keeps its ring once its list closes.
// A mouse press ends it wherever the focus stays.
// A control that is hidden or disabled while it holds the focus (a row's
// profile choice hidden by ▶, a name field disabled by a failed analysis)
// has its focus handed by Qt to the next control of the Tab chain, as Tab
// would, with a ring the user never asked for and a button that Space or
// Enter then presses (the side bar's ⚙). That hand-over is turned back to
// the window itself, where no key presses anything: Qt then sends the next
// control no FocusIn at all.
class TFocusVisibility : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick) {
            // The user took the mouse: a click leaves no ring anywhere, also
            // where it leaves the focus (a button that takes none by a click)
            // or gives it back (a choice list whose open list was clicked).
            QWidget* window = QApplication::activeWindow();
            for (QWidget* focus : {QApplication::focusWidget(), window ? window->focusWidget() : nullptr})
                if (focus && focus->property(kFocusVisible).toBool()) focus->setProperty(kFocusVisible, false);
            return false;
        }
        if (e->type() != QEvent::FocusIn && e->type() != QEvent::FocusOut) return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) return false;
        const Qt::FocusReason r = static_cast<QFocusEvent*>(e)->reason();
        const bool tab = r == Qt::TabFocusReason || r == Qt::BacktabFocusReason;
        if (e->type() == QEvent::FocusOut && tab && !w->isWindow() && (!w->isEnabled() || !w->isVisible())) {
            QWidget* window = w->window();
            QWidget* next = QApplication::focusWidget();
            if (next && next != w && next != window && next->window() == window && window->isVisible())
                window->setFocus(Qt::OtherFocusReason);
        }
        if (r == Qt::ActiveWindowFocusReason || r == Qt::PopupFocusReason) return false;
        // A drop-down list gives its own list the focus by a reason of its
        // own (Other) once it is shown.
        if (QWidget* next = QApplication::focusWidget();
            e->type() == QEvent::FocusOut && next && next != w && next->window()->windowType() == Qt::Popup)
            return false;
        bool keyboard = false;
        if (e->type() == QEvent::FocusIn) keyboard = tab || r == Qt::ShortcutFocusReason;
        if (w->property(kFocusVisible).toBool() != keyboard) w->setProperty(kFocusVisible, keyboard);
        return false;
    }
};

// Shows a tooltip written with colours of its own (an encoder's speed, a
// choice that cannot work) in colours of the same hues that read on the
// tooltip's background of the theme in force: the widget's own tooltip or,
// over a list, the hovered item's. Any other tooltip is left to Qt.
class TTooltipColours : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::ToolTip) return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) return false;
        const auto* help = static_cast<QHelpEvent*>(e);
        QString tip = w->toolTip();
        QRect area;
        if (auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget()); view && view->viewport() == w) {
            const QModelIndex index = view->indexAt(help->pos());
            if (index.isValid()) {
                tip = index.data(Qt::ToolTipRole).toString();
                area = view->visualRect(index);
            }
        }
        const QString shown = rich_text_legible_on(tip, QColor(theme_colours(form_is_dark(themed_form(w))).base));
        if (shown == tip) return false;
        QToolTip::showText(help->globalPos(), shown, w, area, w->toolTipDuration());
        return true;
    }
};

}  // namespace

void track_tooltip_colours() {
    static QPointer<TTooltipColours> filter;
    if (filter || !QCoreApplication::instance()) return;
    filter = new TTooltipColours(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

void track_keyboard_focus() {
    static QPointer<TFocusVisibility> tracker;
    if (tracker || !QCoreApplication::instance()) return;
    tracker = new TFocusVisibility(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(tracker);
    track_focus_ring();
}

bool is_dark_theme(const std::string& gui_theme) { return gui_theme == "dark"; }

const QString& theme_style_sheet(bool dark) { return dark ? kDarkSheet : kLightSheet; }

const TThemeColours& theme_colours(bool dark) { return dark ? kDark : kLight; }

QString theme_fill_colours(QString sheet, bool dark) { return fill_colours(std::move(sheet), theme_colours(dark)); }

QPalette theme_palette(bool dark) {
    const TThemeColours& c = theme_colours(dark);
    QPalette p;
    p.setColor(QPalette::Window, QColor(c.window));
    p.setColor(QPalette::WindowText, QColor(c.text));
    p.setColor(QPalette::Base, QColor(c.base));
    p.setColor(QPalette::Text, QColor(c.text));
    p.setColor(QPalette::Button, QColor(c.button));
    p.setColor(QPalette::ButtonText, QColor(c.text));
    p.setColor(QPalette::Highlight, QColor(c.highlight));
    p.setColor(QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(QPalette::Link, QColor(c.link));
    return p;
}

QColor theme_disabled_text_color(bool dark) { return QColor(theme_colours(dark).dim); }

QColor theme_status_color(bool dark) { return QColor(theme_colours(dark).status); }

namespace {

// The tones' colours. The light ones stay dark on the error frame's red
// veil, the dark ones light on the warning frame's yellow one (both frames
// tint the background the text lies on).
struct TToneColours {
    const char* ok;
    const char* note;
    const char* warning;
    const char* error;
};
constexpr TToneColours kLightTones{"#0a4520", "#173a8c", "#5c2e00", "#7a0000"};
constexpr TToneColours kDarkTones{"#8ff0b0", "#bcdcff", "#ffcc80", "#ffc4c4"};

const char* tone_class(ETextTone tone) {
    switch (tone) {
        case ETextTone::ok:
            return "tone-ok";
        case ETextTone::note:
            return "tone-note";
        case ETextTone::warning:
            return "tone-warning";
        case ETextTone::error:
            break;
    }
    return "tone-error";
}

double relative_luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

QColor theme_tone_color(ETextTone tone, bool dark) {
    const TToneColours& t = dark ? kDarkTones : kLightTones;
    switch (tone) {
        case ETextTone::ok:
            return QColor(t.ok);
        case ETextTone::note:
            return QColor(t.note);
        case ETextTone::warning:
            return QColor(t.warning);
        case ETextTone::error:
            break;
    }
    return QColor(t.error);
}

bool tone_of_color(const QString& colour, ETextTone& tone) {
    const QColor c(colour.trimmed());
    if (!c.isValid()) return false;
    const int hue = c.hsvHue();
    if (hue < 0 || c.hsvSaturation() < 48) return false;
    if (hue < 15 || hue >= 330)
        tone = ETextTone::error;
    else if (hue < 70)
        tone = ETextTone::warning;
    else if (hue < 170)
        tone = ETextTone::ok;
    else
        tone = ETextTone::note;
    return true;
}

namespace {

// The rich text with each inline colour (style="...color:X...") rewritten:
// restyle(colour, extra) answers the colour the tag takes instead (empty:
// none) and may give an attribute to add to the tag (extra).
QString rewrite_inline_colours(const QString& html,
                               const std::function<QString(const QString& colour, QString& extra)>& restyle) {
    if (!html.contains(QLatin1String("color"), Qt::CaseInsensitive)) return html;
    static const QRegularExpression tag(QStringLiteral(R"(<([A-Za-z][A-Za-z0-9]*)(\s[^<>]*)>)"));
    static const QRegularExpression style(QStringLiteral(R"RX(\bstyle\s*=\s*(?:"([^"]*)"|'([^']*)'))RX"),
                                          QRegularExpression::CaseInsensitiveOption);
    // "color" as a property of its own, not the end of "background-color".
    static const QRegularExpression colour(QStringLiteral(R"((^|;)\s*color\s*:\s*([^;]*)(;|$))"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype done = 0;
    for (auto tags = tag.globalMatch(html); tags.hasNext();) {
        const QRegularExpressionMatch t = tags.next();
        QString attributes = t.captured(2);
        const QRegularExpressionMatch s = style.match(attributes);
        if (!s.hasMatch()) continue;
        const int part = s.capturedStart(1) >= 0 ? 1 : 2;
        QString declarations = s.captured(part);
        const QRegularExpressionMatch c = colour.match(declarations);
        if (!c.hasMatch()) continue;
        QString extra;
        const QString instead = restyle(c.captured(2).trimmed(), extra);
        if (!instead.isEmpty())
            declarations.replace(c.capturedStart(2), c.capturedLength(2), instead);
        else
            declarations.replace(c.capturedStart(), c.capturedLength(),
                                 !c.captured(1).isEmpty() && !c.captured(3).isEmpty() ? QStringLiteral(";") : QString());
        attributes.replace(s.capturedStart(part), s.capturedLength(part), declarations);
        out += html.mid(done, t.capturedStart() - done);
        out += QLatin1Char('<') + t.captured(1);
        if (!extra.isEmpty()) out += QLatin1Char(' ') + extra;
        out += attributes + QLatin1Char('>');
        done = t.capturedEnd();
    }
    return done == 0 ? html : out + html.mid(done);
}

}  // namespace

QString rich_text_in_tones(const QString& html) {
    return rewrite_inline_colours(html, [](const QString& colour, QString& extra) {
        ETextTone tone{};
        if (tone_of_color(colour, tone)) extra = QStringLiteral("class=\"%1\"").arg(QLatin1String(tone_class(tone)));
        return QString();
    });
}

QString rich_text_legible_on(const QString& html, const QColor& background) {
    return rewrite_inline_colours(html, [&](const QString& colour, QString&) {
        const QColor c(colour);
        return c.isValid() ? theme_legible_color(c, background).name() : colour;
    });
}

double color_contrast(const QColor& a, const QColor& b) {
    double la = relative_luminance(a), lb = relative_luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

QColor theme_legible_color(const QColor& wanted, const QColor& background) {
    // 4.5 and a little more: the edges of small letters are drawn paler than
    // their colour.
    constexpr double kMinimum = 4.8;
    const QColor opaque(wanted.rgb());
    if (color_contrast(opaque, background) >= kMinimum) return opaque;
    const bool lighter = color_contrast(Qt::white, background) >= color_contrast(Qt::black, background);
    float h = 0, s = 0, l = 0, a = 0;
    opaque.getHslF(&h, &s, &l, &a);
    for (int step = 1; step < 100; ++step) {
        const float f = static_cast<float>(step) / 100.0f;
        const QColor c = QColor::fromHslF(h, s, lighter ? l + (1.0f - l) * f : l * (1.0f - f));
        if (color_contrast(c, background) >= kMinimum) return c;
    }
    return lighter ? QColor(Qt::white) : QColor(Qt::black);
}

std::vector<std::string> theme_css_lines(bool dark) {
    const TThemeColours& c = theme_colours(dark);
    const std::string text = c.text, accent = c.link, muted = c.muted;
    return {
        "body { color: " + text + "; }",
        "a { color: " + accent + "; }",
        // Sizes relative to the label's font (about 26, 12, 18 and 14 pixels
        // at factor 1), so the text follows the window scale, which scales
        // the forms' fonts.
        "#splash-title { font-size: xx-large; font-weight: bold; color: " + accent + "; }",
        "#splash-version { font-size: medium; color: " + muted + "; }",
        "#splash-mesg { font-size: medium; color: " + text + "; }",
        "#diagtitle { text-align: center; font-size: x-large; color: " + accent + "; }",
        "#diagcontent { text-align: center; font-size: large; color: " + text + "; }",
        // The coloured words of the texts (rich_text_in_tones).
        std::string(".tone-ok { color: ") + (dark ? kDarkTones : kLightTones).ok + "; }",
        std::string(".tone-note { color: ") + (dark ? kDarkTones : kLightTones).note + "; }",
        std::string(".tone-warning { color: ") + (dark ? kDarkTones : kLightTones).warning + "; }",
        std::string(".tone-error { color: ") + (dark ? kDarkTones : kLightTones).error + "; }",
    };
}

void fill_theme_css(TCSSDictionary& dict) {
    dict.add("LightTheme", theme_css_lines(false));
    dict.add("DarkTheme", theme_css_lines(true));
    dict.set_default_css("LightTheme");
}

void apply_theme(QWidget* form, bool dark) {
    if (!form) return;
    use_scaled_style();
    track_keyboard_focus();
    track_tooltip_colours();
    guard_wheel();
    form->setProperty("orvidTheme", dark ? "dark" : "light");
    // Polishing with a sheet restores the font and palette the sheet style
    // saved when it first met each widget: the fonts of the window scale are
    // kept and put back, and the palette is set after the sheet.
    std::vector<std::pair<QPointer<QWidget>, QFont>> fonts{{form, form->font()}};
    for (QWidget* child : form->findChildren<QWidget*>())
        if (child->testAttribute(Qt::WA_SetFont)) fonts.emplace_back(child, child->font());
    set_scaled_style_sheet(form, theme_style_sheet(dark));
    repolish(form);
    form->setPalette(theme_palette(dark));
    for (QWidget* child : form->findChildren<QWidget*>()) repolish(child);
    for (auto& [w, f] : fonts)
        if (w) w->setFont(f);
}

bool form_is_dark(const QWidget* form) { return form && form->property("orvidTheme").toString() == "dark"; }

const QWidget* themed_form(const QWidget* w) {
    for (; w; w = w->parentWidget())
        if (w->property("orvidTheme").isValid()) return w;
    return nullptr;
}

void set_window_edge(QWidget* frame) {
    if (!frame) return;
    frame->setProperty("windowEdge", true);
    frame->setAttribute(Qt::WA_StyledBackground);
    repolish(frame);
}

void set_style_lookup(QWidget* control, const QString& lookup) {
    if (!control) return;
    control->setProperty("styleLookup", lookup);
    repolish(control);
}

}  // namespace orvid::gui
