// src/settings/setting.cpp
// One setting, and the groups that sort settings for the editor.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/international.h"
#include "base/locale.h"
#include "fs/node_info.h"
#include "settings/app_settings.h"
#include "settings/settings_internal.h"
#include "settings/settings_util.h"

namespace orvid::settings {

namespace {

// Holds one setting's current value, its open edit, its handlers and the properties the store and
// the editor ask for. The current value is made on first read or loaded from JSON, and is replaced
// through commit, set_default or a finished edit. An edit works on a separate read-write value
// that reaches the current one through take_edit. These replacements, loading aside, end in
// notify_value_changed, which marks the store changed and then calls the handler. FMrew guards the
// state, and handlers are called after it is released, so they can use the setting's own methods.
class TappSetting final : public IAppSettingInternal, public std::enable_shared_from_this<TappSetting> {
public:
    TappSetting(const std::shared_ptr<IAppSettingsInternal>& store, int32_t index, std::string name,
                const TypeInfo* data_type)
        : Nmparent(store),
          Nmsetting_preset(new_option_choices_preset()),
          Fsetting_name(std::move(name)),
          Fsetting_index(index),
          Fsetting_datatype(data_type) {}

// Generates a getter and setter pair around one guarded field. The getter returns a copy made
// under the shared lock, so the caller never holds a reference into state that another thread may
// replace. This form takes the new value by copy and moves it in.
#define ORVID_PROP_(TYPE, NAME, FIELD)                 \
    TYPE NAME() override {                             \
        std::shared_lock g(FMrew);                     \
        return FIELD;                                  \
    }                                                  \
    void Set##NAME(TYPE v) override {                  \
        std::unique_lock g(FMrew);                     \
        FIELD = std::move(v);                          \
    }
// The same pair for types whose setter takes a const reference. The signature has to match the
// interface exactly, because both methods are marked override.
#define ORVID_PROPR_(TYPE, NAME, FIELD)                \
    TYPE NAME() override {                             \
        std::shared_lock g(FMrew);                     \
        return FIELD;                                  \
    }                                                  \
    void Set##NAME(const TYPE& v) override {           \
        std::unique_lock g(FMrew);                     \
        FIELD = v;                                     \
    }
    ORVID_PROPR_(std::string, setting_name, Fsetting_name)
    ORVID_PROPR_(std::string, setting_help, Fsetting_help)
    ORVID_PROPR_(std::vector<TCommandLineArgument>, setting_args, Fsetting_args)
    ORVID_PROP_(EAppSettingExpertise, settings_expertise, Fsetting_expertise)
    ORVID_PROP_(EAppSettingAccess, setting_access, Fsetting_access)
    ORVID_PROP_(EAppSettingValueFlags, setting_flags, Fsetting_flags)
    ORVID_PROP_(EAppValueArrayType, setting_array_type, Fsetting_array_type)
    ORVID_PROP_(int32_t, setting_value_count_min, Fsetting_value_count_min)
    ORVID_PROP_(int32_t, setting_value_count_max, Fsetting_value_count_max)
    ORVID_PROPR_(std::string, setting_group, Fsetting_group)
    ORVID_PROP_(const TypeInfo*, setting_datatype, Fsetting_datatype)
    ORVID_PROP_(EAppSettingDataValidation, setting_validation, Fsetting_validation)
    ORVID_PROP_(TOnSettingValueUpdatedEvent, on_value_changed, Fon_value_changed)
    ORVID_PROP_(TOnSettingValueTrackingEvent, on_value_tracking, Fon_value_tracking)
    ORVID_PROP_(TOnSettingArrayValueTrackingEvent, on_array_value_tracking, Fon_array_value_tracking)
    ORVID_PROP_(TOnSettingValueGuiEditorEvent, on_enter_value_editor, Fon_enter_editor)
    ORVID_PROP_(TOnSettingValueGuiEditorEvent, on_exit_value_editor, Fon_exit_editor)
    ORVID_PROP_(IAppSettingValueValidatorPtr, setting_validator, Fsetting_validator)
#undef ORVID_PROP_
#undef ORVID_PROPR_

    IAppSettingValueReadOnlyPtr current_value() override {
        {
            std::shared_lock g(FMrew);
            // After clear the null is returned as it is, so a cleared setting does not grow a new
            // default value.
            if (Fcurrent_value || Fcleared) return Fcurrent_value;
        }
        // Made with no lock held: the factory receives this setting, and a getter called on it
        // would lock FMrew again, which std::shared_mutex does not allow on one thread.
        auto v = value_create_with_default(self());
        std::unique_lock g(FMrew);
        // Another thread may have stored a value since the shared lock was released. The stored
        // one wins and the new one is dropped, so racing readers end up with the same object.
        if (!Fcurrent_value) Fcurrent_value = v;
        return Fcurrent_value;
    }
    IAppSettingsPtr parent() override { return Nmparent.lock(); }
    IOptionChoicesPresetPtr setting_preset() override { return Nmsetting_preset; }
    // Asking for the edit value opens an edit when none is open; a caller that only wants to look
    // should ask is_editing_value first.
    IAppSettingValueReadWritePtr edit_value() override {
        IAppSettingValueReadWritePtr e;
        start_edit(e);
        return e;
    }
    int32_t setting_index() override { return Fsetting_index; }
    bool need_restart() override {
        std::shared_lock g(FMrew);
        return Fneed_restart;
    }
    bool is_editing_value() override {
        std::shared_lock g(FMrew);
        return Fedit_value != nullptr;
    }
    void do_enter_value_editor() override { editor_event(true); }
    void do_exit_value_editor() override { editor_event(false); }
    bool gui_readonly() override { return setting_access() == settingaccess_ro; }

    // Looks for a choice list in a fixed order: the preset's own list, then the store's list under
    // the preset's unit name, then, for settings flagged svflag_choice_dynamic, one built on the
    // spot. With that flag, a setting named gui_theme would get a list named gui_theme_dynchoice.
    // False means that none of the three applied.
    bool have_choices(IOptionChoicesPtr& choices) override {
        auto preset = Nmsetting_preset;
        if (!preset) return false;
        if (preset->have_choicelist(choices)) return true;
        auto store = parent();
        if (store && store->choices_find(preset->unit_name(), choices)) return true;
        if (setting_flags().contains(svflag_choice_dynamic)) {
            choices = preset->build_choicelist(setting_name() + "_dynchoice", {}, {});
            return true;
        }
        return false;
    }
    bool have_group(IAppSettingGroupPtr& group) override {
        // The store is asked without this setting's lock: the store's clear
        // takes the two locks the other way round.
        std::string name;
        std::shared_ptr<IAppSettingsInternal> store;
        {
            std::shared_lock g(FMrew);
            name = Fsetting_group;
            store = Nmparent.lock();
        }
        return store && store->group_find(name, group);
    }
    // Hands out the one open edit, creating it when needed, and returns true in both cases.
    // Callers that start an edit while one is open share the same object and see each other's
    // changes.
    bool start_edit(IAppSettingValueReadWritePtr& edit) override {
        {
            std::shared_lock g(FMrew);
            if (Fedit_value) {
                edit = Fedit_value;
                return true;
            }
        }
        // The edit starts from the current value, made from the default when
        // the setting was never read.
        IAppSettingValueReadOnlyPtr cur = current_value();
        // The current value is null here once the setting has been cleared; the edit then begins
        // without an initial value.
        auto made = cur ? value_clone_rw(cur) : value_create_without_initial(self());
        std::unique_lock g(FMrew);
        // Checked again under the exclusive lock, since two threads can both have found no edit
        // above. The second must not replace an edit the first has already handed out.
        if (!Fedit_value) Fedit_value = made;
        edit = Fedit_value;
        return true;
    }
    // Stores the edit but leaves it open, so the user can go on editing after an apply.
    bool apply_edit() override { return take_edit(false); }
    // Closes the edit, whether cancelled or taken. The result tells whether the current value
    // changed, so false covers a cancel as well as an edit equal to the current value.
    bool end_edit(bool cancelled) override {
        if (cancelled) {
            std::unique_lock g(FMrew);
            Fedit_value = nullptr;
            return false;
        }
        return take_edit(true);
    }
    void set_default() override {
        auto v = value_create_with_default(self());
        IAppSettingValueReadWritePtr edit;
        IAppSettingGuiAdapterPtr adapter;
        {
            std::unique_lock g(FMrew);
            Fcurrent_value = v;
            edit = Fedit_value;
            adapter = Fgui_adapter;
        }
        if (edit) {
            // An open edit is brought to the default too; otherwise ending it later would put the
            // old edited text back over the default.
            edit->set_tvalue(v->as_tvalue(), true);
            if (adapter) adapter->refresh_gui(true);
        }
        // Reached even when the setting already held its default, so the store is marked changed
        // and the handler called on each reset.
        notify_value_changed();
    }
    bool set_argv(const TCommandLineArgument&) override { throw EAppSettingsException("ToDo"); }

    void LoadFromJson(const json& src) override {
        auto it = src.find(setting_name());
        // A missing key is passed on as a null pointer, leaving the factory to choose the value.
        // Loading calls no handler and does not mark the store changed.
        auto v = value_create_from_json(self(), it == src.end() ? nullptr : &*it);
        std::unique_lock g(FMrew);
        Fcurrent_value = v;
    }
    // Writes the setting under its name, or leaves dst untouched. Unforced, a value equal to the
    // default is skipped: with a default of 0, a current 0 writes nothing and a current 4 writes
    // 4. Forced, the default is written even for a setting that has no value yet.
    void SaveToJson(json& dst, bool forced) override {
        std::shared_lock g(FMrew);
        IOptionChoicePtr def;
        bool has_def = Nmsetting_preset && Nmsetting_preset->have_def(def);
        if (Fcurrent_value) {
            TValue v = Fcurrent_value->as_tvalue();
            if (!forced && has_def && values_equal(def->value(), v, false)) return;
            // Applies to forced saves as well: an empty value never gets a key.
            if (v.is_empty()) return;
            // Reads the field directly because the shared lock is already held; calling
            // setting_name() here would lock FMrew a second time on the same thread.
            dst[Fsetting_name] = base::tvalue_to_json(v, true);
        } else if (forced && has_def) {
            dst[Fsetting_name] = base::tvalue_to_json(def->value(), true);
        }
    }
    void set_gui_adapter(const IAppSettingGuiAdapterPtr& adapter) override {
        std::unique_lock g(FMrew);
        Fgui_adapter = adapter;
    }
    bool have_gui_adapter(IAppSettingGuiAdapterPtr& adapter) override {
        std::shared_lock g(FMrew);
        adapter = Fgui_adapter;
        return adapter != nullptr;
    }
    // Locks are counted and may nest: after two locks and one unlock the count is 1 and commit
    // still refuses.
    int32_t lock_changes() override {
        std::unique_lock g(FMrew);
        return ++Flock_count;
    }
    int32_t unlock_changes() override {
        std::unique_lock g(FMrew);
        // The count stops at zero, so a surplus unlock cannot drive it negative and upset the next
        // lock.
        if (Flock_count > 0) --Flock_count;
        return Flock_count;
    }
    bool can_commit() override {
        std::shared_lock g(FMrew);
        return Flock_count == 0;
    }
    // Sets the value directly, without an edit. False means nothing was stored, either because
    // changes are locked, the setting was cleared, or the value equals the current one; the
    // handler is then not called.
    bool commit(const TValue& aValue) override {
        if (!can_commit()) return false;
        auto cur = current_value();
        if (cur && values_equal(cur->as_tvalue(), aValue, false)) return false;
        auto v = value_create(self(), aValue);
        {
            std::unique_lock g(FMrew);
            // Repeats the test made at the top, because another thread may have locked or cleared
            // the setting while the new value was being built without the lock.
            if (Flock_count > 0 || Fcleared) return false;
            Fcurrent_value = v;
        }
        notify_value_changed();
        return true;
    }
    // Asks the tracking handler whether the open edit may be accepted and shows the verdict on the
    // adapter. A warning still passes, and without a handler the edit passes.
    bool prevalidate_edit() override {
        TOnSettingValueTrackingEvent ev;
        IAppSettingGuiAdapterPtr adapter;
        IAppSettingValueReadWritePtr edit;
        {
            std::shared_lock g(FMrew);
            ev = Fon_value_tracking;
            adapter = Fgui_adapter;
            edit = Fedit_value;
        }
        if (!ev) return true;
        // Starts from ok rather than from the adapter's state, so an earlier rejection does not
        // carry over into this check.
        EAppSettingAcceptState accept = acceptstate_ok;
        ev(self(), adapter, current_value(), edit, accept);
        if (adapter) adapter->Setaccept(accept);
        return accept == acceptstate_ok || accept == acceptstate_warn;
    }
    // Checks the open edit before it is taken. An installed validator decides alone; the built-in
    // check chosen by the validation kind runs only without one.
    bool validate_edit() override {
        IAppSettingValueReadWritePtr edit;
        IAppSettingValueValidatorPtr validator;
        EAppSettingDataValidation kind;
        {
            std::shared_lock g(FMrew);
            edit = Fedit_value;
            validator = Fsetting_validator;
            kind = Fsetting_validation;
        }
        // With no edit open there is nothing to reject.
        if (!edit) return true;
        if (validator) {
            bool valid = true;
            validator->validate(self(), current_value(), edit, valid);
            return valid;
        }
        switch (kind) {
            case datavalid_language_code: {
                using C = base::EIntlSearchCriteria;
                base::ILocalePtr loc;
                // Only whether a match exists counts; the locale found is discarded and the edit
                // keeps the text as typed.
                return base::get_international()->find(
                    edit->as_string(), loc,
                    base::EIntlSearchCriterias{C::sc_iso639_1, C::sc_iso639_2, C::sc_lang_eng, C::sc_lang_usr,
                                               C::sc_lang_loc});
            }
            case datavalid_file_readonly: return fs::can_read_file(edit->as_string());
            // Kinds without a case here pass unchecked.
            default: return true;
        }
    }
    bool request_choice_refresh() override {
        IOptionChoicesPtr c;
        return have_choices(c);
    }
    // Drops the values, the preset, the adapter and the link to the store. Methods running
    // afterwards must cope with these being null, as have_choices and have_group do.
    void clear() override {
        std::unique_lock g(FMrew);
        Fcurrent_value = nullptr;
        Fedit_value = nullptr;
        Nmsetting_preset = nullptr;
        Nmparent.reset();
        Fgui_adapter = nullptr;
        // Tells a cleared setting from one never read, as both have a null current value:
        // current_value creates no default for it and commit stores nothing.
        Fcleared = true;
    }

    void do_value_tracking() override {
        TOnSettingValueTrackingEvent ev;
        IAppSettingGuiAdapterPtr adapter;
        IAppSettingValueReadWritePtr edit;
        {
            std::shared_lock g(FMrew);
            ev = Fon_value_tracking;
            adapter = Fgui_adapter;
            edit = Fedit_value;
        }
        if (!ev) return;
        // Starts from the state the adapter already shows, so a handler that leaves it alone does
        // not reset it.
        EAppSettingAcceptState accept = adapter ? adapter->accept() : acceptstate_ok;
        ev(self(), adapter, current_value(), edit, accept);
        if (adapter) adapter->Setaccept(accept);
    }
    void do_array_value_tracking(int32_t index, const TValue& old_value, TValue& new_value,
                                 EAppSettingValueSetResult& value_accept) override {
        TOnSettingArrayValueTrackingEvent ev;
        IAppSettingGuiAdapterPtr adapter;
        {
            std::shared_lock g(FMrew);
            ev = Fon_array_value_tracking;
            adapter = Fgui_adapter;
        }
        // Set before the handler test so that the caller gets a defined result even when no
        // handler is installed.
        value_accept = valueset_ok;
        if (!ev) return;
        EAppSettingAcceptState accept = adapter ? adapter->accept() : acceptstate_ok;
        ev(self(), adapter, index, old_value, new_value, value_accept, accept);
        if (adapter) adapter->Setaccept(accept);
    }

private:
    // Needs the setting to be owned by a shared_ptr; otherwise shared_from_this throws
    // std::bad_weak_ptr.
    std::shared_ptr<TappSetting> self() { return shared_from_this(); }

    // Common path for entering and leaving the value editor; only the handler picked differs.
    // Without a handler the adapter's accept state is not touched.
    void editor_event(bool enter) {
        TOnSettingValueGuiEditorEvent ev;
        IAppSettingGuiAdapterPtr adapter;
        IAppSettingValueReadWritePtr edit;
        {
            std::shared_lock g(FMrew);
            ev = enter ? Fon_enter_editor : Fon_exit_editor;
            adapter = Fgui_adapter;
            edit = Fedit_value;
        }
        if (!ev) return;
        EAppSettingAcceptState accept = adapter ? adapter->accept() : acceptstate_ok;
        ev(self(), adapter, edit, accept);
        if (adapter) adapter->Setaccept(accept);
    }

    // Makes the open edit the current value if the two differ, and closes the edit when drop is
    // set. With a current value of 2 and an edit of 5, a first apply stores 5 and returns true; a
    // second finds them equal, returns false and notifies nobody.
    bool take_edit(bool drop) {
        IAppSettingValueReadOnlyPtr cur;
        IAppSettingValueReadWritePtr edit;
        {
            std::shared_lock g(FMrew);
            cur = Fcurrent_value;
            edit = Fedit_value;
        }
        if (!edit) return false;
        bool changed = !cur || !cur->compare(edit, false);
        // A separate read-only value is made from the edit, since after an apply the edit stays
        // open and goes on changing.
        IAppSettingValueReadOnlyPtr next = changed ? edit->create_current() : nullptr;
        {
            std::unique_lock g(FMrew);
            if (drop) Fedit_value = nullptr;
            if (changed) Fcurrent_value = next;
        }
        if (changed) notify_value_changed();
        return changed;
    }

    // Must be called with FMrew released, because it takes the lock itself, as do the methods it
    // calls.
    void notify_value_changed() {
        TOnSettingValueUpdatedEvent ev;
        bool restart;
        {
            std::shared_lock g(FMrew);
            ev = Fon_value_changed;
            restart = Fneed_restart;
        }
        // Comes before the handler test, so a setting without a handler still marks the store
        // changed. The store may already be gone, hence the check.
        if (auto store = Nmparent.lock()) store->set_changed();
        if (!ev) return;
        // Keeps the handler from committing to its own setting, which would notify again and could
        // recurse without end. Commits from other threads are refused during the call too.
        lock_changes();
        try {
            auto cur = current_value();
            ev(self(), cur ? cur->as_tvalue() : TValue(), restart);
            unlock_changes();
            if (restart) {
                std::unique_lock g(FMrew);
                // Sticky: this class sets the flag here and does not reset it, so a later change
                // that needs no restart leaves the request standing.
                Fneed_restart = true;
            }
        } catch (...) {
            // Releases the count taken before the call; without this, commit would refuse for
            // good. It runs before the exclusive lock below because it takes FMrew too. The
            // exception goes no further and the new value stays in place.
            unlock_changes();
            std::unique_lock g(FMrew);
            Fon_value_changed = nullptr;  // a failing handler is never called again
        }
    }

    // Not recursive. Methods copy the handlers and pointers they need under it, release it, and
    // only then call out.
    std::shared_mutex FMrew;
    // Weak, so a setting does not keep its store alive; lock the pointer and test the result at
    // each use.
    std::weak_ptr<IAppSettingsInternal> Nmparent;
    IOptionChoicesPresetPtr Nmsetting_preset;
    std::string Fsetting_name;
    std::string Fsetting_group;
    // Fixed at construction, which is why setting_index reads it without the lock.
    // TAppSettingComparer sorts by it.
    int32_t Fsetting_index = 0;
    std::string Fsetting_help;
    std::vector<TCommandLineArgument> Fsetting_args;
    EAppSettingExpertise Fsetting_expertise = settingexpertise_basic;
    EAppSettingAccess Fsetting_access = settingaccess_rwall;
    const TypeInfo* Fsetting_datatype = nullptr;
    EAppSettingValueFlags Fsetting_flags;
    EAppSettingDataValidation Fsetting_validation = datavalid_none;
    EAppValueArrayType Fsetting_array_type = arraytype_single;
    int32_t Fsetting_value_count_min = 0;
    int32_t Fsetting_value_count_max = 0;
    IAppSettingValueValidatorPtr Fsetting_validator;
    // Above zero while changes are locked; commit is the method that honours it.
    int32_t Flock_count = 0;
    IAppSettingValueReadOnlyPtr Fcurrent_value;
    // Non-null exactly while an edit is open; is_editing_value relies on this.
    IAppSettingValueReadWritePtr Fedit_value;
    bool Fneed_restart = false;
    bool Fcleared = false;
    TOnSettingValueTrackingEvent Fon_value_tracking;
    TOnSettingArrayValueTrackingEvent Fon_array_value_tracking;
    TOnSettingValueUpdatedEvent Fon_value_changed;
    TOnSettingValueGuiEditorEvent Fon_enter_editor;
    TOnSettingValueGuiEditorEvent Fon_exit_editor;
    IAppSettingGuiAdapterPtr Fgui_adapter;
};

// A named view over the store's settings. It keeps no member list: membership is the group name
// stored in each setting, compared afresh at every call, so a setting that changes its group moves
// at once. The store is held weakly, and once it is gone the lists come back empty.
class TAppSettingGroup final : public IAppSettingGroup {
public:
    TAppSettingGroup(const IAppSettingsPtr& store, std::string name, int32_t index)
        : FSettings(store), Fgroup_index(index), Fgroup_name(std::move(name)) {}
    std::string group_name() override { return Fgroup_name; }
    std::string group_help() override { return Fgroup_help; }
    int32_t group_index() override { return Fgroup_index; }
    void Setgroup_help(const std::string& v) override { Fgroup_help = v; }
    std::vector<IAppSettingPtr> settings_list() override {
        std::vector<IAppSettingPtr> out;
        if (auto s = FSettings.lock())
            for (auto& st : s->settings_list())
                if (st->setting_group() == Fgroup_name) out.push_back(st);
        return out;
    }
    // Counts the settings whose adapter reports itself visible; one without an adapter does not
    // count. Of five settings with three adapters, two of them visible, the result is 2.
    int32_t visible_settings_count() override {
        int32_t n = 0;
        for (auto& st : settings_list()) {
            IAppSettingGuiAdapterPtr a;
            if (st->have_gui_adapter(a) && a->visible()) ++n;
        }
        return n;
    }
    // Fills the caller's list, discarding what it held, and returns its size. It draws on the
    // store's all_settings, whereas the method settings_list above draws on the store's
    // settings_list.
    int32_t list_settings(std::vector<IAppSettingPtr>& list) override {
        list.clear();
        if (auto s = FSettings.lock())
            for (auto& st : s->all_settings())
                if (st->setting_group() == Fgroup_name) list.push_back(st);
        return static_cast<int32_t>(list.size());
    }
    // Writes this group's name into the setting. As a setting holds a single group name, this also
    // takes it out of its former group.
    bool add_setting(const IAppSettingPtr& setting) override {
        if (!setting) return false;
        setting->Setsetting_group(Fgroup_name);
        return true;
    }
    void set_gui_adapter(const IAppSettingGuiAdapterPtr& adapter) override { Fgui_adapter = adapter; }
    bool have_gui_adapter(IAppSettingGuiAdapterPtr& adapter) override {
        adapter = Fgui_adapter;
        return adapter != nullptr;
    }

private:
    std::weak_ptr<IAppSettings> FSettings;
    int32_t Fgroup_index;
    std::string Fgroup_name;
    std::string Fgroup_help;
    IAppSettingGuiAdapterPtr Fgui_adapter;
};

}  // namespace

// Three-way order by index: 3 against 7 gives -1, equal indexes give 0. Comparing instead of
// subtracting avoids overflow at the ends of the int32_t range. For std::sort, test the result for
// less than zero, since -1 and 1 both convert to true.
int TAppSettingComparer(const IAppSettingPtr& l, const IAppSettingPtr& r) {
    int32_t a = l->setting_index(), b = r->setting_index();
    return a < b ? -1 : a > b ? 1 : 0;
}
int TAppSettingGroupComparer(const IAppSettingGroupPtr& l, const IAppSettingGroupPtr& r) {
    int32_t a = l->group_index(), b = r->group_index();
    return a < b ? -1 : a > b ? 1 : 0;
}

// Settings must be made through make_shared, as here, because the class hands itself to handlers
// and factories through shared_from_this.
std::shared_ptr<IAppSettingInternal> new_app_setting(const std::shared_ptr<IAppSettingsInternal>& store,
                                                     int32_t index, const std::string& name,
                                                     const TypeInfo* data_type) {
    return std::make_shared<TappSetting>(store, index, name, data_type);
}

IAppSettingGroupPtr new_app_setting_group(const IAppSettingsPtr& store, const std::string& name, int32_t index) {
    return std::make_shared<TAppSettingGroup>(store, name, index);
}

}  // namespace orvid::settings
