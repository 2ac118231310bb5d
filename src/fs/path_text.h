// src/fs/path_text.h
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/path_basics.h"

namespace orvid::fs {

// The text side of every path: classifying, joining, taking apart,
// normalising and relating paths. Nothing here touches the file system
// except where a routine says so (the current folder, the existence tests of
// the combining routines). No routine raises for malformed text: failure is
// an empty result.
//
// "/" is the only delimiter, and every routine that writes one writes "/".
// The drive ("C:", "C:/x"), UNC ("\\server") and extended ("\\?\", "\\?\UNC\")
// forms are recognised by their text so that paths written elsewhere can be
// told apart, but here they are plain names: only a path beginning with "/" is
// absolute (pathkind_rooted), and "\dir" is a relative name. Components compare case-sensitively, as the file system does.
//
// All routines are reentrant; those that read the current folder say so.

using base::EPathException;
using base::EPathTooLongException;
using base::extract_file_dir;
using base::to_extended_path;

enum EPathKind : unsigned char {
    pathkind_relative,
    pathkind_drive_absolute,
    pathkind_rooted,
    pathkind_drive_relative,
    pathkind_unc,
    pathkind_extended,
    pathkind_extended_unc,
};

bool is_path_delimiter(char ch);
// True when the text holds a delimiter.
bool has_path_delimiter(std::string_view text);
bool has_wildcards(std::string_view text);
EPathKind path_kind(std::string_view path);
// The number of leading characters kept or dropped as a unit: 0, 2 ("\\"),
// 4 ("\\?\") or 8 ("\\?\UNC\").
size_t path_prefix_length(std::string_view path, EPathKind& kind);
// A path beginning with "/" (the rooted form: the root of the only tree).
bool is_absolute_path(std::string_view path);
// pathkind_relative only (also the empty path).
bool is_relative_path(std::string_view path);
std::string exclude_trailing_delimiters(std::string_view path);
// The path with "/" appended unless it already ends with one; "" gives "/".
std::string include_trailing_delimiter(std::string_view path);

// base joined with name: an empty base gives name, an empty name gives base,
// an absolute name gives name, else base, "/" (unless base ends with one) and
// name. With multi, a name holding ";" is tried part by part (parts trimmed of
// blanks and control characters) and the first non-empty result wins. With
// must_exist the result is empty unless a folder or regular file exists there
// (links followed).
std::string combine_path(std::string_view base, std::string_view name, bool must_exist = false,
                         bool multi = false);
// base joined with folder (rule of combine_path), then name after a "/"
// unless the join ends with one. With multi, folder is tried part by part.
// When base and folder are both empty the result is name alone (never
// "/" + name, which would land in the root folder). With must_exist the
// result is empty unless a regular file exists there.
std::string combine_file_path(std::string_view base, std::string_view folder, std::string_view name,
                              bool must_exist = false, bool multi = false);

// Folder part and file name, split at the last "/". With keep_delimiter the
// folder keeps that "/". A path without "/" gives an empty folder and the
// whole text as name.
void split_file_path(std::string_view path, std::string& folder, std::string& name, bool keep_delimiter);
// Everything after the last "/" (the whole path when there is none).
std::string extract_file_name(std::string_view path);
// The extension rules: the scan stops at the last "/"; with last_only the
// extension begins at the last "." of the file name, otherwise at its first
// (so "a.tar.xz" gives ".tar.xz"); a leading dot counts like any other.
std::string extract_file_ext(std::string_view path, bool without_dot = false, bool last_only = true);
std::string extract_file_base_name(std::string_view path, bool last_only = true);
// new_ext carries its own dot; an empty new_ext removes the extension.
std::string change_file_ext(std::string_view path, std::string_view new_ext, bool last_only = true);
std::string insert_before_ext(std::string_view path, std::string_view text, bool last_only = true);
// The root of a path: "/" for an absolute path and, read from the current
// folder, for a relative one. The text forms give their text root ("C:/",
// "\\server/share/", the three characters after "\\?\"); a drive-relative
// path or a UNC path without server or share gives "".
std::string extract_path_root(std::string_view path);

// Cuts the path after its prefix at every "/", skipping empty pieces; "."
// is dropped; ".." removes the last component of the list (also of what the
// list held before the call) unless the list is empty or ends with "..".
// Returns the kind of the path.
EPathKind split_path_components(std::string_view path, std::vector<std::string>& list);
// The inverse: an empty list gives ""; the first component gets the lead-in of
// its kind ("/" rooted, "\\" UNC, "\\?\" extended, "\\?\UNC\" extended UNC),
// every other one follows a "/".
std::string join_path_components(const std::vector<std::string>& list, EPathKind kind);

// One pass over the text, no file-system access: the prefix is kept; runs of
// "/" become one; "/./" drops; "/../" removes the component before it, except
// a "..", a "." or nothing (then it is kept, and leading ".." pile up); a
// trailing "." or ".." stays.
std::string normalize_path(std::string_view path);
// path relative to base (base made absolute against the current folder):
// ".." for every component of base beyond the common ones, then the rest of
// path ("./" in front when nothing precedes it). Two absolute paths always
// share the root, so relative_path("/a", "/b") is "../b". A relative path
// (or a base that cannot be made absolute) comes back unchanged; equal paths
// give "".
std::string relative_path(std::string_view base, std::string_view path);
// The full path: absolute paths normalised, others joined to the current
// folder and normalised; "" stays "". There are no network drives to map here.
std::string expand_universal_path(std::string_view path);
// There are no mapped network drives here: always false, path unchanged.
bool get_universal_name(std::string& path);
// There are no 8.3 names here: the path comes back unchanged.
std::string get_short_path_name(std::string_view path);

}  // namespace orvid::fs
