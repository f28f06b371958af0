#pragma once
// The browser's study request: `GET /?studyUID=<uid>` in, one JavaScript statement out. Runs on
// the endpoint's I/O threads for every request; no Qt here.

#include "http/Server.h"
#include "rules/SettingsSnapshot.h"

#include <functional>
#include <string>

namespace Rules {

// What one request comes to under the settings in force.
struct StudyRequestOutcome {
    Http::Response response;
    // False: the page's origin is not listed; the answer is the 403 and nothing else happens.
    bool served = true;
    std::string refusal;  // the error line's message, when refused
    std::string studyUid; // the request's UID, also an empty one, when served
    bool openStudy = false;
};

class BrowserEndpoint final {
public:
    using StudyRequested = std::function<void(const std::string& uid, bool open)>;
    using RequestRefused = std::function<void(const std::string& message)>;

    // loadSettings gives each request its one snapshot (reading the file again when it may have
    // changed) and raises when the file cannot be written, which the server turns into its 500
    // answer; settingsInEffect gives the snapshot that load left in effect all the same. studyRequested hears
    // the UID of every served request; requestRefused, the reason for every refused one.
    BrowserEndpoint(SettingsSource loadSettings, SettingsSource settingsInEffect,
                    StudyRequested studyRequested, RequestRefused requestRefused);

    Http::Response handle(const Http::Request& request) const;

    // The rules alone: the request and the settings in force in, the outcome out.
    static StudyRequestOutcome decide(const Http::Request& request, const SettingsSnapshot& settings);

private:
    SettingsSource loadSettings_;
    SettingsSource settingsInEffect_;
    StudyRequested studyRequested_;
    RequestRefused requestRefused_;
};

// The body of the answer: ERR-0 without a host, ERR-1 without a UID, else the viewer's host and
// port as a JavaScript statement.
std::string studyAnswerBody(const std::string& host, unsigned port, const std::string& uid);

} // namespace Rules
