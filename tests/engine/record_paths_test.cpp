// The records that name files keep a path that is no UTF-8 ("caf\xE9", a
// Latin-1 name of an old archive) as its bytes: written, read back through
// the parser the program reads its files with, the record names the same
// file. The text written is JSON that Python's parser takes (a record is
// never refused for a name), and a record of an earlier version (a plain
// string) still reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "engine/conv_settings.h"
#include "engine/left_working_file.h"
#include "engine/probe_records.h"
#include "engine/task_finalize.h"
#include "ffmpeg/json_members.h"
#include "support/child_process.h"

using namespace orvid;
namespace eng = orvid::engine;
using ffmpeg::TJson;

namespace {

const std::string kLatin = "/media/old/caf\xE9/caf\xE9.mkv";
const std::string kUtf8 = "/media/new/caf\xC3\xA9.mkv";

TJson reread(const std::string& text) {
    TJson js;
    EXPECT_TRUE(base::parse_json_text(text, js)) << text;
    // What another reader makes of it: JSON, whatever the names.
    std::string out;
    EXPECT_EQ(orvid::test::run_capture({"/usr/bin/python3", "-c", "import json,sys; json.loads(sys.argv[1])", text}, &out),
              0)
        << out;
    return js;
}

}  // namespace

TEST(RecordPaths, PathsThatAreNoUtf8KeepTheirBytes) {
    struct Case {
        const char* record;
        std::function<std::string(const std::string&)> read_back;  // writes a record naming path, reads it again
    };
    const Case cases[] = {
        {"source of a task",
         [](const std::string& p) {
             eng::TMedia_source s;
             s.medias = {p, p + ".001"};
             s.source_type = eng::eMediaSourceType::media_source_concat;
             TJson js;
             s.SaveToJson(js);
             eng::TMedia_source back;
             EXPECT_TRUE(back.LoadFromJson(reread(ffmpeg::json_record_text(js))));
             EXPECT_EQ(back.medias.at(1), p + ".001");
             return back.medias.at(0);
         }},
        {"files an analysis speaks for",
         [](const std::string& p) {
             eng::tffmpeg_source_info info;
             info.have_infos = true;
             info.source.medias = {p};
             info.source.source_type = eng::eMediaSourceType::media_source_file;
             info.source_hash = info.source.source_hash();
             info.source_files = {{p, {1, 2, 3, 4, {}}}};
             TJson js;
             info.SaveToJson(js);
             eng::tffmpeg_source_info back;
             EXPECT_TRUE(back.LoadFromJson(reread(ffmpeg::json_record_text(js))));
             EXPECT_EQ(back.source.medias, std::vector<std::string>{p});
             return back.source_files.empty() ? std::string() : back.source_files[0].path;
         }},
        {"output folder and name",
         [](const std::string& p) {
             eng::TFFconv_settings s;
             s.init();
             s.final_folder = p;
             s.final_name = p.substr(p.rfind('/') + 1);
             TJson js;
             s.SaveToJson(js);
             eng::TFFconv_settings back;
             back.LoadFromJson(reread(ffmpeg::json_record_text(js)));
             EXPECT_EQ(back.final_name, s.final_name);
             return back.final_folder;
         }},
        {"finished output and the reservation of its name",
         [](const std::string& p) {
             eng::TTaskOutput o;
             o.fate = eng::eoutput_fate::written;
             o.path = p;
             o.reservation = eng::TTaskReservation{p + ".mp4", std::nullopt, "00ff"};
             eng::TTaskOutput back;
             back.LoadFromJson(reread(eng::task_finished_mark_text(o)));
             EXPECT_TRUE(back.reservation && back.reservation->path == p + ".mp4");
             return back.path;
         }},
        {"working file left behind",
         [](const std::string& p) {
             std::string why;
             const auto back = eng::parse_left_working_record(
                 eng::left_working_record_text({p, {1, 2, 3, 4, {}}}), why);
             EXPECT_TRUE(back) << why;
             return back ? back->path : std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.read_back(kLatin), kLatin);
        EXPECT_EQ(c.read_back(kUtf8), kUtf8);
    }
    // A path that is UTF-8 is the plain string every earlier record holds;
    // one that is not says what it is and reads readably.
    EXPECT_EQ(ffmpeg::json_path_value(kUtf8), TJson(kUtf8));
    const TJson odd = ffmpeg::json_path_value(kLatin);
    EXPECT_EQ(odd.value("shown", ""), "/media/old/caf\xEF\xBF\xBD/caf\xEF\xBF\xBD.mkv");
    EXPECT_EQ(ffmpeg::json_path_from(TJson::parse(R"({"path_bytes": "2f61e9"})")), "/a\xE9");
    for (const char* bad : {R"({"path_bytes": "2f6"})", R"({"path_bytes": "zz"})", R"({"shown": "/a"})", "12"})
        EXPECT_EQ(ffmpeg::json_path_from(TJson::parse(bad)), "") << bad;
}
