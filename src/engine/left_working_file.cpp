// src/engine/left_working_file.cpp
#include "engine/left_working_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "engine/record_writer.h"
#include "engine/task_finalize.h"
#include "ffmpeg/json_members.h"
#include "fs/dir_walk.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/dir_walk.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/own_temp.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

namespace {

using TJson = ffmpeg::TJson;

// A record is a few hundred bytes; anything much larger is no record.
constexpr int64_t kMaxRecordBytes = 64 << 10;
constexpr uint32_t kDeleteRetryMs = 200;
// How long a deletion waits for a record handed over to the writer.
constexpr int kRecordWaitMs = 1000;
// A container's rewritten bytes are a header field or two.
constexpr size_t kMaxRewrittenRanges = 4;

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

int64_t ns_of(const platform::TimeSpec& t) { return t.sec * 1'000'000'000 + t.nsec; }

// Whether the entry at path is the file the run left: its identity as
// recorded, or grown since; or, the few bytes its muxer rewrites at the end
// aside, the same.
bool is_run_file_at(const TLeftWorkingFile& left) {
    if (fs::is_recorded_or_grown_file_at(left.identity, left.path)) return true;
    if (left.rewritten.empty() || left.kept_fingerprint.empty()) return false;
    fs::TFileIdentity kept = left.identity;
    kept.fingerprint = left.kept_fingerprint;
    return fs::is_recorded_or_grown_file_at(kept, left.path, left.rewritten);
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
    if (!left.rewritten.empty() && !left.kept_fingerprint.empty()) {
        TJson ranges = TJson::array();
        for (const auto& r : left.rewritten) ranges.push_back(TJson::array({r.offset, r.length}));
        js["rewritten"] = std::move(ranges);
        js["kept_fingerprint"] = left.kept_fingerprint;
    }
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
    // Added later too: the muxer's rewritten bytes, with the fingerprint of
    // the others; both or neither.
    if (js.contains("rewritten") || js.contains("kept_fingerprint")) {
        const TJson* kept = field("kept_fingerprint", true);
        const TJson* ranges = js.contains("rewritten") ? &js["rewritten"] : nullptr;
        const auto is_range = [](const TJson& r) {
            return r.is_array() && r.size() == 2 && r[0].is_number_unsigned() && r[1].is_number_unsigned() &&
                   r[1].get<uint64_t>() > 0 && r[0].get<uint64_t>() < fs::kFingerprintSpan &&
                   r[1].get<uint64_t>() <= fs::kFingerprintSpan;
        };
        if (!kept || !is_hex(kept->get<std::string>()) || !ranges || !ranges->is_array() || ranges->empty() ||
            ranges->size() > kMaxRewrittenRanges || !std::all_of(ranges->begin(), ranges->end(), is_range)) {
            why = "a field is of another type";
            return std::nullopt;
        }
        left.kept_fingerprint = kept->get<std::string>();
        for (const auto& r : *ranges) left.rewritten.push_back({r[0].get<uint64_t>(), r[1].get<uint64_t>()});
    }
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

namespace {

eleft_working_fate settle_record(const std::string& working_folder, const std::string& record_path,
                                 const TLeftFileLog& log, bool log_deletion) {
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
    if (!is_run_file_at(*left)) {
        log(log::LK_INFO, "Another file took the name of a left working file and stays: " + left->path);
        drop_record(working_folder, record_path);
        return eleft_working_fate::replaced;
    }
    if (!fs::delete_file(left->path, kDeleteRetryMs) && fs::file_identity(left->path)) {
        log(log::LK_WARNING, "Unable to delete the left working file " + left->path);
        return eleft_working_fate::kept;
    }
    if (log_deletion) log(log::LK_INFO, "Left working file deleted: " + left->path);
    drop_record(working_folder, record_path);
    return eleft_working_fate::deleted;
}

}  // namespace

eleft_working_fate settle_left_working_record(const std::string& working_folder, const std::string& record_path,
                                              const TLeftFileLog& log) {
    return settle_record(working_folder, record_path, log, true);
}

eleft_working_fate delete_run_working_file(const std::string& working_folder, const std::string& path,
                                           const TLeftFileLog& log) {
    const std::string record = left_working_record_file(working_folder, path);
    if (!record.empty()) {
        // The record a run's end or its watch handed over last is read, not
        // an older one on the drive.
        record_writer(working_folder)
            ->wait(record, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordWaitMs));
        // A settling that holds the record (the start's) ends first: what
        // it judged is then what the record and the file say.
        std::optional<TBusy> busy;
        while (!busy.emplace(record).held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform::NodeStat st;
        if (platform::stat_node(record, false, st) == 0) return settle_record(working_folder, record, log, false);
    }
    platform::NodeStat st;
    if (platform::stat_node(path, false, st) != 0) return eleft_working_fate::gone;
    if (S_ISREG(st.mode) && st.size == 0 && fs::delete_file(path, kDeleteRetryMs)) return eleft_working_fate::deleted;
    log(log::LK_WARNING, "No record proves the file under the working name this conversion's, and it stays: " + path);
    return eleft_working_fate::kept;
}

int take_left_record_temporaries(const std::string& working_folder, int64_t started_ns, const TLeftFileLog& log) {
    if (working_folder.empty() || started_ns <= 0) return 0;
    platform::DirReader dir;
    if (dir.open(working_folder) != 0) return 0;
    const uint32_t me = ::geteuid();
    // ".<record's name>.<8 letters and digits>.orvid-tmp"
    constexpr size_t kTail = 9 + platform::kOwnTempSuffix.size();
    int count = 0;
    std::string name;
    int err = 0;
    while (dir.next(name, err)) {
        if (!platform::is_own_temp_name(name) || name.size() <= 1 + kTail || name.rfind(".left_", 0) != 0) continue;
        const std::string record = fs::combine_path(working_folder, name.substr(1, name.size() - 1 - kTail));
        const std::string temporary = fs::combine_path(working_folder, name);
        platform::NodeStat st;
        if (dir.stat_entry(name, false, st) != 0 || !S_ISREG(st.mode) || st.uid != me) continue;
        const int64_t written = std::max(ns_of(st.mtime), ns_of(st.ctime));
        if (written >= started_ns || platform::own_temp_in_use(temporary)) continue;
        std::string text, why;
        if (!fs::load_regular_text(temporary, text, kMaxRecordBytes, why)) continue;
        // A write cut short is no record, and a record of another file
        // speaks for nothing under this name.
        const auto left = parse_left_working_record(text, why);
        if (!left || left_working_record_file(working_folder, left->path) != record) continue;
        platform::NodeStat now;
        if (platform::stat_node(record, false, now) == 0 && ns_of(now.mtime) > ns_of(st.mtime)) continue;
        if (platform::rename_path(temporary, record, false) != 0) continue;
        ++count;
        if (log) log(log::LK_INFO, "The newest record of a left working file is taken from its temporary: " + record);
    }
    return count;
}

void settle_left_working_files(const std::string& working_folder, TLeftFileLog log,
                               std::optional<int64_t> own_since_ns, std::function<void()> after_taken) {
    if (working_folder.empty()) return;
    proc::start_owned_thread([working_folder, log = std::move(log), own_since_ns,
                              after_taken = std::move(after_taken)] {
        if (own_since_ns) take_left_record_temporaries(working_folder, *own_since_ns, log);
        if (after_taken) after_taken();
        // Each record in turn: one whose drive does not answer holds those
        // after it until it does.
        for (const auto& record : fs::find_files(working_folder, "left_*.json")) {
            TBusy busy(record);
            if (busy.held) settle_left_working_record(working_folder, record, log);
        }
    });
}

}  // namespace orvid::engine
