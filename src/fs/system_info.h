// src/fs/system_info.h
#pragma once
#include <cstdint>
#include <string>

// Machine information: processor load between two samples and the memory
// status (the pressure gauge), a stable 64-bit machine hash, the hardware
// system UUID and the computer name.
//
// The machine files are read below a root folder: "" means the real system;
// tests pass a folder holding their own etc/, proc/ and sys/ trees. Every
// routine may be called from any thread and answers something on failure:
// 0, an empty text or false.
namespace orvid::fs {

// One sample of the system's processor times (clock ticks since boot).
// Kernel time includes idle time; the caller owns the previous sample.
struct TSystemTimes {
    std::uint64_t idle = 0;
    std::uint64_t user = 0;
    std::uint64_t kernel = 0;
    std::uint64_t nice = 0;
};

// Reads the current sample from <root>/proc/stat; false when unreadable.
bool get_system_times(TSystemTimes& times, const std::string& root = "");

// Processor load (0..1) since `previous`, which becomes the current sample.
// 0 when the sample cannot be read (previous unchanged) or no time passed.
// The first call after a zeroed sample gives the load since boot.
float cpu_load(TSystemTimes& previous, const std::string& root = "");

// Memory status, laid out as the record the callers know. `length` tells the
// source: 64 from <root>/proc/meminfo, 32 from sysinfo(2) when that file is
// unreadable (then available extended virtual is 0).
struct TMemoryStatusEx {
    std::uint32_t length = 0;
    std::uint32_t memory_load = 0;  // percent of physical memory in use
    std::uint64_t total_phys = 0;
    std::uint64_t avail_phys = 0;
    std::uint64_t total_page_file = 0;  // physical memory plus swap
    std::uint64_t avail_page_file = 0;
    std::uint64_t total_virtual = 0;  // the process's address space
    std::uint64_t avail_virtual = 0;
    std::uint64_t avail_extended_virtual = 0;
};
void get_memory_status(TMemoryStatusEx& status, const std::string& root = "");

// Rotate-left-5 and xor over the UTF-16 code units of the text, all but the
// last one: texts of 0 or 1 units give 0, and texts that differ only in their
// last unit hash alike (kept: stored identifiers depend on it).
std::uint64_t machine_string_hash(const std::string& text);

// The machine hash: of "{" + <root>/etc/machine-id + "}"; when that gives 0,
// of the board serial number (<root>/sys/class/dmi/id/board_serial), else of
// the first non-loopback network address without colons.
std::uint64_t get_machine_hash(const std::string& root = "");

// The board serial number; empty when unreadable.
std::string board_serial(const std::string& root = "");
// The MAC address of the first network interface (by name) that is not the
// loopback and has a non-zero address, upper-case with colons; empty when none.
std::string first_mac_address(const std::string& root = "");
// The product UUID as the firmware reports it (<root>/sys/class/dmi/id/
// product_uuid), upper-cased with only 0-9 and A-F kept.
std::string dmi_product_uuid(const std::string& root = "");

// The system UUID of the SMBIOS system-information structure
// (<root>/sys/firmware/dmi/tables/DMI), 32 upper-case hexadecimal digits in
// stored byte order; dmi_product_uuid when the table has none or is unreadable.
std::string smbios_system_uuid(const std::string& root = "");

// True when smbios_system_uuid is at least 24 characters long and not made of
// (nearly) one repeated character (entropy of at least 1.5 bits per character).
bool get_system_uuid(std::string& uuid, const std::string& root = "");

// The computer's canonical (fully qualified) name, else its host name, else
// the environment variable COMPUTERNAME.
std::string get_computer_name();

}  // namespace orvid::fs
