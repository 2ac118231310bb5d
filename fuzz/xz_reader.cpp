// Decodes arbitrary bytes as an ".xz" file: size and reads either succeed or
// raise the decoder's EStreamError; nothing crashes or over-allocates.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/xz_stream.h"

using namespace orvid;

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/orvid-fuzz-xz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(scratch_path().c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    update::TXZFileReaderStream s(scratch_path());
    if (!s.opened()) abort();
    try {
        s.size();
    } catch (const base::EStreamError&) {
    }
    try {
        uint8_t buf[65536];
        int64_t total = 0;
        // Decoded output is capped so that a tiny bomb cannot eat the time.
        for (int64_t n; total < (int64_t{16} << 20) && (n = s.read(buf, sizeof buf)) > 0;) total += n;
        s.seek(3, base::SeekOrigin::Begin);
        s.read(buf, 16);
    } catch (const base::EStreamError&) {
    }
    return 0;
}
