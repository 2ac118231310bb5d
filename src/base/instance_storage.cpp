/*
 * Keeps at most one shared object per type in a linked list, newest entry first, and reports
 * adding, replacing and clearing to an event handler. An entry's own handler takes the place of
 * the storage-wide one. Fsync guards the list and the storage-wide handler, and is released before
 * handlers are called, so they may call back into the storage. Separately, a process-wide provider
 * supplies the reference time, with a fallback chosen by the caller.
 */
#include "base/instance_storage.h"

#include <atomic>
#include <ctime>

#include "base/exception.h"
#include "base/shared_slot.h"

namespace orvid::base {

// Handlers still run here, while the members they may reach through the storage exist.
TGPStorage::~TGPStorage() { clear(); }

// The caller must hold Fsync. The shared pointer returned keeps the entry alive even if it is
// unlinked later.
std::shared_ptr<TGPStorage::TStorageRec> TGPStorage::find_locked(std::type_index aClass) const {
    for (auto p = Froot; p; p = p->next)
        if (p->aClass == aClass) return p;
    return nullptr;
}

void TGPStorage::notify(const TStorageRec&, EStorageOperation op, const std::shared_ptr<void>& old_value,
                        const std::shared_ptr<void>& new_value, const TInstanceStorageEvent& own) {
    if (own) {
        own(op, old_value, new_value);
        return;
    }
    TInstanceStorageEvent global = GetOnStorageEvent();
    if (global) global(op, old_value, new_value);
}

// The event is sent before the object is stored, so a handler that throws leaves the old object in
// place.
void TGPStorage::Add_instance(std::type_index aClass, std::shared_ptr<void> aInstance, TInstanceStorageEvent notif) {
    std::unique_lock<std::recursive_mutex> lock(Fsync);
    // The entry is held by this call until it is done, so an event that removes
    // it (or clears the storage) cannot pull it away from under us.
    std::shared_ptr<TStorageRec> rec = find_locked(aClass);
    if (!rec) {
        rec = std::make_shared<TStorageRec>(TStorageRec{aClass, nullptr, nullptr, Froot});
        Froot = rec;
    }
    // Replaced even when the object is unchanged; an empty notif hands the entry back to the
    // storage-wide handler.
    rec->aEvent = std::move(notif);
    if (rec->aObject == aInstance) return;
    EStorageOperation op = rec->aObject ? EStorageOperation::op_replace : EStorageOperation::op_add;
    std::shared_ptr<void> old_value = rec->aObject;
    // Copied under the lock, because another call may replace the entry's handler once it is
    // released.
    TInstanceStorageEvent own = rec->aEvent;
    lock.unlock();
    notify(*rec, op, old_value, aInstance, own);
    lock.lock();
    rec->aObject = std::move(aInstance);
}

// True means that an entry exists; its object may be null. aInstance is untouched on false.
bool TGPStorage::find_instance(std::type_index aClass, std::shared_ptr<void>& aInstance) {
    std::lock_guard<std::recursive_mutex> lock(Fsync);
    auto rec = find_locked(aClass);
    if (!rec) return false;
    aInstance = rec->aObject;
    return true;
}

bool TGPStorage::remove_instance(std::type_index aClass) {
    std::lock_guard<std::recursive_mutex> lock(Fsync);
    // Walking the links instead of the entries lets the head and later entries be unlinked the
    // same way.
    std::shared_ptr<TStorageRec>* link = &Froot;
    while (*link) {
        if ((*link)->aClass == aClass) {
            *link = (*link)->next;
            return true;
        }
        link = &(*link)->next;
    }
    return false;
}

void TGPStorage::clear() {
    std::shared_ptr<TStorageRec> detached;
    {
        std::lock_guard<std::recursive_mutex> lock(Fsync);
        // Detached first, so entries added by a handler go to a fresh list and survive this call.
        detached = std::move(Froot);
        Froot = nullptr;
    }
    while (detached) {
        auto rec = detached;
        detached = rec->next;
        // Cutting the link releases entries one at a time instead of by a recursive chain of
        // destructors.
        rec->next = nullptr;
        notify(*rec, EStorageOperation::op_remove, rec->aObject, nullptr, rec->aEvent);
    }
}

// Returns a copy, so that notify can call it without holding the lock.
TInstanceStorageEvent TGPStorage::GetOnStorageEvent() {
    std::lock_guard<std::recursive_mutex> lock(Fsync);
    return FOnStorageEvent;
}

void TGPStorage::SetOnStorageEvent(TInstanceStorageEvent ev) {
    std::lock_guard<std::recursive_mutex> lock(Fsync);
    FOnStorageEvent = std::move(ev);
}

// ---- Reference time ---------------------------------------------------------

namespace {
SharedSlot<IReferenceTimeProvider> g_provider;
}

std::shared_ptr<IReferenceTimeProvider> set_reference_time_provider(std::shared_ptr<IReferenceTimeProvider> provider) {
    return g_provider.exchange(std::move(provider));
}

// A provider that answers false counts as none. Then mode 0 uses the system clock, 1 throws, and
// any other value gives 0.
int64_t reference_unix_time(uint8_t mode) {
    if (auto p = g_provider.load()) {
        int64_t unix = 0;
        if (p->unix_now(unix)) return unix;
    }
    switch (mode) {
        case 0: return static_cast<int64_t>(std::time(nullptr));
        case 1: throw Exception("Reference time is not available");
        default: return 0;
    }
}

}  // namespace orvid::base
