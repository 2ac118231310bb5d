// tests/l10n/originals_test.cpp
#include <gtest/gtest.h>

#include "base/type_info.h"
#include "l10n/keyed_digest.h"
#include "l10n/originals.h"
#include "l10n_fixtures.h"

namespace orvid::l10n {
namespace {

using testing::FakeObject;
using testing::python_digests;

// Makes a captured literal or comment. The default position 3, 7 is what the expected keys "(3,7)"
// and messages "(3:7)" below refer to.
TCapturedEntity cap(std::string content, uint32_t line = 3, uint32_t col = 7) {
    TCapturedEntity c;
    c.content = std::move(content);
    c.line = line;
    c.col = col;
    return c;
}

// Takes its expected digests from Python, so the hash is checked against an independent
// implementation and not against itself.
TEST(OriginalText, CaptureLinesAndIdsMatchPythonMd5) {
    struct Case {
        const char* content;
        std::vector<std::string> lines;
        const char* why;
    };
    // The hash covers the lines joined without a separator. "a\r\nb" splits into "a", "" and "b"
    // and is hashed as "ab".
    const Case cases[] = {
        {"a\r\nb", {"a", "", "b"}, "CR and LF are each a separator, the empty line between stays"},
        {"one\n", {"one"}, "a trailing empty piece is dropped"},
        {"Grüße\nnaïve", {"Grüße", "naïve"}, "non-ASCII lines hash as UTF-8"},
        {"smile \xF0\x9F\x98\x80 ok", {"smile \xF0\x9F\x98\x80 ok"}, "astral character"},
    };
    std::vector<std::pair<std::string, std::string>> km;
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& l : c.lines) joined += l;
        // The MD5 expression uses only m, so the key half of the pair stays empty.
        km.emplace_back("", joined);
    }
    const auto md5s = python_digests("hashlib.md5(m).hexdigest()", km);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        auto o = TOriginalItem::CreateFromCapture(cap(c.content), {}, "/src/unit.pas", 5);
        EXPECT_EQ(o->Getas_array(), c.lines);
        const std::string& expected = md5s[i];
        // The capture and the original made from it must agree on the hash, since it also serves
        // as the original's id.
        EXPECT_EQ(cap(c.content).content_MD5(), expected);
        EXPECT_EQ(o->Getid(), expected);
        EXPECT_FALSE(o->custom_id());
    }
}

// Flags are derived from the text alone, without comments.
TEST(OriginalText, FlagAnalysis) {
    struct Case {
        const char* text;
        ETranslationFlags flags;
        const char* why;
    };
    // Only inner line breaks make a text multi-line, and markup overrides even that. In
    // "%1:-10.2F" the parts are index 1, left alignment, width 10 and precision 2. "100% sure"
    // gets no flag because a blank follows the percent sign.
    const Case cases[] = {
        {"Pay $amount now", {tf_var_dollar}, "dollar variable"},
        {"See https://www.example.com/x", {tf_sensitive}, "lower-case address with three names"},
        {"See HTTPS://WWW.EXAMPLE.COM/x", {}, "the address pattern is case-sensitive"},
        {"<b>bold</b>\nsecond", {tf_html}, "markup suppresses the multi-line flag"},
        {"first\nsecond", {tf_multiline}, "inner line feed"},
        {"  padded\n", {}, "line breaks at the ends do not count"},
        {"%d files in %APPDATA%", {tf_var_printf, tf_var_environment}, "printf and environment"},
        {"%1:-10.2F", {tf_var_printf}, "indexed printf specifier, any case"},
        {"100% sure", {}, "a lone percent sign is no placeholder"},
        {"", {tf_important}, "an empty text keeps the default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Only the empty text is given a default. The other rows start from no flags, so what they
        // return must come from the analysis.
        ETranslationFlags def = std::string(c.text).empty() ? ETranslationFlags{tf_important} : ETranslationFlags{};
        EXPECT_EQ(TOriginalItem::AnalyseFlags(c.text, def).bits, c.flags.bits) << c.text;
    }
}

// Comments next to a literal can carry settings as key and value. The separator may be = or :, and
// flag words are separated by semicolons here.
TEST(OriginalText, CommentsGiveIdAndFlags) {
    std::vector<TCapturedEntity> comments = {cap("id = \"my.id\""), cap("flags:html;array"), cap("log_kind: info"),
                                             cap("unrelated note")};
    auto o = TOriginalItem::CreateFromCapture(cap("Hello"), comments, "C:\\src\\main.pas", 9);
    EXPECT_EQ(o->Getid(), "my.id");
    EXPECT_TRUE(o->custom_id());
    // html and array come from the flags comment, and logging from the log_kind comment.
    EXPECT_EQ(o->Getflags(), (ETranslationFlags{tf_array, tf_html, tf_logging}));
    auto refs = o->refs();
    ASSERT_EQ(refs.size(), 1u);
    // The reference keeps only the file name, although the path was given with Windows separators.
    EXPECT_EQ(refs[0]->Getunit_name(), "main.pas");
    EXPECT_EQ(refs[0]->Getkey(), "main.pas (3,7)");
    // All four comments are kept as infos, those read as settings included.
    EXPECT_EQ(refs[0]->Getinfos().size(), 4u);
    int32_t line = 0, col = 0;
    EXPECT_TRUE(refs[0]->position_in_source(line, col));
    EXPECT_EQ(line, 3);
    EXPECT_EQ(col, 7);

    // "-" removes a flag the text called for.
    auto plain = TOriginalItem::CreateFromCapture(cap("<b>x</b>"), std::vector{cap("flags=-html")}, "u.pas", 1);
    // Without the comment the markup in the text would set tf_html.
    EXPECT_FALSE(plain->Getflags().contains(tf_html));
}

// A misspelt flag must stop the capture and not be dropped silently. The message gives the path as
// passed in and the position of the capture, so the author can find the comment.
TEST(OriginalText, UnknownFlagWordIsRefused) {
    struct Case {
        const char* comment;
        const char* message;
    };
    const Case cases[] = {
        {"flags: html, markdown", "Translation Flag \"\" is unknown in file a/u.pas at position (3:7)"},
        {"flags=bogus", "Translation Flag \"bogus\" is unknown in file a/u.pas at position (3:7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        try {
            TOriginalItem::CreateFromCapture(cap("Text"), std::vector{cap(c.comment)}, "a/u.pas", 1);
            ADD_FAILURE() << "no error";
        } catch (const ELocalisationError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Decides whether a comment is a setting or just a note to translators.
TEST(OriginalText, KeyValueOfComments) {
    struct Case {
        const char* content;
        bool ok;
        const char* key;
        const char* value;
    };
    // Blanks around key and value are trimmed. Within quotes a separator is plain text and doubled
    // quotes are halved, so "a=b" can be a key. An empty key still counts as a pair; only a
    // missing separator makes the call fail.
    const Case cases[] = {
        {"id=abc", true, "id", "abc"},
        {" flags : html ", true, "flags", "html"},
        {"\"a=b\"=\"say \"\"hi\"\"\"", true, "a=b", "say \"hi\""},
        {"=value", true, "", "value"},
        {"no separator", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::pair<std::string, std::string> kv;
        EXPECT_EQ(cap(c.content).is_key_value(kv), c.ok);
        if (c.ok) {
            EXPECT_EQ(kv.first, c.key);
            EXPECT_EQ(kv.second, c.value);
        }
    }
}

// Shows how the text is seen as one string or as lines, and when the id stops being computed.
TEST(OriginalText, IdAndTextViews) {
    auto o = std::make_shared<TOriginalItem>();
    o->Setas_string("x\ny");
    // Without tf_array the line feed stays inside a single string, so string_count() is 1.
    EXPECT_EQ(o->Getas_array(), std::vector<std::string>{"x\ny"});
    EXPECT_EQ(o->string_count(), 1);
    // Must come before the next Setas_string, because the flag decides whether that call splits
    // the text.
    o->Setflags({tf_array});
    o->Setas_string("x\n\ny");
    EXPECT_EQ(o->Getas_array(), (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(o->Getas_string(), "x\n\ny");
    EXPECT_EQ(o->string_count(), 3);

    const std::string hash = o->Getid();
    o->Setas_array({"changed"});
    // The id was fixed by the first Getid(). After the text changes it no longer equals the hash,
    // so it now counts as a custom id.
    EXPECT_EQ(o->Getid(), hash) << "an id once read does not follow the text";
    EXPECT_TRUE(o->custom_id());
    o->Setid(o->string_hash());
    EXPECT_FALSE(o->custom_id()) << "setting the hash makes the id computed again";
    o->Setid("custom");
    EXPECT_EQ(o->Getid(), "custom");
}

// Turns a property value of each supported kind into lines. Flags and revision are taken as
// passed, with no analysis of the text.
TEST(OriginalValue, LinesByKind) {
    struct Case {
        TOriginalValue value;
        std::vector<std::string> lines;
        const char* why;
    };
    // 1LL << 40 is 1099511627776 and does not fit in 32 bits, so a narrowing conversion would
    // show. A font becomes three name=value lines, with a point in the size whatever the locale.
    const std::vector<Case> cases = {
        {TOriginalValue::from(base::TValue::from<int32_t>(-42)), {"-42"}, "integer"},
        {TOriginalValue::from(base::TValue::from<int64_t>(1LL << 40)), {"1099511627776"}, "64-bit"},
        {TOriginalValue::from(base::TValue::from<double>(1.5)), {"1.5"}, "float with a dot"},
        {TOriginalValue::from(base::TValue::from_string("Grüße \xF0\x9F\x98\x80")), {"Grüße \xF0\x9F\x98\x80"}, "text"},
        {TOriginalValue::from_font({"Arial", 10.5, {"fsBold", "fsItalic"}}),
         {"Family=Arial", "Size=10.5", "Style=[fsBold,fsItalic]"},
         "font"},
        {TOriginalValue::from_strings({"one", "two"}), {"one", "two"}, "string list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto o = TOriginalItem::CreateFromValue(c.value, {tf_font}, 12);
        EXPECT_EQ(o->Getas_array(), c.lines);
        EXPECT_EQ(o->Getflags(), ETranslationFlags{tf_font});
        EXPECT_EQ(o->Getrevision(), 12);
    }
    // Class and pointer values have no text form and are refused by an assertion.
    EXPECT_THROW(TOriginalItem::CreateFromValue(
                     TOriginalValue::from(base::TValue::make(base::reference_type(base::TTypeKind::tkClass))), {}, 0),
                 base::EAssertionFailed);
    EXPECT_THROW(TOriginalItem::CreateFromValue(
                     TOriginalValue::from(base::TValue::make(base::reference_type(base::TTypeKind::tkPointer))), {}, 0),
                 base::EAssertionFailed);
}

// Covers how a reference is named, when two count as the same and what a clone leaves behind.
TEST(OriginalReferences, KeysSameAndClone) {
    FakeObject button("TButton", "Button1");
    button.set_size(120, 30);
    auto a = TOriginalReference::CreateFromComponent(&button, "main", "Form1.Button1", "Text", 4, false);
    EXPECT_EQ(a->Getkey(), "Form1.Button1.Text");
    EXPECT_EQ(a->comp_name(), "Button1");
    // The size was asked from the live button when the reference was created, which is why a has
    // one.
    EXPECT_EQ(a->Getsize(), (TSizeF{120, 30}));
    auto b = TOriginalReference::CreateFromComponent(nullptr, "main", "Form1.Button1", "Text", 4, false);
    // The two differ only in that a is bound to the button and b to nothing.
    EXPECT_FALSE(a->Same(b)) << "component references differ by bound object";
    EXPECT_FALSE(b->Same(nullptr));
    // The last argument marks a style-book reference. The bound object plays no part in this
    // comparison, so a matches although only a is bound.
    auto s = TOriginalReference::CreateFromComponent(nullptr, "main", "Form1.Button1", "Text", 4, true);
    EXPECT_TRUE(a->Same(s)) << "a style-book reference compares unit, path and property";
    auto u = std::make_shared<TOriginalReference>();
    u->Setunit_name("u");
    u->Setcomp_path("p");
    u->Setprop_name("q");
    EXPECT_EQ(u->Getkey(), "u/p.q");
    u->Setkey("explicit");
    // An explicit key takes the place of the one built from unit, path and property.
    EXPECT_EQ(u->Getkey(), "explicit");

    a->Setsoft_id("soft");
    auto c = a->clone();
    // A clone is meant to be bound to another object, so it drops the instance and the soft id but
    // keeps what describes the place, including the measured size.
    EXPECT_EQ(c->Getinstance(), nullptr);
    EXPECT_EQ(c->Getsoft_id(), "");
    EXPECT_EQ(c->Getkey(), a->Getkey());
    EXPECT_EQ(c->Getsize(), a->Getsize());
}

// Follows one original through binding, clearing, rebinding and removal of live objects. The two
// list items share path and property, as repeated items do.
TEST(OriginalReferences, BindingLiveObjects) {
    FakeObject item1("TListBoxItem", "Item"), item2("TListBoxItem", "Item"), other("TLabel", "L");
    auto o = std::make_shared<TOriginalItem>();
    o->Setas_string("Caption");
    o->add_reference(TOriginalReference::CreateFromComponent(nullptr, "", "F.Item", "Text", 1, false), false);
    o->add_reference(TOriginalReference::CreateFromSourceCode("u.pas", 1, 2, 1), false);
    // Both this reference and the first are unbound, so nothing tells them apart and the count
    // stays at 2.
    EXPECT_FALSE(o->add_reference(TOriginalReference::CreateFromComponent(nullptr, "", "F.Item", "Text", 1, false), false))
        << "the same unbound reference is not added twice";

    // Binds the existing reference at index 0; no new one is needed.
    EXPECT_TRUE(o->attach_instance(&item1, "F.Item", "Text"));
    // Index 0 is already taken by item1, so a clone bound to item2 is appended behind the code
    // reference, at index 2.
    EXPECT_TRUE(o->attach_instance(&item2, "F.Item", "Text"));
    // No reference has this path, and attaching does not invent one.
    EXPECT_FALSE(o->attach_instance(&item1, "F.Other", "Text"));
    ASSERT_EQ(o->reference_count(), 3) << "the second object got a clone";
    auto refs = o->refs();
    EXPECT_EQ(refs[0]->Getinstance(), &item1);
    EXPECT_EQ(refs[2]->Getinstance(), &item2);
    EXPECT_EQ(refs[2]->Getcomp_path(), "F.Item");

    IOriginalReferenceInternalPtr found;
    EXPECT_TRUE(o->find_reference(&item2, "", found));
    EXPECT_EQ(found, refs[2]);
    // item2 is bound, but for Text and not for Hint.
    EXPECT_FALSE(o->find_reference(&item2, "Hint", found));

    // Unbinds without removing: the three references stay and can be bound again.
    o->clear_instances();
    std::vector<std::string> props;
    EXPECT_TRUE(o->reconnect_instance(&other, "F.Item", props));
    // Both component references have the path F.Item, so both are bound to the new object and each
    // adds its property name.
    EXPECT_EQ(props, (std::vector<std::string>{"Text", "Text"}));
    EXPECT_TRUE(o->remove_instance(&other));
    // Both references bound to that object go, 3 - 2 = 1, and the code reference remains.
    EXPECT_EQ(o->reference_count(), 1);
    EXPECT_EQ(o->source_refs(), ESourceRefs{lss_code});
    // The remaining reference was made with revision 1, and the limit itself counts as "since".
    EXPECT_TRUE(o->referenced_since(1));
    EXPECT_FALSE(o->referenced_since(2));
}

TEST(OriginalReferences, RemovingBySource) {
    // Builds a new original with one component, one style-book and one code reference, because
    // each case removes some of them.
    auto make = [] {
        auto o = std::make_shared<TOriginalItem>();
        o->add_reference(TOriginalReference::CreateFromComponent(nullptr, "", "F.A", "Text", 1, false), false);
        o->add_reference(TOriginalReference::CreateFromComponent(nullptr, "", "S.A", "Text", 1, true), false);
        o->add_reference(TOriginalReference::CreateFromSourceCode("u.pas", 1, 2, 1), false);
        return o;
    };
    struct Case {
        ESourceRefs set;
        int remaining;
        const char* why;
    };
    // Component and code together act as "everything": the style-book reference goes too, although
    // the set does not name it. Component and style-book together remove just these two.
    const Case cases[] = {
        {{}, 3, "empty set removes nothing"},
        {{lss_component, lss_code}, 0, "component and code together remove every reference"},
        {{lss_stylebook}, 2, "only the style-book reference"},
        {{lss_component, lss_stylebook}, 1, "the code reference stays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto o = make();
        o->remove_references(c.set);
        EXPECT_EQ(o->reference_count(), c.remaining);
    }
    auto o = make();
    auto r = o->references()[1];
    // Repeats the data of the reference at index 1, so only the identity of the object can make
    // the difference.
    auto twin = TOriginalReference::CreateFromComponent(nullptr, "", "S.A", "Text", 1, true);
    EXPECT_FALSE(o->remove_reference(twin)) << "an equal reference is not the same object";
    EXPECT_TRUE(o->remove_reference(r));
    EXPECT_EQ(o->reference_count(), 2);
}

// Writes an original to JSON, reads it back and writes it again. Equal JSON on both sides shows
// that nothing written is lost.
TEST(OriginalJson, RoundTripKeepsEverything) {
    FakeObject edit("TEdit", "Edit1");
    // 24.5 has an exact binary form, so the size survives the way through JSON without rounding.
    edit.set_size(200, 24.5f);
    auto o = TOriginalItem::CreateFromCapture(cap("Grüße \xF0\x9F\x98\x80\nsee https://www.example.com/a"),
                                              std::vector{cap("translator: keep it short"), cap("")}, "u.pas", 77);
    o->add_reference(TOriginalReference::CreateFromComponent(&edit, "form", "F.Edit1", "Hint", 78, false), false);
    const json j = o->build_json(true);
    // Flags are written by name, separated by commas: the inner line feed gives tf_multiline, the
    // address tf_sensitive.
    EXPECT_EQ(j["flags"], "tf_multiline,tf_sensitive");
    EXPECT_EQ(j["refs"][0]["nfo"], json::array({"translator: keep it short"})) << "empty infos are not written";
    EXPECT_EQ(j["refs"][1]["cx"], 200.0);
    // The code reference has no object to measure, so the size fields are left out rather than
    // written as 0.
    EXPECT_FALSE(j["refs"][0].contains("cx"));
    // The argument decides whether the infos are written.
    EXPECT_FALSE(o->build_json(false)["refs"][0].contains("nfo"));

    auto back = TOriginalItem::CreateFromJSON(&j);
    EXPECT_EQ(back->build_json(true), j);
    EXPECT_FALSE(back->custom_id()) << "the written hash reads back as a computed id";
    EXPECT_EQ(back->Getas_array(), o->Getas_array());
    // Live objects cannot be stored, so a reference loaded from JSON must be attached again; its
    // size is kept as plain data.
    EXPECT_EQ(back->refs()[1]->Getinstance(), nullptr) << "references read back unbound";
    EXPECT_EQ(back->refs()[1]->Getsize(), (TSizeF{200, 24.5f}));

    const json bad_flags = json::parse(R"({"id":"x","flags":"tf_html,tf_nope","text":["a"]})");
    // One unknown flag name refuses the whole original instead of being skipped.
    EXPECT_THROW(TOriginalItem::CreateFromJSON(&bad_flags), base::EConvertError);
    EXPECT_THROW(TOriginalItem::CreateFromJSON(nullptr), ELocalisationError);
    const json bracketed = json::parse(R"({"flags":"[tf_html, tf_array]","refs":[{"src":1},{"src":1,"qname":"F.B"}],"text":["a"]})");
    auto b = TOriginalItem::CreateFromJSON(&bracketed);
    // The flag list may also stand in brackets with blanks between the names.
    EXPECT_EQ(b->Getflags(), (ETranslationFlags{tf_html, tf_array}));
    EXPECT_EQ(b->reference_count(), 1) << "a reference without component path is dropped";
}

// Saves a store, loads the result into another one and compares both the counts and the JSON.
TEST(OriginalStore, SaveAndLoadOriginals) {
    auto store = new_naked_original_provider();
    store->add_source_original(cap("First"), {}, "a.pas", 1);
    store->add_source_original(cap("Zweite \xF0\x9F\x98\x80"), {}, "a.pas", 1);
    auto arr = TOriginalItem::CreateFromValue(TOriginalValue::from_strings({"x", "y", "z"}), {tf_array}, 1);
    store->TryAdd(arr);
    // Two texts of one line each and one array of three give 1 + 1 + 3 = 5.
    EXPECT_EQ(store->count(), 5) << "lines, not originals";
    json jo = json::object();
    // Saving returns the number of originals, 3, not the number of lines; a null target gives -1.
    EXPECT_EQ(store->save_originals_json(&jo), 3);
    EXPECT_EQ(store->save_originals_json(nullptr), -1);

    auto other = new_naked_original_provider();
    EXPECT_EQ(other->load_originals_json(&jo), 3);
    EXPECT_EQ(other->count(), 5);
    json again = json::object();
    other->save_originals_json(&again);
    // Comparing the dumps also checks that the originals come back in the same order.
    EXPECT_EQ(again.dump(), jo.dump());
    IOriginalItemInternalPtr found;
    // The lookups by text and by id must work after loading, not only the list itself.
    EXPECT_TRUE(other->ByString("Zweite \xF0\x9F\x98\x80", found));
    EXPECT_TRUE(other->ByID(arr->Getid(), found));
    EXPECT_EQ(found->Getas_string(), "x\ny\nz");
    const json no_list = json::object();
    EXPECT_EQ(other->load_originals_json(&no_list), 0);
    // An object without a list is valid and loads nothing, but the former content is gone all the
    // same.
    EXPECT_EQ(other->count(), 0) << "loading clears first";
    EXPECT_EQ(other->load_originals_json(nullptr), -1);
}

// Literals with equal text share one original, and each place in the code adds a reference to it.
TEST(OriginalStore, SourceCapturesShareOriginals) {
    auto store = new_naked_original_provider();
    auto a = store->add_source_original(cap("Open", 1, 1), {}, "/x/a.pas", 3);
    auto b = store->add_source_original(cap("Open", 9, 4), {}, "/x/b.pas", 3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->reference_count(), 2);
    auto c = store->add_source_original(cap("Close", 2, 2), std::vector{cap("id=close.button")}, "a.pas", -1);
    EXPECT_GT(c->Getrevision(), 1600000000) << "a negative revision becomes the current time";
    auto d = store->add_source_original(cap("Close", 5, 5), std::vector{cap("id=close.button")}, "b.pas", 3);
    // The id alone is not enough to join: the text has to be the same as well.
    EXPECT_EQ(c, d) << "the same custom id and text join the existing original";
    try {
        // The same id with another text is ambiguous, so it must raise and not overwrite the text
        // "Close".
        store->add_source_original(cap("Shut", 6, 8), std::vector{cap("id=close.button")}, "c.pas", 3);
        ADD_FAILURE() << "no error";
    } catch (const ELocalisationError& e) {
        EXPECT_STREQ(e.what(), "Conflicting ID \"close.button\" in c.pas (6:8)");
    }
    EXPECT_EQ(store->original_items().size(), 2u);
    // Two references for "Open" and two for "Close". The refused capture left neither an original
    // nor a reference behind.
    EXPECT_EQ(store->reference_count(), 4);
}

TEST(OriginalStore, OrphansAndEntries) {
    auto store = new_naked_original_provider();
    std::vector<IOriginalItemInternalPtr> o;
    for (const char* t : {"A", "B", "C", "D"}) {
        auto item = TOriginalItem::CreateFromValue(TOriginalValue::from(base::TValue::from_string(t)), {}, 1);
        // B and D are referenced from code; A and C have no reference and are the orphans.
        if (std::string(t) == "B" || std::string(t) == "D")
            item->add_reference(TOriginalReference::CreateFromSourceCode("u", 1, 1, 1), false);
        store->TryAdd(item);
        o.push_back(item);
    }
    // Adding an original that is already there is refused and leaves the store as it was.
    EXPECT_FALSE(store->TryAdd(o[0]));
    // With true only existing entries are listed, and none exist yet. With false the missing ones
    // are created, so the order of these three calls matters.
    EXPECT_EQ(store->translations(true).size(), 0u);
    EXPECT_EQ(store->translations(false).size(), 4u);
    EXPECT_EQ(store->translations(true).size(), 4u) << "entries were made and attached";

    // Only counts; the next line checks that the four originals are still there.
    EXPECT_EQ(store->count_orphan(false), 2);
    EXPECT_EQ(store->original_items().size(), 4u);
    // The same count of 2, but this time the orphans are removed.
    EXPECT_EQ(store->count_orphan(true), 2);
    EXPECT_EQ(store->original_items(), (std::vector<IOriginalItemInternalPtr>{o[1], o[3]}));
    IOriginalItemInternalPtr found;
    // A removed original must leave the text and id lookups too, or they would still return it.
    EXPECT_FALSE(store->ByString("A", found));
    EXPECT_FALSE(store->ByID(o[2]->Getid(), found));
    EXPECT_TRUE(store->ByString("D", found));
    EXPECT_EQ(store->count(), 2);

    store->clear();
    ITranslatedItemInternalPtr tx;
    // The vector o still owns the item, so it can be asked after the store has let go of it.
    EXPECT_FALSE(o[1]->tx_avail(tx)) << "clear detaches the entries";
    EXPECT_EQ(store->count(), 0);
}

// An original and its attached entry do not keep each other alive: once the
// store drops the original, both are freed. An entry whose original belongs
// to no store keeps it.
TEST(OriginalStore, DroppedOriginalsAreFreedWithTheirEntries) {
    auto store = new_naked_original_provider();
    // Weak pointers watch the lifetimes without prolonging them.
    std::weak_ptr<IOriginalItemInternal> orphan, kept;
    std::weak_ptr<ITranslatedItemInternal> orphan_entry;
    {
        auto a = TOriginalItem::CreateFromValue(TOriginalValue::from(base::TValue::from_string("A")), {}, 1);
        auto b = TOriginalItem::CreateFromValue(TOriginalValue::from(base::TValue::from_string("B")), {}, 1);
        b->add_reference(TOriginalReference::CreateFromSourceCode("u", 1, 1, 1), false);
        store->TryAdd(a);
        store->TryAdd(b);
        // The returned list is dropped at once, so it does not keep the entries alive.
        store->translations(false);  // attaches an entry to each
        orphan = a;
        kept = b;
        ITranslatedItemInternalPtr e;
        ASSERT_TRUE(a->tx_avail(e));
        orphan_entry = e;
        // The entry must reach its original without owning it; two owning pointers would form a
        // cycle, and neither would be freed.
        EXPECT_EQ(e->original(), a) << "the entry still reaches its original";
    }
    // The locals of the block are gone by now, so the store held the last owning pointer to A.
    EXPECT_EQ(store->count_orphan(true), 1);
    EXPECT_TRUE(orphan.expired()) << "the orphan is freed";
    EXPECT_TRUE(orphan_entry.expired()) << "and its entry with it";
    EXPECT_FALSE(kept.expired());

    // An entry taken out of its original keeps the original it names.
    ITranslatedItemInternalPtr entry;
    ASSERT_TRUE(kept.lock()->tx_avail(entry));
    // Detaching turns the link round: the original no longer holds the entry, and the entry now
    // keeps the original alive.
    kept.lock()->detach_translation(entry);
    // The store gives up its pointer, which leaves the entry as the only owner of B.
    store->clear();
    ASSERT_FALSE(kept.expired());
    EXPECT_EQ(entry->original(), kept.lock());
    entry.reset();
    // Releasing the entry frees the original too, so detaching leaves no cycle behind.
    EXPECT_TRUE(kept.expired());
}

// Writes one line per call to a log shared by several clients, so a test can check who was called
// and in which order. The log is a raw pointer and must outlive the client.
struct RecordingClient : ITranslationChangeNotificationClient {
    explicit RecordingClient(std::string n, std::vector<std::string>* l, bool abort = false)
        : name(std::move(n)), log(l), abort_before(abort) {}
    void translation_before_apply(const ITranslationPtr&, const ITranslationPtr&) override {
        log->push_back(name + ":before");
        // Logs first and throws afterwards, so the aborting client still shows up in the log.
        if (abort_before) throw base::EAbort("stop");
    }
    void translation_after_apply(const ITranslationPtr&, bool is_changed) override {
        log->push_back(name + ":after:" + (is_changed ? "changed" : "same"));
    }
    std::string name;
    std::vector<std::string>* log;
    bool abort_before;
};

// Clients are called in the order in which they registered.
TEST(OriginalStore, ChangeClientsInOrder) {
    std::vector<std::string> log;
    auto store = new_naked_original_provider();
    auto a = std::make_shared<RecordingClient>("a", &log, true);
    auto b = std::make_shared<RecordingClient>("b", &log);
    store->RegisterChangeNotification(a);
    store->RegisterChangeNotification(b);
    // Neither the repeated registration nor the null one may add a client; the log further down
    // shows a once per round.
    store->RegisterChangeNotification(a);
    store->RegisterChangeNotification(nullptr);
    store->DoBeforeApply(nullptr);
    // The store swallows EAbort, and b, which comes after a, is not called.
    EXPECT_EQ(log, std::vector<std::string>{"a:before"}) << "an abort ends the round silently";
    log.clear();
    store->DoAfterApply(nullptr);
    store->UnregisterChangeNotification(a);
    store->DoAfterApply(nullptr);
    // The first round reaches a and b, the second only b because a was removed in between.
    EXPECT_EQ(log, (std::vector<std::string>{"a:after:same", "b:after:same", "b:after:same"}));
    // Null removes every client, so the next round logs nothing.
    store->UnregisterChangeNotification(nullptr);
    log.clear();
    store->DoAfterApply(nullptr);
    EXPECT_TRUE(log.empty());
}

// Builds two trees, one under an application and one under a design-time boundary, and checks
// where the path upwards ends.
TEST(ComponentPath, NamesAndWhereTheWalkStops) {
    FakeObject app("TApplication", "Application", nullptr, ELiveRole::lr_application);
    FakeObject boundary("TBoundary", "FormBoundary");
    FakeObject form("TMainForm", "F", &app, ELiveRole::lr_form);
    FakeObject panel("TPanel", "Panel1", &form);
    FakeObject button("TButton", "", &panel);
    FakeObject named("TButton", "Go", &panel);
    FakeObject designed("TMainForm", "F", &boundary, ELiveRole::lr_form);
    FakeObject child("TButton", "B", &designed);
    FakeObject font("TFont", std::nullopt, nullptr, ELiveRole::lr_other, false);

    // The application itself is not part of the path, and an unnamed component is shown as @ and
    // its class name.
    EXPECT_EQ(component_path(&button, false), "F.Panel1.@TButton");
    EXPECT_EQ(component_path(&named, false), "F.Panel1.Go");
    EXPECT_EQ(component_path(&child, true), "F.B") << "design time stops below FormBoundary";
    // Outside design time the boundary is an ordinary parent and becomes part of the path.
    EXPECT_EQ(component_path(&child, false), "FormBoundary.F.B");
    // A plain object without any name gets the same @ form as an unnamed component.
    EXPECT_EQ(component_name(&font), "@TFont");
    EXPECT_EQ(component_path(nullptr, false), "");
    EXPECT_EQ(style_name(nullptr), "");
}

// Checks the keyed SHA-1 digest against Python's hmac module for ordinary, empty, long and
// non-ASCII input.
TEST(KeyedDigest, MatchesPythonHmac) {
    // SHA-1 works on blocks of 64 bytes, so with 100 bytes the key is first hashed down to 20.
    const std::string long_key(100, 'k');
    struct Case {
        std::string key, data;
    };
    const Case cases[] = {
        {"key", "The quick brown fox jumps over the lazy dog"},
        {"", ""},
        {long_key, "a key longer than one block is hashed first"},
        {"clé \xF0\x9F\x94\x91", "Grüße \xF0\x9F\x98\x80"},
    };
    std::vector<std::pair<std::string, std::string>> km;
    // The key goes into k and the data into m, the order that the expression below expects.
    for (const auto& c : cases) km.emplace_back(c.key, c.data);
    const auto expected = python_digests("hmac.new(k, m, hashlib.sha1).hexdigest()", km);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].data);
        // A SHA-1 digest has 20 bytes, so 40 hex digits. This tells a failed Python run, which
        // leaves an empty string, from a real mismatch.
        EXPECT_EQ(expected[i].size(), 40u);
        EXPECT_EQ(hmac_sha1_hex(cases[i].key, cases[i].data), expected[i]);
    }
}

}  // namespace
}  // namespace orvid::l10n
