// tests/l10n/translation_sources_test.cpp
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_sources.h"
#include "l10n_fixtures.h"

namespace orvid::l10n {
namespace {

// A code the look-up does not know is a non-fatal failure that names the code, and the caller goes
// on with l, which starts out null.
base::ILocalePtr locale_of(const std::string& code) {
    base::ILocalePtr l;
    EXPECT_TRUE(base::get_international()->find_lang(code, l)) << code;
    return l;
}

// Timestamp and counts keep their defaults here; tests that need them set them on the returned
// value.
TTranslationAvailable entry(ETranslationSource source, base::ILocalePtr lang, std::string channel = {}) {
    TTranslationAvailable a;
    a.source = source;
    a.lang = std::move(lang);
    a.channel = std::move(channel);
    return a;
}

TEST(TranslationAvailable, KeysWeightsAndPublicness) {
    auto fr = locale_of("fr-FR");
    // The weight is a source tier in the high bits plus the locale's sort id, so the cases below
    // differ in the tier alone for one locale.
    const uint32_t sort = uint32_t(fr->Getsort_id());
    struct Case {
        TTranslationAvailable a;
        const char* key;
        bool is_public;
        uint32_t weight;
        const char* why;
    };
    // For fr-FR the tiers are 0x30000 for built in, 0x20000 for local files, 0x10000 for the
    // public channel and 0 for a private one. Without a locale 0xF000 takes the place of the sort
    // id and the key is empty; a source outside the known ones gets 0x40000 and a key without the
    // "|" part.
    const Case cases[] = {
        {entry(txsrc_resource, fr), "fr-FR|resource", true, 0x30000 + sort, "built in"},
        {entry(txsrc_local_file, fr, "local"), "fr-FR|local", true, 0x20000 + sort, "local files"},
        {entry(txsrc_online, fr, "public"), "fr-FR|public", true, 0x10000 + sort, "public channel"},
        {entry(txsrc_online, fr), "fr-FR|public", true, 0x10000 + sort, "an empty channel is public too"},
        {entry(txsrc_online, fr, "zoe"), "fr-FR|zoe", false, sort, "a translator's private channel"},
        {entry(txsrc_local_file, nullptr), "", true, 0x20000 + 0xF000, "no locale"},
        {entry(ETranslationSource(7), fr), "fr-FR", true, 0x40000 + sort, "unknown source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.a.key(), c.key);
        EXPECT_EQ(c.a.is_public(), c.is_public);
        EXPECT_EQ(c.a.sort_weight(), c.weight);
    }
    EXPECT_EQ(translation_source_name(txsrc_resource), "resource");
    EXPECT_EQ(translation_source_name(txsrc_local_file), "local file");
    EXPECT_EQ(translation_source_name(txsrc_online), "online");
    EXPECT_EQ(translation_source_name(ETranslationSource(9)), "");
}

TEST(TranslationAvailable, Completion) {
    struct Case {
        int32_t tx, orig;
        float expected;
    };
    // The share is clamped to 0..1: 5 of 4 gives 1.0 and -2 of 4 gives 0.0. With no originals, 3
    // of 0 gives 0.0 instead of a division by zero.
    const Case cases[] = {{1, 4, 0.25f}, {5, 4, 1.0f}, {-2, 4, 0.0f}, {3, 0, 0.0f}};
    for (const auto& c : cases) {
        auto a = entry(txsrc_online, nullptr);
        a.tx_count = c.tx;
        a.or_count = c.orig;
        EXPECT_FLOAT_EQ(a.completion(), c.expected) << c.tx << "/" << c.orig;
    }
}

TEST(TranslationAvailable, CompareWithinOneMillisecond) {
    auto fr = locale_of("fr-FR"), de = locale_of("de-DE");
    // Timestamps count days, and a day has 86,400,000 milliseconds. Near 45000 a double still
    // resolves far less than a millisecond, so an offset of 0.4 ms is not rounded away.
    constexpr double ms = 1.0 / 86400000.0;
    auto a = entry(txsrc_local_file, fr);
    a.timestamp = 45000.25;
    struct Case {
        base::ILocalePtr lang;
        ETranslationSource source;
        double timestamp;
        bool include_source;
        ETranslationComparisonResult r;
        const char* why;
    };
    // The result tells how the argument stands to a: a timestamp 5 ms before a's gives txc_older.
    // A differing locale, or a differing source when sources are included, gives txc_different
    // even at equal times.
    const Case cases[] = {
        {fr, txsrc_local_file, 45000.25 + 0.4 * ms, true, txc_same, "less than a millisecond apart"},
        {fr, txsrc_online, 45000.25 - 5 * ms, false, txc_older, "earlier, sources ignored"},
        {fr, txsrc_local_file, 45001.0, true, txc_newer, "a day later"},
        {fr, txsrc_online, 45000.25, true, txc_different, "sources compared"},
        {de, txsrc_local_file, 45000.25, false, txc_different, "another locale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto b = entry(c.source, c.lang);
        b.timestamp = c.timestamp;
        EXPECT_EQ(a.compare(b, c.include_source), c.r);
    }
}

// The dates of descriptions follow the user's LC_TIME; the test fixes it.
class DescriptionTest : public ::testing::Test {
protected:
    // LC_ALL overrides LC_TIME, so setting it alone fixes the date format. The old value must be
    // copied first, as setenv may invalidate the pointer getenv returned.
    void SetUp() override {
        if (const char* v = std::getenv("LC_ALL")) saved_lc_all_ = v;
        setenv("LC_ALL", "C", 1);
    }
    void TearDown() override {
        // An LC_ALL that was unset is unset again, not left as an empty variable.
        if (saved_lc_all_) setenv("LC_ALL", saved_lc_all_->c_str(), 1);
        else unsetenv("LC_ALL");
        base::set_translator(saved_);
    }
    // Empty optional means the variable was not set at all, which differs from being set to an
    // empty text.
    std::optional<std::string> saved_lc_all_;
    // Read when the fixture is built, hence before a test body can apply a translation of its own.
    std::shared_ptr<base::ITranslator> saved_ = base::get_translator();
};

TEST_F(DescriptionTest, TextsBySource) {
    auto fr = locale_of("fr-FR");
    const std::string lang = fr->Getlang_usr(), country = fr->Getcountry_usr();
    auto with = [&](ETranslationSource s, std::string channel, int32_t tx, int32_t orig) {
        auto a = entry(s, fr, std::move(channel));
        a.timestamp = 45000.5;  // 2023-03-15 12:00
        a.tx_count = tx;
        a.or_count = orig;
        return a;
    };
    struct Case {
        TTranslationAvailable a;
        std::string text;
    };
    // Built-in, local and public entries show the country, the date and the completion, such as 1
    // of 3 as 33.3%. A private channel shows neither country nor completion but adds the time of
    // day. An unknown source or a missing locale gives an empty text.
    const Case cases[] = {
        {with(txsrc_resource, "", 1, 3), lang + "," + country + " (internal) - 03/15/23 - 33.3%"},
        {with(txsrc_local_file, "local", 3, 3), lang + "," + country + " (local) - 03/15/23 - 100.0%"},
        {with(txsrc_online, "public", 0, 0), lang + "," + country + " (public) - 03/15/23 - 0.0%"},
        {with(txsrc_online, "zoë", 1, 2), lang + " (zoë) - 03/15/23 12:00"},
        {with(ETranslationSource(5), "", 1, 2), ""},
        {entry(txsrc_local_file, nullptr), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a.description(), c.text);

    // The format text goes through the process-wide translator.
    auto store = new_naked_original_provider();
    // The look-up goes by the text, so this original has to equal the format that description()
    // translates, character for character.
    auto o = TOriginalItem::CreateFromValue(
        TOriginalValue::from(base::TValue::from_string("%s,%s (local) - %s - %.1f%%")), {}, 1);
    store->TryAdd(o);
    // The translation is German while the described entry stays French: the wording comes from the
    // active translator, the language and country names from the entry.
    auto tx = TTranslation::Create(store, locale_of("de-DE"), txsrc_local_file);
    tx->Init(locale_of("de-DE"), "S");
    auto e = o->ensure_translation(tx);
    e->Setas_array({"%s/%s (lokal) \xE2\x80\x93 %s \xE2\x80\x93 %.1f %%"});
    // Revision 1 matches the original's, without which the entry would not count as translated.
    e->Setrevision(1);
    // Replaces the process-wide translator, which TearDown puts back.
    tx->Apply();
    EXPECT_EQ(with(txsrc_local_file, "local", 1, 4).description(),
              lang + "/" + country + " (lokal) \xE2\x80\x93 03/15/23 \xE2\x80\x93 25.0 %");
}

// The slot is process-wide, so the first expectation holds only if earlier tests in the same
// process cleared it.
TEST(TranslationParserSlot, StoredAndCleared) {
    ITranslationParserPtr p;
    EXPECT_FALSE(get_translation_parser(p)) << "nothing is stored before the engine loads";
    EXPECT_EQ(p, nullptr);
    auto parser = std::make_shared<testing::KeyOnlyParser>("k");
    set_translation_parser(parser);
    EXPECT_TRUE(get_translation_parser(p));
    EXPECT_EQ(p, parser);
    // Clearing it also leaves the slot empty for the tests that run after this one.
    set_translation_parser(nullptr);
    EXPECT_FALSE(get_translation_parser(p));
    EXPECT_EQ(p, nullptr);
}

}  // namespace
}  // namespace orvid::l10n
