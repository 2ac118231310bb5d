/*
 * Checks that the root of a Blu-ray or DVD tree is found from the root itself or from a path
 * inside it, that a large ISO image is its own root, and that the parts of a DVD title come back
 * in order. The trees are made of tiny files, as names, kinds and sizes are what is looked at
 * here. Results come through an output argument, which a failed lookup leaves empty. A set of
 * folder listings may be passed along, and the answers have to be the same with it as without.
 */
#include "fs/disc_folders.h"
#include "fs/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

// Makes the missing parent folders first, so a test can name a file deep in a tree that does not
// exist yet.
void touch(const std::string& p) {
    fsys::create_directories(fsys::path(p).parent_path());
    write_file(p, "x");
}

}  // namespace

TEST(DiscFolders, BlurayTreesInEitherCase) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string bdmv, index, movie;
    } cases[] = {{"upper case as on disc", "BDMV", "index.bdmv", "MovieObject.bdmv"},
                 {"lower case as copied on Linux", "bdmv", "index.bdmv", "movieobject.bdmv"},
                 {"mixed", "Bdmv", "INDEX.BDMV", "MOVIEOBJECT.bdmv"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string root = dir.file("disc" + std::to_string(n++));
        touch(root + "/" + c.bdmv + "/" + c.index);
        touch(root + "/" + c.bdmv + "/" + c.movie);
        // The folder below STREAM makes the search climb three levels, deep to STREAM to BDMV to
        // the root, and shows that it does not give up after a fixed step or two from a stream
        // file.
        fsys::create_directories(root + "/" + c.bdmv + "/STREAM/deep");
        touch(root + "/" + c.bdmv + "/STREAM/00001.m2ts");
        std::string found;
        // Also from the listings of one walk, where the names are matched
        // in the listing rather than looked up.
        TListedFolders listed;
        for (const std::string& from : {root, root + "/" + c.bdmv + "/" + c.index, root + "/" + c.bdmv + "/STREAM",
                                        root + "/" + c.bdmv + "/STREAM/deep", root + "/" + c.bdmv + "/STREAM/00001.m2ts"}) {
            SCOPED_TRACE(from);
            EXPECT_TRUE(find_bluray_root(from, found));
            EXPECT_EQ(found, root);
            // One set of listings serves all the starting paths of a case, so a later start may
            // meet folders that an earlier one has already read and must still give the same root.
            EXPECT_TRUE(find_bluray_root(from, found, &listed));
            EXPECT_EQ(found, root);
        }
        // The old text shows that a failed search clears its output; a caller never sees the root
        // of an earlier call.
        std::string dvd = "stale";
        EXPECT_FALSE(find_dvd_root(root, dvd));
        EXPECT_EQ(dvd, "");
    }
    std::string found = "stale";
    fsys::create_directories(dir.file("half/BDMV"));
    touch(dir.file("half/BDMV/index.bdmv"));
    EXPECT_FALSE(find_bluray_root(dir.file("half"), found)) << "MovieObject.bdmv missing";
    EXPECT_EQ(found, "");
    EXPECT_FALSE(find_bluray_root(dir.file("does/not/exist"), found));
    EXPECT_FALSE(find_bluray_root("", found));
}

TEST(DiscFolders, IsoImagesAboveEightGiB) {
    TempDir dir;
    struct Case {
        const char* name;
        // The limit is 8 * 2^30 = 8589934592 bytes, and an image must be larger: the exact size is
        // refused, one byte more is accepted. The .img row has the size but not the extension.
        uint64_t size;
        bool image;
    } cases[] = {{"movie.ISO", 8589934592ull + 1, true},
                 {"exact.iso", 8589934592ull, false},
                 {"big.img", 8589934592ull + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.file(c.name);
        // truncate does not create a file, so an empty one has to exist before it is stretched to
        // its size. The stretch writes no data, which keeps these images from filling the drive.
        write_file(p, "");
        ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(c.size)), 0) << "sparse file";
        std::string root;
        EXPECT_EQ(find_bluray_root(p, root), c.image);
        EXPECT_EQ(root, c.image ? p : "");
    }
    // Beside a disc tree an image too small goes on to the folder.
    touch(dir.file("BDMV/index.bdmv"));
    // The tree is made after the loop on purpose of order: had it been there before, exact.iso
    // would have found this folder where the loop expects no root.
    touch(dir.file("BDMV/MovieObject.bdmv"));
    std::string root;
    EXPECT_TRUE(find_bluray_root(dir.file("exact.iso"), root));
    EXPECT_EQ(root, dir.str());
}

TEST(DiscFolders, DvdRootsAndTitles) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string video_ts, names_case;
    } cases[] = {{"upper case", "VIDEO_TS", "upper"}, {"lower case", "video_ts", "lower"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string root = dir.file(c.names_case);
        // Gives a file's path in the spelling of the case: "VTS_01_0.IFO" becomes
        // video_ts/vts_01_0.ifo in the lower-case one. The cast to unsigned char is needed because
        // tolower is undefined for negative values.
        auto name = [&](std::string n) {
            if (c.names_case == "lower")
                for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return root + "/" + c.video_ts + "/" + n;
        };
        touch(name("VIDEO_TS.IFO"));
        std::string found;
        EXPECT_FALSE(find_dvd_root(root, found)) << "VTS_01_0.IFO missing";
        touch(name("VTS_01_0.IFO"));
        EXPECT_TRUE(find_dvd_root(name("VIDEO_TS.IFO"), found));
        EXPECT_EQ(found, root);
        EXPECT_TRUE(find_dvd_root(root + "/" + c.video_ts, found));
        EXPECT_EQ(found, root);

        // Title 1 has parts 0, 1, 2 and 4. Part 3 is left out so that part 4 lies behind a gap and
        // must not be listed.
        for (const char* f : {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_01_4.VOB",
                              "VTS_12_1.VOB", "VTS_12_2.VOB"})
            touch(name(f));
        std::vector<std::string> files;
        EXPECT_TRUE(list_dvd_title_files(root, 1, files));
        EXPECT_EQ(files, (std::vector<std::string>{name("VTS_01_1.VOB"), name("VTS_01_2.VOB")}))
            << "stops at the first gap, never the menu part 0";
        EXPECT_TRUE(list_dvd_title_files(root, 12, files));
        EXPECT_EQ(files, (std::vector<std::string>{name("VTS_12_1.VOB"), name("VTS_12_2.VOB")}));
        // A part that is no file belongs to the title (its analysis refuses
        // it with the reason); a folder ends the title as a gap does.
        ASSERT_EQ(::mkfifo(name("VTS_12_3.VOB").c_str(), 0600), 0);
        // The folder takes the name of part 4, so the title has to end after the FIFO at part 3
        // even though part 5 is a proper file.
        std::filesystem::create_directories(name("VTS_12_4.VOB"));
        touch(name("VTS_12_5.VOB"));
        EXPECT_TRUE(list_dvd_title_files(root, 12, files));
        EXPECT_EQ(files, (std::vector<std::string>{name("VTS_12_1.VOB"), name("VTS_12_2.VOB"), name("VTS_12_3.VOB")}));
        // The same from a listing, whose kinds come from the folder's read.
        TListedFolders listed;
        EXPECT_TRUE(find_dvd_root(name("VIDEO_TS.IFO"), found, &listed));
        EXPECT_EQ(found, root);
        // The listing filled by the root search is used again here. It must tell a folder from a
        // FIFO just as the direct lookup does, or part 3 or part 4 would be treated differently.
        EXPECT_TRUE(list_dvd_title_files(root, 12, files, &listed));
        EXPECT_EQ(files, (std::vector<std::string>{name("VTS_12_1.VOB"), name("VTS_12_2.VOB"), name("VTS_12_3.VOB")}));
        // Title 0 stands for the disc's own menu file, VIDEO_TS.VOB, and not for a numbered set.
        EXPECT_TRUE(list_dvd_title_files(root, 0, files));
        EXPECT_EQ(files, (std::vector<std::string>{name("VIDEO_TS.VOB")}));
        // No part 1 exists for title 3, so the call fails and also drops the names left in the
        // vector by the call before.
        EXPECT_FALSE(list_dvd_title_files(root, 3, files));
        EXPECT_TRUE(files.empty());
    }
}
