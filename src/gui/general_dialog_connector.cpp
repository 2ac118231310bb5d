// src/gui/general_dialog_connector.cpp
#include "gui/general_dialog_connector.h"

#include <QVariant>
#include <any>
#include <cstdint>
#include <string_view>

namespace orvid::gui {

namespace {

// Connects the notification service to the general dialog. show_dialog first looks for a
// remembered answer and, finding one, completes the notification without showing anything;
// otherwise it turns the notification's parameters and buttons into a request and presents it. The
// answer comes back through a callback that stores the result in the notification before calling
// its completion event. create_general_dialog ties a connector to a new form and registers it, and
// the form's destruction takes the registration back.
constexpr const char* kConnectorProperty = "orvid_connector";

// The connector registered last (the one the service holds under the id).
std::weak_ptr<TGeneralDialogConnector>& latest_connector() {
    // Weak, so that this record does not keep a connector alive after its owners let go.
    static std::weak_ptr<TGeneralDialogConnector> c;
    return c;
}

// any_cast matches the exact type held, so each string form is tried in turn. A null character
// pointer counts as an empty string, and any other type returns false.
bool any_to_string(const std::any& v, std::string& out) {
    if (const auto* s = std::any_cast<std::string>(&v)) {
        out = *s;
        return true;
    }
    if (const auto* p = std::any_cast<const char*>(&v)) {
        out = *p ? *p : "";
        return true;
    }
    if (const auto* sv = std::any_cast<std::string_view>(&v)) {
        out = std::string(*sv);
        return true;
    }
    return false;
}

// Takes the listed number types or text that is a number as a whole, such as "1.5". Text that does
// not start with a number makes stod throw before out is assigned, so the caller's default stays.
bool any_to_double(const std::any& v, double& out) {
    if (const auto* d = std::any_cast<double>(&v)) out = *d;
    else if (const auto* f = std::any_cast<float>(&v)) out = *f;
    else if (const auto* i = std::any_cast<int>(&v)) out = *i;
    else if (const auto* l = std::any_cast<int64_t>(&v)) out = static_cast<double>(*l);
    else if (const auto* u = std::any_cast<uint32_t>(&v)) out = *u;
    else {
        std::string s;
        if (!any_to_string(v, s)) return false;
        try {
            size_t used = 0;
            out = std::stod(s, &used);
            return used == s.size();
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// The integer a remember option holds (0: nothing remembered).
int64_t remembered_value(const settings::IAppSettingPtr& s) {
    if (!s) return 0;
    auto v = s->current_value();
    if (!v) return 0;
    // A value that cannot be read as an integer counts as nothing remembered, so the user is asked
    // again.
    try {
        return v->as_integer();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

TGeneralDialogConnector::TGeneralDialogConnector(TGeneralDialog* form) : form_(form) {}

// Returns false only without a notification or a form. A modal request has been answered by the
// time this returns true; a modeless one may still be open.
bool TGeneralDialogConnector::show_dialog(const log::INotificationInstancePtr& invoker,
                                          log::TOnCompleteNotifEvent completion_event) {
    if (!invoker || !form_) return false;
    auto& params = invoker->dialog_parameters();

    // Remembered answer: given at once, nothing shown.
    Fremember_opt.reset();
    int64_t remembered = 0;
    if (auto it = params.find("ioption"); it != params.end()) {
        if (const auto* s = std::any_cast<settings::IAppSettingPtr>(&it->second)) {
            Fremember_opt = *s;
            remembered = remembered_value(*s);
        } else if (const auto* o = std::any_cast<std::shared_ptr<log::INotificationRememberOption>>(&it->second)) {
            // A read-only option: it can answer, but nothing is stored in it.
            if (*o) remembered = (*o)->GetAsInteger();
        }
    }
    if (remembered != 0) {
        Finvoker.reset();
        Fremember_opt.reset();
        // The result is set before the event, which may read it. This path runs the event before
        // show_dialog returns, even for a modeless request.
        invoker->set_modal_result(static_cast<int32_t>(remembered));
        if (completion_event) completion_event(invoker);
        return true;
    }

    TGeneralDialogRequest req;
    // A missing scale leaves the request's default of 1.
    if (auto it = params.find("scale_x"); it != params.end()) any_to_double(it->second, req.scale_x);
    if (auto it = params.find("scale_y"); it != params.end()) any_to_double(it->second, req.scale_y);
    std::string text;
    if (auto it = params.find("body"); it != params.end() && any_to_string(it->second, text)) req.body = text;
    if (auto it = params.find("title"); it != params.end() && any_to_string(it->second, text)) req.title = text;
    int32_t auto_result = 0;
    uint32_t auto_delay = 0;
    // Without an automatic answer the result stays 0, which the dialog takes as no countdown.
    if (invoker->have_auto_answer(auto_result, auto_delay)) {
        req.auto_result = auto_result;
        req.auto_delay = auto_delay;
    }
    for (const auto& rec : invoker->dialog_buttons()) {
        TDialogButtonDef button;
        button.caption = rec.Caption;
        for (const auto& p : rec.props) button.props.emplace_back(p.name, p.value);
        req.buttons.push_back(std::move(button));
    }
    req.modal = invoker->dialog_flags() & log::dialog_flag(log::dialogflag_modal);

    // Set on every show, so the handler of an earlier notification is replaced. The weak reference
    // leaves the setting's lifetime to others; if it is gone, or was never given, nothing is
    // stored. The form calls this before the answer callback below releases Fremember_opt.
    form_->set_remember_handler([weak = std::weak_ptr<settings::IAppSetting>(Fremember_opt)](int r) {
        auto s = weak.lock();
        settings::IAppSettingValueReadWritePtr edit;
        if (!s || !s->start_edit(edit) || !edit) return;
        edit->set_integer(r, true);
        edit->commit();
    });

    Finvoker = invoker;
    std::weak_ptr<TGeneralDialogConnector> self = weak_from_this();
    // Holds the notification strongly, so the answer reaches it even if the connector is gone. The
    // connector's own state is cleared only while it still belongs to this notification, since a
    // later show may have replaced it.
    auto answer = [self, invoker, completion_event](int r) {
        invoker->set_modal_result(r);
        if (auto me = self.lock()) {
            if (me->Finvoker == invoker) {
                me->Finvoker.reset();
                me->Fremember_opt.reset();
            }
        }
        if (completion_event) completion_event(invoker);
    };
    // Marks the answer as pending. It must precede present(), so that it can never overwrite a
    // real answer.
    if (!req.modal) invoker->set_modal_result(-1);
    form_->present(req, answer);
    return true;
}

// Closing an open modeless dialog runs its completion through closeEvent. The return value tells
// whether the form is really hidden; having no form counts as closed.
bool TGeneralDialogConnector::close_dialog(bool /*forced*/) {
    if (!form_) return true;
    form_->close();
    return !form_->isVisible();
}

TGeneralDialog* create_general_dialog(QWidget* parent) {
    auto* form = new TGeneralDialog(parent);
    auto cnx = std::make_shared<TGeneralDialogConnector>(form);
    // The form keeps its connector reachable for the program's other parts;
    // the service holds the owning reference.
    form->setProperty(kConnectorProperty, QVariant::fromValue(static_cast<void*>(cnx.get())));
    log::notification_service()->RegisterGuiConnector(cnx);
    latest_connector() = cnx;
    // The form's destruction ends its registration (and the service's
    // reference), unless a later general dialog has replaced it under the id.
    QObject::connect(form, &QObject::destroyed, [cnx] {
        if (latest_connector().lock() == cnx) log::notification_service()->UnregisterGuiConnector(cnx);
    });
    return form;
}

std::shared_ptr<TGeneralDialogConnector> general_dialog_connector(TGeneralDialog* form) {
    if (!form) return nullptr;
    // The property holds a void pointer made from this same type, so the cast back is exact. A
    // form without the property yields null.
    auto* raw = static_cast<TGeneralDialogConnector*>(form->property(kConnectorProperty).value<void*>());
    if (!raw) return nullptr;
    return raw->shared_from_this();
}

}  // namespace orvid::gui
