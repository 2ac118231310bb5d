// JSON forms of the probe records: round trips, member names and order, the
// validity rules and tolerant reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/probe_records.h"

using namespace orvid::engine;

namespace {

// Fills at least one element in every list of the record, since an empty list would let a broken
// element reader pass the round trip. Many values sit at an edge on purpose, and the assertions
// below repeat them, so a change here has to be made there too.
tffmpeg_source_info sample_info() {
    tffmpeg_source_info i;
    // Without this flag SaveToJson writes nothing but the flag itself, and the round trip would
    // compare next to nothing.
    i.have_infos = true;
    i.source.medias = {"/v/a.ts", "/v/a.ts.1"};
    i.source.source_type = eMediaSourceType::media_source_concat;
    i.source_hash = "00112233445566778899aabbccddeeff";
    i.format.filename = "/v/a.ts";
    i.format.nb_streams = 2;
    i.format.format_name = "mpegts";
    i.format.duration = 12.25;
    // Past 4294967295, so a size squeezed through 32 bits would come back as 705032704.
    i.format.size = 5000000000LL;
    i.format.tags = {{"title", "Holiday"}};
    Tffmpeg_stream_info s;
    s.index = 0;
    s.codec_name = "h264";
    // The top bit of the 32 is set, so a tag taken through a signed 32-bit integer would turn
    // negative and miss the comparison in the round trip.
    s.codec_tag = 0xF1637661ULL;
    s.disposition.include(Effmpegdisposition::disposition_default);
    s.disposition.include(Effmpegdisposition::disposition_still_image);
    s.tags = {{"language", "eng"}};
    s.side_datas = {{"side_data_index", "0"}};
    s.closed_captions = true;
    s.loro_surmixlev = 0.5;
    s.level = -99;  // ffprobe's value for an unknown level
    s.nb_frames = -1;
    i.streams = {s};
    tffmpeg_program_info p;
    p.program_id = 1;
    p.pcr_pid = 256;
    p.stream = {s};
    i.programs = {p};
    Tffmpeg_chapter_info c;
    c.id = 7;
    c.end_time = 3.5;
    i.chapters = {c};
    Tffmpeg_packet_info pk;
    // Above 2147483647, the largest signed 32-bit value, but within the unsigned range.
    pk.packet_index = 4000000000u;
    pk.codec_type = "video";
    pk.flags = "K_";
    i.packets = {pk};
    Tffmpeg_frame_info f;
    f.media_type = "video";
    f.pict_type = u'B';
    // The initializer goes by position, and the JSON has another order: "odd" is the message,
    // written last, while 24 is the level and 3 the category.
    f.logs = {{"ctx", "0x1", "warning", "odd", 24, 3}};
    i.frames = {f};
    Tffmpeg_subtitle_info st;
    st.media_type = "subtitle";
    st.num_rects = 2;
    i.subtitles = {st};
    // Seven bytes make two groups of three and one left over, so the base64 text has to end in two
    // padding signs. The zero byte in the middle catches code that takes the data for a C string.
    i.thumb_data = {0x89, 'P', 'N', 'G', 0, 255, 10};
    // An identity with every field past 32 bits (and a time before 1970).
    i.source_files = {{"/v/a b.mkv", {0xFD01000000000001ULL, 0x1234567890ULL, 5000000000ULL, -1500000000LL, {}}}};
    return i;
}

}  // namespace

// Checks the written form first, then loads it and saves it again. Comparing the two JSON values
// finds a member that loading loses, but not one that saving never writes; the checks of single
// fields against the sample are there for that.
TEST(ProbeRecordsJson, SourceInfoRoundTrip) {
    const tffmpeg_source_info in = sample_info();
    TJson js = TJson::object();
    in.SaveToJson(js);
    // The order of the members is part of the format. The expected list is not alphabetical, so
    // the JSON object has to keep the order in which members were added.
    std::vector<std::string> keys;
    for (auto it = js.begin(); it != js.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"have_infos", "media_source", "source_hash", "format", "programs",
                                              "streams", "chapters", "packets", "frames", "subtitles", "thumb_data",
                                              "source_files"}));
    EXPECT_EQ(js["thumb_data"], "iVBORwD/Cg==");
    const TJson& st = js["streams"][0];
    EXPECT_EQ(st["disposition"], "disposition_default,disposition_still_image");
    EXPECT_EQ(st["codec_tag"], 0xF1637661ULL);
    EXPECT_EQ(st["level"], -99) << "negative 32-bit fields are written as they are";
    EXPECT_EQ(st["nb_frames"], -1);
    std::vector<std::string> skeys;
    for (auto it = st.begin(); it != st.end(); ++it) skeys.push_back(it.key());
    // Stops the test here on a mismatch, because the next lines index into the list. A member
    // added to the stream record changes this count, and one added ahead of side_datas also moves
    // the two positions checked below.
    ASSERT_EQ(skeys.size(), 57u);
    EXPECT_EQ(skeys[21], "side_datas") << "side_datas come before tags";
    EXPECT_EQ(skeys[22], "tags");
    EXPECT_EQ(js["frames"][0]["pict_type"], 66) << "the picture type is its character code";
    EXPECT_EQ(js["frames"][0]["logs"][0].dump(),
              R"({"context":"ctx","address":"0x1","severity":"warning","level":24,"category":3,"message":"odd"})");
    // Tags are the last member of the format and are written as a list of name and value pairs,
    // not as an object keyed by name.
    EXPECT_EQ(js["format"].back(), TJson::parse(R"([{"name":"title","value":"Holiday"}])"));

    tffmpeg_source_info out;
    // Goes through text rather than handing js over directly, so that loading sees the values as a
    // parser delivers them from a stored record.
    ASSERT_TRUE(out.LoadFromJson(TJson::parse(js.dump())));
    TJson again = TJson::object();
    out.SaveToJson(again);
    EXPECT_EQ(again, js) << "a round trip keeps every member";
    EXPECT_EQ(out.thumb_data, in.thumb_data);
    EXPECT_EQ(out.source_files, in.source_files);
    EXPECT_EQ(out.frames[0].pict_type, u'B');
    EXPECT_EQ(out.packets[0].packet_index, 4000000000u);
    EXPECT_EQ(out.streams[0].level, -99);
    EXPECT_EQ(out.streams[0].nb_frames, -1);
    EXPECT_TRUE(out.streams[0].disposition.contains(Effmpegdisposition::disposition_still_image));
    EXPECT_EQ(out.programs[0].stream[0].codec_name, "h264");
}

// Two kinds of bad input are told apart: a record without a probe or without a source is refused
// as a whole, while a damaged member inside a good record costs just that member.
TEST(ProbeRecordsJson, SourceInfoValidityAndDamage) {
    tffmpeg_source_info none;
    TJson js = TJson::object();
    none.SaveToJson(js);
    EXPECT_EQ(js.dump(), R"({"have_infos":false})") << "without a probe only have_infos is written";
    EXPECT_FALSE(tffmpeg_source_info().LoadFromJson(js));

    tffmpeg_source_info i;
    EXPECT_FALSE(i.LoadFromJson(TJson::parse(R"({"have_infos":true,"media_source":{"medias":[]}})")))
        << "a probe without a source is not valid";
    // Loads into the object that has just refused a record. Everything damaged here (the
    // thumbnail, two list elements, a text for a width, a number too large, a list where the
    // format object belongs) still has to give true.
    ASSERT_TRUE(i.LoadFromJson(TJson::parse(
        R"({"have_infos":true,"media_source":{"medias":["/a"]},"thumb_data":"@@not base64@@",)"
        R"("streams":[null,7,{"codec_name":"aac","width":"wide","nb_frames":99999999999}],"format":[]})")));
    EXPECT_TRUE(i.thumb_data.empty()) << "broken base64 leaves no thumbnail";
    // Damaged elements keep their place instead of being dropped, so the third stream is still
    // found at index 2.
    ASSERT_EQ(i.streams.size(), 3u);
    EXPECT_EQ(i.streams[0].codec_name, "") << "a non-object element reads as an empty record";
    EXPECT_EQ(i.streams[2].codec_name, "aac");
    EXPECT_EQ(i.streams[2].width, 0);
    // Cutting 99999999999 down to 32 bits would leave 1215752191, a believable but wrong count;
    // the field stays at 0 instead.
    EXPECT_EQ(i.streams[2].nb_frames, 0) << "a number beyond the field's width is not taken";
}

TEST(ProbeRecordsJson, ValidityRules) {
    struct Case {
        // A plain function pointer is enough because the lambdas capture nothing; each one names
        // the record type its row loads.
        bool (*load)(const TJson&);
        const char* json;
        bool valid;
    };
    // Loading returns whether the record holds what makes it worth keeping, not whether the JSON
    // was well formed. A tag needs no name if it has a value, a stream's index alone is too
    // little, and a program id of 0 counts as none while a chapter id of -1 is accepted.
    const Case cases[] = {
        {[](const TJson& j) { return Tffmpeg_tag().LoadFromJson(j); }, R"({"value":"x"})", true},
        {[](const TJson& j) { return Tffmpeg_tag().LoadFromJson(j); }, R"({})", false},
        {[](const TJson& j) { return Tffmpeg_log().LoadFromJson(j); }, R"({"context":"c"})", false},
        {[](const TJson& j) { return Tffmpeg_log().LoadFromJson(j); }, R"({"message":"m"})", true},
        {[](const TJson& j) { return Tffmpeg_format_info().LoadFromJson(j); }, R"({"format_name":"mp4"})", true},
        {[](const TJson& j) { return tffmpeg_program_info().LoadFromJson(j); }, R"({"program_id":0})", false},
        {[](const TJson& j) { return Tffmpeg_stream_info().LoadFromJson(j); }, R"({"index":3})", false},
        {[](const TJson& j) { return Tffmpeg_chapter_info().LoadFromJson(j); }, R"({"id":-1})", true},
        {[](const TJson& j) { return Tffmpeg_packet_info().LoadFromJson(j); }, R"({"codec_type":"audio"})", true},
        {[](const TJson& j) { return Tffmpeg_frame_info().LoadFromJson(j); }, R"(null)", false},
        {[](const TJson& j) { return Tffmpeg_subtitle_info().LoadFromJson(j); }, R"({"media_type":"s"})", true},
        {[](const TJson& j) { return Tffmpeg_pixel_format_info().LoadFromJson(j); }, R"({"name":"nv12"})", true},
        {[](const TJson& j) { return Tffmpeg_software_version_info().LoadFromJson(j); }, R"({"version":""})", false},
        {[](const TJson& j) { return Tffmpeg_library_version_info().LoadFromJson(j); }, R"({"name":"avutil"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.load(TJson::parse(c.json)), c.valid) << c.json;
}

TEST(ProbeRecordsJson, EngineRecordsRoundTrip) {
    Tffmpeg_pixel_format_info pf;
    pf.name = "yuv420p10be";
    pf.bits_per_pixel = 15;
    pf.flags.include(orvid::engine::eFFmpegPixelFormatInfoFlag::big_endian);
    pf.flags.include(orvid::engine::eFFmpegPixelFormatInfoFlag::pseudopal);
    pf.component = {{1, 10}, {2, 10}};
    TJson js = TJson::object();
    pf.SaveToJson(js);
    // Compares the whole text, so names, order and the joined flags are all fixed. nb_components
    // stays 0 beside two components: the count is written as stored, not taken from the list, and
    // zero fields are not left out.
    EXPECT_EQ(js.dump(),
              R"({"name":"yuv420p10be","nb_components":0,"log2_chroma_w":0,"log2_chroma_h":0,"bits_per_pixel":15,)"
              R"("flags":"big_endian,pseudopal","component":[{"index":1,"bit_depth":10},{"index":2,"bit_depth":10}]})");
    Tffmpeg_pixel_format_info back;
    ASSERT_TRUE(back.LoadFromJson(js));
    EXPECT_EQ(back.flags, pf.flags);
    EXPECT_EQ(back.component.size(), 2u);

    // The version packs the three numbers the way FFmpeg does: 59 * 65536 + 37 * 256 + 100 =
    // 3876196.
    Tffmpeg_library_version_info lib{"libavcodec", 59, 37, 100, 3876196, "Lavc59.37.100"};
    TJson lj = TJson::object();
    lib.SaveToJson(lj);
    EXPECT_EQ(lj.dump(),
              R"({"name":"libavcodec","major":59,"minor":37,"micro":100,"version":3876196,"ident":"Lavc59.37.100"})");
}

TEST(ProbeRecords, WhatCanBeConverted) {
    // Sets just the fields that the cases vary; everything else keeps its default, including the
    // stream's own duration, which would otherwise stand in for a missing format duration.
    auto stream = [](const char* type, const char* codec, int w, int h, int rate, int channels) {
        Tffmpeg_stream_info s;
        s.codec_type = type;
        s.codec_name = codec;
        s.width = w;
        s.height = h;
        s.sample_rate = rate;
        s.channels = channels;
        return s;
    };
    struct Case {
        std::vector<Tffmpeg_stream_info> streams;
        double duration;
        int64_t size;
        eMediaSourceType type;
        const char* reason;  // "" usable
        const char* why;
    };
    using T = eMediaSourceType;
    // The unusable rows each spoil one thing in an otherwise usable source, so the reason expected
    // is not a matter of which check runs first. The last two rows differ in the source type
    // alone: a size of 0 is refused for a file and accepted for a Blu-ray.
    const Case cases[] = {
        {{stream("video", "h264", 640, 360, 0, 0)}, 5, 1000, T::media_source_file, "", "a video"},
        {{stream("audio", "flac", 0, 0, 48000, 2)}, 5, 1000, T::media_source_file, "", "audio alone"},
        {{stream("video", "h264", 0, 0, 0, 0)}, 5, 1000, T::media_source_file,
         "no audio or video stream that can be decoded", "H.264 0x0: garbage taken for a stream"},
        {{stream("audio", "mp3", 0, 0, 0, 0)}, 5, 100000, T::media_source_file,
         "no audio or video stream that can be decoded", "random bytes named .mp3"},
        {{stream("video", "", 640, 360, 0, 0)}, 5, 1000, T::media_source_file,
         "no audio or video stream that can be decoded", "no codec"},
        {{stream("subtitle", "subrip", 0, 0, 0, 0)}, 5, 1000, T::media_source_file,
         "no audio or video stream that can be decoded", "subtitles alone"},
        {{stream("video", "h264", 640, 360, 0, 0)}, 0, 1000, T::media_source_file, "the source lasts no time",
         "zero duration"},
        {{stream("video", "h264", 640, 360, 0, 0)}, 5, 0, T::media_source_file, "the source holds no data",
         "zero size"},
        {{stream("video", "h264", 640, 360, 0, 0)}, 5, 0, T::media_source_bluray, "",
         "a disc's size is not reported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        tffmpeg_source_info info;
        info.streams = c.streams;
        info.format.duration = c.duration;
        info.format.size = c.size;
        info.source.source_type = c.type;
        // Starts with a leftover text, so a usable source passes only if the function empties the
        // reason itself.
        std::string reason = "x";
        EXPECT_EQ(probe_result_usable(info, reason), std::string(c.reason).empty());
        EXPECT_EQ(reason, c.reason);
    }
    // A stream's own duration, or a Blu-ray playlist's, is duration enough.
    tffmpeg_source_info info;
    // The format's duration is left unset here, so the length has to come from the stream or from
    // the source.
    info.streams = {stream("audio", "aac", 0, 0, 48000, 2)};
    info.format.size = 10;
    info.source.source_type = T::media_source_file;
    std::string reason;
    info.streams[0].duration = 2;
    EXPECT_TRUE(probe_result_usable(info, reason));
    // Taken away again, so that the second call can rest on the source's duration alone. The type
    // is still a plain file, which shows that duration_sec counts there too.
    info.streams[0].duration = 0;
    info.source.duration_sec = 2700;
    EXPECT_TRUE(probe_result_usable(info, reason));
}

TEST(ProbeRecordsJson, AnAnalysisSpeaksOnlyForTheFilesItRecorded) {
    const TSourceFileRecord a{"/v/a.mkv", {1, 10, 100, 1000, {}}}, b{"/v/b.ts", {1, 11, 100, 1000, {}}};
    // Takes the record by value, so each row alters a copy and a stays as recorded for the rows
    // after it.
    auto with = [](TSourceFileRecord r, auto change) {
        change(r.identity);
        return r;
    };
    struct Case {
        std::vector<TSourceFileRecord> recorded, now;
        std::vector<std::string> changed;
        const char* why;
    };
    // Inode, size and time each mark a file as changed on their own; the device number alone does
    // not. A file present now but missing from the recorded list counts as changed, so an empty
    // list speaks for nothing.
    const Case cases[] = {
        {{a, b}, {a, b}, {}, "the same files"},
        {{}, {a}, {"/v/a.mkv"}, "an earlier version's analysis names no file"},
        {{a, b}, {with(a, [](auto& i) { i.inode = 12; }), b}, {"/v/a.mkv"}, "renamed over: another inode"},
        {{a}, {with(a, [](auto& i) { i.size = 99; })}, {"/v/a.mkv"}, "written in place: another size"},
        {{a}, {with(a, [](auto& i) { i.mtime_ns = 1001; })}, {"/v/a.mkv"}, "touched: another time"},
        {{a}, {with(a, [](auto& i) { i.device = 2; })}, {}, "its drive back under another device number"},
        {{a},
         {with(a,
               [](auto& i) {
                   // Together with the row before, this shows that a new device number is forgiven
                   // only while the inode still matches; equal size and time do not make up for
                   // it.
                   i.device = 2;
                   i.inode = 12;
               })},
         {"/v/a.mkv"},
         "another file system, another inode (inodes numbered anew at each mount)"},
        {{a}, {a, b}, {"/v/b.ts"}, "a part the analysis did not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(changed_source_files(c.recorded, c.now), c.changed);
    }
    // Written by an earlier version: no record, so no file it speaks for.
    tffmpeg_source_info old;
    // The missing member does not make the record invalid: it loads with an empty list, which the
    // second case above then reports as a change for the file present now.
    ASSERT_TRUE(old.LoadFromJson(TJson::parse(R"({"have_infos":true,"media_source":{"medias":["/v/a.mkv"]}})")));
    EXPECT_TRUE(old.source_files.empty());
}
