// Matches file names against masks, walks one folder at a time and builds a file finder over a
// folder tree on top of both. A matcher converts its mask once, to folded code points or a PCRE2
// expression, and tests names against that stored form. A walker opens its listing in the
// constructor; next() then reads a name, filters it and completes the entry. find_files_ex passes
// one FindState down the recursion, so results and the list of folders met are common to all
// levels. The width macro must precede pcre2.h, which builds its function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "fs/dir_walk.h"

#include <pcre2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>

#include "base/string_hash.h"
#include "base/utf16.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

std::u32string to_code_points(const std::string& text) {
    const std::u16string u = base::utf8_to_utf16(text);
    std::u32string out;
    out.reserve(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        // A surrogate pair becomes one code point, so that "?" consumes a whole character: D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is kept as it
        // is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

// Simple folding maps one code point to one, so a folded name keeps its length and "?" still
// counts characters of the original.
char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

std::u32string folded(const std::string& text) {
    std::u32string s = to_code_points(text);
    for (auto& c : s) c = fold(c);
    return s;
}

// Wildcard match of a folded name against a folded pattern: "*" any run, "?"
// one character, "[abc]" / "[a-z]" / "[!x]" a set. Iterative with one
// backtrack point per "*", so it runs in O(n*m) at worst.
bool set_matches(const std::u32string& p, size_t& i, char32_t c, bool& valid) {
    // p[i] is '['. On return i is past ']'.
    size_t j = i + 1;
    bool negate = false;
    // A leading "!" or "^" inverts the set and is not itself a member.
    if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) negate = true, ++j;
    bool hit = false;
    bool first = true;
    // A "]" directly after the opening is a member, not the end: "[]a]" matches "]" or "a".
    while (j < p.size() && (p[j] != U']' || first)) {
        first = false;
        char32_t lo = p[j], hi = p[j];
        // A dash makes a range only with a member after it. In "[a-]" the "]" follows the dash, so
        // "a" and "-" are two single members. A reversed range such as "[z-a]" matches nothing.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
            hi = p[j + 2];
            j += 3;
        } else {
            ++j;
        }
        // The scan goes on after a hit, because the caller needs the position behind the closing
        // bracket.
        if (c >= lo && c <= hi) hit = true;
    }
    if (j >= p.size()) {
        valid = false;  // no closing bracket: "[" is literal
        return false;
    }
    valid = true;
    i = j + 1;
    return hit != negate;
}

// Only the latest star is remembered; an earlier one need not be retried, since the later star can
// absorb whatever follows. For "a*b" against "aXbYb" the star first takes "X" and "b" matches, but
// "Y" is left over; the star then grows to "XbY" and the last "b" completes the match.
bool wildcard_match(const std::u32string& p, const std::u32string& s) {
    size_t pi = 0, si = 0, star_p = std::u32string::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            if (p[pi] == U'*') {
                // The star starts out matching nothing; star_s is where the rest of the pattern is
                // first tried.
                star_p = pi++;
                star_s = si;
                continue;
            }
            if (p[pi] == U'?') {
                ++pi, ++si;
                continue;
            }
            if (p[pi] == U'[') {
                size_t next = pi;
                bool valid = false;
                const bool hit = set_matches(p, next, s[si], valid);
                // A closed set that misses falls through to the star retry below; an unclosed one
                // leaves "[" to be compared as a plain character.
                if (valid) {
                    if (hit) {
                        pi = next, ++si;
                        continue;
                    }
                } else if (s[si] == U'[') {
                    ++pi, ++si;
                    continue;
                }
            } else if (p[pi] == s[si]) {
                ++pi, ++si;
                continue;
            }
        }
        // Without a star to stretch, the first mismatch is final.
        if (star_p == std::u32string::npos) return false;
        pi = star_p + 1;
        // Lets the star swallow one more character and retries the pattern behind it. star_s only
        // moves forward, which bounds the loop.
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    // The name is used up, so what remains of the pattern may only be stars: "a*" matches "a",
    // "a?" does not.
    return pi == p.size();
}

// The separator keeps pairs apart: device 1, inode 23 gives "1:23", device 12, inode 3 gives
// "12:3".
std::string node_key(const platform::NodeStat& st) {
    return std::to_string(st.device) + ":" + std::to_string(st.inode);
}

}  // namespace

// ---- Matchers --------------------------------------------------------------------

TMaskFileMatcher::TMaskFileMatcher(const std::string& amask) { prepare(amask); }

bool TMaskFileMatcher::prepare(const std::string& amask) {
    if (FPrepared && amask == FMask) return true;
    FPrepared = true;
    FMask = amask;
    FMatchAll = amask.empty() || amask == "*";
    FPattern = FMatchAll ? std::u32string() : folded(amask);
    return true;
}

bool TMaskFileMatcher::match(const std::string& name) {
    return FMatchAll || wildcard_match(FPattern, folded(name));
}

TMaskFilesMatcher::TMaskFilesMatcher(const std::vector<std::string>& amasks) { prepare(amasks); }

bool TMaskFilesMatcher::prepare(const std::vector<std::string>& amasks) {
    FMatcher.clear();
    FMasks = amasks;
    // One match-all mask decides for the whole list, so no single matchers are built then. An
    // empty list leaves the flag false and match() finds nothing.
    FMatchAll = std::any_of(amasks.begin(), amasks.end(), [](const std::string& m) { return m.empty() || m == "*"; });
    if (!FMatchAll)
        for (const auto& m : amasks) FMatcher.push_back(std::make_unique<TMaskFileMatcher>(m));
    return true;
}

std::string TMaskFilesMatcher::mask() {
    std::string out;
    for (size_t i = 0; i < FMasks.size(); ++i) {
        if (i) out += ";";
        out += FMasks[i];
    }
    return out;
}

bool TMaskFilesMatcher::match(const std::string& name) {
    if (FMatchAll) return true;
    for (auto& m : FMatcher)
        if (m->match(name)) return true;
    return false;
}

// Works byte by byte: "a*.t?" becomes "^a.*\.t.$". Brackets are escaped like other punctuation, so
// sets do not exist in this form of mask.
std::string mask_to_regex(const std::string& mask) {
    std::string re = "^";
    for (size_t i = 0; i < mask.size(); ++i) {
        const char ch = mask[i];
        const auto c = static_cast<unsigned char>(ch);
        // A run of stars is one ".*": each more would multiply the ways the
        // expression can backtrack until PCRE2 gives up on its match limit.
        if (ch == '*' && i > 0 && mask[i - 1] == '*') continue;
        if (ch == '*') re += ".*";
        else if (ch == '?') re += ".";
        else if (c < 0x80 && !std::isalnum(c)) {
            // Every ASCII punctuation character is escaped: a backslash before
            // a non-alphanumeric character is always a literal in PCRE2.
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                // Control characters are written as hex escapes, a tab as \x{09}, which keeps the
                // expression printable.
                std::snprintf(buf, sizeof buf, "\\x{%02X}", c);
                re += buf;
            } else {
                re += '\\';
                re += ch;
            }
        } else {
            // Letters and digits stay bare, since a backslash would give many of them a special
            // meaning. Bytes from 0x80 up are copied unchanged to keep UTF-8 sequences whole.
            re += ch;
        }
    }
    re += "$";
    return re;
}

TMaskPcreFileMatcher::TMaskPcreFileMatcher(const std::string& amask) { prepare(amask); }

TMaskPcreFileMatcher::~TMaskPcreFileMatcher() { free_regex(); }

void TMaskPcreFileMatcher::free_regex() {
    if (FRegEx) pcre2_code_free(static_cast<pcre2_code*>(FRegEx));
    FRegEx = nullptr;
}

// The result tells whether a mask was given, not whether it compiled: an empty mask answers false
// and still matches everything.
bool TMaskPcreFileMatcher::prepare(const std::string& amask) {
    if (FPrepared && amask == Fmask) return !amask.empty();
    FPrepared = true;
    Fmask = amask;
    // The old expression is released before FRegEx is overwritten; it would leak otherwise.
    free_regex();
    FExpression.clear();
    FMatchAll = amask.empty() || amask == "*";
    if (!FMatchAll) {
        FExpression = mask_to_regex(amask);
        int err = 0;
        PCRE2_SIZE offset = 0;
        // DOTALL lets "*" and "?" cover a newline in a name, and DOLLAR_ENDONLY keeps "$" from
        // matching before a final newline. MATCH_INVALID_UTF allows names that are not valid
        // UTF-8. On failure FRegEx stays null and match() answers false.
        FRegEx = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(FExpression.data()), FExpression.size(),
                               PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS | PCRE2_ANCHORED |
                                   PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY,
                               &err, &offset, nullptr);
        // JIT is only a speed-up, so its result is ignored; pcre2_match interprets the expression
        // when there is no compiled code.
        if (FRegEx) pcre2_jit_compile(static_cast<pcre2_code*>(FRegEx), PCRE2_JIT_COMPLETE);
    }
    return !amask.empty();
}

bool TMaskPcreFileMatcher::match(const std::string& name) {
    if (FMatchAll) return true;
    if (!FRegEx) return false;
    auto* code = static_cast<pcre2_code*>(FRegEx);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // "No match" and matching errors are both negative, so a name that cannot be evaluated counts
    // as not matching.
    return rc >= 0;
}

std::shared_ptr<IMaskMatcher> new_mask_matcher(const std::string& mask, bool pcre) {
    if (pcre) return std::make_shared<TMaskPcreFileMatcher>(mask);
    return std::make_shared<TMaskFileMatcher>(mask);
}

std::shared_ptr<IMaskMatcher> create_masks_matcher(const std::vector<std::string>& masks) {
    return std::make_shared<TMaskFilesMatcher>(masks);
}

// ---- TDupeCheckList ------------------------------------------------------------

TDupeCheckList::TDupeCheckList(uint32_t Size) : FBucketCount(std::max<uint32_t>(Size, 256)) {
    // The bucket count stays fixed for the object's life, because a key's bucket is its hash
    // modulo this number. The minimum of 256 also rules out a division by zero.
    FBuckets.resize(FBucketCount);
}

uint32_t TDupeCheckList::hash(const std::string& upper_key) const { return base::murmur32_text(upper_key, 0); }

void TDupeCheckList::Clear() {
    for (auto& b : FBuckets) {
        b.clear();
        b.shrink_to_fit();
    }
    FCount = 0;
}

bool TDupeCheckList::add(const std::string& Key) {
    // Upper case by Unicode simple mapping, so "c:\dir" and "C:\Dir" meet.
    std::u32string cps = to_code_points(Key);
    std::string upper;
    for (char32_t c : cps) base::append_utf8(upper, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    const uint32_t h = hash(upper);
    auto& bucket = FBuckets[h % FBucketCount];
    // Each bucket is kept sorted by hash. With hashes 5, 9, 9, 12 and h = 9 the search stops at
    // the first 9; both 9s are then compared by text, as different keys may share a hash.
    auto it = std::lower_bound(bucket.begin(), bucket.end(), h,
                               [](const TPathStorage& e, uint32_t v) { return e.hash < v; });
    for (auto j = it; j != bucket.end() && j->hash == h; ++j)
        if (j->key == upper) return false;
    bucket.insert(it, TPathStorage{FCount, h, upper});
    ++FCount;
    return true;
}

// Keys come back upper-cased, as stored, and in bucket order rather than the order they were
// added.
std::vector<std::string> TDupeCheckList::getlist() {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(FCount));
    for (const auto& b : FBuckets)
        for (const auto& e : b) out.push_back(e.key);
    return out;
}

// ---- TDirWalkthrough -----------------------------------------------------------

TDirWalkthrough::TDirWalkthrough(const std::string& Path, const std::string& Mask, bool all_dir,
                                 ENodeInfos info_level)
    : Finfos_req(info_level), Fall_dir(all_dir) {
    // The trailing delimiter is needed because next() forms an entry's path by plain
    // concatenation.
    Fbase_path = include_trailing_delimiter(Path.empty() ? platform::current_dir() : Path);
    FMask = Mask.empty() ? "*" : Mask;
    Fhave_mask = FMask != "*";
    if (Fhave_mask) FMatcher = new_mask_matcher(FMask, false);
    open_listing();
}

TDirWalkthrough::TDirWalkthrough(std::shared_ptr<IMaskMatcher> Matcher, const std::string& Path, bool all_dir,
                                 ENodeInfos info_level)
    : Finfos_req(info_level), Fall_dir(all_dir), FMatcher(std::move(Matcher)) {
    Fbase_path = include_trailing_delimiter(Path.empty() ? platform::current_dir() : Path);
    // The parameter has been moved from by now, so the member is asked. A null matcher means no
    // filter.
    FMask = FMatcher ? FMatcher->mask() : "*";
    Fhave_mask = FMatcher != nullptr;
    open_listing();
}

// A failed open does not throw: the status is kept and the first next() returns false with it.
void TDirWalkthrough::open_listing() {
    const int err = FReader.open(Fbase_path);
    if (err) {
        Flast_error = err == ENOENT ? platform::ERROR_PATH_NOT_FOUND : platform::status_from_errno(err);
        FNoMoreRecs = true;
    }
}

std::string TDirWalkthrough::last_dir() { return extract_file_name(exclude_trailing_delimiters(Fbase_path)); }

bool TDirWalkthrough::next(TPathInformation& entry) {
    entry.Available = ENodeInfos{};
    for (;;) {
        std::string name;
        int err = 0;
        // Once the end is reached the reader is not asked again, so further calls return false
        // with the same error code.
        if (FNoMoreRecs || !FReader.next(name, err)) {
            if (err) Flast_error = platform::status_from_errno(err);
            FNoMoreRecs = true;
            FReader.close();
            entry.error_code = Flast_error;
            return false;
        }
        if (Fhave_mask && !FMatcher->match(name)) {
            platform::NodeStat st;
            // With Fall_dir a folder that fails the mask is returned all the same, so a caller can
            // descend into it. The name alone does not tell the kind, hence the extra stat, made
            // only for names that failed.
            const bool is_dir = Fall_dir && FReader.stat_entry(name, true, st) == 0 && S_ISDIR(st.mode);
            if (!is_dir) continue;
        }
        entry.clear();
        entry.Name = name;
        entry.Path = Fbase_path + name;
        entry.Available = ENodeInfos{ninf_name, ninf_path};
        // Attributes are requested whatever the caller asked for.
        entry.complete(Fbase_path, Finfos_req | ENodeInfos{ninf_attribs}, false);
        entry.error_code = 0;
        return true;
    }
}

std::shared_ptr<IDirWalkthrough> create_dir_walkthrough(const std::string& path_with_mask, bool all_dir,
                                                        ENodeInfos info_level) {
    std::string folder, name;
    split_file_path(path_with_mask, folder, name, false);
    return std::make_shared<TDirWalkthrough>(folder, name, all_dir, info_level);
}

// ---- find_files_ex ---------------------------------------------------------------

namespace {

// Shared by all levels of one search. mask filters entry names, while folder_matcher applies the
// same mask to a folder's full path.
struct FindState {
    uint8_t dir_kinds = 0, file_kinds = 0, recurse_kinds = 0;
    bool follow_links = false;
    std::string mask;
    TMaskFileMatcher folder_matcher{""};
    TDupeCheckList seen{512};
    std::vector<std::string> result;
};

bool has_all(uint8_t set, uint8_t bits) { return (set & bits) == bits; }

void walk(FindState& fs, const std::string& folder) {
    // Passing true for all_dir keeps folders with non-matching names coming, or the recursion
    // would miss them. A folder that cannot be listed adds nothing and the walk goes on.
    TDirWalkthrough w(folder, fs.mask, true, ENodeInfos{ninf_path, ninf_attribs});
    TPathInformation e;
    while (w.next(e)) {
        const bool dir = e.Attributes.has(faDirectory);
        const bool linked = e.Attributes.has(faSymLink);
        const bool hidden = e.Attributes.has(faHidden);
        if (!dir) {
            uint8_t need = linked ? FK_LINKED : FK_PLAIN;
            // A hidden link needs both bits: file_kinds 3 (plain and linked) fails against need 6,
            // as 3 & 6 is 2. A hidden plain file needs FK_HIDDEN alone.
            if (hidden) need = linked ? (FK_LINKED | FK_HIDDEN) : FK_HIDDEN;
            if (has_all(fs.file_kinds, need)) fs.result.push_back(e.Path);
            continue;
        }
        uint8_t need;
        bool descend;
        // Reporting a folder and entering it are decided separately. For links follow_links alone
        // decides on entering; RK_HIDDEN is not consulted, even for hidden ones.
        if (!linked && !hidden) need = FK_PLAIN, descend = fs.recurse_kinds & RK_PLAIN;
        else if (!linked) need = FK_HIDDEN, descend = fs.recurse_kinds & RK_HIDDEN;
        else if (!hidden) need = FK_LINKED, descend = fs.follow_links;
        else need = FK_LINKED | FK_HIDDEN, descend = fs.follow_links;
        // Comes before the loop check, so a link to a folder already walked is still reported, and
        // a folder precedes its contents.
        if (has_all(fs.dir_kinds, need) && fs.folder_matcher.match(e.Path)) fs.result.push_back(e.Path);
        if (!descend) continue;
        if (fs.follow_links) {
            // The folder itself (a link followed): met before on this walk, it
            // is not entered again, whatever path led there.
            platform::NodeStat st;
            if (platform::stat_node(e.Path, true, st) != 0) continue;
            // Ordinary folders are recorded too, so a link met later that leads to one of them is
            // not entered.
            if (fs.seen.find_or_add(node_key(st))) continue;
        }
        walk(fs, e.Path);
    }
}

}  // namespace

std::vector<std::string> find_files_ex(const std::string& folder, const std::string& mask, uint8_t dir_kinds,
                                       uint8_t file_kinds, uint8_t recurse_kinds) {
    FindState fs;
    fs.dir_kinds = dir_kinds;
    fs.file_kinds = file_kinds;
    fs.recurse_kinds = recurse_kinds;
    fs.follow_links = (recurse_kinds & (RK_LINKED | RK_LINKED_CHECKED)) != 0;
    fs.mask = mask.empty() ? "*" : mask;
    fs.folder_matcher.prepare(fs.mask);
    // Trimming turns the root folder into an empty text, which is replaced by "/" where it is used
    // below.
    const std::string start = exclude_trailing_delimiters(folder.empty() ? platform::current_dir() : folder);
    if (fs.follow_links) {
        platform::NodeStat st;
        // The start folder is recorded first, so a link back to it is not entered.
        if (platform::stat_node(start.empty() ? "/" : start, true, st) == 0) fs.seen.find_or_add(node_key(st));
    }
    walk(fs, start.empty() ? "/" : start);
    return fs.result;
}

std::vector<std::string> find_files(const std::string& folder, const std::string& mask) {
    return find_files_ex(folder, mask, 0, FK_PLAIN, 0);
}

std::vector<std::string> find_files_recursive(const std::string& folder, const std::string& mask, bool recursive) {
    // Even when recursive, hidden folders and links are not entered, and hidden or linked files
    // are left out.
    return find_files_ex(folder, mask, 0, FK_PLAIN, recursive ? RK_PLAIN : 0);
}

}  // namespace orvid::fs
