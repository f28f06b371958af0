/*
 * Holds the handler and the settings that the I/O threads share, swaps the connection filter under
 * a lock, and turns a request into the handler's answer or an error answer.
 */
#include "net/HttpServerSettings.h"

#include "net/QueryString.h"
#include "text/AsciiCase.h"

HttpServerSettings::HttpServerSettings(HttpHandler handler, std::string serverName, HttpServerLimits limits)
    : handler_(std::move(handler)), serverName_(std::move(serverName)), limits_(limits) {
    // At least one connection is always allowed.
    if (limits_.MaxConnections == 0)
        limits_.MaxConnections = 1;
}

void HttpServerSettings::setFilter(HttpConnectionFilter filter) {
    // The filter is wrapped before the lock is taken, and each caller's copy stays alive while the
    // filter is replaced.
    auto shared = filter ? std::make_shared<const HttpConnectionFilter>(std::move(filter)) : nullptr;
    std::lock_guard lock(filterMutex_);
    hasFilter_ = shared != nullptr;
    filter_ = std::move(shared);
}

std::shared_ptr<const HttpConnectionFilter> HttpServerSettings::currentFilter() {
    // Without a filter the I/O threads do not meet at the lock for every connection.
    if (!hasFilter_)
        return nullptr;
    std::lock_guard lock(filterMutex_);
    return filter_;
}

std::string HttpServerSettings::answer(const HttpRequestInfo& received) const {
    // This is decided before the handler runs, so even the error answer to HEAD has no body.
    const bool withBody = !EqualsIgnoringAsciiCase(received.Method, "HEAD");
    try {
        HttpRequestInfo request = received;
        request.Params = DecodeQueryParams(request.Target);
        const HttpResponseInfo response = handler_(request);
        return response.Forbidden ? FormatForbiddenAnswer(serverName_) : FormatAnswer(response, serverName_, withBody);
    } catch (const std::exception& error) {
        return FormatErrorAnswer(error.what(), serverName_, withBody);
    } catch (...) {
        return FormatErrorAnswer("Unknown error", serverName_, withBody);
    }
}
