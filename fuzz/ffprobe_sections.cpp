// Feeds arbitrary text to the ffprobe section parser, and the same lines to
// the reader of ffprobe's escaped output, then assigns the trees onto the
// probe and engine records and writes their JSON forms: nothing may crash,
// hang, leak or produce text that is not valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/stream.h"
#include "engine/ffprobe_section.h"

using namespace orvid::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto root = new_ffprobe_section("fuzz");
    orvid::base::TMemoryStream ms(orvid::base::TBytes(data, data + size));
    root->parse_stream(ms);

    tffmpeg_source_info info;
    const int32_t n = root->assign_to(info);
    if (n < 0) abort();
    info.have_infos = true;
    info.source.medias = {"x"};
    TJson js = TJson::object();
    info.SaveToJson(js);
    const std::string text = js.dump();  // raises on ill-formed UTF-8
    tffmpeg_source_info back;
    if (!back.LoadFromJson(TJson::parse(text))) abort();

    std::vector<Pffprobe_section> list;
    root->have_sections("PIXEL_FORMAT", list, true);
    root->have_sections("STREAM", list, false);
    for (const auto& s : list) {
        Tffmpeg_pixel_format_info pf;
        s->assign_to(pf);
        Tffmpeg_library_version_info lib;
        s->assign_to(lib);
        std::string kv;
        s->rtti_assignto(&kv, orvid::base::type_info_of<std::string>());
    }

    // the same bytes cut into lines at NUL and LF, given as an array
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 || data[i] == '\n') lines.emplace_back();
        else lines.back().push_back(static_cast<char>(data[i]));
    }
    auto other = new_ffprobe_section("lines");
    other->parse_array(lines);
    other->assign_to(info);

    auto ini = new_ffprobe_section("ini");
    Tffprobe_ini_reader reader(ini);
    reader.parse_lines(lines);
    tffmpeg_source_info from_ini;
    if (ini->assign_to(from_ini) < 0) abort();
    from_ini.have_infos = true;
    TJson ini_js = TJson::object();
    from_ini.SaveToJson(ini_js);
    (void)ini_js.dump();  // raises on ill-formed UTF-8
    list.clear();
    ini->have_sections("PIXEL_FORMAT", list, false);
    for (const auto& s : list) {
        Tffmpeg_pixel_format_info pf;
        s->assign_to(pf);
    }
    for (const auto& st : from_ini.streams) {
        int32_t w = 0, h = 0;
        st.displayed_size(w, h);
        (void)st.displayed_aspect_ratio();
    }
    std::string reason;
    (void)probe_result_usable(from_ini, reason);
    root->clear();
    other->clear();
    ini->clear();
    return 0;
}
