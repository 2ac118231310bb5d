// Walks arbitrary bytes as a tar archive: every entry either reads within the
// archive or the walk stops with ETarError; sizes from headers never drive
// an allocation or a read beyond the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "update/tarball.h"

using namespace orvid;
using namespace orvid::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reader = new_tarball_reader();
    reader->OpenFromStream(new base::TMemoryStream(base::TBytes(data, data + size)), true);
    try {
        ITarballFilePtr e;
        int64_t last_start = -1;
        for (int i = 0; i < 256 && reader->next(e); ++i) {
            if (e->header_start() <= last_start) abort();  // the walk only moves forwards
            last_start = e->header_start();
            if (e->size() < 0) abort();
            base::TMemoryStream archive(base::TBytes(data, data + size));
            auto window = e->CreateReadStream(archive);
            uint8_t buf[4096];
            int64_t got = 0;
            for (int64_t n; (n = window->read(buf, sizeof buf)) > 0;) got += n;
            if (got > e->size() || got > static_cast<int64_t>(size)) abort();
        }
    } catch (const ETarError&) {
    } catch (const base::EPathTooLongException&) {
    }
    // The header codecs on the first block.
    if (size >= 512) {
        TTarHeader h;
        std::memcpy(h.bytes, data, 512);
        try {
            const int64_t v = read_tar_number(h.bytes + TTarHeader::off_size, TTarHeader::len_size);
            uint8_t f[12] = {};
            write_tar_number(f, 12, v);
            if (read_tar_number(f, 12) != v) abort();
        } catch (const ETarError&) {
        }
        const std::string p = header_path(h);
        TTarHeader w;
        try {
            set_header_name(w, p);
            if (header_path(w) != p) abort();
        } catch (const base::EPathTooLongException&) {
        }
    }
    return 0;
}
