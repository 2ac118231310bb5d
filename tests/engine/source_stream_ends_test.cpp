// How far a source's streams run by ffprobe's packet listing, and the length
// a conversion's output is held to by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/source_stream_ends.h"

using namespace orvid::engine;

namespace {

// The listing fed to a reader in pieces of `piece` bytes (the pipe cuts it
// anywhere), then ended.
TStreamEndsReader read_in_pieces(const std::string& listing, size_t piece) {
    TStreamEndsReader r;
    for (size_t at = 0; at < listing.size(); at += piece) r.feed(std::string_view(listing).substr(at, piece));
    r.finish();
    return r;
}

}  // namespace

TEST(SourceStreamEnds, ReadsEachStreamsFirstTimeAndLatestEndInPiecesOfAnySize) {
    const std::string listing =
        "stream_index=1|pts_time=-0.021000|dts_time=-0.021000|duration_time=0.021000\n"
        "stream_index=0|pts_time=0.080000|dts_time=0.000000|duration_time=0.040000\r\n"
        // Reordered frames: the latest end is not the last line's.
        "stream_index=0|pts_time=2.960000|dts_time=2.880000|duration_time=0.040000\n"
        "stream_index=0|pts_time=2.920000|dts_time=2.920000|duration_time=0.040000\n"
        "stream_index=1|pts_time=N/A|dts_time=0.380000|duration_time=0.021000\r"
        "stream_index=1|pts_time=N/A|dts_time=N/A|duration_time=0.021000\n"
        "[matroska,webm @ 0x55d0c0ffee00] File ended prematurely\n"
        // A line longer than any packet line, with a packet's look at its end.
        + std::string(3000, 'x') + "stream_index=3|pts_time=50.000000|dts_time=50.0|duration_time=1\n"
        "stream_index=x|pts_time=9.000000|dts_time=9.000000|duration_time=0.040000\n"
        // The last line has no line end.
        "stream_index=2|pts_time=1.000000|dts_time=1.000000|duration_time=N/A";
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, listing.size()}) {
        SCOPED_TRACE(piece);
        const TStreamEndsReader r = read_in_pieces(listing, piece);
        ASSERT_TRUE(r.any());
        const TSourceStreamEnds& ends = r.ends();
        ASSERT_EQ(ends.streams.size(), 3u);
        EXPECT_DOUBLE_EQ(ends.streams.at(0).first, 0.08);
        EXPECT_DOUBLE_EQ(ends.streams.at(0).end, 3.0);
        EXPECT_DOUBLE_EQ(ends.streams.at(1).first, -0.021);
        EXPECT_DOUBLE_EQ(ends.streams.at(1).end, 0.401) << "the decoding time where the packet has no other";
        EXPECT_DOUBLE_EQ(ends.streams.at(2).first, 1.0) << "the last line, without its line end";
        EXPECT_DOUBLE_EQ(ends.stream_span(2), 0);
        EXPECT_DOUBLE_EQ(ends.stream_span(7), 0) << "no packet";
        EXPECT_DOUBLE_EQ(ends.file_span(), 3.021);
        EXPECT_EQ(r.held(), 0u);
    }

    const TStreamEndsReader none = read_in_pieces("[NULL @ 0x1] Invalid data found when processing input\n\n", 5);
    EXPECT_FALSE(none.any());
    EXPECT_TRUE(none.ends().streams.empty());
}

// A 4.5 h film's listing (picture at 25 fps, sound at 48 kHz in 1024-sample
// packets, the sound stopping at 4 h), well over a million lines, as a pipe
// gives it: the reader never holds more than one unfinished line.
TEST(SourceStreamEnds, ALongListingIsReadInTheMemoryOfOneLine) {
    TStreamEndsReader r;
    std::string block;
    size_t most_held = 0, lines = 0;
    auto flush = [&](bool last) {
        // Pieces of 65,536 bytes, as the runner reads them, cutting lines.
        size_t at = 0;
        while (block.size() - at >= 65536 || (last && at < block.size())) {
            const std::string_view piece = std::string_view(block).substr(at, 65536);
            r.feed(piece);
            at += piece.size();
            most_held = std::max(most_held, r.held());
        }
        block.erase(0, at);
    };
    const double sound_step = 1024.0 / 48000, film = 4.5 * 3600, sound_ends = 4 * 3600;
    char line[128];
    double picture = 0, sound = 0;
    for (int frame = 0; frame < film * 25; ++frame) {
        picture = frame / 25.0;
        block.append(line, std::snprintf(line, sizeof line,
                                         "stream_index=0|pts_time=%.6f|dts_time=%.6f|duration_time=0.040000\n",
                                         picture, picture));
        for (; sound <= picture && sound + sound_step <= sound_ends; sound += sound_step, ++lines)
            block.append(line, std::snprintf(line, sizeof line,
                                             "stream_index=1|pts_time=%.6f|dts_time=%.6f|duration_time=0.021333\n",
                                             sound, sound));
        ++lines;
        if (block.size() >= 1 << 20) flush(false);
    }
    flush(true);
    r.finish();
    EXPECT_GT(lines, 1'000'000u);
    EXPECT_LE(most_held, 100u) << "one packet line at most";
    ASSERT_EQ(r.ends().streams.size(), 2u);
    EXPECT_NEAR(r.ends().stream_span(0), film, 1e-6);
    EXPECT_NEAR(r.ends().streams.at(1).end, sound_ends, 0.03);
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

// A line that never ends (a damaged listing, a message without its line
// end) is never kept: the reader holds at most its bound of it, and reads
// the packet lines after it.
TEST(SourceStreamEnds, ALineWithoutEndIsNeverKept) {
    TStreamEndsReader r;
    const std::string piece(65536, 'x');
    size_t most_held = 0;
    for (int i = 0; i < 1024; ++i) {  // 64 MiB of one line
        r.feed(piece);
        most_held = std::max(most_held, r.held());
    }
    r.feed("stream_index=9|pts_time=1.0|dts_time=1.0|duration_time=0.5\n");
    r.feed("stream_index=0|pts_time=2.0|dts_time=2.0|duration_time=0.5\n");
    r.finish();
    EXPECT_LE(most_held, TStreamEndsReader::kMaxLine);
    ASSERT_EQ(r.ends().streams.size(), 1u) << "the overlong line, and its packet look at its end, are skipped";
    EXPECT_DOUBLE_EQ(r.ends().streams.at(0).end, 2.5);
}
