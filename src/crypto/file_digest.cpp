/*
 * Produces SHA-1 digests of files and one-call MD5 and SHA-1 digests of memory blocks. The file
 * functions all end in sha1_of_file, which feeds blocks to a local TSha1 until end of file and
 * throws on failure; they differ in block size and in returning bytes or text. Each call uses its
 * own hash object, so calls share no state here.
 */
#include "crypto/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/hashes.h"
#include "base/encoding.h"

namespace orvid::crypto {

namespace {

TBytes sha1_of_file(const std::string& path, size_t chunk) {
    TSha1 h;
    h.Init();
    // The files hashed are the program's own (the engine, the report tool, a
    // download's part file): opened without waiting on a FIFO and hashed only
    // when they are regular files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + std::strerror(errno));
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the file examined is the one read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw EFOpenError("Cannot open file \"" + path + "\". It is not a regular file");
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            throw EHashReadError("Read error in \"" + path + "\": " + std::strerror(errno));
        }
        if (n == 0) break;
        h.Update(buf.data(), n);
    }
    TBytes digest;
    h.finalize(digest);
    return digest;
}

}  // namespace

TBytes sha1_file_digest(const std::string& path) { return sha1_of_file(path, 65536); }

std::string sha1_file_digest_hex(const std::string& path) {
    return base::bytes_to_hex(sha1_file_digest(path), false);
}

std::string sha1_file_hex(const std::string& path) {
    return base::bytes_to_hex(sha1_of_file(path, 4096), false);
}

std::array<uint8_t, 16> md5_digest(const void* data, size_t len) {
    std::array<uint8_t, 16> out{};
    TMD5 h;
    // This overload runs Init, Update and Finish itself, so no separate Init is needed as in
    // sha1_of_file.
    h.hash(data, static_cast<int64_t>(len), out.data());
    return out;
}

std::array<uint8_t, 20> sha1_digest(const void* data, size_t len) {
    std::array<uint8_t, 20> out{};
    TSha1 h;
    h.hash(data, static_cast<int64_t>(len), out.data());
    return out;
}

}  // namespace orvid::crypto
