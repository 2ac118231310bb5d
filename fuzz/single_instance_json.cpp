// Feeds arbitrary bytes as one request to the first instance of the program
// (the single-instance controller serving its channel), as a later instance
// or any other process of the user could send it. Text that is not JSON goes
// back as it came; JSON that is no "new_instance" request gets no answer; a
// request is answered with the instance count, never above the maximum, the
// instance id and an exit code of 0 or 1, and the listener is handed only the
// strings of "params".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_peer.h"
#include "proc/single_instance.h"

using namespace orvid;
using namespace orvid::fuzzing;
using base::TBytes;
using json = nlohmann::ordered_json;

namespace {

constexpr uint8_t kMaxInstances = 3;

class Listener : public proc::IAppInstanceNotif {
public:
    void on_new_instance(const std::shared_ptr<proc::IAppInstanceControl>&, const std::vector<std::string>& params,
                         int32_t&) override {
        std::lock_guard g(m);
        seen = params;
        ++calls;
    }
    std::mutex m;
    std::vector<std::string> seen;
    int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    static std::shared_ptr<proc::IAppInstanceControl> control = [] {
        use_private_runtime_dir();
        auto c = proc::AppInstanceControl("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", kMaxInstances);
        if (!c->is_server()) peer_fail("the controller does not serve");
        c->set_notif(listener);
        return c;
    }();
    if (size > (1 << 16)) return 0;

    TBytes request;
    append_frame(request, data, size);
    {
        std::lock_guard g(listener->m);
        listener->calls = 0;
    }
    const TBytes answer = exchange_raw(control->UID(), request.data(), request.size());

    const json message = json::parse(data, data + size, nullptr, false);
    if (size == 0) {
        if (!answer.empty()) peer_fail("an empty message was answered");
    } else if (message.is_discarded()) {
        if (answer != request) peer_fail("text that is not JSON did not come back as it was");
    } else if (!message.is_object() || !message.contains("new_instance") || message["new_instance"] != true) {
        if (!answer.empty()) peer_fail("JSON that is no request was answered");
    } else {
        if (answer.size() < 4 || frame_length(answer.data()) != answer.size() - 4) peer_fail("the answer is no frame");
        const json reply = json::parse(answer.begin() + 4, answer.end(), nullptr, false);
        if (!reply.is_object() || !reply["instance_count"].is_number_integer() ||
            !reply["instance_id"].is_number_integer() || !reply["exit_code"].is_number_integer())
            peer_fail("the answer lacks a member");
        if (reply["instance_count"].get<int64_t>() > kMaxInstances) peer_fail("more instances than the maximum");
        const int64_t code = reply["exit_code"].get<int64_t>();
        if (code != 0 && code != 1) peer_fail("exit code out of range");
        std::vector<std::string> strings;
        if (message.contains("params") && message["params"].is_array())
            for (const auto& p : message["params"])
                if (p.is_string()) strings.push_back(p.get<std::string>());
        std::lock_guard g(listener->m);
        if (listener->calls != 1 || listener->seen != strings) peer_fail("the listener got other parameters");
    }
    if (control->instance_count() > kMaxInstances) peer_fail("instance count above the maximum");
    return 0;
}
