// src/log/log_kinds.h
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::log {

// The kind of a log event. A smaller value is more severe. The numbers are
// stored in log files and must never change.
enum Tlog_kind : uint8_t {
    LK_DECORATION = 0,
    LK_GROUP = 1,
    LK_SHOWSTOPPER = 2,
    LK_CRITICAL = 3,
    LK_EXCEPTION = 4,
    LK_ERROR = 5,
    LK_WARNING = 6,
    LK_HINT = 7,
    LK_IMPORTANT = 8,
    LK_INFO = 9,
    LK_VERBOSE = 10,
    LK_VERYVERBOSE = 11,
    LK_DEBUG = 12,
    LK_UNDEFINED = 13,
};
inline constexpr int kLogKindCount = 14;

// A set of kinds: bit n stands for the kind n (16 bits, as stored).
struct Tlog_kinds {
    uint16_t bits = 0;

    constexpr Tlog_kinds() = default;
    constexpr explicit Tlog_kinds(uint16_t b) : bits(b) {}
    constexpr Tlog_kinds(std::initializer_list<Tlog_kind> kinds) {
        for (auto k : kinds) bits = static_cast<uint16_t>(bits | (1u << k));
    }
    constexpr bool contains(Tlog_kind k) const { return k < 16 && (bits >> k) & 1u; }
    constexpr bool empty() const { return bits == 0; }
    constexpr void include(Tlog_kind k) { bits = static_cast<uint16_t>(bits | (1u << k)); }
    constexpr void exclude(Tlog_kind k) { bits = static_cast<uint16_t>(bits & ~(1u << k)); }
    friend constexpr bool operator==(Tlog_kinds a, Tlog_kinds b) = default;
};

// The display name of a kind ("Unknown" for every value above 12).
std::string log_kind_name(Tlog_kind kind);
// The first kind from LK_DECORATION to LK_DEBUG whose display name equals
// `name` (ASCII case ignored); LK_UNDEFINED when none does.
Tlog_kind log_kind_from_name(std::string_view name);
// The names of the enumeration values ("LK_DEBUG"), used by the set texts.
std::string log_kind_ident(Tlog_kind kind);
// "[LK_DEBUG,LK_INFO]" and back; text_to_kinds is false on an unknown name.
std::string kinds_to_text(Tlog_kinds kinds);
bool text_to_kinds(std::string_view text, Tlog_kinds& kinds);

// The marks that may stand in front of a line of event text.
enum ECheckValue : uint8_t {
    cv_nothing, cv_black_square, cv_crossmark_button, cv_checkmark_button, cv_checkmark, cv_crossmark,
    cv_white_circle, cv_white_square, cv_radio_button, cv_white_square_button, cv_black_square_button,
    cv_checkbox_with_check, cv_pencil, cv_file_folder, cv_memo, cv_clipboard, cv_cardbox, cv_waste_basket,
    cv_gear, cv_warning, cv_interrogation_mark, cv_exclamation_mark, cv_pushpin, cv_round_pushpin,
    cv_increasing_chart, cv_decreasing_chart, cv_calendar, cv_briefcase, cv_package, cv_optical_disk,
    cv_film_frame, cv_television, cv_camera, cv_movie_camera, cv_speaker, cv_microphone, cv_headphone,
    cv_radio, cv_mobile_phone, cv_smiling_face, cv_neutral_face, cv_frowning_face, cv_hundred_point,
    cv_ok_hand, cv_thumb_up, cv_thumb_down, cv_eyes, cv_eye,
};
inline constexpr int kCheckValueCount = 48;
using ECheckValueArray = std::array<std::string, kCheckValueCount>;

// The default glyph of each mark (UTF-8 of one code point; empty for
// cv_nothing). Filled at logging start-up; constant afterwards.
const ECheckValueArray& check_value_glyphs();

}  // namespace orvid::log
