// src/log/binary_log.cpp
#include "log/binary_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "base/stream_helper.h"
#include "base/string_hash.h"
#include "base/utf16.h"
#include "fs/node_info.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"
#include "platform/sys_error.h"

namespace orvid::log {

namespace {

// Stores log objects as a magic followed by records, each a 16-byte header and a body, and reads
// them back. An object's fields go to a memory body first; binlog_write_record then sizes and
// hashes it, and binlog_read_record checks both hashes before a loader sees the bytes. When
// loading, the root record has to come before the events and groups that are to hang under it. The
// file functions work on memory copies: saving fills a buffer and then commits a temporary file,
// loading reads the whole file and tries the binary form before the text form.
constexpr int64_t kCopyBuffer = 1048576;
constexpr int64_t kHashBlock = 32768;

// Puts the bytes together by hand, low byte first, so the header does not depend on the host's
// byte order: 01 02 00 00 gives 513. The casts come before the shifts because a byte would
// otherwise promote to a signed int.
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void header_bytes(const TBinLogHeader& h, uint8_t out[16]) {
    put_u32(out, h.block_id);
    put_u32(out + 4, h.hdr_hash);
    put_u32(out + 8, h.data_size);
    put_u32(out + 12, h.data_hash);
}

uint32_t data_hash_of(const void* data, uint64_t len) {
    static constexpr std::string_view kSeedText = "yuq_log_data";
    // The seed text's hash seeds the hash of the data, so the result differs from a plain hash64
    // of the same bytes. Only the low 32 bits are kept, the width of the header field.
    uint64_t h = base::hash64(kSeedText.data(), kSeedText.size(), base::hash64_default_seed());
    h = base::hash64(data, len, h);
    return static_cast<uint32_t>(h);
}

// The body's hash from start to end: in place for a memory stream, else in
// 32768-byte blocks chained through the hash's seed.
uint32_t data_hash_of_stream(base::Stream& body, int64_t start, int64_t size) {
    if (auto* m = dynamic_cast<base::TMemoryStream*>(&body))
        return data_hash_of(m->bytes().data() + start, static_cast<uint64_t>(size));
    static constexpr std::string_view kSeedText = "yuq_log_data";
    uint64_t h = base::hash64(kSeedText.data(), kSeedText.size(), base::hash64_default_seed());
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kHashBlock, std::max<int64_t>(size, 1))));
    body.seek(start, base::SeekOrigin::Begin);
    int64_t left = size;
    while (left > 0) {
        const int64_t n = body.read(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        if (n <= 0) break;
        h = base::hash64(buf.data(), static_cast<uint64_t>(n), h);
        left -= n;
    }
    return static_cast<uint32_t>(h);
}

// Copies count bytes from src to dst through one buffer; the bytes moved.
int64_t copy_bytes(base::Stream& dst, base::Stream& src, int64_t count) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(count, 1))));
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
        const int64_t got = src.read(buf.data(), want);
        if (got <= 0) break;
        const int64_t put = dst.write(buf.data(), got);
        // Counts only bytes really written, a negative result as none, so callers tell success by
        // comparing the returned number with count.
        done += std::max<int64_t>(put, 0);
        if (put != got) break;
    }
    return done;
}

// Field access for the body writer and reader: the fields are the classes'
// own (protected); these names reach them through a derived class.
struct EventFields : TLogEvent {
    using M = TLogEvent;
    // Naming a base member through the derived class satisfies the protected access rule, yet the
    // pointer's type stays that of the base class, so it applies to any TLogEvent and not only to
    // an EventFields. These names lock nothing: the code that uses them takes mrew itself.
    static constexpr auto mrew = &EventFields::FMrew;
    static constexpr auto uid = &EventFields::Nmuid;
    static constexpr auto parent_uid = &EventFields::Fparent_group_uid;
    static constexpr auto kind = &EventFields::Flog_type;
    static constexpr auto when = &EventFields::Fwhen;
    static constexpr auto when_ticks = &EventFields::Fwhen_ticks;
    static constexpr auto last_ticks = &EventFields::Flast_ticks;
    static constexpr auto context_uid = &EventFields::Fcontext_uid;
    static constexpr auto context = &EventFields::FContext;
    static constexpr auto category = &EventFields::FCategory;
    static constexpr auto file_uri = &EventFields::FFile_uri;
    static constexpr auto texts = &EventFields::FTexts;
    static constexpr auto repeat = &EventFields::FRepeat_count;
    static constexpr auto thread_id = &EventFields::Fthread_id;
    static constexpr auto opaque = &EventFields::Fopaque;
    static constexpr auto chrono = &EventFields::FChrono;
    static constexpr auto extra = &EventFields::Fextra_data;
    static constexpr auto changed = &EventFields::content_changed_locked;
    static constexpr auto relink = &EventFields::set_parent_link;
};
struct GroupFields : TLogGroup {
    static constexpr auto discard = &GroupFields::Fdiscard;
    static constexpr auto group_id = &GroupFields::Nmgroup_id;
    static constexpr auto header = &GroupFields::Fheader;
    static constexpr auto footer = &GroupFields::Ffooter;
};

void write_u16(base::Stream& s, uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    base::write_exact(s, b, 2);
}
template <typename T>
void write_raw(base::Stream& s, const T& v) {
    base::write_exact(s, &v, sizeof(T));  // little-endian host
}
// Fixed-size reads: a short read keeps the value it had.
template <typename T>
void read_raw(base::Stream& s, T& v) {
    T tmp{};
    if (s.read(&tmp, sizeof(T)) == static_cast<int64_t>(sizeof(T))) v = tmp;
}
int64_t remaining(base::Stream& s) { return s.size() - s.position(); }

// Writes uid, kind, flags and a zero word, then only the optional fields whose flag is set, in the
// order of the bits; load_event_inner depends on that order. An event with just a when and a
// category has flags 1 + 32 = 33.
void save_event_inner(TLogEvent& e, base::Stream& S) {
    std::shared_lock l(e.*EventFields::mrew);
    const uint32_t puid = (e.*EventFields::parent_uid).load();
    // A linked context is asked for its uid; without one the uid kept from an earlier load is
    // written, so loading and saving again does not lose the reference.
    const uint32_t cuid = (e.*EventFields::context) ? (e.*EventFields::context)->uid() : e.*EventFields::context_uid;
    const uint32_t repeat = (e.*EventFields::repeat).load();
    const auto& chrono = e.*EventFields::chrono;
    // Read once into a local, like puid and repeat above: the shared lock does not stop an atomic
    // from changing, and a second read could disagree with the flag already chosen.
    const int64_t chrono_start = chrono.FStart_time.load();
    const auto& texts = e.*EventFields::texts;
    uint16_t flags = 0;
    if (e.*EventFields::when != 0) flags |= 1u << 0;
    if (e.*EventFields::when_ticks != 0) flags |= 1u << 1;
    if (e.*EventFields::last_ticks != 0) flags |= 1u << 2;
    if (puid != 0) flags |= 1u << 3;
    if (cuid != 0) flags |= 1u << 4;
    if (!(e.*EventFields::category).empty()) flags |= 1u << 5;
    if (repeat != 0) flags |= 1u << 6;
    if (e.*EventFields::thread_id != 0) flags |= 1u << 7;
    if (e.*EventFields::opaque != 0) flags |= 1u << 8;
    if (chrono_start != 0) flags |= 1u << 9;
    if (!(e.*EventFields::extra).empty()) flags |= 1u << 10;
    if (!texts.empty()) flags |= 1u << 11;
    if (!(e.*EventFields::file_uri).empty()) flags |= 1u << 12;

    base::write_vint(S, e.*EventFields::uid);
    base::write_byte(S, static_cast<uint8_t>(e.*EventFields::kind));
    write_u16(S, flags);
    write_u16(S, 0);
    if (flags & (1u << 0)) write_raw(S, e.*EventFields::when);
    if (flags & (1u << 1)) write_raw(S, e.*EventFields::when_ticks);
    if (flags & (1u << 2)) write_raw(S, e.*EventFields::last_ticks);
    if (flags & (1u << 3)) base::write_vuint(S, puid);
    if (flags & (1u << 4)) base::write_vint(S, cuid);
    if (flags & (1u << 5)) base::write_utf8string(S, e.*EventFields::category);
    if (flags & (1u << 6)) base::write_vint(S, repeat);
    if (flags & (1u << 7)) base::write_vuint(S, e.*EventFields::thread_id);
    if (flags & (1u << 8)) write_raw(S, e.*EventFields::opaque);
    // The flag hangs on the start time alone, so a total time without a start is not stored and
    // loads as 0. The closing zero is what the loader reads into pad.
    if (flags & (1u << 9)) {
        write_raw(S, chrono_start);
        write_raw(S, chrono.FTotal_time.load());
        write_raw(S, static_cast<int32_t>(chrono.FRunning.load()));
        write_raw(S, static_cast<int32_t>(0));
    }
    if (flags & (1u << 10)) {
        const auto& x = e.*EventFields::extra;
        base::write_vuint(S, x.size());
        base::write_block(S, x.data(), static_cast<int64_t>(x.size()));
    }
    if (flags & (1u << 11)) {
        base::write_vuint(S, texts.size());
        // false leaves out the record header: the texts lie bare inside the event's body, and the
        // count in front tells the loader how many to read.
        for (const auto& t : texts) t->save_to_stream(S, false);
    }
    if (flags & (1u << 12)) base::write_utf8string(S, e.*EventFields::file_uri);
}

// Reads the whole body into locals and only then takes the lock, so a read error thrown midway
// leaves e as it was. Fields whose flag is clear get their zero or empty default, not the value e
// had before.
void load_event_inner(TLogEvent& e, base::Stream& S) {
    uint32_t uid = 0;
    base::read_vuint32(S, uid);
    uint8_t kind = 0;
    read_raw(S, kind);
    uint16_t flags = 0, reserved = 0;
    read_raw(S, flags);
    read_raw(S, reserved);
    double when = 0;
    int64_t when_ticks = 0, last_ticks = 0, chrono_start = 0, chrono_total = 0;
    int32_t chrono_running = 0, pad = 0;
    uint32_t puid = 0, cuid = 0, repeat = 0;
    uint64_t thread_id = 0, opaque = 0;
    std::string category, file_uri;
    std::vector<uint8_t> extra;
    std::vector<ILogTextFormatEntryPtr> texts;
    if (flags & (1u << 0)) read_raw(S, when);
    if (flags & (1u << 1)) read_raw(S, when_ticks);
    if (flags & (1u << 2)) read_raw(S, last_ticks);
    if (flags & (1u << 3)) base::read_vuint32(S, puid);
    if (flags & (1u << 4)) base::read_vuint32(S, cuid);
    if (flags & (1u << 5)) base::read_utf8string(S, category);
    if (flags & (1u << 6)) base::read_vuint32(S, repeat);
    if (flags & (1u << 7)) base::read_vuint64(S, thread_id);
    if (flags & (1u << 8)) read_raw(S, opaque);
    if (flags & (1u << 9)) {
        read_raw(S, chrono_start);
        read_raw(S, chrono_total);
        read_raw(S, chrono_running);
        read_raw(S, pad);
    }
    if (flags & (1u << 10)) {
        uint64_t n = 0;
        base::read_vuint64(S, n);
        // The length is held against the bytes left before memory is taken for it: a stored length
        // of 1000 with 10 bytes left raises the error instead of resizing.
        if (n > static_cast<uint64_t>(std::max<int64_t>(remaining(S), 0)))
            throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
        extra.resize(static_cast<size_t>(n));
        base::read_block(S, extra.data(), static_cast<int64_t>(n));
    }
    if (flags & (1u << 11)) {
        uint64_t n = 0;
        base::read_vuint64(S, n);
        // Every line takes at least two bytes.
        if (n > static_cast<uint64_t>(std::max<int64_t>(remaining(S), 0)))
            throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
        for (uint64_t i = 0; i < n; ++i) {
            auto t = std::make_shared<TLogTextFormatEntry>();
            t->load_body(S);
            texts.push_back(std::move(t));
        }
    }
    if (flags & (1u << 12)) base::read_utf8string(S, file_uri);

    {
        std::unique_lock l(e.*EventFields::mrew);
        e.*EventFields::uid = uid;
        // A kind number at or above kLogKindCount becomes LK_UNDEFINED, so the field holds only
        // values the enum knows.
        e.*EventFields::kind = kind < kLogKindCount ? static_cast<Tlog_kind>(kind) : LK_UNDEFINED;
        e.*EventFields::when = when;
        e.*EventFields::when_ticks = when_ticks;
        e.*EventFields::last_ticks = last_ticks;
        // Only the uid comes from the stream. The object pointer is cleared with it, since
        // save_event_inner would otherwise prefer the former context's uid.
        e.*EventFields::context_uid = cuid;
        (e.*EventFields::context).reset();
        e.*EventFields::category = std::move(category);
        (e.*EventFields::repeat).store(repeat);
        e.*EventFields::thread_id = thread_id;
        e.*EventFields::opaque = opaque;
        auto& ch = e.*EventFields::chrono;
        ch.FStart_time = chrono_start;
        ch.FTotal_time = chrono_total;
        ch.FRunning = chrono_running;
        e.*EventFields::extra = std::move(extra);
        e.*EventFields::texts = std::move(texts);
        e.*EventFields::file_uri = std::move(file_uri);
        (e.*EventFields::changed)();
    }
    // The parent is known by its uid only until the event is connected.
    (e.*EventFields::relink)(nullptr);
    (e.*EventFields::parent_uid).store(puid);
}

void save_group_inner(TLogGroup& g, base::Stream& S) {
    // Runs before the lock below because it takes and releases the same mrew itself; locking it
    // twice on one thread could deadlock.
    save_event_inner(g, S);
    std::shared_lock l(g.*EventFields::mrew);
    write_u16(S, (g.*GroupFields::discard).bits);
    base::write_utf8string(S, g.*GroupFields::group_id);
    base::write_utf8string(S, g.*GroupFields::header);
    base::write_utf8string(S, g.*GroupFields::footer);
}

void load_group_inner(TLogGroup& g, base::Stream& S) {
    load_event_inner(g, S);
    // Starts from the group's present bits, which stay in force when the stream ends before this
    // field.
    uint16_t discard = (g.*GroupFields::discard).bits;
    read_raw(S, discard);
    std::string id, header, footer;
    base::read_utf8string(S, id);
    base::read_utf8string(S, header);
    base::read_utf8string(S, footer);
    std::unique_lock l(g.*EventFields::mrew);
    (g.*GroupFields::discard).bits = discard;
    g.*GroupFields::group_id = std::move(id);
    g.*GroupFields::header = std::move(header);
    g.*GroupFields::footer = std::move(footer);
}

void save_root_inner(TLogRoot& r, base::Stream& S) {
    save_group_inner(r, S);
    base::write_vint(S, r.group_indent());
    base::write_vuint(S, kCheckValueCount);
    for (int i = 0; i < kCheckValueCount; ++i) {
        base::write_vuint(S, static_cast<uint64_t>(i));
        base::write_utf8string(S, r.check_string(static_cast<ECheckValue>(i)));
    }
}

void load_root_inner(TLogRoot& r, base::Stream& S) {
    load_group_inner(r, S);
    int32_t indent = 0;
    base::read_vint32(S, indent);
    r.set_group_indent(indent);
    uint32_t n = 0;
    base::read_vuint32(S, n);
    if (n > static_cast<uint64_t>(std::max<int64_t>(remaining(S), 0)))
        throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t index = 0;
        std::string text;
        base::read_vuint32(S, index);
        base::read_utf8string(S, text);
        // The text is read even when its index is unknown here; skipping only the store keeps the
        // stream at the start of the next pair.
        if (index < static_cast<uint32_t>(kCheckValueCount)) r.set_check_string(static_cast<ECheckValue>(index), text);
    }
}

}  // namespace

void binlog_write_label_record(base::Stream& S, const char* class_name, const base::TBytes& body) {
    TBinLogHeader h;
    binlog_header_init(h, binlog_class_id_of(class_name));
    base::TMemoryStream m;
    if (!body.empty()) base::write_block(m, body.data(), static_cast<int64_t>(body.size()));
    // binlog_write_record takes the body from its current position, which after the write is the
    // end; without this seek the record would hold no data. An empty body gives a record of size
    // 0.
    m.seek(0, base::SeekOrigin::Begin);
    if (!binlog_write_record(h, S, m)) throw base::EWriteError("Stream write error");
}

namespace {

struct ClassIds {
    uint32_t event, group, root, entry, context, category;
    ClassIds()
        : event(binlog_class_id_of("TLogEvent")),
          group(binlog_class_id_of("TLogGroup")),
          root(binlog_class_id_of("TLogRoot")),
          entry(binlog_class_id_of("TLogTextFormatEntry")),
          context(binlog_class_id_of("TLogContext")),
          category(binlog_class_id_of("TLogCategory")) {}
};
const ClassIds& class_ids() {
    static const ClassIds ids;
    return ids;
}

}  // namespace

// ---------------------------------------------------------------- records
void binlog_header_init(TBinLogHeader& header, uint32_t class_id) {
    header.block_id = class_id;
    header.hdr_hash = 0;
    header.data_size = 0;
    header.data_hash = 0;
    // Stays -1 until the header is written or read, when it becomes the record's offset in the
    // stream.
    header._header_offset = -1;
}

void binlog_header_hash(TBinLogHeader& header) {
    static constexpr std::string_view kSeedText = "yuq_log_header";
    TBinLogHeader copy = header;
    // The hash cannot cover its own field, so that field counts as 0 both when writing and when
    // checking. The other fields must be final before the call, since a later change would make
    // the reader refuse the record.
    copy.hdr_hash = 0;
    uint8_t b[16];
    header_bytes(copy, b);
    uint64_t h = base::hash64(kSeedText.data(), kSeedText.size(), base::hash64_default_seed());
    h = base::hash64(b, 16, h);
    header.hdr_hash = static_cast<uint32_t>(h);
}

// The prefix's hash is the start value for the text, and binlog_class_id_of adds a suffix, so
// TLogEvent is hashed as TLogEvent01. The ids are stored in files: after a change to either part,
// binlog_load would skip earlier records as unknown classes.
uint32_t binlog_class_id(std::string_view text) { return fnv1a_utf16(text, fnv1a_utf16("yuq_log")); }

uint32_t binlog_class_id_of(std::string_view class_name) { return binlog_class_id(std::string(class_name) + "01"); }

// Writes what lies between the body's current position and its end. When a write comes up short, S
// is put back to the record's start, but is not cut off there.
bool binlog_write_record(TBinLogHeader& header, base::Stream& S, base::Stream& body) {
    header._header_offset = S.position();
    const int64_t start = body.position();
    const int64_t size = body.size() - start;
    // data_size is a 32-bit field, so a larger body is refused before a byte is written.
    if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) return false;
    header.data_size = static_cast<uint32_t>(size);
    header.data_hash = data_hash_of_stream(body, start, size);
    binlog_header_hash(header);
    body.seek(start, base::SeekOrigin::Begin);
    uint8_t b[16];
    header_bytes(header, b);
    if (S.write(b, 16) != 16) {
        S.seek(header._header_offset, base::SeekOrigin::Begin);
        return false;
    }
    if (copy_bytes(S, body, size) != size) {
        S.seek(header._header_offset, base::SeekOrigin::Begin);
        return false;
    }
    return true;
}

// A failed check returns false with S back at the header. The end of the stream and a damaged
// record look the same to the caller; in binlog_load both end the reading.
bool binlog_read_record(TBinLogHeader& header, base::Stream& S, base::TMemoryStream& body) {
    header._header_offset = S.position();
    auto fail = [&] {
        S.seek(header._header_offset, base::SeekOrigin::Begin);
        return false;
    };
    uint8_t b[16];
    if (S.read(b, 16) != 16) return fail();
    header.block_id = get_u32(b);
    header.hdr_hash = get_u32(b + 4);
    header.data_size = get_u32(b + 8);
    header.data_hash = get_u32(b + 12);
    TBinLogHeader check = header;
    binlog_header_hash(check);
    if (check.hdr_hash != header.hdr_hash) return fail();
    // Checked before body grows: a header that announces 100 bytes with 40 left fails here.
    if (S.size() - S.position() < static_cast<int64_t>(header.data_size)) return fail();
    // The caller passes the same body for record after record, so it is emptied first to keep
    // bytes of a longer earlier one out.
    body.set_size(0);
    body.seek(0, base::SeekOrigin::Begin);
    if (copy_bytes(body, S, header.data_size) != static_cast<int64_t>(header.data_size)) return fail();
    body.set_size(header.data_size);
    body.seek(0, base::SeekOrigin::Begin);
    if (data_hash_of(body.bytes().data(), header.data_size) != header.data_hash) return fail();
    return true;
}

// ---------------------------------------------------------------- objects
void binlog_save_event(ILogEvent& e, base::Stream& S, bool write_header) {
    const ClassIds& ids = class_ids();
    auto* ev = dynamic_cast<TLogEvent*>(&e);
    if (!ev) throw ELogEngineException(nullptr, "TLogEvent.save_to_stream failed");
    base::TMemoryStream body;
    uint32_t id = ids.event;
    // A root is also a group, so it has to be tested first; the other way round it would be saved
    // as a group and lose its indent and check strings.
    if (auto* r = dynamic_cast<TLogRoot*>(ev)) {
        save_root_inner(*r, body);
        id = ids.root;
    } else if (auto* g = dynamic_cast<TLogGroup*>(ev)) {
        save_group_inner(*g, body);
        id = ids.group;
    } else {
        save_event_inner(*ev, body);
    }
    if (!write_header) {
        base::write_block(S, body.bytes().data(), body.size());
        return;
    }
    body.set_size(body.position());
    body.seek(0, base::SeekOrigin::Begin);
    TBinLogHeader h;
    binlog_header_init(h, id);
    bool ok = false;
    // An exception from the stream is treated like a plain failure, so the caller gets the same
    // ELogEngineException for both.
    try {
        ok = binlog_write_record(h, S, body);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        std::shared_ptr<ILogSaver> self;
        try {
            self = std::dynamic_pointer_cast<ILogSaver>(ev->shared_from_this());
        } catch (...) {
        }
        throw ELogEngineException(self, std::string(ev->class_name()) + ".save_to_stream failed");
    }
}

std::vector<ILogSaverPtr> binlog_list_savers(const ILogGroupPtr& group, int depth) {
    std::vector<ILogSaverPtr> out;
    if (!group) return out;
    for (auto& item : group->child_list()) out.push_back(item);
    // depth counts the levels below this group: 0 gives its direct children only, 1 adds those of
    // its subgroups.
    if (depth > 0)
        for (auto& g : group->group_list()) {
            auto sub = binlog_list_savers(g, depth - 1);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    return out;
}

namespace {
std::vector<ILogSaverPtr> all_savers(const ILogGroupPtr& group) {
    // The group leads the list because binlog_load connects a record only to a root it has already
    // read.
    std::vector<ILogSaverPtr> list{group};
    auto items = binlog_list_savers(group, 2147483647);
    list.insert(list.end(), items.begin(), items.end());
    if (auto root = std::dynamic_pointer_cast<ILogRoot>(group)) {
        for (auto& c : root->context_dictionary()->ToArray()) list.push_back(c);
        if (auto cats = log_category_dictionary())
            for (auto& c : cats->ToArray()) list.push_back(c);
    }
    return list;
}
}  // namespace

bool binlog_load(base::Stream& S, ILogRootPtr& root) {
    const ClassIds& ids = class_ids();
    root.reset();
    const int64_t start = S.position();
    char magic[kBinLogMagicSize];
    // Without the magic the stream goes back to where it was, so log_load_from_data can hand the
    // same bytes to the text loader.
    if (S.read(magic, kBinLogMagicSize) != static_cast<int64_t>(kBinLogMagicSize) ||
        std::memcmp(magic, kBinLogMagic, kBinLogMagicSize) != 0) {
        S.seek(start, base::SeekOrigin::Begin);
        return false;
    }
    base::TMemoryStream body;
    std::unordered_map<uint32_t, std::shared_ptr<TLogEvent>> by_uid;
    std::shared_ptr<TLogRoot> current;
    TBinLogHeader h;
    // Reading ends at the first record that fails its checks, and the objects read up to there are
    // kept. An error thrown by a loader is not caught here and leaves root empty.
    while (binlog_read_record(h, S, body)) {
        std::shared_ptr<TLogEvent> obj;
        if (h.block_id == ids.event) {
            obj = TLogEvent::CreateEmpty();
            load_event_inner(*obj, body);
        } else if (h.block_id == ids.group) {
            auto g = TLogGroup::Create("");
            load_group_inner(*g, body);
            obj = g;
        } else if (h.block_id == ids.root) {
            auto r = TLogRoot::Create();
            load_root_inner(*r, body);
            current = r;
            continue;
        } else {
            continue;  // text entries, contexts, categories and unknown classes
        }
        const uint32_t uid = obj->uid();
        // A uid seen before is taken as a later state of the same object: two records with uid 7
        // give one object, the second merged into the first and not connected again.
        auto it = by_uid.find(uid);
        if (it != by_uid.end()) {
            it->second->event_update(obj);
            continue;
        }
        by_uid.emplace(uid, obj);
        // An object read before the first root is not connected; by_uid still holds it, so later
        // records with its uid are merged into it.
        if (current) obj->group_connect(current);
    }
    if (!current) {
        S.seek(start, base::SeekOrigin::Begin);
        return false;
    }
    root = current;
    return true;
}

// ---------------------------------------------------------------- files
bool log_save_to_file(const ILogGroupPtr& group, const std::string& target_path, bool binary_format) {
    if (!group || target_path.empty()) return false;
    (void)class_ids();
    // A fresh file of our own beside the target (never an existing name or
    // link), under the program's own temporary name: one a kill leaves goes
    // at a later start (platform/own_temp.h).
    auto list = all_savers(group);
    // Everything is built in memory first, so an object that throws while saving does so before a
    // file is made.
    base::TMemoryStream out;
    if (binary_format) {
        base::write_exact(out, kBinLogMagic, static_cast<int32_t>(kBinLogMagicSize));
        for (auto& o : list) o->save_to_stream(out, true);
    } else {
        for (auto& o : list) {
            json j = json::object();
            o->save_to_json(j, true);
            // Each object becomes one compact JSON text in UTF-16, low byte first (A is 41 00),
            // with no separator and no byte order mark. The replace handler substitutes invalid
            // UTF-8, where dump would otherwise throw.
            const std::u16string u = base::utf8_to_utf16(j.dump(-1, ' ', false, json::error_handler_t::replace));
            for (char16_t c : u) {
                const uint8_t b[2] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
                base::write_exact(out, b, 2);
            }
        }
    }
    platform::TOwnTempFile tmp;
    int err = tmp.create(target_path, 0644);
    // The mode given when a file is created can be narrowed by the process's umask; setting it on
    // the open file does not depend on that.
    if (err == 0) err = platform::fd_chmod(tmp.fd(), 0644);
    if (err == 0) err = tmp.write_all(out.bytes().data(), out.bytes().size());
    // Reached only when the earlier steps succeeded, so a partly written log is not put in the
    // target's place.
    if (err == 0) err = tmp.commit(target_path);
    return err == 0;
}

bool log_load_from_data(const ILogGroupPtr& group, base::Stream& pstream, std::string_view aName) {
    if (!group) return false;
    ILogRootPtr loaded;
    if (binlog_load(pstream, loaded)) {
        loaded->set_text(aName);
        auto* target = dynamic_cast<TLogEvent*>(group.get());
        auto* src = dynamic_cast<TLogEvent*>(loaded.get());
        if (!target || !src) return false;
        target->Assign(*src);
        // The loaded objects were connected to a root that is only a local here, so each child is
        // given the group that stays as its parent.
        for (auto& item : group->child_list()) item->set_parent(group);
        return true;
    }
    return group->LoadFromText(pstream, aName);
}

bool log_load_from_file(const ILogGroupPtr& group, const std::string& filename, std::string* unreadable) {
    if (!group) return false;
    base::TMemoryStream data;
    {
        int fd = -1;
        // unreadable is filled only when the file cannot be opened or read. A false that leaves it
        // untouched means the content was not accepted, or there was no group.
        if (const int err = platform::fd_open(filename, O_RDONLY, 0, fd); err != 0) {
            if (unreadable) *unreadable = platform::errno_text(err);
            return false;
        }
        fs::TPathInformation info;
        const fs::ENodeInfos wanted{fs::ninf_creationtime, fs::ninf_lastchangetime};
        bool have_times = false;
        // The file's times are optional: when they cannot be had, the group's own are left alone
        // and loading goes on.
        try {
            have_times = info.init(filename, wanted, true);
        } catch (const std::exception&) {
        }
        if (have_times) {
            if (auto* ev = dynamic_cast<TLogEvent*>(group.get())) {
                ev->set_when(info.CreationTime);
                ev->set_last_when(info.LastChangeTime);
            }
        }
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Kept before the close, which may change errno.
                const int err = errno;
                ::close(fd);
                if (unreadable) *unreadable = platform::errno_text(err);
                return false;
            }
            if (n == 0) break;
            base::write_block(data, buf, n);
        }
        ::close(fd);
    }
    // The writes left the position at the end; without this seek the magic check would find
    // nothing to read.
    data.seek(0, base::SeekOrigin::Begin);
    return log_load_from_data(group, data, filename);
}

}  // namespace orvid::log
