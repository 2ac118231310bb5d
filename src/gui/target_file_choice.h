// src/gui/target_file_choice.h
#pragma once
// The dialog that asks what to do when a finished conversion cannot take its
// final name: save under the next free name, overwrite the target, choose
// the target with a save dialog, or give up. It answers the notification
// "file_overwrite" of the dialog id "TargetFileChoice" raised by a task's
// finalisation and tells the task the answer: where its output goes, and
// whether a file there may be replaced. The task moves the file on its own
// thread (a copy across file systems shows its progress on the task's row),
// and asks again, saying why, when the move fails. The dialog itself touches
// no file: what it says and offers comes from the facts the finalisation
// found (the notification's "target_facts"). One instance for the program's
// life. GUI thread only. Only its buttons answer: a question closed without
// an answer (its window closed, the program ending) leaves the output under
// its working name, and is asked again while the program goes on, else at
// the next start.
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "engine/task_finalize.h"
#include "log/notification_queue.h"
#include "gui/task_view.h"

namespace orvid::gui {

// What the save dialog of "Let me choose the target folder and name" shows.
struct TSaveDialogPlan {
    QString folder;       // where it opens: the target's folder
    QString name;         // the name it offers
    QStringList filters;  // the output's own type first, then "Any (*)"
    QString suffix;       // the output's extension without its dot; "" none
};

// The plan for a target that could not be written. ext is the output's
// extension with its dot (the task's profile decides it). The dialog opens
// in the target's folder, never inside a folder of the target's name that
// blocked it; such a folder's name is not offered either (confirming it
// would open it), free_name (the next free name beside it) is.
TSaveDialogPlan save_dialog_plan(const std::string& target, const std::string& ext, bool folder_in_way,
                                 const std::string& free_name);

class TFrmTargetFileChoice : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kDialogId = "TargetFileChoice";

    explicit TFrmTargetFileChoice(QWidget* parent = nullptr);
    ~TFrmTargetFileChoice() override;

    // The notification service's face of the form (registered by
    // register_with_notifications).
    std::shared_ptr<log::InotificationGuiConnector> connector() const { return connector_; }
    void register_with_notifications();

    // InotificationGuiConnector.
    bool show_dialog(const log::INotificationInstancePtr& invoker, log::TOnCompleteNotifEvent completion_event);
    bool close_dialog(bool forced);
    // Prepares the texts for the current source and target: the question
    // with its reason (the notification's "reason": a failed move's; a
    // folder in the target's place, a folder that takes no new file), and
    // only the answers that can work (no overwrite of a folder or of a
    // missing file, no move into a folder that takes no file, nothing but
    // giving up once the working file is gone). Whether the folder takes a
    // new file (the notification's "folder_reason"), what is in the
    // target's place and the next free name are the finalisation's answers,
    // found on the task's thread: the dialog only reads them, so a hung
    // mount or a folder of many numbered files never holds the window up.
    void init();

    void BtSaveAsClick();
    void BtOverwriteClick();
    void BtChooseClick();
    void BtGiveUpClick();
    // The reason the question gives (empty: none of its own).
    const std::string& reason() const { return reason_; }

    // The save dialog: opened as plan says, true with the chosen path.
    using TSaveChooser = std::function<bool(const TSaveDialogPlan& plan, QString& chosen)>;
    void set_save_chooser(TSaveChooser chooser) { chooser_ = std::move(chooser); }

    const std::string& Fsource() const { return source_; }
    const std::string& Ftarget() const { return target_; }
    // The name "Save as new name" offers (the next name free when the
    // question was asked); the task moves the output to the first name
    // from there on that is free when it moves it.
    const std::string& Fnewtarget() const { return newtarget_; }
    // The output's extension with its dot (by the task's profile), "" when
    // no task says it and the target has none.
    const std::string& output_ext() const { return output_ext_; }
    QLabel* LbDescription() const { return description_; }
    QPushButton* BtSaveAs() const { return bt_save_as_; }
    QPushButton* BtOverwrite() const { return bt_overwrite_; }
    QPushButton* BtChoose() const { return bt_choose_; }
    QPushButton* BtGiveUp() const { return bt_give_up_; }

    // Closing answers a modeless show's notification with the result.
    void done(int r) override;

private:
    std::shared_ptr<log::InotificationGuiConnector> connector_;
    log::INotificationInstancePtr invoker_;
    log::TOnCompleteNotifEvent completion_;
    // Makes the window as tall as its description needs (never below its
    // own height; grown_: by how much), or with grow false its own height.
    void fit_description(bool grow = true);
    // The answer that puts the output at target (replacing only the entry
    // there that replace names): the dialog closes, and the task moves it.
    void answer_move(const std::string& target, const engine::TReplaceConsent& replace);
    // The same question once more, while the program goes on.
    void ask_again(const log::INotificationInstancePtr& asked);

    std::string source_, target_, newtarget_, reason_;
    std::string output_ext_;
    engine::TFFconv_settings settings_;  // the task's, for the name a choice gives
    bool have_task_ = false;
    engine::TTargetFacts facts_;
    std::string move_target_;
    engine::TReplaceConsent move_replace_;
    // The finalisation's answer for the folder of the notification's target.
    std::string folder_reason_;
    // Why the task's settings file takes no record of the output (empty when
    // it does).
    std::string record_reason_;
    int grown_ = 0;
    QLabel* description_;
    QPushButton* bt_save_as_;
    QPushButton* bt_overwrite_;
    QPushButton* bt_choose_;
    QPushButton* bt_give_up_;
    TSaveChooser chooser_;
    bool in_modal_ = false;
    int answer_ = -1;  // the button's answer to the question shown; -1 none
};

// Registers the form's maker for EAppForm::target_file_choice; the made form
// registers itself with the notification service.
void register_target_file_choice_form();

}  // namespace orvid::gui
