// src/l10n/translated_item.cpp
#include <algorithm>

#include "base/format.h"
#include "l10n/keyed_digest.h"
#include "l10n/originals.h"
#include "l10n/rich_text_rules.h"
#include "l10n/translation.h"
#include "l10n/translation_sources.h"

namespace orvid::l10n {

namespace {

// Guards g_format. Readers get a copy of the pointer, so a format in use stays alive when another
// one is set meanwhile.
std::mutex g_format_mutex;
std::shared_ptr<ITranslationFileFormat> g_format;

// The bytes are compared as unsigned, because a signed char would make the bytes of non-ASCII
// UTF-8 letters negative and trim them as blanks.
std::string trim_blank(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return std::string(s.substr(b, e - b));
}

// Folds ASCII letters alone and compares other bytes exactly. It serves both the keys of
// "key=value" lines and the hex digests, which therefore match in either case.
bool same_text_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

bool find_value_in(const std::vector<std::string>& lines, const std::string& key, std::string& value);

}  // namespace

void set_translation_file_format(std::shared_ptr<ITranslationFileFormat> format) {
    std::lock_guard l(g_format_mutex);
    g_format = std::move(format);
}

std::shared_ptr<ITranslationFileFormat> get_translation_file_format() {
    std::lock_guard l(g_format_mutex);
    return g_format;
}

std::shared_ptr<ITranslationFileFormat> required_file_format() {
    auto f = get_translation_file_format();
    if (!f) throw ELocalisationError("Translation files are not available");
    return f;
}

// The item has to be owned by a shared pointer from the start, since clear() calls
// shared_from_this().
ITranslatedItemInternalPtr new_localised_item(const ITranslationInternalPtr& parent,
                                              const IOriginalItemInternalPtr& original) {
    return std::make_shared<TlocalisedItem>(parent, original);
}

// FOriginal takes its weak reference from aOriginal before FOriginalHold moves it away.
// Initialisers run in the order the members are declared, so FOriginal must stay declared ahead of
// FOriginalHold.
TlocalisedItem::TlocalisedItem(ITranslationInternalPtr aParent, IOriginalItemInternalPtr aOriginal)
    : FParent(std::move(aParent)), FOriginal(aOriginal), FOriginalHold(std::move(aOriginal)) {}

ITranslationInternalPtr TlocalisedItem::parent() {
    std::shared_lock l(Flock);
    return FParent;
}

// Uses the strong reference while the entry has one, else tries the weak one. Null means the
// original is gone or was never set, and callers have to check for it.
IOriginalItemInternalPtr TlocalisedItem::original_internal() {
    std::shared_lock l(Flock);
    return FOriginalHold ? FOriginalHold : FOriginal.lock();
}

void TlocalisedItem::Setoriginal(const IOriginalItemInternalPtr& org) {
    std::unique_lock l(Flock);
    FOriginal = org;
    FOriginalHold = org;
}

// Keeps the entry and its original from owning each other. While the original holds this entry,
// only the weak reference remains; when it lets go, the entry takes a strong reference again if
// the original still lives.
void TlocalisedItem::held_by_original(const IOriginalItemInternal* org, bool held) {
    IOriginalItemInternalPtr released;  // let go after the lock
    std::unique_lock l(Flock);
    if (!org || FOriginal.lock().get() != org) return;  // another original than this entry's
    if (held) {
        released = std::move(FOriginalHold);
        FOriginalHold = nullptr;
    } else if (!FOriginalHold) {
        FOriginalHold = FOriginal.lock();
    }
}

// An entry at revision 3 is behind an original at 5 and answers false; at 5 or above it answers
// true.
bool TlocalisedItem::localised() {
    auto org = original_internal();
    return org && Getrevision() >= org->Getrevision();
}

std::string TlocalisedItem::id() {
    auto org = original_internal();
    return org ? org->Getid() : std::string("[NO_TRANSLATION]");
}

ILocalePtr TlocalisedItem::locale() {
    auto p = parent();
    return p ? p->Getlocale() : nullptr;
}

ITranslationPtr TlocalisedItem::translation() { return parent(); }
IOriginalItemPtr TlocalisedItem::original() { return original_internal(); }

int64_t TlocalisedItem::Getrevision() {
    std::shared_lock l(Flock);
    return Frevision;
}
void TlocalisedItem::Setrevision(int64_t v) {
    std::unique_lock l(Flock);
    Frevision = v;
}
int32_t TlocalisedItem::Getquality() {
    std::shared_lock l(Flock);
    return Fquality;
}
void TlocalisedItem::Setquality(int32_t v) {
    std::unique_lock l(Flock);
    Fquality = v;
}
std::string TlocalisedItem::Getsignature() {
    std::shared_lock l(Flock);
    return FSignature;
}
void TlocalisedItem::Setsignature(const std::string& v) {
    std::unique_lock l(Flock);
    FSignature = v;
}

std::string TlocalisedItem::line_break() {
    auto p = parent();
    return p ? p->Getline_break() : std::string("\n");
}

std::string TlocalisedItem::Getas_string() {
    IOriginalItemInternalPtr org;
    int64_t rev;
    std::vector<std::string> lines;
    {
        // The fields are copied in one go so they belong together. The lock ends here because
        // line_break() takes Flock again through parent(), and the original is called without it.
        std::shared_lock l(Flock);
        org = FOriginalHold ? FOriginalHold : FOriginal.lock();
        rev = Frevision;
        lines = FText;
    }
    // Revision 0 means not translated: the original's text stands in, whatever FText holds.
    if (rev == 0) return org ? org->Getas_string() : std::string{};
    if (lines.empty()) return {};
    if (lines.size() == 1) return lines[0];
    std::string lb = line_break(), r;
    // With several lines the break follows each one, the last included: "a" and "b" with "\n" give
    // "a\nb\n". A single line is returned above without a break.
    for (const auto& s : lines) r += s + lb;
    return r;
}

std::vector<std::string> TlocalisedItem::Getas_array() {
    std::shared_lock l(Flock);
    return FText;
}

// Only an original flagged tf_array has its text split at the parent's line break; otherwise the
// whole text, breaks included, is one line. Empty text leaves no lines at all. The splitting is
// done before Flock is taken, as line_break() locks it too.
void TlocalisedItem::Setas_string(const std::string& v) {
    auto org = original_internal();
    std::vector<std::string> lines;
    if (!v.empty()) {
        if (org && org->Getflags().contains(tf_array)) {
            std::string lb = line_break();
            size_t start = 0;
            for (;;) {
                // An empty line break would be found at start again and again without moving on,
                // so it counts as not found and the text stays whole.
                size_t p = lb.empty() ? std::string::npos : v.find(lb, start);
                lines.push_back(v.substr(start, p == std::string::npos ? std::string::npos : p - start));
                if (p == std::string::npos) break;
                start = p + lb.size();
            }
        } else {
            lines = {v};
        }
    }
    std::unique_lock l(Flock);
    FText = std::move(lines);
}

void TlocalisedItem::Setas_array(const std::vector<std::string>& v) {
    std::unique_lock l(Flock);
    FText = v;
}

std::string TlocalisedItem::format_text(std::span<const base::TVarRec> params) {
    return base::format(Getas_string(), params);
}

// Searches a copy of the lines, so no lock is held during the search.
bool TlocalisedItem::find_value(const std::string& key, std::string& value) {
    return find_value_in(Getas_array(), key, value);
}

namespace {
// The first line whose key matches wins. The split is at the first "=", so a value may hold
// further ones: " Name = a=b " with the key "name" gives "a=b". Blanks are trimmed from the line's
// key but not from the key passed in. Lines without "=" are passed over, and value is cleared when
// nothing matches.
bool find_value_in(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
    for (const auto& line : lines) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!same_text_ascii(trim_blank(std::string_view(line).substr(0, eq)), key)) continue;
        value = trim_blank(std::string_view(line).substr(eq + 1));
        return true;
    }
    value.clear();
    return false;
}
}  // namespace

// Works on the stored lines and not on Getas_string(), so neither the original's text nor the
// parent's line break enters the digest. check_signature() and update_signature() both go through
// here and must keep using the same form, or stored signatures stop matching.
std::string TlocalisedItem::digest_of_lines(const std::string& key) {
    std::string data;
    for (const auto& s : Getas_array()) data += s;
    return hmac_sha1_hex(key, data);
}

bool TlocalisedItem::check_signature() {
    auto org = original_internal();
    // Only originals flagged tf_sensitive need a signature; for others the stored one is not
    // looked at.
    if (!org || !org->Getflags().contains(tf_sensitive)) return true;
    ITranslationParserPtr parser;
    if (!get_translation_parser(parser)) return true;
    std::string sign = Getsignature();
    // Without a key anyone could make the digest: nothing matches.
    const std::string key = parser->sensitive_key();
    if (sign.empty() || key.empty()) return false;
    return same_text_ascii(digest_of_lines(key), sign);
}

// text is filled even on a refusal, so the caller has to go by the result. why is empty unless the
// text is refused.
bool TlocalisedItem::shown_text(std::string& text, std::string& why) {
    text = Getas_string();
    why.clear();
    auto org = original_internal();
    if (!org) return true;
    if (avail() == translation_need_signature) {
        why = "its keyed digest does not match";
        return false;
    }
    // Judged as the labels read both texts: no element, attribute or link
    // target that the original lacks.
    return rich_text_kept(org->Getas_string(), text, org->Getflags().contains(tf_html), why);
}

// Setting the text leaves the old signature in place, so this has to run after the last change of
// the lines.
void TlocalisedItem::update_signature() {
    auto org = original_internal();
    if (!org || !org->Getflags().contains(tf_sensitive)) return;
    ITranslationParserPtr parser;
    if (!get_translation_parser(parser)) return;
    Setsignature(digest_of_lines(parser->sensitive_key()));
}

// The sign of the revision decides. 0 is unavailable; a positive one is available, or needs a
// signature when the check fails; a negative one needs an update if there are lines and is
// unavailable if there are none. An entry without an original counts as available at any revision
// but 0.
ETranslationAvailability TlocalisedItem::avail() {
    int64_t rev = Getrevision();
    if (rev == 0) return translation_unavailable;
    if (!original_internal()) return translation_available;
    if (rev > 0) return check_signature() ? translation_available : translation_need_signature;
    return Getas_array().empty() ? translation_unavailable : translation_need_update;
}

// Counts the entry once by its state, then writes to each bound live object whatever that state
// is, because apply_translation_to_instance() falls back to the original's text. An entry without
// an original is counted as an orphan and writes nothing.
void TlocalisedItem::apply_translation(TTranslationStats& stat) {
    auto org = original_internal();
    if (!org) {
        stat.orphan_translation++;
        return;
    }
    switch (avail()) {
        case translation_need_signature:
            stat.need_signature_count++;
            break;
        case translation_available:
            stat.available_count++;
            break;
        // translation_need_update is counted here too, together with translation_unavailable.
        default:
            stat.unavailable_count++;
            break;
    }
    std::vector<IOriginalReferenceInternalPtr> bound;
    bool from_components = false;
    for (const auto& r : org->refs()) {
        if (r->Getinstance()) bound.push_back(r);
        auto s = r->Getsource();
        if (s == lss_component || s == lss_stylebook) from_components = true;
    }
    for (const auto& r : bound) {
        // The instance is asked for again here; if it has become null since the loop above, the
        // call answers false and the reference counts as failed.
        if (apply_translation_to_instance(r->Getinstance(), r->Getprop_name())) stat.applied_reference_count++;
        else stat.failed_reference_count++;
    }
    // Having no live object is only worth counting when some reference comes from a component or a
    // style book.
    if (bound.empty() && from_components) stat.unreferenced_original++;
}

bool TlocalisedItem::apply_translation_to_instance(TLiveObject* obj, const std::string& prop_name) {
    auto org = original_internal();
    if (!org || !obj) return false;
    std::string shown, why;
    // shown_text() runs only for an available translation. When either test fails the original is
    // written instead, so an object that showed an earlier translation goes back to the original
    // text.
    const bool use_translation = avail() == translation_available && shown_text(shown, why);

    TLiveObject* current = obj;
    std::string last = prop_name;
    auto dot = prop_name.find('.');
    // "Font.Name" walks to the object in "Font" and leaves "Name" as the property to write. A name
    // that starts with "." is not split and is looked up whole on obj.
    if (dot != std::string::npos && dot != 0) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t p = prop_name.find('.', start);
            std::string piece = prop_name.substr(start, p == std::string::npos ? std::string::npos : p - start);
            if (!piece.empty()) pieces.push_back(piece);
            if (p == std::string::npos) break;
            start = p + 1;
        }
        if (pieces.empty()) return false;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            // Whether an intermediate property is writable does not matter, since only the object
            // it holds is fetched; the check below applies to the last property.
            bool w = false;
            if (current->property_kind(pieces[i], w) == EPropertyKind::pk_missing) return false;
            current = current->object_property(pieces[i]);
            if (!current) return false;
        }
        last = pieces.back();
    }

    bool writable = false;
    EPropertyKind kind = current->property_kind(last, writable);
    if (kind == EPropertyKind::pk_missing || !writable) return false;
    switch (kind) {
        case EPropertyKind::pk_string:
            current->write_string(last, use_translation ? Getas_string() : org->Getas_string());
            return true;
        case EPropertyKind::pk_font: {
            TLiveObject* font = current->object_property(last);
            // An empty font or list property leaves nothing to write and still counts as applied.
            if (!font) return true;
            auto lines = use_translation ? Getas_array() : org->Getas_array();
            // The lines are "property=value" pairs. Going through the font's own names means keys
            // it does not know are ignored, and properties without a line keep their present
            // value.
            for (const auto& name : font->property_names()) {
                std::string value;
                if (find_value_in(lines, name, value)) font->write_property_text(name, value);
            }
            return true;
        }
        case EPropertyKind::pk_string_list: {
            TLiveObject* list = current->object_property(last);
            if (!list) return true;
            auto lines = use_translation ? Getas_array() : org->Getas_array();
            list->begin_update();
            int32_t n = list->string_count();
            // Replaces strings in place and never changes their number: with three strings and two
            // lines the third string stays, and with more lines than strings the rest are unused.
            for (int32_t i = 0; i < n; ++i)
                if (size_t(i) < lines.size()) list->set_string(i, lines[size_t(i)]);
            list->end_update();
            return true;
        }
        case EPropertyKind::pk_object:
            throw base::EAssertionFailed("ToDo: Handle specific object class");
        default:
            throw base::EAssertionFailed("ToDo: apply specific type");
    }
}

json TlocalisedItem::build_json(bool all_infos) { return required_file_format()->item_build_json(*this, all_infos); }

int32_t TlocalisedItem::load_json(const json* src) { return required_file_format()->item_load_json(*this, src); }

void TlocalisedItem::clear() {
    IOriginalItemInternalPtr org;
    ITranslationInternalPtr p;
    {
        // The fields are emptied under the lock, but the detach and the release of the parent
        // happen after it, because held_by_original() takes Flock itself when the original calls
        // back.
        std::unique_lock l(Flock);
        org = FOriginalHold ? std::move(FOriginalHold) : FOriginal.lock();
        p = std::move(FParent);
        FOriginal.reset();
        FOriginalHold = nullptr;
        FParent = nullptr;
    }
    // Forgotten before the detach, so the original's "no longer held" finds
    // nothing to hold again.
    if (org) org->detach_translation(shared_from_this());
}

}  // namespace orvid::l10n
