// src/update/deployment.cpp
#include "update/deployment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "crypto/rsa.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "net/http_client.h"
#include "update/online_bundle.h"
#include "update/report_starter.h"

namespace orvid::update {

namespace {

// Larger than any configuration needs: the file is not read beyond it.
constexpr int64_t kMaxDeploymentFile = 1 << 20;
// A PEM public key takes a few KiB; a CA bundle, the system's included, a few
// hundred.
constexpr int64_t kMaxKeyFile = 64 << 10;
constexpr int64_t kMaxCaFile = 4 << 20;

std::mutex g_applied_lock;
std::string g_translation_url;  // none until the deployment names a server
std::vector<std::string> g_trust_files;  // the anchors the deployment applied names

// An https address without a path, query or credentials; its normal form
// ("https://host[:port]"), empty when refused.
std::string server_address(const std::string& text, const char* what, std::vector<std::string>& problems) {
    if (text.empty()) return {};
    try {
        const net::THttpUri u = net::parse_uri(text);
        std::string rest = text.substr(text.find("://") + 3);
        const bool bare = rest.find_first_of("/?#@") == std::string::npos ||
                          (rest.find_first_of("?#@") == std::string::npos && rest.find('/') == rest.size() - 1);
        if (u.scheme == "https" && !u.host.empty() && bare) {
            std::string out = "https://" + u.host;
            if (u.port != 0 && u.port != 443) out += ":" + std::to_string(u.port);
            return out;
        }
    } catch (const std::exception&) {
    }
    problems.push_back(std::string(what) + " \"" + text + "\" refused: an https address without a path is needed");
    return {};
}

bool read_key(const std::string& id, const std::string& text, net::TOnlineVerificationKey& key) {
    crypto::TRSAKey rsa;
    if (!rsa.Load(text) || !rsa.have_public_key()) return false;
    key.id = id;
    rsa.Fmodulus.write(key.modulus, false);
    rsa.FpublicExponent.write(key.exponent, false);
    return !key.modulus.empty() && !key.exponent.empty();
}

// The text of a file the deployment reads or names: a regular file of at
// most max_size bytes (a FIFO, a device or a folder never holds the start-up
// up); false with why ("is not a regular file (a FIFO)", ...) otherwise.
bool text_of(const std::string& path, int64_t max_size, std::string& text, std::string& why) {
    base::TBytes bytes;
    text.clear();
    if (!fs::load_regular_file(path, bytes, max_size, why)) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

// The file's JSON object; false (problem noted) when it cannot be read as one.
bool read_object(const std::string& file, nlohmann::json& out, std::vector<std::string>& problems) {
    std::string text, why;
    if (text_of(file, kMaxDeploymentFile, text, why)) {
        if (base::parse_json_text(text, out, &why) && out.is_object()) return true;
        if (why.empty()) why = "its JSON text is no object";
        problems.push_back("The deployment file \"" + file + "\" cannot be read as a JSON object: " + why);
    } else {
        problems.push_back("The deployment file \"" + file + "\" cannot be read: the file " + why);
    }
    return false;
}

// Fills d from the merged keys of the deployment files.
void read_keys(const nlohmann::json& js, TDeployment& d) {
    auto str = [&js](const char* key) {
        auto it = js.find(key);
        return it != js.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    d.update_server = server_address(str("update_server"), "update_server", d.problems);
    d.report_tool_server = server_address(str("report_tool_server"), "report_tool_server", d.problems);
    d.translation_server = server_address(str("translation_server"), "translation_server", d.problems);
    d.ca_file = str("ca_file");
    if (!d.ca_file.empty()) {
        // Read once here, without blocking, so that libcurl is only given a
        // regular file of a sane size.
        d.ca_file = fs::expand_path(d.ca_file, true);
        d.trust_files.push_back(d.ca_file);
        std::string text, why;
        if (!text_of(d.ca_file, kMaxCaFile, text, why)) {
            d.problems.push_back("ca_file \"" + d.ca_file + "\" refused: the file " + why);
            d.ca_file.clear();
        }
    }
    if (auto it = js.find("public_keys"); it != js.end() && it->is_array()) {
        for (const auto& k : *it) {
            const std::string id = k.is_object() && k.contains("id") && k["id"].is_string() ? k["id"].get<std::string>()
                                                                                          : std::string();
            std::string key_text;
            bool have = false;
            if (k.is_object() && k.contains("key") && k["key"].is_string()) {
                key_text = k["key"].get<std::string>();
                have = true;
            } else if (k.is_object() && k.contains("key_file") && k["key_file"].is_string()) {
                const std::string file = fs::expand_path(k["key_file"].get<std::string>(), true);
                if (!file.empty()) d.trust_files.push_back(file);
                std::string why;
                if (!text_of(file, kMaxKeyFile, key_text, why)) {
                    d.problems.push_back("public key \"" + id + "\" refused: its key_file \"" + file + "\" " + why);
                    continue;
                }
                have = true;
            }
            net::TOnlineVerificationKey key;
            if (id.empty() || !have || !read_key(id, key_text, key)) {
                d.problems.push_back("public key \"" + id + "\" refused: an id and an RSA public key are needed");
                continue;
            }
            d.keys.push_back(std::move(key));
        }
    }
}

}  // namespace

bool load_deployment(const std::string& path, TDeployment& d) { return load_deployment(std::vector{path}, d); }

bool load_deployment(const std::vector<std::string>& paths, TDeployment& d) {
    d = TDeployment{};
    nlohmann::json merged = nlohmann::json::object();
    bool found = false;
    // Least important first: each file's keys replace those read before.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        const std::string file = fs::expand_path(*it, true);
        // Anything at the path counts: a FIFO or a folder there is told, not
        // read.
        if (fs::get_file_attributes(file, true).empty()) continue;
        found = true;
        nlohmann::json js;
        if (!read_object(file, js, d.problems)) continue;
        d.files.insert(d.files.begin(), file);
        for (auto& [key, value] : js.items()) merged[key] = value;
    }
    if (found) read_keys(merged, d);
    return found;
}

std::vector<std::string> deployment_file_paths() {
    std::vector<std::string> out{fs::expand_path(kDeploymentFilePath, true)};
    // The system's configuration folders, most important first; relative
    // entries do not count.
    const char* env = std::getenv("XDG_CONFIG_DIRS");
    const std::string dirs = env && *env ? env : "/etc/xdg";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, colon - start);
        start = colon + 1;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty() || dir[0] != '/') continue;
        out.push_back(dir + "/" + kSystemDeploymentFile);
    }
    return out;
}

void apply_deployment(const TDeployment& d) {
    set_update_server_base(d.update_server);
    set_report_tool_update_url(d.report_tool_server.empty() ? std::string()
                                                            : d.report_tool_server + kReportToolUrlPath);
    net::set_online_verification_keys(d.keys);
    net::set_default_ca_file(d.ca_file);
    std::lock_guard g(g_applied_lock);
    g_translation_url = d.translation_server.empty() ? std::string() : d.translation_server + kTranslationUrlPath;
    g_trust_files = d.trust_files;
}

std::vector<std::string> deployment_trust_files() {
    std::vector<std::string> out = deployment_file_paths();
    std::lock_guard g(g_applied_lock);
    out.insert(out.end(), g_trust_files.begin(), g_trust_files.end());
    return out;
}

bool apply_deployment_file(const log::ILogGroupPtr& lg) {
    TDeployment d;
    const std::vector<std::string> paths = deployment_file_paths();
    const bool found = load_deployment(paths, d);
    apply_deployment(d);
    if (lg) {
        for (const auto& p : d.problems) lg->AddLog(log::LK_WARNING, p);
        for (const auto& f : d.files) lg->AddLog(log::LK_VERBOSE, "Deployment file \"%s\"", {f});
        if (!found)
            lg->AddLog(log::LK_INFO,
                       "No deployment file \"%s\" nor \"%s\" in a system configuration folder: no update "
                       "server configured",
                       {paths.front(), std::string(kSystemDeploymentFile)});
        else if (!d.update_server.empty())
            lg->AddLog(log::LK_INFO, "Update server: %s (%d verification key(s))",
                       {d.update_server, static_cast<int64_t>(d.keys.size())});
    }
    return update_server_configured();
}

std::string translation_server_url() {
    std::lock_guard g(g_applied_lock);
    return g_translation_url;
}

bool update_server_configured() {
    return !get_update_server_base().empty() && !net::get_online_verification_keys().empty();
}

}  // namespace orvid::update
