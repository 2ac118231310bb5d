// Test main of the update layer: the base runtime and the logging module are
// started before any test, as the program's main does. Started with
// ORVID_FAKE_INSTALLER in its environment, the program plays the installer
// program instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/runtime.h"
#include "fake_installer.h"
#include "log/log_module.h"
#include "update/update_targets.h"

namespace orvid::test {

int fake_installer_main(const char* mode, int argc, char** argv) {
    const std::string m = mode;
    if (m == "exit" || argc < 2) return 3;  // never serves its channel
    FakeInstallerConfig cfg;
    if (m == "old") cfg.minor = 1;
    FakeInstaller inst(cfg);
    if (!inst.start(argv[1])) return 2;
    while (!inst.shutdown_asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    inst.stop();
    // The requests it served, one line each: command, then key=value pairs.
    // Written beside and renamed into place: a test that waits for the log
    // to appear reads it whole.
    if (const char* log = std::getenv("ORVID_FAKE_INSTALLER_LOG")) {
        const std::string part = std::string(log) + ".part";
        {
            std::ofstream out(part);
            for (const auto& r : inst.requests()) {
                out << int(r.command);
                for (const auto& p : r.params) out << "|" << p.Key << "=" << p.Value;
                out << "\n";
            }
        }
        std::rename(part.c_str(), log);
    }
    return 0;
}

}  // namespace orvid::test

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    if (const char* mode = std::getenv("ORVID_FAKE_INSTALLER")) {
        int rc = orvid::test::fake_installer_main(mode, argc, argv);
        orvid::base::runtime_shutdown();
        return rc;
    }
    orvid::log::log_startup();
    // The tests' temporary folders stand for the program's own folders; the
    // tests of the confinement name theirs.
    const char* tmp = std::getenv("TMPDIR");
    orvid::update::set_update_target_folders({tmp && *tmp ? tmp : "/tmp"});
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvid::log::shutdown_log_dispatchers();
    orvid::log::log_shutdown();
    orvid::base::runtime_shutdown();
    return rc;
}
