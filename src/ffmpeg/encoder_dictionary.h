// src/ffmpeg/encoder_dictionary.h
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ffmpeg/encoder.h"

namespace orvid::proc {
class IBinary;
}

namespace orvid::ffmpeg {

// The process-wide catalogue of the thirty encoders the program knows: finds
// them by ffmpeg encoder name, lists them by codec, format or kind, marks those
// the installed ffmpeg offers, hands out the test runs of those not tested
// yet, and keeps the test results of one ffmpeg executable in the JSON cache
// file "encoders_dict-<SHA-1 of the executable>.json" in the working folder.
//
// Threads: the executable reference is guarded; the map is filled at start-up
// and only read afterwards. The cache and the test preparation run on the
// engine preparation's thread.
class IEncoderDictionary {
public:
    virtual ~IEncoderDictionary() = default;
    virtual std::string working_directory() = 0;
    virtual void set_working_directory(const std::string& Value) = 0;
    virtual int32_t count() = 0;
    // Each output format name once, sorted.
    virtual std::vector<std::string> format_names() = 0;
    virtual std::shared_ptr<proc::IBinary> ffmpeg_binary() = 0;
    virtual bool have_ffmpeg_binary() = 0;
    // Stores a different executable and loads its cache.
    virtual void set_ffmpeg_binary(const std::shared_ptr<proc::IBinary>& Value) = 0;
    virtual void init() = 0;
    virtual void clear() = 0;
    // Empty without an executable.
    virtual std::string json_path() = 0;
    // True when cached tests of the current executable (same SHA-1 and same
    // "-version" text) were read for at least one encoder.
    virtual bool json_load() = 0;
    // Why the last json_load dropped a cache file that was there (refused or
    // damaged), as a log line; empty when it had none to drop. Cleared by the
    // call, so that the reason is told once.
    virtual std::string take_json_load_problem() = 0;
    virtual bool json_save() = 0;
    virtual std::vector<IffmpegEncoderPtr> list_video_encoders(evideo_codec aFormat, bool all) = 0;
    virtual std::vector<IffmpegEncoderPtr> list_audio_encoders(eaudio_codec aFormat, bool all) = 0;
    virtual std::vector<IffmpegEncoderPtr> all_encoders() = 0;
    // Every encoder with an empty name, else those of that format name.
    virtual int32_t list_encoders(const std::string& aformat_name, std::vector<IffmpegEncoderPtr>& alist) = 0;
    virtual bool find_encoder(const std::string& aname, IffmpegEncoderPtr& aEncoder) = 0;
    virtual bool mark_available(const std::string& aname) = 0;
    // The runs of the named encoder (whatever its availability), or with an
    // empty name of every available encoder.
    virtual int32_t prepare_tests(const std::string& aname, std::vector<TffmpegTestRun>& tests, bool forced) = 0;
    // The first name of alist whose encoder works.
    virtual bool any_working(const std::vector<std::string>& alist, std::string& aitem) = 0;
};
using IEncoderDictionaryPtr = std::shared_ptr<IEncoderDictionary>;

// The picture and length of the generated test sources. The program tests
// with the templates' own values; a test profile replaces them (for a quick
// check of the machinery). The cache keeps what was tested, so tests made
// under another profile do not count as the templates' tests.
struct TEncoderTestProfile {
    std::string test_duration;     // seconds; empty keeps the template's
    std::string video_resolution;  // "320x240"; empty keeps the template's
};

// Longest time one encoder test may run before it is killed and judged
// broken (the slowest software encoders take about a minute on 8 cores).
inline constexpr uint32_t kEncoderTestTimeoutMs = 10u * 60u * 1000u;

// Size bound of the encoder cache: a few hundred encoders' results take tens
// of kilobytes.
inline constexpr int64_t kMaxEncoderCacheFile = 4 << 20;

class TEncoderDictionary : public IEncoderDictionary, public std::enable_shared_from_this<TEncoderDictionary> {
public:
    explicit TEncoderDictionary(std::shared_ptr<proc::IBinary> aBinary = nullptr);
    ~TEncoderDictionary() override;

    std::string working_directory() override;
    void set_working_directory(const std::string& Value) override;
    int32_t count() override;
    std::vector<std::string> format_names() override;
    std::shared_ptr<proc::IBinary> ffmpeg_binary() override;
    bool have_ffmpeg_binary() override;
    void set_ffmpeg_binary(const std::shared_ptr<proc::IBinary>& Value) override;
    void init() override;
    void clear() override;
    std::string json_path() override;
    bool json_load() override;
    std::string take_json_load_problem() override;
    bool json_save() override;
    std::vector<IffmpegEncoderPtr> list_video_encoders(evideo_codec aFormat, bool all) override;
    std::vector<IffmpegEncoderPtr> list_audio_encoders(eaudio_codec aFormat, bool all) override;
    std::vector<IffmpegEncoderPtr> all_encoders() override;
    int32_t list_encoders(const std::string& aformat_name, std::vector<IffmpegEncoderPtr>& alist) override;
    bool find_encoder(const std::string& aname, IffmpegEncoderPtr& aEncoder) override;
    bool mark_available(const std::string& aname) override;
    int32_t prepare_tests(const std::string& aname, std::vector<TffmpegTestRun>& tests, bool forced) override;
    bool any_working(const std::vector<std::string>& alist, std::string& aitem) override;

    // The test templates of one encoder, in template order, under the test
    // profile.
    std::vector<TFFmpegCodecTestItem> list_tests(const std::string& codec_name);
    void set_test_profile(const TEncoderTestProfile& profile);
    TEncoderTestProfile test_profile();
    uint32_t test_timeout_ms();
    void set_test_timeout_ms(uint32_t ms);
    // The executable's full path; empty without one.
    std::string ffmpeg_path();
    // The whole output of "ffmpeg -version" of the current executable (read
    // once per executable); a cache written under another text is stale.
    std::string ffmpeg_version_text();

private:
    std::shared_mutex FMrew;
    std::shared_ptr<proc::IBinary> FFFmpeg_binary;
    std::string Fversion_text;
    bool Fversion_read = false;
    std::string Fworking_directory = "%programdata%/Yuq/Orvid/1/work";
    std::vector<std::string> Forder;  // registration order
    std::map<std::string, IffmpegEncoderPtr> Fdict;
    TEncoderTestProfile Fprofile;
    uint32_t Ftest_timeout_ms = kEncoderTestTimeoutMs;
    std::string Fjson_load_problem;
    void set_json_load_problem(const std::string& path, const std::string& why);
};

// The process-wide catalogue, created and filled on the first call (made
// during start-up, before any other thread asks).
IEncoderDictionaryPtr get_encoder_dictionary();
// Drops the process-wide catalogue (program shut-down).
void release_encoder_dictionary();

// Whether a file name of the working folder has the form of the encoder
// catalogue's file ("encoders_dict-<hash of ffmpeg>.json").
bool is_encoder_catalogue_file_name(const std::string& name);

// Orders test runs by their encoder's test description, ignoring case.
struct TffmpegTestRunCompare {
    int Compare(const TffmpegTestRun& Left, const TffmpegTestRun& Right) const;
    bool operator()(const TffmpegTestRun& Left, const TffmpegTestRun& Right) const {
        return Compare(Left, Right) < 0;
    }
};
TffmpegTestRunCompare new_test_run_comparer();

// Held for the whole of one list of encoder tests (the engine preparation's
// run, or one encoder tested again from the test window), so that two lists
// never prepare and judge tests of the same encoder at once.
std::mutex& encoder_tests_mutex();

}  // namespace orvid::ffmpeg
