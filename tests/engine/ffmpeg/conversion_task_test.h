// A prepared conversion engine for task tests: the real ffmpeg behind a
// wrapper whose encoder listing offers only the encoders a test needs (so the
// encoder tests stay few and short), the program's settings store, a
// repository made with the engine's task factory, and a client that records
// what the tasks tell it.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task.h"
#include "engine/engine_preparation.h"
#include "engine/engine_test_fakes.h"
#include "engine/left_working_file.h"
#include "ffmpeg/encoder_dictionary.h"
#include "fs/file_identity.h"
#include "settings/orvid_settings.h"
#include "support/temp_dir.h"

namespace orvid::engine::test {

using namespace std::chrono_literals;

// What a source's name can hold that is no file to read: a FIFO (which
// would hold a reader until a writer comes), a socket, a device (a link to
// /dev/null) and a folder.
enum class no_file : uint8_t { fifo, socket, device, folder };

// Puts a node of that kind at path in place of the file there: a FIFO or a
// socket is made beside it and renamed over it, as an editor's export takes
// a name; a device link and a folder take the name once it is free.
inline void put_no_file(const std::string& path, no_file kind) {
    const std::string beside = path + ".new";
    switch (kind) {
        case no_file::fifo:
            ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
            break;
        case no_file::socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            ASSERT_LT(beside.size(), sizeof a.sun_path);
            beside.copy(a.sun_path, beside.size());
            const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::close(fd);  // the node stays
            ASSERT_EQ(bound, 0);
            break;
        }
        case no_file::device:
        case no_file::folder:
            std::filesystem::remove(path);
            if (kind == no_file::device)
                std::filesystem::create_symlink("/dev/null", path);
            else
                std::filesystem::create_directory(path);
            return;
    }
    std::filesystem::rename(beside, path);
}

// At its end, releases whatever waits in an open of the FIFOs at paths: a
// reader that opened one (a fault: nothing may wait on it) gets a writer and
// then the end of its data, so that no such fault can hang a test.
class FifoReleaser {
public:
    explicit FifoReleaser(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    ~FifoReleaser() { release(); }
    void release() {
        for (const auto& p : paths_)
            for (int i = 0; i < 20; ++i) {
                const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) break;  // no reader waits (ENXIO), or no FIFO there any more
                ::close(fd);
            }
    }

private:
    std::vector<std::string> paths_;
};

inline void write_script(const std::string& path, const std::string& body) {
    orvid::test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Runs ffmpeg (errors only) with args; a failure fails the test.
inline void make(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(orvid::test::run_capture(a, &out), 0) << out;
}

// ffprobe's answer (errors only) to args, without its last line break.
inline std::string probe(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffprobe", "-v", "error"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(orvid::test::run_capture(a, &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// One value of the streams a selector picks (all streams when empty), one
// line per stream.
inline std::string entry(const std::string& file, const std::string& sel, const std::string& what) {
    std::vector<std::string> a;
    if (!sel.empty()) a = {"-select_streams", sel};
    a.insert(a.end(), {"-show_entries", what, "-of", "default=nw=1:nk=1", file});
    return probe(a);
}

// Records the client calls; waits on conditions with deadlines.
class TaskClient : public Iffmpeg_conversion_client {
public:
    void OnFFmpegPrepareStateChanged(const Iffmpeg_conversion_repoPtr& r, const std::string&) override {
        std::lock_guard g(m);
        if (r) prepare = r->prepare_state();
        cv.notify_all();
    }
    void OnConversionTaskStateChanged(const Iffmpeg_conversion_taskPtr& t) override {
        std::lock_guard g(m);
        if (t) states.push_back(t->get_state());
        cv.notify_all();
    }
    void OnThumbnailBitmap(const Iffmpeg_conversion_taskPtr&, int32_t what) override {
        std::lock_guard g(m);
        bitmaps.push_back(what);
        cv.notify_all();
    }
    void OnConversionProgress(const Iffmpeg_conversion_taskPtr&, const std::string&) override {
        std::lock_guard g(m);
        ++progress_calls;
        cv.notify_all();
    }
    // Waits until pred holds (checked on every notice and every 100 ms).
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock l(m);
        while (true) {
            l.unlock();
            if (pred()) return true;
            l.lock();
            if (std::chrono::steady_clock::now() > end) return false;
            cv.wait_for(l, 100ms);
        }
    }
    std::mutex m;
    std::condition_variable cv;
    EFFmpegPrepareState prepare = ffprepare_unprepared;
    std::vector<EconversionTaskState> states;
    std::vector<int32_t> bitmaps;
    int progress_calls = 0;
};

// The settings store of the test process, built from the catalogue when the
// process has none built: a program test that ran before may have left one
// (then it serves), or closed and released its own (then one is built again).
inline settings::IAppSettingsPtr test_settings() {
    static orvid::test::TempDir* folder = new orvid::test::TempDir();  // lives as long as the process
    static std::mutex building;
    std::lock_guard g(building);
    auto store = settings::get_app_settings();
    if (store->settings_state() == settings::ss_uninitialized) {
        store->build_settings(folder->file("settings.json"), &settings::orvid_settings_builder);
        settings::TOrvidSettings snap;
        settings::get_settings_snapshot(snap);
    }
    return store;
}

// Sets a setting (a value equal to the current one is no change).
template <typename T>
void set_setting(const std::string& name, const T& v) {
    test_settings()->commit_value(name, base::TValue::from(v));
    base::TValue now;
    ASSERT_TRUE(test_settings()->pull_value(name, [&](const base::TValue& x) { now = x; })) << name;
    ASSERT_EQ(orvid::base::tvalue_to_text(now, false), orvid::base::tvalue_to_text(base::TValue::from(v), false)) << name;
}

// A repository prepared on a working folder, with ffmpeg offering only
// `encoders` (and not listing hidden_filters, as an engine built without
// them). A second Engine on the same folders is a program restart; one that
// does not wait for drives is ready while restored tasks still wait for
// theirs (a drive that does not answer).
class Engine {
public:
    Engine(const std::vector<std::string>& encoders, const std::string& work_folder = {},
           const std::string& out_folder = {}, uint32_t probe_timeout_ms = 60000,
           const std::vector<std::string>& hidden_filters = {}, bool wait_for_drives = true)
        : work_(work_folder.empty() ? own_work_.str() : work_folder),
          out_(out_folder.empty() ? own_out_.str() : out_folder) {
        std::string names, hidden;
        for (const auto& e : encoders) names += (names.empty() ? "" : "|") + e;
        for (const auto& f : hidden_filters) hidden += (hidden.empty() ? "" : "|") + f;
        // Lines up to the column rule pass; after it only the chosen encoders.
        write_script(engine_.file("ffmpeg"),
                     "for a in \"$@\"; do\n"
                     "  if [ \"$a\" = \"-encoders\" ]; then\n"
                     "    /usr/bin/ffmpeg \"$@\" | awk 'p==0{print} /^ ------/{p=1;next} p==1 && $2 ~ /^(" +
                         names + ")$/ {print}'\n"
                     "    exit 0\n"
                     "  fi\n" +
                         (hidden.empty() ? std::string()
                                         : "  if [ \"$a\" = \"-filters\" ]; then\n"
                                           "    /usr/bin/ffmpeg \"$@\" | awk '$2 !~ /^(" +
                                               hidden + ")$/ {print}'\n"
                                               "    exit 0\n"
                                               "  fi\n") +
                         "done\n"
                         "exec /usr/bin/ffmpeg \"$@\"\n");
        std::filesystem::create_symlink("/usr/bin/ffprobe", engine_.file("ffprobe"));
        ffmpeg::release_encoder_dictionary();
        release_engine_binaries();
        auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary());
        dict->set_test_profile({"1", "160x120"});
        dict->set_test_timeout_ms(120000);
        set_setting("target_folder", out_);
        set_setting("output_overwrite", settings::eoverwrite_mode::ask);
        set_setting("convert_busy_policy", settings::ebusy_policy::wait);
        set_setting("convert_profile", settings::econvert_profiles::mp4_safe);
        TConversionRepoConfig c;
        c.working_folder = work_;
        c.target_folder = out_;
        c.probe_max = 2;
        c.convert_max = [] { return int64_t{4}; };
        const std::string ef = engine_.str();
        c.engine_folder = [ef] { return ef; };
        c.task_factory = new_conversion_task_factory();
        c.probe_timeout_ms = probe_timeout_ms;
        repo = new_conversion_repo(std::move(c));
        repo->register_client(client);
        repo->register_test_client(tests);
        repo->prepare_start();
        ready = client->wait([&] { return repo->prepare_state() == ffprepare_ok || repo->prepare_state() == ffprepare_failed; },
                             300s) &&
                repo->prepare_state() == ffprepare_ok;
        // The restored tasks take their states as their drives answer: on
        // this machine's folders, soon after.
        if (ready && wait_for_drives)
            ready = client->wait([&] {
                for (const auto& t : repo->tasks())
                    if (t->get_state() == task_drive_wait) return false;
                return true;
            });
    }
    ~Engine() {
        if (repo) repo->clear();
    }

    // A task for the file, probed to task_ready.
    std::shared_ptr<Tffmpeg_conversion_task> probed(const TMedia_source& src) {
        Iffmpeg_conversion_taskPtr t;
        EXPECT_TRUE(repo->new_task(src, t));
        auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
        if (!task) return nullptr;
        EXPECT_TRUE(task->start_probe(false, false));
        EXPECT_TRUE(client->wait([&] { return task->get_state() >= task_probe_failed && task->get_state() != task_probing; }));
        EXPECT_EQ(task->get_state(), task_ready) << task->error();
        return task;
    }
    static TMedia_source file_source(const std::string& path, const std::string& title) {
        TMedia_source s;
        s.init_type(path);
        s.display_title = title;
        return s;
    }
    // Converts and waits for the end of the run (converted or failed).
    bool convert(const std::shared_ptr<Tffmpeg_conversion_task>& t) {
        if (!t->start_convert()) return false;
        return client->wait([&] {
            auto s = t->get_state();
            return s == task_converted || s == task_convert_failed;
        });
    }
    bool finalize(const std::shared_ptr<Tffmpeg_conversion_task>& t) {
        if (!t->start_finalize()) return false;
        return client->wait([&] {
            auto s = t->get_state();
            return s == task_done || s == task_finalize_failed;
        });
    }

    std::string work() const { return work_; }
    std::string out() const { return out_; }
    std::string engine_folder() const { return engine_.str(); }

    orvid::test::TempDir own_work_, own_out_, engine_;
    std::string work_, out_;
    std::shared_ptr<TaskClient> client = std::make_shared<TaskClient>();
    std::shared_ptr<testing::RecordingTestClient> tests = std::make_shared<testing::RecordingTestClient>();
    Tffmpeg_conversion_repoPtr repo;
    bool ready = false;
};

// Every text of a log group and of its nested groups, with their text lines.
inline void collect_texts(const log::ILogGroupPtr& g, std::vector<std::string>& out) {
    if (!g) return;
    for (const auto& e : g->child_list()) {
        out.push_back(e->text());
        for (const auto& l : e->text_list()) out.push_back(l->text());
        if (auto sub = std::dynamic_pointer_cast<log::ILogGroup>(e)) collect_texts(sub, out);
    }
}

// The record a run's watch keeps of its file as it is now (the run of the
// task of that hash, whose records are in work): what proves a file that a
// killed or stopped run left its own. False when the file cannot be read.
inline bool remember_as_runs(const std::string& work, const std::string& working, const std::string& hash) {
    const auto id = orvid::fs::regular_file_identity(working, true);
    if (!id) return false;
    remember_left_working_file(work, {working, *id, 0, hash});
    return true;
}

inline bool log_has(const std::shared_ptr<Tffmpeg_conversion_task>& t, const std::string& text) {
    std::vector<std::string> all;
    collect_texts(t->log_group(), all);
    for (const auto& s : all)
        if (s == text) return true;
    return false;
}

// How many events of the log group (and of its nested groups) say text.
inline int log_count(const log::ILogGroupPtr& g, const std::string& text) {
    int n = 0;
    if (g)
        for (const auto& e : g->child_list()) {
            if (e->text() == text) ++n;
            if (auto sub = std::dynamic_pointer_cast<log::ILogGroup>(e)) n += log_count(sub, text);
        }
    return n;
}
inline int log_count(const std::shared_ptr<Tffmpeg_conversion_task>& t, const std::string& text) {
    return log_count(t->log_group(), text);
}

inline std::string dump_log(const std::shared_ptr<Tffmpeg_conversion_task>& t) {
    std::vector<std::string> all;
    collect_texts(t->log_group(), all);
    std::string out;
    for (const auto& s : all) out += s + "\n";
    return out;
}

}  // namespace orvid::engine::test
