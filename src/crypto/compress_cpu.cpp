// The processor record as the compress selection and the CRC engine see it.
#include "crypto/compress.h"

namespace orvid::crypto {

TCompressCpu compress_cpu() {
    static const TCompressCpu cpu = [] {
        TCompressCpu c;
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3")) c.instructions |= cpu_flag::ssse3;
        if (__builtin_cpu_supports("sse4.2")) c.instructions |= cpu_flag::sse42;
        if (__builtin_cpu_supports("sse4a")) c.instructions |= cpu_flag::sse4A;
        if (__builtin_cpu_supports("avx")) c.instructions |= cpu_flag::avx;
        c.xop = __builtin_cpu_supports("xop");
        return c;
    }();
    return cpu;
}

}  // namespace orvid::crypto
