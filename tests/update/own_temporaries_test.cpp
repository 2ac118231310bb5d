// Every writer that puts a file of the program's folders in place in one
// step writes it first under the program's own temporary name (the form a
// start's sweep removes when a kill left it): the settings, the records and
// caches, the update state, the installer's result, a saved log, an update's
// staging folder, the working folder's write probe. Each is watched by
// inotify, whatever code makes the file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/utf8_string_stream.h"
#include "fs/file_ops.h"
#include "fs/writability.h"
#include "log/binary_log.h"
#include "log/log_module.h"
#include "platform/own_temp.h"
#include "proc/relaunch_helper.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"
#include "update/ini_file.h"
#include "update/pack_support.h"
#include "update/tarball.h"

using namespace orvid;
namespace sfs = std::filesystem;

namespace {

// The names made in folder (files and folders) while act runs.
std::vector<std::string> ot_made_during(const std::string& folder, const std::function<void()>& act) {
    std::vector<std::string> out;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "no inotify watch on " << folder;
        if (fd >= 0) ::close(fd);
        return out;
    }
    act();
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0) out.emplace_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

TEST(OwnTemporaries, EveryWriterOfTheProgramsFilesWritesUnderTheProgramsTemporaryName) {
    test::TempDir dir;
    const std::string f = dir.str();
    test::make_tar(dir.file("pack.tar"), "gnu", R"([{"name": "ffmpeg", "data": "new ffmpeg"}])");
    sfs::create_directories(f + "/engine");
    struct Case {
        const char* what;
        std::string target;  // the name the file takes ("" when it takes none)
        std::function<bool()> write;
    };
    const std::vector<Case> cases = {
        {"the settings", "settings.json",
         [&] {
             std::string error;
             return settings::write_file_atomically(f + "/settings.json", "{}", error);
         }},
        {"a record, a cache, a translation (the file layer's replace)", "meta_a.json",
         [&] { return fs::save_file_bytes(f + "/meta_a.json", base::TBytes{'{', '}'}); }},
        {"the update state", "oupdate_01",
         [&] {
             update::TIniFile ini(f + "/oupdate_01");
             ini.write_string("update", "status", "1");
             return ini.save();
         }},
        {"the installer's result", "relaunch_outcome.json",
         [&] { return proc::write_relaunch_outcome(f + "/relaunch_outcome.json", proc::TRelaunchOutcome{}); }},
        {"a saved log", "orvid.binlog",
         [&] { return log::log_save_to_file(log::root_log_group(), f + "/orvid.binlog", true); }},
        {"a text saved whole", "list.txt",
         [&] {
             base::TUtf8StringStream s;
             s.SetString("text");
             return s.SaveToFile(f + "/list.txt");
         }},
        {"an update's staging folder", "engine",
         [&] {
             auto r = update::new_tarball_reader();
             const std::string tar = test::read_file(dir.file("pack.tar"));
             r->OpenFromStream(new base::TMemoryStream(base::TBytes(tar.begin(), tar.end())), true);
             return update::extract_staged(*r, f + "/engine", {}) == 1;
         }},
        {"the working folder's write probe", "",
         [&] {
             std::string folder = f;
             return fs::test_folder_writable(folder, 0, nullptr, nullptr) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool written = false;
        const auto made = ot_made_during(f, [&] { written = c.write(); });
        EXPECT_TRUE(written);
        int temporaries = 0;
        for (const auto& name : made) {
            if (name == c.target) continue;
            EXPECT_TRUE(platform::is_own_temp_name(name)) << name << " is no temporary of the program's form";
            ++temporaries;
        }
        EXPECT_GE(temporaries, 1) << "the file was written in place";
        for (const auto& name : made)
            if (name != c.target) EXPECT_FALSE(sfs::exists(f + "/" + name)) << name << " stays";
    }
}
