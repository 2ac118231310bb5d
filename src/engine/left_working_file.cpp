// src/engine/left_working_file.cpp
#include "engine/left_working_file.h"

#include <mutex>
#include <set>
#include <vector>

#include "base/json_text.h"
#include "engine/record_writer.h"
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
    // Waits while the file's drive does not answer.
    const auto now = fs::file_identity(left->path);
    if (!now) {
        // A folder that is not there (a drive not mounted now) says nothing
        // of the file: the record waits for the drive.
        platform::NodeStat folder;
        if (platform::stat_node(fs::extract_file_dir(left->path), true, folder) != 0) return eleft_working_fate::kept;
        drop_record(working_folder, record_path);
        return eleft_working_fate::gone;
    }
    if (!fs::is_recorded_file(left->identity, *now, fs::erecord_use::own_work)) {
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
