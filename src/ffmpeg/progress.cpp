// src/ffmpeg/progress.cpp
#include "ffmpeg/progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "base/international.h"

namespace orvid::ffmpeg {

namespace {

// Turns ffmpeg's status lines into a progress record and condenses that record into a summary and
// display texts. parse_ffmpeg_progress splits a line into name=value pairs and sets a have_ flag
// beside each figure it could read; readers must check the flag before the figure.
// summarize_progress then judges which figures are fresh and meaningful enough to show, and the
// text methods word them. The arrival tick and any ready-made remaining time are read from the
// record but not set by the parser.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// std::from_chars accepts neither leading blanks nor "+", so both are removed first. The whole
// text must be consumed: "12x" and numbers too large for 32 bits give false. After a failure v may
// already have changed.
bool to_int32(std::string_view s, int32_t& v) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal number with "." as separator, whatever the user's locale.
bool to_double(std::string_view s, double& v) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double d = 0;
    // The fixed format stops at an exponent, so "1e5" is refused as not fully read. Words such as
    // "inf" do parse and are caught by the isfinite test. v is written only on success.
    auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return false;
    v = d;
    return true;
}

// "786.4kbits/s" -> "786.4" and "kbits/s": the unit is the run of ASCII
// letters and "/" at the end of the value.
void split_unit(std::string_view value, std::string_view& number, std::string_view& unit) {
    size_t i = value.size();
    while (i > 0) {
        char c = value[i - 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/') --i;
        else break;
    }
    number = value.substr(0, i);
    unit = value.substr(i);
}

// A duration in the user's locale's wording ("1min 5s"); empty without one.
std::string duration_words(double seconds) {
    std::string out;
    // Wording is optional in a progress display, so a missing locale or a standard exception
    // yields an empty text instead of ending the display.
    try {
        auto loc = base::get_international()->Getuser_default();
        if (loc) out = loc->build_duration_string(seconds);
    } catch (const std::exception&) {
        out.clear();
    }
    return std::string(trim(out));
}

}  // namespace

bool ffmpeg_time_to_seconds(std::string_view text, double& seconds) {
    seconds = 0;
    std::string_view s = text;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    auto digits = [&](size_t& pos, uint64_t& value, size_t max_len) {
        size_t start = pos;
        value = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < max_len) {
            value = value * 10 + static_cast<uint64_t>(s[pos] - '0');
            ++pos;
        }
        return pos > start;
    };
    size_t pos = 0;
    uint64_t h = 0, m = 0, sec = 0;
    // Hours are not bounded to a day: a conversion may run for longer.
    if (!digits(pos, h, 9) || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!digits(pos, m, 2) || m >= 60 || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!digits(pos, sec, 2) || sec >= 60) return false;
    double frac = 0;
    if (pos < s.size()) {
        if (s[pos] != '.' && s[pos] != ',') return false;
        ++pos;
        // The fraction is decimal: "06.04" is 6.04 s, "03.5" is 3.5 s.
        double scale = 0.1;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start || pos != s.size()) return false;
    }
    seconds = static_cast<double>(h) * 3600.0 + static_cast<double>(m) * 60.0 + static_cast<double>(sec) + frac;
    return true;
}

// The flags cleared here are reset before the tag check, so a refused line leaves them false too.
// The flags for percentage and bitrate are not among them and carry over until a time= or bitrate=
// sets them again.
bool parse_ffmpeg_progress(std::string_view line, Tffmpeg_conversion_progress& p, double duration) {
    p.have_frame = p.have_fps = p.have_q = p.have_size = p.have_time = false;
    p.have_speed = p.have_drop = p.have_dup = false;
    constexpr std::string_view tag = "[info] ";
    if (line.substr(0, tag.size()) != tag) return false;

    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }

    bool have_frame_now = false;
    bool have_time_now = false;
    for (size_t k = 1; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        size_t eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0) break;
        std::string_view name = trim(part.substr(0, eq));
        std::string_view value = trim(part.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // ffmpeg pads its figures, so "frame=  123" arrives as two parts and the value is taken
        // from the next one. This happens before the name is looked at; otherwise the padded value
        // of an unknown name such as Lsize would end the loop.
        if (value.empty()) {
            if (k + 1 >= parts.size()) break;
            value = trim(parts[++k]);
        }
        std::string_view number, unit;
        if (name == "frame") {
            have_frame_now = p.have_frame = to_int32(value, p.frame);
        } else if (name == "fps") {
            p.have_fps = to_double(value, p.fps);
        } else if (name == "q") {
            p.have_q = to_double(value, p.q);
        } else if (name == "size") {
            split_unit(value, number, unit);
            p.Lsize_unit = std::string(unit);
            p.have_size = to_double(number, p.Lsize);
        } else if (name == "time") {
            // have_time means only that a time was printed. With "N/A" it stays true while the
            // conversion fails, which clears the percentage.
            p.have_time = true;
            p.time = std::string(value);
            double secs = 0;
            have_time_now = ffmpeg_time_to_seconds(value, secs);
            if (duration > 0 && have_time_now) {
                p.have_percent = true;
                p.percent = std::clamp(secs * 100.0 / duration, 0.0, 100.0);
            } else {
                p.have_percent = false;
            }
        } else if (name == "bitrate") {
            split_unit(value, number, unit);
            p.bitrate_unit = std::string(unit);
            p.have_bitrate = to_double(number, p.bitrate);
        } else if (name == "speed") {
            // Splitting removes the trailing "x" of a value such as "1.5x"; for "N/A" no number
            // remains and the flag becomes false.
            split_unit(value, number, unit);
            p.have_speed = to_double(number, p.speed);
        } else if (name == "dup") {
            p.have_dup = to_int32(value, p.dup);
        } else if (name == "drop") {
            p.have_drop = to_int32(value, p.drop);
        }
    }
    // An output without video prints no frame=: its time still tells progress.
    return have_frame_now || have_time_now;
}

bool Tffmpeg_conversion_progress::time_seconds(double& S) const {
    S = 0;
    if (!have_time) return false;
    return ffmpeg_time_to_seconds(time, S);
}

std::string Tffmpeg_conversion_progress::progress_text() const {
    using base::translate_fmt;
    std::string out;
    if (have_frame) out += translate_fmt("frame=%s", {std::to_string(frame)}) + "  ";
    if (have_time) out += translate_fmt("time=%s", {time}) + "  ";
    if (have_bitrate) out += translate_fmt("bitrate=%.1f%s", {bitrate, bitrate_unit}) + "  ";
    if (have_speed) out += translate_fmt("speed=%.2f", {speed}) + "  ";
    if (have_remaining) out += translate_fmt("Encoding time left=%s", {duration_words(remaining_sec)}) + "  ";
    return std::string(trim(out));
}

namespace {

// Bytes of one unit of ffmpeg's size= value ("kB" counts 1024 bytes).
double size_unit_bytes(std::string_view unit) {
    if (unit == "B") return 1;
    if (unit == "kB" || unit == "KiB") return 1024;
    if (unit == "MB" || unit == "MiB") return 1024.0 * 1024;
    if (unit == "GB" || unit == "GiB") return 1024.0 * 1024 * 1024;
    // An unknown unit counts as 0 bytes, which makes summarize_progress hold the bitrate back.
    return 0;
}

// Kilobits per second of one unit of ffmpeg's bitrate= value.
double bitrate_unit_kbps(std::string_view unit) {
    if (unit == "bits/s") return 0.001;
    if (unit == "kbits/s") return 1;
    if (unit == "Mbits/s") return 1000;
    if (unit == "Gbits/s") return 1000 * 1000;
    // 0 marks an unknown unit, and summarize_progress then shows no bitrate.
    return 0;
}

// Below this, the output holds its header and little else.
constexpr double kOutputHeaderBytes = 64 * 1024;

}  // namespace

Tffmpeg_progress_summary summarize_progress(const Tffmpeg_conversion_progress& p) {
    Tffmpeg_progress_summary s;
    if (p.have_percent && std::isfinite(p.percent)) {
        s.have_percent = true;
        s.percent = std::clamp(p.percent, 0.0, 100.0);
    }
    if (p.received_ticks > 0) {
        const double age = static_cast<double>(base::hr_ticks() - p.received_ticks) / base::kHRFrequency;
        // Once the last line is too old, its speed, remaining time and bitrate no longer describe
        // the present, so only the percentage and the stall are reported.
        if (age >= kProgressStallSeconds) {
            s.stalled = true;
            s.stalled_sec = age;
            return s;
        }
    }
    if (p.have_speed && std::isfinite(p.speed) && p.speed > 0) {
        s.have_speed = true;
        s.speed = p.speed;
    }
    // Nothing is left to wait for once the whole duration went through.
    if (!(s.have_percent && s.percent >= 100)) {
        double t = 0;
        // A remaining time already in the record takes precedence. Otherwise it is derived: 60 s
        // done at 25 % leaves 60 * 75 / 25 = 180 s of media, which takes 90 s at speed 2. The
        // tests above 0 protect both divisions.
        if (p.have_remaining && std::isfinite(p.remaining_sec) && p.remaining_sec >= 0) {
            s.have_remaining = true;
            s.remaining_sec = p.remaining_sec;
        } else if (s.have_percent && s.percent > 0 && s.have_speed && p.time_seconds(t) && t > 0) {
            // Media still to convert at the speed reached so far.
            s.have_remaining = true;
            s.remaining_sec = t * (100 - s.percent) / s.percent / s.speed;
        }
    }
    const double unit = bitrate_unit_kbps(p.bitrate_unit);
    if (p.have_bitrate && std::isfinite(p.bitrate) && p.bitrate > 0 && unit > 0) {
        // A line without size= is ffmpeg's last one (Lsize=): its figure is final.
        bool written = true;
        // While little has been written, the bitrate says nothing about the stream: 48 kB is 49152
        // bytes, below the limit of 65536, so it is withheld.
        if (p.have_size) {
            const double bytes = p.Lsize * size_unit_bytes(p.Lsize_unit);
            written = bytes >= kOutputHeaderBytes;
        }
        if (written) {
            s.have_bitrate = true;
            s.bitrate_kbps = p.bitrate * unit;
        }
    }
    return s;
}

std::string Tffmpeg_progress_summary::text() const {
    using base::translate_fmt;
    std::vector<std::string> parts;
    // Rounding down keeps 99.9 at 99%, so 100% appears only when the whole duration went through.
    if (have_percent) parts.push_back(translate_fmt("%d%%", {static_cast<int32_t>(std::floor(percent))}));
    if (have_remaining) {
        const std::string left = duration_words(remaining_sec);
        if (!left.empty()) parts.push_back(translate_fmt("%s left", {left}));
    }
    if (have_bitrate) {
        if (bitrate_kbps >= 1000)
            parts.push_back(translate_fmt("%.1f Mbit/s", {bitrate_kbps / 1000}));
        else
            parts.push_back(translate_fmt("%.0f kbit/s", {bitrate_kbps}));
    }
    if (have_speed) parts.push_back(translate_fmt("speed x%.1f", {speed}));
    if (stalled) parts.push_back(translate_fmt("waiting for ffmpeg, no progress for %s", {duration_words(std::floor(stalled_sec))}));
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += "  \xC2\xB7  ";  // a middle dot
        out += part;
    }
    return out;
}

}  // namespace orvid::ffmpeg
