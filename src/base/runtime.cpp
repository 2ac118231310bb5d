#include "base/runtime.h"

#include <mutex>

#include "base/core_interfaces.h"
#include "base/format.h"

namespace orvid::base {
namespace {
std::mutex g_lock;
int g_usage = 0;
}  // namespace

void runtime_startup() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage++ > 0) return;
    // The counter needs no set-up: CLOCK_MONOTONIC at a fixed frequency.
    load_default_format_settings();
    core_interfaces_startup();
}

void runtime_shutdown() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage == 0 || --g_usage > 0) return;
    core_interfaces_shutdown();
}

bool runtime_started() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_usage > 0;
}

}  // namespace orvid::base
