// src/l10n/translation_file_format.cpp
#include "l10n/translation_file_format.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/html.h"
#include "base/international.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "l10n/originals.h"
#include "l10n/translation_parser.h"

namespace orvid::l10n {

namespace {

// Typed reads of optional members: a missing or null member gives the
// default (the shape was checked before, so a present member has its type).
std::string str_of(const TJson& j, const char* key, const std::string& def = {}) {
    auto it = j.find(key);
    // The type test sends a member of another type to the default as well, since get would throw
    // on it.
    return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}
double num_of(const TJson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
int64_t int_of(const TJson& j, const char* key) {
    // Unlike the two readers above there is no type test here: whatever is present goes to
    // json_to_int64, and a missing member gives 0.
    auto it = j.find(key);
    return it == j.end() ? 0 : json_to_int64(*it);
}
int32_t int32_of(const TJson& j, const char* key) {
    const int64_t v = int_of(j, key);
    // Values outside the 32-bit range stop at its ends: 3000000000 becomes 2147483647, where a
    // plain cast would turn it into -1294967296.
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
const TJson* array_of(const TJson& j, const char* key) {
    auto it = j.find(key);
    // Points into j, so it is valid just while j lives unchanged. Null means missing or no array;
    // an empty array gives a valid pointer, which callers test with empty().
    return it != j.end() && it->is_array() ? &*it : nullptr;
}

std::string file_code(TTranslation& tx) {
    ILocalePtr loc = tx.Getlocale();
    // This code goes into the file names when saving and when working out default paths, so both
    // have to get it from here to agree.
    return loc ? loc->Getlanguage_code() : lcid_file_code(tx.Getlcid());
}

std::string lookup_folder_of(TTranslation& tx) {
    // Not expanded yet; empty without a store.
    INakedOriginalProviderPtr p = tx.provider();
    return p ? p->Getlookup_folder() : std::string();
}

// The catalogue's locale for a "locale" text: the code itself, else the part
// before the first "_" searched by language code.
ILocalePtr find_file_locale(const std::string& text) {
    if (text.empty()) return nullptr;
    auto intl = base::get_international();
    ILocalePtr loc;
    // The full text is tried first, so "pt_BR" finds its own locale if the catalogue has one, and
    // "pt" is searched just after that fails.
    if (intl->find_lang(text, loc) && loc) return loc;
    const size_t us = text.find('_');
    // A text that starts with "_" has no language part to search for, so it gives null.
    if (us != std::string::npos && us > 0) {
        ILocalePtr part;
        if (intl->find(text.substr(0, us), part, base::EIntlSearchCriterias::from_raw(2)) && part) return part;
    }
    return nullptr;
}

// Loads every element of one entry array into new entries of tx; answers
// whether one gave a usable line. counter grows by the lines (per_line) or by
// one per usable entry.
bool load_entries(TTranslation& tx, const TJson& arr, TTranslationStats& stats, bool count_lines,
                  int64_t* max_revision) {
    bool any = false;
    // tx has to be owned by a shared_ptr, or shared_from_this throws.
    ITranslationInternalPtr self = std::static_pointer_cast<ITranslationInternal>(tx.shared_from_this());
    for (const TJson& e : arr) {
        // Created without an original; loading the entry finds it from the JSON and links the two.
        ITranslatedItemInternalPtr item = new_localised_item(self, nullptr);
        const int32_t n = item->load_json(&e);
        // n is the smaller of the original's string count and the lines read. It is 0 with no
        // original or no lines, and -1 when the element is no object, so such an entry is
        // unusable.
        if (n >= 1) {
            // An entry with 3 lines for an original of 2 strings gives n = 2: it adds 2 when lines
            // are counted and 1 otherwise.
            stats.available_count += count_lines ? n : 1;
            // Usable entries alone raise the maximum, starting from the value the caller put in.
            if (max_revision) *max_revision = std::max(*max_revision, item->Getrevision());
            any = true;
        } else {
            // Counts one for each unusable entry, however many lines it had.
            stats.orphan_translation += 1;
            item->clear();
        }
    }
    return any;
}

// Whether the translation's meta (or data) path is its fallback, the one it
// answers while no path was stored: the file name in the store's folder (or
// the current folder without a store).
bool path_not_stored(TTranslation& tx, bool meta) {
    const std::string lookup = lookup_folder_of(tx);
    const std::string folder =
        tx.provider() ? fs::expand_path(lookup, true) : fs::get_known_folder(fs::KF_CURRENT);
    const std::string fallback = fs::combine_path(folder, translation_file_name(tx.Getsoft_name(), file_code(tx), meta));
    const std::string current = meta ? tx.Getmeta_file_path() : tx.Getdata_file_path();
    // A path that was stored but happens to equal the fallback cannot be told apart from it and
    // counts as not stored.
    return current.empty() || current == fallback;
}

void refuse_file(const std::string& file_name, const std::string& why) {
    // Always throws, so load_file relies on it to stop before the object is read.
    throw ETranslationFileError(
        base::format("file \"%s\" is not a translation file: %s", {file_name, why}));
}

// Has no fields: all state sits in the translation or entry passed in, so one installed object
// serves every translation. Files and online answers are first checked for their shape, then
// load_json or load_online fills the translation's fields and load_entries creates the entries,
// which come back to item_load_json for their contents. Saving runs the other way, from
// save_meta_file and save_data_file through the build methods.
class TTranslationFileFormat : public ITranslationFileFormat {
public:
    ETranslationState load_file(TTranslation& tx, const std::string& file_name) override;
    ETranslationState load_json(TTranslation& tx, const json* src) override;
    bool load_online(TTranslation& tx, const ILocalePtr& loc, const std::string& aSoftName,
                     const std::string& aChannel) override;
    json build_meta(TTranslation& tx) override;
    json build_data(TTranslation& tx, bool embed_meta, bool embed_originals) override;
    void save_meta_file(TTranslation& tx, const std::string& directory) override;
    void save_data_file(TTranslation& tx, const std::string& directory, bool embed_meta) override;
    json item_build_json(TlocalisedItem& item, bool all_infos) override;
    int32_t item_load_json(TlocalisedItem& item, const json* src) override;
};

json TTranslationFileFormat::build_meta(TTranslation& tx) {
    json j = json::object();
    j[kYuqTypeKey] = kTranslationMetaType;
    // Zero and empty values are left out here and below. The readers give 0 or an empty text for a
    // missing member, so a revision of 0 reads back as 0.
    if (const double d = tx.Gettranslation_date(); d != 0) j["date"] = d;
    if (const int64_t r = tx.Getrevision(); r != 0) j["revn"] = r;
    ILocalePtr loc = tx.Getlocale();
    if (loc) j["locale"] = loc->Getlanguage_code();
    // The locale's own lcid wins; the translation's is used when there is no locale or the locale
    // answers 0.
    const int32_t lcid = loc && loc->Getwindows_lcid() != 0 ? loc->Getwindows_lcid() : tx.Getlcid();
    if (lcid != 0) j["lcid"] = lcid;
    if (std::string lb = tx.Getline_break(); !lb.empty()) j["lb"] = lb;
    if (std::string dp = tx.Getdata_file_path(); !dp.empty()) j["dp"] = dp;
    if (std::string sn = tx.Getsoft_name(); !sn.empty()) j["sname"] = sn;
    if (std::string flag = tx.Getflag_svg(); !flag.empty()) j["flag_svg"] = flag;
    const TTranslationStats stats = tx.Getstats();
    if (stats.available_count != 0) j["tx_count"] = stats.available_count;
    // Written whenever there is a store, even for a count of 0; without a store the member is
    // absent.
    if (INakedOriginalProviderPtr p = tx.provider()) j["or_count"] = p->count();
    auto infos = tx.Getinformations();
    if (!infos.empty()) {
        json arr = json::array();
        // Keys and values alternate in one flat array, so two pairs become four elements and the
        // order of the pairs is kept.
        for (auto& [k, v] : infos) {
            arr.push_back(k);
            arr.push_back(v);
        }
        j["infos"] = std::move(arr);
    }
    return j;
}

json TTranslationFileFormat::build_data(TTranslation& tx, bool embed_meta, bool embed_originals) {
    json j = embed_meta ? build_meta(tx) : json::object();
    // Set after the meta part, because build_meta writes its own type under the same key and a
    // data file must carry the data type.
    j[kYuqTypeKey] = kTranslationDataType;
    json arr = json::array();
    if (INakedOriginalProviderPtr p = tx.provider()) {
        // embed_originals decides how an entry names its original: the whole object when true,
        // just its id when false. An id can be resolved later just against a store that knows it.
        for (const auto& entry : p->translations(false)) arr.push_back(entry->build_json(embed_originals));
    }
    // Always present, as an empty array when there is no store or no entry.
    j["tx"] = std::move(arr);
    j["chan"] = tx.Getchannel();
    return j;
}

void TTranslationFileFormat::save_meta_file(TTranslation& tx, const std::string& directory) {
    const std::string folder = resolve_translation_folder(directory, lookup_folder_of(tx));
    const std::string code = file_code(tx);
    const std::string soft = tx.Getsoft_name();
    // Has to precede build_meta, which writes the data path into the meta file. The file therefore
    // names the data file in this folder even before that one is saved.
    tx.Setdata_file_path(fs::combine_path(folder, translation_file_name(soft, code, false)));
    const std::string meta_path = fs::combine_path(folder, translation_file_name(soft, code, true));
    tx.Setmeta_file_path(meta_path);
    // Looked up before writing, since afterwards the new file would answer for the old one. A
    // failed write raises just when a file was there before.
    const bool existed = fs::file_exists(meta_path);
    // The new content replaces the old one in one rename, so the old meta
    // file stays whole until the new one is complete.
    if (!write_translation_json_file(meta_path, build_meta(tx)) && existed)
        throw ETranslationFileError(base::format("Unable to update Meta info file: \"%s\"", {meta_path}));
}

void TTranslationFileFormat::save_data_file(TTranslation& tx, const std::string& directory, bool embed_meta) {
    const std::string folder = resolve_translation_folder(directory, lookup_folder_of(tx));
    const std::string data_path =
        fs::combine_path(folder, translation_file_name(tx.Getsoft_name(), file_code(tx), false));
    tx.Setdata_file_path(data_path);
    // The entries carry ids and not whole originals, so reading the file back needs the store.
    write_translation_json_file(data_path, build_data(tx, embed_meta, false));
}

ETranslationState TTranslationFileFormat::load_file(TTranslation& tx, const std::string& file_name) {
    json j;
    if (!read_translation_json_file(file_name, j))
        throw ETranslationFileError(base::format("file \"%s\" is not json formatted", {file_name}));
    std::string why;
    // Done before anything is read into tx, so a file of the wrong shape leaves the translation as
    // it was, and the typed readers can rely on the members' types.
    if (!check_translation_object(j, ETranslationObjectKind::tok_meta, why)) refuse_file(file_name, why);
    const ETranslationState state = load_json(tx, &j);
    if (state == txs_meta) {
        // Comes before the path tests, because the default names they compare with contain the
        // soft name.
        if (tx.Getsoft_name().empty()) tx.Setsoft_name(soft_name_from_file_name(file_name, file_code(tx)));
        // A path that was set explicitly is kept. The meta path is settled first, as the data path
        // below is built from its folder.
        if (path_not_stored(tx, true)) tx.Setmeta_file_path(file_name);
        if (path_not_stored(tx, false))
            tx.Setdata_file_path(fs::combine_path(fs::extract_file_dir(tx.Getmeta_file_path()),
                                                  translation_file_name(tx.Getsoft_name(), file_code(tx), false)));
    } else if (state == txs_loaded) {
        if (path_not_stored(tx, true)) tx.Setmeta_file_path(file_name);
        if (path_not_stored(tx, false)) tx.Setdata_file_path(file_name);
    }
    return state;
}

ETranslationState TTranslationFileFormat::load_json(TTranslation& tx, const json* src) {
    // Without an object to read nothing is changed, and the answer is the present state.
    if (!src || !src->is_object()) return tx.Getstate();
    const json& j = *src;
    ETranslationState state = tx.Getstate();
    // A loaded translation is not read again. A caller that wants new entries has to lower the
    // state first, as LoadFromFile does.
    if (state == txs_loaded) return txs_loaded;
    // The meta fields are taken just from the first object read. A data file that follows its meta
    // file arrives with txs_meta, so it does not overwrite the date, revision or names.
    if (state == txs_empty) {
        ILocalePtr loc = tx.Getlocale();
        // A locale that is already set stands, and the one named in the object is then ignored.
        if (!loc) {
            loc = find_file_locale(str_of(j, "locale"));
            // Returns before any field is written, so an unknown language leaves the translation
            // empty.
            if (!loc) return txs_empty;
            tx.Setlocale(loc);
        }
        TTranslationStats stats;
        tx.Settranslation_date(num_of(j, "date"));
        tx.Setrevision(int_of(j, "revn"));
        tx.Setline_break(str_of(j, "lb"));
        // The soft name and the flag change just when the object has them, so values set earlier
        // survive an object without them.
        if (j.contains("sname")) tx.Setsoft_name(str_of(j, "sname"));
        if (j.contains("flag_svg")) tx.Setflag_svg(str_of(j, "flag_svg"));
        // The counts as the file states them; they are replaced once entries are read below.
        stats.available_count = int32_of(j, "tx_count");
        stats.original_count = int32_of(j, "or_count");
        tx.Setstats(stats);
        state = txs_meta;
        tx.Setstate(state);
    }
    INakedOriginalProviderPtr store = tx.provider();
    // Entries need originals to hang on, so without a store the result ends at the meta fields.
    if (!store) return state;
    tx.Setchannel(str_of(j, "chan"));
    TTranslationStats stats = tx.Getstats();
    bool public_read = false;
    const TJson* pub = array_of(j, "public_tx");
    // The public entries are read before those in "tx", so for an original named in both the "tx"
    // entry is attached last.
    if (pub && !pub->empty()) {
        stats.original_count = store->count();
        stats.available_count = 0;
        public_read = true;
        if (load_entries(tx, *pub, stats, true, nullptr)) state = txs_loaded;
    }
    const TJson* txs = array_of(j, "tx");
    if (txs && !txs->empty()) {
        // The counts restart just once. If "public_tx" gave 5 lines and "tx" gives 2,
        // available_count ends at 7; without public entries it starts from 0 here.
        if (!public_read) {
            stats.original_count = store->count();
            stats.available_count = 0;
        }
        // One usable entry in either array is enough for txs_loaded. If there is none the state
        // stays txs_meta.
        if (load_entries(tx, *txs, stats, true, nullptr)) state = txs_loaded;
    }
    tx.Setstats(stats);
    tx.Setstate(state);
    return state;
}

bool TTranslationFileFormat::load_online(TTranslation& tx, const ILocalePtr& loc, const std::string& aSoftName,
                                         const std::string& aChannel) {
    // Refused before anything changes; the state is left alone too.
    if (!loc) return false;
    // Just an empty translation takes over these values. Otherwise its own locale, soft name and
    // channel go into the request, and loc serves to check the answer.
    if (tx.Getstate() == txs_empty) {
        tx.Setlocale(loc);
        tx.Setsoft_name(aSoftName);
        tx.Setchannel(aChannel);
    }
    json j = get_online_json(tx);
    // get_online_json answers null for each of its failures, so they all end here with the state
    // set back to txs_empty.
    if (!j.is_object()) {
        tx.Setstate(txs_empty);
        return false;
    }
    std::string why;
    if (!check_translation_object(j, ETranslationObjectKind::tok_preview, why)) {
        // Set before the throw, so a caller that catches the error finds an empty translation and
        // not the earlier state.
        tx.Setstate(txs_empty);
        throw ETranslationFileError("Translation : the preview answer is not a translation: " + why);
    }
    // The block is optional, and without it neither check is made. Inside it, a missing member
    // reads as an empty text and so counts as a mismatch with any non-empty expected value.
    if (auto it = j.find("Locales"); it != j.end() && it->is_object()) {
        const std::string want_code = loc->Getlanguage_code();
        const std::string got_code = str_of(*it, "lang_code");
        if (got_code != want_code)
            throw ETranslationFileError(base::format(
                "Translation : Language code mismatch: expected: \"%s\" got: \"%s\"", {want_code, got_code}));
        const std::string want_soft = tx.Getsoft_name();
        const std::string got_soft = str_of(*it, "softname");
        if (got_soft != want_soft)
            throw ETranslationFileError(base::format(
                "Translation : Software name mismatch: expected: \"%s\" got: \"%s\"", {want_soft, got_soft}));
    }
    std::string lb = str_of(j, "lb");
    // A missing or empty line break becomes "\n", the same default that a new translation has.
    tx.Setline_break(lb.empty() ? "\n" : lb);
    ETranslationState state = txs_meta;
    tx.Setstate(state);
    // No date is read from the answer, so the time of loading is used.
    tx.Settranslation_date(now_datetime());
    // The translation's revision becomes the highest among its usable entries: entries with 4, 9
    // and 7 give 9, and with none it stays 0.
    int64_t revision = 0;
    TTranslationStats stats;
    if (INakedOriginalProviderPtr store = tx.provider()) {
        // The caller's channel has priority over the one in the answer.
        tx.Setchannel(!aChannel.empty() ? aChannel : str_of(j, "chan"));
        if (const TJson* txs = array_of(j, "tx"))
            if (load_entries(tx, *txs, stats, false, &revision)) state = txs_loaded;
    }
    tx.Setrevision(revision);
    tx.Setstats(stats);
    tx.Setstate(state);
    return state == txs_loaded;
}

json TTranslationFileFormat::item_build_json(TlocalisedItem& item, bool all_infos) {
    json j = json::object();
    IOriginalItemInternalPtr org = item.original_internal();
    if (org) {
        // With all infos the entry carries its whole original and can be read without a store;
        // otherwise it carries the id, which the store has to resolve. An entry without an
        // original gets neither member.
        if (all_infos)
            j["orig"] = org->build_json(true);
        else
            j["otid"] = org->Getid();
    }
    if (const int64_t r = item.Getrevision(); r != 0) j["revn"] = r;
    if (const int32_t q = item.Getquality(); q != 0) j["q"] = q;
    json trad = json::array();
    for (auto& line : item.Getas_array()) trad.push_back(line);
    // Written even when empty, while zero revisions and qualities and an empty digest are left
    // out.
    j["trad"] = std::move(trad);
    if (std::string sign = item.Getsignature(); !sign.empty()) j["sign"] = sign;
    return j;
}

int32_t TTranslationFileFormat::item_load_json(TlocalisedItem& item, const json* src) {
    // -1 sets "not an entry at all" apart from 0, an entry without an original or without lines.
    if (!src || !src->is_object()) return -1;
    const json& j = *src;
    // attach_translation takes a shared pointer, so the entry has to be owned by one already.
    ITranslatedItemInternalPtr self = std::static_pointer_cast<ITranslatedItemInternal>(item.shared_from_this());
    int32_t result = 0;
    auto orig = j.find("orig");
    if (orig != j.end() && orig->is_object()) {
        // Raises "Corrupt original file" for an object that is no original.
        // The original is not the store's and nothing else reaches it: the
        // entry keeps it, but it does not keep the entry, or the two (and the
        // translation the entry belongs to) would hold each other forever.
        IOriginalItemInternalPtr org = TOriginalItem::CreateFromJSON(&*orig);
        item.Setoriginal(org);
        result = org->string_count();
    } else {
        IOriginalItemInternalPtr org;
        ITranslationInternalPtr parent = item.parent();
        const std::string otid = str_of(j, "otid");
        // The id is resolved through the parent translation, which asks its store. An entry
        // without a parent or an id goes to the branch below.
        if (parent && !otid.empty() && parent->FindOriginalByID(otid, org) && org) {
            item.Setoriginal(org);
            // Links the other direction, so that lookups through the original reach this entry. An
            // embedded original is not linked back.
            org->attach_translation(self);
            result = org->string_count();
        } else {
            // The rest is still read, but result stays 0, so load_entries treats the entry as
            // unusable.
            item.Setoriginal(nullptr);
        }
    }
    item.Setrevision(int_of(j, "revn"));
    std::vector<std::string> lines;
    if (const TJson* trad = array_of(j, "trad")) {
        lines.reserve(trad->size());
        for (const TJson& t : *trad) {
            // An element that is no string becomes an empty line instead of being skipped, so the
            // lines after it keep their positions.
            std::string decoded;
            // A "&" that begins no entity is kept as written, so texts saved
            // as they are read back unchanged.
            base::html_decode(t.is_string() ? t.get_ref<const std::string&>() : std::string(), decoded);
            lines.push_back(std::move(decoded));
        }
    }
    const int32_t nlines = static_cast<int32_t>(lines.size());
    item.Setas_array(lines);
    // Follows the lines, so the digest from the file is the one that remains, whatever Setas_array
    // does with it.
    item.Setsignature(str_of(j, "sign"));
    item.Setquality(int32_of(j, "q"));
    // Counts the strings that have both sides: an original of 3 strings with 2 lines gives 2, and
    // no lines give 0.
    return std::min(result, nlines);
}

}  // namespace

void install_translation_files() {
    static std::once_flag once;
    // Runs once for the process, even when several threads call at the same time. A later call
    // does nothing, so it does not replace a format that was installed in between.
    std::call_once(once, [] { set_translation_file_format(std::make_shared<TTranslationFileFormat>()); });
}

std::string translation_preview_url(const std::string& server_url) {
    // scheme://host[:port] of the server address, then the fixed path.
    const size_t scheme_end = server_url.find("://");
    // An empty result means that there is no usable address; get_online_json then gives up without
    // a request.
    if (scheme_end == std::string::npos) return {};
    std::string scheme = server_url.substr(0, scheme_end);
    // Lower-cased for the comparison alone, as the returned text keeps the scheme as written. The
    // unsigned char parameter matters because tolower is undefined for negative values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return {};
    // The search starts after "://", whose own slashes would otherwise end the host: with a
    // five-letter scheme scheme_end is 5 and the host starts at 8. If nothing follows the host,
    // find_first_of gives npos and substr takes the whole rest.
    const size_t host_end = server_url.find_first_of("/?#", scheme_end + 3);
    const std::string origin = server_url.substr(0, host_end);
    // Nothing after "://" means there is no host.
    if (origin.size() <= scheme_end + 3) return {};
    return origin + "/translation%20editor/retrieve_translation.php?XDEBUG_SESSION_START=phpstorm";
}

}  // namespace orvid::l10n

namespace orvid::l10n {

TJson get_online_json(TTranslation& tx) {
    const std::string channel = tx.Getchannel();
    ILocalePtr loc = tx.Getlocale();
    // The channel and the language are both sent with the request, so without either none is made.
    // nullptr becomes a JSON null, which the caller's is_object test catches.
    if (channel.empty() || !loc) return nullptr;
    ITranslationParserPtr parser;
    if (!get_translation_parser(parser) || !parser) return nullptr;
    const std::string url = translation_preview_url(parser->update_url());
    if (url.empty()) return nullptr;
    TTranslationPoster poster;
    // A parser of the usual class can bring its own poster; for any other parser, or when that one
    // is unset, the default is used.
    if (auto own = std::dynamic_pointer_cast<TTranslationParser>(parser)) poster = own->poster();
    if (!poster) poster = default_translation_poster();
    TJson answer;
    std::string error;
    // A failed request and an answer that is no object end the same way, as null.
    if (!poster(url,
                {{"TranslatorID", channel},
                 {"Lang", loc->Getlanguage_code()},
                 {"Softid", tx.Getsoft_name()}},
                answer, error) ||
        !answer.is_object())
        return nullptr;
    return answer;
}

}  // namespace orvid::l10n
