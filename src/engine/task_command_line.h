// src/engine/task_command_line.h
#pragma once
// What a conversion task tells ffprobe and ffmpeg: the output streams chosen
// from the probed streams by the profile, the input arguments of a source,
// the probe command line, the conversion command line with its preview
// output, and the FFREPORT value. Plain functions over values; the task calls
// them with copies of its fields.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/colour_conversion.h"
#include "engine/conv_settings.h"
#include "engine/probe_records.h"
#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_report.h"
#include "ffmpeg/option_text.h"
#include "log/log_kinds.h"

namespace orvid::engine {

// The name by which an encoder preference list is found ("encoders_" + name).
std::string video_codec_short_name(ffmpeg::evideo_codec c);
std::string audio_codec_short_name(ffmpeg::eaudio_codec c);

// A subtitle stream as ffmpeg sees it.
enum class esubtitle_form : uint8_t { subtitle_text, subtitle_bitmap, subtitle_other };
esubtitle_form subtitle_form(const std::string& codec_name);

// What becomes of one probed subtitle stream in a profile. ffmpeg refuses to
// write some subtitle codecs into some containers; such streams are left out
// (enabled false) with a reason for the log, so that subtitles never make a
// conversion fail.
struct TSubtitleChoice {
    bool enabled = false;
    ffmpeg::esubtitle_codec codec = ffmpeg::esubtitle_codec::none;
    std::string left_out_reason;  // set when a stream the profile takes cannot be carried
};
TSubtitleChoice choose_subtitle(econvert_profiles profile, const std::string& codec_name);
// The encoder argument after "-c:n" for a subtitle output; empty: nothing written.
std::string subtitle_codec_argument(econvert_profiles profile, ffmpeg::esubtitle_codec codec);

// The size the MP4 profile writes a picture of width x height (as shown):
// the same when it fits 1920x1080 (1080x1920 upright), else the largest size
// of the same shape that fits, width even, height as ffmpeg computes it from
// "scale=<width>:-2". No side is ever above the limit, and nothing grows.
void fit_mp4_safe_size(int32_t width, int32_t height, int32_t& out_width, int32_t& out_height);

// Fills the settings' output streams from a probe result (see the engine's
// profile table). Messages about left-out streams go to note. False when the
// probe result has no information.
using TTaskNote = std::function<void(log::Tlog_kind kind, const std::string& text)>;
bool build_output_streams(TFFconv_settings& settings, tffmpeg_source_info& probe, bool rebuild_streams,
                          const TTaskNote& note = {});

// The streams of a source analysed again because its file changed. A
// profile the program picked for the earlier file is picked again as a new
// source's is (starting_profile from the settings' default profile
// settings_profile). A profile the user picked stays while something of the
// new source converts to it, else the new source's takes its place and is the
// program's pick from then on. The rate control the user set for an
// output whose source stream is still there, of the same kind and written
// with the same codec, stays while the profile does, else the new source's
// is used. note hears each choice that changed or fell back.
void refit_output_streams(TFFconv_settings& settings, tffmpeg_source_info& probe, econvert_profiles settings_profile,
                          const TTaskNote& note = {});

// The profile a newly added source starts with: the program's profile, but
// MP3 for a source of sound alone (a music file, with or without its cover
// picture), and the settings' default profile (MP4) when the program's
// profile is MP3 and the source has no sound to make one of. The user may
// choose another one afterwards.
econvert_profiles starting_profile(econvert_profiles chosen, const tffmpeg_source_info& probe);

// The cover picture a result carries: the source's first attached picture,
// in the containers that hold one (MP3 and MP4); the other profiles leave it
// out. JPEG and PNG pictures are copied; any other picture is written as PNG,
// which both containers hold. stream -1: no cover.
struct TCoverChoice {
    int32_t stream = -1;
    bool copy = false;
};
TCoverChoice choose_cover(econvert_profiles profile, const std::vector<Tffmpeg_stream_info>& streams);

// Why the settings give ffmpeg nothing to write (translated): no enabled
// audio or video output, such as a source without audio under the MP3
// profile; empty when there is something to convert.
std::string nothing_to_convert(const TFFconv_settings& settings);

// The list file that makes ffmpeg join files through "concatf:": one entry
// per line, each escaped by ffmpeg's token rules so that quotes, backslashes
// and blanks in a name stay part of it.
std::string concat_list_entry(const std::string& path);
std::string concat_list_text(const std::vector<std::string>& paths);

// Whether the source is a recording in numbered files ("rec.0001.ts",
// "rec.0002.ts"), each a whole stream of its own whose time stamps start
// again: these are joined by ffmpeg's concat demuxer, which lets time run on
// from one file to the next. Other sets of files ("movie.ts", "movie.ts.1")
// are one stream cut into pieces and are joined byte by byte.
bool joins_recordings(const TMedia_source& source);

// The concat demuxer's list ("ffconcat version 1.0", then one "file" line
// per path, quoted by ffmpeg's rules, each followed by a "duration" line when
// its duration is known: with every duration given, ffmpeg knows the length
// of the whole join). Paths are made absolute, since the list would be read
// relative to its own folder. Raises base::Exception for a path holding a
// line break, which the list cannot carry.
std::string concat_demuxer_list_text(const std::vector<std::string>& paths, const std::vector<double>& durations);
// Whether the demuxer must be told "-safe 0": some entry is not a relative
// name of letters, digits, ".", "_" and "-" (an absolute path is not).
bool concat_demuxer_needs_unsafe(const std::vector<std::string>& paths);
// The input arguments that read list_path with the concat demuxer.
std::vector<std::string> concat_demuxer_args(const std::vector<std::string>& paths, const std::string& list_path);

// The durations of the files of a join in seconds (0 where ffprobe gives
// none), each asked of ffprobe with the time-out given. False when ffprobe
// could not be run or stopped on some file.
bool probe_durations(const std::string& ffprobe_path, const std::vector<std::string>& paths, uint32_t timeout_ms,
                     std::vector<double>& durations);

// The input arguments of a source. A source of several files uses the list
// file list_path, written when missing (a recording's list with durations is
// written by its probe); when the list cannot be written, the files are
// joined byte by byte with "concat:", which has no way to carry a "|" in a
// name (base::Exception then). Raises base::Exception "Unhandled source type"
// for an unknown source.
std::vector<std::string> source_input_args(const TMedia_source& source, const std::string& list_path);

std::vector<std::string> ffprobe_command_line(const std::string& ffprobe_path, const std::vector<std::string>& inputs,
                                              bool packet_dump, bool frame_dump);

// The value of FFREPORT for a report file (shared with the encoder tests).
using ffmpeg::ffreport_value;

// An encoder as the command line needs it. The real one is the catalogue's.
class ITaskEncoder {
public:
    virtual ~ITaskEncoder() = default;
    virtual std::string long_name() = 0;
    virtual std::string codec_name() = 0;
    virtual std::string in_formats() = 0;
    virtual bool cmdline(int32_t dest_index, const ffmpeg::TFFconv_video_output& output,
                         std::vector<std::string>& args) = 0;
    virtual bool cmdline(int32_t dest_index, const ffmpeg::TFFconv_audio_output& output,
                         std::vector<std::string>& args) = 0;
    virtual void inc_instance() = 0;
    virtual void dec_instance() = 0;
};
using ITaskEncoderPtr = std::shared_ptr<ITaskEncoder>;

// The encoder choice: 0 no catalogue or list, 1 no usable encoder, 2 busy
// (encoder set to the busy one), 3 found.
using TEncoderChooser = std::function<int(const std::string& short_name, ITaskEncoderPtr& encoder)>;

// One row of an encoder preference list: the encoder's name, whether the row
// is used, and how many conversions may use the encoder at once (0: any).
struct TEncoderPreference {
    std::string name;
    bool enabled = true;
    int32_t number = 0;
};

// Walks a preference list: rows disabled, unknown to the catalogue or not
// working are skipped; a row whose encoder runs its maximum number of times is
// busy (2, out set to it), which ends the walk unless try_next; the first free
// row gives 3. No catalogue or an empty list gives 0, nothing usable 1.
// The walk itself over what is known of each named encoder; chosen is the row
// index of the answer (-1 for 0 and 1).
struct TEncoderState {
    bool known = false;
    bool working = false;
    int32_t running = 0;
};
int choose_encoder_row(const std::vector<TEncoderPreference>& list, bool try_next,
                       const std::function<TEncoderState(const std::string&)>& state, int& chosen);
int choose_encoder(const ffmpeg::IEncoderDictionaryPtr& dict, const std::vector<TEncoderPreference>& list,
                   bool try_next, ffmpeg::IffmpegEncoderPtr& out);

// The catalogue's encoder seen through the command line's interface.
ITaskEncoderPtr task_encoder(const ffmpeg::IffmpegEncoderPtr& e);

struct TCommandLineInputs {
    std::string ffmpeg_path;
    std::vector<std::string> inputs;  // source_input_args
    TFFconv_settings settings;
    std::string working_file;
    std::string preview_path;  // a socket path; empty: no preview output
    TCoverChoice cover;        // written beside the other streams (choose_cover)
    // The probed streams: the video's colours decide how its picture is
    // converted (colour_conversion.h).
    std::vector<Tffmpeg_stream_info> streams;
    bool can_tonemap = false;  // the engine offers the tone-mapping filters
};

// The colour plan of a task's pictures (colour_conversion.h), read from one
// stream: the source stream of the video output when the settings write one
// (the output, its preview and the note on its row), else the first video
// stream a picture can be taken from (decodable, not a cover), the one its
// thumbnail shows. The default plan (BT.709 kept) when there is none. The
// plan names that stream (picture_stream_map): the video output's even when
// its stream is not among streams.
TColourPlan task_colour_plan(const TFFconv_settings& settings, const std::vector<Tffmpeg_stream_info>& streams,
                             bool can_tonemap);

// The conversion's argument vector. The preview output is written only when
// the conversion encodes a video stream: a target of sound alone (MP3, or a
// source without moving picture) decodes no video for a preview; its row
// shows the source's thumbnail instead. A cover written beside the video
// keeps the video's filter, pixel format and colour options off itself: those
// options then name the video's output stream ("-filter:0"). The video is
// written 8-bit 4:2:0 tagged BT.709, its picture converted to look as the
// source looks (colour_conversion.h); the preview decodes the same stream
// and shows it so too. The encoders used are counted
// as running (inc_instance) only once the whole line is built, and handed
// back in used so that the job end counts down exactly those; on failure
// nothing is counted, used is empty and base::Exception is raised after note
// was told.
std::vector<std::string> ffmpeg_command_line(const TCommandLineInputs& in, const TEncoderChooser& choose,
                                             std::vector<ITaskEncoderPtr>& used, const TTaskNote& note = {});

}  // namespace orvid::engine
