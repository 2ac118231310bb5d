// A local update server (tests/data/update/update_server.py) with a key made
// by openssl for the test, trusted as the answers' verification key. The
// configuration folder ($XDG_CONFIG_HOME) is pointed into the private folder,
// so the update state file lands there.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/scoped_env.h"
#include "net/http_client.h"
#include "net/online_client.h"
#include "support/python_server.h"
#include "support/temp_dir.h"

namespace orvid::test {

class UpdateServer {
public:
    // tls: HTTPS with a certificate for 127.0.0.1 made for the test
    // (cert_file()), which this process trusts (net::set_default_ca_file)
    // while the object lives; a program the test starts trusts it only when
    // told to (the deployment file's "ca_file"). Without tls: plain http,
    // which the program's downloads refuse.
    explicit UpdateServer(bool tls = true) : tls_(tls) {
        const std::string key = dir_.file("key.pem");
        if (run_capture({"openssl", "genrsa", "-out", key, "1024"}, nullptr) != 0) throw std::runtime_error("openssl");
        std::string out;
        run_capture({"openssl", "rsa", "-in", key, "-noout", "-modulus"}, &out);
        std::string hex = out.substr(out.find('=') + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        base::TBytes modulus;
        base::hex_to_bytes(hex, modulus);
        net::set_online_verification_keys({{"K", modulus, {0x01, 0x00, 0x01}}});
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        std::filesystem::create_directories(dir_.file("files"));
        set_answer({{"status", "no_update"}});

        std::vector<std::string> args{dir_.file("port"), key, dir_.str()};
        if (tls_) {
            if (run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir_.file("tls_key.pem"), "-out", cert_file(), "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                            nullptr) != 0)
                throw std::runtime_error("openssl req");
            args.insert(args.end(), {"--tls", cert_file(), dir_.file("tls_key.pem")});
            net::set_default_ca_file(cert_file());
        }
        server_ = std::make_unique<PythonServer>(std::string(ORVID_TEST_DATA_DIR) + "/update/update_server.py", args,
                                                 dir_.file("port"));
    }
    ~UpdateServer() {
        server_.reset();
        net::set_online_verification_keys({});
        if (tls_) net::set_default_ca_file("");
    }
    std::string base() const { return server_->url("", tls_ ? "https" : "http"); }
    // The key the answers are signed with (PEM) and the TLS certificate.
    std::string key_file() const { return dir_.file("key.pem"); }
    std::string cert_file() const { return dir_.file("tls_cert.pem"); }
    std::string file_url(const std::string& name) const { return base() + "/files/" + name; }
    // The answer's lines, in order.
    void set_answer(const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string text;
        for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
        write_file(dir_.file("answer.tmp"), text);
        std::filesystem::rename(dir_.file("answer.tmp"), dir_.file("answer.txt"));
    }
    // The answer after the next one (the current one serves one more POST).
    void set_next_answer(const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string text;
        for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
        write_file(dir_.file("next.tmp"), text);
        std::filesystem::rename(dir_.file("next.tmp"), dir_.file("answer.next"));
    }
    // Answers every POST with this JSON text instead of signed lines.
    void set_json_answer(const std::string& json) {
        write_file(dir_.file("json.tmp"), json);
        std::filesystem::rename(dir_.file("json.tmp"), dir_.file("answer.json"));
    }
    // A server that trickles: each answer to a POST sends its status line,
    // then `lines` header lines one a second, then the rest (0: at once).
    void set_trickle(int lines) {
        if (lines > 0)
            write_file(dir_.file("trickle"), std::to_string(lines));
        else
            std::filesystem::remove(dir_.file("trickle"));
    }
    void put_file(const std::string& name, const std::string& bytes) { write_file(dir_.file("files/" + name), bytes); }
    // Answers without a signature while set.
    void set_unsigned(bool on) {
        if (on)
            write_file(dir_.file("unsigned"), "");
        else
            std::filesystem::remove(dir_.file("unsigned"));
    }
    void set_file_status(const std::string& name, int status) {
        write_file(dir_.file("files/" + name + ".status"), std::to_string(status));
    }
    // The file's GET sends the head, then the body a byte a second.
    void set_file_trickle(const std::string& name) { write_file(dir_.file("files/" + name + ".trickle"), ""); }
    void set_head_length(const std::string& name, long long len) {
        write_file(dir_.file("files/" + name + ".headlen"), std::to_string(len));
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file("requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    const TempDir& dir() const { return dir_; }

private:
    ScopedEnv env_;  // put back last
    bool tls_;
    TempDir dir_;
    std::unique_ptr<PythonServer> server_;
};

}  // namespace orvid::test
