// src/engine/bd_parser.cpp
#include "engine/bd_parser.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "engine/engine_preparation.h"
#include "log/object_with_log.h"
#include "proc/run_app.h"

namespace orvid::engine {

namespace {

using S = EFFmpegBdparserState;
using R = EFFMpegBdParserResult;

// One object covers one disc. start_parsing moves it to the analysing state and hands ffprobe to a
// runner, which later calls terminated with the recorded log. Fmrew guards the source, the
// playlists, the callback and the self reference; state and result are atomics, so both can be
// polled without waiting for the lock.
class Tffmpeg_bd_parser final : public log::TInterfacedObjectWithLog,
                                public IFFmpeg_bd_parser,
                                public proc::IAppStartStopSink,
                                public std::enable_shared_from_this<Tffmpeg_bd_parser> {
public:
    // ffprobe: the executable to run; engine_ffprobe: take the engine's
    // executable as it stands when the analysis starts.
    Tffmpeg_bd_parser(const TMedia_source& source, std::shared_ptr<proc::IBinary> ffprobe, bool engine_ffprobe,
                      uint32_t timeout_ms)
        : Nmsource(source), Fffprobe(std::move(ffprobe)), Fengine_ffprobe(engine_ffprobe), Ftimeout_ms(timeout_ms) {
        const bool bd = source.source_type == eMediaSourceType::media_source_bluray;
        Fstate = bd ? S::ffbdparser_ready : S::ffbdparser_done;
        Fresult = bd ? R::ffbdparser_not_analysed : R::ffbdparser_not_bd;
    }

    std::string log_class_name() const override { return "Tffmpeg_bd_parser"; }

    EFFmpegBdparserState state() override { return Fstate.load(); }
    EFFMpegBdParserResult result() override { return Fresult.load(); }

    TMedia_source source() override {
        std::shared_lock lock(Fmrew);
        return Nmsource;
    }

    bool prepare(const std::string& any_path) override {
        std::unique_lock lock(Fmrew);
        const S st = Fstate.load();
        if (st == S::ffbdparser_unprepared || st == S::ffbdparser_ready) {
            TMedia_source src;
            if (src.init_type(any_path) && src.source_type == eMediaSourceType::media_source_bluray) {
                // src is a fresh object, so the title already held has to be carried over before
                // the old source is replaced.
                src.display_title = Nmsource.display_title;
                Nmsource = src;
                Fstate = S::ffbdparser_ready;
                Fresult = R::ffbdparser_not_analysed;
                return true;
            }
        }
        Fstate = S::ffbdparser_done;
        Fresult = R::ffbdparser_not_bd;
        return false;
    }

    void start_parsing(TFFmpegBdParserCallback aCb, const std::shared_ptr<proc::IRunQueue>& aQueue) override {
        std::vector<std::string> args;
        {
            std::unique_lock lock(Fmrew);
            // Relies on the order of the enumerators: unprepared and ready come before analyse and
            // done. The test and the change to analyse happen under one exclusive lock, so of two
            // simultaneous starts only one goes on.
            if (Fstate.load() > S::ffbdparser_ready) return;
            if (Fengine_ffprobe) Fffprobe = engine_ffprobe();
            if (!Fffprobe || !Fffprobe->available()) {
                // Nothing has been stored yet at this point, so the callback is simply dropped and
                // a later start_parsing can try again.
                Fstate = S::ffbdparser_unprepared;
                return;
            }
            Fstate = S::ffbdparser_analyse;
            Fcallback = std::move(aCb);
            // A deliberate cycle: the object owns itself until terminated moves this reference
            // out. Without it, a caller dropping its pointer could destroy the parser in the
            // middle of a scan.
            Fself = shared_from_this();
            // Built under the lock because it reads Nmsource; from here on only the local copy is
            // used.
            args = bd_probe_args(Fffprobe->fq_path(), Nmsource);
        }
        // The lock is released before the run is launched. terminated takes the same non-recursive
        // mutex, so a runner reporting back before run returns would otherwise deadlock.
        auto run = proc::new_run_app(args);
        run->Setrecord_stdout(true);
        run->Setrecord_stderr(true);
        run->Setstderr_to_stdout(true);
        run->Setline_split(true);
        run->Setrun_timeout(Ftimeout_ms);
        run->register_sinks(nullptr, shared_from_this());
        AddLog(log::LK_VERBOSE, "Blu-ray scan: " + proc::args_to_command_line(args));
        if (aQueue) {
            // The job is queued before the queue is enabled, so it is already there when the queue
            // begins to work.
            aQueue->queue_job(run, this, {}, 0, {}, true);
            aQueue->Setenabled(true);
        } else if (!run->run(true)) {
            std::unique_lock lock(Fmrew);
            Fself.reset();
        }
    }

    EFFMpegBdParserResult get_playlists(std::vector<TBDPlaylistEntry>& playlists) override {
        // terminated writes the playlists and the result under the exclusive lock, so the copy and
        // the returned result belong to the same analysis.
        std::shared_lock lock(Fmrew);
        playlists = Fplaylists;
        return Fresult.load();
    }

    void about_to_start(const std::shared_ptr<proc::IRunApp>&) override {}
    void started(const std::shared_ptr<proc::IRunApp>&) override {}

    void terminated(const std::shared_ptr<proc::IRunApp>& sender) override {
        // ffprobe logs on its standard error, which the runner merges into
        // the recorded output; taking the error record as well would count
        // every playlist twice (and make one episode-long playlist a set of
        // episodes).
        const std::vector<std::string> lines = sender->getstdout_rec();
        std::vector<TBDPlaylistEntry> playlists;
        R res = bd_analyse_log(lines, playlists);
        // A time-out overrides whatever the analysis concluded, even when the partial log already
        // looked like a movie or a set of episodes.
        if (sender->Getterm_reason() == proc::termreason_timedout) {
            // What a hung scan logged is not the whole disc.
            playlists.clear();
            res = R::ffbdparser_damaged;
            AddLog(log::LK_ERROR, "Blu-ray scan stopped: no answer from the engine within %.1f s",
                   {Ftimeout_ms / 1000.0});
        }
        TFFmpegBdParserCallback cb;
        std::shared_ptr<Tffmpeg_bd_parser> self;
        {
            std::unique_lock lock(Fmrew);
            Fplaylists = std::move(playlists);
            Fresult = res;
            // Set after the result, so a thread that polls the state and sees done also reads the
            // final result.
            Fstate = S::ffbdparser_done;
            cb = std::move(Fcallback);
            // A moved-from std::function has an unspecified value, so it is emptied explicitly to
            // let go of whatever the callback captured.
            Fcallback = nullptr;
            self = std::move(Fself);
        }
        // self keeps the parser alive until the callback has returned. Fself can already be empty
        // here, in which case a new reference is taken.
        if (!self) self = shared_from_this();
        // Called outside the lock so that the callback can use get_playlists or source, which lock
        // the same mutex.
        if (cb) cb(self);
    }

private:
    std::shared_mutex Fmrew;
    TMedia_source Nmsource;
    std::shared_ptr<proc::IBinary> Fffprobe;
    const bool Fengine_ffprobe;
    const uint32_t Ftimeout_ms;
    std::atomic<R> Fresult{R::ffbdparser_not_analysed};
    std::atomic<S> Fstate{S::ffbdparser_unprepared};
    std::vector<TBDPlaylistEntry> Fplaylists;
    TFFmpegBdParserCallback Fcallback;
    // The reference kept while an analysis is under way.
    std::shared_ptr<Tffmpeg_bd_parser> Fself;
};

}  // namespace

std::shared_ptr<IFFmpeg_bd_parser> new_bd_parser(const TMedia_source& source,
                                                 const std::shared_ptr<proc::IBinary>& ffprobe, uint32_t timeout_ms) {
    return std::make_shared<Tffmpeg_bd_parser>(source, ffprobe, false, timeout_ms);
}

std::shared_ptr<IFFmpeg_bd_parser> new_bd_parser(const TMedia_source& source, uint32_t timeout_ms) {
    // No executable is stored yet; the true flag makes start_parsing fetch the engine's one at
    // that moment.
    return std::make_shared<Tffmpeg_bd_parser>(source, nullptr, true, timeout_ms);
}

}  // namespace orvid::engine
