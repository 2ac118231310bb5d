// src/engine/record_writer.cpp
#include "engine/record_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "fs/file_batch.h"
#include "fs/path_text.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

namespace {

// The records put down together at most: one sync of the drive for all of
// them (fs/file_batch.h), and a batch short enough that a record handed
// over meanwhile does not wait long behind it.
constexpr size_t kBatchRecords = 512;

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
        // A writer that starts is at work from now on.
        if (start) shared->last_step = std::chrono::steady_clock::now();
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
        struct TTaken {
            std::string path;
            TState state;
        };
        std::vector<TTaken> taken;
        {
            std::lock_guard g(shared->lock);
            if (shared->order.empty()) {
                shared->running = false;
                shared->changed.notify_all();
                return;
            }
            shared->last_step = std::chrono::steady_clock::now();
        }
        fs::TFileBatch batch([&shared] {
            std::lock_guard g(shared->lock);
            shared->last_step = std::chrono::steady_clock::now();
        });
        // Each record is taken as its turn comes, with the latest content
        // it has then: one whose drive holds the batch keeps the others
        // waiting with theirs.
        for (;;) {
            TTaken t;
            {
                std::lock_guard g(shared->lock);
                if (shared->order.empty() || taken.size() >= kBatchRecords) break;
                t.path = std::move(shared->order.front());
                shared->order.pop_front();
                auto it = shared->pending.find(t.path);
                t.state = std::move(it->second);
                shared->pending.erase(it);
                shared->writing.insert(t.path);
            }
            if (t.state.erase) {
                batch.erase(t.path);
            } else {
                batch.put(t.path, t.state.bytes);
                t.state.bytes = std::string();
            }
            taken.push_back(std::move(t));
        }
        const std::vector<int> errors = batch.commit();
        for (size_t i = 0; i < taken.size(); ++i) {
            if (!taken[i].state.done) continue;
            try {
                taken[i].state.done(errors[i]);
            } catch (...) {
            }
        }
        std::lock_guard g(shared->lock);
        for (size_t i = 0; i < taken.size(); ++i) {
            shared->writing.erase(shared->writing.find(taken[i].path));
            shared->results[taken[i].path] = errors[i];
        }
        shared->changed.notify_all();
    }
}

bool TRecordWriter::wait(const std::string& path, std::chrono::steady_clock::time_point until, int* error) {
    auto shared = Fshared;
    std::unique_lock g(shared->lock);
    // The latest content is down once the record neither waits nor is
    // being put down.
    const auto done = [&] { return !shared->pending.count(path) && !shared->writing.count(path); };
    if (!shared->changed.wait_until(g, until, done)) return false;
    if (error) {
        const auto it = shared->results.find(path);
        *error = it == shared->results.end() ? 0 : it->second;
    }
    return true;
}

bool TRecordWriter::flush(std::chrono::steady_clock::time_point until) {
    return flush(until, std::chrono::steady_clock::duration::zero());
}

bool TRecordWriter::flush(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::duration grace) {
    auto shared = Fshared;
    std::unique_lock g(shared->lock);
    const auto done = [&] { return shared->pending.empty() && shared->writing.empty(); };
    if (shared->changed.wait_until(g, until, done)) return true;
    for (;;) {
        if (done()) return true;
        // A writer whose drive answers goes on however many records wait;
        // one whose drive has answered nothing for grace is held by it.
        const auto held_at = shared->last_step + grace;
        if (!shared->running || std::chrono::steady_clock::now() >= held_at) return false;
        shared->changed.wait_until(g, held_at);
    }
}

size_t TRecordWriter::waiting() {
    std::lock_guard g(Fshared->lock);
    return Fshared->pending.size() + Fshared->writing.size();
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
