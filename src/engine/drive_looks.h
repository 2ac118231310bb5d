// src/engine/drive_looks.h
#pragma once
// The looks at the files of the tasks restored at start-up, run so that a
// drive that does not answer (a network share or a FUSE drive whose server
// stopped) holds only the tasks whose files lie on it: the looks are grouped
// by the drives they look at (their mount points, found by TDrivePlacing
// where the paths really lead), each group runs its looks one after the
// other on a thread of its own, and the groups do not wait for one another
// (at most kMaxDriveLookThreads threads; further groups wait for one of
// them). A look whose paths could not be placed forms a group of its own;
// the groups of placed looks take the threads first.
//
// A look is file work alone; the result it returns is taken on the same
// thread, counted, so that close() can wait until none is being taken. A
// look that never returns (a system call on a hung drive cannot be stopped
// or joined) is left running: its thread belongs to the thread registry,
// whose shut-down join does not wait for it, and when it returns after
// close() it takes nothing and ends, touching only what it holds.
//
// Thread-safe: every method may be called from any thread, but close() not
// from a result being taken.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/conversion_task_interface.h"
#include "fs/mount_points.h"

namespace orvid::engine {

inline constexpr size_t kMaxDriveLookThreads = 16;
// How long the placing waits for one look at a name before it takes that
// name's drive for one that does not answer.
inline constexpr std::chrono::milliseconds kDrivePlacingWait{500};

// Places paths on the drives they really reach (fs::place_path, links
// followed), for the grouping of the restored looks, without waiting on a
// drive that does not answer. A name's drive comes from the mount table
// before the name is looked at; each look at a name is made on a looking
// thread of the registry and waited for at most `wait`. A look that has not
// returned by then leaves its thread in it (the thread ends once the look
// returns) and its drive counts as one that does not answer until that look
// returns: no name on it is looked at meanwhile, and a path that reaches it
// is not placed (stopped at that drive). What a look found is kept for the
// placing's later paths.
//
// One thread uses an object; the looking thread holds only what it shares
// with it, so the object may go while a look hangs.
class TDrivePlacing {
public:
    explicit TDrivePlacing(std::vector<std::string> mount_points, std::chrono::milliseconds wait = kDrivePlacingWait);
    ~TDrivePlacing();
    TDrivePlacing(const TDrivePlacing&) = delete;
    TDrivePlacing& operator=(const TDrivePlacing&) = delete;

    fs::TPathPlace place(const std::string& path);
    // The drives that have not answered a look yet.
    std::set<std::string> held();

    struct TLooker;

private:
    std::optional<fs::TNameLook> look(const std::string& name, const std::string& point);

    void take_late_looks();

    std::vector<std::string> Fpoints;
    std::chrono::milliseconds Fwait;
    std::shared_ptr<TLooker> Flooker;  // the idle looking thread, if any
    std::map<std::string, fs::TNameLook> Flooked;
    // The drives whose look did not return in time, with its looker.
    std::map<std::string, std::shared_ptr<TLooker>> Fheld;
};

class TDriveLooks {
public:
    // Groups the looks and starts their threads at once.
    static std::shared_ptr<TDriveLooks> start(std::vector<TRestoredLook> looks);
    // Waits until every look's result is taken, close() is called or the
    // time has passed; true when every result is taken.
    bool wait_done(std::chrono::milliseconds at_most);
    // From here on no result is taken; returns once none is being taken.
    void close();

    struct TState;
    explicit TDriveLooks(std::shared_ptr<TState> state) : Fstate(std::move(state)) {}

private:
    std::shared_ptr<TState> Fstate;
};

}  // namespace orvid::engine
