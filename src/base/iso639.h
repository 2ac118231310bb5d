// src/base/iso639.h
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvid::base {

// One language: its ISO 639 codes, English name, the LCID of its
// representative locale, default code pages and speaker counts (thousands).
struct tiso639_codes {
    std::string iso639_2;
    std::string iso639_1;
    std::string eng_name;
    int32_t win_id = 0;
    int32_t oem_cp = 0;
    int32_t win_cp = 0;
    int32_t mac_cp = 0;
    bool from_const = false;
    int32_t L1 = 0;
    int32_t L2 = 0;

    bool operator==(const tiso639_codes&) const = default;
};

// The 123 built-in languages, in table order.
std::span<const tiso639_codes> iso639_conversion_table();

// Look-ups by ISO 639 code or English name over the built-in table and the
// codes added for system languages the table lacks.
// Look-up rule: the argument is trimmed (codes 0..32) and lower-cased; under
// 2 characters finds nothing, 2 or 3 are ISO codes, longer are English names.
// Thread-safe: every method may be called from any thread.
class IIso639Dictionary {
public:
    virtual ~IIso639Dictionary() = default;
    // Forgets every key and keys the built-in table again (first row wins).
    virtual void load_static() = 0;
    virtual bool lang_code(const std::string& iso, tiso639_codes& res) = 0;
    // The ISO 639-2 (v2) or 639-1 code of the entry found; empty when none.
    virtual std::string lang_iso(const std::string& value, bool v2) = 0;
    // Adds a copy of code at the head of the added list and keys it under its
    // non-empty codes, its non-zero LCID (decimal) and its lower-cased
    // English name; true when at least one key was set.
    virtual bool add_code(const tiso639_codes& code) = 0;
    virtual bool update_code(const tiso639_codes& code) = 0;
    // Code pages of the entry found; -1 when none.
    virtual int32_t oem_codepage(const std::string& value) = 0;
    virtual int32_t mac_codepage(const std::string& value) = 0;
    virtual int32_t win_codepage(const std::string& value) = 0;
    // The added codes written as the source text of a table constant in the
    // built-in table's form, oldest first, lines ended by CR LF.
    virtual std::string gen_static_table(bool strict_iso) = 0;
};
using IIso639DictionaryPtr = std::shared_ptr<IIso639Dictionary>;

// A new dictionary holding the built-in table.
IIso639DictionaryPtr new_iso639_dictionary();

// The process-wide dictionary, created on first use.
IIso639DictionaryPtr get_iso639_dictionary();

// Drops the process-wide dictionary (module shut-down); the next
// get_iso639_dictionary creates a fresh one.
void release_iso639_dictionary();

// Text helpers shared by the locale modules.
// Removes characters 0..32 at both ends.
std::string locale_trim(const std::string& s);
// Unicode lower case of UTF-8 text (root locale rules).
std::string locale_lower(const std::string& s);

}  // namespace orvid::base
