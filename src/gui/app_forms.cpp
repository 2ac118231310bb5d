// src/gui/app_forms.cpp
#include "gui/app_forms.h"

#include <QLabel>

#include "gui/html_label.h"
#include "gui/theme.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"

namespace orvid::gui {

TAppForms& app_forms() {
    static TAppForms forms;
    return forms;
}

QWidget* TAppForms::ensure(EAppForm which) {
    if (QWidget* w = get(which)) return w;
    const auto& make = factories_[static_cast<size_t>(which)];
    if (!make) return nullptr;
    QWidget* w = make();
    if (!w) return nullptr;
    set(which, w);
    // The main window opens centred on the screen; the others on the main
    // window (on the screen while it is not shown). The dialogs and the
    // modal windows are centred each time they open, the tool windows the
    // first time only. All of them stay on the screen.
    if (which != EAppForm::splash) {
        const bool each = which == EAppForm::general_dialog || which == EAppForm::target_file_choice ||
                          which == EAppForm::settings || which == EAppForm::about;
        place_when_shown(
            w,
            [this, which]() -> QWidget* { return which == EAppForm::main_window ? nullptr : get(EAppForm::main_window); },
            each);
    }
    return w;
}

float TAppForms::update_scale(float new_scale) {
    const float scale = clamp_gui_scale(new_scale);
    // Every window the user opens: the splash form scales itself once at the
    // start and is gone before the user could change the factor.
    for (EAppForm f : {EAppForm::general_dialog, EAppForm::main_window, EAppForm::settings,
                       EAppForm::target_file_choice, EAppForm::task_infos, EAppForm::encoder_test,
                       EAppForm::log_viewer, EAppForm::about}) {
        if (QWidget* w = get(f)) scale_form(w, scale);
    }
    scale_tooltips(scale);
    return scale;
}

void TAppForms::update_skin(const std::string& new_skin, TCSSDictionary* css) {
    const bool dark = is_dark_theme(new_skin);
    if (css) css->set_default_css(dark ? "DarkTheme" : "LightTheme");
    for (const auto& p : forms_) {
        QWidget* w = p.data();
        if (!w) continue;
        apply_theme(w, dark);
        // The main window's loading text and the encoder test window's
        // status line take the theme's status colour.
        const QColor colour = theme_status_color(dark);
        for (const char* name : {"LBWaitLoading", "LBInfo"}) {
            if (auto* label = w->findChild<QLabel*>(QString::fromLatin1(name))) {
                QPalette pal = label->palette();
                pal.setColor(QPalette::WindowText, colour);
                label->setPalette(pal);
                label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
            }
        }
    }
}

}  // namespace orvid::gui
