// The log viewer window: finding errors, English display, log files dropped
// on it (well-formed and damaged), and the report button's files and states.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <thread>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "base/stream.h"
#include "gui/hint_bubble.h"
#include "gui/log_tree_view.h"
#include "gui/log_viewer.h"
#include "gui/report_tool_run.h"
#include "gui/theme.h"
#include "gui/window_worker.h"
#include "log/binary_log.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "offscreen_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_end_probe.h"
#include "support/thread_file_calls.h"

using namespace orvid;
using namespace orvid::gui;
using log::ILogEventPtr;
using log::ILogGroupPtr;

namespace {

// Works the log viewer window as a user would, with button presses and dropped files, then reads
// back its tree, bubble and bottom bar. Files are read and reports written on worker threads, so a
// test starts the work, runs the event loop until drop_pending() clears or the report button is
// enabled again, and then checks the outcome. Gates and a fake report run hold the window in
// states that would otherwise pass too quickly. The root log, the dispatchers and the starter
// factory are process-wide, so the fixture clears the first before each test and takes the other
// two down afterwards.
ILogEventPtr add(const ILogGroupPtr& g, log::Tlog_kind k, const std::string& text) {
    ILogEventPtr e;
    g->AddLog(e, k, text);
    e->commit();
    return e;
}

// Sends a drop of the paths onto the window; whether it was taken.
bool drop(QWidget* w, const QStringList& paths) {
    // The drag events only point to this object, so it has to outlive both of them. It does,
    // because sendEvent returns after the event has been handled.
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(50, 50), Qt::LinkAction | Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    // A window that refuses the enter is sent no drop, as in a real drag.
    if (!enter.isAccepted()) return false;
    QDropEvent ev(QPointF(50, 50), Qt::LinkAction | Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
    // True says that the window took the drop, not that the file could be shown. That answer comes
    // later, once drop_pending() is false again.
    return ev.isAccepted();
}

// Drags the paths to the global point and drops them there as the window
// system delivers a drop: to the topmost window at the point (enter, a move,
// then the drop, the last two only while it takes the drag), which hands the
// events to its control under the point. True when the drop was taken.
bool drop_at(QPoint global, const QStringList& paths) {
    // Null when none of the application's windows lies at the point; the drop then counts as not
    // taken.
    QWindow* w = QGuiApplication::topLevelAt(global);
    if (!w) return false;
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    // The events go to the QWindow and not to a widget, so the position has to be in that window's
    // own coordinates.
    const QPoint at = w->mapFromGlobal(global);
    const auto actions = Qt::LinkAction | Qt::CopyAction;
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    // Each step starts from the action agreed in the step before, as in a real drag, so the drop
    // offers what the enter and the move settled on.
    move.setDropAction(enter.dropAction());
    move.accept();
    QCoreApplication::sendEvent(w, &move);
    if (!move.isAccepted()) return false;
    QDropEvent ev(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    ev.setDropAction(move.dropAction());
    QCoreApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

// Waits, as the user does, until the report button is back: the report's
// files are written and its outcome shown.
bool report_work_ended(TLogViewerForm& form) {
    // The wait runs the event loop, which the worker's answer needs to reach the window, and gives
    // false after 20 seconds. It suits tests in which the tool cannot start: with a running tool
    // the button stays disabled after the files are written.
    return QTest::qWaitFor([&] { return form.report_button()->isEnabled(); }, 20000);
}

class LogViewer : public ::testing::Test {
protected:
    void SetUp() override {
        test::offscreen_app();
        log::log_startup();
        // This is the program's own root, the one a newly shown viewer starts on. It is shared by
        // the tests of this process, so events left by an earlier one are cleared.
        root = log::root_log_group();
        root->clear();
    }
    // Runs while dir still exists. The dispatchers write to log files inside that folder, so they
    // are shut down before the folder's object is destroyed with the fixture.
    void TearDown() override {
        log::shutdown_log_dispatchers();
        // A factory set by a test may hold references to that test's local variables, so it must
        // not be there for the next one.
        TLogViewerForm::set_report_starter_factory(nullptr);
    }
    ILogGroupPtr root;
    test::TempDir dir;
};

// Translates one text, so that the English and the translated display differ.
class OneWord : public base::ITranslator {
public:
    std::string Getlocal_path() override { return {}; }
    std::shared_ptr<base::ILocale> Getsoftware_locale() override { return nullptr; }
    // Works in place: the one known text is replaced and true returned; any other text is left as
    // it was, with false.
    bool have_translation(std::string& src) override {
        if (src != "Conversion started") return false;
        src = "Conversion lancee";
        return true;
    }
    // The lookup comes before the parameters are filled in, because the table knows the pattern
    // and not the finished text. Formatting is done either way; the result tells only whether a
    // translation was found.
    bool have_formated_translation(std::string& src, std::span<const base::TVarRec> params) override {
        const bool t = have_translation(src);
        src = base::format(src, params);
        return t;
    }
};

}  // namespace

TEST_F(LogViewer, HighlightErrorWalksTheErrorsThenSaysThereIsNone) {
    add(root, log::LK_INFO, "starting");
    auto e1 = add(root, log::LK_ERROR, "first error");
    auto g = root->new_group("job");
    add(g, log::LK_INFO, "working");
    auto inner = g->new_group("step");
    // The exception lies two groups down, and the test opens neither of them. The warning that
    // follows it is there to show that the search does not stop at lower kinds.
    auto e2 = add(inner, log::LK_EXCEPTION, "second error, nested");
    add(root, log::LK_WARNING, "only a warning");
    TLogViewerForm form;
    form.show();
    ASSERT_EQ(form.tree()->display_root(), root) << "a shown window starts on the program's log";
    TLogTreeModel::process_posted();

    form.ButtonHighlightErrorClick();
    EXPECT_EQ(form.tree()->selected_event(), e1);
    form.ButtonHighlightErrorClick();
    EXPECT_EQ(form.tree()->selected_event(), e2) << "found inside closed groups";
    EXPECT_FALSE(form.bubble()->isVisible());
    // Nothing is left after the second error. The search does not start over at the first one: the
    // selection stays where it is, and the bubble appears beside the button that was pressed.
    form.ButtonHighlightErrorClick();
    EXPECT_EQ(form.tree()->selected_event(), e2);
    EXPECT_TRUE(form.bubble()->isVisible());
    EXPECT_EQ(form.bubble()->text(), "No error found in log");
    EXPECT_EQ(form.bubble()->target(), form.highlight_button());
}

TEST_F(LogViewer, DisplayInEnglishSwitchesTheRowTexts) {
    // The translator is process-wide, so the bypass translator is installed at the end for the
    // tests that follow.
    base::set_translator(std::make_shared<OneWord>());
    add(root, log::LK_INFO, "Conversion started");
    TLogViewerForm form;
    form.show();
    TLogTreeModel::process_posted();
    auto* m = form.tree()->log_model();
    // The event was added last, so the last row finds it whatever rows stand before it.
    const int last = m->rowCount() - 1;
    ASSERT_TRUE(form.english_check()->isChecked());
    EXPECT_EQ(m->index(last, 0).data().toString(), "Conversion started");
    // No process_posted follows the switch: the rows have to give the other text at once, in both
    // directions.
    form.english_check()->setChecked(false);
    EXPECT_EQ(m->index(last, 0).data().toString(), "Conversion lancee");
    form.english_check()->setChecked(true);
    EXPECT_EQ(m->index(last, 0).data().toString(), "Conversion started");
    base::set_translator(base::new_bypass_translator());
}

TEST_F(LogViewer, DroppedLogFilesAreShownOneAtATime) {
    // A binary log and a text log of a real run of the logging engine.
    auto src = log::new_log_root();
    auto g = src->new_group("convert");
    add(g, log::LK_INFO, "binary inner event");
    add(src, log::LK_ERROR, "binary top event");
    const std::string bin = dir.file("run.binlog");
    // Saving a root of its own gives a file whose events are not in the program's log, so finding
    // them in the tree proves that they came from the file.
    ASSERT_TRUE(log::log_save_to_file(src, bin, true));

    const std::string text = dir.file("run.log");
    {
        auto d = log::new_legacy_log_file_dispatcher(text, "{time} {type}", false);
        log::register_log_dispatcher(d);
        log::log_to_root(log::LK_WARNING, "text log warning");
        log::log_to_root(log::LK_INFO, "text log info");
        // Shutting the dispatcher down ends its work on the text log before the file is dropped on
        // the window.
        log::shutdown_log_dispatchers();
    }

    TLogViewerForm form;
    form.show();
    auto* m = form.tree()->log_model();
    // A drop is read off the window's thread: shown once answered.
    const auto dropped = [&](const QStringList& paths) {
        // False stands for a drop refused on the spot. One that was taken is waited for, and what
        // became of it is left to the caller to check.
        if (!drop(&form, paths)) return false;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
        return true;
    };
    ASSERT_TRUE(dropped({QString::fromStdString(bin)}));
    ASSERT_NE(form.loaded_log(), nullptr);
    EXPECT_EQ(form.tree()->display_root(), form.loaded_log());
    QStringList top;
    for (int i = 0; i < m->rowCount(); ++i) top << m->index(i, 0).data().toString();
    EXPECT_TRUE(top.contains("binary top event")) << top.join("|").toStdString();

    ASSERT_TRUE(dropped({QString::fromStdString(text)}));
    // Kept for comparison: after the failed drops below, the window must still show this very root
    // and not a fresh copy of it.
    const auto loaded = form.loaded_log();
    EXPECT_EQ(form.tree()->display_root(), loaded);
    top.clear();
    for (int i = 0; i < m->rowCount(); ++i) top << m->index(i, 0).data().toString();
    EXPECT_FALSE(top.contains("binary top event")) << "the previous file is gone";
    EXPECT_TRUE(top.join("|").contains("text log warning")) << top.join("|").toStdString();

    // The number of files is known without looking at the disk, so this drop is refused at once
    // and there is no answer to wait for.
    EXPECT_FALSE(drop(&form, {QString::fromStdString(bin), QString::fromStdString(text)})) << "two files";
    // Whether a path is a file is known only once looked at: the window
    // keeps what it shows.
    for (const std::string& path : {dir.path().string(), dir.file("missing.log")}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(dropped({QString::fromStdString(path)}));
        EXPECT_EQ(form.tree()->display_root(), loaded);
        EXPECT_EQ(form.loaded_log(), loaded);
    }
}

// A dropped file that holds no log of the program (its own ffmpeg report,
// any other text) or cannot be read is refused: the bubble says why, the
// program's log has it, and the view keeps the log it showed.
TEST_F(LogViewer, FilesThatAreNoLogOfTheProgramAreRefusedSayingWhy) {
    auto src = log::new_log_root();
    add(src, log::LK_ERROR, "shown event");
    const std::string shown = dir.file("run.binlog");
    ASSERT_TRUE(log::log_save_to_file(src, shown, true));
    // The file's name does not decide. This report and the empty file end in .log and are refused
    // for what they hold, while the FIFO and the folder below carry the ending of a real binary
    // log.
    const std::string report = dir.file("conv_0123456789abcdef.log");
    test::write_file(report,
                     "ffmpeg started on 2024-05-01 at 10:00:00\nReport written to \"" + report +
                         "\"\nCommand line:\nffmpeg -i clip.mkv -c:v libx264 conv_0123456789abcdef.mp4\n"
                         "frame=   25 fps=0.0 q=-1.0 Lsize=      12kB time=00:00:01.00 bitrate=  98.3kbits/s\n");
    const std::string notes = dir.file("notes.txt");
    test::write_file(notes, "Shopping: bread, milk\n");
    const std::string empty = dir.file("empty.log");
    test::write_file(empty, "");
    // A good log with its permissions taken away, so that access is the one reason left to refuse
    // it. The folder itself is opened to other users, because the test may drop the file as one of
    // them and must get as far as the file.
    const std::string locked = dir.file("locked.binlog");
    ASSERT_TRUE(log::log_save_to_file(src, locked, true));
    ::chmod(locked.c_str(), 0);
    ::chmod(dir.str().c_str(), 0755);
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The viewer has to recognise it beforehand, or the drop would stay pending.
    const std::string fifo = dir.file("pipe.binlog");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir.file("logs.binlog");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The link exists but its target does not. The message gives the path of the link, which is
    // what the user dropped.
    const std::string dangling = dir.file("dangling.binlog");
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);

    TLogViewerForm form;
    form.show();
    // A log is loaded first, so that "keeps what it showed" can be told apart from falling back to
    // the program's own log.
    ASSERT_TRUE(drop(&form, {QString::fromStdString(shown)}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
    const auto loaded = form.loaded_log();
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(form.tree()->display_root(), loaded);
    TLogTreeModel::process_posted();
    const auto rows = [&] {
        auto* m = form.tree()->log_model();
        QStringList top;
        for (int i = 0; i < m->rowCount(); ++i) top << m->index(i, 0).data().toString();
        return top.join("|").toStdString();
    };
    // The top row texts are compared as one string before and after each refusal. This catches a
    // view that keeps its root but loses or gains rows.
    const std::string before = rows();
    ASSERT_NE(before.find("shown event"), std::string::npos) << before;

    struct Case {
        std::string path;
        std::string said;
        // Set for the case that depends on file permissions, which do not stop root.
        bool unprivileged;
        const char* why;
    };
    const Case cases[] = {
        {report, report + " is not a log file of this program", false, "the program's own ffmpeg report"},
        {notes, notes + " is not a log file of this program", false, "any other text"},
        {empty, empty + " is not a log file of this program", false, "an empty file"},
        {locked, locked + " cannot be read: Permission denied", true, "a file the user may not read"},
        {dir.file("gone.log"), "file not found: " + dir.file("gone.log"), false, "no such file"},
        {fifo, fifo + " cannot be read: not a regular file (a FIFO)", false, "a FIFO, named as one and never opened"},
        {folder, folder + " cannot be read: not a regular file (a folder)", false, "a folder"},
        {dangling, "file not found: " + dangling, false, "a link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The old log entries and the bubble are removed before each case, so the message found
        // afterwards must come from this drop.
        root->clear();
        form.bubble()->hide();
        // Root reads any file: the unreadable one is dropped as another user.
        const bool as_other = c.unprivileged && ::geteuid() == 0;
        if (as_other) {
            // The switch covers both the drop and the wait for its answer, because the file is
            // read on another thread during that wait.
            ASSERT_EQ(::seteuid(65534), 0);
        }
        // Both results are stored and asserted only after the user has been switched back. An
        // ASSERT in between would leave the rest of the run without root's rights.
        const bool taken = drop(&form, {QString::fromStdString(c.path)});
        const bool answered = QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000);
        if (as_other) {
            ASSERT_EQ(::seteuid(0), 0);
        }
        ASSERT_TRUE(taken);
        ASSERT_TRUE(answered);
        EXPECT_TRUE(form.bubble()->isVisible());
        EXPECT_EQ(form.bubble()->text().toStdString(), c.said);
        EXPECT_EQ(form.bubble()->target(), form.tree());
        EXPECT_EQ(form.tree()->display_root(), loaded) << "the view keeps what it showed";
        EXPECT_EQ(form.loaded_log(), loaded);
        TLogTreeModel::process_posted();
        EXPECT_EQ(rows(), before);
        bool logged = false;
        // The log has to carry the same wording as the bubble, as a warning. The root was cleared
        // for this case, so an entry from an earlier one cannot match.
        for (const auto& e : root->child_list())
            if (e->log_type() == log::LK_WARNING && e->text() == c.said) logged = true;
        EXPECT_TRUE(logged) << "the program's log tells it";
    }
}

// The bubble of a refused file stands for seconds over the list, where files
// are dropped: a file dropped on it, where the window system delivers it, is
// answered as on the list: refused in the bubble and the log, or shown.
TEST_F(LogViewer, AFileDroppedOnTheRefusalsBubbleIsAnswered) {
    const std::string notes = dir.file("notes.txt");
    test::write_file(notes, "Shopping: bread, milk\n");
    const std::string other = dir.file("todo.txt");
    test::write_file(other, "Call the plumber\n");
    auto src = log::new_log_root();
    add(src, log::LK_ERROR, "event of the file dropped on the bubble");
    const std::string bin = dir.file("run.binlog");
    ASSERT_TRUE(log::log_save_to_file(src, bin, true));

    TLogViewerForm form;
    form.show();
    // The drop is aimed at a point on the screen, so the window has to be shown there first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Up for as long as the test looks, however slowly it runs.
    form.bubble()->set_clock([] { return 0.0; });
    const auto logged = [&](const std::string& said) {
        for (const auto& e : root->child_list())
            if (e->log_type() == log::LK_WARNING && e->text() == said) return true;
        return false;
    };
    struct Case {
        std::string path;
        std::string refusal;  // empty: the file is shown
    };
    const Case cases[] = {
        {other, other + " is not a log file of this program"},
        {bin, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        root->clear();
        form.bubble()->hide();
        // This first refusal puts up the bubble that the second file is then dropped on.
        ASSERT_TRUE(drop(&form, {QString::fromStdString(notes)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
        ASSERT_TRUE(form.bubble()->isVisible());
        ASSERT_EQ(form.bubble()->text().toStdString(), notes + " is not a log file of this program");
        // The bubble is a window of its own, so its geometry is in screen coordinates, as drop_at
        // expects. The check below makes sure that the point hits the bubble and not the list
        // under it.
        const QPoint at = form.bubble()->geometry().center();
        ASSERT_EQ(QGuiApplication::topLevelAt(at), form.bubble()->windowHandle()) << "the drop lands on the bubble";

        EXPECT_TRUE(drop_at(at, {QString::fromStdString(c.path)})) << "the drop is taken";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
        if (!c.refusal.empty()) {
            EXPECT_TRUE(form.bubble()->isVisible());
            EXPECT_EQ(form.bubble()->text().toStdString(), c.refusal);
            EXPECT_TRUE(logged(c.refusal)) << "the program's log tells it";
        } else {
            ASSERT_NE(form.loaded_log(), nullptr);
            EXPECT_EQ(form.tree()->display_root(), form.loaded_log());
            TLogTreeModel::process_posted();
            auto* m = form.tree()->log_model();
            QStringList top;
            for (int i = 0; i < m->rowCount(); ++i) top << m->index(i, 0).data().toString();
            EXPECT_TRUE(top.contains("event of the file dropped on the bubble")) << top.join("|").toStdString();
        }
    }
}

// The dropped file (on a hung mount) is looked for and read off the window's
// thread: the window goes on meanwhile, and shows the file only while it
// still waits for it: not once a later drop was shown, nor after it was
// closed.
TEST_F(LogViewer, ADroppedFileIsReadOffTheWindowsThread) {
    const auto log_file = [&](const std::string& name, const std::string& event) {
        auto src = log::new_log_root();
        add(src, log::LK_ERROR, event);
        const std::string f = dir.file(name);
        // EXPECT and not ASSERT, since the ASSERT macros work only in functions that return
        // nothing.
        EXPECT_TRUE(log::log_save_to_file(src, f, true));
        return f;
    };
    const std::string slow = log_file("slow.binlog", "slow event"), quick = log_file("quick.binlog", "quick event");
    struct Held {
        test::Gate gate;
        std::atomic<int> looks{0};
        std::thread::id thread;
        std::shared_ptr<test::ThreadEndProbe> ended = std::make_shared<test::ThreadEndProbe>();
    };
    // Removes the hook on every way out of the test, also when an ASSERT ends it early.
    struct HookBack {
        ~HookBack() { set_window_file_look_hook(nullptr); }
    } hook_back;
    // The hook keeps a reference to h, so each block installs its own before it drops the slow
    // file. Looks at any other path pass straight through, which lets the quick file overtake the
    // slow one.
    const auto hold = [&](Held& h) {
        set_window_file_look_hook([&h, slow](const std::string& path) {
            if (path != slow) return;
            test::ThreadEndProbe::watch_this_thread(h.ended);
            h.thread = std::this_thread::get_id();
            ++h.looks;
            h.gate.wait_for(std::chrono::seconds(30));
        });
    };
    const auto rows = [](TLogViewerForm& f) {
        auto* m = f.tree()->log_model();
        QStringList top;
        for (int i = 0; i < m->rowCount(); ++i) top << m->index(i, 0).data().toString();
        return top.join("|").toStdString();
    };
    TLogViewerForm form;
    form.show();
    // What the window shows before anything is dropped. The first block expects it while the file
    // is held, the last one after the window has been closed and opened again.
    const auto program_log = form.tree()->display_root();
    {
        SCOPED_TRACE("held: the window goes on, then shows the file");
        Held held;
        hold(held);
        ASSERT_TRUE(drop(&form, {QString::fromStdString(slow)}));
        // The wait runs the window's event loop while the worker is stopped at the gate. Had the
        // look been made on this thread, it would block the drop itself and the wait would not
        // begin until the gate's time limit had passed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        EXPECT_NE(held.thread, std::this_thread::get_id()) << "the look runs off the window's thread";
        EXPECT_TRUE(form.drop_pending());
        EXPECT_EQ(form.tree()->display_root(), program_log);
        held.gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 5000));
        TLogTreeModel::process_posted();
        EXPECT_NE(rows(form).find("slow event"), std::string::npos) << rows(form);
    }
    {
        SCOPED_TRACE("a later drop is shown; the held answer is not");
        Held held;
        hold(held);
        ASSERT_TRUE(drop(&form, {QString::fromStdString(slow)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        ASSERT_TRUE(drop(&form, {QString::fromStdString(quick)}));
        // The slow file's thread is still held here, yet nothing is pending: drop_pending() speaks
        // of the latest drop and not of workers that are still busy.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 5000));
        held.gate.open();
        // The late answer should change nothing, so the test waits for the worker's thread to end,
        // runs the event loop to deliver whatever it posted, and applies queued row changes. Only
        // then does the missing row mean something.
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QApplication::processEvents();
        TLogTreeModel::process_posted();
        EXPECT_NE(rows(form).find("quick event"), std::string::npos) << rows(form);
        EXPECT_EQ(rows(form).find("slow event"), std::string::npos) << rows(form);
    }
    {
        SCOPED_TRACE("closed before the answer: opened again on the program's log");
        Held held;
        hold(held);
        ASSERT_TRUE(drop(&form, {QString::fromStdString(slow)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        // Hiding the window gives up the pending drop. The quick file's log was on display until
        // now, so finding the program's log after the next show proves that closing also lets go
        // of a loaded file.
        form.hide();
        held.gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QApplication::processEvents();
        form.show();
        QApplication::processEvents();
        EXPECT_EQ(form.tree()->display_root(), program_log);
    }
}

TEST_F(LogViewer, DamagedLogFilesDoNotBringTheWindowDown) {
    auto src = log::new_log_root();
    // Without a header row the saved root has exactly its 20 groups as top rows, the number
    // checked at the end of the test.
    src->set_header("");
    for (int i = 0; i < 20; ++i) {
        auto g = src->new_group("g" + std::to_string(i));
        add(g, log::LK_ERROR, "inner " + std::to_string(i))->AddLogText("detail %d", {i});
    }
    const std::string good = dir.file("good.binlog");
    ASSERT_TRUE(log::log_save_to_file(src, good, true));
    const std::string bytes = test::read_file(good);
    // The size matters to the damage below: the cuts at 17 and 40 bytes must really shorten the
    // file, and the random changes need bytes after the first 16 to work on.
    ASSERT_GT(bytes.size(), 200u);

    // Beginnings that lead the reader into a format and then break off or stop making sense: the
    // binary magic alone or followed by junk, and text logs whose lines do not fit their header.
    std::vector<std::string> inputs = {
        "",
        std::string(log::kBinLogMagic, 16),
        std::string(log::kBinLogMagic, 16) + std::string(64, '\xff'),
        ":yuqlog_version=3\n:header={time} {type}\n12:00:00.000 Error\n\tno time here\n",
        ":yuqlog_version=3\n:header={bogus} {type}\nline\n",
        std::string("\xff\xfe", 2) + std::string(300, '\0'),
    };
    // The cuts leave one byte after the 16 bytes of magic, a little more than that, a third, a
    // half, and all but the last byte.
    for (size_t cut : {17ul, 40ul, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) inputs.push_back(bytes.substr(0, cut));
    // The seed is fixed so that each run damages the same bytes and a failure can be repeated.
    std::mt19937 rng(24);
    for (int n = 0; n < 12; ++n) {
        std::string b = bytes;
        // Changes up to eight bytes, fewer if a place is hit twice. Positions start at 16, so the
        // magic survives and the damage meets the binary reader; for a file of 300 bytes they run
        // from 16 to 299.
        for (int k = 0; k < 8; ++k) b[16 + rng() % (b.size() - 16)] = static_cast<char>(rng());
        inputs.push_back(b);
    }

    TLogViewerForm form;
    form.show();
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string f = dir.file("bad" + std::to_string(i) + ".log");
        test::write_file(f, inputs[i]);
        // Calls the loader directly, without a drag, but the work still ends in the background, so
        // the wait is the same as after a drop.
        form.LoadLogFile(f);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
        TLogTreeModel::process_posted();
        // Open every group and copy everything: each row reads its event.
        form.tree()->expandAll();
        form.tree()->selectAll();
        (void)form.tree()->copy_text();
        form.ButtonHighlightErrorClick();
        EXPECT_EQ(form.tree()->display_root(), form.loaded_log());
    }
    test::ThreadFileCalls calls;  // on the window's thread
    // Started only now because the test itself wrote and read this file on the same thread
    // earlier, and those calls must not be counted.
    calls.start();
    form.LoadLogFile(good);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.drop_pending(); }, 10000));
    EXPECT_EQ(calls.stop({good}), std::vector<std::string>{}) << "read off the window's thread";
    EXPECT_EQ(form.tree()->log_model()->rowCount(), 20) << "a good file after damaged ones shows whole";
}

TEST_F(LogViewer, ReportButtonWritesTheLogAndSaysTheToolIsMissing) {
    const std::string log_file = dir.file("orvid.log");
    // The report's files take their folder and name from the registered log file: orvid.log leads
    // to orvid.binlog and orvid.ext_fileset.json beside it.
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(log_file, "{time} {type}", false));
    const std::string referenced = dir.file("clip.mkv");
    test::write_file(referenced, "data");
    ILogEventPtr e = add(root, log::LK_INFO, "source added");
    // An event that refers to a file puts that file on the report's list, so clip.mkv must turn up
    // in the JSON below.
    e->set_file_uri(referenced);
    add(root, log::LK_ERROR, "conversion failed");

    TLogViewerForm form;
    form.show();
    // No starter factory is set, so the tool cannot start. The files are written all the same, the
    // arguments for the tool are kept, and the button comes back.
    form.ButtonReportClick();
    ASSERT_TRUE(report_work_ended(form));
    const std::string binlog = dir.file("orvid.binlog");
    const std::string filelist = dir.file("orvid.ext_fileset.json");
    EXPECT_EQ(form.last_binary_log(), binlog);
    EXPECT_EQ(form.last_report_args(),
              (std::vector<std::string>{"--binary_log", binlog, "--external_files", filelist}));
    // The binary log reads back with the run's events.
    auto back = log::new_log_root();
    ASSERT_TRUE(log::log_load_from_file(back, binlog));
    EXPECT_NE(back->print(nullptr, 4, "{time} {type}", false, true).find("conversion failed"), std::string::npos);
    const std::string list = test::read_file(filelist);
    EXPECT_NE(list.find("\"fileset_size\""), std::string::npos);
    EXPECT_NE(list.find("clip.mkv"), std::string::npos);

    EXPECT_FALSE(form.bottom_bar()->isHidden());
    EXPECT_EQ(form.progress_label()->text(), "Yuq Report tool can't start. See log for details");
    EXPECT_EQ(form.cancel_button()->text(), "Hide");
    ILogGroupPtr yr;
    // The outcome is logged in a group of its own under the program's root, where the text of the
    // bar sends the user.
    ASSERT_TRUE(root->find_group(".YuqReport", yr, false));
    EXPECT_NE(yr->print(nullptr, 4, "{time} {type}", false, true).find("not available"), std::string::npos);

    // A press while the bar says the tool can't start makes the report
    // again, and tells again that the tool is not there.
    const auto not_available = [&] {
        // The group is printed anew at each call, so messages added since the last count are
        // included. The number goes from 1 after the first press to 2 after the second.
        const std::string text = yr->print(nullptr, 4, "{time} {type}", false, true);
        int n = 0;
        for (size_t at = text.find("not available"); at != std::string::npos; at = text.find("not available", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(not_available(), 1);
    // Removed so that finding the file after the next press proves that it was written again.
    std::filesystem::remove(binlog);
    EXPECT_TRUE(form.report_button()->isEnabled());
    form.report_button()->click();
    ASSERT_TRUE(report_work_ended(form));
    EXPECT_TRUE(std::filesystem::exists(binlog)) << "written again";
    EXPECT_EQ(not_available(), 2) << "told again";
    EXPECT_FALSE(form.bottom_bar()->isHidden());
    EXPECT_EQ(form.progress_label()->text(), "Yuq Report tool can't start. See log for details");
    // In this state the button reads Hide: it takes the bar away and ends the report, and the
    // press that follows starts from a clean window.
    form.BtCancelClick();
    EXPECT_TRUE(form.bottom_bar()->isHidden());
    EXPECT_FALSE(form.report_in_progress());
    std::filesystem::remove(binlog);
    form.ButtonReportClick();
    ASSERT_TRUE(report_work_ended(form));
    EXPECT_TRUE(std::filesystem::exists(binlog)) << "after Hide a new press starts again";
}

// The report button is disabled while the report is written: the keyboard
// focus does not go on to "Highlight error" (under the focus ring, where
// Enter or Space would press it) but waits, and is back on the report button
// once that can be pressed again; with the ring only when it came by the
// keyboard.
TEST_F(LogViewer, APressOnTheReportButtonLeavesTheFocusWhereTheUserPutIt) {
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("orvid.log"), "{time} {type}", false));
    add(root, log::LK_ERROR, "conversion failed");  // what "Highlight error" would select
    TLogViewerForm form;
    apply_theme(&form, true);
    form.show();
    form.activateWindow();
    // A widget receives the keyboard focus only in the active window, so the focus checks would
    // mean nothing before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    int highlights = 0;
    QObject::connect(form.highlight_button(), &QPushButton::clicked, [&] { ++highlights; });
    for (const bool keyboard : {true, false}) {
        SCOPED_TRACE(keyboard ? "Space on the button reached by Tab" : "a click");
        if (keyboard) {
            // Setting the focus on a button that already has it does nothing in Qt. It is cleared
            // first, so that the button really receives the focus with the Tab reason.
            form.report_button()->clearFocus();
            form.report_button()->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(form.report_button()->property("focusVisible").toBool());
            QTest::keyClick(form.report_button(), Qt::Key_Space);
        } else {
            form.english_check()->setFocus(Qt::TabFocusReason);  // the focus elsewhere before the click
            QTest::mouseClick(form.report_button(), Qt::LeftButton);
        }
        ASSERT_FALSE(form.report_button()->isEnabled()) << "busy while the files are written";
        // May be null while the report button is disabled. The keys below then go to the window
        // itself, as they would for a user.
        QWidget* focus = QApplication::focusWidget();
        EXPECT_NE(focus, form.highlight_button());
        EXPECT_FALSE(form.highlight_button()->property("focusVisible").toBool()) << "no ring on it";
        // Each of these keys could press a focused button. They are sent while the report is being
        // written, when a focus that had moved on to "Highlight error" would raise the counter.
        for (const auto key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(focus ? focus : &form, key);
        EXPECT_EQ(highlights, 0) << "no key presses a button the user did not go to";
        ASSERT_TRUE(report_work_ended(form));
        EXPECT_EQ(QApplication::focusWidget(), form.report_button());
        // The ring must match the way in: shown after the pass that used Tab and Space, absent
        // after the mouse click.
        EXPECT_EQ(form.report_button()->property("focusVisible").toBool(), keyboard);
        // Puts the bar away before the next pass, so the mouse pass starts from the same state as
        // the keyboard one.
        form.BtCancelClick();
        EXPECT_EQ(QApplication::focusWidget(), form.report_button()) << "Hide takes it nowhere";
    }
    // Hide pressed from the keyboard: the focus does not jump to the report
    // button, where Space would start a report.
    form.report_button()->click();
    ASSERT_TRUE(report_work_ended(form));
    // The button now reads Hide and disappears along with the bar when it is pressed, so the focus
    // has to go somewhere else.
    form.cancel_button()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form.cancel_button(), Qt::Key_Space);
    EXPECT_TRUE(form.bottom_bar()->isHidden());
    EXPECT_NE(QApplication::focusWidget(), form.report_button());
    // A second Space goes to wherever the focus ended up, or to the window when nothing has it,
    // and must start neither a report nor a search for errors.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &form, Qt::Key_Space);
    EXPECT_FALSE(form.report_in_progress());
    EXPECT_EQ(highlights, 0);
}

TEST_F(LogViewer, ReportWithoutReferencedFilesLeavesTheListOut) {
    // The name has two dots, and just the last ending is replaced: a.b.log gives a.b.binlog.
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("a.b.log"), "{time} {type}", false));
    add(root, log::LK_INFO, "plain");
    TLogViewerForm form;
    // The window is not shown here; the handler writes the report all the same.
    form.ButtonReportClick();
    ASSERT_TRUE(report_work_ended(form));
    // No event refers to a file, so both the --external_files argument and the list file itself
    // are left out.
    EXPECT_EQ(form.last_report_args(), (std::vector<std::string>{"--binary_log", dir.file("a.b.binlog")}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.b.ext_fileset.json")));
}

// The report's files lie in the log folder, which may be slow: the button
// hands writing them to a worker and is disabled until that has ended.
TEST_F(LogViewer, ReportButtonWritesTheFilesOffTheWindowsThread) {
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("orvid.log"), "{time} {type}", false));
    const std::string referenced = dir.file("clip.mkv");
    test::write_file(referenced, "data");
    add(root, log::LK_INFO, "source added")->set_file_uri(referenced);
    add(root, log::LK_ERROR, "conversion failed");
    const std::string binlog = dir.file("orvid.binlog");
    const std::string filelist = dir.file("orvid.ext_fileset.json");
    // Loads the file into a fresh root and looks for the error, so a file that exists but is
    // incomplete or unreadable does not pass.
    const auto written = [&] {
        auto back = log::new_log_root();
        return log::log_load_from_file(back, binlog) &&
               back->print(nullptr, 4, "{time} {type}", false, true).find("conversion failed") != std::string::npos;
    };
    {
        TLogViewerForm form;
        form.show();
        test::ThreadFileCalls calls;  // on the window's thread
        // Started right before the press, so that the file work of the test's own setup on this
        // thread is not counted.
        calls.start();
        form.report_button()->click();
        EXPECT_FALSE(form.report_button()->isEnabled()) << "busy while the files are written";
        ASSERT_TRUE(report_work_ended(form));
        EXPECT_EQ(calls.stop({dir.file("")}), std::vector<std::string>{});
        EXPECT_TRUE(written());
        EXPECT_NE(test::read_file(filelist).find("clip.mkv"), std::string::npos);
        EXPECT_EQ(form.last_report_args(),
                  (std::vector<std::string>{"--binary_log", binlog, "--external_files", filelist}));
        EXPECT_EQ(form.progress_label()->text(), "Yuq Report tool can't start. See log for details");
    }
    // Removed so that the second block cannot pass on the file written by the first.
    std::filesystem::remove(binlog);
    {
        // A window closed while its report is written waits for that work,
        // and the answer that comes late finds no window to show it in.
        TLogViewerForm form;
        form.show();
        form.report_button()->click();
    }
    // Checked without any wait: the window went out of scope right after the click, so its
    // destructor must have waited until the worker had finished the file.
    EXPECT_TRUE(written());
    // Delivers what the worker may still have posted. An answer that kept a plain pointer to the
    // destroyed window would reach freed memory here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

namespace {
// A report run played by the test: it sets the fields, and the window reads them back through
// get_progress_state, which always reports success. No tool is started and nothing is downloaded.
class FakeRun : public IYuqReportRun {
public:
    EYuqReportStarterState state() override { return st; }
    bool get_progress_state(int64_t& d, int64_t& t, int& c) override {
        d = done;
        t = total;
        c = code;
        return true;
    }
    EYuqReportStarterState st = EYuqReportStarterState::starter_state_ready;
    int64_t done = 0, total = 0;
    int code = 0;
};
}  // namespace

TEST_F(LogViewer, StarterStatesAndDownloadProgressShowInTheBottomBar) {
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("r.log"), "{time} {type}", false));
    auto run = std::make_shared<FakeRun>();
    // Filled in by the factory with the window's callback, so the test can announce states itself,
    // at the moment and from the thread it chooses.
    std::function<void(EYuqReportStarterState)> notify;
    std::vector<std::string> got_args;
    int starts = 0;
    // Counts the starts, keeps the arguments and hands out the same run each time. The test holds
    // that run as well, so it can change the progress while the window is reading it.
    TLogViewerForm::set_report_starter_factory([&](const std::vector<std::string>& args, auto on_state) {
        ++starts;
        got_args = args;
        notify = on_state;
        return run;
    });
    TLogViewerForm form;
    form.ButtonReportClick();
    // The files are written; the report button waits for the tool.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.last_binary_log().empty(); }, 20000));
    // The callback is set only inside the factory, so this also shows that the press got as far as
    // starting the tool.
    ASSERT_TRUE(notify);
    EXPECT_EQ(got_args, form.last_report_args());
    EXPECT_FALSE(form.report_button()->isEnabled());
    using S = EYuqReportStarterState;
    // The thread has ended before the bar is checked. A bar that is still hidden therefore means
    // that the state is waiting in the event queue, not that the thread has yet to call.
    std::thread([&] { notify(S::starter_state_finding_local); }).join();
    EXPECT_TRUE(form.bottom_bar()->isHidden()) << "posted, not shown from the starter's thread";
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(form.bottom_bar()->isHidden());
    EXPECT_EQ(form.progress_label()->text(), "Searching for Yuq Report tool locally");
    EXPECT_FALSE(form.cancel_button()->isEnabled());
    form.show_starter_state(S::starter_state_downloading_update);
    EXPECT_EQ(form.cancel_button()->text(), "CANCEL DOWNLOAD");
    // The same button has two jobs. During the download it records the wish to cancel and leaves
    // the bar up; once the report has ended it hides the bar.
    form.BtCancelClick();
    EXPECT_TRUE(form.cancel_requested()) << "only recorded while the tool is fetched";
    EXPECT_FALSE(form.bottom_bar()->isHidden());

    struct Case {
        int64_t done, total;
        int code;
        const char* label;
    };
    // Percentages are rounded to the nearest whole number: 1 of 3 gives 33 and 2 of 3 gives 67,
    // not 66. With a total of 0 no percentage is shown, as there is nothing to divide by. Codes 5
    // and 9 both read as downloaded, and code 6 reads as failed whatever part had arrived.
    const Case cases[] = {{0, 0, 1, "Downloading Yuq Report tool ..."},
                          {1, 3, 2, "Downloading Yuq Report tool: 33%"},
                          {2, 3, 2, "Downloading Yuq Report tool: 67%"},
                          {3, 3, 5, "Yuq Report tool downloaded"},
                          {3, 3, 9, "Yuq Report tool downloaded"},
                          {1, 3, 6, "Yuq Report tool download failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run->done = c.done;
        run->total = c.total;
        run->code = c.code;
        // The timer's handler is called directly, so each case is checked at once and not after
        // the timer's next tick.
        form.YuqRepDownloadTimerTimer();
        EXPECT_EQ(form.progress_label()->text(), c.label);
    }
    form.show_starter_state(S::starter_state_running_binary);
    EXPECT_EQ(form.progress_bar()->value(), form.progress_bar()->maximum());
    EXPECT_FALSE(form.report_button()->isEnabled()) << "disabled while the tool is fetched or runs";
    // Calls the handler itself, past the disabled button, so it is the handler that has to notice
    // the running report.
    form.ButtonReportClick();
    EXPECT_EQ(starts, 1) << "a second press during a report starts nothing";
    form.show_starter_state(S::starter_state_run_done);
    EXPECT_EQ(form.progress_label()->text(), "Yuq Report tool has been closed.");
    // Once the tool has closed (or could not start) the button answers: a
    // new report, with or without Hide first.
    ASSERT_TRUE(form.report_button()->isEnabled());
    form.report_button()->click();
    // The starter count is part of the condition because a file name left from the first report
    // could satisfy the other half before the new one had begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return starts == 2 && !form.last_binary_log().empty(); }, 20000));
    EXPECT_TRUE(form.bottom_bar()->isHidden()) << "the ended report's bar gave way";
    // A failure ends the report just as a closed tool does: the button can be pressed again while
    // the bar still stands, and Hide then clears it.
    form.show_starter_state(S::starter_state_failure);
    EXPECT_TRUE(form.report_button()->isEnabled());
    form.BtCancelClick();
    EXPECT_FALSE(form.report_in_progress());
    EXPECT_TRUE(form.bottom_bar()->isHidden());
    form.ButtonReportClick();
    // The third start comes after Hide, the second came without it; both ways have to lead to a
    // new report.
    ASSERT_TRUE(QTest::qWaitFor([&] { return starts == 3 && !form.last_binary_log().empty(); }, 20000));
}

// The report tool that cannot be had (none on this computer, no answer from
// its server): each press of the report button writes the report again and
// the bar says again that the tool can't start.
TEST_F(LogViewer, EveryPressWhileTheToolCannotStartIsAnswered) {
    test::TempDir home;
    test::ScopedEnv env;
    // Points the configuration folder at a new temporary one, so the result does not depend on
    // what the user running the test has there.
    env.set("XDG_CONFIG_HOME", home.str());
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("orvid.log"), "{time} {type}", false));
    add(root, log::LK_ERROR, "conversion failed");
    // Nothing listens on port 9.
    TLogViewerForm::set_report_starter_factory(
        report_tool_starter_factory({"http://127.0.0.1:9/secure/lm/yuqrep.php", "YRgui_none"}));
    TLogViewerForm form;
    form.show();
    const std::string binlog = dir.file("orvid.binlog");
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        // Removed before each press, so the file found afterwards was written by that press.
        std::filesystem::remove(binlog);
        ASSERT_TRUE(form.report_button()->isEnabled()) << "looks enabled, so it answers";
        form.report_button()->click();
        // Read before the event loop runs again, so the button must be disabled within the click
        // itself. Otherwise the wait below could succeed at once on the state from before the
        // press.
        EXPECT_FALSE(form.report_button()->isEnabled()) << "disabled while it works";
        // Longer than the waits for the files alone, because the button comes back only after the
        // search for the tool and the request to its server have failed too.
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.report_button()->isEnabled(); }, 60000));
        EXPECT_TRUE(std::filesystem::exists(binlog));
        EXPECT_FALSE(form.bottom_bar()->isHidden());
        EXPECT_EQ(form.progress_label()->text(), "Yuq Report tool can't start. See log for details");
    }
}
