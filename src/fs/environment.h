// src/fs/environment.h
#pragma once
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvid::fs {

// The program's view of the process environment: a snapshot held as a
// name-to-value dictionary, plus a live lookup of single variables.
//
// Names are kept as the environment spells them (variables are
// case-sensitive here), so a child environment built from the snapshot is the
// real one. A snapshot only grows: Refresh adds and replaces, never removes.
// Thread-safe: every operation takes the snapshot's own lock.
class IEnvironment {
public:
    virtual ~IEnvironment() = default;
    // Entries in the dictionary, without refreshing.
    virtual int count() const = 0;
    // Reads the process environment into the dictionary.
    virtual void Refresh() = 0;
    // Sets name in the dictionary only (the process environment is not
    // changed); true when name was not yet a key.
    virtual bool add_var(const std::string& name, const std::string& value) = 0;
    // Looks one variable up live (see find_var below). value is cleared
    // first.
    virtual bool find_var(const std::string& name, std::string& value) const = 0;
    // Refreshes, then answers the dictionary's pairs in name order.
    virtual std::vector<std::pair<std::string, std::string>> GetEnumerator() = 0;
};

class TEnvironment final : public IEnvironment {
public:
    int count() const override;
    void Refresh() override;
    bool add_var(const std::string& name, const std::string& value) override;
    // "TRANSLATIONS" (in any case) answers the process-wide translations
    // folder, true when it is set. Any other name is read from the live
    // process environment: as given first, then upper-cased (so "path" finds
    // PATH). A variable set to the empty text gives true and "".
    bool find_var(const std::string& name, std::string& value) const override;
    std::vector<std::pair<std::string, std::string>> GetEnumerator() override;

private:
    mutable std::shared_mutex lock_;
    std::map<std::string, std::string> FEnvList;
};

// shared: the process-wide snapshot, created and refreshed once on the first
// call (concurrent first calls make one); otherwise a new snapshot, refreshed.
std::shared_ptr<IEnvironment> get_environment(bool shared = true);

}  // namespace orvid::fs
