/*
 * Translates between target platforms, their names and their pairs of operating system and
 * processor. One table, indexed by the target, gives name and pair; a second, indexed by system
 * and processor, leads back to the target. The enum values serve directly as array indexes, so a
 * change in their order or number must be repeated in both tables and in the name lists.
 */
#include "base/target_platform.h"

namespace orvid::base {
namespace {

// One target with its canonical name and pair. The rows for unknown and independant carry a filler
// pair, which target_platform_split must not hand out.
struct TargetRow {
    const char* name;
    EOSPlatform os;
    EArchitecture arch;
};

// Indexed by ETargetPlatform; unknown and independant have no pair.
const TargetRow kTargets[] = {
    {"", EOSPlatform::pfWindows, EArchitecture::arIntelX86},
    {"win64", EOSPlatform::pfWindows, EArchitecture::arIntelX64},
    {"mac64", EOSPlatform::pfMacOS, EArchitecture::arIntelX64},
    {"linux64", EOSPlatform::pfLinux, EArchitecture::arIntelX64},
    {"android64", EOSPlatform::pfAndroid, EArchitecture::arARM64},
    {"ios64", EOSPlatform::pfiOS, EArchitecture::arARM64},
    {"win64arm", EOSPlatform::pfWindows, EArchitecture::arARM64},
    {"mac64arm", EOSPlatform::pfMacOS, EArchitecture::arARM64},
    {"linux64arm", EOSPlatform::pfLinux, EArchitecture::arARM64},
    {"win32", EOSPlatform::pfWindows, EArchitecture::arIntelX86},
    {"independant", EOSPlatform::pfWindows, EArchitecture::arIntelX86},
};

using T = ETargetPlatform;
// Rows: operating system; columns: x86, x64, arm32, arm64.
const ETargetPlatform kPairs[6][4] = {
    {T::targetplatform_win32, T::targetplatform_win64, T::targetplatform_unknown, T::targetplatform_win64arm},
    {T::targetplatform_unknown, T::targetplatform_mac64, T::targetplatform_unknown, T::targetplatform_mac64arm},
    {T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_ios64},
    {T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_android64},
    {T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_unknown, T::targetplatform_unknown},
    {T::targetplatform_unknown, T::targetplatform_linux64, T::targetplatform_unknown, T::targetplatform_linux64arm},
};

}  // namespace

std::string architecture_name(EArchitecture arch) {
    static const char* const names[] = {"intel_x86", "intel_x64", "arm32", "arm64"};
    // The cast to an unsigned index lets one comparison catch every value outside the list, which
    // yields "-".
    auto i = static_cast<size_t>(arch);
    return i < 4 ? names[i] : "-";
}

std::string os_platform_name(EOSPlatform os) {
    // The order here is also the row order of kPairs: linux is index 5, the last row.
    static const char* const names[] = {"windows", "macos", "ios", "android", "winrt", "linux"};
    auto i = static_cast<size_t>(os);
    return i < 6 ? names[i] : "-";
}

std::string target_platform_name(ETargetPlatform target) {
    auto i = static_cast<size_t>(target);
    // Unknown has an empty name in the table, so it gives the same result as a value beyond the
    // table.
    return i < std::size(kTargets) ? kTargets[i].name : "";
}

EOSPlatform current_os_platform() { return EOSPlatform::pfLinux; }

// Decided when the program is built, from the compiler's target macros, not by asking the running
// machine.
EArchitecture current_architecture() {
#if defined(__x86_64__)
    return EArchitecture::arIntelX64;
#elif defined(__aarch64__)
    return EArchitecture::arARM64;
#elif defined(__arm__)
    return EArchitecture::arARM32;
#else
    return EArchitecture::arIntelX86;
#endif
}

ETargetPlatform current_target_platform() {
    // On x86-64 this picks row 5, column 1, which is linux64. The 32-bit columns of the Linux row
    // hold unknown, so a 32-bit build reports unknown. Both indexes come from the two functions
    // above and stay inside the table, so no bounds test is made.
    return kPairs[static_cast<size_t>(current_os_platform())][static_cast<size_t>(current_architecture())];
}

void parse_target_platform(std::string_view text, ETargetPlatform& target) {
    std::string s(text);
    // Folds ASCII letters only, independent of the locale, so "Win64" and "WIN64" match the
    // lower-case aliases.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Alias { const char* text; ETargetPlatform target; };
    static const Alias aliases[] = {
        {"win64", T::targetplatform_win64}, {"win", T::targetplatform_win64},
        {"mac64", T::targetplatform_mac64}, {"mac", T::targetplatform_mac64},
        {"linux64", T::targetplatform_linux64}, {"linux", T::targetplatform_linux64},
        {"android64", T::targetplatform_android64}, {"android", T::targetplatform_android64},
        {"ios64", T::targetplatform_ios64}, {"ios", T::targetplatform_ios64},
        {"win64arm", T::targetplatform_win64arm}, {"mac64arm", T::targetplatform_mac64arm},
        {"linux64arm", T::targetplatform_linux64arm}, {"win32", T::targetplatform_win32},
        {"independant", T::targetplatform_independant},
    };
    // The whole text must match; surrounding blanks are not removed. A bare system name means its
    // 64-bit target, Intel for win, mac and linux: "mac" gives mac64, while the ARM target needs
    // "mac64arm".
    for (const auto& a : aliases) {
        if (s == a.text) {
            target = a.target;
            return;
        }
    }
    // target is overwritten in every case: an empty or unrecognised text sets unknown, so a
    // default placed there by the caller does not survive.
    target = s == "current" ? current_target_platform() : T::targetplatform_unknown;
}

bool target_platform_split(ETargetPlatform target, EOSPlatform& os, EArchitecture& arch) {
    // These two are turned away before the lookup because their table rows would pass for Windows
    // on x86. On false, os and arch keep what the caller had in them.
    if (target == T::targetplatform_unknown || target == T::targetplatform_independant) return false;
    auto i = static_cast<size_t>(target);
    if (i >= std::size(kTargets)) return false;
    os = kTargets[i].os;
    arch = kTargets[i].arch;
    return true;
}

}  // namespace orvid::base
