// src/base/target_platform.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::base {

// The platform a program file is built for. The names are stored in program
// version records; "independant" is spelt so.
enum class ETargetPlatform : uint8_t {
    targetplatform_unknown,
    targetplatform_win64,
    targetplatform_mac64,
    targetplatform_linux64,
    targetplatform_android64,
    targetplatform_ios64,
    targetplatform_win64arm,
    targetplatform_mac64arm,
    targetplatform_linux64arm,
    targetplatform_win32,
    targetplatform_independant,
};

// Operating-system kinds and architecture kinds, in their fixed order.
enum class EOSPlatform : uint8_t { pfWindows, pfMacOS, pfiOS, pfAndroid, pfWinRT, pfLinux };
enum class EArchitecture : uint8_t { arIntelX86, arIntelX64, arARM32, arARM64 };

// "intel_x86", "intel_x64", "arm32", "arm64"; "-" for other values.
std::string architecture_name(EArchitecture arch);
// "windows", "macos", "ios", "android", "winrt", "linux"; "-" for other values.
std::string os_platform_name(EOSPlatform os);
// "win64", ...; empty for targetplatform_unknown (and values outside the enumeration).
std::string target_platform_name(ETargetPlatform target);
// The running program's operating system, architecture and target.
EOSPlatform current_os_platform();
EArchitecture current_architecture();
ETargetPlatform current_target_platform();
// Case-insensitive exact match of the names ("win", "mac", ... and "current"
// too); anything else is targetplatform_unknown.
void parse_target_platform(std::string_view text, ETargetPlatform& target);
// False (outputs unset) for targetplatform_unknown and targetplatform_independant.
bool target_platform_split(ETargetPlatform target, EOSPlatform& os, EArchitecture& arch);

}  // namespace orvid::base
