/*
 * Builds the messages of the list-index and system errors from a number, adding the system's own
 * text for errno.
 */
#include "core/Exceptions.h"

#include <cstring>

namespace Core {

ListIndexError ListIndexError::forIndex(int index) {
    return ListIndexError("List index out of bounds (" + std::to_string(index) + ")");
}

SystemError SystemError::fromErrno(int code) {
    // The code is kept in errorCode as well, so callers need not parse it from the message.
    return SystemError(code, "System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code));
}

} // namespace Core
