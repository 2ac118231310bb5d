// src/settings/store.cpp
// The settings store: declaration, look-ups, editing cycle, settings file and
// lazy save.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "fs/version_info.h"
#include "log/log_module.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/own_temp.h"
#include "settings/settings_internal.h"
#include "settings/settings_util.h"

namespace orvid::settings {

using K = base::TTypeKind;

// Keeps settings, groups and choice lists in maps by name and takes them through declaration,
// loading, editing and saving. build_settings starts a thread that runs the caller's declarations,
// reads the settings file and ends in ready or error; editing_start and editing_end then switch
// between ready and editing. Changes mark the store, and the lazy-save thread writes the file when
// it finds the mark in the ready state. Fmrew guards the maps and plain fields, while separate
// mutexes serve state waits, saves, the lazy-save thread and the message sink. One shared store is
// made on first request.
ORVID_ENUM_TYPE(EAppSettingValueSetResult, "appsettings.core", "valueset_ok", "valueset_nochange", "valueset_warn",
                "valueset_reject", "valueset_badtype", "valueset_badindex");
ORVID_ENUM_TYPE(EAppSettingAcceptState, "appsettings.core", "acceptstate_ok", "acceptstate_warn",
                "acceptstate_error");
ORVID_ENUM_TYPE(EAppSettingExpertise, "appsettings.core", "settingexpertise_basic", "settingexpertise_intermediate",
                "settingexpertise_advanced", "settingexpertise_expert");
ORVID_ENUM_TYPE(EAppSettingAccess, "appsettings.core", "settingaccess_rwall", "settingaccess_ro");
ORVID_ENUM_TYPE(EAppSettingDataValidation, "appsettings.core", "datavalid_none", "datavalid_language_code",
                "datavalid_file_executable", "datavalid_file_readonly", "datavalid_file_readwrite",
                "datavalid_dir_readonly", "datavalid_dir_readwrite", "datavalid_url", "datavalid_email",
                "datavalid_regex", "datavalid_date_only", "datavalid_time_only", "datavalid_datetime",
                "datavalid_ordered_choice", "datavalid_custom");
ORVID_ENUM_TYPE(EAppValueArrayType, "appsettings.core", "arraytype_single", "arraytype_choice_no_duplicate",
                "arraytype_choice_allow_duplicate", "arraytype_no_duplicate", "arraytype_allow_duplicate");
ORVID_ENUM_TYPE(ECommandLineArgumentError, "appsettings.core", "cla_noerror", "cla_unknown_argument",
                "cla_missing_value", "cla_invalid_value");
ORVID_ENUM_TYPE(EAppSettingsState, "appsettings.core", "ss_uninitialized", "ss_build_settings",
                "ss_parsing_cmdline", "ss_loading_translation", "ss_establishing_choices", "ss_ready",
                "ss_editing", "ss_error");
ORVID_RECORD_TYPE(TSettingIdNumber, "appsettings.core", ORVID_FIELD(id), ORVID_FIELD(number), ORVID_FIELD(enabled));
ORVID_RECORD_TYPE(TSettingCredential, "appsettings.core", ORVID_FIELD(match_string), ORVID_FIELD(username),
                  ORVID_FIELD(password), ORVID_FIELD(twofactor), ORVID_FIELD(videopass));

namespace {

// The element type of a record array is found by its qualified name when a
// file is read: make the array types of the framework's records known.
[[maybe_unused]] const bool array_types_registered = [] {
    base::register_type_info(base::type_info_of<std::vector<TSettingIdNumber>>());
    base::register_type_info(base::type_info_of<std::vector<TSettingCredential>>());
    return true;
}();

// UTC to the second, without colons or blanks, so the text fits in a file name. Two calls within
// one second give the same stamp, so a user of it has to handle a clash.
std::string utc_stamp() {
    time_t t = time(nullptr);
    struct tm u{};
    gmtime_r(&t, &u);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &u);
    return buf;
}

// Works on its own copy of the list. cmp must return a negative number when a comes before b and
// define a consistent order, as std::sort requires; elements that compare equal may end up in
// either order.
template <typename T>
std::vector<T> sorted_by(std::vector<T> v, int (*cmp)(const T&, const T&)) {
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return cmp(a, b) < 0; });
    return v;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    const stdfs::path target(path);
    // A bare file name has no parent path, so the current folder stands in for it in the error
    // text.
    const stdfs::path folder = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
    // The error code is not looked at: if the folder is still missing, creating the temporary file
    // below fails and supplies the reason.
    stdfs::create_directories(folder, ec);
    // Under the program's own temporary name: one a kill leaves goes at a
    // later start (platform/own_temp.h).
    platform::TOwnTempFile tmp;
    if (const int err = tmp.create(path, 0644); err != 0) {
        error = "cannot create a file in " + folder.string() + ": " + std::strerror(err);
        return false;
    }
    auto fail = [&](const char* what, int err) {
        error = std::string(what) + " " + tmp.path() + ": " + std::strerror(err);
        return false;  // the temporary goes with tmp
    };
    // A creation mode can be narrowed by the process's umask; an explicit change of mode is not,
    // so the file becomes readable by all and writable by its owner.
    if (const int err = platform::fd_chmod(tmp.fd(), 0644); err != 0) return fail("cannot set the mode of", err);
    if (const int err = tmp.write_all(bytes.data(), bytes.size()); err != 0) return fail("cannot write", err);
    // Copied before the commit so that the error message does not depend on what the commit leaves
    // in tmp.
    const std::string written = tmp.path();
    if (const int err = tmp.commit(path); err != 0) {
        error = "cannot rename " + written + " to " + path + ": " + std::strerror(err);
        return false;
    }
    // Syncing the folder makes the rename itself last through a power loss, not just the contents
    // of the file. It comes after the rename because there is nothing to record before.
    platform::sync_parent_dir(path);
    return true;
}

// ---------------------------------------------------------------------------

TAppSettings::TAppSettings() = default;

TAppSettings::~TAppSettings() {
    // The build thread holds no reference of its own, so the owner that drops
    // the last one waits here for a build still under way.
    if (Fbuild_thread.joinable()) Fbuild_thread.join();
    // The build thread is joined first because its callback can still start the lazy save.
    // stop_lazy_save gives up after a time-out, so the join below waits for as long as the last
    // pass takes; destroying a joinable std::thread would end the program.
    stop_lazy_save();
    if (Flazy_save_thread.joinable()) Flazy_save_thread.join();
}

// Needs a store already owned by a shared_ptr, because setting_create calls shared_from_this. The
// default is looked up in the choice list, so the preset refers to the list's own entry rather
// than to a separate one.
void TAppSettings::init_builtin() {
    auto list = choices_create("settings_expertise");
    list->init_enum(base::type_info_of<EAppSettingExpertise>(), {});
    auto s = setting_create("settings_expertise", base::type_info_of<EAppSettingExpertise>());
    EAppSettingValueFlags flags;
    flags.include(svflag_choice_only);
    s->Setsetting_flags(flags);
    s->setting_preset()->set_choicelist(list, false);
    IOptionChoicePtr def;
    if (!list->find_choice_by_value(TValue::from(settingexpertise_intermediate), def))
        throw EAppSettingsException(base::safe_format(
            "Default value for Field setting_level:EAppSettingLevel = %s is out of range",
            {base::TVarRec(std::string("1"))}));
    s->setting_preset()->preset_default(def);
}

std::vector<IAppSettingPtr> TAppSettings::all_settings() {
    // The pointers are copied under the lock and used after it. Callers can thus run methods of
    // the settings without holding Fmrew, and a setting stays alive even if clear() empties the
    // map meanwhile. The order is that of the names.
    std::shared_lock g(Fmrew);
    std::vector<IAppSettingPtr> out;
    for (auto& [n, s] : FSettingDict) out.push_back(s);
    return out;
}

std::vector<IAppSettingGroupPtr> TAppSettings::group_list() {
    std::vector<IAppSettingGroupPtr> out;
    {
        std::shared_lock g(Fmrew);
        for (auto& [n, gr] : FGroupDict) out.push_back(gr);
    }
    // Sorting happens after the lock is gone, so the comparer does not run inside Fmrew, which
    // cannot be locked twice by one thread.
    return sorted_by(out, &TAppSettingGroupComparer);
}

std::vector<IAppSettingPtr> TAppSettings::settings_list() { return sorted_by(all_settings(), &TAppSettingComparer); }

EAppSettingExpertise TAppSettings::settings_expertise() {
    std::shared_lock g(Fmrew);
    return Fsettings_expertise;
}

void TAppSettings::Setsettings_expertise(EAppSettingExpertise v) {
    {
        std::unique_lock g(Fmrew);
        // An unchanged level returns early and saves the visibility pass over all settings and
        // groups.
        if (Fsettings_expertise == v) return;
        Fsettings_expertise = v;
    }
    IAppSettingPtr s;
    // The level is held twice, in Fsettings_expertise and as the value of this setting; here the
    // setting follows the field, and load_settings_file copies the other way. The lock had to end
    // first, as setting_find takes Fmrew too.
    if (setting_find("settings_expertise", s)) {
        IAppSettingValueReadWritePtr e;
        s->start_edit(e);
        e->set_tvalue(TValue::from(v), true);
    }
    refresh_visibility();
}

std::vector<IAppSettingGuiAdapterPtr> TAppSettings::gui_settings_list() {
    std::vector<IAppSettingGuiAdapterPtr> out;
    for (auto& s : settings_list()) {
        IAppSettingGuiAdapterPtr a;
        if (s->have_gui_adapter(a)) out.push_back(a);
    }
    return out;
}

std::string TAppSettings::search_term() {
    std::shared_lock g(Fmrew);
    return Fsearch_term;
}

void TAppSettings::Setsearch_term(const std::string& v) {
    {
        std::unique_lock g(Fmrew);
        if (Fsearch_term == v) return;
        Fsearch_term = v;
    }
    refresh_visibility();
}

bool TAppSettings::need_restart() {
    // Stops at the first setting that asks for a restart, so the rest are not queried.
    for (auto& s : all_settings())
        if (s->need_restart()) return true;
    return false;
}

void TAppSettings::refresh_visibility() {
    // Level and term are read once, so the whole pass over the settings uses the same pair even if
    // another thread changes them meanwhile.
    EAppSettingExpertise level = settings_expertise();
    std::string term = search_term();
    for (auto& s : settings_list()) {
        IAppSettingGuiAdapterPtr a;
        if (!s->have_gui_adapter(a)) continue;
        // A search overrides the expertise level: a match is shown even when it is above the
        // level. Without a term the level decides, so intermediate shows basic and intermediate
        // settings but hides advanced and expert ones.
        if (!term.empty()) {
            bool m = a->search_match(term);
            a->set_visibility(m, m);
        } else {
            a->set_visibility(false, level >= s->settings_expertise());
        }
    }
    // Groups come after the settings because a group is shown when it has at least one visible
    // setting, and the loop above has just decided that.
    for (auto& gr : group_list()) {
        IAppSettingGuiAdapterPtr a;
        if (!gr->have_gui_adapter(a)) continue;
        bool any = gr->visible_settings_count() > 0;
        a->set_visibility(any, any);
    }
}

void TAppSettings::clear() {
    std::unique_lock g(Fmrew);
    // Members are cleared before the maps let go, since outside holders may keep them alive. Fmrew
    // is held exclusively throughout, so these clear() calls must not come back into store methods
    // that lock it.
    for (auto& [n, s] : FSettingDict) s->clear();
    for (auto& [n, l] : FChoicesDict) l->clear();
    FGroupDict.clear();
    FSettingDict.clear();
    FChoicesDict.clear();
}

std::vector<IAppSettingPtr> TAppSettings::add_record(const std::string& field_prefix, const TypeInfo& type_info,
                                                     const void* default_values, const char* const* help_strings) {
    if (!type_info.is_record()) throw EAppSettingsException("instance is not a record type");
    std::vector<IAppSettingPtr> result;
    for (const auto& f : type_info.fields) {
        // The prefix is joined without a separator. A record field "net" with a member "port",
        // declared with an empty prefix, gives the setting "netport".
        const std::string name = field_prefix + f.name;
        if (!f.type)
            throw EAppSettingsException(base::safe_format("ToDo: Field %s (%s)", {base::TVarRec(f.name),
                                                                                   base::TVarRec(std::string("?"))}));
        const TypeInfo& ft = *f.type;
        const void* fp = f.ptr(default_values);
        IAppSettingPtr s;
        // Gives the setting a default choice holding the field's value from default_values. It
        // assigns s of the enclosing loop pass, which the steps after the switch then use.
        auto plain_default = [&](int32_t index) {
            s = setting_create(name, ft);
            auto c = new_option_choice();
            c->init_value("default", TValue::make(ft, fp), "", index);
            s->setting_preset()->preset_default(c);
        };
        switch (ft.kind) {
            case K::tkInteger: case K::tkInt64: case K::tkFloat:
                plain_default(-1);
                break;
            case K::tkChar: case K::tkWChar: case K::tkString: case K::tkLString: case K::tkWString:
            case K::tkUString:
                plain_default(0);
                break;
            case K::tkEnumeration: {
                IOptionChoicesPtr list;
                // The list is kept under the type's name, so several fields of one enumeration
                // share a single list, filled the first time.
                if (!choices_find(ft, list)) {
                    list = choices_create(ft.name);
                    list->init_enum(ft, {});
                }
                s = setting_create(name, ft);
                s->setting_preset()->set_choicelist(list, false);
                // setting_create may return a setting that already exists, so the flag is added to
                // those it has instead of replacing them.
                EAppSettingValueFlags flags = s->setting_flags();
                flags.include(svflag_choice_only);
                s->Setsetting_flags(flags);
                IOptionChoicePtr def;
                TValue dv = TValue::make(ft, fp);
                // The default must be one of the enumeration's choices. A throw here leaves the
                // settings of earlier fields declared; inside the build callback it ends the build
                // in the error state.
                if (!list->find_choice_by_value(dv, def))
                    throw EAppSettingsException(base::safe_format(
                        "Default value for Field %s:%s = %s is out of range",
                        {base::TVarRec(f.name), base::TVarRec(ft.name),
                         base::TVarRec(base::tvalue_to_text(dv, false))}));
                s->setting_preset()->preset_default(def);
                break;
            }
            case K::tkDynArray:
                plain_default(-1);
                s->Setsetting_array_type(arraytype_no_duplicate);
                break;
            case K::tkRecord: case K::tkMRecord: {
                // The full name becomes the prefix of the nested fields. The continue skips the
                // help step, so a record field uses up no help string, and its nested fields get
                // none from this list.
                auto sub = add_record(name, ft, fp, nullptr);
                result.insert(result.end(), sub.begin(), sub.end());
                continue;
            }
            default:
                throw EAppSettingsException(base::safe_format(
                    "ToDo: Field %s (%s)", {base::TVarRec(f.name), base::TVarRec(ft.name)}));
        }
        // The help list must end with a null pointer and is matched by position. With two strings
        // and three plain fields, the third field gets no help; the pointer then stays on the null
        // and is not moved past it.
        if (help_strings && *help_strings) {
            s->Setsetting_help(*help_strings);
            ++help_strings;
        }
        result.push_back(s);
    }
    return result;
}

bool TAppSettings::update_record(const TypeInfo& type_info, void* out_settings) {
    {
        std::unique_lock l(Fstate_m);
        // Waits without a time limit. A call from the build callback would never return, because
        // the state turns ready after the callback ends; a call during editing waits until
        // editing_end.
        Fstate_cv.wait(l, [&] {
            auto s = settings_state();
            return s == ss_ready || s == ss_error;
        });
    }
    // A store whose build failed never becomes ready.
    if (settings_state() == ss_error) return false;
    if (!type_info.is_record()) throw EAppSettingsException("instance is not a record type");
    // Fields without a setting, without a value or with a value that cannot be cast keep what
    // out_settings already held, so callers should fill the record with defaults first. The result
    // is true once one field was written.
    bool any = false;
    for (const auto& f : type_info.fields) {
        IAppSettingPtr s;
        if (!f.type || !setting_find(f.name, s)) continue;
        auto cur = s->current_value();
        if (!cur) continue;
        TValue v = cur->as_tvalue(), c;
        if (v.is_empty() || !v.try_cast(*f.type, c)) continue;
        // assign copies raw memory by the field's type, so it must be given the cast value c and
        // not v, which may hold another type.
        f.type->assign(f.ptr(out_settings), c.data());
        any = true;
    }
    return any;
}

// Fields are matched to settings by their bare names, as in update_record. The count covers
// commits that returned true, so it falls short of the field count when a name is unknown or a
// commit is refused.
int32_t TAppSettings::commit_record(const TypeInfo& type_info, const void* in_settings) {
    if (!type_info.is_record()) throw EAppSettingsException("instance is not a record type");
    int32_t n = 0;
    for (const auto& f : type_info.fields) {
        IAppSettingPtr s;
        if (!f.type || !setting_find(f.name, s)) continue;
        if (s->commit(TValue::make(*f.type, f.ptr(in_settings)))) ++n;
    }
    return n;
}

IAppSettingGroupPtr TAppSettings::group_create(const std::string& name) {
    // Search and insert share one exclusive lock, so two threads asking for the same name get the
    // same group. The index is the map's size before the insert: the third group gets 2.
    std::unique_lock g(Fmrew);
    auto it = FGroupDict.find(name);
    if (it != FGroupDict.end()) return it->second;
    auto gr = new_app_setting_group(shared_from_this(), name, static_cast<int32_t>(FGroupDict.size()));
    FGroupDict.emplace(name, gr);
    return gr;
}

bool TAppSettings::group_find(const std::string& name, IAppSettingGroupPtr& group) {
    std::shared_lock g(Fmrew);
    auto it = FGroupDict.find(name);
    group = it == FGroupDict.end() ? nullptr : it->second;
    return group != nullptr;
}

IAppSettingGroupPtr TAppSettings::group_build(const std::string& name, const std::vector<std::string>& included) {
    auto gr = group_create(name);
    // Membership is stored in each setting as the group's name, so a setting moves when it is
    // given another one. Unknown names are skipped, and the group exists even when nothing was put
    // in it.
    for (auto& n : included) {
        IAppSettingPtr s;
        if (setting_find(n, s)) s->Setsetting_group(name);
    }
    return gr;
}

IAppSettingGroupPtr TAppSettings::group_build(const std::string& name, const std::vector<IAppSettingPtr>& included) {
    auto gr = group_create(name);
    for (auto& s : included)
        if (s) s->Setsetting_group(name);
    return gr;
}

int32_t TAppSettings::group_select(const std::string& name, std::vector<IAppSettingPtr>& list) {
    // The caller's list is emptied first, so it holds just this group's settings, in order of
    // their names.
    list.clear();
    for (auto& s : all_settings())
        if (s->setting_group() == name) list.push_back(s);
    return static_cast<int32_t>(list.size());
}

IAppSettingPtr TAppSettings::setting_create(const std::string& name, const TypeInfo& data_type) {
    std::unique_lock g(Fmrew);
    auto it = FSettingDict.find(name);
    if (it != FSettingDict.end()) {
        // Types are compared by address, so a type must have a single TypeInfo object. Declaring a
        // setting again with the same type returns the existing one, which lets declarations be
        // repeated.
        if (it->second->setting_datatype() != &data_type)
            throw EAppSettingsException("Setting already exist with a different data type");
        return it->second;
    }
    auto s = new_app_setting(shared_from_this(), static_cast<int32_t>(FSettingDict.size()), name, &data_type);
    FSettingDict.emplace(name, s);
    return s;
}

bool TAppSettings::setting_find(const std::string& name, IAppSettingPtr& setting) {
    std::shared_lock g(Fmrew);
    auto it = FSettingDict.find(name);
    setting = it == FSettingDict.end() ? nullptr : it->second;
    return setting != nullptr;
}

bool TAppSettings::setting_edit(const std::string& name, IAppSettingValueReadWritePtr& edit) {
    std::shared_lock g(Fmrew);
    auto it = FSettingDict.find(name);
    // When the name is unknown, edit keeps what the caller had in it, unlike setting_find, which
    // sets its output to null.
    if (it == FSettingDict.end()) return false;
    return it->second->start_edit(edit);
}

std::string TAppSettings::setting_string_value(const std::string& name, const std::string& def) {
    IAppSettingPtr s;
    if (!setting_find(name, s)) return def;
    auto v = s->current_value();
    // The default serves two cases, an unknown name and a setting with no current value; the other
    // typed getters follow the same rule.
    return v ? v->as_string() : def;
}

std::vector<std::string> TAppSettings::setting_stringarray_value(const std::string& name) {
    IAppSettingPtr s;
    if (!setting_find(name, s)) return {};
    auto v = s->current_value();
    return v ? v->as_string_array() : std::vector<std::string>{};
}

bool TAppSettings::setting_boolean_value(const std::string& name, bool def) {
    IAppSettingPtr s;
    if (!setting_find(name, s)) return def;
    auto v = s->current_value();
    return v ? v->as_boolean() : def;
}

int64_t TAppSettings::setting_integer_value(const std::string& name, int64_t def) {
    IAppSettingPtr s;
    if (!setting_find(name, s)) return def;
    auto v = s->current_value();
    return v ? v->as_integer() : def;
}

float TAppSettings::setting_single_value(const std::string& name, float def) {
    // Going through double loses nothing for the default, since each float has an exact double.
    return static_cast<float>(setting_double_value(name, def));
}

double TAppSettings::setting_double_value(const std::string& name, double def) {
    IAppSettingPtr s;
    if (!setting_find(name, s)) return def;
    auto v = s->current_value();
    return v ? v->as_float() : def;
}

bool TAppSettings::commit_value(const std::string& name, const TValue& value) {
    // Commits are refused while the store is being built, is being edited or has failed, even for
    // a known setting.
    if (settings_state() != ss_ready) return false;
    IAppSettingPtr s;
    return setting_find(name, s) && s->commit(value);
}

bool TAppSettings::pull_value(const std::string& name, const TValueCallback& callback) {
    IAppSettingPtr s;
    if (!callback || !setting_find(name, s)) return false;
    // Changes stay locked while the callback runs, so it must be short. The unlock is needed on
    // both ways out, as a throwing callback would otherwise leave the setting locked. A setting
    // without a value passes an empty TValue.
    s->lock_changes();
    try {
        auto v = s->current_value();
        callback(v ? v->as_tvalue() : TValue());
    } catch (...) {
        s->unlock_changes();
        throw;
    }
    s->unlock_changes();
    return true;
}

IOptionChoicesPtr TAppSettings::choices_create(const std::string& name) {
    std::unique_lock g(Fmrew);
    auto it = FChoicesDict.find(name);
    // An existing list is returned with its contents, so a caller that fills it may be adding to
    // entries made earlier.
    if (it != FChoicesDict.end()) return it->second;
    auto l = new_option_choices(name);
    FChoicesDict.emplace(name, l);
    return l;
}

bool TAppSettings::choices_find(const std::string& name, IOptionChoicesPtr& list) {
    std::shared_lock g(Fmrew);
    auto it = FChoicesDict.find(name);
    list = it == FChoicesDict.end() ? nullptr : it->second;
    return list != nullptr;
}

bool TAppSettings::choices_find(const TypeInfo& type_info, IOptionChoicesPtr& list) {
    // Works for lists stored under the plain type name, as add_record does for enumerations.
    return choices_find(type_info.name, list);
}

void TAppSettings::build_settings(const std::string& settings_filepath, TsettingsBuildCallback callback) {
    std::string path;
    if (!settings_filepath.empty()) {
        path = fs::expand_path(settings_filepath, true);
    } else {
        const std::string exe = fs::get_exe_path();
        // The default path depends on the program and its major version: a program "tool" with
        // major version 3 ends in tool/3/settings.json. A new major version therefore starts with
        // a file of its own.
        path = fs::known_folder_path(fs::KF_USER_APPDATA, "Yuq/" + fs::extract_file_base_name(exe, true) + "/" +
                                                              fs::get_file_major_version(exe) + "/settings.json");
    }
    {
        std::unique_lock g(Fmrew);
        // No later step returns the state to ss_uninitialized, so another call after a finished
        // build throws, even if that build failed.
        if (Fsettings_state != ss_uninitialized) throw EAppSettingsException("can't build settings now");
        Fsettings_filepath = path;
    }
    set_state(ss_build_settings);
    Fbuild_thread = std::thread([this, callback = std::move(callback)]() mutable {
        // A handle that does not own: when the owner lets go during the build,
        // the destructor waits for this thread, and shared_from_this() inside
        // the callback throws, which ends the build as an error.
        std::shared_ptr<TAppSettings> self(std::shared_ptr<void>(), this);
        try {
            int32_t revision;
            {
                std::shared_lock g(self->Fmrew);
                revision = self->Fsettings_revision;
            }
            // Runs without Fmrew, because the callback declares settings through methods that lock
            // it. It works with a local revision that is stored afterwards.
            if (callback) callback(self, revision);
            {
                std::unique_lock g(self->Fmrew);
                // This revision lasts only if no file is loaded; otherwise load_settings_file
                // replaces it with the one in the header, or 0 when the header has none.
                self->Fsettings_revision = revision;
            }
            // Loading comes after the callback because it visits just the settings declared by
            // then. Its result is ignored: a missing or damaged file still leads to ss_ready, with
            // the defaults. Ready is set last, so waiters see the loaded values.
            self->load_settings_file();
            self->set_state(ss_ready);
        } catch (const std::exception& e) {
            self->message(std::string("The settings could not be built: ") + e.what());
            self->set_state(ss_error);
        } catch (...) {
            // An exception leaving a thread function ends the program, and without a final state
            // update_record would wait forever.
            self->set_state(ss_error);
        }
    });
}

bool TAppSettings::editing_start() {
    {
        std::unique_lock g(Fmrew);
        // Starting again while already editing is allowed and runs prevalidate_edit on the
        // settings once more.
        if (Fsettings_state != ss_ready && Fsettings_state != ss_editing) return false;
    }
    set_state(ss_editing);
    for (auto& s : all_settings()) s->prevalidate_edit();
    return true;
}

bool TAppSettings::editing_apply() {
    if (settings_state() != ss_editing) return false;
    // The state stays ss_editing, so changes can be applied several times before editing_end.
    for (auto& s : all_settings()) s->apply_edit();
    return true;
}

bool TAppSettings::editing_end(bool was_cancelled) {
    if (settings_state() != ss_editing) return false;
    // The edits end before the state returns to ready, because ready lets the lazy-save thread
    // write the file and commit_value go through.
    for (auto& s : all_settings()) s->end_edit(was_cancelled);
    set_state(ss_ready);
    return true;
}

bool TAppSettings::editing_set_defaults() {
    if (settings_state() != ss_editing) return false;
    for (auto& s : all_settings()) s->set_default();
    return true;
}

EAppSettingsState TAppSettings::settings_state() {
    std::shared_lock g(Fmrew);
    return Fsettings_state;
}

void TAppSettings::set_changed() {
    std::unique_lock g(Fmrew);
    Fsettings_changed = true;
}

void TAppSettings::set_state(EAppSettingsState s) {
    {
        std::unique_lock g(Fmrew);
        Fsettings_state = s;
    }
    // Waiters hold Fstate_m while their test reads the state under Fmrew, so nesting the two locks
    // the other way round could deadlock. Taking Fstate_m after the change also closes the gap
    // between a waiter's test and its sleep, where a notification would be lost.
    std::lock_guard l(Fstate_m);
    Fstate_cv.notify_all();
}

bool TAppSettings::wait_built(uint32_t timeout_ms) {
    std::unique_lock l(Fstate_m);
    return Fstate_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        auto s = settings_state();
        // Editing counts as built, since it can start only from ready. True also covers a failed
        // build, so callers must check settings_state().
        return s == ss_ready || s == ss_error || s == ss_editing;
    });
}

std::string TAppSettings::settings_filepath() {
    std::shared_lock g(Fmrew);
    return Fsettings_filepath;
}
int32_t TAppSettings::settings_revision() {
    std::shared_lock g(Fmrew);
    return Fsettings_revision;
}
int64_t TAppSettings::settings_timestamp() {
    std::shared_lock g(Fmrew);
    return Fsettings_timestamp;
}
bool TAppSettings::settings_changed() {
    std::shared_lock g(Fmrew);
    return Fsettings_changed;
}
TSettingsLoadReport TAppSettings::last_load_report() {
    std::shared_lock g(Fmrew);
    return Fload_report;
}

// Read at the start of each wait, so a sleep already under way keeps its old length.
void TAppSettings::set_lazy_save_interval_ms(uint32_t ms) { Flazy_interval_ms = ms; }

void TAppSettings::set_message_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard l(Fsink_m);
    Fmessage_sink = std::move(sink);
}

void TAppSettings::message(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard l(Fsink_m);
        // The sink is copied and called outside the lock, so it may itself call set_message_sink
        // or report another message.
        sink = Fmessage_sink;
    }
    settings_log(text);
    if (sink) sink(text);
}

// ---------------------------------------------------------------------------
// Settings file

bool TAppSettings::load_settings_file() {
    const std::string path = settings_filepath();
    TSettingsLoadReport report;
    // The ways out go through finish, so last_load_report() describes this attempt and not an
    // earlier one.
    auto finish = [&](bool ok) {
        report.loaded = ok;
        std::unique_lock g(Fmrew);
        Fload_report = report;
        return ok;
    };
    std::string text, why;
    if (!fs::file_exists(path, true)) {
        platform::NodeStat st;
        // Nothing under that name is the normal case of a first start: no message is sent, and
        // file_found stays false.
        if (platform::stat_node(path, true, st) != 0) return finish(false);
        // Something else under the file's name (a folder, a FIFO, a device)
        // is damage like any other; a FIFO is never opened, so never waited on.
        why = S_ISDIR(st.mode) ? "is a folder" : "is not a regular file";
    }
    report.file_found = true;

    json root;
    if (why.empty()) {
        // Read without blocking and within its bound: a FIFO put in place
        // meanwhile or a huge file is refused as damage, never waited on.
        if (fs::load_regular_text(path, text, fs::kMaxProgramTextFile, why)) {
            // A value followed by other text is read; the rest is ignored.
            std::string error;
            if (!base::parse_json_text(text, root, &error, false)) why = "is not JSON: " + error;
            if (why.empty()) {
                auto h = root.is_object() ? root.find("yuq_settings") : root.end();
                if (!root.is_object() || h == root.end() || !h->is_object()) why = "has no \"yuq_settings\" header";
            }
        }
    }
    if (!why.empty()) {
        // Keep the unreadable file for the user: move it aside, never delete it.
        std::string aside = path + ".unreadable-" + utc_stamp();
        // rename would replace an existing file, so a free name is sought first. On a clash it
        // tries "-1", "-2" and so on up to "-999", and then uses that last name.
        for (int n = 1; fs::path_exists(aside, false) && n < 1000; ++n)
            aside = path + ".unreadable-" + utc_stamp() + "-" + std::to_string(n);
        report.error = "The settings file " + path + " " + why;
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            report.kept_as = aside;
            message(report.error + "; it was kept as " + aside + " and the default settings are used");
        } else {
            message(report.error + "; it could not be moved aside (" + std::strerror(errno) +
                    ") and the default settings are used");
        }
        return finish(false);
    }

    // The header was checked above; on a missing key, operator[] would add a null member instead
    // of failing.
    const json& header = root["yuq_settings"];
    {
        std::unique_lock g(Fmrew);
        Fsettings_timestamp = json_int(header, "timestamp");
        Fsettings_revision = static_cast<int32_t>(json_int(header, "revision"));
    }
    for (auto& s : all_settings()) {
        try {
            s->LoadFromJson(root);
        } catch (...) {
            // One unusable member never stops the others.
        }
    }
    {
        std::unique_lock g(Fmrew);
        // Values set while loading may have marked the store. Clearing the mark keeps the lazy
        // save from writing back what was just read.
        Fsettings_changed = false;
    }
    IAppSettingPtr ex;
    // Brings the loaded level into Fsettings_expertise, which refresh_visibility reads. No
    // visibility pass runs at this point.
    if (setting_find("settings_expertise", ex)) {
        auto v = ex->current_value();
        if (v) {
            std::unique_lock g(Fmrew);
            Fsettings_expertise = static_cast<EAppSettingExpertise>(v->as_integer());
        }
    }
    return finish(true);
}

bool TAppSettings::save_settings_file(bool forced) {
    // Held for the whole save, so the lazy-save thread and a direct caller cannot write in the
    // wrong order and leave the older contents in place.
    std::lock_guard one(Fsave_m);
    std::string path;
    int32_t revision;
    bool was_changed;
    {
        // Cleared first: a change made while the file is written marks the
        // store again and is saved by the next pass.
        std::unique_lock g(Fmrew);
        path = Fsettings_filepath;
        revision = Fsettings_revision;
        was_changed = Fsettings_changed;
        Fsettings_changed = false;
    }
    json header = json::object();
    header["timestamp"] = static_cast<int64_t>(time(nullptr));
    header["revision"] = revision;
    // The program's details are optional: without version information the header holds just the
    // timestamp and the revision.
    if (auto ver = fs::get_exe_version_info()) {
        header["exe"] = ver->Path();
        header["exe_version"] = ver->Version();
        header["exe_hash"] = ver->Hash();
        header["yuq_pid"] = ver->ProductID();
    }
    json root = json::object();
    root["yuq_settings"] = std::move(header);
    // forced is only passed on to the settings; the file itself is written in either case, even
    // when the store was not marked.
    for (auto& s : settings_list()) s->SaveToJson(root, forced);
    // An indent of -1 puts everything on one line, and the last argument escapes characters
    // outside ASCII.
    const std::string text = root.dump(-1, ' ', true);
    std::string error;
    // Before build_settings the path is empty; the save then fails without touching the disk.
    bool ok = !path.empty() && write_file_atomically(path, text, error);
    if (!ok) {
        message("The settings could not be saved to " + path + ": " + error);
        // Puts the mark back so that a later pass tries again. A store that was not marked before
        // stays unmarked.
        if (was_changed) set_changed();
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Lazy save

void TAppSettings::start_lazy_save() {
    std::lock_guard l(Flazy_m);
    if (Flazy_running) return;
    // Assigning to a joinable std::thread would end the program. Joining under Flazy_m cannot
    // deadlock: the old thread cleared Flazy_running in its last locked block and needs the mutex
    // no more.
    if (Flazy_save_thread.joinable()) Flazy_save_thread.join();  // a finished earlier run
    Flazy_stop = false;
    Flazy_done = false;
    // Set before the thread exists, so a second call sees a running lazy save and starts no other
    // thread.
    Flazy_running = true;
    Flazy_save_thread = std::thread([this] { lazy_save_loop(); });
}

void TAppSettings::lazy_save_loop() {
    for (;;) {
        bool signalled;
        {
            std::unique_lock l(Flazy_m);
            // wait_for returns the value of the test: false when the interval has passed, true
            // when a stop was asked for, which also cuts the sleep short.
            signalled = Flazy_cv.wait_for(l, std::chrono::milliseconds(Flazy_interval_ms.load()),
                                          [&] { return Flazy_stop; });
        }
        try {
            // Also runs after a stop signal, so the last changes reach the disk before the thread
            // ends. While editing nothing is written and the mark stays. Flazy_m is free during
            // the save, so a stop request can come in.
            if (settings_changed() && settings_state() == ss_ready) save_settings_file(false);
        } catch (const std::exception& e) {
            message(std::string("The settings could not be saved: ") + e.what());
        }
        if (signalled) break;
    }
    std::lock_guard l(Flazy_m);
    // Both flags change under one lock: stop_lazy_save waits for Flazy_done, and start_lazy_save
    // looks at Flazy_running.
    Flazy_done = true;
    Flazy_running = false;
    Flazy_cv.notify_all();
}

bool TAppSettings::stop_lazy_save() {
    std::unique_lock l(Flazy_m);
    if (!Flazy_running) {
        l.unlock();
        // A thread cannot join itself, so a call from the lazy-save thread leaves the join to
        // someone else.
        if (Flazy_save_thread.joinable() && Flazy_save_thread.get_id() != std::this_thread::get_id())
            Flazy_save_thread.join();
        return true;
    }
    Flazy_stop = true;
    Flazy_cv.notify_all();
    // The signal wakes a sleeping thread at once, so this time is mostly for a save in progress.
    // On a time-out the result is false and the thread is left unjoined; Flazy_stop stays set, so
    // it still ends after its pass, and a later stop or the destructor joins it.
    bool done = Flazy_cv.wait_for(l, std::chrono::milliseconds(11000), [&] { return Flazy_done; });
    l.unlock();
    if (done && Flazy_save_thread.joinable()) Flazy_save_thread.join();
    return done;
}

// ---------------------------------------------------------------------------

std::shared_ptr<TAppSettings> new_app_settings() {
    // Two steps, because shared_from_this throws inside a constructor: no shared_ptr owns the
    // object yet.
    auto s = std::make_shared<TAppSettings>();
    s->init_builtin();
    return s;
}

namespace {
std::mutex g_log_m;
std::function<void(const std::string&)> g_log_hook;
}  // namespace

void set_settings_log_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard l(g_log_m);
    g_log_hook = std::move(hook);
}

void settings_log(const std::string& text) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard l(g_log_m);
        // Copied so that the hook runs without g_log_m and may log or replace the hook itself.
        hook = g_log_hook;
    }
    if (hook) {
        // A hook takes the place of the log: while one is set, the text goes nowhere else from
        // here.
        hook(text);
        return;
    }
    // Before the log is open (the settings are built first) the line goes to
    // standard error.
    if (!log::log_to_root(log::LK_ERROR, text, "settings")) std::fprintf(stderr, "settings: %s\n", text.c_str());
}

namespace {
std::mutex g_store_m;
std::shared_ptr<TAppSettings> g_store;
}  // namespace

IAppSettingsPtr get_app_settings() {
    std::lock_guard l(g_store_m);
    // Made under the lock, so threads asking at the same time share one store. It comes back with
    // just its built-in setting; build_settings is still up to the caller.
    if (!g_store) g_store = new_app_settings();
    return g_store;
}

void release_app_settings() {
    std::shared_ptr<TAppSettings> s;
    {
        std::lock_guard l(g_store_m);
        // The pointer is taken out under the lock but dropped after it, because the destructor may
        // wait for the build and the lazy save. Under the lock, a build callback that calls
        // get_app_settings would deadlock. Other holders keep the store alive, and a later
        // get_app_settings makes a new one.
        s.swap(g_store);
    }
    s.reset();
}

}  // namespace orvid::settings
