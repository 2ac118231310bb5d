// tests/l10n/translation_server.h
#pragma once
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_server.h"
#include "support/temp_dir.h"

namespace orvid::l10n::test {

// The stand-in translation server of tests/data/l10n/translation_server.py,
// a child process on a free port of 127.0.0.1 answering from files of a
// folder; stopped when the object goes away. With tls it speaks HTTPS with a
// certificate for 127.0.0.1 made for the test (cert_file()), which nothing
// trusts unless told to.
class TranslationServer {
public:
    explicit TranslationServer(const std::string& folder, bool tls = false) : folder_(folder), tls_(tls) {
        std::vector<std::string> args{folder};
        if (tls) {
            if (orvid::test::run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          keys_.file("tls_key.pem"), "-out", cert_file(), "-days", "2", "-subj",
                                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                         nullptr) != 0)
                throw std::runtime_error("openssl req");
            args.insert(args.end(), {"--tls", cert_file(), keys_.file("tls_key.pem")});
        }
        server_ = std::make_unique<orvid::test::PythonServer>(
            std::string(ORVID_TEST_DATA_DIR) + "/l10n/translation_server.py", args);
    }

    std::string url(const std::string& path) const { return server_->url(path, tls_ ? "https" : "http"); }
    std::string cert_file() const { return keys_.file("tls_cert.pem"); }

    // The answer the server gives to requests of that op (or "preview").
    void answer(const std::string& op, const std::string& body) const {
        std::ofstream(folder_ + "/" + op + ".json", std::ios::binary | std::ios::trunc) << body;
    }
    // The requests received so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ + "/requests.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    std::string folder_;
    bool tls_;
    orvid::test::TempDir keys_;
    std::unique_ptr<orvid::test::PythonServer> server_;
};

}  // namespace orvid::l10n::test
