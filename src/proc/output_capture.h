// src/proc/output_capture.h
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvid::proc {

// Cutting a child's output into lines, and the progress percentage read from
// it. Output is handled as the bytes the child wrote (taken to be UTF-8,
// never converted).
//
// A line is the text up to and including its line end. Line ends are LF,
// LF CR, CR and CR LF, each pair counting once, so a lone CR (a redrawn
// progress line) ends a line. A pair split across two chunks is two line
// ends: the first line keeps the CR, the next one is the LF alone.

// The part of the current line received so far, one per stream and run.
struct TFragEntry {
    std::string value;
    bool split = true;  // cut into lines; false: each chunk is one line
    bool last = false;  // the stream has ended: a pending partial line is a line
};

// Cuts one chunk and appends the lines it completes to lines. With split,
// bytes after the first zero byte are dropped; an empty chunk only flushes a
// pending partial line once the stream has ended (last). Without split the
// whole chunk is one line. Returns false when nothing is to be delivered
// (an empty chunk that flushed nothing), true otherwise, even when the
// chunk completed no line.
bool split_output_chunk(std::string_view chunk, TFragEntry& frag, std::vector<std::string>& lines);

// Reads the number in front of the first "%" of a chunk (up to its first
// zero byte): spaces and tabs before the "%" are skipped; walking back, the
// first "." or "," is the decimal point and later ones are skipped ("1.234.5%"
// is 1234.5). false when there is no "%" or no number in front of it.
bool parse_progress(std::string_view chunk, float& percent);

}  // namespace orvid::proc
