#include "proc/single_instance.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/exception.h"
#include "base/json_text.h"
#include "base/utf16.h"
#include "platform/file_lock.h"
#include "platform/process_handover.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"
#include "proc/ipc_log.h"
#include "proc/message_channel.h"

namespace orvid::proc {

namespace {

using base::TBytes;
using json = nlohmann::ordered_json;

constexpr uint32_t kHandOverWaitMs = 30000;
constexpr int32_t kWaitTimeoutExit = 258;
// The lock proves a server runs: its socket appears within the same call, so
// a short connect window only covers a server that is just starting.
constexpr uint32_t kConnectTimeoutMs = 2000;
constexpr uint32_t kMessageTimeoutMs = 10000;
constexpr int kElectionRounds = 3;

// A command-line argument in a message. A file name is bytes and a JSON
// string holds only UTF-8: an argument that is no UTF-8 (a Latin-1 file
// name) goes as {"bytes": "<its bytes in hexadecimal>"}, so that the first
// instance gets the same name.
json param_value(const std::string& p) {
    if (base::is_utf8(p)) return p;
    json o = json::object();
    o["bytes"] = base::buffer_to_hex(p.data(), static_cast<int64_t>(p.size()));
    return o;
}

// An argument of param_value's forms; false for anything else.
bool param_from(const json& v, std::string& out) {
    if (v.is_string()) {
        out = v.get<std::string>();
        return true;
    }
    const auto it = v.is_object() ? v.find("bytes") : v.end();
    if (it == v.end() || !it->is_string()) return false;
    const std::string& hex = it->get_ref<const std::string&>();
    TBytes bytes;
    if (hex.size() % 2 != 0 || !base::hex_to_bytes(hex, bytes) || bytes.size() * 2 != hex.size()) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

TBytes to_bytes(const json& j) {
    // Compact, every character outside ASCII as a \u escape.
    const std::string text = j.dump(-1, ' ', true);
    return TBytes(text.begin(), text.end());
}

class TAppInstanceControl final : public IAppInstanceControl,
                                  public IpipeServerNotificationSink,
                                  public std::enable_shared_from_this<TAppInstanceControl> {
public:
    TAppInstanceControl(std::string uid, uint8_t max_instances)
        : Fuid(std::move(uid)), Fmax_instances(max_instances == 0 ? 1 : max_instances) {}
    ~TAppInstanceControl() override {
        stop();
        close_uid_mutex();
    }

    // The election and hand-over; may end the process.
    void create();

    uint8_t max_instances() override { return Fmax_instances; }
    std::string UID() override { return Fuid; }
    bool is_server() override {
        std::lock_guard guard(Fsync);
        return FPipeServer != nullptr;
    }
    int32_t instance_id() override {
        std::lock_guard guard(Fsync);
        return Finstance_id;
    }
    uint8_t instance_count() override {
        std::lock_guard guard(Fsync);
        return Finstance_count;
    }
    void set_notif(const std::shared_ptr<IAppInstanceNotif>& client) override {
        std::lock_guard guard(Fsync);
        FNotif = client;
    }
    void stop() override;
    bool create_installer_mutex(const std::string& aName) override;
    bool close_uid_mutex() override;
    bool restart() override;

    void on_server_started() override {}
    void on_server_stopped() override {}
    void on_client_connected(int32_t) override {}
    void on_client_disconnected(int32_t) override {}
    void on_message(int32_t InstanceID, int32_t MessageID, TBytes& iobuff, bool& stop) override;

private:
    bool try_serve(uint32_t& status);
    // Sends the request; false when no answer came (the caller runs on).
    bool ask_server(bool& server_gone);

    std::recursive_mutex Fsync;
    const std::string Fuid;
    const uint8_t Fmax_instances;
    int Fmutex = -1;
    int32_t Finstance_id = 0;
    uint8_t Finstance_count = 0;
    std::weak_ptr<IAppInstanceNotif> FNotif;
    std::shared_ptr<IPipeServer> FPipeServer;
    pid_t Fchild_process = 0;  // the restarted copy, until it asked for the hand-over
    bool Frestarted = false;   // a copy was started: the program is on its way out
};

bool TAppInstanceControl::try_serve(uint32_t& status) {
    auto server = new_pipe_server(Fuid);
    server->RegisterNotificationSink(shared_from_this());
    if (server->start()) {
        std::lock_guard guard(Fsync);
        FPipeServer = std::move(server);
        status = 0;
        return true;
    }
    status = server->last_error();
    server->RegisterNotificationSink(nullptr);
    return false;
}

bool TAppInstanceControl::ask_server(bool& server_gone) {
    server_gone = false;
    auto client = new_pipe_client(Fuid);
    client->set_connect_timeout(kConnectTimeoutMs);
    client->set_message_timeout(kMessageTimeoutMs);
    if (!client->connect(false)) {
        server_gone = client->error() == platform::ERROR_FILE_NOT_FOUND ||
                      client->error() == platform::ERROR_CONNECTION_REFUSED;
        return false;
    }
    json request;
    request["new_instance"] = true;
    json params = json::array();
    for (const auto& p : platform::own_command_line()) params.push_back(param_value(p));
    request["params"] = std::move(params);
    TBytes answer;
    const bool sent = client->send_message(to_bytes(request), answer);
    client->disconnect();
    if (!sent && client->error() == platform::ERROR_BROKEN_PIPE) {
        // The server closed the connection without an answer: it is going
        // down (an instance that quits just as a restarted copy asks to take
        // over). Its lock is about to be free: elect again.
        server_gone = true;
        return false;
    }
    if (!sent) {
        ipc_log(ipc_log_kind::warning, "instance control",
                "no answer from the first instance (" + std::to_string(client->error()) + "); running on");
        return false;
    }
    json reply;
    if (!base::parse_json_text(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()), reply) ||
        !reply.is_object())
        return false;
    auto number = [&](const char* key) -> int64_t {
        auto it = reply.find(key);
        return it != reply.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    auto allow = reply.find("allow");
    if (allow == reply.end() || !allow->is_boolean() || !allow->get<bool>()) {
        std::exit(static_cast<int>(number("exit_code")));
    }
    {
        std::lock_guard guard(Fsync);
        Finstance_id = static_cast<int32_t>(number("instance_id"));
        Finstance_count = static_cast<uint8_t>(number("instance_count"));
    }
    const int64_t wait_for = number("wait_for");
    if (wait_for > 0 && wait_for != ::getpid()) {
        if (platform::pidfd_wait_for_exit(static_cast<pid_t>(wait_for), kHandOverWaitMs) == kWaitTimeoutExit)
            std::exit(kWaitTimeoutExit);
        // The old instance is gone: this copy serves from now on.
        server_gone = true;
    }
    return true;
}

void TAppInstanceControl::create() {
    for (int round = 0; round < kElectionRounds; ++round) {
        uint32_t status = 0;
        if (try_serve(status)) return;
        if (status != platform::ERROR_ALREADY_EXISTS) {
            ipc_log(ipc_log_kind::error, "instance control",
                    "cannot serve " + Fuid + ": " + platform::status_text(static_cast<int32_t>(status)));
            return;
        }
        bool server_gone = false;
        const bool answered = ask_server(server_gone);
        if (!server_gone) return;  // answered and admitted, or no answer: run on alone
        if (answered) {
            // A restarted copy after the hand-over: take the server over.
            uint32_t ignored = 0;
            try_serve(ignored);
            return;
        }
        // The server ended between the lock test and the connect: elect again.
    }
}

void TAppInstanceControl::on_message(int32_t, int32_t, TBytes& iobuff, bool&) {
    json message;
    // Not JSON: the bytes go back as they came.
    if (!base::parse_json_text(std::string_view(reinterpret_cast<const char*>(iobuff.data()), iobuff.size()), message))
        return;
    std::unique_lock guard(Fsync);
    if (Fchild_process != 0) {
        json answer;
        answer["wait_for"] = static_cast<int64_t>(::getpid());
        answer["allow"] = true;
        Fchild_process = 0;
        iobuff = to_bytes(answer);
        return;
    }
    auto flag = message.is_object() ? message.find("new_instance") : message.end();
    if (!message.is_object() || flag == message.end() || !flag->is_boolean() || !flag->get<bool>()) {
        if (Finstance_count > 0) --Finstance_count;
        iobuff.clear();
        return;
    }
    int32_t exit_code = Finstance_count < Fmax_instances ? 0 : 1;
    std::shared_ptr<IAppInstanceNotif> notif = FNotif.lock();
    guard.unlock();
    if (notif) {
        std::vector<std::string> params;
        auto p = message.find("params");
        if (p != message.end() && p->is_array())
            for (const auto& item : *p)
                if (std::string param; param_from(item, param)) params.push_back(std::move(param));
        try {
            notif->on_new_instance(shared_from_this(), params, exit_code);
        } catch (const base::EAbort&) {
            exit_code = 1;
        }
    }
    guard.lock();
    // Checked again: other instances may have been admitted meanwhile.
    if (exit_code == 0 && Finstance_count >= Fmax_instances) exit_code = 1;
    if (exit_code == 0) {
        ++Finstance_count;
        ++Finstance_id;
    }
    json answer;
    answer["instance_count"] = Finstance_count;
    answer["instance_id"] = Finstance_id;
    answer["exit_code"] = exit_code;
    iobuff = to_bytes(answer);
}

void TAppInstanceControl::stop() {
    std::shared_ptr<IPipeServer> server;
    {
        std::lock_guard guard(Fsync);
        server.swap(FPipeServer);
    }
    if (!server) return;
    // Outside the lock: a connection thread may be waiting for it.
    server->stop(3000);
    server->RegisterNotificationSink(nullptr);
}

bool TAppInstanceControl::create_installer_mutex(const std::string& aName) {
    std::lock_guard guard(Fsync);
    if (Fmutex >= 0) return true;
    const std::string name = aName.empty() ? Fuid : aName;
    std::string path;
    int32_t status = 0;
    if (!platform::runtime_socket_path(name + ".mutex", path, status)) return false;
    Fmutex = platform::lock_file_try(path, false, status);
    return Fmutex >= 0;
}

bool TAppInstanceControl::close_uid_mutex() {
    std::lock_guard guard(Fsync);
    if (Fmutex < 0) return false;
    platform::lock_file_release(Fmutex);
    Fmutex = -1;
    return true;
}

bool TAppInstanceControl::restart() {
    std::lock_guard guard(Fsync);
    // Once only: the copy may already have taken the hand-over when the
    // program asks again, and a second copy would be one instance too many.
    if (Frestarted) return true;
    int32_t status = 0;
    pid_t pid = platform::spawn_own_executable(status);
    if (pid < 0) {
        ipc_log(ipc_log_kind::error, "instance control", "restart failed: " + platform::status_text(status));
        return false;
    }
    Fchild_process = pid;
    Frestarted = true;
    return true;
}

std::mutex g_lock;
std::shared_ptr<IAppInstanceControl> g_control;

}  // namespace

std::shared_ptr<IAppInstanceControl> AppInstanceControl(const std::string& app_GUID, uint8_t max_instances) {
    auto control = std::make_shared<TAppInstanceControl>(app_GUID, max_instances);
    control->create();
    std::lock_guard guard(g_lock);
    if (!g_control) g_control = control;
    return control;
}

std::shared_ptr<IAppInstanceControl> AppInstanceControl() {
    std::lock_guard guard(g_lock);
    if (!g_control) throw EAppInstanceControlError("AppInstanceControl with a valid app_GUID must be called first");
    return g_control;
}

void release_app_instance_control() {
    std::shared_ptr<IAppInstanceControl> control;
    {
        std::lock_guard guard(g_lock);
        control.swap(g_control);
    }
    if (control) control->stop();
}

}  // namespace orvid::proc
