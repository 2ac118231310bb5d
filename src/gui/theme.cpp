// src/gui/theme.cpp
#include "gui/theme.h"

#include <QPalette>
#include <QStyle>
#include <QVariant>

#include "gui/html_label.h"

namespace orvid::gui {

namespace {

const QString kLightSheet = QStringLiteral(R"(
QWidget[styleLookup="PanelStyleSplash"], QWidget[styleLookup="InnerFramestyle"] {
  background-color: #f4f6f8; border: 1px solid #8a96a3; border-radius: 8px; }
QLabel[styleLookup="LabelStyleCountDown"] { color: #33414e; }
QPushButton { background-color: #e3e8ed; color: #1d2733; border: 1px solid #8a96a3;
  border-radius: 4px; padding: 3px 10px; }
QPushButton:hover { background-color: #d2dae2; }
QPushButton:default { border: 2px solid #3b6ea5; }
QPushButton[styleLookup="ButtonStyleAction1Yuq"] { background-color: #3b6ea5; color: #ffffff; border: 1px solid #2b5687; }
QWidget[styleLookup="Phylactere"] { background-color: #fffbe6; color: #1d2733; border: 1px solid #b59f3b; border-radius: 10px; }
)");

const QString kDarkSheet = QStringLiteral(R"(
QWidget[styleLookup="PanelStyleSplash"], QWidget[styleLookup="InnerFramestyle"] {
  background-color: #23272e; border: 1px solid #56606b; border-radius: 8px; }
QLabel[styleLookup="LabelStyleCountDown"] { color: #d5dbe1; }
QPushButton { background-color: #3a414b; color: #eef1f4; border: 1px solid #56606b;
  border-radius: 4px; padding: 3px 10px; }
QPushButton:hover { background-color: #4a525e; }
QPushButton:default { border: 2px solid #7fb0e6; }
QPushButton[styleLookup="ButtonStyleAction1Yuq"] { background-color: #2f6db0; color: #ffffff; border: 1px solid #7fb0e6; }
QWidget[styleLookup="Phylactere"] { background-color: #3b3a30; color: #f5deb3; border: 1px solid #a89a5a; border-radius: 10px; }
)");

void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

}  // namespace

bool is_dark_theme(const std::string& gui_theme) { return gui_theme == "dark"; }

const QString& theme_style_sheet(bool dark) { return dark ? kDarkSheet : kLightSheet; }

QPalette theme_palette(bool dark) {
    QPalette p;
    if (dark) {
        p.setColor(QPalette::Window, QColor("#23272e"));
        p.setColor(QPalette::WindowText, QColor("#eef1f4"));
        p.setColor(QPalette::Base, QColor("#1b1e23"));
        p.setColor(QPalette::Text, QColor("#eef1f4"));
        p.setColor(QPalette::Button, QColor("#3a414b"));
        p.setColor(QPalette::ButtonText, QColor("#eef1f4"));
        p.setColor(QPalette::Highlight, QColor("#2f6db0"));
        p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
        p.setColor(QPalette::Link, QColor("#7fb0e6"));
    } else {
        p.setColor(QPalette::Window, QColor("#f4f6f8"));
        p.setColor(QPalette::WindowText, QColor("#1d2733"));
        p.setColor(QPalette::Base, QColor("#ffffff"));
        p.setColor(QPalette::Text, QColor("#1d2733"));
        p.setColor(QPalette::Button, QColor("#e3e8ed"));
        p.setColor(QPalette::ButtonText, QColor("#1d2733"));
        p.setColor(QPalette::Highlight, QColor("#3b6ea5"));
        p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
        p.setColor(QPalette::Link, QColor("#2b5687"));
    }
    return p;
}

QColor theme_opaque_color(bool dark) { return dark ? QColor(0xF5, 0xDE, 0xB3) : QColor(0x70, 0x80, 0x90); }

std::vector<std::string> theme_css_lines(bool dark) {
    const std::string text = dark ? "#eef1f4" : "#1d2733";
    const std::string accent = dark ? "#7fb0e6" : "#2b5687";
    const std::string muted = dark ? "#b8c0c8" : "#4d5b69";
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
    };
}

void fill_theme_css(TCSSDictionary& dict) {
    dict.add("LightTheme", theme_css_lines(false));
    dict.add("DarkTheme", theme_css_lines(true));
    dict.set_default_css("LightTheme");
}

void apply_theme(QWidget* form, bool dark) {
    if (!form) return;
    form->setProperty("orvidTheme", dark ? "dark" : "light");
    // Polishing with a sheet restores the font and palette the sheet style
    // saved when it first met each widget: the fonts of the window scale are
    // kept and put back, and the palette is set after the sheet.
    std::vector<std::pair<QPointer<QWidget>, QFont>> fonts{{form, form->font()}};
    for (QWidget* child : form->findChildren<QWidget*>())
        if (child->testAttribute(Qt::WA_SetFont)) fonts.emplace_back(child, child->font());
    form->setStyleSheet(theme_style_sheet(dark));
    repolish(form);
    form->setPalette(theme_palette(dark));
    for (QWidget* child : form->findChildren<QWidget*>()) repolish(child);
    for (auto& [w, f] : fonts)
        if (w) w->setFont(f);
}

bool form_is_dark(const QWidget* form) { return form && form->property("orvidTheme").toString() == "dark"; }

void set_style_lookup(QWidget* control, const QString& lookup) {
    if (!control) return;
    control->setProperty("styleLookup", lookup);
    repolish(control);
}

}  // namespace orvid::gui
