// src/settings/settings_internal.h
#pragma once
// The store class and the factories the store uses for its members.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "settings/app_settings.h"
#include "settings/orvid_settings.h"

namespace orvid::settings {

std::shared_ptr<IAppSettingInternal> new_app_setting(const std::shared_ptr<IAppSettingsInternal>& store,
                                                     int32_t index, const std::string& name,
                                                     const TypeInfo* data_type);
IAppSettingGroupPtr new_app_setting_group(const IAppSettingsPtr& store, const std::string& name, int32_t index);

// Writes bytes to path through a temporary file in the same folder (flushed
// to disk) renamed over the target, so a reader sees the old file or the new
// one, never a part. Creates the folder when missing. False, with the reason
// in error, when the folder cannot take the file.
struct TEncoderChoice;
// The encoder catalogue's answer for one preference list (null while the
// program has no catalogue to ask).
std::function<std::vector<TEncoderChoice>(const std::string&)> catalogue_encoder_list_source();

// Where the store's messages go (the program's log once it is open).
void settings_log(const std::string& text);
void set_settings_log_hook(std::function<void(const std::string&)> hook);

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error);

class TAppSettings final : public IAppSettingsInternal, public std::enable_shared_from_this<TAppSettings> {
public:
    TAppSettings();
    ~TAppSettings() override;
    // Declares the built-in "settings_expertise" setting (after construction,
    // since its members link back to the store).
    void init_builtin();

    std::vector<IAppSettingPtr> all_settings() override;
    std::vector<IAppSettingGroupPtr> group_list() override;
    std::vector<IAppSettingPtr> settings_list() override;
    EAppSettingExpertise settings_expertise() override;
    void Setsettings_expertise(EAppSettingExpertise v) override;
    std::vector<IAppSettingGuiAdapterPtr> gui_settings_list() override;
    std::string search_term() override;
    void Setsearch_term(const std::string& v) override;
    bool need_restart() override;
    void start_lazy_save() override;
    bool stop_lazy_save() override;
    void refresh_visibility() override;
    void clear() override;
    std::vector<IAppSettingPtr> add_record(const std::string& field_prefix, const TypeInfo& type_info,
                                           const void* default_values, const char* const* help_strings) override;
    bool update_record(const TypeInfo& type_info, void* out_settings) override;
    int32_t commit_record(const TypeInfo& type_info, const void* in_settings) override;
    IAppSettingGroupPtr group_create(const std::string& name) override;
    bool group_find(const std::string& name, IAppSettingGroupPtr& group) override;
    IAppSettingGroupPtr group_build(const std::string& name, const std::vector<std::string>& included) override;
    IAppSettingGroupPtr group_build(const std::string& name, const std::vector<IAppSettingPtr>& included) override;
    int32_t group_select(const std::string& name, std::vector<IAppSettingPtr>& list) override;
    IAppSettingPtr setting_create(const std::string& name, const TypeInfo& data_type) override;
    bool setting_find(const std::string& name, IAppSettingPtr& setting) override;
    bool setting_edit(const std::string& name, IAppSettingValueReadWritePtr& edit) override;
    std::string setting_string_value(const std::string& name, const std::string& def) override;
    std::vector<std::string> setting_stringarray_value(const std::string& name) override;
    bool setting_boolean_value(const std::string& name, bool def) override;
    int64_t setting_integer_value(const std::string& name, int64_t def) override;
    float setting_single_value(const std::string& name, float def) override;
    double setting_double_value(const std::string& name, double def) override;
    bool commit_value(const std::string& name, const TValue& value) override;
    bool pull_value(const std::string& name, const TValueCallback& callback) override;
    IOptionChoicesPtr choices_create(const std::string& name) override;
    bool choices_find(const std::string& name, IOptionChoicesPtr& list) override;
    bool choices_find(const TypeInfo& type_info, IOptionChoicesPtr& list) override;
    void build_settings(const std::string& settings_filepath, TsettingsBuildCallback callback) override;
    bool editing_start() override;
    bool editing_apply() override;
    bool editing_end(bool was_cancelled) override;
    bool editing_set_defaults() override;
    EAppSettingsState settings_state() override;
    void set_changed() override;

    // The settings file.
    bool load_settings_file();
    bool save_settings_file(bool forced);
    std::string settings_filepath();
    int32_t settings_revision();
    int64_t settings_timestamp();
    bool settings_changed();
    TSettingsLoadReport last_load_report();
    // Waits for the build to end (ready or error); false on time-out.
    bool wait_built(uint32_t timeout_ms);

    // How long the lazy-save thread sleeps between passes (10000 ms).
    void set_lazy_save_interval_ms(uint32_t ms);
    // Messages of the store (a kept-aside settings file, failed saves).
    void set_message_sink(std::function<void(const std::string&)> sink);

private:
    void set_state(EAppSettingsState s);
    void lazy_save_loop();
    void message(const std::string& text);

    std::shared_mutex Fmrew;
    EAppSettingsState Fsettings_state = ss_uninitialized;
    std::string Fsettings_filepath;
    int32_t Fsettings_revision = 0;
    int64_t Fsettings_timestamp = 0;
    EAppSettingExpertise Fsettings_expertise = settingexpertise_intermediate;
    std::string Fsearch_term;
    bool Fsettings_changed = false;
    std::map<std::string, IAppSettingGroupPtr> FGroupDict;
    std::map<std::string, std::shared_ptr<IAppSettingInternal>> FSettingDict;
    std::map<std::string, IOptionChoicesPtr> FChoicesDict;
    std::vector<TCommandLineArgument> Fparsed_args;
    TSettingsLoadReport Fload_report;

    // State changes wake update_record.
    std::mutex Fstate_m;
    std::condition_variable Fstate_cv;

    // Lazy save.
    std::mutex Flazy_m;
    std::condition_variable Flazy_cv;
    bool Flazy_stop = false;
    bool Flazy_done = false;
    bool Flazy_running = false;
    std::thread Flazy_save_thread;
    std::atomic<uint32_t> Flazy_interval_ms{10000};

    std::thread Fbuild_thread;
    std::mutex Fsave_m;  // one save at a time
    std::mutex Fsink_m;
    std::function<void(const std::string&)> Fmessage_sink;
};

}  // namespace orvid::settings
