// A tiny program that holds a single-instance controller, for the tests.
// Configured by the environment (a restarted copy gets no arguments):
//   ORVID_PROBE_GUID    the application GUID (required)
//   ORVID_PROBE_MAX     max_instances (default 1)
//   ORVID_PROBE_ANSWER  when set, a client that answers every new instance
//                       with this exit code
// A new instance's arguments after its program are printed, one "param
// <hexadecimal bytes>" line each. Prints "server <pid>" or "free <pid> <instance_id> <instance_count>" once the
// controller stands, then reads commands from standard input ("restart",
// "quit"); it ends at "quit" or at the end of its input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "proc/single_instance.h"

using namespace orvid::proc;

namespace {

struct FixedAnswer : IAppInstanceNotif {
    int32_t code;
    explicit FixedAnswer(int32_t c) : code(c) {}
    void on_new_instance(const std::shared_ptr<IAppInstanceControl>& sender, const std::vector<std::string>& params,
                         int32_t& exit_code) override {
        // Asks the controller from another thread: that would wait forever if
        // the controller's lock were held during this call.
        int count = -1;
        std::thread([&] { count = sender->instance_count(); }).join();
        std::printf("new instance %zu params, count %d\n", params.size(), count);
        // The arguments after the program, in hexadecimal: as bytes.
        for (size_t i = 1; i < params.size(); ++i) {
            std::printf("param ");
            for (unsigned char c : params[i]) std::printf("%02x", c);
            std::printf("\n");
        }
        std::fflush(stdout);
        exit_code = code;
    }
};

}  // namespace

int main() {
    orvid::base::runtime_startup();
    const char* guid = std::getenv("ORVID_PROBE_GUID");
    if (guid == nullptr) return 2;
    const char* max = std::getenv("ORVID_PROBE_MAX");
    auto control = AppInstanceControl(guid, static_cast<uint8_t>(max ? std::atoi(max) : 1));
    std::shared_ptr<IAppInstanceNotif> notif;
    if (const char* answer = std::getenv("ORVID_PROBE_ANSWER")) {
        notif = std::make_shared<FixedAnswer>(std::atoi(answer));
        control->set_notif(notif);
    }
    if (control->is_server())
        std::printf("server %d\n", static_cast<int>(::getpid()));
    else
        std::printf("free %d %d %d\n", static_cast<int>(::getpid()), control->instance_id(),
                    static_cast<int>(control->instance_count()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "restart") {
            std::printf("restart %s\n", control->restart() ? "started" : "failed");
            std::fflush(stdout);
        }
    }
    control.reset();
    release_app_instance_control();
    orvid::base::runtime_shutdown();
    return 0;
}
