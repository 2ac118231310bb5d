// src/net/post_params.cpp
#include "net/post_params.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/utf16.h"
#include "crypto/rtti_storage.h"

namespace orvid::net {

namespace {

const char kInvalidEncoding[] = "[POST PARAMETER] Invalid encoding.";

// Strict check that decodes each sequence to its code point: cut-off sequences, overlong forms,
// surrogates and values above 0x10FFFF fail, and an empty text passes.
bool is_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Tested before the loop below reads s[i + k], so a sequence cut off by the end of the
        // text is not read past n.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms have valid bit patterns and show only in the value: C0 80 gives cp 0,
        // below the 0x80 where two-byte forms start, while C3 A9 gives (3 << 6) | 0x29 = 0xE9 and
        // passes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// UTF-8 when the bytes are UTF-8, else one character per byte of that code.
std::string utf8_or_bytes(const TBytes& b) {
    std::string s(b.begin(), b.end());
    if (is_utf8(s)) return s;
    std::string out;
    for (uint8_t c : b) base::append_utf8(out, c);
    return out;
}

bool key_start(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ' ';
}

bool line_end(uint8_t c) { return c == '\n' || c == '\r' || c == 0; }

void check_encoding(EEncodingFormat e) {
    if (static_cast<uint8_t>(e) > EF_BINARY) throw EPostParamException(kInvalidEncoding);
}

}  // namespace

void TPostParam::init() { *this = TPostParam {}; }

int64_t TPostParam::AllocForEncoding() const {
    check_encoding(Encoding);
    int64_t n = static_cast<int64_t>(Key.size() + RawValue.size()) + 1;
    // Room for the prefix encoded() adds: "[bin+" is 5 bytes, a 64-bit size at most 16 hex digits
    // and "]" 1, together 22.
    if (Encoding == EF_BINARY) n += 22;
    return n;
}

std::string TPostParam::encoded() const {
    check_encoding(Encoding);
    std::string out = Key;
    out += '=';
    if (Encoding == EF_BINARY) {
        out += "[bin+";
        // An empty binary value is written as "[bin+]" without a digit; 26 bytes give "[bin+1a]"
        // followed by the bytes themselves.
        if (!RawValue.empty()) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(RawValue.size()));
            out += hex;
        }
        out += ']';
    }
    out.append(RawValue.begin(), RawValue.end());
    return out;
}

int64_t TPostParam::Encode(std::string& buffer, int64_t& pos) {
    const std::string e = encoded();
    if (pos < 0) pos = 0;
    if (static_cast<int64_t>(buffer.size()) < pos + static_cast<int64_t>(e.size()))
        buffer.resize(static_cast<size_t>(pos) + e.size());
    std::memcpy(buffer.data() + pos, e.data(), e.size());
    start_pos = pos;
    pos += static_cast<int64_t>(e.size());
    next_pos = pos;
    return static_cast<int64_t>(e.size());
}

// Pairs end at line ends, not at "&". With CR LF between a=1 and b=2, the first call reads key a
// and value 1, sets next_pos to 3 and pos to 5, where the second call starts.
bool TPostParam::Decode(const uint8_t* text, int64_t& pos, int64_t len) {
    while (pos < len && !key_start(text[pos])) ++pos;
    if (pos >= len) return false;
    // Reset only once a key is found, so a false return leaves the fields as they were. Without
    // the reset, a marker's Encoding would carry over to the next pair when the object is reused,
    // as TpostParams::Decode does.
    init();
    start_pos = pos;
    int64_t p = pos;
    while (p < len && text[p] != '=' && !line_end(text[p])) ++p;
    Key.assign(reinterpret_cast<const char*>(text + pos), static_cast<size_t>(p - pos));
    int64_t v;
    if (p < len && text[p] == '=') {
        v = p + 1;
        // The length test keeps memcmp inside the text. The 7-byte marker is dropped but the value
        // stays coded: "=?URL?=a%20b" leaves a%20b in RawValue for GetStrValue to decode.
        if (len - v >= 7) {
            if (std::memcmp(text + v, "=?URL?=", 7) == 0) {
                Encoding = EF_URL;
                v += 7;
            } else if (std::memcmp(text + v, "=?B64?=", 7) == 0) {
                Encoding = EF_BASE64;
                v += 7;
            }
        }
        int64_t e = v;
        while (e < len && !line_end(text[e])) ++e;
        RawValue.assign(text + v, text + e);
        p = e;
    }
    // A key without "=" has an empty value: the next line stays a pair of its own.
    next_pos = p;
    while (p < len && line_end(text[p])) ++p;
    pos = p;
    return true;
}

void TPostParam::SetBinData(const TBytes& Data) {
    Encoding = EF_BINARY;
    RawValue = Data;
}

uint32_t TPostParam::KVHash() const {
    if (!CacheKey) return 0;
    // The hash covers the key and any binary prefix too, so the same value bytes under another key
    // are different input.
    const std::string e = encoded();
    return crypto::hashlittle(e.data(), e.size(), 0);
}

// Encoding must be set first, since it picks the stored form. A pair decoded without a marker is
// EF_UNSPECIFIED and raises here, with RawValue untouched.
void TPostParam::SetStrValue(std::string_view text) {
    switch (Encoding) {
        case EF_URL:
            RawValue.clear();
            base::url_encode_to_bytes(text, RawValue);
            break;
        case EF_BASE64:
            RawValue.clear();
            base::base64_encode_text(text, RawValue);
            break;
        case EF_BINARY:
            RawValue.assign(text.begin(), text.end());
            break;
        default:
            throw EPostParamException(kInvalidEncoding);
    }
}

std::string TPostParam::GetStrValue() const {
    switch (Encoding) {
        case EF_UNSPECIFIED:
            return utf8_or_bytes(RawValue);
        case EF_BINARY:
            return base::utf8_sanitize(std::string_view(reinterpret_cast<const char*>(RawValue.data()), RawValue.size()));
        case EF_URL:
            return base::url_decode_bytes(RawValue);
        case EF_BASE64: {
            TBytes raw;
            // Bad base64 gives an empty text, which a caller cannot tell from an empty value;
            // ReadB64Param reports it with false instead.
            if (!base::base64_decode_bytes(RawValue, raw)) return {};
            return utf8_or_bytes(raw);
        }
    }
    throw EPostParamException(kInvalidEncoding);
}

// Bytes are compared unsigned, so non-ASCII ones sort after ASCII; when one key is a prefix of the
// other, the shorter comes first.
int TpostParams::compare(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = static_cast<uint8_t>(a[i]);
        int y = static_cast<uint8_t>(b[i]);
        if (ignore_case_) {
            if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
            if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
        }
        if (x != y) return x - y;
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// Binary search, right only while items_ is sorted by compare() under the current ignore_case_.
int64_t TpostParams::search(std::string_view key) const {
    int64_t lo = 0, hi = static_cast<int64_t>(items_.size()) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        const int c = compare(items_[static_cast<size_t>(mid)].Key, key);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // lo is now where the key belongs. With keys a and c, looking for b ends at lo = 1 and returns
    // -2, which callers turn back with -(-2) - 1 = 1; the extra -1 keeps "insert at 0" apart from
    // "found at 0".
    return -lo - 1;
}

// The pointer leads into items_, so adding, removing, clearing or assigning entries can invalidate
// it.
const TPostParam* TpostParams::Find(std::string_view key) const {
    const int64_t i = search(key);
    return i >= 0 ? &items_[static_cast<size_t>(i)] : nullptr;
}

bool TpostParams::AddOrSetParam(TPostParam param) {
    const int64_t i = search(param.Key);
    changed_ = true;
    if (i >= 0) {
        items_[static_cast<size_t>(i)] = std::move(param);
        return false;
    }
    param.index = static_cast<int64_t>(items_.size());
    items_.insert(items_.begin() + (-i - 1), std::move(param));
    return true;
}

bool TpostParams::RemoveParam(std::string_view key) {
    const int64_t i = search(key);
    if (i < 0) return false;
    items_.erase(items_.begin() + i);
    changed_ = true;
    return true;
}

void TpostParams::Clear() {
    items_.clear();
    changed_ = true;
}

bool TpostParams::ReadStrParam(std::string_view key, std::string& S) const {
    S.clear();
    const TPostParam* p = Find(key);
    if (!p) return false;
    S = p->GetStrValue();
    return true;
}

bool TpostParams::ReadStrParam(std::string_view key, std::string& S, int64_t& position) const {
    S.clear();
    const TPostParam* p = Find(key);
    if (!p) return false;
    S = base::utf8_sanitize(std::string_view(reinterpret_cast<const char*>(p->RawValue.data()), p->RawValue.size()));
    position = p->start_pos;
    return true;
}

bool TpostParams::ReadB64Param(std::string_view key, TBytes& S) const {
    int64_t pos;
    return ReadB64Param(key, S, pos);
}

bool TpostParams::ReadB64Param(std::string_view key, TBytes& S, int64_t& position) const {
    S.clear();
    const TPostParam* p = Find(key);
    if (!p) return false;
    // False means a missing key or bad base64; clearing S drops anything the decoder may have
    // written before it failed.
    if (!base::base64_decode_bytes(p->RawValue, S)) {
        S.clear();
        return false;
    }
    position = p->start_pos;
    return true;
}

std::string TpostParams::Encode() {
    int64_t total = 0;
    for (const auto& p : items_) total += p.AllocForEncoding() + 1;
    std::string out;
    out.reserve(static_cast<size_t>(std::max<int64_t>(total - 1, 0)));
    int64_t pos = 0;
    for (auto& p : items_) {
        // Even an empty pair writes "=", so pos is 0 only before the first pair. Moving pos along
        // with push_back keeps it equal to out.size(), where the next pair is written.
        if (pos > 0) {
            out.push_back('&');
            ++pos;
        }
        p.Encode(out, pos);
    }
    out.resize(static_cast<size_t>(pos));
    changed_ = false;
    return out;
}

// Merges into the present entries instead of clearing them, and a later pair replaces an earlier
// one of the same key: lines a=1 and a=2 return 2 but leave one entry, a=2 with index 1.
int64_t TpostParams::Decode(const uint8_t* start, const uint8_t* next) {
    const int64_t len = next > start ? next - start : 0;
    int64_t pos = 0, count = 0;
    TPostParam p;
    while (p.Decode(start, pos, len)) {
        const int64_t order = count++;
        const int64_t i = search(p.Key);
        p.index = order;
        if (i >= 0)
            items_[static_cast<size_t>(i)] = p;
        else
            items_.insert(items_.begin() + (-i - 1), p);
    }
    changed_ = false;
    return count;
}

void TpostParams::Assign(const TpostParams& Source) {
    items_ = Source.items_;
    // search() needs the order of this list's own case rule, and the two differ: "_" (95) sorts
    // before "a" (97) by bytes but after it once "a" counts as "A" (65).
    if (Source.ignore_case_ != ignore_case_)
        std::stable_sort(items_.begin(), items_.end(),
                         [this](const TPostParam& a, const TPostParam& b) { return compare(a.Key, b.Key) < 0; });
    changed_ = true;
}

}  // namespace orvid::net
