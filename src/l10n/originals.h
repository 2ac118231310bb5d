// src/l10n/originals.h
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "l10n/l10n_interfaces.h"

// Originals: the English texts the program may show translated, the places
// that show them, and the store that indexes them by id and by text.
//
// Component paths (component_path, live_object.h): at run time a path starts
// with the form's name and stops below the application object
// ("MainForm.Panel1.Button1"); at design time a form stops below a parent
// named "FormBoundary" and a frame below one named "ControlForm". An unnamed
// object shows as "@" and its class name.
namespace orvid::l10n {

// One place where an original appears, optionally bound to the live object
// that shows it (not owned).
class TOriginalReference : public IOriginalReferenceInternal {
public:
    TOriginalReference() = default;
    static std::shared_ptr<TOriginalReference> CreateFromComponent(TLiveObject* aComp, const std::string& aunit_name,
                                                                   const std::string& acomp_path,
                                                                   const std::string& aprop_name, int64_t aRevision,
                                                                   bool in_stylebook);
    static std::shared_ptr<TOriginalReference> CreateFromSourceCode(const std::string& unit_name, int32_t line,
                                                                    int32_t col, int64_t aRevision);

    std::string Getcomp_path() const override { return Fcomp_path; }
    std::string Getunit_name() const override { return Funit_name; }
    std::vector<std::string> Getinfos() const override { return Finfos; }
    TLiveObject* Getinstance() const override { return Finstance; }
    std::string Getprop_name() const override { return Fprop_name; }
    std::string comp_name() const override;
    std::string Getkey() const override;
    TSizeF Getsize() const override { return Fsize; }
    ESourceReference Getsource() const override { return Fsource; }
    std::string Getsoft_id() const override { return Fsoft_id; }
    int64_t Getrevision() const override { return Frevision; }
    void Setcomp_path(const std::string& v) override { Fcomp_path = v; }
    void Setunit_name(const std::string& v) override { Funit_name = v; }
    void Setinfos(const std::vector<std::string>& v) override { Finfos = v; }
    void Setinstance(TLiveObject* v) override { Finstance = v; }
    void Setprop_name(const std::string& v) override { Fprop_name = v; }
    void Setsize(TSizeF v) override { Fsize = v; }
    void Setsource(ESourceReference v) override { Fsource = v; }
    void Setsoft_id(const std::string& v) override { Fsoft_id = v; }
    bool position_in_source(int32_t& line, int32_t& column) const override;

    bool Same(const IOriginalReferenceInternalPtr& value) const override;
    IOriginalReferenceInternalPtr clone() const override;
    void Setkey(const std::string& v) override { Fkey = v; }
    void Setrevision(int64_t v) override { Frevision = v; }
    json build_json(bool all_infos) const override;
    bool load_json(const json* src) override;

    // Appends one info (the comments that came with a source text).
    void add_info(const std::string& info) { Finfos.push_back(info); }

private:
    ESourceReference Fsource = lss_unspecified;
    std::string Fkey;
    std::string Funit_name;
    std::string Fcomp_path;
    std::string Fprop_name;
    TLiveObject* Finstance = nullptr;
    TSizeF Fsize;
    std::vector<std::string> Finfos;
    int64_t Frevision = 0;
    std::string Fsoft_id;
    int32_t FLine = 0;
    int32_t FColumn = 0;
};

// One original text with its id, flags, revision, lines, references and the
// translated entry attached to it. Its own fields are guarded by its lock, so
// look-ups from any thread may read it while a worker attaches entries.
class TOriginalItem : public IOriginalItemInternal, public std::enable_shared_from_this<TOriginalItem> {
public:
    TOriginalItem() = default;
    ~TOriginalItem() override = default;
    // Raises ELocalisationError "Corrupt original file" for a nil object.
    static std::shared_ptr<TOriginalItem> CreateFromJSON(const json* JS);
    static std::shared_ptr<TOriginalItem> CreateFromValue(const TOriginalValue& aValue, ETranslationFlags aFlags,
                                                          int64_t aRevision);
    // Raises ELocalisationError for an unknown flag word of an "flags" comment.
    static std::shared_ptr<TOriginalItem> CreateFromCapture(const TCapturedEntity& capture,
                                                            std::span<const TCapturedEntity> comments,
                                                            const std::string& filename, int64_t aRevision);
    // Def plus the flags the text's content calls for.
    static ETranslationFlags AnalyseFlags(const std::string& S, ETranslationFlags Def);

    std::string Getid() override;
    bool custom_id() const override;
    std::vector<IOriginalReferencePtr> references() const override;
    ETranslationFlags Getflags() const override;
    int64_t Getrevision() const override;
    std::string Getas_string() const override;
    std::vector<std::string> Getas_array() const override;
    bool is_array() const override;
    ITranslatedItemPtr translation() override;
    int32_t reference_count() const override;
    ESourceRefs source_refs() const override;
    int32_t string_count() const override;
    void Setid(const std::string& v) override;
    void Setflags(ETranslationFlags v) override;
    void Setrevision(int64_t v) override;
    void Setas_string(const std::string& v) override;
    void Setas_array(const std::vector<std::string>& v) override;
    bool have_translation() override;
    void set_gui(std::shared_ptr<IGuiLink> link) override;
    bool have_gui(std::string_view class_name, void*& obj) const override;

    std::vector<IOriginalReferenceInternalPtr> refs() const override;
    bool find_reference(TLiveObject* instance, const std::string& prop_name,
                        IOriginalReferenceInternalPtr& ref) const override;
    bool reconnect_instance(TLiveObject* instance, const std::string& comp_path,
                            std::vector<std::string>& prop_names) override;
    bool attach_instance(TLiveObject* instance, const std::string& comp_path, const std::string& prop_name) override;
    void clear_instances() override;
    bool remove_instance(TLiveObject* instance) override;
    bool add_reference(const IOriginalReferenceInternalPtr& ref, bool replace_same) override;
    void remove_references(ESourceRefs sources) override;
    bool remove_reference(const IOriginalReferencePtr& ref) override;
    bool set_value(const TOriginalValue& value) override;
    bool AddReferenceFromCapture(const TCapturedEntity& capture, std::span<const TCapturedEntity> comments,
                                 const std::string& filename, int64_t aRevision) override;
    json build_json(bool all_infos) override;
    bool load_json(const json* src) override;
    bool referenced_since(int64_t revision) const override;
    void attach_translation(const ITranslatedItemInternalPtr& tx) override;
    void detach_translation(const ITranslatedItemInternalPtr& tx) override;
    ITranslatedItemInternalPtr ensure_translation(const ITranslationInternalPtr& parent) override;
    void apply_translation(TTranslationStats& stats) override;
    bool tx_avail(ITranslatedItemInternalPtr& tx) const override;

    // The MD5 of the lines' UTF-8 bytes, fed without separators, as 32
    // lower-case hexadecimal digits.
    std::string string_hash() const;

private:
    std::string joined_locked() const;

    mutable std::shared_mutex Flock;
    std::string Fid;
    std::vector<IOriginalReferenceInternalPtr> Frefs;
    ETranslationFlags FFlags;
    int64_t Frevision = 0;
    std::vector<std::string> FTextArray;
    TOriginalValue FValue;
    ITranslatedItemInternalPtr FTranslation;
    std::shared_ptr<IGuiLink> Fgui_ref;
};

// The originals store. Creation: new_naked_original_provider.
class TNakedOriginalProvider : public INakedOriginalProvider {
public:
    // aControlLocaliser (may be nullptr) is not owned: its owner calls
    // clear_control_localiser before it goes away.
    explicit TNakedOriginalProvider(IComponentLocaliser* aControlLocaliser);
    ~TNakedOriginalProvider() override;

    std::string build_originals_qpath() override;
    bool save_originals(const std::string& fqpath) override;
    bool localise_control(TLiveObject* control) override;
    void start_apply_translation(const ITranslationPtr& aTx) override;
    void crawl_comps(TLiveObject* aComp, bool reconnect_only, const std::string& aFilePath) override;
    void crawl_styles(const std::string& path_prefix, TLiveObject* aStyle, bool reconnect_only,
                      const std::string& aFilePath) override;
    void begin_crawl(const std::shared_ptr<IComponentCrawlNotifClient>& aClient) override;
    void end_crawl() override;

    int32_t count() override;
    int32_t reference_count() override;
    std::string Getlookup_folder() override;
    void Setlookup_folder(const std::string& v) override;
    int32_t load_originals_json(const json* jo) override;
    int32_t save_originals_json(json* jo) override;
    IOriginalItemInternalPtr add_source_original(const TCapturedEntity& Captured,
                                                 std::span<const TCapturedEntity> Comments,
                                                 const std::string& aFilePath, int64_t aRevision) override;
    bool TryAdd(const IOriginalItemInternalPtr& item) override;
    bool TryRemoveReference(const IOriginalReferencePtr& aRef) override;
    void clear() override;
    void clear_instances() override;
    void clear_control_localiser() override;
    int32_t count_orphan(bool and_clear) override;
    bool ByID(const std::string& id, IOriginalItemInternalPtr& item) override;
    bool ByString(const std::string& text, IOriginalItemInternalPtr& item) override;
    bool ByArray(const std::vector<std::string>& text_array, IOriginalItemInternalPtr& item) override;
    std::vector<IOriginalItemInternalPtr> original_items() override;
    std::vector<ITranslatedItemInternalPtr> translations(bool avail_only) override;
    void SetCapacity(int32_t n) override;
    void DoBeforeApply(const ITranslationInternalPtr& new_translation) override;
    void DoAfterApply(const ITranslationInternalPtr& new_translation) override;
    void RegisterChangeNotification(const std::shared_ptr<ITranslationChangeNotificationClient>& notif) override;
    void UnregisterChangeNotification(const std::shared_ptr<ITranslationChangeNotificationClient>& notif) override;
    ITranslationInternalPtr active_translation() override;

private:
    IComponentLocaliser* localiser();
    std::vector<std::shared_ptr<ITranslationChangeNotificationClient>> clients();

    std::shared_mutex Flock;
    std::vector<IOriginalItemInternalPtr> FAll;
    int32_t Fstrings_count = 0;
    std::unordered_map<std::string, IOriginalItemInternalPtr> FByID;
    std::unordered_map<std::string, IOriginalItemInternalPtr> FByText;
    ITranslationInternalPtr Factive_translation;
    std::string FLookup_folder;
    std::vector<std::shared_ptr<ITranslationChangeNotificationClient>> FOnChange;
    IComponentLocaliser* FComponentLocaliser = nullptr;
};

INakedOriginalProviderPtr new_naked_original_provider(IComponentLocaliser* aControlLocaliser = nullptr);

// Makes a new translated entry of parent on original (attached by the caller);
// defined with the entries.
ITranslatedItemInternalPtr new_localised_item(const ITranslationInternalPtr& parent,
                                              const IOriginalItemInternalPtr& original);

}  // namespace orvid::l10n
