// src/l10n/translation_files.h
#pragma once
// What the translation files look like on disc and on the wire, apart from
// the translation object that reads and writes them: their names, the tag of
// each JSON object, the compact ASCII-only JSON text they are written as, the
// folder they go to, and the check that an object read from a file or a
// server has the shape the readers expect before anything is taken from it.
//
// Every routine here is reentrant and holds no state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "l10n/l10n_types.h"

namespace orvid::l10n {

using TJson = nlohmann::ordered_json;

// Raised by the readers and writers of translation files: a file that is not
// JSON, an object of the wrong kind or shape, a folder that cannot be made.
ORVID_EXCEPTION(ETranslationFileError, ELocalisationError);

// The member that tags each object, and its two values.
inline constexpr const char* kYuqTypeKey = "yuq_type";
inline constexpr const char* kTranslationMetaType = "translation_meta";
inline constexpr const char* kTranslationDataType = "translation_data";

inline constexpr const char* kMetaFileSuffix = "_meta.json";
inline constexpr const char* kDataFileSuffix = "_data.json";

// The code that stands for a locale in a file name when the translation has
// none: the locale id as four upper-case hexadecimal digits (1036 -> "040C").
std::string lcid_file_code(int32_t lcid);

// Names a server or a file gives that become part of a file name (the soft
// name): at most this many bytes.
inline constexpr size_t kMaxFileNamePart = 100;

// Whether name can stand inside a file name of the translation folder as it
// is: no "/" or "\\", no "..", no character below 32 (NUL included), at most
// kMaxFileNamePart bytes. The empty name passes. On a refusal, why says what
// is wrong.
bool plain_file_name_part(std::string_view name, std::string& why);

// soft_name + "_" + code + "_meta.json" (meta) or "_data.json".
std::string translation_file_name(std::string_view soft_name, std::string_view code, bool meta);

// The soft name a meta or data file name carries, given the code of its
// locale: the file name (after the last "/") without "_" + code +
// "_data.json" at its end (the meta suffix has the same length). Empty when
// the name is not longer than that.
std::string soft_name_from_file_name(std::string_view file_name, std::string_view code);

// The text of a translation object as the files hold it: no indentation, every
// character outside printable ASCII written as a "\u" escape, so the file is
// plain ASCII and valid UTF-8.
std::string translation_json_text(const TJson& j);

// Parses text as one JSON document; false (j untouched, the reason in why when
// given) when it is not one or nests deeper than base::kMaxJsonDepth.
bool parse_translation_json(std::string_view text, TJson& j, std::string* why = nullptr);

// Reads and parses a whole file as UTF-8 JSON; false (the reason in why when
// given) when the file cannot be read or does not parse.
bool read_translation_json_file(const std::string& path, TJson& j, std::string* why = nullptr);

// Writes the object to path under a temporary name in the same folder and
// renames it into place, so a reader never sees half a file and a failed
// write leaves the previous file whole. False when it could not be written.
bool write_translation_json_file(const std::string& path, const TJson& j);

// The folder a translation's files are written to: directory, or lookup_folder
// when directory is empty, with environment and known-folder names expanded.
// An empty result is the current folder, used as it is; any other is made with
// its missing parents, and one that cannot be made raises
// ETranslationFileError "Unable to touch directory \"%s\"".
std::string resolve_translation_folder(const std::string& directory, const std::string& lookup_folder);

// The shapes checked before a translation object is read.
enum class ETranslationObjectKind : uint8_t {
    tok_meta,      // a meta file: tagged "translation_meta" (or a data object with its meta members)
    tok_data,      // a data file or a download: tagged "translation_data" or "translation_meta"
    tok_preview,   // the translator preview answer: no tag, the members it reads checked
};

// Checks that j is an object of the kind: the tag (not for previews), and the
// JSON types of every member the readers take (texts, numbers, the "infos"
// array of texts, the "tx" and "public_tx" arrays of entry objects whose
// "trad" is an array of texts, "orig" an object, "otid", "sign" texts, "revn"
// and "q" numbers), and that "sname", which names files, is a plain file name
// part. Members the readers do not take are not looked at. On a refusal,
// error holds a sentence naming the member at fault.
bool check_translation_object(const TJson& j, ETranslationObjectKind kind, std::string& error);

// A JSON number as a 64-bit integer: a fraction is dropped and a value
// outside the range is clamped to it; 0 for anything that is no number.
int64_t json_to_int64(const TJson& v);

// The Unix time in seconds as a date-time (days since 1899-12-30, UTC).
double unix_to_datetime(int64_t seconds);
// The current time as a local date-time.
double now_datetime();

}  // namespace orvid::l10n
