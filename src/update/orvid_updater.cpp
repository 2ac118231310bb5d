// src/update/orvid_updater.cpp
#include "update/orvid_updater.h"

#include "engine/engine_preparation.h"
#include "settings/app_settings.h"
#include "update/install_actions.h"

namespace orvid::update {

// Ties the general update check to the engine pack. The environment supplies the settings and the
// engine binaries, and init() turns them once into request parameters, a key describing the
// installed engine and a mandatory flag. must_check_update() weighs that flag and key against the
// key in the state file, and store_check_response() writes the key back for the next comparison.
// Both read what init() leaves in the members, so init() has to come first.
TOrvidBundleEnvironment default_orvid_bundle_environment() {
    TOrvidBundleEnvironment env;
    env.bin_folder_is_default = [](bool& is_default) {
        auto store = settings::get_app_settings();
        settings::IAppSettingPtr s;
        // False means the question could not be answered; init() then searches for the engine as
        // if the folder were the default.
        if (!store || !store->setting_find("bin_folder", s) || !s) return false;
        auto v = s->current_value();
        is_default = !v || v->is_default();
        return true;
    };
    env.allow_gpl = [] {
        auto store = settings::get_app_settings();
        return store && store->setting_boolean_value("allow_gpl", false);
    };
    env.engine_binaries = [](std::vector<std::shared_ptr<proc::IBinary>>& b) {
        return engine::get_engine_binaries(b);
    };
    return env;
}

TOrvidOnlineBundle::TOrvidOnlineBundle(std::shared_ptr<fs::IExeVersion> aExe, TOrvidBundleEnvironment env)
    : TOnlineBundle(std::move(aExe)), Fenv(std::move(env)) {}

bool TOrvidOnlineBundle::init() {
    std::lock_guard<std::recursive_mutex> guard(FSync);
    // The base creates FOnlineReq on the first check. The parameters below need it and are set
    // that one time.
    const bool first = TOnlineBundle::init();
    if (!first) return first;
    FSearch_FFmpeg = true;
    bool is_default = true;
    if (Fenv.bin_folder_is_default && Fenv.bin_folder_is_default(is_default)) FSearch_FFmpeg = is_default;
    // With a folder of the user's own nothing about the engine is sent, and Fkey stays "-".
    if (!FSearch_FFmpeg) return first;
    FGPL = Fenv.allow_gpl && Fenv.allow_gpl();
    FOnlineReq->SetPostParam("allow_gpl", FGPL ? "1" : "0", true, net::EF_URL);
    FOnlineReq->SetPostParam("ffpack_id", FGPL ? "4120" : "4130", true, net::EF_URL);
    std::vector<std::shared_ptr<proc::IBinary>> bins;
    if (Fenv.engine_binaries && Fenv.engine_binaries(bins) && bins.size() >= 2 && bins[0] && bins[1]) {
        Fupdate_mandatory = false;
        std::string key;
        for (size_t i = 0; i < 2; ++i) {
            const auto& b = bins[i];
            (void)b->available();  // located and versioned before it is read
            const std::string name = b->name(), version = b->version(), hash = b->SHA1hash();
            // Two binaries give, for example, "ffmpeg_6.0_ab12;ffprobe_6.0_cd34;", so a new
            // version or a changed file changes the key.
            key += name + "_" + version + "_" + hash + ";";
            FOnlineReq->SetPostParam(name + "_v", version, true, net::EF_URL);
            FOnlineReq->SetPostParam(name + "_h", hash, true, net::EF_URL);
        }
        Fkey = key;
    } else {
        Fkey.assign(1, '-');  // (a string literal here trips a false -Wrestrict of GCC 12)
        Fupdate_mandatory = true;
    }
    return first;
}

bool TOrvidOnlineBundle::must_check_update(TAutoUpdateRules rule, const TIniFile& last_update) {
    bool due = Fupdate_mandatory ? true : TOnlineBundle::must_check_update(rule, last_update);
    if (FSearch_FFmpeg && !due) {
        const std::string stored = last_update.read_string("Engine", "ffpack_key", "-");
        // A missing key makes the check due whatever the rule. A differing one, say after ffmpeg
        // went from 6.0 to 6.1, does so only under UpdateRule_OnceAVersion.
        due = stored == "-" || (rule == UpdateRule_OnceAVersion && stored != Fkey);
    }
    return due;
}

void TOrvidOnlineBundle::store_check_response(TIniFile& last_update) {
    TOnlineBundle::store_check_response(last_update);
    last_update.write_string("Engine", "ffpack_key", Fkey);
}

bool GetOrvidBundle(IOnlineBundlePtr& bundle, std::shared_ptr<fs::IExeVersion> exe, TOrvidBundleEnvironment env) {
    return get_online_bundle(bundle, [&](IOnlineBundlePtr& slot) {
        slot = std::make_shared<TOrvidOnlineBundle>(exe, std::move(env));
        // A bundle made again (after release_online_bundle) finds them there.
        bool registered = false;
        // Registered actions outlive the bundle, so one matching "untar" stands for the whole set
        // being there.
        for (const auto& a : registered_actions()) registered = registered || a->match("untar");
        if (!registered) register_update_actions();
    });
}

}  // namespace orvid::update
