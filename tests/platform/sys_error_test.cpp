#include <gtest/gtest.h>

#include <cerrno>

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
    EXPECT_EQ(status_text(ERROR_REQUEST_ABORTED), "System error 1235");
}
