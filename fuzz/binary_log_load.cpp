// Fuzz target: the binary log reader. The input is read once as a whole file
// and once as the body of well-formed records (valid hashes), so that the
// body readers of roots, groups and events see arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "base/exception.h"
#include "base/stream.h"
#include "base/stream_helper.h"
#include "log/binary_log.h"

namespace {
void add_record(orvid::base::TMemoryStream& file, const char* cls, const uint8_t* data, size_t size) {
    using namespace orvid;
    base::TMemoryStream body;
    if (size) base::write_block(body, data, static_cast<int64_t>(size));
    body.seek(0, base::SeekOrigin::Begin);
    log::TBinLogHeader h;
    log::binlog_header_init(h, log::binlog_class_id_of(cls));
    log::binlog_write_record(h, file, body);
}

void load(orvid::base::TMemoryStream& s) {
    using namespace orvid;
    s.seek(0, base::SeekOrigin::Begin);
    log::ILogRootPtr root;
    try {
        log::binlog_load(s, root);
    } catch (const base::Exception&) {
        // A body shorter than its fields raises the positioned read error.
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid;
    {
        base::TMemoryStream s;
        base::write_exact(s, log::kBinLogMagic, 16);
        if (size) base::write_block(s, data, static_cast<int64_t>(size));
        load(s);
    }
    if (size == 0) return 0;
    static const char* kClasses[] = {"TLogRoot", "TLogGroup", "TLogEvent", "TLogContext"};
    base::TMemoryStream s;
    base::write_exact(s, log::kBinLogMagic, 16);
    if (data[0] & 0x80) add_record(s, "TLogRoot", data + 1, size - 1);
    add_record(s, kClasses[data[0] & 3], data + 1, size - 1);
    add_record(s, "TLogEvent", data + 1, size - 1);
    load(s);
    return 0;
}
