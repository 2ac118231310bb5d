// src/gui/component_free_notifier.h
#pragma once
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace orvid::gui {

// Called with the component that is being destroyed.
using TNotifyEvent = std::function<void(QObject* sender)>;

// Watches one QObject and tells its holder, through a plain event, when that
// object is destroyed, so that services holding a window or control as a client
// never keep a dangling reference. The holder owns the notifier (it has no Qt
// parent) and frees it when it no longer needs it; freeing it first removes the
// link and the watched object is not affected. It does not own the watched
// object. GUI thread only: the event runs on the thread that destroys the object.
class TComponentFreeNotifier : public QObject {
public:
    explicit TComponentFreeNotifier(QObject* aClient);
    ~TComponentFreeNotifier() override;

    // A notifier watching src that calls aFreeEvent; empty when src is empty.
    static std::unique_ptr<TComponentFreeNotifier> CreateFromComponent(QObject* src, TNotifyEvent aFreeEvent);
    // The same for the object behind an interface, when that object is a QObject;
    // empty otherwise.
    template <typename I>
    static std::unique_ptr<TComponentFreeNotifier> CreateFromInterface(const std::shared_ptr<I>& src,
                                                                       TNotifyEvent aFreeEvent) {
        if (!src) return nullptr;
        return CreateFromComponent(dynamic_cast<QObject*>(src.get()), std::move(aFreeEvent));
    }

    // The event to call becomes aFreeEvent (the last one registered is called).
    void register_notification(TNotifyEvent aFreeEvent);
    // The watched object; nullptr once it has been destroyed.
    QObject* client() const;
    // True while a watched object is set and alive.
    bool live() const;
    // True, with value set, when the watched object is alive and is a T (or
    // derives from T); value is untouched otherwise.
    template <typename T>
    bool have_client(T*& value) const {
        QObject* c = client();
        if (!c) return false;
        T* t = dynamic_cast<T*>(c);
        if (!t) return false;
        value = t;
        return true;
    }

private:
    void on_destroyed(QObject* obj);

    QObject* Fclient = nullptr;
    TNotifyEvent FNotify;
    QMetaObject::Connection link_;
};

}  // namespace orvid::gui
