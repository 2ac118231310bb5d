// layer: fs
// Binary property lists from arbitrary bytes: loading either succeeds, returns
// false or raises the reader's error; every object's text form is then built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/plist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto pl = orvid::fs::new_binary_plist();
    try {
        if (!pl->LoadFromBytes(data, size)) return 0;
    } catch (const orvid::fs::EBinaryPlistError&) {
        return 0;
    }
    for (const auto& obj : pl->objects()) {
        try {
            (void)obj->as_string();
        } catch (const orvid::fs::EBinaryPlistError&) {
        }
    }
    std::string v;
    try {
        (void)pl->GetDictValue("CFBundleVersion", v);
    } catch (const orvid::fs::EBinaryPlistError&) {
    }
    return 0;
}
