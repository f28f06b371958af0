/*
 * Answers the browser's study request. handle takes one settings snapshot per request, decide
 * applies the origin policy and builds either a 403 or the JavaScript answer, and handle then
 * reports the refusal or the requested UID through the callbacks. decide is static and keeps no
 * state.
 */
#include "rules/BrowserEndpoint.h"
#include "http/QueryString.h"

#include "rules/JsString.h"
#include "rules/OriginPolicy.h"

namespace Rules {

namespace {
Http::Response forbidden() {
    Http::Response response;
    response.forbidden = true;
    return response;
}
} // namespace

BrowserEndpoint::BrowserEndpoint(SettingsSource loadSettings, SettingsSource settingsInEffect,
                                 StudyRequested studyRequested, RequestRefused requestRefused)
    : loadSettings_(std::move(loadSettings)), settingsInEffect_(std::move(settingsInEffect)),
      studyRequested_(std::move(studyRequested)), requestRefused_(std::move(requestRefused)) {}

Http::Response BrowserEndpoint::handle(const Http::Request& request) const {
    SettingsSnapshotPtr settings;
    try {
        settings = loadSettings_();
    } catch (...) {
        // The values read are in effect even though writing them back failed: a page the site
        // does not list learns no more from the failure than from any other refusal.
        const OriginDecision decision = settingsInEffect_()->origins.decide(request.origin, request.referer);
        // Only a listed page sees the write failure, rethrown to the server for its 500; any other
        // page gets the plain 403.
        if (!decision.allowed) {
            requestRefused_(decision.refusal);
            return forbidden();
        }
        throw;
    }
    StudyRequestOutcome outcome = decide(request, *settings);
    if (!outcome.served) {
        requestRefused_(outcome.refusal);
        return outcome.response;
    }
    studyRequested_(outcome.studyUid, outcome.openStudy);
    return outcome.response;
}

StudyRequestOutcome BrowserEndpoint::decide(const Http::Request& request, const SettingsSnapshot& snapshot) {
    StudyRequestOutcome outcome;
    const OriginDecision decision = snapshot.origins.decide(request.origin, request.referer);
    const HorosSettings& settings = snapshot.values;
    if (!decision.allowed) {
        outcome.served = false;
        outcome.refusal = decision.refusal;
        outcome.response = forbidden();
        return outcome;
    }
    outcome.studyUid = Http::paramValue(request.params, "studyUID");
    // The study opens only when a host is set and the request names a UID; otherwise the answer
    // still goes out, carrying ERR-0 or ERR-1.
    outcome.openStudy = !settings.horosHost.empty() && !outcome.studyUid.empty();
    Http::Response& response = outcome.response;
    response.contentType = "text/javascript";
    response.body = studyAnswerBody(settings.horosHost, settings.horosPort, outcome.studyUid);
    response.cacheControl = "no-cache";
    // An expiry date long past, together with no-cache above, keeps the browser from reusing an
    // earlier answer.
    response.expires = Core::LocalDateTime{2000, 1, 1, 0, 0, 0};
    // readableBy holds the Origin header only when one was sent and matched; it is empty
    // otherwise.
    response.allowOrigin = decision.readableBy;
    return outcome;
}

std::string studyAnswerBody(const std::string& host, unsigned port, const std::string& uid) {
    if (host.empty())
        return "var horos={error:\"ERR-0\"};";
    if (uid.empty())
        return "var horos={error:\"ERR-1\"};";
    return "var horos={host: \"" + escapeJsString(host) + "\", port:\"" + std::to_string(port) + "\"};";
}

} // namespace Rules
