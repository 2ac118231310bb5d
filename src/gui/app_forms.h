// src/gui/app_forms.h
#pragma once
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

namespace orvid::gui {

class TCSSDictionary;

// The program's forms, each reached through one reference that is empty until
// its form exists (and again once it is gone: the references are QPointers).
enum class EAppForm : int {
    splash,
    general_dialog,
    target_file_choice,
    settings,
    task_infos,
    encoder_test,
    log_viewer,
    about,
    main_window,
    count_
};

// The application-owned registry of the forms. GUI thread only.
class TAppForms {
public:
    QWidget* get(EAppForm which) const { return forms_[static_cast<size_t>(which)].data(); }
    void set(EAppForm which, QWidget* form) { forms_[static_cast<size_t>(which)] = form; }

    // Each form's maker, registered by the module that owns the form, so that
    // one form can open another without knowing its class.
    using TFormFactory = std::function<QWidget*()>;
    void set_factory(EAppForm which, TFormFactory factory) {
        factories_[static_cast<size_t>(which)] = std::move(factory);
    }
    bool has_factory(EAppForm which) const { return bool(factories_[static_cast<size_t>(which)]); }
    // The form, made by its factory (and registered) when it does not exist;
    // nullptr when it does not exist and no factory is registered.
    QWidget* ensure(EAppForm which);

    // Scale of every window but the splash form: the factor clamped to
    // 0.5 .. 4. Returns the factor applied.
    float update_scale(float new_scale);
    // Theme of every existing form: "dark" gives the dark sheets and the CSS
    // entry "DarkTheme", anything else the light ones and "LightTheme"; the
    // labels drawn on transparent windows ("LBWaitLoading", "LBInfo") take the
    // theme's opaque colour.
    void update_skin(const std::string& new_skin, TCSSDictionary* css);

private:
    std::array<QPointer<QWidget>, static_cast<size_t>(EAppForm::count_)> forms_;
    std::array<TFormFactory, static_cast<size_t>(EAppForm::count_)> factories_;
};

// The program's one registry. GUI thread only.
TAppForms& app_forms();

}  // namespace orvid::gui
