// src/fs/system_info.cpp
#include "fs/system_info.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/utf16.h"
#include "platform/proc_info.h"

namespace orvid::fs {

namespace {

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// An unreadable file and a blank one both come back as an empty text, so callers need only one
// test before trying their next source.
std::string read_trimmed(const std::string& path) {
    std::string text;
    if (!platform::read_small_file(path, text, 4096)) return {};
    return trim(text);
}

// Shannon entropy of the characters, in bits per character.
double char_entropy(const std::string& text) {
    if (text.empty()) return 0;
    std::map<char, std::size_t> counts;
    for (char c : text) ++counts[c];
    double h = 0;
    for (const auto& [c, n] : counts) {
        // Two characters used equally often give 1 bit, four give 2 bits, and a single repeated
        // character gives 0.
        double p = double(n) / double(text.size());
        h -= p * std::log2(p);
    }
    return h;
}

// "MemTotal:  16318048 kB" lines to bytes by name.
std::map<std::string, std::uint64_t> parse_meminfo(const std::string& text) {
    std::map<std::string, std::uint64_t> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const char* p = line.c_str() + colon + 1;
        char* end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        // No digits after the colon, as in a text-valued line of /proc/self/status: the line is
        // skipped rather than stored as 0.
        if (end == p) continue;
        // The unit is looked for only after the colon; 16318048 kB is stored as 16709681152, while
        // a value without the unit is kept as it stands.
        std::uint64_t scale = line.find("kB", colon) != std::string::npos ? 1024 : 1;
        values[line.substr(0, colon)] = v * scale;
    }
    return values;
}

constexpr std::uint64_t kUserAddressSpace = 0x7FFFFFFFF000ull;

}  // namespace

bool get_system_times(TSystemTimes& times, const std::string& root) {
    std::string text;
    if (!platform::read_small_file(root + "/proc/stat", text, 1 << 16)) return false;
    // First line: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
    if (text.compare(0, 4, "cpu ") != 0) return false;
    std::uint64_t f[8] = {};
    const char* p = text.c_str() + 4;
    int n = 0;
    for (; n < 8; ++n) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) break;
        f[n] = v;
        p = end;
        if (*p == '\n') {
            // The break skips the loop's own increment, so the field just stored is counted here.
            // Stopping at the newline matters because strtoull would skip it as white space and go
            // on into the next line.
            ++n;
            break;
        }
    }
    if (n < 4) return false;
    const std::uint64_t idle = f[3] + f[4];  // idle and waiting for I/O
    times.idle = idle;
    times.user = f[0];
    times.nice = f[1];
    // Idle is added here so that user + kernel + nice is the whole elapsed time, which cpu_load
    // relies on. The guest fields stay unread because Linux already counts them within user and
    // nice.
    times.kernel = f[2] + f[5] + f[6] + f[7] + idle;
    return true;
}

float cpu_load(TSystemTimes& previous, const std::string& root) {
    TSystemTimes now;
    if (!get_system_times(now, root)) return 0;
    const std::uint64_t total =
        (now.user + now.kernel + now.nice) - (previous.user + previous.kernel + previous.nice);
    const std::uint64_t idle = now.idle - previous.idle;
    previous = now;
    // With 200 ticks passed, 100 of them idle, the load is 0.5. A total of 0 fails the test, which
    // also keeps the division from meeting a zero.
    if (idle < total) return static_cast<float>(double(total - idle) / double(total));
    return 0;
}

void get_memory_status(TMemoryStatusEx& status, const std::string& root) {
    status = TMemoryStatusEx{};
    std::string text;
    if (platform::read_small_file(root + "/proc/meminfo", text, 1 << 16)) {
        auto v = parse_meminfo(text);
        // A missing or zero total falls through to sysinfo, and the test protects the percentage
        // below from dividing by zero.
        if (v.count("MemTotal") && v["MemTotal"] > 0) {
            const std::uint64_t total = v["MemTotal"];
            // Without MemAvailable the estimate is free memory plus buffers and cache; a name that
            // is missing counts as 0, since the map's operator[] creates it so.
            std::uint64_t avail = v.count("MemAvailable") ? v["MemAvailable"]
                                                          : v["MemFree"] + v["Buffers"] + v["Cached"];
            // The cap keeps total - avail from wrapping below zero in the load: 16000 in total
            // with 4000 available gives 75.
            avail = std::min(avail, total);
            status.length = 64;
            status.total_phys = total;
            status.avail_phys = avail;
            status.memory_load = static_cast<std::uint32_t>((total - avail) * 100 / total);
            status.total_page_file = total + v["SwapTotal"];
            status.avail_page_file = avail + std::min(v["SwapFree"], v["SwapTotal"]);
            status.total_virtual = kUserAddressSpace;
            std::string self;
            std::uint64_t used = 0;
            if (platform::read_small_file(root + "/proc/self/status", self, 1 << 16))
                used = parse_meminfo(self)["VmSize"];
            status.avail_virtual = kUserAddressSpace - std::min(used, kUserAddressSpace);
            return;
        }
    }
    platform::SysinfoMemory m;
    // On this exit the status keeps the zeros set at the top, so a length of 0 tells the caller
    // that neither source answered.
    if (!platform::sysinfo_memory(m) || m.total_ram == 0) return;
    const std::uint64_t avail = std::min(m.free_ram + m.buffer_ram, m.total_ram);
    status.length = 32;
    status.total_phys = m.total_ram;
    status.avail_phys = avail;
    status.memory_load = static_cast<std::uint32_t>((m.total_ram - avail) * 100 / m.total_ram);
    status.total_page_file = m.total_ram + m.total_swap;
    status.avail_page_file = avail + m.free_swap;
    status.total_virtual = kUserAddressSpace;
    status.avail_virtual = kUserAddressSpace;
}

std::uint64_t machine_string_hash(const std::string& text) {
    const std::u16string units = base::utf8_to_utf16(text);
    std::uint64_t hash = 0;
    // Written as i + 1 < size so that an empty text does not wrap. For "abc" the hash goes 0x61,
    // then 0xC20 ^ 0x62 = 0xC42, and "c" is never mixed in.
    for (std::size_t i = 0; i + 1 < units.size(); ++i) hash = ((hash << 5) | (hash >> 59)) ^ units[i];
    return hash;
}

std::string board_serial(const std::string& root) { return read_trimmed(root + "/sys/class/dmi/id/board_serial"); }

std::string first_mac_address(const std::string& root) {
    const std::string base = root + "/sys/class/net";
    std::vector<std::string> names = platform::list_folder(base);
    // Sorting makes the chosen interface independent of the order in which the folder is listed,
    // which keeps the machine hash stable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name == "lo") continue;
        std::string mac = read_trimmed(base + "/" + name + "/address");
        if (mac.empty() || mac.find_first_not_of("0:") == std::string::npos) continue;
        for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return mac;
    }
    return {};
}

std::uint64_t get_machine_hash(const std::string& root) {
    std::uint64_t hash = 0;
    const std::string id = read_trimmed(root + "/etc/machine-id");
    // The closing brace is the unit the hash leaves out, so every character of the id itself
    // counts.
    if (!id.empty()) hash = machine_string_hash("{" + id + "}");
    if (hash == 0) {
        std::string text = board_serial(root);
        if (text.empty()) {
            text = first_mac_address(root);
            std::erase(text, ':');
        }
        hash = machine_string_hash(text);
    }
    return hash;
}

std::string dmi_product_uuid(const std::string& root) {
    std::string raw = read_trimmed(root + "/sys/class/dmi/id/product_uuid");
    std::string out;
    for (char c : raw) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Upper-casing comes first so that a to f pass the test; the dashes drop out, turning a
        // 36-character UUID into 32 digits.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) out += c;
    }
    return out;
}

std::string smbios_system_uuid(const std::string& root) {
    std::string table;
    if (platform::read_small_file(root + "/sys/firmware/dmi/tables/DMI", table, 1 << 20)) {
        const auto* d = reinterpret_cast<const unsigned char*>(table.data());
        const std::size_t size = table.size();
        std::size_t pos = 0;
        // Each structure: type, length of its formatted part, handle, fields,
        // then its strings, which end at two consecutive zero bytes.
        while (size - pos >= 4) {
            const unsigned type = d[pos];
            const std::size_t len = d[pos + 1];
            // The length includes the 4 header bytes, so a smaller one is malformed; one running
            // past the table would make the reads below leave the buffer.
            if (len < 4 || len > size - pos) break;
            if (type == 1) {
                // The UUID fills bytes 8 to 23, so a shorter structure cannot hold it and the
                // product UUID file is used instead.
                if (len < 24) break;
                static const char* hex = "0123456789ABCDEF";
                std::string out;
                for (std::size_t i = 0; i < 16; ++i) {
                    out += hex[d[pos + 8 + i] >> 4];
                    out += hex[d[pos + 8 + i] & 15];
                }
                return out;
            }
            if (type == 127) break;  // end of table
            std::size_t s = pos + len;
            while (s + 1 < size && !(d[s] == 0 && d[s + 1] == 0)) ++s;
            if (s + 1 >= size) break;
            // Here s + 1 < size, so pos never exceeds size and the unsigned size - pos in the loop
            // condition cannot wrap.
            pos = s + 2;
        }
    }
    return dmi_product_uuid(root);
}

bool get_system_uuid(std::string& uuid, const std::string& root) {
    uuid = smbios_system_uuid(root);
    // The text is handed back even when the result is false. 32 equal digits have an entropy of 0
    // and are refused despite their length.
    return uuid.size() >= 24 && char_entropy(uuid) >= 1.5;
}

std::string get_computer_name() {
    const std::string host = platform::host_name();
    std::string name = platform::canonical_host_name(host);
    if (name.empty()) name = host;
    if (name.empty()) name = platform::env_value("COMPUTERNAME");
    return name;
}

}  // namespace orvid::fs
