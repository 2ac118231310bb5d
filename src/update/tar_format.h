// src/update/tar_format.h
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/exception.h"
#include "base/path_basics.h"
#include "base/stream.h"
#include "base/stream_helper.h"

// The tar format as the packs use it: 512-byte ustar/GNU header blocks with
// octal or base-256 numbers, GNU long-name ("L") and long-link ("K") records
// and pax extended ("x") and global ("g") headers on reading, pax extended
// data on writing, one entry object per member and the dictionary of one
// archive's entries.
//
// Nothing here locks: an entry, its dictionary and the archive stream are used
// by one thread at a time. Header fields read from an archive are never
// trusted: numbers that do not parse raise ETarError "TAR header error", the
// length of a long-name, long-link or pax record is capped before anything
// is allocated for it, and so is the whole chain of headers in front of one
// entry. What the reader does not understand (an entry type it does not
// know, a pax record it cannot parse, sparse data) raises ETarError: an
// archive is never cut short quietly.
namespace orvid::update {

// Malformed archives: "TAR header error" for a field that does not parse, and
// the texts of checksum mismatches, truncated archives and refused entries.
using base::Exception;
ORVID_EXCEPTION(ETarError, Exception);
using base::EPathTooLongException;

enum ETarFileType : uint8_t {
    tarfiletype_unknown,
    tarfiletype_regular,
    tarfiletype_hardlink,
    tarfiletype_symlink,
    tarfiletype_chardevice,
    tarfiletype_blockdevice,
    tarfiletype_directory,
    tarfiletype_pipe,
    tarfiletype_contfile,
    tarfiletype_gnu_dumpdir,
    tarfiletype_gnu_longlink,
    tarfiletype_gnu_longname,
    tarfiletype_gnu_multivol,
    tarfiletype_gnu_sparse,
    tarfiletype_gnu_volhdr,
    tarfiletype_pax_extended,
    tarfiletype_pax_global,
    tarfiletype_sol_extended,
};

enum EtarFormat : uint8_t { tar_auto, tar_ustar, tar_gnu, tar_pax };

inline constexpr int kTarBlock = 512;
// Longest GNU long-name or long-link text accepted from an archive.
inline constexpr int64_t kTarMaxLongName = 65536;
// Largest pax extended or global data block accepted from an archive.
inline constexpr int64_t kTarMaxPaxData = 1 << 20;
// Most bytes of headers (blocks and record data) in front of one entry.
inline constexpr int64_t kTarMaxHeaderChain = 2 << 20;

// One header block. Field offsets and widths are those of the ustar layout.
struct TTarHeader {
    uint8_t bytes[kTarBlock] = {};

    static constexpr int off_name = 0, len_name = 100;
    static constexpr int off_mode = 100, len_mode = 8;
    static constexpr int off_uid = 108, len_uid = 8;
    static constexpr int off_gid = 116, len_gid = 8;
    static constexpr int off_size = 124, len_size = 12;
    static constexpr int off_mtime = 136, len_mtime = 12;
    static constexpr int off_chksum = 148, len_chksum = 8;
    static constexpr int off_typeflag = 156;
    static constexpr int off_linkname = 157, len_linkname = 100;
    static constexpr int off_magic = 257, len_magic = 6;
    static constexpr int off_version = 263, len_version = 2;
    static constexpr int off_uname = 265, len_uname = 32;
    static constexpr int off_gname = 297, len_gname = 32;
    static constexpr int off_prefix = 345, len_prefix = 155;

    void clear();
    bool is_zero() const;
};

// The typeflag character of a type and back ("0" and NUL are regular;
// unknown characters give tarfiletype_unknown, which is written as NUL).
char tar_type_flag(ETarFileType type);
ETarFileType tar_flag_type(char flag);

// Octal text of a field: trailing NUL and space bytes skipped, every byte
// before them must be "0".."7"; NUL/space only gives 0. False when not octal
// or beyond 63 bits.
bool parse_octal(const uint8_t* field, int width, int64_t& value);
// A numeric field by its first byte: NUL 0, an octal digit octal, 0x80/0xFF
// base-256 (big-endian two's complement in the remaining bytes). Raises
// ETarError "TAR header error" for anything else.
int64_t read_tar_number(const uint8_t* field, int width);
// Octal (width-1 digits and a NUL) when it fits, else base-256.
void write_tar_number(uint8_t* field, int width, int64_t value);
// A text field up to its first NUL or its full width.
std::string read_tar_text(const uint8_t* field, int width);
// Copies at most max_bytes bytes of text; the rest of the field stays zero.
void write_tar_text(uint8_t* field, int width, std::string_view text, int max_bytes);

// The unsigned sum of the block with the chksum field counted as spaces.
uint32_t header_checksum(const TTarHeader& h);
// Writes the magic for the format (pax also sets typeflag "x").
void set_header_format(TTarHeader& h, EtarFormat format);
// Writes the magic when it is still empty (ustar for pax types, GNU for the
// rest), then the checksum as six octal digits, NUL and NUL.
void finalize_header(TTarHeader& h);
// name and prefix from a UTF-8 path; EPathTooLongException "Path too long for
// TAR ustar encoding" when it cannot be split.
void set_header_name(TTarHeader& h, std::string_view path);
// prefix "/" name, or name alone when prefix is empty.
std::string header_path(const TTarHeader& h);

// One pax record: "<len> <key>=<value>\n" where len counts the whole record.
std::string pax_record(std::string_view key, std::string_view value);
// The records of a pax data block in order; trailing NUL bytes are allowed.
// Raises ETarError for a record whose length, blank, "=" or line feed is
// not where it must be (offset: the block's offset, for the message).
std::vector<std::pair<std::string, std::string>> parse_pax_records(std::string_view data, int64_t offset);

class ITarballDict;

// One member of an archive.
class ITarballFile {
public:
    virtual ~ITarballFile() = default;
    virtual int32_t index() = 0;
    virtual uint32_t gid() = 0;
    virtual std::string link_name() = 0;
    virtual uint32_t mode() = 0;
    virtual double mtime() = 0;
    virtual std::string archive_path() = 0;
    virtual std::string archive_path_utf8() = 0;
    virtual std::string entry_name() = 0;
    virtual std::string entry_name_utf8() = 0;
    virtual int64_t size() = 0;
    virtual int64_t header_start() = 0;
    virtual int64_t data_start() = 0;
    virtual int64_t header_len() = 0;
    virtual int64_t total_length() = 0;
    virtual int64_t next_start() = 0;
    virtual ETarFileType type() = 0;
    virtual uint32_t uid() = 0;
    virtual bool valid() = 0;
    virtual bool is_root() = 0;
    virtual bool is_directory() = 0;
    virtual base::TBytes data() = 0;
    virtual void set_data(const base::TBytes& value) = 0;
    virtual std::string local_path() = 0;
    virtual void set_local_path(const std::string& value) = 0;
    // The extra pax keys; each change marks the entry for a new header length.
    virtual const std::map<std::string, std::string>& metadata() = 0;
    virtual void set_metadata(const std::string& key, const std::string& value) = 0;
    virtual bool remove_metadata(const std::string& key) = 0;
    virtual void clear() = 0;
    // A read-only window on tar_stream from data_start over size bytes that
    // does not own the stream. It does not trust the stream's size (a
    // compressed stream may only guess it): reading stops at the window's end
    // or where the stream ends.
    virtual std::unique_ptr<base::Stream> CreateReadStream(base::Stream& tar_stream) = 0;
    // Reads the entry's headers at header_start (or the next block boundary of
    // the stream when header_start is negative): GNU long-name and long-link
    // records, pax "x" records for this entry and pax "g" records, which the
    // dictionary keeps for every later entry, then the entry's own header.
    // pax "path", "linkpath", "size", "mtime", "atime", "ctime", "uid",
    // "gid", "uname" and "gname" replace the header's fields; other keys go
    // to metadata. False at the end of the archive: no block left or an
    // all-zero block. Raises ETarError for unparsable fields or records, a
    // checksum mismatch, a block cut short, an entry type it does not know,
    // sparse data, an extension header without its entry, or a chain of
    // headers longer than kTarMaxHeaderChain.
    virtual bool ReadHeaderFromStream(base::Stream* src) = 0;
    // Writes headers, data and padding; the bytes written, or minus the bytes
    // written when the data file does not open.
    virtual int64_t WriteToStream(base::Stream& dst, const base::TCopyProgressCallback& progress) = 0;
    virtual void set_executable_mode() = 0;
    // Set by the writers of this code base.
    virtual void set_archive_path(const std::string& value) = 0;
    virtual void set_type(ETarFileType value) = 0;
    virtual void set_link_name(const std::string& value) = 0;
    virtual void set_mode(uint32_t value) = 0;
    virtual void set_mtime(double value) = 0;
    virtual EtarFormat tar_format() = 0;
};

using ITarballFilePtr = std::shared_ptr<ITarballFile>;

// The entries of one archive by archive path, in the order added.
class ITarballDict {
public:
    virtual ~ITarballDict() = default;
    virtual int32_t count() = 0;
    virtual std::vector<ITarballFilePtr> items() = 0;
    // Sum of the entries' total lengths plus the two closing zero blocks.
    virtual int64_t total_size() = 0;
    virtual int64_t data_size() = 0;
    // The new entry's index, or -1 (nothing changed) for a path already listed.
    virtual int32_t Add(ITarballFilePtr aFile) = 0;
    virtual bool Find(const std::string& name, ITarballFilePtr& aFile) = 0;
    virtual void Clear() = 0;
    virtual void mark_dirty_size(ITarballFile* item) = 0;
    // The pax "g" records read so far (key to value); they apply to every
    // later entry of the archive. Clear empties them.
    virtual std::map<std::string, std::string>& pax_globals() = 0;
};

std::shared_ptr<ITarballDict> new_tarball_dict();

// What a writer hands to the entries it builds.
struct TTarWriterDefaults {
    std::string base_path;
    uint32_t uid = 1000;
    uint32_t gid = 1000;
    uint32_t mode = 0777;
    std::string user_name;
    std::string group_name;
    EtarFormat format = tar_auto;
};

class TTarBallItem : public ITarballFile, public std::enable_shared_from_this<TTarBallItem> {
public:
    TTarBallItem() = default;
    // An entry to be read at aheader_pos (-1: where the stream stands).
    static std::shared_ptr<TTarBallItem> CreateFromReader(std::shared_ptr<ITarballDict> aDict, int64_t aheader_pos);
    // An entry holding bytes; listed in aDict when given.
    static std::shared_ptr<TTarBallItem> CreateFromData(const base::TBytes& Data, const std::string& aarchive_name,
                                                        std::shared_ptr<ITarballDict> aDict,
                                                        const TTarWriterDefaults* aWriter);
    // An entry describing a file or folder on disk; listed when valid.
    static std::shared_ptr<TTarBallItem> CreateFromFile(const std::string& FilePath,
                                                        std::shared_ptr<ITarballDict> aDict,
                                                        const TTarWriterDefaults* aWriter);

    int32_t index() override { return Findex; }
    uint32_t gid() override { return Fgid; }
    std::string link_name() override { return Flink_name; }
    uint32_t mode() override { return Fmode; }
    double mtime() override { return Fmtime; }
    std::string archive_path() override { return Farchive_path; }
    std::string archive_path_utf8() override { return Farchive_path; }
    std::string entry_name() override;
    std::string entry_name_utf8() override { return entry_name(); }
    int64_t size() override { return Fsize; }
    int64_t header_start() override { return Fheader_start; }
    int64_t data_start() override { return Fheader_start + header_len(); }
    int64_t header_len() override;
    int64_t total_length() override;
    int64_t next_start() override { return Fheader_start + total_length(); }
    ETarFileType type() override { return Ftype; }
    uint32_t uid() override { return Fuid; }
    bool valid() override { return Fvalid; }
    bool is_root() override { return Findex < 0; }
    bool is_directory() override { return Ftype == tarfiletype_directory; }
    base::TBytes data() override { return Fdata; }
    void set_data(const base::TBytes& value) override;
    std::string local_path() override { return FLocal_path; }
    void set_local_path(const std::string& value) override;
    const std::map<std::string, std::string>& metadata() override { return FMetadata; }
    void set_metadata(const std::string& key, const std::string& value) override;
    bool remove_metadata(const std::string& key) override;
    void clear() override;
    std::unique_ptr<base::Stream> CreateReadStream(base::Stream& tar_stream) override;
    bool ReadHeaderFromStream(base::Stream* src) override;
    int64_t WriteToStream(base::Stream& dst, const base::TCopyProgressCallback& progress) override;
    void set_executable_mode() override { Fmode = 0755; }
    void set_archive_path(const std::string& value) override;
    void set_type(ETarFileType value) override;
    void set_link_name(const std::string& value) override;
    void set_mode(uint32_t value) override { Fmode = value; }
    void set_mtime(double value) override;
    EtarFormat tar_format() override { return Ftar_format; }

    void set_uid(uint32_t v) { Fuid = v; mark_dirty(); }
    void set_gid(uint32_t v) { Fgid = v; mark_dirty(); }
    void set_user_name(const std::string& v) { Fuser_name = v; mark_dirty(); }
    void set_group_name(const std::string& v) { Fgroup_name = v; mark_dirty(); }
    void set_size(int64_t v) { Fsize = v; mark_dirty(); }
    void set_ctime(double v) { Fctime = v; mark_dirty(); }
    void set_atime(double v) { Fatime = v; mark_dirty(); }
    double ctime() const { return Fctime; }
    double atime() const { return Fatime; }
    std::string user_name() const { return Fuser_name; }
    // Lists the entry in aDict (its index is the result of Add).
    int32_t list_in(std::shared_ptr<ITarballDict> aDict);
    std::string group_name() const { return Fgroup_name; }

    // The pax records this entry needs (empty when it needs none).
    std::string build_pax_data();
    int64_t compute_header_len();
    // The pax header and its data; 0 when none is needed.
    int64_t WritePax(base::Stream& dst);

private:
    void mark_dirty();
    void add_to_dict();
    void fill_header(TTarHeader& h);
    // Fills the fields from the entry's header block and the pax records in
    // force (globals overridden by this entry's own).
    void take_header(const TTarHeader& h, ETarFileType t, const std::map<std::string, std::string>& pax,
                     bool have_long_name, bool have_long_link, int64_t block_at);

    int32_t Findex = -1;
    std::weak_ptr<ITarballDict> FDict;
    int64_t Fheader_start = -1;
    int64_t Fheaders_size = 0;
    std::string FLocal_path;
    base::TBytes Fdata;
    bool Fvalid = false;
    std::string Farchive_path;
    uint32_t Fmode = 0;
    uint32_t Fuid = 0;
    uint32_t Fgid = 0;
    std::string Fuser_name;
    std::string Fgroup_name;
    int64_t Fsize = 0;
    double Fmtime = 0;
    double Fctime = 0;
    double Fatime = 0;
    ETarFileType Ftype = tarfiletype_regular;
    EtarFormat Ftar_format = tar_auto;
    std::string Flink_name;
    std::map<std::string, std::string> FMetadata;
    bool Fdirty = true;
};

class TTarBallDict : public ITarballDict {
public:
    int32_t count() override { return static_cast<int32_t>(FList.size()); }
    std::vector<ITarballFilePtr> items() override { return FList; }
    int64_t total_size() override;
    int64_t data_size() override { return Fdata_size; }
    int32_t Add(ITarballFilePtr aFile) override;
    bool Find(const std::string& name, ITarballFilePtr& aFile) override;
    void Clear() override;
    void mark_dirty_size(ITarballFile* item) override;
    std::map<std::string, std::string>& pax_globals() override { return Fpax_globals; }

private:
    std::map<std::string, std::string> Fpax_globals;
    std::unordered_map<std::string, ITarballFilePtr> FDict;
    std::vector<ITarballFilePtr> FList;
    int64_t Fdata_size = 0;
    int64_t Ftotal_size = 0;
};

// Copies count bytes from source to target in pieces of piece bytes, calling
// progress before each piece. Stops early, without raising, where the source
// ends or fails; an EAbort from progress ends the copy and sets *aborted.
// Write failures raise. Returns the bytes copied.
int64_t tar_copy(base::Stream& target, base::Stream& source, int64_t count, int64_t piece,
                 const base::TCopyProgressCallback& progress, bool* aborted = nullptr);

// Seconds since 1970 UTC and local date-times (0 stays 0).
double unix_to_local_datetime(int64_t seconds);
double unix_to_local_datetime(double seconds);
double local_datetime_to_unix(double local);

}  // namespace orvid::update
