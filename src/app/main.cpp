// Orvid's entry point.
#include "base/runtime.h"
#include "log/log_module.h"

int main() {
    orvid::base::runtime_startup();
    orvid::log::log_startup();
    // The exit sequence stops the root log and the dispatchers before the
    // logging module itself goes.
    if (auto root = orvid::log::root_log_group()) root->stop();
    orvid::log::shutdown_log_dispatchers();
    orvid::log::log_shutdown();
    orvid::base::runtime_shutdown();
    return 0;
}
