// The conversion list at scale: rows are painted from their looks and get a
// real widget only while in use. The rows keep their order and their state
// through widgets made and released; a press on a painted row reaches the
// control it hits; the painted row looks like its widget.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <utility>

#include "fake_gui_task.h"
#include "gui/conversion_list_item.h"
#include "gui/conversion_list_view.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"

using namespace orvid;
using namespace orvid::gui;
using orvid::test::FakeGuiTask;
namespace eng = orvid::engine;

namespace {

std::shared_ptr<FakeGuiTask> task_number(int i, eng::EconversionTaskState state) {
    auto t = std::make_shared<FakeGuiTask>();
    t->id = std::to_string(i);
    t->settings.init();
    t->settings.final_name = "clip " + std::to_string(i);
    t->settings.final_ext = ".mp4";
    ffmpeg::TFFconv_video_output v;
    v.enabled = true;
    v.video_codec = ffmpeg::evideo_codec::avc;
    v.video_width = 640;
    v.video_height = 360;
    v.video_fps = "25/1";
    t->settings.out_videos = {v};
    t->duration = 60;
    t->state = state;
    return t;
}

// The list inside a frame that carries the main window's looks.
struct ListFixture : ::testing::Test {
    void SetUp() override {
        orvid::test::offscreen_app();
        frame = std::make_unique<QWidget>();
        frame->setStyleSheet(Tvexa_mainform::form_style_sheet(false));
        list = new QListWidget(frame.get());
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->setSpacing(2);
        list->setGeometry(0, 0, 900, 400);
        frame->resize(900, 400);
        frame->show();
    }
    TVexaItem* add(const std::shared_ptr<FakeGuiTask>& t) {
        auto* row = new TVexaItem(t, nullptr);
        row->AddToListbox(list);
        row->DoTaskStateChanged();
        row->element_as<QTimer>("TimerUpdate")->stop();
        return row;
    }
    TVexaItem* row(int i) const { return TVexaItem::of(list->item(i)); }
    QPoint centre_of(int i) const { return list->visualItemRect(list->item(i)).center(); }
    // The pointer comes to rest on row i: once the list has been still long
    // enough, the row gets its widget.
    bool point_at(int i) {
        if (!list->viewport()->rect().contains(list->visualItemRect(list->item(i))))
            list->scrollToItem(list->item(i), QAbstractItemView::PositionAtTop);
        QMouseEvent move(QEvent::MouseMove, centre_of(i), list->viewport()->mapToGlobal(centre_of(i)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list->viewport(), &move);
        return QTest::qWaitFor([&] { return row(i)->widget() != nullptr; }, 5000);
    }
    std::unique_ptr<QWidget> frame;
    QListWidget* list = nullptr;
};

// A list that counts how often it lays out all its rows.
class CountingList : public QListWidget {
public:
    using QListWidget::QListWidget;
    void doItemsLayout() override {
        ++layouts;
        QListWidget::doItemsLayout();
    }
    int layouts = 0;
};

// The parts of a widget painted since it was last asked.
class PaintSpy : public QObject {
public:
    explicit PaintSpy(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(e)->region();
        return false;
    }
    QRegion take() { return std::exchange(painted, QRegion()); }

private:
    QRegion painted;
};

// What a row's widget shows against what its look says.
void expect_widget_follows_look(TVexaItem* r) {
    ASSERT_TRUE(r->widget());
    for (const char* part : {"ButtonGo", "ButtonRemove", "ErrorLayer", "AniIndicatorPending", "LayoutSettings"}) {
        auto* w = r->widget()->findChild<QWidget*>(part);
        ASSERT_TRUE(w) << part;
        EXPECT_EQ(!w->isHidden(), r->StylesData(QString(part) + ".Visible").toBool()) << part;
    }
    auto* go = r->widget()->findChild<QPushButton*>("ButtonGo");
    EXPECT_EQ(go->property("styleLookup").toString(), r->StylesData("ButtonGo.StyleLookup").toString());
    auto* detail = r->widget()->findChild<QLabel*>("LabelDetail");
    EXPECT_EQ(detail->text(), r->StylesData("LabelDetail.Text").toString());
}

}  // namespace

// Three hundred rows: adding them makes no widget; pointing at rows across
// the list makes widgets for them and keeps only a few; the rows stay in
// the order of their tasks and each one shows its task's state, whether it
// was painted or had a widget when the state changed.
TEST_F(ListFixture, ManyRowsKeepOrderAndStateWithFewWidgets) {
    constexpr int kRows = 300;
    const eng::EconversionTaskState states[] = {eng::task_ready, eng::task_converting, eng::task_done,
                                                eng::task_convert_failed, eng::task_probe_queued};
    std::vector<std::shared_ptr<FakeGuiTask>> tasks;
    for (int i = 0; i < kRows; ++i) {
        tasks.push_back(task_number(i, states[i % 5]));
        add(tasks.back());
    }
    QCoreApplication::processEvents();
    auto* binder = TVexaListBinder::find(list);
    ASSERT_TRUE(binder);
    EXPECT_EQ(binder->live_count(), 0) << "adding rows makes no widget";
    ASSERT_EQ(list->count(), kRows);

    // A row kept unfolded is in use and keeps its widget however many others come.
    ASSERT_TRUE(point_at(3));
    row(3)->ButtonSettingsClick();
    // Rows reached by name (as the window's code does) and by the pointer.
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(row(i)->ensure_widget());
        EXPECT_LE(binder->live_count(), TVexaListBinder::kMaxLiveWidgets + 1);
        expect_widget_follows_look(row(i));
    }
    for (int i : {150, 299}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(point_at(i));
        EXPECT_LE(binder->live_count(), TVexaListBinder::kMaxLiveWidgets + 1);
        expect_widget_follows_look(row(i));
    }
    EXPECT_TRUE(row(3)->widget()) << "the unfolded row keeps its widget";

    // Every task changes state while most rows are painted and some have widgets.
    for (int i = 0; i < kRows; ++i) {
        tasks[static_cast<size_t>(i)]->state = (i % 2) ? eng::task_done : eng::task_finalizing;
        row(i)->DoTaskStateChanged();
    }
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        TVexaItem* r = row(i);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->task(), tasks[static_cast<size_t>(i)]) << "rows keep the order of their tasks";
        EXPECT_EQ(r->StylesData("FinalNameEdit.Text").toString().toStdString(), "clip " + std::to_string(i));
        EXPECT_EQ(r->StylesData("ButtonGo.Visible").toBool(), i % 2 == 1);
        EXPECT_EQ(r->StylesData("AniIndicatorPending.Visible").toBool(), i % 2 == 0);
        if (i % 2) {
            EXPECT_EQ(r->StylesData("ButtonGo.StyleLookup").toString(), "ItemButtonStylePlay");
        }
        if (r->widget()) expect_widget_follows_look(r);
    }
    // A row whose widget was released shows the new state in a new widget.
    for (int i : {7, 14, 151, 287}) {
        ASSERT_FALSE(row(i)->widget()) << i << ": released long ago";
        SCOPED_TRACE(i);
        ASSERT_TRUE(point_at(i));
        expect_widget_follows_look(row(i));
    }
}

// A press on a painted row goes to the control it hits: the row gets its
// widget at once and the button under the pointer is clicked on release.
TEST_F(ListFixture, PressOnAPaintedRowReachesItsButton) {
    auto t = task_number(1, eng::task_ready);
    TVexaItem* r = add(t);
    QCoreApplication::processEvents();
    ASSERT_FALSE(r->widget());
    const QRect rect = list->visualItemRect(r->list_item());
    // The start button: 48 x 48, 8 from the right edge, centred.
    const QPoint go(rect.right() - 8 - 24, rect.center().y());
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, go);
    ASSERT_TRUE(r->widget());
    EXPECT_EQ(t->called("start_convert"), 0) << "a press alone starts nothing";
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, go);
    EXPECT_EQ(t->called("start_convert"), 1);

    // A press on a painted row's empty part starts nothing.
    auto t2 = task_number(2, eng::task_ready);
    TVexaItem* r2 = add(t2);
    QCoreApplication::processEvents();
    const QRect rect2 = list->visualItemRect(r2->list_item());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect2.left() + 300, rect2.bottom() - 3));
    EXPECT_EQ(t2->called("start_convert"), 0);
}

// The painted row and the row's widget look alike, so that a row getting its
// widget does not jump: the same colours at the start button, the frame, the
// progress fill and the error layer, in both themes.
TEST_F(ListFixture, PaintedRowLooksLikeItsWidget) {
    struct Case {
        eng::EconversionTaskState state;
        double progress;
    };
    const Case cases[] = {{eng::task_ready, 0}, {eng::task_converting, 40}, {eng::task_convert_failed, 0}};
    const char* dir = std::getenv("ORVID_SCREENSHOT_DIR");
    for (bool dark : {false, true}) {
        frame->setStyleSheet(Tvexa_mainform::form_style_sheet(dark));
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark " : "light ") << int(c.state));
            auto t = task_number(9, c.state);
            auto* r = new TVexaItem(t, nullptr, frame.get());
            r->DoTaskStateChanged();
            r->element_as<QTimer>("TimerUpdate")->stop();
            if (c.progress > 0) r->SetStyleData("ProgressBarDL.Value", c.progress);
            QWidget* w = r->ensure_widget();
            w->setParent(frame.get());
            w->setGeometry(0, 0, 880, TVexaItem::kItemHeight);
            w->show();
            QCoreApplication::processEvents();
            const QImage real = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            QImage painted(real.size(), QImage::Format_ARGB32);
            painted.fill(Qt::transparent);
            {
                QPainter p(&painted);
                p.setFont(w->font());
                paint_row(&p, painted.rect(), r->look(), dark, 1.0, 0.5);
            }
            if (dir) {
                const QString base = QString("%1/row_%2_%3").arg(dir, dark ? "dark" : "light").arg(int(c.state));
                real.save(base + "_widget.png");
                painted.save(base + "_painted.png");
            }
            const int mid = real.height() / 2;
            const QPoint probes[] = {
                {real.width() - 8 - 24 - 10, mid},  // inside the start button, beside its glyph
                {real.width() - 200, real.height() - 6},  // the frame, or the progress fill over it
                {100, 5},                               // above the thumbnail, inside the frame
            };
            for (const QPoint& at : probes) {
                const QColor a = real.pixelColor(at), b = painted.pixelColor(at);
                EXPECT_LE(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()),
                          40)
                    << "at " << at.x() << "," << at.y() << " widget " << a.name().toStdString() << " painted "
                    << b.name().toStdString();
            }
            delete r;
            delete w;
        }
    }
}

// Rows that pass under a still pointer while the list scrolls stay painted;
// the row the pointer rests on once the list stops gets its widget.
TEST_F(ListFixture, ScrollingPastThePointerMakesNoWidgets) {
    for (int i = 0; i < 80; ++i) add(task_number(i, eng::task_ready));
    QCoreApplication::processEvents();
    auto* binder = TVexaListBinder::find(list);
    const QPoint at = centre_of(1);
    QMouseEvent move(QEvent::MouseMove, at, list->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &move);
    QScrollBar* bar = list->verticalScrollBar();
    // A step the machine held up for the settling time is a rest: the row
    // then under the pointer may get its widget. Only such rests may make
    // widgets, never the scrolling itself.
    int rests = 0;
    for (int step = 1; step <= 20; ++step) {
        QElapsedTimer took;
        took.start();
        bar->setValue(step * 90);
        QCoreApplication::processEvents();
        if (took.elapsed() >= TVexaListBinder::kSettleMs) ++rests;
        EXPECT_LE(binder->live_count(), rests) << "step " << step;
    }
    TVexaItem* under = TVexaItem::of(list->itemAt(at));
    ASSERT_TRUE(under);
    EXPECT_TRUE(QTest::qWaitFor([&] { return under->widget() != nullptr; }, 5000));
    EXPECT_LE(binder->live_count(), rests + 1);
}

// The rows follow the window's scale, also when it changes while they are
// shown: painted rows and widgets made before or after the change.
TEST_F(ListFixture, RowsFollowTheWindowScale) {
    TVexaItem* before = add(task_number(1, eng::task_ready));
    TVexaItem* after = add(task_number(2, eng::task_done));
    ASSERT_TRUE(before->ensure_widget());
    QCoreApplication::processEvents();
    EXPECT_EQ(list->visualItemRect(before->list_item()).height(), TVexaItem::kItemHeight);
    scale_form(frame.get(), 1.25f);
    QCoreApplication::processEvents();
    for (TVexaItem* r : {before, after}) {
        EXPECT_EQ(list->visualItemRect(r->list_item()).height(), 80);
        ASSERT_TRUE(r->ensure_widget());
        EXPECT_EQ(r->widget()->height(), 80);
    }
    EXPECT_FALSE(list->visualItemRect(before->list_item()).intersects(list->visualItemRect(after->list_item())))
        << "rows never overlap";
}

// Rows that change while others are added (a big folder, the rows of the
// last run brought back): a changed row is repainted without asking for its
// rectangle while the list's layout is pending, which would lay out every
// row at each repaint. A hidden list (the main window's until the engine is
// ready) is not laid out at all meanwhile; a shown one repaints each row
// that changed, with or without rows added in the same turn.
TEST_F(ListFixture, ChangedRowsRepaintWithoutLayingOutEveryRow) {
    delete list;
    auto* counting = new CountingList(frame.get());
    list = counting;
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setSpacing(2);
    list->setGeometry(0, 0, 900, 400);
    list->hide();
    counting->layouts = 0;  // Qt's own while it was set up
    std::vector<std::shared_ptr<FakeGuiTask>> tasks;
    auto add_rows = [&](int count) {
        for (int i = 0; i < count; ++i) {
            tasks.push_back(task_number(static_cast<int>(tasks.size()), eng::task_ready));
            add(tasks.back());
        }
    };
    // A change of state that changes the row's look (its start button goes).
    auto change = [&](size_t i, eng::EconversionTaskState state) {
        tasks[i]->state = state;
        row(static_cast<int>(i))->DoTaskStateChanged();
    };
    add_rows(400);
    for (int turn = 0; turn < 6; ++turn) {
        SCOPED_TRACE(turn);
        add_rows(25);
        for (size_t i : {size_t(0), size_t(1), tasks.size() - 1})
            change(i, turn % 2 ? eng::task_ready : eng::task_converting);
        QCoreApplication::processEvents();
        EXPECT_EQ(counting->layouts, 0) << "the hidden list was laid out for a repaint";
    }

    list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    QCoreApplication::processEvents();
    PaintSpy spy(list->viewport());
    struct Case {
        int added;
        const char* why;
    };
    const Case cases[] = {{0, "only rows changed"}, {25, "rows added in the same turn"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (size_t i : {size_t(0), size_t(2)}) change(i, eng::task_done);
        QTest::qWait(50);
        // Rows come at the end: the changed rows stay where they are.
        const QRect first = list->visualItemRect(list->item(0)), third = list->visualItemRect(list->item(2));
        ASSERT_TRUE(list->viewport()->rect().contains(third));
        spy.take();
        const int layouts_before = counting->layouts;
        add_rows(c.added);
        for (size_t i : {size_t(0), size_t(2)}) change(i, eng::task_converting);
        QRegion painted;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                painted += spy.take();
                return painted.contains(first) && painted.contains(third);
            },
            5000))
            << "the changed rows are repainted";
        // Qt lays the list out once for the rows added, never for a repaint.
        EXPECT_LE(counting->layouts - layouts_before, c.added ? 1 : 0);
    }
}
