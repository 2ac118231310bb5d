// src/engine/working_folder_names.cpp
#include "engine/working_folder_names.h"

#include <string_view>

#include "ffmpeg/encoder.h"
#include "ffmpeg/encoder_dictionary.h"
#include "fs/writability.h"

namespace orvid::engine {

// Recognises the working folder's files by name alone: one of four prefix and suffix pairs around
// a middle part, the catalogue's name form or the exact probe name. The second function hands this
// test on as a callback.
bool is_working_folder_file_name(const std::string& name) {
    struct Form {
        std::string_view prefix, suffix;
    };
    // As task_meta_file, task_settings_file, task_sources_list_file and
    // left_working_record_file (of a working file "conv_<hash>...") name
    // them.
    static constexpr Form kRecords[] = {
        {"meta_", ".json"}, {"setting_", ".json"}, {"sources_", ".txt"}, {"left_conv_", ".json"}};
    // The length must exceed prefix plus suffix, so "meta_.json" (10 characters, 5 + 5) fails and
    // "meta_a.json" passes.
    for (const auto& f : kRecords)
        if (name.size() > f.prefix.size() + f.suffix.size() && name.starts_with(f.prefix) &&
            name.ends_with(f.suffix))
            return true;
    return ffmpeg::is_encoder_catalogue_file_name(name) || name == fs::kWriteProbeName;
}

fs::TLeftTemporaryNames working_folder_temporary_names() {
    return {is_working_folder_file_name, ffmpeg::is_encoder_test_file_name};
}

}  // namespace orvid::engine
