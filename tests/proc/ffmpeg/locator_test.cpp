// tests/proc/ffmpeg/locator_test.cpp
#include <filesystem>

#include <gtest/gtest.h>

#include "proc/binary.h"
#include "support/temp_dir.h"

namespace orvid::proc {
namespace {

// Debian's builds write "ffmpeg version 5.1.9-0+deb12u1 Copyright ...": the
// version class must take "+" (and "~", also found in distribution builds).
const char* kFfmpegCapture = R"(^ffmpeg version ([a-zA-Z0-9\-\._+~]+)\s+)";
// The trailing \s+ makes the class cover the whole word: it must reach the space after the
// version, or the line does not match at all.
const char* kFfprobeCapture = R"(^ffprobe version ([a-zA-Z0-9\-\._+~]+)\s+)";

// Gets the expected version by a plain text search, independent of the capture expressions under
// test.
std::string first_line_version(const char* prog) {
    std::string out;
    orvid::test::run_capture({std::string("/usr/bin/") + prog, "-version"}, &out);
    // "<prog> version <v> Copyright"
    auto a = out.find(" version ") + 9;
    return out.substr(a, out.find(' ', a) - a);
}

std::string sha1sum(const std::string& path) {
    std::string out;
    orvid::test::run_capture({"sha1sum", path}, &out);
    // sha1sum prints the digest as 40 hex digits, followed by the file name, which is cut off
    // here.
    return out.substr(0, 40);
}

struct Prog {
    const char* name;
    const char* capture;
};

TEST(FfmpegLocator, FindsTheEngineFromAnEngineFolder) {
    orvid::test::TempDir engine;
    for (const Prog p : {Prog{"ffmpeg", kFfmpegCapture}, Prog{"ffprobe", kFfprobeCapture}}) {
        SCOPED_TRACE(p.name);
        std::filesystem::copy_file(std::string("/usr/bin/") + p.name, engine.file(p.name));
        // Gives the owner the right to run the copy, which the search needs in order to ask for
        // its version.
        std::filesystem::permissions(engine.file(p.name), std::filesystem::perms::owner_all);
        auto bin = new_binary(p.name);
        bin->Setversion_capture(p.capture);
        bin->Setcapture_group(1);
        bin->add_search(fs::KF_EXECUTABLE, std::vector<std::string>{engine.str()});  // an absolute sub-path stands for itself
        ASSERT_TRUE(bin->available());
        EXPECT_EQ(bin->fq_path(), engine.file(p.name));
        EXPECT_EQ(bin->fq_dir(), engine.str());
        EXPECT_EQ(bin->version(), first_line_version(p.name));
        // Ties the test to one installed build, while the line above follows whichever build is
        // there.
        EXPECT_EQ(bin->version(), "5.1.9-0+deb12u1");
        EXPECT_EQ(bin->SHA1hash(), sha1sum(engine.file(p.name)));
    }
}

TEST(FfmpegLocator, FindsTheEngineOnThePath) {
    for (const Prog p : {Prog{"ffmpeg", kFfmpegCapture}, Prog{"ffprobe", kFfprobeCapture}}) {
        SCOPED_TRACE(p.name);
        auto bin = new_binary(p.name);
        bin->Setversion_capture(p.capture);
        bin->Setcapture_group(1);
        orvid::test::TempDir empty_engine;
        // The folder is empty, so it yields no candidate and the search has to move on to the
        // entry added after it.
        bin->add_search(fs::KF_ROOT, std::vector<std::string>{empty_engine.str()});
        bin->add_search(fs::KF_SEARCH_PATH, std::vector<std::string>{});
        std::string path;
        ASSERT_TRUE(bin->which(path));
        EXPECT_EQ(path, std::string("/usr/bin/") + p.name);
        EXPECT_EQ(bin->version(), first_line_version(p.name));
        EXPECT_EQ(bin->SHA1hash(), sha1sum(path));
    }
}

// In "5.1.9-0+deb12u1" the class stops after "5.1.9-0", and the "+" that follows is not white
// space, so nothing matches. The minimum version then turns the missing version into a rejection;
// with no bounds the program would be located without one.
TEST(FfmpegLocator, TheNarrowClassMissesDebiansVersion) {
    auto bin = new_binary("ffmpeg");
    bin->Setversion_capture(R"(^ffmpeg version ([a-zA-Z0-9\-\._]+)\s+)");
    bin->Setcapture_group(1);
    bin->Setmin_version("4.0");
    bin->add_search(fs::KF_SEARCH_PATH, std::vector<std::string>{});
    EXPECT_FALSE(bin->available()) << "without '+' the line does not match and the empty version is too old";
}

}  // namespace
}  // namespace orvid::proc
