// src/gui/main_window_style.cpp
// The looks of the main window's own parts and of the conversion rows, light
// and dark. Button glyphs come with the looks (qproperty-text), so a row's
// button changes face when its style lookup changes.
#include "gui/main_window.h"

namespace orvid::gui {

namespace {

struct TPalette {
    const char* window;
    const char* panel;
    const char* row;
    const char* row_border;
    const char* text;
    const char* muted;
    const char* edit_bg;
    const char* progress;
    const char* wait;
};

QString sheet(const TPalette& p) {
    QString s = QStringLiteral(R"(
QFrame[styleLookup="PanelLeftStyle"] { background-color: %PANEL%; border: none; }
QFrame[styleLookup="CenterPanelStyle"] { background-color: %WINDOW%; border: none; }
QPushButton[styleLookup="LeftBarButton"] { font-size: 18px; border-radius: 22px; padding: 0; }
QPushButton[styleLookup="ButtonAddStyle"] { font-size: 20px; font-weight: bold; border-radius: 8px; padding: 0; }
QListWidget[styleLookup="ConvertListStyle"] { background-color: %WINDOW%; border: none; }
QListWidget[styleLookup="ConvertListStyle"]::item { border: none; background: transparent; }
QLabel[styleLookup="WaitLoadingStyle"] { color: %WAIT%; }
QLabel#SBLabel { color: %MUTED%; }
QLabel#LBPressure { color: %MUTED%; }

QFrame[styleLookup="ItemBackground"] { background-color: %ROW%; border: 1px solid %ROWBORDER%; border-radius: 15px; }
QProgressBar[styleLookup="ItemConvertProgressStyle"] { background: transparent; border: none; border-radius: 15px; }
QProgressBar[styleLookup="ItemConvertProgressStyle"]::chunk { background-color: %PROGRESS%; border-radius: 15px; }
QFrame[styleLookup="ItemErrorLayer"] { background-color: rgba(220, 40, 40, 60); border: 1px solid rgba(220, 40, 40, 160); border-radius: 15px; }
QLineEdit[styleLookup="ItemFinalNameEditStyle"] { background: %EDITBG%; color: %TEXT%; border: 1px solid transparent; border-radius: 4px; font-size: 14px; font-weight: bold; padding: 1px 4px; }
QLineEdit[styleLookup="ItemFinalNameEditStyle"]:focus { border: 1px solid %ROWBORDER%; }
QLabel[styleLookup="ItemTextLabelStyle"] { color: %MUTED%; font-size: 12px; }
QLabel[styleLookup="ItemIconWait"], QLabel[styleLookup="ItemIconUnknown"], QLabel[styleLookup="ItemIconNoVideo"] { color: %MUTED%; font-size: 28px; font-weight: bold; }
QProgressBar[styleLookup="aniProbing"] { background: %EDITBG%; border: none; border-radius: 3px; }
QProgressBar[styleLookup="aniProbing"]::chunk { background-color: #3b8fd9; border-radius: 3px; }

QPushButton[styleLookup="ItemButtonStyleGo"] { qproperty-text: "▶"; background-color: #2e9a5a; color: #ffffff; border: none; border-radius: 24px; font-size: 20px; padding: 0; }
QPushButton[styleLookup="ItemButtonStyleStop"] { qproperty-text: "■"; background-color: #c8413b; color: #ffffff; border: none; border-radius: 24px; font-size: 20px; padding: 0; }
QPushButton[styleLookup="ItemButtonStyleWait"] { qproperty-text: "…"; background-color: #d79b22; color: #ffffff; border: none; border-radius: 24px; font-size: 22px; font-weight: bold; padding: 0; }
QPushButton[styleLookup="ItemButtonStylePlay"] { qproperty-text: "▶"; background-color: #2f6db0; color: #ffffff; border: none; border-radius: 24px; font-size: 20px; padding: 0; }
QPushButton[styleLookup="ItemButtonStyleSettings"] { qproperty-text: "⚙"; background-color: transparent; color: %MUTED%; border: 1px solid %ROWBORDER%; border-radius: 24px; font-size: 22px; padding: 0; }
QPushButton[styleLookup="ItemSmallButtonStyleClose"] { qproperty-text: "✕"; background: transparent; color: %MUTED%; border: none; font-size: 13px; padding: 0; }
QPushButton[styleLookup="ItemSmallButtonStylePlay"] { qproperty-text: "▶"; background: transparent; color: #2f6db0; border: none; font-size: 13px; padding: 0; }
QPushButton[styleLookup="ItemSmallButtonStyleInfo"] { qproperty-text: "i"; background: transparent; color: %MUTED%; border: 1px solid %ROWBORDER%; border-radius: 10px; font-size: 11px; font-weight: bold; padding: 0; }
QComboBox[styleLookup="YuqTargetSelectionComboStyle"], QDoubleSpinBox[styleLookup="SpinBoxfastsettingsStyle"] { background: %EDITBG%; color: %TEXT%; border: 1px solid %ROWBORDER%; border-radius: 4px; padding: 2px 4px; }

QProgressBar[styleLookup="pressureCPUStyle"], QProgressBar[styleLookup="PressureMEMStyle"] { background: %EDITBG%; border: 1px solid %ROWBORDER%; border-radius: 4px; }
QProgressBar[styleLookup="pressureCPUStyle"]::chunk { background-color: #3b8fd9; border-radius: 3px; }
QProgressBar[styleLookup="PressureMEMStyle"]::chunk { background-color: #8e6bd1; border-radius: 3px; }
QWidget[styleLookup="hindicatorinst"] { background-color: #e0a020; }
QSlider[styleLookup="TBPressureStyle"]::groove:horizontal { height: 6px; background: %EDITBG%; border: 1px solid %ROWBORDER%; border-radius: 3px; }
QSlider[thumbLookup="HandGreenLayout"]::handle:horizontal { background: #2e9a5a; width: 14px; margin: -5px 0; border-radius: 7px; }
QSlider[thumbLookup="HandRedLayout"]::handle:horizontal { background: #d0302a; width: 14px; margin: -5px 0; border-radius: 7px; }
)");
    s.replace("%WINDOW%", p.window).replace("%PANEL%", p.panel).replace("%ROWBORDER%", p.row_border);
    s.replace("%ROW%", p.row).replace("%TEXT%", p.text).replace("%MUTED%", p.muted);
    s.replace("%EDITBG%", p.edit_bg).replace("%PROGRESS%", p.progress).replace("%WAIT%", p.wait);
    return s;
}

}  // namespace

QString Tvexa_mainform::form_style_sheet(bool dark) {
    static const TPalette light{"#f4f6f8", "#dfe5eb", "#ffffff", "#c3ccd5", "#1d2733",
                                "#4d5b69", "#f4f6f8", "rgba(59, 143, 217, 70)", "#708090"};
    static const TPalette night{"#1b1e23", "#14171b", "#262b33", "#3c4450", "#eef1f4",
                                "#b8c0c8", "#1f2329", "rgba(80, 160, 235, 80)", "#f5deb3"};
    static const QString light_sheet = sheet(light);
    static const QString dark_sheet = sheet(night);
    return dark ? dark_sheet : light_sheet;
}

}  // namespace orvid::gui
