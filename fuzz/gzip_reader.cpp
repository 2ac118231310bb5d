// Decodes arbitrary bytes as a gzip file: reads deliver bytes or report -1,
// and nothing crashes or over-allocates.
#include <cstdint>
#include <cstdlib>

#include "scratch_file.h"
#include "update/gzip_stream.h"

using namespace orvid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzzing::write_scratch_file(data, size);
    auto sp = update::TGzipStream::CreateReader(path);
    auto& s = *sp;
    if (!s.opened()) abort();
    s.size();
    fuzzing::read_through<decltype(s), base::EStreamError>(s, base::SeekOrigin::Begin);
    return 0;
}
