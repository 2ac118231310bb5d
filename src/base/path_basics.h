// src/base/path_basics.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"

namespace orvid::base {

// The error of path operations. ErrorCode is the system error behind the
// failure (an errno value mapped by the files layer), 0 when there is none.
class EPathException : public Exception {
public:
    explicit EPathException(const std::string& message, int32_t error_code = 0)
        : Exception(message), error_code_(error_code) {}
    EPathException(int32_t error_code, const std::string& message)
        : Exception(message), error_code_(error_code) {}
    int32_t ErrorCode() const { return error_code_; }

private:
    int32_t error_code_;
};

// An input/output error of the platform (file open, path length).
ORVID_EXCEPTION(EInOutError, Exception);

// A path that the system cannot take because it is too long. Callers that
// probe a path catch it separately from every other error.
ORVID_EXCEPTION(EPathTooLongException, EInOutError);

// The form of a path that the system file calls accept. On Linux every path
// already is in that form, so the text comes back unchanged (an empty path
// stays empty, which path marshalling turns into EPathException).
std::string to_extended_path(std::string_view path, bool only_if_long = true);

// The folder part of a path: the text before its last "/" (empty when it has
// none). With with_delimiter a "/" is appended, also to an empty folder part,
// so a bare file name gives "/". "/" is the only delimiter. Never raises.
std::string extract_file_dir(std::string_view path, bool with_delimiter = false);

}  // namespace orvid::base
