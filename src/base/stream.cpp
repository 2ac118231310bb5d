/*
 * Puts the array and all-or-raise transfers on top of the virtual pointer calls, and keeps a
 * growable byte array behind the same interface. The array forms check their range before the
 * stream is touched, and a count of 0 ends there. In the memory stream, reads and writes share one
 * position, which advances by the bytes moved.
 */
#include "base/stream.h"

#include <algorithm>
#include <cstring>

namespace orvid::base {

int64_t Stream::size() {
    // The old position is taken first because measuring moves the stream to its end; if it is
    // unknown, -1 is returned before anything moves.
    const int64_t pos = seek(0, SeekOrigin::Current);
    if (pos < 0) return -1;
    const int64_t end = seek(0, SeekOrigin::End);
    seek(pos, SeekOrigin::Begin);
    return end;
}

namespace {
void check_range(const TBytes& buffer, int64_t offset, int64_t count) {
    // Compares count with the room after offset instead of adding the two, which could overflow:
    // with 10 bytes and offset 8, count 2 passes and 3 raises.
    if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) > buffer.size() ||
        static_cast<uint64_t>(count) > buffer.size() - static_cast<uint64_t>(offset))
        throw EStreamError("Stream buffer range out of bounds");
}
}  // namespace

int64_t Stream::read(TBytes& buffer, int64_t offset, int64_t count) {
    check_range(buffer, offset, count);
    return count == 0 ? 0 : read(buffer.data() + offset, count);
}

int64_t Stream::write(const TBytes& buffer, int64_t offset, int64_t count) {
    check_range(buffer, offset, count);
    return count == 0 ? 0 : write(buffer.data() + offset, count);
}

void Stream::read_buffer(void* buffer, int64_t count) {
    if (count > 0 && read(buffer, count) != count) throw EReadError("Stream read error");
}

void Stream::write_buffer(const void* buffer, int64_t count) {
    if (count > 0 && write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TMemoryStream::read(void* buffer, int64_t count) {
    const int64_t avail = static_cast<int64_t>(data_.size()) - pos_;
    if (count <= 0 || avail <= 0) return 0;
    const int64_t n = std::min(count, avail);
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t TMemoryStream::write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const uint64_t end = static_cast<uint64_t>(pos_) + static_cast<uint64_t>(count);
    if (end > data_.size()) data_.resize(end, 0);  // a gap past the old end is zeroed
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    return count;
}

int64_t TMemoryStream::seek(int64_t offset, SeekOrigin origin) {
    int64_t base = 0;
    if (origin == SeekOrigin::Current) base = pos_;
    else if (origin == SeekOrigin::End) base = static_cast<int64_t>(data_.size());
    int64_t target;
    // A refused move returns before pos_ changes, so pos_ never becomes negative.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    pos_ = target;
    return pos_;
}

void TMemoryStream::set_size(int64_t new_size) {
    if (new_size < 0) throw EStreamError("Invalid stream size");
    // pos_ stays as it is, so after shrinking it may lie past the end.
    data_.resize(static_cast<size_t>(new_size), 0);
}

}  // namespace orvid::base
