// Reads argument records from arbitrary bytes: short or hostile input must
// raise EReadError, and every record read must write and read back equal.
#include <cstdint>
#include <cstdlib>

#include "base/var_rec_stream.h"

using namespace orvid::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream s(TBytes(data, data + size));
    try {
        while (s.position() < s.size()) {
            TVarRec v;
            varrec_read(s, v);
            varrec_to_text(v);
            TMemoryStream again;
            varrec_write(again, v);
            again.set_position(0);
            TVarRec w;
            varrec_read(again, w);
            if (!(w == v) || again.position() != again.size()) abort();
        }
    } catch (const EReadError&) {
    }
    return 0;
}
