// src/update/install_item.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/type_info.h"

// One update component: what to download, how to check it and where it goes,
// with the action scripts run before and after (see actions.h). The update
// answer fills it; the whole list also travels to the elevated installer
// program through the record store, so the field order is part of that
// exchange.
namespace orvid::update {

struct TInstallItem {
    int32_t rr_version = 0;
    std::string id;
    std::string release_note;
    std::string file_name;
    std::string file_version;
    std::string file_hash;      // SHA-1, hexadecimal, any case; empty: not checked
    std::string download_link;  // empty: nothing to download
    int64_t file_size = 0;      // 0: unknown
    int64_t target_size = 0;
    std::string target_path;
    std::string pre_action;
    std::string ok_action;
    std::string ko_action;
    bool approx_size = false;
    double release_date = 0;  // days since 1899-12-30
    std::string release_flav;
    bool operator==(const TInstallItem&) const = default;
};
ORVID_DECLARE_TYPE(TInstallItem);

// An action that works on one component holds it through this interface.
class IInstallItemStorage {
public:
    virtual ~IInstallItemStorage() = default;
    virtual TInstallItem getinstall_item() = 0;
    virtual void setinstall_item(const TInstallItem& value) = 0;
};

}  // namespace orvid::update
