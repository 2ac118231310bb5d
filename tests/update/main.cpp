// Test main of the update layer: the base runtime and the logging module are
// started before any test, as the program's main does.
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "log/log_module.h"

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    orvid::log::log_startup();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvid::log::shutdown_log_dispatchers();
    orvid::log::log_shutdown();
    orvid::base::runtime_shutdown();
    return rc;
}
