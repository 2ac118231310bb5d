// Big integers against Python's integers and OpenSSL's primality test.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bigint.h"
#include "peer.h"
#include "support/temp_dir.h"

using orvid::crypto::BigInt;
using orvid::crypto::EBnError;
using orvid::crypto::TBytes;
using namespace orvid::crypto::testing;

namespace {

// Parses through read_string, so a character that is not a decimal digit ends in an EBnError
// instead of a wrong number.
BigInt from_dec(const std::string& s) {
    BigInt x;
    x.read_string(s, 10);
    return x;
}

std::string dec(const BigInt& x) { return x.to_string(10); }

// Turns a throw into a value that can be compared. A call that throws nothing gives 0, which no
// expected error code equals, so a missing throw fails the test. Exceptions other than EBnError
// pass through.
int error_code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EBnError& e) {
        return e.err_code();
    }
    return 0;
}

// Operands that reach the awkward corners of the limb arithmetic: limbs of
// all ones (quotient-digit corrections in long division), single high bits,
// limb-boundary sizes, and plain random bytes.
struct OperandMaker {
    // The fixed seed repeats the same operands on every run. The shapes, sizes, signs and the
    // test's own shift counts share this one generator, so an added or removed draw changes every
    // operand after it.
    std::mt19937_64 gen{20261213};
    TBytes bytes(size_t n) {
        TBytes b(n);
        // Shapes 3 and 4 both reach the default branch, so plain random bytes come up in about two
        // of five draws.
        const int shape = static_cast<int>(gen() % 5);
        for (size_t i = 0; i < n; ++i) {
            switch (shape) {
                case 0: b[i] = 0xFF; break;
                // The bytes are read with the most significant first, so n = 9 gives 0x80 followed
                // by eight zero bytes, which is 2^71.
                case 1: b[i] = i == 0 ? 0x80 : 0; break;
                case 2: b[i] = i < n / 2 ? 0xFF : static_cast<uint8_t>(gen()); break;
                default: b[i] = static_cast<uint8_t>(gen()); break;
            }
        }
        return b;
    }
    // Returns the number and writes the same value to hex_out as a Python literal. The two must
    // describe one value, because the peer sees only the text.
    BigInt make(size_t max_bytes, bool allow_negative, std::string& hex_out) {
        static const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 32, 33, 64, 65, 128, 255, 256};
        size_t n = sizes[gen() % (sizeof(sizes) / sizeof(sizes[0]))];
        // A size above the cap is redrawn evenly from 0 to max_bytes instead of clamped. With a
        // cap of 16, a drawn 24 becomes something from 0 to 16.
        if (n > max_bytes) n = gen() % (max_bytes + 1);
        const TBytes b = bytes(n);
        BigInt x;
        x.read(b, false);
        // Zero never gets a minus sign. It can arise from an empty byte string and also from
        // random bytes that all happen to be 0.
        const bool neg = allow_negative && (gen() & 1) && !x.is_zero();
        if (neg) x.sign = -1;
        hex_out = (neg ? "-0x" : "0x") + (b.empty() ? std::string("0") : hex(b));
        return x;
    }
};

}  // namespace

// Every arithmetic operation on a few hundred operand pairs, each result
// compared with what Python's integers give for the same operands.
TEST(BigIntPeer, ArithmeticMatchesPython) {
    // Each result is computed here at once, while the matching Python expression is only collected
    // in the script. One Python run at the end then answers everything, and answers are paired
    // with results by position.
    OperandMaker mk;
    std::ostringstream script;
    std::vector<std::string> ours, names;
    // The helpers bridge differences in convention. Python's // rounds down, so -7 // 2 is -4,
    // while tdiv gives -3 like div_bn. h16 pads to whole bytes and prints nothing for zero, as
    // to_string(16) does.
    script << "import sys\n"
              "def tdiv(a,b):\n"
              "  q=abs(a)//abs(b)\n"
              "  return q if (a<0)==(b<0) else -q\n"
              "def h16(x):\n"
              "  s=('%X' % abs(x))\n"
              "  s=('0'+s if len(s)%2 else s) if x else ''\n"
              "  return ('-' if x<0 else '')+s\n"
              "def b7(x):\n"
              "  if x==0: return '0'\n"
              "  d='0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'; s=''; y=abs(x)\n"
              "  while y: s=d[y%7]+s; y//=7\n"
              "  return ('-' if x<0 else '')+s\n";
    // The only place that adds to names, ours and the script, so entry i of each belongs to output
    // line i. An expression that printed more or less than one line would shift all later pairs.
    auto emit = [&](const std::string& name, const std::string& py, const std::string& mine) {
        names.push_back(name);
        ours.push_back(mine);
        script << "print(" << py << ")\n";
    };
    for (int i = 0; i < 300; ++i) {
        std::string ha, hb, hn;
        BigInt a = mk.make(256, true, ha);
        BigInt b = mk.make(256, true, hb);
        // The brackets also serve as call brackets: "abs" + A becomes abs(-0x05).
        const std::string A = "(" + ha + ")", B = "(" + hb + ")";
        BigInt r;
        r.add_bn(a, b);
        emit("add " + ha + " " + hb, A + "+" + B, dec(r));
        r.sub_bn(a, b);
        emit("sub", A + "-" + B, dec(r));
        r.mul_bn(a, b);
        emit("mul", A + "*" + B, dec(r));
        r.add_abs(a, b);
        emit("add_abs", "abs" + A + "+abs" + B, dec(r));
        // Python would stop with an exception on a zero divisor and lose every later line. The
        // error code for that case has its own check in DocumentedCornersAndErrors.
        if (!b.is_zero()) {
            BigInt q, rem;
            q.div_bn(a, b, rem);
            emit("div q", "tdiv(" + A + "," + B + ")", dec(q));
            // The remainder takes the sign of the dividend: -7 by 2 gives quotient -3 and
            // remainder -7 - (-3 * 2) = -1.
            emit("div r", A + "-tdiv(" + A + "," + B + ")*" + B, dec(rem));
            // mod_bn throws on a negative modulus, so it gets the absolute value. Its result is
            // never negative, unlike the remainder of div_bn: -7 mod 2 is 1.
            BigInt babs(b);
            babs.sign = 1;
            r.mod_bn(a, babs);
            emit("mod", A + "%abs" + B, dec(r));
        }
        r.gcd(a, b);
        emit("gcd", "__import__('math').gcd(" + A + "," + B + ")", dec(r));
        const int64_t sh = static_cast<int64_t>(mk.gen() % 200);
        r.shift_l(a, sh);
        emit("shl", "(abs" + A + "<<" + std::to_string(sh) + ")*(-1 if " + A + "<0 else 1)", dec(r));
        r.shift_r(a, sh);
        // Shifts work on the magnitude and keep the sign. Python's own -5 >> 1 gives -3, but the
        // expected value here is -(5 >> 1) = -2, hence the abs and the sign factor.
        emit("shr", "(abs" + A + ">>" + std::to_string(sh) + ")*(-1 if " + A + "<0 else 1)", dec(r));
        // The range is 1 to 0xFFFFFFFF; the added 1 keeps out zero, which mod_int refuses.
        const int64_t small = static_cast<int64_t>(mk.gen() % 0xFFFFFFFFull) + 1;
        emit("mod_int", A + "%" + std::to_string(small), std::to_string(a.mod_int(small)));
        emit("hex", "h16(" + A + ")", a.to_string(16));
        emit("radix7", "b7(" + A + ")", a.to_string(7));
        // Subtracting the two comparisons gives exactly 1, 0 or -1, so cmp_bn has to return those
        // values and not just a number of the right sign.
        emit("cmp", "(" + A + ">" + B + ")-(" + A + "<" + B + ")", std::to_string(a.cmp_bn(b)));
        // Modular work: an odd modulus takes the Montgomery path, an even one
        // the plain path; exponents of every window size.
        BigInt n = mk.make(128, false, hn);
        // A zero modulus would raise an exception in Python's pow and %. The results already
        // emitted in this round stay valid.
        if (n.is_zero()) continue;
        const std::string N = "(" + hn + ")";
        std::string he;
        // The exponent may be zero. The expected result is then 1 mod n, which is 0 when n is 1.
        BigInt e = mk.make(i % 3 == 0 ? 128 : 16, false, he);
        BigInt aa(a);
        aa.sign = 1;
        r.exp_mod(aa, e, n);
        emit("exp_mod", "pow(abs" + A + "," + he + "," + N + ")", dec(r));
        r.mul_mod(aa, b, n);
        // Only the first factor is made non-negative; b keeps its sign, so mul_mod must bring a
        // negative product back into 0 to n - 1.
        emit("mul_mod", "(abs" + A + "*" + B + ")%" + N, dec(r));
        BigInt g;
        g.gcd(a, n);
        // An inverse exists only when the gcd is 1. Without this test Python would raise an
        // exception and cut its output short. Modulus 1 is left out although its gcd is always 1.
        if (g.is_one() && !n.is_one()) {
            r.inv_mod(a, n);
            emit("inv_mod", "pow(" + A + ",-1," + N + ")", dec(r));
        }
    }
    orvid::test::TempDir dir;
    // The script goes through a file because thousands of lines with operands of up to 512 hex
    // digits would not fit in one command-line argument. dir stays in scope until Python has
    // finished.
    orvid::test::write_file(dir.file("check.py"), script.str());
    const auto lines = peer_lines({"/usr/bin/python3", dir.file("check.py")});
    // A Python error partway through leaves fewer lines. This stops the test before the loop would
    // index past them.
    ASSERT_EQ(lines.size(), ours.size());
    int failures = 0;
    for (size_t i = 0; i < ours.size() && failures < 10; ++i) {
        const std::string want = lines[i] == "True" ? "1" : lines[i] == "False" ? "0" : lines[i];
        if (want != ours[i]) {
            ++failures;
            ADD_FAILURE() << "case " << i << " (" << names[i] << "): python " << want << ", ours " << ours[i];
        }
    }
}

// The documented corner results and error codes.
TEST(BigInt, DocumentedCornersAndErrors) {
    BigInt x;
    // 10000 limbs is the largest size accepted; one more gives -16.
    x.grow(10000);
    EXPECT_EQ(x.nb_limbs, 10000);
    EXPECT_EQ(error_code_of([&] { x.grow(10001); }), -16);

    struct W { int64_t v; int radix; const char* text; };
    // Hexadecimal text comes in whole bytes, so 10 is "0A" and zero is the empty string. Radix 10
    // and radix 2 have no padding, and zero in radix 10 is "0".
    for (const W& w : {W{255, 16, "FF"}, W{10, 16, "0A"}, W{0, 16, ""}, W{0, 10, "0"}, W{-255, 16, "-FF"},
                       W{-35, 10, "-35"}, W{5, 2, "101"}}) {
        SCOPED_TRACE(w.text);
        BigInt v;
        v.lset(w.v);
        EXPECT_EQ(v.to_string(w.radix), w.text);
    }
    x.read_string("-ff", 16);
    EXPECT_EQ(x.get_int(), -255);
    x.read_string("", 10);
    EXPECT_TRUE(x.is_zero());
    EXPECT_EQ(error_code_of([&] { x.read_string("12", 2); }), -4);
    EXPECT_EQ(error_code_of([&] { x.read_string("1 2", 10); }), -4);
    // The digit itself is valid here; radix 36 is what gets refused, with the same code as a bad
    // digit.
    EXPECT_EQ(error_code_of([&] { x.read_string("1", 36); }), -4);
    std::string scratch;
    EXPECT_EQ(error_code_of([&] { x.write_string(scratch, 1); }), -4);

    x.lset(int64_t{-1});
    // The result lies in 0 to 6 even for a negative number: -1 = -1 * 7 + 6.
    EXPECT_EQ(x.mod_int(7), 6u);
    EXPECT_EQ(error_code_of([&] { x.mod_int(0); }), -12);
    EXPECT_EQ(error_code_of([&] { x.mod_int(-3); }), -10);

    BigInt six, nine, zero, neg;
    six.lset(int64_t{6});
    nine.lset(int64_t{9});
    zero.lset(int64_t{0});
    neg.lset(int64_t{-9});
    // gcd(6, 9) is 3, so 6 has no inverse modulo 9. That has its own code, -14, while a zero
    // modulus gives the general -4.
    EXPECT_EQ(error_code_of([&] { x.inv_mod(six, nine); }), -14);
    EXPECT_EQ(error_code_of([&] { x.inv_mod(six, zero); }), -4);
    EXPECT_EQ(error_code_of([&] { x.div_bn(six, zero); }), -12);
    EXPECT_EQ(error_code_of([&] { x.mod_bn(six, neg); }), -10);
    EXPECT_EQ(error_code_of([&] { x.mod_bn(six, zero); }), -12);
    // sub_abs needs the first magnitude to be at least the second, since its result carries no
    // sign: 6 - 9 cannot be expressed.
    EXPECT_EQ(error_code_of([&] { x.sub_abs(six, nine); }), -10);
    EXPECT_EQ(error_code_of([&] { x.exp_mod(six, nine, neg); }), -4);
    EXPECT_EQ(error_code_of([&] { x.set_bit(3, 2); }), -4);

    BigInt b;
    b.lset(int64_t{0});
    b.set_bit(63, 1);
    EXPECT_EQ(b.get_abs(), uint64_t{1} << 63);
    // lsb is an index counted from 0, while msb is a length counted from 1. Bit 63 alone gives lsb
    // 63, and setting bit 130 below gives msb 131.
    EXPECT_EQ(b.lsb(), 63);
    b.set_bit(700, 0);  // beyond the limbs with 0: left alone
    EXPECT_EQ(b.nb_limbs, 1);
    b.set_bit(130, 1);
    EXPECT_EQ(b.msb(), 131);

    BigInt t;
    // 22 digits are 88 bits, more than one limb. Keeping the low 40 bits leaves ten F digits.
    t.read_string("FFFFFFFFFFFFFFFFFFFFFF", 16);
    t.truncate(40);
    EXPECT_EQ(t.to_string(16), "FFFFFFFFFF");

    EBnError e(-12);
    EXPECT_STREQ(e.what(), "huge integer math error: The input argument for division is zero, which is not allowed.");
    EXPECT_STREQ(EBnError(0).what(), "huge integer math: SUCCESS");
    EXPECT_STREQ(EBnError(-3).what(), "huge integer math error: Unknown error.");

    // 2 and 16385 bits lie just outside the accepted range; 3 bits is generated in
    // GeneratedPrimesPassOpenssl.
    EXPECT_EQ(error_code_of([&] { x.gen_prime(2, false, 1, false); }), -4);
    EXPECT_EQ(error_code_of([&] { x.gen_prime(16385, false, 1, false); }), -4);
}

TEST(BigInt, ByteConversions) {
    const TBytes be = {0x00, 0x00, 0x01, 0x02, 0x03};
    BigInt x;
    x.read(be, false);
    EXPECT_EQ(x.get_abs(), 0x010203u);
    TBytes out;
    // write gives the shortest form, so the two leading zero bytes that were read do not come
    // back. The flag selects least significant byte first.
    x.write(out, false);
    EXPECT_EQ(out, (TBytes{0x01, 0x02, 0x03}));
    x.write(out, true);
    EXPECT_EQ(out, (TBytes{0x03, 0x02, 0x01}));
    uint8_t buf[6];
    // write_binary fills a fixed size instead. The padding zeros go at the most significant end:
    // in front here, at the back in the reversed order.
    x.write_binary(buf, 6, false);
    EXPECT_EQ(TBytes(buf, buf + 6), (TBytes{0, 0, 0, 1, 2, 3}));
    x.write_binary(buf, 6, true);
    EXPECT_EQ(TBytes(buf, buf + 6), (TBytes{3, 2, 1, 0, 0, 0}));
    // The value has three significant bytes, so two are too few and it throws rather than dropping
    // one.
    EXPECT_EQ(error_code_of([&] { x.write_binary(buf, 2, false); }), -8);
    x.read(TBytes{0x03, 0x02, 0x01, 0x00}, true);
    EXPECT_EQ(x.get_abs(), 0x010203u);
    x.lset(int64_t{0});
    x.write(out, false);
    // Zero has no significant bytes, and out must also lose the three bytes left from the earlier
    // write.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(x.read_b64("AQID"));
    EXPECT_EQ(x.get_abs(), 0x010203u);
    EXPECT_FALSE(x.read_b64("AQ*DAQID"));
}

// An exponentiation that reuses a cached R^2 gives the same results as one
// that computes it, for many bases under one modulus.
TEST(BigInt, ExpModCacheIsReusable) {
    const BigInt n = from_dec("170141183460469231731687303715884105727");  // 2^127 - 1
    BigInt rr, e, a, r1, r2;
    e.read_string("123456789ABCDEF0123456789", 16);
    for (int i = 2; i < 30; ++i) {
        a.lset(static_cast<int64_t>(i) * 977);
        // rr is empty on the first pass, gets filled there and is handed back on later ones. It
        // depends on the modulus alone, so it may be shared between bases but not between moduli.
        r1.exp_mod(a, e, n, &rr);
        r2.exp_mod(a, e, n);
        ASSERT_EQ(dec(r1), dec(r2)) << i;
        ASSERT_FALSE(rr.is_zero());
    }
    // Fermat: a^(p-1) = 1 for the prime modulus.
    BigInt pm1;
    pm1.sub_int(n, 1);
    a.lset(int64_t{3});
    // The exponent changes as well as the base, and the cached value from the loop still applies
    // because n is the same.
    r1.exp_mod(a, pm1, n, &rr);
    EXPECT_TRUE(r1.is_one());
}

// is_prime on numbers chosen to fool weak tests, each checked by OpenSSL.
TEST(BigIntPeer, IsPrimeMatchesOpenssl) {
    // 2047 = 23 * 89 passes the strong test to base 2. 561 = 3 * 11 * 17 is a Carmichael number,
    // which passes the Fermat test for every base coprime to it.
    std::vector<std::string> numbers = {
        "2", "3", "4", "2311", "2333", "1003", "2047", "561", "41041", "825265", "3215031751",
        "2305843009213693951",  // 2^61 - 1
        "3825123056546413051",  // strong pseudoprime to the bases 2..23
        "318665857834031151167461",
        "3317044064679887385961981",
        "170141183460469231731687303715884105727",
        "170141183460469231731687303715884105729",
        // p * q of two 64-bit primes, and a Carmichael number of three primes
        "340282366920938460843936948965011886881",
        "1299963601",
    };
    std::mt19937_64 gen(7);
    for (int i = 0; i < 40; ++i) {
        BigInt r;
        // Lengths run from 64 to 463 bits, with the top bit and the lowest bit set. The seeded
        // generator fixes only the lengths; the values come from BigInt's own source.
        r.random(64 + static_cast<int64_t>(gen() % 400), 1, 1, false);
        numbers.push_back(dec(r));
    }
    std::vector<std::string> argv = {"openssl", "prime"};
    argv.insert(argv.end(), numbers.begin(), numbers.end());
    const auto lines = peer_lines(argv);
    ASSERT_EQ(lines.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(numbers[i]);
        // OpenSSL prints "is prime" or "is not prime", so only the negative wording can tell them
        // apart.
        const bool want = lines[i].find("is not prime") == std::string::npos;
        EXPECT_EQ(from_dec(numbers[i]).is_prime(), want);
    }
    int count = 0;
    BigInt::small_divisors(&count);
    EXPECT_EQ(count, 441);
}

// Generated primes have exactly the bits asked for and pass OpenSSL's test;
// safe primes also have a prime (p - 1) / 2.
TEST(BigIntPeer, GeneratedPrimesPassOpenssl) {
    // msb is how many of the top bits must be one. With 2, a 16-bit prime is at least 0xC000, and
    // the product of two such primes always has the full 32 bits.
    struct Case { int64_t bits; bool dh; int64_t msb; bool threads; };
    const Case cases[] = {{3, false, 1, false}, {16, false, 1, false}, {16, false, 2, true},
                          {64, true, 1, false}, {96, true, 2, true},   {256, false, 2, false},
                          {512, false, 2, true}, {1024, false, 1, true}};
    std::vector<std::string> argv = {"openssl", "prime"};
    std::vector<std::string> labels;
    for (const Case& c : cases) {
        BigInt p;
        p.gen_prime(c.bits, c.dh, c.msb, c.threads);
        const std::string label = std::to_string(c.bits) + (c.dh ? " safe" : "") + (c.threads ? " mt" : "");
        EXPECT_EQ(p.msb(), c.bits) << label;
        for (int64_t k = 0; k < c.msb; ++k) EXPECT_EQ(p.get_bit(c.bits - 1 - k), 1) << label;
        argv.push_back(dec(p));
        labels.push_back(label);
        if (c.dh) {
            BigInt q;
            // p is odd, so dropping its lowest bit gives (p - 1) / 2 exactly: 23 becomes 11.
            q.shift_r(p, 1);
            argv.push_back(dec(q));
            // The label is added in step with the argument, so labels[i] names the number behind
            // output line i.
            labels.push_back(label + " (p-1)/2");
        }
    }
    const auto lines = peer_lines(argv);
    ASSERT_EQ(lines.size(), labels.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("is not prime"), std::string::npos) << labels[i] << ": " << lines[i];
}

// Draws stay inside their bounds and reach both ends of small ranges.
TEST(BigInt, RandomBounds) {
    // 8 is a power of two and 9 lies just above it: four bits are needed for 9, and seven of their
    // sixteen patterns fall outside the range.
    for (const char* range_text : {"5", "8", "9", "17", "24", "40", "100000000000000000000000000000001"}) {
        SCOPED_TRACE(range_text);
        const BigInt range = from_dec(range_text);
        std::set<std::string> seen;
        // enough draws that a fair draw misses a value of a small range far less than once in 10^30 runs
        const int draws = range.msb() < 8 ? 4000 : 400;
        for (int i = 0; i < draws; ++i) {
            BigInt r;
            r.random_range(range, i % 2 == 0);
            ASSERT_LT(r.cmp_bn(range), 0);
            ASSERT_GE(r.cmp_int(0), 0);
            seen.insert(dec(r));
        }
        if (range.msb() < 8) {
            // With every draw already known to lie in 0 to range - 1, this many distinct values
            // means none is missing.
            EXPECT_EQ(seen.size(), range.get_abs()) << "every value of a small range appears";
        }
    }
    BigInt one;
    one.lset(int64_t{1});
    BigInt r;
    r.random_range(one, false);
    EXPECT_TRUE(r.is_zero());

    for (int64_t bits : {1, 7, 64, 65, 200}) {
        for (int i = 0; i < 20; ++i) {
            // The two ones force the top bit and the lowest bit, so the length is exact.
            r.random(bits, 1, 1, i % 2 == 0);
            ASSERT_EQ(r.msb(), bits);
            if (bits > 2) {
                ASSERT_EQ(r.get_bit(0), 1);
            }
        }
        // Without a forced top bit the number may come out shorter, so only the upper limit holds.
        r.random(bits, 0, 0, false);
        ASSERT_LE(r.msb(), bits);
    }
    // fill_random with the caller's source fills exactly size bytes.
    BigInt f;
    uint8_t fill_byte = 0x11;
    // The first byte the source writes is the least significant one, so A0 to A4 read backwards in
    // the text.
    f.fill_random(5, [](uint8_t* b, int32_t n) {
        for (int32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    });
    EXPECT_EQ(f.to_string(16), "A4A3A2A1A0");
    // This overload passes the caller's pointer back as the first argument, here the address of
    // the fill byte.
    f.fill_random(
        3, [](void* op, uint8_t* b, int32_t n) { std::fill(b, b + n, *static_cast<uint8_t*>(op)); },
        &fill_byte);
    EXPECT_EQ(f.to_string(16), "111111");
}
