#include "base/runtime.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/core_interfaces.h"
#include "base/format.h"

namespace orvid::base {
namespace {
std::mutex g_lock;
int g_usage = 0;
std::vector<TRuntimeShutdownStep> g_steps;  // under g_lock
}  // namespace

void runtime_startup() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage++ > 0) return;
    // The counter needs no set-up: CLOCK_MONOTONIC at a fixed frequency.
    load_default_format_settings();
    core_interfaces_startup();
}

void runtime_shutdown() {
    std::vector<TRuntimeShutdownStep> steps;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_usage == 0) return;
        if (g_usage > 1) {
            --g_usage;
            return;
        }
        steps = g_steps;
    }
    // Without the lock: a step may wait for threads that use the runtime.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage == 0 || --g_usage > 0) return;
    core_interfaces_shutdown();
}

bool runtime_started() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_usage > 0;
}

void add_runtime_shutdown_step(TRuntimeShutdownStep step) {
    if (!step) return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (std::find(g_steps.begin(), g_steps.end(), step) == g_steps.end()) g_steps.push_back(step);
}

}  // namespace orvid::base
