// Test main of the files layer. Besides running the tests it has a probe mode
// ("--probe <what> <path>") that the access tests start under an
// unprivileged user: it prints what this process may do with the path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/runtime.h"
#include "fs/node_info.h"

namespace {

int probe(const std::string& what, const std::string& path) {
    using namespace orvid::fs;
    if (what == "access") {
        std::printf("%u\n", check_path_access(path));
    } else if (what == "attributes") {
        std::printf("%s\n", attributes_to_text(get_file_attributes(path, true, false)).c_str());
    } else if (what == "size") {
        auto info = new_file_informations(path, false);
        try {
            std::printf("%llu\n", static_cast<unsigned long long>(info->Size()));
        } catch (const EPathException& e) {
            std::printf("%d %s\n", e.ErrorCode(), e.what());
        }
    } else if (what == "read") {
        std::printf("%d\n", can_read_file(path) ? 1 : 0);
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0) return probe(argv[2], argv[3]);
    orvid::base::runtime_startup();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvid::base::runtime_shutdown();
    return rc;
}
