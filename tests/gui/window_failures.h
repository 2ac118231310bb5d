// tests/gui/window_failures.h
#pragma once
// What the user and the log got to know of a window's work that failed: the
// text of the tip shown (it stands in for the program's bubble where no
// splash form exists) and the events of the program's log.
#include <sys/resource.h>

#include <QTest>
#include <QToolTip>
#include <string>

#include "log/log_module.h"

namespace orvid::test {

// The text of the tip shown now ("" without one).
inline std::string told_text() { return QToolTip::text().toStdString(); }

// Takes the tip away (it lingers a moment after it is hidden, and a tip
// shown meanwhile would only change its text); false when it stayed.
inline bool forget_told() {
    QToolTip::hideText();
    return QTest::qWaitFor([] { return QToolTip::text().isEmpty(); }, 5000);
}

// True when an event of the program's log (top level) starts with text.
inline bool logged(const std::string& text) {
    auto root = log::root_log_group();
    if (!root) return false;
    for (const auto& e : root->child_list())
        if (e->text().rfind(text, 0) == 0) return true;
    return false;
}

// RLIMIT_NPROC at one while it lives: a process of an unprivileged user that
// fills the limit alone can make no thread. ok() is false when it could not
// be set.
class NoMoreThreads {
public:
    NoMoreThreads() {
        if (::getrlimit(RLIMIT_NPROC, &saved_) != 0) return;
        rlimit one = saved_;
        one.rlim_cur = 1;
        ok_ = ::setrlimit(RLIMIT_NPROC, &one) == 0;
    }
    ~NoMoreThreads() { lift(); }
    NoMoreThreads(const NoMoreThreads&) = delete;
    NoMoreThreads& operator=(const NoMoreThreads&) = delete;
    bool ok() const { return ok_; }
    // The limit as it was.
    void lift() {
        if (ok_) ::setrlimit(RLIMIT_NPROC, &saved_);
        ok_ = false;
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace orvid::test
