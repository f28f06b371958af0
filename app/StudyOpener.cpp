#include "app/StudyOpener.h"

#include "widgets/ErrorBox.h"
#include "app/StudyUid.h"
#include "app/ViewerMessages.h"
#include "system/DesktopNotifications.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

namespace {
constexpr int kStudyDelayMs = 10;
constexpr int kPollIntervalMs = 5000;
} // namespace

StudyOpener::StudyOpener(ViewerLink link, SettingsSource settings, QObject* parent)
    : QObject(parent), link_(std::move(link)), settings_(std::move(settings)), studyTimer_(new QTimer(this)),
      pollTimer_(new QTimer(this)) {
    studyTimer_->setObjectName(QStringLiteral("studyTimer"));
    studyTimer_->setInterval(kStudyDelayMs);
    connect(studyTimer_, &QTimer::timeout, this, &StudyOpener::studyTimerFired);
    pollTimer_->setObjectName(QStringLiteral("pollTimer"));
    pollTimer_->setInterval(kPollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, [this] { Guarded([this] { poll(); }); });
    worker_ = std::thread([this] { workerLoop(); });
}

StudyOpener::~StudyOpener() {
    {
        std::lock_guard lock(jobMutex_);
        stopping_ = true;
    }
    jobReady_.notify_all();
    // The program is ending: a viewer that is slow to answer must not hold it up.
    if (link_.CancelCalls)
        link_.CancelCalls();
    worker_.join();
}

void StudyOpener::setCurrentStudyUid(const std::string& uid) {
    std::lock_guard lock(uidMutex_);
    currentStudyUid_ = uid;
}

std::string StudyOpener::currentStudyUid() const {
    std::lock_guard lock(uidMutex_);
    return currentStudyUid_;
}

void StudyOpener::requestOpen() {
    // The only hand-over from the endpoint's thread: the timer is started on the main thread, and
    // a second request within 10 ms does not restart it. While a run is due, a request only
    // changes the UID that run reads: the main thread is woken once per run, however many
    // requests come.
    if (runDue_.exchange(true))
        return;
    QMetaObject::invokeMethod(this, "startStudyTimer", Qt::QueuedConnection);
}

void StudyOpener::startStudyTimer() {
    if (!studyTimer_->isActive())
        studyTimer_->start();
}

void StudyOpener::postResult(std::function<void()> result) {
    {
        std::lock_guard lock(resultsMutex_);
        results_.push_back(std::move(result));
    }
    QMetaObject::invokeMethod(this, "deliverResults", Qt::QueuedConnection);
}

void StudyOpener::deliverResults() {
    for (;;) {
        std::function<void()> result;
        {
            std::lock_guard lock(resultsMutex_);
            if (results_.empty())
                return;
            result = std::move(results_.front());
            results_.pop_front();
        }
        result();
    }
}

void StudyOpener::stopPolling() {
    pollTimer_->stop();
}

void StudyOpener::clearPendingStudies() {
    pendingStudies_.clear();
}

void StudyOpener::studyTimerFired() {
    studyTimer_->stop();
    // From here on a request asks for another run.
    runDue_ = false;
    Guarded([this] { openStudy(); });
}

void StudyOpener::startConversation(std::function<void()> job) {
    conversationRunning_ = true;
    {
        std::lock_guard lock(jobMutex_);
        job_ = std::move(job);
    }
    jobReady_.notify_one();
}

void StudyOpener::conversationFinished(const std::string& error) {
    conversationRunning_ = false;
    // A run asked for meanwhile starts now, as it would have once a blocked main thread was free.
    if (openWaiting_) {
        openWaiting_ = false;
        if (!studyTimer_->isActive())
            studyTimer_->start();
    }
    if (!error.empty())
        ShowErrorBox(error);
}

void StudyOpener::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobMutex_);
            jobReady_.wait(lock, [this] { return stopping_ || job_; });
            if (stopping_)
                return;
            job = std::move(job_);
            job_ = nullptr;
        }
        job();
    }
}

namespace {
// What an error escaping a conversation shows: its message, as for any failed handler, with
// the viewer's own failure forms made readable (see ViewerMessages.h).
template <class Calls> std::string Converse(Calls&& calls, const ViewerCall& call, const std::string& uid,
                                            const std::string& node) {
    try {
        calls();
        return {};
    } catch (const std::exception& e) {
        return ViewerErrorMessage(e, call, uid, node, [] {
            try {
                return SettingsFilePath();
            } catch (const std::exception&) {
                return std::string("Vestrak.ini");
            }
        });
    } catch (...) {
        return "Unknown error";
    }
}

// A refused retrieve ends the run without an error, yet the study never comes: the user learns
// why from a notification (no box: the click itself went through) and one standard error line.
void ReportRetrieveRefusal(const std::string& code, const std::string& uid, const std::string& node) {
    const RetrieveRefusal texts = RetrieveRefusalTexts(code, uid, node);
    WriteErrorLine(texts.Line);
    if (ErrorBoxHeadless())
        return;
    DesktopNotifications(QCoreApplication::applicationName(), QStringLiteral("vestrak"))
        .notify(QString::fromStdString(texts.Summary), QString::fromStdString(texts.Body));
}
} // namespace

void StudyOpener::openStudy() {
    if (conversationRunning_) {
        openWaiting_ = true;
        return;
    }
    // Read once, so find, retrieve and the pending entry always name the same study.
    const std::string uid = currentStudyUid();
    // An empty value, a wildcard or a list would make the node send far more than one study.
    if (!IsStudyUid(uid)) {
        WriteErrorLine(NotStudyUidMessage(uid));
        return;
    }
    const HorosSettings settings = settings_();
    startConversation([this, uid, settings] {
        RunOutcome outcome = RunOutcome::RetrieveRefused;
        ViewerCall call = ViewerCall::Find;
        std::string node;
        std::string refusal;
        const std::string error = Converse(
            [&] {
                ViewerConversation viewer(link_.Post, settings.HorosHost, settings.HorosPort);
                if (viewer.findStudy(uid) == "0") {
                    outcome = RunOutcome::Found;
                    return;
                }
                // The node as it is now: a browser request may have reloaded the settings meanwhile.
                call = ViewerCall::Retrieve;
                node = settings_().HorosNode;
                refusal = viewer.retrieveStudy(node, uid);
                if (refusal == "0")
                    outcome = RunOutcome::RetrieveAccepted;
            },
            call, uid, node);
        postResult([this, uid, outcome, error, node, refusal] {
            if (error.empty() && outcome == RunOutcome::RetrieveAccepted) {
                pendingStudies_.push_back(uid);
                if (!pollTimer_->isActive())
                    pollTimer_->start();
            }
            if (error.empty() && outcome == RunOutcome::RetrieveRefused)
                ReportRetrieveRefusal(refusal, uid, node);
            conversationFinished(error);
        });
    });
}

void StudyOpener::poll() {
    // A tick while the viewer is busy with us is skipped, as it was while the main thread waited.
    if (conversationRunning_ || pollBusy_)
        return;
    if (pendingStudies_.empty()) {
        pollTimer_->stop();
        pollBusy_ = false;
        return;
    }
    const std::string uid = pendingStudies_.back();
    pollBusy_ = true;
    const HorosSettings settings = settings_();
    startConversation([this, uid, settings] {
        ViewerCall call = ViewerCall::Find;
        const std::string error = Converse(
            [&] {
                ViewerConversation viewer(link_.Post, settings.HorosHost, settings.HorosPort);
                if (viewer.findStudy(uid) != "0")
                    return;
                // The study is there: off the list and no more polling before it is displayed.
                postResult([this, uid] {
                    pollTimer_->stop();
                    const auto last = std::find(pendingStudies_.rbegin(), pendingStudies_.rend(), uid);
                    if (last != pendingStudies_.rend())
                        pendingStudies_.erase(std::next(last).base());
                });
                call = ViewerCall::Display;
                viewer.displayStudy(uid);
            },
            call, uid, std::string());
        postResult([this, error] {
            pollBusy_ = false;
            conversationFinished(error);
        });
    });
}
