/*
 * Implements an in-memory stream whose buffer can be filled as text, by stream writes or from a
 * file. FStr holds the bytes and FPos the place for the next read or write; the stream calls share
 * that position, while setting or appending text changes only the buffer. Loading and the list
 * setters build their result in a local string first and move it in when complete. Saving writes
 * the whole buffer whatever the position is.
 */
#include "base/utf8_string_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/path_basics.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"

namespace orvid::base {

int64_t TUtf8StringStream::read(void* buffer, int64_t count) {
    // Negative when set_size or a shorter new text left FPos beyond the end; the test below then
    // reports end of data.
    const int64_t avail = static_cast<int64_t>(FStr.size()) - FPos;
    if (count <= 0 || avail <= 0) return 0;
    const int64_t n = std::min(count, avail);
    std::memcpy(buffer, FStr.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
}

int64_t TUtf8StringStream::write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const uint64_t end = static_cast<uint64_t>(FPos) + static_cast<uint64_t>(count);
    // Grows only when the write passes the end, otherwise bytes are overwritten in place. With 3
    // bytes held and FPos at 5, writing 2 resizes to 7, and bytes 3 and 4 become zeros.
    if (end > FStr.size()) FStr.resize(end, '\0');
    std::memcpy(FStr.data() + FPos, buffer, static_cast<size_t>(count));
    FPos += count;
    return count;
}

int64_t TUtf8StringStream::seek(int64_t offset, SeekOrigin origin) {
    int64_t base = 0;
    if (origin == SeekOrigin::Current) base = FPos;
    else if (origin == SeekOrigin::End) base = static_cast<int64_t>(FStr.size());
    int64_t target;
    // A sum that does not fit 64 bits goes to the nearer end of the buffer instead of wrapping
    // round.
    if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : static_cast<int64_t>(FStr.size());
    FPos = std::clamp<int64_t>(target, 0, static_cast<int64_t>(FStr.size()));
    return FPos;
}

void TUtf8StringStream::set_size(int64_t new_size) {
    if (new_size < 0) throw EStreamError("Invalid stream size");
    FStr.resize(static_cast<size_t>(new_size), '\0');
}

void TUtf8StringStream::SetString(std::string_view utf8) { FStr.assign(utf8); }

void TUtf8StringStream::SetString(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    FStr = std::move(text);
}

void TUtf8StringStream::SetString(const TUTF8NameValueList& list) {
    std::string text;
    for (const auto& f : list) text += f.name + "=" + f.value + "\n";
    FStr = std::move(text);
}

void TUtf8StringStream::SetString(const TUTF8NameValueList& list,
                                  const TValueStringConvertProc& convert) {
    // Unlike the line form above, "&" stands only between fields, so there is none at the end.
    // Names are never converted, and an empty convert leaves values unchanged too.
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += '&';
        text += list[i].name + "=" + (convert ? convert(list[i].value) : list[i].value);
    }
    FStr = std::move(text);
}

void TUtf8StringStream::AddString(std::string_view utf8) { FStr.append(utf8); }

void TUtf8StringStream::Clear() {
    FStr.clear();
    FPos = 0;
}

bool TUtf8StringStream::LoadFromFile(const std::string& filename) {
    struct stat st{};
    if (filename.empty() || ::stat(filename.c_str(), &st) != 0) return false;
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string content;
    // The size is only a hint for reserving memory. The loop reads until end of file and checks
    // the limit on the bytes received, because a file can grow meanwhile or report size 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT32_MAX)
        content.reserve(static_cast<size_t>(st.st_size));
    bool ok = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (content.size() + static_cast<size_t>(n) >= static_cast<size_t>(INT32_MAX)) {
            ok = false;  // the buffer holds less than 2 GiB
            break;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    FStr = std::move(content);
    FPos = 0;
    return true;
}

bool TUtf8StringStream::SaveToFile(const std::string& filename) {
    if (filename.empty()) return false;
    std::string dir = extract_file_dir(filename, true);
    dir.pop_back();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
    }
    // Under the program's own temporary name: one a kill leaves goes at a
    // later start (platform/own_temp.h).
    platform::TOwnTempFile tmp;
    // Each step runs only if the one before returned 0, so commit, which puts the file under its
    // final name, is reached only after the whole buffer was written.
    int err = tmp.create(filename, 0666);
    if (err == 0) err = tmp.write_all(FStr.data(), FStr.size());
    if (err == 0) err = tmp.commit(filename);
    const bool ok = err == 0;
    return ok;
}

}  // namespace orvid::base
