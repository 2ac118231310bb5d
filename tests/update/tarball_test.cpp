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

std::unique_ptr<base::Stream> memory_of(const std::string& path) {
    const std::string s = test::read_file(path);
    return std::make_unique<base::TMemoryStream>(base::TBytes(s.begin(), s.end()));
}

// Every file and folder under root, relative, sorted, folders with "/".
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    if (!fsys::exists(root)) return out;
    for (const auto& e : fsys::recursive_directory_iterator(root)) {
        std::string r = fsys::relative(e.path(), root).string();
        if (e.is_directory() && !e.is_symlink()) r += "/";
        out.push_back(r);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A small source folder: two files (one executable) and a sub-folder with one.
void make_source(const std::string& root) {
    fsys::create_directories(root + "/sub");
    test::write_file(root + "/a.txt", "alpha");
    test::write_file(root + "/tool", test::sample_bytes(200000, 9));
    ::chmod((root + "/tool").c_str(), 0755);
    test::write_file(root + "/sub/b.txt", "beta");
}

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
    struct Case { const char* name; std::function<std::unique_ptr<base::Stream>()> open; };
    const Case cases[] = {
        {"gzip", [&] { return std::unique_ptr<base::Stream>(TGzipStream::CreateReader(dir.file("p.tar.gz"))); }},
        {"xz", [&] { return std::unique_ptr<base::Stream>(TXZFileReaderStream::CreateReader(dir.file("p.tar.xz"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("out_") + c.name);
        std::vector<int64_t> seen;
        int64_t total = -2;
        const int32_t n = extract_stream(c.open(), out, [&](ITarballFilePtr item, int64_t done, int64_t t) {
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
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress moves forwards only";
        EXPECT_GT(total, 200000);
        // Listing alone skips over the data without reading it.
        auto lister = new_tarball_reader();
        lister->OpenFromStream(c.open().release(), true);
        std::vector<std::string> names;
        for (ITarballFilePtr e; lister->next(e);) names.push_back(e->archive_path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"./", "./a.txt", "./sub/", "./sub/b.txt", "./tool"}));
        // A second run over the same folder gives the same files.
        EXPECT_EQ(extract_stream(c.open(), out), 3);
        EXPECT_EQ(tree(out), tree(src));
        EXPECT_EQ(test::read_file(out + "/tool"), test::read_file(src + "/tool"));
    }
}

TEST(TarballReader, ListsEntriesThenExtractsThem) {
    TempDir dir;
    test::make_tar(dir.file("l.tar"), "gnu",
                   R"([{"name": "/bin/ffmpeg.exe", "data": "exe", "mode": 493}, {"name": "./doc/x.txt", "data": "x"},
                       {"name": "empty.txt"}])");
    auto r = new_tarball_reader();
    r->OpenFromStream(memory_of(dir.file("l.tar")).release(), true);
    ITarballFilePtr e;
    ASSERT_TRUE(r->next(e));
    EXPECT_EQ(e->archive_path(), "/bin/ffmpeg.exe");
    EXPECT_EQ(r->count(), 1);
    // Entries already listed are extracted first, then the rest is read.
    EXPECT_EQ(r->extract(dir.file("out"), {}), 3);
    EXPECT_EQ(test::read_file(dir.file("out/bin/ffmpeg.exe")), "exe") << "leading / dropped";
    EXPECT_EQ(test::read_file(dir.file("out/doc/x.txt")), "x");
    EXPECT_EQ(test::read_file(dir.file("out/empty.txt")), "");
    EXPECT_EQ(r->count(), 3);
    EXPECT_FALSE(r->next(e));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(tree(dir.file("out")), (std::vector<std::string>{"bin/", "bin/ffmpeg.exe", "doc/", "doc/x.txt",
                                                                 "empty.txt"}));
}

TEST(TarballReader, RefusesEntriesLeavingTheFolder) {
    struct Case { std::string member; const char* message; const char* why; };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const std::string out = dir.file("out/inner");
        test::make_tar(dir.file("e.tar"), "gnu", "[" + c.member + R"(, {"name": "after.txt", "data": "y"}])");
        try {
            extract_stream(memory_of(dir.file("e.tar")), out);
            ADD_FAILURE() << "not refused";
        } catch (const ETarError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(tree(dir.str()), std::vector<std::string>{"e.tar"})
            << "nothing written for the refused entry, nothing after it";
    }
    // Links that stay inside are written as plain files.
    TempDir dir;
    test::make_tar(dir.file("ok.tar"), "gnu",
                   R"([{"name": "d/f.txt", "data": "f"}, {"name": "d/l", "type": "sym", "link": "../d/f.txt"},
                       {"name": "h", "type": "hard", "link": "d/f.txt"}])");
    EXPECT_EQ(extract_stream(memory_of(dir.file("ok.tar")), dir.file("out")), 3);
    EXPECT_FALSE(fsys::is_symlink(dir.file("out/d/l")));
    EXPECT_EQ(test::read_file(dir.file("out/d/l")), "");
}

TEST(TarballReader, NeverWritesThroughALinkOnDisk) {
    TempDir dir;
    const std::string out = dir.file("out");
    fsys::create_directories(out);
    fsys::create_directories(dir.file("elsewhere"));
    fsys::create_directory_symlink(dir.file("elsewhere"), out + "/bin");
    test::make_tar(dir.file("t.tar"), "gnu", R"([{"name": "bin/ffmpeg", "data": "payload"}])");
    try {
        extract_stream(memory_of(dir.file("t.tar")), out);
        ADD_FAILURE() << "not refused";
    } catch (const ETarError& e) {
        EXPECT_STREQ(e.what(), "TAR entry \"bin/ffmpeg\" refused: it would be written through a symbolic link");
    }
    EXPECT_TRUE(fsys::is_empty(dir.file("elsewhere")));
    // A link standing at the file's own name is replaced, never followed.
    test::write_file(dir.file("victim"), "keep");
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
    test::run_ok({"gzip", "-k", dir.file("cut.tar")});
    test::run_ok({"xz", "-k", dir.file("t.tar")});
    const std::string xz = test::read_file(dir.file("t.tar.xz"));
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
    ASSERT_EQ(wait->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_TRUE(wait->Getsuccess());
    EXPECT_EQ(wait->return_value(), 2);
    // A refused entry fails the wait.
    test::make_tar(dir.file("b.tar"), "gnu", R"([{"name": "../b.txt", "data": "b"}])");
    auto r2 = new_tarball_reader();
    r2->OpenFromStream(memory_of(dir.file("b.tar")).release(), true);
    auto w2 = r2->extract_async(dir.file("out2"), {});
    ASSERT_EQ(w2->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_FALSE(w2->Getsuccess());
    EXPECT_EQ(w2->return_value(), -1);
}
