// src/update/xz_stream.h
#pragma once
#include <lzma.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fs/file_stream.h"

namespace orvid::update {

// Clears the decoder record (liblzma's static initialiser); returns 0.
int init_lzma_stream(lzma_stream& strm);
// The English text of a liblzma result code.
std::string lzma_ret_text(int code);

// Memory the decoder may use; a file asking for more is refused as damaged
// instead of driving the allocation.
inline constexpr uint64_t kXzMemoryLimit = uint64_t{512} << 20;

// A read-only file stream that delivers the decompressed bytes of an ".xz"
// file (concatenated streams and stream padding accepted). The decompressed
// size comes from the streams' footers and indexes without decoding. Seeks
// only move the logical position; the next read decodes up to it (forwards
// by decoding and discarding, backwards by restarting from the file's start).
//
// A file that does not open raises nothing: opened() is false. Damaged data
// raises base::EStreamError "decoder: <context> (<result text>)" unless
// ignore_error is set (then the read gives 0). One thread at a time.
class TXZFileReaderStream : public fs::TYuqFileStream {
public:
    explicit TXZFileReaderStream(const std::string& filename);
    ~TXZFileReaderStream() override;

    static std::unique_ptr<TXZFileReaderStream> CreateReader(const std::string& filename);

    using base::Stream::read;
    using base::Stream::write;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, base::SeekOrigin origin) override;
    int64_t size() override;
    void set_size(int64_t new_size) override;
    int64_t position() override { return fskip_to; }

    // 4096 + the decoder's last result when it is not LZMA_OK, else the file
    // stream's own last error.
    int32_t last_error() const;

private:
    void start_decoder();
    // Feeds the decoder from the file when its input is empty.
    void refill();
    // True to go on, false at the end of the data; raises on a failure.
    bool check_lzma(lzma_ret r, const char* context);
    int64_t decode(uint8_t* out, int64_t count);
    void restart();

    lzma_stream strm;
    uint8_t in_buff[32768];
    lzma_action action = LZMA_RUN;
    int64_t fposition = 0;
    int64_t fsize = -1;
    int64_t fskip_to = 0;
    lzma_ret flzma_last = LZMA_OK;
    bool fstarted = false;
};

}  // namespace orvid::update
