// The order in which a folder's names are shown, and a folder's listing in
// that order whatever order the file system keeps.
#include "fs/name_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fs/folder_listing.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
namespace sfs = std::filesystem;

TEST(NameOrder, PairsOfNames) {
    struct Case {
        const char* first;
        const char* second;
        const char* why;
    };
    const Case cases[] = {
        {"Ep 2.mkv", "Ep 10.mkv", "digit runs by their value"},
        {"Ep 3.mkv", "ep 3b.mkv", "case aside, the shorter run of letters first"},
        {"ep 3b.mkv", "Ep 4.mkv", "a suffix does not lift a name past the next number"},
        {"a.mkv", "B.mkv", "letter case aside"},
        {"v9", "v0010", "leading zeros aside"},
        {"v010", "v10", "equal values: a fixed order by the bytes"},
        {"File.mkv", "file.mkv", "equal but for case: a fixed order by the bytes"},
        {"\xC3\xA9t\xC3\xA9 2", "\xC3\x89T\xC3\x89 10", "non-ASCII letters fold too (\xC3\xA9, \xC3\x89)"},
        {"x99999999999999999999998", "x99999999999999999999999", "runs longer than any integer"},
        {"zz.mkv", "caf\xE9.mkv", "a name that is no UTF-8 after every name that is"},
        {"caf\xE9" "1.mkv", "caf\xE9" "2.mkv", "names that are no UTF-8 among themselves by their bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(shown_before(c.first, c.second)) << c.first << " | " << c.second;
        EXPECT_FALSE(shown_before(c.second, c.first)) << c.second << " | " << c.first;
    }
    EXPECT_FALSE(shown_before("same", "same"));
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
