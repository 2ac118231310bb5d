// A new user's first sources through the program as main wires it (services,
// forms registry, splash form and its start-up steps), offscreen, in private
// XDG folders, with Debian's ffmpeg. In the settings window MP3 becomes the
// default profile, and an output folder that cannot be written keeps OK
// disabled until a good one is typed. A folder of mixed media is added with
// the Add dialog's folder button: every video and audio file in it comes,
// the picture and the notes do not. A screen capture without sound starts as
// an MP4 (no MP3 can be made of it) and converts; the task information names
// its subtitles as the MP4 holds them. A 96 kHz recording starts as an MP3
// whose row shows the rate the MP3 holds. Every log group has its title, the
// group of the random bytes among the files too.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>

#include "app/program_forms.h"
#include "base/core_interfaces.h"
#include "engine/conversion_repository.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "gui/offscreen_app.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "gui/task_info_form.h"
#include "log/log_interfaces.h"
#include "log/log_module.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/exit_signals.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using settings::econvert_profiles;

namespace {

using orvid::test::wait_gui;

void make(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(test::run_capture(a, &out), 0) << out;
}

std::string probed(const std::string& file, const std::string& sel, const std::string& what) {
    std::string out;
    test::run_capture({"ffprobe", "-v", "error", "-select_streams", sel, "-show_entries", what, "-of",
                       "default=nw=1:nk=1", file},
                      &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

using orvid::test::row_of;

QString detail_text(TVexaItem* row) { return row->StylesData("LabelDetail.Text").toString(); }

std::string target_detail(QTreeWidget* l, const QString& kind) {
    for (int i = 0; i < l->topLevelItemCount(); ++i)
        if (l->topLevelItem(i)->text(0).endsWith(" - " + kind)) return l->topLevelItem(i)->text(1).toStdString();
    return {};
}

// Takes the log's groups as the text log's writer does, when each is
// committed, and keeps the title each had then.
class GroupTitles : public log::ILogDispatcher {
public:
    log::Tlog_kinds ignored_kinds() override { return {}; }
    void set_ignored_kinds(log::Tlog_kinds) override {}
    log::Tlog_kinds trigger_kinds() override { return {}; }
    void set_trigger_kinds(log::Tlog_kinds) override {}
    uint32_t dispatched_count() override { return 0; }
    bool push_event(const log::ILogEventPtr& e) override {
        if (auto g = std::dynamic_pointer_cast<log::ILogGroup>(e)) return push_group(g);
        return true;
    }
    bool push_group(const log::ILogGroupPtr& g) override {
        const std::string title = g->text();
        std::lock_guard l(m);
        titles.push_back(title.empty() ? "(none) " + g->group_id() : title);
        return true;
    }
    bool push_category(const log::ILogCategoryPtr&) override { return true; }
    bool push_context(const log::ILogContextPtr&) override { return true; }
    void shutdown(bool, bool) override {}
    bool used_filelist(std::vector<std::string>&) override { return false; }
    std::vector<std::string> untitled() {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (const auto& t : titles)
            if (t.rfind("(none) ", 0) == 0) out.push_back(t);
        return out;
    }
    std::mutex m;
    std::vector<std::string> titles;
};

// The titles of the log groups below a group, and by path those without one.
void group_titles_below(const log::ILogGroupPtr& group, const std::string& path, std::vector<std::string>& titles,
                        std::vector<std::string>& untitled) {
    for (const auto& e : group->child_list()) {
        auto g = std::dynamic_pointer_cast<log::ILogGroup>(e);
        if (!g) continue;
        const std::string here = path + "/" + g->text();
        if (g->text().empty())
            untitled.push_back(here + " (" + std::to_string(g->child_count()) + " events)");
        else
            titles.push_back(g->text());
        group_titles_below(g, here, titles, untitled);
    }
}

}  // namespace

TEST(FirstSourcesScenario, AFolderOfMixedMediaThroughTheProgramsWiring) {
    test::TempDir home;
    for (const char* sub : {"data", "config", "run", "home/Videos", "media", "out"})
        sfs::create_directories(home.file(sub));
    ::chmod(home.file("run").c_str(), 0700);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.file("data"));
    env.set("XDG_CONFIG_HOME", home.file("config"));
    env.set("XDG_RUNTIME_DIR", home.file("run"));
    env.set("HOME", home.file("home"));

    // The folder: a screen capture without sound (with English subtitles),
    // films of older kinds, sound alone (one recorded at 96 kHz), random
    // bytes under a video's name, a picture and notes.
    const std::string media = home.file("media");
    test::write_file(home.file("s.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
    make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-i", home.file("s.srt"), "-c:v", "mpeg4", "-c:s",
          "srt", "-metadata:s:s:0", "language=eng", media + "/capture.mkv"});
    const char* films[][3] = {{"talk.wmv", "wmv2", "wmav2"}, {"stream.flv", "flv1", "libmp3lame"},
                              {"old.mpg", "mpeg1video", "mp2"}};
    for (const auto& f : films)
        make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", f[1],
              "-c:a", f[2], media + "/" + f[0]});
    make({"-f", "lavfi", "-i", "sine=d=1:sample_rate=96000", "-ac", "2", "-c:a", "flac", media + "/recital.flac"});
    make({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", media + "/voice.m4a"});
    make({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", media + "/cover.jpg"});
    std::string noise(50000, '\0');
    uint32_t x = 7;
    for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    test::write_file(media + "/noise.mkv", noise);
    test::write_file(media + "/notes.txt", "not a film");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    test::offscreen_app();
    settings::close_settings();
    settings::release_app_settings();
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    log::log_startup();
    auto group_titles = std::make_shared<GroupTitles>();
    log::register_log_dispatcher(group_titles);
    TProgramServices services;
    program_services_start(services, "{8A4F2C61-3B7D-4E95-A0C8-6D2E1F7B9C34}");
    program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    app::register_program_forms();
    if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary()))
        dict->set_test_profile({"1", "160x120"});
    auto* splash = new TSplashForm(true);
    splash->show();
    ASSERT_TRUE(wait_gui([&] { return splash->init_completed(); }, 120));
    auto& forms = app_forms();
    auto* main_form = qobject_cast<Tvexa_mainform*>(forms.get(EAppForm::main_window));
    ASSERT_NE(main_form, nullptr);
    ASSERT_TRUE(wait_gui([&] { return main_form->ready(); }, 600)) << main_form->LBWaitLoading()->text().toStdString();
    ASSERT_TRUE(orvid::test::lift_cpu_gate());

    // The settings window: MP3 as the default profile; an output folder that
    // is a file refuses OK and Apply and says why, a real one is taken.
    const std::string plain_file = home.file("out/a file");
    test::write_file(plain_file, "x");
    bool checked = false;
    QTimer::singleShot(0, [&] {
        auto* sf = qobject_cast<TSettingsForm*>(forms.get(EAppForm::settings));
        ASSERT_TRUE(sf && sf->isVisible());
        struct Close {
            TSettingsForm* f;
            ~Close() {
                if (f->isVisible()) f->BtCancel->click();
            }
        } close{sf};
        sf->CbSettingLevel->setCurrentIndex(3);  // Expert
        sf->CbSettingLevelChange();
        QCoreApplication::processEvents();
        auto* profile_binding = sf->editor()->binding_of_setting("convert_profile");
        ASSERT_NE(profile_binding, nullptr);
        auto* profile = qobject_cast<QComboBox*>(profile_binding->FindStyledControl("choice"));
        ASSERT_NE(profile, nullptr);
        const int mp3 = profile->findText("MP3", Qt::MatchContains);
        ASSERT_GE(mp3, 0);
        profile->setCurrentIndex(mp3);
        auto* target_binding = sf->editor()->binding_of_setting("target_folder");
        ASSERT_NE(target_binding, nullptr);
        auto* target = qobject_cast<QLineEdit*>(target_binding->FindStyledControl("edit"));
        ASSERT_NE(target, nullptr);
        // The folder's verdict comes once the typing pauses.
        auto checked_now = [&] { return wait_gui([&] { return !target_binding->directory_check_pending(); }, 10); };
        target->setText(QString::fromStdString(plain_file));
        ASSERT_TRUE(checked_now());
        EXPECT_EQ(target_binding->adapter()->accept(), settings::acceptstate_error);
        EXPECT_FALSE(sf->BtOk->isEnabled()) << "a folder that cannot be written is refused";
        EXPECT_FALSE(sf->BtApply->isEnabled());
        EXPECT_TRUE(sf->BtOk->toolTip().contains("Output folder")) << sf->BtOk->toolTip().toStdString();
        target->setText(QString::fromStdString(home.file("out")));
        ASSERT_TRUE(checked_now());
        EXPECT_TRUE(sf->BtOk->isEnabled()) << "a folder that can be written is taken";
        EXPECT_TRUE(sf->BtOk->toolTip().isEmpty());
        checked = true;
        sf->BtOk->click();
    });
    main_form->ButtonSettingsClick();
    ASSERT_TRUE(checked);
    auto store = settings::get_app_settings();
    EXPECT_EQ(store->setting_integer_value("convert_profile", -1), static_cast<int64_t>(econvert_profiles::mp3_audio));
    EXPECT_EQ(store->setting_string_value("target_folder", ""), home.file("out"));

    // The folder, through the Add dialog's folder button: every video and
    // audio file, nothing else.
    main_form->set_open_chooser([&](QStringList& files, int&) {
        files = {QString::fromStdString(media)};
        return true;
    });
    main_form->ButtonAdd()->click();
    main_form->wait_workers();
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(main_form->repo());
    ASSERT_TRUE(repo);
    std::map<std::string, eng::Iffmpeg_conversion_taskPtr> added;
    for (const auto& t : repo->tasks()) added[t->source().display_title] = t;
    std::vector<std::string> titles;
    for (const auto& [title, t] : added) titles.push_back(title);
    ASSERT_EQ(titles, (std::vector<std::string>{"capture", "noise", "old", "recital", "stream", "talk", "voice"}));
    for (const auto& [title, t] : added) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(wait_gui(
            [&] {
                const auto st = t->get_state();
                return row_of(t) && st != eng::task_new && st != eng::task_probe_queued && st != eng::task_probing;
            },
            120));
        EXPECT_EQ(t->get_state(), title == "noise" ? eng::task_probe_failed : eng::task_ready) << t->error();
    }

    // The films keep the profile chosen; the capture, without sound, starts
    // as an MP4 and converts; its subtitles are named as the MP4 holds them.
    for (const char* film : {"talk", "stream", "old"})
        EXPECT_EQ(added[film]->convert_settings().profile, econvert_profiles::mp3_audio) << film;
    auto capture = added["capture"];
    EXPECT_EQ(capture->convert_settings().profile, econvert_profiles::mp4_safe);
    TVexaItem* capture_row = row_of(capture);
    ASSERT_TRUE(wait_gui([&] { return capture_row->StylesData("ButtonGo.Visible").toBool(); }, 10));
    EXPECT_TRUE(detail_text(capture_row).contains("-> mp4 Video: H.264 160x120")) << detail_text(capture_row).toStdString();
    ASSERT_TRUE(capture_row->ensure_speed_settings());
    EXPECT_EQ(capture_row->element_as<QComboBox>("CbProfile")->currentIndex(),
              static_cast<int>(econvert_profiles::mp4_safe));
    capture_row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return capture->get_state() == eng::task_done; }, 120))
        << int(capture->get_state()) << " " << capture->error();
    EXPECT_EQ(probed(capture->final_file(), "v", "stream=codec_name"), "h264");
    EXPECT_EQ(probed(capture->final_file(), "s", "stream=codec_name"), "mov_text");
    capture_row->ButtonInfoClick();
    auto* infos = qobject_cast<TInfosForm*>(forms.get(EAppForm::task_infos));
    ASSERT_NE(infos, nullptr);
    ASSERT_TRUE(wait_gui([&] { return infos->isVisible() && infos->task() == capture; }, 10));
    EXPECT_EQ(target_detail(infos->target_list(), "subtitle"), "mov_text (eng)");
    infos->close();

    // The 96 kHz recording: an MP3, whose row shows the rate an MP3 holds.
    auto recital = added["recital"];
    EXPECT_EQ(recital->convert_settings().profile, econvert_profiles::mp3_audio);
    TVexaItem* recital_row = row_of(recital);
    ASSERT_TRUE(wait_gui([&] { return recital_row->StylesData("ButtonGo.Visible").toBool(); }, 10));
    EXPECT_TRUE(detail_text(recital_row).endsWith("-> mp3 Audio: MP3, 2 Channels, 48000 Hz"))
        << detail_text(recital_row).toStdString();
    recital_row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return recital->get_state() == eng::task_done; }, 120))
        << int(recital->get_state()) << " " << recital->error();
    EXPECT_EQ(probed(recital->final_file(), "a", "stream=sample_rate"), "48000");
    // Its quality is LAME's; as an MP4 (AC-3, driven by its bit rate alone)
    // it has none to show.
    ASSERT_TRUE(recital_row->ensure_speed_settings());
    auto* quality = recital_row->element_as<QDoubleSpinBox>("SbQuality");
    EXPECT_EQ(quality->text().toStdString(), "55.6 %");
    recital_row->element_as<QComboBox>("CbProfile")->setCurrentIndex(static_cast<int>(econvert_profiles::mp4_safe));
    ASSERT_TRUE(wait_gui([&] { return recital->get_state() == eng::task_ready; }, 10));
    EXPECT_TRUE(detail_text(recital_row).endsWith("-> mp4 Audio: AC3, 2 Channels, 48000 Hz"))
        << detail_text(recital_row).toStdString();
    EXPECT_EQ(quality->text().toStdString(), "\u2013") << "not \"0.0 %\"";
    EXPECT_FALSE(quality->isEnabled());

    // Every log group says what it is about, from the moment the text log's
    // writer takes it.
    // (A group an earlier test of this process made is not committed again.)
    std::vector<std::string> titles_in_tree, untitled;
    group_titles_below(log::root_log_group(), "", titles_in_tree, untitled);
    EXPECT_TRUE(untitled.empty()) << testing::PrintToString(untitled);
    EXPECT_EQ(group_titles->untitled(), std::vector<std::string>{}) << testing::PrintToString(group_titles->titles);
    for (const char* title : {"automatic updates", "Conversion engine"})
        EXPECT_NE(std::find(titles_in_tree.begin(), titles_in_tree.end(), title), titles_in_tree.end()) << title;
    EXPECT_NE(std::find(group_titles->titles.begin(), group_titles->titles.end(), "Conversion task \"noise\""),
              group_titles->titles.end())
        << "the group of the random bytes is committed with its title";

    base::set_translator(base::new_bypass_translator());
    program_forms_release();
    program_services_stop(services);
    log::log_shutdown();
    // The tests after this one in the process find a settings store as the
    // test store leaves it: built, on a file that outlives them.
    settings::close_settings();
    settings::release_app_settings();
    static auto* kept = new test::TempDir();
    settings::get_app_settings()->build_settings(kept->file("settings.json"), &settings::orvid_settings_builder);
    settings::TOrvidSettings snap;
    settings::get_settings_snapshot(snap);
}
