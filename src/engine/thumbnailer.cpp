// src/engine/thumbnailer.cpp
#include "engine/thumbnailer.h"
#include "engine/thumbnail_turns.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/core_interfaces.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/rtti.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "platform/sys_error.h"
#include "proc/data_server.h"
#include "proc/run_app.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

// Makes thumbnails of a source by running ffmpeg and reading its PNG stream from a socket.
// thumber_start asks for a turn, take_turn starts the thread, and run first tries the cached
// frames and then launches ffmpeg. Socket data passes through the demuxer in data_received,
// becomes thumbs, and reaches the cache and the client in add_thumb. The end of the process
// arrives in terminated, which drains the socket before done reports the result. Fmrew guards each
// object's state, and references are moved or copied out under it so that clients, servers and
// turns are called without it.
ORVID_ENUM_TYPE(ethumber_state, "vexa.thumbs", "thumber_idle", "thumber_fetching", "thumber_available_fetching",
                "thumber_available_done", "thumber_unavailable");
ORVID_ENUM_TYPE(ethumb_flag, "vexa.thumbs", "tf_timestamp_available", "tf_size_available",
                "tf_bitmap_file_available", "tf_bitmap_data_available", "tf_cache_saved");
ORVID_SET_TYPE(ethumb_flags, ethumb_flag, "vexa.thumbs");

namespace {

// The precision pads with zeros, so frame 7 ends in "_0007". delete_thumb_cache recognises the
// frames by these digits and must change along with this pattern.
constexpr const char* kFramePattern = "_%.4d";
// The socket carrying ffmpeg's PNG stream.
constexpr int32_t kPipeInstances = 255;
constexpr int32_t kPipeInitialBuffer = 4096;
constexpr int32_t kPipeBuffer = 32768;
constexpr uint32_t kPipeConnectTimeoutMs = 50000;

std::string run_socket_name(const std::string& hash) {
    // The process id separates instances of the program and the counter separates runs within one,
    // so two runs on the same hash get different names.
    static std::atomic<uint32_t> runs{0};
    return "thumb_" + hash + "_" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
}

}  // namespace

// to_chars ignores the locale, so the decimal separator is a point whatever the user's settings,
// as ffmpeg's options need. Fifteen significant digits are kept: 10.0 / 3 gives 3.33333333333333.
// Infinity and NaN become "0".
std::string thumb_number_text(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    if (ec != std::errc()) return "0";
    return std::string(buf, p);
}

// A positive start_sec is a time in seconds, held to a third of the duration: 10 in a source of 12
// seconds seeks to 4. From -1 up to zero it is a share of the duration: -0.25 of 120 seconds seeks
// to 30. Below -1 there is no seek. An unknown duration counts as 0, so a positive start then
// seeks to 0.
std::vector<std::string> thumb_start_args(const Tthumb_options& opt, double duration_sec) {
    const double duration = std::isfinite(duration_sec) && duration_sec > 0 ? duration_sec : 0;
    if (opt.start_sec > 0) return {"-ss", thumb_number_text(std::min(opt.start_sec, duration / 3))};
    if (opt.start_sec >= -1) return {"-ss", thumb_number_text(-opt.start_sec * duration)};
    return {};
}

std::vector<std::string> thumb_filter_args(const Tthumb_options& opt, double duration_sec, const TColourPlan& colour) {
    std::vector<std::string> args = picture_stream_map(colour);
    const double duration = std::isfinite(duration_sec) && duration_sec > 0 ? duration_sec : 0;
    if (opt.max_nb > 0) {
        args.push_back("-frames:v");
        args.push_back(std::to_string(opt.max_nb));
    }
    std::string vf = "thumbnail";
    // One thumb needs no spreading. For several, period_sec sets the distance, so 10 gives fps
    // 0.1. Otherwise the count and duration do: 3 thumbs over 120 seconds give 4 / 120, one frame
    // every 30 seconds.
    if (opt.max_nb >= 2) {
        // Spreading thumbs over the source needs its duration; without one the
        // thumbnail filter alone picks them.
        if (opt.period_sec > 0) {
            vf += ",fps=fps=" + thumb_number_text(1.0 / opt.period_sec);
        } else if (duration > 0) {
            vf += ",fps=fps=" + thumb_number_text((opt.max_nb + 1) / duration);
        }
    }
    std::string size;
    // A side that is zero or negative leaves its place empty, so 320 by 0 becomes "320:". With
    // both sides zero, size stays empty and is handed on that way to picture_colour_filter.
    if (opt.target_size.cx != 0 || opt.target_size.cy != 0) {
        if (opt.target_size.cx > 0) size += std::to_string(opt.target_size.cx);
        size += ":";
        if (opt.target_size.cy > 0) size += std::to_string(opt.target_size.cy);
        if (!opt.aspect_ratio_method.empty()) size += ":force_original_aspect_ratio=" + opt.aspect_ratio_method;
    }
    vf += "," + picture_colour_filter(colour, size);
    args.push_back("-vf");
    args.push_back(vf);
    return args;
}

// The result is a pattern, not a file name: folder and hash are filled in, the frame number is
// left for cache_base_of. run stores it in its copy of the options, while the client's options
// keep the plain folder.
std::string thumb_cache_pattern(const std::string& cache_path, const std::string& hash) {
    return fs::combine_path(fs::expand_path(cache_path, true), "thumb_" + hash) + kFramePattern;
}

int delete_thumb_cache(const std::string& cache_path, const std::string& hash) {
    // The hash becomes part of a search mask. A wildcard in it would match the frames of other
    // sources, and a slash would lead out of the folder.
    if (hash.empty() || hash.find_first_of("/*?") != std::string::npos || hash.find('\0') != std::string::npos)
        return 0;
    const std::string folder = fs::expand_path(cache_path, true);
    const std::string prefix = "thumb_" + hash + "_";
    int n = 0;
    for (const std::string& path : fs::find_files(folder, prefix + "*")) {
        const std::string name = fs::extract_file_name(path);
        // Only the frames' own files: a four-digit number and the extension.
        const std::string rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        // The first character that is not a digit must be the dot. For hash "ab" the mask also
        // finds "thumb_ab_cd_0001.json", whose rest "cd_0001.json" is refused here. Numbers above
        // 9999 have more than four digits and still pass.
        if (dot == std::string::npos || dot < 4 ||
            rest.find_first_not_of("0123456789") != dot || (rest.substr(dot) != ".json" && rest.substr(dot) != ".png"))
            continue;
        if (fs::delete_file(path, 200)) ++n;
    }
    return n;
}

namespace {

// The cache base of a frame: the pattern's frame number filled in. Only the
// pattern's own tail is formatted, so a "%" in a folder name stays as it is.
std::string cache_base_of(const std::string& pattern, int32_t frame_number) {
    const std::string tail = kFramePattern;
    // The options of a run end in the frame pattern, which is replaced: "/c/thumb_ab_%.4d" with
    // frame 3 gives "/c/thumb_ab_0003".
    if (pattern.size() >= tail.size() && pattern.compare(pattern.size() - tail.size(), tail.size(), tail) == 0) {
        return pattern.substr(0, pattern.size() - tail.size()) + base::format(tail, {frame_number});
    }
    // An empty path stays empty, which load_cache and SaveToJson take to mean that the thumb has
    // no cache file.
    if (pattern.empty()) return {};
    return pattern + base::format(tail, {frame_number});
}

// ---- TThumb -------------------------------------------------------------------

class TThumb final : public IThumbPrivate {
public:
    // The thumb holds its thumber strongly while the thumber may hold the thumb in FThumbs.
    // Whoever makes a thumb must therefore see that clear_thumber is called on it, or the two keep
    // each other alive; add_thumb does so for the thumbs it is given.
    TThumb(std::shared_ptr<IThumberPrivate> thumber, int32_t frame_number)
        : FThumber(std::move(thumber)), Fframe_number(frame_number) {}

    int32_t frame_number() override {
        std::shared_lock l(Fmrew);
        return Fframe_number;
    }
    TThumbSize size() override {
        std::shared_lock l(Fmrew);
        return Fsize;
    }
    double timestamp() override {
        std::shared_lock l(Fmrew);
        return Ftimestamp;
    }
    ethumb_flags flags() override {
        std::shared_lock l(Fmrew);
        return FFlags;
    }
    base::TBytes bitmap_data() override {
        std::shared_lock l(Fmrew);
        return Fbitmap_data;
    }
    std::string cache_base() override {
        std::shared_lock l(Fmrew);
        return Fcache_base;
    }

    // Members are overwritten as they are read, also when the result is false, so a thumb that
    // failed to load must be dropped and not used further. The cache base is replaced by the
    // recorded one too.
    bool LoadFromJson(const TJson* Js) override {
        if (!Js || !Js->is_object()) return false;
        std::unique_lock l(Fmrew);
        Fframe_number = ffmpeg::json_int32(*Js, "frame_number");
        Fcache_base = ffmpeg::json_str(*Js, "cache_base");
        Fbitmap_data.clear();
        const std::string b64 = ffmpeg::json_str(*Js, "bitmap_data");
        // Undecodable data is emptied rather than kept in part, and the check of the flags below
        // then refuses the thumb if it claims an image.
        if (!b64.empty() && !base::base64_decode(b64, Fbitmap_data)) Fbitmap_data.clear();
        Ftimestamp = ffmpeg::json_double(*Js, "timestamp");
        Fsize.cx = ffmpeg::json_int32(*Js, "width");
        Fsize.cy = ffmpeg::json_int32(*Js, "height");
        base::text_to_set(FFlags, ffmpeg::json_str(*Js, "flags"));
        if (Fframe_number == 0) return false;
        // A thumb that claims an image it does not hold is no thumb.
        const bool claims = FFlags.contains(ethumb_flag::tf_bitmap_file_available) ||
                            FFlags.contains(ethumb_flag::tf_bitmap_data_available);
        if (claims && Fbitmap_data.empty()) return false;
        // Marks the thumb as already on disk, so that add_thumb's call of SaveToJson does not
        // write it again.
        FFlags.include(ethumb_flag::tf_cache_saved);
        return true;
    }

    // With an object the members are written into it; with null the thumb goes to its own cache
    // file. The file is written without the lock, from a copy taken under it, so readers do not
    // wait for the disk.
    void SaveToJson(TJson* Js) override {
        if (Js) {
            std::shared_lock l(Fmrew);
            write_members(*Js);
            return;
        }
        std::string path;
        TJson obj = TJson::object();
        {
            std::shared_lock l(Fmrew);
            if (Fcache_base.empty() || FFlags.contains(ethumb_flag::tf_cache_saved)) return;
            path = Fcache_base + ".json";
            // The copy is taken before tf_cache_saved is set, so the file's flags lack it;
            // LoadFromJson adds it after a successful read.
            write_members(obj);
        }
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return;  // an existing cache file is never replaced
        fs::force_file_directory(path);
        if (fs::save_text_file(path, ffmpeg::json_record_text(obj))) {
            std::unique_lock l(Fmrew);
            FFlags.include(ethumb_flag::tf_cache_saved);
        }
    }

    bool bitmap_loadable() override {
        std::shared_lock l(Fmrew);
        return FFlags.contains(ethumb_flag::tf_bitmap_file_available) ||
               FFlags.contains(ethumb_flag::tf_bitmap_data_available);
    }

    bool create_data_stream(std::unique_ptr<base::Stream>& stream) override {
        std::shared_lock l(Fmrew);
        stream.reset();
        // Both the bytes and the flag are needed. On false the caller's stream has already been
        // reset.
        if (Fbitmap_data.empty() || !FFlags.contains(ethumb_flag::tf_bitmap_data_available)) return false;
        stream = std::make_unique<base::TMemoryStream>(Fbitmap_data);
        return true;
    }

    void async_load() override {}

    bool load_cache() override {
        // cache_base takes the lock and releases it before LoadFromJson takes it exclusively.
        // Holding it across both would deadlock, as a shared_mutex is not recursive.
        const std::string path = cache_base() + ".json";
        std::string text;
        std::error_code ec;
        if (path == ".json" || !std::filesystem::is_regular_file(path, ec)) return false;
        if (!fs::load_text_file(path, text)) return false;
        TJson js;
        if (!base::parse_json_text(text, js)) return false;
        return LoadFromJson(&js);
    }

    // Must come before load_cache, and before the thumb is handed to add_thumb, since both the
    // read and the write of the cache file use the base set here.
    void set_options(const Tthumb_options& opt) override {
        std::unique_lock l(Fmrew);
        Fcache_base = cache_base_of(opt.cache_path, Fframe_number);
    }

    void set_timestamp(double t) override {
        std::unique_lock l(Fmrew);
        Ftimestamp = t;
        FFlags.include(ethumb_flag::tf_timestamp_available);
    }

    bool set_png_data(const proc::TPngTransportRecord& rec) override {
        // An empty record changes nothing, so the flags never announce an image that is not there.
        if (rec.data.empty()) return false;
        std::unique_lock l(Fmrew);
        Fbitmap_data = rec.data;
        Fsize.cx = static_cast<int32_t>(rec.width);
        Fsize.cy = static_cast<int32_t>(rec.height);
        FFlags.include(ethumb_flag::tf_size_available);
        FFlags.include(ethumb_flag::tf_bitmap_data_available);
        return true;
    }

    void clear_thumber() override {
        // Declared before the lock, hence destroyed after it: letting go of the last reference can
        // destroy the thumber, and that must not happen while this mutex is held.
        std::shared_ptr<IThumberPrivate> old;
        std::unique_lock l(Fmrew);
        old = std::move(FThumber);
    }

private:
    // Takes no lock itself; SaveToJson calls it with Fmrew held. An empty image is left out of the
    // record instead of being written as an empty string.
    void write_members(TJson& js) const {
        js["frame_number"] = Fframe_number;
        js["cache_base"] = Fcache_base;
        if (!Fbitmap_data.empty()) js["bitmap_data"] = base::base64_encode(Fbitmap_data);
        js["timestamp"] = ffmpeg::json_number(Ftimestamp);
        js["width"] = Fsize.cx;
        js["height"] = Fsize.cy;
        js["flags"] = base::set_to_text(FFlags, true);
    }

    std::shared_mutex Fmrew;
    std::shared_ptr<IThumberPrivate> FThumber;
    int32_t Fframe_number = 0;
    std::string Fcache_base;
    base::TBytes Fbitmap_data;
    double Ftimestamp = 0;
    TThumbSize Fsize;
    ethumb_flags FFlags;
};

// ---- TThumber -----------------------------------------------------------------

class TThumber final : public IThumberPrivate,
                       public proc::INamedPipeDataSink,
                       public proc::INamedPipeServerSink,
                       public proc::IAppStartStopSink,
                       public proc::IAppStdHandleSink,
                       public std::enable_shared_from_this<TThumber> {
public:
    TThumber(std::shared_ptr<IThumberConverter> converter, std::shared_ptr<proc::IBinary> ffmpeg)
        : Fffmpeg_binary(std::move(ffmpeg)), Fconverter(std::move(converter)) {}

    // The run thread may hold the last reference itself: it is let go to the
    // thread registry then.
    ~TThumber() override {
        // Joined before the turn is returned, so the next run does not start while this one's
        // thread is still being waited for.
        Fthread.join();
        // Reached with the turn still held when neither done nor clear gave it back. No lock is
        // needed, as nobody else refers to the object any more.
        if (Fturn) TThumbnailTurns::process().give_back();
    }

    ethumber_state state() override {
        std::shared_lock l(Fmrew);
        return Fstate;
    }
    std::vector<std::shared_ptr<IThumb>> thumbs() override {
        std::shared_lock l(Fmrew);
        // A copy of the list, so the caller can walk it while the run adds more.
        return {FThumbs.begin(), FThumbs.end()};
    }
    std::shared_ptr<IThumb> getthumb(int32_t index) override {
        std::shared_lock l(Fmrew);
        if (index < 0 || static_cast<size_t>(index) >= FThumbs.size()) return nullptr;
        return FThumbs[static_cast<size_t>(index)];
    }
    int32_t thumb_count() override {
        std::shared_lock l(Fmrew);
        return static_cast<int32_t>(FThumbs.size());
    }
    int32_t thumbs_total() override {
        std::shared_lock l(Fmrew);
        // Counts the images delivered in this run, also when keep_thumbnail is off and FThumbs
        // stays empty; thumb_count gives only those kept.
        return Fthumbs_total;
    }
    std::string uri() override {
        std::shared_lock l(Fmrew);
        return Furi;
    }
    std::shared_ptr<IThumberConverter> converter() override {
        std::shared_lock l(Fmrew);
        return Fconverter;
    }
    Tthumb_options options() override {
        std::shared_lock l(Fmrew);
        return Foptions;
    }
    void set_options(const Tthumb_options& opt) override {
        std::unique_lock l(Fmrew);
        // run copies the options when it begins, so a change after that does not reach the run in
        // progress.
        Foptions = opt;
    }
    void register_client(const std::shared_ptr<IThumberClient>& client) override {
        std::unique_lock l(Fmrew);
        // Held strongly until clear. A client that also holds the thumber forms a cycle with it,
        // which clear breaks.
        Fclient = client;
    }

    // Cuts the links to client, converter, ffmpeg, process and socket. They are moved out under
    // the lock and used after it, because callbacks such as client_disconnected take the same
    // lock. A second call finds them empty and does nothing more.
    void clear() override {
        std::shared_ptr<IThumberClient> client;
        std::shared_ptr<IThumberConverter> conv;
        std::shared_ptr<proc::IBinary> bin;
        std::shared_ptr<proc::IRunApp> run;
        std::shared_ptr<proc::INamedPipeServer> server;
        {
            std::unique_lock l(Fmrew);
            client = std::move(Fclient);
            conv = std::move(Fconverter);
            bin = std::move(Fffmpeg_binary);
            run = std::move(FRun);
            server = std::move(FpipeServer);
        }
        if (run) run->clear_sinks();
        drop_server(server);
        // Its end will not be heard: the turn goes to the next run.
        end_turn();
    }

    bool thumber_start() override {
        const void* key = nullptr;
        {
            std::unique_lock l(Fmrew);
            // Nothing sets the state back to idle, so a thumber can be started once. True means
            // that the run was accepted, not that it gives an image; the outcome comes through
            // OnThumberDone.
            if (Fstate != ethumber_state::thumber_idle) return false;
            if (!Fconverter || !Fconverter->sources_exist() || !Fffmpeg_binary || !Fffmpeg_binary->available()) {
                Fstate = ethumber_state::thumber_unavailable;
                return false;
            }
            Fstate = ethumber_state::thumber_fetching;
            // The task, as the list names the tasks in view.
            key = dynamic_cast<const void*>(Fconverter.get());
        }
        // The run starts in its turn; meanwhile the thumber holds nothing.
        TThumbnailTurns::process().ask(key, [weak = weak_from_this()] {
            auto self = weak.lock();
            return self && self->take_turn();
        });
        return true;
    }

    std::string last_error() override {
        std::shared_lock l(Fmrew);
        return Flast_error;
    }

    bool last_thumb(std::shared_ptr<IThumb>& thumb) override {
        std::shared_lock l(Fmrew);
        if (FThumbs.empty()) {
            thumb.reset();
            return false;
        }
        thumb = FThumbs.back();
        return true;
    }

    void add_thumb(const std::shared_ptr<IThumbPrivate>& thumb) override {
        if (!thumb) return;
        std::shared_ptr<IThumberClient> client;
        // Read before our lock is taken, as it uses the thumb's own lock.
        const bool loadable = thumb->bitmap_loadable();
        {
            std::unique_lock l(Fmrew);
            // A thumb that arrives once the run is over has nobody to go to.
            if (Fdone) {
                l.unlock();
                thumb->clear_thumber();
                return;
            }
            // The list and the count are separate: a thumb without an image can be kept but is not
            // counted, and one with an image is counted even when it is not kept.
            if (Foptions.keep_thumbnail) FThumbs.push_back(thumb);
            if (loadable) ++Fthumbs_total;
            client = Fclient;
        }
        if (client && loadable) {
            // The cache file is tried before the client hears of the thumb. For a thumb read from
            // the cache this does nothing, since its flag is already set.
            thumb->SaveToJson(nullptr);
            try {
                client->OnThumbAvailable(shared_from_this(), thumb);
            } catch (...) {
                // The link back to the thumber has to go on this path as well, or the cycle would
                // outlive the exception.
                thumb->clear_thumber();
                throw;
            }
        }
        thumb->clear_thumber();
    }

    bool find_thumb(int32_t frame_number, std::shared_ptr<IThumb>& thumb) override {
        std::shared_lock l(Fmrew);
        for (const auto& t : FThumbs) {
            if (t->frame_number() == frame_number) {
                thumb = t;
                return true;
            }
        }
        // The caller's pointer is emptied on a miss, so no earlier result is left in it.
        thumb.reset();
        return false;
    }

    // Socket data: PNG images out of ffmpeg's stream.
    void data_received(const std::shared_ptr<proc::INamedPipeConnection>&, base::TBytes& data) override {
        std::shared_ptr<proc::IPngDemuxer> demuxer;
        Tthumb_options opt;
        {
            std::shared_lock l(Fmrew);
            demuxer = FPng_demuxer;
            opt = Frun_options;
        }
        if (!demuxer) return;
        // The socket's blocks do not follow the images' borders: one block may complete no image
        // or several, so the loop takes out whatever is ready. The lock is free here because
        // add_thumb needs it.
        demuxer->push_data(data);
        proc::TPngTransportRecord rec;
        while (demuxer->have_png(rec, true)) {
            auto thumb = new_thumb(shared_from_this(), rec.index);
            thumb->set_options(opt);
            if (!thumb->set_png_data(rec)) {
                thumb->clear_thumber();
                break;
            }
            add_thumb(thumb);
        }
    }

    void server_started() override {}
    void server_stopped() override {}
    void client_connected(const std::shared_ptr<proc::INamedPipeConnection>&) override {}
    void client_disconnected(const std::shared_ptr<proc::INamedPipeConnection>&) override {
        // ffmpeg wrote its last image: let go of the socket.
        std::shared_ptr<proc::INamedPipeServer> server;
        {
            std::unique_lock l(Fmrew);
            // Moving the pointer out decides who stops the server: of this method, terminated and
            // clear, the first to come gets it and the others find null.
            server = std::move(FpipeServer);
        }
        drop_server(server);
    }

    void about_to_start(const std::shared_ptr<proc::IRunApp>&) override {}
    void started(const std::shared_ptr<proc::IRunApp>&) override {}
    void terminated(const std::shared_ptr<proc::IRunApp>& sender) override {
        std::shared_ptr<proc::INamedPipeServer> server;
        {
            std::unique_lock l(Fmrew);
            server = std::move(FpipeServer);
            if (FRun == sender) FRun.reset();  // the runner holds us, not the other way round
            // Only a timeout is put into words for the client; 1500 ms reads as 1.5 s. The limit
            // is that of the run's own copy of the options.
            if (sender && sender->Getterm_reason() == proc::termreason_timedout)
                Flast_error = base::translate_fmt("no answer from the engine within %.1f s",
                                                  {Frun_options.timeout_ms / 1000.0});
        }
        if (server) {
            // ffmpeg is gone, so its connection is either taken or still
            // queued: stopping takes a queued one, and the run is over only
            // once every connection has delivered all ffmpeg wrote and closed.
            server->stop(true);
            server->WaitUntilNoClient(0);
            drop_server(server);
        }
        // Last, because done settles the state from the number of images and add_thumb discards
        // whatever comes after it.
        done();
    }

    void stdout_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines&) override {}
    void stderr_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines& lines) override {
        std::unique_lock l(Fmrew);
        for (const auto& line : lines) {
            const size_t b = line.find_first_not_of(" \t\r\n");
            const size_t e = line.find_last_not_of(" \t\r\n");
            // Blanks are cut at both ends: in " ab" followed by a return, b is 1 and e is 2, so
            // two characters are kept. A blank line is stored as an empty string.
            FErrors.push_back(b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
        }
    }

private:
    void drop_server(const std::shared_ptr<proc::INamedPipeServer>& server) {
        if (!server) return;
        // Stopped while the sinks are still registered, so that data arriving during the stop
        // still reaches data_received.
        server->stop(true);
        server->register_server_sink(nullptr);
        server->register_data_sink(nullptr);
    }

    // The body of the run's thread. Each early exit goes through done, so that the turn is
    // returned and a registered client hears the end; once ffmpeg is launched, terminated does
    // this instead.
    void run() {
        Tthumb_options opt;
        std::shared_ptr<IThumberConverter> conv;
        std::shared_ptr<proc::IBinary> bin;
        std::shared_ptr<IThumberClient> client;
        std::string hash;
        {
            std::unique_lock l(Fmrew);
            // Everything the run needs is copied here, so a clear on another thread can empty the
            // members without pulling them from under it.
            opt = Foptions;
            FThumbs.clear();
            conv = Fconverter;
            bin = Fffmpeg_binary;
            hash = conv ? conv->hash() : std::string();
            opt.cache_path = thumb_cache_pattern(opt.cache_path, hash);
            Frun_options = opt;
            FRun.reset();
            FErrors.clear();
            Flast_error.clear();
            Fstate = ethumber_state::thumber_fetching;
            Fstdout_frame_num = 0;
            Fthumbs_total = 0;
            Fdone = false;
            client = Fclient;
        }
        if (client) client->OnThumberStart(shared_from_this());
        // Both are null when clear came while the thumber waited for its turn.
        if (!conv || !bin) return done();

        // Thumbs cached by an earlier run.
        bool complete = true;
        // ffmpeg is skipped only if all frames load: with max_nb 3 the records 0001, 0002 and 0003
        // must be there. The first one missing ends the search.
        for (int32_t n = 1; n <= opt.max_nb; ++n) {
            auto thumb = new_thumb(shared_from_this(), n);
            thumb->set_options(opt);
            if (!thumb->load_cache()) {
                thumb->clear_thumber();
                complete = false;
                break;
            }
            add_thumb(thumb);
        }
        if (complete) return done();

        std::vector<std::string> args = {bin->fq_path(), "-y"};
        // The start seeks the input: as an output option it would cut the
        // frames after the thumbnail filter picked one, and the pick of a
        // short or even source could fall before the start and be dropped.
        const auto start = thumb_start_args(opt, conv->source_duration());
        args.insert(args.end(), start.begin(), start.end());
        const auto input = conv->input_args();
        args.insert(args.end(), input.begin(), input.end());
        for (const char* a : {"-threads", "1", "-hide_banner"}) args.emplace_back(a);
        const auto filter = thumb_filter_args(opt, conv->source_duration(), conv->picture_colour());
        args.insert(args.end(), filter.begin(), filter.end());

        // The images come back through a socket of our own (the only way
        // offered here; numbered PNG files are not).
        // The socket is named after the hash and made unique to this run: the
        // same source may be thumbnailed by another thumber or another
        // instance of the program at the same time.
        auto server = proc::new_named_pipe_server(run_socket_name(hash), kPipeInstances, kPipeInitialBuffer);
        // The sinks and limits are set before the start, so that no connection can arrive unheard.
        // One connection is enough, as ffmpeg is the only writer.
        server->register_server_sink(shared_from_this());
        server->register_data_sink(shared_from_this());
        server->set_buffer_size(kPipeBuffer);
        server->set_connect_timeout(kPipeConnectTimeoutMs);
        server->set_direction(proc::pipedirection_inbound);
        server->set_max_total_connections(1);
        {
            std::unique_lock l(Fmrew);
            FPng_demuxer = proc::new_png_demuxer();
            // Published before the start, so that clear can find the server and stop it.
            FpipeServer = server;
        }
        if (!server->start(true)) {
            {
                std::unique_lock l(Fmrew);
                // Another thread may have taken the pointer already; only our own server is
                // removed.
                if (FpipeServer == server) FpipeServer.reset();
            }
            drop_server(server);
            return done();
        }
        // image2pipe writes the PNG images one after another into a single output, here the
        // socket's path, which ffmpeg expects as the last argument.
        for (const char* a : {"-f", "image2pipe", "-vcodec", "png"}) args.emplace_back(a);
        args.push_back(server->path());

        std::shared_ptr<proc::IRunApp> app;
        {
            std::unique_lock l(Fmrew);
            FRun = proc::new_run_app(args);
            // The local copy stays valid when clear moves FRun away during the setup below.
            app = FRun;
        }
        app->Setrecord_stdout(false);
        app->Setrecord_stderr(false);
        app->Setline_split(true);
        app->Setrun_timeout(opt.timeout_ms);
        // The sink has to be in place before run, as the end of the process is reported through
        // it.
        app->register_sink(shared_from_this());
        app->run(true);
    }

    void done() {
        std::shared_ptr<IThumberClient> client;
        {
            std::unique_lock l(Fmrew);
            // Several paths can lead here; the first one ends the run and the client hears of it
            // once.
            if (Fdone) return;
            Fdone = true;
            // Judged by the count, not by FThumbs, which stays empty when thumbnails are not kept.
            Fstate = Fthumbs_total > 0 ? ethumber_state::thumber_available_done : ethumber_state::thumber_unavailable;
            client = Fclient;
        }
        // The turn is returned before the client is called, so slow work in OnThumberDone does not
        // hold up the next run.
        end_turn();
        if (client) client->OnThumberDone(shared_from_this());
    }

    // The run's turn has come: its thread starts. False (no turn taken)
    // when no thread can be had: the run ends without a thumb.
    bool take_turn() {
        {
            std::unique_lock l(Fmrew);
            // Set before the thread exists, as a short run could otherwise reach end_turn with no
            // turn marked and never return it. The lock is held until Fthread is assigned, and run
            // waits for it at its first step.
            Fturn = true;
            try {
                // The thread's own reference keeps the thumber alive until run returns, even if
                // every other owner lets go.
                Fthread = proc::TRegisteredThread([self = shared_from_this()] { self->run(); },
                                                  proc::TThreadExit::leave_running);
                return true;
            } catch (const std::system_error&) {
                // The false returned below already makes TThumbnailTurns reuse the turn. Were this
                // left true, done would give the same turn back a second time.
                Fturn = false;
                Flast_error = platform::errno_text(EAGAIN);
            }
        }
        done();
        return false;
    }
    // Gives the run's turn back once (its end, or its clear).
    void end_turn() {
        {
            std::unique_lock l(Fmrew);
            // Tested and cleared under one lock, so done and clear can both come here and only one
            // returns the turn. A second return would lower the count of runs too far and let more
            // than the limit go at once.
            if (!Fturn) return;
            Fturn = false;
        }
        // Called without the lock, as it may start another thumber's run on this thread.
        TThumbnailTurns::process().give_back();
    }

    std::shared_mutex Fmrew;
    std::shared_ptr<proc::IBinary> Fffmpeg_binary;
    std::shared_ptr<IThumberClient> Fclient;
    Tthumb_options Foptions;
    Tthumb_options Frun_options;  // the run's copy, with its cache pattern
    ethumber_state Fstate = ethumber_state::thumber_idle;
    std::shared_ptr<IThumberConverter> Fconverter;
    std::string Furi;
    std::shared_ptr<proc::IRunApp> FRun;
    std::vector<std::string> FErrors;
    std::string Flast_error;
    // Made anew for each launch of ffmpeg, so no partial image of an earlier stream is carried
    // over.
    std::shared_ptr<proc::IPngDemuxer> FPng_demuxer;
    int32_t Fthumbs_total = 0;
    int32_t Fstdout_frame_num = 0;
    std::vector<std::shared_ptr<IThumbPrivate>> FThumbs;
    // Null before the launch and again once somebody has taken the server to stop it.
    std::shared_ptr<proc::INamedPipeServer> FpipeServer;
    // Set once by done; from then on add_thumb turns thumbs away.
    bool Fdone = false;
    bool Fturn = false;  // holds one of the process's thumbnail turns (TThumbnailTurns)
    proc::TRegisteredThread Fthread;
};

}  // namespace

std::shared_ptr<IThumber> new_thumber(const std::shared_ptr<IThumberConverter>& converter,
                                      const std::shared_ptr<proc::IBinary>& ffmpeg) {
    return std::make_shared<TThumber>(converter, ffmpeg);
}

std::shared_ptr<IThumbPrivate> new_thumb(const std::shared_ptr<IThumberPrivate>& thumber, int32_t frame_number) {
    return std::make_shared<TThumb>(thumber, frame_number);
}

}  // namespace orvid::engine
