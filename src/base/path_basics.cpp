/*
 * Handles paths as plain text, without asking the file system.
 */
#include "base/path_basics.h"

namespace orvid::base {

std::string to_extended_path(std::string_view path, bool /*only_if_long*/) {
    return std::string(path);
}

std::string extract_file_dir(std::string_view path, bool with_delimiter) {
    std::string dir;
    const size_t pos = path.rfind('/');
    // "/name" gives an empty folder, just as "name" does.
    if (pos != std::string_view::npos) dir.assign(path.substr(0, pos));
    if (with_delimiter) dir.push_back('/');
    return dir;
}

}  // namespace orvid::base
