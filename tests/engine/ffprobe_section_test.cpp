// The section tree of ffprobe's text output: line grammar, value storage,
// typed lookups, stream reading across block boundaries, assignment onto the
// probe records, and malformed input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/stream.h"
#include "engine/ffprobe_section.h"
#include "support/temp_dir.h"

using namespace orvid::engine;

namespace {

// Uses EXPECT, so the root comes back even when the balance check fails and the calling test goes
// on with whatever was parsed. Balanced means that after the last line no section opened under the
// root is still open.
Pffprobe_section parsed(const std::vector<std::string>& lines, bool expect_balanced = true) {
    auto root = new_ffprobe_section("root");
    EXPECT_EQ(root->parse_array(lines), expect_balanced);
    return root;
}

// Feeds the same grammar through parse_stream instead of parse_array, so the splitting into lines
// and the block-wise reading are tested too. The result has the same meaning: false when a section
// stays open, when a footer meets the root or when the reading stops early.
bool parse_text(const Pffprobe_section& root, const std::string& text) {
    orvid::base::TMemoryStream ms(orvid::base::TBytes(text.begin(), text.end()));
    return root->parse_stream(ms);
}

// Expected values in AssignsProbeRecords are counted from this list, so a line added here can
// change them. It mixes on purpose: a lower-case [stream] pair, a STREAM inside PROGRAM that must
// not reach the top-level streams, two SIDE_DATA blocks, N/A values and a tag whose text contains
// an equals sign.
const std::vector<std::string> kProbe = {
    "[STREAM]",
    "index=0",
    "codec_name=h264",
    "codec_tag_string=avc1",
    "codec_tag=0x31637661",
    "width=320",
    "height=240",
    "duration=N/A",
    "start_time=0.000000",
    "is_avc=true",
    "closed_captions=0",
    "DISPOSITION:default=1",
    "DISPOSITION:dub=0",
    "DISPOSITION:forced=1",
    "TAG:language=und",
    "TAG:handler_name=VideoHandler",
    "TAG:BPS=4000000",
    "[SIDE_DATA]",
    "side_data_type=Display Matrix",
    "[/SIDE_DATA]",
    "[SIDE_DATA]",
    "rotation=-90",
    "[/SIDE_DATA]",
    "[/STREAM]",
    "[stream]",
    "index=1",
    "codec_name=aac",
    "sample_rate=48000",
    "channels=2",
    "TAG:language=eng",
    "[/stream]",
    "[PROGRAM]",
    "program_id=1",
    "pmt_pid=4096",
    "[STREAM]",
    "index=0",
    "codec_name=mpeg2video",
    "[/STREAM]",
    "[/PROGRAM]",
    "[FORMAT]",
    "filename=a.mkv",
    "nb_streams=2",
    "format_name=matroska,webm",
    "duration=10.5",
    "size=123456",
    "bit_rate=N/A",
    "TAG:title=Holiday = fun",
    "[/FORMAT]",
    "[ERROR]",
    "code=-2",
    "[/ERROR]",
};

}  // namespace

// parse_line returns the section that takes the next line, so the test follows that pointer as a
// reader does and checks the name it lands on after each line.
TEST(FfprobeSection, LineGrammar) {
    auto root = new_ffprobe_section("root");
    struct Step {
        std::string line;
        const char* next;  // name of the section taking the next line; nullptr: none
        const char* why;
    };
    // The order matters, as each line is read by the section the one before it returned. [/OTHER]
    // closes FORMAT although the names differ, which leaves the root current, and so the following
    // [/FORMAT] is the footer that ends the text.
    const Step steps[] = {
        {"", "root", "an empty line changes nothing"},
        {" \t\x01", "root", "control characters are trimmed away"},
        {"  [FORMAT]  ", "FORMAT", "a trimmed header opens a child"},
        {"key= spaced =x", "FORMAT", "a value line"},
        {"[/OTHER]", "root", "a footer closes whatever section is open"},
        {"[/FORMAT]", nullptr, "a footer at the root ends the text"},
    };
    // Only the last step may expect nullptr: a step after it would call parse_line through an
    // empty pointer.
    Pffprobe_section cur = root;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        cur = cur->parse_line(s.line);
        if (s.next) {
            ASSERT_TRUE(cur);
            EXPECT_EQ(cur->section_name(), s.next);
        } else {
            EXPECT_FALSE(cur);
        }
    }
    std::vector<Pffprobe_section> fmt;
    // FORMAT was opened in upper case and is asked for in lower case, and the key stored as "key"
    // is asked for as "KEY": both lookups ignore case.
    ASSERT_TRUE(root->have_sections("format", fmt, false));
    std::string v;
    ASSERT_TRUE(fmt[0]->have_string("KEY", v));
    EXPECT_EQ(v, " spaced =x") << "the value keeps its blank and a second equals sign";
}

// One section takes all the cases in turn, and the checks after the loop look at the state they
// leave together, so the order of the cases is part of the test.
TEST(FfprobeSection, StoringValues) {
    auto s = new_ffprobe_section("s");
    struct Case {
        const char* key;
        const char* value;
        bool stored;
    };
    // The disposition list grows step by step: default=0 stores an empty list, default=1 gives
    // "default", Forced=True gives "default,forced" in lower case, dub=1 appends dub and dub=false
    // takes it out again. Only N/A is refused; a line without an equals sign is stored as a key
    // with an empty value.
    const Case cases[] = {
        {"Codec_Name", "h265", true},  {"codec_name", "h264", true},   {"duration", "N/A", false},
        {"DISPOSITION:default", "0", true}, {"DISPOSITION:default", "1", true}, {"DISPOSITION:Forced", "True", true},
        {"DISPOSITION:dub", "1", true},  {"DISPOSITION:dub", "false", true}, {"FLAGS:planar", "0", true},
        {"TAG:Title", "Holiday", true},  {"TAG:track", "1", true},      {"TAG:BPS", "4000000", true},
        {"DISPOSITION:weird", "abc", true}, {":lead", "x", true},     {"bare line", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(s->set_value(c.key, c.value), c.stored) << c.key << "=" << c.value;
    std::string v;
    EXPECT_TRUE(s->have_string("codec_name", v));
    EXPECT_EQ(v, "h264") << "a repeated key keeps its last value";
    EXPECT_FALSE(s->have_value("duration"));
    EXPECT_TRUE(s->have_string("disposition", v));
    EXPECT_EQ(v, "default,forced") << "flags list the members set, a false flag removes one";
    EXPECT_TRUE(s->have_string("flags", v));
    EXPECT_EQ(v, "") << "a false flag on a new prefix stores an empty list";
    // The colon cut leaves "DISPOSITION", which is present because flags were stored under it; the
    // part after the colon plays no role, so a true result says nothing about a single flag.
    EXPECT_TRUE(s->have_value("DISPOSITION:anything")) << "have_value cuts at the colon";
    EXPECT_TRUE(s->have_string(":lead", v)) << "a colon in the first place is no prefix";
    EXPECT_EQ(v, "x");
    EXPECT_TRUE(s->have_value("bare line"));

    // Tags keep the order in which they were stored, under lower-case names without the prefix.
    // "weird" is among them because "abc" is no boolean: a prefixed key whose value can't be a
    // flag becomes a tag. TAG:track=1 stays a tag although 1 would read as true.
    const std::vector<Tffmpeg_tag> expected = {
        {"title", "Holiday"}, {"track", "1"}, {"bps", "4000000"}, {"weird", "abc"}};
    const auto tags = s->tags();
    ASSERT_EQ(tags.size(), expected.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].name, expected[i].name);
        EXPECT_EQ(tags[i].value, expected[i].value) << "numeric tag values are kept as tags";
    }
    EXPECT_FALSE(s->have_value("tag")) << "tags never become flags";

    // A list set as a plain value takes flags like one built from flags.
    auto p = new_ffprobe_section("p");
    struct Step { const char* key; const char* value; const char* list; };
    // Each step works on the list the step before left. Members are matched without regard to
    // case, so BIG_ENDIAN=0 removes "Big_Endian"; when big_endian is set again it goes to the end,
    // in lower case. Clearing a member that isn't listed, such as alpha, changes nothing.
    const Step steps[] = {
        {"flags", "Big_Endian,planar", "Big_Endian,planar"},
        {"FLAGS:big_endian", "1", "Big_Endian,planar"},  // listed already, in another case
        {"FLAGS:rgb", "1", "Big_Endian,planar,rgb"},
        {"FLAGS:BIG_ENDIAN", "0", "planar,rgb"},
        {"FLAGS:alpha", "0", "planar,rgb"},
        {"FLAGS:big_endian", "1", "planar,rgb,big_endian"},
        {"flags", "hwaccel", "hwaccel"},  // a plain value replaces the list
        {"FLAGS:rgb", "0", "hwaccel"},
        {"FLAGS:hwaccel", "false", ""},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(std::string(st.key) + "=" + st.value);
        p->set_value(st.key, st.value);
        // The lookup must succeed even after the last step: removing the final member leaves the
        // key with an empty list instead of dropping the key.
        EXPECT_TRUE(p->have_string("flags", v));
        EXPECT_EQ(v, st.list);
    }
}

TEST(FfprobeSection, TypedLookups) {
    // The integers come in decimal and in three hexadecimal spellings, 0x, x and $. The blanks
    // after "i=" are part of the stored value, so the number lookup has to skip them itself.
    auto s = parsed({"i=  -42", "h=0x31637661", "x=x1F", "d=$ff", "big=2147483648", "neg=-2147483648",
                     "f=12.5", "e=1e3", "bad=12abc", "b1=TRUE", "b0=0", "bn=no", "empty="});
    int32_t i = 7;
    int64_t i64 = 0;
    double d = 0;
    float f = 0;
    bool b = false;
    std::string str = "old";
    EXPECT_TRUE(s->have_int("i", i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(s->have_int("H", i));
    EXPECT_EQ(i, 0x31637661);
    EXPECT_TRUE(s->have_int("x", i));
    EXPECT_EQ(i, 31);
    EXPECT_TRUE(s->have_int("d", i));
    EXPECT_EQ(i, 255);
    i = 7;
    // 2147483648 is one more than the largest int32_t, so the 32-bit lookup fails where the 64-bit
    // one succeeds. Its negative counterpart below is exactly INT32_MIN and still fits.
    EXPECT_FALSE(s->have_int("big", i)) << "a number must fit the width";
    EXPECT_TRUE(s->have_int64("big", i64));
    EXPECT_EQ(i64, 2147483648LL);
    EXPECT_TRUE(s->have_int("neg", i));
    EXPECT_EQ(i, INT32_MIN);
    // Letters after the digits make the whole value unreadable; it isn't cut to 12. A failed
    // number lookup leaves its output alone, which is why i still holds INT32_MIN from the lookup
    // before.
    EXPECT_FALSE(s->have_int("bad", i));
    EXPECT_FALSE(s->have_int("missing", i));
    EXPECT_EQ(i, INT32_MIN) << "absent keys leave the output alone";
    EXPECT_TRUE(s->have_double("f", d));
    EXPECT_DOUBLE_EQ(d, 12.5);
    EXPECT_TRUE(s->have_single("e", f));
    EXPECT_FLOAT_EQ(f, 1000.0f);
    EXPECT_FALSE(s->have_double("bad", d));
    EXPECT_TRUE(s->have_boolean("b1", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(s->have_boolean("b0", b));
    EXPECT_FALSE(b);
    // "no" is not taken as a boolean, so the lookup reports failure instead of false; a caller has
    // to look at the result before using the output.
    EXPECT_FALSE(s->have_boolean("bn", b));
    // Differs from the number lookups, which keep the old output on failure: here "old" is lost
    // although the key is missing.
    EXPECT_FALSE(s->have_string("missing", str));
    EXPECT_EQ(str, "") << "have_string empties its output first";
    // A key with nothing after the equals sign counts as present, so the result, not the empty
    // text, tells it from a missing key.
    EXPECT_TRUE(s->have_string("empty", str));

    Effmpegdispositions set;
    // The unknown name stands between two known ones, so finding forced in the set proves that the
    // reading goes on past a name it can't match.
    auto d2 = parsed({"DISPOSITION:default=1", "DISPOSITION:non_diegetic=1", "DISPOSITION:forced=1"});
    EXPECT_FALSE(d2->have_set("disposition", &set, orvid::base::type_info_of<Effmpegdispositions>()))
        << "a name no member contains makes the lookup false";
    EXPECT_TRUE(set.contains(Effmpegdisposition::disposition_default)) << "the known members are set anyway";
    EXPECT_TRUE(set.contains(Effmpegdisposition::disposition_forced));
}

TEST(FfprobeSection, SectionsLookups) {
    // The lines build three children of the root: A holding a holding B holding A, then c holding
    // A, then an empty A. The innermost A and the one in c sit below sections that don't match, so
    // the deep search must miss both.
    auto root = parsed({"[A]", "[a]", "[B]", "[A]", "[/A]", "[/B]", "[/a]", "[/A]", "[c]", "[A]", "[/A]", "[/c]", "[A]",
                        "[/A]"});
    std::vector<Pffprobe_section> flat, deep;
    ASSERT_TRUE(root->have_sections("A", flat, false));
    EXPECT_EQ(flat.size(), 2u) << "only direct children";
    ASSERT_TRUE(root->have_sections("a", deep, true));
    // matching children are entered (their own matches come first); others are not
    ASSERT_EQ(deep.size(), 3u);
    // The nested "a" precedes the A that contains it, since a section's own matches are added
    // before the section itself. The last entry is the root's empty third child.
    EXPECT_EQ(deep[0]->section_name(), "a");
    EXPECT_EQ(deep[1]->section_name(), "A");
    EXPECT_EQ(deep[2]->section_name(), "A");
    EXPECT_EQ(deep[1]->sections().size(), 1u);
    // The null entry stands for anything a caller already had in the list: a search with no match
    // must neither touch it nor trip over it, so the size stays at 3 + 1.
    deep.push_back(nullptr);
    root->have_sections("none", deep, true);
    EXPECT_EQ(deep.size(), 4u) << "the list is appended to, never emptied";
}

// Each text is read as a stream and then assigned to a record, so a case shows both whether the
// sections were closed and how far the reading got.
TEST(FfprobeSection, ParseStreamLineBreaksAndBlockBoundaries) {
    struct Case {
        std::string text;
        bool balanced;
        int32_t nb_streams;  // of FORMAT, -1 when it must stay unset
        const char* why;
    };
    // The 9 is "[FORMAT]" with its line break, the 2 is "k=" and the 1 is the CR: 9 + 2 + 131060 +
    // 1 = 131072. The LF is then the first byte of the second block, and must not count as a line
    // of its own. If the reader's block size changes, this length has to change with it.
    const std::string pad(131072 - 9 - 2 - 1, 'p');  // "k=" + pad + CR ends right at the first block's end
    // An unbalanced text can still deliver values. With the final break missing, the footer is
    // dropped and FORMAT stays open, yet its nb_streams=4 is kept. The 200000-byte line can't fit
    // a block of 131072, so nothing after it is read and nb_streams keeps its starting value.
    const Case cases[] = {
        {"[FORMAT]\r\nnb_streams=3\r\n[/FORMAT]\r\n", true, 3, "CR LF breaks"},
        {"[FORMAT]\n\n\r\rnb_streams=4\n[/FORMAT]\r\n\n", true, 4, "runs of breaks end one line"},
        {"[FORMAT]\nnb_streams=4\n[/FORMAT]", false, 4, "the last line without a break is dropped"},
        {"[FORMAT]\nnb_streams=5\n[/FORMAT]\n[/FORMAT]\nnb_streams=6\n", false, 5,
         "a footer at the root stops the reading"},
        {"[FORMAT]\n" + std::string("k=") + pad + "\r\nnb_streams=7\n[/FORMAT]\n", true, 7,
         "a break run split by the block boundary"},
        {"[FORMAT]\nk=" + std::string(200000, 'v') + "\nnb_streams=8\n[/FORMAT]\n", false, -1,
         "a line longer than the block ends the reading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto root = new_ffprobe_section("r");
        EXPECT_EQ(parse_text(root, c.text), c.balanced);
        tffmpeg_source_info info;
        // -1 marks a field that no line set; the default of 0 could be mistaken for a value that
        // was read.
        info.format.nb_streams = -1;
        root->assign_to(info);
        EXPECT_EQ(info.format.nb_streams, c.nb_streams);
    }
}

TEST(FfprobeSection, ParseFileAndClear) {
    orvid::test::TempDir d;
    orvid::test::write_file(d.file("probe.txt"), "[FORMAT]\nformat_name=mov\n[/FORMAT]\n");
    auto root = new_ffprobe_section("x");
    // Put in before the parsing so that its absence afterwards proves the clearing; the section's
    // first name, "x", is likewise replaced by the path of the file.
    root->set_value("stale", "1");
    ASSERT_TRUE(root->parse_file(d.file("probe.txt")));
    EXPECT_EQ(root->section_name(), d.file("probe.txt"));
    EXPECT_FALSE(root->have_value("stale")) << "parse_file clears first";
    EXPECT_EQ(root->sections().size(), 1u);
    EXPECT_FALSE(root->parse_file(d.file("missing.txt")));
    root->clear();
    EXPECT_EQ(root->section_name(), "");
    EXPECT_TRUE(root->sections().empty());
}

TEST(FfprobeSection, AssignsProbeRecords) {
    auto root = parsed(kProbe);
    tffmpeg_source_info info;
    // An array is refilled only when the tree has sections for it. Two empty frames are put in
    // first, so their surviving shows that a missing kind of section doesn't empty the array.
    info.frames.resize(2);  // no FRAME sections: left as they are
    const int32_t n = root->assign_to(info);
    // The count covers FORMAT's own values alone: bit_rate is N/A and so was not stored, the title
    // goes to the tags without being counted, and the streams and programs add nothing.
    EXPECT_EQ(n, 5) << "FORMAT's readable values: filename, nb_streams, format_name, duration, size";
    ASSERT_EQ(info.streams.size(), 2u) << "[STREAM] and [stream] both fill streams; program streams stay out";
    EXPECT_EQ(info.frames.size(), 2u);
    const auto& v = info.streams[0];
    EXPECT_EQ(v.codec_name, "h264");
    EXPECT_EQ(v.codec_tag, 0x31637661u);
    EXPECT_EQ(v.codec_tag_string, "avc1");
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.duration, 0.0) << "N/A leaves the field alone";
    EXPECT_TRUE(v.is_avc);
    EXPECT_TRUE(v.disposition.contains(Effmpegdisposition::disposition_default));
    EXPECT_TRUE(v.disposition.contains(Effmpegdisposition::disposition_forced));
    EXPECT_FALSE(v.disposition.contains(Effmpegdisposition::disposition_dub));
    Tffmpeg_tag tag;
    ASSERT_TRUE(v.have_tag("language", tag));
    EXPECT_EQ(tag.value, "und");
    ASSERT_TRUE(v.have_tag("bps", tag));
    EXPECT_EQ(tag.value, "4000000");
    // Tag names are in lower case once stored, so a caller has to ask in lower case. This differs
    // from have_string and have_sections, which ignore case. The miss also empties the tag passed
    // in, which still held "bps" from the lookup before.
    EXPECT_FALSE(v.have_tag("Language", tag)) << "tag names compare exactly";
    EXPECT_EQ(tag.name, "");
    // The SIDE_DATA blocks are flattened into one list. An entry side_data_index with the block's
    // number, counted from 0, comes before each block's own values, so two blocks of one value
    // each give four entries.
    const std::vector<std::pair<std::string, std::string>> side = {
        {"side_data_index", "0"}, {"side_data_type", "Display Matrix"}, {"side_data_index", "1"}, {"rotation", "-90"}};
    ASSERT_EQ(v.side_datas.size(), side.size());
    for (size_t i = 0; i < side.size(); ++i) {
        EXPECT_EQ(v.side_datas[i].name, side[i].first);
        EXPECT_EQ(v.side_datas[i].value, side[i].second);
    }
    ASSERT_TRUE(v.have_side("rotation", tag));
    EXPECT_EQ(info.streams[1].sample_rate, 48000);
    ASSERT_EQ(info.programs.size(), 1u);
    EXPECT_EQ(info.programs[0].pmt_pid, 4096);
    ASSERT_EQ(info.programs[0].stream.size(), 1u);
    EXPECT_EQ(info.programs[0].stream[0].codec_name, "mpeg2video");
    EXPECT_EQ(info.format.format_name, "matroska,webm");
    EXPECT_DOUBLE_EQ(info.format.duration, 10.5);
    EXPECT_EQ(info.format.bit_rate, 0);
    ASSERT_EQ(info.format.tags.size(), 1u);
    EXPECT_EQ(info.format.tags[0].value, "Holiday = fun");

    // assigning again replaces the tags exactly and refills the arrays
    info.format.tags.push_back({"extra", "x"});
    // Works on a record that is already filled: the added tag must go, and the two streams must
    // replace the earlier two instead of making four.
    root->assign_to(info);
    EXPECT_EQ(info.format.tags.size(), 1u);
    EXPECT_EQ(info.streams.size(), 2u);
}

TEST(FfprobeSection, AssignmentCountsAndStrings) {
    tffmpeg_source_info info;
    // The count must not be read as a measure of success for the streams: it is 0 here while both
    // streams, even the empty one, are added.
    EXPECT_EQ(parsed({"[STREAM]", "codec_name=h264", "[/STREAM]", "[STREAM]", "[/STREAM]"})->assign_to(info), 0)
        << "a root without FORMAT gives 0 however many streams it has";
    EXPECT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(parsed({"[FORMAT]", "duration=N/A", "[/FORMAT]"})->assign_to(info), 0);
    // The header is in lower case here, so FORMAT too is found without regard to case.
    EXPECT_EQ(parsed({"[format]", "probe_score=100", "[/format]"})->assign_to(info), 1);

    Tffmpeg_stream_info st;
    // Old entries are placed in both lists because the two behave differently when the section has
    // nothing for them: tags are emptied, side_datas are kept.
    st.tags = {{"old", "x"}};
    st.side_datas = {{"old", "x"}};
    auto bare = parsed({"codec_name=vp9", "DISPOSITION:default=0"});
    // A flag that is off still stores its prefix with an empty list, and assigning that list to
    // the set counts as one value beside codec_name.
    EXPECT_EQ(bare->assign_to(st), 2) << "codec_name and an empty disposition list";
    EXPECT_TRUE(st.tags.empty()) << "a section without tags empties tags";
    EXPECT_EQ(st.side_datas.size(), 1u) << "no SIDE_DATA leaves side_datas alone";
    EXPECT_FALSE(st.disposition.contains(Effmpegdisposition::disposition_default));

    std::string text;
    auto kv = parsed({"a=1", "b=2"});
    // With a string as the target the values are written out as text, one key=value per line with
    // CR LF between them and none at the end. The result is 0 here although two values were
    // written; -1, as below, marks a type that can't be filled, and leaves the target as it was.
    EXPECT_EQ(kv->rtti_assignto(&text, orvid::base::type_info_of<std::string>()), 0);
    EXPECT_EQ(text, "a=1\r\nb=2");
    int32_t other = 5;
    EXPECT_EQ(kv->rtti_assignto(&other, orvid::base::type_info_of<int32_t>()), -1);
    EXPECT_EQ(other, 5);

    Tffmpeg_frame_info fr;
    auto frame = parsed({"media_type=video", "pict_type=I", "key_frame=1", "pkt_size=100", "[LOG]", "message=m",
                         "level=32", "[/LOG]"});
    // The four values are those of the frame itself. The LOG child fills logs without being
    // counted, and pict_type takes the single letter of its text.
    EXPECT_EQ(frame->assign_to(fr), 4);
    EXPECT_EQ(fr.pict_type, u'I');
    ASSERT_EQ(fr.logs.size(), 1u);
    EXPECT_EQ(fr.logs[0].message, "m");
    EXPECT_EQ(fr.logs[0].level, 32);
}

TEST(FfprobeSection, EngineRecords) {
    auto root = new_ffprobe_section("ffprobe");
    ASSERT_TRUE(root->parse_array({
        "[PROGRAM_VERSION]", "version=5.1.9", "copyright=Copyright (c)", "compiler_ident=gcc 12",
        "configuration=--prefix=/usr --enable-gpl", "[/PROGRAM_VERSION]",
        "[LIBRARY_VERSION]", "name=libavutil", "major=57", "minor=28", "micro=100", "version=3744868", "ident=Lavu57",
        "[/LIBRARY_VERSION]",
        "[PIXEL_FORMAT]", "name=yuv420p10be", "nb_components=3", "log2_chroma_w=1", "log2_chroma_h=1",
        "bits_per_pixel=15", "FLAGS:big_endian=1", "FLAGS:palette=0", "FLAGS:planar=1", "FLAGS:rgb=0",
        "[COMPONENT]", "index=1", "bit_depth=10", "[/COMPONENT]", "[COMPONENT]", "index=2", "bit_depth=10",
        "[/COMPONENT]",
        "[/PIXEL_FORMAT]",
    }));
    std::vector<Pffprobe_section> list;
    ASSERT_TRUE(root->have_sections("PROGRAM_VERSION", list, false));
    Tffmpeg_software_version_info sw;
    // Four lines, four values. The configuration text has an equals sign of its own, and only the
    // first one on the line splits key from value.
    EXPECT_EQ(list[0]->assign_to(sw), 4);
    EXPECT_EQ(sw.configuration, "--prefix=/usr --enable-gpl");
    // have_sections appends, so without emptying the list, list[0] would still be the section
    // found before.
    list.clear();
    ASSERT_TRUE(root->have_sections("LIBRARY_VERSION", list, false));
    Tffmpeg_library_version_info lib;
    EXPECT_EQ(list[0]->assign_to(lib), 6);
    EXPECT_EQ(lib.version, 3744868);
    list.clear();
    ASSERT_TRUE(root->have_sections("PIXEL_FORMAT", list, false));
    Tffmpeg_pixel_format_info pf;
    // Five plain values and the flag list make six: the four FLAGS lines were merged under one
    // key, which holds "big_endian,planar". The COMPONENT children fill their array without being
    // counted.
    EXPECT_EQ(list[0]->assign_to(pf), 6);
    EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::big_endian));
    EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::planar));
    EXPECT_FALSE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::rgb));
    ASSERT_EQ(pf.component.size(), 2u);
    EXPECT_EQ(pf.component[1].index, 2);
    EXPECT_EQ(pf.component[1].bit_depth, 10);
}

TEST(FfprobeSection, MalformedInputNeverBreaksTheTree) {
    // deep nesting: parsing, lookups, assignment and release without recursion
    std::string deep;
    // Each header opens a section inside the one before and none is closed, giving a chain 200000
    // deep; code calling itself once per level could run out of stack on it.
    for (int i = 0; i < 200000; ++i) deep += "[STREAM]\n";
    auto root = new_ffprobe_section("deep");
    EXPECT_FALSE(parse_text(root, deep));
    std::vector<Pffprobe_section> all;
    EXPECT_TRUE(root->have_sections("stream", all, true));
    EXPECT_EQ(all.size(), 200000u);
    // The list holds references to the sections, so it has to let go first; otherwise the root's
    // release below would not take the whole chain down at once.
    all.clear();
    tffmpeg_source_info info;
    EXPECT_EQ(root->assign_to(info), 0);
    // Only the outermost STREAM is a direct child of the root; the others lie inside it and give
    // no further streams.
    EXPECT_EQ(info.streams.size(), 1u);
    root.reset();  // the tree goes away without a deep chain of destructors

    struct Case {
        std::vector<std::string> lines;
        const char* why;
    };
    // The first and the last case have no FORMAT, so nb_streams keeps its 0 there. In the second,
    // the count of 20 digits fits no 64-bit integer and is dropped instead of being cut or
    // wrapped.
    const Case cases[] = {
        {{"[", "]", "[]", "[/]", "=", "==", "[ ]"}, "bracket and equals fragments"},
        {{"[FORMAT]", "nb_streams=99999999999999999999", "size=-0x8000000000000000", "probe_score=0x",
          "duration=1e999999", "start_time=nan", "[/FORMAT]"},
         "counts out of range and odd numbers"},
        {{"[STREAM]", "codec_name=\xff\xfe", "TAG:\xc3=\x80", "[/STREAM]"}, "ill-formed UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = new_ffprobe_section("m");
        // The result is ignored on purpose: what matters is that the odd lines can be parsed,
        // assigned and saved, not whether they balance.
        r->parse_array(c.lines);
        tffmpeg_source_info i2;
        r->assign_to(i2);
        TJson js = TJson::object();
        i2.have_infos = true;
        i2.source.medias = {"m"};
        i2.SaveToJson(js);
        // Bytes such as \xff\xfe come in through codec_name and through a tag's name and value, so
        // they must have become valid text before the record is dumped.
        EXPECT_NO_THROW((void)js.dump()) << "every text is valid UTF-8";
        EXPECT_EQ(i2.format.nb_streams, 0);
    }
}

namespace {

// What Debian 12's ffprobe writes with "-of ini" for a short Matroska file
// (trimmed to the values the checks read), once with plain tags and once with
// tags that hold line breaks, "=", "#", ":", a backslash and section lines.
std::string ini_probe(const std::string& handler, const std::string& title) {
    // Both arguments go in as given, so the caller has to escape them. Each doubled backslash is a
    // single one in the text: "4\\:3" is written as 4\:3 and has to be read as 4:3. The
    // displaymatrix line holds two escaped breaks as part of its value and one real break that
    // ends it.
    return "# ffprobe output\n"
           "\n"
           "[streams.stream.0]\n"
           "index=0\n"
           "codec_name=h264\n"
           "codec_type=video\n"
           "width=64\n"
           "height=48\n"
           "sample_aspect_ratio=1\\:1\n"
           "display_aspect_ratio=4\\:3\n"
           "nb_frames=N/A\n"
           "duration=1.000000\n"
           "\n"
           "[streams.stream.0.disposition]\n"
           "default=1\n"
           "forced=0\n"
           "\n"
           "[streams.stream.0.tags]\n"
           "HANDLER_NAME=" + handler + "\n"
           "ENCODER=Lavc59.37.100 libx264\n"
           "DURATION=00\\:00\\:01.000000000\n"
           "\n"
           "[streams.stream.0.side_data_list.side_data.0]\n"
           "side_data_type=Display Matrix\n"
           "displaymatrix=\\n00000000\\:            0       65536           0\\n\n"
           "rotation=-90\n"
           "\n"
           "[format]\n"
           "filename=hol.mkv\n"
           "nb_streams=1\n"
           "format_name=matroska,webm\n"
           "duration=1.000000\n"
           "size=6179\n"
           "\n"
           "[format.tags]\n"
           "title=" + title + "\n"
           "ENCODER=Lavf59.27.100\n";
}

tffmpeg_source_info read_ini(const std::string& text) {
    auto root = new_ffprobe_section("hol.mkv");
    Tffprobe_ini_reader reader(root);
    std::istringstream is(text);
    // getline drops the line break and the loop puts it back, so parse_line sees lines that still
    // end in one; HeadersMapOntoTheSectionModel passes lines without it.
    for (std::string l; std::getline(is, l);) reader.parse_line(l + "\n");
    tffmpeg_source_info info;
    // At least one value of FORMAT must have arrived, so a text that was not understood at all
    // fails here and not in some later comparison.
    EXPECT_GE(root->assign_to(info), 1);
    return info;
}

}  // namespace

TEST(FfprobeIni, TagTextNeverAddsAFieldASectionOrAStream) {
    const auto plain = read_ini(ini_probe("VideoHandler", "Holiday"));
    ASSERT_EQ(plain.streams.size(), 1u);
    EXPECT_EQ(plain.streams[0].codec_name, "h264");
    EXPECT_EQ(plain.streams[0].width, 64);
    EXPECT_EQ(plain.streams[0].display_aspect_ratio, "4:3");
    EXPECT_EQ(plain.streams[0].nb_frames, 0) << "N/A is no value";
    EXPECT_TRUE(plain.streams[0].disposition.contains(Effmpegdisposition::disposition_default));
    EXPECT_FALSE(plain.streams[0].disposition.contains(Effmpegdisposition::disposition_forced));
    Tffmpeg_tag tag;
    // This is the tag DURATION from the stream's tags section, asked for in lower case; it stays
    // apart from the stream's own duration field.
    ASSERT_TRUE(plain.streams[0].have_tag("duration", tag));
    EXPECT_EQ(tag.value, "00:00:01.000000000");
    ASSERT_TRUE(plain.streams[0].have_side("displaymatrix", tag));
    EXPECT_EQ(tag.value, "\n00000000:            0       65536           0\n") << "one value, not lines";
    ASSERT_TRUE(plain.streams[0].have_side("rotation", tag));
    EXPECT_EQ(tag.value, "-90");
    EXPECT_DOUBLE_EQ(plain.format.duration, 1.0);
    EXPECT_EQ(plain.format.size, 6179);

    struct Case {
        const char* handler_escaped;
        const char* title_escaped;
        const char* handler;
        const char* title;
        const char* why;
    };
    // Escapes are undone once, from left to right: in the second title the pair of backslashes
    // becomes one, and the n after it stays a letter instead of turning into a line break. \x
    // takes four hexadecimal digits, so \x0001 gives the single character 1. Real breaks made this
    // way stay inside the value, even where the next words look like a section line.
    const Case cases[] = {
        {"x\\=1\\n[/STREAM]\\n[FORMAT]", "Holiday\\nduration\\=100000.0\\n[STREAM]\\nindex\\=7\\ncodec_type\\=video\\n[/STREAM]",
         "x=1\n[/STREAM]\n[FORMAT]", "Holiday\nduration=100000.0\n[STREAM]\nindex=7\ncodec_type=video\n[/STREAM]",
         "a title that would add a duration and a stream"},
        {"[Chorus]\\nLa la \\= la\\n[Verse 2]\\n", "\\# not a comment \\: \\\\n stays", "[Chorus]\nLa la = la\n[Verse 2]\n",
         "# not a comment : \\n stays", "lyrics whose lines look like headers; escaped escapes"},
        {"tab\\there\\r\\x0001\\x001f", "[streams.stream.1]", "tab\there\r\x01\x1f", "[streams.stream.1]",
         "control characters; a value that looks like a header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto odd = read_ini(ini_probe(c.handler_escaped, c.title_escaped));
        // The texts contain [STREAM] and index=7 after unescaping; if a value were split into
        // lines again, a second stream or the other duration would show up here.
        ASSERT_EQ(odd.streams.size(), 1u);
        EXPECT_DOUBLE_EQ(odd.format.duration, 1.0);
        ASSERT_TRUE(odd.streams[0].have_tag("handler_name", tag));
        EXPECT_EQ(tag.value, c.handler);
        ASSERT_EQ(odd.format.tags.size(), 2u);
        EXPECT_EQ(odd.format.tags[0].value, c.title);
        // Everything but the two values is what the plain text gave.
        auto same = odd;
        // Both tag lists are taken over from the plain reading, so the JSON of the two records
        // must be equal in all the rest; a field changed by the tag text shows up without being
        // named here.
        same.streams[0].tags = plain.streams[0].tags;
        same.format.tags = plain.format.tags;
        TJson a = TJson::object(), b = TJson::object();
        same.SaveToJson(a);
        plain.SaveToJson(b);
        EXPECT_EQ(a, b);
    }
}

TEST(FfprobeIni, HeadersMapOntoTheSectionModel) {
    auto root = new_ffprobe_section("ffprobe");
    Tffprobe_ini_reader reader(root);
    // The numbered paths are turned into the nested sections of the other format: the name before
    // the number, in upper case, becomes the section, placed under the one its path leads through.
    // So programs.program.0.streams.stream.0 becomes a STREAM inside PROGRAM. The last lines are
    // fragments that must do no harm.
    reader.parse_lines({
        "value=before any header",
        "[program_version]", "version=5.1", "configuration=--enable-gpl --prefix\\=/usr",
        "[library_versions.library_version.0]", "name=libavutil", "major=57",
        "[library_versions.library_version.1]", "name=libavcodec",
        "[pixel_formats.pixel_format.0]", "name=yuv420p",
        "[pixel_formats.pixel_format.0.flags]", "big_endian=0", "planar=1",
        "[pixel_formats.pixel_format.0.components.component.0]", "index=1", "bit_depth=8",
        "[pixel_formats.pixel_format.0.components.component.1]", "index=2",
        "[programs.program.0]", "program_id=1",
        "[programs.program.0.streams.stream.0]", "index=0",
        "[programs.program.0.streams.stream.0.tags]", "language=eng",
        "[packets_and_frames.packet.0]", "codec_type=video",
        "[packets_and_frames.frame.0]", "media_type=video",
        "[packets_and_frames.frame.0.side_data_list.side_data.0]", "side_data_type=SEI",
        "[packets_and_frames.frame.0.logs.log.0]", "message=odd",
        "[error]", "code=-2", "string=No such file or directory",
        "[",  "]", "no equals sign", "[[x]",
    });
    std::vector<std::string> names;
    for (const auto& s : root->sections()) names.push_back(s->section_name());
    // The indexes used below rely on this order, 0 for PROGRAM_VERSION and 3 for PIXEL_FORMAT.
    // Flags, components, tags, side data and logs are missing since they belong to their parents.
    // The lone brackets open nothing, while "[[x]" loses only its outer pair and gives "[X".
    EXPECT_EQ(names, (std::vector<std::string>{"PROGRAM_VERSION", "LIBRARY_VERSION", "LIBRARY_VERSION", "PIXEL_FORMAT",
                                                "PROGRAM", "PACKET", "FRAME", "ERROR", "[X"}));
    // Covers the line ahead of the first header: it has no section to go to and is dropped instead
    // of being stored at the root.
    EXPECT_TRUE(root->values().empty()) << "nothing belongs to the root";
    Tffmpeg_software_version_info sw;
    root->sections()[0]->assign_to(sw);
    EXPECT_EQ(sw.configuration, "--enable-gpl --prefix=/usr");
    Tffmpeg_pixel_format_info pf;
    root->sections()[3]->assign_to(pf);
    EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::planar));
    EXPECT_FALSE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::big_endian));
    ASSERT_EQ(pf.component.size(), 2u);
    EXPECT_EQ(pf.component[1].index, 2);
    tffmpeg_source_info info;
    root->assign_to(info);
    ASSERT_EQ(info.programs.size(), 1u);
    ASSERT_EQ(info.programs[0].stream.size(), 1u);
    // The tags header has the longest path here, and its value must end up at the stream inside
    // the program, not at the program.
    EXPECT_EQ(info.programs[0].stream[0].tags.size(), 1u);
    EXPECT_TRUE(info.streams.empty()) << "a program's streams are not the root's";
    ASSERT_EQ(info.frames.size(), 1u);
    EXPECT_EQ(info.frames[0].logs.size(), 1u);
    // One side data section with one value gives two entries, as its side_data_index is put before
    // it.
    EXPECT_EQ(info.frames[0].side_datas.size(), 2u);
    EXPECT_EQ(info.packets.size(), 1u);
}
