// Reading and writing a translation's meta and data files and the translator
// preview.
#include <gtest/gtest.h>

#include <filesystem>

#include "l10n/translation_parser.h"
#include "translation_test_store.h"
#include "support/temp_dir.h"
#include "translation_server.h"

namespace orvid::l10n {
namespace {

using orvid::test::TempDir;
using test::add_original;
using test::entry_text;
using test::locale_of;
using test::make_store;

// A text that does not parse makes json::parse throw, so a broken file ends the calling test with
// an exception instead of handing back a value to compare.
json read_json(const std::string& path) {
    return json::parse(orvid::test::read_file(path));
}

// Fills the store's "hello" and "menu" with German texts and leaves "bye" without one, so callers
// also see how an untranslated original is written. The entries hang on the originals in the
// store, so the store passed in changes too. Because the function returns a value, it can use
// EXPECT but not ASSERT, which needs a void return. "\xc3\x96" stands apart from "ffnen" because a
// hex escape takes in all hex digits after it, and f is one.
std::shared_ptr<TTranslation> german_translation(const INakedOriginalProviderPtr& store) {
    auto de = locale_of("de-DE");
    EXPECT_TRUE(de);
    auto tx = TTranslation::Create(store, de, txsrc_local_file);
    tx->Init(de, "Yuq Orvid");
    // An ASSERT in here leaves just the lambda, so after a failed lookup the helper carries on
    // with its next step.
    auto set = [&](const std::string& id, std::vector<std::string> lines, int64_t revn) {
        IOriginalItemInternalPtr org;
        ASSERT_TRUE(store->ByID(id, org));
        ITranslatedItemInternalPtr item;
        ASSERT_TRUE(org->tx_avail(item));
        item->Setas_array(lines);
        item->Setrevision(revn);
    };
    set("hello", {"Hallo & Tsch\xc3\xbcss"}, 3);
    set("menu", {"\xc3\x96" "ffnen", "Speichern", "Beenden"}, 4);
    // 45000.25 has an exact binary form, so the saved date can be compared with plain equality
    // after its trip through JSON text.
    tx->Settranslation_date(45000.25);
    tx->Setrevision(7);
    tx->Setflag_svg("<svg>\xe2\x82\xac</svg>");
    tx->Setinformation("author", "Zo\xc3\xab");
    TTranslationStats st;
    // The count is set by hand to the number of translated lines, 1 for "hello" plus 3 for "menu";
    // the meta file later shows this 4 as "tx_count".
    st.available_count = 4;
    tx->Setstats(st);
    return tx;
}

// The two files as the writers lay them out, and a fresh translation without
// locale reading them back through the loading states.
TEST(TranslationFileFormat, SaveAndLoadBack) {
    TempDir dir;
    auto store = make_store();
    auto tx = german_translation(store);
    const std::string folder = dir.file("lang/1");
    // Both writers get a folder that does not exist yet under the fresh temporary directory, and
    // both must build the file name from soft name, locale and kind. The translation has to
    // remember the two paths, which are checked next.
    tx->SaveMetaFile(folder);
    tx->SaveDataFile(folder, false);
    const std::string meta_path = folder + "/Yuq Orvid_de-DE_meta.json";
    const std::string data_path = folder + "/Yuq Orvid_de-DE_data.json";
    EXPECT_EQ(tx->Getmeta_file_path(), meta_path);
    EXPECT_EQ(tx->Getdata_file_path(), data_path);

    const std::string meta_text = orvid::test::read_file(meta_path);
    // The byte is read as unsigned char because a signed char would turn 0x80 and above into
    // negative numbers, which would pass the comparison. The euro sign in the flag and the
    // accented author name must therefore be stored as JSON escapes, and the parsed values below
    // show that they survive.
    for (unsigned char c : meta_text) ASSERT_LT(c, 0x80) << "meta file is plain ASCII";
    const json meta = json::parse(meta_text);
    EXPECT_EQ(meta["yuq_type"], "translation_meta");
    EXPECT_EQ(meta["date"], 45000.25);
    EXPECT_EQ(meta["revn"], 7);
    EXPECT_EQ(meta["locale"], "de-DE");
    // The helper sets no line break, so a line feed is what a translation carries by default.
    EXPECT_EQ(meta["lb"], "\n");
    EXPECT_EQ(meta["dp"], data_path);
    EXPECT_EQ(meta["sname"], "Yuq Orvid");
    EXPECT_EQ(meta["flag_svg"], "<svg>\xe2\x82\xac</svg>");
    EXPECT_EQ(meta["tx_count"], 4);
    EXPECT_EQ(meta["or_count"], 5) << "lines of all originals: 1 + 3 + 1";
    EXPECT_EQ(meta["infos"], json::array({"author", "Zo\xc3\xab"}));

    const json data = read_json(data_path);
    EXPECT_EQ(data["yuq_type"], "translation_data");
    // Absent members are tested with contains, since operator[] on a const json requires the key
    // to exist.
    EXPECT_FALSE(data.contains("locale")) << "no meta members without embed_meta";
    EXPECT_EQ(data["chan"], "");
    ASSERT_EQ(data["tx"].size(), 3u) << "one entry per original";
    EXPECT_EQ(data["tx"][0], json({{"otid", "hello"}, {"revn", 3}, {"trad", {"Hallo & Tsch\xc3\xbcss"}}}));
    // An original without a translation still gets an entry, with an empty array and no "revn"
    // member. The array is spelled json::array() because empty braces would make a null.
    EXPECT_EQ(data["tx"][2], json({{"otid", "bye"}, {"trad", json::array()}})) << "untranslated entry";

    // Back, on a fresh store with the same originals.
    auto store2 = make_store();
    auto back = TTranslation::Create(store2, nullptr, txsrc_local_file);
    // Loading goes in two steps: the meta file supplies locale, names and paths and brings the
    // state to txs_meta, and load_data then reads the entries and brings it to txs_loaded. The
    // translation starts with a null locale, so the one checked next must come from the file.
    EXPECT_EQ(back->load_file(meta_path), txs_meta);
    EXPECT_EQ(back->Getlocale(), locale_of("de-DE"));
    EXPECT_EQ(back->Getsoft_name(), "Yuq Orvid");
    EXPECT_DOUBLE_EQ(back->Gettranslation_date(), 45000.25);
    EXPECT_EQ(back->Getrevision(), 7);
    EXPECT_EQ(back->Getflag_svg(), "<svg>\xe2\x82\xac</svg>");
    EXPECT_EQ(back->Getmeta_file_path(), meta_path);
    EXPECT_EQ(back->Getdata_file_path(), data_path) << "the data file beside the meta file";
    EXPECT_TRUE(back->load_data(false));
    EXPECT_EQ(back->Getstate(), txs_loaded);
    EXPECT_EQ(entry_text(store2, "hello"), "Hallo & Tsch\xc3\xbcss") << "an ampersand without entity reads back";
    // Three lines come back with a break after each, the last included, while the single line of
    // "hello" above has none.
    EXPECT_EQ(entry_text(store2, "menu"), "\xc3\x96" "ffnen\nSpeichern\nBeenden\n");
    const TTranslationStats st = back->Getstats();
    EXPECT_EQ(st.available_count, 4) << "usable lines: 1 + 3";
    EXPECT_EQ(st.original_count, 5);
    // The "bye" entry names a known original but has no lines, and it is counted among the
    // orphans.
    EXPECT_EQ(st.orphan_translation, 1) << "the untranslated entry is dropped";
}

// One data object with its meta members, loaded in one call on an empty
// translation; each case changes one thing.
TEST(TranslationFileFormat, LoadJsonCases) {
    // Each case starts from a copy of this object. It holds no entries, so a patch has to bring
    // its own "tx" or "public_tx".
    const json base = {{"yuq_type", "translation_data"}, {"locale", "de-DE"}, {"lb", "\n"}, {"chan", "public"}};
    struct Case {
        const char* why;
        // Merged over the base by top-level key: a null value removes the key, any other value
        // replaces it whole.
        json patch;
        ETranslationState state;
        const char* hello;  // entry text of "hello" ("" when none expected)
        const char* menu;
        // Lines are counted per loaded entry and capped by the original's line count, so three
        // lines for the one-line "hello" give 1. When "public_tx" and "tx" both translate "hello",
        // each adds 1 and the total is 2, although one text replaces the other.
        int32_t available;
        int32_t orphans;
    };
    const Case cases[] = {
        {"without lb the lines are joined without separator",
         {{"lb", nullptr}, {"tx", {{{"otid", "menu"}, {"revn", 1}, {"trad", {"A", "B", "C"}}}}}}, txs_loaded,
         "<no entry>", "ABC", 3, 0},
        {"lb CR LF after every line",
         {{"lb", "\r\n"}, {"tx", {{{"otid", "menu"}, {"revn", 1}, {"trad", {"A", "B", "C"}}}}}}, txs_loaded,
         "<no entry>", "A\r\nB\r\nC\r\n", 3, 0},
        {"an otid naming no original is an orphan",
         {{"tx", {{{"otid", "nothing"}, {"revn", 1}, {"trad", {"x"}}}}}}, txs_meta, "<no entry>", "<no entry>", 0, 1},
        {"a 1-line original with 3 translated lines counts 1",
         {{"tx", {{{"otid", "hello"}, {"revn", 1}, {"trad", {"a", "b", "c"}}}}}}, txs_loaded, "a\nb\nc\n", "<no entry>", 1, 0},
        {"public_tx first, tx wins for the same original",
         {{"public_tx", {{{"otid", "hello"}, {"revn", 1}, {"trad", {"public"}}}}},
          {"tx", {{{"otid", "hello"}, {"revn", 2}, {"trad", {"private"}}}}}},
         txs_loaded, "private", "<no entry>", 2, 0},
        {"an empty tx stays at meta", {{"tx", json::array()}}, txs_meta, "<no entry>", "<no entry>", 0, 0},
        {"entities and escapes decoded",
         {{"tx", {{{"otid", "hello"}, {"revn", 1}, {"trad", {"Fish &amp; chips &#233; \\u00e9"}}}}}}, txs_loaded,
         "Fish & chips \xc3\xa9 \xc3\xa9", "<no entry>", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new store per case is needed because loaded entries are attached to its originals and
        // would otherwise show up in the next case.
        auto store = make_store();
        json j = base;
        for (auto& [k, v] : c.patch.items()) {
            if (v.is_null())
                j.erase(k);
            else
                j[k] = v;
        }
        auto tx = TTranslation::Create(store, nullptr, txsrc_online);
        EXPECT_EQ(tx->load_json(&j), c.state);
        // No patch touches "chan", so the base value must arrive in all cases, even where the
        // state stays at txs_meta.
        EXPECT_EQ(tx->Getchannel(), "public");
        EXPECT_EQ(entry_text(store, "hello"), c.hello);
        EXPECT_EQ(entry_text(store, "menu"), c.menu);
        EXPECT_EQ(tx->Getstats().available_count, c.available);
        EXPECT_EQ(tx->Getstats().orphan_translation, c.orphans);
    }
}

// A revision far outside 64 bits (a fuzzing find) is clamped, for the
// translation and for its entries.
TEST(TranslationFileFormat, HugeRevisionsAreClamped) {
    auto store = make_store();
    // Both numbers are valid JSON and parse as finite doubles. Converting a double outside the
    // int64_t range is undefined in C++, so the limit has to be applied before the conversion:
    // 1e300 becomes INT64_MAX and -1e300 becomes INT64_MIN.
    const json j = json::parse(R"({"yuq_type":"translation_data","locale":"de-DE","revn":1e300,
        "tx":[{"otid":"hello","revn":-1e300,"trad":["Hallo"]}]})");
    auto tx = TTranslation::Create(store, nullptr, txsrc_online);
    EXPECT_EQ(tx->load_json(&j), txs_loaded);
    EXPECT_EQ(tx->Getrevision(), INT64_MAX);
    IOriginalItemInternalPtr org;
    ASSERT_TRUE(store->ByID("hello", org));
    ITranslatedItemInternalPtr entry;
    ASSERT_TRUE(org->tx_avail(entry));
    EXPECT_EQ(entry->Getrevision(), INT64_MIN);
}

// An entry can carry its original inside "orig" instead of naming one by "otid". The item starts
// without an original, so the one it holds after loading must have been built from that object.
TEST(TranslationFileFormat, EntryWithEmbeddedOriginal) {
    auto store = make_store();
    auto tx = TTranslation::Create(store, locale_of("de-DE"), txsrc_online);
    auto item = new_localised_item(tx, nullptr);
    const json e = {{"orig", {{"id", "new"}, {"refs", json::array()}, {"flags", "tf_array"}, {"revn", 2},
                              {"text", {"One", "Two"}}}},
                    {"revn", 5},
                    {"q", 80},
                    {"trad", {"Eins", "Zwei"}},
                    {"sign", "AB"}};
    // Two "trad" lines give 2 here, and the null input at the end gives -1. The entry's own
    // revision 5 must not be mixed up with the 2 inside "orig".
    EXPECT_EQ(item->load_json(&e), 2);
    ASSERT_TRUE(item->original());
    EXPECT_EQ(item->original()->Getid(), "new");
    IOriginalItemInternalPtr none;
    EXPECT_FALSE(store->ByID("new", none)) << "the embedded original is not added to the store";
    EXPECT_EQ(item->Getrevision(), 5);
    EXPECT_EQ(item->Getquality(), 80);
    // Written back with all information it carries the original; without, its id.
    const json full = item->build_json(true);
    EXPECT_EQ(full["orig"]["text"], json({"One", "Two"}));
    EXPECT_FALSE(full.contains("otid"));
    // The short form swaps the whole original for its id but keeps quality and sign, so those
    // belong to the entry itself.
    const json brief = item->build_json(false);
    EXPECT_EQ(brief["otid"], "new");
    EXPECT_EQ(brief["q"], 80);
    EXPECT_EQ(brief["sign"], "AB");
    EXPECT_FALSE(brief.contains("orig"));
    EXPECT_EQ(item->load_json(nullptr), -1);
}

// With the first argument true, build_data puts locale and revision beside the entries, giving one
// object that load_json can take without a separate meta file. build_json(true) goes further and
// embeds the originals; index 1 is "menu", as entries follow the order of the store.
TEST(TranslationFileFormat, BuildDataEmbedsMeta) {
    auto store = make_store();
    auto tx = german_translation(store);
    tx->Setchannel("public");
    const json d = tx->build_data(true, false);
    EXPECT_EQ(d["yuq_type"], "translation_data");
    EXPECT_EQ(d["locale"], "de-DE");
    EXPECT_EQ(d["revn"], 7);
    EXPECT_EQ(d["chan"], "public");
    EXPECT_EQ(d["tx"].size(), 3u);
    const json all = tx->build_json(true);
    EXPECT_TRUE(all["tx"][1].contains("orig"));
    EXPECT_EQ(all["tx"][1]["orig"]["text"], json({"Open", "Save", "Quit"}));
}

TEST(TranslationFileFormat, ReadingErrorsAndNames) {
    TempDir dir;
    auto store = make_store();
    struct Case {
        const char* why;
        const char* name;
        const char* content;  // nullptr: no file
        // It begins with the quote that closes the path, because the full message is put together
        // as file "<path> plus this text. A missing file and broken JSON give the same message.
        const char* error;    // after the path
    };
    const Case cases[] = {
        {"missing file", "Yuq Orvid_de-DE_meta.json", nullptr, "\" is not json formatted"},
        {"not JSON", "Yuq Orvid_de-DE_meta.json", "{\"yuq_type\":", "\" is not json formatted"},
        {"another kind of file", "Yuq Orvid_originals.json", R"({"originals":[]})",
         "\" is not a translation file: the object has no \"yuq_type\" tag"},
        {"entries of the wrong shape", "x_data.json", R"({"yuq_type":"translation_data","tx":[{"trad":"x"}]})",
         "\" is not a translation file: entry 0 of \"tx\": member \"trad\" is string, not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir.file(c.name);
        // Two cases share a file name, so clearing it first keeps the missing-file case valid in
        // any order. Removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (c.content) orvid::test::write_file(path, c.content);
        auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
        try {
            tx->load_file(path);
            // ADD_FAILURE records the failure and goes on, so the state check and the remaining
            // cases still run; FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "file \"" + path + c.error);
        }
        // An error while reading must not leave a half-loaded translation behind.
        EXPECT_EQ(tx->Getstate(), txs_empty);
    }
    // A meta file whose locale the catalogue does not know leaves it empty.
    const std::string unknown = dir.file("Yuq Orvid_qq-QQ_meta.json");
    orvid::test::write_file(unknown, R"({"yuq_type":"translation_meta","locale":"qq-QQ"})");
    auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
    // Unlike the malformed files above, an unknown locale raises no exception; the caller learns
    // of it from the returned state.
    EXPECT_EQ(tx->load_file(unknown), txs_empty);
    // Without "sname" the soft name comes from the file name; a locale text
    // with an unknown region part falls back to its language.
    struct Named {
        const char* name;
        const char* locale;
        const char* iso;
    };
    for (const Named& n : {Named{"Yuq Orvid_de-DE_meta.json", "de-DE", "de"}, Named{"Yuq Orvid_de_meta.json", "de_QQ", "de"}}) {
        SCOPED_TRACE(n.name);
        const std::string named = dir.file(n.name);
        // The first piece is made a std::string so that + joins text; two plain character pointers
        // cannot be added. The last piece closes the locale string and the object.
        orvid::test::write_file(named, std::string(R"({"yuq_type":"translation_meta","locale":")") + n.locale + "\"}");
        auto tx2 = TTranslation::Create(store, nullptr, txsrc_local_file);
        EXPECT_EQ(tx2->load_file(named), txs_meta);
        EXPECT_EQ(tx2->Getsoft_name(), "Yuq Orvid");
        // This has to be an ASSERT, since the next line dereferences the locale.
        ASSERT_TRUE(tx2->Getlocale());
        EXPECT_EQ(tx2->Getlocale()->Getiso639_1_lang_code(), n.iso);
        EXPECT_EQ(tx2->Getmeta_file_path(), named);
    }
}

// A regular file stands where a parent folder would be needed, so creating "lang" below it fails
// whatever rights the user running the test has. The error must name the full folder asked for,
// not the part that blocks it.
TEST(TranslationFileFormat, FolderThatCannotBeMade) {
    TempDir dir;
    orvid::test::write_file(dir.file("blocker"), "x");
    auto store = make_store();
    auto tx = german_translation(store);
    try {
        tx->SaveMetaFile(dir.file("blocker") + "/lang");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to touch directory \"" + dir.file("blocker") + "/lang\"");
    }
}

// The translator preview against a local server: the request it sends, the
// answer loaded, and the checks of the answer's locale and soft name.
TEST(TranslationFileFormat, TranslatorPreview) {
    TempDir dir;
    test::TranslationServer server(dir.str());
    auto store = make_store();
    // The address has another path and the query x=1. The request checked below goes to the same
    // server with its own path and query, so just the host part of this address is carried over.
    auto parser = new_translation_parser(store, "Yuq Orvid", server.url("/translation/list.php?x=1"), "", "", "");
    set_translation_parser(parser);
    // The parser is set globally, so it must be taken out again however the test ends, including a
    // failed ASSERT or an exception. Being declared after the server, the guard is destroyed
    // before it, and the parser is unset while the server still exists.
    struct Reset {
        ~Reset() { set_translation_parser(nullptr); }
    } reset;
    auto de = locale_of("de-DE");

    // The answer has no "revn" of its own, so the revision is taken from its entries: 9, 1 and 4
    // give 9. "hello" and "menu" match originals and count as 2, although they hold four lines;
    // "gone" matches none and is the orphan.
    server.answer("preview", R"({"Locales":{"lang_code":"de-DE","softname":"Yuq Orvid"},"lb":"",
        "chan":"other","tx":[{"otid":"hello","revn":9,"trad":["Hallo"]},{"otid":"gone","revn":1,"trad":["x"]},
        {"otid":"menu","revn":4,"trad":["A","B","C"]}]})");
    auto tx = TTranslation::Create(store, nullptr, txsrc_online);
    EXPECT_TRUE(tx->load_online(de, "Yuq Orvid", "translator42"));
    EXPECT_EQ(tx->Getstate(), txs_loaded);
    EXPECT_EQ(tx->Getchannel(), "translator42") << "the channel asked for wins over the answer's";
    EXPECT_EQ(tx->Getline_break(), "\n") << "an empty lb gives a line feed";
    EXPECT_EQ(tx->Getrevision(), 9) << "the highest revision of the entries";
    EXPECT_EQ(tx->Getstats().available_count, 2) << "entries, not lines";
    EXPECT_EQ(tx->Getstats().orphan_translation, 1);
    EXPECT_EQ(entry_text(store, "hello"), "Hallo");
    auto reqs = server.requests();
    // ASSERT stops the test here if the log is empty, before reqs[0] is read.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/translation%20editor/retrieve_translation.php");
    EXPECT_EQ(reqs[0]["query"], "XDEBUG_SESSION_START=phpstorm");
    EXPECT_EQ(reqs[0]["form"], json({{"TranslatorID", "translator42"}, {"Lang", "de-DE"}, {"Softid", "Yuq Orvid"}}));

    struct Case {
        const char* why;
        const char* answer;  // nullptr: the server fails
        // A wrong answer is reported by an exception, while a request that fails is reported by a
        // false return with the state still txs_empty. The empty text selects the second kind of
        // check in the loop.
        const char* error;   // empty: false without error
    };
    const Case cases[] = {
        {"language mismatch", R"({"Locales":{"lang_code":"fr-FR","softname":"Yuq Orvid"},"tx":[]})",
         "Translation : Language code mismatch: expected: \"de-DE\" got: \"fr-FR\""},
        {"software mismatch", R"({"Locales":{"lang_code":"de-DE","softname":"Other"},"tx":[]})",
         "Translation : Software name mismatch: expected: \"Yuq Orvid\" got: \"Other\""},
        {"entries of the wrong shape", R"({"tx":"all of them"})",
         "Translation : the preview answer is not a translation: member \"tx\" is string, not an array"},
        {"failed request", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The server takes its answer from this file, so removing it clears the previous case and,
        // when no new answer is given, makes the request fail.
        std::filesystem::remove(dir.file("preview.json"));
        if (c.answer) server.answer("preview", c.answer);
        auto t = TTranslation::Create(store, nullptr, txsrc_online);
        if (*c.error) {
            try {
                t->load_online(de, "Yuq Orvid", "translator42");
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            EXPECT_FALSE(t->load_online(de, "Yuq Orvid", "translator42"));
            EXPECT_EQ(t->Getstate(), txs_empty);
        }
    }
    // Without a channel there is no request.
    auto t = TTranslation::Create(store, nullptr, txsrc_online);
    // Earlier cases have already sent requests, so the count is taken right before the call and
    // compared with itself afterwards rather than with zero.
    const size_t before = server.requests().size();
    EXPECT_FALSE(t->load_online(de, "Yuq Orvid", ""));
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace orvid::l10n
