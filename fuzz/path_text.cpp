// Path text routines on arbitrary text: nothing may crash or read out of
// bounds, normalising twice changes nothing more, and relating a path to
// itself gives nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/known_folders.h"
#include "fs/path_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::fs;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string a = text.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);

    const std::string n = normalize_path(a);
    if (normalize_path(n) != n) std::abort();

    const std::string abs = "/" + a;
    std::vector<std::string> parts;
    split_path_components(abs, parts);
    if (!parts.empty() && parts.front() != ".." && relative_path(abs, abs) != "") std::abort();
    (void)relative_path(abs, "/" + b);
    (void)join_path_components(parts, path_kind(a));
    (void)extract_path_root(a);
    (void)combine_path(a, b);
    (void)combine_file_path(a, b, "n");
    (void)extract_file_ext(a, false, false);
    (void)extract_file_base_name(a, false);
    (void)change_file_ext(a, b, true);
    (void)insert_before_ext(a, b, false);
    std::string folder, name;
    split_file_path(a, folder, name, true);
    if (folder + name != a) std::abort();
    (void)expand_path(a, true);
    return 0;
}
