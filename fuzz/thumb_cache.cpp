// Feeds arbitrary bytes as a thumbnail's cache file ("thumb_<hash>_0001.json"
// in the cache folder), read the way a thumber reads the thumbs of an earlier
// run. A file loads or is refused; a loaded thumb has a frame number, holds
// the image it claims, never writes a cache file of its own (not even where
// the file's "cache_base" points), and reads back what it writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/thumbnailer.h"

using namespace orvid;
using namespace orvid::engine;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "thumb_cache: %s\n", what);
    std::abort();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string pattern = [] {
        char tmpl[] = "/tmp/orvid-fuzz-thumbs-XXXXXX";
        if (!mkdtemp(tmpl)) fail("no scratch folder");
        return thumb_cache_pattern(tmpl, "0123456789abcdef0123456789abcdef");
    }();
    Tthumb_options opt;
    opt.cache_path = pattern;
    auto thumb = new_thumb(nullptr, 1);
    thumb->set_options(opt);
    const std::string file = thumb->cache_base() + ".json";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        fail("cannot write the cache file");
    }
    const bool loaded = thumb->load_cache();
    ::unlink(file.c_str());
    if (!loaded) return 0;

    const ethumb_flags flags = thumb->flags();
    if (thumb->frame_number() == 0) fail("a thumb without frame number loaded");
    if (!flags.contains(ethumb_flag::tf_cache_saved)) fail("a loaded thumb is not marked as cached");
    const bool claims = flags.contains(ethumb_flag::tf_bitmap_file_available) ||
                        flags.contains(ethumb_flag::tf_bitmap_data_available);
    if (claims && thumb->bitmap_data().empty()) fail("a thumb claims an image it does not hold");
    std::unique_ptr<base::Stream> stream;
    if (thumb->create_data_stream(stream) && stream->size() != static_cast<int64_t>(thumb->bitmap_data().size()))
        fail("the image stream differs from the image");

    // A thumb read from the cache is saved already: nothing is written, also
    // not where the file says its cache lies.
    const std::string elsewhere = thumb->cache_base() + ".json";
    const bool was_there = exists(elsewhere) || exists(file);
    thumb->SaveToJson(nullptr);
    if (!was_there && (exists(elsewhere) || exists(file))) fail("a thumb read from the cache wrote a cache file");

    TJson js = TJson::object();
    thumb->SaveToJson(&js);
    auto again = new_thumb(nullptr, 1);
    if (!again->LoadFromJson(&js)) fail("a thumb's own record does not load");
    if (again->frame_number() != thumb->frame_number() || again->bitmap_data() != thumb->bitmap_data() ||
        again->size().cx != thumb->size().cx || again->size().cy != thumb->size().cy)
        fail("a thumb's own record reads back otherwise");
    return 0;
}
