// Every named variant against an outside implementation: Python's hashlib,
// crcmod and PHP's hash(), for messages of 0 to 300 bytes fed in several ways.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/hashes.h"
#include "peer.h"

namespace orvid::crypto {
namespace {

using testing::hex;
using testing::pattern;

// Checks the named variants by running every entry of variants() as a parameterised test. Its
// reference function starts one peer process that prints a digest for each length from 0 to
// kMaxLen, and digest_split recomputes them on one reused object for every cut in kSplits. The
// line number of the peer output is the message length, so both sides must build the same pattern
// bytes. For the SHA classes the sweep is repeated on each compress procedure the processor can
// run. Two plain tests add a long message and check the peers against fixed digests.
constexpr int kMaxLen = 300;

// The reference is kept as a function so that the peer runs inside the test that needs it, not
// while the test list is being built.
struct Variant {
    const char* class_name;
    const char* name;
    // argv of the peer printing one hex digest per line for lengths 0..300
    std::function<std::vector<std::string>()> reference;
};

// Python's range leaves out its end, hence the + 1 to reach 300; pattern() comes from the prelude
// that python_lines puts in front.
std::vector<std::string> hashlib_ref(const std::string& algo) {
    return testing::python_lines("import hashlib\nfor n in range(" + std::to_string(kMaxLen + 1) +
                                 "):\n    print(hashlib.new('" + algo + "', pattern(n)).hexdigest())\n");
}

// PHP gets no shared prelude, so the pattern formula is written out here and must stay equal to
// pattern_byte. The loop includes its end, so no + 1 is needed to get 301 lines.
std::vector<std::string> php_ref(const std::string& algo) {
    return testing::peer_lines({"php", "-r",
                                "for($n=0;$n<=" + std::to_string(kMaxLen) +
                                    ";$n++){$s='';for($i=0;$i<$n;$i++)$s.=chr(($i*131+7)&255);echo hash('" + algo +
                                    "',$s),\"\\n\";}"});
}

// The crc-32 class: CRC-32 register, no inversion, most significant byte first.
std::vector<std::string> crc32_ref() {
    // The polynomial is written with its leading bit, as crcmod expects. %08x keeps leading zeros,
    // so the empty message prints 00000000 and matches a four-byte digest.
    return testing::python_lines("import crcmod\nf = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=False, xorOut=0)\n"
                                 "for n in range(" + std::to_string(kMaxLen + 1) +
                                 "):\n    print('%08x' % f(pattern(n)))\n");
}

std::vector<Variant> variants() {
    std::vector<Variant> v = {
        {"TCRC32", "crc-32", crc32_ref},
        {"TMD5", "md5", [] { return hashlib_ref("md5"); }},
        {"TSha1", "sha1", [] { return hashlib_ref("sha1"); }},
        {"Tsha2", "sha224", [] { return hashlib_ref("sha224"); }},
        {"Tsha2", "sha256", [] { return hashlib_ref("sha256"); }},
        {"TSha512", "sha384", [] { return hashlib_ref("sha384"); }},
        {"TSha512", "sha512", [] { return hashlib_ref("sha512"); }},
        {"TSha512", "sha512-224", [] { return hashlib_ref("sha512_224"); }},
        {"TSha512", "sha512-256", [] { return hashlib_ref("sha512_256"); }},
        {"TRipeMD", "rmd160", [] { return hashlib_ref("ripemd160"); }},
        {"TRipeMD", "rmd128", [] { return php_ref("ripemd128"); }},
    };
    static const char* const haval_names[] = {
        "haval128.3", "haval160.3", "haval192.3", "haval224.3", "haval256.3",
        "haval128.4", "haval160.4", "haval192.4", "haval224.4", "haval256.4",
        "haval128.5", "haval160.5", "haval192.5", "haval224.5", "haval256.5",
    };
    for (const char* n : haval_names) {
        std::string php = n;
        // PHP separates size and passes with a comma: haval128.3 becomes haval128,3.
        php[php.find('.')] = ',';
        // The string is captured by value because it is gone at the end of this loop pass, long
        // before the reference runs.
        v.push_back({"THaval", n, [php] { return php_ref(php); }});
    }
    return v;
}

// Ways of cutting a message into Update calls.
using Split = std::vector<size_t>;  // chunk sizes, the last one repeats
// SIZE_MAX stands for everything that is left. In the fourth entry 3 + 61 fills a 64-byte block
// exactly, so the next 128 bytes start on a block boundary; a 300-byte message is cut into 3, 61,
// 128 and 108. The last entry cuts it into 64, then eighteen pieces of 13, then 2.
const std::pair<const char*, Split> kSplits[] = {
    {"one call", {SIZE_MAX}},
    {"one byte a call", {1}},
    {"7-byte calls", {7}},
    {"partial block then a block-aligned tail", {3, 61, 128, SIZE_MAX}},
    {"block then odd pieces", {64, 13}},
};

std::vector<uint8_t> digest_split(THash& h, const std::vector<uint8_t>& msg, const Split& split) {
    // An empty message makes no Update call at all, so without this Init finalize would meet a
    // burned object and raise.
    h.Init();
    size_t off = 0, i = 0;
    while (off < msg.size()) {
        const size_t want = split[std::min(i, split.size() - 1)];
        // Limiting the piece to what is left also keeps SIZE_MAX from reaching the cast to a
        // signed length below.
        const size_t take = std::min(want, msg.size() - off);
        h.Update(msg.data() + off, static_cast<int64_t>(take));
        off += take;
        ++i;
    }
    std::vector<uint8_t> d;
    h.finalize(d);
    return d;
}

class HashReference : public ::testing::TestWithParam<Variant> {};

TEST_P(HashReference, EqualsPeerForEveryLengthAndSplit) {
    const Variant& v = GetParam();
    const auto expected = v.reference();
    // A peer that fails gives too few lines; stopping here keeps the lookups by length within the
    // vector.
    ASSERT_EQ(expected.size(), size_t{kMaxLen + 1}) << "peer output for " << v.name;
    const THashClass* cls = find_hash_class(v.class_name);
    ASSERT_NE(cls, nullptr);
    auto h = cls->Create(v.name);
    ASSERT_EQ(h->hash_name(), v.name);
    auto check = [&] {
        for (int n = 0; n <= kMaxLen; ++n) {
            const auto msg = pattern(static_cast<size_t>(n));
            for (const auto& [why, split] : kSplits) {
                SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(n) + " bytes, " + why);
                // A failed assertion leaves only this lambda, so the sweep ends for the current
                // compress path and the remaining paths are still tried.
                ASSERT_EQ(hex(digest_split(*h, msg, split)), expected[static_cast<size_t>(n)]);
            }
        }
    };
    // The SHA classes pick their procedure by the processor: each one it can
    // run is checked (the object chooses again at every Init).
    const std::string cls_name = v.class_name;
    // The choice follows the class, not the variant: sha224 runs on the sha256 procedures, and
    // sha384 and the short sha512 forms on the sha512 ones. The other classes are swept once.
    if (cls_name == "TSha1") testing::for_each_compress_path(ECompressAlgo::sha1, check);
    else if (cls_name == "Tsha2") testing::for_each_compress_path(ECompressAlgo::sha256, check);
    else if (cls_name == "TSha512") testing::for_each_compress_path(ECompressAlgo::sha512, check);
    else check();
}

// FIPS 180-4's long message (one million "a"), hashed in uneven pieces on
// every path: many blocks per compress call, and calls of one block.
TEST(HashReference, MillionAOnEveryPath) {
    const std::string msg(1000000, 'a');
    struct Case {
        const char* class_name;
        const char* name;
        ECompressAlgo algo;
        const char* digest;
    };
    const Case cases[] = {
        {"TSha1", "sha1", ECompressAlgo::sha1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"Tsha2", "sha256", ECompressAlgo::sha256,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"Tsha2", "sha224", ECompressAlgo::sha256, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = find_hash_class(c.class_name)->Create(c.name);
        testing::for_each_compress_path(c.algo, [&] {
            // One call passes the whole message; pieces of 64 make 15625 calls of exactly one
            // block; 65537 is 1024 blocks and one byte, so each call starts one byte further into
            // a block than the call before.
            for (size_t piece : {msg.size(), size_t{64}, size_t{65537}}) {
                h->Init();
                for (size_t off = 0; off < msg.size(); off += piece)
                    h->Update(msg.data() + off, static_cast<int64_t>(std::min(piece, msg.size() - off)));
                std::vector<uint8_t> d;
                h->finalize(d);
                EXPECT_EQ(hex(d), c.digest) << "pieces of " << piece;
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(AllNamedVariants, HashReference, ::testing::ValuesIn(variants()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // sha512-256 becomes sha512_256. Names must stay distinct after this
                             // change.
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

// The peers themselves are checked against published vectors first, so that
// agreement with them means agreement with the standards.
TEST(HashReference, PeersAgreeWithPublishedVectors) {
    struct Case {
        const char* php_algo;
        const char* msg;
        const char* digest;
    };
    const Case cases[] = {
        {"ripemd128", "", "cdf26213a150dc3ecb610f18f6b38b46"},
        {"ripemd128", "abc", "c14a12199c66e4ba84636b0f69144c77"},
        {"haval128,3", "", "c68f39913f901f3ddf44c707357a7d70"},
        {"haval128,4", "", "ee6bbf4d6a46a679b3a856c88538bb98"},
        {"haval192,4", "", "4a8372945afa55c7dead800311272523ca19d42ea47b72da"},
        {"haval256,5", "", "be417bb4dd5cfb76c7126f4f8eeb1553a449039307b1a3cd451dbfdc0fbbe330"},
        {"haval256,5", "abc", "976cd6254c337969e5913b158392a2921af16fca51f5601d486e0a9de01156e7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.php_algo) + " of \"" + c.msg + "\"");
        // The message is pasted into a PHP literal in single quotes, so a new case must not
        // contain a quote or a backslash.
        auto lines = testing::peer_lines(
            {"php", "-r", std::string("echo hash('") + c.php_algo + "', '" + c.msg + "'), \"\\n\";"});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.digest);
    }
    auto py = testing::python_lines(
        "import hashlib\nprint(hashlib.new('ripemd160', b'').hexdigest())\nprint(hashlib.new('ripemd160', b'abc').hexdigest())\n");
    ASSERT_EQ(py.size(), 2u);
    EXPECT_EQ(py[0], "9c1185a5c5e9fc54612808977ee8f548b2258d31");
    EXPECT_EQ(py[1], "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
}

}  // namespace
}  // namespace orvid::crypto
