#pragma once
// The browser's study request: `GET /?studyUID=<uid>` in, one JavaScript statement out. Runs on
// the endpoint's I/O threads for every request; no Qt here.

#include "net/HttpServer.h"
#include "app/Settings.h"

#include <functional>
#include <string>

// What one request comes to under the settings in force.
struct StudyRequestOutcome {
    HttpResponseInfo Answer;
    // False: the page's origin is not listed; the answer is the 403 and nothing else happens.
    bool Served = true;
    std::string Refusal;  // the error line's message, when refused
    std::string StudyUid; // the request's UID, also an empty one, when served
    bool OpenStudy = false;
};

class BrowserEndpoint final {
public:
    using SettingsSource = std::function<HorosSettings()>;
    using StudyRequested = std::function<void(const std::string& uid, bool open)>;
    using RequestRefused = std::function<void(const std::string& message)>;

    // loadSettings reloads the settings file for each request and raises when the file cannot be
    // written, which the server turns into its 500 answer; currentSettings gives the values that
    // load left in effect all the same. studyRequested hears the UID of every served request;
    // requestRefused, the reason for every refused one.
    BrowserEndpoint(SettingsSource loadSettings, SettingsSource currentSettings,
                    StudyRequested studyRequested, RequestRefused requestRefused);

    HttpResponseInfo handle(const HttpRequestInfo& request) const;

    // The rules alone: the request and the settings in force in, the outcome out.
    static StudyRequestOutcome Answer(const HttpRequestInfo& request, const HorosSettings& settings);

private:
    SettingsSource loadSettings_;
    SettingsSource currentSettings_;
    StudyRequested studyRequested_;
    RequestRefused requestRefused_;
};

// The body of the answer: ERR-0 without a host, ERR-1 without a UID, else the viewer's host and
// port as a JavaScript statement.
std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid);
