#include "fs/copy_move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "fs/file_names.h"
#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "fs/writability.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

std::atomic<int> g_rename_fault{0};
std::atomic<TCopyStepHook> g_copy_step_hook{nullptr};

struct CopyOptions {
    // What the finished copy may replace at the target name.
    TReplacePermit permit = TReplacePermit::anything();
    bool preserve_time = true;
    bool preserve_attr = true;
    bool shell_copy = false;
    // Sync the copy before it takes the target name. Always done when the
    // copy replaces an existing file, so a crash cannot trade a good old
    // file for an empty new one.
    bool sync = false;
};

// A parameter's text as a Boolean; false when it does not convert.
bool param_bool(IRemoteOperationPerformer* op, const char* name, bool& value) {
    if (!op) return false;
    std::string v = op->Getparams(name);
    if (v.empty()) return false;
    std::string t;
    for (char c : v) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (t == "true") return value = true, true;
    if (t == "false") return value = false, true;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return false;
    bool nonzero = false;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        nonzero |= t[i] != '0';
    }
    value = nonzero;
    return true;
}

int32_t status(int err) { return platform::status_from_errno(err); }

// The entry at path is the one a permit confirmed: the entry itself, its
// node unchanged since it was looked at in this session.
bool is_confirmed(const std::string& path, const TReplacePermit& permit) {
    const auto there = file_identity(path);
    return there && same_node_unchanged(*there, permit.file);
}

// from takes the name to under permit: 0, EEXIST when an entry the permit
// does not cover has the name (it stays, and from is still the caller's
// file), or the system's errno. theirs_at_from: from now holds the entry
// that had the name (a swap back that failed); the caller must not remove it.
int take_name(const std::string& from, const std::string& to, const TReplacePermit& permit, bool& theirs_at_from) {
    theirs_at_from = false;
    if (permit.kind == TReplacePermit::ekind::anything) return platform::rename_path(from, to, false);
    int err = platform::rename_path(from, to, true);
    if (err != EEXIST || permit.kind == TReplacePermit::ekind::nothing) return err;
    // Something has the name. Swapped in one step, what came out is judged
    // with nothing left to change it: the confirmed entry goes, any other
    // gets its name back.
    err = platform::exchange_paths(from, to);
    if (err == 0) {
        if (is_confirmed(from, permit)) {
            platform::remove_file(from);
            return 0;
        }
        err = platform::exchange_paths(from, to);
        if (err != 0) theirs_at_from = true;
        return err != 0 ? err : EEXIST;
    }
    if (!platform::exchange_unsupported(err)) return err;
    // A file system that cannot swap names: the entry is judged just before
    // a rename that replaces it.
    if (!is_confirmed(to, permit)) return EEXIST;
    return platform::rename_path(from, to, false);
}

bool cancelled(IRemoteOperationPerformer* op) { return op && op->cancel_ptr()->load() != 0; }

// The user-space loop: chunks of at most chunk bytes; with an operation the
// progress follows each chunk, a pause holds the copy, a cancel ends it.
// With progress_style the progress goes through copy_progress (the kernel
// copy's fallback), else through cur_value.
int32_t copy_loop(int in, int out, int64_t size, int64_t chunk, IRemoteOperationPerformer* op, int64_t& copied,
                  bool progress_style = false) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(std::min(size, chunk), 1)));
    while (copied < size) {
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), size - copied);
        int64_t got = 0;
        int err = platform::fd_read(in, buf.data(), want, got);
        if (err) return status(err);
        if (got == 0) return E_UNEXPECTED_STATUS;
        int64_t put = 0;
        while (put < got) {
            int64_t n = 0;
            err = platform::fd_write(out, buf.data() + put, got - put, n);
            if (err) return status(err);
            if (n == 0) return platform::ERROR_DISK_FULL;
            put += n;
        }
        copied += got;
        if (op && progress_style) {
            if (!copy_progress(op, copied, size)) return platform::ERROR_REQUEST_ABORTED;
        } else if (op) {
            op->set_cur_value(copied);
            while (op->wait_paused(10000)) {
            }
            if (cancelled(op)) return platform::ERROR_REQUEST_ABORTED;
        }
    }
    return 0;
}

bool copy_range_unsupported(int err) {
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

// The loop from where the kernel copy stopped (both offsets moved there).
int32_t loop_from(int in, int out, int64_t size, IRemoteOperationPerformer* op, int64_t& copied, bool progress_style) {
    if (copied > 0) {
        int64_t pos = 0;
        platform::fd_seek(in, copied, SEEK_SET, pos);
        platform::fd_seek(out, copied, SEEK_SET, pos);
    }
    return copy_loop(in, out, size, kCopyBufferSize, op, copied, progress_style);
}

// In-kernel copy in large steps; falls back to the loop where the file
// systems cannot copy in the kernel.
int32_t copy_kernel(int in, int out, int64_t size, IRemoteOperationPerformer* op, bool report, int64_t& copied) {
    constexpr int64_t kStep = 64 << 20;
    constexpr int64_t kReportStep = 8 << 20;
    while (copied < size) {
        int64_t n = 0;
        const int err = platform::fd_copy_range(in, out, std::min(size - copied, report ? kReportStep : kStep), n);
        if (copy_range_unsupported(err)) return loop_from(in, out, size, report ? op : nullptr, copied, true);
        if (err) return status(err);
        if (n == 0) return E_UNEXPECTED_STATUS;
        copied += n;
        if (report && !copy_progress(op, copied, size)) return platform::ERROR_REQUEST_ABORTED;
    }
    if (report && size == 0 && !copy_progress(op, 0, 0)) return platform::ERROR_REQUEST_ABORTED;
    return 0;
}

// The copy with an operation: the kernel copies kCopyProgressStep bytes at a
// time (no round trip through user space), and between two steps the
// operation's cur_value gets the bytes copied so far, a pause holds the copy
// and a cancel ends it. Where the file systems cannot copy in the kernel, the
// loop does the same with a buffer.
int32_t copy_stepped(int in, int out, int64_t size, IRemoteOperationPerformer* op, int64_t& copied) {
    while (copied < size) {
        int64_t n = 0;
        const int err = platform::fd_copy_range(in, out, std::min<int64_t>(size - copied, kCopyProgressStep), n);
        if (copy_range_unsupported(err)) return loop_from(in, out, size, op, copied, false);
        if (err) return status(err);
        if (n == 0) return E_UNEXPECTED_STATUS;
        copied += n;
        op->set_cur_value(copied);
        while (op->wait_paused(10000)) {
        }
        if (cancelled(op)) return platform::ERROR_REQUEST_ABORTED;
    }
    return 0;
}

int32_t copy_with(const std::string& source, const std::string& target, const CopyOptions& o,
                  IRemoteOperationPerformer* op) {
    platform::NodeStat src_st;
    const bool have_info = platform::stat_node(source, true, src_st) == 0;
    const std::string full_target = expand_universal_path(target);
    if (o.permit.kind != TReplacePermit::ekind::anything) {
        // A target there already that may not go: nothing is copied. One
        // that appears (or changes) during the copy is met when the copy
        // takes the name.
        platform::NodeStat existing;
        if (platform::stat_node(full_target, false, existing) == 0 &&
            (o.permit.kind == TReplacePermit::ekind::nothing || !is_confirmed(full_target, o.permit)))
            return platform::ERROR_FILE_EXISTS;
    }
    if (op && have_info) op->start_op(0, static_cast<int64_t>(src_st.size));
    int in = -1;
    int err = platform::fd_open(source, O_RDONLY, 0, in);
    if (err) {
        const int32_t st = status(err);
        if (op) op->stop_op(static_cast<uint32_t>(st));
        return st;
    }
    // The copy grows under a temporary name in the target's folder, hidden
    // and ending in ".part", so that a copy a killed program left is never
    // taken for a finished file; only the whole copy takes the target name.
    std::string tmp;
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        tmp = sibling_temp_path(full_target, ".", "." + random_alnum_text(8) + ".part");
        err = platform::fd_open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666, out);
        if (err && err != EEXIST) break;
    }
    if (out < 0) {
        const int32_t st = err == ENOENT ? platform::ERROR_PATH_NOT_FOUND : status(err ? err : EEXIST);
        platform::fd_close(in);
        if (op) op->stop_op(static_cast<uint32_t>(st));
        return st;
    }
    int64_t size = 0;
    platform::fd_size(in, size);
    if (op && !have_info) op->start_op(0, size);
    int64_t copied = 0;
    int32_t result;
    if (o.shell_copy) result = copy_kernel(in, out, size, op, op != nullptr, copied);
    else if (op) result = copy_stepped(in, out, size, op, copied);
    else result = copy_kernel(in, out, size, nullptr, false, copied);
    if (result == 0 && have_info && o.preserve_time) platform::fd_copy_times(in, out);
    if (result == 0 && have_info && o.preserve_attr) platform::fd_chmod(out, src_st.mode & 07777);
    platform::NodeStat old_target;
    const bool replacing = o.permit.kind != TReplacePermit::ekind::nothing &&
                           platform::stat_node(full_target, true, old_target) == 0;
    if (result == 0 && (o.sync || replacing)) {
        err = platform::fd_sync(out);
        if (err) result = status(err);
    }
    platform::fd_close(in);
    err = platform::fd_close(out);
    if (result == 0 && err) result = status(err);
    bool theirs_at_tmp = false;
    if (result == 0) {
        // An entry that took the name during the copy, and the permit does
        // not cover, stays; the copy goes (its source is still whole).
        err = take_name(tmp, full_target, o.permit, theirs_at_tmp);
        if (err) result = err == EEXIST ? platform::ERROR_FILE_EXISTS : status(err);
    }
    if (result != 0 && !theirs_at_tmp) platform::remove_file(tmp);
    if (op) op->stop_op(static_cast<uint32_t>(result));
    return result;
}

CopyOptions copy_options(IRemoteOperationPerformer* op, bool shell_copy) {
    CopyOptions o;
    o.shell_copy = shell_copy;
    bool fail_if_exist = false;
    if (param_bool(op, "fail_if_exist", fail_if_exist) && fail_if_exist) o.permit = TReplacePermit::nothing();
    param_bool(op, "preserve_time", o.preserve_time);
    param_bool(op, "preserve_attr", o.preserve_attr);
    param_bool(op, "shell_copy", o.shell_copy);
    return o;
}

}  // namespace

void set_move_rename_fault(int err) { g_rename_fault.store(err); }
void set_copy_step_hook(TCopyStepHook hook) { g_copy_step_hook.store(hook); }

bool copy_progress(IRemoteOperationPerformer* operation, int64_t transferred, int64_t total) {
    if (!operation) return true;
    operation->set_progress(transferred, 0, total);
    if (const TCopyStepHook hook = g_copy_step_hook.load()) hook(transferred, total);
    while (operation->wait_paused(10000)) {
    }
    return !cancelled(operation);
}

int32_t copy_file(const std::string& source, const std::string& target, bool shell_copy,
                  IRemoteOperationPerformer* operation) {
    if (source.empty() || target.empty()) return platform::ERROR_INVALID_PARAMETER;
    return copy_with(source, target, copy_options(operation, shell_copy), operation);
}

namespace {

// The move under a permit; the rename's own errno in *rename_err when the
// move ended there (the callers spell that status each their own way).
int32_t move_under(const std::string& source, const std::string& target, const TReplacePermit& permit,
                   bool copy_allowed, bool write_through, IRemoteOperationPerformer* operation, int& rename_err) {
    rename_err = 0;
    if (source.empty() || target.empty()) return platform::ERROR_INVALID_PARAMETER;
    const int fault = g_rename_fault.load();
    bool theirs_at_source = false;
    const int err = fault ? fault : take_name(source, target, permit, theirs_at_source);
    if (err == EXDEV && copy_allowed && !directory_exists(source, false)) {
        CopyOptions o;
        o.permit = permit;
        o.shell_copy = true;
        o.sync = write_through;
        const int32_t result = copy_with(source, target, o, operation);
        return result == 0 ? delete_file_code(source) : result;
    }
    rename_err = err;
    return err == EEXIST && permit.kind != TReplacePermit::ekind::anything ? platform::ERROR_FILE_EXISTS
                                                                            : status(err);
}

// move_path with the operation's parameters. system_exists: a rename refused
// by a name already there answers as the system says it.
int32_t move_with_params(const std::string& source, const std::string& target, const TReplacePermit& permit,
                         IRemoteOperationPerformer* operation, bool system_exists, int* error = nullptr) {
    bool copy_allowed = true, delay = false, write_through = true;
    param_bool(operation, "copy_allowed", copy_allowed);
    param_bool(operation, "delay_until_reboot", delay);
    param_bool(operation, "write_through", write_through);
    int rename_err = 0;
    int32_t result = platform::ERROR_NOT_SUPPORTED;
    if (!delay || source.empty() || target.empty()) {
        result = move_under(source, target, permit, copy_allowed, write_through, operation, rename_err);
        if (system_exists && rename_err != 0) result = status(rename_err);
    }
    if (error) {
        const int from_status = platform::errno_from_status(result);
        *error = result == 0 ? 0 : rename_err != 0 ? rename_err : from_status != 0 ? from_status : EIO;
    }
    if (operation) operation->stop_op(static_cast<uint32_t>(result));
    return result;
}

}  // namespace

int32_t move_path(const std::string& source, const std::string& target, const TReplacePermit& permit,
                  IRemoteOperationPerformer* operation, int* error) {
    return move_with_params(source, target, permit, operation, false, error);
}

int32_t move_path(const std::string& source, const std::string& target, IRemoteOperationPerformer* operation) {
    bool replace = true;
    param_bool(operation, "replace_existing", replace);
    return move_with_params(source, target, replace ? TReplacePermit::anything() : TReplacePermit::nothing(),
                            operation, true);
}

int32_t move_file_code(const std::string& source, const std::string& target, bool replace) {
    int rename_err = 0;
    return move_under(source, target, replace ? TReplacePermit::anything() : TReplacePermit::nothing(), true, true,
                      nullptr, rename_err);
}

}  // namespace orvid::fs
