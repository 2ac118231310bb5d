// tests/base/locale_item_test.cpp
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/international.h"
#include "base/iso639.h"
#include "base/locale_item.h"
#include "base/fake_locale_backend.h"

using namespace orvid::base;
using orvid::test::TFakeLocaleBackend;

namespace {

// Each call makes a separate back end, so a test may alter its rows without affecting others. Both
// defaults are en-US unless given.
std::shared_ptr<TFakeLocaleBackend> fake(int32_t user = 0x0409, int32_t sys = 0x0409) {
    return std::make_shared<TFakeLocaleBackend>(user, sys);
}

// Returns the item after an unforced load. The result of load is dropped, so tests that care about
// it call load themselves.
std::shared_ptr<TLocaleItem> loaded(const std::shared_ptr<TFakeLocaleBackend>& b, const std::string& name,
                                    int32_t lcid) {
    auto l = std::make_shared<TLocaleItem>(b, name, lcid);
    l->load(false);
    return l;
}

}  // namespace

// The expected ids are made of two parts: bits 11..18 of the LCID moved up to bit 16, plus the
// language's rank times 0x100. For fr-CA, 0x0C0C >> 11 is 1, giving 0x10000, and rank 1 adds
// 0x100, so 0x10100. zh-CN also has 1 there, but the swap makes it 0 and leaves 0x800.
TEST(LocaleItem, SortIds) {
    // German is the user's language here, so de-DE gets the fixed 255 where its rank would have
    // given 0x200. That number lies above the 0 of en-US and below the 0x100 of fr-FR.
    auto b = fake(0x0407, 0x0409);
    struct Case { const char* name; int32_t lcid; int32_t sort; const char* why; };
    const Case cases[] = {
        {"en-US", 0x0409, 0, "English first"},
        {"fr-FR", 0x040C, 0x100, "rank 1"},
        {"fr-CA", 0x0C0C, 0x10100, "sort bits 11..18"},
        {"zh-CN", 0x0804, 0x800, "zh swaps 0 and 1"},
        {"zh-HK", 0x0C04, 0x800, "zh swaps 1 to 0"},
        {"zh-TW", 0x0404, 0x10800, "zh swaps 0 to 1"},
        {"ko-KR", 0x0412, 0xFF0000, "unranked language"},
        {"de-DE", 0x0407, 255, "the user default"},
        {"de", 0x0007, 0x200, "language-only German"},
        {"en-001", 0x1000, 0xFE0000 + 0x20000, "no primary language id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(loaded(b, c.name, c.lcid)->Getsort_id(), c.sort);
    }
}

TEST(LocaleItem, CountryCorrectionsAndFlagIds) {
    auto b = fake();
    struct Case { const char* name; int32_t lcid; const char* country; const char* lang_flag; const char* why; };
    // Clearing bit 10 turns 0x042D into the bare language 0x2D, which has a flag of its own.
    // 0x082E has bit 11 set instead, so it stays as it is, matches no language flag and takes the
    // country's.
    const Case cases[] = {
        {"en-029", 0x2409, "US", "us", "Caribbean English"},
        {"fr-029", 0x1C0C, "FR", "fr", "Caribbean French"},
        {"es-419", 0x580A, "MX", "mx", "Latin America"},
        {"en-001", 0x1000, "RU-YEV", "ru-yev", "World"},
        {"fr-CA", 0x0C0C, "CA", "ca", "two letters stay"},
        {"fr", 0x000C, "FR", "fr", "no country: primary language default"},
        {"en", 0x0009, "US", "us", "no country: primary language default"},
        {"eu-ES", 0x042D, "ES", "basque", "language flag"},
        {"dsb-DE", 0x082E, "DE", "de", "second sublanguage falls to the country"},
        {"bn-IN", 0x0445, "IN", "bd", "bit 10 cleared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto l = loaded(b, c.name, c.lcid);
        EXPECT_EQ(l->Getiso3166_country_code(), c.country);
        EXPECT_EQ(l->Getlang_flag_id(), c.lang_flag);
        // No country flag has been set on these items, so the getter must fall back to the full
        // language code, even where the country itself was corrected.
        EXPECT_EQ(l->Getcountry_flag_id(), c.name) << "no country flag id: the language code";
    }
    EXPECT_EQ(lang_default_country(128), "ZH");
    EXPECT_EQ(lang_default_country(54), "ZA");
    // A language id without a default country gives an empty text.
    EXPECT_EQ(lang_default_country(147), "");

    auto fr = loaded(b, "fr-FR", 0x040C);
    // The country flag comes first and the language flag second. An empty argument leaves that
    // flag as it was: after both calls the country flag is gb-sct and the language flag is still
    // fr-lang.
    fr->set_flags_id("", "fr-lang");
    EXPECT_EQ(fr->Getcountry_flag_id(), "fr-FR");
    EXPECT_EQ(fr->Getlang_flag_id(), "fr-lang");
    fr->set_flags_id("gb-sct", "");
    EXPECT_EQ(fr->Getcountry_flag_id(), "gb-sct");
    EXPECT_EQ(fr->Getlang_flag_id(), "fr-lang");
}

TEST(LocaleItem, LoadFromBackend) {
    auto b = fake(0x040C, 0x0409);
    // Built by hand and not through loaded(), because the next check reads the item before load
    // has run.
    auto fr = std::make_shared<TLocaleItem>(b, "", 0x040C);
    EXPECT_EQ(fr->Getduration_word(EDurationType::dt_day, false), "day") << "invariant until load";
    EXPECT_TRUE(fr->load(false));
    EXPECT_EQ(fr->Getlanguage_code(), "fr-FR") << "an empty name comes from the LCID";
    EXPECT_EQ(fr->Getlang_eng(), "French");
    EXPECT_EQ(fr->Getdisplay_loc(), "français (France)");
    // The fake answers user-language names in German even when the user is French. A mix-up of the
    // native and user columns would therefore show.
    EXPECT_EQ(fr->Getcountry_usr(), "Frankreich");
    EXPECT_EQ(fr->Getiso639_2_lang_code(), "fra");
    EXPECT_EQ(fr->Getcodepage(), 850);
    EXPECT_EQ(fr->Getmac_codepage(), 10000);
    EXPECT_EQ(fr->Getduration_word(EDurationType::dt_day, false), "jour");
    EXPECT_TRUE(fr->Getuser_default());
    // User and system default are separate flags, each compared with its own LCID: 0x040C for the
    // user, 0x0409 for the system.
    EXPECT_FALSE(fr->Getsystem_default());
    EXPECT_TRUE(fr->Getinstalled());
    EXPECT_EQ(fr->Getlocutor_native(), 79900);

    auto named = loaded(b, "fr-XX", 0x040C);
    EXPECT_EQ(named->Getlanguage_code(), "fr-XX") << "a given name is kept";

    auto bn = loaded(b, "bn-IN", 0x0445);
    // Supported and installed are independent: Bengali is known to the back end without being
    // installed.
    EXPECT_TRUE(bn->Getsupported());
    EXPECT_FALSE(bn->Getinstalled());
    auto unknown = loaded(b, "xx-YY", 0x0477);
    EXPECT_FALSE(unknown->Getsupported());
    EXPECT_EQ(unknown->Getcodepage(), 0) << "a failed query gives 0";
    // The item counts as updated even though the back end does not know the LCID, so this flag
    // says that load ran, not that data was found.
    EXPECT_TRUE(unknown->Getflags().has(ELocaleflag::lf_updated));

    // LCID 0 with an empty name gives the "Undefined" locale, filled with fixed texts.
    auto und = loaded(b, "", 0);
    EXPECT_EQ(und->Getlang_eng(), "Undefined");
    EXPECT_EQ(und->Getdisplay_loc(), "No language or country set");
    EXPECT_EQ(und->Getiso639_1_lang_code(), "un");
    EXPECT_EQ(und->Getiso639_2_lang_code(), "und");
    EXPECT_EQ(und->Getsort_id(), 1);
    EXPECT_EQ(und->Getiso3166_country_code(), "UN");
    EXPECT_EQ(und->Getlang_flag_id(), "un");
    // Compares the whole set, so a default, supported or installed flag on the undefined locale
    // would fail here.
    EXPECT_EQ(und->Getflags(), ELocaleFlags{ELocaleflag::lf_updated});
    tiso639_codes res;
    // Loading the undefined locale has the side effect of adding its entry to the dictionary that
    // get_iso639_dictionary returns, so the lookup must go there and not to a new dictionary.
    EXPECT_TRUE(get_iso639_dictionary()->lang_code("undefined", res)) << "registered with the dictionary";

    // 0x75 has no sublanguage bits, which makes it a language without a region.
    EXPECT_TRUE(loaded(b, "haw", 0x75)->Getlang_only());
    EXPECT_FALSE(fr->Getlang_only());
    // 0x1000 is the LCID shared by locales that have none of their own, so it does not count as
    // having one.
    EXPECT_FALSE(loaded(b, "x-yz", 0x1000)->Gethave_lcid());
    // The second argument asks for an exact match. 0x040C and 0x0C0C share the primary language
    // 0x0C, so they match only when it is false.
    EXPECT_TRUE(fr->lcid_match(0x0C0C, false));
    EXPECT_FALSE(fr->lcid_match(0x0C0C, true));
}

TEST(LocaleItem, ForcedReloadKeepsSortIdAndFlags) {
    auto b = fake(0x040C, 0x0409);
    auto fr = loaded(b, "fr-FR", 0x040C);
    ASSERT_EQ(fr->Getsort_id(), 255);
    // Changes the back end after the item was loaded. Index 6 must remain the fake's French row
    // for this test to mean anything.
    b->rows[6].lang_eng = "Francais";
    // An unforced load on an item already loaded still reports success, though it reads nothing
    // again.
    EXPECT_TRUE(fr->load(false));
    EXPECT_EQ(fr->Getlang_eng(), "French") << "not forced: unchanged";
    EXPECT_TRUE(fr->load(true));
    EXPECT_EQ(fr->Getlang_eng(), "Francais");
    // The sort id stays at the user default's 255 and does not fall back to the 0x100 that fr-FR
    // has otherwise.
    EXPECT_EQ(fr->Getsort_id(), 255);
    EXPECT_TRUE(fr->Getuser_default());
}

TEST(LocaleItem, SizeAndSpeedTexts) {
    auto en = loaded(fake(), "en-US", 0x0409);
    auto fr = loaded(fake(), "fr-FR", 0x040C);
    struct Case { uint64_t n; bool bits; bool speed; const char* out; };
    // Bytes step by 1024 and bits by 1000, and below the first step the number is written without
    // decimals. Tera is the largest unit, so 5 * 2^50 bytes become 5 * 1024 = 5120.00tB, and the
    // largest 64-bit value is simply a long number of tb.
    const Case cases[] = {
        {1023, false, false, "1023B"},        {1024, false, false, "1.00kB"},
        {1048576, false, false, "1.00mB"},    {(1ull << 40) * 3, false, false, "3.00tB"},
        {(1ull << 50) * 5, false, false, "5120.00tB"}, {999, true, false, "999b"},
        {1000, true, false, "1.00kb"},        {1500000, true, false, "1.50mb"},
        {2000000000000ull, true, false, "2.00tb"}, {1500000, true, true, "1.50mb/s"},
        {1536, false, true, "1.50kB/s"},      {0, true, false, "0b"},
        {UINT64_MAX, true, false, "18446744.07tb"},
    };
    // Passing the separator explicitly keeps the expected texts independent of the machine's
    // settings.
    const FormatSettings& dot = invariant_format_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.speed ? en->build_speed_string(c.n, c.bits, dot) : en->build_size_string(c.n, c.bits, dot),
                  c.out);
    }
    FormatSettings comma;
    comma.decimal_separator = ",";
    // 2048 / 1000 is 2.048, rounded to 2,05. The literal is split after \xBA because the b of
    // "bit" would otherwise be read as another hex digit.
    EXPECT_EQ(fr->build_speed_string(2048, true, comma), "2,05\xD0\xBA" "bit/s");
    EXPECT_EQ(fr->build_size_string(2048, false, comma), "2,00ko");
    // Compared with the other overload and not with a fixed text, because the separator depends on
    // the user's settings.
    EXPECT_EQ(fr->build_size_string(2048, false), fr->build_size_string(2048, false, default_format_settings()))
        << "the interface uses the user's settings";
}

TEST(LocaleItem, DurationTexts) {
    auto en = loaded(fake(), "en-US", 0x0409);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double s; const char* out; const char* why; };
    // The unit is chosen from the raw value and the rounding comes after. 60.6 is below 61, so it
    // stays in seconds and becomes 61s; 3659.6 is below 3660, so it stays in minutes, and the
    // rounded 3660 divides into 61m 0s. A year counts as 365 days: 31622400 seconds are 366 days,
    // hence 1y 1d.
    const Case cases[] = {
        {45, "45s", "seconds"},
        {60.6, "61s", "rounded below 61"},
        {61, "1m 1s", "minutes"},
        {3600, "60m 0s", "still minutes"},
        {3659.6, "61m 0s", "rounded dividend"},
        {3660, "1h 1m", "hours"},
        {90000, "1d 1h", "days"},
        {31622400, "1y 1d", "years"},
        {0.5, "0s", "half to even"},
        {1.5, "2s", "half to even"},
        {-5, "0s", "negative clamps to nothing elapsed"},
        {std::nan(""), "0s", "not a number"},
        {-inf, "0s", "minus infinity"},
        {inf, "65535y 364d", "the longest duration the text holds"},
        {1e300, "65535y 364d", "beyond 16-bit years"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(en->build_duration_string(c.s), c.out);
    }
    auto de = loaded(fake(), "de-DE", 0x0407);
    EXPECT_EQ(de->build_duration_string(3660), "1s 1m") << "German letters: s is the hour";
}

// The keys the test above leaves out, a key repeated and side by side,
// non-ASCII text around them, and braces that hold no key.
TEST(LocaleItem, FormatFillsEveryKeyOnce) {
    auto fr = loaded(fake(), "fr-FR", 0x040C);
    struct Case { const char* fmt; const char* out; };
    // A key must match exactly, including case and the closing brace. In {{lcode}} only the inner
    // part is a key, so the outer braces survive around fr-FR.
    const Case cases[] = {
        {"{iso639-1}|{win_codepage}|{mac_codepage}", "fr|1252|10000"},
        {"{lang_eng}/{country_eng}", "French/France"},
        {"{country_usr}: {display_usr}", "Frankreich: Französisch (Frankreich)"},
        {"«{lang_loc}» — {display_loc}", "«français» — français (France)"},
        {"{lcid}{lcid}{iso3166}{lcid}", "$040C$040CFR$040C"},
        {"{{lcode}}", "{fr-FR}"},
        {"{lcode", "{lcode"},
        {"{LCODE}{lcode }", "{LCODE}{lcode }"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(fr->locale_format(c.fmt), c.out);
    }
    // The LCID is written as a dollar sign and four hex digits, the code page in plain decimal.
    EXPECT_EQ(loaded(fake(), "en-US", 0x0409)->locale_format("{lcid} {codepage}"), "$0409 437");
}

TEST(LocaleItem, FormatDataStringsAndDayNames) {
    auto fr = loaded(fake(), "fr-FR", 0x040C);
    EXPECT_EQ(fr->locale_format("{lcode} {lcid}"), "fr-FR $040C");
    // A known key with an empty value disappears and leaves [], whereas an unknown key keeps its
    // braces and name. The sort order 256 is the 0x100 of French.
    EXPECT_EQ(fr->locale_format("[{country_emoji}]{iso639-2}/{iso3166} {sort_order} {codepage}{unknown}"),
              "[]fra/FR 256 850{unknown}");
    EXPECT_EQ(fr->locale_format("{lang_usr} {country_loc} {display_eng}"), "Französisch France French (France)");
    // The same LCID is decimal here, 0x040C being 1036, unlike the hex form that locale_format
    // writes.
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_lcid), "1036");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_day_charcode), "j");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_years), "années");
    // Split after \xBA for the same reason as in the speed text: b is a hex digit.
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_kilobit_per_second_code), "\xD0\xBA" "bit/s");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_petabyte_code), "Po");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_country_userlocale), "Frankreich");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_sunday_long), "dimanche");
    EXPECT_EQ(fr->data_string(EInternationalData::intldata_monday_short), "lun");
    auto en = loaded(fake(), "en-US", 0x0409);
    EXPECT_EQ(en->data_string(EInternationalData::intldata_minute_charcode), "m");
    EXPECT_EQ(en->data_string(EInternationalData::intldata_december_short), "Dec");

    struct Day { int n; const char* out; };
    // Day 0 is Monday and indexes wrap modulo 7 in both directions: -8 leaves 6, which is Sunday.
    // A plain C++ remainder would give -1.
    for (const Day& d : {Day{0, "Monday"}, Day{7, "Monday"}, Day{6, "Sunday"}, Day{-1, "Sunday"},
                         Day{-7, "Monday"}, Day{-8, "Sunday"}}) {
        SCOPED_TRACE(d.n);
        EXPECT_EQ(en->Getday_name_long(d.n), d.out);
    }
    // Months wrap modulo 13, not 12, because slot 12 exists and is empty. So 13 is January again,
    // and -2 lands on 11, December.
    EXPECT_EQ(en->Getmonth_name_long(12), "") << "no thirteenth month";
    EXPECT_EQ(en->Getmonth_name_long(13), "January");
    EXPECT_EQ(en->Getmonth_name_long(-1), "") << "-1 is the thirteenth month";
    EXPECT_EQ(en->Getmonth_name_short(-2), "Dec");
}

TEST(LocaleItem, InstanceStorage) {
    auto fr = loaded(fake(), "fr-FR", 0x040C);
    // Values are held as untyped shared pointers and looked up by type id. The caller has to cast
    // back to the type used as the key.
    std::shared_ptr<void> found;
    EXPECT_FALSE(fr->find_instance(typeid(int), found)) << "no storage yet";
    EXPECT_FALSE(fr->remove_instance(typeid(int)));
    int events = 0;
    // The callback holds references to fr and events, and both are still in scope when the
    // instance is removed below.
    fr->add_instance(typeid(int), std::make_shared<int>(7), [&](EStorageOperation, const std::shared_ptr<void>&,
                                                                 const std::shared_ptr<void>&) {
        // Events may use the locale's storage again.
        std::shared_ptr<void> again;
        // Goes back into the storage while add_instance is still running. A non-recursive lock
        // held while the event is called would hang here.
        fr->find_instance(typeid(int), again);
        ++events;
    });
    ASSERT_TRUE(fr->find_instance(typeid(int), found));
    EXPECT_EQ(*std::static_pointer_cast<int>(found), 7);
    // Checks only that an event came, since the number of events per operation is not fixed here.
    EXPECT_GE(events, 1);
    EXPECT_TRUE(fr->remove_instance(typeid(int)));
    EXPECT_FALSE(fr->find_instance(typeid(int), found));
}

TEST(LocaleItem, PhpTableItemEscapes) {
    auto b = fake();
    // The text held is fran, a backslash, a quote, then ais. Its escaped form has three
    // backslashes before the quote. Escaping the quote before the backslashes would double the
    // added one as well and give four.
    b->rows[6].lang_nat = "fran\\'ais";
    auto fr = loaded(b, "fr-FR", 0x040C);
    // The argument is the indent of the field lines in spaces. The opening and closing lines are
    // not indented.
    auto lines = fr->BuildPhpTableItem(4);
    // Opening line, 21 fields and closing line. It is fatal because the checks below index up to
    // 22.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "'fr-FR' => array (");
    EXPECT_EQ(lines[1], "    'lcid'          => 1036,");
    EXPECT_EQ(lines[2], "    'lang_code'     => 'fr-FR',");
    EXPECT_EQ(lines[7], "    'sort_id'       => 256,");
    EXPECT_EQ(lines[14], "    'lang'          => 'fran\\\\\\'ais',") << "backslash and quote both escaped";
    EXPECT_EQ(lines[17], "    'country_flag'  => 'fr-FR',");
    EXPECT_EQ(lines[19], "    'country_emoji' => '',");
    EXPECT_EQ(lines[20], "    'loc_native'    => 79900,");
    EXPECT_EQ(lines[21], "    'loc_second'    => 194200,");
    EXPECT_EQ(lines[22], "),");
}
