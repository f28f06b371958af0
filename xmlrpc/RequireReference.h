#pragma once
// The value model's check of a handle or item argument.

#include <stdexcept>
#include <string>

namespace XmlRpc {

// An empty reference raises std::invalid_argument "<operation> needs a non-empty reference".
template <typename Reference> void requireReference(const Reference& ref, const char* operation) {
    if (!ref)
        throw std::invalid_argument(std::string(operation) + " needs a non-empty reference");
}

} // namespace XmlRpc
