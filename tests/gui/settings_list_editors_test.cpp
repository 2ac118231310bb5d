// The list editors of the settings editor on a store of its own: a string
// list and a plain ordered choice list (the program's catalogue has neither).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "gui/settings_editor.h"
#include "offscreen_app.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

using namespace orvid::gui;
using namespace orvid::settings;
using Strings = std::vector<std::string>;

namespace orvid::settings {
// One record holds the data for three list editors. Its member initialisers are the values each
// test starts from, because the store is built on a file in a new temporary folder. Changing a
// value here changes the expected rows and counts in the tests below.
struct TListSettings {
    std::vector<std::string> lines{"one", "two", "three"};
    std::vector<std::string> langs{"de"};
    // The initialiser is positional: match_string, username and password come first, as the
    // credential test reads them back, and the last two fields stay empty.
    std::vector<TSettingCredential> logins{{"example.org", "ann", "pw1", "", ""}};
};
ORVID_DECLARE_TYPE(TListSettings);
ORVID_RECORD_TYPE(TListSettings, "test.lists", ORVID_FIELD(lines), ORVID_FIELD(langs),
                  ORVID_FIELD(logins));
}  // namespace orvid::settings

namespace {

// Static storage keeps the address handed to add_record valid for the whole run.
const TListSettings kDefaults;

// Passed to build_settings as the callback that fills the store. The record has to be added before
// the setting_find calls, which look its fields up by name.
void declare(const IAppSettingsPtr& s, int32_t& revision) {
    revision = 1;
    s->add_record("", orvid::base::type_info_of<TListSettings>(), &kDefaults, nullptr);
    auto group = s->group_create("Lists");
    auto ga = new_setting_gui_adapter(nullptr);
    ga->Settitle("Lists");
    ga->Setedit_style_lookup("SettingAppEditGroupStyle");
    group->set_gui_adapter(ga);
    IAppSettingPtr lines, langs, logins;
    s->setting_find("lines", lines);
    s->setting_find("langs", langs);
    s->setting_find("logins", logins);
    // Values and display names are parallel lists. The default "de" is among the values, so one
    // row starts as chosen and the others as available.
    langs->setting_preset()->build_choicelist("langs", {"fr", "de", "it"}, {"French", "German", "Italian"});
    // The first element spells out std::pair to fix the element type; the braced ones after it are
    // converted to that type.
    for (auto& [setting, style] : {std::pair{lines, "SettingStringListStyle"}, {langs, "SettingAppAvailableSelection"},
                                  {logins, "SettingCredentialListStyle"}}) {
        auto a = new_setting_gui_adapter(setting);
        a->Settitle(setting->setting_name());
        a->Setedit_style_lookup(style);
        setting->set_gui_adapter(a);
        group->add_setting(setting);
    }
}

class ListEditors : public ::testing::Test {
protected:
    // The application object comes first because no widget can be made without it, and the store
    // is complete before the editor is attached to it. A failed ASSERT here skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        orvid::test::offscreen_app();
        store = new_app_settings();
        store->build_settings(dir.file("lists.json"), &declare);
        ASSERT_TRUE(store->wait_built(10000));
        store->Setsettings_expertise(settingexpertise_expert);
        host = std::make_unique<QWidget>();
        host->resize(700, 600);
        auto* lay = new QVBoxLayout(host.get());
        auto* search = new QLineEdit(host.get());
        auto* select = new QListWidget(host.get());
        auto* edit = new QListWidget(host.get());
        lay->addWidget(search);
        lay->addWidget(select);
        lay->addWidget(edit, 1);
        editor = new TAppSettingsGUIAdapter(store, search, select, edit);
        ASSERT_TRUE(editor->start_edit_settings());
        host->show();
    }
    // The widgets go before the store is cleared, so no row outlives the settings it shows.
    void TearDown() override {
        host.reset();
        store->clear();
    }
    // Reads the value being edited, so a change shows here without a commit. The name must be one
    // that declare registered.
    Strings value(const std::string& name) {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find(name, s));
        return s->edit_value()->as_string_array();
    }
    QLineEdit* row_edit(QListWidget* l, int r) {
        return qobject_cast<QLineEdit*>(find_style_element(l->itemWidget(l->item(r)), "Edit"));
    }

    // Declared first and so destroyed last: the folder outlives the store whose file lies in it.
    orvid::test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
    std::unique_ptr<QWidget> host;
    TAppSettingsGUIAdapter* editor = nullptr;
};

TEST_F(ListEditors, StringListEditsAddsRemovesAndNavigates) {
    auto* b = editor->binding_of_setting("lines");
    ASSERT_NE(b, nullptr);
    QListWidget* list = b->list_edit();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(row_edit(list, 1)->text(), "two");

    // Typing the text a row already holds replaces nothing.
    emit row_edit(list, 1)->textEdited("two");
    // An invalid property means rowState was never set on the row, which is how an untouched row
    // is told from a "Modified" one.
    EXPECT_FALSE(list->itemWidget(list->item(1))->property("rowState").isValid());
    // The signal is emitted by hand because setText does not raise textEdited; the argument
    // carries the new text.
    emit row_edit(list, 1)->textEdited("TWO");
    EXPECT_EQ(list->itemWidget(list->item(1))->property("rowState").toString(), "Modified");
    EXPECT_EQ(value("lines"), (Strings{"one", "TWO", "three"}));

    // Enter moves to the next row, Up from the first wraps to the last.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(row_edit(list, 0), &enter);
    EXPECT_EQ(list->currentRow(), 1);
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    // The key goes to the edit of row 0 although row 1 is current. The move counts from the row
    // that got the key: 0 wraps to 2, while counting from row 1 would give 0.
    QApplication::sendEvent(row_edit(list, 0), &up);
    EXPECT_EQ(list->currentRow(), 2);

    qobject_cast<QAbstractButton*>(b->FindStyledControl("StringAdd"))->click();
    EXPECT_EQ(value("lines"), (Strings{"one", "TWO", "three", ""}));
    // The list is asked for again once the number of rows has changed, rather than relying on the
    // earlier pointer.
    list = b->list_edit();
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->currentRow(), 3);

    // The list's own remove button with nothing selected drops the last line.
    list->clearSelection();
    qobject_cast<QAbstractButton*>(b->FindStyledControl("StringRemove"))->click();
    EXPECT_EQ(value("lines"), (Strings{"one", "TWO", "three"}));
    // A row's own button drops its row.
    list = b->list_edit();
    // With no selection left, only the button's own row can decide what is removed.
    list->clearSelection();
    qobject_cast<QAbstractButton*>(find_style_element(list->itemWidget(list->item(0)), "ButtonDel"))->click();
    // Runs whatever the click left queued before the value is read; the add and remove buttons
    // above are checked without this.
    QApplication::processEvents();
    EXPECT_EQ(value("lines"), (Strings{"TWO", "three"}));
}

TEST_F(ListEditors, PlainOrderedListHoldsOnlyTheChosenNames) {
    auto* b = editor->binding_of_setting("langs");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->list_selected()->count(), 1);
    // Reads the row labels anew at each call, so the same lambda serves before and after the
    // moves.
    auto available = [&] {
        std::vector<std::string> out;
        QListWidget* l = b->list_available();
        for (int i = 0; i < l->count(); ++i)
            out.push_back(
                qobject_cast<QLabel*>(find_style_element(l->itemWidget(l->item(i)), "text"))->text().toStdString());
        return out;
    };
    // The choices not chosen, in list order (the store adds its "default").
    EXPECT_EQ(available(), (Strings{"fr", "it", "default"}));
    // isVisibleTo asks whether the element is hidden within its row, whatever the state of the
    // windows around it.
    EXPECT_FALSE(b->FindStyledControl("ListSelected")
                     ->findChild<QWidget*>("MaxInstLayout")
                     ->isVisibleTo(b->list_selected()->itemWidget(b->list_selected()->item(0))))
        << "plain lists carry no limit";
    // False moves out of the available list. Row 1 of fr, it, default is "it", which lands after
    // "de".
    b->move_rows_between(false, {1});
    EXPECT_EQ(value("langs"), (Strings{"de", "it"}));
    // True means the chosen list: row 1, "it", moves up by one and changes places with "de".
    b->move_row(true, 1, -1);
    EXPECT_EQ(value("langs"), (Strings{"it", "de"}));
    b->move_rows_between(true, {0});
    EXPECT_EQ(value("langs"), (Strings{"de"}));
    EXPECT_EQ(available(), (Strings{"fr", "default", "it"})) << "a removed row goes to the end";
}

TEST_F(ListEditors, CredentialListEditsFieldsWithoutShowingSecrets) {
    auto* b = editor->binding_of_setting("logins");
    ASSERT_NE(b, nullptr);
    QListWidget* list = b->list_edit();
    ASSERT_EQ(list->count(), 1);
    // Both row lambdas capture the list variable by reference, so they follow it when it is
    // assigned again.
    auto field = [&](int r, const char* n) {
        return qobject_cast<QLineEdit*>(find_style_element(list->itemWidget(list->item(r)), n));
    };
    auto row_text = [&](int r) {
        return qobject_cast<QLabel*>(find_style_element(list->itemWidget(list->item(r)), "Text"))->text();
    };
    // Returns a copy of the credentials, so every check after an edit has to call it again.
    auto logins = [&] {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find("logins", s));
        return s->edit_value()->as_tvalue().get<std::vector<TSettingCredential>>();
    };
    EXPECT_EQ(row_text(0), "ann@example.org");
    // text() gives the real content even in Password mode; the echo mode only changes what is
    // drawn.
    EXPECT_EQ(field(0, "password")->text(), "pw1");
    EXPECT_EQ(field(0, "password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field(0, "videopass")->echoMode(), QLineEdit::Password);
    emit field(0, "username")->textEdited("ann");
    EXPECT_FALSE(list->itemWidget(list->item(0))->property("rowState").isValid()) << "same text, nothing replaced";
    emit field(0, "username")->textEdited("bob");
    EXPECT_EQ(row_text(0), "bob@example.org");
    emit field(0, "password")->textEdited("secret");
    EXPECT_EQ(logins()[0].username, "bob");
    EXPECT_EQ(logins()[0].password, "secret");
    // Editing the name and the password leaves the rest of the record as it was.
    EXPECT_EQ(logins()[0].match_string, "example.org");

    qobject_cast<QAbstractButton*>(b->FindStyledControl("CredentialAdd"))->click();
    list = b->list_edit();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(logins().size(), 2u);
    EXPECT_EQ(list->currentRow(), 1);
    list->clearSelection();
    // The added row 1 was current, so row 0 is selected explicitly. Selected and last row now
    // differ, and the check can tell which one was removed.
    list->item(0)->setSelected(true);
    qobject_cast<QAbstractButton*>(b->FindStyledControl("CredentialRemove"))->click();
    ASSERT_EQ(logins().size(), 1u);
    // The empty name belongs to the added entry; had the last row gone, "bob" would be left.
    EXPECT_EQ(logins()[0].username, "") << "the selected row went, not the last";
}

}  // namespace
