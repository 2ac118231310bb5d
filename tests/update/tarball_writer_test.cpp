/*
 * Checks the tarball writer by reading its archives back with Python's tarfile, GNU tar and the
 * project's own reader, so a mistake shared by writer and reader would still show. Items are added
 * first, from text, bytes or files on disk, and build() then writes them in that order to a
 * memory, gzip or file stream. The remaining tests cover name limits, a source file that
 * disappears and the asynchronous calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs/file_stream.h"
#include "update/gzip_stream.h"
#include "update/pack_support.h"
#include "update/tarball.h"

using namespace orvid;
using namespace orvid::update;
using orvid::test::TempDir;
namespace fsys = std::filesystem;

namespace {

// Puts a built archive on disk, since Python and tar need a path. The string is made from a range,
// so zero bytes are kept.
void save(const base::TMemoryStream& s, const std::string& path) {
    test::write_file(path, std::string(s.bytes().begin(), s.bytes().end()));
}

// name size mode uname type sha1, one line per member, from Python's tarfile.
const char* kListTar = R"PY(
import sys, tarfile, hashlib
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        d = t.extractfile(m).read() if m.isfile() else b''
        print(m.name, m.size, oct(m.mode), m.uname, m.type.decode(), hashlib.sha1(d).hexdigest()[:8])
)PY";

// The first 8 hex digits of a file's SHA-1, by Python.
std::string sha8(const std::string& path) {
    // end='' leaves off the newline, so the digits can be joined straight into an expected line.
    return test::python("import sys,hashlib; print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest()[:8], end='')",
                        {path});
}

}  // namespace

TEST(TarballWriter, ArchivesReadByPythonAndTar) {
    TempDir dir;
    auto w = std::make_shared<TTarballWriter>();
    // Applies to the items with no mode of their own: both texts come out as 0640, while
    // set_executable_mode() gives the tool 0755.
    w->set_default_mode(0640);
    auto t = w->add_text("hello\n", "docs/readme.txt");
    // A user name of 32 bytes or more travels in a pax record.
    std::dynamic_pointer_cast<TTarBallItem>(t)->set_user_name(std::string(40, 'u'));
    auto d = w->add_data(base::TBytes(100000, 0x41), "bin/tool");
    d->set_executable_mode();
    // 215 characters, too long for the 100-byte ustar name field, but it can be split at the
    // slash: 120 fit the 155-byte prefix and 94 fit the name.
    const std::string deep = std::string(120, 'p') + "/" + std::string(90, 'n') + ".txt";
    w->add_text("deep", deep);
    EXPECT_EQ(w->count(), 3);
    // Content bytes alone, without headers or padding: 6 for "hello\n", 100000 and 4.
    EXPECT_EQ(w->data_size(), 6 + 100000 + 4);
    base::TMemoryStream out;
    EXPECT_EQ(w->build(out, {}), 3);
    EXPECT_EQ(out.size(), w->total_size());
    save(out, dir.file("w.tar"));
    test::write_file(dir.file("deep"), "deep");
    test::write_file(dir.file("hello"), "hello\n");
    // Byte 0x41 is 'A', so this file has the same content, and the same hash, as the archived
    // tool.
    test::write_file(dir.file("tool"), std::string(100000, 'A'));
    const std::string listed = test::python(kListTar, {dir.file("w.tar")});
    // Members without a user name show two spaces in a row, where the empty name is printed.
    EXPECT_EQ(listed, "docs/readme.txt 6 0o640 " + std::string(40, 'u') + " 0 " + sha8(dir.file("hello")) + "\n" +
                          "bin/tool 100000 0o755  0 " + sha8(dir.file("tool")) + "\n" +
                          deep + " 4 0o640  0 " + sha8(dir.file("deep")) + "\n");
    EXPECT_EQ(test::run_ok({"tar", "-tf", dir.file("w.tar")}), "docs/readme.txt\nbin/tool\n" + deep + "\n");
}

TEST(TarballWriter, AddsFoldersAndExtractsBack) {
    TempDir dir;
    const std::string src = dir.file("src");
    fsys::create_directories(src + "/sub");
    test::write_file(src + "/a.txt", "alpha");
    test::write_file(src + "/run", "#!/bin/sh\n");
    ::chmod((src + "/run").c_str(), 0750);
    test::write_file(src + "/sub/b.txt", "beta");
    auto w = std::make_shared<TTarballWriter>();
    // Names are taken relative to this folder, which is why they begin with "src/" below.
    w->set_base_path(dir.str());
    int calls = 0;
    w->add_file(src, "", [&](ITarballFilePtr, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(w->count(), 5) << "folder, two files, sub-folder and its file";
    EXPECT_EQ(calls, 5);
    // Through gzip to disk, then back with GNU tar and with our reader.
    {
        // The gzip stream is closed and its block left before tar opens the file, so the file is
        // complete by then.
        auto gz = TGzipStream::CreateWriter(dir.file("f.tar.gz"), 6, gzs_default);
        EXPECT_EQ(w->build(*gz, {}), 5);
        EXPECT_TRUE(gz->close());
    }
    EXPECT_EQ(test::run_ok({"tar", "-tzf", dir.file("f.tar.gz")}),
              "src/\nsrc/a.txt\nsrc/run\nsrc/sub/\nsrc/sub/b.txt\n");
    auto r = new_tarball_reader();
    r->OpenFromStream(TGzipStream::CreateReader(dir.file("f.tar.gz")).release(), true);
    // The reader counts the three files, whereas build() returned 5 with the two folders.
    EXPECT_EQ(r->extract(dir.file("out"), {}), 3);
    EXPECT_EQ(test::read_file(dir.file("out/src/sub/b.txt")), "beta");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("out/src/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // An archive name replaces the relative path, for the children too.
    auto w2 = std::make_shared<TTarballWriter>();
    // With an archive name given, the folders are listed as "pack" and "pack/sub", without the
    // trailing slash seen above.
    w2->add_file(src, "pack", {});
    base::TMemoryStream out;
    EXPECT_EQ(w2->build(out, {}), 5);
    save(out, dir.file("n.tar"));
    EXPECT_EQ(test::run_ok({"tar", "-tf", dir.file("n.tar")}), "pack\npack/a.txt\npack/run\npack/sub\npack/sub/b.txt\n");
}

TEST(TarballWriter, LimitsAndFailures) {
    // An empty writer gives the two closing zero blocks only.
    {
        TTarballWriter w;
        base::TMemoryStream out;
        EXPECT_EQ(w.build(out, {}), 0);
        EXPECT_EQ(out.bytes(), base::TBytes(1024, 0));
    }
    struct Case { std::string path; std::string link; bool pax; const char* message; };
    // A ustar path is split at a slash into at most 155 and 100 bytes. In the first case the only
    // slash comes after 200 bytes; in the second the prefix of 150 fits, but the name has 103.
    const Case cases[] = {
        {std::string(200, 'a') + "/" + std::string(60, 'b'), "", true, "Path too long for TAR ustar encoding"},
        {std::string(150, 'a') + "/" + std::string(103, 'b'), "", false,
         "Todo: Write GNU Extended headers for long file name"},
        {"l", std::string(99, 'x'), false, "Todo: Write GNU Extended headers for long link name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TTarballWriter w;
        auto e = w.add_text("x", c.path);
        if (!c.link.empty()) e->set_link_name(c.link);
        // Metadata needs a pax header, and that case expects a different message from the plain
        // ones.
        if (c.pax) e->set_metadata("comment", "carried in a pax header");
        base::TMemoryStream out;
        try {
            w.build(out, {});
            ADD_FAILURE() << "no error";
        } catch (const base::Exception& ex) {
            EXPECT_STREQ(ex.what(), c.message);
        }
    }
    // A data file gone before the build: minus the entry's position.
    TempDir dir;
    test::write_file(dir.file("gone"), "soon gone");
    auto w = std::make_shared<TTarballWriter>();
    w->add_text("first", "first.txt");
    // The file must exist when it is added; its content is read at build time, so removing it in
    // between makes build() fail.
    w->add_file(dir.file("gone"), "gone.txt", {});
    fsys::remove(dir.file("gone"));
    base::TMemoryStream out;
    std::vector<int64_t> done;
    // Positions count from 1: first.txt is 1 and gone.txt is 2, hence -2, which the callback also
    // gets as its last report.
    EXPECT_EQ(w->build(out, [&](ITarballFilePtr, int64_t d, int64_t) { done.push_back(d); }), -2);
    EXPECT_EQ(done.back(), -2);
}

TEST(TarballWriter, AsyncAddAndBuild) {
    TempDir dir;
    test::write_file(dir.file("one"), "1");
    auto w = std::make_shared<TTarballWriter>();
    auto add = w->add_file_async(dir.file("one"), {}, "one.txt");
    ASSERT_EQ(add->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_TRUE(add->Getsuccess());
    EXPECT_EQ(add->return_value(), 1);
    auto missing = w->add_file_async(dir.file("none"), {}, "");
    ASSERT_EQ(missing->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_FALSE(missing->Getsuccess());
    // The failed add leaves no item behind: the build below still writes one.
    EXPECT_EQ(missing->return_value(), 0);
    // A raw pointer, because build_async() takes the stream over and outlasts this statement.
    auto* file = fs::TYuqFileStream::CreateToWrite(dir.file("a.tar"), false, true).release();
    std::vector<int64_t> done;
    auto build = w->build_async(file, true, [&](ITarballFilePtr, int64_t d, int64_t) { done.push_back(d); });
    ASSERT_EQ(build->Wait(20000), base::TWaitResult::wrSignaled);
    EXPECT_TRUE(build->Getsuccess());
    EXPECT_EQ(build->return_value(), 1);
    // One header, one byte padded to a full block and two zero blocks: 2048.
    EXPECT_EQ(done.back(), 512 + 512 + 1024) << "the last report counts the closing blocks";
    EXPECT_EQ(test::run_ok({"tar", "-tf", dir.file("a.tar")}), "one.txt\n");
}
