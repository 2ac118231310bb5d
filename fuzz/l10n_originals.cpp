// Feeds arbitrary bytes to the readers of originals: as an originals file
// (read, written and read again must give the same file) and as a source
// text with key-and-value comments. Only the documented errors may escape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exception.h"
#include "l10n/originals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::l10n;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto j = json::parse(text, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
        auto store = new_naked_original_provider();
        try {
            store->load_originals_json(&j);
            json saved = json::object();
            store->save_originals_json(&saved);
            auto again = new_naked_original_provider();
            again->load_originals_json(&saved);
            json resaved = json::object();
            again->save_originals_json(&resaved);
            if (resaved != saved) __builtin_trap();
        } catch (const orvid::base::EConvertError&) {
            // an unknown flag name
        }
    }
    // The first line is the text, every further line a comment.
    std::vector<TCapturedEntity> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            TCapturedEntity c;
            c.content = text.substr(start, i - start);
            parts.push_back(c);
            start = i + 1;
        }
    auto store = new_naked_original_provider();
    try {
        auto o = store->add_source_original(parts[0], std::span(parts).subspan(1), "fuzz.pas", 1);
        if (o->Getid().empty()) __builtin_trap();
        json back = o->build_json(true);
        auto copy = TOriginalItem::CreateFromJSON(&back);
        if (copy->Getas_array() != o->Getas_array()) __builtin_trap();
    } catch (const ELocalisationError&) {
        // an unknown flag word in a comment
    }
    return 0;
}
