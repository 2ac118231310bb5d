// src/log/log_dispatcher.cpp
#include "log/log_dispatcher.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/highres_time.h"
#include "base/utf16.h"
#include "fs/path_text.h"
#include "log/log_module.h"
#include "log/log_objects.h"

namespace orvid::log {

// ---------------------------------------------------------------- abstract dispatcher
TLogDispatcherAbstract::~TLogDispatcherAbstract() {
    // Normally done by the derived destructor already; then this is a no-op.
    shutdown(true, false);
}

Tlog_kinds TLogDispatcherAbstract::ignored_kinds() { std::lock_guard l(Fmrew); return Fignored_kinds; }
void TLogDispatcherAbstract::set_ignored_kinds(Tlog_kinds v) { std::lock_guard l(Fmrew); Fignored_kinds = v; }
Tlog_kinds TLogDispatcherAbstract::trigger_kinds() { std::lock_guard l(Fmrew); return Ftrigger_kinds; }
void TLogDispatcherAbstract::set_trigger_kinds(Tlog_kinds v) { std::lock_guard l(Fmrew); Ftrigger_kinds = v; }
int TLogDispatcherAbstract::dispatch_mode() { std::lock_guard l(Fmrew); return Fdispatch_mode; }
size_t TLogDispatcherAbstract::queued_count() { std::lock_guard l(Fmrew); return Fqueue.size(); }

bool TLogDispatcherAbstract::push_event(const ILogEventPtr& evt) {
    if (!evt) return false;
    const Tlog_kind kind = evt->log_type();
    bool start = false;
    {
        std::lock_guard l(Fmrew);
        if (closed_ || (Fdispatch_mode != 0 && Fdispatch_mode != 1) || Fignored_kinds.contains(kind)) return false;
        Fqueue.push_back(evt);
        idle_ = false;
        if (Fdispatch_mode == 0 && (Ftrigger_kinds.empty() || Ftrigger_kinds.contains(kind))) {
            Fdispatch_mode = 1;
            start = true;
        }
        wake_ = true;
        if (start) {
            sleeping_ = false;
            // Started under the lock, so a shutdown that follows always finds
            // the thread to wait for.
            std::lock_guard t(thread_lock_);
            writer_ = std::thread([this] { writer_loop(); });
        }
        if (!start && sleeping_) {
            sleeping_ = false;
            wake_cv_.notify_one();
        }
    }
    return false;
}

bool TLogDispatcherAbstract::push_group(const ILogGroupPtr& evt) { return push_event(evt); }

void TLogDispatcherAbstract::shutdown(bool flush, bool async) {
    {
        std::lock_guard l(Fmrew);
        closed_ = true;
        if (Fdispatch_mode == 0) {
            Fqueue.clear();
            return;
        }
        if (Fdispatch_mode >= 1 && Fdispatch_mode <= 3) {
            // A stop without flush may follow a flushing one, never the reverse.
            if (Fdispatch_mode != 3) Fdispatch_mode = flush ? 2 : 3;
        }
        wake_ = true;
    }
    wake_cv_.notify_all();
    if (async) return;
    std::lock_guard t(thread_lock_);
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool TLogDispatcherAbstract::wait_idle(uint32_t timeout_ms) {
    std::unique_lock l(Fmrew);
    return idle_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                             [this] { return idle_ || Fdispatch_mode == 0 || Fdispatch_mode >= 2; });
}

bool TLogDispatcherAbstract::used_filelist(std::vector<std::string>&) { return false; }

void TLogDispatcherAbstract::try_pending(bool final_round) {
    while (!pending_.empty()) {
        DispatchResult r;
        try {
            r = do_dispatch(pending_.front());
        } catch (...) {
            r = DispatchResult::failed;
        }
        if (r == DispatchResult::not_opened) {
            Fopen_failures.fetch_add(1);
            if (final_round) {
                Ffailed_count.fetch_add(static_cast<uint32_t>(pending_.size()));
                pending_.clear();
            }
            return;  // the file is still not there: keep the rest for later
        }
        if (r == DispatchResult::failed) Ffailed_count.fetch_add(1);
        pending_.pop_front();
    }
}

void TLogDispatcherAbstract::writer_loop() {
    for (;;) {
        std::unique_lock l(Fmrew);
        if (!wake_) {
            l.unlock();
            writer_idle();
            l.lock();
            if (Fqueue.empty()) {
                idle_ = true;
                idle_cv_.notify_all();
            }
        }
        sleeping_ = true;
        wake_cv_.wait(l, [this] { return wake_; });
        sleeping_ = false;
        wake_ = false;
        while (!Fqueue.empty() && Fdispatch_mode != 3) {
            ILogEventPtr evt = std::move(Fqueue.front());
            Fqueue.pop_front();
            l.unlock();
            Fdispatched_count.fetch_add(1);
            pending_.push_back(std::move(evt));
            if (pending_.size() > kMaxPendingEvents) {
                pending_.pop_front();
                Ffailed_count.fetch_add(1);
            }
            try_pending(false);
            l.lock();
        }
        const bool leave = Fdispatch_mode == 3 || (Fqueue.empty() && Fdispatch_mode == 2);
        if (leave) {
            l.unlock();
            try_pending(true);
            Ffailed_count.fetch_add(static_cast<uint32_t>(pending_.size()));
            pending_.clear();
            writer_finished();
            std::lock_guard g(Fmrew);
            idle_ = true;
            idle_cv_.notify_all();
            return;
        }
    }
}

// ---------------------------------------------------------------- text log file
namespace {

void append_utf16le(std::string& out, std::string_view utf8) {
    const std::u16string u = base::utf8_to_utf16(utf8);
    const size_t at = out.size();
    out.resize(at + u.size() * 2);
    for (size_t i = 0; i < u.size(); ++i) {
        out[at + 2 * i] = static_cast<char>(u[i] & 0xFF);
        out[at + 2 * i + 1] = static_cast<char>(u[i] >> 8);
    }
}

// Text lines inside one entry keep the continuation indent, so that every
// physical line of the file after the first starts with blanks.
std::string indent_inner_lines(std::string_view text, size_t cont) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            out += '\n';
            out.append(cont, ' ');
        } else if (c == '\n') {
            out += '\n';
            out.append(cont, ' ');
        } else {
            out += c;
        }
    }
    return out;
}

bool make_folders(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string legacy_log_file_name(const std::string& alog_filename, bool add_timestamp) {
    std::vector<std::string> parts;
    const std::string src = alog_filename.empty() ? log_module_path() : alog_filename;
    size_t i = 0;
    for (;;) {
        const size_t j = src.find('.', i);
        parts.push_back(src.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (alog_filename.empty()) {
        // The program path with its extension changed to "log" (added when it has none).
        const size_t slash = src.find_last_of('/');
        const size_t dot = src.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) parts.push_back("log");
        else parts.back() = "log";
    }
    if (add_timestamp) {
        const std::string ts =
            format_datetime("yyyymmdd.hhnnss.zzz", base::local_datetime_now(), log_default_format_settings());
        parts.insert(parts.end() - 1, ts);
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '.';
        out += parts[k];
    }
    return out;
}

TLogDispatcherLegacyLogFile::TLogDispatcherLegacyLogFile(const std::string& alog_filename,
                                                         const std::string& aheader_format, bool add_timestamp)
    : Flog_filename(legacy_log_file_name(alog_filename, add_timestamp)), Fheader_format(aheader_format) {}

TLogDispatcherLegacyLogFile::~TLogDispatcherLegacyLogFile() {
    shutdown(true, false);
    close_file();
}

bool TLogDispatcherLegacyLogFile::used_filelist(std::vector<std::string>& list) {
    list.push_back(Flog_filename);
    return true;
}

bool TLogDispatcherLegacyLogFile::open_file() {
    if (fd_ >= 0) return true;
    fd_ = ::open(Flog_filename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT) {
        make_folders(fs::extract_file_dir(Flog_filename));
        fd_ = ::open(Flog_filename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = disk_size_ = cache_start_ = st.st_size;
    cache_.clear();
    return true;
}

void TLogDispatcherLegacyLogFile::flush_cache() {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < cache_.size()) {
        const ssize_t n = ::pwrite(fd_, cache_.data() + done, cache_.size() - done, cache_start_ + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    const int64_t end = cache_start_ + static_cast<int64_t>(cache_.size());
    disk_size_ = std::max(disk_size_, end);
    if (disk_size_ > end) {
        if (::ftruncate(fd_, end) != 0) throw std::runtime_error(std::string("truncate failed: ") + std::strerror(errno));
        disk_size_ = end;
    }
    cache_start_ = end;
    cache_.clear();
    unflushed_events_ = 0;
}

bool TLogDispatcherLegacyLogFile::try_flush() {
    try {
        flush_cache();
        return true;
    } catch (const std::exception&) {
        count_failed(unflushed_events_);
        unflushed_events_ = 0;
        cache_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        Fpositions.clear();
        return false;
    }
}

void TLogDispatcherLegacyLogFile::close_file() {
    if (fd_ >= 0 && try_flush()) ::close(fd_);
    fd_ = -1;
    cache_.clear();
    unflushed_events_ = 0;
}

void TLogDispatcherLegacyLogFile::writer_idle() { try_flush(); }

void TLogDispatcherLegacyLogFile::writer_finished() { close_file(); }

void TLogDispatcherLegacyLogFile::write_at(int64_t pos, const std::string& bytes) {
    if (pos < cache_start_) {
        flush_cache();
        cache_start_ = pos;
    }
    const size_t off = static_cast<size_t>(pos - cache_start_);
    if (off + bytes.size() > cache_.size()) cache_.resize(off + bytes.size());
    std::memcpy(cache_.data() + off, bytes.data(), bytes.size());
}

void TLogDispatcherLegacyLogFile::read_at(int64_t pos, std::string& bytes) {
    if (pos < cache_start_) flush_cache();
    if (pos >= cache_start_) {
        const size_t off = static_cast<size_t>(pos - cache_start_);
        bytes.assign(cache_, off, bytes.size());
        return;
    }
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, pos + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
}

void TLogDispatcherLegacyLogFile::truncate_at(int64_t end) {
    if (end < cache_start_) {
        flush_cache();
        cache_start_ = end;
    }
    cache_.resize(static_cast<size_t>(end - cache_start_));
    size_ = end;
}

TLogDispatcherAbstract::DispatchResult TLogDispatcherLegacyLogFile::do_dispatch(const ILogEventPtr& evt) {
    if (!open_file()) return DispatchResult::not_opened;
    int64_t write_pos = size_;
    try {
        ILogRootPtr root;
        evt->root(root);
        if (size_ == 0) {
            const LogFormatSettings fs = root ? root->format_settings() : log_default_format_settings();
            indent_unit_ = root ? root->group_indent() : kDefaultGroupIndent;
            std::string h = ":yuqlog_version=3\n";
            h += ":std_log=" + Flog_filename + "\n";
            h += ":library=false\n";
            h += ":app_name=" + log_module_path() + "\n";
            h += ":app_version=" + log_app_version() + "\n";
            h += ":most_recent=last\n";
            h += ":event_header=" + Fheader_format + "\n";
            h += ":LongDateFormat=" + fs.LongDateFormat + "\n";
            h += ":ShortDateFormat=" + fs.ShortDateFormat + "\n";
            h += ":LongTimeFormat=" + fs.LongTimeFormat + "\n";
            h += ":ShortTimeFormat=" + fs.ShortTimeFormat + "\n";
            h += ":status=started\n";
            h += ":group_indent=" + std::to_string(indent_unit_) + "\n\n";
            std::string bytes = "\xFF\xFE";
            append_utf16le(bytes, h);
            write_at(0, bytes);
            truncate_at(static_cast<int64_t>(bytes.size()));
            write_pos = size_;
        } else if (indent_unit_ < 0) {
            indent_unit_ = root ? root->group_indent() : kDefaultGroupIndent;
        }

        const uint32_t uid = evt->uid();
        TLogPositionRec rec;
        std::string tail;
        int64_t old_end = -1;
        auto it = Fpositions.find(uid);
        if (it == Fpositions.end()) {
            rec.uid = uid;
            rec.kind = evt->log_type();
            rec.start_pos = size_;
            rec.end_pos = -1;
        } else {
            rec = it->second;
            if (rec.end_pos >= size_) {
                rec.end_pos = -1;
            } else if (size_ - rec.end_pos < kRewriteTailLimit) {
                tail.resize(static_cast<size_t>(size_ - rec.end_pos));
                read_at(rec.end_pos, tail);
                old_end = rec.end_pos;
            } else {
                rec.start_pos = size_;
                rec.end_pos = -1;
            }
        }
        write_pos = rec.start_pos;

        const std::string header = evt->preprocess(Fheader_format, true, "\r\n");
        const std::string indent(static_cast<size_t>(std::max(0, evt->depth() * indent_unit_)), ' ');
        const size_t cont = base::utf16_length(header) + indent.size();
        const int lines = evt->add_count();
        std::string text = header;
        if (lines == 0) {
            // The indent stays even without text: it is what places the line
            // (a group, mostly) at its depth when the file is read back.
            text += indent + "\n";
        } else {
            // Every line after the first starts with as many blanks as the
            // header and indent take, also lines inside one entry's text.
            text += indent + indent_inner_lines(evt->gettextWithIndent(0, "\n"), cont) + "\n";
        }
        std::string bytes;
        append_utf16le(bytes, text);
        write_at(rec.start_pos, bytes);
        const int64_t new_end = rec.start_pos + static_cast<int64_t>(bytes.size());
        if (old_end < 0) {
            rec.end_pos = new_end;
            Fpositions[uid] = rec;
            truncate_at(new_end);
        } else {
            const int64_t growth = new_end - old_end;
            if (growth != 0)
                for (auto& [k, r] : Fpositions)
                    if (k != uid && r.start_pos >= old_end) {
                        r.start_pos += growth;
                        r.end_pos += growth;
                    }
            rec.end_pos = new_end;
            Fpositions[uid] = rec;
            write_at(new_end, tail);
            truncate_at(new_end + static_cast<int64_t>(tail.size()));
        }
    } catch (const std::exception& e) {
        // Leave a trace in the file where the writing stopped, then start
        // afresh from the file as it is on the next event.
        std::string note;
        append_utf16le(note, std::string("Exception raised in LOG writer thread. Next line contains Exception message.\n") +
                                 e.what() + "\n");
        try {
            write_at(std::min(write_pos, size_), note);
            truncate_at(std::min(write_pos, size_) + static_cast<int64_t>(note.size()));
        } catch (const std::exception&) {
        }
        close_file();
        Fpositions.clear();
        return DispatchResult::failed;
    }
    ++unflushed_events_;
    if (cache_.size() >= kCacheLimit) try_flush();
    if (!keep_open_) close_file();
    return DispatchResult::written;
}

ILogDispatcherPtr new_legacy_log_file_dispatcher(const std::string& alog_filename, const std::string& aheader_format,
                                                 bool add_timestamp) {
    return std::make_shared<TLogDispatcherLegacyLogFile>(alog_filename, aheader_format, add_timestamp);
}

}  // namespace orvid::log
