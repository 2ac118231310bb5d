// src/base/key_replace.cpp
#include "base/key_replace.h"

#include <algorithm>
#include <cstring>

#include "base/utf16_text.h"

namespace orvid::base {

namespace {

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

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

TMultiReplaceKeys::TMultiReplaceKeys(std::vector<std::string> searched, bool case_insensitive)
    : searched_(std::move(searched)), case_insensitive_(case_insensitive) {
    auto first = [&](const std::string& s) {
        const auto c = static_cast<unsigned char>(s[0]);
        return case_insensitive_ && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
    };
    // Counting sort by first byte; list order is kept within a byte, so the
    // occurrences found at one position come out ordered by index.
    for (const auto& s : searched_)
        if (!s.empty()) ++bucket_[first(s) + 1u];
    for (size_t b = 1; b < 257; ++b) bucket_[b] += bucket_[b - 1];
    by_first_.resize(bucket_[256]);
    uint32_t fill[256];
    std::copy(bucket_, bucket_ + 256, fill);
    for (size_t k = 0; k < searched_.size(); ++k)
        if (!searched_[k].empty()) by_first_[fill[first(searched_[k])]++] = static_cast<int32_t>(k);
}

namespace {

unsigned char fold_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 32) : u;
}

// Whether s stands at t, which has at least s.size() bytes.
bool bytes_match(const char* t, std::string_view s, bool ci) {
    if (!ci) return std::memcmp(t, s.data(), s.size()) == 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (fold_byte(t[i]) != fold_byte(s[i])) return false;
    return true;
}

size_t find_bytes(std::string_view text, std::string_view s, size_t from, bool ci) {
    if (!ci) return text.find(s, from);
    for (size_t p = from; p + s.size() <= text.size(); ++p)
        if (bytes_match(text.data() + p, s, true)) return p;
    return std::string_view::npos;
}

// UTF-16 positions of byte offsets met in ascending order.
class Utf16Positions {
public:
    explicit Utf16Positions(std::string_view text) : text_(text) {}
    int32_t at(size_t byte) {
        size_t i = byte_;
        while (i < byte && static_cast<unsigned char>(text_[i]) < 0x80) ++i;
        units_ += (i - byte_) + (i < byte ? utf16_length(text_.substr(i, byte - i)) : 0);
        byte_ = byte;
        return static_cast<int32_t>(units_);
    }

private:
    std::string_view text_;
    size_t byte_ = 0;
    size_t units_ = 0;
};

const std::string kNone;

struct Occurrence {
    Occurrence(int32_t i, int32_t nb, size_t pos, size_t len) : index(i), nb_found(nb), position(pos), length(len) {}
    int32_t index;     // -1: dropped
    int32_t nb_found;
    size_t position;   // byte offset
    size_t length;
    int32_t answer = -1;  // the occurrence whose replacement applies; -1: none
    std::string replacement;  // filled on the occurrences that were asked
};

// Asks the replacer about occurrence o; false when it raised.
bool ask(const TStrReplaceProcW& replacer, TStrReplaceRecW& rec, Occurrence& o, int32_t position,
         const std::string& searched, const std::string& previous) {
    rec.index = o.index;
    rec.nb_found = o.nb_found;
    rec.position = position;
    rec.searched = searched;
    rec.replacement = previous;
    rec.forall = true;
    try {
        if (replacer) replacer(rec);
    } catch (...) {
        return false;
    }
    o.replacement = std::move(rec.replacement);
    return true;
}

// Appends text with the answered occurrences (in position order) replaced.
void rebuild(std::string& out, std::string_view text, const std::vector<Occurrence>& occ) {
    size_t total = out.size() + text.size();
    for (const auto& o : occ)
        if (o.answer >= 0) total += occ[static_cast<size_t>(o.answer)].replacement.size() - o.length;
    out.reserve(total);
    size_t last = 0;
    for (const auto& o : occ) {
        if (o.answer < 0) continue;
        out.append(text.substr(last, o.position - last));
        out += occ[static_cast<size_t>(o.answer)].replacement;
        last = o.position + o.length;
    }
    out.append(text.substr(last));
}

// Occurrence lists are kept per thread between calls (a log line is built
// for every event); a nested call from a replacer finds the spare list taken
// and uses a list of its own.
thread_local std::vector<Occurrence> spare_occurrences;

class OccurrenceList {
public:
    OccurrenceList() { list.swap(spare_occurrences); }
    ~OccurrenceList() {
        list.clear();
        if (list.capacity() > spare_occurrences.capacity()) list.swap(spare_occurrences);
    }
    std::vector<Occurrence> list;
};

void simultaneous_replace(std::string& out, std::string_view text, const TMultiReplaceKeys& keys,
                          const TStrReplaceProcW& replacer) {
    const bool ci = keys.case_insensitive();
    const auto& searched = keys.searched();
    OccurrenceList held;
    std::vector<Occurrence>& occ = held.list;

    // 1. Collect in one pass. Each string's scan resumes past its own last
    // occurrence, so a string's occurrences never overlap each other, and at
    // one position the strings come in list order: the list is sorted.
    struct Scan {
        size_t next = 0;
        int32_t nb = 0;
    };
    Scan few[64];
    std::vector<Scan> many;
    Scan* scan = few;
    if (keys.size() > 64) {
        many.resize(keys.size());
        scan = many.data();
    }
    for (size_t p = 0; p < text.size(); ++p) {
        const auto b = ci ? fold_byte(text[p]) : static_cast<unsigned char>(text[p]);
        for (const int32_t* k = keys.first_begin(b); k != keys.first_end(b); ++k) {
            const std::string& s = searched[static_cast<size_t>(*k)];
            Scan& st = scan[*k];
            if (st.next > p || s.size() > text.size() - p || !bytes_match(text.data() + p, s, ci)) continue;
            occ.emplace_back(*k, ++st.nb, p, s.size());
            st.next = p + s.size();
        }
    }

    // 2. Drop every occurrence that starts inside the one kept before it.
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

    // 3. Ask, once per string unless the replacer clears forall.
    TStrReplaceRecW rec;
    Utf16Positions positions(text);
    for (size_t i = 0; i < occ.size(); ++i) {
        Occurrence& o = occ[i];
        if (o.index < 0 || o.answer >= 0) continue;
        if (!ask(replacer, rec, o, positions.at(o.position), searched[static_cast<size_t>(o.index)], kNone))
            break;  // this and the later unanswered ones keep their text
        o.answer = static_cast<int32_t>(i);
        if (rec.forall)
            for (size_t j = i + 1; j < occ.size(); ++j)
                if (occ[j].index == o.index && occ[j].answer < 0) occ[j].answer = static_cast<int32_t>(i);
    }
    rebuild(out, text, occ);
}

std::string sequential_replace(std::string_view text, const std::vector<std::string>& searched, bool ci,
                               const TStrReplaceProcW& replacer) {
    std::string work(text);
    TStrReplaceRecW rec;
    std::vector<Occurrence> occ;
    for (size_t k = 0; k < searched.size(); ++k) {
        const std::string& s = searched[k];
        if (s.empty()) continue;
        occ.clear();
        int32_t nb = 0;
        int32_t answered = -1;  // the occurrence holding the last answer
        Utf16Positions positions(work);
        for (size_t p, from = 0; (p = find_bytes(work, s, from, ci)) != std::string::npos; from = p + s.size()) {
            occ.emplace_back(static_cast<int32_t>(k), ++nb, p, s.size());
            Occurrence& o = occ.back();
            if (answered >= 0 && rec.forall) {
                o.answer = answered;
                continue;
            }
            const std::string& previous = answered >= 0 ? occ[static_cast<size_t>(answered)].replacement : kNone;
            if (!ask(replacer, rec, o, positions.at(p), s, previous)) {
                occ.pop_back();  // this and the later occurrences of s keep their text
                break;
            }
            answered = static_cast<int32_t>(occ.size() - 1);
            o.answer = answered;
        }
        if (!occ.empty()) {
            std::string next;
            rebuild(next, work, occ);
            work.swap(next);
        }
    }
    return work;
}

}  // namespace

void multi_replace_append(std::string& out, std::string_view text, const TMultiReplaceKeys& searched,
                          const TStrReplaceProcW& replacer, bool simultaneous) {
    if (simultaneous) simultaneous_replace(out, text, searched, replacer);
    else out += sequential_replace(text, searched.searched(), searched.case_insensitive(), replacer);
}

std::string multi_replace(std::string_view text, const TMultiReplaceKeys& searched, const TStrReplaceProcW& replacer,
                          bool simultaneous) {
    std::string out;
    multi_replace_append(out, text, searched, replacer, simultaneous);
    return out;
}

std::string multi_replace(std::string_view text, const std::vector<std::string>& searched,
                          const TStrReplaceProcW& replacer, bool case_insensitive, bool simultaneous) {
    if (!simultaneous) return sequential_replace(text, searched, case_insensitive, replacer);
    return multi_replace(text, TMultiReplaceKeys(searched, case_insensitive), replacer, true);
}

}  // namespace orvid::base
