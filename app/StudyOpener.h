#pragma once
// Opens the study a browser asked for: asks the viewer to find and open it; when the viewer lacks
// it, asks it to retrieve the study from the DICOM node and then polls every 5 seconds until the
// study has arrived, and has the viewer display it.
//
// Threads: setCurrentStudyUid() and requestOpen() are for the endpoint's thread. The conversation
// with the viewer runs on a worker object on a QThread of the opener's own, one run or poll at a
// time, so the main thread never waits for the viewer; everything else (the timers, the pending
// list, the error boxes) stays on the main thread, where the worker's results come back as queued
// calls, in the order they were made.

#include "rules/SettingsSnapshot.h"
#include "rules/ViewerConversation.h"

#include <QObject>
#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QTimer;

namespace App {

class StudyOpener final : public QObject {
    Q_OBJECT
public:

    // The viewer is reached through the link. Each run or poll takes one snapshot from settings()
    // when it starts (the settings in effect, never a read of the file) and uses its host, port
    // and node to the end.
    StudyOpener(Rules::ViewerLink link, Rules::SettingsSource settings, QObject* parent = nullptr);
    // Cancels the call in progress, if any, and waits for the worker to end; calls not yet begun
    // never run.
    ~StudyOpener() override;

    // The UID of the latest browser request, also an empty one. Any thread.
    void setCurrentStudyUid(const std::string& uid);
    std::string currentStudyUid() const;

    // Starts the 10 ms study timer on the main thread unless it already runs, so requests within
    // that time make one run, for the latest UID. Any thread.
    void requestOpen();

    // The studies the viewer is still retrieving, oldest first; duplicates allowed.
    const std::vector<std::string>& pendingStudies() const { return pendingStudies_; }
    // True from the start of a poll until its conversation is over.
    bool pollBusy() const { return pollBusy_; }
    // True while a run or a poll talks to the viewer.
    bool conversationRunning() const { return conversationRunning_; }

    // Shutdown: no more polls, and the list emptied.
    void stopPolling();
    void clearPendingStudies();

    // Starts an open-study run, or, while a conversation runs, has it start once that is over.
    // The run reads the current UID when it starts: find; if the viewer lacks the study,
    // retrieve; if it accepts, the UID becomes the newest pending study and polling runs. A
    // failure ends the run with the error box; nothing is retried.
    void openStudy();
    // One tick of the poller. Skipped while a conversation runs. Polls the newest pending study;
    // once the viewer has it, the entry goes, polling stops and the viewer is asked to display
    // it. A failure ends the poll with the error box.
    void poll();

private:
    enum class RunOutcome { Found, RetrieveAccepted, RetrieveRefused };

    // Worker thread: queues a result for the main thread.
    void postResult(std::function<void()> result);

    void startStudyTimer();
    void studyTimerFired();
    // Runs job on the worker; the conversation counts as running until finished() is called.
    void startConversation(std::function<void()> job);
    // Takes the oldest of queue's hand-overs and runs it (on the thread whose queued call it is).
    void runNext(std::deque<std::function<void()>>& queue);
    void conversationFinished(const std::string& error);

    Rules::ViewerLink link_;
    Rules::SettingsSource settings_;
    QTimer* studyTimer_;
    QTimer* pollTimer_;
    std::vector<std::string> pendingStudies_;
    bool pollBusy_ = false;
    bool conversationRunning_ = false;
    bool openWaiting_ = false; // a run was asked for while a conversation ran
    // Set by the first request of a run (endpoint thread), cleared when the study timer fires
    // (main thread): atomic so that the main thread is woken once per run, not once per request.
    std::atomic<bool> runDue_{false};

    // The endpoint's thread writes the UID for every request, the main thread reads it per run.
    mutable std::mutex uidMutex_;
    std::string currentStudyUid_;

    // Jobs for the worker and results for the main thread wait here, each announced by one queued
    // call: Qt's event queue orders the calls, and this lock makes the hand-over of what they carry
    // visible to ThreadSanitizer too, which cannot see into Qt.
    std::mutex handOverMutex_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> results_;

    // The worker: at most one job at a time, since a conversation starts only when none runs.
    QThread thread_;
    std::unique_ptr<QObject> worker_; // lives on thread_, where the jobs are queued calls
};

} // namespace App
