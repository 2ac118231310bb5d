/*
 * Turns input that arrives in pieces into MD5, RIPEMD, SHA and HAVAL digests or a CRC-32 value.
 * Init picks the compression routine and loads the starting words; Update completes the block left
 * over from the last call, compresses whole blocks straight from the caller's memory and keeps the
 * remainder; Finish pads, appends the length and writes the digest. The block hashes have no
 * separate fill counter: the running byte count modulo the block size is the fill level of
 * HashBuffer. The bit size fixed at creation selects starting words and digest length, and
 * hash_classes offers the classes to callers that choose one at run time.
 */
#include "crypto/hashes.h"

#include <algorithm>
#include <cstring>

namespace orvid::crypto {

namespace {

// Uses explicit_bzero because a plain memset on memory that is not read again may be removed by
// the optimiser, leaving key-dependent data behind.
inline void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Compresses n whole blocks, in calls of fewer than 2^31 blocks each.
void compress_many(TCompressProc proc, void* state, const uint8_t* data, uint64_t n, size_t block) {
    // The block count is narrowed to int32_t for the call, so it has to stay below 2^31. For
    // example, 0x50000000 blocks go out as one call of 0x40000000 and one of 0x10000000.
    constexpr uint64_t kMaxCall = 0x40000000;  // 2^30 blocks per call
    while (n > 0) {
        const uint64_t part = std::min(n, kMaxCall);
        proc(state, data, static_cast<int32_t>(part));
        data += part * block;
        n -= part;
    }
}

const TBytes kSha2Prefix = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};

// The SHA-2 identifiers share all bytes but the last: 0x01 gives SHA-256, 0x02 SHA-384, 0x03
// SHA-512, 0x04 SHA-224.
TBytes sha2_oid(uint8_t last) {
    TBytes o = kSha2Prefix;
    o.push_back(last);
    return o;
}

}  // namespace

// ------------------------------------------------------------ 64-byte family

TMd4Family_Hash::~TMd4Family_Hash() { TMd4Family_Hash::Burn(); }

// Starts a burned object through check_update, which must run before FLen is read. Even a call
// with no data leaves the object initialised, so that Finish can follow and give the digest of an
// empty input.
void TMd4Family_Hash::Update(const void* Buffer, int64_t len) {
    check_update();
    if (len <= 0) return;
    auto* p = static_cast<const uint8_t*>(Buffer);
    auto n = static_cast<uint64_t>(len);
    // The fill level has to be taken before FLen grows. With FLen 70 and 100 new bytes, used is 6:
    // 58 bytes complete the block, and the remaining 42 are stored at the start of the buffer.
    const size_t used = FLen % 64;
    FLen += n;
    if (used > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(64 - used, n));
        std::memcpy(HashBuffer + used, p, take);
        n -= take;
        p += take;
        // The block is still not full; the bytes are stored and already counted, so the next call
        // continues behind them.
        if (used + take < 64) return;
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    if (n >= 64) {
        // Whole blocks are compressed from the caller's memory without passing through HashBuffer,
        // which is empty at this point.
        compress_many(compress_proc, CurrentHash, p, n / 64, 64);
        p += (n / 64) * 64;
        n %= 64;
    }
    if (n > 0) {
        std::memcpy(HashBuffer, p, n);
        // Bytes behind the stored data are kept at zero, because finish_blocks writes only the
        // marker and the length and takes the rest of its padding from the buffer as it is.
        std::memset(HashBuffer + n, 0, 64 - n);
    }
}

// Pads and compresses the last one or two blocks, leaving the result in CurrentHash for the caller
// to write out and burn. The flag gives the byte order of the length field: little-endian for MD5,
// big-endian for the SHA hashes.
void TMd4Family_Hash::finish_blocks(bool little_endian) {
    check_finish();
    const size_t used = FLen % 64;
    HashBuffer[used] = 0x80;
    // The length occupies bytes 56 to 63. With 55 bytes used, the marker sits at 55 and one block
    // is enough; with 56, the marker would lie in the length field, so this block is compressed
    // first and the length goes into a second one.
    if (used >= 56) {
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    // The length is counted in bits and wraps modulo 2^64. The swap below assumes a little-endian
    // host.
    const uint64_t bits = FLen * 8;
    const uint64_t v = little_endian ? bits : __builtin_bswap64(bits);
    std::memcpy(HashBuffer + 56, &v, 8);
    compress_proc(CurrentHash, HashBuffer, 1);
}

// Writes the chaining words in big-endian order. All eight are converted, but only bit size / 8
// bytes are copied: 20 of the 32 for SHA-1 and 28 for SHA-224, so a shorter digest is simply a
// prefix.
void TMd4Family_Hash::Finish(void* Digest) {
    finish_blocks(false);
    uint8_t out[32];
    for (int i = 0; i < 8; ++i) {
        const uint32_t w = __builtin_bswap32(CurrentHash[i]);
        std::memcpy(out + 4 * i, &w, 4);
    }
    std::memcpy(Digest, out, static_cast<size_t>(FHash_bitSize / 8));
    wipe(out, sizeof out);
    Burn();
}

void TMd4Family_Hash::Burn() {
    // A second call does nothing, so Finish followed by the destructor burns only once.
    if (FState != EHashState::hashstate_initialized) return;
    FState = EHashState::hashstate_burned;
    wipe(HashBuffer, sizeof HashBuffer);
    wipe(CurrentHash, sizeof CurrentHash);
    FLen = 0;
}

// ----------------------------------------------------------- 128-byte family

T64BitsFamily_Hash::~T64BitsFamily_Hash() { T64BitsFamily_Hash::Burn(); }

// Works like the 64-byte version, with 128-byte blocks and a byte count held in two 64-bit words.
// Only the low word is needed for the fill level, since 2^64 is a multiple of 128.
void T64BitsFamily_Hash::Update(const void* Buffer, int64_t len) {
    check_update();
    if (len <= 0) return;
    auto* p = static_cast<const uint8_t*>(Buffer);
    auto n = static_cast<uint64_t>(len);
    const size_t used = FTotalLo % 128;
    const uint64_t before = FTotalLo;
    FTotalLo += n;
    // Unsigned addition wraps, so a sum smaller than the old value means a carry into the high
    // word.
    if (FTotalLo < before) ++FTotalHi;
    if (used > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(128 - used, n));
        std::memcpy(HashBuffer + used, p, take);
        n -= take;
        p += take;
        if (used + take < 128) return;
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    if (n >= 128) {
        compress_many(compress_proc, CurrentHash, p, n / 128, 128);
        p += (n / 128) * 128;
        n %= 128;
    }
    if (n > 0) {
        std::memcpy(HashBuffer, p, n);
        std::memset(HashBuffer + n, 0, 128 - n);
    }
}

void T64BitsFamily_Hash::Finish(void* Digest) {
    check_finish();
    const size_t used = FTotalLo % 128;
    HashBuffer[used] = 0x80;
    // The 16-byte length starts at byte 112, so the marker fits in front of it only while at most
    // 111 bytes are used. Otherwise the length moves to an extra block.
    if (used >= 112) {
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    // Multiplies the 128-bit byte count by 8. The top three bits of the low word move into the
    // high word: a FTotalLo of 2^61 gives hi 1 and lo 0 before the byte swap.
    const uint64_t hi = __builtin_bswap64((FTotalHi << 3) | (FTotalLo >> 61));
    const uint64_t lo = __builtin_bswap64(FTotalLo << 3);
    std::memcpy(HashBuffer + 112, &hi, 8);
    std::memcpy(HashBuffer + 120, &lo, 8);
    compress_proc(CurrentHash, HashBuffer, 1);
    uint8_t out[64];
    for (int i = 0; i < 8; ++i) {
        const uint64_t w = __builtin_bswap64(CurrentHash[i]);
        std::memcpy(out + 8 * i, &w, 8);
    }
    // The shorter variants are truncations of the 64 bytes: 48 for SHA-384 and 28 for SHA-512/224.
    std::memcpy(Digest, out, static_cast<size_t>(FHash_bitSize / 8));
    wipe(out, sizeof out);
    Burn();
}

void T64BitsFamily_Hash::Burn() {
    if (FState != EHashState::hashstate_initialized) return;
    FState = EHashState::hashstate_burned;
    wipe(HashBuffer, sizeof HashBuffer);
    FTotalHi = 0;
    FTotalLo = 0;
}

// ---------------------------------------------------------------------- MD5

std::span<const THashDescription> TMD5::hash_support() {
    static const THashDescription rows[] = {{"md5", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 128, 0}};
    return rows;
}

std::shared_ptr<TMD5> TMD5::FastCreate() { return std::shared_ptr<TMD5>(new TMD5(128)); }

void TMD5::Init() {
    // Restarting in the middle of a computation drops the buffered bytes and the count; otherwise
    // they would enter the next digest.
    if (FState == EHashState::hashstate_initialized) Burn();
    compress_proc = md5_compress;
    CurrentHash[0] = 0x67452301u;
    CurrentHash[1] = 0xEFCDAB89u;
    CurrentHash[2] = 0x98BADCFEu;
    CurrentHash[3] = 0x10325476u;
    FState = EHashState::hashstate_initialized;
}

// MD5 defines both its length field and its output as little-endian, so on a little-endian host
// the words can be copied as they lie in memory, without the swap used for SHA.
void TMD5::Finish(void* Digest) {
    finish_blocks(true);
    std::memcpy(Digest, CurrentHash, static_cast<size_t>(FHash_bitSize / 8));
    Burn();
}

TBytes TMD5::getoid() const { return {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}; }

// ------------------------------------------------------------------- RIPEMD

std::span<const THashDescription> TRipeMD::hash_support() {
    // Order matters: creation with an empty name takes the first row, here the 160-bit variant.
    static const THashDescription rows[] = {
        {"rmd160", {0x2B, 0x24, 0x03, 0x02, 0x01}, 160, 0},
        {"rmd128", {0x2B, 0x24, 0x03, 0x02, 0x02}, 128, 0},
    };
    return rows;
}

std::shared_ptr<TRipeMD> TRipeMD::FastCreate() { return std::shared_ptr<TRipeMD>(new TRipeMD(128)); }

void TRipeMD::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    compress_proc = FHash_bitSize == 128 ? rmd128_compress : rmd160_compress;
    CurrentHash[0] = 0x67452301u;
    CurrentHash[1] = 0xEFCDAB89u;
    CurrentHash[2] = 0x98BADCFEu;
    CurrentHash[3] = 0x10325476u;
    // The 128-bit variant has four chaining words, so the fifth is loaded only for 160 bits.
    if (FHash_bitSize != 128) CurrentHash[4] = 0xC3D2E1F0u;
    FState = EHashState::hashstate_initialized;
}

// Derived from the bit size instead of looked up, so it has to agree with the identifiers in
// hash_support.
TBytes TRipeMD::getoid() const {
    return {0x2B, 0x24, 0x03, 0x02, static_cast<uint8_t>(FHash_bitSize == 128 ? 0x02 : 0x01)};
}

// -------------------------------------------------------------------- SHA-1

std::span<const THashDescription> TSha1::hash_support() {
    static const THashDescription rows[] = {{"sha1", {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 160, 0}};
    return rows;
}

void TSha1::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    // The routine is fetched once per Init, so one computation normally uses the same
    // implementation from its first block to its last.
    compress_proc = current_sha1_compress();
    static constexpr uint32_t iv[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::memcpy(CurrentHash, iv, sizeof iv);
    FState = EHashState::hashstate_initialized;
}

TBytes TSha1::getoid() const { return {0x2B, 0x0E, 0x03, 0x02, 0x1A}; }

// ---------------------------------------------------------------- SHA-224/256

std::span<const THashDescription> Tsha2::hash_support() {
    static const THashDescription rows[] = {
        {"sha256", sha2_oid(0x01), 256, 0},
        {"sha224", sha2_oid(0x04), 224, 0},
    };
    return rows;
}

void Tsha2::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    compress_proc = current_sha256_compress();
    static constexpr uint32_t iv256[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                          0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    static constexpr uint32_t iv224[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                          0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
    // SHA-224 and SHA-256 share the compression and differ in the starting words and the output
    // length. Any size other than 224 gets the SHA-256 words.
    std::memcpy(CurrentHash, FHash_bitSize == 224 ? iv224 : iv256, 32);
    FState = EHashState::hashstate_initialized;
}

TBytes Tsha2::getoid() const { return sha2_oid(FHash_bitSize == 224 ? 0x04 : 0x01); }

// ------------------------------------------------------------ SHA-512 family

std::span<const THashDescription> TSha512::hash_support() {
    static const THashDescription rows[] = {
        {"sha512", sha2_oid(0x03), 512, 0},
        {"sha384", sha2_oid(0x02), 384, 0},
        {"sha512-224", sha2_oid(0x05), 224, 0},
        {"sha512-256", sha2_oid(0x06), 256, 0},
    };
    return rows;
}

void TSha512::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    compress_proc = current_sha512_compress();
    static constexpr uint64_t iv512[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                                          0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                                          0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
    static constexpr uint64_t iv384[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull,
                                          0x152fecd8f70e5939ull, 0x67332667ffc00b31ull, 0x8eb44a8768581511ull,
                                          0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
    static constexpr uint64_t iv224[8] = {0x8C3D37C819544DA2ull, 0x73E1996689DCD4D6ull, 0x1DFAB7AE32FF9C82ull,
                                          0x679DD514582F9FCFull, 0x0F6D2B697BD44DA8ull, 0x77E36F7304C48942ull,
                                          0x3F9D85A86A1D36C8ull, 0x1112E6AD91D692A1ull};
    static constexpr uint64_t iv256[8] = {0x22312194FC2BF72Cull, 0x9F555FA3C84C64C2ull, 0x2393B86B6F53B151ull,
                                          0x963877195940EABDull, 0x96283EE2A88EFFE3ull, 0xBE5E1E2553863992ull,
                                          0x2B0199FC2C85B8AAull, 0x0EB72DDC81C52CA2ull};
    // The four variants run the same compression. Their distinct starting words ensure that, for
    // example, SHA-512/256 is not just the first half of a SHA-512 digest.
    const uint64_t* iv = iv512;
    switch (FHash_bitSize) {
        case 384: iv = iv384; break;
        case 224: iv = iv224; break;
        case 256: iv = iv256; break;
        default: break;
    }
    std::memcpy(CurrentHash, iv, 64);
    FState = EHashState::hashstate_initialized;
}

// The last bytes do not follow the digest size, hence the switch; each has to equal the one in the
// matching row of hash_support.
TBytes TSha512::getoid() const {
    switch (FHash_bitSize) {
        case 224: return sha2_oid(0x05);
        case 256: return sha2_oid(0x06);
        case 384: return sha2_oid(0x02);
        default: return sha2_oid(0x03);
    }
}

// ------------------------------------------------------------------- CRC-32

TCRC32::~TCRC32() { TCRC32::Burn(); }

std::span<const THashDescription> TCRC32::hash_support() {
    static const THashDescription rows[] = {
        {"crc-32", {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0E, 0x01}, 32, 0}};
    return rows;
}

// The start value is stored apart from the running value, so each later Init begins from it again.
// No row search is involved.
std::shared_ptr<TCRC32> TCRC32::FastCreate(uint32_t StartValue) {
    std::shared_ptr<TCRC32> h(new TCRC32(32));
    h->FStartValue = StartValue;
    return h;
}

void TCRC32::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    FValue = FStartValue;
    // The checksum function has to be set up before Update calls it, which check_update ensures by
    // initialising a burned object.
    FastCRC.init(TCrcStyle::CRC32_IEEE, Fle);
    FState = EHashState::hashstate_initialized;
}

void TCRC32::Update(const void* Buffer, int64_t len) {
    check_update();
    if (len <= 0) return;
    // The running value goes in and the updated one comes back, so input may be split at any byte
    // and needs no buffering.
    FValue = FastCRC.Fcrcfunc(Buffer, static_cast<ptrdiff_t>(len), FValue);
}

void TCRC32::Finish(void* Digest) {
    // Written low byte first regardless of the host: a value of 0x11223344 yields the bytes 44 33
    // 22 11.
    uint8_t out[4] = {static_cast<uint8_t>(FValue), static_cast<uint8_t>(FValue >> 8),
                      static_cast<uint8_t>(FValue >> 16), static_cast<uint8_t>(FValue >> 24)};
    std::memcpy(Digest, out, 4);
    Burn();
}

void TCRC32::Burn() {
    FastCRC.Clear();
    FValue = 0;
    FState = EHashState::hashstate_burned;
}

TBytes TCRC32::getoid() const { return {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0E, 0x01}; }

// -------------------------------------------------------------------- HAVAL

THaval::~THaval() { THaval::Burn(); }

std::span<const THashDescription> THaval::hash_support() {
    static const std::vector<THashDescription> rows = [] {
        std::vector<THashDescription> r;
        int n = 1;
        for (int passes = 3; passes <= 5; ++passes)
            for (int size = 128; size <= 256; size += 32, ++n)
                r.push_back({"haval" + std::to_string(size) + "." + std::to_string(passes),
                             {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x8D, 0x39, 0x02, 0x01, 0x01, static_cast<uint8_t>(n)},
                             size,
                             passes});
        return r;
    }();
    return rows;
}

// Makes a 256-bit, 5-pass object whose Finish uses another padding marker and a cumulative length.
// Its digests therefore differ from those of an ordinary haval256.5 object.
std::shared_ptr<THaval> THaval::create_buggy() {
    auto h = std::make_shared<THaval>("haval256.5");
    h->Fbuggy = true;
    return h;
}

void THaval::Init() {
    if (FState == EHashState::hashstate_initialized) Burn();
    compress_proc = FHash_Tag == 3 ? haval3_compress : FHash_Tag == 4 ? haval4_compress : haval5_compress;
    // All sizes and pass counts start from the same words. The variants are told apart by the
    // compression routine, the parameter bytes in the last block and the folding in Finish.
    static constexpr uint32_t iv[8] = {0x243F6A88u, 0x85A308D3u, 0x13198A2Eu, 0x03707344u,
                                       0xA4093822u, 0x299F31D0u, 0x082EFA98u, 0xEC4E6C89u};
    std::memcpy(CurrentHash, iv, sizeof iv);
    FState = EHashState::hashstate_initialized;
}

void THaval::Update(const void* Buffer, int64_t len) {
    check_update();
    if (len <= 0) return;
    auto* p = static_cast<const uint8_t*>(Buffer);
    auto n = static_cast<uint64_t>(len);
    // Flen counts bytes while data is being absorbed; Finish turns it into bits, so the fill level
    // can be derived from it only before that step.
    const size_t used = Flen % 128;
    Flen += n;
    if (used > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(128 - used, n));
        std::memcpy(HashBuffer + used, p, take);
        n -= take;
        p += take;
        if (used + take < 128) return;
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    if (n >= 128) {
        compress_many(compress_proc, CurrentHash, p, n / 128, 128);
        p += (n / 128) * 128;
        n %= 128;
    }
    if (n > 0) {
        std::memcpy(HashBuffer, p, n);
        // Finish relies on these zeros as padding between the marker and the parameter bytes at
        // 118.
        std::memset(HashBuffer + n, 0, 128 - n);
    }
}

// Pads, compresses the final block, then folds the eight chaining words down to the requested
// size. Unlike the SHA hashes, a shorter HAVAL digest is not a plain prefix of the state: the
// surplus words are added into the ones that are output.
void THaval::Finish(void* Digest) {
    check_finish();
    const size_t used = Flen % 128;
    HashBuffer[used] = Fbuggy ? 0x80 : 0x01;
    // The last ten bytes hold two parameter bytes and the 8-byte length. With 117 bytes used the
    // marker still fits in front of them; from 118 on, another block is needed.
    if (used >= 118) {
        compress_proc(CurrentHash, HashBuffer, 1);
        std::memset(HashBuffer, 0, sizeof HashBuffer);
    }
    const uint32_t size = static_cast<uint32_t>(FHash_bitSize);
    const uint32_t passes = static_cast<uint32_t>(FHash_Tag);
    // Packs the low two size bits, the pass count and a constant 1 into one byte; the next byte
    // takes the rest of the size. For haval256.5 this gives 0x29 (5 << 3, plus 1) and 0x40 (256 >>
    // 2).
    HashBuffer[118] = static_cast<uint8_t>(((size & 3) << 6) | (passes << 3) | 1);
    HashBuffer[119] = static_cast<uint8_t>((size >> 2) & 0xFF);
    Flen *= 8;
    uint64_t field = Flen;
    // In this mode the field holds the total of bits over successive Finish calls instead of the
    // length of the current input alone.
    if (Fbuggy) {
        FLen_Offset += Flen;
        field = FLen_Offset;
    }
    std::memcpy(HashBuffer + 120, &field, 8);
    compress_proc(CurrentHash, HashBuffer, 1);

    uint32_t* D = CurrentHash;
    // Valid for n from 1 to 31 only, since a shift by 32 would be undefined.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    switch (size) {
        case 128:
            // Each output word takes one byte from each of D[4] to D[7], a different one every
            // time, so all 16 surplus bytes are used. Here the rotation by 8 moves the byte of
            // D[4] to the bottom and that of D[7] to the top.
            D[0] += rotr((D[7] & 0x000000FFu) | (D[6] & 0xFF000000u) | (D[5] & 0x00FF0000u) | (D[4] & 0x0000FF00u), 8);
            D[1] += rotr((D[7] & 0x0000FF00u) | (D[6] & 0x000000FFu) | (D[5] & 0xFF000000u) | (D[4] & 0x00FF0000u), 16);
            D[2] += rotr((D[7] & 0x00FF0000u) | (D[6] & 0x0000FF00u) | (D[5] & 0x000000FFu) | (D[4] & 0xFF000000u), 24);
            D[3] += (D[7] & 0xFF000000u) | (D[6] & 0x00FF0000u) | (D[5] & 0x0000FF00u) | (D[4] & 0x000000FFu);
            break;
        case 160:
            // D[5] to D[7] are each cut into fields of 6, 6, 7, 6 and 7 bits, 32 in total, and
            // each output word receives one field from every surplus word. The rotation or shift
            // brings the lowest field down to bit 0.
            D[0] += rotr((D[7] & 0x3Fu) | (D[6] & (0x7Fu << 25)) | (D[5] & (0x3Fu << 19)), 19);
            D[1] += rotr((D[7] & (0x3Fu << 6)) | (D[6] & 0x3Fu) | (D[5] & (0x7Fu << 25)), 25);
            D[2] += (D[7] & (0x7Fu << 12)) | (D[6] & (0x3Fu << 6)) | (D[5] & 0x3Fu);
            D[3] += ((D[7] & (0x3Fu << 19)) | (D[6] & (0x7Fu << 12)) | (D[5] & (0x3Fu << 6))) >> 6;
            D[4] += ((D[7] & (0x7Fu << 25)) | (D[6] & (0x3Fu << 19)) | (D[5] & (0x7Fu << 12))) >> 12;
            break;
        case 192:
            // Here only D[6] and D[7] are surplus; their fields are 5, 5, 6, 5, 5 and 6 bits wide,
            // one for each of the six output words.
            D[0] += rotr((D[7] & 0x1Fu) | (D[6] & (0x3Fu << 26)), 26);
            D[1] += (D[7] & (0x1Fu << 5)) | (D[6] & 0x1Fu);
            D[2] += ((D[7] & (0x3Fu << 10)) | (D[6] & (0x1Fu << 5))) >> 5;
            D[3] += ((D[7] & (0x1Fu << 16)) | (D[6] & (0x3Fu << 10))) >> 10;
            D[4] += ((D[7] & (0x1Fu << 21)) | (D[6] & (0x1Fu << 16))) >> 16;
            D[5] += ((D[7] & (0x3Fu << 26)) | (D[6] & (0x1Fu << 21))) >> 21;
            break;
        case 224:
            // The single surplus word D[7] is spread from its top bits down in pieces of 5, 5, 4,
            // 5, 4, 5 and 4 bits, so each of its 32 bits is used once.
            D[0] += (D[7] >> 27) & 0x1F;
            D[1] += (D[7] >> 22) & 0x1F;
            D[2] += (D[7] >> 18) & 0x0F;
            D[3] += (D[7] >> 13) & 0x1F;
            D[4] += (D[7] >> 9) & 0x0F;
            D[5] += (D[7] >> 4) & 0x1F;
            D[6] += D[7] & 0x0F;
            break;
        // At 256 bits all eight words are output and nothing is folded.
        default: break;
    }
    std::memcpy(Digest, CurrentHash, size / 8);
    Flen = 0;
    if (!Fbuggy) Burn();
}

void THaval::Burn() {
    if (FState != EHashState::hashstate_initialized) return;
    Flen = 0;
    wipe(HashBuffer, sizeof HashBuffer);
    wipe(CurrentHash, sizeof CurrentHash);
    FState = EHashState::hashstate_burned;
}

TBytes THaval::getoid() const {
    TBytes o = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0x8D, 0x39, 0x02, 0x01, 0x01};
    // Recomputes the row number of hash_support from size and passes. For haval192.4 it is (6 - 3)
    // + 1 * 5 = 8, the same value that n has for that row.
    o.push_back(static_cast<uint8_t>(((FHash_bitSize >> 5) - 3) + (FHash_Tag - 3) * 5));
    return o;
}

// ----------------------------------------------------------------- registry

namespace {

template <class T>
THashClass make_class(std::string_view name) {
    // The lambdas capture nothing and so convert to the plain function pointers of THashClass.
    // Each fixes T at compile time, and the object is returned as a THash pointer.
    return THashClass{
        name,
        [] { return T::hash_support(); },
        [](std::string_view n) -> std::shared_ptr<THash> { return std::make_shared<T>(n); },
        [](const TBytes& oid) -> std::shared_ptr<THash> { return std::make_shared<T>(THash::by_oid, oid); },
    };
}

}  // namespace

std::span<const THashClass> hash_classes() {
    // The array is static, so pointers to its rows stay valid for the whole run; the registry
    // stores such pointers. The order here is also the order in which hash_list registers the
    // classes.
    static const THashClass classes[] = {
        make_class<TCRC32>("TCRC32"), make_class<TMD5>("TMD5"),       make_class<TSha1>("TSha1"),
        make_class<Tsha2>("Tsha2"),   make_class<TSha512>("TSha512"), make_class<TRipeMD>("TRipeMD"),
        make_class<THaval>("THaval"),
    };
    return classes;
}

// Compares class names exactly, including case: "Tsha2" is found but "TSha2" gives nullptr.
// Variant names such as "sha256" are not class names and find nothing here.
const THashClass* find_hash_class(std::string_view class_name) {
    for (const auto& c : hash_classes())
        if (c.class_name == class_name) return &c;
    return nullptr;
}

}  // namespace orvid::crypto
