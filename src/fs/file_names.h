// src/fs/file_names.h
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvid::fs {

// Turning any text into a file name the file system takes, and finding a
// free name. Character counts and the name hash are taken on UTF-16 code
// units, so results match those computed on UTF-16 text. Reentrant.
//
// Rules:
//   fnk_long   invalid characters (U+0000..U+001F, " * < > ? | \ / : ;)
//              replaced or dropped, cut to max_length when above 0;
//   fnk_short_path  the short form of an existing path (the path itself here);
//   fnk_8_3    8.3 names of A-Z, 0-9 and "_";
//   fnk_31     31-character names of the same set;
//   fnk_110    long-name filtering, then a cut to 110 characters that keeps
//              the last dot's extension (as fnk_31 does).
// Whatever the rule, a name (every kind but fnk_short_path) is at most
// kMaxFileNameBytes bytes of valid UTF-8: a longer one is cut at a character
// boundary (fnk_110 keeping its extension), and a cut never splits a
// character (a surrogate pair counts as one).
enum EFileNameKind : uint8_t { fnk_long, fnk_short_path, fnk_8_3, fnk_31, fnk_110 };

// replacement U+0000 drops invalid characters.
std::string make_valid_file_name(const std::string& name, bool no_extension, EFileNameKind kind,
                                 char16_t replacement, int32_t max_length);
// changed is set to true when the name changed (never set back to false).
std::string make_valid_file_name_ex(const std::string& name, bool no_extension, EFileNameKind kind,
                                    char16_t replacement, int32_t max_length, bool& changed);

// The longest name of one folder entry on Linux file systems, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// The UTF-8 text cut to at most max_bytes bytes at a character boundary (a
// character is never split, so the result stays valid UTF-8).
std::string utf8_cut_bytes(const std::string& text, size_t max_bytes);

// A path in path's folder for a file that takes path's name once whole:
// prefix, path's file name and suffix ("." + "clip.mp4" + ".x7Kq2b9A.part"),
// the file name cut at a character boundary so that the whole stays a name
// the file system takes.
std::string sibling_temp_path(const std::string& path, const std::string& prefix, const std::string& suffix);

// The path with a number in parentheses before the file name's last
// extension: "clip.mp4" gives "clip(1).mp4", "clip(7).mp4" gives
// "clip(8).mp4", always different from path; without no_check the number
// grows until no regular file has the name. Only the file name is numbered,
// never a folder of the path. Raises base::EConvertError when the number in
// the name does not fit 64 bits. A file name that the number would make
// longer than kMaxFileNameBytes is cut before the number (at a character
// boundary) so that it stays a name the file system takes.
std::string make_unique_file_name(const std::string& path, bool no_check);

}  // namespace orvid::fs
