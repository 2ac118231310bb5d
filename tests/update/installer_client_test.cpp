// The installer client against a stand-in installer: the request of every
// operation, the reply checks, and starting and stopping the installer
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "crypto/rtti_storage.h"
#include "fake_installer.h"
#include "support/temp_dir.h"
#include "update/installer_client.h"

using namespace orvid::update;
using orvid::test::FakeInstaller;
using orvid::test::FakeInstallerConfig;

namespace {

// Joins a real client to an in-process fake installer over the client's own pipe name. The member
// order matters: client is built first, so the constructor body can ask it for the name the fake
// has to serve. A failed start is only recorded, so a test has to check started before it calls an
// operation.
struct Served {
    explicit Served(FakeInstallerConfig cfg = {}) : client(std::make_shared<TInstallerClient>("/nonexistent")), fake(cfg) {
        started = fake.start(client->pipe_name());
    }
    ~Served() {
        // The client goes first, while the fake still serves the other end of the pipe. A test
        // that kept its own copy of the shared pointer would outlive this reset and break that
        // order.
        client.reset();
        fake.stop();
    }
    std::shared_ptr<TInstallerClient> client;
    FakeInstaller fake;
    bool started = false;
};

std::string self_exe() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure (-1) gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// An installer program in a folder of its own that runs this test program
// in the given fake mode.
void make_installer(const orvid::test::TempDir& dir, const std::string& mode) {
    const std::string path = dir.file("yuq_install_engine");
    // The script uses exec, so the fake takes over the shell's process instead of running as its
    // child. "$@" hands on the arguments of the start: the test main reads the first as the pipe
    // name to serve, and without one it ends with code 3.
    orvid::test::write_file(path, "#!/bin/sh\nORVID_FAKE_INSTALLER=" + mode + " exec \"" + self_exe() + "\" \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

TEST(InstallerMessage, RoundTripAndHeaderCheck) {
    TInstallerMessage m;
    m.clear();
    m.command = opcode_download;
    m.response = opres_invalid_parameter;
    // The sample holds what a careless encoding would lose: characters of two and four UTF-8
    // bytes, a pair with an empty value, and blob bytes 0 and 255.
    m.infos = "id é 𝄞";
    m.params = {{"a", "1"}, {"b", ""}};
    m.blob = {0, 1, 2, 255};
    TInstallerMessage back;
    ASSERT_TRUE(parse_installer_message(serialize_installer_message(m), back));
    EXPECT_EQ(back.command, m.command);
    EXPECT_EQ(back.response, m.response);
    EXPECT_EQ(back.infos, m.infos);
    EXPECT_EQ(back.params, m.params);
    EXPECT_EQ(back.blob, m.blob);

    // This change is made before serializing and the one further down after it: the first tests
    // the header check, the second the digest over finished bytes.
    std::memcpy(m.HDR.data(), "YUQINSTX", 8);
    EXPECT_FALSE(parse_installer_message(serialize_installer_message(m), back)) << "foreign header";
    auto bytes = serialize_installer_message(back);
    // XOR with a nonzero value changes the byte whatever it held: 0x00 becomes 0x55 and 0x55
    // becomes 0x00.
    bytes.back() ^= 0x55;
    EXPECT_FALSE(parse_installer_message(bytes, back)) << "a damaged message fails its digest";
    EXPECT_FALSE(parse_installer_message({}, back));
    EXPECT_EQ(operation_result_name(opres_invalid_data), "opres_invalid_data");
}

// Every call below leaves its request in the fake, and the want list is compared with those
// requests by position. A new call needs its entry at the same place in that list, and one put
// before the installs also shifts the indexes 4, 5 and 6 used for the blobs.
TEST(InstallerClient, EachOperationSendsItsRequest) {
    Served s;
    ASSERT_TRUE(s.started);
    auto& c = *s.client;
    std::string id;
    TInstallItem item;
    item.id = "comp";
    item.target_path = "/opt/x";
    item.file_size = 123;
    EXPECT_EQ(c.copy_file(id, "/s", "/d", true), opres_pending);
    EXPECT_EQ(id, "op-2") << "the operation id is the reply's infos";
    EXPECT_EQ(c.move_file(id, "/s", "/d"), opres_pending);
    EXPECT_EQ(c.delete_file(id, "/s"), opres_pending);
    EXPECT_EQ(c.execute(id, "cmd a", "app", "/cwd"), opres_pending);
    EXPECT_EQ(c.download(id, "https://h/f", "/t", false, {}), opres_pending);
    EXPECT_EQ(c.download(id, "https://h/f", "/t", true, {{"Cookie", "PHPSESSID=1"}}), opres_pending);
    EXPECT_EQ(c.install(id, {item, item}), opres_pending);
    EXPECT_TRUE(c.launch_update("/i", "/e", "", 10000));
    EXPECT_TRUE(c.launch_update("/i", "/e", "/SILENT", 5));
    EXPECT_EQ(c.install_certificate(id, "/c.pem", "CN", "ROOT"), opres_pending);
    EXPECT_EQ(c.remove_certificate(id, "/c.pem", "ROOT"), opres_pending);
    EXPECT_TRUE(c.set_var("k", "v"));
    std::string value;
    EXPECT_TRUE(c.get_var("k", value));
    EXPECT_EQ(value, "value of k");
    EXPECT_EQ(c.install(id, {}), opres_invalid_data) << "empty list";

    struct Want {
        EOperation_code command;
        TStringPairs params;
        std::string infos;
    };
    // Thirteen entries stand for fourteen calls, as the empty install is refused before sending.
    // Flags travel as text: true is "-1" for shell_copy and can_resume, but "1" in the move
    // request. An empty installer_params is left out altogether, and get_var puts the name in
    // infos, with no pairs.
    const std::vector<Want> want = {
        {opcode_copy, {{"source_path", "/s"}, {"target_path", "/d"}, {"shell_copy", "-1"}}, ""},
        {opcode_move,
         {{"source_path", "/s"}, {"target_path", "/d"}, {"replace_existing", "1"}, {"copy_allowed", "1"},
          {"delay_until_reboot", "0"}, {"write_through", "1"}},
         ""},
        {opcode_delete, {{"source_path", "/s"}}, ""},
        {opcode_execute, {{"command_line", "cmd a"}, {"application_name", "app"}, {"current_directory", "/cwd"}}, ""},
        {opcode_download, {{"source_url", "https://h/f"}, {"target_path", "/t"}, {"can_resume", "0"}}, ""},
        {opcode_download, {{"source_url", "https://h/f"}, {"target_path", "/t"}, {"can_resume", "-1"}}, ""},
        {opcode_install, {{"nb_res", "2"}}, ""},
        {opcode_update, {{"installer_path", "/i"}, {"exe_path", "/e"}, {"kill_timeout", "10000"}}, ""},
        {opcode_update,
         {{"installer_path", "/i"}, {"exe_path", "/e"}, {"kill_timeout", "5"}, {"installer_params", "/SILENT"}},
         ""},
        {opcode_cert_install, {{"cert_path", "/c.pem"}, {"cert_store", "ROOT"}, {"cert_cname", "CN"}}, ""},
        {opcode_cert_remove, {{"cert_path", "/c.pem"}, {"cert_store", "ROOT"}}, ""},
        {opcode_setvar, {{"k", "v"}}, ""},
        {opcode_getvar, {}, "k"},
    };
    auto got = s.fake.requests();
    // An ASSERT, since the loop and the blob checks index into got and would read past its end if
    // requests were missing.
    ASSERT_EQ(got.size(), want.size()) << "the empty install list sends nothing";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].command, want[i].command);
        EXPECT_EQ(got[i].params, want[i].params);
        EXPECT_EQ(got[i].infos, want[i].infos);
        EXPECT_EQ(got[i].response, opres_pending) << "requests carry no response";
    }
    EXPECT_TRUE(got[4].blob.empty()) << "no extra headers: no blob";
    TStringPairs headers;
    // Extra headers and install items travel in the blob as records, so they are read back with
    // kInstallerRecordFlags. Request 5 is the download with a cookie, request 6 the install of two
    // items.
    orvid::base::TMemoryStream hs(got[5].blob);
    orvid::crypto::load_record(headers, hs, kInstallerRecordFlags);
    EXPECT_EQ(headers, (TStringPairs{{"Cookie", "PHPSESSID=1"}}));
    std::vector<TInstallItem> items;
    orvid::base::TMemoryStream is(got[6].blob);
    orvid::crypto::load_record(items, is, kInstallerRecordFlags);
    EXPECT_EQ(items, (std::vector<TInstallItem>{item, item}));
}

TEST(InstallerClient, RepliesThatAreNotTaken) {
    {
        FakeInstallerConfig cfg;
        cfg.foreign_header = true;
        Served s(cfg);
        ASSERT_TRUE(s.started);
        // The id starts with a known text to show that a refused reply leaves the caller's
        // variable alone.
        std::string id = "unchanged";
        EXPECT_EQ(s.client->delete_file(id, "/x"), opres_disconnected);
        EXPECT_EQ(id, "unchanged");
        EXPECT_FALSE(s.client->launch_update("/i", "/e", "", 1));
    }
    struct Case {
        uint32_t major, minor;
        int blob;
        bool get, check;
        const char* why;
    };
    // The 0.1 row separates the two calls: get_version succeeds and gives 0 and 1, while
    // check_version refuses them. With a 7-byte blob both fail.
    const Case cases[] = {
        {0, 2, 8, true, true, "0.2 is enough"},
        {1, 0, 8, true, true, "a major above 0"},
        {0, 1, 8, true, false, "0.1 is too old"},
        {0, 2, 7, false, false, "a blob of 7 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeInstallerConfig cfg;
        cfg.major = c.major;
        cfg.minor = c.minor;
        cfg.version_blob_size = c.blob;
        Served s(cfg);
        ASSERT_TRUE(s.started);
        // No row uses 99, so a match proves that get_version wrote both numbers.
        uint32_t ma = 99, mi = 99;
        EXPECT_EQ(s.client->get_version(ma, mi), c.get);
        if (c.get) {
            EXPECT_EQ(std::make_pair(ma, mi), std::make_pair(c.major, c.minor));
        }
        EXPECT_EQ(s.client->check_version(), c.check);
    }
}

TEST(InstallerClient, RemoteOperationMirror) {
    FakeInstallerConfig cfg;
    // One poll is answered as still running: the first get_remote_op below shows an operation at
    // half its progress, 500 of 1000, and the second shows it completed.
    cfg.polls_until_done = 1;
    cfg.op_error = 0;
    cfg.op_report = "all copied";
    Served s(cfg);
    ASSERT_TRUE(s.started);
    std::shared_ptr<orvid::fs::IRemoteOperationObserver> op;
    EXPECT_FALSE(s.client->get_remote_op("", op)) << "empty id: no exchange";
    EXPECT_TRUE(s.fake.requests().empty());
    ASSERT_TRUE(s.client->get_remote_op("op-7", op));
    ASSERT_TRUE(op);
    EXPECT_FALSE(op->completed());
    EXPECT_EQ(op->get_progress_normalized(int64_t(1000)), 500);
    ASSERT_TRUE(s.client->get_remote_op("op-7", op));
    EXPECT_TRUE(op->completed());
    EXPECT_EQ(op->error(), 0u);
    EXPECT_NE(op->report().find("all copied"), std::string::npos);
    EXPECT_EQ(s.fake.requests().back().infos, "op-7");
    EXPECT_TRUE(s.client->remote_action("cancel"));
    EXPECT_EQ(s.fake.requests().back().params, (TStringPairs{{"action", "cancel"}}));
}

TEST(InstallerClient, StartsAndStopsTheInstallerProgram) {
    {
        orvid::test::TempDir empty;
        TInstallerClient c(empty.str());
        // The request to enable does not hold without an installer program in the folder, so
        // enabled() still reads false.
        c.set_enabled(true);
        EXPECT_FALSE(c.enabled()) << "no installer beside the program";
        EXPECT_FALSE(c.start_server());
    }
    {
        orvid::test::TempDir dir;
        make_installer(dir, "exit");
        TInstallerClient c(dir.str());
        EXPECT_FALSE(c.start_server()) << "an installer that never serves is waited for until it ends";
    }
    orvid::test::TempDir dir;
    make_installer(dir, "serve");
    auto c = std::make_shared<TInstallerClient>(dir.str());
    ASSERT_TRUE(c->start_server());
    ASSERT_TRUE(c->connect());
    EXPECT_TRUE(c->enabled());
    EXPECT_TRUE(c->check_version());
    // The fake's main loop ends once it has been asked to shut down. Afterwards the client no
    // longer counts as enabled, though the program file is still in its folder.
    EXPECT_TRUE(c->shutdown_server()) << "the installer accepts to end";
    EXPECT_FALSE(c->enabled());
}
