// The splash form and the general dialog drawn in both themes: every text is
// legible on its background (contrast ratio of at least 4.5, as for body
// text). With ORVID_SCREENSHOT_DIR set, the pictures are also saved there as
// PNG files for a person to look at.
#include <gtest/gtest.h>

#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <cmath>
#include <cstdlib>
#include <map>

#include <QAbstractItemView>
#include <QHeaderView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QFontInfo>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QMenu>
#include <QTreeWidget>
#include <algorithm>
#include <functional>

#include "gui/about_form.h"
#include "engine/conversion_task_interface.h"
#include "engine/task_information.h"
#include "gui/app_forms.h"
#include "gui/encoder_test_form.h"
#include "gui/general_dialog.h"
#include "gui/log_tree_view.h"
#include "gui/log_viewer.h"
#include "gui/main_window.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/target_file_choice.h"
#include "gui/task_info_form.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"
#include "gui/html_label.h"
#include "gui/splash_form.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"
#include "program_store_fixture.h"
#include "fake_gui_task.h"
#include "gui/conversion_list_item.h"
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <filesystem>
#include <sys/stat.h>

#include "ffmpeg/encoder_dictionary.h"
#include "gui/settings_styles.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "shown_encoder.h"
#include "render_measure.h"
#include <set>

using namespace orvid;
using namespace orvid::gui;
using namespace orvid::test::render;

namespace {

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

// The items of every combo box, in their drop-down list.
void expect_legible_combo_items(QWidget* form, bool dark) {
    for (QComboBox* combo : form->findChildren<QComboBox*>()) {
        if (!combo->isVisibleTo(form) || combo->count() == 0) continue;
        combo->showPopup();
        QApplication::processEvents();
        QAbstractItemView* view = combo->view();
        // No row highlighted: the list's own colours are drawn.
        view->setCurrentIndex(QModelIndex());
        view->clearSelection();
        const QImage img = view->grab().toImage();
        SCOPED_TRACE(form->objectName().toStdString() + " / " + combo->objectName().toStdString());
        expect_theme_background(img, dark, "the drop-down list");
        for (int i = 0; i < combo->count(); ++i) {
            if (!(combo->model()->flags(combo->model()->index(i, 0)) & Qt::ItemIsEnabled)) continue;
            const QRect r = view->visualRect(combo->model()->index(i, 0)).intersected(view->viewport()->rect());
            if (r.height() < 6) continue;
            SCOPED_TRACE(combo->itemText(i).toStdString());
            EXPECT_GE(text_contrast(img, r.translated(view->viewport()->mapTo(view, QPoint(0, 0))).adjusted(2, 2, -2, -2)),
                      4.5);
        }
        combo->hidePopup();
    }
}

// Every scroll bar the window shows follows the theme as drawn: its track
// dark in the dark theme (not the light grey of the style's own bars), and
// its handle standing out from it. Answers how many were seen.
int expect_themed_scroll_bars(QWidget* form, const QImage& img, bool dark) {
    int seen = 0;
    for (QScrollBar* bar : form->findChildren<QScrollBar*>()) {
        if (!bar->isVisibleTo(form) || bar->visibleRegion().isEmpty() || bar->maximum() <= bar->minimum()) continue;
        ++seen;
        const QRect area = area_in(form, bar);
        SCOPED_TRACE(form->objectName().toStdString() + " / scroll bar of " +
                     (bar->parentWidget() && bar->parentWidget()->parentWidget()
                          ? bar->parentWidget()->parentWidget()->objectName().toStdString()
                          : std::string()));
        // The track is read along the bar's edge, which the handle's margin
        // leaves free: a short range gives a handle longer than the track.
        const QRect track = bar->orientation() == Qt::Horizontal ? QRect(area.left(), area.top(), area.width(), 1)
                                                                 : QRect(area.left(), area.top(), 1, area.height());
        expect_theme_background(img.copy(track), dark, "the scroll bar");
        EXPECT_GE(text_contrast(img, area), 2.0) << "the handle stands out from the track";
    }
    return seen;
}

void expect_legible_menu(QMenu* menu, bool dark) {
    menu->popup(QPoint(10, 10));
    QApplication::processEvents();
    const QImage img = menu->grab().toImage();
    SCOPED_TRACE(menu->objectName().toStdString());
    expect_theme_background(img, dark, "the menu");
    for (QAction* a : menu->actions()) {
        if (!a->isVisible() || !a->isEnabled() || a->isSeparator()) continue;
        SCOPED_TRACE(a->text().toStdString());
        EXPECT_GE(text_contrast(img, menu->actionGeometry(a).adjusted(2, 2, -2, -2)), 4.5);
    }
    menu->hide();
}

// Each window of the program drawn in both themes as the theme switch of the
// program sets it: the background follows the theme, and every label,
// button, row and combo item is legible on it.
class WindowThemes : public test::ProgramStoreTest<bool> {
protected:
    void SetUp() override {
        ProgramStoreTest::SetUp();
        for (const char* key : {"ORVID_GUIDE_URL", "ORVID_FORUM_URL", "ORVID_FACEBOOK_URL", "ORVID_TWITTER_URL",
                                "ORVID_YOUTUBE_URL", "ORVID_INSTAGRAM_URL"})
            ::setenv(key, "https://example.org/", 1);
    }
    // The window through the program's theme switch, shown and drawn.
    QImage themed(EAppForm slot, QWidget* form) {
        app_forms().set(slot, form);
        app_forms().update_skin(GetParam() ? "dark" : "light", &css);
        form->show();
        QApplication::processEvents();
        const QImage img = form->grab().toImage();
        save(img, form->objectName().toStdString() + (GetParam() ? "_dark.png" : "_light.png"));
        return img;
    }
    // Answers how many scroll bars the window shows.
    int check(EAppForm slot, QWidget* form) {
        const QImage img = themed(slot, form);
        expect_theme_background(img, GetParam(), form->objectName().toStdString());
        expect_legible_texts(form, img);
        expect_legible_combo_items(form, GetParam());
        return expect_themed_scroll_bars(form, img, GetParam());
    }
};

TEST_P(WindowThemes, MainWindowAndItsMenus) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(900, 500);
    check(EAppForm::main_window, &form);
    expect_legible_menu(form.PopupHelp(), GetParam());
    expect_legible_menu(form.PopupMenuCommunity(), GetParam());
}

// The Add button's file dialog (Qt's own, over the main window) follows the
// theme: its background is the theme's and its labels ("Look in:", "File
// name:", "Files of type:") are legible on it.
TEST_P(WindowThemes, TheAddButtonsFileDialog) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(900, 500);
    themed(EAppForm::main_window, &form);
    bool seen = false;
    std::function<void()> look = [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) {
            QTimer::singleShot(10, look);
            return;
        }
        QApplication::processEvents();
        const QImage img = d->grab().toImage();
        save(img, std::string("file_dialog_") + (GetParam() ? "dark.png" : "light.png"));
        expect_theme_background(img, GetParam(), "the file dialog");
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
            auto* label = d->findChild<QLabel*>(name);
            if (!label) {
                ADD_FAILURE() << name;
                continue;
            }
            EXPECT_GE(text_contrast(img, area_in(d, label)), 4.5) << label->text().toStdString();
        }
        seen = true;
        d->reject();
    };
    QTimer::singleShot(10, look);
    QStringList files;
    int index = 9;
    EXPECT_FALSE(form.run_open_dialog(files, index));
    EXPECT_TRUE(seen);
}

// Tab walks the main window's controls, the side bar's too, and each one
// shows that it holds the focus: taking it by the keyboard changes the
// pixels around its edge.
TEST_P(WindowThemes, TheMainWindowShowsTheKeyboardFocus) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(900, 500);
    themed(EAppForm::main_window, &form);
    form.DoRepoPrepareFinished(true);  // the controls of a ready engine
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // The chain, as Tab walks it from the start.
    std::vector<QWidget*> chain;
    for (int i = 0; i < 30; ++i) {
        QWidget* at = QApplication::focusWidget();
        QTest::keyClick(at ? at : &form, Qt::Key_Tab);
        QWidget* w = QApplication::focusWidget();
        if (!w || std::find(chain.begin(), chain.end(), w) != chain.end()) break;
        chain.push_back(w);
    }
    std::vector<std::string> names;
    for (QWidget* w : chain) names.push_back(w->objectName().toStdString());
    for (const char* name : {"ButtonSettings", "ButtonHelp", "ButtonTestEncoders", "ButtonAdd", "ButtonSweep"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
            << name << " is not reached by Tab: " << testing::PrintToString(names);
    for (QWidget* w : chain) {
        SCOPED_TRACE(w->objectName().toStdString());
        w->clearFocus();
        QApplication::processEvents();
        const QImage before = w->grab().toImage();
        w->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(w->hasFocus());
        const QImage after = w->grab().toImage();
        ASSERT_EQ(before.size(), after.size());
        int changed = 0;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x) {
                const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
                if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 90)
                    ++changed;
            }
        EXPECT_GE(changed, (w->width() + w->height()) / 2) << "no visible focus";
        if (w->objectName() == "ButtonAdd") save(after, std::string("focus_add_") + (GetParam() ? "dark.png" : "light.png"));
    }
}

// The colour of the text drawn in an area: the pixel that stands out most
// from the area's most frequent colour (the text's core strokes).
QRgb text_colour(const QImage& img, const QRect& area) {
    const QRect r = area.intersected(img.rect());
    std::map<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y) | 0xff000000u];
    QRgb bg = 0, ink = 0;
    int best = 0;
    for (const auto& [c, n] : counts)
        if (n > best) best = n, bg = c;
    double most = 0;
    for (const auto& [c, n] : counts)
        if (contrast(bg, c) > most) most = contrast(bg, c), ink = c;
    return ink;
}

bool near_colour(QRgb a, QColor b) {
    return std::abs(qRed(a) - b.red()) <= 6 && std::abs(qGreen(a) - b.green()) <= 6 && std::abs(qBlue(a) - b.blue()) <= 6;
}

// A task for a conversion row, with its output named name.mp4.
std::shared_ptr<test::FakeGuiTask> row_task(const char* name) {
    auto t = std::make_shared<test::FakeGuiTask>();
    t->id = "0123456789abcdef0123456789abcdef";
    t->settings.init();
    t->settings.final_name = name;
    t->settings.final_ext = ".mp4";
    return t;
}

// A row's profile choice that cannot be taken (MP3 for a video without
// sound) is drawn in the theme's disabled colour in the row's drop-down
// list, the others in its text colour, and says why it cannot be taken.
TEST_P(WindowThemes, ARowsDisabledProfileLooksDisabled) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(1100, 500);
    auto* list = form.findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    auto t = row_task("silent");
    ffmpeg::TFFconv_video_output v;
    v.enabled = true;
    v.video_codec = ffmpeg::evideo_codec::avc;
    v.video_width = 640;
    v.video_height = 360;
    v.video_fps = "25/1";
    t->settings.out_videos = {v};  // and no sound
    t->state = engine::task_ready;
    auto* row = new TVexaItem(t, nullptr);
    row->AddToListbox(list);
    row->DoTaskStateChanged();
    themed(EAppForm::main_window, &form);
    ASSERT_TRUE(row->ensure_speed_settings());
    auto* combo = row->element_as<QComboBox>("CbProfile");
    ASSERT_NE(combo, nullptr);
    const int mp3 = static_cast<int>(settings::econvert_profiles::mp3_audio);
    ASSERT_GT(combo->count(), mp3);
    ASSERT_FALSE(combo->model()->flags(combo->model()->index(mp3, 0)) & Qt::ItemIsEnabled);
    EXPECT_EQ(combo->itemData(mp3, Qt::ToolTipRole).toString().toStdString(), "The source has no sound");
    combo->showPopup();
    QApplication::processEvents();
    QAbstractItemView* view = combo->view();
    view->setCurrentIndex(QModelIndex());
    view->clearSelection();
    const QImage img = view->grab().toImage();
    save(img, std::string("row_profiles_") + (GetParam() ? "dark.png" : "light.png"));
    const QColor disabled = theme_disabled_text_color(GetParam());
    const QColor text = theme_palette(GetParam()).color(QPalette::Text);
    ASSERT_NE(disabled.rgb(), text.rgb());
    for (int i = 0; i < combo->count(); ++i) {
        SCOPED_TRACE(combo->itemText(i).toStdString());
        const QRect r = view->visualRect(combo->model()->index(i, 0)).intersected(view->viewport()->rect());
        ASSERT_GE(r.height(), 6);
        const QRgb ink = text_colour(img, r.translated(view->viewport()->mapTo(view, QPoint(0, 0))).adjusted(2, 2, -2, -2));
        const QColor want = i == mp3 ? disabled : text;
        EXPECT_TRUE(near_colour(ink, want)) << "drawn in " << QColor(ink).name().toStdString() << ", not "
                                            << want.name().toStdString();
    }
    combo->hidePopup();
}

TEST_P(WindowThemes, SettingsWindow) {
    TSettingsForm form(store);
    store->Setsettings_expertise(settings::settingexpertise_expert);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    EXPECT_GE(check(EAppForm::settings, &form), 1) << "the settings list scrolls";
}

// The windows that need nothing but themselves to be drawn.
TEST_P(WindowThemes, ToolWindows) {
    const std::pair<EAppForm, std::function<QWidget*()>> windows[] = {
        {EAppForm::task_infos,
         [] {
             // More rows than the window shows: its list scrolls.
             auto* infos = new TInfosForm;
             for (int i = 0; i < 40; ++i)
                 new QTreeWidgetItem(infos->source_list(), {QStringLiteral("stream %1").arg(i), QStringLiteral("detail")});
             return infos;
         }},
        {EAppForm::about, [] { return new TAboutForm; }},
        {EAppForm::log_viewer, [] { return new TLogViewerForm; }},
        {EAppForm::encoder_test, [] { return new TFrmEncoderTest; }},
        {EAppForm::target_file_choice, [] { return new TFrmTargetFileChoice; }},
    };
    for (const auto& [slot, make] : windows) {
        std::unique_ptr<QWidget> form(make());
        SCOPED_TRACE(form->objectName().toStdString());
        const int bars = check(slot, form.get());
        if (slot == EAppForm::task_infos) {
            EXPECT_GE(bars, 1) << "the stream list scrolls";
        }
        app_forms().set(slot, nullptr);
    }
}

// A task whose source and output are files: the information window gives
// their rows the button that shows them in their folder.
class FileTask : public engine::Iffmpeg_conversion_task, public engine::Iffmpeg_task_information {
public:
    std::string hash() override { return "h"; }
    engine::EconversionTaskState get_state() override { return engine::task_done; }
    void clear(bool) override {}
    void stop_convert() override {}
    std::shared_ptr<engine::ITaskGuiAdapter> gui_adapter() override { return nullptr; }
    void Setgui_adapter(const std::shared_ptr<engine::ITaskGuiAdapter>&) override {}
    std::string display_title() override { return "clip"; }
    std::string final_name() override { return "clip"; }
    std::string final_file() override { return target; }
    bool get_ffmpeg_format_info(engine::Tffmpeg_format_info& f) override {
        f.filename = source;
        f.format_long_name = "Matroska / WebM";
        return true;
    }
    bool get_ffmpeg_streams_info(std::vector<engine::Tffmpeg_stream_info>&) override { return false; }
    bool load_preview_bitmap(std::vector<uint8_t>&) override { return false; }
    bool get_target_info(engine::TTaskTargetInfo&) override { return false; }
    std::string source, target;
};

// A task of two real files in folder, "clip.mkv" and "clip.mp4".
std::shared_ptr<FileTask> file_task(const test::TempDir& folder) {
    auto task = std::make_shared<FileTask>();
    task->source = folder.file("clip.mkv");
    task->target = folder.file("clip.mp4");
    test::write_file(task->source, "source");
    test::write_file(task->target, "output");
    return task;
}

// The file buttons come to the themed window after it is shown (once the
// files were looked for) and take the theme's colours like the list they sit
// on: in the dark theme no black "..." on the dark rows.
TEST_P(WindowThemes, TheTaskInformationFileButtons) {
    const bool dark = GetParam();
    auto task = file_task(dir);
    TInfosForm form;
    app_forms().set(EAppForm::task_infos, &form);
    app_forms().update_skin(dark ? "dark" : "light", &css);
    form.start_conversion_editor(nullptr, task, true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return TInfosForm::file_buttons_shown(form.source_list()) &&
                   TInfosForm::file_buttons_shown(form.target_list());
        },
        10000));
    QApplication::processEvents();
    const QImage img = form.grab().toImage();
    save(img, std::string("task_info_buttons") + (dark ? "_dark.png" : "_light.png"));
    QWidget* button = form.source_list()->itemWidget(form.source_list()->topLevelItem(0), 2);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(&form));
    const QRect area = area_in(&form, button);
    expect_theme_background(img.copy(area), dark, "the file button");
    EXPECT_GE(text_contrast(img, area.adjusted(3, 3, -3, -3)), 4.5) << "its \"...\" reads on it";
    const QPalette p = button->palette();
    EXPECT_EQ(p.color(QPalette::ButtonText), theme_palette(dark).color(QPalette::ButtonText))
        << "the palette a style draws it with is the theme's";
    expect_legible_texts(&form, img);
    // The theme changed while the window shows: the buttons follow.
    app_forms().update_skin(dark ? "light" : "dark", &css);
    QApplication::processEvents();
    const QImage again = form.grab().toImage();
    expect_theme_background(again.copy(area), !dark, "the file button after the switch");
    EXPECT_GE(text_contrast(again, area.adjusted(3, 3, -3, -3)), 4.5);
    app_forms().set(EAppForm::task_infos, nullptr);
}

// The about window's logo reads on the window in the theme in force (the
// contrast asked of graphics, 3), also once the theme changed while the
// window shows, and it stays whole at a larger window scale.
TEST_P(WindowThemes, TheAboutLogoFollowsTheTheme) {
    const bool dark = GetParam();
    TAboutForm form;
    const QImage img = themed(EAppForm::about, &form);
    auto* logo = form.findChild<QLabel*>("PanelLogo");
    ASSERT_NE(logo, nullptr);
    ASSERT_FALSE(logo->pixmap().isNull());
    const QRect area = area_in(&form, logo);
    EXPECT_GE(text_contrast(img, area), 3.0);
    app_forms().update_skin(dark ? "light" : "dark", &css);
    QApplication::processEvents();
    const QImage after = form.grab().toImage();
    save(after, std::string("about_switched_to_") + (dark ? "light.png" : "dark.png"));
    expect_theme_background(after, !dark, "the window after the switch");
    EXPECT_GE(text_contrast(after, area), 3.0) << "after the switch";
    app_forms().update_scale(1.5f);
    QApplication::processEvents();
    EXPECT_EQ(form_scale(&form), 1.5f);
    const QSize drawn = logo->pixmap().deviceIndependentSize().toSize();
    EXPECT_GT(drawn.height(), 100) << "a logo of the scaled window's size";
    EXPECT_LE(drawn.height(), logo->height());
    app_forms().update_scale(1.0f);
}

// The task information window at the scale 1.5: its file buttons, made once
// the files were looked for, take the window's text size, and their column
// is wide enough for them.
TEST_P(WindowThemes, TheTaskInformationFileButtonsFollowTheScale) {
    auto task = file_task(dir);
    TInfosForm form;
    app_forms().set(EAppForm::task_infos, &form);
    app_forms().update_skin(GetParam() ? "dark" : "light", &css);
    const double design = QFontInfo(form.source_list()->font()).pointSizeF();
    app_forms().update_scale(1.5f);
    form.start_conversion_editor(nullptr, task, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return TInfosForm::file_buttons_shown(form.source_list()); }, 10000));
    QApplication::processEvents();
    QTreeWidget* list = form.source_list();
    QWidget* button = list->itemWidget(list->topLevelItem(0), 2);
    ASSERT_NE(button, nullptr);
    EXPECT_NEAR(QFontInfo(button->font()).pointSizeF(), design * 1.5, 0.6);
    EXPECT_GE(list->header()->sectionSize(2), button->sizeHint().width());
    EXPECT_GE(list->header()->sectionSize(2), 44);
    app_forms().update_scale(1.0f);
    QApplication::processEvents();
    EXPECT_NEAR(QFontInfo(button->font()).pointSizeF(), design, 0.6) << "back at 1";
    EXPECT_GE(list->header()->sectionSize(2), button->sizeHint().width());
    app_forms().set(EAppForm::task_infos, nullptr);
}

// A button's tooltip over the main window: drawn in the theme's colours,
// legible, and at the window's scale.
TEST_P(WindowThemes, TooltipsFollowTheThemeAndTheScale) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(900, 500);
    themed(EAppForm::main_window, &form);
    QPushButton* add = form.ButtonAdd();
    // A tooltip takes its font when it is made; a hidden one lingers a moment
    // and would be shown again as it was.
    const auto tip_label = []() -> QWidget* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel")) return w;
        return nullptr;
    };
    const auto shown_tip = [&]() -> QWidget* {
        QToolTip::hideText();
        if (!QTest::qWaitFor([&] { return tip_label() == nullptr; }, 5000)) return nullptr;
        QToolTip::showText(add->mapToGlobal(add->rect().center()), add->toolTip(), add);
        QApplication::processEvents();
        QWidget* w = tip_label();
        return w && w->isVisible() ? w : nullptr;
    };
    QWidget* tip = shown_tip();
    ASSERT_NE(tip, nullptr);
    const double design = QFontInfo(tip->font()).pointSizeF();
    const QSize design_size = tip->size();
    const QImage img = tip->grab().toImage();
    save(img, GetParam() ? "tooltip_dark.png" : "tooltip_light.png");
    expect_theme_background(img, GetParam(), "the tooltip");
    EXPECT_GE(text_contrast(img, img.rect().adjusted(2, 2, -2, -2)), 4.5);
    QToolTip::hideText();

    app_forms().update_scale(1.5f);
    tip = shown_tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_NEAR(QFontInfo(tip->font()).pointSizeF(), design * 1.5, 0.6);
    EXPECT_GT(tip->height(), design_size.height());
    QToolTip::hideText();
    app_forms().update_scale(1.0f);
    tip = shown_tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_NEAR(QFontInfo(tip->font()).pointSizeF(), design, 0.6) << "back at 1";
    QToolTip::hideText();
}

// The coloured words of the settings window's notes ("Note: Directory
// "..." don't exist", "Ok:", "Error:", the engine folder's verdict, an
// encoder's speed) read on every background a note has: the list, and the
// warning and error frames laid over it. Each word is shown alone in the
// note's label, so that what is measured is its ink on its background.
TEST_P(WindowThemes, TheSettingsNotesColouredWordsAreLegible) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    TSettingsForm form(store);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    themed(EAppForm::settings, &form);
    auto* folder = form.editor()->binding_of_setting("target_folder");
    auto* engine = form.editor()->binding_of_setting("bin_folder");
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(engine, nullptr);
    // The check of the folder shown at the start has said its word.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !folder->directory_check_pending(); }, 10000));

    // The notes as the program writes them.
    test::write_file(dir.file("a file"), "x");
    std::vector<std::string> notes;
    for (const std::string& path : {dir.file("missing"), dir.file("a file"), dir.str()})
        notes.push_back(check_rw_directory(path).description);
    const auto engine_note = [&](const std::string& folder_text) {
        auto* edit = qobject_cast<QLineEdit*>(engine->FindStyledControl("edit"));
        EXPECT_NE(edit, nullptr);
        if (!edit) return std::string();
        edit->setText(QString::fromStdString(folder_text));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !engine->directory_check_pending(); }, 10000));
        QApplication::processEvents();
        auto* d = qobject_cast<TCSSLookupHtLabel*>(engine->FindStyledControl("description"));
        return d ? d->HTMLText().toStdString() : std::string();
    };
    std::filesystem::create_directories(dir.file("engine"));
    notes.push_back(engine_note(dir.file("engine")));
    for (const char* program : {"ffmpeg", "ffprobe"}) {
        test::write_file(dir.file(std::string("engine/") + program), "#!/bin/sh\n");
        ::chmod(dir.file(std::string("engine/") + program).c_str(), 0755);
    }
    notes.push_back(engine_note(dir.file("engine")));
    for (float speed : {3.0f, 1.5f, 0.7f, 0.1f})
        notes.push_back(std::string("<a style=\"color:") + encoder_speed_look(speed).colour +
                        "; font-weight: bold;\"> x1.00</a>");

    // Their coloured words.
    std::vector<QString> words;
    static const QRegularExpression span(R"RX(<(a|span) style="[^"]*color:[^"]*"[^>]*>.*?</\1>)RX");
    for (const auto& n : notes) {
        const auto m = span.match(QString::fromStdString(n));
        EXPECT_TRUE(m.hasMatch()) << n;
        if (m.hasMatch()) words.push_back(m.captured(0));
    }
    ASSERT_EQ(words.size(), 9u);

    const bool dark = GetParam();
    auto* label = qobject_cast<TCSSLookupHtLabel*>(folder->FindStyledControl("description"));
    ASSERT_NE(label, nullptr);
    int shot = 0;
    for (const auto state : {settings::acceptstate_ok, settings::acceptstate_warn, settings::acceptstate_error}) {
        for (const QString& word : words) {
            SCOPED_TRACE(word.toStdString() + " in state " + std::to_string(int(state)));
            folder->set_description(word.toStdString());
            QApplication::processEvents();
            folder->show_accept(state);
            form.LBSettings->scrollToItem(folder->edit_item(), QAbstractItemView::PositionAtTop);
            QApplication::processEvents();
            ASSERT_EQ(label->HTMLText(), word);
            ASSERT_TRUE(label->isVisibleTo(&form));
            const QImage img = form.grab().toImage();
            const QRect area = area_in(&form, label).adjusted(1, 1, -1, -1);
            if (shot++ % 9 == 0)
                save(img.copy(area), std::string("settings_note_") + std::to_string(shot) + (dark ? "_dark.png" : "_light.png"));
            EXPECT_GT(text_height(img, area), 4) << "the word is drawn";
            EXPECT_GE(text_contrast(img, area), 4.5);
        }
    }
}

// The log viewer's rows in every kind's colours: the kind's badge and its
// letter, the time, the repeat and the event count read on the row, also on
// the tinted rows of the alerts and on the selected row.
TEST_P(WindowThemes, TheLogViewersColouredTextsAreLegible) {
    TLogViewerForm form;
    form.resize(900, 640);
    themed(EAppForm::log_viewer, &form);
    auto root = log::new_log_root();
    root->set_discard({});  // the debug events too, as a log may hold them
    for (int k = log::LK_DECORATION; k < log::LK_UNDEFINED; ++k) {  // no event is of the undefined kind
        if (k == log::LK_GROUP) continue;
        log::ILogEventPtr e;
        // Texts of their own: a text like the one before repeats that event.
        ASSERT_TRUE(root->AddLog(e, static_cast<log::Tlog_kind>(k), std::string(1, static_cast<char>('a' + k))));
        e->set_repeat(3, 0);
        e->commit();
    }
    auto group = root->new_group("g");
    log::ILogEventPtr inner;
    ASSERT_TRUE(group->AddLog(inner, log::LK_INFO, "inner"));
    inner->commit();
    form.tree()->set_display_root(root);
    TLogTreeModel::process_posted();
    QApplication::processEvents();
    auto* tree = form.tree();
    auto* model = tree->log_model();
    ASSERT_GE(model->rowCount(), log::LK_UNDEFINED);
    tree->setCurrentIndex(model->index(2, 0));  // one row selected
    QApplication::processEvents();
    const QImage img = form.grab().toImage();
    save(img, std::string("log_viewer_kinds") + (GetParam() ? "_dark.png" : "_light.png"));
    const QFontMetrics fm(tree->font());
    int noted_rows = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        SCOPED_TRACE(index.data(TLogTreeModel::StyleRole).toString().toStdString() +
                     (i == 2 ? " (selected)" : ""));
        const QRect row = tree->visualRect(index);
        ASSERT_TRUE(tree->viewport()->rect().contains(row)) << "every row shows";
        const QPoint at = tree->viewport()->mapTo(&form, QPoint(0, 0));
        const QRect when = TLogItemDelegate::when_rect(row, fm);
        const QRect notes(when.right() + 40, row.top() + 2,
                          TLogItemDelegate::copy_button_rect(row).left() - 4 - (when.right() + 40), fm.height());
        const bool noted = !(index.data(TLogTreeModel::RepeatRole).toString() +
                             index.data(TLogTreeModel::CountRole).toString())
                                .isEmpty();
        noted_rows += noted;
        struct Part { const char* what; QRect area; };
        for (const Part& part : {Part{"badge", TLogItemDelegate::badge_rect(row).adjusted(4, 4, -4, -4)},
                                 Part{"time", when}, Part{"repeat or count", notes}}) {
            SCOPED_TRACE(part.what);
            if (part.area == notes && !noted) continue;
            const QRect area = part.area.translated(at);
            EXPECT_GT(text_height(img, area), 0) << "drawn";
            EXPECT_GE(text_contrast(img, area), 4.5);
        }
    }
    EXPECT_EQ(noted_rows, log::LK_UNDEFINED) << "each event its repeat, the group its count";
}

// The encoder test window's rows in every state: the codec and state badges,
// the "slow" and "fast" pills and the texts read on their row, also under the
// red veil of an encoder that is absent from ffmpeg or failed its test.
TEST_P(WindowThemes, TheEncoderTestRowsAreLegible) {
    using ffmpeg::eaudio_codec;
    using ffmpeg::ecodec_test_state;
    using ffmpeg::ehw_flavor;
    using ffmpeg::evideo_codec;
    struct Row {
        const char* name;
        evideo_codec video;
        eaudio_codec audio;
        ecodec_test_state state;
        ffmpeg::ehw_flavor_set flavours;
        float speed;
    };
    const Row rows[] = {
        {"libx264", evideo_codec::avc, eaudio_codec::none, ecodec_test_state::tested_working, {ehw_flavor::software}, 0.5f},
        {"hevc_nvenc", evideo_codec::hevc, eaudio_codec::none, ecodec_test_state::tested_working, {ehw_flavor::hardware}, 4},
        {"av1_qsv", evideo_codec::av1, eaudio_codec::none, ecodec_test_state::tested_working, {ehw_flavor::hybrid}, 2},
        {"libvpx-vp9", evideo_codec::vp9, eaudio_codec::none, ecodec_test_state::testing, {}, 0},
        {"libaom-av1", evideo_codec::av1, eaudio_codec::none, ecodec_test_state::untested, {}, 0},
        {"h264_amf", evideo_codec::avc, eaudio_codec::none, ecodec_test_state::tested_broken, {}, 0},
        {"hevc_amf", evideo_codec::hevc, eaudio_codec::none, ecodec_test_state::unavailable, {}, 0},
        {"libvpx", evideo_codec::vp9, eaudio_codec::none, ecodec_test_state::unavailable, {}, 0},
        {"aac", evideo_codec::none, eaudio_codec::aac, ecodec_test_state::unavailable, {}, 0},
        {"ac3", evideo_codec::none, eaudio_codec::ac3, ecodec_test_state::tested_broken, {}, 0},
        {"libopus", evideo_codec::none, eaudio_codec::opus, ecodec_test_state::tested_working, {ehw_flavor::software}, 4},
        {"libmp3lame", evideo_codec::none, eaudio_codec::mp3, ecodec_test_state::unavailable, {}, 0},
    };
    std::vector<ffmpeg::IffmpegEncoderPtr> list;
    for (const Row& r : rows) {
        auto e = std::make_shared<test::TShownEncoder>("h264", r.name, r.video);
        e->audio = r.audio;
        e->state = r.state;
        e->flavor_set = r.flavours;
        e->speed_value = r.speed;
        e->available = r.state != ecodec_test_state::unavailable;
        list.push_back(e);
    }
    TFrmEncoderTest form;
    form.set_settings(store);
    form.set_catalogue(std::make_shared<ffmpeg::TEncoderDictionary>());
    form.fill_codecs(list);
    form.resize(1000, 980);  // every row shows
    const QImage img = themed(EAppForm::encoder_test, &form);
    expect_legible_texts(&form, img);
    int badges = 0, pills = 0;
    for (const auto& e : list) {
        QWidget* row = form.row_widget(form.row_of(e));
        ASSERT_NE(row, nullptr);
        SCOPED_TRACE(e->codec_name());
        ASSERT_FALSE(row->visibleRegion().isEmpty()) << "the row shows";
        for (const char* name : {"glyphstyle", "HWGlyphStyle"}) {
            auto* badge = row->findChild<QLabel*>(name);
            if (!badge || !badge->isVisibleTo(&form) || badge->pixmap().isNull()) continue;
            SCOPED_TRACE(badge->property("imageName").toString().toStdString());
            ++badges;
            const QRect area = area_in(&form, badge).adjusted(4, 4, -4, -4);
            EXPECT_GT(text_height(img, area), 1) << "the badge's letters are drawn (\"…\" is low)";
            EXPECT_GE(text_contrast(img, area), 4.5);
        }
        for (const char* name : {"AniIndicatorSlow", "AniIndicatorFast"})
            if (auto* pill = row->findChild<QLabel*>(name); pill && pill->isVisibleTo(&form)) ++pills;
    }
    EXPECT_EQ(badges, 2 * int(std::size(rows))) << "a codec and a state badge on every row";
    EXPECT_EQ(pills, 3) << "one slow and two fast encoders, measured with the texts";
}

// The settings window's letter icons: white letters on a colour of the
// setting's own, legible in the window and whatever hue a name gives.
TEST_P(WindowThemes, TheSettingsIconsLettersAreLegible) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    TSettingsForm form(store);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    const QImage img = themed(EAppForm::settings, &form);
    int seen = 0;
    for (TSettingIcon* icon : form.findChildren<TSettingIcon*>()) {
        if (!icon->isVisibleTo(&form) || icon->property("styleLookup").toString().isEmpty()) continue;
        const QRect shown = icon->visibleRegion().boundingRect();
        if (shown.size() != icon->size()) continue;  // scrolled out, in part or whole
        ++seen;
        SCOPED_TRACE(icon->property("styleLookup").toString().toStdString());
        const QRect area = area_in(&form, icon).adjusted(3, 3, -3, -3);
        EXPECT_GT(text_height(img, area), 4) << "the letters are drawn";
        EXPECT_GE(text_contrast(img, area), 4.5);
    }
    EXPECT_GE(seen, 3) << "icons of the settings shown";
    // Names of all the hues, one each.
    std::set<uint> hues;
    for (int i = 0; hues.size() < 360 && i < 100000; ++i) {
        const QString name = QStringLiteral("IconSetting%1").arg(i);
        if (!hues.insert(qHash(name) % 360).second) continue;
        TSettingIcon icon;
        icon.setFont(form.font());
        icon.setProperty("styleLookup", name);
        const QImage shot = icon.grab().toImage();
        const double c = text_contrast(shot, shot.rect().adjusted(3, 3, -3, -3));
        if (c < 4.5) ADD_FAILURE() << name.toStdString() << " (hue " << qHash(name) % 360 << "): " << c;
    }
    EXPECT_EQ(hues.size(), 360u);
}

// The log viewer's bottom line when the report tool cannot start (no tool
// set up, the common case) reads on the progress bar it lies on, empty and
// full, and so does the button beside it.
TEST_P(WindowThemes, TheReportToolLineIsLegible) {
    log::log_startup();
    struct Stop {
        ~Stop() { log::shutdown_log_dispatchers(); }
    } stop;
    log::register_log_dispatcher(log::new_legacy_log_file_dispatcher(dir.file("orvid.log"), "{time} {type}", false));
    TLogViewerForm form;
    form.resize(900, 500);
    themed(EAppForm::log_viewer, &form);
    form.ButtonReportClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.report_button()->isEnabled(); }, 20000));
    QApplication::processEvents();
    ASSERT_EQ(form.progress_label()->text(), "Yuq Report tool can't start. See log for details");
    ASSERT_TRUE(form.progress_label()->isVisibleTo(&form));
    form.progress_bar()->setRange(0, 100);
    for (int value : {0, 100}) {
        SCOPED_TRACE(value);
        form.progress_bar()->setValue(value);
        QApplication::processEvents();
        const QImage img = form.grab().toImage();
        save(img, "report_line_" + std::to_string(value) + (GetParam() ? "_dark.png" : "_light.png"));
        const QRect area = area_in(&form, form.progress_label()).adjusted(1, 1, -1, -1);
        EXPECT_GT(text_height(img, area), 4) << "the line is drawn";
        EXPECT_GE(text_contrast(img, area), 4.5);
        expect_legible_texts(&form, img);
    }
}

// A conversion that failed part way: the row's red veil lies over its
// progress fill, and its detail (why it failed) reads through both, on the
// row's widget and on the painted row alike.
TEST_P(WindowThemes, AFailedRowsDetailIsLegible) {
    const bool dark = GetParam();
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(1100, 500);
    auto* list = form.findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    auto t = row_task("clip");
    t->state = engine::task_convert_failed;
    auto* row = new TVexaItem(t, nullptr);
    row->AddToListbox(list);
    row->DoTaskStateChanged();
    row->SetStyleData("ProgressBarDL.Value", 90.0);
    row->SetStyleData("LabelDetail.Text", QStringLiteral("Conversion failed: Unrecoverable error"));
    themed(EAppForm::main_window, &form);
    ASSERT_TRUE(row->look()[ERowPart::ErrorLayer].visible);
    QWidget* w = row->ensure_widget();
    ASSERT_NE(w, nullptr);
    QApplication::processEvents();
    auto* detail = row->element_as<QLabel>("LabelDetail");
    ASSERT_NE(detail, nullptr);
    ASSERT_TRUE(detail->isVisibleTo(w));
    const QImage widget = w->grab().toImage();
    QImage painted(widget.size(), QImage::Format_ARGB32);
    painted.fill(theme_palette(dark).color(QPalette::Window));
    {
        QPainter p(&painted);
        p.setFont(w->font());
        paint_row(&p, painted.rect(), row->look(), dark, 1.0, 0.5);
    }
    save(widget, std::string("failed_row_widget") + (dark ? "_dark.png" : "_light.png"));
    save(painted, std::string("failed_row_painted") + (dark ? "_dark.png" : "_light.png"));
    const QRect area = QRect(detail->mapTo(w, QPoint(0, 0)), detail->size()).adjusted(1, 1, -1, -1);
    for (const auto& [what, img] : {std::pair<const char*, const QImage&>{"widget", widget}, {"painted", painted}}) {
        SCOPED_TRACE(what);
        EXPECT_GT(text_height(img, area), 4) << "the detail is drawn";
        EXPECT_GE(text_contrast(img, area), 4.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowThemes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });

}  // namespace
