// src/gui/theme.h
#pragma once
#include <QColor>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

namespace orvid::gui {

class TCSSDictionary;

// The two themes of the program. Each form's style is one of two QSS style
// sheets ("light", "dark") plus a palette; a control's style lookup is its
// dynamic property "styleLookup", matched by the sheets' selectors
// ([styleLookup="..."]), and a style's named elements are child widgets with
// that objectName. The theme in force is the form's dynamic property
// "orvidTheme".

// True for "dark" only; anything else (empty included) is the light theme.
bool is_dark_theme(const std::string& gui_theme);

// The colours of a theme: the one table every window's sheet, palette and
// painter reads. Each text colour is legible (contrast of at least 4.5) on
// the backgrounds it is drawn on, the disabled faces excepted.
struct TThemeColours {
    const char* window;         // the forms' background
    const char* panel;          // the main window's side bar
    const char* base;           // lists, edits, drop-down lists, tooltips
    const char* row;            // a conversion row
    const char* row_border;
    const char* edit_bg;        // the edits and bars on a conversion row
    const char* text;
    const char* muted;          // secondary text: a row's details, the status bar
    const char* status;         // the loading text and the encoder test's status line
    const char* dim;            // a choice or menu item that cannot be taken
    const char* button;
    const char* button_hover;
    const char* midlight;       // thin separators
    const char* mid;            // borders, scroll bar handles
    const char* highlight;      // selection, filled with white text
    const char* link;           // titles and links
    const char* focus;          // the keyboard focus ring
    const char* disabled_fill;  // a button that cannot act
    const char* disabled_text;
    const char* disabled_border;
    const char* bubble;         // the hint bubbles
    const char* bubble_text;
    const char* bubble_border;
    const char* progress;       // a row's conversion progress, over the row
    const char* bar_chunk;      // a progress bar's chunk, under a text in text colour
    const char* edge;           // a frameless window's edge: 3:1 or more on the window
};
const TThemeColours& theme_colours(bool dark);
// The sheet with each "@name" of a colour of the table (@window, @text,
// @muted, @button_hover, ...) replaced by the theme's colour.
QString theme_fill_colours(QString sheet, bool dark);

const QString& theme_style_sheet(bool dark);
QPalette theme_palette(bool dark);
// The font colour of the main window's loading text and of the encoder test
// window's status line (wheat in the dark theme, slate in the light one).
QColor theme_status_color(bool dark);
// The text colour of a disabled control or choice (a menu item, a label, a
// combo box and the items of its drop-down list).
QColor theme_disabled_text_color(bool dark);

// The tones of the coloured words in the windows' rich texts: a note's
// folder, "Ok:", "Error:", an encoder's speed. The texts are written with
// colours of their own ("MediumBlue", "Red", "#eb3434", ...) that read on
// one background only; they are shown in their tone's colour of the theme
// instead, which reads (contrast of at least 4.5) on every background those
// texts sit on: the window, the lists, and the warning and error frames laid
// over them.
enum class ETextTone : uint8_t { ok, note, warning, error };
QColor theme_tone_color(ETextTone tone, bool dark);
// The tone a colour of a text stands for, by its hue: red an error, orange
// and yellow a warning, green ok, any other hue a note. False for a grey or
// a text that is no colour.
bool tone_of_color(const QString& colour, ETextTone& tone);
// The rich text as the HTML labels show it: each inline colour
// (style="color:...") gives way to the class of its tone, which the theme's
// CSS colours; a grey gives way to the text colour.
QString rich_text_in_tones(const QString& html);
// The rich text with each inline colour moved to the colour of the same hue
// that reads on background (theme_legible_color): the rule of the texts
// drawn without the labels' CSS, the tooltips.
QString rich_text_legible_on(const QString& html, const QColor& background);
// The colour closest to wanted (same hue and saturation, lighter on a dark
// background, darker on a light one) whose contrast with background is at
// least 4.5, with a margin for the edges of small letters.
QColor theme_legible_color(const QColor& wanted, const QColor& background);
// The contrast ratio of two colours (1 to 21), as the accessibility
// guidelines define it.
double color_contrast(const QColor& a, const QColor& b);

// The CSS entries of the HTML labels: "LightTheme" and "DarkTheme", with the
// ids the windows rely on ("splash-title", "splash-version", "splash-mesg",
// "diagtitle", "diagcontent") and the classes of the tones.
std::vector<std::string> theme_css_lines(bool dark);
// Adds both entries to the dictionary, "LightTheme" current.
void fill_theme_css(TCSSDictionary& dict);

// Gives the form the theme's style sheet and palette and re-polishes it and
// its children so property selectors take effect.
void apply_theme(QWidget* form, bool dark);
// True when the form's theme in force is the dark one.
bool form_is_dark(const QWidget* form);
// The themed form the widget lies in (the widget itself, or a parent: a
// popup such as a drop-down list through its combo); nullptr when none.
const QWidget* themed_form(const QWidget* w);

// Gives a frameless window its edge: the frame (the window itself, or the
// widget that fills it) draws the window's background inside a line of the
// theme's "edge" colour, 1 px at factor 1, with rounded corners. The theme's
// sheet draws it for the property "windowEdge", so it follows the theme and
// the window scale with the rest of the form.
void set_window_edge(QWidget* frame);

// Keeps the dynamic property "focusVisible" true on the widget that took
// the focus by the keyboard (Tab, Backtab, a shortcut) and false otherwise
// (a focus back from a deactivated window or a closed popup keeps what it
// had), and rings the focus that shows (focus_ring.h). Installed once for
// the application by the first apply_theme; GUI thread.
void track_keyboard_focus();

// Shows the tooltips written with inline colours (a widget's, or a list
// item's) with those colours made legible on the tooltip's background of
// the theme in force (rich_text_legible_on). Installed once for the
// application by the first apply_theme; GUI thread.
void track_tooltip_colours();

// Sets a control's style lookup and re-polishes it.
void set_style_lookup(QWidget* control, const QString& lookup);

}  // namespace orvid::gui
