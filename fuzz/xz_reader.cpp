// Decodes arbitrary bytes as an ".xz" file: size and reads either succeed or
// raise the decoder's EStreamError; nothing crashes or over-allocates.
#include <cstdint>
#include <cstdlib>

#include "scratch_file.h"
#include "update/xz_stream.h"

using namespace orvid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzzing::write_scratch_file(data, size);
    update::TXZFileReaderStream s(path);
    if (!s.opened()) abort();
    try {
        s.size();
    } catch (const base::EStreamError&) {
    }
    fuzzing::read_through<decltype(s), base::EStreamError>(s, base::SeekOrigin::Begin);
    return 0;
}
