#include "update/tarball.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "base/format.h"
#include "fs/copy_move.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/file_stream.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"

namespace orvid::update {

namespace {

constexpr int64_t kPieceWithProgress = 4194304;
constexpr int64_t kPieceQuiet = 1048576;

[[noreturn]] void refuse(const std::string& archive_path, const char* why) {
    throw ETarError(base::format("TAR entry \"%s\" refused: %s", {archive_path, why}));
}

// The components of a member path below the target folder: leading "/" and
// "." components dropped, ".." refused.
std::vector<std::string> member_components(const std::string& archive_path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= archive_path.size()) {
        size_t j = archive_path.find('/', i);
        if (j == std::string::npos) j = archive_path.size();
        const std::string c = archive_path.substr(i, j - i);
        if (c == "..") refuse(archive_path, "its path leaves the target folder");
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& comps) {
    std::string key;
    for (const auto& c : comps) key += (key.empty() ? "" : "/") + c;
    return key;
}

// A symbolic link's text must resolve inside the target folder whatever the
// other links of the archive point to: it is relative, and its ".."
// components come first only, so they climb the real folders that hold the
// link itself (never above the root, base_depth levels up) and no later ".."
// can climb back out through another link.
void check_symlink_target(const std::string& archive_path, const std::string& link, size_t base_depth) {
    if (link.empty()) refuse(archive_path, "its link target is empty");
    if (link[0] == '/') refuse(archive_path, "its link target is absolute");
    int64_t depth = static_cast<int64_t>(base_depth);
    bool named = false;
    size_t i = 0;
    while (i <= link.size()) {
        size_t j = link.find('/', i);
        if (j == std::string::npos) j = link.size();
        const std::string c = link.substr(i, j - i);
        if (c == "..") {
            if (named) refuse(archive_path, "its link target climbs back after a name");
            if (--depth < 0) refuse(archive_path, "its link target leaves the target folder");
        } else if (!c.empty() && c != ".") {
            named = true;
        }
        i = j + 1;
    }
}

// Makes the folders of comps[0, n) under dest one level at a time, refusing
// to pass through a symbolic link or anything that is not a folder.
std::string prepare_folder(const std::string& archive_path, const std::string& dest,
                           const std::vector<std::string>& comps, size_t n) {
    if (!fs::force_directories(dest) && !fs::directory_exists(dest))
        throw ETarError(base::format("Cannot create the folder \"%s\"", {dest}));
    std::string cur = dest;
    for (size_t i = 0; i < n; ++i) {
        cur = fs::combine_path(cur, comps[i]);
        const fs::TFileAttributes a = fs::get_file_attributes(cur, false);
        if (a.empty()) {
            if (!fs::force_directories(cur) && !fs::directory_exists(cur, false))
                throw ETarError(base::format("Cannot create the folder \"%s\"", {cur}));
            continue;
        }
        if (fs::is_symlink(a)) refuse(archive_path, "it would be written through a symbolic link");
        if (!fs::is_directory(a)) refuse(archive_path, "a file stands where its folder should be");
    }
    return cur;
}

// A free name beside a member's final name; made by make(name), which
// answers 0 or the errno (EEXIST: try another name).
std::string make_sibling(const std::string& folder, const std::string& name,
                         const std::function<int(const std::string&)>& make) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string free_name = fs::create_temp_file("." + name.substr(0, 64) + ".", true, folder);
        if (free_name.empty()) break;
        const int err = make(free_name);
        if (err == 0) return free_name;
        if (err != EEXIST) break;
    }
    return {};
}

void take_place(const std::string& archive_path, const std::string& temp, const std::string& target) {
    if (fs::move_file_code(temp, target) != 0) {
        fs::delete_file(temp, 0);
        throw ETarError(base::format("TAR entry \"%s\" could not be written to \"%s\"", {archive_path, target}));
    }
}

}  // namespace

// What one extraction keeps between its entries.
struct TTarBallReader::TExtractRun {
    int64_t limit = 0;    // most bytes written; 0: no limit
    int64_t written = 0;  // bytes written so far (files and copies)
    uint32_t umask = 022;
    std::map<std::string, std::string> files;                     // member path -> file written for it
    std::vector<std::pair<std::string, uint32_t>> folder_modes;  // applied at the end

    void add_written(const std::string& archive_path, int64_t bytes) {
        if (limit > 0 && (bytes > limit || written > limit - bytes))
            throw ETarError(base::format("TAR archive expands beyond its limit of %d bytes at \"%s\"",
                                         {limit, archive_path}));
        written += bytes;
    }
};

// ---- reader -----------------------------------------------------------------

std::shared_ptr<ITarBallReader> new_tarball_reader() { return std::make_shared<TTarBallReader>(); }

TTarBallReader::TTarBallReader() : FDict(new_tarball_dict()) {}

TTarBallReader::~TTarBallReader() { clear(); }

void TTarBallReader::clear() {
    FDict->Clear();
    if (Fowned) delete Ftar_stream;
    Ftar_stream = nullptr;
    Fowned = false;
    FCurrent.reset();
    Feof = false;
}

bool TTarBallReader::OpenFromStream(base::Stream* S, bool owned) {
    if (Fowned && Ftar_stream != S) delete Ftar_stream;
    Ftar_stream = S;
    Fowned = owned;
    Feof = false;
    FCurrent.reset();
    return S != nullptr;
}

bool TTarBallReader::next(ITarballFilePtr& aitem) {
    aitem.reset();
    if (Feof || !Ftar_stream) return false;
    const int64_t at = FCurrent ? FCurrent->next_start() : Ftar_stream->position();
    auto e = TTarBallItem::CreateFromReader(FDict, at);
    if (!e->ReadHeaderFromStream(Ftar_stream)) {
        Feof = true;
        return false;
    }
    FCurrent = e;
    aitem = e;
    return true;
}

bool TTarBallReader::extract_one(const ITarballFilePtr& item, const std::string& dest_dir, const TExtractCB& Callback,
                                 int64_t total, bool& aborted, TExtractRun& run) {
    if (Callback) Callback(item, item->data_start(), total);
    const std::string path = item->archive_path();
    const std::vector<std::string> comps = member_components(path);
    const ETarFileType type = item->type();
    if (item->is_directory()) {
        const std::string folder = prepare_folder(path, dest_dir, comps, comps.size());
        run.folder_modes.emplace_back(folder, item->mode() & 0777 & ~run.umask);
        return false;
    }
    if (comps.empty()) refuse(path, "it has no file name");
    if (type == tarfiletype_chardevice || type == tarfiletype_blockdevice || type == tarfiletype_pipe)
        refuse(path, "devices and pipes are not extracted");
    const std::string key = joined(comps);
    std::string earlier;  // the file a hard link names
    if (type == tarfiletype_symlink) check_symlink_target(path, item->link_name(), comps.size() - 1);
    if (type == tarfiletype_hardlink) {
        const std::string link = item->link_name();
        for (const char* c : {"/../", "/.."})
            if (("/" + link + "/").find(c) != std::string::npos) refuse(path, "its link target leaves the target folder");
        auto it = run.files.find(joined(member_components(link)));
        if (it == run.files.end()) refuse(path, "its link target is not an earlier file of the archive");
        earlier = it->second;
    }
    const std::string folder = prepare_folder(path, dest_dir, comps, comps.size() - 1);
    const std::string target = fs::combine_path(folder, comps.back());
    // A real folder stands there: the member is skipped (a link to one is replaced).
    if (const auto a = fs::get_file_attributes(target, false); fs::is_directory(a) && !fs::is_symlink(a)) return false;

    if (type == tarfiletype_symlink) {
        const std::string link = item->link_name();
        const std::string temp =
            make_sibling(folder, comps.back(), [&](const std::string& n) { return platform::make_symlink(link, n); });
        if (temp.empty()) throw ETarError(base::format("TAR entry \"%s\": the link could not be made", {path}));
        take_place(path, temp, target);
        run.files.erase(key);
        item->set_local_path(target);
        return true;
    }
    if (type == tarfiletype_hardlink) {
        std::string temp =
            make_sibling(folder, comps.back(), [&](const std::string& n) { return platform::make_hard_link(earlier, n); });
        if (temp.empty()) {
            // No hard links here: a copy of the earlier file, counted as written.
            std::error_code size_ec;
            run.add_written(path, static_cast<int64_t>(std::filesystem::file_size(earlier, size_ec)));
            temp = fs::create_temp_file("." + comps.back().substr(0, 64) + ".", false, folder);
            if (temp.empty() || fs::copy_file(earlier, temp, true, nullptr) != 0) {
                if (!temp.empty()) fs::delete_file(temp, 0);
                throw ETarError(base::format("TAR entry \"%s\": the link could not be made", {path}));
            }
        }
        take_place(path, temp, target);
        run.files[key] = target;
        item->set_local_path(target);
        return true;
    }

    run.add_written(path, item->size());
    // The bytes go to a temporary name beside the target first.
    const std::string temp = fs::create_temp_file("." + comps.back().substr(0, 64) + ".", false, folder);
    if (temp.empty()) return false;
    std::unique_ptr<base::Stream> out;
    if (!fs::open_file_write(temp, out, 2, false)) {
        fs::delete_file(temp, 0);
        return false;
    }
    item->set_local_path(target);
    int64_t copied = 0;
    bool cancelled = false;
    try {
        auto window = item->CreateReadStream(*Ftar_stream);
        base::TCopyProgressCallback progress;
        if (Callback) {
            // Copied into the callback: it runs after this block has ended.
            const int64_t start = item->data_start();
            progress = [item, start, total, Callback](base::Stream&, base::Stream&, int64_t done, int64_t) {
                if (done > 0) Callback(item, start + done, total);
            };
        }
        copied = tar_copy(*out, *window, item->size(), Callback ? kPieceWithProgress : kPieceQuiet, progress,
                          &cancelled);
        if (auto* f = dynamic_cast<fs::TYuqFileStream*>(out.get())) f->close();
        out.reset();
    } catch (...) {
        out.reset();
        fs::delete_file(temp, 0);
        throw;
    }
    if (cancelled) {
        aborted = true;
        fs::delete_file(temp, 0);
        return false;
    }
    if (copied != item->size()) {
        fs::delete_file(temp, 0);
        throw ETarError(base::format("TAR archive is truncated or unreadable: \"%s\" has %d of its %d bytes",
                                     {path, copied, item->size()}));
    }
    // Never wider than the entry's own permissions, and never set-id.
    platform::change_path_mode(temp, item->mode() & 0777 & ~run.umask);
    take_place(path, temp, target);
    run.files[key] = target;
    return true;
}

void TTarBallReader::set_expand_limit(int64_t max_bytes) { Fexpand_limit = max_bytes > 0 ? max_bytes : 0; }

int32_t TTarBallReader::extract(const std::string& dest_dir, const TExtractCB& Callback) {
    if (!Ftar_stream) return 0;
    const int64_t total = Ftar_stream->size();
    TExtractRun run;
    run.limit = Fexpand_limit;
    run.umask = platform::process_umask();
    int32_t count = 0;
    bool aborted = false;
    auto finish = [&run] {
        // Deepest first: a folder that loses its own write right comes last.
        for (auto it = run.folder_modes.rbegin(); it != run.folder_modes.rend(); ++it)
            platform::change_path_mode(it->first, it->second);
    };
    try {
        for (const auto& item : FDict->items()) {
            if (extract_one(item, dest_dir, Callback, total, aborted, run)) ++count;
            if (aborted) return count;
        }
        ITarballFilePtr item;
        while (!Feof && next(item)) {
            if (extract_one(item, dest_dir, Callback, total, aborted, run)) ++count;
            if (aborted) return count;
        }
    } catch (const base::EAbort&) {
        return count;
    }
    finish();
    return count;
}

TIntegerWait TTarBallReader::extract_async(const std::string& dest_dir, const TExtractCB& Callback) {
    auto wait = proc::new_generic_wait_integer();
    auto self = shared_from_this();
    proc::start_owned_thread([self, wait, dest_dir, Callback] {
        try {
            const int32_t r = self->extract(dest_dir, Callback);
            wait->complete(r >= 0, r);
        } catch (...) {
            wait->complete(false, -1);
        }
    });
    return wait;
}

// ---- staged extraction ------------------------------------------------------

int32_t extract_staged(ITarBallReader& reader, const std::string& dest_dir, const TExtractCB& Callback,
                       const std::function<bool(const std::string& path)>& may_replace) {
    const std::string dest = fs::exclude_trailing_delimiters(fs::normalize_path(dest_dir));
    const std::string parent = fs::extract_file_dir(dest, false);
    const std::string name = fs::extract_file_name(dest);
    if (dest.empty() || name.empty() || parent.empty())
        throw ETarError(base::format("Cannot unpack into \"%s\"", {dest_dir}));
    if (!fs::force_directories(parent) && !fs::directory_exists(parent))
        throw ETarError(base::format("Cannot create the folder \"%s\"", {parent}));
    // Under the program's own temporary name: one a kill leaves goes at a
    // later start (platform/own_temp.h).
    std::string staging;
    if (platform::make_own_temp_dir(dest, staging) != 0) {
        // A folder the user may write in a parent they may not: staged inside.
        if (!fs::force_directories(dest) || platform::make_own_temp_dir(fs::combine_path(dest, "staging"), staging) != 0)
            throw ETarError(base::format("Cannot create a staging folder beside \"%s\"", {dest}));
    }
    struct Staged {
        std::string& path;
        ~Staged() { platform::own_temp_dir_done(path); }
    } staged{staging};
    auto remove_staging = [&staging] {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);  // links are removed, never followed
    };
    int32_t count = 0;
    try {
        count = reader.extract(staging, Callback);
    } catch (...) {
        remove_staging();
        throw;
    }
    // Everything is in: each top-level name takes its place in one rename,
    // an existing one swapped out whole and removed with the staging folder.
    const uint32_t folder_mode = 0777 & ~platform::process_umask();
    try {
        if (!fs::directory_exists(dest, false)) {
            if (may_replace && !may_replace(dest))
                throw ETarError(base::format("The pack may not be unpacked into \"%s\"", {dest}));
            if (fs::file_exists(dest, false) || platform::rename_path(staging, dest, true) != 0)
                throw ETarError(base::format("Cannot move the unpacked files into \"%s\"", {dest}));
            platform::change_path_mode(dest, folder_mode);
            return count;
        }
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(staging, ec), last; !ec && it != last; it.increment(ec))
            names.push_back(it->path().filename().string());
        if (ec) throw ETarError(base::format("Cannot list the staging folder \"%s\"", {staging}));
        std::sort(names.begin(), names.end());
        if (may_replace)
            for (const auto& n : names)
                if (!may_replace(fs::combine_path(dest, n)))
                    throw ETarError(base::format("The pack may not replace \"%s\"", {fs::combine_path(dest, n)}));
        for (const auto& n : names) {
            const std::string from = fs::combine_path(staging, n);
            const std::string to = fs::combine_path(dest, n);
            int err = fs::get_file_attributes(to, false).empty() ? platform::rename_path(from, to, true)
                                                                  : platform::exchange_paths(from, to);
            if (platform::exchange_unsupported(err)) {
                // No exchange on this file system: a file is replaced by
                // rename; a folder is moved aside first.
                const auto a = fs::get_file_attributes(to, false);
                if (!fs::is_directory(a) || fs::is_symlink(a)) {
                    err = platform::rename_path(from, to, false);
                } else {
                    std::string aside = fs::combine_path(staging, "." + n.substr(0, 64) + ".old-XXXXXX");
                    err = platform::make_temp_dir(aside);
                    if (!err) err = platform::rename_path(to, fs::combine_path(aside, n), false);
                    if (!err) err = platform::rename_path(from, to, true);
                }
            }
            if (err != 0)
                throw ETarError(base::format("Cannot move \"%s\" into \"%s\": %s", {n, dest, std::string(std::strerror(err))}));
        }
    } catch (...) {
        remove_staging();
        throw;
    }
    remove_staging();
    return count;
}

// ---- writer -----------------------------------------------------------------

TTarballWriter::TTarballWriter() : FDict(new_tarball_dict()) {}

TTarballWriter::~TTarballWriter() { clear(); }

ITarballFilePtr TTarballWriter::add_data(const base::TBytes& data, const std::string& archive_name) {
    return TTarBallItem::CreateFromData(data, archive_name, FDict, &Fdefaults);
}

ITarballFilePtr TTarballWriter::add_text(const std::string& data, const std::string& archive_name) {
    return add_data(base::TBytes(data.begin(), data.end()), archive_name);
}

ITarballFilePtr TTarballWriter::add_file(const std::string& file_path, const std::string& archive_name,
                                         const TExtractCB& Callback) {
    // Listed only once its final archive path is known: the path is the key.
    auto e = TTarBallItem::CreateFromFile(file_path, nullptr, &Fdefaults);
    if (e->valid() && !archive_name.empty()) e->set_archive_path(archive_name);
    if (e->valid()) e->list_in(FDict);
    if (Callback) Callback(e, FDict->count(), FDict->data_size());
    if (e->valid() && e->is_directory()) {
        std::vector<std::string> children = fs::find_files_ex(file_path, "*", 5, 5, 0);
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            std::string child_name;
            if (!archive_name.empty()) {
                child_name = archive_name;
                if (child_name.back() != '/') child_name += '/';
                const size_t cut = child.find_last_of("/\\");
                child_name += cut == std::string::npos ? child : child.substr(cut + 1);
            }
            add_file(child, child_name, Callback);
        }
    }
    return e;
}

TIntegerWait TTarballWriter::add_file_async(const std::string& file_path, const TExtractCB& Callback,
                                            const std::string& archive_name) {
    auto wait = proc::new_generic_wait_integer();
    auto self = shared_from_this();
    proc::start_owned_thread([self, wait, file_path, Callback, archive_name] {
        try {
            const int32_t before = self->count();
            self->add_file(file_path, archive_name, Callback);
            const int32_t added = self->count() - before;
            wait->complete(added > 0, added);
        } catch (...) {
            wait->complete(false, -1);
        }
    });
    return wait;
}

int32_t TTarballWriter::build(base::Stream& dst, const TExtractCB& Callback) {
    const int64_t total = Callback ? FDict->total_size() : 0;
    int64_t done = 0;
    int32_t n = 0;
    ITarballFilePtr last;
    for (const auto& e : FDict->items()) {
        last = e;
        base::TCopyProgressCallback progress;
        if (Callback)
            progress = [&](base::Stream&, base::Stream&, int64_t copied, int64_t) { Callback(e, done + copied, total); };
        const int64_t written = e->WriteToStream(dst, progress);
        ++n;
        if (written != e->total_length()) {
            if (Callback) Callback(e, -n, total);
            return -n;
        }
        done += written;
    }
    if (Callback) Callback(last, done, total);
    base::write_zeros_checked(dst, 1024);
    done += 1024;
    if (Callback) Callback(last, done, total);
    return n;
}

TIntegerWait TTarballWriter::build_async(base::Stream* dst, bool free_stream, const TExtractCB& Callback) {
    auto wait = proc::new_generic_wait_integer();
    auto self = shared_from_this();
    proc::start_owned_thread([self, wait, dst, free_stream, Callback] {
        try {
            const int32_t r = self->build(*dst, Callback);
            if (free_stream) delete dst;
            wait->complete(r >= 0, r);
        } catch (...) {
            if (free_stream) delete dst;
            wait->complete(false, -1);
        }
    });
    return wait;
}

}  // namespace orvid::update
