// src/update/update_protocol.h
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/version_info.h"
#include "log/log_interfaces.h"
#include "update/install_item.h"
#include "update/update_types.h"

// The exchange with the update server: the fields of the update request and
// the reading of its (signed, already verified) answer into the list of
// components to install.
//
// The program does not compare versions itself: it tells the server what it
// has and the server answers what to download.
namespace orvid::update {

// The URL path of the update request on the update server.
inline constexpr const char* kUpdateUrlPath = "/secure/auto_update.php";

// One field of the request; cache_key: the field is part of the answer
// cache's key.
struct TRequestField {
    std::string key;
    std::string value;
    bool cache_key = true;
    bool operator==(const TRequestField&) const = default;
};

struct TUpdateRequestContext {
    std::shared_ptr<fs::IExeVersion> exe;  // may be empty
    bool include_langs = false;            // the translation fields are wanted
    std::string target_directory;
};

// The fixed fields of the update request, in their order.
std::vector<TRequestField> build_update_request_fields(const TUpdateRequestContext& ctx);

// The "search" field's value for the release channels, comma-separated in the
// order internal, alpha, beta, rc, release (empty for an empty set).
std::string version_map_text(TVersionSet map);
// The value of the field "t" for a check's flavour.
std::string check_flavor_field(EUpdateCheckFlavor flavor);

// Reads one answer value by name; false when the answer does not hold it.
using TAnswerLookup = std::function<bool(const std::string& key, std::string& value)>;

// What an answer sets in the update service.
struct TUpdateAnswerState {
    std::vector<TInstallItem> install_list;  // item 0: the answer's top level
    EUpdateFlavors update_flavors = 0;
    std::vector<std::string> descriptions;  // translated, one per flavour offered
    std::string download_link;
    std::string product_name, product_category, product_version, product_flavor;
    int64_t data_size_current = 0, data_size_total = 0;
    int64_t recv_data_current = 0, recv_data_total = 0;
    int32_t file_index = -1;
    bool require_elevation = false;
};

// A size text: a leading "~" marks it approximate; the rest is a decimal
// 64-bit number, 0 when it is not one.
int64_t parse_size_text(const std::string& text, bool& approximate);

// The folder of the program's own files, which an update of the program
// replaces: the running program's folder unless a test names another.
std::string program_folder_for_updates();
void set_program_folder_for_updates(const std::string& folder);
// This user can make a new file in that folder (a probe file is made and
// removed).
bool program_folder_writable();

// Whether a component needs another user's rights, that is the installer
// program: its download goes where this user cannot write, or its post
// script starts an installer while the program's folder is not writable.
bool component_needs_elevation(const TInstallItem& item);

// Reads the answer into state and returns the status it leads to:
// obs_update_available, obs_uptodate or obs_net_error. session_id is the
// request's session cookie text (the top-level item's id). Log lines go to
// lg (category "update_response") when it is given.
EOnlineBundleStatus parse_update_answer(const TAnswerLookup& read, const std::string& session_id,
                                        TUpdateAnswerState& state, const log::ILogGroupPtr& lg);

}  // namespace orvid::update
