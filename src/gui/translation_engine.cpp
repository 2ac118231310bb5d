// src/gui/translation_engine.cpp
#include "gui/translation_engine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/exception.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/utf16_text.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "l10n/translation_parser.h"
#include "proc/guid_text.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

using namespace orvid::l10n;

namespace {

// Whole seconds, used for the save timestamps and, in the txrev_unixtime mode, as the revision
// number itself.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// These names are written to the originals under "revision_update" and compared with lowered text
// when read back, so they have to stay lower case.
const char* revision_update_name(ETxRevision v) {
    switch (v) {
    case ETxRevision::txrev_manual: return "txrev_manual";
    case ETxRevision::txrev_autoinc: return "txrev_autoinc";
    case ETxRevision::txrev_unixtime: return "txrev_unixtime";
    }
    return "";
}

// A number text is the ordinal; another text the value's name (any case).
bool read_revision_update(const std::string& text, ETxRevision& out) {
    // A false return leaves out untouched, so callers keep the mode they already had.
    if (text.empty()) return false;
    // Only plain digits count as an ordinal: "2" is taken and "3" is refused. "-1" holds a sign,
    // so it goes on to the name comparison and fails there. A number too long for strtol comes
    // back as the largest long and is refused by the range test.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const long n = std::strtol(text.c_str(), nullptr, 10);
        if (n < 0 || n > 2) return false;
        out = static_cast<ETxRevision>(n);
        return true;
    }
    const std::string low = base::unicode_lower(text);
    for (auto v : {ETxRevision::txrev_manual, ETxRevision::txrev_autoinc, ETxRevision::txrev_unixtime}) {
        if (low == revision_update_name(v)) {
            out = v;
            return true;
        }
    }
    return false;
}

// A missing key, or a value that is neither text nor integer, gives empty text. An integer is
// turned into its digits, so a numeric "revision_update" still reaches read_revision_update as an
// ordinal.
std::string json_text(const json& jo, const char* key) {
    auto it = jo.find(key);
    if (it == jo.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return {};
}

// Accepts a number or a text holding one: 12 and "12" both give 12. A missing key, another type or
// a text without leading digits gives 0, so a caller cannot tell these from a stored zero.
int64_t json_int(const json& jo, const char* key) {
    auto it = jo.find(key);
    if (it == jo.end()) return 0;
    if (it->is_number()) return it->get<int64_t>();
    if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    return 0;
}

// Replaces path with text: written under a temporary name in the same folder,
// then renamed into place.
bool write_file_atomic(const std::string& path, const std::string& text) {
    return fs::save_file_bytes(path, base::TBytes(text.begin(), text.end()));
}

// A file of the program's translation folder: a regular file of a sane
// size, never waited on.
bool read_whole_file(const std::string& path, std::string& text) {
    std::string why;
    return fs::load_regular_text(path, text, fs::kMaxProgramTextFile, why);
}

// The original made from a captured value.
TOriginalValue original_value(const TRttiValue& v) {
    using base::TTypeKind;
    // The list flag is tested before the kind, so a string list keeps its separate lines instead
    // of being read through the scalar fields.
    if (v.is_string_list) return TOriginalValue::from_strings(v.lines);
    switch (v.kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkInt64: return TOriginalValue::from(base::TValue::from(v.ordinal));
    case TTypeKind::tkFloat: return TOriginalValue::from(base::TValue::from(v.real));
    default: return TOriginalValue::from(base::TValue::from_string(v.text));
    }
}

// Compares the wrapped object, not the view's address. A null view, or one of another class, fails
// the cast and counts as not being the engine.
bool is_engine_view(const TLiveObject* comp, const QObject* engine) {
    const auto* q = dynamic_cast<const TQtLiveObject*>(comp);
    return q && q->object() == engine;
}

// The digest key of the program's settings, without waiting for them: the
// setting's default (the key built into the program) while they are not read.
std::string key_from_settings() {
    // Fetched first because it serves twice: as the answer while the settings are not readable,
    // and as the fallback handed to the store's lookup.
    const std::string built_in = settings::default_orvid_settings().lang_sensitive_key;
    auto store = settings::get_app_settings();
    // A missing store is treated like one that has not been read, so both cases end at the
    // built-in key.
    const auto state = store ? store->settings_state() : settings::ss_uninitialized;
    if (state != settings::ss_ready && state != settings::ss_editing) return built_in;
    return store->setting_string_value("lang_sensitive_key", built_in);
}

// Refusing is opt-in: an object that does not implement the trigger interface is never refused
// here.
bool localisation_refused(QObject* o) {
    auto* trig = dynamic_cast<base::IlocalisationTrigger*>(o);
    return trig && !trig->localisation_allowed();
}

}  // namespace

// Forwards the parser's calls while the engine lives; the parser may hold it
// longer than the engine exists.
class TTranslationEngine::ParserClient : public ITranslationParserClient {
public:
    explicit ParserClient(TTranslationEngine* e) : engine_(e) {}
    // Takes the mutex the callbacks hold while they forward. It therefore waits for a callback
    // running on another thread, and each later one finds a null engine and does nothing.
    void detach() {
        std::lock_guard l(m_);
        engine_ = nullptr;
    }
    void operation_done(const ITranslationParserPtr& parser) override {
        std::lock_guard l(m_);
        if (engine_) engine_->operation_done(parser);
    }
    void translation_loaded(const ITranslationParserPtr& parser, const ITranslationPtr& tx) override {
        std::lock_guard l(m_);
        if (engine_) engine_->translation_loaded(parser, tx);
    }

private:
    // Recursive because a callback keeps the lock while the engine works: operation_done can start
    // the next listing, and if that reports back on the same thread the lock is taken again.
    std::recursive_mutex m_;
    TTranslationEngine* engine_;
};

// No parser is made here. Loaded() creates it, so that the software name, address, folder and key
// set after construction reach it.
TTranslationEngine::TTranslationEngine(QObject* owner) : QObject(owner) {
    setObjectName("translation_engine");
    capture_.SetDefault();
    // The resource source is not in the default set; a caller that wants it adds it through
    // set_autoload_sources.
    autoload_sources_.include(txsrc_local_file);
    autoload_sources_.include(txsrc_online);
    folder_path_ = "%KF_COMMON_APPDATA%/Yuq/localisation/lang";
    store_ = new_naked_original_provider(this);
    parser_client_ = std::make_shared<ParserClient>(this);
}

TTranslationEngine::~TTranslationEngine() {
    ITranslationParserPtr current;
    // The shared parser slot is emptied only while it still holds this engine's own parser, so one
    // that has since been put there by somebody else stays in place.
    if (get_translation_parser(current) && current == parser()) set_translation_parser(nullptr);
    // Cut off before the store and the component table are emptied, so that no parser callback
    // meets them half cleared.
    parser_client_->detach();
    store_->clear_control_localiser();
    clear();
    // No reference may keep pointing at the views, which go with the engine.
    for (const auto& o : store_->original_items())
        for (const auto& r : o->refs())
            if (r->Getinstance() && views_.owns(r->Getinstance())) r->Setinstance(nullptr);
}

// ---- Properties ------------------------------------------------------------

void TTranslationEngine::set_capture(const Tcaptured_properties& v) {
    // The component records hold pointers to the rules inside capture_, so they must be dropped
    // before Assign replaces those rules. A new crawl is then needed to link the controls again.
    prepare_component_crawler();
    capture_.Assign(v);
}

void TTranslationEngine::set_not_localised(const std::vector<std::string>& v) {
    // The list is rebuilt path by path through set_localisable_path, which keeps it sorted and
    // free of duplicates regardless of case. The binary search of in_not_localised relies on that
    // order: "B", "a", "b" ends as "a", "B".
    not_localised_.clear();
    for (const auto& s : v) set_localisable_path(s, false);
}

void TTranslationEngine::set_autoload_sources(ETranslationSources v) {
    if (v.bits == autoload_sources_.bits) return;
    autoload_sources_ = v;
    ETranslationSource src;
    // Before Loaded() this finds no source, so the new set is only stored and takes effect when
    // Loaded() asks for the first one.
    if (next_autoload_source(src))
        if (auto p = parser()) p->start_list_op(src, "");
}

void TTranslationEngine::set_revision(int64_t v) {
    // In the other two modes the number is driven by start_revision_update, and a value set by
    // hand is ignored.
    if (revision_update_ == ETxRevision::txrev_manual) revision_ = v;
}

void TTranslationEngine::set_save_timestamp(int64_t v) {
    // Once Loaded() has run, the timestamp comes from saving and loading the originals, and a
    // value set here is dropped.
    if (!loaded_) save_timestamp_ = v;
}

TTranslationAvailableList TTranslationEngine::available_translations() {
    auto p = parser();
    return p ? p->availables() : TTranslationAvailableList{};
}

int32_t TTranslationEngine::available_translations_count() {
    auto p = parser();
    return p ? p->available_count() : 0;
}

std::string TTranslationEngine::local_directory() const { return fs::expand_path(folder_path_, true); }

// Returns a shared copy taken under the lock. The caller's copy keeps the parser alive while it is
// used without the lock; it is null until Loaded() has made one, so callers test it.
ITranslationParserPtr TTranslationEngine::parser() const {
    std::lock_guard l(parser_mutex_);
    return parser_;
}

bool TTranslationEngine::source_loaded(ETranslationSource s) const {
    std::lock_guard l(parser_mutex_);
    return Fsources_loaded[size_t(s)];
}

TLiveObject* TTranslationEngine::live(QObject* obj) { return views_.get(obj).get(); }

// Gives null for a null object and for a live object that is not a Qt view; callers check for it
// before touching the widget.
TQtLiveObject* TTranslationEngine::view_of(TLiveObject* obj) const { return dynamic_cast<TQtLiveObject*>(obj); }

// ---- Start-up ----------------------------------------------------------------

void TTranslationEngine::set_sensitive_key(const std::string& v) {
    // Kept for Loaded(), which passes it to the parser it creates. A parser that already exists is
    // given the new key at once.
    sensitive_key_ = v;
    if (auto own = std::dynamic_pointer_cast<TTranslationParser>(parser())) own->set_sensitive_key(v);
}

void TTranslationEngine::Loaded() {
    // Guards against a second call, which would otherwise make another parser and start the
    // listings again.
    if (loaded_) return;
    loaded_ = true;
    // Runs before the parser is built, so a handler can still change the name, address, folder or
    // key that the constructor call below reads.
    do_initialize_translation_loader();
    // Outside edit mode an empty key is filled from the settings; one set by the owner or by the
    // handler above wins.
    if (sensitive_key_.empty() && !edit_mode) sensitive_key_ = key_from_settings();
    ITranslationParserPtr p =
        new_translation_parser(store_, soft_name_, update_url_, folder_path_, "", sensitive_key_, parser_log_group_);
    {
        // The block ends the lock before the following calls, because next_autoload_source takes
        // the same mutex again.
        std::lock_guard l(parser_mutex_);
        parser_ = p;
    }
    set_translation_parser(p);
    // Registered before the first listing starts, so that the end of that listing reaches
    // operation_done, which starts the next one.
    p->register_client(parser_client_);
    ETranslationSource src;
    if (next_autoload_source(src)) p->start_list_op(src, "");
    if (OnOriginalLoaded) OnOriginalLoaded(this);
    // Done last, after the OnOriginalLoaded handler: if that handler loads originals that carry a
    // key, the key is kept and no new one is made.
    if (edit_mode && sensitive_key_.empty()) sensitive_key_ = proc::new_guid_text();
}

void TTranslationEngine::forms_created() {
    // In edit mode the forms are not crawled automatically; the owner captures them, for instance
    // through capture_application.
    if (!edit_mode) crawl_application();
}

// Picks one source at a time in a fixed order: resource, local file, online. A source is skipped
// when it is not in the set, when the parser has no name, path or address for it, or when it has
// been listed already. With the default set and both places known, successive calls give the local
// file, then online, then false.
bool TTranslationEngine::next_autoload_source(ETranslationSource& source) {
    // Fetched before the lock below, since parser() locks the same mutex itself.
    auto p = parser();
    if (!loaded_ || !p) return false;
    std::lock_guard l(parser_mutex_);
    if (autoload_sources_.contains(txsrc_resource) && !p->resource_name().empty() &&
        !Fsources_loaded[size_t(txsrc_resource)]) {
        source = txsrc_resource;
        return true;
    }
    if (autoload_sources_.contains(txsrc_local_file) && !p->local_path().empty() &&
        !Fsources_loaded[size_t(txsrc_local_file)]) {
        source = txsrc_local_file;
        return true;
    }
    if (autoload_sources_.contains(txsrc_online) && !p->update_url().empty() &&
        !Fsources_loaded[size_t(txsrc_online)]) {
        source = txsrc_online;
        return true;
    }
    return false;
}

void TTranslationEngine::operation_done(const ITranslationParserPtr& parser) {
    if (!parser) return;
    // Read up front, because the start_list_op at the end moves the parser on to another source.
    const ETranslationSource listed = parser->operation();
    const bool listing_ended = parser->state() != tps_working;
    {
        // Marked as listed whatever the outcome, so a listing that failed is not started again by
        // next_autoload_source below. The lock is released before the handlers run, as they may
        // call source_loaded or parser(), which take it too.
        std::lock_guard l(parser_mutex_);
        Fsources_loaded[size_t(listed)] = true;
    }
    if (parser->state() == tps_success_changed && OnTranslationListChanged)
        OnTranslationListChanged(this, parser->availables());
    if (OnParserOperationDone) OnParserOperationDone(this, listed, listing_ended);
    ETranslationSource src;
    // The handlers have been told about this source before the next one starts, which chains the
    // listings one after another.
    if (next_autoload_source(src)) parser->start_list_op(src, "");
}

void TTranslationEngine::translation_loaded(const ITranslationParserPtr&, const ITranslationPtr& tx) {
    if (tx) tx->Start_Apply();
}

std::string TTranslationEngine::OriginalsJSON() {
    // An empty store gives empty text, not an empty JSON object; set_OriginalsJSON ignores such
    // text and leaves the store as it is.
    if (store_->original_items().empty()) return {};
    json jo = json::object();
    store_->save_originals_json(&jo);
    return jo.dump();
}

void TTranslationEngine::set_OriginalsJSON(const std::string& text) {
    json jo;
    if (!base::parse_json_text(text, jo) || !jo.is_object()) return;
    store_->load_originals_json(&jo);
}

// ---- Crawling ------------------------------------------------------------------

bool TTranslationEngine::in_not_localised(const std::string& path) const {
    // The path and the entries are both lowered, which matches the order set_localisable_path
    // sorts by. The match is for the whole path, not a prefix; children of an excluded control are
    // left out because the crawl stops at their parent.
    const std::string key = base::unicode_lower(path);
    return std::binary_search(not_localised_.begin(), not_localised_.end(), key,
                              [](const std::string& a, const std::string& b) {
                                  return base::unicode_lower(a) < base::unicode_lower(b);
                              });
}

// Returns true when the list changed. With the list "a.x", "c.y", excluding "B.z" inserts it
// between the two in its own spelling and returns true; excluding "b.Z" afterwards finds it
// present and returns false. Passing value true removes the entry.
bool TTranslationEngine::set_localisable_path(const std::string& path, bool value) {
    const std::string key = base::unicode_lower(path);
    auto less = [](const std::string& a, const std::string& k) { return base::unicode_lower(a) < k; };
    auto it = std::lower_bound(not_localised_.begin(), not_localised_.end(), key, less);
    const bool present = it != not_localised_.end() && base::unicode_lower(*it) == key;
    if (value) {
        if (present) not_localised_.erase(it);
        return present;
    }
    if (!present) not_localised_.insert(it, path);
    return !present;
}

void TTranslationEngine::crawl_application() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->parentWidget()) continue;  // crawled with its parent window
        // Runs in reconnecting mode: controls are linked to references the originals already have,
        // and no new reference is added.
        crawl_comps(live(w), true, "");
    }
    do_application_crawled();
}

void TTranslationEngine::capture_application() {
    // Starts from an empty component table and an open revision, so the references made in the
    // loop carry the new revision. end_crawl then decides whether that number is kept.
    begin_crawl(nullptr);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->parentWidget()) continue;
        crawl_comps(live(w), false, "");
    }
    end_crawl();
    do_application_crawled();
}

void TTranslationEngine::crawl_widget(QObject* comp, bool reconnect_only, const std::string& file_path) {
    crawl_comps(live(comp), reconnect_only, file_path);
}

void TTranslationEngine::crawl_style_tree(const std::string& path_prefix, QObject* style, bool reconnect_only,
                                          const std::string& file_path) {
    crawl_styles(path_prefix, live(style), reconnect_only, file_path);
}

// Each early return prunes the whole branch, as the children are visited only at the end. A
// refusing trigger, an excluded path or a control without a path therefore also keeps everything
// below it out.
void TTranslationEngine::crawl_comps(TLiveObject* aComp, bool reconnect_only, const std::string& aFilePath) {
    TQtLiveObject* view = view_of(aComp);
    // The engine is a QObject and may be a child of a crawled window, so it has to step over
    // itself.
    if (!view || !view->alive() || view->object() == this) return;
    if (localisation_refused(view->object())) return;
    const std::string path = component_path(aComp, false);
    if (path.empty() || in_not_localised(path)) return;
    crawl_object(view, path, reconnect_only, aFilePath, false);
    crawl_children(view->object(), reconnect_only, aFilePath);
}

void TTranslationEngine::crawl_children(QObject* parent, bool reconnect_only, const std::string& aFilePath) {
    // The list is copied: a crawl client may make or drop children.
    const QObjectList children = parent->children();
    for (QObject* child : children) crawl_comps(live(child), reconnect_only, aFilePath);
}

void TTranslationEngine::crawl_styles(const std::string& path_prefix, TLiveObject* aStyle, bool reconnect_only,
                                      const std::string& aFilePath) {
    TQtLiveObject* view = view_of(aStyle);
    if (!view || !view->alive() || view->object() == this) return;
    if (localisation_refused(view->object())) return;
    const std::string name = aStyle->style_name();
    // An element without a name has no path, so neither it nor its children are captured.
    if (name.empty()) return;
    const std::string path = path_prefix + name;
    if (in_not_localised(path)) return;
    crawl_object(view, path, reconnect_only, aFilePath, true);
    const QObjectList children = view->object()->children();
    // Paths are joined from the element names instead of component_path: prefix "Dark." with style
    // "button" gives "Dark.button", and its child "text" becomes "Dark.button.text".
    for (QObject* child : children) crawl_styles(path + ".", live(child), reconnect_only, aFilePath);
}

void TTranslationEngine::crawl_object(TQtLiveObject* view, const std::string& path, bool reconnect_only,
                                      const std::string& aFilePath, bool in_stylebook) {
    TLiveObject* comp = view;
    TComponentRec rec;
    // A known object is worked on through a copy of its record with creation false, which lets the
    // listeners tell a repeat visit from a first one. Only a first-visit record is added to the
    // table at the end.
    auto found = components_.find(view->identity());
    if (found != components_.end()) {
        rec = found->second;
        rec.creation = false;
    } else {
        rec.path = path;
        rec.comp = comp;
        rec.creation = true;
    }
    auto shared = views_.shared(comp);
    const std::string unit = fs::extract_file_name(aFilePath);
    for (size_t i = 0; i < capture_.Count(); ++i) {
        const Tcaptured_property& rule = capture_[i];
        TRttiValue value;
        // is_captured does two jobs: it decides whether the rule applies to this object and fills
        // in the value that the original is made from.
        if (!rule.is_captured(shared, value)) continue;
        // A single property can be excluded while the rest of the control is kept, by a path such
        // as "Form1.Button1.text".
        if (in_not_localised(path + "." + rule.property_name)) continue;
        ETranslationFlags flags;
        flags.bits = rule.content_flags;
        IOriginalItemInternalPtr orig = TOriginalItem::CreateFromValue(original_value(value), flags, revision_);
        IOriginalItemInternalPtr stored;
        // Originals are shared by text: when the store already holds this text, the new item is
        // dropped for the stored one, so two buttons reading "Cancel" lead to one original with a
        // reference each.
        if (store_->ByString(orig->Getas_string(), stored)) orig = stored;
        else store_->TryAdd(orig);
        // When the item cannot attach the control, a capturing crawl adds a reference with the
        // unit, path and current revision. A reconnecting crawl leaves the property out of the
        // record.
        if (!orig->attach_instance(comp, path, rule.property_name)) {
            if (reconnect_only) continue;
            orig->add_reference(
                TOriginalReference::CreateFromComponent(comp, unit, path, rule.property_name, revision_, in_stylebook),
                true);
        }
        // Stores the address of the rule inside capture_, valid until the rules are replaced;
        // set_capture empties the table first for that reason.
        rec.props.push_back({&rule, orig});
    }
    // Listeners hear of each object that gets this far, including one without captured properties,
    // but only an object with some is stored and watched.
    do_component_parsed(rec);
    if (!rec.props.empty() && rec.creation) add_component(rec);
}

void TTranslationEngine::prepare_component_crawler() {
    // The connections are cut along with the table, so objects no longer recorded do not call back
    // and a later crawl connects them afresh, once each.
    for (auto& [k, c] : watches_) QObject::disconnect(c);
    watches_.clear();
    components_.clear();
    store_->clear_instances();
}

void TTranslationEngine::begin_crawl(const std::shared_ptr<IComponentCrawlNotifClient>& aClient) {
    // Replaces the client of an earlier crawl, so capture_application, which passes null, does not
    // report to it.
    crawl_client_ = aClient;
    prepare_component_crawler();
    start_revision_update();
}

void TTranslationEngine::end_crawl() { end_revision_update(); }

// The pointers returned lead into capture_ and must not be kept beyond the next set_capture.
std::vector<const Tcaptured_property*> TTranslationEngine::list_capturable_properties(TLiveObject* c) {
    std::vector<const Tcaptured_property*> out;
    auto shared = views_.shared(c);
    if (!shared) return out;
    for (size_t i = 0; i < capture_.Count(); ++i) {
        TRttiValue v;
        if (capture_[i].is_captured(shared, v)) out.push_back(&capture_[i]);
    }
    return out;
}

// ---- Component dictionary ----------------------------------------------------

bool TTranslationEngine::add_component(const TComponentRec& rec) {
    // Returns true only for a new entry. An existing one is overwritten without a second watch, so
    // an object keeps a single destroyed connection.
    TQtLiveObject* view = view_of(rec.comp);
    if (!view) return false;
    auto it = components_.find(view->identity());
    if (it != components_.end()) {
        it->second = rec;
        return false;
    }
    components_.emplace(view->identity(), rec);
    watch(rec.comp);
    return true;
}

void TTranslationEngine::watch(TLiveObject* comp) {
    TQtLiveObject* view = view_of(comp);
    if (!view || !view->object()) return;
    // The lambda carries only this key. When destroyed is emitted the object's derived parts are
    // already gone, so nothing could be read or cast from it.
    const void* key = view->identity();
    watches_[key] = QObject::connect(view->object(), &QObject::destroyed, this,
                                     [this, key](QObject*) { component_destroyed(key); });
}

void TTranslationEngine::component_destroyed(const void* key) {
    watches_.erase(key);
    auto it = components_.find(key);
    if (it == components_.end()) return;
    // Copied because erasing the entry ends its life, while the loop below still needs the
    // properties and the view to detach.
    const TComponentRec rec = it->second;
    components_.erase(it);
    for (const auto& p : rec.props)
        if (p.orig) p.orig->remove_instance(rec.comp);
}

// With Glue, an object not in the table is rebuilt from the store by comparing its path with each
// reference, which costs a scan of all of them. The result is added to the table and watched, so
// the next lookup is direct.
bool TTranslationEngine::find_component(TLiveObject* c, TComponentRec& rec, bool Glue) {
    TQtLiveObject* view = view_of(c);
    if (!view) return false;
    auto it = components_.find(view->identity());
    if (it != components_.end()) {
        rec = it->second;
        return true;
    }
    if (!Glue) return false;
    TComponentRec r;
    r.path = component_path(c, false);
    r.comp = c;
    bool named = false;
    for (const auto& orig : store_->original_items()) {
        for (const auto& ref : orig->refs()) {
            if (ref->Getcomp_path() != r.path) continue;
            // Set before the rule lookup: a reference at this path is enough for the object to be
            // found, even if no current rule covers its property and props stays empty.
            named = true;
            if (const Tcaptured_property* rule = capture_.FindByPropname(ref->Getprop_name()))
                r.props.push_back({rule, orig});
        }
    }
    if (!named) return false;
    add_component(r);
    rec = r;
    return true;
}

// ---- Exclusions --------------------------------------------------------------------

bool TTranslationEngine::is_localisable(TLiveObject* aComp) {
    if (!aComp || is_engine_view(aComp, this)) return false;
    // When the object implements the trigger, its answer is final here and the excluded paths are
    // not consulted.
    if (TQtLiveObject* view = view_of(aComp); view && view->object())
        if (auto* trig = dynamic_cast<base::IlocalisationTrigger*>(view->object())) return trig->localisation_allowed();
    return !in_not_localised(component_path(aComp, false));
}

bool TTranslationEngine::set_localisable(TLiveObject* aComp, bool value) {
    if (!aComp) return false;
    return set_localisable_path(component_path(aComp, false), value);
}

bool TTranslationEngine::dont_localise(const IOriginalReferencePtr& aRef) {
    // The key joins the excluded paths only after the store has let go of the reference; a null or
    // unknown reference changes nothing.
    if (!aRef || !store_->TryRemoveReference(aRef)) return false;
    set_localisable_path(aRef->Getkey(), false);
    return true;
}

// ---- Translations --------------------------------------------------------------------

bool TTranslationEngine::start_load_translation(int32_t index, TTranslationAvailable& TxAvail) {
    auto p = parser();
    // The order matters: is_available fills TxAvail for this index, and start_load_op then works
    // from it. A missing parser or a bad index stops before anything starts.
    return p && p->is_available(index, TxAvail) && p->start_load_op(TxAvail);
}

bool TTranslationEngine::start_load_translation(const std::string& lang_id, const std::string& translator_id) {
    auto p = parser();
    TTranslationAvailable avail;
    if (!p || !p->is_available(lang_id, avail, false)) return false;
    // The caller's translator replaces the channel that the lookup filled in, even when
    // translator_id is empty.
    avail.channel = translator_id;
    return p->start_load_op(avail);
}

bool TTranslationEngine::start_load_translation(const base::ILocalePtr& locale, const std::string& translator_id) {
    auto p = parser();
    TTranslationAvailable avail;
    if (!p || !p->is_available(locale, avail)) return false;
    avail.channel = translator_id;
    return p->start_load_op(avail);
}

void TTranslationEngine::start_apply_translation(const ITranslationPtr& aTx) {
    if (!aTx) return;
    // The work is queued to the engine's thread, so this returns before anything is applied. The
    // guarded pointer turns null if the engine goes first, while the captured aTx keeps the
    // translation alive until then.
    QPointer<TTranslationEngine> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, aTx] {
            if (!self) return;
            aTx->Apply();
            // Marked only after Apply() has returned, and only if a parser exists.
            if (auto p = self->parser()) p->mark_applied(aTx);
        },
        Qt::QueuedConnection);
}

bool TTranslationEngine::load_translation_json(const json* js, ETranslationSource aSource, ITranslationPtr& tx) {
    // Cleared first, so each failing path leaves the caller with a null translation instead of an
    // old one.
    tx.reset();
    if (!js) return false;
    install_translation_files();
    auto t = TTranslation::Create(store_, nullptr, aSource);
    const ETranslationState st = t->load_json(js);
    // A file that holds only the description of a translation is accepted as well as a fully
    // loaded one; any other state is a failure.
    if (st != txs_meta && st != txs_loaded) return false;
    tx = t;
    return true;
}

ITranslationInternalPtr TTranslationEngine::new_translation(const base::ILocalePtr& loc, ETranslationSource aSource) {
    auto p = parser();
    if (!p) return nullptr;
    return std::dynamic_pointer_cast<ITranslationInternal>(p->new_translation(loc, aSource));
}

// Returns -1 when the store has no such original, 0 when it has no available translation, and
// otherwise the number of properties written.
int32_t TTranslationEngine::apply_connected_string(const std::string& original_str) {
    IOriginalItemInternalPtr orig;
    if (!store_->ByString(original_str, orig)) return -1;
    ITranslatedItemInternalPtr tx;
    if (!orig->tx_avail(tx) || !tx || tx->avail() != translation_available) return 0;
    int32_t written = 0;
    for (const auto& ref : orig->refs()) {
        const auto src = ref->Getsource();
        // References to source text have no control to write to, and a component reference has
        // none either while its control is not attached; both are passed over.
        if ((src != lss_component && src != lss_stylebook) || !ref->Getinstance()) continue;
        if (tx->apply_translation_to_instance(ref->Getinstance(), ref->Getprop_name())) ++written;
    }
    return written;
}

// Links and translates a control and its children from what the store already holds, adding no
// originals. This suits controls created after the crawl.
bool TTranslationEngine::localise_control(TLiveObject* aComp) {
    TQtLiveObject* view = view_of(aComp);
    if (!view || !view->alive() || view->object() == this) return false;
    auto shared = views_.shared(aComp);
    const std::string path = component_path(aComp, false);
    for (size_t i = 0; i < capture_.Count(); ++i) {
        const Tcaptured_property& rule = capture_[i];
        TRttiValue value;
        if (!rule.is_captured(shared, value)) continue;
        ETranslationFlags flags;
        flags.bits = rule.content_flags;
        auto made = TOriginalItem::CreateFromValue(original_value(value), flags, revision_);
        IOriginalItemInternalPtr stored;
        // Looked up by the text the control holds now, so the call belongs before that text is
        // changed; a text unknown to the store is left alone.
        if (!store_->ByString(made->Getas_string(), stored)) continue;
        stored->attach_instance(aComp, path, rule.property_name);
        ITranslatedItemInternalPtr tx;
        if (stored->have_translation() && stored->tx_avail(tx) && tx)
            tx->apply_translation_to_instance(aComp, rule.property_name);
    }
    const QObjectList children = view->object()->children();
    for (QObject* child : children) localise_control(live(child));
    return true;
}

bool TTranslationEngine::localise_widget(QObject* aComp) { return localise_control(live(aComp)); }

// ---- Files ------------------------------------------------------------------------------

std::string TTranslationEngine::build_localisation_qpath(const base::ILocalePtr& Loc, bool meta,
                                                         const std::string& salt) {
    // Without a locale the code is empty but both separators stay. With soft name "app", "fr" and
    // salt "_x" give "app_fr_x_data.json"; no locale and no salt give "app__data.json".
    const std::string code = Loc ? Loc->Getlanguage_code() : std::string();
    return fs::combine_path(local_directory(),
                            soft_name_ + "_" + code + salt + (meta ? "_meta.json" : "_data.json"));
}

std::string TTranslationEngine::build_originals_qpath() {
    return fs::combine_path(local_directory(), soft_name_ + "_originals.json");
}

bool TTranslationEngine::save_originals(const std::string& fqpath) {
    std::string path = fqpath;
    // Only the default path gets its folder created, and failing that throws. A path given by the
    // caller needs an existing folder.
    if (path.empty()) {
        path = build_originals_qpath();
        if (!fs::force_file_directory(path))
            throw base::Exception(base::format("Impossible de créer le dossier cible pour \"%s\"", {path}));
    }
    json jo = json::object();
    const int32_t n = store_->save_originals_json(&jo);
    jo["revision"] = revision_;
    jo["software_name"] = soft_name_;
    save_timestamp_ = unix_now();
    jo["timestamp"] = save_timestamp_;
    jo["folder_path"] = folder_path_;
    jo["update_url"] = update_url_;
    jo["revision_update"] = revision_update_name(revision_update_);
    // The keyed-digest key stays out of files: whoever holds it can sign
    // translated web addresses.
    if (!write_file_atomic(path, jo.dump(-1, ' ', true))) return false;
    // The file is written even when there are no originals, so false means either a failed write
    // or an empty store.
    return n > 0;
}

std::string TTranslationEngine::save_originals_json(bool all) {
    json jo = json::object();
    jo["yuq_type"] = "translation_originals";
    if (all) {
        // The full form adds the project fields and moves the save timestamp. The short form holds
        // just the originals and leaves the timestamp as it was.
        store_->save_originals_json(&jo);
        jo["revision"] = revision_;
        jo["software_name"] = soft_name_;
        save_timestamp_ = unix_now();
        jo["timestamp"] = save_timestamp_;
        jo["folder_path"] = folder_path_;
        jo["update_url"] = update_url_;
        jo["revision_update"] = revision_update_name(revision_update_);
    } else {
        json arr = json::array();
        for (const auto& o : store_->original_items()) arr.push_back(o->build_json(false));
        jo["originals"] = std::move(arr);
    }
    return jo.dump();
}

// Each field is replaced only when the object has it, so a partial JSON keeps the engine's other
// settings. load_originals differs: there a missing folder, address, revision or timestamp becomes
// empty or zero.
bool TTranslationEngine::load_originals_object(const json& jo, bool all) {
    if (all) {
        if (auto it = jo.find("revision"); it != jo.end() && it->is_number()) revision_ = it->get<int64_t>();
        // A key is taken when present, although the saving methods above do not write one.
        if (jo.contains("sensitive_key")) sensitive_key_ = json_text(jo, "sensitive_key");
        ETxRevision ru;
        if (read_revision_update(json_text(jo, "revision_update"), ru)) revision_update_ = ru;
        if (jo.contains("software_name")) soft_name_ = json_text(jo, "software_name");
        if (jo.contains("timestamp")) save_timestamp_ = json_int(jo, "timestamp");
        if (jo.contains("folder_path")) folder_path_ = json_text(jo, "folder_path");
        if (jo.contains("update_url")) update_url_ = json_text(jo, "update_url");
    }
    return true;
}

bool TTranslationEngine::load_originals(const std::string& fqpath) {
    // Emptied before the file is checked, so a failed load leaves no originals behind.
    clear();
    const std::string path = fqpath.empty() ? build_originals_qpath() : fqpath;
    if (!fs::file_exists(path)) return false;
    std::string text;
    if (!read_whole_file(path, text)) return false;
    json jo;
    if (!base::parse_json_text(text, jo) || !jo.is_object()) return false;
    soft_name_ = json_text(jo, "software_name");
    // The software name is the one required field; without it the file is rejected before the
    // folder, revision and other fields are touched.
    if (soft_name_.empty()) return false;
    folder_path_ = json_text(jo, "folder_path");
    revision_ = json_int(jo, "revision");
    if (jo.contains("sensitive_key")) sensitive_key_ = json_text(jo, "sensitive_key");
    ETxRevision ru;
    if (read_revision_update(json_text(jo, "revision_update"), ru)) revision_update_ = ru;
    save_timestamp_ = json_int(jo, "timestamp");
    update_url_ = json_text(jo, "update_url");
    Ftx_path = fs::extract_file_dir(path);
    // Set before the originals are created and added below.
    store_->Setlookup_folder(Ftx_path);
    auto arr = jo.find("originals");
    if (arr != jo.end() && arr->is_array()) {
        store_->SetCapacity(int32_t(arr->size()));
        for (const auto& el : *arr) store_->TryAdd(TOriginalItem::CreateFromJSON(&el));
    }
    // A file with valid fields but no originals returns false, yet its name, folder, revision and
    // address have been taken over.
    return !store_->original_items().empty();
}

bool TTranslationEngine::load_originals_json(const std::string& js, bool all) {
    clear();
    json jo;
    if (!base::parse_json_text(js, jo) || !jo.is_object()) return false;
    if (jo.contains("originals")) store_->load_originals_json(&jo);
    return load_originals_object(jo, all);
}

IOriginalItemInternalPtr TTranslationEngine::add_source_original(const TCapturedEntity& Captured,
                                                                 const std::vector<TCapturedEntity>& Comments,
                                                                 const std::string& aFilePath) {
    return store_->add_source_original(Captured, Comments, aFilePath, revision_);
}

// ---- Notifications and updates -----------------------------------------------------

void TTranslationEngine::RegisterOriginalNotif(const std::shared_ptr<IOriginalLoadedNotificationClient>& aNotif) {
    originals_client_ = aNotif;
    // A client is told at once on registering, so it need not wait for the next change to see the
    // originals already there. Passing null only drops the old client.
    if (aNotif) aNotif->originals_loaded(this);
}

void TTranslationEngine::clear() {
    // The originals are detached from their controls while the table still knows which control
    // belongs to which; after components_ is cleared that link is lost.
    for (auto& [key, rec] : components_)
        for (const auto& p : rec.props)
            if (p.orig) p.orig->remove_instance(rec.comp);
    for (auto& [k, c] : watches_) QObject::disconnect(c);
    watches_.clear();
    components_.clear();
    store_->clear();
    Ftx_path.clear();
}

void TTranslationEngine::BeginUpdate() { ++update_count_; }

void TTranslationEngine::EndUpdate() {
    // Calls nest, and only the one that brings the count back to zero notifies. A surplus
    // EndUpdate does not push the count below zero.
    if (update_count_ > 0) --update_count_;
    if (update_count_ == 0 && modified_) do_originals_loaded();
}

// ---- Revisions -------------------------------------------------------------------------

bool TTranslationEngine::start_revision_update() {
    // A negative Fold_revision means no update is open, so a nested start returns false and leaves
    // the outer one's number alone.
    if (Fold_revision >= 0) return false;
    // Remembers the number to go back to, at least 1. With autoinc and revision 5, this keeps 5
    // and moves to 6; end_revision_update keeps 6 if some original is referenced since 6 and
    // otherwise returns to 5.
    Fold_revision = revision_ <= 0 ? 1 : revision_;
    switch (revision_update_) {
    case ETxRevision::txrev_autoinc: ++revision_; break;
    case ETxRevision::txrev_unixtime: revision_ = unix_now(); break;
    case ETxRevision::txrev_manual: break;
    }
    return true;
}

int64_t TTranslationEngine::new_revision() {
    // Valid only between start_revision_update and end_revision_update.
    if (Fold_revision < 0) throw base::EAssertionFailed("Asked new revision while not updating");
    return revision_;
}

bool TTranslationEngine::end_revision_update() {
    if (Fold_revision < 0) return false;
    bool taken = false;
    for (const auto& o : store_->original_items()) {
        if (o->referenced_since(revision_)) {
            taken = true;
            break;
        }
    }
    // With nothing captured under the new number it is given back, so repeated crawls without
    // changes do not use up revisions.
    if (!taken) revision_ = Fold_revision;
    Fold_revision = -1;
    return taken;
}

// ---- The store's change notifications --------------------------------------------------

void TTranslationEngine::translation_before_apply(const ITranslationPtr& old_tx, const ITranslationPtr& new_tx) {
    do_translation_before_apply(old_tx, new_tx);
}

void TTranslationEngine::translation_after_apply(const ITranslationPtr& tx, bool is_changed) {
    do_translation_after_apply(tx, is_changed);
}

// ---- Virtual operations -------------------------------------------------------------------

void TTranslationEngine::do_component_parsed(const TComponentRec& rec) {
    // The crawl client gets the originals alone and comes before the event, which gets the whole
    // record with its rules and creation flag.
    if (crawl_client_) {
        std::vector<IOriginalItemPtr> originals;
        originals.reserve(rec.props.size());
        for (const auto& p : rec.props) originals.push_back(p.orig);
        crawl_client_->component_crawled(rec.comp, originals);
    }
    if (OnComponentParsed) OnComponentParsed(this, rec);
}

void TTranslationEngine::do_translation_before_apply(const ITranslationPtr& old_tx, const ITranslationPtr& new_tx) {
    if (OnTranslationBeforeApply) OnTranslationBeforeApply(this, old_tx, new_tx);
}

void TTranslationEngine::do_translation_after_apply(const ITranslationPtr& tx, bool is_changed) {
    if (OnTranslationAfterApply) OnTranslationAfterApply(this, tx, is_changed);
}

void TTranslationEngine::do_originals_loaded() {
    if (update_count_ > 0 || !modified_) return;
    // Cleared before the listeners run, so a BeginUpdate and EndUpdate pair inside one of them
    // does not notify a second time.
    modified_ = false;
    if (originals_client_) originals_client_->originals_loaded(this);
    if (OnOriginalLoaded) OnOriginalLoaded(this);
}

void TTranslationEngine::do_application_crawled() {
    if (OnApplicationCrawled) OnApplicationCrawled(this);
}

void TTranslationEngine::do_initialize_translation_loader() {
    if (OnInitializeTranslationLoader) OnInitializeTranslationLoader(this);
}

}  // namespace orvid::gui
