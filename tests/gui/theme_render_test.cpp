// The splash form and the general dialog drawn in both themes: every text is
// legible on its background (contrast ratio of at least 4.5, as for body
// text). With ORVID_SCREENSHOT_DIR set, the pictures are also saved there as
// PNG files for a person to look at.
#include <gtest/gtest.h>

#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QImage>
#include <QPushButton>
#include <cmath>
#include <cstdlib>
#include <map>

#include "gui/app_forms.h"
#include "gui/general_dialog.h"
#include "gui/html_label.h"
#include "gui/splash_form.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

double luminance(QRgb c) {
    auto ch = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// The best contrast between the area's most frequent colour (its background)
// and any other pixel in it (the text's core strokes).
double text_contrast(const QImage& img, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xff000000u];
    if (counts.empty()) return 0;
    QRgb bg = counts.begin()->first;
    int best = 0;
    for (const auto& [c, n] : counts)
        if (n > best) best = n, bg = c;
    double most = 1;
    for (const auto& [c, n] : counts) most = std::max(most, contrast(bg, c));
    return most;
}

// Height of the text drawn in the area: the rows holding a pixel that stands
// out from the area's most frequent colour.
int text_height(const QImage& img, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xff000000u];
    QRgb bg = 0;
    int best = 0;
    for (const auto& [c, n] : counts)
        if (n > best) best = n, bg = c;
    int top = -1, bottom = -1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (contrast(bg, img.pixel(x, y) | 0xff000000u) > 2) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
    return top < 0 ? 0 : bottom - top + 1;
}

QRect area_in(QWidget* form, QWidget* child) { return QRect(child->mapTo(form, QPoint(0, 0)), child->size()); }

void save(const QImage& img, const std::string& name) {
    if (const char* dir = std::getenv("ORVID_SCREENSHOT_DIR")) img.save(QString::fromUtf8(dir) + "/" + name.c_str());
}

class Render : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { test::offscreen_app(); }
};

TEST_P(Render, SplashTextsAreLegible) {
    const bool dark = GetParam();
    auto* splash = new TSplashForm(false);
    splash->update_skin(dark ? "dark" : "light");
    static_cast<QGraphicsOpacityEffect*>(splash->FormLayout()->graphicsEffect())->setOpacity(1);
    splash->update_current_step("Checking conversion engine ...", true);
    splash->update_status_caption("check for update skipped due to settings", true);
    splash->show();
    const QImage img = splash->grab().toImage();
    save(img, std::string("splash_") + (dark ? "dark" : "light") + ".png");
    for (QWidget* label : {static_cast<QWidget*>(splash->htSoftTitle()), static_cast<QWidget*>(splash->HtCurrentStep()),
                           static_cast<QWidget*>(splash->HtRightLabel())}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_GE(text_contrast(img, area_in(splash, label)), 4.5);
    }
    app_forms().set(EAppForm::splash, nullptr);
    delete splash;
}

TEST_P(Render, GeneralDialogTextsAreLegible) {
    const bool dark = GetParam();
    TCSSDictionary css;
    fill_theme_css(css);
    css.set_default_css(dark ? "DarkTheme" : "LightTheme");
    TGeneralDialog dlg;
    dlg.HtTitle()->setCSSDictionary(&css);
    dlg.HtContent()->setCSSDictionary(&css);
    apply_theme(&dlg, dark);
    TGeneralDialogRequest req;
    req.title = "Update failed";
    req.body = "<div>We were unable to reach the update server due to a network error. See error report "
               "below.</div><div>connection refused</div>";
    req.buttons = {{"Open log", {{"modalresult", "52"}, {"StyleLookup", "ButtonStyleAction1Yuq"}}},
                   {"Close", {{"modalresult", "8"}, {"StyleLookup", "ButtonStyleAction1Yuq"}}},
                   {"Later", {{"modalresult", "7"}}}};
    req.auto_result = 8;
    req.auto_delay = 3;
    dlg.present(req, nullptr);
    const QImage img = dlg.grab().toImage();
    save(img, std::string("dialog_") + (dark ? "dark" : "light") + ".png");
    QList<QWidget*> parts{dlg.HtTitle(), dlg.HtContent()};
    for (QPushButton* b : dlg.buttons()) {
        parts.append(b);
        EXPECT_TRUE(dlg.rect().adjusted(0, 0, -10, 0).contains(area_in(&dlg, b)))
            << b->text().toStdString() << ": every button whole, 10 pixels from the right edge";
    }
    for (QWidget* w : parts) {
        SCOPED_TRACE(w->objectName().toStdString() + " " + w->property("text").toString().toStdString());
        EXPECT_GE(text_contrast(img, area_in(&dlg, w).adjusted(3, 3, -3, -3)), 4.5);
    }
    dlg.close();
}

// The HTML texts follow the window scale as the rest of the form does.
TEST(RenderScale, HtmlTextFollowsTheWindowScale) {
    test::offscreen_app();
    auto* splash = new TSplashForm(false);
    static_cast<QGraphicsOpacityEffect*>(splash->FormLayout()->graphicsEffect())->setOpacity(1);
    splash->update_current_step("Checking conversion engine ...", true);
    splash->show();
    std::vector<int> heights;
    for (float scale : {1.0f, 2.0f}) {
        scale_form(splash, scale);
        splash->update_skin(scale > 1 ? "dark" : "light");  // a theme switch keeps the scaled fonts
        // Laid out at once; no event is run (the start-up chain would start).
        for (QLayout* l : splash->findChildren<QLayout*>()) l->activate();
        splash->layout()->activate();
        const QImage img = splash->grab().toImage();
        heights.push_back(text_height(img, area_in(splash, splash->HtCurrentStep())));
    }
    ASSERT_GT(heights[0], 4);
    EXPECT_NEAR(static_cast<double>(heights[1]) / heights[0], 2.0, 0.35) << heights[0] << " then " << heights[1];
    app_forms().set(EAppForm::splash, nullptr);
    delete splash;
}

INSTANTIATE_TEST_SUITE_P(Themes, Render, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });

}  // namespace
