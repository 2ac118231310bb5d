// The thirty encoders of the catalogue, as the encoder preference lists see
// them, for tests that must not depend on the installed ffmpeg.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "settings/orvid_settings.h"

namespace orvid::settings::test {

inline std::map<std::string, std::vector<std::string>> fake_encoder_names() {
    return {
        {"h264", {"h264_nvenc", "h264_amf", "h264_qsv", "libx264", "libx264rgb", "libopenh264", "h264_mf"}},
        {"hevc", {"hevc_nvenc", "hevc_amf", "hevc_qsv", "libx265", "libkvazaar", "hevc_mf"}},
        {"vp9", {"vp9_qsv", "libvpx-vp9"}},
        {"av1", {"av1_nvenc", "av1_amf", "av1_qsv", "libsvtav1", "libaom-av1", "librav1e"}},
        {"ac3", {"ac3", "ac3_fixed", "ac3_mf"}},
        {"aac", {"aac", "libfdk_aac", "aac_mf"}},
        {"opus", {"libopus"}},
        {"mp3", {"libmp3lame", "mp3_mf"}},
    };
}

inline void use_fake_encoders() {
    set_encoder_list_source([](const std::string& list) {
        std::vector<TEncoderChoice> out;
        const auto names = fake_encoder_names();
        auto it = names.find(list);
        if (it == names.end()) return out;
        for (const auto& n : it->second) out.push_back({n, "Caption of " + n, "Long name of " + n});
        return out;
    });
}

}  // namespace orvid::settings::test
