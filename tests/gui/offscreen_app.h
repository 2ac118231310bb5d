#pragma once
#include <QApplication>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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

// The same with one screen of that size (the configuration file of Qt's
// offscreen platform), for what depends on the screen: placement, scale.
// Null when the process already has its QApplication with another screen
// (several tests run in one process): the caller runs its test again alone
// (support/test_alone.h).
inline QApplication* offscreen_app_with_screen(int width, int height) {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QScreen* s = QGuiApplication::primaryScreen();
        return s && s->geometry().size() == QSize(width, height) ? existing : nullptr;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string config = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvid_screen_" +
                               std::to_string(::getpid()) + ".json";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fprintf(f,
                     "{\"screens\": [{\"name\": \"test\", \"x\": 0, \"y\": 0, \"width\": %d, \"height\": %d, "
                     "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n",
                     width, height);
        std::fclose(f);
    }
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    QApplication* app = offscreen_app();
    std::remove(config.c_str());  // read when the platform started
    QScreen* s = QGuiApplication::primaryScreen();
    return s && s->geometry().size() == QSize(width, height) ? app : nullptr;
}

}  // namespace orvid::test
