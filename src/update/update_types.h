// src/update/update_types.h
#pragma once
#include <cstdint>

// The update service's enumerations. The ordinals of EOnlineBundleStatus are
// stored in the update state file: keep them.
namespace orvid::update {

// How often the automatic check runs.
enum TAutoUpdateRules : uint8_t {
    UpdateRule_EachStart = 0,
    UpdateRule_Daily = 1,
    UpdateRule_Weekly = 2,
    UpdateRule_Monthly = 3,
    UpdateRule_OnceAVersion = 4,
    UpdateRule_Never = 5,
    UpdateRule_FullAuto = 6,
};

enum EOnlineBundleStatus : uint8_t {
    obs_ready = 0,
    obs_checking_update = 1,
    obs_net_error = 2,
    obs_update_available = 4,
    obs_preupdating = 5,
    obs_downloading = 6,
    obs_postupdating = 7,
    obs_updating_failed = 8,
    obs_updating_success = 9,
    // The installation was handed to an installer that runs once the
    // program has ended (the relaunch helper); its outcome is reported at
    // the next start.
    obs_updating_shutdown = 10,
    obs_uptodate = 11,
    obs_updatecheck_ignored = 12,
    // No update server (or no key to check its answers) is configured: the
    // check was not sent. A later check tries again.
    obs_no_server = 13,
};

enum EUpdateCheckFlavor : uint8_t {
    updatecheck_automatic = 0,
    updatecheck_lang_pack = 1,
    updatecheck_engine = 2,
    updatecheck_software = 3,
};

// What an answer offers (bit values).
enum EUpdateFlavor : uint8_t { update_langpack = 1, update_enginepack = 2, update_new_version = 4 };
using EUpdateFlavors = uint8_t;

// Release channels a check may ask for (bit values).
enum TVersionStatus : uint8_t {
    version_internal = 1,
    version_alpha = 2,
    version_beta = 4,
    version_rc = 8,
    version_release = 16,
};
using TVersionSet = uint8_t;

}  // namespace orvid::update
