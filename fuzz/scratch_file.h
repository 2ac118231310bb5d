// fuzz/scratch_file.h
// One scratch file per fuzzer process for readers that take a path.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvid::fuzzing {

// The process's scratch file (made once), holding data after the call.
inline const std::string& write_scratch_file(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/orvid-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        return std::string(name);
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

// Reads a decoding stream to its end (capped, so that a tiny bomb cannot eat
// the time), then seeks back and reads again; stream errors are expected.
template <typename S, typename StreamError, typename Origin>
void read_through(S& s, Origin begin) {
    try {
        uint8_t buf[65536];
        int64_t total = 0;
        for (int64_t n; total < (int64_t{16} << 20) && (n = s.read(buf, sizeof buf)) > 0;) total += n;
        s.seek(3, begin);
        s.read(buf, 16);
    } catch (const StreamError&) {
    }
}

}  // namespace orvid::fuzzing
