// Translations in a real deployment, through the program's own wiring (main's
// services, the forms registry, the splash form and its start-up steps, the
// engine with Debian's ffmpeg), offscreen, in private XDG folders: a local
// HTTPS translation server named by the deployment file lists public
// translations; the settings window's language list shows them; the German
// one, whose download names its files "../../", the Italian one, listed with
// a plain http address, and the Spanish one, whose texts add markup, are
// refused and write nothing; the French one is downloaded, applied to the
// running windows and kept in the language folder, from which the built
// program, started again without the server, reads it; a list whose software
// name is an absolute path is refused; every refusal is in the program's text
// log; the "Aa" button applies a translator's work from the server. A list
// nested deeper than any JSON the program reads is refused without harm. A
// language pack that an update installs reaches the open windows.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/program_forms.h"
#include "base/core_interfaces.h"
#include "base/international.h"
#include "base/utf16.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/general_dialog.h"
#include "gui/main_window.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "l10n/translation_files.h"
#include "l10n/translation_parser.h"
#include "l10n/translation_server.h"
#include "log/log_module.h"
#include "nlohmann/json.hpp"
#include "gui/offscreen_app.h"
#include "gui/program_launch.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/online_bundle.h"
#include "update/update_server.h"
#include "support/exit_signals.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;

namespace {

const std::string kTitle = std::string("Yuq Orvid ") + ORVID_VERSION_TEXT;

bool wait_gui(const std::function<bool()>& pred, int seconds) { return QTest::qWaitFor(pred, seconds * 1000); }

// A private home: data, configuration and runtime folders, pointed at by the
// XDG variables of this process.
struct Home {
    test::ScopedEnv env;
    test::TempDir dir;
    Home() {
        for (const char* sub : {"data/Yuq/orvid/1", "config", "run", "home"}) sfs::create_directories(dir.file(sub));
        ::chmod(dir.file("run").c_str(), 0700);
        env.set("XDG_DATA_HOME", dir.file("data"));
        env.set("XDG_CONFIG_HOME", dir.file("config"));
        env.set("XDG_RUNTIME_DIR", dir.file("run"));
        env.set("HOME", dir.file("home"));
    }
    std::string data(const std::string& rel) const { return dir.file("data/Yuq/orvid/1/" + rel); }
    std::string lang(const std::string& rel = "") const { return data("lang/" + rel); }
};

// The program as main runs it, in this process.
class Program {
public:
    Program() {
        test::offscreen_app();
        // A fresh process as main starts in (when other tests ran before in
        // this process, their settings and engine go first).
        settings::close_settings();
        settings::release_app_settings();
        ffmpeg::release_encoder_dictionary();
        engine::release_engine_binaries();
        log::log_startup();
        program_services_start(services_, "{3C1B7A52-0D9E-4F66-A2B8-5E7D1C9F0A31}");
        program_gui_services_start();
        orvid::test::keep_test_exit_signals();  // the program's handlers end no test
        app::register_program_forms();
        // The catalogue's small test profile keeps the first start's encoder
        // tests short.
        if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary()))
            dict->set_test_profile({"1", "160x120"});
        splash = new TSplashForm(true);
        splash->show();
    }
    ~Program() {
        base::set_translator(base::new_bypass_translator());
        program_forms_release();
        program_services_stop(services_);
    }
    // The program's text log (whole once the program has stopped).
    const std::string& log_file() const { return services_.log_file_path; }
    // Waits for the hand-over to the main window.
    bool handed_over() const {
        return wait_gui([&] { return splash->init_completed(); }, 120) && main_form() && action("MenuOpenLog");
    }
    Tvexa_mainform* main_form() const { return qobject_cast<Tvexa_mainform*>(app_forms().get(EAppForm::main_window)); }
    QAction* action(const QString& name) const {
        std::function<QAction*(QMenu*)> find = [&](QMenu* m) -> QAction* {
            for (QAction* a : m->actions()) {
                if (a->objectName() == name) return a;
                if (a->menu())
                    if (QAction* in = find(a->menu())) return in;
            }
            return nullptr;
        };
        return find(main_form()->PopupHelp());
    }
    TSplashForm* splash = nullptr;

private:
    TProgramServices services_;
};

// The texts of the main window a translation covers.
struct Texts {
    std::string title, view_log;
};

// A translation of the main window's title and "View Log" entry, as the
// program writes it (meta members embedded).
nlohmann::ordered_json translation_object(const char* code, const Texts& t) {
    auto store = l10n::new_naked_original_provider(nullptr);
    for (const std::string& en : {kTitle, std::string("View Log")})
        store->TryAdd(
            l10n::TOriginalItem::CreateFromValue(l10n::TOriginalValue::from(base::TValue::from_string(en)), {}, 1));
    base::ILocalePtr loc;
    EXPECT_TRUE(base::get_international()->find_lang(code, loc));
    auto tx = l10n::TTranslation::Create(store, loc, l10n::txsrc_online);
    tx->Init(loc, "Yuq Orvid");
    tx->Settranslation_date(l10n::unix_to_datetime(1700000000));
    tx->Setrevision(1700000000);
    for (const auto& [en, text] : {std::pair{kTitle, t.title}, std::pair{std::string("View Log"), t.view_log}}) {
        l10n::IOriginalItemInternalPtr org;
        EXPECT_TRUE(tx->FindOriginalByText(en, org));
        org->translation()->Setas_string(text);
        org->translation()->Setrevision(1);
    }
    l10n::install_translation_files();
    return tx->build_data(true, false);
}

std::string id_of(const std::string& text) {
    return l10n::TOriginalItem::CreateFromValue(l10n::TOriginalValue::from(base::TValue::from_string(text)), {}, 1)
        ->Getid();
}

// The "Translation applied" events of the translation engine's log group.
std::vector<std::string> translations_applied() {
    std::vector<std::string> out;
    for (const auto& ev : log::root_log_group()->child_list()) {
        auto group = std::dynamic_pointer_cast<log::ILogGroup>(ev);
        if (!group || group->text() != "Translation engine") continue;
        for (const auto& e : group->child_list())
            if (e->text().rfind("Translation applied\n", 0) == 0) out.push_back(e->text());
    }
    return out;
}

// Whether the translation engine's log group holds an event with that text.
bool engine_logged(const std::string& what) {
    for (const auto& ev : log::root_log_group()->child_list()) {
        auto group = std::dynamic_pointer_cast<log::ILogGroup>(ev);
        if (!group || group->text() != "Translation engine") continue;
        for (const auto& e : group->child_list())
            if (e->text().find(what) != std::string::npos) return true;
    }
    return false;
}

// Runs fn in the settings window, opened from the main window as the user
// does (it is modal), then closes it with OK.
void in_settings_window(Tvexa_mainform* main_form, const std::function<void(TSettingsForm*)>& fn) {
    QTimer::singleShot(0, [fn] {
        auto* sf = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings));
        ASSERT_TRUE(sf && sf->isVisible());
        fn(sf);
        sf->BtOk->click();
    });
    main_form->ButtonSettingsClick();
}

QComboBox* language_list(TSettingsForm* sf) {
    auto* lang = sf->editor()->binding_of_setting("lang_langid");
    return lang ? qobject_cast<QComboBox*>(lang->FindStyledControl("choice")) : nullptr;
}

// Chooses the language whose entry holds text; the entries listed, for
// messages.
QStringList choose_language(Tvexa_mainform* main_form, const QString& text) {
    QStringList listed;
    in_settings_window(main_form, [&](TSettingsForm* sf) {
        QComboBox* choice = language_list(sf);
        ASSERT_NE(choice, nullptr);
        for (int i = 0; i < choice->count(); ++i) listed << choice->itemText(i);
        const int at = choice->findText(text, Qt::MatchContains);
        if (at >= 0) choice->setCurrentIndex(at);
    });
    return listed;
}

// Every file under root whose name holds part.
std::vector<std::string> files_named(const std::string& root, const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(root, ec); it != sfs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path().string());
    return out;
}

// The requests of the server with that form parameter.
std::vector<nlohmann::json> requests_with(const l10n::test::TranslationServer& server, const std::string& key,
                                          const std::string& value) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests())
        if (r["form"].value(key, "") == value) out.push_back(r);
    return out;
}

// A text log (UTF-16LE) as UTF-8.
std::string log_text_of(const std::string& bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
    return base::utf16_to_utf8(units);
}

// The built program, started in the home's folders; its text log once it
// holds every one of `wanted` (empty when it did not in time).
std::string run_program_until(const Home& home, const std::vector<std::string>& wanted) {
    const std::string log_dir = home.data("log");
    const std::vector<std::string> before = orvid::test::program_logs_in(log_dir);
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + home.dir.file("data"),
                                          "XDG_CONFIG_HOME=" + home.dir.file("config"),
                                          "XDG_RUNTIME_DIR=" + home.dir.file("run"), "HOME=" + home.dir.file("home"),
                                          "QT_QPA_PLATFORM=offscreen",
                                          "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
    test::ChildProcess program = orvid::test::launch_program(env);
    std::string text;
    auto this_run = [&] {
        for (const auto& f : orvid::test::program_logs_in(log_dir))
            if (std::find(before.begin(), before.end(), f) == before.end())
                return log_text_of(orvid::test::bytes_if_there(f));
        return std::string();
    };
    const bool found = QTest::qWaitFor(
        [&] {
            text = this_run();
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; });
        },
        120000);
    program.end(std::chrono::seconds(60));  // SIGTERM, as the user's session ends it
    text = this_run();
    return found ? text : std::string();
}

}  // namespace

TEST(TranslationScenario, ServerTranslationsThroughTheProgramsWiring) {
    Home home;
    test::TempDir answers;
    auto server = std::make_unique<l10n::test::TranslationServer>(answers.str(), true);
    test::write_file(home.data("deployment.json"),
                     nlohmann::json{{"translation_server", server->url("")}, {"ca_file", server->cert_file()}}.dump());
    auto entry = [](const char* code, const char* channel, const char* fname) {
        return nlohmann::json{{"locale", code},   {"channel", channel},       {"revn", 1700000000},
                              {"url", "/get_translation.php"}, {"fname", fname}, {"tx_count", 2}, {"or_count", 2}};
    };
    // Italian is listed with a download in the clear.
    auto italian = entry("it-IT", "public", "orvid_it");
    italian["url"] = "http://127.0.0.1:9/get_translation.php";
    server->answer("list", nlohmann::json{{"soft", "Yuq Orvid"},
                                          {"list", {entry("fr-FR", "public", "orvid_fr"),
                                                    entry("de-DE", "public", "orvid_de"), italian,
                                                    entry("es-ES", "public", "orvid_es")}}}
                               .dump());
    server->answer("download_fr-FR",
                   nlohmann::json{{"success", true},
                                  {"lang", "fr-FR"},
                                  {"fr-FR", translation_object("fr-FR", {"Orvid de Yuq", "Voir le journal"})}}
                       .dump());
    auto german = translation_object("de-DE", {"Orvid von Yuq", "Protokoll anzeigen"});
    german["sname"] = "../../Escaped";
    server->answer("download_de-DE", nlohmann::json{{"success", true}, {"lang", "de-DE"}, {"de-DE", german}}.dump());
    // Spanish: "View Log" becomes an image, which its original lacks.
    server->answer("download_es-ES",
                   nlohmann::json{{"success", true},
                                  {"lang", "es-ES"},
                                  {"es-ES", translation_object("es-ES", {"Orvid de Yuq (es)",
                                                                         "<img src=\"file:///etc/passwd\">Ver"})}}
                       .dump());
    // A translator's channel whose list names the files by an absolute path.
    const std::string outside = home.dir.file("Outside");
    server->answer("list_evil", nlohmann::json{{"soft", outside}, {"list", {entry("it-IT", "evil", "x")}}}.dump());
    server->answer("preview", nlohmann::json{{"Locales", {{"lang_code", "fr-FR"}, {"softname", "Yuq Orvid"}}},
                                             {"lb", "\n"},
                                             {"tx", {{{"otid", id_of("View Log")}, {"revn", 5},
                                                      {"trad", {"Journal (brouillon)"}}}}}}
                                  .dump());

    std::string log_file;
    {
        Program program;
        log_file = program.log_file();
        ASSERT_TRUE(program.handed_over());
        Tvexa_mainform* main_form = program.main_form();
        QAction* view_log = program.action("MenuOpenLog");
        l10n::ITranslationParserPtr parser;
        ASSERT_TRUE(l10n::get_translation_parser(parser));
        auto listed = [&](const std::string& key) {
            for (const auto& e : parser->availables())
                if (e.key() == key) return true;
            return false;
        };
        // The start-up lists the server's public translations.
        ASSERT_TRUE(wait_gui(
            [&] {
                return listed("fr-FR|public") && listed("de-DE|public") && listed("it-IT|public") &&
                       listed("es-ES|public");
            },
            60));
        const auto lists = requests_with(*server, "op", "list");
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0]["path"], "/get_translation.php");
        EXPECT_EQ(lists[0]["form"]["soft"], "Yuq Orvid");
        EXPECT_EQ(lists[0]["form"]["chan"], "public");

        // German: its download names its files "../../Escaped": refused,
        // nothing written, nothing applied.
        QStringList entries = choose_language(main_form, "German");
        ASSERT_TRUE(entries.filter("German").size() == 1 && entries.filter("French").size() == 1)
            << entries.join(" | ").toStdString();
        ASSERT_TRUE(wait_gui([&] { return !requests_with(*server, "lang", "de-DE").empty(); }, 30));
        auto own = std::dynamic_pointer_cast<l10n::TTranslationParser>(parser);
        ASSERT_TRUE(own);
        ASSERT_TRUE(wait_gui([&] { return own->load_state() != l10n::tps_working; }, 30));
        EXPECT_TRUE(files_named(home.dir.str(), "Escaped").empty());
        EXPECT_TRUE(files_named(home.dir.str(), "de-DE").empty());
        EXPECT_EQ(main_form->windowTitle().toStdString(), kTitle);
        EXPECT_TRUE(translations_applied().empty());

        // Italian: listed with a plain address, refused before anything is
        // sent.
        choose_language(main_form, "Italian");
        ASSERT_TRUE(wait_gui(
            [&] {
                return engine_logged(
                    "Translation download refused: \"http://127.0.0.1:9/get_translation.php\" is not a secure address");
            },
            30));
        ASSERT_TRUE(wait_gui([&] { return own->load_state() != l10n::tps_working; }, 30));
        EXPECT_TRUE(files_named(home.dir.str(), "it-IT").empty());
        EXPECT_TRUE(translations_applied().empty());

        // Spanish: a text would show markup its original lacks. Refused
        // whole: not applied, not kept, not listed as local.
        choose_language(main_form, "Spanish");
        ASSERT_TRUE(wait_gui([&] { return !requests_with(*server, "lang", "es-ES").empty(); }, 30));
        ASSERT_TRUE(wait_gui(
            [&] { return engine_logged("Downloaded translation refused: the translation of \"View Log\" is refused"); },
            30));
        ASSERT_TRUE(wait_gui([&] { return own->load_state() != l10n::tps_working; }, 30));
        EXPECT_TRUE(files_named(home.dir.str(), "es-ES").empty());
        EXPECT_FALSE(listed("es-ES|local"));
        EXPECT_EQ(main_form->windowTitle().toStdString(), kTitle);
        EXPECT_EQ(base::translate("View Log"), "View Log");
        EXPECT_TRUE(translations_applied().empty());

        // French: downloaded, applied to the open windows, kept.
        choose_language(main_form, "French");
        ASSERT_TRUE(wait_gui([&] { return main_form->windowTitle() == "Orvid de Yuq"; }, 30))
            << main_form->windowTitle().toStdString();
        EXPECT_EQ(view_log->text(), "Voir le journal");
        const auto downloads = requests_with(*server, "op", "download");
        ASSERT_EQ(downloads.size(), 3u) << "German, Spanish, French: none for Italian";
        const auto& form = downloads[2]["form"];
        EXPECT_EQ(form["lang"], "fr-FR");
        EXPECT_EQ(form["fname"], "orvid_fr");
        EXPECT_EQ(form["chan"], "public");
        EXPECT_EQ(form["soft"], "Yuq Orvid");
        EXPECT_EQ(form["merge_public"], "1");
        ASSERT_FALSE(translations_applied().empty());
        EXPECT_NE(translations_applied().back().find("Source: online"), std::string::npos);
        EXPECT_TRUE(sfs::exists(home.lang("Yuq Orvid_fr-FR_meta.json")));
        EXPECT_TRUE(sfs::exists(home.lang("Yuq Orvid_fr-FR_data.json")));
        // A translator's list whose software name climbs out of the folder:
        // refused whole, the list and the name stay. The translator types
        // the id in the settings window and asks for the list again.
        in_settings_window(main_form, [](TSettingsForm* sf) {
            sf->CbSettingLevel->setCurrentIndex(3);  // every setting shown
            auto* translator = sf->editor()->binding_of_setting("lang_translator_id");
            ASSERT_NE(translator, nullptr);
            auto* id = qobject_cast<QLineEdit*>(translator->FindStyledControl("edit"));
            ASSERT_NE(id, nullptr);
            id->setText("evil");
            auto* lang = sf->editor()->binding_of_setting("lang_langid");
            ASSERT_NE(lang, nullptr);
            auto* refresh = qobject_cast<QAbstractButton*>(lang->FindStyledControl("BtRefresh"));
            ASSERT_NE(refresh, nullptr);
            refresh->click();
        });
        ASSERT_TRUE(wait_gui([&] { return !requests_with(*server, "chan", "evil").empty(); }, 30))
            << nlohmann::json(server->requests()).dump();
        ASSERT_TRUE(wait_gui([&] { return parser->state() != l10n::tps_working; }, 30));
        EXPECT_EQ(parser->state(), l10n::tps_error);
        EXPECT_EQ(parser->soft_name(), "Yuq Orvid");
        EXPECT_FALSE(listed("it-IT|evil"));

        // The "Aa" button: the translator's current work, from the server.
        ASSERT_TRUE(settings::get_app_settings()->commit_value("lang_translator_id",
                                                               base::TValue::from(std::string("translator42"))));
        main_form->ButtonUpdateTranslation()->setEnabled(true);
        main_form->ButtonUpdateTranslation()->click();
        ASSERT_TRUE(wait_gui([&] { return view_log->text() == "Journal (brouillon)"; }, 30))
            << view_log->text().toStdString();
        const auto previews = requests_with(*server, "TranslatorID", "translator42");
        ASSERT_EQ(previews.size(), 1u);
        EXPECT_EQ(previews[0]["path"], "/translation%20editor/retrieve_translation.php");
        EXPECT_EQ(previews[0]["query"], "XDEBUG_SESSION_START=phpstorm");
        EXPECT_EQ(previews[0]["form"]["Lang"], "fr-FR");
        EXPECT_EQ(previews[0]["form"]["Softid"], "Yuq Orvid");
        EXPECT_NE(translations_applied().back().find("Channel: translator42"), std::string::npos)
            << translations_applied().back();
    }
    EXPECT_TRUE(files_named(home.dir.str(), "Outside").empty());
    EXPECT_TRUE(files_named(home.dir.str(), "Escaped").empty());
    // Every refusal is in the program's text log.
    const std::string text = log_text_of(test::read_file(log_file));
    for (const std::string& line :
         {std::string("Downloaded translation refused: member \"sname\" is no plain file name"),
          std::string("Translation download refused: \"http://127.0.0.1:9/get_translation.php\" is not a secure "
                      "address"),
          std::string("Downloaded translation refused: the translation of \"View Log\" is refused"),
          "Translation list refused: the software name \"" + outside + "\" is no plain file name"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // The program started again, the server gone: the kept copy is read, and
    // the unreachable server is logged.
    server.reset();
    const std::string log =
        run_program_until(home, {"Translation applied", "Language: French", "Translation server request failed"});
    ASSERT_FALSE(log.empty()) << "the restarted program applies the French translation";
    EXPECT_NE(log.find("Source: local file"), std::string::npos) << log;
}

// A translation list nested 60,000 levels deep (120 KB) once killed the
// program a second into every start (its value's copy overflowed the stack).
// It is refused like any malformed answer: the program starts and its text
// log says why.
TEST(TranslationScenario, DeeplyNestedListIsRefusedAndTheProgramStarts) {
    Home home;
    test::TempDir answers;
    l10n::test::TranslationServer server(answers.str(), true);
    test::write_file(home.data("deployment.json"),
                     nlohmann::json{{"translation_server", server.url("")}, {"ca_file", server.cert_file()}}.dump());
    server.answer("list", "{\"soft\": \"Yuq Orvid\", \"list\": " + std::string(60000, '[') +
                              std::string(60000, ']') + "}");
    const std::string log = run_program_until(
        home, {"Start-up completed",
               "Translation server request failed: 422 Server error: Server returned a malformed JSON data: arrays "
               "and objects nested deeper than 128 levels"});
    EXPECT_FALSE(log.empty()) << "the program starts and logs the refusal";
    ASSERT_FALSE(requests_with(server, "op", "list").empty());
}

namespace {

// A modal dialog runs a loop of its own: a timer answers it from inside.
void answer_dialog(TGeneralDialog* d, int modal_result, bool& answered) {
    auto* t = new QTimer(d);
    t->setInterval(50);
    QObject::connect(t, &QTimer::timeout, d, [d, modal_result, &answered, t] {
        if (!d->isVisible()) return;
        for (auto* b : d->buttons())
            if (b->property("modalresult").toInt() == modal_result) b->click();
        answered = true;
        t->stop();
        t->deleteLater();
    });
    t->start();
}

std::string sha1_of(const std::string& path) {
    std::string out;
    test::run_capture({"sha1sum", path}, &out);
    return out.substr(0, 40);
}

}  // namespace

TEST(TranslationScenario, LanguagePackFromAnUpdateReachesTheOpenWindows) {
    test::UpdateServer server(true);
    Home home;  // after the server, which points the configuration elsewhere
    std::string pub;
    ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
    pub = pub.substr(pub.find("-----BEGIN"));
    test::write_file(home.data("deployment.json"),
                     nlohmann::json{{"update_server", server.base()},
                                    {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                    {"ca_file", server.cert_file()}}
                         .dump());
    // French is chosen; the language folder has no French yet.
    test::write_file(home.data("settings.json"), R"({"yuq_settings": {"timestamp": 0, "revision": 1},
        "lang_langid": {"tk": 18, "v": "fr-FR|local"}})");
    // The pack: the French files, as the program writes them, in a tar.gz
    // made by Python's tarfile.
    test::TempDir pack;
    const auto fr = translation_object("fr-FR", {"Orvid de Yuq", "Voir le journal"});
    auto meta = fr;
    meta["yuq_type"] = "translation_meta";
    meta.erase("tx");
    meta.erase("chan");
    test::write_file(pack.file("Yuq Orvid_fr-FR_meta.json"), l10n::translation_json_text(meta));
    test::write_file(pack.file("Yuq Orvid_fr-FR_data.json"), l10n::translation_json_text(fr));
    const char* code =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
        "    for n in sys.argv[3:]: t.add(sys.argv[2] + '/' + n, arcname=n)\n";
    ASSERT_EQ(test::run_capture({"/usr/bin/python3", "-c", code, pack.file("langpack.tar.gz"), pack.str(),
                                 "Yuq Orvid_fr-FR_meta.json", "Yuq Orvid_fr-FR_data.json"},
                                nullptr),
              0);
    const std::string bytes = test::read_file(pack.file("langpack.tar.gz"));
    const int64_t installed = static_cast<int64_t>(sfs::file_size(pack.file("Yuq Orvid_fr-FR_meta.json")) +
                                                   sfs::file_size(pack.file("Yuq Orvid_fr-FR_data.json")));

    Program program;
    ASSERT_TRUE(program.handed_over());
    Tvexa_mainform* main_form = program.main_form();
    QAction* view_log = program.action("MenuOpenLog");
    EXPECT_EQ(main_form->windowTitle().toStdString(), kTitle) << "no French yet";

    // Help > Check Update finds the language pack; the user accepts it.
    server.put_file("langpack.tar.gz", bytes);
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "lang"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("langpack.tar.gz")},
                       {"file_size_0", std::to_string(bytes.size())},
                       {"file_hash_0", sha1_of(pack.file("langpack.tar.gz"))},
                       {"reqd_size_0", std::to_string(installed)},
                       {"target_path_0", "%programdata%/Yuq/orvid/1/lang/langpack.tar.gz"},
                       {"ok_action_0", "untar"}});
    auto bundle = std::dynamic_pointer_cast<update::TOnlineBundle>(program.splash->updater());
    ASSERT_TRUE(bundle);
    bundle->set_search_time_stamp(0);
    auto* dialog = qobject_cast<TGeneralDialog*>(app_forms().get(EAppForm::general_dialog));
    ASSERT_NE(dialog, nullptr);
    bool answered = false;
    answer_dialog(dialog, 32, answered);
    QAction* check = program.action("MenuCheckUpdate");
    ASSERT_NE(check, nullptr);
    check->trigger();
    ASSERT_TRUE(wait_gui([&] { return answered; }, 60));
    ASSERT_TRUE(wait_gui([&] { return bundle->Status() == update::obs_updating_success; }, 60))
        << int(bundle->Status());
    EXPECT_TRUE(sfs::exists(home.lang("Yuq Orvid_fr-FR_data.json")));
    EXPECT_FALSE(sfs::exists(home.lang("langpack.tar.gz"))) << "the pack is deleted once unpacked";

    // The open windows take the pack's texts.
    EXPECT_TRUE(wait_gui([&] { return main_form->windowTitle() == "Orvid de Yuq"; }, 30))
        << main_form->windowTitle().toStdString();
    EXPECT_EQ(view_log->text(), "Voir le journal");
    ASSERT_FALSE(translations_applied().empty());
    EXPECT_NE(translations_applied().back().find("Source: local file"), std::string::npos);
}
