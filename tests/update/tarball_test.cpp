/*
 * Checks a tarball reader from the outside, by the files, links, modes and error messages that an
 * extraction leaves behind. Typically a test builds an archive in a temporary folder, wraps it in
 * a memory, gzip or xz stream and gives that to a new reader, which is opened first and then
 * listed or extracted. A reader uses up its stream, so a repeat run opens a new pair. tree() turns
 * a folder into one sorted list, so a single comparison shows missing and unexpected names alike.
 * Refusals surface as exceptions, or as a failed wait when extraction is asynchronous.
 */
#include "update/tarball.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs/file_stream.h"
#include "update/gzip_stream.h"
#include "update/pack_support.h"
#include "update/xz_stream.h"

using namespace orvid;
using namespace orvid::update;
using orvid::test::TempDir;
namespace fsys = std::filesystem;

namespace {

// Loads the whole archive up front, so the stream depends on its own copy of the bytes and no
// longer on the file.
std::unique_ptr<base::Stream> memory_of(const std::string& path) {
    const std::string s = test::read_file(path);
    return std::make_unique<base::TMemoryStream>(base::TBytes(s.begin(), s.end()));
}

// Every file and folder under root, relative, sorted, folders with "/".
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    // A missing root gives an empty list, because the iterator below would throw on it. Tests can
    // therefore expect {} whether or not the target folder was ever made.
    if (!fsys::exists(root)) return out;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
        std::string r = fsys::relative(e.path(), root).string();
        // is_directory() follows links, so the second test keeps a link to a folder from being
        // marked as a folder.
        if (e.is_directory() && !e.is_symlink()) r += "/";
        out.push_back(r);
    }
    // Directory iteration has no fixed order; sorting makes two trees comparable with ==.
    std::sort(out.begin(), out.end());
    return out;
}

// A small source folder: two files (one executable) and a sub-folder with one.
void make_source(const std::string& root) {
    // Creates root as well as sub, so the writes below need no folder of their own.
    fsys::create_directories(root + "/sub");
    test::write_file(root + "/a.txt", "alpha");
    test::write_file(root + "/tool", test::sample_bytes(200000, 9));
    ::chmod((root + "/tool").c_str(), 0755);
    test::write_file(root + "/sub/b.txt", "beta");
}

// The umask can be read only by setting it, so a throwaway value goes in and the old one is put
// straight back. It belongs to the whole process, so a file made by another thread between the two
// calls would get 022.
mode_t test_umask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// Opens a new reader on the stream and extracts everything, returning the reader's count.
// release() gives up the unique_ptr's hold, so from there the reader is responsible for the
// stream. The check is EXPECT because ASSERT cannot be used in a function that returns a value.
// Errors from extract() pass through to the caller.
int32_t extract_stream(std::unique_ptr<base::Stream> s, const std::string& dest, const TExtractCB& cb = {}) {
    auto r = new_tarball_reader();
    EXPECT_TRUE(r->OpenFromStream(s.release(), true));
    return r->extract(dest, cb);
}

}  // namespace

TEST(TarballReader, ExtractsGnuTarThroughGzipAndXz) {
    TempDir dir;
    const std::string src = dir.file("src");
    make_source(src);
    test::run_ok({"tar", "-C", src, "-czf", dir.file("p.tar.gz"), "."});
    test::run_ok({"tar", "-C", src, "-cJf", dir.file("p.tar.xz"), "."});
    // open is a function, not a stream, because each case needs three fresh streams: one to
    // extract, one to list and one to extract again.
    struct Case { const char* name; std::function<std::unique_ptr<base::Stream>()> open; };
    const Case cases[] = {
        {"gzip", [&] { return std::unique_ptr<base::Stream>(TGzipStream::CreateReader(dir.file("p.tar.gz"))); }},
        {"xz", [&] { return std::unique_ptr<base::Stream>(TXZFileReaderStream::CreateReader(dir.file("p.tar.xz"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("out_") + c.name);
        std::vector<int64_t> seen;
        // Starts at a value that fails the size check below, so a callback that never runs is
        // noticed.
        int64_t total = -2;
        const int32_t n = extract_stream(c.open(), out, [&](ITarballFilePtr item, int64_t done, int64_t t) {
            // ASSERT inside the lambda leaves just this call of the callback, not the test.
            ASSERT_TRUE(item);
            seen.push_back(done);
            total = t;
        });
        EXPECT_EQ(n, 3) << "three files; folders are not counted";
        EXPECT_EQ(tree(out), tree(src));
        EXPECT_EQ(test::read_file(out + "/tool"), test::read_file(src + "/tool"));
        EXPECT_EQ(test::read_file(out + "/sub/b.txt"), "beta");
        struct stat st {};
        ASSERT_EQ(::stat((out + "/tool").c_str(), &st), 0);
        // Holds under a umask that clears none of these bits, such as 022. With 077 the reader
        // would give 0700, as the mode test further down shows.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress moves forwards only";
        // The data of "tool" is 200000 bytes by itself; headers and the other two files must push
        // the total above that.
        EXPECT_GT(total, 200000);
        // Listing alone skips over the data without reading it.
        auto lister = new_tarball_reader();
        lister->OpenFromStream(c.open().release(), true);
        std::vector<std::string> names;
        // next() refills e for each entry and returns false at the end, which ends the loop.
        for (ITarballFilePtr e; lister->next(e);) names.push_back(e->archive_path());
        std::sort(names.begin(), names.end());
        // archive_path() gives the name as stored, with the "./" that tar writes for "." and an
        // entry for the folder itself. Extraction drops that prefix, which is why tree(out) equals
        // tree(src) above. Sorting is needed since tar stores names in directory order.
        EXPECT_EQ(names, (std::vector<std::string>{"./", "./a.txt", "./sub/", "./sub/b.txt", "./tool"}));
        // A second run over the same folder gives the same files.
        EXPECT_EQ(extract_stream(c.open(), out), 3);
        EXPECT_EQ(tree(out), tree(src));
        EXPECT_EQ(test::read_file(out + "/tool"), test::read_file(src + "/tool"));
    }
}

TEST(TarballReader, ListsEntriesThenExtractsThem) {
    TempDir dir;
    // Modes in the JSON are decimal, as JSON has no octal numbers: 493 is 0755.
    test::make_tar(dir.file("l.tar"), "gnu",
                   R"([{"name": "/bin/ffmpeg.exe", "data": "exe", "mode": 493}, {"name": "./doc/x.txt", "data": "x"},
                       {"name": "empty.txt"}])");
    auto r = new_tarball_reader();
    r->OpenFromStream(memory_of(dir.file("l.tar")).release(), true);
    ITarballFilePtr e;
    ASSERT_TRUE(r->next(e));
    EXPECT_EQ(e->archive_path(), "/bin/ffmpeg.exe");
    // count() covers the entries read so far, not the whole archive: 1 after one next(), 3 once
    // extract() has read the rest.
    EXPECT_EQ(r->count(), 1);
    // Entries already listed are extracted first, then the rest is read.
    EXPECT_EQ(r->extract(dir.file("out"), {}), 3);
    EXPECT_EQ(test::read_file(dir.file("out/bin/ffmpeg.exe")), "exe") << "leading / dropped";
    EXPECT_EQ(test::read_file(dir.file("out/doc/x.txt")), "x");
    EXPECT_EQ(test::read_file(dir.file("out/empty.txt")), "");
    EXPECT_EQ(r->count(), 3);
    // Extraction has used up the archive, so next() reports the end and also clears the pointer,
    // which still held the first entry.
    EXPECT_FALSE(r->next(e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(tree(dir.file("out")), (std::vector<std::string>{"bin/", "bin/ffmpeg.exe", "doc/", "doc/x.txt",
                                                                 "empty.txt"}));
}

TEST(TarballReader, RefusesEntriesLeavingTheFolder) {
    struct Case { std::string member; const char* message; const char* why; };
    // The check works on the text of the path. "a/link" to "../../outside" starts in a, reaches
    // the target folder with the first ".." and leaves it with the second. A hard link's target
    // counts from the target folder itself, so one ".." is enough. "a/b/link" to
    // "x/../../../outside" would by plain counting end inside (a/b/x, a/b, a, top, outside), yet
    // it is refused because x could itself be a link, and ".." would then start from somewhere
    // else.
    const Case cases[] = {
        {R"({"name": "../evil.txt", "data": "x"})", "TAR entry \"../evil.txt\" refused: its path leaves the target folder",
         "a parent reference"},
        {R"({"name": "a/../../evil.txt", "data": "x"})",
         "TAR entry \"a/../../evil.txt\" refused: its path leaves the target folder", "a parent reference inside"},
        {R"({"name": "link", "type": "sym", "link": "/etc/passwd"})",
         "TAR entry \"link\" refused: its link target is absolute", "an absolute symbolic link"},
        {R"({"name": "a/link", "type": "sym", "link": "../../outside"})",
         "TAR entry \"a/link\" refused: its link target leaves the target folder", "a symbolic link climbing out"},
        {R"({"name": "hl", "type": "hard", "link": "../outside"})",
         "TAR entry \"hl\" refused: its link target leaves the target folder", "a hard link climbing out"},
        {R"({"name": "a/b/link", "type": "sym", "link": "x/../../../outside"})",
         "TAR entry \"a/b/link\" refused: its link target climbs back after a name",
         "a \"..\" after a name, which another link could turn outwards"},
        {R"({"name": "hl", "type": "hard", "link": "later.txt"})",
         "TAR entry \"hl\" refused: its link target is not an earlier file of the archive",
         "a hard link to nothing extracted before"},
        {R"({"name": "dev/tty0", "type": "chr"})", "TAR entry \"dev/tty0\" refused: devices and pipes are not extracted",
         "a character device"},
        {R"({"name": "pipe", "type": "fifo"})", "TAR entry \"pipe\" refused: devices and pipes are not extracted",
         "a named pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        // The target lies two levels down, so a file escaping by one ".." would land in "out",
        // still under the folder that tree() lists below.
        const std::string out = dir.file("out/inner");
        // A valid member follows the refused one, to show that extraction stops there instead of
        // skipping ahead.
        test::make_tar(dir.file("e.tar"), "gnu", "[" + c.member + R"(, {"name": "after.txt", "data": "y"}])");
        try {
            extract_stream(memory_of(dir.file("e.tar")), out);
            // Reached when extract() returns normally; without it a case that throws nothing would
            // pass the message check unseen.
            ADD_FAILURE() << "not refused";
        } catch (const ETarError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // With e.tar as the sole name, not even "out" was created: the refusal comes before the
        // target folder or any parent folder is made.
        EXPECT_EQ(tree(dir.str()), std::vector<std::string>{"e.tar"})
            << "nothing written for the refused entry, nothing after it";
    }
}

// An engine pack reaches its libraries through links: they stay links.
TEST(TarballReader, LinksInsideTheFolderStayLinks) {
    TempDir dir;
    // 511 is 0777 in decimal. The hard link names its target by the path within the archive,
    // whereas the symbolic links are relative to their own folder.
    test::make_tar(dir.file("ok.tar"), "gnu",
                   R"([{"name": "lib/libfoo.so.1", "data": "library"},
                       {"name": "lib/libfoo.so", "type": "sym", "link": "libfoo.so.1"},
                       {"name": "bin/libs", "type": "sym", "link": "../lib"},
                       {"name": "bin/tool", "type": "hard", "link": "lib/libfoo.so.1", "mode": 511}])");
    const std::string out = dir.file("out");
    // Links count like files here: one file, two symbolic links and one hard link make 4.
    EXPECT_EQ(extract_stream(memory_of(dir.file("ok.tar")), out), 4);
    // Asserted first, because read_symlink() throws when the name is not a link.
    ASSERT_TRUE(fsys::is_symlink(out + "/lib/libfoo.so"));
    EXPECT_EQ(fsys::read_symlink(out + "/lib/libfoo.so").string(), "libfoo.so.1");
    EXPECT_EQ(test::read_file(out + "/lib/libfoo.so"), "library");
    EXPECT_EQ(fsys::read_symlink(out + "/bin/libs").string(), "../lib");
    EXPECT_EQ(test::read_file(out + "/bin/libs/libfoo.so"), "library") << "reached through two links";
    struct stat a {}, b {};
    ASSERT_EQ(::stat((out + "/lib/libfoo.so.1").c_str(), &a), 0);
    ASSERT_EQ(::stat((out + "/bin/tool").c_str(), &b), 0);
    // Two names with one inode number on the same file system are the same file; a copy would have
    // its own number.
    EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link is another name of the earlier file";
    // Extracting again replaces each link in one step.
    EXPECT_EQ(extract_stream(memory_of(dir.file("ok.tar")), out), 4);
    EXPECT_EQ(fsys::read_symlink(out + "/lib/libfoo.so").string(), "libfoo.so.1");
}

// No file gets more rights than its entry, masked by the umask; set-id bits
// never survive (a 06777 member is not world-writable).
TEST(TarballReader, ModesNeverWiderThanTheEntry) {
    TempDir dir;
    // In octal the decimal modes are 0777 for 511, 06777 for 3583 and 0600 for 384. The last
    // member has no rights at all, to show that a mode of 0 is taken as it is and not swapped for
    // a default.
    test::make_tar(dir.file("m.tar"), "gnu",
                   R"([{"name": "d/", "type": "dir", "mode": 511}, {"name": "d/suid", "data": "x", "mode": 3583},
                       {"name": "d/open", "data": "x", "mode": 511}, {"name": "d/private", "data": "x", "mode": 384},
                       {"name": "d/none", "data": "x", "mode": 0}])");
    struct Case { mode_t umask; mode_t dir, suid, open, priv; };
    // Each expected mode is the entry's mode without set-id bits, then without the umask's bits.
    // For d/suid, 06777 becomes 0777, and a umask of 022 leaves 0755, 077 leaves 0700 and 0 leaves
    // 0777. The private file has no group or other bits to lose, so it stays 0600 throughout.
    const Case cases[] = {{022, 0755, 0755, 0755, 0600}, {077, 0700, 0700, 0700, 0600}, {0, 0777, 0777, 0777, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        // The umask is process-wide, so it is changed just around the extraction and put back
        // before the checks.
        const mode_t old = ::umask(c.umask);
        // to_string() writes the umask in decimal, so 022 gives "out18"; each case gets a folder
        // of its own.
        const std::string out = dir.file("out" + std::to_string(c.umask));
        // Four files; the folder entry "d/" is not counted.
        EXPECT_EQ(extract_stream(memory_of(dir.file("m.tar")), out), 4);
        ::umask(old);
        auto mode = [&](const char* rel) {
            struct stat st {};
            EXPECT_EQ(::lstat((out + "/" + rel).c_str(), &st), 0) << rel;
            // The mask is 07777 and not 0777, so a set-id or sticky bit that survived would show
            // up in the comparison.
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode("d"), c.dir);
        EXPECT_EQ(mode("d/suid"), c.suid) << "06777 loses its set-id bits";
        EXPECT_EQ(mode("d/open"), c.open);
        EXPECT_EQ(mode("d/private"), c.priv);
        EXPECT_EQ(mode("d/none"), 0u);
    }
}

// What a pack may expand to is bounded: the entry that would pass the limit
// fails before anything of it is written.
TEST(TarballReader, ExpansionLimit) {
    TempDir dir;
    // Together the two members hold 1200000 bytes: with a limit of 1000000 the first fits and the
    // second would pass it.
    test::make_tar(dir.file("two.tar"), "gnu", R"([{"name": "a.bin", "size": 600000}, {"name": "b.bin", "size": 600000}])");
    // 64 MiB of zeros compress to a few KiB of xz.
    test::python("import tarfile,io,sys\n"
                 "with tarfile.open(sys.argv[1],'w:xz') as t:\n"
                 "  i=tarfile.TarInfo('zeros.bin'); i.size=64<<20; t.addfile(i, io.BytesIO(bytes(64<<20)))\n",
                 {dir.file("bomb.tar.xz")});
    // Makes sure the pack really is tiny: less than 64 KiB for 64 MiB of data, a ratio above 1000
    // to 1. Otherwise the second case would not show that the limit looks at the unpacked size.
    ASSERT_LT(fsys::file_size(dir.file("bomb.tar.xz")), 64u * 1024);
    struct Case {
        const char* why;
        std::function<std::unique_ptr<base::Stream>()> open;
        int64_t limit;
        const char* message;
        std::vector<std::string> left;
    };
    // 16 << 20 is the 16777216 that the message quotes.
    const Case cases[] = {
        {"the second file passes the limit", [&] { return memory_of(dir.file("two.tar")); }, 1000000,
         "TAR archive expands beyond its limit of 1000000 bytes at \"b.bin\"", {"a.bin"}},
        {"a small xz pack of a huge file",
         [&] { return std::unique_ptr<base::Stream>(TXZFileReaderStream::CreateReader(dir.file("bomb.tar.xz"))); },
         16 << 20, "TAR archive expands beyond its limit of 16777216 bytes at \"zeros.bin\"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = dir.file("out");
        // The cases share one folder, so a.bin from the first would otherwise be found in the
        // second.
        fsys::remove_all(out);
        auto r = new_tarball_reader();
        r->OpenFromStream(c.open().release(), true);
        // The limit belongs to the reader and is set before extract(), which applies it entry by
        // entry.
        r->set_expand_limit(c.limit);
        try {
            r->extract(out, {});
            ADD_FAILURE() << "no error";
        } catch (const ETarError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Files finished before the failure stay: plain extraction does not undo them, unlike
        // extract_staged().
        EXPECT_EQ(tree(out), c.left);
    }
    auto r = new_tarball_reader();
    r->OpenFromStream(memory_of(dir.file("two.tar")).release(), true);
    // 600000 + 600000 is exactly this limit, so the check is "greater than", and the headers and
    // padding of the archive do not count towards it.
    r->set_expand_limit(1200000);
    EXPECT_EQ(r->extract(dir.file("exact"), {}), 2) << "a limit met exactly is not passed";
}

// A member over 4 MiB copied in pieces with a progress callback: the
// callback's captures outlive the block that made them (ASan checks it).
TEST(TarballReader, ProgressOverABigMember) {
    TempDir dir;
    // 9437184 bytes are 9 MiB: two full pieces of 4194304 bytes and a last one of 1048576.
    test::make_tar(dir.file("big.tar"), "gnu", R"([{"name": "big.bin", "size": 9437184}])");
    std::vector<int64_t> seen;
    EXPECT_EQ(extract_stream(memory_of(dir.file("big.tar")), dir.file("out"),
                             [&](ITarballFilePtr, int64_t done, int64_t) { seen.push_back(done); }),
              1);
    // Asserted because front() and back() on an empty vector are undefined.
    ASSERT_GE(seen.size(), 3u) << "the header, then the pieces";
    // One 512-byte header has been read when the first report comes.
    EXPECT_EQ(seen.front(), 512);
    // Reports give the archive position where a piece starts, so the last is 512 + 8388608 =
    // 8389120 and the final 1 MiB brings no further report.
    EXPECT_EQ(seen.back(), 512 + 2 * 4194304) << "the start of the last piece";
    EXPECT_EQ(fsys::file_size(dir.file("out/big.bin")), 9437184u);
}

// Unpacking through a staging folder: the destination's names are replaced
// only when the whole pack is in; a pack that fails leaves them as they were.
TEST(TarballReader, StagedExtractionReplacesWholeOrNothing) {
    TempDir dir;
    const std::string dest = dir.file("app");
    fsys::create_directories(dest + "/engine");
    test::write_file(dest + "/engine/ffmpeg", "old ffmpeg");
    // Not in the pack: its absence afterwards proves that the engine folder was swapped and not
    // merged.
    test::write_file(dest + "/engine/old_only", "gone afterwards");
    test::write_file(dest + "/settings.json", "kept");
    test::make_tar(dir.file("new.tar"), "gnu",
                   R"([{"name": "engine/ffmpeg", "data": "new ffmpeg"}, {"name": "engine/ffprobe", "data": "new probe"},
                       {"name": "readme.txt", "data": "r"}])");
    // The first member is acceptable and the second is refused, so the failure comes when part of
    // the pack has already been unpacked.
    test::make_tar(dir.file("bad.tar"), "gnu",
                   R"([{"name": "engine/ffmpeg", "data": "half"}, {"name": "../escape", "data": "x"}])");
    const std::string whole = test::read_file(dir.file("new.tar"));
    // Keeps 1636 bytes: three 512-byte blocks (ffmpeg's header, its padded data, ffprobe's header)
    // and 100 bytes more. The archive thus stops in the middle of a block and has no closing zero
    // blocks.
    test::write_file(dir.file("cut.tar"), whole.substr(0, 512 + 512 + 512 + 100));  // inside ffprobe's header
    // Uses a new reader for each call, since neither a reader nor its stream can be run twice from
    // the start here.
    auto staged = [&](const std::string& tar) {
        auto r = new_tarball_reader();
        r->OpenFromStream(memory_of(tar).release(), true);
        return extract_staged(*r, dest, {});
    };
    const std::vector<std::string> before = tree(dest);
    for (const char* bad : {"bad.tar", "cut.tar"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(staged(dir.file(bad)), ETarError);
        EXPECT_EQ(tree(dest), before);
        EXPECT_EQ(test::read_file(dest + "/engine/ffmpeg"), "old ffmpeg");
        // Lists the folder around dest too, so a staging folder left beside it would be seen as
        // well as one inside it.
        EXPECT_EQ(tree(dir.str()), (std::vector<std::string>{"app/", "app/engine/", "app/engine/ffmpeg",
                                                            "app/engine/old_only", "app/settings.json", "bad.tar",
                                                            "cut.tar", "new.tar"}))
            << "no staging folder left";
    }
    EXPECT_EQ(staged(dir.file("new.tar")), 3);
    // Replacement goes by top-level name: "engine" and "readme.txt" are in the pack and take the
    // place of what was there, while "settings.json" is not in it and is left alone.
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"engine/", "engine/ffmpeg", "engine/ffprobe", "readme.txt",
                                                    "settings.json"}))
        << "the engine folder replaced whole, other names kept";
    EXPECT_EQ(test::read_file(dest + "/engine/ffmpeg"), "new ffmpeg");
    EXPECT_EQ(test::read_file(dest + "/settings.json"), "kept");
    // A destination that does not exist yet is the staging folder renamed.
    EXPECT_EQ([&] {
        auto r = new_tarball_reader();
        r->OpenFromStream(memory_of(dir.file("new.tar")).release(), true);
        return extract_staged(*r, dir.file("fresh"), {});
    }(), 3);
    EXPECT_EQ(test::read_file(dir.file("fresh/engine/ffprobe")), "new probe");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
    // The new folder must have the rights of an ordinary mkdir, 0755 with a umask of 022. A
    // staging folder still closed to others, with 0700, would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~test_umask());
}

TEST(TarballReader, NeverWritesThroughALinkOnDisk) {
    TempDir dir;
    const std::string out = dir.file("out");
    fsys::create_directories(out);
    fsys::create_directories(dir.file("elsewhere"));
    // "bin" already exists as a link out of the target folder. The member's name is harmless as
    // text, so this refusal has to come from looking at the disk.
    fsys::create_directory_symlink(dir.file("elsewhere"), out + "/bin");
    test::make_tar(dir.file("t.tar"), "gnu", R"([{"name": "bin/ffmpeg", "data": "payload"}])");
    try {
        extract_stream(memory_of(dir.file("t.tar")), out);
        ADD_FAILURE() << "not refused";
    } catch (const ETarError& e) {
        EXPECT_STREQ(e.what(), "TAR entry \"bin/ffmpeg\" refused: it would be written through a symbolic link");
    }
    // The refusal must come before the file is opened, or an empty "ffmpeg" would be found here.
    EXPECT_TRUE(fsys::is_empty(dir.file("elsewhere")));
    // A link standing at the file's own name is replaced, never followed.
    test::write_file(dir.file("victim"), "keep");
    // Here the link is the last part of the path, not a folder on the way, and the outcome
    // differs: it is replaced instead of refused.
    fsys::create_symlink(dir.file("victim"), out + "/f.txt");
    test::make_tar(dir.file("f.tar"), "gnu", R"([{"name": "f.txt", "data": "new"}])");
    EXPECT_EQ(extract_stream(memory_of(dir.file("f.tar")), out), 1);
    EXPECT_EQ(test::read_file(dir.file("victim")), "keep");
    EXPECT_FALSE(fsys::is_symlink(out + "/f.txt"));
    EXPECT_EQ(test::read_file(out + "/f.txt"), "new");
}

TEST(TarballReader, TruncatedArchivesLeaveNoPartialFile) {
    TempDir dir;
    test::make_tar(dir.file("t.tar"), "gnu",
                   R"([{"name": "one.txt", "data": "first"}, {"name": "big.bin", "size": 300000}])");
    const std::string whole = test::read_file(dir.file("t.tar"));
    // Cut inside big.bin's data, plain and through each compressor.
    const std::string cut = whole.substr(0, 512 * 3 + 100000);
    test::write_file(dir.file("cut.tar"), cut);
    // Packs the cut archive, which gives a complete gzip file around a short tar. Further down
    // cut_gz.tar.gz is the reverse: a complete tar whose gzip file is cut. -k keeps the input,
    // which is still needed.
    test::run_ok({"gzip", "-k", dir.file("cut.tar")});
    test::run_ok({"xz", "-k", dir.file("t.tar")});
    const std::string xz = test::read_file(dir.file("t.tar.xz"));
    // An xz file has its index and footer at the end, so losing the last third removes both.
    test::write_file(dir.file("cut.tar.xz"), xz.substr(0, xz.size() * 2 / 3));
    test::run_ok({"gzip", "-k", dir.file("t.tar")});
    const std::string gz = test::read_file(dir.file("t.tar.gz"));
    test::write_file(dir.file("cut_gz.tar.gz"), gz.substr(0, gz.size() * 2 / 3));
    struct Case {
        const char* name;
        std::function<std::unique_ptr<base::Stream>()> open;
        const char* message;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"plain", [&] { return memory_of(dir.file("cut.tar")); },
         "TAR archive is truncated or unreadable: \"big.bin\" has 100000 of its 300000 bytes", {"one.txt"}},
        {"gzip", [&] { return std::unique_ptr<base::Stream>(TGzipStream::CreateReader(dir.file("cut.tar.gz"))); },
         "TAR archive is truncated or unreadable: \"big.bin\" has 100000 of its 300000 bytes", {"one.txt"}},
        {"gzip cut", [&] { return std::unique_ptr<base::Stream>(TGzipStream::CreateReader(dir.file("cut_gz.tar.gz"))); },
         "TAR archive is truncated or unreadable: \"big.bin\" has ", {"one.txt"}},
        // The missing index is met before anything is written.
        {"xz", [&] { return std::unique_ptr<base::Stream>(TXZFileReaderStream::CreateReader(dir.file("cut.tar.xz"))); },
         "decoder: Corrupt stream footer (File format not recognized)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("out_") + c.name);
        try {
            extract_stream(c.open(), out);
            ADD_FAILURE() << "no error";
        } catch (const base::Exception& e) {
            // rfind() with position 0 can match at the start alone, so this is a prefix test. The
            // "gzip cut" case needs it, since the number of bytes recovered depends on how the
            // data was compressed.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(tree(out), c.left) << "no big.bin, no temporary file left";
    }
}

TEST(TarballReader, CallbackCancelsAndEmptyArchives) {
    TempDir dir;
    test::make_tar(dir.file("c.tar"), "ustar",
                   R"([{"name": "1.txt", "data": "a"}, {"name": "2.txt", "data": "b"}, {"name": "3.txt", "data": "c"}])");
    int calls = 0;
    const int32_t n = extract_stream(memory_of(dir.file("c.tar")), dir.file("out"),
                                     [&](ITarballFilePtr item, int64_t, int64_t) {
                                         ++calls;
                                         // Thrown at the report that comes before 3.txt is
                                         // written, so no trace of that file is left. EAbort
                                         // counts as a cancel: extract() swallows it and returns
                                         // the 2 files finished so far, while the callback has run
                                         // 3 times.
                                         if (item->archive_path() == "3.txt") throw base::EAbort("stop");
                                     });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(tree(dir.file("out")), (std::vector<std::string>{"1.txt", "2.txt"}));
    // A first block of zeros: nothing.
    EXPECT_EQ(extract_stream(std::make_unique<base::TMemoryStream>(base::TBytes(1024, 0)), dir.file("none")), 0);
}

TEST(TarballReader, ExtractAsync) {
    TempDir dir;
    test::make_tar(dir.file("a.tar"), "gnu", R"([{"name": "x/1.bin", "size": 5000}, {"name": "2.txt", "data": "b"}])");
    auto r = new_tarball_reader();
    r->OpenFromStream(memory_of(dir.file("a.tar")).release(), true);
    auto wait = r->extract_async(dir.file("out"), {});
    // Asserted because the result below means something only once the wait is signaled.
    ASSERT_EQ(wait->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_TRUE(wait->Getsuccess());
    EXPECT_EQ(wait->return_value(), 2);
    // A refused entry fails the wait.
    test::make_tar(dir.file("b.tar"), "gnu", R"([{"name": "../b.txt", "data": "b"}])");
    auto r2 = new_tarball_reader();
    r2->OpenFromStream(memory_of(dir.file("b.tar")).release(), true);
    auto w2 = r2->extract_async(dir.file("out2"), {});
    ASSERT_EQ(w2->Wait(20000), base::TWaitResult::wrSignaled);
    // The refusal does not reach this thread as an exception: it shows as a wait that is signaled
    // but not successful, with -1 in place of a count.
    EXPECT_FALSE(w2->Getsuccess());
    EXPECT_EQ(w2->return_value(), -1);
}
