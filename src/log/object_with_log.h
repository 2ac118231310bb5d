// src/log/object_with_log.h
#pragma once
// The base of every object that logs: it owns a log group in the tree, under
// its creator's group or under the root, and adds events there.
//
// The group is set in the constructor, before the object is shared, and only
// read afterwards; the group and its events are thread-safe themselves. When
// the object goes, it seals its group (commits it if it never was).
#include <functional>
#include <memory>
#include <string>

#include "log/log_interfaces.h"

namespace orvid::log {

// Writes the title (the first text line) of a group being created.
using TLogGroupTitle = std::function<void(const ILogGroupPtr& group)>;

class IObjectWithLog {
public:
    virtual ~IObjectWithLog() = default;
    virtual ILogGroupPtr log_group() = 0;
    virtual bool log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent) = 0;
    virtual bool log_group_init(ILogGroupPtr& lg, std::string_view group_id, const ILogGroupPtr& aParent) = 0;
    // The same; a group created by the call gets its title before it is
    // committed, so that no reader of the log (the text log's writer takes
    // a group as it is committed) meets it untitled. A group that existed
    // keeps its own.
    virtual bool log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent, const TLogGroupTitle& title) = 0;
    virtual bool log_group_init(ILogGroupPtr& lg, std::string_view group_id, const ILogGroupPtr& aParent,
                                const TLogGroupTitle& title) = 0;
    virtual bool have_log_group(ILogGroupPtr& lg) = 0;
    // Shares source's group (nil source: false, nothing changes).
    virtual bool log_group_assign(const std::shared_ptr<IObjectWithLog>& source) = 0;
    virtual bool AddLog(Tlog_kind Kind, std::string_view text, std::string_view aCategory = {}) = 0;
    virtual bool AddLog(Tlog_kind Kind, std::string_view text, Params params, std::string_view aCategory = {}) = 0;
    virtual bool AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, std::string_view aCategory = {}) = 0;
    virtual bool AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, Params params,
                        std::string_view aCategory = {}) = 0;
    bool AddLog(Tlog_kind Kind, std::string_view text, Args params, std::string_view aCategory = {}) {
        return AddLog(Kind, text, Params(params.begin(), params.size()), aCategory);
    }
    bool AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, Args params,
                std::string_view aCategory = {}) {
        return AddLog(le, Kind, text, Params(params.begin(), params.size()), aCategory);
    }
    virtual std::string log_generate_report(bool HTML) = 0;
};

// Derive from it (and make the object with std::make_shared when it is shared
// as an IObjectWithLog). The class name used by log_group_init(lg, parent) is
// log_class_name(), which a subclass overrides ("TRunQueue", "Tffmpeg_task").
class TInterfacedObjectWithLog : public virtual IObjectWithLog {
public:
    TInterfacedObjectWithLog() = default;
    ~TInterfacedObjectWithLog() override;
    TInterfacedObjectWithLog(const TInterfacedObjectWithLog&) = delete;
    TInterfacedObjectWithLog& operator=(const TInterfacedObjectWithLog&) = delete;

    virtual std::string log_class_name() const { return "TInterfacedObjectWithLog"; }

    ILogGroupPtr log_group() override { return Flog_group; }
    // Sets the group only while the object has none.
    void set_log_group(const ILogGroupPtr& g);
    bool have_log_group(ILogGroupPtr& lg) override;
    // Finds or creates "." + group_id under aParent (the root when nil). True
    // only when the group was created (and then committed). A group_id that
    // holds "." names nested groups; ids built from data go through
    // log_group_id_from_data first.
    // title (when given) writes the title of a created group before its commit.
    bool log_group_init(std::string_view group_id, const ILogGroupPtr& aParent, const TLogGroupTitle& title = {});
    bool log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent) override;
    bool log_group_init(ILogGroupPtr& lg, std::string_view group_id, const ILogGroupPtr& aParent) override;
    bool log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent, const TLogGroupTitle& title) override;
    bool log_group_init(ILogGroupPtr& lg, std::string_view group_id, const ILogGroupPtr& aParent,
                        const TLogGroupTitle& title) override;
    bool log_group_assign(const std::shared_ptr<IObjectWithLog>& source) override;
    bool AddLog(Tlog_kind Kind, std::string_view text, std::string_view aCategory = {}) override;
    bool AddLog(Tlog_kind Kind, std::string_view text, Params params, std::string_view aCategory = {}) override;
    bool AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, std::string_view aCategory = {}) override;
    bool AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, Params params,
                std::string_view aCategory = {}) override;
    using IObjectWithLog::AddLog;
    std::string log_generate_report(bool HTML) override;

protected:
    ILogGroupPtr Flog_group;
};

}  // namespace orvid::log
