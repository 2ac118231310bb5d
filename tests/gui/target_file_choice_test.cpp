// The target-file choice dialog over real files, as the finalisation finds
// them: the next free name, the overwrite, choosing a target, giving up. The
// dialog answers where the output goes; the task moves it (its own tests).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QFontInfo>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/task_finalize.h"
#include "fake_gui_task.h"
#include "gui/conversion_list_item.h"
#include "gui/target_file_choice.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
using orvid::test::read_file;
using orvid::test::write_file;
namespace sfs = std::filesystem;

namespace {

// Runs act once on the file dialog the window opens modally, as soon as it
// shows (polled from owner's event loop, which the dialog keeps running).
void on_save_dialog(QObject* owner, std::function<void(QFileDialog*)> act) {
    auto* poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act = std::move(act)] {
        auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!fd || !fd->isVisible()) return;
        poll->stop();
        act(fd);
    });
    poll->start();
}

struct ChoiceFixture : ::testing::Test {
    void SetUp() override {
        orvid::test::offscreen_app();
        write_file(dir.file("conv_abc.mkv"), "converted bytes");
        write_file(dir.file("movie.mkv"), "old movie");
        write_file(dir.file("movie(1).mkv"), "older movie");
        form = std::make_unique<TFrmTargetFileChoice>();
        task = std::make_shared<orvid::test::FakeGuiTask>();
        task->state = engine::task_finalizing;
        task->settings.profile = engine::econvert_profiles::hevc_normal;  // a Matroska output
    }
    // The question as the finalisation raises it, with what it found of the
    // files.
    log::INotificationInstancePtr question(const std::string& source, const std::string& target) {
        auto inst = log::new_notification("file_overwrite", TFrmTargetFileChoice::kDialogId);
        inst->dialog_parameters()["source"] = source;
        inst->dialog_parameters()["target"] = target;
        inst->dialog_parameters()["target_facts"] = engine::target_facts(source, target);
        inst->dialog_parameters()["Iffmpeg_conversion_task"] =
            std::static_pointer_cast<engine::Iffmpeg_conversion_task>(task);
        inst->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
        return inst;
    }
    // Shows the dialog as the finalisation asks for it and runs clicks once
    // the modal loop runs; returns the notification's modal result.
    int run(const std::string& target, std::vector<QPushButton*> clicks) {
        auto inst = question(dir.file("conv_abc.mkv"), target);
        for (size_t i = 0; i < clicks.size(); ++i)
            QTimer::singleShot(static_cast<int>(10 * (i + 1)), form.get(), [b = clicks[i]] { b->click(); });
        int completed = 0;
        EXPECT_TRUE(form->show_dialog(inst, [&](const log::INotificationInstancePtr&) { ++completed; }));
        EXPECT_EQ(completed, 1);
        return inst->modal_result();
    }
    orvid::test::TempDir dir;
    std::unique_ptr<TFrmTargetFileChoice> form;
    std::shared_ptr<orvid::test::FakeGuiTask> task;
};

}  // namespace

// Each answer tells the task where its output goes and which file there may
// be replaced: for "Overwrite", only the one the question found (its
// identity, not its name); the dialog itself moves and deletes nothing.
TEST_F(ChoiceFixture, TheAnswersTellTheTaskWhereTheOutputGoes) {
    sfs::create_directory(dir.file("elsewhere"));
    using ekind = engine::TReplaceConsent::ekind;
    const engine::TReplaceConsent found{ekind::found, *fs::file_identity(dir.file("movie.mkv"))};
    const engine::TReplaceConsent next_free{ekind::next_free, {}};
    struct Case {
        std::string target;
        QPushButton* button;
        std::string to;
        engine::TReplaceConsent replace;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("movie.mkv"), form->BtSaveAs(), dir.file("movie(2).mkv"), next_free,
         "the next free name, or one after it when the task moves the output"},
        {dir.file("movie.mkv"), form->BtOverwrite(), dir.file("movie.mkv"), found,
         "the target: the file the question found, and no other"},
        {dir.file("fresh.mkv"), form->BtSaveAs(), dir.file("fresh.mkv"), next_free,
         "a failed move to a free name: the same name again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        task->moves.clear();
        EXPECT_EQ(run(c.target, {c.button}), 1);
        ASSERT_EQ(task->moves.size(), 1u);
        EXPECT_EQ(task->moves[0].first, c.to);
        EXPECT_TRUE(task->moves[0].second == c.replace);
        EXPECT_TRUE(task->resolutions.empty());
    }
    EXPECT_EQ(form->LbDescription()->text().toStdString(), "Issue while trying to write the file \"fresh.mkv\"");
    EXPECT_EQ(form->LbDescription()->textFormat(), Qt::PlainText) << "a file name is never read as markup";
    EXPECT_EQ(read_file(dir.file("conv_abc.mkv")), "converted bytes");
    EXPECT_EQ(read_file(dir.file("movie.mkv")), "old movie");
    EXPECT_FALSE(sfs::exists(dir.file("movie(2).mkv")));
    EXPECT_FALSE(sfs::exists(dir.file("fresh.mkv")));

    run(dir.file("movie.mkv"), {form->BtGiveUp()});
    EXPECT_EQ(form->BtSaveAs()->toolTip(), "New file name changed to \"movie(2).mkv\"");
    EXPECT_EQ(form->BtOverwrite()->toolTip(), "Overwrite the file \"movie.mkv\" in the destination");
    EXPECT_EQ(form->LbDescription()->text().toStdString(), "The target file \"movie.mkv\" already exists.");
}

// A file chosen in the save dialog is named by the task's rules; only the
// file the user confirmed there (the one at the name as the task takes the
// answer) may be replaced, never one that a changed name meets.
TEST_F(ChoiceFixture, AChosenNameTakesTheTasksRules) {
    using ekind = engine::TReplaceConsent::ekind;
    struct Case {
        std::string chosen;
        std::string to;
        ekind replace;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("elsewhere/picked.mkv"), dir.file("elsewhere/picked.mkv"), ekind::at_answer, "as confirmed"},
        {dir.file("trip.2024"), dir.file("trip.2024.mkv"), ekind::none, "a dot in the name: the extension added"},
        {dir.file("clip.mp4"), dir.file("clip.mp4.mkv"), ekind::none, "another type's extension is part of the name"},
        {dir.file("Picked.MKV"), dir.file("Picked.mkv"), ekind::none, "the output's own, in its spelling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        task->moves.clear();
        form->set_save_chooser([&](const TSaveDialogPlan& plan, QString& chosen) {
            EXPECT_EQ(plan.folder.toStdString(), dir.str());
            EXPECT_EQ(plan.name.toStdString(), "movie.mkv");
            chosen = QString::fromStdString(c.chosen);
            return true;
        });
        EXPECT_EQ(run(dir.file("movie.mkv"), {form->BtChoose()}), 1);
        ASSERT_EQ(task->moves.size(), 1u);
        EXPECT_EQ(task->moves[0].first, c.to);
        EXPECT_TRUE(task->moves[0].second.kind == c.replace);
    }
}

TEST_F(ChoiceFixture, GiveUpAndCancelledChoiceMoveNothing) {
    form->set_save_chooser([](const TSaveDialogPlan&, QString&) { return false; });
    EXPECT_EQ(run(dir.file("movie.mkv"), {form->BtChoose(), form->BtGiveUp()}), 2);
    EXPECT_EQ(read_file(dir.file("conv_abc.mkv")), "converted bytes");
    EXPECT_EQ(read_file(dir.file("movie.mkv")), "old movie");
    ASSERT_EQ(task->resolutions.size(), 1u);
    EXPECT_FALSE(task->resolutions[0].first);
    EXPECT_TRUE(task->moves.empty());
}

// The question says why it is asked, in the system's words, and offers only
// the answers that can work; a move that fails says why and leaves the
// others.
TEST_F(ChoiceFixture, TheQuestionSaysWhyAndOffersWhatCanWork) {
    sfs::create_directories(dir.file("taken.mkv/inside"));
    write_file(dir.file("plain"), "a file, no folder");
    struct Case {
        std::string target;
        const char* reason;  // the notification's
        bool output;         // the working file is there
        std::string text;
        bool save_as, overwrite, choose;
        const char* offered;  // the name "Save as new name" moves to
        const char* why;
    };
    const auto said = [](const char* name, int err) {
        return "Issue while trying to write the file \"" + std::string(name) + "\": " + std::strerror(err);
    };
    const Case cases[] = {
        {dir.file("movie.mkv"), nullptr, true, "The target file \"movie.mkv\" already exists.", true, true, true,
         "movie(2).mkv", "a file of that name"},
        {dir.file("taken.mkv"), nullptr, true, said("taken.mkv", EISDIR), true, false, true, "taken(1).mkv",
         "a folder of that name: never overwritten"},
        {dir.file("fresh.mkv"), "No space left on device", true,
         "Issue while trying to write the file \"fresh.mkv\": No space left on device", true, false, true,
         "fresh.mkv", "the finalisation's failed move: tried again"},
        {dir.file("plain/fresh.mkv"), nullptr, true, said("fresh.mkv", ENOTDIR), false, false, true, nullptr,
         "a folder that takes no file (the finalisation's answer): only another place"},
        {dir.file("movie.mkv"), nullptr, false, said("movie.mkv", ENOENT), false, false, false, nullptr,
         "no output any more: only giving up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.output)
            write_file(dir.file("conv_abc.mkv"), "converted bytes");
        else
            sfs::remove(dir.file("conv_abc.mkv"));
        auto inst = question(dir.file("conv_abc.mkv"), c.target);
        if (c.reason) inst->dialog_parameters()["reason"] = std::string(c.reason);
        if (c.target == dir.file("plain/fresh.mkv"))
            inst->dialog_parameters()["folder_reason"] = std::string(std::strerror(ENOTDIR));
        bool save_as = false, overwrite = false, choose = false, give_up = false;
        std::string text, hint;
        QTimer::singleShot(10, form.get(), [&] {
            text = form->LbDescription()->text().toStdString();
            save_as = form->BtSaveAs()->isVisible();
            overwrite = form->BtOverwrite()->isVisible();
            choose = form->BtChoose()->isVisible();
            give_up = form->BtGiveUp()->isVisible();
            hint = form->BtSaveAs()->toolTip().toStdString();
            form->BtGiveUp()->click();
        });
        EXPECT_TRUE(form->show_dialog(inst, nullptr));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(save_as, c.save_as);
        EXPECT_EQ(overwrite, c.overwrite);
        EXPECT_EQ(choose, c.choose);
        EXPECT_TRUE(give_up);
        if (c.offered) {
            EXPECT_EQ(hint, "New file name changed to \"" + std::string(c.offered) + "\"");
        }
    }
}

TEST_F(ChoiceFixture, AnswersThroughTheNotificationService) {
    form->register_with_notifications();
    EXPECT_TRUE(log::notification_service()->have_connector(TFrmTargetFileChoice::kDialogId));
    form.reset();
    EXPECT_FALSE(log::notification_service()->have_connector(TFrmTargetFileChoice::kDialogId));
}

// While the question is open, the task's row is at the top of the list and
// shows its busy indicator; afterwards the indicator goes away.
TEST_F(ChoiceFixture, TheTaskRowShowsItIsWaitingWhileTheDialogIsOpen) {
    QListWidget list;
    list.resize(900, 130);
    std::vector<std::shared_ptr<orvid::test::FakeGuiTask>> others;
    TVexaItem* row = nullptr;
    for (int i = 0; i < 6; ++i) {
        if (i == 2) {
            row = new TVexaItem(task, nullptr);
            row->AddToListbox(&list);
            continue;
        }
        auto o = std::make_shared<orvid::test::FakeGuiTask>();
        others.push_back(o);
        (new TVexaItem(o, nullptr))->AddToListbox(&list);
    }
    list.show();
    bool pending_shown = false;
    int top_row = -1;
    QString detail, question, question_hint;
    QTimer::singleShot(5, form.get(), [&] {
        pending_shown = row->StylesData("AniIndicatorPending.Visible").toBool();
        top_row = list.row(list.itemAt(QPoint(10, 10)));
        detail = row->StylesData("LabelDetail.Text").toString();
        question = form->LbDescription()->text();
        question_hint = form->LbDescription()->toolTip();
    });
    EXPECT_EQ(run(dir.file("movie.mkv"), {form->BtGiveUp()}), 2);
    EXPECT_TRUE(pending_shown);
    // Both the row and the question name the file.
    EXPECT_EQ(detail.toStdString(), "Waiting for your choice: \"movie.mkv\" already exists");
    EXPECT_EQ(question.toStdString(), "The target file \"movie.mkv\" already exists.");
    EXPECT_EQ(question_hint.toStdString(), dir.file("movie.mkv"));
    EXPECT_EQ(top_row, 2) << "scrolled so that the row is at the top";
    EXPECT_FALSE(row->StylesData("AniIndicatorPending.Visible").toBool());
}

// The save dialog of "Let me choose": the output's own type by the task's
// profile, opened in the target's folder, never inside a folder of the
// target's name.
TEST(TargetFileChoiceRules, SaveDialogPlanAndTheOutputsExtension) {
    struct Plan {
        const char* target;
        const char* ext;
        bool folder_in_way;
        const char* folder;
        const char* name;
        const char* first_filter;
        const char* suffix;
        const char* why;
    };
    const Plan plans[] = {
        {"/v/clip.mp4", ".mp4", false, "/v", "clip.mp4", "MPEG-4 Video (*.mp4)", "mp4", "MP4 profile"},
        {"/v/clip.webm", ".webm", false, "/v", "clip.webm", "WebM Video (*.webm)", "webm", "WebM profile"},
        {"/v/clip.mkv", ".mkv", false, "/v", "clip.mkv", "Matroska Video (*.mkv)", "mkv", "HEVC and AV1 profiles"},
        {"/v/song.mp3", ".mp3", false, "/v", "song.mp3", "MP3 Audio (*.mp3)", "mp3", "sound alone"},
        {"/v/clip.mp4", ".mp4", true, "/v", "clip(1).mp4", "MPEG-4 Video (*.mp4)", "mp4",
         "a folder of that name: its folder, the free name"},
        {"/v/clip", "", false, "/v", "clip", "Any (*)", "", "no type known"},
    };
    for (const auto& c : plans) {
        SCOPED_TRACE(c.why);
        const TSaveDialogPlan p = save_dialog_plan(c.target, c.ext, c.folder_in_way, "/v/clip(1).mp4");
        EXPECT_EQ(p.folder.toStdString(), c.folder);
        EXPECT_EQ(p.name.toStdString(), c.name);
        ASSERT_FALSE(p.filters.isEmpty());
        EXPECT_EQ(p.filters.first().toStdString(), c.first_filter);
        EXPECT_EQ(p.filters.last().toStdString(), "Any (*)") << "another name stays possible";
        EXPECT_EQ(p.suffix.toStdString(), c.suffix);
    }

}

// The real save dialog (Qt's own, offscreen) driven as a user would: it
// opens in the output folder although a folder of the output's name blocked
// it, offers the output's type, and a name typed without extension gets the
// output's.
TEST_F(ChoiceFixture, TheSaveDialogOpensInTheOutputFolderAndAddsTheExtension) {
    task->settings.profile = engine::econvert_profiles::mp4_safe;
    write_file(dir.file("conv_abc.mp4"), "converted mp4");
    sfs::create_directories(dir.file("clip.mp4/inside"));
    std::string folder, offered;
    QStringList filters;
    on_save_dialog(form.get(), [&](QFileDialog* fd) {
        folder = fd->directory().absolutePath().toStdString();
        filters = fd->nameFilters();
        auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
        if (!name) {
            fd->reject();
            return;
        }
        offered = name->text().toStdString();
        name->selectAll();
        QTest::keyClicks(name, "mychoice");
        QTest::keyClick(name, Qt::Key_Return);
    });
    auto inst = question(dir.file("conv_abc.mp4"), dir.file("clip.mp4"));
    QTimer::singleShot(10, form.get(), [&] { form->BtChoose()->click(); });
    EXPECT_TRUE(form->show_dialog(inst, nullptr));
    EXPECT_EQ(inst->modal_result(), 1);
    EXPECT_EQ(folder, dir.str()) << "not inside the folder that blocked the output";
    EXPECT_EQ(offered, "clip(1).mp4");
    ASSERT_FALSE(filters.isEmpty());
    EXPECT_EQ(filters.first().toStdString(), "MPEG-4 Video (*.mp4)");
    EXPECT_EQ(task->moves.at(0).first, dir.file("mychoice.mp4"));
    EXPECT_TRUE(task->moves.at(0).second.kind == engine::TReplaceConsent::ekind::at_answer)
        << "the name as confirmed there";
}

// The question comes at the window's scale unless the notification names
// one.
TEST_F(ChoiceFixture, TheQuestionFollowsTheWindowsScale) {
    QWidget window;
    scale_form(&window, 1.5f);
    auto scaled = std::make_unique<TFrmTargetFileChoice>(&window);
    form.swap(scaled);
    EXPECT_EQ(run(dir.file("movie.mkv"), {form->BtGiveUp()}), 2);
    EXPECT_FLOAT_EQ(form_scale(form.get()), 1.5f);
    EXPECT_EQ(form->size(), QSize(516, 348));

    {
        SCOPED_TRACE("the save dialog of \"Let me choose the target folder and name\"");
        const double design = QFontInfo(QApplication::font()).pointSizeF();
        float dialog_scale = 0;
        double dialog_points = 0;
        on_save_dialog(form.get(), [&](QFileDialog* fd) {
            dialog_scale = form_scale(fd);
            dialog_points = QFontInfo(fd->findChild<QLineEdit*>("fileNameEdit")->font()).pointSizeF();
            fd->reject();
        });
        auto asked = question(dir.file("conv_abc.mkv"), dir.file("movie.mkv"));
        QTimer::singleShot(10, form.get(), [&] {
            form->BtChoose()->click();  // returns once the save dialog is cancelled
            form->BtGiveUp()->click();
        });
        EXPECT_TRUE(form->show_dialog(asked, nullptr));
        EXPECT_FLOAT_EQ(dialog_scale, 1.5f);
        EXPECT_NEAR(dialog_points, design * 1.5, 0.6) << "its texts at the window's size";
        EXPECT_TRUE(task->moves.empty()) << "cancelled: nothing moves";
    }

    auto inst = question(dir.file("conv_abc.mkv"), dir.file("movie.mkv"));
    inst->dialog_parameters()["scale_x"] = 2.0;
    QTimer::singleShot(10, form.get(), [&] { form->BtGiveUp()->click(); });
    EXPECT_TRUE(form->show_dialog(inst, nullptr));
    EXPECT_FLOAT_EQ(form_scale(form.get()), 2.0f) << "the scale the notification names";
    form.reset();  // before its window
}

// A task whose settings file takes no record: the question says that its
// answer cannot be kept across a restart, and the window grows so that the
// whole text shows; the next question has the window's own size again.
TEST_F(ChoiceFixture, AnAnswerThatCannotBeKeptIsSaidInFull) {
    const int own_height = form->height();
    const std::string name = "a rather long name of a holiday movie.mkv";
    write_file(dir.file(name), "another movie");
    auto ask = [&](const char* record_reason) {
        auto inst = log::new_notification("file_overwrite", TFrmTargetFileChoice::kDialogId);
        inst->dialog_parameters()["source"] = dir.file("conv_abc.mkv");
        inst->dialog_parameters()["target"] = dir.file(name);
        inst->dialog_parameters()["target_facts"] = engine::target_facts(dir.file("conv_abc.mkv"), dir.file(name));
        if (record_reason) inst->dialog_parameters()["record_reason"] = std::string(record_reason);
        inst->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
        std::string text;
        int shown = 0, needed = 0, height = 0;
        QTimer::singleShot(10, form.get(), [&] {
            QLabel* label = form->LbDescription();
            text = label->text().toStdString();
            shown = label->height();
            needed = label->heightForWidth(label->width());
            height = form->height();
            form->BtGiveUp()->click();
        });
        EXPECT_TRUE(form->show_dialog(inst, nullptr));
        EXPECT_GE(shown, needed) << "the whole text shows";
        return std::make_pair(text, height);
    };
    const auto [said, grown] = ask("Permission denied");
    EXPECT_EQ(said, "The target file \"" + name + "\" already exists.\n"
                    "The answer cannot be kept across a restart: Permission denied");
    EXPECT_GT(grown, own_height);
    write_file(dir.file("conv_abc.mkv"), "converted bytes");
    const auto [plain, height] = ask(nullptr);
    EXPECT_EQ(plain, "The target file \"" + name + "\" already exists.");
    EXPECT_EQ(height, own_height) << "the window's own size again";
}
