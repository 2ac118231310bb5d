// src/log/binary_log.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"
#include "log/log_interfaces.h"

// The log file: a whole log tree (root, groups, events, contexts and
// categories) saved to one file and read back. Binary form: the 16 bytes
// "YUQ BINLOG FMT01", then records of a 16-byte header (class id, header
// hash, body size, body hash; little-endian) and the body. Each record names
// its class by a 32-bit id and is guarded by two 32-bit hashes, so a reader
// stops at the first damaged or truncated record and keeps what came before.
// The JSON form writes the same objects as compact JSON objects back to back
// (UTF-16LE, no byte-order mark); nothing reads it back.
//
// Saving takes each object's read lock while its body is written; loading
// builds a new tree that no other thread sees until it is copied into the
// target group. Stored lengths and counts are checked against what remains.
namespace orvid::log {

inline constexpr char kBinLogMagic[] = "YUQ BINLOG FMT01";  // 16 bytes, no terminator stored
inline constexpr size_t kBinLogMagicSize = 16;

struct TBinLogHeader {
    uint32_t block_id = 0;
    uint32_t hdr_hash = 0;
    uint32_t data_size = 0;
    uint32_t data_hash = 0;
    // Where the header was read or written (-1: not placed); never stored.
    int64_t _header_offset = -1;
};

void binlog_header_init(TBinLogHeader& header, uint32_t class_id);
// Sets hdr_hash from the three other stored fields.
void binlog_header_hash(TBinLogHeader& header);
// The class id of a class whose name followed by "01" is text.
uint32_t binlog_class_id(std::string_view text);
// The id of a log class by its name ("TLogEvent", ...).
uint32_t binlog_class_id_of(std::string_view class_name);

// Appends one record: the body from its position to its end. On a short
// write S goes back to where the record started and the result is false.
bool binlog_write_record(TBinLogHeader& header, base::Stream& S, base::Stream& body);
// Reads one record into body (position 0). On failure (short, damaged,
// hash mismatch) S goes back to the record's start and the result is false.
bool binlog_read_record(TBinLogHeader& header, base::Stream& S, base::TMemoryStream& body);
// Reads a whole binary log: true with the last root read. Without the magic
// or without any root, S is left where it was and the result is false;
// otherwise S stands after the last good record.
bool binlog_load(base::Stream& S, ILogRootPtr& root);

// The record (write_header) or bare body of an event, group or root; raises
// ELogEngineException ("<class>.save_to_stream failed") when the record
// cannot be written completely.
void binlog_save_event(ILogEvent& e, base::Stream& S, bool write_header);
// The record writer of text entries, contexts and categories (class by name).
void binlog_write_label_record(base::Stream& S, const char* class_name, const base::TBytes& body);
// The objects written after a group's own record: its items in order, then,
// while depth > 0, each child group's list; a root adds its contexts and the
// categories.
std::vector<ILogSaverPtr> binlog_list_savers(const ILogGroupPtr& group, int depth);

// Saves the group and everything below it. The file is written under a
// temporary name beside the target and renamed over it, so a shorter save
// never leaves old records behind and a failed save leaves the old file.
// False when the file cannot be written; a record that cannot be written
// raises ELogEngineException after the temporary file is removed.
bool log_save_to_file(const ILogGroupPtr& group, const std::string& target_path, bool binary_format);
// Loads a file into the group (binary log, else text log). The group's times
// become the file's creation and change times first (a binary log replaces
// them). False when the file cannot be opened or read as either form; with
// unreadable, the system's reason when it could not be opened or read (left
// empty when it holds no log).
bool log_load_from_file(const ILogGroupPtr& group, const std::string& filename, std::string* unreadable = nullptr);
// Loads a stream into the group: a binary log's root content (its text lines
// become aName; the items are re-parented to the group), else the text log.
bool log_load_from_data(const ILogGroupPtr& group, base::Stream& pstream, std::string_view aName);

}  // namespace orvid::log
