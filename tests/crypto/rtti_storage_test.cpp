/*
 * Tests the binary format that save_record writes and load_record reads, by comparing exact bytes,
 * making round trips and loading damaged or differently laid out data. The macros next to each
 * record type describe its fields, and those descriptions decide the stored kinds, names and
 * layout hash. Most tests save into a TMemoryStream, inspect or alter the bytes and load them
 * again; a stream that was just written is first set back to position 0. An image is a header, an
 * optional MD5 digest, a four-byte block size and the block with the values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/stream.h"
#include "base/stream_helper.h"
#include "crypto/rtti_storage.h"
#include "support/temp_dir.h"

namespace rs_test {

struct TPair {
    std::string Key;
    std::string Value;
};
ORVID_DECLARE_TYPE(TPair);
// The quoted name, not the C++ one, is stored in names mode and compared on loading, so changing
// it makes saved data of that kind unreadable.
ORVID_RECORD_TYPE_NAMED(TPair, "System.Generics.Collections", "TPair<System.string,System.string>", ORVID_FIELD(Key),
                        ORVID_FIELD(Value));

struct TIntStr {
    int32_t a = 0;
    std::string b;
};
ORVID_DECLARE_TYPE(TIntStr);
ORVID_RECORD_TYPE(TIntStr, "t", ORVID_FIELD(a), ORVID_FIELD(b));

struct TMixed {
    std::string s;
    bool b = false;
    int64_t i = 0;
    double dt = 0;
    std::string v;  // a variant, held as its text
    std::array<int32_t, 4> arr{};
    std::array<uint8_t, 8> header{};  // no type description
};
ORVID_DECLARE_TYPE(TMixed);
// ORVID_FIELD_AS names the stored type where the C++ type does not tell it: a double kept as a
// date-time, a string kept as a variant. The untyped field is stored with kind 0 and its raw
// bytes.
ORVID_RECORD_TYPE(TMixed, "t", ORVID_FIELD(s), ORVID_FIELD(b), ORVID_FIELD(i),
                  ORVID_FIELD_AS(dt, orvid::base::datetime_type()), ORVID_FIELD_AS(v, orvid::base::variant_type()),
                  ORVID_FIELD(arr), ORVID_UNTYPED_FIELD(header));

// With no strings or dynamic arrays inside, this record is unmanaged and is stored as one run of
// bytes without field headers.
struct TPlain {
    int64_t v = 0;
};
ORVID_DECLARE_TYPE(TPlain);
ORVID_RECORD_TYPE(TPlain, "t", ORVID_FIELD(v));

enum class ecmd : uint8_t { cmd_none, cmd_install, cmd_quit };
ORVID_DECLARE_TYPE(ecmd);
ORVID_ENUM_TYPE(ecmd, "t", "cmd_none", "cmd_install", "cmd_quit");

// Something like an installer message: nested records, arrays of each kind.
struct TInner {
    std::string name;
    int32_t n = 0;
};
ORVID_DECLARE_TYPE(TInner);
ORVID_RECORD_TYPE(TInner, "t", ORVID_FIELD(name), ORVID_FIELD(n));

struct TMessage {
    std::array<uint8_t, 8> magic{};
    ecmd cmd = ecmd::cmd_none;
    std::string text;
    std::vector<TPair> pairs;
    std::vector<uint8_t> data;
    std::vector<std::string> list;
    std::string raw;     // 8-bit string
    std::string shorts;  // short string
    TInner inner;
    TPlain plain;        // unmanaged nested record
    // sample_message leaves this empty, so the round trips also cover an array with no elements.
    std::vector<std::string> none;
    uint64_t counter = 0;
    char16_t wc = 0;
};
ORVID_DECLARE_TYPE(TMessage);
// The corruption tests count on this order: magic, cmd and text come first, so their offsets in
// the block are fixed. There are 13 fields, which is why a patched count of 12 is wrong there.
ORVID_RECORD_TYPE(TMessage, "t", ORVID_UNTYPED_FIELD(magic), ORVID_FIELD(cmd), ORVID_FIELD(text), ORVID_FIELD(pairs),
                  ORVID_FIELD(data), ORVID_FIELD(list), ORVID_FIELD_AS(raw, orvid::base::lstring_type()),
                  ORVID_FIELD_AS(shorts, orvid::base::short_string_type()), ORVID_FIELD(inner), ORVID_FIELD(plain),
                  ORVID_FIELD(none), ORVID_FIELD(counter), ORVID_FIELD(wc));

// EXPECT_EQ on the vectors of pairs needs this operator. It stands in the namespace of the type so
// that argument-dependent lookup finds it from inside std::vector.
bool operator==(const TPair& a, const TPair& b) { return a.Key == b.Key && a.Value == b.Value; }
bool operator==(const TInner& a, const TInner& b) { return a.name == b.name && a.n == b.n; }

// One record type in two versions (same declared name, other layout).
struct TEvolvingV1 {
    std::string title;
    // One byte here against four in TEvolvingV2 makes loading widen the value in one direction and
    // cut it in the other.
    int8_t n = 0;
    std::string gone;
    int32_t count = 0;
};
struct TEvolvingV2 {
    int32_t count = 0;
    int32_t n = 0;
    std::string title;
    std::string added = "keep";
};
ORVID_DECLARE_TYPE(TEvolvingV1);
ORVID_DECLARE_TYPE(TEvolvingV2);
// Both versions declare the name TEvolving, so the check of the type name passes and loading gets
// as far as the differing fields.
ORVID_RECORD_TYPE_NAMED(TEvolvingV1, "v1", "TEvolving", ORVID_FIELD(title), ORVID_FIELD(n), ORVID_FIELD(gone),
                        ORVID_FIELD(count));
ORVID_RECORD_TYPE_NAMED(TEvolvingV2, "v2", "TEvolving", ORVID_FIELD(count), ORVID_FIELD(n), ORVID_FIELD(title),
                        ORVID_FIELD(added));

// The shared field comes first, so it has already been read when the loader meets b, which
// TShapeNew lacks.
struct TShapeOld {
    std::string a;
    std::string b;
};
struct TShapeNew {
    std::string a;
    std::string c;
};
ORVID_DECLARE_TYPE(TShapeOld);
ORVID_DECLARE_TYPE(TShapeNew);
ORVID_RECORD_TYPE_NAMED(TShapeOld, "v1", "TShape", ORVID_FIELD(a), ORVID_FIELD(b));
ORVID_RECORD_TYPE_NAMED(TShapeNew, "v2", "TShape", ORVID_FIELD(a), ORVID_FIELD(c));

}  // namespace rs_test

using namespace orvid::base;
using namespace orvid::crypto;
using namespace rs_test;

namespace {

TBytes bytes_of(std::initializer_list<int> v) {
    TBytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Returns the complete image, header included. Without a digest and with a layout hash the block
// starts at 8 + 4 + 4 = 16, the offset many tests use.
template <typename T>
TBytes saved(const T& v, uint8_t flags) {
    TMemoryStream m;
    save_record(v, m, flags);
    return m.bytes();
}

// The default length means the rest of the data. from must not lie past the end, because b.size()
// - from is unsigned and would wrap to a huge length.
TBytes slice(const TBytes& b, size_t from, size_t n = std::string::npos) {
    n = std::min(n, b.size() - from);
    return TBytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

std::string hex(const TBytes& b) {
    std::string s;
    // Two digits, a space and the terminating zero fill the four characters exactly.
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X ", x);
        s += buf;
    }
    return s;
}

TBytes python_md5(const TBytes& data) {
    // The spaces that hex puts between bytes do no harm, as bytes.fromhex skips them.
    std::string arg = hex(data);
    std::string out;
    EXPECT_EQ(orvid::test::run_capture({"python3", "-c",
                                        "import hashlib,sys\nprint(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())",
                                        arg},
                                       &out),
              0);
    TBytes d;
    // Every two digits make one byte, and the limit of 16 keeps the trailing newline out.
    for (size_t i = 0; i + 1 < out.size() && d.size() < 16; i += 2) d.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    return d;
}

TMessage sample_message() {
    TMessage m;
    m.magic = {'Y', 'U', 'Q', 'I', 'N', 'S', 'T', 'M'};
    m.cmd = ecmd::cmd_install;
    // The emoji lies outside the basic plane, so it takes a surrogate pair in UTF-16 and four
    // bytes in UTF-8.
    m.text = "Install é 😀";
    m.pairs = {{"a", "1"}, {"", ""}, {"key", "välue"}};
    m.data = {0, 1, 2, 255};
    m.list = {"x", "", "yz"};
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end. FF is not valid UTF-8, so this string must pass through unconverted.
    m.raw = std::string("\x00\xff raw", 6);
    m.shorts = "short";
    m.inner = {"in", -7};
    m.plain = {0x1122334455667788};
    m.counter = 0xFFFFFFFFFFFFFFFFull;
    m.wc = u'\u20ac';
    return m;
}

void expect_same(const TMessage& a, const TMessage& b) {
    EXPECT_EQ(a.magic, b.magic);
    EXPECT_EQ(a.cmd, b.cmd);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.pairs, b.pairs);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.list, b.list);
    EXPECT_EQ(a.raw, b.raw);
    EXPECT_EQ(a.shorts, b.shorts);
    EXPECT_EQ(a.inner, b.inner);
    EXPECT_EQ(a.plain.v, b.plain.v);
    EXPECT_EQ(a.none, b.none);
    EXPECT_EQ(a.counter, b.counter);
    EXPECT_EQ(a.wc, b.wc);
}

}  // namespace

TEST(Lookup3, PublishedVectors) {
    // The self-test values of lookup3.c.
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    // For empty input the hash is 0xdeadbeef plus the seed. Twice 0xdeadbeef is 0x1bd5b7dde, and
    // cutting that to 32 bits gives 0xbd5b7dde.
    EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    EXPECT_EQ(hashlittle("Four score and seven years ago", 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle("Four score and seven years ago", 30, 1), 0xcd628161u);
}

TEST(RecordStore, LayoutHashes) {
    // These values are written into headers in hash mode. If the calculation changed, data already
    // stored would be refused.
    EXPECT_EQ(record_layout_hash(type_info_of<TPair>()), 0x3FB1068Du);
    EXPECT_EQ(record_layout_hash(type_info_of<TIntStr>()), 0xC6DE2063u);
    // The described size counts 8 bytes for each string, whatever a std::string takes in memory.
    // The same 16 appears as the element size of a stored array of pairs.
    EXPECT_EQ(type_info_of<TPair>().size, 16u);
}

TEST(RecordStore, KeyValuePairWithDigest) {
    const TBytes b = saved(TPair{"ab", ""}, rs_utf8 | rs_digest);
    // The parts are 8 fixed header bytes, the layout hash, the MD5, the block size and the block:
    // 40 bytes in all.
    ASSERT_EQ(b.size(), 8u + 4 + 16 + 4 + 8);
    // Four signature bytes, the field count 2 with its low byte first, storage kind 1 for the
    // layout hash, 1 for MD5, then the hash 3FB1068D with its high byte first.
    EXPECT_EQ(slice(b, 0, 12), bytes_of({0x52, 0x45, 0x43, 0x48, 0x02, 0x00, 0x01, 0x01, 0x3F, 0xB1, 0x06, 0x8D}));
    EXPECT_EQ(slice(b, 28, 4), bytes_of({0x08, 0, 0, 0}));
    const TBytes block = slice(b, 32);
    // Each string is its kind 12, then 01 for UTF-8 and the length. Small numbers take one byte
    // with the top bit set, so 82 means 2 and 80 means an empty string.
    EXPECT_EQ(block, bytes_of({0x12, 0x01, 0x82, 0x61, 0x62, 0x12, 0x01, 0x80}));
    // The digest covers the block alone, not the header or the block size.
    EXPECT_EQ(slice(b, 12, 16), python_md5(block)) << "MD5 of the 8 block bytes, by Python's hashlib";
}

TEST(RecordStore, NamesMode) {
    const TBytes b = saved(TPair{"ab", ""}, rs_utf8 | rs_names);
    const std::string name = "TPair<System.string,System.string>";
    // Storage kind 2 puts the type name where the hash would be. The name has 34 characters, and
    // 34 is 0x22, stored as A2.
    TBytes want = bytes_of({0x52, 0x45, 0x43, 0x48, 0x02, 0x00, 0x02, 0x00, 0x01, 0xA2});
    want.insert(want.end(), name.begin(), name.end());
    ASSERT_GE(b.size(), want.size() + 4 + 10);
    EXPECT_EQ(slice(b, 0, want.size()), want);
    const size_t block = want.size() + 4;
    // In names mode the field name stands between the kind and the value: 12, then "Key" as a
    // string, then "ab" as a string.
    EXPECT_EQ(slice(b, block, 10), bytes_of({0x12, 0x01, 0x83, 0x4B, 0x65, 0x79, 0x01, 0x82, 0x61, 0x62}));
    uint32_t size = 0;
    std::memcpy(&size, b.data() + want.size(), 4);
    EXPECT_EQ(size, b.size() - block);
}

TEST(RecordStore, EmptyArrayOfPairs) {
    const std::vector<TPair> none;
    const TBytes b = saved(none, rs_utf8 | rs_digest);
    // An array of records carries the field count and hash of its element type, so this header
    // equals that of a single pair.
    EXPECT_EQ(slice(b, 0, 12), bytes_of({0x52, 0x45, 0x43, 0x48, 0x02, 0x00, 0x01, 0x01, 0x3F, 0xB1, 0x06, 0x8D}));
    // The block holds 4 bytes: 8E is the record kind 0E with the managed bit 80, then one
    // dimension, element size 16 as 90 and count 0 as 80.
    EXPECT_EQ(slice(b, 28), bytes_of({0x04, 0, 0, 0, 0x8E, 0x01, 0x90, 0x80}));
    // The vector starts with an element so that the load must clear it, not merely add nothing.
    std::vector<TPair> back{{"x", "y"}};
    TMemoryStream m(b);
    load_record(back, m, rs_utf8 | rs_digest);
    EXPECT_TRUE(back.empty());
}

TEST(RecordStore, FieldEncodings) {
    TMixed v;
    v.s = "x";
    v.b = true;
    v.i = 0x0102030405060708;
    v.dt = 1.5;
    v.v = "12";
    v.arr = {1, 2, 3, 4};
    v.header = {1, 2, 3, 4, 5, 6, 7, 8};
    const TBytes b = saved(v, rs_utf8);
    // Fixed-size values are written as kind, size and bytes with the low byte first. The static
    // array has a four-byte length instead: 0x14 is 20, made of 4 description bytes (kind,
    // dimensions, element size, count) and 4 * 4 bytes of numbers.
    const TBytes want = bytes_of({
        0x12, 0x01, 0x81, 0x78,                                      // string
        0x03, 0x81, 0x01,                                            // Boolean
        0x10, 0x88, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // Int64
        0x04, 0x88, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,                    // date-time 1.5
        0x0C, 0x01, 0x82, 0x31, 0x32,                                // variant "12"
        0x0D, 0x14, 0, 0, 0, 0x01, 0x01, 0x84, 0x84,                 // static array
        1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
        0x00, 0x88, 1, 2, 3, 4, 5, 6, 7, 8,                          // untyped header
    });
    EXPECT_EQ(hex(slice(b, 16)), hex(want));
    TMixed back;
    TMemoryStream m(b);
    load_record(back, m, rs_utf8);
    EXPECT_EQ(back.s, "x");
    EXPECT_TRUE(back.b);
    EXPECT_EQ(back.i, v.i);
    EXPECT_EQ(back.dt, 1.5);
    EXPECT_EQ(back.v, "12");
    EXPECT_EQ(back.arr, v.arr);
    EXPECT_EQ(back.header, v.header);
}

TEST(RecordStore, UnmanagedTopLevel) {
    const TBytes b = saved(TPlain{0x0807060504030201}, rs_utf8);
    // There is no field header here: 88 gives the size 8, and the record's memory follows with its
    // low byte first.
    EXPECT_EQ(slice(b, 16), bytes_of({0x88, 1, 2, 3, 4, 5, 6, 7, 8}));
    TPlain back;
    TMemoryStream m(b);
    load_record(back, m, rs_utf8);
    EXPECT_EQ(back.v, 0x0807060504030201);
}

TEST(RecordStore, RoundTripEveryMode) {
    const TMessage msg = sample_message();
    for (uint8_t flags : {0, 1, 2, 3, 8, 9, 11, 13, 15}) {
        SCOPED_TRACE(static_cast<int>(flags));
        TMemoryStream m;
        save_record(msg, m, flags);
        m.write("tail", 4);  // data after the value stays for the next reader
        m.set_position(0);
        TMessage back;
        // The stored array is empty, so this old element must be gone after loading.
        back.none = {"stale"};
        load_record(back, m, flags);
        expect_same(back, msg);
        // The loader has to stop right behind the block, leaving the four bytes of "tail" unread.
        EXPECT_EQ(m.position(), m.size() - 4);
        // Strings stored as UTF-16 load whatever the caller's UTF-8 flag.
        m.set_position(0);
        TMessage again;
        load_record(again, m, static_cast<uint8_t>(flags ^ rs_utf8));
        expect_same(again, msg);
    }
    // The default message in the middle is almost all empty values. If its length were misread,
    // the third message would not compare equal.
    std::vector<TMessage> list{msg, TMessage{}, msg};
    TMemoryStream m;
    save_record(list, m, rs_utf8 | rs_names | rs_digest);
    m.set_position(0);
    std::vector<TMessage> back;
    load_record(back, m, rs_utf8 | rs_names | rs_digest);
    ASSERT_EQ(back.size(), 3u);
    expect_same(back[2], msg);
    EXPECT_TRUE(back[1].text.empty());
}

TEST(RecordStore, NamesModeToleratesLayoutChanges) {
    TEvolvingV1 v1;
    v1.title = "t";
    v1.n = 0x7F;
    v1.gone = "not in the new layout";
    v1.count = 42;
    const TBytes b = saved(v1, rs_utf8 | rs_names);
    TEvolvingV2 v2;
    // All four bytes are set beforehand, so the result 0x7F proves that the upper three were
    // cleared; otherwise it would be 0x1122337F.
    v2.n = 0x11223344;
    TMemoryStream m(b);
    load_record(v2, m, rs_utf8 | rs_names);
    EXPECT_EQ(v2.title, "t");
    EXPECT_EQ(v2.n, 0x7F) << "1 stored byte fills the low byte, the other 3 are zeroed";
    EXPECT_EQ(v2.count, 42) << "the stored field the record lacks was skipped and loading went on";
    EXPECT_EQ(v2.added, "keep") << "a field that was not stored keeps its value";
    // 4 stored bytes into a 1-byte field: 1 read, 3 skipped.
    TEvolvingV2 w;
    // The bytes are stored as 04 03 02 01, so the one-byte field receives 04. The title follows in
    // the block and arrives intact only if the other three are skipped.
    w.n = 0x01020304;
    w.title = "t2";
    TMemoryStream m2(saved(w, rs_utf8 | rs_names));
    TEvolvingV1 r1;
    load_record(r1, m2, rs_utf8 | rs_names);
    EXPECT_EQ(r1.n, 0x04);
    EXPECT_EQ(r1.title, "t2");
    // Hash mode refuses the other layout.
    TMemoryStream m3(saved(v1, rs_utf8));
    TEvolvingV2 r2;
    EXPECT_THROW(load_record(r2, m3, rs_utf8), ERecordLoaderError);
}

TEST(RecordStore, SaveErrors) {
    TMemoryStream m;
    std::vector<int32_t> ints{1, 2};
    save_record(ints, m, rs_utf8);
    EXPECT_EQ(m.size(), 0) << "a dynamic array of non-records writes nothing";
    int32_t i = 0;
    try {
        save_record(i, m, rs_utf8);
        ADD_FAILURE();
    } catch (const ERecordSaverError& e) {
        EXPECT_STREQ(e.what(), "Unsupported type");
    }
    try {
        // A missing type description is an error, while missing data with a known type, tried
        // further down, is accepted and stores nothing.
        save_record(&i, nullptr, m, rs_utf8);
        ADD_FAILURE();
    } catch (const ERecordSaverError& e) {
        EXPECT_STREQ(e.what(), "No RTTI type");
    }
    save_record(nullptr, &type_info_of<TPair>(), m, rs_utf8);
    // The same stream served all the calls above, so this also shows that the two failed saves
    // left no bytes behind.
    EXPECT_EQ(m.size(), 0) << "null data writes nothing";
}

namespace {

// A stream that refuses to write after `room` bytes.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(int64_t room) : room_(room) {}
    int64_t write(const void* buffer, int64_t count) override {
        // Takes what still fits and returns the shorter count without raising, so the saver itself
        // must notice that bytes are missing.
        int64_t n = std::min(count, room_);
        room_ -= n;
        return TMemoryStream::write(buffer, n);
    }

private:
    int64_t room_;
};

}  // namespace

TEST(RecordStore, ShortWriteRaises) {
    // Ten bytes do not even hold the header, so the save cannot finish.
    TShortStream s(10);
    EXPECT_THROW(save_record(sample_message(), s, rs_utf8 | rs_digest), EWriteError);
}

TEST(RecordStore, CorruptionsGiveLoaderErrors) {
    const TMessage msg = sample_message();
    // Positional mode, UTF-8, no digest: the header is 16 bytes, the block
    // starts at 16 with the untyped field: 00 88 and 8 bytes, then the enum
    // field 03 81 01, then the text field 12 01 <len> ...
    const TBytes plain = saved(msg, rs_utf8);
    const TBytes named = saved(msg, rs_utf8 | rs_names);
    const TBytes digest = saved(msg, rs_utf8 | rs_digest);
    // The image is taken by value, so each case changes its own copy and the base images stay
    // intact.
    auto patched = [](TBytes b, size_t at, std::initializer_list<int> v) {
        for (int x : v) b[at++] = static_cast<uint8_t>(x);
        return b;
    };
    // Returns b.size() when nothing matches. The ASSERT_LT checks below turn that into a failure
    // before the offset is used for patching.
    auto find = [](const TBytes& b, const TBytes& what) {
        auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
        return static_cast<size_t>(it - b.begin());
    };
    const size_t pairs_array = find(plain, bytes_of({0x8E, 0x01, 0x90}));
    // Strings with the managed bit, one dimension, element size 8, count 3. The count tells this
    // array apart from the empty one in the field none.
    const size_t list_array = find(plain, bytes_of({0x92, 0x01, 0x88, 0x83}));
    const size_t inner = find(plain, bytes_of({0x0E, 0x01}));
    const size_t named_inner_name = find(named, bytes_of({0x01, 0x86, 'T', 'I', 'n', 'n', 'e', 'r'}));
    ASSERT_LT(pairs_array, plain.size());
    ASSERT_LT(list_array, plain.size());
    ASSERT_LT(inner, plain.size());
    ASSERT_LT(named_inner_name, named.size());
    // A stored length or count of 0x7FFFFFF0, in the varint code.
    TMemoryStream vs;
    write_vuint(vs, 0x7FFFFFF0u);
    const TBytes big_varint = vs.bytes();
    // Replaces old_len bytes and leaves the recorded block size as it was, so the oversized number
    // is the damage under test.
    auto spliced = [](TBytes b, size_t at, size_t old_len, const TBytes& with) {
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + old_len));
        b.insert(b.begin() + static_cast<long>(at), with.begin(), with.end());
        return b;
    };
    TBytes truncated = plain;
    truncated.resize(plain.size() - 1);
    TBytes flipped = digest;
    // The last byte belongs to the block, so the stored MD5 no longer fits it.
    flipped.back() ^= 0x01;

    struct Case { TBytes data; uint8_t flags; const char* error; const char* why; };
    // Offsets in the plain image: 16 is the untyped field, 16 + 10 = 26 the enum field and 26 + 3
    // = 29 the text field, whose kind, encoding and length are at 29, 30 and 31. From pairs_array
    // on come the kind with its managed bit, the dimensions, the element size and the count. The
    // messages are compared character for character, so they must follow the loader's wording
    // exactly.
    const Case cases[] = {
        {patched(plain, 0, {'R', 'E', 'C', 'X'}), rs_utf8, "signature doesn't match", "signature"},
        {patched(plain, 6, {3}), rs_utf8, "Unhandled storage type", "header kind"},
        {patched(named, 10, {'X'}), rs_utf8, "record type name doesn't match", "type name"},
        {patched(plain, 8, {0}), rs_utf8, "record signature doesn't match", "layout hash"},
        {patched(plain, 4, {12}), rs_utf8 | rs_strict, "Number of fields doesnn't match", "field count, strict"},
        {truncated, rs_utf8, "Incomplete save data", "block beyond the stream end"},
        {flipped, rs_utf8 | rs_digest, "Hash of data doesn't match", "one flipped bit"},
        {patched(plain, 7, {2}), rs_utf8, "Unknown has type", "hash flag"},
        {patched(plain, 16 + 10 + 3 + 1, {3}), rs_utf8, "Unknown string character format", "text kind byte"},
        {spliced(plain, 16 + 10 + 3 + 2, 1, big_varint), rs_utf8, "Incomplete save data", "text length beyond the block"},
        {patched(plain, list_array + 4, {7}), rs_utf8, "Invalid character type in stored string", "string array kind"},
        {patched(plain, 16 + 10, {0x10}), rs_utf8, "field type kind doesn't match", "field kind"},
        {patched(plain, 16, {0x03}), rs_utf8, "field type kind doesn't match", "typed kind where no type"},
        {patched(plain, inner + 1, {0x00}), rs_utf8, "Record management mismatch", "nested managed flag"},
        {patched(named, named_inner_name + 2, {'X'}), rs_utf8 | rs_strict, "Record name mismatch", "nested name, strict"},
        {patched(plain, pairs_array, {0x8F}), rs_utf8, "Dynamic array item type mismatch", "element kind"},
        {patched(plain, pairs_array, {0x0E}), rs_utf8, "Dynamic array item management mismatch", "element managed flag"},
        {patched(plain, pairs_array + 1, {2}), rs_utf8, "Dynamic array number of dimensions mismatch", "dimensions"},
        {patched(plain, pairs_array + 2, {0x91}), rs_utf8 | rs_strict, "Dynamic array item size mismatch", "element size, strict"},
        {spliced(plain, pairs_array + 3, 1, big_varint), rs_utf8, "Incomplete save data", "element count beyond the block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStream m(c.data);
        TMessage back;
        try {
            load_record(back, m, c.flags);
            ADD_FAILURE() << "no error";
        } catch (const ERecordLoaderError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(RecordStore, StrictChecksAndOversizedValues) {
    struct Case { TBytes data; const char* error; const char* why; };
    TEvolvingV1 v1;
    v1.title = "t";
    const Case cases[] = {
        {saved(TShapeOld{"x", "y"}, rs_utf8 | rs_names), "A Field is missing", "a stored field the record lacks"},
        {saved(v1, rs_utf8 | rs_names), "Record size doesn't match", "1 stored byte for a 4-byte field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStream m(c.data);
        TShapeNew partly;
        try {
            if (std::string(c.error) == "A Field is missing") {
                // The data was saved with rs_names but is loaded without that flag. The mode comes
                // from the stored header, so fields are still matched by name.
                load_record(partly, m, rs_utf8 | rs_strict);
            } else {
                TEvolvingV2 n;
                // Strict mode refuses the one-byte n for a four-byte field, which
                // NamesModeToleratesLayoutChanges shows being widened without it.
                load_record(n, m, rs_utf8 | rs_strict | rs_names);
            }
            ADD_FAILURE() << "no error";
        } catch (const ERecordLoaderError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        if (std::string(c.error) == "A Field is missing") {
            EXPECT_EQ(partly.a, "x") << "fields read before the error keep their values";
        }
    }
    // Not strict: the field the record lacks is skipped.
    TMemoryStream ms1(saved(TShapeOld{"x", "y"}, rs_utf8 | rs_names));
    TShapeNew n;
    n.c = "kept";
    load_record(n, ms1, rs_utf8);
    EXPECT_EQ(n.a, "x");
    EXPECT_EQ(n.c, "kept");

    // The saver refuses a short string longer than 255 bytes.
    TMessage msg = sample_message();
    TMessage too_long = msg;
    // A short string keeps its length in a single byte, so 255 is the limit.
    too_long.shorts = std::string(300, 'x');
    TMemoryStream out;
    EXPECT_THROW(save_record(too_long, out, rs_utf8), ERecordSaverError);
    EXPECT_EQ(out.size(), 0) << "a failed save writes nothing";

    // Unmanaged elements stored larger than the actual element are refused.
    std::vector<uint8_t> data{1, 2};
    TMessage small = msg;
    small.data = data;
    TBytes sb = saved(small, rs_utf8);
    // Element kind 1, one dimension, element size 1 and count 2, then the two elements. Finding
    // this run gives the place of the size byte, d + 2.
    const TBytes desc = bytes_of({0x01, 0x01, 0x81, 0x82, 1, 2});
    auto d = static_cast<size_t>(std::search(sb.begin(), sb.end(), desc.begin(), desc.end()) - sb.begin());
    ASSERT_LT(d, sb.size());
    sb[d + 2] = 0x82;  // element size 2, count 2: 4 bytes claimed, 2 present
    TMemoryStream ms(sb);
    TMessage back;
    EXPECT_THROW(load_record(back, ms, rs_utf8), ERecordLoaderError);
}

namespace {

// Stores the field `a` of TIntStr as a varint of its value plus 1000.
class TPlusThousand : public ICustomTypeStorage {
public:
    // The counters show that the saver and the loader each called this storage once, for the one
    // field it handles.
    int saves = 0, loads = 0;
    // Chosen by field name, so b still goes through the built-in string code.
    bool handles(const FieldInfo& f) override { return f.name == "a"; }
    void save(Stream& s, const TValue& v, const void*, const TypeInfo&, const FieldInfo&, bool) override {
        ++saves;
        // Only the value is written, as the saver has already put the field header in front. load
        // must read exactly what this writes, or the next field would start at the wrong byte.
        write_vint(s, v.ordinal() + 1000);
    }
    void load(Stream& s, TValue& holder, void* record, const TypeInfo&, const FieldInfo& f) override {
        ++loads;
        // The loader passes an empty holder. This storage leaves it empty and sets the field
        // inside the record through f.ptr.
        EXPECT_TRUE(holder.is_empty());
        int32_t v = 0;
        read_vint32(s, v);
        *static_cast<int32_t*>(f.ptr(record)) = v - 1000;
    }
};

}  // namespace

TEST(RecordStore, CustomStorage) {
    auto custom = std::make_shared<TPlusThousand>();
    // The list shares ownership with custom, so the test can read the counters after the calls.
    TCustomStorages storages{custom};
    TMemoryStream m;
    save_record(TIntStr{7, "s"}, m, rs_utf8, storages);
    EXPECT_EQ(custom->saves, 1);
    // Field header 01 | 0x80, then the storage's own bytes.
    TMemoryStream vs;
    // The field value 7 is stored as 7 + 1000 = 1007.
    write_vint(vs, 1007);
    TBytes want = bytes_of({0x81});
    want.insert(want.end(), vs.bytes().begin(), vs.bytes().end());
    EXPECT_EQ(slice(m.bytes(), 16, want.size()), want);
    m.set_position(0);
    TIntStr back;
    load_record(back, m, rs_utf8, storages);
    EXPECT_EQ(custom->loads, 1);
    EXPECT_EQ(back.a, 7);
    // b comes after the custom field, so a correct value shows that the storage consumed just its
    // own bytes.
    EXPECT_EQ(back.b, "s");
    // Without the storage the custom field cannot be read.
    m.set_position(0);
    EXPECT_THROW(load_record(back, m, rs_utf8), ERecordLoaderError);
}
