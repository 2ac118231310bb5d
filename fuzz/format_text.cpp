// Format texts from outside (translations carry their own) against a fixed
// argument list: every outcome must be a text or EConvertError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exception.h"
#include "base/format.h"

using namespace orvid::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TVarRecArray args = {
        TVarRec(42), TVarRec(int64_t{-7}), TVarRec(2.5), TVarRec("text\xc3\xa9"), TVarRec('c'),
        TVarRec(u'\u00e9'), TVarRec::pointer(0x1234), TVarRec::currency(15000), TVarRec(true), TVarRec(3),
    };
    std::string_view fmt(reinterpret_cast<const char*>(data), size);
    try {
        (void)format(fmt, args, FormatSettings{","});
    } catch (const EConvertError&) {
    }
    return 0;
}
