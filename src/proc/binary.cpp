// src/proc/binary.cpp
#include "proc/binary.h"

// Has to stand before pcre2.h is included: it makes the unsuffixed pcre2_ names mean the library
// for 8-bit code units, which fits the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "crypto/file_digest.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "fs/version_info.h"
#include "proc/run_app.h"

namespace orvid::proc {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Holds the search settings together with the result of the last search. which() does the work: it
// gathers candidate paths, lets check_candidate judge them in order and copies the first accepted
// one into the F fields that the getters return. The setters do not drop a located path, and
// which() keeps that path while its file exists, so new bounds or names take effect only in a
// search that starts without one.
class TBinary final : public IBinary {
public:
    // Fbin_name is built from the member Fname, not from the parameter, which has been moved from
    // by then. This relies on Fname being declared before Fbin_name.
    explicit TBinary(std::string name) : Fname(std::move(name)), Fbin_name(program_file_name(Fname)) {}

    std::string name() override { return Fname; }
    std::string fq_path() override {
        // A known path is returned without looking at the disk; which() is the call that tests
        // whether the file still exists.
        if (!Ffq_path.empty()) return Ffq_path;
        std::string p;
        which(p);
        return p;
    }
    std::string fq_dir() override {
        std::string p = fq_path();
        return p.empty() ? std::string() : fs::extract_file_dir(p, false);
    }
    std::string min_version() override { return Fmin_version; }
    void Setmin_version(const std::string& v) override { Fmin_version = v; }
    std::string max_version() override { return Fmax_version; }
    void Setmax_version(const std::string& v) override { Fmax_version = v; }
    std::string bin_name() override { return Fbin_name; }
    void Setbin_name(const std::string& v) override { Fbin_name = v; }
    std::vector<std::string> alt_names() override { return Falt_names; }
    void Setalt_names(const std::vector<std::string>& v) override { Falt_names = v; }
    std::vector<fs::TKnownFolderWithSubPathes> Search_pathes() override { return Fsearch_pathes; }
    void SetSearch_pathes(const std::vector<fs::TKnownFolderWithSubPathes>& v) override { Fsearch_pathes = v; }
    std::string version_cmdline() override { return Fversion_cmdline; }
    void Setversion_cmdline(const std::string& v) override { Fversion_cmdline = v; }
    std::string version_capture() override { return Fversion_capture; }
    void Setversion_capture(const std::string& v) override { Fversion_capture = v; }
    std::string report() override { return Freport; }
    std::string version() override { return Fversion; }
    std::string version_output() override { return Fversion_output; }
    std::vector<TBinaryEntry> found_binaries() override { return FBinaries; }
    int capture_group() override { return Fcapture_group; }
    void Setcapture_group(int v) override { Fcapture_group = v; }
    bool is_bundled() override { return !Fbundle_path.empty(); }
    std::string bundle_path() override { return Fbundle_path; }

    bool available() override {
        if (Favailable) return true;
        std::string p;
        return which(p);
    }

    std::string SHA1hash() override {
        // Both tests are needed: Favailable stays true after a later search has cleared Ffq_path
        // and found nothing.
        if (!Favailable || Ffq_path.empty()) return {};
        if (Fsha1_hash.empty()) {
            // For a program inside an application bundle the hash and the version come from the
            // bundle, so this call can also change what version() returns. When the bundle cannot
            // be read the hash stays empty and the next call tries again.
            if (!Fbundle_path.empty()) {
                std::string hash, version, product;
                int64_t size = 0;
                if (fs::get_bundle_version(Fbundle_path, hash, size, version, product)) {
                    Fsha1_hash = lower(hash);
                    Fversion = version;
                }
            } else {
                Fsha1_hash = lower(crypto::sha1_file_hex(Ffq_path));
            }
        }
        return Fsha1_hash;
    }

    void add_search(fs::Tknown_folder kf, const std::vector<std::string>& subpathes) override {
        Fsearch_pathes.push_back(fs::TKnownFolderWithSubPathes{kf, subpathes});
    }
    void add_search(fs::Tknown_folder kf, const std::string& afolder) override {
        Fsearch_pathes.push_back(fs::TKnownFolderWithSubPathes{kf, {afolder}});
    }
    void add_alt_binary(const std::string& alt_name) override { Falt_names.push_back(program_file_name(alt_name)); }

    // Returns the known path while its file exists. Otherwise it forgets the old path, hash and
    // output and searches again, so that none of these can be paired with a different file.
    bool which(std::string& fully_qualified_path) override {
        fully_qualified_path.clear();
        if (!Ffq_path.empty() && fs::file_exists(Ffq_path, true)) {
            fully_qualified_path = Ffq_path;
            return true;
        }
        Ffq_path.clear();
        Fsha1_hash.clear();
        Fversion_output.clear();
        std::vector<std::string> candidates = fs::find_in_known_folders(Fsearch_pathes, Fbin_name);
        // Alternative names are appended after the main name's hits, so a passing candidate of the
        // main name wins over an alternative one wherever the two lie.
        for (const std::string& alt : Falt_names) {
            auto more = fs::find_in_known_folders(Fsearch_pathes, alt);
            candidates.insert(candidates.end(), more.begin(), more.end());
        }
        // The bundle layout is tried only when no plain file turned up: for "tool" it looks for
        // "tool.app/Contents/MacOS/tool" below the search folders.
        if (candidates.empty())
            candidates = fs::find_in_known_folders(Fsearch_pathes, Fbin_name + ".app/Contents/MacOS/" + Fbin_name);
        FBinaries.clear();
        // The list is filled before the first check, so found_binaries() also shows the candidates
        // behind the accepted one; these keep bcr_untested, while the rejected ones carry their
        // reason.
        for (const std::string& c : candidates) FBinaries.push_back(TBinaryEntry{c, {}, {}, brr_dontknow, bcr_untested});
        for (TBinaryEntry& e : FBinaries) {
            check_candidate(e);
            if (e.check_result != bcr_found) continue;
            Favailable = true;
            Ffq_path = e.fq_path;
            Fversion = e.version;
            Fversion_output = e.output;
            std::string bundle;
            Fbundle_path = fs::extract_app_bundle(Ffq_path, bundle) ? bundle : std::string();
            Fis_bundled = !Fbundle_path.empty();
            fully_qualified_path = Ffq_path;
            return true;
        }
        return false;
    }

    bool is_running() override {
        uint32_t pid;
        return is_running(pid);
    }
    bool is_running(uint32_t& pid) override {
        // A located file is looked up by its own file name, which may be an alternative name;
        // without one the main name has to do.
        if (!Ffq_path.empty())
            pid = fs::find_process(fs::extract_file_name(Ffq_path), true);
        else
            pid = fs::find_process(Fbin_name, false);
        return pid != fs::kNoProcess;
    }

private:
    static std::string program_file_name(const std::string& name) {
        return fs::change_file_ext(name, "", true);
    }

    // Judges one candidate and leaves the verdict in e.check_result. A version command, when set,
    // decides alone: the file's version information is read only if the command line is empty.
    void check_candidate(TBinaryEntry& e) {
        e.version.clear();
        if (!fs::file_exists(e.fq_path, true)) {
            e.check_result = bcr_not_found;
            return;
        }
        if (!Fversion_cmdline.empty()) {
            auto app = new_run_app({e.fq_path, Fversion_cmdline});
            app->Setends_with_program(true);  // the start-up's engine check must not hold up the end
            app->Setstderr_to_stdout(true);
            app->Setrecord_stdout(true);
            app->Setline_split(true);
            app->Setrun_timeout(kVersionTimeoutMs);
            // A failed run ends the check before any output is stored, so the entry keeps an empty
            // version and output.
            if (!app->run(false)) {
                e.check_result = bcr_cant_run;
                return;
            }
            TLines lines = app->getstdout_rec();
            e.output.clear();
            // The lines are joined unchanged because they still carry their line ends;
            // strip_line_end removes those only from a first line that serves as the version.
            for (const std::string& l : lines) e.output += l;
            // The bounds apply to a version read from the output as to any
            // other: a program below the minimum is too old however its
            // version was read.
            if (!Fversion_capture.empty())
                capture_version(lines, e.version);
            else if (!lines.empty())
                e.version = strip_line_end(lines.front());
        } else if (!fs::get_file_version(e.fq_path, e.version, true)) {
            e.check_result = bcr_not_found;
            return;
        }
        e.check_result = bounds(e.version);
    }

    // A version that compares equal to a bound passes. An empty bound is not tested, so with
    // neither set each version is accepted, an empty one included.
    EBinaryCheckResult bounds(const std::string& v) const {
        if (!Fmin_version.empty() && base::compare_versions(v, Fmin_version) < 0) return bcr_found_too_old;
        if (!Fmax_version.empty() && base::compare_versions(v, Fmax_version) > 0) return bcr_found_too_new;
        return bcr_found;
    }

    static std::string strip_line_end(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    // true on the first matching line, version set from the capture group
    // when the match has it.
    bool capture_version(const TLines& lines, std::string& version) const {
        int errcode;
        PCRE2_SIZE erroff;
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Fversion_capture.data()), Fversion_capture.size(),
                                       PCRE2_DOTALL | PCRE2_UTF, &errcode, &erroff, nullptr);
        // An expression that does not compile counts as no match, and version keeps the value it
        // came with.
        if (!re) return false;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
        bool found = false;
        for (const std::string& line : lines) {
            int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr);
            // Negative results cover errors as well as a plain mismatch, such as a line that is
            // not valid UTF-8; the search goes on with the next line.
            if (rc < 0) continue;
            found = true;
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            // rc is one more than the highest group that took part. With the default expression
            // "tool 4.2.1" gives rc 5, so group 5 is out of reach, and group 0 spans offsets 5 to
            // 10, "4.2.1". In "tool 4.2-rc1" rc is 6 but group 4 was skipped, which shows only as
            // PCRE2_UNSET.
            if (rc > Fcapture_group && Fcapture_group >= 0 && ov[2 * Fcapture_group] != PCRE2_UNSET)
                version = line.substr(ov[2 * Fcapture_group], ov[2 * Fcapture_group + 1] - ov[2 * Fcapture_group]);
            // The first matching line ends the search even when it lacks the wanted group.
            break;
        }
        pcre2_match_data_free(md);
        pcre2_code_free(re);
        return found;
    }

    std::string Fname;
    std::string Fbin_name;
    std::vector<std::string> Falt_names;
    std::vector<fs::TKnownFolderWithSubPathes> Fsearch_pathes;
    std::string Fmin_version, Fmax_version;
    std::string Fversion_cmdline = "-version";
    std::string Fversion_capture = kDefaultVersionCapture;
    std::string Fversion;
    std::string Fversion_output;
    std::string Freport;
    std::string Ffq_path;
    std::string Fsha1_hash;
    bool Fis_bundled = false;
    std::string Fbundle_path;
    int Fcapture_group = 0;
    std::vector<TBinaryEntry> FBinaries;
    // Set by the first accepted candidate and not cleared by later searches, unlike Ffq_path.
    bool Favailable = false;
};

}  // namespace

std::shared_ptr<IBinary> new_binary(const std::string& aname) { return std::make_shared<TBinary>(aname); }

}  // namespace orvid::proc
