/*
 * Checks what the node layer reports about files, folders and links, and how it changes their
 * attributes. Expected values are literals or come from stat on the same node. The fixture builds
 * a new tree for each of its tests, so one test may change modes or add entries without touching
 * another. The last test starts this same executable again in its probe mode under another user
 * id, because root passes the permission checks that it wants to see fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs/node_info.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
namespace fsys = std::filesystem;

namespace {

// A small tree: a file, an executable, a folder, a hidden file and links to
// each kind, one of them dangling.
class NodeTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The lengths matter: RecordFields expects 5 bytes here and 10 in run.sh, its newline
        // included.
        orvid::test::write_file(dir.file("file.txt"), "hello");
        orvid::test::write_file(dir.file("run.sh"), "#!/bin/sh\n");
        // Set outright, because the mode of a new file depends on the umask and later tests
        // compare the exact bits.
        chmod(dir.file("file.txt").c_str(), 0644);
        chmod(dir.file("run.sh").c_str(), 0755);
        fsys::create_directory(dir.path() / "folder");
        orvid::test::write_file(dir.file(".hidden"), "");
        // The link texts are relative, so they are read against the folder that holds the link,
        // wherever the temporary folder lies.
        fsys::create_symlink("file.txt", dir.path() / "to_file");
        fsys::create_directory_symlink("folder", dir.path() / "to_folder");
        fsys::create_symlink("nowhere", dir.path() / "dangling");
    }
    orvid::test::TempDir dir;
};

// The last argument is true where SetAttributes compares permission bits. The tables here compare
// only kinds and flags.
std::string text(const std::string& path, bool follow) {
    return attributes_to_text(get_file_attributes(path, follow, false));
}

}  // namespace

TEST_F(NodeTree, Attributes) {
    struct Case {
        const char* name;
        bool follow;
        const char* want;
        const char* why;
    };
    // The empty set says the node is known not to exist, while "invalid" says nothing could be
    // learned of it. For file.txt/below the system reports "not a directory" instead of "no such
    // file", yet that proves absence just as well.
    const Case cases[] = {
        {"missing", true, "", "a missing node is the empty set, not invalid"},
        {"missing/below", true, "", "a missing parent too"},
        {"file.txt/below", true, "", "a file as a parent"},
        {"file.txt", true, "file,normal", "a plain regular file carries faNormal"},
        {"folder", true, "directory,pure", "a folder"},
        {".hidden", true, "file,normal,hidden", "a leading dot hides"},
        {"to_file", true, "file,normal", "a followed link is its target"},
        {"to_file", false, "file,symlink", "a link to a file, not followed"},
        {"to_folder", true, "directory,pure", "a followed link to a folder"},
        {"to_folder", false, "directory,symlink", "a link to a folder is never a file"},
        {"dangling", true, "invalid", "a link that leads nowhere cannot be followed"},
        {"dangling", false, "file,symlink", "the dangling link itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        EXPECT_EQ(text(dir.file(c.name), c.follow), c.want);
    }
    EXPECT_EQ(attributes_to_text(get_file_attributes("")), "");
    // The empty set must not pass for a regular file, so a caller can test the result without
    // checking for absence first.
    EXPECT_FALSE(is_regular_file(get_file_attributes(dir.file("missing"))));
}

TEST_F(NodeTree, QuickTests) {
    struct Case {
        std::string path;
        bool path_exists, file_exists, directory_exists;
    };
    // These tests follow links, so a dangling link does not exist for them while to_folder is a
    // directory. /dev/null is there but is neither file nor folder, and path_exists answers false
    // for it too.
    const Case cases[] = {
        {dir.file("file.txt"), true, true, false},
        {dir.file("folder"), true, false, true},
        {dir.file("to_folder"), true, false, true},
        {dir.file("dangling"), false, false, false},
        {dir.file("missing"), false, false, false},
        {"   ", false, false, false},
        {"", false, false, false},
        {"/dev/null", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.path + "'");
        EXPECT_EQ(path_exists(c.path), c.path_exists);
        EXPECT_EQ(file_exists(c.path), c.file_exists);
        EXPECT_EQ(directory_exists(c.path), c.directory_exists);
    }
    EXPECT_TRUE(can_read_file(dir.file("file.txt")));
    EXPECT_FALSE(can_read_file(dir.file("missing")));
}

TEST_F(NodeTree, CheckPathAccess) {
    struct Case {
        std::string path;
        uint32_t want;
    };
    // The result is a sum of bits. A file has 0x04 and a folder 0x08 in its place; 0x10 is
    // readable, 0x20 writable and 0x40 executable or searchable, so file.txt gives 0x34 and run.sh
    // 0x74. 0x01 and 0x02 report an empty and an overlong path, with no other bit set.
    const Case cases[] = {
        {dir.file("file.txt"), 0x04 | 0x10 | 0x20},
        {dir.file("run.sh"), 0x04 | 0x10 | 0x20 | 0x40},
        {dir.file("folder"), 0x08 | 0x10 | 0x20 | 0x40},
        {dir.file("missing"), 0},
        {"", 0x01},
        {"/" + std::string(5000, 'a'), 0x02},
    };
    for (const Case& c : cases) {
        // One path is 5001 characters long and would flood the trace.
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(check_path_access(c.path), c.want);
    }
}

TEST_F(NodeTree, RecordFields) {
    const std::string f = dir.file("file.txt");
    // The second name raises the link count to 2. It is made before stat and before the record is
    // read, so both see the same state.
    ASSERT_EQ(link(f.c_str(), dir.file("hard").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    std::string real_dir;
    // The record holds the resolved path, which differs from dir.str() if the temporary folder is
    // reached through a link.
    ASSERT_EQ(orvid::platform::real_path(dir.str(), real_dir), 0);

    TPathInformation info;
    const ENodeInfos all{ninf_path,      ninf_name,     ninf_size,     ninf_attribs,     ninf_access,
                         ninf_fileid,    ninf_volumeid, ninf_shortname, ninf_target,     ninf_allocsize,
                         ninf_nblink,    ninf_userid,   ninf_groupid,  ninf_creationtime, ninf_lastaccesstime,
                         ninf_lastwritetime, ninf_lastchangetime};
    ASSERT_TRUE(get_path_information(f, info, all, true));
    EXPECT_EQ(info.Available, all);
    EXPECT_EQ(info.Path, real_dir + "/file.txt");
    EXPECT_EQ(info.Name, "file.txt");
    EXPECT_EQ(info.ShortName, "file.txt");
    EXPECT_EQ(info.Target, info.Path) << "a node that is no link is its own target";
    EXPECT_EQ(info.Size, 5u);
    EXPECT_EQ(info.NbLinks, 2u);
    EXPECT_EQ(info.UserID, st.st_uid);
    EXPECT_EQ(info.GroupID, st.st_gid);
    // The file id has two 64-bit halves; the inode number fills the low one and the high one stays
    // zero.
    EXPECT_EQ(info.FileID.low64(), st.st_ino);
    EXPECT_EQ(info.FileID.high64(), 0u);
    EXPECT_EQ(info.VolumeID, st.st_dev);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    EXPECT_EQ(info.AllocationSize, static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(attributes_to_mode(info.Attributes), 0644u);
    EXPECT_EQ(info.error_code, 0);
    // Times are days in which 1970-01-01 is 25569, so 40000 falls in 2009. A time left at zero or
    // at the Unix epoch fails here.
    EXPECT_GT(info.CreationTime, 40000.0);
    // The margin of 1e-6 days is about 0.09 seconds and absorbs the rounding of the conversion.
    EXPECT_LE(info.CreationTime, info.LastChangeTime + 1e-6);

    // A link described without following: its own path, size 0, and the
    // target read against its folder.
    TPathInformation lnk;
    ASSERT_TRUE(get_path_information(dir.file("to_folder"), lnk,
                                     ENodeInfos{ninf_path, ninf_size, ninf_target, ninf_attribs}, false));
    // The folder part is resolved but the last name is not, or the path would end in /folder.
    EXPECT_EQ(lnk.Path, real_dir + "/to_folder");
    EXPECT_EQ(lnk.Size, 0u);
    // Expected against the folder as it was passed in, not against real_dir as the path is.
    EXPECT_EQ(lnk.Target, dir.file("folder"));
    EXPECT_EQ(attributes_to_text(lnk.Attributes), "directory,symlink");

    // A record used again starts over.
    ASSERT_TRUE(lnk.init(dir.file("run.sh"), ENodeInfos{ninf_path, ninf_size, ninf_attribs}, true));
    EXPECT_EQ(lnk.Path, real_dir + "/run.sh");
    EXPECT_EQ(lnk.Size, 10u);
    EXPECT_EQ(attributes_to_text(lnk.Attributes), "file,normal");

    // complete() keeps what the record holds and adds only what is missing.
    TPathInformation part;
    // Only the size is asked for, so the link count is not marked as available and its value means
    // nothing yet.
    ASSERT_TRUE(get_path_information(f, part, ENodeInfos{ninf_size}, true));
    EXPECT_FALSE(part.Available.has(ninf_nblink));
    // With an empty path the record goes on with the node it already describes. init() instead
    // refuses an empty path, as FileInformationsErrors shows.
    ASSERT_TRUE(part.complete("", ENodeInfos{ninf_size, ninf_nblink}, true));
    EXPECT_EQ(part.NbLinks, 2u);
}

TEST_F(NodeTree, FileInformationsErrors) {
    const std::string missing = dir.file("missing.bin");
    // Creating the object for a missing file does not throw. The error is kept, and reading a
    // field raises it.
    auto info = new_file_informations(missing, true);
    EXPECT_EQ(info->error_code(), orvid::platform::ERROR_FILE_NOT_FOUND);
    // Caught by hand because the message and the code are both compared, not just the type.
    try {
        (void)info->Size();
        FAIL() << "Size of a missing file must raise";
    } catch (const EPathException& e) {
        EXPECT_STREQ(e.what(), ("Can't get size for \"" + missing + "\" (No such file or directory)").c_str());
        EXPECT_EQ(e.ErrorCode(), orvid::platform::ERROR_FILE_NOT_FOUND);
    }
    EXPECT_THROW((void)info->Target(), EPathException);

    // A file read lazily: fields not asked at creation come on first use.
    auto ok = new_file_informations(dir.file("file.txt"), false);
    EXPECT_EQ(ok->Size(), 5u);
    EXPECT_EQ(ok->NbLinks(), 1u);
    // Reading the size and the link count has not brought in the allocation size. Asking infos()
    // for it adds it to the same record.
    EXPECT_FALSE(ok->infos().Available.has(ninf_allocsize));
    ok->infos(ENodeInfos{ninf_allocsize});
    EXPECT_TRUE(ok->infos().Available.has(ninf_allocsize));
    // The Unix seconds are turned into days and moved by 25569. The margin is one hour, so a local
    // time two hours away from UTC would fail.
    EXPECT_NEAR(ok->LastWriteTimeUTC(), 25569.0 + time(nullptr) / 86400.0, 1.0 / 24);

    // An empty path describes nothing (not the current folder).
    auto none = new_file_informations("", false);
    // The object keeps the error for an empty path, whereas init() on a plain record throws at
    // once, with a type of its own for a path that is too long.
    EXPECT_NE(none->error_code(), 0);
    EXPECT_THROW((void)none->Size(), EPathException);

    TPathInformation empty;
    EXPECT_THROW(empty.init("", ENodeInfos{ninf_size}), EPathException);
    EXPECT_THROW(empty.init("/" + std::string(5000, 'a'), ENodeInfos{ninf_size}), EPathTooLongException);
}

TEST(FileAttributes, Conversions) {
    TFileAttributes a;
    // 0x23 is 0x01 + 0x02 + 0x20. Without the directory bit 0x10 the node counts as a file, and
    // that adds no bit on the way back.
    win_to_file_attributes(a, 0x23);  // read-only, hidden, archive
    EXPECT_EQ(attributes_to_text(a), "file,hidden,readonly,archive");
    EXPECT_EQ(file_attributes_to_win(a), 0x23u);
    // This value has all bits set, so it must be recognised as a whole before single bits are
    // tested. The set used before is replaced, not added to.
    win_to_file_attributes(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(a, TFileAttributes{faInvalid});
    EXPECT_EQ(file_attributes_to_win(a), INVALID_FILE_ATTRIBUTES);
    // 0x410 is the directory bit 0x10 with the reparse bit 0x400.
    win_to_file_attributes(a, 0x410);  // a directory link
    EXPECT_EQ(attributes_to_text(a), "directory,symlink");
    EXPECT_EQ(file_attributes_to_win(TFileAttributes{faReparsePoint, faOwnerRead}), 0u);
    // 0400 + 0200 + 0040 + 0001 gives 0641. Flags such as faReadOnly add no permission bit, so the
    // next set gives 0.
    EXPECT_EQ(attributes_to_mode(TFileAttributes{faOwnerRead, faOwnerWrite, faGroupRead, faOthersExecute}), 0641u);
    EXPECT_EQ(attributes_to_mode(TFileAttributes{faNormal, faReadOnly}), 0u);
}

TEST_F(NodeTree, SetAttributes) {
    const std::string f = dir.file("file.txt");
    struct stat st {};
    // Rights become the permission bits (how an unpacked archive entry gets
    // its mode back).
    ASSERT_TRUE(set_file_attributes_if_file(f, TFileAttributes{faOwnerRead, faOwnerWrite, faGroupRead}));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Taking faNormal away leaves exactly the three rights, so no read-only flag or other right
    // has crept in.
    EXPECT_EQ(get_file_attributes(f, true, true) - TFileAttributes{faNormal},
              (TFileAttributes{faOwnerRead, faOwnerWrite, faGroupRead}));
    // Read-only clears every write bit; clearing it gives the owner write back.
    ASSERT_TRUE(set_file_attributes(f, TFileAttributes{faReadOnly}));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0440u);
    EXPECT_TRUE(is_readonly(get_file_attributes(f)));
    ASSERT_TRUE(set_file_attributes(f, TFileAttributes{faNormal}));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only regular files.
    EXPECT_FALSE(set_file_attributes_if_file(dir.file("folder"), TFileAttributes{faReadOnly}));
    EXPECT_FALSE(set_file_attributes_if_file(dir.file("missing"), TFileAttributes{faReadOnly}));
    // Refused although the link leads to a regular file, since false is passed as the last
    // argument.
    EXPECT_FALSE(set_file_attributes_if_file(dir.file("to_file"), TFileAttributes{faReadOnly}, false));
}

namespace {

// Runs the test program's probe mode as the unprivileged user "nobody".
bool probe_as_nobody(const std::string& what, const std::string& path, std::string& out) {
    // Starts the running executable itself, so the probe uses the same code as the tests.
    const std::string self = orvid::platform::program_path();
    // The extra groups are cleared too, because a group kept from root could still grant access.
    // The child gets four arguments counting its own name, which is what main() asks for before it
    // enters probe mode.
    int rc = orvid::test::run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                                       "--probe", what, path},
                                      &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Success means only that the probe ran. A "no" is in the output, since the probe also returns
    // 0 then.
    return rc == 0;
}

}  // namespace

TEST_F(NodeTree, AccessDeniedAsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user with setpriv";
    std::string out;
    // The other user must be able to pass through the temporary folder, or each probe would fail
    // there and not at the node under test.
    chmod(dir.str().c_str(), 0755);
    // This first probe also finds out whether setpriv works here, and its output is the one
    // compared next.
    if (!probe_as_nobody("access", dir.file("file.txt"), out))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << out;

    // A root-owned file readable by all: read only.
    EXPECT_EQ(out, std::to_string(0x04 | 0x10));
    // Seeing that a file exists needs only the search right on its folder, so 0x04 stays when all
    // rights of others on the file are gone.
    chmod(dir.file("file.txt").c_str(), 0600);
    ASSERT_TRUE(probe_as_nobody("access", dir.file("file.txt"), out));
    EXPECT_EQ(out, std::to_string(0x04)) << "exists, but neither readable nor writable";
    ASSERT_TRUE(probe_as_nobody("read", dir.file("file.txt"), out));
    EXPECT_EQ(out, "0");

    // A folder that may not be searched hides what is inside.
    fsys::create_directory(dir.path() / "closed");
    orvid::test::write_file(dir.file("closed/secret"), "12345");
    chmod(dir.file("closed").c_str(), 0700);
    ASSERT_TRUE(probe_as_nobody("access", dir.file("closed/secret"), out));
    // The access bits alone look the same as for a missing file; only the attributes below tell
    // the two apart.
    EXPECT_EQ(out, "0");
    ASSERT_TRUE(probe_as_nobody("attributes", dir.file("closed/secret"), out));
    EXPECT_EQ(out, "invalid") << "access denied is no proof of absence";
    ASSERT_TRUE(probe_as_nobody("size", dir.file("closed/secret"), out));
    // The leading 5 is the error code printed with the message, not the size, although the file
    // also holds five bytes.
    EXPECT_EQ(out, "5 Can't get size for \"" + dir.file("closed/secret") + "\" (Permission denied)");
}
