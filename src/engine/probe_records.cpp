// src/engine/probe_records.cpp
#include "engine/probe_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/core_interfaces.h"
#include "base/encoding.h"
#include "base/rtti.h"
#include "engine/ffprobe_section.h"
#include "fs/node_info.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::engine {

using namespace ffmpeg;
using base::FieldInfo;
using base::TTypeKind;
using base::TypeInfo;

// Gives the probe records their JSON forms and answers questions about a probe's result. The type
// descriptors registered first drive two recursive functions that turn a field into JSON and back
// by its kind, and most records' LoadFromJson and SaveToJson are thin wrappers that run them over
// the record's own fields. The log line, the source file record and the whole meta file name their
// members by hand instead. The remaining functions read filled records: how a stream is turned and
// shown, whether a result can be converted, and which source files differ from those the analysis
// recorded.
ORVID_RECORD_TYPE(Tffmpeg_tag, "vexa.interfaces", ORVID_FIELD(name), ORVID_FIELD(value));
// The JSON of a log line does not follow this descriptor: its keys differ from the field names
// ("context" for codec_context), so value_to_json and value_from_json pass it to its own methods.
ORVID_RECORD_TYPE(Tffmpeg_log, "vexa.interfaces", ORVID_FIELD(codec_context), ORVID_FIELD(codec_address),
                  ORVID_FIELD(severity), ORVID_FIELD(message), ORVID_FIELD(level), ORVID_FIELD(category));
ORVID_RECORD_TYPE(Tffmpeg_format_info, "vexa.interfaces", ORVID_FIELD(filename), ORVID_FIELD(nb_streams),
                  ORVID_FIELD(nb_programs), ORVID_FIELD(format_name), ORVID_FIELD(format_long_name),
                  ORVID_FIELD(start_time), ORVID_FIELD(duration), ORVID_FIELD(size), ORVID_FIELD(bit_rate),
                  ORVID_FIELD(probe_score), ORVID_FIELD(tags));
// The names stand in the order of the enumerators in the header, and they are the text that goes
// into the JSON. A new enumerator needs its name at the same place here.
ORVID_ENUM_TYPE(Effmpegdisposition, "vexa.interfaces", "disposition_default", "disposition_dub",
                "disposition_original", "disposition_comment", "disposition_lyrics", "disposition_karaoke",
                "disposition_forced", "disposition_hearing_impaired", "disposition_visual_impaired",
                "disposition_clean_effects", "disposition_attached_pic", "disposition_timed_thumbnails",
                "disposition_captions", "disposition_descriptions", "disposition_metadata",
                "disposition_dependent", "disposition_still_image");
ORVID_SET_TYPE(Effmpegdispositions, Effmpegdisposition, "vexa.interfaces");
// The field names double as JSON keys, so a renamed field no longer finds its value in a cache
// file written before and reads as its default. save_fields relies on side_datas standing directly
// after tags here.
ORVID_RECORD_TYPE(Tffmpeg_stream_info, "vexa.interfaces", ORVID_FIELD(index), ORVID_FIELD(codec_name),
                  ORVID_FIELD(codec_long_name), ORVID_FIELD(profile), ORVID_FIELD(codec_type),
                  ORVID_FIELD(codec_time_base), ORVID_FIELD(codec_tag_string), ORVID_FIELD(codec_tag),
                  ORVID_FIELD(time_base), ORVID_FIELD(start_pts), ORVID_FIELD(start_time), ORVID_FIELD(duration_ts),
                  ORVID_FIELD(duration), ORVID_FIELD(bit_rate), ORVID_FIELD(max_bit_rate),
                  ORVID_FIELD(bits_per_raw_sample), ORVID_FIELD(nb_frames), ORVID_FIELD(nb_read_frames),
                  ORVID_FIELD(nb_read_packets), ORVID_FIELD(extradata_size), ORVID_FIELD(disposition),
                  ORVID_FIELD(tags), ORVID_FIELD(side_datas), ORVID_FIELD(width), ORVID_FIELD(height),
                  ORVID_FIELD(coded_width), ORVID_FIELD(coded_height), ORVID_FIELD(closed_captions),
                  ORVID_FIELD(film_grain), ORVID_FIELD(has_b_frames), ORVID_FIELD(sample_aspect_ratio),
                  ORVID_FIELD(display_aspect_ratio), ORVID_FIELD(pix_fmt), ORVID_FIELD(level),
                  ORVID_FIELD(color_range), ORVID_FIELD(color_space), ORVID_FIELD(color_transfer),
                  ORVID_FIELD(color_primaries), ORVID_FIELD(chroma_location), ORVID_FIELD(field_order),
                  ORVID_FIELD(timecode), ORVID_FIELD(refs), ORVID_FIELD(is_avc), ORVID_FIELD(nal_length_size),
                  ORVID_FIELD(id), ORVID_FIELD(r_frame_rate), ORVID_FIELD(avg_frame_rate), ORVID_FIELD(sample_fmt),
                  ORVID_FIELD(sample_rate), ORVID_FIELD(channels), ORVID_FIELD(channel_layout),
                  ORVID_FIELD(bits_per_sample), ORVID_FIELD(dmix_mode), ORVID_FIELD(ltrt_cmixlev),
                  ORVID_FIELD(ltrt_surmixlev), ORVID_FIELD(loro_cmixlev), ORVID_FIELD(loro_surmixlev));
ORVID_RECORD_TYPE(tffmpeg_program_info, "vexa.interfaces", ORVID_FIELD(program_id), ORVID_FIELD(program_num),
                  ORVID_FIELD(nb_streams), ORVID_FIELD(pmt_pid), ORVID_FIELD(pcr_pid), ORVID_FIELD(stream));
ORVID_RECORD_TYPE(Tffmpeg_chapter_info, "vexa.interfaces", ORVID_FIELD(id), ORVID_FIELD(time_base),
                  ORVID_FIELD(start), ORVID_FIELD(start_time), ORVID_FIELD(end), ORVID_FIELD(end_time),
                  ORVID_FIELD(tags));
ORVID_RECORD_TYPE(Tffmpeg_packet_info, "vexa.interfaces", ORVID_FIELD(packet_index), ORVID_FIELD(codec_type),
                  ORVID_FIELD(stream_index), ORVID_FIELD(pts), ORVID_FIELD(pts_time), ORVID_FIELD(dts),
                  ORVID_FIELD(dts_time), ORVID_FIELD(duration), ORVID_FIELD(duration_time), ORVID_FIELD(size),
                  ORVID_FIELD(pos), ORVID_FIELD(flags), ORVID_FIELD(side_datas));
// side_datas already stands before tags here, so a frame is saved without the swap that a stream
// asks of save_fields.
ORVID_RECORD_TYPE(Tffmpeg_frame_info, "vexa.interfaces", ORVID_FIELD(media_type), ORVID_FIELD(stream_index),
                  ORVID_FIELD(key_frame), ORVID_FIELD(pts), ORVID_FIELD(pts_time), ORVID_FIELD(pkt_dts),
                  ORVID_FIELD(pkt_dts_time), ORVID_FIELD(best_effort_timestamp),
                  ORVID_FIELD(best_effort_timestamp_time), ORVID_FIELD(pkt_duration), ORVID_FIELD(pkt_duration_time),
                  ORVID_FIELD(pkt_pos), ORVID_FIELD(pkt_size), ORVID_FIELD(side_datas), ORVID_FIELD(tags),
                  ORVID_FIELD(logs), ORVID_FIELD(width), ORVID_FIELD(height), ORVID_FIELD(pix_fmt),
                  ORVID_FIELD(sample_aspect_ratio), ORVID_FIELD(pict_type), ORVID_FIELD(coded_picture_number),
                  ORVID_FIELD(display_picture_number), ORVID_FIELD(interlaced_frame), ORVID_FIELD(top_field_first),
                  ORVID_FIELD(repeat_pict), ORVID_FIELD(color_range), ORVID_FIELD(color_space),
                  ORVID_FIELD(color_primaries), ORVID_FIELD(color_transfer), ORVID_FIELD(chroma_location),
                  ORVID_FIELD(sample_fmt), ORVID_FIELD(nb_samples), ORVID_FIELD(channels),
                  ORVID_FIELD(channel_layout));
ORVID_RECORD_TYPE(Tffmpeg_subtitle_info, "vexa.interfaces", ORVID_FIELD(media_type), ORVID_FIELD(pts),
                  ORVID_FIELD(pts_time), ORVID_FIELD(format), ORVID_FIELD(start_display_time),
                  ORVID_FIELD(end_display_time), ORVID_FIELD(num_rects));
// source_files is not among these fields. It is still stored, because LoadFromJson and SaveToJson
// of this record list their members by hand and do not walk the descriptor.
ORVID_RECORD_TYPE(tffmpeg_source_info, "vexa.interfaces", ORVID_FIELD(have_infos), ORVID_FIELD(source),
                  ORVID_FIELD(source_hash), ORVID_FIELD(format), ORVID_FIELD(programs), ORVID_FIELD(streams),
                  ORVID_FIELD(chapters), ORVID_FIELD(packets), ORVID_FIELD(frames), ORVID_FIELD(subtitles),
                  ORVID_FIELD(thumb_data));
ORVID_RECORD_TYPE(Tffmpeg_pixel_component_info, "vexa.interfaces", ORVID_FIELD(index), ORVID_FIELD(bit_depth));
// Same order as the enumerators in the header, as for the dispositions.
ORVID_ENUM_TYPE(eFFmpegPixelFormatInfoFlag, "vexa.interfaces", "big_endian", "palette", "bitstream", "hwaccel",
                "planar", "rgb", "alpha", "pseudopal");
ORVID_SET_TYPE(eFFmpegPixelFormatInfoFlags, eFFmpegPixelFormatInfoFlag, "vexa.interfaces");
ORVID_RECORD_TYPE(Tffmpeg_pixel_format_info, "vexa.interfaces", ORVID_FIELD(name), ORVID_FIELD(nb_components),
                  ORVID_FIELD(log2_chroma_w), ORVID_FIELD(log2_chroma_h), ORVID_FIELD(bits_per_pixel),
                  ORVID_FIELD(flags), ORVID_FIELD(component));
ORVID_RECORD_TYPE(Tffmpeg_software_version_info, "vexa.interfaces", ORVID_FIELD(version), ORVID_FIELD(copyright),
                  ORVID_FIELD(compiler_ident), ORVID_FIELD(configuration));
ORVID_RECORD_TYPE(Tffmpeg_library_version_info, "vexa.interfaces", ORVID_FIELD(name), ORVID_FIELD(major),
                  ORVID_FIELD(minor), ORVID_FIELD(micro), ORVID_FIELD(version), ORVID_FIELD(ident));

// ---------------------------------------------------------------------------
// JSON forms driven by the descriptors: one member per field, in field order.

namespace {

void value_to_json(const void* p, const TypeInfo& t, TJson& out);
void value_from_json(void* p, const TypeInfo& t, const TJson& in);

// Reads an integer of the width and sign the descriptor gives. Any size other than 1, 2 or 4 is
// read as 8 bytes, so the descriptor's size must be the real one.
int64_t read_ordinal(const void* p, const TypeInfo& t) {
    switch (t.size) {
        // Each branch widened on its own: a conditional over int32_t and
        // uint32_t would turn -99 into 4294967197.
        case 1: return t.is_signed ? int64_t{*static_cast<const int8_t*>(p)} : int64_t{*static_cast<const uint8_t*>(p)};
        case 2: return t.is_signed ? int64_t{*static_cast<const int16_t*>(p)} : int64_t{*static_cast<const uint16_t*>(p)};
        case 4: return t.is_signed ? int64_t{*static_cast<const int32_t*>(p)} : int64_t{*static_cast<const uint32_t*>(p)};
        default: return *static_cast<const int64_t*>(p);
    }
}

// Stores v when it fits the field's width and sign; otherwise 0 (an
// out-of-range number in a cache file is not a value of the field).
void write_ordinal(void* p, const TypeInfo& t, int64_t v) {
    // The range is tested before the cast, which would otherwise wrap: 300 for an unsigned byte is
    // stored as 0, not as 44, and -1 for an unsigned field is stored as 0, not as its largest
    // value.
    switch (t.size) {
        case 1:
            if (t.is_signed) *static_cast<int8_t*>(p) = (v >= INT8_MIN && v <= INT8_MAX) ? int8_t(v) : 0;
            else *static_cast<uint8_t*>(p) = (v >= 0 && v <= UINT8_MAX) ? uint8_t(v) : 0;
            break;
        case 2:
            if (t.is_signed) *static_cast<int16_t*>(p) = (v >= INT16_MIN && v <= INT16_MAX) ? int16_t(v) : 0;
            else *static_cast<uint16_t*>(p) = (v >= 0 && v <= UINT16_MAX) ? uint16_t(v) : 0;
            break;
        case 4:
            if (t.is_signed) *static_cast<int32_t*>(p) = (v >= INT32_MIN && v <= INT32_MAX) ? int32_t(v) : 0;
            else *static_cast<uint32_t*>(p) = (v >= 0 && v <= UINT32_MAX) ? uint32_t(v) : 0;
            break;
        // Eight bytes hold every int64_t, so there is no range to test.
        default:
            *static_cast<int64_t*>(p) = v;
            break;
    }
}

// Compares the addresses of the descriptors, not their names, which holds as long as type_info_of
// returns the one descriptor of the type by reference.
bool is_log_type(const TypeInfo& t) { return &t == &base::type_info_of<Tffmpeg_log>(); }

// p must point to a live value of exactly the type t describes, since each branch casts it without
// a check. Records and arrays call this function again for their fields and items.
void value_to_json(const void* p, const TypeInfo& t, TJson& out) {
    switch (t.kind) {
        case TTypeKind::tkInteger:
            out = read_ordinal(p, t);
            return;
        // Signed and unsigned are kept apart: an unsigned value above INT64_MAX would come out
        // negative if it were read as signed.
        case TTypeKind::tkInt64:
            if (t.is_signed) out = *static_cast<const int64_t*>(p);
            else out = *static_cast<const uint64_t*>(p);
            return;
        case TTypeKind::tkFloat:
            // Both arms of the conditional meet as double, so a 4-byte float is widened without
            // loss before it is passed on.
            out = json_number(t.size == 4 ? *static_cast<const float*>(p) : *static_cast<const double*>(p));
            return;
        // A boolean is described as an enumeration too. It becomes true or false in the JSON, the
        // others become their name.
        case TTypeKind::tkEnumeration:
            if (t.is_boolean) out = *static_cast<const bool*>(p);
            else out = base::enum_to_name(p, t);
            return;
        case TTypeKind::tkSet:
            out = base::set_to_text(p, t, true);
            return;
        case TTypeKind::tkWChar:
            // Written as the character's code, so a pict_type of 'I' becomes 73.
            out = static_cast<uint32_t>(*static_cast<const char16_t*>(p));
            return;
        case TTypeKind::tkChar:
            // The step through unsigned char keeps bytes above 127 small: 0xE9 gives 233, where a
            // signed char widened directly would give 4294967273.
            out = static_cast<uint32_t>(static_cast<unsigned char>(*static_cast<const char*>(p)));
            return;
        case TTypeKind::tkRecord:
        case TTypeKind::tkMRecord:
            // Made an object first, so that a record without any field to write still becomes {}
            // and not null.
            out = TJson::object();
            if (is_log_type(t)) {
                static_cast<const Tffmpeg_log*>(p)->SaveToJson(out);
                return;
            }
            // Nested records are walked by descriptor and their own SaveToJson is not called. A
            // stream inside a program is therefore written with tags before side_datas, while a
            // stream of the top-level list, saved by its own method, has them the other way round.
            for (const FieldInfo& f : t.fields) {
                // A field without a descriptor cannot be converted; value_from_json skips it as
                // well.
                if (!f.type) continue;
                value_to_json(f.ptr(p), *f.type, out[f.name]);
            }
            return;
        case TTypeKind::tkDynArray:
        case TTypeKind::tkArray: {
            // Set before the loop, so that an empty array becomes [] and not null.
            out = TJson::array();
            const size_t n = t.length(p);
            for (size_t i = 0; i < n; ++i) {
                TJson e;
                value_to_json(t.item(p, i), *t.element, e);
                out.push_back(std::move(e));
            }
            return;
        }
        default:
            // A text kind is taken to be stored as std::string. A kind with no branch here is
            // written as null.
            if (t.is_text()) out = *static_cast<const std::string*>(p);
            else out = nullptr;
            return;
    }
}

// Reads in into the value at p, tolerating the wrong JSON type: most kinds then end up as 0, false
// or empty. p must already hold a constructed value of type t.
void value_from_json(void* p, const TypeInfo& t, const TJson& in) {
    // The json_ helpers look a member up by name in an object, so the bare value is wrapped under
    // "v" to use the same lenient conversion for array items and members alike.
    TJson holder = TJson::object();
    holder["v"] = in;
    switch (t.kind) {
        case TTypeKind::tkInteger:
            write_ordinal(p, t, json_int64(holder, "v"));
            return;
        case TTypeKind::tkInt64:
            if (t.is_signed) *static_cast<int64_t*>(p) = json_int64(holder, "v");
            else *static_cast<uint64_t*>(p) = json_uint64(holder, "v");
            return;
        case TTypeKind::tkFloat:
            if (t.size == 4) *static_cast<float*>(p) = static_cast<float>(json_double(holder, "v"));
            else *static_cast<double*>(p) = json_double(holder, "v");
            return;
        // A JSON value that is not a string leaves a non-boolean enumeration as it was. The
        // callers reset the record beforehand, so that is its default.
        case TTypeKind::tkEnumeration:
            if (t.is_boolean) *static_cast<bool*>(p) = json_bool(holder, "v");
            else if (in.is_string()) base::name_to_enum(p, t, in.get<std::string>());
            return;
        case TTypeKind::tkSet:
            // Cleared first, so that the set holds nothing from before when the JSON is not a
            // string.
            std::memset(p, 0, t.size);
            if (in.is_string()) base::text_to_set(p, t, in.get<std::string>());
            return;
        case TTypeKind::tkWChar: {
            // Taken as a wide number and tested before the cast: 73 gives 'I', while 70000 gives 0
            // instead of its lower 16 bits.
            int64_t c = json_int64(holder, "v");
            *static_cast<char16_t*>(p) = (c >= 0 && c <= 0xFFFF) ? static_cast<char16_t>(c) : u'\0';
            return;
        }
        case TTypeKind::tkChar: {
            // Accepts 0 to 255, the range value_to_json writes for a char, so that bytes above 127
            // survive the round trip.
            int64_t c = json_int64(holder, "v");
            *static_cast<char*>(p) = (c >= 0 && c <= 0xFF) ? static_cast<char>(c) : '\0';
            return;
        }
        case TTypeKind::tkRecord:
        case TTypeKind::tkMRecord:
            // a member that is not an object (null included) reads as an empty record
            if (is_log_type(t)) {
                // Resets the log line itself, so the reset below is not needed for it. Its result
                // is dropped: a line without a message still stays in the list.
                static_cast<Tffmpeg_log*>(p)->LoadFromJson(in);
                return;
            }
            // Resets the record by assigning a newly created one. The temporary lives until the
            // end of this statement, after assign has returned, and is then freed by the type's
            // own destroy.
            t.assign(p, std::unique_ptr<void, void (*)(void*)>(t.create(), t.destroy).get());
            if (!in.is_object()) return;
            for (const FieldInfo& f : t.fields) {
                if (!f.type) continue;
                auto it = in.find(f.name);
                // A missing member keeps the default that the reset above gave it.
                if (it != in.end()) value_from_json(f.ptr(p), *f.type, *it);
            }
            return;
        case TTypeKind::tkDynArray:
            // Emptied before it grows again, so that the items below start out new and keep
            // nothing of earlier ones.
            t.dyn_resize(p, 0);
            if (!in.is_array()) return;
            t.dyn_resize(p, in.size());
            // Item i is read from in[i]. An item of the wrong type still takes its place, so the
            // count and the positions match the JSON.
            for (size_t i = 0; i < in.size(); ++i) value_from_json(t.dyn_item(p, i), *t.element, in[i]);
            return;
        default:
            if (t.is_text()) *static_cast<std::string*>(p) = in.is_string() ? in.get<std::string>() : std::string();
            return;
    }
}

// Writes the fields of a record into Js under their names, in descriptor order. With
// side_before_tags, a tags field directly followed by side_datas is written after it; any other
// arrangement is left alone.
template <typename R>
void save_fields(const R& rec, TJson& Js, bool side_before_tags = false) {
    const TypeInfo& t = base::type_info_of<R>();
    for (size_t i = 0; i < t.fields.size(); ++i) {
        const FieldInfo* f = &t.fields[i];
        if (side_before_tags && i + 1 < t.fields.size() && f->name == "tags" && t.fields[i + 1].name == "side_datas") {
            value_to_json(t.fields[i + 1].ptr(&rec), *t.fields[i + 1].type, Js["side_datas"]);
            value_to_json(f->ptr(&rec), *f->type, Js["tags"]);
            // Both fields of the pair are written now: this step and the loop's own move past
            // them, so side_datas is not written a second time.
            ++i;
            continue;
        }
        value_to_json(f->ptr(&rec), *f->type, Js[f->name]);
    }
}

// Clears the record, then reads the members of Js by field name.
template <typename R>
void load_fields(R& rec, const TJson& Js) {
    // The reset comes before the type test, so a reused record holds nothing old even when Js is
    // null or no object.
    rec = R{};
    if (!Js.is_object()) return;
    const TypeInfo& t = base::type_info_of<R>();
    for (const FieldInfo& f : t.fields) {
        auto it = Js.find(f.name);
        if (it != Js.end()) value_from_json(f.ptr(&rec), *f.type, *it);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

bool Tffmpeg_tag::LoadFromJson(const TJson& Js) {
    // An entry counts as valid with either half, so a name with an empty value is kept as such.
    load_fields(*this, Js);
    return !name.empty() || !value.empty();
}
void Tffmpeg_tag::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_log::LoadFromJson(const TJson& Js) {
    *this = Tffmpeg_log{};
    // The keys "context" and "address" are shorter than the field names; SaveToJson below must use
    // the same ones.
    codec_context = json_str(Js, "context");
    codec_address = json_str(Js, "address");
    severity = json_str(Js, "severity");
    level = json_int32(Js, "level");
    category = json_int32(Js, "category");
    message = json_str(Js, "message");
    return !message.empty();
}
void Tffmpeg_log::SaveToJson(TJson& Js) const {
    Js["context"] = codec_context;
    Js["address"] = codec_address;
    Js["severity"] = severity;
    Js["level"] = level;
    Js["category"] = category;
    Js["message"] = message;
}

// The result judges the record but does not undo the reading: without a format_name it is false,
// and the other fields stay filled.
bool Tffmpeg_format_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !format_name.empty();
}
void Tffmpeg_format_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

// Compares the whole name with regard to case and copies the first match, so later duplicates are
// ignored. Without a match tag is emptied, and whatever the caller held in it is lost.
bool Tffmpeg_stream_info::have_tag(const std::string& aname, Tffmpeg_tag& tag) const {
    for (const Tffmpeg_tag& t : tags)
        if (t.name == aname) {
            tag = t;
            return true;
        }
    tag = Tffmpeg_tag{};
    return false;
}
// Tries the side data first and falls back to the tag when there is none or its text is no number.
// A side value of -90 and a rotate tag of 90 both end as 270.
int32_t Tffmpeg_stream_info::display_rotation() const {
    Tffmpeg_tag t;
    double deg = 0;
    // Nothing to do in this branch: deg already holds the angle counter-clockwise.
    if (have_side("rotation", t) && ffprobe_text_to_double(t.value, deg)) {
    } else if (have_tag("rotate", t) && ffprobe_text_to_double(t.value, deg)) {
        deg = -deg;  // the tag counts clockwise
    } else {
        return 0;
    }
    // fmod of an infinite value is NaN, and llround has no defined result for that.
    if (!std::isfinite(deg)) return 0;
    // fmod comes first to keep even a huge angle within llround's range. Rounding can still give
    // 360, as for 359.7, which the next line brings back to 0.
    const auto r = static_cast<int64_t>(std::llround(std::fmod(deg, 360.0)));
    // In C++ the remainder of a negative number is negative, so 360 is added before the second
    // remainder: -90 gives 270, and 90 gives 450 and then 90.
    return static_cast<int32_t>(((r % 360) + 360) % 360);
}

void Tffmpeg_stream_info::displayed_size(int32_t& w, int32_t& h) const {
    w = width;
    h = height;
    // Both 90 and 270 leave 90 here; 0 and 180 leave 0. An angle that is not an exact quarter
    // turn, such as 45, swaps nothing.
    if (display_rotation() % 180 == 90) std::swap(w, h);
}

std::string Tffmpeg_stream_info::displayed_aspect_ratio() const {
    const size_t colon = display_aspect_ratio.find(':');
    // A ratio without a colon, the empty one included, has no halves to swap and is returned as it
    // is.
    if (display_rotation() % 180 != 90 || colon == std::string::npos) return display_aspect_ratio;
    return display_aspect_ratio.substr(colon + 1) + ":" + display_aspect_ratio.substr(0, colon);
}

// Subtitle, data and other stream types are false even with a codec name, so they cannot make a
// result usable in probe_result_usable.
bool Tffmpeg_stream_info::decodable() const {
    if (codec_name.empty()) return false;
    if (codec_type == "video") return width > 0 && height > 0;
    if (codec_type == "audio") return sample_rate > 0 && channels > 0;
    return false;
}

bool Tffmpeg_stream_info::attached_picture() const {
    return codec_type == "video" && disposition.contains(Effmpegdisposition::disposition_attached_pic);
}

// False for a source without streams, as any_of is over an empty list.
bool probe_has_moving_video(const tffmpeg_source_info& info) {
    return std::any_of(info.streams.begin(), info.streams.end(), [](const Tffmpeg_stream_info& s) {
        return s.codec_type == "video" && !s.attached_picture();
    });
}

// Needs a real audio stream besides the missing video, so a source without streams, or with
// subtitles alone, is not audio only.
bool probe_is_audio_only(const tffmpeg_source_info& info) {
    return !probe_has_moving_video(info) &&
           std::any_of(info.streams.begin(), info.streams.end(),
                       [](const Tffmpeg_stream_info& s) { return s.codec_type == "audio"; });
}

// The tests run in a fixed order and the first that fails gives the reason. On success reason is
// empty.
bool probe_result_usable(const tffmpeg_source_info& info, std::string& reason) {
    reason.clear();
    const bool any = std::any_of(info.streams.begin(), info.streams.end(),
                                 [](const Tffmpeg_stream_info& s) { return s.decodable(); });
    if (!any) {
        reason = base::translate("no audio or video stream that can be decoded");
        return false;
    }
    // Takes the longest duration known, for any of these places may hold 0: with 0 in the
    // container, 12.5 in a stream and 10 in the source it is 12.5.
    double duration = info.format.duration;
    for (const auto& s : info.streams) duration = std::max(duration, s.duration);
    if (info.source.duration_sec > 0) duration = std::max(duration, static_cast<double>(info.source.duration_sec));
    // Written as a negation so that NaN is refused too, which a test for duration <= 0 would let
    // through.
    if (!(duration > 0)) {
        reason = base::translate("the source lasts no time");
        return false;
    }
    // The byte count is asked of plain and joined files; for other source types, a DVD among them,
    // a size of 0 does not matter.
    const auto type = info.source.source_type;
    if ((type == eMediaSourceType::media_source_file || type == eMediaSourceType::media_source_concat) &&
        info.format.size <= 0) {
        reason = base::translate("the source holds no data");
        return false;
    }
    return true;
}

// The same search as have_tag, over side_datas. The two lists are kept apart because
// display_rotation prefers this one and reads its angle with the opposite sign.
bool Tffmpeg_stream_info::have_side(const std::string& aname, Tffmpeg_tag& tag) const {
    for (const Tffmpeg_tag& t : side_datas)
        if (t.name == aname) {
            tag = t;
            return true;
        }
    tag = Tffmpeg_tag{};
    return false;
}
bool Tffmpeg_stream_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !codec_name.empty();
}
// The true asks for side_datas before tags, against the order of the descriptor.
void Tffmpeg_stream_info::SaveToJson(TJson& Js) const { save_fields(*this, Js, true); }

// A program_id of 0 gives false although the fields are filled. load_array drops this result, so
// such a program stays in the meta file's list.
bool tffmpeg_program_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return program_id != 0;
}
void tffmpeg_program_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

// As with programs, a chapter with id 0 gives false but is kept by load_array.
bool Tffmpeg_chapter_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return id != 0;
}
void Tffmpeg_chapter_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_packet_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !codec_type.empty();
}
void Tffmpeg_packet_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_frame_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !media_type.empty();
}
void Tffmpeg_frame_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_subtitle_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !media_type.empty();
}
void Tffmpeg_subtitle_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

// Returns nothing, unlike the other records. As part of a pixel format the components are read and
// written through the descriptors and not by these two methods.
void Tffmpeg_pixel_component_info::LoadFromJson(const TJson& Js) { load_fields(*this, Js); }
void Tffmpeg_pixel_component_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_pixel_format_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !name.empty();
}
void Tffmpeg_pixel_format_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_software_version_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !version.empty();
}
void Tffmpeg_software_version_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

bool Tffmpeg_library_version_info::LoadFromJson(const TJson& Js) {
    load_fields(*this, Js);
    return !name.empty();
}
void Tffmpeg_library_version_info::SaveToJson(TJson& Js) const { save_fields(*this, Js); }

namespace {
// Calls the SaveToJson of each item, where value_to_json would walk the descriptor. This is what
// lets a stream choose its own member order and TSourceFileRecord do without a descriptor.
template <typename R>
void save_array(const std::vector<R>& v, TJson& out) {
    out = TJson::array();
    for (const R& r : v) {
        TJson o = TJson::object();
        r.SaveToJson(o);
        out.push_back(std::move(o));
    }
}
// Replaces v by the array under name. A missing member or one that is no array leaves v empty.
template <typename R>
void load_array(std::vector<R>& v, const TJson& Js, std::string_view name) {
    v.clear();
    const TJson* a = json_member(Js, name);
    if (!a || !a->is_array()) return;
    v.resize(a->size());
    // The results are ignored on purpose of position: item i stays item i even if it is not valid.
    // A caller that wants such items gone removes them itself, as is done for source_files.
    for (size_t i = 0; i < a->size(); ++i) v[i].LoadFromJson((*a)[i]);
}
}  // namespace

bool TSourceFileRecord::LoadFromJson(const TJson& Js) {
    *this = TSourceFileRecord{};
    // The identity's members lie beside the path in one flat object, without a nested object of
    // their own.
    path = json_path(Js, "path");
    identity.device = json_uint64(Js, "device");
    identity.inode = json_uint64(Js, "inode");
    identity.size = json_uint64(Js, "size");
    identity.mtime_ns = json_int64(Js, "mtime_ns");
    return !path.empty();
}

void TSourceFileRecord::SaveToJson(TJson& Js) const {
    // json_path_value here and json_path in LoadFromJson belong together; a change of one needs
    // the other.
    Js["path"] = json_path_value(path);
    Js["device"] = identity.device;
    Js["inode"] = identity.inode;
    Js["size"] = identity.size;
    Js["mtime_ns"] = identity.mtime_ns;
}

// Without any medias the answer is false whatever the type, for there is no file to look at.
bool source_has_file_identity(const TMedia_source& source) {
    return !source.medias.empty() && (source.source_type == eMediaSourceType::media_source_file ||
                                      source.source_type == eMediaSourceType::media_source_concat ||
                                      source.source_type == eMediaSourceType::media_source_dvd);
}

bool source_files_now(const TMedia_source& source, std::vector<TSourceFileRecord>& files, std::string& failed,
                      std::string& why, int& error) {
    // All outputs are reset first, so nothing of an earlier call shows through. With no medias the
    // result is true and the list is empty.
    files.clear();
    failed.clear();
    why.clear();
    error = 0;
    for (const std::string& m : source.medias) {
        // The file ffmpeg opens: a link is followed.
        platform::NodeStat st;
        error = platform::stat_node(m, true, st);
        // A failed look is explained by its errno, a successful one is judged by the file's mode.
        // An empty why means the file is accepted.
        why = error != 0 ? platform::errno_text(error) : fs::regular_file_refusal(st.mode);
        if (!why.empty()) {
            failed = m;
            // The files already seen are dropped, so a caller does not get a partial list.
            files.clear();
            return false;
        }
        files.push_back({m, fs::identity_of(st)});
    }
    return true;
}

// Pairs the files by exact path and goes through now alone: a file that was recorded but is no
// longer in now is not reported. With a and b recorded and b and c now, c is listed, and b only if
// its identity fails the rule.
std::vector<std::string> changed_source_files(const std::vector<TSourceFileRecord>& recorded,
                                              const std::vector<TSourceFileRecord>& now) {
    std::vector<std::string> changed;
    for (const auto& f : now) {
        const auto it = std::find_if(recorded.begin(), recorded.end(),
                                     [&](const TSourceFileRecord& r) { return r.path == f.path; });
        // The analysis is a cache of the file: a drive that came back under
        // another device number keeps it.
        if (it == recorded.end() || !fs::is_recorded_file(it->identity, f.identity, fs::erecord_use::cache))
            changed.push_back(f.path);
    }
    return changed;
}

bool tffmpeg_source_info::LoadFromJson(const TJson& Js) {
    *this = tffmpeg_source_info{};
    have_infos = json_bool(Js, "have_infos");
    // Everything but have_infos is left at its default when no probe has succeeded, whatever else
    // Js holds.
    if (!have_infos) return false;
    // The source reads its members from Js itself and not from a nested object, so they share one
    // level with the members below and their names must not clash.
    if (!source.LoadFromJson(Js)) return false;
    source_hash = json_str(Js, "source_hash");
    const TJson* f = json_member(Js, "format");
    // A missing format is passed on as null, which load_fields reads as an empty record.
    format.LoadFromJson(f ? *f : TJson());
    load_array(programs, Js, "programs");
    load_array(streams, Js, "streams");
    load_array(chapters, Js, "chapters");
    load_array(packets, Js, "packets");
    load_array(frames, Js, "frames");
    load_array(subtitles, Js, "subtitles");
    const std::string b64 = json_str(Js, "thumb_data");
    // A thumbnail that cannot be decoded is dropped, and the rest of the record still loads.
    if (!b64.empty() && !base::base64_decode(b64, thumb_data)) thumb_data.clear();
    load_array(source_files, Js, "source_files");
    // load_array keeps records without a path. They are removed here, since changed_source_files
    // finds a file by its path.
    std::erase_if(source_files, [](const TSourceFileRecord& f) { return f.path.empty(); });
    return true;
}

void tffmpeg_source_info::SaveToJson(TJson& Js) const {
    Js["have_infos"] = have_infos;
    // Without infos the JSON holds have_infos alone, which is all that LoadFromJson looks at in
    // that case.
    if (!have_infos) return;
    // Written straight into Js, matching the flat form that LoadFromJson reads.
    source.SaveToJson(Js);
    Js["source_hash"] = source_hash;
    TJson f = TJson::object();
    format.SaveToJson(f);
    Js["format"] = std::move(f);
    save_array(programs, Js["programs"]);
    save_array(streams, Js["streams"]);
    save_array(chapters, Js["chapters"]);
    save_array(packets, Js["packets"]);
    save_array(frames, Js["frames"]);
    save_array(subtitles, Js["subtitles"]);
    Js["thumb_data"] = base::base64_encode(thumb_data, false);
    save_array(source_files, Js["source_files"]);
}

}  // namespace orvid::engine
