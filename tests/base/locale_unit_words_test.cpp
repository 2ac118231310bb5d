// tests/base/locale_unit_words_test.cpp
#include <gtest/gtest.h>

#include "base/locale_unit_words.h"

using namespace orvid::base;

TEST(LocaleUnitWords, TableOrderAndExactTexts) {
    auto t = locale_data_strings_table();
    ASSERT_EQ(t.size(), 17u);
    // The strict comparison of neighbours checks two things at once: the LCIDs ascend and none
    // occurs twice.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].lcid, t[i].lcid);
    TLocaleDataStrings fr;
    ASSERT_TRUE(find_locale_data_strings(0x040C, fr));
    // The kilo of the French bit codes is the Cyrillic U+043A, the byte code's a Latin k.
    EXPECT_EQ(fr.size_bits[1], "\xD0\xBA" "bit");
    // The literal is split after \xBA because a hex escape swallows each hex digit that follows.
    // The b of "bit" is one, so an unsplit literal would no longer hold the byte BA.
    EXPECT_EQ(fr.bits_per_sec[1], "\xD0\xBA" "bit/s");
    EXPECT_EQ(fr.bytes_per_sec[1], "\xD0\xBA" "o/s");
    EXPECT_EQ(fr.size_bytes[1], "ko");
    EXPECT_EQ(fr.durations_many[5], "années");
    TLocaleDataStrings es;
    ASSERT_TRUE(find_locale_data_strings(0x040A, es));
    EXPECT_EQ(es.durations_many[3], "dias") << "the plural of day has no accent";
    EXPECT_EQ(es.durations_one[3], "día");
    TLocaleDataStrings ru;
    ASSERT_TRUE(find_locale_data_strings(0x0419, ru));
    EXPECT_EQ(ru.bytes_per_sec[2], "Мб/с");
    TLocaleDataStrings he;
    ASSERT_TRUE(find_locale_data_strings(0x040D, he));
    EXPECT_EQ(he.size_bytes[1], "KB");
    EXPECT_EQ(he.size_bits[1], "kbit");
}

TEST(LocaleUnitWords, LookupByMask) {
    struct Case { int32_t lcid; bool found; int32_t entry; const char* why; };
    // An exact LCID must win before the mask is tried: 0x0804 & 0x4FF is 0x0004, which has no
    // entry, yet zh-CN is found. Masking 0x0C0C gives 0x040C, a hit, while 0x080C gives 0x000C, a
    // miss.
    const Case cases[] = {
        {0x040C, true, 0x040C, "exact entry"},
        {0x0C0C, true, 0x040C, "fr-CA through the 0x4FF mask"},
        {0x0C07, true, 0x0407, "de-AT"},
        {0x0C0A, true, 0x040A, "es-ES modern sort"},
        {0x0C04, true, 0x0404, "zh-HK takes zh-TW"},
        {0x1404, true, 0x0404, "zh-MO takes zh-TW"},
        {0x10407, true, 0x0407, "de-DE phonebook sort"},
        {0x0804, true, 0x0804, "zh-CN has its own entry"},
        {0x080C, false, 1033, "fr-BE: odd sublanguage bit"},
        {0x0807, false, 1033, "de-CH"},
        {0x080A, false, 1033, "es-MX"},
        {0x0816, false, 1033, "pt-PT"},
        {0x1004, false, 1033, "zh-SG"},
        {0x0809, false, 1033, "en-GB"},
        {0x000C, false, 1033, "language-only fr"},
        {0, false, 1033, "no LCID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TLocaleDataStrings d;
        // The result starts with values no lookup produces, so a field left untouched shows up. On
        // a miss the function must still overwrite them, with LCID 1033 and its words.
        d.lcid = -5;
        d.durations_one[0] = "stale";
        EXPECT_EQ(find_locale_data_strings(c.lcid, d), c.found);
        EXPECT_EQ(d.lcid, c.entry);
        if (!c.found) {
            EXPECT_EQ(d.durations_one[0], "second") << "invariant words written";
        }
    }
}
