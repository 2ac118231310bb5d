// src/engine/media_source.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/type_info.h"
#include "ffmpeg/json_members.h"

namespace orvid::fs {
class TListedFolders;
}

namespace orvid::engine {

using ffmpeg::TJson;

enum class eMediaSourceType : uint8_t {
    media_source_unknown,
    media_source_file,
    media_source_dvd,
    media_source_bluray,
    media_source_concat,
};
ORVID_DECLARE_TYPE(eMediaSourceType);

// What the user added for conversion: one file, files to be joined, a DVD or
// Blu-ray folder, or a disc image. A plain value; reentrant, no shared state.
struct TMedia_source {
    std::string display_title;        // set by whoever creates the source; not part of the identity
    std::vector<std::string> medias;  // a file; the files of a join in joining order; a disc root
    eMediaSourceType source_type = eMediaSourceType::media_source_unknown;
    int64_t playlist_id = -1;  // Blu-ray playlist, -1 for none
    int64_t angle_id = -1;     // Blu-ray angle, -1 for none
    int64_t duration_sec = 0;  // length of the chosen playlist, 0 when not set

    // Classifies a path: a Blu-ray root (folder or large image), a DVD root, a
    // file, or a recording split into numbered files (joined in the numeric
    // order of their numbers). A path that is no existing file is tried once
    // more URL-decoded. False (type unknown) when nothing matches. With
    // listed, the folders looked through are read once for every call that
    // shares it (fs/folder_listing.h).
    bool init_type(const std::string& path, fs::TListedFolders* listed = nullptr);
    // init_type for the file name of folder, a folder that lies in no DVD or
    // Blu-ray layout (its own init_type said so) and whose listing says that
    // name is a file: nothing above it is looked for again, and its numbered
    // parts come from the folder's listing. The file is not looked at (an
    // image file's size excepted).
    bool init_listed_file(const std::string& folder, const std::string& name, fs::TListedFolders& listed);
    std::string first_media() const;
    // The bytes the identity hash is computed over.
    std::string source_hash_data() const;
    // MD5 of source_hash_data as 32 lower-case hexadecimal digits.
    std::string source_hash() const;
    bool have_base_directory(std::string& base_dir) const;
    // Whether the source can be converted; each problem adds a translated message.
    bool validate(std::vector<std::string>& errors) const;
    // Reads the member "media_source" of Js (or the older "sources" array);
    // valid when there is a media.
    bool LoadFromJson(const TJson& Js);
    // Writes the member "media_source" into Js.
    void SaveToJson(TJson& Js) const;

private:
    void clear_type();
    // The file name (known to be a file): itself or its numbered parts.
    void init_file(const std::string& name, fs::TListedFolders& listed);
};
ORVID_DECLARE_TYPE(TMedia_source);

// The extensions (lower case, without the dot) of the video and audio files
// the program converts: the containers and raw streams ffmpeg reads that
// people keep films and sound in. One list for every way sources are added:
// a folder added as a whole contributes the files it names.
const std::vector<std::string>& media_file_extensions();
// Whether a file name ends in one of media_file_extensions, in any case.
bool is_media_file_name(std::string_view name);

// The refusal of a source that is there but cannot be read (why: what is
// at its name, "not a regular file (a FIFO)", or the system's error text),
// translated: one wording wherever a source is refused.
std::string source_unreadable_text(const std::string& name, const std::string& why);

// True for the codec names the engine check reads the encoders of.
bool is_known_codec(const std::string& name);

}  // namespace orvid::engine
