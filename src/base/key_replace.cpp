// src/base/key_replace.cpp
#include "base/key_replace.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/utf16_text.h"

namespace orvid::base {

namespace {

// Replaces many keys in UTF-8 text by two separate routes. replace_keys converts to UTF-16 and
// looks each position up in a sorted key list. multi_replace works on bytes: in simultaneous mode
// collect walks a byte tree to list the kept occurrences, then fill asks the replacer and builds
// the result, while sequential mode rewrites the whole text once per string. A plan stores what
// collect found, so that only fill runs again. Case folding touches ASCII letters alone and never
// changes a length.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

TKvDictionnary::TKvDictionnary() = default;

// Negative when the key sorts before the probe. Either side reads as 0 past its end, so a shorter
// key sorts before its extensions. At most n units count: with n = 2, key "abc" equals probe "ab".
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
    // On a miss index is the place that keeps the list sorted. With keys "b" and "d", probing "c"
    // moves lo to 1, then hi to 0, and gives 1.
    index = lo;
    return false;
}

bool TKvDictionnary::find_repl(const char16_t* in_key, const char16_t* end, int32_t& index) const {
    if (in_key >= end) return false;
    const char16_t c = *in_key;
    // The map covers characters below 0x100; higher ones go straight to the binary search.
    if (c < 0x100 && !Fmap[c]) {
        if (Fcase_sensitive) return false;
        // Fmap marks the first character as the key was written, so the other case must be tried
        // too: 'a' (0x61) ^ 0x20 is 'A' (0x41).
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
    // The entry already present keeps its own value; the one passed in is dropped.
    if (find_key(in_key, len, pos)) return pos;
    if (in_key[0] < 0x100) Fmap[in_key[0]] = true;
    Tkeyval kv;
    // Tells the order of adding, not the sorted place: "d" then "b" get 0 and 1, although "b"
    // sorts first.
    kv.index = count();
    kv.key = in_key;
    kv.key_len = len;
    kv.value = std::move(value);
    kv.value_established = established;
    // Entries sorted after pos move up by one, so positions returned earlier for them no longer
    // hold.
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
    // The map must be emptied with the list, or it would let through first characters that no key
    // has. The case setting stays.
    std::fill(std::begin(Fmap), std::end(Fmap), false);
}

std::string replace_keys(std::string_view text, const std::vector<std::string>& keys, const TValueGetter& getter) {
    const std::u16string t = utf8_to_utf16(text);
    std::vector<std::u16string> store;
    store.reserve(keys.size());
    for (const auto& k : keys) store.push_back(utf8_to_utf16(k));
    TKvDictionnary dict;
    // Keys are added only when store is complete: the dictionary keeps bare pointers into its
    // strings, which a growing vector could move.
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
                // Without a getter v stays empty, so the key is removed from the text.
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

// Builds the tree with a map per node, then flattens it into shared arrays where each node owns a
// range. For "ab" and "ac" the nodes are root 0, 'a' 1, 'b' 2 and 'c' 3; edges_ holds a, b, c, and
// node 1 owns edges 1 up to 3.
TMultiReplaceKeys::TMultiReplaceKeys(std::vector<std::string> searched, bool case_insensitive)
    : searched_(std::move(searched)), case_insensitive_(case_insensitive) {
    struct Building {
        std::map<unsigned char, uint32_t> children;
        std::vector<int32_t> keys;
    };
    std::vector<Building> tree(1);
    for (size_t k = 0; k < searched_.size(); ++k) {
        uint32_t n = 0;
        for (const char c : searched_[k]) {
            const unsigned char b = fold(static_cast<unsigned char>(c));
            const auto it = tree[n].children.find(b);
            if (it != tree[n].children.end()) {
                n = it->second;
                continue;
            }
            const auto child = static_cast<uint32_t>(tree.size());
            tree[n].children.emplace(b, child);
            // This may move every node, which is why nodes are named by index and not by
            // reference.
            tree.emplace_back();
            n = child;
        }
        if (n != 0) tree[n].keys.push_back(static_cast<int32_t>(k));  // empty strings are never found
    }
    nodes_.resize(tree.size());
    for (size_t n = 0; n < tree.size(); ++n) {
        Node& node = nodes_[n];
        node.edges_begin = static_cast<uint32_t>(edges_.size());
        // The map yields its bytes in ascending order, which match_at needs to stop its edge scan
        // early.
        for (const auto& [b, child] : tree[n].children) edges_.push_back({b, child});
        node.edges_end = static_cast<uint32_t>(edges_.size());
        node.keys_begin = static_cast<uint32_t>(keys_.size());
        keys_.insert(keys_.end(), tree[n].keys.begin(), tree[n].keys.end());
        node.keys_end = static_cast<uint32_t>(keys_.size());
    }
    for (const auto& [b, child] : tree[0].children) root_[b] = child;
}

size_t TMultiReplaceKeys::match_at(std::string_view text, size_t p, int32_t* out, size_t capacity) const {
    size_t found = 0;
    if (p >= text.size()) return 0;
    uint32_t n = root_[fold(static_cast<unsigned char>(text[p]))];
    for (size_t q = p + 1; n != 0; ++q) {
        const Node& node = nodes_[n];
        // found goes on counting beyond capacity, so the caller learns how large a buffer to
        // bring.
        for (uint32_t k = node.keys_begin; k < node.keys_end; ++k, ++found)
            if (found < capacity) out[found] = keys_[k];
        // Tested after the node's keys are reported, so a string ending on the last byte of the
        // text is still found.
        if (q >= text.size()) break;
        const unsigned char b = fold(static_cast<unsigned char>(text[q]));
        uint32_t next = 0;
        for (uint32_t e = node.edges_begin; e < node.edges_end && edges_[e].byte <= b; ++e)
            if (edges_[e].byte == b) next = edges_[e].node;
        n = next;
    }
    return found;
}

namespace {

unsigned char fold_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 32) : u;
}

size_t find_bytes(std::string_view text, std::string_view s, size_t from, bool ci) {
    if (!ci) return text.find(s, from);
    // The bound keeps text[p + i] inside the text; a string longer than what remains gives npos.
    for (size_t p = from; p + s.size() <= text.size(); ++p) {
        size_t i = 0;
        while (i < s.size() && fold_byte(text[p + i]) == fold_byte(s[i])) ++i;
        if (i == s.size()) return p;
    }
    return std::string_view::npos;
}

// UTF-16 positions of byte offsets met in ascending order.
class Utf16Positions {
public:
    explicit Utf16Positions(std::string_view text) : text_(text) {}
    // Adds only the units since the previous call, so offsets must not decrease. ASCII bytes count
    // one each; from the first other byte on, utf16_length measures the rest. In "aéb" byte offset
    // 3 gives 1 + 1 = 2.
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

using Found = TMultiReplacePlan::Found;

// Simultaneous mode, steps 1 to 3: every occurrence of every string in one
// pass (each string's scan resumes past its own last occurrence, so its
// occurrences never overlap each other, and at one position the strings come
// in list order: the list comes out sorted), then the ones that start inside
// the one kept before them are left out.
void collect(std::string_view text, const TMultiReplaceKeys& keys, std::vector<Found>& kept) {
    struct Scan {
        size_t next = 0;
        int32_t nb = 0;
    };
    std::vector<Scan> scan(keys.size());
    int32_t few[16];
    std::vector<int32_t> many;
    size_t kept_end = 0;
    Utf16Positions positions(text);
    for (size_t p = 0; p < text.size(); ++p) {
        if (!keys.may_start(static_cast<unsigned char>(text[p]))) continue;
        int32_t* at = few;
        const size_t n = keys.match_at(text, p, few, 16);
        // The stack buffer serves up to 16 matches; beyond that the walk is repeated into one of
        // the exact size.
        if (n > 16) {
            many.resize(n);
            at = many.data();
            keys.match_at(text, p, at, n);
        }
        // match_at gives shorter strings first, but the earlier one in the list must win. For the
        // list "abc", "ab" it returns 1, 0; sorted, "abc" is kept.
        std::sort(at, at + n);
        for (size_t i = 0; i < n; ++i) {
            Scan& st = scan[static_cast<size_t>(at[i])];
            // Skips overlaps of a string with itself: "aa" in "aaaa" counts at 0 and 2, not at 1.
            if (st.next > p) continue;
            const size_t len = keys.searched()[static_cast<size_t>(at[i])].size();
            ++st.nb;
            st.next = p + len;
            // nb has already grown here, so occurrences left out are numbered too. With "ab" and
            // "bc" in "abc", "bc" starts at 1, before kept_end 2, and is dropped.
            if (kept.empty() || p >= kept_end) {
                kept.push_back({at[i], st.nb, positions.at(p), p, len, false});
                kept_end = p + len;
            }
        }
    }
    std::vector<bool> later(keys.size());
    // Going backwards, later[k] tells whether string k was already met further on. fill copies an
    // answer only when repeats is set.
    for (size_t i = kept.size(); i-- > 0;) {
        const auto k = static_cast<size_t>(kept[i].index);
        kept[i].repeats = later[k];
        later[k] = true;
    }
}

// Asks the replacer about one occurrence; false when it raised.
bool ask(const TStrReplaceProcW& replacer, TStrReplaceRecW& rec, int32_t index, int32_t nb_found,
         int32_t position, std::string_view searched, const std::string& previous, std::string& answer) {
    rec.index = index;
    rec.nb_found = nb_found;
    rec.position = position;
    rec.searched = searched;
    // The replacer finds the previous answer for this string as its starting value.
    if (previous.empty()) rec.replacement.clear();
    else rec.replacement = previous;
    // Set again before each call, so a replacer that wants to be asked every time must clear it
    // every time.
    rec.forall = true;
    try {
        if (replacer) replacer(rec);
    } catch (...) {
        return false;
    }
    answer.swap(rec.replacement);
    return true;
}

// Sequential mode: each string in turn, searched in the result of the ones
// before it.
std::string sequential_replace(std::string_view text, const std::vector<std::string>& searched, bool ci,
                               const TStrReplaceProcW& replacer) {
    std::string work(text);
    TStrReplaceRecW rec;
    struct Answered {
        size_t position;
        int32_t from;  // the occurrence whose answer applies
        std::string replacement;
    };
    std::vector<Answered> occ;
    for (size_t k = 0; k < searched.size(); ++k) {
        const std::string& s = searched[k];
        if (s.empty()) continue;
        occ.clear();
        int32_t nb = 0;
        int32_t answered = -1;  // the occurrence holding the last answer
        // Positions count in the text as the earlier strings left it, not in the original.
        Utf16Positions positions(work);
        for (size_t p, from = 0; (p = find_bytes(work, s, from, ci)) != std::string::npos; from = p + s.size()) {
            ++nb;
            // answered starts at -1 for each string, so a forall left in rec by the string before
            // has no effect.
            if (answered >= 0 && rec.forall) {
                // Refers to the answer by index instead of copying it.
                occ.push_back({p, answered, {}});
                continue;
            }
            static const std::string none;
            // The reference into occ is valid during ask, because occ grows only afterwards.
            const std::string& previous = answered >= 0 ? occ[static_cast<size_t>(answered)].replacement : none;
            std::string answer;
            if (!ask(replacer, rec, static_cast<int32_t>(k), nb, positions.at(p), s, previous, answer))
                break;  // this and the later occurrences of s keep their text
            answered = static_cast<int32_t>(occ.size());
            occ.push_back({p, answered, std::move(answer)});
        }
        if (occ.empty()) continue;
        std::string next;
        size_t last = 0;
        // Copies the stretch before each occurrence from the old text, then the answer it refers
        // to.
        for (const auto& o : occ) {
            next.append(work, last, o.position - last);
            next += occ[static_cast<size_t>(o.from)].replacement;
            last = o.position + s.size();
        }
        next.append(work, last);
        // The next string also searches inserted text: with "a" to "b" and then "b" to "c", "ab"
        // becomes "bb", then "cc".
        work.swap(next);
    }
    return work;
}

}  // namespace

TMultiReplacePlan::TMultiReplacePlan(std::string text, const TMultiReplaceKeys& searched)
    : text_(std::move(text)), searched_(&searched) {
    // Reads text_, since the parameter has been moved from. found_ holds offsets and indexes, not
    // pointers, so it stays valid when the plan is copied.
    collect(text_, searched, found_);
}

std::string multi_replace(std::string_view text, const TMultiReplaceKeys& searched, const TStrReplaceProcW& replacer,
                          bool simultaneous) {
    if (!simultaneous) return sequential_replace(text, searched.searched(), searched.case_insensitive(), replacer);
    std::vector<Found> found;
    collect(text, searched, found);
    std::string out;
    key_replace_detail::fill(out, text, found, searched.searched(), replacer);
    return out;
}

std::string multi_replace(std::string_view text, const std::vector<std::string>& searched,
                          const TStrReplaceProcW& replacer, bool case_insensitive, bool simultaneous) {
    // Decided before the tree is built, which sequential mode does not need.
    if (!simultaneous) return sequential_replace(text, searched, case_insensitive, replacer);
    // The temporary keys live until the call returns, and the result holds no reference to them.
    return multi_replace(text, TMultiReplaceKeys(searched, case_insensitive), replacer, true);
}

}  // namespace orvid::base
