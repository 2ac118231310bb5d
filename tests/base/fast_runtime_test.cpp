/*
 * Compares each implementation of the string and memory primitives with a simple reference, then
 * checks how one is selected from the processor's feature bits and what the public entry points
 * promise at their edges. Every primitive has a check that takes a function pointer; the
 * parameterised suite picks the check by primitive name and runs it on one table entry at a time.
 * Operands come from a shared random generator and from pages fenced by inaccessible ones, where a
 * forbidden read faults. Entries that need features the processor lacks are skipped.
 */
#include "base/fast_runtime.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu_info.h"
#include "base/fast_runtime_impl.h"
#include "base/fast_runtime_variants.h"

namespace orvid::base {
namespace {

using namespace fastrt;
using u8 = unsigned char;

// Data pages fenced by PROT_NONE pages on both sides: an operand placed
// against begin() or end() faults on any read past what its contract allows.
class GuardedPages {
public:
    // Maps the data plus one page on each side, then withdraws access to the outer two. Two data
    // pages therefore take four pages of address space.
    explicit GuardedPages(std::size_t pages = 2) : size_(pages * page()) {
        base_ = static_cast<u8*>(mmap(nullptr, size_ + 2 * page(), PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // mmap reports failure with MAP_FAILED, which is not a null pointer.
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
        mprotect(base_, page(), PROT_NONE);
        mprotect(base_ + page() + size_, page(), PROT_NONE);
        // A nonzero fill, so that bytes around an operand do not pass for a terminator.
        std::memset(begin(), 0x5A, size_);
    }
    ~GuardedPages() { munmap(base_, size_ + 2 * page()); }
    // The destructor unmaps the range, so a copy would unmap it a second time.
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;
    u8* begin() { return base_ + page(); }
    u8* end() { return begin() + size_; }
    // Read at run time because page size depends on the machine, and mprotect works on whole pages
    // only.
    static std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    // The guard page after the data (for count-0 calls that must not touch it).
    u8* guard() { return end(); }

private:
    std::size_t size_;
    u8* base_;
};

// The fixed seed makes a run repeatable as long as the same checks run in the same order. The
// generator is shared and unlocked, so only the main test thread may draw from it.
std::mt19937& rng() {
    static std::mt19937 g(20261213);
    return g;
}
// Both ends are included and lo must not exceed hi. Callers that write pick(0, n - 1) therefore
// make sure that n is not zero, or the subtraction would wrap.
std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng()); }

// Folds a to z and leaves the rest alone: u'z' becomes u'Z', while u'`' and u'{', the direct
// neighbours of the range, stay as they are.
char16_t fold_up(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u; }
std::u16string folded(std::u16string_view s) {
    std::u16string r(s);
    for (auto& u : r) u = fold_up(u);
    return r;
}
// a[i] - b[i] at the first difference of two terminated texts.
std::int64_t ref_wcscmp(const char16_t* a, const char16_t* b, bool ci) {
    // If only one text has ended, its zero already differs from the other unit, so the zero test
    // matters only when both end together. Widening comes before subtracting, so 0xFFFF against
    // 0x0001 gives 65534 and not a wrapped value.
    for (;; ++a, ++b) {
        const char16_t x = ci ? fold_up(*a) : *a, y = ci ? fold_up(*b) : *b;
        if (x != y || !x) return std::int64_t{x} - std::int64_t{y};
    }
}
// The standard compare functions promise only the sign of their result, so results are reduced to
// -1, 0 or 1 before being set against them.
int sign(std::int64_t v) { return (v > 0) - (v < 0); }

// ---- per-primitive checks, run on one variant ----

void check_strlen(strlen_fn f) {
    std::vector<char> buf(600);
    for (int it = 0; it < 3000; ++it) {
        // Offsets 0 to 63 let the text start anywhere within a 64-byte block. Offset plus length
        // reaches at most 563, inside the 600 bytes.
        const std::size_t off = pick(0, 63), len = pick(0, 500);
        // Bytes before the start are nonzero too, and values above 127 are included, so code that
        // treats bytes as signed is put to the test.
        for (std::size_t i = 0; i < off + len; ++i) buf[i] = static_cast<char>(pick(1, 255));
        buf[off + len] = 0;
        ASSERT_EQ(f(buf.data() + off), std::strlen(buf.data() + off));
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 300; ++len) {
        char* s = reinterpret_cast<char*>(g.end()) - 1 - len;  // terminator is the page's last byte
        std::memset(s, 'x', len);
        s[len] = 0;
        ASSERT_EQ(f(s), len) << "against the end guard";
        // Here the text begins at the first accessible byte, so a read that reaches below the
        // start faults.
        char* t = reinterpret_cast<char*>(g.begin());
        std::memset(t, 'y', len);
        t[len] = 0;
        ASSERT_EQ(f(t), len) << "against the start guard";
        // Wipes the old terminators from both data pages, so the next, longer text has just its
        // own.
        std::memset(g.begin(), 'z', 2 * GuardedPages::page());
    }
}

void check_wcslen(wcslen_fn f) {
    std::vector<char16_t> buf(600);
    for (int it = 0; it < 3000; ++it) {
        const std::size_t off = pick(0, 40), len = pick(0, 500);
        // Random units include ones with a zero byte in one half, such as 0x0100, which must not
        // count as the end.
        for (std::size_t i = 0; i < off + len; ++i) buf[i] = static_cast<char16_t>(pick(1, 0xFFFF));
        buf[off + len] = 0;
        ASSERT_EQ(f(buf.data() + off), std::char_traits<char16_t>::length(buf.data() + off));
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 200; ++len) {
        char16_t* s = reinterpret_cast<char16_t*>(g.end()) - 1 - len;
        // Units of 0x0100 have a zero low byte throughout, so a search for zero bytes instead of
        // zero units would stop at once.
        std::fill(s, s + len, u'\u0100');
        s[len] = 0;
        ASSERT_EQ(f(s), len) << "against the end guard";
        char16_t* t = reinterpret_cast<char16_t*>(g.begin());
        std::fill(t, t + len, u'x');
        t[len] = 0;
        ASSERT_EQ(f(t), len) << "against the start guard";
        // Covers the terminator as well, hence the + 1.
        std::fill(t, t + len + 1, u'q');
    }
}

// The alphabet must not be empty. A short one produces many partial matches, a long one few.
std::string random_text(std::size_t len, const char* alphabet) {
    std::string s(len, ' ');
    const std::size_t n = std::strlen(alphabet);
    for (auto& c : s) c = alphabet[pick(0, n - 1)];
    return s;
}

void check_strstr(strstr_fn f) {
    const char hay[] = "abc";
    // Compares pointers, not text: the result must be the haystack's own address. The same holds
    // for the random rounds, which thereby demand the first occurrence and not just some
    // occurrence.
    ASSERT_EQ(f(hay, ""), hay) << "an empty needle gives the haystack";
    ASSERT_EQ(f("", ""), std::strstr("", ""));
    ASSERT_EQ(f("", "a"), nullptr);
    for (int it = 0; it < 6000; ++it) {
        const char* alphabet = it % 3 == 0 ? "ab" : it % 3 == 1 ? "abc" : "abcdefghij";
        // Every fifth haystack is long and its needle may be too: the wide
        // forms look 63 bytes ahead of a candidate, into the next block.
        const bool long_one = it % 5 == 0;
        std::string h = random_text(pick(0, long_one ? 700 : 200), alphabet);
        std::string n = random_text(pick(1, 24), alphabet);
        // Every fourth needle is cut from the haystack, so a match is certain to exist. Starting
        // at size - 1 at the latest leaves at least one character to cut.
        if (it % 4 == 0 && h.size() > 2) {
            const std::size_t at = pick(0, h.size() - 1);
            n = h.substr(at, pick(1, std::min<std::size_t>(long_one ? 150 : 40, h.size() - at)));
        }
        // The prefix shifts the alignment of the haystack. Its '#' is in none of the alphabets, so
        // it cannot take part in a match.
        const std::size_t off = pick(0, 31);
        std::string hs = std::string(off, '#') + h;
        const char* expect = std::strstr(hs.c_str() + off, n.c_str());
        ASSERT_EQ(f(hs.c_str() + off, n.c_str()), expect) << "haystack \"" << h << "\" needle \"" << n << "\"";
    }
    {
        // A haystack that starts in the last 64 bytes of a page, after zero
        // bytes that are not part of it, with its match across the page
        // boundary: the bytes before the start do not end the text.
        alignas(4096) static char two_pages[8192];
        // Starts run from 4033 to 4089, leaving between 63 and 7 bytes of the text in the first
        // page.
        for (std::size_t start = 4096 - 63; start < 4096; start += 7) {
            std::memset(two_pages, 0, sizeof two_pages);
            const std::string h = random_text(200, "ab") + "needle-across" + random_text(30, "ab");
            std::memcpy(two_pages + start, h.c_str(), h.size() + 1);
            const char* hs = two_pages + start;
            ASSERT_EQ(f(hs, "needle-across"), std::strstr(hs, "needle-across")) << start;
            // Takes 20 characters beginning three before the page boundary: with start 4033 that
            // is offset 60 of the text, so three lie in the first page and 17 in the second.
            const std::string at_boundary = h.substr(4096 - start - 3, 20);
            ASSERT_EQ(f(hs, at_boundary.c_str()), std::strstr(hs, at_boundary.c_str())) << start;
        }
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 120; ++len) {
        // The needles range from two characters to 71, so at small lengths the needle is longer
        // than the haystack, and the run of c's forces long partial matches.
        for (const std::string& needle :
             {std::string("ab"), std::string("xyz"), std::string("abcabcabcabcabcabcab"), std::string("bca"),
              std::string(70, 'c') + "b"}) {
            std::string h = random_text(len, "abc");
            char* hs = reinterpret_cast<char*>(g.end()) - 1 - len;
            std::memcpy(hs, h.c_str(), len + 1);
            char* ns = reinterpret_cast<char*>(g.begin());
            std::memcpy(ns, needle.c_str(), needle.size() + 1);
            ASSERT_EQ(f(hs, ns), std::strstr(hs, ns)) << "haystack at the end guard: " << h << " / " << needle;
            // Puts the needle and its terminator directly in front of the haystack, so the byte
            // after the needle's terminator is the haystack's first. Running on past the
            // terminator would read plausible text instead of faulting.
            char* ne = reinterpret_cast<char*>(g.end()) - 1 - needle.size() - len - 1;
            std::memcpy(ne, needle.c_str(), needle.size() + 1);
            ASSERT_EQ(f(hs, ne), std::strstr(hs, ne));
            // Now the needle's terminator is the last accessible byte, while the haystack lies 64
            // bytes into the data with room around it.
            char* nend = reinterpret_cast<char*>(g.end()) - 1 - needle.size();
            char* hstart = reinterpret_cast<char*>(g.begin()) + 64;
            std::memcpy(hstart, h.c_str(), len + 1);
            std::memcpy(nend, needle.c_str(), needle.size() + 1);
            ASSERT_EQ(f(hstart, nend), std::strstr(hstart, nend)) << "needle at the end guard";
        }
    }
}

// Chosen to trip comparisons that look at bytes or signed values: 0x0001 and 0x0101 share their
// low byte, 0x0100 has a zero low byte, and 0x8000 and 0xFFFF are negative as signed units. u'`'
// and u'{' border the range a to z. Zero is absent, so a random text does not end early.
const char16_t kUnits[] = {u'a', u'b', u'A', u'Z', 0x0001, 0x0101, 0x00FF, 0x0100, 0x8000, 0xFFFF, u'`', u'{'};
// The second argument limits the choice to the first entries of kUnits: 4 gives a, b, A and Z, and
// 6 adds 0x0001 and 0x0101.
std::u16string random_wtext(std::size_t len, std::size_t kinds = std::size(kUnits)) {
    std::u16string s(len, u' ');
    for (auto& c : s) c = kUnits[pick(0, kinds - 1)];
    return s;
}

void check_wcschr(wcschr_fn f) {
    for (int it = 0; it < 4000; ++it) {
        std::u16string t = random_wtext(pick(0, 120));
        // Each seventh search is for the terminator. It counts as part of the text, which is why
        // the reference below looks at size + 1 units.
        const char16_t ch = it % 7 == 0 ? 0 : kUnits[pick(0, std::size(kUnits) - 1)];
        std::u16string buf = std::u16string(pick(0, 9), u'#') + t;
        const char16_t* s = buf.c_str() + (buf.size() - t.size());
        const char16_t* expect = std::char_traits<char16_t>::find(s, t.size() + 1, ch);
        ASSERT_EQ(f(s, ch), expect);
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 100; ++len) {
        char16_t* s = reinterpret_cast<char16_t*>(g.end()) - 1 - len;
        std::fill(s, s + len, u'\u0101');
        s[len] = 0;
        // Both bytes of 0x0101 equal the low byte of the unit sought, yet no whole unit matches,
        // so the search must run to the terminator and give null.
        ASSERT_EQ(f(s, u'\u0001'), nullptr);
        ASSERT_EQ(f(s, 0), s + len);
        if (len) {
            // Puts the only hit in the last unit before the terminator, where a loop that stops
            // one block early would lose it.
            s[len - 1] = u'k';
            ASSERT_EQ(f(s, u'k'), s + len - 1);
        }
    }
}

void check_wcscmp(wcscmp_fn f, bool ci) {
    for (int it = 0; it < 5000; ++it) {
        // Odd rounds use letters only, so the last case below, which is always an odd round, has
        // text that folding really changes.
        std::u16string a = random_wtext(pick(0, 70), it % 2 ? 4 : std::size(kUnits));
        std::u16string b = a;
        // The second text is derived from the first: one unit replaced, cut short, extended, or
        // equal apart from case. The replacement and the cut may leave it unchanged, so equal
        // pairs occur there too.
        switch (it % 4) {
            case 0: if (!b.empty()) b[pick(0, b.size() - 1)] = kUnits[pick(0, std::size(kUnits) - 1)]; break;
            case 1: b.resize(pick(0, b.size())); break;
            case 2: b += random_wtext(pick(1, 9)); break;
            default: if (ci) b = folded(b); break;
        }
        // Two independent offsets, so the operands usually differ in alignment and cannot both be
        // read at aligned addresses.
        std::u16string pa = std::u16string(pick(0, 7), u'#') + a, pb = std::u16string(pick(0, 7), u'#') + b;
        const char16_t* x = pa.c_str() + (pa.size() - a.size());
        const char16_t* y = pb.c_str() + (pb.size() - b.size());
        const std::int64_t expect = ref_wcscmp(x, y, ci);
        ASSERT_EQ(f(x, y), expect);
        if (!ci) {
            // Comparing one unit more than the shorter length takes in its terminator, which
            // orders a text before any longer one that begins with it.
            ASSERT_EQ(sign(f(x, y)), sign(std::char_traits<char16_t>::compare(x, y, std::min(a.size(), b.size()) + 1)));
        }
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 40; ++len) {
        std::u16string a = random_wtext(len, 4);
        // One operand ends at the rear guard while the other starts near the front one, so a block
        // read that suits the second may fault on the first.
        char16_t* x = reinterpret_cast<char16_t*>(g.end()) - 1 - len;
        std::copy(a.c_str(), a.c_str() + len + 1, x);
        char16_t* y = reinterpret_cast<char16_t*>(g.begin()) + pick(0, 3);
        std::copy(a.c_str(), a.c_str() + len + 1, y);
        ASSERT_EQ(f(x, y), 0);
        ASSERT_EQ(f(y, x), 0);
        char16_t* z = reinterpret_cast<char16_t*>(g.end()) - 2 - len;  // same text one unit lower
        std::u16string b = a + u"q";
        std::copy(b.c_str(), b.c_str() + b.size() + 1, z);
        // The text at y ends where z still has q, so the difference is 0 - 0x71 = -113, or 0 -
        // 0x51 = -81 when case is folded.
        ASSERT_EQ(f(y, z), ref_wcscmp(y, z, ci));
    }
}

void check_wmemcmp(wmemcmp_fn f) {
    for (int it = 0; it < 4000; ++it) {
        const std::size_t n = pick(0, 70);
        std::u16string a = random_wtext(n, it % 2 ? 5 : std::size(kUnits)), b = a;
        // Two rounds in three replace a unit, sometimes with the same value; the reference below
        // is computed from the actual data, so that does no harm.
        if (n && it % 3) b[pick(0, n - 1)] = kUnits[pick(0, std::size(kUnits) - 1)];
        std::int64_t expect = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) {
                expect = std::int64_t{a[i]} - std::int64_t{b[i]};
                break;
            }
        ASSERT_EQ(f(a.data(), b.data(), n), expect);
        ASSERT_EQ(sign(f(a.data(), b.data(), n)), sign(std::char_traits<char16_t>::compare(a.data(), b.data(), n)));
    }
    GuardedPages g;
    for (std::size_t n = 0; n <= 40; ++n) {
        // Counted operands have no terminator, so the last unit itself touches the guard. With n
        // equal to 0 the pointer is the guard page's address and must not be read.
        char16_t* x = reinterpret_cast<char16_t*>(g.end()) - n;
        char16_t* y = reinterpret_cast<char16_t*>(g.begin());
        std::fill(x, x + n, u'\u0100');
        std::fill(y, y + n, u'\u0100');
        ASSERT_EQ(f(x, y, n), 0);
        if (n) {
            y[n - 1] = u'\u0101';
            // 0x0100 - 0x0101 is -1; the difference is taken between whole units, in the last
            // position.
            ASSERT_EQ(f(x, y, n), -1);
        }
    }
}

void check_wpos(wpos_fn f, bool ci) {
    for (int it = 0; it < 6000; ++it) {
        const std::size_t kinds = it % 2 ? 4 : 6;  // a, b, A, Z (+ 0x0001, 0x0101)
        const std::u16string text = random_wtext(pick(1, 120), kinds);
        // The variants work with a start index counted from 0 and give -1 for no match, unlike the
        // entry points, which count from 1 and give 0. At least one unit remains after from.
        const std::size_t from = pick(0, text.size() - 1);
        std::u16string sub = random_wtext(pick(1, std::min<std::size_t>(20, text.size() - from)), kinds);
        if (it % 3 == 0) {
            // Cutting the needle at or after from guarantees a match. The result may still lie
            // before at, since the reference reports the first occurrence.
            const std::size_t at = pick(from, text.size() - 1);
            sub = text.substr(at, pick(1, std::min<std::size_t>(20, text.size() - at)));
            if (ci) sub = folded(sub);
        }
        if (sub.size() > text.size() - from) continue;
        // For the folding variants both sides are folded and then searched exactly, which gives
        // the same positions because folding keeps the length.
        const std::size_t r = ci ? folded(text).find(folded(sub), from) : text.find(sub, from);
        const std::int64_t expect = r == std::u16string::npos ? -1 : static_cast<std::int64_t>(r);
        ASSERT_EQ(f(sub.data(), sub.size(), text.data(), text.size(), from), expect);
    }
    GuardedPages g;
    for (std::size_t n = 1; n <= 60; ++n) {
        const std::u16string text = random_wtext(n, 3);
        char16_t* t = reinterpret_cast<char16_t*>(g.end()) - n;  // counted text right before the guard
        std::copy(text.begin(), text.end(), t);
        for (std::size_t m = 1; m <= std::min<std::size_t>(n, 18); ++m) {
            // The needle is the end of the text, so confirming that match means comparing up to
            // the last unit before the guard.
            const std::u16string sub = text.substr(n - m);
            // The needle lies directly in front of the text, without a terminator between them, so
            // only the count m tells where it ends.
            char16_t* s = reinterpret_cast<char16_t*>(g.end()) - n - m;
            std::copy(sub.begin(), sub.end(), s);
            const std::size_t r = ci ? folded(text).find(folded(sub)) : text.find(sub);
            ASSERT_EQ(f(s, m, t, n, 0), static_cast<std::int64_t>(r));
            std::copy(text.begin(), text.end(), t);
        }
    }
}

void check_wstarts(wstarts_fn f) {
    for (int it = 0; it < 4000; ++it) {
        std::u16string text = random_wtext(pick(0, 40), 6);
        // Starts from a true prefix, then changes it: odd rounds fold it, every fifth may alter
        // one unit, every seventh adds a unit, which can make it longer than the text.
        std::u16string prefix = text.substr(0, pick(0, text.size()));
        if (it % 2) prefix = folded(prefix);
        if (it % 5 == 0 && !prefix.empty()) prefix[pick(0, prefix.size() - 1)] = u'b';
        if (it % 7 == 0) prefix += u"a";
        // compare stops at the end of the text, so a prefix longer than the text is unequal as
        // well.
        const bool expect = folded(text).compare(0, prefix.size(), folded(prefix)) == 0 && prefix.size() <= text.size();
        ASSERT_EQ(f(text.c_str(), prefix.c_str()), expect) << "prefix length " << prefix.size();
    }
    GuardedPages g;
    for (std::size_t len = 0; len <= 30; ++len) {
        char16_t* t = reinterpret_cast<char16_t*>(g.end()) - 1 - len;
        std::fill(t, t + len, u'A');
        t[len] = 0;
        char16_t* p = reinterpret_cast<char16_t*>(g.begin()) + 100;
        std::fill(p, p + len, u'a');
        p[len] = 0;
        ASSERT_TRUE(f(t, p));
        // Both have the same length here, so each is a prefix of the other regardless of case.
        ASSERT_TRUE(f(p, t));
        // Makes the prefix one unit longer. The text's terminator, the last unit before the guard,
        // has to end the comparison.
        p[len] = u'a';
        p[len + 1] = 0;
        ASSERT_FALSE(f(t, p));
    }
}

// Thresholds under which the block primitives are checked: the machine's,
// 0 (every main loop non-temporal) and a small one (both paths in one run).
const std::uint32_t kThresholds[] = {nontemporal_threshold(), 0, 1000};

// Mixes sizes by round: two of eight concentrate on tiny blocks and on the range around 64 and 128
// bytes, one reaches 5000, and the other five stay at 400 or below.
std::size_t block_size(int it) {
    switch (it % 8) {
        case 0: return pick(0, 16);
        case 1: return pick(60, 140);
        case 2: return pick(0, 5000);
        default: return pick(0, 400);
    }
}

void check_memcpy(memcpy_fn f) {
    std::vector<u8> src(6000), dst(6200), expect(6200);
    for (auto& b : src) b = static_cast<u8>(pick(0, 255));
    for (std::uint32_t threshold : kThresholds) {
        // Applies to the rounds of this loop pass; the previous threshold is back when the object
        // goes out of scope.
        TScopedNontemporalThreshold nt(threshold);
        for (int it = 0; it < 1500; ++it) {
            const std::size_t n = block_size(it), so = pick(0, 63), d0 = pick(0, 63);
            // The whole buffer is compared afterwards, so a byte written before or after the block
            // shows up as a changed 0xEE.
            std::fill(dst.begin(), dst.end(), 0xEE);
            expect = dst;
            std::memcpy(expect.data() + d0, src.data() + so, n);
            ASSERT_EQ(f(dst.data() + d0, src.data() + so, n), dst.data() + d0);
            ASSERT_EQ(dst, expect) << "n " << n << " src offset " << so << " dest offset " << d0;
        }
    }
    {
        // Mid sizes, between kRepMovsbMin and the non-temporal threshold
        // (the processor's string copy where it is fast), and just around them.
        std::vector<u8> big_src(70000), big_dst(70200);
        for (auto& b : big_src) b = static_cast<u8>(pick(0, 255));
        // The sizes straddle kRepMovsbMin by one on each side, so both sides of that limit run.
        // The largest, 65543 plus an offset of 63, still fits both buffers.
        for (std::size_t n : {kRepMovsbMin - 1, kRepMovsbMin, kRepMovsbMin + 1, std::size_t{20000}, std::size_t{65543}}) {
            const std::size_t so = pick(0, 63), d0 = pick(0, 63);
            std::fill(big_dst.begin(), big_dst.end(), 0xEE);
            ASSERT_EQ(f(big_dst.data() + d0, big_src.data() + so, n), big_dst.data() + d0);
            ASSERT_TRUE(std::equal(big_src.begin() + static_cast<std::ptrdiff_t>(so),
                                   big_src.begin() + static_cast<std::ptrdiff_t>(so + n),
                                   big_dst.begin() + static_cast<std::ptrdiff_t>(d0)))
                << n;
            ASSERT_EQ(big_dst[d0 + n], 0xEE) << "nothing beyond the block";
            // With offset 0 there is no earlier byte to look at.
            if (d0) {
                ASSERT_EQ(big_dst[d0 - 1], 0xEE) << "nothing before it";
            }
        }
    }
    GuardedPages gs(3), gd(3);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{63}, std::size_t{64},
                          std::size_t{100}, std::size_t{129}, std::size_t{1000}, std::size_t{4097}, std::size_t{9000}}) {
        // Bit 0 of place puts the source at its rear guard and bit 1 does the same for the
        // destination, so the four rounds cover all combinations of front and rear.
        for (int place = 0; place < 4; ++place) {
            const u8* s = place & 1 ? gs.end() - n : gs.begin();
            u8* d = place & 2 ? gd.end() - n : gd.begin();
            std::vector<u8> want(s, s + n);
            f(d, s, n);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), d)) << n << " place " << place;
        }
    }
    f(gd.guard(), gs.guard(), 0);  // count 0 touches nothing
}

void check_memmove(memcpy_fn f) {
    std::vector<u8> buf(3000), expect;
    for (std::uint32_t threshold : kThresholds) {
        TScopedNontemporalThreshold nt(threshold);
        for (int it = 0; it < 2000; ++it) {
            for (auto& b : buf) b = static_cast<u8>(pick(0, 255));
            // The cap keeps every move inside the buffer: the destination starts at 1300 at most
            // and ends at 2500 of 3000 bytes, and it starts at 0 at the lowest.
            const std::size_t n = std::min<std::size_t>(block_size(it), 1200);
            const std::size_t so = pick(600, 700);
            // Two rounds in three shift by at most 80 bytes either way, so most blocks overlap.
            // The rest shift by up to 600, where short blocks lie apart.
            const std::ptrdiff_t delta = it % 3 == 0 ? static_cast<std::ptrdiff_t>(pick(0, 1200)) - 600
                                                     : static_cast<std::ptrdiff_t>(pick(0, 160)) - 80;
            const std::size_t d0 = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(so) + delta);
            expect = buf;
            // The reference moves within its own copy of the whole buffer, so the comparison also
            // covers source bytes that must survive and bytes outside both ranges.
            std::memmove(expect.data() + d0, expect.data() + so, n);
            f(buf.data() + d0, buf.data() + so, n);
            ASSERT_EQ(buf, expect) << "n " << n << " delta " << delta;
        }
    }
    {
        // Overlapping moves of mid sizes both ways (the ascending ones may go
        // by the processor's string copy).
        std::vector<u8> big(40000), want;
        // Shifts of 1, 65 and 4097 bytes in both directions against a block of 20000, so source
        // and destination overlap in each case.
        for (std::ptrdiff_t delta : {-4097, -65, -1, 1, 65, 4097}) {
            for (auto& b : big) b = static_cast<u8>(pick(0, 255));
            const std::size_t n = 20000, so = 10000;
            const std::size_t d0 = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(so) + delta);
            want = big;
            std::memmove(want.data() + d0, want.data() + so, n);
            f(big.data() + d0, big.data() + so, n);
            ASSERT_EQ(big, want) << "delta " << delta;
        }
    }
    GuardedPages g(3);
    for (std::size_t n : {std::size_t{1}, std::size_t{33}, std::size_t{64}, std::size_t{200}, std::size_t{5000}}) {
        for (std::ptrdiff_t delta : {-17, -1, 1, 17, 64}) {
            const std::size_t room = n + 64;
            // For an upward move the source ends 64 bytes below the rear guard, so a shift of 64
            // makes the destination end exactly at it. For a downward move the destination starts
            // 63 or 47 bytes above the front guard.
            u8* s = delta > 0 ? g.end() - room : g.begin() + 64;
            u8* d = s + delta;
            if (delta > 0 && d + n > g.end()) s = g.end() - n - static_cast<std::size_t>(delta), d = s + delta;
            // Neighbouring bytes differ, so a move that is off by one shows. The expected bytes
            // are saved before the call because the overlap overwrites part of the source.
            for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<u8>(i * 7);
            std::vector<u8> want(s, s + n);
            f(d, s, n);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), d)) << n << " delta " << delta;
        }
    }
    f(g.guard(), g.guard(), 0);
}

void check_memset(memset_fn f) {
    std::vector<u8> buf(6200), expect;
    for (std::uint32_t threshold : kThresholds) {
        TScopedNontemporalThreshold nt(threshold);
        for (int it = 0; it < 1500; ++it) {
            const std::size_t n = block_size(it), off = pick(0, 63);
            const int value = static_cast<int>(pick(0, 0x3FF));  // only the low 8 bits count
            std::fill(buf.begin(), buf.end(), 0xEE);
            expect = buf;
            std::memset(expect.data() + off, value, n);
            ASSERT_EQ(f(buf.data() + off, value, n), buf.data() + off);
            ASSERT_EQ(buf, expect) << "n " << n << " offset " << off;
        }
    }
    GuardedPages g(3);
    for (std::size_t n = 0; n <= 300; ++n) {
        // Fills up to the rear guard first, then from the front guard on. The two values differ,
        // so one fill cannot pass for the other.
        f(g.end() - n, 0x81, n);
        ASSERT_TRUE(std::all_of(g.end() - n, g.end(), [](u8 b) { return b == 0x81; }));
        f(g.begin(), 0x7E, n);
        ASSERT_TRUE(std::all_of(g.begin(), g.begin() + n, [](u8 b) { return b == 0x7E; }));
        if (n < 300) {
            ASSERT_NE(g.begin()[n], 0x7E) << "wrote past count " << n;
        }
        // Removes this round's 0x7E bytes; otherwise the next round would find most of its block
        // already filled and could miss bytes that were not written.
        std::memset(g.begin(), 0, 512);
    }
    f(g.guard(), 1, 0);
}

void check_memcmp(memcmp_fn f) {
    std::vector<u8> a(6000), b;
    for (int it = 0; it < 4000; ++it) {
        const std::size_t n = block_size(it), oa = pick(0, 63), ob = pick(0, 63);
        for (auto& x : a) x = static_cast<u8>(pick(0, 255));
        b.assign(a.begin() + static_cast<std::ptrdiff_t>(oa), a.begin() + static_cast<std::ptrdiff_t>(oa + n));
        // The leading bytes give the second operand its own alignment, independent of the first.
        b.insert(b.begin(), ob, 0);
        if (n && it % 4) b[ob + pick(0, n - 1)] = static_cast<u8>(pick(0, 255));
        int expect = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (a[oa + i] != b[ob + i]) {
                // The reference is the exact difference of the first unequal bytes, taken as
                // unsigned values. This is stricter than std::memcmp, which fixes only the sign,
                // hence the two separate assertions.
                expect = int{a[oa + i]} - int{b[ob + i]};
                break;
            }
        ASSERT_EQ(f(a.data() + oa, b.data() + ob, n), expect) << "n " << n;
        ASSERT_EQ(sign(f(a.data() + oa, b.data() + ob, n)), sign(std::memcmp(a.data() + oa, b.data() + ob, n)));
    }
    GuardedPages ga(3), gb(3);
    for (std::size_t n : {std::size_t{1}, std::size_t{31}, std::size_t{64}, std::size_t{65}, std::size_t{127},
                          std::size_t{128}, std::size_t{129}, std::size_t{4096}, std::size_t{8000}}) {
        for (int place = 0; place < 4; ++place) {
            u8* x = place & 1 ? ga.end() - n : ga.begin();
            u8* y = place & 2 ? gb.end() - n : gb.begin();
            std::memset(x, 0x33, n);
            std::memset(y, 0x33, n);
            ASSERT_EQ(f(x, y, n), 0);
            // A difference in the last byte alone forces the comparison through the full count,
            // and 0x33 - 0x34 is -1.
            y[n - 1] = 0x34;
            ASSERT_EQ(f(x, y, n), -1);
        }
    }
    ASSERT_EQ(f(ga.guard(), gb.guard(), 0), 0);
}

// ---- every variant of every primitive ----

}  // namespace
// Readable parameter names in failure messages.
void PrintTo(const TFastVariant& v, std::ostream* os) { *os << v.primitive << "/" << v.name; }
namespace {

// Holds no state of its own; the parameter is one entry of the table, that is, one implementation
// of one primitive.
class FastVariant : public ::testing::TestWithParam<TFastVariant> {};

TEST_P(FastVariant, MatchesReferenceAndStaysInsideItsPages) {
    const TFastVariant& v = GetParam();
    // All the required bits have to be present, not just some. Running such a variant anyway could
    // end the process with an illegal instruction, so the test leaves here.
    if ((cpu_features() & v.needs) != v.needs)
        GTEST_SKIP() << v.primitive << " variant " << v.name << " needs feature bits 0x" << std::hex << v.needs
                     << " that this processor lacks (0x" << cpu_features() << ")";
    const std::string_view p = v.primitive;
    // The table keeps functions under a common pointer type, and each branch casts back to the
    // real signature; calling through a wrong one is undefined. A primitive added to the table
    // without a branch here ends in the failure at the bottom.
    if (p == "fast_strlen") check_strlen(reinterpret_cast<strlen_fn>(v.fn));
    else if (p == "fast_wcslen") check_wcslen(reinterpret_cast<wcslen_fn>(v.fn));
    else if (p == "fast_strstr") check_strstr(reinterpret_cast<strstr_fn>(v.fn));
    else if (p == "fast_wcschr") check_wcschr(reinterpret_cast<wcschr_fn>(v.fn));
    else if (p == "fast_wcscmp") check_wcscmp(reinterpret_cast<wcscmp_fn>(v.fn), false);
    else if (p == "fast_wcsicmp") check_wcscmp(reinterpret_cast<wcscmp_fn>(v.fn), true);
    else if (p == "fast_wmemcmp") check_wmemcmp(reinterpret_cast<wmemcmp_fn>(v.fn));
    else if (p == "fast_wpos") check_wpos(reinterpret_cast<wpos_fn>(v.fn), false);
    else if (p == "fast_wpos_ci") check_wpos(reinterpret_cast<wpos_fn>(v.fn), true);
    else if (p == "fast_wstarts_with_ci") check_wstarts(reinterpret_cast<wstarts_fn>(v.fn));
    else if (p == "fast_memcpy") check_memcpy(reinterpret_cast<memcpy_fn>(v.fn));
    else if (p == "fast_memmove") check_memmove(reinterpret_cast<memcpy_fn>(v.fn));
    else if (p == "fast_memset") check_memset(reinterpret_cast<memset_fn>(v.fn));
    else if (p == "fast_memcmp") check_memcmp(reinterpret_cast<memcmp_fn>(v.fn));
    else FAIL() << "no check for " << p;
}

// Another thread keeps writing the bytes that follow the operands inside
// their 64-byte blocks while the variant runs. The variant needs none of
// them, so the program has no race; a sanitizer that saw the deliberate
// block over-reads would report one (the tsan build runs this test).
TEST_P(FastVariant, WritesNextToItsOperandsAreNoRaceWithIt) {
    const TFastVariant& v = GetParam();
    if ((cpu_features() & v.needs) != v.needs) GTEST_SKIP() << v.primitive << "/" << v.name << " cannot run here";
    // In each 256-byte arena: narrow text "hello" at 0, a block of 100 bytes
    // at 3 (the block primitives' operand), wide text at 128.
    struct alignas(64) Arena {
        u8 bytes[256];
    };
    // Three arenas: a is the first operand, b the second, and out the destination of copies and
    // fills.
    Arena a {}, b {}, out {};
    constexpr std::size_t kText = 5, kBlockAt = 3, kBlock = 100, kWideAt = 128;
    const std::string_view p = v.primitive;
    const bool blocks = p == "fast_memcpy" || p == "fast_memmove" || p == "fast_memset" || p == "fast_memcmp";
    std::vector<std::size_t> free_bytes;  // the writer's, in every arena
    if (blocks) {
        // Both arenas get the same 100 bytes, so fast_memcmp has to read to the end and answer 0.
        for (std::size_t i = 0; i < kBlock; ++i) a.bytes[kBlockAt + i] = b.bytes[kBlockAt + i] = u8(i * 3 + 1);
        // The block covers bytes 3 to 102, so the writer gets 103 to 127, the rest of its last
        // 64-byte unit.
        for (std::size_t i = kBlockAt + kBlock; i < 128; ++i) free_bytes.push_back(i);
    } else {
        std::memcpy(a.bytes, "hello", kText + 1);
        std::memcpy(a.bytes + kWideAt, u"Hello", 2 * (kText + 1));
        std::memcpy(b.bytes + kWideAt, u"hello", 2 * (kText + 1));
        // Bytes 6 to 63 follow the narrow text and its terminator; the wide text takes 128 to 139,
        // which leaves 140 to 191 to the writer. The operands themselves are not written while the
        // variants read them.
        for (std::size_t i = kText + 1; i < 64; ++i) free_bytes.push_back(i);
        for (std::size_t i = kWideAt + 2 * (kText + 1); i < kWideAt + 64; ++i) free_bytes.push_back(i);
    }
    const char* ta = reinterpret_cast<const char*>(a.bytes);
    const char16_t* wa = reinterpret_cast<const char16_t*>(a.bytes + kWideAt);
    const char16_t* wb = reinterpret_cast<const char16_t*>(b.bytes + kWideAt);

    std::atomic<bool> stop {false};
    // The values written have their top bit set, so they are neither zero nor ASCII. A variant
    // that let them influence its result would miss a terminator or a match.
    std::thread writer([&] {
        // Relaxed order is enough: the flag only ends the loop and publishes no other data, and
        // join synchronises with the thread's end.
        for (unsigned round = 0; !stop.load(std::memory_order_relaxed); ++round)
            for (Arena* arena : {&a, &b, &out})
                for (std::size_t i : free_bytes) arena->bytes[i] = static_cast<u8>(0x80 | (round + i));
    });
    // Failures are counted instead of asserted at once. An assertion would return while the writer
    // is still joinable, and destroying a joinable std::thread terminates the program.
    int wrong = 0;
    for (int it = 0; it < 3000; ++it) {
        bool ok = true;
        // The expected results follow from the texts: "Hello" sorts before "hello" because u'H' is
        // below u'h', and they are equal once folded. The needle "lox" matches the final "lo" and
        // then meets the terminator, so a variant that looked past it would depend on the writer's
        // bytes.
        if (p == "fast_strlen") ok = reinterpret_cast<strlen_fn>(v.fn)(ta) == kText;
        else if (p == "fast_wcslen") ok = reinterpret_cast<wcslen_fn>(v.fn)(wa) == kText;
        else if (p == "fast_strstr")
            ok = reinterpret_cast<strstr_fn>(v.fn)(ta, "llo") == ta + 2 &&
                 reinterpret_cast<strstr_fn>(v.fn)(ta, "lox") == nullptr;
        else if (p == "fast_wcschr") ok = reinterpret_cast<wcschr_fn>(v.fn)(wa, u'z') == nullptr;
        else if (p == "fast_wcscmp") ok = reinterpret_cast<wcscmp_fn>(v.fn)(wa, wb) < 0;
        else if (p == "fast_wcsicmp") ok = reinterpret_cast<wcscmp_fn>(v.fn)(wa, wb) == 0;
        else if (p == "fast_wmemcmp") ok = reinterpret_cast<wmemcmp_fn>(v.fn)(wa, wb, kText) < 0;
        else if (p == "fast_wpos" || p == "fast_wpos_ci")
            ok = reinterpret_cast<wpos_fn>(v.fn)(u"llo", 3, wa, kText, 0) == 2;
        else if (p == "fast_wstarts_with_ci") ok = reinterpret_cast<wstarts_fn>(v.fn)(wa, u"hELLO");
        else if (p == "fast_memcpy" || p == "fast_memmove") {
            reinterpret_cast<memcpy_fn>(v.fn)(out.bytes + kBlockAt, a.bytes + kBlockAt, kBlock);
            ok = std::memcmp(out.bytes + kBlockAt, a.bytes + kBlockAt, kBlock) == 0;
        } else if (p == "fast_memset") {
            reinterpret_cast<memset_fn>(v.fn)(out.bytes + kBlockAt, 0x11, kBlock);
            // Looks at the two ends of the fill only; the bytes right after it belong to the
            // writer and cannot be checked for stray writes.
            ok = out.bytes[kBlockAt] == 0x11 && out.bytes[kBlockAt + kBlock - 1] == 0x11;
        } else if (p == "fast_memcmp") {
            ok = reinterpret_cast<memcmp_fn>(v.fn)(a.bytes + kBlockAt, b.bytes + kBlockAt, kBlock) == 0;
        } else {
            ADD_FAILURE() << "no neighbour check for " << p;
            // Leaves the loop, not the function, so the writer is still stopped and joined.
            break;
        }
        wrong += ok ? 0 : 1;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(All, FastVariant, ::testing::ValuesIn(fast_variants().begin(), fast_variants().end()),
                         [](const ::testing::TestParamInfo<TFastVariant>& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores; primitive plus variant gives names such as
                             // fast_strlen_base.
                             return std::string(info.param.primitive) + "_" + std::string(info.param.name);
                         });

// ---- dispatch ----

TEST(FastDispatch, ForcedFeatureWordsSelectVariants) {
    // A feature word made up for the test and the name of the variant it should lead to. Nothing
    // is executed, so variants this processor cannot run are covered too.
    struct Case {
        const char* primitive;
        std::uint64_t features;
        const char* variant;
    };
    const std::uint64_t sse = kCpuSse | kCpuSse2;
    // Having a feature does not always mean using it: fast_memcpy with kCpuAvx and kCpuAvx2 stays
    // at sse_unaligned until kCpuFastAvx is set, fast_memset keeps sse2 even with that bit, and
    // fast_wmemcmp stays at base with every bit set.
    const Case cases[] = {
#if defined(__x86_64__)
        {"fast_strlen", 0, "base"},
        {"fast_strlen", sse | kCpuSse42, "sse42"},
        {"fast_strlen", sse | kCpuSse42 | kCpuAvx2, "avx2"},
        {"fast_wcslen", sse | kCpuAvx2, "avx2"},
        {"fast_strstr", sse, "sse2"},
        {"fast_strstr", 0, "base"},
        {"fast_strstr", sse | kCpuSse42, "sse42"},
        {"fast_strstr", sse | kCpuSse42 | kCpuAvx2, "avx2"},
        {"fast_strstr", sse | kCpuSse42 | kCpuAvx2 | kCpuAvx512 | kCpuAvx512Bw, "avx512bw"},
        {"fast_wcschr", sse | kCpuAvx2, "base"},
        {"fast_wcsicmp", sse | kCpuSse42, "sse42"},
        {"fast_wpos", sse, "sse2"},
        {"fast_wpos_ci", sse | kCpuSse42, "sse42"},
        {"fast_wpos_ci", sse | kCpuSse42 | kCpuAvx2, "avx2"},
        {"fast_wmemcmp", ~std::uint64_t{0}, "base"},
        {"fast_memcpy", sse, "sse2"},
        {"fast_memcpy", sse | kCpuSsse3, "ssse3"},
        {"fast_memcpy", sse | kCpuSsse3 | kCpuFastUnalignedSse, "sse_unaligned"},
        {"fast_memcpy", sse | kCpuAvx | kCpuAvx2 | kCpuFastUnalignedSse, "sse_unaligned"},
        {"fast_memcpy", sse | kCpuAvx | kCpuFastAvx | kCpuFastUnalignedSse, "avx"},
        {"fast_memcpy", sse | kCpuAvx512 | kCpuFastAvx, "avx512f"},
        {"fast_memmove", sse | kCpuAvx512 | kCpuAvx512Bw, "avx512bw"},
        {"fast_memset", sse | kCpuFastAvx | kCpuAvx2, "sse2"},
        {"fast_memset", sse | kCpuAvx512, "avx512f"},
        {"fast_memcmp", sse | kCpuAvx2, "avx2"},
        {"fast_memcmp", sse | kCpuAvx2 | kCpuAvx512 | kCpuAvx512Bw, "avx512bw"},
#else
        {"fast_strlen", ~std::uint64_t{0}, "base"},
        {"fast_memcpy", ~std::uint64_t{0}, "base"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.primitive) + " with 0x" + std::to_string(c.features));
        const TFastVariant* v = fast_select(c.primitive, c.features);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->name, c.variant);
    }
}

TEST(FastDispatch, FirstCallsRacingOnThreadsResolveToTheSelectedVariant) {
    constexpr int kThreads = 8;
    // Holds each thread until all eight have prepared their data, so that their calls start close
    // together.
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char text[64];
            std::memset(text, 'a' + t, sizeof text);
            // Gives each thread its own length, 40 to 47, so a result that leaked from another
            // thread would be noticed.
            text[40 + t] = 0;
            char16_t wide[] = u"Seconds";
            u8 block[300];
            start.arrive_and_wait();
            if (fast_strlen(text) != static_cast<std::size_t>(40 + t)) ++wrong;
            if (fast_wcslen(wide) != 7 || !fast_wstarts_with_ci(wide, u"second")) ++wrong;
            fast_memset(block, t, sizeof block);
            // Comparing the block with itself shifted by one shows that all 300 bytes are equal;
            // the check of the last byte then fixes their value as t.
            if (fast_memcmp(block, block + 1, 299) != 0 || block[299] != t) ++wrong;
            u8 copy[300];
            if (fast_memcpy(copy, block, 300) != copy || fast_memcmp(copy, block, 300) != 0) ++wrong;
        });
    }
    // The threads use start and wrong by reference, so they must have ended before the count is
    // read and those objects go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const char* p : {"fast_strlen", "fast_wcslen", "fast_wstarts_with_ci", "fast_memset", "fast_memcmp",
                          "fast_memcpy"}) {
        SCOPED_TRACE(p);
        ASSERT_NE(fast_current(p), nullptr);
        // Compares table entries by address: after the calls, the variant in use must be the one
        // that the real feature word selects.
        EXPECT_EQ(fast_current(p), fast_select(p, cpu_features()));
    }
}

// ---- the contracts at the entry points ----

TEST(FastRuntime, WideTextToInteger) {
    struct Case {
        const char16_t* text;
        int base;
        std::int64_t value;
        int end;  // units consumed
        const char* why;
    };
    // The end position is tested along with the value, since the two can part: on overflow the
    // value is clamped but all digits are consumed, and with no digits the end returns to the
    // start, even past white space and a sign. "$ff" gives 15 * 16 + 15 = 255, and "zz" gives 35 *
    // 36 + 35 = 1295.
    const Case cases32[] = {
        {u"  -12", 10, -12, 5, "white space and sign"},
        {u"2147483648", 10, 2147483647, 10, "overflow clamps to the positive limit"},
        {u"-2147483648", 10, -2147483648LL, 11, "the negative limit itself"},
        {u"-2147483649", 10, -2147483648LL, 11, "negative overflow, every digit consumed"},
        {u"0x1A", 0, 26, 4, "0x prefix in base 0"},
        {u"$ff", 16, 255, 3, "$ prefix in base 16"},
        {u"017", 0, 15, 3, "leading 0 means octal in base 0"},
        {u"19", 8, 1, 1, "9 is no octal digit"},
        {u"a", 10, 0, 0, "no digit: end stays at the start"},
        {u"  +", 10, 0, 0, "sign without digits: end stays at the start"},
        {u"\u3000\u00A07", 10, 7, 3, "Unicode white space"},
        {u"0x", 16, 0, 1, "a prefix without hex digits reads the 0"},
        {u"zz", 36, 1295, 2, "base 36"},
        {u"12", 1, 0, 0, "base outside 2..36"},
    };
    for (const auto& c : cases32) {
        SCOPED_TRACE(c.why);
        const char16_t* end = nullptr;
        EXPECT_EQ(fast_wcstol(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
    // The same rules with wider limits: -123456789012 would be clamped by the 32-bit form and
    // comes back whole here.
    const Case cases64[] = {
        {u"-9223372036854775808", 10, INT64_MIN, 20, "the smallest 64-bit value"},
        {u"-123456789012", 10, -123456789012LL, 13, "beyond 32 bits"},
        {u"9223372036854775808", 10, INT64_MAX, 19, "64-bit overflow"},
    };
    for (const auto& c : cases64) {
        SCOPED_TRACE(c.why);
        const char16_t* end = nullptr;
        EXPECT_EQ(fast_wcstoll(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
    // A null text gives 0 and leaves the caller's end pointer alone. The check reads the unit's
    // bytes as narrow text, which on a little-endian machine is an x followed by a zero.
    const char16_t* untouched = u"x";
    EXPECT_EQ(fast_wcstol(nullptr, &untouched, 10), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(untouched), "x");
    EXPECT_EQ(fast_wcstol(u"42", nullptr, 10), 42);
}

TEST(FastRuntime, StringContracts) {
    const char hay[] = "abc";
    EXPECT_EQ(fast_strstr(hay, ""), hay);
    EXPECT_EQ(fast_strstr(nullptr, "a"), nullptr);
    EXPECT_EQ(fast_strstr(hay, nullptr), nullptr);
    EXPECT_EQ(fast_strlen(""), 0u);
    EXPECT_EQ(fast_wcslen(nullptr), 0u);
    // The two units share their low byte, so the searches below succeed only on whole units; from
    // t + 1 on, 0x0001 no longer occurs.
    const char16_t t[] = {0x0001, 0x0101, 0};
    EXPECT_EQ(fast_wcschr(t, 0x0101), t + 1);
    EXPECT_EQ(fast_wcschr(t + 1, 0x0001), nullptr);
    EXPECT_EQ(fast_wcschr(t, 0), t + 2);
    EXPECT_EQ(fast_wcschr(nullptr, u'a'), nullptr);
    EXPECT_LT(fast_wcscmp(nullptr, u"x"), 0);
    // A null text compares as an empty one, so the result is 0 - 0x78 = -120.
    EXPECT_EQ(fast_wcscmp(nullptr, u"x"), -u'x');
    EXPECT_EQ(fast_wcscmp(u"x", nullptr), u'x');
    EXPECT_EQ(fast_wcscmp(nullptr, u""), 0);
    EXPECT_EQ(fast_wcscmp(u"\uFFFF", u"\u0001"), 0xFFFE);  // units are unsigned
    // The difference is that of the folded units, u'C' - u'D' = -1.
    EXPECT_EQ(fast_wcsicmp(u"abc", u"ABD"), 0x43 - 0x44);
    EXPECT_NE(fast_wcsicmp(u"\u00E9", u"\u00C9"), 0);  // no folding outside ASCII
    EXPECT_EQ(fast_wcsicmp(u"Hello", u"hELLO"), 0);
    // The count decides, not the embedded zero: the third units, b and c, are compared and give
    // -1.
    EXPECT_EQ(fast_wmemcmp(u"a\0b", u"a\0c", 3), -1);
    EXPECT_EQ(fast_wmemcmp(u"a", u"b", 0), 0);
    // Positions count from 1 and 0 means no match: in "yellow" the "lo" starts at 4. Starting at 5
    // is past it, and a start of 0 or an empty needle also gives 0.
    EXPECT_EQ(fast_wpos(u"lo", u"yellow", 1), 4);
    EXPECT_EQ(fast_wpos(u"lo", u"yellow", 5), 0);
    EXPECT_EQ(fast_wpos(u"lo", u"yellow", 0), 0);
    EXPECT_EQ(fast_wpos(u"", u"yellow", 1), 0);
    EXPECT_EQ(fast_wpos(u"yellows", u"yellow", 1), 0);
    EXPECT_EQ(fast_wpos(u"w", u"yellow", 6), 6);
    EXPECT_EQ(fast_wpos_ci(u"LO", u"yelLow", 1), 4);
    EXPECT_FALSE(fast_wstarts_with_ci(u"milliseconds", u"second"));
    EXPECT_TRUE(fast_wstarts_with_ci(u"Seconds", u"second"));
    // An empty prefix fits any actual text, but a null text or a null prefix gives false.
    EXPECT_TRUE(fast_wstarts_with_ci(u"x", u""));
    EXPECT_FALSE(fast_wstarts_with_ci(nullptr, u""));
    EXPECT_FALSE(fast_wstarts_with_ci(u"x", nullptr));
}

TEST(FastRuntime, BlockContracts) {
    GuardedPages g;
    // The addresses lie in an inaccessible page, so a count of 0 must return the destination
    // without reading or writing anything there.
    EXPECT_EQ(fast_memcpy(g.guard(), g.guard(), 0), g.guard());
    EXPECT_EQ(fast_memmove(g.guard(), g.guard(), 0), g.guard());
    EXPECT_EQ(fast_memset(g.guard(), 0, 0), g.guard());
    EXPECT_EQ(fast_memcmp(g.guard(), g.guard(), 0), 0);

    u8 buf[128];
    for (int i = 0; i < 128; ++i) buf[i] = static_cast<u8>(i);
    // Overlapping upward move: copying bytes in ascending order would spread buf[0] over the
    // block. Afterwards buf[1] to buf[100] hold 0 to 99, and buf[101] keeps its 101.
    fast_memmove(buf + 1, buf, 100);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[100], 99);
    EXPECT_EQ(buf[101], 101);
    // The move back down restores 0 to 99 at the front, this time with the destination below the
    // source.
    fast_memmove(buf, buf + 1, 100);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[99], 99);

    // Sizes around 16, 64 and 128, each with the difference in its last byte. Bytes count as
    // unsigned, so 0x01 - 0xFF is -254, not the 2 that signed bytes would give.
    for (std::size_t n : {1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000}) {
        std::vector<u8> a(n, 0x42), b(n, 0x42);
        a[n - 1] = 0x01;
        b[n - 1] = 0xFF;
        EXPECT_EQ(fast_memcmp(a.data(), b.data(), n), -254) << n;
        EXPECT_EQ(fast_memcmp(b.data(), a.data(), n), 254) << n;
    }
    for (std::size_t n = 0; n <= 40; ++n) {
        u8 block[64];
        std::memset(block, 0xAA, sizeof block);
        // Only the low 8 bits of 0x1FF are used, giving 0xFF. The fill starts at byte 8 and ends
        // at 48 at most, so untouched bytes remain on both sides to be checked.
        fast_memset(block + 8, 0x1FF, n);
        for (std::size_t i = 0; i < sizeof block; ++i)
            ASSERT_EQ(block[i], (i >= 8 && i < 8 + n) ? 0xFF : 0xAA) << "count " << n << " byte " << i;
    }
}

TEST(FastRuntime, NontemporalThresholdIsHalfTheLevel3Cache) {
    fast_runtime_init();
    // The argument is in KB and the result in bytes: 8192 KB is 8388608 bytes, and half of that is
    // 4194304. An unknown size of 0 gives 0.
    EXPECT_EQ(compute_nontemporal_threshold(8192), 4194304u);
    EXPECT_EQ(compute_nontemporal_threshold(0), 0u);
    EXPECT_EQ(nontemporal_threshold(), compute_nontemporal_threshold(cpu_info().l3_kb));
    {
        TScopedNontemporalThreshold scoped(4194304);
        // A copy past the threshold (non-temporal) and one below it agree.
        std::vector<u8> src(4 * 1024 * 1024 + 128), dst(src.size());
        // i * 31 alone repeats every 256 bytes; adding i >> 12 makes neighbouring 4096-byte
        // stretches differ, so a stretch copied to the wrong place is noticed.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 31 + (i >> 12));
        // Copies 4 MiB plus 125 bytes, just above the threshold set here, with source and
        // destination misaligned by different amounts.
        fast_memcpy(dst.data() + 1, src.data() + 3, src.size() - 3);
        EXPECT_EQ(0, std::memcmp(dst.data() + 1, src.data() + 3, src.size() - 3));
        fast_memcpy(dst.data(), src.data(), 1 << 20);
        EXPECT_EQ(0, std::memcmp(dst.data(), src.data(), 1 << 20));
    }
    // The scoped value must be gone again, or later tests would run with it.
    EXPECT_EQ(nontemporal_threshold(), compute_nontemporal_threshold(cpu_info().l3_kb));
}

}  // namespace
}  // namespace orvid::base
