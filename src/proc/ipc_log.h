// src/proc/ipc_log.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace orvid::proc {

// Where the IPC objects report what they decide on their own threads (a
// refused peer, a handler that raised, a listener that ended). The entries go
// to the installed writer, or, without one, to the root log (category "ipc";
// nothing when the logging module is not started).
enum class ipc_log_kind : uint8_t { info, warning, error };
using TIpcLogWriter = std::function<void(ipc_log_kind kind, const std::string& source, const std::string& text)>;

// Installs the writer (an empty one removes it); returns the previous one.
// Thread-safe.
TIpcLogWriter set_ipc_log_writer(TIpcLogWriter writer);
void ipc_log(ipc_log_kind kind, const std::string& source, const std::string& text);

}  // namespace orvid::proc
