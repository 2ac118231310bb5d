#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "platform/sys_error.h"

using namespace orvid::platform;

TEST(SysError, ErrnoToStatusTable) {
    struct Case {
        int err;
        int32_t status;
        int back;  // errno_from_status(status)
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS, 0},
        {ENOENT, 2, ENOENT},
        {ENOTDIR, 3, ENOTDIR},
        {EACCES, 5, EACCES},
        {EPERM, 5, EACCES},  // shares the status of EACCES
        {ETXTBSY, 32, ETXTBSY},
        {EEXIST, 183, EEXIST},
        {ECANCELED, 1223, ECANCELED},
        {ETIMEDOUT, 1460, ETIMEDOUT},
        {ENOSPC, 112, ENOSPC},
        {EXDEV, 17, EXDEV},
        {EHOSTDOWN, STATUS_ERRNO_FLAG | EHOSTDOWN, EHOSTDOWN},  // no row: carried as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(status_from_errno(c.err), c.status);
        EXPECT_EQ(errno_from_status(c.status), c.back);
    }
    EXPECT_EQ(errno_from_status(ERROR_REQUEST_ABORTED), 0);
    EXPECT_EQ(status_text(ERROR_FILE_NOT_FOUND), "No such file or directory");
    EXPECT_EQ(status_text(ERROR_ACCESS_DENIED), "Permission denied");
    EXPECT_EQ(status_text(STATUS_ERRNO_FLAG | EHOSTDOWN), "Host is down");
    EXPECT_EQ(status_text(0x7654), "System error 30292");  // a number nobody defines
}

// Every status the header defines, read from the header itself, so that a
// status added there without words fails here.
std::map<std::string, int64_t> defined_statuses() {
    std::ifstream in(ORVID_SYS_ERROR_HEADER);
    EXPECT_TRUE(in) << ORVID_SYS_ERROR_HEADER;
    const std::regex def(R"(inline constexpr int32_t ((?:ERROR|E)_[A-Z_]+) = (?:static_cast<int32_t>\()?(0x[0-9A-Fa-f]+|\d+))");
    std::map<std::string, int64_t> found;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, def))
            found[m[1]] = static_cast<int32_t>(static_cast<uint32_t>(std::stoll(m[2], nullptr, 0)));
    }
    return found;
}

TEST(SysError, EveryDefinedStatusHasWords) {
    const auto statuses = defined_statuses();
    // The walk must see the table, not an empty or cut file.
    ASSERT_GE(statuses.size(), 37u);
    ASSERT_TRUE(statuses.count("ERROR_REQUEST_ABORTED"));
    ASSERT_TRUE(statuses.count("E_UNEXPECTED_STATUS"));
    std::map<std::string, std::string> own_words;  // words -> status, for statuses without errno
    for (const auto& [name, value] : statuses) {
        SCOPED_TRACE(name);
        const int32_t status = static_cast<int32_t>(value);
        const std::string text = status_text(status);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("System error"), std::string::npos) << text;
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
        if (status == ERROR_SUCCESS) continue;
        EXPECT_NE(text, status_text(ERROR_SUCCESS)) << "a failure must not read as success";
        const int err = errno_from_status(status);
        if (err != 0) {
            // Words of a status with an errno are the system's, as for errno.
            EXPECT_EQ(text, errno_text(err));
            EXPECT_EQ(status_text(status_from_errno(err)), text);
        } else {
            const auto [it, fresh] = own_words.emplace(text, name);
            EXPECT_TRUE(fresh) << "same words as " << it->second << ": " << text;
        }
    }
    EXPECT_EQ(status_text(ERROR_REQUEST_ABORTED), "Stopped: the program is ending or the work was cancelled");
}
