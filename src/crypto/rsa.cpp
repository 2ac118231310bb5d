// src/crypto/rsa.cpp
#include "crypto/rsa.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/encoding.h"
#include "base/utf16.h"
#include "crypto/asn1.h"
#include "crypto/hash_registry.h"

namespace orvid::crypto {

namespace {

// Hashes a signature may name: weaker ones (MD5, RIPEMD, HAVAL, CRC) are
// refused whatever the registry holds.
bool allowed_signature_hash(const std::string& name) {
    // The match is exact and case-sensitive, so a name has to be spelled as in this table.
    // check_sign passes the name of the hash object it looked up, not text from the signature.
    static const std::array<std::string_view, 7> allowed = {
        "sha1", "sha224", "sha256", "sha384", "sha512", "sha512/224", "sha512/256"};
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

}  // namespace

void TRSAKey::clear() {
    // The loaders and Generate start from here, so a number of an earlier key can't stay beside a
    // new modulus. The private exponent is the one that matters most, since have_private_key only
    // looks for nonzero values.
    Fversion = 0;
    for (BigInt* b : {&Fmodulus, &FpublicExponent, &FprivateExponent, &Fprime1, &Fprime2, &Fexponent1,
                      &Fexponent2, &Fcoefficient})
        b->free(true);
}

bool TRSAKey::Load(std::string_view key) {
    // Clearing comes before parsing, so text that fails to parse leaves an empty key and not the
    // previous one.
    clear();
    std::string header;
    std::unique_ptr<TASN1Sequence> seq;
    if (!parse_pem(key, header, seq)) return false;
    // 0x02 is the ASN.1 INTEGER tag. Index 0 is the version and the eight numbers follow at 1 to
    // 8, hence at least nine. The order of targets is the PKCS #1 order and must stay so: n, e, d,
    // p, q, d mod p-1, d mod q-1, q^-1 mod p.
    if (seq->GetTagCount(0x02) > 8) {
        Fversion = static_cast<int32_t>(seq->GetTagValues(0x02, 0)->GetAsInteger());
        BigInt* targets[8] = {&Fmodulus, &FpublicExponent, &FprivateExponent, &Fprime1,
                              &Fprime2,  &Fexponent1,      &Fexponent2,       &Fcoefficient};
        for (int i = 0; i < 8; ++i) seq->GetTagValues(0x02, i + 1)->Write(*targets[i]);
    } else if (TASN1BaseValue* bits = seq->GetTagValues(0x03, 0)) {
        // The BIT STRING (tag 0x03) of a public key wraps a second DER sequence with n first and e
        // next, so its content is parsed again. If that fails, both numbers stay zero.
        TASN1Sequence inner;
        if (inner.Parse(bits->Data(), 0) && inner.GetTagCount(0x02) > 1) {
            inner.GetTagValues(0x02, 0)->Write(Fmodulus);
            inner.GetTagValues(0x02, 1)->Write(FpublicExponent);
        }
    }
    return true;
}

bool TRSAKey::LoadFromFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        clear();
        return false;
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    if (raw.size() >= 2 && (static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE)) {
        std::u16string w;
        // Code units start after the two mark bytes, low byte first: 2D 00 gives U+002D. A lone
        // byte at the end is dropped, because i + 1 must lie inside raw.
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            w.push_back(static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8)));
        text = base::utf16_to_utf8(w);
    } else if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFE && static_cast<uint8_t>(raw[1]) == 0xFF) {
        std::u16string w;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            w.push_back(static_cast<char16_t>((static_cast<uint8_t>(raw[i]) << 8) | static_cast<uint8_t>(raw[i + 1])));
        text = base::utf16_to_utf8(w);
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    } else {
        text = std::move(raw);
    }
    return Load(text);
}

void TRSAKey::LoadPublicKey(const TBytes& Modulus, const TBytes& PublicExp) {
    clear();
    Fmodulus.read(Modulus, false);
    FpublicExponent.read(PublicExp, false);
}

void TRSAKey::LoadPublicKey(const void* Modulus, int32_t mlen, const void* PublicExp, int32_t pelen) {
    clear();
    // The flag true selects least significant byte first and must agree with the one
    // ExtractKeysForBinStorage passes to write.
    Fmodulus.read_binary(Modulus, mlen, true);
    FpublicExponent.read_binary(PublicExp, pelen, true);
}

void TRSAKey::LoadPrivateKey(const TBytes& Modulus, const TBytes& PrivateExp) {
    clear();
    Fmodulus.read(Modulus, false);
    FprivateExponent.read(PrivateExp, false);
}

void TRSAKey::LoadPrivateKey(const void* Modulus, int32_t mlen, const void* PrivateExp, int32_t pelen) {
    clear();
    Fmodulus.read_binary(Modulus, mlen, false);
    FprivateExponent.read_binary(PrivateExp, pelen, false);
}

TBytes TRSAKey::sign(const uint8_t* msg, int64_t len, std::string_view hash) {
    const bool priv = have_private_key();
    if (!priv && !have_public_key()) return {};
    const int64_t k = key_size();
    // The encoding fills the whole k-byte block, so it can be raised as one number.
    TBytes em = pkcs1_encode(msg, len, hash, k);
    if (em.empty()) return {};
    BigInt m, s;
    m.read(em, false);
    s.exp_mod(m, priv ? FprivateExponent : FpublicExponent, Fmodulus);
    // The buffer has k bytes even when s is a shorter number, because check_sign refuses a
    // signature of any other length.
    TBytes sig(static_cast<size_t>(k), 0);
    s.write_binary(sig.data(), k, false);
    return sig;
}

TBytes TRSAKey::sign(const TBytes& msg, std::string_view hash) {
    return sign(msg.data(), static_cast<int64_t>(msg.size()), hash);
}

TBytes TRSAKey::sign(std::string_view msg, std::string_view hash) {
    return sign(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int64_t>(msg.size()), hash);
}

bool TRSAKey::check_sign(const uint8_t* msg_start, const uint8_t* next, const TBytes& signature) {
    if (!have_public_key()) return false;
    if (msg_start == nullptr || next < msg_start) return false;
    const int64_t k = key_size();
    if (static_cast<int64_t>(signature.size()) != k) return false;
    BigInt s, m;
    s.read(signature, false);
    // s and s + n give the same power modulo n, so without this test one signature could be
    // written in more than one way.
    if (s.cmp_abs(Fmodulus) >= 0) return false;
    m.exp_mod(s, FpublicExponent, Fmodulus);
    TBytes em(static_cast<size_t>(k), 0);
    m.write_binary(em.data(), k, false);
    // 00 01 FF.. 00 DigestInfo: find the DigestInfo to learn the hash, then
    // compare the whole block with the encoding made here.
    if (k < 11 || em[0] != 0x00 || em[1] != 0x01) return false;
    size_t pos = 2;
    while (pos < em.size() && em[pos] == 0xFF) ++pos;
    // At least eight FF bytes are needed; with 00 01 and the closing 00 that makes the minimum of
    // 11. Example: k = 256 and SHA-256 with its 51-byte DigestInfo put the closing zero at pos
    // 204, after 202 bytes of FF.
    if (pos >= em.size() || em[pos] != 0x00 || pos - 2 < 8) return false;
    const TBytes T(em.begin() + static_cast<ptrdiff_t>(pos + 1), em.end());
    TASN1Sequence info;
    if (!info.Parse(T, 0) || info.Count() != 2) return false;
    auto* alg = dynamic_cast<TASN1Sequence*>(info.GetValues(0));
    if (alg == nullptr || alg->Tag() != 0x30) return false;
    TASN1BaseValue* oid = alg->GetTagValues(0x06, 0);
    if (oid == nullptr) return false;
    std::shared_ptr<IHash> h;
    if (!hash_by_oid(oid->Data(), h) || !allowed_signature_hash(h->hash_name())) return false;
    // The parsed fields serve only to pick the hash. As the whole block is built again, bytes
    // after the DigestInfo or another digest show up as a difference.
    const TBytes expected = pkcs1_encode(msg_start, next - msg_start, h->hash_name(), k);
    if (expected.size() != em.size()) return false;
    uint8_t diff = 0;
    // Differences are collected with OR, so the loop runs over the full block instead of stopping
    // at the first mismatch.
    for (size_t i = 0; i < em.size(); ++i) diff |= static_cast<uint8_t>(em[i] ^ expected[i]);
    return diff == 0;
}

bool TRSAKey::check_sign(const TBytes& msg, const TBytes& signature) {
    static const uint8_t empty = 0;
    // An empty container may return a null data pointer, which the pointer overload refuses. The
    // static byte gives a valid empty range instead.
    const uint8_t* p = msg.empty() ? &empty : msg.data();
    return check_sign(p, p + msg.size(), signature);
}

bool TRSAKey::check_sign(std::string_view msg, const TBytes& signature) {
    static const uint8_t empty = 0;
    const uint8_t* p = msg.empty() ? &empty : reinterpret_cast<const uint8_t*>(msg.data());
    return check_sign(p, p + msg.size(), signature);
}

bool TRSAKey::Generate(int32_t keysize, int32_t msb_min) {
    for (;;) {
        clear();
        FpublicExponent.lset(int64_t{65537});
        BigInt p1, q1, g, phi;
        do {
            Fprime1.gen_prime(keysize / 2, false, msb_min, true);
            p1.sub_int(Fprime1, 1);
            // p - 1 must share no factor with e, or e has no inverse modulo phi. The same holds
            // for q - 1 below.
            g.gcd(p1, FpublicExponent);
        } while (!g.is_one());
        do {
            Fprime2.gen_prime(keysize / 2, false, msb_min, true);
            q1.sub_int(Fprime2, 1);
            g.gcd(q1, FpublicExponent);
        } while (!g.is_one());
        const int c = Fprime1.cmp_bn(Fprime2);
        if (c == 0) continue;
        // Keeps p the larger prime. p1 and q1 have to be swapped along, since the exponents below
        // are reduced by them.
        if (c < 0) {
            Fprime1.swap(Fprime2);
            p1.swap(q1);
        }
        Fmodulus.mul_bn(Fprime1, Fprime2);
        phi.mul_bn(p1, q1);
        // Small example with p = 11, q = 3, e = 3: phi is 20, d is 7, the two exponents are 7 mod
        // 10 = 7 and 7 mod 2 = 1, and the coefficient is 4, as 3 * 4 = 12 = 1 mod 11.
        FprivateExponent.inv_mod(FpublicExponent, phi);
        if (FprivateExponent.is_zero()) continue;
        Fexponent1.mod_bn(FprivateExponent, p1);
        Fexponent2.mod_bn(FprivateExponent, q1);
        Fcoefficient.inv_mod(Fprime2, Fprime1);
        return true;
    }
}

bool TRSAKey::check(int32_t nb_test) {
    if (!have_public_key() || !have_private_key()) return false;
    // Zero or a negative count still runs one round; with none, pass would stay false for a good
    // key.
    const int32_t rounds = std::max(1, nb_test);
    bool pass = false;
    for (int32_t i = 0; i < rounds; ++i) {
        BigInt A, B, C;
        A.random_range(Fmodulus, true);
        B.exp_mod(A, FprivateExponent, Fmodulus);
        C.exp_mod(B, FpublicExponent, Fmodulus);
        // B must differ from A, so an exponent that changes nothing, such as 1, doesn't pass.
        // Example with n = 33, d = 7, e = 3: A = 2 gives B = 29 and C = 2.
        pass = B.cmp_bn(A) != 0 && C.cmp_bn(A) == 0;
        if (!pass) break;
    }
    return pass;
}

std::string TRSAKey::ExtractKeysForBinStorage(std::string_view kn_prefix) const {
    if (Fmodulus.is_zero()) return {};
    std::string out;
    const std::string prefix(kn_prefix);
    auto add = [&](const char* suffix, const BigInt& v) {
        TBytes b;
        v.write(b, true);
        out += base::bytes_to_source_const(prefix + suffix, b.data(), static_cast<int32_t>(b.size()));
        out += "\r\n";
    };
    add("_modulus", Fmodulus);
    if (!FpublicExponent.is_zero()) add("_publicExponent", FpublicExponent);
    // The marker line appears only when a private exponent exists, and the private numbers all
    // come after it. Numbers that are zero are left out, so a public key yields two constants.
    if (!FprivateExponent.is_zero()) {
        out += "// **************** Do not copy below this line for public application ****************";
        out += "\r\n";
        add("_private", FprivateExponent);
        if (!Fprime1.is_zero()) add("_prime1", Fprime1);
        if (!Fprime2.is_zero()) add("_prime2", Fprime2);
        if (!Fexponent1.is_zero()) add("_exponent1", Fexponent1);
        if (!Fexponent2.is_zero()) add("_exponent2", Fexponent2);
        if (!Fcoefficient.is_zero()) add("_coeff", Fcoefficient);
    }
    return out;
}

}  // namespace orvid::crypto
