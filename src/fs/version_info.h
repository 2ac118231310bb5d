// src/fs/version_info.h
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/target_platform.h"

// Program version information: which version a program file is, its size,
// its SHA-1 and the platform it is built for, for the running program, for
// other program files and for application bundles, kept in a process-wide
// cache. The side file ".version_info.json" carries the same information for
// files that have no version of their own.
//
// The running program answers its built-in version (from the build) and the
// SHA-1 of its own file; a side file beside it never replaces either. Other
// files take their information from their side file, else a "<file>.version"
// text file or their file name, plus their size and SHA-1.
//
// Thread-safe: the cache and each object are locked; an object gathers its
// information once (`refresh`), and a second caller waits for the first.
// Missing files give empty texts, a zero size and an empty hash. A file that
// cannot be hashed leaves the hash empty and its reason in `last_error`. A
// malformed Info.plist raises the property-list reader's EBinaryPlistError to
// the caller of `refresh` (and of the getters that refresh).
namespace orvid::fs {

using base::ETargetPlatform;

class IExeVersion {
public:
    virtual ~IExeVersion() = default;
    virtual std::string Path() const = 0;
    virtual bool ThisExe() const = 0;
    // These refresh first.
    virtual std::string Version() = 0;
    virtual std::string Hash() = 0;  // lower-case hexadecimal
    virtual std::vector<std::uint8_t> HashBytes() = 0;
    virtual std::int32_t ProductID() const = 0;
    // Refreshes first while the size is 0.
    virtual std::int64_t FileSize() = 0;
    virtual ETargetPlatform Target() const = 0;
    virtual bool IsPlatformMatch() const = 0;
    virtual bool UpToDate() const = 0;
    virtual bool refresh() = 0;
    // Why the last hashing failed (empty when it did not).
    virtual std::string last_error() const = 0;
};

class IExeVersionInfoWriter {
public:
    virtual ~IExeVersionInfoWriter() = default;
    // Writes the side file (to file_path, expanded, or beside the program);
    // the path written, or empty when nothing was written.
    virtual std::string SaveExeVersionInfoToFile(const std::string& file_path) = 0;
    // Reads the side file (file_path, expanded, or the one beside the program).
    virtual bool LoadExeVersionInfoFromFile(const std::string& file_path) = 0;
};

class TExeVersion final : public IExeVersion, public IExeVersionInfoWriter {
public:
    // Nothing is read until `refresh`. An empty path, or the running program's
    // file, describes the running program. targetplatform_unknown means the
    // running program's platform.
    TExeVersion(std::int32_t aProductID, const std::string& aPath, ETargetPlatform atarget);
    // An object filled from a side file (up to date when it was read).
    static std::shared_ptr<TExeVersion> CreateFromVersionFile(const std::string& file_path);

    std::string Path() const override;
    bool ThisExe() const override;
    std::string Version() override;
    std::string Hash() override;
    std::vector<std::uint8_t> HashBytes() override;
    std::int32_t ProductID() const override;
    std::int64_t FileSize() override;
    ETargetPlatform Target() const override;
    bool IsPlatformMatch() const override;
    bool UpToDate() const override;
    bool refresh() override;
    std::string last_error() const override;
    // The running system can run the target's code (same operating system,
    // 32-bit code on a 64-bit processor of the same family).
    bool IsPlatformCompatible() const;

    std::string SaveExeVersionInfoToFile(const std::string& file_path) override;
    bool LoadExeVersionInfoFromFile(const std::string& file_path) override;

private:
    struct Empty {};
    explicit TExeVersion(Empty);
    bool refresh_locked();
    bool load_locked(const std::string& file_path);
    void hash_file_locked();

    mutable std::mutex FLock;
    bool FThisExe = false;
    bool FUpToDate = false;
    std::int32_t FProductID = 0;
    std::string FPath;
    std::string FVersion;
    std::int64_t FFileSize = 0;
    std::vector<std::uint8_t> FHashBytes;
    ETargetPlatform FTarget = ETargetPlatform::targetplatform_unknown;
    std::string FLastError;
};

// The cached or new object for a program file (an existing folder too for the
// macOS targets); an empty path means the running program. nullptr when the
// path names no usable file. A cached object keeps the product id and target
// it was created with.
std::shared_ptr<IExeVersion> get_exe_version_info(std::int32_t product_id = 0, const std::string& path = "",
                                                  ETargetPlatform target = ETargetPlatform::targetplatform_unknown);

// The version text of a program file: the built-in version for the running
// program (empty path or its file). Other files have none; with date_fallback
// their last-write time in UTC gives "YYYY.MM.DD.N", N the minutes of the day.
bool get_file_version(const std::string& path, std::string& version, bool date_fallback);
// get_file_version without date fallback, "," turned into "." and blanks
// removed; `default_text` when there is none.
std::string get_version_text(const std::string& path, const std::string& default_text);
std::string get_program_version(const std::string& default_text);
// The version text up to the first ",", ".", blank or tab.
std::string get_file_major_version(const std::string& path);

// The bundle folder (".app" included) of a path inside an application bundle.
bool extract_app_bundle(const std::string& path, std::string& bundle);
// Reads a bundle: CFBundleVersion and YuqPid of its Info.plist, the SHA-1
// (lower-case hexadecimal) of all its files' contents in ordinal path order,
// and their total size.
bool get_bundle_version(const std::string& bundle, std::string& hash_text, std::int64_t& size, std::string& version,
                        std::string& product_id);

}  // namespace orvid::fs
