/*
 * Checks base64, hex, object identifier, form-URL and source-dump conversions in two ways. Fixed
 * tables pin down exact output and the edge cases of malformed input, where both the returned flag
 * and the bytes decoded so far count. The peer tests then run a Python script, read its
 * tab-separated rows through python_rows, and compare this library's results with Python's field
 * by field. Those tests need an interpreter at /usr/bin/python3 and use fixed seeds, so a failing
 * row can be reproduced. Binary or blank-carrying fields travel as hex, which means the peer tests
 * also depend on hex_to_bytes through unhex.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "support/temp_dir.h"

using namespace orvid::base;

namespace {

// The length comes from the view, so a std::string holding a zero byte is copied whole, while a
// plain literal ends at its first NUL.
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }

// A failed decode marks the test as failed but does not stop it; the caller goes on with whatever
// was decoded.
TBytes unhex(const std::string& h) {
    TBytes out;
    EXPECT_TRUE(hex_to_bytes(h, out)) << h;
    return out;
}

std::string str(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Runs a Python script and returns its output split into lines of
// tab-separated fields.
std::vector<std::vector<std::string>> python_rows(const std::string& script) {
    std::string out;
    // The script is passed as one argument with no shell in between, so its quotes and line breaks
    // need no escaping.
    const int rc = orvid::test::run_capture({"/usr/bin/python3", "-c", script}, &out);
    // ASSERT_* would not compile here because it needs a function returning void. After a failed
    // run the callers stop at their own ASSERT on the row count.
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Splits by hand so that empty fields survive, including one after a final tab: "a\t\tb"
        // gives "a", "", "b". Empty input data makes several columns empty, and dropping them
        // would shift the later ones.
        for (;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

}  // namespace

TEST(Base64, EncodingCases) {
    struct Case { TBytes data; bool url; const char* text; };
    // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the
    // alphabets differ, giving "-_8=" with the URL flag and "+/8=" without it.
    const Case cases[] = {
        {B(""), false, ""},
        {B("A"), false, "QQ=="},
        {B("AB"), false, "QUI="},
        {B("ABC"), false, "QUJD"},
        {TBytes{0xFB, 0xFF}, true, "-_8="},
        {TBytes{0xFB, 0xFF}, false, "+/8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.data, c.url), c.text);
        std::string t;
        // The encoders that fill an output argument return the number of characters written,
        // padding included.
        EXPECT_EQ(base64_encode_ansi(c.data, t, c.url), static_cast<int64_t>(strlen(c.text)));
        EXPECT_EQ(t, c.text);
        TBytes tb;
        EXPECT_EQ(base64_encode_buffer_bytes(c.data.data(), static_cast<int64_t>(c.data.size()), tb, c.url),
                  static_cast<int64_t>(strlen(c.text)));
        EXPECT_EQ(str(tb), c.text);
    }
    TBytes b64;
    // The two UTF-8 bytes of U+00E9 are encoded as they stand: C3 A9 becomes "w6k=".
    EXPECT_EQ(base64_encode_text("\xC3\xA9", b64), 4);
    EXPECT_EQ(str(b64), "w6k=");
}

TEST(Base64, LenientDecodingCases) {
    // ok_a is the result expected from base64_decode_bytes and ok_b the one from base64_decode.
    // The field bytes is a C string, so a row cannot expect a zero byte in the output.
    struct Case { std::string text; const char* bytes; bool ok_a; bool ok_b; const char* why; };
    // Blanks are skipped, and the first other character outside the alphabet stops decoding. The
    // result is true if that stop is the last character or is followed by a pad or NUL. So "QQ==x"
    // passes, because the second "=" follows the stop, while "QQ=\r\n" fails on the carriage
    // return. An unfinished group still yields its whole bytes: "QUJ" holds 18 bits and gives
    // "AB".
    const Case cases[] = {
        {"QUJD QUJD", "ABCABC", true, true, "blank between groups"},
        {"QUJD\r\n", "ABC", true, true, "trailing line break"},
        {"QQ", "A", true, true, "missing padding"},
        {"QQ==", "A", true, true, "stop at the first pad, next is a pad"},
        {"QUI=", "AB", true, true, "stop at the end"},
        {"QUJD*", "ABC", true, true, "ended by the last character"},
        {"QUJD*x", "ABC", false, false, "characters after the stop"},
        {"QQ=x", "A", false, false, "single pad followed by more"},
        {"QQ==x", "A", true, true, "second pad follows the stop"},
        {"QQ=\r\n", "A", false, false, "single pad and a line break"},
        {"Q", "", true, true, "a lone symbol gives nothing"},
        {"QUJ*-", "AB", false, true, "dash after the stop: only the text forms accept it"},
        {"-_8=", "\xFB\xFF", true, true, "URL-safe alphabet"},
        {std::string("QQ=\0x", 5), "A", true, true, "NUL after the stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TBytes a, b;
        EXPECT_EQ(base64_decode_bytes(B(c.text), a), c.ok_a);
        // The output is compared even when the call returns false, since the bytes decoded before
        // the stop are part of the contract.
        EXPECT_EQ(str(a), c.bytes);
        EXPECT_EQ(base64_decode(c.text, b), c.ok_b);
        EXPECT_EQ(str(b), c.bytes);
    }
}

TEST(Base64, WideDecoderStopsAboveLatin1) {
    // U+0141 where the second group's third symbol is expected: only the
    // first group decodes, the interrupted group gives nothing.
    const std::u16string text = u"QUJDQU\u0141D";
    TBytes out;
    EXPECT_FALSE(base64_decode_wide(text.c_str(), static_cast<int64_t>(text.size()), out));
    EXPECT_EQ(str(out), "ABC");
    EXPECT_TRUE(base64_decode_wide(u"QUJD", 0, out)) << "len 0 reads up to the NUL";
    EXPECT_EQ(str(out), "ABC");
    // The UTF-8 form behaves as the UTF-16 one.
    EXPECT_FALSE(base64_decode("QUJDQU\xC5\x81" "D", out));
    EXPECT_EQ(str(out), "ABC");
    EXPECT_TRUE(base64_decode("QUJDQU\xC5\x81", out)) << "stop at the end of the UTF-16 text";
    // A bad character up to U+00FF still lets the open group give its whole bytes, so "QUI" yields
    // "AB". This differs from U+0141 above, which discards the open group.
    EXPECT_TRUE(base64_decode("QUI\xC3\xA9-", out)) << "U+00E9 is invalid, the dash after it accepted";
    EXPECT_EQ(str(out), "AB");
}

TEST(Hex, EncodingAndDecodingCases) {
    const TBytes data{0x00, 0x1F, 0xAB, 0xFF};
    EXPECT_EQ(bytes_to_hex(data), "001fabff");
    EXPECT_EQ(bytes_to_hex(data, true), "001FABFF");
    std::string t;
    // The return value counts input bytes, not hex digits: two bytes return 2 and write the four
    // characters "001F".
    EXPECT_EQ(bytes_to_hex_into(data, t, false), 4);
    EXPECT_EQ(buffer_to_hex_into(data.data(), 2, t, true), 2);
    EXPECT_EQ(t, "001F");

    struct Case { std::string text; const char* bytes; bool ok; const char* why; };
    // A lone digit fails, yet a dangling one after a full pair is dropped and accepted. The
    // literal before "42" is split because a \x escape takes in all hex digits that follow it.
    const Case cases[] = {
        {"4", "", false, "a single digit"},
        {" ", "", true, "a single blank"},
        {"", "", true, "empty"},
        {"41 42", "AB", true, "blank between pairs"},
        {"4 142", "AB", true, "blank inside a pair"},
        {"414", "A", true, "dangling digit dropped at the end"},
        {"41!", "A", true, "ended by the last character"},
        {"41!42", "A", false, "characters after the stop"},
        {"4a4A", "JJ", true, "either case"},
        {"41\xC5\x81", "A", true, "a character above U+00FF ends it as the last character"},
        {"41\xC5\x81" "42", "A", false, "and with more after it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts with stale bytes, so a decoder that appended, or left the output alone on empty
        // or failing input, would be caught.
        TBytes out{9, 9};
        EXPECT_EQ(hex_to_bytes(c.text, out), c.ok);
        EXPECT_EQ(str(out), c.bytes);
    }
}

TEST(Oid, Cases) {
    // The first byte packs two arcs as 40 * first + second, so 2A (42) is 1.2. Later arcs are base
    // 128 with the high bit marking continuation: 86 48 is 6 * 128 + 72 = 840.
    EXPECT_EQ(oid_to_text(unhex("2A864886F70D0205")), "1.2.840.113549.2.5");
    EXPECT_EQ(oid_to_text(unhex("2B0E03021A")), "1.3.14.3.2.26");
    // 86 has its continuation bit set but nothing follows it.
    EXPECT_EQ(oid_to_text(unhex("2A86")), "1.2") << "unfinished arc dropped";
    EXPECT_EQ(oid_to_text({}), "");
    EXPECT_EQ(text_to_oid(""), TBytes{});
    // A missing second arc counts as 0, giving 40 * 1 + 0 = 0x28.
    EXPECT_EQ(text_to_oid("1"), TBytes{0x28});
    EXPECT_EQ(text_to_oid("1.2.840.113549.2.5"), unhex("2A864886F70D0205"));
    EXPECT_EQ(text_to_oid("1.2 x.3"), unhex("2A")) << "stops at x";
    EXPECT_EQ(text_to_oid("1.3.0"), unhex("2B00")) << "arc 0 is one byte";
}

TEST(FormUrl, Cases) {
    EXPECT_EQ(url_encode_ansi(" "), "+");
    EXPECT_EQ(url_encode_ansi("~"), "%7e");
    EXPECT_EQ(url_encode_ansi("\xC3\xA9"), "%c3%a9");
    EXPECT_EQ(url_encode_ansi("aZ9-_.!"), "aZ9-_.%21");
    std::string utf8;
    // Counts the encoded size: three single characters, the blank being "+", plus two escapes of
    // three each make 9. The string argument receives the unescaped UTF-8 text.
    EXPECT_EQ(url_encoded_length("a b\xC3\xA9", utf8), 9);
    EXPECT_EQ(utf8, "a b\xC3\xA9");
    TBytes enc;
    EXPECT_EQ(url_encode_bytes(TBytes{0x00, 'a'}, enc), 4);
    EXPECT_EQ(str(enc), "%00a");

    EXPECT_EQ(url_decode("a+b%41"), "a bA");
    EXPECT_EQ(url_decode("%4a%4A"), "JJ");
    // Filled beforehand to show that the failing call on a null range also clears the output.
    std::string out = "x";
    EXPECT_FALSE(url_decode_range(nullptr, nullptr, out));
    EXPECT_EQ(out, "");
    // A "%" near the end of the range never reads past it: the bytes after
    // the range ("41") must not be used.
    const char buf[] = "ab%41";
    EXPECT_TRUE(url_decode_range(buf, buf + 3, out));
    EXPECT_EQ(out, "ab%");
    EXPECT_TRUE(url_decode_range(buf, buf + 4, out));
    EXPECT_EQ(out, "ab%4");
    EXPECT_EQ(url_decode("%C3%A9%FF"), "\xC3\xA9\xEF\xBF\xBD") << "invalid UTF-8 replaced";
}

TEST(SourceDump, Layout) {
    const uint8_t bytes[] = {0x01, 0x02, 0xFF};
    EXPECT_EQ(bytes_to_source_const("k", bytes, 3),
              "k: Array[0..3-1] of byte =   (\r\n    $01, $02, $FF\r\n  );");
    std::string t;
    dump_bytes(t, bytes, 0, 0, true);
    EXPECT_EQ(t, "  {\r\n    \r\n  };");
    uint8_t seventeen[17];
    // Each value equals its index, so the expected break between 0x0F and 0x10 shows that a row
    // holds exactly 16 items.
    for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<uint8_t>(i);
    dump_bytes(t, seventeen, 17, 16, true);
    EXPECT_NE(t.find("0x0F,\r\n    0x10\r\n  };"), std::string::npos) << t;
    EXPECT_NE(t.find("0x00, 0x01"), std::string::npos);
}

// Encodings of random data agree with Python's base64, binascii and
// urllib.parse (hex in lower case, "~" escaped as this encoder does).
TEST(EncodingPeers, RandomDataAgreesWithPython) {
    // The raw string leaves sequences such as \t for Python to interpret. The loop runs 40 short
    // lengths, covering each remainder modulo 3, and 60 random ones, hence 100 rows.
    const auto rows = python_rows(R"PY(
import base64, binascii, random, re, urllib.parse
r = random.Random(20261213)
for n in list(range(0, 40)) + [r.randrange(40, 3000) for _ in range(60)]:
    data = bytes(r.randrange(256) for _ in range(n))
    std = base64.b64encode(data).decode()
    url = base64.urlsafe_b64encode(data).decode()
    q = urllib.parse.quote_plus(data, safe='')
    q = re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), q).replace('~', '%7e')
    # A lenient form: either alphabet, padding dropped, blanks anywhere.
    t = (url if r.random() < 0.5 else std).rstrip('=')
    t = list(t)
    for _ in range(r.randrange(0, 6)):
        t.insert(r.randrange(len(t) + 1), r.choice(' \t\r\n'))
    lenient = ''.join(t)
    clean = re.sub(r'\s', '', lenient).translate(str.maketrans('-_', '+/'))
    peer = base64.b64decode(clean + '=' * (-len(clean) % 4), validate=True)
    print('\t'.join([data.hex(), std, url, binascii.hexlify(data).decode(), q,
                     lenient.encode().hex(), peer.hex()]))
)PY");
    ASSERT_EQ(rows.size(), 100u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 7u);
        const TBytes data = unhex(row[0]);
        // Shortened because a row can hold almost 6000 hex digits.
        SCOPED_TRACE(row[0].substr(0, 40));
        EXPECT_EQ(base64_encode(data), row[1]);
        EXPECT_EQ(base64_encode(data, true), row[2]);
        EXPECT_EQ(bytes_to_hex(data), row[3]);
        EXPECT_EQ(str(unhex(row[3])), str(data));
        TBytes upper_back;
        EXPECT_TRUE(hex_to_bytes(bytes_to_hex(data, true), upper_back));
        EXPECT_EQ(upper_back, data);
        EXPECT_EQ(url_encode_ansi(str(data)), row[4]);
        TBytes back;
        EXPECT_TRUE(base64_decode(row[1], back));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(base64_decode_bytes(B(row[2]), back));
        EXPECT_EQ(back, data);
        // Sent as hex because the inserted tabs and line breaks would otherwise split the row.
        const std::string lenient = str(unhex(row[5]));
        EXPECT_TRUE(base64_decode(lenient, back)) << lenient;
        EXPECT_EQ(bytes_to_hex(back), row[6]);
        EXPECT_EQ(back, data);
    }
}

TEST(EncodingPeers, FormUrlDecodingAgreesWithPython) {
    const auto rows = python_rows(R"PY(
import random, urllib.parse
r = random.Random(7)
pieces = ['a', 'Z', '9', '-', '_', '.', '~', '+', '/', '=', '&', '\u00e9', '\u20ac', '\U0001F600']
for _ in range(200):
    s = ''
    for _ in range(r.randrange(1, 30)):
        k = r.random()
        if k < 0.3:
            s += '%' + ''.join(r.choice('0123456789abcdefABCDEF') for _ in range(2))
        else:
            s += r.choice(pieces)
    if r.random() < 0.2:
        s += r.choice(['%', '%4', '%A'])  # incomplete escape at the end
    raw = urllib.parse.unquote_to_bytes(s.replace('+', ' '))
    text = urllib.parse.unquote_plus(s, errors='replace')
    print('\t'.join([s.encode().hex(), raw.hex(), text.encode().hex()]))
)PY");
    ASSERT_EQ(rows.size(), 200u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 3u);
        const std::string s = str(unhex(row[0]));
        SCOPED_TRACE(s);
        std::string raw;
        // The range form yields the raw bytes, whereas url_decode replaces invalid UTF-8, so each
        // is compared with its own Python column. An incomplete escape at the end stays as literal
        // text in both.
        EXPECT_TRUE(url_decode_range(s.data(), s.data() + s.size(), raw));
        EXPECT_EQ(bytes_to_hex(B(raw)), row[1]);
        EXPECT_EQ(bytes_to_hex(B(url_decode(s))), row[2]);
    }
}

TEST(EncodingPeers, OidAgreesWithPythonBer) {
    // The second arc stays below 40, so the first byte is at most 2 * 40 + 39 = 119 and needs no
    // continuation. Later arcs are below 2^62 and fit a signed 64-bit integer.
    const auto rows = python_rows(R"PY(
import random
r = random.Random(99)
def arc(v):
    out = [v & 0x7f]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7f))
        v >>= 7
    return bytes(reversed(out))
for _ in range(300):
    first = r.randrange(3)
    second = r.randrange(40)
    arcs = [r.randrange(1 << r.randrange(1, 63)) for _ in range(r.randrange(0, 8))]
    ber = bytes([first * 40 + second]) + b''.join(arc(a) for a in arcs)
    print('\t'.join(['.'.join(str(x) for x in [first, second] + arcs), ber.hex()]))
)PY");
    ASSERT_EQ(rows.size(), 300u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 2u);
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(oid_to_text(unhex(row[1])), row[0]);
        EXPECT_EQ(bytes_to_hex(text_to_oid(row[0])), row[1]);
    }
}
