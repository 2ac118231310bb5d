// src/base/key_replace.cpp
#include "base/key_replace.h"

#include <algorithm>

#include "base/utf16_text.h"

namespace orvid::base {

namespace {

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// First occurrence of s in text at or after from, ASCII case ignored on demand.
size_t find_at(std::u16string_view text, std::u16string_view s, size_t from, bool ci) {
    if (s.empty() || s.size() > text.size()) return std::u16string_view::npos;
    for (size_t p = from; p + s.size() <= text.size(); ++p) {
        size_t i = 0;
        while (i < s.size() && (ci ? fold(text[p + i]) == fold(s[i]) : text[p + i] == s[i])) ++i;
        if (i == s.size()) return p;
    }
    return std::u16string_view::npos;
}

}  // namespace

TKvDictionnary::TKvDictionnary() = default;

int TKvDictionnary::compare(const Tkeyval& item, const char16_t* probe, const char16_t* end, int32_t n) const {
    for (int32_t i = 0; i < n; ++i) {
        char16_t a = i < item.key_len ? item.key[i] : u'\0';
        char16_t b = probe + i < end ? probe[i] : u'\0';
        if (!Fcase_sensitive) {
            a = fold(a);
            b = fold(b);
        }
        if (a != b) return int{a} - int{b};
        if (a == 0) return 0;
    }
    return 0;
}

bool TKvDictionnary::find_key(const char16_t* in_key, int32_t cmp_len, int32_t& index) const {
    int32_t lo = 0, hi = count() - 1;
    const char16_t* end = in_key + cmp_len;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = compare(items_[static_cast<size_t>(mid)], in_key, end, cmp_len);
        if (c < 0) lo = mid + 1;
        else if (c > 0) hi = mid - 1;
        else {
            index = mid;
            return true;
        }
    }
    index = lo;
    return false;
}

bool TKvDictionnary::find_repl(const char16_t* in_key, const char16_t* end, int32_t& index) const {
    if (in_key >= end) return false;
    const char16_t c = *in_key;
    if (c < 0x100 && !Fmap[c]) {
        if (Fcase_sensitive) return false;
        if (is_ascii_letter(c) && !Fmap[c ^ 0x20]) return false;
    }
    int32_t lo = 0, hi = count() - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const Tkeyval& item = items_[static_cast<size_t>(mid)];
        const int r = compare(item, in_key, end, item.key_len);
        if (r < 0) lo = mid + 1;
        else if (r > 0) hi = mid - 1;
        else {
            index = mid;
            return true;
        }
    }
    index = lo;
    return false;
}

int32_t TKvDictionnary::insert(const char16_t* in_key, int32_t len, std::u16string value, bool established) {
    if (!in_key || len <= 0) return -1;  // an empty key would match everywhere
    int32_t pos = 0;
    if (find_key(in_key, len, pos)) return pos;
    if (in_key[0] < 0x100) Fmap[in_key[0]] = true;
    Tkeyval kv;
    kv.index = count();
    kv.key = in_key;
    kv.key_len = len;
    kv.value = std::move(value);
    kv.value_established = established;
    items_.insert(items_.begin() + pos, std::move(kv));
    return pos;
}

int32_t TKvDictionnary::add_key(const char16_t* in_key, int32_t in_key_len) {
    return insert(in_key, in_key_len, {}, false);
}

int32_t TKvDictionnary::add_keyval(const char16_t* in_key, int32_t in_key_len, std::u16string in_value) {
    return insert(in_key, in_key_len, std::move(in_value), true);
}

void TKvDictionnary::clear() {
    items_.clear();
    std::fill(std::begin(Fmap), std::end(Fmap), false);
}

std::string replace_keys(std::string_view text, const std::vector<std::string>& keys, const TValueGetter& getter) {
    const std::u16string t = utf8_to_utf16(text);
    std::vector<std::u16string> store;
    store.reserve(keys.size());
    for (const auto& k : keys) store.push_back(utf8_to_utf16(k));
    TKvDictionnary dict;
    for (const auto& k : store)
        if (!k.empty()) dict.add_key(k.data(), static_cast<int32_t>(k.size()));

    std::u16string out;
    out.reserve(t.size() + 128);
    const char16_t* p = t.data();
    const char16_t* end = t.data() + t.size();
    while (p < end) {
        int32_t idx = 0;
        if (dict.find_repl(p, end, idx)) {
            const Tkeyval& item = dict[idx];
            if (item.value_established) {
                out += item.value;
            } else {
                std::string v;
                if (getter)
                    getter(item.index, utf16_to_utf8(std::u16string_view(item.key, static_cast<size_t>(item.key_len))), v);
                out += utf8_to_utf16(v);
            }
            p += item.key_len;
        } else {
            out += *p++;
        }
    }
    return utf16_to_utf8(out);
}

namespace {

struct Occurrence {
    int32_t index;
    int32_t nb_found;
    size_t position;
    size_t length;
    std::u16string replacement;
    bool forall = false;
    bool applied = false;
};

std::u16string rebuild(std::u16string_view text, const std::vector<Occurrence>& occ) {
    std::u16string out;
    size_t last = 0;
    for (const auto& o : occ) {
        if (!o.applied) continue;
        out.append(text.substr(last, o.position - last));
        out += o.replacement;
        last = o.position + o.length;
    }
    out.append(text.substr(last));
    return out;
}

// Asks the replacer about one occurrence; false when it raised.
bool ask(const TStrReplaceProcW& replacer, Occurrence& o, const std::string& searched, std::u16string previous) {
    TStrReplaceRecW rec;
    rec.index = o.index;
    rec.nb_found = o.nb_found;
    rec.position = static_cast<int32_t>(o.position);
    rec.searched = searched;
    rec.replacement = utf16_to_utf8(previous);
    rec.forall = true;
    try {
        if (replacer) replacer(rec);
    } catch (...) {
        return false;
    }
    o.replacement = utf8_to_utf16(rec.replacement);
    o.forall = rec.forall;
    o.applied = true;
    return true;
}

}  // namespace

std::string multi_replace(std::string_view text, const std::vector<std::string>& searched,
                          const TStrReplaceProcW& replacer, bool case_insensitive, bool simultaneous) {
    std::u16string work = utf8_to_utf16(text);
    std::vector<std::u16string> keys;
    for (const auto& s : searched) keys.push_back(utf8_to_utf16(s));

    if (simultaneous) {
        std::vector<Occurrence> occ;
        occ.reserve(32);
        for (size_t k = 0; k < keys.size(); ++k) {
            int32_t nb = 0;
            size_t from = 0;
            for (size_t p; (p = find_at(work, keys[k], from, case_insensitive)) != std::u16string::npos;
                 from = p + keys[k].size())
                occ.push_back({static_cast<int32_t>(k), ++nb, p, keys[k].size(), {}, false, false});
        }
        std::sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
            return a.position != b.position ? a.position < b.position : a.index < b.index;
        });
        size_t base_end = 0;
        bool have_base = false;
        for (auto& o : occ) {
            if (have_base && o.position < base_end) {
                o.index = -1;
                continue;
            }
            have_base = true;
            base_end = o.position + o.length;
        }
        for (size_t i = 0; i < occ.size(); ++i) {
            Occurrence& o = occ[i];
            if (o.index < 0 || o.applied) continue;
            if (!ask(replacer, o, searched[static_cast<size_t>(o.index)], {})) break;  // later ones keep their text
            if (o.forall) {
                for (size_t j = i + 1; j < occ.size(); ++j) {
                    if (occ[j].index == o.index && !occ[j].applied) {
                        occ[j].replacement = o.replacement;
                        occ[j].forall = true;
                        occ[j].applied = true;
                    }
                }
            }
        }
        return utf16_to_utf8(rebuild(work, occ));
    }

    for (size_t k = 0; k < keys.size(); ++k) {
        std::vector<Occurrence> occ;
        int32_t nb = 0;
        bool have_answer = false;
        Occurrence answer{};
        size_t from = 0;
        for (size_t p; (p = find_at(work, keys[k], from, case_insensitive)) != std::u16string::npos;
             from = p + keys[k].size()) {
            Occurrence o{static_cast<int32_t>(k), ++nb, p, keys[k].size(), {}, false, false};
            if (have_answer && answer.forall) {
                o.replacement = answer.replacement;
                o.applied = true;
            } else if (!ask(replacer, o, searched[k], have_answer ? answer.replacement : std::u16string())) {
                break;  // this and the later occurrences of this string keep their text
            } else {
                answer = o;
                have_answer = true;
            }
            occ.push_back(std::move(o));
        }
        if (!occ.empty()) work = rebuild(work, occ);
    }
    return utf16_to_utf8(work);
}

}  // namespace orvid::base
