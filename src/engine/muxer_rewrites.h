// src/engine/muxer_rewrites.h
#pragma once
// The bytes at the head of a working file that its muxer rewrites once the
// media is written (ffmpeg's trailer), read from the container's structure
// as the file is while ffmpeg writes it, never from its name: a file that
// the run's watch saw is told from the finished file by the rest of its
// first bytes (left_working_file.h).
//
//   MP4 (ISO base media): the top-level "mdat" box whose size is still 0 (to
//   be written at the end), with the 8-byte "free" or "wide" box before it,
//   which a muxer turns into a 64-bit "mdat" header once the media passed
//   4 GiB.
//   Matroska (and WebM): the Segment whose size is still "unknown", that
//   size field, and the Segment's elements before its first Cluster (the
//   SeekHead and the room reserved after it, the Info's duration, the
//   Tracks' codec data, the Tags' durations), which the muxer fills at the
//   end; the Clusters (the media) it never rewrites.
//
// Anything else (another container, a finished file whose sizes are
// written, a structure that cannot be followed within the bytes read, less
// than 64 KiB of media after the header, which is all that tells one file of
// a muxer from another) has none: its first bytes are compared whole.
//
// Thread-safe: pure functions.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fs/file_identity.h"

namespace orvid::engine {

// From the first bytes of a file (at most its first kFingerprintSpan).
std::vector<fs::TByteRange> bytes_rewritten_at_end(std::string_view head);
// From the open file fd of size bytes, read without moving its position;
// none when it cannot be read.
std::vector<fs::TByteRange> bytes_rewritten_at_end(int fd, uint64_t size);

}  // namespace orvid::engine
