// The frameless windows that open over the main window have the background
// of the main window: each draws the theme's edge round it, in both themes.
// With ORVID_SCREENSHOT_DIR set, each window is also saved there as the
// screen shows it over the main window, for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>

#include "gui/about_form.h"
#include "gui/app_forms.h"
#include "gui/encoder_test_form.h"
#include "gui/main_window.h"
#include "gui/settings_form.h"
#include "gui/task_info_form.h"
#include "gui/theme.h"
#include "program_store_fixture.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

// The pixels of the image's outermost ring that are not the colour; the
// corners, rounded over `corner` pixels, are left out.
int ring_pixels_not(const QImage& img, QRgb colour, int corner) {
    int off = 0;
    const int w = img.width(), h = img.height();
    const auto look = [&](int x, int y) { off += (img.pixel(x, y) | 0xff000000u) != (colour | 0xff000000u); };
    for (int x = corner; x < w - corner; ++x) look(x, 0), look(x, h - 1);
    for (int y = corner; y < h - corner; ++y) look(0, y), look(w - 1, y);
    return off;
}

using WindowEdge = test::ProgramStoreTest<bool>;

}  // namespace

// The task information and about windows, and the settings and encoder test
// windows that drew it first: the outermost ring of pixels is the theme's
// edge colour, the window's background inside it, and the edge reads on the
// background at 3:1 or more, as a boundary must.
TEST_P(WindowEdge, FramelessWindowsHaveTheThemesEdge) {
    const bool dark = GetParam();
    const QRgb edge = QColor(theme_colours(dark).edge).rgb();
    const QRgb background = QColor(theme_colours(dark).window).rgb();
    ASSERT_NE(edge, background);
    const char* shots = std::getenv("ORVID_SCREENSHOT_DIR");
    std::unique_ptr<Tvexa_mainform> main;
    if (shots) {
        main = std::make_unique<Tvexa_mainform>([] { return engine::Iffmpeg_conversion_repoPtr(); });
        main->setGeometry(0, 0, 800, 600);
        app_forms().set(EAppForm::main_window, main.get());
        main->show();
    }
    const std::pair<EAppForm, std::function<QWidget*()>> windows[] = {
        {EAppForm::task_infos, [] { return new TInfosForm; }},
        {EAppForm::about, [] { return new TAboutForm; }},
        {EAppForm::settings, [&] { return new TSettingsForm(store); }},
        {EAppForm::encoder_test, [] { return new TFrmEncoderTest; }},
    };
    for (const auto& [slot, make] : windows) {
        std::unique_ptr<QWidget> form(make());
        SCOPED_TRACE(form->objectName().toStdString());
        // Through the program's theme switch, as the program themes it.
        app_forms().set(slot, form.get());
        app_forms().update_skin(dark ? "dark" : "light", nullptr);
        form->move(120, 40);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        QApplication::processEvents();
        const QImage img = form->grab().toImage();
        EXPECT_EQ(ring_pixels_not(img, edge, 8), 0) << "the outermost ring is the edge";
        EXPECT_EQ(img.pixel(3, img.height() / 2) | 0xff000000u, background) << "the background inside it";
        EXPECT_EQ(img.pixel(img.width() - 4, img.height() / 2) | 0xff000000u, background);
        EXPECT_GE(color_contrast(QColor(img.pixel(img.width() / 2, 0)), QColor(img.pixel(3, img.height() / 2))), 3.0)
            << "the edge as drawn, on the background as drawn";
        if (shots)
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(shots) + "/edge_" +
                                                                 form->objectName() + (dark ? "_dark.png" : "_light.png"));
        app_forms().set(slot, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowEdge, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });
