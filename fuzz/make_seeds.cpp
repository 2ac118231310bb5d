// fuzz/make_seeds.cpp
// Writes the seeds that the program's own code makes, each in the form its
// fuzz target reads: varints and stream records from the writers, argument
// records, hash inputs per variant, a saved binary log and its record bodies,
// settings files, signed answers (signed with fuzz/answer_key.h), installer
// messages and the update state file. fuzz/make_seeds.sh runs it; it writes
// only the files named here, so reproducers kept beside them stay.
//
// Usage: fuzz_make_seeds CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "answer_key.h"
#include "base/byte_order.h"
#include "base/encoding.h"
#include "base/stream.h"
#include "base/stream_helper.h"
#include "base/var_rec_stream.h"
#include "crypto/hash.h"
#include "crypto/rsa.h"
#include "log/binary_log.h"
#include "log/log_objects.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "update/ini_file.h"
#include "update/installer_client.h"

namespace {

using namespace orvid;
using base::TBytes;

std::string g_corpus;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

void put(const std::string& target, const std::string& name, const void* data, size_t size) {
    const std::string dir = g_corpus + "/" + target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("cannot write " + dir + "/" + name);
}
void put(const std::string& target, const std::string& name, const TBytes& data) {
    put(target, name, data.data(), data.size());
}
void put(const std::string& target, const std::string& name, const std::string& data) {
    put(target, name, data.data(), data.size());
}
// A selector byte (or flag byte) in front of the bytes.
void put(const std::string& target, const std::string& name, uint8_t first, const TBytes& data) {
    TBytes all{first};
    all.insert(all.end(), data.begin(), data.end());
    put(target, name, all);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ------------------------------------------------------------- base

// The values of the varint tables of the unit tests, encoded back to back.
void varint_seeds() {
    const std::pair<uint64_t, uint32_t> unsigned_values[] = {
        {0, 0}, {1, 0}, {126, 0}, {127, 0}, {128, 0}, {300, 0}, {16382, 0}, {16383, 0}, {2097151, 0},
        {268435455, 0}, {(uint64_t{1} << 56) - 2, 0}, {(uint64_t{1} << 56) - 1, 0}, {(uint64_t{1} << 63) - 2, 0},
        {0, 2}, {5, 3}, {126, 9},
    };
    const std::pair<int64_t, uint32_t> signed_values[] = {
        {0, 0}, {-1, 0}, {63, 0}, {64, 0}, {-64, 0}, {-65, 0}, {8191, 0}, {8192, 0}, {-8192, 0}, {-8193, 0},
        {(int64_t{1} << 55) - 1, 0}, {int64_t{1} << 55, 0}, {-(int64_t{1} << 55), 0}, {-(int64_t{1} << 55) - 1, 0},
        {(int64_t{1} << 62) - 1, 0}, {-(int64_t{1} << 62), 0}, {-1, 3}, {-5, 9}, {-100, 8},
    };
    TBytes u, s;
    uint8_t buf[9];
    for (const auto& [v, min] : unsigned_values) u.insert(u.end(), buf, buf + base::vint_encode(v, buf, min));
    for (const auto& [v, min] : signed_values) s.insert(s.end(), buf, buf + base::svint_encode(v, buf, min));
    put("varint_decode", "unsigned_values", u);
    put("varint_decode", "signed_values", s);
}

// Each read of the target once, chosen by its operation byte (op % 10) and
// followed by what the matching writer puts there.
void stream_seeds() {
    base::TMemoryStream s;
    auto op = [&](uint8_t code) { base::write_byte(s, code); };
    op(0);
    base::write_vuint(s, 300);
    op(1);
    base::write_vuint(s, uint64_t{1} << 40);
    op(2);
    base::write_vint(s, -70000);
    op(3);
    base::write_rawstring(s, "raw bytes");
    op(4);
    base::write_utf8string(s, "d\xC3\xA9j\xC3\xA0 \xF0\x9D\x84\x9E");
    op(5);
    base::write_exact(s, "\x12\x34", 2);
    base::write_exact(s, "\x00\x01\x02\x03", 4);
    op(6);
    base::write_exact(s, "\x00\x00\x00\x01\x00\x00\x00\x02", 8);
    op(7);  // a size field; the block it measures is read on
    const int64_t block = base::begin_size32(s);
    op(3);
    base::write_rawstring(s, "sized block");
    base::end_size32(s, block);
    op(8);  // skips 8 bytes forward
    base::write_zeros(s, 8);
    op(9);  // compares 9 % 7 zero bytes
    base::write_zeros(s, 9 % 7);
    op(19);
    base::write_zeros(s, 19 % 7);
    op(13);  // a string with a two-byte length
    base::write_rawstring(s, std::string(200, 'x'));
    op(248);  // skips 8 back (int8_t of 248)
    put("stream_reads", "every_read", s.bytes());
}

void varrec_seeds() {
    using base::TVarRec;
    using base::VarKind;
    const TVarRec values[] = {
        TVarRec(-1),
        TVarRec(INT32_MIN),
        TVarRec(true),
        TVarRec('z'),
        TVarRec(-3.25),
        TVarRec::text(VarKind::ShortString, "short"),
        TVarRec::pointer(0xDEADBEEFCAFEull),
        TVarRec::text(VarKind::PChar, "pchar"),
        TVarRec::object(7),
        TVarRec::class_ref(8),
        TVarRec(u'\u20AC'),
        TVarRec::text(VarKind::PWideChar, "\xF0\x9F\x98\x80"),
        TVarRec::text(VarKind::AnsiString, std::string("a\0b", 3)),
        TVarRec::currency(-123456789),
        TVarRec::text(VarKind::Variant, "text form"),
        TVarRec::interface_ref(14),
        TVarRec::text(VarKind::WideString, "wide"),
        TVarRec::int64(INT64_MIN),
        TVarRec::text(VarKind::UnicodeString, "unicode \xC3\xA9"),
    };
    base::TMemoryStream s;
    for (const auto& v : values) base::varrec_write(s, v);
    put("varrec_read", "every_kind", s.bytes());
}

// ------------------------------------------------------------- crypto

// The target reads [variant][cut seed][message]; one seed per variant with
// the two-block message of the SHA-2 test vectors, and one longer message
// for the compress variants (whole blocks of 128 bytes).
void hash_seeds() {
    const std::string two_blocks =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
        "nopqrstu";
    int index = 0;
    for (const auto& cls : crypto::hash_classes()) {
        for (const auto& row : cls.hash_support()) {
            TBytes seed{static_cast<uint8_t>(index), static_cast<uint8_t>(index * 37 + 11)};
            seed.insert(seed.end(), two_blocks.begin(), two_blocks.end());
            std::string name = row.name;
            for (char& c : name)
                if (c == '.' || c == '-') c = '_';
            put("hash_split", name, seed);
            ++index;
        }
    }
    TBytes blocks{0, 1};
    for (int i = 0; i < 384; ++i) blocks.push_back(static_cast<uint8_t>((i * 131 + 7) & 255));
    put("hash_split", "three_blocks", blocks);
}

// ------------------------------------------------------------- log

void binary_log_seeds() {
    using namespace orvid::log;
    using base::Args;
    auto root = TLogRoot::Create();
    ILogEventPtr e1, e2, inner, deep;
    root->AddLog(e1, LK_INFO, "Conversion started", nullptr, "");
    root->AddLog(e2, LK_WARNING, "%s: %d frame(s) dropped, %.1f%% done",
                 Args{std::string("movie.mkv"), 12, 37.5}, nullptr, "convert");
    e2->set_repeat(3, e2->ticks() + 1000);
    auto child = root->new_group("task");
    child->AddLog(inner, LK_ERROR, "ffmpeg exited with code %d", Args{base::TVarRec::int64(-22)}, nullptr, "");
    inner->AddLogText("Unrecognized option '%s'", Args{std::string("crf")});
    inner->set_file_uri("file:///home/user/Videos/movie.mkv");
    auto sub = child->new_group("probe");
    sub->AddLog(deep, LK_VERBOSE, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", nullptr, "");

    char tmpl[] = "/tmp/orvid-seed-log-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no scratch folder");
    const std::string path = std::string(tmpl) + "/session.binlog";
    if (!log_save_to_file(root, path, true)) fail("cannot save the log");
    const std::string bytes = read_text(path);
    std::filesystem::remove_all(tmpl);
    if (bytes.compare(0, kBinLogMagicSize, kBinLogMagic, kBinLogMagicSize) != 0) fail("no binary log");
    // The target writes the magic itself.
    put("binary_log_load", "session_log", bytes.substr(kBinLogMagicSize));

    // Bare bodies behind the selector byte: its low bits pick the record's
    // class (root, group, event), 0x80 puts a root record before it.
    auto body = [](ILogEvent& e) {
        base::TMemoryStream s;
        binlog_save_event(e, s, false);
        return s.bytes();
    };
    put("binary_log_load", "root_body", 0x00, body(*root));
    put("binary_log_load", "group_body", 0x01, body(*child));
    put("binary_log_load", "event_body", 0x02, body(*inner));
    put("binary_log_load", "event_body_args", 0x82, body(*e2));
}

// ------------------------------------------------------------- settings

void settings_seeds() {
    using namespace orvid::settings;
    char tmpl[] = "/tmp/orvid-seed-settings-XXXXXX";
    if (!mkdtemp(tmpl)) fail("no scratch folder");
    const std::string path = std::string(tmpl) + "/settings.json";
    set_settings_log_hook([](const std::string&) {});
    // Forced: every setting written; otherwise those that differ from their
    // defaults, as the program saves.
    auto save = [&](const TOrvidSettings* changed, bool forced, const std::string& name) {
        auto store = new_app_settings();
        store->build_settings(path, &orvid_settings_builder);
        if (!store->wait_built(60000)) fail("settings not built");
        if (changed) store->commit_record(base::type_info_of<TOrvidSettings>(), changed);
        if (!store->save_settings_file(forced)) fail("settings not saved");
        put("settings_file", name, read_text(path));
        std::filesystem::remove(path);
    };
    save(nullptr, true, "every_setting.json");
    TOrvidSettings s = default_orvid_settings();
    s.lang_langid = "fr";
    s.lang_translator_id = "\xC3\xA9\xF0\x9D\x84\x9E";
    s.gui_scale = 1.5f;
    s.gui_theme = "dark";
    s.update_rule = TAutoUpdateRules::UpdateRule_Never;
    s.search_beta = true;
    s.output_mode = econvert_output::input_folder;
    s.output_overwrite = eoverwrite_mode::rename;
    s.output_keep_original_date = true;
    s.working_folder = "%TEMP%/orvid";
    s.target_folder = "/tmp/out dir";
    s.convert_max = 3;
    s.probe_max = 2;
    s.convert_pressure_max = 42.5;
    s.convert_profile = econvert_profiles::hype_av1;
    s.convert_busy_policy = ebusy_policy::try_next;
    s.encoders_h264 = {{"libx264", 2, true}, {"h264_nvenc", 0, false}};
    s.encoders_opus = {{"libopus", 1, false}};
    s.OpenAVFile_filterIndex = 3;
    save(&s, false, "changed.json");
    std::filesystem::remove_all(tmpl);
}

// ------------------------------------------------------------- answers

// The content of a signed answer as the server makes it: "\n" + lines, then
// "signki" and the base64 signature of every byte before it.
std::string signed_content(const std::vector<std::string>& lines, const std::string& hash) {
    std::string signed_text = "\n";
    for (const auto& l : lines) signed_text += l + "\n";
    crypto::TRSAKey key;
    if (!key.Load(fuzzing::kAnswerKeyPem) || !key.have_private_key()) fail("the answer key does not load");
    const TBytes sig = key.sign(signed_text, hash);
    if (sig.empty()) fail("cannot sign");
    return signed_text + "signki=" + fuzzing::kAnswerKeyId + "\nsignd=" + base::base64_encode(sig) + "\n";
}

std::string envelope(const std::string& content) {
    return "leading text\r\n-----BEGIN YUQ RESPONSE-----" + content + "------END YUQ RESPONSE------\r\ntrailing text\r\n";
}

TBytes bytes_of(const std::string& s) { return TBytes(s.begin(), s.end()); }

// signed_answer reads [flag][cache file]: bit 0 of the flag accepts unsigned
// answers. The cache file holds the answer's content without the markers.
void signed_answer_seeds() {
    // Signed long before any run and valid until 2100: accepted, fresh.
    const std::string fresh = signed_content(
        {"p_query==?URL?=one+two%2f%c3%a9", "cookie==?URL?=PHPSESSID%3dsess1", "note==?B64?=w6l0w6k=",
         "local=allow", "local_validity=4102444800", "local_fresh=4102444800", "signts=1700000000"},
        "sha256");
    put("signed_answer", "fresh", 0, bytes_of(fresh));
    // Accepted but stale (no local_fresh): the server should be asked again.
    put("signed_answer", "rotten", 0,
        bytes_of(signed_content({"status=no_update", "local=allow", "local_duration=4000000000", "signts=1700000000"},
                                "sha1")));
    // Bound to a program file and a machine: refused and deleted here.
    put("signed_answer", "bound", 0,
        bytes_of(signed_content({"local=allow", "local_hash=0123456789ABCDEF0123456789ABCDEF01234567",
                                 "local_version=1.2.3.4", "local_target=00FF00FF00FF00FF", "signts=1700000000"},
                                "sha1")));
    // Expired: refused and deleted.
    put("signed_answer", "expired", 0,
        bytes_of(signed_content({"local=allow", "local_validity=1700000100", "signts=1700000000"}, "sha512")));
    // Whole server text: envelope, and lines after the signature, which it
    // does not cover (dropped).
    put("signed_answer", "envelope_trailer", 0, bytes_of(envelope(fresh + "p_query=evil\nlocal_validity=1\n")));
    // Unsigned, accepted only with the flag.
    put("signed_answer", "unsigned_optional", 1, bytes_of(std::string("\nstatus=no_update\nlocal=allow\nmessage==?URL?=ok\n")));

    // net_answers reads the bytes as the server sent them.
    put("net_answers", "signed_answer", envelope(fresh));
}

// ------------------------------------------------------------- update

void update_seeds() {
    // An update answer as the update server sends it (key=value lines, signed).
    const std::string answer = signed_content(
        {"status=have_update", "update_flavor=engine+version", "download_link=https://updates.example.com/top",
         "product_name=Orvid", "product_version=2.0", "rr_version=3", "file_size=500", "target_size=~700",
         "release_note==?URL?=+%3cb%3eNew%3c%2fb%3e+", "dl_count=2", "id_0=eng", "file_size_0=~1048576",
         "reqd_size_0=10", "download_link_0=https://updates.example.com/engine.tar.xz",
         "target_path_0=%programdata%/Yuq/orvid/1/engine.tar.xz", "ok_action_0=untar", "file_hash_0=ABCDEF",
         "rr_version_1=7", "file_size_1=2048", "reqd_size_1=x", "ok_action_1=  Install_full $(target_path)",
         "target_path_1=%programdata%/Yuq/orvid/1/setup.run", "signts=1700000000"},
        "sha1");
    put("update_answer", "have_update", envelope(answer));
    put("net_answers", "update_answer", envelope(answer));
    // A target path with a zero byte (a server's "%00" decodes to one), which
    // the write probe of the target once raised on.
    using namespace std::string_literals;
    put("update_answer", "target_path_zero_byte",
        "status=have_update\ndl_count=1\ndownload_link_0=https://updates.example.com/e\n"
        "target_path_0=%programdata%/Yuq/orvid/1/engine\0.tar.xz\nfile_size_0=10\n"s);

    // Installer requests and a reply, as the record store writes them.
    update::TInstallerMessage m;
    m.clear();
    m.command = update::opcode_install;
    m.params = {{"nb_res", "2"}};
    update::TInstallItem a;
    a.rr_version = 3;
    a.id = "eng";
    a.file_name = "engine.tar.xz";
    a.file_hash = "ABCDEF";
    a.download_link = "https://updates.example.com/engine.tar.xz";
    a.file_size = 1048576;
    a.target_path = "/tmp/engine.tar.xz";
    a.ok_action = "untar";
    a.approx_size = true;
    a.release_date = 46000.5;
    update::TInstallItem b = a;
    b.id = "setup";
    b.ok_action = "Install_full $(target_path)";
    b.release_note = "<b>New</b>";
    m.blob = update::serialize_install_items({a, b});
    put("update_answer", "installer_install", update::serialize_installer_message(m));
    m.clear();
    m.command = update::opcode_download;
    m.params = {{"source_url", "https://updates.example.com/x"}, {"target_path", "/tmp/x"}, {"can_resume", "1"}};
    m.blob = update::serialize_string_pairs({{"Range", "bytes=100-"}});
    put("update_answer", "installer_download", update::serialize_installer_message(m));
    m.clear();
    m.command = update::opcode_getvar;
    m.response = update::opres_success;
    m.infos = "value \xC3\xA9";
    put("update_answer", "installer_reply", update::serialize_installer_message(m));

    // The update state file, with the keys the update service writes.
    update::TIniFile ini("/nonexistent/last_update.ini");
    ini.write_datetime("update", "timestamp", 46000.25);
    ini.write_integer("update", "status", 3);
    ini.write_string("update", "flavors", "engine version");
    ini.write_string("update", "exe_v", "1.0.0");
    ini.write_string("update", "exe_h", "0123456789ABCDEF0123456789ABCDEF01234567");
    ini.write_string("Engine", "ffpack_key", "ffmpeg-5.1");
    put("update_answer", "state.ini", ini.to_text());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_corpus = argv[1];
    varint_seeds();
    stream_seeds();
    varrec_seeds();
    hash_seeds();
    binary_log_seeds();
    settings_seeds();
    signed_answer_seeds();
    update_seeds();
    return 0;
}
