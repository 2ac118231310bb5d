// src/base/json_text.cpp
#include "base/json_text.h"

namespace orvid::base {

// Scans the text once with a counter and an in-string flag, without recursion or allocation, so
// measuring a very deep text costs no stack.
int32_t json_nesting_depth(std::string_view text, int32_t limit) {
    int32_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character is no quote
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    // With the default limit of 128, the 129th open bracket returns 129, which
                    // parse_json_text refuses.
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                // A closer with nothing open is ignored, so "]][" still gives 1.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

std::string json_too_deep_text() {
    return "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace orvid::base
