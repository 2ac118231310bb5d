// src/engine/engine_preparation.cpp
// The engine executables and the repository's preparation thread: working
// folder, executables, capability queries, encoder tests, cached tasks.
#include "engine/engine_preparation.h"
#include "engine/left_working_file.h"
#include "proc/program_end.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "engine/colour_conversion.h"
#include "engine/conversion_repository.h"
#include "engine/drive_looks.h"
#include "engine/task_finalize.h"
#include "engine/working_folder_names.h"
#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_binaries.h"
#include "fs/dir_walk.h"
#include "fs/known_folders.h"
#include "fs/left_temporaries.h"
#include "fs/mount_points.h"
#include "fs/path_text.h"
#include "fs/writability.h"
#include "proc/instance_records.h"
#include "proc/run_app.h"

namespace orvid::engine {

// ---- engine executables -----------------------------------------------------------

namespace {

struct EngineBinaries {
    std::mutex lock;
    std::shared_ptr<proc::IBinary> ffmpeg;
    std::shared_ptr<proc::IBinary> ffprobe;
    std::string path;
};

EngineBinaries& engine_binaries() {
    static EngineBinaries* b = new EngineBinaries;  // lives to the end; released by release_engine_binaries
    return *b;
}

}  // namespace

bool set_engine_path(const std::string& folder, bool force) {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    const bool changed = force || folder != b.path;
    const bool remake_ffmpeg = changed || !b.ffmpeg || !b.ffmpeg->available();
    const bool remake_ffprobe = changed || !b.ffprobe || !b.ffprobe->available();
    // Each locator runs its program once to read the version; the two run
    // side by side (a start of these programs costs far more than its work).
    std::shared_ptr<proc::IBinary> probe_bin;
    bool probe_ok = false;
    std::future<void> probe_search;
    if (remake_ffprobe)
        probe_search = std::async(std::launch::async,
                                  [&] { probe_ok = ffmpeg::new_ffprobe_binary(probe_bin, folder, fs::KF_COMMON_APPDATA); });
    if (remake_ffmpeg) {
        b.path = folder;
        std::shared_ptr<proc::IBinary> bin;
        const bool ok = ffmpeg::new_ffmpeg_binary(bin, folder, fs::KF_COMMON_APPDATA);
        b.ffmpeg = bin;
        if (!ok) {
            if (probe_search.valid()) probe_search.get();
            return false;  // ffprobe left as it was
        }
    }
    if (remake_ffprobe) {
        probe_search.get();
        b.path = folder;
        b.ffprobe = probe_bin;
        if (!probe_ok) return false;
    }
    return true;
}

bool get_engine_binaries(std::vector<std::shared_ptr<proc::IBinary>>& binaries) {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    binaries = {b.ffmpeg, b.ffprobe};
    return b.ffmpeg && b.ffprobe && b.ffmpeg->available() && b.ffprobe->available();
}

std::shared_ptr<proc::IBinary> engine_ffmpeg() {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    return b.ffmpeg;
}

std::shared_ptr<proc::IBinary> engine_ffprobe() {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    return b.ffprobe;
}

std::string engine_path() {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    return b.path;
}

void release_engine_binaries() {
    auto& b = engine_binaries();
    std::lock_guard g(b.lock);
    b.ffmpeg.reset();
    b.ffprobe.reset();
    b.path.clear();
}

namespace {

std::shared_ptr<proc::IRunApp> make_engine_query(const std::shared_ptr<proc::IBinary>& bin,
                                                 const std::vector<std::string>& args, uint32_t timeout_ms) {
    if (!bin) return nullptr;
    const std::string exe = bin->fq_path();
    if (exe.empty()) return nullptr;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::new_run_app(argv);
    run->Setends_with_program(true);  // the program does not wait for a query when it ends
    run->Setrecord_stdout(true);
    run->Setrecord_stderr(true);
    run->Setline_split(true);
    run->Setrun_timeout(timeout_ms);
    return run;
}

}  // namespace

bool run_engine_query(const std::shared_ptr<proc::IBinary>& bin, const std::vector<std::string>& args,
                      std::vector<std::string>& lines, uint32_t timeout_ms) {
    lines.clear();
    auto run = make_engine_query(bin, args, timeout_ms);
    if (!run) return false;
    const bool ok = run->run(false);
    lines = run->getstdout_rec();
    return ok;
}

std::shared_ptr<proc::IRunApp> start_engine_query(const std::shared_ptr<proc::IBinary>& bin,
                                                  const std::vector<std::string>& args, uint32_t timeout_ms) {
    auto run = make_engine_query(bin, args, timeout_ms);
    if (run) run->run(true);
    return run;
}

namespace {

// Hands each piece of standard output on; standard error goes nowhere.
class TStreamedOutput final : public proc::IAppStdHandleSink {
public:
    explicit TStreamedOutput(std::function<void(std::string_view)> f) : on_output_(std::move(f)) {}
    void stdout_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines& pieces) override {
        for (const auto& p : pieces) on_output_(p);
    }
    void stderr_lines(const std::shared_ptr<proc::IRunApp>&, const proc::TLines&) override {}

private:
    std::function<void(std::string_view)> on_output_;
};

}  // namespace

std::shared_ptr<proc::IRunApp> start_engine_stream(const std::shared_ptr<proc::IBinary>& bin,
                                                   const std::vector<std::string>& args, uint32_t timeout_ms,
                                                   std::function<void(std::string_view)> on_output) {
    auto run = make_engine_query(bin, args, timeout_ms);
    if (!run) return nullptr;
    // Read as it comes, uncut (each read is one piece), kept nowhere; the
    // messages on standard error would break the listing's lines.
    run->Setrecord_stdout(false);
    run->Setrecord_stderr(false);
    run->Setstderr_to_stdout(false);
    run->Setline_split(false);
    run->register_sinks(std::make_shared<TStreamedOutput>(std::move(on_output)), nullptr);
    run->run(true);
    return run;
}

bool finish_engine_query(const std::shared_ptr<proc::IRunApp>& run, std::vector<std::string>& lines) {
    lines.clear();
    if (!run) return false;
    int64_t id = 0, tag = 0;
    proc::ERunAppTerminationReason reason = proc::termreason_none;
    uint32_t code = 0;
    run->WaitAppStop(id, tag, reason, code);
    lines = run->getstdout_rec();
    return reason == proc::termreason_exited && code == 0;
}

// ---- the preparation thread ---------------------------------------------------------

namespace {

// The status of test_folder_writable for a volume with too little space.
constexpr uint8_t kWriteTestNoSpace = 4;

// A size for people: "16 MB", "15.9 MB", "0.50 MB" (megabytes of 2^20 bytes).
std::string size_text(int64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1048576.0;
    if (bytes < 1048576) return base::format("%.2f %s", {mb, base::translate("MB")});
    if (bytes % 1048576 == 0) return base::format("%d %s", {bytes / 1048576, base::translate("MB")});
    // Never rounded up to the figure needed.
    return base::format("%.1f %s", {std::floor(mb * 10) / 10, base::translate("MB")});
}

}  // namespace

bool Tffmpeg_conversion_repo::prepare_start() {
    {
        std::unique_lock lk(Fmrew);
        switch (Fprepare_state) {
        case ffprepare_unprepared:
        case ffprepare_failed:
            // Decided and entered under the lock: a second caller sees a run.
            Fprepare_state = ffprepare_check_binaries;
            break;
        case ffprepare_shutdown:
            return false;
        default:
            return true;
        }
    }
    set_prepare_state(ffprepare_check_binaries, base::translate("Check engine binaries"));
    start_owned_thread([this] { run_preparation(); });
    return true;
}

void Tffmpeg_conversion_repo::run_preparation() {
    try {
        prepare_steps();
    } catch (const std::exception& e) {
        AddLog(log::LK_EXCEPTION, "Engine preparation failed: %s", {std::string(e.what())});
        set_prepare_state(ffprepare_failed, base::translate_fmt("Engine preparation failed: %s", {std::string(e.what())}));
    } catch (...) {
        AddLog(log::LK_EXCEPTION, "Engine preparation failed");
        set_prepare_state(ffprepare_failed, base::translate("Engine preparation failed"));
    }
}

void Tffmpeg_conversion_repo::prepare_steps() {
    const std::string folder = Fconfig.engine_folder ? Fconfig.engine_folder() : std::string();

    std::string work = working_folder();
    std::string why;
    const uint8_t writable = fs::test_folder_writable(work, kWorkingFolderNeededBytes, nullptr, &why);
    if (writable == kWriteTestNoSpace) {
        // Writable, but too full to hold the engine's files: say so, with
        // the figures, rather than blame the access rights.
        uint64_t free_bytes = 0;
        int err = 0;
        fs::free_space_at(working_folder(), free_bytes, err);
        const std::string free_text = size_text(static_cast<int64_t>(free_bytes));
        const std::string needed_text = size_text(kWorkingFolderNeededBytes);
        log::ILogEventPtr le;
        if (AddLog(le, log::LK_ERROR, "Not enough free space in the working folder") && le) {
            le->AddLogText("folder: \"%s\"", {working_folder()});
            le->AddLogText("free: %s (%d bytes)", {free_text, static_cast<int64_t>(free_bytes)});
            le->AddLogText("needed: %s (%d bytes)", {needed_text, kWorkingFolderNeededBytes});
            le->commit();
        }
        set_prepare_state(ffprepare_failed,
                          base::translate_fmt("Not enough free space in the working folder \"%s\": %s free, %s needed",
                                              {working_folder(), free_text, needed_text}));
        return;
    }
    if (writable != 0) {
        log::ILogEventPtr le;
        if (AddLog(le, log::LK_ERROR, "Unable to obtain write access to the working folder") && le) {
            le->AddLogText("folder: \"%s\"", {working_folder()});
            le->AddLogText("reason: %s", {why});
            le->commit();
        }
        set_prepare_state(ffprepare_failed, base::translate("Working folder is either not available or can't be written"));
        return;
    }

    const bool binaries = set_engine_path(folder, false);
    // Version queries cut short by the program's end judge nothing.
    if (proc::program_end_signalled()) return;
    if (!binaries) {
        log::ILogEventPtr le;
        if (AddLog(le, log::LK_ERROR, "FFmpeg and/or FFprobe are not available") && le) {
            if (auto ff = engine_ffmpeg()) {
                le->AddLogText("FFmpeg path: %s", {ff->fq_path()});
                le->AddLogText("FFmpeg version: %s", {ff->version()});
            } else {
                le->AddLogText("FFmpeg was not found");
            }
            if (auto fp = engine_ffprobe()) {
                le->AddLogText("FFprobe path: %s", {fp->fq_path()});
                le->AddLogText("FFprobe version: %s", {fp->version()});
            } else {
                le->AddLogText("FFprobe was not found");
            }
            le->commit();
        }
        set_prepare_state(ffprepare_failed, base::translate("Engine binaries not found"));
        return;
    }

    {
        auto ff = engine_ffmpeg();
        auto fp = engine_ffprobe();
        if (!ff || !fp) {
            // The binaries were let go meanwhile: the program is closing.
            set_prepare_state(ffprepare_failed, base::translate("Engine binaries not found"));
            return;
        }
        log::ILogEventPtr le;
        if (AddLog(le, log::LK_VERBOSE, "FFmpeg path: %s", {ff->fq_path()}) && le) {
            le->AddLogText("version: %s", {ff->version()});
            le->commit();
        }
        le.reset();
        if (AddLog(le, log::LK_VERBOSE, "FFprobe path: %s", {fp->fq_path()}) && le) {
            le->AddLogText("version: %s", {fp->version()});
            le->commit();
        }
    }

    // The listings do not depend on one another: all six programs start now
    // and run side by side (each start of ffmpeg costs far more than its
    // listing), and each step below takes its answer in the usual order.
    const std::vector<std::string> probe_args = ffprobe_versions_args();
    Fprobe_fetched = false;
    {
        std::lock_guard g(Fqueries_lock);
        Fpending_queries.clear();
        for (const char* q : {"-buildconf", "-formats", "-codecs", "-encoders", "-filters", "-bsfs"})
            Fpending_queries[q] = start_engine_query(engine_ffmpeg(), {"-hide_banner", q}, kEngineQueryTimeoutMs);
        Fpending_queries["ffprobe"] = start_engine_query(engine_ffprobe(), probe_args, kEngineQueryTimeoutMs);
    }
    struct Drain {  // no runner outlives the preparation unwaited
        Tffmpeg_conversion_repo& repo;
        ~Drain() {
            std::map<std::string, std::shared_ptr<proc::IRunApp>> q;
            {
                std::lock_guard g(repo.Fqueries_lock);
                q.swap(repo.Fpending_queries);
            }
            std::vector<std::string> lines;
            for (auto& [k, r] : q) finish_engine_query(r, lines);
        }
    } drain{*this};

    // The encoder catalogue reads its cache of test results now, beside the
    // listings: checking that the cache is this ffmpeg's starts ffmpeg once
    // more. Joined before the encoder step, which uses the catalogue.
    // It is one of the records of an instance: an instance that ends may
    // still write it (an encoder test its end cut short), so it is read
    // once the records are this start's (proc/instance_records.h).
    auto catalogue_load = std::async(std::launch::async, [this, work, ff = engine_ffmpeg()] {
        proc::await_instance_records(kEndedInstanceRecordsWait, [this] { return closing_start(); });
        auto catalogue = ffmpeg::get_encoder_dictionary();
        catalogue->set_working_directory(work);
        catalogue->set_ffmpeg_binary(ff);
    });
    struct Join {
        std::future<void>& f;
        ~Join() {
            if (f.valid()) f.wait();
        }
    } join_catalogue{catalogue_load};

    // Each step goes on whatever the previous one found; a shut-down engine
    // stops at the next step.
    if (!set_prepare_state(ffprepare_check_ffmpeg, base::translate("Check engine build configuration"))) return;
    check_build_configuration();
    if (!set_prepare_state(ffprepare_check_ffmpeg, base::translate("Check engine output formats"))) return;
    check_formats();
    if (!set_prepare_state(ffprepare_check_ffmpeg, base::translate("Check engine decoders"))) return;
    check_codecs();
    if (!set_prepare_state(ffprepare_check_ffmpeg, base::translate("Check engine encoders"))) return;
    catalogue_load.get();
    // A cache that was there but could not be used (refused, damaged) is
    // told once: its encoders are tested again.
    if (const std::string problem = ffmpeg::get_encoder_dictionary()->take_json_load_problem(); !problem.empty())
        AddLog(log::LK_WARNING, "%s", {problem});
    check_encoders();
    notify_codec_list();
    if (!set_prepare_state(ffprepare_check_ffmpeg, base::translate("Check engine filters"))) return;
    check_filters();
    check_bitstream_filters();
    // Nothing of the listings may run beside the encoder tests (it would
    // slow the speeds they measure).
    query_lines("ffprobe", engine_ffprobe(), probe_args, Fprobe_lines_ok, Fprobe_lines);
    Fprobe_fetched = true;
    if (!set_prepare_state(ffprepare_check_codecs, base::translate("Check available encoders"))) return;
    run_encoder_tests();
    if (!set_prepare_state(ffprepare_check_ffprobe, base::translate("Check probe engine"))) return;
    check_ffprobe();
    if (!set_prepare_state(ffprepare_load_cache, base::translate("load encoding tasks"))) return;
    load_cached_tasks();
    set_prepare_state(ffprepare_ok, base::translate("SUCCESS: Conversion engine ready"));
}

// ---- capability queries ---------------------------------------------------------------

void Tffmpeg_conversion_repo::query_lines(const std::string& key, const std::shared_ptr<proc::IBinary>& bin,
                                          const std::vector<std::string>& args, bool& ok,
                                          std::vector<std::string>& lines) {
    std::shared_ptr<proc::IRunApp> run;
    bool pending = false;
    {
        std::lock_guard g(Fqueries_lock);
        auto it = Fpending_queries.find(key);
        if (it != Fpending_queries.end()) {
            pending = true;
            run = it->second;
        }
    }
    if (pending) {
        // Stays in the table while it is waited for, so that shut-down can
        // kill it.
        ok = finish_engine_query(run, lines);
        std::lock_guard g(Fqueries_lock);
        Fpending_queries.erase(key);
    } else {
        ok = run_engine_query(bin, args, lines, kEngineQueryTimeoutMs);
    }
}

void Tffmpeg_conversion_repo::check_build_configuration() {
    std::vector<std::string> lines, conf;
    bool ok = false;
    query_lines("-buildconf", engine_ffmpeg(), {"-hide_banner", "-buildconf"}, ok, lines);
    if (ok)
        conf = parse_buildconf_lines(lines);
    std::unique_lock lk(Fmrew);
    Fbuildconf = std::move(conf);
}

void Tffmpeg_conversion_repo::check_formats() {
    std::vector<std::string> lines;
    Tffmpeg_formats f;
    bool ok = false;
    query_lines("-formats", engine_ffmpeg(), {"-hide_banner", "-formats"}, ok, lines);
    if (ok)
        f = parse_format_lines(lines);
    std::unique_lock lk(Fmrew);
    Fformats = std::move(f);
}

void Tffmpeg_conversion_repo::check_codecs() {
    std::vector<std::string> lines;
    Tffmpeg_codecs c;
    bool ok = false;
    query_lines("-codecs", engine_ffmpeg(), {"-hide_banner", "-codecs"}, ok, lines);
    if (ok)
        c = parse_codec_lines(lines);
    std::unique_lock lk(Fmrew);
    Fcodecs = std::move(c);
}

void Tffmpeg_conversion_repo::check_encoders() {
    auto catalogue = ffmpeg::get_encoder_dictionary();
    catalogue->set_working_directory(working_folder());
    catalogue->set_ffmpeg_binary(engine_ffmpeg());

    std::vector<std::string> lines;
    Tffmpeg_encoders found;
    bool ok = false;
    query_lines("-encoders", engine_ffmpeg(), {"-hide_banner", "-encoders"}, ok, lines);
    // A listing cut short by the program's end says nothing of the encoders.
    if (proc::program_end_signalled()) return;
    if (ok) {
        for (auto& e : parse_encoder_lines(lines)) {
            catalogue->mark_available(e.name);
            found[e.name] = std::move(e);
        }
    }

    for (const auto& enc : catalogue->all_encoders()) {
        if (!enc->is_available()) {
            AddLog(log::LK_WARNING, "Unavailable encoder: %s", {enc->long_name()});
        } else if (enc->is_working()) {
            log::ILogEventPtr le;
            if (AddLog(le, log::LK_INFO, "Available encoder: %s", {enc->long_name()}) && le) {
                le->AddLogText("Estimated speed: x%.2f", {static_cast<double>(enc->speed())});
                le->commit();
            }
        } else {
            AddLog(log::LK_WARNING, "Unsupported encoder: %s", {enc->long_name()});
        }
    }

    std::unique_lock lk(Fmrew);
    Fencoders = std::move(found);
}

void Tffmpeg_conversion_repo::check_filters() {
    std::vector<std::string> lines, names;
    bool ok = false;
    query_lines("-filters", engine_ffmpeg(), {"-hide_banner", "-filters"}, ok, lines);
    if (ok) names = parse_filter_lines(lines);
    // An engine built without the tone-mapping filters still converts HDR,
    // only without tone mapping; the tasks say so where it happens.
    if (!can_tone_map_with(names)) AddLog(log::LK_WARNING, "The engine cannot tone-map HDR video: no zscale or tonemap filter");
    std::unique_lock lk(Fmrew);
    Ffilters = std::move(names);
}

void Tffmpeg_conversion_repo::check_bitstream_filters() {
    std::vector<std::string> lines;
    bool ok = false;
    query_lines("-bsfs", engine_ffmpeg(), {"-hide_banner", "-bsfs"}, ok, lines);
    if (!ok) return;
    std::vector<std::string> add;
    parse_bsf_lines(lines, add);
    std::unique_lock lk(Fmrew);
    Fbsfs.insert(Fbsfs.end(), add.begin(), add.end());
}

void Tffmpeg_conversion_repo::check_ffprobe() {
    if (!Fprobe_fetched) {
        query_lines("ffprobe", engine_ffprobe(), ffprobe_versions_args(), Fprobe_lines_ok, Fprobe_lines);
    }
    Fprobe_fetched = false;
    std::vector<std::string> lines;
    lines.swap(Fprobe_lines);
    if (!Fprobe_lines_ok) return;
    Tffprobe_capabilities caps = parse_ffprobe_versions(lines);
    std::unique_lock lk(Fmrew);
    if (caps.have_version) Fsoftware_version = std::move(caps.version);
    if (!caps.libraries.empty()) Flibraries = std::move(caps.libraries);
    if (!caps.pixel_formats.empty()) Fpixel_formats = std::move(caps.pixel_formats);
}

// ---- encoder tests -------------------------------------------------------------------------

void Tffmpeg_conversion_repo::run_encoder_tests() {
    if (!engine_ffmpeg()) return;
    // One list of tests at a time: the test window may be testing one encoder.
    std::lock_guard tests_lock(ffmpeg::encoder_tests_mutex());
    auto catalogue = ffmpeg::get_encoder_dictionary();
    catalogue->set_working_directory(working_folder());
    std::vector<ffmpeg::TffmpegTestRun> tests;
    if (catalogue->prepare_tests("", tests, false) <= 0) return;
    std::stable_sort(tests.begin(), tests.end(), ffmpeg::new_test_run_comparer());

    notify_tests_list(tests, true);
    // Closing the engine kills the test that runs and gives up the others:
    // none of them is stored as failed, the next start tests them again.
    auto closing = [this] { return prepare_state() == ffprepare_shutdown || proc::program_end_signalled(); };
    auto abandon_from = [&](size_t first) {
        for (size_t k = first; k < tests.size(); ++k)
            if (tests[k].encoder) tests[k].encoder->test_abandon(tests[k]);
    };
    try {
        for (size_t i = 0; i < tests.size(); ++i) {
            auto& test = tests[i];
            if (!set_prepare_state(ffprepare_check_codecs, test.test_item.description())) {
                abandon_from(i);
                break;
            }
            notify_test(test, true);
            bool killed = false;
            try {
                if (test.runapp) {
                    // Never an unbounded test: a hung encoder must not hold
                    // the preparation for ever.
                    const uint32_t t = test.runapp->Getrun_timeout();
                    if (t == 0 || t == proc::kInfiniteTimeout) test.runapp->Setrun_timeout(ffmpeg::kEncoderTestTimeoutMs);
                    {
                        std::lock_guard g(Ftest_run_lock);
                        killed = closing();
                        if (!killed) Ftest_running = test.runapp;
                    }
                    if (!killed) test.runapp->run(false);
                    std::lock_guard g(Ftest_run_lock);
                    Ftest_running.reset();
                    killed = killed || closing();
                }
                if (killed) {
                    abandon_from(i);
                    notify_test(test, false);
                    break;
                }
                if (test.encoder) test.encoder->test_analyse_result(test);
            } catch (const std::exception& e) {
                AddLog(log::LK_EXCEPTION, "Encoder test failed: %s", {std::string(e.what())});
            }
            notify_test(test, false);
        }
        catalogue->json_save();
    } catch (...) {
        notify_tests_list(tests, false);
        throw;
    }
    notify_tests_list(tests, false);
}

// ---- cached tasks ----------------------------------------------------------------------------

bool Tffmpeg_conversion_repo::closing_start() {
    std::shared_lock lk(Fmrew);
    return Fprepare_state == ffprepare_shutdown || proc::program_end_signalled();
}

void Tffmpeg_conversion_repo::load_cached_tasks() {
    if (!Fconfig.task_factory) return;
    // A start made while an earlier instance ends (the single-instance
    // control goes first) reads no record that instance's end still writes
    // (see kEndedInstanceRecordsWait); the window is up meanwhile.
    proc::await_instance_records(kEndedInstanceRecordsWait, [this] { return closing_start(); });
    // The temporaries of records and of the encoder catalogue, and the
    // encoder tests' files, that a killed run left in the working folder go
    // once the folder is this start's alone, on a thread of their own that a
    // drive that does not answer holds alone.
    const bool own = proc::instance_files_own();
    std::function<void()> remove_temporaries;
    if (own)
        remove_temporaries = [folder = working_folder(), started = Fcreated_ns, weak = weak_from_this()] {
            try {
                proc::start_owned_thread([folder, started, weak] {
                    fs::remove_left_temporaries(folder, started, working_folder_temporary_names(),
                                                [&weak](const std::string& path) {
                        if (auto self = weak.lock())
                            self->AddLog(log::LK_INFO, "Temporary file of an earlier run removed: %s", {path});
                    });
                });
            } catch (const std::system_error&) {
                // No thread to be had: they stay for a later start.
            }
        };
    // The working files of stopped runs that an earlier instance could not
    // delete go now, each while it is still the run's file, on a thread of
    // their own: a drive that still does not answer holds neither the start
    // nor the end. The newest record of such a file may wait in its
    // temporary (the end came while the folder held it): it takes its name
    // before the temporaries go.
    settle_left_working_files(
        working_folder(),
        [weak = weak_from_this()](log::Tlog_kind k, const std::string& t) {
            if (auto self = weak.lock()) self->AddLog(k, "%s", {t});
        },
        own ? std::optional<int64_t>(Fcreated_ns) : std::nullopt, std::move(remove_temporaries));
    // Tasks removed while the working folder did not answer stay removed:
    // their records go now (or once it answers), and are not restored.
    std::set<std::string> removed_names;
    if (auto r = removals())
        for (const auto& hash : r->resume(working_folder(), [this](log::Tlog_kind k, const std::string& t) {
                 AddLog(k, "%s", {t});
             }))
            removed_names.insert(fs::extract_file_name(task_meta_file(working_folder(), hash)));
    // The folder lists its files in no particular order: the tasks come back
    // in the order they were added (those of older settings files first, by
    // their file's name).
    // A task added and not analysed before the program ended has its
    // settings file alone: it comes back by the name its meta file takes.
    std::set<std::string> named;
    for (const auto& file : fs::find_files(working_folder(), "*.json")) {
        const std::string name = fs::extract_file_name(file);
        for (const std::string_view prefix : {"meta_", "setting_"})
            if (name.size() > prefix.size() && name.starts_with(prefix))
                named.insert(fs::combine_path(fs::extract_file_dir(file), "meta_" + name.substr(prefix.size())));
    }
    const std::vector<std::string> files(named.begin(), named.end());
    std::vector<std::pair<int64_t, Iffmpeg_conversion_taskPtr>> restored;
    for (const auto& file : files) {
        if (removed_names.count(fs::extract_file_name(file))) continue;
        Iffmpeg_conversion_taskPtr task = Fconfig.task_factory->create_from_cache(*this, file);
        if (!task || task->get_state() == task_invalid) continue;
        restored.emplace_back(task->convert_settings().list_order, std::move(task));
    }
    std::stable_sort(restored.begin(), restored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The tasks come from their records, without a look at the user's
    // drives; each then looks at its files (its output and its source) on a
    // thread of its drives, so that a drive that does not answer holds only
    // the tasks on it, which wait for it meanwhile.
    // Their drives are those their paths really reach (links followed),
    // found without waiting long on a drive that does not answer.
    TDrivePlacing placing(fs::mount_points());
    const TPathPlacer place = [&placing](const std::string& path) { return placing.place(path); };
    std::vector<TRestoredLook> looks;
    for (const auto& [order, task] : restored) {
        if (!add_task(task, nullptr, false)) continue;
        // Its waiting text is set by then, for its row to show.
        auto look = task->restored_look(place);
        notify_task_state_changed(task);
        if (look.look) looks.push_back(std::move(look));
    }
    if (looks.empty()) return;
    const auto started = TDriveLooks::start(std::move(looks));
    bool kept;
    {
        std::unique_lock lk(Fmrew);
        kept = Fprepare_state != ffprepare_shutdown;
        if (kept) Fdrive_looks.push_back(started);
    }
    if (!kept) {  // shut down meanwhile
        started->close();
        return;
    }
    // The drives that answer at once give their rows a state before the
    // window shows them; the others' rows say that they wait.
    started->wait_done(kDriveLookGrace);
}

// ---- client notifications ----------------------------------------------------------------------

void Tffmpeg_conversion_repo::notify_codec_list() {
    {
        std::unique_lock lk(Fmrew);
        Fcodec_list_known = true;
    }
    auto list = ffmpeg::get_encoder_dictionary()->all_encoders();
    Iffmpeg_conversion_repoPtr self = weak_from_this().lock();
    call_client(&Tffmpeg_conversion_repo::Ftest_client,
                [&](auto& c) { c->OnFFmpegCodecListInitialized(self, list); });
}

void Tffmpeg_conversion_repo::notify_tests_list(const std::vector<ffmpeg::TffmpegTestRun>& tests, bool starting) {
    Iffmpeg_conversion_repoPtr self = weak_from_this().lock();
    call_client(&Tffmpeg_conversion_repo::Ftest_client, [&](auto& c) {
        if (starting)
            c->OnFFmpegCodecTestsListStart(self, tests);
        else
            c->OnFFmpegCodecTestsListCompleted(self, tests);
    });
}

void Tffmpeg_conversion_repo::notify_test(const ffmpeg::TffmpegTestRun& testrun, bool begin) {
    Iffmpeg_conversion_repoPtr self = weak_from_this().lock();
    call_client(&Tffmpeg_conversion_repo::Ftest_client, [&](auto& c) {
        if (begin)
            c->OnFFmpegCodecTestBegin(self, testrun);
        else
            c->OnFfmpegCodecTestEnd(self, testrun);
    });
}

}  // namespace orvid::engine
