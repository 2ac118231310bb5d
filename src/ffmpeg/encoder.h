// src/ffmpeg/encoder.h
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ffmpeg/codec_records.h"
#include "ffmpeg/json_members.h"
#include "ffmpeg/output_stream.h"

namespace orvid::ffmpeg {

class TEncoderDictionary;

// The encoders' own options come as option/value pairs from args[from] on.
// Each option that applies per stream is narrowed to the output stream
// dest_index ("-ac" becomes "-ac:1", "-b:a" becomes "-b:1"): without the
// index an option reaches every stream it suits, and of two audio tracks the
// last one's "-ac" would set the channels of both. "-map" and the
// filter graph ("-filter_complex") are not per-stream and stay as they are.
void index_stream_options(std::vector<std::string>& args, size_t from, int32_t dest_index);

// One ffmpeg encoder of the catalogue: its definition, its tests on this
// machine and their results, its count of running uses, and the ffmpeg
// options it gives one output stream.
//
// Threads: the definition getters, the argument builders and the test
// routines may be called from any thread; tests are prepared, run and judged
// one after the other on one thread. State, speed and running uses are read
// and changed under the encoder's own lock.
class IffmpegEncoder {
public:
    virtual ~IffmpegEncoder() = default;
    virtual bool is_working() = 0;
    virtual eaudio_codec audio_codec() = 0;
    virtual std::string caption() = 0;
    virtual std::string codec_name() = 0;
    virtual ecodec_type codec_type() = 0;
    virtual std::string format_name() = 0;
    virtual std::string in_formats() = 0;
    virtual std::string long_name() = 0;
    virtual esubtitle_codec subtt_codec() = 0;
    virtual evideo_codec video_codec() = 0;
    virtual TffmpegCodecDefinition definition() = 0;
    // The state is not unavailable: the installed ffmpeg lists the encoder.
    virtual bool is_available() = 0;
    virtual int32_t running_instances() = 0;
    // Highest speed of the successful tests; 0 without one.
    virtual float speed() = 0;
    virtual ecodec_test_state test_state() = 0;
    // "h264 (Videolan x264) - available" and kin, by state (translated).
    virtual std::string test_description() = 0;
    virtual ehw_flavor_set flavors() = 0;
    // Appends the stream's encoder arguments ("-c:<dest_index>", the codec
    // name, then the encoder's own options, each narrowed to that output
    // stream by index_stream_options). False when the arguments cannot be
    // built, also for a record of another kind than the encoder's.
    virtual bool cmdline(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& args) = 0;
    virtual bool cmdline(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& args) = 0;
    virtual bool cmdline(int32_t dest_index, const TFFconv_subtitle_output& output,
                         std::vector<std::string>& args) = 0;
    // Appends a prepared run for each of the encoder's test templates that its
    // test set does not hold yet (all of them when forced: the set is emptied
    // first); the number appended. The state becomes testing when any was.
    virtual int32_t test_prepare(std::vector<TffmpegTestRun>& tests, bool forced) = 0;
    // Judges a run whose process has ended; true when the test worked. Once
    // every run prepared for this encoder has been judged the state is
    // computed. Never raises: a run that cannot be judged fails.
    virtual bool test_analyse_result(TffmpegTestRun& aRun) = 0;
    // Gives up a prepared run that will never be judged (the engine is
    // closing): its item leaves the test set, so it is tested at the next
    // start instead of being stored as failed. The files of a run that was
    // started (and killed) are removed.
    virtual void test_abandon(const TffmpegTestRun& aRun) = 0;
    virtual bool have_test(TFFmpegCodecTestItem& aTest, int32_t index) = 0;
    // The encoder's member of the catalogue's cache object.
    virtual bool load(const TJson* Js) = 0;
    virtual bool save(TJson* Js) = 0;
    virtual void inc_instance() = 0;
    virtual void dec_instance() = 0;
    virtual bool hw_working() = 0;
    virtual bool sw_working() = 0;
    // From unavailable, untested or testing: untested without tests, else
    // tested_working when a test succeeded, else tested_broken.
    virtual void mark_available() = 0;
    virtual void reset() = 0;
};
using IffmpegEncoderPtr = std::shared_ptr<IffmpegEncoder>;

// The 32 test templates, one or two per encoder of the catalogue.
const std::vector<TFFmpegCodecTestItem>& encoder_test_templates();

// The speed of ffmpeg's report text: the last readable "speed=" value of its
// statistics (a line holds several, separated by carriage returns); 0 when
// none reads.
float read_report_speed(const std::string& report_text);

// Base of the thirty encoders: everything that is the same for all of them.
// A concrete class fills Fdefinition in its constructor and overrides the
// builder of its kind.
class TFFmpegEncoderBase : public IffmpegEncoder, public std::enable_shared_from_this<TFFmpegEncoderBase> {
public:
    // aParent owns the encoder and outlives it (or is null: no tests).
    explicit TFFmpegEncoderBase(TEncoderDictionary* aParent);

    bool is_working() override;
    eaudio_codec audio_codec() override { return Fdefinition.audio_codec; }
    std::string caption() override { return Fdefinition.caption; }
    std::string codec_name() override { return Fdefinition.codec_name; }
    ecodec_type codec_type() override { return Fdefinition.codec_type; }
    std::string format_name() override { return Fdefinition.format_name; }
    std::string in_formats() override { return Fdefinition.in_formats; }
    std::string long_name() override { return Fdefinition.long_name; }
    esubtitle_codec subtt_codec() override { return Fdefinition.subtt_codec; }
    evideo_codec video_codec() override { return Fdefinition.video_codec; }
    TffmpegCodecDefinition definition() override { return Fdefinition; }
    bool is_available() override;
    int32_t running_instances() override;
    float speed() override;
    ecodec_test_state test_state() override;
    std::string test_description() override;
    ehw_flavor_set flavors() override;
    bool cmdline(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& args) override;
    bool cmdline(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& args) override;
    bool cmdline(int32_t dest_index, const TFFconv_subtitle_output& output, std::vector<std::string>& args) override;
    int32_t test_prepare(std::vector<TffmpegTestRun>& tests, bool forced) override;
    bool test_analyse_result(TffmpegTestRun& aRun) override;
    void test_abandon(const TffmpegTestRun& aRun) override;
    bool have_test(TFFmpegCodecTestItem& aTest, int32_t index) override;
    bool load(const TJson* Js) override;
    bool save(TJson* Js) override;
    void inc_instance() override;
    void dec_instance() override;
    bool hw_working() override;
    bool sw_working() override;
    void mark_available() override;
    void reset() override;

    // Builds the run of one template (not started); false for a template that
    // is neither video nor audio, or without a catalogue or an ffmpeg
    // executable.
    bool test_build(const TFFmpegCodecTestItem& aTemplate, TffmpegTestRun& test);

protected:
    // The kind-specific arguments; the base versions add nothing, false.
    virtual bool cmdline_audio(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& acmd);
    virtual bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd);
    virtual bool cmdline_subtitle(int32_t dest_index, const TFFconv_subtitle_output& output,
                                  std::vector<std::string>& acmd);

    TEncoderDictionary* Fparent;
    TffmpegCodecDefinition Fdefinition;

private:
    bool flavor_working(ehw_flavor f);
    void run_judged();

    std::shared_mutex Fmrew;
    std::vector<TFFmpegCodecTestItem> Ftest_set;
    ecodec_test_state Ftest_state = ecodec_test_state::unavailable;
    int32_t Frunning_instances = 0;
    // Runs prepared and not judged yet; the state waits for the last one.
    int32_t Fpending_runs = 0;
};

// The name an encoder test gives its files in the working folder, without
// the extension: "encode_test-<format>_<flavor>-<codec>".
std::string encoder_test_file_stem(const TFFmpegCodecTestItem& test);
// Whether a file name of the working folder is exactly one an encoder test
// of the catalogue writes (its encoded file, ".mkv", or ffmpeg's report,
// ".log"): work of a test, never kept. Any other name, also one that merely
// begins the same way, may be a person's.
bool is_encoder_test_file_name(const std::string& name);

}  // namespace orvid::ffmpeg
