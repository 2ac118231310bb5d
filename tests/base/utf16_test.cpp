#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/utf16.h"
#include "support/temp_dir.h"

using namespace orvid::base;

TEST(Utf16, KnownTexts) {
    struct Case { std::string utf8; std::u16string utf16; const char* why; };
    const Case cases[] = {
        {"", u"", "empty"},
        {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC", "one, two and three bytes"},
        {"\xF0\x9F\x98\x80", u"\U0001F600", "astral: a surrogate pair"},
        {"\xC0\xAF", u"\uFFFD\uFFFD", "overlong form: each byte replaced"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "encoded surrogate refused"},
        {"\xE2\x82", u"\uFFFD", "truncated sequence: one replacement"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "above U+10FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16_length(c.utf8), c.utf16.size());
    }
    EXPECT_EQ(utf16_to_utf8(u"\U0001F600x"), "\xF0\x9F\x98\x80x");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx")
        << "lone surrogate";
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

// Random mixes of valid text and stray bytes against Python's UTF-8 decoder
// with the "replace" handler (maximal ill-formed subparts) and its UTF-16LE
// encoder; the readable form of a name against the same decoder with each
// byte of an ill-formed part decoded by Python's cp1252 codec (U+FFFD where
// that code has no character), and the well-formed check against a strict
// decode.
TEST(Utf16, RandomBytesAgreeWithPython) {
    std::string out;
    const int rc = orvid::test::run_capture({"/usr/bin/python3", "-c", R"PY(
import codecs, random
def legacy(e):
    out = ''
    for x in e.object[e.start:e.end]:
        try:
            out += bytes([x]).decode('cp1252')
        except UnicodeDecodeError:
            out += '\ufffd'
    return out, e.end
codecs.register_error('legacy', legacy)
r = random.Random(3)
chunks = ['a', '\u00e9', '\u20ac', '\U0001F600', '\uFFFF']
for _ in range(400):
    b = b''
    for _ in range(r.randrange(0, 12)):
        if r.random() < 0.6:
            b += r.choice(chunks).encode()
        else:
            b += bytes([r.randrange(256)])
    s = b.decode('utf-8', 'replace')
    try:
        b.decode('utf-8')
        ok = 1
    except UnicodeDecodeError:
        ok = 0
    print(b.hex() or '-', s.encode('utf-16-le').hex() or '-', s.encode().hex() or '-',
          b.decode('utf-8', 'legacy').encode().hex() or '-', ok)
)PY"}, &out);
    ASSERT_EQ(rc, 0);
    auto unhex = [](const std::string& h) {
        std::string s;
        if (h == "-") return s;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return s;
    };
    std::istringstream in(out);
    std::string a, b, c, d;
    int ok = 0, rows = 0, ill = 0;
    while (in >> a >> b >> c >> d >> ok) {
        const std::string bytes = unhex(a), le = unhex(b), clean = unhex(c), readable = unhex(d);
        SCOPED_TRACE(a);
        std::u16string want;
        for (size_t i = 0; i + 1 < le.size(); i += 2)
            want.push_back(static_cast<char16_t>(static_cast<uint8_t>(le[i]) |
                                                 (static_cast<uint8_t>(le[i + 1]) << 8)));
        EXPECT_EQ(utf8_to_utf16(bytes), want);
        EXPECT_EQ(utf16_length(bytes), want.size());
        EXPECT_EQ(utf8_sanitize(bytes), clean);
        EXPECT_EQ(utf16_to_utf8(want), clean);
        EXPECT_EQ(is_utf8(bytes), ok == 1);
        EXPECT_EQ(utf8_from_legacy_bytes(bytes), readable);
        ill += ok == 0;
        ++rows;
    }
    EXPECT_EQ(rows, 400);
    EXPECT_GT(ill, 100) << "the mix holds names that are no UTF-8";
}
