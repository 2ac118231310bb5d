/*
 * Supplies the parts of a hash object that do not depend on the algorithm: choosing a variant from
 * descriptor rows, feeding it memory, streams or files, and delivering the digest as bytes, text,
 * DER or a folded integer. The one-call methods go through Init, Update and Finish in that order,
 * restarting the object each time. FHash_bitSize fixes the digest length throughout, and FState
 * tells the check methods whether a message can be continued or finished.
 */
#include "crypto/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/encoding.h"

namespace orvid::crypto {

namespace {

[[noreturn]] void raise_unsupported(const std::string& what) {
    throw EHashException("The hash method \"" + what + "\" is unsupported by this object.");
}

// A decimal integer, optionally signed, and nothing else.
bool parse_int(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return false;
    for (size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped here: "+256"
    // is parsed from "256".
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

constexpr int64_t kStreamChunk = 65536;
constexpr int64_t kFileChunk = 32768;
// hash_file reads files up to and including this size whole, and samples larger ones.
constexpr int64_t kFileWholeLimit = 1048576;

// Reads exactly len bytes at offset; false on a short read or an error.
bool pread_all(int fd, uint8_t* buf, int64_t len, int64_t offset) {
    while (len > 0) {
        const ssize_t n = ::pread(fd, buf, static_cast<size_t>(len), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before len bytes were read, for instance because it shrank
        // after its size was taken.
        if (n <= 0) return false;
        buf += n;
        len -= n;
        offset += n;
    }
    return true;
}

// Reduces a digest of any length to one word by mixing in its successive whole words. Trailing
// bytes that do not fill a word are left out: a 20-byte digest folded to 8 bytes uses offsets 0
// and 8 and stops there, since 16 + 8 exceeds 20. A digest of exactly the word's size is returned
// unmixed.
template <class W>
W fold(THash& h, W k, int s) {
    constexpr int wbytes = sizeof(W);
    const int n = h.hash_bitsize() / 8;
    if (n == wbytes) {
        W v;
        h.Finish(&v);
        return v;
    }
    // Room for at least one word: a digest shorter than the word is zero-padded.
    std::vector<uint8_t> block(static_cast<size_t>(std::max(n, wbytes)), 0);
    h.Finish(block.data());
    W acc;
    std::memcpy(&acc, block.data(), wbytes);
    for (int off = wbytes; off + wbytes <= n; off += wbytes) {
        W w;
        std::memcpy(&w, block.data() + off, wbytes);
        W t = static_cast<W>(static_cast<W>(acc ^ w) * k);
        t = static_cast<W>(t ^ (t >> s));
        acc = static_cast<W>(static_cast<W>(w ^ t) * k);
        acc = static_cast<W>(acc ^ (acc >> s));
        acc = static_cast<W>(acc * k);
    }
    return acc;
}

}  // namespace

// An empty name takes the first row, a decimal number is matched against BitLength, and other text
// must equal a row's name exactly. The first match wins, so row order matters when two rows share
// a length. A number that matches no length is not tried as a name; it throws.
THash::THash(std::span<const THashDescription> rows, std::string_view name) {
    const THashDescription* chosen = nullptr;
    int64_t bits = 0;
    if (name.empty()) {
        if (!rows.empty()) chosen = &rows[0];
    } else if (parse_int(name, bits)) {
        for (const auto& r : rows)
            if (r.BitLength == bits) {
                chosen = &r;
                break;
            }
    } else {
        for (const auto& r : rows)
            if (r.name == name) {
                chosen = &r;
                break;
            }
    }
    if (!chosen) {
        FHash_name = std::string(name);
        raise_unsupported(FHash_name);
    }
    set_description(*chosen);
}

// The unnamed tag parameter only selects this overload. An empty OID takes the first row, as an
// empty name does above.
THash::THash(std::span<const THashDescription> rows, oid_tag, const TBytes& OID) {
    const THashDescription* chosen = nullptr;
    if (OID.empty()) {
        if (!rows.empty()) chosen = &rows[0];
    } else {
        for (const auto& r : rows)
            if (r.OID == OID) {
                chosen = &r;
                break;
            }
    }
    if (!chosen) {
        FHash_name = base::oid_to_text(OID);
        raise_unsupported(FHash_name);
    }
    set_description(*chosen);
}

// Sets the size without a descriptor row. A size of 0 makes check_update and check_finish throw.
THash::THash(int32_t bit_size) : FHash_bitSize(bit_size) {}

void THash::set_description(const THashDescription& row) {
    FHash_name = row.name;
    FHash_bitSize = row.BitLength;
    FHash_Tag = row.Tag;
}

std::vector<THashDescription> THash::GetHashList() const {
    auto r = rows();
    return {r.begin(), r.end()};
}

// A burned object is restarted here, so updating after a burn begins a new message, whereas
// check_finish refuses the burned state. The size test comes first so that Init is not run for an
// unknown variant.
void THash::check_update() {
    if (FHash_bitSize == 0) throw EHashException("Can't perform any operation on a hash in invalid/unknown state.");
    if (FState == EHashState::hashstate_burned) Init();
}

void THash::check_finish() const {
    if (FHash_bitSize == 0) throw EHashException("Can't perform any operation on a hash in invalid/unknown state.");
    if (FState == EHashState::hashstate_burned) throw EHashException("Can't finish an uninitialized hash");
}

void THash::Update(std::string_view S) { Update(S.data(), static_cast<int64_t>(S.size())); }

void THash::Update(const TBytes& src) { Update(src.data(), static_cast<int64_t>(src.size())); }

void THash::Update(base::Stream& S) {
    const int64_t size = S.size();
    if (size < 0) {
        // No known size (a pipe): everything up to its end.
        Update(S, INT64_MAX);
        return;
    }
    // Hashing starts at the stream's current position, not at its beginning: size 100 at position
    // 40 leaves 60 bytes.
    const int64_t remaining = size - S.position();
    if (remaining <= 0) return;  // at or beyond the end: nothing to hash
    Update(S, remaining);
}

void THash::Update(base::Stream& S, int64_t len) {
    if (len <= 0) return;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(len, kStreamChunk)));
    int64_t remaining = len;
    while (remaining > 0) {
        const int64_t want = std::min(remaining, kStreamChunk);
        const int64_t got = S.read(buf.data(), want);
        // A negative result adds nothing and falls into the short-read branch below, where the
        // stream's size and position decide between end and failure.
        if (got > 0) {
            Update(buf.data(), got);
            remaining -= got;
        }
        if (got < want) {
            // Short: the end of the stream, or a failure if bytes remain
            // before its end.
            const int64_t size = S.size();
            if (size >= 0 && S.position() < size)
                throw EHashReadError("Stream read error at position " + std::to_string(S.position()));
            break;
        }
    }
}

int32_t THash::finalize(TBytes& digest) {
    digest.clear();
    const int32_t n = FHash_bitSize / 8;
    if (n > 0) {
        digest.resize(static_cast<size_t>(n));
        Finish(digest.data());
    }
    return n;
}

// Returns the full digest length even when fewer bytes are copied, so a caller can detect
// truncation: a 20-byte digest with maxlen 8 copies the first 8 bytes and returns 20. The hash is
// finished even if maxlen is 0.
int32_t THash::finalize(void* digest, int32_t maxlen) {
    TBytes tmp;
    const int32_t n = finalize(tmp);
    if (maxlen > 0) std::memcpy(digest, tmp.data(), static_cast<size_t>(std::min(maxlen, n)));
    return n;
}

uint64_t THash::Finish64() { return fold<uint64_t>(*this, 0x9DDFEA08EB382D69ull, 47); }
uint32_t THash::Finish32() { return fold<uint32_t>(*this, 0xCC9E2D51u, 15); }
uint16_t THash::Finish16() { return fold<uint16_t>(*this, 0xE2D5, 12); }
uint8_t THash::Finish08() { return fold<uint8_t>(*this, 0x6C, 5); }

// With DER set, the digest is wrapped as a sequence holding the algorithm identifier (OID and
// NULL) and an octet string. getoid must yield the OID's content bytes alone, since its tag and
// length are written here.
TBytes THash::hash(const void* Buffer, int64_t len, bool DER) {
    Init();
    Update(Buffer, len);
    TBytes digest;
    finalize(digest);
    if (!DER) return digest;
    const TBytes oid = getoid();
    const auto lo = static_cast<uint8_t>(oid.size());
    const auto ld = static_cast<uint8_t>(digest.size());
    TBytes out;
    out.reserve(oid.size() + digest.size() + 10);
    // The inner length counts the OID, its two header bytes and the two-byte NULL; the outer one
    // adds two more headers and the digest. A 5-byte OID with a 20-byte digest gives 9 and 33, 35
    // bytes in all. Lengths are single bytes, a form DER allows up to 127.
    out.insert(out.end(), {0x30, static_cast<uint8_t>(lo + ld + 8), 0x30, static_cast<uint8_t>(lo + 4), 0x06, lo});
    out.insert(out.end(), oid.begin(), oid.end());
    out.insert(out.end(), {0x05, 0x00, 0x04, ld});
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

TBytes THash::hash(std::string_view S, bool DER) { return hash(S.data(), static_cast<int64_t>(S.size()), DER); }

TBytes THash::hash(const TBytes& src, bool DER) { return hash(src.data(), static_cast<int64_t>(src.size()), DER); }

TBytes THash::hash(base::Stream& S) {
    Init();
    Update(S);
    TBytes digest;
    finalize(digest);
    return digest;
}

// Digest must have room for FHash_bitSize / 8 bytes. If that is 0 or less, nothing is hashed or
// written.
int32_t THash::hash(const void* Buffer, int64_t len, void* Digest) {
    const int32_t n = FHash_bitSize / 8;
    if (n > 0) {
        Init();
        Update(Buffer, len);
        Finish(Digest);
    }
    return n;
}

bool THash::hash_file(const std::string& src, void* Digest) {
    try {
        // Drops any message in progress, including what an earlier failed call left behind.
        Burn();
        Init();
        const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        const int64_t size = st.st_size;
        std::vector<uint8_t> buf(static_cast<size_t>(kFileChunk));
        if (size <= kFileWholeLimit) {
            int64_t offset = 0;
            while (offset < size) {
                const int64_t chunk = std::min(size - offset, kFileChunk);
                if (!pread_all(fd, buf.data(), chunk, offset)) return false;
                Update(buf.data(), chunk);
                offset += chunk;
            }
        } else {
            // Large files are represented by three 32 KiB samples, at the start, the midpoint and
            // the end. For 2,000,000 bytes the offsets are 0, 1,000,000 and 1,967,232. The result
            // therefore equals the plain digest of the content only up to kFileWholeLimit, and
            // changing the limit or the offsets changes the digests of large files.
            for (const int64_t offset : {int64_t{0}, size / 2, size - kFileChunk}) {
                if (!pread_all(fd, buf.data(), kFileChunk, offset)) return false;
                Update(buf.data(), kFileChunk);
            }
        }
        // The caller's buffer is first written here, so a failed open or read leaves it untouched.
        Finish(Digest);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool THash::hash_file(const std::string& src, TBytes& Digest) {
    if (FHash_bitSize <= 0) {
        Digest.clear();
        return false;
    }
    Digest.assign(static_cast<size_t>(FHash_bitSize / 8), 0);
    if (!hash_file(src, static_cast<void*>(Digest.data()))) {
        // Emptied so that the zero fill above cannot be taken for a digest.
        Digest.clear();
        return false;
    }
    return true;
}

// The hash_As methods hash src as a new message, so data fed earlier through Update is discarded.
std::string THash::hash_AsHex(std::string_view src, bool upcase) {
    return base::bytes_to_hex(hash(src, false), upcase);
}
std::string THash::hash_AsHex(const TBytes& src, bool upcase) {
    return base::bytes_to_hex(hash(src, false), upcase);
}
std::string THash::hash_AsB64(std::string_view src, bool safe_charset) {
    return base::base64_encode(hash(src, false), safe_charset);
}
std::string THash::hash_AsB64(const TBytes& src, bool safe_charset) {
    return base::base64_encode(hash(src, false), safe_charset);
}
std::string THash::hash_AsHex_rbs(const TBytes& src, bool upcase) {
    return base::bytes_to_hex_ansi(hash(src, false), upcase);
}
std::string THash::hash_AsHex_rbs(std::string_view src, bool upcase) {
    return base::bytes_to_hex_ansi(hash(src, false), upcase);
}
std::string THash::hash_AsB64_rbs(const TBytes& src, bool safe_charset) {
    return base::base64_encode_to_ansi(hash(src, false), safe_charset);
}

// Finishes the message in progress, unlike the hash_As methods. The clamp to 0 keeps a negative
// bit size from becoming a huge unsigned length.
std::string THash::digest_string() {
    TBytes d(static_cast<size_t>(std::max(FHash_bitSize / 8, 0)));
    Finish(d.data());
    return base::base64_encode(d, false);
}

std::string THash::hex_string() {
    TBytes d(static_cast<size_t>(std::max(FHash_bitSize / 8, 0)));
    Finish(d.data());
    return base::bytes_to_hex(d, false);
}

}  // namespace orvid::crypto
