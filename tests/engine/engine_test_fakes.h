// Fakes around the conversion repository: tasks with a settable state, a
// factory that makes them, and clients that record what they are told.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/media_source.h"

namespace orvid::engine::testing {

class FakeGui : public ITaskGuiAdapter {
public:
    std::atomic<int> removed{0};
    bool RemoveFromGUI() override {
        ++removed;
        return true;
    }
};

class FakeTask : public Iffmpeg_conversion_task {
public:
    explicit FakeTask(std::string h, EconversionTaskState s = task_new) : Fhash(std::move(h)), state(s) {}
    std::string hash() override { return Fhash; }
    EconversionTaskState get_state() override { return state.load(); }
    void clear(bool and_wipe) override {
        ++cleared;
        wiped = and_wipe;
        state = task_invalid;
    }
    void withdraw() override { ++withdrawn; }
    void stop_convert() override {
        ++stops;
        if (raise_on_stop) throw std::runtime_error("stop failed");
    }
    std::shared_ptr<ITaskGuiAdapter> gui_adapter() override { return gui; }
    void Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>& v) override { gui = v; }
    TFFconv_settings convert_settings() override {
        std::lock_guard g(m);
        return settings;
    }
    void Setconvert_settings(const TFFconv_settings& v) override {
        std::lock_guard g(m);
        settings = v;
    }

    std::mutex m;
    TFFconv_settings settings;
    std::string Fhash;
    std::atomic<EconversionTaskState> state;
    std::atomic<int> cleared{0};
    std::atomic<int> withdrawn{0};
    std::atomic<bool> wiped{false};
    std::atomic<int> stops{0};
    bool raise_on_stop = false;
    std::shared_ptr<ITaskGuiAdapter> gui;
};

// Makes a FakeTask whose hash is the source's first media; cached tasks come
// from the table `cache` (file name to hash, "" for an unreadable file).
class FakeFactory : public Iffmpeg_task_factory {
public:
    Iffmpeg_conversion_taskPtr create(Tffmpeg_conversion_repo&, const TMedia_source& source) override {
        ++created;
        return std::make_shared<FakeTask>(source.medias.empty() ? std::string() : source.medias.front());
    }
    Iffmpeg_conversion_taskPtr create_from_cache(Tffmpeg_conversion_repo&, const std::string& file) override {
        std::string h;
        for (const auto& [name, hash] : cache)
            if (file.size() >= name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0) h = hash;
        auto t = std::make_shared<FakeTask>(h, h.empty() ? task_invalid : task_ready);
        if (auto it = orders.find(h); it != orders.end()) t->settings.list_order = it->second;
        return t;
    }
    std::atomic<int> created{0};
    std::map<std::string, std::string> cache;
    std::map<std::string, int64_t> orders;  // hash to its stored place in the list
};

inline TMedia_source source_of(const std::string& path) {
    TMedia_source s;
    s.medias = {path};
    return s;
}

// Records the texts of the preparation and the task notifications; waits
// with deadlines.
class RecordingClient : public Iffmpeg_conversion_client {
public:
    void OnFFmpegPrepareStateChanged(const Iffmpeg_conversion_repoPtr& repository, const std::string& text) override {
        EFFmpegPrepareState st = repository ? repository->prepare_state() : ffprepare_unprepared;
        std::lock_guard g(m);
        texts.push_back(text);
        states.push_back(st);
        cv.notify_all();
    }
    void OnConversionTaskStateChanged(const Iffmpeg_conversion_taskPtr& task) override {
        if (raise) throw std::runtime_error("client failed");
        std::lock_guard g(m);
        task_events.push_back(task ? task->hash() : std::string());
        cv.notify_all();
    }
    void OnThumbnailBitmap(const Iffmpeg_conversion_taskPtr&, int32_t) override {}
    void OnConversionProgress(const Iffmpeg_conversion_taskPtr&, const std::string&) override {}

    // Waits until the last text is one of a final state's texts (ok or failed)
    // and the preparation has reached a final state `runs` times (a test that
    // starts it again waits for that run before its folders go).
    bool wait_final(std::chrono::milliseconds limit, int runs = 1) {
        auto final = [](EFFmpegPrepareState s) { return s == ffprepare_ok || s == ffprepare_failed; };
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] {
            int reached = 0;
            for (size_t i = 0; i < states.size(); ++i)
                if (final(states[i]) && (i == 0 || !final(states[i - 1]))) ++reached;
            return !states.empty() && final(states.back()) && reached >= runs;
        });
    }
    std::vector<std::string> all_texts() {
        std::lock_guard g(m);
        return texts;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    std::vector<EFFmpegPrepareState> states;
    std::vector<std::string> task_events;
    std::atomic<bool> raise{false};
};

class RecordingTestClient : public Iffmpeg_codec_test_client {
public:
    void OnFFmpegCodecListInitialized(const Iffmpeg_conversion_repoPtr&,
                                      const std::vector<ffmpeg::IffmpegEncoderPtr>& list) override {
        std::lock_guard g(m);
        encoders = list.size();
        events.push_back("list");
    }
    void OnFFmpegCodecTestsListStart(const Iffmpeg_conversion_repoPtr&,
                                     const std::vector<ffmpeg::TffmpegTestRun>& tests) override {
        std::lock_guard g(m);
        events.push_back("start:" + std::to_string(tests.size()));
    }
    void OnFFmpegCodecTestsListCompleted(const Iffmpeg_conversion_repoPtr&,
                                         const std::vector<ffmpeg::TffmpegTestRun>& tests) override {
        std::lock_guard g(m);
        events.push_back("completed:" + std::to_string(tests.size()));
    }
    void OnFFmpegCodecTestBegin(const Iffmpeg_conversion_repoPtr&, const ffmpeg::TffmpegTestRun&) override {
        std::lock_guard g(m);
        events.push_back("begin");
    }
    void OnFfmpegCodecTestEnd(const Iffmpeg_conversion_repoPtr&, const ffmpeg::TffmpegTestRun& run) override {
        std::lock_guard g(m);
        events.push_back("end");
        ended.push_back(run);
    }
    std::mutex m;
    size_t encoders = 0;
    std::vector<std::string> events;
    std::vector<ffmpeg::TffmpegTestRun> ended;
};

// A repository whose preparation state a test may set directly.
class TestableRepo : public Tffmpeg_conversion_repo {
public:
    using Tffmpeg_conversion_repo::Tffmpeg_conversion_repo;
    using Tffmpeg_conversion_repo::set_prepare_state;
};

// The lines of each entry of a log group: its first line, then the lines
// added to it.
inline std::vector<std::vector<std::string>> log_entries(const log::ILogGroupPtr& g) {
    std::vector<std::vector<std::string>> out;
    if (!g) return out;
    for (const auto& e : g->child_list()) {
        std::vector<std::string> lines;
        for (const auto& l : e->text_list()) lines.push_back(l->text());
        if (lines.empty()) lines.push_back(e->text());
        out.push_back(std::move(lines));
    }
    return out;
}

}  // namespace orvid::engine::testing
