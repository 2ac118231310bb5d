#include "base/runtime.h"

#include <mutex>

namespace orvid::base {
namespace {
std::mutex g_lock;
int g_usage = 0;
}  // namespace

void runtime_startup() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage++ > 0) return;
}

void runtime_shutdown() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_usage == 0 || --g_usage > 0) return;
}

bool runtime_started() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_usage > 0;
}

}  // namespace orvid::base
