// Feeds arbitrary bytes as a version side file (".version_info.json"): read
// on its own, and as the side file beside a program file that another
// product ships. A file is read or refused without raising; a side file
// beside another program never makes it pass for the running program nor
// moves it to another path, and what is written reads back the same.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fs/version_info.h"

using namespace orvid;
using namespace orvid::fs;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "version_side_file: %s\n", what);
    std::abort();
}

void write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write");
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/orvid-fuzz-version-XXXXXX";
        if (!mkdtemp(tmpl)) fail("no scratch folder");
        return std::string(tmpl);
    }();
    const std::string tool = dir + "/tool.2.5";
    const std::string side = tool + ".version_info.json";
    static const bool made = [&] {
        const uint8_t body[] = "#!/bin/sh\n";
        write(tool, body, sizeof body - 1);
        return true;
    }();
    (void)made;
    write(side, data, size);

    // On its own.
    auto alone = TExeVersion::CreateFromVersionFile(side);
    (void)alone->Version();
    (void)alone->Hash();
    (void)alone->FileSize();
    (void)alone->IsPlatformMatch();
    (void)alone->IsPlatformCompatible();

    // Beside another program.
    TExeVersion other(7, tool, base::ETargetPlatform::targetplatform_linux64);
    other.refresh();
    if (other.ThisExe()) fail("a side file made another program pass for this one");
    if (other.Path() != tool) fail("a side file moved the program to another path");
    (void)other.Version();
    (void)other.HashBytes();

    // Written and read back.
    const std::string copy = dir + "/copy.version_info.json";
    if (other.SaveExeVersionInfoToFile(copy) != copy) fail("the side file is not written");
    auto back = TExeVersion::CreateFromVersionFile(copy);
    if (back->Version() != other.Version() || back->HashBytes() != other.HashBytes() ||
        back->ProductID() != other.ProductID() || back->FileSize() != other.FileSize() ||
        back->Target() != other.Target())
        fail("a written side file reads back otherwise");
    ::unlink(copy.c_str());
    return 0;
}
