#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/utf8_string_stream.h"
#include "support/temp_dir.h"

using namespace orvid::base;
using orvid::test::TempDir;

namespace {
std::string read_all(TUtf8StringStream& s) {
    std::string out(static_cast<size_t>(s.size()), '\0');
    s.set_position(0);
    out.resize(static_cast<size_t>(s.read(out.data(), static_cast<int64_t>(out.size()))));
    return out;
}
size_t entries(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
}  // namespace

TEST(Utf8StringStream, ReadWriteSeek) {
    TUtf8StringStream s;
    s.SetString("\xC3\xA9");
    EXPECT_EQ(s.size(), 2);
    EXPECT_EQ(read_all(s), "\xC3\xA9");

    s.SetString("12345");
    EXPECT_EQ(s.seek(-5, SeekOrigin::Begin), 0);
    EXPECT_EQ(s.seek(10, SeekOrigin::End), 5) << "no position past the end by seeking";
    s.set_position(3);
    char buf[100];
    EXPECT_EQ(s.read(buf, 100), 2);
    EXPECT_EQ(s.position(), 5);
    EXPECT_EQ(s.read(buf, 100), 0);

    TBytes arr(6, 0);
    s.set_position(1);
    EXPECT_EQ(s.read(arr, 2, 3), 3) << "the array form reads at the offset";
    EXPECT_EQ(arr, (TBytes{0, 0, '2', '3', '4', 0}));
    EXPECT_THROW(s.read(arr, 5, 2), EStreamError) << "outside the array";

    s.set_position(2);
    EXPECT_EQ(s.write("xyz", 3), 3);
    EXPECT_EQ(s.Str(), "12xyz");
    s.SetString("new text");
    EXPECT_EQ(s.position(), 5) << "setting a text keeps the position";
    s.AddString("!");
    EXPECT_EQ(s.Str(), "new text!");
    s.Clear();
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.position(), 0);
}

TEST(Utf8StringStream, ShrunkBelowThePosition) {
    TUtf8StringStream s;
    s.SetString("0123456789");
    s.seek(0, SeekOrigin::End);
    s.set_size(4);
    char buf[8] = {};
    EXPECT_EQ(s.read(buf, 8), 0) << "nothing to read is 0, not a negative count";
    EXPECT_EQ(s.position(), 10);
    EXPECT_EQ(s.write("ab", 2), 2);
    EXPECT_EQ(s.size(), 12);
    EXPECT_EQ(s.Str(), std::string("0123\0\0\0\0\0\0ab", 12)) << "the gap is zeroed";
}

TEST(Utf8StringStream, FormTexts) {
    TUtf8StringStream s;
    const TUTF8NameValueList fields{{"a", "1"}, {"b", "x y"}};
    s.SetString(fields, [](std::string_view v) { return url_encode_ansi(v); });
    EXPECT_EQ(s.Str(), "a=1&b=x+y");
    s.SetString(fields);
    EXPECT_EQ(s.Str(), "a=1\nb=x y\n");
    s.SetString(std::vector<std::string>{"one", "", "two"});
    EXPECT_EQ(s.Str(), "one\n\ntwo\n");
}

TEST(Utf8StringStream, SaveAndLoad) {
    TempDir dir;
    const std::string path = dir.file("sub/deeper/out.txt");
    TUtf8StringStream s;
    s.SetString("first");
    ASSERT_TRUE(s.SaveToFile(path)) << "missing folders are created";
    EXPECT_EQ(orvid::test::read_file(path), "first");
    s.SetString("second, longer");
    ASSERT_TRUE(s.SaveToFile(path));
    EXPECT_EQ(orvid::test::read_file(path), "second, longer");
    EXPECT_EQ(entries(dir.path() / "sub/deeper"), 1u) << "no temporary file left";

    TUtf8StringStream r;
    r.SetString("old");
    r.set_position(2);
    EXPECT_FALSE(r.LoadFromFile(dir.file("missing")));
    EXPECT_EQ(r.Str(), "old");
    EXPECT_FALSE(r.LoadFromFile(dir.file("sub"))) << "a folder is not a file";
    EXPECT_EQ(r.Str(), "old");
    std::filesystem::create_symlink(path, dir.file("link"));
    ASSERT_TRUE(r.LoadFromFile(dir.file("link"))) << "links are followed";
    EXPECT_EQ(r.Str(), "second, longer");
    EXPECT_EQ(r.position(), 0);
}

TEST(Utf8StringStream, SaveFailuresKeepTheOldFile) {
    TempDir dir;
    TUtf8StringStream s;
    s.SetString("x");
    std::filesystem::create_directory(dir.file("folder"));
    EXPECT_FALSE(s.SaveToFile(dir.file("folder"))) << "a folder cannot be replaced";
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    orvid::test::write_file(dir.file("blocker"), "b");
    EXPECT_FALSE(s.SaveToFile(dir.file("blocker/inside.txt"))) << "folder cannot be created";
    EXPECT_EQ(entries(dir.path()), 2u);

    // A write that fails (the file size limit) leaves the old content whole
    // and no temporary file behind.
    const std::string path = dir.file("keep.txt");
    orvid::test::write_file(path, "old content");
    s.SetString(std::string(100000, 'n'));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = s.SaveToFile(path);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(orvid::test::read_file(path), "old content");
    EXPECT_EQ(entries(dir.path()), 3u) << "folder, blocker, keep.txt and nothing else";
}

TEST(Utf8StringStream, SaveBareNameWritesInTheCurrentFolder) {
    TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    TUtf8StringStream s;
    s.SetString("here");
    const bool ok = s.SaveToFile("bare.txt");
    std::filesystem::current_path(before);
    ASSERT_TRUE(ok);
    EXPECT_EQ(orvid::test::read_file(dir.file("bare.txt")), "here");
    EXPECT_EQ(entries(dir.path()), 1u);
}
