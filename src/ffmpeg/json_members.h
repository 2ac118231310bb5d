// src/ffmpeg/json_members.h
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf16.h"

namespace orvid::ffmpeg {

// The JSON objects of the stored records; member order is visible in the
// files, so objects keep their writing order.
using TJson = nlohmann::ordered_json;

// Tolerant member readers for records loaded from cache and settings files:
// a missing member, null or a value of another kind reads as empty, 0 or
// false; no reader raises. Numbers outside the target width read as 0.
inline const TJson* json_member(const TJson& js, std::string_view name) {
    if (!js.is_object()) return nullptr;
    auto it = js.find(name);
    if (it == js.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::string json_str(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    if (!m) return {};
    if (m->is_string()) return m->get<std::string>();
    if (m->is_number_integer() || m->is_number_unsigned() || m->is_number_float() || m->is_boolean()) return m->dump();
    return {};
}

inline int64_t json_int64(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    if (!m) return 0;
    if (m->is_number_unsigned()) {
        auto v = m->get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    if (m->is_number_float()) {
        double d = m->get<double>();
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
        return static_cast<int64_t>(std::nearbyint(d));
    }
    if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
    return 0;
}

inline uint64_t json_uint64(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    if (!m) return 0;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer()) return static_cast<uint64_t>(m->get<int64_t>());
    return static_cast<uint64_t>(json_int64(js, name));
}

inline int32_t json_int32(const TJson& js, std::string_view name) {
    int64_t v = json_int64(js, name);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(v);
}

inline uint32_t json_uint32(const TJson& js, std::string_view name) {
    int64_t v = json_int64(js, name);
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return 0;
    return static_cast<uint32_t>(v);
}

inline double json_double(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    if (!m || !m->is_number()) return 0.0;
    return m->get<double>();
}

inline bool json_bool(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    if (!m) return false;
    if (m->is_boolean()) return m->get<bool>();
    if (m->is_number()) return m->get<double>() != 0.0;
    return false;
}

// NaN and infinities have no JSON form: written as 0.
inline double json_number(double v) { return std::isfinite(v) ? v : 0.0; }

// A file path in a stored record. A Linux file name is bytes, and a JSON
// string holds only UTF-8: a path that is UTF-8 is a string (as every
// record of earlier versions has it), one that is not is the object
// {"path_bytes": "<its bytes in hexadecimal>", "shown": "<readable text>"},
// so that the record names the same file at the next start. Records of
// earlier versions never hold an object there.
inline TJson json_path_value(const std::string& path) {
    if (base::is_utf8(path)) return path;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(path.size() * 2);
    for (unsigned char c : path) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    TJson o = TJson::object();
    o["path_bytes"] = std::move(hex);
    o["shown"] = base::utf8_sanitize(path);
    return o;
}

// The path a value of json_path_value names; empty for anything else (a
// "path_bytes" that is no whole hexadecimal text too).
inline std::string json_path_from(const TJson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_object()) return {};
    auto it = v.find("path_bytes");
    if (it == v.end() || !it->is_string()) return {};
    const std::string& hex = it->template get_ref<const std::string&>();
    if (hex.size() % 2 != 0) return {};
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The path member name of js (json_path_from); empty when it is missing.
inline std::string json_path(const TJson& js, std::string_view name) {
    const TJson* m = json_member(js, name);
    return m ? json_path_from(*m) : std::string();
}

// The text of a stored record. Paths go through json_path_value; any other
// text that is no UTF-8 (a tag of a media file, a line of ffmpeg's) is
// written with U+FFFD in place of what is ill-formed, rather than not at all.
inline std::string json_record_text(const TJson& js, int indent = -1) {
    return js.dump(indent, ' ', true, TJson::error_handler_t::replace);
}

}  // namespace orvid::ffmpeg
