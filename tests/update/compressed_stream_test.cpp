/*
 * Runs the xz and gzip file streams against packs made by the command-line tools and by Python, so
 * that writer and reader never share code. The helpers at the top make a pack, read part or all of
 * a stream and turn a thrown stream error into its text. The two kinds report damage differently:
 * the xz reader throws unless it is told to ignore errors, while the gzip reader returns -1 and
 * keeps a code and a text. Each test works in its own temporary folder, and the order of reads and
 * seeks inside a test matters, because the expected positions build on each other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "update/gzip_stream.h"
#include "update/pack_support.h"
#include "update/xz_stream.h"

using namespace orvid;
using namespace orvid::update;
using orvid::test::TempDir;

namespace {

// Makes one read call and returns just the bytes it gave. The end of the data and a failed read
// both come back as an empty string, so a test that must tell them apart calls read() itself.
std::string read_n(base::Stream& s, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    const int64_t got = s.read(out.data(), n);
    // A failed read gives -1, which as size_t would be a huge length, hence the clamp to 0 before
    // the cast.
    out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return out;
}

// Reads until a call returns 0 or less. An exception from the stream passes through to the caller,
// which the damage test for xz relies on.
std::string read_rest(base::Stream& s) {
    std::string out;
    char buf[10000];
    for (int64_t n; (n = s.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// plain -> plain.xz with the xz command.
std::string xz_file(TempDir& dir, const std::string& name, const std::string& plain,
                    const std::vector<std::string>& options = {}) {
    const std::string p = dir.file(name);
    test::write_file(p, plain);
    // -k keeps the plain file and -f lets a second call replace an older pack. The options have to
    // stand before the path, and xz itself adds the ".xz" that is returned.
    std::vector<std::string> argv{"xz", "-z", "-k", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(p);
    test::run_ok(argv);
    return p + ".xz";
}

// Only EStreamError is caught, so any other exception still fails the test. When nothing is thrown
// the fixed text makes the comparison fail with a readable message.
std::string expect_stream_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::EStreamError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(XzStream, ReadsSizesAndSeeks) {
    TempDir dir;
    const std::string plain = test::sample_bytes(300000);
    // Small blocks give a file of many blocks; the size still comes from the index.
    const std::string xz = xz_file(dir, "p", plain, {"--block-size=40000"});
    auto s = TXZFileReaderStream::CreateReader(xz);
    ASSERT_TRUE(s->opened());
    // Read before size() is asked for, so that the size has to be found in the middle of decoding
    // without losing the place: the next read must go on at byte 5.
    EXPECT_EQ(read_n(*s, 5), plain.substr(0, 5));
    EXPECT_EQ(s->size(), 300000);
    EXPECT_EQ(read_n(*s, 5), plain.substr(5, 5)) << "size() kept the read position";
    EXPECT_EQ(s->seek(1000, base::SeekOrigin::Begin), 1000);
    EXPECT_EQ(read_n(*s, 10), plain.substr(1000, 10));
    // The read at 1000 took 10 bytes, so the position is 1010, and 1010 + 200000 = 201010.
    EXPECT_EQ(s->seek(200000, base::SeekOrigin::Current), 201010);
    EXPECT_EQ(read_n(*s, 10), plain.substr(201010, 10));
    // Backwards: decoding restarts from the file's start.
    EXPECT_EQ(s->seek(7, base::SeekOrigin::Begin), 7);
    EXPECT_EQ(read_n(*s, 4), plain.substr(7, 4));
    // 300000 - 6 = 299994, which leaves six bytes for the next read although it asks for 100.
    EXPECT_EQ(s->seek(-6, base::SeekOrigin::End), 299994);
    EXPECT_EQ(read_n(*s, 100), plain.substr(299994)) << "the remaining bytes, then nothing";
    EXPECT_EQ(read_n(*s, 100), "");
    // 4097 is the code expected after a regular end of the data; the damage test below counts only
    // larger values as errors.
    EXPECT_EQ(s->last_error(), 4097);
    EXPECT_EQ(s->write("x", 1), 0);
}

TEST(XzStream, ConcatenatedStreamsAndPadding) {
    TempDir dir;
    const std::string a = test::sample_bytes(50000, 2), b = test::sample_bytes(70001, 3);
    // Two streams with padding between them, as written by Python's lzma.
    const std::string xz = dir.file("two.xz");
    // The comma expressions in the argument list write each input file first and then yield its
    // path. The padding is 8 bytes because the xz format allows stream padding only in multiples
    // of four.
    test::python(R"PY(
import lzma, sys
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read()
open(sys.argv[3], 'wb').write(lzma.compress(a) + b'\0' * 8 + lzma.compress(b, preset=1))
)PY",
                 {(test::write_file(dir.file("a"), a), dir.file("a")), (test::write_file(dir.file("b"), b), dir.file("b")),
                  xz});
    auto s = TXZFileReaderStream::CreateReader(xz);
    // The size has to add up both streams, 50000 + 70001. Asking for it first must also leave the
    // position at 0, or the full read after it would come out short.
    EXPECT_EQ(s->size(), 120001);
    EXPECT_EQ(read_rest(*s), a + b);
}

TEST(XzStream, DamagedFilesRaiseTheDecoderError) {
    TempDir dir;
    const std::string plain = test::sample_bytes(200000, 4);
    const std::string good = test::read_file(xz_file(dir, "p", plain));
    // via_size chooses the call that has to meet the damage: size() needs the footer at the file's
    // end, while reading decodes from the front.
    struct Case { std::string bytes; bool via_size; std::string message; const char* why; };
    std::string flipped = good;
    // XOR with a value other than zero is certain to change the byte, whatever it was.
    flipped[flipped.size() / 2] ^= 0x55;
    // Each case breaks another part. The footer case swaps the last three bytes for "abc" and
    // keeps the length; an xz footer ends in the magic bytes "YZ", so its loss shows as an unknown
    // format and not as corrupt data.
    const Case cases[] = {
        {good.substr(0, good.size() / 2), false, "decoder: read error (No progress is possible)",
         "cut inside the data"},
        {flipped, false, "decoder: read error (Data is corrupt)", "a changed byte in the data"},
        {good.substr(0, 11), true, "decoder: Unable to read the stream footer (No progress is possible)",
         "fewer than 12 bytes"},
        {good.substr(0, good.size() - 3) + "abc", true, "decoder: Corrupt stream footer (File format not recognized)",
         "a damaged footer"},
        {"not xz at all, just some text", false, "decoder: read error (File format not recognized)",
         "not an xz file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string p = dir.file("bad.xz");
        test::write_file(p, c.bytes);
        auto s = TXZFileReaderStream::CreateReader(p);
        // Opening succeeds even for text that is no xz at all; the content is judged only when it
        // is read or measured.
        ASSERT_TRUE(s->opened());
        EXPECT_EQ(expect_stream_error([&] { c.via_size ? (void)s->size() : (void)read_rest(*s); }), c.message);
        // With ignore_error the same damage ends the data quietly.
        auto quiet = TXZFileReaderStream::CreateReader(p);
        // Set before the first read, since the flag decides whether that read throws. The error
        // code is still kept, so a caller can tell a damaged file from a complete one by
        // last_error().
        quiet->set_ignore_error(true);
        EXPECT_NO_THROW(c.via_size ? (void)quiet->size() : (void)read_rest(*quiet));
        EXPECT_GT(quiet->last_error(), 4097);
    }
}

TEST(XzStream, MissingFileAndResultTexts) {
    TempDir dir;
    TXZFileReaderStream s(dir.file("missing.xz"));
    EXPECT_FALSE(s.opened());
    EXPECT_EQ(read_n(s, 10), "");
    // 9 and 10 are liblzma's own values for a data error and a buffer error. A number without a
    // text of its own is put into the message.
    EXPECT_EQ(lzma_ret_text(9), "Data is corrupt");
    EXPECT_EQ(lzma_ret_text(10), "No progress is possible");
    EXPECT_EQ(lzma_ret_text(42), "Unknown LZMA error code (42)");
}

// A pack is read from a regular file only: a FIFO under its name is not
// waited on, and a link there is not followed, for both kinds of pack.
TEST(XzStream, PackThatIsNoRegularFileIsNotOpened) {
    TempDir dir;
    const std::string plain = test::sample_bytes(5000, 3);
    const std::string xz = xz_file(dir, "pack", plain);
    // gzip adds its suffix to the name "gz", so the good pack is "gz.gz", the name used in the
    // loop.
    test::write_file(dir.file("gz"), plain);
    test::run_ok({"gzip", "-k", dir.file("gz")});
    for (const char* ext : {".xz", ".gz"}) {
        SCOPED_TRACE(ext);
        const std::string real = std::string(ext) == ".xz" ? xz : dir.file("gz.gz");
        const std::string fifo = dir.file(std::string("fifo") + ext), link = dir.file(std::string("link") + ext);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::create_symlink(real, link);
        // Picks the reader class by the extension under test, so that both kinds pass through the
        // same checks.
        auto opened = [&](const std::string& p) {
            if (std::string(ext) == ".xz") return TXZFileReaderStream::CreateReader(p)->opened();
            return TGzipStream::CreateReader(p)->opened();
        };
        // The control case: the same pack opens under its real name, so the refusal of the link
        // below is due to the link and not to the content.
        EXPECT_TRUE(opened(real));
        EXPECT_FALSE(opened(fifo)) << "a FIFO, without waiting for a writer";
        EXPECT_FALSE(opened(link)) << "a link, even to a good pack";
        EXPECT_FALSE(opened("/dev/zero"));
    }
}

TEST(GzipStream, ReaderOfPythonAndGzipFiles) {
    TempDir dir;
    const std::string plain = test::sample_bytes(150000, 5);
    test::write_file(dir.file("cli"), plain);
    // The gzip command stores the file's name in the header and Python's compress() does not, so
    // the reader meets headers of different lengths.
    test::run_ok({"gzip", "-k", "-9", dir.file("cli")});
    test::python("import gzip,sys; open(sys.argv[2],'wb').write(gzip.compress(open(sys.argv[1],'rb').read()))",
                 {dir.file("cli"), dir.file("py.gz")});
    for (const std::string& p : {dir.file("cli.gz"), dir.file("py.gz")}) {
        SCOPED_TRACE(p);
        auto s = TGzipStream::CreateReader(p);
        ASSERT_TRUE(s->opened());
        EXPECT_EQ(s->size(), 150000);
        EXPECT_EQ(read_n(*s, 2000), plain.substr(0, 2000));
        EXPECT_EQ(s->seek(100000, base::SeekOrigin::Begin), 100000);
        EXPECT_EQ(s->position(), 100000);
        EXPECT_EQ(read_n(*s, 10), plain.substr(100000, 10));
        // The position is 100010 after the last read, and 100010 - 99990 = 20.
        EXPECT_EQ(s->seek(-99990, base::SeekOrigin::Current), 20) << "backwards";
        EXPECT_EQ(read_n(*s, 10), plain.substr(20, 10));
        // Seeking from the end is refused with -1 although size() is known; the absolute seek that
        // follows sets the position anew.
        EXPECT_EQ(s->seek(0, base::SeekOrigin::End), -1);
        s->seek(149990, base::SeekOrigin::Begin);
        EXPECT_EQ(read_n(*s, 100), plain.substr(149990));
        EXPECT_EQ(read_n(*s, 100), "");
    }
}

TEST(GzipStream, SizeFromTrailer) {
    TempDir dir;
    // Incompressible data: the trailer's size is below the file's size.
    test::python("import gzip,os,sys; open(sys.argv[1],'wb').write(gzip.compress(os.urandom(3000)))",
                 {dir.file("r.gz")});
    // A gzip trailer holds the size modulo 2^32, so a value below the file's own size, here 3000,
    // cannot be told from a wrapped one. The expected answer is then 4294967295, the largest
    // 32-bit value, and not 3000.
    EXPECT_EQ(TGzipStream::CreateReader(dir.file("r.gz"))->size(), 4294967295);
    auto missing = TGzipStream::CreateReader(dir.file("none.gz"));
    EXPECT_FALSE(missing->opened());
    EXPECT_EQ(missing->size(), 0);
}

TEST(GzipStream, WriterModesAndOutput) {
    TempDir dir;
    struct Case { uint8_t level; EGZIPStrategy strategy; const char* mode; };
    // The digit appears only for some levels: 0 and 12 leave it out, and gzs_stored puts 0 in
    // place of the level 3 it was given. The strategy adds its letter at the end.
    const Case cases[] = {{9, gzs_filtered, "wb9f"}, {0, gzs_default, "wb"},  {1, gzs_huffman, "wb1h"},
                          {6, gzs_rle, "wb6R"},      {12, gzs_fixed, "wbF"},  {3, gzs_stored, "wb0"}};
    const std::string plain = test::sample_bytes(80000, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string p = dir.file(std::string(c.mode) + ".gz");
        {
            // The inner block ends the writer's life before Python opens the file. Two writes of
            // unequal size check that the position adds up, 50000 + 30000.
            auto w = TGzipStream::CreateWriter(p, c.level, c.strategy);
            ASSERT_TRUE(w->opened());
            EXPECT_EQ(w->mode_text(), c.mode);
            EXPECT_EQ(w->write(plain.data(), 50000), 50000);
            EXPECT_EQ(w->write(plain.data() + 50000, 30000), 30000);
            EXPECT_EQ(w->position(), 80000);
            EXPECT_TRUE(w->close());
        }
        // Both digests are printed by Python, so the line end in the output is the same on both
        // sides and the texts can be compared as they are.
        const std::string back =
            test::python("import gzip,sys,hashlib; print(hashlib.sha1(gzip.open(sys.argv[1]).read()).hexdigest())",
                         {p});
        const std::string want = test::python("import sys,hashlib; print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())",
                                              {(test::write_file(dir.file("plain"), plain), dir.file("plain"))});
        EXPECT_EQ(back, want);
    }
    // Opening an existing file for writing gives append mode, so what it holds is kept.
    EXPECT_EQ(TGzipStream::gzip_mode(fs::write_access, fs::fom_open_existing, 0, gzs_default), "ab");
    struct Bad { fs::EFileAccess access; const char* message; };
    const Bad bad[] = {{fs::rw_access, "GZIP file stream can't be reading and writing at the same time."},
                       {fs::all_access, "GZIP file stream can't be reading and writing at the same time."},
                       {fs::no_access, "GZIP file stream can't be opened with such access mode"}};
    for (const auto& b : bad) {
        // Written again for each case, because fom_create_always would empty the file if the
        // access check came after the open.
        test::write_file(dir.file("keep.gz"), "keep");
        EXPECT_EQ(expect_stream_error([&] { TGzipStream(dir.file("keep.gz"), b.access, fs::fom_create_always, 0, gzs_default); }),
                  b.message);
        EXPECT_EQ(test::read_file(dir.file("keep.gz")), "keep") << "refused before the file was touched";
    }
}

TEST(GzipStream, DamagedFilesFailReads) {
    TempDir dir;
    const std::string plain = test::sample_bytes(100000, 7);
    test::write_file(dir.file("p"), plain);
    test::run_ok({"gzip", "-k", dir.file("p")});
    const std::string good = test::read_file(dir.file("p.gz"));
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x55;
    struct Case { std::string bytes; const char* why; };
    // Cutting four bytes removes just the length field of the trailer and leaves the checksum
    // before it, so all the data can be decoded and only the end check can fail. The empty file
    // must fail as well and not pass for empty content.
    const Case cases[] = {{good.substr(0, good.size() / 2), "cut inside the data"},
                          {good.substr(0, good.size() - 4), "trailer cut"},
                          {flipped, "a changed byte"},
                          {"plain text, not gzip", "no gzip signature"},
                          {"", "an empty file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::write_file(dir.file("bad.gz"), c.bytes);
        auto s = TGzipStream::CreateReader(dir.file("bad.gz"));
        ASSERT_TRUE(s->opened());
        std::string got;
        char buf[8192];
        // Declared outside the loop because its last value is what counts: 0 would mean a regular
        // end, -1 an error.
        int64_t n;
        while ((n = s->read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, -1) << "the damage is reported, not taken for the end";
        EXPECT_NE(s->last_error(), 0);
        EXPECT_FALSE(s->error_text().empty());
    }
}
