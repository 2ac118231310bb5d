// src/base/key_replace.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
    int32_t index = 0;     // position of the searched string in the list; -1: dropped
    int32_t nb_found = 0;  // 1 for the first occurrence of that string, ...
    int32_t position = 0;  // 0-based UTF-16 position
    std::string searched;
    std::string replacement;
    bool forall = false;   // this answer stands for every later occurrence
};
using TStrReplaceProcW = std::function<void(TStrReplaceRecW&)>;

// The searched strings of multi_replace with an index by first byte, built
// once by a caller that runs one list over many texts (the log's line
// templates, expanded for every event). Immutable once built: any number of
// threads may use one at a time.
class TMultiReplaceKeys {
public:
    TMultiReplaceKeys(std::vector<std::string> searched, bool case_insensitive);
    const std::vector<std::string>& searched() const { return searched_; }
    bool case_insensitive() const { return case_insensitive_; }
    size_t size() const { return searched_.size(); }
    // The indexes of the non-empty searched strings whose first byte is b
    // (ASCII case folded when case-insensitive), in list order.
    const int32_t* first_begin(unsigned char b) const { return by_first_.data() + bucket_[b]; }
    const int32_t* first_end(unsigned char b) const { return by_first_.data() + bucket_[b + 1u]; }

private:
    std::vector<std::string> searched_;
    bool case_insensitive_;
    std::vector<int32_t> by_first_;
    uint32_t bucket_[257] = {};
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
// The result appended to out.
void multi_replace_append(std::string& out, std::string_view text, const TMultiReplaceKeys& searched,
                          const TStrReplaceProcW& replacer, bool simultaneous);

}  // namespace orvid::base
