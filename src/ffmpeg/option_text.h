// src/ffmpeg/option_text.h
#pragma once
// Texts that ffmpeg itself parses, built so that any path survives its rules.
// Plain functions; reentrant.
#include <string>

namespace orvid::ffmpeg {

// The text as one quoted token of ffmpeg's option and list-file syntax
// (av_get_token): inside single quotes every character is taken as it is,
// and a quote is written as quote, backslash, quote, quote.
std::string ffmpeg_quoted(const std::string& text);

}  // namespace orvid::ffmpeg
