// src/base/json_text.h
#pragma once
// Reading JSON texts that come from outside the process: server answers,
// downloaded translations, deployment files, and the program's own files that
// a user or a crash may have damaged (settings, task files, caches). Every
// such text is read through parse_json_text.
//
// The nesting of arrays and objects is bounded: a value nested tens of
// thousands of levels deep is cheap to send (two bytes a level) but its copy
// and destruction recurse once per level and overflow the stack. The bound
// is checked on the text, before any value is built, so a refused text never
// becomes a value.
//
// Thread-safe: pure functions.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvid::base {

// Deeper than any file or answer of this program nests (a task file, the
// deepest, stays below 20 levels).
inline constexpr int32_t kMaxJsonDepth = 128;

// The most arrays and objects open at once in text, counting the brackets
// outside strings (a string runs from a quote to the next quote that no
// backslash escapes). Counting stops at the first level beyond limit, which
// is then the answer. A malformed text gives a number as well: the parser
// refuses it afterwards.
int32_t json_nesting_depth(std::string_view text, int32_t limit = kMaxJsonDepth);

// The reason given for a text nested beyond kMaxJsonDepth.
std::string json_too_deep_text();

// Parses text as JSON into out. whole_text: the text is one value with
// nothing but blanks around it; otherwise the first value is read and what
// follows it is ignored. False, with out discarded and the reason in why
// (when given), for a text nested deeper than kMaxJsonDepth (refused before
// anything is built) or that is no JSON (the parser's message).
template <class Json>
bool parse_json_text(std::string_view text, Json& out, std::string* why = nullptr, bool whole_text = true) {
    out = Json(nlohmann::detail::value_t::discarded);
    if (json_nesting_depth(text) > kMaxJsonDepth) {
        if (why) *why = json_too_deep_text();
        return false;
    }
    try {
        Json parsed;
        nlohmann::detail::json_sax_dom_parser<Json> sax(parsed, true);
        const char* first = text.data();
        if (!Json::sax_parse(first, first + text.size(), &sax, nlohmann::detail::input_format_t::json, whole_text) ||
            sax.is_errored()) {
            if (why) *why = "not a JSON text";
            return false;
        }
        out = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

}  // namespace orvid::base
