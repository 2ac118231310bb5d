// src/settings/convert_profiles.h
#pragma once
#include <cstdint>

#include "base/type_info.h"

namespace orvid::settings {

// The conversion profiles: container and codecs of a conversion's result.
// Stored by ordinal in a task's settings file and by name in the settings file.
enum class econvert_profiles : uint8_t { mp4_safe, webm_normal, hevc_normal, hype_av1, mp3_audio };

ORVID_DECLARE_TYPE(econvert_profiles);

}  // namespace orvid::settings
