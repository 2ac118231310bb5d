// Decodes arbitrary bytes as a gzip file: reads deliver bytes or report -1,
// and nothing crashes or over-allocates.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/gzip_stream.h"

using namespace orvid;

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/orvid-fuzz-gz-XXXXXX";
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
    auto sp = update::TGzipStream::CreateReader(scratch_path());
    auto& s = *sp;
    if (!s.opened()) abort();
    s.size();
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
