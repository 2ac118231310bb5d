// src/update/installer_client.cpp
#include "update/installer_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/rtti_storage.h"
#include "fs/known_folders.h"
#include "proc/guid_text.h"

namespace orvid::update {

// Turns each installer operation into one request message, sends it over the client's private
// channel and hands back what the reply says. Most operations go through simple_op, which fills a
// TInstallerMessage and calls transact; those that read more from the reply, or judge it
// differently, call transact themselves. start_server launches the installer with the channel
// name, and connect then joins that channel; transact also connects when needed but never starts
// the installer. Shutdown uses its own exchange because its answer is a bare number. The functions
// at the end keep one process-wide client and its search folder under a single lock.
ORVID_ENUM_TYPE(EOperation_code, "install_engine.interfaces", "opcode_nop", "opcode_getversion", "opcode_copy",
                "opcode_move", "opcode_delete", "opcode_execute", "opcode_download", "opcode_install", "opcode_update",
                "opcode_getvar", "opcode_setvar", "opcode_getop", "opcode_action", "opcode_shutdown",
                "opcode_cert_install", "opcode_cert_remove");
// The names stand in the order of the enum's values, because operation_result_name uses the value
// as an index into this list.
ORVID_ENUM_TYPE(EOperation_result, "install_engine.interfaces", "opres_pending", "opres_success", "opres_disconnected",
                "opres_invalid_data", "opres_action_failed", "opres_unknown_opcode", "opres_unknown_operation",
                "opres_missing_parameter", "opres_invalid_parameter");
// Registered under a name other than the C++ one; the description serves both the params of a
// message and the separate pair list that download puts in its blob.
ORVID_RECORD_TYPE_NAMED(TStringPair, "System.Generics.Collections", "TPair<System.string,System.string>",
                        ORVID_FIELD(Key), ORVID_FIELD(Value));
ORVID_RECORD_TYPE(TInstallerMessage, "install_engine.interfaces", ORVID_FIELD(HDR), ORVID_FIELD(command),
                  ORVID_FIELD(response), ORVID_FIELD(infos), ORVID_FIELD(params), ORVID_FIELD(blob));

namespace {

const char* const kInstallerName = "yuq_install_engine";
// Boolean parameters travel as text: shell_copy and can_resume use "-1" and "0", while move_file
// writes its own flags as "1" and "0".
const char* const kTrue = "-1";
const char* const kFalse = "0";

// Every serializer here goes through this one function, so requests and the lists nested in their
// blobs are written with the same flags that parse_installer_message reads with.
template <typename T>
base::TBytes record_bytes(const T& value) {
    base::TMemoryStream ms;
    crypto::save_record(value, ms, kInstallerRecordFlags);
    return ms.bytes();
}

}  // namespace

// A value past the last name comes back as its number: with nine names, 12 gives "12" instead of
// reading outside the list.
std::string operation_result_name(EOperation_result r) {
    const auto& members = base::type_info_of<EOperation_result>().members;
    return static_cast<size_t>(r) < members.size() ? members[r] : std::to_string(static_cast<int>(r));
}

void TInstallerMessage::clear() {
    // Copies exactly the eight characters that fill HDR; the literal's terminating zero has no
    // room there and is not part of the header.
    std::memcpy(HDR.data(), kInstallerHeader, 8);
    command = opcode_nop;
    response = opres_pending;
    infos.clear();
    params.clear();
    blob.clear();
}

base::TBytes serialize_installer_message(const TInstallerMessage& msg) { return record_bytes(msg); }
base::TBytes serialize_string_pairs(const TStringPairs& pairs) { return record_bytes(pairs); }
base::TBytes serialize_install_items(const std::vector<TInstallItem>& items) { return record_bytes(items); }

bool parse_installer_message(const base::TBytes& bytes, TInstallerMessage& msg) {
    // Fields left from an earlier use must not show through, since transact passes the request
    // itself as the target. After a false result the contents mean nothing: a foreign header is
    // noticed only once the fields are loaded.
    msg = TInstallerMessage{};
    try {
        base::TMemoryStream ms(bytes);
        crypto::load_record(msg, ms, kInstallerRecordFlags);
    } catch (const std::exception&) {
        return false;
    }
    return std::memcmp(msg.HDR.data(), kInstallerHeader, 8) == 0;
}

// FClient is built from Fname, so Fname must stay declared before it in the class: members are
// initialised in declaration order, not in the order written here.
TInstallerClient::TInstallerClient(std::string search_folder)
    : Fname(proc::new_guid_text()), Fsearch_folder(std::move(search_folder)), FClient(proc::new_pipe_client(Fname)) {}

// The shutdown request travels through FClient, so the channel client can be released only after
// it.
TInstallerClient::~TInstallerClient() {
    shutdown_server();
    FClient.reset();
}

bool TInstallerClient::is_server_running() { return proc::pipe_server_runs(Fname); }

bool TInstallerClient::enabled() { return is_server_running() && FClient->connected(); }

// Reports nothing, so a caller has to ask enabled() whether it worked. An installer that runs
// without a connection counts as not enabled; set_enabled(true) then skips the launch and only
// connects.
void TInstallerClient::set_enabled(bool value) {
    if (value == enabled()) return;
    if (value) {
        if (start_server()) connect();
    } else {
        shutdown_server();
        disconnect();
    }
}

std::shared_ptr<proc::IBinary> TInstallerClient::installer_binary() {
    // The lock keeps two first callers from building two objects. The search folder is settled on
    // that first call and kept for the client's life.
    std::lock_guard<std::mutex> g(Fbin_lock);
    if (!FInstaller_bin) {
        FInstaller_bin = proc::new_binary(kInstallerName);
        FInstaller_bin->Setversion_cmdline("");
        FInstaller_bin->Setversion_capture("");
        std::string folder = Fsearch_folder;
        if (folder.empty()) folder = fs::get_known_folder(fs::KF_EXECUTABLE);
        FInstaller_bin->add_search(fs::KF_EXECUTABLE, folder);
    }
    return FInstaller_bin;
}

// Returns true once the channel is served, not merely when the process has started. It looks every
// 20 ms and gives up only when the process ends.
bool TInstallerClient::start_server() {
    if (is_server_running()) return true;
    auto bin = installer_binary();
    const std::string path = bin->fq_path();
    if (path.empty()) return false;
    // No elevation here: the installer runs as this user, which is also what
    // lets the channel accept it as a peer.
    std::shared_ptr<proc::IRunWait> rw;
    if (!proc::shell_execute_argv(rw, {path, Fname}, bin->fq_dir(), false, false, true) || !rw) return false;
    // Kept so that connect can tell an installer that is still starting from one that has ended.
    Finstaller_run = rw;
    for (;;) {
        if (is_server_running()) return true;
        // The channel is asked once more because its state may have changed between the check
        // above and the moment the process was seen to have ended.
        if (!rw->running()) return is_server_running();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With an installer launched by this client, tries of 500 ms repeat for as long as that process
// runs, and its end stops them early. Without one there is no process to watch, so a single try of
// 5000 ms decides.
bool TInstallerClient::connect() {
    if (FClient->connected()) return true;
    if (Finstaller_run) {
        for (;;) {
            FClient->set_connect_timeout(500);
            if (FClient->connect(true)) return true;
            if (!Finstaller_run->running()) return false;
        }
    }
    FClient->set_connect_timeout(5000);
    return FClient->connect(true);
}

void TInstallerClient::disconnect() { FClient->disconnect(); }

// The message is request and reply in one: on true its fields hold the installer's answer and the
// request is gone. On false they must not be read as an answer. True says only that a valid reply
// came; whether the operation succeeded is in response.
bool TInstallerClient::transact(TInstallerMessage& msg) {
    std::memcpy(msg.HDR.data(), kInstallerHeader, 8);
    if (!FClient->connected() && !FClient->connect(false)) return false;
    const base::TBytes request = serialize_installer_message(msg);
    base::TBytes reply;
    reply.reserve(512);
    if (!FClient->send_message(request.data(), static_cast<int32_t>(request.size()), reply)) return false;
    return parse_installer_message(reply, msg);
}

// opres_disconnected stands for any failed exchange, a reply that does not parse included, and
// leaves id as it was. Otherwise id takes the reply's infos even when the response is an error.
EOperation_result TInstallerClient::simple_op(EOperation_code code, const TStringPairs& params, std::string& id,
                                              const base::TBytes& blob) {
    TInstallerMessage msg;
    msg.clear();
    msg.command = code;
    msg.params = params;
    msg.blob = blob;
    if (!transact(msg)) return opres_disconnected;
    id = msg.infos;
    return msg.response;
}

// The version comes as two 32-bit numbers in the blob, low byte first: 01 00 00 00 02 00 00 00
// reads as major 1, minor 2. A blob under eight bytes is refused before any byte is read, and the
// outputs change only on success.
bool TInstallerClient::get_version(uint32_t& major, uint32_t& minor) {
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_getversion;
    if (!transact(msg) || msg.response != opres_success || msg.blob.size() < 8) return false;
    auto le32 = [&](size_t at) {
        return uint32_t(msg.blob[at]) | uint32_t(msg.blob[at + 1]) << 8 | uint32_t(msg.blob[at + 2]) << 16 |
               uint32_t(msg.blob[at + 3]) << 24;
    };
    major = le32(0);
    minor = le32(4);
    return true;
}

bool TInstallerClient::check_version() {
    uint32_t major = 0, minor = 0;
    if (!get_version(major, minor)) return false;
    // 0.1 fails, 0.2 passes, and 1.0 passes through its major number alone.
    return major > 0 || minor > 1;
}

EOperation_result TInstallerClient::copy_file(std::string& id, const std::string& source_path,
                                              const std::string& dest_path, bool shell_copy) {
    return simple_op(opcode_copy,
                     {{"source_path", source_path}, {"target_path", dest_path}, {"shell_copy", shell_copy ? kTrue : kFalse}},
                     id);
}

// The four flags are fixed here, so callers cannot choose them; an existing target is asked to be
// replaced.
EOperation_result TInstallerClient::move_file(std::string& id, const std::string& source_path,
                                              const std::string& dest_path) {
    return simple_op(opcode_move,
                     {{"source_path", source_path},
                      {"target_path", dest_path},
                      {"replace_existing", "1"},
                      {"copy_allowed", "1"},
                      {"delay_until_reboot", "0"},
                      {"write_through", "1"}},
                     id);
}

EOperation_result TInstallerClient::delete_file(std::string& id, const std::string& source_path) {
    return simple_op(opcode_delete, {{"source_path", source_path}}, id);
}

EOperation_result TInstallerClient::execute(std::string& id, const std::string& command_line,
                                            const std::string& application_name,
                                            const std::string& current_directory) {
    return simple_op(opcode_execute,
                     {{"command_line", command_line},
                      {"application_name", application_name},
                      {"current_directory", current_directory}},
                     id);
}

EOperation_result TInstallerClient::download(std::string& id, const std::string& url, const std::string& target_path,
                                             bool can_resume, const TStringPairs& extra_header) {
    // The extra headers go into the blob because params already carries the operation's own named
    // values; without headers the blob stays empty rather than holding a serialized empty list.
    return simple_op(opcode_download,
                     {{"source_url", url}, {"target_path", target_path}, {"can_resume", can_resume ? kTrue : kFalse}},
                     id, extra_header.empty() ? base::TBytes{} : serialize_string_pairs(extra_header));
}

EOperation_result TInstallerClient::install(std::string& id, const std::vector<TInstallItem>& rl) {
    if (rl.empty()) return opres_invalid_data;
    // The count travels beside the list itself: three components give nb_res "3" and a blob with
    // three records.
    return simple_op(opcode_install, {{"nb_res", std::to_string(rl.size())}}, id, serialize_install_items(rl));
}

bool TInstallerClient::launch_update(const std::string& installer_path, const std::string& exe_path,
                                     const std::string& installer_params, uint32_t kill_timeout) {
    TStringPairs params{{"installer_path", installer_path},
                        {"exe_path", exe_path},
                        {"kill_timeout", std::to_string(kill_timeout)}};
    if (!installer_params.empty()) params.push_back({"installer_params", installer_params});
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_update;
    msg.params = params;
    if (!transact(msg)) return false;
    // Pending counts as success here, so true means the installer took the request, not that the
    // update has finished.
    return msg.response == opres_pending || msg.response == opres_success;
}

EOperation_result TInstallerClient::install_certificate(std::string& id, const std::string& cert_filepath,
                                                        const std::string& cert_cname, const std::string& store) {
    return simple_op(opcode_cert_install,
                     {{"cert_path", cert_filepath}, {"cert_store", store}, {"cert_cname", cert_cname}}, id);
}

EOperation_result TInstallerClient::remove_certificate(std::string& id, const std::string& cert_filepath,
                                                       const std::string& store) {
    return simple_op(opcode_cert_remove, {{"cert_path", cert_filepath}, {"cert_store", store}}, id);
}

bool TInstallerClient::set_var(const std::string& name, const std::string& value) {
    std::string id;
    // The variable's name is itself the parameter key, unlike the fixed keys of the other
    // operations. get_var instead sends the name in infos and finds the value in the same field of
    // the reply.
    return simple_op(opcode_setvar, {{name, value}}, id) == opres_success;
}

bool TInstallerClient::get_var(const std::string& name, std::string& value) {
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_getvar;
    msg.infos = name;
    if (!transact(msg) || msg.response != opres_success) return false;
    value = msg.infos;
    return true;
}

// Clearing progress first means that a failure never leaves an older operation in the caller's
// hands.
bool TInstallerClient::get_remote_op(const std::string& operation_id,
                                     std::shared_ptr<fs::IRemoteOperationObserver>& progress) {
    progress.reset();
    if (operation_id.empty()) return false;
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_getop;
    msg.infos = operation_id;
    if (!transact(msg) || msg.response != opres_success) return false;
    auto op = fs::TRemoteOperation::create_client();
    // The mirror calls back into refresh through this pointer. shared_from_this needs the client
    // to be owned by a shared_ptr, as get_installer_client makes it; otherwise it throws.
    op->RegisterRefresher(shared_from_this());
    base::TMemoryStream ms(msg.blob);
    op->LoadFromStream(ms);
    progress = op;
    return progress != nullptr;
}

// Sends the same request as get_remote_op but loads the answer into the existing mirror. A failed
// exchange or a refusal leaves the mirror's last state in place and is not reported.
void TInstallerClient::refresh(const std::string& id, fs::IRemoteOperationTransport* op) {
    if (!op) return;
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_getop;
    msg.infos = id;
    if (!transact(msg) || msg.response != opres_success) return;
    base::TMemoryStream ms(msg.blob);
    op->LoadFromStream(ms);
}

// Only the action's name is sent, no operation id, which is why cancel, pause and resume ignore
// the observer they are given.
bool TInstallerClient::remote_action(const std::string& action) {
    std::string id;
    return simple_op(opcode_action, {{"action", action}}, id) == opres_success;
}

// An installer that is not running counts as already shut down. Otherwise the connection is
// dropped whatever the answer was.
bool TInstallerClient::shutdown_server() {
    if (!is_server_running()) return true;
    TInstallerMessage msg;
    msg.clear();
    msg.command = opcode_shutdown;
    const base::TBytes request = serialize_installer_message(msg);
    uint8_t reply[4] = {0, 0, 0, 0};
    uint32_t reply_size = sizeof reply;
    const uint32_t rc = FClient->send_message(request.data(), static_cast<int32_t>(request.size()), reply, reply_size);
    bool result = rc == 0;
    // Four bytes are read as a number, low byte first, and zero means refusal: 01 00 00 00 gives
    // 1, hence true. A shorter reply leaves the result of the exchange standing.
    if (result && reply_size >= 4) {
        uint32_t v = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
        result = v != 0;
    }
    disconnect();
    return result;
}

namespace {

// Statics inside functions are created on first use, so other static objects may call in during
// start-up. The slot and the folder below are touched only with this mutex held.
std::mutex& shared_lock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<IInstallerClient>& shared_slot() {
    static std::shared_ptr<IInstallerClient> c;
    return c;
}
std::string& shared_folder() {
    static std::string f;
    return f;
}

}  // namespace

bool get_installer_client(bool shared, std::shared_ptr<IInstallerClient>& client) {
    if (!shared) {
        std::string folder;
        {
            std::lock_guard<std::mutex> g(shared_lock());
            // Copied under the lock so that the client itself can be built after it is released.
            folder = shared_folder();
        }
        client = std::make_shared<TInstallerClient>(folder);
        return true;
    }
    std::lock_guard<std::mutex> g(shared_lock());
    // Created with the lock held, so two first callers get the same client and not two channels
    // with different names.
    if (!shared_slot()) shared_slot() = std::make_shared<TInstallerClient>(shared_folder());
    client = shared_slot();
    return true;
}

// Clients that exist already keep the folder they were built with; private clients made later use
// the new one too.
void set_installer_search_folder(const std::string& folder) {
    std::lock_guard<std::mutex> g(shared_lock());
    shared_folder() = folder;
}

void release_installer_client() {
    std::shared_ptr<IInstallerClient> old;
    {
        std::lock_guard<std::mutex> g(shared_lock());
        // Swapped out so that the last reference is dropped after the lock is released: the
        // client's destructor talks to the installer and would otherwise hold up every other
        // caller. Anyone still holding the client keeps it alive, and a later shared request
        // creates a new one.
        old.swap(shared_slot());
    }
}

}  // namespace orvid::update
