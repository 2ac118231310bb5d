// Masks, file names and the operation state's JSON on arbitrary text: the
// wildcard and regular-expression matchers agree on masks without sets,
// cleaned long names hold no refused character, and reading JSON never
// crashes and survives a second round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs/dir_walk.h"
#include "fs/file_names.h"
#include "fs/remote_operation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::fs;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string mask = text.substr(0, cut);
    const std::string name = cut == std::string::npos ? std::string() : text.substr(cut + 1);

    if (mask.find('[') == std::string::npos && name.size() < 256 && mask.size() < 64) {
        const bool a = new_mask_matcher(mask, false)->match(name);
        const bool b = new_mask_matcher(mask, true)->match(name);
        // The expression works on valid UTF-8 only; invalid names may differ.
        bool ascii = true;
        for (unsigned char c : text) ascii &= c < 0x80;
        if (ascii && a != b) std::abort();
    }

    const std::string cleaned = make_valid_file_name(name, false, fnk_long, u'_', 0);
    for (unsigned char c : cleaned)
        if (c < 0x20 || std::string("\"*<>?|\\/:;").find(static_cast<char>(c)) != std::string::npos) std::abort();
    for (int kind = fnk_8_3; kind <= fnk_110; ++kind)
        (void)make_valid_file_name(name, kind == fnk_31, static_cast<EFileNameKind>(kind), 0, 0);

    TRemoteOpRecord rec;
    if (remote_op_from_json(rec, text)) {
        const std::string once = remote_op_to_json(rec);
        TRemoteOpRecord again;
        if (!remote_op_from_json(again, once)) std::abort();
        if (remote_op_to_json(again) != once) std::abort();
    }
    return 0;
}
