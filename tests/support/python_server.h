// tests/support/python_server.h
#pragma once
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvid::test {

// A test server script run by python3 as a child process on a free port of
// 127.0.0.1. The script tells its port either on its first line of output
// ("PORT <n>", port_file empty) or by writing it to port_file once it
// listens. The server is stopped (standard input closed, then SIGTERM, then
// SIGKILL after a bound; reaped) when the object goes away. What it writes
// to its standard error is in the test's output once it has ended.
class PythonServer {
public:
    PythonServer(const std::string& script, const std::vector<std::string>& args,
                 const std::string& port_file = {}, int start_seconds = 60);
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port><path>"
    std::string url(const std::string& path, const std::string& scheme = "http") const;

private:
    void stop();
    ChildProcess child_;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

}  // namespace orvid::test
