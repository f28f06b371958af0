#include "StudyOpener.h"

#include "ErrorBox.h"

#include <QTimer>

namespace {
constexpr int kStudyDelayMs = 10;
constexpr int kPollIntervalMs = 5000;
} // namespace

StudyOpener::StudyOpener(ViewerTransport transport, SettingsSource settings, QObject* parent)
    : QObject(parent), transport_(std::move(transport)), settings_(std::move(settings)),
      studyTimer_(new QTimer(this)), pollTimer_(new QTimer(this)) {
    studyTimer_->setObjectName(QStringLiteral("studyTimer"));
    studyTimer_->setObjectName(QStringLiteral("studyTimer"));
    studyTimer_->setInterval(kStudyDelayMs);
    connect(studyTimer_, &QTimer::timeout, this, &StudyOpener::studyTimerFired);
    pollTimer_->setObjectName(QStringLiteral("pollTimer"));
    pollTimer_->setObjectName(QStringLiteral("pollTimer"));
    pollTimer_->setInterval(kPollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, &StudyOpener::pollTimerFired);
}

StudyOpener::~StudyOpener() = default;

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
    // a second request within 10 ms does not restart it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!studyTimer_->isActive())
                studyTimer_->start();
        },
        Qt::QueuedConnection);
}

bool StudyOpener::isPolling() const {
    return pollTimer_->isActive();
}

void StudyOpener::stopPolling() {
    pollTimer_->stop();
}

void StudyOpener::clearPendingStudies() {
    pendingStudies_.clear();
}

void StudyOpener::studyTimerFired() {
    studyTimer_->stop();
    Guarded([this] { openStudy(); });
}

void StudyOpener::pollTimerFired() {
    Guarded([this] { poll(); });
}

void StudyOpener::openStudy() {
    // Read once, so find, retrieve and the pending entry always name the same study.
    const std::string uid = currentStudyUid();
    const HorosSettings settings = settings_();
    ViewerConversation viewer(transport_, settings.HorosHost, settings.HorosPort);
    if (viewer.findStudy(uid) == "0")
        return;
    // The node as it is now: a browser request may have reloaded the settings during the find.
    if (viewer.retrieveStudy(settings_().HorosNode, uid) != "0")
        return;
    pendingStudies_.push_back(uid);
    if (!pollTimer_->isActive())
        pollTimer_->start();
}

void StudyOpener::poll() {
    if (pollBusy_)
        return;
    if (pendingStudies_.empty()) {
        pollTimer_->stop();
        pollBusy_ = false;
        return;
    }
    const std::string uid = pendingStudies_.back();
    pollBusy_ = true;
    // Falls back once the conversation is over, also when a call raises.
    struct BusyGuard {
        bool& busy;
        ~BusyGuard() { busy = false; }
    } guard{pollBusy_};

    const HorosSettings settings = settings_();
    ViewerConversation viewer(transport_, settings.HorosHost, settings.HorosPort);
    if (viewer.findStudy(uid) != "0")
        return;
    pollTimer_->stop();
    pendingStudies_.pop_back();
    viewer.displayStudy(uid);
}
