// An encoder for the encoder test window's rows whose test state, speed,
// flavours and codecs the test sets.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "ffmpeg/encoder.h"

namespace orvid::test {

namespace shown_encoder {
using namespace orvid::ffmpeg;

// An encoder whose test state, speed and flavours are set by the test.
class TShownEncoder final : public IffmpegEncoder, public std::enable_shared_from_this<TShownEncoder> {
public:
    TShownEncoder(std::string format, std::string name, evideo_codec v) : format_(format), name_(name), video_(v) {}
    ecodec_test_state state = ecodec_test_state::untested;
    float speed_value = 0;
    ehw_flavor_set flavor_set;
    bool available = true;
    eaudio_codec audio = eaudio_codec::none;
    std::atomic<int> prepared{0};  // on the test's worker
    std::string prepare_error;    // thrown by the preparation when set
    // Set: the preparation makes one run (no program to run), and the
    // encoder shows "testing" until the test clears it again.
    std::atomic<bool> hold_test{false};

    bool is_working() override { return state == ecodec_test_state::tested_working; }
    eaudio_codec audio_codec() override { return audio; }
    std::string caption() override { return "Caption " + name_; }
    std::string codec_name() override { return name_; }
    ecodec_type codec_type() override { return ecodec_type::video; }
    std::string format_name() override { return format_; }
    std::string in_formats() override { return {}; }
    std::string long_name() override { return "Long " + name_; }
    esubtitle_codec subtt_codec() override { return esubtitle_codec::none; }
    evideo_codec video_codec() override { return video_; }
    TffmpegCodecDefinition definition() override { return {}; }
    bool is_available() override { return available; }
    int32_t running_instances() override { return 0; }
    float speed() override { return speed_value; }
    ecodec_test_state test_state() override { return held_ ? ecodec_test_state::testing : state; }
    std::string test_description() override { return name_ + " description"; }
    ehw_flavor_set flavors() override { return flavor_set; }
    bool cmdline(int32_t, const TFFconv_video_output&, std::vector<std::string>&) override { return false; }
    bool cmdline(int32_t, const TFFconv_audio_output&, std::vector<std::string>&) override { return false; }
    bool cmdline(int32_t, const TFFconv_subtitle_output&, std::vector<std::string>&) override { return false; }
    int32_t test_prepare(std::vector<TffmpegTestRun>& runs, bool) override {
        ++prepared;
        if (!prepare_error.empty()) throw std::runtime_error(prepare_error);
        if (!hold_test) return 0;
        held_ = true;
        TffmpegTestRun run;
        run.encoder = shared_from_this();
        run.test_item.codec_type = ecodec_type::video;
        run.test_item.format_name = format_;
        run.test_item.codec_name = name_;
        runs.push_back(run);
        return 1;
    }
    bool test_analyse_result(TffmpegTestRun&) override {
        // On the test's worker: held until the test lets it end (at most a
        // minute, so that a failed test does not hang the window's end).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (hold_test && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held_ = false;
        return false;
    }
    void test_abandon(const TffmpegTestRun&) override {}
    bool have_test(TFFmpegCodecTestItem&, int32_t) override { return false; }
    bool load(const TJson*) override { return false; }
    bool save(TJson*) override { return false; }
    void inc_instance() override {}
    void dec_instance() override {}
    bool hw_working() override { return false; }
    bool sw_working() override { return false; }
    void mark_available() override {}
    void reset() override {}

private:
    std::atomic<bool> held_{false};
    std::string format_, name_;
    evideo_codec video_;
};

}  // namespace shown_encoder

using shown_encoder::TShownEncoder;

}  // namespace orvid::test
