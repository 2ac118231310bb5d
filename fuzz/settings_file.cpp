// Feeds arbitrary bytes as the settings file of the program's catalogue: the
// load must keep or refuse them and leave every setting readable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"

namespace {

// Builds one settings store per process, then for each input rewrites the file, reloads it and
// turns every current value into text. Directory, path and store are created on the first run and
// reused by later ones.
std::shared_ptr<orvid::settings::TAppSettings> store_for(const std::string& path) {
    auto s = orvid::settings::new_app_settings();
    // Set before the build starts, so that messages logged while building are dropped too.
    orvid::settings::set_settings_log_hook([](const std::string&) {});
    s->build_settings(path, &orvid::settings::orvid_settings_builder);
    s->wait_built(60000);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::settings;
    static const std::string dir = [] {
        char tmpl[] = "/tmp/orvid-fuzz-settings-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    static const std::string path = dir + "/settings.json";
    static auto store = store_for(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes; the load that follows needs them on disk.
    std::fclose(f);
    store->load_settings_file();
    auto report = store->last_load_report();
    // Removes the copy a load reports having kept, or such files would pile up over many runs.
    if (!report.kept_as.empty()) ::unlink(report.kept_as.c_str());
    TOrvidSettings s;
    store->update_record(orvid::base::type_info_of<TOrvidSettings>(), &s);
    for (const auto& st : store->all_settings()) (void)st->current_value()->as_string();
    ::unlink(path.c_str());
    return 0;
}
