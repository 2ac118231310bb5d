// src/ffmpeg/json_members.h
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace orvid::ffmpeg
