// The DER/PEM reader against structures written and listed by openssl.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/asn1.h"
#include "peer.h"
#include "support/temp_dir.h"

using orvid::crypto::BigInt;
using orvid::crypto::EASN1IndexError;
using orvid::crypto::parse_pem;
using orvid::crypto::TASN1BaseValue;
using orvid::crypto::TASN1Sequence;
using orvid::crypto::TBytes;
using orvid::test::read_file;
using orvid::test::run_capture;
using orvid::test::TempDir;
using orvid::test::write_file;
using namespace orvid::crypto::testing;

namespace {

// "depth tag content-length" of every value, in document order.
void walk(const TASN1BaseValue& v, int depth, std::vector<std::string>& out) {
    out.push_back(std::to_string(depth) + " " + std::to_string(v.Tag()) + " " + std::to_string(v.Data().size()));
    if (const auto* s = dynamic_cast<const TASN1Sequence*>(&v))
        for (int i = 0; i < s->Count(); ++i) walk(*s->GetValues(i), depth + 1, out);
}

// The same list from "openssl asn1parse" output.
std::vector<std::string> asn1parse_list(const std::string& out) {
    static const std::map<std::string, int> tags = {
        {"BOOLEAN", 1},         {"INTEGER", 2},          {"BIT STRING", 3}, {"OCTET STRING", 4},
        {"NULL", 5},            {"OBJECT", 6},           {"UTF8STRING", 12}, {"PRINTABLESTRING", 19},
        {"T61STRING", 20},      {"IA5STRING", 22},       {"BMPSTRING", 30}, {"SEQUENCE", 48},
        {"SET", 49}};
    std::vector<std::string> list;
    const std::regex line_re(R"(^\s*\d+:d=(\d+)\s+hl=\d+\s+l=\s*(\d+)\s+(?:prim|cons):\s+([A-Z0-9 ]*[A-Z0-9]))");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, line_re)) continue;
        std::string name = m[3].str();
        auto it = tags.find(name);
        EXPECT_NE(it, tags.end()) << line;
        if (it == tags.end()) continue;
        list.push_back(m[1].str() + " " + std::to_string(it->second) + " " + m[2].str());
    }
    return list;
}

TBytes der_of(std::initializer_list<int> bytes) {
    TBytes b;
    for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
    return b;
}

}  // namespace

// A structure with every accepted type, long-form lengths and a SET, written
// by openssl: the tree read here lists the same values as openssl's parser,
// from PEM and from bare base64.
TEST(ASN1Peer, TreeMatchesOpensslAsn1parse) {
    TempDir d;
    std::string big(600, 'A');
    write_file(d.file("gen.cnf"),
               "asn1=SEQUENCE:top\n[top]\n"
               "a=INTEGER:0x0100\nb=BOOLEAN:TRUE\nc=UTF8String:h\xC3\xA9llo\nd=PRINTABLESTRING:abc\n"
               "e=IA5STRING:x@y\nf=BMPSTRING:hi\ng=OID:2.16.840.1.101.3.4.2.1\nh=NULL\n"
               "i=FORMAT:HEX,OCTETSTRING:" + std::string(600, 'A') + "\n"
               "j=SET:inner\nk=FORMAT:HEX,BITSTRING:00FF\nl=T61STRING:tel\nm=SEQUENCE:empty\n"
               "[inner]\nx=INTEGER:5\ny=SEQUENCE:deeper\n[deeper]\nz=INTEGER:-1\n[empty]\n");
    run_ok({"openssl", "asn1parse", "-genconf", d.file("gen.cnf"), "-out", d.file("gen.der"), "-noout"});
    const std::string der = read_file(d.file("gen.der"));
    const std::string listing = run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", d.file("gen.der")});
    const std::vector<std::string> want = asn1parse_list(listing);
    ASSERT_GT(want.size(), 14u);

    const std::string b64 = orvid::base::base64_encode(TBytes(der.begin(), der.end()));
    std::string pem = "-----BEGIN THING-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END THING-----\n";
    for (const std::string& text : {pem, "  \r\n" + b64}) {
        std::string header;
        std::unique_ptr<TASN1Sequence> seq;
        ASSERT_TRUE(parse_pem(text, header, seq));
        std::vector<std::string> got;
        walk(*seq, 0, got);
        EXPECT_EQ(got, want);
        EXPECT_EQ(header, text == pem ? "-----BEGIN THING-----" : "");
        EXPECT_EQ(seq->GetTagValues(0x06, 0)->GetAsOID(), "2.16.840.1.101.3.4.2.1");
        EXPECT_EQ(seq->GetTagValues(0x02, 0)->GetAsInteger(), 0x0001u) << "content 01 00 read lowest first";
    }
}

// Real keys: openssl's parser and ours agree on a private key, and a
// certificate (its context-specific [0] version tag) is refused.
TEST(ASN1Peer, KeysParseAndCertificatesDoNot) {
    TempDir d;
    run_ok({"openssl", "genrsa", "-traditional", "-out", d.file("k.pem"), "1024"});
    const std::string pem = read_file(d.file("k.pem"));
    std::string header;
    std::unique_ptr<TASN1Sequence> seq;
    ASSERT_TRUE(parse_pem(pem, header, seq));
    EXPECT_EQ(header, "-----BEGIN RSA PRIVATE KEY-----");
    std::vector<std::string> got;
    walk(*seq, 0, got);
    EXPECT_EQ(got, asn1parse_list(run_ok({"openssl", "asn1parse", "-in", d.file("k.pem")})));
    EXPECT_EQ(seq->GetTagCount(0x02), 9);

    run_ok({"openssl", "req", "-x509", "-key", d.file("k.pem"), "-subj", "/CN=t", "-days", "1", "-out",
            d.file("c.pem")});
    std::unique_ptr<TASN1Sequence> cert;
    EXPECT_FALSE(parse_pem(read_file(d.file("c.pem")), header, cert));
    EXPECT_EQ(header, "-----BEGIN CERTIFICATE-----");
}

TEST(ASN1, LengthsAndTags) {
    struct Case { const char* why; TBytes der; bool ok; };
    const Case cases[] = {
        {"short form", der_of({0x30, 0x03, 0x02, 0x01, 0x05}), true},
        {"long form, one length byte", der_of({0x30, 0x81, 0x03, 0x02, 0x01, 0x05}), true},
        {"0x80 alone: empty content", der_of({0x30, 0x80}), true},
        {"leading zero bytes skipped", der_of({0x00, 0x00, 0x30, 0x00}), true},
        {"bytes after the value ignored", der_of({0x30, 0x00, 0xFF, 0xFF}), true},
        {"nine length bytes", der_of({0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"length bytes cut off", der_of({0x30, 0x82, 0x01}), false},
        {"content longer than the input", der_of({0x30, 0x05, 0x02, 0x01, 0x05}), false},
        {"huge length does not wrap", der_of({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), false},
        {"child overruns its parent", der_of({0x30, 0x03, 0x02, 0x02, 0x05, 0x06}), false},
        {"context-specific tag inside", der_of({0x30, 0x03, 0xA0, 0x01, 0x00}), false},
        {"UTCTime not accepted", der_of({0x30, 0x02, 0x17, 0x00}), false},
        {"outer value not a sequence", der_of({0x02, 0x01, 0x05}), false},
        {"only zero bytes", der_of({0x00, 0x00}), false},
        {"one byte", der_of({0x30}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TASN1Sequence s;
        EXPECT_EQ(s.Parse(c.der, 0), c.ok);
    }
    TASN1Sequence s;
    EXPECT_FALSE(s.Parse(der_of({0x30, 0x00}), 2)) << "offset at the end";

    // Nesting far deeper than any key is refused rather than recursed into.
    auto nested = [](int levels) {
        TBytes v = {0x30, 0x00};
        for (int i = 1; i < levels; ++i) {
            const size_t L = v.size();
            TBytes w = {0x30, 0x83, static_cast<uint8_t>(L >> 16), static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L)};
            w.insert(w.end(), v.begin(), v.end());
            v = std::move(w);
        }
        return v;
    };
    EXPECT_FALSE(s.Parse(nested(5000), 0));
    const TBytes ok_depth = nested(TASN1Sequence::max_depth);
    EXPECT_TRUE(s.Parse(ok_depth, 0));
}

TEST(ASN1, ChildrenAndValueViews) {
    // SEQUENCE { INTEGER 1, OCTET STRING "ab", INTEGER 2 }
    TASN1Sequence s;
    ASSERT_TRUE(s.Parse(der_of({0x30, 0x0A, 0x02, 0x01, 0x01, 0x04, 0x02, 'a', 'b', 0x02, 0x01, 0x02}), 0));
    ASSERT_EQ(s.Count(), 3);
    ASSERT_NE(s.GetTagValues(0x02, 1), nullptr);
    EXPECT_EQ(s.GetTagValues(0x02, 1)->GetAsInteger(), 2u);
    EXPECT_EQ(s.GetTagValues(0x02, 2), nullptr);
    EXPECT_EQ(s.GetTagValues(0x05, 0), nullptr);
    EXPECT_EQ(s.GetTagCount(0x02), 2);
    EXPECT_EQ(s.GetValues(1)->Data(), (TBytes{'a', 'b'}));
    EXPECT_THROW(s.GetValues(3), EASN1IndexError);
    EXPECT_THROW(s.GetValues(-1), EASN1IndexError);

    // A BIT STRING's content (unused-bits byte 0) parses as the sequence it holds.
    TASN1Sequence inner;
    EXPECT_TRUE(inner.Parse(der_of({0x00, 0x30, 0x03, 0x02, 0x01, 0x07}), 0));
    EXPECT_EQ(inner.GetValues(0)->GetAsInteger(), 7u);

    TASN1BaseValue v;
    v.SetAsInteger(0);
    EXPECT_EQ(v.Data(), (TBytes{0x00}));
    v.SetAsInteger(0x0102);
    EXPECT_EQ(v.Data(), (TBytes{0x02, 0x01}));
    EXPECT_EQ(v.GetAsInteger(), 0x0102u);
    v.SetAsOID("1.3.14.3.2.26");
    EXPECT_EQ(v.Data(), (TBytes{0x2B, 0x0E, 0x03, 0x02, 0x1A}));
    EXPECT_EQ(v.GetAsOID(), "1.3.14.3.2.26");

    BigInt n;
    n.read_string("00FF0102", 16);
    v.Read(n);
    EXPECT_EQ(v.Data(), (TBytes{0xFF, 0x01, 0x02}));
    BigInt back;
    TASN1BaseValue z;
    ASSERT_TRUE(z.Parse(der_of({0x02, 0x03, 0x00, 0x80, 0x01}), 0));
    z.Write(back);
    EXPECT_EQ(back.to_string(16), "8001");
    back.lset(int64_t{0});
    v.Read(back);
    EXPECT_TRUE(v.Data().empty());
    v.Clear();
    s.Clear();
    EXPECT_EQ(s.Count(), 0);
}

TEST(ASN1, Pkcs1EncodingLayout) {
    const uint8_t msg[] = {'a', 'b', 'c'};
    const TBytes em = orvid::crypto::pkcs1_encode(msg, 3, "SHA1", 64);
    // 00 01 FF*k-38 00 DigestInfo(35): the SHA-1 prefix, then the digest.
    ASSERT_EQ(em.size(), 64u);
    const auto lines = python_lines(
        "import hashlib\nt=bytes.fromhex('3021300906052b0e03021a05000414')+hashlib.sha1(b'abc').digest()\n"
        "print((b'\\x00\\x01'+b'\\xff'*(64-len(t)-3)+b'\\x00'+t).hex())\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(hex(em), lines[0]);
    EXPECT_TRUE(orvid::crypto::pkcs1_encode(msg, 3, "sha1", 45).empty()) << "35 + 11 > 45";
    EXPECT_EQ(orvid::crypto::pkcs1_encode(msg, 3, "sha1", 46).size(), 46u);
    EXPECT_TRUE(orvid::crypto::pkcs1_encode(msg, 3, "sha0", 64).empty());
}
