#pragma once
#include <QApplication>
#include <cstdlib>

namespace orvid::test {

// The process's QApplication (offscreen platform under ctest), made on first
// use on the calling thread and kept to the process end.
inline QApplication* offscreen_app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    // No display in tests: the offscreen platform unless one was chosen.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "test_gui";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
}

}  // namespace orvid::test
