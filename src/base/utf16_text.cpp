// src/base/utf16_text.cpp
#include "base/utf16_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvid::base {

// Maps through ICU's UTF-16 string with the root locale, so "I" becomes "i" even for Turkish
// users; the byte length may change.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace orvid::base
