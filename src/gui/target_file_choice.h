// src/gui/target_file_choice.h
#pragma once
// The dialog that asks what to do when a finished conversion cannot take its
// final name: save under the next free name, overwrite the target, choose
// the target with a save dialog, or give up. It answers the notification
// "file_overwrite" of the dialog id "TargetFileChoice" raised by a task's
// finalisation, moves the working file itself and then tells the task the
// outcome. One instance for the program's life. GUI thread only. Only its
// buttons answer: a question closed without an answer (its window closed,
// the program ending) leaves the output under its working name, and is asked
// again while the program goes on, else at the next start.
//
// Moves replace atomically (a rename over the target, or a copy under a
// temporary name renamed into place across file systems): an existing target
// is never deleted before the working file has taken its place. A chosen
// file that is the working file itself (same device and inode, whatever the
// spelling of its path) is accepted as it is and never deleted.
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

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
// The chosen path, with ext appended when its file name has no extension
// of its own ("mychoice" -> "mychoice.mp4"; "clip.mkv" stays as typed).
std::string with_output_extension(const std::string& chosen, const std::string& ext);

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
    // with its reason (the notification's "reason", the last failed move's,
    // a folder in the target's place, a folder that takes no new file), and
    // only the answers that can work (no overwrite of a folder or of a
    // missing file, no move into a folder that takes no file, nothing but
    // giving up once the working file is gone). Whether the folder takes a
    // new file is the finalisation's answer (the notification's
    // "folder_reason", probed on the task's thread): the dialog itself only
    // looks at names, so a hung mount never holds the window up. A folder it
    // has no answer for (the user's choice that could not be reached) takes
    // no "Save as new name" nor overwrite.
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
    void move_failed(int32_t status);
    // Makes the window as tall as its description needs (never below its
    // own height; grown_: by how much), or with grow false its own height.
    void fit_description(bool grow = true);
    // The same question once more, while the program goes on.
    void ask_again(const log::INotificationInstancePtr& asked);

    std::string source_, target_, newtarget_, reason_;
    std::string output_ext_;
    // The finalisation's answer for the folder of the notification's target.
    std::string probed_folder_, folder_reason_;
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

// Moves source to target, replacing an existing target atomically. True on
// success; nothing is lost on failure.
bool replace_file_atomically(const std::string& source, const std::string& target);
// The same move, answering its status (platform/sys_error.h; 0 success).
int32_t move_output(const std::string& source, const std::string& target);

// Registers the form's maker for EAppForm::target_file_choice; the made form
// registers itself with the notification service.
void register_target_file_choice_form();

}  // namespace orvid::gui
