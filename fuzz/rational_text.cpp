// Rates and time stamps read from probe output and settings texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exception.h"
#include "base/highres_time.h"
#include "base/rational.h"

using namespace orvid::base;

// Parses the whole input as a rate and as a time stamp, then reuses its first 20 bytes as binary
// operands for a reduction.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    TRational r = parse_rational(text);
    (void)rational_to_text(r);
    (void)rational_to_float(r);
    try {
        (void)THRTimeStamp::Create(text).ToStringMs();
    } catch (const EConvertError&) {
    }
    if (size >= 20) {
        int64_t n, d, m;
        __builtin_memcpy(&n, data, 8);
        __builtin_memcpy(&d, data + 8, 8);
        __builtin_memcpy(&m, data + 16, 4);
        // The copy sets only four bytes of m; on a little-endian machine the mask clears the rest
        // and the sign bit, leaving 0 to 2147483647.
        m &= 0x7FFFFFFF;
        if (m > 0) {
            TRational out;
            rational_reduce(n, d, m, out);
        }
    }
    return 0;
}
