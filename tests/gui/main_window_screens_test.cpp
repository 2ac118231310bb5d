// The main window with rows in several states, in both themes: the parts of
// each row stay inside it and keep a usable size. With ORVID_SCREENSHOT_DIR
// set, the window is also saved there as PNG (to look at the layout).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "fake_gui_task.h"
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;

namespace {

// Paints a 160x90 diagonal gradient from a to b with the text centred on it, and returns the image
// encoded as PNG. The string holds binary data, zero bytes included, so its size must be used and
// never a C string length. Drawing text needs the application object, so call this only after
// offscreen_app().
std::string png_of(QColor a, QColor b, const char* text) {
    QImage img(160, 90, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 160, 90);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(img.rect(), g);
    p.setPen(Qt::white);
    p.drawText(img.rect(), Qt::AlignCenter, text);
    // The painter is still in scope when the image is saved, so painting is ended by hand first.
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

}  // namespace

TEST(MainWindowScreens, RowsInSeveralStatesInBothThemes) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work;
    auto factory = std::make_shared<orvid::test::FakeGuiTaskFactory>();
    eng::TConversionRepoConfig c;
    c.working_folder = work.str();
    c.task_factory = factory;
    auto repo = std::make_shared<orvid::test::TestRepo>(std::move(c));
    // The lambda captures repo by reference; repo is declared before form and so outlives it.
    Tvexa_mainform form([&] { return repo; });
    form.resize(1148, 584);
    form.show();
    form.do_start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ButtonAdd()->isEnabled(); }, 5000));

    struct Row {
        const char* name;
        eng::EconversionTaskState state;
        double percent;
        bool preview;
    };
    const Row rows[] = {
        {"Summer holiday 2023", eng::task_ready, 0, false},
        {"Concert recording (part 2)", eng::task_converting, 45.5, true},
        {"Birthday party", eng::task_done, 100, false},
        {"Broken capture", eng::task_convert_failed, 12, false},
        {"Interview raw footage", eng::task_probe_queued, 0, false},
        {"Waiting clip", eng::task_convert_queued, 0, false},
    };
    // Kept so that the same rows are measured again under each theme; none may be deleted before
    // the last loop ends.
    std::vector<TVexaItem*> items;
    for (const Row& r : rows) {
        auto t = std::make_shared<orvid::test::FakeGuiTask>();
        t->id = r.name;
        t->settings.init();
        t->settings.final_name = r.name;
        t->settings.final_ext = ".mp4";
        t->settings.source_duration = 754;
        ffmpeg::TFFconv_video_output v;
        v.enabled = true;
        v.video_codec = ffmpeg::evideo_codec::avc;
        v.video_width = 1280;
        v.video_height = 720;
        // The NTSC rate as an exact fraction, about 29.97 frames per second.
        v.video_fps = "30000/1001";
        v.rate_control.preset_video_limits(v.video_codec, 1280, 720);
        t->settings.out_videos = {v};
        t->duration = 754;
        t->thumb_png = png_of(QColor("#1f6f8b"), QColor("#99a8b2"), "thumb");
        t->reason = gui::ETaskStopReason::unrecoverable_error;
        t->auth = std::make_shared<orvid::test::FakeAuth>();
        t->auth->message = "Please wait: maximum number of simultaneous conversion reached ...";
        if (r.preview) {
            t->preview_png = png_of(QColor("#8b1f5a"), QColor("#e0b040"), "preview");
            t->preview_index = 1;
        }
        // The state is in place before the row is built, and DoTaskStateChanged() is then called
        // directly, so the row takes its look without waiting for a repository event.
        t->state = r.state;
        auto* item = new TVexaItem(t, repo);
        item->AddToListbox(form.LbConvert());
        item->DoTaskStateChanged();
        if (r.state == eng::task_converting) {
            // Stopped before the figures are fed by hand, so that no timer tick during the waits
            // below can replace them. They agree with each other: 00:05:43.10 is 343.1 seconds,
            // 45.5 percent of the 754 set as duration.
            item->element_as<QTimer>("TimerUpdate")->stop();
            t->prog.have_percent = true;
            t->prog.percent = r.percent;
            t->prog.have_frame = true;
            t->prog.frame = 10214;
            t->prog.have_time = true;
            t->prog.time = "00:05:43.10";
            t->prog.have_speed = true;
            t->prog.speed = 2.31;
            item->DoConversionProgress(t->prog);
        }
        items.push_back(item);
    }
    // Null when the variable is not set, and then nothing is saved. The folder must exist already,
    // since saving a pixmap creates none.
    const char* dir = std::getenv("ORVID_SCREENSHOT_DIR");
    for (bool dark : {false, true}) {
        apply_theme(&form, dark);
        QTest::qWait(700);  // the list's fade-in
        for (TVexaItem* item : items) {
            SCOPED_TRACE(item->element_as<QLineEdit>("FinalNameEdit")->text().toStdString());
            QWidget* widget = item->ensure_widget();
            const QRect row = widget->rect();
            EXPECT_EQ(row.height(), TVexaItem::kItemHeight);
            for (const char* part : {"ButtonGo", "FinalNameEdit", "LabelDetail", "ImageThumb", "ButtonRemove"}) {
                auto* w = item->element_as<QWidget>(part);
                // isHidden() tells of the part's own hidden flag, so a part that is merely
                // scrolled out of the list's view is still measured.
                if (w->isHidden()) continue;
                // A part may sit in a nested widget, so its origin is mapped to the row before
                // comparing. In a row 900 wide, a part 40 wide fits at x = 860 (pixels 860 to 899)
                // and fails at 861.
                const QRect r(w->mapTo(widget, QPoint(0, 0)), w->size());
                EXPECT_TRUE(row.contains(r)) << part << " lies outside its row";
            }
            // Checked without the hidden test above, so the minimum width holds for the name in
            // every state.
            EXPECT_GE(item->element_as<QWidget>("FinalNameEdit")->width(), 200) << "the name stays readable";
        }
        EXPECT_EQ(form_is_dark(&form), dark);
        if (dir) form.grab().save(QString("%1/main_window_%2.png").arg(dir, dark ? "dark" : "light"));
    }
}
