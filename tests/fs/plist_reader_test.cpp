// Binary property lists: files written by Python's plistlib, and hand-built
// malformed files that must be refused with their exact messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/stream.h"
#include "fs/plist_reader.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;

namespace {

// Writes `script` (Python 3, plistlib) into a temp folder and runs it with the
// output path as argument; returns the path of the file it wrote.
std::string python_plist(const TempDir& dir, const std::string& script) {
    const std::string py = dir.file("make.py");
    const std::string out = dir.file("out.plist");
    // The import line is put in front here, so a script passed in can use plistlib, datetime and
    // sys directly. It finds the output path in sys.argv[1].
    orvid::test::write_file(py, "import plistlib, datetime, sys\n" + script);
    std::string ignored;
    // A fatal assertion cannot be used in a function that returns a value, so a failing script is
    // recorded and the path is returned anyway. The caller then has to assert that the file loads.
    EXPECT_EQ(orvid::test::run_capture({"/usr/bin/python3", py, out}, &ignored), 0);
    return out;
}

// Writes the low n bytes of v, most significant first: be(300, 2) gives 01 2C. Higher bits are
// dropped without notice, so be(256, 1) gives 00. n must not exceed 8, because a shift by 64 or
// more is undefined.
std::string be(std::uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Field widths in bytes, references first: {2, 1} means two-byte references and one-byte offsets.
struct Layout {
    // This goes into the trailer and nowhere else. References inside the object records are
    // written by the caller, who must use the same width.
    int ref_size = 1;
    // Also the width of the entries in the offset table. One byte is enough while all objects
    // start below 256; larger files need 2, or the offsets would be cut.
    int off_size = 1;
};

// A binary property list made of the given object records, in order.
std::string bplist(const std::vector<std::string>& objects, Layout l = {}) {
    // The file is the eight-byte magic, the records, the offset table and a 32-byte trailer. With
    // the single record 09 the object is at 8, its table entry at 9 and the trailer at 10 to 41,
    // 42 bytes in all. Tests that patch bytes rely on these positions.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        // The offset must be taken before the record is appended, so that it points at the
        // record's marker byte. The first one is always 8, just after the magic.
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) out += be(off, l.off_size);
    // The trailer starts here. Counted from the end of the file, the offset width is at size - 26,
    // the reference width at size - 25, the object count at size - 24 and the table offset in the
    // last eight bytes.
    out += std::string(6, '\0');
    out += static_cast<char>(l.off_size);
    out += static_cast<char>(l.ref_size);
    // The middle number is the index of the top object, fixed at 0, so the first record passed in
    // is always the root.
    out += be(objects.size(), 8) + be(0, 8) + be(table, 8);
    return out;
}

// "true", "false" or the message raised.
std::string load(const std::string& bytes, std::shared_ptr<ICFPList>* keep = nullptr) {
    auto pl = new_binary_plist();
    // The reader is handed out before loading, so a test can look at it even when the load raises
    // an error.
    if (keep) *keep = pl;
    try {
        return pl->LoadFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) ? "true"
                                                                                                        : "false";
    } catch (const EBinaryPlistError& e) {
        // Just the reader's own exception type becomes text. Anything else passes through and
        // fails the test, so a crash in another library cannot be mistaken for a refusal.
        return e.what();
    }
}

// The marker is 0x50 plus the length, so "k" becomes 51 6B. It works for up to 14 characters,
// because a low nibble of F announces a separate count, as the 5F records in the tests below show.
std::string str(const char* s) { return std::string(1, char(0x50 + std::string(s).size())) + s; }

}  // namespace

TEST(BinaryPlist, ReadsWhatPlistlibWrites) {
    TempDir dir;
    // The script is a raw string, so C++ leaves the backslash escapes alone and it is Python that
    // turns them into characters and bytes.
    const std::string path = python_plist(dir, R"PY(
top = {
    "CFBundleVersion": "1.2.3",
    "YuqPid": "42",
    "unicode": "Gr\u00fc\u00dfe \U0001F3AC \u65e5\u672c",
    "date": datetime.datetime(2024, 3, 5, 12, 34, 56),
    "int300": 300,
    "big": 2**40,
    "minus_one": -1,
    "real": 1.5,
    "data": b"\x00\x01binary",
    "yes": True,
    "no": False,
    "list": [1, "two", 3.0],
    "empty_list": [],
    "empty_dict": {},
    "nested": {"level2": {"only_nested": "found"}},
    "uid": plistlib.UID(7),
    "long_text": "abcdefghijklmnopqrstuvwxyz0123456789",
    "many": list(range(1000, 1300)),
    "sixteen": ["s%d" % i for i in range(16)],
    "twentieth": "x",
}
assert len(top) == 20
with open(sys.argv[1], "wb") as f:
    plistlib.dump(top, f, fmt=plistlib.FMT_BINARY)
)PY");
    auto pl = new_binary_plist();
    ASSERT_TRUE(pl->LoadFromFile(path));

    auto top = pl->dict();
    // The checks below dereference top, so the test has to stop here if the root is no dictionary.
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->count(), 20u) << "count held in an extended integer";
    EXPECT_EQ(top->keys().size(), 20u);

    // Values are compared in the text form that GetDictValue produces, whatever their type. The
    // last two rows name keys that the top dictionary lacks, so the search has to go down into
    // nested dictionaries to find them.
    struct Case { const char* key; const char* text; const char* why; };
    const Case cases[] = {
        {"CFBundleVersion", "1.2.3", "the key a bundle's version comes from"},
        {"YuqPid", "42", "product id text"},
        {"unicode", "Gr\u00fc\u00dfe \U0001F3AC \u65e5\u672c", "UTF-16 with a surrogate pair"},
        {"date", "2024-03-05T12:34:56.000Z", "seconds since 2001 as UTC"},
        {"int300", "300", "two-byte integer"},
        {"big", "1099511627776", "eight-byte integer"},
        {"minus_one", "18446744073709551615", "negative numbers read as unsigned"},
        {"real", "1.5", "double"},
        {"data", "AAFiaW5hcnk=", "data as base64"},
        {"yes", "True", "boolean"},
        {"no", "False", "boolean"},
        {"list", "[1,two,3]", "array members resolved"},
        {"empty_list", "[]", "empty array"},
        {"empty_dict", "<dict>", "dictionary text"},
        {"uid", "{00000007-0000-0000-0000-000000000000}", "uid as a GUID"},
        {"long_text", "abcdefghijklmnopqrstuvwxyz0123456789", "string length in an extended integer"},
        {"only_nested", "found", "a key only a nested dictionary holds"},
        {"level2", "<dict>", "nested dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Declared inside the loop, so a row whose lookup fails cannot pass with the text of the
        // row before.
        std::string v;
        EXPECT_TRUE(pl->GetDictValue(c.key, v)) << c.key;
        EXPECT_EQ(v, c.text) << c.key;
    }
    // Starts with text in it to show that a failed lookup clears the output as well as returning
    // false.
    std::string v = "stale";
    EXPECT_FALSE(pl->GetDictValue("absent", v));
    EXPECT_EQ(v, "");

    // Typed access.
    auto many = std::dynamic_pointer_cast<ICFArray>(top->value("many"));
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->value().size(), 300u) << "more than 255 objects: two-byte references";
    // range(1000, 1300) stops before its end, so the 300th member is 1299. Reading the last one
    // shows that the two-byte references were followed right through the array.
    EXPECT_EQ(std::dynamic_pointer_cast<ICFInt>(many->value()[299])->value(), 1299u);
    EXPECT_EQ(std::dynamic_pointer_cast<ICFArray>(top->value("sixteen"))->value().size(), 16u);
    auto date = std::dynamic_pointer_cast<ICFDate>(top->value("date"));
    ASSERT_NE(date, nullptr);
    // The value is in days with the time of day as the fraction: 12:34:56 is 45296 seconds, about
    // 0.5243 of a day. The tolerance of 1e-9 days is less than a tenth of a millisecond.
    EXPECT_NEAR(date->value(), 45356.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0, 1e-9);
    auto unicode = top->value("unicode");
    EXPECT_TRUE(unicode->is_unicode_string());
    EXPECT_TRUE(top->value("CFBundleVersion")->is_ascii_string());
    // Two escaped bytes plus the six letters of "binary". The leading zero byte counts too, so the
    // data must not be handled as a C string.
    EXPECT_EQ(std::dynamic_pointer_cast<ICFData>(top->value("data"))->value().size(), 8u);
    EXPECT_TRUE(std::dynamic_pointer_cast<ICFBool>(top->value("yes"))->value());
    EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<ICFReal>(top->value("real"))->value(), 1.5);
    EXPECT_TRUE(std::dynamic_pointer_cast<ICFDict>(top->value("empty_dict"))->keys().empty());
    EXPECT_EQ(top->value("absent"), nullptr);
}

TEST(BinaryPlist, ShapesOfTheFile) {
    // The result is what load returns. In these rows "false" comes from a bad length, magic or
    // table position, while faults found later, in widths, offsets or objects, raise a message.
    struct Case { std::string bytes; const char* result; const char* why; };
    // In the huge-count rows the marker is at 8, the count's own marker at 9 and its eight bytes
    // at 10 to 17, so reading goes on at 18. Those files are 51 bytes long, which leaves the 33
    // named in the message. A size that does not fit in 64 bits is reported as the largest value:
    // 2^62 dictionary entries need two references of two bytes each, which makes 2^64.
    const Case cases[] = {
        {std::string("bplist00") + std::string(25, '\0'), "false", "33 bytes are too short"},
        {std::string("bplist01") + std::string(26, '\0'), "false", "another magic"},
        {bplist({"\x09"}), "true", "smallest sound file"},
        {[] {
             std::string b = bplist({"\x09"});
             b[b.size() - 1] = 7;  // table offset inside the magic
             return b;
         }(),
         "false", "offset table before the first object"},
        {[] {
             std::string b = bplist({"\x09"});
             // The count is overwritten in the trailer while the table keeps its single entry, so
             // a reader that trusted the count would run past the end.
             b.replace(b.size() - 24, 8, be(1000, 8));  // more objects than the table holds
             return b;
         }(),
         "false", "offset table does not fit before the trailer"},
        {[] {
             std::string b = bplist({"\x09"});
             b.replace(b.size() - 24, 8, be(0x2000000000000000ull, 8));
             return b;
         }(),
         "false", "object count whose table size overflows"},
        {[] {
             std::string b = bplist({"\x09"});
             b[b.size() - 26] = 3;
             return b;
         }(),
         "Unsupported byte size of offsets. Must be 1,2,4 or 8", "three-byte offsets"},
        {[] {
             // Two-byte offsets are needed because 5000 does not fit in one. They make the file 43
             // bytes long, and that length is the upper bound quoted in the message.
             std::string b = bplist({"\x09"}, {1, 2});
             b.replace(9, 2, be(5000, 2));
             return b;
         }(),
         "Error reading Binary PList. Object of offset #0 (5000) is not in the range [0..43]", "offset past the end"},
        {[] {
             std::string b = bplist({"\x09"});
             // The table offset is 9 because the only record fills byte 8, and 09 is also the
             // marker for true. The offset is accepted although it points outside the object area,
             // since it still lies within the file.
             b[9] = 41;  // the last byte of the trailer, 9, reads as a true
             return b;
         }(),
         "true", "a one-byte offset inside the file is read"},
        {bplist({"\x70"}), "No class for this object type", "marker of no type"},
        {bplist({"\x05"}), "No class for this object type", "low nibble of the null/bool/fill row"},
        {bplist({std::string("\x5F\x40", 2) + "abc"}), "Not a int CF object", "extended count that is no integer"},
        {bplist({std::string("\x5F\x14", 2) + std::string(16, '\1') + "abc"}),
         "This int is 16 bytes, cannot fit in uint64 (8 bytes)", "extended count wider than 64 bits"},
        {bplist({std::string("\x5F\x13", 2) + be(0x7FFFFFFFFFFFFFFFull, 8)}),
         "Read error at offset 18. Expected size 9223372036854775807, got 33", "huge string count"},
        {bplist({std::string("\xAF\x13", 2) + be(0xFFFFFFFFFFFFFFFFull, 8)}, {2, 1}),
         "Read error at offset 18. Expected size 18446744073709551615, got 33", "array count times reference size overflows"},
        {bplist({std::string("\xDF\x13", 2) + be(0x4000000000000000ull, 8)}, {2, 1}),
         "Read error at offset 18. Expected size 18446744073709551615, got 33", "dictionary count overflows"},
        {bplist({std::string("\xA2\x01\x01", 3), "\x09"}), "true", "one member shared twice is no cycle"},
        {[] {
             std::string b = bplist({"\x09"});
             // With one-byte offsets the file has 42 bytes, so 43 is beyond the bound shown in the
             // message.
             b[9] = 43;
             return b;
         }(),
         "Error reading Binary PList. Object of offset #0 (43) is not in the range [0..42]", "one-byte offset past the end"},
        {bplist({std::string("\xA1\x00", 2)}), "Error reading Binary PList. Object #0 contains itself",
         "self-referencing array"},
        {bplist({std::string("\xA1\x01", 2), std::string("\xA1\x00", 2)}),
         "Error reading Binary PList. Object #0 contains itself", "two arrays holding each other"},
        {bplist({std::string("\xD1\x01\x00", 3), str("k")}),
         "Error reading Binary PList. Object #0 contains itself", "dictionary holding itself as a value"},
        {bplist({std::string("\xA1\x00\x00\x00", 4)}, {3, 1}), "Unsupporte byte size (3) for refs. Must be 1,2,4 or 8",
         "three-byte references"},
        {bplist({std::string("\xD2\x01\x01\x02\x03", 5), str("k"), str("a"), str("b")}), "Duplicates not allowed",
         "a key twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Errors arrive here as text, so the exact wording of each message is part of what is
        // tested, and changing a message means changing its row.
        EXPECT_EQ(load(c.bytes), c.result);
    }
}

TEST(BinaryPlist, RefusesDeepNestingAndExplosiveSharing) {
    // 300 arrays, each holding the next: deeper than the limit.
    std::vector<std::string> deep;
    // Object i is an array whose single reference is i + 1, and the last one points at the true
    // appended after the loop. Indexes run up to 300, so references need two bytes, and 300
    // records of three bytes push the offsets past 255 as well.
    for (int i = 0; i < 300; ++i) deep.push_back(std::string("\xA1", 1) + be(i + 1, 2));
    deep.push_back("\x09");
    EXPECT_EQ(load(bplist(deep, {2, 2})), "Error reading Binary PList. Objects nest deeper than 256 levels");

    // 100 levels are fine.
    std::vector<std::string> fine(deep.end() - 101, deep.end());
    // The copied records still refer to objects 201 to 300 of the longer list, so they are
    // rewritten to count from 1. The true at index 100 is left as it was.
    for (int i = 0; i < 100; ++i) fine[i] = std::string("\xA1", 1) + be(i + 1, 2);
    std::shared_ptr<ICFPList> pl;
    ASSERT_EQ(load(bplist(fine, {2, 2}), &pl), "true");
    // Each array adds one pair of brackets around the text of its member, so the hundred pairs
    // prove that the whole chain was resolved.
    EXPECT_EQ(pl->objects()[0]->as_string(), std::string(100, '[') + "True" + std::string(100, ']'));

    // 40 arrays each holding the next one twice: a text form of 2^40 members.
    std::vector<std::string> laughs;
    // Every level doubles the text, so a file of under 200 bytes would expand to 2^40 copies of
    // the last string. The load itself has to refuse it, since load never asks for the text.
    for (int i = 0; i < 40; ++i) laughs.push_back(std::string("\xA2", 1) + char(i + 1) + char(i + 1));
    laughs.push_back(str("lol"));
    EXPECT_EQ(load(bplist(laughs)), "Error reading Binary PList. The objects expand beyond 16777216 units");
}

TEST(BinaryPlist, LinksAndEdgeCases) {
    // 0: dict {a: 1, b: <ref past the table>}, 1: "a", 2: int 1, 3: "b",
    // 4: empty array, 5: empty dict, 6: set (a, 99), 7: real of 2 bytes
    const std::string bytes = bplist({
        std::string("\xD2\x01\x03\x02\x63", 5),
        str("a"),
        std::string("\x10\x01", 2),
        str("b"),
        std::string("\xA0", 1),
        std::string("\xD0", 1),
        std::string("\xC2\x01\x63", 3),
        std::string("\x21\x00\x00", 3),
    });
    std::shared_ptr<ICFPList> pl;
    // Loading succeeds although reference 99 points past the eight objects and the real has an
    // impossible size. Such a reference is left out of the dictionary but shown as "ref:99" in the
    // set, and the real raises its error when its text is asked for.
    ASSERT_EQ(load(bytes, &pl), "true");
    auto top = pl->dict();
    EXPECT_EQ(top->keys(), std::vector<std::string>{"a"}) << "a value past the table leaves its key out";
    EXPECT_TRUE(std::dynamic_pointer_cast<ICFArray>(pl->objects()[4])->value().empty());
    EXPECT_TRUE(std::dynamic_pointer_cast<ICFDict>(pl->objects()[5])->content().empty());
    EXPECT_EQ(pl->objects()[6]->as_string(), "(a,ref:99)") << "set with an unresolved member";
    ICFObjectPtr obj;
    // Eight objects have the indexes 0 to 7, so 8 is the first one out of range. The call must
    // also leave the output null.
    EXPECT_FALSE(pl->GetObjectByRef(8, obj));
    EXPECT_EQ(obj, nullptr);
    EXPECT_TRUE(pl->GetObjectByRef(2, obj));
    EXPECT_EQ(obj->ref_id(), 2u);
    try {
        (void)pl->objects()[7]->as_string();
        // Reached when as_string did not throw. Without it the test would pass if the error were
        // never raised.
        ADD_FAILURE() << "a two-byte real has no value";
    } catch (const EBinaryPlistError& e) {
        EXPECT_STREQ(e.what(), "Unsupported float size (2). must be 4 or 8");
    }

    // The same through a stream, read from its start.
    orvid::base::TMemoryStream stream(orvid::base::TBytes(bytes.begin(), bytes.end()));
    // The position is moved into the middle of the magic, so the load can succeed only if the
    // reader goes back to the start by itself.
    stream.seek(5, orvid::base::SeekOrigin::Begin);
    auto from_stream = new_binary_plist();
    ASSERT_TRUE(from_stream->LoadFromStream(stream));
    EXPECT_EQ(from_stream->objects().size(), 8u);
    orvid::base::TMemoryStream short_stream(orvid::base::TBytes(33, 'b'));
    EXPECT_FALSE(from_stream->LoadFromStream(short_stream));

    // A failed load leaves the reader empty.
    EXPECT_NE(pl->LoadFromBytes(reinterpret_cast<const std::uint8_t*>("x"), 1), true);
    // This reader held eight objects from the load above, so the check proves that old content is
    // dropped and not just that nothing was added.
    EXPECT_TRUE(pl->objects().empty());
    EXPECT_EQ(pl->dict(), nullptr);
    EXPECT_FALSE(new_binary_plist()->LoadFromFile("/nonexistent/Info.plist"));
}

TEST(BinaryPlist, IntegerRecordAccessors) {
    // A record is the marker and then the bytes, most significant first: 01 2C is 300. The low
    // nibble of the marker is a power of two, so 0x11 means two bytes, 0x13 eight and 0x14
    // sixteen.
    TCFIntRecord two{0x11, {0x01, 0x2C}};
    EXPECT_EQ(two.as_uint64(true), 300u);
    EXPECT_EQ(two.byte_size(), 2u);
    EXPECT_TRUE(two.is_valid());
    TCFIntRecord eight{0x13, {0x80, 0, 0, 0, 0, 0, 0x12, 0x34}};
    // The argument chooses between strict and cut: true raises an error when the record is wider
    // than the result, false keeps the low bytes. Here the last two, 12 34, remain.
    EXPECT_EQ(eight.as_word(false), 0x1234);
    // The top bit of the first byte is the sign, so 80 followed by zeros is the smallest 64-bit
    // value, and the low bytes add 0x1234 to it.
    EXPECT_EQ(eight.as_int64(true), INT64_MIN + 0x1234);
    // A record without bytes reads as zero, even in strict mode.
    EXPECT_EQ(TCFIntRecord{}.as_uint64(true), 0u);
    EXPECT_FALSE((TCFIntRecord{0x23, {}}).is_valid());

    // The lambdas capture nothing, so they convert to plain function pointers, and to_string gives
    // calls with different integer types one common return type.
    struct Case { std::string (*call)(const TCFIntRecord&); const char* message; };
    const Case cases[] = {
        {[](const TCFIntRecord& r) { return std::to_string(r.as_byte(true)); }, "This int is 8 bytes, cannot fit in 1 byte"},
        {[](const TCFIntRecord& r) { return std::to_string(r.as_smallint(true)); },
         "This int is 8 bytes, cannot fit in smallint (2 bytes)"},
        {[](const TCFIntRecord& r) { return std::to_string(r.as_word(true)); },
         "This int is 8 bytes, cannot fit in word (2 bytes)"},
        {[](const TCFIntRecord& r) { return std::to_string(r.as_integer(true)); },
         "This int is 8 bytes, cannot fit in integer (4 bytes)"},
        {[](const TCFIntRecord& r) { return std::to_string(r.as_cardinal(true)); },
         "This int is 8 bytes, cannot fit in cardinal (4 bytes)"},
    };
    for (const auto& c : cases) {
        try {
            // The result is dropped because this call is expected to throw; the line after it
            // reports the case where it returns.
            c.call(eight);
            ADD_FAILURE() << c.message;
        } catch (const EBinaryPlistError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    TCFIntRecord sixteen{0x14, std::vector<std::uint8_t>(16, 1)};
    EXPECT_THROW(sixteen.as_uint64(true), EBinaryPlistError);
    // The low eight of the sixteen bytes are kept, and each of them is 1.
    EXPECT_EQ(sixteen.as_uint64(false), 0x0101010101010101u);
}
