/*
 * Exercises the tar code of the update package on three kinds of input: field and record helpers
 * fed from small tables, archives that Python writes, and header blocks assembled byte by byte.
 * Archive tests go through read_entries, which walks a stream from offset 0 and lets each entry
 * tell where the next one starts. The entries hold only what the headers said, so member data is
 * read afterwards by handing the same stream to CreateReadStream. Failures are mostly compared by
 * their full ETarError text, offset included, so rewording a message or reporting another offset
 * breaks these tests.
 */
#include "update/tar_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fs/file_stream.h"
#include "update/pack_support.h"

using namespace orvid;
using namespace orvid::update;
using orvid::test::TempDir;

namespace {

base::TBytes file_bytes(const std::string& path) {
    const std::string s = test::read_file(path);
    return base::TBytes(s.begin(), s.end());
}

// Stops at the first read that returns 0 or less, so a read error gives a shorter string and shows
// up as a failed comparison in the caller.
std::string read_all(base::Stream& s) {
    std::string out;
    char buf[4096];
    for (int64_t n; (n = s.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Every entry of an archive in memory, read with a fresh dictionary.
std::vector<ITarballFilePtr> read_entries(base::Stream& s) {
    // The dictionary is new for each call, so names listed by the writer or by an earlier reading
    // cannot affect this one.
    auto dict = new_tarball_dict();
    std::vector<ITarballFilePtr> out;
    int64_t at = 0;
    for (;;) {
        auto e = TTarBallItem::CreateFromReader(dict, at);
        // False means the regular end of the archive. Damage is thrown as ETarError instead and
        // passes through to the caller, which then gets none of the entries read so far.
        if (!e->ReadHeaderFromStream(&s)) break;
        out.push_back(e);
        // next_start() lies past the member's headers and its padded data, so the data itself is
        // skipped without being read here.
        at = e->next_start();
    }
    return out;
}

// Must give the same bytes as the members that make_tar creates from a bare "size". The values run
// 3, 10, 17 and so on and repeat after 251 bytes; as 512 is no multiple of 251, data taken from
// the block next to the right one does not match.
std::string python_sample(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

}  // namespace

TEST(TarNumbers, ReadFields) {
    struct Case { std::vector<uint8_t> field; int64_t value; bool throws; const char* why; };
    // Puts the text at the start of a field of w bytes and leaves NULs behind it. Text as long as
    // the field leaves no NUL at all.
    auto txt = [](const char* s, size_t w) {
        std::vector<uint8_t> v(w, 0);
        std::memcpy(v.data(), s, std::min(std::strlen(s), w));
        return v;
    };
    std::vector<uint8_t> b256(12, 0);
    b256[0] = 0x80;
    // Base-256 fields are big-endian: four bytes follow index 7 in a 12-byte field, which puts the
    // 2 at bit 32.
    b256[7] = 0x02;  // 2 << 32
    std::vector<uint8_t> neg(8, 0xFF);  // -1 in base-256
    std::vector<uint8_t> bad_sign(8, 0);
    bad_sign[0] = 0x80;
    bad_sign[1] = 0x80;  // a marker for "not negative" over a negative body
    std::vector<uint8_t> too_big(12, 0);
    too_big[0] = 0x80;
    // Nine bytes follow index 2, so this bit stands for 2 to the power of 72.
    too_big[2] = 0x01;  // beyond 64 bits
    const Case cases[] = {
        {txt("0000644 ", 8), 420, false, "digits, a space and a NUL"},
        {txt("", 8), 0, false, "a field whose first byte is NUL reads 0"},
        {txt(" 644", 8), 0, true, "a leading space is not a number"},
        {txt("0000694", 8), 0, true, "9 is no octal digit"},
        {txt("77777777777", 12), 8589934591, false, "the largest 11-digit octal size"},
        {b256, int64_t{2} << 32, false, "base-256 size"},
        {neg, -1, false, "negative base-256"},
        {bad_sign, 0, true, "sign contradicts the marker"},
        {too_big, 0, true, "does not fit 64 bits"},
        {txt("x", 8), 0, true, "any other first byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.throws) {
            try {
                // The field is a plain pointer and a width, so the reader cannot count on a
                // terminator and has to stop at the width.
                read_tar_number(c.field.data(), static_cast<int>(c.field.size()));
                ADD_FAILURE() << "no error";
            } catch (const ETarError& e) {
                EXPECT_STREQ(e.what(), "TAR header error");
            }
        } else {
            EXPECT_EQ(read_tar_number(c.field.data(), static_cast<int>(c.field.size())), c.value);
        }
    }
}

// Octal needs one byte for the closing NUL, so a field of 8 holds seven digits, up to 2097151
// (octal 7777777), and a field of 12 holds eleven, up to 8589934591. One more than that, or a
// negative value, switches to base-256.
TEST(TarNumbers, WriteChoosesOctalOrBase256) {
    struct Case { int width; int64_t value; bool base256; };
    const Case cases[] = {{8, 0, false},         {8, 2097151, false},          {8, 2097152, true},
                          {12, 8589934591, false}, {12, 8589934592, true},      {12, -5, true},
                          {12, INT64_MAX, true},   {8, int64_t{1} << 40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t f[12] = {};
        write_tar_number(f, c.width, c.value);
        // The first byte alone tells the two forms apart: 0x80 for base-256, 0xFF for a negative
        // base-256 value, and an ASCII digit for octal.
        EXPECT_EQ(f[0] == 0x80 || f[0] == 0xFF, c.base256);
        if (!c.base256) {
            EXPECT_EQ(f[c.width - 1], 0);
        }
        EXPECT_EQ(read_tar_number(f, c.width), c.value);
    }
    uint8_t f[12] = {};
    write_tar_number(f, 12, 8589934592);
    // 8589934592 is 2 times 2 to the power of 32, so the 2 lands in byte 7 with four zero bytes
    // after it. Comparing raw bytes catches a wrong byte order that the writer and reader might
    // share.
    const uint8_t expect[12] = {0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(f, expect, 12), 0);
}

TEST(TarHeaderName, SplitsAndJoins) {
    const std::string dir90(90, 'd');
    struct Case { std::string path; std::string name; std::string prefix; bool fails; const char* why; };
    // The name takes at most 99 of its 100 bytes, while the prefix may fill all 155. The slash at
    // the cut is stored in neither. In the third case the path has 153 bytes and slashes at 90 and
    // 92; cutting at 90 leaves 62 bytes for the name, so the search can stop there.
    const Case cases[] = {
        {std::string(99, 'a'), std::string(99, 'a'), "", false, "99 bytes fit the name"},
        {"a/" + std::string(98, 'b'), std::string(98, 'b'), "a", false, "100 bytes split at index 1"},
        {dir90 + "/x/" + std::string(60, 'c'), "x/" + std::string(60, 'c'), dir90, false,
         "cut at the first slash far enough right"},
        {std::string(254 - 99, 'p') + "/" + std::string(98, 'n'), std::string(98, 'n'), std::string(155, 'p'),
         false, "a 155-byte prefix"},
        {std::string(100, 'a'), "", "", true, "no slash to cut at"},
        {std::string(160, 'a') + "/" + std::string(40, 'b'), "", "", true, "prefix over 155 bytes"},
        {std::string(200, 'a') + "/" + std::string(54, 'b'), "", "", true, "255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TTarHeader h;
        if (c.fails) {
            EXPECT_THROW(set_header_name(h, c.path), EPathTooLongException);
            continue;
        }
        set_header_name(h, c.path);
        EXPECT_EQ(read_tar_text(h.bytes + TTarHeader::off_name, 100), c.name);
        // A prefix of 155 bytes has no NUL behind it within its field, so the text reader must
        // stop at the width it is given.
        EXPECT_EQ(read_tar_text(h.bytes + TTarHeader::off_prefix, 155), c.prefix);
        // Joining has to put back the slash dropped at the cut, or a split path would not come out
        // as it went in.
        EXPECT_EQ(header_path(h), c.path);
    }
}

TEST(TarPax, RecordLengthMatchesPython) {
    // Python's tarfile computes the same self-counting length.
    const std::string lengths = test::python(R"PY(
out = []
for n in range(0, 1100, 7):
    l = len('k') + n + 3
    p = 0
    while True:
        m = l + len(str(p))
        if m == p: break
        p = m
    out.append(str(p))
print(' '.join(out))
)PY");
    std::string ours;
    // The number in front counts the whole record, its own digits included. With n = 0 the record
    // is "5 k=" and a newline: four bytes plus one digit. Going up to 1100 passes the points where
    // the count gains a second, third and fourth digit.
    for (int n = 0; n < 1100; n += 7) {
        if (!ours.empty()) ours += ' ';
        const std::string r = pax_record("k", std::string(n, 'v'));
        ours += std::to_string(r.size());
        EXPECT_EQ(r.substr(0, r.find(' ')), std::to_string(r.size()));
    }
    EXPECT_EQ(ours + "\n", lengths);
    // 98 bytes after the digits need three of them.
    EXPECT_EQ(pax_record("key", std::string(98 - 6, 'v')).size(), 101u);
}

TEST(TarRead, PythonArchivesEveryFormat) {
    const std::string long_name = "deep/" + std::string(120, 'n') + "/" + std::string(130, 'f') + ".bin";
    const std::string long_link = std::string(150, 'l');
    // These 145 bytes are too long for the name field alone but fit ustar once cut at the slash,
    // 80 bytes in the prefix and 64 in the name. All three formats can therefore carry this
    // member.
    const std::string split_name = std::string(80, 's') + "/" + std::string(60, 't') + ".txt";
    for (const std::string fmt : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(fmt);
        TempDir dir;
        const std::string tar = dir.file("a.tar");
        // The last part of long_name has 134 bytes and the link target 150, both over their
        // 100-byte ustar fields, so these two members exist only in the gnu and pax runs.
        const bool longs = fmt != "ustar";
        // The checks below address entries by position, so new members belong at the end of the
        // list. Mode 493 is octal 0755.
        std::string members = R"([{"name": "d/", "type": "dir", "mode": 493},
            {"name": "d/a.txt", "data": "hello tar", "uname": "alice", "uid": 1234},
            {"name": "run.sh", "data": "#!/bin/sh\n", "mode": 493, "mtime": 1234567890},
            {"name": "big.bin", "size": 70000},
            {"name": "lnk", "type": "sym", "link": "d/a.txt"},
            {"name": ")" + split_name + R"(", "data": "split"})";
        if (longs)
            members += R"(, {"name": ")" + long_name + R"(", "data": "long"},
                {"name": "longlink", "type": "sym", "link": ")" + long_link + R"("})";
        members += "]";
        test::make_tar(tar, fmt, members);
        base::TMemoryStream s(file_bytes(tar));
        const auto entries = read_entries(s);
        ASSERT_EQ(entries.size(), longs ? 8u : 6u);
        EXPECT_EQ(entries[0]->archive_path(), "d/");
        EXPECT_TRUE(entries[0]->is_directory());
        EXPECT_EQ(entries[0]->mode(), 0755u);
        EXPECT_EQ(entries[1]->archive_path(), "d/a.txt");
        EXPECT_EQ(entries[1]->entry_name(), "a.txt");
        EXPECT_EQ(entries[1]->uid(), 1234u);
        EXPECT_EQ(std::dynamic_pointer_cast<TTarBallItem>(entries[1])->user_name(), "alice");
        EXPECT_EQ(entries[1]->size(), 9);
        // The headers of all members have been read by now, so this also shows that an entry finds
        // its data by its own offsets and not by where the stream happens to stand.
        EXPECT_EQ(read_all(*entries[1]->CreateReadStream(s)), "hello tar");
        EXPECT_EQ(entries[2]->mode(), 0755u);
        EXPECT_EQ(local_datetime_to_unix(entries[2]->mtime()), 1234567890.0);
        EXPECT_EQ(read_all(*entries[3]->CreateReadStream(s)), python_sample(70000));
        EXPECT_EQ(entries[4]->type(), tarfiletype_symlink);
        EXPECT_EQ(entries[4]->link_name(), "d/a.txt");
        EXPECT_EQ(entries[5]->archive_path(), split_name);
        EXPECT_EQ(read_all(*entries[5]->CreateReadStream(s)), "split");
        if (longs) {
            EXPECT_EQ(entries[6]->archive_path(), long_name);
            // The "L" record (or the pax header) and its data come before the
            // entry's own header.
            const std::string record_text = fmt == "gnu" ? long_name + '\0' : pax_record("path", long_name);
            // For gnu the name and its NUL make 261 bytes, which are padded to 512, so the record
            // takes 1024 bytes with its header block. header_start() is where that record begins,
            // and the data starts 1536 bytes after it.
            const int64_t record = 512 + ((record_text.size() + 511) / 512) * 512;
            EXPECT_EQ(entries[6]->data_start(), entries[6]->header_start() + record + 512);
            EXPECT_EQ(read_all(*entries[6]->CreateReadStream(s)), "long");
            EXPECT_EQ(entries[7]->link_name(), long_link);
        }
    }
}

// Python writes pax headers for what ustar cannot hold (a non-ASCII name, a
// fractional time, a large id) and a global header for the archive's own
// records: every member is read, none is cut off.
TEST(TarRead, PaxHeadersOfPython) {
    TempDir dir;
    const std::string tar = dir.file("p.tar");
    // The user name has 40 bytes where the ustar field holds 32, and 3000000 is over 2097151, the
    // largest id that seven octal digits can hold. Both values must therefore be taken from the
    // pax records.
    test::make_tar(tar, "pax", R"([{"name": "first.txt", "data": "1"},
                                   {"name": "s\u00fc\u00df \u2603.txt", "data": "2", "mtime": 1700000000.25},
                                   {"name": "big-id.txt", "data": "3", "uid": 3000000, "uname": ")" +
                                       std::string(40, 'u') + R"("},
                                   {"name": "third.txt", "data": "4"}])",
                   R"({"comment": "built for the test"})");
    base::TMemoryStream s(file_bytes(tar));
    const auto entries = read_entries(s);
    ASSERT_EQ(entries.size(), 4u) << "the global header is no member";
    EXPECT_EQ(entries[0]->archive_path(), "first.txt");
    EXPECT_EQ(entries[1]->archive_path(), "s\u00fc\u00df \u2603.txt");
    EXPECT_NEAR((local_datetime_to_unix(0) == 0 ? 0 : 0) +
                    (entries[1]->mtime() - unix_to_local_datetime(int64_t{1700000000})) * 86400.0,
                0.25, 1e-3);
    EXPECT_EQ(entries[2]->uid(), 3000000u);
    EXPECT_EQ(std::dynamic_pointer_cast<TTarBallItem>(entries[2])->user_name(), std::string(40, 'u'));
    EXPECT_EQ(entries[3]->archive_path(), "third.txt");
    const char* data[] = {"1", "2", "3", "4"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read_all(*entries[i]->CreateReadStream(s)), data[i]);
        EXPECT_EQ(entries[i]->metadata().at("comment"), "built for the test") << "global records reach every member";
    }
}

// Our own writer's pax headers (a long user name, metadata) read back.
TEST(TarRead, PaxHeadersOfOurWriter) {
    auto dict = new_tarball_dict();
    auto a = TTarBallItem::CreateFromData(base::TBytes{'a'}, "dir/a.txt", dict, nullptr);
    // One byte more than the 32-byte user name field holds, which forces the writer to use a pax
    // record.
    a->set_user_name(std::string(33, 'n'));
    a->set_metadata("comment", "kept");
    auto b = TTarBallItem::CreateFromData(base::TBytes{'b', 'b'}, "b.txt", dict, nullptr);
    base::TMemoryStream out;
    ASSERT_GT(a->WriteToStream(out, {}), 0);
    ASSERT_GT(b->WriteToStream(out, {}), 0);
    // Writing items does not close an archive. Without these two zero blocks the reader would
    // report it as cut short after the last member.
    base::write_zeros_checked(out, 1024);
    const auto entries = read_entries(out);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->archive_path(), "dir/a.txt");
    EXPECT_EQ(std::dynamic_pointer_cast<TTarBallItem>(entries[0])->user_name(), std::string(33, 'n'));
    EXPECT_EQ(entries[0]->metadata().at("comment"), "kept");
    // The length includes the pax blocks in front of the entry's own header, and both sides must
    // count it alike for offsets to agree.
    EXPECT_EQ(entries[0]->header_len(), a->header_len());
    EXPECT_EQ(read_all(*entries[1]->CreateReadStream(out)), "bb");
}

namespace {

// A header block of the given type, name and size, checksummed.
std::string block(const std::string& name, char type, int64_t size) {
    TTarHeader h;
    set_header_name(h, name);
    write_tar_number(h.bytes + TTarHeader::off_mode, 8, 0644);
    write_tar_number(h.bytes + TTarHeader::off_size, 12, size);
    h.bytes[TTarHeader::off_typeflag] = static_cast<uint8_t>(type);
    // Pax headers belong to the ustar family, so they get its format mark; the other blocks built
    // here are marked as gnu.
    set_header_format(h, type == 'x' || type == 'g' ? tar_ustar : tar_gnu);
    // Has to come last: the checksum covers the whole block, and a field changed afterwards makes
    // the reader report a mismatch.
    finalize_header(h);
    return std::string(reinterpret_cast<const char*>(h.bytes), 512);
}

std::string padded(std::string data) {
    // Rounds up to whole blocks: 1 byte becomes 512, 600 become 1024, while 512 and 0 stay as they
    // are.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// An "x" header holding records, then a one-byte member "m.txt".
std::string pax_then_member(const std::string& records) {
    // With records of up to 512 bytes the pax header stands at offset 0, its data at 512 and the
    // member's header at 1024. Errors in the form of a record name offset 0, and those about its
    // meaning name 1024, since records are applied only when the member's header is reached.
    return block("PaxHeader/m.txt", 'x', static_cast<int64_t>(records.size())) + padded(records) +
           block("m.txt", '0', 1) + padded("m") + std::string(1024, '\0');
}

}  // namespace

TEST(TarRead, WhatIsNotUnderstoodFailsTheReading) {
    struct Case { std::string archive; const char* message; const char* why; };
    // Takes exactly 1024 bytes, so a bad block appended to it is reported at offset 1024 and shows
    // that reading got past a good member first.
    const std::string ok_member = block("a.txt", '0', 1) + padded("a");
    // The malformed records each have one fault: "13 path=abc" has 12 bytes with its newline,
    // while "11 pathabc" counts its 11 correctly and lacks only the equals sign. The size 11 for
    // PaxHeader/x is the length of the record "11 path=ab". The oversized pax header has no data
    // behind it, so it must be refused by its size before any data is read, or the error would be
    // about truncation.
    const Case cases[] = {
        {pax_then_member("13 path=abc\n"), "TAR header error: malformed pax record at offset 0",
         "a length that does not count the record"},
        {pax_then_member("11 pathabc\n"), "TAR header error: malformed pax record at offset 0", "no \"=\""},
        {pax_then_member(pax_record("GNU.sparse.size", "123456789")),
         "TAR header error: pax record \"GNU.sparse.size\" not understood at offset 1024", "sparse data"},
        {pax_then_member(pax_record("size", "12x")), "TAR header error: pax record \"size\" not understood at offset 1024",
         "a size that is not a number"},
        {pax_then_member(pax_record("mtime", "1.2.3")), "TAR header error: pax record \"mtime\" not understood at offset 1024",
         "a time that is not a number"},
        {pax_then_member(pax_record("hdrcharset", "EBCDIC-X")),
         "TAR header error: pax record \"hdrcharset\" not understood at offset 1024", "an unknown character set"},
        {ok_member + block("sparse", 'S', 0) + std::string(1024, '\0'),
         "TAR header error: entry type \"S\" not supported at offset 1024", "a GNU sparse member"},
        {ok_member + block("vol", 'V', 0) + std::string(1024, '\0'),
         "TAR header error: entry type \"V\" not supported at offset 1024", "a volume header"},
        {ok_member + block("odd", 'Z', 0) + std::string(1024, '\0'),
         "TAR header error: entry type \"Z\" not supported at offset 1024", "an unknown type"},
        {block("PaxHeader/x", 'x', 11) + padded(pax_record("path", "ab")) + std::string(1024, '\0'),
         "TAR archive ends after an extension header at offset 1024", "an extended header without its member"},
        {block("big", 'x', kTarMaxPaxData + 1), "TAR header error: pax data of 1048577 bytes at offset 0",
         "pax data larger than any header needs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        base::TMemoryStream s(base::TBytes(c.archive.begin(), c.archive.end()));
        try {
            const auto entries = read_entries(s);
            ADD_FAILURE() << "read " << entries.size() << " entries without an error";
        } catch (const ETarError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Empty values unset a global record; NUL padding after the records is fine.
    const std::string globals = pax_record("uname", "gg") + std::string(5, '\0');
    // This goes into an "x" header, which applies to b.txt alone. An empty value hides the global
    // "gg" and is not taken as a missing record.
    const std::string unset = pax_record("uname", "");
    const std::string archive = block("g", 'g', int64_t(globals.size())) + padded(globals) + block("a.txt", '0', 1) +
                                padded("a") + block("PaxHeader/b", 'x', int64_t(unset.size())) + padded(unset) + block("b.txt", '0', 1) + padded("b") +
                                std::string(1024, '\0');
    base::TMemoryStream s(base::TBytes(archive.begin(), archive.end()));
    const auto entries = read_entries(s);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<TTarBallItem>(entries[0])->user_name(), "gg");
    EXPECT_EQ(std::dynamic_pointer_cast<TTarBallItem>(entries[1])->user_name(), "") << "the header's own (empty) name";
}

namespace {

// A tar stream made on the fly: `records` GNU long-name records of 64 KiB,
// then one empty member and the end; nothing of it is held in memory.
class TLongNameChain : public base::Stream {
public:
    // Both blocks are built once and copied out by read, since every long-name record of the chain
    // is the same.
    explicit TLongNameChain(int64_t records) : records_(records) {
        const std::string h = block("././@LongLink", 'L', kTarMaxLongName);
        std::memcpy(header_, h.data(), 512);
        const std::string m = block("f", '0', 0);
        std::memcpy(member_, m.data(), 512);
    }
    using base::Stream::read;
    using base::Stream::write;
    // Works out each byte from pos_ alone. One pass of the loop fills from a single region, a
    // record's header, its text or the tail, and the next pass goes on in the following region, so
    // a read may cross borders freely.
    int64_t read(void* buffer, int64_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        // The text has no padding after it, which is right only while kTarMaxLongName is a
        // multiple of 512; otherwise the next header would not start on a block.
        const int64_t unit = 512 + kTarMaxLongName;
        while (done < count && pos_ < size()) {
            // With 65536 bytes of text a unit is 66048 bytes, so position 66648 is record 1 at
            // offset 600, which is inside its text.
            const int64_t rec = pos_ / unit, in = pos_ % unit;
            int64_t n;
            // Behind the records come the member's block and then zeros, which close the archive.
            // This test has to be first, as the division goes on giving record numbers past the
            // last one.
            if (rec >= records_) {
                const int64_t off = pos_ - records_ * unit;
                n = std::min(count - done, size() - pos_);
                for (int64_t i = 0; i < n; ++i) out[done + i] = off + i < 512 ? member_[off + i] : 0;
            } else if (in < 512) {
                n = std::min(count - done, 512 - in);
                std::memcpy(out + done, header_ + in, static_cast<size_t>(n));
            } else {
                n = std::min(count - done, unit - in);
                // The text has no closing NUL, so a name that fills the whole record must be taken
                // at its full length.
                std::memset(out + done, 'a', static_cast<size_t>(n));
            }
            done += n;
            pos_ += n;
        }
        return done;
    }
    int64_t write(const void*, int64_t) override { return 0; }
    int64_t seek(int64_t offset, base::SeekOrigin origin) override {
        // The position is not limited to the stream; at or past size(), read returns 0.
        pos_ = origin == base::SeekOrigin::Begin ? offset : origin == base::SeekOrigin::Current ? pos_ + offset
                                                                                                : size() + offset;
        return pos_;
    }
    int64_t size() override { return records_ * (512 + kTarMaxLongName) + 512 + 1024; }
    void set_size(int64_t) override {}
    int64_t position() override { return pos_; }

private:
    int64_t records_;
    int64_t pos_ = 0;
    uint8_t header_[512];
    uint8_t member_[512];
};

}  // namespace

// 32,800 long-name records (2.1 GB of headers) once made the header length
// wrap to a negative data start; the chain is now refused at its cap, and
// a short chain keeps exact 64-bit offsets.
TEST(TarRead, HeaderChainsAreCapped) {
    // Comes to 2,166,374,400 bytes of headers, just past the 2,147,483,647 that a signed 32-bit
    // length can hold.
    TLongNameChain bomb(32800);
    try {
        read_entries(bomb);
        ADD_FAILURE() << "no error";
    } catch (const ETarError& e) {
        EXPECT_STREQ(e.what(), "TAR header error: headers of more than 2097152 bytes before the entry at offset 0");
    }
    // At 66048 bytes a record, the 32nd goes over the cap of 2097152. The bound leaves room for
    // reads ahead but fails if the whole chain is walked.
    EXPECT_LT(bomb.position(), 3 * kTarMaxHeaderChain) << "stopped long before the end";

    TLongNameChain chain(3);
    const auto entries = read_entries(chain);
    ASSERT_EQ(entries.size(), 1u);
    // A record of exactly kTarMaxLongName bytes is still accepted; the limit itself is allowed.
    EXPECT_EQ(entries[0]->archive_path(), std::string(kTarMaxLongName, 'a'));
    // Three records and the member's own block make 198656 bytes. The entry starts at offset 0, so
    // its data start is the same number.
    EXPECT_EQ(entries[0]->header_len(), 3 * (512 + kTarMaxLongName) + 512);
    EXPECT_EQ(entries[0]->data_start(), entries[0]->header_len());
}

TEST(TarRead, EndsAndErrorsOfHeaderBlocks) {
    // A zero block ends the archive at once.
    base::TMemoryStream zeros(base::TBytes(2048, 0));
    EXPECT_TRUE(read_entries(zeros).empty());
    // A stream with nothing in it counts as an empty archive, whereas running out of data after a
    // member is an error, as shown further down.
    base::TMemoryStream empty;
    EXPECT_TRUE(read_entries(empty).empty());

    TTarHeader h;
    set_header_name(h, "x.txt");
    write_tar_number(h.bytes + TTarHeader::off_mode, 8, 0644);
    write_tar_number(h.bytes + TTarHeader::off_size, 12, 0);
    h.bytes[TTarHeader::off_typeflag] = '0';
    // These last twelve bytes lie behind the prefix field, so no header value changes, yet the sum
    // has to include them.
    std::memset(h.bytes + 500, 0x5A, 12);  // counted by the checksum
    finalize_header(h);
    // The checksum field covers bytes 148 to 155; the writer ends it with two NULs after six
    // digits.
    EXPECT_EQ(h.bytes[154], 0);
    EXPECT_EQ(h.bytes[155], 0);
    {
        base::TBytes bytes(h.bytes, h.bytes + 512);
        // Adds a single zero block, which is enough for the reader to see the end.
        bytes.resize(1024, 0);
        base::TMemoryStream s(bytes);
        const auto entries = read_entries(s);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->archive_path(), "x.txt");
    }
    {
        // Without the closing zero block the archive was cut short.
        base::TMemoryStream s(base::TBytes(h.bytes, h.bytes + 512));
        EXPECT_THROW(read_entries(s), ETarError);
    }
    struct Case { std::function<void(TTarHeader&)> damage; size_t keep; const char* message; const char* why; };
    // Damage that calls finalize_header again leaves a valid checksum, so the reader gets as far
    // as the bad field. The first two cases leave that out because the checksum is what they test.
    // Offset 512 in the last message is where the missing 600 bytes of name should begin.
    const Case cases[] = {
        {[](TTarHeader& b) { b.bytes[0] = 'y'; }, 512, "TAR header error: checksum mismatch at offset 0",
         "a changed byte no longer matches the checksum"},
        {[](TTarHeader& b) { std::memcpy(b.bytes + 148, "abc", 3); }, 512, "TAR header error",
         "a checksum field that is not octal"},
        {[](TTarHeader& b) {
             std::memcpy(b.bytes + TTarHeader::off_mode, " 644", 4);
             finalize_header(b);
         },
         512, "TAR header error", "a mode with a leading space"},
        {[](TTarHeader&) {}, 300, "TAR archive is truncated or unreadable at offset 0", "a block cut short"},
        {[](TTarHeader& b) {
             b.bytes[TTarHeader::off_typeflag] = 'L';
             write_tar_number(b.bytes + TTarHeader::off_size, 12, int64_t{1} << 40);
             finalize_header(b);
         },
         512, "TAR header error: long name record of 1099511627776 bytes at offset 0",
         "a long-name size that would drive a huge allocation"},
        {[](TTarHeader& b) {
             b.bytes[TTarHeader::off_typeflag] = 'L';
             write_tar_number(b.bytes + TTarHeader::off_size, 12, 600);
             finalize_header(b);
         },
         512, "TAR archive is truncated or unreadable at offset 512", "a long-name record without its data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case damages its own copy, so h stays valid for the next one.
        TTarHeader b = h;
        c.damage(b);
        base::TMemoryStream s(base::TBytes(b.bytes, b.bytes + c.keep));
        try {
            read_entries(s);
            ADD_FAILURE() << "no error";
        } catch (const ETarError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TarDict, ListsOnceAndKeepsSums) {
    auto dict = new_tarball_dict();
    auto a = TTarBallItem::CreateFromData(base::TBytes(600, 1), "a", dict, nullptr);
    auto b = TTarBallItem::CreateFromData(base::TBytes(10, 2), "b", dict, nullptr);
    EXPECT_EQ(a->index(), 0);
    EXPECT_EQ(b->index(), 1);
    EXPECT_EQ(a->mode(), 0666u);
    auto dup = TTarBallItem::CreateFromData(base::TBytes(5, 3), "a", dict, nullptr);
    // An item whose name is already listed is still created, but it gets index -1 and adds nothing
    // to the count or the sums.
    EXPECT_EQ(dup->index(), -1);
    EXPECT_EQ(dict->count(), 2);
    EXPECT_EQ(dict->data_size(), 610);
    // Data counts in whole blocks here, 600 bytes as 1024 and 10 as 512, each with a header block,
    // plus the 1024 zero bytes that close an archive: 3584 in all. data_size() above adds up the
    // plain sizes.
    EXPECT_EQ(dict->total_size(), (512 + 1024) + (512 + 512) + 1024);
    // A metadata key brings a pax header: the sum follows.
    a->set_metadata("comment", "x");
    // The record "13 comment=x" fits one block and needs a header block of its own. The listed
    // item must pass the change on to the dictionary, whose total grows by these 1024 bytes to
    // 4608 without the item being added again.
    const int64_t pax = 512 + 512;
    EXPECT_EQ(a->header_len(), 512 + pax);
    EXPECT_EQ(dict->total_size(), (512 + pax + 1024) + (512 + 512) + 1024);
    ITarballFilePtr found;
    EXPECT_TRUE(dict->Find("b", found));
    EXPECT_EQ(found.get(), b.get());
    dict->Clear();
    EXPECT_EQ(dict->count(), 0);
    // The closing blocks are counted even when nothing is listed.
    EXPECT_EQ(dict->total_size(), 1024);
    EXPECT_FALSE(dict->Find("b", found));
}
