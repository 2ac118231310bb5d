// src/update/orvid_updater.h
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc/binary.h"
#include "update/online_bundle.h"

// The update service of this program: adds the engine pack (ffmpeg and
// ffprobe) to what a check asks for, makes the automatic check mandatory
// while the engine is missing, and remembers in the state file which engine
// the last stored answer was for (section "Engine", key "ffpack_key").
namespace orvid::update {

// Where the program bundle reads the settings and the engine from (the
// settings store and the engine layer unless replaced, for tests).
struct TOrvidBundleEnvironment {
    // Whether the store knows the setting "bin_folder" and, then, whether its
    // value is the default.
    std::function<bool(bool& is_default)> bin_folder_is_default;
    std::function<bool()> allow_gpl;
    // [ffmpeg, ffprobe]; true when both are available.
    std::function<bool(std::vector<std::shared_ptr<proc::IBinary>>&)> engine_binaries;
};
TOrvidBundleEnvironment default_orvid_bundle_environment();

class TOrvidOnlineBundle : public TOnlineBundle {
public:
    TOrvidOnlineBundle(std::shared_ptr<fs::IExeVersion> aExe, TOrvidBundleEnvironment env);
    std::string log_class_name() const override { return "TOrvidOnlineBundle"; }

    bool init() override;
    bool must_check_update(TAutoUpdateRules rule, const TIniFile& last_update) override;
    void store_check_response(TIniFile& last_update) override;

    const std::string& engine_key() const { return Fkey; }
    bool search_ffmpeg() const { return FSearch_FFmpeg; }

private:
    TOrvidBundleEnvironment Fenv;
    std::string Fkey = "-";
    bool FSearch_FFmpeg = true;
    bool FGPL = false;
};

// The process-wide bundle: made for exe on the first call (with the update
// service's install actions registered), the same one afterwards.
bool GetOrvidBundle(IOnlineBundlePtr& bundle, std::shared_ptr<fs::IExeVersion> exe,
                    TOrvidBundleEnvironment env = default_orvid_bundle_environment());

}  // namespace orvid::update
