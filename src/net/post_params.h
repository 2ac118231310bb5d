// src/net/post_params.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"

namespace orvid::net {

using TBytes = base::TBytes;

// An encoding outside EEncodingFormat, or a text stored without one:
// "[POST PARAMETER] Invalid encoding.".
using PostParamBase = base::Exception;
ORVID_EXCEPTION(EPostParamException, PostParamBase);

// How a value is kept and written.
enum EEncodingFormat : uint8_t { EF_UNSPECIFIED = 0, EF_URL = 1, EF_BASE64 = 2, EF_BINARY = 3 };

// One key-value pair of a form body or of a signed answer's text.
struct TPostParam {
    int64_t index = 0;      // count of the list when added; order in the text when decoded
    int64_t start_pos = 0;  // offset of the key's first byte in the decoded (or encoded) text
    int64_t next_pos = 0;   // offset just after the value
    EEncodingFormat Encoding = EF_UNSPECIFIED;
    bool CacheKey = false;  // takes part in the cache file's name
    std::string Key;        // UTF-8
    TBytes RawValue;        // the value as it stands in the body or the answer

    void init();
    // Bytes Encode writes at most: key + value + 1, plus 22 for a binary value.
    int64_t AllocForEncoding() const;
    // Writes "key=value" at buffer[pos] (the buffer grows when short), moves
    // pos past it and returns the bytes written. Sets start_pos and next_pos
    // to the written positions.
    int64_t Encode(std::string& buffer, int64_t& pos);
    // Reads the next pair of text[pos, len) (offsets from the start of text);
    // false when no key is left. pos moves past the pair's line end.
    bool Decode(const uint8_t* text, int64_t& pos, int64_t len);
    void SetBinData(const TBytes& Data);
    // lookup3 hashlittle (initial value 0) of the encoded pair; 0 when the
    // pair is not a cache key.
    uint32_t KVHash() const;
    // Stores a text by Encoding (EF_UNSPECIFIED raises).
    void SetStrValue(std::string_view text);
    // The value as text, decoded by Encoding.
    std::string GetStrValue() const;
    // The encoded "key=value" bytes.
    std::string encoded() const;
};

// A list of pairs sorted by key, each key once. Not thread-safe: its owner
// locks it.
class TpostParams {
public:
    // Keys compared byte by byte (upper case before lower case).
    static TpostParams CreateCaseSens() { return TpostParams(false); }
    // Keys compared with ASCII letters taken as upper case.
    static TpostParams CreateIgnoreCase() { return TpostParams(true); }

    bool ignore_case() const { return ignore_case_; }
    // The entries differ from the last text encoded or decoded.
    bool Changed() const { return changed_; }
    void SetChanged(bool v) { changed_ = v; }
    int64_t Count() const { return static_cast<int64_t>(items_.size()); }
    const std::vector<TPostParam>& Items() const { return items_; }
    const TPostParam* Find(std::string_view key) const;

    bool HaveParam(std::string_view key) const { return Find(key) != nullptr; }
    // Replaces the entry of the same key, or inserts the pair in key order
    // with index = the current count; true when the key was new.
    bool AddOrSetParam(TPostParam param);
    bool RemoveParam(std::string_view key);
    void Clear();
    bool ReadStrParam(std::string_view key, std::string& S) const;
    // The raw value read as UTF-8 whatever its encoding, and its start_pos.
    bool ReadStrParam(std::string_view key, std::string& S, int64_t& position) const;
    // The raw value decoded as base64 whatever its encoding.
    bool ReadB64Param(std::string_view key, TBytes& S) const;
    bool ReadB64Param(std::string_view key, TBytes& S, int64_t& position) const;
    // The form body: the pairs in key order joined by "&".
    std::string Encode();
    // Adds the pairs of the text [start, next); returns how many were read.
    int64_t Decode(const uint8_t* start, const uint8_t* next);
    int64_t Decode(std::string_view text) {
        auto p = reinterpret_cast<const uint8_t*>(text.data());
        return Decode(p, p + text.size());
    }
    void Assign(const TpostParams& Source);

private:
    explicit TpostParams(bool ignore_case) : ignore_case_(ignore_case) {}
    int compare(std::string_view a, std::string_view b) const;
    // Index of the key, or -(insertion point) - 1.
    int64_t search(std::string_view key) const;

    bool ignore_case_;
    bool changed_ = false;
    std::vector<TPostParam> items_;
};

}  // namespace orvid::net
