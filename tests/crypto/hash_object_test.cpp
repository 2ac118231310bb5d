// The hash object framework: creation by name, bit size and identifier, the
// life cycle and its errors, DigestInfo, folds, text forms, streams, and the
// file fingerprint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <sstream>

#include "crypto/file_digest.h"
#include "crypto/hashes.h"
#include "peer.h"

namespace orvid::crypto {
namespace {

using testing::hex;
using testing::unhex;

// Drives the hash classes through their public calls and compares the results with literal
// digests, Python's hashlib and sha1sum. Objects come from find_hash_class or a constructor, take
// data through Update or the one-shot hash, and give the digest through finalize, a text form or a
// fold. Many tests reuse one object, which relies on a finished object being burned and the next
// Update starting a new message. error_of turns an expected EHashException into its text, or into
// a marker string when nothing is thrown, so message checks are plain string comparisons; another
// exception type passes through it.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EHashException& e) {
        return e.what();
    }
    return "(no EHashException)";
}

TEST(HashCreation, ByNameBitSizeAndOidFollowTheClassTable) {
    struct Case {
        const char* cls;
        const char* name;
        const char* row;
        int bits;
        const char* oid;
    };
    // An empty name picks the class's default row, and a name made of digits is matched by bit
    // size within that class only, so "256" gives sha256 from Tsha2 but sha512-256 from TSha512.
    // Where several rows share a size the three-pass one wins: THaval with "256" is haval256.3.
    // The split literals are joined by the language, so "...0201010" "5" ends in the byte 05.
    const Case cases[] = {
        {"TCRC32", "", "crc-32", 32, "2b06010401da470e01"},
        {"TMD5", "", "md5", 128, "2a864886f70d0205"},
        {"TSha1", "", "sha1", 160, "2b0e03021a"},
        {"Tsha2", "", "sha256", 256, "608648016503040201"},
        {"Tsha2", "224", "sha224", 224, "608648016503040204"},
        {"Tsha2", "256", "sha256", 256, "608648016503040201"},
        {"TSha512", "", "sha512", 512, "608648016503040203"},
        {"TSha512", "384", "sha384", 384, "608648016503040202"},
        {"TSha512", "256", "sha512-256", 256, "608648016503040206"},
        {"TSha512", "sha512-224", "sha512-224", 224, "608648016503040205"},
        {"TRipeMD", "", "rmd160", 160, "2b24030201"},
        {"TRipeMD", "128", "rmd128", 128, "2b24030202"},
        {"THaval", "", "haval128.3", 128, "2b06010401818d390201010" "1"},
        {"THaval", "256", "haval256.3", 256, "2b06010401818d390201010" "5"},
        {"THaval", "haval160.4", "haval160.4", 160, "2b06010401818d390201010" "7"},
        {"THaval", "haval256.5", "haval256.5", 256, "2b06010401818d39020101" "0f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " \"" + c.name + "\"");
        const THashClass* cls = find_hash_class(c.cls);
        ASSERT_NE(cls, nullptr);
        auto h = cls->Create(c.name);
        EXPECT_EQ(h->hash_name(), c.row);
        EXPECT_EQ(h->hash_bitsize(), c.bits);
        EXPECT_EQ(hex(h->getoid()), c.oid);
        // A new object has chosen its row but has not begun a message, so it starts out in the
        // same state as a finished one.
        EXPECT_EQ(h->hash_state(), EHashState::hashstate_burned);
        auto by_oid = cls->Create_OID(unhex(c.oid));
        EXPECT_EQ(by_oid->hash_name(), c.row) << "creation by the identifier finds the same row";
    }
    // Five digest sizes, each with 3, 4 or 5 passes.
    EXPECT_EQ(THaval::hash_support().size(), 15u);
    EXPECT_EQ(THaval("").hash_tag(), 3);
    EXPECT_EQ(hash_create_oid<Tsha2>(TBytes{})->hash_name(), "sha256") << "empty identifier: first row";
}

TEST(HashCreation, UnknownVariantsRaiseWithTheNameOrDottedIdentifier) {
    struct Case {
        // The construction is wrapped in a function so that the constructor throws inside
        // error_of, not while the table is being built.
        std::function<void()> create;
        const char* text;
    };
    // Row names match exactly here, so "SHA256" fails although sha256 exists, and a name that
    // belongs to another class fails too. Identifiers are reported in dotted form: the first byte
    // 2A is 42 = 1*40 + 2, giving "1.2"; 86 48 is 6*128 + 72 = 840; 86 F7 0D is 6*16384 + 119*128
    // + 13 = 113549.
    const Case cases[] = {
        {[] { Tsha2 h("SHA256"); }, "The hash method \"SHA256\" is unsupported by this object."},
        {[] { TMD5 h("160"); }, "The hash method \"160\" is unsupported by this object."},
        {[] { TSha1 h("sha256"); }, "The hash method \"sha256\" is unsupported by this object."},
        {[] { THaval h("haval256.6"); }, "The hash method \"haval256.6\" is unsupported by this object."},
        {[] { Tsha2 h(THash::by_oid, TBytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}); },
         "The hash method \"1.2.840.113549.2.5\" is unsupported by this object."},
        {[] { find_hash_class("TRipeMD")->Create_OID(TBytes{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}); },
         "The hash method \"2.16.840.1.101.3.4.2.1\" is unsupported by this object."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.create), c.text);
}

TEST(HashLifecycle, StatesAndTheirErrors) {
    TSha1 h;
    EXPECT_EQ(error_of([&] {
                  TBytes d;
                  h.finalize(d);
              }),
              "Can't finish an uninitialized hash");
    h.Update("abc");  // initialises itself
    EXPECT_EQ(h.hash_state(), EHashState::hashstate_initialized);
    TBytes d;
    EXPECT_EQ(h.finalize(d), 20);
    EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(h.hash_state(), EHashState::hashstate_burned);
    // The object is burned at this point, so this Update opens a new message by itself. Without
    // the Init that follows, the digest would be that of "abcabc".
    h.Update("abc");
    h.Init();  // drops what was absorbed
    h.Update("ab");
    h.Update("c");
    EXPECT_EQ(h.hex_string(), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // FastCreate skips the choice of a named row: the name stays empty, yet the object hashes
    // normally.
    auto nameless = TMD5::FastCreate();
    EXPECT_EQ(nameless->hash_name(), "");
    EXPECT_EQ(hex(nameless->hash("abc", false)), "900150983cd24fb0d6963f7d28e17f72");
    auto rmd = TRipeMD::FastCreate();
    EXPECT_EQ(hex(rmd->hash("abc", false)), "c14a12199c66e4ba84636b0f69144c77") << "FastCreate gives RIPEMD-128";

    uint8_t four[4];
    TSha1 s;
    s.Init();
    s.Update("abc");
    // The result must not be used as the count of valid bytes in the buffer: it is 20 here while
    // the array holds 4, which receive the start of the digest.
    EXPECT_EQ(s.finalize(four, 4), 20) << "returns the digest size, not the bytes copied";
    EXPECT_EQ(hex(TBytes(four, four + 4)), "a9993e36");
}

TEST(HashDer, DigestInfoPrefixesOfPkcs1) {
    // The DigestInfo prefixes listed in RFC 8017, section 9.2, note 1.
    struct Case {
        const char* cls;
        const char* name;
        const char* prefix;
    };
    // Each prefix ends with the digest length, and the outer length counts the digest too. For MD5
    // the identifier part takes 2 + 12 bytes and the octet string 2 + 16, together 32 = 0x20, the
    // second byte of the prefix.
    const Case cases[] = {
        {"TMD5", "md5", "3020300c06082a864886f70d020505000410"},
        {"TSha1", "sha1", "3021300906052b0e03021a05000414"},
        {"Tsha2", "sha224", "302d300d06096086480165030402040500041c"},
        {"Tsha2", "sha256", "3031300d060960864801650304020105000420"},
        {"TSha512", "sha384", "3041300d060960864801650304020205000430"},
        {"TSha512", "sha512", "3051300d060960864801650304020305000440"},
        {"TSha512", "sha512-224", "302d300d06096086480165030402050500041c"},
        {"TSha512", "sha512-256", "3031300d060960864801650304020605000420"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = find_hash_class(c.cls)->Create(c.name);
        const TBytes plain = h->hash("message", false);
        const TBytes der = h->hash("message", true);
        EXPECT_EQ(hex(der), c.prefix + hex(plain));
    }
}

// For each width the digest is cut into little-endian words; the first one starts the accumulator
// and each later one is mixed in by multiply and shift-xor steps. Bytes that do not fill a word
// are left out: SHA-1 has 20 bytes, so the 64-bit fold uses two words and ignores the last four
// bytes.
TEST(HashFolds, FoldTheDigestWordsAndZeroPadShortDigests) {
    // The peer folds the hashlib digest with the documented step.
    const auto lines = testing::python_lines(
        "import hashlib\n"
        "P = {64: (0x9DDFEA08EB382D69, 47), 32: (0xCC9E2D51, 15), 16: (0xE2D5, 12), 8: (0x6C, 5)}\n"
        "def fold(d, W):\n"
        "    K, S = P[W]; m = (1 << W) - 1; n = W // 8\n"
        "    words = [int.from_bytes(d[i:i+n], 'little') for i in range(0, len(d) - n + 1, n)]\n"
        "    acc = words[0]\n"
        "    for w in words[1:]:\n"
        "        t = ((acc ^ w) * K) & m; t ^= t >> S\n"
        "        acc = ((w ^ t) * K) & m; acc ^= acc >> S; acc = (acc * K) & m\n"
        "    return acc\n"
        "for algo in ('md5', 'sha1', 'sha256', 'sha512'):\n"
        "    d = hashlib.new(algo, b'fold me').digest()\n"
        "    print(' '.join(str(fold(d, W)) for W in (64, 32, 16, 8)))\n");
    ASSERT_EQ(lines.size(), 4u);
    const char* names[][2] = {{"TMD5", "md5"}, {"TSha1", "sha1"}, {"Tsha2", "sha256"}, {"TSha512", "sha512"}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i][1]);
        std::istringstream in(lines[i]);
        // All four are 64-bit even for the narrow folds, because reading into a uint8_t would take
        // one character instead of a number.
        uint64_t w64, w32, w16, w8;
        in >> w64 >> w32 >> w16 >> w8;
        auto h = find_hash_class(names[i][0])->Create(names[i][1]);
        h->Update("fold me");
        EXPECT_EQ(h->Finish64(), w64);
        // The previous fold finished the message, so the input has to be absorbed again before
        // each width.
        h->Update("fold me");
        EXPECT_EQ(h->Finish32(), w32);
        h->Update("fold me");
        EXPECT_EQ(h->Finish16(), w16);
        h->Update("fold me");
        EXPECT_EQ(h->Finish08(), w8);
    }
    // A 32-bit digest folded to 64 bits: the missing bytes are zeros, not
    // whatever the stack held.
    TCRC32 crc;
    crc.Update("123456789");
    // The digest bytes are 89 A1 89 7F. Read as a little-endian word and padded with four zero
    // bytes they give 0x000000007F89A189, the same number as the 32-bit fold below.
    EXPECT_EQ(crc.Finish64(), 0x7F89A189ull);
    crc.Update("123456789");
    EXPECT_EQ(crc.Finish32(), 0x7F89A189u) << "same width: the digest itself";
}

TEST(HashText, HexAndBase64Forms) {
    TMD5 h;
    EXPECT_EQ(h.hash_AsHex("abc", false), "900150983cd24fb0d6963f7d28e17f72");
    // The flag selects upper-case digits. The calls can share one object because each hashes a
    // complete message of its own.
    EXPECT_EQ(h.hash_AsHex(TBytes{'a', 'b', 'c'}, true), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(h.hash_AsHex_rbs("abc", false), "900150983cd24fb0d6963f7d28e17f72");
    // The two base64 alphabets, checked against Python (this digest has + and /).
    TSha1 s;
    // Python's URL-safe form keeps the padding, so the flag may change only the alphabet: 20 bytes
    // give 28 characters ending in one "=" in both forms.
    const auto b64 = testing::python_lines(
        "import hashlib, base64\nd = hashlib.sha1(b'msg0').digest()\n"
        "print(base64.b64encode(d).decode())\nprint(base64.urlsafe_b64encode(d).decode())\n");
    ASSERT_EQ(b64.size(), 2u);
    EXPECT_EQ(s.hash_AsB64("msg0", false), b64[0]);
    EXPECT_EQ(s.hash_AsB64("msg0", true), b64[1]);
    EXPECT_EQ(s.hash_AsB64_rbs(TBytes{'m', 's', 'g', '0'}, true), b64[1]);
    // digest_string finishes the running message and uses the standard alphabet.
    s.Update("msg0");
    EXPECT_EQ(s.digest_string(), b64[0]);
}

// A stream of known size whose reads stop delivering after some bytes, as a
// file does on a device error.
class FailingStream : public base::Stream {
public:
    // size is what the stream claims to hold, good is how many bytes it really delivers; a gap
    // between the two plays the part of the device error.
    FailingStream(int64_t size, int64_t good) : size_(size), good_(good) {}
    int64_t read(void* buffer, int64_t count) override {
        // The lower bound matters after a seek past good_, where the difference is negative and
        // would turn into a huge length for memset. With good 70000, requests of 65536 bytes
        // return 65536, then 4464, then 0.
        const int64_t n = std::max<int64_t>(0, std::min(count, good_ - pos_));
        std::memset(buffer, 'x', static_cast<size_t>(n));
        pos_ += n;
        return n;
    }
    int64_t write(const void*, int64_t) override { return 0; }
    // An offset from the beginning is used as it stands, and positions are not checked against the
    // size.
    int64_t seek(int64_t offset, base::SeekOrigin origin) override {
        if (origin == base::SeekOrigin::Current) offset += pos_;
        if (origin == base::SeekOrigin::End) offset += size_;
        pos_ = offset;
        return pos_;
    }
    // The full claimed size is reported even after reads dry up, which is what lets a caller tell
    // a short read from the real end.
    int64_t size() override { return size_; }
    void set_size(int64_t) override {}

private:
    int64_t size_, good_, pos_ = 0;
};

TEST(HashStreams, WholeRestLimitedAndFailingStreams) {
    // 200000 bytes are three chunks of 65536 and a rest of 3392, so both full and partial reads
    // take place.
    const std::string content(200000, 'q');
    TSha1 ref;
    const TBytes whole = ref.hash(content, false);
    const TBytes tail = ref.hash(std::string_view(content).substr(1000), false);
    const TBytes bytes(content.begin(), content.end());

    TSha1 h;
    base::TMemoryStream s1(bytes);
    EXPECT_EQ(h.hash(s1), whole) << "more than one 64 KiB chunk";
    base::TMemoryStream s2(bytes);
    s2.set_position(1000);
    EXPECT_EQ(h.hash(s2), tail) << "from the current position";
    base::TMemoryStream s3(bytes);
    // The position lies 100000 bytes past the end, so the remaining length would be negative; it
    // has to count as zero and leave the digest of the empty message.
    s3.set_position(300000);
    h.Init();
    h.Update(s3);
    EXPECT_EQ(h.hex_string(), "da39a3ee5e6b4b0d3255bfef95601890afd80709") << "beyond its end: nothing";
    base::TMemoryStream s4(TBytes{'a', 'b', 'c'});
    h.Init();
    // A limit larger than what is left is cut down to the three bytes present and is not treated
    // as a read error.
    h.Update(s4, 1000);
    EXPECT_EQ(h.hex_string(), "a9993e364706816aba3e25717850c26c9cd0d89d") << "len beyond the end";

    FailingStream bad(100000, 70000);
    h.Init();
    EXPECT_THROW(h.Update(bad), EHashReadError) << "a failed read is not the end of the data";
    FailingStream bad2(100000, 10);
    h.Init();
    // The 50 bytes asked for lie within the claimed size, but only 10 arrive, so a limited read
    // must raise as well instead of hashing the short part.
    EXPECT_THROW(h.Update(bad2, 50), EHashReadError);
}

TEST(HashFile, FingerprintSamplesLargeFilesAndFailsCleanly) {
    orvid::test::TempDir dir;
    std::string mib(1048576, '\0');
    for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(testing::pattern_byte(i));
    orvid::test::write_file(dir.file("exact"), mib);
    TSha1 h;
    TBytes d;
    ASSERT_TRUE(h.hash_file(dir.file("exact"), d));
    // The limit itself still belongs to the whole-file side; sampling starts one byte above
    // 1048576.
    EXPECT_EQ(d, sha1_file_digest(dir.file("exact"))) << "1 MiB is hashed whole";

    // Two files above 1 MiB that differ only outside the samples share the
    // fingerprint, while their real digests differ.
    std::string big = mib + "tail";
    orvid::test::write_file(dir.file("big1"), big);
    // Byte 100000 falls between the first sample, which ends at 32767, and the middle one, which
    // starts at 1048580 / 2 = 524290.
    big[100000] ^= 1;
    orvid::test::write_file(dir.file("big2"), big);
    TBytes f1, f2;
    ASSERT_TRUE(h.hash_file(dir.file("big1"), f1));
    ASSERT_TRUE(h.hash_file(dir.file("big2"), f2));
    EXPECT_EQ(f1, f2);
    EXPECT_NE(sha1_file_digest(dir.file("big1")), sha1_file_digest(dir.file("big2")));
    // The fingerprint is the SHA-1 of three 32 KiB pieces joined together: the start, the piece
    // beginning at half the size, and the end. The file size is not mixed in, so an equal
    // fingerprint does not prove equal content.
    const std::string samples = big.substr(0, 32768) + big.substr(big.size() / 2, 32768) +
                                big.substr(big.size() - 32768);
    EXPECT_EQ(f1, TSha1().hash(samples, false));

    orvid::test::write_file(dir.file("empty"), "");
    ASSERT_TRUE(h.hash_file(dir.file("empty"), d));
    EXPECT_EQ(hex(d), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // The output is filled beforehand so that the check below shows that a failed call clears it
    // and leaves no old digest behind.
    d = {1, 2, 3};
    EXPECT_FALSE(h.hash_file(dir.file("missing"), d));
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(h.hash_file(dir.str(), d)) << "a folder cannot be read";
}

TEST(Haval, CompatibilityObjectKeepsARunningLength) {
    // This object counts its length across messages, so the digest depends on what it hashed
    // before. Even the first result for "abc" differs from the standard haval256.5 digest,
    // although name and identifier are the same.
    auto h = THaval::create_buggy();
    EXPECT_TRUE(h->buggy());
    EXPECT_EQ(h->hash_name(), "haval256.5");
    // Skips eleven bytes, 22 hex digits, to look at the last one, which names the row.
    EXPECT_EQ(hex(h->getoid()).substr(22), "0f");
    h->Init();
    h->Update("abc");
    TBytes d;
    h->finalize(d);
    EXPECT_EQ(hex(d), "4abaef95a29102e6ca3c47f0ebacd3fb7afc6ca2d14305d7a08a470ccde62185");
    EXPECT_EQ(h->hash_state(), EHashState::hashstate_initialized) << "not burned after Finish";
    // Init restarts the hash but keeps the length: "abc" adds 24 bits each time, so the second run
    // ends with 48 and gives another digest for the same message.
    h->Init();
    h->Update("abc");
    h->finalize(d);
    EXPECT_EQ(hex(d), "33c277d63a745de8f118d3093fb670810842d9c1079729d653271aa0ad8385af") << "length field 48";
}

TEST(FileDigest, WholeContentAndErrors) {
    orvid::test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    // The odd size leaves a partial last block and takes several 64 KiB reads.
    std::string big(200001, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(testing::pattern_byte(i));
    const Case cases[] = {{"empty", ""}, {"abc", "abc"}, {"64k", big.substr(0, 65536)}, {"big", big}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvid::test::write_file(dir.file(c.name), c.content);
        const auto sum = testing::peer_lines({"sha1sum", dir.file(c.name)});
        ASSERT_EQ(sum.size(), 1u);
        // sha1sum prints the 40 hex digits first and the file name after them.
        const std::string expected = sum[0].substr(0, 40);
        testing::on_dispatched_and_portable([&] {
            EXPECT_EQ(sha1_file_digest_hex(dir.file(c.name)), expected);
            EXPECT_EQ(sha1_file_hex(dir.file(c.name)), expected);
            EXPECT_EQ(hex(sha1_file_digest(dir.file(c.name))), expected);
        });
    }
    // These functions raise when the file cannot be opened, unlike hash_file, which returns false.
    EXPECT_THROW(sha1_file_digest(dir.file("missing")), EFOpenError);
    EXPECT_THROW(sha1_file_hex(dir.file("missing")), EFOpenError);
    // A folder, a FIFO without a writer and a device are refused at the open
    // (never the digest of the empty message, never a wait, never endless).
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& odd : {dir.str(), dir.file("fifo"), std::string("/dev/zero")}) {
        SCOPED_TRACE(odd);
        EXPECT_THROW(sha1_file_digest(odd), EFOpenError);
        EXPECT_THROW(sha1_file_hex(odd), EFOpenError);
    }
}

TEST(MemoryDigests, Md5AndSha1OfABlock) {
    const auto md5 = md5_digest("abc", 3);
    EXPECT_EQ(hex(TBytes(md5.begin(), md5.end())), "900150983cd24fb0d6963f7d28e17f72");
    // A length of zero is valid and gives the digest of the empty message.
    const auto sha = sha1_digest("", 0);
    EXPECT_EQ(hex(TBytes(sha.begin(), sha.end())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace orvid::crypto
