// The task information window through the program as main wires it, at the
// user's window scales 1 and 1.5 (the settings file's value, read at
// start-up), offscreen, in private XDG folders, with Debian's ffmpeg: the
// Source and Target tabs space their rows alike, and the target's codec
// lines are there whole. With ORVID_SCREENSHOT_DIR set the window's tabs are
// kept there as pictures.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdlib>
#include <string>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/task_info_form.h"
#include "gui/window_scale.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

TEST(TaskInfoScaleScenario, BothTabsSpaceTheirRowsAlikeAndShowWholeLinesAtEachScale) {
    for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        orvid::test::InProcessHome home;
        const std::string clip = home.media("clip.mkv");
        eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-f", "lavfi", "-i",
                         "sine=d=1", "-c:v", "mpeg4", "-c:a", "mp2", clip});
        orvid::test::InProcessProgram program("{2D7B9F40-58C1-4E3A-A6D2-91F0B4C7E318}");
        program.launch();
        // The user's window scale, as the settings file holds it.
        settings::TOrvidSettings snap;
        ASSERT_TRUE(settings::get_settings_snapshot(snap));
        settings::get_app_settings()->commit_value("gui_scale", base::TValue::from(scale));
        ASSERT_EQ(settings::get_app_settings()->setting_double_value("gui_scale", 0), scale);
        ASSERT_TRUE(program.open());
        ASSERT_TRUE(wait_gui([&] { return program.main_form->ready(); }, 600));
        if (QWidget* tests = app_forms().get(EAppForm::encoder_test)) tests->close();
        program.repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(program.main_form->repo());
        ASSERT_TRUE(program.repo);
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {clip}));
        program.main_form->wait_workers();
        eng::Iffmpeg_conversion_taskPtr t;
        ASSERT_TRUE(wait_gui([&] { return (t = program.task_of(clip)) != nullptr; }, 60));
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(t) && t->get_state() == eng::task_ready; }, 120));
        orvid::test::row_of(t)->ShowTaskInformation();
        auto* form = qobject_cast<TInfosForm*>(app_forms().get(EAppForm::task_infos));
        ASSERT_TRUE(form);
        ASSERT_TRUE(wait_gui([&] { return form->isVisible(); }, 10));
        EXPECT_FLOAT_EQ(form_scale(form), static_cast<float>(scale));
        ASSERT_TRUE(wait_gui(
            [&] {
                return TInfosForm::file_buttons_shown(form->source_list()) &&
                       TInfosForm::file_buttons_shown(form->target_list());
            },
            30));

        // A row's height against what its detail needs at its column's width
        // (wrapped at its words), less the item's padding.
        const auto short_of = [&](QTreeWidget* l, int i) {
            QTreeWidgetItem* item = l->topLevelItem(i);
            const QFontMetrics fm(l->font());
            const int width = l->header()->sectionSize(1) - static_cast<int>(14 * scale);
            const int needed = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, item->text(1)).height();
            return needed - l->visualItemRect(item).height();
        };
        int pitch[2] = {0, 0};
        for (int tab : {0, 1}) {
            form->tabs()->setCurrentIndex(tab);
            QTreeWidget* l = tab == 0 ? form->source_list() : form->target_list();
            ASSERT_GE(l->topLevelItemCount(), 3);
            const auto row_pitch = [&] {
                return l->visualItemRect(l->topLevelItem(2)).top() - l->visualItemRect(l->topLevelItem(1)).top();
            };
            // Laid out once shown: every row holds its detail whole.
            EXPECT_TRUE(wait_gui(
                [&] {
                    if (!l->isVisible()) return false;
                    for (int i = 0; i < l->topLevelItemCount(); ++i)
                        if (short_of(l, i) > 0) return false;
                    return row_pitch() < 2 * l->fontMetrics().height();
                },
                10));
            pitch[tab] = row_pitch();
            for (int i = 0; i < l->topLevelItemCount(); ++i) {
                SCOPED_TRACE(l->topLevelItem(i)->text(1).toStdString());
                EXPECT_LE(short_of(l, i), 0) << "the whole detail shows";
                EXPECT_EQ(l->topLevelItem(i)->toolTip(1), l->topLevelItem(i)->text(1)) << "and is its tooltip";
            }
            if (const char* shots = std::getenv("ORVID_SCREENSHOT_DIR"))
                form->grab().save(QString::fromLocal8Bit(shots) +
                                  QString("/task_info_%1_%2.png").arg(scale).arg(tab == 0 ? "source" : "target"));
        }
        EXPECT_EQ(pitch[0], pitch[1]) << "Source " << pitch[0] << " px, Target " << pitch[1] << " px";
        EXPECT_GE(pitch[1], form->target_list()->fontMetrics().height());
        t.reset();
        program.stop();
    }
}
