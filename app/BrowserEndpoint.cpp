#include "BrowserEndpoint.h"

#include <cstdio>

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

std::string JsStringEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid) {
    if (host.empty())
        return "var horos={error:\"ERR-0\"};";
    if (uid.empty())
        return "var horos={error:\"ERR-1\"};";
    return "var horos={host: \"" + JsStringEscape(host) + "\", port:\"" + std::to_string(port) + "\"};";
}
