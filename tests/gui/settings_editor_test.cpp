// The generic settings editor over the program's settings catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "gui/html_label.h"
#include "gui/settings_editor.h"
#include "gui/settings_styles.h"
#include "gui/wheel_guard.h"
#include "offscreen_app.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

using namespace orvid::gui;
using namespace orvid::settings;
using orvid::base::TValue;
using Rows = std::vector<TSettingIdNumber>;

namespace {

// Runs the settings editor over the real catalogue and checks it from both ends: a test drives a
// control found by its style name, then reads the edited value back from the store, or changes the
// store and looks at the rows. SetUp has to make the application first, then build the store and
// wait until it is ready, and only then start the editor on its search line and two lists. Some
// actions rebuild a row, so tests look its controls up again instead of keeping old pointers. The
// last tests need no store and check the style factory and the limit texts alone.
class SettingsEditor : public ::testing::Test {
protected:
    void SetUp() override {
        orvid::test::offscreen_app();
        // Chosen before the settings are built, because the encoder tests count on fixed choices,
        // for instance six used H264 encoders and one unused.
        orvid::settings::test::use_fake_encoders();
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
        // The wait is bounded, so a build that hangs fails the test. A fatal failure here skips
        // the test body, but TearDown still runs and finds host empty, which reset() accepts.
        ASSERT_TRUE(store->wait_built(10000));
        ASSERT_EQ(store->settings_state(), ss_ready);
        // At the expert level the filter lets through settings such as "Allow Beta version", which
        // the intermediate level hides; a test of lower levels sets its own.
        store->Setsettings_expertise(settingexpertise_expert);
        host = std::make_unique<QWidget>();
        host->resize(800, 600);
        auto* lay = new QVBoxLayout(host.get());
        // Being children of host, the search line and both lists are deleted with it and must not
        // be deleted on their own.
        search = new QLineEdit(host.get());
        select = new QListWidget(host.get());
        edit = new QListWidget(host.get());
        lay->addWidget(search);
        lay->addWidget(select);
        lay->addWidget(edit, 1);
        editor = new TAppSettingsGUIAdapter(store, search, select, edit);
        ASSERT_TRUE(editor->start_edit_settings());
        host->show();
    }
    void TearDown() override {
        // The window goes first, so that no control is left on screen for a setting when the store
        // is cleared.
        host.reset();
        store->clear();
    }
    // An unknown name is recorded as a failure without stopping the test, and the null result is
    // passed on; el() checks for it.
    TSettingEditorBinding* binding(const std::string& name) {
        auto* b = editor->binding_of_setting(name);
        EXPECT_NE(b, nullptr) << name;
        return b;
    }
    template <typename T>
    T* el(const std::string& setting, const char* name) {
        // Looks the control up afresh on each call, which matters after a reset has rebuilt the
        // row. Null means no such setting, no element of that name, or one of another widget type.
        auto* b = binding(setting);
        return b ? qobject_cast<T*>(b->FindStyledControl(name)) : nullptr;
    }
    // Reads the value under edit from the store and not from the control, so a test sees whether a
    // change really got through the binding.
    IAppSettingValueReadWritePtr edit_value(const std::string& name) {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find(name, s));
        return s->edit_value();
    }
    static std::vector<std::string> visible_texts(QListWidget* l) {
        std::vector<std::string> out;
        // Filtered rows stay in the list and are only hidden, so count() alone would include them.
        for (int i = 0; i < l->count(); ++i)
            if (!l->item(i)->isHidden()) out.push_back(l->item(i)->text().trimmed().toStdString());
        return out;
    }
    std::vector<std::string> visible_edit_titles() {
        std::vector<std::string> out;
        for (int i = 0; i < edit->count(); ++i) {
            if (edit->item(i)->isHidden()) continue;
            auto* b = editor->binding_of_item(edit->item(i));
            // An item without a binding is kept as "?", so it breaks the comparison instead of
            // going unnoticed.
            out.push_back(b ? b->adapter()->title() : "?");
        }
        return out;
    }
    QString description(const std::string& setting) {
        auto* d = el<TCSSLookupHtLabel>(setting, "description");
        // The label's HTML source is returned, so escaped characters can be told from markup.
        return d ? d->HTMLText() : QString();
    }

    // Members are destroyed in reverse order, so the folder that holds settings.json, declared
    // first, outlives the store and the window.
    orvid::test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
    std::unique_ptr<QWidget> host;
    // These pointers own nothing: host deletes the widgets, and they are not to be used after
    // TearDown.
    QLineEdit* search = nullptr;
    QListWidget* select = nullptr;
    QListWidget* edit = nullptr;
    TAppSettingsGUIAdapter* editor = nullptr;
};

TEST_F(SettingsEditor, GroupsAndSettingsInDeclarationOrder) {
    // A group's header is a row of its own and comes before its settings, so "Appearance" is
    // followed by "Language" and the rest of that group.
    EXPECT_EQ(visible_edit_titles(),
              (std::vector<std::string>{"Appearance", "Language", "Custom translation", "Visual scale", "Visual theme",
                                        "Automatic update", "Update rules", "Allow Beta version", "Conversion",
                                        "Output mode", "Output overwrite", "Keep source date/time", "Working folder",
                                        "Engine folder", "Output folder", "Maximum simultaneous conversion",
                                        "Maximum simultaneous Analysis", "Maximum system pressure",
                                        "Default conversion profile", "Encoder preferences", "Sane conversion",
                                        "Use of GPL licensed software", "Encoder busy policy", "H264 encoder",
                                        "H.265/HEVC encoder", "VP9 encoder", "AV1 encoder", "AC3 encoder",
                                        "AAC encoder", "OPUS encoder", "MP3 encoder"}));
    // Without a search the select list shows the groups only.
    EXPECT_EQ(visible_texts(select),
              (std::vector<std::string>{"Appearance", "Automatic update", "Conversion", "Encoder preferences"}));
    // A click on a group scrolls the edit list to it.
    QListWidgetItem* group = select->findItems("Encoder preferences", Qt::MatchExactly).value(0);
    // value(0) answers null when nothing matches, and the check stops the test before a null item
    // is sent with the signal.
    ASSERT_NE(group, nullptr);
    // The signal is emitted directly, without a mouse event; the effect is read from the edit
    // list's current item, which must be the group's header row.
    emit select->itemClicked(group);
    EXPECT_EQ(editor->binding_of_item(edit->currentItem())->adapter()->title(), "Encoder preferences");
}

TEST_F(SettingsEditor, ExpertiseLevelFiltersTheEditList) {
    store->Setsettings_expertise(settingexpertise_basic);
    // The open editor follows the store's level without being started again. "Automatic update" is
    // gone altogether here, since a header shows only while one of its settings does.
    EXPECT_EQ(visible_edit_titles(), (std::vector<std::string>{"Appearance", "Language", "Visual scale", "Visual theme",
                                                               "Conversion", "Default conversion profile"}));
    store->Setsettings_expertise(settingexpertise_intermediate);
    auto titles = visible_edit_titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Update rules"), titles.end());
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Allow Beta version"), titles.end());
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Encoder preferences"), titles.end()) << "no visible setting";
}

TEST_F(SettingsEditor, SearchShowsMatchingSettingsAndBlankShowsGroups) {
    // Blanks around the term and its case are ignored. "Output mode" lies in the group
    // "Conversion" but is not found: a header that matches does not bring in its whole group.
    search->setText("  CONV ");
    // The matching settings under the headers of their groups.
    EXPECT_EQ(visible_texts(select),
              (std::vector<std::string>{"Conversion", "Maximum simultaneous conversion", "Default conversion profile",
                                        "Encoder preferences", "Sane conversion"}));
    EXPECT_EQ(visible_edit_titles(), (std::vector<std::string>{"Conversion", "Maximum simultaneous conversion",
                                                               "Default conversion profile", "Encoder preferences",
                                                               "Sane conversion"}));
    // A term of nothing but white space counts as no search, so the select list goes back to the
    // groups.
    search->setText(" \t");
    EXPECT_EQ(visible_texts(select),
              (std::vector<std::string>{"Appearance", "Automatic update", "Conversion", "Encoder preferences"}));
}

TEST_F(SettingsEditor, EachEditStyleBindsItsControl) {
    // Check box.
    auto* cb = el<QCheckBox>("search_beta", "checkbox");
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->text(), "Enable search of Beta build") << "localised style data";
    // Setting the control by code is enough to write the edited value; no focus change or
    // confirmation is needed.
    cb->setChecked(true);
    EXPECT_TRUE(edit_value("search_beta")->as_boolean());

    // Text edit, with its prompt.
    auto* te = el<QLineEdit>("lang_translator_id", "edit");
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->placeholderText(), "Enter your Translator ID");
    te->setText("abcd");
    EXPECT_EQ(edit_value("lang_translator_id")->as_string(), "abcd");

    // Float spin box: limits 0.5 and 4, step (4 - 0.5) / 100, two decimals.
    auto* fs = el<QDoubleSpinBox>("gui_scale", "spinbox");
    ASSERT_NE(fs, nullptr);
    EXPECT_DOUBLE_EQ(fs->minimum(), 0.5);
    EXPECT_DOUBLE_EQ(fs->maximum(), 4.0);
    EXPECT_DOUBLE_EQ(fs->singleStep(), 0.035);
    EXPECT_EQ(fs->decimals(), 2);
    EXPECT_DOUBLE_EQ(fs->value(), 1.0);
    fs->setValue(2.5);
    EXPECT_DOUBLE_EQ(edit_value("gui_scale")->as_float(), 2.5);

    // Integer spin box.
    auto* is = el<QDoubleSpinBox>("convert_max", "spinbox");
    ASSERT_NE(is, nullptr);
    // Whole numbers use the same spin box class as the float setting; a step of 1 and no decimals
    // are what keep its values integers.
    EXPECT_DOUBLE_EQ(is->singleStep(), 1);
    EXPECT_EQ(is->decimals(), 0);
    EXPECT_DOUBLE_EQ(is->maximum(), 32);
    is->setValue(3);
    EXPECT_EQ(edit_value("convert_max")->as_integer(), 3);

    // Combo box: one item per choice, the value's choice selected; no
    // selection loads the default.
    auto* co = el<QComboBox>("output_overwrite", "choice");
    ASSERT_NE(co, nullptr);
    ASSERT_EQ(co->count(), 3);
    EXPECT_EQ(co->currentText(), "ask");
    co->setCurrentIndex(0);
    EXPECT_EQ(edit_value("output_overwrite")->as_integer(), 0);
    // The description follows the selected choice, so it changes together with the value.
    EXPECT_EQ(description("output_overwrite"), "overwrite the existing file without notice");
    co->setCurrentIndex(-1);
    // With the selection cleared the value goes from 0 back to 2, the default, and not to the
    // combo box's index of -1.
    EXPECT_EQ(edit_value("output_overwrite")->as_integer(), 2);

    // Folder edit with its chooser.
    auto* de = el<QLineEdit>("working_folder", "edit");
    auto* pop = el<QAbstractButton>("working_folder", "popButton");
    ASSERT_NE(de, nullptr);
    ASSERT_NE(pop, nullptr);
    QString asked;
    // Stands in for the folder dialog. It notes the folder it was given and answers with two
    // trailing blanks, so both directions of the trimming are checked.
    editor->choose_folder = [&](QWidget*, const QString& initial) {
        asked = initial;
        return QString::fromStdString(dir.str()) + "  ";
    };
    de->setText(QString::fromStdString(dir.str()) + " ");
    pop->click();
    EXPECT_EQ(asked.toStdString(), dir.str()) << "initial folder trimmed";
    // The blanks added by the chooser are gone before the path is stored.
    EXPECT_EQ(edit_value("working_folder")->as_string(), dir.str());

    // Ordered choice list.
    EXPECT_NE(el<QListWidget>("encoders_h264", "ListSelected"), nullptr);
    EXPECT_EQ(binding("encoders_h264")->list_selected()->count(), 6);
    EXPECT_EQ(binding("encoders_h264")->list_available()->count(), 1);
}

TEST_F(SettingsEditor, DescriptionLinksResetOrOpenOnlyWebAddresses) {
    std::vector<std::string> opened;
    editor->open_link = [&](const std::string& u) { opened.push_back(u); };
    // Moved off the default of 8 first, so that the reset has something to undo.
    el<QDoubleSpinBox>("convert_max", "spinbox")->setValue(5);
    auto* d = el<TCSSLookupHtLabel>("convert_max", "description");
    ASSERT_NE(d, nullptr);
    // The quotation marks are part of the link text that the editor must recognise as its reset
    // command.
    emit d->linkActivated("\"reset\"");
    EXPECT_EQ(edit_value("convert_max")->as_integer(), 8);
    EXPECT_DOUBLE_EQ(el<QDoubleSpinBox>("convert_max", "spinbox")->value(), 8) << "rebuilt on the default";
    // The reset has rebuilt the row, so the label is fetched again before more signals are sent
    // through it.
    d = el<TCSSLookupHtLabel>("convert_max", "description");
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "https://example.org/a",
                             "http://example.org/b"})
        emit d->linkActivated(link);
    // Only the two web addresses reach open_link, in the order they were activated; the file
    // address, the script and the bare path are dropped.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "http://example.org/b"}));
}

TEST_F(SettingsEditor, ResetButtonLoadsTheDefault) {
    auto* co = el<QComboBox>("convert_profile", "choice");
    co->setCurrentIndex(3);
    EXPECT_EQ(edit_value("convert_profile")->as_integer(), 3);
    el<QAbstractButton>("convert_profile", "BtReset")->click();
    EXPECT_EQ(edit_value("convert_profile")->as_integer(), 0);
    // The combo box is looked up again, because co may belong to the row as it was before the
    // reset.
    EXPECT_EQ(el<QComboBox>("convert_profile", "choice")->currentIndex(), 0);
}

TEST_F(SettingsEditor, DirectoryCheckTextsAndFrames) {
    const std::string file = dir.file("plain.txt");
    orvid::test::write_file(file, "x");
    // The folder gets mode 0555 and its parent 0755, so another user can reach it but cannot
    // create files in it.
    const std::string ro = dir.file("readonly");
    ::chmod(dir.str().c_str(), 0755);
    ::mkdir(ro.c_str(), 0555);
    struct Case {
        std::string path;
        const char* text;
        EAppSettingAcceptState accept;
        // Marks a case that means something only without root's rights, since root may write to a
        // folder whatever its permission bits say.
        bool unprivileged;
    };
    const Case cases[] = {
        {"", "<b>Note</b>: A path to a writable directory must be set.", acceptstate_error, false},
        {dir.str(), "can be used.", acceptstate_ok, false},
        {ro, "Cannot create file(s) in this directory.", acceptstate_error, true},
        // The system refuses files there even to root.
        {"/proc", "Cannot create file(s) in this directory.", acceptstate_error, false},
        {file, "This path points to an existing file.", acceptstate_error, false},
        {dir.file("missing<b>x</b>"), "don't exist, it will be created.", acceptstate_warn, false},
    };
    auto* b = binding("target_folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only a run as root switches its effective user; an ordinary user is already held to the
        // permission bits.
        if (c.unprivileged && ::geteuid() == 0) {
            ASSERT_EQ(::seteuid(65534), 0);
        }
        el<QLineEdit>("target_folder", "edit")->setText(QString::fromStdString(c.path));
        // The verdict comes once the typing pauses (the probe as that user).
        const bool checked = QTest::qWaitFor([&] { return !b->directory_check_pending(); }, 10000);
        // Asks for the real user id, because the effective one is 65534 by now. The real id is
        // still 0, which is what allows the switch back.
        if (c.unprivileged && ::getuid() == 0) {
            ASSERT_EQ(::seteuid(0), 0);
        }
        // Checked only after the user id is restored: a failing ASSERT leaves the test at once,
        // and the rest of the process would go on as the other user.
        ASSERT_TRUE(checked);
        EXPECT_TRUE(description("target_folder").contains(c.text)) << description("target_folder").toStdString();
        EXPECT_EQ(b->adapter()->accept(), c.accept);
        auto* frame = b->FindStyledControl("ErrorFrame");
        ASSERT_NE(frame, nullptr);
        // The frame shows for a warning as well as for an error; only an accepted path hides it.
        EXPECT_EQ(frame->isVisibleTo(b->edit_widget()), c.accept != acceptstate_ok);
        if (c.accept == acceptstate_warn) {
            EXPECT_EQ(frame->property("fillColor").toUInt(), 0x40FFFACDu);
            EXPECT_EQ(frame->property("strokeColor").toUInt(), 0xFFFFA500u);
        } else if (c.accept == acceptstate_error) {
            EXPECT_EQ(frame->property("fillColor").toUInt(), 0x40FF0000u);
            EXPECT_EQ(frame->property("strokeColor").toUInt(), 0xFFFF0000u);
        }
    }
    // The path inside the HTML is escaped.
    EXPECT_TRUE(description("target_folder").contains("missing&lt;b&gt;x&lt;/b&gt;"));
    // The frame survives a rebuild of the item.
    b->apply_style();
    // The last case, the missing folder, left a warning, so the rebuilt row must show its frame
    // without a new check.
    EXPECT_TRUE(b->FindStyledControl("ErrorFrame")->isVisibleTo(b->edit_widget()));
}

TEST_F(SettingsEditor, EncoderListCommitsChosenRowsThenTheOthers) {
    auto ev = edit_value("encoders_h264");
    // Each row holds an encoder's id, its limit and whether it is used. The three rows are one
    // used, one not used and one whose id is not in the catalogue.
    ASSERT_EQ(ev->set_tvalue(TValue::from(Rows{{"h264_qsv", 2, true}, {"libx264", 0, false}, {"nonexistent", 1, true}}),
                             false),
              valueset_ok);
    auto* b = binding("encoders_h264");
    b->apply_style();
    QListWidget* sel = b->list_selected();
    QListWidget* avail = b->list_available();
    ASSERT_EQ(sel->count(), 1) << "a key naming no choice is dropped";
    // Only libx264 is listed here. Choices the value does not name, such as h264_nvenc, are not
    // added to either list.
    ASSERT_EQ(avail->count(), 1);
    // The element names repeat in each row, so the search starts at the row's own widget and not
    // at the list.
    auto row_el = [](QListWidget* l, int r, const char* n) {
        return find_style_element(l->itemWidget(l->item(r)), n);
    };
    EXPECT_EQ(qobject_cast<QLineEdit*>(row_el(sel, 0, "number"))->text(), "2");
    // "Nb" shows the row's place counted from 1, while the calls below count rows from 0; the 2 in
    // "number" is the encoder's limit.
    EXPECT_EQ(qobject_cast<QLabel*>(row_el(sel, 0, "Nb"))->text(), "#1");
    EXPECT_EQ(qobject_cast<QLabel*>(row_el(avail, 0, "text"))->text(), "Caption of libx264");
    b->commit_ordered();
    // The unknown id had no row, so writing the rows back removes it from the value for good.
    EXPECT_EQ(ev->as_tvalue().get<Rows>(), (Rows{{"h264_qsv", 2, true}, {"libx264", 0, false}}));

    // Moving the unused encoder in and numbers: left of 1 is no limit, right
    // of no limit is 1, 99 stays.
    b->move_rows_between(false, {0});
    // The first argument names the list the row leaves, false being the unused one. The row joins
    // at the end, keeps its limit of 0, and the value is written without a call to
    // commit_ordered().
    EXPECT_EQ(ev->as_tvalue().get<Rows>(), (Rows{{"h264_qsv", 2, true}, {"libx264", 0, true}}));
    b->change_number(true, 1, true);
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[1].number, 1);
    b->change_number(true, 1, false);
    EXPECT_EQ(qobject_cast<QLineEdit*>(row_el(sel, 1, "number"))->text(), QString::fromUtf8("\u221e"));
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[1].number, 0);
    // 99 is the upper end: a step to the right from there neither raises the number nor wraps
    // round to no limit.
    b->set_number_text(true, 0, "99");
    b->change_number(true, 0, true);
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[0].number, 99);
    // The wheel over a number the user chose: down raises it; over one the
    // focus is not in, it changes nothing.
    guard_wheel();
    auto* num = qobject_cast<QLineEdit*>(row_el(sel, 1, "number"));
    // An angle of -120 is one notch of the wheel towards the user.
    QWheelEvent down(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(num, &down);
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[1].number, 0) << "not focused";
    host->activateWindow();
    // A widget gets the keyboard focus only in an active window, so the test waits for that before
    // it calls setFocus().
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    num->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(num->hasFocus());
    QApplication::sendEvent(num, &down);
    // The same event now takes the limit from 0 to 1, the same step as to the right.
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[1].number, 1) << "focused";

    // Up on the first row wraps to the last place; down on the last to the first.
    b->move_row(true, 0, -1);
    // With two rows, h264_qsv goes up from place 0 to place 1 and leaves libx264 first.
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[0].id, "libx264");
    // Now h264_qsv is last, and moving it down wraps it to the front again, which undoes the step
    // before.
    b->move_row(true, 1, +1);
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[0].id, "h264_qsv");
    // The place labels are renumbered after a move, so the row now second reads "#2".
    EXPECT_EQ(qobject_cast<QLabel*>(row_el(sel, 1, "Nb"))->text(), "#2");
    // Ctrl+Down on the current row moves it too.
    sel->setCurrentRow(0);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
    // The key goes to the list itself and acts on its current row: h264_qsv moves from row 0 to
    // row 1.
    QApplication::sendEvent(sel, &key);
    EXPECT_EQ(ev->as_tvalue().get<Rows>()[0].id, "libx264");
    // Dropping the selected rows on the unused list disables them, in order.
    b->drop_rows(true, {0}, false, 0);
    // An encoder taken out of use keeps its limit: libx264 is still stored with 1, behind the used
    // rows, and only its flag changes.
    EXPECT_EQ(ev->as_tvalue().get<Rows>(), (Rows{{"h264_qsv", 99, true}, {"libx264", 1, false}}));
}

TEST_F(SettingsEditor, DropReordersTheChosenRows) {
    auto* b = binding("encoders_h264");
    auto ev = edit_value("encoders_h264");
    auto ids = [&] {
        std::vector<std::string> out;
        // Held in a local because a temporary inside the loop's range expression could end before
        // the loop reads the rows.
        const TValue v = ev->as_tvalue();
        for (const auto& r : v.get<Rows>())
            if (r.enabled) out.push_back(r.id);
        return out;
    };
    // Default order: nvenc, amf, qsv, libx264, libopenh264, h264_mf.
    b->drop_rows(true, {0, 1}, true, 3);
    // Rows 0 and 1 were dropped on row 3, libx264. The two keep their order and take places 2 and
    // 3, so libx264 moves up to place 1.
    EXPECT_EQ(ids(), (std::vector<std::string>{"h264_qsv", "libx264", "h264_nvenc", "h264_amf", "libopenh264",
                                               "h264_mf"}))
        << "moved down: the block ends at the target";
    b->drop_rows(true, {4, 5}, true, 0);
    // Rows 4 and 5 were dropped on row 0: libopenh264 and h264_mf take places 0 and 1, and the
    // other four move down by two.
    EXPECT_EQ(ids(), (std::vector<std::string>{"libopenh264", "h264_mf", "h264_qsv", "libx264", "h264_nvenc",
                                               "h264_amf"}))
        << "moved up: the block starts at the target";
    b->drop_rows(true, {2}, true, 2);
    EXPECT_EQ(ids()[2], "h264_qsv") << "a drop on itself changes nothing";
    // A row of the unused list dropped on the chosen ones joins them there.
    b->drop_rows(false, {0}, true, 0);
    // The target was row 0, yet the newcomer is found at place 1: a row from the other list goes
    // in after the row it is dropped on.
    EXPECT_EQ(ids()[1], "libx264rgb");
    EXPECT_EQ(b->list_available()->count(), 0);
}

// The strip under an encoder list sets the row's height by dragging, and
// shows what it is: a short handle in its middle with the pointer of a
// vertical resize, not a bar across the row that reads as a scroll bar.
TEST_F(SettingsEditor, HeightGripClampsTheItemHeight) {
    auto* b = binding("encoders_h264");
    QWidget* grip = b->FindStyledControl("HeightAdjust");
    ASSERT_NE(grip, nullptr);
    // The row is brought into view and the events are handled first, so the handle and the strip
    // have their final geometry when they are measured.
    edit->scrollToItem(b->edit_item());
    QApplication::processEvents();
    auto* handle = grip->findChild<QWidget*>("HeightAdjustHandle");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->isVisibleTo(grip));
    EXPECT_LT(handle->width() * 8, grip->width()) << "a handle, " << handle->width() << " of " << grip->width();
    EXPECT_NEAR(handle->geometry().center().x(), grip->width() / 2, 2) << "in the strip's middle";
    EXPECT_EQ(grip->cursor().shape(), Qt::SizeVerCursor);
    // The position inside the strip stays at 1,1 and only the global y changes, so the drag has to
    // be measured on the screen. That also holds while the strip itself moves with the row's
    // height.
    auto send = [&](QEvent::Type t, double y) {
        QMouseEvent e(t, QPointF(1, 1), QPointF(1, 1), QPointF(10, y), Qt::LeftButton,
                      t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grip, &e);
    };
    send(QEvent::MouseButtonPress, 100);
    send(QEvent::MouseMove, 5000);
    // The move asks for 4900 pixels more than at the press, and the height stops at its upper
    // bound of 500; the move the other way stops at 100.
    EXPECT_EQ(b->item_height(), 500);
    send(QEvent::MouseMove, -5000);
    EXPECT_EQ(b->item_height(), 100);
    send(QEvent::MouseButtonRelease, -5000);
    send(QEvent::MouseMove, 5000);
    // Were the drag still active, this move would have taken the height back to 500.
    EXPECT_EQ(b->item_height(), 100) << "no drag after the release";
}

TEST_F(SettingsEditor, AcceptFrameShowsOnlyChanges) {
    auto* b = binding("encoders_aac");
    b->adapter()->Setaccept(acceptstate_warn);
    QWidget* frame = b->FindStyledControl("ErrorFrame");
    ASSERT_TRUE(frame->isVisibleTo(b->edit_widget()));
    frame->hide();  // a second write of the same state must leave the screen alone
    b->adapter()->Setaccept(acceptstate_warn);
    EXPECT_FALSE(frame->isVisibleTo(b->edit_widget()));
    b->adapter()->Setaccept(acceptstate_ok);
    // The frame was hidden by hand above, so this checks that the change to the accepted state
    // does not bring it back.
    EXPECT_FALSE(frame->isVisibleTo(b->edit_widget()));
}

TEST(SettingsStyles, ElementNamesMatchInAnyCase) {
    orvid::test::offscreen_app();
    // The style's own name is given in lower case too. Without a parent the widget belongs to the
    // caller, hence the unique_ptr.
    std::unique_ptr<QWidget> w(settings_style_factory().build("settingappavailableselection", nullptr));
    for (const char* n : {"ListSelected", "listavailable", "BTREMOVE", "BtAdd", "HeightAdjust", "ErrorFrame",
                          "description", "BtReset", "SettingIcon", "text"})
        EXPECT_NE(find_style_element(w.get(), n), nullptr) << n;
    std::unique_ptr<QWidget> unknown(settings_style_factory().build("NoSuchStyle", nullptr));
    // An unknown style still yields a usable row with a text element, but without any control for
    // editing.
    EXPECT_NE(find_style_element(unknown.get(), "text"), nullptr);
    EXPECT_EQ(find_style_element(unknown.get(), "checkbox"), nullptr);
}

TEST(SettingsStyles, LimitTexts) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {{"3", 3}, {"\xE2\x88\x9E", 0}, {"", 0}, {"x7", 0}, {" 12 ", 12}};
    // Text that is not a number, an empty field and the infinity sign all give 0, which means no
    // limit; blanks around a number are ignored.
    for (const auto& c : cases) EXPECT_EQ(limit_value(QString::fromUtf8(c.text)), c.value) << c.text;
    EXPECT_EQ(limit_text(0), QString::fromUtf8("\u221e"));
    // Negative limits are shown as no limit as well, so reading the text back gives 0 and not -4.
    EXPECT_EQ(limit_text(-4), QString::fromUtf8("\u221e"));
    EXPECT_EQ(limit_text(7), "7");
}

}  // namespace
