// Fuzz target: a file dropped on the log viewer. The bytes are loaded the way
// a dropped file is (binary log, else text log) into a root group that has
// been used before, then every event is read the way the log tree's rows read
// it: texts in both languages, times, counts, the next-error search and the
// copy text. A damaged file may load partly; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "base/stream.h"
#include "base/stream_helper.h"
#include "log/binary_log.h"
#include "log/log_module.h"
#include "log/log_objects.h"

using namespace orvid;

namespace {

void walk(const log::ILogGroupPtr& g, int depth) {
    for (auto& e : g->child_list()) {
        (void)e->gettextArrayWithIndent(0);
        (void)e->gettranslatedtextArrayWithIndent(0);
        (void)e->when();
        (void)e->child_count();
        (void)e->repeat_count();
        (void)e->file_uri();
        (void)e->log_type();
        if (depth < 64)
            if (auto sub = std::dynamic_pointer_cast<log::ILogGroup>(e)) walk(sub, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        log::log_startup();
        return true;
    }();
    (void)started;
    static log::ILogRootPtr loaded = log::new_log_root();
    loaded->clear();
    for (int variant = 0; variant < 2; ++variant) {
        base::TMemoryStream s;
        // The second round reads the bytes as records after the magic, so the
        // binary loader's re-parenting sees hostile content too.
        if (variant == 1) base::write_exact(s, log::kBinLogMagic, log::kBinLogMagicSize);
        if (size) base::write_block(s, data, static_cast<int64_t>(size));
        s.seek(0, base::SeekOrigin::Begin);
        try {
            log::log_load_from_data(loaded, s, "dropped");
        } catch (const std::runtime_error&) {
            // Refused templates and short bodies raise their own errors.
        }
        walk(loaded, 0);
        log::ILogEventPtr e;
        const log::Tlog_kinds errors{log::LK_SHOWSTOPPER, log::LK_CRITICAL, log::LK_EXCEPTION, log::LK_ERROR};
        for (int n = 0; n < 1000 && loaded->select_next(e, errors); ++n) {
        }
        (void)loaded->print(log::new_log_event_dictionary(), 4, "{time} {type}", false, true);
        loaded->clear();
    }
    return 0;
}
