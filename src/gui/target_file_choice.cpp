// src/gui/target_file_choice.cpp
#include "gui/target_file_choice.h"

#include <QFileDialog>
#include <QTimer>
#include <QVBoxLayout>
#include <any>
#include <cerrno>
#include <optional>

#include "base/core_interfaces.h"
#include "fs/path_text.h"
#include "engine/task_finalize.h"
#include "platform/sys_error.h"
#include "proc/program_end.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/theme.h"
#include "gui/window_scale.h"

namespace orvid::gui {

namespace {

class TTargetFileChoiceConnector : public log::InotificationGuiConnector {
public:
    explicit TTargetFileChoiceConnector(TFrmTargetFileChoice* form) : form_(form) {}
    std::string getdialog_id() override { return TFrmTargetFileChoice::kDialogId; }
    bool show_dialog(const log::INotificationInstancePtr& invoker, log::TOnCompleteNotifEvent ev) override {
        return form_ && form_->show_dialog(invoker, std::move(ev));
    }
    bool close_dialog(bool forced) override { return !form_ || form_->close_dialog(forced); }
    void update_dialog(const std::shared_ptr<void>&, std::string_view) override {}

private:
    QPointer<TFrmTargetFileChoice> form_;
};

template <typename T>
bool any_as(const std::map<std::string, std::any>& params, const char* key, T& out) {
    auto it = params.find(key);
    if (it == params.end()) return false;
    if (auto* p = std::any_cast<T>(&it->second)) {
        out = *p;
        return true;
    }
    return false;
}

std::string param_text(const std::map<std::string, std::any>& params, const char* key, bool& found) {
    std::string s;
    found = true;
    if (any_as(params, key, s)) return s;
    const char* c = nullptr;
    if (any_as(params, key, c) && c) return c;
    QString q;
    if (any_as(params, key, q)) return q.toStdString();
    found = false;
    return {};
}

std::optional<double> param_number(const std::map<std::string, std::any>& params, const char* key) {
    double d = 1;
    if (any_as(params, key, d)) return d;
    float f = 1;
    if (any_as(params, key, f)) return f;
    int i = 1;
    if (any_as(params, key, i)) return i;
    return std::nullopt;
}

QPushButton* action_button(QWidget* parent, const char* name, const char* text, int h, const char* hint) {
    auto* b = new QPushButton(QString::fromStdString(base::translate(text)), parent);
    b->setObjectName(name);
    b->setFixedSize(305, h);
    if (hint) b->setToolTip(QString::fromStdString(base::translate(hint)));
    set_style_lookup(b, "ButtonStyleAction1Yuq");
    return b;
}

std::string file_part(const std::string& path) {
    const auto p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

// The people's name of an output type, by its extension.
QString type_filter(const std::string& ext) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".mp4", "MPEG-4 Video"}, {".webm", "WebM Video"}, {".mkv", "Matroska Video"}, {".mp3", "MP3 Audio"}};
    QString label = QString::fromStdString(ext.substr(1)).toUpper();
    for (const auto& [e, name] : kTypes)
        if (ext == e) label = QString::fromLatin1(name);
    return QStringLiteral("%1 (*%2)").arg(label, QString::fromStdString(ext));
}

}  // namespace

TSaveDialogPlan save_dialog_plan(const std::string& target, const std::string& ext, bool folder_in_way,
                                 const std::string& free_name) {
    TSaveDialogPlan plan;
    plan.folder = QString::fromStdString(fs::exclude_trailing_delimiters(fs::extract_file_dir(target)));
    plan.name = QString::fromStdString(file_part(folder_in_way && !free_name.empty() ? free_name : target));
    const bool typed = ext.size() > 1 && ext[0] == '.';
    if (typed) {
        plan.filters << type_filter(ext);
        plan.suffix = QString::fromStdString(ext.substr(1));
    }
    plan.filters << QStringLiteral("Any (*)");
    return plan;
}

TFrmTargetFileChoice::TFrmTargetFileChoice(QWidget* parent) : QDialog(parent) {
    setObjectName("FrmTargetFileChoice");
    setWindowTitle(QString::fromStdString(base::translate("Target file choice")));
    setFixedSize(344, 232);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(19, 14, 19, 14);
    lay->setSpacing(8);
    description_ = new QLabel(QString::fromStdString(base::translate("The target file already exist.")), this);
    description_->setObjectName("LbDescription");
    description_->setWordWrap(true);
    description_->setTextFormat(Qt::PlainText);
    set_style_lookup(description_, "TargetExitStyleText");
    lay->addWidget(description_);
    bt_save_as_ = action_button(this, "BtSaveAs", "Save as new name", 30, nullptr);
    bt_overwrite_ = action_button(this, "BtOverwrite", "Overwrite target", 32, nullptr);
    bt_choose_ = action_button(this, "BtChoose", "Let me choose the target folder and name", 36,
                               "Open the file save dialog so you can manually choose target folder and file name");
    bt_give_up_ = action_button(this, "BtGiveUp", "Give up", 30, "Stop trying");
    for (QPushButton* b : {bt_save_as_, bt_overwrite_, bt_choose_, bt_give_up_}) {
        b->setAutoDefault(false);
        lay->addWidget(b, 0, Qt::AlignHCenter);
    }
    bt_save_as_->setFocus();
    connect(bt_save_as_, &QPushButton::clicked, this, &TFrmTargetFileChoice::BtSaveAsClick);
    connect(bt_overwrite_, &QPushButton::clicked, this, &TFrmTargetFileChoice::BtOverwriteClick);
    connect(bt_choose_, &QPushButton::clicked, this, &TFrmTargetFileChoice::BtChooseClick);
    connect(bt_give_up_, &QPushButton::clicked, this, &TFrmTargetFileChoice::BtGiveUpClick);
    connector_ = std::make_shared<TTargetFileChoiceConnector>(this);
    chooser_ = [this](const TSaveDialogPlan& plan, QString& chosen) {
        // The folder and the name are given apart: a start path naming a
        // folder would open that folder.
        QFileDialog dlg(this, windowTitle(), plan.folder);
        dlg.setObjectName("SaveTargetFileDialog");
        // Qt's own dialog, as the Add dialog: it follows the window scale,
        // which a desktop's dialog would not.
        dlg.setOption(QFileDialog::DontUseNativeDialog, true);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setFileMode(QFileDialog::AnyFile);
        dlg.setNameFilters(plan.filters);
        dlg.setDefaultSuffix(plan.suffix);
        dlg.selectFile(plan.name);
        scale_qt_dialog(&dlg, this);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
        chosen = dlg.selectedFiles().constFirst();
        return !chosen.isEmpty();
    };
}

TFrmTargetFileChoice::~TFrmTargetFileChoice() { log::notification_service()->UnregisterGuiConnector(connector_); }

void TFrmTargetFileChoice::register_with_notifications() {
    log::notification_service()->RegisterGuiConnector(connector_);
}

void TFrmTargetFileChoice::init() {
    // The question names the file (its path is the hint) and says why it is
    // asked in the system's words; names are shown as they are, never read as
    // markup. Only the answers that can work are offered.
    const std::string name = file_part(target_);
    // A link to a folder is an entry that a move replaces, as a file.
    const bool folder_in_way = facts_.target_is_folder;
    const bool file_in_way = facts_.target_taken && !folder_in_way;
    const bool have_output = facts_.have_output;
    // A move into the target's folder needs a new entry there: the
    // finalisation said whether its folder takes one.
    const bool folder_takes_file = folder_reason_.empty();
    // Reasons are texts: the notification's (a failed move's), the system's
    // words for a folder in the way.
    std::string reason = reason_;
    if (reason.empty() && folder_in_way) reason = platform::errno_text(EISDIR);
    if (reason.empty()) reason = folder_reason_;
    if (reason.empty() && !have_output) reason = platform::status_text(platform::ERROR_FILE_NOT_FOUND);
    newtarget_ = facts_.free_name;
    if (file_in_way && reason.empty())
        description_->setText(QString::fromStdString(base::translate_fmt("The target file \"%s\" already exists.", {name})));
    else if (reason.empty())
        description_->setText(QString::fromStdString(base::translate_fmt("Issue while trying to write the file \"%s\"", {name})));
    else
        description_->setText(QString::fromStdString(
            base::translate_fmt("Issue while trying to write the file \"%s\": %s", {name, reason})));
    // Without its record the task does not know the answer after a restart.
    if (!record_reason_.empty())
        description_->setText(description_->text() + QLatin1Char('\n') +
                              QString::fromStdString(base::translate_fmt(
                                  "The answer cannot be kept across a restart: %s", {record_reason_})));
    fit_description();
    description_->setToolTip(QString::fromStdString(target_));
    const bool can_move_here = have_output && folder_takes_file;
    bt_save_as_->setVisible(can_move_here && !newtarget_.empty());
    // A folder is never replaced by a file.
    bt_overwrite_->setVisible(can_move_here && file_in_way);
    bt_choose_->setVisible(have_output);
    bt_save_as_->setToolTip(QString::fromStdString("New file name changed to \"" + file_part(newtarget_) + "\""));
    bt_overwrite_->setToolTip(
        QString::fromStdString("Overwrite the file \"" + file_part(target_) + "\" in the destination"));
    QWidget* first = bt_save_as_->isVisibleTo(this)  ? static_cast<QWidget*>(bt_save_as_)
                     : bt_overwrite_->isVisibleTo(this) ? static_cast<QWidget*>(bt_overwrite_)
                     : have_output                      ? static_cast<QWidget*>(bt_choose_)
                                                        : bt_give_up_;
    first->setFocus();
}

void TFrmTargetFileChoice::fit_description(bool grow) {
    // The window grows by what a longer text needs, and only while it shows.
    if (grown_ != 0) {
        setFixedHeight(height() - grown_);
        grown_ = 0;
    }
    if (!grow) return;
    layout()->activate();
    const int need = description_->heightForWidth(description_->width());
    if (need > description_->height()) {
        grown_ = need - description_->height();
        setFixedHeight(height() + grown_);
    }
}

bool TFrmTargetFileChoice::show_dialog(const log::INotificationInstancePtr& invoker,
                                       log::TOnCompleteNotifEvent completion_event) {
    if (!invoker) return false;
    auto& params = invoker->dialog_parameters();
    ITaskViewPtr task;
    engine::Iffmpeg_conversion_taskPtr etask;
    if (any_as(params, "Iffmpeg_conversion_task", etask))
        task = task_view_of(etask);
    else
        any_as(params, "Iffmpeg_conversion_task", task);
    bool found = false;
    std::string s = param_text(params, "source", found);
    if (found) source_ = s;
    s = param_text(params, "target", found);
    if (found) target_ = s;
    reason_ = param_text(params, "reason", found);
    folder_reason_ = param_text(params, "folder_reason", found);
    record_reason_ = param_text(params, "record_reason", found);
    // Without the finalisation's facts nothing is known to be there.
    facts_ = engine::TTargetFacts{};
    any_as(params, "target_facts", facts_);
    // The output's type is its profile's; without a task, the target's.
    have_task_ = task != nullptr;
    settings_ = task ? task->convert_settings() : engine::TFFconv_settings{};
    output_ext_ = task ? settings_.file_extension() : fs::extract_file_ext(target_);
    // At the scale the notification asks for, else at the window's.
    const std::optional<double> asked = param_number(params, "scale_x");
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    const double sx = asked ? *asked : owner ? form_scale(owner) : form_scale(this);
    if (sx > 0 && sx != form_scale(this)) scale_form(this, static_cast<float>(sx));
    invoker_ = invoker;
    init();

    if (invoker->dialog_flags() & log::dialog_flag(log::dialogflag_modal)) {
        TVexaItem* item = nullptr;
        if (task)
            if (auto et = task->engine_task())
                if (auto ad = std::dynamic_pointer_cast<TVexaItemAdapter>(et->gui_adapter())) item = ad->item();
        QPointer<TVexaItem> pitem(item);
        if (pitem) {
            pitem->SetStyleData("AniIndicatorPending.Visible", true);
            const char* wait = facts_.target_taken && !facts_.target_is_folder
                                   ? "Waiting for your choice: \"%s\" already exists"
                                   : "Waiting for your choice: \"%s\" could not be written";
            pitem->SetStyleData("LabelDetail.Text",
                                QString::fromStdString(base::translate_fmt(wait, {file_part(target_)})));
            pitem->ScrollIntoView();
        }
        completion_ = nullptr;
        answer_ = -1;
        setResult(0);  // the form serves every question: no earlier answer stands
        in_modal_ = true;
        exec();
        in_modal_ = false;
        const int answer = answer_;
        invoker->set_modal_result(answer < 0 ? 0 : answer);
        if (pitem) {
            pitem->SetStyleData("AniIndicatorPending.Visible", false);
            // Answered: the row waits for the task's move or deletion, no
            // longer for the user.
            if (answer == 1 || answer == 2)
                pitem->SetStyleData("LabelDetail.Text",
                                    QString::fromStdString(base::translate("Conversion done, finalizing ...")));
        }
        if (completion_event) completion_event(invoker);
        invoker_.reset();
        // Only a button answers: where the output goes (1), or given up (2);
        // the task moves or deletes the output on its own thread. A question
        // closed unanswered (its window closed, or its loop ended by the
        // program's end) moves and deletes nothing; the finished output
        // waits under its working name for the question to come again.
        if (task && answer == 1)
            task->move_output_to(move_target_, move_replace_);
        else if (task && answer == 2)
            task->resolve_finalize_conflict(false, target_);
        else if (task && answer == 0)
            ask_again(invoker);
        return true;
    }
    completion_ = std::move(completion_event);
    invoker->set_modal_result(-1);
    show();
    return true;
}

bool TFrmTargetFileChoice::close_dialog(bool) {
    close();
    return !isVisible();
}

void TFrmTargetFileChoice::ask_again(const log::INotificationInstancePtr& asked) {
    auto again = log::new_notification(asked->uid(), asked->dialog_id());
    again->dialog_parameters() = asked->dialog_parameters();
    again->set_dialog_flags(asked->dialog_flags());
    // Once the closing is over: a session that ends closes the main window
    // next, and then nobody is asked (the next start asks).
    QTimer::singleShot(0, this, [again] {
        QWidget* main = app_forms().get(EAppForm::main_window);
        if (!main || !main->isVisible() || proc::program_end_signalled()) return;
        log::notification_service()->PushNotification(again);
    });
}

void TFrmTargetFileChoice::done(int r) {
    answer_ = r;
    QDialog::done(r);
    fit_description(false);
    if (!invoker_ || in_modal_) return;
    invoker_->set_modal_result(r);
    auto done_cb = std::move(completion_);
    auto inv = std::move(invoker_);
    completion_ = nullptr;
    invoker_.reset();
    if (done_cb) done_cb(inv);
}

void TFrmTargetFileChoice::answer_move(const std::string& target, const engine::TReplaceConsent& replace) {
    move_target_ = target;
    move_replace_ = replace;
    done(1);
}

// The offered name was free when the question was asked; another row's
// answer may have taken it since. The task takes the name that is free when
// it moves the output (the offered one, else the next), and never replaces
// a file.
void TFrmTargetFileChoice::BtSaveAsClick() {
    if (!newtarget_.empty()) answer_move(newtarget_, {engine::TReplaceConsent::ekind::next_free, {}});
}

// Only the file the question named, as the finalisation found it: one that
// took its place since stays, and the question comes again.
void TFrmTargetFileChoice::BtOverwriteClick() {
    engine::TReplaceConsent replace;
    if (facts_.in_way) replace = {engine::TReplaceConsent::ekind::found, *facts_.in_way};
    answer_move(target_, replace);
}

void TFrmTargetFileChoice::BtChooseClick() {
    const TSaveDialogPlan plan = save_dialog_plan(target_, output_ext_, facts_.target_is_folder, newtarget_);
    QString chosen;
    if (!chooser_ || !chooser_(plan, chosen) || chosen.isEmpty()) return;
    const std::string typed = chosen.toStdString();
    // The task's name rules make the file of the choice ("trip.2024" gives
    // "trip.2024.mp4"). Only a file the user confirmed in the save dialog is
    // replaced; a name the rules changed never replaces the file it meets.
    // The save dialog accepts a name that exists only once the user has
    // confirmed replacing it (its own question), so the file at the name
    // the user chose is the confirmed one. The dialog touches no file: the
    // task looks at the name as it takes the answer, and a file that was
    // not there then (the name was free) is never replaced.
    // The working file itself, however its path is spelled, stays as it is.
    const std::string target = have_task_ ? engine::chosen_final_file(settings_, typed) : typed;
    engine::TReplaceConsent replace;
    if (target == typed) replace.kind = engine::TReplaceConsent::ekind::at_answer;
    answer_move(target, replace);
}

void TFrmTargetFileChoice::BtGiveUpClick() { done(2); }

void register_target_file_choice_form() {
    app_forms().set_factory(EAppForm::target_file_choice, [] {
        auto* f = new TFrmTargetFileChoice(app_forms().get(EAppForm::main_window));
        f->register_with_notifications();
        return static_cast<QWidget*>(f);
    });
}

}  // namespace orvid::gui
