// The reservation of a finished output's final name in the task's record:
// a drive that can neither rename without replacing nor link (exFAT through
// FUSE, shares; played here by the system-call seam) makes the move reserve
// the name with a file of a random token.
#include "engine/ffmpeg/conversion_task_test.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "platform/file_ops.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::read_file;
using orvid::test::TempDir;
namespace fsys = std::filesystem;

namespace {

// Sets or clears the immutable flag of a file (root may, where the file
// system has it); the system's errno when it cannot.
int set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int flags = 0, err = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

// The file's immutable flag goes with the guard, so that its folder can go.
struct MutableAtTheEnd {
    std::string path;
    ~MutableAtTheEnd() { set_immutable(path, false); }
};

// The drive: no RENAME_NOREPLACE, no hard links; the rename over the
// reservation of g_final fails, and the reservation cannot be removed
// afterwards either (made immutable, which holds for root too). Every other
// rename (the task's records) is the system's.
std::string g_final;
const orvid::platform::RenameCalls kStuckReservation {
    [](int, const char*, int, const char*, unsigned) { return errno = EINVAL, -1; },
    [](const char*, const char*) { return errno = EPERM, -1; },
    [](const char* from, const char* to) {
        if (to != g_final) return orvid::platform::system_rename_calls().rename(from, to);
        set_immutable(to, true);
        return errno = EIO, -1;
    }};

struct SeamGuard {
    SeamGuard() { orvid::platform::set_rename_calls_for_test(&kStuckReservation); }
    ~SeamGuard() { orvid::platform::set_rename_calls_for_test(nullptr); }
};

// What the task's settings file records of a reservation (null when none).
nlohmann::json recorded_reservation(const std::string& settings_file) {
    const auto js = nlohmann::json::parse(read_file(settings_file), nullptr, false);
    if (!js.is_object() || !js.contains("output") || !js["output"].contains("reservation")) return nullptr;
    return js["output"]["reservation"];
}

bool log_starts(const std::shared_ptr<Tffmpeg_conversion_task>& t, const std::string& prefix) {
    std::vector<std::string> all;
    collect_texts(t->log_group(), all);
    for (const auto& s : all)
        if (s.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

// A move that left its reservation behind (neither renamed over nor
// removable): the task's settings file names it with its token and node;
// the next start removes it once it can, as the file of that token, and
// the output takes the name without a question, with the converted content.
TEST(ConversionTaskReservation, AReservationLeftBehindIsInTheRecordAndGoesAtTheNextStart) {
    TempDir work, out, media;
    {
        const std::string probe = out.file("probe");
        orvid::test::write_file(probe, "");
        if (const int err = set_immutable(probe, true); err != 0)
            GTEST_SKIP() << "no immutable files here (" << std::strerror(err) << "): nothing undeletable for root";
        set_immutable(probe, false);
        fsys::remove(probe);
    }
    const std::string source = media.file("clip.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "mpeg4", source});
    g_final = out.file("clip.mp4");
    MutableAtTheEnd guard {g_final};
    std::string working, converted, settings;
    {
        Engine e({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(e.ready);
        auto task = e.probed(Engine::file_source(source, "clip"));
        ASSERT_TRUE(task);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        working = task->working_file();
        converted = read_file(working);
        settings = task->settings_file();
        {
            SeamGuard seam;
            ASSERT_TRUE(task->start_finalize());
            ASSERT_TRUE(e.client->wait([&] { return log_starts(task, "Unable to move the converted file to"); }))
                << dump_log(task);
        }
        EXPECT_EQ(task->get_state(), task_finalizing) << "the question waits";
        struct stat st {};
        ASSERT_EQ(::lstat(g_final.c_str(), &st), 0) << "the reservation stays";
        EXPECT_EQ(st.st_size, int64_t(orvid::platform::kReservationTokenSize));
        const auto r = recorded_reservation(settings);
        ASSERT_TRUE(r.is_object()) << read_file(settings);
        EXPECT_EQ(r.value("path", ""), g_final);
        EXPECT_EQ(r.value("device", uint64_t{0}), uint64_t(st.st_dev));
        EXPECT_EQ(r.value("inode", uint64_t{0}), uint64_t(st.st_ino));
        EXPECT_EQ(r.value("size", uint64_t{0}), uint64_t(st.st_size));
        const std::string token = read_file(g_final);
        EXPECT_EQ(r.value("token", ""), orvid::base::buffer_to_hex(token.data(), int64_t(token.size())))
            << "the record names the token the reservation holds";
        EXPECT_EQ(r.value("mtime_ns", int64_t{0}), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
    // The program ended while the question waited; the file can go now.
    ASSERT_EQ(set_immutable(g_final, false), 0);

    Engine again({"libx264", "ac3"}, work.str(), out.str());
    ASSERT_TRUE(again.ready);
    ASSERT_EQ(again.repo->tasks().size(), 1u);
    auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(again.repo->tasks()[0]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_TRUE(log_has(task, "File that held the final name for the converted file removed: " + g_final))
        << dump_log(task);
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(g_final)));
    EXPECT_TRUE(recorded_reservation(settings).is_null()) << read_file(settings);
    ASSERT_TRUE(again.finalize(task));
    EXPECT_EQ(task->get_state(), task_done) << dump_log(task);
    EXPECT_EQ(task->final_file(), g_final);
    EXPECT_TRUE(read_file(g_final) == converted) << "the converted content";
    EXPECT_FALSE(fsys::exists(out.file("clip(1).mp4")));
    EXPECT_FALSE(fsys::exists(working));
}
