// Machine information: load samples and memory from fixture /proc files and
// from the real system, the machine hash against a Python reference, and the
// SMBIOS system UUID from hand-built firmware tables.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "fs/system_info.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;
using orvid::test::write_file;

namespace {

// Builds one file of a fake root directory, creating its parent folders first. The relative path
// must not start with a slash, because joining an absolute path would discard the root.
void put(const TempDir& root, const std::string& rel, const std::string& text) {
    std::filesystem::path p = root.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file(p.string(), text);
}

// The hash computed by Python over the UTF-16 units, as decimal text.
std::vector<std::uint64_t> python_hashes(const std::vector<std::string>& texts) {
    // The script rotates a 64-bit value left by 5 and XORs in the next unit, skipping the final
    // one. Python integers have no fixed width, so the mask cuts the result to 64 bits. For "abc"
    // the units used are 97 and 98: 97 * 32 = 3104, and 3104 XOR 98 = 3138.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import sys\n"
                                     "for s in sys.argv[1:]:\n"
                                     "    b = s.encode('utf-16-le')\n"
                                     "    u = [int.from_bytes(b[i:i+2], 'little') for i in range(0, len(b), 2)]\n"
                                     "    h = 0\n"
                                     "    for c in u[:-1]:\n"
                                     "        h = (((h << 5) | (h >> 59)) & 0xFFFFFFFFFFFFFFFF) ^ c\n"
                                     "    print(h)\n"};
    // The texts travel as separate arguments, so the printed lines keep their order and an empty
    // text still yields a line, 0.
    argv.insert(argv.end(), texts.begin(), texts.end());
    std::string out;
    EXPECT_EQ(orvid::test::run_capture(argv, &out), 0);
    std::vector<std::uint64_t> values;
    std::istringstream in(out);
    std::uint64_t v;
    while (in >> v) values.push_back(v);
    return values;
}

// The order follows the cpu line of /proc/stat, with the remaining four counters zero. The cpu0
// and intr lines hold other numbers, so a parser that reads past the total line gives wrong
// results.
std::string stat_line(std::uint64_t user, std::uint64_t nice, std::uint64_t system, std::uint64_t idle,
                      std::uint64_t iowait, std::uint64_t irq) {
    std::ostringstream s;
    s << "cpu  " << user << ' ' << nice << ' ' << system << ' ' << idle << ' ' << iowait << ' ' << irq
      << " 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345\n";
    return s.str();
}

}  // namespace

TEST(CpuLoad, FromSamples) {
    TempDir root;
    put(root, "proc/stat", stat_line(300, 100, 100, 400, 100, 0));
    // Starts at zero, which makes the first call measure from boot.
    TSystemTimes prev;
    // Since boot: busy 500 of 1000.
    EXPECT_FLOAT_EQ(cpu_load(prev, root.str()), 0.5f);
    // Idle is 400 idle + 100 iowait = 500, and kernel is 100 system + 500 idle = 600. Total time
    // is therefore user plus kernel, with idle already inside it.
    EXPECT_EQ(prev.idle, 500u);
    EXPECT_EQ(prev.kernel, 600u) << "kernel time includes idle time";
    // Two samples with no time between: no total, 0.
    EXPECT_EQ(cpu_load(prev, root.str()), 0.0f);

    struct Case { std::string next; float load; const char* why; };
    const Case cases[] = {
        {stat_line(390, 100, 100, 410, 100, 0), 0.9f, "90 busy of 100"},
        {stat_line(390, 100, 100, 510, 100, 0), 0.0f, "all idle"},
        {stat_line(400, 110, 110, 540, 110, 10), 0.5f, "nice, system and irq are busy; iowait is idle"},
    };
    // A successful call moves prev forward, so the rows build on one another and their order
    // matters. In the last row the differences are 10 for user, nice, system, iowait and irq and
    // 30 for idle: 40 busy of 80 gives 0.5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put(root, "proc/stat", c.next);
        EXPECT_NEAR(cpu_load(prev, root.str()), c.load, 1e-6);
    }

    // An unreadable sample gives 0 and leaves the previous one.
    TSystemTimes before = prev;
    EXPECT_EQ(cpu_load(prev, root.file("missing")), 0.0f);
    EXPECT_EQ(prev.user, before.user);
    // Here the file exists but has no cpu line; it must be treated like the absent file above.
    put(root, "bad/proc/stat", "garbage\n");
    EXPECT_EQ(cpu_load(prev, root.file("bad")), 0.0f);
    EXPECT_EQ(prev.idle, before.idle);
}

TEST(CpuLoad, BusyChildShows) {
    orvid::test::ChildProcess busy = orvid::test::start_child({"/usr/bin/python3", "-c", "while True: pass"});
    TSystemTimes prev;
    // Takes the baseline; the return value covers the time since boot and is of no use here.
    cpu_load(prev);
    float load = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The kernel counts in coarse ticks, so one 50 ms interval may show nothing; polling up to a
    // deadline avoids relying on a single sample.
    while (load <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        load = cpu_load(prev);
    }
    busy.end(std::chrono::milliseconds(0));
    EXPECT_GT(load, 0.0f);
    EXPECT_LE(load, 1.0f);
}

TEST(MemoryStatus, RealAndFixtures) {
    TMemoryStatusEx real;
    get_memory_status(real);
    // The length tells which source answered: 64 for /proc/meminfo, 32 for the fallback tested at
    // the end.
    EXPECT_EQ(real.length, 64u);
    EXPECT_LE(real.memory_load, 100u);
    EXPECT_GT(real.total_phys, 0u);
    EXPECT_LE(real.avail_phys, real.total_phys);
    EXPECT_GE(real.total_page_file, real.total_phys);
    EXPECT_LT(real.avail_virtual, real.total_virtual) << "this process uses some address space";

    TempDir root;
    put(root, "a/proc/meminfo",
        "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
        "SwapTotal:        500 kB\nSwapFree:         400 kB\n");
    put(root, "b/proc/meminfo",
        "MemTotal:        2000 kB\nMemFree:          100 kB\nBuffers:          100 kB\nCached:           300 kB\n");
    struct Case { const char* root; std::uint32_t load; std::uint64_t avail; std::uint64_t page_total;
                  std::uint64_t page_avail; const char* why; };
    // In a, 250 of 1000 kB are available, so the load is 75; the page file figures add swap: 1000
    // + 500 and 250 + 400. In b there is no MemAvailable, so 100 + 100 + 300 = 500 of 2000 kB
    // counts as available, again 75, and without swap the page file figures equal the physical
    // ones.
    const Case cases[] = {
        {"a", 75, 250 * 1024, 1500 * 1024, 650 * 1024, "available memory and swap"},
        {"b", 75, 500 * 1024, 2000 * 1024, 500 * 1024, "older kernels: free, buffers and cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStatusEx s;
        get_memory_status(s, root.file(c.root));
        EXPECT_EQ(s.length, 64u);
        EXPECT_EQ(s.memory_load, c.load);
        EXPECT_EQ(s.avail_phys, c.avail);
        EXPECT_EQ(s.total_page_file, c.page_total);
        EXPECT_EQ(s.avail_page_file, c.page_avail);
        EXPECT_EQ(s.avail_extended_virtual, 0u);
    }
    TMemoryStatusEx fallback;
    // The fixture holds nothing, so these figures come from the running machine and can be checked
    // for plausible ranges only.
    get_memory_status(fallback, root.file("none"));
    EXPECT_EQ(fallback.length, 32u) << "without meminfo the older source answers";
    EXPECT_LE(fallback.memory_load, 100u);
    EXPECT_GT(fallback.total_phys, 0u);
}

TEST(MachineHash, StringHashAgainstPython) {
    const std::vector<std::string> texts = {"ab", "ac", "ba", "ca", "", "a", "{3d1219c7-c4c5-404a-aa1f-6d2a48adfda4}",
                                            "Gr\u00fc\u00dfe", "x\U0001F3ACy", "\U0001F3AC", "a much longer text, "
                                            "long enough that the rotation wraps several times around"};
    const auto expected = python_hashes(texts);
    // Must stop the test here, because the loop indexes both vectors with the same i.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(machine_string_hash(texts[i]), expected[i]);
    }
    // Both hash the single unit a, 97; the next check moves the difference into the first unit, 98
    // against 99, where it counts.
    EXPECT_EQ(machine_string_hash("ab"), machine_string_hash("ac")) << "the last unit is left out";
    EXPECT_NE(machine_string_hash("ba"), machine_string_hash("ca"));
    EXPECT_EQ(machine_string_hash("a"), 0u);
    // U+1F3AC is the pair D83C DFAC; dropping the second unit leaves 0xD83C = 55356.
    EXPECT_NE(machine_string_hash("\U0001F3AC"), 0u) << "an astral character is two units";
}

TEST(MachineHash, SourcesInOrder) {
    TempDir root;
    const std::string id = "0123456789abcdef0123456789abcdef";
    put(root, "all/etc/machine-id", id + "\n");
    put(root, "all/sys/class/dmi/id/board_serial", "BOARD-42\n");
    // A machine-id of just a line end must count as absent, so this root falls through to the
    // board serial.
    put(root, "board/etc/machine-id", "\n");
    put(root, "board/sys/class/dmi/id/board_serial", "BOARD-42\n");
    // The mac root receives network addresses alone. There eth0 must win although wlan0 is written
    // earlier and dummy9 sorts before it; the all-zero addresses are passed over.
    for (const char* r : {"all", "board", "mac"}) {
        put(root, std::string(r) + "/sys/class/net/lo/address", "00:00:00:00:00:00\n");
        put(root, std::string(r) + "/sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n");
        put(root, std::string(r) + "/sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
        put(root, std::string(r) + "/sys/class/net/dummy9/address", "00:00:00:00:00:00\n");
    }
    // These are the exact texts hashed: the id gains braces, the serial loses its line end, and
    // the address loses its colons and turns to capitals.
    const auto expected = python_hashes({"{" + id + "}", "BOARD-42", "525400ABCDEF"});
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(get_machine_hash(root.file("all")), expected[0]) << "machine-id first";
    EXPECT_EQ(get_machine_hash(root.file("board")), expected[1]) << "then the board serial";
    EXPECT_EQ(get_machine_hash(root.file("mac")), expected[2]) << "then the first real network address";
    EXPECT_EQ(first_mac_address(root.file("mac")), "52:54:00:AB:CD:EF");
    // With no source at all the result is 0, so callers can read 0 as no identity.
    EXPECT_EQ(get_machine_hash(root.file("nothing")), 0u);
    EXPECT_NE(get_machine_hash(), 0u) << "this machine has an identity";
}

TEST(SystemUuid, FirmwareTableAndFallback) {
    TempDir root;
    // Lays out one SMBIOS structure: type, length, a two-byte handle, the formatted area, then
    // zero-ended strings closed by one more zero. Without strings there are two zeros.
    auto structure = [](unsigned char type, std::string formatted, std::string strings) {
        std::string s;
        s += static_cast<char>(type);
        // The length covers the 4 header bytes but not the strings: the system structure below has
        // 4 + 16 + 3 + 4 = 27, enough for a UUID ending at 24, while the short one has 6.
        s += static_cast<char>(formatted.size() + 4);
        // The explicit size keeps the zero byte, which would otherwise end the literal.
        s += std::string("\x01\x00", 2);
        s += formatted;
        s += strings.empty() ? std::string(2, '\0') : strings + std::string(1, '\0') + std::string(1, '\0');
        return s;
    };
    std::string uuid_bytes;
    // Gives 0F, 1E, 2D up to F0. No two bytes are alike, so a swapped order would show in the text
    // expected below, which lists them as stored.
    for (int i = 0; i < 16; ++i) uuid_bytes += static_cast<char>(0x10 * (i % 16) + (15 - i));
    // Type 0 (firmware) with two strings, type 1 (system) whose UUID sits at
    // offset 8, then the end marker.
    const std::string bios = structure(0, std::string(14, '\x01'), std::string("Vendor\0v1.0", 11));
    const std::string system =
        structure(1, std::string("\x01\x02\x03\x04", 4) + uuid_bytes + std::string(3, '\0'), "Maker");
    put(root, "good/sys/firmware/dmi/tables/DMI", bios + system + structure(127, "", ""));
    // A system structure too short to hold a UUID: the product UUID answers.
    put(root, "short/sys/firmware/dmi/tables/DMI", bios + structure(1, "\x01\x02", ""));
    put(root, "short/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4d32\n");
    put(root, "ones/sys/class/dmi/id/product_uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff\n");
    // Strings that never end: the walk stops at the end of the data.
    put(root, "cut/sys/firmware/dmi/tables/DMI", std::string("\x00\x05\x01\x00\x01Vendor", 11));

    std::string uuid;
    EXPECT_TRUE(get_system_uuid(uuid, root.file("good")));
    EXPECT_EQ(uuid, "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    EXPECT_TRUE(get_system_uuid(uuid, root.file("short")));
    EXPECT_EQ(uuid, "4C4C4544004235108052B4C04F4E4D32");
    EXPECT_FALSE(get_system_uuid(uuid, root.file("ones"))) << "one repeated character is no identity";
    // The lower-level reader still returns the repeated value; the rejection happens in
    // get_system_uuid.
    EXPECT_EQ(smbios_system_uuid(root.file("ones")), std::string(32, 'F'));
    // The structure claims 5 bytes, so its strings start at Vendor and run to the end of the data
    // without a zero.
    EXPECT_FALSE(get_system_uuid(uuid, root.file("cut")));
    // A failed lookup leaves an empty string, not the value of an earlier success.
    EXPECT_EQ(uuid, "");
    EXPECT_FALSE(get_system_uuid(uuid, root.file("nothing")));
}

TEST(ComputerName, NamesThisHost) {
    // Zero-filled and read with one byte held back, so the text stays terminated even if the name
    // is cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string name = get_computer_name();
    ASSERT_FALSE(name.empty());
    // The canonical name begins with the host's own name (or is it).
    EXPECT_EQ(name.substr(0, std::string(host).find('.')), std::string(host).substr(0, std::string(host).find('.')))
        << name << " vs " << host;
}
