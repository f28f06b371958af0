#pragma once
// The browser's study request: `GET /?studyUID=<uid>` in, one JavaScript statement out. Runs on
// the endpoint's thread for every request; no Qt here.

#include "HttpServer.h"
#include "Settings.h"

#include <functional>
#include <string>

class BrowserEndpoint final {
public:
    // Reloads the settings file for a request; raises when the file cannot be written, which
    // the server turns into its 500 answer.
    using SettingsLoader = std::function<HorosSettings()>;
    // Told the UID of every answered request (also an empty one), and whether the viewer is to
    // open it.
    using StudyRequested = std::function<void(const std::string& uid, bool open)>;

    BrowserEndpoint(SettingsLoader loadSettings, StudyRequested studyRequested);

    HttpResponseInfo handle(const HttpRequestInfo& request) const;

private:
    SettingsLoader loadSettings_;
    StudyRequested studyRequested_;
};

// The body of the answer: ERR-0 without a host, ERR-1 without a UID, else the viewer's host and
// port as a JavaScript statement.
std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid);
