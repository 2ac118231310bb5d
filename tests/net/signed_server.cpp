// tests/net/signed_server.cpp
#include "net/signed_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "base/encoding.h"
#include "net/http_client.h"
#include "net/online_client.h"


namespace orvid::test {

// Makes RSA keys and a certificate with openssl, starts a local HTTPS server that signs its
// answers, and gives tests its address, its request log and the means to release a held answer.
// They meet in one private folder: the script is given its paths there, and the methods read or
// write the same files. The certificate and verification key are settings outside the object, so
// the destructor clears them. A failing openssl command throws, naming its subcommand.
std::string run_openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = run_capture(argv, &out);
    if (rc != 0) throw std::runtime_error("openssl failed: " + args.front());
    return out;
}

SignedServer::SignedServer() {
    run_openssl({"genrsa", "-out", key_file(), "1024"});
    run_openssl({"genrsa", "-out", other_key_file(), "1024"});
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_.file("tls_key.pem"), "-out",
                 cert_file(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    env_.set("XDG_CONFIG_HOME", dir_.file("config"));
    // The signed client's exchanges trust the test's certificate.
    orvid::net::set_default_ca_file(cert_file());

    server_ = std::make_unique<PythonServer>(
        std::string(ORVID_TEST_DATA_DIR) + "/net/signed_answer_server.py",
        std::vector<std::string>{dir_.file("port"), key_file(), other_key_file(), dir_.file("log"), "--tls",
                                 cert_file(), dir_.file("tls_key.pem")},
        dir_.file("port"));
}

SignedServer::~SignedServer() {
    // The server is stopped first, while its folder still exists and before the trust settings are
    // cleared.
    server_.reset();
    orvid::net::set_online_verification_keys({});
    orvid::net::set_default_ca_file("");
}

std::string SignedServer::url(const std::string& path_and_query) const {
    return server_->url("/" + path_and_query, "https");
}

std::string SignedServer::dead_url() {
    // A port that was just free: bound and closed again without listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system choose a free one, which getsockname then reads back.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ok";
}

std::vector<std::string> SignedServer::requests() const {
    std::vector<std::string> lines;
    // The log is opened anew on each call; if it cannot be opened, the list is empty.
    std::ifstream in(dir_.file("log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The existence of this file beside the log is the signal.
void SignedServer::release() { write_file(dir_.file("log") + ".release", "go"); }

void SignedServer::trust_server_key() const {
    // "Modulus=<HEX>" of the server's key; the exponent is openssl's 65537.
    std::string out = run_openssl({"rsa", "-in", key_file(), "-noout", "-modulus"});
    // The digits start after '='; the line end is cut off because it is not part of the number.
    const auto eq = out.find('=');
    std::string hex = out.substr(eq + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    base::TBytes modulus;
    base::hex_to_bytes(hex, modulus);
    // The bytes 01 00 01 are 65537, highest byte first.
    orvid::net::set_online_verification_keys({{"K", modulus, {0x01, 0x00, 0x01}}});
}

}  // namespace orvid::test
