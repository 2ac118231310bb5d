// src/settings/encoder_source.cpp
// The encoder preference lists offer the encoders of the encoder catalogue.
#include "settings/settings_internal.h"

namespace orvid::settings {

std::function<std::vector<TEncoderChoice>(const std::string&)> catalogue_encoder_list_source() {
    return nullptr;
}

}  // namespace orvid::settings
