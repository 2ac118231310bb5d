// The log tree view over live log groups: lazy rows within the display
// limit, updates from logging threads coalesced on the GUI thread, rows that
// follow their events away, per-kind looks and the copy button.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QApplication>
#include <QTest>
#include <atomic>
#include <thread>

#include "gui/log_tree_view.h"
#include "gui/window_worker.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"
#include "support/thread_end_probe.h"

using namespace orvid;
using namespace orvid::gui;
using log::ILogEventPtr;
using log::ILogGroupPtr;

namespace {

// Feeds live log roots into a tree view and checks what its model then shows. The fixture attaches
// a root without a header row to the view; tests add committed events to it and call
// TLogTreeModel::process_posted() before reading the model, because row changes wait in a queue
// until then. A group's rows are made when fetchMore opens it, or when select_event has to reach
// an event inside it. The last test leaves the fixture and follows the open button's file lookup,
// which runs on a second thread held at a gate. The file opener and the look hook are
// process-wide, so guard objects put them back.
class LogTree : public ::testing::Test {
protected:
    // The application has to exist before the view, since Qt cannot build a widget without one,
    // and the log engine is started before the first root is made. The model is fetched once: the
    // same object goes on serving the view when a test later switches to another root.
    void SetUp() override {
        test::offscreen_app();
        log::log_startup();
        view = std::make_unique<TYuqLogTreeview>();
        root = log::new_log_root();
        root->set_header("");  // no session-start decoration row
        view->set_display_root(root);
        model = view->log_model();
    }
    // AddLog hands the new event back through its first argument, and the commit follows at once,
    // so text that a test adds afterwards goes to an event already committed. No fixture member is
    // touched, which lets several worker threads call this together.
    ILogEventPtr add(const ILogGroupPtr& g, log::Tlog_kind k, const std::string& text) {
        ILogEventPtr e;
        g->AddLog(e, k, text);
        e->commit();
        return e;
    }
    // The view's row is the adapter stored in the event, so an event leads straight to its row.
    // Null means that the event has no adapter, or one of another type. The result is a bare
    // pointer and is good only while the view keeps the row.
    TYuqLogTreeviewItem* row_of(const ILogEventPtr& e) {
        log::ILogEventGuiAdapterPtr a;
        if (!e->have_gui_adapter(a)) return nullptr;
        return dynamic_cast<TYuqLogTreeviewItem*>(a.get());
    }
    QString text_of(const QModelIndex& i) { return i.data(Qt::DisplayRole).toString(); }
    // A child group without a header decoration row.
    ILogGroupPtr group(const ILogGroupPtr& parent, const std::string& name) {
        auto g = parent->new_group(name);
        // A header row would come before the events and shift the row numbers that the tests use
        // inside groups.
        g->set_header("");
        return g;
    }

    log::ILogRootPtr root;
    // Declared after root because members are destroyed in reverse order: the view is gone before
    // the fixture gives up the root it displays.
    std::unique_ptr<TYuqLogTreeview> view;
    TLogTreeModel* model = nullptr;
};

}  // namespace

// Rows and events are counted apart. With 1500 events and a limit of 1000, rowCount stops at 1000
// while CountRole reports 1500. Raising the limit to 2000 adds nothing by itself; the next event
// makes the group catch up, so its rows go from 1000 to 1501 in one step.
TEST_F(LogTree, GroupShowsItsFirstThousandChildrenUntilTheLimitIsRaised) {
    auto g = group(root, "big");
    for (int i = 0; i < 1500; ++i) add(g, log::LK_INFO, "event " + std::to_string(i));
    TLogTreeModel::process_posted();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex gi = model->index(0, 0);
    EXPECT_TRUE(model->hasChildren(gi));
    EXPECT_EQ(model->rowCount(gi), 0) << "children are made only when the group is opened";
    ASSERT_TRUE(model->canFetchMore(gi));
    model->fetchMore(gi);
    ASSERT_EQ(model->rowCount(gi), 1000);
    // False although 500 events have no row: the display limit ends the fetching, not a lack of
    // children, so a view that scrolls to the end does not ask for more.
    EXPECT_FALSE(model->canFetchMore(gi));
    EXPECT_EQ(text_of(model->index(0, 0, gi)), "event 0");
    EXPECT_EQ(text_of(model->index(999, 0, gi)), "event 999");
    EXPECT_EQ(gi.data(TLogTreeModel::CountRole).toString(), "1500 event(s)");

    view->set_events_display_limit(2000);
    EXPECT_EQ(model->rowCount(gi), 1000) << "the limit applies at the group's next update";
    add(g, log::LK_INFO, "event 1500");
    TLogTreeModel::process_posted();
    ASSERT_EQ(model->rowCount(gi), 1501);
    EXPECT_EQ(text_of(model->index(1500, 0, gi)), "event 1500");
    EXPECT_EQ(gi.data(TLogTreeModel::CountRole).toString(), "1501 event(s)");
}

// A long session: the engine keeps a group's first and latest events only,
// and the rows of the events it lets go leave the view with them, so the view
// holds a bounded number of rows however many events were logged.
TEST_F(LogTree, RowsOfALongSessionStayBounded) {
    const log::TLogRetention saved = log::log_retention();
    // Keeps the first five and the last five events. Of events 0 to 99 that leaves 0 to 4 and 95
    // to 99, hence ten rows, with event 95 directly after event 4 at row 5.
    log::set_log_retention({5, 5});
    for (int i = 0; i < 100; ++i) add(root, log::LK_INFO, "event " + std::to_string(i));
    TLogTreeModel::process_posted();
    ASSERT_EQ(model->rowCount(), 10);
    EXPECT_EQ(text_of(model->index(0, 0)), "event 0");
    EXPECT_EQ(text_of(model->index(4, 0)), "event 4");
    EXPECT_EQ(text_of(model->index(5, 0)), "event 95");
    EXPECT_EQ(text_of(model->index(9, 0)), "event 99");
    log::set_log_retention(saved);
    // Raising the view's limit also raises the engine's own retention, a setting that outlasts the
    // view. That is why the saved value is put back a second time below.
    view->set_events_display_limit(3000);
    EXPECT_GE(log::log_retention().head, 3000u) << "the engine keeps what the view may show";
    log::set_log_retention(saved);
}

// Four threads each log 100 events to the root and 100 to the group. The root therefore ends with
// the group's row plus 400 events, 401 in all, and the group with 400.
TEST_F(LogTree, EventsLoggedOnOtherThreadsArriveOnTheGuiThread) {
    auto g = group(root, "worker");
    TLogTreeModel::process_posted();
    const QModelIndex gi = model->index(0, 0);
    // The group is opened before the threads start, because a closed group makes no rows for its
    // events and the checks below need them. The index gi stays usable afterwards: the group keeps
    // row 0 while new rows are added below it.
    model->fetchMore(gi);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                add(root, log::LK_VERBOSE, "top " + std::to_string(t) + "/" + std::to_string(i));
                add(g, log::LK_INFO, "inner " + std::to_string(t) + "/" + std::to_string(i));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(model->rowCount(), 1) << "nothing is touched before the GUI thread runs";
    TLogTreeModel::process_posted();
    EXPECT_EQ(model->rowCount(), 401);
    EXPECT_EQ(model->rowCount(gi), 400);
    // Every row stands for a distinct event, in the group's order.
    auto children = g->child_list();
    // The threads may interleave differently on each run, so the expected texts come from the
    // group's own child list and not from a fixed sequence.
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(text_of(model->index(i, 0, gi)), QString::fromStdString(children[size_t(i)]->text())) << i;
    // One signal per row would give 800 for the 800 new rows. A smaller count proves that at least
    // one signal carried several rows.
    EXPECT_LT(inserted.count(), 400 + 400) << "the group's additions come in batches";
}

TEST_F(LogTree, UpdatesBeforeTheGuiRunsRefreshARowOnce) {
    // The event stays referenced for the whole test, since its row would leave the view along with
    // it.
    auto e = add(root, log::LK_INFO, "watched");
    TLogTreeModel::process_posted();
    auto* r = row_of(e);
    ASSERT_NE(r, nullptr);
    // The count is compared with this starting value because making the row may already have
    // refreshed it. Ten updates then add one, not ten, and the update made after that refresh adds
    // one more.
    const int before = r->refresh_count();
    std::thread t([&] {
        for (int i = 0; i < 10; ++i) r->update_events(e, false);
    });
    t.join();
    EXPECT_TRUE(r->needs_refresh());
    TLogTreeModel::process_posted();
    EXPECT_EQ(r->refresh_count(), before + 1);
    EXPECT_FALSE(r->needs_refresh());
    r->update_events(e, false);
    TLogTreeModel::process_posted();
    EXPECT_EQ(r->refresh_count(), before + 2) << "a later update refreshes again";
}

TEST_F(LogTree, RowTextsFollowTheEvent) {
    auto e = add(root, log::LK_WARNING, "disk almost full");
    // The text and the repeat count are set after the commit but before process_posted, so the row
    // shows them without an update_events call. LinesRole gives the two lines as a list;
    // DisplayRole joins them with a carriage return and line feed.
    e->AddLogText("free: %d MB", {12});
    e->set_repeat(3, e->ticks());
    auto quiet = add(root, log::LK_INFO, "once");
    TLogTreeModel::process_posted();
    const QModelIndex i = model->index(0, 0);
    EXPECT_EQ(i.data(TLogTreeModel::LinesRole).toStringList(), (QStringList{"disk almost full", "free: 12 MB"}));
    EXPECT_EQ(i.data(Qt::DisplayRole).toString(), "disk almost full\r\nfree: 12 MB");
    EXPECT_EQ(i.data(TLogTreeModel::RepeatRole).toString(), "repeated 3 time(s)");
    EXPECT_EQ(model->index(1, 0).data(TLogTreeModel::RepeatRole).toString(), "") << "no repeat, no text";
    EXPECT_EQ(i.data(Qt::ToolTipRole).toString(), "Warning");
    EXPECT_EQ(i.data(TLogTreeModel::StyleRole).toString(), "YuqLogEventWarningStyle");
    EXPECT_EQ(i.data(TLogTreeModel::WhenRole).toString(), log_when_text(e->when()));
    EXPECT_EQ(i.data(TLogTreeModel::OpenRole).toString(), "");

    e->set_file_uri("/tmp/some.file");
    e->AddLogText("third line");
    // The row already exists here, so the changed event is announced by hand. After process_posted
    // the line count goes from 2 to 3 and the file's path appears under OpenRole.
    row_of(e)->update_events(e, false);
    TLogTreeModel::process_posted();
    EXPECT_EQ(i.data(TLogTreeModel::LinesRole).toStringList().size(), 3);
    EXPECT_EQ(i.data(TLogTreeModel::OpenRole).toString(), "/tmp/some.file") << "the open button shows";
    (void)quiet;
}

TEST(LogTreeRows, HeightAndTimeTexts) {
    struct Case {
        int text_h, lines;
        float min;
        int height;
    };
    // The two heights above the minimum fit 15 per line plus 4: five lines give 79, two give 34.
    // One line would come to 19 and is lifted to the minimum, 20 or 24, and no lines at all give
    // the minimum too.
    const Case cases[] = {{14, 5, 20, 79}, {14, 1, 20, 20}, {14, 1, 24, 24}, {14, 2, 20, 34}, {14, 0, 20, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(log_row_height(c.text_h, c.lines, c.min), c.height);
    }
    // 13:05:09.250 on some day.
    EXPECT_EQ(log_when_text(45000 + (13 * 3600 + 5 * 60 + 9.25) / 86400.0), "13:05:09.250");
    // The whole part of the value is the day and is not printed; the fraction is the time of day.
    // Above, 47109.25 of 86400 seconds gives 13:05:09.250, and here a fraction of zero gives
    // midnight with its milliseconds written out.
    EXPECT_EQ(log_when_text(45000.0), "00:00:00.000");
}

TEST_F(LogTree, AlertKindsAnimateAndColoursActOnTheirKindOnly) {
    struct Case {
        log::Tlog_kind kind;
        bool animate;
    };
    // The position in this table is also the row number and the index into events and before. The
    // later checks rely on that order: row 3 is the error, row 4 the warning and row 5 the info
    // event.
    const Case cases[] = {{log::LK_SHOWSTOPPER, true}, {log::LK_CRITICAL, true}, {log::LK_EXCEPTION, true},
                          {log::LK_ERROR, true},       {log::LK_WARNING, false}, {log::LK_INFO, false},
                          {log::LK_IMPORTANT, false},  {log::LK_HINT, false}};
    std::vector<ILogEventPtr> events;
    for (const auto& c : cases) events.push_back(add(root, c.kind, "k" + std::to_string(c.kind)));
    TLogTreeModel::process_posted();
    for (size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].kind);
        EXPECT_EQ(model->index(int(n), 0).data(TLogTreeModel::BgAnimateRole).toBool(), cases[n].animate);
    }
    std::vector<int> before;
    for (auto& e : events) before.push_back(row_of(e)->refresh_count());
    // No process_posted follows, so the colour has to reach the existing rows within this call.
    // Only the error's row may count a refresh; the others keep both their count and the colour
    // value 0.
    view->item_styles()->set_bgcolor(log::LK_ERROR, 0xFFFF8080u);
    for (size_t n = 0; n < events.size(); ++n) {
        SCOPED_TRACE(cases[n].kind);
        const bool is_error = cases[n].kind == log::LK_ERROR;
        EXPECT_EQ(row_of(events[n])->refresh_count(), before[n] + (is_error ? 1 : 0));
        EXPECT_EQ(model->index(int(n), 0).data(TLogTreeModel::BgColorRole).toUInt(), is_error ? 0xFFFF8080u : 0u);
    }
    view->item_styles()->set_bgcolor(log::LK_ERROR, 0);
    EXPECT_EQ(model->index(3, 0).data(TLogTreeModel::BgColorRole).toUInt(), 0xFFFF8080u)
        << "a colour already drawn stays";

    view->item_styles()->set_style_name(log::LK_WARNING, "");
    // The name set for LK_UNDEFINED serves as the default. Row 4, the warning, answers with it,
    // while row 5 keeps the name of its own kind.
    view->item_styles()->set_style_name(log::LK_UNDEFINED, "PlainStyle");
    EXPECT_EQ(model->index(4, 0).data(TLogTreeModel::StyleRole).toString(), "PlainStyle")
        << "a kind without a name takes the default";
    EXPECT_EQ(model->index(5, 0).data(TLogTreeModel::StyleRole).toString(), "YuqLogEventInfoStyle");
}

TEST_F(LogTree, SameRootDoesNotRebuildAndRowsLeaveWithTheirEvents) {
    auto g = group(root, "g");
    auto keep = add(g, log::LK_INFO, "keep");
    auto gone = add(g, log::LK_INFO, "gone");
    TLogTreeModel::process_posted();
    const QModelIndex gi = model->index(0, 0);
    model->fetchMore(gi);
    ASSERT_EQ(model->rowCount(gi), 2);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    // Setting the root already shown must not reset the model: a reset would invalidate gi and
    // throw away the rows of the group the user had opened.
    view->set_display_root(root);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model->rowCount(gi), 2);

    ASSERT_TRUE(g->event_remove(gone));
    // A count of one proves that neither the group nor the row owns the event any more. If the row
    // held a reference, the reset below would not destroy the event and its row would stay for
    // good.
    ASSERT_EQ(gone.use_count(), 1);
    gone.reset();  // the last reference: the event goes, its row follows
    TLogTreeModel::process_posted();
    ASSERT_EQ(model->rowCount(gi), 1);
    EXPECT_EQ(text_of(model->index(0, 0, gi)), "keep");

    auto other = log::new_log_root();
    other->set_header("");
    add(other, log::LK_ERROR, "elsewhere");
    // A different root gives exactly one reset. The event keep is still alive, held by the test
    // and by its group, and yet it has to lose its adapter, because its row belonged to the old
    // display.
    view->set_display_root(other);
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(text_of(model->index(0, 0)), "elsewhere");
    log::ILogEventGuiAdapterPtr a;
    EXPECT_FALSE(keep->have_gui_adapter(a)) << "the old rows let their events go";
    add(root, log::LK_INFO, "late");
    TLogTreeModel::process_posted();
    EXPECT_EQ(model->rowCount(), 1) << "the old root no longer reaches the view";
}

TEST_F(LogTree, CopyPrintsSelectedEventsOnce) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto g = group(root, "work");
    add(g, log::LK_INFO, "inside the group");
    add(root, log::LK_WARNING, "outside");
    TLogTreeModel::process_posted();
    const QModelIndex gi = model->index(0, 0);
    model->fetchMore(gi);
    // The group and its child are both selected. Printing a group includes what is inside it, so
    // printing the selected rows one by one would put the child's text on the clipboard twice.
    auto* sel = view->selectionModel();
    sel->select(gi, QItemSelectionModel::Select);
    sel->select(model->index(0, 0, gi), QItemSelectionModel::Select);
    sel->select(model->index(1, 0), QItemSelectionModel::Select);
    QSignalSpy copied(view.get(), &TYuqLogTreeview::copy_button_clicked);
    view->copy_to_clipboard(QPoint(10, 10));
    ASSERT_EQ(copied.count(), 1);
    const QString text = QGuiApplication::clipboard()->text();
    EXPECT_EQ(text.count("inside the group"), 1) << text.toStdString();
    EXPECT_EQ(text.count("outside"), 1);
    EXPECT_LT(text.indexOf("inside the group"), text.indexOf("outside")) << "display order";

    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // In single selection mode this selects the row and drops the earlier selection, so the
    // group's text must be missing from the copy.
    view->setCurrentIndex(model->index(1, 0));
    EXPECT_TRUE(view->copy_text().contains("outside"));
    EXPECT_FALSE(view->copy_text().contains("inside the group"));
    view->clearSelection();
    // clearSelection leaves the current row in place, so that is taken away as well before the
    // copy has to come out empty.
    view->setCurrentIndex(QModelIndex());
    EXPECT_TRUE(view->copy_text().isEmpty());
}

TEST_F(LogTree, SelectsDeeplyNestedEventsAndSurvivesTheModelGoing) {
    auto a = group(root, "a");
    ILogGroupPtr deep = a;
    // The target ends up seven groups deep: a, then level0 to level5. The test opens none of them,
    // so select_event has to make the rows along the way.
    for (int i = 0; i < 6; ++i) deep = group(deep, "level" + std::to_string(i));
    auto target = add(deep, log::LK_ERROR, "deep error");
    TLogTreeModel::process_posted();
    ASSERT_TRUE(view->select_event(target));
    EXPECT_EQ(view->selected_event(), target);
    EXPECT_FALSE(view->select_event(add(log::new_log_root(), log::LK_INFO, "not shown")));

    // A logging thread keeps going while the view is destroyed.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        int i = 0;
        while (!stop.load()) add(deep, log::LK_INFO, "busy " + std::to_string(i++));
    });
    {
        // A second view on the same root, built and destroyed while the thread is logging. Updates
        // for its rows may be queued at the very moment it is deleted.
        auto* other = new TYuqLogTreeview;
        other->set_display_root(root);
        other->select_event(target);
        delete other;
    }
    stop = true;
    t.join();
    // Works off what was queued while the second view came and went. An update still pointing at
    // one of its rows would now reach freed memory.
    TLogTreeModel::process_posted();
    log::ILogEventGuiAdapterPtr ad;
    EXPECT_FALSE(target->have_gui_adapter(ad)) << "the destroyed view let its events go";
}

namespace {

// A look at a file held on its thread (as by a hung mount) until the gate opens.
struct HeldLook {
    test::Gate gate;
    // Raised after thread has been written, so a test that has seen the value 1 can read thread
    // without a race.
    std::atomic<int> looks{0};
    std::thread::id thread;
    // Shared, because the watched thread may end after this object has gone.
    std::shared_ptr<test::ThreadEndProbe> ended = std::make_shared<test::ThreadEndProbe>();
    explicit HeldLook(const std::string& held_path) {
        set_window_file_look_hook([this, held_path](const std::string& path) {
            if (path != held_path) return;
            test::ThreadEndProbe::watch_this_thread(ended);
            thread = std::this_thread::get_id();
            ++looks;
            // The time limit keeps the thread from waiting forever when a test fails before it
            // opens the gate.
            gate.wait_for(std::chrono::seconds(30));
        });
    }
    // Also runs when an ASSERT leaves the block early: a look still waiting is let go first, then
    // the hook, which refers to this object, is removed.
    ~HeldLook() {
        gate.open();
        set_window_file_look_hook(nullptr);
    }
};

}  // namespace

// The open button's look for the event's file (an output on a hung mount)
// runs off the window's thread: the window goes on meanwhile, the file opens
// once found, only while the window that asked still shows, and a file that
// is gone is said, never opened.
TEST(LogTreeOpen, TheFileIsLookedForOffTheWindowsThread) {
    test::offscreen_app();
    test::TempDir dir;
    const std::string file = dir.file("clip.mp4");
    test::write_file(file, "output");
    std::vector<std::string> opened;
    TYuqLogTreeview::set_file_opener([&](const std::string& f) { opened.push_back(f); });
    // Declared after opened, so it is destroyed first: the opener that writes into the vector is
    // removed while the vector still exists.
    struct OpenerBack {
        ~OpenerBack() { TYuqLogTreeview::set_file_opener(nullptr); }
    } opener_back;
    QWidget window;
    window.show();
    {
        SCOPED_TRACE("the look is held: the window goes on, the file opens once found");
        HeldLook held(file);
        // True says that the look was started, not that the file exists. The last block gets true
        // as well, for a file that is missing.
        ASSERT_TRUE(TYuqLogTreeview::open_event_file(QString::fromStdString(file), &window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        EXPECT_NE(held.thread, std::this_thread::get_id()) << "the look runs off the window's thread";
        QApplication::processEvents();
        EXPECT_TRUE(opened.empty());
        held.gate.open();
        EXPECT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 5000));
        EXPECT_EQ(opened.at(0), file);
    }
    {
        SCOPED_TRACE("the window was closed before the answer: nothing opens");
        HeldLook held(file);
        ASSERT_TRUE(TYuqLogTreeview::open_event_file(QString::fromStdString(file), &window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        // The window object lives on and is merely hidden, so the answer has to be dropped for a
        // window that no longer shows, not just for a deleted one.
        window.hide();
        held.gate.open();
        // Nothing visible is expected, so there is no result to wait for. The test waits until the
        // worker thread has ended and then runs the event loop, which delivers an answer if one
        // was posted. The count of 1 is left from the first block.
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QApplication::processEvents();
        EXPECT_EQ(opened.size(), 1u);
    }
    {
        SCOPED_TRACE("a file that is gone is not opened");
        window.show();
        const std::string gone = dir.file("gone.mp4");
        HeldLook held(gone);
        // The gate is opened in advance: this block does not need the look held, only the probe
        // that tells when its thread has ended.
        held.gate.open();
        ASSERT_TRUE(TYuqLogTreeview::open_event_file(QString::fromStdString(gone), &window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QApplication::processEvents();
        EXPECT_EQ(opened.size(), 1u);
    }
}
