// src/fs/file_stream.h
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/stream.h"
#include "fs/file_ops.h"
#include "fs/node_info.h"

namespace orvid::fs {

// What a stream may offer besides reading and writing.
class IFileName {
public:
    virtual ~IFileName() = default;
    // The file's folder with a trailing "/".
    virtual std::string BaseDir() = 0;
    // The file's full path.
    virtual std::string Path() = 0;
};

class IStreamClone {
public:
    virtual ~IStreamClone() = default;
    // A second, independent stream on the same file (nullptr when it cannot
    // be opened).
    virtual std::unique_ptr<base::Stream> Clone() = 0;
};

class IChMod {
public:
    virtual ~IChMod() = default;
    // Sets the permission bits; 0 or the failure's status.
    virtual int32_t chmod(uint32_t mode) = 0;
};

// A stream over a file descriptor opened through open_file_handle.
//
// A file that does not open still gives an object: opened() is false and
// last_error() holds the status. Reads and writes retry, within io_timeout,
// only EAGAIN, EINTR, EBUSY and ETXTBSY; any other failure is reported: it
// raises base::EStreamError 'File "<path>" encountered an error 0x<status>h
// - "<text>"' (plus CR LF "App. info: <what>") unless ignore_error is set, in
// which case read/write return -1. seek never raises. set_size raises on a
// failure (unless ignore_error). One thread at a time.
class TYuqFileStream : public base::Stream, public IFileName, public IStreamClone, public IChMod {
public:
    TYuqFileStream(const std::string& FileName, EFileAccess Access, EFileShareMode ShareMode, EFileOpenMode OpenMode,
                   EFileFlagSet Flags, uint32_t IoTimeout);
    ~TYuqFileStream() override;
    TYuqFileStream(const TYuqFileStream&) = delete;
    TYuqFileStream& operator=(const TYuqFileStream&) = delete;

    // read_access, any sharing, existing file, 2000 ms.
    static std::unique_ptr<TYuqFileStream> CreateToRead(const std::string& FileName);
    // all_access, created or truncated, folders forced; 0 ms with no_retry.
    static std::unique_ptr<TYuqFileStream> CreateToWrite(const std::string& FileName, bool Allow_sharing,
                                                         bool no_retry);
    // all_access, created or truncated, folders forced; removed when closed
    // with DeleteOnClose.
    static std::unique_ptr<TYuqFileStream> CreateTemporary(const std::string& FileName, bool DeleteOnClose);

    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, base::SeekOrigin origin) override;
    int64_t size() override;
    void set_size(int64_t new_size) override;

    // (Re)opens with the stored settings; false with last_error set.
    bool open(const std::string& path);
    // Closes the descriptor (deleting the file when delete_on_close); false
    // when the system reported a failure, which is raised like a write
    // failure unless ignore_error. Called by the destructor, which swallows.
    virtual bool close();

    // Closes the descriptor unless it is open on a regular file (a reader
    // opened with flag_open_reparse_point never waits on a FIFO, and then
    // refuses it here); whether the stream is still open.
    bool keep_if_regular_file();

    int Handle() const { return fd_; }
    bool opened() const { return fd_ >= 0; }
    int32_t last_error() const { return Flast_error; }
    bool delete_on_close() const { return FFlags.has(flag_delete_on_close); }
    bool ignore_error() const { return Fignore_error; }
    void set_ignore_error(bool v) { Fignore_error = v; }
    uint32_t io_timeout() const { return FioTimeout; }
    void set_io_timeout(uint32_t v) { FioTimeout = v; }
    EFileOpenMode open_mode() const { return FOpenMode; }

    // Reserves disk space for allocbytes (posix_fallocate); true at once when
    // the file is already that large.
    bool Preallocate(int64_t allocbytes);
    // Opens the same file with the same access and time-out. The clone never
    // creates nor truncates: a stream made with fom_create_always clones as
    // fom_open_existing, so the content written so far stays.
    std::unique_ptr<base::Stream> Clone() override;
    // fchmod; 0 or the status.
    int32_t chmod(uint32_t mode) override;
    bool fileinfo(std::shared_ptr<IFileInformations>& Fi);
    std::string Path() override;
    std::string BaseDir() override;

protected:
    // Raises EStreamError for last_error unless it is 0 or ignore_error.
    void report_failure(const std::string& app_info);
    int64_t raw_read(void* buffer, int64_t count);
    int64_t raw_write(const void* buffer, int64_t count);

    int fd_ = -1;
    int32_t Flast_error = 0;
    std::string FFqPath;
    EFileAccess FAccess;
    EFileShareMode FShareMode;
    EFileOpenMode FOpenMode;
    EFileFlagSet FFlags;
    bool Fignore_error = false;
    uint32_t FioTimeout;
};

// A file stream with one window of the file in memory, so that many small
// transfers cost one system call per Capacity bytes. Bytes written stay in
// the window until it is written back: on a seek outside it, on a refill, by
// flush, close or set_size. A write-back failure is reported by flush and
// close (raised unless ignore_error, and returned as false); the destructor
// writes back too but can only record the failure in last_error, so an owner
// that must know calls close first.
class TYUQCachedFileStream : public TYuqFileStream {
public:
    // CacheSize 0: 32 MiB.
    TYUQCachedFileStream(const std::string& FileName, EFileAccess Access, EFileShareMode ShareMode,
                         EFileOpenMode OpenMode, EFileFlagSet Flags, int32_t CacheSize);
    ~TYUQCachedFileStream() override;

    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, base::SeekOrigin origin) override;
    int64_t size() override;
    void set_size(int64_t new_size) override;
    int64_t position() override { return Fposition; }

    // Writes the window back; false (raised unless ignore_error) on failure.
    bool flush();
    bool close() override;

    uint32_t Capacity() const { return FCapacity; }
    void SetCapacity(int32_t value);

private:
    bool write_back();

    int64_t Fposition = 0;
    int64_t Fsize = 0;
    std::unique_ptr<uint8_t[]> Fcache;
    uint32_t FCapacity = 0;
    int64_t Fcache_position = 0;
    uint32_t Fcache_size = 0;
    bool FDirty = false;
};

// A window on another stream: reads and writes pass to the source inside
// [start, start + size). The window assumes nobody else moves the source.
class TsubStream : public base::Stream {
public:
    // asize < 0: the rest of the source from the start. A start beyond the
    // source's end gives an empty window. aOwned: the window owns the source.
    TsubStream(base::Stream* aSrc, int64_t astart_pos, int64_t asize, bool aOwned);
    ~TsubStream() override;

    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, base::SeekOrigin origin) override;
    int64_t size() override { return Fsize; }
    // Keeps the window within the rest of the source.
    void set_size(int64_t new_size) override;
    int64_t position() override { return Fcur_pos; }

    int64_t start_pos() const { return Fstart_pos; }
    int64_t source_size() { return Fsrc->size(); }

private:
    base::Stream* Fsrc;
    bool Fowned;
    int64_t Fstart_pos;
    int64_t Fsize;
    int64_t Fcur_pos = 0;
};

}  // namespace orvid::fs
