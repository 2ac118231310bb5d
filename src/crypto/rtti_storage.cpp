// src/crypto/rtti_storage.cpp
#include "crypto/rtti_storage.h"

#include <cstring>

#include "base/stream_helper.h"
#include "base/utf16.h"
#include "base/utf16_text.h"
#include "crypto/hashes.h"

namespace orvid::crypto {

using base::FieldInfo;
using base::Stream;
using base::TBytes;
using base::TMemoryStream;
using base::TTypeKind;
using base::TypeInfo;
using K = TTypeKind;

// ---------------------------------------------------------------------------
// lookup3

namespace {
// k must be 1 to 31, because a shift by 32 is undefined for a 32-bit value. The calls here use 4
// to 25.
inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
    const auto* k = static_cast<const uint8_t*>(key);
    uint32_t a, b, c;
    // The length enters the start value, so inputs that differ only in trailing zero bytes still
    // start from different states.
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
    auto mix = [&] {
        a -= c; a ^= rot(c, 4);  c += b;
        b -= a; b ^= rot(a, 6);  a += c;
        c -= b; c ^= rot(b, 8);  b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4);  b += a;
    };
    // Words are put together byte by byte, which makes the result independent of the host's byte
    // order and of the alignment of key.
    auto word = [](const uint8_t* p, size_t n) {  // n <= 4 little-endian bytes
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        return v;
    };
    // The test is > 12, not >= 12, so a last full block of 12 bytes goes to the final mixing below
    // and not through mix.
    while (length > 12) {
        a += word(k, 4);
        b += word(k + 4, 4);
        c += word(k + 8, 4);
        mix();
        length -= 12;
        k += 12;
    }
    // Reached with zero only for empty input, since the loop leaves 1 to 12 bytes otherwise. The
    // start value is then returned unmixed.
    if (length == 0) return c;
    // The tail is spread over the three words: 10 bytes put 4 into a, 4 into b and 2 into c.
    a += word(k, length < 4 ? length : 4);
    if (length > 4) b += word(k + 4, length < 8 ? length - 4 : 4);
    if (length > 8) c += word(k + 8, length - 8);
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

// Fingerprint of a record's layout, used in place of names in the stored header. Each step's hash
// seeds the next, so field order counts. Field names don't enter: renaming a field keeps old data
// loadable, while a changed kind or a changed size of an unmanaged field gives another value.
uint32_t record_layout_hash(const TypeInfo& t) {
    struct Rec {
        uint8_t kind = 14, sub = 0;
        int32_t size = 0, count = 0;
    } r;
    r.count = static_cast<int32_t>(t.fields.size());
    auto feed = [](const Rec& x, uint32_t h) {
        // The members are packed into 10 bytes by hand so that the padding inside Rec can't reach
        // the hash.
        uint8_t b[10];
        b[0] = x.kind;
        b[1] = x.sub;
        std::memcpy(b + 2, &x.size, 4);
        std::memcpy(b + 6, &x.count, 4);
        return hashlittle(b, sizeof b, h);
    };
    uint32_t h = feed(r, 0);
    for (const FieldInfo& f : t.fields) {
        if (f.type) {
            r.kind = static_cast<uint8_t>(f.type->kind);
            // Managed types enter with size 0, so the in-memory size of a string or dynamic array
            // has no influence on the value.
            r.size = f.type->managed ? 0 : static_cast<int32_t>(f.type->size);
            r.sub = f.type->is_array() && f.type->element ? static_cast<uint8_t>(f.type->element->kind) : 0;
            r.count = f.type->kind == K::tkArray ? static_cast<int32_t>(f.type->count) : 0;
        } else {
            // A field without type information enters by its negated offset. kind, sub and count
            // keep the values of the step before, as r isn't reset; stored hashes depend on that,
            // so a reset here would make existing data unreadable.
            r.size = -static_cast<int32_t>(f.offset);
        }
        h = feed(r, h);
    }
    return h;
}

namespace {

constexpr uint8_t kSignature[4] = {'R', 'E', 'C', 'H'};

const char* kind_name(TTypeKind k) { return base::type_kind_name(k); }

// Stored size of field i: up to the next field, or to the end of the record.
uint32_t field_span(const TypeInfo& rec, size_t i) {
    // Includes the padding after the field. In a record of size 12 with fields at 0 and 4 the
    // spans are 4 and 8. Fields must be in ascending offset order, or the unsigned subtraction
    // wraps.
    uint32_t next = i + 1 < rec.fields.size() ? rec.fields[i + 1].offset : rec.size;
    return next - rec.fields[i].offset;
}

// ---- raw stored bytes of unmanaged types (the stored, padded layout) -----

void raw_store(const TypeInfo& t, const void* obj, uint8_t* out) {
    // Works down through arrays and records until it meets plain bits or a short string. out must
    // hold t.size zeroed bytes, because padding and the unused end of a short string are not
    // written.
    if (t.is_ordinal_bits()) {
        std::memcpy(out, obj, t.size);
    } else if (t.kind == K::tkString) {
        const std::string& s = *t.text(const_cast<void*>(obj));
        // A short string is a length byte and its characters, cut to the declared maximum: with
        // t.count 5, "abcdefg" is stored as 5 and "abcde".
        size_t n = std::min<size_t>(s.size(), t.count);
        out[0] = static_cast<uint8_t>(n);
        std::memcpy(out + 1, s.data(), n);
    } else if (t.kind == K::tkArray && t.element) {
        for (uint32_t i = 0; i < t.count; ++i) raw_store(*t.element, t.item(obj, i), out + size_t{i} * t.element->size);
    } else if (t.is_record()) {
        for (const FieldInfo& f : t.fields) {
            if (f.type) raw_store(*f.type, f.ptr(obj), out + f.offset);
            else std::memcpy(out + f.offset, f.ptr(obj), f.size);
        }
    }
}

void raw_load(const TypeInfo& t, void* obj, const uint8_t* in) {
    // Booleans come before the general copy: a stored byte other than 0 or 1 must not be copied
    // into a bool, so each nonzero byte becomes true.
    if (t.is_boolean) {
        *static_cast<bool*>(obj) = in[0] != 0;
    } else if (t.is_ordinal_bits()) {
        std::memcpy(obj, in, t.size);
    } else if (t.kind == K::tkString) {
        // The length byte comes from the data, so it is limited to t.count to keep the read inside
        // the field's own bytes.
        size_t n = std::min<size_t>(in[0], t.count);
        t.text(obj)->assign(reinterpret_cast<const char*>(in + 1), n);
    } else if (t.kind == K::tkArray && t.element) {
        for (uint32_t i = 0; i < t.count; ++i) raw_load(*t.element, t.item(obj, i), in + size_t{i} * t.element->size);
    } else if (t.is_record()) {
        for (const FieldInfo& f : t.fields) {
            if (f.type) raw_load(*f.type, f.ptr(obj), in + f.offset);
            else std::memcpy(f.ptr(obj), in + f.offset, f.size);
        }
    }
}

TBytes raw_bytes(const TypeInfo& t, const void* obj) {
    // The zero fill gives padding a fixed content, so equal values produce equal bytes and an
    // equal digest.
    TBytes b(t.size, 0);
    raw_store(t, obj, b.data());
    return b;
}

// ---- saving ----------------------------------------------------------------

struct Saver {
    // save_record passes a memory stream here, since the sizes and the digest are filled in after
    // the data they describe.
    Stream& s;
    uint8_t flags;
    // Asked in order for each typed field of a managed record; the first storage that handles the
    // field wins.
    const TCustomStorages& storages;

    bool utf8() const { return flags & rs_utf8; }
    bool names() const { return flags & rs_names; }

    void bytes(const void* p, size_t n) {
        if (n) base::write_exact(s, p, static_cast<int32_t>(n));
    }
    void string_value(const std::string& text) {
        // The kind byte tells the loader the format whatever its own flags are. The length counts
        // bytes for kind 1 and 16-bit units for kind 2: "é" has length 2 as UTF-8 and length 1 as
        // UTF-16.
        if (utf8()) {
            base::write_byte_checked(s, 1);
            base::write_vint(s, static_cast<int64_t>(text.size()));
            bytes(text.data(), text.size());
        } else {
            const std::u16string u = base::utf8_to_utf16(text);
            base::write_byte_checked(s, 2);
            base::write_vint(s, static_cast<int64_t>(u.size()));
            bytes(u.data(), u.size() * 2);
        }
    }
    // The element data of a string array: length and characters, no kind byte.
    void string_item(const std::string& text) {
        if (utf8()) {
            base::write_vint(s, static_cast<int64_t>(text.size()));
            bytes(text.data(), text.size());
        } else {
            const std::u16string u = base::utf8_to_utf16(text);
            base::write_vint(s, static_cast<int64_t>(u.size()));
            bytes(u.data(), u.size() * 2);
        }
    }
    void raw_value(const TypeInfo& t, const void* obj) {
        // The size in front is what lets Loader::raw_into accept a type that has since grown or
        // shrunk, and skip_field pass over it.
        const TBytes b = raw_bytes(t, obj);
        base::write_vint(s, static_cast<int64_t>(b.size()));
        bytes(b.data(), b.size());
    }

    void header(const TypeInfo& rec) {
        // Eight fixed bytes: signature, field count (2), 1 for a layout hash or 2 for names, and 1
        // when a digest follows. Then come the type name or hash and the room for the digest.
        // read_header reads in the same order, so both must change together.
        uint8_t h[8];
        std::memcpy(h, kSignature, 4);
        const auto n = static_cast<uint16_t>(rec.fields.size());
        std::memcpy(h + 4, &n, 2);
        h[6] = names() ? 2 : 1;
        h[7] = (flags & rs_digest) ? 1 : 0;
        bytes(h, 8);
        if (names()) {
            string_value(rec.name);
        } else {
            const uint32_t v = record_layout_hash(rec);
            // Written most significant byte first, unlike the other fixed-size numbers here;
            // read_header builds the same four bytes to compare.
            const uint8_t hb[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            bytes(hb, 4);
        }
        // Holds the place of the MD5 value, which save_record copies in once the data block is
        // complete.
        if (flags & rs_digest) base::write_zeros_checked(s, 16);
    }

    void descriptor(const TypeInfo& elem, uint32_t elem_size, uint64_t count) {
        // The high bit marks managed elements, and Loader::array masks it off again with 0x7F. The
        // next byte is the number of dimensions, fixed at 1.
        base::write_byte_checked(s, static_cast<uint8_t>(static_cast<uint8_t>(elem.kind) | (elem.managed ? 0x80 : 0)));
        base::write_byte_checked(s, 1);
        base::write_vint(s, elem_size);
        base::write_vuint(s, count);
    }

    void array(const TypeInfo& at, const void* obj) {
        const bool is_static = at.kind == K::tkArray;
        const TypeInfo& e = *at.element;
        const size_t count = at.length(obj);
        // Managed elements can be stored only as strings or records. The test stands before the
        // size field is begun, so nothing of this array has been written when it throws.
        if (e.managed && e.kind != K::tkLString && e.kind != K::tkWString && e.kind != K::tkUString && !e.is_record())
            throw ERecordSaverError(std::string(kind_name(e.kind)) +
                                    (is_static ? ": Static array with this managed type is not supported"
                                               : ": Dynamic array with this managed type is not supported "));
        const int64_t start = base::begin_size32(s);
        descriptor(e, e.size, count);
        if (!e.managed) {
            // Unmanaged elements are laid out side by side at a step of e.size and written at
            // once, with no size in front of each: the descriptor gives it.
            TBytes b(e.size * count, 0);
            for (size_t i = 0; i < count; ++i) raw_store(e, at.item(obj, i), b.data() + i * e.size);
            bytes(b.data(), b.size());
        } else if (e.is_record()) {
            // The type name and field count stand once before the elements, and the loader uses
            // that count for each of them.
            if (names()) string_value(e.name);
            base::write_vint(s, static_cast<int64_t>(e.fields.size()));
            for (size_t i = 0; i < count; ++i) fields(e, at.item(obj, i));
        } else if (count > 0) {
            // These strings keep their bytes as they are, with kind 1 whatever the flags; only the
            // other string kinds are converted. For an empty array no kind byte is written, and
            // the loader expects none.
            if (e.kind == K::tkLString) {
                base::write_byte_checked(s, 1);
                for (size_t i = 0; i < count; ++i) {
                    const std::string& t = *e.text(const_cast<void*>(at.item(obj, i)));
                    base::write_vint(s, static_cast<int64_t>(t.size()));
                    bytes(t.data(), t.size());
                }
            } else {
                base::write_byte_checked(s, utf8() ? 1 : 2);
                for (size_t i = 0; i < count; ++i) string_item(*e.text(const_cast<void*>(at.item(obj, i))));
            }
        }
        base::end_size32(s, start);
    }

    void field_header(uint8_t kind, const FieldInfo& f) {
        base::write_byte_checked(s, kind);
        if (names()) string_value(f.name);
    }

    void fields(const TypeInfo& rec, const void* obj) {
        // A record without managed parts is stored as one sized piece with no field headers, so
        // its fields can't be matched by name later.
        if (!rec.managed) {
            raw_value(rec, obj);
            return;
        }
        for (size_t i = 0; i < rec.fields.size(); ++i) {
            const FieldInfo& f = rec.fields[i];
            const void* fp = f.ptr(obj);
            if (!f.type) {
                // Kind 0 marks a field without type information. Its whole span is stored, padding
                // included, but only f.size bytes are taken from the object; the rest stays zero.
                field_header(0, f);
                TBytes b(field_span(rec, i), 0);
                std::memcpy(b.data(), fp, std::min<size_t>(f.size, b.size()));
                base::write_vint(s, static_cast<int64_t>(b.size()));
                bytes(b.data(), b.size());
                continue;
            }
            const TypeInfo& t = *f.type;
            bool custom = false;
            for (const auto& st : storages) {
                if (st && st->handles(f)) {
                    // The high bit marks data in the storage's own format. No size is written
                    // around it, so the loader can't skip such a field, and the storage's load
                    // must consume exactly what its save wrote.
                    field_header(static_cast<uint8_t>(static_cast<uint8_t>(t.kind) | 0x80), f);
                    st->save(s, base::TValue::make(t, fp), obj, rec, f, utf8());
                    custom = true;
                    break;
                }
            }
            if (custom) continue;
            field_header(static_cast<uint8_t>(t.kind), f);
            switch (t.kind) {
                case K::tkInteger: case K::tkChar: case K::tkEnumeration: case K::tkFloat:
                case K::tkSet: case K::tkWChar: case K::tkInt64:
                    raw_value(t, fp);
                    break;
                case K::tkString: {
                    const std::string& v = *t.text(const_cast<void*>(fp));
                    // Throws here, whereas raw_store cuts the text: an overlong short string is an
                    // error in a managed record but is shortened inside an unmanaged one.
                    if (v.size() > t.count) throw ERecordSaverError("Short string too long");
                    base::write_byte_checked(s, static_cast<uint8_t>(v.size()));
                    bytes(v.data(), v.size());
                    break;
                }
                case K::tkLString: {
                    const std::string& v = *t.text(const_cast<void*>(fp));
                    base::write_vint(s, static_cast<int64_t>(v.size()));
                    bytes(v.data(), v.size());
                    break;
                }
                case K::tkWString: case K::tkUString: case K::tkVariant:
                    string_value(*t.text(const_cast<void*>(fp)));
                    break;
                case K::tkArray: case K::tkDynArray:
                    array(t, fp);
                    break;
                case K::tkRecord:
                    // This byte selects the form. A managed record gets its own size, optional
                    // name and field count; an unmanaged one is a single sized value.
                    // Loader::nested and skip_field rely on it.
                    base::write_byte_checked(s, t.managed ? 1 : 0);
                    if (t.managed) {
                        const int64_t start = base::begin_size32(s);
                        if (names()) string_value(t.name);
                        base::write_vint(s, static_cast<int64_t>(t.fields.size()));
                        fields(t, fp);
                        base::end_size32(s, start);
                    } else {
                        raw_value(t, fp);
                    }
                    break;
                default:
                    break;  // references and custom-managed records: the header alone
            }
        }
    }
};

TBytes md5_of(const uint8_t* p, size_t n) { return TMD5::FastCreate()->hash(p, static_cast<int64_t>(n), false); }

}  // namespace

void save_record(const void* data, const TypeInfo* type, Stream& out, uint8_t flags, const TCustomStorages& storages) {
    if (!data) return;
    if (!type) throw ERecordSaverError("No RTTI type");
    // Follows the element types of type itself only. Arrays inside the fields of a record are not
    // looked at here.
    for (const TypeInfo* t = type; t; t = t->kind == K::tkArray ? t->element : nullptr) {
        if (t->kind == K::tkArray && t->element && t->element->kind == K::tkArray)
            throw ERecordSaverError("Static array with dimensions > 1 are not supported");
    }
    if (type->kind == K::tkDynArray && type->element && type->element->kind == K::tkDynArray)
        throw ERecordSaverError("Dynamic array with dimensions > 1 are not supported");

    // Everything is built in memory first. An exception while saving therefore leaves out
    // untouched.
    TMemoryStream mem;
    Saver sv{mem, flags, storages};
    int64_t block_start = 0;
    if (type->is_record()) {
        sv.header(*type);
        block_start = base::begin_size32(mem);
        sv.fields(*type, data);
        base::end_size32(mem, block_start);
    } else if (type->kind == K::tkDynArray && type->element) {
        const TypeInfo& e = *type->element;
        if (!e.is_record()) return;  // arrays of anything else are not stored
        sv.header(e);
        block_start = base::begin_size32(mem);
        const size_t count = type->length(data);
        // The descriptor lies inside the block, so the digest covers it along with the elements.
        sv.descriptor(e, e.size, count);
        for (size_t i = 0; i < count; ++i) sv.fields(e, type->item(data, i));
        base::end_size32(mem, block_start);
    } else {
        throw ERecordSaverError("Unsupported type");
    }
    TBytes bytes = mem.bytes();
    if (flags & rs_digest) {
        const auto start = static_cast<size_t>(block_start);
        const TBytes digest = md5_of(bytes.data() + start, bytes.size() - start);
        // block_start is the first byte after the 4-byte size, and the 16 digest bytes stand
        // before that size, hence 20 back. With a layout hash the header takes 8 + 4 + 16 bytes
        // and the size 4, so start is 32 and the digest goes to 12 to 27.
        std::memcpy(bytes.data() + start - 20, digest.data(), 16);
    }
    const int64_t written = base::write_block(out, bytes.data(), static_cast<int64_t>(bytes.size()));
    // Compares with the full length, so a short write doesn't pass unnoticed.
    base::check_write(out, written == static_cast<int64_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Type and field names match without regard to case, so changing only the case of a name keeps
// named data loadable.
bool same_name(const std::string& a, const std::string& b) { return base::unicode_lower(a) == base::unicode_lower(b); }

struct Loader {
    Stream& s;   // the data block, in memory
    int64_t end; // end of the current (nested) block
    // Taken from the stored header, not from the caller's flags.
    bool names;
    // When set, differences that could be bridged, such as other sizes, extra fields or leftover
    // bytes, become errors.
    bool strict;
    const TCustomStorages& storages;

    [[noreturn]] static void fail(const char* text) { throw ERecordLoaderError(text); }

    int64_t pos() { return s.position(); }
    // Checks that n more bytes lie inside the current block.
    void need(uint64_t n) {
        // The test p > end comes first so that end - p can't be negative, and subtracting avoids
        // the overflow p + n could have. At 90 of 100, n = 10 passes and 11 fails.
        const int64_t p = pos();
        if (p > end || n > static_cast<uint64_t>(end - p)) fail("Incomplete save data");
    }
    void read(void* buf, uint64_t n) {
        need(n);
        if (n) base::read_exact(s, buf, static_cast<int32_t>(n));
    }
    void skip(uint64_t n) {
        need(n);
        base::skip(s, static_cast<int64_t>(n));
    }
    uint8_t byte() {
        uint8_t b = 0;
        read(&b, 1);
        return b;
    }
    uint32_t vuint32() {
        uint32_t v = 0;
        // The length of a packed number is known only after reading it, so the block limit is
        // checked afterwards.
        base::read_vuint32(s, v);
        if (pos() > end) fail("Incomplete save data");
        return v;
    }
    int32_t vint32() {
        int32_t v = 0;
        base::read_vint32(s, v);
        if (pos() > end) fail("Incomplete save data");
        return v;
    }
    int64_t size32_end() {
        uint32_t n = 0;
        read(&n, 4);
        // A nested block must fit into the current one, so the position returned here never lies
        // beyond the outer end.
        need(n);
        return pos() + n;
    }

    std::string string_value() {
        const uint8_t kind = byte();
        const uint32_t len = vuint32();
        return string_data(kind, len, "Unknown string character format");
    }
    std::string string_data(uint8_t kind, uint32_t len, const char* bad_kind) {
        if (kind == 1) {
            std::string out;
            // The length is checked before memory is taken, so a corrupt one fails here instead of
            // causing a huge allocation.
            need(len);
            out.resize(len);
            read(out.data(), len);
            return base::utf8_sanitize(out);
        }
        if (kind == 2) {
            // len counts 16-bit units. Widening it before doubling keeps a length of 0x80000000
            // from wrapping to 0.
            need(uint64_t{len} * 2);
            std::u16string u(len, u'\0');
            read(u.data(), uint64_t{len} * 2);
            return base::utf16_to_utf8(u);
        }
        fail(bad_kind);
    }

    // actual bytes into dest from a stored value of `stored` bytes.
    void sized_value(uint8_t* dest, uint32_t actual, uint32_t stored) {
        // Bridges a changed size when not strict. Stored 8 and actual 4: the first 4 bytes are
        // kept and 4 are skipped. Stored 2 and actual 4: two bytes are read and the other two set
        // to zero.
        if (strict && stored != actual) fail("Record size doesn't match");
        if (stored >= actual) {
            read(dest, actual);
            skip(stored - actual);
        } else {
            read(dest, stored);
            std::memset(dest + stored, 0, actual - stored);
        }
    }
    void raw_into(const TypeInfo& t, void* obj) {
        const uint32_t stored = vuint32();
        // Goes through a buffer, so the object is changed only after the stored value was read
        // completely.
        TBytes b(t.size, 0);
        sized_value(b.data(), t.size, stored);
        raw_load(t, obj, b.data());
    }

    // Passes over the data of a stored field the record does not have.
    void skip_field(uint8_t kind) {
        // The cases must mirror what Saver::fields writes for each kind. A wrong step here would
        // make the loader take data for the next field header.
        switch (static_cast<K>(kind)) {
            case K::tkUnknown: case K::tkInteger: case K::tkChar: case K::tkEnumeration: case K::tkFloat:
            case K::tkSet: case K::tkWChar: case K::tkInt64: case K::tkLString:
                skip(vuint32());
                break;
            case K::tkString:
                skip(byte());
                break;
            case K::tkWString: case K::tkUString: case K::tkVariant:
                // Read and thrown away, because the number of bytes depends on the kind byte and
                // not on the length alone.
                string_value();
                break;
            case K::tkRecord:
                if (byte()) base::seek_to(s, size32_end());
                else skip(vuint32());
                break;
            case K::tkArray: case K::tkDynArray:
                base::seek_to(s, size32_end());
                break;
            case K::tkClass: case K::tkMethod: case K::tkInterface: case K::tkClassRef:
            case K::tkPointer: case K::tkProcedure: case K::tkMRecord:
                break;
            default:
                fail("field type kind doesn't match");
        }
    }

    void array(const TypeInfo& at, void* obj) {
        const bool st = at.kind == K::tkArray;
        const TypeInfo& e = *at.element;
        const int64_t saved_end = end;
        // While the array is read, end is its own end, so damaged data inside can't run into the
        // fields that follow. The outer end is restored before leaving.
        end = size32_end();
        const uint8_t kb = byte();
        const uint8_t dims = byte();
        const int32_t elem_size = vint32();
        const uint32_t count = vuint32();
        // Kind and managed flag must match even when not strict, since they decide how the element
        // data is laid out.
        if ((kb & 0x7F) != static_cast<uint8_t>(e.kind))
            fail(st ? "Static array item type mismatch" : "Dynamic array item type mismatch");
        if (((kb & 0x80) != 0) != e.managed)
            fail(st ? "Static array item management mismatch" : "Dynamic array item management mismatch");
        if (dims != 1) fail(st ? "Static array number of dimensions mismatch" : "Dynamic array number of dimensions mismatch");
        if (strict && (elem_size != static_cast<int32_t>(e.size) || (st && count != at.count)))
            fail(st ? "Static array item size mismatch" : "Dynamic array item size mismatch");
        // Every stored element takes at least one byte (unmanaged ones their
        // stored size): a count beyond the block is corrupt.
        const int64_t left = end - pos();
        if (!e.managed) {
            // An element may be stored smaller than it is now but not larger, because it is read
            // into a buffer of e.size bytes.
            if (count > 0 && (elem_size <= 0 || static_cast<uint32_t>(elem_size) > e.size))
                fail(st ? "Static array item size mismatch" : "Dynamic array item size mismatch");
            need(uint64_t{count} * static_cast<uint32_t>(elem_size > 0 ? elem_size : 0));
        } else if (static_cast<int64_t>(count) > left) {
            fail("Incomplete save data");
        }
        // A static array takes what both sides have. Of 5 stored for 3 items the last 2 are passed
        // over by the seek below; with 2 stored, the third item keeps its old value.
        const size_t m = st ? std::min<size_t>(count, at.count) : count;
        // Stands after the count checks, so a corrupt count can't size the array.
        if (!st) at.dyn_resize(obj, count);
        if (!e.managed) {
            TBytes b(e.size, 0);
            for (size_t i = 0; i < m; ++i) {
                // Cleared for each element, or a shorter stored one would end in bytes left from
                // the element before.
                std::fill(b.begin(), b.end(), 0);
                read(b.data(), static_cast<uint32_t>(elem_size));
                raw_load(e, at.item(obj, i), b.data());
            }
        } else if (e.is_record()) {
            if (names) {
                std::string n = string_value();
                if (strict && !same_name(n, e.name)) fail("Name of record item mismatch");
            }
            const uint32_t nf = vuint32();
            for (size_t i = 0; i < m; ++i) fields(e, at.item(obj, i), nf);
        } else if (m > 0) {
            const uint8_t ck = byte();
            // One kind byte serves all items. Byte strings accept only kind 1 and are taken over
            // unchanged below; the other kinds go through string_data and are converted.
            if (e.kind == K::tkLString ? ck != 1 : (ck != 1 && ck != 2)) fail("Invalid character type in stored string");
            for (size_t i = 0; i < m; ++i) {
                const uint32_t len = vuint32();
                std::string v;
                if (e.kind == K::tkLString) {
                    need(len);
                    v.resize(len);
                    read(v.data(), len);
                } else {
                    v = string_data(ck, len, "Invalid character type in stored string");
                }
                *e.text(at.item(obj, i)) = std::move(v);
            }
        }
        const int64_t array_end = end;
        end = saved_end;
        // Moves to the end given by the stored size, whatever was read. This passes over surplus
        // elements; under strict any such leftover is an error.
        if (base::seek_to(s, array_end) && strict) fail("data read size mismatch");
    }

    void nested(const TypeInfo& t, void* obj) {
        const bool managed = byte() != 0;
        // Checked even when not strict: the two forms have different layouts, so one can't be read
        // as the other.
        if (managed != t.managed) fail("Record management mismatch");
        if (!managed) {
            raw_into(t, obj);
            return;
        }
        const int64_t saved_end = end;
        // Same narrowing of end as in array. The seek at the end drops fields left unread, or
        // fails under strict.
        end = size32_end();
        if (names) {
            std::string n = string_value();
            if (strict && !same_name(n, t.name)) fail("Record name mismatch");
        }
        const uint32_t nf = vuint32();
        if (strict && nf != t.fields.size()) fail("Number of subfields mismatch");
        fields(t, obj, nf);
        const int64_t nested_end = end;
        end = saved_end;
        if (base::seek_to(s, nested_end) && strict) fail("Record data size mismatch");
    }

    void fields(const TypeInfo& rec, void* obj, uint32_t stored_count) {
        // Counterpart of the single sized value Saver::fields writes; stored_count has no meaning
        // for it.
        if (!rec.managed) {
            raw_into(rec, obj);
            return;
        }
        // Keeps a field from being matched twice. A name stored a second time finds no free field
        // and counts as missing.
        std::vector<bool> loaded(rec.fields.size(), false);
        int64_t last = -1;
        const auto n = static_cast<int64_t>(rec.fields.size());
        for (uint32_t k = 0; k < stored_count; ++k) {
            const uint8_t b = byte();
            const uint8_t kind = b & 0x7F;
            const bool custom = (b & 0x80) != 0;
            int64_t match = -1;
            if (names) {
                const std::string name = string_value();
                // The search begins after the last match and wraps around: with 4 fields and last
                // = 1 it tries 2, 3, 0, 1. Data in unchanged order is found at the first try. With
                // no fields the loop doesn't run, so n is never a zero divisor.
                for (int64_t j = 1; j <= n; ++j) {
                    const int64_t i = (last + j) % n;
                    if (!loaded[static_cast<size_t>(i)] && same_name(rec.fields[static_cast<size_t>(i)].name, name)) {
                        match = i;
                        break;
                    }
                }
            } else if (last + 1 < n) {
                match = last + 1;
            }
            if (match < 0) {
                // A stored field this record does not have.
                if (strict || custom) fail("A Field is missing");
                skip_field(kind);
                continue;
            }
            loaded[static_cast<size_t>(match)] = true;
            last = match;
            const FieldInfo& f = rec.fields[static_cast<size_t>(match)];
            // The kinds must agree even when not strict, as the cases below read by the field's
            // present type.
            if ((kind == 0) != (f.type == nullptr) || (f.type && kind != static_cast<uint8_t>(f.type->kind)))
                fail("field type kind doesn't match");
            void* fp = f.ptr(obj);
            if (custom) {
                bool done = false;
                for (const auto& st : storages) {
                    if (st && st->handles(f)) {
                        // The holder is not read afterwards, so a storage has to put the value
                        // into obj itself. It isn't told the text format either; unlike save, load
                        // receives no UTF-8 flag.
                        base::TValue holder;
                        st->load(s, holder, obj, rec, f);
                        done = true;
                        break;
                    }
                }
                if (!done) fail("ToDo: Skip custom not found");
                continue;
            }
            if (!f.type) {
                // Span and f.size can differ: the stored bytes are fitted to the span, and then no
                // more than f.size of them reach the object.
                const uint32_t actual = field_span(rec, static_cast<size_t>(match));
                TBytes buf(actual, 0);
                sized_value(buf.data(), actual, vuint32());
                std::memcpy(fp, buf.data(), std::min<size_t>(f.size, buf.size()));
                continue;
            }
            const TypeInfo& t = *f.type;
            switch (t.kind) {
                case K::tkInteger: case K::tkChar: case K::tkEnumeration: case K::tkFloat:
                case K::tkSet: case K::tkWChar: case K::tkInt64:
                    raw_into(t, fp);
                    break;
                case K::tkString: {
                    const uint8_t len = byte();
                    // The length is tested against the declared maximum and not cut, so the load
                    // fails in both modes.
                    if (len > t.count) fail("Short string too long");
                    std::string v(len, '\0');
                    read(v.data(), len);
                    *t.text(fp) = std::move(v);
                    break;
                }
                case K::tkLString: {
                    const uint32_t len = vuint32();
                    // Checked before the string is created, so its size is limited by what is left
                    // in the block.
                    need(len);
                    std::string v(len, '\0');
                    read(v.data(), len);
                    *t.text(fp) = std::move(v);
                    break;
                }
                case K::tkWString: case K::tkUString: case K::tkVariant:
                    *t.text(fp) = string_value();
                    break;
                case K::tkRecord:
                    nested(t, fp);
                    break;
                case K::tkArray: case K::tkDynArray:
                    array(t, fp);
                    break;
                default:
                    break;  // only the header was stored
            }
        }
    }
};

// Reads and checks the header; returns the stored field count and leaves the
// data block in `block`.
uint16_t read_header(Stream& s, const TypeInfo& rec, uint8_t flags, bool& names, TBytes& block) {
    uint8_t h[8];
    // Unlike the fields, the header is read straight from the caller's stream, which has moved on
    // when a check below throws.
    base::read_exact(s, h, 8);
    if (std::memcmp(h, kSignature, 4) != 0) throw ERecordLoaderError("signature doesn't match");
    if (h[6] == 1) names = false;
    else if (h[6] == 2) names = true;
    else throw ERecordLoaderError("Unhandled storage type");
    uint16_t stored_count = 0;
    std::memcpy(&stored_count, h + 4, 2);
    if (names) {
        // A temporary loader on the stream itself, used for its string reading. There is no block
        // yet, so the limit is the stream's size, or practically none when the size is unknown.
        Loader l{s, INT64_MAX, true, false, {}};
        const int64_t size = s.size();
        if (size >= 0) l.end = size;
        if (!same_name(l.string_value(), rec.name)) throw ERecordLoaderError("record type name doesn't match");
    } else {
        // The layout hash is computed from the present type, so a layout change it covers is
        // refused here, strict or not.
        const uint32_t v = record_layout_hash(rec);
        const TBytes hb = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        if (!base::stream_equals_bytes(s, hb, false)) throw ERecordLoaderError("record signature doesn't match");
    }
    // Without strict a different count is accepted, which lets named data load into a type that
    // gained or lost fields.
    if ((flags & rs_strict) && stored_count != rec.fields.size())
        throw ERecordLoaderError("Number of fields doesnn't match");
    uint8_t digest[16] = {};
    // The header decides whether a digest is checked; the caller's flags have no say in it.
    if (h[7] == 1) base::read_exact(s, digest, 16);
    else if (h[7] != 0) throw ERecordLoaderError("Unknown has type");
    uint32_t block_size = 0;
    base::read_exact(s, &block_size, 4);
    const int64_t size = s.size();
    // With a known stream size, a block that is too long fails before any of it is read. The sum
    // is 64-bit and can't wrap for a 32-bit size.
    if (size >= 0 && s.position() + int64_t{block_size} > size) throw ERecordLoaderError("Incomplete save data");
    // Read in pieces so that a lying size on a stream without a known size
    // fails with the read error before much is allocated.
    block.clear();
    // Pieces of 1 MiB: a block of 2.5 MiB takes three reads, the last of half a MiB. Each piece
    // also fits the int32_t length of read_exact.
    constexpr uint32_t piece = 1u << 20;
    for (uint32_t done = 0; done < block_size;) {
        const uint32_t n = std::min(piece, block_size - done);
        block.resize(done + n);
        base::read_exact(s, block.data() + done, static_cast<int32_t>(n));
        done += n;
    }
    // Compared before a field is touched, so data with a wrong digest leaves the caller's object
    // as it was. The header itself isn't part of the digest.
    if (h[7] == 1 && md5_of(block.data(), block.size()) != TBytes(digest, digest + 16))
        throw ERecordLoaderError("Hash of data doesn't match");
    return stored_count;
}

}  // namespace

void load_record(void* data, const TypeInfo* type, Stream& s, uint8_t flags, const TCustomStorages& storages) {
    // A null argument or an unsupported type returns quietly and reads nothing from the stream,
    // whereas save_record throws for a missing type.
    if (!data || !type) return;
    const bool is_array = type->kind == K::tkDynArray && type->element && type->element->is_record();
    if (!type->is_record() && !is_array) return;
    const TypeInfo& rec = is_array ? *type->element : *type;
    bool names = false;
    TBytes block;
    // The stream now stands behind the whole stored record; the rest works on the copy in memory.
    const uint16_t stored_count = read_header(s, rec, flags, names, block);
    TMemoryStream mem(std::move(block));
    Loader l{mem, mem.size(), names, (flags & rs_strict) != 0, storages};
    if (!is_array) {
        // Values go directly into data, so an exception part way through leaves the fields before
        // it already loaded.
        l.fields(rec, data, stored_count);
        return;
    }
    // The descriptor's kind, managed flag, dimensions and element size are
    // read and not compared: the header already matched the element type.
    l.byte();
    l.byte();
    l.vint32();
    const uint32_t count = l.vuint32();
    // Each stored element takes at least one byte, so a count above the bytes left is refused
    // before the array is resized.
    if (static_cast<int64_t>(count) > l.end - l.pos()) throw ERecordLoaderError("Incomplete save data");
    type->dyn_resize(data, count);
    // The field count stands once in the header and applies to each element.
    for (uint32_t i = 0; i < count; ++i) l.fields(rec, type->item(data, i), stored_count);
}

}  // namespace orvid::crypto
