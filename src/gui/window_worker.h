// src/gui/window_worker.h
#pragma once
// Work a window hands to another thread: looks at files the user controls
// (a slow or hung mount would hold the window) and what follows them. The
// window acts on the answer only while it still shows what it asked about;
// each caller checks that when the answer comes.
#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace orvid::gui {

// Runs body on a thread of the registry (proc::start_owned_thread). When the
// system cannot make a thread, the failure is logged, the user is told at
// anchor (at the mouse without one) and false is returned: the window goes
// on without the work. GUI thread.
bool start_window_worker(std::function<void()> body, QWidget* anchor);

// fs::file_exists behind the test seam; for the windows' worker threads.
bool window_look_file_exists(const std::string& path, bool follow_links = true);
// Test seam: when set, called with the path on the worker thread before
// each look of window_look_file_exists (never on the GUI thread).
void set_window_file_look_hook(std::function<void(const std::string&)> hook);

// Tells the user why something did not happen, in the program's hint
// bubble at anchor (at the mouse without one). GUI thread.
void tell_at(const QString& text, QWidget* anchor);

}  // namespace orvid::gui
