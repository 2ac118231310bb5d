// src/base/stream.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/exception.h"

namespace orvid::base {

using TBytes = std::vector<uint8_t>;

// Errors of stream transfers. EReadError and EWriteError carry texts that
// name the stream offset or position (see stream_helper.h).
ORVID_EXCEPTION(EStreamError, Exception);
ORVID_EXCEPTION(EReadError, EStreamError);
ORVID_EXCEPTION(EWriteError, EStreamError);

enum class SeekOrigin : uint8_t { Begin = 0, Current = 1, End = 2 };

// The abstract byte stream every stream kind (memory, UTF-8 text, files,
// pipe wrappers) derives from. Positions and sizes are 64-bit.
//
// Contract for implementers:
// - read/write transfer up to `count` bytes and return how many moved; they
//   return fewer only at the end of the data or on a failure (an
//   implementation over a system call that moves less loops until done), and
//   never raise for those. A failing system call leaves errno set.
// - seek returns the new position, or -1 when the stream cannot move there
//   (the position then stays where it was).
// - size returns the byte count, -1 when the stream has no known size (a
//   pipe); set_size raises EStreamError when the size cannot be changed.
// A stream is used by one thread at a time. Derived classes add
// `using Stream::read; using Stream::write;` to keep the array forms visible.
class Stream {
public:
    virtual ~Stream() = default;

    virtual int64_t read(void* buffer, int64_t count) = 0;
    virtual int64_t write(const void* buffer, int64_t count) = 0;
    virtual int64_t seek(int64_t offset, SeekOrigin origin) = 0;
    virtual int64_t size();
    virtual void set_size(int64_t new_size) = 0;

    // The position; the default asks seek(0, Current).
    virtual int64_t position() { return seek(0, SeekOrigin::Current); }
    void set_position(int64_t pos) { seek(pos, SeekOrigin::Begin); }

    // Array forms: transfer count bytes at buffer[offset]; raise
    // EStreamError when offset and count do not lie inside the array.
    int64_t read(TBytes& buffer, int64_t offset, int64_t count);
    int64_t write(const TBytes& buffer, int64_t offset, int64_t count);

    // Read-all-or-raise and write-all-or-raise: EReadError "Stream read
    // error" / EWriteError "Stream write error" when fewer bytes moved.
    void read_buffer(void* buffer, int64_t count);
    void write_buffer(const void* buffer, int64_t count);
};

// A stream over a growable byte array. The position may be set past the end:
// reads there return 0, and a write there first fills the gap with zeros.
// Negative positions are refused.
class TMemoryStream : public Stream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(TBytes data) : data_(std::move(data)) {}
    using Stream::read;
    using Stream::write;

    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, SeekOrigin origin) override;
    int64_t size() override { return static_cast<int64_t>(data_.size()); }
    void set_size(int64_t new_size) override;

    const TBytes& bytes() const { return data_; }
    void clear() { data_.clear(); pos_ = 0; }

private:
    TBytes data_;
    int64_t pos_ = 0;
};

}  // namespace orvid::base
