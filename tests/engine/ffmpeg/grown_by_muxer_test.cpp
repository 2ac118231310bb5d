// The working file the run's watch saw while the real ffmpeg wrote it, and
// the file ffmpeg finished: the muxer's trailer rewrote its first bytes (an
// MP4's "mdat" size, a Matroska Segment's size and header), and the file is
// still known for the run's, grown; another file of that container and that
// pattern of sizes put under its name is never taken for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/left_working_file.h"
#include "engine/muxer_rewrites.h"
#include "engine/record_writer.h"
#include "engine/run_working_file.h"
#include "fs/file_identity.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHash = "0123456789abcdef";

// ffmpeg writing 4 s of noisy pictures and a tone into path: at their own
// pace (some MB a second), or at once.
orvid::test::ChildProcess ffmpeg_writes(const std::string& path, bool paced, const std::string& pictures) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    if (paced) argv.push_back("-re");
    for (const char* a : {"-f", "lavfi", "-i"}) argv.push_back(a);
    argv.push_back(pictures + "=size=640x360:rate=25:d=4");
    if (paced) argv.push_back("-re");
    for (const char* a : {"-f", "lavfi", "-i", "sine=d=4", "-vf", "noise=alls=60:allf=t", "-c:v", "mpeg4", "-q:v", "2",
                          "-c:a", "aac"})
        argv.push_back(a);
    argv.push_back(path);
    return orvid::test::start_child(argv);
}

uint64_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = sfs::file_size(path, ec);
    return ec ? 0 : n;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<orvid::fs::TByteRange> rewritten_in(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    auto r = bytes_rewritten_at_end(fd, size_of(path));
    ::close(fd);
    return r;
}

struct Logged {
    std::mutex lock;
    std::string all;
    TLeftFileLog fn() {
        return [this](orvid::log::Tlog_kind, const std::string& t) {
            std::lock_guard g(lock);
            all += t + "\n";
        };
    }
};

}  // namespace

TEST(GrownByItsMuxer, TheFinishedFileIsTheRunsAndAnotherOfItsPatternIsNot) {
    struct Case {
        const char* ext;
        const char* why;
    };
    const Case cases[] = {
        {".mp4", "the mdat box's size, written at the end"},
        {".mkv", "the Segment's size, its SeekHead and the header filled at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir dir;
        const std::string work = dir.file("work"), out = dir.file("out");
        sfs::create_directories(work);
        sfs::create_directories(out);
        const std::string path = out + "/conv_" + kHash + ".a1b2c3d4" + c.ext;
        const std::string record = left_working_record_file(work, path);
        int error = 0;
        auto run_file = TRunWorkingFile::create(path, work, kHash, error);
        ASSERT_TRUE(run_file) << error;

        // The watch looks once ffmpeg has written past the first fingerprint
        // span, while it still writes.
        auto ffmpeg = ffmpeg_writes(path, true, "testsrc");
        ASSERT_TRUE(wait_for([&] { return size_of(path) > 2 * orvid::fs::kFingerprintSpan || !ffmpeg.running(); }));
        ASSERT_TRUE(ffmpeg.running()) << "ffmpeg ended before the watch looked";
        run_file->ffmpeg_said();
        ASSERT_TRUE(wait_for([&] { return sfs::exists(record); }));
        const auto watched = run_file->end_watch();
        ASSERT_TRUE(watched);
        ASSERT_TRUE(record_writer(work)->wait(record, Clock::now() + 60s));
        run_file->close();
        ASSERT_EQ(ffmpeg.wait_exit(300), 0);
        const std::string recorded = orvid::test::read_file(record);
        std::string why;
        const auto left = parse_left_working_record(recorded, why);
        ASSERT_TRUE(left) << why;
        EXPECT_FALSE(left->rewritten.empty()) << "the watch read the container's header";
        EXPECT_GT(size_of(path), left->identity.size);
        EXPECT_TRUE(rewritten_in(path).empty()) << "the finished file's sizes are written";
        EXPECT_FALSE(orvid::fs::is_recorded_or_grown_file_at(left->identity, path))
            << "the trailer rewrote none of the first bytes: the case shows nothing";

        Logged log;
        EXPECT_EQ(settle_left_working_record(work, record, log.fn()), eleft_working_fate::deleted) << log.all;
        EXPECT_FALSE(sfs::exists(path));

        // The same container from the same ffmpeg with other pictures, larger
        // and later than the record, renamed over the name: the user's.
        const std::string users = out + "/users" + c.ext;
        auto other = ffmpeg_writes(users, false, "testsrc2");
        ASSERT_EQ(other.wait_exit(300), 0);
        ASSERT_GT(size_of(users), left->identity.size);
        const auto head_users = rewritten_in(users);
        EXPECT_TRUE(head_users.empty());
        sfs::rename(users, path);
        remember_left_working_file(work, *left);
        ASSERT_TRUE(record_writer(work)->wait(record, Clock::now() + 60s));
        const std::string theirs = orvid::test::read_file(path);
        EXPECT_EQ(settle_left_working_record(work, record, log.fn()), eleft_working_fate::replaced) << log.all;
        EXPECT_EQ(orvid::test::read_file(path), theirs);
    }
}
