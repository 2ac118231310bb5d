// src/log/log_labels.cpp
// Text entries, contexts, categories and their dictionaries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "base/stream_helper.h"
#include "base/utf16.h"
#include "base/var_rec_stream.h"
#include "log/log_module.h"
#include "log/binary_log.h"
#include "log/log_objects.h"

namespace orvid::log {

using base::VarKind;

namespace {
// Holds the last number handed out by log_next_uid.
std::atomic<uint32_t> g_uid_counter{0};
// Null means that no writer was installed and log_record_writer falls back to the log file's own.
std::atomic<LogRecordWriter> g_record_writer{nullptr};
}  // namespace

// fetch_add returns the value before the addition, so the first uid is 1, and threads calling
// together get different numbers.
uint32_t log_next_uid() { return g_uid_counter.fetch_add(1) + 1; }

uint64_t log_current_thread_id() {
    // One system call per thread: every event asks for it.
    thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    return tid;
}

// FNV-1a: each byte is XORed in before the multiplication, and h wraps at 32 bits. The result can
// be passed as the h of a next call, which is how state_hash chains several fields into one hash.
uint32_t fnv1a_bytes(const void* data, size_t len, uint32_t h) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 0x01000193u;
    }
    return h;
}

// Gives the hash of the text's UTF-16 units, low byte first, without building the UTF-16 string
// for well-formed input. A category's default uid is this hash of its name, so a change in the
// result would give the same name another uid.
uint32_t fnv1a_utf16(std::string_view utf8, uint32_t h) {
    auto unit = [&h](uint32_t c) {
        // Both bytes count even when the high one is zero: U+00E9 is hashed as E9, then 00.
        h = (h ^ (c & 0xFF)) * 0x01000193u;
        h = (h ^ (c >> 8)) * 0x01000193u;
    };
    // Well-formed UTF-8 is hashed as it is decoded; anything else goes through
    // the base layer's conversion so that both agree on replacements.
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t n = utf8.size();
    // Kept so that the slow path can start over; by the time a bad byte turns up, h already
    // contains the units before it.
    const uint32_t start = h;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            // An ASCII unit is the byte and a zero: (h ^ b) * prime, then
            // (h ^ 0) * prime, which is one multiplication by the square.
            h = (h ^ b) * 0x26027A69u;
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len;
        // The lead byte gives the sequence length and the first payload bits. Continuation bytes
        // in lead position, C0, C1 and everything above F4 cannot start a character and leave the
        // loop.
        if (false) {}
        else if ((b & 0xE0) == 0xC0 && b >= 0xC2) { cp = b & 0x1Fu; len = 2; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0Fu; len = 3; }
        else if ((b & 0xF8) == 0xF0 && b <= 0xF4) { cp = b & 0x07u; len = 4; }
        else break;
        // A sequence cut off by the end of the text must not be read past it.
        if (i + len > n) break;
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { ok = false; break; }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        // Refuses overlong forms, surrogates encoded as three bytes, and values beyond 0x10FFFF.
        // Two-byte overlong forms were already excluded by the C2 limit on the lead byte.
        if (!ok || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            break;
        if (cp >= 0x10000) {
            // Beyond 16 bits a character becomes a surrogate pair: 0x1F4C1 less 0x10000 is 0xF4C1,
            // whose upper bits 0x3D give D83D and lower ten bits 0xC1 give DCC1.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    // i reaches n only if every character was decoded; each break above leaves it short, and the
    // whole text is then hashed again from start.
    if (i == n) return h;
    h = start;
    for (char16_t c : base::utf8_to_utf16(utf8)) unit(c);
    return h;
}

size_t log_utf16_length(std::string_view utf8) {
    // ASCII is one unit a byte: counted eight bytes at a time.
    size_t i = 0;
    for (; i + 8 <= utf8.size(); i += 8) {
        uint64_t w;
        // memcpy reads the eight bytes without requiring the text to be aligned for a uint64_t.
        std::memcpy(&w, utf8.data() + i, 8);
        // A set top bit in one of the eight bytes means non-ASCII; the byte loop below then finds
        // the exact place.
        if (w & 0x8080808080808080ull) break;
    }
    // Also counts the last bytes that do not fill a block of eight. Everything before i is ASCII,
    // so i is both the byte and the unit count there: "ab" followed by a three-byte character such
    // as U+20AC gives 2 + 1 = 3.
    for (; i < utf8.size(); ++i)
        if (static_cast<unsigned char>(utf8[i]) >= 0x80) return i + base::utf16_length(utf8.substr(i));
    return i;
}

// Dots become underscores, so "app.net.http" gives "app_net_http"; other characters stay as they
// are.
std::string log_group_id_from_data(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// Passing null brings the default writer back.
void set_log_record_writer(LogRecordWriter writer) { g_record_writer.store(writer); }
LogRecordWriter log_record_writer() {
    // Without another writer installed, records are those of the log file.
    LogRecordWriter w = g_record_writer.load();
    return w ? w : &binlog_write_label_record;
}

namespace {

// Writes one record through the current writer. On a failure the stream position returns to where
// the record began, so a later write starts there and not behind half a record. Failures derived
// from std::exception reach the caller as ELogEngineException carrying obj.
void write_record_or_raise(base::Stream& S, const char* class_name, const base::TBytes& body,
                           std::shared_ptr<ILogSaver> obj, const char* message) {
    LogRecordWriter w = log_record_writer();
    const int64_t start = S.position();
    try {
        if (w == nullptr) throw ELogEngineException(obj, message);
        w(S, class_name, body);
    } catch (const ELogEngineException&) {
        // This handler stands before the general one so that an ELogEngineException keeps its own
        // message and object.
        S.seek(start, base::SeekOrigin::Begin);
        throw;
    } catch (const std::exception&) {
        S.seek(start, base::SeekOrigin::Begin);
        throw ELogEngineException(obj, message);
    }
}

// JSON text has to be valid UTF-8, so each string saved to JSON in these classes passes through
// here. The binary savers hand over their strings unchanged.
std::string sane(const std::string& s) { return base::utf8_sanitize(s); }

}  // namespace

// ---------------------------------------------------------------- ELogEngineException
ELogEngineException ELogEngineException::CreateFmt(std::shared_ptr<ILogSaver> log_object, std::string_view fmt,
                                                   Args args) {
    // An error in the format must not hide the error being reported: if formatting throws, the
    // message becomes the raw format followed by the reason in parentheses.
    std::string msg;
    try {
        msg = base::format(fmt, args);
    } catch (const std::exception& e) {
        msg = std::string(fmt) + " (" + e.what() + ")";
    }
    return ELogEngineException(std::move(log_object), msg);
}
// This and the accessors below look at the same flog_object. The dynamic cast gives null when
// there is no object or when it is of another kind, so callers must test the result.
ILogCategoryPtr ELogEngineException::log_category() const { return std::dynamic_pointer_cast<ILogCategory>(flog_object); }
ILogContextPtr ELogEngineException::log_context() const { return std::dynamic_pointer_cast<ILogContext>(flog_object); }
ILogTextFormatEntryPtr ELogEngineException::log_text_format_entry() const {
    return std::dynamic_pointer_cast<ILogTextFormatEntry>(flog_object);
}
ILogEventPtr ELogEngineException::log_event() const { return std::dynamic_pointer_cast<ILogEvent>(flog_object); }
ILogGroupPtr ELogEngineException::log_group() const { return std::dynamic_pointer_cast<ILogGroup>(flog_object); }
ILogRootPtr ELogEngineException::log_root() const { return std::dynamic_pointer_cast<ILogRoot>(flog_object); }

// ---------------------------------------------------------------- text entry
std::string TLogTextFormatEntry::format_with(std::string_view fmt) {
    // A format that does not fit its parameters does not throw from here; the caller gets a text
    // with the format, the reason and a dump of the parameters, so the logged data is still
    // readable.
    try {
        return base::format(fmt, Params(FParams));
    } catch (const std::exception& e) {
        std::string quoted;
        for (char c : fmt) {
            quoted += c;
            // Quotes inside the format are doubled to keep its end recognizable: a"b is shown as
            // "a""b".
            if (c == '"') quoted += '"';
        }
        std::string t = "Log entry \"" + quoted + "\" led to exception " + e.what() + "\n";
        t += "Param(s) dump (" + std::to_string(FParams.size()) + ")\n";
        for (const auto& v : FParams) t += "  " + base::varrec_to_text(v) + "\n";
        return t;
    }
}

std::string TLogTextFormatEntry::text() {
    // Without parameters the text is returned as stored and never parsed, so format characters in
    // a plain message stay literal.
    if (FParams.empty()) return Ffmt_str;
    return format_with(Ffmt_str);
}

std::string TLogTextFormatEntry::translated_text() {
    // The format itself is looked up, before the values go in, so one translation serves all
    // parameter values.
    const std::string tr = base::translate(Ffmt_str);
    if (FParams.empty()) return tr;
    return format_with(tr);
}

void TLogTextFormatEntry::store(std::string_view fmt) {
    Ffmt_str = std::string(fmt);
    // Dropping the old parameters matters: with any left, text() would format the new string with
    // them.
    FParams.clear();
    touch();
}

void TLogTextFormatEntry::store(std::string_view fmt, Params params) {
    Ffmt_str = std::string(fmt);
    // The entry keeps its own list of parameters. The range passed in must not point into FParams,
    // which this call overwrites.
    FParams.assign(params.begin(), params.end());
    touch();
}

// Writes the format as "fmt", the mark as "c" and the parameters as "a", a list of objects with
// the kind number "t" and the value "v". The class name flag has no effect here.
void TLogTextFormatEntry::save_to_json(json& O, bool) {
    O["fmt"] = sane(Ffmt_str);
    json a = json::array();
    for (const auto& v : FParams) {
        json o;
        // load_from_json chooses the type by this number, so the VarKind values have to agree with
        // its case labels 0 to 17.
        o["t"] = static_cast<int>(v.kind);
        switch (v.kind) {
            case VarKind::Integer: case VarKind::Pointer: case VarKind::Int64: o["v"] = v.i; break;
            case VarKind::Boolean: o["v"] = v.i != 0; break;
            case VarKind::Char: o["v"] = sane(std::string(1, static_cast<char>(v.i))); break;
            case VarKind::Extended: o["v"] = v.d; break;
            case VarKind::WideChar: {
                std::string s;
                base::append_utf8(s, static_cast<char32_t>(v.i));
                o["v"] = sane(s);
                break;
            }
            // v.i counts ten-thousandths: 125000 is written as 12.5, and loading multiplies it
            // back.
            case VarKind::Currency: o["v"] = static_cast<double>(v.i) / 10000.0; break;
            // References to objects, classes and interfaces mean nothing outside the running
            // process; only their kind is saved, and they load as 0.
            case VarKind::Object: case VarKind::Class: case VarKind::Interface: break;
            default: o["v"] = sane(v.s); break;
        }
        a.push_back(std::move(o));
    }
    O["a"] = std::move(a);
    O["c"] = static_cast<int>(FChecked);
}

// Replaces the whole entry and accepts incomplete input: a missing or mistyped "fmt" gives an
// empty format, a bad "c" gives cv_nothing, and a missing "a" gives no parameters.
void TLogTextFormatEntry::load_from_json(const json& O) {
    touch();
    Ffmt_str = O.contains("fmt") && O["fmt"].is_string() ? O["fmt"].get<std::string>() : std::string();
    FChecked = cv_nothing;
    if (O.contains("c") && O["c"].is_number_integer()) {
        const int c = O["c"].get<int>();
        // The range is checked before the cast, so FChecked stays usable as an index into the 48
        // glyphs.
        if (c >= 0 && c < kCheckValueCount) FChecked = static_cast<ECheckValue>(c);
    }
    FParams.clear();
    if (!O.contains("a") || !O["a"].is_array()) return;
    for (const auto& e : O["a"]) {
        // An element with an unknown or missing kind stays this nil pointer instead of being
        // skipped, so the parameters after it keep their positions in the format.
        base::TVarRec r = base::TVarRec::pointer(0);  // nil
        const int t = e.contains("t") && e["t"].is_number_integer() ? e["t"].get<int>() : -1;
        const json v = e.contains("v") ? e["v"] : json();
        auto str = [&]() { return v.is_string() ? v.get<std::string>() : std::string(); };
        auto num = [&]() -> int64_t { return v.is_number() ? v.get<int64_t>() : 0; };
        switch (t) {
            case 0: r = base::TVarRec::integer(static_cast<int32_t>(num())); break;
            case 1: r = base::TVarRec(v.is_boolean() && v.get<bool>()); break;
            case 2: { std::string s = str(); r = base::TVarRec(s.empty() ? '\0' : s[0]); break; }
            case 3: r = base::TVarRec(v.is_number() ? v.get<double>() : 0.0); break;
            // A ShortString is cut to 254 bytes, so a loaded text of 300 bytes loses its last 46.
            case 4: { std::string s = str(); if (s.size() > 254) s.resize(254); r = base::TVarRec::text(VarKind::ShortString, s); break; }
            case 5: r = base::TVarRec::pointer(static_cast<uint64_t>(num())); break;
            case 6: r = base::TVarRec::text(VarKind::PChar, str()); break;
            case 7: r = base::TVarRec::object(0); break;
            case 8: r = base::TVarRec::class_ref(0); break;
            // Only the first UTF-16 unit is kept, as the parameter holds a single one; an empty
            // text gives the zero character.
            case 9: { std::u16string u = base::utf8_to_utf16(str()); r = base::TVarRec(u.empty() ? u'\0' : u[0]); break; }
            case 10: r = base::TVarRec::text(VarKind::PWideChar, str()); break;
            case 11: r = base::TVarRec::text(VarKind::AnsiString, str()); break;
            // Rounds instead of truncating, because a decimal such as 0.29 has no exact double and
            // its product may land just below 2900.
            case 12: r = base::TVarRec::currency(std::llround((v.is_number() ? v.get<double>() : 0.0) * 10000.0)); break;
            case 13: r = base::TVarRec::text(VarKind::Variant, str()); break;
            case 14: r = base::TVarRec::interface_ref(0); break;
            case 15: r = base::TVarRec::text(VarKind::WideString, str()); break;
            case 16: r = base::TVarRec::int64(num()); break;
            case 17: r = base::TVarRec::text(VarKind::UnicodeString, str()); break;
            default: break;
        }
        FParams.push_back(std::move(r));
    }
}

// The body is the format, the mark byte, the parameter count and the parameters, in the order in
// which load_body reads them. It is built in memory first because the record writer takes it in
// one piece.
void TLogTextFormatEntry::save_to_stream(base::Stream& S, bool write_header) {
    base::TMemoryStream body;
    base::TMemoryStream& out = body;
    base::write_utf8string(out, Ffmt_str);
    base::write_byte(out, static_cast<uint8_t>(FChecked));
    base::write_vuint(out, FParams.size());
    for (const auto& v : FParams) base::varrec_write(out, v);
    // Without a header the bare body goes to S, with no class name and no conversion of errors.
    if (!write_header) {
        base::write_block(S, body.bytes().data(), static_cast<int64_t>(body.bytes().size()));
        return;
    }
    // No log object goes with an error from here, so the accessors of the exception return null.
    std::shared_ptr<ILogSaver> none;
    write_record_or_raise(S, "TLogTextFormatEntry", body.bytes(), none, "TLogTextFormatEntry.save_to_stream failed");
}

void TLogTextFormatEntry::load_body(base::Stream& S) {
    touch();
    base::read_utf8string(S, Ffmt_str);
    const uint8_t c = base::read_byte(S);
    // A mark number outside the known range becomes cv_nothing and loading continues.
    FChecked = c < kCheckValueCount ? static_cast<ECheckValue>(c) : cv_nothing;
    uint64_t n = 0;
    base::read_vuint64(S, n);
    // A damaged count is refused before the loop starts: with 10 bytes left, a count of 11 throws.
    if (n > static_cast<uint64_t>(S.size() - S.position()))
        throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
    FParams.clear();
    for (uint64_t i = 0; i < n; ++i) {
        base::TVarRec v;
        base::varrec_read(S, v);
        FParams.push_back(std::move(v));
    }
}

// ---------------------------------------------------------------- context
TLogContext::TLogContext() : NMuid(log_next_uid()) {}

// The getters copy the value while they hold the shared lock, so the result stays valid when
// another thread changes the field. Two calls in a row may still see different states.
uint32_t TLogContext::uid() { std::shared_lock l(FMrew); return NMuid; }
std::string TLogContext::category() { std::shared_lock l(FMrew); return Fcategory; }
std::string TLogContext::name() { std::shared_lock l(FMrew); return Fname; }
std::string TLogContext::prefix() { std::shared_lock l(FMrew); return Fprefix; }
void TLogContext::set_category(std::string_view v) { std::unique_lock l(FMrew); Fcategory = v; }
void TLogContext::set_name(std::string_view v) { std::unique_lock l(FMrew); Fname = v; }
void TLogContext::set_prefix(std::string_view v) { std::unique_lock l(FMrew); Fprefix = v; }

// Hashes the three texts, then the opaques and the thread ids in list order. The uid is left out
// so that separately created contexts with the same content match, which the dictionary's
// find(context) relies on.
int32_t TLogContext::state_hash() {
    std::shared_lock l(FMrew);
    uint32_t h = fnv1a_utf16(Fcategory);
    h = fnv1a_utf16(Fname, h);
    h = fnv1a_utf16(Fprefix, h);
    for (uint64_t o : Fopaques) {
        uint8_t b[8];
        // The bytes are taken low first by shifting, so the hash does not depend on the machine's
        // byte order.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(o >> (8 * i));
        h = fnv1a_bytes(b, 8, h);
    }
    for (uint32_t t : FthreadIds) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
        h = fnv1a_bytes(b, 4, h);
    }
    return static_cast<int32_t>(h);
}

bool TLogContext::add_opaque(uint64_t opaque) {
    std::unique_lock l(FMrew);
    // The search and the insertion run under one exclusive lock; otherwise two threads could both
    // miss the value and add it twice.
    if (std::find(Fopaques.begin(), Fopaques.end(), opaque) != Fopaques.end()) return false;
    Fopaques.push_back(opaque);
    return true;
}

bool TLogContext::add_thread(uint32_t thread_id) {
    std::unique_lock l(FMrew);
    if (std::find(FthreadIds.begin(), FthreadIds.end(), thread_id) != FthreadIds.end()) return false;
    FthreadIds.push_back(thread_id);
    return true;
}

// Empties only the opaques and thread ids; the uid and the three texts remain. With no thread ids
// left, allowed_thread accepts every thread.
void TLogContext::clear() {
    std::unique_lock l(FMrew);
    Fopaques.clear();
    FthreadIds.clear();
}

bool TLogContext::find_opaque(uint64_t opaque) {
    std::shared_lock l(FMrew);
    return std::find(Fopaques.begin(), Fopaques.end(), opaque) != Fopaques.end();
}

bool TLogContext::find_thread_id(uint32_t thread_id) {
    std::shared_lock l(FMrew);
    return std::find(FthreadIds.begin(), FthreadIds.end(), thread_id) != FthreadIds.end();
}

bool TLogContext::allowed_thread() {
    std::shared_lock l(FMrew);
    // An empty list means no restriction, not that all threads are refused.
    if (FthreadIds.empty()) return true;
    // Narrowed to 32 bits to compare with the stored ids, which have that width.
    const auto me = static_cast<uint32_t>(log_current_thread_id());
    return std::find(FthreadIds.begin(), FthreadIds.end(), me) != FthreadIds.end();
}

std::vector<uint64_t> TLogContext::opaques() { std::shared_lock l(FMrew); return Fopaques; }
std::vector<uint32_t> TLogContext::thread_ids() { std::shared_lock l(FMrew); return FthreadIds; }

// The values are collected under the lock and put into O after it is released. With
// embed_classname they sit in an object under "TLogContext"; otherwise they become keys of O
// itself, the form that load_from_json reads.
void TLogContext::save_to_json(json& O, bool embed_classname) {
    json o;
    {
        std::shared_lock l(FMrew);
        o["category"] = sane(Fcategory);
        o["name"] = sane(Fname);
        o["prefix"] = sane(Fprefix);
        o["uid"] = NMuid;
        o["opaques"] = Fopaques;
        o["threads"] = FthreadIds;
    }
    if (embed_classname) O["TLogContext"] = std::move(o);
    else for (auto& [k, v] : o.items()) O[k] = v;
}

// Missing texts become empty and missing lists become empty, but a missing uid keeps the one the
// context already has. List elements that are not integers are skipped.
void TLogContext::load_from_json(const json& O) {
    std::unique_lock l(FMrew);
    auto s = [&](const char* k) { return O.contains(k) && O[k].is_string() ? O[k].get<std::string>() : std::string(); };
    Fcategory = s("category");
    Fname = s("name");
    Fprefix = s("prefix");
    if (O.contains("uid") && O["uid"].is_number_integer()) NMuid = O["uid"].get<uint32_t>();
    Fopaques.clear();
    FthreadIds.clear();
    if (O.contains("opaques") && O["opaques"].is_array())
        for (const auto& v : O["opaques"]) if (v.is_number_integer()) Fopaques.push_back(v.get<uint64_t>());
    if (O.contains("threads") && O["threads"].is_array())
        for (const auto& v : O["threads"]) if (v.is_number_integer()) FthreadIds.push_back(v.get<uint32_t>());
}

void TLogContext::save_to_stream(base::Stream& S, bool write_header) {
    base::TMemoryStream body;
    {
        // The lock covers only the copying into body, so a slow stream or record writer does not
        // block other users of the context.
        std::shared_lock l(FMrew);
        base::write_vint(body, NMuid);
        base::write_utf8string(body, Fcategory);
        base::write_utf8string(body, Fname);
        base::write_utf8string(body, Fprefix);
        // States the width in bytes of each opaque that follows; load_body uses it and accepts
        // other widths as well.
        base::write_byte(body, 8);
        base::write_vuint(body, Fopaques.size());
        for (uint64_t o : Fopaques) {
            uint8_t b[8];
            for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(o >> (8 * i));
            base::write_exact(body, b, 8);
        }
        base::write_vuint(body, FthreadIds.size());
        for (uint32_t t : FthreadIds) {
            uint8_t b[4];
            for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
            base::write_exact(body, b, 4);
        }
    }
    if (!write_header) {
        base::write_block(S, body.bytes().data(), static_cast<int64_t>(body.bytes().size()));
        return;
    }
    // shared_from_this needs a context owned by a shared_ptr, so one created on the stack can only
    // be saved without the header.
    write_record_or_raise(S, "TLogContext", body.bytes(), shared_from_this(), "TLogContext.save_to_stream failed");
}

// Reads everything into locals and takes the lock only for the final assignments. A read error
// therefore leaves the context as it was, and nobody waits for the stream.
void TLogContext::load_body(base::Stream& S) {
    uint32_t uid = 0;
    base::read_vuint32(S, uid);
    std::string cat, nm, pre;
    base::read_utf8string(S, cat);
    base::read_utf8string(S, nm);
    base::read_utf8string(S, pre);
    const uint8_t osize = base::read_byte(S);
    uint64_t n = 0;
    base::read_vuint64(S, n);
    const int64_t remain = S.size() - S.position();
    // The zero test must come first, as it protects the division. Dividing the remaining bytes,
    // instead of multiplying n, cannot overflow: 100 bytes left at width 8 allow at most 12
    // opaques.
    if (osize == 0 || n > static_cast<uint64_t>(remain) / osize)
        throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
    std::vector<uint64_t> ops;
    for (uint64_t i = 0; i < n; ++i) {
        // The width comes from a single byte, so it is at most 255 and fits the buffer.
        uint8_t b[256] = {};
        base::read_exact(S, b, osize);
        uint64_t v = 0;
        // Low byte first: the four bytes 78 56 34 12 give 0x12345678. Narrower values are filled
        // up with zeros, and of wider ones only the low eight bytes are kept.
        for (int k = 0; k < 8 && k < osize; ++k) v |= static_cast<uint64_t>(b[k]) << (8 * k);
        ops.push_back(v);
    }
    base::read_vuint64(S, n);
    // The same check as for the opaques, with the fixed width of four bytes per thread id.
    if (n > static_cast<uint64_t>(S.size() - S.position()) / 4)
        throw base::EReadError("Read error at offset " + std::to_string(S.position()) + ".");
    std::vector<uint32_t> th;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b[4];
        base::read_exact(S, b, 4);
        // Only the top byte needs the cast: as a plain int, a value of 0x80 or more shifted by 24
        // would run into the sign bit.
        th.push_back(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
    }
    std::unique_lock l(FMrew);
    NMuid = uid;
    Fcategory = cat;
    Fname = nm;
    Fprefix = pre;
    Fopaques = std::move(ops);
    FthreadIds = std::move(th);
}

namespace {

// Keeps contexts by uid. Searches by opaque, name or content work on a copy from ToArray, so the
// dictionary is not locked while the contexts are asked one by one. The key is the uid at the time
// of add, so a filed context must not change its uid, or remove and find_uid will miss it.
class TLogContextDictionary : public ILogContextDictionary {
public:
    int count() override { std::shared_lock l(FMrew); return static_cast<int>(FDict.size()); }
    // The copy is in ascending uid order, and its shared pointers keep the contexts alive even if
    // they are removed meanwhile.
    std::vector<ILogContextPtr> ToArray() override {
        std::shared_lock l(FMrew);
        std::vector<ILogContextPtr> out;
        for (auto& [k, v] : FDict) out.push_back(v);
        return out;
    }
    bool add(const ILogContextPtr& item) override {
        if (!item) return false;
        const uint32_t id = item->uid();
        std::unique_lock l(FMrew);
        // A uid already in use keeps its context and the call returns false.
        return FDict.emplace(id, item).second;
    }
    bool remove(const ILogContextPtr& item) override {
        if (!item) return false;
        const uint32_t id = item->uid();
        std::unique_lock l(FMrew);
        return FDict.erase(id) > 0;
    }
    void clear() override { std::unique_lock l(FMrew); FDict.clear(); }
    bool find(uint64_t opaque, ILogContextPtr& context) override {
        context.reset();
        // Zero counts as no opaque and never matches, even if a context has it in its list.
        if (opaque == 0) return false;
        for (auto& c : ToArray()) {
            if (c->find_opaque(opaque)) {
                context = c;
                return true;
            }
        }
        return false;
    }
    // The result tells whether the name was there before. With or_add a new context is handed out
    // through the parameter although the result is false, so callers should test the pointer to
    // see if they got one.
    bool find(std::string_view name, ILogContextPtr& context, bool or_add) override {
        context.reset();
        if (name.empty()) return false;
        for (auto& c : ToArray()) {
            if (c->name() == name) {
                context = c;
                return true;
            }
        }
        if (!or_add) return false;
        auto nc = std::make_shared<TLogContext>();
        nc->set_name(name);
        {
            std::unique_lock l(FMrew);
            // Another thread may have added the same name meanwhile.
            for (auto& [k, v] : FDict) {
                if (v->name() == name) {
                    context = v;
                    return true;
                }
            }
            FDict.emplace(nc->uid(), nc);
        }
        context = nc;
        // Called after the lock is released, so code reached from here can use the dictionary
        // again. Only a context created by this call is announced.
        log_dispatch_context(context);
        return false;
    }
    // A match is the same object or one with an equal state_hash. The matching context is not
    // handed back, and with or_add the result is still false for the one just added.
    bool find(const ILogContextPtr& context, bool or_add) override {
        if (!context) return false;
        const int32_t h = context->state_hash();
        for (auto& c : ToArray())
            if (c == context || c->state_hash() == h) return true;
        if (or_add) add(context);
        return false;
    }
    bool find_uid(uint32_t aid, ILogContextPtr& context) override {
        std::shared_lock l(FMrew);
        auto it = FDict.find(aid);
        context = it == FDict.end() ? nullptr : it->second;
        return context != nullptr;
    }
    void save_to_json(json& O) override {
        json a = json::array();
        for (auto& c : ToArray()) {
            json o;
            c->save_to_json(o, false);
            a.push_back(std::move(o));
        }
        O["TLogContextDictionary"] = std::move(a);
    }
    // Adds to what is already there. Each context is loaded before add because its uid becomes the
    // key; if that uid is taken, the loaded context is dropped.
    void load_from_json(const json& O) override {
        if (!O.contains("TLogContextDictionary") || !O["TLogContextDictionary"].is_array()) return;
        for (const auto& e : O["TLogContextDictionary"]) {
            auto c = std::make_shared<TLogContext>();
            c->load_from_json(e);
            add(c);
        }
    }

private:
    // Protects the map only; each context guards its fields with a lock of its own.
    std::shared_mutex FMrew;
    std::map<uint32_t, ILogContextPtr> FDict;
};

}  // namespace

std::shared_ptr<ILogContextDictionary> new_log_context_dictionary() {
    return std::make_shared<TLogContextDictionary>();
}

// ---------------------------------------------------------------- category
TLogCategory::TLogCategory(std::string_view aName) : NMuid(fnv1a_utf16(aName)), Fname(aName) {}
// Used when the uid is already known, as when loading a dictionary; the other constructor derives
// it from the name.
TLogCategory::TLogCategory(std::string_view aName, uint32_t aUid) : NMuid(aUid), Fname(aName) {}

uint32_t TLogCategory::uid() { std::shared_lock l(FMrew); return NMuid; }
std::string TLogCategory::name() { std::shared_lock l(FMrew); return Fname; }

// The caller must hold FMrew exclusively, since this changes both the list and the threshold.
void TLogCategory::prune_locked() {
    // Bounded retention: expired references go whenever the list doubles.
    if (FEvents.size() < prune_at_) return;
    std::erase_if(FEvents, [](const std::weak_ptr<ILogEvent>& w) { return w.expired(); });
    // The next pass comes at twice the surviving number, at least 64: with 100 live events left it
    // runs at 200. This keeps the cost per added event low on average.
    prune_at_ = std::max<size_t>(64, FEvents.size() * 2);
}

// The category holds only weak references, so it does not keep events alive. The returned pointers
// do, for as long as the caller holds them.
std::vector<ILogEventPtr> TLogCategory::events() {
    std::shared_lock l(FMrew);
    std::vector<ILogEventPtr> out;
    for (auto& w : FEvents)
        if (auto e = w.lock()) out.push_back(std::move(e));
    return out;
}

bool TLogCategory::add(const ILogEventPtr& e) {
    if (!e) return false;
    std::unique_lock l(FMrew);
    // Two pointers share an owner when neither orders before the other. This compares the events
    // without locking each weak reference, and it works even if the pointers have different
    // interface types.
    for (auto& w : FEvents)
        if (!w.owner_before(e) && !e.owner_before(w) && !w.expired()) return false;
    prune_locked();
    FEvents.push_back(e);
    return true;
}

// Removes the first match, which is enough because add refuses a second reference to a live event.
bool TLogCategory::remove(const ILogEventPtr& e) {
    if (!e) return false;
    std::unique_lock l(FMrew);
    for (auto it = FEvents.begin(); it != FEvents.end(); ++it) {
        if (!it->owner_before(e) && !e.owner_before(*it)) {
            FEvents.erase(it);
            return true;
        }
    }
    return false;
}

void TLogCategory::clear() { std::unique_lock l(FMrew); FEvents.clear(); }

// Counts live events only, so the index fits the list from events() as long as none expires or
// changes place in between. With A, an expired reference and C, the index of C is 1. Null and
// unknown events give -1.
int TLogCategory::indexof(const ILogEventPtr& e) {
    if (!e) return -1;
    std::shared_lock l(FMrew);
    int live = -1;
    std::vector<const std::weak_ptr<ILogEvent>*> alive;
    for (auto& w : FEvents) if (!w.expired()) alive.push_back(&w);
    // Starts at the end, so events added recently are found first.
    for (int i = static_cast<int>(alive.size()) - 1; i >= 0; --i)
        if (!alive[i]->owner_before(e) && !e.owner_before(*alive[i])) { live = i; break; }
    return live;
}

// Saves the uid and name only; the events are not part of the category's stored form.
void TLogCategory::save_to_json(json& O, bool embed_classname) {
    json o;
    {
        std::shared_lock l(FMrew);
        o["uid"] = NMuid;
        o["name"] = sane(Fname);
    }
    if (embed_classname) O["TLogCategory"] = std::move(o);
    else for (auto& [k, v] : o.items()) O[k] = v;
}

// A missing or mistyped field keeps its present value, unlike the texts of a context, which become
// empty.
void TLogCategory::load_from_json(const json& O) {
    std::unique_lock l(FMrew);
    if (O.contains("uid") && O["uid"].is_number_integer()) NMuid = O["uid"].get<uint32_t>();
    if (O.contains("name") && O["name"].is_string()) Fname = O["name"].get<std::string>();
}

void TLogCategory::save_to_stream(base::Stream& S, bool write_header) {
    base::TMemoryStream body;
    {
        std::shared_lock l(FMrew);
        base::write_vint(body, NMuid);
        base::write_utf8string(body, Fname);
    }
    if (!write_header) {
        base::write_block(S, body.bytes().data(), static_cast<int64_t>(body.bytes().size()));
        return;
    }
    write_record_or_raise(S, "TLogCategory", body.bytes(), shared_from_this(), "TLogCategory.save_to_stream failed");
}

void TLogCategory::load_body(base::Stream& S) {
    uint32_t uid = 0;
    std::string nm;
    base::read_vuint32(S, uid);
    base::read_utf8string(S, nm);
    // Locked only after both reads succeeded, so a read error leaves the old uid and name in
    // place.
    std::unique_lock l(FMrew);
    NMuid = uid;
    Fname = nm;
}

namespace {

// Keeps categories by exact name, upper and lower case being different. Several methods call into
// a category while they hold FMrew, so the lock order is dictionary first, then category; code
// holding a category's lock must not call in here.
class TLogCategoryDictionary : public IlogCategoryDictionary {
public:
    int count() override { std::shared_lock l(FMrew); return static_cast<int>(FCategories.size()); }
    std::vector<ILogEventPtr> Getevents(std::string_view category_name) override {
        ILogCategoryPtr c;
        // Asking for the events of an unknown category does not create it.
        if (!find(category_name, c, false)) return {};
        return c->events();
    }
    std::vector<ILogCategoryPtr> ToArray() override {
        std::shared_lock l(FMrew);
        std::vector<ILogCategoryPtr> out;
        for (auto& [k, v] : FCategories) out.push_back(v);
        return out;
    }
    ILogCategoryPtr add_event(std::string_view category, const ILogEventPtr& e) override {
        if (category.empty()) return nullptr;
        ILogCategoryPtr c;
        // The result is ignored because find also returns false for a category it has just
        // created; c tells whether there is one.
        find(category, c, true);
        if (c) c->add(e);
        return c;
    }
    // A null event empties the whole category. The result tells whether the category exists, not
    // whether the event was in it.
    bool remove_event(std::string_view category, const ILogEventPtr& e) override {
        ILogCategoryPtr c;
        if (!find(category, c, false)) return false;
        if (e) c->remove(e);
        else c->clear();
        return true;
    }
    // Moves an event between categories under one exclusive lock, so no other dictionary call runs
    // between the removal and the insertion. An empty name skips its half, and cat is null when
    // new_cat is empty. Equal names change nothing and return false.
    bool update_event(const ILogEventPtr& e, std::string_view old_cat, std::string_view new_cat,
                      ILogCategoryPtr& cat) override {
        cat.reset();
        if (old_cat == new_cat) return false;
        std::unique_lock l(FMrew);
        if (!old_cat.empty()) {
            auto it = FCategories.find(std::string(old_cat));
            // The old category stays in the dictionary even if this was its last event.
            if (it != FCategories.end()) it->second->remove(e);
        }
        if (!new_cat.empty()) {
            auto it = FCategories.find(std::string(new_cat));
            if (it != FCategories.end()) {
                cat = it->second;
                cat->add(e);
            } else {
                cat = std::make_shared<TLogCategory>(new_cat);
                FCategories.emplace(std::string(new_cat), cat);
                cat->add(e);
                log_dispatch_category(cat);
            }
        }
        return true;
    }
    ILogCategoryPtr add_category(std::string_view name, uint32_t aID) override {
        std::unique_lock l(FMrew);
        auto it = FCategories.find(std::string(name));
        // An existing name keeps its category and uid; aID is then ignored.
        if (it != FCategories.end()) return it->second;
        auto c = std::make_shared<TLogCategory>(name, aID);
        FCategories.emplace(std::string(name), c);
        return c;
    }
    void clear() override { std::unique_lock l(FMrew); FCategories.clear(); }
    // As with contexts, the result tells whether the name was there before; with or_add the new
    // category comes back through the parameter while the result is false.
    bool find(std::string_view name, ILogCategoryPtr& category, bool or_add) override {
        category.reset();
        if (name.empty()) return false;
        {
            // This scope ends before the exclusive lock below, because a shared_mutex cannot be
            // upgraded and would block on its own shared lock.
            std::shared_lock l(FMrew);
            auto it = FCategories.find(std::string(name));
            if (it != FCategories.end()) {
                category = it->second;
                return true;
            }
        }
        if (!or_add) return false;
        std::unique_lock l(FMrew);
        // emplace keeps the category another thread may have added meanwhile.
        auto [it, inserted] = FCategories.emplace(std::string(name), std::make_shared<TLogCategory>(name));
        category = it->second;
        return false;
    }
    // The map is ordered by name, so this is a linear search; if two categories share a uid, the
    // first by name is returned.
    bool find_uid(uint32_t aid, ILogCategoryPtr& category) override {
        category.reset();
        for (auto& c : ToArray())
            if (c->uid() == aid) {
                category = c;
                return true;
            }
        return false;
    }
    void save_to_json(json& O) override {
        json a = json::array();
        for (auto& c : ToArray()) {
            json o;
            c->save_to_json(o, false);
            a.push_back(std::move(o));
        }
        O["TLogCategoryDictionary"] = std::move(a);
    }
    void load_from_json(const json& O) override {
        if (!O.contains("TLogCategoryDictionary") || !O["TLogCategoryDictionary"].is_array()) return;
        for (const auto& e : O["TLogCategoryDictionary"]) {
            // Serves only to parse the entry; add_category creates the filed category, or keeps
            // the existing one of that name.
            auto c = std::make_shared<TLogCategory>("");
            c->load_from_json(e);
            add_category(c->name(), c->uid());
        }
    }

private:
    std::shared_mutex FMrew;
    // The key is the name at insertion time and does not follow a later change of the category's
    // name.
    std::map<std::string, ILogCategoryPtr> FCategories;
};

}  // namespace

std::shared_ptr<IlogCategoryDictionary> new_log_category_dictionary() {
    return std::make_shared<TLogCategoryDictionary>();
}

}  // namespace orvid::log
