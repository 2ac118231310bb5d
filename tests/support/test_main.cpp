// Common main of the test executables: the runtime is started before any test,
// as `main` does in the program.
#include <gtest/gtest.h>

#include "base/runtime.h"

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvid::base::runtime_shutdown();
    return rc;
}
