/*
 * Turns archive entries into tar header blocks and back, for plain ustar, GNU and pax forms. When
 * reading, an entry walks its chain of extension headers, merges their records with the
 * archive-wide ones held by the dictionary, lets them override the fields of its own header and
 * then lists itself. When writing, the same fields decide whether a pax header must come first;
 * then follow the entry's header, its data and padding to a full block. The dictionary owns the
 * entries while they refer back to it weakly, and it caches the archive's total size, which an
 * entry invalidates whenever its header may change length. Reading has to follow archive order,
 * since global pax records apply to the entries after them.
 */
#include "update/tar_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/highres_time.h"
#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "fs/node_info.h"
#include "fs/path_text.h"

namespace orvid::update {

namespace {

const char kHeaderError[] = "TAR header error";
// The largest piece WriteToStream copies between two progress calls, 4 MiB.
constexpr int64_t kCopyPiece = 4194304;
// Sizes above this cannot be rounded to blocks and added to offsets safely.
constexpr int64_t kMaxEntrySize = int64_t{1} << 60;

// Rounds up to a whole block by masking, which works because the block size is a power of two:
// with 512-byte blocks 0 stays 0, 512 stays 512 and 513 becomes 1024.
int64_t round_block(int64_t v) { return (v + (kTarBlock - 1)) & ~int64_t{kTarBlock - 1}; }

// Reads until count bytes arrived or the stream ends; -1 when the stream
// reported a failure before anything arrived.
int64_t read_full(base::Stream& s, void* buffer, int64_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // One read may deliver less than asked without being at the end, so the loop goes on until
        // a read gives 0 or fails.
        const int64_t n = s.read(p + done, count - done);
        // A failure after some bytes is reported as a short count; callers compare the result with
        // what they asked for and so treat it like an early end.
        if (n < 0) return done > 0 ? done : -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

[[noreturn]] void raise_truncated(int64_t offset) {
    throw ETarError(base::format("TAR archive is truncated or unreadable at offset %d", {offset}));
}

// A read-only window that trusts the entry's size, not the source's: the
// compressed streams only estimate their size.
class TTarDataWindow : public base::Stream {
public:
    TTarDataWindow(base::Stream& src, int64_t start, int64_t size) : src_(src), start_(start), size_(size) {
        // Reads go on from wherever the source stands, so the source is placed here once. It is
        // held by reference: it must outlive the window, and nobody else may move it between two
        // reads.
        src_.seek(start_, base::SeekOrigin::Begin);
    }
    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override {
        // Clips the request to the rest of the entry, so a reader never runs into the padding or
        // the next header. At the end the count becomes 0 and the read reports end of stream.
        count = std::min(count, size_ - pos_);
        if (count <= 0) return 0;
        const int64_t n = src_.read(buffer, count);
        if (n > 0) pos_ += n;
        return n;
    }
    int64_t write(const void*, int64_t) override { return 0; }
    int64_t seek(int64_t offset, base::SeekOrigin origin) override {
        int64_t target = offset;
        if (origin == base::SeekOrigin::Current) target = pos_ + offset;
        if (origin == base::SeekOrigin::End) target = size_ + offset;
        // The position just behind the last byte is allowed, as for an ordinary stream; anything
        // beyond it or before the start gives -1 and leaves the position as it was.
        if (target < 0 || target > size_) return -1;
        if (target == pos_) return pos_;
        // pos_ follows only after the source confirmed its new place, so a failed seek does not
        // change the window's own position.
        if (src_.seek(start_ + target, base::SeekOrigin::Begin) != start_ + target) return -1;
        pos_ = target;
        return pos_;
    }
    int64_t size() override { return size_; }
    void set_size(int64_t) override { throw base::EStreamError("A TAR entry window cannot be resized"); }
    int64_t position() override { return pos_; }

private:
    base::Stream& src_;
    int64_t start_;
    int64_t size_;
    int64_t pos_ = 0;
};

std::string format_pax_time(double local) {
    const double utc_days = fs::local_to_utc_datetime(local);
    // 25569 is the day number of 1970-01-01 in a day count that starts at 1899-12-30. A UTC value
    // of 25570.5 gives 1.5 * 86400 = 129600 seconds.
    const double seconds = (utc_days - 25569.0) * 86400.0;
    char buf[64];
    // Fifteen significant digits leave about five decimals for present-day times, which have ten
    // digits before the point; trailing zeros are not printed.
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

}  // namespace

// ---- header block ----------------------------------------------------------

void TTarHeader::clear() { std::memset(bytes, 0, sizeof bytes); }

bool TTarHeader::is_zero() const {
    return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
}

char tar_type_flag(ETarFileType type) {
    // Indexed by the enumerator's value, so the order here must follow ETarFileType. A value
    // outside the table gives NUL.
    static const char flags[] = {'\0', '0', '1', '2', '3', '4', '5', '6', '7',
                                 'D',  'K', 'L', 'M', 'S', 'V', 'x', 'g', 'X'};
    const auto i = static_cast<size_t>(type);
    return i < sizeof flags ? flags[i] : '\0';
}

ETarFileType tar_flag_type(char flag) {
    switch (flag) {
        // Old archives mark a regular file with a NUL flag, so both forms map to the same type;
        // tar_type_flag writes '0' for it.
        case '\0':
        case '0': return tarfiletype_regular;
        case '1': return tarfiletype_hardlink;
        case '2': return tarfiletype_symlink;
        case '3': return tarfiletype_chardevice;
        case '4': return tarfiletype_blockdevice;
        case '5': return tarfiletype_directory;
        case '6': return tarfiletype_pipe;
        case '7': return tarfiletype_contfile;
        case 'D': return tarfiletype_gnu_dumpdir;
        case 'K': return tarfiletype_gnu_longlink;
        case 'L': return tarfiletype_gnu_longname;
        case 'M': return tarfiletype_gnu_multivol;
        case 'S': return tarfiletype_gnu_sparse;
        case 'V': return tarfiletype_gnu_volhdr;
        case 'x': return tarfiletype_pax_extended;
        case 'g': return tarfiletype_pax_global;
        case 'X': return tarfiletype_sol_extended;
        default: return tarfiletype_unknown;
    }
}

bool parse_octal(const uint8_t* field, int width, int64_t& value) {
    // Trailing NULs and spaces are terminators and are dropped first, so a blank field counts as
    // 0. A leading space is not skipped and makes the field invalid.
    int end = width;
    while (end > 0 && (field[end - 1] == 0 || field[end - 1] == ' ')) --end;
    uint64_t v = 0;
    for (int i = 0; i < end; ++i) {
        const uint8_t c = field[i];
        if (c < '0' || c > '7') return false;
        // Another octal digit shifts by three bits; the check keeps the result within 63 bits, so
        // the later cast cannot turn negative. On failure value is left untouched.
        if (v > (uint64_t{INT64_MAX} >> 3)) return false;
        v = (v << 3) | (c - '0');
    }
    value = static_cast<int64_t>(v);
    return true;
}

// Reads both number forms of a header field: octal digits, or big-endian binary behind a marker
// byte, 0x80 for values from zero up and 0xFF for negative ones. A field starting with NUL is 0;
// any other first byte, a space included, raises.
int64_t read_tar_number(const uint8_t* field, int width) {
    const uint8_t first = field[0];
    if (first == 0) return 0;
    if (first >= '0' && first <= '7') {
        int64_t v;
        if (!parse_octal(field, width, v)) throw ETarError(kHeaderError);
        return v;
    }
    if (first != 0x80 && first != 0xFF) throw ETarError(kHeaderError);
    const bool negative = first == 0xFF;
    const uint8_t fill = negative ? 0xFF : 0x00;
    // The value must fit 64 bits: every byte before the last eight repeats the
    // sign, and the sign bit of the rest agrees with the marker.
    const int body = width - 1;
    // A 12-byte field has 11 bytes behind the marker: the first 3 must be pure sign fill and the
    // last 8 hold the value. An 8-byte field has 7, so there is no fill to check.
    const int lead = std::max(0, body - 8);
    for (int i = 1; i <= lead; ++i)
        if (field[i] != fill) throw ETarError(kHeaderError);
    uint64_t v = negative ? ~uint64_t{0} : 0;
    for (int i = 1 + lead; i < width; ++i) v = (v << 8) | field[i];
    const int bits = std::min(body, 8) * 8;
    if (bits < 64) {
        // With fewer than eight value bytes the sign sits in the top bit of what was read, bit 55
        // for an 8-byte field. It must agree with the marker, and negative values are then
        // extended to 64 bits.
        const uint64_t sign = uint64_t{1} << (bits - 1);
        if (((v & sign) != 0) != negative) throw ETarError(kHeaderError);
        if (negative) v |= ~((uint64_t{1} << bits) - 1);
    } else if ((static_cast<int64_t>(v) < 0) != negative) {
        throw ETarError(kHeaderError);
    }
    return static_cast<int64_t>(v);
}

// Writes octal digits with a closing NUL while the value fits and the binary form otherwise. An
// 8-byte field has 7 digits and holds up to 2097151, a 12-byte field has 11 and holds up to
// 8589934591; read_tar_number understands both forms.
void write_tar_number(uint8_t* field, int width, int64_t value) {
    const int digits = width - 1;
    // The test for 63 bits comes first because shifting by that much or more would overflow; in so
    // wide a field every non-negative value fits.
    const bool fits = value >= 0 && (digits * 3 >= 63 || value < (int64_t{1} << (digits * 3)));
    if (fits) {
        uint64_t v = static_cast<uint64_t>(value);
        for (int i = digits - 1; i >= 0; --i) {
            field[i] = static_cast<uint8_t>('0' + (v & 7));
            v >>= 3;
        }
        field[digits] = 0;
        return;
    }
    field[0] = value < 0 ? 0xFF : 0x80;
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = width - 1; i >= 1; --i) {
        field[i] = static_cast<uint8_t>(v & 0xFF);
        // Shifting as a signed value fills the leading bytes with 0xFF for negative numbers, which
        // is the fill read_tar_number insists on.
        v = static_cast<uint64_t>(static_cast<int64_t>(v) >> 8);  // sign-extending
    }
}

std::string read_tar_text(const uint8_t* field, int width) {
    // A text that fills the whole field has no closing NUL and is taken at full width.
    const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, width));
    return std::string(reinterpret_cast<const char*>(field), end ? end - field : width);
}

void write_tar_text(uint8_t* field, int width, std::string_view text, int max_bytes) {
    // Cuts silently and writes no terminator, so the field must be zero beforehand. Passing a
    // max_bytes one below the width keeps the last byte as NUL.
    const size_t n = std::min<size_t>(text.size(), std::min(width, max_bytes));
    std::memcpy(field, text.data(), n);
}

uint32_t header_checksum(const TTarHeader& h) {
    uint32_t sum = 0;
    for (int i = 0; i < kTarBlock; ++i)
        sum += (i >= TTarHeader::off_chksum && i < TTarHeader::off_chksum + TTarHeader::len_chksum) ? 32u
                                                                                                     : h.bytes[i];
    return sum;
}

void set_header_format(TTarHeader& h, EtarFormat format) {
    uint8_t* m = h.bytes + TTarHeader::off_magic;
    switch (format) {
        case tar_pax:
            // A pax extension header is an ustar header with type 'x', hence the fall-through to
            // the ustar magic.
            h.bytes[TTarHeader::off_typeflag] = 'x';
            [[fallthrough]];
        case tar_ustar:
            // The eight bytes cover the magic and the version behind it. The literal is split
            // because "\0" directly followed by "00" would be read as a single octal escape.
            std::memcpy(m, "ustar\0" "00", 8);
            break;
        case tar_gnu:
            std::memcpy(m, "ustar  \0", 8);
            break;
        // Leaves the magic alone; if it is still empty at the end, finalize_header chooses one by
        // the entry type.
        case tar_auto: break;
    }
}

// Must be the last step on a header: any byte changed afterwards makes the stored checksum wrong,
// and ReadHeaderFromStream would reject the block.
void finalize_header(TTarHeader& h) {
    if (h.bytes[TTarHeader::off_magic] == 0) {
        const ETarFileType t = tar_flag_type(static_cast<char>(h.bytes[TTarHeader::off_typeflag]));
        set_header_format(h, (t == tarfiletype_pax_extended || t == tarfiletype_pax_global) ? tar_ustar : tar_gnu);
    }
    uint32_t sum = header_checksum(h);
    uint8_t* c = h.bytes + TTarHeader::off_chksum;
    // Six octal digits are enough: 504 bytes of 255 plus eight spaces make 128776, below 262144.
    // The NULs behind them are dropped again by parse_octal.
    for (int i = 5; i >= 0; --i) {
        c[i] = static_cast<uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    c[6] = 0;
    c[7] = 0;
}

void set_header_name(TTarHeader& h, std::string_view path) {
    const size_t n = path.size();
    uint8_t* name = h.bytes + TTarHeader::off_name;
    uint8_t* prefix = h.bytes + TTarHeader::off_prefix;
    // Both fields are cleared first, so a header that is named a second time keeps no rest of a
    // longer name.
    std::memset(name, 0, TTarHeader::len_name);
    std::memset(prefix, 0, TTarHeader::len_prefix);
    if (n < 100) {
        std::memcpy(name, path.data(), n);
        return;
    }
    if (n > 254) throw EPathTooLongException("Path too long for TAR ustar encoding");
    // Takes the first slash that leaves at most 98 bytes for the name field. The longest path, 254
    // bytes, needs its slash at 155: 155 bytes of prefix, the slash, which is not stored, and 98
    // bytes of name. A path without a slash in the fitting range raises.
    const size_t slash = path.find('/', n - 99);
    if (slash == std::string_view::npos || slash > static_cast<size_t>(TTarHeader::len_prefix))
        throw EPathTooLongException("Path too long for TAR ustar encoding");
    std::memcpy(prefix, path.data(), slash);
    std::memcpy(name, path.data() + slash + 1, n - slash - 1);
}

std::string header_path(const TTarHeader& h) {
    std::string name = read_tar_text(h.bytes + TTarHeader::off_name, TTarHeader::len_name);
    // The slash between prefix and name is not stored in the header, so it is put back here.
    if (h.bytes[TTarHeader::off_prefix] == 0) return name;
    return read_tar_text(h.bytes + TTarHeader::off_prefix, TTarHeader::len_prefix) + "/" + name;
}

std::string pax_record(std::string_view key, std::string_view value) {
    const size_t base = 1 + key.size() + 1 + value.size() + 1;
    // The length at the front of a record counts its own digits, so it is found by repetition. A
    // rest of 98 bytes with two digits would make 100, which has three digits, so the record
    // becomes 101 long. For "uid" and "3000000" the rest is 13 and the record is "15 uid=3000000"
    // with its newline.
    size_t digits = std::to_string(base).size();
    while (std::to_string(base + digits).size() != digits) digits = std::to_string(base + digits).size();
    std::string r = std::to_string(base + digits);
    r += ' ';
    r.append(key);
    r += '=';
    r.append(value);
    r += '\n';
    return r;
}

double unix_to_local_datetime(int64_t seconds) { return unix_to_local_datetime(static_cast<double>(seconds)); }

double unix_to_local_datetime(double seconds) {
    // Zero means "no time" on both sides and stays zero instead of becoming the day number of
    // 1970; local_datetime_to_unix keeps the same rule.
    if (seconds == 0) return 0;
    return fs::utc_to_local_datetime(25569.0 + seconds / 86400.0);
}

double local_datetime_to_unix(double local) {
    if (local == 0) return 0;
    // The header stores whole seconds, and a day fraction rarely gives an exact one, so the result
    // is rounded, not cut.
    return std::round((fs::local_to_utc_datetime(local) - 25569.0) * 86400.0);
}

// ---- entry ----------------------------------------------------------------

std::shared_ptr<TTarBallItem> TTarBallItem::CreateFromReader(std::shared_ptr<ITarballDict> aDict,
                                                             int64_t aheader_pos) {
    auto e = std::make_shared<TTarBallItem>();
    e->FDict = aDict;
    // Only the position is kept; the other fields come from ReadHeaderFromStream. A negative
    // position makes that method start at the stream's current position, rounded up to a block.
    e->Fheader_start = aheader_pos;
    return e;
}

std::shared_ptr<TTarBallItem> TTarBallItem::CreateFromData(const base::TBytes& Data, const std::string& aarchive_name,
                                                           std::shared_ptr<ITarballDict> aDict,
                                                           const TTarWriterDefaults* aWriter) {
    auto e = std::make_shared<TTarBallItem>();
    e->FDict = aDict;
    e->Fvalid = true;
    if (aWriter) {
        e->Fuid = aWriter->uid;
        e->Fgid = aWriter->gid;
        e->Fmode = aWriter->mode;
        e->Ftar_format = aWriter->format;
    } else {
        e->Fmode = 0666;
    }
    e->Fsize = static_cast<int64_t>(Data.size());
    e->Ftype = tarfiletype_regular;
    e->Fmtime = base::local_datetime_now();
    e->Farchive_path = aarchive_name;
    e->Fdata = Data;
    e->compute_header_len();
    // Comes last because the dictionary reads the path for its key and the sizes for its totals.
    // If the path is already listed, the entry stays usable with index -1.
    e->add_to_dict();
    return e;
}

std::shared_ptr<TTarBallItem> TTarBallItem::CreateFromFile(const std::string& FilePath,
                                                           std::shared_ptr<ITarballDict> aDict,
                                                           const TTarWriterDefaults* aWriter) {
    auto e = std::make_shared<TTarBallItem>();
    e->FDict = aDict;
    if (aWriter) {
        e->Fuser_name = aWriter->user_name;
        e->Fgroup_name = aWriter->group_name;
        e->Fuid = aWriter->uid;
        e->Fgid = aWriter->gid;
        e->Fmode = aWriter->mode;
        e->Ftar_format = aWriter->format;
    }
    fs::TPathInformation info;
    const fs::ENodeInfos wanted{fs::ninf_path,       fs::ninf_size,          fs::ninf_attribs,
                                fs::ninf_access,     fs::ninf_userid,        fs::ninf_groupid,
                                fs::ninf_creationtime, fs::ninf_lastaccesstime, fs::ninf_lastwritetime};
    try {
        e->Fvalid = fs::get_path_information(FilePath, info, wanted, true);
    } catch (const base::Exception&) {
        // A path that cannot be examined does not raise: the entry comes back marked invalid and
        // is not listed, so the caller has to look at its valid flag.
        e->Fvalid = false;
    }
    // The file's own owner replaces the writer's default only where the system supplied one.
    if (info.Available.has(fs::ninf_userid)) e->Fuid = info.UserID;
    if (info.Available.has(fs::ninf_groupid)) e->Fgid = info.GroupID;
    e->FLocal_path = info.Path;
    const bool dir = fs::is_directory(info.Attributes);
    if (dir) {
        e->Ftype = tarfiletype_directory;
        e->Fsize = 0;
    } else if (fs::is_symlink(info.Attributes)) {
        e->Ftype = tarfiletype_symlink;
        // Links, like directories, carry no data blocks, so their size is 0 whatever the file
        // system reports.
        e->Fsize = 0;
    } else {
        e->Ftype = tarfiletype_regular;
        e->Fsize = static_cast<int64_t>(info.Size);
    }
    // A mode of 0 means the attributes gave none; the writer's default then stays.
    if (const uint32_t m = fs::attributes_to_mode(info.Attributes)) e->Fmode = m;
    const std::string base_path = aWriter ? aWriter->base_path : std::string();
    std::string rel = fs::relative_path(base_path, fs::expand_universal_path(FilePath));
    while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    // Archive paths use forward slashes, and a directory ends in one: "./docs" for a folder
    // becomes "docs/". Lookups in the dictionary need that same form.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (dir && (rel.empty() || rel.back() != '/')) rel += '/';
    e->Farchive_path = rel;
    e->Fmtime = info.LastWriteTime;
    e->Fctime = info.CreationTime;
    e->Fatime = info.LastAccessTime;
    e->compute_header_len();
    if (e->Fvalid) e->add_to_dict();
    return e;
}

void TTarBallItem::add_to_dict() {
    // The dictionary is held weakly, because it owns the entries and a strong reference back would
    // keep both alive for good. shared_from_this needs an entry that already belongs to a
    // shared_ptr, so listing is done by the factories and not in a constructor.
    if (auto d = FDict.lock()) Findex = d->Add(shared_from_this());
}

// To be called after a change that can alter the header's length: the entry recomputes it at the
// next header_len(), and the dictionary drops its cached total.
void TTarBallItem::mark_dirty() {
    Fdirty = true;
    if (auto d = FDict.lock()) d->mark_dirty_size(this);
}

std::string TTarBallItem::entry_name() {
    std::string_view p = Farchive_path;
    // The trailing slashes are ignored only while looking for the last separator and stay in the
    // result: "a/b/" gives "b/" and "a/b.txt" gives "b.txt".
    std::string_view stem = p;
    while (!stem.empty() && stem.back() == '/') stem.remove_suffix(1);
    const size_t slash = stem.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int64_t TTarBallItem::header_len() {
    if (Fdirty) compute_header_len();
    return Fheaders_size;
}

int64_t TTarBallItem::total_length() {
    int64_t n = header_len();
    // Data takes whole blocks: 700 bytes behind a single header make 512 + 1024 = 1536.
    if (!is_directory()) n += round_block(Fsize);
    return n;
}

void TTarBallItem::set_data(const base::TBytes& value) {
    Fdata = value;
    // An entry has one source of data, memory or a file. Setting one clears the other, but an
    // empty value clears nothing.
    if (!value.empty()) FLocal_path.clear();
}

void TTarBallItem::set_local_path(const std::string& value) {
    FLocal_path = value;
    if (!value.empty()) Fdata.clear();
}

void TTarBallItem::set_metadata(const std::string& key, const std::string& value) {
    FMetadata[key] = value;
    mark_dirty();
}

bool TTarBallItem::remove_metadata(const std::string& key) {
    const bool removed = FMetadata.erase(key) > 0;
    // Removing an unknown key leaves the header as it was, so the cached lengths stay valid.
    if (removed) mark_dirty();
    return removed;
}

void TTarBallItem::set_archive_path(const std::string& value) {
    Farchive_path = value;
    mark_dirty();
}

void TTarBallItem::set_type(ETarFileType value) {
    Ftype = value;
    mark_dirty();
}

void TTarBallItem::set_link_name(const std::string& value) {
    Flink_name = value;
    mark_dirty();
}

void TTarBallItem::set_mtime(double value) {
    Fmtime = value;
    mark_dirty();
}

void TTarBallItem::clear() {
    // A start of -1 lets the object be used again: the next read takes its place from the stream's
    // position.
    Fheader_start = -1;
    Fvalid = false;
    Farchive_path.clear();
    Flink_name.clear();
    Fuser_name.clear();
    Fgroup_name.clear();
    Fmode = Fuid = Fgid = 0;
    Fsize = 0;
    Fmtime = 0;
    Ftype = tarfiletype_regular;
    Findex = -1;
    FDict.reset();
    Fdirty = true;
}

// Collects the records the plain header cannot carry; an empty result means that no pax header is
// needed. compute_header_len and WritePax both build from here, so the announced and the written
// lengths agree as long as no field changes in between.
std::string TTarBallItem::build_pax_data() {
    std::string out;
    if (!FMetadata.empty()) {
        for (const auto& [k, v] : FMetadata) out += pax_record(k, v);
        if (Fmtime != 0) out += pax_record("mtime", format_pax_time(Fmtime));
        if (Fctime != 0) {
            out += pax_record("ctime", format_pax_time(Fctime));
            if (is_directory()) out += pax_record("LIBARCHIVE.creationtime", format_pax_time(Fctime));
        }
        if (Fatime != 0) out += pax_record("atime", format_pax_time(Fatime));
        if (Farchive_path.size() > 253) out += pax_record("path", Farchive_path);
        if (Flink_name.size() > 98) out += pax_record("linkpath", Flink_name);
    }
    // 2097151 is the largest value of seven octal digits, the room in the id fields; the size
    // field's eleven digits end at 8589934591, tested below.
    if (Fgid > 2097151) out += pax_record("gid", std::to_string(Fgid));
    if (Fuid > 2097151) out += pax_record("uid", std::to_string(Fuid));
    // The field has 32 bytes and the last stays NUL, so from 32 bytes on the header holds a cut
    // name and the record carries the full one.
    if (Fgroup_name.size() >= 32) out += pax_record("gname", Fgroup_name);
    if (Fuser_name.size() >= 32) out += pax_record("uname", Fuser_name);
    if (Fsize > 8589934591) out += pax_record("size", std::to_string(Fsize));
    return out;
}

int64_t TTarBallItem::compute_header_len() {
    int64_t n = kTarBlock;
    const std::string pax = build_pax_data();
    if (!pax.empty()) {
        // An extension costs a header block of its own plus its padded data: 15 bytes of records
        // bring the total to 512 + 512 + 512 = 1536. The format is switched along with it.
        n += round_block(static_cast<int64_t>(pax.size())) + kTarBlock;
        Ftar_format = tar_pax;
    } else {
        if (Farchive_path.size() >= 254) {
            n += round_block(static_cast<int64_t>(Farchive_path.size())) + kTarBlock;
            Ftar_format = tar_gnu;
        }
        if (Flink_name.size() >= 99) {
            n += round_block(static_cast<int64_t>(Flink_name.size())) + kTarBlock;
            Ftar_format = tar_gnu;
        }
    }
    Fheaders_size = n;
    Fdirty = false;
    return Fheaders_size;
}

std::unique_ptr<base::Stream> TTarBallItem::CreateReadStream(base::Stream& tar_stream) {
    // The window moves and reads tar_stream itself, so the stream must outlive it, and two windows
    // on one stream must not be read in turns.
    return std::make_unique<TTarDataWindow>(tar_stream, data_start(), Fsize);
}

namespace {

// A whole decimal number of a pax record, within [min, max].
bool pax_integer(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    auto r = std::from_chars(first, last, value);
    // The whole text must be used up, so "12x" or a number with spaces is refused, as is one too
    // large for 64 bits. value may already have been changed when the answer is false, so use it
    // only on success.
    return r.ec == std::errc() && r.ptr == last && value >= min && value <= max;
}

// A pax time: optional "-", digits, optionally "." and digits.
bool pax_time(const std::string& text, double& seconds) {
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    const size_t digits_from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // The form is checked by hand because from_chars would also take exponents, "inf" and "nan".
    // Digits are required before the point and, if there is one, after it: ".5" and "12." are
    // refused.
    if (i == digits_from || i - digits_from > 15) return false;
    if (i < text.size()) {
        if (text[i] != '.') return false;
        const size_t frac = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == frac || i != text.size()) return false;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

[[noreturn]] void raise_pax(const std::string& key, int64_t offset) {
    throw ETarError(base::format("TAR header error: pax record \"%s\" not understood at offset %d", {key, offset}));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_pax_records(std::string_view data, int64_t offset) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    auto bad = [offset] {
        throw ETarError(base::format("TAR header error: malformed pax record at offset %d", {offset}));
    };
    while (pos < data.size()) {
        if (data[pos] == '\0') {
            // Some writers pad the block with NUL bytes; nothing may follow.
            for (size_t i = pos; i < data.size(); ++i)
                if (data[i] != '\0') bad();
            break;
        }
        size_t i = pos;
        // At most ten digits are taken, so len cannot overflow; an eleventh digit stands where the
        // space is expected and fails the next check.
        uint64_t len = 0;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i - pos < 10) len = len * 10 + (data[i++] - '0');
        if (i == pos || i >= data.size() || data[i] != ' ') bad();
        if (len < i - pos + 4 || len > data.size() - pos) bad();  // "<len> k=\n" at the least
        // The stated length alone bounds the record, so a value may contain newlines or "=". For
        // "15 uid=3000000" and its newline, i is 2 past pos, rec has 12 bytes, "=" is at 3 and the
        // value takes 12 - 3 - 2 = 7 bytes.
        const std::string_view rec = data.substr(i + 1, len - (i + 1 - pos));
        if (rec.back() != '\n') bad();
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0) bad();
        // An empty value is passed on, since the reader uses it to unset a key. Repeated keys keep
        // their order, so the later one wins when they are put into a map.
        out.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1, rec.size() - eq - 2)));
        pos += len;
    }
    return out;
}

void TTarBallItem::take_header(const TTarHeader& h, ETarFileType t, const std::map<std::string, std::string>& pax,
                               bool have_long_name, bool have_long_link, int64_t block_at) {
    // A GNU long name was already stored by the caller and must not be overwritten by the
    // shortened one in the header. A pax "path" record, applied below, still replaces either.
    if (!have_long_name) Farchive_path = header_path(h);
    Fmode = static_cast<uint32_t>(read_tar_number(h.bytes + TTarHeader::off_mode, TTarHeader::len_mode));
    Fsize = read_tar_number(h.bytes + TTarHeader::off_size, TTarHeader::len_size);
    Fuid = static_cast<uint32_t>(read_tar_number(h.bytes + TTarHeader::off_uid, TTarHeader::len_uid));
    Fgid = static_cast<uint32_t>(read_tar_number(h.bytes + TTarHeader::off_gid, TTarHeader::len_gid));
    Fuser_name = read_tar_text(h.bytes + TTarHeader::off_uname, TTarHeader::len_uname);
    Fgroup_name = read_tar_text(h.bytes + TTarHeader::off_gname, TTarHeader::len_gname);
    Fmtime = unix_to_local_datetime(read_tar_number(h.bytes + TTarHeader::off_mtime, TTarHeader::len_mtime));
    if (!have_long_link) Flink_name = read_tar_text(h.bytes + TTarHeader::off_linkname, TTarHeader::len_linkname);
    Fatime = Fctime = 0;
    // Metadata of an earlier read is dropped; otherwise it would mix with the records of this
    // entry.
    FMetadata.clear();
    for (const auto& [key, value] : pax) {
        int64_t n = 0;
        double secs = 0;
        if (key == "path" || key == "linkpath") {
            if (value.empty() || value.find('\0') != std::string::npos) raise_pax(key, block_at);
            (key == "path" ? Farchive_path : Flink_name) = value;
        } else if (key == "size") {
            if (!pax_integer(value, 0, kMaxEntrySize, n)) raise_pax(key, block_at);
            Fsize = n;
        } else if (key == "uid" || key == "gid") {
            if (!pax_integer(value, 0, UINT32_MAX, n)) raise_pax(key, block_at);
            (key == "uid" ? Fuid : Fgid) = static_cast<uint32_t>(n);
        } else if (key == "uname") {
            Fuser_name = value;
        } else if (key == "gname") {
            Fgroup_name = value;
        } else if (key == "mtime" || key == "atime" || key == "ctime") {
            if (!pax_time(value, secs)) raise_pax(key, block_at);
            const double local = unix_to_local_datetime(secs);
            (key == "mtime" ? Fmtime : key == "atime" ? Fatime : Fctime) = local;
        } else if (key == "hdrcharset") {
            // Names are kept as the bytes they are, so only the declarations for UTF-8 and for raw
            // bytes are accepted.
            if (value != "ISO-IR 10646 2000 UTF-8" && value != "BINARY") raise_pax(key, block_at);
        } else if (key.rfind("GNU.sparse.", 0) == 0) {
            // The data would have to be expanded: not supported.
            raise_pax(key, block_at);
        } else {
            // Unknown records are kept as metadata, and build_pax_data writes them out again.
            FMetadata[key] = value;
        }
    }
    // Checked after the records, because a pax size replaces the header's. The binary form can
    // also hold a negative number, which would move later offsets backwards.
    if (Fsize < 0 || Fsize > kMaxEntrySize)
        throw ETarError(base::format("TAR header error: size %d at offset %d", {Fsize, block_at}));
    Ftype = t;
}

bool TTarBallItem::ReadHeaderFromStream(base::Stream* src) {
    if (!src) return false;
    Fdirty = false;
    // Here the header length is counted from the blocks actually read. With the dirty flag
    // cleared, header_len() returns this count and does not compute what writing would need.
    Fheaders_size = 0;
    if (Fheader_start < 0) Fheader_start = round_block(std::max<int64_t>(src->position(), 0));
    src->seek(Fheader_start, base::SeekOrigin::Begin);
    bool have_long_name = false;
    bool have_long_link = false;
    bool pending = false;  // an extension header waits for its entry
    auto dict = FDict.lock();
    std::map<std::string, std::string> local_globals;
    // With a dictionary, global records last from one entry to the next; without one they reach no
    // further than this call.
    std::map<std::string, std::string>& globals = dict ? dict->pax_globals() : local_globals;
    std::map<std::string, std::string> own;  // this entry's "x" records; empty value: unset
    auto grow = [this](int64_t bytes, int64_t at) {
        Fheaders_size += bytes;
        // Limits the whole chain, not just each record, since a long row of small extension
        // headers would otherwise be read without end.
        if (Fheaders_size > kTarMaxHeaderChain)
            throw ETarError(base::format("TAR header error: headers of more than %d bytes before the entry at offset %d",
                                         {kTarMaxHeaderChain, at}));
    };
    for (;;) {
        const int64_t block_at = Fheader_start + Fheaders_size;
        TTarHeader h;
        const int64_t got = read_full(*src, h.bytes, kTarBlock);
        if (got == kTarBlock && h.is_zero()) {
            if (pending)
                throw ETarError(base::format("TAR archive ends after an extension header at offset %d", {block_at}));
            // The zero block is the normal end of an archive and gives false; damage is reported
            // by exceptions.
            return false;
        }
        // Only an empty stream may end without the zero block that closes
        // an archive: anywhere else the archive was cut.
        if (got == 0 && block_at == 0) return false;
        if (got < kTarBlock) raise_truncated(block_at);
        int64_t stored;
        if (!parse_octal(h.bytes + TTarHeader::off_chksum, TTarHeader::len_chksum, stored))
            throw ETarError(kHeaderError);
        if (stored != header_checksum(h))
            throw ETarError(base::format("TAR header error: checksum mismatch at offset %d", {block_at}));
        grow(kTarBlock, Fheader_start);
        const char flag = static_cast<char>(h.bytes[TTarHeader::off_typeflag]);
        const ETarFileType t = tar_flag_type(flag);
        if (t == tarfiletype_gnu_longlink || t == tarfiletype_gnu_longname || t == tarfiletype_pax_extended ||
            t == tarfiletype_pax_global) {
            const bool pax = t == tarfiletype_pax_extended || t == tarfiletype_pax_global;
            const int64_t len = read_tar_number(h.bytes + TTarHeader::off_size, TTarHeader::len_size);
            // Checked before the buffer is allocated, so a damaged length cannot ask for huge
            // memory.
            if (len < 0 || len > (pax ? kTarMaxPaxData : kTarMaxLongName))
                throw ETarError(base::format(pax ? "TAR header error: pax data of %d bytes at offset %d"
                                                 : "TAR header error: long name record of %d bytes at offset %d",
                                             {len, block_at}));
            const int64_t padded = round_block(len);
            grow(padded, Fheader_start);
            std::string text(static_cast<size_t>(padded), '\0');
            // Reads the padding too, which leaves the stream on a block boundary for the next
            // header; the resize below then cuts the text to its real length.
            if (read_full(*src, text.data(), padded) != padded) raise_truncated(block_at + kTarBlock);
            text.resize(static_cast<size_t>(len));
            if (pax) {
                for (auto& [key, value] : parse_pax_records(text, block_at)) {
                    if (t == tarfiletype_pax_global) {
                        if (value.empty())
                            globals.erase(key);
                        else
                            globals[key] = std::move(value);
                    } else {
                        own[key] = std::move(value);
                    }
                }
                // A global header stands alone; an extended one needs its entry.
                pending = pending || t == tarfiletype_pax_extended;
                continue;
            }
            // GNU writers count a closing NUL in the record's length, so the name ends at the
            // first NUL.
            if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
            if (t == tarfiletype_gnu_longlink) {
                Flink_name = text;
                have_long_link = true;
            } else {
                Farchive_path = text;
                have_long_name = true;
            }
            pending = true;
            continue;
        }
        // Only the types of the flags '0' to '7' describe an entry here; the extension types that
        // are understood were handled above.
        if (!(t >= tarfiletype_regular && t <= tarfiletype_contfile)) {
            static const char hex[] = "0123456789abcdef";
            const auto code = static_cast<uint8_t>(flag);
            const std::string shown =
                code >= 0x20 && code < 0x7F ? std::string(1, flag) : std::string{'\\', 'x', hex[code >> 4], hex[code & 15]};
            throw ETarError(base::format("TAR header error: entry type \"%s\" not supported at offset %d",
                                         {shown, block_at}));
        }
        // A copy, so that this entry's own records do not change the globals. With a global "uid"
        // of 5 and an own empty "uid", the key disappears for this entry and the header's uid
        // counts, while the next entry sees 5 again.
        std::map<std::string, std::string> pax = globals;
        for (auto& [key, value] : own) {
            if (value.empty())
                pax.erase(key);
            else
                pax[key] = value;
        }
        take_header(h, t, pax, have_long_name, have_long_link, block_at);
        Fvalid = true;
        // A path that is already listed gives index -1, yet the entry was read and the answer is
        // true. The stream now stands at the first byte of its data.
        if (dict) Findex = dict->Add(shared_from_this());
        return true;
    }
}

// Used for the pax header and for the entry's own header, so both show the same owner, mode and
// time. Name, size and type are left to the caller, and finalize_header has to follow.
void TTarBallItem::fill_header(TTarHeader& h) {
    write_tar_number(h.bytes + TTarHeader::off_mode, TTarHeader::len_mode, Fmode);
    write_tar_number(h.bytes + TTarHeader::off_uid, TTarHeader::len_uid, Fuid);
    write_tar_number(h.bytes + TTarHeader::off_gid, TTarHeader::len_gid, Fgid);
    write_tar_text(h.bytes + TTarHeader::off_uname, TTarHeader::len_uname, Fuser_name, 31);
    write_tar_text(h.bytes + TTarHeader::off_gname, TTarHeader::len_gname, Fgroup_name, 31);
    write_tar_number(h.bytes + TTarHeader::off_mtime, TTarHeader::len_mtime,
                     static_cast<int64_t>(local_datetime_to_unix(Fmtime)));
}

int64_t TTarBallItem::WritePax(base::Stream& dst) {
    const std::string pax = build_pax_data();
    if (pax.empty()) return 0;
    TTarHeader h;
    set_header_format(h, tar_pax);
    std::string p = Farchive_path;
    if (is_directory()) while (!p.empty() && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // The extension header gets a name of its own in a "PaxHeader" folder beside the entry: "a/b/"
    // becomes "a/PaxHeader/b". It must fit the ustar name fields too.
    const std::string name = slash == std::string::npos ? "PaxHeader/" + p
                                                        : p.substr(0, slash + 1) + "PaxHeader/" + p.substr(slash + 1);
    set_header_name(h, name);
    fill_header(h);
    write_tar_number(h.bytes + TTarHeader::off_size, TTarHeader::len_size, static_cast<int64_t>(pax.size()));
    h.bytes[TTarHeader::off_typeflag] = 'x';
    finalize_header(h);
    base::write_exact(dst, h.bytes, kTarBlock);
    base::write_block(dst, pax.data(), static_cast<int64_t>(pax.size()));
    base::write_padding(dst, kTarBlock);
    // The same sum compute_header_len adds for the records; 0, returned above, tells the caller
    // that no pax header was written.
    return kTarBlock + round_block(static_cast<int64_t>(pax.size()));
}

int64_t TTarBallItem::WriteToStream(base::Stream& dst, const base::TCopyProgressCallback& progress) {
    // Headers start on a block boundary, so the position is rounded up, and it is remembered as
    // the entry's place in the new archive.
    Fheader_start = round_block(std::max<int64_t>(dst.position(), 0));
    dst.seek(Fheader_start, base::SeekOrigin::Begin);
    int64_t n = WritePax(dst);
    TTarHeader h;
    // GNU readers ignore the prefix field under the GNU magic: a path that
    // needs the prefix goes out under the ustar magic.
    set_header_format(h, (n > 0 || Farchive_path.size() >= 100) ? tar_ustar : tar_gnu);
    if (n == 0 && Farchive_path.size() >= 254) throw ETarError("Todo: Write GNU Extended headers for long file name");
    if (n == 0 && Flink_name.size() >= 99) throw ETarError("Todo: Write GNU Extended headers for long link name");
    set_header_name(h, Farchive_path);
    fill_header(h);
    write_tar_number(h.bytes + TTarHeader::off_size, TTarHeader::len_size, is_directory() ? 0 : Fsize);
    h.bytes[TTarHeader::off_typeflag] = static_cast<uint8_t>(tar_type_flag(Ftype));
    write_tar_text(h.bytes + TTarHeader::off_linkname, TTarHeader::len_linkname, Flink_name, 99);
    finalize_header(h);
    if (dst.write(h.bytes, kTarBlock) < kTarBlock) return n;
    n += kTarBlock;
    if (is_directory() || Fsize == 0) return n;
    std::unique_ptr<base::Stream> source;
    if (!Fdata.empty()) {
        source = std::make_unique<base::TMemoryStream>(Fdata);
    } else if (!fs::open_file_read(FLocal_path, source, 2, false)) {
        // The header is already out at this point, so n is at least one block and the negative
        // result cannot be mistaken for success; its amount is what was written.
        return -n;
    }
    // Exactly the size the header announced: a file that grew since it was
    // listed must not spill into the next header.
    const int64_t copied = tar_copy(dst, *source, Fsize, kCopyPiece, progress);
    source.reset();
    n += copied;
    n += base::write_padding(dst, kTarBlock);
    return n;
}

int32_t TTarBallItem::list_in(std::shared_ptr<ITarballDict> aDict) {
    FDict = aDict;
    // Without a dictionary the entry is merely detached and its index is -1, as it is for a path
    // already listed.
    Findex = aDict ? aDict->Add(shared_from_this()) : -1;
    return Findex;
}

int64_t tar_copy(base::Stream& target, base::Stream& source, int64_t count, int64_t piece,
                 const base::TCopyProgressCallback& progress, bool* aborted) {
    if (aborted) *aborted = false;
    // Nothing to copy means no progress call either.
    if (count <= 0) return 0;
    // piece must be above 0: an empty buffer would make every read ask for 0 bytes, and the loop
    // would never end.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(count, piece)));
    int64_t copied = 0;
    while (copied < count) {
        if (progress) {
            try {
                // Called before each piece with the bytes copied so far: 10 MiB in pieces of 4 MiB
                // give calls at 0, 4 and 8 MiB. EAbort from it stops the copy and returns that
                // count; other exceptions pass through.
                progress(source, target, copied, count);
            } catch (const base::EAbort&) {
                if (aborted) *aborted = true;
                return copied;
            }
        }
        const int64_t want = std::min<int64_t>(count - copied, static_cast<int64_t>(buf.size()));
        const int64_t got = read_full(source, buf.data(), want);
        if (got > 0) {
            target.write_buffer(buf.data(), got);
            copied += got;
        }
        // A short read means the source ended or failed. The copy stops there, so the caller has
        // to compare the result with count.
        if (got < want) break;
    }
    return copied;
}

// ---- dictionary -------------------------------------------------------------

std::shared_ptr<ITarballDict> new_tarball_dict() { return std::make_shared<TTarBallDict>(); }

int64_t TTarBallDict::total_size() {
    // A negative total means "unknown" and is summed up anew, so many changes to entries cost one
    // recount at the next question.
    if (Ftotal_size < 0) {
        Ftotal_size = 0;
        for (const auto& e : FList) Ftotal_size += e->total_length();
    }
    // The 1024 bytes are the two zero blocks that close an archive. They are added outside the
    // cached sum, which Add keeps extending.
    return Ftotal_size + 1024;
}

int32_t TTarBallDict::Add(ITarballFilePtr aFile) {
    if (!aFile) return -1;
    const std::string key = aFile->archive_path_utf8();
    // The first entry of a path wins: a second one is neither listed nor counted. The key is the
    // path at the time of adding.
    if (!FDict.emplace(key, aFile).second) return -1;
    FList.push_back(aFile);
    Fdata_size += aFile->size();
    // An unknown total stays unknown; adding to the -1 would make a wrong sum look valid.
    if (Ftotal_size >= 0) Ftotal_size += aFile->total_length();
    return static_cast<int32_t>(FList.size()) - 1;
}

bool TTarBallDict::Find(const std::string& name, ITarballFilePtr& aFile) {
    auto it = FDict.find(name);
    if (it == FDict.end()) {
        // Cleared on a miss, so the caller does not go on with an entry from an earlier search.
        aFile.reset();
        return false;
    }
    aFile = it->second;
    return true;
}

void TTarBallDict::Clear() {
    // The global records belong to the archive just dropped and must not reach the entries of the
    // next one.
    Fpax_globals.clear();
    FDict.clear();
    FList.clear();
    Fdata_size = 0;
    Ftotal_size = 0;
}

void TTarBallDict::mark_dirty_size(ITarballFile* item) {
    // By identity: a renamed entry is still the one listed.
    for (const auto& e : FList)
        if (e.get() == item) {
            // Only a listed entry is part of the sum, so one that was refused as a duplicate
            // changes nothing here.
            Ftotal_size = -1;
            return;
        }
}

}  // namespace orvid::update
