/*
 * Turns a format text and a list of typed arguments into a string, and reads plain decimal numbers
 * back. A Formatter walks the text once: run copies literal text, specifier parses a % group into
 * a Spec, and emit takes the argument, checks its kind and lets pad apply the width. The same walk
 * without arguments only records the kinds wanted, which is how two texts are compared.
 * Floating-point numbers are written with "." first and get the separator of the settings
 * afterwards. The user's separator is shared state, loaded once under a lock and then published
 * through an atomic pointer.
 */
#include "base/format.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/exception.h"
#include "base/utf16.h"

namespace orvid::base {
namespace {

// Widths and precisions beyond this are refused: a format text must not be able
// to ask for gigabytes of padding.
constexpr int kMaxWidth = 4096;

std::mutex g_settings_lock;
FormatSettings g_settings;  // guarded by g_settings_lock while written
// Null until the settings are loaded. Readers go through this pointer and take no lock, so
// g_settings must not change once its address is stored here.
std::atomic<const FormatSettings*> g_published{nullptr};

[[noreturn]] void invalid(std::string_view fmt) {
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

[[noreturn]] void no_argument(std::string_view fmt) {
    throw EConvertError("No argument for format '" + std::string(fmt) + "'");
}

// Length in bytes of the UTF-8 sequence starting with lead byte c (1 for
// stray bytes, which are then counted as one character each).
size_t utf8_seq_len(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8) return 4;
    if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0) return 2;
    return 1;
}

// Characters are counted as UTF-16 code units, as the format texts were written for.
size_t utf16_length(std::string_view s) {
    size_t units = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
        // A sequence cut off by the end of the text is counted byte by byte, so the index never
        // passes s.size().
        if (i + n > s.size()) n = 1;
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

// The longest prefix of s holding at most max_units UTF-16 code units, never
// cutting a character in two.
std::string_view utf16_prefix(std::string_view s, size_t max_units) {
    size_t units = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
        if (i + n > s.size()) n = 1;
        size_t u = n == 4 ? 2 : 1;
        // With max_units 2, the text "a" followed by a 4-byte character stops here after "a",
        // since 1 + 2 exceeds 2.
        if (units + u > max_units) break;
        units += u;
        i += n;
    }
    return s.substr(0, i);
}

std::string to_decimal(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// to_chars writes hexadecimal letters in lower case, so they are raised afterwards. At most 16
// digits come out, which the p specifier relies on when it computes its leading zeros.
std::string to_hex(uint64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string float_text_special(double v) {
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

// snprintf with a fixed format literal; only the precision varies.
std::string printf_double(bool scientific, int precision, double v) {
    char small[128];
    int n = scientific ? std::snprintf(small, sizeof small, "%.*e", precision, v)
                       : std::snprintf(small, sizeof small, "%.*f", precision, v);
    if (n < 0) return {};
    // snprintf returns the length the full text needs, so a result that reaches the buffer size
    // was cut off and is written again. 1e308 with two decimals needs 312 characters, for example.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    if (scientific) std::snprintf(big.data(), big.size(), "%.*e", precision, v);
    else std::snprintf(big.data(), big.size(), "%.*f", precision, v);
    big.resize(static_cast<size_t>(n));
    return big;
}

void replace_point(std::string& s, const FormatSettings& fs) {
    auto p = s.find('.');
    if (p != std::string::npos && fs.decimal_separator != ".") s.replace(p, 1, fs.decimal_separator);
}

// "d.ddde+XX" (printf) becomes mantissa and exponent.
void split_scientific(const std::string& s, std::string& mantissa, int& exponent) {
    auto e = s.find('e');
    mantissa = s.substr(0, e);
    exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a plus is skipped: "1.50e+03" gives
    // mantissa "1.50" and exponent 3.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
}

std::string format_fixed(double v, int precision, const FormatSettings& fs) {
    if (!std::isfinite(v)) return float_text_special(v);
    std::string s = printf_double(false, precision, v);
    replace_point(s, fs);
    return s;
}

// Precision counts significant digits, so printf gets one less for the fraction. 1234.5 with
// precision 3 is printed as "1.23e+03" and becomes "1.23E+003".
std::string format_exponent(double v, int precision, const FormatSettings& fs) {
    if (!std::isfinite(v)) return float_text_special(v);
    if (precision < 1) precision = 1;
    std::string mantissa;
    int exponent;
    split_scientific(printf_double(true, precision - 1, v), mantissa, exponent);
    replace_point(mantissa, fs);
    std::string digits = to_decimal(static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    return mantissa + "E" + (exponent < 0 ? "-" : "+") + digits;
}

// Without a point the zeros belong to the integer part and must stay: "100" is kept, "1.500"
// becomes "1.5" and "2.000" becomes "2". It looks for '.', so it has to run before replace_point.
void trim_fraction_zeros(std::string& s) {
    if (s.find('.') == std::string::npos) return;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
}

std::string format_general(double v, int precision, const FormatSettings& fs) {
    if (!std::isfinite(v)) return float_text_special(v);
    if (precision < 1) precision = 1;
    if (precision > 18) precision = 18;
    std::string mantissa;
    int exponent;
    // The exponent is read from the rounded text and not from v: 9.99 with precision 2 is printed
    // as "1.0e+01", so the exponent is 1.
    split_scientific(printf_double(true, precision - 1, v), mantissa, exponent);
    if (v == 0) return "0";
    std::string s;
    // Exponents from -5 up to precision - 1 use fixed notation. With precision 15, 0.00001 is
    // written as "0.00001", while 0.000001 becomes "1E-6".
    if (exponent < -5 || exponent >= precision) {
        trim_fraction_zeros(mantissa);
        replace_point(mantissa, fs);
        s = mantissa + "E" + (exponent < 0 ? "-" : "") +
            to_decimal(static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
    } else {
        // Decimals left after the integer digits: precision 15 and exponent 2 leave 12, so 123.456
        // is printed with 12 decimals and trimmed to "123.456".
        s = printf_double(false, std::max(precision - 1 - exponent, 0), v);
        trim_fraction_zeros(s);
        replace_point(s, fs);
    }
    return s;
}

bool is_integer_kind(const TVarRec& a) { return a.kind == VarKind::Integer || a.kind == VarKind::Int64; }
bool is_float_kind(const TVarRec& a) { return a.kind == VarKind::Extended || a.kind == VarKind::Currency; }

// Currency holds its amount as an integer in units of 1/10000, so 12345 stands for 1.2345; an
// Extended is read from d.
double float_value(const TVarRec& a) {
    return a.kind == VarKind::Currency ? static_cast<double>(a.i) / 10000.0 : a.d;
}

// The text of a %s argument; false when the kind has none.
bool text_value(const TVarRec& a, std::string& out) {
    if (a.is_text()) {
        out = a.s;
        return true;
    }
    if (a.kind == VarKind::Char) {
        out.assign(1, static_cast<char>(a.i & 0xFF));
        return true;
    }
    if (a.kind == VarKind::WideChar) {
        uint32_t cu = static_cast<uint32_t>(a.i & 0xFFFF);
        out.clear();
        // A lone surrogate half has no UTF-8 form, so U+FFFD takes its place.
        append_utf8(out, cu >= 0xD800 && cu <= 0xDFFF ? 0xFFFD : cu);
        return true;
    }
    return false;
}

struct Spec {
    bool left = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    char type = 0;
};

// Holds views and references, so the format text, arguments, settings and kinds map must outlive
// it. next_ is not reset by run, so an object serves for one run.
class Formatter {
public:
    Formatter(std::string_view fmt, std::span<const TVarRec> args, const FormatSettings& fs)
        : fmt_(fmt), args_(args), fs_(fs) {}
    // Scans without arguments: each argument a specifier would take is
    // recorded in kinds instead of formatted.
    Formatter(std::string_view fmt, std::map<size_t, char>& kinds)
        : fmt_(fmt), fs_(invariant_format_settings()), kinds_(&kinds) {}

    std::string run() {
        std::string out;
        out.reserve(fmt_.size() + 16);
        size_t i = 0;
        while (i < fmt_.size()) {
            size_t pct = fmt_.find('%', i);
            if (pct == std::string_view::npos) {
                out.append(fmt_.substr(i));
                break;
            }
            out.append(fmt_.substr(i, pct - i));
            i = pct + 1;
            if (i >= fmt_.size()) invalid(fmt_);
            if (fmt_[i] == '%') {
                out += '%';
                ++i;
                continue;
            }
            i = specifier(i, out);
        }
        return out;
    }

private:
    const TVarRec& next_arg() {
        if (next_ >= args_.size()) no_argument(fmt_);
        return args_[next_++];
    }

    // The next argument, of the kind class given; while scanning, the kind
    // is recorded and nullptr answered.
    const TVarRec* take(char kind) {
        if (!kinds_) return &next_arg();
        // emplace keeps an existing entry, so asking for one argument twice is accepted only with
        // the same kind: "%0:d %0:x" passes, as both record 'i', but "%0:d %0:s" is refused.
        auto [it, added] = kinds_->emplace(next_++, kind);
        if (!added && it->second != kind) invalid(fmt_);
        return nullptr;
    }

    // A decimal number or "*"; -1 when there is none at i.
    int number(size_t& i) {
        if (i < fmt_.size() && fmt_[i] == '*') {
            ++i;
            const TVarRec* a = take('w');
            if (!a) return 0;
            if (a->kind != VarKind::Integer) invalid(fmt_);
            return a->i < 0 ? 0 : static_cast<int>(a->i);
        }
        if (i >= fmt_.size() || fmt_[i] < '0' || fmt_[i] > '9') return -1;
        int64_t v = 0;
        while (i < fmt_.size() && fmt_[i] >= '0' && fmt_[i] <= '9') {
            v = v * 10 + (fmt_[i] - '0');
            // Checked after each digit, so a long run of digits stops before v can overflow. It
            // also caps an index at 4096.
            if (v > kMaxWidth) invalid(fmt_);
            ++i;
        }
        return static_cast<int>(v);
    }

    // Returns the position after the type letter. For "%1:-8.3f" number reads 1, the colon makes
    // it the index, '-' sets left, then come width 8, precision 3 and type f.
    size_t specifier(size_t i, std::string& out) {
        Spec sp;
        // Index, or a width that is followed by no ":".
        size_t start = i;
        bool zero_lead = i < fmt_.size() && fmt_[i] == '0';
        int n = number(i);
        if (n >= 0 && i < fmt_.size() && fmt_[i] == ':') {
            next_ = static_cast<size_t>(n);
            ++i;
            zero_lead = false;
            n = -1;
        }
        if (n < 0) {
            if (i < fmt_.size() && fmt_[i] == '-') {
                sp.left = true;
                ++i;
            }
            zero_lead = i < fmt_.size() && fmt_[i] == '0';
            sp.width = number(i);
        } else {
            sp.width = n;
        }
        sp.zero = zero_lead && sp.width >= 0 && fmt_[start] != '*';
        // Literal digits were limited by number already; this catches a width taken from an
        // argument.
        if (sp.width > kMaxWidth) invalid(fmt_);
        if (i < fmt_.size() && fmt_[i] == '.') {
            ++i;
            sp.precision = number(i);
            // A point without digits means precision 0, not the default: "%.f" prints no decimals,
            // "%f" prints two.
            if (sp.precision < 0) sp.precision = 0;
            if (sp.precision > kMaxWidth) invalid(fmt_);
        }
        if (i >= fmt_.size()) invalid(fmt_);
        char t = fmt_[i++];
        if (t >= 'A' && t <= 'Z') t = static_cast<char>(t - 'A' + 'a');
        sp.type = t;
        emit(sp, out);
        return i;
    }

    void pad(const Spec& sp, std::string body, bool numeric, std::string& out) {
        size_t len = utf16_length(body);
        size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
        if (len >= w) {
            out += body;
            return;
        }
        size_t fill = w - len;
        // Left alignment is tested first, so "%-05d" fills with spaces on the right and ignores
        // the zero.
        if (sp.left) {
            out += body;
            out.append(fill, ' ');
        } else if (sp.zero && numeric) {
            // Zeros go between the sign and the digits: -42 in width 6 becomes "-00042".
            size_t sign = !body.empty() && body[0] == '-' ? 1 : 0;
            body.insert(sign, fill, '0');
            out += body;
        } else {
            out.append(fill, ' ');
            out += body;
        }
    }

    void emit(const Spec& sp, std::string& out) {
        switch (sp.type) {
            case 'd': {
                const TVarRec* ap = take('i');
                if (!ap) return;
                const TVarRec& a = *ap;
                if (!is_integer_kind(a)) invalid(fmt_);
                bool neg = a.i < 0;
                // Negated as unsigned, because the lowest int64_t has no positive counterpart: its
                // magnitude comes out as 9223372036854775808.
                uint64_t mag = neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
                std::string digits = to_decimal(mag);
                // Precision counts digits without the sign, which is added later: -5 with "%.3d"
                // gives "-005".
                if (sp.precision > 0 && digits.size() < static_cast<size_t>(sp.precision))
                    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
                pad(sp, (neg ? "-" : "") + digits, true, out);
                return;
            }
            case 'u':
            case 'x': {
                const TVarRec* ap = take('i');
                if (!ap) return;
                const TVarRec& a = *ap;
                if (!is_integer_kind(a)) invalid(fmt_);
                // A 32-bit Integer is narrowed first so that its sign bits do not spread: -1 with
                // "%x" gives FFFFFFFF as Integer and sixteen F digits as Int64.
                uint64_t v = a.kind == VarKind::Integer ? static_cast<uint32_t>(a.i) : static_cast<uint64_t>(a.i);
                std::string digits = sp.type == 'u' ? to_decimal(v) : to_hex(v);
                if (sp.precision > 0 && digits.size() < static_cast<size_t>(sp.precision))
                    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
                pad(sp, digits, true, out);
                return;
            }
            case 's': {
                const TVarRec* ap = take('s');
                if (!ap) return;
                const TVarRec& a = *ap;
                std::string text;
                if (!text_value(a, text)) invalid(fmt_);
                // Cut before padding, so "%5.2s" of "abc" gives three spaces and "ab".
                if (sp.precision >= 0) text = std::string(utf16_prefix(text, static_cast<size_t>(sp.precision)));
                pad(sp, std::move(text), false, out);
                return;
            }
            case 'f':
            case 'e':
            case 'g': {
                const TVarRec* ap = take('f');
                if (!ap) return;
                const TVarRec& a = *ap;
                if (!is_float_kind(a)) invalid(fmt_);
                double v = float_value(a);
                std::string body;
                if (sp.type == 'f') body = format_fixed(v, sp.precision < 0 ? 2 : sp.precision, fs_);
                else if (sp.type == 'e') body = format_exponent(v, sp.precision < 0 ? 15 : sp.precision, fs_);
                else body = format_general(v, sp.precision < 0 ? 15 : sp.precision, fs_);
                // NaN and infinities are passed as not numeric, so a zero-padded width fills them
                // with spaces and does not give "000INF".
                pad(sp, std::move(body), std::isfinite(v), out);
                return;
            }
            case 'p': {
                const TVarRec* ap = take('p');
                if (!ap) return;
                const TVarRec& a = *ap;
                if (a.kind != VarKind::Pointer) invalid(fmt_);
                std::string digits = to_hex(static_cast<uint64_t>(a.i));
                digits.insert(0, 16 - digits.size(), '0');
                pad(sp, digits, false, out);
                return;
            }
            default:
                invalid(fmt_);
        }
    }

    std::string_view fmt_;
    std::span<const TVarRec> args_;
    const FormatSettings& fs_;
    size_t next_ = 0;
    std::map<size_t, char>* kinds_ = nullptr;
};

std::string read_user_decimal_separator() {
    // The environment's LC_NUMERIC (LC_ALL, LC_NUMERIC, LANG), without touching
    // the process locale that printf and strtod depend on.
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return ".";
    const char* radix = nl_langinfo_l(RADIXCHAR, loc);
    // Copied into a string before freelocale, since the text belongs to the locale object. An
    // empty radix falls back to ".".
    std::string sep = radix && *radix ? radix : ".";
    freelocale(loc);
    return sep;
}

}  // namespace

// Acquire pairs with the release store in load_default_format_settings, so a reader that sees the
// pointer also sees the separator written before it.
const FormatSettings& default_format_settings() {
    const FormatSettings* p = g_published.load(std::memory_order_acquire);
    return p ? *p : invariant_format_settings();
}

void load_default_format_settings() {
    std::lock_guard<std::mutex> guard(g_settings_lock);
    if (g_published.load(std::memory_order_acquire)) return;  // read once per process
    g_settings.decimal_separator = read_user_decimal_separator();
    g_published.store(&g_settings, std::memory_order_release);
}

const FormatSettings& invariant_format_settings() {
    static const FormatSettings invariant;
    return invariant;
}

std::string format(std::string_view fmt, std::span<const TVarRec> args, const FormatSettings& settings) {
    return Formatter(fmt, args, settings).run();
}

std::string format(std::string_view fmt, Args args, const FormatSettings& settings) {
    return format(fmt, std::span<const TVarRec>(args.begin(), args.size()), settings);
}

std::string format(std::string_view fmt, std::span<const TVarRec> args) {
    return format(fmt, args, default_format_settings());
}

std::string format(std::string_view fmt, Args args) {
    return format(fmt, std::span<const TVarRec>(args.begin(), args.size()), default_format_settings());
}

// Runs the normal walk and drops its output, so a text is parsed here by the same code that format
// uses. Entries recorded before an error are cleared, leaving no partial result.
bool format_argument_kinds(std::string_view fmt, std::map<size_t, char>& kinds) {
    kinds.clear();
    try {
        Formatter(fmt, kinds).run();
        return true;
    } catch (const EConvertError&) {
        kinds.clear();
        return false;
    }
}

// The validity flags are compared too: a malformed text has an empty map, just like a text without
// specifiers, and the two must not count as equal.
bool same_format_arguments(std::string_view a, std::string_view b) {
    std::map<size_t, char> ka, kb;
    const bool va = format_argument_kinds(a, ka);
    const bool vb = format_argument_kinds(b, kb);
    return va == vb && ka == kb;
}

bool parse_invariant_double(std::string_view text, double& value) {
    if (text.empty()) return false;
    std::string_view body = text;
    if (body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return false;
    // Only digits, one sign, point and exponent: from_chars would also take
    // "nan" and "inf", which are no numbers of ours.
    size_t k = body[0] == '-' ? 1 : 0;
    if (k >= body.size() || !((body[k] >= '0' && body[k] <= '9') || body[k] == '.')) return false;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The end pointer shows trailing text, as in "12abc"; the error code shows a value out of
    // range, as in "1e999".
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
}

}  // namespace orvid::base
