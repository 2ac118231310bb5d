// The binary log file: records, hashes, whole trees saved and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/stream.h"
#include "base/stream_helper.h"
#include "base/utf16.h"
#include "log/binary_log.h"
#include "log/log_objects.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::log;

namespace {

// A root without the session header line, so that its items are only those added.
std::shared_ptr<TLogRoot> quiet_root() {
    auto r = TLogRoot::Create();
    r->set_header("");
    r->set_footer("");
    return r;
}

// Fixture with two events directly under the root and a group holding one more, so a saved tree
// has nesting as well as siblings. The handles stay public so that a test can compare the loaded
// copies with the very objects that were saved.
struct Tree {
    std::shared_ptr<TLogRoot> root = quiet_root();
    ILogEventPtr e1, e2, inner;
    ILogGroupPtr child;
    Tree() {
        root->AddLog(e1, LK_INFO, "first event", nullptr, "");
        root->AddLog(e2, LK_WARNING, "second %s, ünïcødé 😀", Args{std::string("with args")}, nullptr, "cat");
        // The second tick value lies 1000 past the event's own, so ticks() and last_ticks() differ
        // and a load that mixes them up or drops one shows in expect_same_event.
        e2->set_repeat(3, e2->ticks() + 1000);
        child = root->new_group("child");
        // With its header emptied the group ends up holding just the inner event; the tree test
        // relies on that when it expects one child after loading.
        child->set_header("");
        child->AddLog(inner, LK_ERROR, "inner event", nullptr, "");
        // A second text entry on the same event, not a second event: after loading, text_list()
        // must have two entries while the group still has one child.
        inner->AddLogText("second line %d", Args{42});
        inner->set_file_uri("file:///tmp/x.mkv");
    }
};

// Compares the persistent fields of two events one by one. The ASSERT returns from this helper
// alone, which keeps a null pointer from being dereferenced below but lets the calling test run
// on.
void expect_same_event(const ILogEventPtr& a, const ILogEventPtr& b) {
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->uid(), b->uid());
    EXPECT_EQ(a->log_type(), b->log_type());
    EXPECT_EQ(a->text(), b->text());
    // Times are compared exactly, without a tolerance, so the file has to carry the full
    // floating-point value and not a rounded text form.
    EXPECT_EQ(a->when(), b->when());
    EXPECT_EQ(a->ticks(), b->ticks());
    EXPECT_EQ(a->last_ticks(), b->last_ticks());
    EXPECT_EQ(a->repeat_count(), b->repeat_count());
    EXPECT_EQ(a->category(), b->category());
    EXPECT_EQ(a->file_uri(), b->file_uri());
    EXPECT_EQ(a->thread_id(), b->thread_id());
}

std::string file_bytes(const std::string& p) { return test::read_file(p); }

// The offsets of the records after the magic: (offset, class id, size).
struct Rec { size_t offset; uint32_t id; uint32_t size; };
// Walks the file by its record headers alone, without checking any hash. It starts at 16, behind
// the magic, reads the class id at +0 and the body size at +8, then jumps 16 + size. A 5-byte body
// in the first record puts the next one at 16 + 16 + 5 = 37. A file with less than one header
// after the magic gives an empty list.
std::vector<Rec> records_of(const std::string& bytes) {
    std::vector<Rec> out;
    size_t pos = 16;
    // Requires a whole 16-byte header, which keeps the reads up to pos + 11 inside the string. The
    // body is not checked against the end, so a last record may claim more than the file holds.
    while (pos + 16 <= bytes.size()) {
        auto u32 = [&](size_t at) {
            // Goes through uint8_t because char may be signed: a byte from 0x80 up would otherwise
            // be sign-extended and overwrite the higher bytes of the result.
            return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
        };
        out.push_back({pos, u32(pos), u32(pos + 8)});
        pos += 16 + u32(pos + 8);
    }
    return out;
}

}  // namespace

// Recomputes the class ids independently of the library. binlog_class_id_of must equal
// binlog_class_id of the same name with "01" appended, and both must match the hand-made hash.
TEST(BinaryLog, ClassIdsAndHeaderHash) {
    // FNV-1a over UTF-16LE "yuq_log" continued over "TLogEvent01", computed here by hand.
    auto fnv = [](const std::string& ascii, uint32_t h) {
        // The start value is a parameter so that calls can be chained: hashing "yuq_log" and
        // passing the result on equals hashing the joined text in one go.
        for (char c : ascii) {
            // The low byte comes first and the high byte is a fixed 0, which is right for ASCII
            // names only.
            for (uint8_t b : {static_cast<uint8_t>(c), static_cast<uint8_t>(0)}) {
                h ^= b;
                h *= 0x01000193u;
            }
        }
        return h;
    };
    for (const char* cls : {"TLogEvent", "TLogGroup", "TLogRoot", "TLogContext", "TLogCategory", "TLogTextFormatEntry"}) {
        SCOPED_TRACE(cls);
        const uint32_t want = fnv(std::string(cls) + "01", fnv("yuq_log", 0x811C9DC5u));
        EXPECT_EQ(binlog_class_id_of(cls), want);
        EXPECT_EQ(binlog_class_id(std::string(cls) + "01"), want);
    }
    TBinLogHeader h;
    binlog_header_init(h, 7);
    // -1 marks a header that has no place in a stream yet; 0 would not do, since it is a valid
    // offset.
    EXPECT_EQ(h._header_offset, -1);
    h.data_size = 10;
    binlog_header_hash(h);
    const uint32_t first = h.hdr_hash;
    binlog_header_hash(h);
    EXPECT_EQ(h.hdr_hash, first) << "computed with the stored hash taken as 0";
    // Changing the size by one must change the hash, which shows that data_size is among the
    // hashed fields.
    h.data_size = 11;
    binlog_header_hash(h);
    EXPECT_NE(h.hdr_hash, first);
}

// Writes one record, reads it back, then damages copies of it. The record is a 16-byte header plus
// the 5 bytes of "hello", 21 in all, and a failed read must leave the stream where the record
// began.
TEST(BinaryLog, RecordsRoundTripAndRewindOnFailure) {
    base::TMemoryStream file, body, back;
    base::write_exact(body, "hello", 5);
    body.seek(0, base::SeekOrigin::Begin);
    TBinLogHeader h;
    binlog_header_init(h, 99);
    ASSERT_TRUE(binlog_write_record(h, file, body));
    EXPECT_EQ(file.size(), 21);
    file.seek(0, base::SeekOrigin::Begin);
    TBinLogHeader r;
    ASSERT_TRUE(binlog_read_record(r, file, back));
    EXPECT_EQ(r.block_id, 99u);
    EXPECT_EQ(r.data_size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.bytes().data()), 5), "hello");
    EXPECT_EQ(file.position(), 21);

    struct Case { size_t at; const char* why; };
    // The offsets hit different parts of the 21 bytes: 0 the class id, 9 the second size byte, 13
    // the last header word, 18 the third body byte. Flipping 0x40 in byte 9 turns size 5 into 5 +
    // 0x4000 = 16389, far past the end of the stream.
    for (const Case c : {Case{0, "class id"}, Case{9, "size"}, Case{13, "body hash"}, Case{18, "body"}}) {
        SCOPED_TRACE(c.why);
        base::TMemoryStream bad;
        base::write_exact(bad, file.bytes().data(), 21);
        // bytes() gives read-only access, hence the cast to change the stream's storage in place.
        // XOR flips exactly one bit, so the byte is sure to differ whatever it held.
        const_cast<uint8_t&>(bad.bytes()[c.at]) ^= 0x40;
        bad.seek(0, base::SeekOrigin::Begin);
        EXPECT_FALSE(binlog_read_record(r, bad, back));
        EXPECT_EQ(bad.position(), 0) << "back at the record's start";
    }
    base::TMemoryStream cut;
    // The header is complete and promises 5 body bytes, but only 4 follow.
    base::write_exact(cut, file.bytes().data(), 20);
    cut.seek(0, base::SeekOrigin::Begin);
    EXPECT_FALSE(binlog_read_record(r, cut, back)) << "size runs past the end";
    EXPECT_EQ(cut.position(), 0);
}

TEST(BinaryLog, TreeSavedAndLoadedIsTheSame) {
    Tree t;
    test::TempDir dir;
    const std::string path = dir.file("session.binlog");
    // The last argument selects the binary form; false gives the JSON form.
    ASSERT_TRUE(log_save_to_file(t.root, path, true));
    const std::string bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 16), "YUQ BINLOG FMT01");
    const auto recs = records_of(bytes);
    ASSERT_GE(recs.size(), 5u);
    // Objects are written parent first: the root, its two events in the order they were added,
    // then the group followed by its own event.
    EXPECT_EQ(recs[0].id, binlog_class_id_of("TLogRoot"));
    EXPECT_EQ(recs[1].id, binlog_class_id_of("TLogEvent"));
    EXPECT_EQ(recs[2].id, binlog_class_id_of("TLogEvent"));
    EXPECT_EQ(recs[3].id, binlog_class_id_of("TLogGroup"));
    EXPECT_EQ(recs[4].id, binlog_class_id_of("TLogEvent"));

    // The target keeps its default header setting on purpose. That it holds exactly three items
    // afterwards shows that no session line of its own is mixed in with the loaded ones.
    auto target = TLogRoot::Create();
    ASSERT_TRUE(log_load_from_file(target, path));
    auto items = target->child_list();
    ASSERT_EQ(items.size(), 3u) << "two events and the group";
    expect_same_event(items[0], t.e1);
    expect_same_event(items[1], t.e2);
    EXPECT_EQ(items[1]->repeat_count(), 3u);
    auto g = std::dynamic_pointer_cast<ILogGroup>(items[2]);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->uid(), t.child->uid());
    EXPECT_EQ(g->group_id(), t.child->group_id());
    auto inner = g->child_list();
    ASSERT_EQ(inner.size(), 1u);
    expect_same_event(inner[0], t.inner);
    EXPECT_EQ(inner[0]->text_list().size(), 2u);
    EXPECT_EQ(target->group_indent(), t.root->group_indent());
    EXPECT_EQ(target->check_string(cv_gear), t.root->check_string(cv_gear));
}

// Saves a small tree over a larger one at the same path. A save that wrote over the old bytes
// without cutting the file would leave whole valid records of the first tree behind.
TEST(BinaryLog, ShorterSaveLeavesNoStaleRecords) {
    Tree big;
    for (int i = 0; i < 20; ++i) {
        ILogEventPtr e;
        big.root->AddLog(e, LK_INFO, "filler %d", Args{i}, nullptr, "");
    }
    test::TempDir dir;
    const std::string path = dir.file("x.binlog");
    ASSERT_TRUE(log_save_to_file(big.root, path, true));
    const size_t big_size = file_bytes(path).size();
    auto small = quiet_root();
    ILogEventPtr e;
    small->AddLog(e, LK_INFO, "only one", nullptr, "");
    ASSERT_TRUE(log_save_to_file(small, path, true));
    const std::string bytes = file_bytes(path);
    EXPECT_LT(bytes.size(), big_size);
    // Ends up as the end of the last record. Leftover bytes too few for a header are skipped by
    // records_of, yet still show here because end then falls short of the file size.
    size_t end = 16;
    for (const auto& r : records_of(bytes)) end = r.offset + 16 + r.size;
    EXPECT_EQ(end, bytes.size()) << "the file ends with its last record";
    auto back = TLogRoot::Create();
    ASSERT_TRUE(log_load_from_file(back, path));
    EXPECT_EQ(back->child_list().size(), 1u);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left beside it";
}

// A damaged record costs the rest of the file too: the group and its inner event come after it
// intact, but are not loaded.
TEST(BinaryLog, DamagedRecordStopsTheLoadBeforeIt) {
    Tree t;
    test::TempDir dir;
    const std::string path = dir.file("d.binlog");
    ASSERT_TRUE(log_save_to_file(t.root, path, true));
    std::string bytes = file_bytes(path);
    const auto recs = records_of(bytes);
    ASSERT_GE(recs.size(), 3u);
    // A byte inside the body of the second event's record.
    bytes[recs[2].offset + 16 + recs[2].size / 2] ^= 0x01;
    base::TMemoryStream s;
    base::write_exact(s, bytes.data(), static_cast<int32_t>(bytes.size()));
    s.seek(0, base::SeekOrigin::Begin);
    ILogRootPtr root;
    // Loading still succeeds, as the root and the first event were read before the bad record; the
    // caller sees the damage from the stream position, not from the result.
    ASSERT_TRUE(binlog_load(s, root));
    auto items = root->child_list();
    ASSERT_EQ(items.size(), 1u) << "only the records before the damaged one";
    EXPECT_EQ(items[0]->uid(), t.e1->uid());
    EXPECT_EQ(s.position(), static_cast<int64_t>(recs[2].offset)) << "stands after the last good record";
}

// A refused stream must leave no half-made root and stand at its start again, so that a caller can
// try another reader on it.
TEST(BinaryLog, NotABinaryLog) {
    struct Case { std::string bytes; const char* why; };
    const Case cases[] = {
        {"YUQ BINLOG FMT01", "magic alone: no root"},
        {"YUQ BINLOG FMT02xxxxxxxxxxxxxxxxxxxx", "other magic"},
        {"short", "shorter than the magic"},
        {"", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        base::TMemoryStream s;
        if (!c.bytes.empty()) base::write_exact(s, c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        s.seek(0, base::SeekOrigin::Begin);
        ILogRootPtr root;
        EXPECT_FALSE(binlog_load(s, root));
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(s.position(), 0);
    }
}

// Builds the stream by hand, with two records of one event: the loader has to find the existing
// object by its uid and update it instead of adding a second child.
TEST(BinaryLog, SameUidTwiceKeepsOneObjectWithTheLaterContent) {
    auto root = quiet_root();
    ILogEventPtr e;
    root->AddLog(e, LK_INFO, "before", nullptr, "");
    base::TMemoryStream s;
    // save_to_stream writes records without the magic, so a stream assembled this way needs it
    // first.
    base::write_exact(s, kBinLogMagic, 16);
    root->save_to_stream(s, true);
    e->save_to_stream(s, true);
    std::dynamic_pointer_cast<TLogEvent>(e)->setTextRemoveIndent("after");
    e->save_to_stream(s, true);
    s.seek(0, base::SeekOrigin::Begin);
    ILogRootPtr back;
    ASSERT_TRUE(binlog_load(s, back));
    auto items = back->child_list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->text(), "after");
}

// The JSON form is UTF-16 with the low byte first, one object per item and no enclosing array. The
// text as a whole is therefore not one JSON value and has to be cut into objects before parsing.
TEST(BinaryLog, JsonFormIsObjectsBackToBack) {
    auto g = TLogGroup::Create("g");
    g->set_header("");
    ILogEventPtr a, b;
    g->AddLog(a, LK_INFO, "one", nullptr, "");
    g->AddLog(b, LK_ERROR, "two", nullptr, "");
    test::TempDir dir;
    const std::string path = dir.file("g.json");
    ASSERT_TRUE(log_save_to_file(g, path, false));
    const std::string raw = file_bytes(path);
    // An odd length would make raw[i + 1] in the loop below read past the last byte.
    ASSERT_EQ(raw.size() % 2, 0u);
    ASSERT_NE(raw.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
    std::u16string u;
    for (size_t i = 0; i < raw.size(); i += 2)
        u += static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8);
    const std::string text = base::utf16_to_utf8(u);
    // Parse the objects one after another.
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        // Finds the brace that closes the object starting at pos. Braces inside strings must not
        // count: in {"a":"}"} the first closing brace is text and the second ends the object.
        int depth = 0;
        bool in_str = false, esc = false;
        size_t end = pos;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (in_str) {
                // The character after a backslash is taken as plain, so an escaped quote does not
                // end the string.
                if (esc) esc = false;
                else if (c == '\\') esc = true;
                else if (c == '"') in_str = false;
            } else if (c == '"') in_str = true;
            else if (c == '{') ++depth;
            else if (c == '}' && --depth == 0) break;
        }
        // Getting to the end without a closing brace means an unfinished object or stray text
        // after the last one.
        ASSERT_LT(end, text.size());
        auto j = json::parse(text.substr(pos, end - pos + 1));
        // Each object has a single key, the class name, with the content below it.
        ASSERT_EQ(j.size(), 1u);
        names.push_back(j.begin().key());
        pos = end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"TLogGroup", "TLogEvent", "TLogEvent"}));
}
