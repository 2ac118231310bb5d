#include "update/tarball.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "fs/copy_move.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/file_stream.h"
#include "fs/node_info.h"
#include "fs/path_text.h"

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

// A link target must stay inside the target folder: relative, and never
// climbing above the root. base is the depth the target is read from.
void check_link_target(const std::string& archive_path, const std::string& link, size_t base_depth) {
    if (link.empty()) return;
    if (link[0] == '/') refuse(archive_path, "its link target is absolute");
    int64_t depth = static_cast<int64_t>(base_depth);
    size_t i = 0;
    while (i <= link.size()) {
        size_t j = link.find('/', i);
        if (j == std::string::npos) j = link.size();
        const std::string c = link.substr(i, j - i);
        if (c == "..") {
            if (--depth < 0) refuse(archive_path, "its link target leaves the target folder");
        } else if (!c.empty() && c != ".") {
            ++depth;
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

fs::TFileAttributes mode_attributes(uint32_t mode) {
    fs::TFileAttributes a{fs::faNormal};
    const fs::TFileAttribute rights[9] = {fs::faOwnerRead,  fs::faOwnerWrite,  fs::faOwnerExecute,
                                          fs::faGroupRead,  fs::faGroupWrite,  fs::faGroupExecute,
                                          fs::faOthersRead, fs::faOthersWrite, fs::faOthersExecute};
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) a.add(rights[i]);
    if ((mode & 0222) == 0) a.add(fs::faReadOnly);
    return a;
}

}  // namespace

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

bool TTarBallReader::extract_one(const ITarballFilePtr& item, const std::string& dest_dir,
                                 const TExtractCB& Callback, int64_t total, bool& aborted) {
    if (Callback) Callback(item, item->data_start(), total);
    const std::string path = item->archive_path();
    const std::vector<std::string> comps = member_components(path);
    if (item->is_directory()) {
        prepare_folder(path, dest_dir, comps, comps.size());
        return false;
    }
    if (comps.empty()) refuse(path, "it has no file name");
    if (item->type() == tarfiletype_symlink) check_link_target(path, item->link_name(), comps.size() - 1);
    if (item->type() == tarfiletype_hardlink) {
        check_link_target(path, item->link_name(), 0);
        member_components(item->link_name());
    }
    const std::string folder = prepare_folder(path, dest_dir, comps, comps.size() - 1);
    const std::string target = fs::combine_path(folder, comps.back());
    if (fs::is_directory(fs::get_file_attributes(target, false))) return false;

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
            const int64_t start = item->data_start();
            progress = [&](base::Stream&, base::Stream&, int64_t done, int64_t) {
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
    if ((item->mode() & 0777) != 0) fs::set_file_attributes_if_file(temp, mode_attributes(item->mode()), false);
    if (fs::move_file_code(temp, target) != 0) {
        fs::delete_file(temp, 0);
        return false;
    }
    return true;
}

int32_t TTarBallReader::extract(const std::string& dest_dir, const TExtractCB& Callback) {
    if (!Ftar_stream) return 0;
    const int64_t total = Ftar_stream->size();
    int32_t count = 0;
    bool aborted = false;
    try {
        for (const auto& item : FDict->items()) {
            if (extract_one(item, dest_dir, Callback, total, aborted)) ++count;
            if (aborted) return count;
        }
        ITarballFilePtr item;
        while (!Feof && next(item)) {
            if (extract_one(item, dest_dir, Callback, total, aborted)) ++count;
            if (aborted) return count;
        }
    } catch (const base::EAbort&) {
    }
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
