// Reads arbitrary bytes as a text log file and as the stored bodies of text
// entries and contexts: a text the reader cannot handle raises its error, a
// short or hostile body raises a stream error; nothing else may happen.
#include <cstdint>
#include <stdexcept>

#include "base/stream.h"
#include "log/log_objects.h"

using namespace orvid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        base::TMemoryStream s(base::TBytes(data, data + size));
        auto g = log::TLogGroup::Create("");
        try {
            g->LoadFromText(s, "fuzz");
        } catch (const std::runtime_error&) {
            // Templates with other tags than {time} and {type} are refused.
        }
        g->print(nullptr, 4, "{time} {type}", false, true);
        g->clear();
    }
    {
        base::TMemoryStream s(base::TBytes(data, data + size));
        log::TLogTextFormatEntry e;
        try {
            e.load_body(s);
            e.text();
        } catch (const base::EStreamError&) {
        }
    }
    {
        base::TMemoryStream s(base::TBytes(data, data + size));
        auto c = std::make_shared<log::TLogContext>();
        try {
            c->load_body(s);
            c->state_hash();
        } catch (const base::EStreamError&) {
        }
    }
    return 0;
}
