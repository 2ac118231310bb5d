// Choice lists, presets and setting values.
#include <gtest/gtest.h>

#include "base/international.h"
#include "base/locale.h"
#include "base/rtti.h"
#include "settings/app_settings.h"
#include "settings/settings_internal.h"

namespace orvid::settings {
namespace {

// The values count from 0 in declaration order, and the tests below lean on that: choice orders,
// value_int64 and the integer read of three, which is 2, all follow from it.
enum class ETri : uint8_t { one, two, three };
ORVID_DECLARE_TYPE(ETri);
ORVID_ENUM_TYPE(ETri, "test.values", "one", "two", "three");

TEST(OptionChoices, InitEnumGivesOrderedChoicesNamedAfterTheType) {
    auto l = new_option_choices("x");
    // The result is the number of choices made. Fewer help texts than values are allowed: the
    // single text goes to the first choice and the others keep empty help.
    ASSERT_EQ(l->init_enum(base::type_info_of<ETri>(), {"first help"}), 3);
    EXPECT_EQ(l->unit_name(), "ETri");
    auto c = l->list();
    ASSERT_EQ(c.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i]->choice_order(), i);
        // No captions were given, so each choice shows its name.
        EXPECT_EQ(c[i]->choice_caption(), c[i]->choice_name());
        EXPECT_EQ(c[i]->value_int64(), i);
    }
    EXPECT_EQ(c[0]->choice_help(), "first help");
    EXPECT_EQ(c[1]->choice_help(), "");

    // A second init_enum on the same list replaces the choices instead of adding to them: position
    // 0 now holds False, not one.
    EXPECT_EQ(l->init_enum(base::type_info_of<bool>(), {}), 2);
    EXPECT_EQ(l->choice(0)->choice_name(), "False");
    EXPECT_EQ(l->choice(1)->choice_name(), "True");
    // The failed call also empties the list, so the two Boolean choices of the call before are
    // gone.
    EXPECT_EQ(l->init_enum(base::type_info_of<int32_t>(), {}), -1) << "not an enumeration";
    EXPECT_TRUE(l->list().empty());
}

TEST(OptionChoices, NameValueTextsAndHelpMapping) {
    auto l = new_option_choices("t");
    // A text is either name=caption or a bare name that serves as its own caption. A help text
    // with a name goes to the choice of that name, so Bee lands on position 1, and a help text
    // without one goes to the choice after it. Here b is already the last, so "next" is dropped
    // without an error.
    ASSERT_EQ(l->init_namevalue({"a=Alpha", "b"}, {"b=Bee", "next"}), 2);
    EXPECT_EQ(l->choice(0)->choice_caption(), "Alpha");
    EXPECT_EQ(l->choice(0)->value_string(), "a");
    EXPECT_EQ(l->choice(1)->choice_caption(), "b");
    EXPECT_EQ(l->choice(1)->choice_help(), "Bee");
    EXPECT_EQ(l->choice(0)->choice_help(), "") << "the walk stopped after the last choice";
    // The message is compared word for word, which needs the caught exception and not just its
    // type. FAIL leaves the test if nothing was thrown.
    try {
        l->init_namevalue({"a"}, {"zz=help"});
        FAIL() << "an unknown name must raise";
    } catch (const EAppSettingsException& e) {
        EXPECT_STREQ(e.what(), "unable to map \"zz=help\" to existing value name");
    }
}

TEST(OptionChoices, IdsAndLookups) {
    auto l = new_option_choices("t");
    auto fr = l->new_choice("fr-FR", "");
    // This name and its locale code are the same text, so the id is that text once, in lower case.
    // The choice x below differs from its locale, so its id joins both with an @.
    fr->Setchoice_locale("fr-FR");
    auto x = l->new_choice("x", "");
    x->Setchoice_locale("fr-FR");
    l->new_choice("alpha", "");
    // Equal names are accepted in one list. The differing help texts tell the two apart in the
    // look-ups below.
    l->new_choice("alpha", "second");
    EXPECT_EQ(fr->choice_id(), "fr-fr");
    EXPECT_EQ(x->choice_id(), "x@fr-fr");
    IOptionChoicePtr found;
    EXPECT_TRUE(l->find_choice_by_name("ALPHA", found, true));
    EXPECT_EQ(found->choice_help(), "") << "the first of two equal names";
    // The last argument decides whether letter case is ignored: ALPHA matches alpha with true and
    // nothing with false.
    EXPECT_FALSE(l->find_choice_by_name("ALPHA", found, false));
    // The list holds fr-FR, x, alpha, alpha at positions 0 to 3, so the last alpha is 3 while the
    // look-up by name above gives the one at 2.
    EXPECT_EQ(l->choice_name_index("alpha"), 3) << "index look-ups take the last";
    EXPECT_TRUE(l->find_choice_by_id("X@FR-FR", found));
    EXPECT_EQ(found, x);
    // No value was ever set on x, yet it is found by the text of its name.
    EXPECT_TRUE(l->find_choice_by_value(TValue::from(std::string("x")), found));
}

TEST(OptionChoice, TypedReadsByKind) {
    auto c = new_option_choice();
    c->Setvalue(TValue::from(std::string("12")));
    EXPECT_EQ(c->value_int64(), 12);
    c->Setvalue(TValue::from(std::string("x")));
    EXPECT_THROW(c->value_int64(), EAppSettingsException);
    // An empty value is tolerated by the Boolean read, which gives false, but not by the integer
    // read, which raises.
    c->Setvalue(TValue());
    EXPECT_FALSE(c->value_boolean());
    EXPECT_THROW(c->value_int64(), EAppSettingsException);
    c->Setvalue(TValue::from(2.75));
    // The fraction is cut off, not rounded, which would give 3.
    EXPECT_EQ(c->value_int64(), 2);
    // The text is read month first. 2 January 2000 is day 36527 counted from 1899-12-30, and noon
    // adds 0.5; read day first it would be 1 February, 36557.5.
    c->Setvalue(TValue::from(std::string("01/02/2000 12:00:00")));
    EXPECT_DOUBLE_EQ(c->value_datetime(), 36527.5);  // 2000-01-02 noon
}

TEST(OptionChoicesPreset, DefaultsAndLimitsAgainstAList) {
    auto p = new_option_choices_preset();
    auto l = new_option_choices("t");
    l->init_namevalue({"a", "b"}, {});
    p->set_choicelist(l, false);
    // The result tells whether a separate default choice had to be made: false when the list
    // already has the value, true for "z" below, which it lacks.
    EXPECT_FALSE(p->preset_default(TValue::from(std::string("b")), "bee")) << "a list choice becomes the default";
    IOptionChoicePtr d;
    ASSERT_TRUE(p->have_def(d));
    // The default is the list's own object and not a copy, so the help text given with the default
    // shows up in the list too.
    EXPECT_EQ(d, l->choice(1));
    EXPECT_EQ(d->choice_help(), "bee");
    EXPECT_TRUE(p->preset_default(TValue::from(std::string("z")), "zed"));
    ASSERT_TRUE(p->have_def(d));
    EXPECT_EQ(d->choice_name(), "default");
    // A default made outside the list gets order -1, which sets it apart from list positions,
    // which start at 0.
    EXPECT_EQ(d->choice_order(), -1);

    // A default outside the texts stays one of the choices of a new list.
    auto built = p->build_choicelist("n", {"a=A", "b=B"}, {});
    ASSERT_EQ(built->list().size(), 3u);
    EXPECT_EQ(built->choice(2)->value_string(), "z");

    // The help texts pair with the limits in order, the first with the lower and the second with
    // the upper, so "hi" must be stored under max.
    p->preset_limits(TValue::from(int32_t(1)), TValue::from(int32_t(9)), {"lo", "hi"});
    json j = json::object();
    p->SaveToJson(j);
    ASSERT_TRUE(j.contains("max"));
    EXPECT_EQ(j["max"]["choice_name"], "max");
    EXPECT_EQ(j["max"]["choice_help"], "hi");
}

// A language list from the locale catalogue: each choice names its language
// by code and stands for its locale; the default is found in the new list by
// value, or added to it.
TEST(OptionChoicesPreset, LocaleListFromTheCatalogue) {
    auto intl = base::get_international();
    base::ILocalePtr fr, de, loc;
    ASSERT_TRUE(intl->find_lang("fr-FR", fr));
    ASSERT_TRUE(intl->find_lang("de-DE", de));
    auto p = new_option_choices_preset();
    // The default is set while the preset has no list yet. It waits as a bare value until
    // build_localelist can match it against the new choices.
    p->preset_default(TValue::from_string(de->Getlang_loc()), "the default");
    auto l = p->build_localelist("langs", {fr, de});
    IOptionChoicesPtr held;
    // Building also installs the list in the preset, so the returned list and the held one must be
    // the same object.
    ASSERT_TRUE(p->have_choicelist(held));
    EXPECT_EQ(held, l);
    EXPECT_EQ(p->unit_name(), "langs");
    ASSERT_EQ(l->list().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const base::ILocalePtr& want = i == 0 ? fr : de;
        const auto c = l->choice(i);
        SCOPED_TRACE(want->Getlanguage_code());
        EXPECT_EQ(c->choice_name(), want->Getlanguage_code());
        EXPECT_EQ(c->choice_locale(), want->Getlanguage_code());
        EXPECT_EQ(c->choice_id(), i == 0 ? "fr-fr" : "de-de");
        EXPECT_EQ(c->value_string(), want->Getlang_loc());
        EXPECT_EQ(c->choice_caption(), want->Getlanguage_code() + " - " + want->Getdisplay_loc());
        // Unlike an enumeration's choices, these all have order 0, so a position in the list
        // cannot be read from choice_order.
        EXPECT_EQ(c->choice_order(), 0);
        ASSERT_TRUE(c->have_locale(loc));
        EXPECT_EQ(loc, want);
    }
    // The default was matched by this text. Were it equal for both locales, finding the second
    // choice below would prove nothing.
    EXPECT_NE(fr->Getlang_loc(), de->Getlang_loc());
    IOptionChoicePtr d;
    ASSERT_TRUE(p->have_def(d));
    EXPECT_EQ(d, l->choice(1)) << "the list's choice of that value became the default";
    EXPECT_EQ(d->choice_help(), "the default");

    // A default that no locale of the new list has is kept as a choice.
    p->preset_default(TValue::from_string("Klingon"), "");
    auto again = p->build_localelist("langs", {fr});
    ASSERT_EQ(again->list().size(), 2u);
    EXPECT_EQ(again->choice(1)->choice_name(), "default");
    // loc still holds the German locale from the loop above, so the null check that follows shows
    // that a failed look-up clears its output.
    EXPECT_FALSE(again->choice(1)->have_locale(loc));
    EXPECT_EQ(loc, nullptr);

    auto c = new_option_choice();
    c->Setchoice_locale("zz-Nowhere");
    EXPECT_FALSE(c->have_locale(loc)) << "a code the catalogue does not know";
}

TEST(OptionChoices, JsonRoundTripKeepsEverythingButCaptions) {
    auto l = new_option_choices("rt");
    l->init_enum(base::type_info_of<ETri>(), {"h1", "h2"});
    l->choice(2)->Setchoice_locale("de");
    // This caption differs from the name on purpose: the loaded copy can only fall back to "one"
    // if the caption was left out of the JSON.
    l->choice(0)->Setchoice_caption("shown");
    json j = json::object();
    l->SaveToJson(j);
    // The receiving list starts without a name, so the one checked below must come from the JSON.
    // It is ETri and not rt because init_enum renamed the source list.
    auto back = new_option_choices("");
    back->LoadFromJson(j);
    ASSERT_EQ(back->list().size(), 3u);
    EXPECT_EQ(back->unit_name(), "ETri");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back->choice(i)->choice_name(), l->choice(i)->choice_name());
        EXPECT_EQ(back->choice(i)->choice_help(), l->choice(i)->choice_help());
        EXPECT_EQ(back->choice(i)->choice_order(), i);
        EXPECT_EQ(back->choice(i)->choice_locale(), l->choice(i)->choice_locale());
        EXPECT_EQ(back->choice(i)->value_int64(), i);
    }
    EXPECT_EQ(back->choice(0)->choice_caption(), "one") << "captions are not stored";
    // A value whose tk is 99 must make the load raise instead of leaving a choice without a value.
    json bad = {{"choice_name", "n"}, {"value", {{"tk", 99}}}};
    EXPECT_THROW(new_option_choice()->LoadFromJson(bad), EAppSettingsException);
}

// Values need a setting: a small store with one setting of each shape.
class SettingValues : public ::testing::Test {
protected:
    // Each test gets a new store, so setting names need to be unique only within one test.
    void SetUp() override { store = new_app_settings(); }
    // The setting takes its type from the default, whose type_info is dereferenced here and so
    // must not be null. The default goes into the preset, and a setting that was never written
    // reads it as its current value; the finder test relies on this.
    IAppSettingPtr make(const std::string& name, const TValue& def) {
        auto s = store->setting_create(name, *def.type_info());
        s->setting_preset()->preset_default(def, "");
        return s;
    }
    std::shared_ptr<TAppSettings> store;
};

TEST_F(SettingValues, TolerantReadsOfTheCurrentValue) {
    struct Case {
        TValue v;
        bool boolean;
        const char* why;
    };
    const Case cases[] = {
        {TValue::from(std::string(" False ")), false, "the word False with blanks"},
        {TValue::from(std::string("no")), true, "any other word is true"},
        {TValue::from(std::string("")), false, "empty text"},
        {TValue::from(std::string("0")), false, "zero text"},
        {TValue::from(true), true, "a Boolean as it is"},
    };
    // One text setting serves all cases, the Boolean one included: value_create wraps the value it
    // is handed, which need not have the setting's type.
    auto s = make("b", TValue::from(std::string("")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto v = value_create(std::dynamic_pointer_cast<IAppSettingInternal>(s), c.v);
        EXPECT_EQ(v->as_boolean(), c.boolean);
    }
    auto sv = [&](const TValue& v) { return value_create(std::dynamic_pointer_cast<IAppSettingInternal>(s), v); };
    EXPECT_EQ(sv(TValue::from(std::string("42")))->as_integer(), 42);
    try {
        sv(TValue::from(std::string("4.2")))->as_integer();
        FAIL();
    } catch (const EAppSettingsException& e) {
        EXPECT_STREQ(e.what(), "Value cannot be transformed as an integer");
    }
    // An enumeration value reads as its ordinal.
    EXPECT_EQ(sv(TValue::from(ETri::three))->as_integer(), 2);
    EXPECT_EQ(sv(TValue::from(std::string("solo")))->as_string_array(), std::vector<std::string>{"solo"});
    // -1 marks a value that is no array at all.
    EXPECT_EQ(sv(TValue::from(int32_t(5)))->array_length(), -1);
    // The elements are combined as masks, 1 | 2 | 8 = 11. Taken as bit positions they would give 2
    // + 4 + 256 = 262.
    EXPECT_EQ(sv(TValue::from(std::vector<int32_t>{1, 2, 8}))->as_bitmask(), 11u);
}

TEST_F(SettingValues, SettersReportNoChangeBadIndexAndVeto) {
    auto s = make("n", TValue::from(int32_t(5)));
    auto e = s->edit_value();
    EXPECT_FALSE(e->is_changed());
    int tracked = 0;
    s->Seton_value_tracking([&](auto&, auto&, auto&, auto&, EAppSettingAcceptState&) { ++tracked; });
    // With true as second argument an equal value is skipped and the handler is not called. With
    // false the same 5 is accepted as a write.
    EXPECT_EQ(e->set_integer(5, true), valueset_nochange);
    EXPECT_EQ(tracked, 0);
    EXPECT_EQ(e->set_integer(5, false), valueset_ok);
    EXPECT_EQ(e->set_integer(6, true), valueset_ok);
    // The count covers both accepted writes above, and between them the handler ran exactly once.
    EXPECT_EQ(tracked, 1);
    EXPECT_TRUE(e->is_changed());
    EXPECT_EQ(e->set_choices({}, true), valueset_reject);

    // An EAbort from the handler does not reach the caller: the setter turns it into
    // valueset_reject and restores the 6 set before.
    s->Seton_value_tracking([](auto&, auto&, auto&, auto&, EAppSettingAcceptState&) { throw base::EAbort("no"); });
    EXPECT_EQ(e->set_integer(7, true), valueset_reject);
    EXPECT_EQ(e->as_integer(), 6) << "a vetoed edit is put back";

    auto list = make("l", TValue::from(std::vector<int32_t>{1}));
    // A setter for a single value does not replace a whole list; it reports a bad index.
    EXPECT_EQ(list->edit_value()->set_string("x", true), valueset_badindex);
}

TEST_F(SettingValues, ArrayEditsAndTheirVeto) {
    using V = std::vector<TSettingIdNumber>;
    auto s = make("enc", TValue::from(V{{"a", 0, true}, {"b", 1, true}, {"c", 2, false}}));
    auto e = s->edit_value();
    // Insert positions are clamped to the list: 99 appends and -5 puts the element in front,
    // giving front, a, b, c, end.
    EXPECT_EQ(e->array_insert_value(TValue::from(TSettingIdNumber{"end", 0, true}), 99), valueset_ok);
    EXPECT_EQ(e->array_insert_value(TValue::from(TSettingIdNumber{"front", 0, true}), -5), valueset_ok);
    EXPECT_EQ(e->as_tvalue().get<V>().front().id, "front");
    EXPECT_EQ(e->as_tvalue().get<V>().back().id, "end");
    EXPECT_EQ(e->array_insert_value(TValue::from(int32_t(1)), 0), valueset_badtype);
    // Replacing does not clamp as inserting does: position 9 in a list of five is an error.
    EXPECT_EQ(e->array_set_value(9, TValue::from(TSettingIdNumber{})), valueset_badindex);
    // The repeated 2 counts once, so two elements go and five become three.
    EXPECT_EQ(e->array_delete_values({2, 0, 2}, false), 2);
    EXPECT_EQ(e->array_length(), 3);

    // A tracking handler that rejects an element edit: the list is not changed.
    s->Seton_array_value_tracking([](auto&, auto&, int32_t, const TValue&, TValue&,
                                     EAppSettingValueSetResult& r, EAppSettingAcceptState& a) {
        r = valueset_reject;
        a = acceptstate_error;
    });
    // This is a copy, so later edits of the setting cannot change what it is compared with.
    const V before = e->as_tvalue().get<V>();
    EXPECT_EQ(e->array_set_value(0, TValue::from(TSettingIdNumber{"zzz", 3, true})), valueset_reject);
    EXPECT_EQ(e->as_tvalue().get<V>(), before);
    EXPECT_EQ(e->array_insert_value(TValue::from(TSettingIdNumber{"zzz", 3, true}), 0), valueset_reject);
    EXPECT_EQ(e->as_tvalue().get<V>(), before);

    auto scalar = make("scalar", TValue::from(int32_t(1)));
    // On a setting that is no list, each array edit fails in its own way: a bad index for the
    // insert, false for the single delete and -1 for the delete of several.
    EXPECT_EQ(scalar->edit_value()->array_insert_value(TValue::from(int32_t(1)), 0), valueset_badindex);
    EXPECT_FALSE(scalar->edit_value()->array_delete_value(0));
    EXPECT_EQ(scalar->edit_value()->array_delete_values({0}, true), -1);
}

TEST_F(SettingValues, FinderMapsTextToFirstElement) {
    // The repeated x does not prevent a finder from being made.
    auto s = make("names", TValue::from(std::vector<std::string>{"x", "y", "x"}));
    IAppSettingValueFinderPtr f;
    ASSERT_TRUE(s->current_value()->have_finder(f));
    TValue v;
    EXPECT_TRUE(f->find_value("y", v));
    EXPECT_EQ(v.as_text(), "y");
    EXPECT_FALSE(f->have_value("z"));
    auto scalar = make("one", TValue::from(int32_t(1)));
    // A single value has no elements to search, so no finder is given.
    EXPECT_FALSE(scalar->current_value()->have_finder(f));
}

}  // namespace
}  // namespace orvid::settings
