/*
 * Converts bytes to and from base64, hex, dotted object identifiers and form-URL text, and prints
 * them as source-code arrays. Three 256-entry tables built at compile time classify a byte with
 * one lookup. The public base64 and hex functions are thin wrappers that choose a container and
 * flags and hand over to one template core per direction. These cores size the output from the
 * input length, write by index, and on decoding trim it to what was written. Text decoders switch
 * to UTF-16 when the input holds a non-ASCII byte. No mutable state outlives a call.
 */
#include "base/encoding.h"

#include <array>
#include <cstring>

#include "base/utf16.h"

namespace orvid::base {
namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Serves two purposes: the first 64 characters are the URL-safe base64 alphabet, and all 65 are
// the characters form-URL encoding copies unchanged. Base64 indexes stop at 63, so the final "."
// is not reached there.
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
// Lower-case digits start at 0 and upper-case ones at 16, so adding 16 to the index selects the
// case.
constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";

// Maps a byte to its 6-bit value, or to a negative class: -1 is a blank to skip, -2 the pad, -3
// invalid. The symbols of both alphabets are entered, which lets the decoders work without an
// alphabet flag.
constexpr std::array<int8_t, 256> make_b64_table() {
    std::array<int8_t, 256> t{};
    for (auto& e : t) e = -3;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kStd64[i])] = static_cast<int8_t>(i);
    t['-'] = 62;
    t['_'] = 63;
    t['='] = -2;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = -1;
    return t;
}
// Uses the same classes as the base64 table, without a pad: 0 to 15 for a digit of either case, -1
// for a blank, -3 for the rest.
constexpr std::array<int8_t, 256> make_hex_table() {
    std::array<int8_t, 256> t{};
    for (auto& e : t) e = -3;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<int8_t>(10 + i);
        t['A' + i] = static_cast<int8_t>(10 + i);
    }
    t['\t'] = t['\n'] = t['\r'] = t[' '] = -1;
    return t;
}
// Holds the number of output characters a byte needs, 1 or 3, so that summing the entries gives
// the encoded length. Space counts 1 because it becomes "+"; a literal "+" counts 3 and becomes
// "%2b".
constexpr std::array<uint8_t, 256> make_url_table() {
    std::array<uint8_t, 256> t{};
    for (auto& e : t) e = 3;
    for (int i = 0; i < 65; ++i) t[static_cast<uint8_t>(kUrlSafe[i])] = 1;
    t[' '] = 1;
    return t;
}

constexpr auto kB64Class = make_b64_table();
constexpr auto kHexClass = make_hex_table();
constexpr auto kUrlClass = make_url_table();

// The loop variable is unsigned because plain char may be signed, and then no value would reach
// 0x80.
bool has_non_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// ---- base64 ----

void b64_encode_core(const uint8_t* in, size_t n, char* out, bool url_safe) {
    const char* a = url_safe ? kUrlSafe : kStd64;
    size_t i = 0;
    while (i + 3 <= n) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes. The top one needs
        // no mask, since nothing lies above bit 23.
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = a[v >> 18];
        out[1] = a[(v >> 12) & 63];
        out[2] = a[(v >> 6) & 63];
        out[3] = a[v & 63];
        out += 4;
        i += 3;
    }
    // One byte left: 0x41 gives indexes 16 and 16, so "QQ==". Two left: 0x41 0x42 give 16, 20 and
    // 8, so "QUI=". The unused low bits of the last symbol are zero.
    if (n - i == 1) {
        out[0] = a[in[i] >> 2];
        out[1] = a[(in[i] & 3) << 4];
        out[2] = out[3] = '=';
    } else if (n - i == 2) {
        out[0] = a[in[i] >> 2];
        out[1] = a[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        out[2] = a[(in[i + 1] & 15) << 2];
        out[3] = '=';
    }
}

// Rounds up to whole groups of three: 1 byte gives 3 / 3 * 4 = 4, and 4 bytes give 6 / 3 * 4 = 8.
// Zero and negative lengths give 0.
size_t b64_len(int64_t n) { return n <= 0 ? 0 : static_cast<size_t>((n + 2) / 3 * 4); }

// Out is a string or a byte vector. The text is resized before data is read, so data must not
// point into text. With len at or below 0 the text becomes empty and data is not touched.
template <typename Out>
int64_t b64_encode_to(const void* data, int64_t len, Out& text, bool url_safe) {
    const size_t out_len = b64_len(len);
    text.resize(out_len);
    if (out_len > 0)
        b64_encode_core(static_cast<const uint8_t*>(data), static_cast<size_t>(len),
                        reinterpret_cast<char*>(text.data()), url_safe);
    return static_cast<int64_t>(out_len);
}

// Decodes up to len characters; stop receives the position after the
// character that ended decoding, or len when the input ran out.
template <typename C>
void b64_decode_core(const C* p, size_t len, TBytes& data, size_t& stop) {
    // An upper bound that treats every character as a symbol: 4 give 3 bytes, a rest of 2 gives 1
    // and a rest of 3 gives 2. Blanks and pads only lower the real count, and the final resize
    // trims the excess.
    data.resize(len / 4 * 3 + (len % 4) * 3 / 4);
    size_t i = 0, o = 0;
    stop = len;
    for (;;) {
        uint32_t s[4];
        int k = 0;
        bool ended = false, wide_stop = false;
        // Collects four symbols. k counts symbols and i counts characters, so blanks can stand
        // inside a group without disturbing it.
        while (k < 4) {
            if (i >= len) {
                ended = true;
                break;
            }
            // The unsigned conversion keeps a negative char from becoming a negative table index.
            const auto c = static_cast<std::make_unsigned_t<C>>(p[i++]);
            // Must come before the lookup, because the table ends at 0xFF.
            if (c > 0xFF) {
                ended = wide_stop = true;
                stop = i;
                break;
            }
            const int cls = kB64Class[c];
            if (cls == -1) continue;
            if (cls < 0) {
                ended = true;
                stop = i;
                break;
            }
            s[k++] = static_cast<uint32_t>(cls);
        }
        if (!ended) {
            const uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
            data[o++] = static_cast<uint8_t>(v >> 16);
            data[o++] = static_cast<uint8_t>(v >> 8);
            data[o++] = static_cast<uint8_t>(v);
            continue;
        }
        // Flushes the partial group: 2 symbols carry 12 bits and yield 1 byte, 3 carry 18 bits and
        // yield 2. A single symbol has only 6 bits, too few for a byte.
        if (!wide_stop) {
            if (k == 2) {
                data[o++] = static_cast<uint8_t>((s[0] << 2) | (s[1] >> 4));
            } else if (k == 3) {
                const uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6);
                data[o++] = static_cast<uint8_t>(v >> 16);
                data[o++] = static_cast<uint8_t>(v >> 8);
            }
        }
        break;
    }
    data.resize(o);
}

// Judges the character after the stopping one. In "QQ==" the first "=" ends decoding with stop at
// 3, and p[3] is "=", so the result is true; "QQ=x" gives false but still leaves the byte 0x41 in
// data. Unpadded "QQ" runs to the end and is true.
template <typename C>
bool b64_decode_text(const C* p, size_t len, TBytes& data, bool allow_dash) {
    size_t stop;
    b64_decode_core(p, len, data, stop);
    if (stop >= len) return true;
    const auto c = static_cast<std::make_unsigned_t<C>>(p[stop]);
    return c == 0 || c == '=' || (allow_dash && c == '-');
}

// ---- hex ----

template <typename Out>
void hex_encode_to(const void* data, int64_t len, Out& text, bool upper) {
    const auto* in = static_cast<const uint8_t*>(data);
    const char* d = kHexDigits + (upper ? 16 : 0);
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    text.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = d[in[i] >> 4];
        text[2 * i + 1] = d[in[i] & 15];
    }
}

template <typename C>
bool hex_decode_core(const C* p, size_t len, TBytes& data) {
    using U = std::make_unsigned_t<C>;
    // With fewer than two characters no byte can result, so only blankness is checked. Here every
    // character up to 0x20 counts as blank, more than the four the table skips.
    if (len < 2) {
        data.clear();
        for (size_t i = 0; i < len; ++i)
            if (static_cast<U>(p[i]) > 0x20) return false;
        return true;
    }
    data.resize(len / 2);
    size_t i = 0, o = 0, stop = len;
    // Holds the high digit until its partner arrives; -1 means none is waiting. This is what
    // allows "4 1" to decode to 0x41.
    int first = -1;
    while (i < len) {
        const auto c = static_cast<U>(p[i++]);
        const int cls = c > 0xFF ? -3 : kHexClass[c];
        if (cls == -1) continue;
        // stop is the position after the bad character, so "41x" has stop 3 of 3 and is true,
        // while "41xx" has 3 of 4 and is false. Both leave 0x41 in data.
        if (cls < 0) {
            stop = i;
            break;
        }
        if (first < 0) {
            first = cls;
        } else {
            data[o++] = static_cast<uint8_t>((first << 4) | cls);
            first = -1;
        }
    }
    data.resize(o);
    return stop >= len;
}

}  // namespace

// ---- base64 ----

int64_t base64_encode_ansi(const TBytes& data, std::string& text, bool url_safe) {
    return b64_encode_to(data.data(), static_cast<int64_t>(data.size()), text, url_safe);
}
int64_t base64_encode_bytes(const TBytes& data, TBytes& text, bool url_safe) {
    return b64_encode_to(data.data(), static_cast<int64_t>(data.size()), text, url_safe);
}
int64_t base64_encode_buffer_bytes(const void* data, int64_t len, TBytes& text, bool url_safe) {
    return b64_encode_to(data, len, text, url_safe);
}
int64_t base64_encode_into(const TBytes& data, std::string& text, bool url_safe) {
    return base64_encode_ansi(data, text, url_safe);
}
int64_t base64_encode_buffer_into(const void* data, int64_t len, std::string& text, bool url_safe) {
    return b64_encode_to(data, len, text, url_safe);
}
std::string base64_encode(const TBytes& data, bool url_safe) {
    std::string t;
    base64_encode_ansi(data, t, url_safe);
    return t;
}
std::string base64_encode_buffer(const void* data, int64_t len, bool url_safe) {
    std::string t;
    b64_encode_to(data, len, t, url_safe);
    return t;
}
std::string base64_encode_to_ansi(const TBytes& data, bool url_safe) {
    return base64_encode(data, url_safe);
}
int32_t base64_encode_text(std::string_view text, TBytes& b64) {
    return static_cast<int32_t>(
        b64_encode_to(text.data(), static_cast<int64_t>(text.size()), b64, false));
}

bool base64_decode_bytes(const TBytes& text, TBytes& data) {
    return b64_decode_text(reinterpret_cast<const char*>(text.data()), text.size(), data, false);
}
bool base64_decode_bytes(std::string_view text, TBytes& data) {
    return b64_decode_text(text.data(), text.size(), data, false);
}
bool base64_decode_wide(const char16_t* text, int64_t len, TBytes& data) {
    // A null text counts as empty input and succeeds.
    if (text == nullptr) {
        data.clear();
        return true;
    }
    const size_t n = len < 1 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(len);
    return b64_decode_text(text, n, data, true);
}
// Positions must be counted in UTF-16 units. With "QUJD" followed by U+00E9, the bad character is
// then the last unit and the result is true; as UTF-8 it takes two bytes, and the second would be
// taken for a following character and give false.
bool base64_decode(std::string_view text, TBytes& data) {
    if (has_non_ascii(text)) {
        const std::u16string wide = utf8_to_utf16(text);
        return b64_decode_text(wide.data(), wide.size(), data, true);
    }
    return b64_decode_text(text.data(), text.size(), data, true);
}

// ---- hex ----

int32_t bytes_to_hex_into(const TBytes& data, std::string& text, bool upper) {
    hex_encode_to(data.data(), static_cast<int64_t>(data.size()), text, upper);
    return static_cast<int32_t>(data.size());
}
// Returns len as it was passed, even when it is negative and the text comes out empty.
int64_t buffer_to_hex_into(const void* data, int64_t len, std::string& text, bool upper) {
    hex_encode_to(data, len, text, upper);
    return len;
}
std::string bytes_to_hex(const TBytes& data, bool upper) {
    std::string t;
    bytes_to_hex_into(data, t, upper);
    return t;
}
std::string buffer_to_hex(const void* data, int64_t len, bool upper) {
    std::string t;
    hex_encode_to(data, len, t, upper);
    return t;
}
int32_t bytes_to_hex_ansi_into(const TBytes& data, std::string& text, bool upper) {
    return bytes_to_hex_into(data, text, upper);
}
std::string bytes_to_hex_ansi(const TBytes& data, bool upper) { return bytes_to_hex(data, upper); }

bool hex_to_bytes(std::string_view text, TBytes& data) {
    if (has_non_ascii(text)) {
        const std::u16string wide = utf8_to_utf16(text);
        return hex_decode_core(wide.data(), wide.size(), data);
    }
    return hex_decode_core(text.data(), text.size(), data);
}

// ---- object identifiers ----

std::string oid_to_text(const TBytes& oid) {
    if (oid.empty()) return {};
    std::string text = std::to_string(oid[0] / 40) + "." + std::to_string(oid[0] % 40);
    uint64_t arc = 0;
    bool open = false;
    for (size_t i = 1; i < oid.size(); ++i) {
        arc = (arc << 7) | (oid[i] & 0x7F);
        open = true;
        if ((oid[i] & 0x80) == 0) {
            text += "." + std::to_string(arc);
            arc = 0;
            open = false;
        }
    }
    (void)open;  // an unfinished last arc is dropped
    return text;
}

// Reads numbers separated by dots or spaces and stops at the first other character, keeping the
// arcs read so far. Empty text gives no bytes.
TBytes text_to_oid(std::string_view text) {
    TBytes out;
    size_t i = 0;
    int arcs = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '.') {
            ++i;
            continue;
        }
        if (c < '0' || c > '9') break;
        // A decimal number, saturating at the largest 64-bit signed value.
        uint64_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            const unsigned d = static_cast<unsigned>(text[i] - '0');
            // The limit is tested before multiplying, so v * 10 + d cannot pass INT64_MAX. A
            // saturated value stays saturated through the remaining digits.
            v = v > (static_cast<uint64_t>(INT64_MAX) - d) / 10 ? static_cast<uint64_t>(INT64_MAX)
                                                                  : v * 10 + d;
            ++i;
        }
        if (i < text.size() && text[i] == '.') ++i;
        if (arcs == 0) {
            // The first arc creates the byte that the second is added to: "1.2" gives 40, then 42.
            out.push_back(static_cast<uint8_t>(v * 40));
        } else if (arcs == 1) {
            out[0] = static_cast<uint8_t>(out[0] + v % 40);
        } else {
            uint8_t groups[10];
            int n = 0;
            // Groups come out lowest first and are then written in reverse, with the continuation
            // bit on all but the last: 840 gives 72 and 6, written as 0x86 0x48. The loop body
            // runs once even for 0, which needs one byte. At most 63 bits make 9 groups, within
            // the array.
            do {
                groups[n++] = static_cast<uint8_t>(v & 0x7F);
                v >>= 7;
            } while (v != 0);
            while (n > 0) {
                --n;
                out.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
            }
        }
        ++arcs;
    }
    return out;
}

// ---- form-URL ----

namespace {
// Two passes over the same table: the first adds up the exact size, the second writes it. A change
// to the table's 1 or 3 must match the number of characters written here.
template <typename Out>
int64_t url_encode_core(const uint8_t* in, size_t n, Out& out) {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += kUrlClass[in[i]];
    out.resize(total);
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (kUrlClass[b] == 1) {
            out[o++] = static_cast<typename Out::value_type>(b == ' ' ? '+' : b);
        } else {
            out[o++] = '%';
            out[o++] = static_cast<typename Out::value_type>(kHexDigits[b >> 4]);
            out[o++] = static_cast<typename Out::value_type>(kHexDigits[b & 15]);
        }
    }
    return static_cast<int64_t>(total);
}
}  // namespace

// Gives the length the encoders would produce without encoding: "a b/" counts 1 + 1 + 1 + 3 = 6,
// for "a+b%2f". The text itself is copied to utf8.
int64_t url_encoded_length(std::string_view text, std::string& utf8) {
    utf8.assign(text);
    int64_t total = 0;
    for (unsigned char c : utf8) total += kUrlClass[c];
    return total;
}
std::string url_encode_ansi(std::string_view text) {
    std::string out;
    url_encode_core(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    return out;
}
int64_t url_encode_to_bytes(std::string_view text, TBytes& encoded) {
    return url_encode_core(reinterpret_cast<const uint8_t*>(text.data()), text.size(), encoded);
}
int64_t url_encode_bytes(const TBytes& data, TBytes& encoded) {
    return url_encode_core(data.data(), data.size(), encoded);
}

bool url_decode_range(const char* first, const char* last, std::string& text) {
    text.clear();
    if (first == nullptr || last == nullptr || last <= first) return false;
    // The input length is enough room, since each step writes one character for the one or three
    // it reads.
    text.resize(static_cast<size_t>(last - first));
    size_t o = 0;
    for (const char* p = first; p < last; ++p) {
        const char c = *p;
        if (c == '+') {
            text[o++] = ' ';
        } else if (c == '%' && last - p > 2) {
            const int h1 = kHexClass[static_cast<uint8_t>(p[1])];
            const int h2 = kHexClass[static_cast<uint8_t>(p[2])];
            text[o++] = static_cast<char>(static_cast<uint8_t>(16 * h1 + h2));
            p += 2;
        } else {
            text[o++] = c;
        }
    }
    text.resize(o);
    return true;
}

// UTF-8 is checked only after decoding, because a character may be spread over several escapes:
// "%C3%A9" becomes one character once both bytes are joined. The result of the range call can be
// ignored, as an empty range leaves raw empty.
std::string url_decode_ansi(std::string_view text) {
    std::string raw;
    url_decode_range(text.data(), text.data() + text.size(), raw);
    return utf8_sanitize(raw);
}
std::string url_decode(std::string_view text) { return url_decode_ansi(text); }
std::string url_decode_bytes(const TBytes& data) {
    const auto* p = reinterpret_cast<const char*>(data.data());
    return url_decode_ansi(std::string_view(p, data.size()));
}

// ---- source dumps ----

void dump_bytes(std::string& text, const void* data, int32_t len, int32_t per_line,
                bool brace_style) {
    if (per_line <= 0) per_line = 16;
    const auto* in = static_cast<const uint8_t*>(data);
    const char* prefix = brace_style ? "0x" : "$";
    text = brace_style ? "  {\r\n    " : "  (\r\n    ";
    for (int32_t i = 0; i < len; ++i) {
        text += prefix;
        text += kHexDigits[16 + (in[i] >> 4)];
        text += kHexDigits[16 + (in[i] & 15)];
        // Separators go only between bytes, so neither a trailing comma nor an empty last line
        // appears when len is a multiple of per_line.
        if (i + 1 < len) {
            text += ',';
            text += (i + 1) % per_line == 0 ? "\r\n    " : " ";
        }
    }
    text += brace_style ? "\r\n  };" : "\r\n  );";
}

// The upper bound is written as an expression, not computed: 3 bytes give "Array[0..3-1]".
std::string bytes_to_source_const(std::string_view name, const void* data, int32_t len) {
    std::string dump;
    dump_bytes(dump, data, len, 16, false);
    return std::string(name) + ": Array[0.." + std::to_string(len) + "-1] of byte = " + dump;
}

}  // namespace orvid::base
