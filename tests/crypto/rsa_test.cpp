// RSA keys and PKCS #1 v1.5 signatures against the openssl command and
// Python's integers.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/asn1.h"
#include "crypto/rsa.h"
#include "peer.h"
#include "support/temp_dir.h"

using orvid::crypto::BigInt;
using orvid::crypto::TBytes;
using orvid::crypto::TRSAKey;
using orvid::test::read_file;
using orvid::test::run_capture;
using orvid::test::TempDir;
using orvid::test::write_file;
using namespace orvid::crypto::testing;

namespace {

// Both helpers copy byte for byte through iterator ranges, so zero bytes inside a signature or DER
// file survive the trip.
TBytes to_bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string to_str(const TBytes& b) { return std::string(b.begin(), b.end()); }

// One openssl key pair in the forms the loader reads.
struct OpensslKey {
    // Holds the key files that priv_path and pub_path name. openssl_sign and openssl_verify hand
    // those paths to the command, so the struct has to outlive every call that uses them.
    TempDir dir;
    std::string priv_pem, pub_pem, priv_der_b64, modulus_hex;
    explicit OpensslKey(int bits) {
        const std::string priv = dir.file("key.pem"), pub = dir.file("pub.pem");
        // -traditional asks for the PKCS #1 "RSA PRIVATE KEY" form, where genrsa may otherwise
        // write PKCS #8.
        run_ok({"openssl", "genrsa", "-traditional", "-out", priv, std::to_string(bits)});
        run_ok({"openssl", "rsa", "-in", priv, "-pubout", "-out", pub});
        // DER is the same key without PEM framing. Its base64 text, with no BEGIN and END lines,
        // is the third form given to Load.
        run_ok({"openssl", "rsa", "-in", priv, "-traditional", "-outform", "DER", "-out", dir.file("key.der")});
        priv_pem = read_file(priv);
        pub_pem = read_file(pub);
        const std::string der = read_file(dir.file("key.der"));
        priv_der_b64 = orvid::base::base64_encode(to_bytes(der));
        // The command prints "Modulus=" and hex digits. The part after the equals sign, with its
        // line ending trimmed below, can then be compared directly with to_string(16).
        const std::string m = run_ok({"openssl", "rsa", "-in", priv, "-modulus", "-noout"});
        modulus_hex = m.substr(m.find('=') + 1);
        while (!modulus_hex.empty() && (modulus_hex.back() == '\n' || modulus_hex.back() == '\r')) modulus_hex.pop_back();
    }
    std::string priv_path() const { return dir.file("key.pem"); }
    std::string pub_path() const { return dir.file("pub.pem"); }
};

// Signs data with openssl; returns the signature.
TBytes openssl_sign(const OpensslKey& k, const std::string& hash, const std::string& data) {
    TempDir d;
    write_file(d.file("msg"), data);
    run_ok({"openssl", "dgst", "-" + hash, "-sign", k.priv_path(), "-out", d.file("sig"), d.file("msg")});
    return to_bytes(read_file(d.file("sig")));
}

// True needs both a zero exit status and the success text, so a command that fails to run counts
// as a refused signature.
bool openssl_verify(const OpensslKey& k, const std::string& hash, const std::string& data, const TBytes& sig) {
    TempDir d;
    write_file(d.file("msg"), data);
    write_file(d.file("sig"), to_str(sig));
    std::string out;
    const int rc = run_capture({"openssl", "dgst", "-" + hash, "-verify", k.pub_path(), "-signature",
                                d.file("sig"), d.file("msg")},
                               &out);
    return rc == 0 && out.find("Verified OK") != std::string::npos;
}

// Raw private-key operation on a chosen block, for forged encodings.
TBytes raw_private(const TRSAKey& key, const TBytes& block) {
    // Computes block^d mod n without adding any padding. The block must be smaller than the
    // modulus as a number; the callers' blocks start with a zero byte, which ensures that.
    BigInt m, s;
    m.read(block, false);
    s.exp_mod(m, key.FprivateExponent, key.Fmodulus);
    // The buffer takes its length from the key and not from the number, because a signature has
    // the full width of the modulus even when its top bytes are zero.
    TBytes out(static_cast<size_t>(key.key_size()));
    s.write_binary(out.data(), static_cast<int64_t>(out.size()), false);
    return out;
}

}  // namespace

TEST(RSAKeyPeer, LoadsOpensslKeysInEveryForm) {
    OpensslKey k(1024);
    TRSAKey priv, pub, der;
    ASSERT_TRUE(priv.Load(k.priv_pem));
    EXPECT_TRUE(priv.have_private_key());
    EXPECT_TRUE(priv.have_public_key());
    EXPECT_EQ(priv.Fmodulus.to_string(16), k.modulus_hex);
    // 65537 is the exponent openssl genrsa uses by default.
    EXPECT_EQ(priv.FpublicExponent.get_abs(), 65537u);
    EXPECT_EQ(priv.Fversion, 0);
    // The CRT numbers are read in their order: p * q = n, d mod (p-1).
    BigInt pq, pm1, e1;
    pq.mul_bn(priv.Fprime1, priv.Fprime2);
    EXPECT_EQ(pq.cmp_bn(priv.Fmodulus), 0);
    // p * q is the same whichever prime comes first. Only the remainder against p - 1 shows that
    // Fprime1 and Fexponent1 belong together.
    pm1.sub_int(priv.Fprime1, 1);
    e1.mod_bn(priv.FprivateExponent, pm1);
    EXPECT_EQ(e1.cmp_bn(priv.Fexponent1), 0);

    ASSERT_TRUE(pub.Load(k.pub_pem));
    EXPECT_TRUE(pub.have_public_key());
    EXPECT_FALSE(pub.have_private_key());
    EXPECT_EQ(pub.Fmodulus.to_string(16), k.modulus_hex);

    ASSERT_TRUE(der.Load(k.priv_der_b64));
    EXPECT_EQ(der.FprivateExponent.cmp_bn(priv.FprivateExponent), 0);

    // Any other structure parses but holds no key.
    TRSAKey other;
    // A true result from Load means that the text was parsed, not that a key was found, so callers
    // also have to ask have_public_key or have_private_key.
    EXPECT_TRUE(other.Load("MAYCAQECAQI="));  // SEQUENCE { INTEGER 1, INTEGER 2 }
    EXPECT_FALSE(other.have_public_key());
    EXPECT_FALSE(other.have_private_key());
    EXPECT_FALSE(other.Load("not base64 at all!"));
    EXPECT_FALSE(other.Load("-----BEGIN X-----\nAQID\n-----END X-----\n"));

    // A file in UTF-16 with a byte-order mark reads as the same text.
    TempDir d;
    std::string u16 = "\xFF\xFE";
    // PEM text is plain ASCII, so putting a zero after each character gives valid little-endian
    // UTF-16, matching the FF FE mark.
    for (char c : k.pub_pem) u16 += std::string{c, '\0'};
    write_file(d.file("pub16.pem"), u16);
    TRSAKey from_file;
    ASSERT_TRUE(from_file.LoadFromFile(d.file("pub16.pem")));
    EXPECT_EQ(from_file.Fmodulus.to_string(16), k.modulus_hex);
    // The object still holds the key loaded just above. A load that fails must drop it, or a
    // caller could go on with the old key.
    EXPECT_FALSE(from_file.LoadFromFile(d.file("missing.pem")));
    EXPECT_FALSE(from_file.have_public_key());
}

// Signatures made here verify with openssl, and openssl's verify here, for
// every hash of the SHA family; a changed message or signature fails.
TEST(RSAKeyPeer, SignaturesInteroperateWithOpenssl) {
    OpensslKey k(2048);
    TRSAKey priv, pub;
    ASSERT_TRUE(priv.Load(k.priv_pem));
    ASSERT_TRUE(pub.Load(k.pub_pem));
    // A line break and two-byte UTF-8 characters make sure that the message is hashed as raw
    // bytes, with no text conversion on either side.
    const std::string msg = "order=42&product=orvid\n\xC3\xA9t\xC3\xA9";
    // The digests inside the signatures are made on the processor's path and
    // on the portable one.
    orvid::crypto::testing::on_dispatched_and_portable([&] {
        for (const char* hash : {"sha1", "sha224", "sha256", "sha384", "sha512"}) {
            SCOPED_TRACE(hash);
            const TBytes ours = priv.sign(msg, hash);
            // 2048 bits / 8 = 256 bytes.
            ASSERT_EQ(ours.size(), 256u);
            EXPECT_TRUE(openssl_verify(k, hash, msg, ours));
            EXPECT_TRUE(pub.check_sign(msg, ours));

            const TBytes theirs = openssl_sign(k, hash, msg);
            EXPECT_EQ(theirs, ours) << "PKCS #1 v1.5 signatures are deterministic";
            EXPECT_TRUE(pub.check_sign(to_bytes(msg), theirs));
            const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
            // The pointer form takes an exclusive end. Moving that end back by one byte, as the
            // next check does, gives a different message and must fail.
            EXPECT_TRUE(pub.check_sign(p, p + msg.size(), theirs));
            EXPECT_FALSE(pub.check_sign(p, p + msg.size() - 1, theirs));

            std::string changed = msg;
            changed[3] ^= 1;
            EXPECT_FALSE(pub.check_sign(changed, theirs));
            TBytes bad = theirs;
            bad[100] ^= 0x40;
            EXPECT_FALSE(pub.check_sign(msg, bad));
        }
    });
    // A hash name that is not known and a missing private key are both reported by an empty
    // signature, not by an exception.
    EXPECT_TRUE(priv.sign(msg, "no-such-hash").empty());
    TRSAKey empty;
    EXPECT_TRUE(empty.sign(msg, "sha1").empty());
    EXPECT_FALSE(empty.check_sign(msg, openssl_sign(k, "sha1", msg)));
}

TEST(RSAKeyPeer, SmallKeyCannotHoldLongDigest) {
    OpensslKey k(512);
    TRSAKey key;
    ASSERT_TRUE(key.Load(k.priv_pem));
    // The key has 512 / 8 = 64 bytes. SHA-512 needs 19 + 64 = 83 bytes of DigestInfo and at least
    // 11 of framing, 94 in all. SHA-256 needs 19 + 32 + 11 = 62, so it still fits.
    EXPECT_TRUE(key.sign("x", "sha512").empty()) << "64 bytes < 83-byte DigestInfo + 11";
    const TBytes sig = key.sign("x", "sha256");
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(openssl_verify(k, "sha256", "x", sig));
}

// Encoded blocks that hold a valid DigestInfo but are not the exact PKCS #1
// v1.5 encoding are refused (they are the material of signature forgeries).
TEST(RSAKey, RefusesLooseEncodings) {
    OpensslKey k(1024);
    TRSAKey key;
    ASSERT_TRUE(key.Load(k.priv_pem));
    const std::string msg = "answer";
    // The exact block is 00 01, then FF padding, a zero separator and the DigestInfo. With 128
    // bytes and a 51-byte DigestInfo the padding is 128 - 3 - 51 = 74 bytes.
    const TBytes good = orvid::crypto::pkcs1_encode(reinterpret_cast<const uint8_t*>(msg.data()),
                                                    static_cast<int64_t>(msg.size()), "sha256", 128);
    ASSERT_EQ(good.size(), 128u);
    // 128 - 51 = 77, so the separator sits at index 76.
    const size_t t_start = good.size() - 51;  // SHA-256 DigestInfo is 51 bytes
    ASSERT_EQ(good[t_start - 1], 0x00);
    // Without this control the refusals below would prove little, since a mistake in raw_private
    // would make each of them pass too.
    ASSERT_TRUE(key.check_sign(msg, raw_private(key, good))) << "control: the exact encoding passes";

    struct Case { const char* why; TBytes block; };
    std::vector<Case> cases;
    {
        TBytes b = good;  // garbage bytes in place of padding, DigestInfo at the end
        // i * 7 gives 14, 21 and so on up to 273, which is cut to 17. None of these values is FF,
        // so each byte from 2 to 39 breaks the padding.
        for (size_t i = 2; i < 40; ++i) b[i] = static_cast<uint8_t>(i * 7);
        cases.push_back({"garbage before the DigestInfo", b});
    }
    {
        TBytes b = good;  // DigestInfo moved up with garbage after it
        TBytes t(good.begin() + static_cast<ptrdiff_t>(t_start), good.end());
        // The DigestInfo now fills indexes 20 to 70, behind 17 bytes of FF and a separator at 19.
        // A checker that stops after the digest would miss the 57 bytes that follow.
        std::copy(t.begin(), t.end(), b.begin() + 20);
        b[19] = 0x00;
        for (size_t i = 20 + t.size(); i < b.size(); ++i) b[i] = 0xAB;
        cases.push_back({"bytes after the DigestInfo", b});
    }
    {
        TBytes b = good;
        // Type 2 is the PKCS #1 v1.5 padding for encryption; signatures use type 1.
        b[1] = 0x02;
        cases.push_back({"block type 2", b});
    }
    {
        TBytes b = good;
        b[t_start - 1] = 0xFF;
        cases.push_back({"no zero separator", b});
    }
    {
        // This block is a correct encoding of the same message, so the hash algorithm is the only
        // reason to refuse it.
        const TBytes md5 = orvid::crypto::pkcs1_encode(reinterpret_cast<const uint8_t*>(msg.data()),
                                                       static_cast<int64_t>(msg.size()), "md5", 128);
        cases.push_back({"MD5 is not accepted", md5});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(c.block.size(), 128u);
        EXPECT_FALSE(key.check_sign(msg, raw_private(key, c.block)));
    }
    TBytes sig = raw_private(key, good);
    // A leading zero leaves the number unchanged but makes 129 bytes, so the refusal has to come
    // from the length.
    sig.insert(sig.begin(), 0x00);
    EXPECT_FALSE(key.check_sign(msg, sig)) << "a signature longer than the key";
}

// A generated pair is a valid RSA key (checked with Python's integers and
// openssl's primality test) whose signatures Python verifies.
TEST(RSAKeyPeer, GeneratedKeyIsSound) {
    TRSAKey key;
    ASSERT_TRUE(key.Generate(1024, 2));
    // The top bit must be set for the modulus to fill 128 bytes, which the signature size below
    // relies on.
    EXPECT_EQ(key.Fmodulus.msb(), 1024);
    EXPECT_TRUE(key.check(3));
    const TBytes sig = key.sign("hello", "sha256");
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(key.check_sign("hello", sig));
    auto d = [](const BigInt& b) { return b.to_string(10); };
    // The first printed line tests the key: the product, p above q, d as the inverse of e modulo
    // (p-1)*(q-1), both CRT exponents and the coefficient. A d reduced by the least common
    // multiple instead could fail here. The second line raises the signature to e and compares it
    // with a block built in Python from a 19-byte prefix and the 32-byte digest.
    const auto lines = python_lines(
        "import hashlib\n"
        "n=" + d(key.Fmodulus) + "; e=" + d(key.FpublicExponent) + "; dd=" + d(key.FprivateExponent) +
        "\np=" + d(key.Fprime1) + "; q=" + d(key.Fprime2) + "; e1=" + d(key.Fexponent1) +
        "; e2=" + d(key.Fexponent2) + "; c=" + d(key.Fcoefficient) +
        "\nprint(p*q==n, p>q, (dd*e)%((p-1)*(q-1))==1, e1==dd%(p-1), e2==dd%(q-1), (c*q)%p==1)\n"
        "s=int.from_bytes(bytes.fromhex('" + hex(sig) + "'),'big')\n"
        "em=pow(s,e,n).to_bytes(128,'big')\n"
        "t=bytes.fromhex('3031300d060960864801650304020105000420')+hashlib.sha256(b'hello').digest()\n"
        "print(em==b'\\x00\\x01'+b'\\xff'*(128-len(t)-3)+b'\\x00'+t)\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "True True True True True True");
    EXPECT_EQ(lines[1], "True");
    // openssl prints one line per number and says "is not prime" for a composite, so the lack of
    // "not prime" is the sign of success.
    const auto primes = peer_lines({"openssl", "prime", d(key.Fprime1), d(key.Fprime2)});
    ASSERT_EQ(primes.size(), 2u);
    for (const auto& l : primes) EXPECT_EQ(l.find("not prime"), std::string::npos) << l;

    TRSAKey pub_only;
    pub_only.LoadPublicKey(TBytes{0x00, 0xC5}, TBytes{0x03});
    EXPECT_FALSE(pub_only.check(1)) << "no private key";
}

// The source-text export reads back through the raw-memory loader.
TEST(RSAKeyPeer, SourceExportRoundTrip) {
    OpensslKey k(1024);
    TRSAKey pub, priv;
    ASSERT_TRUE(pub.Load(k.pub_pem));
    ASSERT_TRUE(priv.Load(k.priv_pem));
    const std::string text = pub.ExtractKeysForBinStorage("srv");
    // The bounds carry the byte counts: 128 for a 1024-bit modulus with no leading zero, and 3 for
    // 65537, which is 01 00 01.
    EXPECT_NE(text.find("srv_modulus: Array[0..128-1] of byte = "), std::string::npos) << text;
    EXPECT_NE(text.find("srv_publicExponent: Array[0..3-1] of byte = "), std::string::npos);
    // The warning line separates public from private constants, so an export of a public key must
    // not contain it.
    EXPECT_EQ(text.find("Do not copy"), std::string::npos);
    const std::string full = priv.ExtractKeysForBinStorage("srv");
    EXPECT_NE(full.find("// **************** Do not copy below this line for public application ****************\r\n"),
              std::string::npos);
    for (const char* name : {"srv_private:", "srv_prime1:", "srv_prime2:", "srv_exponent1:", "srv_exponent2:", "srv_coeff:"})
        EXPECT_NE(full.find(name), std::string::npos) << name;
    EXPECT_TRUE(TRSAKey().ExtractKeysForBinStorage("x").empty());

    // Collect the "$xx" bytes of each constant and load them back.
    auto constant = [&](const std::string& name) {
        // The search runs from the constant's name to the first ");" after it, so bytes of the
        // next constant are not picked up. The pattern needs a dollar sign, which keeps the digits
        // of the array bounds out.
        const size_t at = text.find(name);
        const size_t end = text.find(");", at);
        TBytes out;
        const std::regex byte_re("\\$([0-9A-Fa-f]{2})");
        const std::string part = text.substr(at, end - at);
        for (std::sregex_iterator it(part.begin(), part.end(), byte_re), e; it != e; ++it)
            out.push_back(static_cast<uint8_t>(std::stoi((*it)[1].str(), nullptr, 16)));
        return out;
    };
    const TBytes mod = constant("srv_modulus"), exp = constant("srv_publicExponent");
    ASSERT_EQ(mod.size(), 128u);
    TRSAKey back;
    back.LoadPublicKey(mod.data(), static_cast<int32_t>(mod.size()), exp.data(), static_cast<int32_t>(exp.size()));
    // The private half stays with openssl, so this passes only if both exported numbers came back
    // unchanged.
    EXPECT_TRUE(back.check_sign("built in", openssl_sign(k, "sha1", "built in")));

    // The big-endian private loaders pair n and d for signing.
    TBytes n_be, d_be;
    priv.Fmodulus.write(n_be, false);
    priv.FprivateExponent.write(d_be, false);
    TRSAKey signer, signer2;
    // Only n and d are given, so signing has to work without the primes and CRT numbers. With no
    // public exponent loaded, the check is left to openssl and its public key file.
    signer.LoadPrivateKey(n_be, d_be);
    signer2.LoadPrivateKey(n_be.data(), static_cast<int32_t>(n_be.size()), d_be.data(), static_cast<int32_t>(d_be.size()));
    EXPECT_TRUE(openssl_verify(k, "sha1", "abc", signer.sign("abc", "sha1")));
    EXPECT_EQ(signer2.sign("abc", "sha1"), signer.sign("abc", "sha1"));
}
