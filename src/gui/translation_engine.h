// src/gui/translation_engine.h
#pragma once
#include <QObject>
#include <QPointer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/qt_live_object.h"
#include "l10n/capture_rules.h"
#include "l10n/l10n_interfaces.h"
#include "l10n/translation_sources.h"
#include "log/log_interfaces.h"

namespace orvid::gui {

// How a capture moves the revision on.
enum class ETxRevision : uint8_t { txrev_manual, txrev_autoinc, txrev_unixtime };

class TTranslationEngine;

// Told when the engine's originals have been (re)loaded.
class IOriginalLoadedNotificationClient {
public:
    virtual ~IOriginalLoadedNotificationClient() = default;
    virtual void originals_loaded(TTranslationEngine* engine) = 0;
};

// Revisions of a capture: opened before a crawl, closed after it.
class ITxRevisionProvider {
public:
    virtual ~ITxRevisionProvider() = default;
    // False when an update is already open.
    virtual bool start_revision_update() = 0;
    // The revision of the open update; raises base::EAssertionFailed outside one.
    virtual int64_t new_revision() = 0;
    // False when no update is open; true when some reference took the new revision.
    virtual bool end_revision_update() = 0;
};

// One captured property of a component: the rule that matched and the
// original that the property shows.
struct TcomponentProp {
    const l10n::Tcaptured_property* prop = nullptr;
    l10n::IOriginalItemInternalPtr orig;
};

// A component (or style element) the engine connected to originals.
struct TComponentRec {
    std::string file_name;
    std::string path;
    l10n::TLiveObject* comp = nullptr;
    bool creation = false;  // the record was made by this crawl
    std::vector<TcomponentProp> props;
};

// The translation engine component: it makes the whole user interface
// translatable without code in the forms. It captures the texts of every
// window (the properties that its capture rules accept) as originals of its
// originals store, keeps the originals as a JSON file, creates the
// process-wide translation parser, lists the translation sources one after
// another and applies a loaded translation to the live widgets on the GUI
// thread.
//
// Qt mapping: the application's top-level widgets are the forms; a
// component's owned components are its QObject children; a component path is
// the chain of object names from the window down ("Dialog.tabs.label1"), an
// unnamed object shown as "@" and its class name. Properties are Qt
// properties plus the item texts of combo boxes ("items") and the tab texts
// of tab widgets ("tabTexts"), see qt_live_object.h. Style books hold the
// styled elements of the style factories; crawl_styles walks one style
// element tree and its references are marked as coming from a style book.
//
// Life cycle: make it, set its properties (and OriginalsJSON), then call
// Loaded() once, as a form does after reading the component; the owner calls
// forms_created() when the program's windows exist. The destructor empties
// the process-wide parser slot first.
//
// Threads: everything runs on the GUI thread except the parser's client
// calls (operation_done, translation_loaded), which arrive on the parser's
// worker threads; a loaded translation is applied on the GUI thread through
// the event queue.
class TTranslationEngine : public QObject,
                           public l10n::IComponentLocaliser,
                           public l10n::ITranslationChangeNotificationClient,
                           public ITxRevisionProvider {
    Q_OBJECT
public:
    explicit TTranslationEngine(QObject* owner = nullptr);
    ~TTranslationEngine() override;

    // ----- published properties
    ETxRevision revision_update() const { return revision_update_; }
    void set_revision_update(ETxRevision v) { revision_update_ = v; }
    l10n::Tcaptured_properties& capture() { return capture_; }
    // Copies the rules (the component records drop their rule links).
    void set_capture(const l10n::Tcaptured_properties& v);
    // Component paths, and component paths followed by "." and a property name.
    const std::vector<std::string>& not_localised() const { return not_localised_; }
    void set_not_localised(const std::vector<std::string>& v);
    l10n::ETranslationSources autoload_sources() const { return autoload_sources_; }
    // A new value starts the next automatic listing at once.
    void set_autoload_sources(l10n::ETranslationSources v);
    int64_t revision() const { return revision_; }
    // Ignored unless revision_update is txrev_manual.
    void set_revision(int64_t v);
    int64_t save_timestamp() const { return save_timestamp_; }
    // Ignored once Loaded() ran.
    void set_save_timestamp(int64_t v);
    const std::string& folder_path() const { return folder_path_; }
    void set_folder_path(const std::string& v) { folder_path_ = v; }
    const std::string& update_url() const { return update_url_; }
    void set_update_url(const std::string& v) { update_url_ = v; }
    const std::string& soft_name() const { return soft_name_; }
    void set_soft_name(const std::string& v) { soft_name_ = v; }
    // The key of the entries' keyed digests. Empty until set: Loaded() then
    // takes the program's setting "lang_sensitive_key" (its default while the
    // settings are not read yet). Setting it later also rekeys the parser.
    const std::string& sensitive_key() const { return sensitive_key_; }
    void set_sensitive_key(const std::string& v);
    // The log group the parser made by Loaded() logs into (why it refuses a
    // list, a download or a file); without one it makes a group of its own
    // under the root log.
    void set_parser_log_group(log::ILogGroupPtr lg) { parser_log_group_ = std::move(lg); }

    // ----- events (set by the owner)
    std::function<void(TTranslationEngine*)> OnInitializeTranslationLoader;
    std::function<void(TTranslationEngine*)> OnOriginalLoaded;
    // Called on the parser's worker thread.
    std::function<void(TTranslationEngine*, const l10n::TTranslationAvailableList&)> OnTranslationListChanged;
    // Called on the parser's worker thread when the parser reports the end of
    // a listing or of a load, with the source of its last listing and whether
    // that listing has ended (a load may end while a listing runs).
    std::function<void(TTranslationEngine*, l10n::ETranslationSource, bool listing_ended)> OnParserOperationDone;
    std::function<void(TTranslationEngine*, const TComponentRec&)> OnComponentParsed;
    std::function<void(TTranslationEngine*)> OnApplicationCrawled;
    std::function<void(TTranslationEngine*, const l10n::ITranslationPtr&, const l10n::ITranslationPtr&)>
        OnTranslationBeforeApply;
    std::function<void(TTranslationEngine*, const l10n::ITranslationPtr&, bool)> OnTranslationAfterApply;

    // ----- public state
    bool edit_mode = false;
    const l10n::INakedOriginalProviderPtr& NakedProvider() const { return store_; }
    l10n::TTranslationAvailableList available_translations();
    int32_t available_translations_count();
    // folder_path with its known-folder names expanded.
    std::string local_directory() const;
    l10n::ITranslationParserPtr parser() const;

    // ----- start-up
    // Once, after the properties are set: makes and publishes the parser,
    // starts the first automatic listing.
    void Loaded();
    bool is_loaded() const { return loaded_; }
    // The program's windows exist: crawl them (not in edit mode).
    void forms_created();
    // The streamed originals: the store's originals as {"originals": [...]},
    // compact; empty when the store has none. Setting it loads them.
    std::string OriginalsJSON();
    void set_OriginalsJSON(const std::string& text);

    // ----- crawling
    // Connects every window to the stored originals (references are only
    // reconnected, never added).
    void crawl_application();
    // The capture of the running windows: every captured property gets its
    // reference, under a new revision. Windows built in code carry no
    // originals of their own, so the program captures them this way.
    void capture_application();
    void crawl_comps(l10n::TLiveObject* aComp, bool reconnect_only, const std::string& aFilePath) override;
    void crawl_styles(const std::string& path_prefix, l10n::TLiveObject* aStyle, bool reconnect_only,
                      const std::string& aFilePath) override;
    // Qt conveniences over the same walks.
    void crawl_widget(QObject* comp, bool reconnect_only, const std::string& file_path = {});
    void crawl_style_tree(const std::string& path_prefix, QObject* style, bool reconnect_only,
                          const std::string& file_path = {});
    void prepare_component_crawler();
    void begin_crawl(const std::shared_ptr<l10n::IComponentCrawlNotifClient>& aClient) override;
    void end_crawl() override;
    // The rules whose capture test passes on c, in collection order.
    std::vector<const l10n::Tcaptured_property*> list_capturable_properties(l10n::TLiveObject* c);

    // ----- component dictionary
    bool find_component(l10n::TLiveObject* c, TComponentRec& rec, bool Glue);
    bool add_component(const TComponentRec& rec);
    size_t component_count() const { return components_.size(); }

    // ----- exclusions
    bool is_localisable(l10n::TLiveObject* aComp);
    bool set_localisable(l10n::TLiveObject* aComp, bool value);
    bool dont_localise(const l10n::IOriginalReferencePtr& aRef);

    // ----- translations
    bool start_load_translation(int32_t index, l10n::TTranslationAvailable& TxAvail);
    bool start_load_translation(const std::string& lang_id, const std::string& translator_id);
    bool start_load_translation(const base::ILocalePtr& locale, const std::string& translator_id);
    void start_apply_translation(const l10n::ITranslationPtr& aTx) override;
    bool load_translation_json(const l10n::json* js, l10n::ETranslationSource aSource, l10n::ITranslationPtr& tx);
    l10n::ITranslationInternalPtr new_translation(const base::ILocalePtr& loc, l10n::ETranslationSource aSource);
    // Writes the translation of the original with that text into every live
    // property that shows it; -1 when there is no such original.
    int32_t apply_connected_string(const std::string& original_str);
    bool localise_control(l10n::TLiveObject* aComp) override;
    bool localise_widget(QObject* aComp);

    // ----- files
    std::string build_localisation_qpath(const base::ILocalePtr& Loc, bool meta, const std::string& salt);
    std::string build_originals_qpath() override;
    bool save_originals(const std::string& fqpath) override;
    std::string save_originals_json(bool all);
    bool load_originals(const std::string& fqpath);
    bool load_originals_json(const std::string& js, bool all);
    // A text found in program source, with the comments around it.
    l10n::IOriginalItemInternalPtr add_source_original(const l10n::TCapturedEntity& Captured,
                                                      const std::vector<l10n::TCapturedEntity>& Comments,
                                                      const std::string& aFilePath);

    // ----- notifications and updates
    void RegisterOriginalNotif(const std::shared_ptr<IOriginalLoadedNotificationClient>& aNotif);
    void clear();
    void BeginUpdate();
    void EndUpdate();

    // ----- revisions
    bool start_revision_update() override;
    int64_t new_revision() override;
    bool end_revision_update() override;

    // ----- the store's change notifications
    void translation_before_apply(const l10n::ITranslationPtr& old_tx, const l10n::ITranslationPtr& new_tx) override;
    void translation_after_apply(const l10n::ITranslationPtr& tx, bool is_changed) override;

    // ----- the parser's client (worker threads)
    void operation_done(const l10n::ITranslationParserPtr& parser);
    void translation_loaded(const l10n::ITranslationParserPtr& parser, const l10n::ITranslationPtr& tx);

    // The view of a QObject that the originals bind to.
    l10n::TLiveObject* live(QObject* obj);
    // Sources listed since start.
    bool source_loaded(l10n::ETranslationSource s) const;

protected:
    virtual void do_component_parsed(const TComponentRec& rec);
    virtual void do_translation_before_apply(const l10n::ITranslationPtr& old_tx, const l10n::ITranslationPtr& new_tx);
    virtual void do_translation_after_apply(const l10n::ITranslationPtr& tx, bool is_changed);
    virtual void do_originals_loaded();
    virtual void do_application_crawled();
    virtual void do_initialize_translation_loader();

private:
    class ParserClient;
    bool next_autoload_source(l10n::ETranslationSource& source);
    void crawl_object(TQtLiveObject* view, const std::string& path, bool reconnect_only, const std::string& aFilePath,
                      bool in_stylebook);
    void crawl_children(QObject* parent, bool reconnect_only, const std::string& aFilePath);
    bool in_not_localised(const std::string& path) const;
    bool set_localisable_path(const std::string& path, bool value);
    void watch(l10n::TLiveObject* comp);
    void component_destroyed(const void* key);
    bool load_originals_object(const l10n::json& jo, bool all);
    TQtLiveObject* view_of(l10n::TLiveObject* obj) const;

    ETxRevision revision_update_ = ETxRevision::txrev_unixtime;
    l10n::Tcaptured_properties capture_;
    std::vector<std::string> not_localised_;  // sorted, case-insensitive
    l10n::ETranslationSources autoload_sources_;
    int64_t revision_ = 0;
    int64_t save_timestamp_ = 0;
    std::string folder_path_;
    std::string update_url_;
    std::string soft_name_ = "localisation";
    std::string sensitive_key_;
    log::ILogGroupPtr parser_log_group_;

    bool loaded_ = false;
    TQtLiveObjects views_;
    l10n::INakedOriginalProviderPtr store_;
    l10n::ITranslationParserPtr parser_;
    std::shared_ptr<ParserClient> parser_client_;
    mutable std::mutex parser_mutex_;  // parser_ and the listed sources (worker threads)
    std::map<const void*, TComponentRec> components_;
    std::map<const void*, QMetaObject::Connection> watches_;
    std::shared_ptr<l10n::IComponentCrawlNotifClient> crawl_client_;
    std::shared_ptr<IOriginalLoadedNotificationClient> originals_client_;
    int64_t Fold_revision = -1;
    std::string Ftx_path;
    int update_count_ = 0;
    bool modified_ = false;
    std::array<bool, 3> Fsources_loaded{};
};

}  // namespace orvid::gui
