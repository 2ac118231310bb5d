// src/l10n/translation.cpp
#include "l10n/translation.h"

#include "base/format.h"
#include "base/international.h"
#include "base/text.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "l10n/originals.h"
#include "l10n/translation_sources.h"
#include "log/log_module.h"
#include "log/object_with_log.h"

namespace orvid::l10n {

// Holds one language's translation over a store of originals that it references weakly, so each
// operation first asks provider() for the store and does without it when it is gone. Init or a
// load hangs entries on the originals, Apply makes the object the process-wide translator, and
// have_translation and have_formated_translation then answer lookups. Reading and writing files is
// handed to the installed file format, which works back through the accessors here. Flock guards
// the fields and is not recursive, so methods release it before they call another accessor.
TTranslation::TTranslation(const INakedOriginalProviderPtr& aOriginalsProvider, ILocalePtr aLocale,
                           ETranslationSource aSource)
    : FOriginalsProvider(aOriginalsProvider), Flocale(std::move(aLocale)), Fsource(aSource) {}

std::shared_ptr<TTranslation> TTranslation::Create(const INakedOriginalProviderPtr& aOriginalsProvider,
                                                   ILocalePtr aLocale, ETranslationSource aSource) {
    // Apply, Init and Start_Apply call shared_from_this, which throws on an object that no
    // shared_ptr owns, so instances have to come from here or from another make_shared.
    return std::make_shared<TTranslation>(aOriginalsProvider, std::move(aLocale), aSource);
}

INakedOriginalProviderPtr TTranslation::provider() {
    std::shared_lock l(Flock);
    // Gives null once the store has been destroyed. Callers keep the returned pointer in a local,
    // which holds the store alive for the whole operation even if its last other owner lets go
    // meanwhile.
    return FOriginalsProvider.lock();
}

void TTranslation::SetOriginalsProvider(const INakedOriginalProviderPtr& provider) {
    std::unique_lock l(Flock);
    FOriginalsProvider = provider;
}

// ---- Plain fields -------------------------------------------------------------

double TTranslation::Gettranslation_date() {
    std::shared_lock l(Flock);
    // The returned copy is made before the lock is released, so a caller never sees a field half
    // written. The same pattern holds for the other getters below.
    return Ftranslation_date;
}
void TTranslation::Settranslation_date(double v) {
    std::unique_lock l(Flock);
    Ftranslation_date = v;
}
std::vector<std::pair<std::string, std::string>> TTranslation::Getinformations() {
    std::shared_lock l(Flock);
    return Finformations;
}
void TTranslation::Setinformation(const std::string& key, const std::string& value) {
    std::unique_lock l(Flock);
    // Keys stay unique and keep the order in which they were first set: a known key, compared with
    // case, gets its new value in place, and a new one goes to the end. Setting a=1, b=2, a=3
    // leaves a=3, b=2.
    for (auto& kv : Finformations)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    Finformations.emplace_back(key, value);
}
void TTranslation::clear_informations() {
    std::unique_lock l(Flock);
    Finformations.clear();
}
int64_t TTranslation::Getrevision() {
    std::shared_lock l(Flock);
    return Frevision;
}
void TTranslation::Setrevision(int64_t v) {
    std::unique_lock l(Flock);
    Frevision = v;
}
ILocalePtr TTranslation::Getlocale() {
    std::shared_lock l(Flock);
    return Flocale;
}
void TTranslation::Setlocale(const ILocalePtr& v) {
    std::unique_lock l(Flock);
    Flocale = v;
}
std::string TTranslation::Getline_break() {
    std::shared_lock l(Flock);
    return Fline_break;
}
void TTranslation::Setline_break(const std::string& v) {
    std::unique_lock l(Flock);
    Fline_break = v;
}
std::string TTranslation::Getsoft_name() {
    std::shared_lock l(Flock);
    return Fsoft_name;
}
void TTranslation::Setsoft_name(const std::string& v) {
    std::unique_lock l(Flock);
    Fsoft_name = v;
}
TTranslationStats TTranslation::Getstats() {
    std::shared_lock l(Flock);
    // A snapshot: counts that change later do not reach the caller's copy.
    return FStats;
}
void TTranslation::Setstats(const TTranslationStats& v) {
    std::unique_lock l(Flock);
    FStats = v;
}
void TTranslation::Setchannel(const std::string& v) {
    std::unique_lock l(Flock);
    Fchannel = v;
}
std::string TTranslation::Getchannel() {
    std::shared_lock l(Flock);
    return Fchannel;
}
bool TTranslation::Getis_public() {
    std::shared_lock l(Flock);
    // A translation with no channel set counts as public, just like one whose channel is literally
    // "public". The comparison minds case.
    return Fchannel.empty() || Fchannel == "public";
}
std::string TTranslation::getdata_string(base::EInternationalData index) {
    // Getlocale takes and releases Flock by itself, so the locale is queried without the lock, and
    // the local pointer keeps it alive if Setlocale replaces it meanwhile.
    auto loc = Getlocale();
    return loc ? loc->data_string(index) : std::string{};
}
ETranslationSource TTranslation::Getsource() {
    std::shared_lock l(Flock);
    return Fsource;
}
ETranslationState TTranslation::Getstate() {
    std::shared_lock l(Flock);
    return Fstate;
}
void TTranslation::Setstate(ETranslationState v) {
    std::unique_lock l(Flock);
    Fstate = v;
}
void TTranslation::Setmeta_file_path(const std::string& v) {
    std::unique_lock l(Flock);
    Fmeta_file_path = v;
}
void TTranslation::Setdata_file_path(const std::string& v) {
    std::unique_lock l(Flock);
    Fdata_file_path = v;
}
int32_t TTranslation::Getlcid() {
    std::shared_lock l(Flock);
    return Flcid;
}
void TTranslation::Setlcid(int32_t v) {
    std::unique_lock l(Flock);
    Flcid = v;
}
std::string TTranslation::Getflag_svg() {
    std::shared_lock l(Flock);
    return FFlag_svg;
}
void TTranslation::Setflag_svg(const std::string& v) {
    std::unique_lock l(Flock);
    FFlag_svg = v;
}

// ---- Finding texts --------------------------------------------------------------

bool TTranslation::FindOriginalByID(const std::string& id, IOriginalItemInternalPtr& org) {
    // Cleared first, so without a store the caller gets null and not its earlier value.
    org = nullptr;
    auto store = provider();
    return store && store->ByID(id, org);
}

bool TTranslation::FindOriginalByText(const std::string& text, IOriginalItemInternalPtr& org) {
    org = nullptr;
    auto store = provider();
    return store && store->ByString(text, org);
}

bool TTranslation::FindOriginal(const std::string& originaltext_or_id, IOriginalItemPtr& org) {
    org = nullptr;
    // An empty text is never looked up, neither as a text nor as an id.
    if (originaltext_or_id.empty()) return false;
    IOriginalItemInternalPtr o;
    // The text is tried before the id, so a string that is the text of one original and the id of
    // another gives the first. The id lookup runs just when the text lookup fails.
    if (!FindOriginalByText(originaltext_or_id, o) && !FindOriginalByID(originaltext_or_id, o)) return false;
    org = o;
    return true;
}

bool TTranslation::FindTranslation(const std::string& originaltext_or_id, ITranslatedItemPtr& tx) {
    tx = nullptr;
    IOriginalItemPtr org;
    if (!FindOriginal(originaltext_or_id, org)) return false;
    // True means that the original was found. tx can still be null, when no entry hangs on that
    // original, so callers have to test it.
    tx = org->translation();
    return true;
}

namespace {

// The text of the entry found for an original, or false (text: the
// original's own) when that may not be shown.
bool entry_text(const IOriginalItemPtr& org, std::string& text, std::string& why) {
    // An original without an entry is no failure: the cast gives null, and the original's own text
    // is returned with true. An entry of another class than TlocalisedItem has no shown_text test,
    // so its text is taken as it is.
    ITranslatedItemPtr tx = org->translation();
    if (auto item = std::dynamic_pointer_cast<TlocalisedItem>(tx)) {
        if (item->shown_text(text, why)) return true;
        text = org->Getas_string();
        return false;
    }
    text = tx ? tx->Getas_string() : org->Getas_string();
    return true;
}

}  // namespace

bool TTranslation::have_translation(std::string& src) {
    IOriginalItemPtr org;
    // When nothing is found src keeps what the caller passed. Once the original is found src is
    // overwritten even if the answer is false, so a caller that passed an id gets the original's
    // text back.
    if (src.empty() || !provider() || !FindOriginal(src, org)) return false;
    std::string why;
    return entry_text(org, src, why);
}

bool TTranslation::have_formated_translation(std::string& src, std::span<const base::TVarRec> params) {
    // A copy of the caller's span, as safe_format takes the array type and both the translated and
    // the original path need it.
    const base::TVarRecArray args(params.begin(), params.end());
    IOriginalItemPtr org;
    if (src.empty() || !provider() || !FindOriginal(src, org)) {
        // With no original known, src itself is the format text, so the caller still gets its
        // arguments filled in.
        src = base::safe_format(src, args);
        return false;
    }
    // Read once, because it is needed for comparing the specifiers, for the log text and as the
    // fallback format.
    const std::string original = org->Getas_string();
    std::string text, why;
    if (entry_text(org, text, why)) {
        // Arguments that do not fit a fitting translation are the caller's
        // error: the tolerant formatter shows them as the original would.
        if (base::same_format_arguments(original, text)) {
            src = base::safe_format(text, args);
            return true;
        }
        // Reached when the text may be shown but takes other arguments. If entry_text refused the
        // entry, text already equals the original, so the test below logs nothing for it.
        why = "its format specifiers differ from the original's";
    }
    // A translation that cannot be used must never stop the caller, which may
    // be any thread: the original is formatted instead.
    if (text != original) report_unused_format(org->Getid(), original, why);
    src = base::safe_format(original, args);
    return false;
}

void TTranslation::report_unused_format(const std::string& id, const std::string& original, const std::string& why) {
    {
        std::lock_guard l(Freported_lock);
        // insert answers false for an id already in the set, which ends the call. The set is not
        // emptied by clear, so an id is logged once in the lifetime of this object. The lock
        // covers just the insert, so logging does not hold up other threads that report.
        if (!Freported.insert(id).second) return;
    }
    const base::TVarRecArray args{base::TVarRec(original), base::TVarRec(why)};
    const std::string_view fmt = "The translation of \"%s\" is not used: %s";
    ITranslationParserPtr parser;
    // The log of the registered parser is preferred. Without a parser, or with one that has no
    // log, the message goes to the root log group, and it is dropped if there is none.
    if (get_translation_parser(parser))
        if (auto owner = std::dynamic_pointer_cast<log::IObjectWithLog>(parser)) {
            owner->AddLog(log::LK_WARNING, fmt, log::Params(args.data(), args.size()));
            return;
        }
    if (auto root = log::root_log_group()) root->AddLog(log::LK_WARNING, fmt, log::Params(args.data(), args.size()));
}

std::string TTranslation::Getlocal_path() {
    auto store = provider();
    // The folder as the store gives it, not expanded; TargetDirectory returns the expanded form.
    return store ? store->Getlookup_folder() : std::string{};
}

std::shared_ptr<base::ILocale> TTranslation::Getsoftware_locale() {
    // The translation's own locale wins. Without one, US English is searched in the catalogue, and
    // the result is null if that is not found either.
    if (auto loc = Getlocale()) return loc;
    using C = base::EIntlSearchCriteria;
    base::ILocalePtr l;
    if (base::get_international()->find(
            "en-US", l, {C::sc_iso639_1, C::sc_iso639_2, C::sc_lang_eng, C::sc_lang_usr, C::sc_lang_loc}))
        return l;
    return nullptr;
}

// ---- Applying -------------------------------------------------------------------

void TTranslation::Apply() {
    auto store = provider();
    if (!store) return;
    auto self = shared_from_this();
    // The order matters: the store is told first, then the translator is switched, so code that
    // translates while the entries are being applied already gets the new language. DoAfterApply
    // comes last, when the final counts are stored.
    store->DoBeforeApply(self);
    base::set_translator(self);
    TTranslationStats stats;
    // Readers of Getstats see zeros while the loop runs, as the counts gather in the local
    // variable and are stored once at the end.
    Setstats(stats);
    for (const auto& o : store->original_items()) o->apply_translation(stats);
    Setstats(stats);
    store->DoAfterApply(self);
}

bool TTranslation::find_refused_markup(std::string& original, std::string& why) {
    auto store = provider();
    if (!store) return false;
    const ITranslationInternal* self = this;
    for (const auto& o : store->original_items()) {
        auto item = std::dynamic_pointer_cast<TlocalisedItem>(o->translation());
        // The store can carry entries of another translation that was loaded on it later, and the
        // parent test leaves those out. Entries that are not available are passed over too, so a
        // failure of shown_text below concerns a text that would otherwise be used.
        if (!item || item->parent().get() != self || item->avail() != translation_available) continue;
        std::string text;
        if (!item->shown_text(text, why)) {
            original = o->Getas_string();
            return true;
        }
    }
    // Leaves no reason behind from the entries tested, so a false answer comes with an empty why.
    why.clear();
    return false;
}

void TTranslation::Start_Apply() {
    // Hands the work to the store, with a shared pointer that can keep this translation alive
    // until the store is done. Without a store nothing happens.
    if (auto store = provider()) store->start_apply_translation(shared_from_this());
}

bool TTranslation::localise_control(TLiveObject* control) {
    auto store = provider();
    return store && store->localise_control(control);
}

void TTranslation::start_apply_translation(const ITranslationPtr& aTx) {
    // aTx need not be this translation: this object just lends its store.
    if (auto store = provider()) store->start_apply_translation(aTx);
}

// ---- Initialising and clearing --------------------------------------------------

void TTranslation::detach_all() {
    if (auto store = provider())
        for (const auto& o : store->original_items()) o->attach_translation(nullptr);
}

void TTranslation::clear() {
    // Has to come before the lock: detach_all calls provider(), which locks Flock itself, and
    // locking a shared_mutex twice on one thread is undefined.
    detach_all();
    std::unique_lock l(Flock);
    Finformations.clear();
    Ftranslation_date = 0;
    Frevision = 0;
    Flocale = nullptr;
    FStats = {};
    Fmeta_file_path.clear();
    Fdata_file_path.clear();
    Fline_break = "\n";
    Fsoft_name.clear();
    // With this state the next load reads the meta fields again. The store, source, channel, lcid
    // and flag are left as they were.
    Fstate = txs_empty;
}

// Drops the entries alone; the fields, the state and the counts among them, keep their values.
void TTranslation::clear_data() { detach_all(); }

void TTranslation::Init(const ILocalePtr& loc, const std::string& aSoftName) {
    // Comes first because it also wipes the soft name and the locale that are set next.
    clear();
    {
        std::unique_lock l(Flock);
        Fsoft_name = aSoftName;
        Flocale = loc;
    }
    if (auto store = provider()) {
        auto self = shared_from_this();
        // Each original gets a fresh entry that belongs to this translation, so later edits and
        // lookups find one on every original. The block above has released Flock by now, which
        // provider() needs.
        for (const auto& o : store->original_items()) o->attach_translation(new_localised_item(self, o));
    }
    std::unique_lock l(Flock);
    Ftranslation_date = 0;
    Frevision = 0;
}

// ---- Files --------------------------------------------------------------------------

std::string TTranslation::TargetDirectory() {
    auto store = provider();
    // Empty without a store, whereas file_path falls back to the current folder.
    return store ? fs::expand_path(store->Getlookup_folder(), true) : std::string{};
}

std::string TTranslation::file_path(const char* suffix, const std::string& stored) {
    // A stored path is used verbatim; the name is built just for an empty one, as folder, soft
    // name, "_", code and suffix.
    if (!stored.empty()) return stored;
    auto store = provider();
    std::string folder = store ? fs::expand_path(store->Getlookup_folder(), true)
                               : fs::get_known_folder(fs::Tknown_folder::KF_CURRENT);
    std::string code;
    if (auto loc = Getlocale()) code = loc->Getlanguage_code();
    else code = base::format("%.4X", {Getlcid()}, base::invariant_format_settings());
    return fs::combine_path(folder, Getsoft_name() + "_" + code + suffix);
}

std::string TTranslation::Getmeta_file_path() {
    std::string stored;
    {
        // The lock ends with this block, because file_path calls accessors that take Flock again.
        std::shared_lock l(Flock);
        stored = Fmeta_file_path;
    }
    return file_path("_meta.json", stored);
}

std::string TTranslation::Getdata_file_path() {
    std::string stored;
    {
        std::shared_lock l(Flock);
        stored = Fdata_file_path;
    }
    return file_path("_data.json", stored);
}

bool TTranslation::CheckPublicTranslationPresenceInLocal() {
    auto loc = Getlocale();
    // Looks at the default names in the store's folder and ignores stored paths. Both files have
    // to exist for a true answer.
    std::string base_name = Getsoft_name() + "_" + (loc ? loc->Getlanguage_code() : std::string{});
    std::string dir = TargetDirectory();
    return fs::file_exists(fs::combine_path(dir, base_name + "_data.json")) &&
           fs::file_exists(fs::combine_path(dir, base_name + "_meta.json"));
}

std::string TTranslation::SaveToDirectory() {
    std::string folder = TargetDirectory();
    // The meta file goes first; saving it also stores the path of the data file that is written
    // next.
    SaveMetaFile(folder);
    SaveDataFile(folder, false);
    return folder;
}

ETranslationState TTranslation::load_file(const std::string& file_name) {
    // required_file_format raises when no format is installed. The shared pointer it returns lives
    // until the call ends, so replacing the format meanwhile does not destroy the one in use. The
    // wrappers below work the same way.
    return required_file_format()->load_file(*this, file_name);
}
ETranslationState TTranslation::load_json(const json* src) { return required_file_format()->load_json(*this, src); }
bool TTranslation::load_online(const ILocalePtr& loc, const std::string& aSoftName, const std::string& aChannel) {
    return required_file_format()->load_online(*this, loc, aSoftName, aChannel);
}
json TTranslation::build_meta() { return required_file_format()->build_meta(*this); }
json TTranslation::build_data(bool embed_meta, bool embed_originals) {
    return required_file_format()->build_data(*this, embed_meta, embed_originals);
}
void TTranslation::SaveMetaFile(const std::string& directory) {
    required_file_format()->save_meta_file(*this, directory);
}
void TTranslation::SaveDataFile(const std::string& directory, bool embed_meta) {
    required_file_format()->save_data_file(*this, directory, embed_meta);
}

bool TTranslation::load_data(bool force_reload) {
    switch (Getstate()) {
        case txs_empty:
            // The meta file supplies the locale that the data needs, so it is read first, and if
            // the state stays txs_empty the data file is not tried. Exceptions from load_file pass
            // to the caller.
            if (load_file(Getmeta_file_path()) == txs_empty) return false;
            return load_file(Getdata_file_path()) == txs_loaded;
        case txs_meta:
            return load_file(Getdata_file_path()) == txs_loaded;
        case txs_loaded:
            if (!force_reload) return true;
            if (std::string ch = Getchannel(); !ch.empty()) return load_online(Getlocale(), Getsoft_name(), ch);
            return load_file(Getdata_file_path()) == txs_loaded;
    }
    return false;
}

bool TTranslation::LoadFromFile(const std::string& path, int64_t new_revision) {
    try {
        // An older revision is turned down before anything changes. With revision 7 loaded, 6
        // gives false, while 7 and 8 go on.
        if (new_revision < Getrevision()) return false;
        {
            std::unique_lock l(Flock);
            // load_json returns at once for a loaded translation, so the state steps back to
            // txs_meta to let the entries be read. The meta fields are not read again, which keeps
            // the revision set here.
            if (Fstate == txs_loaded) Fstate = txs_meta;
            Frevision = new_revision;
        }
        SaveMetaFile(TargetDirectory());
        auto st = load_file(path);
        return st == txs_meta || st == txs_loaded;
    } catch (const std::exception&) {
        return false;
    }
}

bool TTranslation::ParseFile(const std::string& fn, ITranslationInternalPtr& tx) {
    // With no store, load_json stops after the meta fields, so the result carries locale, revision
    // and counts but no entries.
    auto t = Create(nullptr, nullptr, txsrc_local_file);
    auto st = t->load_file(fn);
    if (st == txs_meta || st == txs_loaded) {
        tx = t;
        return true;
    }
    tx = nullptr;
    return false;
}

// ---- Translation database ---------------------------------------------------------

int32_t TTranslation::UpdateFromDB(const std::shared_ptr<ILocaliserDBInterface>& DB, const TTranslationUpdatedCB& cb) {
    // Returns -1 without a database, 0 without a store, and otherwise the number of entries
    // filled.
    if (!DB) return -1;
    auto store = provider();
    if (!store) return 0;
    int32_t n = 0;
    auto loc = Getlocale();
    for (const auto& entry : store->translations(false)) {
        bool success = false;
        // Entries that are already available are left alone, but the callback still gets them,
        // with success false, so it runs once for each entry.
        if (entry->avail() != translation_available) {
            auto org = std::dynamic_pointer_cast<IOriginalItemInternal>(entry->original());
            if (org) {
                std::string text = org->Getas_string(), translated;
                int32_t info = 0;
                auto flags = TOriginalItem::AnalyseFlags(text, org->Getflags());
                if (DB->lookup_translation(text, loc, flags, translated, info)) {
                    entry->Setas_string(translated);
                    // The entry takes the revision of the original whose text was looked up, which
                    // ties the new text to that version of it.
                    entry->Setrevision(org->Getrevision());
                    ++n;
                    success = true;
                }
            }
        }
        if (cb) cb(entry, success);
    }
    return n;
}

}  // namespace orvid::l10n
