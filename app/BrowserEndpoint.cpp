/*
 * Turns each browser request into an answer. handle loads the settings, Answer applies the origin
 * policy and builds the JavaScript body through StudyAnswerBody, and handle then passes the
 * outcome to studyRequested_ when served or to requestRefused_ when refused. When loading the
 * settings throws, the origin is still checked against the values currentSettings_ gives, so an
 * unlisted page gets the plain 403 and only a listed one sees the failure.
 */
#include "app/BrowserEndpoint.h"
#include "net/QueryString.h"

#include "app/JsString.h"
#include "app/OriginPolicy.h"

namespace {
HttpResponseInfo Forbidden() {
    HttpResponseInfo response;
    response.Forbidden = true;
    return response;
}
} // namespace

BrowserEndpoint::BrowserEndpoint(SettingsSource loadSettings, SettingsSource currentSettings,
                                 StudyRequested studyRequested, RequestRefused requestRefused)
    : loadSettings_(std::move(loadSettings)), currentSettings_(std::move(currentSettings)),
      studyRequested_(std::move(studyRequested)), requestRefused_(std::move(requestRefused)) {}

HttpResponseInfo BrowserEndpoint::handle(const HttpRequestInfo& request) const {
    HorosSettings settings;
    try {
        settings = loadSettings_();
    } catch (...) {
        // The values read are in effect even though writing them back failed: a page the site
        // does not list learns no more from the failure than from any other refusal.
        const OriginDecision decision =
            OriginPolicy(currentSettings_().BrowserOrigins).Decide(request.Origin, request.Referer);
        // An unlisted origin is refused exactly as when loading succeeds: the same refusal message
        // and the same empty 403.
        if (!decision.Allowed) {
            requestRefused_(decision.Refusal);
            return Forbidden();
        }
        // A listed origin gets the load failure itself, rethrown to the caller.
        throw;
    }
    StudyRequestOutcome outcome = Answer(request, settings);
    if (!outcome.Served) {
        requestRefused_(outcome.Refusal);
        return outcome.Answer;
    }
    // Called for every served request, also with an empty UID; open is false then, or when no host
    // is set, so only the UID is passed on.
    studyRequested_(outcome.StudyUid, outcome.OpenStudy);
    return outcome.Answer;
}

StudyRequestOutcome BrowserEndpoint::Answer(const HttpRequestInfo& request, const HorosSettings& settings) {
    StudyRequestOutcome outcome;
    const OriginDecision decision =
        OriginPolicy(settings.BrowserOrigins).Decide(request.Origin, request.Referer);
    if (!decision.Allowed) {
        outcome.Served = false;
        outcome.Refusal = decision.Refusal;
        outcome.Answer = Forbidden();
        return outcome;
    }
    outcome.StudyUid = ParamValue(request.Params, "studyUID");
    // Example: with a host set, studyUID=1.2 gives OpenStudy true; an empty studyUID gives false,
    // and the body carries ERR-1.
    outcome.OpenStudy = !settings.HorosHost.empty() && !outcome.StudyUid.empty();
    HttpResponseInfo& response = outcome.Answer;
    response.ContentType = "text/javascript";
    response.Body = StudyAnswerBody(settings.HorosHost, settings.HorosPort, outcome.StudyUid);
    response.CacheControl = "no-cache";
    response.Expires = LocalDateTime{2000, 1, 1, 0, 0, 0};
    // Only the origin the policy names may read the answer; the refused outcome sets none of these
    // fields.
    response.AllowOrigin = decision.ReadableBy;
    return outcome;
}

std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid) {
    // The host is checked first, so with neither host nor UID the body is ERR-0.
    if (host.empty())
        return "var horos={error:\"ERR-0\"};";
    if (uid.empty())
        return "var horos={error:\"ERR-1\"};";
    // The host is escaped for a double-quoted JavaScript string; the port is written in decimal
    // and quoted as a string too.
    return "var horos={host: \"" + EscapeJsString(host) + "\", port:\"" + std::to_string(port) + "\"};";
}
