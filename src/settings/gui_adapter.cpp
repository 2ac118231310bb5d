// src/settings/gui_adapter.cpp
// The display-free part of a setting's editor binding: texts, style names,
// style data, the accept verdict and the visibility the store asks for.
#include <map>
#include <mutex>

#include "base/core_interfaces.h"
#include "base/utf16.h"
#include "settings/app_settings.h"
#include "settings/settings_util.h"

namespace orvid::settings {

namespace {

// Keeps the editor's texts, style data and state flags in memory, with one mutex over all that
// changes. Texts are stored as given, and title and hint are translated on each read, so a change
// of language needs no new values. Setters that report a change store the value and copy the hook
// under the lock, then call the hook after releasing it. That lets a hook read the adapter again;
// with the lock still held, the non-recursive mutex would block it.
class TAppSettingGuiAdapter final : public IAppSettingGuiAdapter {
public:
    explicit TAppSettingGuiAdapter(const IAppSettingPtr& s) : FSetting(s) {}

    std::string title() override { return base::translate(get(Ftitle)); }
    void Settitle(const std::string& v) override { put(Ftitle, v); }
    // An explicit short title is returned as stored, without translation. Otherwise the first four
    // UTF-16 units of the translated title serve: "Language" gives "Lang". Cutting bytes instead
    // could split an accented letter in its UTF-8 form. A title shorter than four units comes back
    // whole.
    std::string short_title() override {
        std::string s = get(Fshort);
        if (!s.empty()) return s;
        std::u16string t = base::utf8_to_utf16(title());
        return base::utf16_to_utf8(t.substr(0, 4));
    }
    void Setshort(const std::string& v) override { put(Fshort, v); }
    std::string hint() override { return base::translate(get(Fhint)); }
    void Sethint(const std::string& v) override { put(Fhint, v); }
    std::string search_tags() override { return get(Fsearch_tags); }
    void Setsearch_tags(const std::string& v) override { put(Fsearch_tags, v); }
    std::string edit_style_lookup() override { return get(Fedit_style_lookup); }
    void Setedit_style_lookup(const std::string& v) override { put(Fedit_style_lookup, v); }
    std::string select_style_lookup() override { return get(Fselect_style_lookup); }
    void Setselect_style_lookup(const std::string& v) override { put(Fselect_style_lookup, v); }
    bool visible() override {
        std::lock_guard l(Fm);
        return Fvisible;
    }
    void Setvisible(bool v) override {
        std::lock_guard l(Fm);
        Fvisible = v;
    }
    bool enabled() override {
        std::lock_guard l(Fm);
        return Fenabled;
    }
    void Setenabled(bool v) override {
        std::lock_guard l(Fm);
        Fenabled = v;
    }
    EAppSettingAcceptState accept() override {
        std::lock_guard l(Fm);
        return Faccept;
    }
    void Setaccept(EAppSettingAcceptState v) override {
        std::function<void(EAppSettingAcceptState)> hook;
        {
            std::lock_guard l(Fm);
            // An unchanged verdict ends here, so the hook runs on real changes only.
            if (Faccept == v) return;
            Faccept = v;
            hook = Fhooks.accept_changed;
        }
        if (hook) hook(v);
    }
    TValue edit_style_data(const std::string& style_name) override {
        std::lock_guard l(Fm);
        auto it = Fedit_style_dict.find(style_name);
        // An unknown style name gives an empty value, the same value that removes an entry when
        // set.
        return it == Fedit_style_dict.end() ? TValue() : it->second;
    }
    void Setedit_style_data(const std::string& style_name, const TValue& v) override {
        std::lock_guard l(Fm);
        // Setting an empty value removes the entry, so edit_style_names lists only styles that
        // carry data.
        if (v.is_empty()) Fedit_style_dict.erase(style_name);
        else Fedit_style_dict[style_name] = v;
    }
    std::vector<std::string> edit_style_names() override {
        std::lock_guard l(Fm);
        std::vector<std::string> out;
        // The map is sorted by key, so names come out in alphabetical order, not in the order they
        // were set.
        for (auto& [k, v] : Fedit_style_dict) out.push_back(k);
        return out;
    }
    std::string localised_style_data(const std::string& style_name) override {
        std::lock_guard l(Fm);
        auto it = Flocalised_style_dict.find(style_name);
        return it == Flocalised_style_dict.end() ? std::string() : it->second;
    }
    void Setlocalised_style_data(const std::string& style_name, const std::string& v) override {
        std::lock_guard l(Fm);
        if (v.empty()) Flocalised_style_dict.erase(style_name);
        else Flocalised_style_dict[style_name] = v;
    }
    std::vector<std::string> localised_style_names() override {
        std::lock_guard l(Fm);
        std::vector<std::string> out;
        for (auto& [k, v] : Flocalised_style_dict) out.push_back(k);
        return out;
    }
    int32_t image_index() override {
        std::lock_guard l(Fm);
        return Fimage_index;
    }
    void Setimage_index(int32_t v) override {
        std::lock_guard l(Fm);
        Fimage_index = v;
    }
    bool search_match(const std::string& search_term) override {
        std::string term = lower_text(trim_text(search_term));
        // Needed because find with an empty string succeeds at position 0, which would make a
        // blank search match every setting.
        if (term.empty()) return false;
        if (lower_text(title()).find(term) != std::string::npos) return true;
        // Tags are stored untranslated and translated here, so the search works on words of the
        // user's language, as it does for the title.
        return lower_text(base::translate(search_tags())).find(term) != std::string::npos;
    }
    std::string description() override { return get(Fdescription); }
    // Unlike Setaccept this makes no comparison, so the hook runs even when the text is the same.
    void set_description(const std::string& txt) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard l(Fm);
            Fdescription = txt;
            hook = Fhooks.description_changed;
        }
        if (hook) hook(txt);
    }
    void set_visibility(bool in_select, bool in_edit) override {
        std::function<void(bool, bool)> hook;
        {
            std::lock_guard l(Fm);
            Fin_select = in_select;
            Fin_edit = in_edit;
            // The plain visible flag follows the edit side. A later Setvisible changes only that
            // flag: it leaves this pair alone and calls no hook.
            Fvisible = in_edit;
            hook = Fhooks.visibility_changed;
        }
        if (hook) hook(in_select, in_edit);
    }
    bool in_select() override {
        std::lock_guard l(Fm);
        return Fin_select;
    }
    bool in_edit() override {
        std::lock_guard l(Fm);
        return Fin_edit;
    }
    // Keeps no state of its own; without a refresh hook the call does nothing.
    void refresh_gui(bool all) override {
        std::function<void(bool)> hook;
        {
            std::lock_guard l(Fm);
            hook = Fhooks.refresh;
        }
        if (hook) hook(all);
    }
    // Null once the setting is gone, and also for an adapter built without a setting, as those of
    // the groups are. Callers must test it.
    IAppSettingPtr setting() override { return FSetting.lock(); }

    // Replaces the whole set of hooks and does not replay the current state, so a new listener has
    // to read the starting values itself.
    void set_hooks(TGuiAdapterHooks h) {
        std::lock_guard l(Fm);
        Fhooks = std::move(h);
    }

private:
    // The argument must be one of this object's own fields: it is passed by reference and copied
    // only after the lock is taken. The caller gets a copy, so translation runs outside the lock.
    std::string get(const std::string& f) {
        std::lock_guard l(Fm);
        return f;
    }
    void put(std::string& f, const std::string& v) {
        std::lock_guard l(Fm);
        f = v;
    }

    std::mutex Fm;
    // Weak, because a shared pointer back to the owner would form a cycle and neither object would
    // be freed.
    std::weak_ptr<IAppSetting> FSetting;  // the setting owns its adapter
    std::string Ftitle, Fshort, Fhint, Fsearch_tags, Fedit_style_lookup, Fselect_style_lookup, Fdescription;
    int32_t Fimage_index = 0;
    std::map<std::string, TValue> Fedit_style_dict;
    std::map<std::string, std::string> Flocalised_style_dict;
    EAppSettingAcceptState Faccept = acceptstate_ok;
    bool Fvisible = true;
    bool Fenabled = true;
    bool Fin_select = false;
    bool Fin_edit = false;
    TGuiAdapterHooks Fhooks;
};

}  // namespace

IAppSettingGuiAdapterPtr new_setting_gui_adapter(const IAppSettingPtr& aSetting) {
    return std::make_shared<TAppSettingGuiAdapter>(aSetting);
}

void set_gui_adapter_hooks(const IAppSettingGuiAdapterPtr& adapter, TGuiAdapterHooks hooks) {
    // A null adapter or one of another class fails the cast, and the hooks are dropped silently.
    if (auto a = std::dynamic_pointer_cast<TAppSettingGuiAdapter>(adapter)) a->set_hooks(std::move(hooks));
}

}  // namespace orvid::settings
