// The translation parser: listing the local folder and the server, loading
// one translation, and choosing among the listed ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "l10n/translation_parser.h"
#include "log/log_module.h"
#include "net/http_client.h"
#include "translation_test_store.h"
#include "support/temp_dir.h"
#include "translation_server.h"

namespace orvid::l10n {
namespace {

using orvid::test::TempDir;
using test::entry_text;
using test::locale_of;
using test::make_store;

// Upper limit for waiting on a callback: a call that never comes makes the test fail instead of
// hanging. Waits end as soon as their condition holds, so a long limit costs nothing in a passing
// run.
constexpr auto kDeadline = std::chrono::seconds(30);

// Counts the parser's callbacks and lets the test thread wait for them. The counters only grow, so
// a test waits for a total since the start and cannot miss a callback that came before it began to
// wait.
class Client : public ITranslationParserClient {
public:
    void operation_done(const ITranslationParserPtr&) override {
        std::lock_guard<std::mutex> g(m_);
        ++done_;
        cv_.notify_all();
    }
    void translation_loaded(const ITranslationParserPtr&, const ITranslationPtr& tx) override {
        std::lock_guard<std::mutex> g(m_);
        ++loaded_;
        // Overwritten by every load callback, including those of failed loads, so a test that
        // needs a translation must take it before starting the next load.
        last_ = tx;
        cv_.notify_all();
    }
    // n is the total since this client was made, not a number of further calls. The comparison is
    // >=, because more callbacks may arrive before the waiting thread wakes. False means the
    // deadline passed.
    bool wait_done(int n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kDeadline, [&] { return done_ >= n; });
    }
    bool wait_loaded(int n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kDeadline, [&] { return loaded_ >= n; });
    }
    ITranslationPtr last() {
        std::lock_guard<std::mutex> g(m_);
        return last_;
    }

private:
    // Guards the two counters and last_, which the callbacks write while the test thread reads
    // them.
    std::mutex m_;
    std::condition_variable cv_;
    int done_ = 0;
    int loaded_ = 0;
    ITranslationPtr last_;
};

// What a parser test needs, in order of dependence. Members are destroyed in reverse, so the
// reference to the parser goes first and the temporary folder last.
struct ParserSetup {
    TempDir dir;
    INakedOriginalProviderPtr store = make_store();
    std::shared_ptr<Client> client = std::make_shared<Client>();
    // Null until make() has run, or until a test assigns a parser itself as the resource test
    // does.
    std::shared_ptr<TTranslationParser> parser;
    // Only composes the path. Tests that put files there create the folder first; the download
    // tests leave that to the parser.
    std::string lang_dir() const { return dir.file("lang"); }
    // log_id: a log group of that id under the root log for the parser.
    void make(const std::string& update_url, const std::string& local, const std::string& log_id = {}) {
        // Stays empty when no log_id is given, and the parser is then made without a group from
        // the test. Tests that search the log pass an id of their own, so that they read their own
        // lines.
        log::ILogGroupPtr lg;
        if (!log_id.empty()) log::root_log_group()->find_group("." + log_id, lg, true);
        parser = new_translation_parser(store, "Yuq Orvid", update_url, local, "", "key", lg);
        parser->register_client(client);
    }
    // Looks for a part of the text in the direct children of the parser's log group; entries
    // nested deeper are not searched.
    bool logged(const std::string& what) const {
        for (const auto& e : parser->log_group()->child_list())
            if (e->text().find(what) != std::string::npos) return true;
        return false;
    }
    // Number of listings run through list(), used as the total to wait for. A test that calls
    // start_list_op() directly has to keep its own count.
    int done = 0;
    // Runs one listing to its end and returns the resulting state. EXPECT is used because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    ETranslationParserState list(ETranslationSource src, const std::string& channel = {}) {
        EXPECT_TRUE(parser->start_list_op(src, channel));
        EXPECT_TRUE(client->wait_done(++done));
        // Needed besides wait_done(): done counts only listings, so another operation_done call
        // can reach the total early. Waiting for idle makes the state below that of the finished
        // listing.
        parser->wait_idle();
        return parser->state();
    }
};

// extra is raw JSON text placed before the closing brace, so it must start with a comma or be
// empty. code is not escaped, which lets a test put in odd locale names.
std::string meta_file(const std::string& code, const std::string& extra) {
    return R"({"yuq_type":"translation_meta","locale":")" + code + "\"" + extra + "}";
}

// Unix seconds as the date-time the parser stores (UTC).
double udate(int64_t s) { return 25569.0 + double(s) / 86400.0; }

TEST(TranslationParser, OnlineListing) {
    ParserSetup s;
    test::TranslationServer server(s.dir.str());
    s.make(server.url("/tx/list.php"), "");
    // The four entries cover a normal one, one with an unknown region and no revision, one with an
    // unknown language, and one from a translator's channel instead of "public".
    server.answer("list", R"({"soft":"Yuq Orvid 2","list":[
        {"locale":"de-DE","channel":"public","revn":1700000000,"filetime":5,"flag_svg":"<svg/>",
         "url":"/dl/de.php","tx_count":10,"or_count":20,"fname":"de.json"},
        {"locale":"fr_QQ","channel":"public","revn":0,"filetime":1600000000,"url":"/dl/fr.php",
         "tx_count":1,"or_count":2,"fname":"fr.json"},
        {"locale":"qq_ZZ","channel":"public","revn":1700000000,"url":"x"},
        {"locale":"de-DE","channel":"translator7","revn":1700000000,"url":"/dl/p.php"}]})");
    EXPECT_EQ(s.list(txsrc_online), tps_success_changed);
    EXPECT_EQ(s.parser->operation(), txsrc_online);
    EXPECT_EQ(s.parser->soft_name(), "Yuq Orvid 2") << "the answer's soft name replaces it";
    auto req = server.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["path"], "/tx/list.php");
    EXPECT_NE(req[0]["raw"].get<std::string>().find("soft=Yuq+Orvid"), std::string::npos) << req[0]["raw"];
    // list() passed an empty channel, yet the form says "public": that is the channel asked for
    // when none is given.
    EXPECT_EQ(req[0]["form"], json({{"soft", "Yuq Orvid"}, {"chan", "public"}, {"op", "list"}}));

    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 3u) << "the unknown locale is skipped";
    EXPECT_EQ(list[0].lang, locale_of("de-DE"));
    EXPECT_EQ(list[0].source, txsrc_online);
    EXPECT_EQ(list[0].path, "/dl/de.php");
    EXPECT_EQ(list[0].fname, "de.json");
    EXPECT_EQ(list[0].flag_svg, "<svg/>");
    EXPECT_EQ(list[0].tx_count, 10);
    EXPECT_EQ(list[0].or_count, 20);
    // revn is in Unix seconds: 1700000000 / 86400 is about 19675.93 days, so the stored date is
    // about 45244.93. The filetime of 5 is ignored because revn is not 0.
    EXPECT_DOUBLE_EQ(list[0].timestamp, udate(1700000000));
    EXPECT_EQ(list[1].lang, locale_of("fr")) << "unknown region: the language alone";
    EXPECT_DOUBLE_EQ(list[1].timestamp, udate(1600000000)) << "revn 0: the date of filetime";
    EXPECT_EQ(list[2].channel, "translator7");
    // The index is the position in the parser's own list, not in the answer: translator7 came
    // fourth there and has index 2 after the skipped entry.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list[size_t(i)].index, i);

    // A later revision of a listed entry updates it in place.
    server.answer("list", R"({"list":[{"locale":"de-DE","channel":"public","revn":1800000000,
        "url":"/dl/de2.php","tx_count":11,"or_count":20}]})");
    EXPECT_EQ(s.list(txsrc_online, "public"), tps_success_changed);
    list = s.parser->availables();
    // The answer names one entry only, and the other two stay: a listing adds and updates but does
    // not remove what the answer leaves out.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "/dl/de2.php");
    EXPECT_EQ(list[0].tx_count, 11);

    // A server that fails, and one that answers no JSON.
    std::filesystem::remove(s.dir.file("list.json"));
    EXPECT_EQ(s.list(txsrc_online), tps_error);
    server.answer("list", "<html>busy</html>");
    EXPECT_EQ(s.list(txsrc_online), tps_error);
    server.answer("list", R"({"nolist":1})");
    // Proper JSON without a "list" member means there is nothing to take, which counts as success;
    // only the two answers before it are errors.
    EXPECT_EQ(s.list(txsrc_online), tps_success_nochange);
}

TEST(TranslationParser, EmptySettingsListNothing) {
    ParserSetup s;
    // Without an update address, a local folder or a resource name, a source has nowhere to look.
    // That is a finished listing without change, not an error.
    s.make("", "");
    EXPECT_EQ(s.list(txsrc_online), tps_success_nochange);
    EXPECT_EQ(s.list(txsrc_local_file), tps_success_nochange);
    EXPECT_EQ(s.list(txsrc_resource), tps_success_nochange);
    EXPECT_EQ(s.parser->available_count(), 0);
}

// A second list (or load) is refused while one runs: the server answer is
// held back by a poster that waits for the test.
TEST(TranslationParser, OneOperationOfEachKindAtATime) {
    ParserSetup s;
    // The address must not be empty, or the online listing would end at once with nothing to ask.
    // The poster set below answers in its place.
    s.make("http://127.0.0.1:9/list", "");
    // m guards release and entered. The poster holds references to these locals, and they are
    // destroyed before s, so the test has to wait until the parser is idle before it returns.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int entered = 0;
    // The poster reports its arrival, then blocks until release is set. It serves the list and the
    // load alike, so both get the answer {"list":[]}.
    s.parser->set_poster([&](const std::string&, const std::vector<std::pair<std::string, std::string>>&, TJson& a,
                             std::string&) {
        std::unique_lock<std::mutex> g(m);
        ++entered;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        a = TJson::parse(R"({"list":[]})");
        return true;
    });
    ASSERT_TRUE(s.parser->start_list_op(txsrc_online, ""));
    {
        std::unique_lock<std::mutex> g(m);
        // Only once the poster has been entered is the operation surely under way, so that the
        // refusals checked next are not a matter of timing.
        ASSERT_TRUE(cv.wait_for(g, kDeadline, [&] { return entered == 1; }));
    }
    EXPECT_EQ(s.parser->state(), tps_working);
    EXPECT_FALSE(s.parser->start_list_op(txsrc_local_file, ""));
    EXPECT_EQ(s.parser->operation(), txsrc_online) << "a refused start changes nothing";
    EXPECT_FALSE(s.parser->init(nullptr, "x", "", "", "", "")) << "init is refused while a list runs";

    // Filled by hand, because the listing that would supply an entry is still held back.
    TTranslationAvailable online;
    online.source = txsrc_online;
    online.lang = locale_of("de-DE");
    online.path = "/dl";
    online.channel = "public";
    ASSERT_TRUE(s.parser->start_load_op(online));
    {
        std::unique_lock<std::mutex> g(m);
        // The second entry into the poster shows that a load runs beside the blocked list: the
        // limit is one operation of each kind, not one in all.
        ASSERT_TRUE(cv.wait_for(g, kDeadline, [&] { return entered == 2; }));
    }
    EXPECT_FALSE(s.parser->start_load_op(online));
    EXPECT_FALSE(s.parser->start_load_op(0)) << "also by index";
    {
        std::lock_guard<std::mutex> g(m);
        // release stays true from here on, so the later listing passes through the poster without
        // stopping.
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    // The same answer ends differently for the two operations: an empty list is a listing without
    // change, but a download must say "success".
    EXPECT_EQ(s.parser->state(), tps_success_nochange);
    EXPECT_EQ(s.parser->load_state(), tps_error) << "an answer without success";
    EXPECT_TRUE(s.parser->start_list_op(txsrc_online, "")) << "free again";
    // Two lists and one load have run by then, and the client is to have counted three
    // operation_done calls in all.
    ASSERT_TRUE(s.client->wait_done(3));
    s.parser->wait_idle();
}

// Meta files without date, counts or with problems; the complete ones are
// rewritten, the others skipped.
TEST(TranslationParser, LocalListing) {
    ParserSetup s;
    const std::string lang = s.lang_dir() + "/1";
    std::filesystem::create_directories(lang);
    auto put = [&](const std::string& name, const std::string& text) { orvid::test::write_file(lang + "/" + name, text); };
    // No date and no counts, so the listing must work them out and write them back into this file.
    put("Yuq Orvid_de-DE_meta.json", meta_file("de-DE", R"(,"flag_svg":"<svg>de</svg>")"));
    put("Yuq Orvid_de-DE_data.json", R"({"yuq_type":"translation_data","tx":[
        {"otid":"hello","revn":1,"trad":["Hallo"]},{"otid":"menu","revn":1,"trad":["A","B"]},
        {"otid":"unknown","revn":1,"trad":["x"]}]})");
    // Date and both counts are present, so this file must be taken as it is, down to the byte.
    put("Yuq Orvid_fr-FR_meta.json", meta_file("fr-FR", R"(,"date":45000.5,"tx_count":4,"or_count":5)"));
    put("Yuq Orvid_fr-FR_data.json", R"({"yuq_type":"translation_data","tx":[]})");
    put("Yuq Orvid_it-IT_meta.json", meta_file("it-IT", ""));  // no data file
    put("Yuq Orvid_es-ES_meta.json", "{not json");
    // These files are in order except for a locale that is not known. The next rows add a locale
    // that looks like a path, another program's name and a wrong tag.
    put("Yuq Orvid_qq-QQ_meta.json", meta_file("qq-QQ", ""));
    put("Yuq Orvid_qq-QQ_data.json", R"({"yuq_type":"translation_data"})");
    put("Yuq Orvid_xx_meta.json", meta_file("../../escape", ""));
    put("Other_de-DE_meta.json", meta_file("de-DE", ""));
    put("Yuq Orvid_pt-PT_meta.json", R"({"yuq_type":"originals","locale":"pt-PT"})");
    put("Yuq Orvid_pt-PT_data.json", R"({"yuq_type":"translation_data"})");
    // Nodes under translation files' names are refused with their reason,
    // never waited on.
    ASSERT_EQ(::mkfifo((lang + "/Yuq Orvid_nl-NL_meta.json").c_str(), 0600), 0);
    put("Yuq Orvid_sv-SE_meta.json", meta_file("sv-SE", ""));
    // Reading /dev/zero never reaches an end. The meta file beside it is good, so the listing does
    // get as far as this data file, and the kind reported is that of the link's target.
    std::filesystem::create_symlink("/dev/zero", lang + "/Yuq Orvid_sv-SE_data.json");
    ::setenv("ORVID_L10N_PARSER_TEST", s.lang_dir().c_str(), 1);
    log::log_startup();  // the parser's log group hangs under the root log
    s.make("", "%ORVID_L10N_PARSER_TEST%/1", "local_listing");

    EXPECT_EQ(s.list(txsrc_local_file), tps_success_changed);
    EXPECT_TRUE(s.logged("Translation meta file \"" + lang +
                         "/Yuq Orvid_nl-NL_meta.json\" skipped: the file is not a regular file (a FIFO)"));
    EXPECT_TRUE(s.logged("Translation file \"" + lang +
                         "/Yuq Orvid_sv-SE_data.json\" skipped: the file is not a regular file (a character device)"));
    EXPECT_EQ(s.store->Getlookup_folder(), lang) << "the folder expanded";
    auto list = s.parser->availables();
    // Ten meta files lie in the folder and only the German and French ones have a known locale,
    // the right name and tag, and a readable data file.
    ASSERT_EQ(list.size(), 2u);
    const auto& de = list[0];
    EXPECT_EQ(de.lang, locale_of("de-DE"));
    EXPECT_EQ(de.source, txsrc_local_file);
    EXPECT_EQ(de.channel, "local");
    EXPECT_EQ(de.flag_svg, "<svg>de</svg>");
    // The entry points to the data file, which is what a load reads, although it was found by way
    // of the meta file.
    EXPECT_EQ(de.path, lang + "/Yuq Orvid_de-DE_data.json");
    EXPECT_EQ(de.or_count, 5) << "the store's lines";
    EXPECT_EQ(de.tx_count, 1 + 2) << "hello 1 line, menu 2 of 3 lines, unknown none";
    // A lower bound only: day 40000 is in the middle of 2009, so a zero or missing date would fail
    // while the time of a file just made passes.
    EXPECT_GT(de.timestamp, 40000.0) << "the meta file's creation time";
    const json rewritten = json::parse(orvid::test::read_file(lang + "/Yuq Orvid_de-DE_meta.json"));
    EXPECT_EQ(rewritten["or_count"], 5);
    EXPECT_EQ(rewritten["tx_count"], 3);
    // The date in the file equals the one in the list. The next listing can then read it back and
    // find nothing newer.
    EXPECT_DOUBLE_EQ(rewritten["date"].get<double>(), de.timestamp);
    EXPECT_EQ(list[1].lang, locale_of("fr-FR"));
    EXPECT_DOUBLE_EQ(list[1].timestamp, 45000.5);
    EXPECT_EQ(list[1].tx_count, 4);
    EXPECT_EQ(orvid::test::read_file(lang + "/Yuq Orvid_fr-FR_meta.json"),
              meta_file("fr-FR", R"(,"date":45000.5,"tx_count":4,"or_count":5)"))
        << "a complete meta file is not rewritten";

    // Listing again with unchanged files changes nothing; a newer file
    // replaces its entry in place.
    EXPECT_EQ(s.list(txsrc_local_file), tps_success_nochange);
    // One day later than before, 45001.5 against 45000.5, with the same counts, so the date alone
    // causes the update.
    put("Yuq Orvid_fr-FR_meta.json", meta_file("fr-FR", R"(,"date":45001.5,"tx_count":4,"or_count":5)"));
    EXPECT_EQ(s.list(txsrc_local_file), tps_success_changed);
    list = s.parser->availables();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_DOUBLE_EQ(list[1].timestamp, 45001.5);
    EXPECT_EQ(list[1].index, 1);

    // A folder that cannot be made.
    orvid::test::write_file(s.dir.file("file"), "x");
    // A regular file stands where the parent folder should be, so the folder cannot be made. That
    // is an error, unlike an empty folder setting, which lists nothing.
    ParserSetup bad;
    bad.make("", s.dir.file("file") + "/lang");
    EXPECT_EQ(bad.list(txsrc_local_file), tps_error);
}

TEST(TranslationParser, LoadLocalAndChoose) {
    ParserSetup s;
    const std::string lang = s.lang_dir();
    std::filesystem::create_directories(lang);
    // The meta file is complete, so the listing takes its date and counts from here.
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_meta.json",
                            meta_file("de-DE", R"(,"date":45000.5,"tx_count":2,"or_count":5)"));
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_data.json", R"({"yuq_type":"translation_data","tx":[
        {"otid":"hello","revn":1,"trad":["Hallo"]},{"otid":"bye","revn":1,"trad":["Tschau"]}]})");
    s.make("", lang);
    EXPECT_EQ(s.list(txsrc_local_file), tps_success_changed);
    ASSERT_TRUE(s.parser->start_load_op(0));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_success_loaded);
    ITranslationPtr tx = s.client->last();
    ASSERT_TRUE(tx);
    // Loading alone makes the translation current; neither Apply() nor mark_applied() has been
    // called yet.
    EXPECT_EQ(s.parser->current(), tx);
    EXPECT_EQ(entry_text(s.store, "hello"), "Hallo");
    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].loaded);
    // The list entry holds the very object the client was given, not a second copy of it.
    EXPECT_EQ(list[0].tx, tx);
    EXPECT_EQ(list[0].tx_count, 2);

    TTranslationAvailable got;
    // A key is the locale code, a bar and the channel. With the last argument false the call only
    // looks up and does not prepare an entry.
    EXPECT_TRUE(s.parser->is_available("de-DE|local", got, false));
    EXPECT_EQ(got.tx, tx);
    EXPECT_TRUE(s.parser->is_available(locale_of("de-DE"), got));
    EXPECT_TRUE(s.parser->is_available("de-DE", got, false)) << "a plain code";
    EXPECT_FALSE(s.parser->is_available("qq-QQ", got, false));
    // The list has one entry, so 5 is past its end: the call answers false.
    EXPECT_FALSE(s.parser->is_available(5, got));

    // The public key of a language the server does not list: the copy kept
    // in the local folder (downloads of public translations are kept there).
    EXPECT_TRUE(s.parser->is_available("de-DE|public", got, true));
    EXPECT_EQ(got.source, txsrc_local_file);
    EXPECT_EQ(got.tx, tx);
    // A local key that is not listed names no server channel: nothing is
    // prepared for it.
    EXPECT_FALSE(s.parser->is_available("fr-FR|local", got, true));
    EXPECT_EQ(s.parser->available_count(), 1);

    // A key of a known locale and a channel, not listed: an online entry is
    // prepared for it when asked.
    EXPECT_FALSE(s.parser->is_available("fr-FR|public", got, false));
    s.parser->mark_applied(tx);
    EXPECT_TRUE(s.parser->is_available("fr-FR|public", got, true));
    EXPECT_EQ(got.source, txsrc_online);
    EXPECT_EQ(got.channel, "public");
    // The prepared entry is appended, so the indices of the entries listed before stay valid.
    EXPECT_EQ(got.index, 1);
    EXPECT_EQ(s.parser->available_count(), 2);

    // The best entry of a locale is the most complete one; none of
    // completion 0 (no original count) is chosen.
    EXPECT_TRUE(s.parser->best_available(locale_of("de-DE"), got));
    EXPECT_EQ(got.index, 0);
    EXPECT_FALSE(s.parser->best_available(locale_of("fr-FR"), got));
    // got still held the German entry from the call before. Emptying it on failure keeps a caller
    // from using that one by mistake.
    EXPECT_EQ(got.lang, nullptr) << "emptied";

    // Marking: exactly the entries holding the applied translation are loaded.
    EXPECT_TRUE(s.parser->mark_applied(nullptr));
    for (const auto& e : s.parser->availables()) {
        EXPECT_FALSE(e.loaded);
        EXPECT_EQ(e.tx, nullptr);
    }
    TTranslationAvailableList part;
    EXPECT_TRUE(s.parser->get_local_available(part));
    EXPECT_EQ(part.size(), 1u);
    EXPECT_TRUE(s.parser->get_online_available(part));
    // part is used a second time on purpose: a size of 1, not 2, shows that the call replaces the
    // list it is given instead of adding to it.
    EXPECT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0].source, txsrc_online);
}

// The program's own language is always there to go back to: asked for as the
// system language while that has no translation, or by its own code, it is
// one entry outside the list. Loaded and applied, it puts the originals back
// and leaves no translation in force.
TEST(TranslationParser, TheProgramsOwnLanguageIsAlwaysAvailable) {
    ParserSetup s;
    const std::string lang = s.lang_dir();
    std::filesystem::create_directories(lang);
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_meta.json",
                            meta_file("de-DE", R"(,"date":45000.5,"tx_count":1,"or_count":5)"));
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_data.json", R"({"yuq_type":"translation_data","tx":[
        {"otid":"hello","revn":1,"trad":["Hallo"]}]})");
    s.make("", lang);
    EXPECT_EQ(s.list(txsrc_local_file), tps_success_changed);
    // If the user's language were German, "user" would find the listed translation and the case
    // tested here would not arise.
    if (base::get_international()->Getuser_default() == locale_of("de-DE"))
        GTEST_SKIP() << "the user's language here is the one translation listed";
    const auto saved_translator = base::get_translator();
    // The translator is shared by the whole process. Restoring it in a destructor also works when
    // an ASSERT leaves the test early, and it happens before s is destroyed.
    struct Restore {
        std::shared_ptr<base::ITranslator> t;
        ~Restore() { base::set_translator(t); }
    } restore{saved_translator};

    const char* own_ids[] = {"user", "en-US"};
    TTranslationAvailable got;
    for (const char* id : own_ids) {
        SCOPED_TRACE(id);
        // Creating is allowed here, yet the own language must not join the list, unlike the
        // prepared French entry in the test above. The key ends in "resource" although no resource
        // is read.
        ASSERT_TRUE(s.parser->is_available(id, got, true));
        EXPECT_TRUE(is_software_language(got));
        EXPECT_EQ(got.lang, software_language());
        EXPECT_EQ(got.key(), "en-US|resource");
        EXPECT_TRUE(got.loaded) << "nothing applied yet: the program shows its own texts";
    }
    EXPECT_EQ(s.parser->available_count(), 1) << "nothing was added to the list";
    EXPECT_FALSE(s.parser->is_available("fr-FR", got, true)) << "another language without translation";

    // German is applied.
    ASSERT_TRUE(s.parser->start_load_op(0));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    ITranslationPtr de = s.client->last();
    ASSERT_TRUE(de);
    // Two steps: Apply() puts the texts into force, and mark_applied() then tells the parser which
    // entry to show as loaded.
    de->Apply();
    s.parser->mark_applied(de);
    EXPECT_EQ(base::translate("Hello"), "Hallo");
    ASSERT_TRUE(s.parser->is_available("user", got, true));
    EXPECT_FALSE(got.loaded) << "a translation is in force";

    // Back to the program's own texts.
    ASSERT_TRUE(s.parser->start_load_op(got));
    ASSERT_TRUE(s.client->wait_loaded(2));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_success_loaded);
    ITranslationPtr own = s.client->last();
    ASSERT_TRUE(own) << "the client gets a translation to apply";
    EXPECT_NE(own, de);
    EXPECT_EQ(own->Getlocale(), software_language());
    own->Apply();
    s.parser->mark_applied(own);
    EXPECT_EQ(base::translate("Hello"), "Hello");
    EXPECT_EQ(base::translate("Goodbye"), "Goodbye");
    // The own language was marked as applied just like German, but the parser reports it as no
    // translation at all.
    EXPECT_EQ(s.parser->current(), nullptr) << "no translation in force";
    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 1u) << "the list keeps only translations that exist";
    EXPECT_FALSE(list[0].loaded);
    EXPECT_EQ(list[0].tx, nullptr);
    ASSERT_TRUE(s.parser->is_available("user", got, true));
    EXPECT_TRUE(got.loaded);

    // German again, read anew from its files.
    ASSERT_TRUE(s.parser->is_available("de-DE|local", got, false));
    ASSERT_TRUE(s.parser->start_load_op(got));
    ASSERT_TRUE(s.client->wait_loaded(3));
    s.parser->wait_idle();
    ASSERT_TRUE(s.client->last());
    s.client->last()->Apply();
    s.parser->mark_applied(s.client->last());
    EXPECT_EQ(base::translate("Hello"), "Hallo");
    EXPECT_EQ(s.parser->current(), s.client->last());
}

// A public translation downloaded from the server is written into the local
// folder and listed there too; bad downloads are refused.
TEST(TranslationParser, DownloadPublicTranslation) {
    ParserSetup s;
    test::TranslationServer server(s.dir.str());
    const std::string lang = s.lang_dir();
    s.make(server.url("/tx/list.php"), lang);
    // The list claims 9 translated lines while the download below brings 4, hello with one and
    // menu with three. This sets up the check on which count is kept.
    server.answer("list", R"({"list":[{"locale":"de-DE","channel":"public","revn":1700000000,
        "url":"/tx/download.php","tx_count":9,"or_count":5,"fname":"de_pub.json"}]})");
    EXPECT_EQ(s.list(txsrc_online), tps_success_changed);
    // "lang" names the member that holds the translation. The download is found through that name,
    // not at a fixed place in the answer.
    server.answer("download", R"({"success":true,"lang":"de-DE","de-DE":{"yuq_type":"translation_data",
        "locale":"de-DE","date":45300.0,"lb":"\n","chan":"public",
        "tx":[{"otid":"hello","revn":2,"trad":["Hallo \u00e4"]},{"otid":"menu","revn":2,"trad":["A","B","C"]}]}})");
    ASSERT_TRUE(s.parser->start_load_op(0));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_success_loaded);
    auto req = server.requests().back();
    EXPECT_EQ(req["path"], "/tx/download.php");
    // The form is built from the list entry: fname comes back just as the server listed it, along
    // with the locale and the channel.
    EXPECT_EQ(req["form"], json({{"soft", "Yuq Orvid"}, {"lang", "de-DE"}, {"fname", "de_pub.json"},
                                 {"chan", "public"}, {"merge_public", "1"}, {"op", "download"}}));
    EXPECT_EQ(entry_text(s.store, "hello"), "Hallo \xc3\xa4");
    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source, txsrc_online);
    EXPECT_TRUE(list[0].loaded);
    EXPECT_EQ(list[0].tx_count, 9) << "the listed count is kept when higher";
    EXPECT_EQ(list[0].tx->Getstats().available_count, 9);
    // The listed revision, about 45244.93, gives way to the download's own date of 45300 plus one
    // second.
    EXPECT_DOUBLE_EQ(list[0].timestamp, 45300.0 + 1.0 / 86400.0);
    EXPECT_EQ(list[1].source, txsrc_local_file);
    // One download gives two entries: the online one keeps its place, and the copy in the folder
    // is added under the channel "local".
    EXPECT_EQ(list[1].channel, "local");
    EXPECT_EQ(list[1].path, lang + "/Yuq Orvid_de-DE_data.json");
    const json meta = json::parse(orvid::test::read_file(lang + "/Yuq Orvid_de-DE_meta.json"));
    EXPECT_EQ(meta["locale"], "de-DE");
    const json data = json::parse(orvid::test::read_file(lang + "/Yuq Orvid_de-DE_data.json"));
    EXPECT_EQ(data["tx"][0]["trad"], json({"Hallo \xc3\xa4"}));

    // With the local copy as recent as the server's, the public entry is
    // hidden from the next listing (it is not updated).
    EXPECT_EQ(s.list(txsrc_online), tps_success_nochange);

    struct Case {
        const char* why;
        const char* answer;
        ETranslationParserState state;
    };
    // Errors are answers that arrive but cannot be used. No JSON at all, or a translation without
    // a "tx" member, leaves things as they were. The member is called "x" in some rows because its
    // name need not be a locale code.
    const Case cases[] = {
        {"success false", R"({"success":false})", tps_error},
        {"the named member is missing", R"({"success":true,"lang":"de-DE"})", tps_error},
        {"not a translation", R"({"success":true,"lang":"x","x":{"yuq_type":"originals"}})", tps_error},
        {"entries of the wrong shape",
         R"({"success":true,"lang":"x","x":{"yuq_type":"translation_data","locale":"de-DE","tx":[["hello"]]}})",
         tps_error},
        {"meta only", R"({"success":true,"lang":"x","x":{"yuq_type":"translation_data","locale":"de-DE"}})",
         tps_success_nochange},
        {"no JSON at all", "Service unavailable", tps_success_nochange},
    };
    // One load has already been reported above, so the loop waits for totals of 2, 3 and so on.
    // Failed loads call the client too; otherwise the wait would run into its deadline.
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        server.answer("download", c.answer);
        ASSERT_TRUE(s.parser->start_load_op(0));
        ASSERT_TRUE(s.client->wait_loaded(++n));
        s.parser->wait_idle();
        EXPECT_EQ(s.parser->load_state(), c.state);
    }
}

// A downloaded translation with a text that a label would show with markup
// its original lacks is refused whole: not used, not kept in the language
// folder, not listed as a local translation; the entries of the translation
// in force stay on the store, and the parser's log says why.
TEST(TranslationParser, DownloadWithRefusedMarkupLeavesNothing) {
    log::log_startup();  // the parser's log group hangs under the root log
    ParserSetup s;
    test::TranslationServer server(s.dir.str());
    const std::string lang = s.lang_dir();
    s.make(server.url("/tx/list.php"), lang, "refused_markup_test");
    // Both languages share one url, so the answers below are stored separately for each language.
    server.answer("list", R"({"list":[
        {"locale":"de-DE","channel":"public","revn":1700000000,"url":"/tx/download.php"},
        {"locale":"fr-FR","channel":"public","revn":1700000000,"url":"/tx/download.php"}]})");
    ASSERT_EQ(s.list(txsrc_online), tps_success_changed);
    // The code is used twice: as the value of "lang" and as the name of the member that holds the
    // translation.
    auto download = [](const std::string& code, const std::string& hello, const std::string& bye) {
        return json{{"success", true},
                    {"lang", code},
                    {code, {{"yuq_type", "translation_data"}, {"locale", code}, {"chan", "public"},
                            {"tx", {{{"otid", "hello"}, {"revn", 2}, {"trad", {hello}}},
                                    {{"otid", "bye"}, {"revn", 2}, {"trad", {bye}}}}}}}}
            .dump();
    };
    // n is the total number of load callbacks expected by then, not the number of this load's own.
    auto load = [&](int index, int n) {
        EXPECT_TRUE(s.parser->start_load_op(index));
        EXPECT_TRUE(s.client->wait_loaded(n));
        s.parser->wait_idle();
        return s.parser->load_state();
    };
    // German is loaded first so that the store holds entries the refused download could damage.
    server.answer("download_de-DE", download("de-DE", "Hallo", "Auf Wiedersehen"));
    ASSERT_EQ(load(0, 1), tps_success_loaded);
    ASSERT_EQ(entry_text(s.store, "hello"), "Hallo");

    // Only the text for hello has markup that "Hello" lacks. The text for bye is fine, and still
    // nothing of the download may be kept.
    server.answer("download_fr-FR", download("fr-FR", "<img src=\"file:///etc/passwd\">Bonjour", "Au revoir"));
    EXPECT_EQ(load(1, 2), tps_error);
    EXPECT_TRUE(s.logged("Downloaded translation refused: the translation of \"Hello\" is refused"));
    EXPECT_EQ(entry_text(s.store, "hello"), "Hallo") << "the entries in force are put back";
    EXPECT_EQ(entry_text(s.store, "bye"), "Auf Wiedersehen");
    EXPECT_FALSE(std::filesystem::exists(lang + "/Yuq Orvid_fr-FR_data.json"));
    EXPECT_FALSE(std::filesystem::exists(lang + "/Yuq Orvid_fr-FR_meta.json"));
    for (const auto& e : s.parser->availables()) EXPECT_NE(e.key(), "fr-FR|local");
    // The folder, listed again, holds no French either.
    s.list(txsrc_local_file);
    for (const auto& e : s.parser->availables()) EXPECT_NE(e.key(), "fr-FR|local");
}

// The translator preview: a translator's current work in one language,
// fetched from the server's preview address and loaded as any translation.
TEST(TranslationParser, TranslatorPreview) {
    log::log_startup();  // the parser's log group hangs under the root log
    ParserSetup s;
    test::TranslationServer server(s.dir.str());
    s.make(server.url("/tx/get_translation.php"), s.lang_dir());
    // The request goes to the server of the process-wide parser.
    set_translation_parser(s.parser);
    // Both refusals happen before anything starts. No load callback comes from them, so the first
    // real preview is still number 1.
    EXPECT_FALSE(s.parser->start_preview_op(locale_of("de-DE"), "")) << "no channel";
    EXPECT_FALSE(s.parser->start_preview_op(nullptr, "translator7")) << "no language";

    // The raw string needs the delimiter js because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    server.answer("preview", R"js({"Locales":{"lang_code":"de-DE","softname":"Yuq Orvid"},"lb":"\n",
        "tx":[{"otid":"hello","revn":7,"trad":["Hallo (Entwurf)"]}]})js");
    ASSERT_TRUE(s.parser->start_preview_op(locale_of("de-DE"), "translator7"));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_success_loaded);
    ITranslationPtr tx = s.client->last();
    ASSERT_TRUE(tx);
    // The answer does not name a channel, so it is the translator id given in the call that ends
    // up on the translation.
    EXPECT_EQ(tx->Getchannel(), "translator7");
    EXPECT_EQ(tx->Getsource(), txsrc_online);
    EXPECT_EQ(entry_text(s.store, "hello"), "Hallo (Entwurf)");
    const auto req = server.requests().back();
    // Only the server part of the update address is used. The path is the preview's own, with the
    // space in it sent as %20.
    EXPECT_EQ(req["path"], "/translation%20editor/retrieve_translation.php");
    EXPECT_EQ(req["query"], "XDEBUG_SESSION_START=phpstorm");
    EXPECT_EQ(req["form"], json({{"TranslatorID", "translator7"}, {"Lang", "de-DE"}, {"Softid", "Yuq Orvid"}}));
    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 1u);
    // No listing was run: the preview itself added the entry, under the translator's channel.
    EXPECT_EQ(list[0].key(), "de-DE|translator7");
    EXPECT_EQ(list[0].tx, tx);

    struct Case { const char* why; const char* answer; ETranslationParserState state; };
    // An answer for another language or program is an error, since it would be loaded under the
    // wrong key. One without "Locales", or an empty one, just means there is nothing to load.
    const Case cases[] = {
        {"another language", R"({"Locales":{"lang_code":"fr-FR","softname":"Yuq Orvid"},"tx":[]})", tps_error},
        {"another program", R"({"Locales":{"lang_code":"de-DE","softname":"Other"},"tx":[]})", tps_error},
        {"no work yet", R"({"tx":[]})", tps_success_nochange},
        {"no answer", "", tps_success_nochange},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        server.answer("preview", c.answer);
        ASSERT_TRUE(s.parser->start_preview_op(locale_of("de-DE"), "translator7"));
        ASSERT_TRUE(s.client->wait_loaded(++n));
        s.parser->wait_idle();
        EXPECT_EQ(s.parser->load_state(), c.state);
    }
    // Clears the process-wide parser so that tests run later do not reach this one and its server.
    set_translation_parser(nullptr);
    // Without a server there is nothing to ask.
    ParserSetup offline;
    offline.make("", offline.lang_dir());
    EXPECT_FALSE(offline.parser->start_preview_op(locale_of("de-DE"), "translator7"));
}

// Names a server gives that become file names are plain file-name parts, or
// the answer is refused with a log line: nothing is written outside the
// translation folder.
TEST(TranslationParser, ServerNamesNeverBecomePaths) {
    log::log_startup();  // the parser's log group hangs under the root log
    ParserSetup s;
    test::TranslationServer server(s.dir.str());
    const std::string lang = s.lang_dir();
    s.make(server.url("/tx/list.php"), lang, "server_names_test");
    auto logged = [&](const std::string& what) { return s.logged(what); };

    // The soft name begins the names of the local files, so a folder part in it would move them
    // elsewhere. The entry itself is good, which shows that the list is refused as a whole.
    server.answer("list", R"({"soft":"../../ESCAPED","list":[{"locale":"de-DE","channel":"public",
        "revn":1700000000,"url":"/tx/download.php"}]})");
    EXPECT_EQ(s.list(txsrc_online), tps_error);
    EXPECT_EQ(s.parser->soft_name(), "Yuq Orvid");
    EXPECT_TRUE(s.parser->availables().empty()) << "nothing of a refused list is taken";
    EXPECT_TRUE(logged("Translation list refused: the software name \"../../ESCAPED\" is no plain file name"));

    // The same entry without the soft name is accepted, and gives the download below an index 0 to
    // load.
    server.answer("list", R"({"list":[{"locale":"de-DE","channel":"public","revn":1700000000,
        "url":"/tx/download.php"}]})");
    ASSERT_EQ(s.list(txsrc_online), tps_success_changed);
    server.answer("download", R"({"success":true,"lang":"de-DE","de-DE":{"yuq_type":"translation_data",
        "locale":"de-DE","sname":"../../ESCAPED","chan":"public","tx":[{"otid":"hello","revn":2,"trad":["Hallo"]}]}})");
    ASSERT_TRUE(s.parser->start_load_op(0));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_error);
    EXPECT_TRUE(logged("Downloaded translation refused: member \"sname\" is no plain file name"));
    EXPECT_EQ(entry_text(s.store, "hello"), "<no entry>") << "nothing of a refused download is loaded";
    // Seen from lang, "../../" leads to the parent of the temporary folder. That is where an
    // escaped file would land, so the search covers it and both levels below it.
    for (const std::string& folder : {lang, s.dir.str(), s.dir.str() + "/.."}) {
        SCOPED_TRACE(folder);
        // With an error code the iterator gives an empty range for a folder that cannot be opened.
        // lang may not exist, as nothing should have been written to it.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            EXPECT_EQ(e.path().filename().string().find("ESCAPED"), std::string::npos) << e.path();
    }
}

// A server reached over TLS cannot send the download in the clear: a listed
// plain address is refused before anything is sent there, and nothing is
// loaded or kept. The same list with an https address of its own loads.
TEST(TranslationParser, ListedPlainAddressOfATlsServerIsRefused) {
    log::log_startup();  // the parser's log group hangs under the root log
    ParserSetup s;
    TempDir plain_dir;
    test::TranslationServer server(s.dir.str(), true);
    test::TranslationServer plain(plain_dir.str());
    // Makes the test server's certificate acceptable to the client. The setting applies to the
    // whole process, so it is put back at the end.
    net::set_default_ca_file(server.cert_file());
    const std::string lang = s.lang_dir();
    s.make(server.url("/tx/list.php"), lang, "plain_address_test");
    const std::string download = R"({"success":true,"lang":"de-DE","de-DE":{"yuq_type":"translation_data",
        "locale":"de-DE","chan":"public","tx":[{"otid":"hello","revn":2,"trad":["Hallo"]}]}})";
    // Both servers hold the same good answer, so the only thing that can cause the refusal is the
    // address.
    server.answer("download", download);
    plain.answer("download", download);
    struct Case { const char* why; std::string url; ETranslationParserState state; };
    // The refused case must come first: its checks need a store without the entry and a folder
    // without the file, and the second case creates both.
    const Case cases[] = {
        {"a plain address", plain.url("/tx/download.php"), tps_error},
        {"the server's own https address", server.url("/tx/download.php"), tps_success_loaded},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The revision rises with each round, 1700000000 and then 1700000100. Only a newer one
        // updates the listed entry, so without this the second round would still use the plain
        // address.
        server.answer("list", json{{"list", {{{"locale", "de-DE"}, {"channel", "public"}, {"revn", 1700000000 + 100 * n},
                                              {"url", c.url}}}}}.dump());
        ASSERT_NE(s.list(txsrc_online), tps_error);
        ASSERT_TRUE(s.parser->start_load_op(0));
        ASSERT_TRUE(s.client->wait_loaded(++n));
        s.parser->wait_idle();
        EXPECT_EQ(s.parser->load_state(), c.state);
        if (c.state == tps_error) {
            // The state alone would not show whether the request went out before it was refused;
            // the plain server's empty record does.
            EXPECT_TRUE(plain.requests().empty()) << "nothing was sent to the plain address";
            EXPECT_EQ(entry_text(s.store, "hello"), "<no entry>");
            EXPECT_FALSE(std::filesystem::exists(lang + "/Yuq Orvid_de-DE_data.json"));
        } else {
            EXPECT_EQ(entry_text(s.store, "hello"), "Hallo");
        }
    }
    net::set_default_ca_file("");
}

}  // namespace
}  // namespace orvid::l10n

namespace orvid::l10n {
namespace {

// Translations carried as raw-data resources, read through the installed
// resource reader (the program itself carries none).
TEST(TranslationParser, ResourceListingAndLoading) {
    // The names hang together: the prefix "tx" gives tx_list, and the url "tx_de" found in there
    // gives tx_de_meta and tx_de_data. "tx_fr" is listed on purpose without resources.
    std::map<std::string, std::string> resources = {
        {"tx_list", R"({"list":[{"locale":"de-DE","channel":"","revn":1700000000,"url":"tx_de","tx_count":1,
            "or_count":5},{"locale":"fr-FR","channel":"","revn":1700000000,"url":"tx_fr"}]})"},
        {"tx_de_meta", R"({"yuq_type":"translation_meta","locale":"de-DE","date":45000.0})"},
        {"tx_de_data", R"({"yuq_type":"translation_data","tx":[{"otid":"bye","revn":1,"trad":["Tschau"]}]})"},
    };
    // The reader holds a reference to the map, so the erase further down takes effect at once.
    // Returning false means there is no such resource.
    set_translation_resource_reader([&](const std::string& name, std::string& text) {
        auto it = resources.find(name);
        if (it == resources.end()) return false;
        text = it->second;
        return true;
    });
    // The reader is shared by the process and refers to a local map. The destructor removes it
    // before the map goes, also when an ASSERT ends the test early.
    struct Reset {
        ~Reset() { set_translation_resource_reader(nullptr); }
    } reset;
    ParserSetup s;
    // Made directly because make() passes an empty resource name; here "tx" is given instead, with
    // no server and no local folder.
    s.parser = new_translation_parser(s.store, "Yuq Orvid", "", "", "tx", "");
    s.parser->register_client(s.client);
    EXPECT_EQ(s.list(txsrc_resource), tps_success_changed);
    auto list = s.parser->availables();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source, txsrc_resource);
    EXPECT_EQ(list[0].path, "tx_de");
    // The list leaves the channel empty, but the key still has one: "resource" takes its place.
    EXPECT_EQ(list[0].key(), "de-DE|resource");

    ASSERT_TRUE(s.parser->start_load_op(0));
    ASSERT_TRUE(s.client->wait_loaded(1));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_success_loaded);
    EXPECT_EQ(entry_text(s.store, "bye"), "Tschau");
    // The date in the meta resource, 45000, replaces the one from the list's revision, which was
    // about 45244.93.
    EXPECT_DOUBLE_EQ(s.parser->availables()[0].timestamp, 45000.0) << "the translation's own date";

    // A resource that is missing fails the load; a list without its resource
    // fails the listing.
    ASSERT_TRUE(s.parser->start_load_op(1));
    ASSERT_TRUE(s.client->wait_loaded(2));
    s.parser->wait_idle();
    EXPECT_EQ(s.parser->load_state(), tps_error);
    resources.erase("tx_list");
    // An error, not a listing without change: a resource name was set, so its list was expected to
    // be there.
    EXPECT_EQ(s.list(txsrc_resource), tps_error);
}

}  // namespace
}  // namespace orvid::l10n
