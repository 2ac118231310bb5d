// tests/l10n/translation_test_store.h
#pragma once
// A small originals store and the locales the translation tests use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/international.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"

namespace orvid::l10n::test {

inline ILocalePtr locale_of(const std::string& code) {
    ILocalePtr loc;
    if (!base::get_international()->find_lang(code, loc)) loc = nullptr;
    return loc;
}

// An original with an explicit id and lines (tf_array for several lines).
inline IOriginalItemInternalPtr add_original(const INakedOriginalProviderPtr& store, const std::string& id,
                                            std::vector<std::string> lines) {
    json j = {{"id", id},
              {"refs", json::array()},
              {"flags", lines.size() > 1 ? "tf_array" : ""},
              {"revn", 1},
              {"text", lines}};
    IOriginalItemInternalPtr org = TOriginalItem::CreateFromJSON(&j);
    EXPECT_TRUE(store->TryAdd(org));
    return org;
}

// The store of the tests: "hello" (1 line), "menu" (3 lines), "bye" (1 line).
inline INakedOriginalProviderPtr make_store() {
    install_translation_files();
    auto store = new_naked_original_provider(nullptr);
    add_original(store, "hello", {"Hello"});
    add_original(store, "menu", {"Open", "Save", "Quit"});
    add_original(store, "bye", {"Goodbye"});
    return store;
}

// The text the store's original id shows through its attached entry.
inline std::string entry_text(const INakedOriginalProviderPtr& store, const std::string& id) {
    IOriginalItemInternalPtr org;
    if (!store->ByID(id, org)) return "<no original>";
    ITranslatedItemInternalPtr tx;
    if (!org->tx_avail(tx)) return "<no entry>";
    return tx->Getas_string();
}

}  // namespace orvid::l10n::test
