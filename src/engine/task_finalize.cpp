// src/engine/task_finalize.cpp
#include "engine/task_finalize.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/core_interfaces.h"
#include "base/encoding.h"
#include "base/json_text.h"
#include "ffmpeg/json_members.h"
#include "fs/copy_move.h"
#include "fs/file_identity.h"
#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/writability.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/runtime_dir.h"
#include "platform/sys_error.h"

namespace orvid::engine {

namespace {

std::string named(const std::string& folder, const std::string& prefix, const std::string& hash,
                  const std::string& ext) {
    if (hash.empty() || !task_hash_names_files(hash)) return {};
    return fs::combine_path(folder, prefix + hash + ext);
}

bool path_exists(const std::string& p) {
    platform::NodeStat st;
    return platform::stat_node(p, false, st) == 0;
}

bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

bool task_hash_names_files(const std::string& hash) {
    return hash.find('/') == std::string::npos && hash.find('\0') == std::string::npos;
}

std::string task_meta_file(const std::string& wf, const std::string& hash) { return named(wf, "meta_", hash, ".json"); }
std::string task_settings_file(const std::string& wf, const std::string& hash) {
    return named(wf, "setting_", hash, ".json");
}
std::string task_sources_list_file(const std::string& wf, const std::string& hash) {
    if (!task_hash_names_files(hash)) return {};
    return fs::combine_path(wf, "sources_" + hash + ".txt");
}
std::string task_report_file(const std::string& wf, const std::string& hash) { return named(wf, "conv_", hash, ".log"); }

std::string task_working_file(const TFFconv_settings& s, const std::string& hash, const std::string& token) {
    if (token.empty()) return named(s.final_folder, "conv_", hash, s.file_extension());
    if (!task_working_token_valid(token)) return {};
    return named(s.final_folder, "conv_", hash, "." + token + s.file_extension());
}

std::string task_working_token() {
    std::string t = fs::random_alnum_text(8);
    // One spelling on drives that ignore letter case.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

bool task_working_token_valid(const std::string& token) {
    return !token.empty() && token.size() <= 16 &&
           std::all_of(token.begin(), token.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

namespace {

// Dots and blanks alone, at least one dot (". ." too: a hidden file).
bool only_dots(const std::string& name) {
    bool dot = false;
    for (const char c : name) {
        if (c == '.')
            dot = true;
        else if (!is_blank_or_control(c))
            return false;
    }
    return dot;
}

}  // namespace

bool task_name_is_dots(const std::string& name) {
    return only_dots(fs::make_valid_file_name(name, true, fs::fnk_long, u'\0', 250));
}

std::string task_final_name(const TFFconv_settings& s) {
    std::string n = fs::make_valid_file_name(s.final_name, true, fs::fnk_long, u'\0', 250);
    size_t b = 0, e = n.size();
    while (b < e && is_blank_or_control(n[b])) ++b;
    while (e > b && is_blank_or_control(n[e - 1])) --e;
    n = n.substr(b, e - b);
    if (only_dots(n)) n.clear();
    // The name with its extension must fit the file system's limit in bytes
    // (250 characters of CJK text are 750 bytes).
    const size_t ext = s.file_extension().size();
    if (n.size() + ext > fs::kMaxFileNameBytes) {
        n = fs::utf8_cut_bytes(n, ext < fs::kMaxFileNameBytes ? fs::kMaxFileNameBytes - ext : 0);
        while (!n.empty() && is_blank_or_control(n.back())) n.pop_back();
    }
    // A hash that names no file (a damaged settings file) leaves the plain word.
    if (n.empty()) n = task_hash_names_files(s.hash) ? "conversion_" + s.hash : "conversion";
    return n;
}

std::string task_final_file(const TFFconv_settings& s) {
    return fs::combine_path(s.final_folder, task_final_name(s) + s.file_extension());
}

namespace {

// The task's file of that extension in the runtime folder.
std::string runtime_task_file(const std::string& hash, const char* ext, bool make_folder = true) {
    if (hash.empty()) return {};
    std::string path;
    int32_t status = 0;
    const std::string name = "task_" + hash + ext;
    if (!(make_folder ? platform::runtime_socket_path(name, path, status)
                      : platform::existing_runtime_path(name, path, status)))
        return {};
    return path;
}

}  // namespace

std::string task_run_lock_file(const std::string& hash) { return runtime_task_file(hash, ".lock"); }
std::string task_finished_mark_file(const std::string& hash, bool make_folder) {
    return runtime_task_file(hash, ".finished", make_folder);
}

TTaskRunLock::eresult TTaskRunLock::take(const std::string& hash) {
    if (Ffd >= 0) return eresult::taken;
    const std::string path = task_run_lock_file(hash);
    if (path.empty()) return eresult::unavailable;
    int32_t status = 0;
    Ffd = platform::lock_file_try(path, true, status);
    if (Ffd >= 0) return eresult::taken;
    return status == platform::ERROR_ALREADY_EXISTS ? eresult::busy : eresult::unavailable;
}

void TTaskRunLock::release(bool remove) {
    if (Ffd < 0) return;
    if (remove)
        platform::lock_file_release(Ffd);  // removes the file while it still holds it
    else
        platform::lock_file_close(Ffd);
    Ffd = -1;
}

bool write_task_file(const std::string& path, const std::string& bytes) {
    if (path.empty()) return false;
    const int e = fs::save_file_bytes_errno(path, base::TBytes(bytes.begin(), bytes.end()));
    errno = e;
    return e == 0;
}

namespace {

// The file layer's one move (across file systems a copy); a rename's own
// reason is kept as the system gives it ("Is a directory").
int move_errno(const std::string& source, const std::string& target, bool replace) {
    int e = 0;
    fs::move_path(source, target, replace ? fs::TReplacePermit::anything() : fs::TReplacePermit::nothing(), nullptr,
                  &e);
    return e;
}

}  // namespace

bool move_no_replace(const std::string& source, const std::string& target, int* error) {
    const int e = move_errno(source, target, false);
    if (error) *error = e;
    return e == 0;
}

bool move_replace(const std::string& source, const std::string& target) {
    errno = move_errno(source, target, true);
    return errno == 0;
}

int32_t move_to_free_name(const std::string& source, const std::string& first, fs::IRemoteOperationPerformer* operation,
                          std::string& moved_to, int* error) {
    moved_to = first;
    int32_t status = platform::ERROR_FILE_EXISTS;
    int err = EEXIST;
    for (int i = 0; i < kFreeNameTries && !moved_to.empty(); ++i) {
        // The rename (or the copy's last step) never replaces: a name taken
        // since anyone looked is met here, and the next one is tried.
        status = fs::move_path(source, moved_to, fs::TReplacePermit::nothing(), operation, &err);
        if (status != platform::ERROR_FILE_EXISTS) break;
        try {
            moved_to = fs::make_unique_file_name(moved_to, false);
        } catch (const std::exception&) {
            break;  // a number past 64 bits: no name left
        }
    }
    if (error) *error = err;
    return status;
}

namespace {

const char* const kFateNames[] = {"", "awaiting_answer", "written", "given_up", "converting"};

// The fates whose record describes a file.
bool names_file(eoutput_fate fate) {
    return fate == eoutput_fate::written || fate == eoutput_fate::awaiting_answer || fate == eoutput_fate::given_up;
}

}  // namespace

void TTaskOutput::SaveToJson(TJson& js) const {
    if (fate == eoutput_fate::none && !reservation) return;
    TJson o = TJson::object();
    o["fate"] = kFateNames[static_cast<size_t>(fate)];
    if (reservation) {
        TJson r = TJson::object();
        r["path"] = ffmpeg::json_path_value(reservation->path);
        if (!reservation->token.empty()) r["token"] = reservation->token;
        if (reservation->node) {
            r["device"] = reservation->node->device;
            r["inode"] = reservation->node->inode;
            r["size"] = reservation->node->size;
            r["mtime_ns"] = reservation->node->mtime_ns;
        }
        o["reservation"] = std::move(r);
    }
    if (names_file(fate)) {
        o["path"] = ffmpeg::json_path_value(path);
        o["size"] = size;
        o["mtime_ns"] = mtime_ns;
        if (file) {
            o["device"] = file->device;
            o["inode"] = file->inode;
            if (!file->fingerprint.empty()) o["fingerprint"] = file->fingerprint;
        }
    }
    js["output"] = std::move(o);
}

void TTaskOutput::LoadFromJson(const TJson& js) {
    *this = TTaskOutput{};
    const TJson* o = ffmpeg::json_member(js, "output");
    if (!o || !o->is_object()) return;
    const std::string name = ffmpeg::json_str(*o, "fate");
    for (size_t i = 1; i < std::size(kFateNames); ++i)
        if (name == kFateNames[i]) fate = static_cast<eoutput_fate>(i);
    if (const TJson* r = ffmpeg::json_member(*o, "reservation"); r && r->is_object()) {
        reservation = TTaskReservation{ffmpeg::json_path(*r, "path"), std::nullopt, ffmpeg::json_str(*r, "token")};
        // The node only whole: anything less proves nothing.
        const TJson* device = ffmpeg::json_member(*r, "device");
        const TJson* inode = ffmpeg::json_member(*r, "inode");
        const TJson* size = ffmpeg::json_member(*r, "size");
        const TJson* mtime = ffmpeg::json_member(*r, "mtime_ns");
        if (device && inode && size && mtime && device->is_number_unsigned() && inode->is_number_unsigned() &&
            size->is_number_unsigned() && mtime->is_number_integer())
            reservation->node = fs::TFileIdentity{device->get<uint64_t>(), inode->get<uint64_t>(),
                                                  size->get<uint64_t>(), mtime->get<int64_t>(), {}};
    }
    if (!names_file(fate)) return;
    path = ffmpeg::json_path(*o, "path");
    size = ffmpeg::json_member(*o, "size") ? ffmpeg::json_int64(*o, "size") : -1;
    mtime_ns = ffmpeg::json_int64(*o, "mtime_ns");
    // The identity only whole: a record without its node (an earlier
    // version's) keeps being judged as that version's, and one without a
    // fingerprint (the version before) speaks for its node only.
    const TJson* device = ffmpeg::json_member(*o, "device");
    const TJson* inode = ffmpeg::json_member(*o, "inode");
    if (size >= 0 && device && inode && device->is_number_unsigned() && inode->is_number_unsigned())
        file = fs::TFileIdentity{device->get<uint64_t>(), inode->get<uint64_t>(), static_cast<uint64_t>(size),
                                 mtime_ns, ffmpeg::json_str(*o, "fingerprint")};
}

TTaskOutput task_output_of(eoutput_fate fate) {
    TTaskOutput r;
    r.fate = fate;
    return r;
}

namespace {

TTaskOutput task_output_of_file(eoutput_fate fate, const std::string& path) {
    TTaskOutput r;
    r.fate = fate;
    r.path = path;
    if (const auto id = fs::regular_file_identity(path, true)) {
        r.size = static_cast<int64_t>(id->size);
        r.mtime_ns = id->mtime_ns;
        r.file = id;
    }
    return r;
}

// The file at path is the one the record describes: a regular file that
// the rule of the program's own work (fs::is_recorded_file) takes for its
// identity. A record without identity (of an earlier version) is judged by
// what it has: the size and modification time, and its path naming the same
// node.
bool is_recorded_file(const TTaskOutput& output, const std::string& path) {
    if (output.path.empty() || output.size < 0 || path.empty()) return false;
    if (output.file) return fs::is_recorded_file_at(*output.file, path, fs::erecord_use::own_work);
    const auto at = fs::regular_file_identity(path, false);
    if (!at) return false;
    if (static_cast<int64_t>(at->size) != output.size || at->mtime_ns != output.mtime_ns) return false;
    return platform::same_file(path, output.path);
}

}  // namespace

TTaskOutput task_output_written(const std::string& path) { return task_output_of_file(eoutput_fate::written, path); }

TTaskOutput task_output_awaiting(const std::string& working_path) {
    return task_output_of_file(eoutput_fate::awaiting_answer, working_path);
}

TTaskOutput task_output_given_up(const std::string& working_path) {
    return task_output_of_file(eoutput_fate::given_up, working_path);
}

bool task_output_is_at(const TTaskOutput& output, const std::string& path) {
    return output.fate == eoutput_fate::written && is_recorded_file(output, path);
}

bool task_output_awaits_at(const TTaskOutput& output, const std::string& working_path) {
    return output.fate == eoutput_fate::awaiting_answer && is_recorded_file(output, working_path);
}

namespace {

// Whether the entry at path is a regular file (not a link) whose content is
// token_hex: of the token's size, read within it on a descriptor opened
// without waiting (a FIFO put there never holds the look up).
bool holds_token(const std::string& path, const std::string& token_hex) {
    if (token_hex.size() != 2 * platform::kReservationTokenSize) return false;
    int fd = -1;
    if (platform::fd_open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, fd) != 0) return false;
    std::string read(platform::kReservationTokenSize, '\0');
    platform::NodeStat st;
    bool whole = platform::stat_fd(fd, st) == 0 && S_ISREG(st.mode) && st.size == read.size();
    for (size_t at = 0; whole && at < read.size();) {
        int64_t done = 0;
        whole = platform::fd_read(fd, read.data() + at, static_cast<int64_t>(read.size() - at), done) == 0 && done > 0;
        at += static_cast<size_t>(done);
    }
    platform::fd_close(fd);
    return whole && base::buffer_to_hex(read.data(), static_cast<int64_t>(read.size())) == token_hex;
}

}  // namespace

ereservation_end drop_reservation(const std::optional<TTaskReservation>& reservation) {
    if (!reservation) return ereservation_end::none;
    const auto& node = reservation->node;
    // The entry itself (a link is never the reservation). The token is known
    // before the file is made and nothing but the move writes it: a file
    // that holds it is the reservation, on whatever device and inode its
    // drive comes back (a drive that numbers its inodes anew at each mount,
    // exFAT through FUSE, keeps only its size and time). An earlier
    // version's reservation is an empty file, which has no content to tell
    // it apart: the node made, still empty, with the time it got, by the
    // rule of a file whose drive comes back (fs::is_recorded_file), its inode
    // speaking for it as it does for a cache.
    const auto is_ours = [&] {
        if (!reservation->token.empty()) return holds_token(reservation->path, reservation->token);
        const auto there = fs::file_identity(reservation->path);
        return node && node->size == 0 && there && fs::is_recorded_file(*node, *there, fs::erecord_use::cache);
    };
    if (reservation->path.empty() || !is_ours()) return ereservation_end::not_ours;
    if (platform::remove_file(reservation->path) == 0) return ereservation_end::removed;
    return is_ours() ? ereservation_end::left : ereservation_end::not_ours;
}

void TReservationRecord::reserving(const std::string& path, const std::string& token) {
    token_ = base::buffer_to_hex(token.data(), static_cast<int64_t>(token.size()));
    store_(TTaskReservation{path, std::nullopt, token_});
}

void TReservationRecord::reserved(const std::string& path, const platform::NodeStat& node) {
    store_(TTaskReservation{path, fs::identity_of(node), token_});
}

std::string task_finished_mark_text(const TTaskOutput& output) {
    TJson js = TJson::object();
    output.SaveToJson(js);
    return ffmpeg::json_record_text(js) + "\n";
}

TTaskOutput read_task_finished_mark(const std::string& mark_path) {
    std::string text, why;
    if (mark_path.empty() || !fs::load_regular_text(mark_path, text, fs::kMaxProgramTextFile, why)) return {};
    // A mark is there: whatever it holds, a run finished.
    TTaskOutput marked = task_output_of(eoutput_fate::awaiting_answer);
    TJson js;
    if (base::parse_json_text(text, js) && js.is_object()) {
        TTaskOutput read;
        read.LoadFromJson(js);
        if (read.fate == eoutput_fate::awaiting_answer) marked = read;
    }
    return marked;
}

TRestoredTask restored_task_state(const TTaskOutput& stored, erun_left left, const TTaskOutput& marked,
                                  const std::string& final_path, const std::string& working_path) {
    TRestoredTask r;
    const bool working = fs::file_exists(working_path, false);
    // A finished output waits for its answer, whether its record says so or
    // only the mark of a record that could not be written; never a file that
    // an ffmpeg still writes, and only the file that the record or the mark
    // describes: a later run that could not replace the record may have
    // written another file under the working name since.
    const bool mark = left == erun_left::finished_mark;
    if (working && left != erun_left::lock_held && (stored.fate == eoutput_fate::awaiting_answer || mark)) {
        const auto stands_for = [&](const TTaskOutput& o, bool without_size) {
            if (o.fate != eoutput_fate::awaiting_answer) return false;
            return o.size < 0 ? without_size : task_output_awaits_at(o, working_path);
        };
        if (stands_for(stored, left == erun_left::nothing) || (mark && stands_for(marked, true))) {
            r.state = erestored_as::converted;
            return r;
        }
        r.not_the_output = true;
    }
    switch (stored.fate) {
        case eoutput_fate::written:
            if (task_output_is_at(stored, final_path)) r.state = erestored_as::done;
            break;
        case eoutput_fate::given_up:
            if (!working) {
                r.state = erestored_as::given_up;
            } else if (left == erun_left::lock_left) {
                // A later run the program never saw end wrote the file (its
                // "converting" record may not have replaced this one); were
                // it the given-up output, the user's word deletes it anyway.
                r.state = erestored_as::given_up;
                r.delete_working = true;
            } else if (!r.not_the_output) {
                // A record of an earlier version does not know its file: it
                // stands for it only when no later run holds its lock.
                const bool gave_up_this = stored.path.empty() ? left == erun_left::nothing
                                                              : is_recorded_file(stored, working_path);
                if (gave_up_this)
                    r.state = erestored_as::given_up;
                else
                    r.not_the_given_up = left != erun_left::lock_held;
            }
            break;
        case eoutput_fate::converting:
            // Without the lock nothing tells an interrupted run from one that
            // finished and could not record it (or a runtime folder emptied
            // since, by a new session): the file stays.
            r.delete_working = working && left == erun_left::lock_left;
            break;
        case eoutput_fate::awaiting_answer:
            // The record describes another file: this one is what a run the
            // program never saw end wrote over the finished output.
            r.delete_working = r.not_the_output && stored.size >= 0 && left == erun_left::lock_left;
            break;
        case eoutput_fate::none:
            break;
    }
    return r;
}

std::string chosen_final_file(const TFFconv_settings& s, const std::string& chosen) {
    TFFconv_settings named = s;
    std::string folder, name;
    fs::split_file_path(chosen, folder, name, true);
    const std::string ext = s.file_extension();
    const auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    if (name.size() > ext.size() && lower(name.substr(name.size() - ext.size())) == ext)
        name.resize(name.size() - ext.size());
    else
        while (!name.empty() && name.back() == '.') name.pop_back();
    named.final_folder = folder;
    named.final_name = name;
    return task_final_file(named);
}

TTargetFacts target_facts(const std::string& working, const std::string& target) {
    TTargetFacts f;
    f.have_output = fs::file_exists(working, false);
    const fs::TFileAttributes in_place = fs::get_file_attributes(target, false);
    f.target_taken = !in_place.empty();
    f.target_is_folder = fs::is_plain_directory(in_place);
    if (f.target_taken && !f.target_is_folder) f.in_way = fs::file_identity(target);
    const auto taken = [](const std::string& p) { return !fs::get_file_attributes(p, false).empty(); };
    std::string name = target;
    try {
        for (int i = 0; i < kFreeNameTries && taken(name); ++i) name = fs::make_unique_file_name(name, false);
    } catch (const std::exception&) {
        return f;  // a number past 64 bits: no free name
    }
    if (!taken(name)) f.free_name = name;
    return f;
}

TFinalizeStep finalize_output(const std::string& working_path, const std::string& final_path, efinalize_policy policy) {
    TFinalizeStep r;
    r.final_path = final_path;
    if (working_path.empty() || !fs::file_exists(working_path)) return r;
    if (path_exists(final_path)) {
        switch (policy) {
            case efinalize_policy::always:
                r.messages.emplace_back(log::LK_WARNING,
                                        base::translate("target file already exist: it has been automatically deleted"));
                if (move_replace(working_path, final_path)) {
                    r.outcome = efinalize_outcome::finalize_done;
                    return r;
                }
                r.error = errno;
                r.outcome = efinalize_outcome::finalize_ask;
                return r;
            case efinalize_policy::rename:
                break;
            case efinalize_policy::ask:
                r.outcome = efinalize_outcome::finalize_ask;
                return r;
        }
        r.messages.emplace_back(log::LK_WARNING, base::translate("target file automatically renamed to avoid overwrite of an existing file"));
        r.outcome = efinalize_outcome::finalize_ask;
        std::string first;
        try {
            first = fs::make_unique_file_name(final_path, false);
        } catch (const std::exception&) {
            r.error = EEXIST;  // a number past 64 bits: no name left
            return r;
        }
        std::string moved_to;
        if (move_to_free_name(working_path, first, nullptr, moved_to, &r.error) == 0) {
            r.final_path = moved_to;
            r.outcome = efinalize_outcome::finalize_done;
        }
        return r;
    }
    int err = 0;
    if (move_no_replace(working_path, final_path, &err)) {
        r.outcome = efinalize_outcome::finalize_done;
        return r;
    }
    r.error = err;
    r.outcome = efinalize_outcome::finalize_ask;
    return r;
}

}  // namespace orvid::engine
