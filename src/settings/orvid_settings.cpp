// src/settings/orvid_settings.cpp
// The program's settings catalogue.
#include "settings/orvid_settings.h"

#include <mutex>

#include "base/core_interfaces.h"
#include "fs/path_text.h"
#include "settings/settings_internal.h"

namespace orvid::settings {

// Builds the settings catalogue from three tables: a record of defaults, one decoration row per
// visible setting, and captions for enumerated choices. init_settings hands the builder to the
// store; the builder registers the record first, then walks the decorations to open groups and
// attach limits, choice lists and editor adapters. The encoder lists are read during that walk, so
// another encoder source must be set before the build to have an effect. Afterwards callers read
// the values through a snapshot or the engine folder lookup, and close_settings ends the cycle.
ORVID_ENUM_TYPE(econvert_output, "orvid.settings", "target_folder", "input_folder");
ORVID_ENUM_TYPE(eoverwrite_mode, "orvid.settings", "always", "rename", "ask");
ORVID_ENUM_TYPE(ebusy_policy, "orvid.settings", "wait", "try_next");
// captions_of refers to these rules by ordinal, 0 for each start up to 6 for automatic. Inserting
// or moving a rule means renumbering that table, or choices get the wrong text.
ORVID_ENUM_TYPE(TAutoUpdateRules, "update.rules", "UpdateRule_EachStart", "UpdateRule_Daily", "UpdateRule_Weekly",
                "UpdateRule_Monthly", "UpdateRule_OnceAVersion", "UpdateRule_Never", "UpdateRule_FullAuto");
// The decoration keys further down repeat these field names. A renamed field must be renamed
// there, in captions_of and in the builder's key tests too, because a key that finds no setting is
// skipped without an error.
ORVID_RECORD_TYPE(TOrvidSettings, "orvid.settings", ORVID_FIELD(lang_langid), ORVID_FIELD(lang_translator_id),
                  ORVID_FIELD(lang_sensitive_key), ORVID_FIELD(gui_scale), ORVID_FIELD(gui_theme), ORVID_FIELD(update_rule), ORVID_FIELD(search_beta),
                  ORVID_FIELD(output_mode), ORVID_FIELD(output_overwrite), ORVID_FIELD(output_keep_original_date),
                  ORVID_FIELD(working_folder), ORVID_FIELD(bin_folder), ORVID_FIELD(target_folder),
                  ORVID_FIELD(convert_max), ORVID_FIELD(probe_max), ORVID_FIELD(convert_pressure_max),
                  ORVID_FIELD(convert_profile), ORVID_FIELD(convert_sane_values), ORVID_FIELD(allow_gpl),
                  ORVID_FIELD(convert_busy_policy), ORVID_FIELD(encoders_h264), ORVID_FIELD(encoders_hevc),
                  ORVID_FIELD(encoders_vp9), ORVID_FIELD(encoders_av1), ORVID_FIELD(encoders_ac3),
                  ORVID_FIELD(encoders_aac), ORVID_FIELD(encoders_opus), ORVID_FIELD(encoders_mp3),
                  ORVID_FIELD(OpenAVFile_filterIndex));

namespace {

using Rows = std::vector<TSettingIdNumber>;

TOrvidSettings make_defaults() {
    TOrvidSettings d;
    d.lang_langid = "user";
    d.lang_sensitive_key = "{54A332C7-37BC-40ED-AF8A-3C8BAD2069DF}";
    d.gui_scale = 1.0f;
    d.gui_theme = "light";
    d.update_rule = TAutoUpdateRules::UpdateRule_Daily;
    d.search_beta = false;
    d.output_mode = econvert_output::target_folder;
    d.output_overwrite = eoverwrite_mode::ask;
    d.output_keep_original_date = false;
    // Stored as text with its placeholder; nothing in this unit expands it.
    d.working_folder = "%programdata%/Yuq/orvid/1/work";
    // The same constant is the fallback in get_engine_folder, so a missing setting and an
    // untouched one lead to the same folder.
    d.bin_folder = kDefaultEngineFolder;
    d.target_folder = "%userprofile%/Videos";
    // Defaults must stay inside the limits the builder sets: 8 and 4 lie within 1 to 32, the
    // pressure of 90 within 10 to 100, and the scale of 1.0 within 0.5 to 4.0.
    d.convert_max = 8;
    d.probe_max = 4;
    d.convert_pressure_max = 90.0;
    d.convert_profile = econvert_profiles::mp4_safe;
    d.convert_sane_values = true;
    d.allow_gpl = false;
    d.convert_busy_policy = ebusy_policy::wait;
    // The encoder settings are validated as ordered choices, so the order of the rows is part of
    // the default. Each id is an ffmpeg encoder name, the same kind of name that
    // build_encoder_list offers as a choice.
    d.encoders_h264 = Rows{{"h264_nvenc", 5, true}, {"h264_amf", 4, true}, {"h264_qsv", 2, true},
                           {"libx264", 0, true},    {"libx264rgb", 0, false}, {"libopenh264", 0, true},
                           {"h264_mf", 2, true}};
    d.encoders_hevc = Rows{{"hevc_nvenc", 5, true}, {"hevc_amf", 4, true},   {"hevc_qsv", 2, true},
                           {"libx265", 0, true},    {"libkvazaar", 0, true}, {"hevc_mf", 2, true}};
    d.encoders_vp9 = Rows{{"vp9_qsv", 2, true}, {"libvpx-vp9", 0, true}};
    d.encoders_av1 = Rows{{"av1_nvenc", 4, true}, {"av1_amf", 4, true},    {"av1_qsv", 2, true},
                          {"libsvtav1", 0, true}, {"libaom-av1", 0, true}, {"librav1e", 2, true}};
    d.encoders_ac3 = Rows{{"ac3", 0, true}, {"ac3_fixed", 0, true}, {"ac3_mf", 2, true}};
    d.encoders_aac = Rows{{"aac", 0, true}, {"libfdk_aac", 0, false}, {"aac_mf", 2, true}};
    d.encoders_opus = Rows{{"libopus", 0, true}};
    d.encoders_mp3 = Rows{{"libmp3lame", 0, true}, {"mp3_mf", 2, true}};
    // Equal to the upper limit set at the end of the builder; shortening that range means changing
    // this value as well.
    d.OpenAVFile_filterIndex = 9;
    return d;
}

// Guards g_source, which may be replaced on one thread while another builds the lists.
std::mutex g_source_m;
TEncoderListSource g_source;

// Copies the source under the lock and calls it outside, so a slow source holds nobody up and one
// that sets a new source does not deadlock.
std::vector<TEncoderChoice> encoders_of(const std::string& list_name) {
    TEncoderListSource src;
    {
        std::lock_guard l(g_source_m);
        src = g_source;
    }
    // No source set means the encoder catalogue. The fallback is not stored, so g_source stays
    // empty and the choice is made again on each call.
    if (!src) src = catalogue_encoder_list_source();
    return src ? src(list_name) : std::vector<TEncoderChoice>{};
}

EAppSettingValueFlags flags_of(std::initializer_list<EAppSettingValueFlag> f) { return EAppSettingValueFlags(f); }

// One row per decorated setting, holding what the record's type information cannot tell. The order
// of the rows counts, because a row without a group joins the one opened last.
struct Decoration {
    const char* key;
    const char* group;  // the group it opens, or nullptr to stay in the current one
    EAppSettingExpertise expertise;
    EAppSettingDataValidation validation;
    EAppSettingValueFlags flags;
    const char* title;
    const char* hint;  // nullptr: the setting's own help text, untranslated
    const char* edit_style;
    // Not a field of the adapter: the builder stores it as style data under
    // "SettingIcon.StyleLookup".
    const char* icon;
    // Pairs of style name and untranslated text, such as "checkbox.Text" and the label beside the
    // check box.
    std::vector<std::pair<const char*, const char*>> localised;
};

struct GroupDef {
    const char* name;
    const char* description;
    const char* icon;
};

// Looked up by name from the decoration rows. A group name missing here opens nothing, and its
// settings fall into the previous group. Groups are created in the order the decorations reach
// them, not in the order of this table.
const GroupDef kGroups[] = {
    {"Appearance", "All settings about user language and interface look", "IconGroupAppearance"},
    {"Automatic update", "All settings about the automatic update system", "IconGroupUpdate"},
    {"Conversion", "All settings about the conversion engine", "IconGroupConversion"},
    {"Encoder preferences", "Choice of preferred encoders", "IconGroupEncoder"},
};

// The description of the translator ID setting links to the translators' page.
constexpr const char* kTranslatorDescription =
    "Set your <a href=\"https://translate.yuq.example/translator\">Translator ID</a> to load your own "
    "translation of the software.";

// Only the first row of each group names it. gui_scale has nullptr and so joins "Appearance",
// opened by lang_langid; convert_sane_values opens "Encoder preferences", which then takes all
// rows down to encoders_mp3. Moving a row that names a group moves the border between two groups.
std::vector<Decoration> decorations() {
    using F = std::initializer_list<EAppSettingValueFlag>;
    // The parameter type is spelled out because a braced list cannot be deduced for an auto
    // parameter.
    auto fl = [](F f) { return flags_of(f); };
    const auto none = fl({});
    // Shared by the language and the encoder lists, whose choices are not fixed by an enum.
    const auto choice_dyn = fl({svflag_choice_only, svflag_choice_dynamic});
    const char* sel = "SettingAppAvailableSelection";
    return {
        {"lang_langid", "Appearance", settingexpertise_basic, datavalid_language_code, choice_dyn, "Language",
         nullptr, "SettingAppLangEditStyle", "IconLang", {}},
        {"lang_translator_id", nullptr, settingexpertise_intermediate, datavalid_none, none, "Custom translation",
         nullptr, "SettingTextEditStyle", "IconCustomTranslation",
         {{"edit.TextPrompt", "Enter your Translator ID"}, {"description.Text", kTranslatorDescription}}},
        {"gui_scale", nullptr, settingexpertise_basic, datavalid_none, none, "Visual scale", nullptr,
         "SettingFloatEditStyle", "IconVisualScale", {}},
        {"gui_theme", nullptr, settingexpertise_basic, datavalid_none, none, "Visual theme", nullptr,
         "SettingComboChoiceStyle", "IconVisualTheme", {}},
        {"update_rule", "Automatic update", settingexpertise_intermediate, datavalid_none, none, "Update rules",
         "Set how and when the software updates are searched from Internet", "SettingComboChoiceStyle",
         "IconUpdateRule", {}},
        {"search_beta", nullptr, settingexpertise_advanced, datavalid_none, none, "Allow Beta version",
         "Allow the update engine to search for Beta (unstable) version", "SettingCheckboxStyle", "IconAllowBeta",
         {{"checkbox.Text", "Enable search of Beta build"}}},
        {"output_mode", "Conversion", settingexpertise_intermediate, datavalid_none, none, "Output mode",
         "Define how and where the output file is created", "SettingComboChoiceStyle", "IconOutputMode", {}},
        {"output_overwrite", nullptr, settingexpertise_intermediate, datavalid_none, none, "Output overwrite",
         "If the output file already exist, define what should be done", "SettingComboChoiceStyle",
         "IconOutputOverwrite", {}},
        {"output_keep_original_date", nullptr, settingexpertise_advanced, datavalid_none, none,
         "Keep source date/time", "Set to the output file the date and time of the input file",
         "SettingCheckboxStyle", "IconKeepDate", {{"checkbox.Text", "Keep the date/time of the source"}}},
        {"working_folder", nullptr, settingexpertise_expert, datavalid_dir_readwrite, none, "Working folder",
         "Set the directory where to store the temporary data and files.", "SettingRWDirectoryEditStyle",
         "IconWorkingFolder", {}},
        {"bin_folder", nullptr, settingexpertise_expert, datavalid_custom, none, "Engine folder",
         "Set the folder were engine binaries (ffmpeg and ffprobe) are located.", "SettingRWDirectoryEditStyle",
         "IconWorkingFolder", {}},
        {"target_folder", nullptr, settingexpertise_intermediate, datavalid_dir_readwrite, none, "Output folder",
         "Set the destination directory for the converted files.", "SettingRWDirectoryEditStyle",
         "IconOutputFolder", {}},
        {"convert_max", nullptr, settingexpertise_advanced, datavalid_none, none, "Maximum simultaneous conversion",
         "Set the maximum number of simultaneous conversion that can run at the same time",
         "SettingIntegerEditStyle", "IconMaxConversion", {}},
        {"probe_max", nullptr, settingexpertise_advanced, datavalid_none, none, "Maximum simultaneous Analysis",
         "Set the maximum number of simultaneous source analysis that can run at the same time",
         "SettingIntegerEditStyle", "IconMaxAnalysis", {}},
        {"convert_pressure_max", nullptr, settingexpertise_intermediate, datavalid_none, none,
         "Maximum system pressure", "Set the maximum system pressure to allow starting of a conversion job",
         "SettingFloatEditStyle", "IconMaxPressure", {}},
        {"convert_profile", nullptr, settingexpertise_basic, datavalid_none, none, "Default conversion profile",
         "Set the default output profile to be used as a target conversion", "SettingComboChoiceStyle",
         "IconDefaultConversionProfile", {}},
        {"convert_sane_values", "Encoder preferences", settingexpertise_advanced, datavalid_none, none,
         "Sane conversion", "Ensure the conversion settings are sane - such as bitrate, quality or encoding speed",
         "SettingCheckboxStyle", "IconSaneSetting", {{"checkbox.Text", "Make sure conversion settings are sane"}}},
        {"allow_gpl", nullptr, settingexpertise_advanced, datavalid_none, none, "Use of GPL licensed software",
         "Allow usage of GPL licensed encoder, to enable software encoding thru libx264 and libx265",
         "SettingCheckboxStyle", "IconGPL", {{"checkbox.Text", "Yes, I want to use GPL licensed software"}}},
        {"convert_busy_policy", nullptr, settingexpertise_advanced, datavalid_none, none, "Encoder busy policy",
         "What do when a encoder is busy ?", "SettingComboChoiceStyle", "IconBusyPolicy", {}},
        {"encoders_h264", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "H264 encoder",
         "Preferred encoders for H264 video format (mp4,mkv)", sel, "IconVideoh264", {}},
        {"encoders_hevc", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn,
         "H.265/HEVC encoder", "Preferred encoders for H265/HEVC video format (mp4,mkv)", sel, "IconVideohevc", {}},
        {"encoders_vp9", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "VP9 encoder",
         "Preferred encoders for VP9 video format (webm,mkv)", sel, "IconVideovp9", {}},
        {"encoders_av1", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "AV1 encoder",
         "Preferred encoders for AV1 video format (mp4,mkv)", sel, "IconVideoav1", {}},
        {"encoders_ac3", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "AC3 encoder",
         "Preferred encoders for AC3 audio format", sel, "IconAudioac3", {}},
        {"encoders_aac", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "AAC encoder",
         "Preferred encoders for AAC audio format", sel, "IconAudioaac", {}},
        {"encoders_opus", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "OPUS encoder",
         "Preferred encoders for Opus audio format", sel, "IconAudioOpus", {}},
        {"encoders_mp3", nullptr, settingexpertise_expert, datavalid_ordered_choice, choice_dyn, "MP3 encoder",
         "Preferred encoders for MP3 audio format", sel, "IconAudiomp3", {}},
    };
}

// Choice captions: value ordinal, title, hint, choice help.
struct Caption {
    // Compared with the choice's integer value, so it must equal the enumerator's ordinal.
    int64_t value;
    const char* title;
    const char* hint;
    const char* help;  // nullptr: the hint
};

// The tables are static, so the returned pointer stays valid after the call. A null result means
// the setting has no captions here, which is the normal case for numbers, folders and check boxes.
const std::vector<Caption>* captions_of(const std::string& key) {
    static const std::vector<Caption> update_rule = {
        {0, "each start", "Search for update each time the software start, prompt for installation (best)",
         "Search for update each time the software start"},
        {1, "daily", "Search for update once a day, prompt for installation", "Search for update once per day"},
        {2, "weekly", "Search for update once a week, prompt for installation", "Search for update once a week"},
        {3, "monthly", "Search for update once a month, prompt for installation", "Search for update once a month"},
        {4, "once a version",
         "Search for a new update once for each newly installed version, prompt for installation (not recommended)",
         "Search for update once per each software version"},
        {5, "never", "Do not search for update. The software will not be automatically updated",
         "Do not check for update"},
        {6, "automatic",
         "Search for update each time the software start, automatically start the installation without prompting",
         "Search for update each time the software start and Update automatically if an update was found"},
    };
    static const std::vector<Caption> output_mode = {
        {0, "target folder", "The converted file will be written in the target folder",
         "Save the converted file to a defined target folder"},
        {1, "input folder", "The converted file will be written in the same folder as the source file",
         "Save the converted file to the source folder"},
    };
    static const std::vector<Caption> output_overwrite = {
        {0, "overwrite", "overwrite the existing file without notice", "Always overwrite without asking"},
        {1, "rename", "rename the file to avoid an overwrite", "Automatically rename the file as filename(index)"},
        {2, "ask", "ask what to do", "Ask what to do"},
    };
    // All helps are null here: set_choice_captions gives each profile its translated hint as help
    // instead.
    static const std::vector<Caption> convert_profile = {
        {0, "Compatible (MP4, H.264 FHD + AC3)",
         "H264 video up to Full HD (1920*1080), AC3 audio up to 5.1 channels, MP4 container", nullptr},
        {1, "For the web (WEBM, VP9, OPUS)",
         "VP9 video up to 8k, OPUS audio up to 8 channels, WEBM container. Suitable for WEB publication", nullptr},
        {2, "Recent players (MKV, HEVC, AAC)", "HEVC video, AAC audio, MKV container. Suitable for recent media players",
         nullptr},
        {3, "High quality Web (MKV, AV1, Opus)", "AV1 video, Opus audio, MKV container. For high end computer",
         nullptr},
        {4, "Audio only (MP3)", "MP3 audio, to keep only the audio track", nullptr},
    };
    static const std::vector<Caption> convert_busy_policy = {
        {0, "Wait available", "Wait until the prefered encoder is available again",
         "Wait until the prefered encoder is available again"},
        {1, "Try next available or wait", "Use immediately the next available encoder",
         "Try to use the next encoder available or if none, wait"},
    };
    if (key == "update_rule") return &update_rule;
    if (key == "output_mode") return &output_mode;
    if (key == "output_overwrite") return &output_overwrite;
    if (key == "convert_profile") return &convert_profile;
    if (key == "convert_busy_policy") return &convert_busy_policy;
    return nullptr;
}

// Gives each choice of an enumerated setting its own adapter with title and hint, and fills in the
// help texts. Titles and hints are matched by value, but helps are passed on as a bare list in
// table order, so the rows must stand in the same order as the choices.
void set_choice_captions(const IAppSettingPtr& s, const std::vector<Caption>& table) {
    IOptionChoicesPtr list;
    // A caption table for a setting without a choice list is a mistake in the tables, so the build
    // stops with an exception instead of showing bare values.
    if (!s->have_choices(list) || !list)
        throw EAppSettingsException("Missing choice in " + s->setting_name() + " setting");
    const bool profile = s->setting_name() == "convert_profile";
    auto apply_help = [&] {
        std::vector<const char*> helps;
        for (const auto& c : table) helps.push_back(c.help);
        // The profile table has only null helps, so they are not passed on; its choices are served
        // one by one in the loop below.
        if (!profile) list->init_help(helps);
    };
    // For update_rule the help goes in before the adapters exist, for the others after the loop.
    // The two tests exclude each other, so it is applied once per setting.
    if (s->setting_name() == "update_rule") apply_help();
    for (auto& choice : list->list()) {
        auto a = new_setting_gui_adapter(s);
        int64_t v = choice->value_int64();
        for (const auto& c : table) {
            // A choice with no matching row keeps an adapter with empty texts, so a new enumerator
            // needs a caption row.
            if (c.value != v) continue;
            a->Settitle(c.title);
            a->Sethint(c.hint);
        }
        choice->set_gui_adapter(a);
        // Must follow Sethint, as it reads the hint back. hint() translates, so the help is fixed
        // in the language in use during the build.
        if (profile) choice->Setchoice_help(a->hint());
    }
    if (s->setting_name() != "update_rule") apply_help();
}

// Offers the encoders of one list as choices. Values and helps are filled in step, so entry i of
// one belongs to entry i of the other. With no encoders found, the choice list is built empty.
void build_encoder_list(const IAppSettingPtr& s, const std::string& list_name) {
    std::vector<std::string> values, helps;
    for (const auto& e : encoders_of(list_name)) {
        // The part before the equals sign is the encoder name, the part after it the caption, so
        // an entry for libx264 starts with "libx264=".
        values.push_back(e.codec_name + "=" + e.caption);
        helps.push_back(e.long_name);
    }
    s->setting_preset()->build_choicelist(list_name, values, helps);
}

// The helps are taken by value so that they can be translated in place. Callers give the text for
// the lower limit first, then the one for the upper limit.
void add_limits(const IAppSettingPtr& s, const TValue& lo, const TValue& hi, std::vector<std::string> helps) {
    for (auto& h : helps) h = base::translate(h);
    s->setting_preset()->preset_limits(lo, hi, helps);
}

}  // namespace

// Built on the first call and kept until the program ends. Initialisation of a local static is
// thread-safe, and the builder can pass its address to the store without the record going out of
// scope.
const TOrvidSettings& default_orvid_settings() {
    static const TOrvidSettings d = make_defaults();
    return d;
}

// Affects only builds that start later; choice lists already built stay as they are. An empty
// function brings back the encoder catalogue.
void set_encoder_list_source(TEncoderListSource source) {
    std::lock_guard l(g_source_m);
    g_source = std::move(source);
}

// Runs as the store's callback. The record has to be added first, since every later step looks its
// setting up by key. For each row the order is group, flags, limits, choices, adapter, then
// membership in the group.
void orvid_settings_builder(const IAppSettingsPtr& settings, int32_t& revision) {
    revision = 1;
    const TOrvidSettings& defaults = default_orvid_settings();
    settings->add_record("", base::type_info_of<TOrvidSettings>(), &defaults, nullptr);

    // Lives outside the loop so that rows without a group of their own reuse the last one opened.
    IAppSettingGroupPtr group;
    for (const auto& d : decorations()) {
        if (d.group) {
            for (const auto& g : kGroups) {
                if (std::string(g.name) != d.group) continue;
                group = settings->group_create(g.name);
                // A group is no setting, so its adapter gets none and its setting() returns null.
                auto ga = new_setting_gui_adapter(nullptr);
                ga->Settitle(g.name);
                ga->Sethint(g.description);
                ga->Setselect_style_lookup("SettingSelectGroupStyle");
                ga->Setedit_style_lookup("SettingAppEditGroupStyle");
                ga->Setedit_style_data("SettingIcon.StyleLookup", TValue::from(std::string(g.icon)));
                group->set_gui_adapter(ga);
                // Reads the hint back through the adapter to get the translated text, so it must
                // come after Sethint.
                group->Setgroup_help(ga->hint());
            }
        }
        IAppSettingPtr s;
        // The group was opened above, before this lookup. Even if the first row of a group finds
        // no setting, the rows after it still land in the right group.
        if (!settings->setting_find(d.key, s)) continue;
        const std::string key = d.key;
        s->Setsettings_expertise(d.expertise);
        // Only a real validation is written; for the other rows the setting keeps what it got when
        // the record was added. The flags on the next line follow the same rule.
        if (d.validation != datavalid_none) s->Setsetting_validation(d.validation);
        if (d.flags != EAppSettingValueFlags()) s->Setsetting_flags(d.flags);

        // The values given here are doubles for the scale and the pressure and 32-bit integers for
        // the two job counts.
        if (key == "gui_scale")
            add_limits(s, TValue::from(0.5), TValue::from(4.0),
                       {"Minimum scale (1/2x) for the user interface",
                        "Maximum scale for the user interface, 4x magnification"});
        else if (key == "convert_max")
            add_limits(s, TValue::from(int32_t(1)), TValue::from(int32_t(32)),
                       {"Only one conversion at a time", "Maximum of 32 simultaneous conversions"});
        else if (key == "probe_max")
            add_limits(s, TValue::from(int32_t(1)), TValue::from(int32_t(32)),
                       {"Only one probing at a time", "Maximum of 32 simultaneous probing"});
        else if (key == "convert_pressure_max")
            add_limits(s, TValue::from(10.0), TValue::from(100.0),
                       {"Do not start conversion if there is more than 10% of CPU time / Memory size used",
                        "Always start conversion no matter CPU / memory pressure"});

        // Choice captions of the theme and the profile come before the
        // setting's own adapter, the others after it.
        if (key == "gui_theme") {
            // The theme is plain text without an enum behind it, so its two choices are made by
            // hand. The values, the helps and the two arrays below must keep the same order.
            auto list = s->setting_preset()->build_choicelist(
                "theme_profile", {"dark", "light"},
                {"Visual theme with dark background and light text color",
                 "Visual theme with light background and dark text color"});
            const char* titles[] = {"dark", "light"};
            const char* hints[] = {"Visual theme with dark background and light text color",
                                   "Visual theme with light background and dark text color"};
            auto choices = list->list();
            // Titles are paired with choices by position; the second test keeps the loop inside a
            // list that came back shorter than two.
            for (size_t i = 0; i < 2 && i < choices.size(); ++i) {
                auto a = new_setting_gui_adapter(s);
                a->Settitle(titles[i]);
                a->Sethint(hints[i]);
                choices[i]->set_gui_adapter(a);
            }
        }
        const auto* caps = captions_of(key);
        // After this the profile must not be captioned again, hence the opposite test at the end
        // of the loop.
        if (caps && key == "convert_profile") set_choice_captions(s, *caps);

        // Searching backwards from position 0 tests for the prefix. The prefix has 9 characters,
        // so "encoders_h264" asks for list "h264", one of the names catalogue_list knows.
        if (key.rfind("encoders_", 0) == 0) build_encoder_list(s, key.substr(9));

        auto a = new_setting_gui_adapter(s);
        a->Settitle(d.title);
        // Rows with a null hint, such as gui_scale, use the setting's own help text, which the
        // adapter then translates like any other hint.
        a->Sethint(d.hint ? d.hint : s->setting_help());
        a->Setselect_style_lookup("SettingSelectSettingStyle");
        a->Setedit_style_lookup(d.edit_style);
        for (const auto& [name, text] : d.localised) a->Setlocalised_style_data(name, text);
        a->Setedit_style_data("SettingIcon.StyleLookup", TValue::from(std::string(d.icon)));
        s->set_gui_adapter(a);
        // Added once the adapter is in place, so the group receives a setting that already has its
        // texts. The first row opens a group, which covers all rows after it.
        if (group) group->add_setting(s);

        if (caps && key != "convert_profile") set_choice_captions(s, *caps);
    }

    IAppSettingPtr filter;
    // This setting has no decoration row, so it gets no group and no adapter here, only its range
    // from 1 to 9.
    if (settings->setting_find("OpenAVFile_filterIndex", filter)) {
        filter->Setsetting_flags(flags_of({svflag_minimum, svflag_default, svflag_maximum}));
        filter->setting_preset()->preset_limits(TValue::from(int32_t(1)), TValue::from(int32_t(9)), {});
    }
}

bool init_settings() {
    auto store = get_app_settings();
    store->build_settings(kSettingsFilePath, &orvid_settings_builder);
    // Started after the build, so that saving does not begin while the catalogue is still being
    // filled.
    store->start_lazy_save();
    return true;
}

void close_settings() {
    auto store = get_app_settings();
    // The final save must see the settings: stop (and save) before clearing.
    store->stop_lazy_save();
    store->clear();
}

// The type information tells the store how to reach the fields behind the untyped pointer, so it
// must describe exactly the type of the record passed in. The result is the store's own answer.
bool get_settings_snapshot(TOrvidSettings& settings) {
    return get_app_settings()->update_record(base::type_info_of<TOrvidSettings>(), &settings);
}

// Starts from the built-in folder and replaces it when the setting exists and has a value.
// is_default tells the caller which case applied and stays true when only the gpl subfolder was
// added.
std::string get_engine_folder(const IAppSettingsPtr& settings, bool& is_default) {
    std::string result = kDefaultEngineFolder;
    is_default = true;
    IAppSettingPtr s;
    // A null store is allowed and yields the built-in folder with is_default set to true.
    if (settings && settings->setting_find("bin_folder", s)) {
        auto v = s->current_value();
        if (v) {
            result = v->as_string();
            is_default = v->is_default();
        }
    }
    // The subfolder belongs to the built-in layout only. With allow_gpl on, the default folder
    // gets "gpl" appended, while a folder chosen by the user, say "D:/tools", is returned
    // unchanged.
    if (is_default && settings && settings->setting_boolean_value("allow_gpl", false))
        result = fs::combine_path(result, "gpl");
    return result;
}

std::string get_engine_folder(bool& is_default) { return get_engine_folder(get_app_settings(), is_default); }

// These short names differ from the registered type names: hevc_normal gives "hevc" here but
// "hevc_normal" there. They cannot be used to read a stored profile back.
std::string profile_name(econvert_profiles profile) {
    switch (profile) {
        case econvert_profiles::mp4_safe: return "mp4 safe";
        case econvert_profiles::webm_normal: return "webm";
        case econvert_profiles::hevc_normal: return "hevc";
        case econvert_profiles::hype_av1: return "av1";
        case econvert_profiles::mp3_audio: return "mp3 audio";
    }
    // Reached only by a value outside the enum, such as a cast from a wrong ordinal. Leaving out a
    // default label lets compilers warn when a new profile has no case.
    return {};
}

}  // namespace orvid::settings
