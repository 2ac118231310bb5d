// src/gui/settings_form.h
#pragma once
// The modal window in which the user edits the program's settings. The
// editor is the generic one (TAppSettingsGUIAdapter); this window adds the
// checks of the engine folder, of the folders the program writes into and of
// the encoder lists while the user edits them, the encoder and language
// choice lists, the list of settings that must be checked, the expertise
// level and the restart request when a changed setting needs one. GUI
// thread only; it lives for the whole run.
#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/encoder_dictionary.h"
#include "gui/focus_parking.h"
#include "l10n/translation_sources.h"
#include "log/notification_queue.h"
#include "settings/app_settings.h"

namespace orvid::engine {
class Iffmpeg_conversion_repo;
}

namespace orvid::gui {

class TLatestRequest;
struct TEngineFolderPrograms;
class TAppSettingsGUIAdapter;
class TSettingEditorBinding;
class THintBubble;
struct TDirectoryCheck;

// Colour and sign of an encoder's measured speed in its choice caption.
struct TEncoderSpeedLook {
    const char* colour;
    const char* sign;
};
TEncoderSpeedLook encoder_speed_look(float speed);

class TSettingsForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 840;
    static constexpr int kDesignHeight = 504;

    // aSettings: the store edited (the process-wide one when none).
    explicit TSettingsForm(settings::IAppSettingsPtr aSettings = nullptr, QWidget* parent = nullptr);
    ~TSettingsForm() override;

    // Opens the window modally; true when the user closed it with OK. False
    // without showing it when the editing cycle cannot start.
    bool Execute(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& aRepo);
    // The part of Execute before the window shows (for callers that show it
    // themselves): keeps the repository, makes the editor once, starts the
    // editing cycle and shows the store's level.
    bool prepare_editing(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& aRepo);

    // Called after a translation was applied: the lists are rebuilt.
    void handle_translation_changed();
    // The translations listed changed (any thread): the language list is
    // refreshed and, while the window shows, a bubble says how many exist.
    void do_translation_list_changed(const l10n::TTranslationAvailableList& aList);
    // The user asked for the list of a translator's channel: lists the
    // online translations of that channel.
    void refresh_translation_list();
    // The language choice's value for the system language.
    static constexpr const char* kUserLanguage = "user";

    // The encoder catalogue the checks and the encoder lists read (the
    // process-wide one by default).
    void set_encoder_catalogue(ffmpeg::IEncoderDictionaryPtr c) { catalogue_ = std::move(c); }
    // Where the restart question goes (the notification service by default).
    std::function<void(const log::INotificationInstancePtr&)> push_notification;

    // Controls, by the names the code uses.
    QLineEdit* EditSearch;
    QListWidget* LBSearch;
    QListWidget* LBSettings;
    QLabel* LbSettingsTitle;
    QWidget* LayoutProblem;
    QLabel* LblWarn;
    QPushButton* BtInspect;
    QLabel* LabelUserLevel;
    QComboBox* CbSettingLevel;
    QPushButton* BtReset;
    QPushButton* BtCancel;
    QPushButton* BtApply;
    QPushButton* BtOk;
    QWidget* FormLayout = nullptr;

    TAppSettingsGUIAdapter* editor() const { return editor_; }
    // The editors of the settings to be checked, errors first.
    const std::vector<settings::IAppSettingGuiAdapterPtr>& problems() const { return problems_; }

    // Handlers.
    void BtOkClick();
    void BtApplyClick();
    void BtCancelClick();
    void BtInspectClick();
    void BtResetClick();
    void CbSettingLevelChange();

    // The hooks on the settings (public for the tests that drive them).
    void check_engine_folder(const settings::IAppSettingPtr& s, const settings::IAppSettingGuiAdapterPtr& gui,
                             const settings::IAppSettingValueReadOnlyPtr& old_value,
                             const settings::IAppSettingValueReadWritePtr& new_value,
                             settings::EAppSettingAcceptState& accept);
    // A folder the program writes into (working and output folder), once the
    // editor's check of its field has a verdict: a folder that cannot be
    // written blocks OK and Apply as the engine folder's error does.
    void folder_checked(TSettingEditorBinding* b, const TDirectoryCheck& check);
    // The engine folder's verdict is still to come: its programs are looked
    // for (every PATH folder for the default one) off the window's thread.
    bool engine_check_pending() const;
    void check_encoder_selection(const settings::IAppSettingPtr& s, const settings::IAppSettingGuiAdapterPtr& gui,
                                 const settings::IAppSettingValueReadOnlyPtr& old_value,
                                 const settings::IAppSettingValueReadWritePtr& new_value,
                                 settings::EAppSettingAcceptState& accept);
    void fill_encoder_choices(const settings::IOptionChoicesPtr& list);
    void fill_translation_choices(const settings::IOptionChoicesPtr& list);
    void on_translator_id_exit(const settings::IAppSettingPtr& s, const settings::IAppSettingGuiAdapterPtr& gui,
                               const settings::IAppSettingValueReadWritePtr& edit,
                               settings::EAppSettingAcceptState& accept);
    void mark_problematic(const settings::IAppSettingGuiAdapterPtr& gui, settings::EAppSettingAcceptState accept);
    THintBubble* bubble();

protected:
    // Follows the theme the forms registry gives ("orvidTheme").
    bool event(QEvent* e) override;
    void reject() override;

private:
    // The least width the settings' rows get on a screen too narrow for them.
    static constexpr int kLeastRowsRoom = 200;
    // The groups' list's width at factor 1 where the screen has room.
    static constexpr int kGroupsWidth = 210;
    // The window's minimum follows what its listed rows need.
    void fit_rows();
    void grow_to_layout();
    // What the window's edges and margins take across, beside its contents.
    int margins_across() const;
    // The bottom bar takes two lines (the problem box and the level choice
    // above the buttons) where the screen's room is too narrow for it in
    // one; true when that changed.
    bool fold_bar(int room);
    // The groups' list as wide as its design, else as the room leaves it
    // but never narrower than its widest shown name; then the room the
    // settings' rows get. True when either changed.
    bool share_room(int room);
    void bind_hooks();
    void unbind_hooks();
    // The settings with a value that cannot be saved: OK and Apply stay
    // disabled while one is refused, and say why (an empty why clears).
    void refuse_saving(const std::string& setting, const QString& why);
    // OK and Apply pressed while a folder's verdict is still to come wait
    // for it (true: the click is kept for then).
    bool wait_for_folder_checks(QPushButton* button);
    // A verdict came: a click kept for it is made once none is awaited.
    void click_when_checked();
    // Shows the engine folder's verdict and blocks saving when it refuses.
    void engine_folder_checked(const settings::IAppSettingGuiAdapterPtr& gui, const TEngineFolderPrograms& found);

    // The window's rows of controls: the title and search, the groups' list
    // beside the settings' rows, the bottom bar (the problem box and the
    // level choice, then the buttons).
    QBoxLayout* top_row_ = nullptr;
    QBoxLayout* mid_row_ = nullptr;
    QBoxLayout* bar_ = nullptr;
    QBoxLayout* bar_level_ = nullptr;
    QBoxLayout* bar_buttons_ = nullptr;
    settings::IAppSettingsPtr settings_;
    ffmpeg::IEncoderDictionaryPtr catalogue_;
    std::shared_ptr<engine::Iffmpeg_conversion_repo> repo_;
    TAppSettingsGUIAdapter* editor_ = nullptr;
    std::vector<settings::IAppSettingGuiAdapterPtr> problems_;
    std::vector<std::pair<std::string, QString>> refusals_;
    QPointer<THintBubble> bubble_;
    bool first_open_ = true;
    QPushButton* click_after_check_ = nullptr;
    TLatestRequest* engine_check_ = nullptr;
    // OK or Apply pressed before a verdict that refuses a value goes off
    // under the focus: the focus waits for it.
    TFocusParking focus_;
};

}  // namespace orvid::gui
