// src/update/ini_file.h
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A small INI file: "[section]" headers and "key=value" lines, UTF-8.
// Section and key names compare without regard to ASCII case; order of
// sections and keys is kept as read and as written. Lines that are neither
// (comments, blanks) are dropped when the file is written back.
//
// save() writes the whole file under a temporary name in the same folder and
// renames it into place, so the file is either the old or the new one.
// Not thread-safe: one owner at a time.
namespace orvid::update {

class TIniFile {
public:
    // Reads the file when it exists, through the reader of the program's own
    // files (a regular file of at most 1 MiB, never waited on); a missing or
    // refused file gives an empty one (loaded() tells which, last_error why
    // an existing one was refused: "the file is not a regular file (a
    // FIFO)").
    explicit TIniFile(std::string path);

    const std::string& path() const { return Fpath; }
    bool loaded() const { return Floaded; }

    bool section_exists(const std::string& section) const;
    bool value_exists(const std::string& section, const std::string& key) const;
    std::string read_string(const std::string& section, const std::string& key, const std::string& def) const;
    // A value that is not a whole decimal number gives def.
    int64_t read_integer(const std::string& section, const std::string& key, int64_t def) const;
    // Date-times are days since 1899-12-30 (local time), written as
    // "yyyy-mm-dd hh:nn:ss"; nothing when absent or unreadable.
    std::optional<double> read_datetime(const std::string& section, const std::string& key) const;

    void write_string(const std::string& section, const std::string& key, const std::string& value);
    void write_integer(const std::string& section, const std::string& key, int64_t value);
    void write_datetime(const std::string& section, const std::string& key, double value);

    // False (with the reason in last_error) when the file cannot be written;
    // the old file is then left as it was. A refused file is replaced.
    bool save();
    const std::string& last_error() const { return Flast_error; }

    // The text the file holds or will hold.
    std::string to_text() const;
    void from_text(const std::string& text);

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const Section* find(const std::string& section) const;
    Section& find_or_add(const std::string& section);

    std::string Fpath;
    bool Floaded = false;
    std::vector<Section> Fsections;
    std::string Flast_error;
};

// Date-time text helpers of the INI file (exposed for tests).
std::string datetime_to_ini_text(double value);
std::optional<double> datetime_from_ini_text(const std::string& text);
// Now, as local days since 1899-12-30.
double now_local_datetime();

}  // namespace orvid::update
