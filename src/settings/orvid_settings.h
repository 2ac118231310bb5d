// src/settings/orvid_settings.h
#pragma once
// The program's settings: the typed record whose fields are the settings, their
// defaults, the catalogue builder that declares and decorates them in the
// settings store, and the routines that open, read and close them.
//
// Threads: every routine may be called from any thread; they rely on the
// store's locking. The builder runs on the store's build thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/app_settings.h"
#include "settings/convert_profiles.h"

namespace orvid::settings {

// Where the converted file is written.
enum class econvert_output : uint8_t { target_folder, input_folder };
// What happens when the target file exists.
enum class eoverwrite_mode : uint8_t { always, rename, ask };
// What a conversion does when its preferred encoder is busy.
enum class ebusy_policy : uint8_t { wait, try_next };
// How often the update check runs (the type of the update rule setting).
enum class TAutoUpdateRules : uint8_t {
    UpdateRule_EachStart, UpdateRule_Daily, UpdateRule_Weekly, UpdateRule_Monthly, UpdateRule_OnceAVersion,
    UpdateRule_Never, UpdateRule_FullAuto,
};

ORVID_DECLARE_TYPE(econvert_output);
ORVID_DECLARE_TYPE(eoverwrite_mode);
ORVID_DECLARE_TYPE(ebusy_policy);
ORVID_DECLARE_TYPE(TAutoUpdateRules);

// One field per setting; the field name is the setting's key.
struct TOrvidSettings {
    std::string lang_langid;
    std::string lang_translator_id;
    // The key of the keyed digests that translated web addresses carry. Not
    // shown in the settings window; whoever holds it can sign translations.
    std::string lang_sensitive_key;
    float gui_scale = 0;
    std::string gui_theme;
    TAutoUpdateRules update_rule = TAutoUpdateRules::UpdateRule_EachStart;
    bool search_beta = false;
    econvert_output output_mode = econvert_output::target_folder;
    eoverwrite_mode output_overwrite = eoverwrite_mode::always;
    bool output_keep_original_date = false;
    std::string working_folder;
    std::string bin_folder;
    std::string target_folder;
    int32_t convert_max = 0;
    int32_t probe_max = 0;
    double convert_pressure_max = 0;
    econvert_profiles convert_profile = econvert_profiles::mp4_safe;
    bool convert_sane_values = false;
    bool allow_gpl = false;
    ebusy_policy convert_busy_policy = ebusy_policy::wait;
    std::vector<TSettingIdNumber> encoders_h264;
    std::vector<TSettingIdNumber> encoders_hevc;
    std::vector<TSettingIdNumber> encoders_vp9;
    std::vector<TSettingIdNumber> encoders_av1;
    std::vector<TSettingIdNumber> encoders_ac3;
    std::vector<TSettingIdNumber> encoders_aac;
    std::vector<TSettingIdNumber> encoders_opus;
    std::vector<TSettingIdNumber> encoders_mp3;
    int32_t OpenAVFile_filterIndex = 0;
};
ORVID_DECLARE_TYPE(TOrvidSettings);

// The default values, with the eight encoder preference lists filled.
const TOrvidSettings& default_orvid_settings();

// The settings file that init_settings opens.
inline constexpr const char* kSettingsFilePath = "%programdata%/Yuq/orvid/1/settings.json";
inline constexpr const char* kDefaultEngineFolder = "%programdata%/Yuq/orvid/1/engine";

// One encoder of the catalogue as an encoder preference list offers it.
struct TEncoderChoice {
    std::string codec_name;  // ffmpeg's encoder name
    std::string caption;     // the caption of its definition
    std::string long_name;
};
// The encoders of one list ("h264", "hevc", "vp9", "av1", "ac3", "aac",
// "opus", "mp3") in catalogue order, working or not.
using TEncoderListSource = std::function<std::vector<TEncoderChoice>(const std::string& list_name)>;
// The source the builder asks; the encoder catalogue by default.
void set_encoder_list_source(TEncoderListSource source);

// The callback that declares and decorates every setting of the program.
void orvid_settings_builder(const IAppSettingsPtr& settings, int32_t& revision);

// Builds the process-wide store from the settings file on its build thread
// and starts its lazy save.
bool init_settings();
// Stops the lazy save (writing pending changes) and then clears the store.
void close_settings();
// Every field from the setting of the same name; waits until the store is
// ready, false when its build failed.
bool get_settings_snapshot(TOrvidSettings& settings);
// The engine folder as stored (not expanded); with the default folder and
// GPL encoders allowed, its "gpl" subfolder.
std::string get_engine_folder(bool& is_default);
std::string get_engine_folder(const IAppSettingsPtr& settings, bool& is_default);
std::string profile_name(econvert_profiles profile);

}  // namespace orvid::settings
