// src/l10n/l10n_types.h
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"

// The vocabulary shared by the localisation modules: where an original comes
// from, what its text holds, how far a translation is loaded and how complete
// an entry is.
namespace orvid::l10n {

// Misuse and corrupt input of the localisation modules.
class ELocalisationError : public base::Exception {
public:
    using base::Exception::Exception;
};

// Where a reference to an original points.
enum class ESourceReference : uint8_t { lss_unspecified, lss_component, lss_stylebook, lss_code };
using enum ESourceReference;

// A set of ESourceReference (bit n is the value of ordinal n).
struct ESourceRefs {
    uint8_t bits = 0;
    constexpr ESourceRefs() = default;
    constexpr ESourceRefs(std::initializer_list<ESourceReference> items) {
        for (auto s : items) bits |= uint8_t(1u << unsigned(s));
    }
    constexpr bool contains(ESourceReference s) const { return (bits >> unsigned(s)) & 1u; }
    constexpr void include(ESourceReference s) { bits |= uint8_t(1u << unsigned(s)); }
    constexpr bool empty() const { return bits == 0; }
    friend constexpr bool operator==(ESourceRefs, ESourceRefs) = default;
};

// What a text holds and how it is treated.
enum class ETranslationFlag : uint8_t {
    tf_array, tf_multiline, tf_font, tf_var_printf, tf_var_environment, tf_var_dollar, tf_html,
    tf_keep_links, tf_markdown, tf_logging, tf_important, tf_sensitive,
};
using enum ETranslationFlag;
inline constexpr int kTranslationFlagCount = 12;

// A set of ETranslationFlag, stored in 16 bits (bit n is the value of ordinal n).
struct ETranslationFlags {
    uint16_t bits = 0;
    constexpr ETranslationFlags() = default;
    constexpr ETranslationFlags(std::initializer_list<ETranslationFlag> items) {
        for (auto f : items) include(f);
    }
    constexpr bool contains(ETranslationFlag f) const { return (bits >> unsigned(f)) & 1u; }
    constexpr void include(ETranslationFlag f) { bits |= uint16_t(1u << unsigned(f)); }
    constexpr void exclude(ETranslationFlag f) { bits &= uint16_t(~(1u << unsigned(f))); }
    constexpr bool empty() const { return bits == 0; }
    friend constexpr bool operator==(ETranslationFlags, ETranslationFlags) = default;
};

// The value's own name ("tf_array", ...); "" out of range.
std::string_view translation_flag_name(ETranslationFlag f);
// The set as its names joined by "," ("tf_array,tf_html"; "" for none).
std::string translation_flags_text(ETranslationFlags flags);
// Reads names separated by ",", brackets optional, blanks around names
// ignored; an unknown name raises base::EConvertError.
ETranslationFlags translation_flags_from_text(std::string_view text);

// One row of the flag words that source comments use.
struct TTranslationFlagCapture {
    std::string_view name;
    ETranslationFlag flag;
};
// The 15 flag words, in look-up order.
const std::array<TTranslationFlagCapture, 15>& translation_flag_captures();

// The state of a translated entry.
enum class ETranslationAvailability : uint8_t {
    translation_unavailable, translation_incomplete, translation_need_update, translation_need_signature,
    translation_available,
};
using enum ETranslationAvailability;

// Counters filled while a translation is applied and read from meta files.
struct TTranslationStats {
    int32_t original_count = 0;
    int32_t unreferenced_original = 0;
    int32_t orphan_translation = 0;
    int32_t unavailable_count = 0;
    int32_t need_signature_count = 0;
    int32_t available_count = 0;
    int32_t failed_reference_count = 0;
    int32_t applied_reference_count = 0;
    friend bool operator==(const TTranslationStats&, const TTranslationStats&) = default;
};

// How far a translation is loaded.
enum class ETranslationState : uint8_t { txs_empty, txs_meta, txs_loaded };
using enum ETranslationState;

// Where an available translation comes from.
enum class ETranslationSource : uint8_t { txsrc_resource, txsrc_local_file, txsrc_online };
using enum ETranslationSource;

// A set of ETranslationSource.
struct ETranslationSources {
    uint8_t bits = 0;
    constexpr bool contains(ETranslationSource s) const { return (bits >> unsigned(s)) & 1u; }
    constexpr void include(ETranslationSource s) { bits |= uint8_t(1u << unsigned(s)); }
};

// How an available translation compares with another.
enum class ETranslationComparisonResult : uint8_t { txc_different, txc_older, txc_newer, txc_same };
using enum ETranslationComparisonResult;

}  // namespace orvid::l10n
