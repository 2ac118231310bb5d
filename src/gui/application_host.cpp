// src/gui/application_host.cpp
#include "gui/application_host.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QWidget>

namespace orvid::gui {

namespace {

// The window is watched, not owned: once it is deleted the QPointer reads null, so a late
// set_modal_result does nothing and close returns false.
class TQtActiveForm final : public update::IActiveForm {
public:
    explicit TQtActiveForm(QWidget* w) : w_(w) {}
    void set_modal_result(int code) override {
        // As with a modal form: a result ends the dialog.
        if (auto* d = qobject_cast<QDialog*>(w_.data())) d->done(code);
    }
    // Also false when the window refuses its close event.
    bool close() override { return w_ && w_->close(); }

private:
    QPointer<QWidget> w_;
};

class TQtApplicationHost final : public update::IApplicationHost {
public:
    bool is_main_thread() override {
        auto* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }
    // Queued even when called on the GUI thread, so fn runs only once control is back in the event
    // loop; without an application object fn is dropped unrun.
    void queue_to_main(std::function<void()> fn) override {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
    void terminate() override { QCoreApplication::exit(0); }
    std::shared_ptr<update::IActiveForm> active_form() override {
        QWidget* w = QApplication::activeModalWidget();
        // Null while no window of the program has the focus, so callers must expect an empty
        // result.
        if (!w) w = QApplication::activeWindow();
        if (!w) return nullptr;
        return std::make_shared<TQtActiveForm>(w);
    }
};

}  // namespace

std::shared_ptr<update::IApplicationHost> new_qt_application_host() { return std::make_shared<TQtApplicationHost>(); }

}  // namespace orvid::gui
