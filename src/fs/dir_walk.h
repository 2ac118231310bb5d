// src/fs/dir_walk.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/node_info.h"
#include "platform/dir_walk.h"

namespace orvid::fs {

// Folder listings: file-name matchers, a duplicate list against link loops,
// a forward-only folder walker and the file finder over a folder tree.
//
// Masks match whole names case-insensitively: "*" any run of characters,
// "?" one character, "[...]" a character set (the wildcard matcher only).
// Every other character of a mask stands for itself. A walker, a matcher and
// a duplicate list belong to one thread at a time.

class IMaskMatcher {
public:
    virtual ~IMaskMatcher() = default;
    virtual std::string mask() = 0;
    virtual bool match(const std::string& name) = 0;
};

// One wildcard mask; an empty mask or "*" matches everything.
class TMaskFileMatcher : public IMaskMatcher {
public:
    explicit TMaskFileMatcher(const std::string& amask);
    bool prepare(const std::string& amask);
    std::string mask() override { return FMask; }
    bool match(const std::string& name) override;

private:
    std::string FMask;
    bool FMatchAll = true;
    bool FPrepared = false;
    std::u32string FPattern;  // the mask in code points, lower-cased
};

// Several masks: a name matches when one of them does; no masks match
// nothing.
class TMaskFilesMatcher : public IMaskMatcher {
public:
    explicit TMaskFilesMatcher(const std::vector<std::string>& amasks);
    bool prepare(const std::vector<std::string>& amasks);
    std::string mask() override;
    bool match(const std::string& name) override;

private:
    std::vector<std::string> FMasks;
    bool FMatchAll = false;
    std::vector<std::unique_ptr<TMaskFileMatcher>> FMatcher;
};

// One wildcard mask compiled into an anchored, case-insensitive PCRE2
// expression; every character of the mask but "*" and "?" is matched
// literally (regular-expression syntax in a mask means nothing).
class TMaskPcreFileMatcher : public IMaskMatcher {
public:
    explicit TMaskPcreFileMatcher(const std::string& amask);
    ~TMaskPcreFileMatcher() override;
    virtual bool prepare(const std::string& amask);
    std::string mask() override { return Fmask; }
    bool match(const std::string& name) override;
    // The expression built from the mask (empty for match-all).
    const std::string& expression() const { return FExpression; }

private:
    void free_regex();
    std::string Fmask;
    bool FMatchAll = true;
    bool FPrepared = false;
    std::string FExpression;
    void* FRegEx = nullptr;  // pcre2_code*
};

// Turns a mask into the expression TMaskPcreFileMatcher compiles.
std::string mask_to_regex(const std::string& mask);

std::shared_ptr<IMaskMatcher> new_mask_matcher(const std::string& mask, bool pcre);
std::shared_ptr<IMaskMatcher> create_masks_matcher(const std::vector<std::string>& masks);

class IPathList {
public:
    virtual ~IPathList() = default;
    virtual int32_t count() = 0;
    virtual void Clear() = 0;
    // True when Key was present already (nothing added).
    virtual bool find_or_add(const std::string& Key) = 0;
    virtual std::vector<std::string> getlist() = 0;
};

// Keys compared after upper-casing, hashed into buckets (at least 256).
class TDupeCheckList : public IPathList {
public:
    explicit TDupeCheckList(uint32_t Size);
    int32_t count() override { return FCount; }
    void Clear() override;
    bool find_or_add(const std::string& Key) override { return !add(Key); }
    std::vector<std::string> getlist() override;
    // False when the key is present already.
    virtual bool add(const std::string& Key);

protected:
    virtual uint32_t hash(const std::string& upper_key) const;

private:
    struct TPathStorage {
        int32_t seq;
        uint32_t hash;
        std::string key;
    };
    std::vector<std::vector<TPathStorage>> FBuckets;
    uint32_t FBucketCount;
    int32_t FCount = 0;
};

class IDirWalkthrough {
public:
    virtual ~IDirWalkthrough() = default;
    virtual ENodeInfos infos_req() = 0;
    virtual void set_infos_req(ENodeInfos v) = 0;
    // The status that ended the walk: 0 at a normal end, else why the folder
    // could not be listed (5 access denied, 3 path not found, ...).
    virtual int32_t last_error() = 0;
    virtual std::string base_path() = 0;
    virtual std::string mask() = 0;
    // The last folder name of the base path.
    virtual std::string last_dir() = 0;
    // The next entry ("." and ".." never come); false at the end, with
    // entry.error_code = last_error.
    virtual bool next(TPathInformation& entry) = 0;
};

// A walker over one folder. Entries are described without following links
// (a link carries faSymLink, with faDirectory when it leads to a folder),
// then completed with the asked fields.
class TDirWalkthrough : public IDirWalkthrough {
public:
    TDirWalkthrough(const std::string& Path, const std::string& Mask, bool all_dir, ENodeInfos info_level);
    TDirWalkthrough(std::shared_ptr<IMaskMatcher> Matcher, const std::string& Path, bool all_dir,
                    ENodeInfos info_level);
    ENodeInfos infos_req() override { return Finfos_req; }
    void set_infos_req(ENodeInfos v) override { Finfos_req = v; }
    int32_t last_error() override { return Flast_error; }
    std::string base_path() override { return Fbase_path; }
    std::string mask() override { return FMask; }
    std::string last_dir() override;
    bool next(TPathInformation& entry) override;

private:
    void open_listing();
    std::string Fbase_path;
    std::string FMask;
    ENodeInfos Finfos_req;
    int32_t Flast_error = 0;
    bool Fhave_mask = false;
    bool Fall_dir = false;
    bool FNoMoreRecs = false;
    std::shared_ptr<IMaskMatcher> FMatcher;
    platform::DirReader FReader;
};

// The folder of path_with_mask, with its file-name part as mask.
std::shared_ptr<IDirWalkthrough> create_dir_walkthrough(const std::string& path_with_mask, bool all_dir,
                                                        ENodeInfos info_level);

// Kind bits of find_files_ex.
inline constexpr uint8_t FK_PLAIN = 1, FK_LINKED = 2, FK_HIDDEN = 4;
inline constexpr uint8_t RK_PLAIN = 1, RK_HIDDEN = 2, RK_LINKED = 4, RK_LINKED_CHECKED = 8;

// The paths of the entries of the chosen kinds under folder, in walk order.
// Folders are matched on their full path. Following links into folders
// (RK_LINKED or RK_LINKED_CHECKED) always guards against loops: a folder
// whose device and inode were met already on the walk is not entered again.
std::vector<std::string> find_files_ex(const std::string& folder, const std::string& mask, uint8_t dir_kinds,
                                       uint8_t file_kinds, uint8_t recurse_kinds);
std::vector<std::string> find_files(const std::string& folder, const std::string& mask);
std::vector<std::string> find_files_recursive(const std::string& folder, const std::string& mask, bool recursive);

}  // namespace orvid::fs
