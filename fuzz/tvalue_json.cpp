// Feeds arbitrary JSON to tvalue_from_json over values of every shape the
// settings use: it must answer true or false and never fail otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/tvalue.h"

namespace fz {

// Mixes text, integer and boolean fields, so JSON objects can be tried on a record, both alone and
// inside a vector.
struct TSettingIdNumber {
    std::string id;
    int32_t number = 0;
    bool enabled = false;
};
ORVID_DECLARE_TYPE(TSettingIdNumber);
ORVID_RECORD_TYPE(TSettingIdNumber, "appsettings.core", ORVID_FIELD(id), ORVID_FIELD(number), ORVID_FIELD(enabled));

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::base;
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    const auto j = json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    // Built anew for each input, so a value changed by one document can't affect the next run.
    std::vector<TValue> targets{
        TValue(),
        TValue::from(int32_t{1}),
        TValue::from(uint8_t{1}),
        TValue::from(int64_t{1}),
        TValue::from(true),
        TValue::from(1.5),
        TValue::from(std::string("x")),
        TValue::from(std::vector<fz::TSettingIdNumber>{{"a", 1, true}}),
        TValue::from(std::array<int32_t, 3>{}),
        TValue::from(std::vector<std::string>{"a"}),
        TValue::from(fz::TSettingIdNumber{}),
        TValue::make(variant_type()),
        TValue::make(reference_type(TTypeKind::tkPointer)),
    };
    for (auto& t : targets) {
        // The answer is ignored because a refusal is valid too; the target must still convert to
        // text and JSON afterwards. The replace handler keeps dump from throwing on invalid UTF-8.
        tvalue_from_json(t, j);
        (void)tvalue_to_text(t, true);
        (void)tvalue_to_json(t, true).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return 0;
}
