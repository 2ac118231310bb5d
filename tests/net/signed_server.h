// tests/net/signed_server.h
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/python_server.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace orvid::test {

// A local server of signed answers (tests/data/net/signed_answer_server.py)
// with two RSA keys made by openssl for the test: the server signs with the
// first, or with the second for the "wrongkey" variant. It speaks HTTPS with
// a certificate for 127.0.0.1 made for the test, which the process trusts
// (net::set_default_ca_file) while the object lives. $XDG_CONFIG_HOME is
// pointed into the private folder, so answer caches land there.
class SignedServer {
public:
    SignedServer();
    ~SignedServer();
    SignedServer(const SignedServer&) = delete;
    SignedServer& operator=(const SignedServer&) = delete;

    // "https://127.0.0.1:<port>/<path_and_query>".
    std::string url(const std::string& path_and_query) const;
    // An address on which nothing listens.
    static std::string dead_url();
    // The requests received so far, one JSON object text each.
    std::vector<std::string> requests() const;
    // Lets the "hold" variant answer.
    void release();
    // Installs the first key as the verification key "K".
    void trust_server_key() const;

    const TempDir& dir() const { return dir_; }
    std::string key_file() const { return dir_.file("server_key.pem"); }
    std::string other_key_file() const { return dir_.file("other_key.pem"); }
    std::string cert_file() const { return dir_.file("tls_cert.pem"); }
    std::string cache_folder() const { return dir_.file("config/Yuq/Online"); }

private:
    ScopedEnv env_;  // put back last
    TempDir dir_;
    std::unique_ptr<PythonServer> server_;
};

// Runs openssl with the arguments; fails the test when it does not succeed.
std::string run_openssl(const std::vector<std::string>& args);

}  // namespace orvid::test
