// src/base/stream_helper.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/stream.h"

namespace orvid::base {

// Strict typed reads and writes on any Stream: exact transfers that raise an
// error naming the stream offset, varints (byte_order.h), length-prefixed
// strings, big-endian values, patched 32-bit size fields, padding, comparison
// and a buffered copy. They keep no state; the caller serialises use of the
// stream. Integers are little-endian unless the name says big-endian.
//
// Error texts (the %d are decimal numbers):
//   "Read error at offset %d. Expected size %d, got %d"   (read_exact)
//   "Write error at offset %d. Expected size %d, got %d"  (write_exact)
//   "Write error at offset %d. Distance exceed 4 Gb. Use 64 bits values"
//   "Read error at position %d(0x%.8X)[ syserror: 0x%.8X [system text]]"
//   (and the "Write error at position" form) for the *_checked operations.
//
// Stored lengths and 32-bit values are never trusted: a string length is
// checked against what remains in the stream before anything is allocated,
// and a stored varint that does not fit the 32-bit reader raises EReadError.

// Exact transfers of count bytes (0 <= count < 2^31); return count.
int32_t read_exact(Stream& s, void* buffer, int32_t count);
int32_t write_exact(Stream& s, const void* buffer, int32_t count);

// The looping 64-bit forms: pieces of at most 2^31 - 1 bytes, stopping at the
// first short piece; return the bytes moved.
int64_t read_block(Stream& s, void* buffer, int64_t count);
int64_t write_block(Stream& s, const void* buffer, int64_t count);

// Variable-length integers; each returns the bytes read or written (1..9).
uint32_t read_vuint32(Stream& s, uint32_t& value);
uint32_t read_vuint64(Stream& s, uint64_t& value);
uint32_t read_vint32(Stream& s, int32_t& value);
// Write nothing and return 0 for a value outside the code's range.
uint32_t write_vuint(Stream& s, uint64_t value);
uint32_t write_vint(Stream& s, int64_t value);

// Length-prefixed strings: a varint byte count (written signed, read
// unsigned) and the bytes. Return the bytes read or written.
int32_t read_rawstring(Stream& s, std::string& out);
// As read_rawstring; ill-formed UTF-8 is replaced by U+FFFD.
int32_t read_utf8string(Stream& s, std::string& out);
int32_t write_rawstring(Stream& s, std::string_view bytes);
int32_t write_utf8string(Stream& s, std::string_view utf8);
// The UTF-16LE code units of the text, no prefix, no terminator.
int32_t write_widechars(Stream& s, std::string_view utf8);
int32_t write_widechars(Stream& s, std::u16string_view text);

// Fixed-size values. try_* and read_beN return whether the whole value moved
// and raise nothing; *_checked and read_byte raise the positioned errors.
// read_beN swap the variable in place after the read, also after a short one.
bool read_be16(Stream& s, uint16_t& value);
bool read_be32(Stream& s, uint32_t& value);
bool read_be64(Stream& s, uint64_t& value);
void read_be64_checked(Stream& s, uint64_t& value);
bool try_read_u32(Stream& s, uint32_t& value);
void read_u32_checked(Stream& s, uint32_t& value);
bool try_write_u32(Stream& s, uint32_t value);
void write_u32_checked(Stream& s, uint32_t value);
bool try_read_byte(Stream& s, uint8_t& b);
void read_byte_checked(Stream& s, uint8_t& b);
uint8_t read_byte(Stream& s);
uint8_t read_byte_value(Stream& s);
bool try_write_byte(Stream& s, uint8_t b);
bool try_write_byte_value(Stream& s, uint8_t b);
void write_byte(Stream& s, uint8_t b);
void write_byte_checked(Stream& s, uint8_t b);

// Blocks and positioning.
bool try_read_block(Stream& s, void* buffer, int32_t count);
// Fills the whole array (length below 2^31); positioned read error when short.
void read_bytes(Stream& s, TBytes& bytes);
bool write_zeros(Stream& s, int64_t count);
void write_zeros_checked(Stream& s, int64_t count);
// Zero bytes up to the next multiple of alignment (a power of two) of the
// low 32 bits of the position; returns their count.
uint32_t write_padding(Stream& s, uint32_t alignment);
// count 0: true without touching the stream; else seeks relative and checks
// that the new position is the old one + count.
bool skip(Stream& s, int64_t count);
// Moves to pos when it differs; true when it moved.
bool seek_to(Stream& s, int64_t pos);
// A 32-bit size field patched after the block it measures: begin_size32
// skips the 4 bytes (a seek) and returns the block start; end_size32 writes
// position - start there and returns to where it was.
int64_t begin_size32(Stream& s);
void end_size32(Stream& s, int64_t start);
// Reads a 32-bit size and returns the position of the end of its block.
int64_t read_size32_end(Stream& s);

// Compares the stream with bytes: whole compares from position 0 and needs
// equal sizes; otherwise from the position on. The position is left after
// the bytes compared.
bool stream_equals_bytes(Stream& s, const TBytes& bytes, bool whole);

// Progress of copy_stream: (source, target, copied so far, total), called
// before each piece, never after the last. Raising EAbort cancels the copy.
using TCopyProgressCallback =
    std::function<void(Stream& source, Stream& target, int64_t copied, int64_t total)>;

// Copies count bytes (count < 1: the whole source from its start) through one
// buffer of buffer_size bytes (< 1: 4096). Returns the bytes copied; an EAbort
// ends the copy without error and returns the bytes copied before the
// cancelled piece. Other exceptions (EReadError "Stream read error", ...)
// propagate.
int64_t copy_stream(Stream& target, Stream& source, const TCopyProgressCallback& progress = {},
                    int64_t count = 0, int32_t buffer_size = 0);

// Raise the positioned read or write error when ok is false, with errno as
// taken on entry.
void check_read(Stream& s, bool ok);
void check_write(Stream& s, bool ok);

}  // namespace orvid::base
