#include "core/Exceptions.h"

#include <cstring>

ListIndexError ListIndexError::ForIndex(int index) {
    return ListIndexError("List index out of bounds (" + std::to_string(index) + ")");
}

SystemError SystemError::FromErrno(int code) {
    return SystemError(code, "System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code));
}
