#include "proc/ipc_log.h"

#include <memory>

#include "base/shared_slot.h"
#include "log/log_module.h"

namespace orvid::proc {

namespace {
base::SharedSlot<TIpcLogWriter>& slot() {
    static base::SharedSlot<TIpcLogWriter> s;
    return s;
}
}  // namespace

TIpcLogWriter set_ipc_log_writer(TIpcLogWriter writer) {
    auto previous = slot().exchange(writer ? std::make_shared<TIpcLogWriter>(std::move(writer)) : nullptr);
    return previous ? *previous : TIpcLogWriter {};
}

void ipc_log(ipc_log_kind kind, const std::string& source, const std::string& text) {
    auto writer = slot().load();
    if (!writer) {
        const log::Tlog_kind lk = kind == ipc_log_kind::error     ? log::LK_ERROR
                                  : kind == ipc_log_kind::warning ? log::LK_WARNING
                                                                  : log::LK_INFO;
        // The texts carry names and system messages: never a format string.
        log::log_to_root(lk, "%s: %s", {source, text}, "ipc");
        return;
    }
    try {
        (*writer)(kind, source, text);
    } catch (...) {
        // A failing log writer must not end the thread that reports.
    }
}

}  // namespace orvid::proc
