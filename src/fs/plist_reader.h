// src/fs/plist_reader.h
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace orvid::base {
class Stream;
}

namespace orvid::fs {

// Reader of binary property lists ("bplist00"): the Info.plist of an
// application bundle is read with it. Every object of a file is loaded into a
// typed object; arrays and dictionaries are linked to their members; lookups go
// by key. Nothing is written.
//
// The input is outside data: every count, offset and size is checked against
// the data before anything is allocated or indexed, arithmetic on them is
// checked, containers may nest at most kMaxPlistNesting levels, a container
// that reaches itself through its members is refused, and so is a file whose
// linking work or text forms would exceed kMaxPlistExpansion units (members
// shared many times over: one unit per reference, about one per text byte). Malformed objects raise EBinaryPlistError with
// a fixed English message; a file that is too short, has another magic or an
// offset table that does not fit gives false.
//
// A loaded reader is read-only and may be read from several threads; loading
// is not thread-safe against readers of the same object.

class EBinaryPlistError : public base::Exception {
public:
    using base::Exception::Exception;
};

inline constexpr int kMaxPlistNesting = 256;
inline constexpr std::uint64_t kMaxPlistExpansion = 16ull << 20;

enum class ECFObjectType : std::uint8_t {
    cfot_null,
    cfot_bool,
    cfot_fill,
    cfot_int,
    cfot_real,
    cfot_date,
    cfot_data,
    cfot_astr,
    cfot_ustr,
    cfot_uid,
    cfot_array,
    cfot_set,
    cfot_dict,
    cfot_unused,
};

// Kind of an object from its marker byte.
ECFObjectType cf_object_type(std::uint8_t marker);

// The last 26 bytes of the file.
struct TCfBinaryPlistTrailer {
    std::uint8_t byte_size_of_offset_ints = 0;
    std::uint8_t byte_size_of_object_refs = 0;
    std::int64_t number_of_objects = 0;
    std::int64_t top_level_object_index = 0;
    std::int64_t offset_table_offset = 0;
};

// An integer object: its marker and its big-endian bytes.
struct TCFIntRecord {
    std::uint8_t object = 0;
    std::vector<std::uint8_t> data;

    // 1 shifted left by the marker's low nibble.
    std::uint32_t byte_size() const { return 1u << (object & 0x0F); }
    bool is_valid() const { return (object >> 4) == 1; }

    // The number formed by the last N bytes of data (0 for no bytes); with
    // size_check an integer longer than N bytes raises.
    std::uint8_t as_byte(bool size_check) const;
    std::int16_t as_smallint(bool size_check) const;
    std::uint16_t as_word(bool size_check) const;
    std::int32_t as_integer(bool size_check) const;
    std::uint32_t as_cardinal(bool size_check) const;
    std::int64_t as_int64(bool size_check) const;
    std::uint64_t as_uint64(bool size_check) const;
};

class ICFPList;

// One object record: marker, extended count (when the marker's low nibble is
// 15 and the type carries a count), bytes, and the reference size of the file.
// The bytes stay in the loaded file's buffer, shared by every record, so that
// objects overlapping in the file cost no copies.
struct TCFBinaryRecord {
    std::uint8_t object = 0;
    TCFIntRecord count_rec;
    bool has_count_rec = false;
    std::uint8_t ref_bytesize = 0;

    // Reads the record whose marker sits at `offset` of `buffer`.
    void load(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::uint64_t offset, std::uint8_t ref_size);
    // The object's bytes after the marker and the count.
    std::span<const std::uint8_t> data() const;

    ECFObjectType object_type() const { return cf_object_type(object); }
    std::uint64_t count() const;
    bool is_null() const { return object_type() == ECFObjectType::cfot_null; }
    bool is_bool() const { return object_type() == ECFObjectType::cfot_bool; }
    bool is_fill() const { return object_type() == ECFObjectType::cfot_fill; }
    bool is_int() const { return object_type() == ECFObjectType::cfot_int; }
    bool is_real() const { return object_type() == ECFObjectType::cfot_real; }
    bool is_date() const { return object_type() == ECFObjectType::cfot_date; }
    bool is_data() const { return object_type() == ECFObjectType::cfot_data; }
    bool is_ascii_string() const { return object_type() == ECFObjectType::cfot_astr; }
    bool is_unicode_string() const { return object_type() == ECFObjectType::cfot_ustr; }
    bool is_string() const { return is_ascii_string() || is_unicode_string(); }
    bool is_uid() const { return object_type() == ECFObjectType::cfot_uid; }
    bool is_array() const { return object_type() == ECFObjectType::cfot_array; }
    bool is_set() const { return object_type() == ECFObjectType::cfot_set; }
    bool is_dict() const { return object_type() == ECFObjectType::cfot_dict; }

    // References of an array or set, and of a dictionary (all keys, then all
    // values).
    std::vector<std::uint64_t> get_objref() const;
    std::vector<std::uint64_t> get_dictref() const;

    std::uint64_t as_uint64() const;
    double as_double() const;
    // Days since 1899-12-30 (UTC).
    double as_date() const;
    std::array<std::uint8_t, 16> as_guid() const;
    // Text form; members of arrays and sets are resolved through `list` when
    // given, else shown as "ref:N".
    std::string as_string(const ICFPList* list) const;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
    std::uint64_t data_offset_ = 0;
    std::uint64_t data_size_ = 0;
    std::uint64_t count_ = 0;
};

class ICFObject {
public:
    virtual ~ICFObject() = default;
    virtual void DoPlistLoaded(ICFPList* list) = 0;
    virtual ECFObjectType object_type() const = 0;
    virtual std::uint64_t count() const = 0;
    virtual std::span<const std::uint8_t> raw_data() const = 0;
    virtual std::uint64_t ref_id() const = 0;
    virtual bool is_null() const = 0;
    virtual bool is_bool() const = 0;
    virtual bool is_fill() const = 0;
    virtual bool is_int() const = 0;
    virtual bool is_real() const = 0;
    virtual bool is_date() const = 0;
    virtual bool is_data() const = 0;
    virtual bool is_ascii_string() const = 0;
    virtual bool is_unicode_string() const = 0;
    virtual bool is_string() const = 0;
    virtual bool is_uid() const = 0;
    virtual bool is_array() const = 0;
    virtual bool is_set() const = 0;
    virtual bool is_dict() const = 0;
    virtual std::string as_string() const = 0;
};
using ICFObjectPtr = std::shared_ptr<ICFObject>;

class ICFBool : public virtual ICFObject {
public:
    virtual bool value() const = 0;
};
class ICFInt : public virtual ICFObject {
public:
    virtual std::uint64_t value() const = 0;
    virtual std::uint32_t byte_size() const = 0;
};
class ICFReal : public virtual ICFObject {
public:
    virtual double value() const = 0;
    virtual std::uint32_t byte_size() const = 0;
};
class ICFDate : public virtual ICFObject {
public:
    // Days since 1899-12-30 (UTC).
    virtual double value() const = 0;
};
class ICFData : public virtual ICFObject {
public:
    virtual std::vector<std::uint8_t> value() const = 0;
};
class ICFString : public virtual ICFObject {
public:
    virtual std::string value() const = 0;
};
class ICFuid : public virtual ICFObject {
public:
    virtual std::array<std::uint8_t, 16> value() const = 0;
};
class ICFArray : public virtual ICFObject {
public:
    // Members in order; nullptr for a reference outside the object table.
    virtual std::vector<ICFObjectPtr> value() const = 0;
};
class ICFDict : public virtual ICFObject {
public:
    virtual std::vector<std::string> keys() const = 0;
    virtual std::vector<ICFObjectPtr> values() const = 0;
    virtual std::vector<std::pair<std::string, ICFObjectPtr>> content() const = 0;
    // nullptr when absent.
    virtual ICFObjectPtr value(const std::string& key) const = 0;
    virtual bool TryGetValue(const std::string& key, ICFObjectPtr& value) const = 0;
};

class ICFPList {
public:
    virtual ~ICFPList() = default;
    virtual const std::vector<ICFObjectPtr>& objects() const = 0;
    // The first dictionary of the object table, nullptr when none.
    virtual std::shared_ptr<ICFDict> dict() const = 0;
    // Loads from a block of bytes.
    virtual bool LoadFromBytes(const std::uint8_t* data, std::size_t size) = 0;
    // Loads the whole stream, from its start.
    virtual bool LoadFromStream(base::Stream& S) = 0;
    virtual bool LoadFromFile(const std::string& filename) = 0;
    // The first dictionary, in object order, holding the key gives its value's
    // text form.
    virtual bool GetDictValue(const std::string& key, std::string& value) const = 0;
    virtual bool GetObjectByRef(std::uint64_t ref, ICFObjectPtr& obj) const = 0;
};

std::shared_ptr<ICFPList> new_binary_plist();

}  // namespace orvid::fs
