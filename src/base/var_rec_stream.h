// src/base/var_rec_stream.h
#pragma once
#include <string>

#include "base/stream.h"
#include "base/var_rec.h"

namespace orvid::base {

// Text and stream form of one typed argument (TVarRec owns its value, so an
// argument list is copied and released by value).
//
// Stream form (stored in log files): the kind byte (0..17), then by kind:
//   0        the value sign-extended to 64 bits, signed varint
//   1, 2     1 byte          9      2 bytes (UTF-16 code unit)
//   3        8 bytes double  12, 16 8 bytes (currency x 10000, Int64)
//   5,7,8,14 8 bytes: the former pointer, object, class or interface value,
//            kept as a plain number and never dereferenced
//   4, 6, 11 length-prefixed bytes   10, 13, 15, 17 length-prefixed UTF-8
//   other    nothing
// Fixed-size values are little-endian.

// A typed description for diagnostics ("Integer = 5", "Widestring = "x"",
// "Pointer = $000...1"). Floats and currency use "." as decimal separator.
std::string varrec_to_text(const TVarRec& v);

// Writes v. A short write raises EWriteError; a ShortString (kind 4) of more
// than 255 bytes is refused with EWriteError before anything is written.
void varrec_write(Stream& stream, const TVarRec& v);

// Reads one argument into v. Short input raises EReadError (nothing is
// invented); a stored length is checked against what the stream holds before
// it is allocated; a ShortString of more than 255 bytes or an Integer that
// does not fit 32 bits raises EReadError.
void varrec_read(Stream& stream, TVarRec& v);

}  // namespace orvid::base
