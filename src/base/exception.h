// src/base/exception.h
#pragma once
#include <stdexcept>
#include <string>

namespace orvid::base {

// Root of every exception the system raises on misuse or impossible states.
// Components derive their own class (EReadError, EHashException, ...) with
// ORVID_EXCEPTION so callers can catch them by component.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised when a format text does not fit its arguments, or when a text cannot
// be converted to the number asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Raised by a failed internal check (an "assertion"): callers may catch it.
class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
};

// Raised to abort an operation silently (a progress callback asking to stop).
class EAbort : public Exception {
public:
    using Exception::Exception;
};

}  // namespace orvid::base

// Declares a component exception class NAME derived from BASE.
#define ORVID_EXCEPTION(NAME, BASE) \
    class NAME : public BASE {      \
    public:                         \
        using BASE::BASE;           \
    }
