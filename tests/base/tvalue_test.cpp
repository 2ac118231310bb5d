/*
 * Tests TValue, a container for one value plus its runtime type, through its JSON form, text form,
 * comparison and ordinal access. The types declared first are registered with the type macros,
 * which is what lets the tests walk their fields and find a record by its qualified name. In the
 * JSON, tk is the kind number, ni and nf count elements and fields, itk and iqn describe an
 * array's elements, and v holds the value. Exact output strings are compared, so key order and
 * number formatting are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "base/rtti.h"
#include "base/tvalue.h"

namespace tvalue_test {

struct TSettingIdNumber {
    std::string id;
    int32_t number = 0;
    bool enabled = false;
};
ORVID_DECLARE_TYPE(TSettingIdNumber);
// The unit text and the type name together form "appsettings.core.TSettingIdNumber", the iqn
// expected in the JSON below. Field order here is also the order in which fields are written, so
// reordering them changes the expected strings.
ORVID_RECORD_TYPE(TSettingIdNumber, "appsettings.core", ORVID_FIELD(id), ORVID_FIELD(number), ORVID_FIELD(enabled));

struct TPoint {
    int32_t x = 0;
    int32_t y = 0;
};
ORVID_DECLARE_TYPE(TPoint);
ORVID_RECORD_TYPE(TPoint, "t", ORVID_FIELD(x), ORVID_FIELD(y));

// The ordinals are 0 and 1, and those numbers, not the names, appear in the JSON and text forms.
enum class ebusy_policy : uint8_t { wait, try_next };
ORVID_DECLARE_TYPE(ebusy_policy);
ORVID_ENUM_TYPE(ebusy_policy, "orvid.settings", "wait", "try_next");

}  // namespace tvalue_test

using namespace orvid::base;
using namespace tvalue_test;
using json = orvid::base::json;

namespace {

// Builds a new vector on each call, so the equality test that calls it twice compares contents and
// not shared storage.
std::vector<TSettingIdNumber> h264_rows() {
    return {{"h264_nvenc", 5, true}, {"libx264", 0, true}, {"libx264rgb", 0, false}};
}

}  // namespace

TEST(TValueJson, SettingShapes) {
    // A string setting: {"tk":18,"v":"light"}.
    EXPECT_EQ(tvalue_to_json(TValue::from(std::string("light")), true).dump(), R"({"tk":18,"v":"light"})");

    // An encoder preference list of TSettingIdNumber records.
    json j = tvalue_to_json(TValue::from(h264_rows()), true);
    // The element kind is written once, as itk 14 for records, so neither the rows nor their
    // fields repeat a tk. Booleans are written as 0 or 1.
    EXPECT_EQ(j.dump(),
              R"({"tk":17,"ni":3,"itk":14,"iqn":"appsettings.core.TSettingIdNumber","v":[)"
              R"({"nf":3,"v":{"id":{"v":"h264_nvenc"},"number":{"v":5},"enabled":{"v":1}}},)"
              R"({"nf":3,"v":{"id":{"v":"libx264"},"number":{"v":0},"enabled":{"v":1}}},)"
              R"({"nf":3,"v":{"id":{"v":"libx264rgb"},"number":{"v":0},"enabled":{"v":0}}}]})");

    // Read back over a default holding something else.
    TValue v = TValue::from(std::vector<TSettingIdNumber>{{"x", 1, false}});
    ASSERT_TRUE(tvalue_from_json(v, j));
    const auto& rows = v.get<std::vector<TSettingIdNumber>>();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "h264_nvenc");
    EXPECT_EQ(rows[0].number, 5);
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_FALSE(rows[2].enabled);
    EXPECT_EQ(v.type_info(), &type_info_of<std::vector<TSettingIdNumber>>()) << "the array keeps its type";

    // The same file parsed by the unordered JSON type loads too.
    TValue v2 = TValue::from(std::vector<TSettingIdNumber>{});
    // nlohmann::json sorts keys by name, which puts iqn and itk before tk. Loading must therefore
    // look keys up and not rely on their order.
    ASSERT_TRUE(tvalue_from_json(v2, nlohmann::json::parse(j.dump())));
    EXPECT_EQ(v2.array_length(), 3u);
}

TEST(TValueJson, ScalarForms) {
    struct Case { TValue v; bool types; const char* want; const char* why; };
    // Cardinal 4294967295 is written as -1 because tk 1 carries a signed 32-bit number; Byte 200
    // fits and stays 200. A record on its own writes tk in its fields, unlike a record inside an
    // array. An empty array leaves out both the element kind and v.
    const Case cases[] = {
        {TValue::from(int32_t{5}), true, R"({"tk":1,"v":5})", "Integer"},
        {TValue::from(int32_t{5}), false, R"({"v":5})", "no tk without types"},
        {TValue::from(uint8_t{200}), true, R"({"tk":1,"v":200})", "Byte"},
        {TValue::from(uint32_t{4294967295u}), true, R"({"tk":1,"v":-1})", "Cardinal: the 32-bit signed reading"},
        {TValue::from(true), true, R"({"tk":3,"v":1})", "Boolean"},
        {TValue::from(ebusy_policy::try_next), true, R"({"tk":3,"v":1})", "enumeration ordinal"},
        {TValue::from(int64_t{-3}), true, R"({"tk":16,"v":-3})", "Int64"},
        {TValue::from(1.5), true, R"({"tk":4,"v":1.5})", "Double"},
        {TValue::make(variant_type()), true, R"({"tk":12,"v":""})", "variant text"},
        {TValue(), true, R"({"tk":0,"v":null})", "empty"},
        {TValue::from(std::vector<std::string>{}), true, R"({"tk":17,"ni":0})", "empty array: no itk, no v"},
        {TValue::from(std::vector<std::string>{"a"}), true, R"({"tk":17,"ni":1,"itk":18,"v":[{"v":"a"}]})",
         "elements carry no tk"},
        {TValue::from(TPoint{1, 2}), true, R"({"tk":14,"qn":"t.TPoint","nf":2,"v":{"x":{"tk":1,"v":1},"y":{"tk":1,"v":2}}})",
         "record with types"},
        {TValue::from(TPoint{1, 2}), false, R"({"nf":2,"v":{"x":{"v":1},"y":{"v":2}}})", "record without types"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tvalue_to_json(c.v, c.types).dump(), c.want);
    }
    RefBits r{0xABCDEF};
    // Pointers are written as a dollar sign and 16 hexadecimal digits, padded with zeros.
    EXPECT_EQ(tvalue_to_json(TValue::make(reference_type(TTypeKind::tkPointer), &r), true).dump(),
              R"({"tk":20,"v":"$0000000000ABCDEF"})");
    EXPECT_EQ(tvalue_to_json(TValue::make(reference_type(TTypeKind::tkMethod)), true).dump(), R"({"tk":8})")
        << "a 16-byte method has no ordinal bits: v left out";
}

TEST(TValueJson, FromJsonRules) {
    struct Case {
        TValue target;
        const char* in;
        bool ok;
        const char* want;  // tvalue_to_text with kind after the call
        const char* why;
    };
    // The return value and the effect on the target have to be read together. A false result can
    // leave a partial change: a bad third element keeps the first two, and a wrong nf still loads
    // x as 8. A true result can hide a skipped field: y keeps 2 when its JSON is a text. A wrong
    // tk, an unknown iqn or a different static length changes nothing.
    const Case cases[] = {
        {TValue::from(int32_t{7}), R"({"tk":1,"v":-1})", true, "@tkInteger:-1",
         "-1 comes back as an unsigned 32-bit with the same bits"},
        {TValue::from(int32_t{7}), R"({"tk":16,"v":9})", true, "@tkInteger:9", "tk 16 loads into an Integer"},
        {TValue::from(int64_t{7}), R"({"tk":1,"v":9})", true, "@tkInt64:9", "tk 1 loads into an Int64"},
        {TValue::from(int32_t{7}), R"({"tk":18,"v":"x"})", false, "@tkInteger:7", "wrong tk: unchanged"},
        {TValue::from(int32_t{7}), R"({"v":3})", true, "@tkInteger:3", "no tk: by the target kind"},
        {TValue::from(int32_t{7}), R"({"tk":1})", true, "@tkInteger:0", "missing v reads 0"},
        {TValue::from(true), R"({"tk":3,"v":0})", true, "@tkEnumeration:0", "Boolean false"},
        {TValue::from(std::string("a")), R"({"tk":18,"v":null})", true, "@tkUString:", "null v reads as empty text"},
        {TValue::from(std::string("a")), R"({"tk":18,"v":"light"})", true, "@tkUString:light", "text"},
        {TValue::from(2.0), R"({"tk":4,"v":0.25})", true, "@tkFloat:0.25", "float"},
        {TValue(), R"({"v":"abc"})", true, "@tkUString:abc", "empty target becomes a string"},
        {TValue::from(std::vector<int32_t>{1, 2, 3}), R"({"tk":17,"ni":0})", true, "@tkDynArray:#3[@tkInteger:\"1\",\"2\",\"3\"]",
         "ni 0 leaves the array as it was"},
        {TValue::from(std::vector<int32_t>{1}), R"({"tk":17,"ni":3,"itk":1,"v":[{"v":4},{"v":5},{"v":"x"}]})", false,
         "@tkDynArray:#2[@tkInteger:\"4\",\"5\"]", "a failing third element keeps the first two"},
        {TValue::from(std::vector<TSettingIdNumber>{{"keep", 1, true}}),
         R"({"tk":17,"ni":1,"itk":14,"iqn":"nowhere.TNothing","v":[{"nf":3,"v":{}}]})", false,
         "@tkDynArray:#1[@tkRecord:\"(id=\"\"keep\"\",number=\"\"1\"\",enabled=\"\"1\"\",)\"]",
         "unknown iqn: unchanged"},
        {TValue::from(std::vector<int32_t>{1}), R"({"tk":17,"ni":2,"itk":1,"v":5})", false,
         "@tkDynArray:#1[@tkInteger:\"1\"]", "v not an array"},
        {TValue::from(std::array<int32_t, 2>{1, 2}), R"({"tk":13,"ni":3,"itk":1,"v":[{"v":4},{"v":5},{"v":6}]})", false,
         "@tkArray:#2[@tkInteger:\"1\",\"2\"]", "static array of another length"},
        {TValue::from(TPoint{1, 2}), R"({"tk":14,"nf":5,"v":{"x":{"v":8}}})", false, "@tkRecord:(x=\"@tkInteger:8\",y=\"@tkInteger:2\",)",
         "nf differs: the fields present still load"},
        {TValue::from(TPoint{1, 2}), R"({"tk":14,"nf":2,"v":{"y":{"tk":18,"v":"no"}}})", true,
         "@tkRecord:(x=\"@tkInteger:1\",y=\"@tkInteger:2\",)", "a field that does not fit keeps its value"},
        {TValue::make(reference_type(TTypeKind::tkPointer)), R"({"tk":20,"v":"$0000000000001000"})", false,
         "@tkPointer:$0000000000000000", "addresses are never loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Loading writes into its target, so each row works on a copy of the constant table entry.
        TValue v = c.target;
        EXPECT_EQ(tvalue_from_json(v, json::parse(c.in)), c.ok);
        // Checked for refused input too, since that is where an unwanted partial change would
        // show.
        EXPECT_EQ(tvalue_to_text(v, true), c.want);
    }
}

TEST(TValueJson, SignedRoundTripAndBooleanType) {
    TValue v = TValue::from(int32_t{0});
    ASSERT_TRUE(tvalue_from_json(v, tvalue_to_json(TValue::from(int32_t{-1}), true)));
    // The loaded value is no longer an Integer: -1 was written as v -1 and comes back as a
    // uint32_t holding 4294967295. Code that wants the signed number reads it with as_int32.
    EXPECT_EQ(v.type_info(), &type_info_of<uint32_t>());
    EXPECT_EQ(v.get<uint32_t>(), 4294967295u);
    EXPECT_EQ(v.as_int32(), -1);

    TValue b = TValue::from(true);
    ASSERT_TRUE(tvalue_from_json(b, json::parse(R"({"tk":3,"v":0})")));
    // Boolean and enumerations share tk 3, so the target's own type has to decide, and a bool must
    // stay a bool.
    EXPECT_EQ(b.type_info(), &type_info_of<bool>());
    EXPECT_FALSE(b.get<bool>());

    // Writing the loaded Cardinal back into an Integer field keeps the bits.
    TValue rec = TValue::from(TPoint{});
    // Field numbers follow the order in the type macro, so 0 is x. The 32 bits of 4294967295 read
    // as int32_t are -1.
    EXPECT_TRUE(rec.set_field(0, v));
    EXPECT_EQ(rec.get<TPoint>().x, -1);
}

TEST(TValueText, Forms) {
    struct Case { TValue v; bool kind; const char* want; const char* why; };
    // The flag adds the kind in front, as in "@tkUString:", but arrays name their element kind
    // even without it. Elements and fields are quoted with inner quotes doubled, while a text on
    // its own is left as it is. The sum 0.1 + 0.2 is really 0.30000000000000004, and rounding to
    // 15 digits gives 0.3.
    const Case cases[] = {
        {TValue(), true, "", "empty value"},
        {TValue::from(std::vector<std::string>{"a", "b"}), false, "#2[@tkUString:\"a\",\"b\"]", "string array"},
        {TValue::from(std::vector<std::string>{}), false, "#0[]", "empty array"},
        {TValue::from(TPoint{1, 2}), false, "(x=\"1\",y=\"2\",)", "record: a comma after the last field"},
        {TValue::from(std::string("say \"hi\"")), true, "@tkUString:say \"hi\"", "text as it is"},
        {TValue::from(std::vector<std::string>{"q\"q"}), false, "#1[@tkUString:\"q\"\"q\"]", "inner quotes doubled"},
        {TValue::from(1.5), false, "1.5", "float"},
        {TValue::from(3.0), false, "3", "no trailing zeros"},
        {TValue::from(0.1 + 0.2), false, "0.3", "15 significant digits"},
        {TValue::from(1e20), false, "1E20", "scientific above 15 integer digits"},
        {TValue::from(1e-6), false, "1E-6", "scientific below 0.00001"},
        {TValue::from(float{0.25f}), false, "0.25", "single"},
        {TValue::from(uint64_t{18446744073709551615ull}), false, "18446744073709551615", "UInt64 unsigned"},
        {TValue::from('A'), true, "@tkChar:A", "character"},
        {TValue::from(ebusy_policy::try_next), true, "@tkEnumeration:1", "enumeration as its ordinal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tvalue_to_text(c.v, c.kind), c.want);
    }
}

TEST(TValueEquals, Table) {
    RefBits r{};
    struct Case { TValue a, b; bool same_kind; bool want; const char* why; };
    // With same_kind set, values of different kinds are unequal at once; without it, numbers
    // compare by value and a string compares with the other side's text. Integer -1 and Cardinal
    // 4294967295 share the same bits but differ in value. Comparing a value with itself is not
    // always true: empty values, references and variants give false, even two pointers built from
    // the same r.
    const Case cases[] = {
        {TValue::from(ebusy_policy::try_next), TValue::from(std::string("1")), false, true, "enumeration equals the text of its ordinal"},
        {TValue::from(ebusy_policy::try_next), TValue::from(std::string("1")), true, false, "kinds differ"},
        {TValue::from(int32_t{2}), TValue::from(std::string("x")), false, false, "text that is no number"},
        {TValue(), TValue(), false, false, "two empty values are not equal"},
        {TValue::from(std::string("ABC")), TValue::from(std::string("abc")), false, false, "case counted"},
        {TValue::from(std::string("5")), TValue::from(int32_t{5}), false, true, "string against the text of an integer"},
        {TValue::from(int32_t{5}), TValue::from(int64_t{5}), false, true, "Integer and Int64"},
        {TValue::from(int32_t{-1}), TValue::from(uint32_t{4294967295u}), false, false, "by signedness: -1 is not 4294967295"},
        {TValue::from(1.5), TValue::from(int32_t{1}), false, false, "float against integer"},
        {TValue::from(2.0), TValue::from(int32_t{2}), false, true, "float against integer"},
        {TValue::from(2.0), TValue::from(std::string("2")), false, false, "float against text: false, no exception"},
        {TValue::from(TPoint{1, 2}), TValue::from(TPoint{1, 2}), true, true, "records field by field"},
        {TValue::from(TPoint{1, 2}), TValue::from(TPoint{1, 3}), true, false, "records differ"},
        {TValue::from(h264_rows()), TValue::from(h264_rows()), true, true, "arrays of records"},
        {TValue::from(std::vector<int32_t>{1}), TValue::from(std::vector<int32_t>{1, 2}), true, false, "lengths differ"},
        {TValue::make(reference_type(TTypeKind::tkPointer), &r), TValue::make(reference_type(TTypeKind::tkPointer), &r),
         true, false, "references cannot be compared: false"},
        {TValue::make(variant_type()), TValue::make(variant_type()), true, false, "variants cannot be compared: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tvalue_equals(c.a, c.b, c.same_kind), c.want);
    }
}

TEST(TValueOrdinal, BytesAndOrdinals) {
    TValue v = TValue::from(uint16_t{0x1234});
    uint64_t o = 0;
    uint32_t size = 0;
    ASSERT_TRUE(v.try_as_ordinal(o, size));
    EXPECT_EQ(o, 0x1234u);
    EXPECT_EQ(size, 2u);
    // The low byte comes first, so 0x1234 gives 0x34 and then 0x12.
    EXPECT_EQ(tvalue_to_bytes(v), (std::vector<uint8_t>{0x34, 0x12}));
    // Succeeds although the number does not fit: the value holds two bytes, so 0xAB is dropped and
    // 0xCDEF remains.
    ASSERT_TRUE(v.try_set_ordinal(0xABCDEF));
    EXPECT_EQ(v.get<uint16_t>(), 0xCDEF) << "only the low bytes of the data size";
    EXPECT_FALSE(TValue().try_as_ordinal(o));
    // o still held 0x1234 from the first call, so this shows that a failed call resets it to zero.
    EXPECT_EQ(o, 0u);
    EXPECT_FALSE(TValue::from(std::string("x")).try_as_ordinal(o)) << "a text has no ordinal bits";
    // A value without ordinal bits gives an empty byte list and no exception.
    EXPECT_TRUE(tvalue_to_bytes(TValue::from(std::string("x"))).empty());

    TValue d;
    EXPECT_TRUE(tvalue_default_for_kind(TTypeKind::tkEnumeration, d));
    // The kind alone cannot say which enumeration is meant, so bool serves as the default type.
    EXPECT_EQ(d.type_info(), &type_info_of<bool>());
    EXPECT_TRUE(tvalue_default_for_kind(TTypeKind::tkUnknown, d));
    // tkRecord does not tell which record type to build, so no default can be made and the call
    // reports false.
    EXPECT_FALSE(tvalue_default_for_kind(TTypeKind::tkRecord, d));
    EXPECT_FALSE(tvalue_default_for_kind(TTypeKind::tkVariant, d));
}
