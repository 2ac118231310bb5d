// Fuzz target: the texts a server sends back. The bytes are read as a
// key-value answer (each pair's offsets must lie inside the text and the
// list must stay sorted), and as a JSON answer in byte and in text mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/json_request.h"
#include "net/post_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::net;
    auto list = TpostParams::CreateCaseSens();
    list.Decode(data, data + size);
    const TPostParam* prev = nullptr;
    for (const auto& p : list.Items()) {
        if (p.start_pos < 0 || p.next_pos > static_cast<int64_t>(size) || p.start_pos > p.next_pos) std::abort();
        if (prev && !(prev->Key < p.Key)) std::abort();
        (void)p.GetStrValue();
        prev = &p;
    }
    (void)list.Encode();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_json_answer(text, false);
    try {
        (void)parse_json_answer(text, true);
    } catch (const EJSONRequestDecodeError&) {
        // not UTF-8: reported to the caller by design
    }
    (void)json_unescape_unicode_utf8(text);
    return 0;
}
