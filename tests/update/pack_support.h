// tests/update/pack_support.h
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvid::test {

// Runs python3 with the script and arguments; fails the test when it does not
// exit with 0. Returns its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = run_capture(argv, &out);
    EXPECT_EQ(rc, 0) << "python3 failed: " << out;
    return out;
}

// Runs a command; fails the test unless it exits with 0.
inline std::string run_ok(const std::vector<std::string>& argv) {
    std::string out;
    const int rc = run_capture(argv, &out);
    EXPECT_EQ(rc, 0) << argv[0] << " failed: " << out;
    return out;
}

// Deterministic bytes that compress a little but not to nothing.
inline std::string sample_bytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((i % 7 == 0) ? 'a' : (x >> 24));
    }
    return s;
}

}  // namespace orvid::test

namespace orvid::test {

// Builds a tar archive with Python's tarfile: argv[1] output, argv[2] format
// (ustar, gnu, pax), argv[3] a JSON list of members {name, type (file, dir,
// sym, hard, chr, fifo), link, mode, data, size (bytes of sample data instead
// of data), uname, uid, mtime (a fraction goes into a pax record)}, argv[4]
// (optional) a JSON object of pax records for a global header.
inline const char* kMakeTar = R"PY(
import sys, tarfile, json, io
out, fmt, members = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
glob = json.loads(sys.argv[4]) if len(sys.argv) > 4 else None
f = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[fmt]
types = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'sym': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE,
         'chr': tarfile.CHRTYPE, 'fifo': tarfile.FIFOTYPE}
with tarfile.open(out, 'w', format=f, pax_headers=glob) as t:
    for m in members:
        ti = tarfile.TarInfo(m['name'])
        ti.type = types[m.get('type', 'file')]
        ti.linkname = m.get('link', '')
        ti.mode = m.get('mode', 0o644)
        ti.mtime = m.get('mtime', 1700000000)
        ti.uname = m.get('uname', 'user')
        ti.gname = 'group'
        ti.uid = m.get('uid', 1000)
        ti.gid = 1000
        if 'size' in m:
            data = bytes((i * 7 + 3) % 251 for i in range(m['size']))
        else:
            data = m.get('data', '').encode('utf-8')
        if ti.type == tarfile.REGTYPE:
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data))
        else:
            t.addfile(ti)
)PY";

inline void make_tar(const std::string& out, const std::string& format, const std::string& json,
                     const std::string& global_pax = {}) {
    std::vector<std::string> args{out, format, json};
    if (!global_pax.empty()) args.push_back(global_pax);
    python(kMakeTar, args);
}

}  // namespace orvid::test
