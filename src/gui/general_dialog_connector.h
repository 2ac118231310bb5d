// src/gui/general_dialog_connector.h
#pragma once
#include <QPointer>
#include <memory>
#include <string>

#include "gui/general_dialog.h"
#include "log/notification_queue.h"
#include "settings/app_settings.h"

namespace orvid::gui {

// The general dialog as the notification queue's connector for the dialog id
// "TGeneralDialog". The service hands it each notification raised for that
// id; the connector reads the notification's parameters by name ("title",
// "body", "scale_x", "scale_y", "ioption"), its button records, its automatic
// answer and its flag modal, shows the form and answers the notification with
// the pressed button's modal result.
//
// A remembered answer (the setting given as "ioption" holding a non-zero
// integer) answers at once without showing anything. The connector does not
// own the form: it watches it and unregisters itself from the service when
// the form is destroyed. GUI thread only.
class TGeneralDialogConnector : public log::InotificationGuiConnector,
                                public std::enable_shared_from_this<TGeneralDialogConnector> {
public:
    static constexpr const char* kDialogId = "TGeneralDialog";

    explicit TGeneralDialogConnector(TGeneralDialog* form);

    std::string getdialog_id() override { return kDialogId; }
    // True when the notification was taken (any non-null invoker while the
    // form exists).
    bool show_dialog(const log::INotificationInstancePtr& invoker,
                     log::TOnCompleteNotifEvent completion_event) override;
    // Closes the form; true when it is no longer visible.
    bool close_dialog(bool forced) override;
    void update_dialog(const std::shared_ptr<void>&, std::string_view) override {}

    TGeneralDialog* form() const { return form_.data(); }
    // The notification being shown (empty between shows).
    log::INotificationInstancePtr invoker() const { return Finvoker; }

private:
    QPointer<TGeneralDialog> form_;
    log::INotificationInstancePtr Finvoker;
    settings::IAppSettingPtr Fremember_opt;
};

// Makes the general dialog and registers its connector with the process-wide
// notification service; the registration ends when the form is destroyed.
TGeneralDialog* create_general_dialog(QWidget* parent = nullptr);

// The connector of a form made by create_general_dialog (empty otherwise).
std::shared_ptr<TGeneralDialogConnector> general_dialog_connector(TGeneralDialog* form);

}  // namespace orvid::gui
