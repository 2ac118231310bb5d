// src/gui/settings_form.cpp
#include "gui/settings_form.h"

#include <QAction>
#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "base/international.h"
#include "base/utf16.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/app_forms.h"
#include "gui/hint_bubble.h"
#include "gui/settings_editor.h"
#include "gui/settings_styles.h"
#include "gui/startup_engine_check.h"
#include "gui/theme.h"
#include "gui/window_drag.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "l10n/translation_sources.h"
#include "settings/settings_util.h"

namespace orvid::gui {

using namespace orvid::settings;

namespace {

// fromStdString reads the bytes as UTF-8, so translated texts with letters outside ASCII arrive
// whole.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// bind_hooks and unbind_hooks both walk this table. A name added here gets the working-encoder
// check on its value and the catalogue's encoders in its choices; a name the store does not hold
// is skipped.
const char* const kEncoderSettings[] = {"encoders_h264", "encoders_hevc", "encoders_vp9", "encoders_av1",
                                        "encoders_aac",  "encoders_mp3",  "encoders_ac3", "encoders_opus"};

// The extra look of the settings window; colours come from the palette the
// theme sets, so one sheet serves both themes.
const char* kFormSheet = R"(
QLabel#LbSettingsTitle { font-size: 18px; font-weight: bold; color: @link; }
QListWidget { background-color: @base; color: @text; border: 1px solid @mid; border-radius: 4px; }
QListWidget#LBSettings::item { border-bottom: 1px solid @midlight; }
QListWidget#LBSettings::item:selected { background-color: transparent; }
QListWidget#ListSelected::item:selected, QListWidget#ListAvailable::item:selected { background-color: @highlight; }
QLabel, QCheckBox { color: @text; }
QLineEdit, QComboBox { background-color: @base; color: @text;
  border: 1px solid @mid; border-radius: 3px; padding: 2px 4px; }
QToolButton { color: @text; }
QWidget#LayoutProblem { background-color: rgba(255, 165, 0, 60); border-radius: 4px; }
QFrame#HeightAdjust { background-color: transparent; border-radius: 3px; }
QFrame#HeightAdjust:hover, QFrame#HeightAdjust[dragging="true"] { background-color: @midlight; }
QFrame#HeightAdjustHandle { background-color: @mid; border-radius: 2px; }
)";

}  // namespace

// The bounds are inclusive and tested from the fastest down, so their order matters: 2.0 gets the
// green look, 1.99 the blue one, 0.5 the orange one and 0.49 the red one. The signs are UTF-8
// bytes that end up in a choice's caption.
TEncoderSpeedLook encoder_speed_look(float speed) {
    if (speed >= 2.0f) return {"#109417", "\xF0\x9F\x98\x80"};
    if (speed >= 1.0f) return {"#1c37d4", "\xF0\x9F\x98\x90"};
    if (speed >= 0.5f) return {"#eb7d34", "\xF0\x9F\x98\xB4"};
    return {"#eb3434", "\xF0\x9F\x90\x8C"};
}

// Builds the window's controls and connects the buttons; no setting is listed yet. The editor
// comes with the first prepare_editing, so until then editor_ is null and the methods that use it
// test for that. A null store is replaced by the program's own, because settings_ is followed
// without a test from here on.
TSettingsForm::TSettingsForm(IAppSettingsPtr aSettings, QWidget* parent)
    : QDialog(parent), settings_(aSettings ? std::move(aSettings) : get_app_settings()) {
    setObjectName("SettingsForm");
    // Made before the controls because prepare_editing, click_when_checked and the waiting OK and
    // Apply buttons use it without a null test.
    engine_check_ = new TLatestRequest(this);
    setWindowTitle("Preferences");
    // Without a frame there is no title bar to drag, which is why FormLayout is made a drag area
    // further down.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setModal(true);
    resize(kDesignWidth, kDesignHeight);
    // Held in a replaceable function, so another receiver can be put in its place. BtOkClick tests
    // it and sends nothing when it is empty.
    push_notification = [](const log::INotificationInstancePtr& n) { log::notification_service()->PushNotification(n); };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    FormLayout = new QWidget(this);
    FormLayout->setObjectName("FormLayout");
    set_window_edge(FormLayout);
    // The sheet starts out with the light colours; event() builds it again whenever the orvidTheme
    // property of the form changes.
    set_scaled_style_sheet(FormLayout, themed_sheet(kFormSheet, false));
    drag_window_by(FormLayout);
    outer->addWidget(FormLayout);
    auto* lay = new QVBoxLayout(FormLayout);
    lay->setContentsMargins(12, 10, 12, 10);
    lay->setSpacing(8);

    auto* top = new QHBoxLayout;
    // The row is remembered because share_room needs its least width: the window can't get
    // narrower than this row, whatever the lists give up.
    top_row_ = top;
    LbSettingsTitle = new QLabel(qs(base::translate("Preferences")), FormLayout);
    LbSettingsTitle->setObjectName("LbSettingsTitle");
    top->addWidget(LbSettingsTitle);
    top->addStretch(1);
    EditSearch = new QLineEdit(FormLayout);
    EditSearch->setObjectName("EditSearch");
    EditSearch->setPlaceholderText(qs(base::translate("search in settings")));
    EditSearch->setClearButtonEnabled(true);
    EditSearch->setMinimumWidth(260);
    top->addWidget(EditSearch);
    lay->addLayout(top);

    auto* mid = new QHBoxLayout;
    mid_row_ = mid;
    auto* groups = new TNameList(FormLayout);
    LBSearch = groups;
    LBSearch->setObjectName("LBSearch");
    LBSearch->setFixedWidth(kGroupsWidth);
    mid->addWidget(LBSearch);
    // The groups' names are kept whole; a setting's name found by a search
    // may be shortened, as it is where the screen has room. More groups
    // show (a higher level): the list may need more than it was left.
    groups->set_measured([this](const QListWidgetItem* item) {
        // The list may ask while it is still empty of settings, before the first prepare_editing
        // has made the editor; no name counts as a group then.
        if (!editor_) return false;
        const TSettingEditorBinding* b = editor_->binding_of_item(const_cast<QListWidgetItem*>(item));
        return b && b->is_group();
    });
    // Queued, because grow_to_layout may set a new fixed width on this very list. A direct call
    // would resize the list from inside its own signal.
    connect(groups, &TNameList::names_need_changed, this, [this] { grow_to_layout(); }, Qt::QueuedConnection);
    LBSettings = new TWidgetRowList(FormLayout);
    LBSettings->setObjectName("LBSettings");
    mid->addWidget(LBSettings, 1);
    lay->addLayout(mid, 1);

    // The bar: the problem box and the level choice, then the buttons; in
    // one line, or in two on a screen too narrow for one (fold_bar).
    bar_ = new QBoxLayout(QBoxLayout::LeftToRight);
    bar_level_ = new QHBoxLayout;
    bar_buttons_ = new QHBoxLayout;
    // The window's spacing, set on each: one that a layout takes from the
    // one holding it would be read as its own at the first factor and
    // scaled twice.
    for (QBoxLayout* l : {bar_, bar_level_, bar_buttons_}) l->setSpacing(lay->spacing());
    // The same pointer fills two layouts: first the problem box and the level choice, then, once
    // it is pointed at bar_buttons_, the buttons. A control added before or after that switch
    // lands in a different half when the bar folds.
    auto* bottom = bar_level_;
    LayoutProblem = new QWidget(FormLayout);
    LayoutProblem->setObjectName("LayoutProblem");
    LayoutProblem->setAttribute(Qt::WA_StyledBackground);
    auto* pl = new QHBoxLayout(LayoutProblem);
    pl->setContentsMargins(6, 2, 2, 2);
    LblWarn = new QLabel(LayoutProblem);
    LblWarn->setObjectName("LblWarn");
    pl->addWidget(LblWarn);
    BtInspect = new QPushButton(qs(base::translate("Verifiy")), LayoutProblem);
    BtInspect->setObjectName("BtInspect");
    pl->addWidget(BtInspect);
    LayoutProblem->hide();
    bottom->addWidget(LayoutProblem);
    bottom->addStretch(1);
    LabelUserLevel = new QLabel(qs(base::translate("Settings level")), FormLayout);
    LabelUserLevel->setObjectName("LabelUserLevel");
    bottom->addWidget(LabelUserLevel);
    CbSettingLevel = new QComboBox(FormLayout);
    CbSettingLevel->setObjectName("CbSettingLevel");
    // The position in the box is the level itself: CbSettingLevelChange casts the index to
    // EAppSettingExpertise and prepare_editing sets it back from the store. Reordering these names
    // without the enum would store the wrong level.
    for (const char* l : {"Basic", "Intermediate", "Advanced", "Expert"}) CbSettingLevel->addItem(qs(base::translate(l)));
    bottom->addWidget(CbSettingLevel);
    bottom = bar_buttons_;
    bottom->addSpacing(12);
    BtReset = new QPushButton(qs(base::translate("Reset To Defaults")), FormLayout);
    BtReset->setObjectName("BtReset");
    BtReset->setToolTip(qs(base::translate("Reset the settings shown to their default values")));
    bottom->addWidget(BtReset);
    BtCancel = new QPushButton(qs(base::translate("Cancel")), FormLayout);
    BtCancel->setObjectName("BtCancel");
    bottom->addWidget(BtCancel);
    BtApply = new QPushButton(qs(base::translate("Apply")), FormLayout);
    BtApply->setObjectName("BtApply");
    bottom->addWidget(BtApply);
    BtOk = new QPushButton(qs(base::translate("Ok")), FormLayout);
    BtOk->setObjectName("BtOk");
    BtOk->setProperty("styleLookup", "ButtonStyleAction1Yuq");
    bottom->addWidget(BtOk);
    bar_->addLayout(bar_level_);
    bar_->addLayout(bar_buttons_);
    // Keeps the buttons at the right edge when the bar is folded and they have a line of their
    // own.
    bar_->setAlignment(bar_buttons_, Qt::AlignRight);
    lay->addLayout(bar_);
    // Push buttons in a QDialog are auto-default, so Enter in the search field or in a setting's
    // field would otherwise press one of them, perhaps Cancel or Reset.
    for (QPushButton* b : {BtInspect, BtReset, BtCancel, BtApply, BtOk}) b->setAutoDefault(false);

    connect(BtOk, &QPushButton::clicked, this, &TSettingsForm::BtOkClick);
    connect(BtApply, &QPushButton::clicked, this, &TSettingsForm::BtApplyClick);
    connect(BtCancel, &QPushButton::clicked, this, &TSettingsForm::BtCancelClick);
    connect(BtInspect, &QPushButton::clicked, this, &TSettingsForm::BtInspectClick);
    connect(BtReset, &QPushButton::clicked, this, &TSettingsForm::BtResetClick);
    // The activated signal comes from the user's choice alone, so setting the index in
    // prepare_editing does not write the level back to the store.
    connect(CbSettingLevel, &QComboBox::activated, this, &TSettingsForm::CbSettingLevelChange);

    // Comes last, when the controls exist to take the theme. A store without a value for it gives
    // the light one.
    apply_theme(this, is_dark_theme(settings_->setting_string_value("gui_theme", "light")));
}

// The order matters: unbind_hooks does nothing once editor_ is null. The editor is deleted here by
// hand, while the lists and the search field it works on still live; as child widgets they go
// later, in the base class's destructor.
TSettingsForm::~TSettingsForm() {
    unbind_hooks();
    delete editor_;
    editor_ = nullptr;
}

// Called once, just before the editor is made. The hooks sit on the store's settings and not on
// the form, so they hold a QPointer and do nothing when the form is gone. A setting missing from
// the store is passed over. Whatever is hooked here must be cleared in unbind_hooks.
void TSettingsForm::bind_hooks() {
    QPointer<TSettingsForm> self(this);
    IAppSettingPtr s;
    if (settings_->setting_find("bin_folder", s))
        s->Seton_value_tracking([self](auto&&... a) {
            if (self) self->check_engine_folder(a...);
        });
    if (settings_->setting_find("lang_langid", s)) {
        IOptionChoicesPtr list;
        if (s->have_choices(list) && list) {
            // Two separate steps of the language list: an update fills it from the translations
            // already known, a refresh request starts a new online listing.
            list->Seton_choices_update([self](const IOptionChoicesPtr& l) {
                if (self) self->fill_translation_choices(l);
            });
            list->Seton_choices_request_refresh([self](const IOptionChoicesPtr&) {
                if (self) self->refresh_translation_list();
            });
        }
    }
    if (settings_->setting_find("lang_translator_id", s))
        s->Seton_exit_value_editor([self](auto&&... a) {
            if (self) self->on_translator_id_exit(a...);
        });
    for (const char* name : kEncoderSettings) {
        if (!settings_->setting_find(name, s)) continue;
        s->Seton_value_tracking([self](auto&&... a) {
            if (self) self->check_encoder_selection(a...);
        });
        IOptionChoicesPtr list;
        if (s->have_choices(list) && list)
            list->Seton_choices_update([self](const IOptionChoicesPtr& l) {
                if (self) self->fill_encoder_choices(l);
            });
    }
}

// The counterpart of bind_hooks. The hooks and the editor are made together in prepare_editing, so
// no editor means that nothing was hooked. The name tests below mirror which hook each setting
// got: value tracking for the engine folder and the encoders, the exit hook for the translator id,
// choice hooks for the language and the encoders.
void TSettingsForm::unbind_hooks() {
    if (!editor_) return;
    IAppSettingPtr s;
    std::vector<std::string> names = {"bin_folder", "lang_langid", "lang_translator_id"};
    for (const char* n : kEncoderSettings) names.push_back(n);
    for (const auto& n : names) {
        if (!settings_->setting_find(n, s)) continue;
        if (n != "lang_langid" && n != "lang_translator_id") s->Seton_value_tracking(nullptr);
        if (n == "lang_translator_id") s->Seton_exit_value_editor(nullptr);
        IOptionChoicesPtr list;
        if (n != "bin_folder" && n != "lang_translator_id" && s->have_choices(list) && list) {
            list->Seton_choices_update(nullptr);
            if (n == "lang_langid") list->Seton_choices_request_refresh(nullptr);
        }
    }
}

// Starts an editing cycle and may be called again for the next one. False means the store did not
// enter editing; the marks and refusals of the last cycle are then left as they were. On success
// the window's state from the last cycle is wiped before new verdicts come in.
bool TSettingsForm::prepare_editing(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& aRepo) {
    repo_ = aRepo;
    // The catalogue is kept for the later cycles; when none was given, the next cycle asks again.
    if (!catalogue_) catalogue_ = ffmpeg::get_encoder_dictionary();
    const bool first = !editor_;
    if (first) {
        bind_hooks();
        editor_ = new TAppSettingsGUIAdapter(settings_, EditSearch, LBSearch, LBSettings);
        QPointer<TSettingsForm> self(this);
        editor_->on_directory_checked = [self](TSettingEditorBinding* b, const TDirectoryCheck& check) {
            if (self) self->folder_checked(b, check);
        };
    }
    // A verdict of the last cycle shows no more.
    engine_check_->forget();
    if (!editor_->start_edit_settings()) return false;
    // The three belong together: settings to look at, reasons that block saving, and a button
    // press waiting for a verdict. One left over from the last cycle would count a problem, block
    // the buttons or press one without cause.
    problems_.clear();
    refusals_.clear();
    click_after_check_ = nullptr;
    LayoutProblem->hide();
    // A refusal in the last cycle may have left the buttons disabled with its reason as tooltip.
    // With refusals_ emptied, no later verdict is sure to come and enable them.
    for (QPushButton* b : {BtOk, BtApply}) {
        focus_.set_enabled(b, true);
        b->setToolTip({});
    }
    for (auto* b : editor_->gui_adapters()) {
        // The adapters belong to the settings and outlast a cycle, so their marks and descriptions
        // have to be cleared here.
        b->adapter()->Setaccept(acceptstate_ok);
        b->adapter()->set_description("");
    }
    // The windows take no larger factor than their screen holds: the
    // scale's row says how far that is.
    if (auto* scale = editor_->binding_of_setting("gui_scale")) {
        // The screen that counts is the main window's; the form's own serves when there is no main
        // window.
        const QWidget* main = app_forms().get(EAppForm::main_window);
        const float largest = largest_gui_scale(available_area_of(main ? main : this).size());
        if (largest < kMaxGuiScale)
            scale->set_description(base::translate_fmt("This screen shows the windows at a scale of %s at most.",
                                                       {QString::number(largest, 'g', 3).toStdString()}));
    }
    // A new cycle edits new values: the editors are built again on them.
    if (!first) editor_->generate_settings_gui();
    // The level is kept in the store, so the box follows it at each opening.
    CbSettingLevel->setCurrentIndex(int(settings_->settings_expertise()));
    return true;
}

// Blocks until the window closes. BtOkClick and BtCancelClick end the editing cycle before they
// call done, so nothing is left to end here. True stands for OK alone: values saved with Apply and
// followed by Cancel still give false.
bool TSettingsForm::Execute(const std::shared_ptr<engine::Iffmpeg_conversion_repo>& aRepo) {
    if (!prepare_editing(aRepo)) return false;
    // Placed by the forms registry: centred on the main window.
    return exec() == QDialog::Accepted;
}

// Builds the rows again in the new language. A failure while building is swallowed so that both
// lists are enabled again in either case; the user would otherwise be left with a dead window.
void TSettingsForm::handle_translation_changed() {
    if (!editor_) return;
    focus_.set_enabled(LBSearch, false);
    focus_.set_enabled(LBSettings, false);
    try {
        editor_->generate_settings_gui();
    } catch (...) {
    }
    focus_.set_enabled(LBSearch, true);
    focus_.set_enabled(LBSettings, true);
}

// Value hook of the engine folder. It takes the edited value, else the old one, else an empty
// text, and trims it. The accept parameter stays as it came, because the verdict is known later
// and goes to the adapter through engine_folder_checked. The folder is copied into the worker's
// function, which must not touch the settings.
void TSettingsForm::check_engine_folder(const IAppSettingPtr&, const IAppSettingGuiAdapterPtr& gui,
                                        const IAppSettingValueReadOnlyPtr& old_value,
                                        const IAppSettingValueReadWritePtr& new_value,
                                        EAppSettingAcceptState&) {
    const std::string folder =
        trim_text(new_value ? new_value->as_string() : (old_value ? old_value->as_string() : std::string()));
    // The engine's own rule: the default folder may stand for the programs
    // on PATH, a chosen one must hold them. Looked for on a worker (a slow
    // mount, a long PATH); the verdict shows when it comes, and OK or Apply
    // pressed meanwhile waits for it.
    engine_check_->start([folder] { return engine_folder_programs(folder); },
                         [this, gui](const TEngineFolderPrograms& found) {
                             // The verdict is recorded before the waiting press is repeated:
                             // refuse_saving enables or disables the buttons, and
                             // click_when_checked goes by that.
                             engine_folder_checked(gui, found);
                             click_when_checked();
                         },
                         this);
}

bool TSettingsForm::engine_check_pending() const { return engine_check_->pending(); }

// Turns the search result into mark, message and refusal. Three cases: both programs found is
// fine; ffmpeg alone names FFprobe as missing; without ffmpeg the message names FFmpeg, whether or
// not ffprobe was found.
void TSettingsForm::engine_folder_checked(const IAppSettingGuiAdapterPtr& gui, const TEngineFolderPrograms& found) {
    EAppSettingAcceptState accept;
    std::string msg;
    if (found.ffmpeg && found.ffprobe) {
        accept = acceptstate_ok;
        msg = base::translate(
            "<a style=\"color:SeaGreen; font-weight: bold;\">FFmpeg and FFprobe</a> binaries found.");
    } else if (found.ffmpeg) {
        accept = acceptstate_error;
        msg = base::translate(
            "<a style=\"color:#ff6666; font-weight: bold;\">FFprobe</a> binary not found in this folder");
    } else {
        accept = acceptstate_error;
        msg = base::translate(
            "<a style=\"color:#ff6666; font-weight: bold;\">FFmpeg</a> binary not found in this folder");
    }
    const bool ok = accept == acceptstate_ok;
    // Done even without an adapter, so saving is blocked whether or not the setting can show its
    // mark. An empty reason lifts an earlier refusal.
    refuse_saving("bin_folder", ok ? QString()
                                   : qs(base::translate(
                                         "Correct the engine folder first: ffmpeg and ffprobe must be in it.")));
    if (gui) {
        gui->Setaccept(accept);
        gui->set_description(msg);
        mark_problematic(gui, accept);
    }
}

// Receives the verdict of a read-write folder field from the editor. An error blocks saving, a
// warning is merely counted among the problems. The refusal is filed under the setting's name, so
// a later good verdict for the same folder removes it; the title is for the user's eyes and serves
// as key when there is no setting.
void TSettingsForm::folder_checked(TSettingEditorBinding* b, const TDirectoryCheck& check) {
    const auto s = b->setting();
    const auto gui = b->adapter();
    const std::string title = gui && !gui->title().empty() ? gui->title() : (s ? s->setting_name() : std::string());
    refuse_saving(s ? s->setting_name() : title,
                  check.accept == acceptstate_error
                      ? qs(base::translate_fmt("Correct \"%s\" first: it must be a folder files can be written into.",
                                               {title}))
                      : QString());
    mark_problematic(gui, check.accept);
    click_when_checked();
}

void TSettingsForm::click_when_checked() {
    // OK or Apply pressed before the last verdict: done now, unless it
    // refuses the value.
    if (click_after_check_ && !(editor_ && editor_->directory_check_pending()) && !engine_check_->pending()) {
        // The remembered press is cleared before the click, since the click runs the button's
        // handler, which may store a press of its own. A button disabled by a refusal is not
        // clicked and the press is dropped: the user has to press again after correcting the
        // value.
        QPushButton* button = std::exchange(click_after_check_, nullptr);
        if (button->isEnabled()) button->click();
    }
}

// True means the press was put off and the handler must return without saving; click_when_checked
// repeats it once both kinds of folder check are through. One press is remembered, the latest:
// Apply followed by OK during a check carries out OK.
bool TSettingsForm::wait_for_folder_checks(QPushButton* button) {
    if (!(editor_ && editor_->directory_check_pending()) && !engine_check_->pending()) return false;
    click_after_check_ = button;
    return true;
}

// Keeps at most one reason per setting. A new reason replaces the old one and goes to the end, an
// empty one just removes it. The buttons work when no reason is left, and their tooltip shows the
// first: with "bin_folder" refused and then a second folder, the engine's reason shows, and once
// that is corrected the second folder's does.
void TSettingsForm::refuse_saving(const std::string& setting, const QString& why) {
    auto it = std::find_if(refusals_.begin(), refusals_.end(), [&](const auto& r) { return r.first == setting; });
    if (it != refusals_.end()) refusals_.erase(it);
    if (!why.isEmpty()) refusals_.emplace_back(setting, why);
    // Refused: the buttons say why.
    const bool ok = refusals_.empty();
    const QString shown = ok ? QString() : refusals_.front().second;
    for (QPushButton* b : {BtApply, BtOk}) {
        focus_.set_enabled(b, ok);
        b->setToolTip(shown);
    }
}

// Value hook of the encoder lists. Unlike the folder checks it answers at once through the accept
// parameter. The answer is ok or a warning and never an error, so a format without a working
// encoder is counted as a problem but does not block saving.
void TSettingsForm::check_encoder_selection(const IAppSettingPtr&, const IAppSettingGuiAdapterPtr& gui,
                                            const IAppSettingValueReadOnlyPtr& old_value,
                                            const IAppSettingValueReadWritePtr& new_value,
                                            EAppSettingAcceptState& accept) {
    std::string msg;
    if (catalogue_ && catalogue_->have_ffmpeg_binary()) {
        std::vector<std::string> names;
        base::TValue v = new_value ? new_value->as_tvalue() : (old_value ? old_value->as_tvalue() : base::TValue());
        for (size_t i = 0; i < v.array_length(); ++i) {
            const base::TValue el = v.element(i);
            // Elements of another type are skipped, because get is called for exactly this type.
            if (el.type_info() != &base::type_info_of<TSettingIdNumber>()) continue;
            const auto& idn = el.get<TSettingIdNumber>();
            if (idn.enabled) names.push_back(idn.id);
        }
        std::string first;
        // Disabled entries were not collected, so a list of three encoders that are all switched
        // off counts as empty here.
        if (names.empty()) {
            accept = acceptstate_warn;
            msg = base::translate("You must have at least one working encoder selected. This format will not be available.");
        } else if (catalogue_->any_working(names, first)) {
            // The message stays empty, and the call below then wipes the warning of an earlier
            // selection.
            accept = acceptstate_ok;
        } else {
            accept = acceptstate_warn;
            msg = base::translate("There is no working encoder in selection. This format will not be available.");
        }
    } else {
        accept = acceptstate_warn;
        msg = base::translate("FFmpeg/FFprobe missing. Correct the problem first.");
    }
    if (gui) {
        gui->set_description(msg);
        mark_problematic(gui, accept);
    }
}

// Brings one format's choices in line with the catalogue. The availability marks are reset first
// and set again per encoder, so a choice the catalogue no longer names does not keep its old mark.
// Without a catalogue the reset is the whole effect.
void TSettingsForm::fill_encoder_choices(const IOptionChoicesPtr& list) {
    if (!list) return;
    list->reset_available();
    if (!catalogue_) return;
    std::vector<ffmpeg::IffmpegEncoderPtr> encoders;
    catalogue_->list_encoders(list->unit_name(), encoders);
    for (const auto& e : encoders) {
        IOptionChoicePtr c;
        // An existing choice is reused, so repeated updates do not add the same codec twice. One
        // unknown to the list is added under its codec name.
        if (!list->find_choice_by_name(e->codec_name(), c, false) || !c) c = list->new_choice(e->codec_name(), "");
        if (!c) continue;
        if (e->is_working()) {
            // A speed of 1.25 takes the blue look and reads x1.25 in the help text.
            const float speed = e->speed();
            const auto look = encoder_speed_look(speed);
            c->Setchoice_caption(base::format("%s (%s)", {e->caption(), std::string(look.sign)}));
            c->Setchoice_help(base::translate_fmt(
                "%s.<br/>Speed for 1920x1080 (FHD) encoding:<a style=\"color:%s; font-weight: bold;\"> x%.2f</a>",
                {e->long_name(), std::string(look.colour), double(speed)}));
            c->Setavailable(true);
        } else {
            c->Setchoice_caption(base::translate_fmt("%s (\xE2\x98\xA0)", {e->caption()}));
            // An encoder that doesn't work stays listed with its reason: unworkable when it is
            // available but fails to work, unavailable otherwise.
            c->Setchoice_help(e->is_available()
                                  ? base::translate_fmt("<a style=\"color:#eb3434; font-weight: bold;\">UNWORKABLE:</a> %s",
                                                        {e->long_name()})
                                  : base::translate_fmt("<a style=\"color:#eb3434; font-weight: bold;\">UNAVAILABLE:</a> %s",
                                                        {e->long_name()}));
            c->Setavailable(false);
        }
    }
}

// Runs at each update of the language list, so it has to cope with choices it made before: known
// translations are marked available again, new ones are added, and the default entry is found and
// relabelled. Without a parser the first part is skipped and the default entry falls back to
// English.
void TSettingsForm::fill_translation_choices(const IOptionChoicesPtr& list) {
    if (!list) return;
    list->reset_available();
    l10n::ITranslationParserPtr parser;
    const bool have_parser = l10n::get_translation_parser(parser) && parser;
    if (have_parser) {
        // A translation not listed yet becomes a language choice (the
        // language code as locale, through which the editor shows the flag),
        // keyed by the translation and shown with its description.
        for (const auto& av : parser->availables()) {
            const std::string key = av.key();
            // Both are needed below: the key is the choice's name and value, and the language is
            // dereferenced for caption and locale.
            if (key.empty() || !av.lang) continue;
            IOptionChoicePtr c;
            if (list->find_choice_by_name(key, c, false) && c) {
                // Listed now: it can be chosen.
                c->Setavailable(true);
                continue;
            }
            auto made = new_option_choice();
            made->init_value(key, base::TValue::from(key), "", static_cast<int32_t>(av.sort_weight()));
            made->Setchoice_caption(locale_choice_caption(*av.lang));
            made->Setchoice_locale(av.lang->Getlanguage_code());
            auto a = new_setting_gui_adapter(nullptr);
            a->Settitle(av.description());
            a->Sethint(av.description());
            made->set_gui_adapter(a);
            list->add_choice(made);
        }
    }
    list->Setsorted(true);
    // The system language: the setting's default value ("user"), first in
    // the list.
    IOptionChoicePtr def;
    if (!list->find_choice_by_name("default", def, false) || !def) {
        // Looked for by value when the name fails: the choice gets another name further down, and
        // its value still identifies it on the next update. It is created when neither finds it.
        if (!list->find_choice_by_value(base::TValue::from_string(kUserLanguage), def) || !def)
            def = list->new_choice_with_value("default", base::TValue::from_string(kUserLanguage), "");
    }
    if (!def) return;
    def->Setchoice_order(0);
    def->Setavailable(true);
    IAppSettingGuiAdapterPtr a;
    // The adapter of an earlier update is reused, and just its title and hint are set anew.
    if (!def->have_gui_adapter(a) || !a) {
        a = new_setting_gui_adapter(nullptr);
        def->set_gui_adapter(a);
    }
    base::ILocalePtr user = base::get_international()->Getuser_default();
    l10n::TTranslationAvailable av;
    // Two outcomes: the user's language has a translation, and the entry is labelled as the system
    // language; or there is no parser, no user language or no translation, and it says that
    // English will be shown.
    if (have_parser && user && parser->is_available(user, av) && av.lang) {
        def->Setchoice_name(av.lang->Getlanguage_code() + "|public");
        def->Setchoice_locale(av.lang->Getlanguage_code());
        a->Settitle(base::translate_fmt("System language (%s)", {av.lang->Getdisplay_loc()}));
        a->Sethint(av.lang->Getdisplay_loc());
    } else {
        def->Setchoice_name("en-US|public");
        def->Setchoice_locale("en-US");
        a->Settitle(base::translate("Software language (English, United States)"));
        a->Sethint("English, United States");
    }
}

// Starts the online listing for the translator id and returns without waiting for it. The id being
// edited goes before the stored one, so a user can type an id and refresh without applying first.
void TSettingsForm::refresh_translation_list() {
    l10n::ITranslationParserPtr parser;
    if (!l10n::get_translation_parser(parser) || !parser) return;
    std::string channel;
    IAppSettingPtr s;
    if (settings_->setting_find("lang_translator_id", s) && s) {
        auto edit = s->is_editing_value() ? s->edit_value() : nullptr;
        if (edit)
            channel = edit->as_string();
        else if (auto v = s->current_value())
            channel = v->as_string();
    }
    parser->start_list_op(l10n::txsrc_online, trim_text(channel));
}

// Builds a message such as "12 translation(s) available.", with a second line like "Found 3 from"
// and the translator id when one is stored. Then it queues the display for the GUI thread.
void TSettingsForm::do_translation_list_changed(const l10n::TTranslationAvailableList& aList) {
    // Called on the parser's worker thread: the texts are made here, every
    // control is touched on the GUI thread.
    std::string message = base::translate_fmt("%d translation(s) available.", {int32_t(aList.size())});
    IAppSettingPtr s;
    if (settings_->setting_find("lang_translator_id", s) && s) {
        auto v = s->current_value();
        const std::string channel = trim_text(v ? v->as_string() : std::string());
        if (!channel.empty()) {
            const auto found = std::count_if(aList.begin(), aList.end(),
                                             [&](const l10n::TTranslationAvailable& e) { return e.channel == channel; });
            message += "\n" + base::translate_fmt("Found %d from \"%s\"", {int32_t(found), channel});
        }
    }
    QPointer<TSettingsForm> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, message] {
            // The form may be gone, or may not have an editor yet, by the time the queued call
            // runs.
            if (!self || !self->editor_) return;
            auto* lang = self->editor_->binding_of_setting("lang_langid");
            auto* translator = self->editor_->binding_of_setting("lang_translator_id");
            QWidget* target = lang ? lang->edit_widget() : (translator ? translator->edit_widget() : nullptr);
            // The bubble hangs on the language row, or on the translator's when the language is
            // not shown. A hidden window gets no bubble, but its list is refreshed below all the
            // same.
            if (target && self->isVisible()) self->bubble()->ShowBubble(qs(message), target, 80, -80);
            // The list shows the new translations.
            if (lang) lang->adapter()->refresh_gui(true);
        },
        Qt::QueuedConnection);
}

// Points the user to the refresh button after the translator id was edited. Ids of up to three
// UTF-16 units are taken as unfinished: "abc" shows nothing, "abcd" shows the bubble. An unchanged
// value shows nothing either.
void TSettingsForm::on_translator_id_exit(const IAppSettingPtr&, const IAppSettingGuiAdapterPtr&,
                                          const IAppSettingValueReadWritePtr& edit, EAppSettingAcceptState&) {
    if (!edit || !edit->is_changed() || base::utf16_length(edit->as_string()) <= 3 || !editor_) return;
    auto* lang = editor_->binding_of_setting("lang_langid");
    // Looked up at each call, as the row's widget is replaced whenever its style is applied again.
    QWidget* refresh = lang ? lang->FindStyledControl("BtRefresh") : nullptr;
    if (!refresh) return;
    bubble()->ShowBubble(qs(base::translate("Please click here to refresh the list of available translations")), refresh,
                         80, -80);
}

THintBubble* TSettingsForm::bubble() {
    if (!bubble_) bubble_ = new THintBubble(this);
    return bubble_;
}

// Keeps the list behind the problem box. Errors go to the front and warnings to the end, so that
// BtInspectClick, which takes the first, leads to an error before a warning. An adapter already
// listed is not added twice and keeps its place; an ok verdict takes it out. The box is touched
// just when the list changed, and hides when it is empty.
void TSettingsForm::mark_problematic(const IAppSettingGuiAdapterPtr& gui, EAppSettingAcceptState accept) {
    if (!gui) return;
    auto it = std::find(problems_.begin(), problems_.end(), gui);
    bool changed = false;
    if (accept == acceptstate_ok) {
        if (it != problems_.end()) {
            problems_.erase(it);
            changed = true;
        }
    } else if (it == problems_.end()) {
        if (accept == acceptstate_warn) problems_.push_back(gui);
        else problems_.insert(problems_.begin(), gui);
        changed = true;
    }
    if (!changed) return;
    if (problems_.empty()) {
        LayoutProblem->hide();
    } else {
        LblWarn->setText(qs(base::translate_fmt("%d setting(s) must be checked.", {int32_t(problems_.size())})));
        LayoutProblem->show();
    }
}

void TSettingsForm::BtInspectClick() {
    if (problems_.empty() || !editor_) return;
    auto* b = editor_->binding_of(problems_.front());
    if (!b || !b->edit_item()) return;
    // A search may have hidden the row. It is shown, and the waiting events are run, so that the
    // list has laid it out before it scrolls there.
    if (b->edit_item()->isHidden()) {
        b->edit_item()->setHidden(false);
        QApplication::processEvents();
    }
    LBSettings->scrollToItem(b->edit_item(), QAbstractItemView::PositionAtTop);
}

// Rows hidden at the moment, for instance by a search, keep their values.
void TSettingsForm::BtResetClick() {
    if (!editor_) return;
    for (auto* b : editor_->gui_adapters())
        if (b->edit_item() && !b->edit_item()->isHidden()) b->reset();
}

// The clamp covers the index -1 of a box without a choice, which becomes level 0. The level goes
// to the store right away and does not wait for Apply or OK.
void TSettingsForm::CbSettingLevelChange() {
    const int level = std::clamp(CbSettingLevel->currentIndex(), 0, 3);
    settings_->Setsettings_expertise(static_cast<EAppSettingExpertise>(level));
}

// Saves without ending the editing cycle, so the window stays open and the editors go on working.
void TSettingsForm::BtApplyClick() {
    if (wait_for_folder_checks(BtApply)) return;
    settings_->editing_apply();
}

// The waiting press is dropped first: a folder verdict that comes late must not press OK or Apply
// on a cancelled window.
void TSettingsForm::BtCancelClick() {
    click_after_check_ = nullptr;
    if (editor_) editor_->end_edit_settings(true);
    done(QDialog::Rejected);
}

// QDialog calls this for Escape and for closing the window. Routed through Cancel, those ways out
// end the editing cycle too.
void TSettingsForm::reject() { BtCancelClick(); }

// The order is fixed: wait for the folder checks, end the editing cycle so the values are taken
// over, and then ask whether they need a restart. Asked earlier, need_restart could not know of
// the new values.
void TSettingsForm::BtOkClick() {
    if (wait_for_folder_checks(BtOk)) return;
    if (editor_) editor_->end_edit_settings(false);
    if (settings_->need_restart()) {
        auto n = log::new_notification("need_restart", "TGeneralDialog");
        auto& p = n->dialog_parameters();
        // The dialog is given this window's scale; a form without the property counts as unscaled,
        // 1.0.
        p["scale_x"] = double(property("orvid_scale").isValid() ? property("orvid_scale").toDouble() : 1.0);
        p["scale_y"] = double(property("orvid_scale").isValid() ? property("orvid_scale").toDouble() : 1.0);
        p["title"] = base::translate("Restart needed");
        p["body"] = base::translate(
            "<div>The software need to be restarted to apply some settings.</div>\r\n<div>Click the Close button when "
            "you are ready.</div>");
        n->add_standard_button(8, "ButtonStyleAction1Yuq", "");
        n->set_dialog_flags(log::dialog_flag(log::dialogflag_modal) | log::dialog_flag(log::dialogflag_RestartAppOnClose));
        if (push_notification) push_notification(n);
    }
    done(QDialog::Accepted);
}

bool TSettingsForm::event(QEvent* e) {
    // Events reach the form during its constructor too, before FormLayout exists, hence the test.
    if (FormLayout && e->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == "orvidTheme") {
        set_scaled_style_sheet(FormLayout, themed_sheet(kFormSheet, form_is_dark(this)));
    }
    // The rows are polished as the window shows, before it is on the
    // screen: it takes the room they need at once.
    if (e->type() == QEvent::Show) fit_rows();
    const bool done = QDialog::event(e);
    // Handled after the base class, and grow_to_layout changes nothing when the sizes already fit.
    // That is what ends the chain, since its own changes ask for a layout again.
    if (e->type() == QEvent::LayoutRequest) grow_to_layout();
    return done;
}

void TSettingsForm::fit_rows() {
    if (!layout()) return;
    // Innermost first: each layout's needs climb to the one that holds it,
    // a list of rows asks for its widest row's once the rows were laid out.
    const QList<QLayout*> layouts = findChildren<QLayout*>();
    const QList<TWidgetRowList*> lists = findChildren<TWidgetRowList*>();
    // findChildren lists a parent before its children, so walking backwards reaches the inner
    // layouts first.
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) (*it)->activate();
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) (*it)->rows_changed();
    // A second pass, since rows_changed may have altered what the lists ask for; it carries the
    // new widths up to the window's layout.
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) (*it)->activate();
    layout()->activate();
    grow_to_layout();
}

void TSettingsForm::grow_to_layout() {
    // The minimum the window scale set (at the program's start, before any
    // setting was listed) gives way to what the listed settings need: their
    // names and controls stay whole however small the user makes it (within
    // the screen).
    if (!layout()) return;
    // Grown once it was placed, it grows about its centre: it stays where
    // it was put (centred on the main window), within the screen.
    const QRect before = frameGeometry();
    const bool placed = isVisible();
    const int room = largest_client_size(this, available_area_of(this)).width();
    const bool folded = fold_bar(room);
    // The bar is folded first because share_room measures its width, which depends on the
    // direction. share_room stands on the left so that it runs in either case; with the operands
    // swapped, a fold would skip it.
    if (share_room(room) || folded) {
        layout()->activate();
        // The window may have grown past the screen meanwhile.
        keep_on_screen(this);
    }
    const QSize needed = layout()->totalMinimumSize();
    if (needed.width() > minimumWidth() || needed.height() > minimumHeight()) {
        // Each side grows on its own and none shrinks: a minimum of 900 by 600 with a need of 1000
        // by 500 becomes 1000 by 600.
        setMinimumSize(minimumSize().expandedTo(needed));
        if (placed && frameGeometry().size() != before.size()) {
            // A window grown from 900 to 1000 wide extends to the right, which moves its centre by
            // 50; moving it back by 50 spreads the growth over both sides.
            const QPoint shift = frameGeometry().center() - before.center();
            move(pos() - shift);
        }
        keep_on_screen(this);
    }
}

// The left and right margins of the four nested levels, from the form down to FormLayout's own
// layout. They come on top of the width of any row of controls.
int TSettingsForm::margins_across() const {
    const auto across = [](const QMargins& m) { return m.left() + m.right(); };
    return across(contentsMargins()) + across(layout()->contentsMargins()) + across(FormLayout->contentsMargins()) +
           across(FormLayout->layout()->contentsMargins());
}

bool TSettingsForm::fold_bar(int room) {
    // Side by side, the level choice and the buttons lie a spacing apart.
    const int one_line = margins_across() + bar_level_->minimumSize().width() + bar_->spacing() +
                         bar_buttons_->minimumSize().width();
    // The one-line width is added up by hand because bar_'s own minimum depends on its present
    // direction; this way a folded bar can unfold. With 24 of margins, 400, a spacing of 8 and
    // 420, one line takes 852: a room of 800 folds it, 900 does not.
    const auto direction = one_line > room ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (bar_->direction() == direction) return false;
    bar_->setDirection(direction);
    return true;
}

// Divides a narrow screen's width between the groups' list and the settings' rows. The groups give
// way first, down to their widest name, and then the rows' list gets a limited width. True tells
// grow_to_layout that a width changed and the layout must be activated again.
bool TSettingsForm::share_room(int room) {
    auto* groups = qobject_cast<TNameList*>(LBSearch);
    auto* rows = qobject_cast<TWidgetRowList*>(LBSettings);
    if (!groups || !rows) return false;
    // The window's least width with the groups' list and the settings' rows
    // that wide: the widest of its rows of controls.
    const int list_now = LBSearch->minimumWidth();
    const int mid_gaps = mid_row_->spacing() + mid_row_->contentsMargins().left() + mid_row_->contentsMargins().right();
    // The top row and the bar also set a least width; when one of them is wider than both lists
    // together, narrowing the lists gains nothing.
    const int others = std::max(top_row_->minimumSize().width(), bar_->minimumSize().width());
    const auto window_with = [&](int list, int row_list) {
        return margins_across() + std::max(others, mid_gaps + list + row_list);
    };
    // On a screen narrower than the window with the list at its design width
    // and the rows whole, the list gives the rows what it can spare beyond
    // its widest name shown. It is never narrower than that name, which
    // grows as more groups show.
    const int need = rows->rows_need();
    // Calls the plain list's hint on purpose, past whatever TWidgetRowList makes of it, and takes
    // the rows' need when that is wider.
    const int rows_whole = std::max(rows->QListWidget::minimumSizeHint().width(), need);
    const int names = groups->names_need();
    const int full = std::max(names, int(std::lround(kGroupsWidth * form_scale(this))));
    // With a full width of 220, a widest name of 150 and a window 40 too wide, the list becomes
    // 180. At 100 too wide it would be 120, so it stops at 150. A window that fits gives back the
    // full 220.
    const int list = std::max(names, full - std::max(window_with(full, rows_whole) - room, 0));
    bool changed = false;
    // Set just on a change, because setFixedWidth asks for a new layout, which leads back here
    // through event().
    if (list != list_now) {
        LBSearch->setFixedWidth(list);
        changed = true;
    }
    // Still wider than the screen: the settings' rows keep their width and
    // their list scrolls sideways, as narrow as the screen needs it.
    const int short_of = window_with(list, rows_whole) - room;
    // A need of 600 that is 50 short gives 550, but not less than kLeastRowsRoom. Zero is passed
    // when the rows fit whole, which lifts the limit of a narrower screen.
    const int rows_room = short_of > 0 && need > 0 ? std::max(need - short_of, kLeastRowsRoom) : 0;
    if (rows_room != rows->room()) {
        rows->set_room(rows_room);
        changed = true;
    }
    return changed;
}

}  // namespace orvid::gui
