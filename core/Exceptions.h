#pragma once
// Error classes shared by every layer. Handlers never catch them; the error box helper and the
// HTTP server's 500 answer show the message, so the message is all an error carries.

#include <stdexcept>
#include <string>

namespace Core {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A text that does not convert to the value asked for ("'%s' is not a valid integer value").
class ConversionError final : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list ("List index out of bounds (%d)").
class ListIndexError final : public Exception {
public:
    using Exception::Exception;
    static ListIndexError forIndex(int index);
};

// A failed system call: "System Error.  Code: %d.\r\n%s" with errno and its text.
class SystemError final : public Exception {
public:
    SystemError(int code, const std::string& message) : Exception(message), errorCode(code) {}
    static SystemError fromErrno(int code);
    int errorCode;
};

// A stream that cannot be opened, created, read or written. The message names the file and the
// system's reason where there is one ("Cannot open file \"%s\". %s").
class StreamError final : public Exception {
public:
    using Exception::Exception;
};

} // namespace Core
