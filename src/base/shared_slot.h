// src/base/shared_slot.h
#pragma once
#include <memory>
#include <mutex>

namespace orvid::base {

// A process-wide reference that threads read and replace concurrently. Each
// reader gets its own counted copy, so an object being replaced lives until the
// last reader that took it is done. The lock is held only to copy the pointer.
// (libstdc++ 12's atomic<shared_ptr> hides its lock in a pointer bit, which the
// thread sanitizer cannot see; a plain mutex keeps those runs clean.)
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    void store(std::shared_ptr<T> v) { exchange(std::move(v)); }
    // Returns the previous value; it is released outside the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
        std::lock_guard<std::mutex> guard(lock_);
        value_.swap(v);
        return v;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> value_;
};

}  // namespace orvid::base
