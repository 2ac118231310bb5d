// src/update/install_item.cpp
#include "update/install_item.h"

namespace orvid::update {

// Describes the fields of an update component to the record store, in the struct's own order, so
// serialize_install_items can write whole lists; release_date is described as a date-time although
// the struct holds a double.
ORVID_RECORD_TYPE(TInstallItem, "install_engine.interfaces", ORVID_FIELD(rr_version), ORVID_FIELD(id),
                  ORVID_FIELD(release_note), ORVID_FIELD(file_name), ORVID_FIELD(file_version),
                  ORVID_FIELD(file_hash), ORVID_FIELD(download_link), ORVID_FIELD(file_size),
                  ORVID_FIELD(target_size), ORVID_FIELD(target_path), ORVID_FIELD(pre_action),
                  ORVID_FIELD(ok_action), ORVID_FIELD(ko_action), ORVID_FIELD(approx_size),
                  ORVID_FIELD_AS(release_date, ::orvid::base::datetime_type()), ORVID_FIELD(release_flav));

}  // namespace orvid::update
