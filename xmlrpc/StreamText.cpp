#include "xmlrpc/StreamText.h"

#include "core/Exceptions.h"

#include <istream>
#include <ostream>

std::string StreamToString(std::istream& stream) {
    stream.clear(); // a stream read to its end still gives its whole content
    if (!stream.seekg(0, std::ios::end))
        throw StreamError("Stream read error");
    const std::streamoff size = stream.tellg();
    if (size < 0 || !stream.seekg(0, std::ios::beg))
        throw StreamError("Stream read error");
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0 && !stream.read(out.data(), size))
        throw StreamError("Stream read error");
    return out;
}

void StringToStream(std::string_view text, std::ostream& stream) {
    if (!stream.write(text.data(), static_cast<std::streamsize>(text.size())))
        throw StreamError("Stream write error");
}
