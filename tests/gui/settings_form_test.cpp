// The settings window: its checks, its list of settings to check, its
// buttons and the restart question.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/international.h"
#include "base/locale.h"
#include "gui/flag_images.h"
#include "gui/html_label.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/theme.h"
#include "l10n/translation_parser.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

using namespace orvid::gui;
using namespace orvid::settings;
using orvid::base::TValue;
using Rows = std::vector<TSettingIdNumber>;

namespace {

class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        orvid::test::offscreen_app();
        orvid::settings::test::use_fake_encoders();
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
        ASSERT_TRUE(store->wait_built(10000));
        store->Setsettings_expertise(settingexpertise_expert);
        form = std::make_unique<TSettingsForm>(store);
        // A catalogue without an ffmpeg executable.
        auto catalogue = std::make_shared<orvid::ffmpeg::TEncoderDictionary>();
        catalogue->init();
        form->set_encoder_catalogue(catalogue);
        form->push_notification = [this](const orvid::log::INotificationInstancePtr& n) { pushed.push_back(n); };
        ASSERT_TRUE(form->prepare_editing(nullptr));
        form->show();
        settled();
    }
    // The engine folder's programs, looked for off the GUI thread as the
    // window opens, have their verdict.
    void settled() { ASSERT_TRUE(QTest::qWaitFor([&] { return !form->engine_check_pending(); }, 10000)); }
    void TearDown() override {
        form.reset();
        store->clear();
    }
    TSettingEditorBinding* binding(const std::string& name) { return form->editor()->binding_of_setting(name); }
    QString description(const std::string& name) {
        auto* d = qobject_cast<TCSSLookupHtLabel*>(binding(name)->FindStyledControl("description"));
        return d ? d->HTMLText() : QString();
    }
    void type_into(const std::string& name, const std::string& text) {
        auto* e = qobject_cast<QLineEdit*>(binding(name)->FindStyledControl("edit"));
        ASSERT_NE(e, nullptr);
        e->setText(QString::fromStdString(text));
        // A folder's verdict comes once the typing pauses, the engine
        // folder's once its programs were looked for off the GUI thread.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !binding(name)->directory_check_pending() && !form->engine_check_pending(); }, 10000));
    }
    IAppSettingPtr setting(const std::string& name) {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find(name, s));
        return s;
    }

    orvid::test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
    std::unique_ptr<TSettingsForm> form;
    std::vector<orvid::log::INotificationInstancePtr> pushed;
};

void write_program(const std::string& path) {
    orvid::test::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

TEST_F(SettingsWindow, EngineFolderNeedsBothPrograms) {
    const std::string engine = dir.file("engine");
    std::filesystem::create_directories(engine);
    type_into("bin_folder", engine);
    EXPECT_TRUE(description("bin_folder").contains(">FFmpeg</a> binary not found in this folder"));
    EXPECT_FALSE(form->BtOk->isEnabled());

    write_program(engine + "/ffmpeg");
    orvid::test::write_file(engine + "/ffprobe", "not executable");
    type_into("bin_folder", engine + "/");
    EXPECT_TRUE(description("bin_folder").contains(">FFprobe</a> binary not found in this folder"));
    EXPECT_TRUE(description("bin_folder").contains("#ff6666"));
    EXPECT_FALSE(form->BtOk->isEnabled());
    EXPECT_FALSE(form->BtApply->isEnabled());
    ASSERT_FALSE(form->problems().empty());
    EXPECT_EQ(form->problems().front(), binding("bin_folder")->adapter());
    EXPECT_EQ(binding("bin_folder")->adapter()->accept(), acceptstate_error);

    ::chmod((engine + "/ffprobe").c_str(), 0755);
    type_into("bin_folder", engine);
    EXPECT_TRUE(description("bin_folder").contains("SeaGreen"));
    EXPECT_TRUE(description("bin_folder").contains("FFmpeg and FFprobe</a> binaries found."));
    EXPECT_TRUE(form->BtOk->isEnabled());
    EXPECT_TRUE(form->BtApply->isEnabled());
    EXPECT_TRUE(form->problems().empty());
    EXPECT_FALSE(form->LayoutProblem->isVisible());
}

// The settings window agrees with the engine: the default engine folder
// stands for the programs on PATH, a folder the user chose does not.
TEST_F(SettingsWindow, DefaultEngineFolderTakesTheProgramsOnPath) {
    orvid::test::TempDir bin, data;
    write_program(bin.file("ffmpeg"));
    write_program(bin.file("ffprobe"));
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved_data = old_data ? old_data : "";
    ::setenv("PATH", bin.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);  // the default folder does not exist
    struct Case {
        std::string folder;
        bool found;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("chosen"), false, "a chosen folder must hold the programs"},
        {orvid::settings::kDefaultEngineFolder, true, "the default folder falls back on PATH"},
        {std::string(orvid::settings::kDefaultEngineFolder) + "/gpl/", true, "so does its gpl subfolder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        type_into("bin_folder", c.folder);
        EXPECT_EQ(description("bin_folder").contains("FFmpeg and FFprobe</a> binaries found."), c.found);
        EXPECT_EQ(form->BtOk->isEnabled(), c.found);
        EXPECT_EQ(form->BtApply->isEnabled(), c.found);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_data)
        ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// The folders the program writes into are checked as the engine folder is:
// one that cannot be written refuses OK and Apply, saying which setting to
// correct; one that does not exist yet is only noted (a conversion makes it).
TEST_F(SettingsWindow, FoldersThatCannotBeWrittenAreRefused) {
    orvid::test::write_file(dir.file("a file"), "x");
    std::filesystem::create_directories(dir.file("videos"));
    std::filesystem::create_directories(dir.file("locked"));
    ::chmod(dir.file("locked").c_str(), 0555);
    struct Case {
        std::string folder;
        EAppSettingAcceptState accept;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("a file"), acceptstate_error, "a file where the folder should be"},
        {"", acceptstate_error, "no folder at all"},
        {dir.file("new/sub"), acceptstate_warn, "made when a conversion starts"},
        {dir.file("videos"), acceptstate_ok, "a folder that can be written"},
        {dir.file("locked"), ::geteuid() == 0 ? acceptstate_ok : acceptstate_error, "no write access (root has it)"},
    };
    for (const char* name : {"target_folder", "working_folder"}) {
        const QString title = QString::fromStdString(binding(name)->adapter()->title());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.why);
            type_into(name, c.folder);
            EXPECT_EQ(binding(name)->adapter()->accept(), c.accept);
            const bool refused = c.accept == acceptstate_error;
            EXPECT_EQ(form->BtOk->isEnabled(), !refused);
            EXPECT_EQ(form->BtApply->isEnabled(), !refused);
            EXPECT_EQ(form->BtOk->toolTip().contains(title), refused) << form->BtOk->toolTip().toStdString();
            EXPECT_EQ(form->problems().size(), c.accept == acceptstate_ok ? 0u : 1u);
        }
    }
    // Two refusals: OK comes back only once both are corrected.
    type_into("bin_folder", dir.file("videos"));
    type_into("target_folder", dir.file("a file"));
    EXPECT_FALSE(form->BtOk->isEnabled());
    type_into("bin_folder", orvid::settings::kDefaultEngineFolder);
    EXPECT_FALSE(form->BtOk->isEnabled()) << "the output folder is still refused";
    type_into("target_folder", dir.file("videos"));
    EXPECT_TRUE(form->BtOk->isEnabled());
    EXPECT_TRUE(form->BtOk->toolTip().isEmpty());
    ::chmod(dir.file("locked").c_str(), 0755);
}

// The files made in some folders, as the kernel reports their creation: a
// folder check's probe file is made and removed at once.
class FileCreations {
public:
    explicit FileCreations(const std::vector<std::string>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& f : folders) watches_[::inotify_add_watch(fd_, f.c_str(), IN_CREATE)] = f;
    }
    ~FileCreations() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && watches_.count(-1) == 0; }
    // The folders of the files made so far, one entry per file.
    std::vector<std::string> folders() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                seen_.push_back(watches_[ev->wd]);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        return seen_;
    }

private:
    int fd_;
    std::map<int, std::string> watches_;
    std::vector<std::string> seen_;
};

// A folder field is checked with a probe file: not on every keystroke on the
// GUI thread but once the typing pauses, on a worker, and the verdict shows.
TEST_F(SettingsWindow, FolderCheckWaitsForTheTypingToPause) {
    std::filesystem::create_directories(dir.file("a/b"));
    auto* e = qobject_cast<QLineEdit*>(binding("target_folder")->FindStyledControl("edit"));
    ASSERT_NE(e, nullptr);
    e->setText(QString::fromStdString(dir.str()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !binding("target_folder")->directory_check_pending(); }, 10000));
    FileCreations made({dir.str(), dir.file("a"), dir.file("a/b")});
    ASSERT_TRUE(made.ok());
    e->setFocus();
    e->end(false);
    // Each step is a folder that could be probed: "/", "/a", "/a/", "/a/b".
    QTest::keyClicks(e, "/a/b");
    ASSERT_EQ(e->text().toStdString(), dir.file("a/b"));
    EXPECT_TRUE(made.folders().empty()) << "a probe while typing";
    EXPECT_TRUE(binding("target_folder")->directory_check_pending());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !binding("target_folder")->directory_check_pending(); }, 10000));
    EXPECT_EQ(made.folders(), std::vector<std::string>{dir.file("a/b")}) << "one probe, of the text typed last";
    EXPECT_TRUE(description("target_folder").contains("can be used.")) << description("target_folder").toStdString();
    EXPECT_EQ(binding("target_folder")->adapter()->accept(), acceptstate_ok);
    EXPECT_TRUE(form->BtOk->isEnabled());

    // The system refuses files in /proc even to root. OK pressed before the
    // verdict waits for it, and is refused.
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(e, "/proc");
    form->BtOk->click();
    EXPECT_TRUE(form->isVisible()) << "OK went ahead of the folder's verdict";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !binding("target_folder")->directory_check_pending(); }, 10000));
    EXPECT_TRUE(description("target_folder").contains("Cannot create file(s) in this directory."))
        << description("target_folder").toStdString();
    EXPECT_EQ(binding("target_folder")->adapter()->accept(), acceptstate_error);
    EXPECT_FALSE(form->BtOk->isEnabled());
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(made.folders().size(), 1u);
    // Back to a folder that can be written; then another one, OK pressed at
    // once: taken once it is judged.
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(e, QString::fromStdString(dir.file("a/b")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->BtOk->isEnabled(); }, 10000));
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClick(e, Qt::Key_Backspace);
    ASSERT_EQ(e->text().toStdString(), dir.file("a"));
    form->BtOk->click();
    EXPECT_TRUE(form->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000)) << "OK was not done after the verdict";
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(store->setting_string_value("target_folder", ""), dir.file("a"));
}

// Apply pressed from the keyboard before the folder's verdict, which refuses
// the folder: Apply and OK go off, and the focus waits on the window rather
// than on a control further on, where the next key would act; once the
// folder is corrected it is back on Apply, and Space applies.
TEST_F(SettingsWindow, AKeyboardPressOnApplyThatIsRefusedLeavesTheFocusOnIt) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    auto* e = qobject_cast<QLineEdit*>(binding("target_folder")->FindStyledControl("edit"));
    ASSERT_NE(e, nullptr);
    e->setText("/proc");  // the system refuses files there, even to root
    form->BtApply->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->BtApply, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !binding("target_folder")->directory_check_pending(); }, 10000));
    ASSERT_FALSE(form->BtApply->isEnabled()) << "refused";
    QWidget* focus = QApplication::focusWidget();
    EXPECT_EQ(focus, form.get()) << (focus ? focus->objectName().toStdString() : "");
    int clicks = 0;
    for (auto* b : form->findChildren<QAbstractButton*>())
        QObject::connect(b, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    const std::string before = e->text().toStdString();
    for (const auto key : {Qt::Key_Space, Qt::Key_Return})
        QTest::keyClick(focus ? focus : form.get(), key);
    EXPECT_EQ(clicks, 0) << "a key pressed a button the user did not go to";
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(e->text().toStdString(), before);

    e->setText(QString::fromStdString(dir.str()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->BtApply->isEnabled(); }, 10000));
    EXPECT_EQ(QApplication::focusWidget(), form->BtApply);
    EXPECT_TRUE(form->BtApply->property("focusVisible").toBool());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Space);
    EXPECT_EQ(store->setting_string_value("target_folder", ""), dir.str()) << "Space applied";
}

TEST_F(SettingsWindow, EncoderListWithoutEngineWarns) {
    auto* b = binding("encoders_mp3");
    b->move_rows_between(true, {0});
    EXPECT_EQ(description("encoders_mp3"), "FFmpeg/FFprobe missing. Correct the problem first.");
    EXPECT_EQ(b->adapter()->accept(), acceptstate_warn);
    EXPECT_TRUE(b->FindStyledControl("ErrorFrame")->isVisibleTo(b->edit_widget()));
    EXPECT_EQ(form->LblWarn->text(), "1 setting(s) must be checked.");
    // Unavailable encoders show so in their captions and helps.
    IOptionChoicesPtr list;
    ASSERT_TRUE(setting("encoders_mp3")->have_choices(list));
    IOptionChoicePtr lame;
    ASSERT_TRUE(list->find_choice_by_name("libmp3lame", lame, false));
    EXPECT_FALSE(lame->available());
    EXPECT_TRUE(lame->choice_help().find("UNAVAILABLE:") != std::string::npos);
    EXPECT_TRUE(lame->choice_caption().find("(\xE2\x98\xA0)") != std::string::npos);
}

TEST_F(SettingsWindow, ErrorsHeadTheListAndInspectScrollsToTheFirst) {
    binding("encoders_mp3")->move_rows_between(true, {0});
    binding("encoders_aac")->move_rows_between(true, {0});
    type_into("bin_folder", dir.file("nothing-here"));
    ASSERT_EQ(form->problems().size(), 3u);
    EXPECT_EQ(form->problems()[0], binding("bin_folder")->adapter());
    EXPECT_EQ(form->problems()[1], binding("encoders_mp3")->adapter());
    EXPECT_TRUE(form->LayoutProblem->isVisible());
    EXPECT_EQ(form->LblWarn->text(), "3 setting(s) must be checked.");
    EXPECT_EQ(form->BtInspect->text(), "Verifiy");
    QListWidgetItem* item = binding("bin_folder")->edit_item();
    form->BtInspect->click();
    EXPECT_EQ(form->LBSettings->visualItemRect(item).top(), 0);
    // Hidden by the level: inspecting shows it.
    form->LBSettings->scrollToTop();
    form->CbSettingLevel->setCurrentIndex(0);
    form->CbSettingLevelChange();
    EXPECT_EQ(store->settings_expertise(), settingexpertise_basic);
    ASSERT_TRUE(item->isHidden());
    form->BtInspect->click();
    EXPECT_FALSE(item->isHidden());
    EXPECT_TRUE(form->LBSettings->viewport()->rect().intersects(form->LBSettings->visualItemRect(item)));
}

TEST_F(SettingsWindow, OkAppliesAndCancelDiscards) {
    auto spin = [&] { return qobject_cast<QDoubleSpinBox*>(binding("probe_max")->FindStyledControl("spinbox")); };
    spin()->setValue(3);
    form->BtCancel->click();
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(store->setting_integer_value("probe_max", 0), 4);
    EXPECT_EQ(store->settings_state(), ss_ready);

    ASSERT_TRUE(form->prepare_editing(nullptr));
    settled();
    EXPECT_DOUBLE_EQ(spin()->value(), 4) << "a new cycle shows the current value";
    spin()->setValue(3);
    form->BtApply->click();
    EXPECT_EQ(store->setting_integer_value("probe_max", 0), 3) << "Apply commits and editing goes on";
    EXPECT_EQ(store->settings_state(), ss_editing);
    spin()->setValue(6);
    form->BtOk->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(store->setting_integer_value("probe_max", 0), 6);
    EXPECT_TRUE(pushed.empty()) << "no setting asked for a restart";
}

TEST_F(SettingsWindow, RestartQuestionWhenAChangedSettingNeedsIt) {
    setting("allow_gpl")->Seton_value_changed([](const IAppSettingPtr&, const TValue&, bool& need) { need = true; });
    qobject_cast<QCheckBox*>(binding("allow_gpl")->FindStyledControl("checkbox"))->setChecked(true);
    form->BtOkClick();
    ASSERT_EQ(pushed.size(), 1u);
    auto& n = pushed[0];
    EXPECT_EQ(n->uid(), "need_restart");
    EXPECT_EQ(n->dialog_id(), "TGeneralDialog");
    EXPECT_EQ(n->dialog_flags(), 17);
    EXPECT_EQ(std::any_cast<std::string>(n->dialog_parameters().at("title")), "Restart needed");
    EXPECT_EQ(std::any_cast<std::string>(n->dialog_parameters().at("body")),
              "<div>The software need to be restarted to apply some settings.</div>\r\n<div>Click the Close button "
              "when you are ready.</div>");
    ASSERT_EQ(n->dialog_buttons().size(), 1u);
    EXPECT_EQ(n->dialog_buttons()[0].ModalResult(), 8);
    EXPECT_TRUE(store->setting_boolean_value("allow_gpl", false));
}

TEST_F(SettingsWindow, ResetToDefaultsResetsTheShownSettings) {
    store->Setsettings_expertise(settingexpertise_basic);
    qobject_cast<QDoubleSpinBox*>(binding("gui_scale")->FindStyledControl("spinbox"))->setValue(2);
    IAppSettingValueReadWritePtr hidden;
    ASSERT_TRUE(store->setting_edit("probe_max", hidden));
    hidden->set_integer(2, true);
    form->BtReset->click();
    EXPECT_DOUBLE_EQ(setting("gui_scale")->edit_value()->as_float(), 1.0);
    EXPECT_DOUBLE_EQ(qobject_cast<QDoubleSpinBox*>(binding("gui_scale")->FindStyledControl("spinbox"))->value(), 1.0);
    EXPECT_EQ(setting("probe_max")->edit_value()->as_integer(), 2) << "a setting not shown keeps its edit";
}

// The language list: one choice per listed translation, a language choice
// (its language code as locale and "<code> - <native name>" as caption) keyed
// by the translation; each item and the glyph beside the list show the flag
// of the choice's language, the system language's entry too.
TEST_F(SettingsWindow, LanguageListShowsEachTranslationWithItsLanguagesFlag) {
    namespace l10n = orvid::l10n;
    const std::string lang = dir.file("lang");
    std::filesystem::create_directories(lang);
    for (const char* code : {"fr-FR", "de-DE"}) {
        orvid::test::write_file(lang + "/Yuq Orvid_" + code + "_meta.json",
                                std::string(R"({"yuq_type":"translation_meta","locale":")") + code +
                                    R"(","date":45000.5,"tx_count":1,"or_count":1})");
        orvid::test::write_file(lang + "/Yuq Orvid_" + code + "_data.json",
                                R"({"yuq_type":"translation_data","tx":[{"otid":"x","revn":1,"trad":["y"]}]})");
    }
    auto parser = l10n::new_translation_parser(nullptr, "Yuq Orvid", "", lang, "", "key");
    ASSERT_TRUE(parser->start_list_op(l10n::txsrc_local_file, ""));
    parser->wait_idle();
    l10n::set_translation_parser(parser);
    struct Unset {
        ~Unset() { orvid::l10n::set_translation_parser(nullptr); }
    } unset;
    // The editor is built again on the listed translations.
    binding("lang_langid")->adapter()->refresh_gui(true);
    auto shown_list = [&] { return qobject_cast<QComboBox*>(binding("lang_langid")->FindStyledControl("choice")); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown_list() && shown_list()->count() == 3; }, 10000));
    QComboBox* combo = shown_list();

    IOptionChoicesPtr list;
    ASSERT_TRUE(setting("lang_langid")->have_choices(list) && list);
    auto flag_of = [](const std::string& code) {
        orvid::base::ILocalePtr loc;
        EXPECT_TRUE(orvid::base::get_international()->find_lang(code, loc));
        return flags_image_list().icon_of(loc ? loc->Getlang_flag_id() : "");
    };
    for (const std::string code : {"fr-FR", "de-DE"}) {
        SCOPED_TRACE(code);
        IOptionChoicePtr c;
        ASSERT_TRUE(list->find_choice_by_name(code + "|local", c, false));
        orvid::base::ILocalePtr loc;
        ASSERT_TRUE(c->have_locale(loc));
        EXPECT_EQ(loc->Getlanguage_code(), code);
        EXPECT_EQ(c->choice_caption(), code + " - " + loc->Getdisplay_loc());
        EXPECT_EQ(c->value_string(), code + "|local") << "the setting stores the translation's key";
        IAppSettingGuiAdapterPtr shown;
        ASSERT_TRUE(c->have_gui_adapter(shown));
        const int item = combo->findText(QString::fromStdString(shown->title()));
        ASSERT_GE(item, 0);
        ASSERT_FALSE(flag_of(code).isNull()) << "the flags package is installed";
        EXPECT_EQ(combo->itemIcon(item).cacheKey(), flag_of(code).cacheKey());
        combo->setCurrentIndex(item);
        EXPECT_EQ(setting("lang_langid")->edit_value()->as_string(), code + "|local");
        auto* glyph = qobject_cast<QLabel*>(binding("lang_langid")->FindStyledControl("FlagGlyph"));
        ASSERT_NE(glyph, nullptr);
        EXPECT_FALSE(glyph->isHidden());
        EXPECT_EQ(glyph->pixmap().toImage(), flag_of(code).pixmap(glyph->size()).toImage());
    }
    // The system language: the user's language when a translation has it,
    // else the program's own (English, United States).
    IOptionChoicePtr def;
    ASSERT_TRUE(list->find_choice_by_value(TValue::from_string("user"), def));
    const int item = combo->findText(QString::fromStdString([&] {
        IAppSettingGuiAdapterPtr a;
        return def->have_gui_adapter(a) ? a->title() : std::string();
    }()));
    ASSERT_GE(item, 0);
    EXPECT_EQ(combo->itemIcon(item).cacheKey(), flag_of(def->choice_locale()).cacheKey());
}

// The language list opened: each entry (the program's own language, its
// flag beside it) is drawn whole, at the scales the window takes: the list
// drawn much wider shows the same text where the list as opened shows it.
TEST_F(SettingsWindow, LanguageListDrawsItsEntriesWhole) {
    for (float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        scale_form(form.get(), scale);
        QApplication::processEvents();
        auto* combo = qobject_cast<QComboBox*>(binding("lang_langid")->FindStyledControl("choice"));
        ASSERT_NE(combo, nullptr);
        ASSERT_GE(combo->count(), 1);
        combo->showPopup();
        QAbstractItemView* list = combo->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
        QApplication::processEvents();
        const QImage opened = list->viewport()->grab().toImage();
        QWidget* popup = list->window();
        popup->resize(popup->width() + 400, popup->height());
        QApplication::processEvents();
        const QImage wide = list->viewport()->grab().toImage();
        // The entries' text up to the opened list's right margin.
        const QRect text(0, 0, opened.width() - 24, opened.height());
        EXPECT_EQ(opened.copy(text), wide.copy(text)) << "an entry is shortened in the list as opened";
        combo->hidePopup();
    }
}

TEST_F(SettingsWindow, SpeedLooks) {
    struct Case {
        float speed;
        const char* colour;
        const char* sign;
    };
    const Case cases[] = {{5.0f, "#109417", "\xF0\x9F\x98\x80"}, {2.0f, "#109417", "\xF0\x9F\x98\x80"},
                          {1.99f, "#1c37d4", "\xF0\x9F\x98\x90"}, {1.0f, "#1c37d4", "\xF0\x9F\x98\x90"},
                          {0.5f, "#eb7d34", "\xF0\x9F\x98\xB4"}, {0.49f, "#eb3434", "\xF0\x9F\x90\x8C"},
                          {0.0f, "#eb3434", "\xF0\x9F\x90\x8C"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_STREQ(encoder_speed_look(c.speed).colour, c.colour);
        EXPECT_STREQ(encoder_speed_look(c.speed).sign, c.sign);
    }
}

// The speed signs of the encoder lists and the sign of an unworkable encoder
// are drawn from an installed font (scripts/setup.sh installs one that holds
// them), never as empty boxes.
TEST_F(SettingsWindow, SpeedSignsHaveAFont) {
    const QStringList families = QFontDatabase::families();
    std::vector<QString> signs;
    for (float speed : {3.0f, 1.5f, 0.7f, 0.1f}) signs.push_back(QString::fromUtf8(encoder_speed_look(speed).sign));
    signs.push_back(QString::fromUtf8("\xE2\x98\xA0"));
    for (const QString& sign : signs) {
        SCOPED_TRACE(sign.toStdString());
        const char32_t cp = sign.toUcs4().at(0);
        EXPECT_TRUE(std::any_of(families.begin(), families.end(),
                                [&](const QString& f) { return QFontMetrics(QFont(f)).inFontUcs4(cp); }));
    }
}

// Both themes render: the dark window is darker than the light one. With
// ORVID_SCREENSHOT_DIR set the pictures are kept there.
// A window scaled before its settings are listed (the program scales its
// windows at start-up, the list is made when the window first opens): the
// section headers, the settings' titles and the window's title take the
// factor, the headers still larger than the titles by the same measure.
TEST_F(SettingsWindow, ListedSettingsFollowTheWindowScale) {
    form->BtCancelClick();  // another window edits the store now
    TSettingsForm scaled(store);
    const double design = QFontInfo(scaled.font()).pointSizeF();
    for (float factor : {1.5f, 0.75f}) {
        SCOPED_TRACE(factor);
        if (factor == 1.5f) {
            scale_form(&scaled, factor);
            ASSERT_TRUE(scaled.prepare_editing(nullptr));
            scaled.show();
        } else {
            scale_form(&scaled, factor);  // then changed while it shows
        }
        QApplication::processEvents();
        int headers = 0, titles = 0;
        for (QWidget* root : scaled.LBSettings->findChildren<QWidget*>()) {
            const QString look = root->property("styleLookup").toString();
            if (look != "SettingGroupItem" && look != "SettingItem") continue;
            auto* title = root->findChild<QLabel*>("text");
            if (!title || title->text().isEmpty()) continue;
            const bool header = look == "SettingGroupItem";
            SCOPED_TRACE(title->text().toStdString());
            EXPECT_NEAR(QFontInfo(title->font()).pointSizeF(), design * factor * (header ? 1.3 : 1.0), 0.6);
            ++(header ? headers : titles);
        }
        EXPECT_GT(headers, 0);
        EXPECT_GT(titles, 0);
        EXPECT_EQ(scaled.LbSettingsTitle->font().pixelSize(), std::lround(18 * factor));
    }
    scaled.BtCancelClick();
}

TEST_F(SettingsWindow, RendersInBothThemes) {
    int lightness[2] = {0, 0};
    for (bool dark : {false, true}) {
        apply_theme(form.get(), dark);
        QApplication::processEvents();
        QImage img = form->grab().toImage();
        ASSERT_FALSE(img.isNull());
        lightness[dark] = img.pixelColor(img.width() / 2, img.height() - 8).lightness();
        if (const char* out = std::getenv("ORVID_SCREENSHOT_DIR"))
            img.save(QString("%1/settings_%2.png").arg(out, dark ? "dark" : "light"));
    }
    EXPECT_GT(lightness[0], lightness[1]);
    if (const char* out = std::getenv("ORVID_SCREENSHOT_DIR")) {
        type_into("target_folder", dir.file("not-yet"));
        form->editor()->scroll_to(binding("target_folder"));
        QApplication::processEvents();
        form->grab().save(QString("%1/settings_folder_dark.png").arg(out));
        apply_theme(form.get(), false);
        binding("encoders_mp3")->move_rows_between(true, {0});
        form->editor()->scroll_to(binding("encoders_av1"));
        QApplication::processEvents();
        form->grab().save(QString("%1/settings_encoders_light.png").arg(out));
    }
}

}  // namespace
