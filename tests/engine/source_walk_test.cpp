// The walk of an addition over real folders: one read of each folder
// whatever the number of its files (also for the recordings that look for
// their numbered parts), the files in the order their names are shown,
// links taken as the files they lead to (or refused with their reason), one
// file known by one path whichever way it came, numbered parts as one
// source, names that are no UTF-8, the count of names, the stop, and a link
// onto a drive that does not answer set aside without holding the walk.
#include "engine/source_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core_interfaces.h"
#include "fs/mount_points.h"
#include "support/silent_fuse.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"
#include "support/thread_file_calls.h"

using namespace orvid;
using namespace std::chrono_literals;
namespace eng = orvid::engine;
namespace sfs = std::filesystem;
using orvid::test::write_file;

namespace {

// What a walk told, in its order.
struct Found {
    std::vector<eng::TMedia_source> sources;
    std::vector<std::string> refused;
    int64_t listed = 0, looked = 0;

    eng::TSourceWalkSink sink(std::function<bool()> stopped = {}) {
        eng::TSourceWalkSink s;
        s.source = [this](eng::TMedia_source m) { sources.push_back(std::move(m)); };
        s.bluray = [this](eng::TMedia_source m) { sources.push_back(std::move(m)); };
        s.refused = [this](std::string why) { refused.push_back(std::move(why)); };
        s.listed = [this](int64_t n) { listed += n; };
        s.looked = [this] { ++looked; };
        s.stopped = std::move(stopped);
        return s;
    }
    // Title -> the paths of its files.
    std::map<std::string, std::vector<std::string>> by_title() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& s : sources) out[s.display_title] = s.medias;
        return out;
    }
    std::set<std::string> refusals() const { return {refused.begin(), refused.end()}; }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& s : sources) out.push_back(s.display_title);
        return out;
    }
};

// The folders a walk opened, by path, and each call that named a path under
// folder (a file looked at one by one).
struct Reads {
    std::map<std::string, int> opened;
    std::vector<std::string> one_by_one;
    Reads(const std::vector<std::string>& calls, const std::string& folder) {
        for (const auto& c : calls) {
            if (c.rfind("opendir ", 0) == 0) ++opened[c.substr(8)];
            const size_t at = c.find(folder + "/");
            if (at != std::string::npos && at + folder.size() + 1 != c.size()) one_by_one.push_back(c);
        }
    }
};

std::string real(const std::string& path) { return sfs::canonical(path).string(); }

}  // namespace

// 3,000 files: the folder is opened once and none of its files is looked
// at by its own name (each one's kind is the listing's); the folders above
// it are read once each for the disc layouts of them all.
TEST(SourceWalk, AFolderIsReadOnceWhateverItHolds) {
    orvid::test::TempDir dir;
    const std::string folder = dir.file("many");
    sfs::create_directories(folder);
    for (int i = 0; i < 3000; ++i) write_file(folder + "/clip" + std::to_string(i) + ".mkv", "v");
    write_file(folder + "/notes.txt", "t");
    Found f;
    eng::TSourceWalk walk(f.sink());
    orvid::test::ThreadFileCalls calls;
    calls.start();
    // Spelled with a trailing "/", as a dialog may give it.
    ASSERT_TRUE(walk.walk({folder + "/"}, true));
    const auto taken = calls.taken();
    EXPECT_EQ(f.sources.size(), 3000u);
    EXPECT_TRUE(f.refused.empty());
    EXPECT_EQ(f.looked, 3001) << "each of its entries, not the folder";
    EXPECT_EQ(f.listed, 3001);
    Reads reads(taken, folder);
    EXPECT_EQ(reads.one_by_one, std::vector<std::string>{}) << "files looked at one by one";
    EXPECT_EQ(reads.opened[folder], 1);
    for (const auto& [path, n] : reads.opened) EXPECT_EQ(n, 1) << path << " read again";
    // By the values of their numbers, not as the file system keeps them.
    ASSERT_EQ(f.sources.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(f.sources[i].display_title, "clip" + std::to_string(i));
    const auto& first = f.sources.front();
    EXPECT_EQ(first.source_type, eng::eMediaSourceType::media_source_file);
    EXPECT_EQ(first.medias, std::vector<std::string>{real(folder) + "/clip0.mkv"});
}

// 300 recordings whose names make each look for its numbered parts (a
// numbered ".ts" recording, ".ts" files beside their continuations) with
// camera and disc files among them: every look is answered from the one
// read of the folder.
TEST(SourceWalk, RecordingsLookForTheirPartsInTheOneReadOfTheirFolder) {
    orvid::test::TempDir dir;
    const std::string folder = dir.file("card");
    sfs::create_directories(folder);
    char name[64];
    for (int i = 1; i <= 100; ++i) {
        std::snprintf(name, sizeof name, "/rec.%04d.ts", i);
        write_file(folder + name, "v");
        std::snprintf(name, sizeof name, "/show %d.ts", i);
        write_file(folder + name, "v");
    }
    for (int i = 1; i <= 50; ++i) {
        std::snprintf(name, sizeof name, "/%05d.MTS", i);
        write_file(folder + name, "v");
        std::snprintf(name, sizeof name, "/VTS_01_%d.VOB", i);
        write_file(folder + name, "v");
    }
    write_file(folder + "/show 7.ts.001", "v");
    write_file(folder + "/show 7.ts.002", "v");
    Found f;
    eng::TSourceWalk walk(f.sink());
    orvid::test::ThreadFileCalls calls;
    calls.start();
    ASSERT_TRUE(walk.walk({folder}, true));
    Reads reads(calls.taken(), folder);
    EXPECT_EQ(reads.one_by_one, std::vector<std::string>{}) << "files looked at one by one";
    for (const auto& [path, n] : reads.opened) EXPECT_EQ(n, 1) << path << " read again";
    EXPECT_EQ(reads.opened[folder], 1);
    EXPECT_TRUE(f.refused.empty());
    ASSERT_EQ(f.sources.size(), 1u + 100 + 50 + 50) << "the numbered recording is one source";
    const std::string at = real(folder);
    std::vector<std::string> joined;
    for (int i = 1; i <= 100; ++i) {
        std::snprintf(name, sizeof name, "/rec.%04d.ts", i);
        joined.push_back(at + name);
    }
    const auto got = f.by_title();
    EXPECT_EQ(got.at("rec.0001"), joined);
    EXPECT_EQ(got.at("show 7"), (std::vector<std::string>{at + "/show 7.ts", at + "/show 7.ts.001",
                                                          at + "/show 7.ts.002"}));
    EXPECT_EQ(got.at("show 8"), std::vector<std::string>{at + "/show 8.ts"});
    EXPECT_EQ(got.at("00050"), std::vector<std::string>{at + "/00050.MTS"});
    EXPECT_EQ(f.looked, 302);
    EXPECT_EQ(f.listed, 302);
}

// A season as a download names it, with extras whose names have accents,
// made in a shuffled order: its rows come as a file manager shows the names
// (accented letters among their letters, in any Latin-script language), the
// names that are no UTF-8 last; files dropped together keep the order given,
// and a folder among them is counted by its entries' names alone.
TEST(SourceWalk, AFolderComesInTheOrderItsNamesAreShown) {
    orvid::test::TempDir dir;
    const std::string season = dir.file("season");
    sfs::create_directories(season);
    std::vector<std::string> want = {"eau", "\xC3\x89" "cole"};
    for (int i = 1; i <= 24; ++i) {
        want.push_back("Ep " + std::to_string(i));
        if (i == 3) want.push_back("ep 3b");
    }
    want.push_back("Z\xC3\xA8" "bre");
    want.push_back("zoo");
    std::vector<std::string> made;
    for (const auto& t : want) made.push_back(t + ".mkv");
    for (const char* n : {"\xA0" "2.mkv", "\xA0" "1.mkv"}) made.push_back(n);
    std::shuffle(made.begin(), made.end(), std::mt19937(97));
    for (const auto& n : made) write_file(season + "/" + n, "v");
    want.push_back("\xC2\xA0" "1");
    want.push_back("\xC2\xA0" "2");

    Found f;
    eng::TSourceWalk walk(f.sink());
    ASSERT_TRUE(walk.walk({season}, true));
    EXPECT_EQ(f.titles(), want);
    EXPECT_EQ(f.looked, 31);
    EXPECT_EQ(f.listed, 31);

    SCOPED_TRACE("dropped together, with a folder among them");
    write_file(dir.file("b.mkv"), "v");
    write_file(dir.file("A.mkv"), "v");
    const std::string small = dir.file("small");
    sfs::create_directories(small);
    write_file(small + "/x 10.mkv", "v");
    write_file(small + "/x 9.mkv", "v");
    Found g;
    eng::TSourceWalk dropped(g.sink());
    ASSERT_TRUE(dropped.walk({dir.file("b.mkv"), small, dir.file("A.mkv")}, true));
    EXPECT_EQ(g.titles(), (std::vector<std::string>{"b", "x 9", "x 10", "A"}));
    EXPECT_EQ(g.looked, 4);
    EXPECT_EQ(g.listed, 4);
}

// One file is one source, known by its resolved path whichever way it came:
// a file and a link to it in one folder, the links of a chain the system
// follows (the longer ones refused), a path through a linked folder, and
// the links of a folder of links; each keeps the title of the name given.
TEST(SourceWalk, AFileIsKnownByThePathItLeadsTo) {
    orvid::test::TempDir dir;
    const std::string store = dir.file("store"), chain = dir.file("chain");
    for (const auto& f : {store, chain}) sfs::create_directories(f);
    write_file(store + "/real1.mkv", "v");
    sfs::create_symlink("real1.mkv", store + "/alias.mkv");
    sfs::create_symlink(store, dir.file("linked"));
    // 45 links, each to the one before: the system follows 40 of them.
    std::string to = store + "/real1.mkv";
    for (int i = 1; i <= 45; ++i) {
        const std::string link = chain + "/link" + std::to_string(i) + ".mkv";
        sfs::create_symlink(to, link);
        to = link;
    }
    const std::string file = real(store) + "/real1.mkv";

    Found f;
    eng::TSourceWalk walk(f.sink());
    ASSERT_TRUE(walk.walk({store, dir.file("linked") + "/real1.mkv", dir.file("linked"), chain}, true));
    std::vector<std::string> titles;
    for (const auto& s : f.sources) {
        titles.push_back(s.display_title);
        EXPECT_EQ(s.medias, std::vector<std::string>{file}) << s.display_title;
    }
    std::vector<std::string> want = {"alias", "real1", "real1", "alias", "real1"};
    for (int i = 1; i <= 40; ++i) want.push_back("link" + std::to_string(i));
    EXPECT_EQ(titles, want);
    EXPECT_EQ(f.refused.size(), 5u) << "the links past what the system follows";
    for (const auto& why : f.refused) EXPECT_NE(why.find("Too many levels of symbolic links"), std::string::npos) << why;
}

// A folder of links and odd entries: each link is taken as the file it leads
// to, as a path dropped alone is, or refused with that path's reason; every
// entry under a video or audio name that is left out is told; other names,
// hidden files and subfolders stay out unsaid. A name that is no UTF-8 is
// kept as its bytes and titled readably.
TEST(SourceWalk, LinksAndOddEntriesOfAFolder) {
    orvid::test::TempDir dir;
    const std::string store = dir.file("store"), drop = dir.file("drop"), links = dir.file("links");
    for (const auto& f : {store, drop, links, drop + "/sub"}) sfs::create_directories(f);
    for (const char* n : {"video1.mkv", "video2.mp4", "notes.txt"}) write_file(store + "/" + n, "v");
    ASSERT_EQ(::mkfifo((store + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((drop + "/live.mkv").c_str(), 0600), 0);
    write_file(drop + "/song.mp3", "a");
    write_file(drop + "/caf\xE9.mkv", "v");
    write_file(drop + "/.hidden.mkv", "v");
    write_file(drop + "/sub/deeper.mkv", "v");
    write_file(drop + "/cover.jpg", "p");
    sfs::create_symlink(store + "/video1.mkv", drop + "/a.mkv");
    sfs::create_symlink("../store/video2.mp4", drop + "/b.mp4");
    sfs::create_symlink(store + "/missing.mkv", drop + "/gone.mkv");
    sfs::create_symlink(drop + "/loop2.mkv", drop + "/loop1.mkv");
    sfs::create_symlink(drop + "/loop1.mkv", drop + "/loop2.mkv");
    sfs::create_symlink(store + "/fifo", drop + "/pipe.mkv");
    sfs::create_symlink(store, drop + "/folder.mkv");
    sfs::create_symlink(store + "/notes.txt", drop + "/readme");
    // A chain of 46 links, more than the system follows.
    std::string to = store + "/video1.mkv";
    for (int i = 46; i >= 1; --i) {
        const std::string link = store + "/chain" + std::to_string(i);
        sfs::create_symlink(to, link);
        to = link;
    }
    sfs::create_symlink(to, drop + "/chain.mkv");
    sfs::create_symlink(store + "/video1.mkv", links + "/one.mkv");
    sfs::create_symlink(store + "/video2.mp4", links + "/two.mp4");

    Found f;
    eng::TSourceWalk walk(f.sink());
    ASSERT_TRUE(walk.walk({drop}, true));
    const std::string at = real(drop), in_store = real(store);
    const std::map<std::string, std::vector<std::string>> want = {
        {"a", {in_store + "/video1.mkv"}},
        {"b", {in_store + "/video2.mp4"}},
        {"song", {at + "/song.mp3"}},
        {"caf\xC3\xA9", {at + "/caf\xE9.mkv"}},
    };
    EXPECT_EQ(f.by_title(), want);
    const std::string eloop = "\" cannot be read: Too many levels of symbolic links";
    const std::set<std::string> refused = {
        "\"gone.mkv\" is no file or folder that can be read",
        "The source \"loop1.mkv" + eloop,
        "The source \"loop2.mkv" + eloop,
        "The source \"chain.mkv" + eloop,
        "The source \"pipe.mkv\" cannot be read: not a regular file (a FIFO)",
        // One level: a folder it holds, through a link too, is not expanded.
        "The folder \"folder.mkv\" is no DVD or Blu-ray folder",
        "The source \"live.mkv\" cannot be read: not a regular file (a FIFO)",
    };
    EXPECT_EQ(f.refusals(), refused);
    EXPECT_EQ(f.refused.size(), refused.size()) << "each told once";
    EXPECT_TRUE(walk.held_links().empty());

    SCOPED_TRACE("a folder of links alone");
    Found g;
    eng::TSourceWalk links_walk(g.sink());
    ASSERT_TRUE(links_walk.walk({links}, true));
    EXPECT_EQ(g.by_title(), (std::map<std::string, std::vector<std::string>>{{"one", {in_store + "/video1.mkv"}},
                                                                             {"two", {in_store + "/video2.mp4"}}}));
    EXPECT_TRUE(g.refused.empty());
}

// Numbered recordings of a folder are one source, in the order of their
// numbers, however the listing orders them; the other parts give no source
// of their own.
TEST(SourceWalk, NumberedPartsAreOneSource) {
    orvid::test::TempDir dir;
    const std::string folder = dir.file("rec");
    sfs::create_directories(folder);
    for (const char* n : {"show.0010.ts", "show.0002.ts", "show.0001.ts", "film.mkv", "film.mkv.001", "film.mkv.002"})
        write_file(folder + "/" + n, "v");
    Found f;
    eng::TSourceWalk walk(f.sink());
    ASSERT_TRUE(walk.walk({folder}, true));
    const auto got = f.by_title();
    ASSERT_EQ(got.count("show.0001"), 1u) << "the first part found names the join";
    EXPECT_EQ(got.size(), 2u);
    for (const auto& s : f.sources) {
        if (s.display_title == "film") {
            EXPECT_EQ(s.medias, std::vector<std::string>{folder + "/film.mkv"});
            continue;
        }
        EXPECT_EQ(s.source_type, eng::eMediaSourceType::media_source_concat);
        EXPECT_EQ(s.medias, (std::vector<std::string>{folder + "/show.0001.ts", folder + "/show.0002.ts",
                                                      folder + "/show.0010.ts"}));
    }
}

// The program's end stops a walk at its next name: what it found so far is
// all it tells, and it says it was stopped.
TEST(SourceWalk, AStopEndsTheWalkAtTheNextName) {
    orvid::test::TempDir dir;
    const std::string folder = dir.file("many");
    sfs::create_directories(folder);
    for (int i = 0; i < 500; ++i) write_file(folder + "/clip" + std::to_string(i) + ".mkv", "v");
    Found f;
    eng::TSourceWalk walk(f.sink([&] { return f.sources.size() >= 20; }));
    EXPECT_FALSE(walk.walk({folder, dir.file("other")}, true));
    EXPECT_EQ(f.sources.size(), 20u);
    EXPECT_LT(f.looked, 30);
    EXPECT_TRUE(f.refused.empty()) << "the second path was not looked at";
}

// A link onto a drive whose server takes requests and never answers: the
// walk waits for it no longer than the placing's bound, goes on with the
// rest, and sets the link aside with that drive.
TEST(SourceWalk, ALinkOntoASilentDriveIsSetAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    orvid::test::SilentFuse drive(dir.file("silent"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string drop = dir.file("drop");
    sfs::create_directories(drop);
    write_file(drop + "/near.mkv", "v");
    sfs::create_symlink(drive.path() + "/far.mkv", drop + "/far.mkv");
    sfs::create_symlink(drive.path() + "/also.mkv", drop + "/also.mkv");
    auto walked = std::async(std::launch::async, [&] {
        Found f;
        eng::TSourceWalk walk(f.sink());
        walk.walk({drop}, true);
        return std::make_pair(f, walk.held_links());
    });
    const bool in_time = walked.wait_for(30s) == std::future_status::ready;
    drive.release();
    ASSERT_TRUE(in_time) << "the walk waited for the silent drive";
    const auto [f, held] = walked.get();
    EXPECT_EQ(f.by_title(), (std::map<std::string, std::vector<std::string>>{{"near", {real(drop) + "/near.mkv"}}}));
    EXPECT_TRUE(f.refused.empty());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].drive, drive.path());
    std::vector<std::string> links = held[0].links;
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{drop + "/also.mkv", drop + "/far.mkv"}));
}
