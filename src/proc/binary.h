// src/proc/binary.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/known_folders.h"

namespace orvid::proc {

// An executable locator finds a program by its file name in a list of known
// folders with sub-folders (never in the current folder unless a search entry
// names it), checks each candidate by running it with a version command and
// reading its version from the output with a regular expression (or, without
// a version command, from the file's version information), keeps the first
// candidate that passes, and reports its path, folder, version and SHA-1.
//
// The file name searched for is the base name given at creation without its
// last extension ("ffmpeg" stays "ffmpeg", "tool.bin" is "tool"): programs
// carry no extension here.
//
// The version command runs with standard error merged into standard output,
// the output cut into lines (line ends are not part of the version text), and
// a time-out of kVersionTimeoutMs after which the candidate counts as one
// that cannot run. The capture expression (PCRE2, dot matching line ends) is
// tried on each output line in order. The minimum and maximum versions apply
// to the version however it was read (captured, first line, or the file's
// version information).
//
// No lock: one owner configures the locator, then asks it, from one thread
// at a time. A version check blocks the caller until the program has ended.

enum EBinaryCheckResult : uint8_t {
    bcr_untested = 0,
    bcr_not_found = 1,
    bcr_cant_run = 2,
    bcr_found_too_old = 3,
    bcr_found_too_new = 4,
    bcr_found = 5,
};

enum EBinaryRunResult : uint8_t {
    brr_dontknow = 0,
    brr_not_running = 1,
    brr_running = 2,
};

struct TBinaryEntry {
    std::string fq_path;
    std::string version;
    // Everything the version command printed (line ends kept); empty without
    // a version command.
    std::string output;
    EBinaryRunResult running = brr_dontknow;
    EBinaryCheckResult check_result = bcr_untested;
};

inline constexpr uint32_t kVersionTimeoutMs = 60000;
// The capture expression a new locator starts with (group 0, the whole match).
inline constexpr const char* kDefaultVersionCapture = R"((?'version'(\d+)\.(\d+)(?:\.(\d+)){0,2}(?:\-(\w+))?))";

class IBinary {
public:
    virtual ~IBinary() = default;
    virtual std::string name() = 0;
    // The located path, searching first when none is known; "" when nothing
    // passes.
    virtual std::string fq_path() = 0;
    virtual std::string fq_dir() = 0;
    virtual std::string min_version() = 0;
    virtual void Setmin_version(const std::string& v) = 0;
    virtual std::string max_version() = 0;
    virtual void Setmax_version(const std::string& v) = 0;
    virtual std::string bin_name() = 0;
    virtual void Setbin_name(const std::string& v) = 0;
    virtual std::vector<std::string> alt_names() = 0;
    virtual void Setalt_names(const std::vector<std::string>& v) = 0;
    virtual std::vector<fs::TKnownFolderWithSubPathes> Search_pathes() = 0;
    virtual void SetSearch_pathes(const std::vector<fs::TKnownFolderWithSubPathes>& v) = 0;
    // Empty: the version comes from the file's version information.
    virtual std::string version_cmdline() = 0;
    virtual void Setversion_cmdline(const std::string& v) = 0;
    // Empty: the first output line is the version.
    virtual std::string version_capture() = 0;
    virtual void Setversion_capture(const std::string& v) = 0;
    virtual std::string report() = 0;
    virtual std::string version() = 0;
    // The whole output of the located candidate's version command, so that
    // users needing more than the version (a cache keyed by the build) do
    // not run the program again.
    virtual std::string version_output() = 0;
    // Lower-case hexadecimal SHA-1 of the located file, computed once per
    // search; "" while not available. A file that cannot be read raises the
    // stream layer's open error.
    virtual std::string SHA1hash() = 0;
    virtual std::vector<TBinaryEntry> found_binaries() = 0;
    virtual int capture_group() = 0;
    virtual void Setcapture_group(int v) = 0;
    // True once a candidate passed (it stays true); searches while false.
    virtual bool available() = 0;
    virtual bool is_bundled() = 0;
    virtual std::string bundle_path() = 0;
    // One search entry: a known folder with sub-paths (an absolute sub-path
    // stands for itself; none searches the folder itself).
    virtual void add_search(fs::Tknown_folder kf, const std::vector<std::string>& subpathes) = 0;
    virtual void add_search(fs::Tknown_folder kf, const std::string& afolder) = 0;
    virtual void add_alt_binary(const std::string& alt_name) = 0;
    // Searches (unless the located file still exists); the path on success.
    virtual bool which(std::string& fully_qualified_path) = 0;
    // A process of this program runs (by the located file's name, or any
    // process whose name contains bin_name before a search).
    virtual bool is_running() = 0;
    virtual bool is_running(uint32_t& pid) = 0;
};

std::shared_ptr<IBinary> new_binary(const std::string& aname);

}  // namespace orvid::proc
