// src/gui/settings_editor.h
#pragma once
// The generic settings editor: it shows every visible setting of a settings
// store in two lists and edits it in place. It knows nothing of the program's
// settings, only of the framework's interfaces.
//
// The editor a setting gets is decided by the style its adapter names
// (edit_style_lookup): the style factory builds a widget for that name, and
// the binding looks for children with fixed element names inside it
// ("checkbox", "edit", "popButton", "spinbox", "choice", "description",
// "BtReset", "BtRefresh", "HeightAdjust", "ErrorFrame", "FlagGlyph",
// "ListSelected"/"ListAvailable", "ListStringEdit") and binds those it finds.
// Element names and style names are matched without regard to letter case.
//
// Ownership: TAppSettingsGUIAdapter is owned by the settings window; it owns
// one TSettingEditorBinding per shown setting and group. The settings'
// display-free adapters (settings::IAppSettingGuiAdapter) are owned by their
// settings; a binding installs display hooks on its adapter and removes them
// when it goes. GUI thread only.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTimer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/window_worker.h"
#include "settings/app_settings.h"

namespace orvid::gui {

class TCSSLookupHtLabel;

// ---------------------------------------------------------------------------
// Styles

// Builds a fresh widget of one style; its named children are its elements.
using TStyleBuilder = std::function<QWidget*(QWidget* parent)>;

// Style name to builder, names matched without regard to letter case.
class TSettingsStyleFactory {
public:
    void register_style(const QString& lookup, TStyleBuilder builder);
    bool has_style(const QString& lookup) const;
    // The widget of that style; an unknown name gives a plain item with a
    // "text" label only. The widget's property "styleLookup" holds the name.
    QWidget* build(const QString& lookup, QWidget* parent) const;
    std::vector<QString> names() const;

private:
    std::map<QString, TStyleBuilder> builders_;  // lower-cased names
};

// The settings window's style book, filled on first use.
TSettingsStyleFactory& settings_style_factory();

// The element of that name inside root (root itself included), any letter case.
QWidget* find_style_element(QWidget* root, const QString& name);
// Style data: "element.Property" set on the element inside root. Known
// properties: Text, TextPrompt, StyleLookup, Visible, Enabled, ImageIndex,
// Hint; any other name is set as a dynamic property. False when the element
// is missing.
bool set_style_data(QWidget* root, const QString& path, const QVariant& value);
QVariant style_data_value(const base::TValue& v);

// Colours of the accept frame (alpha, red, green, blue).
inline constexpr unsigned kWarnFill = 0x40FFFACD, kWarnStroke = 0xFFFFA500;
inline constexpr unsigned kErrorFill = 0x40FF0000, kErrorStroke = 0xFFFF0000;

// The verdict of the folder check of a read-write folder setting.
struct TDirectoryCheck {
    std::string description;  // HTML; the path is escaped
    settings::EAppSettingAcceptState accept = settings::acceptstate_ok;
};
// It makes a probe file: call it off the GUI thread. A folder field runs it
// on a worker once the typing pauses for kDirectoryCheckPauseMs.
TDirectoryCheck check_rw_directory(const std::string& text);
inline constexpr int kDirectoryCheckPauseMs = 400;
// A folder setting's value as the user sees and edits it: the real path
// ("%userprofile%/Videos" is shown as "/home/<user>/Videos").
std::string shown_folder(const std::string& stored);

// The number shown for an encoder limit: "∞" for 0 or less.
QString limit_text(int32_t n);
// The limit a number text stands for: 0 for anything but a whole number.
int32_t limit_value(const QString& text);

// ---------------------------------------------------------------------------
// One shown setting, group or choice.

class TAppSettingsGUIAdapter;

class TSettingEditorBinding : public QObject {
    Q_OBJECT
public:
    TSettingEditorBinding(TAppSettingsGUIAdapter* owner, settings::IAppSettingGuiAdapterPtr adapter,
                          settings::IAppSettingPtr setting, settings::IAppSettingGroupPtr group);
    ~TSettingEditorBinding() override;

    const settings::IAppSettingGuiAdapterPtr& adapter() const { return adapter_; }
    settings::IAppSettingPtr setting() const { return setting_.lock(); }
    bool is_group() const { return !setting_.lock(); }
    QListWidgetItem* edit_item() const { return edit_item_; }
    QListWidgetItem* select_item() const { return select_item_; }
    // The widget of the style applied last (rebuilt by each application).
    QWidget* edit_widget() const { return widget_.data(); }

    void set_gui_objects(QListWidgetItem* aEdit, QListWidgetItem* aSelect);
    // Builds the style's widget anew and binds the editor (the style
    // application of the item).
    void apply_style();
    // Posts apply_style to the GUI thread's queue.
    void invoke_lookups();
    void set_description(const std::string& txt);
    void show_accept(settings::EAppSettingAcceptState state);
    void set_visibility(bool in_select, bool in_edit);
    void reset();
    void refresh_choices();
    void close_dropdown();
    // The element of the current widget, or nullptr.
    QWidget* FindStyledControl(const QString& name) const;
    // Sets the item's height (clamped to 100..500), as the height grip does.
    void set_item_height(int h);
    int item_height() const;
    // Fits the item's height to its widget (unless the user set one).
    void fit_height();

    // Ordered choice list: moves and number changes (also what the row
    // buttons, keys, wheel and drops do). `from_selected` picks the list.
    void move_row(bool from_selected, int row, int delta);
    void move_rows_between(bool from_selected, std::vector<int> rows);
    void drop_rows(bool from_selected, std::vector<int> rows, bool onto_selected, int target);
    void change_number(bool in_selected, int row, bool increase);
    void set_number_text(bool in_selected, int row, const QString& text);
    void commit_ordered();

    // String list.
    void string_add();
    void string_remove(int clicked_row);
    void string_edited(int row, const QString& text);

    // Credential list: field is "match", "username", "password",
    // "twofactor" or "videopass".
    void credential_add();
    void credential_edited(int row, const QString& field, const QString& text);

    // A read-write folder field's check waits for the typing to pause or is
    // running: its verdict is still to come.
    bool directory_check_pending() const { return directory_pending_; }

    QListWidget* list_selected() const { return list_selected_.data(); }
    QListWidget* list_available() const { return list_available_.data(); }
    QListWidget* list_edit() const { return list_edit_.data(); }
    QComboBox* choice_object() const { return choice_.data(); }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void bind_choice(QComboBox* combo, const settings::IOptionChoicesPtr& choices);
    void bind_spin(QDoubleSpinBox* spin, bool integer);
    void bind_edit(QLineEdit* edit);
    void bind_checkbox(QCheckBox* box);
    void bind_ordered(QListWidget* selected, QListWidget* available, const settings::IOptionChoicesPtr& choices);
    void bind_string_list(QListWidget* list);
    void bind_credential_list(QListWidget* list);
    void rebuild_credential_rows();
    void rebuild_list_rows();
    void show_row_state(QWidget* row, settings::EAppSettingValueSetResult r);
    void rebuild_ordered_rows();
    QWidget* make_ordered_row(bool in_selected, int index);
    void rebuild_string_rows();
    // Asks for the check of a folder field's text: it runs when the typing
    // pauses, off the GUI thread; directory_checked shows its verdict while
    // the field still holds that text.
    void directory_check(const QString& text);
    void run_directory_check();
    void directory_checked(const QString& text, const TDirectoryCheck& c);
    void show_choice_text(const settings::IOptionChoicePtr& c);
    QString default_description() const;
    void show_description(const QString& html);
    QString choice_text(const settings::IOptionChoicePtr& c) const;
    void editor_enter();
    void editor_exit();

    TAppSettingsGUIAdapter* owner_;
    settings::IAppSettingGuiAdapterPtr adapter_;
    std::weak_ptr<settings::IAppSetting> setting_;
    std::weak_ptr<settings::IAppSettingGroup> group_;
    settings::IAppSettingValueReadWritePtr edit_;
    QListWidgetItem* edit_item_ = nullptr;
    QListWidgetItem* select_item_ = nullptr;
    QPointer<QWidget> widget_;
    QPointer<QComboBox> choice_;
    QPointer<QListWidget> list_selected_, list_available_, list_edit_;
    // The same lists for comparisons in the event filter (never followed
    // there before they matched).
    QObject* selected_obj_ = nullptr;
    QObject* available_obj_ = nullptr;
    settings::EAppSettingAcceptState shown_accept_ = settings::acceptstate_ok;
    bool pending_lookup_ = false;
    // The folder check: the field, the pause, the text it checks and the
    // latest request (an older verdict is not shown).
    QPointer<QLineEdit> line_edit_;
    QTimer* directory_timer_ = nullptr;
    QString directory_text_;
    TLatestRequest directory_request_;
    bool directory_pending_ = false;
    // Height drag.
    bool changing_height_ = false;
    QPointF original_pos_;
    int original_height_ = 0;
    // Ordered list rows: the choice and the number text, per list.
    struct TOrderedRow {
        settings::IOptionChoicePtr choice;
        QString number;
    };
    std::vector<TOrderedRow> rows_selected_, rows_available_;
    bool list_of_id_number_ = false;
    bool credential_list_ = false;
    settings::IOptionChoicesPtr ordered_choices_;
    // The choices of the combo box, in item order.
    std::vector<settings::IOptionChoicePtr> combo_choices_;
};

// ---------------------------------------------------------------------------
// The editor over a store, a search edit and two lists.

class TAppSettingsGUIAdapter : public QObject {
    Q_OBJECT
public:
    TAppSettingsGUIAdapter(settings::IAppSettingsPtr aSettings, QLineEdit* aSearchEdit, QListWidget* aSearchResult,
                           QListWidget* aSettingListBox);
    ~TAppSettingsGUIAdapter() override;

    void generate_settings_gui();
    bool start_edit_settings();
    bool end_edit_settings(bool was_cancelled);

    const settings::IAppSettingsPtr& settings() const { return settings_; }
    QListWidget* select_box() const { return select_box_; }
    QListWidget* settings_box() const { return settings_box_; }
    // Bindings of the shown settings, in list order (groups not included).
    std::vector<TSettingEditorBinding*> gui_adapters() const;
    TSettingEditorBinding* binding_of(const settings::IAppSettingGuiAdapterPtr& a) const;
    TSettingEditorBinding* binding_of_setting(const std::string& name) const;
    TSettingEditorBinding* binding_of_item(QListWidgetItem* item) const;
    void scroll_to(TSettingEditorBinding* b);
    // Opens the folder chooser; replaceable for tests (returns the chosen
    // folder, or empty when cancelled).
    std::function<QString(QWidget* parent, const QString& initial)> choose_folder;
    // Opens a link of a description (only http and https reach it).
    std::function<void(const std::string& url)> open_link;
    // Told on the GUI thread once a folder field's verdict shows.
    std::function<void(TSettingEditorBinding* b, const TDirectoryCheck& check)> on_directory_checked;
    // A folder field's verdict is still to come.
    bool directory_check_pending() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clear_bindings();

    settings::IAppSettingsPtr settings_;
    QPointer<QLineEdit> search_edit_;
    QPointer<QListWidget> select_box_, settings_box_;
    // Compared in the event filter only: it also sees the viewport's last
    // events while the list is being destroyed.
    QObject* settings_viewport_ = nullptr;
    std::vector<TSettingEditorBinding*> all_;       // groups and settings, owned
    std::vector<TSettingEditorBinding*> settings_only_;
};

}  // namespace orvid::gui
