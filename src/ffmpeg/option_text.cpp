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

std::string ffreport_value(const std::string& report_path) {
    std::string doubled;
    doubled.reserve(report_path.size() + 4);
    for (char c : report_path) {
        if (c == '%') doubled += '%';
        doubled += c;
    }
    return "file=" + ffmpeg_quoted(doubled) + ":level=32";
}

}  // namespace orvid::ffmpeg
