/*
 * Checks how a captured ffprobe log of a disc turns into a list of playlists with durations, a
 * selection and streams, and how the command line for such a probe is built. The log tests hand
 * lines to bd_analyse_log, which fills the caller's vector and returns a classification. The order
 * of the lines matters, because a stream line counts only after a 'selected' line has named its
 * playlist. Sizes are asserted before elements are read, so a short result ends the test instead
 * of indexing past the end.
 */
#include "engine/bluray_playlists.h"

#include <gtest/gtest.h>

namespace orvid::engine {
namespace {

using R = EFFMpegBdParserResult;

// Lines as ffprobe writes them for a disc (libbluray's log, then the input
// description of the selected playlist).
std::vector<std::string> movie_log() {
    // One stream line stands ahead of the 'selected' line and one line ends in a carriage return
    // as well. A parser that collected streams too early would report four of them instead of
    // three.
    return {
        "[bluray @ 0x55d0c8a1b2c0] 3 usable playlists:\n",
        "[bluray @ 0x55d0c8a1b2c0] playlist 00800.mpls (1:54:32)\n",
        "[bluray @ 0x55d0c8a1b2c0] playlist 00001.mpls (0:00:15)\n",
        "  Stream #0:0[0x1011]: Video: dropped because nothing is selected yet\n",
        "[bluray @ 0x55d0c8a1b2c0] playlist 00002.mpls (0:01:20)\n",
        "[bluray @ 0x55d0c8a1b2c0] selected 00800.mpls\n",
        "Input #0, mpegts, from 'bluray:/media/disc':\r\n",
        "  Duration: 01:54:32.00, start: 11.650000, bitrate: N/A\n",
        "  Stream #0:0[0x1011]: Video: h264 (High) (HDMV / 0x564D4448), yuv420p, 1920x1080\n",
        "  Stream #0:1[0x1100]: Audio: dts (DTS-HD MA) ([134][0][0][0] / 0x0086), 48000 Hz\n",
        "  Stream #0:2[0x12A0]: Subtitle: hdmv_pgs_subtitle ([144][0][0][0] / 0x0090)\n",
    };
}

TEST(BdAnalyseLog, MovieSelectsTheNamedPlaylistAndTakesItsStreams) {
    std::vector<TBDPlaylistEntry> pl;
    ASSERT_EQ(bd_analyse_log(movie_log(), pl), R::ffbdparser_movie);
    ASSERT_EQ(pl.size(), 3u);
    EXPECT_EQ(pl[0].playlist_id, 800);
    // This makes 3600 + 3240 + 32 = 6,872 s, which is above the 5,400 s limit pinned in
    // EpisodeBoundaries, so the playlist cannot count as an episode.
    EXPECT_EQ(pl[0].duration_sec, 1 * 3600 + 54 * 60 + 32);
    EXPECT_EQ(pl[1].duration_sec, 15);
    EXPECT_EQ(pl[2].duration_sec, 80);
    EXPECT_TRUE(pl[0].is_selected);
    EXPECT_FALSE(pl[1].is_selected);
    EXPECT_FALSE(pl[2].is_selected);
    EXPECT_TRUE(pl[1].streams.empty());
    ASSERT_EQ(pl[0].streams.size(), 3u) << "the stream line before 'selected' is dropped";
    EXPECT_EQ(pl[0].streams[0].file_id, 0);
    EXPECT_EQ(pl[0].streams[0].stream_id, 0);
    // The bracketed identifier is read as hexadecimal: 0x1011 is 4113.
    EXPECT_EQ(pl[0].streams[0].program_id, 0x1011);
    EXPECT_EQ(pl[0].streams[0].stream_type, "Video");
    // Everything after the type and its colon is kept, so commas and parentheses do not end the
    // description, but the line break is gone.
    EXPECT_EQ(pl[0].streams[0].description, "h264 (High) (HDMV / 0x564D4448), yuv420p, 1920x1080");
    EXPECT_EQ(pl[0].streams[1].program_id, 0x1100);
    EXPECT_EQ(pl[0].streams[1].stream_type, "Audio");
    // Identifiers with hexadecimal letters are streams as well.
    EXPECT_EQ(pl[0].streams[2].program_id, 0x12A0);
    EXPECT_EQ(pl[0].streams[2].stream_type, "Subtitle");
}

// Each 0:44:10 playlist lasts 2,650 s and lies in the episode range. The fifth lasts 10,600 s,
// exactly the four together, and is far above the range although the log marks it as selected.
TEST(BdAnalyseLog, EpisodesAreSelectedAndTheLongPlaylistIsNot) {
    const std::vector<std::string> log = {
        "[bluray @ 0x1] playlist 00010.mpls (0:44:10)",  "[bluray @ 0x1] playlist 00011.mpls (0:44:10)",
        "[bluray @ 0x1] playlist 00012.mpls (0:44:10)",  "[bluray @ 0x1] playlist 00013.mpls (0:44:10)",
        "[bluray @ 0x1] playlist 00020.mpls (2:56:40)",  "[bluray @ 0x1] selected 00020.mpls",
        "    Stream #0:0[0x1011]: Video: h264",
    };
    std::vector<TBDPlaylistEntry> pl;
    ASSERT_EQ(bd_analyse_log(log, pl), R::ffbdparser_episodes);
    ASSERT_EQ(pl.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(pl[i].is_selected) << i;
        EXPECT_EQ(pl[i].playlist_id, 10 + i);
    }
    EXPECT_FALSE(pl[4].is_selected) << "the 'selected' mark gives way to the episode selection";
    EXPECT_EQ(pl[4].duration_sec, 2 * 3600 + 56 * 60 + 40);
}

// A length of 2,700 s would fit an episode, but one such playlist is not enough for the episodes
// result. Without a 'selected' line no playlist owns the stream line, so it is dropped.
TEST(BdAnalyseLog, SinglePlaylistWithoutSelectedLineIsAMovieWithNothingSelected) {
    std::vector<TBDPlaylistEntry> pl;
    ASSERT_EQ(bd_analyse_log({"[bluray @ 0x2] playlist 00001.mpls (0:45:00)", "  Stream #0:0[0x1011]: Video: x"}, pl),
              R::ffbdparser_movie);
    ASSERT_EQ(pl.size(), 1u);
    EXPECT_FALSE(pl[0].is_selected);
    EXPECT_TRUE(pl[0].streams.empty());
}

TEST(BdAnalyseLog, EpisodeBoundaries) {
    // The selected list needs one flag for each duration, because its size is compared with that
    // of the parsed list.
    struct Case {
        std::vector<std::string> durations;
        R result;
        std::vector<bool> selected;
        const char* why;
    };
    // Two playlists of 1,740 to 5,400 s are needed for episodes. Only then does the lower limit of
    // 1,500 s apply to the selection: 0:25:00 joins 0:30:00 and 0:40:00, but beside 0:30:00 alone
    // it leaves a single playlist in range and nothing is selected.
    const Case cases[] = {
        {{"0:29:00", "1:30:00"}, R::ffbdparser_episodes, {true, true}, "1,740 s and 5,400 s both count"},
        {{"0:28:59", "1:30:00"}, R::ffbdparser_movie, {false, false}, "1,739 s does not count"},
        {{"0:29:00", "1:30:01"}, R::ffbdparser_movie, {false, false}, "5,401 s does not count"},
        {{"0:25:00", "0:30:00", "0:40:00"}, R::ffbdparser_episodes, {true, true, true},
         "25 minutes is selected once two others count"},
        {{"0:25:00", "0:30:00"}, R::ffbdparser_movie, {false, false}, "25 minutes does not count itself"},
        {{"0:24:59", "0:30:00", "0:40:00"}, R::ffbdparser_episodes, {false, true, true}, "below 1,500 s not selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> log;
        for (size_t i = 0; i < c.durations.size(); ++i) {
            // The index supplies the fifth digit of the name, so a case can hold up to ten
            // durations before the names grow longer.
            log.push_back("[bluray @ 0xabc] playlist 0000" + std::to_string(i) + ".mpls (" + c.durations[i] + ")");
        }
        std::vector<TBDPlaylistEntry> pl;
        EXPECT_EQ(bd_analyse_log(log, pl), c.result);
        ASSERT_EQ(pl.size(), c.selected.size());
        for (size_t i = 0; i < pl.size(); ++i) EXPECT_EQ(pl[i].is_selected, c.selected[i]) << i;
    }
}

TEST(BdAnalyseLog, NoPlaylistIsNotABluray) {
    struct Case {
        std::vector<std::string> log;
        const char* why;
    };
    const Case cases[] = {
        {{}, "no output"},
        {{"bluray:/tmp/x: Invalid data found when processing input"}, "an ffprobe error"},
        {{"[bluray @ 0x1] selected 00800.mpls", "  Stream #0:0[0x1011]: Video: h264"}, "a selection alone"},
        {{"[bluray @ 0x1] Playlist 00800.mpls (1:00:00)"}, "matching is case-sensitive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The vector starts with one entry, which shows that old contents are cleared even when
        // the log holds no playlist.
        std::vector<TBDPlaylistEntry> pl{TBDPlaylistEntry{}};
        EXPECT_EQ(bd_analyse_log(c.log, pl), R::ffbdparser_not_bd);
        EXPECT_TRUE(pl.empty());
    }
}

TEST(BdAnalyseLog, UnreadableNumbers) {
    std::vector<TBDPlaylistEntry> pl;
    // Numbers too large for an integer do not discard their line: the playlist or stream is still
    // listed, with -1 in place of the number.
    bd_analyse_log({"[bluray @ 0x1] playlist 99999999999999999999.mpls (1:61:00)",
                    "[bluray @ 0x1] playlist 00005.mpls (12:00)", "[bluray @ 0x1] selected 00005.mpls",
                    "  Stream #0:99999999999999999999[0xFFFFFFFFFFFFFFFFFF]: Audio: ac3"},
                   pl);
    ASSERT_EQ(pl.size(), 2u);
    EXPECT_EQ(pl[0].playlist_id, -1);
    EXPECT_EQ(pl[0].duration_sec, 0) << "61 minutes is no time of day";
    EXPECT_EQ(pl[1].duration_sec, 12 * 3600) << "h:mm reads as hours and minutes";
    ASSERT_EQ(pl[1].streams.size(), 1u);
    EXPECT_EQ(pl[1].streams[0].stream_id, -1);
    EXPECT_EQ(pl[1].streams[0].program_id, -1);
    EXPECT_EQ(pl[1].streams[0].stream_type, "Audio");
}

TEST(BdProbeArgs, ExactCommandLine) {
    TMedia_source src;
    src.medias = {"/media/My Disc"};
    src.source_type = eMediaSourceType::media_source_bluray;
    // The path stays one element together with its 'bluray:' prefix, so the blank in it needs no
    // quoting.
    EXPECT_EQ(bd_probe_args("/usr/bin/ffprobe", src),
              (std::vector<std::string>{"/usr/bin/ffprobe", "-i", "bluray:/media/My Disc", "-hide_banner",
                                        "-show_error"}));
}

}  // namespace
}  // namespace orvid::engine
