/*
 * Copies a whole standard stream into a string and writes a string to a stream. Each failed seek,
 * size query or transfer becomes a Core::StreamError.
 */
#include "xmlrpc/StreamText.h"

#include "core/Exceptions.h"

#include <istream>
#include <ostream>

namespace XmlRpc {

std::string streamToString(std::istream& stream) {
    stream.clear(); // a stream read to its end still gives its whole content
    if (!stream.seekg(0, std::ios::end))
        throw Core::StreamError("Stream read error");
    const std::streamoff size = stream.tellg();
    // tellg gives the size once the stream sits at its end. A negative position, the failure
    // value, is refused before it can size the buffer.
    if (size < 0 || !stream.seekg(0, std::ios::beg))
        throw Core::StreamError("Stream read error");
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0 && !stream.read(out.data(), size))
        throw Core::StreamError("Stream read error");
    return out;
}

void stringToStream(std::string_view text, std::ostream& stream) {
    if (!stream.write(text.data(), static_cast<std::streamsize>(text.size())))
        throw Core::StreamError("Stream write error");
}

} // namespace XmlRpc
