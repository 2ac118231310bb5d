// src/l10n/translation_parser.h
#pragma once
// The lister and loader of the program's translations.
//
// It keeps one list of available translations filled from three sources: the
// program's raw-data resources (this program carries none: a resource reader
// may be installed, see set_translation_resource_reader), the meta and data
// files of a local folder, and the translation server (form POST requests
// answered with JSON). Listing a source and loading one translation run on
// worker threads owned by the parser: one list and one load at a time, a
// second start of either being refused while it runs. Each ends by telling
// the one client, on the worker thread, without the parser's lock held.
//
// Everything received from the server or read from a folder is data: every
// object is checked for its kind and shape before anything is taken from it,
// names and codes found in it only select entries of the locale catalogue and
// never form paths of their own (a local entry's data file is named from the
// soft name and a code the catalogue knows).
//
// The program's own language is always available, outside the list: asked
// for by its code, or as "user" (the system language) while the user's
// language has no translation, it is the entry of is_software_language.
// Loading it gives an empty translation, which puts every original back when
// applied; it is then no translation in force (current() answers none).
//
// A public translation downloaded from the server is kept in the local
// folder, where the next start lists it: asked for by its public key while
// the server does not list it (not yet, or no longer), the kept copy answers.
//
// Thread-safe: one reader/writer lock guards every field; list and load
// threads keep the parser alive until they end, do their network and file
// work without the lock, and merge their results under it.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "l10n/translation_files.h"
#include "l10n/translation_sources.h"
#include "l10n/worker_slot.h"
#include "log/object_with_log.h"

namespace orvid::l10n {

// Reads the raw-data resource of that name into text; false when there is
// none. Without a reader installed every resource is missing.
using TTranslationResourceReader = std::function<bool(const std::string& name, std::string& text)>;
void set_translation_resource_reader(TTranslationResourceReader reader);

// The form POST the parser sends: the parameters as plain texts, which the
// request layer form-URL-encodes when it stores them; the answer decoded as
// UTF-8 and parsed as JSON. False when the exchange failed
// or the answer held no JSON document (error then holds the reason).
using TTranslationPoster = std::function<bool(const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& params,
                                              TJson& answer, std::string& error)>;
// The poster of the request layer (the form POST with JSON answer).
TTranslationPoster default_translation_poster();

class TTranslationParser : public ITranslationParser,
                           public log::TInterfacedObjectWithLog,
                           public std::enable_shared_from_this<TTranslationParser> {
public:
    TTranslationParser();
    ~TTranslationParser() override;

    std::string log_class_name() const override { return "TTranslationParser"; }

    int32_t available_count() override;
    std::string local_path() override;
    std::string update_url() override;
    std::string resource_name() override;
    std::string sensitive_key() override;
    // Replaces the digest key (the program's setting, once it is read).
    void set_sensitive_key(const std::string& key);
    std::string soft_name() override;
    TTranslationAvailableList availables() override;
    ETranslationSource operation() override;
    ETranslationParserState state() override;
    ITranslationPtr current() override;
    void register_client(const std::shared_ptr<ITranslationParserClient>& aClient) override;
    bool init(const INakedOriginalProviderPtr& aOriginalProvider, const std::string& soft_name,
              const std::string& update_url, const std::string& local_path, const std::string& resource_name,
              const std::string& sensitive_key) override;
    ITranslationPtr new_translation(const ILocalePtr& aLocale, ETranslationSource aSource) override;
    bool start_list_op(ETranslationSource aOperation, const std::string& aChannel) override;
    bool start_load_op(int32_t index) override;
    bool start_load_op(const TTranslationAvailable& Tx) override;
    // A load operation of the translator's current work in that language
    // from the translation server (the translator preview, channel: the
    // translator's id). It ends as any load: the list holds an online entry
    // of the channel with the translation, and the client is told. False
    // when a load runs, or without a server, a locale or a channel.
    bool start_preview_op(const ILocalePtr& locale, const std::string& channel);
    bool mark_applied(const ITranslationPtr& aTx) override;
    bool best_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) override;
    bool is_available(int32_t index, TTranslationAvailable& TxAvail) override;
    bool is_available(const std::string& lang_id, TTranslationAvailable& TxAvail, bool prepare_online) override;
    bool is_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) override;
    bool get_local_available(TTranslationAvailableList& list) override;
    bool get_online_available(TTranslationAvailableList& list) override;

    // State of the load operation (tps_idle before the first).
    ETranslationParserState load_state();
    // The originals store the translations are built on.
    INakedOriginalProviderPtr original_provider();
    // Replaces the form POST used for the server (tests, other transports).
    void set_poster(TTranslationPoster poster);
    TTranslationPoster poster();
    // Waits until no list or load thread runs (never call it from the client).
    void wait_idle();

private:
    // Listing; each answers the count of the list operation.
    int32_t list_resources();
    int32_t list_local();
    int32_t list_online(const std::string& channel);
    int32_t merge_list_answer(const TJson* answer, ETranslationSource source);
    int32_t merge_local_listing(TTranslationAvailableList& found);
    // Loading one entry: -1 error, 0 nothing, 1 loaded, 2 loaded and saved locally.
    int32_t load_entry(TTranslationAvailable& entry);
    int32_t load_online_entry(TTranslationAvailable& entry);
    int32_t load_preview_entry(TTranslationAvailable& entry);
    // The entry holds tx, loaded: its counts and date are the translation's.
    static void take_loaded(TTranslationAvailable& entry, const ITranslationPtr& tx);
    int32_t build_from_objects(TTranslationAvailable& entry, const TJson* meta, const TJson* data,
                               const std::string& meta_path, const std::string& data_path);
    void merge_one_locked(TTranslationAvailable entry);
    // The program's own texts as an entry (see is_software_language); own:
    // the software language.
    TTranslationAvailable software_entry_locked(const ILocalePtr& own);
    int32_t load_software_entry(TTranslationAvailable& entry);
    bool best_available_locked(const ILocalePtr& locale, TTranslationAvailable& TxAvail);
    bool by_locale_locked(const ILocalePtr& locale, TTranslationAvailable& TxAvail);
    bool post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params,
              TJson& answer);
    void run_list(ETranslationSource op, std::string channel);
    void run_load(TTranslationAvailable copy, bool preview);
    bool launch_load(const TTranslationAvailable& copy, bool preview = false);

    mutable std::shared_mutex Flock;
    std::shared_ptr<ITranslationParserClient> Fclient;
    INakedOriginalProviderPtr FNakedProvider;
    std::string Flocal_path;
    std::string Fupdate_url;
    std::string Fresource_name;
    std::string Fsoft_name;
    std::string Fsensitive_key;
    ETranslationParserState Fstate = tps_idle;
    ETranslationSource Foperation = txsrc_resource;
    ETranslationParserState Fload_state = tps_idle;
    TTranslationAvailableList Favailables;
    ITranslationPtr Fcurrent;
    // The empty translation last loaded for the program's own language, and
    // whether the program shows its own texts (nothing else applied since).
    std::weak_ptr<ITranslation> Fsoftware_tx;
    bool Fapplied_software = true;
    TTranslationPoster Fposter;
    TWorkerSlot Flist_worker;
    TWorkerSlot Fload_worker;
};

// A parser made and initialised with these settings (provider: the originals
// store to share, or empty for a new one without component localiser).
// Installs the translation files module. The parser logs why it refuses or
// fails into log_group, or, without one, into a group of its own under the
// root log ("TTranslationParser").
std::shared_ptr<TTranslationParser> new_translation_parser(const INakedOriginalProviderPtr& provider,
                                                           const std::string& soft_name,
                                                           const std::string& update_url,
                                                           const std::string& local_path,
                                                           const std::string& resource_name,
                                                           const std::string& sensitive_key,
                                                           const log::ILogGroupPtr& log_group = nullptr);

// The catalogue's locale for a locale code of a list or a meta file: the code
// itself, else the code cut before its last "_", again and again, until one
// is known. Empty when none is.
ILocalePtr find_listed_locale(const std::string& code);

}  // namespace orvid::l10n
