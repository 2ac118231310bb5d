// Helpers of the tests that run Debian's ffmpeg.
#pragma once
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ffmpeg/ffmpeg_binaries.h"
#include "proc/run_app.h"
#include "support/temp_dir.h"

namespace orvid::ffmpeg::testing {

// The encoders this build lists ("ffmpeg -encoders"), read from its columns.
inline std::set<std::string> listed_encoders() {
    std::string out;
    orvid::test::run_capture({"/usr/bin/ffmpeg", "-hide_banner", "-encoders"}, &out);
    std::set<std::string> names;
    std::istringstream in(out);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind(" ------", 0) == 0) {
            table = true;
            continue;
        }
        if (!table) continue;
        std::istringstream cols(line);
        std::string flags, name;
        if (cols >> flags >> name) names.insert(name);
    }
    return names;
}

inline std::string sha1sum(const std::string& path) {
    std::string out;
    orvid::test::run_capture({"sha1sum", path}, &out);
    return out.substr(0, 40);
}

// Runs a program to its end; the exit code, with its merged output in *out.
inline uint32_t run_program(const std::vector<std::string>& argv, std::string* out) {
    auto app = proc::new_run_app(argv);
    app->Setrecord_stdout(true);
    app->Setrun_timeout(120000);
    app->run(false);
    if (out) {
        out->clear();
        for (const auto& l : app->getstdout_rec()) *out += l;
    }
    return app->getexit_code();
}

}  // namespace orvid::ffmpeg::testing
