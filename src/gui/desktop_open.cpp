// src/gui/desktop_open.cpp
#include "gui/desktop_open.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>

#include "base/core_interfaces.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "gui/window_worker.h"

namespace orvid::gui {

// Looks programs up in PATH and hands a target to the desktop, turning a failure into a readable
// reason. desktop_open tries the opener first and asks desktop_opener_available() after a failure,
// just to choose between the two messages for it.
bool program_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    const std::string list = path ? path : "";
    // With "/a::/b" the passes test "/a", skip the empty entry at 3, then test "/b". The last
    // entry has no colon after it, so min() turns npos into the list's length and start then
    // passes the end.
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start) {
            const uint32_t f = fs::check_path_access(fs::combine_path(list.substr(start, end - start), name));
            if ((f & fs::PATH_ACCESS_FILE) && (f & fs::PATH_ACCESS_EXECUTE)) return true;
        }
        start = end + 1;
    }
    return false;
}

bool desktop_opener_available() { return program_on_path("xdg-open"); }

bool desktop_open(const std::string& target, bool show_folder, QWidget* anchor, QString* why) {
    QString reason;
    if (target.empty())
        reason = QString::fromStdString(base::translate("No address is configured for this page."));
    else if (show_folder ? fs::show_in_explorer(target) : fs::open_document(target))
        return true;
    else if (!desktop_opener_available())
        reason = QString::fromStdString(
            base::translate("Nothing can open it: the program \"xdg-open\" is not installed."));
    else
        reason = QString::fromStdString(base::translate_fmt("\"%s\" could not be opened.", {target}));
    if (why) *why = reason;
    tell_at(reason, anchor);
    return false;
}

}  // namespace orvid::gui
