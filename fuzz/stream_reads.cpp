// Runs the strict stream reads over arbitrary bytes, chosen by the input
// itself: every read either succeeds inside the stream or raises EReadError.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/stream_helper.h"

using namespace orvid::base;

// Runs the input as a small program: each step takes one byte, whose value modulo 10 picks the
// read applied to the bytes after it. The steps share one stream, so each starts at the position
// the previous one left, and the first EReadError ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream s(TBytes(data, data + size));
    try {
        for (int step = 0; step < 64 && s.position() < s.size(); ++step) {
            const uint8_t op = read_byte(s);
            uint32_t u32 = 0;
            uint64_t u64 = 0;
            int32_t i32 = 0;
            uint16_t u16 = 0;
            std::string text;
            switch (op % 10) {
                case 0: read_vuint32(s, u32); break;
                case 1: read_vuint64(s, u64); break;
                case 2: read_vint32(s, i32); break;
                case 3: read_rawstring(s, text); break;
                case 4: read_utf8string(s, text); break;
                case 5: read_be16(s, u16); read_be32(s, u32); break;
                case 6: read_be64_checked(s, u64); break;
                case 7: {
                    const int64_t end = read_size32_end(s);
                    if (end < 0) abort();
                    break;
                }
                // The byte is also the signed distance: 8 asks for 8 bytes forward, while 248
                // becomes -8.
                case 8: skip(s, static_cast<int8_t>(op)); break;
                case 9: {
                    // Compares against zero to six zero bytes: op 9 gives two, op 49 an empty
                    // array.
                    TBytes want(op % 7, 0);
                    stream_equals_bytes(s, want, false);
                    break;
                }
            }
            if (s.position() < 0) abort();
        }
    } catch (const EReadError&) {
    }
    return 0;
}
