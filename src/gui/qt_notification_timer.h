// src/gui/qt_notification_timer.h
#pragma once
#include <QObject>
#include <map>
#include <memory>

#include "log/notification_queue.h"

// The Qt side of the notification queue: its repeating timer runs on the GUI
// thread, calls from other threads are posted to the GUI thread, and a
// connector that is a QObject (a form) is watched so that the queue forgets
// it when it is destroyed.
namespace orvid::gui {

class TQtNotificationPlatform : public log::INotificationPlatform {
public:
    TQtNotificationPlatform();
    ~TQtNotificationPlatform() override;
    uint64_t create_timer(uint32_t interval_ms, std::function<void()> handler) override;
    void destroy_timer(uint64_t handle) override;
    bool is_gui_thread() override;
    void post_to_gui_thread(std::function<void()> call) override;
    std::shared_ptr<void> watch_connector(const log::InotificationGuiConnectorPtr& cnx,
                                          std::function<void()> on_freed) override;

private:
    // Timers live on the GUI thread; their handles are counted from 1.
    std::shared_ptr<std::map<uint64_t, QObject*>> timers_;
    uint64_t next_ = 1;
};

// Installs the Qt platform in the process-wide notification service. Call on
// the GUI thread once the application object exists.
void install_qt_notification_platform();

}  // namespace orvid::gui
