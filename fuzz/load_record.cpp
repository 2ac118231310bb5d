// Loads arbitrary bytes as a stored record (and as a list of records) in
// every flag combination: only ERecordLoaderError and the stream read errors
// may come out, and nothing may read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stream.h"
#include "crypto/rtti_storage.h"

namespace fz {

struct TPair {
    std::string Key;
    std::string Value;
};
ORVID_DECLARE_TYPE(TPair);
// Registered under a spelled-out unit and generic type name, where the other records here go by
// their own C++ name.
ORVID_RECORD_TYPE_NAMED(TPair, "System.Generics.Collections", "TPair<System.string,System.string>", ORVID_FIELD(Key),
                        ORVID_FIELD(Value));

struct TInner {
    std::string name;
    int32_t n = 0;
    std::array<int16_t, 3> small{};
};
ORVID_DECLARE_TYPE(TInner);
ORVID_RECORD_TYPE(TInner, "fz", ORVID_FIELD(name), ORVID_FIELD(n), ORVID_FIELD(small));

struct TPlain {
    int64_t v = 0;
    uint8_t b = 0;
};
ORVID_DECLARE_TYPE(TPlain);
ORVID_RECORD_TYPE(TPlain, "fz", ORVID_FIELD(v), ORVID_FIELD(b));

// Mixes fixed and growing arrays, strings, nested records and lists of records, so that one load
// has to handle many field shapes, some of them inside others.
struct TMsg {
    std::array<uint8_t, 8> magic{};
    bool flag = false;
    std::string text;
    std::vector<TPair> pairs;
    std::vector<uint8_t> data;
    std::vector<std::string> list;
    std::string raw;
    std::string shorts;
    std::string var;
    TInner inner;
    TPlain plain;
    std::vector<TInner> inners;
    std::array<std::string, 2> two;
    double when = 0;
};
ORVID_DECLARE_TYPE(TMsg);
// The C++ type alone does not settle how some fields are stored: text, raw, shorts and var are all
// std::string, and when is a plain double. The AS entries therefore name the storage type
// themselves.
ORVID_RECORD_TYPE(TMsg, "fz", ORVID_UNTYPED_FIELD(magic), ORVID_FIELD(flag), ORVID_FIELD(text), ORVID_FIELD(pairs),
                  ORVID_FIELD(data), ORVID_FIELD(list), ORVID_FIELD_AS(raw, orvid::base::lstring_type()),
                  ORVID_FIELD_AS(shorts, orvid::base::short_string_type()),
                  ORVID_FIELD_AS(var, orvid::base::variant_type()), ORVID_FIELD(inner), ORVID_FIELD(plain),
                  ORVID_FIELD(inners), ORVID_FIELD(two), ORVID_FIELD_AS(when, orvid::base::datetime_type()));

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The low four bits pick one of 16 flag combinations and the high bits are dropped: 0x13 and
    // 0x03 both load with flags 3.
    const uint8_t flags = data[0] & 0x0F;
    orvid::base::TBytes bytes(data + 1, data + size);
    try {
        orvid::base::TMemoryStream m(bytes);
        fz::TMsg msg;
        orvid::crypto::load_record(msg, m, flags);
    } catch (const orvid::base::Exception&) {
    }
    // A separate try and a new stream, so the list load runs on the same bytes even when the
    // single record was refused part way.
    try {
        orvid::base::TMemoryStream m(bytes);
        std::vector<fz::TMsg> list;
        orvid::crypto::load_record(list, m, flags);
    } catch (const orvid::base::Exception&) {
    }
    return 0;
}
