// src/log/log_dispatcher.cpp
#include "log/log_dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/highres_time.h"
#include "base/utf16.h"
#include "fs/path_text.h"
#include "fs/writability.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::log {

// ---------------------------------------------------------------- abstract dispatcher
namespace {
// Set on the writer threads of every dispatcher: they queue over the bound,
// since waiting for room could be waiting for themselves (or for a writer
// that waits for them).
thread_local bool t_log_writer = false;
}  // namespace

TLogDispatcherAbstract::~TLogDispatcherAbstract() {
    // Normally done by the derived destructor already; then this is a no-op.
    shutdown(true, false);
}

Tlog_kinds TLogDispatcherAbstract::ignored_kinds() { std::lock_guard l(Fmrew); return Fignored_kinds; }
void TLogDispatcherAbstract::set_ignored_kinds(Tlog_kinds v) {
    std::lock_guard l(Fmrew);
    Fignored_kinds = v;
    needs_kind_.store(!Fignored_kinds.empty() || !Ftrigger_kinds.empty());
}
Tlog_kinds TLogDispatcherAbstract::trigger_kinds() { std::lock_guard l(Fmrew); return Ftrigger_kinds; }
void TLogDispatcherAbstract::set_trigger_kinds(Tlog_kinds v) {
    std::lock_guard l(Fmrew);
    Ftrigger_kinds = v;
    needs_kind_.store(!Fignored_kinds.empty() || !Ftrigger_kinds.empty());
}
int TLogDispatcherAbstract::dispatch_mode() { std::lock_guard l(Fmrew); return Fdispatch_mode; }
size_t TLogDispatcherAbstract::queued_count() { std::lock_guard l(Fmrew); return Fqueue.size(); }
size_t TLogDispatcherAbstract::queue_capacity() { std::lock_guard l(Fmrew); return capacity_; }
size_t TLogDispatcherAbstract::waiting_committers() { std::lock_guard l(Fmrew); return waiters_; }
void TLogDispatcherAbstract::set_queue_capacity(size_t events) {
    {
        std::lock_guard l(Fmrew);
        capacity_ = std::max<size_t>(events, 1);
    }
    room_cv_.notify_all();
}

bool TLogDispatcherAbstract::push_event(const ILogEventPtr& evt) {
    if (!evt) return false;
    // The kind is needed only when some kinds are ignored or trigger.
    const Tlog_kind kind = needs_kind_.load(std::memory_order_relaxed) ? evt->log_type() : LK_UNDEFINED;
    bool start = false;
    {
        std::unique_lock l(Fmrew);
        if (closed_ || (Fdispatch_mode != 0 && Fdispatch_mode != 1) || Fignored_kinds.contains(kind)) return false;
        if (Fqueue.size() >= capacity_) {
            if (Fdispatch_mode == 0) {
                // No writer yet to make room: the latest events are kept.
                Fqueue.pop_front();
                Ffailed_count.fetch_add(1);
            } else if (!t_log_writer) {
                ++waiters_;
                wake_ = true;
                sleeping_ = false;
                wake_cv_.notify_one();  // also ends the writer's nap
                room_cv_.wait(l, [this] { return Fqueue.size() < capacity_ || Fdispatch_mode != 1; });
                --waiters_;
                if (Fdispatch_mode == 3) return false;  // a stop without flush drops what waits
                // Running: there is room. Finishing: the event came before
                // the shutdown and is written with the rest (the writer ends
                // only when no committer waits any more).
            }
        }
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
        // A writer that naps wakes by itself at the end of its nap.
        if (!start && (sleeping_ || Fdispatch_mode == 2)) {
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
            if (Fdispatch_mode == 3) stopping_.store(true, std::memory_order_release);
        }
        wake_ = true;
        urgent_ = true;
    }
    wake_cv_.notify_all();
    room_cv_.notify_all();  // waiting committers queue (flush) or drop their events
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
    t_log_writer = true;
    bool napped = false;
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
        if (!wake_ && !napped) {
            // A short nap before sleeping: events committed meanwhile wait for
            // its end and are written together, and their committers are
            // spared waking the writer one event at a time.
            napped = true;
            wake_cv_.wait_for(l, kWriterNap, [this] { return urgent_ || waiters_ != 0; });
            if (!wake_) continue;  // nothing came: write what is gathered, then sleep
        }
        if (!wake_) {
            sleeping_ = true;
            wake_cv_.wait(l, [this] { return wake_; });
            sleeping_ = false;
        }
        wake_ = false;
        napped = false;
        // The queue is taken whole, so that committers and the writer meet on
        // the lock once per batch rather than once per event.
        while (!Fqueue.empty() && Fdispatch_mode != 3) {
            batch_.swap(Fqueue);
            const bool room_wanted = waiters_ != 0;
            l.unlock();
            if (room_wanted) room_cv_.notify_all();
            while (!batch_.empty()) {
                if (stopping_.load(std::memory_order_acquire)) {
                    batch_.clear();  // a stop without flush ends after the event in hand
                    break;
                }
                ILogEventPtr evt = std::move(batch_.front());
                batch_.pop_front();
                Fdispatched_count.fetch_add(1);
                pending_.push_back(std::move(evt));
                if (pending_.size() > kMaxPendingEvents) {
                    pending_.pop_front();
                    Ffailed_count.fetch_add(1);
                }
                try_pending(false);
            }
            l.lock();
        }
        // A finishing writer also waits for the committers that were waiting
        // for room when the shutdown came: their events are queued next.
        const bool leave = Fdispatch_mode == 3 || (Fqueue.empty() && Fdispatch_mode == 2 && waiters_ == 0);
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
    // ASCII, most of a log, is widened directly; the rest goes through the
    // base layer's conversion.
    size_t at = out.size();
    out.resize(at + 2 * utf8.size());
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time while they are all ASCII: each byte and a zero.
    for (; i + 16 <= utf8.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf8.data() + i));
        if (_mm_movemask_epi8(v) != 0) break;
        const __m128i z = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at + 2 * i), _mm_unpacklo_epi8(v, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + at + 2 * i + 16), _mm_unpackhi_epi8(v, z));
    }
#endif
    for (; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) break;
        out[at + 2 * i] = static_cast<char>(c);
        out[at + 2 * i + 1] = 0;
    }
    if (i == utf8.size()) return;
    at += 2 * i;
    const std::u16string u = base::utf8_to_utf16(utf8.substr(i));
    out.resize(at + u.size() * 2);
    for (size_t k = 0; k < u.size(); ++k) {
        out[at + 2 * k] = static_cast<char>(u[k] & 0xFF);
        out[at + 2 * k + 1] = static_cast<char>(u[k] >> 8);
    }
}

bool has_line_break(std::string_view text) {
    for (const char c : text)
        if (c == '\n' || c == '\r') return true;
    return false;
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
    : Flog_filename(legacy_log_file_name(alog_filename, add_timestamp)),
      Fheader_format(aheader_format),
      header_template_(aheader_format, log_tag_keys()) {
    clear_positions();
}

const TExpandContext* TLogDispatcherLegacyLogFile::root_context(TLogEvent& ev) {
    // The events of a file nearly always come from one root: its settings are
    // kept here (with the root, so that its address names it) and fetched
    // again only when another root comes or the settings change.
    const TLogRoot* id = ev.cached_root_id();
    if (!id) {
        root_ctx_ = TExpandContext{&log_default_format_settings(), kDefaultGroupIndent};
        return &root_ctx_;
    }
    if (id != root_hold_.get()) {
        root_hold_ = ev.cached_root();
        if (root_hold_.get() != id) {
            root_hold_.reset();
            return nullptr;  // the tree moved meanwhile: the event finds its root itself
        }
        root_version_ = root_hold_->settings_version() - 1;
    }
    const uint32_t v = root_hold_->settings_version();
    if (v != root_version_) {
        root_version_ = v;
        root_fs_ = root_hold_->format_settings_shared();
        root_ctx_ = TExpandContext{root_fs_.get(), root_hold_->group_indent()};
    }
    return &root_ctx_;
}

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
        clear_positions();
        return false;
    }
}

void TLogDispatcherLegacyLogFile::close_file() {
    if (fd_ >= 0 && try_flush()) ::close(fd_);
    fd_ = -1;
    cache_.clear();
    unflushed_events_ = 0;
}

void TLogDispatcherLegacyLogFile::writer_idle() {
    try_flush();
    root_hold_.reset();  // the writer keeps no tree alive while it waits
    root_fs_.reset();
}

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
    TLogEvent* ev = evt->engine_event();
    try {
        ILogRootPtr root;
        if (size_ == 0 || indent_unit_ < 0) evt->root(root);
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
        size_t found = find_position(uid);
        if (found == kNotFound) {
            rec.uid = uid;
            rec.kind = evt->log_type();
            rec.start_pos = size_;
            rec.end_pos = -1;
        } else {
            rec = Fpositions[found];
            if (rec.end_pos >= size_) {
                rec.end_pos = -1;
            } else if (size_ - rec.end_pos < kRewriteTailLimit) {
                tail.resize(static_cast<size_t>(size_ - rec.end_pos));
                read_at(rec.end_pos, tail);
                old_end = rec.end_pos;
            } else {
                // Too far from the end: written again at the end, where its
                // place is remembered from now on.
                forget_position(found);
                found = kNotFound;
                rec.start_pos = size_;
                rec.end_pos = -1;
            }
        }
        write_pos = rec.start_pos;

        // The header, the indent (it stays even without text: it is what
        // places the line, of a group mostly, at its depth when the file is
        // read back), then the text. Every line after the first starts with
        // as many blanks as the header and indent take, also lines inside
        // one entry's text.
        std::string& line = line_;
        line.clear();
        if (ev) ev->expand(header_template_, true, "\r\n", line, root_context(*ev));
        else line = evt->preprocess(Fheader_format, true, "\r\n");
        const size_t indent = static_cast<size_t>(std::max(0, (ev ? ev->cached_depth() : evt->depth()) * indent_unit_));
        const size_t cont = log_utf16_length(line) + indent;
        line.append(indent, ' ');
        if (ev) ev->text_and_hash(&text_, nullptr);  // rendered once already for the repeat check
        else text_ = evt->gettextWithIndent(0, "\n");
        if (has_line_break(text_)) line += indent_inner_lines(text_, cont);
        else line += text_;
        line += '\n';
        std::string& bytes = bytes_;
        bytes.clear();
        append_utf16le(bytes, line);
        write_at(rec.start_pos, bytes);
        const int64_t new_end = rec.start_pos + static_cast<int64_t>(bytes.size());
        if (old_end < 0) {
            rec.end_pos = new_end;
            if (found != kNotFound) {
                Fpositions[found] = rec;
            } else {
                Fpositions.push_back(rec);
                ++position_buckets_[uid & kBucketMask];
            }
            truncate_at(new_end);
            prune_positions();
        } else {
            // The events written after it move with its growth; they are the
            // places after its own (the list is in file order).
            const int64_t growth = new_end - old_end;
            for (size_t i = found + 1; growth != 0 && i < Fpositions.size(); ++i) {
                Fpositions[i].start_pos += growth;
                Fpositions[i].end_pos += growth;
            }
            rec.end_pos = new_end;
            Fpositions[found] = rec;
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
        clear_positions();
        return DispatchResult::failed;
    }
    ++unflushed_events_;
    if (cache_.size() >= kCacheLimit) try_flush();
    if (!keep_open_) close_file();
    return DispatchResult::written;
}

void TLogDispatcherLegacyLogFile::prune_positions() {
    // An event that ends this far from the end is written again at the end
    // when it comes back, so its place need not be remembered: the list holds
    // what the last kRewriteTailLimit bytes hold, however long the log.
    while (!Fpositions.empty() && size_ - Fpositions.front().end_pos >= kRewriteTailLimit) forget_position(0);
}

size_t TLogDispatcherLegacyLogFile::find_position(uint32_t uid) const {
    // Most events are written for the first time: their bucket is empty.
    if (position_buckets_.empty() || position_buckets_[uid & kBucketMask] == 0) return kNotFound;
    for (size_t i = Fpositions.size(); i-- > 0;)
        if (Fpositions[i].uid == uid) return i;
    return kNotFound;
}

void TLogDispatcherLegacyLogFile::forget_position(size_t i) {
    --position_buckets_[Fpositions[i].uid & kBucketMask];
    if (i == 0) Fpositions.pop_front();
    else Fpositions.erase(Fpositions.begin() + static_cast<std::ptrdiff_t>(i));
}

void TLogDispatcherLegacyLogFile::clear_positions() {
    Fpositions.clear();
    position_buckets_.assign(kBucketMask + 1, 0);
}

namespace {

// The log as UTF-8 lines on the standard error output, for a run whose log
// file cannot be written: each event once, as it is first written.
class TLogDispatcherStderr : public TLogDispatcherAbstract {
public:
    explicit TLogDispatcherStderr(std::string header_format) : Fheader_format(std::move(header_format)) {}
    ~TLogDispatcherStderr() override { shutdown(true, false); }

protected:
    DispatchResult do_dispatch(const ILogEventPtr& evt) override {
        std::string line = evt->preprocess(Fheader_format, true, "\n");
        line += ' ';
        line += evt->gettextWithIndent(0, "\n    ");
        line += '\n';
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(2, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return DispatchResult::failed;
            done += static_cast<size_t>(n);
        }
        return DispatchResult::written;
    }

private:
    std::string Fheader_format;
};

}  // namespace

ILogDispatcherPtr new_stderr_log_dispatcher(const std::string& aheader_format) {
    return std::make_shared<TLogDispatcherStderr>(aheader_format);
}

bool log_file_writable(const std::string& path, std::string& why) {
    // An existing log file is written on: it must open for writing and be a
    // regular file.
    int fd = -1;
    int err = platform::fd_open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, fd);
    if (err == 0) {
        platform::NodeStat st;
        const bool regular = platform::stat_fd(fd, st) == 0 && S_ISREG(st.mode);
        platform::fd_close(fd);
        if (!regular) why = "not a regular file";
        return regular;
    }
    if (err == ENOENT) {
        // None yet: its folder, made when missing, must take a new file.
        const std::string folder = fs::extract_file_dir(path);
        make_folders(folder);
        err = fs::new_file_error(folder);
        if (err == 0) return true;
    }
    why = platform::errno_text(err);
    return false;
}

ILogDispatcherPtr new_legacy_log_file_dispatcher(const std::string& alog_filename, const std::string& aheader_format,
                                                 bool add_timestamp) {
    return std::make_shared<TLogDispatcherLegacyLogFile>(alog_filename, aheader_format, add_timestamp);
}

}  // namespace orvid::log
