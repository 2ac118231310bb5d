// src/engine/probe_records.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/type_info.h"
#include "engine/media_source.h"
#include "fs/file_identity.h"

namespace orvid::engine {

// What ffprobe reports about a source (container, programs, streams,
// chapters, packets, frames, subtitles, tags) or about the engine itself
// (pixel formats, versions). Plain values. The section parser fills them by
// field name (ffprobe's key names), so the field names are those keys; the
// JSON forms are those of the task's cache files. LoadFromJson never raises:
// missing members read as empty, 0 or false and the result says whether the
// record is valid.

// One tag or one side-data entry.
struct Tffmpeg_tag {
    std::string name;
    std::string value;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// One log line attached to a frame.
struct Tffmpeg_log {
    std::string codec_context;
    std::string codec_address;
    std::string severity;
    std::string message;
    int32_t level = 0;
    int32_t category = 0;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_format_info {
    std::string filename;
    int32_t nb_streams = 0;
    int32_t nb_programs = 0;
    std::string format_name;
    std::string format_long_name;
    double start_time = 0;
    double duration = 0;
    int64_t size = 0;
    int64_t bit_rate = 0;
    int32_t probe_score = 0;
    std::vector<Tffmpeg_tag> tags;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

enum class Effmpegdisposition : uint8_t {
    disposition_default,
    disposition_dub,
    disposition_original,
    disposition_comment,
    disposition_lyrics,
    disposition_karaoke,
    disposition_forced,
    disposition_hearing_impaired,
    disposition_visual_impaired,
    disposition_clean_effects,
    disposition_attached_pic,
    disposition_timed_thumbnails,
    disposition_captions,
    disposition_descriptions,
    disposition_metadata,
    disposition_dependent,
    disposition_still_image,
};
using Effmpegdispositions = base::TSet<Effmpegdisposition, 4>;

struct Tffmpeg_stream_info {
    int32_t index = 0;
    std::string codec_name;
    std::string codec_long_name;
    std::string profile;
    std::string codec_type;
    std::string codec_time_base;
    std::string codec_tag_string;
    uint64_t codec_tag = 0;
    std::string time_base;
    int64_t start_pts = 0;
    double start_time = 0;
    int64_t duration_ts = 0;
    double duration = 0;
    int64_t bit_rate = 0;
    int64_t max_bit_rate = 0;
    int32_t bits_per_raw_sample = 0;
    int32_t nb_frames = 0;
    int32_t nb_read_frames = 0;
    int32_t nb_read_packets = 0;
    int32_t extradata_size = 0;
    Effmpegdispositions disposition;
    std::vector<Tffmpeg_tag> tags;
    std::vector<Tffmpeg_tag> side_datas;
    int32_t width = 0;
    int32_t height = 0;
    int32_t coded_width = 0;
    int32_t coded_height = 0;
    bool closed_captions = false;
    bool film_grain = false;
    int32_t has_b_frames = 0;
    std::string sample_aspect_ratio;
    std::string display_aspect_ratio;
    std::string pix_fmt;
    int32_t level = 0;
    std::string color_range;
    std::string color_space;
    std::string color_transfer;
    std::string color_primaries;
    std::string chroma_location;
    std::string field_order;
    std::string timecode;
    int32_t refs = 0;
    bool is_avc = false;
    int32_t nal_length_size = 0;
    std::string id;
    std::string r_frame_rate;
    std::string avg_frame_rate;
    std::string sample_fmt;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    std::string channel_layout;
    int32_t bits_per_sample = 0;
    int32_t dmix_mode = 0;
    double ltrt_cmixlev = 0;
    double ltrt_surmixlev = 0;
    double loro_cmixlev = 0;
    double loro_surmixlev = 0;

    // The first tag, respectively side-data entry, named exactly name.
    bool have_tag(const std::string& name, Tffmpeg_tag& tag) const;
    bool have_side(const std::string& name, Tffmpeg_tag& tag) const;
    // The turn a player gives the picture, in degrees counter-clockwise from
    // 0 to 359: from the display matrix's side data ("rotation"), else from
    // the older "rotate" tag (clockwise); 0 without either.
    int32_t display_rotation() const;
    // width and height as the picture is shown (and as ffmpeg writes it, for
    // it turns the picture when it converts): swapped by a quarter turn.
    void displayed_size(int32_t& w, int32_t& h) const;
    // display_aspect_ratio as shown: "16:9" of a quarter-turned stream is "9:16".
    std::string displayed_aspect_ratio() const;
    // Whether ffmpeg has something to decode: a named codec and a picture
    // size (video) or a sample rate and channels (audio).
    bool decodable() const;
    // A picture attached to the source, such as a music file's cover: ffmpeg
    // lists it as a video stream of one frame, but it is no moving picture.
    bool attached_picture() const;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct tffmpeg_program_info {
    int32_t program_id = 0;
    int32_t program_num = 0;
    int32_t nb_streams = 0;
    int32_t pmt_pid = 0;
    int32_t pcr_pid = 0;
    std::vector<Tffmpeg_stream_info> stream;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_chapter_info {
    int64_t id = 0;
    std::string time_base;
    int64_t start = 0;
    double start_time = 0;
    int64_t end = 0;
    double end_time = 0;
    std::vector<Tffmpeg_tag> tags;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_packet_info {
    uint32_t packet_index = 0;
    std::string codec_type;
    int32_t stream_index = 0;
    int64_t pts = 0;
    double pts_time = 0;
    int64_t dts = 0;
    double dts_time = 0;
    int64_t duration = 0;
    double duration_time = 0;
    int64_t size = 0;
    int64_t pos = 0;
    std::string flags;
    std::vector<Tffmpeg_tag> side_datas;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_frame_info {
    std::string media_type;
    int32_t stream_index = 0;
    bool key_frame = false;
    int64_t pts = 0;
    double pts_time = 0;
    int64_t pkt_dts = 0;
    double pkt_dts_time = 0;
    int64_t best_effort_timestamp = 0;
    double best_effort_timestamp_time = 0;
    int64_t pkt_duration = 0;
    double pkt_duration_time = 0;
    int64_t pkt_pos = 0;
    int32_t pkt_size = 0;
    std::vector<Tffmpeg_tag> side_datas;
    std::vector<Tffmpeg_tag> tags;
    std::vector<Tffmpeg_log> logs;
    int32_t width = 0;
    int32_t height = 0;
    std::string pix_fmt;
    std::string sample_aspect_ratio;
    char16_t pict_type = 0;  // JSON: the character's code
    int32_t coded_picture_number = 0;
    int32_t display_picture_number = 0;
    bool interlaced_frame = false;
    bool top_field_first = false;
    bool repeat_pict = false;
    std::string color_range;
    std::string color_space;
    std::string color_primaries;
    std::string color_transfer;
    std::string chroma_location;
    std::string sample_fmt;
    int32_t nb_samples = 0;
    int32_t channels = 0;
    std::string channel_layout;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_subtitle_info {
    std::string media_type;
    int64_t pts = 0;
    double pts_time = 0;
    int32_t format = 0;
    int64_t start_display_time = 0;
    int64_t end_display_time = 0;
    int32_t num_rects = 0;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// One file the analysis read, as it was when the analysis started (links
// followed, no fingerprint): the analysis speaks for the file at that name
// only while it is still this one (changed_source_files).
struct TSourceFileRecord {
    std::string path;
    fs::TFileIdentity identity;
    bool operator==(const TSourceFileRecord&) const = default;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// The content of a task's meta file.
struct tffmpeg_source_info {
    bool have_infos = false;  // a probe has succeeded
    TMedia_source source;
    std::string source_hash;
    Tffmpeg_format_info format;
    std::vector<tffmpeg_program_info> programs;
    std::vector<Tffmpeg_stream_info> streams;
    std::vector<Tffmpeg_chapter_info> chapters;
    std::vector<Tffmpeg_packet_info> packets;
    std::vector<Tffmpeg_frame_info> frames;
    std::vector<Tffmpeg_subtitle_info> subtitles;
    std::vector<uint8_t> thumb_data;  // PNG of the thumbnail
    // The files the analysis read (the source's medias); empty for a Blu-ray
    // and in the analyses earlier versions wrote, which thus never speak for
    // a file (see changed_source_files).
    std::vector<TSourceFileRecord> source_files;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// Whether a source's files are described by identities of files of its own:
// a file, joined files or a DVD title's files, not a Blu-ray's folder.
bool source_has_file_identity(const TMedia_source& source);
// The source's files as they are now (source_has_file_identity), one look at
// each (links followed, nothing opened: a FIFO never holds the caller up).
// False at the first one that is no file to convert from: failed names it,
// why says it after "cannot be read: " (fs::regular_file_refusal), error is
// the errno of a look that failed (0 when something else than a regular
// file is there: a folder, a FIFO, a socket, a device).
bool source_files_now(const TMedia_source& source, std::vector<TSourceFileRecord>& files, std::string& failed,
                      std::string& why, int& error);
// The files of now that are not the ones the analysis recorded by the rule
// of a cache (fs::is_recorded_file): all of them when it recorded none, or
// other names.
std::vector<std::string> changed_source_files(const std::vector<TSourceFileRecord>& recorded,
                                              const std::vector<TSourceFileRecord>& now);

// Whether a probe result describes something that can be converted: at least
// one decodable audio or video stream, some duration and, for files, some
// bytes. False with the reason (translated) otherwise; what passes the probe
// but fails here is garbage that ffprobe took for a format.
bool probe_result_usable(const tffmpeg_source_info& info, std::string& reason);

// Whether the source holds a moving picture: a video stream that is not an
// attached picture.
bool probe_has_moving_video(const tffmpeg_source_info& info);
// A source of sound alone: an audio stream and no moving picture (a cover
// picture beside the sound makes no video of it).
bool probe_is_audio_only(const tffmpeg_source_info& info);

// One row of a table of ffmpeg log levels (no JSON form). lk holds the
// ordinal of the logging service's kind.
struct Tffmpeg_loglevel {
    std::string name;
    int32_t level = 0;
    uint8_t lk = 0;
    std::string desc;
};

// Engine records, filled by the engine check.
struct Tffmpeg_pixel_component_info {
    int32_t index = 0;
    int32_t bit_depth = 0;
    void LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

enum class eFFmpegPixelFormatInfoFlag : uint8_t { big_endian, palette, bitstream, hwaccel, planar, rgb, alpha, pseudopal };
using eFFmpegPixelFormatInfoFlags = base::TSet<eFFmpegPixelFormatInfoFlag, 1>;

struct Tffmpeg_pixel_format_info {
    std::string name;
    int32_t nb_components = 0;
    int32_t log2_chroma_w = 0;
    int32_t log2_chroma_h = 0;
    int32_t bits_per_pixel = 0;
    eFFmpegPixelFormatInfoFlags flags;
    std::vector<Tffmpeg_pixel_component_info> component;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_software_version_info {
    std::string version;
    std::string copyright;
    std::string compiler_ident;
    std::string configuration;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct Tffmpeg_library_version_info {
    std::string name;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t micro = 0;
    int64_t version = 0;
    std::string ident;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

ORVID_DECLARE_TYPE(Tffmpeg_tag);
ORVID_DECLARE_TYPE(Tffmpeg_log);
ORVID_DECLARE_TYPE(Tffmpeg_format_info);
ORVID_DECLARE_TYPE(Effmpegdisposition);
ORVID_DECLARE_TYPE(Effmpegdispositions);
ORVID_DECLARE_TYPE(Tffmpeg_stream_info);
ORVID_DECLARE_TYPE(tffmpeg_program_info);
ORVID_DECLARE_TYPE(Tffmpeg_chapter_info);
ORVID_DECLARE_TYPE(Tffmpeg_packet_info);
ORVID_DECLARE_TYPE(Tffmpeg_frame_info);
ORVID_DECLARE_TYPE(Tffmpeg_subtitle_info);
ORVID_DECLARE_TYPE(tffmpeg_source_info);
ORVID_DECLARE_TYPE(Tffmpeg_pixel_component_info);
ORVID_DECLARE_TYPE(eFFmpegPixelFormatInfoFlag);
ORVID_DECLARE_TYPE(eFFmpegPixelFormatInfoFlags);
ORVID_DECLARE_TYPE(Tffmpeg_pixel_format_info);
ORVID_DECLARE_TYPE(Tffmpeg_software_version_info);
ORVID_DECLARE_TYPE(Tffmpeg_library_version_info);

}  // namespace orvid::engine
