// tests/gui/program_env.h
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"

// What the scenario tests that start the built program share beyond the
// launch header's private environment: log counts, wrapper engines, hashes.
namespace orvid::test {

inline size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An engine of wrapper scripts: each notes its calls beside itself, fails
// the encoder tests at once (they read a generated source) and otherwise
// runs Debian's program.
inline std::string engine_script(const std::string& tag, const std::string& program) {
    return "#!/bin/sh\necho \"" + tag + " " + program + " $*\" >> \"$(dirname \"$0\")/used.log\"\n"
           "case \" $* \" in *\" lavfi \"*) exit 1 ;; esac\nexec /usr/bin/" + program + " \"$@\"\n";
}

// The SHA-1 of bytes, by sha1sum.
inline std::string sha1_hex(const std::string& bytes) {
    TempDir d;
    write_file(d.file("f"), bytes);
    std::string out;
    run_capture({"sha1sum", d.file("f")}, &out);
    return out.substr(0, 40);
}

}  // namespace orvid::test
