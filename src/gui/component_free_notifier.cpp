#include "gui/component_free_notifier.h"

namespace orvid::gui {

TComponentFreeNotifier::TComponentFreeNotifier(QObject* aClient) : QObject(nullptr), Fclient(aClient) {
    if (Fclient) {
        link_ = connect(Fclient, &QObject::destroyed, this, [this](QObject* obj) { on_destroyed(obj); },
                        Qt::DirectConnection);
    }
}

TComponentFreeNotifier::~TComponentFreeNotifier() {
    // Qt drops the connection with either side; this only makes it explicit.
    if (link_) disconnect(link_);
}

std::unique_ptr<TComponentFreeNotifier> TComponentFreeNotifier::CreateFromComponent(QObject* src,
                                                                                    TNotifyEvent aFreeEvent) {
    if (!src) return nullptr;
    auto n = std::make_unique<TComponentFreeNotifier>(src);
    n->register_notification(std::move(aFreeEvent));
    return n;
}

void TComponentFreeNotifier::register_notification(TNotifyEvent aFreeEvent) { FNotify = std::move(aFreeEvent); }

QObject* TComponentFreeNotifier::client() const { return Fclient; }

bool TComponentFreeNotifier::live() const { return Fclient != nullptr; }

void TComponentFreeNotifier::on_destroyed(QObject* obj) {
    // The link is made to the watched object only; a notice about another
    // object cannot come and is ignored.
    if (!Fclient || obj != Fclient) return;
    // The object is past its own destructor: forget it before anyone can ask.
    Fclient = nullptr;
    link_ = {};
    if (!FNotify) return;
    // The event runs inside ~QObject of the watched object, where an exception
    // would terminate the program: an event that raises is contained here.
    try {
        TNotifyEvent ev = FNotify;
        ev(obj);
    } catch (...) {
    }
}

}  // namespace orvid::gui
