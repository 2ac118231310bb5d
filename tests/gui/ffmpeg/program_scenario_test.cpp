// The program as main wires it (services, forms registry, splash form and its
// start-up steps), offscreen, in private XDG folders, with Debian's ffmpeg:
// every window does its job. After the engine preparation the encoder test
// window lists the engine's encoders; a tiny clip is dropped and converted;
// the task information window shows it; the settings window lists the local
// translation and choosing it changes the main window's texts, and choosing
// the software's own language brings the original texts back; the log viewer
// shows this run's log, and the support menu starts the report tool (the
// deployment file names the tool's update server, whose JSON answer offers a
// stand-in program that is downloaded, checked and records its start). Qt
// prints no painter warnings on the way. Along the road: the drop-down lists
// of the encoder limits and of a row's speed settings fade in, controls of an
// absent encoder are drawn disabled and say why, and the flags of the
// languages show in the language list and beside the source's audio stream.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QPropertyAnimation>
#include <map>
#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "app/program_forms.h"
#include "base/core_interfaces.h"
#include "base/international.h"
#include "engine/conversion_repository.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/combo_popup.h"
#include "gui/conversion_list_item.h"
#include "gui/encoder_test_form.h"
#include "gui/log_tree_view.h"
#include "gui/log_viewer.h"
#include "gui/main_window.h"
#include "gui/pressure_gauge.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "gui/task_info_form.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "log/log_module.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "gui/menu_actions.h"
#include "gui/offscreen_app.h"
#include "gui/drop_paths.h"
#include "support/temp_dir.h"
#include "net/http_client.h"
#include "nlohmann/json.hpp"
#include "update/report_starter.h"
#include "update/update_server.h"
#include "support/scoped_env.h"
#include "support/exit_signals.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;

namespace {

// Texts of the main window and their French translation.
const std::pair<std::string, std::string> kFrench[] = {
    {std::string("Yuq Orvid ") + ORVID_VERSION_TEXT, "Orvid de Yuq"},
    {"View Log", "Voir le journal"},
};

// The colour that covers most of an image.
QRgb main_colour(const QImage& img) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int n = 0;
    for (const auto& [c, k] : counts)
        if (k > n) n = k, best = c;
    return best;
}

std::vector<std::string> g_qt_messages;
void keep_qt_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_qt_messages.push_back(text.toStdString());
}

using orvid::test::wait_gui;

// A French translation of the main window's title and of its "View Log"
// menu entry, delivered as a translator would deliver one into the
// program's language folder.
void write_french_translation(const std::string& lang_folder) {
    auto store = l10n::new_naked_original_provider(nullptr);
    for (const auto& [en, fr_text] : kFrench)
        store->TryAdd(
            l10n::TOriginalItem::CreateFromValue(l10n::TOriginalValue::from(base::TValue::from_string(en)), {}, 1));
    base::ILocalePtr fr;
    ASSERT_TRUE(base::get_international()->find_lang("fr-FR", fr));
    auto tx = l10n::TTranslation::Create(store, fr, l10n::txsrc_local_file);
    tx->Init(fr, "Yuq Orvid");
    for (const auto& [en, fr_text] : kFrench) {
        l10n::IOriginalItemInternalPtr org;
        ASSERT_TRUE(tx->FindOriginalByText(en, org));
        org->translation()->Setas_string(fr_text);
        org->translation()->Setrevision(1);
    }
    l10n::install_translation_files();
    store->Setlookup_folder(lang_folder);
    sfs::create_directories(lang_folder);
    ASSERT_EQ(tx->SaveToDirectory(), lang_folder);
}

bool make_clip(const std::string& path) {
    std::string out;
    return test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                              "-metadata:s:a:0", "language=fre", path},
                             &out) == 0;
}

// What a new user also adds: random bytes under a video's name, a video cut
// short in the middle of its download, and a piece of music.
bool make_awkward_files(const std::string& folder) {
    std::string noise(100000, '\0');
    uint32_t x = 40;
    for (auto& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    test::write_file(folder + "/noise.mkv", noise);
    std::string out;
    if (test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "mpeg4", folder + "/whole.mp4"},
                          &out) != 0)
        return false;
    test::write_file(folder + "/cut.mp4", test::read_file(folder + "/whole.mp4").substr(0, 3000));
    sfs::remove(folder + "/whole.mp4");
    return test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:a", "flac", folder + "/song.flac"},
                             &out) == 0;
}

using orvid::test::row_of;

// The list as the user sees it, top to bottom: each row's source title.
std::vector<std::string> list_titles(Tvexa_mainform* form) {
    std::vector<std::string> out;
    for (int i = 0; i < form->LbConvert()->count(); ++i)
        if (TVexaItem* row = TVexaItem::of(form->LbConvert()->item(i)))
            out.push_back(row->task()->engine_task()->source().display_title);
    return out;
}

// The files of a folder whose names hold text.
std::vector<std::string> files_named(const std::string& folder, const std::string& text) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec))
        if (e.path().filename().string().find(text) != std::string::npos) out.push_back(e.path().filename());
    return out;
}


using test::action_named;

// The "Translation applied" events of the translation engine's log group.
int translations_applied(std::string* last = nullptr) {
    int n = 0;
    for (const auto& ev : log::root_log_group()->child_list()) {
        auto group = std::dynamic_pointer_cast<log::ILogGroup>(ev);
        if (!group || group->text() != "Translation engine") continue;
        // The event's text, then its lines (language, source, date, counts).
        for (const auto& e : group->child_list())
            if (e->text().rfind("Translation applied\n", 0) == 0) {
                ++n;
                if (last) *last = e->text();
            }
    }
    return n;
}

// Opens the settings window from the main window, chooses the language
// whose text holds `text` and closes it with OK; false when none is listed.
// flagged: the choice showed a flag, in the list and beside it.
bool choose_language(Tvexa_mainform* main_form, const QString& text, bool* flagged = nullptr) {
    bool listed = false;
    QTimer::singleShot(0, [&] {
        auto* sf = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings));
        ASSERT_TRUE(sf && sf->isVisible());
        auto* lang = sf->editor()->binding_of_setting("lang_langid");
        ASSERT_NE(lang, nullptr);
        auto* choice = qobject_cast<QComboBox*>(lang->FindStyledControl("choice"));
        ASSERT_NE(choice, nullptr);
        const int at = choice->findText(text, Qt::MatchContains);
        listed = at >= 0;
        if (listed) choice->setCurrentIndex(at);
        QWidget* glyph = lang->FindStyledControl("FlagGlyph");
        if (flagged) *flagged = listed && !choice->itemIcon(at).isNull() && glyph && glyph->isVisible();
        sf->BtOk->click();
    });
    main_form->ButtonSettingsClick();
    return listed;
}

// Opens a combo's drop-down list: it fades in from transparent, in 0.4 s,
// and the combo shows its open look until the list closes.
void expect_fading_drop_down(QComboBox* combo) {
    ASSERT_NE(combo, nullptr);
    combo->showPopup();
    QPropertyAnimation* fade = combo_popup_fade(combo);
    ASSERT_NE(fade, nullptr) << combo->objectName().toStdString();
    QWidget* list = combo->view()->window();
    EXPECT_LT(list->windowOpacity(), 1.0) << "shown transparent";
    EXPECT_EQ(fade->duration(), 400);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::Linear);
    EXPECT_TRUE(combo->property("expanded").toBool());
    EXPECT_TRUE(wait_gui([&] { return list->windowOpacity() == 1.0; }, 5));
    combo->hidePopup();
    EXPECT_FALSE(combo->property("expanded").toBool());
}

std::string detail_of(QTreeWidget* l, const QString& text) {
    for (int i = 0; i < l->topLevelItemCount(); ++i)
        if (l->topLevelItem(i)->text(0) == text) return l->topLevelItem(i)->text(1).toStdString();
    return {};
}

}  // namespace

TEST(ProgramScenario, EveryWindowDoesItsJobThroughTheProgramsWiring) {
    // The report tool's update server: HTTPS under a certificate that only
    // the deployment file makes trusted, answering in JSON.
    test::UpdateServer report_server(true);
    net::set_default_ca_file("");
    test::TempDir home;
    for (const char* sub : {"data", "config", "run", "home/Videos", "media"}) sfs::create_directories(home.file(sub));
    ::chmod(home.file("run").c_str(), 0700);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.file("data"));
    env.set("XDG_CONFIG_HOME", home.file("config"));
    env.set("XDG_RUNTIME_DIR", home.file("run"));
    env.set("HOME", home.file("home"));
    write_french_translation(home.file("data/Yuq/orvid/1/lang"));
    ASSERT_TRUE(make_clip(home.file("media/clip.mkv")));
    // The report tool: not installed; its update server offers a stand-in
    // that records its arguments (the starter asks it for its version
    // before it runs it).
    const std::string tool = home.file("config/Yuq/yuqreport/3/YuqReport");
    const std::string offered = "#!/bin/sh\n[ \"$1\" = --version ] && { echo 3.1; exit 0; }\n"
                                "printf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n";
    report_server.put_file("YuqReport", offered);
    test::write_file(home.file("offered"), offered);
    std::string sha;
    test::run_capture({"sha1sum", home.file("offered")}, &sha);
    report_server.set_json_answer(nlohmann::json{{"success", true},
                                                 {"need_update", true},
                                                 {"info", "a newer tool"},
                                                 {"latest",
                                                  {{"link", report_server.file_url("YuqReport")},
                                                   {"version", "3.1"},
                                                   {"size", offered.size()},
                                                   {"hash", sha.substr(0, 40)}}}}
                                      .dump());
    sfs::create_directories(home.file("data/Yuq/orvid/1"));
    test::write_file(home.file("data/Yuq/orvid/1/deployment.json"),
                     nlohmann::json{{"report_tool_server", report_server.base()}, {"ca_file", report_server.cert_file()}}
                         .dump());

    test::offscreen_app();
    g_qt_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_qt_message);

    // A fresh process as main starts in (when other tests ran before in this
    // process, their settings and engine go first).
    settings::close_settings();
    settings::release_app_settings();
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    // main's order: logging, services, GUI services, the forms, the splash.
    log::log_startup();
    TProgramServices services;
    program_services_start(services, "{3C1B7A52-0D9E-4F66-A2B8-5E7D1C9F0A31}");
    program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    app::register_program_forms();
    // The catalogue's small test profile keeps the encoder tests short.
    if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary())) {
        dict->set_test_profile({"1", "160x120"});
        dict->set_test_timeout_ms(120000);
    }
    auto* splash = new TSplashForm(true);
    splash->show();
    ASSERT_TRUE(wait_gui([&] { return splash->init_completed(); }, 120));

    auto& forms = app_forms();
    auto* main_form = qobject_cast<Tvexa_mainform*>(forms.get(EAppForm::main_window));
    ASSERT_NE(main_form, nullptr);
    ASSERT_TRUE(wait_gui([&] { return main_form->ready(); }, 600)) << main_form->LBWaitLoading()->text().toStdString();

    // The encoder test window followed the first start's tests and lists
    // the engine's encoders.
    auto* tests = qobject_cast<TFrmEncoderTest*>(forms.get(EAppForm::encoder_test));
    ASSERT_NE(tests, nullptr);
    const auto encoders = ffmpeg::get_encoder_dictionary()->all_encoders();
    ASSERT_FALSE(encoders.empty());
    ASSERT_TRUE(wait_gui([&] { return tests->LBTestResult->count() == static_cast<int>(encoders.size()); }, 30));
    EXPECT_TRUE(tests->isVisible()) << "the window showed itself for the tests";
    EXPECT_TRUE(wait_gui([&] { return tests->BtOk->isEnabled(); }, 30));
    bool x264_working = false;
    for (const auto& e : encoders) {
        ASSERT_NE(tests->row_of(e), nullptr) << e->codec_name();
        if (e->codec_name() == "libx264") x264_working = e->is_working();
    }
    EXPECT_TRUE(x264_working) << "Debian's ffmpeg encodes H.264";
    // A working encoder's limit opens its list with a fade; an encoder the
    // engine lacks cannot be tested, looks it and says why.
    QPushButton* working_test = nullptr;
    QPushButton* absent_test = nullptr;
    QPushButton* absent_result = nullptr;
    for (const auto& e : encoders) {
        QWidget* w = tests->row_widget(tests->row_of(e));
        ASSERT_NE(w, nullptr);
        if (e->codec_name() == "libx264") {
            expect_fading_drop_down(w->findChild<QComboBox*>("CbMaxInstances"));
            working_test = w->findChild<QPushButton*>("BtStartTest");
        } else if (!e->is_available() && !absent_test) {
            absent_test = w->findChild<QPushButton*>("BtStartTest");
            absent_result = w->findChild<QPushButton*>("BtTestResult");
        }
    }
    ASSERT_TRUE(working_test && absent_test && absent_result) << "the catalogue has encoders this ffmpeg lacks";
    EXPECT_TRUE(working_test->isEnabled());
    for (QPushButton* b : {absent_test, absent_result}) {
        EXPECT_FALSE(b->isEnabled());
        EXPECT_TRUE(b->toolTip().contains("not in the installed ffmpeg")) << b->toolTip().toStdString();
    }
    EXPECT_NE(main_colour(absent_test->grab().toImage()), main_colour(working_test->grab().toImage()))
        << "drawn disabled, not as an active button";
    tests->close();

    ASSERT_TRUE(orvid::test::lift_cpu_gate());
    // A tiny clip dropped on the window, probed and converted.
    ASSERT_TRUE(test::drop_paths(main_form, {home.file("media/clip.mkv")}));
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(main_form->repo());
    ASSERT_TRUE(repo);
    ASSERT_TRUE(wait_gui([&] { return repo->tasks().size() == 1; }, 30));
    eng::Iffmpeg_conversion_taskPtr task = repo->tasks().front();
    TVexaItem* row = nullptr;
    ASSERT_TRUE(wait_gui(
        [&] {
            auto ad = std::dynamic_pointer_cast<TVexaItemAdapter>(task->gui_adapter());
            row = ad ? ad->item() : nullptr;
            return row && task->get_state() == eng::task_ready;
        },
        120));
    // The row shows ▶ once it has taken the task's state, on the window's
    // thread a moment after the task reached it.
    ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
    row->element_as<QPushButton>("ButtonGo")->click();
    const bool ended = wait_gui(
        [&] {
            const auto s = task->get_state();
            return s == eng::task_done || s == eng::task_convert_failed || s == eng::task_finalize_failed;
        },
        300);
    std::shared_ptr<proc::IRunJobAuthorization> auth;
    ASSERT_TRUE(ended) << "state " << int(task->get_state()) << ": "
                       << (task->waiting_authorization(auth) && auth ? auth->wait_message() : std::string());
    ASSERT_EQ(task->get_state(), eng::task_done) << task->error();
    EXPECT_TRUE(sfs::exists(task->final_file()));
    // The row's speed settings open their lists with the same fade.
    row->ButtonSettingsClick();
    expect_fading_drop_down(row->element_as<QComboBox>("CbProfile"));
    expect_fading_drop_down(row->element_as<QComboBox>("CbPreset"));

    // Its information, from the row's button.
    row->ButtonInfoClick();
    auto* infos = qobject_cast<TInfosForm*>(forms.get(EAppForm::task_infos));
    ASSERT_NE(infos, nullptr);
    ASSERT_TRUE(wait_gui([&] { return infos->isVisible() && infos->task() == task; }, 10));
    EXPECT_EQ(infos->final_title()->text(), "clip");
    EXPECT_TRUE(infos->windowTitle().contains("clip"));
    EXPECT_EQ(detail_of(infos->source_list(), "#0 - video").rfind("mpeg4", 0), 0u) << "the source's video stream";
    EXPECT_NE(detail_of(infos->target_list(), "#0 - video").find("h264"), std::string::npos)
        << "the target's video stream with its encoder";
    EXPECT_NE(detail_of(infos->target_list(), "#0 - video").find("libx264"), std::string::npos);
    EXPECT_FALSE(detail_of(infos->target_list(), "#1 - audio").empty()) << "the target's audio stream";
    // The French audio stream shows the flag of its language.
    for (int i = 0; i < infos->source_list()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = infos->source_list()->topLevelItem(i);
        if (item->text(0) != "#1 - audio") continue;
        EXPECT_EQ(item->data(0, TInfosForm::FlagRole).toString(), "fr");
        EXPECT_FALSE(item->icon(0).isNull()) << "its flag";
    }
    infos->close();

    // What a new user adds next, through the Add button: random bytes, a
    // video cut short, a piece of music and three more clips, one by one.
    ASSERT_TRUE(make_awkward_files(home.file("media")));
    for (const char* name : {"zebra.avi", "apple.avi", "mango.avi"}) ASSERT_TRUE(make_clip(home.file("media/") + name));
    auto add = [&](const std::string& path) -> eng::Iffmpeg_conversion_taskPtr {
        main_form->set_open_chooser([path](QStringList& files, int&) {
            files = {QString::fromStdString(path)};
            return true;
        });
        main_form->ButtonAdd()->click();
        main_form->wait_workers();
        for (const auto& t : repo->tasks())
            if (t->source().first_media() == path) return t;
        return nullptr;
    };
    auto settled = [&](const eng::Iffmpeg_conversion_taskPtr& t) {
        return wait_gui(
            [&] {
                const auto st = t->get_state();
                return row_of(t) && st != eng::task_new && st != eng::task_probe_queued && st != eng::task_probing;
            },
            120);
    };
    std::map<std::string, eng::Iffmpeg_conversion_taskPtr> added;
    for (const char* name : {"noise.mkv", "cut.mp4", "song.flac", "zebra.avi", "apple.avi", "mango.avi"}) {
        SCOPED_TRACE(name);
        auto t = add(home.file("media/") + name);
        ASSERT_TRUE(t);
        ASSERT_TRUE(settled(t)) << int(t->get_state());
        added[name] = t;
    }
    // The two sources that cannot be read: each row names its file and says
    // why, so the user can tell which one is bad.
    for (const char* name : {"noise.mkv", "cut.mp4"}) {
        SCOPED_TRACE(name);
        auto t = added[name];
        EXPECT_EQ(t->get_state(), eng::task_probe_failed);
        TVexaItem* r = row_of(t);
        EXPECT_TRUE(wait_gui([&] { return r->StylesData("LabelDetail.Text").toString().toStdString() == t->error(); }, 10));
        EXPECT_EQ(r->StylesData("LabelDetail.Text").toString().toStdString().rfind("Source analysis failed: ", 0), 0u);
        EXPECT_TRUE(r->StylesData("FinalNameEdit.Visible").toBool());
        EXPECT_EQ(r->StylesData("FinalNameEdit.Text").toString().toStdString(), name);
        EXPECT_EQ(r->StylesData("FinalNameEdit.Hint").toString().toStdString(), home.file("media/") + name);
        // ▶ analyses it again (a file still being written may read later).
        EXPECT_TRUE(r->StylesData("ButtonGo.Visible").toBool());
        EXPECT_EQ(r->StylesData("ButtonGo.Hint").toString().toStdString(), "Analyse the source again");
    }
    // The music: its name, its audio summary, the start button.
    {
        auto song = added["song.flac"];
        EXPECT_EQ(song->get_state(), eng::task_ready);
        TVexaItem* r = row_of(song);
        EXPECT_TRUE(wait_gui([&] { return r->StylesData("ButtonGo.Visible").toBool(); }, 10));
        EXPECT_EQ(r->StylesData("FinalNameEdit.Text").toString(), "song");
        EXPECT_TRUE(r->StylesData("FinalNameEdit.Enabled").toBool());
        EXPECT_NE(r->StylesData("LabelDetail.Text").toString().indexOf("Audio: "), -1)
            << r->StylesData("LabelDetail.Text").toString().toStdString();
        EXPECT_FALSE(r->StylesData("ErrorLayer.Visible").toBool());
        // A double click on its row opens its information.
        auto* detail = r->element_as<QLabel>("LabelDetail");
        ASSERT_NE(detail, nullptr);
        QTest::mouseDClick(detail, Qt::LeftButton, {}, detail->rect().center());
        EXPECT_TRUE(wait_gui([&] { return infos->isVisible() && infos->task() == song; }, 10));
        infos->close();
    }
    const std::vector<std::string> order{"clip", "noise", "cut", "song", "zebra", "apple", "mango"};
    EXPECT_EQ(list_titles(main_form), order) << "the order of addition";
    // A folder without videos chosen in the dialog adds nothing, and the
    // program's bubble says why.
    sfs::create_directories(home.file("media/papers"));
    test::write_file(home.file("media/papers/notes.txt"), "not a video");
    EXPECT_EQ(add(home.file("media/papers")), nullptr);
    EXPECT_TRUE(wait_gui(
        [&] {
            return splash->PopupBubble()->isVisible() &&
                   splash->PopupBubble()->text().startsWith("The folder \"papers\" is no DVD or Blu-ray folder");
        },
        10))
        << splash->PopupBubble()->text().toStdString();
    EXPECT_EQ(list_titles(main_form), order);

    // A conversion that cannot make its working file, even as root: a
    // folder stands where it goes. The row says why, in the system's words.
    auto zebra = added["zebra.avi"];
    ASSERT_EQ(zebra->get_state(), eng::task_ready);
    const std::string blocked = zebra->working_file();
    sfs::create_directories(blocked + "/in the way");
    TVexaItem* zebra_row = row_of(zebra);
    zebra_row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return zebra->get_state() == eng::task_convert_failed; }, 120))
        << int(zebra->get_state());
    EXPECT_EQ(zebra->stop_reason(), eng::stop_reason_unrecoverable_error);
    const std::string conv_name = sfs::path(blocked).filename().string();
    EXPECT_TRUE(wait_gui(
        [&] {
            return zebra_row->StylesData("LabelDetail.Text").toString().toStdString() ==
                   "Conversion failed: Unrecoverable error - Unable to make the working file \"" + conv_name +
                       "\": Is a directory";
        },
        10))
        << zebra_row->StylesData("LabelDetail.Text").toString().toStdString();
    EXPECT_EQ(zebra_row->StylesData("LabelDetail.Hint").toString().toStdString(),
              "Conversion failed: Unrecoverable error\nUnable to make the working file \"" + blocked +
                  "\": Is a directory");
    EXPECT_TRUE(sfs::is_directory(blocked + "/in the way")) << "what has the name stays";

    // Removed: its row goes and none of its files stays behind. They are
    // deleted off the window's thread after the row went: within seconds.
    const std::string zebra_hash = zebra->hash();
    const std::string work = home.file("data/Yuq/orvid/1/work"), thumbs = home.file("data/Yuq/yuqthumbs");
    ASSERT_FALSE(files_named(work, zebra_hash).empty()) << "its cache and ffmpeg's report";
    zebra_row->element_as<QPushButton>("ButtonRemove")->click();
    EXPECT_TRUE(wait_gui([&] { return main_form->LbConvert()->count() == 6; }, 10));
    wait_gui([&] { return files_named(work, zebra_hash).empty() && files_named(thumbs, zebra_hash).empty(); }, 30);
    EXPECT_EQ(files_named(work, zebra_hash), std::vector<std::string>{});
    EXPECT_EQ(files_named(thumbs, zebra_hash), std::vector<std::string>{});
    sfs::remove_all(blocked);
    EXPECT_EQ(files_named(sfs::path(blocked).parent_path(), zebra_hash), std::vector<std::string>{});
    const std::vector<std::string> kept{"clip", "noise", "cut", "song", "apple", "mango"};
    EXPECT_EQ(list_titles(main_form), kept);

    // The settings window lists the local translation; choosing it applies
    // it to the running windows.
    QAction* view_log = action_named(main_form->PopupHelp(), "MenuOpenLog");
    ASSERT_NE(view_log, nullptr);
    EXPECT_EQ(view_log->text(), "View Log");
    bool flagged = false;
    EXPECT_TRUE(choose_language(main_form, "(local)", &flagged)) << "the language list holds the local translation";
    EXPECT_TRUE(flagged) << "with the French flag";

    EXPECT_TRUE(wait_gui([&] { return main_form->windowTitle() == "Orvid de Yuq"; }, 30))
        << main_form->windowTitle().toStdString();
    EXPECT_EQ(view_log->text(), "Voir le journal") << "the help menu's entry";
    std::string applied;
    EXPECT_EQ(translations_applied(&applied), 1) << "the application is logged";
    EXPECT_NE(applied.find("Language: French"), std::string::npos) << applied;
    EXPECT_NE(applied.find("Source: local file"), std::string::npos) << applied;
    // The "Aa" button reads the translation again.
    main_form->ButtonUpdateTranslation()->setEnabled(true);
    main_form->ButtonUpdateTranslation()->click();
    EXPECT_TRUE(wait_gui([&] { return translations_applied() == 2; }, 30));
    EXPECT_TRUE(splash->current_translation()) << "the splash form applied it";
    // Back to the software's own language: the original texts return and the
    // choice is kept.
    EXPECT_TRUE(choose_language(main_form, "Software language"));
    EXPECT_TRUE(wait_gui([&] { return main_form->windowTitle().toStdString() == kFrench[0].first; }, 30))
        << main_form->windowTitle().toStdString();
    EXPECT_EQ(view_log->text().toStdString(), "View Log");
    EXPECT_EQ(settings::get_app_settings()->setting_string_value("lang_langid", ""), "user");


    // The log viewer shows this run's log.
    view_log->trigger();
    auto* viewer = qobject_cast<TLogViewerForm*>(forms.get(EAppForm::log_viewer));
    ASSERT_TRUE(viewer && viewer->isVisible());
    EXPECT_EQ(viewer->tree()->display_root(), log::root_log_group());
    EXPECT_GT(viewer->tree()->log_model()->rowCount(), 0);

    // The support menu starts the report tool with this run's log.
    QAction* support = action_named(main_form->PopupHelp(), "MenuItemTechCenter");
    ASSERT_NE(support, nullptr);
    support->trigger();
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(tool + ".args"); }, 60)) << "the report tool ran";
    const std::string args = test::read_file(tool + ".args");
    EXPECT_NE(args.find("--binary_log\n"), std::string::npos) << args;
    EXPECT_NE(args.find("-pid\n78\n"), std::string::npos) << args;
    EXPECT_EQ(test::read_file(tool), offered) << "the offered tool, checked by its size and SHA-1";
    const auto asked = report_server.requests();
    ASSERT_FALSE(asked.empty());
    const auto query = nlohmann::json::parse(asked.front());
    EXPECT_EQ(query["path"], "/secure/lm/yuqrep.php");
    EXPECT_EQ(query["ua"], "TYuqRepStarter");
    EXPECT_EQ(query["fields"]["key"], "latest_yuqrep");

    qInstallMessageHandler(previous);
    for (const auto& m : g_qt_messages) {
        EXPECT_EQ(m.find("QPainter"), std::string::npos) << m;
        EXPECT_EQ(m.find("Unbalanced save/restore"), std::string::npos) << m;
        EXPECT_EQ(m.find("No such method"), std::string::npos) << m;
    }

    // The program's end, as main has it.
    base::set_translator(base::new_bypass_translator());
    program_forms_release();  // the splash form included
    program_services_stop(services);
    log::log_shutdown();

    // The next start: the rows come back in the order they were added, the
    // unreadable sources too (their settings are kept from their addition,
    // and they are analysed again); the removed one left nothing.
    log::log_startup();
    TProgramServices again;
    program_services_start(again, "{3C1B7A52-0D9E-4F66-A2B8-5E7D1C9F0A31}");
    program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    app::register_program_forms();
    // The encoder cache of the first start answers for the same test profile.
    if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary()))
        dict->set_test_profile({"1", "160x120"});
    auto* splash_again = new TSplashForm(true);
    splash_again->show();
    ASSERT_TRUE(wait_gui([&] { return splash_again->init_completed(); }, 120));
    auto* main_again = qobject_cast<Tvexa_mainform*>(forms.get(EAppForm::main_window));
    ASSERT_NE(main_again, nullptr);
    ASSERT_TRUE(wait_gui([&] { return main_again->ready(); }, 120)) << main_again->LBWaitLoading()->text().toStdString();
    const std::vector<std::string> restored{"clip", "noise", "cut", "song", "apple", "mango"};
    EXPECT_TRUE(wait_gui([&] { return list_titles(main_again) == restored; }, 30))
        << testing::PrintToString(list_titles(main_again));
    program_forms_release();
    program_services_stop(again);
    log::log_shutdown();
    log::log_startup();  // as the test program runs its tests
}
