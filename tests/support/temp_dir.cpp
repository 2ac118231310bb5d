/*
 * Gives tests a scratch folder, whole-file reads and writes, and a way to run a program and
 * collect its output. The folder lives as long as its object. run_capture lets the child write
 * into a pipe, reads that pipe to its end and only then waits for the exit status, so a child with
 * much to say does not block on a full pipe.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"

namespace orvid::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so it needs a
    // writable string.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvid-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests drop permissions on purpose).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are left out because permissions() follows them and would change a target
        // outside the folder.
        if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                           std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int run_capture(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>* env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    ChildStdio io;
    io.out = fds[1];
    io.err = 2;  // where this process's goes
    ChildProcess child;
    try {
        child = start_child(argv, io, env);
    } catch (const std::exception&) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // While this process holds a write end, read() below would never report the end of the output.
    close(fds[1]);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) data.append(buf, static_cast<size_t>(n));
        else if (n == 0) break;
        else if (errno != EINTR) break;
    }
    close(fds[0]);
    // Its output has ended; the program itself ends in its own time.
    const int code = child.wait_exit(24 * 3600);
    if (out) *out = std::move(data);
    return code;
}

}  // namespace orvid::test
