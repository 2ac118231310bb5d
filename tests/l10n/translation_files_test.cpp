// Names, JSON text, folders and the shape check of translation files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "l10n/translation_files.h"
#include "support/temp_dir.h"

namespace orvid::l10n {
namespace {

using test::TempDir;

// Each row is checked both ways. The name is the soft name, an underscore, the code, then
// "_meta.json" or "_data.json". The way back needs the code as well, because a soft name may hold
// spaces and a code may hold dashes.
TEST(TranslationFileNames, NamesAndSoftNameBack) {
    struct Case {
        const char* soft;
        const char* code;
        bool meta;
        const char* name;
    };
    const Case cases[] = {
        {"Yuq Orvid", "de-DE", true, "Yuq Orvid_de-DE_meta.json"},
        {"Yuq Orvid", "de-DE", false, "Yuq Orvid_de-DE_data.json"},
        {"Yuq Orvid", "zh-Hant-TW", false, "Yuq Orvid_zh-Hant-TW_data.json"},
        {"x", "040C", true, "x_040C_meta.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translation_file_name(c.soft, c.code, c.meta), c.name);
        // The meta and data suffixes have one length, so either file gives the
        // soft name back, also from a full path.
        EXPECT_EQ(soft_name_from_file_name(std::string("/some/folder/") + c.name, c.code), c.soft);
    }
    // The ending "_de-DE_meta.json" takes up the whole file name here, so the soft name that
    // remains has length zero.
    EXPECT_EQ(soft_name_from_file_name("_de-DE_meta.json", "de-DE"), "") << "nothing left of the name";
    // The number is written as four upper-case hex digits: 1036 = 4 * 256 + 12 gives "040C", and
    // 0x7F is padded with zeros to "007F".
    EXPECT_EQ(lcid_file_code(1036), "040C");
    EXPECT_EQ(lcid_file_code(0x7F), "007F");
}

// The files must be plain ASCII whatever the texts hold; Python's json module
// (with ensure_ascii, the default) must read back the same texts.
TEST(TranslationFileText, AsciiOnlyAndReadByPython) {
    // The three texts cover a two-byte, a three-byte and a four-byte UTF-8 character, and then the
    // characters JSON itself must escape: quote, backslash and newline.
    TJson j = {{"yuq_type", "translation_data"},
               {"tx", TJson::array({{{"otid", "a"}, {"trad", {"Fen\xc3\xaatre", "\xe2\x82\xac \xf0\x9f\x98\x80", "a\"b\\c\n"}}}})}};
    const std::string text = translation_json_text(j);
    // Bytes are read as unsigned so that one from 0x80 up is reported as 128 or more, not as a
    // negative number where char is signed.
    for (unsigned char ch : text) ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "no indentation";
    EXPECT_NE(text.find("\\u00ea"), std::string::npos);
    // The character is U+1F600. Less 0x10000 that leaves 0xF600; its upper ten bits are 0x3D and
    // its lower ten 0x200, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
    EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos) << "astral characters as surrogate pairs";

    TempDir dir;
    const std::string path = dir.file("Yuq Orvid_fr-FR_data.json");
    ASSERT_TRUE(write_translation_json_file(path, j));
    std::string out;
    // An independent reader shows the escapes mean the same outside this library. The path has a
    // space in it, so it goes as an argument of its own, sys.argv[1]. Python writes through
    // stdout.buffer as UTF-8 bytes, so the locale of the machine cannot change the result.
    ASSERT_EQ(test::run_capture({"/usr/bin/python3", "-c",
                                 "import json,sys\n"
                                 "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                 "sys.stdout.buffer.write('|'.join(d['tx'][0]['trad']).encode('utf-8'))",
                                 path},
                                &out),
              0);
    EXPECT_EQ(out, "Fen\xc3\xaatre|\xe2\x82\xac \xf0\x9f\x98\x80|a\"b\\c\n");

    // back first receives a good read. That gives the two failing reads below something to spoil,
    // which the last check would notice.
    TJson back;
    ASSERT_TRUE(read_translation_json_file(path, back));
    EXPECT_EQ(back, j);
    // A file that is not JSON, and a missing file, do not parse.
    test::write_file(dir.file("bad.json"), "{\"yuq_type\": ");
    EXPECT_FALSE(read_translation_json_file(dir.file("bad.json"), back));
    EXPECT_FALSE(read_translation_json_file(dir.file("missing.json"), back));
    EXPECT_EQ(back, j) << "a failed read leaves the object alone";
}

TEST(TranslationFileText, ReplacingWritesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("m_meta.json");
    // The old content is 4000 bytes and the new one 31, so a write over the old bytes without
    // cutting the file would leave a tail of x.
    test::write_file(path, std::string(4000, 'x'));
    ASSERT_TRUE(write_translation_json_file(path, TJson{{"yuq_type", "translation_meta"}}));
    EXPECT_EQ(test::read_file(path), "{\"yuq_type\":\"translation_meta\"}") << "no rest of a longer old content";
    size_t n = 0;
    // The loop counts directory entries of whatever name. One means the target alone, so a
    // temporary file left beside it fails the test without its name being known here.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    EXPECT_EQ(n, 1u);
}

TEST(TranslationFolder, ResolvesExpandsAndCreates) {
    TempDir dir;
    ::setenv("ORVID_L10N_TEST_FOLDER", dir.str().c_str(), 1);
    // The given directory wins over the lookup folder; names between percent
    // signs are expanded; missing parents are made.
    const std::string got = resolve_translation_folder("%ORVID_L10N_TEST_FOLDER%/a/b", "/nonexistent/lookup");
    // Neither a nor b existed before, so the call had to make both levels and return the path with
    // the variable replaced.
    EXPECT_EQ(got, dir.str() + "/a/b");
    EXPECT_TRUE(std::filesystem::is_directory(got));
    // An empty first argument hands over to the lookup folder, which gets the same expansion and
    // is created in the same way.
    EXPECT_EQ(resolve_translation_folder("", "%ORVID_L10N_TEST_FOLDER%/c"), dir.str() + "/c");
    EXPECT_EQ(resolve_translation_folder("", ""), std::filesystem::current_path().string())
        << "nothing given: the current folder";
    // A file standing where a folder must be made.
    test::write_file(dir.file("file"), "x");
    // The error is caught by hand instead of with EXPECT_THROW because its text matters: it must
    // name the complete folder asked for, including "/sub", not the file that is in the way.
    try {
        resolve_translation_folder(dir.file("file") + "/sub", "");
        FAIL() << "no error";
    } catch (const ETranslationFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to touch directory \"" + dir.file("file") + "/sub\"");
    }
}

TEST(TranslationObjectCheck, AcceptsTheShapesAndRefusesOthers) {
    // The good objects are the base of the table. Most refused rows change one member of them, so
    // the expected error can only come from that member.
    const TJson good_meta = TJson::parse(R"({"yuq_type":"translation_meta","date":45000.5,"revn":7,
        "locale":"de-DE","lb":"\n","sname":"Yuq Orvid","flag_svg":"<svg/>","tx_count":3,"or_count":9,
        "infos":["k","v"]})");
    const TJson good_data = TJson::parse(R"({"yuq_type":"translation_data","locale":"de-DE","chan":"",
        "tx":[{"otid":"00","revn":1,"q":2,"trad":["a","b"],"sign":"ab"},{"orig":{"id":"x"},"trad":[]}],
        "public_tx":[]})");
    // A preview has no "yuq_type" tag and names its language inside "Locales", so it needs a kind
    // of its own; read as tok_meta, an object without the tag is refused.
    const TJson preview = TJson::parse(R"({"Locales":{"lang_code":"de-DE","softname":"S"},"tx":[]})");
    struct Case {
        const char* why;
        TJson j;
        ETranslationObjectKind kind;
        const char* error;  // empty: accepted
    };
    // j is taken by value, so a row changes its own copy and the base objects stay good for the
    // rows that follow.
    auto with = [](TJson j, const char* key, TJson v) {
        j[key] = std::move(v);
        return j;
    };
    // Puts a single entry into "tx" of the good data object, which is why the errors of these rows
    // speak of entry 0.
    auto entry = [&](TJson e) { return with(good_data, "tx", TJson::array({std::move(e)})); };
    // The errors lead to the exact place, for example entry, member and element number in "entry 0
    // of \"tx\": \"trad\" element 1 is object". The sname with a NUL is built with its length of
    // 9, since a plain C string would end after "Yuq" and pass as a good name.
    const Case cases[] = {
        {"meta file", good_meta, ETranslationObjectKind::tok_meta, ""},
        {"data file", good_data, ETranslationObjectKind::tok_data, ""},
        {"data object read as meta (embedded members)", good_data, ETranslationObjectKind::tok_meta, ""},
        {"preview without tag", preview, ETranslationObjectKind::tok_preview, ""},
        {"an array, not an object", TJson::array({1}), ETranslationObjectKind::tok_data,
         "the translation is array, not a JSON object"},
        {"no tag", TJson{{"locale", "de"}}, ETranslationObjectKind::tok_meta, "the object has no \"yuq_type\" tag"},
        {"another kind of object", TJson{{"yuq_type", "originals"}}, ETranslationObjectKind::tok_data,
         "the object is tagged \"originals\", not a translation"},
        {"locale a number", with(good_meta, "locale", 1036), ETranslationObjectKind::tok_meta,
         "member \"locale\" is number, not a text"},
        {"date a text", with(good_meta, "date", "2024-01-01"), ETranslationObjectKind::tok_meta,
         "member \"date\" is string, not a number"},
        {"infos holding a number", with(good_meta, "infos", TJson::array({"k", 1})), ETranslationObjectKind::tok_meta,
         "\"infos\" element 1 is number, not a text"},
        {"tx an object", with(good_data, "tx", TJson::object()), ETranslationObjectKind::tok_data,
         "member \"tx\" is object, not an array"},
        {"entry a text", with(good_data, "public_tx", TJson::array({"x"})), ETranslationObjectKind::tok_data,
         "entry 0 of \"public_tx\": is string, not an object"},
        {"trad a text", entry({{"otid", "a"}, {"trad", "one"}}), ETranslationObjectKind::tok_data,
         "entry 0 of \"tx\": member \"trad\" is string, not an array"},
        {"trad holding an object", entry({{"otid", "a"}, {"trad", {"a", TJson::object()}}}),
         ETranslationObjectKind::tok_data, "entry 0 of \"tx\": \"trad\" element 1 is object, not a text"},
        {"orig a text", entry({{"orig", "x"}}), ETranslationObjectKind::tok_data,
         "entry 0 of \"tx\": member \"orig\" is string, not an object"},
        {"revn of an entry a text", entry({{"revn", "3"}}), ETranslationObjectKind::tok_data,
         "entry 0 of \"tx\": member \"revn\" is string, not a number"},
        {"preview Locales a text", with(preview, "Locales", "de"), ETranslationObjectKind::tok_preview,
         "member \"Locales\" is not an object"},
        {"preview lang_code a number", with(preview, "Locales", TJson{{"lang_code", 7}}),
         ETranslationObjectKind::tok_preview, "member \"Locales\".\"lang_code\" is not a text"},
        {"null members count as absent", with(good_meta, "lb", nullptr), ETranslationObjectKind::tok_meta, ""},
        {"sname climbing out of the folder", with(good_data, "sname", "../../ESCAPED"),
         ETranslationObjectKind::tok_data, "member \"sname\" is no plain file name: it holds a folder delimiter"},
        {"sname of two dots", with(good_meta, "sname", "x..y"), ETranslationObjectKind::tok_meta,
         "member \"sname\" is no plain file name: it holds \"..\""},
        {"sname with a NUL", with(good_meta, "sname", std::string("Yuq\0Orvid", 9)), ETranslationObjectKind::tok_meta,
         "member \"sname\" is no plain file name: it holds a control character"},
        {"sname too long", with(good_meta, "sname", std::string(101, 'n')), ETranslationObjectKind::tok_meta,
         "member \"sname\" is no plain file name: it is longer than 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        // The result and the error text must agree: true goes with an empty error, false with a
        // filled one. Callers can then put the text in a log without asking further.
        EXPECT_EQ(check_translation_object(c.j, c.kind, error), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(TranslationFileNames, PlainFileNameParts) {
    // The name is a std::string so that rows can be built by length. 100 bytes pass and 101 do
    // not, which pins the limit from both sides.
    struct Case { std::string name; bool plain; const char* why; };
    const Case cases[] = {
        {"Yuq Orvid", true, "the program's own"},
        {"", true, "empty: no name, no path"},
        {std::string(100, 'a'), true, "at the length limit"},
        {"d\xC3\xA9j\xC3\xA0 vu", true, "non-ASCII letters"},
        {"a.b", true, "one dot"},
        {"a/b", false, "folder delimiter"},
        {"a\\b", false, "the other folder delimiter"},
        {"..", false, "parent folder"},
        {"x\ty", false, "control character"},
        {std::string(101, 'a'), false, "over the length limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string why;
        EXPECT_EQ(plain_file_name_part(c.name, why), c.plain);
        // The reason stays empty exactly when the name is accepted. The empty name is accepted
        // too, so a caller that needs a name has to test for that itself.
        EXPECT_EQ(why.empty(), c.plain);
    }
}

// Numbers from files and servers become 64-bit integers without undefined
// conversions: fractions dropped, the rest clamped.
TEST(TranslationFileNumbers, RangeChecked) {
    // The values sit at the edges. -7.9 becomes -7, so the fraction is cut toward zero, not
    // rounded down to -8. 9223372036854775808.0 is 2^63, one above INT64_MAX, and
    // 18446744073709551615 fits only an unsigned integer; both are clamped. A number inside a text
    // is not parsed and gives 0, as null does.
    struct Case { const char* json; int64_t value; };
    const Case cases[] = {
        {"7", 7},
        {"-7.9", -7},
        {"1e300", INT64_MAX},
        {"-1e300", INT64_MIN},
        {"9223372036854775808.0", INT64_MAX},
        {"18446744073709551615", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"\"12\"", 0},
        {"null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_to_int64(TJson::parse(c.json)), c.value);
    }
}

TEST(TranslationDates, UnixSecondsAsDateTime) {
    EXPECT_DOUBLE_EQ(unix_to_datetime(0), 25569.0);
    // A day counts as 1, so two days and 43200 seconds, half a day, add 2.5 to the 25569 that
    // stands for second zero.
    EXPECT_DOUBLE_EQ(unix_to_datetime(86400 * 2 + 43200), 25571.5);
}

}  // namespace
}  // namespace orvid::l10n
