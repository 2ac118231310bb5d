/*
 * Tests the conversion between enumeration values, sets of them and their names, all driven by
 * type descriptions. The first half declares sample types of different widths, some with generated
 * member names, and links them to their descriptions through macros or orvid_type_info overloads.
 * The tests then use both the typed calls and those taking a raw pointer plus a description.
 * Further tests cover element types of arrays, lookup by qualified name and searching a list of
 * strings.
 */
#include <gtest/gtest.h>

#include "base/rtti.h"
#include "base/type_info.h"

namespace rtti_test {

enum class Tlog_kind : uint8_t {
    LK_DECORATION, LK_GROUP, LK_SHOWSTOPPER, LK_CRITICAL, LK_EXCEPTION, LK_ERROR, LK_WARNING,
    LK_HINT, LK_IMPORTANT, LK_INFO, LK_VERBOSE, LK_VERYVERBOSE, LK_DEBUG, LK_UNDEFINED
};
using Tlog_kinds = orvid::base::TSet<Tlog_kind, 2>;
ORVID_DECLARE_TYPE(Tlog_kind);
ORVID_DECLARE_TYPE(Tlog_kinds);
ORVID_ENUM_TYPE(Tlog_kind, "log.interfaces", "LK_DECORATION", "LK_GROUP", "LK_SHOWSTOPPER", "LK_CRITICAL",
                "LK_EXCEPTION", "LK_ERROR", "LK_WARNING", "LK_HINT", "LK_IMPORTANT", "LK_INFO", "LK_VERBOSE",
                "LK_VERYVERBOSE", "LK_DEBUG", "LK_UNDEFINED");
// 14 members need 14 bits, which fit the 2 bytes of Tlog_kinds.
ORVID_SET_TYPE(Tlog_kinds, Tlog_kind, "log.interfaces");

// A 64-member enumeration (8-byte set) and a 100-member one (16-byte set).
enum class E64 : uint8_t {};
// No enumerators are declared: names come from numbered() and values from casts such as
// static_cast<E64>(40), valid because the underlying type is fixed.
enum class E100 : uint8_t {};
using S64 = orvid::base::TSet<E64, 8>;
using S100 = orvid::base::TSet<E100, 16>;
ORVID_DECLARE_TYPE(E64);
ORVID_DECLARE_TYPE(E100);
ORVID_DECLARE_TYPE(S64);
ORVID_DECLARE_TYPE(S100);

// The number in a name equals its index, so numbered("m", 64) puts "m40" at ordinal 40 and tests
// can derive one from the other.
std::vector<std::string> numbered(const char* prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}
// The parameter has no name because its type alone selects the overload. The local static is built
// on the first call and then returned by reference, so its address stays the same for the whole
// run.
const orvid::base::TypeInfo& orvid_type_info(E64*) {
    static const auto info = orvid::base::make_enum_type<E64>("t", "E64", numbered("m", 64));
    return info;
}
const orvid::base::TypeInfo& orvid_type_info(E100*) {
    static const auto info = orvid::base::make_enum_type<E100>("t", "E100", numbered("m", 100));
    return info;
}
ORVID_SET_TYPE(S64, E64, "t");
ORVID_SET_TYPE(S100, E100, "t");

// Two members where a longer name containing the other comes first.
enum class EPair : uint8_t { fatal_error, error };
using SPair = orvid::base::TSet<EPair, 1>;
ORVID_DECLARE_TYPE(EPair);
ORVID_DECLARE_TYPE(SPair);
ORVID_ENUM_TYPE(EPair, "t", "fatal_error", "error");
ORVID_SET_TYPE(SPair, EPair, "t");

// A wide enumeration stored in 2 bytes.
enum class EWide : uint16_t {};
ORVID_DECLARE_TYPE(EWide);
const orvid::base::TypeInfo& orvid_type_info(EWide*) {
    // 300 members exceed the 256 values of one byte, hence the uint16_t base.
    static const auto info = orvid::base::make_enum_type<EWide>("t", "EWide", numbered("w", 300));
    return info;
}

}  // namespace rtti_test

using namespace orvid::base;
using namespace rtti_test;

TEST(EnumNames, NameAndOrdinal) {
    EXPECT_EQ(enum_to_name(Tlog_kind::LK_ERROR), "LK_ERROR");
    Tlog_kind k = Tlog_kind::LK_INFO;
    EXPECT_TRUE(name_to_enum(k, "lk_error")) << "ASCII case is ignored";
    EXPECT_EQ(k, Tlog_kind::LK_ERROR);
    EXPECT_FALSE(name_to_enum(k, "LK_NOPE"));
    EXPECT_EQ(k, Tlog_kind::LK_ERROR) << "an unknown name leaves the variable unchanged";
    // name_to_enum wants a whole name, so a prefix shared by the members is refused; text_to_set
    // below does accept parts of names.
    EXPECT_FALSE(name_to_enum(k, "LK_"));
    EXPECT_FALSE(name_to_enum(k, std::string(300, 'a')));

    // Out of range: "" rather than a read past the member table.
    uint8_t bad = 200;
    EXPECT_EQ(enum_to_name(&bad, type_info_of<Tlog_kind>()), "");
    // A 1-byte enumeration reads only its byte.
    uint8_t bytes[4] = {5, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(enum_to_name(bytes, type_info_of<Tlog_kind>()), "LK_ERROR");
    // Boolean: any non-zero byte is True.
    uint8_t b = 7;
    EXPECT_EQ(enum_to_name(&b, type_info_of<bool>()), "True");
    b = 0;
    EXPECT_EQ(enum_to_name(&b, type_info_of<bool>()), "False");
    // A 2-byte enumeration writes both bytes.
    uint16_t w = 0xFFFF;
    EXPECT_TRUE(name_to_enum(&w, type_info_of<EWide>(), "W258"));
    EXPECT_EQ(w, 258);
    EXPECT_EQ(enum_to_name(&w, type_info_of<EWide>()), "w258");
    // Not an enumeration.
    int32_t i = 3;
    EXPECT_EQ(enum_to_name(&i, type_info_of<int32_t>()), "");
    EXPECT_FALSE(name_to_enum(&i, type_info_of<int32_t>(), "x"));
    EXPECT_EQ(i, 3);
}

TEST(EnumNames, SetToText) {
    // The members are given in reverse to show that the text follows the ordinals, LK_ERROR (5)
    // before LK_DEBUG (12).
    Tlog_kinds s{Tlog_kind::LK_DEBUG, Tlog_kind::LK_ERROR};
    EXPECT_EQ(set_to_text(s, false), "[LK_ERROR,LK_DEBUG]");
    EXPECT_EQ(set_to_text(s, true), "LK_ERROR,LK_DEBUG");
    Tlog_kinds empty;
    EXPECT_EQ(set_to_text(empty, false), "[]");
    EXPECT_EQ(set_to_text(empty, true), "");
    S64 big;
    // Bit 40 is bit 0 of byte 5, beyond what a 32-bit mask could hold.
    big.include(static_cast<E64>(40));
    EXPECT_EQ(set_to_text(big, true), "m40") << "ordinal 40 is bit 40 of an 8-byte set";
    S100 huge;
    // An empty set of a supported size gives "[]", so the empty text marks the size as
    // unsupported.
    EXPECT_EQ(set_to_text(huge, false), "") << "16-byte sets are not handled";
}

TEST(EnumNames, TextToSet) {
    struct Case {
        const char* text;
        std::vector<Tlog_kind> start, expect;
        bool ok;
        const char* why;
    };
    using L = Tlog_kind;
    // Pieces are looked up one by one and added to what the set already holds. Among partial
    // matches the lowest ordinal wins: "verbose" finds LK_VERBOSE (10) before LK_VERYVERBOSE (11).
    // A false result does not undo the pieces that were recognised.
    const Case cases[] = {
        {" [LK_INFO, LK_DEBUG]\r\n", {}, {L::LK_INFO, L::LK_DEBUG}, true, "brackets, blanks and line ends stripped"},
        {"lk_info", {}, {L::LK_INFO}, true, "case ignored"},
        {"verbose", {}, {L::LK_VERBOSE}, true, "first member containing the piece, not LK_VERYVERBOSE"},
        {"LK", {}, {L::LK_DECORATION}, true, "LK is in every name: the first member"},
        {"LK_INFO,nothing", {}, {L::LK_INFO}, false, "unknown piece: false, others applied"},
        {"[]", {L::LK_HINT}, {L::LK_HINT}, true, "no pieces: true, set unchanged"},
        {"", {L::LK_HINT}, {L::LK_HINT}, true, "empty text keeps the members"},
        {"LK_ERROR", {L::LK_HINT}, {L::LK_HINT, L::LK_ERROR}, true, "members are added"},
        {"LK_INFO\tLK_GROUP", {}, {L::LK_INFO, L::LK_GROUP}, true, "tab splits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Tlog_kinds s;
        // The starting members go in before the parse, so a call that cleared the set would fail
        // the LK_HINT cases.
        for (auto k : c.start) s.include(k);
        Tlog_kinds want;
        for (auto k : c.expect) want.include(k);
        EXPECT_EQ(text_to_set(s, c.text), c.ok);
        EXPECT_EQ(s, want);
    }
}

TEST(EnumNames, ExactNameBeatsSubstring) {
    // "error" is contained in "fatal_error", which comes first: the member
    // named exactly "error" must still be the one selected.
    SPair s;
    // The exact comparison has to run over all members before any substring match counts. A single
    // pass would stop at fatal_error, ordinal 0.
    EXPECT_TRUE(text_to_set(s, "ERROR"));
    EXPECT_EQ(s, SPair{EPair::error});
    SPair s2;
    EXPECT_TRUE(text_to_set(s2, "fatal"));
    EXPECT_EQ(s2, SPair{EPair::fatal_error}) << "without an exact name the substring rule applies";
    // A piece naming ordinal 63 sets the top bit of the 8-byte set.
    S64 top;
    EXPECT_TRUE(text_to_set(top, "M63"));
    // Ordinal 63 is byte 7 (63 / 8), bit 7, and so 0x80.
    EXPECT_EQ(top.bytes[7], 0x80);
    S100 huge;
    EXPECT_FALSE(text_to_set(huge, "m1"));
    EXPECT_EQ(huge, S100{});
}

TEST(EnumNames, ValuesElementTypeAndLookup) {
    auto v = enum_values(type_info_of<Tlog_kind>());
    ASSERT_EQ(v.size(), 14u);
    EXPECT_EQ(v[13].name, "LK_UNDEFINED");
    EXPECT_EQ(v[13].ord_value, 13);
    EXPECT_TRUE(enum_values(type_info_of<std::string>()).empty());
    auto b = enum_values(type_info_of<bool>());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].name, "True");

    const TypeInfo* e = nullptr;
    EXPECT_TRUE(array_element_type(type_info_of<std::vector<std::string>>(), e));
    // Addresses are compared, not contents: the element type must be the very description that
    // type_info_of returns.
    EXPECT_EQ(e, &type_info_of<std::string>());
    EXPECT_TRUE(array_element_type(type_info_of<std::array<int32_t, 4>>(), e));
    EXPECT_EQ(e, &type_info_of<int32_t>());
    EXPECT_FALSE(array_element_type(type_info_of<int32_t>(), e));

    // The key is the unit name given to the macro, a dot and the type name.
    EXPECT_EQ(find_type_info("log.interfaces.Tlog_kind"), &type_info_of<Tlog_kind>());
    EXPECT_EQ(find_type_info("log.interfaces.tlog_kind"), nullptr) << "exact names only";
    EXPECT_EQ(find_type_info("nothing.Here"), nullptr);
}

TEST(EnumNames, StringArrayIndex) {
    struct Case { const char* text; std::vector<std::string> list; bool exact; int32_t want; const char* why; };
    // Substring mode needs a special case for empty text, since an empty string is contained in
    // every string and would match entry 0. In the last case, folding ASCII letters alone would
    // leave É and é different.
    const Case cases[] = {
        {"INFO", {"LK_HINT", "LK_INFO"}, false, 1, "substring, case ignored"},
        {"INFO", {"LK_HINT", "LK_INFO"}, true, -1, "exact needs the whole name"},
        {"lk_info", {"LK_HINT", "LK_INFO"}, true, 1, "exact, case ignored"},
        {"", {"a"}, false, -1, "empty text matches nothing in substring mode"},
        {"x", {}, true, -1, "empty list"},
        {"ÉTÉ", {"printemps", "été"}, true, 1, "Unicode lower case, not only ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(string_array_index(c.text, c.list, c.exact), c.want);
    }
}
