// Extracts arbitrary bytes as a pack, the way "untar" does: a tar archive
// as it is, or inside xz or gzip (by their magic bytes), unpacked through a
// staging folder with a progress callback and an expansion limit. Whatever
// the input, nothing is written beside the destination, no staging folder
// is left, no file is set-id or world-writable, no link points outside, and
// no more than the limit is written.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_file.h"
#include "update/gzip_stream.h"
#include "update/tarball.h"
#include "update/xz_stream.h"

using namespace orvid;
using namespace orvid::update;
namespace fsys = std::filesystem;

namespace {

constexpr int64_t kLimit = int64_t{16} << 20;

const std::string& scratch_root() {
    static const std::string root = [] {
        char name[] = "/tmp/orvid-fuzz-tar-XXXXXX";
        if (!mkdtemp(name)) abort();
        ::umask(022);
        return std::string(name);
    }();
    return root;
}

// The link's text resolved against its own folder stays under root.
bool inside(const fsys::path& root, const fsys::path& link) {
    const fsys::path target = fsys::read_symlink(link);
    if (target.is_absolute()) return false;
    const fsys::path resolved = (link.parent_path() / target).lexically_normal();
    const auto rel = resolved.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

void check_tree(const std::string& root) {
    std::error_code ec;
    // Only the destination stands in the scratch folder: no staging left.
    for (const auto& e : fsys::directory_iterator(scratch_root(), ec))
        if (e.path().filename() != "dest") abort();
    int64_t bytes = 0;
    if (!fsys::exists(root)) return;
    for (auto it = fsys::recursive_directory_iterator(root, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) abort();
        if (S_ISLNK(st.st_mode)) {
            if (!inside(root, it->path())) abort();
            continue;
        }
        if ((st.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) != 0) abort();
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) abort();  // no devices, no pipes
        // A file's bytes once, whatever the names it has.
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) bytes += st.st_size;
    }
    if (bytes > kLimit) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dest = scratch_root() + "/dest";
    std::unique_ptr<base::Stream> stream;
    static const uint8_t xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    try {
        if (size >= 6 && std::memcmp(data, xz_magic, 6) == 0) {
            const std::string& path = fuzzing::write_scratch_file(data, size);
            auto s = TXZFileReaderStream::CreateReader(path);
            if (!s || !s->opened()) return 0;
            stream = std::move(s);
        } else if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
            const std::string& path = fuzzing::write_scratch_file(data, size);
            auto s = TGzipStream::CreateReader(path);
            if (!s || !s->opened()) return 0;
            stream = std::move(s);
        } else {
            stream = std::make_unique<base::TMemoryStream>(base::TBytes(data, data + size));
        }
    } catch (const base::Exception&) {
        return 0;
    }
    auto reader = new_tarball_reader();
    reader->OpenFromStream(stream.release(), true);
    reader->set_expand_limit(kLimit);
    int64_t last = -1;
    try {
        extract_staged(*reader, dest, [&last](ITarballFilePtr item, int64_t done, int64_t) {
            if (!item || done < 0) abort();
            last = done;
        });
    } catch (const base::Exception&) {
        // Refused, cut short, too large or unreadable: an error, never a crash.
    }
    reader.reset();
    check_tree(dest);
    std::error_code ec;
    fsys::remove_all(dest, ec);
    return 0;
}
