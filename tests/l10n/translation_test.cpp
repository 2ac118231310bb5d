// tests/l10n/translation_test.cpp
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "l10n/originals.h"
#include "l10n/rich_text_rules.h"
#include "l10n/translation.h"
#include "l10n/translation_parser.h"
#include "log/log_module.h"
#include "l10n_fixtures.h"

namespace orvid::l10n {
namespace {

using testing::FakeObject;
using testing::python_digests;
using testing::ScopedParser;

// An unknown code fails the test without ending it, and the result may then be null.
base::ILocalePtr locale_of(const std::string& code) {
    base::ILocalePtr l;
    EXPECT_TRUE(base::get_international()->find_lang(code, l)) << code;
    return l;
}

// The revision defaults to 1, so an entry needs revision 1 or higher to count as translated.
// TryAdd's result is not looked at; the tests therefore give distinct texts within one store.
IOriginalItemInternalPtr add_text(const INakedOriginalProviderPtr& store, const std::string& text,
                                  ETranslationFlags flags = {}, int64_t revision = 1) {
    auto o = TOriginalItem::CreateFromValue(TOriginalValue::from(base::TValue::from_string(text)), flags, revision);
    store->TryAdd(o);
    return o;
}

// Needs an entry to be attached already, which Init of a translation does for the originals in the
// store. Otherwise the expectation fails and the result is null, so texts must be added before
// Init.
ITranslatedItemInternalPtr entry_of(const IOriginalItemInternalPtr& o) {
    ITranslatedItemInternalPtr tx;
    EXPECT_TRUE(o->tx_avail(tx));
    return tx;
}

// Every test leaves the process-wide translator as it found it.
class TranslationTest : public ::testing::Test {
protected:
    void TearDown() override { base::set_translator(saved_); }
    // Taken while the fixture is built, before the test body can call Apply.
    std::shared_ptr<base::ITranslator> saved_ = base::get_translator();
};

TEST_F(TranslationTest, TranslateThroughTheAppliedTranslation) {
    auto store = new_naked_original_provider();
    auto hello = add_text(store, "Hello");
    auto files = add_text(store, "%d files of %s");
    auto plain = add_text(store, "Untouched");
    auto tx = TTranslation::Create(store, locale_of("fr-FR"), txsrc_local_file);
    // Init attaches an empty entry at revision 0 to the three originals added above; the lines and
    // revisions are filled in afterwards.
    tx->Init(locale_of("fr-FR"), "Yuq Orvid");
    entry_of(hello)->Setas_array({"Bonjour \xF0\x9F\x98\x80"});
    entry_of(hello)->Setrevision(1);
    entry_of(files)->Setas_array({"%d fichiers de %s"});
    entry_of(files)->Setrevision(1);
    // Takes away the entry that Init made, leaving an original that the store knows but that has
    // no translation.
    plain->attach_translation(nullptr);
    // From here on base::translate and base::translate_fmt go through tx.
    tx->Apply();

    EXPECT_EQ(base::get_translator(), std::static_pointer_cast<base::ITranslator>(tx));
    EXPECT_EQ(base::translate("Hello"), "Bonjour \xF0\x9F\x98\x80");
    EXPECT_EQ(base::translate(hello->Getid()), "Bonjour \xF0\x9F\x98\x80") << "looked up by id";
    std::string src = "Untouched";
    // The argument is both input and output: it receives the translation if there is one and keeps
    // its text otherwise. The result tells whether the text is a known original, not whether it
    // changed.
    EXPECT_TRUE(tx->have_translation(src)) << "an original without entry still counts";
    EXPECT_EQ(src, "Untouched");
    src = "Not an original";
    EXPECT_FALSE(tx->have_translation(src));
    EXPECT_EQ(src, "Not an original");
    src = "";
    EXPECT_FALSE(tx->have_translation(src));

    // The format is translated first and the arguments are filled in after, so 3 and the name land
    // in "%d fichiers de %s".
    EXPECT_EQ(base::translate_fmt("%d files of %s", {3, "Grüße"}), "3 fichiers de Grüße");
    EXPECT_EQ(base::translate_fmt("%d and %d", {1}), "1 and [arg. out of range]")
        << "an untranslated format goes through the tolerant formatter, which never raises";
    EXPECT_EQ(base::translate_fmt("%d files of %s", {3}), "3 fichiers de [arg. out of range]")
        << "arguments that do not fit a fitting translation: tolerant, never raised";
    EXPECT_EQ(tx->Getlocal_path(), "");
    store->Setlookup_folder("%APPDATA%/lang");
    EXPECT_EQ(tx->Getlocal_path(), "%APPDATA%/lang") << "the folder as stored, not expanded";
    EXPECT_EQ(tx->Getsoftware_locale(), locale_of("fr-FR"));
}

// Follows one entry through the rules for its text: which side supplies it, how lines are joined,
// and when a text is split. The steps build on each other, as the revision, line break and flags
// set earlier stay in force.
TEST_F(TranslationTest, EntryTextAndLineBreaks) {
    auto store = new_naked_original_provider();
    auto o = add_text(store, "Original");
    auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
    tx->Init(nullptr, "Yuq Orvid");
    auto e = entry_of(o);
    EXPECT_EQ(e->Getas_string(), "Original") << "revision 0: the original's text";
    // Revision 2 is above the original's 1, which counts as translated just as an equal one would.
    e->Setrevision(2);
    e->Setas_array({"Eins", "Zwei"});
    EXPECT_EQ(e->Getas_string(), "Eins\nZwei\n") << "each line is followed by the line break";
    // The line break belongs to the translation and is applied when the text is read, so lines
    // already stored come out with the new one.
    tx->Setline_break("\r\n");
    EXPECT_EQ(e->Getas_string(), "Eins\r\nZwei\r\n");
    // A single line is returned bare; the break is added only when there are several.
    e->Setas_array({"Eins"});
    EXPECT_EQ(e->Getas_string(), "Eins");
    e->Setas_string("a\r\nb");
    EXPECT_EQ(e->Getas_array(), std::vector<std::string>{"a\r\nb"}) << "a plain original keeps one line";
    // The flag of the original, not of the entry, decides whether Setas_string splits its text.
    o->Setflags({tf_array});
    // The break is still "\r\n" here, so the two in a row enclose an empty line, which is kept as
    // an element of its own.
    e->Setas_string("a\r\n\r\nb");
    EXPECT_EQ(e->Getas_array(), (std::vector<std::string>{"a", "", "b"})) << "a list splits at the line break";
    e->Setas_string("");
    EXPECT_TRUE(e->Getas_array().empty());
    EXPECT_TRUE(e->localised());
    // Raising the original to 3 leaves the entry at 2, below it, so the entry stops counting as
    // localised without having been touched.
    o->Setrevision(3);
    EXPECT_FALSE(e->localised());

    // An entry with neither original nor translation must still work: it has a fixed id, holds its
    // text, and with nothing to compare against, revision 1 is enough to be available.
    auto orphan = new_localised_item(nullptr, nullptr);
    EXPECT_EQ(orphan->id(), "[NO_TRANSLATION]");
    orphan->Setas_string("x\ny");
    orphan->Setrevision(1);
    EXPECT_EQ(orphan->Getas_string(), "x\ny");
    EXPECT_EQ(orphan->avail(), translation_available);
}

TEST_F(TranslationTest, AvailabilityAndKeyedDigest) {
    // Key and lines hold multi-byte UTF-8, so the digest has to be taken over the raw bytes to
    // match the one computed by Python.
    const std::string key = "s3cr\xC3\xABt \xF0\x9F\x94\x91";
    const std::vector<std::string> lines = {"Visit https://www.example.com/", "Grüße \xF0\x9F\x98\x80"};
    // The reference value comes from Python's own hmac module, independently of the C++ code. The
    // message is the lines joined with nothing between them, so line breaks do not enter the
    // digest.
    const std::string good = python_digests("hmac.new(k, m, hashlib.sha1).hexdigest()",
                                            {{key, lines[0] + lines[1]}})[0];
    std::string upper = good;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

    auto store = new_naked_original_provider();
    // The flag tf_sensitive marks an original whose translation needs a digest; the plain one
    // below serves as the contrast.
    auto sensitive = add_text(store, "Visit https://www.example.com/", {tf_sensitive});
    auto normal = add_text(store, "Plain");
    auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
    tx->Init(nullptr, "Yuq Orvid");
    auto s = std::static_pointer_cast<TlocalisedItem>(entry_of(sensitive));
    auto n = std::static_pointer_cast<TlocalisedItem>(entry_of(normal));
    s->Setas_array(lines);

    struct Case {
        int64_t revision;
        std::string sign;
        bool parser;
        bool has_lines;
        ETranslationAvailability avail;
        const char* why;
    };
    // The revision is judged before the digest: revision 0 stays unavailable even with a matching
    // digest, and -3 asks for an update if there are lines. Only at revision 4, at or above the
    // original's 1, does the digest decide, and only while a parser is registered.
    const Case cases[] = {
        {0, good, true, true, translation_unavailable, "revision 0 is not translated"},
        {4, "", true, true, translation_need_signature, "empty digest while a parser is registered"},
        {4, "", false, true, translation_available, "no parser, no check"},
        {4, good, true, true, translation_available, "matching digest"},
        {4, upper, true, true, translation_available, "upper-case digits pass"},
        {4, std::string(40, '0'), true, true, translation_need_signature, "wrong digest"},
        {-3, "", true, true, translation_need_update, "older revision with lines"},
        {-3, "", true, false, translation_unavailable, "older revision without lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Lives for one round, so the parser of one case is gone before a case that expects none.
        std::optional<ScopedParser> parser;
        if (c.parser) parser.emplace(key);
        s->Setrevision(c.revision);
        s->Setsignature(c.sign);
        s->Setas_array(c.has_lines ? lines : std::vector<std::string>{});
        EXPECT_EQ(s->avail(), c.avail);
        // The original reports a translation only in the available state; an entry that needs an
        // update or a digest counts as none.
        EXPECT_EQ(sensitive->have_translation(), c.avail == translation_available);
    }
    {
        ScopedParser parser(key);
        // The last case left the entry without lines and at revision -3, so both are set again
        // before signing.
        s->Setas_array(lines);
        s->Setrevision(4);
        s->Setsignature("");
        // Computes the digest from the current lines with the registered parser's key; it has to
        // be called again after the lines change.
        s->update_signature();
        EXPECT_EQ(s->Getsignature(), good);
        n->Setrevision(1);
        n->update_signature();
        EXPECT_EQ(n->Getsignature(), "") << "a text without address needs no digest";
        EXPECT_EQ(n->avail(), translation_available);
        // The entry is signed at this point, so the first look-up shows the translation; its two
        // lines come back with a line break after each.
        tx->Apply();
        EXPECT_EQ(base::translate("Visit https://www.example.com/"), lines[0] + "\n" + lines[1] + "\n")
            << "a matching digest: the translation is shown";
        // Forty digits are the right length for SHA-1, so it is the content that fails. No further
        // Apply is made: the digest is checked at the time of the look-up.
        s->Setsignature(std::string(40, '0'));
        EXPECT_EQ(base::translate("Visit https://www.example.com/"), "Visit https://www.example.com/")
            << "text that fails its digest is never shown: the original stands";
        EXPECT_EQ(base::translate(sensitive->Getid()), "Visit https://www.example.com/") << "nor by id";
        FakeObject label("TLabel", "L");
        label.texts["Text"] = "";
        // The result tells that the property was written, not that it was written with a
        // translation; here the original goes in.
        EXPECT_TRUE(s->apply_translation_to_instance(&label, "Text"));
        EXPECT_EQ(label.texts["Text"], "Visit https://www.example.com/");
        EXPECT_EQ(tx->Getstats().need_signature_count, 0) << "an original without references counts as orphan";
    }
    {
        // A parser without a key: a digest anyone can make matches nothing.
        ScopedParser parser("");
        s->Setrevision(4);
        s->Setsignature(python_digests("hmac.new(k, m, hashlib.sha1).hexdigest()", {{"", lines[0] + lines[1]}})[0]);
        EXPECT_EQ(s->avail(), translation_need_signature);
    }
}

// Translated texts are judged as Qt's labels read them (the GUI tests hold
// these rules against Qt itself): a plain original allows no element, a rich
// one only its own, attributes and link targets included.
TEST_F(TranslationTest, MarkupOfTranslationsIsChecked) {
    // The flag html says whether the original is an HTML text, kept is the expected verdict, and
    // why names the case in failure messages.
    struct Pair { const char* original; const char* translated; bool html; bool kept; const char* why; };
    // The original sets what is allowed. With "<b>Bold</b> text" a translation may use b in any
    // case or leave it out, but adding a title attribute or an img is refused. In "a < b" the sign
    // starts no tag, so "a <b> c" brings in an element the original has not.
    const Pair pairs[] = {
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir le <a href=\"https://a.example/x\">site</a>",
         false, true, "the same link"},
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir <a href=\"https://evil.example/\">site</a>",
         false, false, "another link target"},
        {"Open <a href=\"https://a.example/x\">site</a>", "Ouvrir le site <img src=x", false, false,
         "a tag left open at the end is still an image"},
        {"Plain", "<img src=x", false, false, "an unclosed tag in a plain text"},
        {"Plain", "Klar <\xc2\xa0img src=x>", false, false, "a no-break space before the name"},
        {"<b>Bold</b> text", "Texte <B>gras</b>", false, true, "names are read in any case"},
        {"<b>Bold</b> text", "Texte gras", false, true, "tags may be dropped"},
        {"<b>Bold</b> text", "<b>Gras</b><img src=\"x\">", false, false, "an element the original has not"},
        {"<b>Bold</b> text", "<b title=\"t\">Gras</b>", false, false, "an attribute the original has not"},
        {"<p>A</p><br>", "<br><p>B</p>", false, true, "reordered"},
        {"a < b", "a < b", false, true, "the same angle bracket"},
        {"a < b", "a <b> c", false, false, "rich text where a label shows the original as plain text"},
        {"Plain", "Ein <Wort> hier", false, true, "an unknown element without attributes shows nothing"},
        {"Plain", "Ein <wort title=x>Wort</wort>", false, false, "any element's title is shown"},
        {"Plain", "<!-- <img src=x> -->Klar", false, true, "a comment shows nothing"},
        {"Plain", "Klar</b>", false, true, "a closing tag only closes"},
        {"Plain", "Klar", true, true, "plain text in an HTML label"},
        {"<b>Bold</b>", "<b>Gras</b>", true, true, "an HTML text's own element"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.why);
        std::string why;
        EXPECT_EQ(rich_text_kept(p.original, p.translated, p.html, why), p.kept);
        // The reason is filled exactly when the text is refused, so an empty one has to go with a
        // kept text.
        EXPECT_EQ(why.empty(), p.kept) << why;
    }

    auto store = new_naked_original_provider();
    auto plain = add_text(store, "Plain");
    // The only original here flagged as HTML; the link in it is what its translations are measured
    // against.
    auto rich = add_text(store, "See <a href=\"https://a.example/\">here</a>", {tf_html});
    auto tx = TTranslation::Create(store, nullptr, txsrc_online);
    tx->Init(nullptr, "Yuq Orvid");
    auto set = [&](const IOriginalItemInternalPtr& o, const std::string& text) {
        entry_of(o)->Setas_array({text});
        entry_of(o)->Setrevision(1);
    };
    // Applied before any text is set, so the cases below show that the markup is judged at each
    // use and not once on Apply.
    tx->Apply();
    struct Case { IOriginalItemInternalPtr o; std::string translated; std::string shown; const char* why; };
    const Case cases[] = {
        {plain, "Einfach", "Einfach", "plain for plain"},
        {plain, "<img src=\"https://evil.example/t.png\">Einfach", "Plain", "markup in a plain text"},
        {rich, "Siehe <a href=\"https://a.example/\">hier</a>", "Siehe <a href=\"https://a.example/\">hier</a>",
         "the original's link"},
        {rich, "Siehe <a href=\"https://evil.example/\">hier</a>", "See <a href=\"https://a.example/\">here</a>",
         "a changed link"},
    };
    // The two cases of an original reuse one entry, an accepted text followed by a refused one, so
    // a verdict carried over from the first would show. Both ways out are tried: the look-up by
    // text and the writing into an object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        set(c.o, c.translated);
        EXPECT_EQ(base::translate(c.o->Getas_string()), c.shown);
        FakeObject label("TLabel", "L");
        label.texts["Text"] = "";
        EXPECT_TRUE(entry_of(c.o)->apply_translation_to_instance(&label, "Text"));
        EXPECT_EQ(label.texts["Text"], c.shown);
    }
}

// A translated format text whose specifiers differ from its original's is
// not used: the original is formatted instead, also on a worker thread that
// catches nothing, and the mismatch is logged once.
TEST_F(TranslationTest, MismatchedTranslatedFormatFallsBackToTheOriginal) {
    auto store = new_naked_original_provider();
    auto files = add_text(store, "%d files of %s");
    auto sized = add_text(store, "%.2f MB");
    auto tx = TTranslation::Create(store, locale_of("fr-FR"), txsrc_online);
    tx->Init(locale_of("fr-FR"), "Yuq Orvid");
    // The specifiers are swapped: the integer argument would meet %s and the text %d, so this
    // format must not be used with the caller's arguments.
    entry_of(files)->Setas_array({"%s fichiers de %d"});
    entry_of(files)->Setrevision(1);
    // Width and precision differ but the conversion is still f, so this one is accepted. 1.75
    // becomes 1.8, padded to five places as "  1.8".
    entry_of(sized)->Setas_array({"%5.1f Mo"});
    entry_of(sized)->Setrevision(1);
    tx->Apply();
    log::log_startup();  // the parser's log group hangs under the root log
    log::ILogGroupPtr lg;
    // An assertion rather than an expectation, because lg is handed to the parser below and must
    // not be null.
    ASSERT_TRUE(log::root_log_group()->find_group(".mismatched_format_test", lg, true) && lg);
    auto parser = new_translation_parser(store, "Yuq Orvid", "", "", "", "key", lg);
    // The parser has to be registered before the worker starts, as its log group is where the
    // mismatch is reported.
    set_translation_parser(parser);

    // Written by the worker alone and read only after join, so it needs no lock.
    std::vector<std::string> results;
    // An exception that leaves a thread's function ends the process through std::terminate; a
    // formatter that raised would thus take down the whole test program.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) results.push_back(base::translate_fmt("%d files of %s", {3 + i, "Grüße"}));
        // The look-up by id has to fall back in the same way as the one by text.
        results.push_back(base::translate_fmt(files->Getid(), {1, "x"}));
        results.push_back(base::translate_fmt("%.2f MB", {1.75}));
    });
    worker.join();
    // Empties the process-wide slot for later tests; the local pointer keeps the parser alive so
    // that its log can still be read.
    set_translation_parser(nullptr);
    EXPECT_EQ(results, (std::vector<std::string>{"3 files of Grüße", "4 files of Grüße", "5 files of Grüße",
                                                 "1 files of x", "  1.8 Mo"}))
        << "widths and precisions may differ";

    int logged = 0;
    for (const auto& e : parser->log_group()->child_list())
        if (e->text().find("The translation of \"%d files of %s\" is not used") != std::string::npos) ++logged;
    // The mismatched text was formatted four times, three times by text and once by id, yet one
    // message is expected.
    EXPECT_EQ(logged, 1);
}

// Covers what is written for the different kinds of property, and which failures return false and
// which raise. The fake form has to be filled first, since a property it lacks counts as missing.
TEST_F(TranslationTest, WritingIntoLiveObjects) {
    auto store = new_naked_original_provider();
    auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
    FakeObject form("TForm", "F");
    form.texts["Caption"] = "";
    form.texts["Locked"] = "";
    form.make_read_only("Locked");
    form.others["Tag"] = true;
    // Five items against the three lines written later, and two in the next list, so both a longer
    // and a shorter target are covered.
    form.add_object("Items", EPropertyKind::pk_string_list, "TStringList").items = {"i0", "i1", "i2", "i3", "i4"};
    form.add_object("Short", EPropertyKind::pk_string_list, "TStringList").items = {"s0", "s1"};
    auto& font = form.add_object("Font", EPropertyKind::pk_font, "TFont");
    font.texts = {{"Family", "Segoe"}, {"Size", "9"}, {"Style", "[]"}};
    form.add_object("Glyph", EPropertyKind::pk_object, "TBitmap");
    auto& label = form.add_object("Label", EPropertyKind::pk_object, "TLabel");
    label.texts["Text"] = "";

    // Init is not called in this test; ensure_translation creates the entry and ties it to tx for
    // one original at a time.
    auto make = [&](const std::string& text, ETranslationFlags flags, std::vector<std::string> lines, int64_t rev) {
        auto o = add_text(store, text, flags);
        auto e = o->ensure_translation(tx);
        e->Setas_array(std::move(lines));
        e->Setrevision(rev);
        return e;
    };
    auto caption = make("Open", {}, {"Öffnen \xF0\x9F\x93\x82"}, 1);
    EXPECT_TRUE(caption->apply_translation_to_instance(&form, "Caption"));
    EXPECT_EQ(form.texts["Caption"], "Öffnen \xF0\x9F\x93\x82");
    EXPECT_TRUE(caption->apply_translation_to_instance(&form, "Label.Text")) << "a dotted path walks object properties";
    EXPECT_EQ(label.texts["Text"], "Öffnen \xF0\x9F\x93\x82");
    // A missing property, a path broken at its first step, a read-only property and a null object
    // are ordinary failures and return false.
    EXPECT_FALSE(caption->apply_translation_to_instance(&form, "Nope"));
    EXPECT_FALSE(caption->apply_translation_to_instance(&form, "Nope.Text"));
    EXPECT_FALSE(caption->apply_translation_to_instance(&form, "Locked"));
    EXPECT_FALSE(caption->apply_translation_to_instance(nullptr, "Caption"));
    // A property that exists but is of a kind that cannot take a text is a programming error and
    // raises instead of returning false.
    EXPECT_THROW(caption->apply_translation_to_instance(&form, "Glyph"), base::EAssertionFailed);
    EXPECT_THROW(caption->apply_translation_to_instance(&form, "Tag"), base::EAssertionFailed);

    // The negative revision lies below the original's 1, so the lines are out of date although
    // they are present.
    auto stale = make("Save", {}, {"Speichern"}, -3);
    EXPECT_TRUE(stale->apply_translation_to_instance(&form, "Caption"));
    EXPECT_EQ(form.texts["Caption"], "Save") << "an entry to be updated writes the original";

    auto list = make("a\nb\nc", {tf_array}, {"A", "B", "C"}, 1);
    // The original was made from one string, so its lines are given explicitly to match the three
    // of the translation.
    list->original()->Setas_array({"a", "b", "c"});
    EXPECT_TRUE(list->apply_translation_to_instance(&form, "Items"));
    // Line n replaces item n. Items 3 and 4 have no line and keep their text.
    EXPECT_EQ(form.objects["Items"].second->items, (std::vector<std::string>{"A", "B", "C", "i3", "i4"}));
    EXPECT_EQ(form.objects["Items"].second->updates, 0) << "begin and end update pair up";
    EXPECT_TRUE(list->apply_translation_to_instance(&form, "Short"));
    // The target has two items, so the third line "C" is left out.
    EXPECT_EQ(form.objects["Short"].second->items, (std::vector<std::string>{"A", "B"})) << "no item is added";

    // Each line is read as name=value, with blanks around both parts dropped and the name matched
    // in any case: " family = Arial " sets Family to "Arial". The line without an equals sign is
    // skipped and does not make the call fail.
    auto fnt = make("Family=Segoe UI\nSize=9", {tf_font}, {" family = Arial ", "Size=12", "no equals sign"}, 1);
    EXPECT_TRUE(fnt->apply_translation_to_instance(&form, "Font"));
    EXPECT_EQ(font.texts["Family"], "Arial");
    EXPECT_EQ(font.texts["Size"], "12");
    EXPECT_EQ(font.texts["Style"], "[]") << "a property the lines do not name stays";
}

// Sets up five originals in three situations, three bound to objects, one without references and
// one whose reference has no object, then checks how Apply counts them and in what order clients
// are told.
TEST_F(TranslationTest, ApplyCountsAndTellsClients) {
    auto store = new_naked_original_provider();
    // Held by pointer because the references keep the address of each object, which must not move
    // when the vector grows.
    std::vector<std::unique_ptr<FakeObject>> objects;
    std::vector<IOriginalItemInternalPtr> o;
    for (int i = 0; i < 4; ++i) {
        o.push_back(add_text(store, "Text " + std::to_string(i)));
        // The original is already stored but gets no object, so objects lags one behind o:
        // objects[2] belongs to "Text 3".
        if (i == 0) continue;  // no references
        objects.push_back(std::make_unique<FakeObject>("TLabel", "L" + std::to_string(i)));
        objects.back()->texts["Text"] = "";
        o[i]->add_reference(TOriginalReference::CreateFromComponent(objects.back().get(), "", "F.L" + std::to_string(i),
                                                                    "Text", 1, false),
                            false);
    }
    auto unbound = add_text(store, "Unbound");
    // A reference without an instance: the original is referenced, but there is nothing to write
    // into.
    unbound->add_reference(TOriginalReference::CreateFromComponent(nullptr, "", "F.X", "Text", 1, false), false);

    // Records its calls as short texts, so one comparison checks their order, whether there was an
    // old translation, and the changed flag.
    struct Client : ITranslationChangeNotificationClient {
        void translation_before_apply(const ITranslationPtr& old_tx, const ITranslationPtr& new_tx) override {
            log.push_back(std::string("before:") + (old_tx ? "old" : "none") + (new_tx ? ":new" : ":none"));
            // Caught inside the call, since the active translator has changed by the time Apply
            // returns.
            translator_at_before = base::get_translator();
        }
        void translation_after_apply(const ITranslationPtr&, bool is_changed) override {
            log.push_back(is_changed ? "after:changed" : "after:same");
        }
        std::vector<std::string> log;
        std::shared_ptr<base::ITranslator> translator_at_before;
    };
    auto client = std::make_shared<Client>();
    // Registered before tx is made, and still the log below starts with Apply: Init by itself
    // tells clients nothing.
    store->RegisterChangeNotification(client);

    auto tx = TTranslation::Create(store, locale_of("fr-FR"), txsrc_local_file);
    tx->Init(locale_of("fr-FR"), "Yuq Orvid");
    // Starts at 1, so "Text 0" and "Unbound" keep their entries at revision 0.
    for (int i = 1; i < 4; ++i) {
        entry_of(o[i])->Setas_array({"Texte " + std::to_string(i)});
        entry_of(o[i])->Setrevision(1);
    }
    tx->Apply();
    const auto st = tx->Getstats();
    // The five divide into one orphan, three available and one unavailable. "Text 0" is the
    // orphan, as it has no references.
    EXPECT_EQ(st.original_count, 5);
    EXPECT_EQ(st.orphan_translation, 1);
    EXPECT_EQ(st.available_count, 3);
    EXPECT_EQ(st.unavailable_count, 1) << "the unbound original's entry is untranslated";
    EXPECT_EQ(st.applied_reference_count, 3);
    EXPECT_EQ(st.unreferenced_original, 1);
    // The reference without an object is not counted as a failure.
    EXPECT_EQ(st.failed_reference_count, 0);
    EXPECT_EQ(objects[2]->texts["Text"], "Texte 3");
    EXPECT_NE(client->translator_at_before, std::static_pointer_cast<base::ITranslator>(tx))
        << "clients hear of the change before the translator is swapped";
    EXPECT_EQ(store->active_translation(), tx);
    // Applying the active translation again still calls the clients, now with an old translation
    // and with the change flag false.
    tx->Apply();
    EXPECT_EQ(client->log,
              (std::vector<std::string>{"before:none:new", "after:changed", "before:old:new", "after:same"}));

    auto no_store = TTranslation::Create(nullptr, nullptr, txsrc_local_file);
    // With no store there is nothing to apply, and the translator in place must survive the call.
    no_store->Apply();
    EXPECT_EQ(base::get_translator(), std::static_pointer_cast<base::ITranslator>(tx))
        << "a translation without store does nothing";
}

// An original carries one entry at a time, so initialising or clearing one translation shows on
// the originals shared with another. The steps depend on their order, as each starts from the
// entries the previous one left.
TEST_F(TranslationTest, InitClearAndEntriesFollowTheStore) {
    auto store = new_naked_original_provider();
    auto a = add_text(store, "A");
    auto first = TTranslation::Create(store, locale_of("fr-FR"), txsrc_local_file);
    first->Init(locale_of("fr-FR"), "Soft");
    first->Setinformation("translator", "Zoë");
    first->Setchannel("mine");
    auto e1 = entry_of(a);
    EXPECT_EQ(e1->translation(), std::static_pointer_cast<ITranslation>(first));
    EXPECT_EQ(e1->locale(), locale_of("fr-FR"));

    auto second = TTranslation::Create(store, locale_of("de-DE"), txsrc_local_file);
    // Replaces the entry on the original with one of the second translation; e1 stays alive only
    // through the pointer held here.
    second->Init(locale_of("de-DE"), "Soft");
    EXPECT_NE(entry_of(a), e1) << "the store carries the entries of the last translation initialised";
    // Leaves the original with no entry, even though the one it carried came from the second
    // translation's Init.
    first->clear_data();
    ITranslatedItemInternalPtr none;
    EXPECT_FALSE(a->tx_avail(none));
    EXPECT_EQ(first->Getlocale(), locale_of("fr-FR")) << "clear_data keeps the rest";

    // Moves the line break off its default, so that the reset by clear can be seen.
    first->Setline_break("\r\n");
    first->clear();
    EXPECT_EQ(first->Getlocale(), nullptr);
    EXPECT_EQ(first->Getsoft_name(), "");
    EXPECT_EQ(first->Getline_break(), "\n");
    EXPECT_TRUE(first->Getinformations().empty());
    EXPECT_EQ(first->Getchannel(), "mine") << "the channel is kept";
    // The channel "mine" survived the clear and is not the public one, so the translation still
    // counts as private.
    EXPECT_FALSE(first->Getis_public());
    first->Setchannel("public");
    EXPECT_TRUE(first->Getis_public());

    // Attaches entries anew, since clear_data above left the original without one.
    second->Init(locale_of("de-DE"), "Soft");
    auto e2 = std::static_pointer_cast<TlocalisedItem>(entry_of(a));
    e2->clear();
    EXPECT_FALSE(a->tx_avail(none)) << "an entry's clear detaches it from its original";
    EXPECT_EQ(e2->original(), nullptr);
}

TEST_F(TranslationTest, FilePaths) {
    orvid::test::TempDir dir;
    auto store = new_naked_original_provider();
    store->Setlookup_folder(dir.str());
    auto tx = TTranslation::Create(store, nullptr, txsrc_local_file);
    tx->Setsoft_name("Yuq Orvid");
    // With no locale set, the file name takes the language id as four hexadecimal digits: 1036 is
    // 0x040C, hence "040C".
    tx->Setlcid(1036);
    EXPECT_EQ(tx->Getmeta_file_path(), dir.file("Yuq Orvid_040C_meta.json"));
    EXPECT_EQ(tx->Getdata_file_path(), dir.file("Yuq Orvid_040C_data.json"));
    // Once a locale is set its code takes the place of the number in the name.
    tx->Setlocale(locale_of("de-DE"));
    EXPECT_EQ(tx->Getdata_file_path(), dir.file("Yuq Orvid_de-DE_data.json"));
    EXPECT_EQ(tx->TargetDirectory(), dir.str());
    // Both files have to exist: the data file alone is not enough, and only the meta file written
    // after it turns the answer to true.
    EXPECT_FALSE(tx->CheckPublicTranslationPresenceInLocal());
    orvid::test::write_file(dir.file("Yuq Orvid_de-DE_data.json"), "{}");
    EXPECT_FALSE(tx->CheckPublicTranslationPresenceInLocal());
    orvid::test::write_file(dir.file("Yuq Orvid_de-DE_meta.json"), "{}");
    EXPECT_TRUE(tx->CheckPublicTranslationPresenceInLocal());
    // A path set by hand wins over the one derived from folder, name and locale.
    tx->Setmeta_file_path("/elsewhere/m.json");
    EXPECT_EQ(tx->Getmeta_file_path(), "/elsewhere/m.json");
    EXPECT_EQ(TTranslation::Create(nullptr, nullptr, txsrc_local_file)->TargetDirectory(), "");
}

// A file format that plays back the states a test gives it.
class ScriptedFormat : public ITranslationFileFormat {
public:
    // Holds reads and writes in one list, so a test can check their order across both.
    std::vector<std::string> calls;
    std::map<std::string, ETranslationState> states;  // by file name
    // False unless a test changes it, so loading online fails by default.
    bool online_result = false;

    ETranslationState load_file(TTranslation& tx, const std::string& file_name) override {
        calls.push_back("load " + file_name);
        auto it = states.find(file_name);
        // A file without a scripted state acts like an unreadable one, which lets a test provoke
        // the error path by leaving out a name.
        if (it == states.end()) throw ELocalisationError("file \"" + file_name + "\" is not json formatted");
        // The state is only ever raised. A translation that is already loaded stays so when its
        // meta file is read again.
        if (it->second > tx.Getstate()) tx.Setstate(it->second);
        return tx.Getstate();
    }
    ETranslationState load_json(TTranslation& tx, const json*) override { return tx.Getstate(); }
    bool load_online(TTranslation&, const ILocalePtr&, const std::string& soft, const std::string& channel) override {
        calls.push_back("online " + soft + " " + channel);
        return online_result;
    }
    json build_meta(TTranslation&) override { return json::object(); }
    json build_data(TTranslation&, bool, bool) override { return json::object(); }
    void save_meta_file(TTranslation&, const std::string& directory) override { calls.push_back("meta " + directory); }
    void save_data_file(TTranslation&, const std::string& directory, bool) override {
        calls.push_back("data " + directory);
    }
    json item_build_json(TlocalisedItem&, bool) override { return json::object(); }
    int32_t item_load_json(TlocalisedItem&, const json*) override { return 0; }
};

// Walks one translation through first load, repeated load, forced reload, private channel, newer
// revision and saving. The recorded calls are cleared between steps, so each comparison sees one
// step only.
TEST_F(TranslationTest, LoadingGoesThroughTheFileFormat) {
    orvid::test::TempDir dir;
    auto store = new_naked_original_provider();
    store->Setlookup_folder(dir.str());
    auto tx = TTranslation::Create(store, locale_of("de-DE"), txsrc_local_file);
    tx->Setsoft_name("S");
    // Relies on the process-wide format slot being empty at this point, which is why the test
    // empties it again at its end.
    EXPECT_THROW(tx->load_data(false), ELocalisationError) << "no file format installed";
    EXPECT_FALSE(tx->LoadFromFile("x.json", 1)) << "LoadFromFile turns errors into false";

    auto fmt = std::make_shared<ScriptedFormat>();
    set_translation_file_format(fmt);
    const std::string meta = dir.file("S_de-DE_meta.json"), data = dir.file("S_de-DE_data.json");
    // The meta file brings the state to txs_meta, which lets the load go on to the data file; that
    // one ends it at txs_loaded.
    fmt->states = {{meta, txs_meta}, {data, txs_loaded}};
    EXPECT_TRUE(tx->load_data(false));
    EXPECT_EQ(fmt->calls, (std::vector<std::string>{"load " + meta, "load " + data}));
    fmt->calls.clear();
    EXPECT_TRUE(tx->load_data(false));
    EXPECT_TRUE(fmt->calls.empty()) << "a loaded translation is not read again";
    // Forcing a reload reads only the data file again, as the meta data is already there.
    EXPECT_TRUE(tx->load_data(true));
    EXPECT_EQ(fmt->calls, std::vector<std::string>{"load " + data});
    fmt->calls.clear();
    tx->Setchannel("translator42");
    // The scripted online answer is false, and load_data passes it on.
    EXPECT_FALSE(tx->load_data(true));
    EXPECT_EQ(fmt->calls, std::vector<std::string>{"online S translator42"}) << "a private channel reloads online";

    fmt->calls.clear();
    // The revision decides before any file is touched: 9 is below 10 and is refused. 11 is
    // accepted, and then the meta file is written, the data file is loaded and the revision
    // becomes 11.
    tx->Setrevision(10);
    EXPECT_FALSE(tx->LoadFromFile(data, 9));
    EXPECT_TRUE(fmt->calls.empty()) << "an older revision writes nothing";
    EXPECT_TRUE(tx->LoadFromFile(data, 11));
    EXPECT_EQ(fmt->calls, (std::vector<std::string>{"meta " + dir.str(), "load " + data}));
    EXPECT_EQ(tx->Getrevision(), 11);
    fmt->calls.clear();
    // Without an argument the lookup folder of the store is the target, and its path is returned.
    EXPECT_EQ(tx->SaveToDirectory(), dir.str());
    EXPECT_EQ(fmt->calls, (std::vector<std::string>{"meta " + dir.str(), "data " + dir.str()}));

    auto empty = TTranslation::Create(store, locale_of("fr-FR"), txsrc_local_file);
    empty->Setsoft_name("S");
    // The meta file can be read but leaves the state at txs_empty, so the load returns false
    // without an exception.
    fmt->states = {{dir.file("S_fr-FR_meta.json"), txs_empty}};
    EXPECT_FALSE(empty->load_data(false)) << "a meta file that names no locale stops the load";

    ITranslationInternalPtr parsed;
    // Replaces the whole script, so "a.json" is the only name that loads and any other raises.
    fmt->states = {{"a.json", txs_meta}};
    EXPECT_TRUE(TTranslation::ParseFile("a.json", parsed));
    EXPECT_EQ(parsed->Getsource(), txsrc_local_file);
    // ParseFile lets the error through to its caller, unlike LoadFromFile above.
    EXPECT_THROW(TTranslation::ParseFile("missing.json", parsed), ELocalisationError);
    // The format is process-wide and would otherwise serve the tests that follow.
    set_translation_file_format(nullptr);
}

TEST_F(TranslationTest, UpdateFromDatabase) {
    auto store = new_naked_original_provider();
    // The originals stand at revision 7, so an entry has to reach 7 to be available; Init leaves
    // it at 0.
    auto done = add_text(store, "Done", {}, 7);
    auto open = add_text(store, "Open %s", {}, 7);
    auto keep = add_text(store, "Keep", {}, 7);
    auto tx = TTranslation::Create(store, locale_of("fr-FR"), txsrc_local_file);
    tx->Init(locale_of("fr-FR"), "S");
    // Brings this entry level with its original, so the update has to leave it alone.
    entry_of(done)->Setrevision(7);
    entry_of(done)->Setas_array({"Fait"});

    // Answers one of the texts and notes each request, which shows what was asked as well as what
    // was filled in.
    struct DB : ILocaliserDBInterface {
        bool lookup_translation(const std::string& text, const ILocalePtr&, ETranslationFlags flags,
                                std::string& translated, int32_t&) override {
            asked.push_back(text);
            if (text == "Open %s") {
                // The original was added without flags, so a printf flag seen here must have been
                // worked out from the "%s" in its text.
                EXPECT_TRUE(flags.contains(tf_var_printf)) << "flags are analysed before the look-up";
                translated = "Ouvrir %s";
                return true;
            }
            return false;
        }
        std::vector<std::string> asked;
    };
    auto db = std::make_shared<DB>();
    std::vector<std::pair<std::string, bool>> told;
    // Without a database the result is -1, which keeps it apart from 0 for nothing found.
    EXPECT_EQ(tx->UpdateFromDB(nullptr, nullptr), -1);
    // The result counts the entries filled in, here one, while the callback is called for the
    // three entries, including the one passed over.
    EXPECT_EQ(tx->UpdateFromDB(db, [&](const ITranslatedItemPtr& e, bool ok) { told.emplace_back(e->id(), ok); }), 1);
    EXPECT_EQ(db->asked, (std::vector<std::string>{"Open %s", "Keep"})) << "available entries are passed over";
    EXPECT_EQ(told.size(), 3u);
    // The entries are visited in the order they were added, so index 1 is "Open %s".
    EXPECT_TRUE(told[1].second);
    EXPECT_EQ(entry_of(open)->Getas_string(), "Ouvrir %s");
    // A found text takes over the original's revision, which makes the entry available at once.
    EXPECT_EQ(entry_of(open)->Getrevision(), 7);
    EXPECT_EQ(entry_of(keep)->avail(), translation_unavailable);
}

// Readers look up texts while the main thread replaces both the entries in the shared store and
// the active translator. A reader may meet either language or the untranslated text, but no
// mixture or broken string.
TEST_F(TranslationTest, TranslatorSwapWhileOtherThreadsTranslate) {
    auto store = new_naked_original_provider();
    constexpr int kTexts = 50;
    for (int i = 0; i < kTexts; ++i) add_text(store, "text " + std::to_string(i));
    auto make = [&](const char* code, const char* prefix) {
        auto tx = TTranslation::Create(store, locale_of(code), txsrc_local_file);
        // Gives the originals fresh entries at revision 0, so readers get the original text until
        // the loop below has filled them.
        tx->Init(locale_of(code), "S");
        for (const auto& o : store->original_items()) {
            auto e = entry_of(o);
            e->Setas_array({std::string(prefix) + o->Getas_string()});
            // Set after the lines: until then the entry does not count as translated, so a reader
            // is not given a text without its lines.
            e->Setrevision(1);
        }
        return tx;
    };
    auto fr = make("fr-FR", "fr:");
    // Applied before the readers start, so they have a translator from their first call.
    fr->Apply();

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, calls{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // A reader runs at least 200 rounds even if the main thread finishes first, and goes
            // on as long as swapping lasts.
            for (int n = 0; !stop.load() || n < 200; ++n) {
                // The offset t makes the readers start at different texts, and the remainder keeps
                // the index within the 50 that exist.
                std::string text = "text " + std::to_string((n + t) % kTexts);
                std::string r = base::translate(text);
                // The original text is accepted too, as entries are briefly untranslated while a
                // language is loaded.
                if (r != "fr:" + text && r != "de:" + text && r != text) bad++;
                // This format is not in the store, so its result has to be the same whichever
                // translator is active.
                std::string f = base::translate_fmt("%d items", {n});
                if (f != std::to_string(n) + " items") bad++;
                calls++;
            }
        });
    // The main thread swaps the translator and loads the other language onto
    // the shared store while the readers run.
    for (int round = 0; round < 30; ++round) {
        auto de = make("de-DE", "de:");
        de->Apply();
        // Lets go of the previous French translation while the readers are running and the German
        // one is active.
        fr = make("fr-FR", "fr:");
        fr->Apply();
    }
    // Set only after the last swap; the readers are joined before the counters are judged, so no
    // call is still under way.
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    // Four readers with at least 200 rounds each make 800.
    EXPECT_GE(calls.load(), 800);
    // The last round ended by applying the French translation, so that is the one left in place.
    EXPECT_EQ(base::translate("text 3"), "fr:text 3");
}

}  // namespace
}  // namespace orvid::l10n
