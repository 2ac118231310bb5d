// src/log/object_with_log.cpp
#include "log/object_with_log.h"

#include "log/log_module.h"

namespace orvid::log {

// Gives an object its place in the log tree: it finds or creates a group, holds it and passes
// events on to it. The log_group_init overloads with an lg argument go through the one without it,
// which alone creates, titles and commits a group. While no group is held, AddLog answers false
// and the report is empty. The destructor takes the group out of the field and seals it.
TInterfacedObjectWithLog::~TInterfacedObjectWithLog() {
    ILogGroupPtr g = std::move(Flog_group);
    if (g) {
        try {
            g->seal();
        } catch (...) {
            // A destructor never throws; a dispatcher that failed has counted it.
        }
    }
}

void TInterfacedObjectWithLog::set_log_group(const ILogGroupPtr& g) {
    if (!Flog_group && g) Flog_group = g;
}

bool TInterfacedObjectWithLog::have_log_group(ILogGroupPtr& lg) {
    lg = Flog_group;
    return lg != nullptr;
}

bool TInterfacedObjectWithLog::log_group_init(std::string_view group_id, const ILogGroupPtr& aParent,
                                              const TLogGroupTitle& title) {
    // An object that already holds a group keeps it; the lg overloads then still hand that group
    // out.
    if (Flog_group) return false;
    const std::string path = "." + std::string(group_id);
    ILogGroupPtr parent = aParent ? aParent : root_log_group();
    if (!parent) return false;
    ILogGroupPtr g;
    // find_group with or_add reports true both when found and when created;
    // look first so that a created group can be told apart and committed.
    if (parent->find_group(path, g, false)) {
        // A group found under the parent is used as it stands, so title is not called and nothing
        // is committed.
        Flog_group = g;
        return false;
    }
    parent->find_group(path, g, true);
    Flog_group = g;
    if (!g) return false;
    if (title) title(g);
    g->commit();
    return true;
}

bool TInterfacedObjectWithLog::log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent) {
    // Virtual call: made from a base class constructor, it gives that class's name, not the name
    // of a subclass still to be built.
    const bool r = log_group_init(log_class_name(), aParent);
    // Set whatever r says, so callers test lg, not the result, to learn whether there is a group.
    lg = Flog_group;
    return r;
}

bool TInterfacedObjectWithLog::log_group_init(ILogGroupPtr& lg, std::string_view group_id,
                                              const ILogGroupPtr& aParent) {
    const bool r = log_group_init(group_id, aParent);
    lg = Flog_group;
    return r;
}

bool TInterfacedObjectWithLog::log_group_init(ILogGroupPtr& lg, const ILogGroupPtr& aParent,
                                              const TLogGroupTitle& title) {
    const bool r = log_group_init(log_class_name(), aParent, title);
    lg = Flog_group;
    return r;
}

bool TInterfacedObjectWithLog::log_group_init(ILogGroupPtr& lg, std::string_view group_id, const ILogGroupPtr& aParent,
                                              const TLogGroupTitle& title) {
    const bool r = log_group_init(group_id, aParent, title);
    lg = Flog_group;
    return r;
}

bool TInterfacedObjectWithLog::log_group_assign(const std::shared_ptr<IObjectWithLog>& source) {
    if (!source) return false;
    // Replaces the group already held, unlike set_log_group; a source without a group leaves this
    // object without one, and the answer is still true.
    Flog_group = source->log_group();
    return true;
}

bool TInterfacedObjectWithLog::AddLog(Tlog_kind Kind, std::string_view text, std::string_view aCategory) {
    if (!Flog_group) return false;
    return Flog_group->AddLog(Kind, text, aCategory);
}

bool TInterfacedObjectWithLog::AddLog(Tlog_kind Kind, std::string_view text, Params params,
                                      std::string_view aCategory) {
    if (!Flog_group) return false;
    return Flog_group->AddLog(Kind, text, params, aCategory);
}

bool TInterfacedObjectWithLog::AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text,
                                      std::string_view aCategory) {
    // Cleared first, so that a false answer for want of a group does not leave the caller holding
    // an earlier event.
    le.reset();
    if (!Flog_group) return false;
    return Flog_group->AddLog(le, Kind, text, nullptr, aCategory);
}

bool TInterfacedObjectWithLog::AddLog(ILogEventPtr& le, Tlog_kind Kind, std::string_view text, Params params,
                                      std::string_view aCategory) {
    le.reset();
    if (!Flog_group) return false;
    return Flog_group->AddLog(le, Kind, text, params, nullptr, aCategory);
}

std::string TInterfacedObjectWithLog::log_generate_report(bool HTML) {
    if (!Flog_group) return {};
    std::string s = Flog_group->print(nullptr, 0, "", true, true);
    if (!HTML) return s;
    std::string out;
    // Turns line ends into HTML breaks: "a\nb" becomes "a<br>b".
    for (char c : s) {
        if (c == '\n') out += "<br>";
        else out += c;
    }
    return out;
}

}  // namespace orvid::log
