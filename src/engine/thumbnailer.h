// src/engine/thumbnailer.h
#pragma once
// Thumbnails of a conversion task's source. A thumber first loads the thumbs
// an earlier run cached ("thumb_" + task hash + "_0001.json", ... in the cache
// folder); when one is missing it runs ffmpeg once, which picks frames,
// scales them and writes them as a PNG stream into a local socket of the
// thumber's; every image becomes a thumb, is cached as JSON (PNG in base64)
// and is handed to the client.
//
// Threads: every method may be called from any thread. The run's set-up runs
// on a thread of the thumber's own (joined when the thumber goes); thumbs
// arrive on the socket connection's thread, the end of the run on the
// runner's thread. The client is called on those threads, never with a lock
// held, and marshals to its own thread itself. A thumber is owned by its
// client (the task); the thumber holds its converter and its client until
// clear.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/type_info.h"
#include "engine/colour_conversion.h"
#include "ffmpeg/json_members.h"
#include "proc/binary.h"
#include "proc/png_splitter.h"

namespace orvid::engine {

using ffmpeg::TJson;

struct TThumbSize {
    int32_t cx = 0;
    int32_t cy = 0;
};

struct Tthumb_options {
    // Folder of the cache files; %NAME% parts (known folders, environment)
    // are expanded when a run starts.
    std::string cache_path = "%programdata%/Yuq/yuqthumbs";
    TThumbSize target_size{128, 96};  // 0 x 0: no scaling
    int32_t max_nb = 1;
    // Above 0 seconds; -1 .. 0 a fraction of the duration, negated; below -1
    // no start time.
    double start_sec = 3.0;
    double period_sec = 0;  // 0 spreads the thumbs over the duration
    std::string aspect_ratio_method = "decrease";
    bool preload_bitmap = true;
    bool keep_thumbnail = false;
    bool piped_thumbs = true;
    // ffmpeg seeks once and decodes a few frames: a run that takes longer has
    // hung on the source and is killed; the thumber then ends without thumbs.
    uint32_t timeout_ms = 60000;
};

enum class ethumber_state : uint8_t {
    thumber_idle,
    thumber_fetching,
    thumber_available_fetching,
    thumber_available_done,
    thumber_unavailable,
};
ORVID_DECLARE_TYPE(ethumber_state);

enum class ethumb_flag : uint8_t {
    tf_timestamp_available,
    tf_size_available,
    tf_bitmap_file_available,
    tf_bitmap_data_available,
    tf_cache_saved,
};
ORVID_DECLARE_TYPE(ethumb_flag);
using ethumb_flags = base::TSet<ethumb_flag, 1>;
ORVID_DECLARE_TYPE(ethumb_flags);

// What a thumber needs of its conversion task.
class IThumberConverter {
public:
    virtual ~IThumberConverter() = default;
    // Names the cache files, and the socket of each run together with the
    // process id and a run number.
    virtual std::string hash() = 0;
    // The probed duration of the source in seconds (0 when unknown).
    virtual double source_duration() = 0;
    // ffmpeg's arguments that open the source ("-i", path, ...).
    virtual std::vector<std::string> input_args() = 0;
    virtual bool sources_exist() = 0;
    // How the source's picture is converted for an output, and from which
    // stream: a thumbnail shows that stream as the output will look.
    virtual TColourPlan picture_colour() { return {}; }
};

class IThumber;

class IThumb {
public:
    virtual ~IThumb() = default;
    virtual int32_t frame_number() = 0;
    virtual TThumbSize size() = 0;
    virtual double timestamp() = 0;
    virtual ethumb_flags flags() = 0;
    virtual base::TBytes bitmap_data() = 0;
    // Reads the members of a cache file; false for none, or a frame number of
    // 0, or a file-only thumb without bytes. True adds tf_cache_saved.
    virtual bool LoadFromJson(const TJson* Js) = 0;
    // With an object: writes the members into it. Without one: writes the
    // cache file once (never over an existing file), through a temporary
    // name, compact and ASCII only.
    virtual void SaveToJson(TJson* Js) = 0;
    virtual bool bitmap_loadable() = 0;
    // An in-memory stream over the image bytes, when there are some.
    virtual bool create_data_stream(std::unique_ptr<base::Stream>& stream) = 0;
};

class IThumbPrivate : public IThumb {
public:
    virtual void async_load() = 0;
    // Loads the cache base's ".json" file; false when it is missing or does
    // not read.
    virtual bool load_cache() = 0;
    // The cache base becomes the options' cache pattern formatted with the
    // frame number.
    virtual void set_options(const Tthumb_options& opt) = 0;
    virtual void set_timestamp(double t) = 0;
    virtual bool set_png_data(const proc::TPngTransportRecord& rec) = 0;
    virtual void clear_thumber() = 0;
    virtual std::string cache_base() = 0;
};

class IThumberClient {
public:
    virtual ~IThumberClient() = default;
    virtual void OnThumberStart(const std::shared_ptr<IThumber>& thumber) = 0;
    virtual void OnThumbAvailable(const std::shared_ptr<IThumber>& thumber, const std::shared_ptr<IThumb>& thumb) = 0;
    virtual void OnThumberDone(const std::shared_ptr<IThumber>& thumber) = 0;
};

class IThumber {
public:
    virtual ~IThumber() = default;
    virtual ethumber_state state() = 0;
    virtual std::vector<std::shared_ptr<IThumb>> thumbs() = 0;
    virtual std::shared_ptr<IThumb> getthumb(int32_t index) = 0;  // nullptr out of range
    virtual int32_t thumb_count() = 0;
    virtual int32_t thumbs_total() = 0;
    virtual std::string uri() = 0;
    virtual std::shared_ptr<IThumberConverter> converter() = 0;
    virtual Tthumb_options options() = 0;
    virtual void set_options(const Tthumb_options& opt) = 0;
    virtual void register_client(const std::shared_ptr<IThumberClient>& client) = 0;
    // Drops the client, the converter and ffmpeg; lets go of the process
    // (not killed) and stops the socket. State, options and thumbs stay.
    virtual void clear() = 0;
    // Starts a run from the idle state: true when it started, false (state
    // thumber_unavailable) without source files or ffmpeg, false and no
    // change when not idle.
    virtual bool thumber_start() = 0;
    virtual bool last_thumb(std::shared_ptr<IThumb>& thumb) = 0;
    // Why the last run gave no thumb when ffmpeg failed or was stopped
    // (translated); empty otherwise.
    virtual std::string last_error() = 0;
};

class IThumberPrivate : public IThumber {
public:
    virtual void add_thumb(const std::shared_ptr<IThumbPrivate>& thumb) = 0;
    virtual bool find_thumb(int32_t frame_number, std::shared_ptr<IThumb>& thumb) = 0;
};

std::shared_ptr<IThumber> new_thumber(const std::shared_ptr<IThumberConverter>& converter,
                                      const std::shared_ptr<proc::IBinary>& ffmpeg);

std::shared_ptr<IThumbPrivate> new_thumb(const std::shared_ptr<IThumberPrivate>& thumber, int32_t frame_number);

// ffmpeg's input seek for the options on a source of duration_sec seconds
// ("-ss" and the start, or nothing), placed before the input arguments.
std::vector<std::string> thumb_start_args(const Tthumb_options& opt, double duration_sec);

// ffmpeg's arguments after "-hide_banner" for the options on a source of
// duration_sec seconds: the stream colour was read from (the one a
// conversion writes), the frame count and the filter chain, whose
// last scale shows the picture as colour says an output looks.
// Without a duration the thumbs cannot be spread, so no fps term is written.
std::vector<std::string> thumb_filter_args(const Tthumb_options& opt, double duration_sec,
                                           const TColourPlan& colour = {});

// A number as ffmpeg reads it: "." and up to 15 significant digits without
// trailing zeros (15, 12.5).
std::string thumb_number_text(double v);

// The run's cache pattern: the expanded cache folder, "thumb_" + hash,
// "_%.4d".
std::string thumb_cache_pattern(const std::string& cache_path, const std::string& hash);
// Deletes the cached thumbs of the task hash ("thumb_" + hash + "_NNNN" with
// ".json" or ".png") from the cache folder (%NAME% parts expanded); the
// number of files deleted. Nothing for a hash that names no file.
int delete_thumb_cache(const std::string& cache_path, const std::string& hash);

}  // namespace orvid::engine
