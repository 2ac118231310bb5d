// src/proc/output_capture.cpp
#include "proc/output_capture.h"

#include <charconv>
#include <cstring>

namespace orvid::proc {

bool split_output_chunk(std::string_view chunk, TFragEntry& frag, std::vector<std::string>& lines) {
    if (chunk.empty()) {
        if (frag.last && frag.split && !frag.value.empty()) {
            // The move leaves the string in an unspecified state, so the clear that follows makes
            // sure the next chunk starts from an empty fragment.
            lines.push_back(std::move(frag.value));
            frag.value.clear();
            return true;
        }
        return false;
    }
    if (!frag.split) {
        lines.emplace_back(chunk);
        return true;
    }
    const char* p = chunk.data();
    size_t n = chunk.size();
    // Only the bytes before the zero count from here on; a chunk that starts with one adds nothing
    // but still returns true.
    if (const void* z = std::memchr(p, 0, n)) n = static_cast<size_t>(static_cast<const char*>(z) - p);
    size_t start = 0;
    size_t i = 0;
    while (i < n) {
        // Find the next CR or LF; memchr on both is the fast path for long lines.
        const char* lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
        // Searching only up to the LF means a CR found here always comes first, so e is the
        // earliest line end: in "ab\r\ncd" it is the CR at 2, and the pair check then moves end to
        // 3.
        const char* cr = static_cast<const char*>(std::memchr(p + i, '\r', (lf ? static_cast<size_t>(lf - p) : n) - i));
        const char* e = cr ? cr : lf;
        if (!e) break;
        size_t end = static_cast<size_t>(e - p);
        char other = *e == '\n' ? '\r' : '\n';
        // Only the opposite character joins the pair, so "\n\n" stays two line ends.
        if (end + 1 < n && p[end + 1] == other) ++end;
        if (frag.value.empty()) {
            lines.emplace_back(p + start, end + 1 - start);
        } else {
            frag.value.append(p + start, end + 1 - start);
            lines.push_back(std::move(frag.value));
            frag.value.clear();
        }
        start = i = end + 1;
    }
    // Keeps the unfinished tail for the next call; nothing is added when the chunk stopped on a
    // line end.
    frag.value.append(p + start, n - start);
    if (frag.last && !frag.value.empty()) {
        lines.push_back(std::move(frag.value));
        frag.value.clear();
    }
    return true;
}

bool parse_progress(std::string_view chunk, float& percent) {
    if (const void* z = std::memchr(chunk.data(), 0, chunk.size()))
        chunk = chunk.substr(0, static_cast<size_t>(static_cast<const char*>(z) - chunk.data()));
    size_t pc = chunk.find('%');
    // The zero check also keeps pc - 1 from wrapping around.
    if (pc == std::string_view::npos || pc == 0) return false;
    size_t i = pc - 1;
    while ((chunk[i] == ' ' || chunk[i] == '\t') && i > 0) --i;
    // Collected backwards into a small buffer, then reversed.
    char rev[64];
    size_t len = 0;
    bool have_point = false;
    for (size_t k = i + 1; k-- > 0;) {
        char c = chunk[k];
        if (c >= '0' && c <= '9') {
            if (len == sizeof rev) return false;
            rev[len++] = c;
        } else if (c == '.' || c == ',') {
            // Walking back, "1,234.5%" gives 1234.5 but "1,234%" gives 1.234.
            if (!have_point) {
                if (len == sizeof rev) return false;
                rev[len++] = '.';
                have_point = true;
            }
        } else {
            break;
        }
    }
    if (len == 0) return false;
    char text[64];
    for (size_t k = 0; k < len; ++k) text[k] = rev[len - 1 - k];
    float v = 0;
    auto [ptr, ec] = std::from_chars(text, text + len, v);
    // A lone "." gets this far and fails here; percent is written only on success and is not
    // limited to 100.
    if (ec != std::errc() || ptr == text) return false;
    percent = v;
    return true;
}

}  // namespace orvid::proc
