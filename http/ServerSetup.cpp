/*
 * Answers complete requests and holds the connection filter that the I/O threads share. setFilter
 * stores the filter under the mutex, while currentFilter skips the lock when no filter is set.
 * respond copies the request, adds the decoded query parameters, runs the handler and formats its
 * answer; any exception becomes an error answer.
 */
#include "http/ServerSetup.h"

#include "http/QueryString.h"
#include "text/AsciiCase.h"

namespace Http {

ServerSetup::ServerSetup(Handler handler, std::string serverName, ServerLimits limits)
    : handler_(std::move(handler)), serverName_(std::move(serverName)), limits_(limits) {
    // A cap of zero is raised to one so that a connection can still be served.
    if (limits_.maxConnections == 0)
        limits_.maxConnections = 1;
}

void ServerSetup::setFilter(ConnectionFilter filter) {
    // An empty filter is stored as null, so hasFilter_ reads false.
    auto shared = filter ? std::make_shared<const ConnectionFilter>(std::move(filter)) : nullptr;
    std::lock_guard lock(filterMutex_);
    hasFilter_ = shared != nullptr;
    filter_ = std::move(shared);
}

std::shared_ptr<const ConnectionFilter> ServerSetup::currentFilter() {
    // Without a filter the I/O threads do not meet at the lock for every connection.
    if (!hasFilter_)
        return nullptr;
    std::lock_guard lock(filterMutex_);
    return filter_;
}

std::string ServerSetup::respond(const Request& received) const {
    // The method is compared ignoring case, so "head" also gets an answer without a body.
    const bool withBody = !Text::equalsIgnoringAsciiCase(received.method, "HEAD");
    try {
        // The request is copied so that params can be filled without changing the caller's
        // request.
        Request request = received;
        request.params = decodeQueryParams(request.target);
        const Response response = handler_(request);
        return response.forbidden ? formatForbiddenResponse(serverName_)
                                  : formatResponse(response, serverName_, withBody);
    } catch (const std::exception& error) {
        return formatErrorResponse(error.what(), serverName_, withBody);
    } catch (...) {
        return formatErrorResponse("Unknown error", serverName_, withBody);
    }
}

} // namespace Http
