#include "fs/file_batch.h"

#include <cerrno>
#include <memory>
#include <map>

#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/own_temp.h"
#include "platform/sys_error.h"

namespace orvid::fs {

struct TFileBatch::TEntry {
    std::string path;  // as given (deletions), expanded (puts)
    bool erase = false;
    int error = 0;
    std::unique_ptr<platform::TOwnTempFile> tmp;  // a put's new content, written
};

TFileBatch::TFileBatch(std::function<void()> step) : Fstep(std::move(step)) {}

// Temporaries not committed go with their entries.
TFileBatch::~TFileBatch() = default;

void TFileBatch::stepped() const {
    if (Fstep) Fstep();
}

size_t TFileBatch::size() const { return Fentries.size(); }

size_t TFileBatch::put(const std::string& path, std::string_view bytes) {
    TEntry e;
    e.path = expand_universal_path(path);
    if (path.empty()) {
        e.error = ENOENT;
    } else {
        e.tmp = std::make_unique<platform::TOwnTempFile>();
        e.error = stage_replacement(e.path, bytes, *e.tmp, true);
        if (e.error != 0) e.tmp.reset();
    }
    stepped();
    Fentries.push_back(std::move(e));
    return Fentries.size() - 1;
}

size_t TFileBatch::erase(const std::string& path) {
    TEntry e;
    e.path = path;
    e.erase = true;
    Fentries.push_back(std::move(e));
    return Fentries.size() - 1;
}

std::vector<int> TFileBatch::commit() {
    // The new contents on the drive before any takes its file's name.
    for (auto& e : Fentries) {
        if (!e.tmp) continue;
        e.error = e.tmp->sync_closed();
        if (e.error != 0) e.tmp.reset();
        stepped();
    }
    std::map<std::string, std::string> folders;  // a folder and a file in it
    for (auto& e : Fentries) {
        if (e.erase) {
            const int32_t status = delete_file_code(e.path);
            const int err = status == 0 ? 0 : platform::errno_from_status(status);
            e.error = status == 0 || err == ENOENT ? 0 : (err != 0 ? err : EIO);
        } else if (e.tmp) {
            e.error = e.tmp->commit(e.path);
            e.tmp.reset();
            if (e.error == 0) folders.emplace(extract_file_dir(e.path), e.path);
        } else {
            continue;  // failed when staged
        }
        stepped();
    }
    // Some file systems refuse fsync on folders; the renames stand anyway.
    for (const auto& [folder, file] : folders) {
        platform::sync_parent_dir(file);
        stepped();
    }
    std::vector<int> out;
    out.reserve(Fentries.size());
    for (const auto& e : Fentries) out.push_back(e.error);
    Fentries.clear();
    return out;
}

}  // namespace orvid::fs
