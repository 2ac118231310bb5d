// Conversion tasks end to end with the real ffmpeg: probe, conversion in
// every profile with its preview, judgement of runs that went wrong, a kill
// in the middle, the overwrite policies, a restart from the task files, and
// the stream the preview and the thumbnail show.
#include "fs/dir_walk.h"
#include "engine/ffmpeg/conversion_task_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/rtti.h"
#include "ffmpeg/json_members.h"
#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "log/notification_queue.h"
#include "platform/file_lock.h"
#include "platform/sys_error.h"
#include "support/child_process.h"
#include "support/fuse_drive.h"
#include "support/scoped_env.h"
#include "support/test_alone.h"
#include "support/thread_file_calls.h"

extern char** environ;

using namespace orvid::engine;
using namespace orvid::engine::test;
using orvid::test::read_file;
using orvid::test::run_capture;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;
namespace st = orvid::settings;

namespace {

// Working files ("conv_<hash>.*") left in a folder.
std::vector<std::string> leftovers(const std::string& folder, const std::string& hash) {
    std::vector<std::string> out;
    for (auto& e : fsys::directory_iterator(folder)) {
        const auto n = e.path().filename().string();
        if (n.rfind("conv_" + hash, 0) == 0) out.push_back(n);
    }
    return out;
}

// The texts (events, their lines, nested groups) of the task's last
// "Conversion settings" summary.
std::string last_summary(const std::shared_ptr<Tffmpeg_conversion_task>& t) {
    orvid::log::ILogGroupPtr summary;
    for (const auto& e : t->log_group()->child_list())
        if (auto g = std::dynamic_pointer_cast<orvid::log::ILogGroup>(e); g && g->text() == "Conversion settings")
            summary = g;
    std::vector<std::string> all;
    collect_texts(summary, all);
    std::string out;
    for (const auto& s : all) out += s + "\n";
    return out;
}

bool is_png(const orvid::base::TBytes& b) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return b.size() > 8 && std::equal(sig, sig + 8, b.begin());
}

}  // namespace

TEST(ConversionTask, EveryProfileEndToEnd) {
    Engine e({"libx264", "ac3", "libvpx-vp9", "libopus", "libx265", "aac", "libsvtav1", "libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir src_dir;
    write_file(src_dir.file("s.srt"), "1\n00:00:00,000 --> 00:00:02,000\nHello\n\n2\n00:00:02,000 --> 00:00:04,000\nWorld\n");
    const auto source = src_dir.file("clip.mkv");
    // Sound at 96 kHz, which MP3, AC-3 and Opus cannot hold.
    make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:d=4", "-f", "lavfi", "-i", "sine=d=4:sample_rate=96000",
          "-i", src_dir.file("s.srt"), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-ac", "2", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "pcm_s16le", "-c:s", "srt", source});
    const std::string before = read_file(source);
    auto task = e.probed(Engine::file_source(source, "clip"));
    ASSERT_TRUE(task);
    std::vector<Tffmpeg_stream_info> streams;
    ASSERT_TRUE(task->get_ffmpeg_streams_info(streams));
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].codec_type, "video");
    EXPECT_EQ(streams[1].codec_type, "audio");
    EXPECT_EQ(streams[2].codec_type, "subtitle");
    int32_t w = 0, h = 0;
    ASSERT_TRUE(task->get_video_resolution(w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    const double src_dur = std::stod(entry(source, "", "format=duration"));

    using orvid::ffmpeg::eratecontrol_preset;
    struct Case {
        st::econvert_profiles profile;
        const char* format;
        const char* vcodec;  // nullptr: no video
        const char* acodec;
        const char* scodec;  // "": no subtitles
        eratecontrol_preset video_rate;
        const char* summary_subtitle;  // the subtitle output's codec in the summary ("": none)
    };
    const Case cases[] = {
        {st::econvert_profiles::mp4_safe, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "ac3", "mov_text",
         eratecontrol_preset::bitrate, "mov_text"},
        {st::econvert_profiles::webm_normal, "matroska,webm", "vp9", "opus", "webvtt", eratecontrol_preset::quality,
         "ass"},
        {st::econvert_profiles::hevc_normal, "matroska,webm", "hevc", "aac", "subrip", eratecontrol_preset::both,
         "srt"},
        {st::econvert_profiles::hype_av1, "matroska,webm", "av1", "opus", "subrip", eratecontrol_preset::automatic,
         "srt"},
        {st::econvert_profiles::mp3_audio, "mp3", nullptr, "mp3", "", eratecontrol_preset::automatic, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(st::profile_name(c.profile));
        auto s = task->convert_settings();
        s.profile = c.profile;
        ASSERT_TRUE(task->init_streams(s, true, true));
        // The user's rate control of the video, as a row's speed settings set it.
        s = task->convert_settings();
        int32_t bitrate = 0;
        float quality = 0;
        if (c.vcodec) {
            auto& rc = s.out_videos.at(0).rate_control;
            rc.preset = c.video_rate;
            rc.setcurrent_bitrate(rc.getcurrent_bitrate() + 100);
            rc.setcurrent_quality(rc.getcurrent_quality() - 5);
            bitrate = rc.getcurrent_bitrate();
            quality = rc.getcurrent_quality();
            ASSERT_TRUE(task->update_settings(s, true));
        }
        const int progress_before = [&] {
            std::lock_guard g(e.client->m);
            return e.client->progress_calls;
        }();
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_GE(task->progress().percent, 99.0);
        {
            std::lock_guard g(e.client->m);
            EXPECT_GT(e.client->progress_calls, progress_before);
        }
        orvid::base::TBytes png;
        if (c.vcodec) {
            EXPECT_TRUE(task->load_preview_bitmap(png));
            EXPECT_TRUE(is_png(png)) << "the preview delivered images";
        }
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
        const auto fin = task->final_file();
        EXPECT_EQ(fsys::path(fin).filename().string(), "clip" + s.file_extension());
        EXPECT_EQ(entry(fin, "", "format=format_name"), c.format);
        if (c.vcodec) {
            EXPECT_EQ(entry(fin, "v", "stream=codec_name"), c.vcodec);
        }
        EXPECT_EQ(entry(fin, "a", "stream=codec_name"), c.acodec);
        EXPECT_EQ(entry(fin, "a", "stream=channels"), "2");
        EXPECT_EQ(entry(fin, "s", "stream=codec_name"), c.scodec);
        // What the row and the task information show is what the output holds.
        const std::string rate = entry(fin, "a", "stream=sample_rate");
        EXPECT_EQ(std::to_string(task->convert_settings().out_audios.at(0).audio_samplerate), rate);
        TTaskTargetInfo target;
        ASSERT_TRUE(task->get_target_info(target));
        for (const auto& st : target.streams) {
            SCOPED_TRACE(st.detail);
            const std::string codec = st.detail.substr(0, st.detail.find_first_of(", "));
            if (st.codec_type == "audio") {
                EXPECT_EQ(codec, c.acodec);
                EXPECT_NE(st.detail.find(", " + rate + " Hz"), std::string::npos);
            } else if (st.codec_type == "subtitle") {
                EXPECT_EQ(codec, c.scodec);
            }
        }
        EXPECT_NEAR(std::stod(entry(fin, "", "format=duration")), src_dur, 0.2);
        EXPECT_TRUE(leftovers(e.out(), task->hash()).empty());
        EXPECT_TRUE(fsys::exists(task->report_file()));
        EXPECT_TRUE(log_has(task, "Conversion finished with success."));
        EXPECT_TRUE(log_has(task, "Conversion task completed with success"));
        // The support log tells which preset, bitrate and quality were used.
        const std::string summary = last_summary(task);
        auto has = [&](const std::string& line) { return summary.find(line + "\n") != std::string::npos; };
        if (c.vcodec) {
            EXPECT_TRUE(has("encoding hint: normal")) << summary;
            const bool b = c.video_rate == eratecontrol_preset::bitrate || c.video_rate == eratecontrol_preset::both;
            const bool q = c.video_rate == eratecontrol_preset::quality || c.video_rate == eratecontrol_preset::both;
            EXPECT_TRUE(has("rate control: " + orvid::base::enum_to_name(c.video_rate))) << summary;
            char line[64];
            std::snprintf(line, sizeof line, "bitrate: %d kbps", int(bitrate));
            EXPECT_EQ(has(line), b) << line << "\n" << summary;
            std::snprintf(line, sizeof line, "quality: %.2f %%", double(quality));
            EXPECT_EQ(has(line), q) << line << "\n" << summary;
        }
        EXPECT_TRUE(has("rate control: automatic")) << "the audio output's\n" << summary;
        EXPECT_EQ(has(std::string("subtitle codec: ") + c.summary_subtitle), *c.summary_subtitle != 0) << summary;
        fsys::remove(fin);
        ASSERT_TRUE(task->reset_convert());
    }
    EXPECT_EQ(read_file(source), before) << "the source is never written";
}

TEST(ConversionTask, AudioOnlySourceToMp3) {
    Engine e({"libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "anoisesrc=d=2:c=pink", "-ac", "2", "-c:a", "flac", d.file("a.flac")});
    set_setting("convert_profile", st::econvert_profiles::mp3_audio);
    auto task = e.probed(Engine::file_source(d.file("a.flac"), "noise"));
    ASSERT_TRUE(task);
    // The queue is held so that the second start meets the task still queued.
    e.repo->convert_queue()->Setblocked(true);
    ASSERT_TRUE(task->start_convert());
    EXPECT_TRUE(task->start_convert()) << "queued already: true, nothing more queued";
    EXPECT_EQ(task->get_state(), task_convert_queued);
    EXPECT_EQ(e.repo->convert_queue()->queued_total(), 1);
    e.repo->convert_queue()->Setblocked(false);
    ASSERT_TRUE(e.client->wait([&] {
        const auto s = task->get_state();
        return s == task_converted || s == task_convert_failed;
    }));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_GE(task->progress().percent, 99.0) << "time= carries the progress of an output without video";
    ASSERT_TRUE(e.finalize(task));
    const auto fin = task->final_file();
    EXPECT_EQ(entry(fin, "a", "stream=codec_name"), "mp3");
    EXPECT_EQ(entry(fin, "a", "stream=channels"), "2");
}

// ffmpeg writes its report itself and says nothing when a write fails: a
// report cut off (here: every write of ffmpeg's fails with "No space left
// on device", as on a full working folder) is told once in the task's log;
// a whole report is not.
TEST(ConversionTask, CutOffReportIsToldOnce) {
    Engine e({"libmp3lame"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    set_setting("convert_profile", st::econvert_profiles::mp3_audio);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "the report's writes fail" : "a whole report");
        const std::string source = d.file(full ? "full.flac" : "whole.flac");
        make({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "flac", source});
        auto task = e.probed(Engine::file_source(source, full ? "full" : "whole"));
        ASSERT_TRUE(task);
        if (full) std::filesystem::create_symlink("/dev/full", task->report_file());
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        size_t told = 0;
        for (const auto& e : task->log_group()->child_list())
            if (e->text().find("The conversion report \"" + task->report_file() + "\" is incomplete") !=
                std::string::npos) {
                ++told;
                EXPECT_EQ(e->text(), "The conversion report \"" + task->report_file() +
                                         "\" is incomplete: No space left on device");
            }
        EXPECT_EQ(told, full ? 1u : 0u) << dump_log(task);
        if (!full) {
            const std::string report = read_file(task->report_file());
            EXPECT_EQ(report.find("[Orvid]"), std::string::npos) << "a whole report is left as ffmpeg wrote it";
        }
        e.repo->delete_task(task, true);
    }
}

namespace {

// Puts a stand-in ffmpeg in place of the engine's for the conversions.
void use_fake_ffmpeg(const TempDir& d, const std::string& body) {
    write_script(d.file("ffmpeg"),
                 "for a in \"$@\"; do [ \"$a\" = \"-version\" ] && exec /usr/bin/ffmpeg -version; done\n" + body);
    std::filesystem::create_symlink("/usr/bin/ffprobe", d.file("ffprobe"));
    ASSERT_TRUE(set_engine_path(d.str(), true));
}

}  // namespace

TEST(ConversionTask, JudgementOfRunsThatWentWrong) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v", "libx264",
          "-preset", "ultrafast", "-c:a", "pcm_s16le", d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    const std::string work = task->working_file();
    const std::string p64 =
        "echo '[info] frame=   64 fps=0.0 q=28.0 size=       1kB time=00:00:06.40 bitrate=   1.2kbits/s speed=12.8x' >&2\n";
    struct Case {
        std::string body;
        std::string last;
        const char* why;
    };
    const Case cases[] = {
        {"exit 0\n", "Conversion stopped without apparent reason, and output file (" + work + ") is not accessible",
         "exit 0 with an empty output"},
        {"echo data > '" + work +
             "'\necho '[info] frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.04 bitrate=N/A speed=N/A' >&2\n",
         "Conversion hasn't started after no obvious error", "progress under 1%"},
        {"echo data > '" + work + "'\n" + p64 + "exit 1\n", "Conversion stopped at 64.00% (exit code 1)",
         "exit non-zero at 64%"},
        // After a run that reached 64%: a new run starts from no progress.
        {"echo data > '" + work + "'\necho '[fatal] Invalid argument' >&2\nexit 1\n",
         "Conversion stopped at 0.00%. Last fatal error: Invalid argument", "a fatal line"},
    };
    TempDir fake;
    use_fake_ffmpeg(fake, "case \"$*\" in *-loglevel*) ;; *) exit 0;; esac\n. \"$0.case\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(fake.file("ffmpeg.case"), c.body);
        fsys::remove(work);
        ASSERT_TRUE(e.convert(task));
        EXPECT_EQ(task->get_state(), task_convert_failed);
        EXPECT_EQ(task->stop_reason(), stop_reason_unrecoverable_error);
        EXPECT_EQ(task->error(), c.last) << dump_log(task);
        EXPECT_FALSE(fsys::exists(task->final_file()));
        EXPECT_TRUE(leftovers(e.out(), task->hash()).empty()) << "what a failed run wrote is deleted";
        ASSERT_TRUE(task->reset_convert());
    }

    // Nobody listening: the lines are read and the run judged all the same.
    e.repo->register_client(nullptr);
    write_file(fake.file("ffmpeg.case"),
               "echo data > '" + work +
                   "'\necho '[info] frame=  100 fps=0.0 q=28.0 size=       1kB time=00:00:10.00 bitrate=   1.2kbits/s speed=20x' >&2\n");
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_converted || task->get_state() == task_convert_failed; }));
    EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_DOUBLE_EQ(task->progress().percent, 100.0);
    EXPECT_TRUE(log_has(task, "Conversion finished with success."));
    e.repo->register_client(e.client);
    ASSERT_TRUE(task->reset_convert());

    // A user's stop.
    write_file(fake.file("ffmpeg.case"), "echo data > '" + work + "'\n" + p64 + "exec sleep 60\n");
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_converting && task->progress().percent > 60; }));
    task->stop_convert();
    EXPECT_TRUE(task->stop_convert_result());
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_convert_failed; }));
    EXPECT_EQ(task->stop_reason(), stop_reason_user_request);
    EXPECT_EQ(task->error(), "Conversion stopped per user request");
    EXPECT_TRUE(leftovers(e.out(), task->hash()).empty()) << "a stopped run leaves nothing in the output folder";
    ASSERT_TRUE(task->reset_convert());

    // No working encoder in the list: the task's own authorisation refuses.
    set_setting("encoders_h264", std::vector<st::TSettingIdNumber>{{"h264_nvenc", 0, true}, {"libx264", 0, false}});
    ASSERT_TRUE(e.convert(task));
    EXPECT_EQ(task->get_state(), task_convert_failed);
    EXPECT_EQ(task->wait_message(), "No codec available for video format h264");
    EXPECT_TRUE(log_has(task, "Conversion stopped due to unmet condition")) << dump_log(task);
    EXPECT_TRUE(log_has(task, "No codec available for video format h264")) << dump_log(task);
    set_setting("encoders_h264", st::default_orvid_settings().encoders_h264);
}

TEST(ConversionTask, BusyEncoderWaitsOrTriesTheNext) {
    Engine e({"libx264", "libx264rgb", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    orvid::ffmpeg::IffmpegEncoderPtr x264;
    ASSERT_TRUE(orvid::ffmpeg::get_encoder_dictionary()->find_encoder("libx264", x264));
    ASSERT_TRUE(x264->is_working());
    set_setting("encoders_h264", std::vector<st::TSettingIdNumber>{{"libx264", 1, true}, {"libx264rgb", 0, true}});
    x264->inc_instance();  // another conversion uses it
    struct Case {
        st::ebusy_policy policy;
        int choice;
        const char* encoder;
    };
    const Case cases[] = {{st::ebusy_policy::wait, 2, "libx264"}, {st::ebusy_policy::try_next, 3, "libx264rgb"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoder);
        set_setting("convert_busy_policy", c.policy);
        orvid::ffmpeg::IffmpegEncoderPtr chosen;
        EXPECT_EQ(Tffmpeg_conversion_task::choose_codec("h264", chosen), c.choice);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->codec_name(), c.encoder);
    }
    set_setting("convert_busy_policy", st::ebusy_policy::wait);
    EXPECT_EQ(task->authorization_state(), 0);
    EXPECT_EQ(task->wait_message(), "Waiting for video codec " + x264->long_name() + " to be available");
    // Queued behind the busy encoder, then stopped: the condition kept it.
    ASSERT_TRUE(task->start_convert());
    std::shared_ptr<orvid::proc::IRunJobAuthorization> auth;
    ASSERT_TRUE(e.client->wait([&] { return task->waiting_authorization(auth) && auth.get() == task.get(); }));
    task->stop_convert();
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_convert_failed; }));
    EXPECT_EQ(task->error(), "Conversion stopped due to unmet condition") << dump_log(task);
    ASSERT_TRUE(task->reset_convert());
    set_setting("convert_busy_policy", st::ebusy_policy::try_next);
    EXPECT_EQ(task->authorization_state(), 2);
    x264->dec_instance();
    set_setting("encoders_h264", st::default_orvid_settings().encoders_h264);
}

TEST(ConversionTask, KilledFfmpegFailsAndTouchesNothing) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    const auto source = d.file("clip.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:d=30", "-c:v", "mpeg4", "-q:v", "5", source});
    const std::string before = read_file(source);
    auto task = e.probed(Engine::file_source(source, "clip"));
    ASSERT_TRUE(task);
    // ffmpeg under the engine's name; exec keeps the process id it writes.
    TempDir fake;
    const auto pidfile = fake.file("pid");
    use_fake_ffmpeg(fake, "echo $$ > '" + pidfile + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    // The settings file says whether a run is going: a restart deletes what
    // a run leaves only when it knows of that run.
    auto recorded = [&] {
        const auto js = nlohmann::json::parse(read_file(task->settings_file()), nullptr, false);
        return js.is_object() && js.contains("output") ? js["output"].value("fate", std::string()) : std::string();
    };
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->progress().percent > 1; }));
    EXPECT_EQ(recorded(), "converting");
    ASSERT_EQ(::kill(std::stoi(read_file(pidfile)), SIGKILL), 0);
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_convert_failed; }));
    EXPECT_EQ(recorded(), "") << "the failed run's claim goes with it";
    EXPECT_LT(task->progress().percent, 100.0);
    EXPECT_NE(task->error().find("ffmpeg was ended by signal 9"), std::string::npos) << task->error();
    EXPECT_EQ(read_file(source), before) << "the source is never touched";
    EXPECT_FALSE(fsys::exists(task->final_file()));
    EXPECT_TRUE(leftovers(e.out(), task->hash()).empty()) << "the unplayable working file is deleted";
    EXPECT_FALSE(task->start_finalize()) << "a failed run is never finalised";
}

namespace {

// A probed task of a one-second clip "clip.mkv" in d, whose conversions a
// stand-in for ffmpeg (in fake) does at once: write_output, a shell line,
// writes the output "$out", and one progress line reports the whole length.
std::shared_ptr<Tffmpeg_conversion_task> quickly_converted(Engine& e, const TempDir& d, const TempDir& fake,
                                                           const std::string& write_output) {
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    use_fake_ffmpeg(fake,
                    "for a in \"$@\"; do case \"$a\" in *conv_*) out=$a;; esac; done\n" + write_output + "\n" +
                        "echo '[info] frame=   10 fps=0.0 q=28.0 size=       1kB time=00:00:01.00 bitrate=   "
                        "1.2kbits/s speed=10x' >&2\n");
    return e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
}

}  // namespace

TEST(ConversionTask, OverwritePolicies) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, fake;
    auto task = quickly_converted(e, d, fake, "echo \"output of $$\" > \"$out\"");
    ASSERT_TRUE(task);
    const std::string target = e.out() + "/clip.mp4";
    auto name_back = [&] {
        auto s = task->convert_settings();
        s.final_name = "clip";
        task->update_settings(s, false);
    };
    auto run = [&](st::eoverwrite_mode mode) {
        set_setting("output_overwrite", mode);
        EXPECT_TRUE(task->reset_convert());
        EXPECT_TRUE(e.convert(task));
        EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
        return read_file(task->working_file());
    };
    write_file(target, "someone else's");

    // always: replaced in one step.
    auto written = run(st::eoverwrite_mode::always);
    ASSERT_TRUE(e.finalize(task));
    EXPECT_EQ(task->get_state(), task_done);
    EXPECT_EQ(read_file(target), written);
    EXPECT_TRUE(log_has(task, "target file already exist: it has been automatically deleted"));

    // rename: clip(1), then clip(2); the task names the file it wrote.
    for (const char* name : {"clip(1).mp4", "clip(2).mp4"}) {
        SCOPED_TRACE(name);
        name_back();
        written = run(st::eoverwrite_mode::rename);
        ASSERT_TRUE(e.finalize(task));
        EXPECT_EQ(task->get_state(), task_done);
        EXPECT_EQ(task->final_file(), e.out() + "/" + name);
        EXPECT_EQ(read_file(e.out() + "/" + name), written);
        EXPECT_NE(read_file(target), written);
    }

    // ask: the question is raised and the task waits for the answer.
    name_back();
    const auto queued = orvid::log::notification_service()->queued_count();
    const std::string kept = read_file(target);
    written = run(st::eoverwrite_mode::ask);
    ASSERT_TRUE(task->start_finalize());
    ASSERT_TRUE(e.client->wait([&] { return orvid::log::notification_service()->queued_count() > queued; }));
    EXPECT_EQ(task->get_state(), task_finalizing);
    EXPECT_EQ(read_file(target), kept);
    // The answer: the task moves its output there on its own thread.
    const std::string chosen = e.out() + "/other/clip kept.mp4";
    fsys::create_directories(e.out() + "/other");
    task->move_output_to(chosen, {});
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_done; })) << dump_log(task);
    EXPECT_EQ(read_file(chosen), written);
    EXPECT_EQ(task->final_file(), chosen);
    EXPECT_EQ(task->final_name(), "clip kept");
    task->resolve_finalize_conflict(false, chosen);
    EXPECT_EQ(task->get_state(), task_done) << "an answer outside task_finalizing changes nothing";
    EXPECT_TRUE(task->convert_settings().final_folder_user) << "the user chose the task's folder";

    // Renaming a finished task moves its file, never over another one.
    write_file(e.out() + "/other/taken.mp4", "taken");
    EXPECT_FALSE(task->Setfinal_name("taken"));
    EXPECT_EQ(read_file(e.out() + "/other/taken.mp4"), "taken");
    EXPECT_TRUE(fsys::exists(chosen));
    EXPECT_EQ(task->final_name(), "clip kept");
    EXPECT_TRUE(task->Setfinal_name("renamed"));
    EXPECT_EQ(read_file(e.out() + "/other/renamed.mp4"), written);
    EXPECT_FALSE(fsys::exists(chosen));
    // Nor to a name of dots alone: "." would make it the hidden "..mp4".
    for (const char* dots : {".", "..", " . "}) {
        SCOPED_TRACE(dots);
        EXPECT_FALSE(task->Setfinal_name(dots));
        EXPECT_EQ(task->final_name(), "renamed");
        EXPECT_EQ(read_file(e.out() + "/other/renamed.mp4"), written);
    }
    EXPECT_FALSE(fsys::exists(e.out() + "/other/..mp4"));

    // Converted again: the folder the user chose stays the task's, whatever
    // the setting says.
    written = run(st::eoverwrite_mode::always);
    EXPECT_EQ(fsys::path(task->working_file()).parent_path(), fsys::path(e.out() + "/other"));
}

namespace {

// A copy held at its first step until the test lets it go on.
std::atomic<int> g_copy_steps{0};
std::atomic<bool> g_hold_copy{false};
void count_and_hold_copy_step(int64_t, int64_t) {
    if (g_copy_steps++ > 0) return;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (g_hold_copy && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

// What the task's settings file records of its output.
TTaskOutput recorded_output(const std::shared_ptr<Tffmpeg_conversion_task>& task) {
    TTaskOutput out;
    out.LoadFromJson(orvid::ffmpeg::TJson::parse(read_file(task->settings_file()), nullptr, false));
    return out;
}

}  // namespace

// The answer to the target-file question: the task moves its output on its
// own thread. A name taken since the question is never replaced (the
// question comes again); the working file chosen under another spelling
// stays as it is; a chosen name with a dot keeps it and takes the output's
// extension; across file systems the output is copied with its progress, and
// the program's end stops the copy and keeps the output under its working
// name.
TEST(ConversionTask, TheAnswerMovesTheOutputOnTheTasksThread) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    // An output of 20 MiB: three steps of a copy.
    TempDir d, fake;
    auto task = quickly_converted(e, d, fake, "head -c 20971520 /dev/urandom > \"$out\"");
    ASSERT_TRUE(task);
    write_file(e.out() + "/clip.mp4", "someone else's");
    const auto questions = [] { return orvid::log::notification_service()->queued_count(); };
    // Converted, finalised, and asked about the existing target.
    auto asked = [&] {
        const auto before = questions();
        EXPECT_TRUE(task->reset_convert());
        EXPECT_TRUE(e.convert(task));
        EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_TRUE(task->start_finalize());
        EXPECT_TRUE(e.client->wait([&] { return questions() > before; }));
        EXPECT_FALSE(task->progress().have_percent) << "the conversion's is over, and no copy runs";
        return read_file(task->working_file());
    };

    std::string written = asked();
    const std::string working = task->working_file();
    write_file(e.out() + "/clip(1).mp4", "taken since the question");
    auto before = questions();
    task->move_output_to(e.out() + "/clip(1).mp4", {});
    ASSERT_TRUE(e.client->wait([&] { return questions() > before; })) << "asked again";
    EXPECT_EQ(task->get_state(), task_finalizing);
    EXPECT_EQ(read_file(e.out() + "/clip(1).mp4"), "taken since the question");
    EXPECT_EQ(read_file(working), written);
    EXPECT_EQ(recorded_output(task).fate, eoutput_fate::awaiting_answer);

    // "Overwrite" of the file the question found, once another program has
    // saved another in its place: that one stays, and the question comes
    // again. A name confirmed in the save dialog: the file there as the task
    // takes the answer is the one replaced.
    const std::string taken = e.out() + "/clip(1).mp4";
    const auto found = orvid::fs::file_identity(taken);
    ASSERT_TRUE(found);
    write_file(taken + ".new", "saved since the question");
    fsys::rename(taken + ".new", taken);
    before = questions();
    task->move_output_to(taken, {TReplaceConsent::ekind::found, *found});
    ASSERT_TRUE(e.client->wait([&] { return questions() > before; })) << "asked again";
    EXPECT_EQ(read_file(taken), "saved since the question");
    EXPECT_EQ(read_file(working), written);
    task->move_output_to(taken, {TReplaceConsent::ekind::at_answer, {}});
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_done; })) << dump_log(task);
    EXPECT_EQ(read_file(taken), written);
    EXPECT_FALSE(fsys::exists(working));
    written = asked();

    // The working file itself, another spelling: it stays where it is.
    const std::string itself = e.out() + "/./" + fsys::path(working).filename().string();
    task->move_output_to(itself, {TReplaceConsent::ekind::at_answer, {}});
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_done; })) << dump_log(task);
    EXPECT_EQ(read_file(working), written);
    EXPECT_TRUE(task_output_is_at(recorded_output(task), task->final_file()));

    // A name with a dot, in a folder on another file system (the rename
    // fails as across file systems): a copy, whose steps the task reports.
    auto s = task->convert_settings();
    s.final_folder = e.out() + "/";
    s.final_name = "clip";
    ASSERT_TRUE(task->update_settings(s, true));
    written = asked();
    fsys::create_directories(e.out() + "/other");
    const std::string chosen = chosen_final_file(task->convert_settings(), e.out() + "/other/trip.2024");
    ASSERT_EQ(chosen, e.out() + "/other/trip.2024.mp4");
    const int progress_before = [&] {
        std::lock_guard g(e.client->m);
        return e.client->progress_calls;
    }();
    g_copy_steps = 0;
    orvid::fs::set_copy_step_hook(count_and_hold_copy_step);
    orvid::fs::set_move_rename_fault(EXDEV);
    task->move_output_to(chosen, {});
    const bool done = e.client->wait([&] { return task->get_state() == task_done; });
    orvid::fs::set_move_rename_fault(0);
    ASSERT_TRUE(done) << dump_log(task);
    EXPECT_GE(g_copy_steps, 3) << "steps of 8 MiB at most";
    {
        std::lock_guard g(e.client->m);
        EXPECT_GE(e.client->progress_calls - progress_before, 3) << "each step of the copy";
    }
    EXPECT_FALSE(task->progress().have_percent) << "no copy runs any more";
    EXPECT_EQ(read_file(chosen), written);
    EXPECT_FALSE(fsys::exists(task->working_file()));
    EXPECT_EQ(task->final_name(), "trip.2024");
    EXPECT_EQ(task->final_file(), chosen);
    EXPECT_EQ(restored_task_state(recorded_output(task), erun_left::nothing, {}, task->final_file(), task->working_file())
                  .state,
              erestored_as::done)
        << "a restart finds the task done";

    // The program ends during such a copy: it stops, and the output waits
    // under its working name for the question at the next start.
    s = task->convert_settings();
    s.final_folder = e.out() + "/";
    s.final_name = "clip";
    ASSERT_TRUE(task->update_settings(s, true));
    written = asked();
    g_copy_steps = 0;
    g_hold_copy = true;
    orvid::fs::set_move_rename_fault(EXDEV);
    task->move_output_to(e.out() + "/other/late.mp4", {});
    ASSERT_TRUE(e.client->wait([&] { return g_copy_steps > 0; }));
    std::thread ending([&] { e.repo->shutdown(); });
    EXPECT_TRUE(e.client->wait(
        [&] { return log_has(task, "The program ends: the converted file stays under its working name"); }));
    g_hold_copy = false;
    ending.join();
    orvid::fs::set_move_rename_fault(0);
    orvid::fs::set_copy_step_hook(nullptr);
    EXPECT_EQ(g_copy_steps, 2) << "stopped at its next step";
    EXPECT_TRUE(log_has(task, "Unable to move the converted file to \"" + e.out() +
                                  "/other/late.mp4\": Stopped: the program is ending or the work was cancelled"))
        << "the reason in words, not a number\n" << dump_log(task);
    EXPECT_FALSE(fsys::exists(e.out() + "/other/late.mp4"));
    EXPECT_EQ(std::vector<std::string>{"trip.2024.mp4"}, [&] {
        std::vector<std::string> names;
        for (auto& f : fsys::directory_iterator(e.out() + "/other")) names.push_back(f.path().filename().string());
        return names;
    }()) << "no part of the copy is left";
    EXPECT_EQ(read_file(task->working_file()), written);
    EXPECT_EQ(recorded_output(task).fate, eoutput_fate::awaiting_answer);
}

namespace {
// Another program saves a file under the name a copy is about to take,
// while the copy's first step runs.
std::string g_name_to_take;
std::atomic<bool> g_name_taken{false};
void take_name_during_copy(int64_t, int64_t) {
    if (g_name_taken.exchange(true)) return;
    write_file(g_name_to_take, "saved during the copy");
}
}  // namespace

// "Save as new name" takes the name that is free when the task moves its
// output, not the one the question offered: two rows whose outputs both
// wanted "clip.mp4" and whose questions both offered "clip(1).mp4", answered
// at once, end as "clip(1).mp4" and "clip(2).mp4" with no further question
// and nothing replaced; across file systems, a file that takes the name
// during the copy stays and the copy goes on to the next name.
TEST(ConversionTask, SaveAsNewNameTakesTheNameThatIsFreeWhenTheOutputMoves) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d1, d2;
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;
    for (const TempDir* d : {&d1, &d2}) {
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
              "mpeg4", "-c:a", "pcm_s16le", d->file("clip.avi")});
        tasks.push_back(e.probed(Engine::file_source(d->file("clip.avi"), "clip")));
        ASSERT_TRUE(tasks.back());
        ASSERT_EQ(tasks.back()->final_file(), e.out() + "/clip.mp4");
    }
    write_file(e.out() + "/clip.mp4", "someone else's");
    const auto questions = [] { return orvid::log::notification_service()->queued_count(); };
    // Both converted, and both questions waiting before either is answered.
    std::map<std::string, std::string> output_of;  // working file -> its bytes
    const auto before = questions();
    for (const auto& t : tasks) {
        ASSERT_TRUE(e.convert(t));
        ASSERT_EQ(t->get_state(), task_converted) << dump_log(t);
        output_of[t->working_file()] = read_file(t->working_file());
        ASSERT_TRUE(t->start_finalize());
    }
    ASSERT_TRUE(e.client->wait([&] { return questions() >= before + 2; }));
    const auto asked = questions();
    const std::string offered = e.out() + "/clip(1).mp4";
    for (const auto& t : tasks) {
        EXPECT_EQ(target_facts(t->working_file(), t->final_file()).free_name, offered);
        ASSERT_EQ(t->get_state(), task_finalizing);
    }
    const std::vector<std::string> working{tasks[0]->working_file(), tasks[1]->working_file()};
    for (const auto& t : tasks) t->move_output_to(offered, {TReplaceConsent::ekind::next_free, {}});
    ASSERT_TRUE(e.client->wait([&] {
        return tasks[0]->get_state() != task_finalizing && tasks[1]->get_state() != task_finalizing;
    }));
    std::set<std::string> finals;
    for (size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tasks[i]->get_state(), task_done) << dump_log(tasks[i]);
        finals.insert(tasks[i]->final_file());
        EXPECT_EQ(read_file(tasks[i]->final_file()), output_of[working[i]]) << "each row's own output";
        EXPECT_FALSE(fsys::exists(working[i]));
        EXPECT_TRUE(task_output_is_at(recorded_output(tasks[i]), tasks[i]->final_file()))
            << "the record names the file the row took";
    }
    EXPECT_EQ(finals, (std::set<std::string>{offered, e.out() + "/clip(2).mp4"}));
    EXPECT_EQ(read_file(e.out() + "/clip.mp4"), "someone else's");
    EXPECT_EQ(questions(), asked) << "no further question";

    // Across file systems: the name offered is free when the copy starts,
    // and another program takes it before the copy is whole.
    auto t = tasks[0];
    auto s = t->convert_settings();
    s.final_name = "clip";
    ASSERT_TRUE(t->update_settings(s, true));
    ASSERT_TRUE(t->reset_convert());
    ASSERT_TRUE(e.convert(t));
    ASSERT_EQ(t->get_state(), task_converted) << dump_log(t);
    const std::string written = read_file(t->working_file());
    const auto before_third = questions();
    ASSERT_TRUE(t->start_finalize());
    ASSERT_TRUE(e.client->wait([&] { return questions() > before_third; }));
    const std::string third = e.out() + "/clip(3).mp4";
    ASSERT_EQ(target_facts(t->working_file(), t->final_file()).free_name, third);
    g_name_to_take = third;
    g_name_taken = false;
    struct HooksOff {
        ~HooksOff() {
            orvid::fs::set_copy_step_hook(nullptr);
            orvid::fs::set_move_rename_fault(0);
        }
    } hooks_off;
    orvid::fs::set_copy_step_hook(take_name_during_copy);
    orvid::fs::set_move_rename_fault(EXDEV);
    const auto asked_third = questions();
    t->move_output_to(third, {TReplaceConsent::ekind::next_free, {}});
    ASSERT_TRUE(e.client->wait([&] { return t->get_state() != task_finalizing; }));
    EXPECT_EQ(t->get_state(), task_done) << dump_log(t);
    EXPECT_TRUE(g_name_taken);
    EXPECT_EQ(read_file(third), "saved during the copy");
    EXPECT_EQ(t->final_file(), e.out() + "/clip(4).mp4");
    EXPECT_EQ(read_file(e.out() + "/clip(4).mp4"), written);
    EXPECT_EQ(questions(), asked_third) << "no further question";
    std::vector<std::string> names;
    for (auto& f : fsys::directory_iterator(e.out())) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip(1).mp4", "clip(2).mp4", "clip(3).mp4", "clip(4).mp4", "clip.mp4"}))
        << "no part of a copy and no working file is left";
}

namespace {
// The deletion of one file, held until the test lets it go on; the thread
// that deletes it is noted.
std::string g_held_path;
std::atomic<bool> g_delete_held{false}, g_delete_release{false};
std::thread::id g_deleting_thread;
void hold_deletion(const std::string& path) {
    if (path != g_held_path || g_delete_held) return;
    g_deleting_thread = std::this_thread::get_id();
    g_delete_held = true;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!g_delete_release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

// The first deletion of path is held (hold_deletion) until the test lets it
// go on or the object goes.
struct HeldDeletion {
    explicit HeldDeletion(const std::string& path) {
        g_held_path = path;
        g_delete_held = false;
        g_delete_release = false;
        orvid::fs::set_delete_hook(hold_deletion);
    }
    ~HeldDeletion() {
        g_delete_release = true;
        orvid::fs::set_delete_hook(nullptr);
    }
};

// Files named after a task anywhere in a folder (meta_, setting_, conv_,
// thumb_ ...).
std::vector<std::string> files_of(const std::string& folder, const std::string& hash) {
    std::vector<std::string> out;
    for (auto& e : fsys::directory_iterator(folder)) {
        const auto n = e.path().filename().string();
        if (n.find(hash) != std::string::npos) out.push_back(n);
    }
    return out;
}
}  // namespace

// A task removed with its cache leaves none of its files behind: not its
// cache, not ffmpeg's report, not its cached thumbnail, not the output a
// declined finalisation left under its working name. Another's file stays.
// The output given up and what a run left in the output folder are deleted
// on threads of the task's, never on the caller's (a window's).
TEST(ConversionTask, RemovedTaskLeavesNoneOfItsFiles) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, thumbs;
    // ffmpeg's thumbnail filter picks from a hundred frames.
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=50:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "mpeg4",
          "-c:a", "pcm_s16le", d.file("clip.avi")});
    auto task = e.probed(Engine::file_source(d.file("clip.avi"), "clip"));
    ASSERT_TRUE(task);
    const std::string hash = task->hash();
    Tthumb_options opt;
    opt.cache_path = thumbs.str();
    opt.start_sec = 0.5;
    ASSERT_TRUE(task->start_thumber(opt));
    ASSERT_TRUE(e.client->wait([&] { return !files_of(thumbs.str(), hash).empty(); })) << "the thumbnail is cached";

    write_file(e.out() + "/clip.mp4", "someone else's");
    set_setting("output_overwrite", st::eoverwrite_mode::ask);
    ASSERT_TRUE(e.convert(task));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    ASSERT_TRUE(fsys::exists(task->report_file())) << "ffmpeg wrote its report";
    const auto queued = orvid::log::notification_service()->queued_count();
    ASSERT_TRUE(task->start_finalize());
    ASSERT_TRUE(e.client->wait([&] { return orvid::log::notification_service()->queued_count() > queued; }));
    // Given up: the output leaves the user's folder at once, on the task's
    // thread (the caller, a window's thread, returns while the deletion is
    // held), and then the task says the user stopped it.
    const std::string working = task->working_file();
    HeldDeletion held(working);
    task->resolve_finalize_conflict(false, e.out() + "/clip.mp4");
    ASSERT_TRUE(e.client->wait([] { return g_delete_held.load(); })) << dump_log(task);
    EXPECT_NE(g_deleting_thread, std::this_thread::get_id());
    EXPECT_EQ(task->get_state(), task_finalizing) << "no new run while the output is being deleted";
    EXPECT_TRUE(fsys::exists(working));
    const auto given_up_size = static_cast<int64_t>(fsys::file_size(working));
    task->move_output_to(e.out() + "/clip(1).mp4", {});
    task->resolve_finalize_conflict(false, e.out() + "/clip.mp4");
    g_delete_release = true;
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_finalize_failed; })) << dump_log(task);
    orvid::fs::set_delete_hook(nullptr);
    EXPECT_EQ(task->stop_reason(), stop_reason_user_request);
    EXPECT_EQ(recorded_output(task).fate, eoutput_fate::given_up);
    EXPECT_EQ(recorded_output(task).path, working);
    EXPECT_EQ(recorded_output(task).size, given_up_size) << "the record describes the output it gave up";
    EXPECT_TRUE(log_has(task, "Working file deleted: " + working)) << dump_log(task);
    EXPECT_FALSE(fsys::exists(e.out() + "/clip(1).mp4")) << "an answer given while another's work runs is none";
    EXPECT_EQ(leftovers(e.out(), hash), std::vector<std::string>{}) << "no output waits under its working name";
    ASSERT_FALSE(files_of(e.work(), hash).empty());
    // What an interrupted run would leave there goes with the task, deleted
    // off the thread that removes it.
    write_file(working, "half an output");
    ASSERT_TRUE(remember_as_runs(e.work(), working, hash));
    g_delete_held = false;
    g_delete_release = true;
    orvid::fs::set_delete_hook(hold_deletion);

    e.repo->delete_task(task, true);
    ASSERT_TRUE(e.client->wait([&] { return !fsys::exists(working); }));
    orvid::fs::set_delete_hook(nullptr);
    EXPECT_EQ(files_of(e.work(), hash), std::vector<std::string>{}) << "cache and report";
    EXPECT_EQ(files_of(thumbs.str(), hash), std::vector<std::string>{}) << "cached thumbnail";
    EXPECT_TRUE(g_delete_held);
    EXPECT_NE(g_deleting_thread, std::this_thread::get_id());
    std::vector<std::string> out;
    for (auto& f : fsys::directory_iterator(e.out())) out.push_back(f.path().filename().string());
    EXPECT_EQ(out, std::vector<std::string>{"clip.mp4"}) << "only the file that was there before";
    EXPECT_EQ(read_file(e.out() + "/clip.mp4"), "someone else's");
}

// ■ then ▶: the new run's ffmpeg makes a new file under the stopped run's
// working name, so the new run starts only once that run's deletion has
// ended; one held (its drive slow to answer) holds the new run's start,
// which then converts whole, its file never taken for the old one.
TEST(ConversionTask, ANewRunWaitsForTheStoppedRunsDeletion) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:d=20", "-c:v", "mpeg4", "-q:v", "2", d.file("clip.avi")});
    auto task = e.probed(Engine::file_source(d.file("clip.avi"), "clip"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_converting && task->progress().percent > 0; }))
        << dump_log(task);
    const std::string working = task->working_file();
    HeldDeletion held(working);
    task->stop_convert();  // ■
    ASSERT_TRUE(e.client->wait([] { return g_delete_held.load(); })) << dump_log(task);
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_convert_failed; })) << dump_log(task);
    ASSERT_TRUE(task->reset_convert());  // ▶
    ASSERT_TRUE(task->start_convert());
    // The new run's start has recorded its run: it is about to make its file.
    ASSERT_TRUE(e.client->wait([&] { return recorded_output(task).fate == eoutput_fate::converting; }, 60s));
    EXPECT_FALSE(e.client->wait([&] { return task->get_state() == task_converting; }, 3s))
        << "the new run started while the stopped run's deletion was held";
    EXPECT_EQ(task->get_state(), task_convert_queued);
    g_delete_release = true;
    ASSERT_TRUE(e.client->wait(
        [&] { return task->get_state() == task_converted || task->get_state() == task_convert_failed; }, 600s));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_TRUE(log_has(task, "Working file deleted: " + working)) << dump_log(task);
    ASSERT_TRUE(fsys::exists(working)) << "the new run's file is its own";
    EXPECT_NEAR(std::stod(entry(working, "", "format=duration")), 20.0, 0.5);
}

// The rows write a task's settings file off the window's thread, each save
// on a thread of its own: saves that overlap land in the order they read
// the settings, so the file ends with the latest; once the task is removed
// with its files, a late save writes none again.
TEST(ConversionTask, OverlappingSavesEndWithTheLatestSettingsAndNoneAfterRemoval) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "mpeg4", d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    auto saved_name = [&] {
        const auto js = nlohmann::json::parse(read_file(task->settings_file()), nullptr, false);
        return js.is_object() ? js.value("final_name", std::string()) : std::string();
    };
    std::vector<std::thread> saves;
    for (int i = 0; i < 64; ++i) {
        auto s = task->convert_settings();
        s.final_name = "name " + std::to_string(i);
        task->update_settings(s, false);
        saves.emplace_back([task] { task->save_settings(); });
    }
    for (auto& t : saves) t.join();
    EXPECT_EQ(saved_name(), "name 63");

    const std::string settings = task->settings_file();
    e.repo->delete_task(task, true);
    EXPECT_FALSE(fsys::exists(settings));
    EXPECT_FALSE(task->save_settings());
    EXPECT_FALSE(fsys::exists(settings)) << "a removed task leaves no settings file";
}

// A task withdrawn for removal (the window's thread's half) touches no file
// and from then on starts, renames and saves nothing; its removal's second
// half deletes its records without making a folder and lists each
// thumbnail folder once.
TEST(ConversionTask, AWithdrawnTaskActsNoMoreAndItsRemovalDoesNoNeedlessWork) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, run;
    ::chmod(run.str().c_str(), 0700);
    orvid::test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run.str());
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "mpeg4", d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    ASSERT_EQ(task->get_state(), task_ready);
    const std::string hash = task->hash();
    const std::string settings = task->settings_file();
    const std::string recorded = read_file(settings);
    ASSERT_FALSE(files_of(e.work(), hash).empty());

    ASSERT_FALSE(fsys::exists(run.file("yuq")));
    orvid::test::ThreadFileCalls calls;
    calls.start();
    ASSERT_EQ(e.repo->withdraw_task(task), task);
    EXPECT_EQ(calls.taken(), std::vector<std::string>{}) << "the window's half touches no file";
    EXPECT_FALSE(task->start_convert());
    EXPECT_FALSE(task->reset_convert());
    EXPECT_EQ(task->get_state(), task_ready) << "no run was queued";
    EXPECT_FALSE(task->Setfinal_name("other"));
    EXPECT_FALSE(task->save_settings());
    EXPECT_EQ(read_file(settings), recorded) << "the record is as it was until it goes";

    e.repo->dispose_task(task, true);
    const auto made = calls.taken();
    EXPECT_EQ(files_of(e.work(), hash), std::vector<std::string>{}) << "its records are gone";
    EXPECT_FALSE(fsys::exists(run.file("yuq"))) << "no runtime folder was made to look for a mark";
    std::set<std::string> listed;
    for (const auto& c : made) {
        SCOPED_TRACE(c);
        EXPECT_NE(c.rfind("mkdir ", 0), 0u) << "no folder is made to delete files";
        if (c.rfind("opendir ", 0) == 0) {
            EXPECT_TRUE(listed.insert(c).second) << "each folder is listed once";
        }
    }
    EXPECT_FALSE(listed.empty()) << "the thumbnail folder was looked through";
}

TEST(ConversionTask, RestartRestoresTasksWithoutEncoderTests) {
    TempDir work, out, d, thumbs;
    std::string done_hash, ready_hash;
    // A recording in two parts with an apostrophe in its name.
    const std::vector<std::string> parts = {d.file("Bob's show 1.ts"), d.file("Bob's show 2.ts")};
    for (const auto& p : parts)
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v",
              "mpeg2video", "-c:a", "mp2", "-f", "mpegts", p});
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("other.mkv")});
    {
        Engine e({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(e.ready);
        {
            std::lock_guard g(e.tests->m);
            ASSERT_GT(e.tests->ended.size(), 0u) << "the first start tests the encoders";
        }
        TMedia_source joined;
        joined.source_type = eMediaSourceType::media_source_concat;
        joined.medias = parts;
        joined.display_title = "Bob's show";
        auto task = e.probed(joined);
        ASSERT_TRUE(task);
        const auto args = task->input_args();
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[1].rfind("concatf:", 0), 0u);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done);
        EXPECT_EQ(probe({"-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames", "-of",
                         "default=nw=1:nk=1", task->final_file()}),
                  "20")
            << "both parts of ten frames";
        done_hash = task->hash();
        auto other = e.probed(Engine::file_source(d.file("other.mkv"), "other"));
        ASSERT_TRUE(other);
        ready_hash = other->hash();
        // A ready task gets its thumbnail, which its meta file keeps.
        Tthumb_options opt;
        opt.cache_path = thumbs.str();
        opt.start_sec = 0.5;
        ASSERT_TRUE(other->start_thumber(opt));
        ASSERT_TRUE(e.client->wait([&] {
            std::lock_guard g(e.client->m);
            return !e.client->bitmaps.empty();
        }));
        {
            std::lock_guard g(e.client->m);
            EXPECT_EQ(e.client->bitmaps.front(), kThumbnailReady);
        }
        orvid::base::TBytes png;
        EXPECT_TRUE(other->load_preview_bitmap(png));
        EXPECT_TRUE(is_png(png));
        // The client hears of the thumbnail just before the meta file gets it.
        EXPECT_TRUE(e.client->wait([&] {
            const auto js = nlohmann::json::parse(read_file(other->meta_file()), nullptr, false);
            return js.is_object() && js.value("thumb_data", std::string()).size() > 32;
        })) << "the meta file keeps the thumbnail";
    }
    // A meta file whose hash would lead the task's files out of the working
    // folder (damaged or forged) is refused like any damaged one.
    {
        auto forged = nlohmann::json::parse(read_file(work.file("meta_" + ready_hash + ".json")));
        forged["source_hash"] = "x/../sub/forged";
        write_file(work.file("meta_forged.json"), forged.dump());
    }
    // A folder under the ready task's final name is no output of it.
    fsys::create_directories(out.file("other.mp4/someone's"));
    Engine again({"libx264", "ac3"}, work.str(), out.str());
    ASSERT_TRUE(again.ready);
    EXPECT_FALSE(fsys::exists(work.file("sub"))) << "nothing written for the forged task";
    {
        std::lock_guard g(again.tests->m);
        EXPECT_TRUE(again.tests->ended.empty()) << "no encoder test runs again";
    }
    std::map<std::string, EconversionTaskState> found;
    for (const auto& t : again.repo->tasks()) found[t->hash()] = t->get_state();
    ASSERT_EQ(found.size(), 2u) << "restored: " << (found.count(done_hash) ? "done " : "") << (found.count(ready_hash) ? "ready " : "")
                                << "meta files: " << orvid::fs::find_files(work.str(), "meta_*.json").size();
    EXPECT_EQ(found[done_hash], task_done);
    EXPECT_EQ(found[ready_hash], task_ready);
    // The restored ready task converts without a new probe; the done one can
    // be made ready again.
    for (const auto& t : again.repo->tasks()) {
        if (t->hash() == done_hash) {
            EXPECT_TRUE(t->reset_convert());
            EXPECT_EQ(t->get_state(), task_ready);
        }
        if (t->hash() != ready_hash) continue;
        auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
        Tthumb_options opt;
        opt.cache_path = thumbs.str();
        EXPECT_TRUE(task->start_thumber(opt)) << "the thumbnail came back with the task";
        EXPECT_EQ(task->get_thumber()->state(), ethumber_state::thumber_idle) << "no ffmpeg run for it";
        ASSERT_TRUE(again.convert(task));
        EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_EQ(task->final_name(), "other");

        // A thumbnail that arrives while the repository clears its tasks
        // must not write the emptied infos over the meta file, nor bring a
        // wiped one back; a rename or a save that comes late (a row's name
        // field losing its focus as the window closes) must not write the
        // emptied settings over the task's record.
        const std::string meta = task->meta_file();
        const std::string kept = read_file(meta);
        const std::string settings = task->settings_file(), kept_settings = read_file(settings);
        task->clear(false);
        task->set_thumb_data(orvid::base::TBytes(64, 1));
        EXPECT_FALSE(task->save_meta());
        EXPECT_EQ(read_file(meta), kept);
        EXPECT_FALSE(task->Setfinal_name("late"));
        EXPECT_FALSE(task->save_settings());
        EXPECT_EQ(read_file(settings), kept_settings);
        task->clear(true);
        EXPECT_FALSE(fsys::exists(meta));
        EXPECT_FALSE(task->save_meta());
        EXPECT_FALSE(fsys::exists(meta));
    }
}

// The analysis records the files it read and speaks for them only: an
// unchanged source converts without a new probe, an analysis an earlier
// version wrote (no identity) counts as one of another file, and a source
// that is gone fails with its name and the system's reason.
TEST(ConversionTask, AnalysisSpeaksOnlyForTheFilesItRead) {
    TempDir work, out, d;
    const std::string clip = d.file("clip.mkv"), gone = d.file("gone.mkv");
    for (const auto& f : {clip, gone})
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "mpeg4", f});
    const std::string analysed = "Source analysis finished, audio/video content available";
    const std::string changed = "The source \"" + clip + "\" changed since it was analysed: it is analysed again";
    std::string hash;
    {
        Engine e({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(e.ready);
        auto task = e.probed(Engine::file_source(clip, "clip"));
        ASSERT_TRUE(task);
        hash = task->hash();
        const auto meta = nlohmann::json::parse(read_file(task->meta_file()));
        ASSERT_TRUE(meta.contains("source_files") && meta["source_files"].size() == 1u) << meta.dump();
        struct stat st {};
        ASSERT_EQ(::stat(clip.c_str(), &st), 0);
        EXPECT_EQ(meta["source_files"][0].value("path", ""), clip);
        EXPECT_EQ(meta["source_files"][0].value("inode", uint64_t{0}), uint64_t(st.st_ino));
        EXPECT_EQ(meta["source_files"][0].value("size", uint64_t{0}), uint64_t(st.st_size));

        const auto probes = log_count(task, analysed);
        EXPECT_FALSE(task->analyse_changed_source()) << "added again unchanged: refused";
        EXPECT_EQ(task->get_state(), task_ready);
        ASSERT_TRUE(e.convert(task));
        EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_EQ(log_count(task, analysed), probes) << "no second probe of an unchanged source\n" << dump_log(task);
        EXPECT_FALSE(log_has(task, changed));
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done);

        auto lost = e.probed(Engine::file_source(gone, "gone"));
        ASSERT_TRUE(lost);
        fsys::remove(gone);
        ASSERT_TRUE(e.convert(lost));
        EXPECT_EQ(lost->get_state(), task_convert_failed);
        EXPECT_TRUE(log_has(lost, "The source \"" + gone + "\" cannot be read: " + orvid::platform::errno_text(ENOENT)))
            << dump_log(lost);
    }
    // The meta file as an earlier version wrote it.
    const std::string meta_file = work.file("meta_" + hash + ".json");
    auto meta = nlohmann::json::parse(read_file(meta_file));
    meta.erase("source_files");
    write_file(meta_file, meta.dump());
    Engine again({"libx264", "ac3"}, work.str(), out.str());
    ASSERT_TRUE(again.ready);
    std::shared_ptr<Tffmpeg_conversion_task> task;
    for (const auto& t : again.repo->tasks())
        if (t->hash() == hash) task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->get_state(), task_done);
    const auto probes = log_count(task, analysed);
    ASSERT_TRUE(task->reset_convert());
    ASSERT_TRUE(again.convert(task));
    EXPECT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_TRUE(log_has(task, changed)) << dump_log(task);
    EXPECT_GT(log_count(task, analysed), probes) << "analysed again before it converts\n" << dump_log(task);
    EXPECT_TRUE(nlohmann::json::parse(read_file(meta_file)).contains("source_files")) << "recorded again";
}

TEST(ConversionTask, ProgramRepositoryFromTheSettings) {
    TempDir d;
    ::setenv("ORVID_REPO_TEST", d.str().c_str(), 1);
    set_setting("working_folder", std::string("%ORVID_REPO_TEST%/work"));
    set_setting("target_folder", std::string("%ORVID_REPO_TEST%/videos"));
    set_setting("probe_max", int32_t{3});
    auto repo = new_conversion_repo();
    EXPECT_EQ(repo->working_folder(), d.str() + "/work");
    EXPECT_EQ(repo->target_folder(), d.str() + "/videos");
    EXPECT_EQ(repo->probe_queue()->running_max(), 3);
}

// The output folder: made when missing (a fresh home has no Videos folder),
// taken from the settings when the run starts (also for a retry), and a
// folder that cannot be made fails the run with its name and the reason.
TEST(ConversionTask, OutputFolderIsMadeAndFollowsTheSetting) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, home;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    // Changed after the task was made, to folders that do not exist yet.
    for (const std::string& videos : {home.file("Videos"), home.file("Later/Videos")}) {
        SCOPED_TRACE(videos);
        set_setting("target_folder", videos);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
        EXPECT_EQ(fsys::path(task->final_file()), fsys::path(videos) / "clip.mp4");
        EXPECT_EQ(entry(task->final_file(), "v", "stream=codec_name"), "h264");
        EXPECT_TRUE(leftovers(videos, task->hash()).empty());
        const auto saved = nlohmann::json::parse(read_file(task->settings_file()));
        EXPECT_EQ(saved.value("final_folder", std::string()), videos) << "the settings file knows the folder";
        ASSERT_TRUE(task->reset_convert());
    }
    write_file(home.file("blocker"), "a file, not a folder");
    const std::string blocked = home.file("blocker/Videos");
    set_setting("target_folder", blocked);
    ASSERT_TRUE(e.convert(task));
    EXPECT_EQ(task->get_state(), task_convert_failed);
    EXPECT_EQ(task->error().rfind("Unable to create the folder \"" + blocked + "\": ", 0), 0u) << task->error();
    EXPECT_GT(task->error().size(), ("Unable to create the folder \"" + blocked + "\": ").size()) << "with a reason";
}

// A one-frame video: ffmpeg exits 0 with a valid file although its progress
// figure says nothing; it is converted and finalised under its final name.
TEST(ConversionTask, OneFrameVideoIsDone) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-frames:v", "1", "-c:v", "libx264", d.file("one.mkv")});
    auto task = e.probed(Engine::file_source(d.file("one.mkv"), "one"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(e.convert(task));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    ASSERT_TRUE(e.finalize(task));
    ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
    EXPECT_EQ(fsys::path(task->final_file()).filename(), "one.mp4");
    EXPECT_EQ(probe({"-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames", "-of",
                     "default=nw=1:nk=1", task->final_file()}),
              "1");
    EXPECT_TRUE(leftovers(e.out(), task->hash()).empty());
}

// A working file that a killed program left (its record says a run started,
// its lock file is left behind): the next start deletes it before the task
// can run; a file under the working name that no known run left stays;
// while an ffmpeg of that program still holds the task's lock the file
// stays, and a new run waits for the lock.
TEST(ConversionTask, RestartDealsWithTheWorkingFileOfAKilledRun) {
    TempDir work, out, d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    std::string working, hash, settings;
    {
        Engine e({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(e.ready);
        auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
        ASSERT_TRUE(task);
        working = task->working_file();
        hash = task->hash();
        settings = task->settings_file();
    }
    // No run is known: it may be a finished output whose record was lost.
    write_file(working, "a video");
    {
        Engine again({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(again.ready);
        ASSERT_EQ(again.repo->tasks().size(), 1u);
        EXPECT_EQ(again.repo->tasks()[0]->get_state(), task_ready);
        EXPECT_EQ(read_file(working), "a video") << "no run is known to have left it";
    }
    // What a run killed with its program leaves behind.
    auto js = nlohmann::json::parse(read_file(settings));
    js["output"] = {{"fate", "converting"}};
    write_file(settings, js.dump());
    const std::string lock_path = task_run_lock_file(hash);
    ASSERT_FALSE(lock_path.empty());
    write_file(lock_path, "");
    write_file(working, "half a video");
    {
        Engine again({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(again.ready);
        ASSERT_EQ(again.repo->tasks().size(), 1u);
        EXPECT_EQ(again.repo->tasks()[0]->get_state(), task_ready);
        EXPECT_FALSE(fsys::exists(working)) << "deleted before the task can run again";
        EXPECT_FALSE(fsys::exists(lock_path)) << "the left lock file goes with it";
    }

    // Now its ffmpeg still runs: it holds the task's lock.
    write_file(working, "still being written");
    int32_t status = 0;
    int held = orvid::platform::lock_file_try(lock_path, true, status);
    ASSERT_GE(held, 0);
    Engine third({"libx264", "ac3"}, work.str(), out.str());
    ASSERT_TRUE(third.ready);
    ASSERT_EQ(third.repo->tasks().size(), 1u);
    auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(third.repo->tasks()[0]);
    ASSERT_TRUE(task);
    EXPECT_EQ(read_file(working), "still being written") << "not deleted under a live writer";
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(third.client->wait(
        [&] { return task->wait_message() == "Waiting for an earlier run of this conversion to end"; }, 30s));
    EXPECT_EQ(task->get_state(), task_convert_queued);
    EXPECT_EQ(read_file(working), "still being written");
    // Its run's watch remembers it as it writes.
    ASSERT_TRUE(remember_as_runs(work.str(), working, hash));
    orvid::platform::lock_file_release(held);
    ASSERT_TRUE(third.client->wait([&] { return task->get_state() == task_converted || task->get_state() == task_convert_failed; }));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_TRUE(log_has(task, "Working file of an earlier run deleted: " + working)) << dump_log(task);
    EXPECT_FALSE(fsys::exists(lock_path)) << "the run's lock and its file went with its end";
    ASSERT_TRUE(third.finalize(task));
    EXPECT_EQ(entry(task->final_file(), "v", "stream=codec_name"), "h264");
}

// The output folder on a drive that hangs as the program starts: a task
// whose converted output waited there for its final name is restored
// waiting for the drive. Removed meanwhile, its records go and the output
// stays: nothing was looked at, so it may be the user's finished work. The
// drive answers again; the working file another removed task left there is
// deleted, and the output outlives that too.
TEST(ConversionTask, RemovedWhileItsDriveHangsKeepsTheOutputThatWaitsForItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    TempDir work, d;
    orvid::test::FuseDrive drive(d.file("image"), d.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string out = drive.path();
    for (const char* name : {"far.mkv", "near.mkv"})
        make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "mpeg4", d.file(name)});
    std::string working, hash, output;
    {
        Engine e({"libx264", "ac3"}, work.str(), out);
        ASSERT_TRUE(e.ready);
        auto task = e.probed(Engine::file_source(d.file("far.mkv"), "far"));
        ASSERT_TRUE(task);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        working = task->working_file();
        hash = task->hash();
        output = read_file(working);
        ASSERT_FALSE(output.empty()) << working;
    }
    ASSERT_FALSE(files_of(work.str(), hash).empty());

    // The kernel keeps what a FUSE drive told of a name for a second (its
    // entry and attribute timeouts); past that, a look at the output asks
    // the drive, which hangs from here on.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(drive.hang());
    Engine again({"libx264", "ac3"}, work.str(), out, 60000, {}, false);
    // Declared after the engine: the drive answers before the engine goes,
    // also when an assertion ends the test.
    struct AnswerAtEnd {
        orvid::test::FuseDrive& drive;
        ~AnswerAtEnd() { drive.answer(); }
    } answer_at_end{drive};
    ASSERT_TRUE(again.ready);
    ASSERT_EQ(again.repo->tasks().size(), 1u);
    const auto waiting = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(again.repo->tasks()[0]);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->hash(), hash);
    ASSERT_EQ(waiting->get_state(), task_drive_wait) << dump_log(waiting);
    again.repo->delete_task(waiting, true);
    EXPECT_EQ(files_of(work.str(), hash), std::vector<std::string>{}) << "its records are gone";
    ASSERT_TRUE(drive.answer());

    // Another task's removal deletes what its run left on the drive, on a
    // thread of its own, well after the drive answered.
    auto other = again.probed(Engine::file_source(d.file("near.mkv"), "near"));
    ASSERT_TRUE(other);
    const std::string leftover = other->working_file();
    write_file(leftover, "what an interrupted run left");
    ASSERT_TRUE(remember_as_runs(work.str(), leftover, other->hash()));
    again.repo->delete_task(other, true);
    EXPECT_TRUE(again.client->wait([&] { return !fsys::exists(leftover); }, 30s)) << leftover;
    ASSERT_TRUE(fsys::is_regular_file(working)) << "the output that waits for its name stays";
    EXPECT_EQ(read_file(working), output);
}

// Removing a row while its probe streams: the reader thread feeds the
// section tree while the removal empties it (clean under ThreadSanitizer);
// the removed task stays invalid and its ffprobe is stopped.
TEST(ConversionTask, RemovedWhileItsProbeStreams) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, fake;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    // An ffprobe that never stops describing streams (each one a new section
    // of the tree); it says when it has begun.
    const std::string begun = fake.file("begun");
    write_script(fake.file("ffprobe"),
                 "for a in \"$@\"; do [ \"$a\" = \"-version\" ] && exec /usr/bin/ffprobe -version; done\n"
                 "printf '[format]\\nformat_name=matroska\\n'\n"
                 "i=0\nwhile :; do\n"
                 "  printf '[streams.stream.%d]\\nindex=%d\\ncodec_type=video\\n' $i $i\n"
                 "  i=$((i+1))\n"
                 "  [ $i = 200 ] && : > '" + begun + "'\n"
                 "done\n");
    std::filesystem::create_symlink("/usr/bin/ffmpeg", fake.file("ffmpeg"));
    ASSERT_TRUE(set_engine_path(fake.str(), true));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fsys::remove(begun);
        Iffmpeg_conversion_taskPtr t;
        ASSERT_TRUE(e.repo->new_task(Engine::file_source(d.file("clip.mkv"), "clip"), t));
        auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t);
        ASSERT_TRUE(task->start_probe(false, false));
        ASSERT_TRUE(e.client->wait([&] { return fsys::exists(begun) && task->get_state() == task_probing; }));
        e.repo->delete_task(task, true);
        EXPECT_EQ(task->get_state(), task_invalid);
        EXPECT_TRUE(e.client->wait([&] { return e.repo->probe_queue()->running_count() == 0; }, 30s))
            << "the removed task's ffprobe is stopped";
        EXPECT_EQ(task->get_state(), task_invalid) << "its end does not bring it back";
        EXPECT_FALSE(fsys::exists(task->meta_file()));
    }
    ASSERT_TRUE(set_engine_path(e.engine_folder(), true));
}

// The program's end stops the analyses that run or wait for their turn:
// nothing failed, so no row logs a critical line (nor that the engine gave
// an incomplete result); the end says once how many it stopped. One that a
// removal stopped is no failure either.
TEST(ConversionTask, AnEndWithAnalysesWaitingLogsOneLineAndNoCriticalOne) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, fake;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    // An ffprobe that holds its slot until it is killed.
    write_script(fake.file("ffprobe"),
                 "for a in \"$@\"; do [ \"$a\" = \"-version\" ] && exec /usr/bin/ffprobe -version; done\n"
                 "exec sleep 600\n");
    std::filesystem::create_symlink("/usr/bin/ffmpeg", fake.file("ffmpeg"));
    ASSERT_TRUE(set_engine_path(fake.str(), true));
    e.repo->probe_queue()->Setrunning_max(1);
    std::vector<std::shared_ptr<Tffmpeg_conversion_task>> tasks;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "clip" + std::to_string(i);
        std::filesystem::create_hard_link(d.file("clip.mkv"), d.file(name + ".mkv"));
        Iffmpeg_conversion_taskPtr t;
        ASSERT_TRUE(e.repo->new_task(Engine::file_source(d.file(name + ".mkv"), name), t));
        tasks.push_back(std::dynamic_pointer_cast<Tffmpeg_conversion_task>(t));
        ASSERT_TRUE(tasks.back()->start_probe(false, false));
    }
    ASSERT_TRUE(e.client->wait([&] { return tasks[0]->get_state() == task_probing; }));
    EXPECT_EQ(tasks[2]->get_state(), task_probe_queued);
    // The last row is removed as ✕ does, its analysis waiting.
    auto removed = e.repo->withdraw_task(tasks[3]);
    ASSERT_TRUE(removed);
    e.repo->dispose_task(removed, true);
    e.repo->shutdown();
    for (auto& t : tasks) {
        EXPECT_EQ(t->log_group()->kind_count(orvid::log::LK_CRITICAL), 0) << dump_log(t);
        EXPECT_FALSE(log_has(t, "incomplete result")) << dump_log(t);
    }
    EXPECT_EQ(e.repo->log_group()->kind_count(orvid::log::LK_CRITICAL), 0);
    EXPECT_EQ(log_count(e.repo->log_group(), "Program shut-down: 3 source analyses stopped"), 1)
        << "the running analysis and the two waiting, not the removed one";
    ASSERT_TRUE(set_engine_path(e.engine_folder(), true));
}

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A process that runs and is not a zombie.
bool process_alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!f || !std::getline(f, stat)) return false;
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

// The host of the test below: another process of this test program, which
// starts a conversion and is killed in the middle of it.
TEST(ConversionHost, DISABLED_ConvertsUntilKilled) {
    const std::string work = env_or_empty("ORVID_HOST_WORK"), out = env_or_empty("ORVID_HOST_OUT"),
                      source = env_or_empty("ORVID_HOST_SOURCE"), ready = env_or_empty("ORVID_HOST_READY");
    if (work.empty()) GTEST_SKIP() << "started by ConversionTask.RestartAfterItsHostWasKilled";
    Engine e({"libx264", "ac3"}, work, out);
    ASSERT_TRUE(e.ready);
    auto task = e.probed(Engine::file_source(source, "movie"));
    ASSERT_TRUE(task);
    // ffmpeg under the engine's name, telling its process id and reading its
    // source at its own pace (so that it outlives its host for a while).
    TempDir bin;
    write_script(bin.file("ffmpeg"), "echo $$ > '" + ready + ".pid'\nexec '" + e.engine_folder() + "/ffmpeg' -re \"$@\"\n");
    std::filesystem::create_symlink("/usr/bin/ffprobe", bin.file("ffprobe"));
    ASSERT_TRUE(set_engine_path(bin.str(), true));
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->progress().percent > 1; }));
    write_file(ready + ".tmp", task->hash());
    fsys::rename(ready + ".tmp", ready);
    for (;;) ::pause();
}

// A conversion whose program is killed: its ffmpeg keeps the task's lock for
// as long as it lives, and after a restart the task converts again into a
// file that decodes from end to end.
TEST(ConversionTask, RestartAfterItsHostWasKilled) {
    TempDir root;
    for (const char* sub : {"work", "out", "tmp", "media"}) fsys::create_directories(root.file(sub));
    const std::string source = root.file("media/movie.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:d=8", "-c:v", "mpeg4", "-q:v", "5", source});
    const std::string ready = root.file("ready");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ORVID_HOST_WORK=" + root.file("work"));
    env.push_back("ORVID_HOST_OUT=" + root.file("out"));
    env.push_back("ORVID_HOST_SOURCE=" + source);
    env.push_back("ORVID_HOST_READY=" + ready);
    env.push_back("TMPDIR=" + root.file("tmp"));  // what the killed host leaves goes with this test
    const int host_log = ::open(root.file("host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(host_log, 0);
    orvid::test::ChildStdio io;
    io.out = io.err = host_log;
    orvid::test::ChildProcess host = orvid::test::start_child(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=ConversionHost.DISABLED_ConvertsUntilKilled"},
        io, &env);
    ::close(host_log);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!fsys::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        if (!host.running()) FAIL() << "the host ended early:\n" << read_file(root.file("host.log"));
        std::this_thread::sleep_for(50ms);  // polling interval, not an assertion
    }
    ASSERT_TRUE(fsys::exists(ready)) << read_file(root.file("host.log"));
    const std::string hash = read_file(ready);
    const pid_t orphan = std::stoi(read_file(ready + ".pid"));
    ASSERT_TRUE(host.signal(SIGKILL));
    ASSERT_NE(host.wait_exit(60), -1);

    // Its ffmpeg may outlive it; while it does, it holds the task's lock.
    const bool held = orvid::platform::lock_file_is_held(task_run_lock_file(hash));
    EXPECT_TRUE(held || !process_alive(orphan)) << "a live ffmpeg of the killed program keeps the lock";

    Engine again({"libx264", "ac3"}, root.file("work"), root.file("out"));
    ASSERT_TRUE(again.ready);
    ASSERT_EQ(again.repo->tasks().size(), 1u);
    auto task = std::dynamic_pointer_cast<Tffmpeg_conversion_task>(again.repo->tasks()[0]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->hash(), hash);
    EXPECT_EQ(task->get_state(), task_ready);
    ASSERT_TRUE(again.convert(task));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_FALSE(process_alive(orphan)) << "the new run began only once the old ffmpeg had ended";
    ASSERT_TRUE(again.finalize(task));
    ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
    std::string decode;
    EXPECT_EQ(run_capture({"ffmpeg", "-v", "error", "-i", task->final_file(), "-f", "null", "-"}, &decode), 0);
    EXPECT_EQ(decode, "") << "the final file decodes without an error";
    EXPECT_EQ(probe({"-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames", "-of",
                     "default=nw=1:nk=1", task->final_file()}),
              "200");
    EXPECT_TRUE(leftovers(root.file("out"), hash).empty());
}

// A task that outlives its repository (held by a row or a thread while the
// program ends) finds no repository: it starts nothing and tells nobody,
// and never reaches the freed one.
TEST(ConversionTask, OutlivesItsRepository) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    auto task = Tffmpeg_conversion_task::Create(*e.repo, Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_EQ(task->get_state(), task_new);
    ASSERT_TRUE(task->repo());
    std::weak_ptr<Tffmpeg_conversion_repo> gone = e.repo;
    e.repo.reset();
    ASSERT_TRUE(gone.expired());
    EXPECT_EQ(task->repo(), nullptr);
    EXPECT_FALSE(task->start_probe(false, false));
    EXPECT_FALSE(task->start_convert());
    EXPECT_EQ(task->authorization_state(), 3);
    EXPECT_EQ(task->get_state(), task_new);
}

// The first fifth of a one-minute Matroska file (a download cut short):
// ffprobe reads a minute from its header, ffmpeg converts what is there and
// exits with 0, and what it wrote reads back. The output is kept and
// finalised, but the task says where the source ends, in its log and in the
// note its row shows, also after a restart.
TEST(ConversionTask, CutOffSourceIsKeptButNeverCalledComplete) {
    TempDir work, out, d;
    const auto whole = d.file("whole.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=60", "-f", "lavfi", "-i", "sine=d=60", "-c:v", "libx264",
          "-preset", "ultrafast", "-g", "10", "-c:a", "ac3", whole});
    const std::string bytes = read_file(whole);
    const auto cut = d.file("download.mkv");
    write_file(cut, bytes.substr(0, bytes.size() / 5));
    ASSERT_EQ(entry(cut, "", "format=duration").substr(0, 2), "60") << "the header promises the whole minute";
    std::string hash, note;
    {
        Engine e({"libx264", "ac3"}, work.str(), out.str());
        ASSERT_TRUE(e.ready);
        auto task = e.probed(Engine::file_source(cut, "download"));
        ASSERT_TRUE(task);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
        const double length = std::stod(entry(task->final_file(), "", "format=duration"));
        EXPECT_GT(length, 5);
        EXPECT_LT(length, 20);
        char expected[96];
        std::snprintf(expected, sizeof expected, "The source ends at 00:00:%02d of 00:01:00: damaged or incomplete",
                      static_cast<int>(length));
        note = task->result_note();
        EXPECT_EQ(note, expected);
        EXPECT_TRUE(log_has(task, expected)) << dump_log(task);
        EXPECT_FALSE(log_has(task, "Conversion finished with success.")) << dump_log(task);
        EXPECT_FALSE(log_has(task, "Conversion task completed with success")) << dump_log(task);
        hash = task->hash();
    }
    Engine again({"libx264", "ac3"}, work.str(), out.str());
    ASSERT_TRUE(again.ready);
    Iffmpeg_conversion_taskPtr restored;
    for (auto& t : again.repo->tasks())
        if (t->hash() == hash) restored = t;
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->get_state(), task_done);
    EXPECT_EQ(restored->result_note(), note) << "a restart does not make it complete";
}

// An HLG clip from a phone: Debian's engine tone-maps it; an engine built
// without zscale converts its matrix only and says so in the log and in the
// row's note. Either way the output is tagged BT.709 and the live preview
// shows pictures.
TEST(ConversionTask, HdrIsToneMappedOrTheTaskSaysItIsNot) {
    TempDir d;
    const auto source = d.file("phone.mkv");
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:d=1.5", "-vf",
          "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le", "-c:v", "ffv1", "-colorspace", "bt2020nc",
          "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", source});
    const std::string fallback =
        "HDR (HLG) converted without tone mapping: the engine lacks the zscale and tonemap filters";
    struct Case {
        std::vector<std::string> hidden_filters;
        const char* log;
        std::string note;
    };
    const Case cases[] = {
        {{}, "HDR (HLG) tone-mapped to SDR", ""},
        {{"zscale"}, fallback.c_str(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        Engine e({"libx264", "ac3"}, {}, {}, 60000, c.hidden_filters);
        ASSERT_TRUE(e.ready);
        EXPECT_EQ(e.repo->can_tone_map(), c.hidden_filters.empty());
        auto task = e.probed(Engine::file_source(source, "phone"));
        ASSERT_TRUE(task);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_TRUE(log_has(task, c.log)) << dump_log(task);
        orvid::base::TBytes png;
        EXPECT_TRUE(task->load_preview_bitmap(png));
        EXPECT_TRUE(is_png(png)) << "the preview's own colour chain runs";
        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
        EXPECT_EQ(task->result_note(), c.note);
        EXPECT_EQ(entry(task->final_file(), "v", "stream=pix_fmt,color_space,color_transfer,color_primaries"),
                  "yuv420p\nbt709\nbt709\nbt709");
    }
    // The sound of the same clip as MP3 on the engine without zscale: no
    // picture is written, so nothing is said about tone mapping.
    const auto with_sound = d.file("phone_sound.mkv");
    make({"-i", source, "-f", "lavfi", "-i", "sine=d=1.5", "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a",
          "flac", with_sound});
    Engine e({"libmp3lame"}, {}, {}, 60000, {"zscale"});
    ASSERT_TRUE(e.ready);
    auto task = e.probed(Engine::file_source(with_sound, "phone sound"));
    ASSERT_TRUE(task);
    auto s = task->convert_settings();
    s.profile = st::econvert_profiles::mp3_audio;
    ASSERT_TRUE(task->init_streams(s, true, true));
    ASSERT_TRUE(e.convert(task));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_FALSE(log_has(task, fallback)) << dump_log(task);
    ASSERT_TRUE(e.finalize(task));
    EXPECT_EQ(task->result_note(), "");
    EXPECT_EQ(entry(task->final_file(), "a", "stream=codec_name"), "mp3");
}

namespace {

// A picture as a player shows it: the size and the mean colour of the first
// frame of one stream, decoded to RGB by the filter given first ("" for a
// PNG).
struct TShownPicture {
    int width = 0, height = 0;
    double r = 0, g = 0, b = 0;
};
TShownPicture shown(const std::string& file, int stream, const std::string& decode) {
    TShownPicture p;
    const std::string size = probe({"-select_streams", std::to_string(stream), "-show_entries", "stream=width,height",
                                    "-of", "csv=p=0:s=x", file});
    if (std::sscanf(size.c_str(), "%dx%d", &p.width, &p.height) != 2) ADD_FAILURE() << file << ": " << size;
    std::string rgb;
    EXPECT_EQ(run_capture({"ffmpeg", "-v", "error", "-i", file, "-map", "0:" + std::to_string(stream), "-frames:v", "1",
                           "-vf", decode + "format=rgb24", "-f", "rawvideo", "-"},
                          &rgb),
              0);
    const size_t pixels = rgb.size() / 3;
    if (pixels == 0 || pixels != size_t(p.width) * size_t(p.height)) {
        ADD_FAILURE() << file << ": " << rgb.size() << " bytes for " << size;
        return p;
    }
    for (size_t i = 0; i < pixels; ++i) {
        p.r += static_cast<uint8_t>(rgb[3 * i]);
        p.g += static_cast<uint8_t>(rgb[3 * i + 1]);
        p.b += static_cast<uint8_t>(rgb[3 * i + 2]);
    }
    p.r /= pixels, p.g /= pixels, p.b /= pixels;
    return p;
}

void expect_shown(const TShownPicture& got, int width, int height, const TShownPicture& colour, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.width, width);
    EXPECT_EQ(got.height, height);
    EXPECT_NEAR(got.r, colour.r, 8);
    EXPECT_NEAR(got.g, colour.g, 8);
    EXPECT_NEAR(got.b, colour.b, 8);
}

}  // namespace

// A source with two pictures: the video written, a small BT.709 one marked
// as the default, and beside it a larger one tagged PQ, which ffmpeg picks
// itself when told no stream (the largest picture wins even over the default
// mark). The live preview and the thumbnail show the stream the output
// converts, by its colour plan, whether that stream comes first or after a
// sound stream: in its shape and its colour, not the other one's untouched.
TEST(ConversionTask, PreviewAndThumbnailShowTheStreamConverted) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d, thumbs;
    struct Case {
        const char* name;
        bool sound_first;
    };
    for (const Case c : {Case{"first.mkv", false}, Case{"after_sound.mkv", true}}) {
        SCOPED_TRACE(c.name);
        const auto source = d.file(c.name);
        std::vector<std::string> mk;
        if (c.sound_first) mk = {"-f", "lavfi", "-i", "sine=d=2"};
        mk.insert(mk.end(), {"-f", "lavfi", "-i", "color=c=0xC03030:s=320x180:r=10:d=2", "-f", "lavfi", "-i",
                             "color=c=0x30C030:s=2880x2160:r=10:d=2"});
        for (int i = 0; i < (c.sound_first ? 3 : 2); ++i) mk.insert(mk.end(), {"-map", std::to_string(i)});
        mk.insert(mk.end(), {"-c:a", "pcm_s16le", "-c:v", "libx264", "-preset", "ultrafast", "-colorspace:v:0", "bt709",
                             "-color_primaries:v:0", "bt709", "-color_trc:v:0", "bt709", "-disposition:v:0", "default",
                             "-colorspace:v:1", "bt2020nc", "-color_primaries:v:1", "bt2020", "-color_trc:v:1",
                             "smpte2084", "-disposition:v:1", "0", source});
        make(mk);
        const int converted = c.sound_first ? 1 : 0;
        ASSERT_EQ(probe({"-show_entries", "stream=index,width,color_transfer:stream_disposition=default", "-of",
                         "csv=p=0", "-select_streams", "v", source}),
                  std::to_string(converted) + ",320,bt709,1\n" + std::to_string(converted + 1) + ",2880,smpte2084,0");
        // What a player shows of the stream written, and what ffmpeg decodes
        // when told no stream.
        const auto want = shown(source, converted, "scale=in_color_matrix=bt709:in_range=tv,");
        ASSERT_EQ(want.width, 320);
        make({"-i", source, "-frames:v", "1", "-vf", "scale=64:64:force_original_aspect_ratio=decrease",
              d.file("picked.png")});
        ASSERT_EQ(shown(d.file("picked.png"), 0, "").height, 48) << "ffmpeg's own choice is the large picture";

        auto task = e.probed(Engine::file_source(source, c.name));
        ASSERT_TRUE(task);
        ASSERT_TRUE(e.convert(task));
        ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
        EXPECT_TRUE(log_has(task, "Colour: BT.709 kept")) << dump_log(task);
        orvid::base::TBytes png;
        ASSERT_TRUE(task->load_preview_bitmap(png));
        write_file(d.file("preview.png"), std::string(png.begin(), png.end()));
        expect_shown(shown(d.file("preview.png"), 0, ""), 64, 36, want, "the preview");

        // The thumbnail, taken now, becomes the row's picture. All frames
        // are alike, so the thumbnail filter keeps the first one: no start
        // time, which would drop it.
        const size_t heard = [&] {
            std::lock_guard g(e.client->m);
            return e.client->bitmaps.size();
        }();
        Tthumb_options opt;
        opt.cache_path = thumbs.str();
        opt.start_sec = -2;
        ASSERT_TRUE(task->start_thumber(opt));
        ASSERT_TRUE(e.client->wait([&] {
            std::lock_guard g(e.client->m);
            return e.client->bitmaps.size() > heard;
        }));
        {
            std::lock_guard g(e.client->m);
            ASSERT_EQ(e.client->bitmaps.back(), kThumbnailReady) << dump_log(task);
        }
        ASSERT_TRUE(task->load_preview_bitmap(png));
        write_file(d.file("thumb.png"), std::string(png.begin(), png.end()));
        expect_shown(shown(d.file("thumb.png"), 0, ""), 128, 72, want, "the thumbnail");

        ASSERT_TRUE(e.finalize(task));
        ASSERT_EQ(task->get_state(), task_done) << dump_log(task);
        expect_shown(shown(task->final_file(), 0, "scale=in_color_matrix=bt709:in_range=tv,"), 320, 180, want,
                     "the output");
        ASSERT_TRUE(task->reset_convert());
    }
}
