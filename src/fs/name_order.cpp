// src/fs/name_order.cpp
#include "fs/name_order.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <climits>
#include <cstdlib>

#include "base/locale_backend.h"
#include "base/utf16.h"

namespace orvid::fs {

namespace {

const char* const kRoot = "root";

// The script a glibc locale's modifier names ("sr_RS@latin"); empty for the
// modifiers that do not choose one ("@euro").
std::string script_of_modifier(std::string_view value) {
    const size_t at = value.find('@');
    if (at == std::string_view::npos) return {};
    const std::string_view modifier = value.substr(at + 1);
    if (modifier == "latin") return "Latn";
    if (modifier == "cyrillic") return "Cyrl";
    return {};
}

}  // namespace

std::string collation_locale_of(std::string_view lc_all, std::string_view lc_collate, std::string_view lang) {
    std::string_view value;
    for (const std::string_view v : {lc_all, lc_collate, lang})
        if (!v.empty()) {
            value = v;
            break;
        }
    std::string tag = base::posix_locale_to_tag(std::string(value));
    if (tag.empty()) return kRoot;
    if (const std::string script = script_of_modifier(value); !script.empty()) {
        // "sr-RS" with "@latin" is "sr-Latn-RS": the script follows the language.
        const size_t dash = tag.find('-');
        tag.insert(dash == std::string::npos ? tag.size() : dash, "-" + script);
    }
    char id[ULOC_FULLNAME_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t parsed = 0;
    const int32_t n = uloc_forLanguageTag(tag.c_str(), id, sizeof id, &parsed, &st);
    // A value that is no language tag ("de_DE.UTF-8" spelled wrong) is no
    // language: the root order, not a guess at part of it.
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof id) || parsed != static_cast<int32_t>(tag.size()))
        return kRoot;
    return std::string(id, n);
}

const std::string& user_collation_locale() {
    static const std::string locale = [] {
        const auto env = [](const char* name) -> std::string_view {
            const char* v = std::getenv(name);
            return v ? v : "";
        };
        return collation_locale_of(env("LC_ALL"), env("LC_COLLATE"), env("LANG"));
    }();
    return locale;
}

TNameOrder::TNameOrder(const std::string& locale) {
    UErrorCode st = U_ZERO_ERROR;
    collator_ = ucol_open(locale.c_str(), &st);
    if (U_FAILURE(st)) {
        if (collator_) ucol_close(collator_);
        st = U_ZERO_ERROR;
        collator_ = ucol_open(kRoot, &st);
        if (U_FAILURE(st)) {
            if (collator_) ucol_close(collator_);
            collator_ = nullptr;
            return;
        }
    }
    // Numbers by their value: "Ep 2" before "Ep 10".
    ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &st);
}

TNameOrder::~TNameOrder() {
    if (collator_) ucol_close(collator_);
}

bool name_is_text(std::string_view name) { return base::is_utf8(name); }

bool TNameOrder::before(std::string_view a, bool a_text, std::string_view b, bool b_text) const {
    if (a_text != b_text) return a_text;
    if (a_text && collator_ && a.size() <= INT_MAX && b.size() <= INT_MAX) {
        UErrorCode st = U_ZERO_ERROR;
        const UCollationResult r = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                    static_cast<int32_t>(b.size()), &st);
        if (U_SUCCESS(st) && r != UCOL_EQUAL) return r == UCOL_LESS;
    }
    // Equal for the collator, or no text: the bytes give a fixed order.
    return a < b;
}

bool TNameOrder::before(std::string_view a, std::string_view b) const {
    return before(a, name_is_text(a), b, name_is_text(b));
}

}  // namespace orvid::fs
