// tests/support/temp_dir.h
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace orvid::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // path() / name, as text.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file (creating or replacing it).
void write_file(const std::string& path, const std::string& bytes);
// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::string& path);
// Runs a program with arguments (no shell), captures standard output, returns
// the exit status (-1 when it could not run). env ("NAME=value" entries),
// when given, replaces this process's environment for it.
int run_capture(const std::vector<std::string>& argv, std::string* out,
                const std::vector<std::string>* env = nullptr);

}  // namespace orvid::test
