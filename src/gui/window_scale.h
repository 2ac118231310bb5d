// src/gui/window_scale.h
#pragma once
#include <QWidget>

namespace orvid::gui {

// Window scaling. The setting gui_scale scales each form by itself: its client
// size, its fonts and its fixed sizes follow the factor (the process-wide
// QT_SCALE_FACTOR is not used, so the factor can change while the program
// runs). A form's current factor is kept in its dynamic property
// "orvid_scale" (1 when absent); the design size is the size at factor 1.

constexpr float kMinGuiScale = 0.5f;
constexpr float kMaxGuiScale = 4.0f;

// The factor clamped to 0.5 .. 4 (1 for a value that is not a number).
float clamp_gui_scale(float scale);

// The smallest screen the windows are made for holds every window whole,
// each control on it, up to the factor 2 (960x540 pixels: a 1920x1080
// screen at the display's factor 2). A larger factor does not fit there:
// the factor a screen holds is the one at which it is as large, in design
// pixels, as the smallest screen at 2 (480x270), within 0.5 .. 4.
constexpr int kSmallestScreenWidth = 960, kSmallestScreenHeight = 540;
constexpr float kSmallestScreenScale = 2.0f;
float largest_gui_scale(const QSize& available_area);
// The factor the windows take for the setting's value on the screen the
// widget lies on (the primary screen without one): the value, held to what
// that screen holds.
float gui_scale_on_screen(float wanted, const QWidget* on);

// The form's current factor.
float form_scale(const QWidget* form);

// Rescales the form from its current factor to scale: the client size becomes
// round(size x scale / current factor), the point size of its font and of
// every child's font and every fixed size of its children follow the same
// ratio; the form then records scale as its factor. A factor not above 0 is
// refused (nothing changes). A window's client size and minimum size never
// grow past the available area of its screen (a visible window is then kept
// on the screen); the sizes it would have had are kept, so that a smaller
// factor later scales from them.
// The rows of the form's list and tree views follow too: a row's size hint
// grows with its contents, so a taller row widget never spills into the next
// row nor is clipped; a list's spacing around its rows follows as a layout's
// gaps do.
void scale_form(QWidget* form, float scale);

// A style sheet written for factor 1 at another factor: every length in
// pixels ("14px", "-5px") is multiplied and rounded, a length that was not
// zero staying at least one pixel, so that text sizes, paddings, radii and
// borders of the sheet grow and shrink with the fonts and the fixed sizes.
QString scale_style_sheet(const QString& sheet, double scale);
// Gives the widget a style sheet written for factor 1: it is applied at the
// factor of the widget's window, and scale_form applies it again at every
// later factor. Use it for every sheet that names lengths in pixels.
void set_scaled_style_sheet(QWidget* widget, const QString& design_sheet);
// The sheet a widget was given at factor 1 (empty when none was given
// through set_scaled_style_sheet).
QString design_style_sheet(const QWidget* widget);

// A widget made at its design size inside an already scaled form (a new
// list row, for example): its fonts and fixed sizes take the form's factor.
void scale_new_widget(QWidget* widget, const QWidget* form);
// The height of a new row's size hint at the form's factor.
int scaled_row_height(int design_height, const QWidget* form);

// Qt's tooltips, drawn at one font for the whole program, at the factor:
// their design font is the one they had before the first call.
void scale_tooltips(float scale);

// A window that belongs to a form but takes its factor by itself when it
// opens, through scale_qt_dialog (a hint bubble, which one form may show for
// another's controls): the form's factor leaves it and all it holds alone.
void set_own_scale(QWidget* window);

// A dialog of Qt's own (a file dialog) about to open over owner, or a window
// of set_own_scale: it takes the factor of the owner's window, as the
// program's own dialogs do (nothing changes when it has that factor
// already); once shown, a file dialog's side bar and columns, sized for the
// design font, are widened to their contents.
void scale_qt_dialog(QWidget* dialog, const QWidget* owner);

}  // namespace orvid::gui
