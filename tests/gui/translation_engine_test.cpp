/*
 * Drives a translation engine over live Qt widgets and checks the whole cycle: texts are captured
 * from a form into a store of originals, saved as JSON, reloaded, translated, applied to the
 * widgets and switched back. The tests share one small form, a set of capture rules and a French
 * word list whose keys must match the captured texts exactly. Capture rules have to be set before
 * a crawl, and a crawl has to connect a form before a translation can reach its widgets. The
 * translator in force and the translation parser are process-wide, so tests that apply a
 * translation put a bypass translator back at the end.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "gui/offscreen_app.h"
#include "gui/html_label.h"
#include "gui/qt_live_object.h"
#include "gui/translation_engine.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
using l10n::json;

namespace {

// A small real form: labels, buttons, a line edit, a combo, a tab widget.
struct TestForm {
    // Owns the whole form: every raw pointer below refers to an object that ends up in this
    // dialog's tree and is deleted with it. A test may delete a widget earlier, since a Qt child
    // removes itself from its parent, but the pointer here then dangles.
    std::unique_ptr<QDialog> dialog;
    QLabel* name_label;
    QLabel* number_label;
    QLabel* page_label;
    QPushButton* ok;
    QLineEdit* edit;
    QComboBox* combo;
    QTabWidget* tabs;
    QAction* action;

    TestForm() : dialog(std::make_unique<QDialog>()) {
        dialog->setObjectName("ExportDialog");
        dialog->setWindowTitle("Export settings");
        auto* layout = new QVBoxLayout(dialog.get());
        name_label = new QLabel("File name", dialog.get());
        name_label->setObjectName("lblName");
        // A text that is only a number, there to show that ignore_numbers keeps it out of the
        // store and that applying a translation leaves it alone.
        number_label = new QLabel("3.5", dialog.get());
        number_label->setObjectName("lblNumber");
        ok = new QPushButton("Convert now", dialog.get());
        ok->setObjectName("btnOk");
        ok->setToolTip("Start the conversion");
        edit = new QLineEdit(dialog.get());
        edit->setObjectName("edName");
        edit->setPlaceholderText("Type a name");
        combo = new QComboBox(dialog.get());
        combo->setObjectName("cbQuality");
        combo->addItems({"Fast", "Best quality"});
        tabs = new QTabWidget(dialog.get());
        tabs->setObjectName("tabs");
        // Created without a parent because addTab() moves the page into the tab widget's internal
        // stacked widget. That widget therefore appears in component paths as
        // qt_tabwidget_stackedwidget, between "tabs" and the page name.
        auto* general = new QWidget();
        general->setObjectName("pageGeneral");
        page_label = new QLabel("Output folder", general);
        page_label->setObjectName("lblFolder");
        tabs->addTab(general, "General");
        auto* advanced = new QWidget();
        advanced->setObjectName("pageAdvanced");
        tabs->addTab(advanced, "Advanced");
        // An action is a QObject but not a widget, so it never enters the layout. The crawl can
        // reach it only as a child object of the dialog.
        action = new QAction("Open the log", dialog.get());
        action->setObjectName("actLog");
        // page_label is missing from this list on purpose: it lives on the General page, not
        // directly in the dialog's layout.
        for (QWidget* w : std::initializer_list<QWidget*>{name_label, number_label, ok, edit, combo, tabs})
            layout->addWidget(w);
    }
};

// The rules of the program's engine in Qt's property names.
void qt_capture_rules(TTranslationEngine& e) {
    // Builds the complete rule set locally and hands it to the engine in one call at the end. It
    // must run before the first crawl, as the rules decide which properties are read and which
    // texts are skipped.
    l10n::Tcaptured_properties c;
    c.ignore_numbers = true;
    c.ignore_if_default = true;
    c.ignore_tags = "### xxx XXX <<< >>>";
    c.ignore_smaller_than = 2;
    const std::vector<std::string> ignored{"##"};
    c.set_ignore_strings(&ignored);
    auto add = [&](const char* name, l10n::TPropertyType type, uint16_t flags) {
        // Add() returns a reference to the new rule inside the set, so the fields are filled in
        // place and nothing has to be stored back.
        auto& r = c.Add();
        r.property_name = name;
        r.property_type = type;
        r.content_flags = flags;
    };
    add("placeholderText", l10n::TPropertyType::string_property, 0);
    add("windowTitle", l10n::TPropertyType::string_property, 0);
    add("toolTip", l10n::TPropertyType::string_property, 0);
    // QComboBox and QTabWidget have no Qt properties called "items" and "tabTexts"; the live
    // object views supply them. Both carry flag value 1, and an original captured through such a
    // rule shows tf_array in the capture test.
    add("items", l10n::TPropertyType::stringlist_property, 1);
    add("tabTexts", l10n::TPropertyType::stringlist_property, 1);
    add("text", l10n::TPropertyType::string_property, 0);
    e.set_capture(c);
}

// A translation of the store's originals: each text found in `words` gets
// its translation, every other original stays untranslated.
l10n::ITranslationInternalPtr make_translation(TTranslationEngine& e,
                                               const std::map<std::string, std::string>& words) {
    // Made without a locale, because these translations are applied directly and never looked up
    // by language. With an empty word map the loop below does not run, and the result is a
    // translation without entries, which brings the originals back when applied.
    auto tx = l10n::TTranslation::Create(e.NakedProvider(), nullptr, l10n::txsrc_local_file);
    tx->Init(nullptr, e.soft_name());
    for (const auto& [from, to] : words) {
        l10n::IOriginalItemInternalPtr org;
        // The function returns a value, so a fatal ASSERT macro cannot be used here. A missing
        // original is recorded as a failure and skipped, and the remaining words are still
        // entered.
        if (!tx->FindOriginalByText(from, org)) {
            ADD_FAILURE() << "no original " << from;
            continue;
        }
        auto entry = org->translation();
        entry->Setas_string(to);
        // The entry takes the revision of its original, with 1 as the lowest value: an original at
        // revision 42 gives 42, one at revision 0 gives 1.
        entry->Setrevision(org->Getrevision() > 0 ? org->Getrevision() : 1);
    }
    return tx;
}

// Runs the GUI queue until cond holds (or 10 s pass).
bool pump_until(const std::function<bool()>& cond) {
    // Tests the condition before handling events, so one that already holds returns true without
    // touching the queue. The time limit is looked at only after the condition has failed. A
    // timeout just returns false, so callers have to assert the result.
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > 10000) return false;
        // The 50 ms bound limits one round of event handling, so the condition and the time limit
        // are looked at again even when events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

std::vector<std::string> combo_items(QComboBox* c) {
    std::vector<std::string> out;
    for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i).toStdString());
    return out;
}

// Looks the original up by its full text, then searches its references for one that matches both
// path and property. It returns false for an unknown text as well as for a missing reference, so a
// failed check does not tell which of the two happened.
bool has_ref(TTranslationEngine& e, const std::string& text, const std::string& path, const std::string& prop) {
    l10n::IOriginalItemInternalPtr org;
    if (!e.NakedProvider()->ByString(text, org)) return false;
    for (const auto& r : org->refs())
        if (r->Getcomp_path() == path && r->Getprop_name() == prop) return true;
    return false;
}

// A full capture crawl: begin and end enclose the walk, and the null argument means nobody is
// notified of crawled components. Passing false makes the walk record new references; the tests
// pass true where a form is only to be reconnected to loaded originals.
void capture(TTranslationEngine& e, QObject* root) {
    e.begin_crawl(nullptr);
    e.crawl_widget(root, false);
    e.end_crawl();
}

// The items of a list form one original, joined by line breaks, so a combo box or a tab widget has
// a single key here and its translation must keep the same number of lines. "3.5" has no entry
// because it is never captured, and make_translation() would report it as missing.
const std::map<std::string, std::string> kFrench = {
    {"Export settings", "Réglages d'export"}, {"File name", "Nom du fichier"},
    {"Convert now", "Convertir"},             {"Start the conversion", "Lancer la conversion"},
    {"Type a name", "Tapez un nom"},          {"Fast\nBest quality", "Rapide\nMeilleure qualité"},
    {"General\nAdvanced", "Général\nAvancé"}, {"Output folder", "Dossier de sortie"},
    {"Open the log", "Ouvrir le journal"},
};

}  // namespace

// Checks the view layer alone, without an engine: property lookup and type, list properties,
// component paths, and what a view does once its object is gone.
TEST(QtLiveObject, PropertiesAndItemTexts) {
    test::offscreen_app();
    TestForm f;
    TQtLiveObjects views;
    auto label = views.get(f.name_label);
    l10n::TRttiProperty p;
    ASSERT_TRUE(label->find_property("TEXT", p)) << "names ignore case, as the type information does";
    EXPECT_EQ(p.name, "text");
    EXPECT_EQ(p.kind, base::TTypeKind::tkUString);
    EXPECT_TRUE(p.writable);
    ASSERT_TRUE(label->find_property("wordWrap", p));
    // A boolean Qt property is reported as an enumeration, so its value arrives as an ordinal:
    // wordWrap is off by default in a QLabel and reads as 0 below.
    EXPECT_EQ(p.kind, base::TTypeKind::tkEnumeration);
    l10n::TRttiValue v;
    ASSERT_TRUE(label->read_property(p, v));
    EXPECT_EQ(v.ordinal, 0);
    EXPECT_FALSE(label->find_property("items", p)) << "item texts only for combo boxes";

    auto combo = views.get(f.combo);
    ASSERT_TRUE(combo->find_property("Items", p));
    EXPECT_TRUE(p.is_string_list);
    // Three lines are written to a combo box with two items. The first two replace the existing
    // texts and "C" is dropped, since a write changes item texts but never the number of items.
    ASSERT_TRUE(combo->write_property(p, l10n::TRttiValue::of_lines({"A", "B", "C"})));
    EXPECT_EQ(combo_items(f.combo), (std::vector<std::string>{"A", "B"})) << "no item added";
    // The second way to reach the items: a list object that works on the combo box itself, so
    // set_string() shows up in the widget at once with no separate write.
    auto* list = combo->object_property("items");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->string_count(), 2);
    list->set_string(1, "Z");
    EXPECT_EQ(f.combo->itemText(1).toStdString(), "Z");

    auto tabs = views.get(f.tabs);
    ASSERT_TRUE(tabs->find_property("tabTexts", p));
    ASSERT_TRUE(tabs->read_property(p, v));
    EXPECT_EQ(v.lines, (std::vector<std::string>{"General", "Advanced"}));

    // Component tree: paths start at the window.
    EXPECT_EQ(l10n::component_path(views.get(f.page_label).get(), false),
              "ExportDialog.tabs.qt_tabwidget_stackedwidget.pageGeneral.lblFolder");
    // The raw pointer outlives the temporary returned by get() because the views collection keeps
    // the view.
    auto* dialog_view = views.get(f.dialog.get()).get();
    EXPECT_EQ(dialog_view->role(), l10n::ELiveRole::lr_form);
    EXPECT_EQ(l10n::component_path(dialog_view, false), "ExportDialog");

    // A destroyed object's view stays valid and answers nothing.
    auto* raw = views.get(f.ok).get();
    delete f.ok;
    bool w = true;
    EXPECT_EQ(raw->property_kind("text", w), l10n::EPropertyKind::pk_missing);
    EXPECT_FALSE(raw->write_string("text", "x"));
}

// The full cycle with one engine and one form: capture, save, apply through the event queue, then
// return to the originals.
TEST(TranslationEngine, CaptureWriteApplyAndSwitchBack) {
    test::offscreen_app();
    test::TempDir tmp;
    TestForm f;
    TTranslationEngine e;
    qt_capture_rules(e);
    e.set_folder_path(tmp.str() + "/lang");
    e.set_soft_name("Test Soft");
    // With automatic counting a crawl that adds references moves the revision on by one, here from
    // 0 to 1.
    e.set_revision_update(ETxRevision::txrev_autoinc);

    capture(e, f.dialog.get());
    EXPECT_EQ(e.revision(), 1) << "the crawl took the new revision";
    EXPECT_TRUE(has_ref(e, "File name", "ExportDialog.lblName", "text"));
    EXPECT_TRUE(has_ref(e, "Export settings", "ExportDialog", "windowTitle"));
    EXPECT_TRUE(has_ref(e, "Start the conversion", "ExportDialog.btnOk", "toolTip"));
    EXPECT_TRUE(has_ref(e, "Type a name", "ExportDialog.edName", "placeholderText"));
    EXPECT_TRUE(has_ref(e, "Fast\nBest quality", "ExportDialog.cbQuality", "items"));
    EXPECT_TRUE(has_ref(e, "General\nAdvanced", "ExportDialog.tabs", "tabTexts"));
    EXPECT_TRUE(has_ref(e, "Open the log", "ExportDialog.actLog", "text"));
    l10n::IOriginalItemInternalPtr org;
    EXPECT_FALSE(e.NakedProvider()->ByString("3.5", org)) << "numbers are not captured";
    ASSERT_TRUE(e.NakedProvider()->ByString("General\nAdvanced", org));
    EXPECT_TRUE(org->Getflags().contains(l10n::tf_array));

    // The originals file.
    ASSERT_TRUE(e.save_originals(""));
    const std::string path = tmp.str() + "/lang/Test Soft_originals.json";
    const std::string text = test::read_file(path);
    // The bytes are read as unsigned char because a signed char above 0x7F would be negative and
    // pass the comparison, hiding the very characters this loop looks for.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII characters are escaped";
    const json saved = json::parse(text);
    std::vector<std::string> keys;
    // Compares the order of the keys as well as their names. This relies on the json type keeping
    // insertion order; a sorted one would put "folder_path" first.
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"originals", "revision", "software_name", "timestamp", "folder_path",
                                              "update_url", "revision_update"}));
    EXPECT_EQ(saved["software_name"], "Test Soft");
    EXPECT_EQ(saved["revision_update"], "txrev_autoinc");
    EXPECT_EQ(saved["timestamp"].get<int64_t>(), e.save_timestamp());
    EXPECT_EQ(saved["originals"].size(), e.NakedProvider()->original_items().size());

    // Apply a translation through the GUI queue.
    auto fr = make_translation(e, kFrench);
    // Only queues the work. The label is checked right after the call, before any event is
    // handled, to prove that nothing was written synchronously.
    fr->Start_Apply();
    EXPECT_EQ(f.name_label->text().toStdString(), "File name") << "applied later, on the GUI thread";
    // Waits for one label only, and the checks that follow do not pump again. They therefore also
    // require that a single pass on the GUI thread writes all the components.
    ASSERT_TRUE(pump_until([&] { return f.name_label->text() == QString::fromUtf8("Nom du fichier"); }));
    EXPECT_EQ(f.dialog->windowTitle(), QString::fromUtf8("Réglages d'export"));
    EXPECT_EQ(f.ok->text(), "Convertir");
    EXPECT_EQ(f.ok->toolTip(), "Lancer la conversion");
    EXPECT_EQ(f.edit->placeholderText(), "Tapez un nom");
    EXPECT_EQ(combo_items(f.combo), (std::vector<std::string>{"Rapide", "Meilleure qualité"}));
    EXPECT_EQ(f.tabs->tabText(0), QString::fromUtf8("Général"));
    EXPECT_EQ(f.tabs->tabText(1), QString::fromUtf8("Avancé"));
    EXPECT_EQ(f.page_label->text(), "Dossier de sortie");
    EXPECT_EQ(f.action->text(), "Ouvrir le journal");
    EXPECT_EQ(f.number_label->text(), "3.5");
    EXPECT_EQ(base::translate("File name"), "Nom du fichier") << "the applied translation translates";

    // Switch back: a translation without entries shows the originals.
    auto en = make_translation(e, {});
    en->Start_Apply();
    ASSERT_TRUE(pump_until([&] { return f.name_label->text() == "File name"; }));
    EXPECT_EQ(f.dialog->windowTitle(), "Export settings");
    EXPECT_EQ(combo_items(f.combo), (std::vector<std::string>{"Fast", "Best quality"}));
    EXPECT_EQ(f.tabs->tabText(0), "General");
    EXPECT_EQ(f.ok->toolTip(), "Start the conversion");
    // Applying a translation also replaced the process-wide translator, as the base::translate()
    // check above shows. Without this reset, later tests in the same process would start with it
    // still in place.
    base::set_translator(base::new_bypass_translator());
}

// Shows that the file alone is enough to link stored texts to a form that has been built anew.
TEST(TranslationEngine, OriginalsFileReconnectsANewForm) {
    test::offscreen_app();
    test::TempDir tmp;
    const std::string file = tmp.str() + "/orig/App_originals.json";
    std::filesystem::create_directories(tmp.str() + "/orig");
    {
        // The inner scope destroys this form and engine before the second pair is created, so
        // nothing but the saved file can carry the originals over.
        TestForm f;
        TTranslationEngine e;
        qt_capture_rules(e);
        e.set_soft_name("App");
        e.set_update_url("http://127.0.0.1:1/get_translation.php");
        e.set_sensitive_key("{00000000-0000-0000-0000-000000000001}");
        capture(e, f.dialog.get());
        ASSERT_TRUE(e.save_originals(file));
        EXPECT_EQ(test::read_file(file).find("0000-0000-0000"), std::string::npos) << "the digest key stays out";
    }
    TestForm f;
    TTranslationEngine e;
    qt_capture_rules(e);
    ASSERT_TRUE(e.load_originals(file));
    EXPECT_EQ(e.soft_name(), "App");
    EXPECT_EQ(e.update_url(), "http://127.0.0.1:1/get_translation.php");
    // Loading also sets the lookup folder, to the directory that holds the file.
    EXPECT_EQ(e.NakedProvider()->Getlookup_folder(), tmp.str() + "/orig");
    // The run-time crawl only reconnects what the file names.
    auto* extra = new QLabel("Not in the file", f.dialog.get());
    extra->setObjectName("lblExtra");
    // Counted after the load and before the crawl, so the difference is exactly what the crawl
    // adds. That is one text: the form's other texts are already in the file, and "3.5" is ignored
    // by the rules.
    const size_t before = e.NakedProvider()->original_items().size();
    e.crawl_widget(f.dialog.get(), true);
    l10n::IOriginalItemInternalPtr org;
    ASSERT_TRUE(e.NakedProvider()->ByString("Not in the file", org));
    EXPECT_EQ(org->reference_count(), 0) << "an unknown text joins the store without references";
    EXPECT_EQ(e.NakedProvider()->original_items().size(), before + 1);
    TComponentRec rec;
    // With false as the last argument only existing records are searched. The extra label has none
    // because its text got no reference, while the name label was reconnected and has one
    // property, its text.
    EXPECT_FALSE(e.find_component(e.live(extra), rec, false));
    ASSERT_TRUE(e.find_component(e.live(f.name_label), rec, false));
    ASSERT_EQ(rec.props.size(), 1u);
    EXPECT_EQ(rec.path, "ExportDialog.lblName");

    auto fr = make_translation(e, kFrench);
    // Apply() works synchronously on the calling thread, unlike Start_Apply(), so the widgets can
    // be checked at once without pumping events.
    fr->Apply();
    EXPECT_EQ(f.name_label->text(), "Nom du fichier");
    EXPECT_EQ(combo_items(f.combo), (std::vector<std::string>{"Rapide", "Meilleure qualité"}));
    EXPECT_EQ(f.tabs->tabText(1), QString::fromUtf8("Avancé"));
    EXPECT_EQ(fr->Getstats().failed_reference_count, 0);
    // The result counts the components written: 1 for the name label, and -1 for a text the store
    // does not hold. After the label is deleted the same call gives 0, because the original is
    // still known but nothing is connected to it.
    EXPECT_EQ(e.apply_connected_string("File name"), 1);
    EXPECT_EQ(e.apply_connected_string("No such text"), -1);

    // A destroyed component leaves its originals.
    delete f.name_label;
    EXPECT_EQ(e.apply_connected_string("File name"), 0);
    fr->Apply();
    // A component that has been destroyed is no longer connected, so applying again does not count
    // it as a failed reference.
    EXPECT_EQ(fr->Getstats().failed_reference_count, 0);
    base::set_translator(base::new_bypass_translator());

    // Files that do not load.
    TTranslationEngine other;
    // Three kinds of input must make the load return false: a file that does not exist, text that
    // is not JSON, and valid JSON with an empty software name and no originals.
    EXPECT_FALSE(other.load_originals(tmp.str() + "/missing.json"));
    test::write_file(tmp.str() + "/bad.json", "{not json");
    EXPECT_FALSE(other.load_originals(tmp.str() + "/bad.json"));
    test::write_file(tmp.str() + "/nameless.json", R"({"software_name":"","originals":[]})");
    EXPECT_FALSE(other.load_originals(tmp.str() + "/nameless.json"));
}

namespace {
// A widget that refuses localisation through the trigger interface. The refusal also covers what
// it contains: the label placed inside it in the test below must not be captured.
class GuardedPanel : public QWidget, public base::IlocalisationTrigger {
public:
    bool localisation_allowed() override { return false; }
};
}  // namespace

// Covers the ways to keep texts out of the store: an excluded component path, an excluded single
// property, a component that refuses, and the removal of one existing reference.
TEST(TranslationEngine, Exclusions) {
    test::offscreen_app();
    TestForm f;
    auto* guarded = new GuardedPanel();
    guarded->setParent(f.dialog.get());
    guarded->setObjectName("pnlLog");
    auto* inner = new QLabel("Inside the log", guarded);
    inner->setObjectName("lblInner");
    TTranslationEngine e;
    qt_capture_rules(e);
    // An entry is either a component path, which excludes the component and everything below it,
    // or a path followed by a property name, which excludes just that property. Upper and lower
    // case do not matter, as "TABS" matches the widget named "tabs".
    e.set_not_localised({"ExportDialog.TABS", "ExportDialog.btnOk.toolTip"});
    capture(e, f.dialog.get());
    l10n::IOriginalItemInternalPtr org;
    EXPECT_FALSE(e.NakedProvider()->ByString("General\nAdvanced", org)) << "an excluded path (any case)";
    EXPECT_FALSE(e.NakedProvider()->ByString("Output folder", org)) << "nor what it owns";
    EXPECT_FALSE(e.NakedProvider()->ByString("Start the conversion", org)) << "one excluded property";
    EXPECT_TRUE(has_ref(e, "Convert now", "ExportDialog.btnOk", "text")) << "the others of that component";
    EXPECT_FALSE(e.NakedProvider()->ByString("Inside the log", org)) << "a component that refuses";
    EXPECT_FALSE(e.is_localisable(e.live(guarded)));
    EXPECT_FALSE(e.is_localisable(e.live(f.tabs)));
    EXPECT_TRUE(e.is_localisable(e.live(f.ok)));
    // The engine can be viewed as a live object like any other, and it does not count as
    // localisable itself.
    EXPECT_FALSE(e.is_localisable(e.live(&e)));

    // The return value tells whether the exclusion list changed, not whether the component is
    // localisable now. The first call removes an entry and gives true, and the repeated call finds
    // nothing to remove and gives false.
    EXPECT_TRUE(e.set_localisable(e.live(f.tabs), true)) << "it was excluded";
    EXPECT_FALSE(e.set_localisable(e.live(f.tabs), true));
    EXPECT_TRUE(e.set_localisable(e.live(f.name_label), false)) << "it was missing";
    EXPECT_FALSE(e.is_localisable(e.live(f.name_label)));

    ASSERT_TRUE(e.NakedProvider()->ByString("Convert now", org));
    // A copy of the list, so refs[0] can still be used after dont_localise() has taken that
    // reference away from the original. The last check in this test passes the same reference
    // again.
    auto refs = org->references();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_TRUE(e.dont_localise(refs[0]));
    EXPECT_EQ(org->reference_count(), 0);
    const auto& nl = e.not_localised();
    EXPECT_NE(std::find(nl.begin(), nl.end(), "ExportDialog.btnOk.text"), nl.end()) << "the reference's key";
    EXPECT_TRUE(e.is_localisable(e.live(f.ok))) << "only that property is excluded";
    EXPECT_FALSE(e.dont_localise(refs[0])) << "already gone";
}

// Follows the revision number through the automatic, manual and Unix time modes, and through
// updates that are opened and closed by hand.
TEST(TranslationEngine, Revisions) {
    test::offscreen_app();
    TTranslationEngine e;
    e.set_revision_update(ETxRevision::txrev_autoinc);
    // A new revision may be taken only while an update is open; outside one, the call throws.
    // Closing an update that was never opened merely returns false.
    EXPECT_THROW(e.new_revision(), base::EAssertionFailed);
    EXPECT_FALSE(e.end_revision_update());
    ASSERT_TRUE(e.start_revision_update());
    EXPECT_FALSE(e.start_revision_update()) << "one update at a time";
    EXPECT_EQ(e.new_revision(), 1);
    // Closing reports whether any reference took the new revision. None did here, so the previous
    // number is restored.
    EXPECT_FALSE(e.end_revision_update()) << "no reference took revision 1";
    EXPECT_EQ(e.revision(), 1) << "a previous revision of 0 comes back as 1";

    e.set_revision_update(ETxRevision::txrev_manual);
    e.set_revision(7);
    EXPECT_EQ(e.revision(), 7);
    e.set_revision_update(ETxRevision::txrev_unixtime);
    e.set_revision(9);
    EXPECT_EQ(e.revision(), 7) << "written only in manual mode";
    ASSERT_TRUE(e.start_revision_update());
    // In this mode the revision comes from the clock, so only a lower bound can be tested, one
    // that the current time in seconds has long passed.
    EXPECT_GT(e.new_revision(), 1700000000);
    TestForm f;
    qt_capture_rules(e);
    // The crawl has to run between start and end of the update, because its new references are
    // what makes end_revision_update() return true.
    e.crawl_widget(f.dialog.get(), false);
    EXPECT_TRUE(e.end_revision_update()) << "the crawl's references took the new revision";
    EXPECT_GT(e.revision(), 1700000000);
}

// Plays both halves of the engine's life: one engine captures a form and writes a French
// translation file, then a second engine, given only the streamed originals and the folder, finds
// that file and applies it to a new form.
TEST(TranslationEngine, LoadedListsTheLocalFolderAndAppliesALoadedTranslation) {
    test::offscreen_app();
    test::TempDir tmp;
    const std::string lang = tmp.str() + "/lang";
    std::string streamed;
    {
        // Design time: capture the form, keep its originals as the form
        // stream would, and have a French translation written to the folder.
        TestForm f;
        TTranslationEngine design;
        qt_capture_rules(design);
        design.set_soft_name("Test Soft");
        capture(design, f.dialog.get());
        streamed = design.OriginalsJSON();
        base::ILocalePtr fr;
        // A real locale is needed here, unlike in make_translation(), because the second engine
        // later asks for this translation by its language code.
        ASSERT_TRUE(base::get_international()->find_lang("fr-FR", fr));
        auto tx = l10n::TTranslation::Create(design.NakedProvider(), fr, l10n::txsrc_local_file);
        tx->Init(fr, "Test Soft");
        for (const auto& [from, to] : kFrench) {
            l10n::IOriginalItemInternalPtr org;
            ASSERT_TRUE(tx->FindOriginalByText(from, org)) << from;
            org->translation()->Setas_string(to);
            org->translation()->Setrevision(org->Getrevision() > 0 ? org->Getrevision() : 1);
        }
        l10n::install_translation_files();
        design.NakedProvider()->Setlookup_folder(lang);
        std::filesystem::create_directories(lang);
        // Saves into the provider's lookup folder set above and returns the folder used, which is
        // why the result can be compared with it.
        ASSERT_EQ(tx->SaveToDirectory(), lang);
    }
    ASSERT_FALSE(streamed.empty());
    EXPECT_EQ(json::parse(streamed).begin().key(), "originals");

    TestForm f;
    TTranslationEngine e;
    qt_capture_rules(e);
    // The streamed text holds only the originals, so the soft name and the folder have to be set
    // by hand. The name is the one the French translation was initialised with.
    e.set_soft_name("Test Soft");
    e.set_folder_path(lang);
    e.set_OriginalsJSON(streamed);
    // Guards the list of sizes, which the callback fills and the wait below reads, so the check
    // holds whichever thread reports the change.
    std::mutex m;
    std::vector<size_t> listed;
    std::vector<bool> applied;
    int init_calls = 0;
    e.OnInitializeTranslationLoader = [&](TTranslationEngine*) { ++init_calls; };
    e.OnTranslationListChanged = [&](TTranslationEngine*, const l10n::TTranslationAvailableList& list) {
        std::lock_guard l(m);
        listed.push_back(list.size());
    };
    e.OnTranslationAfterApply = [&](TTranslationEngine*, const l10n::ITranslationPtr&, bool changed) {
        applied.push_back(changed);
    };
    // The callbacks are assigned before this call because it runs the loader initialisation and
    // starts the listing; one set later could miss its event. It also puts the engine's parser
    // into the process-wide slot.
    e.Loaded();
    EXPECT_EQ(init_calls, 1);
    l10n::ITranslationParserPtr slot;
    ASSERT_TRUE(l10n::get_translation_parser(slot));
    EXPECT_EQ(slot, e.parser()) << "the parser is process-wide";
    // The source counts as loaded before the list change reaches the GUI
    // thread: wait for both.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard l(m);
        return e.source_loaded(l10n::txsrc_local_file) && !listed.empty();
    }));
    {
        std::lock_guard l(m);
        EXPECT_EQ(listed, std::vector<size_t>{1}) << "the local folder holds one translation";
    }
    EXPECT_FALSE(e.source_loaded(l10n::txsrc_online)) << "no server address: never listed";
    EXPECT_EQ(e.available_translations_count(), 1);

    // The streamed originals came from a form that no longer exists, so the new form has to be
    // connected to them before a translation is loaded.
    e.forms_created();  // the run-time crawl reconnects the live form
    EXPECT_FALSE(e.start_load_translation("de-DE", "")) << "not available";
    // True means only that loading has started; the texts arrive later through the event queue. A
    // language that was not listed is refused at once with false.
    ASSERT_TRUE(e.start_load_translation("fr-FR", "local"));
    ASSERT_TRUE(pump_until([&] { return f.name_label->text() == "Nom du fichier"; }));
    EXPECT_EQ(combo_items(f.combo), (std::vector<std::string>{"Rapide", "Meilleure qualité"}));
    EXPECT_EQ(f.tabs->tabText(1), QString::fromUtf8("Avancé"));
    EXPECT_EQ(f.ok->toolTip(), "Lancer la conversion");
    // Waited for separately, since the label can already show its new text before the callback has
    // reported that the apply is finished.
    ASSERT_TRUE(pump_until([&] { return !applied.empty(); }));
    EXPECT_TRUE(applied.back()) << "a new translation is in force";
    auto list = e.available_translations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].loaded);

    // Back to the originals.
    auto none = e.new_translation(nullptr, l10n::txsrc_local_file);
    ASSERT_TRUE(none);
    none->Apply();
    EXPECT_EQ(f.name_label->text(), "File name");
    EXPECT_EQ(f.tabs->tabText(1), "Advanced");
    base::set_translator(base::new_bypass_translator());
}

// The process-wide parser slot belongs to the engine that filled it: destroying the engine must
// leave the slot empty for whatever runs next.
TEST(TranslationEngine, DestructionEmptiesTheParserSlot) {
    test::offscreen_app();
    test::TempDir tmp;
    {
        TTranslationEngine e;
        e.set_folder_path(tmp.str());
        e.Loaded();
        // Declared after the engine, so it is destroyed first and gives up its hold on the parser
        // before the engine's destructor runs.
        l10n::ITranslationParserPtr p;
        ASSERT_TRUE(l10n::get_translation_parser(p));
        ASSERT_TRUE(pump_until([&] { return e.source_loaded(l10n::txsrc_local_file); }))
            << "an empty folder still counts as listed";
    }
    l10n::ITranslationParserPtr p;
    EXPECT_FALSE(l10n::get_translation_parser(p));
}

namespace {
// Notes each crawled component in the order visited, with the number of originals found on it. The
// components are kept as plain pointers and are not owned.
struct CrawlRecorder : l10n::IComponentCrawlNotifClient {
    std::vector<std::pair<l10n::TLiveObject*, size_t>> seen;
    void component_crawled(l10n::TLiveObject* c, const std::vector<l10n::IOriginalItemPtr>& o) override {
        seen.emplace_back(c, o.size());
    }
};
}  // namespace

// Covers paths beside the normal form crawl: style trees, controls created after the crawl, a
// label with an HTML source, and records created on demand from loaded originals.
TEST(TranslationEngine, StylesLateControlsAndGlue) {
    test::offscreen_app();
    TTranslationEngine e;
    qt_capture_rules(e);
    // Adds one rule to the set already in the engine instead of replacing it. The two flag bits,
    // 64 + 128 = 192, come back on the captured original as tf_html and tf_keep_links.
    auto& html = e.capture().Add();
    html.property_name = "HTMLText";
    html.content_flags = (1u << 6) | (1u << 7);

    // A style element tree: addressed by prefix and style names, marked as
    // coming from a style book; an unnamed element stops the walk below it.
    QWidget style;
    style.setObjectName("ListItemStyle");
    auto* caption = new QLabel("Encoder name", &style);
    caption->setObjectName("Caption");
    auto* anon = new QWidget(&style);
    new QLabel("Hidden below an unnamed element", anon);
    auto recorder = std::make_shared<CrawlRecorder>();
    e.begin_crawl(recorder);
    // The prefix already ends with a dot and is joined directly to the style names, so the label
    // gets the path "FrmTest.StyleBook(Light).ListItemStyle.Caption".
    e.crawl_style_tree("FrmTest.StyleBook(Light).", &style, false);
    e.end_crawl();
    ASSERT_TRUE(has_ref(e, "Encoder name", "FrmTest.StyleBook(Light).ListItemStyle.Caption", "text"));
    l10n::IOriginalItemInternalPtr org;
    ASSERT_TRUE(e.NakedProvider()->ByString("Encoder name", org));
    EXPECT_EQ(org->refs()[0]->Getsource(), l10n::lss_stylebook);
    EXPECT_FALSE(e.NakedProvider()->ByString("Hidden below an unnamed element", org));
    ASSERT_EQ(recorder->seen.size(), 2u) << "the style root and its named child";
    // Comparing pointers works because live() returns the same view for the same object as the one
    // the crawl reported.
    EXPECT_EQ(recorder->seen[1], std::make_pair(e.live(caption), size_t{1}));

    // A control made after the crawl, with a text the store knows, takes the
    // translation in force; one with an unknown text is left alone.
    TestForm f;
    e.begin_crawl(nullptr);
    e.crawl_widget(f.dialog.get(), false);
    e.end_crawl();
    auto fr = make_translation(e, kFrench);
    fr->Apply();
    // Created after the translation was applied and never crawled, so the only link between this
    // label and the store is its text.
    auto* late = new QLabel("File name", f.dialog.get());
    late->setObjectName("lblLate");
    auto* other = new QLabel("Brand new text", f.dialog.get());
    other->setObjectName("lblOther");
    // Matches by text alone and records nothing: a known text is replaced by its translation, and
    // an unknown one is neither changed nor stored. That is why apply_connected_string()
    // afterwards still counts only the original name label.
    EXPECT_TRUE(e.localise_widget(f.dialog.get()));
    EXPECT_EQ(late->text(), "Nom du fichier");
    EXPECT_EQ(other->text(), "Brand new text");
    EXPECT_FALSE(e.NakedProvider()->ByString("Brand new text", org)) << "nothing is added to the store";
    EXPECT_EQ(e.apply_connected_string("File name"), 1) << "the late label has no reference of its own";

    // The HTML label's source is captured, not its rendered document.
    TCSSLookupHtLabel label(f.dialog.get());
    label.setObjectName("htInfo");
    label.setHTMLText("<b>Ready</b> to convert");
    e.crawl_widget(&label, false);
    EXPECT_TRUE(has_ref(e, "<b>Ready</b> to convert", "ExportDialog.htInfo", "HTMLText"));
    ASSERT_TRUE(e.NakedProvider()->ByString("<b>Ready</b> to convert", org));
    EXPECT_TRUE(org->Getflags().contains(l10n::tf_html));
    EXPECT_TRUE(org->Getflags().contains(l10n::tf_keep_links));
    base::set_translator(base::new_bypass_translator());

    // Glue: a component that the originals name gets a record on demand.
    TTranslationEngine g;
    qt_capture_rules(g);
    ASSERT_TRUE(g.load_originals_json(e.save_originals_json(true), true));
    TestForm f2;
    TComponentRec rec;
    // The second form was never crawled, so a plain search finds no record. With true as the last
    // argument the engine looks for originals that name the component's path and builds the record
    // from them.
    EXPECT_FALSE(g.find_component(g.live(f2.ok), rec, false));
    ASSERT_TRUE(g.find_component(g.live(f2.ok), rec, true));
    ASSERT_EQ(rec.props.size(), 2u) << "text and toolTip";
    // Collected into a set because the order of the properties within the record is not part of
    // what is tested.
    std::set<std::pair<std::string, std::string>> props;
    for (const auto& p : rec.props) props.emplace(p.prop->property_name, p.orig->Getas_string());
    EXPECT_EQ(props, (std::set<std::pair<std::string, std::string>>{{"text", "Convert now"},
                                                                    {"toolTip", "Start the conversion"}}));
    // Only the button that was asked for has a record; the other widgets of the form stay
    // unconnected until they are looked up or crawled.
    EXPECT_EQ(g.component_count(), 1u);
    EXPECT_FALSE(g.find_component(g.live(f2.number_label), rec, true)) << "no original names it";
}

// Needs no form: originals come from source text and JSON strings, and the test follows them
// through the brief, full and streamed formats.
TEST(TranslationEngine, OriginalsJsonAndSourceTexts) {
    test::offscreen_app();
    TTranslationEngine e;
    // Manual mode has to be chosen first, since set_revision() is ignored in the other modes. The
    // original added below then takes revision 42.
    e.set_revision_update(ETxRevision::txrev_manual);
    e.set_revision(42);
    e.set_soft_name("Soft");
    l10n::TCapturedEntity cap;
    cap.content = "Unable to open %s";
    // The %s placeholder is what makes the new original carry the tf_var_printf flag.
    cap.line = 12;
    cap.col = 7;
    auto org = e.add_source_original(cap, {}, "/src/app/main.cpp");
    ASSERT_TRUE(org);
    EXPECT_TRUE(org->Getflags().contains(l10n::tf_var_printf));
    EXPECT_EQ(org->Getrevision(), 42);
    ASSERT_EQ(org->refs().size(), 1u);
    // The reference keeps the bare file name as its unit: "/src/app/main.cpp" becomes "main.cpp".
    EXPECT_EQ(org->refs()[0]->Getunit_name(), "main.cpp");

    l10n::TCapturedEntity clash = cap;
    clash.content = "Another text";
    l10n::TCapturedEntity id;
    // A custom id is passed as an extra entity of the form "id=...". This one belongs to the text
    // added above, so using it with different content has to throw instead of tying one id to two
    // texts.
    id.content = std::string("id=") + org->Getid();
    EXPECT_THROW(e.add_source_original(clash, {id}, "/src/other.cpp"), base::Exception)
        << "a custom id that names another text";

    // Without the settings the output holds the type marker and the originals; with true it also
    // carries the soft name, the revision and the update mode.
    const json brief = json::parse(e.save_originals_json(false));
    EXPECT_EQ(brief.begin().key(), "yuq_type");
    EXPECT_EQ(brief["yuq_type"], "translation_originals");
    EXPECT_FALSE(brief.contains("software_name"));
    ASSERT_EQ(brief["originals"].size(), 1u);
    const json full = json::parse(e.save_originals_json(true));
    EXPECT_EQ(full["software_name"], "Soft");
    EXPECT_EQ(full["revision"], 42);
    EXPECT_EQ(full["revision_update"], "txrev_manual");
    EXPECT_FALSE(full.contains("sensitive_key"));

    TTranslationEngine back;
    ASSERT_TRUE(back.load_originals_json(full.dump(), true));
    EXPECT_EQ(back.soft_name(), "Soft");
    EXPECT_EQ(back.revision(), 42);
    EXPECT_EQ(back.revision_update(), ETxRevision::txrev_manual);
    l10n::IOriginalItemInternalPtr found;
    EXPECT_TRUE(back.NakedProvider()->ByString("Unable to open %s", found));
    json numeric = full;
    // The update mode is normally stored by name, but a number in text form is read too. "1"
    // replaces the manual mode loaded just before, which shows that a later load overwrites the
    // setting.
    numeric["revision_update"] = "1";
    ASSERT_TRUE(back.load_originals_json(numeric.dump(), true));
    EXPECT_EQ(back.revision_update(), ETxRevision::txrev_autoinc) << "a number is the ordinal";
    EXPECT_FALSE(back.load_originals_json("{broken", true));

    // The streamed form keeps only the originals.
    TTranslationEngine streamed;
    EXPECT_EQ(streamed.OriginalsJSON(), "") << "nothing to stream";
    streamed.set_OriginalsJSON(e.OriginalsJSON());
    EXPECT_TRUE(streamed.NakedProvider()->ByString("Unable to open %s", found));

    // A translation object read from JSON text.
    l10n::ITranslationPtr tx;
    // A type marker and a locale are enough to create a translation object. A null pointer or a
    // different marker is rejected.
    const json meta = json::parse(R"({"yuq_type":"translation_meta","locale":"fr-FR"})");
    ASSERT_TRUE(e.load_translation_json(&meta, l10n::txsrc_online, tx));
    EXPECT_EQ(tx->Getsource(), l10n::txsrc_online);
    ASSERT_TRUE(tx->Getlocale());
    EXPECT_EQ(tx->Getlocale()->Getlanguage_code(), "fr-FR");
    EXPECT_FALSE(e.load_translation_json(nullptr, l10n::txsrc_local_file, tx));
    const json not_tx = json::parse(R"({"yuq_type":"something else"})");
    EXPECT_FALSE(e.load_translation_json(&not_tx, l10n::txsrc_local_file, tx));
    // The variable held the French translation from the first call, so this shows that a failed
    // load leaves it empty and not pointing at an earlier result.
    EXPECT_FALSE(tx);
}
