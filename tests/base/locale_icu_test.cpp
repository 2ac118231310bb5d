// tests/base/locale_icu_test.cpp
// The ICU back end answers from ICU's own CLDR data, never from the locales
// installed on the machine; the user and system defaults come from the
// environment given here.
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "base/iso639.h"
#include "support/temp_dir.h"

using namespace orvid::base;
using C = EIntlSearchCriteria;

namespace {

TLocaleEnvironment french_user(const std::string& system_file) {
    TLocaleEnvironment env;
    env.lang = "fr_FR.UTF-8";
    env.system_locale_file = system_file;
    return env;
}

std::string code_of(const ILocalePtr& l) { return l ? l->Getlanguage_code() : "<none>"; }

}  // namespace

TEST(IcuLocales, PosixValuesToTags) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {{"fr_FR.UTF-8", "fr-FR"}, {"de_DE@euro", "de-DE"}, {"C", ""},
                          {"POSIX", ""},            {"C.UTF-8", ""},         {"", ""},
                          {"pt_BR", "pt-BR"},       {" en_US.ISO-8859-1 ", "en-US"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(posix_locale_to_tag(c.in), c.out);
    }
}

TEST(IcuLocales, UserDefaultFromLang) {
    // The process environment, as the program reads it at start.
    const char* keep[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> saved;
    for (const char* k : keep)
        if (const char* v = std::getenv(k)) saved[k] = v;
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "fr_FR.UTF-8", 1);
    TLocaleEnvironment env = TLocaleEnvironment::from_process();
    for (const char* k : keep) unsetenv(k);
    for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);

    orvid::test::TempDir dir;
    env.system_locale_file = dir.file("absent");
    release_international();
    set_locale_backend(new_icu_locale_backend(env));
    auto intl = get_international();
    auto user = intl->Getuser_default();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Getlanguage_code(), "fr-FR");
    EXPECT_EQ(user->Getlang_eng(), "French");
    EXPECT_EQ(user->Getwindows_lcid(), 0x040C);
    EXPECT_EQ(user->Getsort_id(), 255);
    EXPECT_EQ(user->Getduration_word(EDurationType::dt_year, true), "années");
    EXPECT_EQ(code_of(intl->Getsystem_default()), "en-US") << "no system locale file";
    // Only one locale carries the user's LCID.
    int users = 0;
    for (const auto& l : intl->GetAsArray()) users += l->Getuser_default();
    EXPECT_EQ(users, 1);

    // Before any translation is applied the program is not localised, and the
    // pass-through translator's locale is the user's.
    ILocalePtr software;
    EXPECT_FALSE(get_software_locale(software));
    EXPECT_EQ(software, user);
    set_locale_backend(nullptr);
    release_international();
}

TEST(IcuLocales, SystemDefaultAndLanguageOrder) {
    orvid::test::TempDir dir;
    orvid::test::write_file(dir.file("locale"), "# set by the installer\nLANG=\"de_DE.UTF-8\"\n");
    TLocaleEnvironment env;
    env.lc_all = "C";  // the first variable set decides: no user locale
    env.lang = "fr_FR.UTF-8";
    env.system_locale_file = dir.file("locale");
    auto intl = new_international(new_icu_locale_backend(env));
    EXPECT_EQ(code_of(intl->Getsystem_default()), "de-DE");
    EXPECT_EQ(code_of(intl->Getuser_default()), "de-DE") << "the system default stands in";
    // Without a user locale, names "in the user's language" are English.
    ILocalePtr fr;
    ASSERT_TRUE(intl->find_lang("fr-FR", fr));
    EXPECT_EQ(fr->Getlang_usr(), "French");

    env = french_user(dir.file("locale"));
    env.lc_messages = "de_DE.UTF-8";
    intl = new_international(new_icu_locale_backend(env));
    EXPECT_EQ(code_of(intl->Getuser_default()), "de-DE") << "LC_MESSAGES before LANG";

    // Names the catalogue cannot list fall back: the user's to the system's,
    // the system's to en-US.
    orvid::test::write_file(dir.file("locale"), "LANG=xx_YY.UTF-8\n");
    env = TLocaleEnvironment{};
    env.lang = "qq_QQ";
    env.system_locale_file = dir.file("locale");
    intl = new_international(new_icu_locale_backend(env));
    EXPECT_EQ(code_of(intl->Getsystem_default()), "en-US");
    EXPECT_EQ(code_of(intl->Getuser_default()), "en-US");
}

TEST(IcuLocales, CatalogueFromCldr) {
    orvid::test::TempDir dir;
    auto intl = new_international(new_icu_locale_backend(french_user(dir.file("absent"))));

    // Every language of the built-in table that ICU has data for is listed.
    std::set<std::string> icu_languages;
    for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
        char lang[ULOC_LANG_CAPACITY];
        UErrorCode st = U_ZERO_ERROR;
        uloc_getLanguage(uloc_getAvailable(i), lang, sizeof lang, &st);
        if (U_SUCCESS(st)) icu_languages.insert(lang);
    }
    int known = 0;
    for (const auto& row : iso639_conversion_table()) {
        if (!icu_languages.count(row.iso639_1)) continue;
        ++known;
        ILocalePtr l;
        EXPECT_TRUE(intl->find(row.iso639_1, l, {C::sc_iso639_1})) << row.iso639_1;
        // "bra" is the table's own tag for Brazilian Portuguese, not an ISO code.
        if (row.iso639_2 != "bra") {
            EXPECT_TRUE(intl->find(row.iso639_2, l, {C::sc_iso639_2})) << row.iso639_2;
        }
    }
    EXPECT_GE(known, 100) << "ICU knows most of the table's languages";

    struct Case { const char* name; int32_t lcid; const char* lang_eng; const char* country; const char* why; };
    const Case cases[] = {
        {"fr", 0x000C, "French", "FR", "language-only locale"},
        {"fr-CA", 0x0C0C, "French", "CA", "regional locale"},
        {"zh-CN", 0x0804, "Chinese", "CN", "implied script dropped from the name"},
        {"zh-TW", 0x0404, "Chinese", "TW", "implied script dropped from the name"},
        {"sr-Latn-RS", 0x241A, "Serbian", "RS", "a script that is not implied stays"},
        {"es-419", 0x580A, "Spanish", "MX", "region 419 corrected"},
        {"en-001", 0x1000, "English", "RU-YEV", "no LCID of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ILocalePtr l;
        ASSERT_TRUE(intl->find_lang(c.name, l)) << c.name;
        EXPECT_EQ(l->Getwindows_lcid(), c.lcid);
        EXPECT_EQ(l->Getlang_eng(), c.lang_eng);
        EXPECT_EQ(l->Getiso3166_country_code(), c.country);
    }
    ILocalePtr de;
    ASSERT_TRUE(intl->find("1031", de, {C::sc_lcid}));
    EXPECT_EQ(de->Getlang_usr(), "allemand") << "names in the user's language";
    EXPECT_EQ(de->Getlang_loc(), "Deutsch");
    EXPECT_EQ(de->Getcountry_eng(), "Germany");
    EXPECT_EQ(de->Getiso639_2_lang_code(), "deu");
    EXPECT_EQ(de->Getday_name_long(0), "Montag");
    EXPECT_EQ(de->Getday_name_long(6), "Sonntag");
    EXPECT_EQ(de->Getmonth_name_long(0), "Januar");
    EXPECT_EQ(de->Getmonth_name_long(12), "");
    EXPECT_EQ(de->Getcodepage(), 850);
    EXPECT_EQ(de->Getwin_codepage(), 1252);
    EXPECT_TRUE(de->Getinstalled());

    // The pass-through translator answers the user default.
    ILocalePtr l;
    EXPECT_FALSE(intl->find("en-US", l, EIntlSearchCriterias::from_raw(236)));
    EXPECT_FALSE(intl->software_is_localised(l));
}
