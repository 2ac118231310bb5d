// src/gui/main_window_style.cpp
// The looks of the main window's own parts and of the conversion rows, light
// and dark. Button glyphs come with the looks (qproperty-text), so a row's
// button changes face when its style lookup changes. The colours are the
// theme's (theme_colours); the button looks are kept in one table that makes
// both the style sheet of the row widgets and the painted rows (paint_row),
// so that the two agree. A glyph reads on its fill, or on the row where the
// button has none, at 4.5:1 or more; the error veil of a failed row lies
// under the buttons, and a muted glyph on it takes the text colour. The
// fixed colours of the table and of the sheet (the button fills, the veil,
// the gauges' chunks and handles) are measured by the render tests' sweep
// (tests/gui/theme_sweep_test.cpp) wherever a text or a glyph lies on them.
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "gui/theme.h"

namespace orvid::gui {

namespace {

using TPalette = TThemeColours;

const char* const kPendingChunk = "#3b8fd9";
const char* const kErrorFill = "rgba(220, 40, 40, 60)";
const char* const kErrorBorder = "rgba(220, 40, 40, 160)";

// The row buttons. A colour is a fixed one, "transparent", or a token of the
// palette (%MUTED%, %ROWBORDER%, %LINK%).
struct TButtonRow {
    const char* lookup;
    const char* glyph;
    const char* fill;
    const char* glyph_color;
    bool outline;
    int radius;
    int font_px;
    bool bold;
};
const TButtonRow kRowButtons[] = {
    {"ItemButtonStyleGo", "\u25B6", "#23804a", "#ffffff", false, 24, 20, false},
    {"ItemButtonStyleStop", "\u25A0", "#c8413b", "#ffffff", false, 24, 20, false},
    {"ItemButtonStyleWait", "\u2026", "#9a6200", "#ffffff", false, 24, 22, true},
    {"ItemButtonStylePlay", "\u25B6", "#2f6db0", "#ffffff", false, 24, 20, false},
    {"ItemButtonStyleSettings", "\u2699", "transparent", "%MUTED%", true, 24, 22, false},
    {"ItemSmallButtonStyleClose", "\u2715", "transparent", "%MUTED%", false, 0, 13, false},
    {"ItemSmallButtonStylePlay", "\u25B6", "transparent", "%LINK%", false, 0, 13, false},
    {"ItemSmallButtonStyleInfo", "i", "transparent", "%MUTED%", true, 10, 11, true},
};

const char* resolve(const char* c, const TPalette& p) {
    const std::string_view v(c);
    if (v == "%MUTED%") return p.muted;
    if (v == "%ROWBORDER%") return p.row_border;
    if (v == "%LINK%") return p.link;
    return c;
}

QString button_rules(const TPalette& p) {
    QString out;
    for (const TButtonRow& b : kRowButtons) {
        QString rule = QStringLiteral("QPushButton[styleLookup=\"%1\"] { qproperty-text: \"%2\"; background: %3; "
                                      "color: %4; border: %5; border-radius: %6px; font-size: %7px;%8 padding: 0; }\n")
                           .arg(QString::fromLatin1(b.lookup), QString::fromUtf8(b.glyph),
                                QString::fromLatin1(resolve(b.fill, p)), QString::fromLatin1(resolve(b.glyph_color, p)),
                                b.outline ? QStringLiteral("1px solid %1").arg(QString::fromLatin1(p.row_border))
                                          : QStringLiteral("none"))
                           .arg(b.radius)
                           .arg(b.font_px)
                           .arg(b.bold ? QStringLiteral(" font-weight: bold;") : QString());
        out += rule;
        // Under a row's error veil (over its progress fill too) a muted
        // glyph takes the text colour, as the detail does.
        if (std::string_view(b.glyph_color) == "%MUTED%")
            out += QStringLiteral("QPushButton[styleLookup=\"%1\"][onError=\"true\"] { color: %2; }\n")
                       .arg(QString::fromLatin1(b.lookup), QString::fromLatin1(p.text));
    }
    return out;
}

QString sheet(const TPalette& p) {
    QString s = QStringLiteral(R"(
QFrame[styleLookup="PanelLeftStyle"] { background-color: %PANEL%; border: none; }
QFrame[styleLookup="CenterPanelStyle"] { background-color: %WINDOW%; border: none; }
QPushButton[styleLookup="LeftBarButton"] { font-size: 18px; border-radius: 22px; padding: 0; }
QPushButton[styleLookup="ButtonAddStyle"] { font-size: 20px; font-weight: bold; border-radius: 8px; padding: 0; }
QPushButton[styleLookup="ButtonAddStyle"]:disabled { background-color: %DISFILL%; color: %DISTEXT%; border: 1px dashed %ROWBORDER%; }
QListWidget[styleLookup="ConvertListStyle"] { background-color: %WINDOW%; border: none; }
QListWidget[styleLookup="ConvertListStyle"]::item { border: none; background: transparent; }
QLabel[styleLookup="WaitLoadingStyle"] { color: %WAIT%; }
QLabel#SBLabel { color: %MUTED%; }
QLabel#LBPressure { color: %MUTED%; }

QFrame[styleLookup="ItemBackground"] { background-color: %ROW%; border: 1px solid %ROWBORDER%; border-radius: 15px; }
QProgressBar[styleLookup="ItemConvertProgressStyle"] { background: transparent; border: none; }
QFrame[styleLookup="ItemErrorLayer"] { background-color: %ERRFILL%; border: 1px solid %ERRBORDER%; border-radius: 15px; }
QLineEdit[styleLookup="ItemFinalNameEditStyle"] { background: %EDITBG%; color: %TEXT%; border: 1px solid transparent; border-radius: 4px; font-size: 14px; font-weight: bold; padding: 1px 4px; }
QLabel[styleLookup="ItemTextLabelStyle"] { color: %MUTED%; font-size: 12px; }
QLabel[styleLookup="ItemTextLabelStyle"][onError="true"] { color: %TEXT%; }
QLabel[styleLookup="ItemIconWait"], QLabel[styleLookup="ItemIconUnknown"], QLabel[styleLookup="ItemIconNoVideo"] { color: %MUTED%; font-size: 28px; font-weight: bold; }
QProgressBar[styleLookup="aniProbing"] { background: %EDITBG%; border: none; border-radius: 3px; }
QProgressBar[styleLookup="aniProbing"]::chunk { background-color: %PENDING%; border-radius: 3px; }
%ROWBUTTONS%QComboBox[styleLookup="YuqTargetSelectionComboStyle"] { background: %EDITBG%; color: %TEXT%; border: 1px solid %ROWBORDER%; border-radius: 4px; padding: 2px 4px; }
QDoubleSpinBox[styleLookup="SpinBoxfastsettingsStyle"] { background: %EDITBG%; color: %TEXT%; }

QProgressBar[styleLookup="pressureCPUStyle"], QProgressBar[styleLookup="PressureMEMStyle"] { background: %EDITBG%; border: 1px solid %ROWBORDER%; border-radius: 4px; }
QProgressBar[styleLookup="pressureCPUStyle"]::chunk { background-color: #3b8fd9; border-radius: 3px; }
QProgressBar[styleLookup="PressureMEMStyle"]::chunk { background-color: #8e6bd1; border-radius: 3px; }
QWidget[styleLookup="hindicatorinst"] { background-color: #e0a020; }
QSlider[styleLookup="TBPressureStyle"] { min-height: 18px; }
QSlider[styleLookup="TBPressureStyle"]::groove:horizontal { height: 6px; background: %EDITBG%; border: 1px solid %ROWBORDER%; border-radius: 3px; }
QSlider[thumbLookup="HandGreenLayout"]::handle:horizontal { background: #2e9a5a; width: 14px; margin: -5px 0; border-radius: 7px; }
QSlider[thumbLookup="HandRedLayout"]::handle:horizontal { background: #d0302a; width: 14px; margin: -5px 0; border-radius: 7px; }
)");
    s.replace("%ROWBUTTONS%", button_rules(p));
    s.replace("%WINDOW%", p.window).replace("%PANEL%", p.panel).replace("%ROWBORDER%", p.row_border);
    s.replace("%ROW%", p.row).replace("%TEXT%", p.text).replace("%MUTED%", p.muted);
    s.replace("%EDITBG%", p.edit_bg).replace("%PROGRESS%", p.progress).replace("%WAIT%", p.status);
    s.replace("%DISFILL%", p.disabled_fill).replace("%DISTEXT%", p.disabled_text);
    s.replace("%PENDING%", kPendingChunk).replace("%ERRFILL%", kErrorFill).replace("%ERRBORDER%", kErrorBorder);
    return s;
}

QColor css_color(const char* c) {
    // "rgba(r, g, b, a)" with a from 0 to 255, as the style sheets read it.
    const QString t = QString::fromLatin1(c).trimmed();
    if (t.startsWith(QStringLiteral("rgba("))) {
        const QStringList v = t.mid(5, t.size() - 6).split(',');
        if (v.size() == 4)
            return QColor(v[0].trimmed().toInt(), v[1].trimmed().toInt(), v[2].trimmed().toInt(),
                          v[3].trimmed().toInt());
    }
    if (t == QStringLiteral("transparent")) return QColor(Qt::transparent);
    return QColor(t);
}

struct TButtonLooks {
    std::vector<TRowButtonLook> light, dark;
};

const TButtonLooks& button_looks() {
    static const TButtonLooks looks = [] {
        TButtonLooks l;
        for (const TButtonRow& b : kRowButtons) {
            for (bool dark : {false, true}) {
                const TPalette& p = theme_colours(dark);
                (dark ? l.dark : l.light)
                    .push_back({b.lookup, b.glyph, css_color(resolve(b.fill, p)), css_color(resolve(b.glyph_color, p)),
                                std::string_view(b.glyph_color) == "%MUTED%" ? css_color(p.text)
                                                                             : css_color(resolve(b.glyph_color, p)),
                                b.outline, b.radius, b.font_px, b.bold});
            }
        }
        return l;
    }();
    return looks;
}

}  // namespace

QString Tvexa_mainform::form_style_sheet(bool dark) {
    static const QString light_sheet = sheet(theme_colours(false));
    static const QString dark_sheet = sheet(theme_colours(true));
    return dark ? dark_sheet : light_sheet;
}

TRowColors row_colors(bool dark) {
    const TPalette& p = theme_colours(dark);
    return {css_color(p.row),     css_color(p.row_border), css_color(p.text),         css_color(p.muted),
            css_color(p.edit_bg), css_color(p.progress),   css_color(p.edit_bg),      css_color(kPendingChunk),
            css_color(kErrorFill), css_color(kErrorBorder)};
}

const TRowButtonLook* row_button_look(const QString& lookup, bool dark) {
    const auto& list = dark ? button_looks().dark : button_looks().light;
    for (const TRowButtonLook& b : list)
        if (lookup.compare(QLatin1String(b.lookup), Qt::CaseInsensitive) == 0) return &b;
    return nullptr;
}

}  // namespace orvid::gui
