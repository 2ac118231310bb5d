// src/fs/name_order.h
#pragma once
// The order in which a file manager shows the names of a folder, so that
// the files a folder brings come as the user sees them listed: "Ep 2"
// before "Ep 10", "ep 3b" after "Ep 3".
//
// Well-formed UTF-8 names compare code point by code point with letter case
// folded (Unicode simple folding), and each run of ASCII digits by its value
// (leading zeros aside); names equal in that light keep a fixed order by
// their bytes. A name that is no UTF-8 (a file name is bytes) has no letters
// to fold: such names come after the others, among themselves by their
// bytes.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::fs {

// True when a is shown before b. A strict weak order (a total one on
// distinct names).
bool shown_before(std::string_view a, std::string_view b);

// The indexes 0..names.size()-1 in the order their names are shown. names
// are read, not copied: the memory used is one index and one flag a name.
template <class Names, class NameOf>
std::vector<size_t> shown_order(const Names& names, NameOf name_of);

// Whether name is well-formed UTF-8 (what places it among the others).
bool name_is_text(std::string_view name);
// shown_before for names whose kinds (name_is_text) are known.
bool shown_before(std::string_view a, bool a_text, std::string_view b, bool b_text);

template <class Names, class NameOf>
std::vector<size_t> shown_order(const Names& names, NameOf name_of) {
    const size_t n = names.size();
    std::vector<bool> text(n);
    for (size_t i = 0; i < n; ++i) text[i] = name_is_text(name_of(names[i]));
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return shown_before(name_of(names[x]), text[x], name_of(names[y]), text[y]);
    });
    return order;
}

}  // namespace orvid::fs
