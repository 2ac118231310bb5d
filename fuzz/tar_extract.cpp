// Extracts arbitrary bytes as an update pack into a scratch folder: as a tar
// inside xz or gzip (told by the bytes' magic, as the packs' extensions tell
// the program) or as a bare tar, with a progress callback. Extraction ends or
// raises its error; whatever the archive holds, nothing is written beside the
// target folder, no link inside it leads out of it, and no file gets set-id
// or world-writable permissions.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/stream.h"
#include "scratch_file.h"
#include "update/gzip_stream.h"
#include "update/tarball.h"
#include "update/xz_stream.h"

using namespace orvid;
using namespace orvid::update;
namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tar_extract: %s\n", what.c_str());
    std::abort();
}

const uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
const uint8_t kGzMagic[] = {0x1F, 0x8B};

std::unique_ptr<base::Stream> open_pack(const uint8_t* data, size_t size) {
    if (size >= sizeof kXzMagic && std::memcmp(data, kXzMagic, sizeof kXzMagic) == 0) {
        auto s = TXZFileReaderStream::CreateReader(fuzzing::write_scratch_file(data, size));
        if (!s || !s->opened()) fail("the xz reader does not open");
        return s;
    }
    if (size >= sizeof kGzMagic && std::memcmp(data, kGzMagic, sizeof kGzMagic) == 0) {
        auto s = TGzipStream::CreateReader(fuzzing::write_scratch_file(data, size));
        if (!s || !s->opened()) fail("the gzip reader does not open");
        return s;
    }
    return std::make_unique<base::TMemoryStream>(base::TBytes(data, data + size));
}

bool inside(const stdfs::path& p, const stdfs::path& root) {
    const std::string a = p.lexically_normal().string(), r = root.string();
    return a == r || (a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/');
}

void check_tree(const stdfs::path& parent, const stdfs::path& target, const std::string& sentinel_text) {
    for (const auto& e : stdfs::directory_iterator(parent)) {
        const std::string name = e.path().filename().string();
        if (name != "target" && name != "outside.txt") fail("written beside the target folder: " + name);
    }
    FILE* f = std::fopen((parent / "outside.txt").c_str(), "rb");
    char buf[64] = {};
    const size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
    if (f) std::fclose(f);
    if (std::string(buf, n) != sentinel_text) fail("the file beside the target folder changed");
    if (!stdfs::exists(target)) return;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(target, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const stdfs::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            const stdfs::path to = stdfs::read_symlink(p, ec);
            if (ec || to.is_absolute() || !inside(p.parent_path() / to, target))
                fail("a link leads out of the target folder: " + p.string());
        } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID | S_IWOTH))) {
            fail("a file got set-id or world-writable permissions: " + p.string());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const stdfs::path parent = [] {
        char tmpl[] = "/tmp/orvid-fuzz-untar-XXXXXX";
        if (!mkdtemp(tmpl)) fail("no scratch folder");
        return stdfs::path(tmpl);
    }();
    const stdfs::path target = parent / "target";
    static const std::string sentinel_text = "left alone";
    std::error_code ec;
    stdfs::remove_all(target, ec);
    stdfs::create_directory(target);
    if (FILE* f = std::fopen((parent / "outside.txt").c_str(), "wb")) {
        std::fwrite(sentinel_text.data(), 1, sentinel_text.size(), f);
        std::fclose(f);
    }

    auto reader = new_tarball_reader();
    reader->OpenFromStream(open_pack(data, size).release(), true);
    int64_t last_done = -1;
    try {
        reader->extract(target.string(), [&](ITarballFilePtr item, int64_t done, int64_t) {
            if (!item) fail("progress without an entry");
            last_done = done;
        });
    } catch (const base::Exception&) {
        // A damaged or refused pack (ETarError), a decoder's EStreamError, a
        // name too long for the file system.
    }
    (void)last_done;
    reader.reset();
    check_tree(parent, target, sentinel_text);
    stdfs::remove_all(target, ec);
    return 0;
}
