// How far a source's streams run by ffprobe's packet listing, and the length
// a conversion's output is held to by it.
#include <gtest/gtest.h>

#include "engine/source_stream_ends.h"

using namespace orvid::engine;

TEST(SourceStreamEnds, ReadsEachStreamsFirstTimeAndLatestEnd) {
    TSourceStreamEnds ends;
    ASSERT_TRUE(parse_stream_ends(
        {
            "stream_index=1|pts_time=-0.021000|dts_time=-0.021000|duration_time=0.021000",
            "stream_index=0|pts_time=0.080000|dts_time=0.000000|duration_time=0.040000",
            // Reordered frames: the latest end is not the last line's.
            "stream_index=0|pts_time=2.960000|dts_time=2.880000|duration_time=0.040000",
            "stream_index=0|pts_time=2.920000|dts_time=2.920000|duration_time=0.040000",
            "stream_index=1|pts_time=N/A|dts_time=0.380000|duration_time=0.021000\r",
            "stream_index=1|pts_time=N/A|dts_time=N/A|duration_time=0.021000",
            "stream_index=2|pts_time=1.000000|dts_time=1.000000|duration_time=N/A",
            "[matroska,webm @ 0x55d0c0ffee00] File ended prematurely",
            "stream_index=x|pts_time=9.000000|dts_time=9.000000|duration_time=0.040000",
        },
        ends));
    ASSERT_EQ(ends.streams.size(), 3u);
    EXPECT_DOUBLE_EQ(ends.streams.at(0).first, 0.08);
    EXPECT_DOUBLE_EQ(ends.streams.at(0).end, 3.0);
    EXPECT_DOUBLE_EQ(ends.streams.at(1).first, -0.021);
    EXPECT_DOUBLE_EQ(ends.streams.at(1).end, 0.401) << "the decoding time where the packet has no other";
    EXPECT_DOUBLE_EQ(ends.stream_span(2), 0);
    EXPECT_DOUBLE_EQ(ends.stream_span(7), 0) << "no packet";
    EXPECT_DOUBLE_EQ(ends.file_span(), 3.021);

    EXPECT_FALSE(parse_stream_ends({"[NULL @ 0x1] Invalid data found when processing input", ""}, ends));
    EXPECT_TRUE(ends.streams.empty());
}

TEST(SourceStreamEnds, AnOutputIsHeldToWhatAWholeFilesConvertedStreamsHold) {
    // A picture of 0 (the first video) and a sound of 1 (the audio track).
    auto settings = [](bool video, double limit) {
        TFFconv_settings s;
        s.duration_limit = limit;
        orvid::ffmpeg::TFFconv_video_output v;
        v.enabled = video;
        v.source_stream = 0;
        s.out_videos.push_back(v);
        orvid::ffmpeg::TFFconv_audio_output a;
        a.enabled = true;
        a.source_stream = 1;
        s.out_audios.push_back(a);
        return s;
    };
    auto ends_of = [](double picture, double sound) {
        TSourceStreamEnds e;
        e.streams[0] = {0, picture};
        e.streams[1] = {0.1, sound};
        return e;
    };
    struct Case {
        const char* what;
        double picture, sound;  // where the streams end
        bool video;             // the picture is converted
        double limit, expected, held;
    };
    const Case cases[] = {
        {"sound alone, stopping before the picture", 3, 0.5, false, 0, 3, 0.4},
        {"sound alone, within a duration limit", 60, 30.1, false, 10, 10, 10},
        {"with the picture, which runs to the end", 3, 0.5, true, 0, 3, 3},
        {"a file cut off: the header's length stands", 0.5, 0.5, false, 0, 10, 10},
        {"a file cut off within rounding", 9, 0.5, false, 0, 10, 0.4},
        {"nothing probed to hold it to", 3, 0.5, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(held_output_seconds(ends_of(c.picture, c.sound), settings(c.video, c.limit), c.expected), c.held,
                    1e-9);
    }
    // Streams without a timed packet say nothing of the file.
    TSourceStreamEnds only_picture;
    only_picture.streams[0] = {0, 3};
    EXPECT_DOUBLE_EQ(held_output_seconds(only_picture, settings(false, 0), 3), 3);
    EXPECT_DOUBLE_EQ(held_output_seconds(TSourceStreamEnds{}, settings(false, 0), 3), 3);
}
