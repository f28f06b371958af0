#include "BrowserEndpoint.h"

#include "JsString.h"

BrowserEndpoint::BrowserEndpoint(SettingsLoader loadSettings, StudyRequested studyRequested)
    : loadSettings_(std::move(loadSettings)), studyRequested_(std::move(studyRequested)) {}

HttpResponseInfo BrowserEndpoint::handle(const HttpRequestInfo& request) const {
    const HorosSettings settings = loadSettings_();
    const std::string uid = ParamValue(request.Params, "studyUID");

    HttpResponseInfo response;
    response.ContentType = "text/javascript";
    response.Body = StudyAnswerBody(settings.HorosHost, settings.HorosPort, uid);
    response.CacheControl = "no-cache";
    response.Expires = LocalDateTime{2000, 1, 1, 0, 0, 0};
    studyRequested_(uid, !settings.HorosHost.empty() && !uid.empty());
    return response;
}

std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid) {
    if (host.empty())
        return "var horos={error:\"ERR-0\"};";
    if (uid.empty())
        return "var horos={error:\"ERR-1\"};";
    return "var horos={host: \"" + EscapeJsString(host) + "\", port:\"" + std::to_string(port) + "\"};";
}
