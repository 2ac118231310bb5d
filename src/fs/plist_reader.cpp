// src/fs/plist_reader.cpp
#include "fs/plist_reader.h"

#include "base/encoding.h"
#include "base/stream.h"
#include "base/utf16.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_map>

namespace orvid::fs {

namespace {

// The comparison in load covers all eight bytes, the two version digits included, so "bplist01" is
// turned down with false.
constexpr std::uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
// One byte each for the offset width and the reference width, then three eight-byte integers: 1 +
// 1 + 3 * 8 = 26. Together with the eight magic bytes this gives the 34-byte minimum that the load
// routines test for.
constexpr std::uint64_t kTrailerSize = 26;
// 2001-01-01 as days since 1899-12-30.
constexpr double kPlistEpochDays = 36892.0;

std::string fmt_u(const char* prefix, std::uint64_t v) { return prefix + std::to_string(v); }

// Being noreturn, it can end a function or a switch default that must otherwise return a value, as
// in as_double and make_object.
[[noreturn]] void fail(std::string text) { throw EBinaryPlistError(std::move(text)); }

[[noreturn]] void read_error(std::uint64_t offset, std::uint64_t expected, std::uint64_t got) {
    fail("Read error at offset " + std::to_string(offset) + ". Expected size " + std::to_string(expected) +
         ", got " + std::to_string(got));
}

// The caller keeps n at 8 or below, since a longer run would shift its leading bytes out of the
// result. The bytes 01 02 give 258, and n = 0 gives 0 without touching p.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// When this returns false, out holds the wrapped product and must not be used as a size.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// These are the types whose low marker nibble is an element count, with 0x0F meaning that the
// count follows as a separate int. For other types the nibble is a width, a length or part of the
// marker itself, so 0x0F gets no such treatment there.
bool type_has_count(ECFObjectType t) {
    switch (t) {
        case ECFObjectType::cfot_data:
        case ECFObjectType::cfot_astr:
        case ECFObjectType::cfot_ustr:
        case ECFObjectType::cfot_array:
        case ECFObjectType::cfot_set:
        case ECFObjectType::cfot_dict:
            return true;
        default:
            return false;
    }
}

// Big-endian UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return base::utf16_to_utf8(units);
}

// Days since 1899-12-30 as "yyyy-mm-ddThh:nn:ss.zzzZ".
std::string iso8601_utc(double days) {
    // Years 1..9999, the range a date-time can show.
    if (!std::isfinite(days) || days < -693593.0 || days >= 2958466.0)
        fail("Date binary record is out of range");
    // The range test has to come first: llround has no defined result for NaN or for values that
    // do not fit. From here on whole milliseconds are used, so the time fields cannot disagree
    // through separate rounding.
    std::int64_t ms = std::llround(days * 86400000.0);
    // Division truncates toward zero, so negative values are rounded down by hand to keep in_day
    // within 0..86399999. For -0.25 days, ms is -21600000, day becomes -1 and in_day 64800000,
    // which is 18:00 on 1899-12-29.
    std::int64_t day = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    std::int64_t in_day = ms - day * 86400000;
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    std::int64_t z = day - 25569 + 719468;
    // The calendar repeats every 400 years, or 146097 days, and z counts from 1 March of year 0,
    // which puts a leap day at the end of its year. For day 36892, z is 730791, era is 5 and doe
    // is 306.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March here. Continuing with day 36892: yoe is 0, y is 2000, doy is
    // 306, mp is 1532 / 153 = 10 and d is 306 - 306 + 1 = 1.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the preceding March-based year, so they move on by
    // one. In the example mp 10 gives month 1, and 2000 becomes 2001, hence 2001-01-01.
    if (m <= 2) ++y;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int(y), int(m), int(d),
                  int(in_day / 3600000), int(in_day / 60000 % 60), int(in_day / 1000 % 60), int(in_day % 1000));
    return buf;
}

// NaN and the infinities get fixed spellings because printf's own differ between platforms.
// Fifteen significant digits show 0.1 as "0.1", but two doubles that differ only beyond that
// precision get the same text.
std::string real_text(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// The first three fields are put together low byte first, the last eight bytes are printed in
// storage order. A one-byte uid of 05, which as_guid pads with zeros, therefore shows as
// {00000005-0000-0000-0000-000000000000}.
std::string guid_text(const std::array<std::uint8_t, 16>& g) {
    // The GUID record's fields are little-endian in memory.
    unsigned d1 = g[0] | (g[1] << 8) | (g[2] << 16) | (unsigned(g[3]) << 24);
    unsigned d2 = g[4] | (g[5] << 8);
    unsigned d3 = g[6] | (g[7] << 8);
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3, g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

}  // namespace

// Apart from the 0x0 group, the high nibble alone decides the type, so the low nibble is not
// judged here. Markers that match no case give cfot_unused, which load refuses.
ECFObjectType cf_object_type(std::uint8_t marker) {
    switch (marker >> 4) {
        case 0x0:
            switch (marker) {
                case 0x00: return ECFObjectType::cfot_null;
                case 0x08:
                case 0x09: return ECFObjectType::cfot_bool;
                case 0x0F: return ECFObjectType::cfot_fill;
                default: return ECFObjectType::cfot_unused;
            }
        case 0x1: return ECFObjectType::cfot_int;
        case 0x2: return ECFObjectType::cfot_real;
        case 0x3: return ECFObjectType::cfot_date;
        case 0x4: return ECFObjectType::cfot_data;
        case 0x5: return ECFObjectType::cfot_astr;
        case 0x6: return ECFObjectType::cfot_ustr;
        case 0x8: return ECFObjectType::cfot_uid;
        case 0xA: return ECFObjectType::cfot_array;
        case 0xC: return ECFObjectType::cfot_set;
        case 0xD: return ECFObjectType::cfot_dict;
        default: return ECFObjectType::cfot_unused;
    }
}

// ---- TCFIntRecord ----

namespace {
// Takes the low-order n bytes of a big-endian integer of any length. Without size_check longer
// data is cut: 01 02 03 with n = 2 gives 0x0203. Shorter data is widened with zeros, not
// sign-extended, so a single FF read through as_integer is 255. Empty data gives 0.
std::uint64_t int_tail(const std::vector<std::uint8_t>& data, std::size_t n, bool size_check, const char* what) {
    if (size_check && data.size() > n)
        fail("This int is " + std::to_string(data.size()) + " bytes, cannot fit in " + what);
    std::size_t take = std::min(n, data.size());
    return big_endian(data.data() + data.size() - take, take);
}
}  // namespace

std::uint8_t TCFIntRecord::as_byte(bool size_check) const {
    return static_cast<std::uint8_t>(int_tail(data, 1, size_check, "1 byte"));
}
std::int16_t TCFIntRecord::as_smallint(bool size_check) const {
    return static_cast<std::int16_t>(int_tail(data, 2, size_check, "smallint (2 bytes)"));
}
std::uint16_t TCFIntRecord::as_word(bool size_check) const {
    return static_cast<std::uint16_t>(int_tail(data, 2, size_check, "word (2 bytes)"));
}
std::int32_t TCFIntRecord::as_integer(bool size_check) const {
    return static_cast<std::int32_t>(int_tail(data, 4, size_check, "integer (4 bytes)"));
}
std::uint32_t TCFIntRecord::as_cardinal(bool size_check) const {
    return static_cast<std::uint32_t>(int_tail(data, 4, size_check, "cardinal (4 bytes)"));
}
std::int64_t TCFIntRecord::as_int64(bool size_check) const {
    return static_cast<std::int64_t>(int_tail(data, 8, size_check, "int64 (8 bytes)"));
}
std::uint64_t TCFIntRecord::as_uint64(bool size_check) const {
    return int_tail(data, 8, size_check, "uint64 (8 bytes)");
}

// ---- TCFBinaryRecord ----

void TCFBinaryRecord::load(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::uint64_t offset,
                           std::uint8_t ref_size) {
    // Parses one object at offset: marker, optional separate count, then the payload bounds. The
    // payload is not copied; the record shares ownership of the whole buffer and remembers where
    // its part lies. buffer_ and the bounds are set only after the last check, but object and the
    // count fields change earlier, so a record whose load threw must not be used.
    const std::uint8_t* bytes = buffer->data();
    const std::uint64_t size = buffer->size();
    // Comparing n with what is left, rather than pos + n with size, keeps a huge n from wrapping
    // round and passing. A pos beyond the end counts as nothing left.
    auto need = [&](std::uint64_t pos, std::uint64_t n) {
        std::uint64_t left = pos <= size ? size - pos : 0;
        if (n > left) read_error(pos, n, left);
    };
    ref_bytesize = ref_size;
    std::uint64_t pos = offset;
    need(pos, 1);
    object = bytes[pos++];
    const ECFObjectType type = cf_object_type(object);
    const std::uint8_t nibble = object & 0x0F;

    count_ = nibble;
    has_count_rec = false;
    count_rec = TCFIntRecord{};
    // The bytes 5F 10 14 are an ASCII string whose count sits in a one-byte int: marker 0x10 gives
    // n = 1, the count is 0x14 = 20, and the text begins three bytes after offset.
    if (type_has_count(type) && nibble == 0x0F) {
        need(pos, 1);
        std::uint8_t marker = bytes[pos++];
        if ((marker >> 4) != 1) fail("Not a int CF object");
        std::uint64_t n = std::uint64_t(1) << (marker & 0x0F);
        need(pos, n);
        if (n > 8) fail("This int is " + std::to_string(n) + " bytes, cannot fit in uint64 (8 bytes)");
        count_rec.object = marker;
        count_rec.data.assign(bytes + pos, bytes + pos + n);
        pos += n;
        has_count_rec = true;
        count_ = count_rec.as_uint64(true);
    }

    std::uint64_t len = 0;
    bool ok = true;
    // Turns the count into a payload length in bytes. A dictionary holds two references for each
    // entry, so three entries with two-byte references take 3 * 2 * 2 = 12 bytes. Int and real use
    // the nibble as a power of two, and widths that the value readers cannot handle still load
    // here.
    switch (type) {
        case ECFObjectType::cfot_null:
        case ECFObjectType::cfot_bool:
        case ECFObjectType::cfot_fill: len = 0; break;
        case ECFObjectType::cfot_int:
        case ECFObjectType::cfot_real: len = std::uint64_t(1) << nibble; break;
        case ECFObjectType::cfot_date: len = 8; break;
        case ECFObjectType::cfot_data:
        case ECFObjectType::cfot_astr: len = count_; break;
        case ECFObjectType::cfot_ustr: ok = checked_mul(count_, 2, len); break;
        case ECFObjectType::cfot_uid: len = std::uint64_t(nibble) + 1; break;
        case ECFObjectType::cfot_array:
        case ECFObjectType::cfot_set: ok = checked_mul(count_, ref_size, len); break;
        case ECFObjectType::cfot_dict:
            ok = checked_mul(count_, ref_size, len) && checked_mul(len, 2, len);
            break;
        default: {
            char buf[96];
            std::snprintf(buf, sizeof buf, "Invalid or unsupported object format %d (0x%.2xh)", object >> 4, object);
            fail(buf);
        }
    }
    // An overflowing length cannot be expressed, so it is reported as a read of the largest
    // possible size.
    if (!ok) read_error(pos, std::numeric_limits<std::uint64_t>::max(), pos <= size ? size - pos : 0);
    need(pos, len);
    buffer_ = std::move(buffer);
    data_offset_ = pos;
    data_size_ = len;
}

// A view into the shared buffer, valid as long as some owner of that buffer lives. A record that
// was never loaded gives an empty span.
std::span<const std::uint8_t> TCFBinaryRecord::data() const {
    if (!buffer_) return {};
    return std::span<const std::uint8_t>(buffer_->data() + data_offset_, data_size_);
}

// For types without an element count this is just the low nibble of the marker, so an eight-byte
// int (0x13) reports 3.
std::uint64_t TCFBinaryRecord::count() const { return type_has_count(object_type()) ? count_ : (object & 0x0F); }

namespace {
// Both checks must stand before the reserve. The first ties the number of references to bytes that
// really exist. With a width of 0 it passes for any count over an empty payload, and only the
// width test then stops a huge reserve. Because of that test an empty container also fails when
// the trailer gives an unsupported width.
std::vector<std::uint64_t> read_refs(std::span<const std::uint8_t> d, std::uint64_t expected_refs,
                                     std::uint8_t ref_size) {
    std::uint64_t expected = 0;
    if (!checked_mul(expected_refs, ref_size, expected) || expected != d.size())
        fail("invalid data size from refs. Expected " + std::to_string(expected) + " got " +
             std::to_string(d.size()));
    if (ref_size != 1 && ref_size != 2 && ref_size != 4 && ref_size != 8)
        fail("Unsupporte byte size (" + std::to_string(ref_size) + ") for refs. Must be 1,2,4 or 8");
    std::vector<std::uint64_t> refs;
    refs.reserve(expected_refs);
    for (std::uint64_t i = 0; i < expected_refs; ++i) refs.push_back(big_endian(d.data() + i * ref_size, ref_size));
    return refs;
}
}  // namespace

std::vector<std::uint64_t> TCFBinaryRecord::get_objref() const { return read_refs(data(), count_, ref_bytesize); }

// The first half of the result are the key references and the second half the values: four
// references k0 k1 v0 v1 stand for two entries. TCFDict and GraphCheck both rely on this layout.
std::vector<std::uint64_t> TCFBinaryRecord::get_dictref() const {
    std::uint64_t n = 0;
    if (!checked_mul(count_, 2, n)) fail("invalid data size from refs. Expected 0 got " + std::to_string(data_size_));
    return read_refs(data(), n, ref_bytesize);
}

// An int wider than eight bytes, such as marker 0x14 with sixteen, loads as a record but throws
// here, even when its leading bytes are zero.
std::uint64_t TCFBinaryRecord::as_uint64() const {
    if (!is_int()) fail("This object is not int");
    TCFIntRecord r;
    r.object = object;
    auto d = data();
    r.data.assign(d.begin(), d.end());
    return r.as_uint64(true);
}

// The bytes are gathered into an integer first and its bits then copied, which gives the right
// number whatever the host's byte order and avoids an unaligned read. Four-byte values widen to
// double exactly.
double TCFBinaryRecord::as_double() const {
    auto d = data();
    if (d.size() == 4) {
        std::uint32_t bits = static_cast<std::uint32_t>(big_endian(d.data(), 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (d.size() == 8) {
        std::uint64_t bits = big_endian(d.data(), 8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    fail("Unsupported float size (" + std::to_string(d.size()) + "). must be 4 or 8");
}

// The payload is seconds from the epoch, possibly negative or fractional, and the result is days:
// 43200 seconds give 36892.5. Nothing is range-checked here; iso8601_utc does that when the text
// is made.
double TCFBinaryRecord::as_date() const {
    auto d = data();
    if (d.size() != 8) fail("Date binary record is invalid. Size (" + std::to_string(d.size()) + ") <> 8");
    std::uint64_t bits = big_endian(d.data(), 8);
    double secs;
    std::memcpy(&secs, &bits, 8);
    return kPlistEpochDays + secs / 86400.0;
}

// Shorter uids are placed at the front and the remaining bytes are zero.
std::array<std::uint8_t, 16> TCFBinaryRecord::as_guid() const {
    auto d = data();
    if (d.size() > 16) fail("Unsupported uid size (" + std::to_string(d.size()) + "). must be < 16");
    std::array<std::uint8_t, 16> g{};
    std::memcpy(g.data(), d.data(), d.size());
    return g;
}

// The list is needed only to expand arrays and sets. Without one, or for a reference it cannot
// resolve, the member is written as "ref:" and its number. Dictionaries are never expanded, which
// also keeps their cost constant in GraphCheck. Errors from the value readers pass through, so an
// oversized int or an out-of-range date throws.
std::string TCFBinaryRecord::as_string(const ICFPList* list) const {
    auto d = data();
    switch (object_type()) {
        case ECFObjectType::cfot_null: return "null";
        case ECFObjectType::cfot_fill: return "fill";
        case ECFObjectType::cfot_bool: return object == 0x09 ? "True" : "False";
        case ECFObjectType::cfot_int: return std::to_string(as_uint64());
        case ECFObjectType::cfot_real: return real_text(as_double());
        case ECFObjectType::cfot_date: return iso8601_utc(as_date());
        case ECFObjectType::cfot_data: return base::base64_encode_buffer(d.data(), static_cast<std::int64_t>(d.size()));
        case ECFObjectType::cfot_astr: {
            std::string s(d.begin(), d.end());
            // Replacing byte for byte keeps the length and makes the result valid UTF-8 whatever
            // the payload held.
            for (char& c : s)
                if (static_cast<unsigned char>(c) > 0x7F) c = '?';
            return s;
        }
        case ECFObjectType::cfot_ustr: return utf16be_to_utf8(d);
        case ECFObjectType::cfot_uid: return guid_text(as_guid());
        case ECFObjectType::cfot_array:
        case ECFObjectType::cfot_set: {
            const bool set = is_set();
            std::string out(1, set ? '(' : '[');
            bool first = true;
            for (std::uint64_t ref : get_objref()) {
                if (!first) out += ',';
                first = false;
                ICFObjectPtr obj;
                if (list && list->GetObjectByRef(ref, obj)) out += obj->as_string();
                else out += fmt_u("ref:", ref);
            }
            out += set ? ')' : ']';
            return out;
        }
        case ECFObjectType::cfot_dict: return "<dict>";
        default: return "";
    }
}

// ---- object classes ----

namespace {

// Holds one parsed record and answers the type questions from it. Scalars are decoded on each
// call, not cached, so a malformed value shows up as an exception when it is read rather than when
// it is loaded. Null and fill objects are instances of this class itself; containers override
// DoPlistLoaded to resolve their references.
class TCfBinaryObject : public virtual ICFObject {
public:
    TCfBinaryObject(std::uint64_t ref, TCFBinaryRecord rec) : Fref_id(ref), FRec(std::move(rec)) {}
    void DoPlistLoaded(ICFPList*) override {}
    ECFObjectType object_type() const override { return FRec.object_type(); }
    std::uint64_t count() const override { return FRec.count(); }
    std::span<const std::uint8_t> raw_data() const override { return FRec.data(); }
    std::uint64_t ref_id() const override { return Fref_id; }
    bool is_null() const override { return FRec.is_null(); }
    bool is_bool() const override { return FRec.is_bool(); }
    bool is_fill() const override { return FRec.is_fill(); }
    bool is_int() const override { return FRec.is_int(); }
    bool is_real() const override { return FRec.is_real(); }
    bool is_date() const override { return FRec.is_date(); }
    bool is_data() const override { return FRec.is_data(); }
    bool is_ascii_string() const override { return FRec.is_ascii_string(); }
    bool is_unicode_string() const override { return FRec.is_unicode_string(); }
    bool is_string() const override { return FRec.is_string(); }
    bool is_uid() const override { return FRec.is_uid(); }
    bool is_array() const override { return FRec.is_array(); }
    bool is_set() const override { return FRec.is_set(); }
    bool is_dict() const override { return FRec.is_dict(); }
    std::string as_string() const override { return FRec.as_string(nullptr); }

protected:
    std::uint64_t Fref_id;
    TCFBinaryRecord FRec;
};

class TCFBool final : public TCfBinaryObject, public ICFBool {
public:
    using TCfBinaryObject::TCfBinaryObject;
    bool value() const override { return FRec.object == 0x09; }
};

class TCFInt final : public TCfBinaryObject, public ICFInt {
public:
    using TCfBinaryObject::TCfBinaryObject;
    std::uint64_t value() const override { return FRec.as_uint64(); }
    // The same power of two that load used for the payload length, so it matches the number of
    // bytes stored.
    std::uint32_t byte_size() const override { return 1u << (FRec.object & 0x0F); }
};

class TCFReal final : public TCfBinaryObject, public ICFReal {
public:
    using TCfBinaryObject::TCfBinaryObject;
    double value() const override { return FRec.as_double(); }
    std::uint32_t byte_size() const override { return 1u << (FRec.object & 0x0F); }
};

class TCFDate final : public TCfBinaryObject, public ICFDate {
public:
    using TCfBinaryObject::TCfBinaryObject;
    double value() const override { return FRec.as_date(); }
};

class TCFData final : public TCfBinaryObject, public ICFData {
public:
    using TCfBinaryObject::TCfBinaryObject;
    // Returns a copy, which stays valid after this object and its buffer are gone; raw_data gives
    // the view without copying.
    std::vector<std::uint8_t> value() const override {
        auto d = FRec.data();
        return {d.begin(), d.end()};
    }
};

class TCFString final : public TCfBinaryObject, public ICFString {
public:
    using TCfBinaryObject::TCfBinaryObject;
    std::string value() const override { return FRec.as_string(nullptr); }
};

class TCFUID final : public TCfBinaryObject, public ICFuid {
public:
    using TCfBinaryObject::TCfBinaryObject;
    std::array<std::uint8_t, 16> value() const override { return FRec.as_guid(); }
};

// Serves arrays and sets alike; only the brackets differ, round for a set and square for an array.
// The members are shared pointers, so an array keeps them alive even after the plist has been
// reloaded or released.
class TCFArray final : public TCfBinaryObject, public ICFArray {
public:
    using TCfBinaryObject::TCfBinaryObject;
    void DoPlistLoaded(ICFPList* list) override {
        if (!list) return;
        std::vector<ICFObjectPtr> members;
        for (std::uint64_t ref : FRec.get_objref()) {
            ICFObjectPtr obj;
            // The result is deliberately not tested: an unresolved reference stays in the list as
            // a null pointer. That keeps Fvalue[i] lined up with refs[i], which as_string needs to
            // name the missing member. Callers of value() must expect nulls.
            list->GetObjectByRef(ref, obj);
            members.push_back(std::move(obj));
        }
        Fvalue = std::move(members);
        Flinked = true;
    }
    std::vector<ICFObjectPtr> value() const override { return Fvalue; }
    std::string as_string() const override {
        // Before linking, the members are unknown and the references are printed, for example
        // "[ref:3,ref:4]". This can be seen during loading, when a dictionary with a lower object
        // number uses this array as a key.
        if (!Flinked) return FRec.as_string(nullptr);
        const bool set = FRec.is_set();
        std::vector<std::uint64_t> refs = FRec.get_objref();
        std::string out(1, set ? '(' : '[');
        for (std::size_t i = 0; i < Fvalue.size(); ++i) {
            if (i) out += ',';
            out += Fvalue[i] ? Fvalue[i]->as_string() : fmt_u("ref:", refs[i]);
        }
        out += set ? ')' : ']';
        return out;
    }

private:
    std::vector<ICFObjectPtr> Fvalue;
    bool Flinked = false;
};

class TCFDict final : public TCfBinaryObject, public ICFDict {
public:
    using TCfBinaryObject::TCfBinaryObject;
    // Pairs reference i with reference n + i: with refs 1 2 3 4, object 1 is the key of object 3
    // and object 2 the key of object 4. An entry with an unresolved key or value is left out. The
    // tables are built in locals and stored at the end, so an exception leaves the members as they
    // were.
    void DoPlistLoaded(ICFPList* list) override {
        if (!list) return;
        std::vector<std::uint64_t> refs = FRec.get_dictref();
        const std::size_t n = refs.size() / 2;
        std::vector<std::pair<std::string, ICFObjectPtr>> entries;
        std::unordered_map<std::string, std::size_t> index;
        entries.reserve(n);
        index.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            ICFObjectPtr key, value;
            if (!list->GetObjectByRef(refs[i], key) || !list->GetObjectByRef(refs[n + i], value)) continue;
            std::string text = key->as_string();
            // Keys are compared by their text, so an int 5 and a string "5" in one dictionary
            // count as duplicates, and that ends the whole load. entries.size() is read before the
            // entry is added and is therefore its position.
            if (!index.emplace(text, entries.size()).second) fail("Duplicates not allowed");
            entries.emplace_back(std::move(text), std::move(value));
        }
        Fdict = std::move(entries);
        Findex = std::move(index);
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& e : Fdict) out.push_back(e.first);
        return out;
    }
    std::vector<ICFObjectPtr> values() const override {
        std::vector<ICFObjectPtr> out;
        for (const auto& e : Fdict) out.push_back(e.second);
        return out;
    }
    std::vector<std::pair<std::string, ICFObjectPtr>> content() const override { return Fdict; }
    ICFObjectPtr value(const std::string& key) const override {
        auto it = Findex.find(key);
        return it == Findex.end() ? nullptr : Fdict[it->second].second;
    }
    // On a miss v is set to null, not left as it was. Linked entries never hold a null value, so
    // null reliably means that the key is absent.
    bool TryGetValue(const std::string& key, ICFObjectPtr& v) const override {
        v = value(key);
        return v != nullptr;
    }

private:
    // Entries in file order, with an index by key.
    std::vector<std::pair<std::string, ICFObjectPtr>> Fdict;
    // Holds positions in Fdict rather than pointers, so the two must be replaced together.
    std::unordered_map<std::string, std::size_t> Findex;
};

// The switch covers the types that load accepts. A type added to cf_object_type needs a length in
// load as well as a class here.
ICFObjectPtr make_object(std::uint64_t ref, TCFBinaryRecord rec) {
    switch (rec.object_type()) {
        case ECFObjectType::cfot_null:
        case ECFObjectType::cfot_fill: return std::make_shared<TCfBinaryObject>(ref, std::move(rec));
        case ECFObjectType::cfot_bool: return std::make_shared<TCFBool>(ref, std::move(rec));
        case ECFObjectType::cfot_int: return std::make_shared<TCFInt>(ref, std::move(rec));
        case ECFObjectType::cfot_real: return std::make_shared<TCFReal>(ref, std::move(rec));
        case ECFObjectType::cfot_date: return std::make_shared<TCFDate>(ref, std::move(rec));
        case ECFObjectType::cfot_data: return std::make_shared<TCFData>(ref, std::move(rec));
        case ECFObjectType::cfot_astr:
        case ECFObjectType::cfot_ustr: return std::make_shared<TCFString>(ref, std::move(rec));
        case ECFObjectType::cfot_uid: return std::make_shared<TCFUID>(ref, std::move(rec));
        case ECFObjectType::cfot_array:
        case ECFObjectType::cfot_set: return std::make_shared<TCFArray>(ref, std::move(rec));
        case ECFObjectType::cfot_dict: return std::make_shared<TCFDict>(ref, std::move(rec));
        default: fail("No class for this object type");
    }
}

// Checks the container graph before anything is linked: no container reaches
// itself, nesting stays within kMaxPlistNesting, and the work of linking plus
// the text forms built while linking (dictionary keys) and later (arrays
// expanding their members) stay within kMaxPlistExpansion units.
class GraphCheck {
public:
    // Keeps a reference to the records, so they must outlive the check and must not have been
    // moved from.
    GraphCheck(const std::vector<TCFBinaryRecord>& recs) : recs_(recs), state_(recs.size()) {}

    // Every object serves as a starting point, so parts that cannot be reached from the top-level
    // object are checked too. visit(i) has finished all children by the time it returns, so the
    // weights of the keys read below are final.
    void run() {
        std::uint64_t load_work = 0;
        for (std::size_t i = 0; i < recs_.size(); ++i) {
            visit(i, 1);
            const TCFBinaryRecord& r = recs_[i];
            if (r.is_array() || r.is_set()) {
                add(load_work, r.count());
            } else if (r.is_dict()) {
                // Key texts are built while linking, each time a dictionary uses them, so their
                // weight is charged for every use. Values are only pointed to and add nothing
                // beyond the entry count.
                add(load_work, r.count());
                std::vector<std::uint64_t> refs = r.get_dictref();
                for (std::size_t k = 0; k < refs.size() / 2; ++k)
                    if (refs[k] < recs_.size()) add(load_work, state_[refs[k]].weight);
            }
            if (load_work > kMaxPlistExpansion) too_big();
        }
    }

private:
    struct Node {
        std::uint8_t colour = 0;  // 0 new, 1 on the current path, 2 done
        std::uint64_t weight = 0;
    };

    // Sums stick at the maximum instead of wrapping, since a wrapped total could drop back below
    // the limit.
    static void add(std::uint64_t& acc, std::uint64_t v) {
        if (__builtin_add_overflow(acc, v, &acc)) acc = std::numeric_limits<std::uint64_t>::max();
    }
    [[noreturn]] static void too_big() {
        fail("Error reading Binary PList. The objects expand beyond " + std::to_string(kMaxPlistExpansion) +
             " units");
    }

    void visit(std::size_t i, int depth) {
        Node& n = state_[i];
        if (n.colour == 2) return;
        // Colour 1 marks an object whose members are still being visited, so meeting it again
        // means a cycle. Such a cycle would make as_string recurse without end and would keep the
        // shared pointers from ever being released.
        if (n.colour == 1) fail("Error reading Binary PList. Object #" + std::to_string(i) + " contains itself");
        const TCFBinaryRecord& r = recs_[i];
        const bool array = r.is_array() || r.is_set();
        if (!array && !r.is_dict()) {
            n.colour = 2;
            // An upper estimate of the text length. The constant covers fixed forms such as the 38
            // characters of a GUID or the 24 of a date; twice the payload covers UTF-16 turned
            // into UTF-8, at most three bytes for two.
            n.weight = 48 + 2 * r.data().size();
            return;
        }
        if (depth > kMaxPlistNesting)
            fail("Error reading Binary PList. Objects nest deeper than " + std::to_string(kMaxPlistNesting) +
                 " levels");
        n.colour = 1;
        std::vector<std::uint64_t> refs = array ? r.get_objref() : r.get_dictref();
        // Two brackets for an array, and the six characters of "<dict>" for a dictionary, whose
        // members are visited for cycles but add no text.
        std::uint64_t weight = array ? 2 : 6;
        for (std::uint64_t ref : refs) {
            if (ref >= recs_.size()) {
                // "ref:" plus at most twenty digits, the longest text an unresolved member can
                // give.
                if (array) add(weight, 24);
                continue;
            }
            visit(static_cast<std::size_t>(ref), depth + 1);
            // Each use adds the member's full weight plus a comma, even when the member was
            // visited before. A one-byte int weighs 48 + 2 = 50, an array holding it twice 2 + 51
            // + 51 = 104, and an array holding that array twice 2 + 105 + 105 = 212. Growth
            // through sharing is thus found without expanding anything.
            if (array) add(weight, state_[ref].weight + 1);
        }
        if (weight > kMaxPlistExpansion) too_big();
        state_[i].colour = 2;
        state_[i].weight = weight;
    }

    const std::vector<TCFBinaryRecord>& recs_;
    std::vector<Node> state_;
};

// Owns the objects in the order of the offset table, where the position is the reference number.
// Loading reports in two ways: false when the data is not framed as a binary plist, an exception
// when it is but its content cannot be used.
class TBinaryPlist final : public ICFPList {
public:
    const std::vector<ICFObjectPtr>& objects() const override { return Fobjects; }

    // The first dictionary in object order, or null when there is none. The cast must be dynamic
    // to get from the object interface to the dictionary interface.
    std::shared_ptr<ICFDict> dict() const override {
        for (const auto& o : Fobjects)
            if (o && o->is_dict()) return std::dynamic_pointer_cast<ICFDict>(o);
        return nullptr;
    }

    // The bytes are copied into a shared buffer, so the caller may free its own at once. Each
    // object holds on to that buffer, and objects handed out earlier remain usable after another
    // load.
    bool LoadFromBytes(const std::uint8_t* data, std::size_t size) override {
        Fobjects.clear();
        Ftrailer = {};
        try {
            return load(std::make_shared<const std::vector<std::uint8_t>>(data, data + size));
        } catch (...) {
            // load stores the objects before linking them, so an exception from DoPlistLoaded
            // would otherwise leave a half-linked list behind.
            Fobjects.clear();
            throw;
        }
    }

    bool LoadFromStream(base::Stream& S) override {
        const std::int64_t size = S.size();
        if (size < 34) return false;
        if (S.seek(0, base::SeekOrigin::Begin) != 0) return false;
        // Read in steps, so that a stream reporting more than it holds costs
        // no more memory than it delivers.
        std::vector<std::uint8_t> bytes;
        while (static_cast<std::int64_t>(bytes.size()) < size) {
            const std::size_t step = static_cast<std::size_t>(
                std::min<std::int64_t>(size - static_cast<std::int64_t>(bytes.size()), 1 << 20));
            const std::size_t at = bytes.size();
            bytes.resize(at + step);
            const std::int64_t got = S.read(bytes.data() + at, static_cast<std::int64_t>(step));
            // Drops the unfilled end of the step. A short read merely continues the loop, while
            // zero or a negative result ends it, and whatever has arrived is then judged by
            // LoadFromBytes.
            bytes.resize(at + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
            if (got <= 0) break;
        }
        return LoadFromBytes(bytes.data(), bytes.size());
    }

    bool LoadFromFile(const std::string& filename) override {
        std::ifstream f(filename, std::ios::binary);
        if (!f) return false;
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) return false;
        return LoadFromBytes(bytes.data(), bytes.size());
    }

    // Searches all dictionaries in object order, nested ones included, and the first that has the
    // key wins. The value comes back as text, so a nested dictionary gives "<dict>". On a miss
    // value is empty.
    bool GetDictValue(const std::string& key, std::string& value) const override {
        value.clear();
        for (const auto& o : Fobjects) {
            if (!o || !o->is_dict()) continue;
            ICFObjectPtr v;
            if (std::dynamic_pointer_cast<ICFDict>(o)->TryGetValue(key, v)) {
                value = v->as_string();
                return true;
            }
        }
        return false;
    }

    // Containers call this while linking, which works because Fobjects is already complete by
    // then. obj is reset first, so a failed lookup never leaves an old pointer in it.
    bool GetObjectByRef(std::uint64_t ref, ICFObjectPtr& obj) const override {
        obj = nullptr;
        if (ref >= Fobjects.size()) return false;
        obj = Fobjects[ref];
        return obj != nullptr;
    }

private:
    bool load(std::shared_ptr<const std::vector<std::uint8_t>> buf) {
        const std::uint8_t* b = buf->data();
        const std::uint64_t size = buf->size();
        if (size < 34) return false;
        if (std::memcmp(b, kMagic, 8) != 0) return false;

        const std::uint8_t* t = b + size - kTrailerSize;
        Ftrailer.byte_size_of_offset_ints = t[0];
        Ftrailer.byte_size_of_object_refs = t[1];
        Ftrailer.number_of_objects = static_cast<std::int64_t>(big_endian(t + 2, 8));
        Ftrailer.top_level_object_index = static_cast<std::int64_t>(big_endian(t + 10, 8));
        Ftrailer.offset_table_offset = static_cast<std::int64_t>(big_endian(t + 18, 8));

        const std::int64_t n_objects = Ftrailer.number_of_objects;
        const std::int64_t table = Ftrailer.offset_table_offset;
        const std::uint8_t off_size = Ftrailer.byte_size_of_offset_ints;
        // The trailer numbers are unsigned in the file; one with its top bit set turns negative
        // here and is refused. A table starting before 8 would overlap the magic.
        if (n_objects < 0 || table < 8) return false;
        std::uint64_t table_bytes = 0;
        if (!checked_mul(static_cast<std::uint64_t>(n_objects), off_size, table_bytes)) return false;
        // Subtractions replace the sum table + table_bytes, which could overflow. The first test
        // guarantees that the second does not go below zero. With size 100 and a table of 10
        // bytes, the table may start at 64 at the latest.
        if (table_bytes > size - kTrailerSize || static_cast<std::uint64_t>(table) > size - kTrailerSize - table_bytes)
            return false;

        // This must come before offsets is allocated. With a width of 0 the table takes no bytes,
        // so the bounds test above accepts any object count; with a valid width the count cannot
        // exceed the file size.
        if (off_size != 1 && off_size != 2 && off_size != 4 && off_size != 8)
            fail("Unsupported byte size of offsets. Must be 1,2,4 or 8");
        const std::uint64_t n = static_cast<std::uint64_t>(n_objects);
        std::vector<std::uint64_t> offsets(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t off = big_endian(b + table + i * off_size, off_size);
            // One-byte offsets are checked like the others.
            if (off > size) {
                char msg[160];
                std::snprintf(msg, sizeof msg,
                              "Error reading Binary PList. Object of offset #%llu (%llu) is not in the range [0..%llu]",
                              static_cast<unsigned long long>(i), static_cast<unsigned long long>(off),
                              static_cast<unsigned long long>(size));
                fail(msg);
            }
            offsets[i] = off;
        }

        std::vector<TCFBinaryRecord> recs(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            // The class is chosen by the marker before the record is read.
            if (offsets[i] >= size) read_error(offsets[i], 1, 0);
            if (cf_object_type(b[offsets[i]]) == ECFObjectType::cfot_unused) fail("No class for this object type");
            recs[i].load(buf, offsets[i], Ftrailer.byte_size_of_object_refs);
        }
        // Has to run after all records are loaded, because references may point forward, and
        // before the loop below moves the records away.
        GraphCheck(recs).run();

        std::vector<ICFObjectPtr> objects;
        objects.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) objects.push_back(make_object(i, std::move(recs[i])));
        Fobjects = std::move(objects);
        // Linking is a second pass because an object may refer to one with a higher number. The
        // list is passed for the duration of the call and the containers do not keep it.
        for (auto& o : Fobjects) o->DoPlistLoaded(this);
        return true;
    }

    TCfBinaryPlistTrailer Ftrailer;
    std::vector<ICFObjectPtr> Fobjects;
};

}  // namespace

// Each call gives a separate, empty plist; one of the LoadFrom methods has to fill it.
std::shared_ptr<ICFPList> new_binary_plist() { return std::make_shared<TBinaryPlist>(); }

}  // namespace orvid::fs
