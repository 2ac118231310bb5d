// tests/base/iso639_test.cpp
#include <gtest/gtest.h>

#include <set>

#include "base/iso639.h"

using namespace orvid::base;

// A set swallows repeated codes, so 123 rows against 122 distinct codes means exactly one repeat.
// Adding or dropping a row changes both numbers.
TEST(Iso639Table, RowsAndSharedCodes) {
    auto t = iso639_conversion_table();
    // Fatal on a wrong size, because front() and back() below have no defined result on an empty
    // table.
    ASSERT_EQ(t.size(), 123u);
    std::set<std::string> seen;
    for (const auto& r : t) {
        EXPECT_TRUE(r.from_const) << r.iso639_2;
        seen.insert(r.iso639_2);
    }
    EXPECT_EQ(seen.size(), 122u) << "only zho is shared by two rows";
    EXPECT_EQ(t.front().eng_name, "Afrikaans");
    EXPECT_EQ(t.back().eng_name, "isiZulu");
    // Rows whose text matters exactly.
    auto row = [&](const std::string& iso2, int lcid) -> const tiso639_codes* {
        // The code alone does not identify a row: zho needs its LCID to tell Simplified from the
        // other one. The returned pointer points into t, so it holds only while t is alive and
        // unchanged.
        for (const auto& r : t)
            if (r.iso639_2 == iso2 && r.win_id == lcid) return &r;
        return nullptr;
    };
    // Stops the test on a missing row, since the next line dereferences the pointer.
    ASSERT_TRUE(row("bra", 0x0416));
    EXPECT_EQ(row("bra", 0x0416)->eng_name, "Portuguese (Brasil)");
    EXPECT_EQ(row("nob", 0x0414)->eng_name, "Norwegian Bokmål");
    EXPECT_EQ(row("zho", 0x0804)->eng_name, "Chinese (Simplified)");
    EXPECT_EQ(row("zho", 0x0804)->L1, 929000);
    EXPECT_EQ(row("eng", 0x0409)->L2, 1080000);
    EXPECT_EQ(row("srp", 0x181A)->oem_cp, 855);
    EXPECT_EQ(row("eus", 0x042D)->mac_cp, 2);
    EXPECT_EQ(row("vie", 0x042A)->win_cp, 1258);
}

TEST(Iso639Dictionary, LookupRule) {
    auto d = new_iso639_dictionary();
    // v2 chooses which code comes back for the row found: true gives the ISO 639-2 code, false the
    // ISO 639-1 code. So "French" with true gives fra, and "por" with false gives pt. The in text
    // may be either kind of code or a name, whatever v2 says.
    struct Case { const char* in; bool v2; const char* out; const char* why; };
    const Case cases[] = {
        {" FR ", false, "fr", "trimmed and lower-cased"},
        {"fre", false, "", "bibliographic codes are not in the table"},
        {"French", true, "fra", "longer texts are English names"},
        {"f", false, "", "a single character finds nothing"},
        {"pt", true, "bra", "the first row keeps a shared code"},
        {"por", false, "pt", "each ISO 639-2 code leads to its own row"},
        {"zh", true, "zho", "shared code"},
        {"xx", false, "", "unknown"},
        {"norwegian bokmål", false, "nb", "non-ASCII name"},
        {"NORWEGIAN BOKMÅL", false, "nb", "upper-case non-ASCII name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(d->lang_iso(c.in, c.v2), c.out);
    }
    tiso639_codes res;
    // This hit fills res first, so the later miss on "fre" has something to clear. Without it the
    // comparison with an empty record would prove nothing.
    ASSERT_TRUE(d->lang_code("zho", res));
    EXPECT_EQ(res.win_id, 0x0404) << "Traditional comes first";
    EXPECT_FALSE(d->lang_code("fre", res));
    EXPECT_EQ(res, tiso639_codes{}) << "a miss empties the result";
    EXPECT_EQ(d->win_codepage("ja"), 932);
    EXPECT_EQ(d->oem_codepage("am"), 1);
    // -1 marks an unknown language and is distinct from real answers, which can be as small as the
    // 1 expected for am.
    EXPECT_EQ(d->mac_codepage("Klingon"), -1);
}

TEST(Iso639Dictionary, AddAndUpdateCodes) {
    auto d = new_iso639_dictionary();
    // One call makes the entry reachable by three keys: both codes and the English name, the last
    // without regard to case.
    EXPECT_TRUE(d->add_code({"und", "un", "Undefined", 0, 0, 0, 0, false, 0, 0}));
    tiso639_codes res;
    EXPECT_TRUE(d->lang_code("un", res));
    EXPECT_TRUE(d->lang_code("und", res));
    EXPECT_TRUE(d->lang_code("undefined", res));
    EXPECT_FALSE(d->lang_code("0", res));
    EXPECT_FALSE(d->add_code(tiso639_codes{})) << "no key set, yet listed";

    // An added code is also keyed by its LCID in decimal.
    EXPECT_TRUE(d->add_code({"haw", "haw", "Hawaiian", 0x0475, 1, 0, 2, false, 0, 0}));
    // 0x0475 is 1141 in decimal. The key exists, but a text of this length is not compared with
    // it.
    EXPECT_EQ(d->lang_iso("1141", false), "");  // 4 characters: looked up as a name
    EXPECT_EQ(d->lang_iso("haw", false), "haw");

    // Updating a built-in row re-keys a new entry; the table stays as it was.
    tiso639_codes fr{"fra", "fr", "French", 0x040C, 850, 1252, 10001, false, 0, 0};
    // fr differs from the built-in row only in mac_cp, 10001 in place of 10000. The new entry
    // takes over the key "fr", so the lookup below sees the new value.
    EXPECT_TRUE(d->update_code(fr));
    EXPECT_EQ(d->mac_codepage("fr"), 10001);
    EXPECT_EQ(iso639_conversion_table()[29].mac_cp, 10000);
    // Updating an added entry rewrites it in place.
    fr.mac_cp = 10002;
    // The second update is read back through "fra", where the first was read through "fr", so both
    // keys must lead to the updated entry.
    EXPECT_TRUE(d->update_code(fr));
    EXPECT_EQ(d->mac_codepage("fra"), 10002);
    // A code found nowhere is refused and not added.
    EXPECT_FALSE(d->update_code({"qqq", "qq", "Nothing", 1, 0, 0, 0, false, 0, 0}));
    d->load_static();
    EXPECT_EQ(d->mac_codepage("fr"), 10000) << "load_static forgets added keys";
}

TEST(Iso639Dictionary, GenStaticTable) {
    auto d = new_iso639_dictionary();
    // With nothing added, the upper bound is the count less one, hence -1, and neither rows nor
    // the closing bracket are written.
    EXPECT_EQ(d->gen_static_table(false),
              "const\r\n  iso639_conversion_table: array[0..-1] of tiso639_codes = (\r\n");
    d->add_code({"haw", "haw", "Hawaiian", 0x0475, 1, 0, 2, false, 0, 0});
    // The empty ISO 639-1 code must still be padded to the column width in the output.
    d->add_code({"dsb", "", "Lower Sorbian", 0x082E, 850, 1252, 10000, false, 0, 0});
    // The quote in the name must come out doubled, as a Pascal string needs, and the padding after
    // it shrinks by one to keep the columns aligned.
    d->add_code({"brx", "bx", "Bod'o", 0x1000, 1, 0, 2, false, 0, 0});
    EXPECT_EQ(d->gen_static_table(false),
              "const\r\n"
              "  iso639_conversion_table: array[0..2] of tiso639_codes = (\r\n"
              "    (iso639_2: 'haw'; iso639_1: 'haw'; eng_name: 'Hawaiian'              ; win_id: $0475; oem_cp:     1; win_cp:     0; mac_cp:     2;),\r\n"
              "    (iso639_2: 'dsb'; iso639_1: ''   ; eng_name: 'Lower Sorbian'         ; win_id: $082E; oem_cp:   850; win_cp:  1252; mac_cp: 10000;),\r\n"
              "    (iso639_2: 'brx'; iso639_1: 'bx' ; eng_name: 'Bod''o'                ; win_id: $1000; oem_cp:     1; win_cp:     0; mac_cp:     2;));\r\n");
    // With true, one of the three entries is written. The array bound becomes 0..0, so it counts
    // the rows written and not the entries held.
    EXPECT_EQ(d->gen_static_table(true),
              "const\r\n"
              "  iso639_conversion_table: array[0..0] of tiso639_codes = (\r\n"
              "    (iso639_2: 'brx'; iso639_1: 'bx' ; eng_name: 'Bod''o'                ; win_id: $1000; oem_cp:     1; win_cp:     0; mac_cp:     2;));\r\n");
}
