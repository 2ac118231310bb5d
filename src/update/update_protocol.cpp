// src/update/update_protocol.cpp
#include "update/update_protocol.h"

#include <sys/utsname.h>

#include <cmath>
#include <mutex>
#include <cstdio>
#include <optional>
#include <tuple>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "base/locale.h"
#include "base/target_platform.h"
#include "base/unit_words.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "fs/system_info.h"
#include "fs/writability.h"
#include "l10n/l10n_interfaces.h"
#include "l10n/translation_sources.h"
#include "update/update_targets.h"
#include "update/update_text.h"

namespace orvid::update {

namespace {

// Gathers machine, program, locale and translation facts into the ordered field list of an update
// request, and turns the server's answer into a TUpdateAnswerState. The answer is reached only
// through a lookup by name: the status decides first, then the top-level values become item 0 and
// numbered values become the components after it. Each component must pass the folder check before
// its sizes are added and its need for elevation is tested. The program folder, kept under a
// mutex, is shared state: it counts both in the elevation test and among the folders an update may
// write to.
const char* const kCategory = "update_response";

// The kernel's release numbers stand for the system's version numbers.
void os_numbers(int& major, int& minor, int& build) {
    // Zeroed first because both a failed uname and a short match leave numbers unset:
    // "6.8.0-45-generic" gives 6, 8, 0, while "6.1-rc3" stops at the dash and keeps build 0.
    major = minor = build = 0;
    struct utsname u {};
    if (uname(&u) != 0) return;
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
}

void add_translation_fields(std::vector<TRequestField>& f) {
    l10n::ITranslationParserPtr parser;
    if (!l10n::get_translation_parser(parser) || !parser) return;
    auto tx = parser->current();
    const std::string count = std::to_string(parser->available_count());
    // With no current translation the request asks for "all" languages and still tells how many
    // are available.
    if (!tx) {
        f.push_back({"translation_soft", parser->soft_name()});
        f.push_back({"translation_lang", "all"});
        f.push_back({"translation_count", count});
        return;
    }
    if (tx->Getis_public()) {
        // The date as UTC, whole seconds since 1970.
        const double secs = (tx->Gettranslation_date() - 25569.0) * 86400.0;
        auto loc = tx->Getlocale();
        f.push_back({"translation_soft", tx->Getsoft_name()});
        f.push_back({"translation_rev", std::to_string(tx->Getrevision())});
        // The small addition before floor keeps a product that lands just under a whole second
        // from losing that second: day 25570.5 is 1.5 * 86400 = 129600, and a computed
        // 129599.9999999 still gives 129600.
        f.push_back({"translation_date", std::to_string(static_cast<int64_t>(std::floor(secs + 1e-6)))});
        f.push_back({"translation_lang", loc ? loc->Getlanguage_code() : std::string()});
        f.push_back({"translation_chan", tx->Getchannel()});
        f.push_back({"translation_count", count});
        return;
    }
    // A current translation that is not public is never described to the server. "all" is asked
    // for only when no public one is present locally; otherwise no translation field is sent.
    if (!tx->CheckPublicTranslationPresenceInLocal()) {
        f.push_back({"translation_soft", parser->soft_name()});
        f.push_back({"translation_lang", "all"});
    }
}

// An absent value and an empty one look the same to the caller, so code that must tell them apart,
// as for status, info or dl_count, calls the lookup directly.
std::string read_or_empty(const TAnswerLookup& read, const std::string& key) {
    std::string v;
    if (!read(key, v)) return std::string();
    return v;
}

void log_to(const log::ILogGroupPtr& lg, log::Tlog_kind k, const std::string& text,
            const std::vector<std::string>& lines = {}) {
    if (!lg) return;
    if (lines.empty())
        lg->AddLog(k, text, kCategory);
    else
        lg->AddLogWithArray(k, text, lines, kCategory);
}

// One item from the fields with the given suffix ("" for the top level).
TInstallItem read_item(const TAnswerLookup& read, const std::string& suffix, bool top, int32_t top_rr,
                       const std::string& session_id) {
    // The suffix is joined to each name, so with "_0" the lookup asks for "file_name_0", and with
    // "" for "file_name".
    auto get = [&](const char* name) { return read_or_empty(read, name + suffix); };
    TInstallItem it;
    auto rr = parse_decimal(get("rr_version"));
    // A number that is missing, unreadable or outside 32 bits falls back to 0 at the top level and
    // to the top level's number in a component: with 3 at the top, a component without its own
    // gets 3.
    it.rr_version = rr && *rr >= INT32_MIN && *rr <= INT32_MAX ? static_cast<int32_t>(*rr) : (top ? 0 : top_rr);
    it.id = top ? session_id : get("id");
    it.release_note = get("release_note");
    it.file_name = get("file_name");
    it.file_version = get("file_version");
    it.file_hash = get("file_hash");
    it.download_link = get("download_link");
    // Two flags are needed because parse_size_text overwrites its flag on each call; one
    // approximate size is enough to mark the whole item.
    bool approx1 = false, approx2 = false;
    it.file_size = parse_size_text(get("file_size"), approx1);
    it.target_size = parse_size_text(get(top ? "target_size" : "reqd_size"), approx2);
    it.approx_size = approx1 || approx2;
    // Expanded before anything judges it, so the folder check and the writability test see the
    // same text that is stored in the item.
    it.target_path = fs::expand_path(get("target_path"), true);
    it.pre_action = get("pre_action");
    it.ok_action = get("ok_action");
    it.ko_action = get("ko_action");
    return it;
}

// A leaked key must not reach beyond the program's folders: an answer that
// would write elsewhere is refused whole, with the reason in the log.
bool target_confined(const TInstallItem& it, const std::vector<std::string>& folders, const log::ILogGroupPtr& lg) {
    std::string resolved;
    // An item with neither path nor link passes, as it names nothing to write. A link without a
    // path goes on and is refused, because an empty path never resolves.
    if (it.target_path.empty() && it.download_link.empty()) return true;
    if (update_target_inside(it.target_path, folders, &resolved)) return true;
    log_to(lg, log::LK_ERROR,
           update_target_is_trust_file(it.target_path)
               ? std::string("Online response error: update target ") + kTrustFileRefusal
               : "Online response error: update target outside the program's folders",
           {"target: " + it.target_path, "resolved: " + resolved});
    return false;
}

}  // namespace

std::vector<TRequestField> build_update_request_fields(const TUpdateRequestContext& ctx) {
    std::vector<TRequestField> f;
    f.push_back({"PlatformID", "Linux"});
    // Sixteen hexadecimal digits, padded with zeros, plus the terminating null.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(fs::get_machine_hash()));
    f.push_back({"ComputerUID", hash});
    std::string uuid;
    if (fs::get_system_uuid(uuid)) f.push_back({"HwUUID", uuid});
    f.push_back({"ComputerName", fs::get_computer_name()});
    if (ctx.exe) {
        f.push_back({"ProductID", std::to_string(ctx.exe->ProductID())});
        f.push_back({"FileVersion", ctx.exe->Version()});
        f.push_back({"ExeHash", ctx.exe->Hash()});
        f.push_back({"Target", base::target_platform_name(ctx.exe->Target())});
    }
    int major, minor, build;
    os_numbers(major, minor, build);
    f.push_back({"os_major", std::to_string(major)});
    f.push_back({"os_minor", std::to_string(minor)});
    f.push_back({"os_build", std::to_string(build)});
    f.push_back({"os_sp_major", "0"});
    f.push_back({"os_sp_minor", "0"});
    std::string os_name;
    fs::get_windows_version(os_name);
    f.push_back({"os_name", os_name});
    f.push_back({"os_arch", base::architecture_name(base::current_architecture())});
    f.push_back({"os_platform", base::os_platform_name(base::current_os_platform())});
    try {
        auto intl = base::get_international();
        auto user = intl ? intl->Getuser_default() : nullptr;
        auto sys = intl ? intl->Getsystem_default() : nullptr;
        // The three locale fields go together: if either locale is missing, none of them is sent.
        if (user && sys) {
            f.push_back({"LocaleID", user->Getlanguage_code()});
            f.push_back({"usr_locale", user->Getcountry_eng()});
            f.push_back({"sys_locale", sys->Getcountry_eng()});
        }
    } catch (const std::exception&) {
        // No locale catalogue: the locale fields are left out.
    }
    if (ctx.include_langs) add_translation_fields(f);
    // The false keeps this field out of the answer cache's key.
    f.push_back({"rr_version", "1", false});
    f.push_back({"target_directory", ctx.target_directory});
    return f;
}

std::string version_map_text(TVersionSet map) {
    static const std::pair<TVersionStatus, const char*> names[] = {
        {version_internal, "internal"}, {version_alpha, "alpha"}, {version_beta, "beta"},
        {version_rc, "rc"},             {version_release, "release"}};
    std::string out;
    // The table's order, not the bit values, sets the order of the text: internal and rc together
    // build "internal,rc,", and the last comma is then cut.
    for (const auto& [bit, name] : names)
        if (map & bit) out += std::string(name) + ",";
    if (!out.empty()) out.pop_back();
    return out;
}

std::string check_flavor_field(EUpdateCheckFlavor flavor) {
    switch (flavor) {
        case updatecheck_lang_pack: return "have_lang";
        case updatecheck_engine: return "have_engine";
        case updatecheck_software: return "have_version";
        default: return "have_update";
    }
}

int64_t parse_size_text(const std::string& text, bool& approximate) {
    std::string t = text;
    // Set on every call, to false as well, so the caller's earlier value does not survive. "~1500"
    // yields 1500 with the flag set.
    approximate = !t.empty() && t[0] == '~';
    if (approximate) t.erase(0, 1);
    auto v = parse_decimal(t);
    return v ? *v : 0;
}

namespace {
std::mutex g_program_folder_lock;
std::string g_program_folder;
}  // namespace

std::string program_folder_for_updates() {
    {
        // The lock covers the test and the copy together, so a concurrent set cannot change the
        // string in between; it is released before the executable's path is looked up.
        std::lock_guard g(g_program_folder_lock);
        if (!g_program_folder.empty()) return g_program_folder;
    }
    return fs::extract_file_dir(fs::get_exe_path(), false);
}

void set_program_folder_for_updates(const std::string& folder) {
    std::lock_guard g(g_program_folder_lock);
    // Setting an empty folder brings back the running program's own.
    g_program_folder = folder;
}

bool program_folder_writable() {
    const std::string folder = program_folder_for_updates();
    return !folder.empty() && fs::new_file_error(folder) == 0;
}

bool component_needs_elevation(const TInstallItem& item) {
    if (!item.download_link.empty() && fs::test_file_writable(item.target_path, item.file_size) != 0) return true;
    // rfind with position 0 is a prefix test: " Install x" counts after trimming and lowering,
    // "reinstall" does not.
    if (lower_ascii(trim_text(item.ok_action)).rfind("install", 0) == 0) return !program_folder_writable();
    return false;
}

EOnlineBundleStatus parse_update_answer(const TAnswerLookup& read, const std::string& session_id,
                                        TUpdateAnswerState& state, const log::ILogGroupPtr& lg) {
    // These values are stored before the status is known, so they are filled from the answer even
    // when the result is obs_net_error.
    state.download_link = read_or_empty(read, "download_link");
    state.product_name = read_or_empty(read, "product_name");
    state.product_category = read_or_empty(read, "product_category");
    state.product_version = read_or_empty(read, "product_version");
    state.product_flavor = read_or_empty(read, "product_flavor");
    state.update_flavors = 0;
    state.descriptions.clear();

    std::string status;
    if (!read("status", status)) return obs_net_error;
    status = lower_ascii(status);
    if (status == "no_update") {
        log_to(lg, log::LK_INFO, "No update available");
        return obs_uptodate;
    }
    if (status == "error") {
        std::string info;
        if (read("info", info))
            log_to(lg, log::LK_ERROR, "Online response error: Details to follow", {info});
        else
            log_to(lg, log::LK_ERROR, "Online response error: No detail provided");
        log_to(lg, log::LK_ERROR, "Online response error: a network condition occured");
        return obs_net_error;
    }
    if (status != "have_update") {
        log_to(lg, log::LK_ERROR, "Online response error: unhandled response (" + status + ")");
        return obs_net_error;
    }

    std::vector<std::string> lines;
    std::string flavor;
    if (read("update_flavor", flavor)) {
        const std::tuple<const char*, EUpdateFlavor, const char*> words[] = {
            {"version", update_new_version, "Complete Software update"},
            {"engine", update_enginepack, "Engine update"},
            {"lang", update_langpack, "Language Pack update"}};
        // Words are searched anywhere in the text, so "lang,engine" sets both bits, and the
        // descriptions follow the table's order: engine, then lang. The log gets the untranslated
        // text, the state the translated one.
        for (const auto& [word, bit, text] : words)
            if (flavor.find(word) != std::string::npos) {
                state.update_flavors |= bit;
                lines.push_back(text);
                state.descriptions.push_back(base::translate(text));
            }
    }
    log_to(lg, log::LK_INFO, "Update(s) are available:", lines);

    const TInstallItem top = read_item(read, "", true, 0, session_id);
    state.data_size_current = 0;
    // The total starts with the top level's own size and grows with each component: 100 at the top
    // with components of 200 and 300 gives 600, while download_sum below counts only the 500.
    state.data_size_total = top.file_size;
    state.recv_data_current = state.recv_data_total = 0;
    state.file_index = -1;

    std::string count_text;
    std::optional<int64_t> count;
    if (read("dl_count", count_text)) count = parse_decimal(count_text);
    // Without a readable count the update is still reported as available, but no install list is
    // built here.
    if (!count) return obs_update_available;
    // The count comes from the server: components are read one by one, so a
    // huge count only costs the lookups of absent fields.
    const int64_t n = *count;
    if (n > 100000) return obs_net_error;
    // Replaces any earlier list. The top level takes index 0, so component i ends up at index i +
    // 1; a count of 0 leaves just this item.
    state.install_list.assign(1, top);
    std::vector<std::string> numbered;
    for (size_t i = 0; i < state.descriptions.size(); ++i)
        numbered.push_back("#" + std::to_string(i + 1) + " - " + state.descriptions[i]);
    log_to(lg, log::LK_VERBOSE, std::to_string(n) + " component(s) can be updated.", numbered);

    int64_t download_sum = 0, needed_sum = 0;
    // Fetched once, so all items of one answer are judged against the same folders.
    const std::vector<std::string> folders = update_target_folders();
    // The top level is checked only when it names a path; unlike a component, it may carry a link
    // alone.
    if (!top.target_path.empty() && !target_confined(top, folders, lg)) {
        state.install_list.clear();
        return obs_net_error;
    }
    for (int64_t i = 0; i < n; ++i) {
        TInstallItem it = read_item(read, "_" + std::to_string(i), false, top.rr_version, session_id);
        // A leaked key must not reach beyond the program's folders: an
        // answer that would write elsewhere is refused whole.
        if (!target_confined(it, folders, lg)) {
            // Drops the components already accepted too, so a refused answer leaves nothing to
            // install.
            state.install_list.clear();
            return obs_net_error;
        }
        state.data_size_total += it.file_size;
        download_sum += it.file_size;
        needed_sum += it.target_size;
        // Comes after the folder check, so a refused path is never probed for writing. Once one
        // component needs elevation, the rest are not tested.
        if (!state.require_elevation) state.require_elevation = component_needs_elevation(it);
        state.install_list.push_back(std::move(it));
    }
    if (download_sum + needed_sum > 0)
        log_to(lg, log::LK_VERBOSE,
               "Download size: " + base::format_size_mb(download_sum) + ", Needed size: " + base::format_size_mb(needed_sum));
    return obs_update_available;
}

}  // namespace orvid::update
