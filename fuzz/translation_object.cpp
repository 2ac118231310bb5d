// Fuzz target: a translation object as a file or the server hands it over.
// The input is parsed as JSON; an object that passes the shape check is
// loaded into an empty translation on a small originals store, the way a
// downloaded or listed translation is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/exception.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "l10n/translation_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::l10n;
    static const bool installed = (install_translation_files(), true);
    (void)installed;
    TJson j;
    if (!parse_translation_json(std::string_view(reinterpret_cast<const char*>(data), size), j)) return 0;
    std::string why;
    for (auto kind : {ETranslationObjectKind::tok_meta, ETranslationObjectKind::tok_data}) {
        if (!check_translation_object(j, kind, why)) continue;
        auto store = new_naked_original_provider(nullptr);
        json o = {{"id", "a"}, {"refs", json::array()}, {"flags", "tf_array"}, {"revn", 1}, {"text", {"x", "y"}}};
        store->TryAdd(TOriginalItem::CreateFromJSON(&o));
        auto tx = TTranslation::Create(store, nullptr, txsrc_online);
        try {
            tx->load_json(&j);
            (void)tx->build_data(true, true);
        } catch (const orvid::base::Exception&) {
            // An embedded original that is none ("Corrupt original file",
            // an unknown flag name) is refused with an error.
        }
        store->clear();
    }
    return 0;
}
