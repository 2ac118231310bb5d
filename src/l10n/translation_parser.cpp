// src/l10n/translation_parser.cpp
#include "l10n/translation_parser.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/international.h"
#include "fs/file_ops.h"
#include "fs/file_times.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "net/http_client.h"

namespace orvid::l10n {

namespace {

// Dates are counted in days, so this is one day divided by 86,400,000 milliseconds. It serves as a
// tolerance when a listed date is compared with a stored one, so that rounding does not make equal
// dates look different.
constexpr double kOneMillisecond = 1.0 / 86400000.0;
// Added to the date of a downloaded translation in load_online_entry. The download then counts as
// at least as new as the list entry it came from, and the next listing of that same revision is
// hidden in merge_list_answer.
constexpr double kOneSecond = 1.0 / 86400.0;
// Day 26000 of the date-time scale (8 March 1971): a "revn" before it is no
// date, and "filetime" is used instead.
constexpr double kEarliestRevisionDate = 26000.0;
// The language id of the system language (the catalogue's name for the
// user's default locale).
constexpr const char* kSystemLanguage = "user";

// Guards g_resource_reader, which is one for the whole process and shared by every parser.
std::mutex g_resource_mutex;
TTranslationResourceReader g_resource_reader;

// Copies the reader under the mutex and calls the copy after releasing it, so a slow reader holds
// up nobody and one that sets a new reader does not deadlock. Without an installed reader the
// answer is false, the same as for a resource that is not found.
bool read_resource(const std::string& name, std::string& text) {
    TTranslationResourceReader reader;
    {
        std::lock_guard<std::mutex> g(g_resource_mutex);
        reader = g_resource_reader;
    }
    return reader && reader(name, text);
}

// A missing member and one of another type both give an empty string, so callers test for empty
// instead of handling type errors.
std::string str_of(const TJson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A missing member reads as 0. Callers therefore cannot tell an absent number from a stored zero
// and treat both as unknown.
int64_t int_of(const TJson& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? 0 : json_to_int64(*it);
}
// Clamps instead of cutting off the high bits: a count of 5000000000 becomes 2147483647 and not
// some unrelated smaller number.
int32_t int32_of(const TJson& j, const char* key) {
    return static_cast<int32_t>(std::clamp<int64_t>(int_of(j, key), INT32_MIN, INT32_MAX));
}
double num_of(const TJson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The server address with its path (and query) replaced by path.
std::string with_server_path(const std::string& server_url, const std::string& path) {
    const size_t scheme_end = server_url.find("://");
    if (scheme_end == std::string::npos) return path;
    // The search starts three characters after the scheme's end, past the "://", or its slashes
    // would be taken for the start of the path. An address without path, query or fragment gives
    // npos, and substr then keeps the whole address.
    const size_t host_end = server_url.find_first_of("/?#", scheme_end + 3);
    return server_url.substr(0, host_end) + path;
}

// For "  de " the first kept position is 2 and the last is 3, so two characters are copied. A text
// of nothing but blanks has no first position and returns empty before the subtraction is reached.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Gives null for a null pointer and for an ITranslation of another class, so results are tested
// before use. The returned pointer shares ownership with the one passed in.
std::shared_ptr<TTranslation> as_translation(const ITranslationPtr& tx) {
    return std::dynamic_pointer_cast<TTranslation>(tx);
}

}  // namespace

// Takes effect from the next read: a read already running on another thread goes on with the copy
// it took. An empty reader makes resource reads fail.
void set_translation_resource_reader(TTranslationResourceReader reader) {
    std::lock_guard<std::mutex> g(g_resource_mutex);
    g_resource_reader = std::move(reader);
}

// Falls back from the exact code to its parents by cutting at the last underscore: "zh_Hant_TW" is
// tried first, then "zh_Hant", then "zh". Each round shortens the text, so the loop ends, with
// null when no form is in the catalogue.
ILocalePtr find_listed_locale(const std::string& code) {
    if (code.empty()) return nullptr;
    auto intl = base::get_international();
    std::string text = code;
    for (;;) {
        ILocalePtr loc;
        if (intl->find_lang(text, loc) && loc) return loc;
        const size_t us = text.rfind('_');
        if (us == std::string::npos) return nullptr;
        text.resize(us);
    }
}

// ---- construction and settings -------------------------------------------------

TTranslationParser::TTranslationParser() : Fposter(default_translation_poster()) {}

TTranslationParser::~TTranslationParser() = default;

// The parser has to be owned by a shared_ptr, because starting an operation calls
// shared_from_this, which throws for an object made in any other way. The log group is set before
// init, so it is in place before an operation can write to the log.
std::shared_ptr<TTranslationParser> new_translation_parser(const INakedOriginalProviderPtr& provider,
                                                           const std::string& soft_name,
                                                           const std::string& update_url,
                                                           const std::string& local_path,
                                                           const std::string& resource_name,
                                                           const std::string& sensitive_key,
                                                           const log::ILogGroupPtr& log_group) {
    install_translation_files();
    auto parser = std::make_shared<TTranslationParser>();
    if (log_group)
        parser->set_log_group(log_group);
    else
        parser->log_group_init(parser->log_class_name(), nullptr);
    parser->init(provider, soft_name, update_url, local_path, resource_name, sensitive_key);
    return parser;
}

int32_t TTranslationParser::available_count() {
    std::shared_lock g(Flock);
    return static_cast<int32_t>(Favailables.size());
}
std::string TTranslationParser::local_path() {
    std::shared_lock g(Flock);
    return Flocal_path;
}
std::string TTranslationParser::update_url() {
    std::shared_lock g(Flock);
    return Fupdate_url;
}
std::string TTranslationParser::resource_name() {
    std::shared_lock g(Flock);
    return Fresource_name;
}
std::string TTranslationParser::sensitive_key() {
    std::shared_lock g(Flock);
    return Fsensitive_key;
}
void TTranslationParser::set_sensitive_key(const std::string& key) {
    std::unique_lock g(Flock);
    Fsensitive_key = key;
}
std::string TTranslationParser::soft_name() {
    std::shared_lock g(Flock);
    return Fsoft_name;
}
// Returns a copy of the list taken under the lock. It is a snapshot: a listing or load that
// finishes later does not show in it, and changing it does not change the parser.
TTranslationAvailableList TTranslationParser::availables() {
    std::shared_lock g(Flock);
    return Favailables;
}
ETranslationSource TTranslationParser::operation() {
    std::shared_lock g(Flock);
    return Foperation;
}
ETranslationParserState TTranslationParser::state() {
    std::shared_lock g(Flock);
    return Fstate;
}
// Listing and loading have separate states and separate workers, so one of each can run at the
// same time. state() tells nothing about a load.
ETranslationParserState TTranslationParser::load_state() {
    std::shared_lock g(Flock);
    return Fload_state;
}
ITranslationPtr TTranslationParser::current() {
    std::shared_lock g(Flock);
    return Fcurrent;
}
INakedOriginalProviderPtr TTranslationParser::original_provider() {
    std::shared_lock g(Flock);
    return FNakedProvider;
}
// There is one client at a time, and the parser shares ownership of it until another is
// registered. The workers fetch it when they finish, so a client registered during an operation is
// the one that gets its result.
void TTranslationParser::register_client(const std::shared_ptr<ITranslationParserClient>& aClient) {
    std::unique_lock g(Flock);
    Fclient = aClient;
}
TTranslationPoster TTranslationParser::poster() {
    std::shared_lock g(Flock);
    return Fposter;
}
void TTranslationParser::set_poster(TTranslationPoster poster) {
    std::unique_lock g(Flock);
    Fposter = std::move(poster);
}
// Joins without holding Flock, since run_list and run_load need that lock to store their results.
// Taking it here would leave both sides waiting for each other.
void TTranslationParser::wait_idle() {
    Flist_worker.join();
    Fload_worker.join();
}

// Sets the parser up anew and empties the list, as its entries belong to the former settings.
// While a listing runs it changes nothing and returns false, because that listing would merge its
// results into the cleared list.
bool TTranslationParser::init(const INakedOriginalProviderPtr& aOriginalProvider, const std::string& soft_name,
                              const std::string& update_url, const std::string& local_path,
                              const std::string& resource_name, const std::string& sensitive_key) {
    install_translation_files();
    // Done before the lock is taken, which keeps the locked part to plain assignments. A null
    // provider is replaced by a newly made one.
    INakedOriginalProviderPtr store = aOriginalProvider ? aOriginalProvider : new_naked_original_provider(nullptr);
    std::unique_lock g(Flock);
    if (Fstate == tps_working) return false;
    FNakedProvider = std::move(store);
    Fsoft_name = soft_name;
    Fupdate_url = update_url;
    Flocal_path = local_path;
    Fresource_name = resource_name;
    Fsensitive_key = sensitive_key;
    Favailables.clear();
    return true;
}

// Takes Flock itself, so it must be called without it. The provider and software name are copied
// together under one lock and belong to the same init; creating and initialising the translation
// then happens outside it.
ITranslationPtr TTranslationParser::new_translation(const ILocalePtr& aLocale, ETranslationSource aSource) {
    INakedOriginalProviderPtr store;
    std::string soft;
    {
        std::shared_lock g(Flock);
        store = FNakedProvider;
        soft = Fsoft_name;
    }
    auto tx = TTranslation::Create(store, aLocale, aSource);
    tx->Init(aLocale, soft);
    return tx;
}

// ---- list operation ----------------------------------------------------------------

bool TTranslationParser::start_list_op(ETranslationSource aOperation, const std::string& aChannel) {
    {
        // The test and the change to tps_working are made under one exclusive lock. Of two callers
        // arriving together, one gets the operation and the other gets false.
        std::unique_lock g(Flock);
        if (Fstate == tps_working) return false;
        Foperation = aOperation;
        Fstate = tps_working;
    }
    auto self = shared_from_this();
    try {
        // The lambda holds a shared pointer to the parser, so the parser outlives the run even if
        // its other owners let go of it meanwhile.
        Flist_worker.start([self, aOperation, channel = aChannel]() mutable { self->run_list(aOperation, channel); });
    } catch (...) {
        // If the worker cannot be started, no run_list will ever end the tps_working state. It is
        // replaced by tps_error here, or each later start would be refused.
        std::unique_lock g(Flock);
        Fstate = tps_error;
        return false;
    }
    return true;
}

// Runs on the list worker. The listing functions share one convention: a negative count is a
// failure, 0 means nothing changed, and a positive count is the number of entries taken into the
// list. The final state is derived from it.
void TTranslationParser::run_list(ETranslationSource op, std::string channel) {
    int32_t count = 0;
    try {
        switch (op) {
            case txsrc_resource: count = list_resources(); break;
            case txsrc_local_file: count = list_local(); break;
            case txsrc_online: count = list_online(channel); break;
            default: count = 0; break;
        }
    } catch (const std::exception& e) {
        // An exception is turned into the failure count, so the code below still runs, the state
        // leaves tps_working and the client is told.
        AddLog(log::LK_EXCEPTION, "Listing of translations failed: %s", base::Args{e.what()});
        count = -1;
    }
    std::shared_ptr<ITranslationParserClient> client;
    {
        std::unique_lock g(Flock);
        Fstate = count == 0 ? tps_success_nochange : count < 0 ? tps_error : tps_success_changed;
        client = Fclient;
    }
    // Called after the lock is released and the state is final, so the client can use the parser's
    // methods from the callback, even start the next listing.
    if (client) client->operation_done(shared_from_this());
}

// The embedded list has the same JSON form as the server's answer and goes through the same merge.
// A parser without a resource name has nothing to list, which counts as no change and not as an
// error.
int32_t TTranslationParser::list_resources() {
    const std::string name = resource_name();
    if (name.empty()) return 0;
    std::string text, why;
    if (!read_resource(name + "_list", text)) {
        AddLog(log::LK_ERROR, "Translation list resource \"%s\" not found", base::Args{name + "_list"});
        return -1;
    }
    TJson answer;
    if (!parse_translation_json(text, answer, &why)) {
        AddLog(log::LK_ERROR, "Translation list resource refused: %s", base::Args{why});
        return -1;
    }
    return merge_list_answer(&answer, txsrc_resource);
}

int32_t TTranslationParser::list_online(const std::string& channel) {
    std::string url, soft;
    {
        std::shared_lock g(Flock);
        url = Fupdate_url;
        soft = Fsoft_name;
    }
    // No address means that online translations are not configured: the result is 0, no change. A
    // failed request below is -1, an error.
    if (url.empty()) return 0;
    TJson answer;
    if (!post(url, {{"soft", soft}, {"chan", channel.empty() ? "public" : channel},
                    {"op", "list"}},
              answer))
        return -1;
    return merge_list_answer(&answer, txsrc_online);
}

// Merges an answer of the server or the list resource into the list and returns how many entries
// were added or refreshed. Entries that are skipped do not count, and stored entries missing from
// the answer stay. It locks Flock on its own, so callers must not hold it.
int32_t TTranslationParser::merge_list_answer(const TJson* answer, ETranslationSource source) {
    if (!answer || !answer->is_object()) {
        AddLog(log::LK_ERROR, "Translation list refused: the answer is no JSON object");
        return -1;
    }
    if (std::string soft = str_of(*answer, "soft"); !soft.empty()) {
        // The soft name names the translation files: one that is no plain
        // file name part refuses the whole answer.
        std::string why;
        if (!plain_file_name_part(soft, why)) {
            AddLog(log::LK_ERROR, "Translation list refused: the software name \"%s\" is no plain file name (%s)",
                   base::Args{soft, why});
            return -1;
        }
        // The name is taken over before the list is looked at, so it changes even when the answer
        // holds no usable entry. Later requests and the file names of list_local use it.
        std::unique_lock g(Flock);
        Fsoft_name = soft;
    }
    auto list = answer->find("list");
    if (list == answer->end() || !list->is_array()) return 0;
    // The loop works on a copy, so Flock is not held during the locale look-ups and readers never
    // see a half-merged list. Favailables is replaced in one step at the end, and just when
    // something was taken.
    TTranslationAvailableList copy = availables();
    int32_t count = 0;
    for (const TJson& e : *list) {
        if (!e.is_object()) continue;
        ILocalePtr loc = find_listed_locale(str_of(e, "locale"));
        if (!loc) continue;
        const std::string channel = str_of(e, "channel");
        // A missing "revn" reads as 0, which is 1 January 1970 or day 25569. That is below 26000,
        // so "filetime" supplies the date.
        double date = unix_to_datetime(int_of(e, "revn"));
        if (date < kEarliestRevisionDate) date = unix_to_datetime(int_of(e, "filetime"));
        if (channel == "public" || channel.empty()) {
            // A public entry is left out when a local or public one of its language is at least as
            // new. This also covers a server entry listed again unchanged: it meets its own stored
            // copy, does not count as a change, and keeps its loaded translation. Entries of other
            // channels are not filtered.
            const bool hidden = std::any_of(copy.begin(), copy.end(), [&](const TTranslationAvailable& s) {
                return s.lang == loc && (s.channel == "local" || s.channel == "public") &&
                       s.timestamp >= date - kOneMillisecond;
            });
            if (hidden) continue;
        }
        // An entry is identified by source, language and channel together, so one language can be
        // listed once for each channel.
        auto stored = std::find_if(copy.begin(), copy.end(), [&](const TTranslationAvailable& s) {
            return s.source == source && s.lang == loc && s.channel == channel;
        });
        if (stored != copy.end()) {
            stored->flag_svg = str_of(e, "flag_svg");
            stored->channel = channel;
            stored->path = str_of(e, "url");
            stored->timestamp = date;
            stored->tx_count = int32_of(e, "tx_count");
            stored->or_count = int32_of(e, "or_count");
            // The entry now describes another revision, so the translation loaded for the old one
            // is dropped. Its index stays, as its place in the list does.
            stored->tx = nullptr;
            stored->loaded = false;
        } else {
            TTranslationAvailable n;
            // The index is the entry's position in the list, taken before it is appended.
            // start_load_op and is_available use it as a position, so entries must not be
            // reordered.
            n.index = static_cast<int32_t>(copy.size());
            n.source = source;
            n.lang = loc;
            n.flag_svg = str_of(e, "flag_svg");
            n.channel = channel;
            n.fname = str_of(e, "fname");
            n.timestamp = date;
            n.tx_count = int32_of(e, "tx_count");
            n.or_count = int32_of(e, "or_count");
            n.path = str_of(e, "url");
            copy.push_back(std::move(n));
        }
        ++count;
    }
    if (count > 0) {
        std::unique_lock g(Flock);
        Favailables = std::move(copy);
    }
    return count;
}

// Lists the language folder by its meta files and returns the number of changed entries. A file
// that is unreadable, refused or of unknown locale costs its own entry and not the listing; just a
// folder that cannot be made or opened gives -1.
int32_t TTranslationParser::list_local() {
    std::string local, soft;
    INakedOriginalProviderPtr store;
    {
        std::shared_lock g(Flock);
        local = Flocal_path;
        soft = Fsoft_name;
        store = FNakedProvider;
    }
    if (local.empty()) return 0;
    const std::string folder = fs::expand_path(local, true);
    if (folder.empty() || (!fs::directory_exists(folder) && !fs::force_directories(folder))) return -1;
    if (store) store->Setlookup_folder(folder);

    const std::string prefix = soft + "_";
    const std::string suffix = kMetaFileSuffix;
    std::vector<std::string> metas;
    // If the folder cannot be opened, the iterator is at its end at once, the loop does nothing,
    // and ec is tested afterwards. An error while stepping through the folder throws instead and
    // is caught in run_list.
    std::error_code ec;
    for (const auto& de : std::filesystem::directory_iterator(folder, ec)) {
        // Whatever has a meta file's name is read as one: a FIFO or a device
        // there is refused with its reason below, never waited on.
        const std::string name = de.path().filename().string();
        // The length is tested first for two reasons: prefix and suffix must not share characters,
        // and the subtraction below must not go below zero for a short name. With the software
        // name "app", the prefix is "app_".
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        metas.push_back(de.path().string());
    }
    if (ec) return -1;
    // The order in which a folder is read is not defined. Sorting gives the entries the same
    // order, and in an empty list the same index, for the same files.
    std::sort(metas.begin(), metas.end());

    TTranslationAvailableList found;
    for (const std::string& meta_path : metas) {
        TJson meta;
        std::string why;
        if (!read_translation_json_file(meta_path, meta, &why)) {
            AddLog(log::LK_WARNING, "Translation meta file \"%s\" skipped: %s", base::Args{meta_path, why});
            continue;
        }
        if (!check_translation_object(meta, ETranslationObjectKind::tok_meta, why)) {
            AddLog(log::LK_WARNING, "Translation meta file \"%s\" skipped: %s", base::Args{meta_path, why});
            continue;
        }
        const std::string code = str_of(meta, "locale");
        // The code names a file of this folder: it must be a plain name part.
        if (code.empty() || !plain_file_name_part(code, why)) continue;
        const std::string data_path = fs::combine_path(folder, translation_file_name(soft, code, false));
        if (!fs::path_exists(data_path, false)) continue;  // a meta file alone
        if (!fs::file_exists(data_path)) {
            base::TBytes probe;
            // The path exists but is no regular file. This call is made for the reason it puts
            // into why; the byte it might read is not used.
            fs::load_regular_file_tail(data_path, probe, 1, why);
            AddLog(log::LK_WARNING, "Translation file \"%s\" skipped: the file %s", base::Args{data_path, why});
            continue;
        }
        ILocalePtr loc = find_listed_locale(code);
        if (!loc) continue;

        TTranslationAvailable entry;
        entry.source = txsrc_local_file;
        entry.lang = loc;
        entry.channel = "local";
        entry.flag_svg = str_of(meta, "flag_svg");
        entry.path = data_path;

        // Set when a value missing from the meta file was worked out below. The file is then
        // written back, so the next listing finds the value and need not derive it again.
        bool rewrite = false;
        double date = num_of(meta, "date");
        // The date is looked for in three places: "date", then "revn" converted to local time,
        // then the creation time of the meta file. The result is stored as "date", which keeps it
        // fixed even if the file is later copied and gets a new creation time.
        if (date == 0) {
            if (const int64_t revn = int_of(meta, "revn"); revn != 0)
                date = fs::utc_to_local_datetime(unix_to_datetime(revn));
            if (date == 0) date = fs::get_file_creation_time(meta_path);
            if (date != 0) {
                meta["date"] = date;
                rewrite = true;
            }
        }
        entry.timestamp = date;

        int32_t or_count = int32_of(meta, "or_count");
        // The store's count stands in for a missing one. It is a reason to rewrite the file just
        // from 1 up, since saving 0 would leave the next listing with the same missing value.
        if (or_count == 0) {
            or_count = store ? store->count() : 0;
            meta["or_count"] = or_count;
            if (or_count >= 1) rewrite = true;
        }
        entry.or_count = or_count;

        int32_t tx_count = int32_of(meta, "tx_count");
        // The count is rebuilt from the data file, which has to be read in full. A result of 0
        // looks like a missing count and is worked out again next time.
        if (tx_count == 0) {
            TJson data;
            if (read_translation_json_file(data_path, data) && data.is_object()) {
                auto txs = data.find("tx");
                if (txs != data.end() && txs->is_array()) {
                    rewrite = true;
                    for (const TJson& e : *txs) {
                        if (!e.is_object()) continue;
                        IOriginalItemInternalPtr org;
                        const std::string otid = str_of(e, "otid");
                        if (!store || otid.empty() || !store->ByID(otid, org) || !org) continue;
                        int32_t lines = org->string_count();
                        auto trad = e.find("trad");
                        const int32_t ntrad =
                            trad != e.end() && trad->is_array() ? static_cast<int32_t>(trad->size()) : 0;
                        // Each entry counts the lines that have both an original and a
                        // translation: 3 original lines with 2 translated ones add 2, and 1
                        // original line with 4 translated ones adds 1. Entries whose original is
                        // not in the store have added nothing.
                        tx_count += std::min(lines, ntrad);
                    }
                    meta["tx_count"] = tx_count;
                }
            }
        }
        entry.tx_count = tx_count;

        // A failed write is just logged. The entry is complete in memory and is listed all the
        // same; its values are derived again next time.
        if (rewrite && !write_translation_json_file(meta_path, meta))
            AddLog(log::LK_WARNING, "Unable to save translation meta information in file \"%s\"",
                   base::Args{meta_path});
        found.push_back(std::move(entry));
    }
    return merge_local_listing(found);
}

// Moves the entries out of found, which must not be used afterwards, and returns how many are new
// or replaced. Stored entries whose file is gone are not removed here; loading one gives 0, as
// load_entry tests for the file first.
int32_t TTranslationParser::merge_local_listing(TTranslationAvailableList& found) {
    std::unique_lock g(Flock);
    if (Favailables.empty()) {
        for (size_t i = 0; i < found.size(); ++i) found[i].index = static_cast<int32_t>(i);
        Favailables = std::move(found);
        return static_cast<int32_t>(Favailables.size());
    }
    int32_t count = 0;
    for (TTranslationAvailable& n : found) {
        // The channel is not compared, because entries of the local folder all carry the channel
        // "local". Language and source identify them.
        auto stored = std::find_if(Favailables.begin(), Favailables.end(), [&](const TTranslationAvailable& s) {
            return s.lang == n.lang && s.source == n.source;
        });
        if (stored == Favailables.end()) {
            n.index = static_cast<int32_t>(Favailables.size());
            Favailables.push_back(std::move(n));
            ++count;
            continue;
        }
        // The listed file is what the folder holds now: a date within a
        // millisecond leaves the entry; any other date, newer or older,
        // replaces it (its loaded translation no longer matches the file).
        if (n.compare(*stored, true) == txc_same) continue;
        // The replacement takes over the stored entry's place, so it must take its index too, and
        // indexes held by callers go on meaning the same language.
        n.index = stored->index;
        *stored = std::move(n);
        ++count;
    }
    return count;
}

// ---- load operation ----------------------------------------------------------------

bool TTranslationParser::start_load_op(int32_t index) {
    TTranslationAvailable copy;
    {
        // The index is tested before the state is set, so a wrong index does not leave the parser
        // in tps_working. The entry is copied under the same lock, and the load does not depend on
        // later changes of the list.
        std::unique_lock g(Flock);
        if (Fload_state == tps_working) return false;
        if (index < 0 || index >= static_cast<int32_t>(Favailables.size())) return false;
        copy = Favailables[static_cast<size_t>(index)];
        Fload_state = tps_working;
    }
    return launch_load(copy);
}

// The entry need not be in the list: run_load merges it afterwards. This is how an entry with
// index -1, such as the one for the program's own texts, can be loaded.
bool TTranslationParser::start_load_op(const TTranslationAvailable& Tx) {
    {
        std::unique_lock g(Flock);
        if (Fload_state == tps_working) return false;
        Fload_state = tps_working;
    }
    return launch_load(Tx);
}

// Needs a locale, a channel and a server address; without one of them nothing starts and the state
// is unchanged. The entry is made here and not looked up. Its index is provisional, as
// merge_one_locked sets the final one.
bool TTranslationParser::start_preview_op(const ILocalePtr& locale, const std::string& channel) {
    TTranslationAvailable entry;
    {
        std::unique_lock g(Flock);
        if (Fload_state == tps_working || !locale || channel.empty() || Fupdate_url.empty()) return false;
        Fload_state = tps_working;
        entry.index = static_cast<int32_t>(Favailables.size());
        entry.source = txsrc_online;
        entry.lang = locale;
        entry.channel = channel;
        entry.path = Fupdate_url;
    }
    return launch_load(entry, true);
}

// Expects the caller to have set Fload_state to tps_working already. It ends that state itself
// just when the worker cannot be started; otherwise run_load does.
bool TTranslationParser::launch_load(const TTranslationAvailable& copy, bool preview) {
    auto self = shared_from_this();
    try {
        Fload_worker.start([self, copy, preview]() mutable { self->run_load(std::move(copy), preview); });
    } catch (...) {
        std::unique_lock g(Flock);
        Fload_state = tps_error;
        return false;
    }
    return true;
}

// Runs on the load worker. The loaders return -1 for a failure, 0 for nothing loaded, 1 for
// loaded, and 2 for loaded and also saved to the language folder. They fill in the worker's own
// copy of the entry, which is put into the shared list at the end.
void TTranslationParser::run_load(TTranslationAvailable copy, bool preview) {
    int32_t result = -1;
    try {
        // Called without Flock: the loaders take it themselves for short reads, and a download
        // under the lock would block every reader of the parser.
        result = preview ? load_preview_entry(copy) : load_entry(copy);
    } catch (const std::exception& e) {
        AddLog(log::LK_EXCEPTION, "Loading of a translation failed: %s", base::Args{e.what()});
        result = -1;
    }
    const bool own_texts = is_software_language(copy);
    std::shared_ptr<ITranslationParserClient> client;
    {
        std::unique_lock g(Flock);
        Fload_state = result == 0 ? tps_success_nochange : result < 0 ? tps_error : tps_success_loaded;
        if (own_texts) {
            // The program's own texts are no translation: none is in force,
            // and the list keeps only translations that exist.
            if (result > 0) {
                Fcurrent = nullptr;
                // Held weakly, so the parser does not keep this translation alive. mark_applied
                // compares with it to recognise the program's own texts.
                Fsoftware_tx = copy.tx;
            }
        } else {
            if (result > 0) Fcurrent = copy.tx;
            // Merged whatever the result was, so an entry that failed to load is in the list as
            // well. Fcurrent changes just on success, and a failed load leaves the former
            // translation in place.
            merge_one_locked(copy);
        }
        // The download now also exists as a file, so a second entry for the local folder is added.
        // It shares the loaded translation and points to the saved data file, which makes it known
        // without another listing.
        if (result == 2 && copy.is_public()) {
            TTranslationAvailable local = copy;
            local.source = txsrc_local_file;
            local.channel = "local";
            if (auto tx = as_translation(copy.tx)) local.path = tx->Getdata_file_path();
            merge_one_locked(std::move(local));
        }
        client = Fclient;
    }
    if (client) {
        auto self = shared_from_this();
        // The client is first told that the operation ended and then given the translation, with
        // the lock released for both calls. Both come after failed loads too, so the translation
        // can be null.
        client->operation_done(self);
        client->translation_loaded(self, copy.tx);
    }
}

// Flock must be held exclusively. Either replaces the matching entry in place, keeping its index,
// or appends with the next position as index. The channel is compared just for entries whose
// is_public() holds; for others source and language decide.
void TTranslationParser::merge_one_locked(TTranslationAvailable entry) {
    const bool pub = entry.is_public();
    auto stored = std::find_if(Favailables.begin(), Favailables.end(), [&](const TTranslationAvailable& s) {
        return s.source == entry.source && s.lang == entry.lang && (!pub || s.channel == entry.channel);
    });
    if (stored != Favailables.end()) {
        entry.index = stored->index;
        *stored = std::move(entry);
    } else {
        entry.index = static_cast<int32_t>(Favailables.size());
        Favailables.push_back(std::move(entry));
    }
}

int32_t TTranslationParser::load_entry(TTranslationAvailable& entry) {
    switch (entry.source) {
        case txsrc_resource: {
            // Has to come before the test for an empty path: the entry for the program's own texts
            // carries no path and would otherwise be answered with 0.
            if (is_software_language(entry)) return load_software_entry(entry);
            if (entry.path.empty()) return 0;
            std::string meta_text, data_text, why;
            if (!read_resource(entry.path + "_meta", meta_text) || !read_resource(entry.path + "_data", data_text)) {
                AddLog(log::LK_ERROR, "Translation resource \"%s\" not found", base::Args{entry.path});
                return -1;
            }
            TJson meta, data;
            if (!parse_translation_json(meta_text, meta, &why) || !parse_translation_json(data_text, data, &why)) {
                AddLog(log::LK_ERROR, "Translation resource \"%s\" refused: %s", base::Args{entry.path, why});
                return -1;
            }
            return build_from_objects(entry, &meta, &data, {}, {});
        }
        case txsrc_local_file: {
            if (!fs::file_exists(entry.path)) return 0;
            std::string meta_path = entry.path;
            const size_t at = meta_path.find("_data.");
            // Meta and data files differ in this part of the name, so "app_de_data.x" gives
            // "app_de_meta.x". Both parts are six characters long.
            if (at != std::string::npos) meta_path.replace(at, 6, "_meta.");
            TJson meta, data;
            std::string why;
            if (!read_translation_json_file(meta_path, meta, &why) ||
                !read_translation_json_file(entry.path, data, &why)) {
                AddLog(log::LK_ERROR, "Translation file \"%s\" refused: %s", base::Args{entry.path, why});
                return -1;
            }
            return build_from_objects(entry, &meta, &data, meta_path, entry.path);
        }
        case txsrc_online: return load_online_entry(entry);
    }
    return 0;
}

// Just the translation and the loaded mark are set. The counts and date of the entry stay as they
// were, since there is no file to take them from.
int32_t TTranslationParser::load_software_entry(TTranslationAvailable& entry) {
    // A translation without entries: every original stands for itself.
    auto tx = new_translation(entry.lang, txsrc_resource);
    if (!tx) return -1;
    entry.tx = tx;
    entry.loaded = true;
    return 1;
}

// Both objects are checked before a translation is created, so a refused one has no effect on the
// originals. The meta object is required, the data object is not. The paths are empty for
// resources and are then not set.
int32_t TTranslationParser::build_from_objects(TTranslationAvailable& entry, const TJson* meta, const TJson* data,
                                               const std::string& meta_path, const std::string& data_path) {
    if (!meta) return -1;
    std::string why;
    if (!check_translation_object(*meta, ETranslationObjectKind::tok_meta, why) ||
        (data && !check_translation_object(*data, ETranslationObjectKind::tok_data, why))) {
        AddLog(log::LK_ERROR, "Translation refused: %s", base::Args{why});
        return -1;
    }
    auto tx = as_translation(new_translation(entry.lang, entry.source));
    if (!tx) return -1;
    if (!meta_path.empty()) tx->Setmeta_file_path(meta_path);
    if (!data_path.empty()) tx->Setdata_file_path(data_path);
    int32_t result;
    // The meta object may already hold the whole translation, which gives 1. If it held just the
    // description, the data object is loaded into the same translation, and without usable data
    // the result is 0. Any other state is a failure.
    const ETranslationState s = tx->load_json(meta);
    if (s == txs_loaded)
        result = 1;
    else if (s == txs_meta)
        result = data && tx->load_json(data) == txs_loaded ? 1 : 0;
    else
        result = -1;
    if (result == 1) take_loaded(entry, tx);
    return result;
}

// The listed counts and date may be missing or out of date, so they are replaced by those of the
// translation just loaded.
void TTranslationParser::take_loaded(TTranslationAvailable& entry, const ITranslationPtr& tx) {
    const TTranslationStats stats = tx->Getstats();
    entry.tx = tx;
    entry.loaded = true;
    entry.tx_count = stats.available_count;
    entry.or_count = stats.original_count;
    entry.timestamp = tx->Gettranslation_date();
}

// Asks for the translation, checks the answer step by step, and just then lets it replace the
// entries in force. A failed request gives 0, with post having logged it; an answer that came but
// is refused gives -1.
int32_t TTranslationParser::load_online_entry(TTranslationAvailable& entry) {
    if (entry.path.empty() || !entry.lang) return 0;
    std::string server, soft, local;
    {
        std::shared_lock g(Flock);
        server = Fupdate_url;
        soft = Fsoft_name;
        local = Flocal_path;
    }
    // The entry names either a path on the list server, recognised by its leading slash, or a
    // complete address. The first character can be read because an empty path has returned above.
    const std::string url = entry.path[0] == '/' ? with_server_path(server, entry.path) : entry.path;
    // A list that came over TLS names no download in the clear: what is
    // downloaded is applied and kept, as a redirect from it would not be.
    if (net::is_https_address(server) && !net::is_https_address(url)) {
        AddLog(log::LK_ERROR, "Translation download refused: \"%s\" is not a secure address", base::Args{url});
        return -1;
    }
    TJson answer;
    if (!post(url,
              {{"soft", soft},
               {"lang", entry.lang->Getlanguage_code()},
               {"fname", entry.fname},
               {"chan", entry.channel},
               {"merge_public", "1"},
               {"op", "download"}},
              answer))
        return 0;
    if (!answer.is_object()) {
        AddLog(log::LK_ERROR, "Downloaded translation refused: the answer is no JSON object");
        return -1;
    }
    auto success = answer.find("success");
    // Just the JSON value true passes. A number 1 or the text "true" is treated like a missing
    // member.
    if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
        AddLog(log::LK_ERROR, "Translation download failed: the server answered no \"success\"");
        return -1;
    }
    // The answer names the member that holds the translation: with "lang" set to "de", the object
    // is found under "de". Without a name there is nothing to look up, and the answer is refused.
    const std::string member = str_of(answer, "lang");
    auto obj = member.empty() ? answer.end() : answer.find(member);
    if (obj == answer.end()) {
        AddLog(log::LK_ERROR, "Downloaded translation refused: the answer holds no translation \"%s\"",
               base::Args{member});
        return -1;
    }
    std::string why;
    if (!check_translation_object(*obj, ETranslationObjectKind::tok_data, why)) {
        AddLog(log::LK_ERROR, "Downloaded translation refused: %s", base::Args{why});
        return -1;
    }
    // A new translation hangs its entries on the store's originals, in place
    // of those of the translation in force: a refused one puts them back.
    std::vector<std::pair<IOriginalItemInternalPtr, ITranslatedItemInternalPtr>> held;
    if (auto store = original_provider())
        for (const auto& o : store->original_items()) {
            ITranslatedItemInternalPtr e;
            o->tx_avail(e);
            held.emplace_back(o, std::move(e));
        }
    auto tx = as_translation(new_translation(entry.lang, txsrc_online));
    if (!tx) return -1;
    const ETranslationState s = tx->load_json(&*obj);
    if (s == txs_meta) return 0;
    if (s != txs_loaded) {
        AddLog(log::LK_ERROR, "Downloaded translation refused: it cannot be read as a translation");
        return -1;
    }
    // A text that would be refused on screen refuses the download: it is
    // neither used nor kept in the language folder, where the next start
    // would list it again.
    std::string original;
    if (tx->find_refused_markup(original, why)) {
        for (const auto& [o, e] : held) o->attach_translation(e);
        AddLog(log::LK_ERROR, "Downloaded translation refused: the translation of \"%s\" is refused (%s)",
               base::Args{original, why});
        return -1;
    }
    entry.tx = tx;
    entry.loaded = true;
    TTranslationStats stats = tx->Getstats();
    // The larger count wins and is written to both sides. If the list said 120 and the translation
    // itself counts 100, both end with 120; if the translation counts 130, the entry is raised to
    // 130.
    if (entry.tx_count > stats.available_count) {
        stats.available_count = entry.tx_count;
        tx->Setstats(stats);
    } else {
        entry.tx_count = stats.available_count;
    }
    entry.or_count = stats.original_count;
    entry.timestamp = tx->Gettranslation_date() + kOneSecond;
    // Kept on disk just for public translations and with a folder configured. The result 2 tells
    // run_load to add the entry for the local file.
    if (!local.empty() && entry.is_public()) {
        tx->SaveMetaFile(local);
        tx->SaveDataFile(local, false);
        return 2;
    }
    return 1;
}

// The translation fetches its own content here instead of going through post, and nothing is saved
// to the language folder. An exception from it reaches run_load, which logs it and reports a
// failed load.
int32_t TTranslationParser::load_preview_entry(TTranslationAvailable& entry) {
    auto tx = as_translation(new_translation(entry.lang, txsrc_online));
    if (!tx) return -1;
    // The mismatches of the answer's language or software name raise.
    if (!tx->load_online(entry.lang, soft_name(), entry.channel)) return 0;
    take_loaded(entry, tx);
    return 1;
}

// The poster is copied under the lock and called without it, so a slow request blocks neither
// readers nor set_poster. False covers both a missing poster and a failed request; just the second
// is logged.
bool TTranslationParser::post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params,
                              TJson& answer) {
    TTranslationPoster poster;
    {
        std::shared_lock g(Flock);
        poster = Fposter;
    }
    if (!poster) return false;
    std::string error;
    if (poster(url, params, answer, error)) return true;
    AddLog(log::LK_WARNING, "Translation server request failed: %s", base::Args{error});
    return false;
}

// ---- choosing ----------------------------------------------------------------------

bool TTranslationParser::best_available_locked(const ILocalePtr& locale, TTranslationAvailable& TxAvail) {
    // Cleared first, so after false the caller holds an empty entry and no leftover. The search
    // starts from a completion of 0 and takes just higher ones: an entry without any completion is
    // not chosen, and of equal ones the first in the list wins.
    TxAvail = TTranslationAvailable();
    const TTranslationAvailable* best = nullptr;
    float best_completion = 0;
    for (const auto& e : Favailables) {
        if (e.lang != locale) continue;
        const float c = e.completion();
        if (c > best_completion) {
            best = &e;
            best_completion = c;
        }
    }
    if (!best) return false;
    TxAvail = *best;
    return true;
}

bool TTranslationParser::best_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) {
    std::shared_lock g(Flock);
    return best_available_locked(locale, TxAvail);
}

// A negative index asks for the most complete translation in the user's default locale. Other
// indexes are positions in the list, and one past its end gives false.
bool TTranslationParser::is_available(int32_t index, TTranslationAvailable& TxAvail) {
    if (index < 0) {
        ILocalePtr user = base::get_international()->Getuser_default();
        std::shared_lock g(Flock);
        return best_available_locked(user, TxAvail);
    }
    std::shared_lock g(Flock);
    if (index >= static_cast<int32_t>(Favailables.size())) return false;
    TxAvail = Favailables[static_cast<size_t>(index)];
    return true;
}

// Chooses by date and not by completion, unlike best_available_locked. An equal date replaces the
// earlier find, so with dates 45000, 45010 and 45010 the third entry is returned. TxAvail is left
// untouched when nothing matches.
bool TTranslationParser::by_locale_locked(const ILocalePtr& locale, TTranslationAvailable& TxAvail) {
    const TTranslationAvailable* latest = nullptr;
    for (const auto& e : Favailables)
        if (e.lang == locale && (!latest || e.timestamp >= latest->timestamp)) latest = &e;
    if (!latest) return false;
    TxAvail = *latest;
    return true;
}

bool TTranslationParser::is_available(const ILocalePtr& locale, TTranslationAvailable& TxAvail) {
    std::shared_lock g(Flock);
    return by_locale_locked(locale, TxAvail);
}

// Accepts two forms: a language id such as "de", answered with the latest entry of that language,
// and a key such as "de|beta", which names a channel too. With prepare_online set, an unknown key
// of the second form adds an entry to the list, so the call is then no mere query.
bool TTranslationParser::is_available(const std::string& lang_id, TTranslationAvailable& TxAvail,
                                      bool prepare_online) {
    const size_t bar = lang_id.find('|');
    if (bar == std::string::npos || bar == 0) {
        // The catalogue knows "user" only when the platform named the user's
        // locale; its default locale stands for it in every case.
        ILocalePtr loc;
        if (lang_id == kSystemLanguage) loc = base::get_international()->Getuser_default();
        else if (!base::get_international()->find_lang(lang_id, loc)) loc = nullptr;
        if (!loc) return false;
        // The system language ("user") without a translation of it, and the
        // software's own language, are the program's own texts.
        const ILocalePtr own = software_language();
        std::shared_lock g(Flock);
        if (by_locale_locked(loc, TxAvail)) return true;
        if (lang_id != kSystemLanguage && loc != own) return false;
        TxAvail = software_entry_locked(own);
        return true;
    }
    ILocalePtr loc;
    if (!base::get_international()->find_lang(trim(lang_id.substr(0, bar)), loc)) loc = nullptr;
    const std::string channel = lang_id.substr(bar + 1);
    {
        std::shared_lock g(Flock);
        for (const auto& e : Favailables)
            if (e.key() == lang_id) {
                TxAvail = e;
                return true;
            }
        // A public translation the server does not list: its copy kept in
        // the local folder.
        if (loc && (channel == "public" || channel.empty()))
            for (const auto& e : Favailables)
                if (e.lang == loc && e.source == txsrc_local_file) {
                    TxAvail = e;
                    return true;
                }
    }
    // Keys of the local folder and of resources name no server channel.
    if (!prepare_online || !loc || channel == "local" || channel == "resource") return false;
    // The shared lock has ended with the block above, since it cannot be turned into an exclusive
    // one while held. The new entry has no counts or date yet; it carries the server address as
    // its path, so that load_online_entry can ask for the channel.
    std::unique_lock g(Flock);
    TTranslationAvailable n;
    n.index = static_cast<int32_t>(Favailables.size());
    n.source = txsrc_online;
    n.lang = loc;
    n.path = Fupdate_url;
    n.channel = channel;
    Favailables.push_back(n);
    TxAvail = n;
    return true;
}

// Describes the program's own texts as an entry that is not part of the list, which the index -1
// shows. Flock must be held, as Fapplied_software is read here and written by mark_applied.
TTranslationAvailable TTranslationParser::software_entry_locked(const ILocalePtr& own) {
    TTranslationAvailable e;
    e.index = -1;
    e.source = txsrc_resource;
    e.lang = own;
    e.loaded = Fapplied_software;
    return e;
}

// Records which translation is now in use; null stands for the program's own texts. Other entries
// give up their loaded translation, so its memory can be freed once nobody else holds it. The
// result tells whether the list has entries, not whether aTx was among them.
bool TTranslationParser::mark_applied(const ITranslationPtr& aTx) {
    std::unique_lock g(Flock);
    Fapplied_software = !aTx || aTx == Fsoftware_tx.lock();
    for (auto& e : Favailables) {
        e.loaded = e.tx && e.tx == aTx;
        if (!e.loaded) e.tx = nullptr;
    }
    return !Favailables.empty();
}

// Collects what can be loaded without the server, from resources and from the local folder. The
// caller's list is emptied first, also when the result is false.
bool TTranslationParser::get_local_available(TTranslationAvailableList& list) {
    list.clear();
    std::shared_lock g(Flock);
    for (const auto& e : Favailables)
        if (e.source == txsrc_resource || e.source == txsrc_local_file) list.push_back(e);
    return !list.empty();
}

bool TTranslationParser::get_online_available(TTranslationAvailableList& list) {
    list.clear();
    std::shared_lock g(Flock);
    for (const auto& e : Favailables)
        if (e.source == txsrc_online) list.push_back(e);
    return !list.empty();
}

}  // namespace orvid::l10n
