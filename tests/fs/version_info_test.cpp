// Program version information: the running program against sha1sum, side
// files read back by Python's json, the ".version" and file-name rules, the
// date fallback, and application bundles hashed by Python's hashlib.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "fs/plist_reader.h"
#include "fs/process_helpers.h"
#include "fs/version_info.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

// Runs the interpreter and returns its output without trailing line ends, so results compare
// directly. The failure message reads args[1], so callers must pass at least two arguments, here
// -c and the script.
std::string run_python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(orvid::test::run_capture(argv, &out), 0) << args[1];
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The tool prints 40 hex digits before the file name, and just those are kept.
std::string sha1sum(const std::string& path) {
    std::string out;
    EXPECT_EQ(orvid::test::run_capture({"sha1sum", path}, &out), 0);
    return out.substr(0, 40);
}

// Sets access and modification time from a UTC calendar time. tm counts years from 1900 and months
// from 0, hence the two subtractions; timegm ignores the local time zone, so dated versions come
// out alike on differently configured machines.
void set_mtime_utc(const std::string& path, int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const std::time_t t = timegm(&tm);
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr auto kLinux = ETargetPlatform::targetplatform_linux64;
constexpr auto kMac = ETargetPlatform::targetplatform_mac64;

}  // namespace

TEST(VersionInfo, RunningProgram) {
    const std::string exe = get_exe_path();
    // A side file beside the program must not replace its version or hash.
    const std::string side = exe + ".version_info.json";
    // Must exist before the first lookup below, because later lookups return the cached object and
    // would not show whether the file was read.
    write_file(side, R"({"this_exe":true,"product_id":9,"path":"x","version":"6.6.6","file_size":1,)"
                     R"("hash_bytes":"00112233445566778899aabbccddeeff00112233","target":"win64"})");

    auto v = get_exe_version_info(12);
    ASSERT_NE(v, nullptr);
    // The first caller's product id stays: 12 is still reported after requests with 99 and 5.
    EXPECT_EQ(get_exe_version_info(99), v) << "one cached object, whatever product id comes later";
    EXPECT_EQ(get_exe_version_info(5, exe), v) << "the program's own path finds it too";
    EXPECT_TRUE(v->ThisExe());
    EXPECT_EQ(v->Path(), exe);
    EXPECT_EQ(v->ProductID(), 12);
    EXPECT_EQ(v->Version(), ORVID_VERSION_TEXT);
    EXPECT_EQ(v->Hash(), sha1sum(exe));
    EXPECT_EQ(v->HashBytes().size(), 20u);
    EXPECT_EQ(v->FileSize(), static_cast<std::int64_t>(fsys::file_size(exe)));
    EXPECT_EQ(v->Target(), kLinux);
    EXPECT_TRUE(v->IsPlatformMatch());
    EXPECT_EQ(v->last_error(), "");
    fsys::remove(side);

    EXPECT_EQ(get_program_version("none"), ORVID_VERSION_TEXT);
    std::string text;
    // An empty path stands for the running program, and the final false turns off the date
    // fallback.
    EXPECT_TRUE(get_file_version("", text, false));
    EXPECT_EQ(text, ORVID_VERSION_TEXT);
    EXPECT_EQ(get_file_major_version(exe), std::to_string(ORVID_VERSION_MAJOR));
}

TEST(VersionInfo, SideFileRoundTrip) {
    TempDir dir;
    // The non-ASCII folder name puts characters into the saved path that JSON must escape; the
    // second one lies outside the 16-bit range and needs a surrogate pair.
    const std::string folder = dir.file("caf\u00e9 \U0001F3AC");
    fsys::create_directory(folder);
    const std::string prog = folder + "/tool.1.2.3.tar";
    write_file(prog, "program bytes");

    TExeVersion a(41, prog, kLinux);
    EXPECT_FALSE(a.ThisExe());
    EXPECT_EQ(a.Version(), "1.2.3.tar") << "version from the file name";
    EXPECT_EQ(a.Hash(), sha1sum(prog));
    // An empty argument picks the default name, the program's path plus .version_info.json.
    const std::string written = a.SaveExeVersionInfoToFile("");
    ASSERT_EQ(written, prog + ".version_info.json");

    const std::string raw = read_file(written);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0 && c < 0x7F; }))
        << "non-ASCII written as escapes";
    EXPECT_NE(raw.find("\\u00e9"), std::string::npos) << raw;
    EXPECT_EQ(raw.find('\n'), std::string::npos) << "compact";
    // An independent parser reads the file back. Joining the dictionary's keys also checks their
    // order, and comparing the path proves that the escapes decode to the original name.
    const std::string seen = run_python(
        {"-c",
         "import json,sys\nd=json.load(open(sys.argv[1]))\n"
         "print('|'.join([','.join(d), str(d['this_exe']), str(d['product_id']), d['path'], d['version'],"
         " str(d['file_size']), d['hash_bytes'], d['target']]))",
         written});
    EXPECT_EQ(seen, "this_exe,product_id,path,version,file_size,hash_bytes,target|False|41|" + prog +
                        "|1.2.3.tar|13|" + sha1sum(prog) + "|linux64");

    // Everything comes from the file, and the object counts as up to date without a call to
    // refresh.
    auto b = TExeVersion::CreateFromVersionFile(written);
    EXPECT_TRUE(b->UpToDate());
    EXPECT_FALSE(b->ThisExe());
    EXPECT_EQ(b->ProductID(), 41);
    EXPECT_EQ(b->Path(), prog);
    EXPECT_EQ(b->Version(), "1.2.3.tar");
    EXPECT_EQ(b->FileSize(), 13);
    EXPECT_EQ(b->Hash(), sha1sum(prog));
    EXPECT_EQ(b->Target(), kLinux);

    // Another program's information comes from its side file alone.
    write_file(written, R"({"this_exe":false,"product_id":7,"path":"/elsewhere","version":"9.9",)"
                        R"("file_size":99,"hash_bytes":"ABCDEF","target":"win64arm"})");
    TExeVersion c(3, prog, kLinux);
    // The side file overrides what is on disk: size 99 is reported although the program has 13
    // bytes, and product id 7 replaces the 3 given to the constructor.
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.Version(), "9.9");
    EXPECT_EQ(c.Hash(), "abcdef") << "either case of hex digits";
    EXPECT_EQ(c.FileSize(), 99);
    EXPECT_EQ(c.ProductID(), 7);
    EXPECT_EQ(c.Path(), prog) << "the path is kept when the object has one";
    EXPECT_FALSE(c.ThisExe());
    EXPECT_EQ(c.Target(), ETargetPlatform::targetplatform_win64arm);
    EXPECT_FALSE(c.IsPlatformMatch());

    // Explicit side-file paths, and a file that is not JSON.
    const std::string other = dir.file("sub/dir/info.json");
    EXPECT_EQ(a.SaveExeVersionInfoToFile(other), other) << "its folder is created";
    write_file(dir.file("bad.json"), "not json");
    // Both unreadable inputs are reported by the return value, not by an exception, and the object
    // can still load a good file afterwards.
    EXPECT_FALSE(b->LoadExeVersionInfoFromFile(dir.file("bad.json")));
    EXPECT_FALSE(b->LoadExeVersionInfoFromFile(dir.file("missing.json")));
    EXPECT_TRUE(b->LoadExeVersionInfoFromFile(other));
}

TEST(VersionInfo, VersionTextRules) {
    TempDir dir;
    struct Case { const char* name; const char* version_file; const char* expected; const char* why; };
    const Case cases[] = {
        {"prog", "  2.5.1\r\n", "2.5.1", "a .version file, trimmed"},
        {"tool.1.2.3.tar", nullptr, "1.2.3.tar", "from the file name"},
        {"app-7.0.1", nullptr, "0.1", "the first dot followed by a digit"},
        {"x.y.1", nullptr, "1", "a dot before a letter does not start it"},
        {"ffmpeg", nullptr, "", "nothing to go by"},
        {"v.2.0", "", "", "an empty .version file wins over the name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir.file(c.name);
        write_file(path, "x");
        // A null pointer writes no .version file, while an empty text writes an empty one; the
        // last row depends on this difference.
        if (c.version_file) write_file(path + ".version", c.version_file);
        TExeVersion v(0, path, kLinux);
        EXPECT_TRUE(v.refresh());
        // For app-7.0.1 the search stops at the dot before 0, so the 7 is lost and 0.1 remains.
        // For x.y.1 the dot before y is skipped and the one before 1 is used.
        EXPECT_EQ(v.Version(), c.expected);
    }
}

TEST(VersionInfo, DateFallback) {
    TempDir dir;
    const std::string path = dir.file("other.exe");
    write_file(path, "MZ");
    set_mtime_utc(path, 2024, 3, 5, 12, 34, 56);
    std::string v;
    // The file name has a dot, but a letter follows it, so it yields no version either.
    EXPECT_FALSE(get_file_version(path, v, false)) << "no version of its own";
    EXPECT_EQ(get_version_text(path, "dflt"), "dflt");
    EXPECT_EQ(get_file_major_version(path), "");
    ASSERT_TRUE(get_file_version(path, v, true));
    // The last part is the minute of the day: 12 * 60 + 34 = 754. Seconds are dropped.
    EXPECT_EQ(v, "2024.03.05.754");
    set_mtime_utc(path, 1999, 12, 31, 0, 5, 0);
    ASSERT_TRUE(get_file_version(path, v, true));
    // Five minutes past midnight gives 5 without padding, while month and day keep two digits.
    EXPECT_EQ(v, "1999.12.31.5");
    // Without a file there is no modification time, so even the fallback fails.
    EXPECT_FALSE(get_file_version(dir.file("missing"), v, true));

    // A Windows program file takes the dated version and is hashed.
    TExeVersion win(0, path, ETargetPlatform::targetplatform_win64);
    // No flag is passed here: the Windows target alone brings in the date, whereas the Linux
    // target in the rules above leaves ffmpeg without a version.
    EXPECT_EQ(win.Version(), "1999.12.31.5");
    EXPECT_EQ(win.Hash(), sha1sum(path));
    EXPECT_EQ(win.FileSize(), 2);
}

TEST(VersionInfo, HashingFailureIsReported) {
    // A regular file whose reads fail: the hash stays empty and says why.
    TExeVersion v(0, "/proc/self/mem", kLinux);
    // Reading starts at address 0 of this process, which is not mapped, so the read fails although
    // the open succeeds. The refresh itself still counts as done; the failure shows in the empty
    // hash and the message.
    EXPECT_TRUE(v.refresh());
    EXPECT_EQ(v.Hash(), "");
    EXPECT_NE(v.last_error().find("/proc/self/mem"), std::string::npos) << v.last_error();
}

// Eight threads ask for the same path at once. They must share one object, and a thread that
// arrives while it is being filled must not get it with an empty or partial hash.
TEST(VersionInfo, ConcurrentFirstUse) {
    TempDir dir;
    const std::string path = dir.file("prog.3.1");
    // One mebibyte makes hashing last long enough for the threads to overlap.
    write_file(path, std::string(1 << 20, 'p'));
    // Both vectors have their full size before the threads start, so each thread writes its own
    // element and no lock is needed.
    std::vector<std::shared_ptr<IExeVersion>> seen(8);
    std::vector<std::string> hashes(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            seen[i] = get_exe_version_info(i, path, kLinux);
            hashes[i] = seen[i]->Hash();
        });
    // The results are read after the joins, when no thread can still write them.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << "one object per path";
        EXPECT_EQ(hashes[i], sha1sum(path)) << "no caller sees a half-gathered object";
    }
}

// A side file may supply a version, but whether an object is the running program is decided
// without it. Otherwise a file beside some other program could put its data in the place of the
// program's own.
TEST(VersionInfo, SideFileCannotClaimTheRunningProgram) {
    TempDir dir;
    const std::string path = dir.file("other");
    write_file(path, "x");
    write_file(path + ".version_info.json", R"({"this_exe":true,"version":"6.6.6","path":"/proc/self/exe"})");
    auto other = get_exe_version_info(0, path, kLinux);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Version(), "6.6.6");
    EXPECT_FALSE(other->ThisExe());
    auto self = get_exe_version_info();
    // The lookup without a path must still find the program itself, even though the other file's
    // data names /proc/self/exe.
    EXPECT_NE(self, other);
    EXPECT_EQ(self->Version(), ORVID_VERSION_TEXT);
}

TEST(VersionInfo, CacheLookups) {
    TempDir dir;
    const std::string path = dir.file("prog.2.0");
    write_file(path, "x");
    EXPECT_EQ(get_exe_version_info(1, dir.file("missing")), nullptr);
    EXPECT_EQ(get_exe_version_info(1, dir.str()), nullptr) << "a folder is no program";
    auto a = get_exe_version_info(1, path, kLinux);
    ASSERT_NE(a, nullptr);
    // The path alone identifies the cached object, so the new product id and target are ignored
    // and the first caller's 1 and Linux remain.
    auto b = get_exe_version_info(2, path, ETargetPlatform::targetplatform_win64);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->ProductID(), 1);
    EXPECT_EQ(b->Target(), kLinux);
    EXPECT_EQ(a->Version(), "2.0");
    // The link has a relative target and a name without a version; getting the same object shows
    // that links are resolved before the cache is searched.
    fsys::create_symlink("prog.2.0", dir.path() / "current");
    EXPECT_EQ(get_exe_version_info(3, dir.file("current"), kLinux), a) << "the one file under another name";

    // The current folder belongs to the whole process, so it is saved and put back before the
    // temporary folder goes away.
    const auto cwd = fsys::current_path();
    fsys::current_path(dir.path());
    EXPECT_EQ(get_exe_version_info(0, "./prog.2.0"), a) << "a relative path is taken from the current folder";
    EXPECT_EQ(get_exe_version_info(0, "prog.2.0"), nullptr) << "a bare name is looked up on PATH only";
    fsys::current_path(cwd);
}

TEST(VersionInfo, ExtractAppBundle) {
    struct Case { const char* path; bool ok; const char* bundle; };
    // With nested bundles the innermost one is returned, so the cut comes after the last .app
    // folder. A bare .app has no name in front and does not count as a bundle, while a relative
    // A.app does.
    const Case cases[] = {
        {"/Applications/A.app/Contents/MacOS/A", true, "/Applications/A.app"},
        {"/x/Outer.app/Contents/Inner.app/Contents/MacOS/B", true, "/x/Outer.app/Contents/Inner.app"},
        {"/usr/bin/ffmpeg", false, ""},
        {".app/x", false, ""},
        {"A.app/x", true, "A.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The old text shows that a failed call clears the output instead of leaving it.
        std::string bundle = "stale";
        EXPECT_EQ(extract_app_bundle(c.path, bundle), c.ok);
        EXPECT_EQ(bundle, c.bundle);
    }
}

TEST(VersionInfo, Bundles) {
    TempDir dir;
    const std::string app = dir.file("A.app");
    fsys::create_directories(app + "/Contents/MacOS");
    fsys::create_directories(app + "/Contents/Resources/.hidden");
    // More than 65536 bytes, so a hash that reads in blocks of up to that size needs several
    // reads.
    write_file(app + "/Contents/MacOS/A", std::string(70000, 'a'));
    write_file(app + "/Contents/Resources/x.txt", "resource");
    write_file(app + "/Contents/Resources/.hidden/skip", "not part of it");
    // Writes a binary property list, the form the reader accepts; the product id is stored as
    // text, not as a number.
    run_python({"-c",
                "import plistlib,sys\nplistlib.dump({'CFBundleVersion':'3.4.5','YuqPid':'77'},"
                "open(sys.argv[1],'wb'),fmt=plistlib.FMT_BINARY)",
                app + "/Contents/Info.plist"});
    // hashlib over the contents in path order, hidden folders left out.
    const std::string expected = run_python(
        {"-c",
         "import hashlib,os,sys\nfiles=[]\n"
         "for root,dirs,names in os.walk(sys.argv[1]):\n"
         "    dirs[:]=[d for d in dirs if not d.startswith('.') and not os.path.islink(os.path.join(root,d))]\n"
         "    files+=[os.path.join(root,n) for n in names]\n"
         "h=hashlib.sha1()\nsize=0\n"
         "for f in sorted(files):\n"
         "    b=open(f,'rb').read(); h.update(b); size+=len(b)\n"
         "print(h.hexdigest(), size)",
         app});

    std::string hash, version, pid;
    std::int64_t size = -1;
    ASSERT_TRUE(get_bundle_version(app, hash, size, version, pid));
    EXPECT_EQ(hash + " " + std::to_string(size), expected);
    EXPECT_EQ(version, "3.4.5");
    EXPECT_EQ(pid, "77");

    // The refusal is not remembered: the same path with a macOS target gives an object in the next
    // call.
    EXPECT_EQ(get_exe_version_info(0, app, kLinux), nullptr) << "a folder only for macOS targets";
    auto v = get_exe_version_info(5, app, kMac);
    ASSERT_NE(v, nullptr);
    // Lookups hand out the reading interface; saving is reached through the separate writer
    // interface of the same object.
    auto writer = std::dynamic_pointer_cast<IExeVersionInfoWriter>(v);
    ASSERT_NE(writer, nullptr);
    // Saving refreshes first and gives up with an empty path when that reports false. The data has
    // been gathered by then, so the second call succeeds.
    EXPECT_EQ(writer->SaveExeVersionInfoToFile(""), "") << "the first refresh of a folder reports false";
    EXPECT_EQ(writer->SaveExeVersionInfoToFile(""), app + ".version_info.json");
    EXPECT_EQ(v->Version(), "3.4.5");
    // The 77 from the property list replaces the 5 passed to the lookup.
    EXPECT_EQ(v->ProductID(), 77) << "from the Info.plist";
    EXPECT_EQ(v->Hash() + " " + std::to_string(v->FileSize()), expected);

    // An Info.plist that is no binary property list: size and hash, no
    // version; a side file with the same hash and size then gives it.
    const std::string xml = dir.file("X.app");
    fsys::create_directories(xml + "/Contents");
    const std::string xml_text = "<?xml version=\"1.0\"?><plist><dict/></plist>";
    write_file(xml + "/Contents/Info.plist", xml_text);
    ASSERT_TRUE(get_bundle_version(xml, hash, size, version, pid));
    EXPECT_EQ(version, "");
    // The Info.plist is the one file in this bundle, so its length is the whole size; the list
    // itself counts toward size and hash.
    EXPECT_EQ(size, static_cast<std::int64_t>(xml_text.size()));
    TExeVersion plain(0, xml, kMac);
    // False here is the first-refresh result for a folder, not a failure: the hash is filled in,
    // as checked below.
    EXPECT_FALSE(plain.refresh());
    EXPECT_EQ(plain.Version(), "");
    EXPECT_EQ(plain.Hash(), hash);
    // The side file read for a bundle is named without .app, X.version_info.json. Its size and
    // hash are the measured ones, which is what lets its version and product id be used.
    write_file(dir.file("X.version_info.json"), R"({"this_exe":false,"product_id":3,"path":"/p","version":"8.1",)"
                                                R"("file_size":)" + std::to_string(size) + R"(,"hash_bytes":")" + hash +
                                                R"(","target":"mac64"})");
    TExeVersion with_side(0, xml, kMac);
    with_side.refresh();
    EXPECT_EQ(with_side.Version(), "8.1");
    EXPECT_EQ(with_side.ProductID(), 3);
    // The hash still matches and the size is one too large, so this shows that both must agree.
    write_file(dir.file("X.version_info.json"), R"({"version":"8.1","file_size":)" + std::to_string(size + 1) +
                                                R"(,"hash_bytes":")" + hash + "\"}");
    TExeVersion size_differs(0, xml, kMac);
    size_differs.refresh();
    EXPECT_EQ(size_differs.Version(), "") << "a side file of other contents is ignored";

    // A malformed binary property list reaches the caller.
    const std::string bad = dir.file("B.app");
    fsys::create_directories(bad + "/Contents");
    // One object of no known kind: marker 0x70 at offset 8, offset table at 9.
    auto be64 = [](std::uint64_t v) {
        std::string s;
        // Goes from the highest byte to the lowest, since binary property lists store their
        // numbers big-endian.
        for (int i = 7; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    // Apart from the marker the list is well formed: the offset table is the byte 8, and the
    // 32-byte trailer gives offsets and references of 1 byte, one object, top object 0 and table
    // offset 9. The error must therefore come from the object itself, not from a damaged trailer.
    std::string broken = std::string("bplist00") + '\x70' + '\x08' + std::string(6, '\0') + '\x01' + '\x01' +
                         be64(1) + be64(0) + be64(9);
    write_file(bad + "/Contents/Info.plist", broken);
    TExeVersion malformed(0, bad, kMac);
    // Unlike the XML list, which just leaves the version empty, a damaged binary list ends the
    // refresh with an exception that callers must handle.
    EXPECT_THROW(malformed.refresh(), EBinaryPlistError);
    EXPECT_FALSE(get_bundle_version(dir.file("missing.app"), hash, size, version, pid));
    // The hash held the XML bundle's value before the call, so an empty text shows that failure
    // clears it.
    EXPECT_EQ(hash, "");
}
