// src/base/instance_storage.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>

namespace orvid::base {

enum class EStorageOperation : uint8_t { op_add, op_replace, op_remove };

// Told of a change of one entry: the object it held and the one it holds now.
using TInstanceStorageEvent =
    std::function<void(EStorageOperation op, const std::shared_ptr<void>& old_value,
                       const std::shared_ptr<void>& new_value)>;

// Attaches objects of other modules to an owner: at most one object per class.
class IInstanceStorage {
public:
    virtual ~IInstanceStorage() = default;
    virtual void add_instance(std::type_index aClass, std::shared_ptr<void> aInstance,
                              TInstanceStorageEvent notif) = 0;
    virtual bool find_instance(std::type_index aClass, std::shared_ptr<void>& aInstance) = 0;
    virtual bool remove_instance(std::type_index aClass) = 0;
};

// At most one object per class (compared by identity: an object of a derived
// class is not found under its base class), with change notifications. The
// entry's own event, else the storage-wide OnStorageEvent, hears each change.
// Thread-safe; events run without the storage's monitor held, so they may call
// the storage again. An entry that an event removes meanwhile stays valid until
// the change that announced it is finished.
class TGPStorage {
public:
    TGPStorage() = default;
    // Announces every entry still held with op_remove.
    ~TGPStorage();
    TGPStorage(const TGPStorage&) = delete;
    TGPStorage& operator=(const TGPStorage&) = delete;

    void Add_instance(std::type_index aClass, std::shared_ptr<void> aInstance, TInstanceStorageEvent notif);
    // True with the object (which may be empty) when the class has an entry.
    bool find_instance(std::type_index aClass, std::shared_ptr<void>& aInstance);
    // Unlinks the entry of the class, without an event.
    bool remove_instance(std::type_index aClass);
    // Empties the storage, then announces each former entry with op_remove,
    // most recently created first.
    void clear();

    TInstanceStorageEvent GetOnStorageEvent();
    void SetOnStorageEvent(TInstanceStorageEvent ev);

    // Typed helpers: the class is T itself.
    template <typename T>
    void add(std::shared_ptr<T> obj, TInstanceStorageEvent notif = {}) {
        Add_instance(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(obj)), std::move(notif));
    }
    template <typename T>
    std::shared_ptr<T> find() {
        std::shared_ptr<void> p;
        if (!find_instance(std::type_index(typeid(T)), p)) return nullptr;
        return std::static_pointer_cast<T>(p);
    }

private:
    struct TStorageRec {
        std::type_index aClass;
        std::shared_ptr<void> aObject;
        TInstanceStorageEvent aEvent;
        std::shared_ptr<TStorageRec> next;
    };
    void notify(const TStorageRec& rec, EStorageOperation op, const std::shared_ptr<void>& old_value,
                const std::shared_ptr<void>& new_value, const TInstanceStorageEvent& own);
    std::shared_ptr<TStorageRec> find_locked(std::type_index aClass) const;

    std::recursive_mutex Fsync;
    std::shared_ptr<TStorageRec> Froot;
    TInstanceStorageEvent FOnStorageEvent;
};

// ---- Reference time ---------------------------------------------------------

// A source of trusted current time (the signed online client installs one).
class IReferenceTimeProvider {
public:
    virtual ~IReferenceTimeProvider() = default;
    // True with whole seconds since 1970-01-01 UTC, false without a trusted time.
    virtual bool unix_now(int64_t& unix) = 0;
    // The same instant as a UTC date-time (days since 1899-12-30).
    virtual bool datetime_now(double& datetime) = 0;
    virtual void reset_reference() = 0;
};

// Installs provider (empty uninstalls) and returns the previous one. Thread-safe.
std::shared_ptr<IReferenceTimeProvider> set_reference_time_provider(std::shared_ptr<IReferenceTimeProvider> provider);

// Seconds since 1970-01-01 UTC: the provider's when it answers; otherwise by
// mode 0 the local clock, 1 raises Exception("Reference time is not available"),
// 2 (or any other value) 0.
int64_t reference_unix_time(uint8_t mode);

}  // namespace orvid::base
