// layer: crypto
// RSA with a 2048-bit key: verifying a PKCS #1 v1.5 SHA-1 signature (what the
// signed client does for each answer), signing with d alone, and the modular
// exponentiation under them, beside OpenSSL's libcrypto in the same run
// (RSA_verify, and BN_mod_exp_mont without CRT for the private exponent).
// The low-level RSA calls are what is measured here, deprecated or not. A
// signature that does not verify, or an exponentiation whose result differs
// from OpenSSL's, stops the benchmark with an error.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "crypto/rsa.h"

namespace {

using namespace orvid::crypto;

struct Keys {
    TRSAKey ours;
    RSA* theirs = nullptr;
    TBytes sig;
    std::string msg = std::string(600, 'm');
    Keys() {
        ours.Generate(2048, 2);
        sig = ours.sign(msg, "sha1");
        theirs = RSA_new();
        auto bn = [](const BigInt& b) {
            TBytes v;
            b.write(v, false);
            return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
        };
        RSA_set0_key(theirs, bn(ours.Fmodulus), bn(ours.FpublicExponent), bn(ours.FprivateExponent));
    }
};

Keys& keys() {
    static Keys k;
    return k;
}

void BM_verify_ours(benchmark::State& state) {
    Keys& k = keys();
    for (auto _ : state)
        if (!k.ours.check_sign(k.msg, k.sig)) {
            state.SkipWithError("the signature did not verify");
            break;
        }
}

void BM_verify_openssl(benchmark::State& state) {
    Keys& k = keys();
    unsigned char digest[20];
    for (auto _ : state) {
        unsigned int len = 0;
        if (EVP_Digest(k.msg.data(), k.msg.size(), digest, &len, EVP_sha1(), nullptr) != 1 ||
            RSA_verify(NID_sha1, digest, len, k.sig.data(), static_cast<unsigned>(k.sig.size()), k.theirs) != 1) {
            state.SkipWithError("the signature did not verify");
            break;
        }
    }
}

void BM_private_exp_ours(benchmark::State& state) {
    Keys& k = keys();
    BigInt m, s;
    m.read(k.sig, false);
    for (auto _ : state) {
        s.exp_mod(m, k.ours.FprivateExponent, k.ours.Fmodulus);
        benchmark::DoNotOptimize(s.limbs_ptr);
    }
    // The same power by OpenSSL.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bm = BN_bin2bn(k.sig.data(), static_cast<int>(k.sig.size()), nullptr);
    BIGNUM* r = BN_new();
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    RSA_get0_key(k.theirs, &n, &e, &d);
    TBytes theirs(static_cast<size_t>(BN_num_bytes(n)));
    const bool computed = BN_mod_exp_mont(r, bm, d, n, ctx, nullptr) == 1 &&
                          BN_bn2binpad(r, theirs.data(), static_cast<int>(theirs.size())) > 0;
    BN_free(r);
    BN_free(bm);
    BN_CTX_free(ctx);
    TBytes ours(theirs.size());
    s.write_binary(ours.data(), static_cast<int64_t>(ours.size()));
    if (!computed || ours != theirs) state.SkipWithError("the power differs from OpenSSL's");
}

void BM_private_exp_openssl(benchmark::State& state) {
    Keys& k = keys();
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* m = BN_bin2bn(k.sig.data(), static_cast<int>(k.sig.size()), nullptr);
    BIGNUM* r = BN_new();
    const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    RSA_get0_key(k.theirs, &n, &e, &d);
    for (auto _ : state)
        if (BN_mod_exp_mont(r, m, d, n, ctx, nullptr) != 1) {
            state.SkipWithError("BN_mod_exp_mont failed");
            break;
        }
    BN_free(r);
    BN_free(m);
    BN_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_verify_ours);
BENCHMARK(BM_verify_openssl);
BENCHMARK(BM_private_exp_ours);
BENCHMARK(BM_private_exp_openssl);
BENCHMARK_MAIN();
