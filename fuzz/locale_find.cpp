// Arbitrary texts through the locale catalogue's search, the ISO 639 look-ups
// and a locale's placeholder replacement; none may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/international.h"
#include "base/iso639.h"

using namespace orvid::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the later ones, so each run after that searches the
    // same catalogue object.
    static IInternationalPtr intl = [] {
        TLocaleEnvironment env;
        env.lang = "fr_FR.UTF-8";
        env.system_locale_file = "/nonexistent/locale";
        return new_international(new_icu_locale_backend(env));
    }();
    if (size < 2) return 0;
    // Two bytes, low one first, cut to 13 bits: 0x01 0x20 makes 0x2001, which becomes 0x0001.
    const auto criteria = EIntlSearchCriterias::from_raw(static_cast<uint32_t>(data[0] | (data[1] << 8)) & 0x1FFF);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    ILocalePtr rec;
    // A reported hit must come with a locale.
    if (intl->find(text, rec, criteria) && !rec) __builtin_trap();
    intl->find_lang(text, rec);
    tiso639_codes codes;
    get_iso639_dictionary()->lang_code(text, codes);
    intl->Getuser_default()->locale_format(text);
    // The input's length sets the duration: 2 bytes give -28000000, 30 give zero, longer ones a
    // positive value.
    intl->Getuser_default()->build_duration_string(static_cast<double>(size) * 1e6 - 3e7);
    return 0;
}
