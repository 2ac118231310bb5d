// The sweep of the windows' colours: each window in every state that changes
// its colours (a conversion row failed, stopped, waiting, converting,
// finished; a setting under its warning or error frame; a tooltip with
// coloured words; a hint bubble), in both themes and at the window scales 1,
// 1.5 and 2. Each text and button glyph is measured against what is really
// behind it in the rendered pixels and reads at 4.5:1 or more; disabled
// controls and pictures are left out.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QApplication>
#include <QHelpEvent>
#include <QListWidget>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "engine/conversion_repository.h"
#include "fake_gui_task.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/about_form.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/hint_bubble.h"
#include "gui/html_label.h"
#include "gui/log_tree_view.h"
#include "gui/log_viewer.h"
#include "gui/main_window.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/settings_styles.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "program_store_fixture.h"
#include "render_measure.h"
#include "shown_encoder.h"

using namespace orvid;
using namespace orvid::gui;
using namespace orvid::test::render;

namespace {

namespace eng = orvid::engine;

// The encoder catalogue of the program, its encoders in every state the
// settings show: working at each speed, broken, absent from ffmpeg.
class StatesCatalogue : public ffmpeg::TEncoderDictionary {
public:
    int32_t list_encoders(const std::string& format, std::vector<ffmpeg::IffmpegEncoderPtr>& list) override {
        std::vector<ffmpeg::IffmpegEncoderPtr> real;
        TEncoderDictionary::list_encoders(format, real);
        list.clear();
        for (const auto& e : real) {
            auto shown = std::make_shared<test::TShownEncoder>(e->format_name(), e->codec_name(), e->video_codec());
            const size_t kind = list.size() % 6;
            const float speeds[] = {3.0f, 1.5f, 0.7f, 0.1f, 0, 0};
            shown->state = kind < 4 ? ffmpeg::ecodec_test_state::tested_working : ffmpeg::ecodec_test_state::tested_broken;
            shown->speed_value = speeds[kind];
            shown->available = kind != 5;
            list.push_back(shown);
        }
        return static_cast<int32_t>(list.size());
    }
};

using TLook = std::tuple<bool, float>;

class ColourSweep : public test::ProgramStoreTest<TLook> {
protected:
    bool dark() const { return std::get<0>(GetParam()); }
    float scale() const { return std::get<1>(GetParam()); }
    std::string look_name() const {
        return std::string(dark() ? "dark" : "light") + "_x" + QString::number(scale()).replace('.', '_').toStdString();
    }
    // The window through the program's theme switch and scale, shown.
    void themed(EAppForm slot, QWidget* form) {
        app_forms().set(slot, form);
        app_forms().update_skin(dark() ? "dark" : "light", &css);
        app_forms().update_scale(scale());
        form->show();
        QApplication::processEvents();
    }
};

// Every text and glyph of a conversion row, on the row's widget and on the
// row the list paints in its place, measured at the widget's parts.
void expect_legible_row(TVexaItem* row, bool dark, double scale, const std::string& shot) {
    TVexaItemWidget* w = row->ensure_widget();
    ASSERT_NE(w, nullptr);
    QApplication::processEvents();
    const QImage widget = w->grab().toImage();
    QImage painted(widget.size(), QImage::Format_ARGB32);
    painted.fill(theme_palette(dark).color(QPalette::Window));
    {
        QPainter p(&painted);
        p.setFont(w->font());
        paint_row(&p, painted.rect(), row->look(), dark, scale, 0.5);
    }
    save(widget, "sweep_row_" + shot + "_widget.png");
    save(painted, "sweep_row_" + shot + "_painted.png");
    int measured = 0;
    for (QWidget* part : w->findChildren<QWidget*>()) {
        if (!part->isVisibleTo(w) || !part->isEnabled()) continue;
        QString text;
        QRect area = area_in(w, part);
        if (auto* l = qobject_cast<QLabel*>(part); l && l->pixmap().isNull()) {
            text = l->text();
            area.adjust(1, 1, -1, -1);
        } else if (auto* b = qobject_cast<QAbstractButton*>(part)) {
            text = b->text();
            area.adjust(3, 3, -3, -3);
        } else if (auto* e = qobject_cast<QLineEdit*>(part)) {
            text = e->text();
            area.adjust(3, 3, -3, -3);
        }
        if (text.trimmed().isEmpty() || area.width() < 6 || area.height() < 6) continue;
        SCOPED_TRACE(part->objectName().toStdString() + " \"" + text.left(40).toStdString() + "\"");
        ++measured;
        EXPECT_GE(text_contrast(widget, area), 4.5) << "on the row's widget";
        EXPECT_GE(text_contrast(painted, area), 4.5) << "on the painted row";
    }
    EXPECT_GE(measured, 2) << "the name or the detail, and a button at least";
}

// The rows of each state of a task, as the state view shows them.
TEST_P(ColourSweep, ConversionRowsInEveryState) {
    struct State {
        const char* name;
        eng::EconversionTaskState state;
        ETaskStopReason reason;
        double progress;
    };
    const State states[] = {
        {"ready", eng::task_ready, ETaskStopReason::not_stopped, 0},
        {"analysis_failed", eng::task_probe_failed, ETaskStopReason::not_stopped, 0},
        {"no_media", eng::task_probe_no_media, ETaskStopReason::not_stopped, 0},
        {"waiting", eng::task_convert_queued, ETaskStopReason::not_stopped, 0},
        {"converting", eng::task_converting, ETaskStopReason::not_stopped, 40},
        {"paused", eng::task_convert_paused, ETaskStopReason::not_stopped, 60},
        {"stopped", eng::task_convert_failed, ETaskStopReason::user_request, 70},
        {"failed", eng::task_convert_failed, ETaskStopReason::unrecoverable_error, 90},
        {"finalising", eng::task_finalizing, ETaskStopReason::finished, 100},
        {"finished", eng::task_done, ETaskStopReason::finished, 100},
        {"finalisation_failed", eng::task_finalize_failed, ETaskStopReason::finished, 100},
        {"drive_wait", eng::task_drive_wait, ETaskStopReason::not_stopped, 0},
        {"invalid", eng::task_invalid, ETaskStopReason::not_stopped, 0},
    };
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(1100, 500);
    themed(EAppForm::main_window, &form);
    QListWidget* list = form.LbConvert();
    ASSERT_NE(list, nullptr);
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        auto t = std::make_shared<test::FakeGuiTask>();
        t->id = std::string(32, 'a');
        t->settings.init();
        t->settings.final_name = s.name;
        t->settings.final_ext = ".mp4";
        t->state = s.state;
        t->reason = s.reason;
        t->final_path = dir.file(std::string(s.name) + ".mp4");
        auto* row = new TVexaItem(t, nullptr);
        row->AddToListbox(list);
        row->DoTaskStateChanged();
        if (s.progress > 0) row->SetStyleData("ProgressBarDL.Value", s.progress);
        expect_legible_row(row, dark(), scale(), std::string(s.name) + "_" + look_name());
    }
}

// A conversion stopped early keeps its progress behind the row: however
// narrow, the fill keeps inside the row's rounded left end, the corners
// showing what is behind the row as they do without any progress.
TEST_P(ColourSweep, AnEarlyProgressKeepsInsideTheRowsCorners) {
    Tvexa_mainform form([] { return engine::Iffmpeg_conversion_repoPtr(); });
    form.resize(1100, 500);
    themed(EAppForm::main_window, &form);
    auto t = std::make_shared<test::FakeGuiTask>();
    t->id = std::string(32, 'b');
    t->settings.init();
    t->settings.final_name = "stopped";
    t->settings.final_ext = ".mp4";
    t->state = eng::task_convert_failed;
    t->reason = ETaskStopReason::user_request;
    auto* row = new TVexaItem(t, nullptr);
    row->AddToListbox(form.LbConvert());
    row->DoTaskStateChanged();
    TVexaItemWidget* w = row->ensure_widget();
    ASSERT_NE(w, nullptr);
    const auto shot = [&](double progress) {
        row->SetStyleData("ProgressBarDL.Value", progress);
        QApplication::processEvents();
        return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const QImage bare = shot(0);
    // The corners' pixels that lie outside the row's rounded shape, a pixel
    // of its antialiased edge left aside.
    const double r = std::floor(15 * scale());
    const auto outside = [&](int x, int y) {
        const double dx = r - (x + 0.5), dy = r - (std::min(y, bare.height() - 1 - y) + 0.5);
        return dx > 0 && dy > 0 && std::hypot(dx, dy) > r + 1.5;
    };
    for (const double progress : {1.0, 3.0, 6.0, 50.0}) {
        SCOPED_TRACE(progress);
        const QImage img = shot(progress);
        save(img, "sweep_early_progress_" + look_name() + "_" + std::to_string(int(progress)) + ".png");
        int corner = 0, spilled = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < r; ++x)
                if (outside(x, y)) {
                    ++corner;
                    if (img.pixel(x, y) != bare.pixel(x, y)) ++spilled;
                }
        ASSERT_GT(corner, 8) << "the corners are looked at";
        EXPECT_EQ(spilled, 0) << "of " << corner << " pixels outside the row's corners";
        // The progress shows inside the row.
        const QPoint inside(std::max(1, int(std::lround(img.width() * progress / 200))), img.height() / 2);
        EXPECT_NE(img.pixel(inside), bare.pixel(inside)) << "the fill at " << inside.x();
    }
}

// A setting under its warning frame (a folder that does not exist) and
// under its error frame (a folder that is a file): its letter icon, its
// title, its value and its note read through the frame.
TEST_P(ColourSweep, ASettingUnderItsAcceptFrame) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    TSettingsForm form(store);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    themed(EAppForm::settings, &form);
    auto* folder = form.editor()->binding_of_setting("target_folder");
    ASSERT_NE(folder, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !folder->directory_check_pending(); }, 10000));
    test::write_file(dir.file("a file"), "x");
    const std::pair<std::string, settings::EAppSettingAcceptState> cases[] = {
        {dir.file("missing"), settings::acceptstate_warn}, {dir.file("a file"), settings::acceptstate_error}};
    for (const auto& [path, state] : cases) {
        SCOPED_TRACE(path);
        auto* edit = qobject_cast<QLineEdit*>(folder->FindStyledControl("edit"));
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::fromStdString(path));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !folder->directory_check_pending(); }, 10000));
        QApplication::processEvents();
        ASSERT_EQ(folder->adapter()->accept(), state);
        QWidget* frame = folder->FindStyledControl("ErrorFrame");
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(frame->isVisibleTo(&form));
        form.LBSettings->scrollToItem(folder->edit_item(), QAbstractItemView::PositionAtTop);
        QApplication::processEvents();
        const QImage img = form.grab().toImage();
        QWidget* item = folder->edit_widget();
        ASSERT_NE(item, nullptr);
        save(img.copy(area_in(&form, item)),
             std::string("sweep_setting_") + (state == settings::acceptstate_warn ? "warn_" : "error_") + look_name() + ".png");
        EXPECT_GE(expect_legible_texts(item, img.copy(area_in(&form, item))), 2) << "the title and the value at least";
        // The window's line that counts the settings to check, on its own tint.
        QWidget* problem = form.findChild<QWidget*>("LayoutProblem");
        ASSERT_TRUE(problem->isVisibleTo(&form));
        EXPECT_GE(expect_legible_texts(problem, img.copy(area_in(&form, problem))), 1);
        auto* icon = item->findChild<TSettingIcon*>();
        ASSERT_NE(icon, nullptr);
        const QRect area = area_in(&form, icon).adjusted(3, 3, -3, -3);
        EXPECT_GT(text_height(img, area), 4) << "the letters are drawn";
        EXPECT_GE(text_contrast(img, area), 4.5) << "the letter icon";
    }
}

// The tooltip the program shows for a widget's or an item's help event.
QWidget* shown_tip(QWidget* receiver, const QPoint& at) {
    QHelpEvent help(QEvent::ToolTip, at, receiver->mapToGlobal(at));
    QApplication::sendEvent(receiver, &help);
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) return w;
    return nullptr;
}

// A tooltip's letters and its coloured words read on the tooltip's own
// background.
void expect_legible_tip(QWidget* tip, const std::string& shot) {
    ASSERT_NE(tip, nullptr) << "the tooltip shows";
    const QImage img = tip->grab().toImage();
    save(img, shot);
    const QRect inside = img.rect().adjusted(2, 2, -2, -2);
    EXPECT_GE(text_contrast(img, inside), 4.5);
    QRgb ink = 0;
    const double coloured = coloured_ink_contrast(img, inside, &ink);
    EXPECT_GT(coloured, 0) << "its coloured words are drawn in a colour";
    EXPECT_GE(coloured, 4.5) << "coloured words in " << QColor(ink).name().toStdString();
}

// The tooltips of the settings window that carry coloured words: the
// encoders of each list (their speed, or that they cannot work), on their
// rows and in the drop-down lists.
TEST_P(ColourSweep, TooltipsWithColouredWords) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    TSettingsForm form(store);
    auto catalogue = std::make_shared<StatesCatalogue>();
    catalogue->init();
    form.set_encoder_catalogue(catalogue);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    themed(EAppForm::settings, &form);
    std::set<QString> seen;
    int shots = 0;
    const auto coloured = [](const QString& tip) { return tip.contains(QLatin1String("color:"), Qt::CaseInsensitive); };
    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (coloured(w->toolTip()) && seen.insert(w->toolTip()).second) {
            SCOPED_TRACE(w->toolTip().toStdString());
            expect_legible_tip(shown_tip(w, w->rect().center()), "sweep_tip_" + std::to_string(shots++ % 6) + "_" +
                                                                     look_name() + ".png");
        }
        auto* view = qobject_cast<QAbstractItemView*>(w);
        if (!view || !view->model()) continue;
        for (int r = 0; r < view->model()->rowCount(); ++r) {
            const QModelIndex index = view->model()->index(r, 0, view->rootIndex());
            const QString tip = index.data(Qt::ToolTipRole).toString();
            if (!coloured(tip) || !seen.insert(tip).second) continue;
            SCOPED_TRACE(tip.toStdString());
            view->scrollTo(index);
            expect_legible_tip(shown_tip(view->viewport(), view->visualRect(index).center()),
                               "sweep_tip_item_" + look_name() + ".png");
        }
    }
    EXPECT_GE(seen.size(), 30u) << "the encoders' tooltips at least";
}

// The hint bubble over a window.
TEST_P(ColourSweep, HintBubbles) {
    TSettingsForm form(store);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    themed(EAppForm::settings, &form);
    THintBubble* bubble = form.bubble();
    ASSERT_NE(bubble, nullptr);
    bubble->ShowBubble("3 settings need your attention", form.EditSearch, 0, 0);
    QApplication::processEvents();
    ASSERT_TRUE(bubble->isVisible());
    const QImage img = bubble->grab().toImage();
    save(img, "sweep_bubble_" + look_name() + ".png");
    EXPECT_GE(expect_legible_texts(bubble, img), 1);
}

// The shapes drawn in a row from one of its sides, in the order met: each
// one's width (from a column holding ink to the last before one holding
// none) and the height of its ink, ink being what stands out from the row's
// background.
std::vector<QSize> shapes_from(const QImage& img, const QRect& row, bool from_left, size_t count) {
    const QRgb bg = most_frequent(colour_counts(img, row));
    const auto ink = [&](int x, int y) { return contrast(bg, img.pixel(x, y) | 0xff000000u) > 1.5; };
    std::vector<QSize> shapes;
    int first = -1, last = -1;
    for (int i = 0; i <= row.width() && shapes.size() < count; ++i) {
        const int x = from_left ? row.left() + i : row.right() - i;
        bool any = false;
        for (int y = row.top(); y <= row.bottom() && i < row.width() && !any; ++y) any = ink(x, y);
        if (any) {
            if (first < 0) first = x;
            last = x;
            continue;
        }
        if (first < 0) continue;
        int top = row.bottom() + 1, bottom = row.top() - 1;
        for (int cx = std::min(first, last); cx <= std::max(first, last); ++cx)
            for (int y = row.top(); y <= row.bottom(); ++y)
                if (ink(cx, y)) top = std::min(top, y), bottom = std::max(bottom, y);
        shapes.emplace_back(std::abs(last - first) + 1, bottom - top + 1);
        first = last = -1;
    }
    return shapes;
}

// The log viewer's icons grow with the window as its texts do: the report
// button's icon (the part of the button that goes with the icon) and the
// shapes of a row, its kind's badge and its open and copy buttons.
TEST_P(ColourSweep, TheLogViewersIconsFollowTheScale) {
    TLogViewerForm form;
    form.resize(900, 500);
    themed(EAppForm::log_viewer, &form);
    auto root = log::new_log_root();
    log::ILogEventPtr e;
    ASSERT_TRUE(root->AddLog(e, log::LK_INFO, "an event"));
    e->set_file_uri("/tmp/some.file");  // the open button too
    e->commit();
    form.tree()->set_display_root(root);
    QPushButton* report = form.report_button();
    struct Icons {
        QSize report, badge, copy, open;
    };
    const auto measure = [&](float factor) {
        app_forms().update_scale(factor);
        TLogTreeModel::process_posted();
        QApplication::processEvents();
        Icons m;
        const QImage with = report->grab().toImage();
        const QIcon icon = report->icon();
        report->setIcon(QIcon());
        const QImage without = report->grab().toImage();
        report->setIcon(icon);
        QRect drawn;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != without.pixel(x, y)) drawn |= QRect(x, y, 1, 1);
        m.report = drawn.size();
        auto* tree = form.tree();
        // The event's row, below the log's own first event.
        const QRect row = tree->visualRect(tree->log_model()->index(tree->log_model()->rowCount() - 1, 0));
        const QImage img = tree->viewport()->grab().toImage();
        save(img, "sweep_log_row_" + look_name() + "_at_" + std::to_string(int(factor * 10)) + ".png");
        const std::vector<QSize> left = shapes_from(img, row, true, 1), right = shapes_from(img, row, false, 2);
        if (left.size() == 1) m.badge = left[0];
        if (right.size() == 2) m.copy = right[0], m.open = right[1];
        return m;
    };
    const Icons design = measure(1.0f);
    for (const QSize& s : {design.report, design.badge, design.copy, design.open})
        EXPECT_TRUE(s.width() >= 8 && s.height() >= 8) << s.width() << "x" << s.height() << ": drawn at factor 1";
    const Icons scaled = measure(scale());
    struct Part {
        const char* what;
        QSize at1, now;
    };
    for (const Part& p : {Part{"report icon", design.report, scaled.report}, Part{"badge", design.badge, scaled.badge},
                          Part{"copy button", design.copy, scaled.copy}, Part{"open button", design.open, scaled.open}}) {
        SCOPED_TRACE(p.what);
        EXPECT_GE(p.now.width(), std::floor(p.at1.width() * scale() * 0.85)) << p.now.width() << " from " << p.at1.width();
        EXPECT_GE(p.now.height(), std::floor(p.at1.height() * scale() * 0.85))
            << p.now.height() << " from " << p.at1.height();
        EXPECT_LE(p.now.height(), std::ceil(p.at1.height() * scale() * 1.15) + 1) << "no larger than the scale";
    }
    app_forms().set(EAppForm::log_viewer, nullptr);
}

// The gaps and margins of every layout of a window, by layout, as in force.
struct TLayoutGaps {
    QPointer<QLayout> alive;
    std::string name;
    int across = 0, down = 0;
    QMargins margins;
};
std::map<const QLayout*, TLayoutGaps> layout_gaps(QWidget* form) {
    std::map<const QLayout*, TLayoutGaps> out;
    for (QLayout* l : form->findChildren<QLayout*>()) {
        // The form's own, not those of its drop-down lists and menus.
        if (!l->parentWidget() || l->parentWidget()->window() != form) continue;
        TLayoutGaps g;
        g.alive = l;
        g.name = std::string(l->metaObject()->className()) + " of " + l->parentWidget()->metaObject()->className() +
                 " " + l->parentWidget()->objectName().toStdString();
        if (auto* grid = qobject_cast<QGridLayout*>(l))
            g.across = grid->horizontalSpacing(), g.down = grid->verticalSpacing();
        else
            g.across = g.down = l->spacing();
        g.margins = l->contentsMargins();
        out.emplace(l, g);
    }
    return out;
}

// What a drawn part puts on its background in an area: the box of its
// pixels that stand out, and its ink, each pixel counted by how far its
// luminance departs from the background's.
struct TInk {
    QSize box;
    double mass = 0;
};
TInk ink(const QImage& img, const QRect& area) {
    const QRect r = area.intersected(img.rect());
    const QRgb bg = most_frequent(colour_counts(img, r));
    TInk out;
    QRect box;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = img.pixel(x, y) | 0xff000000u;
            out.mass += std::abs(luminance(c) - luminance(bg));
            if (contrast(bg, c) > 1.5) box |= QRect(x, y, 1, 1);
        }
    out.box = box.size();
    return out;
}

// A named control of a setting's editor row.
QWidget* editor_control(TSettingsForm& form, const char* setting, const char* control) {
    TSettingEditorBinding* b = form.editor() ? form.editor()->binding_of_setting(setting) : nullptr;
    return b ? b->FindStyledControl(control) : nullptr;
}

// Whether a length measured at a factor is the design length at that factor:
// a pixel of rounding, and a tenth of it for the drawing's own.
bool follows(int at1, int now, double factor) {
    return std::abs(now - at1 * factor) <= 1 + 0.1 * at1 * factor;
}

// Every gap of every window and the parts the style draws at a size of its
// own follow the window's factor, once: the gaps and margins of each layout
// (a nested layout's too, which answers its parent's spacing), the gap
// between + and ✔✔, the task list's rows, apart and below +, the log
// viewer's expand arrows and its check box, the arrows of a number box and
// of a choice list, a choice list's icons (the language's flags) and the
// about window's copy icons as they are drawn.
TEST_P(ColourSweep, EveryGapAndStyledPartFollowsTheScaleOnce) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    Tvexa_mainform main_window([] { return engine::Iffmpeg_conversion_repoPtr(); });
    main_window.resize(1100, 500);
    TSettingsForm settings_form(store);
    ASSERT_TRUE(settings_form.prepare_editing(nullptr));
    TLogViewerForm log_viewer;
    log_viewer.resize(900, 500);
    TAboutForm about;
    std::vector<std::pair<EAppForm, QWidget*>> windows = {{EAppForm::main_window, &main_window},
                                                          {EAppForm::settings, &settings_form},
                                                          {EAppForm::log_viewer, &log_viewer},
                                                          {EAppForm::about, &about}};
    for (auto& [slot, form] : windows) {
        app_forms().set(slot, form);
        form->show();
    }
    app_forms().update_skin(dark() ? "dark" : "light", &css);
    // A group of the log, its expand arrow beside its title.
    auto root = log::new_log_root();
    root->set_header("");
    auto group = root->new_group("a group");
    group->set_header("");
    log::ILogEventPtr e;
    ASSERT_TRUE(group->AddLog(e, log::LK_INFO, "an event in it"));
    e->commit();
    log_viewer.tree()->set_display_root(root);
    // Two rows in the task list, shown as once the engine is ready.
    QListWidget* list = main_window.LbConvert();
    for (const char* name : {"first", "second"}) {
        auto t = std::make_shared<test::FakeGuiTask>();
        t->id = std::string(32, 'a');
        t->settings.init();
        t->settings.final_name = name;
        t->settings.final_ext = ".mp4";
        t->state = eng::task_ready;
        t->final_path = dir.file(std::string(name) + ".mp4");
        (new TVexaItem(t, nullptr))->AddToListbox(list);
    }
    list->show();
    struct TParts {
        std::map<QWidget*, std::map<const QLayout*, TLayoutGaps>> gaps;
        int add_to_sweep = 0, row_to_row = 0, add_to_row = 0;
        TInk arrow, check_box, spin_arrow, combo_arrow, copy;
        QSize combo_icon;
    };
    auto* spin = qobject_cast<QAbstractSpinBox*>(editor_control(settings_form, "gui_scale", "spinbox"));
    auto* lang = qobject_cast<QComboBox*>(editor_control(settings_form, "lang_langid", "choice"));
    ASSERT_TRUE(spin && lang);
    // The windows as they are made (at their design sizes), then at the
    // factor, which they take first as the program's windows do.
    const auto measure = [&](float factor) {
        if (factor != 1.0f) app_forms().update_scale(factor);
        TLogTreeModel::process_posted();
        for (auto& [slot, form] : windows) form->layout()->activate();
        QApplication::processEvents();
        TParts m;
        const std::string at = look_name() + "_at_" + std::to_string(int(factor * 10)) + ".png";
        for (auto& [slot, form] : windows) m.gaps[form] = layout_gaps(form);
        m.add_to_sweep = main_window.ButtonSweep()->x() - main_window.ButtonAdd()->geometry().right() - 1;
        const QRect first = list->visualItemRect(list->item(0)), second = list->visualItemRect(list->item(1));
        m.row_to_row = second.top() - first.bottom() - 1;
        QPushButton* add = main_window.ButtonAdd();
        m.add_to_row = list->viewport()->mapTo(&main_window, first.topLeft()).y() -
                       add->mapTo(&main_window, QPoint(0, add->height())).y();
        // The group's arrow, left of its title in the branches' column.
        auto* tree = log_viewer.tree();
        const QImage rows = tree->viewport()->grab().toImage();
        save(rows, "sweep_scaled_parts_tree_" + at);
        const QRect group_row = tree->visualRect(tree->log_model()->index(tree->log_model()->rowCount() - 1, 0));
        m.arrow = ink(rows, QRect(0, group_row.top(), group_row.left(), group_row.height()));
        // The check box's box, in the rectangle the style gives it.
        QCheckBox* english = log_viewer.english_check();
        QStyleOptionButton bo;
        bo.initFrom(english);
        const QImage check = english->grab().toImage();
        save(check, "sweep_scaled_parts_check_" + at);
        m.check_box = ink(check, english->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &bo, english));
        // The number box's up arrow, inside its button.
        QStyleOptionSpinBox so;
        so.initFrom(spin);
        so.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
        so.frame = true;
        so.buttonSymbols = spin->buttonSymbols();
        const QRect up = spin->style()->subControlRect(QStyle::CC_SpinBox, &so, QStyle::SC_SpinBoxUp, spin);
        const QImage spin_img = spin->grab().toImage();
        save(spin_img, "sweep_scaled_parts_spin_" + at);
        m.spin_arrow = ink(spin_img, up.adjusted(2, 2, -2, -2));
        // The choice list's arrow, inside its drop-down's frame.
        QStyleOptionComboBox co;
        co.initFrom(lang);
        co.subControls = QStyle::SC_All;
        const QRect drop = lang->style()->subControlRect(QStyle::CC_ComboBox, &co, QStyle::SC_ComboBoxArrow, lang);
        const QImage combo_img = lang->grab().toImage();
        save(combo_img, "sweep_scaled_parts_choice_" + at);
        m.combo_arrow = ink(combo_img, drop.adjusted(3, 3, -3, -3));
        m.combo_icon = lang->iconSize();
        for (QToolButton* b : about.findChildren<QToolButton*>())
            if (b->objectName() == "copy_0") {
                // On the list it lies on: the button itself has no background.
                const QImage copy = b->parentWidget()->grab(b->geometry()).toImage();
                save(copy, "sweep_scaled_parts_copy_" + at);
                m.copy = ink(copy, copy.rect());
            }
        return m;
    };
    const TParts design = measure(1.0f);
    const TParts now = measure(scale());
    for (auto& [slot, form] : windows) {
        SCOPED_TRACE(form->objectName().toStdString());
        int compared = 0;
        const auto& at_now = now.gaps.at(form);
        for (const auto& [layout, g] : design.gaps.at(form)) {
            const auto it = at_now.find(layout);
            if (!g.alive || it == at_now.end()) continue;
            SCOPED_TRACE(g.name);
            ++compared;
            const TLayoutGaps& n = it->second;
            EXPECT_TRUE(follows(g.across, n.across, scale())) << "spacing " << g.across << " became " << n.across;
            EXPECT_TRUE(follows(g.down, n.down, scale())) << "spacing " << g.down << " became " << n.down;
            for (auto [was, is] : {std::pair{g.margins.left(), n.margins.left()}, std::pair{g.margins.top(), n.margins.top()},
                                   std::pair{g.margins.right(), n.margins.right()},
                                   std::pair{g.margins.bottom(), n.margins.bottom()}})
                EXPECT_TRUE(follows(was, is, scale())) << "margin " << was << " became " << is;
        }
        EXPECT_GE(compared, 5) << "the window's layouts are looked at";
    }
    EXPECT_EQ(design.add_to_sweep, 6);
    EXPECT_TRUE(follows(design.add_to_sweep, now.add_to_sweep, scale()))
        << "+ and ✔✔ " << now.add_to_sweep << " apart, " << design.add_to_sweep << " at factor 1";
    // Gaps of a few pixels, each made of two (a layout's and the list's),
    // within a pixel of rounding.
    EXPECT_EQ(design.row_to_row, 4);
    EXPECT_EQ(design.add_to_row, 8);
    for (const auto& [what, at1, at] : {std::tuple{"row to row", design.row_to_row, now.row_to_row},
                                        std::tuple{"+ to the first row", design.add_to_row, now.add_to_row}})
        EXPECT_LE(std::abs(at - at1 * scale()), 1.0) << what << " " << at << " from " << at1;
    // A drawn part grows on both sides by the factor: its ink (its pixels'
    // departure from the background, antialiased edges counted by how far
    // they depart) by the factor's square.
    struct Part {
        const char* what;
        TInk at1, now;
    };
    for (const Part& p : {Part{"expand arrow", design.arrow, now.arrow}, Part{"check box", design.check_box, now.check_box},
                          Part{"number box arrow", design.spin_arrow, now.spin_arrow},
                          Part{"choice list arrow", design.combo_arrow, now.combo_arrow}}) {
        SCOPED_TRACE(p.what);
        ASSERT_GE(std::min(p.at1.box.width(), p.at1.box.height()), 3)
            << p.at1.box.width() << "x" << p.at1.box.height() << " at factor 1";
        const double grown = std::sqrt(p.now.mass / p.at1.mass);
        EXPECT_NEAR(grown, scale(), 0.15 * scale())
            << p.now.box.width() << "x" << p.now.box.height() << " from " << p.at1.box.width() << "x" << p.at1.box.height();
    }
    // The copy picture is drawn in the room its button has, whose frame
    // keeps a few pixels: its ink's box follows, as the log viewer's icons.
    ASSERT_GE(std::min(design.copy.box.width(), design.copy.box.height()), 8);
    for (const auto& [at1, at] : {std::pair{design.copy.box.width(), now.copy.box.width()},
                                  std::pair{design.copy.box.height(), now.copy.box.height()}}) {
        EXPECT_GE(at, std::floor(at1 * scale() * 0.85)) << "the about window's copy picture " << at << " from " << at1;
        EXPECT_LE(at, std::ceil(at1 * scale() * 1.15) + 1) << "the about window's copy picture " << at << " from " << at1;
    }
    EXPECT_GT(design.combo_icon.width(), 0);
    EXPECT_TRUE(follows(design.combo_icon.width(), now.combo_icon.width(), scale()) &&
                follows(design.combo_icon.height(), now.combo_icon.height(), scale()))
        << "the choice list's icons " << now.combo_icon.width() << " from " << design.combo_icon.width();
    for (auto& [slot, form] : windows) app_forms().set(slot, nullptr);
}

// A check box's box as the window draws it: the colour around the box, its
// inside, and the contrast of its edge with what is around it and of its
// tick with its inside (each the best of its pixels: the strokes' cores).
struct TCheckLook {
    QRgb around = 0, inside = 0;
    double edge = 0, tick = 0;
    QSize box;
};
TCheckLook check_look(QWidget* form, QCheckBox* box, const std::string& shot) {
    QStyleOptionButton o;
    o.initFrom(box);
    const QRect r =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &o, box).translated(box->mapTo(form, QPoint()));
    const auto drawn = [&](bool checked) {
        box->setChecked(checked);
        QApplication::processEvents();
        const QImage img = form->grab().toImage();
        save(img.copy(r.adjusted(-8, -8, 8, 8)), shot + (checked ? "_checked.png" : "_unchecked.png"));
        return img;
    };
    const bool was = box->isChecked();
    const QImage off = drawn(false), on = drawn(true);
    box->setChecked(was);
    TCheckLook look;
    look.box = r.size();
    // Around: a ring two pixels outside the box.
    std::map<QRgb, int> ring;
    for (int x = r.left() - 2; x <= r.right() + 2; ++x)
        for (int y : {r.top() - 2, r.bottom() + 2}) ++ring[off.pixel(x, y) | 0xff000000u];
    for (int y = r.top() - 2; y <= r.bottom() + 2; ++y)
        for (int x : {r.left() - 2, r.right() + 2}) ++ring[off.pixel(x, y) | 0xff000000u];
    look.around = most_frequent(ring);
    // The edge: the outer quarter of the box; the inside: the rest of it.
    const int band = std::max(2, r.width() / 4);
    const QRect inner = r.adjusted(band, band, -band, -band);
    look.inside = most_frequent(colour_counts(off, inner));
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = off.pixel(x, y) | 0xff000000u;
            if (!inner.contains(x, y)) look.edge = std::max(look.edge, contrast(c, look.around));
        }
    for (const auto& [c, n] : colour_counts(on, inner)) look.tick = std::max(look.tick, contrast(c, look.inside));
    return look;
}

// The check boxes of the windows (the log viewer's "Display in English" on
// the window, a setting's on its row) take the theme's colours at every
// factor: the box's inside is dark in the dark theme, light in the light
// one, its edge stands out from what is around it and its tick from its
// inside at 3:1 or more, as a control's parts must.
TEST_P(ColourSweep, CheckBoxesFollowTheTheme) {
    store->Setsettings_expertise(settings::settingexpertise_expert);
    TLogViewerForm log_viewer;
    log_viewer.resize(900, 500);
    // The sweep's screen (800 pixels wide) holds the log viewer's top row at
    // 2 only with its buttons under the box: the box is measured on the
    // window beside them.
    for (const char* name : {"ButtonReport", "ButtonHighlightError"}) log_viewer.findChild<QWidget*>(name)->hide();
    themed(EAppForm::log_viewer, &log_viewer);
    TSettingsForm settings_form(store);
    ASSERT_TRUE(settings_form.prepare_editing(nullptr));
    themed(EAppForm::settings, &settings_form);
    auto* setting = qobject_cast<QCheckBox*>(editor_control(settings_form, "allow_gpl", "checkbox"));
    ASSERT_NE(setting, nullptr);
    QListWidget* rows = settings_form.LBSettings;
    for (int i = 0; i < rows->count(); ++i)
        if (QWidget* w = rows->itemWidget(rows->item(i)); w && w->isAncestorOf(setting)) rows->scrollToItem(rows->item(i));
    QApplication::processEvents();
    const std::pair<QWidget*, QCheckBox*> boxes[] = {{&log_viewer, log_viewer.english_check()}, {&settings_form, setting}};
    for (const auto& [form, box] : boxes) {
        SCOPED_TRACE(box->objectName().toStdString());
        ASSERT_TRUE(box->isVisible());
        const TCheckLook look = check_look(form, box, "sweep_check_" + box->objectName().toStdString() + "_" + look_name());
        const double inside = luminance(look.inside);
        if (dark()) {
            EXPECT_LT(inside, 0.2) << "a light box " << QColor(look.inside).name().toStdString() << " in the dark theme";
        } else {
            EXPECT_GT(inside, 0.5) << "a dark box " << QColor(look.inside).name().toStdString() << " in the light theme";
        }
        EXPECT_GE(look.edge, 3.0) << "the edge on " << QColor(look.around).name().toStdString();
        EXPECT_GE(look.tick, 3.0) << "the tick on " << QColor(look.inside).name().toStdString();
        EXPECT_GE(look.box.width(), std::lround(12 * scale())) << "the box follows the factor";
    }
    app_forms().set(EAppForm::settings, nullptr);
    app_forms().set(EAppForm::log_viewer, nullptr);
}

// The rule of the tooltips' inline colours: each colour keeps its hue and
// reads at 4.5:1 or more on the background; the rest of the text, other
// properties and a background colour stay as written.
TEST(TooltipColours, InlineColoursKeepTheirHueAndRead) {
    struct Case {
        const char* colour;
        const char* background;
    };
    const Case cases[] = {
        {"#eb7d34", "#ffffff"}, {"#109417", "#ffffff"}, {"#eb3434", "#ffffff"}, {"#1c37d4", "#14171b"},
        {"#eb3434", "#14171b"}, {"MediumBlue", "#14171b"}, {"#1c37d4", "#ffffff"},
    };
    static const QRegularExpression written(R"RX(style="background-color:#abcdef; color:([^;]*); font-weight: bold;")RX");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.colour) + " on " + c.background);
        const QString html = QStringLiteral("Speed:<a style=\"background-color:#abcdef; color:%1; font-weight: "
                                            "bold;\"> x1.00</a> of <b>libx264</b>")
                                 .arg(QLatin1String(c.colour));
        const QString out = rich_text_legible_on(html, QColor(c.background));
        const auto m = written.match(out);
        ASSERT_TRUE(m.hasMatch()) << out.toStdString();
        EXPECT_TRUE(out.startsWith("Speed:<a ") && out.endsWith("> x1.00</a> of <b>libx264</b>")) << out.toStdString();
        const QColor was(QString::fromLatin1(c.colour)), now(m.captured(1));
        ASSERT_TRUE(now.isValid());
        EXPECT_GE(color_contrast(now, QColor(c.background)), 4.5);
        EXPECT_NEAR(now.hslHue(), was.hslHue(), 3) << now.name().toStdString();
        if (color_contrast(was, QColor(c.background)) >= 4.8) {
            EXPECT_EQ(now.rgb(), was.rgb()) << "left as it is";
        }
    }
    EXPECT_EQ(rich_text_legible_on("plain <b>text</b>", Qt::white), "plain <b>text</b>");
}

INSTANTIATE_TEST_SUITE_P(Looks, ColourSweep,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(1.0f, 1.5f, 2.0f)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "dark" : "light") + "_x" +
                                    QString::number(std::get<1>(info.param) * 10).toStdString();
                         });

}  // namespace
