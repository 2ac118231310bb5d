// The program's settings catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/rtti.h"
#include "fake_encoders.h"
#include "fs/known_folders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace orvid::settings {
namespace {

// Builds the program's settings with orvid_settings_builder over an empty temporary folder and
// compares what the store then offers with tables written out by hand. The builder runs on the
// store's own thread, so the fixture waits for it before a test body starts; tests then look
// settings up by name and read their values, choices, presets and GUI adapters. Fixture tests get
// their own folder and store, so commits do not carry over. The encoder source, in contrast, is
// shared by the whole process: the fixture installs the fake one, and the last test puts the
// built-in catalogue back. The lifecycle test works on the program-wide store instead.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the build starts, so that the builder and later look-ups of the encoder
        // lists meet the fake source and not the installed encoders.
        test::use_fake_encoders();
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
        // The wait is limited to 10 seconds, and the state is checked as well, because a builder
        // that throws leaves the store in ss_error. A failed ASSERT in SetUp keeps the test body
        // from running.
        ASSERT_TRUE(store->wait_built(10000));
        ASSERT_EQ(store->settings_state(), ss_ready);
    }
    // A missing name is reported here with EXPECT, as ASSERT cannot be used in a function that
    // returns a value. The caller still gets the pointer, which starts out empty, so a test that
    // dereferences it at once needs a name the catalogue declares.
    IAppSettingPtr find(const std::string& n) {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find(n, s)) << n;
        return s;
    }
    // Declared before the store, so it is destroyed after it: the store's threads have ended
    // before the folder with the settings file goes.
    orvid::test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
};

using Rows = std::vector<TSettingIdNumber>;

TEST_F(Catalogue, AFreshStoreGivesTheDefaultsTable) {
    TOrvidSettings s;
    // Fills the record from the store field by field through its type information, so the checks
    // below see the store's values and not those the record was constructed with.
    ASSERT_TRUE(store->update_record(base::type_info_of<TOrvidSettings>(), &s));
    EXPECT_EQ(s.lang_langid, "user");
    EXPECT_EQ(s.lang_translator_id, "");
    EXPECT_FLOAT_EQ(s.gui_scale, 1.0f);
    EXPECT_EQ(s.gui_theme, "light");
    EXPECT_EQ(s.update_rule, TAutoUpdateRules::UpdateRule_Daily);
    EXPECT_FALSE(s.search_beta);
    EXPECT_EQ(s.output_mode, econvert_output::target_folder);
    EXPECT_EQ(s.output_overwrite, eoverwrite_mode::ask);
    EXPECT_FALSE(s.output_keep_original_date);
    EXPECT_EQ(s.working_folder, "%programdata%/Yuq/orvid/1/work");
    EXPECT_EQ(s.bin_folder, "%programdata%/Yuq/orvid/1/engine");
    EXPECT_EQ(s.target_folder, "%userprofile%/Videos");
    EXPECT_EQ(s.convert_max, 8);
    EXPECT_EQ(s.probe_max, 4);
    EXPECT_DOUBLE_EQ(s.convert_pressure_max, 90.0);
    EXPECT_EQ(s.convert_profile, econvert_profiles::mp4_safe);
    EXPECT_TRUE(s.convert_sane_values);
    EXPECT_FALSE(s.allow_gpl);
    EXPECT_EQ(s.convert_busy_policy, ebusy_policy::wait);
    // A row is id, number and enabled flag. The vectors are compared element by element, so the
    // order of the rows is part of the expectation too. Of all the default rows, libx264rgb here
    // and libfdk_aac below are the two that start disabled.
    EXPECT_EQ(s.encoders_h264, (Rows{{"h264_nvenc", 5, true}, {"h264_amf", 4, true}, {"h264_qsv", 2, true},
                                     {"libx264", 0, true}, {"libx264rgb", 0, false}, {"libopenh264", 0, true},
                                     {"h264_mf", 2, true}}));
    EXPECT_EQ(s.encoders_hevc, (Rows{{"hevc_nvenc", 5, true}, {"hevc_amf", 4, true}, {"hevc_qsv", 2, true},
                                     {"libx265", 0, true}, {"libkvazaar", 0, true}, {"hevc_mf", 2, true}}));
    EXPECT_EQ(s.encoders_vp9, (Rows{{"vp9_qsv", 2, true}, {"libvpx-vp9", 0, true}}));
    EXPECT_EQ(s.encoders_av1, (Rows{{"av1_nvenc", 4, true}, {"av1_amf", 4, true}, {"av1_qsv", 2, true},
                                    {"libsvtav1", 0, true}, {"libaom-av1", 0, true}, {"librav1e", 2, true}}));
    EXPECT_EQ(s.encoders_ac3, (Rows{{"ac3", 0, true}, {"ac3_fixed", 0, true}, {"ac3_mf", 2, true}}));
    EXPECT_EQ(s.encoders_aac, (Rows{{"aac", 0, true}, {"libfdk_aac", 0, false}, {"aac_mf", 2, true}}));
    EXPECT_EQ(s.encoders_opus, (Rows{{"libopus", 0, true}}));
    EXPECT_EQ(s.encoders_mp3, (Rows{{"libmp3lame", 0, true}, {"mp3_mf", 2, true}}));
    EXPECT_EQ(s.OpenAVFile_filterIndex, 9);
    // There is no file to load, so this is the revision of a fresh store; a revision found in a
    // file would take its place.
    EXPECT_EQ(store->settings_revision(), 1);
    // Goes through the whole store and not just the record's fields, so settings that
    // TOrvidSettings does not have are held to their defaults as well.
    for (const auto& st : store->all_settings()) EXPECT_TRUE(st->current_value()->is_default()) << st->setting_name();
}

TEST_F(Catalogue, GroupsAndDecorations) {
    std::vector<std::string> names;
    for (auto& g : store->group_list()) names.push_back(g->group_name());
    // Groups come back in the order the builder creates them, not sorted. These four names happen
    // to be in alphabetical order too, so a new group belongs in this list where it is created,
    // not where its name sorts.
    EXPECT_EQ(names, (std::vector<std::string>{"Appearance", "Automatic update", "Conversion", "Encoder preferences"}));
    IAppSettingGroupPtr conv;
    ASSERT_TRUE(store->group_find("Conversion", conv));
    EXPECT_EQ(conv->group_help(), "All settings about the conversion engine");
    IAppSettingGuiAdapterPtr ga;
    ASSERT_TRUE(conv->have_gui_adapter(ga));
    EXPECT_EQ(ga->edit_style_lookup(), "SettingAppEditGroupStyle");
    EXPECT_EQ(ga->edit_style_data("SettingIcon.StyleLookup").as_text(), "IconGroupConversion");

    struct Case {
        const char* key;
        const char* group;
        EAppSettingExpertise level;
        EAppSettingDataValidation validation;
        const char* style;
        const char* icon;
        const char* title;
    };
    // A sample, not the full catalogue: the rows cover all four groups and the four expertise
    // levels from basic to expert. working_folder and bin_folder share edit style and icon but
    // differ in validation, datavalid_dir_readwrite against datavalid_custom, so a copied
    // declaration would show up here.
    const Case cases[] = {
        {"lang_langid", "Appearance", settingexpertise_basic, datavalid_language_code, "SettingAppLangEditStyle",
         "IconLang", "Language"},
        {"update_rule", "Automatic update", settingexpertise_intermediate, datavalid_none, "SettingComboChoiceStyle",
         "IconUpdateRule", "Update rules"},
        {"working_folder", "Conversion", settingexpertise_expert, datavalid_dir_readwrite,
         "SettingRWDirectoryEditStyle", "IconWorkingFolder", "Working folder"},
        {"bin_folder", "Conversion", settingexpertise_expert, datavalid_custom, "SettingRWDirectoryEditStyle",
         "IconWorkingFolder", "Engine folder"},
        {"convert_profile", "Conversion", settingexpertise_basic, datavalid_none, "SettingComboChoiceStyle",
         "IconDefaultConversionProfile", "Default conversion profile"},
        {"allow_gpl", "Encoder preferences", settingexpertise_advanced, datavalid_none, "SettingCheckboxStyle",
         "IconGPL", "Use of GPL licensed software"},
        {"encoders_mp3", "Encoder preferences", settingexpertise_expert, datavalid_ordered_choice,
         "SettingAppAvailableSelection", "IconAudiomp3", "MP3 encoder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto s = find(c.key);
        EXPECT_EQ(s->setting_group(), c.group);
        EXPECT_EQ(s->settings_expertise(), c.level);
        EXPECT_EQ(s->setting_validation(), c.validation);
        IAppSettingGuiAdapterPtr a;
        // ASSERT and not EXPECT, because the adapter is dereferenced right below. A failure leaves
        // the whole test, so the cases after it are not tried.
        ASSERT_TRUE(s->have_gui_adapter(a));
        EXPECT_EQ(a->edit_style_lookup(), c.style);
        EXPECT_EQ(a->select_style_lookup(), "SettingSelectSettingStyle");
        EXPECT_EQ(a->edit_style_data("SettingIcon.StyleLookup").as_text(), c.icon);
        EXPECT_EQ(a->title(), c.title);
    }
    IAppSettingGuiAdapterPtr a;
    ASSERT_TRUE(find("allow_gpl")->have_gui_adapter(a));
    EXPECT_EQ(a->localised_style_data("checkbox.Text"), "Yes, I want to use GPL licensed software");

    // This setting is remembered but not offered for editing: it has no adapter and no group. Its
    // limits are still declared, and the default of 9 in the defaults table is at the same time
    // the upper limit, so the two have to move together.
    auto filter = find("OpenAVFile_filterIndex");
    EXPECT_FALSE(filter->have_gui_adapter(a));
    EXPECT_EQ(filter->setting_group(), "");
    IOptionChoicePtr lo, hi;
    ASSERT_TRUE(filter->setting_preset()->have_min(lo));
    ASSERT_TRUE(filter->setting_preset()->have_max(hi));
    EXPECT_EQ(lo->value_int64(), 1);
    EXPECT_EQ(hi->value_int64(), 9);
    // Reuses hi, which from here on holds the maximum of gui_scale and no longer that of the
    // filter index.
    ASSERT_TRUE(find("gui_scale")->setting_preset()->have_max(hi));
    EXPECT_DOUBLE_EQ(hi->value_double(), 4.0);
    EXPECT_EQ(hi->choice_help(), "Maximum scale for the user interface, 4x magnification");
    EXPECT_TRUE(find("lang_langid")->setting_flags().contains(svflag_choice_dynamic));
}

TEST_F(Catalogue, ChoiceCaptionsAndHelps) {
    IOptionChoicesPtr l;
    ASSERT_TRUE(find("convert_profile")->have_choices(l));
    EXPECT_EQ(l->unit_name(), "econvert_profiles");
    IOptionChoicePtr c;
    // The choice is looked up by its typed value, so the TValue has to carry the enumeration
    // itself and not its plain number.
    ASSERT_TRUE(l->find_choice_by_value(TValue::from(econvert_profiles::hevc_normal), c));
    IAppSettingGuiAdapterPtr a;
    ASSERT_TRUE(c->have_gui_adapter(a));
    EXPECT_EQ(a->title(), "Recent players (MKV, HEVC, AAC)");
    EXPECT_EQ(c->choice_help(), "HEVC video, AAC audio, MKV container. Suitable for recent media players");

    ASSERT_TRUE(find("update_rule")->have_choices(l));
    // Seven choices make 6 the last valid index, which the next check reads. ASSERT stops the test
    // before an index outside the list is used.
    ASSERT_EQ(l->list().size(), 7u);
    EXPECT_EQ(l->choice(6)->choice_help(),
              "Search for update each time the software start and Update automatically if an update was found");
    ASSERT_TRUE(l->choice(0)->have_gui_adapter(a));
    EXPECT_EQ(a->title(), "each start");

    ASSERT_TRUE(find("gui_theme")->have_choices(l));
    EXPECT_EQ(l->unit_name(), "theme_profile");
    ASSERT_EQ(l->list().size(), 2u);
    EXPECT_EQ(l->choice(0)->choice_name(), "dark");
    IOptionChoicePtr def;
    ASSERT_TRUE(find("gui_theme")->setting_preset()->have_def(def));
    // Compares the two pointers. The default has to be the very object at index 1 of the list; a
    // separate choice with the same name and value would fail.
    EXPECT_EQ(def, l->choice(1)) << "the default is the list's light choice";
}

TEST_F(Catalogue, EncoderListsOfferTheCatalogue) {
    struct Case {
        const char* key;
        const char* list;
    };
    // Pairs the setting with the name of its encoder list. That name is used twice below: as the
    // unit name of the choices and as the key into the fake source.
    const Case cases[] = {{"encoders_h264", "h264"}, {"encoders_hevc", "hevc"}, {"encoders_vp9", "vp9"},
                          {"encoders_av1", "av1"},   {"encoders_ac3", "ac3"},   {"encoders_aac", "aac"},
                          {"encoders_opus", "opus"}, {"encoders_mp3", "mp3"}};
    size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        IOptionChoicesPtr l;
        ASSERT_TRUE(find(c.key)->have_choices(l));
        EXPECT_EQ(l->unit_name(), c.list);
        // Takes a copy, which matters because the map is a temporary that is gone at the end of
        // this statement; a reference into it would dangle. A list name missing from the map makes
        // at() throw.
        const auto names = test::fake_encoder_names().at(c.list);
        // Every default row names an encoder of the list.
        auto rows = find(c.key)->current_value()->as_tvalue().get<Rows>();
        // The loop below counts over names but indexes rows, so unequal sizes have to end the test
        // here.
        ASSERT_EQ(rows.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            IOptionChoicePtr ch;
            ASSERT_TRUE(l->find_choice_by_name(rows[i].id, ch, false)) << rows[i].id;
            // Caption and help are built by the fake source from the encoder's name. Finding them
            // here shows that the choices were filled from that source and that both texts went to
            // the right place.
            EXPECT_EQ(ch->choice_caption(), "Caption of " + rows[i].id);
            EXPECT_EQ(ch->choice_help(), "Long name of " + rows[i].id);
        }
        total += rows.size();
        auto f = find(c.key)->setting_flags();
        EXPECT_TRUE(f.contains(svflag_choice_only) && f.contains(svflag_choice_dynamic));
    }
    // The eight lists add up as 7 + 6 + 2 + 6 + 3 + 3 + 1 + 2 = 30. An encoder added to a list
    // changes this total as well as the defaults table.
    EXPECT_EQ(total, 30u);
}

TEST_F(Catalogue, EngineFolderRules) {
    struct Case {
        const char* folder;  // nullptr: left at its default
        bool gpl;
        const char* expect;
        bool is_default;
    };
    // The two settings interact: allow_gpl adds "/gpl" to the folder while bin_folder is at its
    // default, and has no effect on a folder the user chose. With "/opt/ffmpeg" the answer is
    // therefore the same in both GPL cases.
    const Case cases[] = {
        {nullptr, false, "%programdata%/Yuq/orvid/1/engine", true},
        {nullptr, true, "%programdata%/Yuq/orvid/1/engine/gpl", true},
        {"/opt/ffmpeg", false, "/opt/ffmpeg", false},
        {"/opt/ffmpeg", true, "/opt/ffmpeg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        // All cases run on one store, so the folder of the case before has to be cleared first.
        // Without this the order of the table would matter.
        find("bin_folder")->set_default();
        if (c.folder) store->commit_value("bin_folder", TValue::from(std::string(c.folder)));
        // The result is not checked, since committing the value a setting already has answers
        // false. That happens in the first case, where allow_gpl is false from the start.
        find("allow_gpl")->commit(TValue::from(c.gpl));
        // Starts as the opposite of the expected answer, so the check below passes only if
        // get_engine_folder really writes its second argument.
        bool is_default = !c.is_default;
        EXPECT_EQ(get_engine_folder(store, is_default), c.expect);
        EXPECT_EQ(is_default, c.is_default);
    }
    bool d = false;
    // This store is never built and so declares no settings. The function then falls back to the
    // default engine folder and reports it as default.
    auto bare = new_app_settings();
    EXPECT_EQ(get_engine_folder(bare, d), "%programdata%/Yuq/orvid/1/engine") << "no bin_folder declared";
    EXPECT_TRUE(d);
}

TEST(CatalogueNames, ProfileNames) {
    // The last row casts 9, a number none of the named profiles in this table stands for, and
    // expects an empty name where a value is unknown.
    const std::pair<econvert_profiles, const char*> cases[] = {
        {econvert_profiles::mp4_safe, "mp4 safe"},   {econvert_profiles::webm_normal, "webm"},
        {econvert_profiles::hevc_normal, "hevc"},    {econvert_profiles::hype_av1, "av1"},
        {econvert_profiles::mp3_audio, "mp3 audio"}, {static_cast<econvert_profiles>(9), ""},
    };
    for (const auto& [p, n] : cases) EXPECT_EQ(profile_name(p), n);
}

// The program's own start and end: the file lands under the user's data
// folder, and the last change is saved before the settings are cleared.
TEST(CatalogueLifecycle, InitAndCloseSaveBeforeClearing) {
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    // Has to be set before init_settings, which derives the place of the settings file from it.
    // Otherwise the test would read and write the real data folder of the user running it.
    env.set("XDG_DATA_HOME", home.str());
    test::use_fake_encoders();
    ASSERT_TRUE(init_settings());
    TOrvidSettings s;
    ASSERT_TRUE(get_settings_snapshot(s));
    EXPECT_EQ(s.convert_max, 8);
    // Nothing is saved explicitly after this commit. The 2 found in the file further down was
    // therefore written by the time close_settings returned.
    ASSERT_TRUE(get_app_settings()->commit_value("convert_max", TValue::from(int32_t(2))));
    close_settings();
    const std::string file = home.file("Yuq/orvid/1/settings.json");
    ASSERT_TRUE(std::filesystem::exists(file));
    auto j = json::parse(orvid::test::read_file(file));
    EXPECT_EQ(j["convert_max"]["v"], 2);
    // The program-wide store can still be fetched after closing, now without settings. It is given
    // up by release_app_settings, which for that reason comes last.
    EXPECT_TRUE(get_app_settings()->all_settings().empty()) << "cleared after the save";
    release_app_settings();
}

}  // namespace
}  // namespace orvid::settings

namespace orvid::settings {
namespace {

// With the program's own encoder catalogue: every default row names one of
// its encoders, and the lists hold exactly its thirty encoders.
TEST(CatalogueEncoders, DefaultRowsNameTheCatalogueEncoders) {
    // The source is a process-wide setting, and tests that ran earlier in this binary may have
    // left the fake one in place. Passing null brings back the program's own catalogue.
    set_encoder_list_source(nullptr);
    orvid::test::TempDir dir;
    auto store = new_app_settings();
    store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
    ASSERT_TRUE(store->wait_built(30000));
    ASSERT_EQ(store->settings_state(), ss_ready);
    // Counts over all eight lists. The comparison in the loop adds 1 for a real encoder and 0 for
    // the choice named "default", so the extra choices do not disturb the total of 30.
    size_t choices = 0;
    for (const char* key : {"encoders_h264", "encoders_hevc", "encoders_vp9", "encoders_av1", "encoders_ac3",
                            "encoders_aac", "encoders_opus", "encoders_mp3"}) {
        SCOPED_TRACE(key);
        IAppSettingPtr s;
        ASSERT_TRUE(store->setting_find(key, s));
        IOptionChoicesPtr l;
        ASSERT_TRUE(s->have_choices(l));
        // The preset's default (the whole default list) stays one of the
        // choices, as a default outside the texts does.
        for (const auto& c : l->list()) choices += c->choice_name() != "default";
        // The folder is new and holds no settings file, so the current value is still the default
        // list.
        const auto rows = s->current_value()->as_tvalue().get<std::vector<TSettingIdNumber>>();
        for (const auto& row : rows) {
            IOptionChoicePtr c;
            EXPECT_TRUE(l->find_choice_by_name(row.id, c, false)) << row.id;
        }
    }
    EXPECT_EQ(choices, 30u);
}

}  // namespace
}  // namespace orvid::settings
