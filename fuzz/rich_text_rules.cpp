// Fuzz target: the rules by which a translation is judged as Qt's labels read
// it. The input is an original and a translation separated by the first zero
// byte; both are read as rich text and the translation judged against the
// original, as an HTML text and as one a label may show either way. A text is
// always kept against itself: anything else is reported as a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "l10n/rich_text_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::l10n;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    const std::string_view original = in.substr(0, cut);
    const std::string_view translated = cut == std::string_view::npos ? in : in.substr(cut + 1);
    std::string why;
    for (bool html : {false, true}) {
        (void)rich_text_kept(original, translated, html, why);
        if (!rich_text_kept(translated, translated, html, why)) __builtin_trap();
    }
    (void)might_be_rich_text(translated);
    return 0;
}
