// src/update/deployment.h
#pragma once
#include <string>
#include <vector>

#include "log/log_interfaces.h"
#include "net/online_client.h"

// The deployment's configuration of the maker's services: the update
// server's address, the report tool's update server, the translation
// server, the public keys that signed answers are checked against and, for
// servers under a private authority, an extra CA bundle. Nothing of it is
// compiled in: it comes from JSON files, the user's
//   %programdata%/Yuq/orvid/1/deployment.json
// (under $XDG_DATA_HOME here) and the system's "Yuq/orvid/1/deployment.json"
// under each folder of $XDG_CONFIG_DIRS (default /etc/xdg), which a system
// install writes for all its users. They are read key by key: a key of the
// user's file wins over the same key of a system file, and a system folder
// named earlier in $XDG_CONFIG_DIRS over one named later. For example
//   {"update_server": "https://updates.example.com",
//    "report_tool_server": "https://support.example.com",
//    "translation_server": "https://lang.example.com",
//    "public_keys": [{"id": "K1", "key": "-----BEGIN PUBLIC KEY-----\n..."},
//                    {"id": "K2", "key_file": "/etc/orvid/k2.pem"}],
//    "ca_file": "/etc/orvid/ca.pem"}
// Addresses are https addresses without a path (the services' paths are
// fixed); a key is a PEM or base64 DER RSA public key, in the file or in a
// file it names. Without the file, or without an update server and a key,
// the update service reports "no update server configured" and sends
// nothing; without a report tool server the report tool is not updated;
// without a translation server only local translations are listed.
//
// Thread-safe: loading reads the file; applying sets the process-wide values
// of the update service, the report-tool starter, the signed client and the
// HTTP client.
namespace orvid::update {

inline constexpr const char* kDeploymentFilePath = "%programdata%/Yuq/orvid/1/deployment.json";
// The system's file, relative to each folder of $XDG_CONFIG_DIRS.
inline constexpr const char* kSystemDeploymentFile = "Yuq/orvid/1/deployment.json";
// Where the translation server answers the list and download requests.
inline constexpr const char* kTranslationUrlPath = "/get_translation.php";

struct TDeployment {
    std::string update_server;       // "https://host[:port]", empty when none
    std::string report_tool_server;  // the same for the report tool's updates
    std::string translation_server;  // the same for translations
    std::vector<net::TOnlineVerificationKey> keys;
    std::string ca_file;
    // The files the keys name as trust anchors (each "key_file" and the
    // "ca_file"), expanded, also those that could not be used: an answer
    // must not put one in place for the next start either.
    std::vector<std::string> trust_files;
    // What the files held that was refused, one text each, for the log.
    std::vector<std::string> problems;
    // The files read, most important first.
    std::vector<std::string> files;
};

// Reads a deployment file (known-folder names between percent signs are
// expanded). False, with d empty, when there is no such file; a file that
// cannot be parsed gives true with the reason in problems and nothing else.
bool load_deployment(const std::string& path, TDeployment& d);
// Reads several files, most important first, key by key: a key takes its
// value from the first file that has it. False, with d empty, when none
// exists; a file that cannot be parsed is left out with the reason in
// problems.
bool load_deployment(const std::vector<std::string>& paths, TDeployment& d);

// The program's deployment files, most important first: the user's
// (kDeploymentFilePath), then the system's under each absolute folder of
// $XDG_CONFIG_DIRS (default "/etc/xdg").
std::vector<std::string> deployment_file_paths();

// The files that decide what the program trusts besides the settings: the
// deployment files (deployment_file_paths()) and the trust anchors the
// deployment last applied names (TDeployment::trust_files). No server's
// answer writes, replaces or deletes one (update_target_replaces_trust_file).
std::vector<std::string> deployment_trust_files();

// Sets the update server (set_update_server_base), the report tool's update
// address (set_report_tool_update_url, the server and its fixed path), the
// verification keys (net::set_online_verification_keys), the extra CA
// bundle (net::set_default_ca_file), the translation server's address
// (translation_server_url) and the trust anchors (deployment_trust_files).
// Empty parts clear what was set.
void apply_deployment(const TDeployment& d);

// Loads the deployment_file_paths() and applies them, logging into lg (may be empty)
// what was configured and what was refused. True when an update server and
// at least one key are configured.
bool apply_deployment_file(const log::ILogGroupPtr& lg);

// An update server and a verification key are both set.
bool update_server_configured();

// The translation server's list and download address as the deployment last
// applied names it (its server and kTranslationUrlPath); empty when none.
std::string translation_server_url();

}  // namespace orvid::update
