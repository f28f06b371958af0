#include "app/StudyOpener.h"

#include "app/Settings.h"
#include "widgets/ErrorBox.h"
#include "rules/StudyUid.h"
#include "rules/ViewerMessages.h"
#include "system/DesktopNotifications.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

namespace App {

namespace {
constexpr int kStudyDelayMs = 10;
constexpr int kPollIntervalMs = 5000;
} // namespace

StudyOpener::StudyOpener(Rules::ViewerLink link, Rules::SettingsSource settings, QObject* parent)
    : QObject(parent), link_(std::move(link)), settings_(std::move(settings)), studyTimer_(new QTimer(this)),
      pollTimer_(new QTimer(this)) {
    studyTimer_->setObjectName(QStringLiteral("studyTimer"));
    studyTimer_->setInterval(kStudyDelayMs);
    connect(studyTimer_, &QTimer::timeout, this, &StudyOpener::studyTimerFired);
    pollTimer_->setObjectName(QStringLiteral("pollTimer"));
    pollTimer_->setInterval(kPollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, [this] { Widgets::guarded([this] { poll(); }); });
    worker_ = std::make_unique<QObject>();
    worker_->moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("StudyOpener"));
    thread_.start();
}

StudyOpener::~StudyOpener() {
    // A job queued but not begun stays queued and goes with the worker.
    thread_.quit();
    // The program is ending: a viewer that is slow to answer must not hold it up.
    if (link_.cancelCalls)
        link_.cancelCalls();
    thread_.wait();
    // The results the worker posted meanwhile go unrun with this object, under the lock they
    // were left under (the thread's end is Qt's, which ThreadSanitizer cannot see).
    {
        std::lock_guard lock(handOverMutex_);
        jobs_.clear();
        results_.clear();
    }
    worker_.reset();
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
    QMetaObject::invokeMethod(this, [this] { startStudyTimer(); }, Qt::QueuedConnection);
}

void StudyOpener::startStudyTimer() {
    if (!studyTimer_->isActive())
        studyTimer_->start();
}

void StudyOpener::postResult(std::function<void()> result) {
    {
        std::lock_guard lock(handOverMutex_);
        results_.push_back(std::move(result));
    }
    QMetaObject::invokeMethod(this, [this] { runNext(results_); }, Qt::QueuedConnection);
}

void StudyOpener::runNext(std::deque<std::function<void()>>& queue) {
    std::function<void()> next;
    {
        std::lock_guard lock(handOverMutex_);
        if (queue.empty())
            return;
        next = std::move(queue.front());
        queue.pop_front();
    }
    next();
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
    Widgets::guarded([this] { openStudy(); });
}

void StudyOpener::startConversation(std::function<void()> job) {
    conversationRunning_ = true;
    {
        std::lock_guard lock(handOverMutex_);
        jobs_.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(worker_.get(), [this] { runNext(jobs_); }, Qt::QueuedConnection);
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
        Widgets::showErrorBox(error);
}

namespace {
// What an error escaping a conversation shows: its message, as for any failed handler, with
// the viewer's own failure forms made readable (see ViewerMessages.h).
template <class Calls>
std::string converse(Calls&& calls, const Rules::ViewerCall& call, const std::string& uid,
                     const std::string& node) {
    try {
        calls();
        return {};
    } catch (const std::exception& e) {
        return Rules::viewerErrorMessage(e, call, uid, node, [] {
            try {
                return settingsFilePath();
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
void reportRetrieveRefusal(const std::string& code, const std::string& uid, const std::string& node) {
    const Rules::RetrieveRefusal texts = Rules::retrieveRefusalTexts(code, uid, node);
    Widgets::writeErrorLine(texts.line);
    if (Widgets::errorBoxHeadless())
        return;
    System::DesktopNotifications(QCoreApplication::applicationName(), QStringLiteral("vestrak"))
        .notify(QString::fromStdString(texts.summary), QString::fromStdString(texts.body));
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
    if (!Rules::isStudyUid(uid)) {
        Widgets::writeErrorLine(Rules::notStudyUidMessage(uid));
        return;
    }
    // One snapshot for the whole run: find and retrieve go to the same viewer, for the same node.
    const Rules::SettingsSnapshotPtr snapshot = settings_();
    startConversation([this, uid, snapshot] {
        const Rules::HorosSettings& settings = snapshot->values;
        RunOutcome outcome = RunOutcome::RetrieveRefused;
        Rules::ViewerCall call = Rules::ViewerCall::Find;
        std::string node;
        std::string refusal;
        const std::string error = converse(
            [&] {
                Rules::ViewerConversation viewer(link_.post, settings.horosHost, settings.horosPort);
                if (viewer.findStudy(uid) == "0") {
                    outcome = RunOutcome::Found;
                    return;
                }
                call = Rules::ViewerCall::Retrieve;
                node = settings.horosNode;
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
                reportRetrieveRefusal(refusal, uid, node);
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
    const Rules::SettingsSnapshotPtr snapshot = settings_();
    startConversation([this, uid, snapshot] {
        const Rules::HorosSettings& settings = snapshot->values;
        Rules::ViewerCall call = Rules::ViewerCall::Find;
        const std::string error = converse(
            [&] {
                Rules::ViewerConversation viewer(link_.post, settings.horosHost, settings.horosPort);
                if (viewer.findStudy(uid) != "0")
                    return;
                // The study is there: off the list and no more polling before it is displayed.
                postResult([this, uid] {
                    pollTimer_->stop();
                    const auto last = std::find(pendingStudies_.rbegin(), pendingStudies_.rend(), uid);
                    if (last != pendingStudies_.rend())
                        pendingStudies_.erase(std::next(last).base());
                });
                call = Rules::ViewerCall::Display;
                viewer.displayStudy(uid);
            },
            call, uid, std::string());
        postResult([this, error] {
            pollBusy_ = false;
            conversationFinished(error);
        });
    });
}

} // namespace App
