/*
 * Checks the rules that decide which property values of an object are captured for translation,
 * from the smallest part up. Filter lines are decoded into records, the records are matched
 * against ordinal, text and float values, the text test of a rule collection is tried alone, and
 * then whole rules run against fake objects. A rule's answer depends on the property it names, on
 * the text settings of the collection it belongs to and on its filter lines, so the rule tests
 * call startup_text_test before they add rules. A filter line that does not decode is skipped,
 * while an operator that does not fit the value's kind raises ECaptureRuleError.
 */
#include <gtest/gtest.h>

#include "l10n/capture_rules.h"
#include "l10n/fake_rtti_object.h"

using namespace orvid::l10n;
using orvid::test::FakeRttiObject;
using orvid::base::TTypeKind;
using Op = EFilterOperator;

namespace {

// The rule collection of the start-up form's engine: the rules below are
// added by each test, the text test is the form's.
void startup_text_test(Tcaptured_properties& c) {
    c.ignore_numbers = true;
    // The text cases below expect a string equal to the component's or the property's own name to
    // be refused, as such a text is only a placeholder.
    c.ignore_if_default = true;
    // Tags are separated by blanks and searched for inside the text, in exact case. SetDefault()
    // sets only the first three, so the <<< and >>> cases depend on this line.
    c.ignore_tags = "### xxx XXX <<< >>>";
    // The length is counted in UTF-16 units, not in bytes or characters.
    c.ignore_smaller_than = 2;
    // This vector is gone when the function returns while the collection is used afterwards, so
    // the tests rely on set_ignore_strings keeping no pointer to it.
    const std::vector<std::string> ignored{"##"};
    c.set_ignore_strings(&ignored);
}

// Appends one rule and returns a reference into the collection, so that a test can change its
// filter or visibility later. Tests hold such references while adding further rules and therefore
// rely on Add() leaving the earlier rules where they are. Visibility, content flags and children
// stay as Add() made them.
Tcaptured_property& rule(Tcaptured_properties& c, const char* name, TPropertyType type,
                         std::vector<std::string> filter = {}) {
    Tcaptured_property& p = c.Add();
    p.property_name = name;
    p.property_type = type;
    p.filter = std::move(filter);
    return p;
}

// Gives the verdict only and drops the value read; a test that needs the value calls is_captured
// itself. Exceptions from a filter pass straight through, which the error tests need.
bool captures(const Tcaptured_property& r, const std::shared_ptr<FakeRttiObject>& o) {
    TRttiValue v;
    return r.is_captured(o, v);
}

}  // namespace

// Splits each line into an optional !, a component name, a dot, a property name, an operator and
// the rest as value. "Panel_2.Tag >= 5" gives Panel_2, Tag, op_supequal and "5", with the blanks
// around the operator dropped.
TEST(FilterLine, Decode) {
    struct Case {
        const char* line;
        bool ok;
        bool neg;
        const char* comp;
        const char* prop;
        Op op;
        const char* value;
        const char* why;
    };
    // The first operator found ends the name part, so in ".Text=inside" the letters "in" belong to
    // the value. A word operator must be the whole word: ".Text in ll" decodes but ".Text inner"
    // does not. A dot inside the value is kept, as in "0.5", but one directly after the operator
    // refuses the line.
    const Case cases[] = {
        {".ShowHint=True", true, false, "", "ShowHint", Op::op_equal, "True", "the default hint filter"},
        {"!Button1.=x", true, true, "Button1", "", Op::op_equal, "x", "a negated component without property"},
        {"Panel_2.Tag >= 5", true, false, "Panel_2", "Tag", Op::op_supequal, "5", "blanks around the operator"},
        {".Tag<>3", true, false, "", "Tag", Op::op_different, "3", "<> differs"},
        {".Tag!=3", true, false, "", "Tag", Op::op_different, "3", "!= differs"},
        {".Tag<=3", true, false, "", "Tag", Op::op_infequal, "3", ""},
        {".Tag<3", true, false, "", "Tag", Op::op_inferior, "3", ""},
        {".Tag>3", true, false, "", "Tag", Op::op_superior, "3", ""},
        {"!!.Tag=1", true, false, "", "Tag", Op::op_equal, "1", "! toggles"},
        {".Opacity>0.5", true, false, "", "Opacity", Op::op_superior, "0.5", "a decimal value keeps its point"},
        {".Text=a b", true, false, "", "Text", Op::op_equal, "a b", "the value takes every character"},
        {".Text=inside", true, false, "", "Text", Op::op_equal, "inside", "a word after = is a value"},
        {".Text sw Hel", true, false, "", "Text", Op::op_startwith, "Hel", "word operator sw"},
        {".Text ew lo", true, false, "", "Text", Op::op_endwith, "lo", "word operator ew"},
        {".Text in ll", true, false, "", "Text", Op::op_in, "ll", "word operator in"},
        {".Text ex zz", true, false, "", "Text", Op::op_not_in, "zz", "word operator ex"},
        {".ShowHint", false, false, "", "", Op::op_nop, "", "no operator"},
        {".ShowHint=>True", false, false, "", "", Op::op_nop, "", "=> is no operator"},
        {"", false, false, "", "", Op::op_nop, "", "empty line"},
        {"Btn!.x=1", false, false, "", "", Op::op_nop, "", "! after a name"},
        {"a b.x=1", false, false, "", "", Op::op_nop, "", "blank inside a name"},
        {".a.b=1", false, false, "", "", Op::op_nop, "", "a dot in the property name"},
        {".a=.1", false, false, "", "", Op::op_nop, "", "a dot in the operator"},
        {"a-b.x=1", false, false, "", "", Op::op_nop, "", "a sign in the name"},
        {".Text inner", false, false, "", "", Op::op_nop, "", "a word that is no operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + ": " + c.why);
        // A new record for each row, so that a field the decoder forgot to set cannot pass on the
        // former row's value.
        TfilterRec f;
        ASSERT_EQ(f.decode_filter(c.line), c.ok);
        // A refused line is judged by the return value alone; the empty columns in those rows are
        // fillers, and what f then holds is left open.
        if (!c.ok) continue;
        EXPECT_EQ(f.neg, c.neg);
        EXPECT_EQ(f.comp_name, c.comp);
        EXPECT_EQ(f.prop_name, c.prop);
        EXPECT_EQ(f.comp_oper, c.op);
        EXPECT_EQ(f.comp_value, c.value);
    }
}

// Compares an ordinal property value with the text of the filter. The property value is the left
// operand: op_inferior with "5" and 4 asks whether 4 < 5.
TEST(FilterLine, MatchOrdinal) {
    struct Case {
        Op op;
        const char* s;
        int64_t v;
        bool result;
    };
    // True and False are read in any letter case and compared as truth values, so 5 differs from
    // False. The bit operators look at shared bits: 6 and 4 share the bit of value 4 and
    // intersect, 6 and 1 share none and are disjoint. Text that is no number, or that is one above
    // the largest int64_t as in the last row, does not match and does not raise.
    const Case cases[] = {
        {Op::op_equal, "True", 1, true},     {Op::op_equal, "true", 0, false},   {Op::op_equal, "FALSE", 0, true},
        {Op::op_different, "True", 0, true}, {Op::op_different, "False", 5, true},
        {Op::op_equal, "5", 5, true},        {Op::op_equal, "5", 1, false},      {Op::op_different, "5", 4, true},
        {Op::op_inferior, "5", 4, true},     {Op::op_superior, "5", 5, false},   {Op::op_infequal, "-3", -3, true},
        {Op::op_supequal, "10", 9, false},   {Op::op_in, "33", 2, true},         {Op::op_not_in, "1", 2, false},
        {Op::op_intersect, "6", 4, true},    {Op::op_disjoint, "6", 1, true},    {Op::op_nop, "1", 1, false},
        {Op::op_equal, "abc", 0, false},     {Op::op_equal, "9223372036854775808", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(filter_operator_name(c.op)) + " " + c.s + " v=" + std::to_string(c.v));
        TfilterRec f;
        // The fields are set directly, so a failure here points to match() and not to the decoder.
        f.comp_oper = c.op;
        f.comp_value = c.s;
        EXPECT_EQ(f.match(c.v), c.result);
    }
    TfilterRec f;
    f.comp_value = "True";
    f.comp_oper = Op::op_superior;
    // The inner handler checks the message and throws again, because EXPECT_THROW must still see
    // the exception to check its type.
    EXPECT_THROW(
        {
            try {
                // The explicit int64_t selects the ordinal overload; a plain 1 would convert
                // equally well to the double one and not compile.
                f.match(int64_t{1});
            } catch (const ECaptureRuleError& e) {
                EXPECT_STREQ(e.what(), "op_superior: operateur invalide pour un booléen");
                throw;
            }
        },
        ECaptureRuleError);
    f.comp_value = "3";
    // With "3" as filter text the value counts as a number, so the message names an ordinal where
    // the former one named a boolean.
    f.comp_oper = Op::op_startwith;
    try {
        f.match(int64_t{1});
        ADD_FAILURE() << "startwith on an ordinal must raise";
    } catch (const ECaptureRuleError& e) {
        EXPECT_STREQ(e.what(), "op_startwith: operateur invalide pour un ordinal");
    }
}

// Covers the two other overloads of match(): text is compared by UTF-16 code units and in exact
// case, floats after the filter text has been read as a number.
TEST(FilterLine, MatchTextAndFloat) {
    struct Case {
        Op op;
        const char* s;
        const char* v;
        bool result;
    };
    // Again the property value stands on the left, so op_superior with "B" and "a" asks whether
    // "a" > "B". In the astral row U+1F600 is stored as D83D DE00, and its first unit D83D is
    // below E000. A comparison of the UTF-8 bytes would answer the opposite, since F0 is above EE.
    const Case cases[] = {
        {Op::op_equal, "OK", "OK", true},
        {Op::op_equal, "OK", "ok", false},
        {Op::op_equal, "\"a \"\"b\"\"\"", "a \"b\"", true},  // quotes removed, doubled ones halved
        {Op::op_equal, "\"", "\"", true},                     // one quote is kept
        {Op::op_different, "x", "y", true},
        {Op::op_inferior, "b", "a", true},
        {Op::op_superior, "B", "a", true},  // ordinal: lower case after upper case
        {Op::op_infequal, "a", "a", true},
        {Op::op_supequal, "b", "a", false},
        // U+E000 sorts above an astral character by UTF-16 code units.
        {Op::op_superior, "\xF0\x9F\x98\x80", "\xEE\x80\x80", true},
        {Op::op_in, "ll", "Hello", true},
        {Op::op_not_in, "LL", "Hello", true},
        {Op::op_startwith, "He", "Hello", true},
        {Op::op_endwith, "lo", "Hello", true},
        {Op::op_endwith, "Hello!", "Hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(filter_operator_name(c.op)) + " " + c.s + " v=" + c.v);
        TfilterRec f;
        f.comp_oper = c.op;
        f.comp_value = c.s;
        EXPECT_EQ(f.match(std::string_view(c.v)), c.result);
    }
    TfilterRec f;
    f.comp_oper = Op::op_intersect;
    f.comp_value = "x";
    try {
        f.match(std::string_view("x"));
        ADD_FAILURE() << "intersect on a text must raise";
    } catch (const ECaptureRuleError& e) {
        EXPECT_STREQ(e.what(), "op_intersect: operateur invalide pour une chaine de caractères");
    }

    // The decimal separator comes from the settings passed in. With a comma "0,5" reads as 0.5, so
    // 0.75 passes op_superior and 0.25 does not; without settings a point is expected and the same
    // text is no number.
    orvid::base::FormatSettings comma;
    comma.decimal_separator = ",";
    f.comp_oper = Op::op_superior;
    f.comp_value = "0,5";
    EXPECT_TRUE(f.match(0.75, comma));
    EXPECT_FALSE(f.match(0.25, comma));
    EXPECT_FALSE(f.match(0.75)) << "0,5 does not read with a point";
    f.comp_value = "0.5";
    EXPECT_TRUE(f.match(0.75));
    f.comp_value = "abc";
    // Unreadable filter text means no match, not an error.
    EXPECT_FALSE(f.match(1.0));
    f.comp_value = "1";
    f.comp_oper = Op::op_in;
    // Unlike unreadable text, an operator with no meaning for floats raises.
    EXPECT_THROW(f.match(1.0), ECaptureRuleError);
}

// Runs the text test without a rule or an object; the component and property names are handed in
// as plain strings.
TEST(CaptureRules, LocalisableStringWithStartupSettings) {
    Tcaptured_properties c;
    startup_text_test(c);
    orvid::base::FormatSettings comma;
    comma.decimal_separator = ",";
    struct Case {
        const char* str;
        bool result;
        const char* why;
    };
    // Length is tested in UTF-16 units: é has two bytes but one unit and is too short for the
    // minimum of 2, while U+1F600 has two units and passes. Ignored strings must equal the whole
    // text, so "## x" passes although it starts with "##", but a tag anywhere inside refuses it.
    // Numbers are tried in the invariant format and in the given one, which is why both "3.5" and
    // "3,5" are refused here.
    const Case cases[] = {
        {"", false, "empty"},
        {"A", false, "one character"},
        {"\xC3\xA9", false, "one non-ASCII character is still one"},
        {"\xF0\x9F\x98\x80", true, "an astral character counts two UTF-16 units"},
        {"OK", true, "two characters"},
        {"##", false, "ignored string"},
        {"## x", true, "holds no tag and is not the ignored string"},
        {"a ### b", false, "holds ###"},
        {"fooxxx", false, "holds xxx"},
        {"<<<Back", false, "holds <<<"},
        {"Next >>>", false, "holds >>>"},
        {"Xxx", true, "tags are case-sensitive"},
        {"3.5", false, "a number in the invariant format"},
        {"3,5", false, "a number in the user's format"},
        {"-12", false, "an integer"},
        {"3.5 kg", true, "a number with a unit is text"},
        {"Button1", false, "equals the component name"},
        {"Caption", false, "equals the property name"},
        {"caption", true, "the name test is case-sensitive"},
        {"Hello", true, "an ordinary text"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.str) + ": " + k.why);
        EXPECT_EQ(c.IsLocalisableString(k.str, "Button1", "Caption", comma), k.result);
    }
    const std::vector<std::string> ignored{"Cancel", "cancel", "OK"};
    c.set_ignore_strings(&ignored);
    // The new list replaces the "##" set before instead of adding to it, and of two spellings that
    // differ only in case the first stays.
    EXPECT_EQ(c.ignore_strings(), (std::vector<std::string>{"Cancel", "OK"})) << "sorted, duplicates ignored";
    EXPECT_FALSE(c.IsLocalisableString("CANCEL", "", "Text")) << "ignored strings ignore case";
    // A null list empties the ignored strings, so "OK", refused a moment ago by the list, passes
    // again.
    c.set_ignore_strings(nullptr);
    EXPECT_TRUE(c.ignore_strings().empty());
    EXPECT_TRUE(c.IsLocalisableString("OK", "", "Text"));
}

// Fixes the content and the order of the built-in rules. The checks below go by index, so a rule
// inserted in the middle shifts them.
TEST(CaptureRules, DefaultList) {
    Tcaptured_properties c;
    c.SetDefault();
    const char* names[] = {"Text", "TextPrompt", "Caption", "HTMLText", "Hint",
                           "HTMLHint", "HTMLText", "Items", "Strings", "Lines"};
    // The count is asserted first because the loop indexes both the rules and the names.
    ASSERT_EQ(c.Count(), std::size(names));
    for (size_t i = 0; i < c.Count(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(c[i].property_name, names[i]);
        EXPECT_EQ(c[i].visibility, TMemberVisibility::mvPublished);
    }
    EXPECT_EQ(c[3].property_type, TPropertyType::stringlist_property);
    // Bits 6 and 7 together, 64 + 128 = 192.
    EXPECT_EQ(c[3].content_flags, (1u << 6) | (1u << 7));
    // HTMLText is listed twice, as a string list at index 3 and as a string at index 6, so both
    // kinds of control can be captured.
    EXPECT_EQ(c[6].property_type, TPropertyType::string_property);
    EXPECT_EQ(c[4].filter, std::vector<std::string>{".ShowHint=True"});
    EXPECT_EQ(c[9].content_flags, 1u);
    EXPECT_EQ(c.FindByPropname("HTMLText"), &c[3]) << "the first of the two";
    EXPECT_EQ(c.FindByPropname("text"), nullptr) << "exact case";
    EXPECT_EQ(c.ignore_tags, "### xxx XXX");
    EXPECT_EQ(c.ignore_smaller_than, 2);
    EXPECT_EQ(c.ignore_strings(), std::vector<std::string>{"##"});

    Tcaptured_properties copy;
    // The child is added before Assign so that the copy has something nested to carry over.
    c[4].children().Add().property_name = "Nested";
    copy.Assign(c);
    ASSERT_EQ(copy.Count(), c.Count());
    EXPECT_EQ(copy[4].filter, c[4].filter);
    ASSERT_EQ(copy[4].children().Count(), 1u);
    EXPECT_EQ(copy[4].children()[0].property_name, "Nested");
    // The back pointer must name the copy; pointing at c would apply the settings of another
    // collection and dangle once c is destroyed.
    EXPECT_EQ(copy[4].collection(), &copy) << "copied rules test their text with their new collection";
}

// Three objects with the same hint differ only in ShowHint being true, false or missing, so the
// filter alone decides.
TEST(CaptureRules, HintOnlyWhenShowHintIsTrue) {
    Tcaptured_properties c;
    startup_text_test(c);
    auto& hint = rule(c, "Hint", TPropertyType::string_property, {".ShowHint=True"});

    auto shown = std::make_shared<FakeRttiObject>("TButton", "Button1");
    shown->text("Hint", "Start the conversion").boolean("ShowHint", true);
    auto hidden = std::make_shared<FakeRttiObject>("TButton", "Button2");
    hidden->text("Hint", "Start the conversion").boolean("ShowHint", false);
    auto without = std::make_shared<FakeRttiObject>("TLabel", "Label1");
    without->text("Hint", "Start the conversion");

    TRttiValue v;
    EXPECT_TRUE(hint.is_captured(shown, v));
    EXPECT_EQ(v.text, "Start the conversion");
    EXPECT_FALSE(captures(hint, hidden));
    EXPECT_FALSE(captures(hint, without)) << "a filter naming a missing property never captures";

    // A line that does not decode is ignored: the rule captures as without it.
    hint.filter = {".ShowHint", ".ShowHint=>True"};
    // Neither line decodes, the first for lack of an operator and the second because of "=>", so
    // the rule is left with no filter and even the hidden hint is captured.
    EXPECT_TRUE(captures(hint, hidden));
    EXPECT_TRUE(captures(hint, without));
}

// Runs one object through rules of different types, then changes one property at a time so that
// each refusal has a single cause.
TEST(CaptureRules, PropertyChecks) {
    Tcaptured_properties c;
    startup_text_test(c);
    auto& caption = rule(c, "Caption", TPropertyType::string_property);
    auto& text = rule(c, "Text", TPropertyType::string_property);
    auto& items = rule(c, "Items", TPropertyType::stringlist_property);
    auto& tag = rule(c, "Tag", TPropertyType::ordinal_property);
    auto& font = rule(c, "Font", TPropertyType::font_property);
    auto& family = rule(c, "Font.Family", TPropertyType::string_property);

    // Made as a plain object, not as a component, since a font is reached through its owner's
    // property.
    auto fnt = std::make_shared<FakeRttiObject>("TFont", "", false);
    fnt->text("Family", "Segoe UI");
    auto o = std::make_shared<FakeRttiObject>("TEdit", "Edit1");
    o->text("Caption", "  Name of the file \r\n").text("Text", "Edit1").lines("Items", {}).integer("Tag", 3);
    o->object("Font", fnt, "TFont");

    TRttiValue v;
    EXPECT_TRUE(caption.is_captured(o, v));
    EXPECT_EQ(v.text, "  Name of the file \r\n") << "the value is kept as read; only the test trims";
    EXPECT_FALSE(captures(text, o)) << "a text equal to its component's name";
    EXPECT_FALSE(captures(items, o)) << "an empty string list";
    // Adding a property again replaces the former one, so only the list's content changes between
    // the two checks.
    o->lines("Items", {"One", "Two"});
    EXPECT_TRUE(items.is_captured(o, v));
    EXPECT_EQ(v.lines, (std::vector<std::string>{"One", "Two"}));
    EXPECT_TRUE(captures(tag, o));
    EXPECT_TRUE(font.is_captured(o, v));
    EXPECT_EQ(v.object.get(), fnt.get());
    EXPECT_TRUE(family.is_captured(o, v)) << "a dotted path through an object";
    EXPECT_EQ(v.text, "Segoe UI");

    // The wrong kind for the rule's type.
    auto& tag_as_text = rule(c, "Tag", TPropertyType::string_property);
    // Tag holds an ordinal; a string rule does not convert it to "3" but refuses it.
    EXPECT_FALSE(captures(tag_as_text, o));
    // Read-only, and below the rule's visibility.
    o->text("Caption", "Name of the file", false);
    EXPECT_FALSE(captures(caption, o));
    // text() cannot set a visibility, so the full add() is used. Writable is true again, which
    // leaves the lower visibility as the only reason to refuse.
    o->add("Caption", TTypeKind::tkUString, "string", TRttiValue::of_text("Name of the file"), true, false,
           TMemberVisibility::mvPublic);
    EXPECT_FALSE(captures(caption, o));
    // Lowering the rule's limit to mvPublic admits the same property, which shows that the limit
    // is a minimum.
    caption.visibility = TMemberVisibility::mvPublic;
    EXPECT_TRUE(captures(caption, o));
    // A nil intermediate object captures nothing and raises nothing.
    o->object("Font", nullptr, "TFont");
    EXPECT_FALSE(captures(family, o));
    EXPECT_FALSE(captures(font, o));
    // An intermediate that is no object.
    auto& through_text = rule(c, "Caption.Length", TPropertyType::ordinal_property);
    // Caption exists but holds text, so the path has no object in which to look for Length.
    EXPECT_FALSE(captures(through_text, o));
    EXPECT_FALSE(captures(caption, nullptr));
}

// Shows what a component name in a filter line does: with ! it singles out that component, without
// ! the line holds for both objects.
TEST(CaptureRules, ComponentFilters) {
    Tcaptured_properties c;
    startup_text_test(c);
    auto& r = rule(c, "Caption", TPropertyType::string_property, {"!Button1.=x"});
    auto b1 = std::make_shared<FakeRttiObject>("TButton", "BUTTON1");
    b1->text("Caption", "Convert").integer("Tag", 7).real("Opacity", 0.5);
    auto b2 = std::make_shared<FakeRttiObject>("TButton", "Button2");
    b2->text("Caption", "Convert").integer("Tag", 2).real("Opacity", 1.0);
    EXPECT_FALSE(captures(r, b1)) << "a negated component line without property (names ignore case)";
    EXPECT_TRUE(captures(r, b2));

    // b1 has Tag 7, which would fail > 100, but the line is skipped for it. For b2 the line
    // counts, and 2 > 100 fails.
    r.filter = {"!Button1.Tag>100"};
    EXPECT_TRUE(captures(r, b1)) << "a negated line with a property is skipped for that component";
    EXPECT_FALSE(captures(r, b2)) << "and applies to the others";

    // Applied to both objects: 7 > 5 passes and 2 > 5 does not.
    r.filter = {"Button1.Tag>5"};
    EXPECT_TRUE(captures(r, b1));
    EXPECT_FALSE(captures(r, b2)) << "a component name without ! has no effect";

    // Both tags are above 1, so Opacity decides: 0.5 is below 0.75 and 1.0 is not.
    r.filter = {".Tag>1", ".Opacity>=0.75"};
    EXPECT_FALSE(captures(r, b1)) << "every line must pass";
    EXPECT_TRUE(captures(r, b2));

    // An unnamed component is named "@" and its class name.
    auto anon = std::make_shared<FakeRttiObject>("TButton", "");
    anon->text("Caption", "Convert");
    // The @ makes the line undecodable, so it is skipped and the rule captures as if it had no
    // filter.
    r.filter = {"!@TButton.=x"};
    EXPECT_TRUE(captures(r, anon)) << "@ cannot be written in a filter line, so it never matches";
}

// A filter that cannot be evaluated must not look like a plain "not captured", so the exception
// has to leave is_captured.
TEST(CaptureRules, FilterErrorsReachTheCaller) {
    Tcaptured_properties c;
    startup_text_test(c);
    auto& r = rule(c, "Caption", TPropertyType::string_property, {".Margins=1"});
    auto o = std::make_shared<FakeRttiObject>("TButton", "Button1");
    o->text("Caption", "Convert");
    // An empty value is enough, because the property's kind alone causes the error.
    o->add("Margins", TTypeKind::tkRecord, "TBounds", TRttiValue{});
    try {
        captures(r, o);
        ADD_FAILURE() << "a record filter property must raise";
    } catch (const ECaptureRuleError& e) {
        EXPECT_STREQ(e.what(), "TODO: type de propriété non supporté");
    }
    o->boolean("Enabled", true);
    // Enabled is boolean and > has no meaning there, so the error raised by match() must come
    // through as well.
    r.filter = {".Enabled>True"};
    EXPECT_THROW(captures(r, o), ECaptureRuleError);
    // Sets and classes pass without comparison.
    o->add("Anchors", TTypeKind::tkSet, "TAnchors", TRttiValue{});
    r.filter = {".Anchors=anything"};
    // "anything" is no sensible set value, yet the line passes, which shows that it is not looked
    // at.
    EXPECT_TRUE(captures(r, o));
}
