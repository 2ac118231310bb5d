// src/l10n/keyed_digest.cpp
#include "l10n/keyed_digest.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "crypto/hashes.h"

namespace orvid::l10n {

// Runs two chained hash passes over one reused hash object, each opening with a 64-byte block
// derived from the key; Init must restart the object before each pass.
std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
    constexpr size_t kBlock = 64;
    crypto::TSha1 sha;
    std::array<uint8_t, kBlock> k{};
    // A 64-byte key is used as it stands; a 65-byte key becomes its 20-byte digest, leaving 44
    // zero bytes in k.
    if (key.size() > kBlock) {
        sha.Init();
        sha.Update(key);
        crypto::TBytes d;
        sha.finalize(d);
        std::copy(d.begin(), d.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<uint8_t, kBlock> pad{};
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    sha.Init();
    sha.Update(pad.data(), int64_t(kBlock));
    sha.Update(data);
    crypto::TBytes inner;
    sha.finalize(inner);
    // Starts again from k, because XORing the existing pad would mix both constants.
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    sha.Init();
    sha.Update(pad.data(), int64_t(kBlock));
    // Takes the raw digest bytes; hex digits here would change the result.
    sha.Update(inner);
    crypto::TBytes outer;
    sha.finalize(outer);
    return base::bytes_to_hex(outer, false);
}

}  // namespace orvid::l10n
