// src/engine/removed_tasks.cpp
#include "engine/removed_tasks.h"

#include <utility>
#include <vector>

#include "base/json_text.h"
#include "crypto/hashes.h"
#include "engine/record_writer.h"
#include "engine/task_finalize.h"
#include "ffmpeg/json_members.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/fs_node.h"

namespace orvid::engine {

namespace {

using TJson = ffmpeg::TJson;

// A record is a few hundred bytes; anything much larger is no record.
constexpr int64_t kMaxRecordBytes = 64 << 10;

std::string folder_key(const std::string& working_folder) { return fs::exclude_trailing_delimiters(working_folder); }

// The records of a task in its working folder, as the task names them.
std::vector<std::string> task_records(const std::string& working_folder, const std::string& hash) {
    std::vector<std::string> out;
    for (auto p : {task_meta_file(working_folder, hash), task_settings_file(working_folder, hash),
                   task_sources_list_file(working_folder, hash), task_report_file(working_folder, hash)})
        if (!p.empty()) out.push_back(std::move(p));
    return out;
}

}  // namespace

TRemovedTasks::TRemovedTasks(std::string folder) : Ffolder(std::move(folder)) {}

std::string TRemovedTasks::record_file(const std::string& folder, const std::string& working_folder,
                                       const std::string& hash) {
    crypto::TMD5 md5;
    md5.Init();
    md5.Update(std::string_view(folder_key(working_folder) + '\n' + hash));
    return fs::combine_path(folder, "removed_" + md5.hex_string() + ".json");
}

void TRemovedTasks::remove(const std::string& working_folder, const std::string& hash) {
    if (!task_hash_names_files(hash) || hash.empty() || working_folder.empty()) return;
    carry_out(working_folder, hash);
}

void TRemovedTasks::carry_out(const std::string& working_folder, const std::string& hash) {
    const auto records = task_records(working_folder, hash);
    if (records.empty()) return;
    const std::string record = record_file(Ffolder, working_folder, hash);
    TJson js;
    // The folder's path as the bytes it is (a Latin-1 name is no UTF-8).
    js["working_folder"] = ffmpeg::json_path_value(folder_key(working_folder));
    js["hash"] = hash;
    uint64_t id;
    {
        // The record is handed over under the lock: its writes follow the
        // order of the removals and of their ends.
        std::lock_guard g(Flock);
        id = ++Fnext_id;
        Fwaiting[record] = TWaiting{id, static_cast<int>(records.size()), false, folder_key(working_folder)};
        record_writer(Ffolder)->put(record, ffmpeg::json_record_text(js));
    }
    auto writer = record_writer(folder_key(working_folder));
    for (const auto& path : records)
        writer->erase(path, [weak = weak_from_this(), record, id](int error) {
            if (auto self = weak.lock()) self->record_down(record, id, error);
        });
}

void TRemovedTasks::record_down(const std::string& record, uint64_t id, int error) {
    std::string folder;
    {
        std::lock_guard g(Flock);
        auto it = Fwaiting.find(record);
        if (it == Fwaiting.end() || it->second.id != id) return;  // taken back, or removed again since
        if (error != 0) it->second.refused = true;
        // A record the system refused to delete: the removal waits for a
        // later start.
        if (--it->second.left > 0 || it->second.refused) return;
        folder = it->second.folder;
    }
    // A record that is not there is deleted, but for a working folder that
    // is not there either: its drive is not mounted now, and the records
    // may come back with it.
    platform::NodeStat st;
    const bool there = platform::stat_node(folder, true, st) == 0;
    std::lock_guard g(Flock);
    auto it = Fwaiting.find(record);
    if (it == Fwaiting.end() || it->second.id != id) return;
    if (!there) {
        it->second.refused = true;
        return;
    }
    Fwaiting.erase(it);
    record_writer(Ffolder)->erase(record);
}

std::set<std::string> TRemovedTasks::resume(const std::string& working_folder, const TRemovedTasksLog& log) {
    std::set<std::string> out;
    const std::string key = folder_key(working_folder);
    for (const auto& record : fs::find_files(Ffolder, "removed_*.json")) {
        std::string text, why;
        TJson js;
        const bool read = fs::load_regular_text(record, text, kMaxRecordBytes, why);
        if (read && !base::parse_json_text(text, js, &why)) why = "it is not JSON: " + why;
        const auto field = [&](const char* name) -> std::string {
            return js.is_object() && js.contains(name) && js[name].is_string() ? js[name].get<std::string>() : "";
        };
        const std::string folder = js.is_object() ? ffmpeg::json_path(js, "working_folder") : std::string(),
                          hash = field("hash");
        // Its name says whose it is: a record under another's name is none.
        const std::string name = fs::extract_file_name(record);
        const bool names_it = !folder.empty() && folder.front() == '/' && !hash.empty() &&
                              task_hash_names_files(hash) &&
                              fs::extract_file_name(record_file(Ffolder, folder, hash)) == name;
        if (read && why.empty() && !names_it) why = "it names no removal";
        if (!why.empty()) {
            if (log)
                log(log::LK_WARNING,
                    "The record of a removed task " + record + " is dropped: " + (read ? "" : "the file ") + why);
            record_writer(Ffolder)->erase(record);
            continue;
        }
        if (folder == key) out.insert(hash);
        carry_out(folder, hash);
    }
    return out;
}

void TRemovedTasks::take_back(const std::string& working_folder, const std::string& hash) {
    const std::string record = record_file(Ffolder, working_folder, hash);
    std::lock_guard g(Flock);
    if (Fwaiting.erase(record) == 0) return;
    record_writer(Ffolder)->erase(record);
}

bool TRemovedTasks::flush(std::chrono::steady_clock::time_point until) { return record_writer(Ffolder)->flush(until); }

size_t TRemovedTasks::waiting() {
    std::lock_guard g(Flock);
    return Fwaiting.size();
}

std::shared_ptr<TRemovedTasks> removed_tasks(const std::string& folder) {
    static std::mutex lock;
    static auto* all = new std::map<std::string, std::shared_ptr<TRemovedTasks>>();  // lives as long as the process
    const std::string key = fs::exclude_trailing_delimiters(folder);
    std::lock_guard g(lock);
    auto& r = (*all)[key];
    if (!r) r = std::make_shared<TRemovedTasks>(key);
    return r;
}

}  // namespace orvid::engine
