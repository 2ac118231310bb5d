// Conversion tasks on awkward sources, end to end with Debian's ffmpeg: several
// audio tracks of different layouts, rotated video, split recordings, tags
// that look like probe output, garbage, and sources a profile cannot take.
#include "engine/ffmpeg/conversion_task_test.h"

#include <filesystem>

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::run_capture;
using orvid::test::TempDir;
namespace fsys = std::filesystem;
namespace st = orvid::settings;

namespace {

void make(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_capture(a, &out), 0) << out;
}

// One value of the streams a selector picks, one line per stream.
std::string entry(const std::string& file, const std::string& sel, const std::string& what) {
    std::vector<std::string> a = {"ffprobe", "-v", "error"};
    if (!sel.empty()) a.insert(a.end(), {"-select_streams", sel});
    a.insert(a.end(), {"-show_entries", what, "-of", "default=nw=1:nk=1", file});
    std::string out;
    EXPECT_EQ(run_capture(a, &out), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Converts with a profile and answers the working file (empty on failure).
std::string convert_to(Engine& e, const std::shared_ptr<Tffmpeg_conversion_task>& task, st::econvert_profiles p) {
    auto s = task->convert_settings();
    s.profile = p;
    EXPECT_TRUE(task->init_streams(s, true, true));
    EXPECT_TRUE(task->reset_convert() || task->get_state() == task_ready);
    if (!e.convert(task) || task->get_state() != task_converted) {
        ADD_FAILURE() << dump_log(task);
        return {};
    }
    return task->working_file();
}

}  // namespace

TEST(AwkwardMedia, EachAudioTrackKeepsItsChannels) {
    // Opus options without a stream index reach every track, and the last
    // track's "-ac 2" made the 5.1 track stereo.
    Engine e({"libvpx-vp9", "libsvtav1", "libopus"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    const auto source = d.file("tracks.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=128x72:rate=10:d=1", "-f", "lavfi", "-i",
          "anoisesrc=d=1,aformat=channel_layouts=5.1", "-f", "lavfi", "-i", "sine=d=1,aformat=channel_layouts=stereo",
          "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", source});
    auto task = e.probed(Engine::file_source(source, "tracks"));
    ASSERT_TRUE(task);
    for (auto p : {st::econvert_profiles::webm_normal, st::econvert_profiles::hype_av1}) {
        SCOPED_TRACE(st::profile_name(p));
        const auto out = convert_to(e, task, p);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(entry(out, "a", "stream=channels"), "6\n2");
        EXPECT_EQ(entry(out, "a", "stream=codec_name"), "opus\nopus");
        fsys::remove(out);
    }
}
