// src/engine/record_writer.cpp
#include "engine/record_writer.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "fs/file_ops.h"
#include "fs/path_text.h"
#include "platform/sys_error.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

namespace {

int put_down(const std::string& path, bool erase, const std::string& bytes) {
    if (!erase) return fs::save_file_bytes_errno(path, base::TBytes(bytes.begin(), bytes.end()));
    const int32_t status = fs::delete_file_code(path);
    if (status == 0) return 0;
    const int e = platform::errno_from_status(status);
    return e == ENOENT ? 0 : (e != 0 ? e : EIO);
}

}  // namespace

void TRecordWriter::put(const std::string& path, std::string bytes, TDone done) {
    hand_over(path, TState{false, std::move(bytes), std::move(done)});
}

void TRecordWriter::erase(const std::string& path, TDone done) {
    hand_over(path, TState{true, {}, std::move(done)});
}

void TRecordWriter::hand_over(const std::string& path, TState state) {
    auto shared = Fshared;
    bool start;
    {
        std::lock_guard g(shared->lock);
        auto it = shared->pending.find(path);
        if (it == shared->pending.end()) {
            shared->pending.emplace(path, std::move(state));
            shared->order.push_back(path);
        } else {
            // The content that waited is never written: this one follows it.
            it->second = std::move(state);
        }
        start = !shared->running;
        shared->running = true;
    }
    if (start) {
        try {
            proc::start_owned_thread([shared] { run(shared); });
        } catch (const std::system_error&) {
            // No thread to be had: the records are put down here, as they
            // were before there was a writer.
            run(shared);
        }
    }
}

void TRecordWriter::run(const std::shared_ptr<TShared>& shared) {
    for (;;) {
        std::string path;
        TState state;
        {
            std::lock_guard g(shared->lock);
            if (shared->order.empty()) {
                shared->running = false;
                shared->changed.notify_all();
                return;
            }
            path = std::move(shared->order.front());
            shared->order.pop_front();
            auto it = shared->pending.find(path);
            state = std::move(it->second);
            shared->pending.erase(it);
            shared->writing = path;
            shared->writing_since = std::chrono::steady_clock::now();
        }
        const int error = put_down(path, state.erase, state.bytes);
        if (state.done) {
            try {
                state.done(error);
            } catch (...) {
            }
        }
        std::lock_guard g(shared->lock);
        shared->writing.clear();
        shared->results[path] = error;
        shared->changed.notify_all();
    }
}

bool TRecordWriter::wait(const std::string& path, std::chrono::steady_clock::time_point until, int* error) {
    auto shared = Fshared;
    std::unique_lock g(shared->lock);
    // The latest content is down once the record neither waits nor is
    // being put down.
    const auto done = [&] { return !shared->pending.count(path) && shared->writing != path; };
    if (!shared->changed.wait_until(g, until, done)) return false;
    if (error) {
        const auto it = shared->results.find(path);
        *error = it == shared->results.end() ? 0 : it->second;
    }
    return true;
}

bool TRecordWriter::flush(std::chrono::steady_clock::time_point until) { return flush(until, until); }

bool TRecordWriter::flush(std::chrono::steady_clock::time_point until,
                          std::chrono::steady_clock::time_point last_until) {
    auto shared = Fshared;
    std::unique_lock g(shared->lock);
    const auto done = [&] { return shared->pending.empty() && shared->writing.empty(); };
    if (shared->changed.wait_until(g, until, done)) return true;
    const auto grace = last_until - until;
    for (;;) {
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= last_until) return false;
        auto wake = last_until;
        if (!shared->writing.empty()) {
            const auto held_at = shared->writing_since + grace;
            if (now >= held_at) return false;  // its drive holds it
            wake = std::min(wake, held_at);
        }
        shared->changed.wait_until(g, wake);
    }
}

size_t TRecordWriter::waiting() {
    std::lock_guard g(Fshared->lock);
    return Fshared->pending.size() + (Fshared->writing.empty() ? 0 : 1);
}

std::shared_ptr<TRecordWriter> record_writer(const std::string& working_folder) {
    // Kept for the process's life: a writer left writing for a repository
    // that ended is the one the next repository on that folder gets.
    static std::mutex lock;
    static auto* writers = new std::map<std::string, std::shared_ptr<TRecordWriter>>();
    const std::string key = fs::exclude_trailing_delimiters(working_folder);
    std::lock_guard g(lock);
    auto& w = (*writers)[key];
    if (!w) w = std::make_shared<TRecordWriter>();
    return w;
}

}  // namespace orvid::engine
