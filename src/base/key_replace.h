// src/base/key_replace.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvid::base {

// Two ways to replace many keys inside one text in a single pass. Positions
// and lengths count UTF-16 code units; the public texts are UTF-8.

// One key of a TKvDictionnary. `key` points into the caller's storage, which
// must outlive the dictionary.
struct Tkeyval {
    int32_t index = 0;  // number of keys held when this one was added
    const char16_t* key = nullptr;
    int32_t key_len = 0;
    std::u16string value;
    bool value_established = false;
};

// A list of keys kept sorted by a bounded comparison, with a first-character
// map that rejects most positions with one look-up. Not locked: one owner.
class TKvDictionnary {
public:
    TKvDictionnary();
    bool case_sensitive() const { return Fcase_sensitive; }
    // Set before adding keys: the order depends on it.
    void set_case_sensitive(bool v) { Fcase_sensitive = v; }

    // Binary search comparing cmp_len units of each key with in_key.
    bool find_key(const char16_t* in_key, int32_t cmp_len, int32_t& index) const;
    // Whether a whole key stands at in_key (text up to end).
    bool find_repl(const char16_t* in_key, const char16_t* end, int32_t& index) const;
    // Adds a key (not copied; must not be empty) unless a key beginning with
    // it is present; returns its position in the sorted list.
    int32_t add_key(const char16_t* in_key, int32_t in_key_len);
    int32_t add_keyval(const char16_t* in_key, int32_t in_key_len, std::u16string in_value);
    void clear();
    int32_t count() const { return static_cast<int32_t>(items_.size()); }
    const Tkeyval& operator[](int32_t i) const { return items_[static_cast<size_t>(i)]; }

private:
    int32_t insert(const char16_t* in_key, int32_t len, std::u16string value, bool established);
    int compare(const Tkeyval& item, const char16_t* probe, const char16_t* end, int32_t n) const;
    std::vector<Tkeyval> items_;
    bool Fmap[256] = {};
    bool Fcase_sensitive = true;
};

// Called for each key met whose value is not fixed: (index, key, value).
using TValueGetter = std::function<void(int32_t index, std::string_view key, std::string& value)>;

// Replaces every key of `keys` met in text by the getter's value. Replaced
// text is never scanned again. Errors of the getter pass to the caller.
std::string replace_keys(std::string_view text, const std::vector<std::string>& keys, const TValueGetter& getter);

// One occurrence found by multi_replace.
struct TStrReplaceRecW {
    int32_t index = 0;     // position of the searched string in the list
    int32_t nb_found = 0;  // 1 for the first occurrence of that string, ...
    int32_t position = 0;  // 0-based UTF-16 position
    std::string_view searched;  // valid during the call
    std::string replacement;
    bool forall = false;   // this answer stands for every later occurrence
};
using TStrReplaceProcW = std::function<void(TStrReplaceRecW&)>;

// The searched strings of multi_replace in a byte tree, built once by a
// caller that runs one list over many texts (the log's line templates,
// expanded for every event): the strings that stand at a position are found
// in one walk from that position, however many strings share a first byte.
// Immutable once built: any number of threads may use one at a time.
class TMultiReplaceKeys {
public:
    TMultiReplaceKeys(std::vector<std::string> searched, bool case_insensitive);
    const std::vector<std::string>& searched() const { return searched_; }
    bool case_insensitive() const { return case_insensitive_; }
    size_t size() const { return searched_.size(); }
    // Whether some searched string may start with byte b.
    bool may_start(unsigned char b) const { return root_[fold(b)] != 0; }
    // The indexes of the non-empty searched strings that stand at text[p],
    // shorter first (equal strings in list order): up to capacity of them in
    // out; returns how many there are.
    size_t match_at(std::string_view text, size_t p, int32_t* out, size_t capacity) const;

private:
    unsigned char fold(unsigned char b) const {
        return case_insensitive_ && b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 32) : b;
    }
    struct Edge {
        unsigned char byte;
        uint32_t node;
    };
    struct Node {
        uint32_t edges_begin = 0, edges_end = 0;  // into edges_, sorted by byte
        uint32_t keys_begin = 0, keys_end = 0;    // into keys_: the strings that end here
    };
    std::vector<std::string> searched_;
    bool case_insensitive_;
    uint32_t root_[256] = {};  // the node after a first byte; 0: none (node 0 is the root)
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<int32_t> keys_;
};

// Finds every occurrence of every searched string and asks the replacer for
// its replacement. Simultaneous: all occurrences in the text as given, in
// position order (at one position, the string earlier in the list first),
// one dropped when it starts inside the one kept before it; the replacer is
// asked once per string unless it clears forall; inserted text is never
// searched again. Sequential: one string after the other, each searched in
// the result of the ones before. An error raised by the replacer ends the
// asking (simultaneous) or that string's handling (sequential), the
// occurrences not answered keeping their text, and goes no further. The text
// is matched and copied byte for byte: UTF-8 that is not well formed passes
// through unchanged (positions count each ill-formed part as one unit, the
// U+FFFD it stands for).
std::string multi_replace(std::string_view text, const std::vector<std::string>& searched,
                          const TStrReplaceProcW& replacer, bool case_insensitive, bool simultaneous);
std::string multi_replace(std::string_view text, const TMultiReplaceKeys& searched, const TStrReplaceProcW& replacer,
                          bool simultaneous);

// The occurrences the simultaneous mode keeps in one text, found once for a
// text that is filled again and again (a log line header, for every event):
// filling through a plan asks the replacer and builds the result exactly as
// multi_replace does, without searching the text again. The searched
// strings must outlive the plan. Immutable: any number of threads may fill
// through one plan at a time.
class TMultiReplacePlan {
public:
    struct Found {
        int32_t index;       // of the searched string
        int32_t nb_found;    // counting the occurrences left out too
        int32_t position16;  // UTF-16 position
        size_t position;     // byte offset
        size_t length;       // bytes
        bool repeats;        // a later kept occurrence is of the same string
    };
    TMultiReplacePlan(std::string text, const TMultiReplaceKeys& searched);
    const std::string& text() const { return text_; }
    const std::vector<std::string>& searched() const { return searched_->searched(); }
    // In position order.
    const std::vector<Found>& found() const { return found_; }

private:
    std::string text_;
    const TMultiReplaceKeys* searched_;
    std::vector<Found> found_;
};

namespace key_replace_detail {
// The simultaneous mode's asking and building, in one pass in position order
// (an answer only ever stands for later occurrences): each kept occurrence
// without a standing answer is asked about; its answer stands for the later
// ones of its string unless the replacer cleared forall; once the replacer
// raised, no more are asked and those without a standing answer keep their
// text. A replacer that converts to false (an empty function) answers every
// occurrence with nothing.
template <class Replacer>
void fill(std::string& out, std::string_view text, const std::vector<TMultiReplacePlan::Found>& found,
          const std::vector<std::string>& searched, Replacer& replacer) {
    TStrReplaceRecW rec;
    std::vector<std::pair<int32_t, std::string>> standing;  // only for strings met again
    bool asking = true;
    size_t last = 0;
    for (const auto& f : found) {
        const std::string* answer = nullptr;
        for (const auto& [index, a] : standing)
            if (index == f.index) answer = &a;
        if (!answer) {
            if (!asking) continue;
            rec.index = f.index;
            rec.nb_found = f.nb_found;
            rec.position = f.position16;
            rec.searched = searched[static_cast<size_t>(f.index)];
            rec.replacement.clear();
            rec.forall = true;
            bool call = true;
            if constexpr (std::is_constructible_v<bool, const Replacer&>) call = static_cast<bool>(replacer);
            try {
                if (call) replacer(rec);
            } catch (...) {
                asking = false;
                continue;
            }
            answer = &rec.replacement;
            if (f.repeats && rec.forall) standing.emplace_back(f.index, rec.replacement);
        }
        if (f.position > last) out.append(text.substr(last, f.position - last));
        out += *answer;
        last = f.position + f.length;
    }
    if (last < text.size()) out.append(text.substr(last));
}
}  // namespace key_replace_detail

// multi_replace (simultaneous) of the plan's text, appended to out. Any
// callable taking a TStrReplaceRecW& serves as the replacer.
template <class Replacer>
void multi_replace_append(std::string& out, const TMultiReplacePlan& plan, Replacer&& replacer) {
    key_replace_detail::fill(out, plan.text(), plan.found(), plan.searched(), replacer);
}

}  // namespace orvid::base
