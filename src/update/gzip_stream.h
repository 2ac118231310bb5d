// src/update/gzip_stream.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "fs/file_stream.h"

namespace orvid::update {

enum EGZIPStrategy : uint8_t { gzs_default, gzs_filtered, gzs_huffman, gzs_rle, gzs_fixed, gzs_stored };

// A file stream over a gzip file through zlib's gzip file layer: a reader
// delivers the decompressed bytes, a writer compresses what it is given.
//
// A file that does not open raises nothing: opened() is false. Read returns
// -1 on corrupt or truncated data (last_error then holds zlib's error number
// and error_text() its text); Write returns 0 on a failure. Seeking works on
// uncompressed positions: forwards by decoding, backwards by restarting from
// the start of the file; the end origin is refused (-1). size() is the
// uncompressed size from the gzip trailer, 4294967295 when the trailer
// cannot be trusted (it is smaller than the file), 0 for a missing file.
// One thread at a time.
class TGzipStream : public fs::TYuqFileStream {
public:
    // Raises base::EStreamError for read-and-write access ("GZIP file stream
    // can't be reading and writing at the same time.") and for no access
    // ("GZIP file stream can't be opened with such access mode").
    TGzipStream(const std::string& FileName, fs::EFileAccess Access, fs::EFileOpenMode OpenMode, uint8_t aLevel,
                EGZIPStrategy aStrategy);
    ~TGzipStream() override;

    static std::unique_ptr<TGzipStream> CreateReader(const std::string& filename);
    static std::unique_ptr<TGzipStream> CreateWriter(const std::string& filename, uint8_t aLevel,
                                                     EGZIPStrategy aStrategy);

    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, base::SeekOrigin origin) override;
    int64_t size() override { return Fsize; }
    void set_size(int64_t new_size) override;
    // Flushes and closes the gzip layer; false when zlib reported a failure
    // (a writer's output is only complete after a successful close).
    bool close() override;

    bool gz_opened() const { return Fgz != nullptr; }
    uint8_t level() const { return Flevel; }
    EGZIPStrategy strategy() const { return Fstrategy; }
    int32_t last_error() const { return Fgz_error; }
    std::string error_text() const { return Fgz_text; }
    // The mode text given to zlib ("rb", "wb9f", ...).
    const std::string& mode_text() const { return Fmode; }

    // The zlib mode text for an access, open mode, level and strategy.
    static std::string gzip_mode(fs::EFileAccess Access, fs::EFileOpenMode OpenMode, uint8_t aLevel,
                                 EGZIPStrategy aStrategy);

private:
    void note_error();

    void* Fgz = nullptr;
    bool Fnot_gzip = false;
    EGZIPStrategy Fstrategy;
    uint8_t Flevel;
    uint32_t Fsize = 0;
    int32_t Fgz_error = 0;
    std::string Fgz_text;
    std::string Fmode;
};

}  // namespace orvid::update
