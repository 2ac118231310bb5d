// src/update/tarball.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proc/generic_wait.h"
#include "update/tar_format.h"

// Walking and extracting tar archives, and building them.
//
// Extraction stays inside the target folder: leading "/" of member names are
// dropped; a member whose path holds a ".." component, or whose target would
// be reached through a symbolic link already on disk, is refused with
// ETarError, and nothing is written for it. A symbolic link is made as a
// link when its target is relative and stays inside the folder (its ".."
// components come first, climbing only the folders that hold it); any
// other is refused. A hard link names an earlier file of the same archive
// and becomes another name of it (or a copy where the file system has no
// hard links); devices and pipes are refused. Each file is written under a
// temporary name in its folder and takes its final name only once all its
// bytes arrived: an archive cut short raises ETarError and leaves no partial
// file behind. A file gets its entry's permission bits without set-id and
// sticky bits, masked by the process's umask; folders get theirs at the end.
// With an expansion limit, an entry that would bring the bytes written
// beyond it raises ETarError before anything of it is written.
//
// A reader or writer belongs to one thread at a time, including the worker
// thread of its asynchronous operations while they run; callbacks run on the
// thread that does the work and may raise base::EAbort to cancel.
namespace orvid::update {

// (entry, bytes done, total).
using TExtractCB = std::function<void(ITarballFilePtr item, int64_t done, int64_t total)>;
using TIntegerWait = std::shared_ptr<proc::IGenericWaitClientWithResult<int32_t>>;

class ITarBallReader {
public:
    virtual ~ITarBallReader() = default;
    virtual int32_t count() = 0;
    // Empties the dictionary, frees an owned stream, forgets the stream and
    // the current entry, and reads from the start again on the next stream.
    virtual void clear() = 0;
    virtual bool OpenFromStream(base::Stream* S, bool owned) = 0;
    // The next entry, false at the end of the archive.
    virtual bool next(ITarballFilePtr& aitem) = 0;
    // Writes every entry under dest_dir; the number of files and links
    // written. Raises ETarError (or the streams' errors) on the first entry
    // that cannot be written; what was written before stays.
    virtual int32_t extract(const std::string& dest_dir, const TExtractCB& Callback) = 0;
    // The most bytes an extraction may write (file data and copies); 0, the
    // default, sets no limit.
    virtual void set_expand_limit(int64_t max_bytes) = 0;
    // extract on a worker thread; the wait's result is extract's, (false, -1)
    // when it raised.
    virtual TIntegerWait extract_async(const std::string& dest_dir, const TExtractCB& Callback) = 0;
};

std::shared_ptr<ITarBallReader> new_tarball_reader();

// Extracts every entry of the reader into a new staging folder beside
// dest_dir and, only once all were written, moves each top-level name into
// dest_dir in one rename (an existing one is swapped out whole, then
// removed); other names already in dest_dir stay. A failed or refused
// extraction removes the staging folder and leaves dest_dir as it was, then
// raises. may_replace, when given, is asked for each top-level path in
// dest_dir before anything is moved; one it refuses fails the extraction
// the same way. Returns extract's count.
int32_t extract_staged(ITarBallReader& reader, const std::string& dest_dir, const TExtractCB& Callback,
                       const std::function<bool(const std::string& path)>& may_replace = {});

class ITarBallWriter {
public:
    virtual ~ITarBallWriter() = default;
    virtual int32_t count() = 0;
    virtual int64_t data_size() = 0;
    virtual int64_t total_size() = 0;
    virtual std::string base_path() = 0;
    virtual void set_base_path(const std::string& value) = 0;
    virtual uint32_t default_uid() = 0;
    virtual void set_default_uid(uint32_t value) = 0;
    virtual uint32_t default_gid() = 0;
    virtual void set_default_gid(uint32_t value) = 0;
    virtual uint32_t default_mode() = 0;
    virtual void set_default_mode(uint32_t value) = 0;
    virtual void clear() = 0;
    virtual ITarballFilePtr add_data(const base::TBytes& data, const std::string& archive_name) = 0;
    virtual ITarballFilePtr add_text(const std::string& data, const std::string& archive_name) = 0;
    // A file, or a folder with everything below it.
    virtual ITarballFilePtr add_file(const std::string& file_path, const std::string& archive_name,
                                     const TExtractCB& Callback) = 0;
    virtual TIntegerWait add_file_async(const std::string& file_path, const TExtractCB& Callback,
                                        const std::string& archive_name) = 0;
    // Writes the archive; the number of entries, or minus the position
    // (from 1) of the first entry that could not be written whole.
    virtual int32_t build(base::Stream& dst, const TExtractCB& Callback) = 0;
    // build on a worker thread; with free_stream the writer owns dst.
    virtual TIntegerWait build_async(base::Stream* dst, bool free_stream, const TExtractCB& Callback) = 0;
};

class TTarBallReader : public ITarBallReader, public std::enable_shared_from_this<TTarBallReader> {
public:
    TTarBallReader();
    ~TTarBallReader() override;
    int32_t count() override { return FDict->count(); }
    void clear() override;
    bool OpenFromStream(base::Stream* S, bool owned) override;
    bool next(ITarballFilePtr& aitem) override;
    int32_t extract(const std::string& dest_dir, const TExtractCB& Callback) override;
    TIntegerWait extract_async(const std::string& dest_dir, const TExtractCB& Callback) override;
    void set_expand_limit(int64_t max_bytes) override;

private:
    struct TExtractRun;
    // True when the file or link was written whole.
    bool extract_one(const ITarballFilePtr& item, const std::string& dest_dir, const TExtractCB& Callback,
                     int64_t total, bool& aborted, TExtractRun& run);

    base::Stream* Ftar_stream = nullptr;
    bool Fowned = false;
    bool Feof = false;
    int64_t Fexpand_limit = 0;
    ITarballFilePtr FCurrent;
    std::shared_ptr<ITarballDict> FDict;
};

class TTarballWriter : public ITarBallWriter, public std::enable_shared_from_this<TTarballWriter> {
public:
    TTarballWriter();
    ~TTarballWriter() override;
    int32_t count() override { return FDict->count(); }
    int64_t data_size() override { return FDict->data_size(); }
    int64_t total_size() override { return FDict->total_size(); }
    std::string base_path() override { return Fdefaults.base_path; }
    void set_base_path(const std::string& value) override { Fdefaults.base_path = value; }
    uint32_t default_uid() override { return Fdefaults.uid; }
    void set_default_uid(uint32_t value) override { Fdefaults.uid = value; }
    uint32_t default_gid() override { return Fdefaults.gid; }
    void set_default_gid(uint32_t value) override { Fdefaults.gid = value; }
    uint32_t default_mode() override { return Fdefaults.mode; }
    void set_default_mode(uint32_t value) override { Fdefaults.mode = value; }
    void clear() override { FDict->Clear(); }
    ITarballFilePtr add_data(const base::TBytes& data, const std::string& archive_name) override;
    ITarballFilePtr add_text(const std::string& data, const std::string& archive_name) override;
    ITarballFilePtr add_file(const std::string& file_path, const std::string& archive_name,
                             const TExtractCB& Callback) override;
    TIntegerWait add_file_async(const std::string& file_path, const TExtractCB& Callback,
                                const std::string& archive_name) override;
    int32_t build(base::Stream& dst, const TExtractCB& Callback) override;
    TIntegerWait build_async(base::Stream* dst, bool free_stream, const TExtractCB& Callback) override;

    std::string default_username() const { return Fdefaults.user_name; }
    void set_default_username(const std::string& v) { Fdefaults.user_name = v; }
    std::string default_groupname() const { return Fdefaults.group_name; }
    void set_default_groupname(const std::string& v) { Fdefaults.group_name = v; }
    EtarFormat tar_format() const { return Fdefaults.format; }
    void set_tar_format(EtarFormat v) { Fdefaults.format = v; }

private:
    TTarWriterDefaults Fdefaults;
    std::shared_ptr<ITarballDict> FDict;
};

}  // namespace orvid::update
