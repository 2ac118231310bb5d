// src/gui/flag_images.cpp
#include "gui/flag_images.h"

#include <QPixmap>

#include "fs/node_info.h"
#include "fs/path_text.h"

namespace orvid::gui {

namespace {

// Turns flag ids into icons read from a folder of SVG files. index_of() lower-cases the id with
// this helper, which changes ASCII letters only, then looks in index_, and only for a new id goes
// to file_of() and the disk. icons_ and names_ grow together, so one index serves both.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Expects an id already in lower case. Exactly two letters a to z pass, so no dot or slash of an
// id gets into the file name.
bool plain_code(const std::string& id) {
    if (id.size() != 2) return false;
    for (char c : id)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Flag ids of the catalogue that are not country codes, and the package's
// picture for them; the other regions have none.
const std::pair<const char*, const char*> kRegionFlags[] = {
    {"basque", "_basque"},
    {"lesotho", "ls"},
    {"un", "_united_nations"},
};

}  // namespace

// The region table goes first: "UN" becomes "un", which would also pass as a two-letter code, but
// gives "_united_nations.svg"; "FR" is not in the table and gives "fr.svg".
std::string TFlagsImageList::file_of(const std::string& folder, const std::string& flag_id) {
    const std::string id = lower(flag_id);
    std::string stem;
    for (const auto& [from, to] : kRegionFlags)
        if (id == from) stem = to;
    if (stem.empty() && plain_code(id)) stem = id;
    if (stem.empty() || folder.empty()) return {};
    const std::string file = fs::combine_path(folder, stem + ".svg");
    return fs::file_exists(file, true) ? file : std::string();
}

int TFlagsImageList::index_of(const std::string& flag_id) {
    const std::string id = lower(flag_id);
    if (id.empty()) return -1;
    if (auto it = index_.find(id); it != index_.end()) return it->second;
    int index = -1;
    const std::string file = file_of(folder_, id);
    if (!file.empty()) {
        QIcon icon(QString::fromStdString(file));
        // Drawn once here: a picture the image plugins cannot read is no flag.
        if (!icon.isNull() && !icon.pixmap(QSize(24, 18)).isNull()) {
            index = static_cast<int>(icons_.size());
            icons_.push_back(icon);
            names_.push_back(id);
        }
    }
    // Misses are kept too, as -1, so a flag file added later is not noticed until set_folder()
    // empties the map.
    index_[id] = index;
    return index;
}

QIcon TFlagsImageList::icon(int index) const {
    return index >= 0 && index < count() ? icons_[static_cast<size_t>(index)] : QIcon();
}

std::string TFlagsImageList::name(int index) const {
    return index >= 0 && index < count() ? names_[static_cast<size_t>(index)] : std::string();
}

// Indexes given out before this call no longer hold: numbering starts again at 0, in the order the
// flags are next asked for.
void TFlagsImageList::set_folder(std::string folder) {
    folder_ = std::move(folder);
    icons_.clear();
    names_.clear();
    index_.clear();
}

TFlagsImageList& flags_image_list() {
    static TFlagsImageList list;
    return list;
}

}  // namespace orvid::gui
