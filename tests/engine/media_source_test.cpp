// Classification of added paths into sources, the source identity and its
// validation, on fixture trees built in a private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/media_source.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using orvid::test::TempDir;
using orvid::test::write_file;

namespace {

std::vector<std::string> names_in(const TempDir& d, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(d.file(n));
    return out;
}

// Fills a case's folder with one-byte files. Parent folders are made first, so a case can give a
// nested name such as disc/BDMV/index.bdmv; an empty list leaves the folder empty, which the
// missing-path case needs.
void touch_all(const TempDir& d, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        std::filesystem::create_directories(std::filesystem::path(d.file(n)).parent_path());
        write_file(d.file(n), "x");
    }
}

}  // namespace

// Runs init_type on one path per row and checks which neighbours it pulls in. Each row gets a
// folder of its own, because a part left by another row could join the recording under test.
TEST(MediaSourceInitType, FilesAndJoins) {
    struct Case {
        std::vector<std::string> files;  // created in the folder
        std::string path;                // given to init_type
        // The order counts: the parts of a join are expected in the order listed here.
        std::vector<std::string> medias; // expected, relative to the folder
        eMediaSourceType type;
        const char* why;
    };
    using T = eMediaSourceType;
    // The escape rows work as a pair. a%20b.mkv doesn't exist under that name, so its decoded form
    // is looked for; x%41.mkv does exist and must win, though decoding it would give xA.mkv, which
    // is there as well. In the number rows, text order would put 10 and 100 before 9. rec.0003.TS
    // shows that the letter case of the extension doesn't keep a part out.
    const Case cases[] = {
        {{"clip.mkv", "other.mkv"}, "clip.mkv", {"clip.mkv"}, T::media_source_file, "a plain file"},
        // created in an order that a directory listing would not sort
        {{"rec.0010.ts", "rec.0002.ts", "rec.0001.ts", "rec_extra.ts", "other.mkv", "rec.0003.TS", "rec.x.ts",
          "rec.0004.ts.bak", "record.0005.ts"},
         "rec.0002.ts",
         {"rec.0001.ts", "rec.0002.ts", "rec.0003.TS", "rec.0010.ts"},
         T::media_source_concat,
         "numbered recordings join in numeric order; names that only share the prefix stay out"},
        {{"rec.9.ts", "rec.10.ts", "rec.100.ts"}, "rec.9.ts", {"rec.9.ts", "rec.10.ts", "rec.100.ts"},
         T::media_source_concat, "numbers without padding compare as numbers, not as text"},
        {{"rec.0001.ts"}, "rec.0001.ts", {"rec.0001.ts"}, T::media_source_file, "a single numbered part"},
        {{"movie.ts", "movie.ts.10", "movie.ts.2", "movie.ts.1", "movie.ts.x", "movie.tsx.3"}, "movie.ts",
         {"movie.ts", "movie.ts.1", "movie.ts.2", "movie.ts.10"}, T::media_source_concat,
         "continuations follow the first file in numeric order"},
        {{"movie.ts"}, "movie.ts", {"movie.ts"}, T::media_source_file, "no continuation"},
        {{"movie.ts.001", "movie.ts.003", "movie.ts.002", "movie.ts.extra"}, "movie.ts.002",
         {"movie.ts", "movie.ts.001", "movie.ts.002", "movie.ts.003"}, T::media_source_concat,
         "a numbered split names its base first even when the base does not exist"},
        {{"a b.mkv"}, "a%20b.mkv", {"a b.mkv"}, T::media_source_file, "a percent-escaped path is decoded"},
        {{"100% it's.mkv"}, "100% it's.mkv", {"100% it's.mkv"}, T::media_source_file,
         "an existing name with % and ' is taken as it is"},
        {{"x%41.mkv", "xA.mkv"}, "x%41.mkv", {"x%41.mkv"}, T::media_source_file,
         "an existing name is never decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        touch_all(d, c.files);
        TMedia_source s;
        // Set before the call to show that init_type leaves the title alone while it fills in the
        // other fields.
        s.display_title = "kept";
        ASSERT_TRUE(s.init_type(d.file(c.path)));
        // Compares the whole list, so a missing part, an extra one and a wrong order each fail.
        EXPECT_EQ(s.medias, names_in(d, c.medias));
        EXPECT_EQ(s.source_type, c.type);
        // A file or a join ends up with -1 for both ids. Zero would not do as "none": the Blu-ray
        // source in the hash test has angle 0.
        EXPECT_EQ(s.playlist_id, -1);
        EXPECT_EQ(s.angle_id, -1);
        EXPECT_EQ(s.duration_sec, 0);
        EXPECT_EQ(s.display_title, "kept");
    }
}

// Checks that a path is traced to the folder that holds the disc structure, and that a failed call
// leaves an empty source. The expected root doubles as the expected result: an empty root means
// init_type must return false.
TEST(MediaSourceInitType, DiscRootsAndMissingPaths) {
    using T = eMediaSourceType;
    struct Case {
        std::vector<std::string> files;
        std::string path;
        std::string root;  // expected media, relative; "" for a failure
        eMediaSourceType type;
        const char* why;
    };
    // The root is the folder above BDMV or VIDEO_TS, not that folder itself, even when the path
    // given lies two levels below it. With MovieObject.bdmv absent the tree doesn't count as a
    // disc, and the path falls back to a plain file.
    const Case cases[] = {
        {{"disc/BDMV/index.bdmv", "disc/BDMV/MovieObject.bdmv", "disc/BDMV/STREAM/00001.m2ts"},
         "disc/BDMV/STREAM/00001.m2ts", "disc", T::media_source_bluray, "a file deep inside a Blu-ray tree"},
        {{"disc/bdmv/INDEX.BDMV", "disc/bdmv/movieobject.bdmv"}, "disc", "disc", T::media_source_bluray,
         "Blu-ray names in another letter case"},
        {{"disc/BDMV/index.bdmv"}, "disc/BDMV/index.bdmv", "disc/BDMV/index.bdmv", T::media_source_file,
         "index.bdmv alone is no Blu-ray root"},
        {{"dvd/VIDEO_TS/VIDEO_TS.IFO", "dvd/VIDEO_TS/VTS_01_0.IFO", "dvd/VIDEO_TS/VTS_01_1.VOB"},
         "dvd/VIDEO_TS/VTS_01_1.VOB", "dvd", T::media_source_dvd, "a DVD folder"},
        {{}, "missing.mkv", "", T::media_source_unknown, "neither a file nor a disc"},
        {{"only_dir/x.txt"}, "only_dir", "", T::media_source_unknown, "a plain folder is no source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir d;
        touch_all(d, c.files);
        TMedia_source s;
        // An old entry, so that a failure has to clear the list and a success has to replace it
        // instead of adding to it.
        s.medias = {"stale"};
        const bool ok = s.init_type(d.file(c.path));
        EXPECT_EQ(ok, !c.root.empty());
        EXPECT_EQ(s.source_type, c.type);
        if (c.root.empty())
            EXPECT_TRUE(s.medias.empty());
        else
            EXPECT_EQ(s.medias, std::vector<std::string>{d.file(c.root)});
    }
}

// Pins the exact bytes behind the hash, then checks the digest against the md5sum program, which
// must be installed where the test runs. A change to either would give existing sources another
// hash.
TEST(MediaSource, HashEqualsMd5sumOfTheIdentityBytes) {
    struct Case {
        TMedia_source src;
        std::string bytes;  // what the hash is computed over
    };
    TMedia_source file;
    file.source_type = eMediaSourceType::media_source_file;
    file.medias = {"/v/clip.mkv"};
    TMedia_source join = file;
    join.source_type = eMediaSourceType::media_source_concat;
    join.medias = {"/v/a.ts", "/v/a.ts.1"};
    TMedia_source bd;
    bd.source_type = eMediaSourceType::media_source_bluray;
    bd.medias = {"/d/é"};
    // 0x0102 is 258. Its two low bytes differ, so a change of byte order would show in the
    // expected bytes.
    bd.playlist_id = 0x0102;
    bd.angle_id = 0;
    bd.duration_sec = 5400;
    // Each number takes eight bytes, lowest first: 5400 is 0x1518, hence 18 15 and six zeros. The
    // explicit length is needed, since a string built from the literal alone would end at the
    // first zero byte.
    const std::string le_258("\x02\x01\0\0\0\0\0\0", 8), le_0(8, '\0'), le_5400("\x18\x15\0\0\0\0\0\0", 8);
    // The type's name and the paths follow each other with no separator. In these rows only the
    // Blu-ray source adds numbers: playlist, angle and duration, in that order.
    const Case cases[] = {
        {file, "media_source_file/v/clip.mkv"},
        {join, "media_source_concat/v/a.ts/v/a.ts.1"},
        {bd, "media_source_bluray/d/\xC3\xA9" + le_258 + le_0 + le_5400},
    };
    TempDir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Checked before the digest, so a failure tells whether the bytes or the hashing changed.
        EXPECT_EQ(c.src.source_hash_data(), c.bytes);
        write_file(d.file("bytes"), c.bytes);
        std::string out;
        ASSERT_EQ(orvid::test::run_capture({"md5sum", d.file("bytes")}, &out), 0);
        // md5sum prints 32 hex digits and then the file's name; only the digits are compared.
        EXPECT_EQ(c.src.source_hash(), out.substr(0, 32));
    }
    TMedia_source titled = file;
    titled.display_title = "Another title";
    EXPECT_EQ(titled.source_hash(), file.source_hash()) << "the title is not part of the identity";
    // Two playlists of one disc are different sources and must not share a hash.
    TMedia_source other_playlist = bd;
    other_playlist.playlist_id = 3;
    EXPECT_NE(other_playlist.source_hash(), bd.source_hash());
}

// Compares the complete list of messages, text and order included, so a reworded message needs its
// row changed too.
TEST(MediaSource, ValidateMessages) {
    TempDir d;
    write_file(d.file("a.mkv"), "x");
    std::filesystem::create_directories(d.file("folder"));
    // A real FIFO without a writer: a plain blocking open for reading would hang here, so validate
    // has to find out what it is without waiting on it.
    ASSERT_EQ(::mkfifo(d.file("part.vob").c_str(), 0600), 0);
    using T = eMediaSourceType;
    struct Case {
        T type;
        std::vector<std::string> medias;
        bool ok;
        std::vector<std::string> errors;
        const char* why;
    };
    // Only a.mkv and the folder exist; b.mkv is never created and serves as the missing path.
    const std::string a = d.file("a.mkv"), b = d.file("b.mkv"), folder = d.file("folder");
    // The same folder is refused as a DVD source and accepted as a Blu-ray one. With two Blu-ray
    // entries the message names the first, although it exists, because exactly one root is
    // allowed.
    const Case cases[] = {
        {T::media_source_file, {}, false, {"no source uri provided"}, "no media at all"},
        {T::media_source_file, {a}, true, {}, "an existing file"},
        {T::media_source_concat, {a, b, d.file("c.mkv")}, false, {"file not found: " + b, "file not found: " + d.file("c.mkv")},
         "every missing part is named"},
        {T::media_source_dvd, {folder}, false,
         {"The source \"" + folder + "\" cannot be read: not a regular file (a folder)"},
         "DVD roots are folders and are refused"},
        {T::media_source_dvd, {a, d.file("part.vob")}, false,
         {"The source \"" + d.file("part.vob") + "\" cannot be read: not a regular file (a FIFO)"},
         "a FIFO among a title's files is named for what it is (its analysis would wait on it)"},
        {T::media_source_bluray, {folder}, true, {}, "a Blu-ray folder"},
        {T::media_source_bluray, {a}, true, {}, "a Blu-ray image file"},
        {T::media_source_bluray, {b}, false, {"blu-ray root not found: " + b}, "a missing Blu-ray root"},
        {T::media_source_bluray, {folder, a}, false, {"blu-ray root not found: " + folder}, "two Blu-ray roots"},
        {T::media_source_unknown, {a}, false, {"unhandled media source protocol"}, "an unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMedia_source s;
        s.source_type = c.type;
        s.medias = c.medias;
        std::vector<std::string> errors;
        EXPECT_EQ(s.validate(errors), c.ok);
        EXPECT_EQ(errors, c.errors);
    }
}

// Takes one source through several types. A join gives the folder of its first part with a closing
// slash and ignores the second part's folder; a Blu-ray source gives its first entry unchanged,
// without a slash. An unknown type fails even with media present.
TEST(MediaSource, BaseDirectory) {
    TMedia_source s;
    // Filled beforehand to show that a failed call empties the caller's string.
    std::string dir = "x";
    EXPECT_FALSE(s.have_base_directory(dir));
    EXPECT_EQ(dir, "");
    s.source_type = eMediaSourceType::media_source_concat;
    s.medias = {"/v/rec/a.ts", "/w/b.ts"};
    ASSERT_TRUE(s.have_base_directory(dir));
    EXPECT_EQ(dir, "/v/rec/");
    s.source_type = eMediaSourceType::media_source_bluray;
    ASSERT_TRUE(s.have_base_directory(dir));
    EXPECT_EQ(dir, "/v/rec/a.ts");
    s.source_type = eMediaSourceType::media_source_unknown;
    EXPECT_FALSE(s.have_base_directory(dir));
}

// Covers writing, reading back, incomplete input, the older layout and malformed input.
TEST(MediaSource, JsonFormsAndTheOlderForm) {
    TMedia_source s;
    s.display_title = "Movie playlist #3";
    s.medias = {"/d/disc"};
    s.source_type = eMediaSourceType::media_source_bluray;
    s.playlist_id = 3;
    s.angle_id = 1;
    s.duration_sec = 5400;
    TJson js = TJson::object();
    s.SaveToJson(js);
    // Comparing the dumped text also fixes the key order and the enclosing media_source object,
    // which a field-by-field check would miss.
    EXPECT_EQ(js.dump(),
              R"({"media_source":{"medias":["/d/disc"],"playlist_id":3,"angle_id":1,"duration_sec":5400,)"
              R"("source_type":"media_source_bluray","display_title":"Movie playlist #3"}})");
    TMedia_source back;
    ASSERT_TRUE(back.LoadFromJson(js));
    EXPECT_EQ(back.medias, s.medias);
    EXPECT_EQ(back.source_type, s.source_type);
    EXPECT_EQ(back.playlist_id, 3);
    EXPECT_EQ(back.angle_id, 1);
    EXPECT_EQ(back.duration_sec, 5400);
    EXPECT_EQ(back.display_title, s.display_title);

    // A missing type doesn't make loading fail; it leaves the source unknown, which validate then
    // refuses.
    TMedia_source partial;
    EXPECT_TRUE(partial.LoadFromJson(TJson::parse(R"({"media_source":{"medias":["/a"]}})")));
    EXPECT_EQ(partial.playlist_id, 0) << "absent numbers read as 0";
    EXPECT_EQ(partial.source_type, eMediaSourceType::media_source_unknown);

    // The older form is a bare list of paths. It loads as a plain file source even with two paths,
    // and its playlist is -1, not the 0 that a media_source object without the number gives.
    TMedia_source old;
    ASSERT_TRUE(old.LoadFromJson(TJson::parse(R"({"sources":["/a.mkv","/b.mkv"]})")));
    EXPECT_EQ(old.medias, (std::vector<std::string>{"/a.mkv", "/b.mkv"}));
    EXPECT_EQ(old.source_type, eMediaSourceType::media_source_file);
    EXPECT_EQ(old.playlist_id, -1);

    // Entries that aren't text and an unknown type name make loading return false, and so does a
    // document that is an array; neither may throw.
    TMedia_source bad;
    EXPECT_FALSE(bad.LoadFromJson(TJson::parse(R"({"media_source":{"medias":[1,null],"source_type":"nonsense"}})")));
    EXPECT_EQ(bad.source_type, eMediaSourceType::media_source_unknown);
    EXPECT_FALSE(bad.LoadFromJson(TJson::parse("[1,2]")));
}

// Names match whole, after surrounding white space and letter case are set aside: h26 is no match
// for h264, and e-ac3 doesn't pass for ending in ac3.
TEST(MediaSource, KnownCodecs) {
    struct Case { const char* name; bool known; };
    const Case cases[] = {{"h264", true}, {" HEVC\t", true}, {"av1", true}, {"vp8", true}, {"mp3", true},
                          {"aac\r\n", true}, {"ac3", true}, {"vp9", true}, {"mpeg2video", false}, {"h26", false},
                          {"", false}, {"e-ac3", false}};
    for (const auto& c : cases) EXPECT_EQ(is_known_codec(c.name), c.known) << c.name;
}

// The decision rests on the name alone; none of these files is created. Only the extension after
// the last dot of the last path part counts, so film.mkv.part and dir.mp4/file are both refused.
TEST(MediaSource, MediaFileNames) {
    struct Case { const char* name; bool media; const char* why; };
    const Case cases[] = {
        {"film.mkv", true, "the Add dialog's types"},
        {"DVD.VOB", true, "in any case"},
        {"talk.wmv", true, "video the dialog's types leave to \"Any file\""},
        {"stream.flv", true, ""},
        {"old.mpeg", true, ""},
        {"song.mp3", true, "sound alone converts too"},
        {"book.m4b", true, ""},
        {"lossless.FLAC", true, ""},
        {"a.b.c.opus", true, "the last extension counts"},
        {"cover.jpg", false, "a picture"},
        {"film.srt", false, "subtitles"},
        {"notes.txt", false, ""},
        {"film.mkv.part", false, "an unfinished download"},
        {"mkv", false, "no extension"},
        {"dir.mp4/file", false, "a dot in a folder name"},
        {"", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(is_media_file_name(c.name), c.media) << c.name << ": " << c.why;
    // Ties the published list to the check: an extension added to the list must also be accepted
    // by is_media_file_name, and must be written in lower case.
    for (const auto& ext : media_file_extensions()) {
        EXPECT_TRUE(is_media_file_name("x." + ext)) << ext;
        for (char ch : ext) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << ext << " is listed in lower case";
    }
}
