// src/engine/media_source.cpp
#include "engine/media_source.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/core_interfaces.h"
#include "base/encoding.h"
#include "base/rtti.h"
#include "crypto/hashes.h"
#include "fs/dir_walk.h"
#include "fs/disc_folders.h"
#include "fs/folder_listing.h"
#include "fs/node_info.h"
#include "fs/path_text.h"

namespace orvid::engine {

using namespace ffmpeg;

// Turns a path the user gives into a source, a Blu-ray, a DVD, a file or a join of files, and then
// hashes, validates, saves and reloads it. init_type looks for a disc root first; init_listed_file
// is the shorter way for a name out of a folder's listing. Both hand what is no disc to init_file,
// which gathers numbered parts through the folder listings that TListedFolders shares between
// calls. The type names registered here go into both the identity hash and the JSON, so renaming
// one changes the hash of its sources and leaves the type of saved records unrecognised.
ORVID_ENUM_TYPE(eMediaSourceType, "vexa.interfaces", "media_source_unknown", "media_source_file",
                "media_source_dvd", "media_source_bluray", "media_source_concat");

ORVID_RECORD_TYPE(TMedia_source, "vexa.interfaces", ORVID_FIELD(display_title), ORVID_FIELD(medias),
                  ORVID_FIELD(source_type), ORVID_FIELD(playlist_id), ORVID_FIELD(angle_id),
                  ORVID_FIELD(duration_sec));

namespace {

std::string lower_ascii(std::string s) {
    // The cast matters for bytes of 0x80 and above: as negative chars they would be undefined
    // input to tolower.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A part number of a split recording: decimal digits only, at most 18 of them
// once leading zeros are dropped (so that it always fits and compares as a
// 64-bit number). A sign or a blank makes it no part number.
bool part_number(std::string_view s, uint64_t& n) {
    // An empty piece, as between the dots of "rec..ts", would otherwise pass as number 0.
    if (s.empty()) return false;
    n = 0;
    size_t significant = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        // Counting starts at the first digit that is not 0: "0012" has two significant digits and
        // gives 12. The check below refuses a nineteenth one before it is added, so n stays under
        // 10^18 and cannot wrap. After a refusal n holds a partial value, so callers read it only
        // on true.
        if (significant > 0 || c != '0') ++significant;
        if (significant > 18) return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The number decides the order and the name keeps the spelling: "0001" and "1" are the same number
// but different files.
struct Part {
    uint64_t number;
    std::string name;  // file name within the folder
};

// The file names of a folder that numbered parts are looked for among: no
// folders, no links, no hidden files, sorted by their bytes. They are
// matched here, never used as a wildcard mask. The folder is read once per
// TListedFolders.
const std::vector<std::string>& folder_file_names(fs::TListedFolders& listed, const std::string& folder) {
    // A bare file name has an empty folder, which is listed as the current directory.
    return listed.listing(folder.empty() ? std::string(".") : folder).plain_file_names();
}

std::string in_folder(const std::string& folder, const std::string& name) {
    // A bare name stays bare, without "./" before it: the result goes into medias and so into the
    // identity hash.
    return folder.empty() ? name : fs::combine_path(folder, name);
}

// The names of sorted that begin with prefix.
template <typename F>
void each_with_prefix(const std::vector<std::string>& sorted, const std::string& prefix, F&& f) {
    // Names that share a prefix stand together in byte order, so the walk starts at the first name
    // not below the prefix and ends at the first one without it. It relies on the list being
    // sorted.
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
         it != sorted.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
        f(*it);
}

// Files named base + "." + a part number, in the numeric order of their
// numbers (names break ties, so "x.01" and "x.1" keep one order on every run).
std::vector<std::string> numbered_continuations(fs::TListedFolders& listed, const std::string& folder,
                                                const std::string& base) {
    std::vector<Part> parts;
    // For base "film.avi" the names "film.avi.2" and "film.avi.10" are taken and "film.avi.txt" is
    // not. Base itself is never among the results; init_file puts it in front.
    each_with_prefix(folder_file_names(listed, folder), base + ".", [&](const std::string& n) {
        uint64_t num;
        if (part_number(std::string_view(n).substr(base.size() + 1), num)) parts.push_back({num, n});
    });
    // The listing's byte order would put "film.avi.10" before "film.avi.2"; the join needs 2
    // before 10.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    std::vector<std::string> out;
    for (const Part& p : parts) out.push_back(in_folder(folder, p.name));
    return out;
}

// Files named prefix + "." + a part number + "." + an extension "ts" in any
// case, in numeric order. A file that only begins with the prefix
// ("rec_extra.ts" beside "rec.0001.ts") is another recording.
std::vector<std::string> numbered_recordings(fs::TListedFolders& listed, const std::string& folder,
                                             const std::string& prefix) {
    std::vector<Part> parts;
    each_with_prefix(folder_file_names(listed, folder), prefix + ".", [&](const std::string& n) {
        // The shortest match is the prefix, a dot, one digit and ".ts", five characters more than
        // the prefix. With prefix "rec" this drops "rec.ts".
        if (n.size() <= prefix.size() + 4) return;
        const size_t last_dot = n.rfind('.');
        // The last dot must come after the one that follows the prefix, or the length computed
        // below would wrap below zero. In "rec.0001.ts" with prefix "rec" the last dot is at 8, so
        // the number is the 4 characters from 4 on.
        if (last_dot <= prefix.size() || lower_ascii(n.substr(last_dot + 1)) != "ts") return;
        uint64_t num;
        if (part_number(std::string_view(n).substr(prefix.size() + 1, last_dot - prefix.size() - 1), num))
            parts.push_back({num, n});
    });
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    std::vector<std::string> out;
    for (const Part& p : parts) out.push_back(in_folder(folder, p.name));
    return out;
}

// Gives at least one piece and keeps empty ones, so joining the pieces with dots restores the name
// exactly; init_file rebuilds a recording's prefix that way.
std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

// Resets what a classification sets and leaves display_title alone. It has to run before
// init_file, which appends to medias in most of its branches.
void TMedia_source::clear_type() {
    medias.clear();
    source_type = eMediaSourceType::media_source_unknown;
    playlist_id = -1;
    angle_id = -1;
    duration_sec = 0;
}

bool TMedia_source::init_type(const std::string& path, fs::TListedFolders* listed) {
    clear_type();
    // Without a listing from the caller, this one serves the single call, so a folder is still
    // read only once within it.
    fs::TListedFolders own;
    fs::TListedFolders& folders = listed ? *listed : own;

    std::string root;
    // Discs come before files, and Blu-ray before DVD. The root found is stored instead of the
    // path given, so different paths that lead to one root become the same source.
    if (fs::find_bluray_root(path, root, &folders)) {
        source_type = eMediaSourceType::media_source_bluray;
        medias.push_back(root);
        return true;
    }
    if (fs::find_dvd_root(path, root, &folders)) {
        source_type = eMediaSourceType::media_source_dvd;
        medias.push_back(root);
        return true;
    }

    std::string name = path;
    // The path is tried as written first, so a file whose name really contains "%20" is found
    // under that name and not decoded into another.
    if (!fs::file_exists(name, true)) {
        std::string decoded;
        base::url_decode_range(path.data(), path.data() + path.size(), decoded);
        if (decoded.empty() || !fs::file_exists(decoded, true)) return false;
        name = decoded;
    }
    init_file(name, folders);
    return true;
}

bool TMedia_source::init_listed_file(const std::string& folder, const std::string& name, fs::TListedFolders& listed) {
    clear_type();
    const std::string path = in_folder(folder, name);
    // Only an image file can be a Blu-ray here: the folder lies in no layout.
    if (lower_ascii(fs::extract_file_ext(name, true, true)) == "iso") {
        std::string root;
        // Only an image that is itself the root counts. A root found at any other path is ignored
        // and the name is treated as a plain file.
        if (fs::find_bluray_root(path, root, &listed) && root == path) {
            source_type = eMediaSourceType::media_source_bluray;
            medias.push_back(root);
            return true;
        }
    }
    init_file(path, listed);
    return true;
}

void TMedia_source::init_file(const std::string& name, fs::TListedFolders& listed) {
    const std::string ext = lower_ascii(fs::extract_file_ext(name, true, true));
    std::string folder, file_name;
    fs::split_file_path(name, folder, file_name, false);
    uint64_t num;

    if (ext == "ts") {
        const std::vector<std::string> parts = split_dots(file_name);
        const size_t n = parts.size();
        // "rec.0001.ts" splits into three pieces with the number next to last. A name such as
        // "rec.ts", with two pieces, goes to the other branch.
        if (n >= 3 && part_number(parts[n - 2], num)) {
            std::string prefix = parts[0];
            // All pieces before the number make the prefix: "a.b.2.ts" has four pieces, the loop
            // adds only the second, and the prefix is "a.b".
            for (size_t i = 1; i + 2 < n; ++i) prefix += "." + parts[i];
            // The list is built from the prefix and not from the file chosen, so picking any
            // listed part of a recording gives the same medias and the same hash.
            medias = numbered_recordings(listed, folder, prefix);
            // The listing leaves out links and hidden files; a chosen file of that sort may match
            // nothing there and then stands alone.
            if (medias.empty()) medias.push_back(name);
        } else {
            // A recording that goes on in "rec.ts.1" and "rec.ts.2" begins with the unnumbered
            // "rec.ts".
            medias.push_back(name);
            for (std::string& p : numbered_continuations(listed, folder, file_name)) medias.push_back(std::move(p));
        }
    } else if (part_number(ext, num)) {
        // For "film.avi.002" the base is "film.avi", which becomes the first media although a
        // numbered part was chosen. Its existence is not checked here; validate reports it when it
        // is absent.
        const std::string base = fs::extract_file_base_name(file_name, true);
        medias.push_back(in_folder(folder, base));
        for (std::string& p : numbered_continuations(listed, folder, base)) medias.push_back(std::move(p));
    } else {
        medias.push_back(name);
    }
    // The count decides the type: a numbered file with no other part beside it is an ordinary
    // file, not a join.
    source_type = medias.size() > 1 ? eMediaSourceType::media_source_concat : eMediaSourceType::media_source_file;
}

std::string TMedia_source::first_media() const { return medias.empty() ? std::string() : medias.front(); }

std::string TMedia_source::source_hash_data() const {
    // The order and form of these bytes are the source's identity: any change here gives existing
    // sources another hash. The same files in another joining order hash differently too.
    std::string data = base::enum_to_name(source_type);
    for (const std::string& m : medias) data += m;
    // Writes eight bytes, lowest first, whatever the machine's byte order: 5 becomes 05 followed
    // by seven zero bytes. The shift is done on the unsigned value.
    auto put64 = [&data](int64_t v) {
        auto u = static_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
    };
    // Unset values add nothing. Playlist and angle 0 are real choices and are added; only negative
    // ones are left out, while a duration counts from 1 up.
    if (playlist_id >= 0) put64(playlist_id);
    if (angle_id >= 0) put64(angle_id);
    if (duration_sec > 0) put64(duration_sec);
    return data;
}

std::string TMedia_source::source_hash() const {
    crypto::TMD5 md5;
    md5.Init();
    md5.Update(std::string_view(source_hash_data()));
    return md5.hex_string();
}

// For files the base is the folder of the first one, even if later parts lie elsewhere; for a disc
// it is the root itself, which may be an image file. On false base_dir is empty.
bool TMedia_source::have_base_directory(std::string& base_dir) const {
    base_dir.clear();
    if (medias.empty()) return false;
    switch (source_type) {
        case eMediaSourceType::media_source_file:
        case eMediaSourceType::media_source_concat: {
            std::string folder, name;
            fs::split_file_path(medias.front(), folder, name, true);
            base_dir = folder;
            return true;
        }
        case eMediaSourceType::media_source_dvd:
        case eMediaSourceType::media_source_bluray:
            base_dir = medias.front();
            return true;
        default:
            return false;
    }
}

bool TMedia_source::validate(std::vector<std::string>& errors) const {
    if (medias.empty()) {
        errors.push_back(base::translate("no source uri provided"));
        return false;
    }
    switch (source_type) {
        case eMediaSourceType::media_source_file:
        case eMediaSourceType::media_source_dvd:
        case eMediaSourceType::media_source_concat: {
            bool ok = true;
            // Goes through all the files without stopping at the first refusal, so the user sees
            // each problem at once.
            for (const std::string& m : medias) {
                int err = 0;
                const std::string why = fs::regular_file_refusal(m, &err);
                if (why.empty()) continue;
                ok = false;
                // Something that is there but no file (a FIFO would hold the
                // analysis up) is named for what it is.
                if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
                    errors.push_back(base::translate_fmt("file not found: %s", {m}));
                else
                    errors.push_back(source_unreadable_text(m, why));
            }
            return ok;
        }
        case eMediaSourceType::media_source_bluray:
            // A Blu-ray is one root, a folder or an image, so existence is asked for and not a
            // regular file.
            if (medias.size() == 1 && fs::path_exists(medias.front(), true)) return true;
            errors.push_back(base::translate_fmt("blu-ray root not found: %s", {first_media()}));
            return false;
        // Reached by a source whose type is unknown, such as a record read with a type name that
        // is not registered.
        default:
            errors.push_back(base::translate("unhandled media source protocol"));
            return false;
    }
}

bool TMedia_source::LoadFromJson(const TJson& Js) {
    // cleared whole: absent numbers read as 0, not as the -1 of a new record
    *this = TMedia_source{};
    playlist_id = 0;
    angle_id = 0;
    // When "media_source" is an object it alone is read: with no usable path in it the result is
    // false, even if "sources" is there as well.
    const TJson* ms = json_member(Js, "media_source");
    if (ms && ms->is_object()) {
        if (const TJson* arr = json_member(*ms, "medias"); arr && arr->is_array())
            for (const TJson& e : *arr)
                if (std::string m = ffmpeg::json_path_from(e); !m.empty()) medias.push_back(std::move(m));
        playlist_id = json_int64(*ms, "playlist_id");
        angle_id = json_int64(*ms, "angle_id");
        duration_sec = json_int64(*ms, "duration_sec");
        eMediaSourceType t = eMediaSourceType::media_source_unknown;
        // A name that matches no type leaves the source unknown. Loading can still return true
        // then; validate is what refuses it.
        if (base::name_to_enum(t, json_str(*ms, "source_type"))) source_type = t;
        display_title = json_str(*ms, "display_title");
    } else if (const TJson* arr = json_member(Js, "sources"); arr && arr->is_array()) {
        for (const TJson& e : *arr)
            if (std::string m = ffmpeg::json_path_from(e); !m.empty()) medias.push_back(std::move(m));
        // The older array carries paths only, so the type is file for any number of them and the
        // Blu-ray numbers go back to "none", which keeps them out of the hash.
        if (!medias.empty()) {
            source_type = eMediaSourceType::media_source_file;
            playlist_id = -1;
            angle_id = -1;
        }
    }
    return !medias.empty();
}

void TMedia_source::SaveToJson(TJson& Js) const {
    TJson ms = TJson::object();
    TJson paths = TJson::array();
    for (const std::string& m : medias) paths.push_back(ffmpeg::json_path_value(m));
    ms["medias"] = std::move(paths);
    // Written even when -1: LoadFromJson reads an absent number as 0, which would add bytes to the
    // hash and change the source's identity.
    ms["playlist_id"] = playlist_id;
    ms["angle_id"] = angle_id;
    ms["duration_sec"] = duration_sec;
    ms["source_type"] = base::enum_to_name(source_type);
    ms["display_title"] = display_title;
    // Replaces a "media_source" already in Js as a whole and leaves its other members as they are.
    Js["media_source"] = std::move(ms);
}

const std::vector<std::string>& media_file_extensions() {
    // Built at the first call and kept, so the reference stays valid. Entries must be lower case,
    // since is_media_file_name lowers the name's extension before it compares.
    static const std::vector<std::string> list = {
        // video
        "3g2", "3gp", "asf", "avi", "divx", "dv", "evo", "f4v", "flv", "m1v", "m2t", "m2ts", "m2v", "m4v", "mk3d",
        "mkv", "mov", "mp4", "mpe", "mpeg", "mpg", "mts", "mxf", "nut", "ogm", "ogv", "qt", "rm", "rmvb", "tp", "trp",
        "ts", "vob", "webm", "wmv", "wtv",
        // sound
        "aac", "ac3", "aif", "aifc", "aiff", "amr", "ape", "au", "caf", "dts", "eac3", "flac", "m4a", "m4b", "mka",
        "mp2", "mp3", "mpa", "oga", "ogg", "opus", "ra", "spx", "tta", "w64", "wav", "wma", "wv"};
    return list;
}

std::string source_unreadable_text(const std::string& name, const std::string& why) {
    return base::translate_fmt("The source \"%s\" cannot be read: %s", {name, why});
}

bool is_media_file_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A dot followed by a slash belongs to a folder: "clips.mp4/notes" has no extension of its
    // own. A name ending in a dot gets past this and fails the search with an empty extension.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    const std::string ext = lower_ascii(std::string(name.substr(dot + 1)));
    const auto& list = media_file_extensions();
    return std::find(list.begin(), list.end(), ext) != list.end();
}

bool is_known_codec(const std::string& name) {
    // b and e close in on the name without its leading and trailing blanks and control characters,
    // so " H264\n" is compared as "h264". A name of blanks only ends up empty and matches nothing.
    size_t b = 0, e = name.size();
    while (b < e && static_cast<unsigned char>(name[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(name[e - 1]) <= 0x20) --e;
    const std::string n = lower_ascii(name.substr(b, e - b));
    static const char* const known[] = {"h264", "hevc", "av1", "vp8", "vp9", "aac", "ac3", "mp3"};
    return std::any_of(std::begin(known), std::end(known), [&n](const char* k) { return n == k; });
}

}  // namespace orvid::engine
