#include <gtest/gtest.h>

#include <string>

#include "base/stream_helper.h"
#include "base/var_rec_stream.h"

using namespace orvid::base;

namespace {

TVarRec text_rec(VarKind k, std::string s) { return TVarRec::text(k, std::move(s)); }
TVarRec num_rec(VarKind k, int64_t v) {
    TVarRec r;
    r.kind = k;
    r.i = v;
    return r;
}

TVarRec round_trip(const TVarRec& v) {
    TMemoryStream s;
    varrec_write(s, v);
    s.set_position(0);
    TVarRec back;
    varrec_read(s, back);
    EXPECT_EQ(s.position(), s.size()) << "the reader consumes exactly what was written";
    return back;
}

}  // namespace

TEST(VarRecText, Descriptions) {
    struct Case { TVarRec v; std::string text; };
    const Case cases[] = {
        {TVarRec(-5), "Integer = -5"},
        {TVarRec(true), "Boolean = -1"},
        {TVarRec(false), "Boolean = 0"},
        {TVarRec('A'), "Ansichar = \"A\" (#$41)"},
        {num_rec(VarKind::Char, 0xE9), "Ansichar = \"\xC3\xA9\" (#$E9)"},
        {TVarRec(1.5), "Extended = 1.5"},
        {TVarRec(1e20), "Extended = 1E20"},
        {TVarRec(-2.5e-10), "Extended = -2.5E-10"},
        {TVarRec(0.00001), "Extended = 0.00001"},
        {TVarRec(1.0 / 3), "Extended = 0.333333333333333"},
        {text_rec(VarKind::ShortString, "hi"), "ShortString = \"hi\""},
        {TVarRec::pointer(1), "Pointer = $" + std::string(31, '0') + "1"},
        {text_rec(VarKind::PChar, "p"), "PAnsichar = \"p\""},
        {TVarRec::object(0xABC), "Tobject = $" + std::string(29, '0') + "ABC"},
        {TVarRec::class_ref(0x10), "TClass = $" + std::string(30, '0') + "10"},
        {TVarRec(u'\u00E9'), "Widechar = \"\xC3\xA9\" (#$00E9)"},
        {text_rec(VarKind::PWideChar, "w"), "PWidechar = \"w\""},
        {text_rec(VarKind::AnsiString, "a"), "Ansistring = \"a\""},
        {TVarRec::currency(15000), "Currency = 1.5"},
        {TVarRec::currency(-1), "Currency = -0.0001"},
        {TVarRec::currency(30000), "Currency = 3"},
        {text_rec(VarKind::Variant, "42"), "Variant = 42"},
        {TVarRec::interface_ref(UINT64_MAX), "Interface = $" + std::string(16, '0') + std::string(16, 'F')},
        {text_rec(VarKind::WideString, "\xC3\xA9"), "Widestring = \"\xC3\xA9\""},
        {text_rec(VarKind::UnicodeString, "\xC3\xA9"), "Widestring = \"\xC3\xA9\""},
        {TVarRec::int64(-(int64_t{1} << 40)), "Int64 = -1099511627776"},
        {num_rec(static_cast<VarKind>(42), 255), "unknow type (42) data = $" + std::string(30, '0') + "FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(varrec_to_text(c.v), c.text);
    }
}

TEST(VarRecStream, RoundTripEveryKind) {
    const TVarRec values[] = {
        TVarRec(-1),
        TVarRec(INT32_MIN),
        TVarRec(true),
        TVarRec('z'),
        TVarRec(-3.25),
        text_rec(VarKind::ShortString, std::string(255, 's')),
        TVarRec::pointer(0xDEADBEEFCAFEull),
        text_rec(VarKind::PChar, "pchar"),
        TVarRec::object(7),
        TVarRec::class_ref(8),
        TVarRec(u'\u20AC'),
        text_rec(VarKind::PWideChar, "\xF0\x9F\x98\x80"),
        text_rec(VarKind::AnsiString, std::string("a\0b", 3)),
        TVarRec::currency(-123456789),
        text_rec(VarKind::Variant, "text form"),
        TVarRec::interface_ref(14),
        text_rec(VarKind::WideString, "wide"),
        TVarRec::int64(INT64_MIN),
        text_rec(VarKind::UnicodeString, std::string(300, 'u')),
        num_rec(static_cast<VarKind>(99), 0),
    };
    for (const auto& v : values) {
        SCOPED_TRACE(varrec_to_text(v).substr(0, 40));
        EXPECT_EQ(round_trip(v), v);
    }
}

TEST(VarRecStream, StreamFormBytes) {
    TMemoryStream s;
    varrec_write(s, TVarRec(-1));
    EXPECT_EQ(s.bytes(), (TBytes{0x00, 0xFF})) << "kind 0 then the signed varint of -1";
    TMemoryStream e;
    varrec_write(e, text_rec(VarKind::PChar, ""));
    EXPECT_EQ(e.bytes(), (TBytes{0x06, 0x80})) << "an empty text is the length 0";
    TMemoryStream d;
    varrec_write(d, TVarRec(1.0));
    EXPECT_EQ(d.bytes(), (TBytes{0x03, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})) << "little-endian double";
    TMemoryStream w;
    varrec_write(w, TVarRec(u'\u00E9'));
    EXPECT_EQ(w.bytes(), (TBytes{0x09, 0xE9, 0x00}));
}

TEST(VarRecStream, ListReadBackAndReleased) {
    TVarRecArray list{TVarRec(3), TVarRec("x"), TVarRec(2.5)};
    TMemoryStream s;
    for (const auto& v : list) varrec_write(s, v);
    s.set_position(0);
    TVarRecArray back(3);
    for (auto& v : back) varrec_read(s, v);
    EXPECT_EQ(back, list);
    back.clear();  // the values own their contents
    EXPECT_TRUE(back.empty());
}

TEST(VarRecStream, ShortOrHostileInputRaises) {
    struct Case { TBytes bytes; const char* why; };
    const Case cases[] = {
        {TBytes{}, "no kind byte"},
        {TBytes{0x03, 1, 2, 3}, "double cut short"},
        {TBytes{0x10, 1}, "Int64 cut short"},
        {TBytes{0x05}, "pointer value missing"},
        {TBytes{0x09, 1}, "half a UTF-16 unit"},
        {TBytes{0x01}, "boolean missing"},
        {TBytes{0x00}, "integer missing"},
        {TBytes{0x00, 0x09, 0, 0, 0, 0}, "integer beyond 32 bits"},
        {TBytes{0x11, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}, "length far beyond the stream"},
        {TBytes{0x0B, 0x43, 'a', 'b'}, "string cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStream s(c.bytes);
        TVarRec v;
        EXPECT_THROW(varrec_read(s, v), EReadError);
    }
}

TEST(VarRecStream, ShortStringsLongerThan255AreRefused) {
    TMemoryStream s;
    EXPECT_THROW(varrec_write(s, text_rec(VarKind::ShortString, std::string(256, 'x'))), EWriteError);
    EXPECT_EQ(s.size(), 0) << "nothing half-written";

    TMemoryStream r;
    const uint8_t kind = 4;
    r.write(&kind, 1);
    write_rawstring(r, std::string(256, 'x'));
    r.set_position(0);
    TVarRec v;
    EXPECT_THROW(varrec_read(r, v), EReadError);
}
