// src/engine/left_working_file.cpp
#include "engine/left_working_file.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <vector>

#include "base/json_text.h"
#include "engine/record_writer.h"
#include "engine/task_finalize.h"
#include "ffmpeg/json_members.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/fs_node.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

namespace {

using TJson = ffmpeg::TJson;

// A record is a few hundred bytes; anything much larger is no record.
constexpr int64_t kMaxRecordBytes = 64 << 10;
constexpr uint32_t kDeleteRetryMs = 200;

// The records a settling of this process holds: a second start in the same
// process (or a deleter and a start) does not settle one twice at once.
std::mutex g_busy_lock;
std::set<std::string> g_busy;

struct TBusy {
    std::string record;
    bool held = false;
    explicit TBusy(std::string r) : record(std::move(r)) {
        std::lock_guard g(g_busy_lock);
        held = g_busy.insert(record).second;
    }
    ~TBusy() {
        if (!held) return;
        std::lock_guard g(g_busy_lock);
        g_busy.erase(record);
    }
};

void drop_record(const std::string& working_folder, const std::string& record_path) {
    record_writer(working_folder)->erase(record_path);
}

bool is_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The task's records (its settings file, or the runtime folder's mark of a
// record that could not be written) say that its finished output waits for
// its final name at path: a left record that a kill kept beside them (the
// run finished after its last look) speaks for no leftover.
bool finished_output_at(const std::string& working_folder, const std::string& hash, const std::string& path) {
    if (hash.empty() || !task_hash_names_files(hash)) return false;
    const auto names = [&](const TTaskOutput& o) {
        return o.fate == eoutput_fate::awaiting_answer && o.path == path;
    };
    std::string text, why;
    TJson js;
    if (fs::load_regular_text(task_settings_file(working_folder, hash), text, fs::kMaxProgramTextFile, why) &&
        base::parse_json_text(text, js) && js.is_object()) {
        TTaskOutput recorded;
        recorded.LoadFromJson(js);
        if (names(recorded)) return true;
    }
    return names(read_task_finished_mark(task_finished_mark_file(hash, false)));
}

}  // namespace

std::string left_working_record_file(const std::string& working_folder, const std::string& working_path) {
    const std::string name = fs::extract_file_name(working_path);
    if (working_folder.empty() || name.empty()) return {};
    return fs::combine_path(working_folder, "left_" + name + ".json");
}

std::string left_working_record_text(const TLeftWorkingFile& left) {
    TJson js;
    js["path"] = ffmpeg::json_path_value(left.path);
    js["device"] = left.identity.device;
    js["inode"] = left.identity.inode;
    js["size"] = left.identity.size;
    js["mtime_ns"] = left.identity.mtime_ns;
    if (!left.identity.fingerprint.empty()) js["fingerprint"] = left.identity.fingerprint;
    if (left.folder_device != 0) js["folder_device"] = left.folder_device;
    if (!left.hash.empty()) js["hash"] = left.hash;
    return ffmpeg::json_record_text(js);
}

std::optional<TLeftWorkingFile> parse_left_working_record(const std::string& text, std::string& why) {
    TJson js;
    if (!base::parse_json_text(text, js, &why)) return std::nullopt;
    const auto field = [&](const char* name, bool text_field) -> const TJson* {
        if (!js.is_object() || !js.contains(name)) return nullptr;
        const TJson& v = js[name];
        const bool fits = text_field ? !ffmpeg::json_path_from(v).empty() : v.is_number_integer();
        return fits ? &v : nullptr;
    };
    const TJson* path = field("path", true);
    const TJson* device = field("device", false);
    const TJson* inode = field("inode", false);
    const TJson* size = field("size", false);
    const TJson* mtime = field("mtime_ns", false);
    if (!path || !device || !inode || !size || !mtime || !device->is_number_unsigned() ||
        !inode->is_number_unsigned() || !size->is_number_unsigned()) {
        why = "a field is missing or of another type";
        return std::nullopt;
    }
    TLeftWorkingFile left;
    left.path = ffmpeg::json_path_from(*path);
    if (left.path.empty() || left.path.front() != '/') {
        why = "the path is not absolute";
        return std::nullopt;
    }
    left.identity.device = device->get<uint64_t>();
    left.identity.inode = inode->get<uint64_t>();
    left.identity.size = size->get<uint64_t>();
    left.identity.mtime_ns = mtime->get<int64_t>();
    // Added later: absent in a record of an earlier version, which speaks
    // for its node alone and whose folder counts as the drive.
    const TJson* print = field("fingerprint", true);
    const TJson* folder = field("folder_device", false);
    const TJson* hash = field("hash", true);
    if ((js.contains("fingerprint") && (!print || !is_hex(print->get<std::string>()))) ||
        (js.contains("folder_device") && (!folder || !folder->is_number_unsigned())) ||
        (js.contains("hash") && (!hash || !task_hash_names_files(hash->get<std::string>())))) {
        why = "a field is of another type";
        return std::nullopt;
    }
    if (print) left.identity.fingerprint = print->get<std::string>();
    if (folder) left.folder_device = folder->get<uint64_t>();
    if (hash) left.hash = hash->get<std::string>();
    return left;
}

void remember_left_working_file(const std::string& working_folder, const TLeftWorkingFile& left) {
    const std::string record = left_working_record_file(working_folder, left.path);
    if (!record.empty()) record_writer(working_folder)->put(record, left_working_record_text(left));
}

void forget_left_working_file(const std::string& working_folder, const std::string& working_path) {
    const std::string record = left_working_record_file(working_folder, working_path);
    if (!record.empty()) drop_record(working_folder, record);
}

bool left_file_drive_away(const std::string& path, uint64_t folder_device) {
    platform::NodeStat folder;
    if (platform::stat_node(fs::extract_file_dir(path), true, folder) != 0) return true;
    return folder_device != 0 && folder.device != folder_device;
}

eleft_working_fate settle_left_working_record(const std::string& working_folder, const std::string& record_path,
                                              const TLeftFileLog& log) {
    std::string text, why;
    if (!fs::load_regular_text(record_path, text, kMaxRecordBytes, why)) {
        log(log::LK_WARNING, "The record of a left working file " + record_path + " is dropped: the file " + why);
        drop_record(working_folder, record_path);
        return eleft_working_fate::bad_record;
    }
    const auto left = parse_left_working_record(text, why);
    if (!left) {
        log(log::LK_WARNING, "The record of a left working file " + record_path + " is dropped: " + why);
        drop_record(working_folder, record_path);
        return eleft_working_fate::bad_record;
    }
    if (finished_output_at(working_folder, left->hash, left->path)) {
        log(log::LK_INFO, "The left working file is the converted file that waits for its final name and stays: " +
                              left->path);
        drop_record(working_folder, record_path);
        return eleft_working_fate::finished;
    }
    // Waits while the file's drive does not answer.
    platform::NodeStat st;
    if (platform::stat_node(left->path, false, st) != 0 || S_ISDIR(st.mode)) {
        // A drive not mounted now (its folder gone, or another drive's
        // folder in its place) says nothing of the file: the record waits
        // for the drive.
        if (left_file_drive_away(left->path, left->folder_device)) return eleft_working_fate::kept;
        drop_record(working_folder, record_path);
        return eleft_working_fate::gone;
    }
    if (!fs::is_recorded_or_grown_file_at(left->identity, left->path)) {
        log(log::LK_INFO, "Another file took the name of a left working file and stays: " + left->path);
        drop_record(working_folder, record_path);
        return eleft_working_fate::replaced;
    }
    if (!fs::delete_file(left->path, kDeleteRetryMs) && fs::file_identity(left->path)) {
        log(log::LK_WARNING, "Unable to delete the left working file " + left->path);
        return eleft_working_fate::kept;
    }
    log(log::LK_INFO, "Left working file deleted: " + left->path);
    drop_record(working_folder, record_path);
    return eleft_working_fate::deleted;
}

void settle_left_working_files(const std::string& working_folder, TLeftFileLog log) {
    if (working_folder.empty()) return;
    proc::start_owned_thread([working_folder, log = std::move(log)] {
        // Each record in turn: one whose drive does not answer holds those
        // after it until it does.
        for (const auto& record : fs::find_files(working_folder, "left_*.json")) {
            TBusy busy(record);
            if (busy.held) settle_left_working_record(working_folder, record, log);
        }
    });
}

}  // namespace orvid::engine
