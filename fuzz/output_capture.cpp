// Cuts arbitrary bytes, in chunks whose sizes the input chooses, into lines
// and checks that nothing is lost or invented: the lines joined are the
// chunks (each up to its first zero byte) joined, every line but the last
// ends with CR or LF, and no line holds a line end before its own end. The
// progress reader must not read outside the chunk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proc/output_capture.h"

using namespace orvid::proc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 17;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    TFragEntry frag;
    std::vector<std::string> lines;
    std::string expected;
    while (!rest.empty()) {
        std::string chunk(rest.substr(0, step));  // exact-size copy
        rest.remove_prefix(chunk.size());
        float pct;
        parse_progress(chunk, pct);
        expected += chunk.substr(0, chunk.find('\0'));
        if (rest.empty()) frag.last = true;
        split_output_chunk(chunk, frag, lines);
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty()) abort();
        joined += l;
        size_t first_end = l.find_first_of("\r\n");
        if (i + 1 < lines.size() && first_end == std::string::npos) abort();
        // A line end is one byte or a CR LF / LF CR pair, and stands last.
        if (first_end != std::string::npos) {
            size_t tail = l.size() - first_end;
            if (tail > 2) abort();
            if (tail == 2 && l[first_end] == l[first_end + 1]) abort();
        }
    }
    if (joined + frag.value != expected) abort();
    return 0;
}
