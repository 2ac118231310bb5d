// src/l10n/translation.h
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core_interfaces.h"
#include "l10n/l10n_interfaces.h"

// A translation: one language's translated texts for one program. Its
// entries (TlocalisedItem) hang on the originals of the originals store, one
// per original, so the store carries the entries of the translation last
// initialised or loaded on it. Once applied, the translation is the
// process-wide translator that base::translate and translate_fmt use.
//
// Threads: a translation and its entries guard their fields with their own
// locks; translate and translate_fmt may run on any thread while a worker
// loads another translation onto the same store. Apply runs on the GUI
// thread, as do the writes into live objects.
namespace orvid::l10n {

class TTranslation;
class TlocalisedItem;

// The meta and data files of translations, the entry objects inside them and
// the translator preview request. The files module installs its
// implementation with set_translation_file_format; the operations of
// TTranslation and TlocalisedItem that read or write files go through it, and
// raise ELocalisationError "Translation files are not available" while none
// is installed.
class ITranslationFileFormat {
public:
    virtual ~ITranslationFileFormat() = default;
    virtual ETranslationState load_file(TTranslation& tx, const std::string& file_name) = 0;
    virtual ETranslationState load_json(TTranslation& tx, const json* src) = 0;
    virtual bool load_online(TTranslation& tx, const ILocalePtr& loc, const std::string& aSoftName,
                             const std::string& aChannel) = 0;
    virtual json build_meta(TTranslation& tx) = 0;
    virtual json build_data(TTranslation& tx, bool embed_meta, bool embed_originals) = 0;
    virtual void save_meta_file(TTranslation& tx, const std::string& directory) = 0;
    virtual void save_data_file(TTranslation& tx, const std::string& directory, bool embed_meta) = 0;
    virtual json item_build_json(TlocalisedItem& item, bool all_infos) = 0;
    virtual int32_t item_load_json(TlocalisedItem& item, const json* src) = 0;
};
void set_translation_file_format(std::shared_ptr<ITranslationFileFormat> format);
std::shared_ptr<ITranslationFileFormat> get_translation_file_format();
// The installed format; raises ELocalisationError when none is installed.
std::shared_ptr<ITranslationFileFormat> required_file_format();

// One translated entry.
class TlocalisedItem : public ITranslatedItemInternal, public std::enable_shared_from_this<TlocalisedItem> {
public:
    TlocalisedItem(ITranslationInternalPtr aParent, IOriginalItemInternalPtr aOriginal);

    bool localised() override;
    std::string id() override;
    ILocalePtr locale() override;
    ITranslationPtr translation() override;
    IOriginalItemPtr original() override;
    int64_t Getrevision() override;
    std::string Getas_string() override;
    std::vector<std::string> Getas_array() override;
    ETranslationAvailability avail() override;
    int32_t Getquality() override;
    void Setquality(int32_t v) override;
    void Setrevision(int64_t v) override;
    void Setas_string(const std::string& v) override;
    void Setas_array(const std::vector<std::string>& v) override;
    std::string format_text(std::span<const base::TVarRec> params) override;
    void apply_translation(TTranslationStats& stat) override;
    bool apply_translation_to_instance(TLiveObject* obj, const std::string& prop_name) override;
    json build_json(bool all_infos) override;
    int32_t load_json(const json* src) override;
    void clear() override;
    void held_by_original(const IOriginalItemInternal* org, bool held) override;

    // The digest matches the lines, or none is needed: no original, an
    // original without tf_sensitive, or no translation parser registered. A
    // registered parser without a key matches nothing.
    bool check_signature();
    // The text to show for the original: the entry's text (as Getas_string)
    // when it may be shown; otherwise false, with why, when the digest check
    // fails or a label would show an element, attribute or link target in it
    // that its original lacks (rich_text_kept). Without an original the
    // entry's text always stands.
    bool shown_text(std::string& text, std::string& why);
    // Stores the digest of the lines when one is needed.
    void update_signature();
    std::string Getsignature();
    void Setsignature(const std::string& v);
    // The value of the first "key=value" line whose key matches ignoring case.
    bool find_value(const std::string& key, std::string& value);

    // For the files module: the parent and the original.
    ITranslationInternalPtr parent();
    IOriginalItemInternalPtr original_internal();
    // The entry's original becomes org (the caller attaches the entry to it).
    void Setoriginal(const IOriginalItemInternalPtr& org);

private:
    std::string line_break();
    std::string digest_of_lines(const std::string& key);

    mutable std::shared_mutex Flock;
    ITranslationInternalPtr FParent;
    // The original, and a strong hold on it while the original does not hold
    // this entry (a temporary entry, or one whose original came embedded in a
    // file and belongs to no store).
    std::weak_ptr<IOriginalItemInternal> FOriginal;
    IOriginalItemInternalPtr FOriginalHold;
    int64_t Frevision = 0;
    std::vector<std::string> FText;
    std::string FSignature;
    int32_t Fquality = 0;
};

// One language's translation; the process-wide translator once applied.
class TTranslation : public ITranslationInternal,
                     public base::ITranslator,
                     public std::enable_shared_from_this<TTranslation> {
public:
    TTranslation(const INakedOriginalProviderPtr& aOriginalsProvider, ILocalePtr aLocale, ETranslationSource aSource);
    static std::shared_ptr<TTranslation> Create(const INakedOriginalProviderPtr& aOriginalsProvider,
                                                ILocalePtr aLocale, ETranslationSource aSource);

    // ITranslation
    double Gettranslation_date() override;
    std::vector<std::pair<std::string, std::string>> Getinformations() override;
    void Setinformation(const std::string& key, const std::string& value) override;
    bool Getvalid() override { return true; }
    int64_t Getrevision() override;
    ILocalePtr Getlocale() override;
    std::string Getline_break() override;
    std::string Getsoft_name() override;
    TTranslationStats Getstats() override;
    void Setline_break(const std::string& v) override;
    void Setchannel(const std::string& v) override;
    std::string Getchannel() override;
    bool Getis_public() override;
    std::string getdata_string(base::EInternationalData index) override;
    ETranslationSource Getsource() override;
    bool FindOriginal(const std::string& originaltext_or_id, IOriginalItemPtr& org) override;
    std::string SaveToDirectory() override;
    std::string TargetDirectory() override;
    int32_t UpdateFromDB(const std::shared_ptr<ILocaliserDBInterface>& DB, const TTranslationUpdatedCB& cb) override;
    bool LoadFromFile(const std::string& path, int64_t new_revision) override;
    bool load_data(bool force_reload) override;
    void Apply() override;
    void Start_Apply() override;
    void clear_data() override;
    bool CheckPublicTranslationPresenceInLocal() override;

    // ITranslationInternal
    void Setstats(const TTranslationStats& v) override;
    std::string Getdata_file_path() override;
    std::string Getmeta_file_path() override;
    bool FindOriginalByID(const std::string& id, IOriginalItemInternalPtr& org) override;
    bool FindOriginalByText(const std::string& text, IOriginalItemInternalPtr& org) override;
    void Init(const ILocalePtr& loc, const std::string& aSoftName) override;
    ETranslationState load_file(const std::string& file_name) override;
    ETranslationState load_json(const json* src) override;
    bool load_online(const ILocalePtr& loc, const std::string& aSoftName, const std::string& aChannel) override;
    json build_meta() override;
    json build_data(bool embed_meta, bool embed_originals) override;
    void SaveMetaFile(const std::string& directory) override;
    void SaveDataFile(const std::string& directory, bool embed_meta) override;
    void SetOriginalsProvider(const INakedOriginalProviderPtr& provider) override;

    // base::ITranslator
    std::string Getlocal_path() override;
    std::shared_ptr<base::ILocale> Getsoftware_locale() override;
    // A translated text that may not be shown (shown_text) gives the
    // original's text and false.
    bool have_translation(std::string& src) override;
    // As have_translation; a translated format text is used only when it
    // takes the same arguments as its original (same_format_arguments);
    // otherwise the original is formatted instead and the mismatch is logged
    // once per original. Formatting is tolerant (base::safe_format): this
    // never raises, whatever the texts and arguments.
    bool have_formated_translation(std::string& src, std::span<const base::TVarRec> params) override;

    // Other operations.
    // The first entry of this translation that may be shown by its revision
    // and digest but whose text a label would show with an element,
    // attribute or link target its original lacks (TlocalisedItem::
    // shown_text): true, with the original's text and why. False when every
    // such text is kept.
    bool find_refused_markup(std::string& original, std::string& why);
    void clear();
    bool FindTranslation(const std::string& originaltext_or_id, ITranslatedItemPtr& tx);
    ITranslationPtr current_translation() { return shared_from_this(); }
    bool localise_control(TLiveObject* control);
    void start_apply_translation(const ITranslationPtr& aTx);
    // A translation without store nor locale, of source txsrc_local_file,
    // loaded from fn; true when it reached txs_meta or txs_loaded.
    static bool ParseFile(const std::string& fn, ITranslationInternalPtr& tx);
    json build_json(bool all_infos) { return build_data(true, all_infos); }

    // Fields that the files module reads and writes.
    INakedOriginalProviderPtr provider();
    ETranslationState Getstate();
    void Setstate(ETranslationState v);
    void Settranslation_date(double v);
    void Setrevision(int64_t v);
    void Setlocale(const ILocalePtr& v);
    void Setsoft_name(const std::string& v);
    void Setmeta_file_path(const std::string& v);
    void Setdata_file_path(const std::string& v);
    int32_t Getlcid();
    void Setlcid(int32_t v);
    std::string Getflag_svg();
    void Setflag_svg(const std::string& v);
    void clear_informations();

private:
    std::string file_path(const char* suffix, const std::string& stored);
    void detach_all();
    // Logs, once per original id, why the translation of a format text was
    // not used.
    void report_unused_format(const std::string& id, const std::string& original, const std::string& why);

    mutable std::shared_mutex Flock;
    std::weak_ptr<INakedOriginalProvider> FOriginalsProvider;
    std::vector<std::pair<std::string, std::string>> Finformations;
    double Ftranslation_date = 0;
    int64_t Frevision = 0;
    ILocalePtr Flocale;
    ETranslationSource Fsource;
    std::string Fchannel;
    int32_t Flcid = 0;
    std::string Fline_break = "\n";
    std::string Fmeta_file_path;
    std::string Fdata_file_path;
    std::string Fsoft_name;
    TTranslationStats FStats;
    ETranslationState Fstate = txs_empty;
    std::string FFlag_svg;
    std::mutex Freported_lock;
    std::set<std::string> Freported;  // ids of originals whose unused format was logged
};

}  // namespace orvid::l10n
