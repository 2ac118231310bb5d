// src/update/installer_client.h
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/type_info.h"
#include "fs/remote_operation.h"
#include "proc/binary.h"
#include "proc/message_channel.h"
#include "proc/run_and_wait.h"
#include "update/install_item.h"

// The client of the separate installer program "yuq_install_engine", which
// does the work that needs rights the program itself lacks (copying into
// protected folders, running installers, replacing the running program).
//
// The client starts the installer from the program's folder with one
// argument, a fresh GUID text, and talks to it over the local message
// channel of that name (a Unix domain socket of this user; the installer
// runs as the same user, so the channel's peer check holds). The installer
// shows that it runs by serving the channel (the channel's lock). Every
// request and every reply is one TInstallerMessage written by the record
// store with UTF-8 texts and a digest; a reply is taken only when it parses
// and carries the header "YUQINSTM".
//
// Thread-safe: operations may come from several threads; the channel client
// serialises the exchanges.
namespace orvid::update {

enum EOperation_code : uint8_t {
    opcode_nop,
    opcode_getversion,
    opcode_copy,
    opcode_move,
    opcode_delete,
    opcode_execute,
    opcode_download,
    opcode_install,
    opcode_update,
    opcode_getvar,
    opcode_setvar,
    opcode_getop,
    opcode_action,
    opcode_shutdown,
    opcode_cert_install,
    opcode_cert_remove,
};
ORVID_DECLARE_TYPE(EOperation_code);

enum EOperation_result : uint8_t {
    opres_pending,
    opres_success,
    opres_disconnected,
    opres_invalid_data,
    opres_action_failed,
    opres_unknown_opcode,
    opres_unknown_operation,
    opres_missing_parameter,
    opres_invalid_parameter,
};
ORVID_DECLARE_TYPE(EOperation_result);

// The value's name as written above ("opres_invalid_data").
std::string operation_result_name(EOperation_result r);

struct TStringPair {
    std::string Key;
    std::string Value;
    bool operator==(const TStringPair&) const = default;
};
ORVID_DECLARE_TYPE(TStringPair);
using TStringPairs = std::vector<TStringPair>;

struct TInstallerMessage {
    std::array<char, 8> HDR{};
    EOperation_code command = opcode_nop;
    EOperation_result response = opres_pending;
    std::string infos;
    TStringPairs params;
    base::TBytes blob;
    // Header set, everything else empty.
    void clear();
};
ORVID_DECLARE_TYPE(TInstallerMessage);

inline constexpr char kInstallerHeader[] = "YUQINSTM";
// Flags of the record store for every message: UTF-8 texts and a digest.
inline constexpr uint8_t kInstallerRecordFlags = 9;

base::TBytes serialize_installer_message(const TInstallerMessage& msg);
// False for bytes that do not parse or carry another header.
bool parse_installer_message(const base::TBytes& bytes, TInstallerMessage& msg);
// The record store's bytes of the pair list and of the item list (blobs).
base::TBytes serialize_string_pairs(const TStringPairs& pairs);
base::TBytes serialize_install_items(const std::vector<TInstallItem>& items);

class IInstallerClient {
public:
    virtual ~IInstallerClient() = default;
    // The installer runs and the channel is connected.
    virtual bool enabled() = 0;
    virtual void set_enabled(bool value) = 0;
    virtual bool connect() = 0;
    virtual bool start_server() = 0;
    virtual bool shutdown_server() = 0;
    virtual void disconnect() = 0;
    // get_version succeeds with 0.2 or later.
    virtual bool check_version() = 0;
    virtual std::shared_ptr<proc::IBinary> installer_binary() = 0;
    virtual bool get_version(uint32_t& major, uint32_t& minor) = 0;
    virtual EOperation_result copy_file(std::string& id, const std::string& source_path, const std::string& dest_path,
                                        bool shell_copy) = 0;
    virtual EOperation_result move_file(std::string& id, const std::string& source_path,
                                        const std::string& dest_path) = 0;
    virtual EOperation_result delete_file(std::string& id, const std::string& source_path) = 0;
    virtual EOperation_result execute(std::string& id, const std::string& command_line,
                                      const std::string& application_name, const std::string& current_directory) = 0;
    virtual EOperation_result download(std::string& id, const std::string& url, const std::string& target_path,
                                       bool can_resume, const TStringPairs& extra_header) = 0;
    // An empty list gives opres_invalid_data without any exchange.
    virtual EOperation_result install(std::string& id, const std::vector<TInstallItem>& rl) = 0;
    virtual bool launch_update(const std::string& installer_path, const std::string& exe_path,
                               const std::string& installer_params, uint32_t kill_timeout) = 0;
    virtual EOperation_result install_certificate(std::string& id, const std::string& cert_filepath,
                                                  const std::string& cert_cname, const std::string& store) = 0;
    virtual EOperation_result remove_certificate(std::string& id, const std::string& cert_filepath,
                                                 const std::string& store) = 0;
    virtual bool set_var(const std::string& name, const std::string& value) = 0;
    virtual bool get_var(const std::string& name, std::string& value) = 0;
    // A mirror of the installer's operation id that refreshes itself through
    // this client; false for an empty id or a refused request.
    virtual bool get_remote_op(const std::string& operation_id,
                               std::shared_ptr<fs::IRemoteOperationObserver>& progress) = 0;
};

class TInstallerClient : public IInstallerClient,
                         public fs::IRemoteOperationRefresher,
                         public fs::IRemoteActionClient,
                         public std::enable_shared_from_this<TInstallerClient> {
public:
    // search_folder: where the installer program lies (empty: the running
    // program's folder).
    explicit TInstallerClient(std::string search_folder = "");
    ~TInstallerClient() override;

    // The channel's name (the GUID text).
    const std::string& pipe_name() const { return Fname; }
    // Whether an installer serves this client's channel now.
    bool is_server_running();

    bool enabled() override;
    void set_enabled(bool value) override;
    bool connect() override;
    bool start_server() override;
    bool shutdown_server() override;
    void disconnect() override;
    bool check_version() override;
    std::shared_ptr<proc::IBinary> installer_binary() override;
    bool get_version(uint32_t& major, uint32_t& minor) override;
    EOperation_result copy_file(std::string& id, const std::string& source_path, const std::string& dest_path,
                                bool shell_copy) override;
    EOperation_result move_file(std::string& id, const std::string& source_path, const std::string& dest_path) override;
    EOperation_result delete_file(std::string& id, const std::string& source_path) override;
    EOperation_result execute(std::string& id, const std::string& command_line, const std::string& application_name,
                              const std::string& current_directory) override;
    EOperation_result download(std::string& id, const std::string& url, const std::string& target_path,
                               bool can_resume, const TStringPairs& extra_header) override;
    EOperation_result install(std::string& id, const std::vector<TInstallItem>& rl) override;
    bool launch_update(const std::string& installer_path, const std::string& exe_path,
                       const std::string& installer_params, uint32_t kill_timeout) override;
    EOperation_result install_certificate(std::string& id, const std::string& cert_filepath,
                                          const std::string& cert_cname, const std::string& store) override;
    EOperation_result remove_certificate(std::string& id, const std::string& cert_filepath,
                                         const std::string& store) override;
    bool set_var(const std::string& name, const std::string& value) override;
    bool get_var(const std::string& name, std::string& value) override;
    bool get_remote_op(const std::string& operation_id,
                       std::shared_ptr<fs::IRemoteOperationObserver>& progress) override;

    // IRemoteOperationRefresher
    void refresh(const std::string& id, fs::IRemoteOperationTransport* op) override;
    // IRemoteActionClient (the outcome is in the Boolean forms below)
    void cancel(fs::IRemoteOperationObserver*) override { (void)remote_action("cancel"); }
    void pause(fs::IRemoteOperationObserver*) override { (void)remote_action("pause"); }
    void resume(fs::IRemoteOperationObserver*) override { (void)remote_action("resume"); }
    bool remote_action(const std::string& action);

private:
    // One request and its reply; false when the exchange fails.
    bool transact(TInstallerMessage& msg);
    EOperation_result simple_op(EOperation_code code, const TStringPairs& params, std::string& id,
                                const base::TBytes& blob = {});

    std::string Fname;
    std::string Fsearch_folder;
    std::shared_ptr<proc::IPipeClient> FClient;
    std::mutex Fbin_lock;
    std::shared_ptr<proc::IBinary> FInstaller_bin;
    std::shared_ptr<proc::IRunWait> Finstaller_run;
};

// With shared: the process-wide client (created on first use); without: a
// new client. Always true.
bool get_installer_client(bool shared, std::shared_ptr<IInstallerClient>& client);
// The folder the shared client looks for the installer in (empty: the
// running program's folder). Set before the shared client is first made.
void set_installer_search_folder(const std::string& folder);
// Releases the shared client (program end).
void release_installer_client();

}  // namespace orvid::update
