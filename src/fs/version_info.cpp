// src/fs/version_info.cpp
#include "fs/version_info.h"

// pcre2.h needs the code unit width defined before it is included. With 8, names such as
// pcre2_match stand for the functions that work on bytes, which is what std::string holds.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_text.h"
#include "crypto/file_digest.h"
#include "crypto/hashes.h"
#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/plist_reader.h"
#include "fs/process_helpers.h"
#include "platform/fs_node.h"

#ifndef ORVID_VERSION_TEXT
#define ORVID_VERSION_TEXT "0.0.0"
#endif

namespace orvid::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kSideFileSuffix = ".version_info.json";
// Limit for one file inside a bundle, not for their sum: a single larger file makes read_bundle
// fail as a whole.
constexpr std::int64_t kMaxBundleFile = 2147483647;

// ---- file helpers ----

bool is_file(const std::string& path) { return !path.empty() && file_exists(path, true); }

bool is_folder(const std::string& path) { return !path.empty() && directory_exists(path, true); }

// A size beyond INT64_MAX is capped, so the conversion to signed cannot give a negative size.
std::int64_t size_of(const std::string& path) {
    const std::uint64_t size = get_file_size(path);
    return size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) { return base::bytes_to_hex(bytes, false); }

// Group 1 of "^.*?\.([0-9][0-9a-zA-Z.\-_]*)$" on the file name: "tool.1.2.3.tar"
// gives "1.2.3.tar".
std::string version_from_file_name(const std::string& name) {
    // The lazy start tries the leftmost dot first, and the group must then run to the end of the
    // name. In "app.1.2 beta.3" the blank rules out the first two dots, so the result is "3".
    static const char* pattern = "^.*?\\.([0-9][0-9a-zA-Z.\\-_]*)$";
    int err = 0;
    PCRE2_SIZE err_off = 0;
    // File names may hold bytes that are not valid UTF-8. PCRE2_MATCH_INVALID_UTF lets the match
    // work around them instead of ending with an error.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &err_off, nullptr);
    if (!re) return {};
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    std::string out;
    // The return value is one more than the highest group that took part, so 2 means group 1 is
    // set; no match and errors are negative. Entries 2 and 3 of the offset vector are then the
    // byte bounds of group 1.
    if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr) >= 2) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out = name.substr(ov[2], ov[3] - ov[2]);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return out;
}

// Leading and trailing blanks and control characters removed.
std::string trim_text(const std::string& s) {
    // The kept text is the range from b up to but not including e; a text of blanks only ends with
    // b equal to e and gives an empty result. The casts matter where char is signed: bytes from
    // 0x80 up would otherwise compare as negative and be trimmed. " 1.4\r\n" becomes "1.4".
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// Decides in refresh_locked whether a file gets a version from its write time, without a look at
// its side file.
bool is_windows_target(ETargetPlatform t) {
    return t == ETargetPlatform::targetplatform_win64 || t == ETargetPlatform::targetplatform_win64arm ||
           t == ETargetPlatform::targetplatform_win32;
}

// Bundle reading: true with its hash, size, version and product-id text.
bool read_bundle(const std::string& bundle, std::vector<std::uint8_t>& hash, std::int64_t& size,
                 std::string& version, std::string& product_id) {
    // Cleared before the checks, so a path that is no bundle leaves nothing of an earlier call in
    // the outputs.
    hash.clear();
    size = 0;
    version.clear();
    product_id.clear();
    const std::string plist_path = combine_path(bundle, "Contents/Info.plist");
    if (!is_folder(bundle) || !is_file(plist_path)) return false;

    auto plist = new_binary_plist();
    // A list that does not load is no failure here: version and product id stay empty and the
    // files are still hashed. YuqPid is looked up only when CFBundleVersion is present.
    if (plist->LoadFromFile(plist_path)) {
        auto top = plist->dict();
        ICFObjectPtr v;
        if (top && top->TryGetValue("CFBundleVersion", v)) {
            version = v->as_string();
            ICFObjectPtr pid;
            if (top->TryGetValue("YuqPid", pid)) product_id = pid->as_string();
        }
    }

    // Every file below the bundle, not under hidden or linked folders.
    std::vector<std::string> files;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(bundle, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const auto& entry = *it;
        std::error_code e2;
        // is_directory follows links, so a linked folder arrives here too and is kept from being
        // entered. The dot test prunes folders only; a regular file whose name starts with a dot
        // is still hashed.
        if (entry.is_directory(e2)) {
            if (entry.is_symlink(e2) || entry.path().filename().string().starts_with("."))
                it.disable_recursion_pending();
            continue;
        }
        if (entry.is_regular_file(e2)) files.push_back(entry.path().string());
    }
    // The file system lists entries in no fixed order, and the digest depends on the order of the
    // contents. Sorting the whole paths as text makes it repeatable: "a-b" comes before "a/b",
    // because "-" is lower than "/".
    std::sort(files.begin(), files.end());

    // One digest runs over the contents of all listed files, joined in sorted order; file names
    // and the borders between files do not enter it.
    auto sha1 = crypto::hash_create<crypto::TSha1>();
    sha1->Init();
    std::vector<char> buf(1 << 16);
    for (const auto& f : files) {
        if (size_of(f) > kMaxBundleFile) return false;
        std::ifstream in(f, std::ios::binary);
        if (!in) return false;
        // The last read of a file usually comes up short and sets the stream's fail state, yet
        // gcount still tells how much arrived. So the bytes are used before the loop tests the
        // stream again: 70000 bytes come as 65536 and then 4464.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const std::streamsize got = in.gcount();
            if (got > 0) {
                sha1->Update(buf.data(), got);
                size += got;
            }
        }
        // Reaching the end of the file is the normal way out of the loop; only a real read error
        // sets bad.
        if (in.bad()) return false;
    }
    crypto::TBytes digest;
    sha1->finalize(digest);
    hash.assign(digest.begin(), digest.end());
    return true;
}

// The process-wide cache: appended to, never shrunk.
std::mutex g_cache_lock;
// Hands out a reference to the list itself, so g_cache_lock must be held for as long as the result
// is used.
std::vector<std::shared_ptr<IExeVersion>>& cache() {
    static std::vector<std::shared_ptr<IExeVersion>> list;
    return list;
}

}  // namespace

// ---- TExeVersion ----

TExeVersion::TExeVersion(Empty) {}

TExeVersion::TExeVersion(std::int32_t aProductID, const std::string& aPath, ETargetPlatform atarget) {
    FProductID = aProductID;
    FTarget = atarget == ETargetPlatform::targetplatform_unknown ? base::current_target_platform() : atarget;
    // The program's own path replaces the spelling the caller gave, so FPath is never left empty
    // for the running program as long as get_exe_path has an answer.
    const std::string exe = get_exe_path();
    FThisExe = aPath.empty() || platform::same_file(aPath, exe);
    FPath = FThisExe ? exe : aPath;
}

// The constructor for Empty is private, which make_shared cannot reach, hence the plain new. The
// load result is dropped: a side file that cannot be read still yields an object, and callers tell
// by UpToDate being false, not by a null pointer.
std::shared_ptr<TExeVersion> TExeVersion::CreateFromVersionFile(const std::string& file_path) {
    auto v = std::shared_ptr<TExeVersion>(new TExeVersion(Empty{}));
    v->LoadExeVersionInfoFromFile(file_path);
    return v;
}

std::string TExeVersion::Path() const {
    std::lock_guard<std::mutex> l(FLock);
    return FPath;
}
bool TExeVersion::ThisExe() const {
    std::lock_guard<std::mutex> l(FLock);
    return FThisExe;
}
// FLock is not recursive. Code that holds it must use the members ending in _locked, since a call
// to a public getter on the same object would lock it again.
std::string TExeVersion::Version() {
    std::lock_guard<std::mutex> l(FLock);
    refresh_locked();
    return FVersion;
}
std::string TExeVersion::Hash() {
    std::lock_guard<std::mutex> l(FLock);
    refresh_locked();
    return to_hex(FHashBytes);
}
std::vector<std::uint8_t> TExeVersion::HashBytes() {
    std::lock_guard<std::mutex> l(FLock);
    refresh_locked();
    return FHashBytes;
}
// Does not refresh, although a refresh can replace the id with one from a side file or from a
// bundle's YuqPid. Call refresh first when that value is wanted.
std::int32_t TExeVersion::ProductID() const {
    std::lock_guard<std::mutex> l(FLock);
    return FProductID;
}
std::int64_t TExeVersion::FileSize() {
    std::lock_guard<std::mutex> l(FLock);
    // Zero doubles as "not read yet". For a file that really is empty this calls refresh_locked
    // each time, which returns at once when the object is up to date.
    if (FFileSize == 0) refresh_locked();
    return FFileSize;
}
ETargetPlatform TExeVersion::Target() const {
    std::lock_guard<std::mutex> l(FLock);
    return FTarget;
}
bool TExeVersion::UpToDate() const {
    std::lock_guard<std::mutex> l(FLock);
    return FUpToDate;
}
std::string TExeVersion::last_error() const {
    std::lock_guard<std::mutex> l(FLock);
    return FLastError;
}
bool TExeVersion::refresh() {
    std::lock_guard<std::mutex> l(FLock);
    return refresh_locked();
}

// Target locks and unlocks by itself, so this method must not hold FLock. A target that cannot be
// split into system and processor matches nothing.
bool TExeVersion::IsPlatformMatch() const {
    base::EOSPlatform os, my_os;
    base::EArchitecture arch, my_arch;
    if (!base::target_platform_split(Target(), os, arch)) return false;
    if (!base::target_platform_split(base::current_target_platform(), my_os, my_arch)) return false;
    return os == my_os && arch == my_arch;
}

bool TExeVersion::IsPlatformCompatible() const {
    using base::EArchitecture;
    base::EOSPlatform os, my_os;
    EArchitecture arch, my_arch;
    if (!base::target_platform_split(Target(), os, arch)) return false;
    if (!base::target_platform_split(base::current_target_platform(), my_os, my_arch)) return false;
    if (os != my_os) return false;
    // The switch is on the file's processor and the tests are on the running one, so the relation
    // is one-way: x86 code is accepted on x64, but x64 code is not accepted on x86.
    switch (arch) {
        case EArchitecture::arIntelX86: return my_arch == EArchitecture::arIntelX86 || my_arch == EArchitecture::arIntelX64;
        case EArchitecture::arIntelX64: return my_arch == EArchitecture::arIntelX64;
        case EArchitecture::arARM32: return my_arch == EArchitecture::arARM32 || my_arch == EArchitecture::arARM64;
        case EArchitecture::arARM64: return my_arch == EArchitecture::arARM64;
    }
    return false;
}

// Needs FLock held. A failure is recorded rather than thrown, so a refresh still completes with
// size and version filled in.
void TExeVersion::hash_file_locked() {
    FHashBytes.clear();
    FLastError.clear();
    try {
        crypto::TBytes digest = crypto::sha1_file_digest(FPath);
        FHashBytes.assign(digest.begin(), digest.end());
    } catch (const std::exception& e) {
        // The hash stays empty; the reason is kept for the caller's log.
        FLastError = "SHA-1 of \"" + FPath + "\" failed: " + e.what();
    }
}

// Needs FLock held. Work is done only while FUpToDate is false; a regular file takes one of the
// first three ways below, and any other path is tried as a bundle.
bool TExeVersion::refresh_locked() {
    if (FUpToDate) return true;
    const bool exists = is_file(FPath);
    if (exists) {
        if (FThisExe) {
            // The running program: its built-in version and the digest of its
            // own file; a side file beside it is not consulted.
            FFileSize = size_of(FPath);
            FVersion = ORVID_VERSION_TEXT;
            hash_file_locked();
        } else if (is_windows_target(FTarget)) {
            FFileSize = size_of(FPath);
            // FPath is not the running program here, so the text is built from the file's
            // last-write time.
            if (!get_file_version(FPath, FVersion, true)) FVersion.clear();
            hash_file_locked();
        } else if (!load_locked("")) {
            // Reached only when no side file could be loaded. When one was, its version, size and
            // hash stand as read and the program file is not hashed.
            FFileSize = size_of(FPath);
            std::string text;
            // The file name is used only if the text file is absent or unreadable; one that holds
            // just blanks gives an empty version.
            if (is_file(FPath + ".version") && load_text_file(FPath + ".version", text))
                FVersion = trim_text(text);
            else
                FVersion = version_from_file_name(extract_file_name(FPath));
            hash_file_locked();
        }
    } else {
        FHashBytes.clear();
        FVersion.clear();
        std::string pid_text;
        if (read_bundle(FPath, FHashBytes, FFileSize, FVersion, pid_text)) {
            if (FVersion.empty()) {
                // The side file of a bundle takes the place of its extension, so it is looked for
                // next to the folder, and then one folder higher.
                std::string side = change_file_ext(FPath, kSideFileSuffix);
                if (!is_file(side))
                    side = normalize_path(extract_file_dir(side, true) + "../" + extract_file_name(side));
                if (is_file(side)) {
                    auto other = CreateFromVersionFile(side);
                    // Locks a second object while holding this one's FLock. That cannot deadlock,
                    // because other was just created here and no other thread knows it.
                    std::lock_guard<std::mutex> l(other->FLock);
                    // The side file counts only if it describes exactly the contents just read.
                    // With a different hash or size it belongs to another state of the bundle and
                    // is ignored.
                    if (other->FUpToDate && other->FHashBytes == FHashBytes && other->FFileSize == FFileSize) {
                        FUpToDate = other->FUpToDate;
                        FProductID = other->FProductID;
                        FVersion = other->FVersion;
                        FFileSize = other->FFileSize;
                        FHashBytes = other->FHashBytes;
                        FTarget = other->FTarget;
                        if (FPath.empty()) FPath = other->FPath;
                    }
                }
            }
            // Comes after the side file, so an id in the bundle's own list wins over the one
            // stored there.
            if (!pid_text.empty()) {
                try {
                    std::size_t used = 0;
                    // stoll stops at the first character that is no digit, so used is compared
                    // with the length: "12a" uses 2 of 3 characters and is refused. Text without a
                    // number or too large throws; in each of these cases the earlier id stays.
                    long long v = std::stoll(pid_text, &used, 10);
                    if (used == pid_text.size() && v >= INT32_MIN && v <= INT32_MAX)
                        FProductID = static_cast<std::int32_t>(v);
                } catch (const std::exception&) {
                }
            }
        } else {
            // read_bundle writes straight into the fields and may have set the version before it
            // failed on a file.
            FVersion.clear();
            FHashBytes.clear();
        }
    }
    // Set even when nothing was found, so later changes on disk go unnoticed by this object. An
    // exception from the bundle reader skips this line, and the next call tries again.
    FUpToDate = true;
    return exists;
}

bool TExeVersion::LoadExeVersionInfoFromFile(const std::string& file_path) {
    std::lock_guard<std::mutex> l(FLock);
    return load_locked(file_path);
}

// Needs FLock held. No field changes until the text has parsed as a JSON object, so after a false
// result refresh_locked can go on with its other sources.
bool TExeVersion::load_locked(const std::string& file_path) {
    std::string side;
    if (!file_path.empty())
        side = expand_path(file_path);
    else
        side = ends_with(FPath, kSideFileSuffix) ? FPath : FPath + kSideFileSuffix;
    if (!is_file(side)) return false;
    std::string text;
    if (!load_text_file(side, text)) return false;
    nlohmann::json j;
    if (!base::parse_json_text(text, j) || !j.is_object()) return false;

    // These readers give false, empty text or 0 for a key that is missing or of another type,
    // where a plain get would throw on the wrong type.
    auto get_bool = [&](const char* k) { return j.contains(k) && j[k].is_boolean() ? j[k].get<bool>() : false; };
    auto get_text = [&](const char* k) {
        return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    // Numbers above INT64_MAX are capped instead of wrapping to negative; a number with a fraction
    // part, even 1.0, counts as no integer and gives 0.
    auto get_int = [&](const char* k) -> std::int64_t {
        if (!j.contains(k) || !j[k].is_number_integer()) return 0;
        return j[k].is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                               j[k].get<std::uint64_t>(), INT64_MAX))
                                         : j[k].get<std::int64_t>();
    };
    const std::int64_t pid = get_int("product_id");
    // An id outside 32 bits becomes 0 instead of being cut down: 4294967297 would otherwise turn
    // into 1.
    FProductID = pid >= INT32_MIN && pid <= INT32_MAX ? static_cast<std::int32_t>(pid) : 0;
    FVersion = get_text("version");
    FFileSize = get_int("file_size");
    base::TBytes hash;
    if (base::hex_to_bytes(get_text("hash_bytes"), hash))
        FHashBytes.assign(hash.begin(), hash.end());
    else
        FHashBytes.clear();
    base::parse_target_platform(get_text("target"), FTarget);
    // Whether an object describes the running program is settled by its path:
    // a side file beside another program cannot make it pass for this one.
    if (FPath.empty() || FPath == side) {
        // Applies to an object made from a side file, which has no path yet, or whose path is the
        // side file itself; it takes on the path of the program described.
        FPath = get_text("path");
        FThisExe = get_bool("this_exe");
    }
    FUpToDate = true;
    return true;
}

std::string TExeVersion::SaveExeVersionInfoToFile(const std::string& file_path) {
    std::lock_guard<std::mutex> l(FLock);
    if (!refresh_locked()) return {};
    // The ordered type writes the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json j;
    j["this_exe"] = FThisExe;
    j["product_id"] = FProductID;
    j["path"] = FPath;
    j["version"] = FVersion;
    j["file_size"] = FFileSize;
    j["hash_bytes"] = to_hex(FHashBytes);
    j["target"] = base::target_platform_name(FTarget);
    const std::string target = file_path.empty() ? FPath + kSideFileSuffix : expand_path(file_path);
    // Compact, every character outside ASCII as a \u escape.
    const std::string text = j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The replace handler in the dump above substitutes invalid UTF-8, for example in a path,
    // where the default handler would throw.
    if (text.empty() || !save_text_file(target, text)) return {};
    return target;
}

// ---- routines ----

std::shared_ptr<IExeVersion> get_exe_version_info(std::int32_t product_id, const std::string& path,
                                                  ETargetPlatform target) {
    std::string resolved;
    if (!path.empty()) {
        resolved = search_file(path);
        if (!is_file(resolved)) {
            // A bundle folder, for the macOS targets only.
            const bool mac = target == ETargetPlatform::targetplatform_mac64 ||
                             target == ETargetPlatform::targetplatform_mac64arm;
            resolved = expand_universal_path(path);
            if (!(mac && is_folder(resolved))) return nullptr;
        }
    }
    // Held across search and insertion, so two threads asking for the same file get one object.
    // The search takes each object's FLock in turn, so it waits for a refresh in progress, and
    // code holding an FLock must not call this function.
    std::lock_guard<std::mutex> l(g_cache_lock);
    for (const auto& v : cache()) {
        if (resolved.empty() ? v->ThisExe() : platform::same_file(v->Path(), resolved)) return v;
    }
    auto v = std::make_shared<TExeVersion>(product_id, resolved, target);
    cache().push_back(v);
    return v;
}

bool get_file_version(const std::string& path, std::string& version, bool date_fallback) {
    version.clear();
    if (path.empty() || platform::same_file(path, get_exe_path())) {
        version = ORVID_VERSION_TEXT;
        return true;
    }
    if (!date_fallback) return false;
    double creation = 0, access = 0, write = 0, change = 0;
    if (!get_file_times(path, creation, access, write, change, false, true)) return false;
    // Days since 1899-12-30 (UTC) to the calendar.
    const double secs = std::floor((write - 25569.0) * 86400.0 + 0.5);
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well,
    // before the conversion to an integer.
    if (!(secs > -1e15 && secs < 1e15)) return false;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4d.%.2d.%.2d.%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour * 60 + tm.tm_min);
    version = buf;
    return true;
}

std::string get_version_text(const std::string& path, const std::string& default_text) {
    std::string v;
    if (!get_file_version(path, v, false) || v.empty()) return default_text;
    std::string out;
    for (char c : v) {
        // "1, 2, 3" becomes "1.2.3".
        if (c == ',') out += '.';
        else if (c != ' ') out += c;
    }
    return out;
}

std::string get_program_version(const std::string& default_text) { return get_version_text("", default_text); }

std::string get_file_major_version(const std::string& path) {
    std::string v;
    if (!get_file_version(path, v, false)) return {};
    // Without a separator find_first_of gives npos and the whole text is returned: "10.4" gives
    // "10", "12" stays "12".
    return v.substr(0, v.find_first_of(",. \t"));
}

bool extract_app_bundle(const std::string& path, std::string& bundle) {
    bundle.clear();
    // The last match picks the innermost bundle: "/A.app/Contents/B.app/Contents/b" gives
    // "/A.app/Contents/B.app". The slash is part of the search, so a path ending in ".app" is not
    // matched.
    const auto pos = path.rfind(".app/");
    if (pos == std::string::npos || pos < 1) return false;
    bundle = path.substr(0, pos + 4);
    return true;
}

bool get_bundle_version(const std::string& bundle, std::string& hash_text, std::int64_t& size, std::string& version,
                        std::string& product_id) {
    std::vector<std::uint8_t> hash;
    const bool ok = read_bundle(bundle, hash, size, version, product_id);
    // Size, version and product id are meaningful only when the result is true.
    hash_text = ok ? to_hex(hash) : std::string();
    return ok;
}

}  // namespace orvid::fs
