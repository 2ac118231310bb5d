// src/settings/convert_profiles.cpp
#include "settings/convert_profiles.h"

namespace orvid::settings {

// Registers the profile enum's type information, listing the names in the enumerators' own order.
ORVID_ENUM_TYPE(econvert_profiles, "orvid.settings", "mp4_safe", "webm_normal", "hevc_normal", "hype_av1",
                "mp3_audio");

}  // namespace orvid::settings
