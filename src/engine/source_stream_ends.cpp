// src/engine/source_stream_ends.cpp
#include "engine/source_stream_ends.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "engine/task_output_lines.h"

namespace orvid::engine {

namespace {

// A number as ffprobe writes it; false for "N/A" or anything else.
bool number_of(std::string_view text, double& out) {
    if (text.empty()) return false;
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over first.
    if (*b == '+') ++b;
    double v = 0;
    const auto r = std::from_chars(b, e, v, std::chars_format::fixed);
    // The whole text must be the number: "0.02s" stops before its end and is refused. from_chars
    // also reads "inf" and "nan", which would spoil every later min and max.
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool index_of(std::string_view text, int32_t& out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= 0;
}

}  // namespace

double TSourceStreamEnds::file_span() const {
    if (streams.empty()) return 0;
    // Seeded from a real stream, not from 0: streams running 10 to 70 and 12 to 75 give 65, where
    // a start at 0 would give 75.
    double first = streams.begin()->second.first, end = streams.begin()->second.end;
    for (const auto& [index, s] : streams) {
        first = std::min(first, s.first);
        end = std::max(end, s.end);
    }
    return end - first;
}

double TSourceStreamEnds::stream_span(int32_t index) const {
    const auto it = streams.find(index);
    return it == streams.end() ? 0 : it->second.end - it->second.first;
}

std::vector<std::string> stream_ends_args(const std::vector<std::string>& inputs) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
    a.insert(a.end(), inputs.begin(), inputs.end());
    a.insert(a.end(),
             {"-show_entries", "packet=stream_index,pts_time,dts_time,duration_time", "-of", "compact=p=0"});
    return a;
}

void TStreamEndsReader::feed(std::string_view piece) {
    while (!piece.empty()) {
        // Either character ends a line, so "\r\n" yields an empty second line, which line() drops.
        const size_t cut = piece.find_first_of("\r\n");
        const std::string_view part = piece.substr(0, cut);
        // Checked before anything is appended, so partial_ never outgrows kMaxLine: 1000 bytes
        // held and 30 more drop the line, while exactly 1024 still pass.
        if (!overlong_ && partial_.size() + part.size() > kMaxLine) {
            overlong_ = true;
            partial_.clear();
            partial_.shrink_to_fit();
        }
        if (cut == std::string_view::npos) {
            if (!overlong_) partial_.append(part);
            return;
        }
        if (!overlong_) {
            if (partial_.empty()) {
                line(part);  // the whole line lies in this piece: not copied
            } else {
                partial_.append(part);
                line(partial_);
                partial_.clear();
            }
        }
        // The line end closes an overlong line too; the next one is read normally.
        overlong_ = false;
        piece.remove_prefix(cut + 1);
    }
}

void TStreamEndsReader::finish() {
    if (!overlong_ && !partial_.empty()) line(partial_);
    partial_.clear();
    overlong_ = false;
}

void TStreamEndsReader::line(std::string_view text) {
    std::string_view line = text;
    if (!line.starts_with("stream_index=")) return;
    int32_t index = -1;
    // A duration that is missing, unreadable or negative counts as 0: the packet then ends at its
    // own time.
    double pts = 0, dts = 0, duration = 0;
    bool have_index = false, have_pts = false, have_dts = false;
    while (!line.empty()) {
        const size_t bar = line.find('|');
        const std::string_view field = line.substr(0, bar);
        line = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
        const size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "stream_index")
            have_index = index_of(value, index);
        else if (key == "pts_time")
            have_pts = number_of(value, pts);
        else if (key == "dts_time")
            have_dts = number_of(value, dts);
        else if (key == "duration_time" && (!number_of(value, duration) || duration < 0))
            duration = 0;
    }
    // Without a stream index the time belongs to no span, and without either time there is nothing
    // to measure.
    if (!have_index || !(have_pts || have_dts)) return;
    const double t = have_pts ? pts : dts;
    auto [it, added] = ends_.streams.try_emplace(index, TStreamSpan{t, t + duration});
    // Packets come in decoding order, so presentation times can step back: 0, 0.12, 0.04, each
    // lasting 0.04, must give a span of 0 to 0.16, not one ending at 0.08.
    if (!added) {
        it->second.first = std::min(it->second.first, t);
        it->second.end = std::max(it->second.end, t + duration);
    }
}

double held_output_seconds(const TSourceStreamEnds& ends, const TFFconv_settings& s, double expected_sec) {
    // Written as a negation so that NaN is turned away along with zero and negative lengths.
    if (!(expected_sec > 0) || ends.streams.empty()) return expected_sec;
    // Cut off, or still being written: what its header promised stands.
    if (source_ended_early(ends.file_span(), expected_sec)) return expected_sec;
    // The longest converted stream decides. With 100 expected, a 100 second subtitle track, video
    // of 60 and audio of 58, the file span is 100 but held is 60; a duration limit of 30 makes it
    // 30.
    double held = 0;
    TFFconv_video_output v;
    if (s.have_video(v, 0)) held = ends.stream_span(v.source_stream);
    TFFconv_audio_output a;
    for (int32_t i = 0; s.have_audio(a, i); ++i) held = std::max(held, ends.stream_span(a.source_stream));
    if (!(held > 0)) return expected_sec;
    if (s.duration_limit > 0) held = std::min(held, s.duration_limit);
    // The result can only lower the expectation, never raise it above the probed length.
    return std::min(held, expected_sec);
}

}  // namespace orvid::engine
