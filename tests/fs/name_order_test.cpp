// The order in which a folder's names are shown in the user's language, the
// language as the environment gives it, and a folder's listing in that order
// whatever order the file system keeps.
#include "fs/name_order.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fs/folder_listing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
namespace sfs = std::filesystem;

namespace {

// Names in the order a file manager shows them in a language, written out
// by hand (and checked against ICU's own order by TheTablesAreIcusOwnOrder).
struct LanguageTable {
    const char* locale;
    std::vector<std::string> names;
    const char* why;
};

std::string digits(size_t n, char first, char rest) { return std::string(1, first) + std::string(n - 1, rest); }

std::vector<LanguageTable> language_tables() {
    return {
        {"en_US",
         {"a.mkv", "B.mkv",
          // Canonically equal spellings: the decomposed one's bytes first.
          "cafe\xCC\x81", "caf\xC3\xA9",
          "Ep 1.mkv", "Ep 2.mkv", "Ep 3.mkv", "ep 3b.mkv", "Ep 10.mkv",
          // Case weighs last: the lower case first.
          "file.mkv", "File.mkv",
          // A space before punctuation before the letters.
          "Holiday (2).mkv", "Holiday 2.mkv", "Holiday.mkv",
          // Leading zeros aside; equal values by their bytes.
          "v9", "v010", "v10",
          // Past 64 bits, and up to ICU's 254 digits, by value.
          "x18446744073709551615", "x18446744073709551616", "x99999999999999999999999",
          "x100000000000000000000000", "y" + digits(253, '9', '9'), "y" + digits(254, '1', '0')},
         "numbers by value, case, punctuation"},
        {"de_DE",
         {"Apfel", "\xC3\x84pfel", "\xC3\x84rger", "Bach", "Folge 2", "Folge 10", "Ofen", "\xC3\x96l", "Strasse",
          "Stra\xC3\x9F" "e", "\xC3\x9C" "ber uns", "Uhr", "Zucker", "ZZ"},
         "umlauts with their vowels, \xC3\x9F with ss"},
        {"fr_FR",
         {"\xC3\xA7" "a", "\xC3\x87" "a va", "cote", "cot\xC3\xA9", "c\xC3\xB4te", "c\xC3\xB4t\xC3\xA9", "eau",
          "\xC3\x89" "cole", "\xC3\xA9l\xC3\xA8ve", "\xC3\x89lodie 2", "\xC3\x89lodie 10", "Oeuf",
          "\xC5\x92uvre", "Z\xC3\xA8" "bre", "zoo"},
         "accents after the letters, from the first one on (France's order), \xC5\x93 as oe"},
        {"ru_RU",
         {"\xD0\xB5\xD0\xB6", "\xD1\x91\xD0\xB6", "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD0\xB5\xD0\xBB\xD1\x8C",
          "\xD0\x95\xD0\xBB\xD1\x8C", "\xD0\x96\xD1\x83\xD0\xBA",
          "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB8\xD1\x8F 2", "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB8\xD1\x8F 10",
          "\xD0\xAF\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE", "eau", "\xC3\x89" "cole", "zoo"},
         "\xD0\x81 with \xD0\x95, Cyrillic before Latin"},
        {"root",
         {"eau", "\xC3\x89" "cole", "\xC3\x89lodie 2", "Z\xC3\xA8" "bre", "zoo", "ZZ",
          "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD0\x95\xD0\xBB\xD1\x8C", "\xD0\x96\xD1\x83\xD0\xBA",
          "\xD0\xAF\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE"},
         "no language (\"C\"): accents with their letters, Latin then Cyrillic"},
    };
}

// Names that are no UTF-8: after every name that is, by their bytes.
const std::vector<std::string> kNotText = {"caf\xE9.mkv", "\xA0" "1.mkv", "\xA0" "2.mkv", "\xFF"};

std::vector<std::string> shown(const std::vector<std::string>& names, const TNameOrder& by) {
    std::vector<std::string> out;
    for (const size_t i : shown_order(names, [](const std::string& s) -> std::string_view { return s; }, by))
        out.push_back(names[i]);
    return out;
}

}  // namespace

TEST(NameOrder, EachLanguageInTheOrderItsFileManagerShows) {
    for (const auto& t : language_tables()) {
        SCOPED_TRACE(std::string(t.locale) + ": " + t.why);
        std::vector<std::string> want = t.names;
        want.insert(want.end(), kNotText.begin(), kNotText.end());
        const TNameOrder by(t.locale);
        for (unsigned seed : {1u, 2u, 3u}) {
            std::vector<std::string> names = want;
            std::shuffle(names.begin(), names.end(), std::mt19937(seed));
            EXPECT_EQ(shown(names, by), want) << "seed " << seed;
        }
        // Every pair, both ways: a strict order, whatever the sort asked.
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_FALSE(by.before(want[i], want[i])) << want[i];
            for (size_t j = i + 1; j < want.size(); ++j) {
                EXPECT_TRUE(by.before(want[i], want[j])) << want[i] << " | " << want[j];
                EXPECT_FALSE(by.before(want[j], want[i])) << want[j] << " | " << want[i];
            }
        }
    }
    // The language decides: the same names, Cyrillic first in Russian only;
    // "Öl" among the O in German, after Z in Swedish.
    const std::vector<std::string> names = {"zoo", "\xD0\x96\xD1\x83\xD0\xBA", "\xC3\x96l", "Ofen", "Zucker"};
    EXPECT_EQ(shown(names, TNameOrder("ru_RU")),
              (std::vector<std::string>{"\xD0\x96\xD1\x83\xD0\xBA", "Ofen", "\xC3\x96l", "zoo", "Zucker"}));
    EXPECT_EQ(shown(names, TNameOrder("de-DE")),
              (std::vector<std::string>{"Ofen", "\xC3\x96l", "zoo", "Zucker", "\xD0\x96\xD1\x83\xD0\xBA"}));
    EXPECT_EQ(shown(names, TNameOrder("sv_SE")),
              (std::vector<std::string>{"Ofen", "zoo", "Zucker", "\xC3\x96l", "\xD0\x96\xD1\x83\xD0\xBA"}));
}

// The hand-written tables against ICU's own collator for their locales
// (Debian's python3-icu, numeric ordering on, ties by the bytes): the
// expectations are the language's order, not whatever the code gives.
TEST(NameOrder, TheTablesAreIcusOwnOrder) {
    nlohmann::json tables = nlohmann::json::array();
    for (const auto& t : language_tables()) tables.push_back({{"locale", t.locale}, {"names", t.names}});
    orvid::test::TempDir dir;
    const std::string file = dir.file("tables.json");
    orvid::test::write_file(file, tables.dump());
    const char* code = R"PY(
import json, sys, icu
bad = 0
for t in json.load(open(sys.argv[1], encoding="utf-8")):
    c = icu.Collator.createInstance(icu.Locale(t["locale"]))
    c.setAttribute(icu.UCollAttribute.NUMERIC_COLLATION, icu.UCollAttributeValue.ON)
    got = sorted(reversed(t["names"]), key=lambda s: (c.getSortKey(s), s.encode()))
    if got != t["names"]:
        bad += 1
        print(t["locale"], "ICU gives", got)
if not bad:
    print("checked all")
sys.exit(1 if bad else 0)
)PY";
    std::string out;
    EXPECT_EQ(orvid::test::run_capture({"/usr/bin/python3", "-c", code, file}, &out), 0) << out;
    EXPECT_NE(out.find("checked all"), std::string::npos) << out;
}

TEST(NameOrder, TheLanguageIsTheEnvironmentsCollation) {
    struct Case {
        const char* lc_all;
        const char* lc_collate;
        const char* lang;
        const char* locale;
        const char* why;
    };
    const Case cases[] = {
        {"", "", "de_DE.UTF-8", "de_DE", "LANG alone"},
        {"", "ru_RU.UTF-8", "de_DE.UTF-8", "ru_RU", "LC_COLLATE before LANG"},
        {"fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR", "LC_ALL before both"},
        {"C", "", "ru_RU.UTF-8", "root", "LC_ALL=C: no language"},
        {"", "POSIX", "ru_RU.UTF-8", "root", "LC_COLLATE=POSIX: no language"},
        {"", "", "C.UTF-8", "root", "C.UTF-8: no language"},
        {"", "", "", "root", "nothing set"},
        {"", "", "sv_SE@euro", "sv_SE", "a modifier that names no script"},
        {"", "", "sr_RS.UTF-8@latin", "sr_Latn_RS", "a modifier that names the script"},
        {"", "", "not a locale", "root", "no language tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(collation_locale_of(c.lc_all, c.lc_collate, c.lang), c.locale);
    }
}

// The listing of a folder in a process started with a language: the one
// the environment gives when the process starts is the one its folders are
// listed in.
TEST(NameOrder, AFolderIsListedInTheLanguageOfTheEnvironment) {
    if (const char* folder = std::getenv("ORVID_NAME_ORDER_FOLDER")) {
        const TFolderListing listing = list_folder(folder);
        ASSERT_EQ(listing.error, 0);
        std::string names;
        for (const auto& e : listing.entries) names += e.name + "\n";
        orvid::test::write_file(std::string(folder) + ".order", names);
        return;
    }
    orvid::test::TempDir dir;
    const std::string folder = dir.file("mixed");
    sfs::create_directories(folder);
    // The issue's folder, as a user names it.
    const std::vector<std::string> latin = {"eau", "\xC3\x89" "cole", "Z\xC3\xA8" "bre", "zoo"};
    const std::vector<std::string> cyrillic = {"\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD0\x95\xD0\xBB\xD1\x8C",
                                               "\xD0\x96\xD1\x83\xD0\xBA",
                                               "\xD0\xAF\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE"};
    for (const auto& n : latin) orvid::test::write_file(folder + "/" + n, "v");
    for (const auto& n : cyrillic) orvid::test::write_file(folder + "/" + n, "v");
    auto join = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        std::string out;
        for (const auto* part : {&a, &b})
            for (const auto& n : *part) out += n + "\n";
        return out;
    };
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    struct Case {
        std::vector<std::string> env;
        std::string want;
    };
    const Case cases[] = {
        {{"LANG=ru_RU.UTF-8"}, join(cyrillic, latin)},
        {{"LANG=de_DE.UTF-8"}, join(latin, cyrillic)},
        {{"LANG=ru_RU.UTF-8", "LC_COLLATE=fr_FR.UTF-8"}, join(latin, cyrillic)},
        {{"LANG=C"}, join(latin, cyrillic)},
        {{"LANG=de_DE.UTF-8", "LC_ALL=ru_RU.UTF-8"}, join(cyrillic, latin)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = c.env;
        SCOPED_TRACE(env.back());
        env.push_back("ORVID_NAME_ORDER_FOLDER=" + folder);
        env.push_back("PATH=/usr/bin:/bin");
        std::string out;
        ASSERT_EQ(orvid::test::run_capture(
                      {exe, "--gtest_filter=NameOrder.AFolderIsListedInTheLanguageOfTheEnvironment"}, &out, &env),
                  0)
            << out;
        EXPECT_EQ(orvid::test::read_file(folder + ".order"), c.want);
    }
}

// A season as a camera or a download names it, with names that are no
// UTF-8, written in a shuffled order: the listing gives the order a file
// manager shows, the same for any order of creation.
TEST(NameOrder, AFolderIsListedInTheOrderItsNamesAreShown) {
    std::vector<std::string> want;
    for (int i = 1; i <= 24; ++i) {
        want.push_back("Ep " + std::to_string(i) + ".mkv");
        if (i == 3) want.push_back("ep 3b.mkv");
    }
    want.push_back("notes");  // folders among the files
    for (const char* n : {"caf\xE9.mkv", "\xA0\x31.mkv", "\xA0\x32.mkv"}) want.push_back(n);
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        orvid::test::TempDir dir;
        const std::string folder = dir.file("season");
        sfs::create_directories(folder);
        std::vector<std::string> made = want;
        std::shuffle(made.begin(), made.end(), std::mt19937(seed));
        for (const auto& n : made) {
            if (n == "notes")
                sfs::create_directories(folder + "/" + n);
            else
                orvid::test::write_file(folder + "/" + n, "v");
        }
        const TFolderListing listing = list_folder(folder);
        ASSERT_EQ(listing.error, 0);
        std::vector<std::string> got;
        for (const auto& e : listing.entries) got.push_back(e.name);
        EXPECT_EQ(got, want);
    }
}
