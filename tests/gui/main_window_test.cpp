// The main window over the real repository with fake tasks: preparation,
// adding by the dialog and by drops (folders, DVD titles), rows made by the
// first event of a task, thumbnails and finalisation started from the
// engine's thread, and closing while conversions run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QAbstractItemView>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QMimeData>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <stdexcept>
#include <map>

#include "fake_gui_task.h"
#include "fs/as_nobody.h"
#include "gui/conversion_list_item.h"
#include "gui/app_forms.h"
#include "gui/info_forms.h"
#include "gui/settings_forms.h"
#include "gui/main_window.h"
#include "gui/elided_label.h"
#include "gui/pressure_gauge.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"
#include "gui/task_info_form.h"
#include "gui/theme.h"
#include "gui/qt_notification_timer.h"
#include "settings/orvid_settings.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_alone.h"
#include "window_failures.h"

using namespace orvid;
using namespace orvid::gui;
using orvid::test::FakeGuiTask;
using orvid::test::write_file;
namespace eng = orvid::engine;
namespace sfs = std::filesystem;

namespace {

struct WindowFixture : ::testing::Test {
    void SetUp() override {
        orvid::test::offscreen_app();
        eng::TConversionRepoConfig c;
        c.working_folder = work.str();
        c.task_factory = factory;
        repo = std::make_shared<orvid::test::TestRepo>(std::move(c));
        form = std::make_unique<Tvexa_mainform>([this] { return repo; });
    }
    void TearDown() override {
        form.reset();
        // A task information window a test had made goes with it: a later
        // start-up in this process makes its own.
        if (QWidget* infos = app_forms().get(EAppForm::task_infos)) {
            app_forms().set(EAppForm::task_infos, nullptr);
            delete infos;
        }
    }
    void start(bool succeed = true) {
        repo->prepare_succeeds = succeed;
        form->do_start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonSettings()->isEnabled(); }, 5000));
    }
    std::vector<std::shared_ptr<FakeGuiTask>> tasks_after_workers() {
        form->wait_workers();
        return factory->tasks();
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (auto& t : tasks_after_workers()) out.push_back(t->media.display_title);
        return out;
    }
    QMimeData* urls(const std::vector<std::string>& paths) {
        auto* m = new QMimeData;
        QList<QUrl> list;
        for (auto& p : paths) list << QUrl::fromLocalFile(QString::fromStdString(p));
        m->setUrls(list);
        return m;
    }
    // A drop as the window system delivers it; true when it was taken.
    bool drop(const std::vector<std::string>& paths) {
        std::unique_ptr<QMimeData> m(urls(paths));
        QDragEnterEvent enter(QPoint(200, 200), Qt::LinkAction | Qt::CopyAction, m.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(form.get(), &enter);
        if (!enter.isAccepted()) return false;
        EXPECT_EQ(enter.dropAction(), Qt::LinkAction);
        QDropEvent ev(QPointF(200, 200), Qt::LinkAction | Qt::CopyAction, m.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form.get(), &ev);
        return ev.isAccepted();
    }

    orvid::test::TempDir work;
    orvid::test::TempDir media;
    std::shared_ptr<orvid::test::FakeGuiTaskFactory> factory = std::make_shared<orvid::test::FakeGuiTaskFactory>();
    std::shared_ptr<orvid::test::TestRepo> repo;
    std::unique_ptr<Tvexa_mainform> form;
};

// The bands of pixel rows holding ink (a colour that stands out from the
// image's most frequent one), top to bottom: the lines of a drawn text.
int ink_bands(const QImage& img) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
    QRgb bg = 0;
    int most = 0;
    for (const auto& [c, n] : counts)
        if (n > most) most = n, bg = c;
    int bands = 0;
    bool in_band = false;
    for (int y = 0; y < img.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < img.width() && !ink; ++x) {
            const QRgb c = img.pixel(x, y);
            ink = std::abs(qRed(c) - qRed(bg)) + std::abs(qGreen(c) - qGreen(bg)) + std::abs(qBlue(c) - qBlue(bg)) > 90;
        }
        if (ink && !in_band) ++bands;
        in_band = ink;
    }
    return bands;
}

// Answers every "TGeneralDialog" notification with the next queued answer.
struct AnsweringDialog : log::InotificationGuiConnector {
    std::vector<int> answers;
    std::vector<std::string> titles;
    std::vector<double> scales;  // "scale_x" and "scale_y", both
    std::string getdialog_id() override { return "TGeneralDialog"; }
    bool show_dialog(const log::INotificationInstancePtr& inst, log::TOnCompleteNotifEvent done) override {
        titles.push_back(std::any_cast<std::string>(inst->dialog_parameters()["title"]));
        for (const char* key : {"scale_x", "scale_y"}) {
            const std::any& v = inst->dialog_parameters()[key];
            scales.push_back(v.type() == typeid(double) ? std::any_cast<double>(v) : -1);
        }
        inst->set_modal_result(answers.empty() ? 2 : answers.front());
        if (!answers.empty()) answers.erase(answers.begin());
        if (done) done(inst);
        return true;
    }
    bool close_dialog(bool) override { return true; }
    void update_dialog(const std::shared_ptr<void>&, std::string_view) override {}
};

}  // namespace

TEST_F(WindowFixture, AddingWaitsForTheEngine) {
    write_file(media.file("clip.mkv"), "x");
    EXPECT_FALSE(form->ButtonAdd()->isEnabled());
    EXPECT_FALSE(form->ButtonSweep()->isEnabled());
    EXPECT_FALSE(drop({media.file("clip.mkv")})) << "the None cursor before the engine is ready";
    EXPECT_TRUE(titles().empty());

    start(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    EXPECT_TRUE(form->ButtonSweep()->isEnabled());
    EXPECT_TRUE(form->ready());
    EXPECT_TRUE(form->LBWaitLoading()->text().contains("ready"));
    EXPECT_FALSE(form->ButtonUpdateTranslation()->isVisible()) << "no custom translator";
    // Each adding thread is joined as it ends, not kept until the window goes.
    for (int i = 0; i < 3; ++i) {
        write_file(media.file("more" + std::to_string(i) + ".mkv"), "x");
        EXPECT_TRUE(drop({media.file("more" + std::to_string(i) + ".mkv")}));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->worker_count() == 0; }, 5000)) << form->worker_count();
    EXPECT_EQ(factory->tasks().size(), 3u);
    EXPECT_TRUE(drop({media.file("clip.mkv")}));
    EXPECT_EQ(titles().size(), 4u);
}

TEST_F(WindowFixture, FailedPreparationOffersAnotherAttempt) {
    start(false);
    EXPECT_FALSE(form->ready());
    EXPECT_FALSE(form->ButtonAdd()->isEnabled());
    EXPECT_FALSE(form->ButtonSweep()->isEnabled());
    EXPECT_TRUE(form->ButtonTestEncoders()->isEnabled());
    EXPECT_TRUE(form->LBWaitLoading()->text().contains("Engine preparation failed"));
    ASSERT_TRUE(form->ButtonRetryPrepare()->isVisibleTo(form.get()));
    repo->prepare_succeeds = true;
    form->ButtonRetryPrepare()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    EXPECT_EQ(repo->prepare_calls.load(), 2);
    EXPECT_FALSE(form->ButtonRetryPrepare()->isVisibleTo(form.get()));
}

// "Prepare the engine again" hides itself when pressed: the keyboard focus
// waits on the window meanwhile, not on a button the user did not go to
// (Space there would open the settings or add files), and is back on it, with
// its ring, when the attempt failed again.
TEST_F(WindowFixture, AKeyboardPressOnPrepareAgainLeavesTheFocusOnIt) {
    apply_theme(form.get(), false);
    repo->prepare_succeeds = false;  // showing the window starts the engine
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    start(false);
    int chosen = 0;
    form->set_open_chooser([&](QStringList&, int&) { return ++chosen, false; });
    QPushButton* retry = form->ButtonRetryPrepare();
    ASSERT_TRUE(QTest::qWaitFor([&] { return retry->isVisible(); }, 5000));
    retry->setFocus(Qt::TabFocusReason);
    for (const int attempt : {2, 3}) {
        SCOPED_TRACE(attempt);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Space);
        EXPECT_EQ(repo->prepare_calls.load(), attempt);
        EXPECT_TRUE(QTest::qWaitFor([&] { return retry->isVisible(); }, 5000)) << "failed again";
        EXPECT_EQ(QApplication::focusWidget(), retry);
        EXPECT_TRUE(retry->property("focusVisible").toBool());
    }
    // The attempt that succeeds: the button goes for good, and the focus
    // stays on the window, where Space adds nothing.
    repo->prepare_succeeds = true;
    QTest::keyClick(retry, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == nullptr || focus == form.get()) << (focus ? focus->objectName().toStdString() : "");
    QTest::keyClick(focus ? focus : form.get(), Qt::Key_Space);
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(repo->prepare_calls.load(), 4);
}

// A control of a row that the mouse put the focus on and that a press then
// hides or removes (the profile choice under ▶ or the row's ⚙, the name
// under ✕) leaves the focus on the window: Qt would hand it on as Tab does,
// ringed, to the side bar's ⚙, which Space or Enter then presses.
TEST_F(WindowFixture, APressThatHidesTheFocusedRowControlLeavesNoRingAndNoKeyToPress) {
    apply_theme(form.get(), false);  // the program's focus tracking, as update_skin installs it
    form->resize(1100, 500);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    int pressed = 0;
    std::vector<std::string> pressed_names;
    for (QAbstractButton* b : form->findChildren<QAbstractButton*>())
        QObject::connect(b, &QAbstractButton::clicked, form.get(), [&pressed, &pressed_names, b] {
            ++pressed;
            pressed_names.push_back(b->objectName().toStdString());
        });
    struct Case {
        const char* why;
        const char* focused;  // clicked by the mouse first
        const char* press;    // the row's button then pressed
        eng::EconversionTaskState after;  // the task's state the press leads to
    };
    const Case cases[] = {
        {"a profile picked, then ▶: the settings hide", "CbProfile", "ButtonGo", eng::task_convert_queued},
        {"a profile picked, then the row's ⚙: they fold", "CbProfile", "ButtonSettings", eng::task_ready},
        {"a profile picked, then ▶ and the conversion starts at once", "CbProfile", "ButtonGo", eng::task_converting},
        {"the name clicked, then ✕: the row goes", "FinalNameEdit", "ButtonRemove", eng::task_ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string file = std::string(c.focused) + "_" + c.press + ".mkv";
        write_file(media.file(file), "x");
        ASSERT_TRUE(drop({media.file(file)}));
        auto task = tasks_after_workers().back();
        task->settings.init();
        task->state = eng::task_ready;
        repo->notify_task_state_changed(task);
        ASSERT_TRUE(QTest::qWaitFor([&] { return task->gui_adapter() != nullptr; }, 5000));
        QPointer<TVexaItem> row = std::dynamic_pointer_cast<TVexaItemAdapter>(task->gui_adapter())->item();
        ASSERT_TRUE(row && row->ensure_widget());
        row->ScrollIntoView();
        QApplication::processEvents();
        if (std::string(c.focused) != "FinalNameEdit") {
            QTest::mouseClick(row->element_as<QPushButton>("ButtonSettings"), Qt::LeftButton);
            auto* box = row->element_as<QWidget>("LayoutSettings");
            auto* speed = row->element_as<QWidget>("LayoutSpeedSettings");
            ASSERT_TRUE(QTest::qWaitFor([&] { return speed->isVisible() && box->width() > speed->minimumWidth(); }, 5000));
        }
        QPointer<QWidget> target = row->element_as<QWidget>(c.focused);
        ASSERT_TRUE(target && target->isVisible());
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(target->width() / 3, target->height() / 2));
        if (auto* combo = qobject_cast<QComboBox*>(target.data())) {
            // The drop-down list opened by the click: another profile picked in it.
            QAbstractItemView* list = combo->view();
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
            const QModelIndex other = list->model()->index(1, 0);
            // A release as quick as a double click's is taken for the end of
            // the click that opened the list: the user points, then clicks.
            QTest::qWait(QApplication::doubleClickInterval() + 50);
            QTest::mouseMove(list->viewport(), list->visualRect(other).center());
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(other).center());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
            EXPECT_EQ(combo->currentIndex(), 1);
        }
        ASSERT_EQ(QApplication::focusWidget(), target) << "the click put the focus there";
        EXPECT_FALSE(target->property("focusVisible").toBool()) << "a click shows no ring";
        QTest::mouseClick(row->element_as<QPushButton>(c.press), Qt::LeftButton);
        if (task->state != c.after) {
            task->state = c.after;
            repo->notify_task_state_changed(task);
        }
        // The fold ends its animation, the removal its posted work.
        QTest::qWait(600);
        QApplication::processEvents();
        EXPECT_TRUE(!target || !target->isVisible()) << "the press took the control out of sight";
        QWidget* focus = QApplication::focusWidget();
        EXPECT_TRUE(focus == nullptr || focus == form.get() || (row && row->widget() && row->widget()->isAncestorOf(focus)))
            << "the focus went to " << (focus ? focus->objectName().toStdString() : "");
        for (QWidget* w : form->findChildren<QWidget*>())
            EXPECT_FALSE(w->property("focusVisible").toBool()) << w->objectName().toStdString() << " shows a ring";
        const int before = pressed;
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
            QWidget* at = QApplication::focusWidget();
            QTest::keyClick(at ? at : form.get(), key);
        }
        EXPECT_EQ(pressed, before) << "a key pressed " << testing::PrintToString(pressed_names);
        EXPECT_EQ(app_forms().get(EAppForm::settings), nullptr) << "no settings window opened";
    }
}

TEST_F(WindowFixture, DialogAddsOneTaskPerSourceAndRowsComeFromEvents) {
    start(true);
    write_file(media.file("a.mkv"), "a");
    write_file(media.file("b.avi"), "b");
    form->set_open_chooser([&](QStringList& files, int& filter) {
        EXPECT_EQ(filter, 9) << "no setting: Any file";
        files = {QString::fromStdString(media.file("a.mkv")), QString::fromStdString(media.file("b.avi")),
                 QString::fromStdString(media.file("a.mkv"))};
        return true;
    });
    form->ButtonAddClick();
    form->wait_workers();
    ASSERT_EQ(repo->tasks().size(), 2u) << "the same file twice gives one task";
    std::vector<std::shared_ptr<FakeGuiTask>> tasks;
    for (auto& et : repo->tasks()) tasks.push_back(std::dynamic_pointer_cast<FakeGuiTask>(et));
    for (auto& t : tasks) EXPECT_EQ(t->called("start_probe"), 1) << "and one probe";
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 2; }, 5000))
        << "the repository's first event of each task makes its row";

    // Ready: thumbnails start on the engine's thread with the window's options.
    auto t = tasks[0];
    t->state = eng::task_ready;
    std::thread([&] { repo->notify_task_state_changed(t); }).join();
    EXPECT_EQ(t->called("start_thumber"), 1);
    EXPECT_EQ(t->thumb_options.target_size.cx, 128);
    EXPECT_EQ(t->thumb_options.target_size.cy, 96);
    EXPECT_EQ(t->thumb_options.max_nb, 1);
    EXPECT_DOUBLE_EQ(t->thumb_options.start_sec, 15.0);
    EXPECT_DOUBLE_EQ(t->thumb_options.period_sec, 0.0);
    auto adapter = std::dynamic_pointer_cast<TVexaItemAdapter>(t->gui_adapter());
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return adapter->item()->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStyleGo"; }, 5000));
    EXPECT_EQ(form->LbConvert()->count(), 2) << "no second row";

    t->state = eng::task_converted;
    std::thread([&] { repo->notify_task_state_changed(t); }).join();
    EXPECT_EQ(t->called("start_finalize"), 1);

    // Sweep takes finished tasks out; their rows leave on the GUI thread.
    t->state = eng::task_done;
    form->ButtonSweep()->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
}

// A row taken away never comes back: the notifications of its task that
// arrive late (an analysis ending or a thumbnail landing after ✕, its task
// withdrawn before its first row was made) find it removed, and the row
// left is the other task's.
TEST_F(WindowFixture, ARemovedTaskNeverGetsARowAgain) {
    start(true);
    write_file(media.file("a.mkv"), "a");
    write_file(media.file("b.mkv"), "b");
    ASSERT_TRUE(drop({media.file("a.mkv"), media.file("b.mkv")}));
    auto tasks = tasks_after_workers();
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 2; }, 5000));
    auto gone = tasks[0], kept = tasks[1];
    auto adapter = std::dynamic_pointer_cast<TVexaItemAdapter>(gone->gui_adapter());
    ASSERT_TRUE(adapter && adapter->item());
    adapter->item()->ButtonRemoveClick();
    form->wait_workers();  // the task is disposed of, as ✕'s worker does
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    // Its analysis ends and its thumbnail lands late, from the engine's threads.
    gone->state = eng::task_ready;
    std::thread([&] {
        repo->notify_task_state_changed(gone);
        std::shared_ptr<eng::Iffmpeg_conversion_client> client;
        if (repo->have_client(client)) client->OnThumbnailBitmap(gone, 4);  // a thumbnail is ready
    }).join();
    // An update of the kept row comes after them: once it shows, theirs were taken.
    kept->state = eng::task_probe_failed;
    std::thread([&] { repo->notify_task_state_changed(kept); }).join();
    auto kept_row = std::dynamic_pointer_cast<TVexaItemAdapter>(kept->gui_adapter());
    ASSERT_TRUE(kept_row && kept_row->item());
    ASSERT_TRUE(QTest::qWaitFor([&] { return kept_row->item()->look()[ERowPart::ErrorLayer].visible; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(form->LbConvert()->count(), 1) << "the removed task's row came back";
    auto after = std::dynamic_pointer_cast<TVexaItemAdapter>(gone->gui_adapter());
    EXPECT_TRUE(!after || !after->item()) << "no row shows the removed task";
    EXPECT_EQ(TVexaItem::of(form->LbConvert()->item(0)), kept_row->item());

    // A task withdrawn before the window made its row ("Clear all the
    // finished conversion" while its first update waits) gets none either.
    kept->state = eng::task_done;
    write_file(media.file("c.mkv"), "c");
    eng::TMedia_source source;
    ASSERT_TRUE(source.init_type(media.file("c.mkv")));
    eng::Iffmpeg_conversion_taskPtr late;
    ASSERT_TRUE(repo->new_task(source, late));
    std::dynamic_pointer_cast<FakeGuiTask>(late)->state = eng::task_probe_failed;
    // Its first update waits for the window's next turn, which the sweep comes before.
    std::thread([&] { repo->notify_task_state_changed(late); }).join();
    form->ButtonSweep()->click();
    form->wait_workers();
    QTest::qWait(100);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 0; }, 5000))
        << "the swept rows stay away: " << form->LbConvert()->count();
}

TEST_F(WindowFixture, DroppedFolderExpandsOneLevelWithTheMasks) {
    start(true);
    sfs::create_directories(media.file("drop/sub"));
    // Every video and audio file the program converts when added one by one
    // comes with its folder; pictures, subtitles and notes stay out.
    for (const char* name : {"Trip.MKV", "part.vob", "talk.wmv", "stream.flv", "old.mpg", "song.Mp3", "voice.m4a",
                             "notes.txt", "cover.jpg", "film.srt", "film.mkv.part"})
        write_file(media.file("drop/") + name, "v");
    write_file(media.file("drop/sub/deeper.mkv"), "v");
    EXPECT_TRUE(drop({media.file("drop")}));
    auto got = titles();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Trip", "old", "part", "song", "stream", "talk", "voice"}))
        << "no text, picture or subtitle file, no unfinished download, no subfolder";
    // The Add dialog's file types are all among them.
    for (const QString& filter : Tvexa_mainform::open_dialog_filters()) {
        const QString mask = filter.section('(', 1).chopped(1);
        if (mask != "*") {
            EXPECT_TRUE(eng::is_media_file_name(("clip" + mask.mid(1)).toStdString())) << mask.toStdString();
        }
    }

    // A folder chosen in the dialog counts as a dropped one.
    std::vector<QString> told;
    QObject::connect(form.get(), &Tvexa_mainform::nothingAdded, [&](const QString& why) { told.push_back(why); });
    auto choose = [&](const std::vector<std::string>& paths) {
        form->set_open_chooser([&, paths](QStringList& files, int&) {
            files.clear();
            for (const auto& p : paths) files << QString::fromStdString(p);
            return true;
        });
        form->ButtonAddClick();
        form->wait_workers();
        QCoreApplication::processEvents();
    };
    choose({media.file("drop/sub")});
    got = titles();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Trip", "deeper", "old", "part", "song", "stream", "talk", "voice"}));
    EXPECT_TRUE(told.empty()) << "something was added";

    // When nothing can be added, the user hears why.
    sfs::create_directories(media.file("papers"));
    write_file(media.file("papers/notes.txt"), "t");
    ASSERT_EQ(::mkfifo(media.file("pipe.mkv").c_str(), 0600), 0);
    // A folder of live feeds: a FIFO and a socket under media names.
    sfs::create_directories(media.file("feeds"));
    ASSERT_EQ(::mkfifo(media.file("feeds/live.mkv").c_str(), 0600), 0);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string at = media.file("feeds/cam.mp4");
        ASSERT_LT(at.size(), sizeof addr.sun_path);
        std::copy(at.begin(), at.end(), addr.sun_path);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        ASSERT_EQ(bound, 0);
    }
    // Paths the kernel gives up on (ELOOP): through a loop of two links, and
    // through chains of 45 and 46 links to a real file (40 are followed).
    sfs::create_directory_symlink(media.file("ring_b"), media.file("ring_a"));
    sfs::create_directory_symlink(media.file("ring_a"), media.file("ring_b"));
    write_file(media.file("real.mkv"), "v");
    for (const int links : {45, 46}) {
        std::string to = media.file("real.mkv");
        for (int i = links; i >= 1; --i) {
            const std::string link = media.file("chain" + std::to_string(links) + "_" + std::to_string(i) + ".mkv");
            sfs::create_symlink(to, link);
            to = link;
        }
    }
    const std::string eloop = "cannot be read: Too many levels of symbolic links";
    struct Case {
        std::vector<std::string> paths;
        std::string why;
    };
    const Case cases[] = {
        {{media.file("ring_a/clip.mkv")}, "The source \"clip.mkv\" " + eloop},
        {{media.file("chain45_1.mkv")}, "The source \"chain45_1.mkv\" " + eloop},
        {{media.file("chain46_1.mkv")}, "The source \"chain46_1.mkv\" " + eloop},
        {{media.file("papers")},
         "The folder \"papers\" is no DVD or Blu-ray folder and holds no video or audio file"},
        {{media.file("drop/sub")}, "\"deeper\" is in the list already"},
        {{media.file("gone.mkv")}, "\"gone.mkv\" is no file or folder that can be read"},
        {{media.file("pipe.mkv")}, "The source \"pipe.mkv\" cannot be read: not a regular file (a FIFO)"},
        {{media.file("feeds")},
         "The source \"live.mkv\" cannot be read: not a regular file (a FIFO)\nThe source \"cam.mp4\" cannot be "
         "read: not a regular file (a socket)"},
        {{media.file("papers"), media.file("gone.mkv"), media.file("drop/Trip.MKV"), media.file("drop/part.vob")},
         "The folder \"papers\" is no DVD or Blu-ray folder and holds no video or audio file\n\"gone.mkv\" is no file "
         "or folder that can be read\n\"Trip\" is in the list already\n(and 1 more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        told.clear();
        choose(c.paths);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
        // A folder lists its files in no particular order.
        auto lines = told.front().split('\n');
        auto want = QString::fromStdString(c.why).split('\n');
        lines.sort();
        want.sort();
        EXPECT_EQ(lines, want) << told.front().toStdString();
    }
    EXPECT_EQ(repo->tasks().size(), 8u);
    // What an addition leaves out is told also beside what it added.
    write_file(media.file("fresh.mkv"), "v");
    told.clear();
    choose({media.file("fresh.mkv"), media.file("drop/Trip.MKV")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
    EXPECT_EQ(told.front().toStdString(), "\"Trip\" is in the list already");
    EXPECT_EQ(repo->tasks().size(), 9u);
    // A drop that adds nothing says so as well.
    told.clear();
    EXPECT_TRUE(drop({media.file("papers")}));
    form->wait_workers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
    EXPECT_EQ(told.front().toStdString(), cases[3].why);
}

// A folder of two links to videos kept elsewhere and a song: all three are
// added. A folder of links alone is no folder "without video": its link to
// a file in the list is that file's, told as in the list already.
TEST_F(WindowFixture, LinksInADroppedFolderAreAdded) {
    start(true);
    sfs::create_directories(media.file("store"));
    sfs::create_directories(media.file("mix"));
    sfs::create_directories(media.file("only_links"));
    for (const char* n : {"film.mkv", "trip.mp4"}) write_file(media.file("store/") + n, "v");
    write_file(media.file("mix/song.mp3"), "a");
    sfs::create_symlink(media.file("store/film.mkv"), media.file("mix/film.mkv"));
    sfs::create_symlink(media.file("store/trip.mp4"), media.file("mix/trip.mp4"));
    sfs::create_symlink(media.file("store/film.mkv"), media.file("only_links/again.mkv"));
    std::vector<QString> told;
    QObject::connect(form.get(), &Tvexa_mainform::nothingAdded, [&](const QString& why) { told.push_back(why); });
    EXPECT_TRUE(drop({media.file("mix")}));
    auto got = titles();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"film", "song", "trip"}));
    EXPECT_TRUE(drop({media.file("only_links")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !told.empty(); }, 5000));
    EXPECT_EQ(repo->tasks().size(), 3u);
    EXPECT_EQ(told, std::vector<QString>{"\"again\" is in the list already"});
}

// A folder of 300 files, each task slow to make: the rows come a batch at a
// time while the walk goes on, the bottom line counts how far it is, and
// the window takes events meanwhile; the line goes once the adding ends.
// The window's end during an addition stops it at once: the rest is not
// added, and the log says so, not that a drive holds the end.
TEST_F(WindowFixture, ABigFolderShowsItsRowsAndProgressAsItGoesAndStopsAtTheEnd) {
    log::log_startup();
    start(true);
    sfs::create_directories(media.file("many"));
    for (int i = 0; i < 300; ++i) write_file(media.file("many/clip" + std::to_string(i) + ".mkv"), "v");
    std::atomic<int> made{0};
    std::atomic<bool> hold{true};
    factory->on_create = [&](const eng::TMedia_source&) {
        if (++made == 100)
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    EXPECT_TRUE(drop({media.file("many")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return made >= 100; }, 10000));
    // Held at its 100th task: the rows of the batches before it are shown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() >= 64; }, 5000)) << form->LbConvert()->count();
    const QRegularExpression line("^Adding files: (\\d+) of 300 looked at, (\\d+) added$");
    QRegularExpressionMatch m;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (m = line.match(form->SBLabel()->text())).hasMatch(); }, 5000))
        << form->SBLabel()->text().toStdString();
    EXPECT_GE(m.captured(2).toInt(), 64);
    EXPECT_LT(m.captured(1).toInt(), 300);
    EXPECT_EQ(form->worker_count(), 1u);
    hold = false;
    form->wait_workers();
    EXPECT_EQ(factory->tasks().size(), 300u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->SBLabel()->text().isEmpty(); }, 5000))
        << form->SBLabel()->text().toStdString();

    // Again, and the window goes while it adds.
    sfs::create_directories(media.file("more"));
    for (int i = 0; i < 300; ++i) write_file(media.file("more/take" + std::to_string(i) + ".mkv"), "v");
    made = 0;
    factory->on_create = [&](const eng::TMedia_source&) {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    EXPECT_TRUE(drop({media.file("more")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return made >= 10; }, 10000));
    form.reset();
    EXPECT_LT(made.load(), 200) << "the adding went on after the window's end";
    EXPECT_TRUE(orvid::test::logged("The program ends during an addition of files: "));
    EXPECT_FALSE(orvid::test::logged("The program ends while the look at an added file waits for its drive"));
    factory->on_create = nullptr;
}

TEST_F(WindowFixture, DvdFolderGivesOneTaskPerTitle) {
    start(true);
    const std::string root = media.file("MyDisc");
    sfs::create_directories(root + "/VIDEO_TS");
    for (const char* f : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_01_2.VOB", "VTS_02_1.VOB",
                          "VTS_03_1.VOB", "VTS_05_1.VOB"})
        write_file(root + "/VIDEO_TS/" + f, "dvd");
    EXPECT_TRUE(drop({root}));
    auto tasks = tasks_after_workers();
    ASSERT_EQ(tasks.size(), 3u) << "titles 1 to 3; 4 is missing, so 5 is not reached";
    std::sort(tasks.begin(), tasks.end(),
              [](auto& a, auto& b) { return a->media.playlist_id < b->media.playlist_id; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tasks[i]->media.display_title, "MyDisc - DVD title #" + std::to_string(i + 1));
        EXPECT_EQ(tasks[i]->media.playlist_id, i + 1);
    }
    EXPECT_EQ(tasks[0]->media.medias.size(), 2u);
}

// Run as an unprivileged user by the test below: with RLIMIT_NPROC at one,
// which this process alone fills, no thread can be made for an addition. Add
// and a drop return, the failure is logged and told, nothing is added; once
// the limit is back the same drop adds the file. Prints what it saw.
struct MainWindowThreadChild : WindowFixture {};
TEST_F(MainWindowThreadChild, DISABLED_NoThreadCanBeMade) {
    log::log_startup();
    start(true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    write_file(media.file("clip.mkv"), "x");
    form->set_open_chooser([&](QStringList& files, int&) {
        files = {QString::fromStdString(media.file("clip.mkv"))};
        return true;
    });
    std::string result;
    {
        orvid::test::NoMoreThreads limit;
        ASSERT_TRUE(limit.ok());
        form->ButtonAddClick();
        result += "add: " + orvid::test::told_text() + ";";
        ASSERT_TRUE(orvid::test::forget_told());
        const bool taken = drop({media.file("clip.mkv")});
        result += std::string("drop: ") + (taken ? "taken " : "refused ") + orvid::test::told_text() + ";";
        result += "running " + std::to_string(form->worker_count()) + ";";
    }
    result += orvid::test::logged("No thread could be started for the window's work: ") ? "logged;" : "not logged;";
    result += "tasks " + std::to_string(factory->tasks().size()) + ";";
    EXPECT_TRUE(drop({media.file("clip.mkv")}));
    result += "again " + std::to_string(titles().size());
    orvid::test::print_result(result);
}

// Where the system makes no thread (std::system_error), Add and a drop on
// the main window leave their event handlers normally: the failure is logged
// and told, and the window goes on.
TEST(MainWindowThreads, NoThreadForAnAdditionIsToldAndSurvived) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as an unprivileged user with setpriv";
    std::string result;
    if (!orvid::test::child_ran_as_nobody("MainWindowThreadChild.DISABLED_NoThreadCanBeMade", "", result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    const std::string told = "The system could not start this work: ";
    EXPECT_EQ(result.rfind("add: " + told, 0), 0u) << result;
    EXPECT_NE(result.find(";drop: taken " + told), std::string::npos) << result;
    EXPECT_NE(result.find(";running 0;logged;tasks 0;again 1"), std::string::npos) << result;
}

// An error while the added paths are looked at (here the making of a task)
// is logged and told at the Add button, not swallowed; the next addition
// works.
TEST_F(WindowFixture, AnErrorWhileAddingIsLoggedAndTold) {
    log::log_startup();
    start(true);
    form->show();
    // Shown at last: the tip of a window not active yet is taken away as it
    // becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    factory->on_create = [](const eng::TMedia_source& s) {
        if (s.display_title == "broken") throw std::runtime_error("no room for the task");
    };
    write_file(media.file("broken.mkv"), "x");
    write_file(media.file("fine.mkv"), "x");
    ASSERT_TRUE(orvid::test::forget_told());
    EXPECT_TRUE(drop({media.file("broken.mkv")}));
    form->wait_workers();
    EXPECT_TRUE(orvid::test::logged("The window's work failed: no room for the task"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return orvid::test::told_text() == "This work failed: no room for the task"; },
                                5000))
        << orvid::test::told_text();
    EXPECT_TRUE(factory->tasks().empty());
    EXPECT_TRUE(drop({media.file("fine.mkv")}));
    EXPECT_EQ(titles(), std::vector<std::string>{"fine"});
    factory->on_create = nullptr;
}

TEST_F(WindowFixture, ClosingWithARunningConversionAsksAndStopsFirst) {
    install_qt_notification_platform();
    auto dialog = std::make_shared<AnsweringDialog>();
    dialog->answers = {7, 6};
    auto service = log::notification_service();
    service->RegisterGuiConnector(dialog);
    start(true);
    write_file(media.file("a.mkv"), "a");
    ASSERT_TRUE(drop({media.file("a.mkv")}));
    auto t = tasks_after_workers().at(0);
    t->state = eng::task_converting;
    form->show();
    scale_form(form.get(), 1.5f);

    form->close();
    EXPECT_TRUE(form->isVisible()) << "refused while a conversion runs";
    service->tick();
    EXPECT_EQ(dialog->titles, std::vector<std::string>{"Unfinished conversions"});
    EXPECT_EQ(dialog->scales, (std::vector<double>{1.5, 1.5})) << "the question comes at the window's scale";
    QTest::qWait(50);
    EXPECT_TRUE(form->isVisible()) << "No keeps everything running";
    EXPECT_EQ(t->get_state(), eng::task_converting);
    EXPECT_FALSE(form->stopping());

    form->close();
    service->tick();
    EXPECT_EQ(dialog->titles.size(), 2u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->stopping(); }, 5000));
    EXPECT_TRUE(form->LBWaitLoading()->text().startsWith("Stopping the conversions"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 10000)) << "closes once none converts";
    EXPECT_EQ(t->called("stop_convert"), 1);
    EXPECT_EQ(repo->nb_converting(), 0);
}

TEST_F(WindowFixture, ClosingWithOnlyQueuedConversionsClosesAtOnce) {
    start(true);
    write_file(media.file("a.mkv"), "a");
    ASSERT_TRUE(drop({media.file("a.mkv")}));
    auto t = tasks_after_workers().at(0);
    t->state = eng::task_convert_queued;
    form->show();
    form->close();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(WindowFixture, TheChosenFilterIsPreselectedNextTime) {
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.str());
    ASSERT_TRUE(settings::init_settings());
    settings::TOrvidSettings snap;
    ASSERT_TRUE(settings::get_settings_snapshot(snap));
    start(true);
    std::vector<int> offered;
    form->set_open_chooser([&](QStringList&, int& filter) {
        offered.push_back(filter);
        filter = 5;  // "Audio Video Interleave"
        return true;
    });
    form->ButtonAddClick();
    form->ButtonAddClick();
    EXPECT_EQ(offered, (std::vector<int>{9, 5}));
    EXPECT_EQ(settings::get_app_settings()->setting_integer_value("OpenAVFile_filterIndex", 0), 5);
    form.reset();
    settings::close_settings();
    settings::release_app_settings();
}

// The Add dialog as the user drives it: a name typed without extension opens
// that very file (no suffix is added), and the folder the dialog shows can be
// added as a whole (a DVD gives its titles).
TEST_F(WindowFixture, AddDialogOpensFilesOfAnyNameAndFolders) {
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    write_file(media.file("holiday clip"), "x");
    const std::string dvd = media.file("Holiday DVD");
    sfs::create_directories(dvd + "/VIDEO_TS");
    for (const char* f : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_02_1.VOB"})
        write_file(dvd + "/VIDEO_TS/" + f, "not really a DVD");

    // Drives the dialog once it is up; false when it did not close.
    auto with_dialog = [&](std::function<void(QFileDialog*)> act) {
        bool acted = false;
        auto done = std::make_shared<bool>(false);
        std::function<void()> poll = [&, done] {
            if (*done) return;  // the dialog is gone: nothing left to drive
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!d) {
                QTimer::singleShot(10, poll);
                return;
            }
            EXPECT_TRUE(d->defaultSuffix().isEmpty());
            act(d);
            acted = true;
            if (d->isVisible()) d->reject();  // not taken: the test goes on
        };
        QTimer::singleShot(10, poll);
        form->ButtonAddClick();
        *done = true;
        QApplication::processEvents();
        return acted;
    };
    ASSERT_TRUE(with_dialog([&](QFileDialog* d) {
        d->setDirectory(QString::fromStdString(media.str()));
        auto* name = d->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText("holiday clip");
        QTest::keyClick(name, Qt::Key_Return);
        EXPECT_FALSE(d->isVisible()) << "the typed name was taken";
    }));
    EXPECT_EQ(titles(), std::vector<std::string>{"holiday clip"});

    ASSERT_TRUE(with_dialog([&](QFileDialog* d) {
        d->setDirectory(QString::fromStdString(dvd));
        auto* add = d->findChild<QPushButton*>("ButtonAddFolder");
        ASSERT_NE(add, nullptr);
        add->click();
    }));
    auto got = titles();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Holiday DVD - DVD title #1", "Holiday DVD - DVD title #2",
                                             "holiday clip"}));

    // "Add this folder" on an ordinary folder adds the videos it holds.
    const std::string videos = media.file("Summer");
    sfs::create_directories(videos);
    for (const char* f : {"beach.mp4", "dinner.mkv", "list.txt"}) write_file(videos + "/" + f, "v");
    ASSERT_TRUE(with_dialog([&](QFileDialog* d) {
        d->setDirectory(QString::fromStdString(videos));
        d->findChild<QPushButton*>("ButtonAddFolder")->click();
    }));
    got = titles();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Holiday DVD - DVD title #1", "Holiday DVD - DVD title #2", "beach",
                                             "dinner", "holiday clip"}));
}

// When the engine is ready the list fades in only while it is empty: rows
// brought back from the last run show at once (under the fade's opacity
// effect each repaint would render the whole list off screen), and the
// first row that comes ends an empty list's fade; the waiting text goes
// with the fade.
namespace {
QGraphicsOpacityEffect* list_fade(Tvexa_mainform* form) {
    return qobject_cast<QGraphicsOpacityEffect*>(form->LbConvert()->graphicsEffect());
}
}  // namespace

TEST_F(WindowFixture, RowsOfTheLastRunShowWithoutAFade) {
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_shared<FakeGuiTask>();
        t->id = "restored " + std::to_string(i);
        t->settings.init();
        t->settings.final_name = t->id;
        t->state = eng::task_ready;
        repo->restored.push_back(t);
    }
    form->resize(900, 500);
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 3; }, 5000));
    EXPECT_TRUE(form->LbConvert()->isVisible());
    EXPECT_EQ(list_fade(form.get()), nullptr) << "the rows show at once";
    EXPECT_FALSE(form->LBWaitLoading()->isVisible()) << "no waiting text over the rows";
}

TEST_F(WindowFixture, AnEmptyListFadesInUntilItsFirstRow) {
    form->resize(900, 500);
    form->show();
    start(true);
    EXPECT_TRUE(form->LbConvert()->isVisible());
    QGraphicsOpacityEffect* fade = list_fade(form.get());
    ASSERT_NE(fade, nullptr) << "the empty list fades in";
    EXPECT_LT(fade->opacity(), 1.0);
    write_file(media.file("a.mkv"), "a");
    ASSERT_TRUE(drop({media.file("a.mkv")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    EXPECT_EQ(list_fade(form.get()), nullptr) << "the first row ended the fade";
    EXPECT_FALSE(form->LBWaitLoading()->isVisible()) << "no waiting text over the row";
}

// Qt's own complaints while the window is drawn with rows whose speed
// settings unfold (an opacity effect of its own): there must be none.
std::vector<std::string> g_qt_messages;
void keep_qt_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_qt_messages.push_back(text.toStdString());
}

TEST_F(WindowFixture, DrawingWithRowsPrintsNoPainterWarnings) {
    g_qt_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_qt_message);
    form->resize(900, 500);
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    write_file(media.file("a.mkv"), "a");
    write_file(media.file("b.mkv"), "b");
    ASSERT_TRUE(drop({media.file("a.mkv"), media.file("b.mkv")}));
    auto tasks = tasks_after_workers();
    ASSERT_EQ(tasks.size(), 2u);
    for (auto& t : tasks) {
        t->state = eng::task_ready;
        repo->notify_task_state_changed(t);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 2; }, 5000));
    QTest::qWait(700);  // the list's fade-in
    for (TVexaItem* row : form->LbConvert()->findChildren<TVexaItem*>()) row->ButtonSettingsClick();
    for (int i = 0; i < 8; ++i) {
        form->grab();  // a full paint, as the window system asks for
        QTest::qWait(50);
    }
    qInstallMessageHandler(previous);
    for (const auto& m : g_qt_messages) {
        EXPECT_EQ(m.find("QPainter"), std::string::npos) << m;
        EXPECT_EQ(m.find("Unbalanced save/restore"), std::string::npos) << m;
    }
}

// Rows of the list at a scale applied live: a row made before and one made
// after the change are as tall as their contents, and no row spills into
// the next.
TEST_F(WindowFixture, RowsFollowTheLiveScale) {
    form->resize(900, 500);
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    auto add = [&](const std::string& name) {
        write_file(media.file(name), "x");
        ASSERT_TRUE(drop({media.file(name)}));
        auto t = tasks_after_workers().back();
        t->state = eng::task_ready;
        repo->notify_task_state_changed(t);
    };
    add("before.mkv");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    scale_form(form.get(), 1.25f);
    add("after.mkv");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 2; }, 5000));
    QApplication::processEvents();
    QListWidget* list = form->LbConvert();
    int previous_bottom = -1;
    for (int i = 0; i < list->count(); ++i) {
        SCOPED_TRACE(i);
        TVexaItem* item = TVexaItem::of(list->item(i));
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(item->ensure_widget()) << "the row's widget, made on demand";
        QWidget* row = item->widget();
        const QRect cell = list->visualItemRect(list->item(i));
        EXPECT_GE(cell.height(), row->height()) << "the row fits its cell";
        EXPECT_GE(row->height(), static_cast<int>(std::lround(TVexaItem::kItemHeight * 1.25)) - 1)
            << "the row took the factor";
        EXPECT_GE(row->height(), row->layout()->minimumSize().height()) << "its contents are not clipped";
        EXPECT_GT(cell.top(), previous_bottom) << "no overlap with the row above";
        previous_bottom = cell.bottom();
    }
}

// A scale applied live while a conversion runs: the converting row (a
// widget made before the change) draws its name, its detail and its button
// at the sizes the painted rows beside it use, its detail wraps to the two
// lines the row holds while its speed settings are open, and the side
// bar's glyphs follow as well.
TEST_F(WindowFixture, ALiveRowAndTheSideBarFollowTheLiveScale) {
    form->resize(1100, 500);
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    write_file(media.file("running.mkv"), "x");
    write_file(media.file("waiting.mkv"), "x");
    ASSERT_TRUE(drop({media.file("running.mkv"), media.file("waiting.mkv")}));
    auto tasks = tasks_after_workers();
    ASSERT_EQ(tasks.size(), 2u);
    tasks[0]->state = eng::task_converting;
    tasks[1]->state = eng::task_ready;
    for (auto& t : tasks) repo->notify_task_state_changed(t);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 2; }, 5000));
    auto ad = std::dynamic_pointer_cast<TVexaItemAdapter>(tasks[0]->gui_adapter());
    ASSERT_TRUE(ad && ad->item());
    TVexaItem* running = ad->item();
    ASSERT_TRUE(running->ensure_widget());
    running->element_as<QTimer>("TimerUpdate")->stop();  // the fake task reports no progress
    for (float scale : {0.75f, 1.5f, 1.0f}) {
        SCOPED_TRACE(scale);
        scale_form(form.get(), scale);
        QApplication::processEvents();
        auto px = [scale](int design) { return static_cast<int>(std::lround(design * scale)); };
        EXPECT_EQ(running->element_as<QLineEdit>("FinalNameEdit")->font().pixelSize(), px(14));
        EXPECT_EQ(running->element_as<QLabel>("LabelDetail")->font().pixelSize(), px(12));
        EXPECT_EQ(running->element_as<QPushButton>("ButtonGo")->font().pixelSize(), px(20));
        EXPECT_EQ(form->ButtonSettings()->font().pixelSize(), px(18)) << "the side bar's glyphs";
        EXPECT_EQ(form->ButtonAdd()->font().pixelSize(), px(20));
        EXPECT_EQ(running->widget()->height(), px(TVexaItem::kItemHeight));
    }

    // The speed settings opened in the scaled window are made at its scale;
    // back at 1, and at 0.75 (where the name's edit would take more than its
    // share of the smaller row), the detail line keeps its whole text on two
    // lines beside them instead of cutting it.
    scale_form(form.get(), 1.25f);
    TVexaItem* waiting = std::dynamic_pointer_cast<TVexaItemAdapter>(tasks[1]->gui_adapter())->item();
    ASSERT_TRUE(waiting->ensure_widget());
    waiting->SetStyleData("LabelDetail.Text", "00:00:03 -> mp3 Audio: MP3, 1 Channels, 48000 Hz");
    waiting->ButtonSettingsClick();
    auto* box = waiting->element_as<QWidget>("LayoutSettings");
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->width() >= std::lround(612 * 1.25) - 1; }, 5000));
    for (const char* name : {"CbProfile", "CbPreset", "SbQuality", "SbSizeMB"})
        EXPECT_EQ(QFontInfo(waiting->element_as<QWidget>(name)->font()).pixelSize(),
                  QFontInfo(form->font()).pixelSize())
            << name;
    for (float scale : {1.0f, 0.75f}) {
        SCOPED_TRACE(scale);
        scale_form(form.get(), scale);
        // The offscreen screen held it smaller at 1.25; the same proportions
        // at each factor.
        form->resize(static_cast<int>(std::lround(1100 * scale)), static_cast<int>(std::lround(500 * scale)));
        QApplication::processEvents();
        auto* detail = waiting->element_as<QLabel>("LabelDetail");
        const QFontMetrics fm(detail->font());
        const int width = detail->contentsRect().width(), needed = fm.horizontalAdvance(detail->text());
        ASSERT_GT(needed, width) << "more than one line's width";
        ASSERT_LT(needed, 2 * width - 10 * fm.averageCharWidth()) << "less than two lines'";
        EXPECT_GE(detail->contentsRect().height(), 2 * fm.lineSpacing()) << "room for two lines";
        EXPECT_EQ(ink_bands(detail->grab().toImage()), 2) << "the text on two lines";
    }
}

// The up button of a row's spin box shows an arrow: ink centred in the
// button, narrow at the tip and wider below it, not the bare bevel lines of
// a button whose arrow the sheet lost.
TEST_F(WindowFixture, ARowsSpinBoxesDrawTheirArrows) {
    form->resize(1100, 500);
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    write_file(media.file("clip.mkv"), "x");
    ASSERT_TRUE(drop({media.file("clip.mkv")}));
    auto tasks = tasks_after_workers();
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]->state = eng::task_ready;
    repo->notify_task_state_changed(tasks[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    TVexaItem* row = std::dynamic_pointer_cast<TVexaItemAdapter>(tasks[0]->gui_adapter())->item();
    ASSERT_TRUE(row->ensure_widget());
    row->ButtonSettingsClick();
    for (const char* name : {"SbQuality", "SbSizeMB"}) {
        SCOPED_TRACE(name);
        auto* spin = row->element_as<QDoubleSpinBox>(name);
        ASSERT_TRUE(spin);
        ASSERT_TRUE(QTest::qWaitFor([&] { return spin->isVisible() && spin->width() > 40; }, 5000));
        QApplication::processEvents();
        QStyleOptionSpinBox opt;
        opt.initFrom(spin);
        opt.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame |
                          QStyle::SC_SpinBoxEditField;
        opt.frame = true;
        opt.buttonSymbols = spin->buttonSymbols();
        opt.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        // The button without the frame and separator lines at its sides.
        const QRect up =
            spin->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxUp, spin).adjusted(3, 0, -3, 0);
        ASSERT_GE(up.width(), 5);
        ASSERT_GE(up.height(), 4);
        const QImage img = spin->grab().toImage().copy(up);
        // The button's face is its most frequent colour; ink stands out from it.
        std::map<QRgb, int> counts;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
        QRgb face = 0;
        int most = 0;
        for (const auto& [c, n] : counts)
            if (n > most) most = n, face = c;
        std::vector<int> widths;  // ink per pixel row, rows without ink left out
        for (int y = 0; y < img.height(); ++y) {
            int lo = img.width(), hi = -1;
            for (int x = 0; x < img.width(); ++x) {
                const QRgb c = img.pixel(x, y);
                if (std::abs(qRed(c) - qRed(face)) + std::abs(qGreen(c) - qGreen(face)) +
                        std::abs(qBlue(c) - qBlue(face)) > 90)
                    lo = std::min(lo, x), hi = std::max(hi, x);
            }
            if (hi < 0) continue;
            widths.push_back(hi - lo + 1);
            EXPECT_LE(std::abs((lo + hi) - (img.width() - 1)), 2) << "row " << y << " of the arrow is centred";
        }
        ASSERT_GE(widths.size(), 2u) << "ink in the up button";
        EXPECT_LT(widths.front(), widths.back()) << "the tip above, the base below";
    }
}

TEST_F(WindowFixture, TheInfoButtonOpensTheTaskInformationWindow) {
    register_info_forms();
    start(true);
    std::shared_ptr<eng::Iffmpeg_conversion_editor> editor;
    ASSERT_TRUE(repo->have_editor(editor)) << "the task information window is the repository's editor";
    write_file(media.file("a.mkv"), "a");
    ASSERT_TRUE(drop({media.file("a.mkv")}));
    auto t = tasks_after_workers().at(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    auto adapter = std::dynamic_pointer_cast<TVexaItemAdapter>(t->gui_adapter());
    ASSERT_TRUE(adapter && adapter->item());
    t->state = eng::task_ready;
    adapter->item()->ButtonInfoClick();
    auto* infos = qobject_cast<TInfosForm*>(app_forms().get(EAppForm::task_infos));
    ASSERT_TRUE(infos);
    EXPECT_EQ(infos->task(), t);
}

TEST_F(WindowFixture, FailedPreparationOpensTheSettingsAndOkPreparesAgain) {
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.str());
    ASSERT_TRUE(settings::init_settings());
    settings::TOrvidSettings snap;
    ASSERT_TRUE(settings::get_settings_snapshot(snap));
    register_settings_forms();
    std::vector<bool> answers = {false, true};  // Cancel, then OK
    int shown = 0;
    std::function<void()> answer = [&] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dlg) {
            QTimer::singleShot(20, answer);
            return;
        }
        ++shown;
        if (answers.at(shown - 1))
            dlg->accept();
        else
            dlg->reject();
    };
    QTimer::singleShot(20, answer);
    start(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown == 1; }, 10000)) << "the settings window opened";
    QTest::qWait(50);
    EXPECT_EQ(repo->prepare_calls.load(), 1) << "Cancel: no new attempt";
    EXPECT_FALSE(form->ButtonRetryPrepare()->isVisibleTo(form.get()));

    // Failing again, then OK: prepared again, and this time it works.
    QTimer::singleShot(20, answer);
    repo->prepare_start();
    repo->prepare_succeeds = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 10000));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(repo->prepare_calls.load(), 3);
    form.reset();
    // The settings window made through the registry goes too: a later test
    // of this process expects to make its own.
    if (QWidget* w = app_forms().get(EAppForm::settings)) {
        app_forms().set(EAppForm::settings, nullptr);
        delete w;
    }
    settings::close_settings();
    settings::release_app_settings();
}

namespace {

// The mean colour of a control as drawn.
QColor mean_colour(QWidget* w) {
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    double r = 0, g = 0, b = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
        }
    const double n = double(img.width()) * img.height();
    return QColor(int(r / n), int(g / n), int(b / n));
}

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

}  // namespace

// While the engine is prepared, "+" and the sweep button cannot be used and
// look it, in both themes; once it is ready they take the normal look.
TEST_F(WindowFixture, AddAndSweepLookDisabledUntilTheEngineIsReady) {
    form->show();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        apply_theme(form.get(), dark);
        QCoreApplication::processEvents();
        ASSERT_FALSE(form->ButtonAdd()->isEnabled());
        const QColor add_off = mean_colour(form->ButtonAdd()), sweep_off = mean_colour(form->ButtonSweep());
        form->ButtonAdd()->setEnabled(true);
        form->ButtonSweep()->setEnabled(true);
        const QColor add_on = mean_colour(form->ButtonAdd()), sweep_on = mean_colour(form->ButtonSweep());
        EXPECT_GE(distance(add_off, add_on), 24) << add_off.name().toStdString() << " / " << add_on.name().toStdString();
        EXPECT_GE(distance(sweep_off, sweep_on), 24);
        form->ButtonAdd()->setEnabled(false);
        form->ButtonSweep()->setEnabled(false);
    }
}

// The window on an application with one screen of the size given.
struct ScreenFixture : WindowFixture {
    void set_up_on(const QSize& screen) {
        if (!orvid::test::offscreen_app_with_screen(screen.width(), screen.height())) {
            alone = true;
            return;
        }
        WindowFixture::SetUp();
    }
    void TearDown() override {
        if (!alone) WindowFixture::TearDown();
    }
    // More rows than the window shows, each ready to convert: the list's
    // vertical scroll bar takes its share of the width.
    std::vector<std::shared_ptr<FakeGuiTask>> ready_rows(int count) {
        std::vector<std::string> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(media.file("clip" + std::to_string(i) + ".mkv"));
            write_file(files.back(), "x");
        }
        EXPECT_TRUE(drop(files));
        auto tasks = tasks_after_workers();
        for (auto& t : tasks) {
            t->settings.init();
            t->state = eng::task_ready;
            repo->notify_task_state_changed(t);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == count; }, 5000));
        return tasks;
    }
    // An earlier test of this process made the application on another
    // screen: the test runs alone in a fresh process of this program, and
    // its result is this one's (true then: the body has nothing left to do).
    bool ran_alone() {
        if (!alone) return false;
        const orvid::test::TAloneRun run = orvid::test::run_test_alone(orvid::test::current_test_name());
        EXPECT_TRUE(run.passed()) << "exit status " << run.status << "\n" << run.output;
        return true;
    }
    bool alone = false;
};

// The window made as small as it goes, at the factors 0.75, 1 and 1.5 on a
// desktop's screen: the rows keep their buttons in view (no sideways scroll
// bar over them), also with a row's speed settings open, whose button then
// folds them again; the status bar's text stays beside the gauges (cut short
// with "…" where it must), and every control stays inside the window.
struct MinimumFixture : ScreenFixture {
    void SetUp() override { set_up_on({1600, 1000}); }
};

class HighLoad : public IPressureSampler {
public:
    float cpu_load() override { return 0.987f; }
    uint32_t memory_load() override { return 99; }
};

// A click where a row's control shows, as the user gives it: the control
// lies wholly in the list's view and on the screen, nothing covers its
// centre, and the press and release go to what is there (unless click is
// false: the control is only found in reach).
::testing::AssertionResult click_in_view(QListWidget* list, QWidget* control, bool click = true) {
    QWidget* view = list->viewport();
    const QString name = control->objectName();
    const QRect at(control->mapTo(view, QPoint()), control->size());
    const auto text = [](const QRect& r) { return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
    if (!control->isVisible() || !view->rect().contains(at))
        return ::testing::AssertionFailure() << name.toStdString() << " at " << text(at).toStdString()
                                             << " is out of the list's view " << text(view->rect()).toStdString();
    const QPoint centre = at.center();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (!screen.contains(view->mapToGlobal(centre)))
        return ::testing::AssertionFailure() << name.toStdString() << " is off the screen";
    QWidget* hit = view->childAt(centre);
    if (hit != control && !control->isAncestorOf(hit))
        return ::testing::AssertionFailure() << name.toStdString() << " is covered by "
                                             << (hit ? hit->objectName().toStdString() : "nothing");
    if (click) QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(view, centre));
    return ::testing::AssertionSuccess();
}

// Opens the row's speed settings by a click on its settings button and
// folds them again by a second one, each time where the button then shows.
void open_and_fold_settings(QListWidget* list, TVexaItem* row) {
    auto* gear = row->element_as<QWidget>("ButtonSettings");
    auto* box = row->element_as<QWidget>("LayoutSettings");
    auto* speed = row->element_as<QWidget>("LayoutSpeedSettings");
    ASSERT_TRUE(gear && box && speed);
    ASSERT_TRUE(click_in_view(list, gear)) << "folded";
    const int open = speed->minimumWidth() + scaled_row_height(64, list->window());
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->width() == open; }, 5000)) << box->width() << " of " << open;
    QApplication::processEvents();
    EXPECT_TRUE(click_in_view(list, gear)) << "open";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !row->StylesData("LayoutSpeedSettings.Visible").toBool(); }, 5000))
        << "the second click folds them";
}

TEST_F(MinimumFixture, AtItsMinimumSizeNothingOverlapsAndEverythingIsReachable) {
    if (ran_alone()) return;
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    ASSERT_EQ(ready_rows(8).size(), 8u);
    TPressureGauge* gauge = form->Pressure();
    gauge->set_sampler(std::make_shared<HighLoad>());
    gauge->CpuUsageTimer().stop();
    const auto inside = [&](QWidget* w) { return form->rect().contains(QRect(w->mapTo(form.get(), QPoint()), w->size())); };
    for (float scale : {0.75f, 1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        scale_form(form.get(), scale);
        gauge->CpuUsageTimerTimer();  // the longest text: every figure with its decimals
        for (int i = 0; i < 3; ++i) QApplication::processEvents();  // the layout takes the factor
        form->resize(1, 1);
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_EQ(form->size(), form->minimumSize());
        EXPECT_LT(form->width(), 1600);

        QListWidget* list = form->LbConvert();
        EXPECT_TRUE(list->verticalScrollBar()->isVisible());
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << "no sideways scroll bar over the rows";
        TVexaItem* row = TVexaItem::of(list->item(0));
        ASSERT_TRUE(row && row->ensure_widget());
        QApplication::processEvents();
        for (const char* name : {"ButtonGo", "ButtonRemove"}) {
            auto* b = row->element_as<QWidget>(name);
            ASSERT_NE(b, nullptr) << name;
            const QRect at(b->mapTo(list->viewport(), QPoint()), b->size());
            EXPECT_TRUE(list->viewport()->rect().contains(at)) << name << " out of the list's view";
        }
        // The window as small as it goes holds the row with its speed
        // settings open: their button stays in view, and folds them again.
        open_and_fold_settings(list, row);
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << "nor did the open settings need one";

        QLabel* text = gauge->LBPressure();
        ASSERT_TRUE(text->text().startsWith("CPU : 98.7%")) << text->text().toStdString();
        for (QWidget* bar : {static_cast<QWidget*>(gauge->CPUPressure()), static_cast<QWidget*>(gauge->MemPressure()),
                             static_cast<QWidget*>(gauge->TBPressure())}) {
            SCOPED_TRACE(bar->objectName().toStdString());
            EXPECT_TRUE(bar->isVisible());
            EXPECT_TRUE(inside(bar));
            EXPECT_LE(text->geometry().right(), bar->geometry().left()) << "the text runs under the gauge";
        }
        // What the label draws fits its own width.
        const QString drawn = text->fontMetrics().elidedText(text->text(), Qt::ElideRight, text->contentsRect().width());
        EXPECT_LE(text->fontMetrics().horizontalAdvance(drawn), text->contentsRect().width());
        EXPECT_GE(text->width(), text->minimumSizeHint().width());
        for (QWidget* w : {static_cast<QWidget*>(form->ButtonAdd()), static_cast<QWidget*>(form->ButtonSweep()),
                           static_cast<QWidget*>(form->ButtonSettings()), static_cast<QWidget*>(form->ButtonTestEncoders()),
                           static_cast<QWidget*>(list)}) {
            SCOPED_TRACE(w->objectName().toStdString());
            EXPECT_TRUE(inside(w));
        }
    }
}

// At the factors that make a row wider than the screen (2 and 4 on a
// desktop's 1600x1000): the window stays inside the screen's available
// area, and the row's buttons stay within reach: the rows give up their
// name's width first, then the list scrolls sideways, and the ▶ found there
// starts the conversion. A row's open speed settings keep their button in
// view too.
TEST_F(MinimumFixture, AtLargeFactorsTheWindowFitsTheScreenAndTheRowsButtonsStayInReach) {
    if (ran_alone()) return;
    form->show();
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    write_file(media.file("clip.mkv"), "x");
    ASSERT_TRUE(drop({media.file("clip.mkv")}));
    auto t = tasks_after_workers().at(0);
    t->state = eng::task_ready;
    repo->notify_task_state_changed(t);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->LbConvert()->count() == 1; }, 5000));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QListWidget* list = form->LbConvert();
    TVexaItem* row = TVexaItem::of(list->item(0));
    ASSERT_NE(row, nullptr);
    TPressureGauge* gauge = form->Pressure();
    gauge->set_sampler(std::make_shared<HighLoad>());
    gauge->CpuUsageTimer().stop();
    auto* text = static_cast<TElidedLabel*>(gauge->LBPressure());
    int starts = 0;
    for (float scale : {2.0f, 4.0f}) {
        SCOPED_TRACE(scale);
        scale_form(form.get(), scale);
        gauge->CpuUsageTimerTimer();
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        EXPECT_TRUE(screen.contains(form->frameGeometry())) << "the window on the screen";
        // The status text gives way last: at 2 it is whole; where it must be
        // shortened, the bars and the hand are at their narrowest.
        if (scale == 2.0f) {
            EXPECT_FALSE(text->elided()) << text->shown_text().toStdString();
        }
        if (text->elided()) {
            for (QWidget* bar : {static_cast<QWidget*>(gauge->CPUPressure()), static_cast<QWidget*>(gauge->MemPressure()),
                                 static_cast<QWidget*>(gauge->TBPressure())}) {
                EXPECT_EQ(bar->width(), bar->minimumWidth()) << bar->objectName().toStdString() << " beside \""
                                                             << text->shown_text().toStdString() << "\"";
            }
        }
        EXPECT_TRUE(form->rect().contains(QRect(list->mapTo(form.get(), QPoint()), list->size())))
            << "the list inside the window";
        list->horizontalScrollBar()->setValue(0);
        ASSERT_TRUE(row->ensure_widget());
        QApplication::processEvents();
        auto* go = row->element_as<QWidget>("ButtonGo");
        const QRect go_at(go->mapTo(list->viewport(), QPoint()), go->size());
        if (!list->viewport()->rect().contains(go_at)) {
            // Out of view: the sideways scroll bar shows, in the window,
            // and brings it in.
            QScrollBar* bar = list->horizontalScrollBar();
            ASSERT_TRUE(bar->isVisible()) << "no way to the row's buttons";
            EXPECT_TRUE(form->rect().contains(QRect(bar->mapTo(form.get(), QPoint()), bar->size())));
            bar->setValue(bar->maximum());
            QApplication::processEvents();
        }
        ASSERT_TRUE(click_in_view(list, go));
        EXPECT_EQ(t->called("start_convert"), ++starts) << "the click started the conversion";
        EXPECT_TRUE(click_in_view(list, row->element_as<QWidget>("ButtonRemove"), false)) << "in reach beside it";
        open_and_fold_settings(list, row);
    }
}

// The main window's room at the factors a screen offers, as the program
// takes them (the setting's value held to what the screen holds): 1, 1.5, 2
// and the largest on a desktop's 1920x1080 screen, 1 and the largest (2) on
// the smallest screen, 960x540. A row lies whole in the list with its speed
// settings folded, open, and after ▶ has hidden them: where the screen has
// room for the open row, in the list's view without a sideways scroll bar;
// where it has not, whole in what that bar reaches, and back in the view at
// the list's left edge once the settings are gone.
struct TRowRoomCase {
    float asked;  // the setting's value; 0: the largest the screen holds
    QSize screen;
    bool open_in_view;  // the open row fits the view
};

class MainWindowRoom : public ScreenFixture, public ::testing::WithParamInterface<TRowRoomCase> {
protected:
    void SetUp() override { set_up_on(GetParam().screen); }
};

// Where the row lies: whole in the list's view (in_view), or whole in what
// the sideways scroll bar reaches; never narrower than its parts need.
::testing::AssertionResult row_whole(QListWidget* list, QWidget* row, bool in_view) {
    const QScrollBar* across = list->horizontalScrollBar();
    const int view = list->viewport()->width();
    const int offset = across->isVisible() ? across->value() : 0;
    const int content = view + (across->isVisible() ? across->maximum() : 0);
    const auto where = [&] {
        return " (at " + std::to_string(row->x()) + ", " + std::to_string(row->width()) + " wide, needs " +
               std::to_string(row->minimumSizeHint().width()) + "; view " + std::to_string(view) + ", scrolled " +
               std::to_string(offset) + " of " + std::to_string(across->maximum()) + ")";
    };
    if (row->width() < row->minimumSizeHint().width())
        return ::testing::AssertionFailure() << "narrower than its parts need" << where();
    if (in_view && (across->isVisible() || row->x() < 0 || row->geometry().right() >= view))
        return ::testing::AssertionFailure() << "not whole in the list's view" << where();
    if (row->x() + offset < 0 || row->x() + offset + row->width() > content)
        return ::testing::AssertionFailure() << "beyond the list's content" << where();
    return ::testing::AssertionSuccess();
}

TEST_P(MainWindowRoom, ARowIsWholeWithItsSettingsFoldedOpenAndAfterStart) {
    if (ran_alone()) return;
    const TRowRoomCase& c = GetParam();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const float asked = c.asked > 0 ? c.asked : largest_gui_scale(screen.size());
    const float scale = gui_scale_on_screen(asked, form.get());
    ASSERT_EQ(scale, asked) << "the screen holds the factor";
    // Placed as the program places its main window, scaled before it shows.
    place_when_shown(form.get(), [] { return nullptr; }, false);
    scale_form(form.get(), scale);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ButtonAdd()->isEnabled(); }, 5000));
    auto tasks = ready_rows(12);
    ASSERT_EQ(tasks.size(), 12u);
    QListWidget* list = form->LbConvert();
    QTest::qWait(700);  // the list's fade-in
    ASSERT_TRUE(list->verticalScrollBar()->isVisible());
    const QRect frame = form->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << "the window on the screen: " << frame.width() << "x" << frame.height()
                                        << " at " << frame.x() << "," << frame.y();
    TVexaItem* row = TVexaItem::of(list->item(0));
    ASSERT_TRUE(row && row->ensure_widget());
    QApplication::processEvents();
    QWidget* w = row->widget();
    EXPECT_TRUE(row_whole(list, w, true)) << "folded";

    auto* gear = row->element_as<QWidget>("ButtonSettings");
    auto* box = row->element_as<QWidget>("LayoutSettings");
    auto* speed = row->element_as<QWidget>("LayoutSpeedSettings");
    ASSERT_TRUE(click_in_view(list, gear));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->width() == speed->minimumWidth() + scaled_row_height(64, form.get()); }, 5000));
    QApplication::processEvents();
    EXPECT_TRUE(row_whole(list, w, c.open_in_view)) << "open";
    // Each control in reach: in view, or brought into it by the sideways bar.
    QScrollBar* across = list->horizontalScrollBar();
    const int opened_at = across->value();
    for (const char* name : {"LayoutThumb", "CbProfile", "SbSizeMB", "ButtonSettings", "ButtonGo"}) {
        auto* part = row->element_as<QWidget>(name);
        const int x = part->mapTo(list->viewport(), QPoint()).x();
        if (x < 0 || x + part->width() > list->viewport()->width()) {
            across->setValue(across->value() + x - (list->viewport()->width() - part->width()) / 2);
            QApplication::processEvents();
        }
        EXPECT_TRUE(click_in_view(list, part, false)) << name << " in reach";
    }
    across->setValue(opened_at);
    QApplication::processEvents();

    ASSERT_TRUE(click_in_view(list, row->element_as<QWidget>("ButtonGo")));
    ASSERT_EQ(tasks[0]->called("start_convert"), 1) << "▶ started the conversion";
    tasks[0]->state = eng::task_convert_queued;
    repo->notify_task_state_changed(tasks[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }, 5000)) << "the queued row hides its settings";
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_TRUE(row_whole(list, w, true)) << "after ▶";
    EXPECT_EQ(list->horizontalScrollBar()->value(), 0) << "the list back at its left edge";
    EXPECT_TRUE(click_in_view(list, row->element_as<QWidget>("LayoutThumb"), false)) << "the row's left end in view";
    if (const char* out = std::getenv("ORVID_SCREENSHOT_DIR"))
        form->grab().save(QString("%1/room_%2.png")
                              .arg(out, QString::fromStdString(orvid::test::current_test_name()).section('/', -1)));
}

INSTANTIATE_TEST_SUITE_P(Scales, MainWindowRoom,
                         ::testing::Values(TRowRoomCase{1.0f, {1920, 1080}, true}, TRowRoomCase{1.5f, {1920, 1080}, true},
                                           TRowRoomCase{2.0f, {1920, 1080}, true}, TRowRoomCase{0, {1920, 1080}, false},
                                           TRowRoomCase{1.0f, {960, 540}, true}, TRowRoomCase{0, {960, 540}, false}),
                         [](const auto& info) {
                             const TRowRoomCase& c = info.param;
                             const std::string name = c.asked > 0 ? "x" + std::to_string(std::lround(c.asked * 10)) : "largest";
                             return name + "_on" + std::to_string(c.screen.width()) + "x" + std::to_string(c.screen.height());
                         });
