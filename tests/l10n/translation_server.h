// tests/l10n/translation_server.h
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_server.h"

namespace orvid::l10n::test {

// The stand-in translation server of tests/data/l10n/translation_server.py,
// a child process on a free port of 127.0.0.1 answering from files of a
// folder; stopped when the object goes away.
class TranslationServer {
public:
    explicit TranslationServer(const std::string& folder)
        : folder_(folder), server_(std::string(ORVID_TEST_DATA_DIR) + "/l10n/translation_server.py", {folder}) {}

    std::string url(const std::string& path) const { return server_.url(path); }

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
    orvid::test::PythonServer server_;
};

}  // namespace orvid::l10n::test
