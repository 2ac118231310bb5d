// The CRC engine against crcmod (widths 8, 16, 24, 32), a bit-by-bit Python
// CRC for the other widths and zlib.crc32, under the engine's register
// conventions.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "crypto/crc.h"
#include "crypto/hashes.h"
#include "peer.h"

namespace orvid::crypto {
namespace {

// Includes the empty input and lengths on both sides of 4 and 8 bytes, where code that works in
// larger steps has to finish byte by byte.
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 257};

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
uint32_t width_mask(int w) { return w == 32 ? 0xFFFFFFFFu : (uint32_t{1} << w) - 1; }

// Standard-form start and result from the engine's register conventions.
uint32_t engine_start(int w, bool le, uint32_t init) {
    // The reflected form uses the usual register as it is. The other form keeps it at the top of
    // the word with its bytes swapped: width 16 and 0x1234 give 0x12340000, then 0x00003412.
    return le ? init : __builtin_bswap32(init << (32 - w));
}
uint32_t engine_result(int w, bool le, uint32_t ret) {
    // Undoes engine_start. For width 16 the register 0x0000C331 swaps to 0x31C30000 and shifts
    // down to 0x31C3.
    return le ? (ret & width_mask(w)) : (__builtin_bswap32(ret) >> (32 - w));
}

TEST(CrcModels, AllBindableModelsEqualPeerInBothFormsAndStarts) {
    // For every bindable style, form and start value, the peer prints the CRC
    // register (no final xor) for each length.
    std::string script =
        "import crcmod\n"
        "def bitwise(w, poly, init, rev, data):\n"
        "    mask = (1 << w) - 1\n"
        "    reg = init\n"
        "    if rev:\n"
        "        rpoly = int(format(poly, '0%db' % w)[::-1], 2)\n"
        "        for byte in data:\n"
        "            for i in range(8):\n"
        "                lsb = (reg ^ (byte >> i)) & 1\n"
        "                reg >>= 1\n"
        "                if lsb: reg ^= rpoly\n"
        "    else:\n"
        "        for byte in data:\n"
        "            for i in range(7, -1, -1):\n"
        "                top = ((reg >> (w - 1)) ^ (byte >> i)) & 1\n"
        "                reg = (reg << 1) & mask\n"
        "                if top: reg ^= poly\n"
        "    return reg\n"
        "import sys\n"
        "for line in sys.argv[1:]:\n"
        "    w, poly, init, rev = (int(x) for x in line.split(','))\n"
        "    if w in (8, 16, 24, 32):\n"
        "        f = crcmod.mkCrcFun(poly | (1 << w), initCrc=init, rev=bool(rev), xorOut=0)\n"
        "    else:\n"
        "        f = lambda d, w=w, poly=poly, init=init, rev=rev: bitwise(w, poly, init, rev, d)\n"
        "    print(' '.join('%x' % f(pattern(n)) for n in (" ;
    // The list ends in a comma, which a Python tuple allows. Results come back in this order, and
    // the loop that reads them walks kLengths the same way.
    for (size_t n : kLengths) script += std::to_string(n) + ",";
    script += ")))\n";

    struct Job {
        TCrcStyle style;
        bool le;
        uint32_t init;
    };
    std::vector<Job> jobs;
    // The script calls pattern(n) without defining it, so kPyPattern has to stand in front. The
    // models follow as separate arguments, and Python sees them from sys.argv[1] on.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::string(testing::kPyPattern) + script};
    for (int s = 0; s < kCrcStyleCount; ++s) {
        const auto& row = crc_style_table[s];
        // The engine's register has 32 bits, so wider models cannot be bound;
        // BindingRefusesWhatItCannotCompute covers those.
        if (row.width > 32) continue;
        const int w = static_cast<int>(row.width);
        for (bool le : {false, true})
            for (uint32_t init : {0u, 0xFFFFFFFFu, 0x5A3C96E1u}) {
                // The start value is cut to the register width: for 8 bits 0x5A3C96E1 becomes
                // 0xE1. Python gets the same reduced value.
                init &= width_mask(w);
                // The job and its argument are added together, so output line j answers jobs[j].
                jobs.push_back({static_cast<TCrcStyle>(s), le, init});
                argv.push_back(std::to_string(w) + "," + std::to_string(row.polynom) + "," + std::to_string(init) +
                               "," + (le ? "1" : "0"));
            }
    }
    // Two forms and three start values per model make 168 jobs. A model added to the table or
    // dropped from it has to change the 28.
    ASSERT_EQ(jobs.size(), 28u * 2 * 3) << "28 bindable models";
    const auto lines = testing::peer_lines(argv);
    ASSERT_EQ(lines.size(), jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = jobs[j];
        const int w = static_cast<int>(crc_style_table[static_cast<int>(job.style)].width);
        TFastCrc crc;
        ASSERT_TRUE(crc.init(job.style, job.le));
        // One line holds the results for all lengths, so each pass below must take exactly one
        // value from the stream.
        std::istringstream expected(lines[j]);
        for (size_t n : kLengths) {
            SCOPED_TRACE("style " + std::to_string(static_cast<int>(job.style)) + (job.le ? " reflected" : " msb-first") +
                         ", init " + std::to_string(job.init) + ", " + std::to_string(n) + " bytes");
            std::string want;
            expected >> want;
            const auto data = testing::pattern(n);
            // The engine takes and returns its own register layout, so the standard start value is
            // converted on the way in and the result on the way out.
            const uint32_t got =
                engine_result(w, job.le, crc.Fcrcfunc(data.data(), static_cast<ptrdiff_t>(n), engine_start(w, job.le, job.init)));
            ASSERT_EQ(got, std::stoul(want, nullptr, 16));
            // Carrying the register across calls gives the same value.
            if (n > 3) {
                // The raw register goes from one call to the next without conversion, which
                // belongs only at the two ends. A length of 4 is split into 3 bytes and 1.
                uint32_t r = engine_start(w, job.le, job.init);
                r = crc.Fcrcfunc(data.data(), 3, r);
                r = crc.Fcrcfunc(data.data() + 3, static_cast<ptrdiff_t>(n - 3), r);
                ASSERT_EQ(engine_result(w, job.le, r), got);
            }
        }
    }
}

TEST(CrcModels, ZlibCrc32IsTheReflectedIeeeModelWithInversion) {
    const auto lines = testing::python_lines("import zlib\nprint(' '.join('%x' % zlib.crc32(pattern(n)) for n in range(300)))\n");
    ASSERT_EQ(lines.size(), 1u);
    std::istringstream in(lines[0]);
    TFastCrc crc;
    ASSERT_TRUE(crc.init(TCrcStyle::CRC32_IEEE, true));
    for (size_t n = 0; n < 300; ++n) {
        std::string want;
        in >> want;
        const auto data = testing::pattern(n);
        // zlib inverts the register before and after the data. The engine does neither, so both
        // inversions are done by the caller here.
        EXPECT_EQ(crc.Fcrcfunc(data.data(), static_cast<ptrdiff_t>(n), 0xFFFFFFFFu) ^ 0xFFFFFFFFu,
                  std::stoul(want, nullptr, 16))
            << n << " bytes";
    }
}

TEST(CrcModels, PublishedCheckValues) {
    const char* msg = "123456789";
    struct Case {
        TCrcStyle style;
        bool le;
        uint32_t start, xorout, expected;
        const char* why;
    };
    // With msb-first models the expected number is the raw register. 0x0000C331 is the usual
    // 16-bit result 0x31C3, moved to the top half and then byte-swapped.
    const Case cases[] = {
        {TCrcStyle::CRC32_IEEE, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xCBF43926, "CRC-32 check value"},
        {TCrcStyle::CRC32_IEEE, true, 0, 0, 0x2DFD2D88, "no inversion"},
        {TCrcStyle::CRC32_IEEE, false, 0, 0, 0x7F89A189, "msb-first register byte-swapped"},
        {TCrcStyle::CRC16_CCITT, false, 0, 0, 0x0000C331, "16-bit, left-aligned and byte-swapped"},
        {TCrcStyle::CRC32C, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xE3069283, "CRC-32C check value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TFastCrc crc;
        ASSERT_TRUE(crc.init(c.style, c.le));
        EXPECT_EQ(crc.Fcrcfunc(msg, 9, c.start) ^ c.xorout, c.expected);
    }
    TFastCrc ccitt;
    ASSERT_TRUE(ccitt.init(TCrcStyle::CRC16_CCITT, false));
    // The same conversions as engine_start and engine_result, written out for width 16: 0xFFFF
    // goes to the top half and is swapped, and the result comes back the reverse way.
    EXPECT_EQ(__builtin_bswap32(ccitt.Fcrcfunc(msg, 9, __builtin_bswap32(0xFFFFu << 16))) >> 16, 0x29B1u)
        << "CRC-16/CCITT-FALSE with initial 0xFFFF";
}

TEST(CrcEngine, BindingRefusesWhatItCannotCompute) {
    struct Case {
        int bits;
        uint32_t poly;
        bool ok;
    };
    // The width has to be from 1 to 32 and the polynomial has to fit in it. 0x100 needs a ninth
    // bit and is refused for width 8, while 0xFF just fits.
    const Case cases[] = {{0, 1, false}, {33, 1, false}, {8, 0x100, false}, {8, 0xFF, true}, {32, 0xFFFFFFFF, true}};
    for (const auto& c : cases) {
        TFastCrc crc;
        EXPECT_EQ(crc.init(c.bits, c.poly, false), c.ok) << c.bits << " bits, poly " << c.poly;
        EXPECT_EQ(crc.bound(), c.ok) << "a refused binding leaves the record unbound";
    }
    for (TCrcStyle s : {TCrcStyle::CRC64_ISO, TCrcStyle::CRC64_ECMA_182}) {
        TFastCrc crc;
        EXPECT_FALSE(crc.init(s, true));
        EXPECT_FALSE(crc.init(s, false));
    }
    TFastCrc bound;
    ASSERT_TRUE(bound.init(TCrcStyle::CRC8, false));
    // A snapshot from before the failing call. init must check its arguments before it changes the
    // record, or a caller that ignores the result would lose a working binding.
    const TFastCrc copy = bound;
    EXPECT_FALSE(bound.init(40, 1, false));
    EXPECT_EQ(bound.fn, copy.fn);
    EXPECT_EQ(bound.pCrcTable, copy.pCrcTable) << "a failed init leaves a bound record as it was";
    bound.Clear();
    EXPECT_FALSE(bound.bound());
}

TEST(CrcEngine, HardwareCrc32cEqualsTheTable) {
    if (!crc32c_hw_available()) GTEST_SKIP() << "this processor has no SSE4.2 CRC32 instruction";
    TFastCrc hw;
    ASSERT_TRUE(hw.init(TCrcStyle::CRC32C, true));
    // Without this the comparison could pass by setting the table against itself.
    EXPECT_TRUE(hw.uses_hardware());
    // 0x82F63B78 is the CRC-32C polynomial 0x1EDC6F41 with its bits in reverse order, the form the
    // reflected table is asked for.
    const Tcrctable32* t = get_crc_table(32, 0x82F63B78u, true);
    const auto data = testing::pattern(1000);
    // Different offsets change how the data lies relative to 8-byte boundaries, and the lengths
    // vary the leftover bytes. The furthest read ends at byte 302 of 1000.
    for (size_t off : {0, 1, 3}) {
        for (size_t n = 0; n < 300; ++n) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                ASSERT_EQ(hw.Fcrcfunc(data.data() + off, static_cast<ptrdiff_t>(n), start),
                          crc_table_update(&t->table[0][0], data.data() + off, static_cast<ptrdiff_t>(n), start))
                    << n << " bytes at offset " << off;
            }
        }
    }
}

TEST(CrcEngine, TablesAreSharedPerModelAndFormAndStayPut) {
    // A model no other test binds, so the counts are this test's own.
    const size_t before = crc_table_cache_size();
    TFastCrc a, b, c;
    // The cache is expected to tell entries apart by width, polynomial and form. The same three
    // give the same table address, and changing only the form adds a second table.
    ASSERT_TRUE(a.init(19, 0x12345, false));
    ASSERT_TRUE(b.init(19, 0x12345, false));
    EXPECT_EQ(a.pCrcTable, b.pCrcTable);
    EXPECT_EQ(crc_table_cache_size(), before + 1) << "one table per model";
    ASSERT_TRUE(c.init(19, 0x12345, true));
    EXPECT_NE(c.pCrcTable, a.pCrcTable);
    EXPECT_EQ(crc_table_cache_size(), before + 2) << "the other form builds its own table";

    const auto data = testing::pattern(100);
    // Computed before the cache grows, as the value that the record must still give afterwards.
    const uint32_t first = a.Fcrcfunc(data.data(), 100, 0);
    // Many threads binding new models at once: every entry keeps its address.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (uint32_t p = 1; p < 40; ++p) {
                TFastCrc f;
                // Widths run from 20 to 23, so threads 0 and 4 ask for exactly the same models and
                // may race to build one table. Every polynomial is odd, from 3 to 79, and the form
                // alternates.
                f.init(20 + t % 4, p * 2 + 1, (p & 1) != 0);
            }
        });
    // All threads must be done first, so that the check after it sees the cache with every new
    // table in it.
    for (auto& th : threads) th.join();
    EXPECT_EQ(a.Fcrcfunc(data.data(), 100, 0), first) << "a record bound earlier still computes";
}

TEST(Crc32Hash, DefaultsFastCreateAndSelfInit) {
    TCRC32 h;
    // By default the start value is 0 and the form msb-first. The digest is the raw register in
    // memory order: 0x7F89A189, as in PublishedCheckValues, stored with its low byte first.
    EXPECT_EQ(h.hash("123456789", false), (TBytes{0x89, 0xA1, 0x89, 0x7F}));
    h.set_le(true);
    EXPECT_EQ(h.hash("123456789", false), (TBytes{0x88, 0x2D, 0xFD, 0x2D}));

    // The argument is the start value. Only the start is set this way; no inversion is applied at
    // the end.
    auto fast = TCRC32::FastCreate(0xFFFFFFFFu);
    EXPECT_EQ(fast->hash_name(), "");
    fast->set_le(true);
    fast->Update("123456789");  // no Init: the first Update initialises
    uint8_t d[4];
    fast->Finish(d);
    uint32_t v;
    std::memcpy(&v, d, 4);
    // Finish gives the register without a final xor, so the caller inverts it to reach the CRC-32
    // check value.
    EXPECT_EQ(v ^ 0xFFFFFFFFu, 0xCBF43926u);
    // The hash starts again from the start value after Finish, so nothing of the earlier message
    // remains.
    EXPECT_EQ(fast->hash(TBytes{}, false), (TBytes{0xFF, 0xFF, 0xFF, 0xFF})) << "empty input gives the start value";

    TCRC32 burned;
    // The filler differs from the expected zeros, so the comparison proves that Finish wrote all
    // four bytes even though neither Init nor Update was called.
    TBytes out(4, 0x55);
    burned.Finish(out.data());
    EXPECT_EQ(out, TBytes(4, 0)) << "Finish on a burned object writes the current value";
}

}  // namespace
}  // namespace orvid::crypto
