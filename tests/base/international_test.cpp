// tests/base/international_test.cpp
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "base/iso639.h"
#include "base/fake_locale_backend.h"

using namespace orvid::base;
using orvid::test::TFakeLocaleBackend;
using C = EIntlSearchCriteria;

namespace {

// Builds a catalogue straight on its own fake back end, without going through set_locale_backend.
// The arguments are the LCIDs reported as user and system default: 0x0409 is en-US, and 0 stands
// for no default.
IInternationalPtr catalogue(int32_t user = 0x0409, int32_t sys = 0x0409) {
    return new_international(std::make_shared<TFakeLocaleBackend>(user, sys));
}

std::string code_of(const ILocalePtr& l) { return l ? l->Getlanguage_code() : "<none>"; }

// Each test starts without a process-wide catalogue or dictionary.
class InternationalTest : public ::testing::Test {
protected:
    void SetUp() override { release_international(); }
    // Runs even after a failed ASSERT. The log sink has to go because a test may have installed
    // one that refers to a vector of its own, which no longer exists by now.
    void TearDown() override {
        set_international_log_sink(nullptr);
        set_locale_backend(nullptr);
        release_international();
    }
};

}  // namespace

TEST_F(InternationalTest, FindCases) {
    // The user default is de-DE and the system default en-US, so "user" and "system" give
    // different answers and the user-language names are the German ones, such as Schweiz.
    auto intl = catalogue(0x0407, 0x0409);
    const EIntlSearchCriterias all;
    // The rows with this set find a language by its German or English name, yet miss the key
    // "en-US".
    const EIntlSearchCriterias names = EIntlSearchCriterias::from_raw(236);
    struct Case { const char* text; EIntlSearchCriterias crit; const char* found; const char* why; };
    // 1036 and $40C are the same LCID, 0x040C, written in decimal and hexadecimal. Several rows
    // fix which of many matches wins: "fre" fits each French locale, and fr with 0x000C has the
    // smallest LCID.
    const Case cases[] = {
        {"1036", {C::sc_lcid}, "fr-FR", "decimal LCID"},
        {"$40C", {C::sc_lcid}, "fr-FR", "hexadecimal LCID"},
        {"$0C0C", {C::sc_lcid, C::sc_strict}, "fr-CA", "exact LCID"},
        {"fre", {C::sc_iso639_2}, "fr", "bibliographic code, smallest LCID"},
        {"chi", {C::sc_iso639_2}, "zh-CN", "zh-CN wins although zh-TW comes first"},
        {"zho", {C::sc_iso639_2}, "zh-CN", "terminology code"},
        {"fr-FR", {C::sc_lang_code}, "fr-FR", "catalogue key"},
        {"fr_FR", {C::sc_lang_code}, "fr-FR", "underscore key"},
        {"FR-fr", {C::sc_lang_code}, "fr-FR", "lower-cased comparison"},
        {"FR-fr", {C::sc_lang_code, C::sc_strict}, "<none>", "strict: exact keys only"},
        {"fr-XX", {C::sc_lang_code}, "fr", "language-only prefix"},
        {"(en-US)", all, "en-US", "parentheses separate words"},
        {"", all, "<none>", "empty text"},
        {"  \t ", all, "<none>", "only separators"},
        {"user", {C::sc_iso3166}, "de-DE", "user default under any criteria"},
        {"SYSTEM", {C::sc_iso3166}, "en-US", "system default under any criteria"},
        {"en-US", names, "<none>", "no test applies to a five-letter code"},
        {"Switzerland", {C::sc_country_eng}, "it-CH", "the last English-country match stays"},
        {"Schweiz", all, "fr-CH", "the first user-language country"},
        {"Suisse", {C::sc_country_loc}, "fr-CH", "native country"},
        {"Französisch", names, "fr", "user-language name"},
        {"FRANÇAIS", {C::sc_lang_loc}, "fr", "native name, lower-cased beyond ASCII"},
        {"german", names, "de", "English name"},
        {"CH", {C::sc_iso3166}, "fr-CH", "country code"},
        {"ch", {C::sc_iso639_1}, "<none>", "no such language code"},
        {"KR", all, "ko-KR", "language code misses, country code hits"},
        {"zz xx fr", {C::sc_iso639_1}, "fr", "later words are tried"},
        {"fr", {C::sc_strict}, "fr", "strict alone searches by every test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + ": " + c.why);
        // Starts with a real locale, so a search that finds nothing must actively reset it to
        // null; the last check ties the result to that.
        ILocalePtr rec = intl->Getuser_default();
        bool ok = intl->find(c.text, rec, c.crit);
        EXPECT_EQ(code_of(rec), c.found);
        EXPECT_EQ(ok, rec != nullptr);
    }
}

TEST_F(InternationalTest, LcidAndLanguageLookups) {
    auto intl = catalogue();
    EXPECT_EQ(code_of(intl->Getlocales(0x0C0C)), "fr-CA");
    // An unknown LCID gives a record whose LCID is 0, not null, so the result can be used without
    // a check.
    EXPECT_EQ(intl->Getlocales(0x0C1C)->Getwindows_lcid(), 0) << "unknown LCID: the undefined locale";
    ILocalePtr rec;
    // The low ten bits of an LCID's language part name the primary language: 0x080C reduces to
    // 0x000C, which is fr. The last argument asks for strict matching, which rules this step out.
    EXPECT_TRUE(intl->find_lcid(0x080C, rec, false));
    EXPECT_EQ(code_of(rec), "fr") << "fr-BE is absent: the language-only locale";
    EXPECT_FALSE(intl->find_lcid(0x080C, rec, true));
    EXPECT_EQ(rec, nullptr);
    EXPECT_TRUE(intl->find_lcid(0, rec, true));
    EXPECT_EQ(code_of(rec), "en-US") << "0 is the user default";
    EXPECT_TRUE(intl->find_lang("de_CH", rec));
    EXPECT_FALSE(intl->find_lang("de-ch", rec)) << "keys are case-sensitive";
    EXPECT_EQ(rec, nullptr);
}

TEST_F(InternationalTest, SortedArrayWithGermanUser) {
    auto intl = catalogue(0x0407, 0x0409);
    // A limit of 0 means no limit, and true adds the undefined locale; hence one element more than
    // the catalogue counts.
    auto v = intl->sorted_array(0, true);
    ASSERT_EQ(v.size(), static_cast<size_t>(intl->Getcount()) + 1);
    struct Want { int32_t sort; int32_t lcid; };
    // English shares sort id 0, the undefined locale has 1 and the user default 255; French
    // follows at 0x100 and the remaining German at 0x200. Within one id the smaller LCID stands
    // first, as with 0x0009 before 0x0409.
    const Want want[] = {{0, 0x0009}, {0, 0x0409}, {1, 0}, {255, 0x0407},
                         {0x100, 0x000C}, {0x100, 0x040C}, {0x200, 0x0007}};
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i]->Getsort_id(), want[i].sort);
        EXPECT_EQ(v[i]->Getwindows_lcid(), want[i].lcid);
    }
    // Locales of one language share a sort id, so neighbours may be equal and only a decrease is
    // an error.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i - 1]->Getsort_id(), v[i]->Getsort_id());

    auto has = [](const std::vector<ILocalePtr>& a, int32_t lcid) {
        for (const auto& l : a)
            if (l->Getwindows_lcid() == lcid) return true;
        return false;
    };
    // The limit 2047 is 0x07FF. LCIDs 0x0804 (2052) and 0x0816 (2070) lie above it and are kept
    // all the same, while 0x0C0C is cut.
    auto upto2047 = intl->sorted_array(2047, false);
    EXPECT_TRUE(has(upto2047, 0x0804));
    EXPECT_TRUE(has(upto2047, 0x0816));
    EXPECT_TRUE(has(upto2047, 0x0445));
    EXPECT_FALSE(has(upto2047, 0x0C0C));
    EXPECT_FALSE(has(upto2047, 0));
    for (const auto& l : upto2047) {
        int32_t lcid = l->Getwindows_lcid();
        EXPECT_TRUE(lcid <= 0x07FF || lcid == 0x0804 || lcid == 0x0816) << lcid;
    }
    // With the lower limit 1027, which is 0x0403, the two exceptions no longer apply. LCID 0x0404
    // is the first value beyond it and must be missing.
    auto upto1027 = intl->sorted_array(1027, false);
    EXPECT_FALSE(has(upto1027, 0x0804));
    EXPECT_FALSE(has(upto1027, 0x0816));
    EXPECT_TRUE(has(upto1027, 0x0009));
    EXPECT_TRUE(has(upto1027, 0x000C));
    EXPECT_FALSE(has(upto1027, 0x0404));
}

TEST_F(InternationalTest, SelectLocalesKeepsTheFirstEntry) {
    auto intl = catalogue();
    auto first = intl->GetAsArray().front();
    ASSERT_EQ(code_of(first), "en");
    for (bool include_default : {false, true}) {
        // Selecting everything must give the full count with either flag, so the default is
        // neither lost nor listed twice.
        auto all = intl->select_locales(EIntlSelectCriteria::select_all, include_default);
        EXPECT_EQ(all.size(), static_cast<size_t>(intl->Getcount()));
        EXPECT_NE(std::find(all.begin(), all.end(), first), all.end());
    }
    std::vector<std::string> langs;
    for (const auto& l : intl->select_locales(EIntlSelectCriteria::select_distinct_lang, false))
        langs.push_back(code_of(l));
    // The order is not by LCID: fr with 0x000C stands before de with 0x0007.
    EXPECT_EQ(langs, (std::vector<std::string>{"en", "fr", "de"}));
}

TEST_F(InternationalTest, AddLocaleRules) {
    auto intl = catalogue();
    std::vector<std::string> log;
    set_international_log_sink([&](const std::string& line) { log.push_back(line); });
    const int count = intl->Getcount();
    // Keeps the record itself, so that the check after the refused add can show that the same
    // object is still in place.
    auto fr = intl->Getlocales(0x040C);

    EXPECT_FALSE(intl->add_locale("fr-FR", 0x040C)) << "already listed";
    // The name is trimmed and 0x000C plus 0x0400 gives 0x040C, which is the entry already listed.
    // An exact duplicate is refused without a log line.
    EXPECT_FALSE(intl->add_locale(" fr-FR ", 0x000C)) << "trimmed, 0x400 added: the same locale";
    EXPECT_TRUE(log.empty());

    // A conflict is refused too, but logged with the name and the LCID already held. The old entry
    // stays and 0x080C remains unknown.
    EXPECT_FALSE(intl->add_locale("fr-FR", 0x080C)) << "same name, other LCID: skipped";
    // ASSERT, because log[0] is read in the next lines.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("fr-FR"), std::string::npos);
    EXPECT_NE(log[0].find("$040C"), std::string::npos);
    EXPECT_EQ(intl->Getlocales(0x040C), fr);
    EXPECT_EQ(intl->Getlocales(0x080C)->Getwindows_lcid(), 0);

    EXPECT_TRUE(intl->add_locale("zh-Hans", 0x0004));
    ILocalePtr rec;
    ASSERT_TRUE(intl->find_lang("zh-Hans", rec));
    // The same rule as above: 0x0004 lacks a sublanguage, so 0x0400 is added. The new locale can
    // be found under both the hyphen and the underscore spelling.
    EXPECT_EQ(rec->Getwindows_lcid(), 0x0404);
    EXPECT_TRUE(intl->find_lang("zh_Hans", rec));

    EXPECT_FALSE(intl->add_winlcid(0x040C)) << "found by exact LCID";
    EXPECT_FALSE(intl->add_winlcid(0x7777)) << "an LCID without a name is not listed";
    // Of all the calls above only zh-Hans was added, so the count grows by exactly one.
    EXPECT_EQ(intl->Getcount(), count + 1);
}

TEST_F(InternationalTest, FallbackEnumerationByLcid) {
    auto b = std::make_shared<TFakeLocaleBackend>(0x0407, 0x0409);
    // Makes the enumeration by name fail, so the catalogue has to be filled by going through
    // LCIDs.
    b->enum_names_works = false;
    auto intl = new_international(b);
    // Names are asked of the back end for the LCID reduced to its language.
    for (const auto& l : intl->GetAsArray()) EXPECT_TRUE(l->Getlang_only()) << code_of(l);
    EXPECT_EQ(code_of(intl->Getlocales(0x000C)), "fr");
    // This path lists only language-only locales, so the system default 0x0409 is itself met by
    // its language, 0x0009.
    EXPECT_EQ(code_of(intl->Getuser_default()), "en") << "no LCID matches de-DE: the system default";
}

TEST_F(InternationalTest, DefaultsFallBack) {
    {
        // The user default is missing here and the system default is fr-FR, so the first must
        // borrow from the second.
        auto intl = catalogue(0, 0x040C);
        EXPECT_EQ(code_of(intl->Getuser_default()), "fr-FR") << "the system default stands in";
        EXPECT_EQ(code_of(intl->Getsystem_default()), "fr-FR");
        ILocalePtr rec;
        EXPECT_TRUE(intl->find("system", rec, {}));
    }
    {
        auto intl = catalogue(0, 0);
        EXPECT_EQ(code_of(intl->Getuser_default()), "en-US") << "LCID 1033 for both";
        // Compares the pointers: both defaults are the same record, not two equal ones.
        EXPECT_EQ(intl->Getsystem_default(), intl->Getuser_default());
    }
    {
        auto b = std::make_shared<TFakeLocaleBackend>(0, 0);
        b->rows.resize(1);  // "en" only: 1033 finds the language-only English
        auto intl = new_international(b);
        EXPECT_EQ(code_of(intl->Getuser_default()), "en");
    }
    {
        auto b = std::make_shared<TFakeLocaleBackend>(0, 0);
        // The English locales are the first five rows, so erasing them removes the last fallback
        // and the constructor has to give up.
        b->rows.erase(b->rows.begin(), b->rows.begin() + 5);  // no English at all
        EXPECT_THROW(
            {
                try {
                    new_international(b);
                } catch (const EInternationalError& e) {
                    EXPECT_STREQ(e.what(),
                                 "There is no user/system default locale, and English locale is not available");
                    // EXPECT_THROW only sees the type, so the message is checked inside and the
                    // exception passed on to it.
                    throw;
                }
            },
            EInternationalError);
    }
}

TEST_F(InternationalTest, FailedFirstFillIsRetried) {
    auto b = std::make_shared<TFakeLocaleBackend>(0, 0);
    // A copy taken before the erase, so that the full list can be put back for the retry.
    auto rows = b->rows;
    b->rows.erase(b->rows.begin(), b->rows.begin() + 5);
    set_locale_backend(b);
    EXPECT_THROW(get_international(), EInternationalError);
    // The installed back end is this same object, so changing its rows is enough; no second
    // set_locale_backend is needed.
    b->rows = rows;
    auto intl = get_international();
    // A full count shows that nothing of the failed attempt was kept, neither a partial list nor
    // the error.
    EXPECT_EQ(intl->Getcount(), static_cast<int>(rows.size())) << "filled completely on the retry";
    EXPECT_EQ(get_international(), intl) << "the same catalogue afterwards";
    EXPECT_EQ(code_of(intl->Getuser_default()), "en-US");
    ILocalePtr l;
    EXPECT_TRUE(find_locale_by_lcid(0x0C0C, l));
    EXPECT_EQ(code_of(l), "fr-CA");
}

namespace {

// A translator of another language, as the translation system installs.
class TGermanTranslator : public ITranslator {
public:
    explicit TGermanTranslator(ILocalePtr l) : locale_(std::move(l)) {}
    std::string Getlocal_path() override { return {}; }
    ILocalePtr Getsoftware_locale() override { return locale_; }
    // Never translates and leaves the text alone; the tests only need the locale this translator
    // reports.
    bool have_translation(std::string&) override { return false; }
    bool have_formated_translation(std::string&, std::span<const TVarRec>) override { return false; }

private:
    ILocalePtr locale_;
};

}  // namespace

TEST_F(InternationalTest, SoftwareLocaleThroughTheTranslator) {
    set_locale_backend(std::make_shared<TFakeLocaleBackend>(0x0407, 0x0409));
    // The translator is process-wide and TearDown does not restore it, so the old one is kept here
    // and put back at the end of the test.
    auto before = get_translator();
    ILocalePtr l;
    // False does not mean that no locale was delivered: l is still set, and the next line relies
    // on it.
    EXPECT_FALSE(get_software_locale(l)) << "the pass-through translator is installed";
    EXPECT_EQ(code_of(l), "de-DE") << "its locale is the catalogue's user default";
    EXPECT_FALSE(get_international()->software_is_localised(l));
    EXPECT_EQ(code_of(l), "de-DE");
    EXPECT_EQ(code_of(get_international()->Getsoftware_locale()), "de-DE");

    ILocalePtr fr;
    ASSERT_TRUE(get_international()->find_lang("fr-FR", fr));
    // The locale comes from the constructor argument, here fr-FR, whatever the class is called.
    // The catalogue must now report the software as localised and hand back this very record.
    set_translator(std::make_shared<TGermanTranslator>(fr));
    EXPECT_TRUE(get_international()->software_is_localised(l));
    EXPECT_EQ(l, fr);
    set_translator(before);
}

TEST_F(InternationalTest, LanguagesMissingFromTheTableAreRegistered) {
    set_locale_backend(std::make_shared<TFakeLocaleBackend>(0x0409, 0x0409));
    // Called for its effect: filling the catalogue registers languages that the built-in ISO 639
    // table lacks. The table must be generated after it.
    get_international();
    // With false the text lists the languages registered at run time; with true, checked at the
    // end, haw is absent.
    auto table = get_iso639_dictionary()->gen_static_table(false);
    auto und = table.find("'und'"), dsb = table.find("'dsb'"), haw = table.find("'haw'");
    ASSERT_NE(und, std::string::npos);
    ASSERT_NE(dsb, std::string::npos);
    ASSERT_NE(haw, std::string::npos);
    // Positions in the generated text show the order of registration.
    EXPECT_LT(und, dsb) << "oldest first";
    EXPECT_LT(dsb, haw);
    // The bounds 0 to 2 mean three entries, so nothing besides und, dsb and haw was registered.
    EXPECT_NE(table.find("array[0..2]"), std::string::npos) << table;
    EXPECT_NE(table.find("eng_name: 'Hawaiian'              ; win_id: $0475; oem_cp:     1"), std::string::npos);
    EXPECT_EQ(get_iso639_dictionary()->lang_iso("lower sorbian", true), "dsb");
    EXPECT_EQ(get_iso639_dictionary()->gen_static_table(true).find("'haw'"), std::string::npos);
}

TEST_F(InternationalTest, PhpTable) {
    auto intl = catalogue();
    std::string php = intl->BuildPhpTable();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The first entry is en, whose LCID 0x0009 is written in decimal.
    EXPECT_EQ(php.rfind("$intl_table = array(\n    'en' => array (\n        'lcid'          => 9,\n", 0), 0u)
        << php.substr(0, 200);
    EXPECT_TRUE(php.ends_with("\n    ),\n\n);")) << php.substr(php.size() - 20);
    EXPECT_EQ(php.find("'fr-CA'"), std::string::npos) << "LCIDs above 2047 are left out";
    // zh-CN has LCID 0x0804, or 2052, and is present despite the limit of 2047, the same exception
    // as in sorted_array.
    EXPECT_NE(php.find("    'zh-CN' => array (\n"), std::string::npos);
}

TEST_F(InternationalTest, ConcurrentFirstCallsShareOneCompleteCatalogue) {
    set_locale_backend(std::make_shared<TFakeLocaleBackend>(0x0409, 0x0409));
    const int expected = static_cast<int>(TFakeLocaleBackend::default_rows().size());
    // Sized before the threads start, so each thread writes only its own element and no lock or
    // reallocation is involved.
    std::vector<IInternationalPtr> seen(8);
    std::vector<int> counts(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = get_international();
            // Counted at once in the same thread, so a catalogue handed out while another thread
            // was still filling it would show too small a number.
            counts[i] = seen[i]->Getcount();
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        // Equal pointers mean that the eight racing calls created one catalogue, not one each.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(counts[i], expected) << "never a half-filled catalogue";
    }
}
