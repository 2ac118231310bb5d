// Helpers shared by the hash tests: a deterministic message pattern and the
// reference peers (python3, php) run without a shell.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/compress.h"
#include "crypto/hash.h"
#include "support/temp_dir.h"

namespace orvid::crypto::testing {

// Byte i of every test message; the peers build the same bytes.
inline uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>((i * 131 + 7) & 0xFF); }
inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = pattern_byte(i);
    return v;
}
inline const char* kPyPattern = "def pattern(n): return bytes((i * 131 + 7) & 255 for i in range(n))\n";

inline std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Runs a peer program (openssl, python3) and gives its output; the test
// fails when the program does not succeed.
inline std::string run_ok(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(orvid::test::run_capture(argv, &out), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
    return out;
}

inline std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs a peer and returns its output lines; fails the test when it does not run.
inline std::vector<std::string> peer_lines(const std::vector<std::string>& argv) {
    std::string out;
    const int rc = orvid::test::run_capture(argv, &out);
    EXPECT_EQ(rc, 0) << "peer " << argv[0] << " failed";
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> python_lines(const std::string& code) {
    return peer_lines({"/usr/bin/python3", "-c", std::string(kPyPattern) + code});
}

// Runs body once on every compress procedure of algo that this processor can
// execute (the portable one, the vector ones, the SHA extensions), each put in
// place of the dispatched one, so that the hash objects are checked on each
// path whatever this machine would pick.
template <class F>
void for_each_compress_path(ECompressAlgo algo, F&& body) {
    for (const auto& v : compress_variants()) {
        if (v.algo != algo || !v.runnable()) continue;
        SCOPED_TRACE(std::string("compress path ") + v.name);
        TScopedCompressOverride use(algo == ECompressAlgo::sha1 ? v.proc : nullptr,
                                    algo == ECompressAlgo::sha256 ? v.proc : nullptr,
                                    algo == ECompressAlgo::sha512 ? v.proc : nullptr);
        body();
    }
}

// Runs body with the procedures this processor dispatches to, then with the
// portable SHA procedures forced in their place.
template <class F>
void on_dispatched_and_portable(F&& body) {
    {
        SCOPED_TRACE("dispatched compress procedures");
        body();
    }
    SCOPED_TRACE("portable compress procedures");
    TScopedCompressOverride use(sha1_compress, sha256_compress, sha512_compress);
    body();
}

}  // namespace orvid::crypto::testing
