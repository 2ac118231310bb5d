// src/fs/name_order.h
#pragma once
// The order in which a file manager shows the names of a folder, so that
// the files a folder brings come as the user sees them listed: "Ep 2"
// before "Ep 10", "ep 3b" after "Ep 3", "École" after "eau", "Ёлка" among
// the "Е".
//
// Names are compared by ICU's collator for the user's language with numeric
// ordering (each run of digits by its value, leading zeros aside, up to 254
// digits; a longer run, which only a name of 255 digits can hold, counts as
// its first 254 digits followed by a number of the rest). Letter case
// weighs only between names otherwise alike ("file" then "File", ICU's
// lower case first). Names the collator finds equal ("v010" and "v10", the
// composed and the decomposed "é") keep a fixed order by their bytes, so
// distinct names never tie. A name that is no UTF-8 (a file name is bytes)
// has no letters to collate: such names come after the others, among
// themselves by their bytes.
//
// The user's language is the one the environment gives for collation, as a
// file manager started from the same session takes it: the first non-empty
// of LC_ALL, LC_COLLATE and LANG ("de_DE.UTF-8" is German). "C", "POSIX",
// none at all or a value ICU does not know give ICU's root collation, which
// already keeps accented letters with their base letter and each script
// together (Latin, then Greek, Cyrillic ...). The program's interface
// language plays no part: the rows follow the order the user's file manager
// shows the same folder in. The environment is read once per process.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct UCollator;

namespace orvid::fs {

// The ICU locale id ("de_DE", "sr_Latn_RS"; "root" for none) that the given
// values of LC_ALL, LC_COLLATE and LANG choose for collation.
std::string collation_locale_of(std::string_view lc_all, std::string_view lc_collate, std::string_view lang);
// collation_locale_of the process environment, read at the first call.
const std::string& user_collation_locale();

// A collator opened for one sort (or any number of comparisons): open it
// once, not per comparison. Its comparisons only read it (ICU's collation
// calls on a const collator are thread-safe), so threads may share one; it
// is made and destroyed on one thread. Should ICU fail to open any
// collator (its data missing), names compare by their bytes.
class TNameOrder {
public:
    // locale: an ICU locale id or BCP 47 tag; one ICU has no data for falls
    // back as ICU falls back ("de_AT" to "de", an unknown one to root).
    explicit TNameOrder(const std::string& locale = user_collation_locale());
    ~TNameOrder();
    TNameOrder(const TNameOrder&) = delete;
    TNameOrder& operator=(const TNameOrder&) = delete;

    // True when a is shown before b. A strict weak order, total on distinct
    // names.
    bool before(std::string_view a, std::string_view b) const;
    // before for names whose kinds (name_is_text) are known.
    bool before(std::string_view a, bool a_text, std::string_view b, bool b_text) const;

private:
    UCollator* collator_ = nullptr;
};

// Whether name is well-formed UTF-8 (what places it among the others).
bool name_is_text(std::string_view name);

// The indexes 0..names.size()-1 in the order their names are shown. names
// are read, not copied: the memory used is one index and one flag a name.
template <class Names, class NameOf>
std::vector<size_t> shown_order(const Names& names, NameOf name_of, const TNameOrder& by) {
    const size_t n = names.size();
    std::vector<bool> text(n);
    for (size_t i = 0; i < n; ++i) text[i] = name_is_text(name_of(names[i]));
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return by.before(name_of(names[x]), text[x], name_of(names[y]), text[y]);
    });
    return order;
}

// shown_order in the user's language, through a collator opened for it.
template <class Names, class NameOf>
std::vector<size_t> shown_order(const Names& names, NameOf name_of) {
    const TNameOrder by;
    return shown_order(names, name_of, by);
}

}  // namespace orvid::fs
