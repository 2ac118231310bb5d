// The walk of an addition over real folders: one read of each folder
// whatever the number of its files, links taken as the files they lead to
// (or refused with their reason), numbered parts as one source, names that
// are no UTF-8, the stop, and a link onto a drive that does not answer set
// aside without holding the walk.
#include "engine/source_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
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
};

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
    EXPECT_EQ(f.looked, 3002) << "the folder and each of its entries";
    EXPECT_EQ(f.listed, 3002);
    std::map<std::string, int> opened;
    for (const auto& c : taken) {
        if (c.rfind("opendir ", 0) == 0) ++opened[c.substr(8)];
        const size_t at = c.find(folder + "/");
        EXPECT_TRUE(at == std::string::npos || at + folder.size() + 1 == c.size())
            << "a file looked at one by one: " << c;
    }
    EXPECT_EQ(opened[folder], 1);
    for (const auto& [path, n] : opened) EXPECT_EQ(n, 1) << path << " read again";
    const auto& first = f.sources.front();
    EXPECT_EQ(first.source_type, eng::eMediaSourceType::media_source_file);
    EXPECT_EQ(first.medias, std::vector<std::string>{folder + "/" + first.display_title + ".mkv"});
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
    const std::map<std::string, std::vector<std::string>> want = {
        {"a", {drop + "/a.mkv"}},
        {"b", {drop + "/b.mp4"}},
        {"song", {drop + "/song.mp3"}},
        {"caf\xC3\xA9", {drop + "/caf\xE9.mkv"}},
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
    EXPECT_EQ(g.by_title(), (std::map<std::string, std::vector<std::string>>{{"one", {links + "/one.mkv"}},
                                                                             {"two", {links + "/two.mp4"}}}));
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
    EXPECT_EQ(f.by_title(), (std::map<std::string, std::vector<std::string>>{{"near", {drop + "/near.mkv"}}}));
    EXPECT_TRUE(f.refused.empty());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].drive, drive.path());
    std::vector<std::string> links = held[0].links;
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{drop + "/also.mkv", drop + "/far.mkv"}));
}
