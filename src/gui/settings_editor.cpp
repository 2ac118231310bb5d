// src/gui/settings_editor.cpp
#include "gui/settings_editor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QQueue>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "base/core_interfaces.h"
#include "base/locale.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/process_helpers.h"
#include "fs/writability.h"
#include "gui/flag_images.h"
#include "gui/html_label.h"
#include "gui/settings_styles.h"
#include "gui/theme.h"
#include "gui/wheel_guard.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "proc/generic_wait.h"
#include "settings/settings_util.h"

namespace orvid::gui {

using namespace orvid::settings;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Runs fn on the GUI thread: at once when already there, else posted.
void on_gui(QObject* ctx, std::function<void()> fn) {
    // On the GUI thread fn has run by the time this returns; from another thread the caller goes
    // on at once. ctx is the context object of the posted call, so Qt drops the call when ctx is
    // deleted before its turn.
    if (QThread::currentThread() == ctx->thread()) fn();
    else QMetaObject::invokeMethod(ctx, std::move(fn), Qt::QueuedConnection);
}

// The top byte is the alpha, which a style sheet wants as a fraction: 0x80FF0000 gives
// rgba(255,0,0,0.502), as 128 / 255 is 0.502 at three decimals.
QString argb_css(unsigned argb) {
    return QString("rgba(%1,%2,%3,%4)")
        .arg((argb >> 16) & 0xFF)
        .arg((argb >> 8) & 0xFF)
        .arg(argb & 0xFF)
        .arg(QString::number(((argb >> 24) & 0xFF) / 255.0, 'f', 3));
}

// Trims spaces and control characters at both ends.
QString trim_controls(const QString& s) {
    // b and e close in on a half-open range. A string of blanks alone ends with b == e, and mid
    // then gives an empty string.
    int b = 0, e = s.size();
    while (b < e && (s[b].isSpace() || s[b].unicode() < 0x20)) ++b;
    while (e > b && (s[e - 1].isSpace() || s[e - 1].unicode() < 0x20)) --e;
    return s.mid(b, e - b);
}

// Gives null when no element has the name and also when the first one found is of another class.
// The callers use this to learn which controls a style has and bind just those.
template <typename T>
T* element(QWidget* root, const char* name) {
    return qobject_cast<T*>(find_style_element(root, name));
}

// Limits at design size for a row whose height the user drags; set_item_height brings them to the
// window's factor.
const int kMinItemHeight = 100, kMaxItemHeight = 500;

// The height strip stays lit while it is dragged, the mouse off it or not.
void show_dragging(QWidget* grip, bool on) {
    // A style sheet rule that tests a dynamic property is not evaluated again when the property
    // changes. Unpolishing and polishing the widget makes the style read it anew.
    grip->setProperty("dragging", on);
    grip->style()->unpolish(grip);
    grip->style()->polish(grip);
    grip->update();
}

// The list's rows changed: it and every list that holds it (the settings
// list) ask again for the room their widest row needs.
void rows_changed(QWidget* list) {
    // The walk starts at the list itself and goes up to the window, through viewports and row
    // widgets that are not row lists; the cast passes over those.
    for (QWidget* w = list; w; w = w->parentWidget())
        if (auto* rows = dynamic_cast<TWidgetRowList*>(w)) rows->rows_changed();
}

}  // namespace

// ---------------------------------------------------------------------------
// Styles

void TSettingsStyleFactory::register_style(const QString& lookup, TStyleBuilder builder) {
    // Names are stored in lower case and looked up the same way, so their case does not matter.
    // Registering a name a second time replaces its builder.
    builders_[lookup.toLower()] = std::move(builder);
}

bool TSettingsStyleFactory::has_style(const QString& lookup) const {
    return builders_.count(lookup.toLower()) != 0;
}

// The result is not null: an unknown name, or a builder that returns null, gives a plain root with
// one "text" label, so that a row can still show its title. With a null parent the caller must
// give the widget an owner, as apply_style does through setItemWidget.
QWidget* TSettingsStyleFactory::build(const QString& lookup, QWidget* parent) const {
    QWidget* w = nullptr;
    auto it = builders_.find(lookup.toLower());
    if (it != builders_.end()) w = it->second(parent);
    if (!w) {
        auto* root = new TStyleRoot(parent);
        auto* t = new QLabel(root);
        t->setObjectName("text");
        t->setGeometry(8, 4, 400, 24);
        w = root;
    }
    // The name is kept as it was asked for, in its own case, and for the plain root as well.
    w->setProperty("styleLookupName", lookup);
    return w;
}

// The names come back in lower case, as register_style stored them.
std::vector<QString> TSettingsStyleFactory::names() const {
    std::vector<QString> out;
    for (const auto& [k, v] : builders_) out.push_back(k);
    return out;
}

// The root itself can match, and of several elements with the same name the one nearest to the
// root wins. The comparison ignores case, so "Text" finds "text".
QWidget* find_style_element(QWidget* root, const QString& name) {
    if (!root) return nullptr;
    // Breadth first, and never into the rows of a list: a row's elements
    // are not the item's.
    QQueue<QWidget*> queue;
    queue.enqueue(root);
    while (!queue.isEmpty()) {
        QWidget* w = queue.dequeue();
        if (w->objectName().compare(name, Qt::CaseInsensitive) == 0) return w;
        // The name was compared before this test, so a list can be found by its own name although
        // its rows are not searched. The root is exempt: a search that starts at a list does look
        // inside it.
        if (w != root && qobject_cast<QAbstractItemView*>(w)) continue;
        for (QObject* o : w->children())
            if (auto* c = qobject_cast<QWidget*>(o)) queue.enqueue(c);
    }
    return nullptr;
}

// The path is split at its first dot: "description.Visible" means the property "Visible" of the
// element "description". False means a path without an element name or an element the style does
// not have; the callers here ignore it, so one set of style data serves styles with different
// elements. True means that the element was found, not that the property had an effect.
bool set_style_data(QWidget* root, const QString& path, const QVariant& value) {
    const int dot = path.indexOf('.');
    if (dot <= 0) return false;
    QWidget* el = find_style_element(root, path.left(dot));
    if (!el) return false;
    const QString prop = path.mid(dot + 1);
    const QString p = prop.toLower();
    if (p == "text") {
        // TCSSLookupHtLabel is a QLabel too, so it must be tested first, or its text would go in
        // through setText instead of setHTMLText.
        if (auto* h = qobject_cast<TCSSLookupHtLabel*>(el)) h->setHTMLText(value.toString());
        else if (auto* l = qobject_cast<QLabel*>(el)) l->setText(value.toString());
        else if (auto* b = qobject_cast<QAbstractButton*>(el)) b->setText(value.toString());
        else if (auto* e = qobject_cast<QLineEdit*>(el)) e->setText(value.toString());
        else el->setProperty("text", value);
    } else if (p == "textprompt") {
        if (auto* e = qobject_cast<QLineEdit*>(el)) e->setPlaceholderText(value.toString());
    } else if (p == "stylelookup") {
        set_style_lookup(el, value.toString());
    } else if (p == "visible") {
        el->setVisible(value.toBool());
    } else if (p == "enabled") {
        el->setEnabled(value.toBool());
    } else if (p == "hint") {
        el->setToolTip(value.toString());
    } else if (p == "imageindex") {
        // Setting a dynamic property does not repaint a widget, hence the update.
        el->setProperty("imageIndex", value);
        el->update();
    } else {
        // The names above are compared in lower case, but Qt's property names are case-sensitive,
        // so here the name goes in as the path wrote it.
        el->setProperty(prop.toUtf8().constData(), value);
    }
    return true;
}

// Turns a style value into the QVariant that set_style_data takes. The order matters: bool is
// tested before ordinal(), so that it stays a bool and does not become a number. A value that fits
// none of the forms gives an invalid QVariant.
QVariant style_data_value(const base::TValue& v) {
    if (v.is_empty()) return {};
    if (v.is_text_or_char()) return qs(v.as_text());
    if (v.type_info() == &base::type_info_of<bool>()) return v.get<bool>();
    try {
        // An exception here means that the value is not an ordinal; the floating form is tried
        // next.
        return QVariant::fromValue<qlonglong>(v.ordinal());
    } catch (...) {
    }
    try {
        return v.as_float();
    } catch (...) {
    }
    return {};
}

// A limit of 0 or less means no limit and is shown as the infinity sign. limit_value is the way
// back: the sign does not parse as a number and gives 0 again, while 5 becomes "5" and then 5.
QString limit_text(int32_t n) { return n > 0 ? QString::number(n) : QString::fromUtf8("\u221e"); }

// Any text that is not a whole number counts as 0, which is no limit; that covers the infinity
// sign, an empty field and half-typed input.
int32_t limit_value(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

// The stored text comes back unchanged when it is blank or when expanding it gives nothing, so the
// field does not lose what the settings file holds.
std::string shown_folder(const std::string& stored) {
    const std::string trimmed = trim_text(stored);
    if (trimmed.empty()) return stored;
    const std::string path = fs::expand_path(trimmed, true);
    return path.empty() ? stored : path;
}

// Runs on a worker thread (see run_directory_check), so it must not touch a widget; the outcome
// travels back as a text and an accept state. A blank path, an existing file and a folder that
// takes no new file are errors, a usable folder is ok, and a path that is neither folder nor file
// is a warning.
TDirectoryCheck check_rw_directory(const std::string& text) {
    const std::string path = fs::expand_path(trim_text(text), false);
    // The description is shown as HTML, so the path is escaped before it goes into the messages.
    // The checks below use the path as it is.
    const std::string shown = html_escape(path);
    TDirectoryCheck r;
    if (path.empty()) {
        r.description = base::translate_fmt("<b>Note</b>: A path to a writable directory must be set.", {path});
        r.accept = acceptstate_error;
        return r;
    }
    const uint32_t flags = fs::check_path_access(path);
    if (flags & fs::PATH_ACCESS_FOLDER) {
        if (fs::new_file_error(path) == 0) {
            r.description = base::translate_fmt(
                "<span style=\"color:MediumSpringGreen; font-weight: bold;\">Ok:</span> \"%s\" can be used.", {shown});
            r.accept = acceptstate_ok;
        } else {
            r.description = base::translate(
                "<span style=\"color:Red; font-weight: bold;\">Error:</span>Cannot create file(s) in this directory.");
            r.accept = acceptstate_error;
        }
    } else if (flags & fs::PATH_ACCESS_FILE) {
        r.description = base::translate(
            "<span style=\"color:Red; font-weight: bold;\">Error:</span>This path points to an existing file.");
        r.accept = acceptstate_error;
    } else {
        r.description = base::translate_fmt(
            "<b>Note</b>: Directory <a style=\"color:MediumBlue; font-weight: bold;\">\"%s\"</a> don't exist, it will "
            "be created.",
            {shown});
        r.accept = acceptstate_warn;
    }
    return r;
}

// ---------------------------------------------------------------------------
// TSettingEditorBinding

TSettingEditorBinding::TSettingEditorBinding(TAppSettingsGUIAdapter* owner, IAppSettingGuiAdapterPtr adapter,
                                             IAppSettingPtr setting, IAppSettingGroupPtr group)
    : QObject(owner), owner_(owner), adapter_(std::move(adapter)), setting_(setting), group_(group) {
    // The hooks are held by the adapter, so they keep a guarded pointer instead of a plain this.
    // Each goes through on_gui, which brings a change made on another thread to the thread that
    // owns the widgets.
    QPointer<TSettingEditorBinding> self(this);
    TGuiAdapterHooks hooks;
    hooks.refresh = [self](bool) {
        if (self) on_gui(self, [self] {
                if (self) self->invoke_lookups();
            });
    };
    hooks.accept_changed = [self](EAppSettingAcceptState st) {
        if (self) on_gui(self, [self, st] {
                if (self) self->show_accept(st);
            });
    };
    hooks.visibility_changed = [self](bool in_select, bool in_edit) {
        if (self) on_gui(self, [self, in_select, in_edit] {
                if (self) self->set_visibility(in_select, in_edit);
            });
    };
    // An empty text from the adapter means that it has nothing special to say, so the row goes
    // back to its default description.
    hooks.description_changed = [self](const std::string& txt) {
        if (self) on_gui(self, [self, txt] {
                if (!self || !self->widget_) return;
                self->show_description(txt.empty() ? self->default_description() : qs(txt));
            });
    };
    set_gui_adapter_hooks(adapter_, std::move(hooks));
}

// The adapter is shared and can outlive this binding. Empty hooks take the place of ours, so that
// it no longer calls into a deleted object.
TSettingEditorBinding::~TSettingEditorBinding() { set_gui_adapter_hooks(adapter_, {}); }

// Ties the binding to its row in the settings list and its row in the search list; either may be
// null. The search row only needs texts, while the settings row gets its whole widget from
// apply_style.
void TSettingEditorBinding::set_gui_objects(QListWidgetItem* aEdit, QListWidgetItem* aSelect) {
    edit_item_ = aEdit;
    select_item_ = aSelect;
    const QString title = qs(adapter_->title()), hint = qs(adapter_->hint());
    if (aSelect) {
        aSelect->setText(title);
        aSelect->setToolTip(hint);
        aSelect->setData(Qt::UserRole + 1, qs(adapter_->select_style_lookup()));
        // The two kinds of row differ in the search list by looks alone: groups are bold, and
        // settings are indented by four spaces under them.
        if (is_group()) {
            QFont f = aSelect->font();
            f.setBold(true);
            aSelect->setFont(f);
        } else {
            aSelect->setText(QStringLiteral("    ") + title);
        }
    }
    if (aEdit) {
        aEdit->setToolTip(hint);
        aEdit->setData(Qt::UserRole + 1, qs(adapter_->edit_style_lookup()));
        // Clears what an earlier editing session may have left as the description, before
        // apply_style reads it; an empty one gives way to default_description.
        adapter_->set_description("");
        apply_style();
    }
}

// Several refreshes in a row end in one rebuild: the first queues it and the others return while
// it waits. It is queued because the refresh may come from a handler of the very widget that
// apply_style replaces.
void TSettingEditorBinding::invoke_lookups() {
    if (pending_lookup_) return;
    pending_lookup_ = true;
    QPointer<TSettingEditorBinding> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self) return;
            // Cleared before the rebuild, so that a refresh asked for while apply_style runs
            // queues another one and is not lost.
            self->pending_lookup_ = false;
            // Dropping the focus sends FocusOut through eventFilter while the old combo is still
            // there. The editor_enter of its FocusIn thus gets its editor_exit before the widget
            // is replaced.
            if (auto* c = self->choice_.data(); c && c->hasFocus()) c->clearFocus();
            self->apply_style();
        },
        Qt::QueuedConnection);
}

QWidget* TSettingEditorBinding::FindStyledControl(const QString& name) const {
    return widget_ ? find_style_element(widget_, name) : nullptr;
}

int TSettingEditorBinding::item_height() const { return edit_item_ ? edit_item_->sizeHint().height() : 0; }

void TSettingEditorBinding::set_item_height(int h) {
    if (!edit_item_) return;
    // The limits are the design's, at the window's factor.
    const QWidget* window = edit_item_->listWidget() ? edit_item_->listWidget()->window() : nullptr;
    h = std::clamp(h, scaled_row_height(kMinItemHeight, window), scaled_row_height(kMaxItemHeight, window));
    // This role marks a height chosen by hand. fit_height takes it instead of measuring, and since
    // it lies on the item and not on the row's widget, it outlives a rebuild by apply_style.
    edit_item_->setData(Qt::UserRole + 2, h);
    edit_item_->setSizeHint(QSize(edit_item_->sizeHint().width(), h));
}

// Builds the row's widget anew and fills it: texts first, then style data, description and accept
// state, and last the control that edits the value. It runs at the start, on every refresh and
// after a reset, so whatever a row must show has to be set from here. Without an item that lies in
// a list it does nothing.
void TSettingEditorBinding::apply_style() {
    QListWidget* list = edit_item_ ? edit_item_->listWidget() : nullptr;
    if (!list) return;
    // The widget has no parent yet; setItemWidget below hands it to the list.
    QWidget* w = settings_style_factory().build(qs(adapter_->edit_style_lookup()), nullptr);
    scale_new_widget(w, list->window());  // built at design size, the window may be scaled
    list->setItemWidget(edit_item_, w);  // the former widget is deleted later
    rows_changed(list);
    widget_ = w;
    // The former widget is deleted later, so until then these would still point at its controls.
    // They are cleared here and set again by the bind methods, for the controls the new widget
    // has.
    choice_ = nullptr;
    list_selected_ = list_available_ = list_edit_ = nullptr;
    selected_obj_ = available_obj_ = nullptr;

    set_style_data(w, "text.Text", qs(adapter_->title()));
    w->setToolTip(qs(adapter_->hint()));
    const std::string desc = adapter_->description();
    if (auto* d = element<TCSSLookupHtLabel>(w, "description")) {
        connect(d, &QLabel::linkActivated, this, [this](const QString& link) {
            // The link may come with quotation marks around it, so these are removed first. The
            // word "reset" is a command of the program and puts the default value back; anything
            // else must be a web address.
            QString target = link;
            target.remove('"');
            if (target.trimmed().compare("reset", Qt::CaseInsensitive) == 0) {
                reset();
                return;
            }
            // Only web addresses leave the program from a description.
            const QUrl url(target.trimmed());
            if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && owner_->open_link)
                owner_->open_link(ss(url.toString()));
        });
        // The label takes the mouse press, so the list does not see it; eventFilter makes the row
        // current instead.
        d->installEventFilter(this);
    }
    if (auto* b = element<QAbstractButton>(w, "BtReset")) connect(b, &QAbstractButton::clicked, this, [this] { reset(); });
    if (auto* b = element<QAbstractButton>(w, "BtRefresh"))
        connect(b, &QAbstractButton::clicked, this, [this] { refresh_choices(); });
    // The order decides who wins. Style data comes after the title and may replace it, the
    // localised texts come after the plain ones, and show_description comes last, so that a
    // description of the adapter replaces the one from the style.
    for (const auto& name : adapter_->edit_style_names())
        set_style_data(w, qs(name), style_data_value(adapter_->edit_style_data(name)));
    for (const auto& name : adapter_->localised_style_names())
        set_style_data(w, qs(name), qs(base::translate(adapter_->localised_style_data(name))));
    show_description(desc.empty() ? default_description() : qs(desc));
    {
        // The new widget does not show the accept state yet, so the last one is applied again. The
        // widget has no acceptShown property at this point, which is why show_accept does not
        // return early even when the state is ok.
        const auto st = shown_accept_;
        shown_accept_ = acceptstate_ok;
        show_accept(st);
    }

    auto setting = setting_.lock();
    if (!setting) return;  // a group
    // A read-only setting is still bound below, so that its disabled controls show the value.
    if (setting->gui_readonly()) w->setEnabled(false);
    IAppSettingValueReadWritePtr edit;
    // Without access to the value the row shows its texts, and no control is bound. The object
    // kept in edit_ is the one the handlers of all controls write through.
    if (!setting->start_edit(edit) || !edit) return;
    edit_ = edit;

    if (auto* grip = find_style_element(w, "HeightAdjust")) grip->installEventFilter(this);

    IOptionChoicesPtr choices;
    const bool has_choices = setting->have_choices(choices) && choices;
    // For an array the lists in the style decide the kind of editor: credentials first, then
    // strings, then the pair of chosen and unused rows, which also needs choices. The return keeps
    // an array away from the controls for single values below.
    if (edit_->is_array()) {
        auto* sel = element<QListWidget>(w, "ListSelected");
        auto* avail = element<QListWidget>(w, "ListAvailable");
        if (auto* l = element<QListWidget>(w, "ListCredentialEdit")) bind_credential_list(l);
        else if (auto* l2 = element<QListWidget>(w, "ListStringEdit")) bind_string_list(l2);
        else if (sel && avail && has_choices) bind_ordered(sel, avail, choices);
        return;
    }
    if (auto* c = element<QComboBox>(w, "choice"); c && has_choices) bind_choice(c, choices);
    // The box works in whole numbers when the style says so or when the setting's type is a 32-bit
    // or 64-bit integer; otherwise it shows two decimals.
    if (auto* s = element<QDoubleSpinBox>(w, "spinbox"))
        bind_spin(s, s->property("valueType").toString() == "integer" ||
                         setting->setting_datatype() == &base::type_info_of<int32_t>() ||
                         setting->setting_datatype() == &base::type_info_of<int64_t>());
    if (auto* e = element<QLineEdit>(w, "edit")) bind_edit(e);
    if (auto* cb = element<QCheckBox>(w, "checkbox")) bind_checkbox(cb);
}

QString TSettingEditorBinding::default_description() const {
    // The description the style data gives, else the hint.
    const std::string own = adapter_->localised_style_data("description.Text");
    return qs(own.empty() ? adapter_->hint() : base::translate(own));
}

// An empty text hides the label and does not just blank it. The height is fitted last, because it
// depends on both the new text and the visibility.
void TSettingEditorBinding::show_description(const QString& html) {
    if (!widget_) return;
    set_style_data(widget_, "description.Text", html);
    // An empty description takes no room.
    set_style_data(widget_, "description.Visible", !html.trimmed().isEmpty());
    fit_height();
}

void TSettingEditorBinding::fit_height() {
    if (!widget_ || !edit_item_) return;
    const QVariant kept = edit_item_->data(Qt::UserRole + 2);
    // A height the user dragged wins over any measuring.
    if (kept.isValid()) {
        // An item that was given no size has a hint of -1 by -1. The width is raised to 0, since
        // Qt takes a size with a negative side as not valid.
        edit_item_->setSizeHint(QSize(std::max(0, edit_item_->sizeHint().width()), kept.toInt()));
        return;
    }
    // The row needs the larger of two heights: the layout's own hint, and what wrapped texts take
    // at the list's present width. With a hint of 60 and a text that wraps to 84, the row gets 84
    // plus the inset below.
    int h = widget_->sizeHint().height();
    QListWidget* list = edit_item_->listWidget();
    // A width of 50 or less is what a list not yet laid out may report. Wrapping a text into it
    // would give a far too tall row, so then the plain hint is used.
    const int width = list ? list->viewport()->width() : 0;
    if (width > 50 && widget_->hasHeightForWidth()) h = std::max(h, widget_->heightForWidth(width));
    // The list's sheet draws a border below each row, outside the row's
    // widget: the row asks for it on top of what its widget needs. It is
    // read off a row the list has laid out (its width follows the factor).
    if (list && widget_->isVisible() && widget_->parentWidget() == list->viewport()) {
        // With an item rectangle 81 high and a widget 80 high the inset is 1. It is kept on the
        // list, so rows that are not laid out yet use it too; a negative difference is ignored.
        // Before the first reading the property is unset and counts as 0.
        const int inset = list->visualItemRect(edit_item_).height() - widget_->height();
        if (inset >= 0) list->setProperty("orvidRowInset", inset);
    }
    if (list) h += list->property("orvidRowInset").toInt();
    // The width is the list's (a list that scrolls sideways widens its rows).
    if (edit_item_->sizeHint().height() != h)
        edit_item_->setSizeHint(QSize(std::max(0, edit_item_->sizeHint().width()), h));
}

// Called when a control of the row gets the focus and matched by editor_exit when it loses it,
// both from eventFilter. A group has no setting, and then nothing happens.
void TSettingEditorBinding::editor_enter() {
    if (auto s = setting_.lock()) s->do_enter_value_editor();
}

void TSettingEditorBinding::editor_exit() {
    if (auto s = setting_.lock()) s->do_exit_value_editor();
}

// A choice's help comes from its own adapter when it has one, else from the choice itself,
// translated. No choice at all gives the hint of the setting.
QString TSettingEditorBinding::choice_text(const IOptionChoicePtr& c) const {
    if (!c) return qs(adapter_->hint());
    IAppSettingGuiAdapterPtr ca;
    if (c->have_gui_adapter(ca) && ca) return qs(ca->hint());
    return qs(base::translate(c->choice_help()));
}

// Null brings back the row's own description; eventFilter passes it when the choice list loses the
// focus.
void TSettingEditorBinding::show_choice_text(const IOptionChoicePtr& c) {
    show_description(c ? choice_text(c) : default_description());
}

// Fills the combo and keeps combo_choices_ in the same order, so that an index of the combo is an
// index into that vector. The handlers rely on this, so a change to the rows must be made to both.
void TSettingEditorBinding::bind_choice(QComboBox* combo, const IOptionChoicesPtr& choices) {
    choice_ = combo;
    choices->update_choices();
    std::vector<IOptionChoicePtr> list = choices->list();
    // The sort is stable: choices with the same order number stay as the list gave them. Numbers
    // 10, 5, 10 give the second choice first, then the first and the third.
    if (choices->sorted())
        std::stable_sort(list.begin(), list.end(), [](const IOptionChoicePtr& l, const IOptionChoicePtr& r) {
            return l->choice_order() < r->choice_order();
        });
    // Filling the combo and setting its index are not choices of the user, so its signals are held
    // back until this method returns.
    QSignalBlocker block(combo);
    combo->clear();
    combo_choices_ = list;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        IAppSettingGuiAdapterPtr ca;
        if (c->have_gui_adapter(ca) && ca) {
            combo->addItem(qs(ca->title()));
            combo->setItemData(int(i), qs(ca->hint()), Qt::ToolTipRole);
        } else {
            combo->addItem(qs(c->choice_caption()));
            combo->setItemData(int(i), qs(base::translate(c->choice_help())), Qt::ToolTipRole);
        }
        // Qt's standard item model, which a combo uses by default, keeps an item's flags in the
        // role just below UserRole. The value 0 takes all flags away, so the choice can be seen
        // but not picked.
        if (!c->available()) combo->setItemData(int(i), QVariant(0), Qt::UserRole - 1);  // shown disabled
    }
    // A choice list with a flag (the language) shows each choice's flag, in
    // the list and beside it: the flag of the choice's locale when it has
    // one, else its display's image; a choice without either shows none.
    QPointer<QLabel> flag = element<QLabel>(widget_, "FlagGlyph");
    auto image_of = [](const IOptionChoicePtr& c) {
        if (!c) return -1;
        base::ILocalePtr loc;
        if (c->have_locale(loc)) return flags_image_list().index_of(loc->Getlang_flag_id());
        IAppSettingGuiAdapterPtr ca;
        return c->have_gui_adapter(ca) && ca ? ca->image_index() : -1;
    };
    if (flag)
        for (size_t i = 0; i < list.size(); ++i) combo->setItemIcon(int(i), flags_image_list().icon(image_of(list[i])));
    auto show_flag = [flag](int image) {
        if (!flag) return;
        const QIcon icon = flags_image_list().icon(image);
        // Kept, so that the label draws it again at the window's next factor.
        flag->setProperty("flagIcon", QVariant::fromValue(icon));
        // The pixmap is made for the label's present size. A choice without an image empties the
        // label and hides it, so no flag of the former choice stays behind.
        flag->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(flag->size()));
        flag->setVisible(!icon.isNull());
    };
    // The index stays -1 when the value matches no choice, and the combo then shows none as
    // current. The match is by object, so the choice found must be one of those in the list.
    int index = -1;
    IOptionChoicePtr found;
    if (choices->find_choice_by_value(edit_->as_tvalue(), found) && found)
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == found) index = int(i);
    combo->setCurrentIndex(index);
    // Any index outside the choices, -1 included, gives null, which the handlers take as no
    // choice.
    auto choice_at = [this](int i) -> IOptionChoicePtr {
        return i >= 0 && size_t(i) < combo_choices_.size() ? combo_choices_[size_t(i)] : nullptr;
    };
    // Picking a choice writes its value at once. An index without a choice loads the setting's
    // default, and the row's text goes back to the default description.
    connect(combo, &QComboBox::currentIndexChanged, this, [this, choice_at, show_flag, image_of](int i) {
        show_flag(image_of(choice_at(i)));
        if (!edit_) return;
        IOptionChoicePtr c = choice_at(i);
        if (!c) edit_->load_default();
        else edit_->set_tvalue(c->value(), true);
        show_choice_text(c);
    });
    // While the user moves through the open list, the tip and the flag follow the highlighted row.
    // This is a preview: the value is written by currentIndexChanged alone.
    connect(combo, &QComboBox::highlighted, this, [this, combo, choice_at, show_flag, image_of](int i) {
        IOptionChoicePtr c = choice_at(i);
        if (!c) return;
        const QString tip = choice_text(c);
        combo->setProperty("tiptext", tip);
        IAppSettingGuiAdapterPtr ca;
        base::ILocalePtr loc;
        const int image = image_of(c);
        if (widget_ && ((c->have_gui_adapter(ca) && ca) || c->have_locale(loc)))
            set_style_data(widget_, "FlagGlyph.ImageIndex", image);
        show_flag(image);
    });
    combo->installEventFilter(this);
    emit combo->highlighted(index);
    // The handlers did not run while the signals were blocked, so the flag of the starting choice
    // is shown by hand.
    show_flag(image_of(choice_at(index)));
}

void TSettingEditorBinding::bind_spin(QDoubleSpinBox* spin, bool integer) {
    auto setting = setting_.lock();
    QSignalBlocker block(spin);
    // Bounds used where the preset gives none. They are wide enough to act as no limit, and the
    // step below tests for them.
    double lo = -1e12, hi = 1e12;
    IOptionChoicePtr o;
    auto preset = setting->setting_preset();
    if (preset && preset->have_min(o) && o) lo = o->value_double();
    if (preset && preset->have_max(o) && o) hi = o->value_double();
    // Range and decimals must be set before the value, because the box cuts a value to its range
    // and rounds it. With Qt's default range, which ends at 99.99, a stored 250 would be shown as
    // 99.99.
    spin->setRange(lo, hi);
    if (integer) {
        spin->setDecimals(0);
        spin->setSingleStep(1);
    } else {
        spin->setDecimals(2);
        // With both limits known a step is a hundredth of the range: 0 to 5 gives 0.05. If either
        // limit is missing, the step is 0.01.
        spin->setSingleStep(hi > lo && hi < 1e12 && lo > -1e12 ? (hi - lo) / 100.0 : 0.01);
    }
    spin->setValue(edit_->as_float());
    connect(spin, &QDoubleSpinBox::valueChanged, this, [this, integer](double v) {
        if (!edit_) return;
        // The box holds a double even in whole-number mode, so the value is rounded to the nearest
        // integer before it is written.
        if (integer) edit_->set_integer(std::llround(v), true);
        else edit_->set_float(v, true);
    });
    spin->installEventFilter(this);
}

void TSettingEditorBinding::bind_edit(QLineEdit* edit) {
    // A folder is shown and edited as the real path; the value keeps the
    // form the settings file has ("%programdata%/...") while the shown path
    // is that value's.
    const bool folder = element<QAbstractButton>(widget_, "popButton") != nullptr;
    const std::string stored = edit_->as_string();
    const QString shown = qs(folder ? shown_folder(stored) : stored);
    {
        QSignalBlocker block(edit);
        edit->setText(shown);
    }
    line_edit_ = edit;
    connect(edit, &QLineEdit::textChanged, this, [this, folder, stored, shown](const QString& text) {
        if (!edit_) return;
        // Typing a letter after a shown folder stores the typed text as it is. Deleting the letter
        // again makes the text equal to the shown path, and the stored form with its
        // "%programdata%" comes back. For other fields the text is stored as typed.
        edit_->set_string(folder && text == shown ? stored : ss(text), true);
        auto s = setting_.lock();
        // The value is written first and the folder is checked afterwards, on another thread, so
        // the check cannot hold up typing.
        if (s && s->setting_validation() == datavalid_dir_readwrite) directory_check(text);
    });
    edit->installEventFilter(this);
    if (auto* pop = element<QAbstractButton>(widget_, "popButton")) {
        QPointer<QLineEdit> e(edit);
        connect(pop, &QAbstractButton::clicked, this, [this, e] {
            if (!e || !owner_->choose_folder) return;
            e->clearFocus();
            const QString initial = qs(fs::expand_path(trim_text(ss(e->text())), true));
            const QString chosen = owner_->choose_folder(e->window(), initial);
            // The dialog runs an event loop of its own, in which the row can be rebuilt and the
            // field deleted; hence the second look at the pointer.
            if (!e) return;
            // An empty answer means that the dialog was cancelled, and the text stays. Otherwise
            // setText sends textChanged, which writes the value and starts the check as typing
            // does.
            if (!chosen.isEmpty()) e->setText(chosen.trimmed());
            e->setFocus();
        });
    }
}

// Each call restarts the pause, so a folder is probed once the typing rests and not at every key.
// An answer still on its way would be for an older text and is forgotten.
void TSettingEditorBinding::directory_check(const QString& text) {
    directory_text_ = text;
    directory_request_.forget();
    // Set at the first key and not when the probe starts, so that directory_check_pending also
    // covers the pause before it.
    directory_pending_ = true;
    if (!directory_timer_) {
        directory_timer_ = new QTimer(this);
        directory_timer_->setSingleShot(true);
        directory_timer_->setInterval(kDirectoryCheckPauseMs);
        connect(directory_timer_, &QTimer::timeout, this, &TSettingEditorBinding::run_directory_check);
    }
    directory_timer_->start();
}

// The text is copied into both functions, because directory_text_ may change while the probe runs.
// The answer can then be compared with what the field holds by that time.
void TSettingEditorBinding::run_directory_check() {
    // The probe waits for the file system (a slow or hung network folder):
    // never on the GUI thread.
    const bool started = directory_request_.start(
        [text = directory_text_] { return check_rw_directory(ss(text)); },
        [this, text = directory_text_](const TDirectoryCheck& c) { directory_checked(text, c); }, line_edit_);
    // Without a thread the folder is not checked: the field waits no longer
    // (the user was told why).
    if (!started) directory_pending_ = false;
}

// Takes the worker's answer back on the binding. When the field holds another text by now, the
// answer is dropped, a new check starts and the pending mark stays set.
void TSettingEditorBinding::directory_checked(const QString& text, const TDirectoryCheck& c) {
    // The field was built again meanwhile with another text: that one is
    // checked.
    if (line_edit_ && line_edit_->text() != text) {
        directory_check(line_edit_->text());
        return;
    }
    // Cleared before the owner is told, so that a callback which asks directory_check_pending no
    // longer finds this setting waiting.
    directory_pending_ = false;
    adapter_->set_description(c.description);
    adapter_->Setaccept(c.accept);
    if (owner_->on_directory_checked) owner_->on_directory_checked(this, c);
}

void TSettingEditorBinding::bind_checkbox(QCheckBox* box) {
    {
        // Showing the stored value must not count as a click of the user, so the signal is blocked
        // for it.
        QSignalBlocker block(box);
        box->setChecked(edit_->as_boolean());
    }
    connect(box, &QCheckBox::toggled, this, [this](bool on) {
        if (edit_) edit_->set_boolean(on, true);
    });
}

// Loads the default, checks it and builds the row again from it, so every kind of control shows
// the new value without code of its own. When the default cannot be loaded, the row stays as it
// is.
void TSettingEditorBinding::reset() {
    auto s = setting_.lock();
    if (!s) return;
    IAppSettingValueReadWritePtr edit;
    if (!s->start_edit(edit) || !edit) return;
    if (!edit->load_default()) return;
    // The default is checked as any other value is: its check decides the
    // look and what the window allows, not the check of the value before.
    s->prevalidate_edit();
    apply_style();
    // bind_edit sets the field with its signals blocked, so textChanged did not start the folder
    // check; it is started here.
    if (s->setting_validation() == datavalid_dir_readwrite && line_edit_) directory_check(line_edit_->text());
}

// Only asks for new choices. The row changes when the adapter's refresh hook reaches
// invoke_lookups, which builds it again.
void TSettingEditorBinding::refresh_choices() {
    auto s = setting_.lock();
    IOptionChoicesPtr c;
    if (s && s->have_choices(c) && c) c->request_refresh();
}

// The open list is a window of its own and would stay in place while the row below it scrolls
// away, so the owner calls this on every scroll.
void TSettingEditorBinding::close_dropdown() {
    if (choice_) choice_->hidePopup();
}

void TSettingEditorBinding::set_visibility(bool in_select, bool in_edit) {
    if (select_item_) select_item_->setHidden(!in_select);
    if (edit_item_) edit_item_->setHidden(!in_edit);
}

void TSettingEditorBinding::set_description(const std::string& txt) { adapter_->set_description(txt); }

// Shows the state as the colour of the frame behind the row. The last state is noted even when
// there is no widget yet, and apply_style shows it later.
void TSettingEditorBinding::show_accept(EAppSettingAcceptState state) {
    // The state is the same and this very widget already shows it. The mark lies on the widget, so
    // a rebuilt row does not have it and gets its frame set.
    if (state == shown_accept_ && widget_ && widget_->property("acceptShown").isValid()) return;
    shown_accept_ = state;
    if (!widget_) return;
    widget_->setProperty("acceptShown", int(state));
    auto* frame = qobject_cast<QFrame*>(find_style_element(widget_, "ErrorFrame"));
    if (!frame) return;
    if (state == acceptstate_ok) {
        frame->hide();
        return;
    }
    // Every state other than ok and warn gets the error colours.
    const unsigned fill = state == acceptstate_warn ? kWarnFill : kErrorFill;
    const unsigned stroke = state == acceptstate_warn ? kWarnStroke : kErrorStroke;
    frame->setProperty("fillColor", fill);
    frame->setProperty("strokeColor", stroke);
    // A sheet set on a widget also applies to its children. Naming the frame keeps fill and border
    // off the controls inside it.
    frame->setStyleSheet(QString("QFrame#ErrorFrame { background-color: %1; border: 2px solid %2; border-radius: 6px; }")
                             .arg(argb_css(fill), argb_css(stroke)));
    frame->show();
    frame->lower();  // under the icon, the texts and the controls
}

// One filter serves all controls of the row and tells them apart by class and object name, so a
// renamed element in a style loses its handling here. True ends the event; the other cases leave
// it to the control.
bool TSettingEditorBinding::eventFilter(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    const QString name = w ? w->objectName() : QString();
    switch (event->type()) {
        case QEvent::FocusIn:
            if (auto* c = qobject_cast<QComboBox*>(w)) {
                const int i = c->currentIndex();
                show_choice_text(i >= 0 && size_t(i) < combo_choices_.size() ? combo_choices_[size_t(i)] : nullptr);
            }
            // Fields inside the rows of a list do not count as entering the setting's editor when
            // they are called "number" or "Edit". The second test minds the case on purpose:
            // "Edit" is a string row's field, "edit" the single field of a setting, which does
            // count.
            if (qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QDoubleSpinBox*>(w))
                if (name.compare("number", Qt::CaseInsensitive) != 0 && name.compare("Edit", Qt::CaseSensitive) != 0)
                    editor_enter();
            break;
        case QEvent::FocusOut:
            // The same test as for FocusIn, so that each editor_enter has its editor_exit. A combo
            // also gives up the text of its choice for the row's own description.
            if (qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QDoubleSpinBox*>(w))
                if (name.compare("number", Qt::CaseInsensitive) != 0 && name.compare("Edit", Qt::CaseSensitive) != 0) {
                    if (qobject_cast<QComboBox*>(w)) show_choice_text(nullptr);
                    editor_exit();
                }
            break;
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (name.compare("HeightAdjust", Qt::CaseInsensitive) == 0 && me->button() == Qt::LeftButton &&
                !changing_height_) {
                changing_height_ = true;
                // The grip moves with the row's lower edge while it is dragged, so positions
                // relative to it would shift under the mouse. Screen positions stay comparable.
                original_pos_ = me->globalPosition();
                original_height_ = item_height();
                show_dragging(w, true);
                return true;
            }
            // The press goes on to the label after this, so links in the description still work.
            if (name.compare("description", Qt::CaseInsensitive) == 0 && edit_item_ && edit_item_->listWidget())
                edit_item_->listWidget()->setCurrentItem(edit_item_);
            break;
        }
        case QEvent::MouseMove:
            if (changing_height_ && name.compare("HeightAdjust", Qt::CaseInsensitive) == 0) {
                auto* me = static_cast<QMouseEvent*>(event);
                // The height is taken from the start of the drag, not from the last move: pressed
                // at y 300 with a height of 200, the mouse at y 340 asks for 240. A drag past a
                // limit therefore does not shift the later heights.
                set_item_height(original_height_ + int(std::lround(me->globalPosition().y() - original_pos_.y())));
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            if (changing_height_ && name.compare("HeightAdjust", Qt::CaseInsensitive) == 0) {
                changing_height_ = false;
                show_dragging(w, false);
                return true;
            }
            break;
        case QEvent::Wheel:
            // make_ordered_row put the row's index and side on the field as properties. Qt's angle
            // is positive when the wheel turns away from the user, so that lowers the number and
            // turning towards the user raises it. Accepting the event keeps the list from
            // scrolling along.
            if (name.compare("number", Qt::CaseInsensitive) == 0) {
                auto* we = static_cast<QWheelEvent*>(event);
                const bool in_selected = w->property("inSelected").toBool();
                change_number(in_selected, w->property("rowIndex").toInt(), we->angleDelta().y() <= 0);
                event->accept();
                return true;
            }
            break;
        case QEvent::KeyPress: {
            auto* ke = static_cast<QKeyEvent*>(event);
            // The keys of the two ordered lists work with Ctrl and a current row. Up and Down move
            // the row, Plus and Minus change its number, Left takes it out of use and Right puts
            // it to use. Returning true keeps the list from moving its own current row as well.
            if (watched && (watched == selected_obj_ || watched == available_obj_)) {
                auto* list = static_cast<QListWidget*>(watched);
                const bool sel = watched == selected_obj_;
                const int row = list->currentRow();
                if (row < 0 || !(ke->modifiers() & Qt::ControlModifier)) break;
                switch (ke->key()) {
                    case Qt::Key_Up: move_row(sel, row, -1); return true;
                    case Qt::Key_Down: move_row(sel, row, +1); return true;
                    case Qt::Key_Left:
                        if (sel) {  // out of use
                            move_rows_between(true, {row});
                            return true;
                        }
                        break;
                    case Qt::Key_Right:
                        if (!sel) {
                            move_rows_between(false, {row});
                            return true;
                        }
                        break;
                    case Qt::Key_Plus: change_number(sel, row, true); return true;
                    case Qt::Key_Minus: change_number(sel, row, false); return true;
                    default: break;
                }
                break;
            }
            const bool row_edit = name == "Edit" || name == "match" || name == "username" || name == "password";
            // Enter and the arrow keys lead through the rows of a string or credential list and
            // wrap at the ends: of three rows, Down on row 2 gives (2 + 1) % 3 = 0 and Up on row 0
            // gives (0 - 1 + 3) % 3 = 2. The focus lands in the field of the same name.
            if (row_edit && list_edit_ && ke->modifiers() == Qt::NoModifier && list_edit_->count() > 1) {
                const int n = list_edit_->count();
                const int row = w->property("rowIndex").toInt();
                int next = -1;
                if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter || ke->key() == Qt::Key_Down)
                    next = (row + 1) % n;
                else if (ke->key() == Qt::Key_Up)
                    next = (row - 1 + n) % n;
                if (next >= 0) {
                    list_edit_->clearSelection();
                    list_edit_->setCurrentRow(next);
                    list_edit_->scrollToItem(list_edit_->item(next));
                    if (auto* e = element<QLineEdit>(list_edit_->itemWidget(list_edit_->item(next)),
                                                     name.toUtf8().constData()))
                        e->setFocus();
                    return true;
                }
            }
            break;
        }
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Ordered choice lists

void TSettingEditorBinding::bind_ordered(QListWidget* selected, QListWidget* available,
                                         const IOptionChoicesPtr& choices) {
    if (auto* b = element<QAbstractButton>(widget_, "BtAdd"))
        connect(b, &QAbstractButton::clicked, this, [this] {
            if (auto* l = dynamic_cast<TOrderedList*>(list_available_.data())) move_rows_between(false, l->selected_rows());
        });
    if (auto* b = element<QAbstractButton>(widget_, "BtRemove"))
        connect(b, &QAbstractButton::clicked, this, [this] {
            if (auto* l = dynamic_cast<TOrderedList*>(list_selected_.data())) move_rows_between(true, l->selected_rows());
        });
    list_selected_ = selected;
    list_available_ = available;
    selected_obj_ = selected;
    available_obj_ = available;
    ordered_choices_ = choices;
    choices->update_choices();
    // All choices start as unused; the loop over the value then marks those it names. For a plain
    // list of names, the ones left unmarked fill the unused list.
    for (auto& c : choices->list()) c->Setchoice_inuse(false);

    const base::TValue arr = edit_->as_tvalue();
    const size_t n = arr.array_length();
    // The first element decides the form of the whole array: entries with an id, a number and an
    // enabled mark, or plain names. commit_ordered writes the same form back.
    list_of_id_number_ = n > 0 && arr.element(0).type_info() == &base::type_info_of<TSettingIdNumber>();
    rows_selected_.clear();
    rows_available_.clear();
    for (size_t k = 0; k < n; ++k) {
        const base::TValue el = arr.element(k);
        std::string key;
        TSettingIdNumber idn;
        if (list_of_id_number_) {
            if (el.type_info() != &base::type_info_of<TSettingIdNumber>()) continue;
            idn = el.get<TSettingIdNumber>();
            key = idn.id;
        } else if (el.is_text_or_char()) {
            key = el.as_text();
        } else {
            continue;
        }
        IOptionChoicePtr c;
        // An entry whose choice is not known gets no row. As commit_ordered writes the rows, the
        // entry leaves the value with the next change.
        if (!choices->find_choice_by_name(key, c, false) || !c) continue;
        TOrderedRow row{c, list_of_id_number_ ? limit_text(idn.number) : QString()};
        c->Setchoice_inuse(list_of_id_number_ ? idn.enabled : true);
        // A disabled entry keeps its number although it is out of use: an entry with number 0 and
        // enabled false becomes an unused row showing the infinity sign.
        if (list_of_id_number_ && !idn.enabled) rows_available_.push_back(row);
        else rows_selected_.push_back(row);
    }
    if (!list_of_id_number_)
        for (auto& c : choices->list())
            if (!c->choice_inuse()) rows_available_.push_back({c, QString()});
    rebuild_ordered_rows();

    auto show_row = [this](QListWidget* list) {
        const int r = list->currentRow();
        const auto& rows = list == list_selected_ ? rows_selected_ : rows_available_;
        if (r >= 0 && size_t(r) < rows.size()) show_choice_text(rows[size_t(r)].choice);
    };
    connect(selected, &QListWidget::currentRowChanged, this, [selected, show_row] { show_row(selected); });
    connect(available, &QListWidget::currentRowChanged, this, [available, show_row] { show_row(available); });
    // The lists know nothing of the binding. A drop tells the source list, the rows and the
    // target, and these become the two flags drop_rows works with.
    for (QListWidget* l : {selected, available}) {
        l->installEventFilter(this);
        if (auto* ol = dynamic_cast<TOrderedList*>(l)) {
            const bool onto_selected = l == selected;
            ol->on_drop = [this, onto_selected](QListWidget* source, std::vector<int> rows, int target) {
                if (!source) return;
                drop_rows(source == list_selected_, std::move(rows), onto_selected, target);
            };
        }
    }
}

// Makes the widget for one row. Its handlers hold the row's index, which stays right because every
// move builds all rows again; code that changes the vectors must therefore call
// rebuild_ordered_rows.
QWidget* TSettingEditorBinding::make_ordered_row(bool in_selected, int index) {
    auto& rows = in_selected ? rows_selected_ : rows_available_;
    const TOrderedRow& row = rows[size_t(index)];
    QWidget* w = settings_style_factory().build("ListBoxItemWithUpDown", nullptr);
    IAppSettingGuiAdapterPtr ca;
    QString text = row.choice->have_gui_adapter(ca) && ca ? qs(ca->title()) : qs(row.choice->choice_caption());
    set_style_data(w, "text.Text", text);
    // Chosen rows are numbered from 1, so index 0 shows "#1"; unused rows have no place in the
    // order and show nothing.
    set_style_data(w, "Nb.Text", in_selected ? QString("#%1").arg(index + 1) : QString());
    w->setToolTip(choice_text(row.choice));
    if (!row.choice->available()) {
        if (auto* t = element<QLabel>(w, "text")) t->setEnabled(false);
        w->setProperty("unavailable", true);
    }
    if (auto* m = find_style_element(w, "MaxInstLayout")) m->setVisible(list_of_id_number_);
    if (auto* num = element<QLineEdit>(w, "number")) {
        num->setText(row.number);
        num->setProperty("rowIndex", index);
        num->setProperty("inSelected", in_selected);
        // textEdited comes from the user's typing and not from setText, so set_number_text can
        // write to the field without being called again.
        connect(num, &QLineEdit::textEdited, this,
                [this, in_selected, index](const QString& t) { set_number_text(in_selected, index, t); });
        num->installEventFilter(this);
        // The wheel sets the number as it sets a number box: once the user
        // chose it, never as a scroll of the list passes over it.
        guard_wheel_of(num);
    }
    auto on_click = [&](const char* name, std::function<void()> fn) {
        if (auto* b = element<QAbstractButton>(w, name)) connect(b, &QAbstractButton::clicked, this, std::move(fn));
    };
    // Rows are rebuilt by a move: the handler must not run inside the row it
    // deletes, so moves are queued.
    on_click("ButtonUp", [this, in_selected, index] {
        QMetaObject::invokeMethod(this, [this, in_selected, index] { move_row(in_selected, index, -1); },
                                  Qt::QueuedConnection);
    });
    on_click("ButtonDown", [this, in_selected, index] {
        QMetaObject::invokeMethod(this, [this, in_selected, index] { move_row(in_selected, index, +1); },
                                  Qt::QueuedConnection);
    });
    // A new number leaves the rows in place, so this can run at once, unlike the moves above.
    on_click("ButtonLeft", [this, in_selected, index] { change_number(in_selected, index, false); });
    on_click("ButtonRight", [this, in_selected, index] { change_number(in_selected, index, true); });
    return w;
}

// The two vectors hold the truth and the widgets are drawn from them. Signals are blocked so that
// clearing and filling a list does not change the description through currentRowChanged.
void TSettingEditorBinding::rebuild_ordered_rows() {
    for (bool sel : {true, false}) {
        QListWidget* list = sel ? list_selected_.data() : list_available_.data();
        if (!list) continue;
        auto& rows = sel ? rows_selected_ : rows_available_;
        QSignalBlocker block(list);
        list->clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            auto* item = new QListWidgetItem(list);
            QWidget* w = make_ordered_row(sel, int(i));
            // Scaled first, because the item's height is taken from the widget's hint on the next
            // line.
            scale_new_widget(w, list->window());
            item->setSizeHint(QSize(0, std::max(28, w->sizeHint().height())));
            list->setItemWidget(item, w);
        }
        rows_changed(list);
    }
}

// A row moved past an end comes out at the other: of four rows, row 0 moved up gets target -1 and
// lands at 3, and row 3 moved down lands at 0. The value is written last, from the new order.
void TSettingEditorBinding::move_row(bool from_selected, int row, int delta) {
    auto& rows = from_selected ? rows_selected_ : rows_available_;
    const int n = int(rows.size());
    if (n == 0 || row < 0 || row >= n) return;
    int target = row + delta;
    if (target < 0) target = n - 1;
    if (target >= n) target = 0;
    // A copy, since the erase below destroys the original.
    TOrderedRow moved = rows[size_t(row)];
    rows.erase(rows.begin() + row);
    rows.insert(rows.begin() + target, moved);
    rebuild_ordered_rows();
    if (QListWidget* l = from_selected ? list_selected_.data() : list_available_.data()) {
        l->setCurrentRow(target);
        l->scrollToItem(l->item(target));
    }
    commit_ordered();
}

// Appends the rows to the other list in their old order. Duplicates are removed first, so that no
// row is taken twice.
void TSettingEditorBinding::move_rows_between(bool from_selected, std::vector<int> rows) {
    auto& src = from_selected ? rows_selected_ : rows_available_;
    auto& dst = from_selected ? rows_available_ : rows_selected_;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<TOrderedRow> moved;
    // Going from the last row to the first keeps the smaller indexes valid while rows are erased.
    // Rows 1 and 3 of A, B, C, D are taken as D, then B; inserting each at the front gives B, D
    // again.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (*it < 0 || size_t(*it) >= src.size()) continue;
        moved.insert(moved.begin(), src[size_t(*it)]);
        src.erase(src.begin() + *it);
    }
    // Nothing valid was asked for, so neither the lists nor the value are touched.
    if (moved.empty()) return;
    for (auto& m : moved) dst.push_back(m);
    rebuild_ordered_rows();
    commit_ordered();
}

// Handles a drop from either list. The position is worked out before any row is erased, so target
// and rows both count in the list as the user saw it.
void TSettingEditorBinding::drop_rows(bool from_selected, std::vector<int> rows, bool onto_selected, int target) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    auto& src = from_selected ? rows_selected_ : rows_available_;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](int r) { return r < 0 || size_t(r) >= src.size(); }),
               rows.end());
    if (rows.empty()) return;
    if (!onto_selected) {
        // The unused list takes rows only from the selected one.
        if (from_selected) move_rows_between(true, rows);
        return;
    }
    auto& dst = rows_selected_;
    // Copied out before the erase: for a drop within the chosen list, source and destination are
    // the same vector.
    std::vector<TOrderedRow> block;
    for (int r : rows) block.push_back(src[size_t(r)]);
    int pos;
    if (from_selected) {
        if (rows.front() == target) return;
        const int before = int(std::count_if(rows.begin(), rows.end(), [&](int r) { return r < target; }));
        // A block moved down lands after the target, one moved up before it. Rows 0 and 1 of A to
        // E dropped on row 3 give 3 - 2 + 1 = 2, thus C, D, A, B, E; rows 3 and 4 dropped on row 1
        // give 1, thus A, D, E, B, C.
        pos = rows.front() < target ? target - before + 1 : target - before;
    } else {
        // Rows from the unused list join the chosen ones at the drop point.
        pos = dst.empty() ? 0 : target + 1;
        if (target < int(dst.size()) && target >= 0 && pos > int(dst.size())) pos = int(dst.size());
    }
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) src.erase(src.begin() + *it);
    // Bounds the position by the size after the erase, since the chosen list may just have become
    // shorter.
    pos = std::clamp(pos, 0, int(dst.size()));
    dst.insert(dst.begin() + pos, block.begin(), block.end());
    rebuild_ordered_rows();
    if (list_selected_) {
        for (int i = 0; i < int(block.size()); ++i) list_selected_->item(pos + i)->setSelected(true);
        // NoUpdate makes the first moved row current without clearing the selection set just
        // before, so the whole block stays selected for another drag.
        list_selected_->setCurrentRow(pos, QItemSelectionModel::NoUpdate);
    }
    commit_ordered();
}

// Numbers step between no limit and 99. From the infinity sign, which counts as 0, up gives 1; 99
// stays 99; down from 1 gives the infinity sign, and from there it stays.
void TSettingEditorBinding::change_number(bool in_selected, int row, bool increase) {
    auto& rows = in_selected ? rows_selected_ : rows_available_;
    if (row < 0 || size_t(row) >= rows.size()) return;
    int n = limit_value(rows[size_t(row)].number);
    QString text;
    if (increase) text = limit_text(n < 99 ? n + 1 : 99);
    else text = n < 2 ? limit_text(0) : limit_text(n - 1);
    set_number_text(in_selected, row, text);
}

void TSettingEditorBinding::set_number_text(bool in_selected, int row, const QString& text) {
    auto& rows = in_selected ? rows_selected_ : rows_available_;
    if (row < 0 || size_t(row) >= rows.size()) return;
    // Typing, wheel, keys and arrow buttons all end here, so the vector, the field and the value
    // change together.
    rows[size_t(row)].number = text;
    QListWidget* list = in_selected ? list_selected_.data() : list_available_.data();
    // While the user types, the field already has this text. Setting it again would move the
    // cursor to the end, so it is set when it differs.
    if (list && list->item(row))
        if (auto* num = element<QLineEdit>(list->itemWidget(list->item(row)), "number"); num && num->text() != text)
            num->setText(text);
    commit_ordered();
}

// Writes the rows back as the setting's value after each change and numbers the chosen rows anew.
void TSettingEditorBinding::commit_ordered() {
    if (!edit_) return;
    if (list_selected_)
        for (int i = 0; i < list_selected_->count(); ++i)
            set_style_data(list_selected_->itemWidget(list_selected_->item(i)), "Nb.Text", QString("#%1").arg(i + 1));
    if (list_of_id_number_) {
        // Both lists are stored, the chosen rows first, so unused entries keep their order and
        // number too. A chosen A with "3" and an unused B without limit give {A, 3, true} and {B,
        // 0, false}.
        std::vector<TSettingIdNumber> v;
        for (const auto& r : rows_selected_) v.push_back({r.choice->choice_name(), limit_value(r.number), true});
        for (const auto& r : rows_available_) v.push_back({r.choice->choice_name(), limit_value(r.number), false});
        edit_->set_tvalue(base::TValue::from(v), true);
    } else {
        // Plain names have no enabled mark: the names stored are the chosen ones, and bind_ordered
        // finds the rest again among the choices.
        std::vector<std::string> v;
        for (const auto& r : rows_selected_) v.push_back(r.choice->choice_name());
        edit_->set_tvalue(base::TValue::from(v), true);
    }
}

// ---------------------------------------------------------------------------
// String lists

void TSettingEditorBinding::bind_string_list(QListWidget* list) {
    list_edit_ = list;
    if (auto* b = element<QAbstractButton>(widget_, "StringAdd"))
        connect(b, &QAbstractButton::clicked, this, [this] { string_add(); });
    // Strings and credentials share list_edit_ and the removal; this flag tells rebuild_list_rows
    // which kind of rows to make.
    credential_list_ = false;
    if (auto* b = element<QAbstractButton>(widget_, "StringRemove"))
        connect(b, &QAbstractButton::clicked, this, [this] { string_remove(-1); });
    rebuild_string_rows();
}

// The rows are made from the value, not from the old widgets. Each handler holds its row's index,
// so every insertion and removal must be followed by a rebuild.
void TSettingEditorBinding::rebuild_string_rows() {
    if (!list_edit_ || !edit_) return;
    QSignalBlocker block(list_edit_);
    list_edit_->clear();
    const base::TValue arr = edit_->as_tvalue();
    const size_t n = arr.array_length();
    if (n == 0 || !arr.element(0).is_text_or_char()) return;
    for (size_t j = 0; j < n; ++j) {
        auto* item = new QListWidgetItem(list_edit_);
        const QString text = qs(arr.element(j).as_text());
        item->setData(Qt::UserRole, text);  // the row widget shows it
        QWidget* w = settings_style_factory().build("StringListRowStyle", nullptr);
        scale_new_widget(w, list_edit_->window());
        set_style_data(w, "Text.Text", text);
        if (auto* e = element<QLineEdit>(w, "Edit")) {
            e->setText(text);
            e->setProperty("rowIndex", int(j));
            connect(e, &QLineEdit::textEdited, this, [this, j](const QString& t) { string_edited(int(j), t); });
            e->installEventFilter(this);
        }
        const int row = int(j);
        // Adding or removing deletes all row widgets, including the one whose button is still in
        // its click handler, so both are queued.
        if (auto* b = element<QAbstractButton>(w, "ButtonAdd"))
            connect(b, &QAbstractButton::clicked, this,
                    [this] { QMetaObject::invokeMethod(this, [this] { string_add(); }, Qt::QueuedConnection); });
        if (auto* b = element<QAbstractButton>(w, "ButtonDel"))
            connect(b, &QAbstractButton::clicked, this, [this, row] {
                QMetaObject::invokeMethod(this, [this, row] { string_remove(row); }, Qt::QueuedConnection);
            });
        item->setSizeHint(QSize(0, std::max(28, w->sizeHint().height())));
        list_edit_->setItemWidget(item, w);
    }
    rows_changed(list_edit_);
}

void TSettingEditorBinding::string_add() {
    if (!edit_ || !list_edit_) return;
    edit_->array_insert_value(base::TValue::from(std::string()), 2147483647);
    rebuild_string_rows();
    // The new entry is taken to be the last row; it becomes current and gets the focus, ready for
    // typing.
    const int last = list_edit_->count() - 1;
    if (last < 0) return;
    list_edit_->setCurrentRow(last);
    list_edit_->scrollToItem(list_edit_->item(last));
    if (auto* e = element<QLineEdit>(list_edit_->itemWidget(list_edit_->item(last)), "Edit")) e->setFocus();
}

// Serves both kinds of list, since it works with indexes alone. The button below the list passes
// -1, a row's own button its index.
void TSettingEditorBinding::string_remove(int clicked_row) {
    if (!edit_ || !list_edit_ || list_edit_->count() == 0) return;
    std::vector<int32_t> indexes;
    for (int i = 0; i < list_edit_->count(); ++i)
        if (list_edit_->item(i)->isSelected()) indexes.push_back(i);
    // Selected rows go before the clicked one: with rows 0 and 2 selected, these two are removed,
    // whichever button was pressed. Without a selection the clicked row goes, and for -1 the last
    // one.
    if (indexes.empty()) indexes.push_back(clicked_row >= 0 ? clicked_row : list_edit_->count() - 1);
    edit_->array_delete_values(indexes, false);
    rebuild_list_rows();
}

void TSettingEditorBinding::rebuild_list_rows() {
    if (credential_list_) rebuild_credential_rows();
    else rebuild_string_rows();
}

// A value taken with a warning still counts as modified. Any result besides ok, warn and no change
// counts as rejected and shows the row's "Error" element.
void TSettingEditorBinding::show_row_state(QWidget* w, EAppSettingValueSetResult r) {
    const char* state = (r == valueset_ok || r == valueset_warn) ? "Modified"
                        : r == valueset_nochange                  ? "Unmodified"
                                                                  : "Rejected";
    if (!w) return;
    set_style_data(w, "Error.Visible", QString(state) == "Rejected");
    w->setProperty("rowState", state);
}

// ---------------------------------------------------------------------------
// Credential lists

void TSettingEditorBinding::bind_credential_list(QListWidget* list) {
    list_edit_ = list;
    credential_list_ = true;
    if (auto* b = element<QAbstractButton>(widget_, "CredentialAdd"))
        connect(b, &QAbstractButton::clicked, this, [this] { credential_add(); });
    if (auto* b = element<QAbstractButton>(widget_, "CredentialRemove"))
        connect(b, &QAbstractButton::clicked, this, [this] { string_remove(-1); });
    rebuild_credential_rows();
}

void TSettingEditorBinding::rebuild_credential_rows() {
    if (!list_edit_ || !edit_) return;
    QSignalBlocker block(list_edit_);
    list_edit_->clear();
    const base::TValue arr = edit_->as_tvalue();
    const size_t n = arr.array_length();
    if (n == 0 || arr.element(0).type_info() != &base::type_info_of<TSettingCredential>()) return;
    for (size_t i = 0; i < n; ++i) {
        const base::TValue el = arr.element(i);
        if (el.type_info() != &base::type_info_of<TSettingCredential>()) continue;
        const auto& c = el.get<TSettingCredential>();
        auto* item = new QListWidgetItem(list_edit_);
        QWidget* w = settings_style_factory().build("CredentialRowStyle", nullptr);
        scale_new_widget(w, list_edit_->window());
        set_style_data(w, "Text.Text", qs(c.username + "@" + c.match_string));
        const int row = int(i);
        // Pairs each element name with its part of the credential. credential_edited takes the
        // same names, so a new field must be added in both places.
        const std::pair<const char*, const std::string*> fields[] = {{"match", &c.match_string},
                                                                     {"username", &c.username},
                                                                     {"password", &c.password},
                                                                     {"twofactor", &c.twofactor},
                                                                     {"videopass", &c.videopass}};
        for (const auto& [fname, fvalue] : fields) {
            auto* e = element<QLineEdit>(w, fname);
            // A row style may leave a field out.
            if (!e) continue;
            e->setText(qs(*fvalue));
            // eventFilter reads this index to find the next row for the arrow keys.
            e->setProperty("rowIndex", row);
            const QString field = fname;
            connect(e, &QLineEdit::textEdited, this,
                    [this, row, field](const QString& t) { credential_edited(row, field, t); });
            e->installEventFilter(this);
        }
        if (auto* b = element<QAbstractButton>(w, "ButtonAdd"))
            connect(b, &QAbstractButton::clicked, this,
                    [this] { QMetaObject::invokeMethod(this, [this] { credential_add(); }, Qt::QueuedConnection); });
        if (auto* b = element<QAbstractButton>(w, "ButtonDel"))
            connect(b, &QAbstractButton::clicked, this, [this, row] {
                QMetaObject::invokeMethod(this, [this, row] { string_remove(row); }, Qt::QueuedConnection);
            });
        item->setSizeHint(QSize(0, std::max(30, w->sizeHint().height())));
        list_edit_->setItemWidget(item, w);
    }
    rows_changed(list_edit_);
}

void TSettingEditorBinding::credential_add() {
    if (!edit_ || !list_edit_) return;
    edit_->array_insert_value(base::TValue::from(TSettingCredential{}), 2147483647);
    rebuild_credential_rows();
    const int last = list_edit_->count() - 1;
    if (last < 0) return;
    list_edit_->setCurrentRow(last);
    list_edit_->scrollToItem(list_edit_->item(last));
    if (auto* e = element<QLineEdit>(list_edit_->itemWidget(list_edit_->item(last)), "match")) e->setFocus();
}

// The array holds whole credentials, so the present one is read, one field is changed and all of
// it is written back. The rows are not rebuilt, which keeps focus and cursor where the user types.
void TSettingEditorBinding::credential_edited(int row, const QString& field, const QString& text) {
    if (!edit_ || !list_edit_ || row < 0 || row >= list_edit_->count()) return;
    base::TValue old;
    if (!edit_->array_get_value(row, old) || old.type_info() != &base::type_info_of<TSettingCredential>()) return;
    TSettingCredential c = old.get<TSettingCredential>();
    std::string* target = field == "match"       ? &c.match_string
                          : field == "username"  ? &c.username
                          : field == "password"  ? &c.password
                          : field == "twofactor" ? &c.twofactor
                          : field == "videopass" ? &c.videopass
                                                 : nullptr;
    // An unknown field name or an unchanged text writes nothing and leaves the row's state as it
    // is.
    if (!target || qs(*target) == text) return;
    *target = ss(text);
    const EAppSettingValueSetResult r = edit_->array_set_value(row, base::TValue::from(c));
    QWidget* w = list_edit_->itemWidget(list_edit_->item(row));
    show_row_state(w, r);
    // The row's caption is made of these two fields; the others do not show in it.
    if (field == "match" || field == "username") set_style_data(w, "Text.Text", qs(c.username + "@" + c.match_string));
}

void TSettingEditorBinding::string_edited(int row, const QString& text) {
    if (!edit_ || !list_edit_ || row < 0 || row >= list_edit_->count()) return;
    QListWidgetItem* item = list_edit_->item(row);
    // The item keeps the typed text even when the value below is unchanged or gets rejected.
    item->setData(Qt::UserRole, text);
    base::TValue old;
    if (!edit_->array_get_value(row, old) || !old.is_text_or_char() || qs(old.as_text()) == text) return;
    const EAppSettingValueSetResult r = edit_->array_set_value(row, base::TValue::from(ss(text)));
    QWidget* w = list_edit_->itemWidget(item);
    show_row_state(w, r);
    set_style_data(w, "Text.Text", text);
}

// ---------------------------------------------------------------------------
// TAppSettingsGUIAdapter

TAppSettingsGUIAdapter::TAppSettingsGUIAdapter(IAppSettingsPtr aSettings, QLineEdit* aSearchEdit,
                                               QListWidget* aSearchResult, QListWidget* aSettingListBox)
    : QObject(aSettingListBox),
      settings_(std::move(aSettings)),
      search_edit_(aSearchEdit),
      select_box_(aSearchResult),
      settings_box_(aSettingListBox) {
    // Held as a function, so the owner can put another picker in its place. An empty string means
    // that no folder was chosen, and bind_edit then leaves the field alone.
    choose_folder = [](QWidget* parent, const QString& initial) {
        // Qt's own dialog, so that it follows the window scale.
        QFileDialog dlg(parent, QString(), initial);
        dlg.setObjectName("ChooseFolderDialog");
        dlg.setOption(QFileDialog::DontUseNativeDialog, true);
        dlg.setFileMode(QFileDialog::Directory);
        dlg.setOption(QFileDialog::ShowDirsOnly, true);
        scale_qt_dialog(&dlg, parent);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().constFirst();
    };
    open_link = [](const std::string& url) { fs::open_document(url); };
    settings_box_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    settings_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settings_box_->setResizeMode(QListView::Adjust);
    settings_box_->setSelectionMode(QAbstractItemView::SingleSelection);
    settings_viewport_ = settings_box_->viewport();
    // The filter sits on the viewport, because its width is the one fit_height wraps the texts to.
    settings_viewport_->installEventFilter(this);
    connect(settings_box_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        for (auto* b : settings_only_) b->close_dropdown();
    });
    generate_settings_gui();
    if (search_edit_)
        connect(search_edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
            // A new search term can hide and show many rows in both lists. With updates off they
            // are painted once, at the end.
            select_box_->setUpdatesEnabled(false);
            settings_box_->setUpdatesEnabled(false);
            settings_->Setsearch_term(ss(trim_controls(text)));
            select_box_->setUpdatesEnabled(true);
            settings_box_->setUpdatesEnabled(true);
        });
    connect(select_box_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (auto* b = binding_of_item(item)) scroll_to(b);
    });
}

// The bindings are also children of this object. Each one deleted here leaves its parent's list,
// so Qt does not delete it a second time.
TAppSettingsGUIAdapter::~TAppSettingsGUIAdapter() { clear_bindings(); }

bool TAppSettingsGUIAdapter::eventFilter(QObject* watched, QEvent* event) {
    // Wrapped descriptions need more height in a narrower list.
    if (watched == settings_viewport_ && event->type() == QEvent::Resize)
        for (auto* b : all_) b->fit_height();
    return QObject::eventFilter(watched, event);
}

void TAppSettingsGUIAdapter::clear_bindings() {
    for (auto* b : all_) delete b;
    all_.clear();
    settings_only_.clear();
}

void TAppSettingsGUIAdapter::generate_settings_gui() {
    select_box_->setUpdatesEnabled(false);
    settings_box_->setUpdatesEnabled(false);
    // Turns the updates back on however the method is left, by an exception as well.
    struct Done {
        TAppSettingsGUIAdapter* s;
        ~Done() {
            s->select_box_->setUpdatesEnabled(true);
            s->settings_box_->setUpdatesEnabled(true);
        }
    } done{this};
    // The bindings go before the rows: they hold plain pointers to the items that clear() deletes.
    clear_bindings();
    select_box_->clear();
    settings_box_->clear();
    for (const auto& group : settings_->group_list()) {
        IAppSettingGuiAdapterPtr ga;
        // A group without an adapter is left out together with its settings.
        if (!group->have_gui_adapter(ga) || !ga) continue;
        // A group is bound without a setting, so apply_style gives it its texts and stops before
        // any control.
        auto* gb = new TSettingEditorBinding(this, ga, nullptr, group);
        all_.push_back(gb);
        auto* sel = new QListWidgetItem(select_box_);
        auto* ed = new QListWidgetItem(settings_box_);
        gb->set_gui_objects(ed, sel);
        for (const auto& s : group->settings_list()) {
            IAppSettingGuiAdapterPtr sa;
            if (!s->have_gui_adapter(sa) || !sa) continue;
            auto* b = new TSettingEditorBinding(this, sa, s, nullptr);
            all_.push_back(b);
            settings_only_.push_back(b);
            auto* ssel = new QListWidgetItem(select_box_);
            // Search rows of settings start hidden; the groups are the ones shown until
            // refresh_visibility or a search term says otherwise.
            ssel->setHidden(true);
            auto* sed = new QListWidgetItem(settings_box_);
            if (s->gui_readonly()) sed->setFlags(sed->flags() & ~Qt::ItemIsEnabled);
            b->set_gui_objects(sed, ssel);
        }
    }
    // Comes last, when every binding has its items, so that a visibility change finds the rows it
    // applies to.
    settings_->refresh_visibility();
}

bool TAppSettingsGUIAdapter::start_edit_settings() { return settings_->editing_start(); }

bool TAppSettingsGUIAdapter::end_edit_settings(bool was_cancelled) { return settings_->editing_end(was_cancelled); }

std::vector<TSettingEditorBinding*> TAppSettingsGUIAdapter::gui_adapters() const { return settings_only_; }

// True from the first change of a folder field until its answer is in, for any setting; groups
// have no folder to check.
bool TAppSettingsGUIAdapter::directory_check_pending() const {
    return std::any_of(settings_only_.begin(), settings_only_.end(),
                       [](const TSettingEditorBinding* b) { return b->directory_check_pending(); });
}

TSettingEditorBinding* TAppSettingsGUIAdapter::binding_of(const IAppSettingGuiAdapterPtr& a) const {
    for (auto* b : all_)
        if (b->adapter() == a) return b;
    return nullptr;
}

TSettingEditorBinding* TAppSettingsGUIAdapter::binding_of_setting(const std::string& name) const {
    for (auto* b : settings_only_)
        if (auto s = b->setting(); s && s->setting_name() == name) return b;
    return nullptr;
}

// Takes an item of either list, so a click in the search list leads to the binding and from there
// to its row in the settings list.
TSettingEditorBinding* TAppSettingsGUIAdapter::binding_of_item(QListWidgetItem* item) const {
    for (auto* b : all_)
        if (b->edit_item() == item || b->select_item() == item) return b;
    return nullptr;
}

// The row goes to the top of the list and becomes the current one. A null binding or one without a
// row is ignored.
void TAppSettingsGUIAdapter::scroll_to(TSettingEditorBinding* b) {
    if (!b || !b->edit_item()) return;
    settings_box_->scrollToItem(b->edit_item(), QAbstractItemView::PositionAtTop);
    settings_box_->setCurrentItem(b->edit_item());
}

}  // namespace orvid::gui
