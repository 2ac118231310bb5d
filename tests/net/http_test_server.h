// tests/net/http_test_server.h
#pragma once

#include <string>
#include <vector>

#include "crypto/file_digest.h"
#include "support/python_server.h"

namespace orvid::net::test {

// The local HTTP server of tests/data/net/http_server.py, started as a child
// process on a free port of 127.0.0.1 and stopped (standard input closed,
// then waited for) when the object goes away.
class HttpTestServer {
public:
    // extra: arguments of the server script ("--tls", cert, key for HTTPS).
    explicit HttpTestServer(const std::vector<std::string>& extra = {})
        : scheme_(!extra.empty() && extra[0] == "--tls" ? "https" : "http"),
          server_(std::string(ORVID_TEST_DATA_DIR) + "/net/http_server.py", extra) {}

    int port() const { return server_.port(); }
    std::string url(const std::string& path_and_query) const { return server_.url(path_and_query, scheme_); }

private:
    std::string scheme_;
    orvid::test::PythonServer server_;
};

// The content the server's /file, /norange, /liar, /drop and /trickle paths
// serve for (size, seed).
inline std::string served_content(size_t size, uint32_t seed) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        const std::string key = std::to_string(seed) + ":" + std::to_string(i);
        const auto d = crypto::sha1_digest(key.data(), key.size());
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    out.resize(size);
    return out;
}

}  // namespace orvid::net::test
