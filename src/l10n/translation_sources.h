// src/l10n/translation_sources.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "l10n/l10n_interfaces.h"

// Translations that can be loaded: where each comes from, the record that
// describes one with its key, weight, completion, display text and
// comparison, and the one process-wide slot of the translation parser that
// lists and loads them.
namespace orvid::l10n {

// "resource", "local file" or "online"; "" for any other value.
std::string translation_source_name(ETranslationSource source);

// One translation that can be loaded (copied by value; its locale and
// translation are shared).
struct TTranslationAvailable {
    int32_t index = 0;
    ETranslationSource source = txsrc_resource;
    ILocalePtr lang;  // matched by object, not by code
    std::string path;
    std::string channel;
    std::string fname;
    std::string flag_svg;
    ITranslationPtr tx;
    bool loaded = false;
    double timestamp = 0;  // days since 1899-12-30
    int32_t tx_count = 0;
    int32_t or_count = 0;

    // language_code + "|resource", "|local", "|<channel>" or "|public"; "" without a locale.
    std::string key() const;
    // False only for an online entry of a private channel.
    bool is_public() const;
    // Source weight plus the locale's sort id (0xF000 without a locale).
    uint32_t sort_weight() const;
    // tx_count / or_count within 0..1; 0 when or_count is 0.
    float completion() const;
    // The display text, through translate_fmt; "" without a locale.
    std::string description() const;
    // How aSrc stands relative to this entry.
    ETranslationComparisonResult compare(const TTranslationAvailable& aSrc, bool include_source) const;
};
using TTranslationAvailableList = std::vector<TTranslationAvailable>;

// The program's own language, the one its originals are written in: the
// catalogue's "en-US" (as the pass-through translator answers it).
ILocalePtr software_language();
// The entry that stands for the program's own texts: built into the program
// with nothing to read (source txsrc_resource, empty path) in the software
// language. Loading it gives an empty translation; applying that one writes
// every original back into the properties that show it.
bool is_software_language(const TTranslationAvailable& e);

// State of the parser's list and load operations.
enum class ETranslationParserState : uint8_t {
    tps_idle, tps_working, tps_success_nochange, tps_success_changed, tps_success_loaded, tps_error,
};
using enum ETranslationParserState;

class ITranslationParser;
using ITranslationParserPtr = std::shared_ptr<ITranslationParser>;

// Told, on the operation's worker thread, when a parser operation ends.
class ITranslationParserClient {
public:
    virtual ~ITranslationParserClient() = default;
    // A list or a load operation has ended.
    virtual void operation_done(const ITranslationParserPtr& parser) = 0;
    // After operation_done, when a load operation has ended.
    virtual void translation_loaded(const ITranslationParserPtr& parser, const ITranslationPtr& tx) = 0;
};

// The process-wide lister and loader of translations. Thread-safe.
class ITranslationParser {
public:
    virtual ~ITranslationParser() = default;
    virtual int32_t available_count() = 0;
    virtual std::string local_path() = 0;
    virtual std::string update_url() = 0;
    virtual std::string resource_name() = 0;
    // The key of the entries' keyed digests.
    virtual std::string sensitive_key() = 0;
    virtual std::string soft_name() = 0;
    virtual TTranslationAvailableList availables() = 0;
    virtual ETranslationSource operation() = 0;
    virtual ETranslationParserState state() = 0;
    virtual ITranslationPtr current() = 0;
    virtual void register_client(const std::shared_ptr<ITranslationParserClient>& aClient) = 0;
    // aOriginalProvider empty: a new store without component localiser.
    virtual bool init(const INakedOriginalProviderPtr& aOriginalProvider, const std::string& soft_name,
                      const std::string& update_url, const std::string& local_path, const std::string& resource_name,
                      const std::string& sensitive_key) = 0;
    virtual ITranslationPtr new_translation(const ILocalePtr& aLocale, ETranslationSource aSource) = 0;
    virtual bool start_list_op(ETranslationSource aOperation, const std::string& aChannel) = 0;
    virtual bool start_load_op(int32_t index) = 0;
    virtual bool start_load_op(const TTranslationAvailable& Tx) = 0;
    virtual bool mark_applied(const ITranslationPtr& aTx) = 0;
    virtual bool best_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) = 0;
    virtual bool is_available(int32_t index, TTranslationAvailable& TxAvail) = 0;
    virtual bool is_available(const std::string& lang_id, TTranslationAvailable& TxAvail, bool prepare_online) = 0;
    virtual bool is_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) = 0;
    virtual bool get_local_available(TTranslationAvailableList& list) = 0;
    virtual bool get_online_available(TTranslationAvailableList& list) = 0;
};

// Stores the process-wide parser (empty clears it). Safe from any thread.
void set_translation_parser(ITranslationParserPtr parser);
// True with the stored parser; false and empty when none is stored.
bool get_translation_parser(ITranslationParserPtr& parser);

}  // namespace orvid::l10n
