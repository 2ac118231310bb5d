// src/engine/ffprobe_section.cpp
#include "engine/ffprobe_section.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "base/rtti.h"
#include "base/utf16.h"

namespace orvid::engine {

using base::FieldInfo;
using base::TTypeKind;
using base::TypeInfo;

namespace {

// Size of the one buffer read_blocks reads into. It also bounds a line: text is handed on only
// once its line end lies in the buffer, so a line and its end have to fit in 131072 bytes.
constexpr size_t kBlockSize = 131072;

// Folds A to Z only and leaves other bytes alone, so UTF-8 text stays intact. Value names, flag
// prefixes and flag members pass through here before they are stored or looked up.
std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The length test comes first, so texts of different length are unequal without a call to the
// comparison.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && base::ansi_compare_text(a, b) == 0;
}

// Cuts spaces and control characters (0x20 and below) at both ends. The bytes are compared as
// unsigned because a UTF-8 byte from 0x80 up would be negative in a signed char and would be cut
// off as well.
std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

// Magnitude of a decimal or prefixed hexadecimal number after the sign; false
// on no digits, a stray character or more than 64 bits.
bool parse_magnitude(std::string_view s, uint64_t& mag, bool& hex) {
    // The prefixes "0x", "x" and "$" mark hexadecimal and are removed here, since from_chars does
    // not accept them: "0x1F", "x1F" and "$1F" all give 31. A prefix with nothing after it fails
    // on the empty test below.
    hex = false;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        hex = true;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == 'x' || s[0] == 'X' || s[0] == '$')) {
        hex = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag, hex ? 16 : 10);
    // Both tests are needed: from_chars stops at the first character it can't use and still
    // reports success, so "12ab" is refused only because the end was not reached.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Skips leading blanks, takes one optional sign off the front of s and reports it. False when
// nothing is left after that. Trailing blanks stay in s and make parse_magnitude fail.
bool split_sign(std::string_view& s, bool& negative) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    return !s.empty();
}

}  // namespace

// Converts text to an integer of the given width, 8 to 64 bits, and changes value only on success.
// Sign and magnitude are read apart, so each range test works on an unsigned number that can't
// overflow. For 8 signed bits the decimal range is -128 to 127, while "0xFF" is taken as a bit
// pattern and gives -1.
bool ffprobe_text_to_int(const std::string& text, int bits, bool is_signed, int64_t& value) {
    if (bits < 8 || bits > 64) return false;
    std::string_view s = text;
    bool negative, hex;
    uint64_t mag;
    if (!split_sign(s, negative) || !parse_magnitude(s, mag, hex)) return false;
    // Shifting a 64-bit number by 64 is undefined, so the full width has its own case. For 8 bits
    // umax is 255 and smax, half of it, is 127.
    const uint64_t umax = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
    const uint64_t smax = umax >> 1;
    if (hex && !negative) {
        // a hexadecimal number may fill the whole width as a bit pattern
        if (mag > umax) return false;
        if (is_signed && mag > smax) {
            // Takes 2^bits off a pattern whose top bit is set: for 8 bits "0x80" becomes 128 - 255
            // - 1 = -128. At 64 bits the cast alone gives that result, and the subtraction would
            // not fit.
            value = bits == 64 ? static_cast<int64_t>(mag) : static_cast<int64_t>(mag) - static_cast<int64_t>(umax) - 1;
        } else {
            if (!is_signed && bits == 64 && mag > static_cast<uint64_t>(INT64_MAX)) return false;
            value = static_cast<int64_t>(mag);
        }
        return true;
    }
    if (negative) {
        // An unsigned target accepts a minus sign only before zero, so "-0" gives 0 and "-1"
        // fails.
        if (!is_signed) return mag == 0 ? (value = 0, true) : false;
        // The negative side reaches one further than the positive: for 8 bits "-128" has the
        // magnitude 128 = smax + 1 and passes, "-129" fails. At 64 bits that lowest number is
        // written as INT64_MIN, because its magnitude has no positive int64_t to negate.
        if (mag > smax + 1) return false;
        value = mag == smax + 1 ? (bits == 64 ? INT64_MIN : -static_cast<int64_t>(mag)) : -static_cast<int64_t>(mag);
        return true;
    }
    if (mag > (is_signed ? smax : umax)) return false;
    // The result travels in an int64_t, so an unsigned 64-bit number above INT64_MAX can't be
    // returned from here. ffprobe_text_to_uint64 covers that upper half.
    if (!is_signed && bits == 64 && mag > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(mag);
    return true;
}

// Covers the full unsigned range, up to 18446744073709551615, which ffprobe_text_to_int can't
// carry in its signed result. A minus sign passes only with zero, and value keeps its old content
// on failure.
bool ffprobe_text_to_uint64(const std::string& text, uint64_t& value) {
    std::string_view s = text;
    bool negative, hex;
    uint64_t mag;
    if (!split_sign(s, negative) || !parse_magnitude(s, mag, hex)) return false;
    if (negative && mag != 0) return false;
    value = mag;
    return true;
}

// Uses from_chars, which ignores the locale, so the decimal separator is a point on every system.
// The whole text must be a number: a ratio such as "30000/1001" fails at the slash and leaves
// value untouched.
bool ffprobe_text_to_double(const std::string& text, double& value) {
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // from_chars takes a minus sign but no plus sign, so a leading plus has to go first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    value = v;
    return true;
}

// Tries the words, then an integer, then a floating-point number; any non-zero number is true. "2"
// and "0.5" give true, "0" and "0.0" give false, and other text, or a NaN, makes the conversion
// fail. Each return uses the comma operator to set value and then report success.
bool ffprobe_text_to_bool(const std::string& text, bool& value) {
    if (iequals(text, "true")) return value = true, true;
    if (iequals(text, "false")) return value = false, true;
    int64_t i;
    if (ffprobe_text_to_int(text, 64, true, i)) return value = i != 0, true;
    double d;
    if (ffprobe_text_to_double(text, d) && !std::isnan(d)) return value = d != 0.0, true;
    return false;
}

namespace {

// One node of the section tree, holding its plain values, its tags and its child sections. Text
// reaches it through feed, which returns the node that takes the next line, so the parsers walk
// the tree by replacing their current node. A parent owns its children and a child refers back
// weakly, which avoids an ownership cycle. Nodes must be held by a shared_ptr, because add_section
// and parse_line call shared_from_this.
class Tffprobe_section final : public Iffprobe_section, public std::enable_shared_from_this<Tffprobe_section> {
public:
    explicit Tffprobe_section(std::string name) : Fsection_name(std::move(name)) {}
    ~Tffprobe_section() override { release_children(); }

    std::string section_name() const override { return Fsection_name; }
    std::vector<Pffprobe_section> sections() const override {
        return std::vector<Pffprobe_section>(Fsections.begin(), Fsections.end());
    }
    std::vector<std::pair<std::string, std::string>> values() const override { return FValues; }
    std::vector<Tffmpeg_tag> tags() const override { return FTags; }

    // Empties the node and also detaches it from its parent, so that a footer fed to it afterwards
    // ends parsing instead of returning to the former parent. Fparent_raw may stay as it is, since
    // feed reads it only while Fparent is alive.
    void clear() override {
        Fsection_name.clear();
        FValues.clear();
        FIndex.clear();
        Fflags.clear();
        FTags.clear();
        Fparent.reset();
        release_children();
    }

    Pffprobe_section add_section(const std::string& name) override { return add_child(name)->shared_from_this(); }

    bool set_value(const std::string& value_name, const std::string& value) override;
    void set_flag(const std::string& prefix, const std::string& member, bool flag);
    // Cuts the name at the first colon after its first character, so "disposition:default" asks
    // whether there is a "disposition" entry at all. It does not tell whether that member is set:
    // an entry whose flags were all cleared still counts.
    bool have_value(const std::string& value_name) const override {
        std::string key = value_name;
        size_t colon = key.find(':', 1);
        if (colon != std::string::npos) key.resize(colon);
        return find(lower_ascii(key)) != nullptr;
    }

    Pffprobe_section parse_line(const std::string& line) override {
        Tffprobe_section* next = feed(line);
        return next ? next->shared_from_this() : nullptr;
    }
    bool parse_file(const std::string& fn) override;
    // Succeeds only when the last line leads back to this node, that is when the sections opened
    // on the way were closed again. A footer beyond a root stops the loop at once; what was read
    // up to then stays in the tree.
    bool parse_array(const std::vector<std::string>& lines) override {
        Tffprobe_section* cur = this;
        for (const std::string& l : lines) {
            cur = cur->feed(l);
            if (!cur) return false;
        }
        return cur == this;
    }
    bool parse_stream(base::Stream& s) override {
        return read_blocks([&s](char* buf, size_t n) { return s.read(buf, static_cast<int64_t>(n)); });
    }

    int32_t rtti_assignto(void* instance, const TypeInfo& type) override;

    bool have_boolean(const std::string& value_name, bool& value) const override {
        const std::string* v = find(lower_ascii(value_name));
        return v && ffprobe_text_to_bool(*v, value);
    }
    // Reads at 32 bits signed, so a number outside that range fails and leaves value alone, while
    // the pattern "0xFFFFFFFF" gives -1.
    bool have_int(const std::string& value_name, int32_t& value) const override {
        const std::string* v = find(lower_ascii(value_name));
        int64_t r;
        if (!v || !ffprobe_text_to_int(*v, 32, true, r)) return false;
        value = static_cast<int32_t>(r);
        return true;
    }
    bool have_int64(const std::string& value_name, int64_t& value) const override {
        const std::string* v = find(lower_ascii(value_name));
        return v && ffprobe_text_to_int(*v, 64, true, value);
    }
    // The entry holds its members joined by commas, such as "default,forced"; the brackets turn it
    // into the set text "[default,forced]" that is passed on.
    bool have_set(const std::string& value_name, void* value, const TypeInfo& set_type) const override {
        const std::string* v = find(lower_ascii(value_name));
        if (!v || set_type.kind != TTypeKind::tkSet) return false;
        return base::text_to_set(value, set_type, "[" + *v + "]");
    }
    bool have_single(const std::string& value_name, float& value) const override {
        double d;
        if (!have_double(value_name, d)) return false;
        value = static_cast<float>(d);
        return true;
    }
    bool have_double(const std::string& value_name, double& value) const override {
        const std::string* v = find(lower_ascii(value_name));
        return v && ffprobe_text_to_double(*v, value);
    }
    // Unlike the numeric readers this one empties value first, so after a failure the caller holds
    // an empty string and not its former text.
    bool have_string(const std::string& value_name, std::string& value) const override {
        value.clear();
        const std::string* v = find(lower_ascii(value_name));
        if (!v) return false;
        value = *v;
        return true;
    }
    bool have_sections(const std::string& section_name, std::vector<Pffprobe_section>& list,
                       bool recursive) const override;

private:
    // Creates a child at the end of Fsections, which keeps the sections in the order of the input.
    // The plain pointer returned stays valid as long as the child is owned, here by this node.
    Tffprobe_section* add_child(const std::string& name) {
        auto child = std::make_shared<Tffprobe_section>(name);
        child->Fparent = weak_from_this();
        child->Fparent_raw = this;
        Fsections.push_back(child);
        return child.get();
    }

    // Expects a key that is already lower case. The pointer leads into FValues, so it must not be
    // kept across a call that adds a value.
    const std::string* find(const std::string& key) const {
        auto it = FIndex.find(key);
        return it == FIndex.end() ? nullptr : &FValues[it->second].second;
    }
    // Sets or replaces a value under a lower-case key. A repeated name overwrites the text in
    // place, so it keeps the position of its first appearance and the indexes held in FIndex stay
    // right.
    void store(const std::string& key, const std::string& value) {
        auto it = FIndex.find(key);
        if (it != FIndex.end()) {
            FValues[it->second].second = value;
        } else {
            FIndex.emplace(key, FValues.size());
            FValues.emplace_back(key, value);
        }
    }

    // One line of text; the section that takes the next one (null after a
    // footer that closes a root).
    Tffprobe_section* feed(std::string_view raw);
    template <typename ReadFn>
    bool read_blocks(ReadFn read);

    // Releases the subtree without recursion, however deep it is.
    void release_children() {
        // Destroying a deep tree the plain way would nest one destructor call per level and could
        // exhaust the stack. The nodes go onto a work list instead, and each one loses its
        // children before it is destroyed, so its own destructor finds nothing left to release.
        std::vector<std::shared_ptr<Tffprobe_section>> pending = std::move(Fsections);
        Fsections.clear();
        while (!pending.empty()) {
            std::shared_ptr<Tffprobe_section> s = std::move(pending.back());
            pending.pop_back();
            // A count of one means that only this list still holds the node. A node that someone
            // else also holds keeps its subtree, so a section handed out to a caller remains
            // complete after its parent is gone.
            if (s.use_count() == 1) {
                for (auto& c : s->Fsections) pending.push_back(std::move(c));
                s->Fsections.clear();
            }
        }
    }

    int32_t assign_record(void* instance, const TypeInfo& type);
    void assign_tags(void* array, const TypeInfo& type) const;
    void assign_side_datas(void* array, const TypeInfo& type) const;
    std::string values_text() const;

    // Weak, because the parent already owns this node. feed tests it before it uses Fparent_raw.
    std::weak_ptr<Tffprobe_section> Fparent;
    Tffprobe_section* Fparent_raw = nullptr;  // valid while Fparent is
    std::string Fsection_name;
    // Values in order of first appearance; FIndex maps each lower-case name to its position here.
    // Entries are never removed singly, only by clear together with the index, since a removal
    // would shift the positions behind it.
    std::vector<std::pair<std::string, std::string>> FValues;
    std::unordered_map<std::string, size_t> FIndex;
    // The members set in each flag entry of FValues, case folded.
    std::unordered_map<std::string, std::unordered_set<std::string>> Fflags;
    std::vector<Tffmpeg_tag> FTags;
    std::vector<std::shared_ptr<Tffprobe_section>> Fsections;
};

// Sorts a name and value into one of three stores. A name without a colon is a plain value. With a
// colon, as in "disposition:default" with "1", a boolean text sets or clears the member "default"
// of the entry "disposition". The prefix "tag", or a text that is no boolean, makes a tag named by
// the part after the colon. "N/A" stores nothing and returns false.
bool Tffprobe_section::set_value(const std::string& value_name, const std::string& value) {
    if (value == "N/A") return false;
    // The search starts at the second character, so a colon at the very front belongs to the name
    // and never leaves an empty prefix.
    const size_t colon = value_name.find(':', 1);
    if (colon == std::string::npos) {
        const std::string key = lower_ascii(value_name);
        store(key, value);
        Fflags.erase(key);  // a plain value replaces the list the flags kept
        return true;
    }
    const std::string prefix = lower_ascii(std::string_view(value_name).substr(0, colon));
    const std::string member = lower_ascii(std::string_view(value_name).substr(colon + 1));
    bool flag;
    // Tags are text whatever they look like: a numeric tag (track=1,
    // BPS=4000000) is kept as a tag, never turned into a flag.
    if (prefix != "tag" && ffprobe_text_to_bool(value, flag)) {
        set_flag(prefix, member, flag);
        return true;
    }
    FTags.push_back(Tffmpeg_tag{member, value});
    return true;
}

// The entry of a prefix lists its set members joined by ","; the set of
// members (case folded) is kept beside it, so that a flag line costs the
// length of its member and not of the whole list. Only clearing a member
// that is listed rewrites the list.
void Tffprobe_section::set_flag(const std::string& prefix, const std::string& member, bool flag) {
    // FIndex finds the visible list and Fflags the member set beside it. The two must agree:
    // whoever changes the one has to change the other, or drop the set as set_value does, so that
    // it is rebuilt here.
    auto idx = FIndex.find(prefix);
    auto fl = Fflags.find(prefix);
    if (fl == Fflags.end()) {
        // First flag of this prefix, or the entry was set as a plain value:
        // take its members from the text.
        std::unordered_set<std::string> members;
        if (idx != FIndex.end()) {
            const std::string& cur = FValues[idx->second].second;
            size_t start = 0;
            // Cuts the text at its commas and skips empty pieces. For "default,forced" the commas
            // found are 7 and then the end, 14; start becomes 15 and the loop ends with two
            // members.
            while (start <= cur.size()) {
                size_t comma = cur.find(',', start);
                if (comma == std::string::npos) comma = cur.size();
                if (comma > start) members.insert(lower_ascii(std::string_view(cur).substr(start, comma - start)));
                start = comma + 1;
            }
        }
        fl = Fflags.emplace(prefix, std::move(members)).first;
    }
    // The entry is created even when the first flag is a cleared one, so "disposition:default"
    // with "0" leaves "disposition" present with an empty text. FIndex takes the size of FValues
    // before the entry is appended, which is the position it will get.
    if (idx == FIndex.end()) {
        idx = FIndex.emplace(prefix, FValues.size()).first;
        FValues.emplace_back(prefix, std::string());
    }
    std::string& list = FValues[idx->second].second;
    const bool listed = fl->second.count(member) != 0;
    if (flag) {
        if (listed) return;
        fl->second.insert(member);
        if (!list.empty()) list += ',';
        list += member;
        return;
    }
    if (!listed) return;
    fl->second.erase(member);
    std::string kept;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string_view m = std::string_view(list).substr(start, comma - start);
        // Compared without regard to case, because a list that was set as a plain value keeps its
        // own spelling while member is lower case. Clearing "default" in "Default,forced" leaves
        // "forced".
        if (!m.empty() && !iequals(m, member)) {
            if (!kept.empty()) kept += ',';
            kept += m;
        }
        start = comma + 1;
    }
    list = std::move(kept);
}

// Handles one line and returns the node for the next one. "[STREAM]" opens a child and returns it,
// a footer such as "[/STREAM]" returns the parent, and any other line is stored here as a value.
// Blank lines change nothing.
Tffprobe_section* Tffprobe_section::feed(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) return this;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        std::string_view inner = line.substr(1, line.size() - 2);
        // The name in a footer is not compared with that of the open section: any footer closes
        // the current one. A node without a living parent answers null, which the callers take as
        // the end of parsing.
        if (!inner.empty() && inner.front() == '/') return Fparent.expired() ? nullptr : Fparent_raw;
        return add_child(base::utf8_sanitize(inner));
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        set_value(base::utf8_sanitize(line), std::string());
    } else {
        // Cuts at the first "=", so later ones remain part of the value. The name is trimmed on
        // both sides; the value keeps its leading blanks, and its trailing ones went with the trim
        // of the whole line.
        set_value(base::utf8_sanitize(trim(line.substr(0, eq))), base::utf8_sanitize(line.substr(eq + 1)));
    }
    return this;
}

// Reads blocks through the given function, cuts them into lines and feeds those to the tree,
// starting at this node. The callback returns the number of bytes read, and zero or less ends the
// loop. True when the last line fed led back to this node.
template <typename ReadFn>
bool Tffprobe_section::read_blocks(ReadFn read) {
    // no need to zero the block: only bytes that were read are looked at
    std::unique_ptr<char[]> block(new char[kBlockSize]);
    char* const buf = block.get();
    size_t have = 0;
    Tffprobe_section* cur = this;
    while (have < kBlockSize) {
        const int64_t n = read(buf + have, kBlockSize - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        size_t start = 0, i = 0;
        while (i < have) {
            if (buf[i] != '\r' && buf[i] != '\n') {
                ++i;
                continue;
            }
            const std::string_view line(buf + start, i - start);
            while (i < have && (buf[i] == '\r' || buf[i] == '\n')) ++i;
            cur = cur->feed(line);
            if (!cur) return false;
            start = i;
        }
        // Moves the unfinished line to the front of the buffer so that the next read continues it.
        // The two ranges may overlap, which memmove allows and memcpy does not.
        if (start > 0) {
            std::memmove(buf, buf + start, have - start);
            have -= start;
        }
    }
    return cur == this;
}

bool Tffprobe_section::parse_file(const std::string& fn) {
    // The old content is dropped before the file is opened, so a file that can't be opened leaves
    // an empty section that bears its name.
    clear();
    Fsection_name = fn;
    const int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = read_blocks([fd](char* buf, size_t n) -> int64_t {
        for (;;) {
            ssize_t r = ::read(fd, buf, n);
            // A read interrupted by a signal is repeated; passed on, its negative result would
            // look like the end of the file.
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    });
    ::close(fd);
    return ok;
}

// Appends the matching sections to list without emptying it first. The recursive search goes down
// only through children that match themselves: a match inside a section of another name is not
// found.
bool Tffprobe_section::have_sections(const std::string& section_name, std::vector<Pffprobe_section>& list,
                                     bool recursive) const {
    bool found = false;
    if (!recursive) {
        for (const auto& c : Fsections)
            if (iequals(c->Fsection_name, section_name)) {
                list.push_back(c);
                found = true;
            }
        return found;
    }
    // Depth-first without recursion: a matching child's own matches are
    // appended before the child itself.
    struct Frame {
        const Tffprobe_section* section;
        size_t next;
    };
    std::vector<Frame> stack{{this, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.section->Fsections.size()) {
            const auto& c = f.section->Fsections[f.next++];
            // The push may move the stack's storage and leave f dangling. That is why next was
            // advanced before it and why the loop starts over without touching f again.
            if (iequals(c->Fsection_name, section_name)) stack.push_back({c.get(), 0});
            continue;
        }
        const Tffprobe_section* done = f.section;
        stack.pop_back();
        // The bottom frame is this node, where the search began, and it is not a result of its own
        // search.
        if (done != this) {
            list.push_back(std::const_pointer_cast<Tffprobe_section>(done->shared_from_this()));
            found = true;
        }
    }
    return found;
}

// Gives the plain values and flag lists as "name=value" lines joined by CR LF, with none after the
// last, for example "index=0\r\nwidth=640". Tags and child sections are left out.
std::string Tffprobe_section::values_text() const {
    std::string out;
    for (const auto& [k, v] : FValues) {
        if (!out.empty()) out += "\r\n";
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

// Copies this section into a variable described by type. A record returns the number of fields
// that were set, a text takes the values as lines and returns 0, and a null instance or another
// kind returns -1.
int32_t Tffprobe_section::rtti_assignto(void* instance, const TypeInfo& type) {
    if (!instance) return -1;
    if (type.is_record()) return assign_record(instance, type);
    if (type.is_text()) {
        *static_cast<std::string*>(instance) = values_text();
        return 0;
    }
    return -1;
}

namespace {

// Fills a dynamic array (already emptied) with count name/value pairs: as
// "name=value" texts, or as records whose text fields "name" and "value" take
// them.
template <typename Pair>
void fill_name_values(void* array, const TypeInfo& type, size_t count, Pair pair) {
    // Must not be null; both callers test it before they come here.
    const TypeInfo* e = type.element;
    type.dyn_resize(array, count);
    for (size_t i = 0; i < count; ++i) {
        void* item = type.dyn_item(array, i);
        // pair may return a temporary, as it does for the tags. Binding it to a const reference
        // keeps it alive to the end of this pass.
        const auto& [name, value] = pair(i);
        if (e->is_text()) {
            *static_cast<std::string*>(item) = name + "=" + value;
            continue;
        }
        if (!e->is_record()) continue;
        for (const FieldInfo& f : e->fields) {
            if (!f.type || !f.type->is_text()) continue;
            if (f.name == "name") *static_cast<std::string*>(f.ptr(item)) = name;
            if (f.name == "value") *static_cast<std::string*>(f.ptr(item)) = value;
        }
    }
}

}  // namespace

void Tffprobe_section::assign_tags(void* array, const TypeInfo& type) const {
    // Emptied before anything else, so a section without tags leaves an empty array and not the
    // tags of an earlier use.
    type.dyn_resize(array, 0);
    if (!type.element) return;
    fill_name_values(array, type, FTags.size(),
                     [&](size_t i) { return std::pair<const std::string&, const std::string&>(FTags[i].name, FTags[i].value); });
}

// Flattens the SIDE_DATA children into one list of pairs. Each child starts with a
// "side_data_index" pair, counted from 0, so a reader can tell where the next one begins: index 0,
// its values, index 1, its values. Without such a child the array keeps its content.
void Tffprobe_section::assign_side_datas(void* array, const TypeInfo& type) const {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t n = 0;
    for (const auto& c : Fsections) {
        if (!iequals(c->Fsection_name, "SIDE_DATA")) continue;
        pairs.emplace_back("side_data_index", std::to_string(n++));
        for (const auto& kv : c->FValues) pairs.push_back(kv);
    }
    if (n == 0 || !type.element) return;
    type.dyn_resize(array, 0);
    fill_name_values(array, type, pairs.size(), [&](size_t i) -> const std::pair<std::string, std::string>& { return pairs[i]; });
}

// Fills the fields whose names match a value, without regard to case, and returns how many were
// set. A field with no value, or with text that does not convert, keeps its content, so the caller
// should initialise the record. Nested records add their own count; arrays, tags and side data add
// nothing.
int32_t Tffprobe_section::assign_record(void* instance, const TypeInfo& type) {
    int32_t result = 0;
    for (const FieldInfo& f : type.fields) {
        if (!f.type) continue;  // a byte block without description
        const TypeInfo& ft = *f.type;
        void* p = f.ptr(instance);
        const std::string key = lower_ascii(f.name);
        const std::string* v = find(key);
        switch (ft.kind) {
            case TTypeKind::tkInteger: {
                int64_t r;
                // The field's own size sets the range, so a number too large for it is refused and
                // not cut short: "300" leaves a one-byte field as it was.
                if (!v || !ffprobe_text_to_int(*v, static_cast<int>(ft.size * 8), ft.is_signed, r)) break;
                switch (ft.size) {
                    // Writing through the unsigned type serves signed fields too, as the cast
                    // keeps the low bits: -1 is stored as 0xFF.
                    case 1: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(r); break;
                    case 2: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(r); break;
                    default: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(r); break;
                }
                ++result;
                break;
            }
            case TTypeKind::tkInt64: {
                if (!v) break;
                // The two cases are split because an unsigned field may hold numbers above
                // INT64_MAX, which only ffprobe_text_to_uint64 delivers.
                if (ft.is_signed) {
                    int64_t r;
                    if (!ffprobe_text_to_int(*v, 64, true, r)) break;
                    *static_cast<int64_t*>(p) = r;
                } else {
                    uint64_t r;
                    if (!ffprobe_text_to_uint64(*v, r)) break;
                    *static_cast<uint64_t*>(p) = r;
                }
                ++result;
                break;
            }
            case TTypeKind::tkFloat: {
                double d;
                if (!v || !ffprobe_text_to_double(*v, d)) break;
                if (ft.size == 4) *static_cast<float*>(p) = static_cast<float>(d);
                else *static_cast<double*>(p) = d;
                ++result;
                break;
            }
            case TTypeKind::tkEnumeration: {
                if (!v) break;
                if (ft.is_boolean) {
                    bool b;
                    if (!ffprobe_text_to_bool(*v, b)) break;
                    *static_cast<bool*>(p) = b;
                    ++result;
                } else if (base::name_to_enum(p, ft, *v)) {
                    ++result;
                }
                break;
            }
            case TTypeKind::tkChar:
            case TTypeKind::tkWChar: {
                if (!v || v->empty()) break;
                if (ft.kind == TTypeKind::tkWChar) {
                    // Only the first UTF-16 unit fits the field; a narrow character field likewise
                    // takes just the first byte of the text.
                    std::u16string w = base::utf8_to_utf16(*v);
                    if (w.empty()) break;
                    *static_cast<char16_t*>(p) = w[0];
                } else {
                    *static_cast<char*>(p) = (*v)[0];
                }
                ++result;
                break;
            }
            case TTypeKind::tkSet:
                if (have_set(key, p, ft)) ++result;
                break;
            case TTypeKind::tkRecord:
            case TTypeKind::tkMRecord:
                // Only the first child of that name fills the record; the inner break leaves the
                // loop and further children of the name are passed over.
                for (const auto& c : Fsections)
                    if (iequals(c->Fsection_name, f.name)) {
                        result += c->assign_record(p, ft);
                        break;
                    }
                break;
            case TTypeKind::tkDynArray: {
                // These two names are handled before the general rule below, because their content
                // comes from FTags and from the flattened SIDE_DATA children, not from one child
                // per element.
                if (key == "tags") {
                    assign_tags(p, ft);
                    break;
                }
                if (key == "side_datas") {
                    assign_side_datas(p, ft);
                    break;
                }
                // An array field is named in the plural and its sections in the singular:
                // "streams" loses its last letter and then matches each "STREAM" child. Without a
                // match the array is left as it was.
                std::string_view child_name = f.name;
                if (!child_name.empty() && (child_name.back() == 's' || child_name.back() == 'S'))
                    child_name.remove_suffix(1);
                std::vector<Tffprobe_section*> matches;
                for (const auto& c : Fsections)
                    if (iequals(c->Fsection_name, child_name)) matches.push_back(c.get());
                if (matches.empty() || !ft.element) break;
                // fresh elements: nothing of an earlier content survives
                ft.dyn_resize(p, 0);
                ft.dyn_resize(p, matches.size());
                // Each element is filled by its own section, which also allows arrays of text. The
                // counts are dropped, so result does not show how much of an array was filled.
                for (size_t i = 0; i < matches.size(); ++i) matches[i]->rtti_assignto(ft.dyn_item(p, i), *ft.element);
                break;
            }
            case TTypeKind::tkClass:
            case TTypeKind::tkInterface:
            case TTypeKind::tkMethod:
            case TTypeKind::tkProcedure:
            case TTypeKind::tkPointer:
            case TTypeKind::tkClassRef:
            case TTypeKind::tkVariant:
            case TTypeKind::tkUnknown:
                break;
            default:
                if (ft.is_text()) {
                    if (!v) break;
                    *static_cast<std::string*>(p) = *v;
                    ++result;
                    break;
                }
                throw EffprobeSectionError("ToDo");
        }
    }
    return result;
}

}  // namespace

// Sections have to start out in a shared_ptr, since adding children and returning nodes rely on
// shared_from_this and weak_from_this.
Pffprobe_section new_ffprobe_section(const std::string& section_name) {
    return std::make_shared<Tffprobe_section>(section_name);
}

// ---- ffprobe's ini output ----------------------------------------------------------------

std::vector<std::string> ffprobe_output_args() { return {"-of", "ini"}; }

Tffprobe_ini_reader::Tffprobe_ini_reader(Pffprobe_section root) : Froot(std::move(root)) {}

// Turns the backslash escapes of the ini output back into their characters. A backslash at the
// very end has nothing to escape and is kept.
std::string Tffprobe_ini_reader::unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const char e = text[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                // other control characters: "\x00" and two hexadecimal digits
                unsigned v = 0;
                // Needs four characters after the "x": for "\x001b" they are "001b", the last two
                // give 27, and the index moves past all four. If they don't fit the pattern, just
                // the "x" is kept and the rest is read as ordinary text.
                const std::string_view digits = text.substr(i + 1, 4);
                if (digits.size() == 4 && digits.substr(0, 2) == "00" &&
                    std::from_chars(digits.data() + 2, digits.data() + 4, v, 16).ptr == digits.data() + 4) {
                    out += static_cast<char>(v);
                    i += 4;
                } else {
                    out += e;
                }
                break;
            }
            default: out += e; break;  // "\\", "\=", "\:", "\#"
        }
    }
    return out;
}

namespace {

std::string upper_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// An empty text is not a number, so a header with a trailing dot does not pass for an array
// element.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The position of the first "=" that no backslash escapes; npos when none.
size_t unescaped_equals(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
            continue;
        }
        if (line[i] == '=') return i;
    }
    return std::string_view::npos;
}

}  // namespace

// Finds or creates the section a dotted header stands for and sets the prefix for the names below
// it. "streams.stream.0" gives a STREAM section under the root with no prefix;
// "streams.stream.0.tags" gives the same section with "TAG:", and "streams.stream.0.disposition"
// gives it with "DISPOSITION:". The parts are views into header, which must outlive them.
Pffprobe_section Tffprobe_ini_reader::section_for(const std::string& header, std::string& prefix) {
    std::vector<std::string_view> parts;
    std::string_view rest = header;
    for (;;) {
        const size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    Pffprobe_section node = Froot;
    prefix.clear();
    size_t path_end = 0;  // length of header covered so far
    for (size_t i = 0; i < parts.size();) {
        auto advance = [&](size_t n) {
            // Adds the lengths of the parts passed, plus a dot before each but the first. For
            // "streams", "stream" and "0" that is 7, then 14, then 16, the length of the header up
            // to there.
            for (size_t k = 0; k < n; ++k) path_end += parts[i + k].size() + (path_end ? 1 : 0);
            i += n;
        };
        // Tested first at each position, so an array nested in an element, as in
        // "programs.program.0.streams.stream.1", makes a section inside that element and not a
        // prefix.
        if (i + 2 < parts.size() && all_digits(parts[i + 2])) {
            // an array, its element and the element's number
            const std::string element(parts[i + 1]);
            advance(3);
            const std::string path = header.substr(0, path_end);
            auto it = Felements.find(path);
            // The full path up to the number is the key, so a later header for the same element
            // finds its section again instead of adding a second one. The number serves only in
            // this key; the sections stand in the order in which they first appear.
            if (it == Felements.end()) it = Felements.emplace(path, node->add_section(upper_ascii(element))).first;
            node = it->second;
            prefix.clear();
            continue;
        }
        const std::string_view part = parts[i];
        advance(1);
        // A part directly under the root is a section of its own, such as "format". Below a
        // section, a part without a number becomes a prefix, so "format.tags" puts its values into
        // FORMAT as tags.
        if (node == Froot) {
            const std::string path = header.substr(0, path_end);
            auto it = Felements.find(path);
            if (it == Felements.end()) it = Felements.emplace(path, node->add_section(upper_ascii(part))).first;
            node = it->second;
            continue;
        }
        // The colon form is what set_value splits again: "TAG:" leads to the tag list and
        // "DISPOSITION:" to a flag entry.
        prefix += (part == "tags" ? std::string("TAG") : upper_ascii(part)) + ":";
    }
    return node;
}

// Handles one line of the ini output. A header selects the section and prefix, which stay in force
// until the next header; a key line goes to that section. Empty lines, comments starting with "#"
// and malformed headers are passed over without a change.
void Tffprobe_ini_reader::parse_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = unescaped_equals(line);
    if (eq == std::string_view::npos) {
        // Only a header has no "=": ffprobe escapes every one in keys and values.
        if (line.size() < 3 || line.front() != '[' || line.back() != ']') return;
        Fcurrent = section_for(base::utf8_sanitize(line.substr(1, line.size() - 2)), Fprefix);
        return;
    }
    if (!Fcurrent) return;  // values before any header belong to no section
    // The line is split before it is unescaped, as an escaped "=" in the key would otherwise look
    // like the separator. The UTF-8 clean-up comes last because unescaping can itself produce new
    // bytes. Under the prefix "TAG:" the key "title" arrives as "TAG:title" and is stored as a
    // tag.
    Fcurrent->set_value(Fprefix + base::utf8_sanitize(unescape(line.substr(0, eq))),
                        base::utf8_sanitize(unescape(line.substr(eq + 1))));
}

}  // namespace orvid::engine
