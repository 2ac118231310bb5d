// src/l10n/l10n_interfaces.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/locale.h"
#include "base/tvalue.h"
#include "base/var_rec.h"
#include "l10n/l10n_types.h"
#include "l10n/live_object.h"

// The interfaces of the translation system: originals (English texts and the
// places that show them), translated entries hanging on them, translations,
// and the originals store with the component localiser it hands work to.
//
// Ownership: the store owns its originals; an original owns its references
// and its attached entry; an entry keeps its original and its translation
// alive; a translation holds its store only weakly. An attached entry and its
// original keep each other alive until the entry is detached (the store's
// clear and destruction, a translation's Init, clear and clear_data, the
// entry's clear), which callers rely on to release them.
namespace orvid::l10n {

using json = nlohmann::ordered_json;
using base::ILocalePtr;

class IOriginalReference;
class IOriginalReferenceInternal;
class IOriginalItem;
class IOriginalItemInternal;
class ITranslatedItem;
class ITranslatedItemInternal;
class ITranslation;
class ITranslationInternal;
class INakedOriginalProvider;

using IOriginalReferencePtr = std::shared_ptr<IOriginalReference>;
using IOriginalReferenceInternalPtr = std::shared_ptr<IOriginalReferenceInternal>;
using IOriginalItemPtr = std::shared_ptr<IOriginalItem>;
using IOriginalItemInternalPtr = std::shared_ptr<IOriginalItemInternal>;
using ITranslatedItemPtr = std::shared_ptr<ITranslatedItem>;
using ITranslatedItemInternalPtr = std::shared_ptr<ITranslatedItemInternal>;
using ITranslationPtr = std::shared_ptr<ITranslation>;
using ITranslationInternalPtr = std::shared_ptr<ITranslationInternal>;
using INakedOriginalProviderPtr = std::shared_ptr<INakedOriginalProvider>;

// Container size of a component when it was captured.
struct TSizeF {
    float cx = 0;
    float cy = 0;
    friend bool operator==(const TSizeF&, const TSizeF&) = default;
};

// A font as a property value: the three lines an original keeps of it.
struct TFontValue {
    std::string family;
    double size = 0;
    std::vector<std::string> style;  // names of the style set's members
};

// The property value an original is made from: a typed value of the value
// model, a font, or the lines of a string list.
struct TOriginalValue {
    enum class Kind : uint8_t { none, value, font, strings };
    Kind kind = Kind::none;
    base::TValue value;
    TFontValue font;
    std::vector<std::string> strings;

    static TOriginalValue from(base::TValue v) {
        TOriginalValue r;
        r.kind = Kind::value;
        r.value = std::move(v);
        return r;
    }
    static TOriginalValue from_font(TFontValue f) {
        TOriginalValue r;
        r.kind = Kind::font;
        r.font = std::move(f);
        return r;
    }
    static TOriginalValue from_strings(std::vector<std::string> s) {
        TOriginalValue r;
        r.kind = Kind::strings;
        r.strings = std::move(s);
        return r;
    }
};

// A text or comment found in program source.
struct TCapturedEntity {
    std::string content;
    int32_t start_pos = 0;
    int32_t next_pos = 0;
    uint32_t line = 0;
    uint32_t col = 0;

    // Splits at the first "=" or ":" outside double quotes; key and value
    // trimmed and unquoted. False without a separator.
    bool is_key_value(std::pair<std::string, std::string>& kv) const;
    // The id an original made from this capture gets without an "id" comment.
    std::string content_MD5() const;
};

// One place where an original appears. Used on the GUI thread (or by one
// worker thread that builds a store), not locked.
class IOriginalReference {
public:
    virtual ~IOriginalReference() = default;
    virtual std::string Getcomp_path() const = 0;
    virtual std::string Getunit_name() const = 0;
    virtual std::vector<std::string> Getinfos() const = 0;
    virtual TLiveObject* Getinstance() const = 0;
    virtual std::string Getprop_name() const = 0;
    // The last piece of the component path split at ".".
    virtual std::string comp_name() const = 0;
    // The explicit key, or the key derived from the source kind.
    virtual std::string Getkey() const = 0;
    virtual TSizeF Getsize() const = 0;
    virtual ESourceReference Getsource() const = 0;
    virtual std::string Getsoft_id() const = 0;
    virtual int64_t Getrevision() const = 0;
    virtual void Setcomp_path(const std::string& v) = 0;
    virtual void Setunit_name(const std::string& v) = 0;
    virtual void Setinfos(const std::vector<std::string>& v) = 0;
    virtual void Setinstance(TLiveObject* v) = 0;
    virtual void Setprop_name(const std::string& v) = 0;
    virtual void Setsize(TSizeF v) = 0;
    virtual void Setsource(ESourceReference v) = 0;
    virtual void Setsoft_id(const std::string& v) = 0;
    // The source position; true only for lss_code.
    virtual bool position_in_source(int32_t& line, int32_t& column) const = 0;
};

class IOriginalReferenceInternal : public IOriginalReference {
public:
    // value's source decides: a component reference is the same when path,
    // property and bound object are; any other when unit, path and property are.
    virtual bool Same(const IOriginalReferenceInternalPtr& value) const = 0;
    // A copy without instance, soft id and source position.
    virtual IOriginalReferenceInternalPtr clone() const = 0;
    virtual void Setkey(const std::string& v) = 0;
    virtual void Setrevision(int64_t v) = 0;
    virtual json build_json(bool all_infos) const = 0;
    // True when "qname" was not empty; the reference is left unbound.
    virtual bool load_json(const json* src) = 0;
};

// One original text.
class IOriginalItem {
public:
    virtual ~IOriginalItem() = default;
    // The explicit id, or the hash of the lines (stored on first read).
    virtual std::string Getid() = 0;
    virtual bool custom_id() const = 0;
    virtual std::vector<IOriginalReferencePtr> references() const = 0;
    virtual ETranslationFlags Getflags() const = 0;
    virtual int64_t Getrevision() const = 0;
    // The lines joined by "\n".
    virtual std::string Getas_string() const = 0;
    virtual std::vector<std::string> Getas_array() const = 0;
    virtual bool is_array() const = 0;
    // The attached entry, or a temporary one (not attached) on this original.
    virtual ITranslatedItemPtr translation() = 0;
    virtual int32_t reference_count() const = 0;
    virtual ESourceRefs source_refs() const = 0;
    // 1, or the number of lines of a string-list original.
    virtual int32_t string_count() const = 0;
    virtual void Setid(const std::string& v) = 0;
    virtual void Setflags(ETranslationFlags v) = 0;
    virtual void Setrevision(int64_t v) = 0;
    virtual void Setas_string(const std::string& v) = 0;
    virtual void Setas_array(const std::vector<std::string>& v) = 0;
    // An entry is attached and available.
    virtual bool have_translation() = 0;
    // Links the row of an editor that shows this original (nullptr: none).
    virtual void set_gui(std::shared_ptr<IGuiLink> link) = 0;
    virtual bool have_gui(std::string_view class_name, void*& obj) const = 0;
};

class IOriginalItemInternal : public IOriginalItem {
public:
    virtual std::vector<IOriginalReferenceInternalPtr> refs() const = 0;
    virtual bool find_reference(TLiveObject* instance, const std::string& prop_name,
                                IOriginalReferenceInternalPtr& ref) const = 0;
    virtual bool reconnect_instance(TLiveObject* instance, const std::string& comp_path,
                                    std::vector<std::string>& prop_names) = 0;
    virtual bool attach_instance(TLiveObject* instance, const std::string& comp_path,
                                 const std::string& prop_name) = 0;
    virtual void clear_instances() = 0;
    virtual bool remove_instance(TLiveObject* instance) = 0;
    virtual bool add_reference(const IOriginalReferenceInternalPtr& ref, bool replace_same) = 0;
    virtual void remove_references(ESourceRefs sources) = 0;
    virtual bool remove_reference(const IOriginalReferencePtr& ref) = 0;
    virtual bool set_value(const TOriginalValue& value) = 0;
    virtual bool AddReferenceFromCapture(const TCapturedEntity& capture, std::span<const TCapturedEntity> comments,
                                         const std::string& filename, int64_t aRevision) = 0;
    virtual json build_json(bool all_infos) = 0;
    virtual bool load_json(const json* src) = 0;
    virtual bool referenced_since(int64_t revision) const = 0;
    virtual void attach_translation(const ITranslatedItemInternalPtr& tx) = 0;
    virtual void detach_translation(const ITranslatedItemInternalPtr& tx) = 0;
    virtual ITranslatedItemInternalPtr ensure_translation(const ITranslationInternalPtr& parent) = 0;
    virtual void apply_translation(TTranslationStats& stats) = 0;
    virtual bool tx_avail(ITranslatedItemInternalPtr& tx) const = 0;
};

// One translated entry: the translated lines of one original.
class ITranslatedItem {
public:
    virtual ~ITranslatedItem() = default;
    virtual bool localised() = 0;
    virtual std::string id() = 0;
    virtual ILocalePtr locale() = 0;
    virtual ITranslationPtr translation() = 0;
    virtual IOriginalItemPtr original() = 0;
    virtual int64_t Getrevision() = 0;
    virtual std::string Getas_string() = 0;
    virtual std::vector<std::string> Getas_array() = 0;
    virtual ETranslationAvailability avail() = 0;
    virtual int32_t Getquality() = 0;
    virtual void Setquality(int32_t v) = 0;
    virtual void Setrevision(int64_t v) = 0;
    virtual void Setas_string(const std::string& v) = 0;
    virtual void Setas_array(const std::vector<std::string>& v) = 0;
    // The translated text formatted with params; a format error is raised.
    virtual std::string format_text(std::span<const base::TVarRec> params) = 0;
    virtual void apply_translation(TTranslationStats& stat) = 0;
    virtual bool apply_translation_to_instance(TLiveObject* obj, const std::string& prop_name) = 0;
};

class ITranslatedItemInternal : public ITranslatedItem {
public:
    virtual json build_json(bool all_infos) = 0;
    virtual int32_t load_json(const json* src) = 0;
    // Drops the parent, detaches from the original and forgets it.
    virtual void clear() = 0;
    // Told by an original when it starts (true) or stops (false) holding
    // this entry. While its own original holds it, the entry refers to it
    // weakly, so the two never keep each other alive once the store lets the
    // original go.
    virtual void held_by_original(const IOriginalItemInternal* org, bool held) {
        (void)org;
        (void)held;
    }
};

// A translation database that can fill untranslated entries.
class ILocaliserDBInterface {
public:
    virtual ~ILocaliserDBInterface() = default;
    virtual bool lookup_translation(const std::string& text, const ILocalePtr& locale, ETranslationFlags flags,
                                    std::string& translated, int32_t& info) = 0;
};
using TTranslationUpdatedCB = std::function<void(const ITranslatedItemPtr& entry, bool success)>;

// One language's translation.
class ITranslation {
public:
    virtual ~ITranslation() = default;
    virtual double Gettranslation_date() = 0;
    // A copy of the free informations (key, value).
    virtual std::vector<std::pair<std::string, std::string>> Getinformations() = 0;
    virtual void Setinformation(const std::string& key, const std::string& value) = 0;
    virtual bool Getvalid() = 0;
    virtual int64_t Getrevision() = 0;
    virtual ILocalePtr Getlocale() = 0;
    virtual std::string Getline_break() = 0;
    virtual std::string Getsoft_name() = 0;
    virtual TTranslationStats Getstats() = 0;
    virtual void Setline_break(const std::string& v) = 0;
    virtual void Setchannel(const std::string& v) = 0;
    virtual std::string Getchannel() = 0;
    virtual bool Getis_public() = 0;
    virtual std::string getdata_string(base::EInternationalData index) = 0;
    virtual ETranslationSource Getsource() = 0;
    virtual bool FindOriginal(const std::string& originaltext_or_id, IOriginalItemPtr& org) = 0;
    virtual std::string SaveToDirectory() = 0;
    virtual std::string TargetDirectory() = 0;
    virtual int32_t UpdateFromDB(const std::shared_ptr<ILocaliserDBInterface>& DB, const TTranslationUpdatedCB& cb) = 0;
    virtual bool LoadFromFile(const std::string& path, int64_t new_revision) = 0;
    virtual bool load_data(bool force_reload) = 0;
    virtual void Apply() = 0;
    virtual void Start_Apply() = 0;
    virtual void clear_data() = 0;
    virtual bool CheckPublicTranslationPresenceInLocal() = 0;
};

class ITranslationInternal : public ITranslation {
public:
    virtual void Setstats(const TTranslationStats& v) = 0;
    virtual std::string Getdata_file_path() = 0;
    virtual std::string Getmeta_file_path() = 0;
    virtual bool FindOriginalByID(const std::string& id, IOriginalItemInternalPtr& org) = 0;
    virtual bool FindOriginalByText(const std::string& text, IOriginalItemInternalPtr& org) = 0;
    virtual void Init(const ILocalePtr& loc, const std::string& aSoftName) = 0;
    virtual ETranslationState load_file(const std::string& file_name) = 0;
    virtual ETranslationState load_json(const json* src) = 0;
    virtual bool load_online(const ILocalePtr& loc, const std::string& aSoftName, const std::string& aChannel) = 0;
    virtual json build_meta() = 0;
    virtual json build_data(bool embed_meta, bool embed_originals) = 0;
    virtual void SaveMetaFile(const std::string& directory) = 0;
    virtual void SaveDataFile(const std::string& directory, bool embed_meta) = 0;
    virtual void SetOriginalsProvider(const INakedOriginalProviderPtr& provider) = 0;
};

// Told by the engine component about the components it crawls.
class IComponentCrawlNotifClient {
public:
    virtual ~IComponentCrawlNotifClient() = default;
    virtual void component_crawled(TLiveObject* component, const std::vector<IOriginalItemPtr>& originals) = 0;
};

// The component work of the translation engine, which the store forwards.
class IComponentLocaliser {
public:
    virtual ~IComponentLocaliser() = default;
    virtual std::string build_originals_qpath() = 0;
    virtual bool save_originals(const std::string& fqpath) = 0;
    virtual bool localise_control(TLiveObject* control) = 0;
    virtual void start_apply_translation(const ITranslationPtr& aTx) = 0;
    virtual void crawl_comps(TLiveObject* aComp, bool reconnect_only, const std::string& aFilePath) = 0;
    virtual void crawl_styles(const std::string& path_prefix, TLiveObject* aStyle, bool reconnect_only,
                              const std::string& aFilePath) = 0;
    virtual void begin_crawl(const std::shared_ptr<IComponentCrawlNotifClient>& aClient) = 0;
    virtual void end_crawl() = 0;
};

// Told before and after a translation is applied.
class ITranslationChangeNotificationClient {
public:
    virtual ~ITranslationChangeNotificationClient() = default;
    virtual void translation_before_apply(const ITranslationPtr& old_tx, const ITranslationPtr& new_tx) = 0;
    virtual void translation_after_apply(const ITranslationPtr& tx, bool is_changed) = 0;
};

// The originals store. Thread-safe: its list and dictionaries are guarded by
// its own lock, and clients and the component localiser are called without it.
class INakedOriginalProvider : public IComponentLocaliser {
public:
    // Sum of the originals' string_count (lines, not originals).
    virtual int32_t count() = 0;
    virtual int32_t reference_count() = 0;
    virtual std::string Getlookup_folder() = 0;
    virtual void Setlookup_folder(const std::string& v) = 0;
    virtual int32_t load_originals_json(const json* jo) = 0;
    virtual int32_t save_originals_json(json* jo) = 0;
    virtual IOriginalItemInternalPtr add_source_original(const TCapturedEntity& Captured,
                                                         std::span<const TCapturedEntity> Comments,
                                                         const std::string& aFilePath, int64_t aRevision) = 0;
    virtual bool TryAdd(const IOriginalItemInternalPtr& item) = 0;
    virtual bool TryRemoveReference(const IOriginalReferencePtr& aRef) = 0;
    virtual void clear() = 0;
    virtual void clear_instances() = 0;
    virtual void clear_control_localiser() = 0;
    virtual int32_t count_orphan(bool and_clear) = 0;
    virtual bool ByID(const std::string& id, IOriginalItemInternalPtr& item) = 0;
    virtual bool ByString(const std::string& text, IOriginalItemInternalPtr& item) = 0;
    virtual bool ByArray(const std::vector<std::string>& text_array, IOriginalItemInternalPtr& item) = 0;
    virtual std::vector<IOriginalItemInternalPtr> original_items() = 0;
    virtual std::vector<ITranslatedItemInternalPtr> translations(bool avail_only) = 0;
    virtual void SetCapacity(int32_t n) = 0;
    virtual void DoBeforeApply(const ITranslationInternalPtr& new_translation) = 0;
    virtual void DoAfterApply(const ITranslationInternalPtr& new_translation) = 0;
    virtual void RegisterChangeNotification(const std::shared_ptr<ITranslationChangeNotificationClient>& notif) = 0;
    virtual void UnregisterChangeNotification(const std::shared_ptr<ITranslationChangeNotificationClient>& notif) = 0;
    // The translation applied last (empty before the first).
    virtual ITranslationInternalPtr active_translation() = 0;
};

}  // namespace orvid::l10n
