// Conversion tasks end to end with the real ffmpeg: probe, conversion in
// every profile with its preview, judgement of runs that went wrong, a kill
// in the middle, the overwrite policies, and a restart from the task files.
#include "fs/dir_walk.h"
#include "engine/ffmpeg/conversion_task_test.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "log/notification_queue.h"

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
    make({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:d=4", "-f", "lavfi", "-i", "sine=d=4", "-i",
          src_dir.file("s.srt"), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-ac", "2", "-c:v", "libx264", "-preset",
          "ultrafast", "-c:a", "pcm_s16le", "-c:s", "srt", source});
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

    struct Case {
        st::econvert_profiles profile;
        const char* format;
        const char* vcodec;  // nullptr: no video
        const char* acodec;
        const char* scodec;  // "": no subtitles
    };
    const Case cases[] = {
        {st::econvert_profiles::mp4_safe, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "ac3", "mov_text"},
        {st::econvert_profiles::webm_normal, "matroska,webm", "vp9", "opus", "webvtt"},
        {st::econvert_profiles::hevc_normal, "matroska,webm", "hevc", "aac", "subrip"},
        {st::econvert_profiles::hype_av1, "matroska,webm", "av1", "opus", "subrip"},
        {st::econvert_profiles::mp3_audio, "mp3", nullptr, "mp3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(st::profile_name(c.profile));
        auto s = task->convert_settings();
        s.profile = c.profile;
        ASSERT_TRUE(task->init_streams(s, true, true));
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
        if (c.vcodec) EXPECT_EQ(entry(fin, "v", "stream=codec_name"), c.vcodec);
        EXPECT_EQ(entry(fin, "a", "stream=codec_name"), c.acodec);
        EXPECT_EQ(entry(fin, "a", "stream=channels"), "2");
        EXPECT_EQ(entry(fin, "s", "stream=codec_name"), c.scodec);
        EXPECT_NEAR(std::stod(entry(fin, "", "format=duration")), src_dur, 0.2);
        EXPECT_TRUE(leftovers(e.out(), task->hash()).empty());
        EXPECT_TRUE(fsys::exists(task->report_file()));
        EXPECT_TRUE(log_has(task, "Conversion finished with success."));
        EXPECT_TRUE(log_has(task, "Conversion task completed with success"));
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
    ASSERT_TRUE(task->start_convert());
    EXPECT_TRUE(task->start_convert()) << "queued already: true, nothing more queued";
    EXPECT_LE(e.repo->convert_queue()->queued_total(), 1);
    ASSERT_TRUE(e.convert(task));
    ASSERT_EQ(task->get_state(), task_converted) << dump_log(task);
    EXPECT_GE(task->progress().percent, 99.0) << "time= carries the progress of an output without video";
    ASSERT_TRUE(e.finalize(task));
    const auto fin = task->final_file();
    EXPECT_EQ(entry(fin, "a", "stream=codec_name"), "mp3");
    EXPECT_EQ(entry(fin, "a", "stream=channels"), "2");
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
    ASSERT_TRUE(task->start_convert());
    ASSERT_TRUE(e.client->wait([&] { return task->progress().percent > 1; }));
    ASSERT_EQ(::kill(std::stoi(read_file(pidfile)), SIGKILL), 0);
    ASSERT_TRUE(e.client->wait([&] { return task->get_state() == task_convert_failed; }));
    EXPECT_LT(task->progress().percent, 100.0);
    EXPECT_EQ(read_file(source), before) << "the source is never touched";
    EXPECT_FALSE(fsys::exists(task->final_file()));
    EXPECT_FALSE(task->start_finalize()) << "a failed run is never finalised";
}

TEST(ConversionTask, OverwritePolicies) {
    Engine e({"libx264", "ac3"});
    ASSERT_TRUE(e.ready);
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:d=1", "-c:v", "libx264", "-preset", "ultrafast",
          d.file("clip.mkv")});
    auto task = e.probed(Engine::file_source(d.file("clip.mkv"), "clip"));
    ASSERT_TRUE(task);
    // A stand-in that writes a complete output at once keeps this fast.
    TempDir fake;
    use_fake_ffmpeg(fake,
                    "for a in \"$@\"; do last=$a; case \"$a\" in *conv_*) out=$a;; esac; done\n"
                    "echo \"output of $$\" > \"$out\"\n"
                    "echo '[info] frame=   10 fps=0.0 q=28.0 size=       1kB time=00:00:01.00 bitrate=   1.2kbits/s speed=10x' >&2\n");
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
    // The dialog moved the file itself, then answers with its choice.
    const std::string chosen = e.out() + "/other/clip kept.mp4";
    fsys::create_directories(e.out() + "/other");
    fsys::rename(task->working_file(), chosen);
    task->resolve_finalize_conflict(true, chosen);
    EXPECT_EQ(task->get_state(), task_done);
    EXPECT_EQ(task->final_file(), chosen);
    EXPECT_EQ(task->final_name(), "clip kept");
    task->resolve_finalize_conflict(false, chosen);
    EXPECT_EQ(task->get_state(), task_done) << "an answer outside task_finalizing changes nothing";

    // Renaming a finished task moves its file, never over another one.
    write_file(e.out() + "/other/taken.mp4", "taken");
    EXPECT_FALSE(task->Setfinal_name("taken"));
    EXPECT_EQ(read_file(e.out() + "/other/taken.mp4"), "taken");
    EXPECT_TRUE(fsys::exists(chosen));
    EXPECT_EQ(task->final_name(), "clip kept");
    EXPECT_TRUE(task->Setfinal_name("renamed"));
    EXPECT_EQ(read_file(e.out() + "/other/renamed.mp4"), written);
    EXPECT_FALSE(fsys::exists(chosen));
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
        // wiped one back.
        const std::string meta = task->meta_file();
        const std::string kept = read_file(meta);
        task->clear(false);
        task->set_thumb_data(orvid::base::TBytes(64, 1));
        EXPECT_FALSE(task->save_meta());
        EXPECT_EQ(read_file(meta), kept);
        task->clear(true);
        EXPECT_FALSE(fsys::exists(meta));
        EXPECT_FALSE(task->save_meta());
        EXPECT_FALSE(fsys::exists(meta));
    }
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
