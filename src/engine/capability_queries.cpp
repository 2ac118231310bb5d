// src/engine/capability_queries.cpp
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/capability_queries.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "engine/ffprobe_section.h"

namespace orvid::engine {

namespace {

// One compiled expression (dot matches line ends), shared read-only by every
// thread; each search has its own match data.
class Pattern {
public:
    // Compiles once, when the accessor function that owns the static first runs. A bad expression
    // is a programming error, so it throws there instead of turning every later line into a miss.
    explicit Pattern(const char* expr) {
        int err = 0;
        PCRE2_SIZE off = 0;
        // PCRE2_DOTALL lets a closing (.+) run over the line break, which is why the readers below
        // trim the descriptions. Without PCRE2_UTF the text is matched byte by byte, so ill-formed
        // UTF-8 in a line cannot make the match fail.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr), PCRE2_ZERO_TERMINATED, PCRE2_DOTALL, &err, &off,
                              nullptr);
        if (!code_) throw std::logic_error(std::string("bad listing pattern: ") + expr);
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // interpreted when JIT is unavailable
    }
    ~Pattern() { pcre2_code_free(code_); }
    // A copy would hold the same code_ and free it a second time.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The groups of the first match in s ([0] the whole match); false without one.
    bool search(std::string_view s, std::vector<std::string>& groups) const {
        // Match data made from the pattern has room for all its groups, so a match never returns 0
        // for lack of space.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!md) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), nullptr);
        // PCRE2 errors are negative as well, so a failed search looks the same to the caller as a
        // line that does not match.
        if (rc <= 0) return false;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        uint32_t n = pcre2_get_ovector_count(md.get());
        // Sized by the pattern, not by the match, so callers may index any group of their
        // expression unchecked; a group that took no part is an empty string.
        groups.assign(n, std::string());
        // rc is one more than the highest group that took part. An unused group below that carries
        // PCRE2_UNSET as its offset and must not be used as a position.
        for (uint32_t i = 0; i < n && i < static_cast<uint32_t>(rc); ++i) {
            if (ov[2 * i] == PCRE2_UNSET) continue;
            groups[i].assign(s.data() + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
        }
        return true;
    }

private:
    pcre2_code* code_ = nullptr;
};

const Pattern& format_pattern() {
    // Anchored: flags, then a name that may list several names with ",".
    static const Pattern p(R"(^ ?([D ])([E ])\s+([\w,.+-]+)\s+(.+))");
    return p;
}
// Six flag columns, the name, the description: " DEV.LS h264  H.264" gives D, E, V, ".", L, S,
// then "h264". A legend line such as " D..... = Decoding supported" fails, because "=" cannot
// begin a name.
const Pattern& codec_pattern() {
    static const Pattern p(R"(\s*([D.])([E.])([\w.])([I.])([L.])([S.])\s+([\w._-]+)\s+(.+))");
    return p;
}
// Takes the text inside the parentheses: "H.264 (decoders: h264 h264_cuvid )" gives "h264
// h264_cuvid". The lazy group stops at the first ")", and the optional "s" also accepts
// "(decoder:".
const Pattern& decoders_pattern() {
    static const Pattern p(R"(.+\(decoders?:\s?(.+?)\s?\))");
    return p;
}
const Pattern& encoders_list_pattern() {
    static const Pattern p(R"(.+\(encoders?:\s?(.+?)\s?\))");
    return p;
}
// Same layout as the codec lines with other flags per column; the group numbers used in
// parse_encoder_lines follow this order.
const Pattern& encoder_pattern() {
    static const Pattern p(R"(\s*([VAS.])([F.])([S.])([X.])([B.])([D.])\s+([\w._-]+)\s+(.+))");
    return p;
}

bool is_listed_output_codec(const std::string& name) {
    std::string n = trim_listing(name);
    // The table is in lower case, so the name is lowered first. The unsigned char parameter keeps
    // bytes above 0x7F from reaching tolower as negative values, which is undefined.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* c : kListedOutputCodecs)
        if (n == c) return true;
    return false;
}

// Splits the list found in the description at spaces and appends one entry per name: "h264
// h264_cuvid" for codec h264 adds two entries, both with format_name "h264". A description without
// such a list leaves out untouched.
void add_codec_options(const Pattern& p, const std::string& description, const std::string& codec, bool is_encoder,
                       std::vector<Tffmpeg_codec_options>& out) {
    std::vector<std::string> g;
    if (!p.search(description, g)) return;
    const std::string& list = g[1];
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ') ++i;
        size_t j = i;
        while (j < list.size() && list[j] != ' ') ++j;
        // Trailing spaces end the scan with j equal to i; the test keeps them from adding an empty
        // name.
        if (j > i) out.push_back({codec, list.substr(i, j - i), is_encoder});
        i = j;
    }
}

}  // namespace

// The comparison is made on unsigned char so that UTF-8 bytes from 0x80 up, negative where char is
// signed, are not cut off as blanks. Text made only of blanks gives an empty string.
std::string trim_listing(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> parse_buildconf_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (!l.empty() && l[0] == ' ') out.push_back(trim_listing(l));
    return out;
}

Tffmpeg_formats parse_format_lines(const std::vector<std::string>& lines) {
    Tffmpeg_formats out;
    std::vector<std::string> g;
    for (const auto& l : lines) {
        if (!format_pattern().search(l, g)) continue;
        Tffmpeg_format_support f;
        f.demux = g[1] == "D";
        f.mux = g[2] == "E";
        f.name = g[3];
        f.description = trim_listing(g[4]);
        // std::move(f) is only a cast; the key is looked up from f.name before the assignment
        // empties f.
        out[f.name] = std::move(f);
    }
    return out;
}

Tffmpeg_codecs parse_codec_lines(const std::vector<std::string>& lines) {
    Tffmpeg_codecs out;
    std::vector<std::string> g;
    for (const auto& l : lines) {
        if (!codec_pattern().search(l, g)) continue;
        Tffmpeg_codec_support c;
        c.decoding = g[1] == "D";
        c.encoding = g[2] == "E";
        // At most one of the four kinds is set; any other letter in this column leaves them all
        // false.
        c.is_video = g[3] == "V";
        c.is_audio = g[3] == "A";
        c.is_subtt = g[3] == "S";
        c.is_mdata = g[3] == "D";
        c.intra_frame_only = g[4] == "I";
        c.lossy = g[5] == "L";
        c.lossless = g[6] == "S";
        c.name = g[7];
        c.description = trim_listing(g[8]);
        // The lists are read out of the description, so it has to be set before this point. It
        // keeps its "(decoders: ...)" text.
        if (c.encoding && is_listed_output_codec(c.name)) {
            add_codec_options(decoders_pattern(), c.description, c.name, false, c.decoders);
            add_codec_options(encoders_list_pattern(), c.description, c.name, true, c.encoders);
        }
        out[c.name] = std::move(c);
    }
    return out;
}

std::vector<Tffmpeg_encoder_support> parse_encoder_lines(const std::vector<std::string>& lines) {
    std::vector<Tffmpeg_encoder_support> out;
    std::vector<std::string> g;
    for (const auto& l : lines) {
        if (!encoder_pattern().search(l, g)) continue;
        Tffmpeg_encoder_support e;
        e.is_video = g[1] == "V";
        e.is_audio = g[1] == "A";
        e.is_subtt = g[1] == "S";
        e.frame_level_multithreading = g[2] == "F";
        e.slice_level_multithreading = g[3] == "S";
        e.is_experimental = g[4] == "X";
        e.draw_horizontal_band = g[5] == "B";
        e.direct_rendering = g[6] == "D";
        e.name = g[7];
        e.description = trim_listing(g[8]);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> parse_filter_lines(const std::vector<std::string>& lines) {
    // " TS. colorspace        V->V       Convert between colorspaces.": three
    // flag columns, the name, the pads. The legend lines ("T.. = Timeline
    // support") have no pads and are left out.
    static const Pattern p(R"(^ ?([T.])([S.])([C.])\s+([\w.-]+)\s+([AVN|]*->[AVN|]*)\s)");
    // Either side of "->" may be empty or "|" in the pattern, so filters without inputs or outputs
    // are kept too.
    std::vector<std::string> out;
    std::vector<std::string> g;
    for (const auto& l : lines)
        if (p.search(l, g)) out.push_back(g[4]);
    return out;
}

void parse_bsf_lines(const std::vector<std::string>& lines, std::vector<std::string>& bsfs) {
    for (const auto& l : lines) {
        std::string t = trim_listing(l);
        // The empty test comes first because back() on an empty string is undefined.
        if (t.empty() || t.back() == ':') continue;
        bsfs.push_back(std::move(t));
    }
}

std::vector<std::string> ffprobe_versions_args() {
    std::vector<std::string> a = {"-hide_banner"};
    // The output options come from ffprobe_output_args, so that the query prints the form that
    // Tffprobe_ini_reader reads in parse_ffprobe_versions.
    const auto escaped = ffprobe_output_args();
    a.insert(a.end(), escaped.begin(), escaped.end());
    for (const char* o : {"-show_program_version", "-show_library_versions", "-show_versions", "-show_pixel_formats"})
        a.emplace_back(o);
    return a;
}

// Builds a section tree under root from the whole output, then picks the three kinds of section
// from it by name. A kind that is not found leaves its member at the default.
Tffprobe_capabilities parse_ffprobe_versions(const std::vector<std::string>& lines) {
    Tffprobe_capabilities out;
    auto root = new_ffprobe_section("ffprobe");
    Tffprobe_ini_reader(root).parse_lines(lines);
    std::vector<Pffprobe_section> list;
    if (root->have_sections("PROGRAM_VERSION", list, false) && !list.empty()) {
        list.front()->assign_to(out.version);
        out.have_version = true;
    }
    // Emptied before each query so that no section of the previous kind can remain in the list.
    list.clear();
    if (root->have_sections("LIBRARY_VERSION", list, false)) {
        out.libraries.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) list[i]->assign_to(out.libraries[i]);
    }
    list.clear();
    if (root->have_sections("PIXEL_FORMAT", list, false)) {
        out.pixel_formats.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) list[i]->assign_to(out.pixel_formats[i]);
    }
    // Must stay after the last assign_to, which still reads from the sections of this tree.
    root->clear();
    return out;
}

}  // namespace orvid::engine
