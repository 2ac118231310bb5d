// src/ffmpeg/option_text.cpp
#include "ffmpeg/option_text.h"

namespace orvid::ffmpeg {

std::string ffmpeg_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";  // leave the quotes, an escaped quote, quote again
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace orvid::ffmpeg
