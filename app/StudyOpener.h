#pragma once
// Opens the study a browser asked for: asks the viewer to find and open it; when the viewer lacks
// it, asks it to retrieve the study from the DICOM node and then polls every 5 seconds until the
// study has arrived, and has the viewer display it.
//
// Threads: setCurrentStudyUid() and requestOpen() are for the endpoint's thread; everything else
// (the timers, the pending list, the conversation with the viewer) is main-thread only.

#include "Settings.h"
#include "ViewerConversation.h"

#include <QObject>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QTimer;

class StudyOpener final : public QObject {
    Q_OBJECT
public:
    using SettingsSource = std::function<HorosSettings()>;

    // The viewer is reached through transport, at the host and port that settings() gives at the
    // start of each run or poll (by default the settings as the last load left them).
    explicit StudyOpener(ViewerTransport transport = HttpViewerTransport(),
                         SettingsSource settings = CurrentSettings, QObject* parent = nullptr);
    ~StudyOpener() override;

    // The UID of the latest browser request, also an empty one. Any thread.
    void setCurrentStudyUid(const std::string& uid);
    std::string currentStudyUid() const;

    // Starts the 10 ms study timer on the main thread unless it already runs, so requests within
    // that time make one run, for the latest UID. Any thread.
    void requestOpen();

    // The studies the viewer is still retrieving, oldest first; duplicates allowed.
    const std::vector<std::string>& pendingStudies() const { return pendingStudies_; }
    bool pollBusy() const { return pollBusy_; }
    bool isPolling() const;

    // Shutdown: no more polls, and the list emptied.
    void stopPolling();
    void clearPendingStudies();

    // One open-study run: find; if the viewer lacks the study, retrieve; if it accepts, the UID
    // becomes the newest pending study and polling runs. Raises on any failure (nothing is
    // retried).
    void openStudy();
    // One tick of the poller: polls the newest pending study; once the viewer has it, the entry
    // goes, polling stops and the viewer is asked to display it. Raises on any failure.
    void poll();

private:
    void studyTimerFired();
    void pollTimerFired();

    ViewerTransport transport_;
    SettingsSource settings_;
    QTimer* studyTimer_;
    QTimer* pollTimer_;
    std::vector<std::string> pendingStudies_;
    bool pollBusy_ = false;

    mutable std::mutex uidMutex_;
    std::string currentStudyUid_;
};
