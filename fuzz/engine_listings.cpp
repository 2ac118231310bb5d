// Feeds arbitrary text, cut into lines, to the readers of ffmpeg's listings
// and checks what they promise: every record comes from one line, names are
// never empty and the bitstream filters keep no heading or blank line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/capability_queries.h"

using namespace orvid::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        e = e == std::string::npos ? text.size() : e + 1;
        lines.push_back(text.substr(b, e - b));
        b = e;
    }
    if (parse_buildconf_lines(lines).size() > lines.size()) abort();
    auto formats = parse_format_lines(lines);
    if (formats.size() > lines.size()) abort();
    for (const auto& [name, f] : formats)
        if (name.empty() || name != f.name) abort();
    auto codecs = parse_codec_lines(lines);
    if (codecs.size() > lines.size()) abort();
    for (const auto& [name, c] : codecs) {
        if (name.empty()) abort();
        for (const auto& o : c.decoders)
            if (o.codec_id.empty() || o.is_encoder || o.format_name != name) abort();
        for (const auto& o : c.encoders)
            if (o.codec_id.empty() || !o.is_encoder || o.format_name != name) abort();
    }
    auto encoders = parse_encoder_lines(lines);
    if (encoders.size() > lines.size()) abort();
    for (const auto& e : encoders)
        if (e.name.empty()) abort();
    std::vector<std::string> bsfs;
    parse_bsf_lines(lines, bsfs);
    for (const auto& s : bsfs)
        if (s.empty() || s.back() == ':' || static_cast<unsigned char>(s.front()) <= 0x20) abort();
    return 0;
}
