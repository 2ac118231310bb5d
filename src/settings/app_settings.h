// src/settings/app_settings.h
#pragma once
// The settings framework: typed setting values, choice lists and presets,
// settings and groups, and the settings store with its settings file.
//
// Ownership: the store owns its settings, groups and choice lists; a setting
// owns its preset, its values and its editor adapter. Back links (value to
// setting, setting and group to store) are weak, so dropping the store frees
// everything; `clear` empties the store at program end.
//
// Threads: the store and each setting guard their fields with their own
// shared_mutex; events, validators and adapters are called with no lock held.
// Choice lists and presets have no lock: they are filled while the settings
// are declared (on the build thread) and read afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/tvalue.h"
#include "base/type_info.h"

namespace orvid::base {
// A forward declaration is enough because this header handles locales by reference and by
// shared_ptr. Code that calls a method of a locale has to include the full definition itself.
class ILocale;
}

namespace orvid::settings {

using base::TValue;
using base::TypeInfo;
using json = base::json;

// Misuse of the settings framework.
using base::Exception;
// Derived from Exception, which the using line above brings into this namespace, so a handler for
// base::Exception catches it too. The typed reads of a choice raise it for a kind that does not
// convert.
ORVID_EXCEPTION(EAppSettingsException, Exception);

// ---------------------------------------------------------------------------
// Enumerations

enum EAppSettingValueSetResult : uint8_t {
    // Success is ordinal 0, so a result must be compared by name: used as a condition, valueset_ok
    // reads as false and valueset_reject (3) as true.
    valueset_ok, valueset_nochange, valueset_warn, valueset_reject, valueset_badtype, valueset_badindex,
};
// Tracking and editor handlers get this by reference and may change it. The ordinals rise with
// severity, ok 0, warn 1, error 2, so the worse of two states is the larger one.
enum EAppSettingAcceptState : uint8_t { acceptstate_ok, acceptstate_warn, acceptstate_error };
// Declared from least to most demanding, 0 to 3, which lets two levels be compared with < and >. A
// new level has to go in at its rank, and that shifts the numbers of the levels after it.
enum EAppSettingExpertise : uint8_t {
    settingexpertise_basic, settingexpertise_intermediate, settingexpertise_advanced, settingexpertise_expert,
};
enum EAppSettingAccess : uint8_t { settingaccess_rwall, settingaccess_ro };
// These are ordinals for a TSet, not bit masks. Or-ing svflag_modified (2) with svflag_default (4)
// gives 6, which is svflag_from_cmdline, so flags are combined through EAppSettingValueFlags. The
// nine flags run from 0 to 8 and so do not fit a set of eight bits.
enum EAppSettingValueFlag : uint8_t {
    svflag_choice_only, svflag_choice_dynamic, svflag_modified, svflag_minimum, svflag_default,
    svflag_maximum, svflag_from_cmdline, svflag_user_defined, svflag_null,
};
using EAppSettingValueFlags = base::TSet<EAppSettingValueFlag, 2>;
// One value per setting, so two kinds of check cannot be combined here; an
// IAppSettingValueValidator set on the setting can carry a further rule.
enum EAppSettingDataValidation : uint8_t {
    datavalid_none, datavalid_language_code, datavalid_file_executable, datavalid_file_readonly,
    datavalid_file_readwrite, datavalid_dir_readonly, datavalid_dir_readwrite, datavalid_url, datavalid_email,
    datavalid_regex, datavalid_date_only, datavalid_time_only, datavalid_datetime, datavalid_ordered_choice,
    datavalid_custom,
};
// Two questions share one value: whether elements come from the choice list, and whether one may
// occur twice. The no-duplicate kinds are 1 and 3 and the choice kinds 1 and 2, so duplicates have
// to be tested by name, not by range.
enum EAppValueArrayType : uint8_t {
    arraytype_single, arraytype_choice_no_duplicate, arraytype_choice_allow_duplicate, arraytype_no_duplicate,
    arraytype_allow_duplicate,
};
// cla_noerror is also the starting value of TCommandLineArgument::error_code, so an argument
// counts as good until something marks it.
enum ECommandLineArgumentError : uint8_t {
    cla_noerror, cla_unknown_argument, cla_missing_value, cla_invalid_value,
};
// The order follows the start-up up to ss_ready (5), but ss_error is the largest value (7). A test
// such as state >= ss_ready would therefore take a failed build for a usable store; compare with
// ss_ready and ss_editing by name.
enum EAppSettingsState : uint8_t {
    ss_uninitialized, ss_build_settings, ss_parsing_cmdline, ss_loading_translation, ss_establishing_choices,
    ss_ready, ss_editing, ss_error,
};

ORVID_DECLARE_TYPE(EAppSettingValueSetResult);
ORVID_DECLARE_TYPE(EAppSettingAcceptState);
ORVID_DECLARE_TYPE(EAppSettingExpertise);
ORVID_DECLARE_TYPE(EAppSettingAccess);
ORVID_DECLARE_TYPE(EAppSettingDataValidation);
ORVID_DECLARE_TYPE(EAppValueArrayType);
ORVID_DECLARE_TYPE(ECommandLineArgumentError);
ORVID_DECLARE_TYPE(EAppSettingsState);

// Elements of list settings, stored in the settings file under the unit name
// "appsettings.core".
struct TSettingIdNumber {
    std::string id;
    int32_t number = 0;
    bool enabled = false;
    // Compares id, number and enabled together, the id with its letter case. {"a", 1, true} and
    // {"a", 1, false} are different elements, so switching an entry on or off counts as a change
    // of the list.
    friend bool operator==(const TSettingIdNumber&, const TSettingIdNumber&) = default;
};
ORVID_DECLARE_TYPE(TSettingIdNumber);

// There is no operator== here, unlike TSettingIdNumber, so code that compares two credentials has
// to go field by field.
struct TSettingCredential {
    // All five are strings, so a braced initialiser with two of them swapped still compiles. The
    // order is match_string, username, password, twofactor, videopass.
    std::string match_string, username, password, twofactor, videopass;
};
ORVID_DECLARE_TYPE(TSettingCredential);

// The same structure serves two directions: a setting publishes the arguments it knows through
// setting_args, and set_argv receives one with its associated_value.
struct TCommandLineArgument {
    std::string prefix;
    std::string argument;
    std::string associated_value;
    ECommandLineArgumentError error_code = cla_noerror;
    std::string help_text;
};

// The interfaces refer to each other in a circle (a setting returns its store, the store returns
// its settings), so the names must exist before the pointer aliases and the classes below.
class IOptionChoice;
class IOptionChoices;
class IOptionChoicesPreset;
class IAppSetting;
class IAppSettingInternal;
class IAppSettings;
class IAppSettingsInternal;
class IAppSettingGroup;
class IAppSettingValueReadOnly;
class IAppSettingValueReadWrite;
class IAppSettingGuiAdapter;

using IOptionChoicePtr = std::shared_ptr<IOptionChoice>;
using IOptionChoicesPtr = std::shared_ptr<IOptionChoices>;
using IOptionChoicesPresetPtr = std::shared_ptr<IOptionChoicesPreset>;
using IAppSettingPtr = std::shared_ptr<IAppSetting>;
using IAppSettingsPtr = std::shared_ptr<IAppSettings>;
using IAppSettingGroupPtr = std::shared_ptr<IAppSettingGroup>;
using IAppSettingValueReadOnlyPtr = std::shared_ptr<IAppSettingValueReadOnly>;
using IAppSettingValueReadWritePtr = std::shared_ptr<IAppSettingValueReadWrite>;
using IAppSettingGuiAdapterPtr = std::shared_ptr<IAppSettingGuiAdapter>;

// A tracking handler vetoes an edit by raising base::EAbort.

// ---------------------------------------------------------------------------
// Editor binding: the texts, style names and style data with which a setting,
// a group or a choice is shown. This is the part that needs no display; the
// widgets bind to it and install the hooks that make it act on screen.

class IAppSettingGuiAdapter {
public:
    // The interfaces are handed out as shared_ptr to the abstract type; the virtual destructor
    // keeps deletion through such a pointer well defined, whichever class stands behind it.
    virtual ~IAppSettingGuiAdapter() = default;
    virtual std::string title() = 0;  // translated
    virtual void Settitle(const std::string& v) = 0;
    // With no short title set, a title of "Network" gives "Netw". As the title is translated, the
    // fallback changes with the language, so it is no stable key.
    virtual std::string short_title() = 0;  // or the first four characters of title()
    virtual void Setshort(const std::string& v) = 0;
    virtual std::string hint() = 0;  // translated
    virtual void Sethint(const std::string& v) = 0;
    virtual std::string search_tags() = 0;
    virtual void Setsearch_tags(const std::string& v) = 0;
    virtual std::string edit_style_lookup() = 0;
    virtual void Setedit_style_lookup(const std::string& v) = 0;
    virtual std::string select_style_lookup() = 0;
    virtual void Setselect_style_lookup(const std::string& v) = 0;
    virtual bool visible() = 0;
    virtual void Setvisible(bool v) = 0;
    virtual bool enabled() = 0;
    virtual void Setenabled(bool v) = 0;
    virtual EAppSettingAcceptState accept() = 0;
    virtual void Setaccept(EAppSettingAcceptState v) = 0;
    // Empty when not set; writing an empty value removes the entry.
    virtual TValue edit_style_data(const std::string& style_name) = 0;
    // As an empty value removes the entry, a style cannot be stored as present but empty: a later
    // read gives the same empty value as for a name that was not set.
    virtual void Setedit_style_data(const std::string& style_name, const TValue& v) = 0;
    virtual std::vector<std::string> edit_style_names() = 0;
    // Title and hint come back translated but this text does not, so whoever displays it has to
    // translate it first.
    virtual std::string localised_style_data(const std::string& style_name) = 0;  // untranslated
    virtual void Setlocalised_style_data(const std::string& style_name, const std::string& v) = 0;
    virtual std::vector<std::string> localised_style_names() = 0;
    virtual int32_t image_index() = 0;
    virtual void Setimage_index(int32_t v) = 0;
    virtual bool search_match(const std::string& search_term) = 0;
    virtual std::string description() = 0;
    virtual void set_description(const std::string& txt) = 0;
    // Takes both flags at once while in_select and in_edit read them singly. To change one flag,
    // read the other and pass it on unchanged.
    virtual void set_visibility(bool in_select, bool in_edit) = 0;
    virtual bool in_select() = 0;
    virtual bool in_edit() = 0;
    virtual void refresh_gui(bool all) = 0;
    virtual IAppSettingPtr setting() = 0;
};

// The display hooks a widget layer installs on an adapter.
struct TGuiAdapterHooks {
    // The four hooks take the same parameters as refresh_gui, Setaccept, set_visibility and
    // set_description. One left unset is an empty std::function, and calling that raises
    // std::bad_function_call, so it must be tested before the call.
    std::function<void(bool all)> refresh;
    std::function<void(EAppSettingAcceptState)> accept_changed;
    std::function<void(bool in_select, bool in_edit)> visibility_changed;
    std::function<void(const std::string&)> description_changed;
};

IAppSettingGuiAdapterPtr new_setting_gui_adapter(const IAppSettingPtr& aSetting);
// The hooks go in as one struct and the adapter interface has no getter for them, so a widget
// layer that wants to change one later keeps its own copy. A hook should not capture a shared_ptr
// to the setting: the setting owns the adapter, and the cycle would keep both alive after the
// store is dropped.
void set_gui_adapter_hooks(const IAppSettingGuiAdapterPtr& adapter, TGuiAdapterHooks hooks);

// ---------------------------------------------------------------------------
// Choices

class IOptionChoice {
public:
    virtual ~IOptionChoice() = default;
    virtual std::string choice_name() = 0;
    virtual void Setchoice_name(const std::string& v) = 0;
    // Because of the fallback, a choice named "en" without a caption reads as "en", and a caller
    // cannot tell from the result whether a caption was set.
    virtual std::string choice_caption() = 0;  // the name when empty
    virtual void Setchoice_caption(const std::string& v) = 0;
    virtual std::string choice_help() = 0;
    virtual void Setchoice_help(const std::string& v) = 0;
    virtual int32_t choice_order() = 0;
    virtual void Setchoice_order(int32_t v) = 0;
    // Typed reads raise EAppSettingsException "Value incompatible with the
    // requested output type" where the value's kind does not convert.
    virtual std::string value_string() = 0;
    virtual void Setvalue_string(const std::string& v) = 0;
    virtual std::vector<uint8_t> value_binary() = 0;
    virtual void Setvalue_binary(const std::vector<uint8_t>& v) = 0;
    virtual bool value_boolean() = 0;
    virtual void Setvalue_boolean(bool v) = 0;
    virtual int64_t value_int64() = 0;
    virtual void Setvalue_int64(int64_t v) = 0;
    // Kept apart from value_int64 because neither range holds the other: 9223372036854775808 fits
    // only here and -1 only there.
    virtual uint64_t value_uint64() = 0;
    virtual void Setvalue_uint64(uint64_t v) = 0;
    virtual double value_double() = 0;
    virtual void Setvalue_double(double v) = 0;
    // A date is a plain double, the same C++ type as value_double, so the compiler cannot tell the
    // two apart; the method chosen is what says that a date is meant.
    virtual double value_datetime() = 0;
    virtual void Setvalue_datetime(double v) = 0;
    virtual std::string choice_locale() = 0;
    virtual void Setchoice_locale(const std::string& v) = 0;
    // There is no setter beside this one, unlike the name and the caption; find_choice_by_id and
    // choice_id_index search by it.
    virtual std::string choice_id() = 0;
    virtual TValue value() = 0;
    virtual void Setvalue(const TValue& v) = 0;
    virtual bool choice_inuse() = 0;
    virtual void Setchoice_inuse(bool v) = 0;
    virtual bool available() = 0;
    virtual void Setavailable(bool v) = 0;
    // The shared_ptr<void> keeps the attached object alive and destroys it correctly, but its type
    // is lost. The reader has to cast back to exactly the type that was stored, and nothing checks
    // it.
    virtual std::shared_ptr<void> tag_interface() = 0;
    virtual void Settag_interface(std::shared_ptr<void> v) = 0;
    virtual void LoadFromJson(const json& src) = 0;
    virtual void SaveToJson(json& dst) = 0;
    virtual void set_gui_adapter(const IAppSettingGuiAdapterPtr& aAdapter) = 0;
    virtual bool have_gui_adapter(IAppSettingGuiAdapterPtr& aAdapter) = 0;
    virtual void tvalue_set(TValue& aValue) = 0;
    // The process-wide catalogue's locale of choice_locale; false (and no
    // locale) when the choice has no locale or the catalogue knows none of
    // that code.
    virtual bool have_locale(std::shared_ptr<base::ILocale>& loc) = 0;
};

// Adds the one-step filling to the plain choice. The creator uses init_value and then passes the
// object on as an IOptionChoicePtr, where that method is no longer in reach.
class IOptionChoiceInit : public IOptionChoice {
public:
    virtual void init_value(const std::string& name, const TValue& value, const std::string& help,
                            int32_t index) = 0;
};

std::shared_ptr<IOptionChoiceInit> new_option_choice();

using TOnChoiceNotifyEvent = std::function<void(const IOptionChoicesPtr& Sender)>;
using TChoiceComparer = std::function<int(const IOptionChoicePtr&, const IOptionChoicePtr&)>;

// Orders choices by choice_order: -1, 0 or 1.
int TDefaultChoiceComparer(const IOptionChoicePtr& l, const IOptionChoicePtr& r);

// The list has no lock of its own. Adding, sorting or clearing belongs to the time when the
// settings are declared; once other threads read the list, a change here would race with them.
class IOptionChoices {
public:
    virtual ~IOptionChoices() = default;
    virtual std::string unit_name() = 0;
    virtual void Setunit_name(const std::string& v) = 0;
    // Returns a vector of its own: adding to it or reordering it leaves the list as it was, while
    // a change to one of its elements acts on the shared choice.
    virtual std::vector<IOptionChoicePtr> list() = 0;
    virtual TChoiceComparer comparer() = 0;
    virtual void Setcomparer(TChoiceComparer v) = 0;
    virtual bool sorted() = 0;
    virtual void Setsorted(bool v) = 0;
    virtual IOptionChoicePtr choice(int32_t index) = 0;
    virtual TOnChoiceNotifyEvent on_choices_update() = 0;
    virtual void Seton_choices_update(TOnChoiceNotifyEvent v) = 0;
    virtual TOnChoiceNotifyEvent on_choices_request_refresh() = 0;
    virtual void Seton_choices_request_refresh(TOnChoiceNotifyEvent v) = 0;
    virtual void clear() = 0;
    // The comparer gives a three-way int, not a yes or no. An algorithm that expects "less than"
    // needs aComparer(l, r) < 0; passing the int straight on would read both -1 and 1 as true.
    virtual void sort(TChoiceComparer aComparer) = 0;
    virtual void LoadFromJson(const json& src) = 0;
    virtual void SaveToJson(json& dst) = 0;
    virtual bool update_choices() = 0;
    virtual bool request_refresh() = 0;
    virtual int32_t init_enum(const TypeInfo& type_info, const std::vector<std::string>& value_help) = 0;
    // Positional help texts; a null entry ends the sequence.
    virtual int32_t init_help(const std::vector<const char*>& help_strings) = 0;
    // std::string has no null, so the null-ended rule of init_help does not carry over; the sizes
    // of the two vectors are the only ends there are.
    virtual int32_t init_namevalue(const std::vector<std::string>& aValues,
                                   const std::vector<std::string>& help_strings) = 0;
    virtual int32_t add_choice(const IOptionChoicePtr& aChoice) = 0;
    virtual IOptionChoicePtr new_choice(const std::string& name, const std::string& help) = 0;
    virtual IOptionChoicePtr new_choice_with_value(const std::string& name, const TValue& value,
                                                   const std::string& help) = 0;
    virtual void reset_available() = 0;
    // Here the caller decides about letter case, so "EN" can find "en". choice_name_index has no
    // such option and is exact, so the two may disagree on the same name. In a list a, b, a it
    // gives 2 for "a", the last match.
    virtual bool find_choice_by_name(const std::string& aname, IOptionChoicePtr& aOpt, bool ignore_case) = 0;
    virtual bool find_choice_by_id(const std::string& aid, IOptionChoicePtr& aOpt) = 0;
    virtual bool find_choice_by_value(const TValue& aValue, IOptionChoicePtr& aOpt) = 0;
    // Last exact match, or -1.
    virtual int32_t choice_name_index(const std::string& aname) = 0;
    virtual int32_t choice_id_index(const std::string& aid) = 0;
    // Searches by text, while find_choice_by_value takes a typed value, so a caller holding a
    // TValue should use that one instead of converting first.
    virtual int32_t choice_value_index(const std::string& avalue) = 0;
};

IOptionChoicesPtr new_option_choices(const std::string& aName);

// Joins what limits a setting's value: a minimum, a maximum, a default and a choice list, each of
// which may be absent, so the have_ methods answer whether there is one besides handing it out.
class IOptionChoicesPreset {
public:
    virtual ~IOptionChoicesPreset() = default;
    virtual std::string unit_name() = 0;
    virtual bool have_min(IOptionChoicePtr& aOpt) = 0;
    virtual bool have_max(IOptionChoicePtr& aOpt) = 0;
    virtual bool have_def(IOptionChoicePtr& aOpt) = 0;
    virtual void clear() = 0;
    // A preset has no link to a store, unlike a setting with its parent, so loading is given one;
    // saving needs none.
    virtual void LoadFromJson(const json& src, const IAppSettingsPtr& aSettings) = 0;
    virtual void SaveToJson(json& dst) = 0;
    virtual bool preset(const IOptionChoicePtr& amin, const IOptionChoicePtr& amax,
                        const IOptionChoicePtr& adefault) = 0;
    // Set the default before build_localelist is called, since that method looks the present
    // default up in the new list and adds it when it is missing.
    virtual bool preset_default(const IOptionChoicePtr& aDefault) = 0;
    virtual bool preset_default(const TValue& aDefault, const std::string& help_string) = 0;
    virtual bool preset_limits(const TValue& aMin, const TValue& aMax,
                               const std::vector<std::string>& help_strings) = 0;
    virtual IOptionChoicesPtr build_choicelist(const std::string& aUnit_name, const std::vector<std::string>& values,
                                               const std::vector<std::string>& help_strings) = 0;
    // A new owned list named aUnit_name with one choice per locale, in the
    // given order: name and locale the language code, value its native
    // language name, caption "<code> - <native display name>", order 0. The
    // default is then looked up in it by value (and added when missing).
    virtual IOptionChoicesPtr build_localelist(const std::string& aUnit_name,
                                               const std::vector<std::shared_ptr<base::ILocale>>& aLocales) = 0;
    // aowned tells a list made for this preset, as build_localelist makes, from one that belongs
    // to another holder such as the store, which owns its choice lists and may offer one to
    // several settings.
    virtual void set_choicelist(const IOptionChoicesPtr& achoice_list, bool aowned) = 0;
    virtual bool have_choicelist(IOptionChoicesPtr& achoice_list) = 0;
};

IOptionChoicesPresetPtr new_option_choices_preset();
// The caption of a language's choice: "<code> - <native display name>".
std::string locale_choice_caption(base::ILocale& locale);

// ---------------------------------------------------------------------------
// Values

class IAppSettingValueFinder {
public:
    virtual ~IAppSettingValueFinder() = default;
    virtual bool have_value(const std::string& text) = 0;
    virtual bool find_value(const std::string& text, TValue& value) = 0;
};
using IAppSettingValueFinderPtr = std::shared_ptr<IAppSettingValueFinder>;

class IAppSettingValueReadOnly {
public:
    virtual ~IAppSettingValueReadOnly() = default;
    // The link to the setting is weak, so this is null once the setting has gone, for instance
    // when a value is kept after the store was dropped. Test it before use.
    virtual IAppSettingPtr setting() = 0;
    virtual const TypeInfo* value_datatype() = 0;
    virtual EAppValueArrayType value_arraytype() = 0;
    virtual std::vector<uint8_t> as_binary() = 0;
    virtual bool as_boolean() = 0;
    virtual double as_date() = 0;
    virtual double as_float() = 0;
    virtual int64_t as_integer() = 0;
    virtual std::string as_string() = 0;
    virtual std::vector<std::string> as_string_array() = 0;
    virtual TValue as_tvalue() = 0;
    virtual uint64_t as_unsigned() = 0;
    // The result has 64 bits, so it has room for at most 64 distinct members.
    virtual uint64_t as_bitmask() = 0;
    // Ask this before looping over elements(): a single value enumerates nothing, so the loop
    // would run zero times, not once, and the value would be missed. Read a single value with
    // as_tvalue.
    virtual bool is_array() = 0;
    virtual int32_t array_length() = 0;
    virtual bool is_default() = 0;
    virtual bool compare(const IAppSettingValueReadOnlyPtr& aValue, bool strict_compare) = 0;
    virtual bool have_finder(IAppSettingValueFinderPtr& finder) = 0;
    virtual bool array_get_value(int32_t index, TValue& value) = 0;
    virtual bool array_value_is_equal(int32_t index, const TValue& value) = 0;
    // The elements (a non-array value enumerates nothing).
    virtual std::vector<TValue> elements() = 0;
};

// The inheritance is virtual so that a class can build on a read-only implementation and add this
// interface while holding one read-only base; with plain inheritance it would hold two and
// conversions would be ambiguous. It also means that going from a read-only pointer to this type
// needs dynamic_pointer_cast, as static_pointer_cast does not compile from a virtual base.
class IAppSettingValueReadWrite : public virtual IAppSettingValueReadOnly {
public:
    virtual bool is_changed() = 0;
    virtual std::vector<uint8_t> initial_as_binary() = 0;
    virtual uint64_t initial_as_bitmask() = 0;
    virtual bool initial_as_boolean() = 0;
    virtual double initial_as_date() = 0;
    virtual double initial_as_float() = 0;
    virtual int64_t initial_as_integer() = 0;
    virtual std::string initial_as_string() = 0;
    virtual TValue initial_as_tvalue() = 0;
    virtual uint64_t initial_as_unsigned() = 0;
    // A refusal is reported in the result, so a caller that ignores it can go on believing that a
    // rejected value was taken.
    virtual EAppSettingValueSetResult set_tvalue(const TValue& aValue, bool check_and_notify) = 0;
    // The setters carry the type in their names on purpose of overload rules: in one overloaded
    // set a string literal would choose bool over std::string, and a plain int would be ambiguous
    // between the number types.
    virtual EAppSettingValueSetResult set_boolean(bool v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_integer(int64_t v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_unsigned(uint64_t v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_float(double v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_date(double v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_string(const std::string& v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_binary(const std::vector<uint8_t>& v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_choice(const IOptionChoicePtr& v, bool check_and_notify) = 0;
    virtual EAppSettingValueSetResult set_choices(const std::vector<IOptionChoicePtr>& v, bool check_and_notify) = 0;
    virtual bool load_default() = 0;
    virtual IAppSettingValueReadOnlyPtr create_current() = 0;
    virtual bool commit() = 0;
    virtual bool array_initial_get_value(int32_t index, TValue& value) = 0;
    // The value comes first and the index second, the reverse of array_set_value below; check the
    // order when changing one call into the other.
    virtual EAppSettingValueSetResult array_insert_value(const TValue& aValue, int32_t index) = 0;
    virtual EAppSettingValueSetResult array_set_value(int32_t index, const TValue& aValue) = 0;
    virtual bool array_delete_value(int32_t index) = 0;
    // The indexes come by value, so they can be sorted without touching the caller's vector. They
    // refer to the array before the call: deleting 1 and 3 from a, b, c, d one by one in rising
    // order would leave no index 3 after the first step, while going from the highest down removes
    // d and then b.
    virtual int32_t array_delete_values(std::vector<int32_t> indexes, bool sorted_indexes) = 0;
    virtual void load_initial() = 0;
};

// Constructors of values (the setting must not be null).
IAppSettingValueReadOnlyPtr value_create(const std::shared_ptr<IAppSettingInternal>& setting, const TValue& value);
IAppSettingValueReadOnlyPtr value_create_with_default(const std::shared_ptr<IAppSettingInternal>& setting);
IAppSettingValueReadOnlyPtr value_create_from_json(const std::shared_ptr<IAppSettingInternal>& setting,
                                                   const json* obj);
// Needs no setting argument, as the source value knows its own. That link is weak, so the caller
// keeps the setting alive during the call.
IAppSettingValueReadWritePtr value_clone_rw(const IAppSettingValueReadOnlyPtr& value);
IAppSettingValueReadWritePtr value_create_without_initial(const std::shared_ptr<IAppSettingInternal>& setting);

// ---------------------------------------------------------------------------
// Settings and groups

using TOnSettingValueUpdatedEvent =
    std::function<void(const IAppSettingPtr& aSetting, const TValue& aValue, bool& need_restart)>;
using TOnSettingValueTrackingEvent =
    std::function<void(const IAppSettingPtr& Sender, const IAppSettingGuiAdapterPtr& gui,
                       const IAppSettingValueReadOnlyPtr& old_value, const IAppSettingValueReadWritePtr& new_value,
                       EAppSettingAcceptState& accept)>;
using TOnSettingArrayValueTrackingEvent =
    std::function<void(const IAppSettingPtr& Sender, const IAppSettingGuiAdapterPtr& gui, int32_t index,
                       const TValue& old_value, TValue& new_value, EAppSettingValueSetResult& value_accept,
                       EAppSettingAcceptState& accept)>;
using TOnSettingValueGuiEditorEvent =
    std::function<void(const IAppSettingPtr& Sender, const IAppSettingGuiAdapterPtr& gui,
                       const IAppSettingValueReadWritePtr& edit_value, EAppSettingAcceptState& accept)>;

// new_value is writable, so a validator can correct an entry as well as refuse it through valid.
// It is called with no lock held and may therefore read the setting, whose value another thread
// may change meanwhile.
class IAppSettingValueValidator {
public:
    virtual ~IAppSettingValueValidator() = default;
    virtual void validate(const IAppSettingPtr& setting, const IAppSettingValueReadOnlyPtr& old_value,
                          const IAppSettingValueReadWritePtr& new_value, bool& valid) = 0;
};
using IAppSettingValueValidatorPtr = std::shared_ptr<IAppSettingValueValidator>;

// Two values meet here: current_value is handed out read-only, and start_edit gives a separate
// read-write type for changes, which apply_edit and end_edit then deal with. Code that only reads
// should stay with the first.
class IAppSetting {
public:
    virtual ~IAppSetting() = default;
    virtual std::string setting_name() = 0;
    virtual void Setsetting_name(const std::string& v) = 0;
    virtual std::string setting_help() = 0;
    virtual void Setsetting_help(const std::string& v) = 0;
    virtual std::vector<TCommandLineArgument> setting_args() = 0;
    // The getter returns a copy of the vector, so adding an argument means reading it, changing
    // the copy and writing it back here.
    virtual void Setsetting_args(const std::vector<TCommandLineArgument>& v) = 0;
    virtual EAppSettingExpertise settings_expertise() = 0;
    virtual void Setsettings_expertise(EAppSettingExpertise v) = 0;
    virtual EAppSettingAccess setting_access() = 0;
    virtual void Setsetting_access(EAppSettingAccess v) = 0;
    virtual EAppSettingValueFlags setting_flags() = 0;
    // Replaces the whole set. Reading the flags, changing one and writing them back are separate
    // calls with the lock released in between, so two threads doing this at once can lose one of
    // the changes.
    virtual void Setsetting_flags(EAppSettingValueFlags v) = 0;
    // To read several forms of one value, keep the returned pointer and ask it; a second call may
    // already return a later value.
    virtual IAppSettingValueReadOnlyPtr current_value() = 0;
    virtual EAppValueArrayType setting_array_type() = 0;
    virtual void Setsetting_array_type(EAppValueArrayType v) = 0;
    virtual int32_t setting_value_count_min() = 0;
    virtual void Setsetting_value_count_min(int32_t v) = 0;
    virtual int32_t setting_value_count_max() = 0;
    virtual void Setsetting_value_count_max(int32_t v) = 0;
    virtual std::string setting_group() = 0;
    virtual void Setsetting_group(const std::string& v) = 0;
    virtual const TypeInfo* setting_datatype() = 0;
    // The descriptor is passed as a plain pointer without ownership, so it has to outlive the
    // setting.
    virtual void Setsetting_datatype(const TypeInfo* v) = 0;
    // Null once the store has been dropped, as the link back to it is weak; a setting held longer
    // than its store has to expect that.
    virtual IAppSettingsPtr parent() = 0;
    virtual EAppSettingDataValidation setting_validation() = 0;
    virtual void Setsetting_validation(EAppSettingDataValidation v) = 0;
    virtual IOptionChoicesPresetPtr setting_preset() = 0;
    virtual IAppSettingValueReadWritePtr edit_value() = 0;
    virtual int32_t setting_index() = 0;
    virtual TOnSettingValueUpdatedEvent on_value_changed() = 0;
    // The handler gets the setting as an argument, so it need not capture it. Capturing a
    // shared_ptr to the setting would make the setting keep itself alive. It runs with no lock
    // held and may call back into the setting.
    virtual void Seton_value_changed(TOnSettingValueUpdatedEvent v) = 0;
    virtual TOnSettingValueTrackingEvent on_value_tracking() = 0;
    virtual void Seton_value_tracking(TOnSettingValueTrackingEvent v) = 0;
    virtual TOnSettingArrayValueTrackingEvent on_array_value_tracking() = 0;
    // Works on one element: old_value is fixed, while new_value can be replaced by the handler.
    // The outcome goes back in two parts, the result for the element and the accept state shown in
    // the editor.
    virtual void Seton_array_value_tracking(TOnSettingArrayValueTrackingEvent v) = 0;
    virtual TOnSettingValueGuiEditorEvent on_enter_value_editor() = 0;
    virtual void Seton_enter_value_editor(TOnSettingValueGuiEditorEvent v) = 0;
    virtual TOnSettingValueGuiEditorEvent on_exit_value_editor() = 0;
    virtual void Seton_exit_value_editor(TOnSettingValueGuiEditorEvent v) = 0;
    virtual IAppSettingValueValidatorPtr setting_validator() = 0;
    virtual void Setsetting_validator(IAppSettingValueValidatorPtr v) = 0;
    virtual bool need_restart() = 0;
    virtual bool is_editing_value() = 0;
    virtual void do_enter_value_editor() = 0;
    virtual void do_exit_value_editor() = 0;
    virtual bool gui_readonly() = 0;
    virtual bool have_choices(IOptionChoicesPtr& choices) = 0;
    virtual bool have_group(IAppSettingGroupPtr& group) = 0;
    virtual bool start_edit(IAppSettingValueReadWritePtr& edit) = 0;
    virtual bool apply_edit() = 0;
    virtual bool end_edit(bool cancelled) = 0;
    virtual void set_default() = 0;
    virtual bool set_argv(const TCommandLineArgument& arg_struct) = 0;
    virtual void LoadFromJson(const json& src) = 0;
    virtual void SaveToJson(json& dst, bool forced) = 0;
    virtual void set_gui_adapter(const IAppSettingGuiAdapterPtr& adapter) = 0;
    virtual bool have_gui_adapter(IAppSettingGuiAdapterPtr& adapter) = 0;
    virtual int32_t lock_changes() = 0;
    virtual int32_t unlock_changes() = 0;
    virtual bool can_commit() = 0;
    virtual bool commit(const TValue& aValue) = 0;
    virtual bool prevalidate_edit() = 0;
    virtual bool validate_edit() = 0;
    virtual bool request_choice_refresh() = 0;
    virtual void clear() = 0;
};

// The side of a setting that its values use. The value constructors above take this type, which
// gives a value the way back to raise the tracking events; holders of a plain IAppSettingPtr do
// not see these methods.
class IAppSettingInternal : public IAppSetting {
public:
    virtual void do_value_tracking() = 0;
    virtual void do_array_value_tracking(int32_t index, const TValue& old_value, TValue& new_value,
                                         EAppSettingValueSetResult& value_accept) = 0;
};

// Orders settings by setting_index, groups by group_index.
int TAppSettingComparer(const IAppSettingPtr& l, const IAppSettingPtr& r);
// Gives an int like the choice comparer, so a sort has to test the result with < 0.
int TAppSettingGroupComparer(const IAppSettingGroupPtr& l, const IAppSettingGroupPtr& r);

class IAppSettingGroup {
public:
    virtual ~IAppSettingGroup() = default;
    virtual std::string group_name() = 0;
    virtual std::string group_help() = 0;
    // Neither the name nor the index has a setter: the name is given to group_create, and the
    // index is the key by which TAppSettingGroupComparer orders groups.
    virtual int32_t group_index() = 0;
    virtual void Setgroup_help(const std::string& v) = 0;
    virtual std::vector<IAppSettingPtr> settings_list() = 0;
    virtual int32_t visible_settings_count() = 0;
    virtual int32_t list_settings(std::vector<IAppSettingPtr>& list) = 0;
    virtual bool add_setting(const IAppSettingPtr& setting) = 0;
    virtual void set_gui_adapter(const IAppSettingGuiAdapterPtr& adapter) = 0;
    virtual bool have_gui_adapter(IAppSettingGuiAdapterPtr& adapter) = 0;
};

// ---------------------------------------------------------------------------
// The store

using TsettingsBuildCallback = std::function<void(const IAppSettingsPtr& settings, int32_t& revision)>;
using TValueCallback = std::function<void(const TValue& value)>;

// The store is built on its own thread, so having a pointer to it does not mean that its settings
// exist. Readers check settings_state or use a call that waits, such as update_record.
class IAppSettings {
public:
    virtual ~IAppSettings() = default;
    virtual std::vector<IAppSettingPtr> all_settings() = 0;
    virtual std::vector<IAppSettingGroupPtr> group_list() = 0;
    virtual std::vector<IAppSettingPtr> settings_list() = 0;
    virtual EAppSettingExpertise settings_expertise() = 0;
    virtual void Setsettings_expertise(EAppSettingExpertise v) = 0;
    virtual std::vector<IAppSettingGuiAdapterPtr> gui_settings_list() = 0;
    virtual std::string search_term() = 0;
    virtual void Setsearch_term(const std::string& v) = 0;
    virtual bool need_restart() = 0;
    virtual void start_lazy_save() = 0;
    virtual bool stop_lazy_save() = 0;
    virtual void refresh_visibility() = 0;
    virtual void clear() = 0;
    // help_strings: nullptr or texts ended by a nullptr entry.
    virtual std::vector<IAppSettingPtr> add_record(const std::string& field_prefix, const TypeInfo& type_info,
                                                   const void* default_values, const char* const* help_strings) = 0;
    // Waits for the ready state; false at once when the build failed.
    virtual bool update_record(const TypeInfo& type_info, void* out_settings) = 0;
    // in_settings must point to an object of exactly the type that type_info describes. The void
    // pointer carries neither type nor size, so a mismatch compiles and reads foreign memory.
    virtual int32_t commit_record(const TypeInfo& type_info, const void* in_settings) = 0;
    virtual IAppSettingGroupPtr group_create(const std::string& name) = 0;
    virtual bool group_find(const std::string& name, IAppSettingGroupPtr& group) = 0;
    virtual IAppSettingGroupPtr group_build(const std::string& name,
                                            const std::vector<std::string>& included_settings) = 0;
    // The overloads differ in the element type alone, so a call with an empty {} is ambiguous;
    // name the vector type to make an empty group.
    virtual IAppSettingGroupPtr group_build(const std::string& name,
                                            const std::vector<IAppSettingPtr>& included_settings) = 0;
    virtual int32_t group_select(const std::string& name, std::vector<IAppSettingPtr>& list) = 0;
    virtual IAppSettingPtr setting_create(const std::string& name, const TypeInfo& data_type) = 0;
    virtual bool setting_find(const std::string& name, IAppSettingPtr& setting) = 0;
    virtual bool setting_edit(const std::string& name, IAppSettingValueReadWritePtr& edit) = 0;
    // A result equal to def does not show whether the setting exists. Where that matters, ask
    // setting_find first; the same holds for the other typed reads with a default.
    virtual std::string setting_string_value(const std::string& name, const std::string& def) = 0;
    virtual std::vector<std::string> setting_stringarray_value(const std::string& name) = 0;
    virtual bool setting_boolean_value(const std::string& name, bool def) = 0;
    virtual int64_t setting_integer_value(const std::string& name, int64_t def) = 0;
    // A float holds whole numbers exactly up to 16777216; 16777217 comes back as 16777216. Use
    // setting_double_value where such digits count.
    virtual float setting_single_value(const std::string& name, float def) = 0;
    virtual double setting_double_value(const std::string& name, double def) = 0;
    virtual bool commit_value(const std::string& name, const TValue& value) = 0;
    // The callback receives the value by reference, so it should copy what it needs beyond the
    // call. The result is the way to learn whether there was a value to pull.
    virtual bool pull_value(const std::string& name, const TValueCallback& callback) = 0;
    virtual IOptionChoicesPtr choices_create(const std::string& name) = 0;
    virtual bool choices_find(const std::string& name, IOptionChoicesPtr& list) = 0;
    virtual bool choices_find(const TypeInfo& type_info, IOptionChoicesPtr& list) = 0;
    // The callback declares the settings on the build thread, so whatever it captures by reference
    // must live until the build is over. It must not call update_record: that waits for the ready
    // state, which cannot come while the callback is still running. It receives the store as an
    // argument and so need not capture it.
    virtual void build_settings(const std::string& settings_filepath, TsettingsBuildCallback callback) = 0;
    virtual bool editing_start() = 0;
    virtual bool editing_apply() = 0;
    // The flag says that the edit was cancelled, so true is the discarding case; the same sense as
    // cancelled in IAppSetting::end_edit.
    virtual bool editing_end(bool was_cancelled) = 0;
    virtual bool editing_set_defaults() = 0;
    // A snapshot: the state can move on before the caller acts on it. A loop that waits for
    // ss_ready also has to stop at ss_error, or it would not end after a failed build.
    virtual EAppSettingsState settings_state() = 0;
};

// set_changed is kept out of IAppSettings so that ordinary users of the store do not see it.
class IAppSettingsInternal : public IAppSettings {
public:
    virtual void set_changed() = 0;
};

// What a load of the settings file found (for the log and for tests).
struct TSettingsLoadReport {
    // Read together with loaded: both false is a start without a settings file, and found but not
    // loaded is a file that could not be used, with kept_as telling where it went if it was moved
    // aside.
    bool file_found = false;
    bool loaded = false;
    std::string kept_as;  // where an unreadable file was moved aside
    std::string error;
};

// The store class, public for the program's start-up and for tests (test
// seams: the lazy-save interval and the save routine).
class TAppSettings;
// Makes a store separate from the process-wide one of get_app_settings. TAppSettings is only
// declared here, so a caller needs its full definition to use the result or to convert it to
// IAppSettingsPtr.
std::shared_ptr<TAppSettings> new_app_settings();

// The process-wide store, created on the first call.
IAppSettingsPtr get_app_settings();
// Drops the process-wide store (stops its threads).
void release_app_settings();

}  // namespace orvid::settings
