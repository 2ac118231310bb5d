// src/gui/flag_images.h
#pragma once
#include <QIcon>
#include <QString>
#include <map>
#include <string>
#include <vector>

namespace orvid::gui {

// Where the country flags come from: Debian's iso-flags-svg package (public
// domain pictures, one SVG per ISO 3166 code and a few regions).
inline constexpr const char* kSystemFlagsFolder = "/usr/share/iso-flags-svg/country-4x3";

// The flag pictures of the locale catalogue's flag ids (ILocale's
// lang_flag_id, mostly a lower-case ISO 3166 code), as an image list: a
// flag's index is given on its first use and kept. A flag the folder does
// not hold, a folder that is missing (the package is not installed) or a
// picture that cannot be drawn has no image: index -1 and a null icon, and
// the windows show no flag. GUI thread only.
class TFlagsImageList {
public:
    explicit TFlagsImageList(std::string folder = kSystemFlagsFolder) : folder_(std::move(folder)) {}

    // The image of a flag id (any letter case); -1 when there is none.
    int index_of(const std::string& flag_id);
    // The image at an index; a null icon for -1 or an index out of range.
    QIcon icon(int index) const;
    QIcon icon_of(const std::string& flag_id) { return icon(index_of(flag_id)); }
    // The flag id an index was given for ("" out of range).
    std::string name(int index) const;
    int count() const { return static_cast<int>(icons_.size()); }

    // Reads the flags from another folder (the images given so far are dropped).
    void set_folder(std::string folder);
    const std::string& folder() const { return folder_; }

    // The file of a flag id in a folder of the package's layout ("" when the
    // id names no flag there): two-letter codes by their own name, the
    // regions that have a flag by the package's name for it.
    static std::string file_of(const std::string& folder, const std::string& flag_id);

private:
    std::string folder_;
    std::vector<QIcon> icons_;
    std::vector<std::string> names_;
    std::map<std::string, int> index_;  // flag id (lower case) -> index, -1 for none
};

// The program's flag list (the splash form's FlagsImageList).
TFlagsImageList& flags_image_list();

}  // namespace orvid::gui
