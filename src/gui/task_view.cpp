// src/gui/task_view.cpp
#include "gui/task_view.h"

#include <mutex>

namespace orvid::gui {

namespace {
std::mutex g_lock;
TTaskViewResolver& resolver_slot() {
    // Built on first use, so it is ready even for a call made during static initialisation.
    static TTaskViewResolver r;
    return r;
}
}  // namespace

void set_task_view_resolver(TTaskViewResolver resolver) {
    std::lock_guard lk(g_lock);
    resolver_slot() = std::move(resolver);
}

ITaskViewPtr task_view_of(const engine::Iffmpeg_conversion_taskPtr& task) {
    if (!task) return nullptr;
    if (auto v = std::dynamic_pointer_cast<ITaskView>(task)) return v;
    // Copied under the lock but called after its release: a resolver may then call task_view_of
    // itself without deadlocking on the non-recursive mutex.
    TTaskViewResolver r;
    {
        std::lock_guard lk(g_lock);
        r = resolver_slot();
    }
    return r ? r(task) : new_engine_task_view(task);
}

}  // namespace orvid::gui
