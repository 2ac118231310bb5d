// src/crypto/rtti_storage.h
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "base/tvalue.h"
#include "base/type_info.h"

namespace orvid::crypto {

// The binary record store: writes a record, or a dynamic array of records,
// by walking its type descriptor field by field ("RECH" format), and reads it
// back tolerating layout differences as far as the format allows (fields
// matched by name or position, shorter or longer stored values, UTF-8 or
// UTF-16 texts). No per-type code is written by hand.
//
// One call works on one stream and one value; descriptors are read-only, so
// different calls may run on different threads.
//
// Saving builds the whole value in memory first and then writes it with one
// checked write, so a pipe can carry it and a failed save writes nothing.
// Loading reads the data block (checked against what the stream holds, and
// against its MD5 digest when one was stored) before it parses it; every
// stored length and count is checked against the bytes left in its block
// before anything is allocated or written.

using BaseException = base::Exception;
ORVID_EXCEPTION(ERecordSaverError, BaseException);
ORVID_EXCEPTION(ERecordLoaderError, BaseException);

// Flags of save_record / load_record.
enum : uint8_t {
    rs_utf8 = 1,    // texts stored as UTF-8 (else UTF-16)
    rs_names = 2,   // names mode: type and field names stored, fields matched by name
    rs_strict = 4,  // loading: field count, sizes, names and block ends must match
    rs_digest = 8,  // an MD5 digest of the data block follows the header
};

// A field storage of the caller's own, asked before the built-in kinds. The
// first and fifth operations are never called by the store.
class ICustomTypeStorage {
public:
    virtual ~ICustomTypeStorage() = default;
    virtual void reserved_first() {}
    virtual bool handles(const base::FieldInfo& field) = 0;
    virtual void save(base::Stream& s, const base::TValue& field_value, const void* record,
                      const base::TypeInfo& record_type, const base::FieldInfo& field, bool utf8) = 0;
    // `holder` is an empty value: the storage decides what to do with it.
    virtual void load(base::Stream& s, base::TValue& holder, void* record, const base::TypeInfo& record_type,
                      const base::FieldInfo& field) = 0;
    virtual void reserved_fifth() {}
};
using TCustomStorages = std::vector<std::shared_ptr<ICustomTypeStorage>>;

// Writes one saved value at the stream's position; nothing for null data.
// ERecordSaverError for a type the store cannot write; the stream's write
// errors when the stream refuses the bytes.
void save_record(const void* data, const base::TypeInfo* type, base::Stream& s, uint8_t flags,
                 const TCustomStorages& storages = {});
// Reads one saved value into the variable at data. Null data, a null type or
// a type that is neither a record nor a dynamic array of records: nothing is
// read. ERecordLoaderError for data that does not fit; fields read before an
// error keep their new values.
void load_record(void* data, const base::TypeInfo* type, base::Stream& s, uint8_t flags,
                 const TCustomStorages& storages = {});

template <typename T>
void save_record(const T& value, base::Stream& s, uint8_t flags, const TCustomStorages& storages = {}) {
    save_record(&value, &base::type_info_of<T>(), s, flags, storages);
}
template <typename T>
void load_record(T& value, base::Stream& s, uint8_t flags, const TCustomStorages& storages = {}) {
    load_record(&value, &base::type_info_of<T>(), s, flags, storages);
}

// The layout hash of a record type (stored most significant byte first).
uint32_t record_layout_hash(const base::TypeInfo& record_type);
// Bob Jenkins' lookup3 hashlittle.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

}  // namespace orvid::crypto
