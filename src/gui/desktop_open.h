// src/gui/desktop_open.h
#pragma once
// Documents, web pages and folders open with the desktop's opener
// ("xdg-open"). A control that asks for it never fails silently: when the
// target is empty (no address configured) or nothing can open it, the user
// is told why in a hint bubble at the control (or at the mouse). GUI thread.
#include <QString>
#include <string>

class QWidget;

namespace orvid::gui {

// Whether an executable file of that name lies in a folder of PATH (empty
// entries, the current folder, are not searched).
bool program_on_path(const char* name);
// Whether the desktop's opener is installed (on PATH).
bool desktop_opener_available();

// Opens a web address or a file (show_folder: the file's folder in the file
// manager). True when the opener started; otherwise the reason is shown at
// anchor (nullptr: at the mouse) and returned in why (when given).
bool desktop_open(const std::string& target, bool show_folder, QWidget* anchor, QString* why = nullptr);

}  // namespace orvid::gui
