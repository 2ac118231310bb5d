// src/ffmpeg/encoder_dictionary.cpp
#include "ffmpeg/encoder_dictionary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/json_text.h"
#include "base/utf16.h"
#include "ffmpeg/audio_encoders.h"
#include "ffmpeg/json_members.h"
#include "ffmpeg/video_encoders.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/sys_error.h"
#include "proc/binary.h"
#include "proc/run_app.h"

namespace orvid::ffmpeg {

namespace {

// Keeps the catalogue of ffmpeg encoders and the cache file that stores their test results. init
// registers each encoder under its codec name: Fdict answers lookups, and Forder keeps the order
// in which the lists return them. A change of the ffmpeg binary drops the known version text and
// loads the cache belonging to the new executable, and json_save writes the results back. FMrew
// guards the binary, version text, test profile, time limit and load problem, but not the encoder
// tables or the working folder, so those have to be set up before other threads use the catalogue.
std::mutex g_dict_mutex;
IEncoderDictionaryPtr g_dict;

constexpr std::string_view kCatalogueFilePrefix = "encoders_dict-", kCatalogueFileSuffix = ".json";

}  // namespace

bool is_encoder_catalogue_file_name(const std::string& name) {
    // Strictly longer than the 14 and 5 characters of prefix and suffix, so at least one character
    // stands between them and "encoders_dict-.json" is refused. What stands there is not checked
    // to be a hash.
    return name.size() > kCatalogueFilePrefix.size() + kCatalogueFileSuffix.size() &&
           name.starts_with(kCatalogueFilePrefix) && name.ends_with(kCatalogueFileSuffix);
}

// Only stores the binary: the encoders come with init, and a cache for this binary is read only
// when json_load is called, since passing the same binary to set_ffmpeg_binary changes nothing.
TEncoderDictionary::TEncoderDictionary(std::shared_ptr<proc::IBinary> aBinary) : FFFmpeg_binary(std::move(aBinary)) {}

TEncoderDictionary::~TEncoderDictionary() = default;

std::string TEncoderDictionary::working_directory() { return Fworking_directory; }
// Has to be set before set_ffmpeg_binary, which looks for the cache in this folder at once.
void TEncoderDictionary::set_working_directory(const std::string& Value) { Fworking_directory = Value; }
int32_t TEncoderDictionary::count() { return static_cast<int32_t>(Fdict.size()); }

std::vector<std::string> TEncoderDictionary::format_names() {
    // The set both sorts the names and drops repeats: the encoders for h264 give one entry.
    std::set<std::string> names;
    for (const auto& [name, enc] : Fdict) names.insert(enc->format_name());
    return {names.begin(), names.end()};
}

// Hands out a shared copy, so the binary stays alive for the caller even when another thread
// replaces it right after the lock is released.
std::shared_ptr<proc::IBinary> TEncoderDictionary::ffmpeg_binary() {
    std::shared_lock lock(FMrew);
    return FFFmpeg_binary;
}

bool TEncoderDictionary::have_ffmpeg_binary() {
    std::shared_lock lock(FMrew);
    return FFFmpeg_binary != nullptr;
}

void TEncoderDictionary::set_ffmpeg_binary(const std::shared_ptr<proc::IBinary>& Value) {
    bool changed = false;
    {
        std::unique_lock lock(FMrew);
        // Compares the pointers, not the paths: a new object for the same file counts as a change
        // and has the cache read again.
        if (Value != FFFmpeg_binary) {
            FFFmpeg_binary = Value;
            // Cleared under the same lock as the binary changes, so no reader can pair the new
            // binary with the old version text.
            Fversion_text.clear();
            Fversion_read = false;
            changed = true;
        }
    }
    // Called after the lock is released, because json_load takes FMrew again through
    // ffmpeg_binary. With a null binary there is no cache path, and nothing is loaded.
    if (changed) json_load();
}

std::string TEncoderDictionary::ffmpeg_path() {
    auto bin = ffmpeg_binary();
    return bin ? bin->fq_path() : std::string();
}

std::string TEncoderDictionary::ffmpeg_version_text() {
    std::shared_ptr<proc::IBinary> bin;
    {
        std::shared_lock lock(FMrew);
        // A separate flag rather than a test for empty text: an ffmpeg that gave no output is
        // remembered too and is not started again at each call.
        if (Fversion_read) return Fversion_text;
        bin = FFFmpeg_binary;
    }
    // The locator ran "-version" when it found the program: its output is
    // the same text, without starting ffmpeg once more.
    std::string text = bin ? bin->version_output() : std::string();
    const std::string exe = bin && text.empty() ? bin->fq_path() : std::string();
    if (!exe.empty()) {
        // Runs without FMrew, so other threads can use the catalogue during the up to 30 seconds
        // (30000 ms) that the program is given.
        auto run = proc::new_run_app({exe, "-version"});
        run->Setends_with_program(true);
        run->Setrecord_stdout(true);
        run->Setrun_timeout(30000);
        if (run->run(false)) {
            for (const auto& line : run->getstdout_rec()) text += line;
        }
    }
    std::unique_lock lock(FMrew);
    // The binary may have been replaced while the lock was open. The text is then still returned
    // to this caller, but it is not stored as the version of the new binary.
    if (bin == FFFmpeg_binary) {
        Fversion_text = text;
        Fversion_read = true;
    }
    return text;
}

void TEncoderDictionary::init() {
    auto reg = [this](IffmpegEncoderPtr enc) {
        const std::string name = enc->codec_name();
        // Codec names are unique keys, so a second init without clear in between throws at the
        // first encoder.
        if (!Fdict.emplace(name, enc).second) throw std::logic_error("Duplicate encoder name: " + name);
        Forder.push_back(name);
    };
    // The order of these lines is the order of every list the catalogue returns; for h264,
    // libopenh264 comes first. An encoder added here also needs a template with the same codec
    // name in encoder_test_templates, or it has nothing to be tested with.
    reg(std::make_shared<TFFmpegEncoder_libopenh264>(this));
    reg(std::make_shared<TFFmpegEncoder_libx264>(this));
    reg(std::make_shared<TFFmpegEncoder_libx264rgb>(this));
    reg(std::make_shared<TFFmpegEncoder_h264_nvenc>(this));
    reg(std::make_shared<TFFmpegEncoder_h264_amf>(this));
    reg(std::make_shared<TFFmpegEncoder_h264_mf>(this));
    reg(std::make_shared<TFFmpegEncoder_h264_qsv>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_libx265>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_libkvazaar>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_nvenc>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_amf>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_mf>(this));
    reg(std::make_shared<TFFmpegEncoder_hevc_qsv>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_libsvt>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_libaom>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_librav1e>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_nvenc>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_amf>(this));
    reg(std::make_shared<TFFmpegEncoder_av1_qsv>(this));
    reg(std::make_shared<TFFmpegEncoder_vp9_libvpx>(this));
    reg(std::make_shared<TFFmpegEncoder_vp9_qsv>(this));
    reg(std::make_shared<TFFmpegEncoder_aac_aac>(this));
    reg(std::make_shared<TFFmpegEncoder_aac_libfdk>(this));
    reg(std::make_shared<TFFmpegEncoder_aac_mf>(this));
    reg(std::make_shared<TFFmpegEncoder_ac3_ac3>(this));
    reg(std::make_shared<TFFmpegEncoder_ac3_fixed>(this));
    reg(std::make_shared<TFFmpegEncoder_ac3_mf>(this));
    reg(std::make_shared<TFFmpegEncoder_opus_libopus>(this));
    reg(std::make_shared<TFFmpegEncoder_mp3_libmp3lame>(this));
    reg(std::make_shared<TFFmpegEncoder_mp3_mf>(this));
}

// Empties both tables together, since all_encoders looks up each name of Forder in Fdict and would
// throw on a missing one. An encoder still held by a caller lives on with its plain pointer to
// this catalogue.
void TEncoderDictionary::clear() {
    Fdict.clear();
    Forder.clear();
}

std::vector<IffmpegEncoderPtr> TEncoderDictionary::all_encoders() {
    std::vector<IffmpegEncoderPtr> out;
    out.reserve(Forder.size());
    for (const auto& name : Forder) out.push_back(Fdict.at(name));
    return out;
}

// With all set, encoders that are unavailable are listed too; otherwise those that are untested or
// failed their tests still appear, as is_available excludes only the unavailable state.
std::vector<IffmpegEncoderPtr> TEncoderDictionary::list_video_encoders(evideo_codec aFormat, bool all) {
    std::vector<IffmpegEncoderPtr> out;
    for (auto& enc : all_encoders())
        if (enc->codec_type() == ecodec_type::video && enc->video_codec() == aFormat && (all || enc->is_available()))
            out.push_back(enc);
    return out;
}

std::vector<IffmpegEncoderPtr> TEncoderDictionary::list_audio_encoders(eaudio_codec aFormat, bool all) {
    std::vector<IffmpegEncoderPtr> out;
    for (auto& enc : all_encoders())
        if (enc->codec_type() == ecodec_type::audio && enc->audio_codec() == aFormat && (all || enc->is_available()))
            out.push_back(enc);
    return out;
}

// An empty format name selects every encoder. Availability plays no part here, unlike in the two
// lists above.
int32_t TEncoderDictionary::list_encoders(const std::string& aformat_name, std::vector<IffmpegEncoderPtr>& alist) {
    alist.clear();
    for (auto& enc : all_encoders())
        if (aformat_name.empty() || enc->format_name() == aformat_name) alist.push_back(enc);
    return static_cast<int32_t>(alist.size());
}

bool TEncoderDictionary::find_encoder(const std::string& aname, IffmpegEncoderPtr& aEncoder) {
    auto it = Fdict.find(aname);
    if (it == Fdict.end()) {
        // Cleared on a miss so that a caller reusing its pointer does not go on with the encoder
        // of an earlier search.
        aEncoder.reset();
        return false;
    }
    aEncoder = it->second;
    return true;
}

bool TEncoderDictionary::mark_available(const std::string& aname) {
    IffmpegEncoderPtr enc;
    if (!find_encoder(aname, enc)) return false;
    enc->mark_available();
    return true;
}

int32_t TEncoderDictionary::prepare_tests(const std::string& aname, std::vector<TffmpegTestRun>& tests, bool forced) {
    // Cleared once for the whole call; the encoders then append one after the other, and each
    // run's test_index is its place in the joint list.
    tests.clear();
    if (!aname.empty()) {
        IffmpegEncoderPtr enc;
        // An encoder asked for by name is tested even when it is unavailable, whereas an empty
        // name goes through the available ones only.
        return find_encoder(aname, enc) ? enc->test_prepare(tests, forced) : 0;
    }
    int32_t total = 0;
    for (auto& enc : all_encoders())
        if (enc->is_available()) total += enc->test_prepare(tests, forced);
    return total;
}

// Returns the first working name in the caller's order, so the list can be written by preference.
// Unknown names are passed over, and without a match aitem is empty.
bool TEncoderDictionary::any_working(const std::vector<std::string>& alist, std::string& aitem) {
    for (const auto& name : alist) {
        auto it = Fdict.find(name);
        if (it != Fdict.end() && it->second->is_working()) {
            aitem = name;
            return true;
        }
    }
    aitem.clear();
    return false;
}

std::vector<TFFmpegCodecTestItem> TEncoderDictionary::list_tests(const std::string& codec_name) {
    // One copy is taken for the whole list, so a profile changed meanwhile cannot give half the
    // tests other settings.
    const TEncoderTestProfile profile = test_profile();
    std::vector<TFFmpegCodecTestItem> out;
    for (const auto& t : encoder_test_templates()) {
        if (t.codec_name != codec_name) continue;
        TFFmpegCodecTestItem item = t;
        // Replaces the duration of video and audio tests alike, but the resolution of video tests
        // only. A duration of "2" with the template rate of 30 makes a test of 60 frames.
        if (!profile.test_duration.empty()) item.test_duration = profile.test_duration;
        if (!profile.video_resolution.empty() && item.codec_type == ecodec_type::video)
            item.video_resolution = profile.video_resolution;
        out.push_back(std::move(item));
    }
    return out;
}

void TEncoderDictionary::set_test_profile(const TEncoderTestProfile& profile) {
    std::unique_lock lock(FMrew);
    Fprofile = profile;
}

TEncoderTestProfile TEncoderDictionary::test_profile() {
    std::shared_lock lock(FMrew);
    return Fprofile;
}

uint32_t TEncoderDictionary::test_timeout_ms() {
    std::shared_lock lock(FMrew);
    return Ftest_timeout_ms;
}

void TEncoderDictionary::set_test_timeout_ms(uint32_t ms) {
    std::unique_lock lock(FMrew);
    // Reaches only runs built from now on, as test_build copies the limit into each run.
    Ftest_timeout_ms = ms;
}

// The hash in the name gives each ffmpeg executable a cache of its own, so switching back to an
// earlier one finds its results again. An empty path means there is no cache to read or write,
// either for lack of a binary or of its hash.
std::string TEncoderDictionary::json_path() {
    auto bin = ffmpeg_binary();
    if (!bin) return {};
    const std::string hash = bin->SHA1hash();
    if (hash.empty()) return {};
    return fs::combine_path(Fworking_directory,
                            std::string(kCatalogueFilePrefix) + hash + std::string(kCatalogueFileSuffix));
}

// Returns false before the loop without touching the encoders' test sets. After a true result the
// states are still as before; mark_available has to be called for each encoder.
bool TEncoderDictionary::json_load() {
    const std::string path = json_path();
    if (path.empty()) return false;
    // The working folder may be shared: the cache is read as a regular file
    // of a sane size only, never waited on.
    std::string text, why;
    if (!fs::load_regular_text(path, text, kMaxEncoderCacheFile, why)) {
        // A missing file or folder is normal before the first save and is not reported; other
        // failures are kept as a problem to show.
        const int32_t err = fs::get_last_file_error();
        if (err != platform::ERROR_FILE_NOT_FOUND && err != platform::ERROR_PATH_NOT_FOUND)
            set_json_load_problem(path, "the file " + why);
        return false;
    }
    TJson js;
    if (!base::parse_json_text(text, js, &why) || !js.is_object()) {
        set_json_load_problem(path, why.empty() ? std::string("its JSON text is no object") : "it is not JSON: " + why);
        return false;
    }
    auto bin = ffmpeg_binary();
    // The hash is also checked inside the file, so a cache that was copied or renamed to another
    // executable's name is not used.
    if (!bin || json_str(js, "hash") != bin->SHA1hash()) return false;
    // The same executable with other libraries under it encodes differently:
    // its tests are made again.
    if (json_str(js, "version") != ffmpeg_version_text()) return false;
    bool any = false;
    // Each encoder loads, also after the first success; an encoder the file does not know ends up
    // with an empty test set.
    for (auto& enc : all_encoders())
        if (enc->load(&js)) any = true;
    return any;
}

void TEncoderDictionary::set_json_load_problem(const std::string& path, const std::string& why) {
    std::unique_lock lock(FMrew);
    Fjson_load_problem = "The encoder cache \"" + path + "\" was not used: " + why + "; the encoders are tested again";
}

std::string TEncoderDictionary::take_json_load_problem() {
    std::unique_lock lock(FMrew);
    // Takes the message and leaves an empty one, so a problem is handed out once. Only the latest
    // is kept.
    return std::exchange(Fjson_load_problem, std::string());
}

bool TEncoderDictionary::json_save() {
    const std::string path = json_path();
    if (path.empty()) return false;
    auto bin = ffmpeg_binary();
    TJson js = TJson::object();
    js["binary"] = json_path_value(bin->fq_path());
    // These two members are what json_load compares before it accepts the file; the path under
    // "binary" is not compared there.
    js["hash"] = bin->SHA1hash();
    js["version"] = ffmpeg_version_text();
    for (auto& enc : all_encoders()) enc->save(&js);
    const std::string text = json_record_text(js);
    // No text means nothing is written, and a cache already on disk stays as it is.
    if (text.empty()) return false;
    // Replaced in one step: a crash never leaves half a cache under its
    // name.
    return fs::save_file_bytes(path, base::TBytes(text.begin(), text.end()));
}

IEncoderDictionaryPtr get_encoder_dictionary() {
    std::lock_guard lock(g_dict_mutex);
    if (!g_dict) {
        auto dict = std::make_shared<TEncoderDictionary>();
        dict->init();
        // Assigned only after init has succeeded: if it throws, g_dict stays empty and the next
        // call tries again.
        g_dict = dict;
    }
    return g_dict;
}

void release_encoder_dictionary() {
    std::lock_guard lock(g_dict_mutex);
    // Gives up only this reference. Whoever still holds the catalogue keeps it alive, and the next
    // get_encoder_dictionary builds a new one without the old results.
    g_dict.reset();
}

int TffmpegTestRunCompare::Compare(const TffmpegTestRun& Left, const TffmpegTestRun& Right) const {
    auto lower = [](std::string s) {
        // Folds ASCII letters only, so the bytes of other characters in a translated description
        // stay intact.
        for (auto& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    // A run without an encoder compares as empty text and sorts first. Runs of the same encoder
    // share one description and compare as equal, so their order depends on the sort used.
    const std::string l = Left.encoder ? lower(Left.encoder->test_description()) : std::string();
    const std::string r = Right.encoder ? lower(Right.encoder->test_description()) : std::string();
    return l < r ? -1 : (l > r ? 1 : 0);
}

TffmpegTestRunCompare new_test_run_comparer() { return {}; }

std::mutex& encoder_tests_mutex() {
    // Created at the first call and the same for the whole program; the function only hands it
    // out, and locking is up to the caller.
    static std::mutex m;
    return m;
}

}  // namespace orvid::ffmpeg
